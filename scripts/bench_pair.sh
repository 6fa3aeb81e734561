#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR
# Measures two meetingbot executables against each other with the running
# bot's benchmarks (bench/bot_bench.cpp): RUNS runs of each, taken in turns
# (old, new, new, old, old, new, ...), so that a load that changes meanwhile
# falls on both alike. Each run is a bot_bench program of its own with
# MEETINGBOT naming the executable; everything else (the Keybase client
# double, the meeting service) is this tree's. Prints each run's figures as
# it ends and, at the end, for every benchmark and figure: each run of OLD
# and NEW, the median of each and NEW's median over OLD's.
#
# Builds build-bench/ first (Release, as scripts/bench.sh does) when
# bot_bench is missing. The JSON results stay in
# build-bench/bench-pair/TIME/{old,new}-N.json.
#
#   scripts/bench_pair.sh OLD NEW [FILTER [RUNS]]
#
# FILTER is a --benchmark_filter expression (default BM_ChatLineCpu); RUNS
# defaults to 5. For example:
#
#   scripts/bench_pair.sh /tmp/meetingbot-before build/meetingbot
#   scripts/bench_pair.sh old new 'BM_MixedSoak/250000' 3
set -euo pipefail

if [ $# -lt 2 ] || [ $# -gt 4 ]; then
  echo "usage: scripts/bench_pair.sh OLD NEW [FILTER [RUNS]]" >&2
  exit 2
fi
old="$(realpath "$1")"
new="$(realpath "$2")"
filter="${3:-BM_ChatLineCpu}"
runs="${4:-5}"
for bot in "$old" "$new"; do
  if [ ! -x "$bot" ]; then
    echo "not an executable: $bot" >&2
    exit 2
  fi
done

# shellcheck source=setup.sh
. "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
build="$repo/build-bench"
if [ ! -x "$build/bench/bot_bench" ]; then
  ensure_packages "${build_packages[@]}" libbenchmark-dev >&2
  configure_build "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=ON >&2
  cmake --build "$build" >&2
fi

out="$build/bench-pair/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$out"
echo "old: $old"
echo "new: $new"
echo "filter: $filter; $runs runs of each; $(nproc) CPUs; results in $out"

# One run of one executable: its figures as bot_bench prints them.
run() {
  local tag="$1" bot="$2" n="$3"
  echo "== run $n, $tag, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  if ! MEETINGBOT="$bot" "$build/bench/bot_bench" --benchmark_filter="$filter" \
      --benchmark_out="$out/$tag-$n.json" --benchmark_out_format=json 2>&1 |
      grep -E '^BM_' | sed "s/^/$tag $n: /"; then
    echo "$tag $n: no figures (bot_bench failed or matched nothing)"
  fi
}

for ((i = 1; i <= runs; i++)); do
  if ((i % 2 == 1)); then
    run old "$old" "$i"
    run new "$new" "$i"
  else
    run new "$new" "$i"
    run old "$old" "$i"
  fi
done

echo
# In the order of the runs: old-2 before old-10.
mapfile -t results < <(find "$out" -name '*.json' | sort -V)
# Google Benchmark writes one "key": value pair per line; that is all this
# reads (plain POSIX awk, so Debian's mawk runs it).
awk '
  function median(list, n,   i, j, t, v) {
    for (i = 1; i <= n; i++) v[i] = list[i]
    for (i = 2; i <= n; i++) {
      t = v[i]
      for (j = i - 1; j >= 1 && v[j] > t; j--) v[j + 1] = v[j]
      v[j + 1] = t
    }
    if (n == 0) return ""
    if (n % 2 == 1) return v[(n + 1) / 2]
    return (v[n / 2] + v[n / 2 + 1]) / 2
  }
  function show(x) {
    if (x == "") return "-"
    if (x >= 1000 || x <= -1000) return sprintf("%.0f", x)
    return sprintf("%.4g", x)
  }
  FNR == 1 {
    tag = FILENAME
    sub(/.*\//, "", tag)
    sub(/-[0-9]+\.json$/, "", tag)
    inBenchmarks = 0
  }
  /"benchmarks": \[/ { inBenchmarks = 1; next }
  inBenchmarks && /^ *"name": "/ {
    name = $0
    sub(/^ *"name": "/, "", name)
    sub(/",?$/, "", name)
    if (!(name in seenName)) { seenName[name] = 1; names[++nNames] = name }
    next
  }
  inBenchmarks && /^ *"error_message": "/ {
    msg = $0
    sub(/^ *"error_message": "/, "", msg)
    sub(/",?$/, "", msg)
    errors[name, tag] = errors[name, tag] " [" msg "]"
    next
  }
  inBenchmarks && /^ *"[A-Za-z0-9_]+": -?[0-9]/ {
    key = $0
    sub(/^ *"/, "", key)
    sub(/".*/, "", key)
    if (key ~ /^(family_index|per_family_instance_index|repetitions|repetition_index|threads|iterations|cpu_time)$/) next
    v = $0
    sub(/^[^:]*: /, "", v)
    sub(/,$/, "", v)
    if (!((name, key) in seenKey)) { seenKey[name, key] = 1; keys[name, ++nKeys[name]] = key }
    n = ++count[name, key, tag]
    values[name, key, tag, n] = v + 0
  }
  END {
    for (b = 1; b <= nNames; b++) {
      name = names[b]
      print name
      for (t = 1; t <= 2; t++) {
        tag = t == 1 ? "old" : "new"
        if ((name, tag) in errors) print "  " tag " errors:" errors[name, tag]
      }
      printf "  %-22s %-8s %-60s %10s\n", "figure", "", "runs", "median"
      for (k = 1; k <= nKeys[name]; k++) {
        key = keys[name, k]
        for (t = 1; t <= 2; t++) {
          tag = t == 1 ? "old" : "new"
          line = ""
          m = count[name, key, tag] + 0
          delete list
          for (i = 1; i <= m; i++) {
            list[i] = values[name, key, tag, i]
            line = line " " show(list[i])
          }
          med[tag] = median(list, m)
          printf "  %-22s %-8s %-60s %10s", (t == 1 ? key : ""), tag, line, show(med[tag])
          if (t == 2 && med["old"] != "" && med["new"] != "" && med["old"] != 0) {
            printf "   new/old %.3f", med["new"] / med["old"]
          }
          printf "\n"
        }
      }
      print ""
    }
  }
' "${results[@]}"
