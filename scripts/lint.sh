#!/usr/bin/env bash
# Formatting of every source file, and clang-tidy on the library (configuration: .clang-tidy).
# Needs a configured linux build for the compile commands.
set -euo pipefail
cd "$(dirname "$0")/.."

files=$(git ls-files '*.cpp' '*.h' '*.c' | grep -v '^Tests/Data/')
clang-format --dry-run -Werror $files

[ -f build/linux/compile_commands.json ] || cmake --preset linux >/dev/null
out=$(clang-tidy -p build/linux --quiet Source/Core/Service/Native/*.cpp 2>/dev/null | grep -E "warning:|error:" || true)
if [ -n "$out" ]; then
    echo "$out"
    exit 1
fi
echo "lint: clean"
