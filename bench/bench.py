#!/usr/bin/env python3
"""Measures zorva-scan against an in-process JUCE scan of the same bundles, and its check.

Run through scripts/bench.sh, which builds the tools first. Every measured
command is a child of this script, timed with the wall clock, and its peak
memory is the ru_maxrss that wait4() reports for it (the largest of the process
and the scanners it reaped). Runs are interleaved round by round, each ratio is
taken within a round, and the table gives the median over the rounds.
"""

import argparse
import csv
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ARCH = os.uname().machine + "-linux"
COPIES_PER_ZAM_BUNDLE = 30
COPIES_PER_TEST_MODULE = 48
LIGHT_TEST_MODULES = ["ZorvaTestOne", "ZorvaTestThree"]
# The scaling run: N renamed copies of the small three-class test module, L<i>.vst3.
SCALING_TEST_MODULE = "ZorvaTestThree"
SCALING_SIZES = [500, 5000]
SCANNER_MEMORY_CAP_MIB = 128   # ScanOptions::maxScannerMemoryBytes
# What a check costs when the plug-in does next to nothing: copies of the check module's good
# fixture, checked one after another, against scanning the same copies.
CHECK_FIXTURE_MODULE = "ZorvaCheckGood"
CHECK_FIXTURE_COPIES = 16


# ---------------------------------------------------------------------------
# The corpora

def copy_renamed_bundle(source, target_folder, new_name):
    """A real copy (a hard link would let the loader reuse one image) of a
    bundle, renamed with the module binary inside it: JUCE loads
    <Name>.vst3/Contents/<arch>-linux/<Name>.so."""
    target = target_folder / (new_name + ".vst3")
    shutil.copytree(source, target, copy_function=shutil.copyfile)
    binary_folder = target / "Contents" / ARCH
    (binary_folder / (source.stem + ".so")).rename(binary_folder / (new_name + ".so"))


def make_copies(sources, copies, folder):
    folder.mkdir(parents=True)
    for source in sources:
        for n in range(1, copies + 1):
            copy_renamed_bundle(source, folder, "%s-%02d" % (source.stem, n))
    return folder


def make_numbered_copies(source, count, folder):
    """L1.vst3 ... L<count>.vst3, each a real copy of the source bundle."""
    folder.mkdir(parents=True)
    for n in range(1, count + 1):
        copy_renamed_bundle(source, folder, "L%d" % n)
    return folder


def find_zam_bundles(vst3_folder):
    bundles = sorted(p for p in vst3_folder.glob("Za*.vst3")
                     if (p / "Contents" / ARCH / (p.stem + ".so")).is_file())
    if not bundles:
        sys.exit("bench: no zam-plugins bundles in %s (Debian's zam-plugins installs them)" % vst3_folder)
    return bundles


# ---------------------------------------------------------------------------
# Running and timing

class Runner:
    def __init__(self, env, raw_rows):
        self.env = env
        self.raw_rows = raw_rows

    def measure(self, name, round_number, command, accepted_statuses=(0,)):
        """Runs one command; returns (seconds, peak MiB). A failing command ends the bench, unless
        its exit status is one of accepted_statuses."""
        return self.measure_with_output(name, round_number, command, subprocess.DEVNULL, accepted_statuses)

    def measure_json(self, name, round_number, command, accepted_statuses=(0,)):
        """Runs one command that prints a JSON document; returns (seconds, the document).
        Its output goes to a file, so that reading it is not part of the timing."""
        with tempfile.TemporaryFile() as output:
            seconds, _ = self.measure_with_output(name, round_number, command, output, accepted_statuses)
            output.seek(0)
            return seconds, json.load(output)

    def measure_with_output(self, name, round_number, command, stdout, accepted_statuses=(0,)):
        start = time.perf_counter()
        process = subprocess.Popen(command, env=self.env, stdout=stdout, stderr=subprocess.PIPE)
        stderr = process.stderr.read()
        _, status, usage = os.wait4(process.pid, 0)
        seconds = time.perf_counter() - start
        process.returncode = os.waitstatus_to_exitcode(status)

        if process.returncode not in accepted_statuses:
            sys.exit("bench: %s exited with %d:\n  %s\n%s" % (name, process.returncode, " ".join(map(str, command)),
                                                            stderr.decode(errors="replace")[-2000:]))

        peak_mib = usage.ru_maxrss / 1024.0
        self.raw_rows.append([name, round_number, "%.4f" % seconds, "%.1f" % peak_mib])
        return seconds, peak_mib

    def measure_at_once(self, name, round_number, commands):
        """Runs the commands side by side; returns the seconds until the last one ended."""
        start = time.perf_counter()
        processes = [subprocess.Popen(c, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                     for c in commands]
        if any(p.wait() != 0 for p in processes):
            sys.exit("bench: %s: a process failed" % name)
        seconds = time.perf_counter() - start
        self.raw_rows.append([name, round_number, "%.4f" % seconds, ""])
        return seconds


# ---------------------------------------------------------------------------
# Reporting

def median(values):
    return statistics.median(values) if values else float("nan")


def print_table(rows):
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    for i, row in enumerate(rows):
        print("| " + " | ".join(cell.ljust(widths[c]) for c, cell in enumerate(row)) + " |")
        if i == 0:
            print("|" + "|".join("-" * (w + 2) for w in widths) + "|")


def judged(figure, value, text, at_most=None, at_least=None, goal=None):
    """A table row with its verdict: the figure, what was measured, the goal, met or missed."""
    met = (at_most is None or value <= at_most) and (at_least is None or value >= at_least)
    if goal is None:
        goal = "<= %g" % at_most if at_most is not None else ">= %g" % at_least
    return (figure, text, goal, "met" if met else "MISSED")


def print_speed_up_chart(curve, machine_limit, cores):
    print("\nSpeed-up over the in-process scan, by jobs (no cache; | marks 0.8 x cores):")
    rows = [("%d jobs" % jobs, speed_up) for jobs, speed_up in curve]
    rows.append(("in-process split over %d" % cores, machine_limit))
    scale = 40.0 / max(max(s for _, s in rows), 0.8 * cores)
    goal_column = int(round(0.8 * cores * scale))
    for label, speed_up in rows:
        bar = "#" * int(round(speed_up * scale))
        line = bar.ljust(goal_column) + ("|" if len(bar) <= goal_column else "")
        print("  %24s %6.2fx  %s" % (label, speed_up, line))


# ---------------------------------------------------------------------------
# The check of one bundle

def measure_check_of_bundle(runner, round_number, bundle, scan, figures):
    """Scans one bundle alone, then scans and checks it, each with --json, and adds this
    round's figures: the file's scan time (scanSeconds: alone, it includes the scanner's start),
    what --check added to the run's wall time (a checker's start, the check, its end), their
    ratio, and the checker's own figures (the time to open, create and prepare, and the
    processing cost as a share of real time)."""
    name = bundle.name[:-len(".vst3")]
    scan_seconds, scanned = runner.measure_json("scan " + name, round_number,
                                                scan("--json", "--no-cache", "--jobs", "1", folder=bundle))
    check_seconds, checked = runner.measure_json("check " + name, round_number,
                                                 scan("--json", "--check", "--no-cache", "--jobs", "1", folder=bundle))
    checks = [plugin["check"] for plugin in checked["plugins"]]
    if not checks or any(c["result"] != "ok" for c in checks):
        sys.exit("bench: the check of %s did not pass: %s" % (bundle, json.dumps(checks)))

    scan_ms = sum(f["scanSeconds"] for f in scanned["files"]) * 1000.0
    check_ms = (check_seconds - scan_seconds) * 1000.0
    figures["plugins"] = ", ".join(plugin["name"] for plugin in checked["plugins"])
    figures["scan ms"].append(scan_ms)
    figures["check ms"].append(check_ms)
    figures["ratio"].append(check_ms / scan_ms)
    figures["open ms"].append(sum(c["createMs"] + c["prepareMs"] for c in checks))
    figures["cpu"].append(sum(c["cpuShare"] for c in checks))
    for step, ms in step_milliseconds(checks).items():
        figures["steps"].setdefault(step, []).append(ms)


def step_milliseconds(checks):
    """Each step's time in ms, summed over the plug-ins of one run, in the order they ran."""
    steps = {}
    for check in checks:
        for step in check.get("steps", []):
            steps[step["step"]] = steps.get(step["step"], 0.0) + step["ms"]
    return steps


# ---------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, type=Path, help="the build folder holding bin/ and test-plugins/")
    parser.add_argument("--runs", type=int, default=5, help="rounds of paired runs (default 5)")
    parser.add_argument("--micro-repetitions", type=int, default=20, help="repetitions of each micro figure (default 20)")
    parser.add_argument("--vst3", type=Path, default=Path("/usr/lib/vst3"), help="where the zam bundles are")
    parser.add_argument("--lv2", type=Path, default=Path("/usr/lib/lv2"),
                        help="the LV2 plug-ins to check (default: Debian's folder, where the tests install theirs)")
    parser.add_argument("--log-on-disk", action="store_true",
                        help="keep the scanners' pipes and logs in the build folder instead of /dev/shm")
    parser.add_argument("--keep-corpus", action="store_true", help="keep the bundle copies in <build>/bench-corpus")
    parser.add_argument("--quick", action="store_true",
                        help="a reduced set for use while working (under a minute): the scaling run, the small corpora "
                             "and the micro figures, 3 rounds, 5 micro repetitions, without the 510 zam copies")
    parser.add_argument("--no-scaling", action="store_true", help="leave out the scaling run (500 and 5000 light bundles)")
    args = parser.parse_args()
    if args.quick:
        if "--runs" not in sys.argv:
            args.runs = 3
        if "--micro-repetitions" not in sys.argv:
            args.micro_repetitions = 5
    if args.runs < 1 or args.micro_repetitions < 1:
        parser.error("--runs and --micro-repetitions take a number of at least 1")
    if args.quick and args.no_scaling:
        parser.error("--quick is the scaling run: not with --no-scaling")
    full = not args.quick
    scaling_sizes = [] if args.no_scaling else SCALING_SIZES

    build = args.build.resolve()
    bin_folder = build / "bin"
    scan_tool, in_process, micro = bin_folder / "zorva-scan", bin_folder / "zorva-bench-inprocess", bin_folder / "zorva-bench-micro"
    scanner, checker = bin_folder / "zorva-plugin-scanner", bin_folder / "zorva-plugin-checker"
    cores = os.cpu_count() or 1

    for tool in (scan_tool, in_process, micro, scanner, checker):
        if not tool.is_file():
            sys.exit("bench: %s is missing; build the zorva_bench target (scripts/bench.sh does)" % tool)

    test_modules = [build / "test-plugins" / (name + ".vst3") for name in LIGHT_TEST_MODULES]
    scaling_module = build / "test-plugins" / (SCALING_TEST_MODULE + ".vst3")
    check_fixture = build / "test-plugins" / (CHECK_FIXTURE_MODULE + ".vst3")
    for module in test_modules + [scaling_module, check_fixture]:
        if not module.is_dir():
            sys.exit("bench: %s is missing; build the zorva_bench target (scripts/bench.sh does)" % module)

    corpus = build / "bench-corpus"
    shutil.rmtree(corpus, ignore_errors=True)
    scratch_parent = build if args.log_on_disk else Path("/dev/shm")
    scratch = Path(tempfile.mkdtemp(prefix="zorva-bench-", dir=scratch_parent))
    # The cache lives on disk, as ~/.cache does: saving it syncs it.
    cache_folder = Path(tempfile.mkdtemp(prefix="bench-cache-", dir=build))

    try:
        print("Building the corpora in %s ..." % corpus, flush=True)
        zam_bundles = find_zam_bundles(args.vst3)
        heavy = make_copies(zam_bundles, COPIES_PER_ZAM_BUNDLE, corpus / "heavy") if full else None
        zam = make_copies(zam_bundles, 1, corpus / "zam")
        scaling = {n: make_numbered_copies(scaling_module, n, corpus / ("light-%d" % n)) for n in scaling_sizes}
        slowest_zam_bundle = max(zam.iterdir(), key=lambda b: (b / "Contents" / ARCH / (b.stem + ".so")).stat().st_size)
        light = make_copies(test_modules, COPIES_PER_TEST_MODULE, corpus / "light")
        check_fixtures = make_copies([check_fixture], CHECK_FIXTURE_COPIES, corpus / "check-fixtures")
        num_heavy = len(zam_bundles) * COPIES_PER_ZAM_BUNDLE if full else 0
        num_light = len(test_modules) * COPIES_PER_TEST_MODULE

        # The host library keeps the scanners' pipes and logs in a private folder under
        # XDG_RUNTIME_DIR when that is usable, else under /dev/shm: here, the scratch folder.
        env = dict(os.environ, TMPDIR=str(scratch), XDG_RUNTIME_DIR=str(scratch))
        env.pop("ZORVA_SCAN_CACHE", None)

        raw_rows = []
        runner = Runner(env, raw_rows)
        cache_file = cache_folder / "cache.json"

        def scan(*options, folder=heavy):
            return [scan_tool, "--quiet", *options, folder]

        print("Filling the caches for the warm runs ...", flush=True)
        if full:
            runner.measure("fill cache", 0, scan("--cache", cache_file))
        scaling_caches = {n: cache_folder / ("light-%d.json" % n) for n in scaling_sizes}
        for n in scaling_sizes:
            runner.measure("fill cache %d" % n, 0, scan("--cache", scaling_caches[n], folder=scaling[n]))

        # The LV2 plug-ins installed (zam's, and those the tests install): checked with default
        # jobs, and warm, from a cache of their checks. Some fail their check, which is what
        # exit status 1 says; that is not the bench's failure.
        lv2_folder = args.lv2 if args.lv2.is_dir() else None
        lv2_cache = cache_folder / "lv2.json"
        lv2_statuses = (0, 1)
        lv2_summary = {}
        if lv2_folder is not None:
            _, lv2_document = runner.measure_json("fill lv2 cache", 0, scan("--format", "lv2", "--check", "--json", "--cache", lv2_cache,
                                                                           folder=lv2_folder), lv2_statuses)
            lv2_summary = lv2_document.get("summary", {})
            lv2_commands = [("lv2 check default jobs", scan("--format", "lv2", "--check", "--no-cache", folder=lv2_folder)),
                            ("lv2 check warm cache", scan("--format", "lv2", "--check", "--cache", lv2_cache, folder=lv2_folder))]
        else:
            lv2_commands = []

        job_counts = sorted({1, 2, 4, 8, cores})
        commands = []
        if full:
            commands += [("in-process", [in_process, heavy])]
            commands += [("jobs %d" % j, scan("--no-cache", "--jobs", str(j))) for j in job_counts]
            commands += [("default jobs", scan("--no-cache")),
                         ("warm cache", scan("--cache", cache_file))]
        # The scaling run: each size's in-process scan beside its runs, in the same round.
        for n in scaling_sizes:
            commands += [("%d in-process" % n, [in_process, scaling[n]]),
                         ("%d jobs 1" % n, scan("--no-cache", "--jobs", "1", folder=scaling[n])),
                         ("%d default jobs" % n, scan("--no-cache", folder=scaling[n])),
                         ("%d warm cache" % n, scan("--cache", scaling_caches[n], folder=scaling[n]))]
        commands += [("light in-process", [in_process, light]),
                     ("light jobs 1", scan("--no-cache", "--jobs", "1", folder=light)),
                     ("zam in-process", [in_process, zam]),
                     ("zam jobs 1", scan("--no-cache", "--jobs", "1", folder=zam)),
                     ("zam default jobs", scan("--no-cache", folder=zam)),
                     # No number of jobs finishes the 17 sooner than their slowest bundle alone.
                     ("zam slowest alone", scan("--no-cache", "--jobs", "1", folder=slowest_zam_bundle)),
                     # The check: every zam plug-in opened and played, each by a fresh checker, after
                     # the scan; the scan-only runs above are the same scan without it.
                     ("zam check jobs 1", scan("--check", "--no-cache", "--jobs", "1", folder=zam)),
                     ("zam check default jobs", scan("--check", "--no-cache", folder=zam)),
                     # A check whose plug-in does next to nothing: the checker's own start and end.
                     ("fixtures jobs 1", scan("--no-cache", "--jobs", "1", folder=check_fixtures)),
                     ("fixtures check jobs 1", scan("--check", "--no-cache", "--jobs", "1", folder=check_fixtures))]

        seconds = {name: [] for name, _ in commands + lv2_commands}
        peaks = {name: [] for name, _ in commands + lv2_commands}

        # Each zam bundle alone, scanned and then checked: what its check adds to its scan.
        zam_bundle_copies = sorted(zam.iterdir())
        per_bundle = {b.name: {"plugins": "", "scan ms": [], "check ms": [], "ratio": [], "open ms": [], "cpu": [], "steps": {}}
                      for b in zam_bundle_copies}

        # What the machine gives at best: the in-process scan split over one process per core.
        if full:
            heavy_bundles = sorted(heavy.iterdir())
            split_scan = [[in_process, *heavy_bundles[i::cores]] for i in range(cores)]
            seconds["in-process split"] = []

        for round_number in range(1, args.runs + 1):
            print("Round %d of %d ..." % (round_number, args.runs), flush=True)
            for name, command in commands:
                s, peak = runner.measure(name, round_number, command)
                seconds[name].append(s)
                peaks[name].append(peak)
            for name, command in lv2_commands:
                s, peak = runner.measure(name, round_number, command, lv2_statuses)
                seconds[name].append(s)
                peaks[name].append(peak)
            for bundle in zam_bundle_copies:
                measure_check_of_bundle(runner, round_number, bundle, scan, per_bundle[bundle.name])
            if full:
                seconds["in-process split"].append(
                    runner.measure_at_once("in-process split", round_number, split_scan))

        def ratio(numerator, denominator):
            return median([a / b for a, b in zip(seconds[numerator], seconds[denominator])])

        print("Micro figures (%d repetitions) ..." % args.micro_repetitions, flush=True)
        micro_output = subprocess.run([micro, scanner, test_modules[0], str(args.micro_repetitions)],
                                      env=env, check=True, capture_output=True, text=True).stdout
        micro_figures = {}
        for line in micro_output.splitlines():
            figure, value, unit = line.rsplit(",", 2)
            micro_figures[figure] = (float(value), unit)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
        shutil.rmtree(cache_folder, ignore_errors=True)
        if not args.keep_corpus:
            shutil.rmtree(corpus, ignore_errors=True)

    # -----------------------------------------------------------------------
    per_request_ms = median([(t - b) / num_light * 1000.0
                             for t, b in zip(seconds["light jobs 1"], seconds["light in-process"])])

    summary, details = [], []
    if full:
        curve = [(j, ratio("in-process", "jobs %d" % j)) for j in job_counts]
        jobs_1, speed_up = ratio("jobs 1", "in-process"), ratio("in-process", "default jobs")
        share, warm = ratio("in-process split", "default jobs"), ratio("warm cache", "default jobs")
        summary += [
            judged("zorva-scan --no-cache --jobs 1 / in-process", jobs_1, "%.3f" % jobs_1, at_most=1.05),
            judged("in-process / zorva-scan --no-cache (default jobs), i.e. speed-up", speed_up, "%.2fx" % speed_up,
                   at_least=0.8 * cores, goal=">= %.1fx (0.8 x %d cores)" % (0.8 * cores, cores)),
            judged("default jobs / in-process split: the share of the machine's limit", share, "%.2f" % share, at_least=0.95),
            judged("warm cache / cold, %d bundles" % num_heavy, warm,
                   "%.4f (%.3f s)" % (warm, median(seconds["warm cache"])), at_most=0.005),
            judged("peak memory of the largest scanner, --jobs 1, %d bundles" % num_heavy, max(peaks["jobs 1"]),
                   "%.1f MiB" % max(peaks["jobs 1"]), at_most=SCANNER_MEMORY_CAP_MIB,
                   goal="<= %d MiB (the cap)" % SCANNER_MEMORY_CAP_MIB),
        ]
    start_up, round_trip = micro_figures["start-up to first answer"][0], micro_figures["trivial request round trip"][0]
    zam_pool = ratio("zam default jobs", "zam jobs 1")
    summary += [
        judged("scanner start-up to its first answer (log on %s)" % ("disk" if args.log_on_disk else "tmpfs"),
               start_up, "%.1f ms" % start_up, at_most=15, goal="<= 15 ms"),
        judged("one trivial request's round trip", round_trip, "%.3f ms" % round_trip, at_most=0.5, goal="<= 0.5 ms"),
        judged("%d zam bundles, default jobs / --jobs 1" % len(zam_bundles), zam_pool, "%.3f" % zam_pool,
               at_most=0.75, goal="<= 0.75, never above 1"),
    ]

    scaling_table = []
    if scaling_sizes:
        small, large = scaling_sizes[0], scaling_sizes[-1]
        growth = large / small

        def own_ms_per_bundle(n):
            return median([(t - b) / n * 1000.0 for t, b in zip(seconds["%d jobs 1" % n], seconds["%d in-process" % n])])

        large_jobs_1, small_jobs_1 = ratio("%d jobs 1" % large, "%d jobs 1" % small), ratio("%d jobs 1" % small, "%d in-process" % small)
        large_vs_in_process, warm_ms = ratio("%d jobs 1" % large, "%d in-process" % large), median(seconds["%d warm cache" % large]) * 1000.0
        scaling_table = [
            judged("--jobs 1, %d / %d light bundles" % (large, small), large_jobs_1, "%.2fx" % large_jobs_1,
                   at_most=1.05 * growth, goal="<= %.1fx" % (1.05 * growth)),
            judged("--jobs 1 / in-process, %d light bundles" % small, small_jobs_1, "%.2f" % small_jobs_1, at_most=1.5),
            judged("(--jobs 1 - in-process) per bundle, %d light bundles" % small, own_ms_per_bundle(small),
                   "%.3f ms" % own_ms_per_bundle(small), at_most=0.15, goal="<= 0.15 ms"),
            judged("--jobs 1 / in-process, %d light bundles" % large, large_vs_in_process, "%.2f" % large_vs_in_process, at_most=1),
            judged("warm cache, %d light bundles" % large, warm_ms, "%.1f ms" % warm_ms, at_most=20, goal="<= 20 ms"),
        ]
        for n in scaling_sizes:
            details += [("%d light bundles: in-process / --jobs 1 / default jobs / warm" % n,
                         "%.3f s / %.3f s / %.3f s / %.1f ms" % (median(seconds["%d in-process" % n]),
                                                                 median(seconds["%d jobs 1" % n]),
                                                                 median(seconds["%d default jobs" % n]),
                                                                 median(seconds["%d warm cache" % n]) * 1000.0))]
        details += [("growth for %dx the bundles: in-process / --jobs 1 / default jobs / warm" % growth,
                     " / ".join("%.2fx" % ratio("%d %s" % (large, kind), "%d %s" % (small, kind))
                                for kind in ("in-process", "jobs 1", "default jobs", "warm cache"))),
                    ("(--jobs 1 - in-process) per bundle, %d light bundles" % large, "%.3f ms" % own_ms_per_bundle(large))]

    if full:
        details += [
            ("in-process, %d bundles" % num_heavy, "%.2f s" % median(seconds["in-process"])),
            ("in-process split over %d processes at once: speed-up (the machine's limit now)" % cores,
             "%.2fx (%.2f s)" % (ratio("in-process", "in-process split"), median(seconds["in-process split"]))),
            ("--jobs 1 / default jobs, %d bundles" % num_heavy,
             "%.2f s / %.2f s" % (median(seconds["jobs 1"]), median(seconds["default jobs"]))),
        ]
    details += [
        ("light corpus (%d test modules): in-process / --jobs 1" % num_light,
         "%.3f s / %.3f s" % (median(seconds["light in-process"]), median(seconds["light jobs 1"]))),
        ("light corpus: (--jobs 1 - in-process) per bundle, start and end included", "%.2f ms" % per_request_ms),
        ("%d zam bundles: the one with the largest binary (%s) alone / --jobs 1: what default jobs cannot beat"
         % (len(zam_bundles), slowest_zam_bundle.stem), "%.3f" % ratio("zam slowest alone", "zam jobs 1")),
        ("%d zam bundles: in-process / --jobs 1 / default jobs" % len(zam_bundles),
         "%.3f s / %.3f s / %.3f s" % (median(seconds["zam in-process"]), median(seconds["zam jobs 1"]),
                                       median(seconds["zam default jobs"]))),
    ]
    details += [(figure, "%.3f %s" % value) for figure, value in micro_figures.items()
                if figure not in ("start-up to first answer", "trivial request round trip")]
    details += [("peak memory: " + name, "%.1f MiB" % max(peaks[name]))
                for name in ("in-process", "jobs 1", "default jobs", "warm cache") if name in peaks]
    details += [("peak memory: %d light bundles, %s" % (n, kind), "%.1f MiB" % max(peaks["%d %s" % (n, kind)]))
                for n in scaling_sizes for kind in ("in-process", "jobs 1")]

    # The check: two goals, then figures.
    num_zam = len(zam_bundles)

    def added_ms_per_plugin(check, scan_only, count):
        return median([(c - b) / count * 1000.0 for c, b in zip(seconds[check], seconds[scan_only])])

    check_ms_jobs_1 = added_ms_per_plugin("zam check jobs 1", "zam jobs 1", num_zam)
    typical_check_ms = median([median(figures["check ms"]) for figures in per_bundle.values()])
    fixture_ms = added_ms_per_plugin("fixtures check jobs 1", "fixtures jobs 1", CHECK_FIXTURE_COPIES)
    checker_share = median([(fc - fb) / CHECK_FIXTURE_COPIES / ((zc - zb) / num_zam)
                            for fc, fb, zc, zb in zip(seconds["fixtures check jobs 1"], seconds["fixtures jobs 1"],
                                                      seconds["zam check jobs 1"], seconds["zam jobs 1"])])
    check_figures = [
        ("%d zam plug-ins, --check --no-cache --jobs 1 / scan only" % num_zam,
         "%.3f s / %.3f s (%.2fx)" % (median(seconds["zam check jobs 1"]), median(seconds["zam jobs 1"]),
                                      ratio("zam check jobs 1", "zam jobs 1"))),
        ("%d zam plug-ins, --check --no-cache (default jobs) / scan only" % num_zam,
         "%.3f s / %.3f s (%.2fx)" % (median(seconds["zam check default jobs"]), median(seconds["zam default jobs"]),
                                      ratio("zam check default jobs", "zam default jobs"))),
        ("--check, default jobs / --jobs 1", "%.3f" % ratio("zam check default jobs", "zam check jobs 1")),
        ("a check per plug-in: (--check - scan only) / %d, --jobs 1 (a scan: scan only / %d)" % (num_zam, num_zam),
         "%.1f ms (%.1f ms)" % (check_ms_jobs_1, median(seconds["zam jobs 1"]) / num_zam * 1000.0)),
        ("the same with default jobs (wall time: the checks run side by side)",
         "%.1f ms (%.1f ms)" % (added_ms_per_plugin("zam check default jobs", "zam default jobs", num_zam),
                                median(seconds["zam default jobs"]) / num_zam * 1000.0)),
        ("a check of %s (next to no work of its own): (--check - scan only) / %d, --jobs 1"
         % (CHECK_FIXTURE_MODULE, CHECK_FIXTURE_COPIES), "%.1f ms" % fixture_ms),
        ("that as a share of the mean zam plug-in's check, --jobs 1: the checker's start and end",
         "%.0f %%" % (checker_share * 100.0)),
        ("that as a share of the median zam bundle's check alone (the table below)",
         "%.0f %% (of %.1f ms)" % (fixture_ms / typical_check_ms * 100.0, typical_check_ms)),
    ]
    if lv2_commands:
        check_figures.append(
            ("the LV2 plug-ins in %s (%d, %d failing their check): --check with default jobs / warm, from the cache"
             % (args.lv2, lv2_summary.get("plugins", 0), lv2_summary.get("failedChecks", 0)),
             "%.3f s / %.1f ms" % (median(seconds["lv2 check default jobs"]), median(seconds["lv2 check warm cache"]) * 1000.0)))

    # The plug-ins' own time: each step's time, summed over every zam plug-in checked alone.
    own_step_ms = sum(sum(median(ms) for ms in figures["steps"].values()) for figures in per_bundle.values())
    longest_check_ms = max(median(figures["check ms"]) for figures in per_bundle.values())
    beyond_steps = median([(c - b) * 1000.0 / own_step_ms
                           for c, b in zip(seconds["zam check jobs 1"], seconds["zam jobs 1"])]) if own_step_ms > 0 else float("inf")
    beside_longest = median([(c - b) * 1000.0 / longest_check_ms
                             for c, b in zip(seconds["zam check default jobs"], seconds["zam default jobs"])])
    check_goals = [
        judged("%d zam plug-ins: what --check --jobs 1 adds / their own steps' time (%.0f ms)" % (num_zam, own_step_ms),
               beyond_steps, "%.3f" % beyond_steps, at_most=1.1, goal="<= 1.1 (10 % beyond the steps)"),
        judged("%d zam plug-ins: what --check (default jobs) adds / the longest plug-in's check alone (%.0f ms)"
               % (num_zam, longest_check_ms), beside_longest, "%.3f" % beside_longest, at_most=1.1),
    ]

    def per_bundle_row(figures):
        return (figures["plugins"], "%.1f" % median(figures["scan ms"]), "%.1f" % median(figures["check ms"]),
                "%.1f" % median(figures["ratio"]), "%.1f" % median(figures["open ms"]),
                "%.2f %%" % (median(figures["cpu"]) * 100.0))

    check_table = [per_bundle_row(per_bundle[name]) for name in sorted(per_bundle)]
    check_table_heading = ("plug-in", "scan ms", "check ms", "check / scan", "open ms", "CPU")

    load = os.getloadavg()
    print("\nMedians of %d paired rounds, %d cores, load average %.1f %.1f %.1f, scanners' logs on %s:\n"
          % (args.runs, cores, load[0], load[1], load[2], "disk" if args.log_on_disk else "tmpfs (/dev/shm)"))
    print_table([("figure", "measured", "goal", "")] + [tuple(row) for row in summary])
    if scaling_table:
        print("\nScaling (light bundles: renamed copies of %s):\n" % SCALING_TEST_MODULE)
        print_table([("figure", "measured", "goal", "")] + [tuple(row) for row in scaling_table])
    print()
    print_table([("figure", "measured", "")] + [(f, m, "") for f, m in details])
    print("\nThe check (zorva-scan --check --no-cache):\n")
    print_table([("figure", "measured", "goal", "")] + [tuple(row) for row in check_goals])
    print()
    print_table([("figure", "measured")] + check_figures)
    print("\nEach zam bundle alone, --jobs 1: its file's scan (the scanner's start included), what --check adds"
          "\nto the run (the checker's start and end included), their ratio, and the checker's figures"
          "\n(open: create and prepare; CPU: processing time over real time):\n")
    print_table([check_table_heading] + check_table)
    step_order = []
    for figures in per_bundle.values():
        for step in figures["steps"]:
            if step not in step_order:
                step_order.append(step)
    if step_order:
        print("\nEach step of the check, in ms, summed over the zam plug-ins (each bundle's median over the rounds):\n")
        print_table([("step", "ms")] + [(step, "%.1f" % sum(median(f["steps"][step]) for f in per_bundle.values()
                                                            if step in f["steps"])) for step in step_order])
    if full:
        print_speed_up_chart(curve, ratio("in-process", "in-process split"), cores)

    results_file, runs_file = build / "bench-results.csv", build / "bench-runs.csv"
    with open(results_file, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["figure", "measured", "goal", "verdict"])
        out.writerows(summary)
        out.writerows(scaling_table)
        out.writerows([f, m, "", ""] for f, m in details)
        out.writerows(check_goals)
        out.writerows([f, m, "", ""] for f, m in check_figures)
        out.writerows(["check of %s alone: %s" % (row[0], heading), value, "", ""]
                      for row in check_table for heading, value in zip(check_table_heading[1:], row[1:]))
        if full:
            out.writerows(["speed-up at %d jobs" % j, "%.3f" % s, "", ""] for j, s in curve)
    with open(runs_file, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["command", "round", "seconds", "peak MiB"])
        out.writerows(raw_rows)

    print("\nWritten: %s (the tables) and %s (every run)" % (results_file, runs_file))


if __name__ == "__main__":
    main()
