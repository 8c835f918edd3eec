#!/usr/bin/env bash
# The product on a real guest under Wine: a Wine session of the windows-i686 build in which
# reference.sys runs, and a qv-engine-server of a Linux build that the driver forwards its VMs to,
# named in the driver's Parameters. scripts/run-sample.sh --wine and scripts/bench.sh use it; they
# build what it needs first (the windows-i686 preset's qv-host.exe, DLL, reference.sys and sample
# generator, which configure the session script; a Linux preset's qv-engine-server).
#
#   scripts/wine-engine.sh up SERVER [ARGS]       the session, the server (its token, port, pid and
#                                                 log in build/windows-i686/engine-server/; ARGS
#                                                 are the server's own), the driver loaded with its
#                                                 Parameters
#   scripts/wine-engine.sh configure [CMDLINE]    the guests' kernel command line (none: the
#                                                 engine's own, with its boot profile on TCG), the
#                                                 driver loaded afresh
#   scripts/wine-engine.sh run|live PROGRAM ...   a Windows program in the session (run: its output
#                                                 once it ends; live: as it comes, for a terminal)
#   scripts/wine-engine.sh mark                   how many lines the driver's log has so far
#   scripts/wine-engine.sh driver-lines MARK      the driver's own lines after MARK
#   scripts/wine-engine.sh pids                   "server=PID driver=PID port=PORT": the engine
#                                                 server's and that of the winedevice.exe that hosts
#                                                 this build's reference.sys (0 when none does),
#                                                 and the server's port
#   scripts/wine-engine.sh holder                 who holds the session (status 1: nobody)
#   scripts/wine-engine.sh alive                  status 0 while the session is this run's
#                                                 (QV_WINE_OWNER) and its driver host runs
#   scripts/wine-engine.sh down                   the server and the session ended
#
# The session is the windows-i686 suites' prefix, and it has one holder at a time: QV_WINE_OWNER
# names this one (scripts/run-sample.sh and scripts/bench.sh name themselves and their pid; unset:
# "scripts/wine-engine.sh up"). While another run or the suites hold the session, up refuses with
# a line that names the holder, and down leaves it as it is: no run ends another's wineserver.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/windows-i686
session=$build/Tests/Windows/HostToolWine/host-tool-wine.sh
driver_log=$build/Tests/Windows/HostToolWine/driver.log
service=VelvaneQvReference
key="HKLM\\System\\CurrentControlSet\\Services\\$service\\Parameters"
folder=$PWD/$build/engine-server
QV_WINE_OWNER=${QV_WINE_OWNER:-scripts/wine-engine.sh up}
export QV_WINE_OWNER

windows_path() {
    printf 'Z:%s' "$1" | tr / '\\'
}

fail() {
    echo "wine-engine.sh: $*" >&2
    exit 1
}

# Waits up to 30 s for the driver's service to be in STATE.
driver_in() {
    for _ in $(seq 300); do
        if "$session" sc query "$service" 2>/dev/null | grep -q "$1"; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}

# Loaded afresh, the driver reads its Parameters again.
reload_driver() {
    "$session" sc stop "$service" >/dev/null 2>&1 || true
    driver_in STOPPED || fail "the reference driver did not stop"
    "$session" sc start "$service" >/dev/null
    driver_in RUNNING || fail "the reference driver did not start"
}

stop_server() {
    if [ -f "$folder/pid" ]; then
        pid=$(cat "$folder/pid")
        # SIGTERM ends its guests and removes its token and port files.
        kill "$pid" 2>/dev/null || true
        for _ in $(seq 100); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -9 "$pid" 2>/dev/null || true
        rm -f "$folder/pid"
    fi
}

[ -x "$session" ] || fail "no Wine session script at $session: configure and build the windows-i686 preset"
case "${1:-}" in
up)
    server=${2:?usage: scripts/wine-engine.sh up SERVER [ARGS]}
    shift 2
    [ -x "$server" ] || fail "no engine server at $server"
    # The session first: it refuses when another run holds it, before anything of that run's is
    # touched. The server of a run that ended without its down goes next.
    "$session" start "$PWD/$build/drivers/reference.sys" "$PWD/$build/bin/qv-sample-kernel.exe" >/dev/null
    stop_server
    rm -rf "$folder"
    mkdir -p "$folder"
    # Its own session: a Ctrl-C at the caller's terminal reaches the caller, which ends it.
    setsid "$server" --token-file "$folder/token" --port 0 --port-file "$folder/port" "$@" \
        </dev/null >"$folder/server.log" 2>&1 &
    echo $! >"$folder/pid"
    for _ in $(seq 300); do
        [ -s "$folder/port" ] && break
        kill -0 "$(cat "$folder/pid")" 2>/dev/null || fail "the engine server ended: $(cat "$folder/server.log")"
        sleep 0.1
    done
    [ -s "$folder/port" ] || fail "the engine server wrote no port file"
    "$session" reg add "$key" /v EngineAddress /t REG_SZ /d 127.0.0.1 /f >/dev/null
    "$session" reg add "$key" /v EnginePort /t REG_DWORD /d "$(cat "$folder/port")" /f >/dev/null
    "$session" reg add "$key" /v EngineTokenFile /t REG_SZ /d "$(windows_path "$folder/token")" /f >/dev/null
    reload_driver
    ;;
configure)
    if [ -n "${2:-}" ]; then
        "$session" reg add "$key" /v EngineCommandLine /t REG_SZ /d "$2" /f >/dev/null
    else
        "$session" reg delete "$key" /v EngineCommandLine /f >/dev/null 2>&1 || true
    fi
    reload_driver
    ;;
run)
    shift
    "$session" "$@"
    ;;
live)
    shift
    "$session" live "$@"
    ;;
mark)
    wc -l <"$driver_log"
    ;;
driver-lines)
    # DbgPrint's lines carry Wine's prefix before the driver's own text.
    tail -n "+$((${2:-0} + 1))" "$driver_log" | sed -n 's/^.*vDbgPrintExWithPrefix [0-9a-f]*:[0-9a-f]*: //p'
    ;;
down)
    # No session: nothing to end (the server's folder may be the next run's by now).
    holder=$("$session" holder) || exit 0
    [ "$holder" = "$QV_WINE_OWNER" ] || fail "the Wine session is another run's ($holder): left as it is"
    stop_server
    "$session" stop >/dev/null 2>&1 || true
    ;;
pids)
    # Wine maps the driver's file into the process that hosts it, by its Unix path.
    driver=$PWD/$build/drivers/reference.sys
    host=$(grep -lF "$driver" /proc/[0-9]*/maps 2>/dev/null | head -n 1 | cut -d/ -f3 || true)
    echo "server=$(cat "$folder/pid" 2>/dev/null || echo 0) driver=${host:-0} port=$(cat "$folder/port" 2>/dev/null || echo 0)"
    ;;
holder)
    "$session" holder
    ;;
alive)
    "$session" alive
    ;;
*)
    echo "usage: scripts/wine-engine.sh up SERVER | configure [CMDLINE] | run|live PROGRAM ... | mark | driver-lines MARK | pids | holder | alive | down" >&2
    exit 2
    ;;
esac
