#!/usr/bin/env bash
# A JUCE host that finds JUCE itself and adds the project with add_subdirectory: it
# configures (only the module, the scanner and the checker by default), builds with no
# macro redefinitions, and scans and opens a zam plug-in with the scanner this build made. Its
# install has the host, and the scanner and the checker where the host put them, nothing
# else of the project, and the installed host runs its installed scanner, never the build
# tree's. Both hosts, the built and the installed one, also start by name from PATH in
# another folder (through a symlink too) and check what they scan, with the checker beside
# their scanner. A second build folder, configured only, has the project's tests on: they
# and their test modules stay inside the project's folder.
#   subdirectory-host.sh ZORVA_SOURCE HOST_SOURCE BUILD_DIR TEST_PLUGINS_DIR [COMPILER_LAUNCHER]
set -euo pipefail
zorva=$1 source=$2 build=$3 testPlugins=$4 launcher=${5:-}

scratch=$(mktemp -d /tmp/zorva-subdirectory-host-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "FAILED: $*" >&2; exit 1; }

launcherArgs=()
[[ -n $launcher ]] && launcherArgs=(-DCMAKE_C_COMPILER_LAUNCHER="$launcher" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher")

cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DZORVA_SOURCE_DIR="$zorva" "${launcherArgs[@]}" > "$scratch/configure.log" 2>&1 \
    || { cat "$scratch/configure.log"; fail "configure"; }

# Only what the host needs: its own target, which brings the scanner.
cmake --build "$build" --target SubdirectoryHost > "$scratch/build.log" 2>&1 || { cat "$scratch/build.log"; fail "build"; }

if grep -n "redefined" "$scratch/build.log"; then
    fail "macro redefinitions while building the host"
fi

cmake --build "$build" --target help > "$scratch/targets.txt"

# No test executable of the project's (zorva_*_tests), nor its tool or its own hosts' JUCE.
if grep -E "^(zorva_[a-z_]*_tests|zorva-scan|zorva_host_juce):" "$scratch/targets.txt"; then
    fail "the lines above are configured in a host's build"
fi

host=$(find "$build" -type f -name SubdirectoryHost -perm -u+x | head -n 1)
[[ -x $host ]] || fail "no SubdirectoryHost built in $build"

mkdir "$scratch/plugins"
cp -r /usr/lib/vst3/ZamComp.vst3 "$scratch/plugins/"

env PATH=/usr/bin:/bin "$host" "$scratch/list.xml" "$scratch/plugins" > "$scratch/run.txt" || { cat "$scratch/run.txt"; fail "the run"; }
cat "$scratch/run.txt"
grep -q "^processed: .* ($scratch/plugins/ZamComp.vst3)$" "$scratch/run.txt" || fail "ZamComp was not scanned and opened"

# A zam plug-in, a test module that passes its check and one that crashes the checker when
# played, which is blocklisted, not opened by the host.
mkdir "$scratch/to-check" "$scratch/elsewhere" "$scratch/tmp"
cp -r /usr/lib/vst3/ZamComp.vst3 "$testPlugins/ZorvaCheckGood.vst3" "$testPlugins/ZorvaCheckProcessCrash.vst3" "$scratch/to-check/"

# The host as its users start it: by name, found in FOLDER on PATH (itself or a symlink to
# it), in a folder that has nothing to do with it, checking what it scans.
checkStartedByName() {
    local folder=$1 what=$2
    local out=$scratch/check.txt log=$scratch/check-log.txt crash=$scratch/to-check/ZorvaCheckProcessCrash.vst3
    rm -f "$scratch/check.xml"

    (cd "$scratch/elsewhere" &&
        env PATH="$folder:/usr/bin:/bin" TMPDIR="$scratch/tmp" XDG_STATE_HOME="$scratch/state" \
            SubdirectoryHost --check --timeout 10 "$scratch/check.xml" "$scratch/to-check") > "$out" 2> "$log" \
        || { cat "$out" "$log"; fail "$what, started by name from $folder"; }

    grep -q "^processed: .* ($scratch/to-check/ZamComp.vst3)$" "$out" || { cat "$out" "$log"; fail "$what did not scan and open ZamComp"; }
    grep -qx "processed: Zorva Check Good ($scratch/to-check/ZorvaCheckGood.vst3)" "$out" || { cat "$out" "$log"; fail "$what did not open the module that passes its check"; }
    grep -qx "blocklisted: $crash" "$out" || { cat "$out" "$log"; fail "$what did not blocklist the module that crashes its checker"; }
    grep -q "^zorva::OutOfProcessScanner: blocklisted $crash: Zorva Check Process Crash failed its check: process: the checker crashed" "$log" \
        || { cat "$out" "$log"; fail "$what did not say which check step crashed"; }
    ! grep -q "without a check" "$log" || { cat "$log"; fail "$what listed plug-ins without a check"; }
}

mkdir "$scratch/bin"
ln -s "$host" "$scratch/bin/SubdirectoryHost"
checkStartedByName "$scratch/bin" "the host in its build tree, through a symlink"

prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" > "$scratch/install.log" 2>&1 || { cat "$scratch/install.log"; fail "install"; }
installed=$(cd "$prefix" && find . -type f | sort)
expected=$(printf '%s\n' ./bin/SubdirectoryHost ./libexec/subdirectory-host/zorva-plugin-checker ./libexec/subdirectory-host/zorva-plugin-scanner)
[[ $installed == "$expected" ]] || fail "the host's install has $installed"

if strings "$prefix/bin/SubdirectoryHost" | grep -F "$build" | grep -q zorva-plugin-scanner; then
    fail "the installed host names a scanner in the build tree"
fi

rm "$scratch/list.xml"
env PATH=/usr/bin:/bin "$prefix/bin/SubdirectoryHost" "$scratch/list.xml" "$scratch/plugins" > "$scratch/run.txt" \
    || { cat "$scratch/run.txt"; fail "the installed host's run"; }
grep -q "^processed: .* ($scratch/plugins/ZamComp.vst3)$" "$scratch/run.txt" || fail "the installed host did not scan and open ZamComp"

checkStartedByName "$prefix/bin" "the installed host"
mkdir "$scratch/other-bin"
ln -s "$prefix/bin/SubdirectoryHost" "$scratch/other-bin/SubdirectoryHost"
checkStartedByName "$scratch/other-bin" "the installed host, through a symlink"

withTests=$build-with-tests
cmake -S "$source" -B "$withTests" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DZORVA_SOURCE_DIR="$zorva" -DZORVA_BUILD_TESTS=ON "${launcherArgs[@]}" > "$scratch/configure-tests.log" 2>&1 \
    || { cat "$scratch/configure-tests.log"; fail "configure with the tests on"; }

[[ -f $withTests/zorva/test-plugins/TestPlugins.h ]] || fail "the test modules are not in the project's own build folder"
[[ ! -e $withTests/test-plugins ]] || fail "the test modules are in the host's build folder"
grep -qF -e "\"$withTests/zorva\")" "$withTests/zorva/tests/package/CTestTestfile.cmake" \
    || fail "the install test does not install the project's own build folder"
ctest --test-dir "$withTests/zorva" -N > "$scratch/tests.txt" || fail "ctest -N"
grep -q "Package.InstallIntoAPrefix" "$scratch/tests.txt" || fail "the project's tests are not there with ZORVA_BUILD_TESTS=ON"
if grep -q "Package.DebianPackage" "$scratch/tests.txt"; then
    fail "the Debian package test is there, but only a top-level build makes the package"
fi
