#!/usr/bin/env python3
"""Received-text display and idle CPU, TSUBAME side by side with picocom and
tio (each peer that is installed), with the ratios TSUBAME/peer.

(a) burst: 32 MiB of 79-column text lines (ASCII with Shift-JIS mixed in)
    from a host into the terminal running in tmux (80x25) through a pty,
    timed until every byte is in the terminal's log file; the terminal's CPU
    seconds and tmux's.
    TSUBAME runs it twice: as the plain terminal (ANSI 0), and as the ANSI
    terminal (ANSI 1) with the same text in colours (SGR changes around
    each line's two halves), side by side in the one run.
(b) idle: CPU seconds each terminal uses attached to a quiet line for 10 s,
    and its wake-ups per second over that spell (the context switches of
    its threads, voluntary and not, from /proc/PID/task/*/status).
(c) first: the time from starting the terminal (its command released in a
    waiting tmux pane) until tmux receives the line that the host sends as
    soon as the terminal opens its pty (the pty's master stops reporting a
    hang-up), seen through a tmux control client; the median of --first-runs
    runs. A line the terminal missed is sent again every 0.2 s.
Every terminal gets a pty of its own as its line, in raw mode, 38400 bit/s
and hardware flow control asked for (a pty ignores both), and logs what it
receives to a file: the burst ends when the log holds every byte.

usage: terminal_bench.py --tsubame PATH [--mib 32] [--idle 10] [--first-runs 5]
       [--json FILE]
"""
import argparse
import itertools
import json
import os
import pty
import re
import select
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import tty

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_times(pid):
    """CPU seconds used so far, and the part of them spent in the kernel."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS, int(fields[12]) / TICKS


def cpu_seconds(pid):
    return cpu_times(pid)[0]


def cpu_seconds_fine(pid):
    """CPU seconds used so far to the nanosecond (the scheduler's count), for
    the idle figure, which clock ticks of 10 ms would round to nothing or one."""
    try:
        with open(f"/proc/{pid}/schedstat") as f:
            return int(f.read().split()[0]) / 1e9
    except OSError:
        return cpu_seconds(pid)


def wakeups(pid):
    """Context switches of every thread of the process so far."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def measure(pid, tmux_pid, run):
    """Runs the burst; its seconds, the terminal's CPU and kernel seconds, tmux's CPU."""
    (c0, s0), m0 = cpu_times(pid), cpu_seconds(tmux_pid)
    secs = run()
    (c1, s1), m1 = cpu_times(pid), cpu_seconds(tmux_pid)
    return secs, c1 - c0, s1 - s0, m1 - m0


def make_burst(mib, colours=False):
    line_ascii = b"The quick brown fox jumps over the lazy dog 0123 "
    line_sjis = "日本語の行です：ｶﾀｶﾅ混在".encode("cp932")
    body = line_ascii + line_sjis
    body += b"." * (78 - len(body))
    # 78 bytes and a digit: 79 columns, ending with CR LF.
    if colours:
        half = len(line_ascii)
        lines = [b"\x1b[3%dm" % (i % 8) + body[:half] + b"\x1b[1;4%dm" % ((i + 3) % 8)
                 + body[half:] + b"\x1b[0m%d\r\n" % (i % 10) for i in range(1000)]
    else:
        lines = [body + b"%d\r\n" % (i % 10) for i in range(1000)]
    block = b"".join(lines)
    reps = (mib * 1024 * 1024) // len(block)
    return block, reps


class Terminal:
    def __init__(self, name, work, command, log_path, env):
        self.name, self.work, self.log = name, work, log_path
        self.sock = os.path.join(work, f"{name}.sock")
        self.env = dict(os.environ, LC_ALL="C.UTF-8", TERM="xterm-256color", **env)
        self.env.pop("TMUX", None)
        subprocess.run(["tmux", "-S", self.sock, "-f", "/dev/null", "-u", "new-session", "-d",
                        "-x", "80", "-y", "25", command], env=self.env, check=True)
        self.tmux_pid = int(self.tmux("display-message", "-p", "#{pid}"))
        self.pane_pid = int(self.tmux("display-message", "-p", "#{pane_pid}"))

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.sock, "-f", "/dev/null", *args], env=self.env,
                              check=True, capture_output=True, text=True).stdout.strip()

    def program_pid(self, exe_name):
        deadline = time.time() + 10
        while time.time() < deadline:
            out = subprocess.run(["pgrep", "-P", str(self.pane_pid)], capture_output=True,
                                 text=True).stdout.split()
            for pid in [str(self.pane_pid)] + out:
                try:
                    with open(f"/proc/{pid}/comm") as f:
                        if f.read().strip() == exe_name:
                            return int(pid)
                except OSError:
                    pass
            time.sleep(0.05)
        raise RuntimeError(f"{exe_name} did not start: {self.tmux('capture-pane', '-p')}")

    def stop(self):
        subprocess.run(["tmux", "-S", self.sock, "kill-server"], env=self.env, capture_output=True)


def host_pty():
    master, slave = pty.openpty()
    tty.setraw(slave)
    return master, slave, os.ttyname(slave)


def send_burst(master, block, reps, log_path, total):
    os.set_blocking(master, False)
    start = time.time()
    sent = 0
    view = memoryview(block)
    off = 0
    for _ in range(reps):
        off = 0
        while off < len(block):
            select.select([], [master], [], 5)
            try:
                n = os.write(master, view[off:off + 65536])
            except BlockingIOError:
                continue
            off += n
            sent += n
            drain(master)
    while True:
        drain(master)
        size = os.path.getsize(log_path) if os.path.exists(log_path) else 0
        if size >= total:
            break
        if time.time() - start > 600:
            raise RuntimeError(f"log has {size} of {total} bytes after 600 s")
        time.sleep(0.01)
    return time.time() - start


def drain(master):
    try:
        while os.read(master, 65536):
            pass
    except (BlockingIOError, OSError):
        pass


def run_terminal(name, command, env, log, master, args, block, reps, total, work):
    """Runs one terminal in tmux on the pty's slave: the burst, then idle."""
    t = Terminal(name, work, command, log, env)
    try:
        pid = t.program_pid(name)
        time.sleep(0.5)
        burst = measure(pid, t.tmux_pid, lambda: send_burst(master, block, reps, log, total))
        i0, w0, t0 = cpu_seconds_fine(pid), wakeups(pid), time.monotonic()
        time.sleep(args.idle)
        idle = cpu_seconds_fine(pid) - i0
        idle_wakeups = (wakeups(pid) - w0) / (time.monotonic() - t0)
        return burst, idle, idle_wakeups
    finally:
        t.stop()


def tsubame_home(work, tag, ansi, log):
    home = os.path.join(work, f"home{tag}")
    os.makedirs(home, exist_ok=True)
    with open(os.path.join(home, "TSUBAME.CNF"), "w") as f:
        f.write(f"PORT 0\nBAUD 38400\nCTSRTS 1\nANSI {ansi}\nLOGFILE \"{log}\"\n")
    return home


def run_tsubame(args, work, block, reps, total, ansi=0):
    log = os.path.join(work, f"tsubame{ansi}.log")
    home = tsubame_home(work, ansi, ansi, log)
    master, slave, path = host_pty()
    try:
        return run_terminal("tsubame", shlex.quote(args.tsubame),
                            {"TSUBAME_HOME": home, "TSUBAME_COM1": path}, log, master,
                            args, block, reps, total, work)
    finally:
        os.close(master)
        os.close(slave)


FIRST_LINE = b"first line from the host 7Q"
OCTAL = re.compile(rb"\\([0-7]{3})")


def control_output(line):
    """The bytes of a tmux control client's %output line, or None."""
    if not line.startswith(b"%output "):
        return None
    text = line.rstrip(b"\n").split(b" ", 2)
    if len(text) < 3:
        return b""
    return OCTAL.sub(lambda m: bytes([int(m.group(1), 8)]), text[2])


class Control:
    """A tmux control client: commands in, the pane's output as it comes."""

    def __init__(self, t):
        self.proc = subprocess.Popen(["tmux", "-S", t.sock, "-f", "/dev/null", "-C", "attach"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=t.env)
        self.fd = self.proc.stdout.fileno()
        self.rest = b""

    def command(self, text):
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()

    def lines(self, timeout):
        """The whole lines that came within `timeout` seconds."""
        r, _, _ = select.select([self.fd], [], [], timeout)
        if not r:
            return []
        data = os.read(self.fd, 65536)
        if not data:
            raise RuntimeError("the tmux control client ended")
        *whole, self.rest = (self.rest + data).split(b"\n")
        return whole

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def first_byte_once(name, setup, work, run):
    """Seconds from releasing the terminal's command in a waiting tmux pane
    until tmux has the host's first line; setup(line path) gives the command
    and the environment."""
    master, slave, path = host_pty()
    os.set_blocking(master, False)
    os.close(slave)  # the master reports a hang-up until the terminal opens the line
    command, env = setup(path)
    t = Terminal(f"{name}-first{run}", work, f"read go; exec {command}", None, env)
    ctl = None
    try:
        ctl = Control(t)
        ctl.command("display-message -p ready")
        deadline = time.monotonic() + 10
        while not any(line.startswith(b"%end") for line in ctl.lines(0.5)):
            if time.monotonic() > deadline:
                raise RuntimeError("the tmux control client did not answer")
        poller = select.poll()
        poller.register(master, select.POLLIN)
        start = time.monotonic()
        ctl.command("send-keys Enter")
        while any(ev & select.POLLHUP for _, ev in poller.poll(0)):
            if time.monotonic() - start > 10:
                raise RuntimeError(f"{name} did not open its line")
            time.sleep(0.0002)
        os.write(master, FIRST_LINE + b"\r\n")
        sent = time.monotonic()
        seen = b""
        while True:
            now = time.monotonic()
            if now - start > 10:
                raise RuntimeError(f"{name} did not show the host's line")
            if now - sent > 0.2:  # missed: the figure keeps counting
                os.write(master, FIRST_LINE + b"\r\n")
                sent = now
            drain(master)
            for line in ctl.lines(0.05):
                got = control_output(line)
                if got:
                    seen += got
                    if FIRST_LINE in seen:
                        return time.monotonic() - start
    finally:
        if ctl:
            ctl.stop()
        t.stop()
        os.close(master)


def first_byte(name, setup, work, runs):
    return statistics.median(first_byte_once(name, setup, work, i) for i in range(runs))


# Peers: the program's name (as /proc shows it) and its command line for a
# log file and a line.
PEERS = {
    "picocom": lambda log, line: f"picocom -q -b 38400 --flow h --logfile {log} {line}",
    "tio": lambda log, line: f"tio --mute -b 38400 -f hard --log --log-file {log} {line}",
}


def run_peer(name, args, work, block, reps, total):
    log = os.path.join(work, f"{name}.log")
    master, slave, path = host_pty()
    cmd = PEERS[name](shlex.quote(log), shlex.quote(path))
    try:
        return run_terminal(name, cmd, {}, log, master, args, block, reps, total, work)
    finally:
        os.close(master)
        os.close(slave)


def first_setups(args, work):
    """For each terminal of the first-line figure: setup(line path) giving
    its command and environment."""
    # A new log file for every start: emptying the log of the run before,
    # still unwritten, would make the file system write it out first (ext4
    # does on a truncation), which is not what a start costs.
    runs = itertools.count()

    def fresh_log(name):
        return os.path.join(work, f"first-{name}-{next(runs)}.log")

    def tsubame(path):
        log = fresh_log("tsubame")
        home = tsubame_home(work, "-" + os.path.basename(log)[:-4], 0, log)
        return shlex.quote(args.tsubame), {"TSUBAME_HOME": home, "TSUBAME_COM1": path}

    setups = {"tsubame": tsubame}
    if shutil.which("picocom"):
        setups["picocom"] = lambda path: (
            PEERS["picocom"](shlex.quote(fresh_log("picocom")), shlex.quote(path)), {})
    return setups


def ratio(a, b):
    return f"{a / b:.2f}" if b > 0 else "-"


def print_tables(results, total_mib, args, sizes):
    mib = total_mib
    print(f"burst: {mib:.1f} MiB of 79-column lines into an 80x25 tmux through a pty; "
          f"idle: {args.idle:g} s on a quiet line")
    print(f"{'terminal':12} {'seconds':>8} {'MiB/s':>8} {'cpu s':>8} {'of it sys':>10} "
          f"{'cpu s/MiB':>10} {'tmux cpu s':>11} {'idle cpu ms/10s':>16} {'idle wake/s':>11}")
    for name, ((secs, cpu, sys_cpu, tmux_cpu), idle, _) in results.items():
        idle10 = idle * 10.0 / args.idle
        mib = sizes.get(name, total_mib)
        print(f"{name:12} {secs:8.2f} {mib / secs:8.1f} {cpu:8.2f} {sys_cpu:10.2f} "
              f"{cpu / mib:10.3f} {tmux_cpu:11.2f} {idle10 * 1000:16.3f} "
              f"{results[name][2]:11.2f}")
    if "tsubame ansi" in results:
        (ts, tc, _, tm), _, _ = results["tsubame"]
        (a_s, a_c, _, a_m), _, _ = results["tsubame ansi"]
        print(f"ANSI 1 (colours) over ANSI 0: time {ratio(a_s, ts)}, cpu {ratio(a_c, tc)}, "
              f"tmux cpu {ratio(a_m, tm)} (goal: time within 1.30)")
    peers = [p for p in results if not p.startswith("tsubame")]
    if not peers:
        print("neither picocom nor tio is installed: no side-by-side figures")
        return
    (ts, tc, _, tm), ti, _ = results["tsubame"]
    print(f"{'tsubame/':10} {'time':>8} {'MiB/s':>8} {'cpu s':>8} {'tmux cpu s':>11} "
          f"{'idle cpu':>9}")
    for p in peers:
        (ps, pc, _, pm), pi, _ = results[p]
        print(f"{p:10} {ratio(ts, ps):>8} {ratio(ps, ts):>8} {ratio(tc, pc):>8} "
              f"{ratio(tm, pm):>11} {ratio(ti, pi):>9}")
    print("MiB/s: tsubame's over the peer's; the others: tsubame's seconds over the peer's;\n"
          "-: the peer's figure is 0 (no CPU the scheduler counted)")


def print_first(first, args):
    print(f"first line: the host's first line in tmux after the terminal's start, median of "
          f"{args.first_runs} runs")
    for name, secs in first.items():
        print(f"{name:12} {secs * 1000:8.1f} ms")
    if "tsubame" in first and "picocom" in first:
        print(f"tsubame/picocom {ratio(first['tsubame'], first['picocom'])}")


def write_json(path, results, first, sizes, total_mib, idle_seconds):
    out = {"burst": {}, "idle": {}, "first": first}
    for name, ((secs, cpu, sys_cpu, tmux_cpu), idle, wake) in results.items():
        out["burst"][name] = {"seconds": secs, "cpu": cpu, "sys": sys_cpu, "tmux_cpu": tmux_cpu,
                              "mib": sizes.get(name, total_mib)}
        out["idle"][name] = {"cpu_per_s": idle / idle_seconds, "wakeups_per_s": wake}
    with open(path, "w") as f:
        json.dump(out, f, indent=1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tsubame", required=True)
    ap.add_argument("--mib", type=int, default=32)
    ap.add_argument("--idle", type=float, default=10.0)
    ap.add_argument("--first-runs", type=int, default=5,
                    help="runs of the first-line figure (0: left out)")
    ap.add_argument("--json", help="the figures also as JSON into this file")
    args = ap.parse_args()
    block, reps = make_burst(args.mib)
    total = len(block) * reps
    work = tempfile.mkdtemp(prefix="tsubame-bench-")
    try:
        results = {"tsubame": run_tsubame(args, work, block, reps, total)}
        ansi_block, ansi_reps = make_burst(args.mib, colours=True)
        results["tsubame ansi"] = run_tsubame(args, work, ansi_block, ansi_reps,
                                              len(ansi_block) * ansi_reps, ansi=1)
        for name in PEERS:
            if shutil.which(name):
                results[name] = run_peer(name, args, work, block, reps, total)
            else:
                print(f"{name} is not installed: left out", file=sys.stderr)
        first = {}
        if args.first_runs > 0:
            for name, setup in first_setups(args, work).items():
                first[name] = first_byte(name, setup, work, args.first_runs)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    sizes = {"tsubame ansi": len(ansi_block) * ansi_reps / (1024 * 1024)}
    print_tables(results, total / (1024 * 1024), args, sizes)
    if first:
        print_first(first, args)
    if args.json:
        write_json(args.json, results, first, sizes, total / (1024 * 1024), args.idle)
    return 0


if __name__ == "__main__":
    sys.exit(main())
