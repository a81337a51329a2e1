# SPDX-License-Identifier: GPL-3.0-or-later
# NTFS parsers: whole volumes, single records (update sequences, attributes, attribute lists, data
# runs, index records) and the data modifiers (ResetLogFile, FixBcd, FixReAgent).
korv_add_fuzzer(fuzz_ntfs fuzz_ntfs.cpp)
korv_add_fuzzer(fuzz_ntfs_records fuzz_ntfs_records.cpp)
korv_add_fuzzer(fuzz_ntfs_fixups fuzz_ntfs_fixups.cpp)
