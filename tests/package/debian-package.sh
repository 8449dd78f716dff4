#!/usr/bin/env bash
# Makes the .deb with cpack, unpacks it into a scratch root with dpkg -x and scans with
# the zorva-scan found there, which runs the scanner beside it.
#   debian-package.sh BUILD_DIR OUTPUT_DIR TEST_PLUGINS_DIR VERSION
set -euo pipefail
build=$1 output=$2 testPlugins=$3 version=$4

scratch=$(mktemp -d /tmp/zorva-deb-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root

fail() { echo "FAILED: $*" >&2; exit 1; }

rm -rf "$output"
mkdir -p "$output"
(cd "$build" && cpack -G DEB -B "$output") > "$scratch/cpack.log" 2>&1 || { cat "$scratch/cpack.log"; fail "cpack"; }

debs=("$output"/*.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || fail "cpack made no single .deb in $output"

dpkg-deb -c "${debs[0]}" | awk '{ print $NF }' > "$scratch/contents"
for path in ./usr/bin/zorva-plugin-scanner ./usr/bin/zorva-scan \
            ./usr/lib/cmake/ZorvaPluginScanner/ZorvaPluginScannerConfig.cmake \
            ./usr/lib/cmake/ZorvaPluginScanner/ZorvaPluginScannerConfigVersion.cmake \
            ./usr/include/ZorvaPluginScanner-$version/modules/zorva_host/zorva_host.h \
            ./usr/include/ZorvaPluginScanner-$version/modules/zorva_host/zorva/ScannerMessages.h \
            ./usr/include/ZorvaPluginScanner-$version/modules/zorva_host/zorva/ZorvaVersion.h; do
    grep -qxF "$path" "$scratch/contents" || fail "$path is not in the package"
done

mkdir "$root"
dpkg -x "${debs[0]}" "$root"

env PATH=/usr/bin:/bin "$root/usr/bin/zorva-scan" --no-cache --json \
    "$testPlugins/ZorvaTestOne.vst3" /usr/lib/vst3/ZamComp.vst3 > "$scratch/scan.json" \
    || { cat "$scratch/scan.json"; fail "zorva-scan from the package"; }

grep -q '"Zorva Test Delay"' "$scratch/scan.json" || fail "the test module's plug-in is missing"
grep -q '"ZamComp"' "$scratch/scan.json" || fail "ZamComp is missing"
grep -q '"scannersLaunched": [1-9]' "$scratch/scan.json" || fail "no scanner was launched"
