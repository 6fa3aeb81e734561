#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR
# Builds meetingbot, its test doubles and its benchmarks in Release (in
# build-bench/, so no other build tree is touched), runs every benchmark
# program and prints one table: each figure, its value, its goal and whether
# the goal is met. Installs missing build dependencies first when run as
# root. The programs' own output goes to standard error; their JSON results
# stay in build-bench/bench-results/. A last line counts the goals met.
# Exits with status 1 when a benchmark program fails; with --check, also
# when a figure misses its goal or was not measured.
#
# Takes about 6 minutes, a first build of build-bench/ not included
# (measured on a 15-CPU machine shared with other builds): the mixed soaks
# of 250,000 and 1,000,000 lines take about 2 of them, and the 200 meetings
# against a stalled and a slow service under one (a bot that misses their
# goals needs up to 5). A busy machine takes longer and also moves the
# figures, which the goals assume an idle machine for. A bot that stalls in
# a burst under a limit adds 20 s for each.
#
# MEETINGBOT=/path/to/meetingbot measures that executable instead of the
# build's own (the doubles and the meeting service stay the build's);
# scripts/bench_pair.sh compares two executables run in turns.
#
#   scripts/bench.sh [--check]
set -euo pipefail
# shellcheck source=setup.sh
. "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

check=0
case "${1:-}" in
  "") ;;
  --check) check=1 ;;
  *)
    echo "usage: scripts/bench.sh [--check]" >&2
    exit 2
    ;;
esac

ensure_packages "${build_packages[@]}" "${doubles_packages[@]}" libbenchmark-dev >&2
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
    # So is a chat line's cost on one processor against all of them: the
    # median of five runs of each, in turns, apart from the rest of the
    # running bot's.
    bot_bench)
      echo "== $name (chat lines)" >&2
      if ! "$program" --benchmark_filter=BM_ChatLineCpu --benchmark_repetitions=5 \
          --benchmark_enable_random_interleaving=true \
          --benchmark_report_aggregates_only=true \
          --benchmark_out="$results/bot_bench_chat_lines.json" \
          --benchmark_out_format=json >&2; then
        echo "$name (chat lines) failed" >&2
        status=1
      fi
      extra=(--benchmark_filter=-BM_ChatLineCpu) ;;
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
echo "running bot: ${MEETINGBOT:-$build/meetingbot}"
echo
awk -v check="$check" -f "$repo/scripts/bench_table.awk" "$results"/*.json || status=1
exit "$status"
