# SPDX-License-Identifier: GPL-3.0-or-later
# FAT integration tests: real volumes made with mkfs.fat and mtools, cloned with korvanthel-cli,
# checked with fsck.fat, mtools and fattree.py.
foreach(fat_test fat_clone fat_boundaries fat_damaged fat_exclude)
  add_test(NAME itest_${fat_test}
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/${fat_test}.sh)
  set_tests_properties(itest_${fat_test} PROPERTIES
    ENVIRONMENT "KORV_CLI=$<TARGET_FILE:korvanthel-cli>;KORV_TMP=${CMAKE_BINARY_DIR}/itest"
    LABELS integration TIMEOUT 600)
endforeach()
