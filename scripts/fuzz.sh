#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the libFuzzer targets with clang and runs each for SECONDS (default 60).
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
# New inputs found go to build-fuzz/work/<target>; a crash, leak or sanitizer report stops that
# target, leaves its input in build-fuzz/artifacts/ and makes the script exit non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
shift || true
build=${KORV_FUZZ_BUILD:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORV_FUZZ=ON \
  -DKORV_TESTS=OFF -DKORV_BENCH=OFF >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(sed -n 's/^korv_add_fuzzer(\([a-z_0-9]*\) .*/\1/p' tests/fuzz/CMakeLists.txt tests/fuzz/*.cmake 2>/dev/null)
fi
cmake --build "$build" -j2 --target "${targets[@]}" >/dev/null
mkdir -p "$build/artifacts"
status=0
for t in "${targets[@]}"; do
  work="$build/work/$t"
  mkdir -p "$work"
  seeds=(tests/fuzz/corpus/$t)
  [ -d tests/fuzz/regressions/$t ] && seeds+=(tests/fuzz/regressions/$t)
  log="$build/$t.log"
  if "$build/tests/fuzz/$t" "$work" "${seeds[@]}" -max_total_time="$secs" -timeout=20 -rss_limit_mb=3072 \
      -artifact_prefix="$build/artifacts/$t-" -print_final_stats=1 >"$log" 2>&1; then
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    echo "$t: ok, ${execs:-?} executions in ${secs}s"
  else
    echo "$t: FAILED (see $log and $build/artifacts/)"
    tail -30 "$log"
    status=1
  fi
done
exit $status
