# SPDX-License-Identifier: GPL-3.0-or-later
# Replay of the comparison walk's fuzz seeds and regression inputs in every build.
korv_add_replay(fuzz_verify fuzz_verify.cpp)
target_link_libraries(fuzz_verify_replay PRIVATE korv_verify)
