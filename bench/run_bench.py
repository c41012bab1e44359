#!/usr/bin/env python3
"""Measures what the wizard costs while it runs and prints each figure
against its target (scripts/bench builds what this needs first).

  start-up       the wizard's start to its first dialog and back, against a
                 static program that only starts the same stand-in (and the
                 same program linked dynamically); peak memory up to that
                 dialog
  memory         the wizard's peak resident set over a whole happy-path run
                 in the sandbox; the stripped executable with and without
                 the icon's bytes
  overhead       a whole happy-path sandbox run against its unavoidable
                 parts: the stand-ins' own time and the loopback requests;
                 the wizard's own time by what follows it
  filter         filterAndSortModels on 10, 1,000 and 100,000 ids
  time-outs      the address resolution and the model list client against
                 servers that never answer; the Terminal wait's countdown
  hostile        a gzip bomb, a body without end and 15 MiB of literals and
                 tabs that end badly, at the document addresses and at the
                 model list: the stage's time, the peak memory

Every figure is a median over repeated runs. Standard library only.
"""

import argparse
import json
import math
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))

import expected as E  # noqa: E402
import sandbox  # noqa: E402

KEY = "sk-sandbox-key-0001"
HAPPY_ANSWERS = [{"exit": 0}, {"exit": 1}, {"exit": 0, "out": KEY}, {"exit": 0, "out": ""},
                 {"exit": 0, "out": E.SANDBOX_OPTIONS[2]}, {"exit": 0}]
# What the happy path starts, all of which are timed.
WRAPPED = ("zenity", "node", "launchctl")

rows = []  # (figure, measured, target, verdict)


def report(figure, measured, target="", ok=None):
    verdict = "" if ok is None else ("PASS" if ok else "MISS")
    rows.append((figure, measured, target, verdict))
    print("%-58s %-26s %-24s %s" % (figure, measured, target, verdict), flush=True)


def ms(ns):
    return ns / 1e6


def parse_log(path):
    entries = []
    if not os.path.exists(path):
        return entries
    with open(path, encoding="utf-8") as f:
        for line in f:
            name, *fields = line.split()
            e = {"name": name}
            for field in fields:
                k, _, v = field.partition("=")
                e[k] = int(v)
            entries.append(e)
    return entries


def wrap(stamp, folder, name):
    """Puts the timing stand-in in front of folder/name."""
    real_dir = os.path.join(folder, ".real")
    os.makedirs(real_dir, exist_ok=True)
    os.rename(os.path.join(folder, name), os.path.join(real_dir, name))
    shutil.copy(stamp, os.path.join(folder, name))


# ---- start-up ----------------------------------------------------------

def measure_startup(wizard, stamp, baseline, dynamic, runs):
    """The wizard started with a first dialog that declines at once, so it
    ends at its first dialog, side by side with the baseline: a static
    program that only starts the same stand-in and waits for it. The same
    program linked dynamically shows what the C library's loading alone
    costs. Each round runs the three back to back, in rotating order, and
    gives one ratio to the baseline for each."""
    scratch = tempfile.mkdtemp(prefix="tarnwick-bench-start-")
    try:
        bin_dir = os.path.join(scratch, "bin")
        home = os.path.join(scratch, "home")
        os.makedirs(bin_dir)
        os.makedirs(home)
        shutil.copy(stamp, os.path.join(bin_dir, "zenity"))
        log = os.path.join(scratch, "stamps")
        env = {"PATH": bin_dir + ":/usr/bin:/bin", "HOME": home, "TMPDIR": scratch,
               "LANG": "C.UTF-8", "BENCH_LOG": log}
        devnull = os.open(os.devnull, os.O_RDWR)

        def once(program):
            """wall ns to the end and to the dialog's start, CPU s, peak kB up
            to the dialog's start, page faults (the stand-in's included)."""
            if os.path.exists(log):
                os.remove(log)
            start = time.monotonic_ns()
            pid = os.posix_spawn(program, [program], env,
                                 file_actions=[(os.POSIX_SPAWN_DUP2, devnull, fd)
                                               for fd in (0, 1, 2)])
            _, status, usage = os.wait4(pid, 0)
            end = time.monotonic_ns()
            stamps = parse_log(log)
            if len(stamps) != 1 or os.waitstatus_to_exitcode(status) not in (0, 1):
                raise RuntimeError("%s: expected one dialog, got %r" % (program, stamps))
            # The stand-in reads the program's VmHWM. (ru_maxrss would not
            # do: a child started with vfork counts our own peak as well.)
            return {"wall": end - start, "first": stamps[0]["start"] - start,
                    "cpu": usage.ru_utime + usage.ru_stime, "peak": stamps[0]["hwm0"],
                    "faults": usage.ru_minflt + usage.ru_majflt}

        programs = {"wizard": wizard, "baseline": baseline, "dynamic": dynamic}
        order = list(programs)
        try:
            for _ in range(3):  # warm the page cache
                for program in programs.values():
                    once(program)
            rounds = []
            for i in range(runs):
                turn = order[i % 3:] + order[:i % 3]
                rounds.append({name: once(programs[name]) for name in turn})
        finally:
            os.close(devnull)

        def med(name, key):
            return statistics.median(r[name][key] for r in rounds)

        def ratio(name, key="wall"):
            return statistics.median(r[name][key] / r["baseline"][key] for r in rounds
                                     if r["baseline"][key] > 0)

        report("start-up: wizard, start -> first dialog -> exit", "%.2f ms" % ms(med("wizard", "wall")))
        report("start-up: static baseline, the same", "%.2f ms" % ms(med("baseline", "wall")))
        report("start-up: ratio wizard / baseline (paired)", "%.2fx" % ratio("wizard"), "<= 1.3x",
               ratio("wizard") <= 1.3)
        report("start-up: CPU ratio wizard / baseline (paired)", "%.2fx" % ratio("wizard", "cpu"))
        report("start-up: ratio baseline linked dynamically / baseline",
               "%.2fx" % ratio("dynamic"))
        report("start-up: page faults, wizard / dynamic / baseline",
               "%d / %d / %d" % tuple(med(n, "faults") for n in ("wizard", "dynamic", "baseline")))
        first = med("wizard", "first")
        report("start-up: wizard start -> first dialog's stand-in", "%.2f ms" % ms(first),
               "< 5 ms", ms(first) < 5)
        report("start-up: baseline start -> the stand-in", "%.2f ms" % ms(med("baseline", "first")))
        peak = med("wizard", "peak") / 1024
        report("memory: peak resident set up to the first dialog", "%.2f MiB" % peak,
               "<= 4 MiB", peak <= 4)
        report("memory: the same for the baseline / linked dynamically",
               "%.2f / %.2f MiB" % (med("baseline", "peak") / 1024, med("dynamic", "peak") / 1024))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


# ---- happy path: memory and overhead -------------------------------------

def union_length(intervals, lo, hi):
    total, cur_start, cur_end = 0, None, None
    for s, e in sorted((max(s, lo), min(e, hi)) for s, e in intervals):
        if e <= s:
            continue
        if cur_end is None or s > cur_end:
            if cur_end is not None:
                total += cur_end - cur_start
            cur_start, cur_end = s, e
        else:
            cur_end = max(cur_end, e)
    if cur_end is not None:
        total += cur_end - cur_start
    return total


def gaps(intervals, lo, hi):
    """The wizard's own stretches between lo and hi: (gap ns, name of what
    comes next or "exit"), for (start, end, name) intervals."""
    out, cur = [], lo
    for s, e, name in sorted(intervals):
        out.append((max(0, s - cur), name))
        cur = max(cur, e)
    out.append((max(0, hi - cur), "exit"))
    return out


def install_prerequisites(box):
    """Homebrew, a new enough Node.js, npm and Tarnwick, all present: the
    run goes straight to the service. Gives Homebrew's bin folder."""
    brew_bin = box.prefix_bin("/opt/homebrew")
    for tool in ("brew", "npm", "tarnwick"):
        box.install(tool, brew_bin)
    box.install("node", brew_bin, version="22.19.0")
    return brew_bin


def measure_happy_path(sandbox_wizard, stamp, runs):
    ok, why = sandbox.namespaces_allowed()
    if not ok:
        report("happy path", "not measured: " + why)
        return
    servers = sandbox.Servers()
    scratch = tempfile.mkdtemp(prefix="tarnwick-bench-happy-")
    try:
        # The wizard behind the timing stand-in too: its start and end.
        wizard_dir = os.path.join(scratch, "wizard")
        os.makedirs(wizard_dir)
        shutil.copy(sandbox_wizard, os.path.join(wizard_dir, "tarnwick-setup"))
        wrap(stamp, wizard_dir, "tarnwick-setup")
        totals, parts, overheads, peaks, anon, filemapped = [], [], [], [], [], []
        first_gap, before_request, before_launchctl, between = [], [], [], []
        for i in range(runs + 1):
            servers.reset()
            box = sandbox.Sandbox(os.path.join(wizard_dir, "tarnwick-setup"))
            try:
                brew_bin = install_prerequisites(box)
                wrap(stamp, box.path("bin"), "zenity")
                wrap(stamp, box.path("bin"), "launchctl")
                wrap(stamp, brew_bin, "node")
                box.answers(HAPPY_ANSWERS)
                log = box.path("log", "bench.log")
                status, out, err = box.run(extra_env={"BENCH_LOG": log})
                if status != 0 or box.remaining_answers():
                    raise RuntimeError("the happy path did not complete: %r %r" % (status, err))
                if not os.path.exists(os.path.join(box.home, ".tarnwick", "tarnwick.json")):
                    raise RuntimeError("the happy path wrote no configuration")
                entries = parse_log(log)
            finally:
                box.close()
            if i == 0:
                continue  # warm-up
            (wiz,) = [e for e in entries if e["name"] == "tarnwick-setup"]
            children = [e for e in entries if e["name"] != "tarnwick-setup"]
            names = sorted(set(e["name"] for e in children))
            if names != sorted(WRAPPED):
                raise RuntimeError("unexpected stand-ins: %r" % names)
            mine = [e for e in children if e["ppid"] == wiz["child"]]
            peaks.append(max(max(e["hwm0"], e["hwm1"]) for e in mine))
            last = max(mine, key=lambda e: e["end"])
            anon.append(last["anon"])
            filemapped.append(last["file"])
            lo, hi = wiz["start"], wiz["end"]
            intervals = [(e["start"], e["end"]) for e in children]
            intervals += [(s, e) for _, s, e in servers.state.timings]
            unavoidable = union_length(intervals, lo, hi)
            named = [(e["start"], e["end"], e["name"]) for e in children]
            named += [(s, e, "request") for _, s, e in servers.state.timings]
            own = gaps(named, lo, hi)
            first_gap.append(own[0][0])
            before_request.append(next(g for g, n in own if n == "request"))
            before_launchctl.append(next(g for g, n in own if n == "launchctl"))
            between += [g for g, n in own[1:] if n == "zenity"]
            totals.append(hi - lo)
            parts.append(unavoidable)
            overheads.append(hi - lo - unavoidable)
        t, p, o = (statistics.median(x) for x in (totals, parts, overheads))
        ratio = statistics.median(ov / pa for ov, pa in zip(overheads, parts))
        report("happy path: whole run (wizard start to exit)", "%.1f ms" % ms(t))
        report("happy path: stand-ins and loopback requests", "%.1f ms" % ms(p))
        report("happy path: the wizard's own time", "%.1f ms" % ms(o))
        report("happy path: overhead / unavoidable parts", "%.1f %%" % (100 * ratio), "<= 5 %",
               ratio <= 0.05)
        # Where the wizard's own time goes: the stretch before what follows.
        report("happy path: own, start -> first stand-in", "%.1f ms" % ms(statistics.median(first_gap)))
        report("happy path: own, before the first request (libcurl)",
               "%.1f ms" % ms(statistics.median(before_request)))
        report("happy path: own, files written and flushed",
               "%.1f ms" % ms(statistics.median(before_launchctl)))
        report("happy path: own, before each later dialog (%d)" % (len(between) // len(totals)),
               "%.1f ms" % ms(statistics.median(between)))
        peak = statistics.median(peaks)
        report("memory: peak resident set (VmHWM)", "%.2f MiB" % (peak / 1024), "< 8 MiB",
               peak / 1024 < 8)
        report("memory: at the end, anonymous / file-backed",
               "%.2f / %.2f MiB" % (statistics.median(anon) / 1024,
                                    statistics.median(filemapped) / 1024))
    finally:
        servers.close()
        shutil.rmtree(scratch, ignore_errors=True)


# ---- hostile answers --------------------------------------------------------

def measure_hostile(sandbox_wizard, stamp, runs):
    """A gzip bomb, an endless body and a body of literals and tabs (see
    sandbox.TABBED) at both document addresses, then at the model list: how
    long that stage takes, reading the answers included, and the wizard's
    peak resident set (its VmHWM, read by the timing stand-in in front of
    each dialog)."""
    ok, why = sandbox.namespaces_allowed()
    if not ok:
        report("hostile answers", "not measured: " + why)
        return
    servers = sandbox.Servers()
    try:
        for where, bound in (("documents", 16.0), ("model list", 28.5)):
            for kind in (sandbox.GZIP_BOMB, sandbox.ENDLESS, sandbox.TABBED):
                times, peaks = [], []
                for _ in range(runs):
                    servers.reset()
                    state = servers.state
                    if where == "documents":
                        state.documents = {"cdn": kind, "raw": kind}
                    else:
                        state.models_hostile = kind
                    box = sandbox.Sandbox(sandbox_wizard)
                    try:
                        install_prerequisites(box)
                        wrap(stamp, box.path("bin"), "zenity")
                        box.answers([{"exit": 0}, {"exit": 1}, {"exit": 0, "out": KEY},
                                     {"exit": 1}])
                        log = box.path("log", "bench.log")
                        status, out, err = box.run(extra_env={"BENCH_LOG": log})
                        if status != 0 or out or err or box.remaining_answers():
                            raise RuntimeError("the hostile run did not end as it should: %r %r"
                                               % (status, err))
                        dialogs = parse_log(log)
                    finally:
                        box.close()
                    peaks.append(max(max(e["hwm0"], e["hwm1"]) for e in dialogs))
                    if where == "documents":
                        # Up to the first dialog after the answers: reading
                        # them is part of the stage.
                        spans = [(s, e) for n, s, e in state.timings if n in ("cdn", "raw")]
                        done = max(e for _, e in spans)
                        after = min(e["start"] for e in dialogs if e["start"] >= done)
                        times.append(after - min(s for s, _ in spans))
                    else:
                        first = min(s for n, s, _ in state.timings if n == "service")
                        retry = max(e["start"] for e in dialogs)  # the last dialog
                        times.append(retry - first)
                t = statistics.median(times) / 1e9
                peak = statistics.median(peaks) / 1024
                report("hostile: %s, %s: time" % (where, kind), "%.2f s" % t,
                       "<= %.1f s" % bound, t <= bound)
                report("hostile: %s, %s: peak memory" % (where, kind), "%.2f MiB" % peak,
                       "< 64 MiB", peak < 64)
    finally:
        servers.close()


# ---- executable size -----------------------------------------------------

def measure_size(product_wizard):
    scratch = tempfile.mkdtemp(prefix="tarnwick-bench-size-")
    try:
        stripped = os.path.join(scratch, "tarnwick-setup")
        subprocess.run(["strip", "-o", stripped, product_wizard], check=True)
        size = os.path.getsize(stripped)
        out = subprocess.run(["nm", "-S", "-C", product_wizard], check=True, capture_output=True,
                             text=True).stdout
        icon = 0
        for line in out.splitlines():
            parts = line.split()
            if len(parts) >= 4 and parts[3] == "tarnwick::iconICNSData":
                icon = int(parts[1], 16)
        report("size: stripped executable", "%.1f KiB" % (size / 1024))
        report("size: stripped, without the icon's %d bytes" % icon,
               "%.1f KiB" % ((size - icon) / 1024))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


# ---- filter -------------------------------------------------------------

def measure_filter(bench_binary, repetitions):
    out = subprocess.run([bench_binary, "--benchmark_format=json",
                          "--benchmark_repetitions=%d" % repetitions,
                          "--benchmark_report_aggregates_only=true"],
                         check=True, capture_output=True, text=True).stdout
    medians = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            n = int(b["run_name"].split("/")[-1])
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
            medians[n] = b["real_time"] * scale
    sizes = sorted(medians)
    for n in sizes:
        target = "< 100 ms" if n == 100000 else ""
        report("filter: %d ids" % n, "%.3f ms" % medians[n], target,
               medians[n] < 100 if n == 100000 else None)
    linear_log = True
    for a, b in zip(sizes, sizes[1:]):
        growth = medians[b] / medians[a]
        nlogn = (b * math.log(b)) / (a * math.log(a))
        # Quadratic growth would be (b/a)**2: 10,000 for each step here.
        within = growth <= 2 * nlogn
        linear_log = linear_log and within
        report("filter: growth %d -> %d ids" % (a, b), "%.1fx" % growth,
               "n log n: %.0fx" % nlogn, within)
    return linear_log


# ---- time-outs ------------------------------------------------------------

def measure_timeouts(timeouts_binary, runs):
    results = {"resolveBaseURL": [], "fetchModelsRaw": [], "terminal": []}
    for _ in range(runs):
        scratch = tempfile.mkdtemp(prefix="tarnwick-bench-timeouts-")
        try:
            out = subprocess.run([timeouts_binary, scratch], check=True, capture_output=True,
                                 text=True).stdout
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
        for line in out.splitlines():
            r = json.loads(line)
            results[r["what"]].append(r)
    for what, want, field in (("resolveBaseURL", 16.0, "fallback"),
                              ("fetchModelsRaw", 28.5, "failed")):
        got = [r["seconds"] for r in results[what]]
        worst = max(got, key=lambda s: abs(s - want))
        report("time-out: %s, never answered (%d runs)" % (what, len(got)),
               "%.3f s (worst %.3f s)" % (statistics.median(got), worst),
               "%.1f s +/- 0.3 s" % want,
               all(r[field] for r in results[what]) and abs(worst - want) <= 0.3)
    for r in results["terminal"]:
        counts = r["counts"]
        steps = [a - b for a, b in zip(counts, counts[1:])]
        gaps = [b - a for a, b in zip(r["at"], r["at"][1:])]
        ok = r["ok"] and counts[:1] == [899] and all(s == 2 for s in steps)
        report("time-out: Terminal wait, messages (900 s limit)",
               "%s" % ",".join(map(str, counts)), "899, then -2 each", ok)
        report("time-out: Terminal wait, seconds between messages",
               ", ".join("%.3f" % g for g in gaps), "2 s each")


# ---- machine --------------------------------------------------------------

def machine():
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = 0
    try:
        with open("/proc/meminfo", encoding="utf-8") as f:
            mem = int(f.readline().split()[1]) // 1024
    except OSError:
        pass
    osname = platform.platform()
    try:
        with open("/etc/os-release", encoding="utf-8") as f:
            osname = re.search(r'PRETTY_NAME="([^"]*)"', f.read()).group(1) + ", " + \
                platform.release()
    except (OSError, AttributeError):
        pass
    cxx = subprocess.run(["c++", "--version"], capture_output=True, text=True).stdout
    return {"cpu": cpu, "cores": os.cpu_count(), "memory": "%d MiB" % mem, "os": osname,
            "compiler": cxx.splitlines()[0] if cxx else "unknown",
            "date": time.strftime("%Y-%m-%d %H:%M %Z")}


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="release build folder with the benchmarks")
    ap.add_argument("--sandbox-build", required=True, help="release build folder for the sandbox")
    ap.add_argument("--runs", type=int, default=15, help="runs per median (default 15)")
    ap.add_argument("--timeout-runs", type=int, default=2,
                    help="runs of the time-out measurements, about 29 s each (default 2)")
    ap.add_argument("--skip-timeouts", action="store_true")
    args = ap.parse_args()

    m = machine()
    print("machine: %s, %s cores, %s; %s; %s" % (m["cpu"], m["cores"], m["memory"], m["os"],
                                                m["compiler"]))
    print("date: %s; medians of %d runs\n" % (m["date"], args.runs))
    print("%-58s %-26s %-24s %s" % ("figure", "measured", "target", ""))
    stamp = os.path.abspath(os.path.join(args.build, "tarnwick_stamp"))
    sandbox_wizard = os.path.abspath(os.path.join(args.sandbox_build, "tarnwick-setup"))
    measure_startup(sandbox_wizard, stamp, os.path.join(args.build, "tarnwick_spawn_only"),
                    os.path.join(args.build, "tarnwick_spawn_only_dynamic"), args.runs * 4)
    measure_happy_path(sandbox_wizard, stamp, args.runs)
    measure_hostile(sandbox_wizard, stamp, 3)
    measure_size(os.path.join(args.build, "tarnwick-setup"))
    bench = os.path.join(args.build, "tarnwick_bench")
    if os.path.exists(bench):
        measure_filter(bench, 5)
    else:
        report("filter", "not measured: Google Benchmark was not found")
    if not args.skip_timeouts:
        measure_timeouts(os.path.join(args.build, "tarnwick_timeouts"), args.timeout_runs)
    missed = [r for r in rows if r[3] == "MISS"]
    print("\n%d targets met, %d missed" % (sum(1 for r in rows if r[3] == "PASS"), len(missed)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
