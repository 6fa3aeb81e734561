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
exec "$repo/build/meetingbot" "$@"
