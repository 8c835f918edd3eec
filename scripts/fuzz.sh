#!/usr/bin/env bash
# Builds the linux-fuzz preset and runs every libFuzzer target for a bounded time:
#   scripts/fuzz.sh [SECONDS_PER_TARGET]      (default 60)
# Each target starts from its committed seeds (Tests/Fuzz/corpus/<target>) and regression cases
# (Tests/Fuzz/regressions/<target>), and grows a working corpus under the build folder, which a
# later run goes on from. An input that fails lands in <build>/fuzz-artifacts/<target>/ and the
# script exits non-zero; commit it under Tests/Fuzz/regressions/<target>/ once it is fixed, and the
# normal suite replays it from then on.
#
# Environment: FUZZ_BUILD_DIR (default build/linux-fuzz), FUZZ_JOBS (parallel jobs per target,
# default 1), FUZZ_TARGETS (default all five).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=$(realpath -m "${FUZZ_BUILD_DIR:-build/linux-fuzz}")
jobs=${FUZZ_JOBS:-1}
targets=${FUZZ_TARGETS:-"kernel_image guest_messages registry_record prepare_kernel engine_protocol"}

cmake --preset linux-fuzz -B "$build" >/dev/null
cmake --build "$build"

# The largest input each target takes whole: kernel images of some size, one full channel read
# (and a little more, to reach the cut), registry records beyond the readers' 280 bytes, engine
# streams of a few frames, a whole guest message among them.
max_len() {
    case $1 in
    kernel_image | prepare_kernel) echo 65536 ;;
    guest_messages) echo 16500 ;;
    registry_record) echo 600 ;;
    engine_protocol) echo 20000 ;;
    esac
}

status=0
for target in $targets; do
    work="$build/fuzz-corpus/$target"
    artifacts="$build/fuzz-artifacts/$target"
    mkdir -p "$work" "$artifacts"
    seeds=("$PWD/Tests/Fuzz/corpus/$target")
    [ -d "Tests/Fuzz/regressions/$target" ] && seeds+=("$PWD/Tests/Fuzz/regressions/$target")
    # With -jobs, libFuzzer writes each job's fuzz-N.log into the current folder: the target's own.
    logs="$build/fuzz-logs/$target"
    mkdir -p "$logs"
    echo "==== fuzz $target for ${seconds}s"
    args=(-max_total_time="$seconds" -max_len="$(max_len "$target")" -print_final_stats=1
        -artifact_prefix="$artifacts/" "$work" "${seeds[@]}")
    if [ "$jobs" -gt 1 ]; then
        args=(-jobs="$jobs" -workers="$jobs" "${args[@]}")
    fi
    if ! ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
        UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
        bash -c 'cd "$1" && shift && exec "$@"' - "$logs" "$build/Tests/Fuzz/qv_fuzz_$target" "${args[@]}" \
        2>"$build/fuzz-$target.log"; then
        echo "fuzz $target FAILED; see $build/fuzz-$target.log and $artifacts"
        tail -n 40 "$build/fuzz-$target.log"
        status=1
    else
        grep -E '^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::peak_rss_mb)' "$build/fuzz-$target.log" || true
    fi
done
exit $status
