#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR
# Builds meetingbot in Release (in build/) and starts it with the arguments
# given, installing missing build dependencies first when run as root.
#
#   scripts/run.sh [-debug]
set -euo pipefail
# shellcheck source=setup.sh
. "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

ensure_packages "${build_packages[@]}" >&2
configure_build "$repo/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF >&2
cmake --build "$repo/build" --target meetingbot >&2
# The bot runs the first keybase on its search path; without one it still
# starts, but can do nothing, and its log would not say so for minutes.
if ! command -v keybase >/dev/null 2>&1; then
  echo "run.sh: no keybase client on PATH ($PATH): the bot starts without its username and version, its chat requests fail, and it tries the client's event stream again and again, waiting up to 30 s between tries, until a keybase appears there" >&2
fi
exec "$repo/build/meetingbot" "$@"
