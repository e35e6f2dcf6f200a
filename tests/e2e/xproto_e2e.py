#!/usr/bin/env python3
"""End-to-end tests of the ZMODEM, YMODEM, XMODEM and Kermit transfers: the
real tsubame in tmux, the real lrzsz and gkermit as the host on an exec:
line (or behind a telnet server), started by the host or by Alt-G/Alt-O.

usage: xproto_e2e.py --tsubame PATH [-k NAME] [-j JOBS]
Prints one line per case and closes with "N passed, N failed".
"""
import argparse
import concurrent.futures
import io
import os
import random
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import traceback

from run_e2e import TIMEOUT, Case, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
SHIM = None  # serial_flush.so, built at the start

SEND_PROMPT = "送信ファイル名"
RECEIVE_PROMPT = "受信ファイル名"
EXISTS_QUESTION = "ファイルは既に存在します"


# A slow host: runs its command on pipes and passes what it writes on at
# about 40 KiB/s, so that a transfer is surely under way when a key comes.
# Its terminal goes raw first, as sz's own would: on the line's login modes
# every LF of the file would arrive as CR LF. The command's standard error
# (sz on pipes reports its progress there) stays off the line. Either would
# damage blocks until the receiver gave up and removed its partial file,
# a race with the key that cancels.
THROTTLE = r"""
import os, subprocess, sys, time, select, tty
tty.setraw(0)
p = subprocess.Popen(sys.argv[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                     stderr=subprocess.DEVNULL, bufsize=0)
ins = [0, p.stdout.fileno()]
while True:
    r, _, _ = select.select(ins, [], [])
    if 0 in r:
        b = os.read(0, 4096)
        if not b:
            ins.remove(0)
        else:
            try:
                p.stdin.write(b)
            except OSError:
                pass
    if p.stdout.fileno() in r:
        b = os.read(p.stdout.fileno(), 1024)
        if not b:
            break
        os.write(1, b)
        time.sleep(0.025)
sys.exit(p.wait())
"""


def payload(size, seed):
    """Every byte value (0xFF, CAN, XON and XOFF among them), then noise."""
    head = bytes(range(256)) * 4
    rest = random.Random(seed).randbytes(max(0, size - len(head)))
    return (head + rest)[:size]


class Host:
    """One case: tsubame in tmux, the host's programs in host/ under the
    case's directory, downloads landing in the case's directory."""

    def __init__(self, c):
        self.c = c
        self.host_dir = os.path.join(c.dir, "host")
        os.mkdir(self.host_dir)

    def local(self, name):
        return os.path.join(self.c.dir, name)

    def remote(self, name):
        return os.path.join(self.host_dir, name)

    def put(self, path, data):
        with open(path, "wb") as f:
            f.write(data)

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def start(self, host_command, config="", prefix="", shim=True):
        """tsubame with COM1 an exec: line that runs host_command in host/,
        after the host has printed a line (the terminal shows it)."""
        # The helper on our side may still be ending when the host's program
        # has: what the host says at once after it is the helper's to read.
        # The host's programs on a pty drop their last bytes with a flush
        # that a serial port would not drop: the bench's shim keeps them.
        shim = f"LD_PRELOAD={shlex.quote(SHIM)} " if SHIM and shim else ""
        script = (f"cd {shlex.quote(self.host_dir)} && echo HOST-READY && sleep 0.5 && "
                  f"{shim}{host_command}; st=$?; sleep 2; echo HOST-DONE-$st; sleep 30")
        self.c.config("PORT 0\nBAUD 115200\n" + config)
        self.c.run_tsubame("exec:" + script, prefix=prefix)
        self.c.tmux.wait_screen("TSUBAME ver0.5")

    def screen(self):
        return self.c.tmux.screen()

    def wait(self, what, timeout=TIMEOUT, poll=0.05):
        return wait_until(what, lambda: f"screen:\n{self.screen()}", timeout, poll)

    def wait_file(self, path, data, timeout=TIMEOUT):
        self.wait(lambda: os.path.exists(path) and self.read(path) == data, timeout)

    def host_done(self, status=0, timeout=TIMEOUT):
        self.c.tmux.wait_screen(f"HOST-DONE-{status}", timeout)

    def helpers_left(self):
        """Helper programs still running in this case's directory (the
        downloads' quarantine inside it, or the directory itself)."""
        out = subprocess.run(["ps", "-eo", "pid,args"], capture_output=True, text=True).stdout
        names = ("rz ", "sz ", "rb ", "sb ", "rx ", "sx ", "gkermit ")
        left = []
        for l in out.splitlines():
            if not (any(f" {n}" in l + " " for n in names) and "-vv" in l or "gkermit -X" in l):
                continue
            try:
                cwd = os.readlink(f"/proc/{l.split()[0]}/cwd")
            except OSError:
                continue  # gone meanwhile
            if cwd == self.c.dir or cwd.startswith(self.c.dir + os.sep):
                left.append(l)
        return left

    def quarantines(self):
        return [n for n in os.listdir(self.c.dir) if n.startswith(".tsubame-rx-")]

    def partial_bytes(self):
        """The bytes of the downloads still in their quarantine."""
        total = 0
        for q in self.quarantines():
            for root, _, names in os.walk(os.path.join(self.c.dir, q)):
                for n in names:
                    try:
                        total += os.lstat(os.path.join(root, n)).st_size
                    except OSError:
                        pass
        return total


def case_host_sz_autostarts(h):
    """A host's sz lands byte for byte, with no key pressed, and the
    terminal is back after it."""
    data = payload(300 * 1024 + 7, 1)
    h.put(h.remote("data.bin"), data)
    h.start("sz -b data.bin")
    h.wait_file(h.local("data.bin"), data)
    h.host_done()
    assert not h.quarantines(), h.quarantines()
    assert os.stat(h.local("data.bin")).st_mode & 0o111 == 0


def case_host_rz_gets_typed_file(h):
    data = payload(120 * 1024, 2)
    h.put(h.local("up.bin"), data)
    h.start("rz -b")
    h.c.tmux.wait_screen(SEND_PROMPT)
    h.c.tmux.text("up.bin")
    h.c.tmux.keys("Enter")
    h.wait_file(h.remote("up.bin"), data)
    h.host_done()


def case_host_rz_refused(h):
    h.start("rz -b")
    h.c.tmux.wait_screen(SEND_PROMPT)
    h.c.tmux.keys("Escape")
    # The host's rz is told to stop, and ends.
    h.wait(lambda: "HOST-DONE-" in h.screen())
    assert "HOST-DONE-0" not in h.screen(), h.screen()


def case_host_rz_names_no_file(h):
    """A typed name that is no file here (missing, or a directory) is told
    in a box naming it, and the host's rz is told to stop: nothing waits
    for its time-outs."""
    os.mkdir(h.local("adir"))
    h.start("rz -b")
    h.c.tmux.wait_screen(SEND_PROMPT)
    h.c.tmux.text("adir")
    h.c.tmux.keys("Enter")
    h.c.tmux.wait_screen("送るファイルがありません: adir")
    h.c.tmux.text("x")
    h.wait(lambda: "HOST-DONE-" in h.screen(), timeout=8)
    assert "HOST-DONE-0" not in h.screen(), h.screen()
    assert not h.helpers_left(), h.helpers_left()


def by_key(protocol_key, direction, host_command, local_name, remote_name, size, seed,
           typed=None):
    """Alt-G or Alt-O, the protocol's hot key, a name typed if asked."""

    def run(h):
        data = payload(size, seed)
        if direction == "receive":
            h.put(h.remote(remote_name), data)
        else:
            h.put(h.local(local_name), data)
        h.start(host_command)
        h.c.tmux.wait_screen("HOST-READY")
        h.c.tmux.keys("M-g" if direction == "receive" else "M-o")
        h.c.tmux.wait_screen("ZMODEM")
        h.c.tmux.text(protocol_key)
        if typed is not None:
            h.c.tmux.wait_screen(SEND_PROMPT if direction == "send" else RECEIVE_PROMPT)
            h.c.tmux.text(typed)
            h.c.tmux.keys("Enter")
        if direction == "receive":
            got = h.local(local_name)
        else:
            got = h.remote(remote_name)
        h.wait_file(got, data)
        h.host_done()
        assert not h.quarantines(), h.quarantines()

    return run


def case_hostile_names(h):
    """sz's names with ../, an absolute path and control bytes, and a link
    in the download directory: what lands is cleaned and inside, rz's
    restricted mode skips what climbs out, nothing outside changes."""
    os.makedirs(h.remote("deep/er"))
    outside = os.path.join(h.c.dir, "outside")
    os.mkdir(outside)
    target = os.path.join(outside, "victim")
    h.put(target, b"untouched")
    os.symlink(target, h.local("linked"))
    h.put(h.remote("ctl\x1b[2Jname"), b"two")
    h.put(h.remote("linked"), b"three")
    h.put(h.remote("escape"), b"one")
    h.put(h.remote("abs"), b"five")
    names = ["ctl\x1b[2Jname", "linked", "deep/er/../../host/escape", h.remote("abs"), "last"]
    h.put(h.remote("last"), b"six")
    h.start("sz -b -f " + " ".join(shlex.quote(n) for n in names))
    # The link's name is taken: the existing-file question; N and a new name.
    h.c.tmux.wait_screen(EXISTS_QUESTION)
    h.c.tmux.text("n")
    h.c.tmux.wait_screen("ファイル名再入力")
    h.c.tmux.text("renamed")
    h.c.tmux.keys("Enter")
    h.host_done(1)  # sz tells the files skipped
    assert h.read(target) == b"untouched"
    assert os.path.islink(h.local("linked"))
    assert h.read(h.local("renamed")) == b"three"
    assert h.read(h.local("ctl_[2Jname")) == b"two"
    assert h.read(h.local("last")) == b"six"
    assert h.read(h.remote("abs")) == b"five"
    # Nothing else anywhere: not beside the case's directory, not inside it.
    assert not os.path.exists(os.path.join(os.path.dirname(h.c.dir), "escape"))
    expected = {"linked", "renamed", "ctl_[2Jname", "last", "host", "outside", "home"}
    extra = set(os.listdir(h.c.dir)) - expected - {"stty.before", "stderr", "tmux.sock", "lock"}
    assert not [n for n in extra if not n.startswith(("LCK", "tmux"))], extra


def case_cancel_mid_file(h):
    """Space ends a transfer within a second or two: no helper left, the
    host's sender ended, the terminal back, the partial file asked about."""
    data = payload(4 * 1024 * 1024, 3)
    h.put(h.remote("big.bin"), data)
    h.put(h.remote("throttle.py"), THROTTLE.encode())
    h.start(f"{shlex.quote(sys.executable)} throttle.py sz -b big.bin")
    h.wait(lambda: "big.bin" in h.screen() and "ZMODEM" in h.screen())
    # Under way means part of the file is on the disk (with none there is
    # nothing to ask about), however long a loaded machine takes to get there.
    h.wait(lambda: h.partial_bytes() > 0, timeout=3 * TIMEOUT)
    started = time.time()
    h.c.tmux.keys("Space")
    h.c.tmux.wait_screen("受信途中のファイルを削除しますか")
    assert time.time() - started < 3, time.time() - started
    assert not h.helpers_left(), h.helpers_left()
    h.c.tmux.text("y")
    h.wait(lambda: "HOST-DONE-" in h.screen(), timeout=20)
    assert "HOST-DONE-0" not in h.screen(), h.screen()
    assert not os.path.exists(h.local("big.bin"))
    assert not h.quarantines()


def case_cancel_then_prompt(h):
    """The host's text after its sender ended on a cancel (its shell's
    line) is not drained away with the protocol's rest, and shows at once,
    with no key and before the host says anything more."""
    h.put(h.remote("big.bin"), payload(4 * 1024 * 1024, 5))
    h.put(h.remote("throttle.py"), THROTTLE.encode())
    h.start(f"{shlex.quote(sys.executable)} throttle.py sz -b big.bin; echo; echo HOST-SAYS-$?; "
            "sleep 8")
    h.wait(lambda: "big.bin" in h.screen() and "ZMODEM" in h.screen())
    h.c.tmux.keys("Space")
    h.c.tmux.wait_screen("受信途中のファイルを削除しますか")
    h.c.tmux.text("y")
    h.c.tmux.wait_screen("HOST-SAYS-", timeout=5)
    assert "HOST-DONE" not in h.screen(), h.screen()


def sz_on_a_pty(after, within):
    """A host's sz on a pty whose flush drops its last bytes ("OO"): the
    file is whole once our side has answered the host's ZFIN, so the
    transfer ends within a few seconds, and what the host says after it
    (a shell's prompt at once, or text after a pause) shows on the screen."""

    def run(h):
        data = payload(64 * 1024 + 3, 13)
        h.put(h.remote("pty.bin"), data)
        h.start(f"sz -b pty.bin; {after} echo HOST-SAYS-$?", shim=False)
        started = time.time()
        h.wait_file(h.local("pty.bin"), data)
        # The window closes by itself, before the host's pause is over:
        # its text is not there yet when the window has gone.
        h.wait(lambda: "ZMODEM" not in h.screen(), timeout=within + 4)
        closed = time.time() - started
        early = "HOST-SAYS" not in h.screen() if after else True
        h.c.tmux.wait_screen("HOST-SAYS-0", timeout=within + 4)
        took = time.time() - started
        assert early and closed < within + 2 and took < within + 4, (early, closed, took)
        assert not h.quarantines(), h.quarantines()
        return f"window closed after {closed:.1f} s, the host's text after {took:.1f} s"

    return run


def case_missing_helper(h):
    """Without rz on the PATH a host's sz gets one message naming lrzsz."""
    h.put(h.remote("x.bin"), b"x" * 1000)
    bin_dir = os.path.join(h.c.dir, "bin")
    os.mkdir(bin_dir)
    for tool in ("sz", "sh", "sleep", "echo", "cat"):
        path = shutil.which(tool)
        if path:
            os.symlink(path, os.path.join(bin_dir, tool))
    h.start(f"{shutil.which('sz')} -b x.bin", prefix=f"PATH={shlex.quote(bin_dir)}; export PATH; ")
    screen = h.c.tmux.wait_screen("lrzsz")
    assert "rz" in screen, screen
    h.c.tmux.keys("Enter")
    h.wait(lambda: "HOST-DONE-" in h.screen())


def case_over_telnet(h):
    """A shell behind a real telnet server runs sz on a file full of 0xFF,
    CR NUL and CR LF: the download lands byte for byte through the line's
    telnet escaping both ways, and the shell is back after it."""
    import line_e2e  # the telnet server of the line tests
    data = (b"\xff" * 3000 + b"\r\x00\r\n\xff\xfa\xff\xf0\r" * 500 + payload(90 * 1024, 12))
    h.put(h.remote("ff.bin"), data)
    with line_e2e.TelnetServer(h.host_dir) as server:
        h.c.config("PORT 0\nBAUD 115200\n")
        h.c.run_tsubame(f"telnet:127.0.0.1:{server.port}")
        h.c.tmux.wait_screen("TSUBAME ver0.5")
        line_e2e.wait_rows(h.c, lambda rows: any(line_e2e.PROMPT.fullmatch(r + " ")
                                                 for r in rows[1:]),
                           "the shell's prompt", line_e2e.SHELL_WAIT)
        # The server's pty drops sz's last bytes with a flush, as start() says.
        h.c.tmux.text(f"LD_PRELOAD={shlex.quote(SHIM)} sz -b ff.bin; echo HOST-DONE-$?")
        h.c.tmux.keys("Enter")
        h.wait_file(h.local("ff.bin"), data)
        h.host_done()
        assert not h.quarantines(), h.quarantines()


def through_faults(seed, faults):
    """sz behind a fault relay that damages bytes both ways: ZMODEM recovers
    and the file lands byte for byte, or the transfer fails and says so;
    never a wrong file in the download directory."""

    def run(h):
        data = payload(200 * 1024, 20 + seed)
        h.put(h.remote("noisy.bin"), data)
        relay = os.path.join(os.path.dirname(h.c.args.tsubame), "tools", "fault-relay")
        report = h.remote("report")
        # sz on pipes talks on its standard error: not into the line; its
        # flush on a pipe drops nothing, so no shim (nor in the relay).
        h.start(f"{shlex.quote(relay)} --seed {seed} {faults} --report {report} -- "
                "sz -b noisy.bin 2>sz.log", shim=False)
        h.wait(lambda: "HOST-DONE-" in h.screen(), timeout=60)
        got = h.local("noisy.bin")
        if "HOST-DONE-0" in h.screen():
            h.wait_file(got, data)
        elif os.path.exists(got):
            # A failure kept as partial: what is there is the file's start.
            kept = h.read(got)
            assert kept == data[:len(kept)] and len(kept) < len(data), "a wrong file landed"
        with open(report) as f:
            said = f.read().strip()
        assert " faults=0 " not in said, said
        assert not h.quarantines(), h.quarantines()
        return said.split(" up_bytes")[0]

    return run


CASES = [
    ("host_sz_autostarts", case_host_sz_autostarts),
    ("host_rz_gets_typed_file", case_host_rz_gets_typed_file),
    ("host_rz_refused", case_host_rz_refused),
    ("host_rz_names_no_file", case_host_rz_names_no_file),
    ("zmodem_receive_key", by_key("z", "receive", "sz -b z.bin", "z.bin", "z.bin", 70000, 4)),
    ("zmodem_send_key", by_key("z", "send", "rz -b", "zs.bin", "zs.bin", 70000, 5, "zs.bin")),
    ("ymodem_receive_key", by_key("y", "receive", "sb -b y.bin", "y.bin", "y.bin", 50000, 6)),
    ("ymodem_send_key", by_key("y", "send", "rb -b", "ys.bin", "ys.bin", 50000, 7, "ys*.bin")),
    ("xmodem_receive_key", by_key("x", "receive", "sx -b x.bin", "got.bin", "x.bin", 20480, 8,
                                  "got.bin")),
    ("xmodem_send_key", by_key("x", "send", "rx -b xs.bin", "xs.bin", "xs.bin", 20480, 9,
                               "xs.bin")),
    ("kermit_receive_key", by_key("k", "receive", "gkermit -X -i -q -s k.bin", "k.bin", "k.bin",
                                  40000, 10)),
    ("kermit_send_key", by_key("k", "send", "gkermit -X -i -q -r", "ks.bin", "ks.bin", 40000, 11,
                               "ks.bin")),
    ("hostile_names", case_hostile_names),
    ("cancel_mid_file", case_cancel_mid_file),
    ("cancel_then_prompt", case_cancel_then_prompt),
    ("missing_helper", case_missing_helper),
    ("sz_on_a_pty_then_prompt", sz_on_a_pty("", 4)),
    ("sz_on_a_pty_then_quiet", sz_on_a_pty("sleep 4;", 3.5)),
    ("over_telnet", case_over_telnet),
    ("through_faults_flip_1", through_faults(1, "--flip 0.00005")),
    ("through_faults_flip_2", through_faults(2, "--flip 0.0001")),
    ("through_faults_mixed", through_faults(3, "--flip 0.00002 --drop 0.00002 --insert 0.00002")),
]


def run_case(args, name, fn):
    c = Case(args)
    started = time.time()
    out = io.StringIO()
    try:
        note = fn(Host(c))
        return True, f"PASS {name} ({time.time() - started:.1f} s{', ' + note if note else ''})"
    except Exception:
        traceback.print_exc(file=out)
        return False, f"FAIL {name} ({time.time() - started:.1f} s)\n{out.getvalue()}"
    finally:
        c.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tsubame", required=True)
    ap.add_argument("-k", default="")
    ap.add_argument("-j", type=int, default=6)
    args = ap.parse_args()
    args.tsubame = os.path.abspath(args.tsubame)
    if shutil.which("tmux") is None:
        print("tmux is not installed")
        return 1
    for tool in ("sz", "rz", "gkermit"):
        if shutil.which(tool) is None:
            print(f"{tool} is not installed (apt-get install lrzsz gkermit)")
            return 1
    global SHIM
    work = tempfile.mkdtemp(prefix="tsubame-xproto-")
    SHIM = os.path.join(work, "serial_flush.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", SHIM,
                    os.path.join(HERE, "..", "..", "bench", "serial_flush.c"), "-ldl"], check=True)
    chosen = [(n, f) for n, f in CASES if args.k in n]
    passed = failed = 0
    started = time.time()
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.j)) as pool:
        futures = [pool.submit(run_case, args, n, f) for n, f in chosen]
        for fut in concurrent.futures.as_completed(futures):
            good, line = fut.result()
            passed += good
            failed += not good
            print(line, flush=True)
    shutil.rmtree(work, ignore_errors=True)
    print(f"{passed} passed, {failed} failed ({time.time() - started:.1f} s)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
