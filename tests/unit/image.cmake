# SPDX-License-Identifier: GPL-3.0-or-later
korv_add_test(image_test image_test.cpp)

# New blocks stored on a second thread against blocks stored in the write call.
add_executable(imagewritebehind_test imagewritebehind_test.cpp)
target_link_libraries(imagewritebehind_test PRIVATE korv_engine korv_platform GTest::gtest_main)
gtest_add_tests(TARGET imagewritebehind_test SOURCES imagewritebehind_test.cpp TEST_LIST korv_writebehind_tests)
set_tests_properties(${korv_writebehind_tests} PROPERTIES LABELS "unit;threads")
