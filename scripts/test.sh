#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR
# Builds meetingbot, its tests and benchmarks in Release (in build/) and runs
# the whole test suite, installing missing build dependencies first when run
# as root. Ends with ctest's summary and its exit status.
#
#   scripts/test.sh
set -euo pipefail
# shellcheck source=setup.sh
. "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

ensure_packages "${build_packages[@]}" "${test_packages[@]}"
configure_build "$repo/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON -DBUILD_BENCHMARKS=ON
cmake --build "$repo/build"
exec ctest --test-dir "$repo/build" --output-on-failure -j"$(nproc)"
