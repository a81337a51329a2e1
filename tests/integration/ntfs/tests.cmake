# SPDX-License-Identifier: GPL-3.0-or-later
# NTFS integration tests: volumes made with mkntfs and filled through ntfs-3g, copied by the
# engine, then compared through ntfs-3g mounts and checked with ntfsfix and ntfsinfo.
add_executable(ntfsprobe ${CMAKE_CURRENT_LIST_DIR}/ntfsprobe.cpp)
target_link_libraries(ntfsprobe PRIVATE korv_devices korv_engine korv_platform)

foreach(test clone_sizes clone_image exclude_info reader damaged)
  add_test(NAME ntfs_${test} COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/test_${test}.sh)
  set_tests_properties(ntfs_${test} PROPERTIES
    ENVIRONMENT "KORV_CLI=$<TARGET_FILE:korvanthel-cli>;KORV_TMP=${CMAKE_BINARY_DIR}/itest;KORV_NTFSPROBE=$<TARGET_FILE:ntfsprobe>"
    LABELS integration TIMEOUT 900 SKIP_RETURN_CODE 77
    # They mount the same source images, which ntfs-3g opens exclusively.
    RESOURCE_LOCK korv_ntfs_fixture)
endforeach()
