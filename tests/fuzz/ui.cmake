# SPDX-License-Identifier: GPL-3.0-or-later
# Language files: the parser of the window programs' message tables.
korv_add_fuzzer(fuzz_langfile fuzz_langfile.cpp)
target_link_libraries(fuzz_langfile PRIVATE korv_uicore)
