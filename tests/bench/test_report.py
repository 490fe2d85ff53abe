#!/usr/bin/env python3
"""bench/report.py redraws the tables from a saved run's readings."""

import os
import subprocess
import sys
import tempfile
import unittest

REPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "report.py")

SETTINGS = {
    "SCENARIO": "peers", "PAIRED": "false", "REPEATS": "2", "RUN_SECONDS": "1", "NPROC": "2", "KERNEL": "6.1",
    "CLK_TCK": "100", "LOAD_BEFORE": "0.10", "IDLE_COUNTS": "15000 5000", "MEMORY_IDLE_COUNT": "15000",
    "PEERS_OTHER_CONNECTIONS": "10000", "PEERS_TIME_WAIT": "100000", "PEERS_FLOOD_RATE": "2000",
    "PEERS_THREADS": "4", "PEERS_INFLIGHT": "16", "PEERS_DESCRIPTORS": "1024", "FLOOD_RATE": "1000", "PAIRED_THREADS": "4", "PAIRED_INFLIGHT": "16",
    "PAIRED_CPUS": "2-11", "PAIRED_OTHER_CPUS": "0,1",
}


def run_figures(rate, p99="2.000", max_ms="9.000", errors=0, resets=0):
    figures = {"replies_per_second": rate, "p50_ms": "1.000", "p99_ms": p99, "max_ms": max_ms, "replies": "100",
               "errors": errors, "connect_errors": 0, "reset_errors": resets, "timeouts": 0, "mismatches": 0,
               "evictions": 0}
    return "".join(f"{key}={value}\n" for key, value in figures.items())


class ReportTest(unittest.TestCase):
    def report(self, files, settings=None):
        with tempfile.TemporaryDirectory() as work:
            every = dict(SETTINGS, **(settings or {}))
            files = dict(files, settings="".join(f"{k}={v}\n" for k, v in every.items()))
            for name, text in files.items():
                with open(os.path.join(work, name), "w", encoding="utf-8") as file:
                    file.write(text)
            done = subprocess.run([sys.executable, REPORT, work], capture_output=True, text=True)
        return done.returncode, done.stdout, done.stderr

    def row_of(self, text, label_start):
        rows = [line for line in text.splitlines() if line.startswith("| " + label_start)]
        self.assertEqual(len(rows), 1, text)
        return rows[0].split(" | ")

    def test_medianRunAndSums(self):
        # Of two runs the lower middle one is the row; the slowest reply and
        # the errors count over every run, with their kinds.
        code, out, err = self.report({
            "peers_off.1.out": run_figures("1000", p99="3.000", max_ms="5.000"),
            "peers_off.2.out": run_figures("800", p99="7.000", max_ms="12.500", errors=2, resets=2),
            "peers_one_named.1.out": run_figures("900"),
        })
        self.assertEqual(code, 0, err)
        cells = self.row_of(out, "without --peers-only")
        self.assertEqual(cells[4:], ["800", "1.000", "7.000", "12.500",
                                     "2 (connect 0, reset 2, timeout 0, mismatch 0, evicted 0) |"])
        target = self.row_of(out, "--peers-only, 1 connection held, the queries naming it")
        self.assertEqual(target[1:], ["1.12 ×", "yes |"])
        self.assertIn("| --peers-only, 1 connection held with the load generator's address and 10000 others "
                      "established, 100000 in TIME-WAIT | 4 × 16 | its ports | none | not measured |", out)

    def test_aFigureMissingStopsTheReport(self):
        code, out, err = self.report({"peers_off.1.out": run_figures("1000").replace("timeouts=0\n", "")})
        self.assertEqual(code, 1)
        self.assertEqual(out, "")
        self.assertIn("did not give timeouts once in peers_off.1.out", err)

    def test_pairedMedianOfAnEvenCountIsTheMean(self):
        files = {"resources": ""}
        for round_, (baseline, tolvane) in enumerate((("1000", "900"), ("1000", "1000")), start=1):
            files[f"paired_baseline.{round_}.out"] = run_figures(baseline)
            files[f"paired_tolvane.{round_}.out"] = run_figures(tolvane)
            files["resources"] += (f"paired_cpus_{round_}=2 / 3\npaired_ticks_before_{round_}=0 0 0 0\n"
                                   f"paired_ticks_after_{round_}=1 1 2 0\npaired_other_busy_{round_}=0 100 1 200\n")
        code, out, err = self.report(files, {"PAIRED": "true", "SCENARIO": "all"})
        self.assertEqual(code, 0, err)
        target = self.row_of(out, "4 × 16, paired")
        self.assertEqual(target[1:], ["0.95 × (rounds from 0.90 to 1.00, 2 rounds)", "yes |"])
        # 2 ticks of 10 ms over 100 replies: 200 µs a reply, split as counted.
        self.assertEqual(self.row_of(out, "1 |")[5:7], ["200.0", "200.0 (100.0 + 100.0)"])
        self.assertIn("The machine was quiet", out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
