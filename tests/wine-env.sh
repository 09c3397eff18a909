# The environment of every Wine run of the tests, sourced by tests/wine-session, tests/wine-run and
# tests/e2e-wine.
# shellcheck shell=bash
KESTRUNE_TESTS=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
# The same fonts on every machine: the window's layout follows the fonts' metrics.
export FONTCONFIG_FILE=$KESTRUNE_TESTS/fonts.conf

# Ends the process $1, a child of the calling script, and waits for its end, so that what comes next (the next
# test, in one Wine session) never meets it: a shell window still held, a folder still open. SIGKILL when it has
# not ended within 30 s of SIGTERM.
end_process() {
    kill "$1" 2>/dev/null || true
    local deadline=$((SECONDS + 30))
    while kill -0 "$1" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
    kill -KILL "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}
