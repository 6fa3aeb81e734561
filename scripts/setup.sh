# shellcheck shell=bash disable=SC2034
# Shared set-up for run.sh and test.sh; sourced, not run.
#
# ensure_packages PKG...: installs the Debian packages that are missing when
# run as root; otherwise prints the apt-get line to run and stops.

ensure_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  if [ "${#missing[@]}" -eq 0 ]; then
    return 0
  fi
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing missing packages: ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y --no-install-recommends "${missing[@]}"
  else
    echo "Missing packages: ${missing[*]}" >&2
    echo "Install them as root with:" >&2
    echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
}

# configure_build DIR CMAKE-ARGS...: configures DIR with Ninja (unless it is
# already configured with another generator) and the given settings.
configure_build() {
  local dir="$1"
  shift
  local generator=()
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    generator=(-G Ninja)
  fi
  cmake -S "$repo" -B "$dir" "${generator[@]}" "$@"
}

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The bot itself.
build_packages=(build-essential cmake ninja-build pkg-config libcurl4-openssl-dev libasio-dev ca-certificates)
# Its Debian package: dpkg-buildflags and dpkg-shlibdeps (dpkg-dev), and the
# file utility that CPack's Debian generator runs.
package_packages=(dpkg-dev file)
# The test doubles: the local meeting service speaks TLS through OpenSSL.
doubles_packages=(libssl-dev)
# The tests and benchmarks, which run the test doubles.
test_packages=("${doubles_packages[@]}" libgtest-dev libgmock-dev libbenchmark-dev libicu-dev)
