#!/usr/bin/env bash
# Installs what the build needs (Debian 12 packages only), then configures and
# builds the project in ./build. Sourced by the other scripts; safe to re-run.
set -euo pipefail

ZORVA_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ZORVA_BUILD="${ZORVA_BUILD:-$ZORVA_ROOT/build}"

zorva_packages=(
    g++ cmake ninja-build pkg-config
    juce-modules-source libcurl4-openssl-dev libfreetype-dev libfontconfig1-dev
    libx11-dev libxext-dev libxrandr-dev libxinerama-dev libxcursor-dev libxcomposite-dev libxrender-dev
    googletest libgtest-dev
    libutfcpp-dev
    clang libclang-rt-14-dev   # libFuzzer for the fuzz targets
    nlohmann-json3-dev
    python3
    dpkg-dev
    zam-plugins
)

zorva_install_missing_packages()
{
    local missing=()

    for package in "${zorva_packages[@]}"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
    done

    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        local sudo=""
        [ "$(id -u)" -eq 0 ] || sudo="sudo"
        $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
        $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
    fi
}

zorva_build()
{
    cmake -S "$ZORVA_ROOT" -B "$ZORVA_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" &&
        cmake --build "$ZORVA_BUILD" --parallel "$(nproc)"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    zorva_install_missing_packages
    zorva_build "$@"
fi
