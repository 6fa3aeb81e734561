#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR
# Shows the bot at work without a Keybase account or internet: builds it in
# Release (in build/, as run.sh does) with its two test doubles, then plays a
# short chat session against the Keybase client double and the local meeting
# service and prints what the chat users see, followed by the bot's log.
# Installs missing build dependencies first when run as root. Exits 0 when the
# bot answered every event as it should; it leaves no process behind.
#
#   scripts/demo.sh
set -euo pipefail
# shellcheck source=setup.sh
. "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

ensure_packages "${build_packages[@]}" >&2
configure_build "$repo/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF >&2
cmake --build "$repo/build" --target meetingbot fake_keybase fake_meet demo >&2
exec "$repo/build/tools/demo" --bot "$repo/build/meetingbot" \
  --keybase "$repo/build/tools/fake-keybase" --meet "$repo/build/tools/fake-meet"
