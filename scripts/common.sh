# Shared by the developer scripts: installs what the build needs and configures build/.
# shellcheck shell=bash
set -euo pipefail

KESTRUNE_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
KESTRUNE_BUILD=${KESTRUNE_BUILD:-$KESTRUNE_ROOT/build}

# Debian packages the Linux build, its tests and the desktop run need.
KESTRUNE_PACKAGES=(build-essential cmake ninja-build python3 qtbase5-dev qtbase5-private-dev libjsoncpp-dev zlib1g-dev libx11-dev
                   fonts-wqy-microhei)

as_root() {
    if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}

# Installs whatever of the given packages is missing.
ensure_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done
    if ((${#missing[@]})); then
        echo "Installing: ${missing[*]}"
        as_root apt-get update -qq
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi
}

# What the tests need beyond the build: the end-to-end run's virtual display, clicks and pictures.
KESTRUNE_TEST_PACKAGES=(xvfb xauth xdotool imagemagick)

# The generator a configured build folder was made with (nothing when it is not configured).
configured_generator() {
    [[ ! -f $1/CMakeCache.txt ]] || sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$1/CMakeCache.txt"
}

# Configures and builds $KESTRUNE_BUILD (extra arguments go to the configure step). KESTRUNE_GENERATOR picks
# the generator, and a folder made with another one is configured afresh; without it a configured folder
# keeps its own generator, whatever it is, and a new one gets Ninja. KESTRUNE_TARGET builds one target
# instead of all.
build_kestrune() {
    ensure_packages "${KESTRUNE_PACKAGES[@]}"
    local configured generator
    configured=$(configured_generator "$KESTRUNE_BUILD")
    generator=${KESTRUNE_GENERATOR:-${configured:-Ninja}}
    if [[ -n $configured && $configured != "$generator" ]]; then
        echo "Configuring $KESTRUNE_BUILD afresh for $generator (it was made for $configured)"
        rm -rf "$KESTRUNE_BUILD/CMakeCache.txt" "$KESTRUNE_BUILD/CMakeFiles"
    fi
    cmake -S "$KESTRUNE_ROOT" -B "$KESTRUNE_BUILD" -G "$generator" "$@"
    cmake --build "$KESTRUNE_BUILD" --parallel "$(nproc)" ${KESTRUNE_TARGET:+--target "$KESTRUNE_TARGET"}
}
