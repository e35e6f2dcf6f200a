#!/usr/bin/env python3
"""A host's sz into TSUBAME's relay beside sz -> rz straight, with the ratios.

TSUBAME: the real tsubame in tmux (80x25), its COM1 the line to the host's
sz; sz's ZRQINIT starts TSUBAME's rz (the helper) with no key, and the file
lands in TSUBAME's download directory. Straight: lrzsz's rz on the same kind
of line to the same sz. Both run sz and rz with serial_flush.c preloaded
(as zmodem_bench.py does) and move the same file of seeded random bytes;
every received file is compared with it.

(a) unpaced: --big-mib MiB; TSUBAME's COM1 an exec: line that runs sz (a
    pty, the host on its slave), the straight pair on a pty as well.
    Seconds: TSUBAME from sz's start to the file landed, straight from rz's
    start (sz waiting 0.5 s before) to both ended. CPU per MiB: tsubame's
    own (/proc, its children not counted) beside the straight rz's, and the
    helper rz's inside TSUBAME. Ratios: throughput TSUBAME/straight (goal
    >= 0.8) and tsubame's own CPU over rz's (goal <= 0.5).
(b) paced: --paced-kib KiB through pace_relay.py at --pace bit/s (a relay
    of its own each): TSUBAME's COM1 the relay's end A as a device, the
    straight rz on end A; sz on end B. The line's busy span from the relay's
    deliveries (the first byte either way after sz's start to the last one
    before the end); the ratio straight span/TSUBAME span (goal >= 0.99).
The two parts run one after the other; each part's two transfers too.

usage: zmodem_relay_bench.py --tsubame PATH [--parts unpaced,paced]
       [--big-mib 64] [--paced-kib 256] [--pace 38400] [--seed 1]
"""
import argparse
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

from transfer_bench import make_file
from zmodem_bench import MIB, Relay, ZCase, line_figures, same_file

HERE = os.path.dirname(os.path.abspath(__file__))
HOST_FIRST = 1.0  # tsubame is up and showing before the host's sz starts
TICKS = os.sysconf("SC_CLK_TCK")


def own_cpu(pid):
    """User and system seconds of the process itself (children not counted)."""
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / TICKS, (int(fields[13]) + int(fields[14])) / TICKS


class Tsubame:
    """tsubame in tmux, COM1 given; its pid from the shell that execs it."""

    def __init__(self, work, name, com1, baud):
        self.dir = os.path.join(work, name)
        self.home = os.path.join(self.dir, "home")
        self.down = os.path.join(self.dir, "down")
        self.host = os.path.join(self.dir, "host")
        for d in (self.home, self.down, self.host):
            os.makedirs(d)
        with open(os.path.join(self.home, "TSUBAME.CNF"), "w") as f:
            f.write(f"PORT 0\nBAUD {baud}\nDOWNLOADDIR {self.down}\n")
        self.sock = os.path.join(self.dir, "tmux.sock")
        self.com1 = com1
        self.pid = None

    def start(self, tsubame):
        d = shlex.quote(self.dir)
        cmd = (f"cd {d} && echo $$ > {d}/pid && TSUBAME_HOME={shlex.quote(self.home)} "
               f"TSUBAME_COM1={shlex.quote(self.com1)} TSUBAME_LOCK_DIR={d} "
               f"exec {shlex.quote(tsubame)} 2> {d}/stderr")
        subprocess.run(["tmux", "-S", self.sock, "-f", "/dev/null", "new-session", "-d",
                        "-x", "80", "-y", "25", f"sh -c {shlex.quote(cmd)}"], check=True)
        deadline = time.time() + 10
        while self.pid is None and time.time() < deadline:
            try:
                with open(os.path.join(self.dir, "pid")) as f:
                    self.pid = int(f.read())
            except (OSError, ValueError):
                time.sleep(0.05)
        if self.pid is None:
            raise RuntimeError("tsubame did not start")

    def screen(self):
        return subprocess.run(["tmux", "-S", self.sock, "capture-pane", "-p"],
                              capture_output=True, text=True).stdout

    def wait_landed(self, name, src, size, limit):
        """Seconds (time.time()) when the file is in the download directory
        whole and no quarantine is left."""
        got = os.path.join(self.down, name)
        deadline = time.time() + limit
        while time.time() < deadline:
            if (os.path.exists(got) and os.path.getsize(got) == size
                    and not [n for n in os.listdir(self.down) if n.startswith(".tsubame-rx-")]):
                now = time.time()
                if not same_file(got, src):
                    raise RuntimeError(f"{got} differs from what was sent")
                return now
            time.sleep(0.002)
        raise RuntimeError(f"no file in time; screen:\n{self.screen()}")

    def stop(self):
        subprocess.run(["tmux", "-S", self.sock, "kill-server"], capture_output=True)


def host_script(shim, t0):
    """The host's command: sz after a pause, its start time written down."""
    return (f"sleep {HOST_FIRST}; date +%s.%N > {shlex.quote(t0)}; "
            f"LD_PRELOAD={shlex.quote(shim)} exec sz -q DOWNLOAD.BIN")


def read_time(path, limit=10):
    deadline = time.time() + limit
    while time.time() < deadline:
        try:
            with open(path) as f:
                return float(f.read())
        except (OSError, ValueError):
            time.sleep(0.01)
    raise RuntimeError(f"no {path}")


def through_tsubame_unpaced(args, work, src, size):
    t = Tsubame(work, "tsubame-unpaced", "", 115200)
    os.link(src, os.path.join(t.host, "DOWNLOAD.BIN"))
    t0 = os.path.join(t.dir, "t0")
    t.com1 = f"exec:cd {shlex.quote(t.host)} && {host_script(args.shim, t0)}"
    try:
        t.start(args.tsubame)
        before = None
        start = read_time(t0)
        before = own_cpu(t.pid)
        ps = subprocess.Popen(["perf","stat","-e","context-switches,task-clock,page-faults","-p",str(t.pid),"-o","/tmp/pstat.txt"])
        landed = t.wait_landed("DOWNLOAD.BIN", src, size, size / 1e5 + 60)
        after = own_cpu(t.pid)
        import signal; ps.send_signal(signal.SIGINT); ps.wait()
    finally:
        t.stop()
    return {"seconds": landed - start, "own_cpu": after[0] - before[0],
            "helper_cpu": after[1] - before[1]}


def through_tsubame_paced(args, work, src, size):
    relay = Relay(work, "tsubame-paced", args.pace)
    t = Tsubame(work, "tsubame-paced", relay.end_a, args.pace)
    os.link(src, os.path.join(t.host, "DOWNLOAD.BIN"))
    t0 = os.path.join(t.dir, "t0")
    err = open(os.path.join(t.dir, "sz.err"), "w")
    sz = None
    try:
        t.start(args.tsubame)
        time.sleep(HOST_FIRST)
        env = dict(os.environ, LD_PRELOAD=args.shim)
        start = time.monotonic()
        sz = relay.spawn(["sz", "-q", "DOWNLOAD.BIN"], t.host, err, "b", env)
        wall = time.time()
        landed = t.wait_landed("DOWNLOAD.BIN", src, size, size / (args.pace / 10) * 1.5 + 60)
        until = start + (landed - wall)
        sz.wait(10)
        if sz.returncode != 0:
            raise RuntimeError(f"sz ended with status {sz.returncode}")
    finally:
        if sz and sz.poll() is None:
            sz.kill()
            sz.wait()
        t.stop()
        err.close()
        deliveries = relay.stop()
    return line_figures(deliveries, start, until, None, "b")


def straight(args, work, src, size, paced):
    c = ZCase(args, work, "download", paced, src, size, tag="straight-")
    if paced:
        c.relay = Relay(work, c.name, args.pace)
        try:
            c.run()
        finally:
            deliveries = c.relay.stop()
        if not c.error:
            c.result.update(line_figures(deliveries, c.key_time, c.result_time, None, "b"))
    else:
        c.run()
    if c.error:
        raise RuntimeError(f"straight sz -> rz: {c.error}")
    return c.result


def ratio_line(name, value, goal, met):
    return f"{name:40} {value:7.3f}   goal {goal:8} {'met' if met else 'NOT MET'}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--tsubame", required=True)
    ap.add_argument("--parts", default="unpaced,paced")
    ap.add_argument("--big-mib", type=int, default=64)
    ap.add_argument("--paced-kib", type=int, default=256)
    ap.add_argument("--pace", type=int, default=38400)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    args.tsubame = os.path.abspath(args.tsubame)
    parts = args.parts.split(",")
    for prog in ("sz", "rz", "tmux", "cc"):
        if not shutil.which(prog):
            print(f"{prog} is not installed", file=sys.stderr)
            return 1
    work = tempfile.mkdtemp(prefix="tsubame-zrelay-")
    failed = False
    try:
        args.shim = os.path.join(work, "serial_flush.so")
        subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", args.shim,
                        os.path.join(HERE, "serial_flush.c"), "-ldl"], check=True)
        if "unpaced" in parts:
            size = args.big_mib * MIB
            src = os.path.join(work, "big.bin")
            make_file(src, size, args.seed)
            s = straight(args, work, src, size, False)
            t = through_tsubame_unpaced(args, work, src, size)
            mib = size / MIB
            print(f"unpaced: {args.big_mib} MiB download, host sz on a pty")
            print(f"{'':22} {'seconds':>8} {'MiB/s':>7} {'cpu s/MiB':>10}")
            print(f"{'straight rz':22} {s['seconds']:8.2f} {mib / s['seconds']:7.2f} "
                  f"{s['term_cpu'] / mib:10.4f}")
            print(f"{'tsubame (own)':22} {t['seconds']:8.2f} {mib / t['seconds']:7.2f} "
                  f"{t['own_cpu'] / mib:10.4f}")
            print(f"{'  its helper rz':22} {'':8} {'':7} {t['helper_cpu'] / mib:10.4f}")
            speed = s["seconds"] / t["seconds"]
            cpu = t["own_cpu"] / s["term_cpu"] if s["term_cpu"] else float("inf")
            print(ratio_line("throughput tsubame/straight", speed, ">= 0.8", speed >= 0.8))
            print(ratio_line("cpu per MiB tsubame (own)/rz", cpu, "<= 0.5", cpu <= 0.5))
            failed |= speed < 0.8 or cpu > 0.5
        if "paced" in parts:
            if "unpaced" in parts:
                print()
            size = args.paced_kib * 1024
            src = os.path.join(work, "paced.bin")
            make_file(src, size, args.seed)
            s = straight(args, work, src, size, True)
            t = through_tsubame_paced(args, work, src, size)
            rate = args.pace / 10
            print(f"paced: {args.paced_kib} KiB download through pace_relay.py at {args.pace} "
                  f"bit/s ({rate:.0f} B/s)")
            print(f"{'':22} {'line s':>8} {'B/s':>7} {'wire/B':>7}")
            for label, r in (("straight rz", s), ("tsubame", t)):
                print(f"{label:22} {r['span']:8.2f} {size / r['span']:7.0f} "
                      f"{r['data_bytes'] / size:7.4f}")
            paced_ratio = s["span"] / t["span"]
            print(ratio_line("throughput tsubame/straight", paced_ratio, ">= 0.99",
                             paced_ratio >= 0.99))
            failed |= paced_ratio < 0.99
        return 1 if failed else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
