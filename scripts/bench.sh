#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR
# Builds meetingbot, its test doubles and its benchmarks in Release (in
# build-bench/, so no other build tree is touched), runs every benchmark
# program and prints one table: each figure, its value, its goal and whether
# the goal is met. Installs missing build dependencies first when run as
# root. The programs' own output goes to standard error; their JSON results
# stay in build-bench/bench-results/. Takes a few minutes; a bot that stalls
# in a burst under a limit adds 20 s for each.
#
#   scripts/bench.sh
set -euo pipefail
# shellcheck source=setup.sh
. "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

ensure_packages "${build_packages[@]}" libbenchmark-dev >&2
build="$repo/build-bench"
configure_build "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=ON >&2
cmake --build "$build" >&2

results="$build/bench-results"
rm -rf "$results"
mkdir -p "$results"
status=0
for program in "$build"/bench/*_bench; do
  [ -x "$program" ] || continue
  name="$(basename "$program")"
  extra=()
  case "$name" in
    # Short benchmarks whose figures are compared with each other: the
    # median of five runs, taken in turns, steadies them against a load
    # that changes meanwhile.
    chat_bench)
      extra=(--benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
        --benchmark_report_aggregates_only=true) ;;
  esac
  echo "== $name" >&2
  if ! "$program" "${extra[@]}" --benchmark_out="$results/$name.json" \
      --benchmark_out_format=json >&2; then
    echo "$name failed" >&2
    status=1
  fi
done

echo
echo "meetingbot benchmarks, $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo
awk -f "$repo/scripts/bench_table.awk" "$results"/*.json
exit "$status"
