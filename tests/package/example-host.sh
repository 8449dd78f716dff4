#!/usr/bin/env bash
# Builds a host from the README's CMake snippet (between its host-cmake-snippet markers)
# and examples/minimal-host's Main.cpp against the installed package, as a separate
# project, after checking that the example's CMakeLists.txt is that snippet too. Starts it
# as its users do, by name from PATH in another folder, twice over Debian's zam plug-ins
# and the crashing and hanging test modules: every zam plug-in opens and processes a block,
# the culprits are blocklisted with their reasons on juce::Logger, and the second run, from
# the saved list, launches no scanner. A third run, through a symlink, checks what it scans
# with the installed checker: the module that crashes when played is blocklisted, not opened.
#   example-host.sh PREFIX README EXAMPLE_SOURCE BUILD_DIR TEST_PLUGINS_DIR [COMPILER_LAUNCHER]
set -euo pipefail
prefix=$1 readme=$2 example=$3 build=$4 testPlugins=$5 launcher=${6:-}

scratch=$(mktemp -d /tmp/zorva-example-host-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "FAILED: $*" >&2; exit 1; }

# The snippet, without the four spaces that make it a code block in Markdown.
snippet=$(sed -n '/<!-- host-cmake-snippet: begin/,/<!-- host-cmake-snippet: end/p' "$readme" | sed '1d;$d' | sed 's/^    //')
[[ $snippet == *zorva::zorva_host* ]] || fail "no host-cmake-snippet in $readme"

# The example's lines up to its project(), then the snippet: the example itself must be that.
source=$build-source
rm -rf "$source"
mkdir -p "$source"
{ sed '/^project(/q' "$example/CMakeLists.txt"; echo; echo "$snippet"; } | cat -s > "$source/CMakeLists.txt"
cp "$example/Main.cpp" "$source/"
diff -u "$example/CMakeLists.txt" "$source/CMakeLists.txt" || fail "$example/CMakeLists.txt is not the README's snippet"

launcherArgs=()
[[ -n $launcher ]] && launcherArgs=(-DCMAKE_C_COMPILER_LAUNCHER="$launcher" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher")

# A build folder configured from another source (as an older form of this test made) cannot be reused.
if [[ -f $build/CMakeCache.txt ]] && ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$source" "$build/CMakeCache.txt"; then
    rm -rf "$build"
fi

cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_PREFIX_PATH="$prefix" "${launcherArgs[@]}" > "$scratch/configure.log" 2>&1 \
    || { cat "$scratch/configure.log"; fail "configure against $prefix"; }
cmake --build "$build" > "$scratch/build.log" 2>&1 || { cat "$scratch/build.log"; fail "build"; }

if grep -n "redefined" "$scratch/build.log"; then
    fail "macro redefinitions while building the host"
fi

host=$(find "$build" -type f -name MyHost -perm -u+x | head -n 1)
[[ -x $host ]] || fail "no MyHost built in $build"

# A host that scans without a cache links zorva::zorva_host alone: nothing it compiled read a
# JSON library's header (its Main.cpp includes zorva_host.h and nothing else of ours), and it
# links neither library.
if ninja -C "$build" -t deps | grep -E 'nlohmann|simdjson'; then
    fail "the host's build read a JSON library's headers"
fi
if ldd "$host" | grep -E 'simdjson'; then
    fail "the host links simdjson"
fi

# The public API is not the pipe's codec: what Main.cpp read through zorva_host.h has no
# ScannerMessages.h in it (the module's own translation units, built into the host too, do read it).
mainObject=$(ninja -C "$build" -t targets all | sed -n 's|^\([^:]*/Main\.cpp\.o\): .*|\1|p' | head -n 1)
[[ -n $mainObject ]] || fail "no object of Main.cpp in $build"
mainDeps=$(ninja -C "$build" -t deps "$mainObject")
grep -q 'zorva_host/zorva_host\.h$' <<< "$mainDeps" || { echo "$mainDeps"; fail "ninja knows no headers of $mainObject"; }
if grep -E 'ScannerMessages\.h$' <<< "$mainDeps"; then
    fail "a file that includes only zorva_host.h reads ScannerMessages.h"
fi

mkdir "$scratch/culprits"
cp -r "$testPlugins/ZorvaTestCrash.vst3" "$testPlugins/ZorvaTestHang.vst3" "$scratch/culprits/"

# Only the installed scanner can serve it: none beside the host, none on PATH (the host's
# folder holds no scanner). The logs the dead scanners leave are kept in XDG_STATE_HOME,
# which goes with the scratch folder.
mkdir "$scratch/tmp" "$scratch/elsewhere"
startByName() {
    local folder=$1
    shift
    (cd "$scratch/elsewhere" && env PATH="$folder:/usr/bin:/bin" TMPDIR="$scratch/tmp" XDG_STATE_HOME="$scratch/state" MyHost "$@")
}
run() { startByName "$(dirname "$host")" --timeout 5 "$scratch/list.xml" /usr/lib/vst3 "$scratch/culprits"; }

run > "$scratch/first.txt" 2> "$scratch/first-log.txt" || { cat "$scratch/first.txt" "$scratch/first-log.txt"; fail "the first run"; }
cat "$scratch/first.txt" "$scratch/first-log.txt"

# Each culprit's reason reaches the host's juce::Logger, with the log its scanner left.
grep -q "^zorva::OutOfProcessScanner: blocklisted $scratch/culprits/ZorvaTestCrash.vst3: crashed (signal [0-9]*); scanner log kept at $scratch/state/zorva/logs/" "$scratch/first-log.txt" \
    || fail "no Logger line for the crash"
grep -q "^zorva::OutOfProcessScanner: blocklisted $scratch/culprits/ZorvaTestHang.vst3: timed out after 5 s; scanner log kept at $scratch/state/zorva/logs/" "$scratch/first-log.txt" \
    || fail "no Logger line for the hang"

for bundle in /usr/lib/vst3/*.vst3; do
    grep -q "^processed: .* ($bundle)$" "$scratch/first.txt" || fail "no plug-in of $bundle processed a block"
done

! grep -q "^failed to open" "$scratch/first.txt" || fail "a plug-in did not open"

expectedBlocklist=$(printf 'blocklisted: %s\n' "$scratch/culprits/ZorvaTestCrash.vst3" "$scratch/culprits/ZorvaTestHang.vst3")
[[ $(grep "^blocklisted: " "$scratch/first.txt" | sort) == "$expectedBlocklist" ]] || fail "the blocklist is not the crash and hang modules"
grep -q "scanners launched: [1-9]" "$scratch/first.txt" || fail "the first run launched no scanner"

run > "$scratch/second.txt" || { cat "$scratch/second.txt"; fail "the second run"; }
cat "$scratch/second.txt"

grep -q "scanners launched: 0$" "$scratch/second.txt" || fail "the restart from the saved list launched a scanner"
[[ $(grep -v "scanners launched" "$scratch/first.txt" | sort) == $(grep -v "scanners launched" "$scratch/second.txt" | sort) ]] \
    || fail "the restart found something else"

# --check, through a symlink in another bin folder: the installed checker, beside the
# installed scanner, plays each plug-in first.
mkdir "$scratch/to-check" "$scratch/bin"
cp -r "$testPlugins/ZorvaCheckGood.vst3" "$testPlugins/ZorvaCheckProcessCrash.vst3" "$scratch/to-check/"
ln -s "$host" "$scratch/bin/MyHost"
checkCrash=$scratch/to-check/ZorvaCheckProcessCrash.vst3

startByName "$scratch/bin" --check --timeout 10 "$scratch/checked.xml" /usr/lib/vst3 "$scratch/to-check" \
    > "$scratch/checked.txt" 2> "$scratch/checked-log.txt" || { cat "$scratch/checked.txt" "$scratch/checked-log.txt"; fail "the run with --check"; }
cat "$scratch/checked.txt" "$scratch/checked-log.txt"

for bundle in /usr/lib/vst3/*.vst3 "$scratch/to-check/ZorvaCheckGood.vst3"; do
    grep -q "^processed: .* ($bundle)$" "$scratch/checked.txt" || fail "no plug-in of $bundle was checked and processed a block"
done

[[ $(grep "^blocklisted: " "$scratch/checked.txt") == "blocklisted: $checkCrash" ]] || fail "the blocklist is not the module that crashes its checker"
grep -q "^zorva::OutOfProcessScanner: blocklisted $checkCrash: Zorva Check Process Crash failed its check: process: the checker crashed" "$scratch/checked-log.txt" \
    || fail "no Logger line for the failed check"
! grep -q "without a check" "$scratch/checked-log.txt" || fail "plug-ins were listed without a check"
