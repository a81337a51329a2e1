# SPDX-License-Identifier: GPL-3.0-or-later
# Whole clones driven through the cloning program's window (offscreen, and once under xvfb-run).
if(TARGET korv_app)
  find_package(Qt6 REQUIRED COMPONENTS Test)
  add_executable(korv_app_drive ${CMAKE_CURRENT_LIST_DIR}/appdrive.cpp)
  target_link_libraries(korv_app_drive PRIVATE korv_app Qt6::Test)
  add_dependencies(korv_app_drive korvanthel-tollvane korvanthel-cli)
  add_test(NAME itest_app_window_clones COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/test_window_clones.py)
  set_tests_properties(itest_app_window_clones PROPERTIES
    ENVIRONMENT "${KORV_ITEST_ENV};KORV_APP_DRIVE=$<TARGET_FILE:korv_app_drive>;KORVANTHEL_TOLLVANE=$<TARGET_FILE:korvanthel-tollvane>"
    LABELS integration TIMEOUT 900 SKIP_RETURN_CODE 77)
endif()
