# SPDX-License-Identifier: GPL-3.0-or-later
# Replay of the file-system fuzz targets' seeds and regression inputs in every build.
korv_add_replay(fuzz_fat fuzz_fat.cpp)
korv_add_replay(fuzz_fat_records fuzz_fat_records.cpp)
korv_add_replay(fuzz_ntfs fuzz_ntfs.cpp)
korv_add_replay(fuzz_ntfs_records fuzz_ntfs_records.cpp)
korv_add_replay(fuzz_ntfs_fixups fuzz_ntfs_fixups.cpp)
korv_add_replay(fuzz_pipe fuzz_pipe.cpp)
target_link_libraries(fuzz_pipe_replay PRIVATE korv_snapshot)
