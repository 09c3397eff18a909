# The environment of every Wine run of the tests, sourced by tests/wine-session, tests/wine-run and
# tests/e2e-wine.
# shellcheck shell=bash
KESTRUNE_TESTS=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
# The same fonts on every machine: the window's layout follows the fonts' metrics.
export FONTCONFIG_FILE=$KESTRUNE_TESTS/fonts.conf
