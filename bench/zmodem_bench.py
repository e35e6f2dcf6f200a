#!/usr/bin/env python3
"""B Plus side by side with ZMODEM, with the ratios TSUBAME/ZMODEM.

B Plus: the real tsubame in tmux (80x25), each transfer started with Alt-D or
Alt-U, against bplus-host (window 7, CRC, 1024-byte blocks offered; what is
agreed is tsubame's offer). ZMODEM: lrzsz's rz and sz with their defaults
(-q: no progress lines), 1024-byte subpackets and CRC-32 as they agree them.
The terminal's end is tsubame, or rz for a download and sz for an upload; the
host's end is bplus-host, or sz for a download and rz for an upload. Both
protocols move the same file of seeded random bytes, every received file is
compared with it.

(a) paced: --paced-kib KiB each way through pace_relay.py at --pace bit/s
    (10 bits a byte, both directions), the same relay for both protocols:
    the terminal's end on the relay's end A, the host's on end B; bplus-host's
    own pacing stays off. From the relay's deliveries: the line's busy span
    (B Plus: from tsubame's first byte, its answer to the host's ENQ, to the
    last byte before the host's result; ZMODEM: from the first byte either
    way after the terminal's end started to the last one before both have
    ended), the file's bytes
    over it as a fraction of the line's byte rate, the bytes that crossed in
    the data's direction per file byte and those that came back.
(b) unpaced: --big-mib MiB each way over a plain pty, the terminal's end on
    its master, the host's end on the slave (raw), as tsubame's exec: line
    has it: seconds (B Plus: from the key to the host's result; ZMODEM: from
    starting the terminal's end to both ends having ended), MiB/s;
    --unpaced-runs times each way, the protocols taking turns; the --json
    figures are those of the run with the median speed ratio.
Each host's end starts 0.5 s before the terminal's end starts or is told
to (the key); the bytes the host sends meanwhile are left out.
sz and rz run with serial_flush.c preloaded (unless --pty-flush): their flush
right after tcdrain on the way out keeps what they wrote, as on a serial
port, where a pty would drop sz's closing "OO" unread and leave rz waiting
out two 10 s timeouts (a race: most runs, not all).
Both: CPU seconds per MiB of each end (the scheduler's count for tsubame,
bplus-host and tmux; the ZMODEM programs' rusage), and of tmux for tsubame's
screen (ZMODEM draws none).

The paced transfers run side by side, and beside the unpaced ones (which
run one after the other), unless --serial.

usage: zmodem_bench.py --tsubame PATH --host PATH [--parts paced,unpaced]
       [--paced-kib 256] [--big-mib 64] [--pace 38400] [--seed 1] [--serial]
       [--unpaced-runs 3] [--pty-flush] [--json FILE]
"""
import json
import os
import pty
import shutil
import subprocess
import sys
import tempfile
import time
import tty

from transfer_bench import (Case, make_file, parse_transfer_arguments, run_side_by_side,
                            transfer_arguments)

HERE = os.path.dirname(os.path.abspath(__file__))
MIB = 1 << 20
HOST_FIRST = 0.5  # seconds the host's end runs alone, as a user starts rz or sz on the host first


class Relay:
    """pace_relay.py in a process of its own: end_a and end_b are its ptys."""

    def __init__(self, work, name, bps):
        self.log = os.path.join(work, f"{name}.relay")
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "pace_relay.py"),
                                      "--bps", str(bps), "--log", self.log],
                                     stdout=subprocess.PIPE, text=True)
        ends = self.proc.stdout.readline().split()
        if len(ends) != 2:
            self.proc.kill()
            raise RuntimeError("pace_relay.py did not start")
        self.end_a, self.end_b = ends

    def spawn(self, argv, cwd, stderr, end="b", env=None):
        fd = os.open(self.end_a if end == "a" else self.end_b, os.O_RDWR | os.O_NOCTTY)
        try:
            return subprocess.Popen(argv, stdin=fd, stdout=fd, stderr=stderr, cwd=cwd,
                                    env=env, start_new_session=True)
        finally:
            os.close(fd)

    def stop(self):
        """Ends the relay; its deliveries (seconds, "a" or "b", bytes)."""
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(10)
        out = []
        with open(self.log) as f:
            for line in f:
                t, d, n = line.split()
                out.append((float(t), d, int(n)))
        return out


def line_figures(deliveries, since, until, first_dir, data_dir):
    """The busy span of the line up to `until`, beginning at the first byte
    after `since` from first_dir (None: either way), and the bytes in
    data_dir and back."""
    seen = [e for e in deliveries if e[0] <= until]
    starts = [t for t, d, _ in seen if t >= since and (first_dir is None or d == first_dir)]
    if not starts:
        raise RuntimeError("nothing crossed the relay")
    start = starts[0]
    inside = [e for e in seen if e[0] >= start]
    end = inside[-1][0]
    data = sum(n for _, d, n in inside if d == data_dir)
    back = sum(n for _, d, n in inside if d != data_dir)
    before = sum(n for t, _, n in seen if t < start)
    return {"span": end - start, "data_bytes": data, "back_bytes": back,
            "before_bytes": before}


def same_file(got, want):
    with open(got, "rb") as a, open(want, "rb") as b:
        while True:
            x, y = a.read(MIB), b.read(MIB)
            if x != y:
                return False
            if not x:
                return True


class ZCase:
    """One ZMODEM transfer: sz and rz on the two ends of a line."""

    def __init__(self, args, work, direction, paced, src, size, tag=""):
        self.args, self.direction, self.paced, self.src, self.size = (args, direction, paced,
                                                                      src, size)
        self.name = f"zmodem-{tag}{direction}-{'paced' if paced else 'unpaced'}"
        self.dir = os.path.join(work, self.name)
        self.term_dir = os.path.join(self.dir, "terminal")
        self.host_dir = os.path.join(self.dir, "host")
        os.makedirs(self.term_dir)
        os.makedirs(self.host_dir)
        self.file_name = "DOWNLOAD.BIN" if direction == "download" else "UPLOAD.BIN"
        send_dir, self.recv_dir = ((self.host_dir, self.term_dir) if direction == "download"
                                   else (self.term_dir, self.host_dir))
        try:
            os.link(src, os.path.join(send_dir, self.file_name))
        except OSError:
            shutil.copyfile(src, os.path.join(send_dir, self.file_name))
        self.relay = None
        self.result = self.error = None
        self.key_time = self.result_time = None

    def run(self):
        try:
            self.result = self.measure()
        except Exception as e:  # reported in the table, the other runs go on
            self.error = f"{type(e).__name__}: {e}"

    def measure(self):
        send, recv = ["sz", "-q", self.file_name], ["rz", "-q"]
        term_argv, host_argv = (recv, send) if self.direction == "download" else (send, recv)
        err = open(os.path.join(self.dir, "stderr"), "w")
        env = dict(os.environ, LD_PRELOAD=self.args.shim) if self.args.shim else None
        procs = []
        try:
            # The host's end first: started together, each end's start-up can
            # discard what the other sent first, and both wait out a timeout.
            if self.relay:
                procs.append(self.relay.spawn(host_argv, self.host_dir, err, "b", env))
                time.sleep(HOST_FIRST)
                self.key_time = time.monotonic()
                procs.append(self.relay.spawn(term_argv, self.term_dir, err, "a", env))
            else:
                master, slave = pty.openpty()
                tty.setraw(slave)
                try:
                    procs.append(subprocess.Popen(host_argv, stdin=slave, stdout=slave,
                                                  stderr=err, cwd=self.host_dir, env=env,
                                                  start_new_session=True))
                    time.sleep(HOST_FIRST)
                    self.key_time = time.monotonic()
                    procs.append(subprocess.Popen(term_argv, stdin=master, stdout=master,
                                                  stderr=err, cwd=self.term_dir, env=env,
                                                  start_new_session=True))
                finally:
                    os.close(master)
                    os.close(slave)
            usage = self.wait(procs)
            self.result_time = time.monotonic()
        finally:
            for p in procs:
                if p.returncode is None:
                    p.kill()
                    p.wait()
            err.close()
        host, term = usage
        for (status, _, _), who in ((host, "host's end"), (term, "terminal's end")):
            if status != 0:
                raise RuntimeError(f"the {who} ended with status {status}")
        got = os.path.join(self.recv_dir, self.file_name)
        if not os.path.exists(got) or not same_file(got, self.src):
            raise RuntimeError(f"{got} differs from what was sent")
        return {"seconds": self.result_time - self.key_time,
                "term_cpu": term[1] + term[2], "term_sys": term[2],
                "host_cpu": host[1] + host[2]}

    def wait(self, procs):
        """Waits for both; (exit status, user s, sys s) of each."""
        rate = self.args.pace / 10 if self.paced else 1e6
        limit = time.monotonic() + self.size / rate * 1.5 + 60
        out = [None] * len(procs)
        while any(o is None for o in out):
            for i, p in enumerate(procs):
                if out[i] is None:
                    pid, status, ru = os.wait4(p.pid, os.WNOHANG)
                    if pid:
                        p.returncode = os.waitstatus_to_exitcode(status)
                        out[i] = (p.returncode, ru.ru_utime, ru.ru_stime)
            if time.monotonic() > limit:
                raise RuntimeError("no end in time")
            time.sleep(0.002)
        return out


def run_paced(case, work):
    """A paced case on a relay of its own; the line figures go into its result."""
    try:
        case.relay = Relay(work, case.name, case.args.pace)
    except Exception as e:
        case.error = f"{type(e).__name__}: {e}"
        return
    try:
        case.run()
    finally:
        deliveries = case.relay.stop()
    if case.error:
        return
    data_dir = "b" if case.direction == "download" else "a"  # a: terminal to host
    first = "a" if isinstance(case, Case) else None
    try:
        case.result.update(line_figures(deliveries, case.key_time, case.result_time, first,
                                        data_dir))
    except Exception as e:
        case.error = f"{type(e).__name__}: {e}"


def ends(case):
    if isinstance(case, Case):
        return "B Plus", "tsubame", "bplus-host"
    return ("ZMODEM", "rz", "sz") if case.direction == "download" else ("ZMODEM", "sz", "rz")


def cpu_figures(case):
    """CPU seconds of the terminal's end, of it in the kernel, of the host's
    end, of tmux (None for ZMODEM)."""
    r = case.result
    if isinstance(case, Case):
        return r["tsubame_fine"], r["tsubame_sys"], r["host_fine"], r["tmux_fine"]
    return r["term_cpu"], r["term_sys"], r["host_cpu"], None


def ratio(a, b):
    return f"{a / b:.2f}" if a is not None and b else "-"


def bplus_notes(pairs):
    """What B Plus agreed, and the host's count of resends and NAKs."""
    done = [bp for bp, _ in pairs if bp.result]
    if not done:
        return
    counts = []
    for bp in done:
        rep = bp.result["report"]
        resent = int(rep.get("resent", 0)) + int(rep.get("repeats", 0))
        naks = int(rep.get("naks", 0)) + int(rep.get("naks_sent", 0))
        counts.append(f"{bp.direction} resent {resent} naks {naks}")
    rep = done[0].result["report"]
    print(f"B Plus agreed: window {rep.get('window')}, {rep.get('check')}, blocks of "
          f"{int(rep.get('block', 0)) * 128} bytes; {', '.join(counts)}")


def paced_table(pairs, args):
    rate = args.pace / 10
    print(f"paced: {args.paced_kib} KiB of seeded random bytes each way through pace_relay.py "
          f"at {args.pace} bit/s = {rate:.0f} B/s both ways, the same relay for both protocols "
          f"(bplus-host's --pace off)")
    bplus_notes(pairs)
    print(f"{'direction':9} {'protocol':8} {'ends':17} {'line s':>7} {'B/s':>6} {'fraction':>8} "
          f"{'wire/B':>7} {'back B':>7} {'term cpu s/MiB':>14} {'host cpu s/MiB':>14} "
          f"{'tmux s/MiB':>10}")
    for bp, zm in pairs:
        rows = {}
        for c in (bp, zm):
            proto, term, host = ends(c)
            label = f"{term}|{host}"
            if c.error:
                print(f"{c.direction:9} {proto:8} {label:17} FAILED: {c.error}")
                continue
            r = c.result
            mib = c.size / MIB
            tc, _, hc, mc = cpu_figures(c)
            rows[proto] = (c.size / r["span"] / rate, r["data_bytes"] / c.size, tc / mib,
                           hc / mib, None if mc is None else mc / mib)
            fr, wire, tcm, hcm, mcm = rows[proto]
            print(f"{c.direction:9} {proto:8} {label:17} {r['span']:7.2f} "
                  f"{c.size / r['span']:6.0f} {fr:8.4f} {wire:7.4f} {r['back_bytes']:7d} "
                  f"{tcm:14.3f} {hcm:14.3f} {'-' if mcm is None else f'{mcm:.3f}':>10}")
        if len(rows) == 2:
            b, z = rows["B Plus"], rows["ZMODEM"]
            print(f"{bp.direction:9} {'B+/Z':8} {'ratio':17} {'':7} {'':6} {ratio(b[0], z[0]):>8} "
                  f"{ratio(b[1], z[1]):>7} {'':7} {ratio(b[2], z[2]):>14} "
                  f"{ratio(b[3], z[3]):>14} {'-':>10}")
    print("line s: the line's busy span; fraction: file bytes / (line s x line B/s); wire/B:\n"
          "bytes in the data's direction per file byte; back B: bytes the other way; cpu per\n"
          "MiB of the file, from the key to the result (ZMODEM: each program's life); B+/Z:\n"
          "the ratio TSUBAME/ZMODEM (cpu of the host's end: bplus-host over sz or rz)")


def unpaced_table(pairs, args):
    print(f"unpaced pty: {args.big_mib} MiB of seeded random bytes each way, the terminal's end "
          f"on the master, the host's on the slave")
    bplus_notes(pairs)
    print(f"{'direction':9} {'protocol':8} {'ends':17} {'seconds':>8} {'MiB/s':>7} "
          f"{'term cpu s/MiB':>14} {'of it sys':>9} {'host cpu s/MiB':>14} {'tmux s/MiB':>10}")
    for bp, zm in pairs:
        rows = {}
        for c in (bp, zm):
            proto, term, host = ends(c)
            label = f"{term}|{host}"
            if c.error:
                print(f"{c.direction:9} {proto:8} {label:17} FAILED: {c.error}")
                continue
            r = c.result
            mib = c.size / MIB
            tc, ts, hc, mc = cpu_figures(c)
            rows[proto] = (mib / r["seconds"], tc / mib, hc / mib)
            print(f"{c.direction:9} {proto:8} {label:17} {r['seconds']:8.2f} "
                  f"{mib / r['seconds']:7.2f} {tc / mib:14.3f} {ts / mib:9.3f} {hc / mib:14.3f} "
                  f"{'-' if mc is None else f'{mc / mib:.3f}':>10}")
        if len(rows) == 2:
            b, z = rows["B Plus"], rows["ZMODEM"]
            print(f"{bp.direction:9} {'B+/Z':8} {'ratio':17} {'':8} {ratio(b[0], z[0]):>7} "
                  f"{ratio(b[1], z[1]):>14} {'':9} {ratio(b[2], z[2]):>14} {'-':>10}")
    print("seconds: B Plus from the key to the host's result, ZMODEM from starting the\n"
          "terminal's end to both having ended; B+/Z: the ratio TSUBAME/ZMODEM")


def median_pairs(pairs):
    """Of each direction's runs, the pair whose speed ratio B Plus/ZMODEM is
    the median (the lower middle one of an even count)."""
    by_direction = {}
    for bp, zm in pairs:
        if bp.error or zm.error:
            continue
        speed = zm.result["seconds"] / bp.result["seconds"]
        by_direction.setdefault(bp.direction, []).append((speed, (bp, zm)))
    chosen = []
    for runs in by_direction.values():
        runs.sort(key=lambda r: r[0])
        chosen.append(runs[(len(runs) - 1) // 2][1])
    return chosen


def figures(pairs, paced, rate):
    """Each finished run's figures, by direction and protocol, for --json."""
    out = {}
    for pair in pairs:
        for c in pair:
            if c.error:
                continue
            r, mib = c.result, c.size / MIB
            tc, ts, hc, mc = cpu_figures(c)
            f = {"term_cpu_per_mib": tc / mib, "term_sys_per_mib": ts / mib,
                 "host_cpu_per_mib": hc / mib,
                 "tmux_cpu_per_mib": None if mc is None else mc / mib}
            if paced:
                f.update(span=r["span"], fraction=c.size / r["span"] / rate,
                         wire_per_byte=r["data_bytes"] / c.size)
            else:
                f.update(seconds=r["seconds"], mib_per_s=mib / r["seconds"])
            out.setdefault(c.direction, {})[ends(c)[0]] = f
    return out


def main():
    ap = transfer_arguments(__doc__, 256, "256 takes about 70 s")
    ap.add_argument("--pty-flush", action="store_true",
                    help="sz and rz without serial_flush.c: a pty's flush as it is")
    ap.add_argument("--unpaced-runs", type=int, default=3,
                    help="unpaced runs each way; the goal table takes the median ratio's")
    ap.add_argument("--json", help="the figures also as JSON into this file")
    args, parts = parse_transfer_arguments(ap)
    for prog in ("sz", "rz"):
        if not shutil.which(prog):
            print(f"{prog} is not installed (Debian: lrzsz)", file=sys.stderr)
            return 1

    work = tempfile.mkdtemp(prefix="tsubame-zmodem-")
    try:
        args.shim = None
        if not args.pty_flush:
            args.shim = os.path.join(work, "serial_flush.so")
            subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", args.shim,
                            os.path.join(HERE, "serial_flush.c"), "-ldl"], check=True)
        paced, unpaced = [], []
        if "paced" in parts:
            src = os.path.join(work, "paced.bin")
            make_file(src, args.paced_kib * 1024, args.seed)
            for d in ("download", "upload"):
                paced.append((Case(args, work, d, True, src, args.paced_kib * 1024,
                                   tag="bplus-"),
                              ZCase(args, work, d, True, src, args.paced_kib * 1024)))
        if "unpaced" in parts:
            src = os.path.join(work, "big.bin")
            make_file(src, args.big_mib * MIB, args.seed)
            # The runs of one direction alternate between the protocols, so
            # that a busy spell of the machine falls on both alike.
            for run in range(args.unpaced_runs):
                for d in ("download", "upload"):
                    unpaced.append((Case(args, work, d, False, src, args.big_mib * MIB,
                                         tag=f"bplus-{run}-"),
                                    ZCase(args, work, d, False, src, args.big_mib * MIB,
                                          tag=f"{run}-")))
        paced_cases = [c for pair in paced for c in pair]
        unpaced_cases = [c for pair in unpaced for c in pair]
        run_side_by_side([lambda c=c: run_paced(c, work) for c in paced_cases],
                         [c.run for c in unpaced_cases], args.serial)
        if paced:
            paced_table(paced, args)
        if paced and unpaced:
            print()
        if unpaced:
            unpaced_table(unpaced, args)
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"paced": figures(paced, True, args.pace / 10),
                           "unpaced": figures(median_pairs(unpaced), False, 0)}, f, indent=1)
        return 1 if any(c.error for c in paced_cases + unpaced_cases) else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
