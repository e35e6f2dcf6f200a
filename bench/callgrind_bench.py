#!/usr/bin/env python3
"""Instructions per byte: the real tsubame under callgrind (valgrind) in tmux
(80x25), counting the instructions (Ir) its own process runs for each byte
it displays, downloads or uploads, and the functions they go to.

(a) display: an exec: host writes --display-mib MiB of 79-column text lines
    (the plain burst of terminal_bench.py) once tsubame has typed it a key,
    then sleeps; done when tsubame's log file holds every byte.
(b) download: a B Plus download of --download-mib MiB of seeded random bytes
    from bplus-host on an exec: line, started with Alt-D; done when the host
    has its result, the file is whole and the transfer window has gone.
(c) upload: the same the other way, started with Alt-U.

Each part is a tsubame run of its own. Start-up and quitting are left out:
the counters are zeroed (callgrind_control) right before the key that starts
the bytes and dumped when they are done. Before that, a quiet spell of
--idle seconds measures what the program spends per second doing nothing;
that rate times the part's seconds is taken off (valgrind makes the part
last far longer than it would, and the idle ticks with it). Alt-Q quits.
The screen is drawn at a pace the clock sets, so under valgrind, where the
bytes take some 50 times longer, the frames per byte are many times what
they are at full speed: the table gives the frames and their cost apart,
and Ir per byte without them. The defaults take about a minute.

usage: callgrind_bench.py --tsubame PATH --host PATH [--parts display,download,upload]
       [--display-mib 4] [--download-mib 2] [--upload-mib 2] [--top 10]
       [--inclusive no] [--idle 2] [--seed 1] [--keep DIR]
"""
import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

from terminal_bench import Terminal, make_burst
from transfer_bench import gone, make_file, read_report

START_WAIT = 60.0  # seconds for tsubame to draw its first screen under valgrind
QUIT_WAIT = 60.0  # seconds for it to quit and callgrind to write its counts
CONTROL_WAIT = 60.0  # seconds for one callgrind_control command
MIN_RATE = 20e3  # bytes/s under valgrind below which a part counts as stuck
TOTALS = re.compile(r"^(summary|totals):\s+(\d+)", re.M)
FUNCTION = re.compile(r"^(c?)fn=\((\d+)\)( .*)?$")
# Each frame drawn goes through curses' screen update, paced by the clock;
# under valgrind the bytes take far longer, so frames are far more per byte.
FRAME_FUNCTION = "doupdate"
ANNOTATED = re.compile(r"^\s*([\d,]+)\s+\(\s*([\d.]+)%\)\s+(.*)$")


class Part:
    def __init__(self, args, work, name, size):
        self.args, self.name, self.size = args, name, size
        self.dir = os.path.join(work, name)
        self.home = os.path.join(self.dir, "home")
        self.files = os.path.join(self.dir, "files")  # tsubame's current directory
        os.makedirs(self.home)
        os.makedirs(self.files)
        self.log = os.path.join(self.dir, "tsubame.log")
        self.out = os.path.join(self.dir, "callgrind.out")
        self.report = os.path.join(self.dir, "report")
        self.src = os.path.join(self.dir, "source")
        with open(os.path.join(self.home, "TSUBAME.CNF"), "w") as f:
            # The host is of the Shift-JIS kind, on an exec: line as on a device.
            f.write(f"PORT 0\nBAUD 38400\nHOSTCODE SJIS\nLOGFILE \"{self.log}\"\n")
        self.dumps = 0
        self.pid = None
        self.error = None
        self.result = None

    # --- the host and the key that starts the bytes ---

    def host_command(self):
        a = self.args
        if self.name == "display":
            block, reps = make_burst(a.display_mib)
            with open(self.src, "wb") as f:
                for _ in range(reps):
                    f.write(block)
            self.size = len(block) * reps
            # One byte from tsubame (the line is raw) lets the text go.
            return (f"head -c 1 >/dev/null && cat {shlex.quote(self.src)} && "
                    f"exec sleep 3600")
        make_file(self.src, self.size, a.seed)
        cmd = [a.host, "--mode", self.name]
        if self.name == "download":
            cmd += [self.src, "--name", "DOWNLOAD.BIN"]
        else:
            shutil.copyfile(self.src, os.path.join(self.files, "UPLOAD.BIN"))
            cmd += ["UPLOAD.BIN", "--out", os.path.join(self.dir, "received.bin")]
        cmd += ["--window", "7", "--check", "crc", "--block-size", "8", "--report",
                self.report]
        return "exec " + shlex.join(cmd)

    def key(self, t):
        if self.name == "display":
            t.tmux("send-keys", "-l", "x")
        else:
            t.tmux("send-keys", "M-d" if self.name == "download" else "M-u")

    def done(self, t):
        """True once every byte is through; raises if the host failed or
        tsubame has ended."""
        if gone(self.pid):
            raise RuntimeError(f"tsubame ended; {self.valgrind_tail()}")
        if self.name == "display":
            return os.path.exists(self.log) and os.path.getsize(self.log) >= self.size
        line = read_report(self.report)
        if not line:
            return False
        if not line.startswith("ok"):
            raise RuntimeError(f"host: {line}")
        got = (os.path.join(self.files, "DOWNLOAD.BIN") if self.name == "download" else
               os.path.join(self.dir, "received.bin"))
        if not os.path.exists(got) or os.path.getsize(got) != self.size:
            return False
        return "B PLUS" not in t.tmux("capture-pane", "-p")

    def check(self):
        if self.name == "display":
            with open(self.log, "rb") as f:
                logged = f.read()
            with open(self.src, "rb") as f:
                if not logged.endswith(f.read()):
                    raise RuntimeError("the log does not end with the text sent")
            return
        got = (os.path.join(self.files, "DOWNLOAD.BIN") if self.name == "download" else
               os.path.join(self.dir, "received.bin"))
        with open(got, "rb") as a, open(self.src, "rb") as b:
            if a.read() != b.read():
                raise RuntimeError(f"{got} differs from what was sent")

    def valgrind_tail(self):
        try:
            with open(os.path.join(self.dir, "valgrind.log")) as f:
                return "valgrind's log ends:\n" + "".join(f.readlines()[-5:])
        except OSError:
            return "no valgrind log"

    # --- callgrind ---

    def control(self, *args):
        subprocess.run(["callgrind_control", *args, str(self.pid)], check=True,
                       capture_output=True, timeout=CONTROL_WAIT)

    def dump(self, label):
        """Dumps the counters since the last zeroing; the file's Ir total."""
        self.control("-d", label)
        self.dumps += 1
        path = f"{self.out}.{self.dumps}"
        return path, wait_total(path, CONTROL_WAIT)

    def run(self):
        try:
            self.result = self.measure()
        except Exception as e:  # reported in the table, the other parts go on
            self.error = f"{type(e).__name__}: {e}"

    def measure(self):
        a = self.args
        env = {"TSUBAME_HOME": self.home, "TSUBAME_LOCK_DIR": self.dir,
               "TSUBAME_COM1": "exec:" + self.host_command()}
        vg = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={self.out}",
              f"--log-file={os.path.join(self.dir, 'valgrind.log')}", a.tsubame]
        command = (f"cd {shlex.quote(self.files)} && exec {shlex.join(vg)} "
                   f"2> {shlex.quote(os.path.join(self.dir, 'stderr'))}")
        t = Terminal("tsubame", self.dir, command, None, env)
        try:
            self.pid = t.pane_pid  # exec: valgrind runs tsubame in the pane's process
            wait_for(lambda: "TSUBAME" in t.tmux("capture-pane", "-p"), START_WAIT,
                     lambda: f"tsubame did not start; the screen:\n{screen(t)}")
            time.sleep(0.5)  # the first screen drawn
            self.control("-z")
            time.sleep(a.idle)
            _, idle_ir = self.dump("idle")
            idle_rate = idle_ir / a.idle
            self.control("-z")
            start = time.monotonic()
            self.key(t)
            limit = self.size / MIN_RATE + 60
            wait_for(lambda: self.done(t), limit,
                     lambda: f"not done after {limit:.0f} s; the screen:\n{screen(t)}")
            seconds = time.monotonic() - start
            path, ir = self.dump(self.name)
            self.check()
            t.tmux("send-keys", "M-q")
            wait_for(lambda: gone(self.pid) and os.path.exists(self.out), QUIT_WAIT,
                     lambda: f"tsubame did not quit; the screen:\n{screen(t)}")
            wait_total(self.out, QUIT_WAIT)
            frames, frame_ir = calls_into(path, FRAME_FUNCTION)
            return {"ir": ir, "seconds": seconds, "idle_rate": idle_rate,
                    "net": ir - idle_rate * seconds, "frames": frames, "frame_ir": frame_ir,
                    "top": top_functions(path, a)}
        finally:
            t.stop()


def wait_for(test, limit, message):
    deadline = time.monotonic() + limit
    while not test():
        if time.monotonic() > deadline:
            raise RuntimeError(message())
        time.sleep(0.05)


def screen(t):
    try:
        return t.tmux("capture-pane", "-p")
    except subprocess.CalledProcessError:
        return "(tmux has gone)"


def wait_total(path, limit):
    """The Ir total of a callgrind output file, once it is whole."""
    found = []

    def whole():
        try:
            with open(path) as f:
                m = TOTALS.findall(f.read())
        except OSError:
            return False
        found[:] = m
        return bool(m)

    wait_for(whole, limit, lambda: f"{path} has no totals")
    return int(dict(found).get("summary", found[0][1]))


def calls_into(path, function):
    """How often a function was called in a callgrind output file, and the
    inclusive Ir of those calls."""
    names, calls, ir = {}, 0, 0
    target = cost_next = False
    with open(path) as f:
        for line in f:
            if cost_next:
                cost_next = False
                fields = line.split()
                if len(fields) >= 2:
                    ir += int(fields[1])
                continue
            m = FUNCTION.match(line)
            if m:
                if m.group(3) is not None:
                    names[m.group(2)] = m.group(3).strip()
                target = m.group(1) == "c" and names.get(m.group(2)) == function
            elif line.startswith("calls=") and target:
                calls += int(line[6:].split()[0])
                cost_next = True
                target = False
    return calls, ir


def top_functions(path, args):
    """The functions with the most Ir, as callgrind_annotate ranks them:
    (Ir, percent, name) each."""
    # A call still on the stack at a dump is written with a count of 0, and
    # callgrind_annotate takes its cost for the caller's own: count it once.
    fixed = path + ".annotate"
    with open(path) as f, open(fixed, "w") as g:
        for line in f:
            g.write("calls=1 " + line[8:] if line.startswith("calls=0 ") else line)
    out = subprocess.run(["callgrind_annotate", f"--inclusive={args.inclusive}",
                          "--threshold=100", fixed], check=True, capture_output=True,
                         text=True, timeout=120).stdout
    rows = []
    for line in out.splitlines():
        m = ANNOTATED.match(line)
        if not m or "PROGRAM TOTALS" in m.group(3):
            continue
        name = re.sub(r"^\?\?\?:", "", m.group(3))  # no source file without -g
        name = re.sub(r" \[(/\S*/)?([^/\]]+)\]$", r" [\2]", name)  # the object's base name
        rows.append((int(m.group(1).replace(",", "")), float(m.group(2)), name))
        if len(rows) == args.top:
            break
    return rows


def print_tables(parts, args):
    print("callgrind: instructions (Ir) tsubame's process runs, counted from the key that "
          "starts the\nbytes to their end, less the idle rate of a quiet spell before it "
          "times the part's seconds")
    print(f"{'part':9} {'bytes':>9} {'seconds':>8} {'Ir':>14} {'idle Ir':>10} "
          f"{'Ir/byte':>8} {'frames':>7} {'Ir/frame':>10} {'less frames':>11}")
    for p in parts:
        if p.error:
            print(f"{p.name:9} FAILED: {p.error}")
            continue
        r = p.result
        per_frame = f"{r['frame_ir'] / r['frames']:10,.0f}" if r["frames"] else f"{'-':>10}"
        print(f"{p.name:9} {p.size:9d} {r['seconds']:8.1f} {r['ir']:14,d} "
              f"{r['idle_rate'] * r['seconds']:10,.0f} {r['net'] / p.size:8.1f} "
              f"{r['frames']:7d} {per_frame} {(r['net'] - r['frame_ir']) / p.size:11.1f}")
    print(f"frames: screen updates ({FRAME_FUNCTION} calls), which the clock paces: under "
          f"valgrind\nthere are many more per byte than at full speed; less frames: Ir/byte "
          f"without them")
    kind = "inclusive" if args.inclusive == "yes" else "self"
    for p in parts:
        if p.error:
            continue
        print(f"\n{p.name}: top {args.top} functions by {kind} Ir")
        print(f"{'Ir':>14} {'share':>6} {'Ir/byte':>8}  function")
        for ir, share, name in p.result["top"]:
            print(f"{ir:14,d} {share:5.1f}% {ir / p.size:8.1f}  {name}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\nusage:")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tsubame", required=True, help="a Release build of tsubame")
    ap.add_argument("--host", required=True, help="the bplus-host program")
    ap.add_argument("--parts", default="display,download,upload",
                    help="display, download, upload, or a list of them")
    ap.add_argument("--display-mib", type=int, default=4)
    ap.add_argument("--download-mib", type=int, default=2)
    ap.add_argument("--upload-mib", type=int, default=2)
    ap.add_argument("--top", type=int, default=10, help="functions listed for each part")
    ap.add_argument("--inclusive", choices=["no", "yes"], default="no",
                    help="rank the functions by inclusive cost instead of self cost")
    ap.add_argument("--idle", type=float, default=2.0, help="seconds of the quiet spell")
    ap.add_argument("--seed", type=int, default=1, help="seed of the random files")
    ap.add_argument("--keep", help="leave the runs' files (callgrind's among them) here")
    args = ap.parse_args()
    names = args.parts.split(",")
    if not names or not set(names) <= {"display", "download", "upload"}:
        ap.error("--parts takes display, download, upload or a list of them")
    for tool in ("valgrind", "callgrind_control", "callgrind_annotate", "tmux"):
        if not shutil.which(tool):
            print(f"callgrind_bench: {tool} is not installed", file=sys.stderr)
            return 2
    args.tsubame, args.host = os.path.abspath(args.tsubame), os.path.abspath(args.host)
    sizes = {"display": 0, "download": args.download_mib << 20,
             "upload": args.upload_mib << 20}
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
        work = tempfile.mkdtemp(prefix="tsubame-callgrind-", dir=args.keep)
    else:
        work = tempfile.mkdtemp(prefix="tsubame-callgrind-")
    try:
        parts = [Part(args, work, n, sizes[n]) for n in names]
        for p in parts:  # one at a time: valgrind's slowness is enough noise
            p.run()
        print_tables(parts, args)
        if args.keep:
            print(f"\nthe runs' files are in {work}")
        return 1 if any(p.error for p in parts) else 0
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
