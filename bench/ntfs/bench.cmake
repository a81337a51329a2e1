# SPDX-License-Identifier: GPL-3.0-or-later
# NTFS kernels of the micro-benchmarks: data run decoding and encoding.
target_sources(korv_micro_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ntfs_runs_bench.cpp)
