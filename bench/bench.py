#!/usr/bin/env python3
"""Measures zorva-scan against an in-process JUCE scan of the same bundles.

Run through scripts/bench.sh, which builds the tools first. Every measured
command is a child of this script, timed with the wall clock, and its peak
memory is the ru_maxrss that wait4() reports for it (the largest of the process
and the scanners it reaped). Runs are interleaved round by round, each ratio is
taken within a round, and the table gives the median over the rounds.
"""

import argparse
import csv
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

    def measure(self, name, round_number, command):
        """Runs one command; returns (seconds, peak MiB). A failing command ends the bench."""
        start = time.perf_counter()
        process = subprocess.Popen(command, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        stderr = process.stderr.read()
        _, status, usage = os.wait4(process.pid, 0)
        seconds = time.perf_counter() - start
        process.returncode = os.waitstatus_to_exitcode(status)

        if process.returncode != 0:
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
    widths = [max(len(row[i]) for row in rows) for i in range(3)]
    for i, row in enumerate(rows):
        print("| " + " | ".join(cell.ljust(widths[c]) for c, cell in enumerate(row)) + " |")
        if i == 0:
            print("|" + "|".join("-" * (w + 2) for w in widths) + "|")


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

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, type=Path, help="the build folder holding bin/ and test-plugins/")
    parser.add_argument("--runs", type=int, default=5, help="rounds of paired runs (default 5)")
    parser.add_argument("--micro-repetitions", type=int, default=20, help="repetitions of each micro figure (default 20)")
    parser.add_argument("--vst3", type=Path, default=Path("/usr/lib/vst3"), help="where the zam bundles are")
    parser.add_argument("--log-on-disk", action="store_true",
                        help="keep the scanners' pipes and logs in the build folder instead of /dev/shm")
    parser.add_argument("--keep-corpus", action="store_true", help="keep the bundle copies in <build>/bench-corpus")
    args = parser.parse_args()
    if args.runs < 1 or args.micro_repetitions < 1:
        parser.error("--runs and --micro-repetitions take a number of at least 1")

    build = args.build.resolve()
    bin_folder = build / "bin"
    scan_tool, in_process, micro = bin_folder / "zorva-scan", bin_folder / "zorva-bench-inprocess", bin_folder / "zorva-bench-micro"
    scanner = bin_folder / "zorva-plugin-scanner"
    cores = os.cpu_count() or 1

    for tool in (scan_tool, in_process, micro, scanner):
        if not tool.is_file():
            sys.exit("bench: %s is missing; build the zorva_bench target (scripts/bench.sh does)" % tool)

    test_modules = [build / "test-plugins" / (name + ".vst3") for name in LIGHT_TEST_MODULES]
    for module in test_modules:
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
        heavy = make_copies(zam_bundles, COPIES_PER_ZAM_BUNDLE, corpus / "heavy")
        zam = make_copies(zam_bundles, 1, corpus / "zam")
        slowest_zam_bundle = max(zam.iterdir(), key=lambda b: (b / "Contents" / ARCH / (b.stem + ".so")).stat().st_size)
        light = make_copies(test_modules, COPIES_PER_TEST_MODULE, corpus / "light")
        num_heavy = len(zam_bundles) * COPIES_PER_ZAM_BUNDLE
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

        print("Filling the cache for the warm runs ...", flush=True)
        runner.measure("fill cache", 0, scan("--cache", cache_file))

        job_counts = sorted({1, 2, 4, 8, cores})
        commands = [("in-process", [in_process, heavy])]
        commands += [("jobs %d" % j, scan("--no-cache", "--jobs", str(j))) for j in job_counts]
        commands += [("default jobs", scan("--no-cache")),
                     ("warm cache", scan("--cache", cache_file)),
                     ("light in-process", [in_process, light]),
                     ("light jobs 1", scan("--no-cache", "--jobs", "1", folder=light)),
                     ("zam in-process", [in_process, zam]),
                     ("zam jobs 1", scan("--no-cache", "--jobs", "1", folder=zam)),
                     ("zam default jobs", scan("--no-cache", folder=zam)),
                     # No number of jobs finishes the 17 sooner than their slowest bundle alone.
                     ("zam slowest alone", scan("--no-cache", "--jobs", "1", folder=slowest_zam_bundle))]

        seconds = {name: [] for name, _ in commands}
        peaks = {name: [] for name, _ in commands}

        # What the machine gives at best: the in-process scan split over one process per core.
        heavy_bundles = sorted(heavy.iterdir())
        split_scan = [[in_process, *heavy_bundles[i::cores]] for i in range(cores)]
        seconds["in-process split"] = []

        for round_number in range(1, args.runs + 1):
            print("Round %d of %d ..." % (round_number, args.runs), flush=True)
            for name, command in commands:
                s, peak = runner.measure(name, round_number, command)
                seconds[name].append(s)
                peaks[name].append(peak)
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
    curve = [(j, ratio("in-process", "jobs %d" % j)) for j in job_counts]
    per_request_ms = median([(t - b) / num_light * 1000.0
                             for t, b in zip(seconds["light jobs 1"], seconds["light in-process"])])

    summary = [
        ("zorva-scan --no-cache --jobs 1 / in-process", "%.3f" % ratio("jobs 1", "in-process"), "<= 1.05"),
        ("in-process / zorva-scan --no-cache (default jobs), i.e. speed-up",
         "%.2fx" % ratio("in-process", "default jobs"), ">= %.1fx (0.8 x %d cores)" % (0.8 * cores, cores)),
        ("warm cache / cold, %d bundles" % num_heavy,
         "%.4f (%.3f s)" % (ratio("warm cache", "default jobs"), median(seconds["warm cache"])), "<= 0.01"),
        ("scanner start-up to its first answer (log on %s)" % ("disk" if args.log_on_disk else "tmpfs"),
         "%.1f ms" % micro_figures["start-up to first answer"][0], "<= 15 ms"),
        ("one trivial request's round trip", "%.3f ms" % micro_figures["trivial request round trip"][0], "<= 0.5 ms"),
        ("%d zam bundles, default jobs / --jobs 1" % len(zam_bundles), "%.3f" % ratio("zam default jobs", "zam jobs 1"),
         "<= 0.75, never above 1"),
    ]

    details = [
        ("in-process, %d bundles" % num_heavy, "%.2f s" % median(seconds["in-process"])),
        ("in-process split over %d processes at once: speed-up (the machine's limit now)" % cores,
         "%.2fx (%.2f s)" % (ratio("in-process", "in-process split"), median(seconds["in-process split"]))),
        ("--jobs 1 / default jobs, %d bundles" % num_heavy,
         "%.2f s / %.2f s" % (median(seconds["jobs 1"]), median(seconds["default jobs"]))),
        ("light corpus (%d test modules): in-process / --jobs 1" % num_light,
         "%.3f s / %.3f s" % (median(seconds["light in-process"]), median(seconds["light jobs 1"]))),
        ("light corpus: (--jobs 1 - in-process) per bundle, start and end included", "%.2f ms" % per_request_ms),
        ("%d zam bundles: the one with the largest binary (%s) alone / --jobs 1: what default jobs cannot beat"
         % (len(zam_bundles), slowest_zam_bundle.stem), "%.3f" % ratio("zam slowest alone", "zam jobs 1")),
        ("default jobs / in-process split: how close to the machine's limit", "%.2f" % ratio("in-process split", "default jobs")),
        ("%d zam bundles: in-process / --jobs 1 / default jobs" % len(zam_bundles),
         "%.3f s / %.3f s / %.3f s" % (median(seconds["zam in-process"]), median(seconds["zam jobs 1"]),
                                       median(seconds["zam default jobs"]))),
    ]
    details += [(figure, "%.3f %s" % value) for figure, value in micro_figures.items()
                if figure not in ("start-up to first answer", "trivial request round trip")]
    details += [("peak memory: " + name, "%.1f MiB" % max(peaks[name]))
                for name in ("in-process", "jobs 1", "default jobs", "warm cache")]

    print("\nMedians of %d paired rounds, %d cores, scanners' logs on %s:\n"
          % (args.runs, cores, "disk" if args.log_on_disk else "tmpfs (/dev/shm)"))
    print_table([("figure", "measured", "goal")] + [tuple(row) for row in summary])
    print()
    print_table([("figure", "measured", "")] + [(f, m, "") for f, m in details])
    print_speed_up_chart(curve, ratio("in-process", "in-process split"), cores)

    results_file, runs_file = build / "bench-results.csv", build / "bench-runs.csv"
    with open(results_file, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["figure", "measured", "goal"])
        out.writerows(summary)
        out.writerows([f, m, ""] for f, m in details)
        out.writerows(["speed-up at %d jobs" % j, "%.3f" % s, ""] for j, s in curve)
    with open(runs_file, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["command", "round", "seconds", "peak MiB"])
        out.writerows(raw_rows)

    print("\nWritten: %s (the tables) and %s (every run)" % (results_file, runs_file))


if __name__ == "__main__":
    main()
