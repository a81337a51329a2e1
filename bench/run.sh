#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The benchmarks: korvanthel-cli beside the peer tools on cached workloads (bench.py, see its
# header for the method), then the micro-benchmarks of the hot kernels. Timing is never a test.
#
# Usage: bench/run.sh BUILD_DIR [SIZE_GIB]
#   SIZE_GIB   NTFS volume size (FAT and raw volumes are half of it); default 4, 1 for a quick run
# Environment:
#   KORV_BENCH_DIR      workload cache (default /var/tmp/korv-bench), kept between runs
#   KORV_BENCH_TARGETS  folder for the target files (default a folder in /dev/shm when roomy)
#   KORV_BENCH_PAIRS    alternating pairs per goal (default 5)
#   KORV_BENCH_ORDER    abab (default: korvanthel-cli first in every pair) or abba (the other
#                       side first in every other pair, for a machine with an order effect)
#   KORV_BENCH_GOALS    comma-separated subset of ntfs,fat,raw,image,restore,used,memory,scaling,verify,check
#                       (or baseline, with KORV_BENCH_BASELINE=CLI: this build beside another one)
#   KORV_BENCH_MICRO=0  skips the micro-benchmarks
set -euo pipefail
build=${1:-build}
size=${2:-4}
here=$(cd "$(dirname "$0")" && pwd)
goals=()
[ -n "${KORV_BENCH_GOALS:-}" ] && goals=(--goals "$KORV_BENCH_GOALS")
[ -n "${KORV_BENCH_BASELINE:-}" ] && goals+=(--baseline "$KORV_BENCH_BASELINE")
status=0
python3 "$here/bench.py" "$build/cli/korvanthel-cli" --size "$size" "${goals[@]}" || status=$?
if [ "${KORV_BENCH_MICRO:-1}" != 0 ]; then
  if [ -x "$build/bench/korv_micro_bench" ]; then
    echo
    echo "Micro-benchmarks (Google Benchmark):"
    tmp=${KORV_BENCH_TARGETS:-/dev/shm}
    [ -d /dev/shm ] || tmp=${KORV_BENCH_TARGETS:-/tmp}
    mkdir -p "$tmp"
    TMPDIR="$tmp" "$build/bench/korv_micro_bench" --benchmark_min_time=0.2
  else
    echo "bench: $build/bench/korv_micro_bench is not built (configure with -DKORV_BENCH=ON)"
  fi
fi
exit $status
