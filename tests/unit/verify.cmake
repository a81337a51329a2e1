# SPDX-License-Identifier: GPL-3.0-or-later
# The comparison of a copy with its source and the structure checks (verify/).
korv_add_test(verify_test
  verify_test.cpp
  fat_testvolume.cpp
  ntfs_testvolume.cpp
)
target_link_libraries(verify_test PRIVATE korv_verify)
