# SPDX-License-Identifier: GPL-3.0-or-later
# Parsers of the platform services: the firmware's SMBIOS table.
korv_add_fuzzer(fuzz_smbios fuzz_smbios.cpp)
