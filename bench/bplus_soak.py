#!/usr/bin/env python3
"""B Plus under line faults: hundreds of transfers through the real program,
each either complete, told or silently wrong.

    bench/run soak --count 200 --seed 1 --jobs 8

(or python3 bench/bplus_soak.py --tsubame T --host H --relay R --count 200).
Each transfer is the real tsubame in tmux (80x25), started with Alt-D or
Alt-U as a user starts it, on an exec: line that runs fault-relay in front of
bplus-host: the relay puts seeded noise on the line in both directions. Each
transfer draws from the seed: the direction, the window the host offers
(0-7), the block size (128-1024), the check (CRC three times in four, else
the checksum), the quote set (one of the four, or a random bitmap), the size
(a quarter of them 64-192 KiB), whether the host offers file information
(TI: size and date, four in five) and the fault profile (round robin). Every
transfer is classified:
  complete  the file byte for byte, and both sides said complete
  told      a side said it failed: the host's report, tsubame's question
            about the partial file or its message of a short file (and what
            was said complete, if anything, is right)
  silent    a receiving side said complete with bytes that differ (or a
            size that differs, or no file): a silent corruption
  hung      no end within the bound (the cancel key pressed then)
A download whose bytes arrived whole while the host missed the last
acknowledgement counts as told ("host unsure" in the notes). The table gives
counts and shares per profile, per window group (0-2, 3-4, 5-7), per check
and per direction; the CRC rows are the ones that must show no silent
corruption, as the 8-bit checksum lets some damage through by its nature.
Exit status 1 when a CRC transfer was silently wrong or one hung.

usage: bplus_soak.py --tsubame PATH --host PATH --relay PATH [--count 200]
       [--seed 1] [--jobs 8] [--profiles clean,light,...] [--keep DIR] [-v]
"""
import argparse
import concurrent.futures
import os
import random
import shlex
import shutil
import sys
import tempfile
import threading
import time

from terminal_bench import Terminal

WINDOW = "B PLUS"
DELETE_QUESTION = "受信途中のファイルを削除しますか"
SHORT_FILE = "ファイルが予告のサイズより短いまま"
TITLE = "TSUBAME ver"

# The relay's options per profile; rates are per byte and per direction.
PROFILES = {
    "clean": "",
    "light": "--flip 0.00003",
    "moderate": "--flip 0.0002 --drop 0.00003 --insert 0.00003",
    "bursts": "--burst 0.00004,24",
    "stalls": "--stall 0.00004,2500",
    "drops": "--drop 0.0001 --insert 0.0001",
    "mixed": "--flip 0.0001 --drop 0.00002 --insert 0.00002 --burst 0.00001,16 "
             "--stall 0.00001,1500",
}
WINDOW_GROUPS = (("0-2", range(0, 3)), ("3-4", range(3, 5)), ("5-7", range(5, 8)))
CLASSES = ("complete", "told", "silent", "hung")

# Waits, in seconds. The host gives up after HOST_TIMEOUT without progress;
# tsubame, whose link waits longer, learns it when the line ends behind the host.
HOST_TIMEOUT = 15
HOST_FAILED_GRACE = 8   # the host failed, the window is still up: the user cancels
HOST_DONE_GRACE = 30    # the host succeeded, tsubame has not ended: hung
START_WAIT = 10


def plan(args):
    """The transfers, each drawn from the seed alone."""
    rng = random.Random(args.seed)
    profiles = args.profiles
    runs = []
    for i in range(args.count):
        big = rng.random() < 0.25
        size = rng.randint(64 * 1024, 192 * 1024) if big else rng.randint(0, 48 * 1024)
        if rng.random() < 0.25:
            bitmap = bytes(rng.getrandbits(8) & rng.getrandbits(8) for _ in range(8))
            quote = bitmap.hex()
        else:
            quote = str(rng.randint(0, 3))
        runs.append({
            "index": i,
            "profile": profiles[i % len(profiles)],
            "direction": rng.choice(("download", "upload")),
            "window": rng.randint(0, 7),
            "block": rng.randint(1, 8),
            "check": "crc" if rng.random() < 0.75 else "checksum",
            "quote": quote,
            "size": size,
            "ti": rng.random() >= 0.2,
            "data_seed": rng.getrandbits(32),
            "fault_seed": rng.getrandbits(32),
        })
    return runs


def payload(size, seed):
    """Every byte value first (the masked ones among them), then seeded noise."""
    head = bytes(range(256)) * 2
    return (head + random.Random(seed).randbytes(max(0, size - len(head))))[:size]


def read_text(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return ""


def fields(line):
    return dict(w.split("=", 1) for w in line.replace(";", " ").split() if "=" in w)


class Transfer:
    def __init__(self, args, work, run):
        self.args, self.run = args, run
        self.dir = os.path.join(work, f"t{run['index']:04d}")
        self.home = os.path.join(self.dir, "home")
        self.files = os.path.join(self.dir, "files")  # tsubame's current directory
        os.makedirs(self.home)
        os.makedirs(self.files)
        with open(os.path.join(self.home, "TSUBAME.CNF"), "w") as f:
            f.write("PORT 0\nBAUD 38400\nHOSTCODE SJIS\n")  # as a board's line, exec: or not
        self.host_report = os.path.join(self.dir, "host.txt")
        self.relay_report = os.path.join(self.dir, "relay.txt")
        self.data = payload(run["size"], run["data_seed"])
        self.out = os.path.join(self.dir, "host.out")

    def line(self):
        r, a = self.run, self.args
        host = [a.host, "--mode", r["direction"]]
        if r["direction"] == "download":
            src = os.path.join(self.dir, "src.bin")
            with open(src, "wb") as f:
                f.write(self.data)
            host += [src, "--name", "SOAK.BIN"]
        else:
            with open(os.path.join(self.files, "UP.BIN"), "wb") as f:
                f.write(self.data)
            host += ["UP.BIN", "--out", self.out]
        host += ["--window", str(r["window"]), "--block-size", str(r["block"]),
                 "--check", r["check"], "--quote-set", r["quote"], "--retry", "0.5",
                 "--timeout", str(HOST_TIMEOUT), "--linger", "1", "--report", self.host_report]
        if not r["ti"]:
            host.append("--no-ti")
        relay = [a.relay, "--seed", str(r["fault_seed"]), *PROFILES[r["profile"]].split(),
                 "--report", self.relay_report, "--"]
        return "exec:exec " + shlex.join(relay + host)

    def execute(self):
        r = self.run
        env = {"TSUBAME_HOME": self.home, "TSUBAME_COM1": self.line(),
               "TSUBAME_LOCK_DIR": self.dir}
        command = (f"cd {shlex.quote(self.files)} && exec {shlex.quote(self.args.tsubame)} "
                   f"2> {shlex.quote(os.path.join(self.dir, 'stderr'))}")
        t = Terminal("tsubame", self.dir, command, None, env)
        said = []  # what tsubame said: "question", "short", "cancelled"
        hung = None
        started = time.monotonic()
        try:
            self.wait_screen(t, TITLE, START_WAIT)
            t.tmux("send-keys", "M-d" if r["direction"] == "download" else "M-u")
            limit = 60 + r["size"] / 2000  # stalls and retries, generously
            host_seen = None
            pressed = 0.0
            while True:
                s = t.tmux("capture-pane", "-p")
                now = time.monotonic()
                if DELETE_QUESTION in s:
                    said.append("question")
                    t.tmux("send-keys", "-l", "n")  # kept: it must be a prefix
                    self.wait_gone(t, DELETE_QUESTION)
                    continue
                if SHORT_FILE in s:
                    said.append("short")
                    t.tmux("send-keys", "Enter")
                    self.wait_gone(t, SHORT_FILE)
                    continue
                host = read_text(self.host_report)
                if host and host_seen is None:
                    host_seen = now
                if WINDOW not in s:
                    if host or now - started > limit:
                        break
                elif host_seen is not None and now - pressed > 3:
                    grace = HOST_FAILED_GRACE if host.startswith("fail") else HOST_DONE_GRACE
                    if now - host_seen > grace:
                        if host.startswith("ok"):
                            hung = hung or "tsubame went on after the host's success"
                        said.append("cancelled")
                        pressed = now
                        t.tmux("send-keys", "Space")
                elif host_seen is None and now - started > limit and now - pressed > 3:
                    hung = hung or f"no end in {limit:.0f} s"
                    said.append("cancelled")
                    pressed = now
                    t.tmux("send-keys", "Space")
                if now - started > limit + 60:
                    hung = hung or "no end even after the cancel key"
                    break
                time.sleep(0.1)
            screen = t.tmux("capture-pane", "-p")
        finally:
            t.stop()
        # The relay writes its line once the host has ended.
        deadline = time.monotonic() + 10
        while not read_text(self.relay_report) and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.classify(said, hung, time.monotonic() - started, screen)

    @staticmethod
    def wait_screen(t, needle, timeout):
        deadline = time.monotonic() + timeout
        while needle not in t.tmux("capture-pane", "-p"):
            if time.monotonic() > deadline:
                raise RuntimeError(f"the screen never showed {needle!r}")
            time.sleep(0.05)

    @staticmethod
    def wait_gone(t, needle):
        deadline = time.monotonic() + 5
        while needle in t.tmux("capture-pane", "-p") and time.monotonic() < deadline:
            time.sleep(0.05)

    def received(self):
        """What the receiving side holds: bytes, or None for no file."""
        if self.run["direction"] == "upload":
            path = self.out
        else:
            names = sorted(os.listdir(self.files))
            path = os.path.join(self.files, names[0]) if names else None
            if len(names) > 1:
                return b"<more than one file: " + " ".join(names).encode() + b">"
        if not path or not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def classify(self, said, hung, seconds, screen):
        r = self.run
        host = read_text(self.host_report)
        host_ok = host.startswith("ok ")
        got = self.received()
        same = got == self.data
        tsubame_told = any(w in said for w in ("question", "short", "cancelled"))
        if r["direction"] == "download":
            receiver_complete = not tsubame_told and got is not None and not hung
            sender_complete = host_ok
        else:
            receiver_complete = host_ok
            sender_complete = not tsubame_told
        note = ""
        if hung:
            cls, note = "hung", hung
        elif receiver_complete and not same:
            cls = "silent"
            note = ("no file" if got is None else
                    f"{len(got)} bytes of {len(self.data)}" if len(got) != len(self.data) else
                    "same size, other bytes")
        elif receiver_complete and sender_complete and same:
            cls = "complete"
        else:
            cls = "told"
            if same and r["direction"] == "download" and receiver_complete:
                note = "host unsure"
            elif got and not self.data.startswith(got):
                note = "partial file not a prefix"
        relay = fields(read_text(self.relay_report))
        return {**r, "class": cls, "note": note, "seconds": seconds, "host": host,
                "said": ",".join(said), "faults": int(relay.get("faults", 0)),
                "agreed_window": fields(host).get("window", "?"), "dir": self.dir,
                "screen": screen if cls in ("silent", "hung") else ""}


def run_one(args, work, run):
    t = Transfer(args, work, run)
    try:
        result = t.execute()
    except Exception as e:  # counted as hung: the driver itself could not finish it
        result = {**run, "class": "hung", "note": f"{type(e).__name__}: {e}", "seconds": 0,
                  "host": read_text(t.host_report), "said": "", "faults": 0,
                  "agreed_window": "?", "dir": t.dir, "screen": ""}
    keep = args.keep and (result["class"] in ("silent", "hung") or
                          result["note"] == "partial file not a prefix")
    if keep:
        shutil.copytree(t.dir, os.path.join(args.keep, os.path.basename(t.dir)), symlinks=True,
                        ignore=shutil.ignore_patterns("*.sock"), dirs_exist_ok=True)
    shutil.rmtree(t.dir, ignore_errors=True)
    return result


def table(title, groups):
    """groups: (label, results) pairs; one row each, counts and shares."""
    print(f"{title:14} {'runs':>5} " + " ".join(f"{c:>14}" for c in CLASSES) + f" {'faults':>7}")
    for label, rs in groups:
        n = len(rs)
        if n == 0:
            continue
        cells = []
        for c in CLASSES:
            k = sum(1 for x in rs if x["class"] == c)
            cells.append(f"{k:5d} {100 * k / n:6.1f}%  ")
        faults = sum(x["faults"] for x in rs)
        print(f"{label:14} {n:5d} " + " ".join(f"{c:>14}" for c in cells) + f" {faults:7d}")
    print()


def report(results, args, seconds):
    print(f"B Plus soak: {len(results)} transfers through fault-relay -- bplus-host, seed "
          f"{args.seed}, {args.jobs} at a time, {seconds:.0f} s")
    for name in args.profiles:
        print(f"  {name:9} {PROFILES[name] or '(no faults)'}")
    print()
    table("profile", [(p, [r for r in results if r["profile"] == p]) for p in args.profiles])
    table("window", [(g, [r for r in results if r["window"] in w]) for g, w in WINDOW_GROUPS])
    table("window, CRC", [(g, [r for r in results if r["window"] in w and r["check"] == "crc"])
                          for g, w in WINDOW_GROUPS])
    noisy = [r for r in results if r["profile"] != "clean"]
    table("noisy window", [(g, [r for r in noisy if r["window"] in w])
                           for g, w in WINDOW_GROUPS])
    table("check", [(c, [r for r in results if r["check"] == c]) for c in ("crc", "checksum")])
    table("direction", [(d, [r for r in results if r["direction"] == d])
                        for d in ("download", "upload")])
    table("file info", [("with TI", [r for r in results if r["ti"]]),
                        ("without TI", [r for r in results if not r["ti"]])])
    table("all", [("all", results)])
    unsure = sum(1 for r in results if r["note"] == "host unsure")
    not_prefix = sum(1 for r in results if r["note"] == "partial file not a prefix")
    print(f"notes: {unsure} downloads whole with the host unsure of the last acknowledgement "
          f"(told); {not_prefix} failed transfers left a partial file that is no prefix")
    bad = [r for r in results if r["class"] in ("silent", "hung") or
           r["note"] == "partial file not a prefix"]
    for r in bad:
        what = r["class"].upper() if r["class"] != "told" else "TOLD, NO PREFIX"
        print(f"{what} #{r['index']}: {r['direction']} {r['size']} bytes, "
              f"{r['profile']}, window {r['window']} (agreed {r['agreed_window']}), block "
              f"{r['block'] * 128}, {r['check']}, quote {r['quote']}, "
              f"{'TI' if r['ti'] else 'no TI'}, relay seed "
              f"{r['fault_seed']}: {r['note']}; tsubame said: {r['said'] or 'nothing'}; "
              f"host: {r['host'] or 'no report'}")
    if args.verbose:
        for r in results:
            print(f"#{r['index']} {r['class']} {r['direction']} {r['size']} {r['profile']} "
                  f"w{r['window']} b{r['block']} {r['check']} q{r['quote']} {r['seconds']:.1f} s "
                  f"faults {r['faults']} said {r['said'] or '-'}; host: {r['host']}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\nusage:")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tsubame", required=True)
    ap.add_argument("--host", required=True, help="the bplus-host program")
    ap.add_argument("--relay", required=True, help="the fault-relay program")
    ap.add_argument("--count", type=int, default=200, help="transfers (default 200)")
    ap.add_argument("--seed", type=int, default=1, help="seed of the plan (default 1)")
    ap.add_argument("--jobs", type=int, default=8, help="transfers at a time (default 8)")
    ap.add_argument("--profiles", default=",".join(PROFILES),
                    help=f"a comma list of {', '.join(PROFILES)} (default all)")
    ap.add_argument("--keep", help="copy the directories of silent and hung runs here")
    ap.add_argument("-v", "--verbose", action="store_true", help="a line for every transfer")
    args = ap.parse_args()
    args.profiles = args.profiles.split(",")
    unknown = [p for p in args.profiles if p not in PROFILES]
    if unknown:
        ap.error(f"unknown profile {', '.join(unknown)}")
    for name in ("tsubame", "host", "relay"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    if shutil.which("tmux") is None:
        print("tmux is not installed", file=sys.stderr)
        return 2
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tsubame-soak-")
    started = time.monotonic()
    results = []
    lock = threading.Lock()
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            futures = [pool.submit(run_one, args, work, r) for r in plan(args)]
            for done, fut in enumerate(concurrent.futures.as_completed(futures), 1):
                with lock:
                    results.append(fut.result())
                if done % 25 == 0:
                    print(f"... {done} of {args.count}", file=sys.stderr, flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    results.sort(key=lambda r: r["index"])
    report(results, args, time.monotonic() - started)
    bad = [r for r in results if r["class"] == "hung" or
           (r["class"] == "silent" and r["check"] == "crc")]
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
