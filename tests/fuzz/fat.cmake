# SPDX-License-Identifier: GPL-3.0-or-later
# FAT parsers: whole volumes (boot sector, tables, directories) and directory records and chains alone.
korv_add_fuzzer(fuzz_fat fuzz_fat.cpp)
korv_add_fuzzer(fuzz_fat_records fuzz_fat_records.cpp)
