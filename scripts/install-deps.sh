#!/usr/bin/env bash
# Installs the Debian packages the builds and suites need, if any is missing. Safe to rerun.
set -euo pipefail

packages=(
    cmake ninja-build g++ make python3 binutils
    libgtest-dev
    g++-mingw-w64-i686 binutils-mingw-w64-i686 mingw-w64-tools
    libcli11-dev nlohmann-json3-dev
    libelf-dev libbenchmark-dev
    clang-14 libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
