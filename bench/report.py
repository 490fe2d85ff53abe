#!/usr/bin/env python3
"""The benchmark's tables, from the raw readings of one run.

usage: bench/report.py DIR

DIR is what bench/run.sh left (with --keep DIR): one NAME.ROUND.out file of
key=value figures for each run of the load generator, the lines that the
script took itself in `resources`, the start-up times in `startup.SIZE`,
a reason in NAME.status where a part was not measured, and the run's own
settings in `settings`. The tables go to stdout as Markdown, so that a
figure can be recomputed, or a table redrawn, from a saved run.

Medians and cells are worked out as the tables have always shown them: a
row is the run with the median replies per second (the lower middle one of
an even count), "all runs" cells sum or take the largest over every run.
"""

import glob
import os
import sys

# The figures every run of the load generator gives; runs with idle
# connections and the flood's give theirs as well.
RUN_KEYS = ("replies_per_second", "p50_ms", "p99_ms", "max_ms", "replies", "errors", "connect_errors",
            "reset_errors", "timeouts", "mismatches", "evictions")
IDLE_KEYS = ("idle_asked", "idle_still_open")
FLOOD_KEYS = ("flood_rate", "flood_closed", "flood_still_open")
ANSWERED_FLOOD_KEYS = ("flood_opened", "flood_answered")

# The targets each table is read against.
BASELINE_SHARE = 0.75
OIDENTD_TIMES = 4
IDLE_HELD_SHARE = 0.80
SLOWEST_REPLY_MS = 1000
GROWTH_PER_IDLE_BYTES = 1024
FLOOD_SLOWEST_MS = 100
STARTUP_LIMIT_SECONDS = 1
STARTUP_MOST_GROWTH = 8
# One key line of one-character levels, of the largest size: its peak
# memory at most this many times its size above the one-line file's.
SHORT_LEVELS_MOST_MEMORY = 3
PEERS_ONE_SHARE = 0.8
PEERS_MANY_SHARE = 0.5
# Within this much of the p99 without the flood, the exact-ports queries'
# p99 under it.
PEERS_FLOOD_P99_SLACK_MS = 5
MAPPORT_SHARE = 0.95
# A machine is called quiet when, before the run, its load average was below
# one and, during the rounds, the CPUs the pair does not use were busy less
# than this share of their time.
QUIET_OTHER_BUSY_PERCENT = 5
PAIRED_TARGET = 0.90


class MissingFigure(Exception):
    """A figure the tables need is not in the readings."""


def number(text):
    """A reading as a number; text that is not one counts as 0, as in awk."""
    try:
        return float(text)
    except (TypeError, ValueError):
        return 0.0


def count_text(value):
    """A sum as awk prints it: whole numbers without a point."""
    return str(int(value)) if float(value).is_integer() else f"{value:.6g}"


def ratio(a, b):
    if a in (None, "") or b in (None, "") or number(b) == 0:
        return ""
    return f"{number(a) / number(b):.2f}"


def at_least(value, target):
    return "yes" if value not in (None, "") and number(value) >= target else "no"


def within_slack(alone, flooded):
    """Whether the p99 under a flood is within the slack of the p99 without it."""
    met = alone != "" and flooded != "" and number(flooded) <= number(alone) + PEERS_FLOOD_P99_SLACK_MS
    return "yes" if met else "no"


def median_text(values, average_even):
    """The middle reading, as it was read; of an even count the lower middle
    one, or the mean of the two (to two places) when average_even."""
    values = sorted(values, key=number)
    if not values:
        return ""
    n = len(values)
    if n % 2 or not average_even:
        return values[(n + 1) // 2 - 1]
    return f"{(number(values[n // 2 - 1]) + number(values[n // 2])) / 2:.2f}"


class Readings:
    def __init__(self, work):
        self.work = work
        self.settings = self._key_values(os.path.join(work, "settings"))
        self._fields = {}

    @staticmethod
    def _key_values(path, last=True):
        values = {}
        try:
            with open(path, encoding="utf-8", errors="replace") as file:
                for line in file:
                    key, sep, value = line.rstrip("\n").partition("=")
                    if sep and (last or key not in values):
                        values[key] = value
        except FileNotFoundError:
            pass
        return values

    def setting(self, key):
        if key not in self.settings:
            raise MissingFigure(f"the run's settings have no {key}")
        return self.settings[key]

    def words(self, key):
        return self.setting(key).split()

    def text_of(self, name):
        """The one-line text a part left in NAME (such as NAME.status), or ''."""
        try:
            with open(os.path.join(self.work, name), encoding="utf-8", errors="replace") as file:
                return file.read().rstrip("\n")
        except FileNotFoundError:
            return ""

    def fields(self, run):
        if run not in self._fields:
            self._fields[run] = self._key_values(run)
        return self._fields[run]

    def field(self, run, key):
        return self.fields(run).get(key, "")

    def runs_of(self, name):
        return sorted(glob.glob(os.path.join(glob.escape(self.work), glob.escape(name) + ".*.out")))

    def check_runs(self):
        """Every figure of every run is there once: a load generator that
        died, or a key renamed on one side, stops the report rather than
        leaving a cell empty."""
        for run in sorted(glob.glob(os.path.join(glob.escape(self.work), "*.out"))):
            base = os.path.basename(run)
            keys = list(RUN_KEYS)
            if "_idle" in base:
                keys += IDLE_KEYS
            elif base.startswith("tolvane_flood_answered."):
                keys += FLOOD_KEYS + ANSWERED_FLOOD_KEYS
            elif base.startswith("tolvane_flood"):
                keys += FLOOD_KEYS
            with open(run, encoding="utf-8", errors="replace") as file:
                lines = file.read().splitlines()
            for key in keys:
                found = [line for line in lines if line.startswith(key + "=") and len(line) > len(key) + 1
                         and not line[len(key) + 1].isspace()]
                if len(found) != 1:
                    err = run[:-len(".out")] + ".err"
                    said = "\n".join(lines)
                    if os.path.exists(err):
                        with open(err, encoding="utf-8", errors="replace") as file:
                            said += "\n" + file.read()
                    raise MissingFigure(f"the load generator did not give {key} once in {base}; it said:\n{said}")

    def median_run(self, name):
        runs = sorted(self.runs_of(name), key=lambda run: (number(self.field(run, "replies_per_second")), run))
        return runs[(len(runs) + 1) // 2 - 1] if runs else None

    def replies_per_second(self, name):
        run = self.median_run(name)
        return self.field(run, "replies_per_second") if run else ""

    def slowest_of(self, name):
        values = [self.field(run, "max_ms") for run in self.runs_of(name)]
        return max(values, key=number) if values else ""

    def sum_of(self, name, key):
        return sum(number(self.field(run, key)) for run in self.runs_of(name))

    def errors_of(self, name):
        errors = self.sum_of(name, "errors")
        if errors == 0:
            return "0"
        kinds = ", ".join(f"{label} {count_text(self.sum_of(name, key))}" for label, key in (
            ("connect", "connect_errors"), ("reset", "reset_errors"), ("timeout", "timeouts"),
            ("mismatch", "mismatches"), ("evicted", "evictions")))
        return f"{count_text(errors)} ({kinds})"

    def idle_held_of(self, name):
        """Idle connections still open at the end, in the run that held the fewest."""
        held = sorted(((self.field(run, "idle_still_open"), self.field(run, "idle_asked"))
                       for run in self.runs_of(name)), key=lambda pair: (number(pair[0]), pair))
        return f"{held[0][0]} of {held[0][1]}" if held else ""

    def p99_of(self, name):
        run = self.median_run(name)
        return self.field(run, "p99_ms") if run else ""

    def resource(self, key):
        """A figure the script took itself; missing, it stops the report."""
        resources = self._key_values(os.path.join(self.work, "resources"))
        if key not in resources:
            raise MissingFigure(f"no {key} was taken")
        return resources[key]

    def resource_or_empty(self, key):
        try:
            return self.resource(key)
        except MissingFigure:
            return ""

    def resource_lines(self):
        try:
            with open(os.path.join(self.work, "resources"), encoding="utf-8", errors="replace") as file:
                return file.read().splitlines()
        except FileNotFoundError:
            return []


class Report:
    def __init__(self, readings):
        self.r = readings
        self.scenario = readings.setting("SCENARIO")
        self.paired = readings.setting("PAIRED") == "true"
        self.repeats = int(readings.setting("REPEATS"))
        self.seconds = readings.setting("RUN_SECONDS")
        self.machine = f"on {readings.setting('NPROC')} cores, Linux {readings.setting('KERNEL')}"
        self.oidentd_status = readings.text_of("oidentd.status")
        self.out = []

    def say(self, line=""):
        self.out.append(line)

    def in_scenario(self, name):
        return not self.paired and self.scenario in ("all", name)

    # ---- The main table ----

    def row(self, label, load, name, baseline, missing=None):
        """A server's row; a run that is missing is named by the reason its
        part left (oidentd's, unless another is given)."""
        r = self.r
        run = r.median_run(name)
        if run is None:
            reason = self.oidentd_status if missing is None else missing
            self.say(f"| {label} | {load} | — | {reason or 'not measured'} | | | | | |")
            return
        idle = r.idle_held_of(name) if "_idle" in name else "0"
        rate = r.replies_per_second(name)
        self.say(f"| {label} | {load} | {idle} | {rate} | {ratio(rate, r.replies_per_second(baseline))} | "
                 f"{r.field(run, 'p50_ms')} | {r.field(run, 'p99_ms')} | {r.slowest_of(name)} | {r.errors_of(name)} |")

    def flood_row(self, name, label):
        """Queries while the flood arrives; the flood's own figures go in the idle column."""
        r = self.r
        load = f"{r.setting('FLOOD_THREADS')} × {r.setting('FLOOD_INFLIGHT')}"
        run = r.median_run(name)
        if run is None:
            self.say(f"| {label} | {load} | — | not measured | | | | | |")
            return
        flood = f"{r.field(run, 'flood_rate')}/s arriving,"
        if name == "tolvane_flood_answered":
            flood += f" {r.field(run, 'flood_answered')} of {r.field(run, 'flood_opened')} answered, left unread"
        else:
            flood += f" {r.field(run, 'flood_still_open')} held at the end, {r.field(run, 'flood_closed')} closed"
        # A slow query's rate is set by its own wait: no ratio says anything there.
        vs_baseline = "" if name.startswith("tolvane_flood_slow") else \
            ratio(r.replies_per_second(name), r.replies_per_second("baseline_1x16"))
        self.say(f"| {label} | {load} | {flood} | {r.replies_per_second(name)} | {vs_baseline or '—'} | "
                 f"{r.field(run, 'p50_ms')} | {r.field(run, 'p99_ms')} | {r.slowest_of(name)} | {r.errors_of(name)} |")

    def flood_target(self, text, *names):
        """Every query of the runs answered, none slower than the bound (a
        query that waits is timed from its line)."""
        r = self.r
        slowest, errors, replies = "0", 0, 0
        for name in names:
            most = r.slowest_of(name)
            if number(most) > number(slowest):
                slowest = most
            errors += r.sum_of(name, "errors")
            replies += r.sum_of(name, "replies")
        met = "yes" if number(slowest) < FLOOD_SLOWEST_MS and errors == 0 and replies > 0 else "no"
        self.say(f"| {text} | {count_text(replies)} answered, slowest {slowest or '—'} ms, "
                 f"errors {count_text(errors)} | {met} |")

    def idle_counts(self):
        """The idle counts measured, the smallest first as the rows show them."""
        return sorted(self.r.words("IDLE_COUNTS"), key=int)

    def slow_waits(self):
        return self.r.words("SLOW_WAITS")

    def main_table(self):
        r = self.r
        if self.repeats == 1:
            self.say(f"One run of {self.seconds} s each, {self.machine}.")
        else:
            self.say(f"Median of {self.repeats} runs of {self.seconds} s each, {self.machine}.")
        self.say()
        self.say("| Server | Threads × in flight | Idle connections held | Replies/s | × baseline | p50 ms | p99 ms "
                 "| Max ms, all runs | Errors, all runs |")
        self.say("|---|---|---|---|---|---|---|---|---|")
        if self.scenario == "all":
            self.row("Baseline (bare TCP)", "1 × 16", "baseline_1x16", "baseline_1x16")
            self.row("Tolvane", "1 × 16", "tolvane_1x16", "baseline_1x16")
            self.row("oidentd -R", "1 × 16", "oidentd_1x16", "baseline_1x16")
            self.row("Baseline (bare TCP)", "4 × 16", "baseline_4x16", "baseline_4x16")
            self.row("Tolvane", "4 × 16", "tolvane_4x16", "baseline_4x16")
            for count in self.idle_counts():
                self.row("Tolvane", "4 × 16", f"tolvane_4x16_idle{count}", "baseline_4x16")
            self.row("oidentd -R", "4 × 16", "oidentd_4x16", "baseline_4x16")
        if self.in_scenario("flood"):
            self.flood_rows()
        if self.in_scenario("mapport"):
            status = r.text_of("mapport.status")
            self.row("Tolvane in the router lab, no mapping (reference)", "4 × 16", "tolvane_lab_4x16",
                     "tolvane_lab_4x16", missing=status)
            self.row("Tolvane in the router lab, --map-port, port 113 forwarded", "4 × 16", "tolvane_mapport_4x16",
                     "tolvane_lab_4x16", missing=status)
        self.say()
        self.say("| Target | Figure | Met |")
        self.say("|---|---|---|")
        if self.scenario == "all":
            self.main_targets()
        if self.in_scenario("flood"):
            self.flood_targets()

    def flood_rows(self):
        r = self.r
        limit = f"{r.setting('FLOOD_DESCRIPTORS')} descriptors"
        source = r.setting("FLOOD_SOURCE")
        self.flood_row("tolvane_flood", f"Tolvane, {limit}, silent flood from {source}")
        for wait in self.slow_waits():
            self.flood_row(f"tolvane_flood_slow{wait}",
                           f"Tolvane, {limit}, silent flood from {source}, queries sent after {wait} s")
        self.flood_row("tolvane_flood_answered",
                       f"Tolvane, {limit}, flood from {source} that queries and then neither reads nor closes")
        for wait in self.slow_waits():
            self.flood_row(f"tolvane_flood_prefix_slow{wait}",
                           f"Tolvane, {limit}, silent flood from 1,000 addresses of {r.setting('MANY_FLOOD_PREFIX')}, "
                           f"queries each from its own address of {r.setting('MANY_SLOW_PREFIX')}, sent after {wait} s")
        spread = int(r.setting("SPREAD_FLOOD_SUBNETS"))
        for wait in self.slow_waits():
            self.flood_row(f"tolvane_flood_spread_slow{wait}",
                           f"Tolvane, {limit}, silent flood from {spread * int(r.setting('SPREAD_FLOOD_PER_SUBNET'))} "
                           f"addresses over {spread} /64s of {r.setting('SPREAD_FLOOD_PREFIX')}, queries each from its "
                           f"own address of {r.setting('SPREAD_SLOW_PREFIX')}, sent after {wait} s")
        subnet = r.setting("SUBNET_FLOOD_SOURCES").rsplit(".", 1)[0] + ".0/24"
        for wait in self.slow_waits():
            self.flood_row(f"tolvane_flood_subnet_slow{wait}",
                           f"Tolvane, {limit}, silent flood from 250 addresses of {subnet}, queries from 127.0.0.1, "
                           f"sent after {wait} s")
        for wait in self.slow_waits():
            self.flood_row(f"tolvane_flood_strangers_slow{wait}",
                           f"Tolvane --peers-only, {limit}, silent flood from 1,000 IPv4 strangers, queries from the "
                           f"server {r.setting('PEER_SERVER')} this machine is connected to, sent after {wait} s")

    def main_targets(self):
        r = self.r
        tolvane_4x16 = r.replies_per_second("tolvane_4x16")
        vs_baseline = ratio(tolvane_4x16, r.replies_per_second("baseline_4x16"))
        most_idle = r.setting("MEMORY_IDLE_COUNT")
        with_idle = ratio(r.replies_per_second(f"tolvane_4x16_idle{most_idle}"), tolvane_4x16)
        if r.median_run("oidentd_4x16"):
            vs_oidentd = ratio(tolvane_4x16, r.replies_per_second("oidentd_4x16"))
            oidentd_figure, oidentd_met = f"{vs_oidentd} × oidentd", at_least(vs_oidentd, OIDENTD_TIMES)
        else:
            oidentd_figure, oidentd_met = self.oidentd_status, "not measured"

        # The slowest reply of all; a query that timed out is slower still.
        slowest, slowest_in, timeouts = "0", "none", 0
        names = ["baseline_1x16", "tolvane_1x16", "oidentd_1x16", "baseline_4x16", "tolvane_4x16"]
        names += [f"tolvane_4x16_idle{count}" for count in self.idle_counts()] + ["oidentd_4x16"]
        for name in names:
            if not r.median_run(name):
                continue
            most = r.slowest_of(name)
            if number(most) > number(slowest):
                slowest, slowest_in = most, name
            timeouts += r.sum_of(name, "timeouts")
        latency_met = "yes" if number(slowest) <= SLOWEST_REPLY_MS and timeouts == 0 else "no"

        rss_before, rss_after = r.resource("rss_before_kib"), r.resource("rss_after_kib")
        idle_accepted = r.resource("idle_accepted")
        growth = f"{(number(rss_after) - number(rss_before)) * 1024 / int(most_idle):.0f}"
        growth_met = "yes" if number(growth) <= GROWTH_PER_IDLE_BYTES and number(idle_accepted) >= int(most_idle) \
            else "no"
        wake_none, wake_held = r.resource("wakeups_no_connections"), r.resource("wakeups_idle_held")
        wake_met = "yes" if number(wake_none) == 0 and number(wake_held) == 0 else "no"

        self.say(f"| 4 × 16: at least {BASELINE_SHARE} × the baseline's replies/s | {vs_baseline} × baseline | "
                 f"{at_least(vs_baseline, BASELINE_SHARE)} |")
        self.say(f"| 4 × 16: at least {OIDENTD_TIMES} × oidentd's replies/s | {oidentd_figure} | {oidentd_met} |")
        self.say(f"| {int(most_idle):,} idle held: at least {IDLE_HELD_SHARE:.2f} × Tolvane's own replies/s without "
                 f"| {with_idle} × | {at_least(with_idle, IDLE_HELD_SHARE)} |")
        self.say(f"| No reply slower than 1 s, in any scenario | slowest {slowest} ms ({slowest_in}), "
                 f"{count_text(timeouts)} timed out | {latency_met} |")
        self.say(f"| Resident memory growth at most 1 KiB per idle connection | {growth} bytes each (VmRSS {rss_before} "
                 f"→ {rss_after} KiB, {idle_accepted} of {most_idle} accepted) | {growth_met} |")
        self.say(f"| Zero wake-ups per second while idle | {wake_none}/s with no connections, {wake_held}/s with "
                 f"{int(most_idle):,} idle held | {wake_met} |")

    def flood_targets(self):
        r = self.r
        rate, limit = r.setting("FLOOD_RATE"), r.setting("FLOOD_DESCRIPTORS")
        bound = f"none slower than {FLOOD_SLOWEST_MS} ms"
        waits = " or ".join(self.slow_waits())
        self.flood_target(f"Under a flood of {rate} silent connections a second with {limit} descriptors: every fresh "
                          f"query answered, {bound}", "tolvane_flood")
        self.flood_target(f"The same flood: every query sent after {waits} s answered, {bound} beyond its wait",
                          *(f"tolvane_flood_slow{wait}" for wait in self.slow_waits()))
        self.flood_target(f"Under a flood of {rate} connections a second that query and then neither read nor close, "
                          f"with {limit} descriptors: every fresh query answered, {bound}", "tolvane_flood_answered")
        self.flood_target(f"A silent flood of {rate} a second from 1,000 addresses of one /64: every query from another "
                          f"/64 sent after {waits} s answered, {bound} beyond its wait",
                          *(f"tolvane_flood_prefix_slow{wait}" for wait in self.slow_waits()))
        self.flood_target(f"A silent flood of {rate} a second spread over {r.setting('SPREAD_FLOOD_SUBNETS')} /64s of "
                          f"one /48: every query from another /48 sent after {waits} s answered, {bound} beyond its "
                          f"wait", *(f"tolvane_flood_spread_slow{wait}" for wait in self.slow_waits()))
        self.flood_target(f"A silent flood of {rate} a second from 250 addresses of one IPv4 /24: every query from "
                          f"another /24 sent after {waits} s answered, {bound} beyond its wait",
                          *(f"tolvane_flood_subnet_slow{wait}" for wait in self.slow_waits()))
        self.flood_target(f"--peers-only, a silent flood of {rate} a second from 1,000 IPv4 strangers: every query from "
                          f"a server this machine is connected to sent after {waits} s answered, {bound} beyond its "
                          f"wait", *(f"tolvane_flood_strangers_slow{wait}" for wait in self.slow_waits()))

    # ---- Start-up with registry files built to hurt ----

    def startup_values(self, size, key):
        values = []
        try:
            with open(os.path.join(self.r.work, f"startup.{size}"), encoding="utf-8", errors="replace") as file:
                for line in file:
                    if line.startswith(key + "="):
                        values.append(line.rstrip("\n")[len(key) + 1:])
        except FileNotFoundError:
            pass
        return values

    def startup_median(self, size):
        return median_text(self.startup_values(size, "startup_seconds"), average_even=False)

    def startup_peak_kib(self, size):
        values = self.startup_values(size, "peak_kib")
        return max(values, key=number) if values else ""

    def startup_tables(self):
        sizes = self.r.words("STARTUP_SIZES")
        one_line = self.startup_median("one-line")
        self.say()
        self.say("| Registry file | Start-up s (median) | × one-line file | Peak resident KiB |")
        self.say("|---|---|---|---|")
        self.say(f"| one line | {one_line or '—'} | 1 | {self.startup_peak_kib('one-line')} |")
        for size in sizes:
            median = self.startup_median(size)
            self.say(f"| a key 512 levels deep, then values: {size} bytes | {median} | {ratio(median, one_line)} | "
                     f"{self.startup_peak_kib(size)} |")
        short = self.startup_median("short-levels")
        self.say(f"| one key line of one-character levels: {sizes[-1]} bytes | {short} | {ratio(short, one_line)} | "
                 f"{self.startup_peak_kib('short-levels')} |")
        short_peak, base_peak = self.startup_peak_kib("short-levels"), self.startup_peak_kib("one-line")
        short_growth = count_text(number(short_peak) - number(base_peak)) if short_peak and base_peak else ""
        smallest, largest = self.startup_median(sizes[0]), self.startup_median(sizes[-1])
        growth = ratio(largest, smallest)
        self.say()
        self.say("| Target | Figure | Met |")
        self.say("|---|---|---|")
        under = "yes" if largest != "" and number(largest) < STARTUP_LIMIT_SECONDS else "no"
        self.say(f"| Start-up under {STARTUP_LIMIT_SECONDS} s with the {sizes[-1]}-byte file | {largest or '—'} s | "
                 f"{under} |")
        linear = "yes" if growth != "" and number(growth) <= STARTUP_MOST_GROWTH else "no"
        self.say(f"| Linear: the {sizes[-1]}-byte file at most {STARTUP_MOST_GROWTH} × the {sizes[0]}-byte one | "
                 f"{growth or '—'} × | {linear} |")
        bounded = "yes" if short_growth and number(short_growth) * 1024 <= SHORT_LEVELS_MOST_MEMORY * int(sizes[-1]) \
            else "no"
        self.say(f"| One key line of one-character levels, {sizes[-1]} bytes: peak memory at most "
                 f"{SHORT_LEVELS_MOST_MEMORY} × its size above the one-line file's | {short_growth or '—'} KiB above | "
                 f"{bounded} |")

    # ---- The answering scope: --peers-only against Tolvane without it ----

    def peers_row(self, label, load, names, flood, name):
        r = self.r
        run = r.median_run(name)
        if run is None:
            self.say(f"| {label} | {load} | {names} | {flood} | not measured | | | | |")
            return
        self.say(f"| {label} | {load} | {names} | {flood} | {r.replies_per_second(name)} | {r.field(run, 'p50_ms')} | "
                 f"{r.field(run, 'p99_ms')} | {r.slowest_of(name)} | {r.errors_of(name)} |")

    def peers_target(self, label, name, share):
        r = self.r
        figure = ratio(r.replies_per_second(name), r.replies_per_second("peers_off"))
        self.say(f"| {label}: at least {share} × Tolvane's replies/s without --peers-only | {figure or '—'} × | "
                 f"{at_least(figure, share)} |")

    def peers_tables(self):
        r = self.r
        held_one = "1 connection held with the load generator's address"
        held_many = (f"and {r.setting('PEERS_OTHER_CONNECTIONS')} others established, "
                     f"{r.setting('PEERS_TIME_WAIT')} in TIME-WAIT")
        stranger = f"{r.setting('PEERS_FLOOD_RATE')} queries/s from a stranger"
        full = f"{r.setting('PEERS_THREADS')} × {r.setting('PEERS_INFLIGHT')}"
        self.say()
        self.say("| Tolvane | Threads × in flight | The queries name | Flood | Replies/s | p50 ms | p99 ms "
                 "| Max ms, all runs | Errors, all runs |")
        self.say("|---|---|---|---|---|---|---|---|---|")
        self.peers_row("without --peers-only", full, "random ports", "none", "peers_off")
        self.peers_row(f"--peers-only, {held_one}", full, "its ports", "none", "peers_one_named")
        self.peers_row(f"--peers-only, {held_one}", "1 × 1", "ports a router rewrote", "none", "peers_one_rewritten")
        self.peers_row(f"--peers-only, {held_one} {held_many}", full, "its ports", "none", "peers_many_named")
        self.peers_row(f"--peers-only, {held_one} {held_many}", full, "its ports", stranger, "peers_many_named_flood")
        self.peers_row(f"--peers-only, {held_one} {held_many}", "1 × 1", "ports a router rewrote", "none",
                       "peers_many_rewritten")
        self.peers_row(f"--peers-only, {held_one} {held_many}", "1 × 1", "ports a router rewrote", stranger,
                       "peers_many_rewritten_flood")
        fds = f"{r.setting('PEERS_DESCRIPTORS')} descriptors"
        silent = f"{r.setting('FLOOD_RATE')} silent connections/s from 1,000 IPv4 strangers"
        self.peers_row(f"--peers-only, {fds}, {held_one} {held_many}", full, "its ports", "none", "peers_fds_named")
        self.peers_row(f"--peers-only, {fds}, {held_one} {held_many}", full, "its ports", silent,
                       "peers_fds_named_flood")
        self.say()
        self.say("| Target | Figure | Met |")
        self.say("|---|---|---|")
        self.peers_target("--peers-only, 1 connection held, the queries naming it", "peers_one_named",
                          PEERS_ONE_SHARE)
        self.peers_target("--peers-only, 1 connection and 10,000 others, the queries naming it", "peers_many_named",
                          PEERS_MANY_SHARE)
        alone, flooded = r.p99_of("peers_many_named"), r.p99_of("peers_many_named_flood")
        self.say(f"| --peers-only, the queries naming the held connection under a stranger's flood: p99 within "
                 f"{PEERS_FLOOD_P99_SLACK_MS} ms of the same without it | p99 {flooded or '—'} ms against "
                 f"{alone or '—'} ms | {within_slack(alone, flooded)} |")
        alone, flooded = r.p99_of("peers_fds_named"), r.p99_of("peers_fds_named_flood")
        self.say(f"| --peers-only, {fds}, the queries naming the held connection under a silent flood that exhausts "
                 f"them: p99 within {PEERS_FLOOD_P99_SLACK_MS} ms of the same without it | p99 {flooded} ms against "
                 f"{alone} ms | {within_slack(alone, flooded)} |")

    # ---- Behind the router lab ----

    def mapport_targets(self):
        r = self.r
        with_mapping = ratio(r.replies_per_second("tolvane_mapport_4x16"), r.replies_per_second("tolvane_lab_4x16"))
        lines = r.resource_lines()
        held = sum(1 for line in lines if line.startswith("mapping_held_") and line.endswith("=1")
                   and line[len("mapping_held_"):-len("=1")].isdigit())
        status, wake = r.resource_or_empty("mapport_status"), r.resource_or_empty("wakeups_mapping_held")
        announce, rtnl = r.resource_or_empty("announcement_sockets"), r.resource_or_empty("rtnetlink_sockets")
        self.say()
        self.say("| Target | Figure | Met |")
        self.say("|---|---|---|")
        self.say(f"| --map-port, mapping held: 4 × 16 at least {MAPPORT_SHARE} × the rate without it | "
                 f"{with_mapping or '—'} × (router listed the mapping after {held} of {self.repeats} runs; status: "
                 f"{status or 'none'}) | {at_least(with_mapping, MAPPORT_SHARE)} |")
        quiet = wake != "" and number(wake) == 0 and number(announce) > 0 and number(rtnl) > 0
        self.say(f"| --map-port: zero wake-ups per second between renewals, announcement and rtnetlink sockets open | "
                 f"{wake or '—'}/s (UDP 5350 sockets: {announce or '—'}, rtnetlink: {rtnl or '—'}) | "
                 f"{'yes' if quiet else 'no'} |")

    # ---- The paired mode ----

    def cpu_per_reply(self, round_, who):
        """The server's CPU time over the round divided by its replies, in
        microseconds; Tolvane's split into user and system time."""
        r = self.r
        before = [int(v) for v in r.resource(f"paired_ticks_before_{round_}").split()]
        after = [int(v) for v in r.resource(f"paired_ticks_after_{round_}").split()]
        replies = number(r.field(os.path.join(r.work, f"paired_{who}.{round_}.out"), "replies"))
        if replies == 0:
            return "—"
        per_tick = 1e6 / int(r.setting("CLK_TCK")) / replies
        user, system = (after[0] - before[0], after[1] - before[1]) if who == "tolvane" else \
            (after[2] - before[2], after[3] - before[3])
        if who == "tolvane":
            return f"{(user + system) * per_tick:.1f} ({user * per_tick:.1f} + {system * per_tick:.1f})"
        return f"{(user + system) * per_tick:.1f}"

    def paired_tables(self):
        r = self.r
        threads, inflight = r.setting("PAIRED_THREADS"), r.setting("PAIRED_INFLIGHT")
        self.say(f"Paired: the baseline and Tolvane served at the same time, {threads} × {inflight} each, "
                 f"{self.repeats} rounds of {self.seconds} s, {self.machine}.")
        self.say(f"Each server on a CPU of its own, each load generator on {threads} of its own (CPUs "
                 f"{r.setting('PAIRED_CPUS')}); the two trade CPUs every other round.")
        self.say()
        self.say("| Round | CPU of Tolvane / of the baseline | Baseline replies/s | Tolvane replies/s | Tolvane ÷ baseline "
                 "| Baseline CPU µs a reply | Tolvane CPU µs a reply (user + system) | Tolvane p50 / p99 ms "
                 "| Errors, baseline / Tolvane |")
        self.say("|---|---|---|---|---|---|---|---|---|")
        ratios, cost_ratios, busy, total = [], [], 0, 0
        for round_ in range(1, self.repeats + 1):
            base_run = os.path.join(r.work, f"paired_baseline.{round_}.out")
            tol_run = os.path.join(r.work, f"paired_tolvane.{round_}.out")
            baseline, tolvane = r.field(base_run, "replies_per_second"), r.field(tol_run, "replies_per_second")
            now = ratio(tolvane, baseline)
            ratios.append(now)
            base_cost, tol_cost = self.cpu_per_reply(round_, "baseline"), self.cpu_per_reply(round_, "tolvane")
            base_first, tol_first = number(base_cost.split()[0]), number(tol_cost.split()[0])
            if base_first > 0 and tol_first > 0:
                # As the table has always rounded it: six significant digits, then two places.
                cost_ratios.append(float(f"{base_first / tol_first:.6g}"))
            self.say(f"| {round_} | {r.resource(f'paired_cpus_{round_}')} | {baseline} | {tolvane} | {now} | "
                     f"{base_cost} | {tol_cost} | {r.field(tol_run, 'p50_ms')} / {r.field(tol_run, 'p99_ms')} | "
                     f"{r.field(base_run, 'errors')} / {r.field(tol_run, 'errors')} |")
            busy_before, total_before, busy_after, total_after = (
                int(v) for v in r.resource(f"paired_other_busy_{round_}").split())
            busy += busy_after - busy_before
            total += total_after - total_before
        ordered = sorted(ratios, key=number)
        median = median_text(ratios, average_even=True)
        cost_median = ""
        if cost_ratios:
            costs = sorted(cost_ratios)
            n = len(costs)
            cost_median = f"{costs[(n + 1) // 2 - 1] if n % 2 else (costs[n // 2 - 1] + costs[n // 2]) / 2:.2f}"
        other_busy = f"{100 * busy / total:.0f}" if total > 0 else ""
        load_before = r.setting("LOAD_BEFORE")
        quiet = "quiet" if number(load_before) < 1 and other_busy != "" and number(other_busy) < \
            QUIET_OTHER_BUSY_PERCENT else "busy"
        self.say()
        self.say("| Target | Figure | Met |")
        self.say("|---|---|---|")
        self.say(f"| 4 × 16, paired: the median of the rounds' ratios at least {PAIRED_TARGET:.2f} × the baseline | "
                 f"{median} × (rounds from {ordered[0]} to {ordered[-1]}, {self.repeats} rounds) | "
                 f"{at_least(median, PAIRED_TARGET)} |")
        self.say(f"| (for reading it) the baseline's CPU time a reply ÷ Tolvane's, median of the rounds | "
                 f"{cost_median or '—'} × | |")
        self.say()
        self.say(f"The machine was {quiet}: load average {load_before} before the run; the CPUs the pair did not use "
                 f"({r.setting('PAIRED_OTHER_CPUS') or 'none'}) were {other_busy or '?'} % busy during the rounds "
                 f"(quiet: below 1, and below {QUIET_OTHER_BUSY_PERCENT} %).")

    def write(self):
        if self.paired:
            self.paired_tables()
        else:
            self.main_table()
            if self.in_scenario("startup"):
                self.startup_tables()
            if self.in_scenario("peers"):
                self.peers_tables()
            if self.in_scenario("mapport"):
                self.mapport_targets()
        return "\n".join(self.out) + "\n"


def main(argv):
    if len(argv) != 2 or not os.path.isdir(argv[1]):
        print("usage: bench/report.py DIR (the readings that bench/run.sh --keep DIR left)", file=sys.stderr)
        return 2
    readings = Readings(argv[1])
    try:
        readings.check_runs()
        text = Report(readings).write()
    except MissingFigure as missing:
        print(f"bench: {missing}", file=sys.stderr)
        return 1
    sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
