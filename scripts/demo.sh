#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR
# Shows the bot at work without a Keybase account or internet: builds it in
# Release (in build/, as run.sh does) with its two test doubles, then plays a
# short chat session against the Keybase client double and the local meeting
# service and prints what the chat users see, followed by the bot's log.
# Installs missing build dependencies first when run as root. Also runs when
# build/ is configured for a self-hosted meeting service (another API_HOST).
# Ends with one line that sums up how many answers were checked and whether
# all were as expected; exits 0 when the bot answered every event as it
# should. It leaves no process behind.
#
#   scripts/demo.sh
set -euo pipefail
# shellcheck source=setup.sh
. "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

ensure_packages "${build_packages[@]}" "${doubles_packages[@]}" >&2
configure_build "$repo/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF >&2
cmake --build "$repo/build" --target meetingbot fake_keybase fake_meet demo >&2
# A build for a self-hosted meeting service asks another API host; the local
# service's certificate then names that host too (without a port, which the
# local service's proxy ignores).
api_host="$(sed -n 's/^API_HOST:[A-Z]*=//p' "$repo/build/CMakeCache.txt")"
api_host="${api_host#[}"
case "$api_host" in
  *]*) api_host="${api_host%%]*}" ;;
  *:*:*) ;;
  *:*) api_host="${api_host%:*}" ;;
esac
exec "$repo/build/tools/demo" --bot "$repo/build/meetingbot" \
  --keybase "$repo/build/tools/fake-keybase" --meet "$repo/build/tools/fake-meet" \
  ${api_host:+--api-host "$api_host"}
