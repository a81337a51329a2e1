# SPDX-License-Identifier: GPL-3.0-or-later
korv_add_test(ntfs_test
  ntfs_record_test.cpp
  ntfs_index_test.cpp
  ntfs_logfile_test.cpp
  ntfs_bootfixups_test.cpp
  ntfs_clone_test.cpp
  ntfs_testvolume.cpp
  ntfs_testlog.cpp
)
