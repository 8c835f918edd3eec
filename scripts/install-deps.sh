#!/usr/bin/env bash
# Installs the Debian packages the builds and suites need, if any is missing. Safe to rerun.
set -euo pipefail

packages=(
    cmake ninja-build g++ make python3 binutils
    libgtest-dev
    g++-mingw-w64-i686 binutils-mingw-w64-i686 mingw-w64-tools
    libcli11-dev nlohmann-json3-dev libssl-dev
    libelf-dev libbenchmark-dev
    clang-14 libclang-rt-14-dev
    clang-format clang-tidy
    g++-i686-linux-gnu libasan8-i386-cross libubsan1-i386-cross
    # The reference driver's QEMU engine, and scripts/guest-kernel.sh (its busybox-static:i386
    # download needs the i386 architecture, which the Wine packages below add).
    qemu-system-x86 cpio binutils-i686-linux-gnu
)

# Wine runs the Windows suites; its 32-bit part needs the i386 architecture, as do the loader and
# libc that the linux-i686-asan programs run on, and the libcrypto the engine server's core links.
wine_packages=(wine wine32:i386 libc6:i386 libssl-dev:i386)

# One query for all of them (a query each would cost a few tenths of a second on every run of the
# scripts that start here): "name:arch status" per installed package. A name without an
# architecture is satisfied by any.
declare -A installed=()
while read -r name status; do
    [ "$status" = "install ok installed" ] || continue
    installed[$name]=1
    installed[${name%:*}]=1
done < <(dpkg-query -W -f='${Package}:${Architecture} ${Status}\n' "${packages[@]}" "${wine_packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
    [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
wine_missing=()
for p in "${wine_packages[@]}"; do
    [ -n "${installed[$p]:-}" ] || wine_missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && [ ${#wine_missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
if [ ${#wine_missing[@]} -ne 0 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
fi
echo "Installing: ${missing[*]} ${wine_missing[*]}"
$sudo apt-get update -qq
if [ ${#missing[@]} -ne 0 ]; then
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# Wine with its recommended packages: the 32-bit loader and its libraries come with them.
if [ ${#wine_missing[@]} -ne 0 ]; then
    $sudo apt-get install -y -qq "${wine_missing[@]}"
fi
