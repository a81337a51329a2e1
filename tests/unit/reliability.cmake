# SPDX-License-Identifier: GPL-3.0-or-later
# Reliability tests: faults injected under whole clone jobs and cancels at chosen steps, for the
# raw, FAT and NTFS strategies and the target fan-out.
add_library(korv_faultrig STATIC fault_rig.cpp fat_testvolume.cpp ntfs_testvolume.cpp)
target_link_libraries(korv_faultrig PUBLIC korv_testsupport korv_devices korv_engine korv_platform)

korv_add_test(fault_test fault_raw_test.cpp fault_fs_test.cpp)
target_link_libraries(fault_test PRIVATE korv_faultrig)

# Cancels and faults meet the copy's reader thread: also run under ThreadSanitizer.
add_executable(cancel_test cancel_test.cpp)
target_link_libraries(cancel_test PRIVATE korv_faultrig GTest::gtest_main)
gtest_add_tests(TARGET cancel_test SOURCES cancel_test.cpp TEST_LIST korv_cancel_tests)
set_tests_properties(${korv_cancel_tests} PROPERTIES LABELS "unit;threads")

# The run's threads (worker, progress reader, cancel, log writers); also run under ThreadSanitizer.
add_executable(cancel_thread_test cancel_thread_test.cpp)
target_link_libraries(cancel_thread_test PRIVATE korv_faultrig korv_cli GTest::gtest_main Threads::Threads)
# Listed from the source (TEST macros) so that the tests carry both labels.
gtest_add_tests(TARGET cancel_thread_test SOURCES cancel_thread_test.cpp TEST_LIST korv_thread_tests)
set_tests_properties(${korv_thread_tests} PROPERTIES LABELS "unit;threads")

# Flushes of the targets (the program interposes fdatasync and fsync, so it stands alone).
korv_add_test(fault_durability_test fault_durability_test.cpp)
target_link_libraries(fault_durability_test PRIVATE korv_faultrig ${CMAKE_DL_LIBS})

# The copy on two threads against the copy on one, with a fault at every transfer.
add_executable(twothreadcopy_test twothreadcopy_test.cpp)
target_link_libraries(twothreadcopy_test PRIVATE korv_faultrig GTest::gtest_main)
gtest_add_tests(TARGET twothreadcopy_test SOURCES twothreadcopy_test.cpp TEST_LIST korv_twothread_tests)
set_tests_properties(${korv_twothread_tests} PROPERTIES LABELS "unit;threads")
