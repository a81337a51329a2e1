# SPDX-License-Identifier: GPL-3.0-or-later
# The comparison walk over FAT and NTFS volumes, and the image check.
korv_add_fuzzer(fuzz_verify fuzz_verify.cpp)
target_link_libraries(fuzz_verify PRIVATE korv_verify)
