#!/usr/bin/env bash
# Formatting of every source file, and clang-tidy (configuration: .clang-tidy) on the library,
# the simulated devices' cores and the kernel drivers.
# Needs a configured linux build for the compile commands.
set -euo pipefail
cd "$(dirname "$0")/.."

files=$(git ls-files '*.cpp' '*.h' '*.c' | grep -v '^Tests/Data/')
clang-format --dry-run -Werror $files

# clang-tidy on the library and on the freestanding cores of the two simulated devices, from the
# linux build's compile commands, and on the kernel drivers that wrap those cores and on the kernel
# stream with its probe driver, from the windows-i686 build's (when its cross compiler is installed).
[ -f build/linux/compile_commands.json ] || cmake --preset linux >/dev/null
# One clang-tidy per file, side by side: clang-tidy 14 run over several files carries analyzer
# state from one to the next (a va_list in the model reads as uninitialised after Format.cpp).
tidy() {
    local db=$1
    shift
    printf '%s\n' "$@" | xargs -P "$(nproc)" -I{} sh -c "clang-tidy --quiet -p $db $TIDY_ARGS {} 2>/dev/null" |
        grep -E "warning:|error:" || true
}
TIDY_ARGS=
out=$(tidy build/linux Source/Core/Service/Native/*.cpp \
    Source/Platform/SimHypervisor/Reference/ReferenceModel.cpp \
    Source/Platform/SimHypervisor/Scripted/TestDeviceCore.cpp)
if command -v i686-w64-mingw32-g++ >/dev/null; then
    [ -f build/windows-i686/compile_commands.json ] || cmake --preset windows-i686 >/dev/null
    TIDY_ARGS=--extra-arg=--target=i686-w64-mingw32
    out+=$(tidy build/windows-i686 \
        Source/Platform/SimHypervisor/Reference/Driver/ReferenceDriver.cpp \
        Source/Platform/SimHypervisor/Reference/Driver/EngineClient.cpp \
        Source/Platform/SimHypervisor/Reference/Driver/DriverParameters.cpp \
        Source/Platform/SimHypervisor/Scripted/Driver/TestDriver.cpp \
        Source/Platform/SimHypervisor/Common/WskStream.cpp \
        Tests/Windows/WskProbe/Driver/WskProbeDriver.cpp)
fi
if [ -n "$out" ]; then
    echo "$out"
    exit 1
fi
echo "lint: clean"
