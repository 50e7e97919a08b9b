#!/bin/sh
# setup.sh: installs the Debian packages that are missing, for the set named
# by its argument:
#   demo  what the demonstration builds with: a C and C++ compiler, CMake,
#         Ninja, zlib and the Boost headers (Boost.Math);
#   all   (the default) that and what the full build and the tests need as
#         well: clang (sanitizer and fuzz builds), make, pkg-config,
#         GoogleTest, Google Benchmark, a JDK, git (the test that runs
#         docs/java.md's commands in a scratch clone), and Python 3 with
#         valgrind (the hot-text checks, bench/code_pages.py --check).
# Run as root on Debian (or with sudo available). Elsewhere it installs
# nothing and names what to install with the system's own package manager.
set -eu

demo_packages="cmake ninja-build g++ zlib1g-dev libboost-dev"
test_packages="clang make pkg-config libgtest-dev libgmock-dev libbenchmark-dev default-jdk-headless git python3 valgrind"

# The same, in words that a user of another distribution can look up.
demo_needs="CMake (3.20 or newer), Ninja, a C and C++ compiler (GCC 11 or Clang 14 or newer),
  zlib with its headers, the Boost headers (1.74 or newer: Boost.Math)"
test_needs="clang, make, pkg-config, GoogleTest and GoogleMock, Google Benchmark, a JDK,
  git, Python 3, valgrind"

case "${1:-all}" in
  demo)
    packages="$demo_packages"
    needs="$demo_needs"
    ;;
  all)
    packages="$demo_packages $test_packages"
    needs="$demo_needs,
  $test_needs"
    ;;
  *)
    echo "usage: sh scripts/setup.sh [demo|all]" >&2
    exit 2
    ;;
esac

if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
  echo "not a Debian system: nothing is installed here. The build needs"
  echo "  $needs"
  exit 0
fi

missing=""
for package in $packages; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $package"
  fi
done

if [ -n "$missing" ]; then
  echo "installing:$missing"
  sudo_command=""
  if [ "$(id -u)" -ne 0 ]; then
    sudo_command="sudo"
  fi
  $sudo_command apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo_command apt-get install -y -q --no-install-recommends $missing
fi
