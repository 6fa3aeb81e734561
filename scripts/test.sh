#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR disable=SC2317 # jobs run through run_job
# Builds meetingbot, its tests and benchmarks in Release (in build/) and runs
# the test suite but for the tests labelled "slow", installing missing build
# dependencies first when run as root. Ends with ctest's summary and its exit
# status.
#
# With --all, or when the environment says CI=true (CI sets it), it runs the
# whole suite, slow tests included, and then seven more jobs, each under a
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
#   deb         the README's "What it needs" must name every package these
#               scripts install; the Debian package is made by the README's
#               package lines, run as written (build-pkg/, installed under
#               /usr, with Debian's hardening flags), without building the
#               test doubles: lintian must find no error and no warning, it
#               must depend on libcurl4 (>= 7.85.0) and recommend keybase;
#               unpacked into a scratch root, its meetingbot -h must end
#               with status 2 and the usage, hardening-check must pass on its
#               binary, two instances of both unit templates (one with the
#               one-shot login's drop-in) must pass systemd-analyze verify,
#               both keep their exposure at 1.5 or less, and its manual page
#               must render without warnings. As root, it is then installed
#               with the README's line, an account is added with the
#               README's adduser line, and the package is checked and purged,
#               which must take the account away (unless meetingbot is
#               already installed on this machine, or the account exists).
#   boot        the package's units booted under systemd: scripts/boot_test.sh
#               makes a minimal Debian 12 root (debootstrap, kept in
#               build-boot/base), installs the package of the deb job with
#               the README's line, adds two accounts the README's way with
#               the client double as /usr/bin/keybase, boots the root with
#               systemd-nspawn and checks each scenario with systemctl and
#               the journal (see the script). Where the machine cannot boot
#               a container, it says why and passes.
#   format      clang-format --dry-run --Werror on every .h/.cpp that git
#               lists; fails when there is none, or no git checkout.
#   tidy        clang-tidy with the repository's .clang-tidy on every tracked
#               .cpp of the Release build (build/compile_commands.json), so
#               each NOLINT names a check that runs; then every header
#               compiled on its own (the target headers).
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

# clang and its runtimes build the fuzz target; clang-format checks the
# layout of the files git lists; the package's own packages (setup.sh) let
# CPack work out its dependencies and flags; lintian,
# devscripts (hardening-check), systemd (systemd-analyze) and man-db check
# the package, its units and its manual page; clang-tidy checks the code;
# debootstrap and systemd-container (systemd-nspawn) boot the units.
ci_packages=(clang clang-format clang-tidy libclang-rt-14-dev git lintian devscripts systemd man-db debootstrap systemd-container)
ensure_packages "${build_packages[@]}" "${package_packages[@]}" "${test_packages[@]}" "${ci_packages[@]}"

# The tests that start threads: the thread cache, queues, the event stream,
# processes and HTTP from many threads, the handlers and their shared table,
# and every suite that runs the bot or a test double with threads.
tsan_tests='^(Loop|SlowLoop|Turns|Admission|Signal|RoomWait|LoopChild|StartReader|UsageOf|ShortageWait|NamesLocalShortage|WaitingHandlers|ListenerTest|RunCapture|SpawnReader|LineReader|HttpTest|StderrPackets|RandomBytes|ChatTest|ChatProcessTest|ChatClient|PaymentTable|ChatHandler|ConvHandler|WalletHandler|DonationStep|ErrHandler|Handlers|MeetingTest|FakeKeybaseTest|FakeMeet|Advertisement|Startup|EventStream|HandlersEndToEnd|Demo|Faults|Limits|MachineLimits|ServiceNotify|ServiceNotifier|ServiceNotifierTest|Instances|SendDatagram)\.|^MachineLimits/|^JsonRoundTrip\.Threads'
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

# Fails, showing it, when a command wrote anything to standard error or
# ended with a non-zero status: for checkers that warn without failing.
quiet_or_fail() {
  local errors
  errors="$(mktemp)"
  local status=0
  "$@" 2>"$errors" || status=$?
  if [ "$status" -ne 0 ] || [ -s "$errors" ]; then
    echo "$* (status $status):" >&2
    cat "$errors" >&2
    rm -f "$errors"
    return 1
  fi
  rm -f "$errors"
}

# readme_lines NAME: the indented lines of the README's block marked
# "<!-- NAME lines: ... -->", without their indentation: the lines that
# follow the marker's blank line, up to the first line that is not
# indented.
readme_lines() {
  awk -v mark="<!-- $1 lines:" '
    index($0, mark) == 1 { found = 1; next }
    found && /^    / { sub(/^    /, ""); print; taken = 1; next }
    found && taken && !/^[[:space:]]*$/ { exit }
  ' "$repo/README.md"
}

# Fails unless the README's "What it needs" names every package the scripts
# install, and its apt-get line exactly the packages of build, package and
# tests.
readme_packages_check() {
  local needs
  needs="$(sed -n '/^## What it needs/,/^### /p' "$repo/README.md")"
  local listed want
  listed="$(printf '%s\n' "$needs" |
    sed -n '/apt-get install -y --no-install-recommends/,/^$/p' |
    tr -d '\\' | tr ' ' '\n' | grep -E '^[a-z0-9][a-z0-9.+-]+$' |
    grep -vx -e apt-get -e install | sort -u)"
  want="$(printf '%s\n' "${build_packages[@]}" "${package_packages[@]}" "${test_packages[@]}" | sort -u)"
  if [ "$listed" != "$want" ]; then
    echo "the README's apt-get line does not list the packages of scripts/setup.sh:" >&2
    diff <(echo "$want") <(echo "$listed") >&2 || true
    return 1
  fi
  local pkg
  for pkg in "${ci_packages[@]}"; do
    if ! printf '%s\n' "$needs" | grep -qw -- "$pkg"; then
      echo "the README's \"What it needs\" does not name $pkg, which --all installs" >&2
      return 1
    fi
  done
  echo "README: every package the scripts install is named"
}

deb_job() {
  readme_packages_check
  # The README's package lines, run from the top of the tree as they are
  # written (the install line is run as root, below), in a build directory
  # of their own as in a fresh clone: a README that drifts fails here.
  local lines=() line install_line=""
  mapfile -t lines < <(readme_lines package)
  if [ "${#lines[@]}" -eq 0 ]; then
    echo "README.md has no package lines" >&2
    return 1
  fi
  local dir="$repo/build-pkg"
  rm -rf "$dir"
  for line in "${lines[@]}"; do
    case "$line" in
      "apt-get install "* | "apt install "*)
        install_line="$line"
        continue
        ;;
    esac
    echo "+ $line"
    (cd "$repo" && bash -euo pipefail -c "$line")
  done
  if [ -z "$install_line" ]; then
    echo "the README's package lines install nothing" >&2
    return 1
  fi
  # A package build builds the bot, not the test doubles.
  if [ -e "$dir/tools/fake-keybase" ] || [ -e "$dir/tools/fake-meet" ]; then
    echo "the package build built the test doubles" >&2
    return 1
  fi
  local deb
  deb="$(ls "$dir"/meetingbot_*.deb)"
  dpkg-deb --info "$deb"
  dpkg-deb --contents "$deb"
  # Any error or warning fails the job; lintian warns about running as root
  # on standard error, which does not count.
  lintian --fail-on error,warning --no-tag-display-limit "$deb"
  echo "lintian: no error and no warning"
  local depends
  depends="$(dpkg-deb --field "$deb" Depends)"
  if ! grep -q 'libcurl4 (>= 7\.85\.0)' <<<"$depends" ||
    [ "$(grep -o 'libcurl4 ' <<<"$depends" | wc -l)" -ne 1 ]; then
    echo "Depends does not hold libcurl4 (>= 7.85.0) alone: $depends" >&2
    return 1
  fi
  if [ "$(dpkg-deb --field "$deb" Recommends)" != keybase ]; then
    echo "the package does not recommend keybase" >&2
    return 1
  fi
  echo "Depends: $depends; Recommends: keybase"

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
  # Bookworm's C library start files carry no control-flow protection
  # marks, so no program linked on it has them; every other check counts.
  hardening-check --nocfprotection "$bin"

  local units="$root/usr/lib/systemd/system"
  if ! grep -qx 'ExecStart=/usr/bin/meetingbot' "$units/meetingbot@.service" ||
    ! grep -qx 'ExecStart=/usr/bin/keybase service' "$units/meetingbot-keybase@.service"; then
    echo "the packaged units do not start /usr/bin/meetingbot and /usr/bin/keybase" >&2
    return 1
  fi
  # The units are checked inside the package's root, beside the system's
  # own targets, a stand-in for the Keybase client (which the package does
  # not carry) and the system's env(1), through which the one-shot login's
  # drop-in starts the service, as two instances of each template, one with
  # that drop-in; their manual page is the package's.
  cp -n /usr/lib/systemd/system/*.target "$units/"
  printf '#!/bin/sh\n' >"$root/usr/bin/keybase"
  chmod 755 "$root/usr/bin/keybase"
  cp /usr/bin/env "$root/usr/bin/env"
  local dropins="$root/etc/systemd/system/meetingbot-keybase@alpha.service.d"
  mkdir -p "$dropins"
  cp "$root/usr/share/doc/meetingbot/examples/keybase-oneshot.conf" "$dropins/oneshot.conf"
  local instances=(meetingbot@alpha.service meetingbot-keybase@alpha.service
    meetingbot@beta.service meetingbot-keybase@beta.service)
  MANPATH="$root/usr/share/man" quiet_or_fail systemd-analyze verify --root="$root" "${instances[@]}"
  echo "systemd-analyze verify: ${instances[*]} are clean"
  local unit score
  for unit in meetingbot@alpha meetingbot-keybase@alpha; do
    score="$(systemd-analyze security --offline=true --root="$root" --no-pager "$unit.service" |
      sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')"
    echo "systemd-analyze security: $unit.service exposure $score"
    if ! awk -v s="$score" 'BEGIN { exit !(s != "" && s <= 1.5) }'; then
      echo "$unit.service is exposed more than 1.5" >&2
      return 1
    fi
  done
  MANWIDTH=80 quiet_or_fail man --warnings -l "$root/usr/share/man/man8/meetingbot.8.gz" >/dev/null
  echo "man: meetingbot(8) renders without warnings"

  install_check "$deb" "$install_line"
}

# Installs the package with the README's line, adds an account with its
# adduser line, checks what they did, then purges the package and checks
# that nothing is left. Only as root, one run at a time on this machine,
# and never where meetingbot is already installed or the test account
# exists (that would be someone's own).
install_check() {
  local deb="$1" install_line="$2"
  if [ "$(id -u)" -ne 0 ]; then
    echo "not root: the package is not installed for a check"
    return 0
  fi
  local account_line
  account_line="$(readme_lines account | grep '^adduser ' || true)"
  if [ -z "$account_line" ]; then
    echo "the README's account lines hold no adduser line" >&2
    return 1
  fi
  # The README's example account is alice; the check adds one of its own.
  account_line="${account_line//alice/mbcitest}"
  local user=meetingbot-mbcitest home=/var/lib/meetingbot-mbcitest
  (
    flock 9
    if dpkg-query -W meetingbot >/dev/null 2>&1 || getent passwd "$user" >/dev/null; then
      echo "meetingbot is installed here, or $user exists: no install check"
      exit 0
    fi
    echo "+ $install_line"
    (cd "$repo" && DEBIAN_FRONTEND=noninteractive bash -euo pipefail -c "$install_line" </dev/null)
    trap 'dpkg --purge meetingbot >/dev/null 2>&1 || true; deluser --system "$user" >/dev/null 2>&1 || true' EXIT
    echo "+ $account_line"
    bash -euo pipefail -c "$account_line"
    if [ "$(getent passwd "$user" | cut -d: -f6)" != "$home" ]; then
      echo "$user has not the home $home" >&2
      exit 1
    fi
    hardening-check --nocfprotection /usr/bin/meetingbot
    quiet_or_fail systemd-analyze verify "meetingbot@mbcitest.service"
    man -w meetingbot
    dpkg --purge meetingbot
    trap - EXIT
    if getent passwd "$user" >/dev/null || getent group "$user" >/dev/null || [ -e "$home" ]; then
      echo "the purge left the account $user or $home" >&2
      exit 1
    fi
    echo "installed with the README's line, an account added, checked and purged"
  ) 9>/tmp/meetingbot-install-check.lock
}

boot_job() {
  "$repo/scripts/boot_test.sh"
}

format_job() {
  local files=()
  if ! git -C "$repo" rev-parse --git-dir >/dev/null 2>&1; then
    echo "$repo is not a git checkout: no list of tracked files to check" >&2
    return 1
  fi
  mapfile -t files < <(git -C "$repo" ls-files '*.h' '*.cpp')
  if [ "${#files[@]}" -eq 0 ]; then
    echo "git lists no tracked .h or .cpp file: nothing was checked" >&2
    return 1
  fi
  (cd "$repo" && clang-format --dry-run --Werror "${files[@]}")
  echo "${#files[@]} files formatted as .clang-format says"
}

tidy_job() {
  # The checks read the compile commands of the configured Release build.
  configure_build "$repo/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON -DBUILD_BENCHMARKS=ON
  local files=()
  # The fuzz target is built only with clang and is not in this database.
  mapfile -t files < <(git -C "$repo" ls-files '*.cpp' ':!tests/fuzz/*')
  # asio enables its coroutines for clang only beside libc++'s
  # <experimental/coroutine>; clang 14 has the standard ones, which the
  # build's libstdc++ provides, so they are named here.
  (cd "$repo" && printf '%s\n' "${files[@]}" |
    xargs -P "$cores" -n 4 clang-tidy -p "$repo/build" --quiet \
      --extra-arg=-DASIO_HAS_CO_AWAIT=1 --extra-arg=-DASIO_HAS_STD_COROUTINE=1)
  echo "${#files[@]} files pass clang-tidy"
  cmake --build "$repo/build" --target headers
  echo "every header compiles on its own"
}

# run_job NAME DESCRIPTION FUNCTION: runs FUNCTION under a header, stopping
# it at its first failing command, and records how it went.
passed=()
failed=()
number=0
run_job() {
  local name="$1" what="$2" fn="$3"
  number=$((number + 1))
  printf '\n==== [%d/8] %s: %s ====\n\n' "$number" "$name" "$what"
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

# failed_tests_report DIR: the tests that failed in the last ctest run of the
# build in DIR, each with the last lines it printed (ctest's log of the run).
failed_tests_report() {
  local dir="$1"
  local list="$dir/Testing/Temporary/LastTestsFailed.log" log="$dir/Testing/Temporary/LastTest.log"
  [ -s "$list" ] || return 0
  local line name
  while IFS= read -r line; do
    name="${line#*:}"
    printf '\n---- %s failed in %s; the last it printed:\n' "$name" "${dir##*/}"
    awk -v name="$name" '
      index($0, "Testing: " name) && $NF == name { on = 1; next }
      on && index($0, "\"" name "\" end time:") == 1 { exit }
      on { print }
    ' "$log" 2>/dev/null | tail -n 40
  done <"$list"
}

started=$SECONDS
run_job release "the whole test suite, built in Release (build/)" release_job
run_job asan-ubsan "the whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/)" asan_job
run_job tsan "the tests that run threads, under ThreadSanitizer (build-tsan/)" tsan_job
run_job fuzz "the JSON reader's fuzz target for ${FUZZ_SECONDS:-60}s (build-fuzz/)" fuzz_job
run_job deb "the Debian package from the README's lines, unpacked into a scratch root (build-pkg/)" deb_job
run_job boot "the package's units booted under systemd in a Debian 12 container (build-boot/)" boot_job
run_job format "clang-format on every tracked source file" format_job
run_job tidy "clang-tidy on every tracked .cpp file, and every header alone (build/)" tidy_job
took=$((SECONDS - started))
echo
if [ "${#failed[@]}" -eq 0 ]; then
  echo "test.sh: all ${#passed[@]} jobs passed (${passed[*]}) in $((took / 60))m$((took % 60))s"
  exit 0
fi
# The failing tests again, at the end where a log cut short still shows them.
for job in "${failed[@]}"; do
  case "$job" in
    release) failed_tests_report "$repo/build" ;;
    asan-ubsan) failed_tests_report "$repo/build-asan" ;;
    tsan) failed_tests_report "$repo/build-tsan" ;;
  esac
done
echo "test.sh: ${#failed[@]} of $((${#passed[@]} + ${#failed[@]})) jobs FAILED (${failed[*]}) in $((took / 60))m$((took % 60))s"
exit 1
