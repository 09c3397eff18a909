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

# Configures and builds build/ (extra arguments go to the configure step).
build_kestrune() {
    ensure_packages "${KESTRUNE_PACKAGES[@]}"
    cmake -S "$KESTRUNE_ROOT" -B "$KESTRUNE_BUILD" -G Ninja "$@"
    cmake --build "$KESTRUNE_BUILD" --parallel "$(nproc)"
}
