#!/usr/bin/env bash
# The one command that, on a fresh Debian machine, installs what is missing and passes every
# suite: the Linux suites plain, under AddressSanitizer+UndefinedBehaviorSanitizer and under
# ThreadSanitizer, and the Windows build with the checks of the DLL's binary.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

run_preset() {
    local preset=$1
    echo "==== $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    ctest --preset "$preset" -j "$(nproc)"
}

run_preset linux
run_preset linux-asan
run_preset linux-tsan
run_preset windows-i686
echo "==== all suites passed"
