#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR disable=SC2317 # checks run through wait_for
# Boots the package's units under systemd and checks, scenario by scenario,
# what an operator sees of them: a minimal Debian 12 root made with
# debootstrap (kept in build-boot/base, so later runs start from a copy of
# it), the package installed with the README's package line, two accounts
# added the README's way (alice logged in with a device, bob with a one-shot
# login), the client double built from tools/fake_keybase.cpp standing in
# for /usr/bin/keybase, and the root booted with systemd-nspawn --boot. Each
# scenario checks with systemctl and journalctl; any denied system call in
# the journal fails the run. Ends with one line: "N passed, N failed".
#
#   scripts/boot_test.sh
#
# Needs root, debootstrap, systemd-container and Debian's package archive
# (for the root and the package's dependencies). Where the machine cannot
# boot a container (not root, or systemd-nspawn cannot start one), it says
# why and exits with status 0. It builds the package (build-pkg/, with the
# README's package lines) and the client double (build/) when they are not
# there yet; MEETINGBOT_DEB=PATH boots another package instead, and
# BOOT_SCENARIOS="NAME..." runs only those scenarios (the functions below).
# DEBIAN_MIRROR names another mirror of the archive.
set -euo pipefail
# shellcheck source=setup.sh
. "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

# The texts the bot's status shows, in one place. A text marked pending is
# one that the bot does not show yet: a scenario that meets another text
# there reports it as pending instead of failing.
status_listening='Listening as %s'
status_waiting_identity='Starting: waiting for the Keybase client to answer "keybase status -j" (it has 30 s)'
# The status once the identity query did not answer within its 30 s, and
# the bot asks again.
status_identity_timeout='did not answer "status -j" within 30 s'
status_identity_timeout_pending=false
# The status once the query asked again has answered.
status_identity_late_pending=false
# The status after a bad setting: the bot says why it stops.
status_bad_setting='BOT_DEBUG'
status_bad_setting_pending=false
# The status while chat requests fail: the client's first error line.
status_request_error='ERROR the chat service refused it'
status_request_error_pending=false

accounts=(alice bob)
mirror="${DEBIAN_MIRROR:-http://deb.debian.org/debian}"
work="$repo/build-boot"
base="$work/base"
root="$work/root"
machine="meetingbot-boot-$$"

skip() {
  echo "boot: skipped: $*"
  exit 0
}

if [ "$(id -u)" -ne 0 ]; then
  skip "not root, so no container can be booted here"
fi
ensure_packages debootstrap systemd-container >&2

# The package and the client double, built unless they are there.
deb="${MEETINGBOT_DEB:-$(find "$repo/build-pkg" -maxdepth 1 -name "meetingbot_*.deb" 2>/dev/null | head -n 1 || true)}"
if [ -z "$deb" ]; then
  ensure_packages "${build_packages[@]}" "${package_packages[@]}" >&2
  while IFS= read -r line; do
    case "$line" in
      "apt-get "*) continue ;;
    esac
    echo "+ $line"
    (cd "$repo" && bash -euo pipefail -c "$line")
  done < <(awk '
    index($0, "<!-- package lines:") == 1 { found = 1; next }
    found && /^    / { sub(/^    /, ""); print; taken = 1; next }
    found && taken && !/^[[:space:]]*$/ { exit }
  ' "$repo/README.md")
  deb="$(find "$repo/build-pkg" -maxdepth 1 -name "meetingbot_*.deb" | head -n 1)"
fi
client="$repo/build/tools/fake-keybase"
if [ ! -x "$client" ]; then
  ensure_packages "${build_packages[@]}" "${test_packages[@]}" >&2
  configure_build "$repo/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON
  cmake --build "$repo/build" --target fake_keybase
fi

# readme_lines NAME: the indented lines of the README's block marked
# "<!-- NAME lines: ... -->", without their indentation.
readme_lines() {
  awk -v mark="<!-- $1 lines:" '
    index($0, mark) == 1 { found = 1; next }
    found && /^    / { sub(/^    /, ""); print; taken = 1; next }
    found && taken && !/^[[:space:]]*$/ { exit }
  ' "$repo/README.md"
}

# The base root: made once, and again when the way it is made changes.
# procps (pgrep) serves the checks alone.
base_recipe="bookworm minbase systemd,systemd-sysv,procps $mirror"
if [ "$(cat "$base/.recipe" 2>/dev/null)" != "$base_recipe" ]; then
  echo "boot: making a Debian 12 root with debootstrap in ${base#"$repo"/}"
  rm -rf "$base"
  mkdir -p "$work/debs"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,procps \
    --cache-dir="$work/debs" bookworm "$base" "$mirror" >"$work/debootstrap.log" 2>&1 || {
    tail -n 20 "$work/debootstrap.log" >&2
    echo "boot: debootstrap failed" >&2
    exit 1
  }
  echo "$base_recipe" >"$base/.recipe"
fi

echo "boot: a fresh copy of the root in ${root#"$repo"/}"
rm -rf "$root"
cp -a --reflink=auto "$base" "$root"
echo "meetingbot-boot" >"$root/etc/hostname"

# Each scenario runs in a subshell, which ends at its first failed wait;
# what failed and what is pending is kept in files, one line each.
passed=0
failed=0
failures="$work/failures.txt"
pendings="$work/pending.txt"
: >"$failures"
: >"$pendings"
scenario=""

# in_root ARGS...: runs a command in the booted container, as root, with a
# plain environment.
in_root() {
  nsenter --target "$leader" --mount --uts --ipc --net --pid --cgroup -- \
    /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 SYSTEMD_PAGER= "$@"
}
# as_account NAME ARGS...: runs a client command as the account's user, with
# its home and runtime directory, as the README's login line does.
as_account() {
  local name="$1"
  shift
  in_root runuser -u "meetingbot-$name" -- env HOME="/var/lib/meetingbot-$name" \
    XDG_RUNTIME_DIR="/run/meetingbot-$name" KEYBASE_NO_AUTO_FORK=1 "$@"
}
# The stand-in's script directory for an account, as the host sees it: in
# the account's home, which the units may write and the host sees (the
# container's /run is its own), linked from its runtime directory, where
# the client looks for it.
script_dir() { echo "$root/var/lib/meetingbot-$1/fake-keybase"; }
prop() { in_root systemctl show -P "$2" "$1"; }

note() { printf '  %s\n' "$*"; }
pass() {
  note "ok: $*"
}
fail() {
  note "FAILED: $*"
  echo "$scenario: $*" >>"$failures"
}
# expect DESCRIPTION GOT WANT
expect() {
  if [ "$2" = "$3" ]; then
    pass "$1 ($2)"
  else
    fail "$1: got '$2', want '$3'"
  fi
}
# expect_text DESCRIPTION GOT WANT PENDING: a text of the bot's status.
expect_text() {
  if [[ $2 == *"$3"* ]]; then
    pass "$1 ($2)"
  elif [ "$4" = true ]; then
    note "PENDING: $1: got '$2', to hold '$3'"
    echo "$scenario: $1" >>"$pendings"
  else
    fail "$1: got '$2', want '$3'"
  fi
}
# wait_for DESCRIPTION SECONDS COMMAND...: true once COMMAND succeeds,
# looked at every 0.2 s; a failure when SECONDS pass first.
wait_for() {
  local what="$1" limit="$2"
  shift 2
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      fail "$what: not within ${limit}s"
      return 1
    fi
    sleep 0.2
  done
  pass "$what"
}
is_state() { [ "$(prop "$1" ActiveState)" = "$2" ]; }
is_listening() {
  # shellcheck disable=SC2059
  is_state "meetingbot@$1" active && [ "$(prop "meetingbot@$1" StatusText)" = "$(printf "$status_listening" "$1")" ]
}
new_invocation() { is_state "$1" active && [ "$(prop "$1" InvocationID)" != "$2" ]; }
has_line() { grep -qF -- "$2" "$1" 2>/dev/null; }
count_lines() { grep -cF -- "$2" "$1" 2>/dev/null || true; }
journal_has() { in_root journalctl -b --no-pager -o cat --since "@$1" | grep -qF -- "$2"; }
# journal_since EPOCH UNITS...: the journal's lines about the units since then.
journal_since() {
  local since="$1"
  shift
  local args=()
  local u
  for u in "$@"; do
    args+=(-u "$u")
  done
  in_root journalctl -b --no-pager -o short-monotonic --since "@$since" "${args[@]}"
}
now() { in_root date +%s; }
begin() {
  scenario="$1"
  printf '\n---- %s\n' "$1"
  # A fresh count of starts for every unit of the accounts (a pattern
  # would reach only the units that failed).
  local name
  for name in "${accounts[@]}"; do
    in_root systemctl reset-failed "meetingbot@$name" "meetingbot-keybase@$name" 2>/dev/null || true
  done
}
# run_scenario FUNCTION: runs one scenario; it passes when none of its
# checks failed and the journal shows no denied system call meanwhile.
run_scenario() {
  local before since denied
  before="$(wc -l <"$failures")"
  since="$(now)"
  # errexit does not apply to a subshell run as a condition, so it is run
  # outside one.
  set +e
  (
    set -e
    "$@"
  )
  local status=$?
  set -e
  if [ "$status" -ne 0 ]; then
    note "(the scenario stopped there)"
  fi
  # A denied system call kills its process (see the drop-ins below).
  denied="$(in_root journalctl -b --no-pager --since "@$since" | grep -E 'status=31/SYS|SECCOMP|type=1326' || true)"
  if [ -n "$denied" ]; then
    fail "a denied system call in the journal"
    printf '%s\n' "$denied" | sed 's/^/    | /'
  fi
  if [ "$(wc -l <"$failures")" -eq "$before" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
}

# A chat_conv line, and a text message carrying a failed payment to user.
conv_line() {
  printf '{"type":"chat_conv","conv":{"id":"%s","channel":{"name":"acme","members_type":"team"}}}\n' "$1"
}
payment_line() {
  printf '{"type":"chat","source":"remote","msg":{"id":%s,"conversation_id":"%s","channel":{"name":"carol,%s","members_type":"impteamnative","topic_type":"chat"},"sender":{"uid":"aab7c9fed82fd59a99936002126a8619","username":"carol"},"content":{"type":"text","text":{"body":"+2500XLM@%s","payments":[{"username":"%s","paymentText":"+2500XLM@%s","result":{"resultTyp":1,"error":"Your available to send is *12.4999900 XLM*."}}]}}}}\n' \
    "$1" "$2" "$3" "$3" "$3" "$3"
}
# events NAME LINES: what the account's running event stream passes on.
events() { printf '%s' "$2" >>"$(script_dir "$1")/listen.out"; }

# ---- booting

leader=""
nspawn_pid=""
cgroup=""
shutdown() {
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    local deadline=$((SECONDS + 30))
    while kill -0 "$nspawn_pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do
      sleep 0.2
    done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  if [ -n "$cgroup" ] && [ -d "$cgroup" ]; then
    find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null || true
  fi
}
trap shutdown EXIT

# The package, installed with the README's line before the root boots (the
# booted container has no network but its loopback), from the source tree
# as the README runs it.
install_line="$(readme_lines package | grep '^apt-get install ' | head -n 1)"
if [ -z "$install_line" ]; then
  echo "boot: the README's package lines install nothing" >&2
  exit 1
fi
rel_deb="build-pkg/${deb##*/}"
mkdir -p "$root/src/${rel_deb%/*}"
cp "$deb" "$root/src/$rel_deb"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
nspawn=(systemd-nspawn --quiet --register=no --keep-unit -D "$root")
if ! probe="$("${nspawn[@]}" /bin/true </dev/null 2>&1)"; then
  printf '%s\n' "$probe"
  skip "systemd-nspawn cannot start a container on this machine"
fi
echo "+ $install_line"
if ! "${nspawn[@]}" --chdir=/src /usr/bin/env DEBIAN_FRONTEND=noninteractive \
  bash -euo pipefail -c "apt-get update -q && $install_line" </dev/null >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  echo "boot: the README's install line failed" >&2
  exit 1
fi
tail -n 2 "$work/install.log"

# The stand-in client, where the client's own package puts it.
install -m 0755 "$client" "$root/usr/bin/keybase"
# Every denied system call kills its process here, so that it shows in the
# journal ("status=31/SYS"), where the units' own setting would hand the
# caller EPERM without a word.
for unit in meetingbot@ meetingbot-keybase@; do
  mkdir -p "$root/etc/systemd/system/$unit.service.d"
  printf '[Service]\nSystemCallErrorNumber=kill\n' >"$root/etc/systemd/system/$unit.service.d/boot-test.conf"
done

# The container runs in a cgroup of its own (there may be no systemd on
# this host to give it one), with the unified hierarchy, as on a Debian 12
# host.
if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
  cgroup="/sys/fs/cgroup/$machine"
elif [ -f /sys/fs/cgroup/unified/cgroup.procs ]; then
  cgroup="/sys/fs/cgroup/unified/$machine"
else
  skip "no cgroup2 hierarchy for a container here"
fi
mkdir "$cgroup"
(
  echo "$BASHPID" >"$cgroup/cgroup.procs"
  export SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1
  exec systemd-nspawn --quiet --register=no --keep-unit --private-network \
    -M "$machine" -D "$root" --boot --console=passive
) </dev/null >"$work/console.log" 2>&1 &
nspawn_pid=$!
# The container's init is the child of systemd-nspawn that runs systemd
# (the subshell above became systemd-nspawn).
deadline=$((SECONDS + 60))
while [ -z "$leader" ]; do
  if ! kill -0 "$nspawn_pid" 2>/dev/null; then
    cat "$work/console.log"
    skip "systemd-nspawn could not boot a container here"
  fi
  if [ "$SECONDS" -ge "$deadline" ]; then
    cat "$work/console.log" >&2
    echo "boot: no container came up within 60s" >&2
    exit 1
  fi
  leader="$(pgrep -P "$nspawn_pid" -x systemd || true)"
  sleep 0.2
done
deadline=$((SECONDS + 60))
until state="$(in_root systemctl is-system-running 2>/dev/null)" && [ "$state" = running ]; do
  if [ "$SECONDS" -ge "$deadline" ]; then
    in_root systemctl --failed --no-pager || true
    echo "boot: the container's system is $state after 60s, not running" >&2
    exit 1
  fi
  sleep 0.2
done
echo "boot: booted $(in_root systemctl --version | head -n 1) as PID 1 in $machine"
booted_at="$(now)"

# ---- the accounts, the README's way

account_lines=()
mapfile -t account_lines < <(readme_lines account)
oneshot_lines=()
mapfile -t oneshot_lines < <(readme_lines oneshot)
if [ "${#account_lines[@]}" -eq 0 ] || [ "${#oneshot_lines[@]}" -eq 0 ]; then
  echo "boot: the README has no account or one-shot lines" >&2
  exit 1
fi
paper_key="tortoise pluto rich noble humble exit cricket kettle lava ahead swamp"
add_account() {
  local name="$1" line
  for line in "${account_lines[@]}"; do
    line="${line//alice/$name}"
    if [[ $line == *" keybase login "* ]] && [ "$name" = bob ]; then
      # bob logs in with a one-shot login instead of a device.
      local l
      for l in "${oneshot_lines[@]}"; do
        l="${l//alice/$name}"
        echo "+ $l"
        printf '%s\n' "$paper_key" | in_root bash -euo pipefail -c "$l"
      done
      continue
    fi
    echo "+ $line"
    in_root bash -euo pipefail -c "$line" </dev/null
    if [[ $line == "adduser "* ]]; then
      # The stand-in's script directory in the account's runtime directory,
      # where the client reaches the account's service: every command needs
      # the running service, and the event stream passes on what is
      # appended to its script.
      local dir
      dir="$(script_dir "$name")"
      in_root install -d -m 0700 -o "meetingbot-$name" -g "meetingbot-$name" \
        "/run/meetingbot-$name" "/var/lib/meetingbot-$name" "/var/lib/meetingbot-$name/fake-keybase"
      in_root ln -s "/var/lib/meetingbot-$name/fake-keybase" "/run/meetingbot-$name/fake-keybase"
      : >"$dir/needs-service"
      : >"$dir/listen.out"
      echo follow >"$dir/listen.end"
    fi
  done
}

printf '\n---- adding the accounts\n'
for name in "${accounts[@]}"; do
  add_account "$name"
done

# ---- the scenarios

both_answer_their_own() {
  begin "both accounts answer their own events only"
  local name other
  for name in "${accounts[@]}"; do
    wait_for "meetingbot@$name listens as $name" 60 is_listening "$name"
  done
  expect "the one-shot file's mode and owner" "$(in_root stat -c '%a %U' /etc/meetingbot/bob.oneshot /etc/meetingbot | tr '\n' ' ')" "600 root 700 root "
  local service_pid
  service_pid="$(prop meetingbot-keybase@bob MainPID)"
  if in_root cat "/proc/$service_pid/environ" | tr '\0' '\n' | grep -q '^KEYBASE_PAPERKEY='; then
    fail "bob's long-running Keybase service holds the paper key in its environment"
  else
    pass "bob's long-running Keybase service does not hold the paper key"
  fi
  for name in "${accounts[@]}"; do
    events "$name" "$(conv_line "$name-c1")"$'\n'"$(payment_line 7 "$name-c2" "$name")"$'\n'
    # A payment to the other account is none of this one's business.
    other=bob
    [ "$name" = bob ] && other=alice
    events "$name" "$(payment_line 8 "$name-c3" "$other")"$'\n'
  done
  for name in "${accounts[@]}"; do
    local dir
    dir="$(script_dir "$name")"
    wait_for "$name's bot welcomes its conversation" 30 has_line "$dir/requests.log" "\"$name-c1\""
    wait_for "$name's bot cries at the failed payment to $name" 30 has_line "$dir/requests.log" "\"$name-c2\""
    other=bob
    [ "$name" = bob ] && other=alice
    expect "requests of $name's bot about $other's conversations" "$(grep -c "\"$other-c" "$dir/requests.log" || true)" 0
    expect "requests of $name's bot about the payment to $other" "$(grep -c "\"$name-c3\"" "$dir/requests.log" || true)" 0
  done
}

an_upgrade() {
  begin "an upgrade: the package again, a clean stop of each service, and both come back"
  local name
  declare -A service_id bot_id restarts oneshots
  for name in "${accounts[@]}"; do
    service_id[$name]="$(prop "meetingbot-keybase@$name" InvocationID)"
    bot_id[$name]="$(prop "meetingbot@$name" InvocationID)"
    restarts[$name]="$(prop "meetingbot-keybase@$name" NRestarts)"
    oneshots[$name]="$(count_lines "$(script_dir "$name")/invocations.log" $'\toneshot')"
  done
  local since
  since="$(now)"
  echo "  + dpkg -i /src/$rel_deb"
  in_root dpkg -i "/src/$rel_deb" >/dev/null
  for name in "${accounts[@]}"; do
    wait_for "meetingbot@$name restarted by the package's upgrade" 60 new_invocation "meetingbot@$name" "${bot_id[$name]}"
    bot_id[$name]="$(prop "meetingbot@$name" InvocationID)"
    # The client's own upgrade: the newer client ends the old service.
    echo "  + keybase ctl stop (as meetingbot-$name)"
    as_account "$name" keybase ctl stop
  done
  for name in "${accounts[@]}"; do
    wait_for "meetingbot-keybase@$name is back" 60 new_invocation "meetingbot-keybase@$name" "${service_id[$name]}"
    wait_for "meetingbot@$name is back with it" 60 new_invocation "meetingbot@$name" "${bot_id[$name]}"
    wait_for "meetingbot@$name listens as $name" 60 is_listening "$name"
    expect "meetingbot-keybase@$name restarted by itself" "$(prop "meetingbot-keybase@$name" NRestarts)" "$((restarts[$name] + 1))"
  done
  expect "one-shot logins of bob's restarted service" \
    "$(count_lines "$(script_dir bob)/invocations.log" $'\toneshot')" "$((oneshots[bob] + 1))"
  journal_since "$since" meetingbot-keybase@bob.service meetingbot@bob.service | sed 's/^/    | /'
}

login_fails_once() {
  begin "a one-shot login that fails once, and the bot comes back"
  local dir since
  dir="$(script_dir bob)"
  since="$(now)"
  printf '\xe2\x96\xb6 ERROR network error: dial tcp: lookup api-1.core.keybaseapi.com: no such host\n' >"$dir/oneshot.err"
  echo "exit 1" >"$dir/oneshot.end"
  echo "  + keybase ctl stop (as meetingbot-bob), while Keybase cannot be reached"
  as_account bob keybase ctl stop
  wait_for "bob's login failed" 60 journal_has "$since" "Dependency failed for meetingbot@bob.service"
  rm -f "$dir/oneshot.end" "$dir/oneshot.err"
  wait_for "meetingbot@bob comes back once the login works again" 60 is_listening bob
  journal_since "$since" meetingbot-keybase@bob.service meetingbot@bob.service | sed 's/^/    | /'

  # The client missing for a moment, as during its package's upgrade.
  since="$(now)"
  echo "  + keybase ctl stop (as meetingbot-alice), with /usr/bin/keybase missing"
  mv "$root/usr/bin/keybase" "$root/usr/bin/keybase.away"
  as_account alice /usr/bin/keybase.away ctl stop
  wait_for "alice's service could not start" 60 journal_has "$since" "Dependency failed for meetingbot@alice.service"
  mv "$root/usr/bin/keybase.away" "$root/usr/bin/keybase"
  wait_for "meetingbot@alice comes back once the client is there again" 60 is_listening alice
  journal_since "$since" meetingbot-keybase@alice.service meetingbot@alice.service | sed 's/^/    | /'
}

login_always_fails() {
  begin "a login that always fails ends failed after the start limit"
  local dir since before
  dir="$(script_dir bob)"
  since="$(now)"
  before="$(count_lines "$dir/invocations.log" $'\toneshot')"
  printf '\xe2\x96\xb6 ERROR bad paper key: this paper key has been revoked\n' >"$dir/oneshot.err"
  echo "exit 1" >"$dir/oneshot.end"
  echo "  + keybase ctl stop (as meetingbot-bob), with a revoked paper key"
  as_account bob keybase ctl stop
  wait_for "meetingbot-keybase@bob ends failed" 180 is_state meetingbot-keybase@bob failed
  # Failed, not waiting for a restart: the start limit stopped them.
  wait_for "the journal says the start limit was hit" 10 journal_has "$since" "meetingbot-keybase@bob.service: Start request repeated too quickly."
  expect "login attempts" "$(($(count_lines "$dir/invocations.log" $'\toneshot') - before))" 5
  if in_root systemctl --failed --plain --no-legend | grep -q '^meetingbot-keybase@bob.service'; then
    pass "systemctl --failed lists meetingbot-keybase@bob.service"
  else
    fail "systemctl --failed does not list meetingbot-keybase@bob.service"
  fi
  expect "is-system-running" "$(in_root systemctl is-system-running || true)" degraded
  journal_since "$since" meetingbot-keybase@bob.service meetingbot@bob.service | sed 's/^/    | /'
  # What the operator does once the key is mended.
  rm -f "$dir/oneshot.end" "$dir/oneshot.err"
  echo "  + systemctl reset-failed meetingbot-keybase@bob && systemctl start meetingbot-keybase@bob"
  in_root systemctl reset-failed meetingbot-keybase@bob
  in_root systemctl start meetingbot-keybase@bob
  wait_for "meetingbot@bob starts with its service" 60 is_listening bob
}

slow_start() {
  begin "a slow start within TimeoutStartSec, the status saying what it waits for"
  local dir started
  dir="$(script_dir alice)"
  echo 8000 >"$dir/status.delay"
  started=$SECONDS
  in_root systemctl restart --no-block meetingbot@alice
  wait_for "meetingbot@alice is starting" 30 is_state meetingbot@alice activating
  waiting_shown() { [ "$(prop meetingbot@alice StatusText)" = "$status_waiting_identity" ]; }
  wait_for "its status says what it waits for" 30 waiting_shown
  note "status: $(prop meetingbot@alice StatusText)"
  wait_for "meetingbot@alice listens within its TimeoutStartSec" 120 is_listening alice
  rm -f "$dir/status.delay"
  note "started in $((SECONDS - started))s, with $(prop meetingbot@alice TimeoutStartUSec) to do it"
}

identity_late() {
  begin "an identity query that does not answer within its 30 s is asked again"
  local dir n
  dir="$(script_dir alice)"
  echo 35000 >"$dir/status.delay"
  n="$(count_lines "$dir/invocations.log" $'\tstatus\t-j')"
  in_root systemctl restart --no-block meetingbot@alice
  asked() { [ "$(count_lines "$dir/invocations.log" $'\tstatus\t-j')" -gt "$n" ]; }
  wait_for "the bot asks who it is" 30 asked
  # The next query answers at once; this one answers after the bot's limit.
  rm -f "$dir/status.delay"
  wait_for "meetingbot@alice is started" 90 is_state meetingbot@alice active
  timed_out() { [[ $(prop meetingbot@alice StatusText) != Starting:* ]]; }
  wait_for "its status says how start-up went" 30 timed_out
  expect_text "its status once the query timed out" "$(prop meetingbot@alice StatusText)" "$status_identity_timeout" "$status_identity_timeout_pending"
  # shellcheck disable=SC2059
  if [ "$status_identity_late_pending" = true ]; then
    if is_listening alice; then
      pass "meetingbot@alice listens as alice after asking again"
    else
      note "PENDING: the bot asks again and then listens as alice: got '$(prop meetingbot@alice StatusText)'"
      echo "$scenario: listening as alice after asking again" >>"$pendings"
    fi
  else
    wait_for "meetingbot@alice listens as alice after asking again" 60 is_listening alice
  fi
  in_root systemctl restart meetingbot@alice
  wait_for "meetingbot@alice listens as alice after a restart" 60 is_listening alice
}

bad_setting() {
  begin "a bad setting exits 1, is not restarted, and its status says why"
  local d="$root/etc/systemd/system/meetingbot@alice.service.d"
  mkdir -p "$d"
  printf '[Service]\nEnvironment=BOT_DEBUG=bogus\n' >"$d/bad-setting.conf"
  in_root systemctl daemon-reload
  in_root systemctl restart --no-block meetingbot@alice
  wait_for "meetingbot@alice fails" 60 is_state meetingbot@alice failed
  expect "its exit status" "$(prop meetingbot@alice ExecMainStatus)" 1
  expect "its result" "$(prop meetingbot@alice Result)" exit-code
  # Failed, not waiting to restart: systemd will not start it again.
  expect "its restarts" "$(prop meetingbot@alice NRestarts)" 0
  expect_text "its status" "$(prop meetingbot@alice StatusText)" "$status_bad_setting" "$status_bad_setting_pending"
  rm -f "$d/bad-setting.conf"
  in_root systemctl daemon-reload
  in_root systemctl reset-failed meetingbot@alice
  in_root systemctl start --no-block meetingbot@alice
  wait_for "meetingbot@alice listens again" 60 is_listening alice
}

chat_requests_fail() {
  begin "failing chat requests: the status gives the client's reason"
  local dir
  dir="$(script_dir alice)"
  printf '\xe2\x96\xb6 ERROR the chat service refused it\nmore details\n' >"$dir/api.send.err"
  echo "exit 1" >"$dir/api.send.end"
  events alice "$(conv_line alice-failing)"$'\n'
  failing_shown() { [[ $(prop meetingbot@alice StatusText) == *"chat requests failing: 1 since"* ]]; }
  wait_for "the status counts the failed request" 30 failing_shown
  expect_text "the failed request's reason" "$(prop meetingbot@alice StatusText)" "$status_request_error" "$status_request_error_pending"
  rm -f "$dir/api.send.err" "$dir/api.send.end"
}

watchdog() {
  begin "the watchdog kills a bot that stopped and restarts it"
  local d="$root/etc/systemd/system/meetingbot@alice.service.d" since pid
  mkdir -p "$d"
  printf '[Service]\nWatchdogSec=3s\n' >"$d/watchdog.conf"
  in_root systemctl daemon-reload
  in_root systemctl restart meetingbot@alice
  wait_for "meetingbot@alice listens" 60 is_listening alice
  pid="$(prop meetingbot@alice MainPID)"
  since="$(now)"
  echo "  + kill -STOP $pid"
  in_root bash -c "kill -STOP $pid"
  wait_for "the watchdog fires" 30 journal_has "$since" "meetingbot@alice.service: Watchdog timeout"
  wait_for "meetingbot@alice is restarted" 60 is_listening alice
  expect "its restarts" "$(prop meetingbot@alice NRestarts)" 1
  journal_since "$since" meetingbot@alice.service | sed 's/^/    | /'
  rm -f "$d/watchdog.conf"
  in_root systemctl daemon-reload
  in_root systemctl restart meetingbot@alice
  wait_for "meetingbot@alice listens with its own watchdog" 60 is_listening alice
}

requests_in_flight() {
  begin "a stop with requests in flight leaves no client"
  local dir since n
  dir="$(script_dir alice)"
  echo hang >"$dir/api.send.end"
  n="$(count_lines "$dir/requests.log" '"send"')"
  events alice "$(conv_line alice-f1)"$'\n'"$(conv_line alice-f2)"$'\n'"$(conv_line alice-f3)"$'\n'
  in_flight() { [ "$(count_lines "$dir/requests.log" '"send"')" -ge $((n + 3)) ]; }
  wait_for "three chat requests in flight" 30 in_flight
  # The bot runs the client by name, from its search path.
  clients() { in_root pgrep -u meetingbot-alice -f -c '^keybase chat api ' || true; }
  expect "client processes in flight" "$(clients)" 3
  since="$(now)"
  in_root systemctl stop meetingbot@alice
  expect "meetingbot@alice" "$(prop meetingbot@alice ActiveState)" inactive
  expect "client processes left" "$(clients)" 0
  if journal_has "$since" "SIGKILL"; then
    fail "the stop needed SIGKILL"
  else
    pass "the stop needed no SIGKILL"
  fi
  expect "meetingbot-keybase@alice" "$(prop meetingbot-keybase@alice ActiveState)" active
  rm -f "$dir/api.send.end"
  in_root systemctl start meetingbot@alice
  wait_for "meetingbot@alice listens again" 60 is_listening alice
}

remove_and_purge() {
  begin "removing an account and purging the package, as the README says"
  local line
  while IFS= read -r line; do
    echo "  + $line"
    in_root bash -euo pipefail -c "$line" </dev/null
  done < <(readme_lines removal)
  expect "the user meetingbot-alice" "$(in_root getent passwd meetingbot-alice || true)" ""
  expect "the group meetingbot-alice" "$(in_root getent group meetingbot-alice || true)" ""
  expect "alice's home" "$(in_root ls -d /var/lib/meetingbot-alice 2>/dev/null || true)" ""
  expect "meetingbot@alice" "$(prop meetingbot@alice ActiveState)" inactive
  expect "meetingbot-keybase@alice" "$(prop meetingbot-keybase@alice ActiveState)" inactive
  expect "links that enabled alice's units" "$(find "$root/etc/systemd/system" -name '*@alice.service' | wc -l)" 0
  expect "meetingbot@bob after alice went" "$(prop meetingbot@bob StatusText)" "Listening as bob"

  local purge_line out uid
  uid="$(in_root id -u meetingbot-bob)"
  purge_line="$(readme_lines purge | head -n 1)"
  echo "  + $purge_line"
  out="$(in_root bash -euo pipefail -c "DEBIAN_FRONTEND=noninteractive $purge_line" </dev/null 2>&1)"
  printf '%s\n' "$out" | grep -i -E 'meetingbot' | sed 's/^/    | /'
  expect "purge lines that say to revoke bob's device" "$(printf '%s\n' "$out" | grep -c 'meetingbot-bob.*keybase device remove' || true)" 1
  expect "purge lines about the drop-ins that stay" "$(printf '%s\n' "$out" | grep -c 'drop-ins.*stay' || true)" 1
  expect "the user meetingbot-bob" "$(in_root getent passwd meetingbot-bob || true)" ""
  expect "bob's home" "$(in_root ls -d /var/lib/meetingbot-bob 2>/dev/null || true)" ""
  expect "/etc/meetingbot" "$(in_root ls -d /etc/meetingbot 2>/dev/null || true)" ""
  expect "processes of bob's account" "$(in_root pgrep -c -U "$uid" || true)" 0
  expect "links that enabled the units" "$(find "$root/etc/systemd/system" -name 'meetingbot*@*.service' -type l | wc -l)" 0
  if [ -d "$root/etc/systemd/system/meetingbot-keybase@bob.service.d" ]; then
    pass "bob's drop-in stays"
  else
    fail "bob's drop-in was removed"
  fi
}

started=$SECONDS
scenarios=(both_answer_their_own an_upgrade login_fails_once login_always_fails slow_start
  identity_late bad_setting chat_requests_fail watchdog requests_in_flight remove_and_purge)
if [ -n "${BOOT_SCENARIOS:-}" ]; then
  read -r -a scenarios <<<"$BOOT_SCENARIOS"
fi
for s in "${scenarios[@]}"; do
  run_scenario "$s"
done

printf '\n'
in_root journalctl -b --no-pager >"$work/journal.txt" 2>&1 || true
if [ -s "$failures" ]; then
  echo "boot: what failed (the journal of the run is in ${work#"$repo"/}/journal.txt):"
  sed 's/^/  /' "$failures"
fi
if [ -s "$pendings" ]; then
  echo "boot: what the bot does not show yet:"
  sed 's/^/  /' "$pendings"
fi
echo "boot: $((SECONDS - started))s of scenarios after a boot at $(date -d "@$booted_at" +%T)"
echo "boot: ${passed} passed, ${failed} failed, $(wc -l <"$pendings") pending"
[ "$failed" -eq 0 ]
