# SPDX-License-Identifier: GPL-3.0-or-later
korv_add_test(fat_test
  fat_clone_test.cpp
  fat_directory_test.cpp
  fat_geometry_test.cpp
  fat_reader_test.cpp
  fat_table_test.cpp
  fat_testvolume.cpp
)
