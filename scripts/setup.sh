#!/bin/sh
# setup.sh: installs the Debian packages the build and the tests need, when
# any of them is missing. Run as root on Debian (or with sudo available).
set -eu

packages="cmake ninja-build g++ clang make pkg-config zlib1g-dev libboost-dev libgtest-dev libgmock-dev libbenchmark-dev default-jdk-headless"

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
