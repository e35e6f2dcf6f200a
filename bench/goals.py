#!/usr/bin/env python3
"""The goal table: TSUBAME's figures beside its peers' from one run of
terminal_bench.py and zmodem_bench.py (their --json files), the ratios, the
goal of each row and whether it is met.

Rows:
  unpaced download, upload   64 MiB over a pty: B Plus (tsubame against
                             bplus-host) against ZMODEM; speed ratio
                             MiB/s over ZMODEM's, CPU ratio tsubame's CPU
                             per MiB over rz's (download) or sz's (upload);
                             the run with the median speed ratio of three
  burst                      32 MiB of text in tmux: time over picocom's,
                             tsubame's CPU and its tmux's over picocom's and
                             its tmux's
  idle                       wake-ups per second on a quiet line
  paced download, upload     38400 bit/s through the relay: the file's bytes
                             over the line's busy span as a fraction of the
                             framing's ceiling (the file's bytes over every
                             byte that crossed in the data's direction), so
                             1 is a line never idle that way
  first line                 the host's first line in tmux after start,
                             over picocom's time

usage: goals.py [--terminal FILE] [--transfers FILE]
"""
import argparse
import json
import sys

ROWS = []  # (figure, tsubame, peer, ratio, goal, met: True, False or None)


def load(path):
    if not path:
        return None
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def missing(figure, goal, why):
    ROWS.append((figure, "-", "-", "-", goal, None, why))


def unpaced_rows(t):
    for direction, peer in (("download", "rz"), ("upload", "sz")):
        figure = f"unpaced {direction} vs ZMODEM"
        goal = f"speed >= 0.5, CPU <= 2x {peer}"
        row = (t or {}).get("unpaced", {}).get(direction, {})
        b, z = row.get("B Plus"), row.get("ZMODEM")
        if not b or not z:
            missing(figure, goal, "not run" if t is None else "a transfer failed")
            continue
        speed = b["mib_per_s"] / z["mib_per_s"]
        cpu = b["term_cpu_per_mib"] / z["term_cpu_per_mib"]
        ROWS.append((figure,
                     f"{b['mib_per_s']:.1f} MiB/s, {b['term_cpu_per_mib']:.3f} s/MiB",
                     f"{z['mib_per_s']:.1f} MiB/s, {peer} {z['term_cpu_per_mib']:.3f} s/MiB",
                     f"speed {speed:.2f}, CPU {cpu:.2f}x", goal, speed >= 0.5 and cpu <= 2,
                     ""))


def burst_row(m):
    figure, goal = "32 MiB burst in tmux vs picocom", "time <= 0.8, CPU <= 0.35"
    burst = (m or {}).get("burst", {})
    b, p = burst.get("tsubame"), burst.get("picocom")
    if not b or not p:
        missing(figure, goal, "not run" if m is None else "picocom not installed")
        return
    time_ratio = b["seconds"] / p["seconds"]
    tc, pc = b["cpu"] + b["tmux_cpu"], p["cpu"] + p["tmux_cpu"]
    cpu = tc / pc if pc > 0 else float("inf")
    ROWS.append((figure, f"{b['seconds']:.2f} s, CPU {b['cpu']:.2f}+{b['tmux_cpu']:.2f} s",
                 f"{p['seconds']:.2f} s, CPU {p['cpu']:.2f}+{p['tmux_cpu']:.2f} s",
                 f"time {time_ratio:.2f}, CPU {cpu:.2f}", goal,
                 time_ratio <= 0.8 and cpu <= 0.35, ""))


def idle_row(m):
    figure, goal = "idle on a quiet line", "<= 1 wake-up/s"
    idle = (m or {}).get("idle", {})
    b, p = idle.get("tsubame"), idle.get("picocom")
    if not b:
        missing(figure, goal, "not run")
        return
    peer = (f"picocom {p['wakeups_per_s']:.1f}/s, {p['cpu_per_s'] * 1e4:.1f} ms/10s" if p
            else "-")
    ROWS.append((figure,
                 f"{b['wakeups_per_s']:.1f} wake-ups/s, {b['cpu_per_s'] * 1e4:.1f} ms CPU/10s",
                 peer, "-", goal, b["wakeups_per_s"] <= 1, ""))


def paced_row(t):
    figure, goal = "paced 38400 both ways", ">= 0.999 of the ceiling"
    paced = (t or {}).get("paced", {})
    b = [paced.get(d, {}).get("B Plus") for d in ("download", "upload")]
    z = [paced.get(d, {}).get("ZMODEM") for d in ("download", "upload")]
    if not all(b):
        missing(figure, goal, "not run" if t is None else "a transfer failed")
        return
    of_b = [r["fraction"] * r["wire_per_byte"] for r in b]
    peer = "-"
    if all(z):
        of_z = [r["fraction"] * r["wire_per_byte"] for r in z]
        peer = f"ZMODEM {of_z[0]:.4f} / {of_z[1]:.4f}"
    ROWS.append((figure,
                 f"{of_b[0]:.4f} / {of_b[1]:.4f} (fraction {b[0]['fraction']:.4f} / "
                 f"{b[1]['fraction']:.4f})", peer, f"{min(of_b):.4f}", goal,
                 min(of_b) >= 0.999, ""))


def first_row(m):
    figure, goal = "first host line on screen", "<= 1.5"
    first = (m or {}).get("first", {})
    b, p = first.get("tsubame"), first.get("picocom")
    if b is None or p is None:
        missing(figure, goal, "not run" if m is None else "not measured")
        return
    r = b / p
    ROWS.append((figure, f"{b * 1000:.1f} ms", f"picocom {p * 1000:.1f} ms", f"{r:.2f}", goal,
                 r <= 1.5, ""))


def print_rows():
    heads = ("figure", "TSUBAME", "peer", "ratio", "goal", "")
    cells = [(f, t, p, r, g, "met" if met else ("NOT MET" if met is False else why))
             for f, t, p, r, g, met, why in ROWS]
    widths = [max(len(h), *(len(c[i]) for c in cells)) for i, h in enumerate(heads)]
    for row in [heads] + cells:
        print("  ".join(c.ljust(w) for c, w in zip(row, widths)).rstrip())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--terminal", help="terminal_bench.py's --json file")
    ap.add_argument("--transfers", help="zmodem_bench.py's --json file")
    args = ap.parse_args()
    m, t = load(args.terminal), load(args.transfers)
    unpaced_rows(t)
    burst_row(m)
    idle_row(m)
    paced_row(t)
    first_row(m)
    print("goals, TSUBAME beside its peers in this run:")
    print_rows()
    print("unpaced CPU: tsubame's per MiB over the ZMODEM program at the terminal's end;\n"
          "burst CPU: the terminal's and its tmux's seconds; paced: of the framing's ceiling\n"
          "(file bytes / bytes that crossed in the data's direction), download / upload")
    return 0


if __name__ == "__main__":
    sys.exit(main())
