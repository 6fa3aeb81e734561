#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR disable=SC2317 # jobs run through run_job
# Builds meetingbot, its tests and benchmarks in Release (in build/) and runs
# the test suite but for the tests labelled "slow", installing missing build
# dependencies first when run as root. Ends with ctest's summary and its exit
# status.
#
# With --all, or when the environment says CI=true (CI sets it), it runs the
# whole suite, slow tests included, and then five more jobs, each under a
# header of its own, and ends with one summary line; any failure makes it
# exit with status 1:
#   asan-ubsan  the whole suite again, built with AddressSanitizer and
#               UndefinedBehaviorSanitizer (Debug, build-asan/)
#   tsan        the tests that run threads, the running bot's among them,
#               built with ThreadSanitizer (Debug, build-tsan/)
#   fuzz        the JSON reader's libFuzzer target, built with clang
#               (build-fuzz/), for FUZZ_SECONDS seconds (default 60) on its
#               seed corpus and the client's sample lines. An input that
#               crashes it is left in build-fuzz/artifacts/; add it to
#               tests/fuzz/corpus/ with the fix, and every later run tries it
#               first.
#   deb         the Debian package (build-deb/, installed under /usr),
#               unpacked into a scratch root, whose meetingbot -h must end
#               with status 2 and the usage.
#   format      clang-format --dry-run --Werror on every tracked .h/.cpp.
#
#   scripts/test.sh [--all]
set -euo pipefail
# shellcheck source=setup.sh
. "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

all=false
case "${1:-}" in
  "") ;;
  --all) all=true ;;
  *)
    echo "usage: scripts/test.sh [--all]" >&2
    exit 2
    ;;
esac
if [ "${CI:-}" = true ]; then
  all=true
fi

cores="$(nproc)"

if [ "$all" = false ]; then
  ensure_packages "${build_packages[@]}" "${test_packages[@]}"
  configure_build "$repo/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON -DBUILD_BENCHMARKS=ON
  cmake --build "$repo/build"
  exec ctest --test-dir "$repo/build" --output-on-failure -j"$cores" -LE slow
fi

# clang and its runtimes build the fuzz target, clang-format checks the
# layout, and dpkg-dev (dpkg-shlibdeps) and file let CPack work out the
# package's dependencies.
ci_packages=(clang clang-format libclang-rt-14-dev dpkg-dev file)
ensure_packages "${build_packages[@]}" "${test_packages[@]}" "${ci_packages[@]}"

# The tests that start threads: the thread cache, queues, the event stream,
# processes and HTTP from many threads, the handlers and their shared table,
# and every suite that runs the bot or a test double with threads.
tsan_tests='^(WorkQueue|ListenerTest|RunCapture|SpawnReader|LineReader|HttpTest|StderrPackets|RandomBytes|ChatTest|ChatClient|PaymentTable|ChatHandler|ConvHandler|WalletHandler|DonationStep|ErrHandler|Handlers|MeetingTest|FakeKeybaseTest|FakeMeet|Advertisement|Startup|EventStream|HandlersEndToEnd|Demo|Faults|Limits|MachineLimits)\.|^JsonRoundTrip\.Threads'
# A test stuck past this is a failure, not a wait.
test_timeout=300

release_job() {
  configure_build "$repo/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON -DBUILD_BENCHMARKS=ON
  cmake --build "$repo/build"
  ctest --test-dir "$repo/build" --output-on-failure -j"$cores" --timeout "$test_timeout"
}

asan_job() {
  configure_build "$repo/build-asan" -DCMAKE_BUILD_TYPE=Debug -DENABLE_ASAN_UBSAN=ON -DBUILD_TESTING=ON -DBUILD_BENCHMARKS=OFF
  cmake --build "$repo/build-asan"
  ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$repo/build-asan" --output-on-failure -j"$cores" --timeout "$test_timeout"
}

tsan_job() {
  configure_build "$repo/build-tsan" -DCMAKE_BUILD_TYPE=Debug -DENABLE_TSAN=ON -DBUILD_TESTING=ON -DBUILD_BENCHMARKS=OFF
  cmake --build "$repo/build-tsan"
  # ThreadSanitizer's memory layout does not fit a kernel that randomises
  # mmap with more than 28 bits; without address randomisation it does.
  local run=()
  if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)" -gt 28 ]; then
    run=(setarch "$(uname -m)" -R)
  fi
  # A race ends the process at once, so a bot under test that races ends
  # with status 66 instead of waiting for its SIGTERM.
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$repo/tests/tsan.supp" \
    "${run[@]}" ctest --test-dir "$repo/build-tsan" --output-on-failure -j"$cores" \
    --timeout "$test_timeout" -LE slow -R "$tsan_tests"
}

fuzz_job() {
  local dir="$repo/build-fuzz"
  configure_build "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBUILD_FUZZERS=ON -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF
  cmake --build "$dir" --target json_fuzz
  # The fuzzer adds what it finds to its first corpus directory, so it works
  # on a copy: the seeds, plus every line of the client's sample output, one
  # file each, as the client writes them.
  local corpus="$dir/corpus"
  mkdir -p "$corpus" "$dir/artifacts"
  cp "$repo"/tests/fuzz/corpus/* "$corpus/"
  local sample
  for sample in events-real api-answers; do
    split -l 1 -d -a 4 "$repo/tests/fixtures/$sample.jsonl" "$corpus/$sample-"
  done
  "$dir/tests/fuzz/json_fuzz" -max_total_time="${FUZZ_SECONDS:-60}" -max_len=8192 -timeout=10 -print_funcs=0 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "$corpus"
}

deb_job() {
  local dir="$repo/build-deb"
  configure_build "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF
  cmake --build "$dir" --target meetingbot
  rm -f "$dir"/meetingbot_*.deb
  (cd "$dir" && cpack -G DEB)
  local deb
  deb="$(ls "$dir"/meetingbot_*.deb)"
  dpkg-deb --info "$deb"
  local root="$dir/root"
  rm -rf "$root"
  mkdir -p "$root"
  dpkg -x "$deb" "$root"
  local bin="$root/usr/bin/meetingbot"
  local status=0
  "$bin" -h 2>"$dir/usage.txt" </dev/null || status=$?
  cat "$dir/usage.txt"
  if [ "$status" -ne 2 ]; then
    echo "meetingbot -h from the package ended with status $status, not 2" >&2
    return 1
  fi
  printf 'Usage of %s:\n  -debug\n    \tenables command debugging\n' "$bin" >"$dir/usage.want"
  if ! cmp -s "$dir/usage.want" "$dir/usage.txt"; then
    echo "meetingbot -h from the package did not print the usage:" >&2
    diff "$dir/usage.want" "$dir/usage.txt" >&2 || true
    return 1
  fi
  local unit="$root/usr/lib/systemd/system/meetingbot.service"
  if ! grep -qx 'ExecStart=/usr/bin/meetingbot' "$unit"; then
    echo "the packaged unit does not start /usr/bin/meetingbot" >&2
    return 1
  fi
}

format_job() {
  local files=()
  mapfile -t files < <(git -C "$repo" ls-files '*.h' '*.cpp')
  (cd "$repo" && clang-format --dry-run --Werror "${files[@]}")
  echo "${#files[@]} files formatted as .clang-format says"
}

# run_job NAME DESCRIPTION FUNCTION: runs FUNCTION under a header, stopping
# it at its first failing command, and records how it went.
passed=()
failed=()
number=0
run_job() {
  local name="$1" what="$2" fn="$3"
  number=$((number + 1))
  printf '\n==== [%d/6] %s: %s ====\n\n' "$number" "$name" "$what"
  local start=$SECONDS status=0
  # errexit does not apply inside a function called as a condition, so the
  # job runs in a subshell of its own with errexit on, outside any condition.
  set +e
  (
    set -e
    "$fn"
  )
  status=$?
  set -e
  local took=$((SECONDS - start))
  if [ "$status" -eq 0 ]; then
    passed+=("$name")
    printf '\n==== %s: passed in %ds ====\n' "$name" "$took"
  else
    failed+=("$name")
    printf '\n==== %s: FAILED (status %d) in %ds ====\n' "$name" "$status" "$took"
  fi
}

started=$SECONDS
run_job release "the whole test suite, built in Release (build/)" release_job
run_job asan-ubsan "the whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/)" asan_job
run_job tsan "the tests that run threads, under ThreadSanitizer (build-tsan/)" tsan_job
run_job fuzz "the JSON reader's fuzz target for ${FUZZ_SECONDS:-60}s (build-fuzz/)" fuzz_job
run_job deb "the Debian package, unpacked into a scratch root (build-deb/)" deb_job
run_job format "clang-format on every tracked source file" format_job
took=$((SECONDS - started))
echo
if [ "${#failed[@]}" -eq 0 ]; then
  echo "test.sh: all ${#passed[@]} jobs passed (${passed[*]}) in $((took / 60))m$((took % 60))s"
  exit 0
fi
echo "test.sh: ${#failed[@]} of $((${#passed[@]} + ${#failed[@]})) jobs FAILED (${failed[*]}) in $((took / 60))m$((took % 60))s"
exit 1
