# SPDX-License-Identifier: GPL-3.0-or-later
# The snapshot pipe's message parser and payload decoders.
korv_add_fuzzer(fuzz_pipe fuzz_pipe.cpp)
target_link_libraries(fuzz_pipe PRIVATE korv_snapshot)
