# SPDX-License-Identifier: GPL-3.0-or-later
# The system report checked on this machine against the peer tools, and left by a failed clone.
add_executable(korv-report-tool ${CMAKE_CURRENT_LIST_DIR}/reporttool.cpp)
target_link_libraries(korv-report-tool PRIVATE korv_report)
add_test(NAME itest_report COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/test_report.py)
set_tests_properties(itest_report PROPERTIES
  ENVIRONMENT "${KORV_ITEST_ENV};KORV_REPORT_TOOL=$<TARGET_FILE:korv-report-tool>"
  LABELS integration TIMEOUT 900 SKIP_RETURN_CODE 77)
