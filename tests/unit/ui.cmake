# SPDX-License-Identifier: GPL-3.0-or-later
# Tests of the window framework (ui/). The language tables need no Qt; the rest runs on the
# offscreen platform inside one program with its own QApplication.
if(TARGET korv_uicore)
  add_executable(ui_msgtable_test ui_msgtable_test.cpp ui_pages_test.cpp)
  target_link_libraries(ui_msgtable_test PRIVATE korv_uicore GTest::gtest_main)
  gtest_discover_tests(ui_msgtable_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)

  # Replay of the language-file fuzz target's seeds in every build.
  add_executable(fuzz_langfile_replay ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_langfile.cpp
                 ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
  target_link_libraries(fuzz_langfile_replay PRIVATE korv_uicore)
  add_test(NAME fuzz_langfile_replay COMMAND fuzz_langfile_replay
           ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/fuzz_langfile ${CMAKE_SOURCE_DIR}/tests/fuzz/regressions/fuzz_langfile)
  set_tests_properties(fuzz_langfile_replay PROPERTIES LABELS unit TIMEOUT 120)
endif()

# korv_add_ui_test(NAME source...): a GoogleTest program linked with the window framework, run
# on the offscreen platform.
function(korv_add_ui_test name)
  add_executable(${name} ${ARGN} ${CMAKE_CURRENT_SOURCE_DIR}/ui_test_main.cpp)
  target_link_libraries(${name} PRIVATE korv_ui korv_lang_korvanthel korv_lang_setup Qt6::Test GTest::gtest)
  target_compile_definitions(${name} PRIVATE KORV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS unit ENVIRONMENT QT_QPA_PLATFORM=offscreen)
endfunction()

if(TARGET korv_ui)
  find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
  korv_add_ui_test(ui_test ui_langfiles_test.cpp ui_controls_test.cpp ui_dialog_test.cpp)
endif()
