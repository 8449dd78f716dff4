#!/usr/bin/env bash
# Installs what the build needs (Debian 12 packages only), then configures and
# builds the project in ./build. Sourced by the other scripts; safe to re-run.
set -euo pipefail

ZORVA_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ZORVA_BUILD="${ZORVA_BUILD:-$ZORVA_ROOT/build}"

zorva_packages=(
    g++ cmake ninja-build pkg-config
    ccache   # JUCE is compiled with the same flags by several builds of one run
    juce-modules-source libcurl4-openssl-dev libfreetype-dev libfontconfig1-dev
    libx11-dev libxext-dev libxrandr-dev libxinerama-dev libxcursor-dev libxcomposite-dev libxrender-dev
    googletest libgtest-dev
    libutfcpp-dev
    clang libclang-rt-14-dev   # libFuzzer for the fuzz targets
    nlohmann-json3-dev libsimdjson-dev
    python3
    dpkg-dev help2man   # the .deb: dpkg-shlibdeps, and the man page made from --help
    zam-plugins
    swh-lv2   # old LV2 plug-ins with real faults: the checker's verdicts on them against a JUCE host's
    valgrind   # the checker's memory check, which its tests skip without it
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

# juce_core reads __DATE__ and __TIME__ (for Time::getCompilationDate, which nothing here
# calls), and ccache reuses no object of a source that does: every build of a run would compile
# it again. Exported, so that the builds the package tests make get it too.
case ",${CCACHE_SLOPPINESS:-}," in
    *,time_macros,*) ;;
    *) export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}time_macros" ;;
esac

# The compiler launcher for every build: ccache, in its usual cache (CCACHE_DIR, else
# ~/.cache/ccache). A run compiles JUCE's modules with the same flags more than once (the
# scanner's JUCE in ./build and in the subdirectory host of the package tests, the hosts'
# JUCE in both package tests), and a rebuild after a change compiles only what changed.
# Arguments given later override it.
zorva_launcher_args()
{
    if command -v ccache > /dev/null; then
        echo "-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
    fi
}

zorva_build()
{
    # shellcheck disable=SC2046  # the launcher arguments are words without spaces
    cmake -S "$ZORVA_ROOT" -B "$ZORVA_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release $(zorva_launcher_args) "$@" &&
        cmake --build "$ZORVA_BUILD" --parallel "$(nproc)"
}

# Sanitizer settings for running the suite built in build folder $2 (and so the scanners it
# starts, which inherit them). The test modules that crash on purpose must die of their
# signal, as the tests expect, so ASan leaves SIGSEGV and SIGABRT alone. Modules stay mapped
# until exit (tests/sanitizers/KeepModulesLoaded.c), so that what a plug-in keeps in its own
# globals is not reported as leaked; real leaks in plug-ins that are not ours are suppressed
# by library in tests/sanitizers/.
zorva_sanitizer_environment()
{
    local suppressions="$ZORVA_ROOT/tests/sanitizers"

    case "$1" in
        address)
            export ASAN_OPTIONS="handle_segv=0:handle_sigbus=0:handle_abort=0:detect_leaks=1:exitcode=86:verify_asan_link_order=0"
            export LSAN_OPTIONS="suppressions=$suppressions/lsan.supp:print_suppressions=0"
            export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$suppressions/ubsan.supp"
            export LD_PRELOAD="$2/sanitizers/libzorva_keep_modules_loaded.so"
            ;;
        thread)
            export TSAN_OPTIONS="handle_segv=0:handle_sigbus=0:handle_abort=0:halt_on_error=1:exitcode=86:second_deadlock_stack=1:suppressions=$suppressions/tsan.supp"
            ;;
    esac
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    zorva_install_missing_packages
    zorva_build "$@"
fi
