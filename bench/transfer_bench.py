#!/usr/bin/env python3
"""B Plus transfer figures: the real tsubame in tmux (80x25), each transfer
started with Alt-D (download) or Alt-U (upload) as a user would start it,
bplus-host as COM1 through an exec: line. The parameters are the ones tsubame
offers (the host offers the most: window 7, CRC, 1024-byte blocks, so what
is agreed is tsubame's offer). The files are seeded random bytes, like
compressed archives: 6 of the 256 byte values are masked on the wire.

(a) paced: a download and an upload of --paced-kib KiB over a line paced at
    --pace bit/s (10 bits a byte). The throughput is file bytes over the data
    phase as a fraction of the line's byte rate. The data phase runs from the
    first data packet to the last one's end, read from the host's trace:
    download, from the host sending the first data packet to its having the
    acknowledgement of the last; upload, from the host having the TI packet
    whole (the first data packet comes right behind it) to its having the
    last data packet whole. Also: the ceiling the framing and the masking
    leave (file bytes over the data packets' wire bytes), the line's use in
    the data phase (wire bytes over what the line could carry), and the whole
    session from tsubame's first answer to the end.
(b) unpaced: a download and an upload of --big-mib MiB over an unpaced pty,
    timed from the key to the host's result: MiB/s, CPU seconds per MiB of
    tsubame, of bplus-host and of tmux.

Both paced transfers run side by side, and beside the unpaced ones (which
run one after the other), unless --serial.

usage: transfer_bench.py --tsubame PATH --host PATH [--parts paced,unpaced]
       [--paced-kib 1024] [--big-mib 64] [--pace 38400] [--seed 1] [--serial]
"""
import argparse
import binascii
import os
import random
import re
import shlex
import shutil
import sys
import tempfile
import threading
import time

from terminal_bench import TICKS, Terminal, cpu_seconds_fine, cpu_times

ETX = 0x03
MASKED = frozenset([0x03, 0x05, 0x10, 0x11, 0x13, 0x15])  # the quote set tsubame offers
BLOCK = 1024
FIRST_WAIT = 10.0  # seconds for tsubame and the host to start


def make_file(path, size, seed):
    rng = random.Random(seed)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 1 << 20)
            f.write(rng.randbytes(n))
            left -= n


def masked_len(data):
    return len(data) + sum(1 for b in data if b in MASKED)


def frame_len(digit, chunk):
    """Wire bytes of a data packet: DLE B digit, "N" and the data masked, ETX,
    the CRC (over the digit, the data and ETX, from FFFFh) masked."""
    crc = binascii.crc_hqx(bytes([digit]) + b"N" + chunk + bytes([ETX]), 0xFFFF)
    return 3 + masked_len(b"N" + chunk) + 1 + masked_len(bytes([crc >> 8, crc & 0xFF]))


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def gone(pid):
    """True once a process has ended (a zombie nobody reaps counts)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def user_sys(pid):
    """User and kernel CPU seconds of a live process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) / TICKS, int(fields[12]) / TICKS


def read_report(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return None


def report_fields(line):
    return dict(m.groups() for m in re.finditer(r"(\w+)=(\S+)", line))


TRACE_LINE = re.compile(r"^\s*([\d.]+) (.*)$")
SEND = re.compile(r"send packet (\d) type (.), (\d+) data bytes, (\d+) on the wire")
ACK = re.compile(r"ack (\d): \d+ outstanding")
ACCEPT = re.compile(r"accept packet (\d) type (.), (\d+) bytes")


def read_trace(path):
    events = []
    with open(path) as f:
        for line in f:
            m = TRACE_LINE.match(line)
            if m:
                events.append((float(m.group(1)), m.group(2)))
    return events


def next_digit(d):
    return ord("0") if d == ord("9") else d + 1


def paced_download_phase(events):
    """Start and end of the data phase, and the data packets' wire bytes
    (resends included) and digits, from a download's trace."""
    sends = [(t, m) for t, text in events if (m := SEND.match(text))]
    data = [(t, m) for t, m in sends if m.group(2) == "N"]
    if not data:
        raise RuntimeError("no data packets in the trace")
    start, last = data[0][0], data[-1]
    last_digit = ord(last[1].group(1))
    end = None
    for t, text in events:
        m = ACK.match(text)
        if t >= last[0] and m and ord(m.group(1)) in (last_digit, next_digit(last_digit)):
            end = t
            break
    if end is None:
        raise RuntimeError("the last data packet was never acknowledged")
    wire = sum(int(m.group(4)) for _, m in data)
    return start, end, wire


def paced_upload_phase(events, src):
    """The same for an upload; the wire bytes come from the file and the
    digits the host accepted (the host does not count what it reads)."""
    accepts = [(t, m) for t, text in events if (m := ACCEPT.match(text))]
    info = [t for t, m in accepts if m.group(2) == "T" and int(m.group(3)) > 2]
    data = [(t, ord(m.group(1))) for t, m in accepts if m.group(2) == "N"]
    if not info or not data:
        raise RuntimeError("no TI or no data packets in the trace")
    wire = 0
    with open(src, "rb") as f:
        for _, digit in data:
            wire += frame_len(digit, f.read(BLOCK))
    return info[0], data[-1][0], wire


def session_span(events):
    ready = [t for t, text in events if text == "ready answer"]
    done = [t for t, text in events if text.startswith("result: ")]
    return ready[0], done[0]


class Case:
    """One transfer: tsubame in its own tmux, the host on its exec: line, or
    with a relay (an object with end_a, end_b and spawn(argv, cwd, stderr))
    tsubame on the relay's end A and the host on end B, the relay pacing
    the line instead of the host."""

    def __init__(self, args, work, direction, paced, src, size, relay=None, tag=""):
        self.args, self.direction, self.paced, self.src, self.size = (args, direction, paced,
                                                                      src, size)
        self.relay = relay
        self.name = f"{tag}{direction}-{'paced' if paced else 'unpaced'}"
        self.dir = os.path.join(work, self.name)
        self.home = os.path.join(self.dir, "home")
        self.files = os.path.join(self.dir, "files")  # tsubame's current directory
        os.makedirs(self.home)
        os.makedirs(self.files)
        with open(os.path.join(self.home, "TSUBAME.CNF"), "w") as f:
            f.write("PORT 0\nBAUD 38400\nHOSTCODE SJIS\n")  # as a board's line, exec: or not
        self.report = os.path.join(self.dir, "report")
        self.trace = os.path.join(self.dir, "trace")
        self.file_name = "DOWNLOAD.BIN" if direction == "download" else "UPLOAD.BIN"
        self.out = os.path.join(self.dir, "received.bin")
        self.result = None
        self.error = None
        self.key_time = self.result_time = None  # time.monotonic()

    def host_argv(self):
        a = self.args
        cmd = [a.host, "--mode", self.direction]
        if self.direction == "download":
            cmd += [self.src, "--name", self.file_name]
        else:
            cmd += [self.file_name, "--out", self.out]
            given = os.path.join(self.files, self.file_name)
            if not os.path.exists(given):
                try:
                    os.link(self.src, given)
                except OSError:
                    shutil.copyfile(self.src, given)
        cmd += ["--window", "7", "--check", "crc", "--block-size", "8", "--report", self.report]
        if self.paced and not self.relay:
            cmd += ["--pace", str(a.pace)]
        if self.paced:
            cmd += ["--trace", self.trace]
        return cmd

    def host_command(self):
        return "exec " + shlex.join(self.host_argv())

    def run(self):
        try:
            self.result = self.measure()
        except Exception as e:  # reported in the table, the other runs go on
            self.error = f"{type(e).__name__}: {e}"

    def measure(self):
        line = self.relay.end_a if self.relay else "exec:" + self.host_command()
        env = {"TSUBAME_HOME": self.home, "TSUBAME_COM1": line, "TSUBAME_LOCK_DIR": self.dir}
        command = (f"cd {shlex.quote(self.files)} && exec {shlex.quote(self.args.tsubame)} "
                   f"2> {shlex.quote(os.path.join(self.dir, 'stderr'))}")
        t = Terminal("tsubame", self.dir, command, None, env)
        host = host_proc = None
        try:
            pid = t.program_pid("tsubame")
            if self.relay:
                with open(os.path.join(self.dir, "host-stderr"), "w") as err:
                    host_proc = self.relay.spawn(self.host_argv(), self.dir, err)
                host = host_proc.pid
            else:
                host = self.wait_host(pid)
            time.sleep(0.5)  # the first screen drawn
            procs = (pid, host, t.tmux_pid)
            c0, h0, m0 = user_sys(pid), user_sys(host), cpu_times(t.tmux_pid)[0]
            f0 = [cpu_seconds_fine(p) for p in procs]
            start = self.key_time = time.monotonic()
            t.tmux("send-keys", "M-d" if self.direction == "download" else "M-u")
            line = self.wait_result(start, t)
            self.result_time = time.monotonic()
            seconds = self.result_time - start
            c1, h1, m1 = user_sys(pid), user_sys(host), cpu_times(t.tmux_pid)[0]
            f1 = [cpu_seconds_fine(p) for p in procs]
            if not line.startswith("ok"):
                raise RuntimeError(f"host: {line}")
            self.check_file()
            r = {"seconds": seconds, "report": report_fields(line),
                 "tsubame_user": c1[0] - c0[0], "tsubame_sys": c1[1] - c0[1],
                 "host_cpu": h1[0] + h1[1] - h0[0] - h0[1], "tmux_cpu": m1 - m0,
                 # the scheduler's counts, for figures too small for clock ticks
                 "tsubame_fine": f1[0] - f0[0], "host_fine": f1[1] - f0[1],
                 "tmux_fine": f1[2] - f0[2]}
            if self.paced:
                r.update(self.paced_figures())
            return r
        finally:
            t.stop()
            # The host writes its report once more on the way out: not into
            # a directory being removed.
            deadline = time.time() + 10
            while host and not gone(host) and time.time() < deadline:
                time.sleep(0.05)
            if host_proc:
                if host_proc.poll() is None:
                    host_proc.kill()
                host_proc.wait()

    def wait_host(self, pid):
        deadline = time.time() + FIRST_WAIT
        while time.time() < deadline:
            for c in children(pid):
                if comm(c) == "bplus-host":
                    return c
            time.sleep(0.02)
        raise RuntimeError("bplus-host did not start")

    def wait_result(self, start, t):
        rate = self.args.pace / 10 if self.paced else 1e6
        limit = self.size / rate * 1.5 + 60
        while time.monotonic() - start < limit:
            line = read_report(self.report)
            if line:
                return line
            time.sleep(0.005)
        raise RuntimeError(f"no result after {limit:.0f} s; the screen:\n"
                           f"{t.tmux('capture-pane', '-p')}")

    def check_file(self):
        got = (os.path.join(self.files, self.file_name) if self.direction == "download" else
               self.out)
        deadline = time.time() + 10
        while time.time() < deadline:
            if os.path.exists(got) and os.path.getsize(got) == self.size:
                break
            time.sleep(0.05)
        with open(got, "rb") as a, open(self.src, "rb") as b:
            while True:
                x, y = a.read(1 << 20), b.read(1 << 20)
                if x != y:
                    raise RuntimeError(f"{got} differs from what was sent")
                if not x:
                    return

    def paced_figures(self):
        events = read_trace(self.trace)
        if self.direction == "download":
            start, end, wire = paced_download_phase(events)
        else:
            start, end, wire = paced_upload_phase(events, self.src)
        ready, done = session_span(events)
        return {"phase": end - start, "wire": wire, "session": done - ready}


def paced_table(cases, args):
    rate = args.pace / 10
    print(f"paced: {args.paced_kib} KiB of random bytes each way over a line paced at "
          f"{args.pace} bit/s = {rate:.0f} B/s")
    agreed = next((c.result["report"] for c in cases if c.result), None)
    if agreed:
        print(f"agreed: window {agreed.get('window')}, {agreed.get('check')}, blocks of "
              f"{int(agreed.get('block', 0)) * 128} bytes")
    print(f"{'direction':10} {'packets':>7} {'data s':>8} {'B/s':>7} {'fraction':>8} "
          f"{'ceiling':>8} {'line use':>8} {'masking':>8} {'framing':>8} {'session':>8} "
          f"{'resent':>6} {'naks':>5} {'tsubame cpu s':>13}  >= 0.96")
    for c in cases:
        if c.error:
            print(f"{c.direction:10} FAILED: {c.error}")
            continue
        r = c.result
        rep = r["report"]
        packets = -(-c.size // BLOCK)
        fraction = c.size / r["phase"] / rate
        with open(c.src, "rb") as f:
            masking = sum(masked_len(f.read(1 << 20)) for _ in range(-(-c.size // (1 << 20))))
        masking -= c.size
        framing = r["wire"] - c.size - masking
        # The host's resends, and the peer's packets that came again.
        resent = int(rep.get("resent", 0)) + int(rep.get("repeats", 0))
        naks = int(rep.get("naks", 0)) + int(rep.get("naks_sent", 0))
        print(f"{c.direction:10} {packets:7d} {r['phase']:8.2f} {c.size / r['phase']:7.0f} "
              f"{fraction:8.4f} {c.size / r['wire']:8.4f} {r['wire'] / r['phase'] / rate:8.4f} "
              f"{100 * masking / c.size:7.2f}% {100 * framing / c.size:7.2f}% "
              f"{c.size / r['session'] / rate:8.4f} {resent:6d} {naks:5d} "
              f"{r['tsubame_user'] + r['tsubame_sys']:13.2f}  "
              f"{'yes' if fraction >= 0.96 else 'NO'}")
    print("fraction: file bytes / (data-phase seconds x line B/s); ceiling: file bytes / the\n"
          "data packets' wire bytes; line use: wire bytes / what the line carries in the data\n"
          "phase; masking, framing: extra wire bytes per file byte; session: the same fraction\n"
          "from tsubame's first answer to the host's result")


def unpaced_table(cases, args):
    print(f"unpaced pty: {args.big_mib} MiB of random bytes each way, timed from the key to "
          f"the host's result")
    print(f"{'direction':10} {'seconds':>8} {'MiB/s':>7} {'tsubame cpu s':>13} {'of it sys':>9} "
          f"{'cpu s/MiB':>9} {'host cpu s':>10} {'host s/MiB':>10} {'tmux cpu s':>10}")
    for c in cases:
        if c.error:
            print(f"{c.direction:10} FAILED: {c.error}")
            continue
        r = c.result
        mib = c.size / (1 << 20)
        cpu = r["tsubame_user"] + r["tsubame_sys"]
        print(f"{c.direction:10} {r['seconds']:8.2f} {mib / r['seconds']:7.2f} {cpu:13.2f} "
              f"{r['tsubame_sys']:9.2f} {cpu / mib:9.3f} {r['host_cpu']:10.2f} "
              f"{r['host_cpu'] / mib:10.3f} {r['tmux_cpu']:10.2f}")


def transfer_arguments(doc, paced_kib, paced_note):
    """The options both transfer benchmarks take."""
    ap = argparse.ArgumentParser(description=doc.split("\n\nusage:")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tsubame", required=True)
    ap.add_argument("--host", required=True, help="the bplus-host program")
    ap.add_argument("--parts", default="paced,unpaced", help="paced, unpaced or both")
    ap.add_argument("--paced-kib", type=int, default=paced_kib,
                    help=f"size of the paced transfers ({paced_note})")
    ap.add_argument("--big-mib", type=int, default=64, help="size of the unpaced transfers")
    ap.add_argument("--pace", type=int, default=38400, help="bit/s of the paced line")
    ap.add_argument("--seed", type=int, default=1, help="seed of the random file")
    ap.add_argument("--serial", action="store_true", help="one transfer at a time")
    return ap


def parse_transfer_arguments(ap):
    """The options, the parts asked for, and the programs' full paths."""
    args = ap.parse_args()
    parts = set(args.parts.split(","))
    if not parts <= {"paced", "unpaced"}:
        ap.error("--parts takes paced, unpaced or both")
    args.tsubame, args.host = os.path.abspath(args.tsubame), os.path.abspath(args.host)
    return args, parts


def main():
    args, parts = parse_transfer_arguments(
        transfer_arguments(__doc__, 1024, "1024 takes about 5 minutes"))

    work = tempfile.mkdtemp(prefix="tsubame-xfer-")
    try:
        paced, unpaced = [], []
        if "paced" in parts:
            src = os.path.join(work, "paced.bin")
            make_file(src, args.paced_kib * 1024, args.seed)
            paced = [Case(args, work, d, True, src, args.paced_kib * 1024)
                     for d in ("download", "upload")]
        if "unpaced" in parts:
            src = os.path.join(work, "big.bin")
            make_file(src, args.big_mib << 20, args.seed)
            unpaced = [Case(args, work, d, False, src, args.big_mib << 20)
                       for d in ("download", "upload")]
        run_side_by_side([c.run for c in paced], [c.run for c in unpaced], args.serial)
        if paced:
            paced_table(paced, args)
        if paced and unpaced:
            print()
        if unpaced:
            unpaced_table(unpaced, args)
        return 1 if any(c.error for c in paced + unpaced) else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run_side_by_side(paced, unpaced, serial):
    """Runs the paced runs side by side (they mostly wait on the line) while
    the unpaced ones, which use the CPU, go one after the other; with serial
    everything goes one after the other."""
    if serial:
        for run in paced + unpaced:
            run()
        return
    threads = [threading.Thread(target=run) for run in paced]
    for th in threads:
        th.start()
    for run in unpaced:
        run()
    for th in threads:
        th.join()


if __name__ == "__main__":
    sys.exit(main())
