#!/usr/bin/env python3
"""End-to-end tests: the real tsubame in a real terminal (tmux), with a real
pseudo-terminal as COM1 and this script playing the host on its other end.

usage: run_e2e.py --tsubame PATH --demo-host PATH [-k NAME]
Prints one line per test and closes with "N passed, N failed".
"""
import argparse
import os
import pty
import select
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import traceback
import tty

TIMEOUT = 10.0


class Tmux:
    """One tmux server of our own, one window of 80x25 running a command."""

    def __init__(self, workdir, cols=80, rows=25):
        self.sock = os.path.join(workdir, "tmux.sock")
        self.cols, self.rows = cols, rows
        self.env = dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8", TERM="xterm-256color")
        self.env.pop("TMUX", None)

    def tmux(self, *args, check=True):
        return subprocess.run(["tmux", "-S", self.sock, "-f", "/dev/null", "-u", *args],
                              env=self.env, check=check, capture_output=True, text=True)

    def start(self, command):
        self.tmux("new-session", "-d", "-x", str(self.cols), "-y", str(self.rows), command)
        self.tmux("set-option", "-g", "remain-on-exit", "on")

    def keys(self, *keys):
        self.tmux("send-keys", *keys)

    def text(self, literal):
        self.tmux("send-keys", "-l", literal)

    def screen(self):
        return self.tmux("capture-pane", "-p").stdout

    def wait_screen(self, needle, timeout=TIMEOUT):
        deadline = time.time() + timeout
        while time.time() < deadline:
            s = self.screen()
            if needle in s:
                return s
            time.sleep(0.05)
        raise AssertionError(f"screen never showed {needle!r}; it shows:\n{self.screen()}")

    def stop(self):
        self.tmux("kill-server", check=False)


class PtyHost:
    """The host's end of a pseudo-terminal whose other end is TSUBAME's COM1."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        os.set_blocking(self.master, False)
        self.received = b""

    def send(self, data):
        while data:
            select.select([], [self.master], [], TIMEOUT)
            n = os.write(self.master, data)
            data = data[n:]

    def read_until(self, needle, timeout=TIMEOUT):
        deadline = time.time() + timeout
        while needle not in self.received:
            left = deadline - time.time()
            if left <= 0:
                raise AssertionError(f"host never got {needle!r}; got {self.received!r}")
            r, _, _ = select.select([self.master], [], [], left)
            if r:
                try:
                    self.received += os.read(self.master, 4096)
                except OSError:
                    pass
        return self.received

    def close(self):
        os.close(self.master)
        os.close(self.slave)


class Case:
    def __init__(self, args):
        self.args = args
        self.dir = tempfile.mkdtemp(prefix="tsubame-e2e-")
        self.home = os.path.join(self.dir, "home")
        os.mkdir(self.home)
        self.tmux = Tmux(self.dir)
        self.host = None

    def config(self, text, name="TSUBAME.CNF"):
        with open(os.path.join(self.home, name), "w", encoding="utf-8") as f:
            f.write(text)

    def run_tsubame(self, com1, args=""):
        """Starts tsubame in tmux; its stderr, exit status and the terminal's
        settings before and after go to files in the case's directory."""
        d = shlex.quote(self.dir)
        cmd = (f"cd {d} && stty -g > {d}/stty.before; "
               f"TSUBAME_HOME={shlex.quote(self.home)} TSUBAME_COM1={shlex.quote(com1)} "
               f"{shlex.quote(self.args.tsubame)} {args} 2> {d}/stderr; "
               f"echo $? > {d}/status; stty -g > {d}/stty.after; echo TSUBAME-ENDED; sleep 60")
        self.tmux.start(f"sh -c {shlex.quote(cmd)}")

    def wait_exit(self, timeout=TIMEOUT):
        path = os.path.join(self.dir, "status")
        deadline = time.time() + timeout
        while time.time() < deadline:
            if os.path.exists(path):
                with open(path) as f:
                    s = f.read().strip()
                if s:
                    time.sleep(0.1)
                    return int(s)
            time.sleep(0.05)
        raise AssertionError(f"tsubame did not end; screen:\n{self.tmux.screen()}")

    def file(self, name, mode="r"):
        with open(os.path.join(self.dir, name), mode) as f:
            return f.read()

    def pty_host(self):
        self.host = PtyHost()
        return self.host

    def close(self):
        self.tmux.stop()
        if self.host:
            self.host.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def sjis(text):
    return text.encode("cp932")


# ---- the tests ------------------------------------------------------------

def test_missing_configuration_file(c):
    c.run_tsubame("/dev/null")
    assert c.wait_exit() == 1
    err = c.file("stderr")
    assert err == c.home + "/TSUBAME.CNFはオープンできません\n", err


def test_bad_configuration_line(c):
    c.config("PORT 1\nBAUD 14400\n")
    c.run_tsubame("/dev/null")
    assert c.wait_exit() == 1
    err = c.file("stderr")
    # The clear-screen sequence clears a terminal; in a file it leaves nothing.
    assert err == c.home + "/TSUBAME.CNFの次の行がエラーです\nBAUD 14400\n", repr(err)


def test_port_cannot_be_opened(c):
    c.config("PORT 0\n")
    c.run_tsubame("/nonexistent/tty")
    status = c.wait_exit()
    err = c.file("stderr")
    assert "ポートを初期化できません\n" in err, err
    assert "/nonexistent/tty: No such file or directory" in err, err
    assert status != 0


def test_session_on_a_pty(c):
    c.config("PORT 0\nBAUD 9600\n")
    host = c.pty_host()
    c.run_tsubame(host.path)
    screen = c.tmux.wait_screen("TSUBAME ver0.5 : F1でメニュー")
    assert screen.splitlines()[0].startswith(" TSUBAME ver0.5 : F1でメニュー "), screen

    # Japanese from the host shows as the right characters.
    host.send(sjis("こんにちは、世界。ｶﾀｶﾅ ABC\r\n"))
    c.tmux.wait_screen("こんにちは、世界。ｶﾀｶﾅ ABC")

    # The host cannot drive the user's terminal: ESC shows as a letter.
    host.send(b"\x1b[2Jstill here\r\n")
    screen = c.tmux.wait_screen("still here")
    assert "こんにちは" in screen, screen

    # Typed keys arrive at the host, typed Japanese as Shift-JIS.
    c.tmux.text("hello")
    c.tmux.keys("Enter")
    host.read_until(b"hello\r")
    c.tmux.text("日本")
    host.read_until(sjis("日本"))

    # Alt-Q ends with status 0 and the terminal as it was.
    c.tmux.keys("M-q")
    assert c.wait_exit() == 0
    assert c.file("stty.before") == c.file("stty.after")
    c.tmux.wait_screen("TSUBAME-ENDED")


def test_demo_host(c):
    c.config("PORT 0\nBAUD 38400\n")
    c.run_tsubame("exec:" + c.args.demo_host)
    c.tmux.wait_screen("ようこそ")
    c.tmux.text("abc")
    c.tmux.keys("Enter")
    c.tmux.wait_screen("> abc")
    c.tmux.keys("M-q")
    assert c.wait_exit() == 0


TESTS = [v for k, v in list(globals().items()) if k.startswith("test_")]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tsubame", required=True)
    ap.add_argument("--demo-host", required=True)
    ap.add_argument("-k", default="")
    args = ap.parse_args()
    args.tsubame = os.path.abspath(args.tsubame)
    args.demo_host = os.path.abspath(args.demo_host)
    if shutil.which("tmux") is None:
        print("tmux is not installed")
        return 1
    passed = failed = 0
    for t in TESTS:
        if args.k not in t.__name__:
            continue
        c = Case(args)
        try:
            t(c)
            passed += 1
            print(f"PASS {t.__name__}")
        except Exception:
            failed += 1
            print(f"FAIL {t.__name__}")
            traceback.print_exc()
        finally:
            c.close()
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
