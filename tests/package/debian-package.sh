#!/usr/bin/env bash
# Makes the .debs with the README's command from the source tree's root, checks what each
# holds (the scanner and the checker off PATH, the man page, the bash completion, copyright
# and changelog, the developer's files in the -dev package only) and what apt shows of each
# (a summary of its own, a long description in Debian's form), installs both into a scratch
# root with dpkg, scans with the zorva-scan found there (which runs the scanner in its
# private folder), also started by name from PATH in another folder, and removes them again.
#   debian-package.sh SOURCE_DIR BUILD_DIR OUTPUT_DIR TEST_PLUGINS_DIR VERSION
set -euo pipefail
source=$1 build=$2 output=$3 testPlugins=$4 version=$5

scratch=$(mktemp -d /tmp/zorva-deb-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root

fail() { echo "FAILED: $*" >&2; exit 1; }

rm -rf "$output"
mkdir -p "$output"
(cd "$source" && cpack --config "$build/CPackConfig.cmake" -B "$output") > "$scratch/cpack.log" 2>&1 || { cat "$scratch/cpack.log"; fail "cpack"; }

arch=$(dpkg --print-architecture)
tool=$output/zorva-plugin-scanner_${version}_$arch.deb
dev=$output/zorva-plugin-scanner-dev_${version}_$arch.deb
[[ -f $tool && -f $dev ]] || { ls "$output"; fail "cpack did not make the two packages"; }

contents() { dpkg-deb -c "$1" | awk '{ print $NF }' | sed 's|^\./|/|'; }
contents "$tool" > "$scratch/tool"
contents "$dev" > "$scratch/dev"

has() {
    local list=$1
    shift
    for path in "$@"; do
        grep -qxF "$path" "$scratch/$list" || { cat "$scratch/$list"; fail "$path is not in the $list package"; }
    done
}

has tool /usr/bin/zorva-scan /usr/libexec/zorva/zorva-plugin-scanner /usr/libexec/zorva/zorva-plugin-checker \
    /usr/share/man/man1/zorva-scan.1.gz \
    /usr/share/bash-completion/completions/zorva-scan \
    /usr/share/doc/zorva-plugin-scanner/copyright /usr/share/doc/zorva-plugin-scanner/changelog.gz
has dev /usr/lib/cmake/ZorvaPluginScanner/ZorvaPluginScannerConfig.cmake \
    /usr/lib/cmake/ZorvaPluginScanner/ZorvaPluginScannerConfigVersion.cmake \
    /usr/include/ZorvaPluginScanner-$version/modules/zorva_host/zorva_host.h \
    /usr/include/ZorvaPluginScanner-$version/modules/zorva_host/zorva/ScannerMessages.h \
    /usr/include/ZorvaPluginScanner-$version/modules/zorva_host/zorva/ZorvaVersion.h \
    /usr/share/doc/zorva-plugin-scanner-dev/copyright /usr/share/doc/zorva-plugin-scanner-dev/changelog.gz

[[ $(grep -c '^/usr/bin/.' "$scratch/tool") == 1 ]] || fail "the tool package puts more than zorva-scan on PATH"
! grep -q '^/usr/bin/.' "$scratch/dev" || fail "the -dev package has executables"
! grep -qE '^/usr/(include|lib/cmake)/.' "$scratch/tool" || fail "the tool package has developer files"
dpkg-deb -f "$dev" Depends | grep -qF "zorva-plugin-scanner (= $version)" || fail "the -dev package does not depend on its scanner"

# What apt-cache show gives of each: a summary line of its own, then paragraphs separated by
# " .", every line one space in (two would show as preformatted), the first not the summary again.
summaries=()

for deb in "$tool" "$dev"; do
    description=$(dpkg-deb -f "$deb" Description)
    summary=$(head -n 1 <<< "$description")
    long=$(tail -n +2 <<< "$description")
    name=$(dpkg-deb -f "$deb" Package)

    [[ $summary =~ ^[^\ ] ]] || fail "$name has no summary: $description"
    [[ $(grep -c . <<< "$long") -ge 3 ]] || fail "$name has no long description: $description"
    ! grep -vqE '^ [^ ]' <<< "$long" || fail "$name's long description has lines not one space in: $description"
    [[ $(grep -cx ' \.' <<< "$long") -ge 1 ]] || fail "$name's long description is one paragraph: $description"
    first=$(head -n 1 <<< "$long" | sed 's/^ //')
    [[ ${first,,} != "${summary,,}"* ]] || fail "$name repeats its summary as its long description's first line: $description"
    summaries+=("$summary")
done

[[ ${summaries[0]} != "${summaries[1]}" ]] || fail "both packages have the summary \"${summaries[0]}\""

# Debian's compression: no name or time stamp in the gzip header.
for gz in /usr/share/man/man1/zorva-scan.1.gz /usr/share/doc/zorva-plugin-scanner/changelog.gz; do
    dpkg-deb --fsys-tarfile "$tool" | tar -xO ".$gz" > "$scratch/file.gz"
    [[ $(od -An -tu4 -j4 -N4 "$scratch/file.gz" | tr -d ' ') == 0 ]] || fail "$gz has a time stamp"
done

# Into a scratch root with its own dpkg database, so that the packages are installed and
# removed as dpkg does it, without touching the machine's.
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
scratchDpkg() { dpkg --root="$root" --log=/dev/null --force-not-root --force-depends --force-script-chrootless "$@"; }
scratchDpkg -i "$tool" "$dev" > "$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -i"; }

# man renders the page, with the options of --help.
if command -v man > /dev/null; then
    MANWIDTH=80 man -l "$root/usr/share/man/man1/zorva-scan.1.gz" > "$scratch/man.txt" 2>&1 || { cat "$scratch/man.txt"; fail "man zorva-scan"; }
    grep -q -- "--timeout" "$scratch/man.txt" || fail "the man page lacks the options"
fi

# The completion completes the options that --help lists.
bash -c '_longopt() { :; }; source "$1" && complete -p zorva-scan' completion "$root/usr/share/bash-completion/completions/zorva-scan" \
    | grep -qx "complete -F _longopt zorva-scan" || fail "no completion for zorva-scan"

env PATH=/usr/bin:/bin "$root/usr/bin/zorva-scan" --no-cache --json \
    "$testPlugins/ZorvaTestOne.vst3" /usr/lib/vst3/ZamComp.vst3 > "$scratch/scan.json" \
    || { cat "$scratch/scan.json"; fail "zorva-scan from the package"; }

grep -q '"Zorva Test Delay"' "$scratch/scan.json" || fail "the test module's plug-in is missing"
grep -q '"ZamComp"' "$scratch/scan.json" || fail "ZamComp is missing"
grep -q '"scannersLaunched": [1-9]' "$scratch/scan.json" || fail "no scanner was launched"

bash "$(dirname "${BASH_SOURCE[0]}")/zorva-scan-by-name.sh" "$root/usr/bin/zorva-scan" "$testPlugins" \
    || fail "the package's zorva-scan started by name"

if command -v lintian > /dev/null; then
    lintian --no-tag-display-limit "$tool" "$dev" || echo "lintian has remarks (not a failure)"
fi

scratchDpkg -r zorva-plugin-scanner-dev zorva-plugin-scanner > "$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -r"; }
left=$(find "$root" -path "$root/var" -prune -o -type f -print)
[[ -z $left ]] || fail "dpkg -r left $left"
