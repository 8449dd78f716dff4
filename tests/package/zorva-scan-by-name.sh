#!/usr/bin/env bash
# An installed zorva-scan started as its users start it: by name from PATH, in a folder that
# has nothing to do with it, once from its own bin folder and once through a symlink in
# another bin folder (its real folder is what counts). Each run scans and checks (--check)
# Debian's zam plug-ins and a test module made to pass its check, so it must find both the
# scanner and the checker where they were installed, relative to zorva-scan's own file.
#   zorva-scan-by-name.sh ZORVA_SCAN TEST_PLUGINS_DIR
set -euo pipefail
tool=$1 testPlugins=$2

scratch=$(mktemp -d /tmp/zorva-scan-by-name-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "FAILED: $*" >&2; exit 1; }

[[ -x $tool ]] || fail "no zorva-scan at $tool"
mkdir "$scratch/elsewhere" "$scratch/bin" "$scratch/tmp"
ln -s "$tool" "$scratch/bin/zorva-scan"

zamBundles=(/usr/lib/vst3/*.vst3)
[[ -d ${zamBundles[0]} ]] || fail "no zam plug-ins in /usr/lib/vst3"

for bin in "$(dirname "$tool")" "$scratch/bin"; do
    (cd "$scratch/elsewhere" &&
        env PATH="$bin:/usr/bin:/bin" TMPDIR="$scratch/tmp" XDG_STATE_HOME="$scratch/state" \
            zorva-scan --no-cache --check --json "$testPlugins/ZorvaCheckGood.vst3" /usr/lib/vst3) \
        > "$scratch/scan.json" 2> "$scratch/scan.err" \
        || { cat "$scratch/scan.json" "$scratch/scan.err"; fail "zorva-scan started by name from $bin in another folder"; }

    # Every plug-in listed (a scanner ran) and played to the end of its check (a checker ran).
    python3 - "$scratch/scan.json" "$((${#zamBundles[@]} + 1))" <<'EOF' || { cat "$scratch/scan.json" "$scratch/scan.err"; fail "zorva-scan started by name from $bin"; }
import json, sys

document = json.load(open(sys.argv[1]))
files, plugins, summary = document["files"], document["plugins"], document["summary"]
problems = []

if len(files) != int(sys.argv[2]) or summary["failures"] != 0:
    problems.append("%d files with %d failures, expected %s cleanly scanned" % (len(files), summary["failures"], sys.argv[2]))
if summary["scannersLaunched"] < 1:
    problems.append("no scanner launched")
for name in ("Zorva Check Good", "ZamComp"):
    if name not in [p["name"] for p in plugins]:
        problems.append(name + " is not listed")
for plugin in plugins:
    if plugin["check"]["result"] != "ok":
        problems.append("%s: %s" % (plugin["name"], json.dumps(plugin["check"])))

print("\n".join(problems), file=sys.stderr)
sys.exit(1 if problems else 0)
EOF
done
