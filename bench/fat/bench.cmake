# SPDX-License-Identifier: GPL-3.0-or-later
# FAT32 clone beside partclone.fat -b (a script against the peer tool; never a test):
#   ninja fat_bench   (sample size in GiB: KORV_FAT_BENCH_GIB, default 4)
if(NOT DEFINED KORV_FAT_BENCH_GIB)
  set(KORV_FAT_BENCH_GIB 4)
endif()
add_custom_target(fat_bench
  COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/fat_bench.py $<TARGET_FILE:korvanthel-cli>
          ${CMAKE_BINARY_DIR}/bench-fat ${KORV_FAT_BENCH_GIB}
  DEPENDS korvanthel-cli
  USES_TERMINAL)

# FAT kernels of the micro-benchmarks: chain walking.
target_sources(korv_micro_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fat_chain_bench.cpp)
