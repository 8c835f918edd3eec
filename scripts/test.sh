#!/usr/bin/env bash
# The one command that, on a fresh Debian machine, installs what is missing and passes every
# suite: the Linux suites plain, under AddressSanitizer+UndefinedBehaviorSanitizer and under
# ThreadSanitizer; the Windows build with the checks of the DLL's binary; the formatting and
# clang-tidy checks; a bounded run of every fuzz target (QV_FUZZ_SECONDS each, default 60); and
# the benchmarks once on small inputs, so that they keep building and running.
#
# --quick is the inner loop of a change: the linux preset's suites only, without the tests that
# need Debian's kernel (the fixture that downloads it, and the cases that boot it).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

if [ "${1:-}" = --quick ]; then
    echo "==== linux (quick: without Debian's kernel)"
    cmake --preset linux >/dev/null
    cmake --build --preset linux
    # The tests that set up or require the guest kernel's fixture, as CTest itself lists them.
    skip=$(ctest --preset linux --show-only=json-v1 | python3 -c '
import json, re, sys
names = []
for test in json.load(sys.stdin)["tests"]:
    for p in test.get("properties", []):
        if p["name"] in ("FIXTURES_SETUP", "FIXTURES_REQUIRED") and "QvGuestKernel" in p["value"]:
            names.append(re.escape(test["name"]))
            break
print("^(" + "|".join(names) + ")$" if names else "")
')
    ctest --preset linux -j "$(nproc)" ${skip:+-E "$skip"}
    echo "==== quick suites passed"
    exit 0
fi

run_preset() {
    local preset=$1
    echo "==== $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    ctest --preset "$preset" -j "$(nproc)"
}

run_preset linux
run_preset linux-asan
# The same sanitizers with 32-bit pointers and size_t, as the product runs.
run_preset linux-i686-asan
run_preset linux-tsan
run_preset windows-i686

echo "==== lint"
scripts/lint.sh
echo "==== fuzz"
scripts/fuzz.sh "${QV_FUZZ_SECONDS:-60}"
echo "==== bench (quick)"
scripts/bench.sh --quick | tee build/bench-quick.txt
# Through the pipe stdout is no terminal, so the table must carry no colour escapes.
if grep -q $'\033' build/bench-quick.txt; then
    echo "bench: colour escapes in output that is not a terminal" >&2
    exit 1
fi
echo "==== all suites passed"
