#!/usr/bin/env bash
# Runs the benchmarks against the peer tools. Usage: bench/run.sh BUILD_DIR [SIZE_GIB]
set -euo pipefail
build=${1:-build}
size=${2:-2}
here=$(cd "$(dirname "$0")" && pwd)
python3 "$here/raw_bench.py" "$build/cli/korvanthel-cli" "${KORV_BENCH_DIR:-/var/tmp/korv-bench}" "$size"
