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


def wait_until(what, describe, timeout=TIMEOUT, poll=0.05):
    """Polls what() until it gives something true, and gives it; past the
    timeout, fails with what describe() says of the moment."""
    deadline = time.time() + timeout
    while True:
        v = what()
        if v:
            return v
        if time.time() > deadline:
            raise AssertionError(f"timed out waiting; {describe()}")
        time.sleep(poll)


def process_alive(pid):
    """Whether pid runs (a zombie has ended: its parent, not we, collects it)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Tmux:
    """One tmux server of our own, one window of 80x25 running a command."""

    def __init__(self, workdir, cols=80, rows=25):
        self.sock = os.path.join(workdir, "tmux.sock")
        self.cols, self.rows = cols, rows
        self.env = dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8", TERM="xterm-256color")
        self.env.pop("TMUX", None)
        self.pid = None

    def tmux(self, *args, check=True):
        return subprocess.run(["tmux", "-S", self.sock, "-f", "/dev/null", "-u", *args],
                              env=self.env, check=check, capture_output=True, text=True)

    def start(self, command):
        # One client command: the pane stays after its program ends even when
        # that comes at once (a separate set-option would then find no server).
        out = self.tmux("start-server", ";", "set-option", "-g", "remain-on-exit", "on", ";",
                        "new-session", "-d", "-P", "-F", "#{pid}", "-x", str(self.cols),
                        "-y", str(self.rows), command).stdout
        self.pid = int(out.split()[-1])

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
        """Ends the server and waits until it has gone: kill-server returns
        while the server is still exiting, and a server in that state takes
        the next start's connection and drops it."""
        self.tmux("kill-server", check=False)
        pid, self.pid = self.pid, None
        deadline = time.time() + 3 * TIMEOUT
        while pid and process_alive(pid) and time.time() < deadline:
            time.sleep(0.01)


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

    def run_tsubame(self, com1, args="", prefix=""):
        """Starts tsubame in tmux; its stderr, exit status and the terminal's
        settings before and after go to files in the case's directory.
        prefix: shell commands run first (a ulimit, a trap)."""
        d = shlex.quote(self.dir)
        cmd = (f"{prefix}cd {d} && stty -g > {d}/stty.before; "
               f"TSUBAME_HOME={shlex.quote(self.home)} TSUBAME_COM1={shlex.quote(com1)} "
               f"TSUBAME_LOCK_DIR={d} "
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
    # The second line names the installed sample configuration.
    # The second line names the sample where it is: the installed one, else
    # (as here, before an install) the source tree's.
    assert err.startswith(c.home + "/TSUBAME.CNFはオープンできません\n設定ファイルの見本: /"), err
    assert err.count("\n") == 2, err
    sample = err.split("設定ファイルの見本: ", 1)[1].rstrip("\n")
    assert os.path.isfile(sample) and (sample.endswith("/share/doc/tsubame/TSUBAME.CNF") or
                                       sample.endswith("/docs/TSUBAME.CNF.sample")), err


def test_bad_configuration_line(c):
    c.config("PORT 1\nBAUD 14400\n")
    c.run_tsubame("/dev/null")
    assert c.wait_exit() == 1
    err = c.file("stderr")
    # The clear-screen sequence clears a terminal; in a file it leaves nothing.
    assert err == (c.home + "/TSUBAME.CNFの次の行がエラーです\n2行目: BAUD 14400\n"
                   "BAUDの値が違います。使える値: 115200 57600 38400 19200 9600 4800 2400 1200 300\n"), repr(err)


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
    c.config("PORT 0\nBAUD 38400\nHOSTCODE SJIS\n")  # a board of its time, on an exec: line
    c.run_tsubame("exec:" + c.args.demo_host)
    c.tmux.wait_screen("ようこそ")
    c.tmux.text("abc")
    c.tmux.keys("Enter")
    c.tmux.wait_screen("> abc")
    c.tmux.keys("M-q")
    assert c.wait_exit() == 0


def start_on_pty(c, config="PORT 0\nBAUD 9600\n"):
    c.config(config)
    host = c.pty_host()
    c.run_tsubame(host.path)
    c.tmux.wait_screen("TSUBAME ver0.5")
    return host


def quit_with_alt_q(c):
    c.tmux.keys("M-q")
    assert c.wait_exit() == 0


def test_menu_log_on_and_off(c):
    host = start_on_pty(c)
    log = os.path.join(c.dir, "session.log")
    c.tmux.keys("F1")
    c.tmux.wait_screen("TERMINAL終了")
    c.tmux.text("l")
    c.tmux.wait_screen("ログファイル名")
    c.tmux.text(log)
    c.tmux.keys("Enter")
    deadline = time.time() + TIMEOUT
    while not c.tmux.screen().splitlines()[0].rstrip().endswith("TL--------CRDCRD──") and time.time() < deadline:
        time.sleep(0.05)
    host.send(b"logged line\r\n")
    c.tmux.wait_screen("logged line")
    # The menu now offers to end the log; choosing it closes the file.
    c.tmux.keys("F1")
    c.tmux.wait_screen("ログ終了")
    c.tmux.keys("Down", "Enter")
    time.sleep(0.3)
    host.send(b"not logged\r\n")
    c.tmux.wait_screen("not logged")
    assert c.file("session.log", "rb") == b"logged line\r\n"
    quit_with_alt_q(c)


def test_autotype_waits_for_the_hosts_line_feed(c):
    host = start_on_pty(c, "PORT 0\nLFWAIT 1\n")
    path = os.path.join(c.dir, "auto.txt")
    with open(path, "wb") as f:
        f.write(b"first\r\nsecond\r\n")
    c.tmux.keys("M-t")
    c.tmux.wait_screen("オートタイプファイル名")
    c.tmux.text(path)
    c.tmux.keys("Enter")
    host.read_until(b"first\r")
    time.sleep(0.5)
    assert host.received == b"first\r", host.received  # waits for the host's LF
    host.send(b"\n")
    host.read_until(b"first\rsecond\r")
    time.sleep(0.3)
    assert b"\n" not in host.received
    quit_with_alt_q(c)


def test_key_string_goes_out_without_cr(c):
    host = start_on_pty(c)
    c.tmux.keys("M-f")
    c.tmux.wait_screen("キー入力")
    c.tmux.text("ATZ")
    c.tmux.keys("Enter")
    host.read_until(b"ATZ")
    time.sleep(0.3)
    assert host.received == b"ATZ", host.received
    quit_with_alt_q(c)


def test_shell_escape_runs_a_command_and_restores_the_screen(c):
    host = start_on_pty(c)
    host.send(sjis("画面の内容\r\n"))
    before = c.tmux.wait_screen("画面の内容")
    marker = os.path.join(c.dir, "ran")  # the shell starts in TSUBAME's directory
    c.tmux.keys("M-s")
    c.tmux.wait_screen("コマンド")
    c.tmux.text("touch ran; echo shell-was-here")
    c.tmux.keys("Enter")
    c.tmux.wait_screen("shell-was-here")
    c.tmux.wait_screen("キーを押すとTSUBAMEに戻ります")
    c.tmux.keys("Space")
    deadline = time.time() + TIMEOUT
    while c.tmux.screen() != before and time.time() < deadline:
        time.sleep(0.05)
    assert c.tmux.screen() == before, c.tmux.screen()
    assert os.path.exists(marker)
    quit_with_alt_q(c)


def test_param_dialog_changes_speed_and_flow_control(c):
    host = start_on_pty(c, "PORT 0\nBAUD 9600\nXFLOW 0\n")
    c.tmux.keys("M-p")
    c.tmux.wait_screen("速度")
    c.tmux.text("b")
    c.tmux.wait_screen("19200")
    c.tmux.text("5")  # 19200
    c.tmux.wait_screen(" 速度     >  19200")
    c.tmux.text("f")
    c.tmux.wait_screen("ソフト")
    c.tmux.text("s")  # XON/XOFF alone
    c.tmux.wait_screen(" フロー   > ソフト")
    c.tmux.keys("Escape")
    deadline = time.time() + TIMEOUT
    while "フロー" in c.tmux.screen() and time.time() < deadline:
        time.sleep(0.05)
    import termios
    assert termios.tcgetattr(host.slave)[4] == termios.B19200
    # XOFF from the host now holds what the user types until XON.
    host.send(b"\x13")
    time.sleep(0.3)
    c.tmux.text("h")
    time.sleep(0.5)
    host.read_until(b"", timeout=0.1)
    assert host.received == b"", host.received
    host.send(b"\x11")
    host.read_until(b"h")
    quit_with_alt_q(c)


def test_viewer_opens_pages_follows_and_closes(c):
    host = start_on_pty(c, "PORT 0\nBACKLOGWIDTH 5\n")
    host.send(b"".join(b"line %02d\r\n" % i for i in range(40)))
    c.tmux.wait_screen("line 39")
    c.tmux.keys("Home")
    c.tmux.wait_screen(" BACK LOG ")
    rows = c.tmux.screen().splitlines()
    assert rows[1].startswith("line 34") and rows[5].startswith("line 38"), rows[:8]
    c.tmux.keys("PPage")
    c.tmux.wait_screen("line 29")
    # New lines from the host appear below while the pane stays put.
    host.send(b"fresh line\r\n")
    screen = c.tmux.wait_screen("fresh line")
    assert screen.splitlines()[1].startswith("line 29"), screen
    c.tmux.keys("End")
    deadline = time.time() + TIMEOUT
    while " BACK LOG " in c.tmux.screen() and time.time() < deadline:
        time.sleep(0.05)
    # The rows above the terminal show again the lines that precede it.
    after = [row.rstrip() for row in c.tmux.screen().splitlines()]
    assert after[1:22] == ["line %02d" % i for i in range(20, 40)] + ["fresh line"], after
    quit_with_alt_q(c)


def test_burst_while_the_menu_is_open_is_shown_and_logged_whole(c):
    log = os.path.join(c.dir, "burst.log")
    host = start_on_pty(c, f"PORT 0\nCTSRTS 1\nLOGFILE \"{log}\"\n")
    c.tmux.keys("F1")
    c.tmux.wait_screen("TERMINAL終了")
    lines = [b"burst %06d " % i + b"x" * 60 + b"\r\n" for i in range(2 * 1024 * 1024 // 75)]
    data = b"".join(lines)
    with open(os.path.join(c.dir, "burst.bin"), "wb") as f:
        f.write(data)
    sender = subprocess.Popen([sys.executable, "-c", (
        "import os,sys,select\n"
        "fd=int(sys.argv[1]); data=open(sys.argv[2],'rb').read(); off=0\n"
        "while off < len(data):\n"
        "    select.select([],[fd],[])\n"
        "    try: off += os.write(fd, data[off:off+65536])\n"
        "    except BlockingIOError: pass\n"),
        str(host.master), os.path.join(c.dir, "burst.bin")], pass_fds=[host.master])
    time.sleep(1.0)
    c.tmux.keys("Escape")
    sender.wait(timeout=120)
    last = lines[-1].decode().strip()
    c.tmux.wait_screen(last, timeout=60)
    deadline = time.time() + 60
    while os.path.getsize(log) < len(data) and time.time() < deadline:
        time.sleep(0.1)
    assert c.file("burst.log", "rb") == data
    quit_with_alt_q(c)


def tsubame_pid(c):
    """The pid of tsubame, the child of the pane's shell."""
    deadline = time.time() + TIMEOUT
    while time.time() < deadline:
        shell = c.tmux.tmux("display-message", "-p", "#{pane_pid}").stdout.strip()
        kids = subprocess.run(["pgrep", "-P", shell], capture_output=True, text=True).stdout.split()
        if kids:
            return int(kids[0])
        time.sleep(0.05)
    raise AssertionError("tsubame never started")


def lock_file(c, host):
    return os.path.join(c.dir, "LCK.." + host.path[len("/dev/"):].replace("/", "_"))


def restart_opens_the_port_at_once(c, host):
    """A new TSUBAME on the same port, at once, in a new terminal."""
    c.tmux.stop()
    for name in ("status", "stty.before", "stty.after", "stderr"):
        if os.path.exists(os.path.join(c.dir, name)):
            os.unlink(os.path.join(c.dir, name))
    c.run_tsubame(host.path)
    screen = c.tmux.wait_screen("TSUBAME ver0.5")
    assert "TSUBAME ver0.5 : F1でメニュー" in screen, screen + c.file("stderr")
    quit_with_alt_q(c)


def test_signals_give_the_terminal_and_the_port_back(c):
    import signal
    c.config("PORT 0\nBAUD 9600\n")
    host = c.pty_host()
    for sig in (signal.SIGHUP, signal.SIGTERM, signal.SIGINT, signal.SIGQUIT):
        c.run_tsubame(host.path)
        c.tmux.wait_screen("TSUBAME ver0.5")
        assert os.path.exists(lock_file(c, host))
        os.kill(tsubame_pid(c), sig)
        assert c.wait_exit() == 128 + sig, sig
        assert c.file("stty.before") == c.file("stty.after"), sig
        alternate = c.tmux.tmux("display-message", "-p", "#{alternate_on}").stdout.strip()
        assert alternate == "0", f"{sig}: the alternate screen stayed on"
        assert not os.path.exists(lock_file(c, host)), f"{sig}: the lock file stayed"
        restart_opens_the_port_at_once(c, host)
        c.tmux.stop()
        os.unlink(os.path.join(c.dir, "status"))


def test_closing_the_terminal_frees_the_port_at_once(c):
    # The terminal goes, and the shell that started TSUBAME with it: nobody
    # collects TSUBAME at once, yet the port is free for the next one.
    c.config("PORT 0\nBAUD 9600\n")
    host = c.pty_host()
    c.run_tsubame(host.path)
    c.tmux.wait_screen("TSUBAME ver0.5")
    c.tmux.stop()
    deadline = time.time() + TIMEOUT
    while os.path.exists(lock_file(c, host)) and time.time() < deadline:
        time.sleep(0.01)
    assert not os.path.exists(lock_file(c, host)), "the lock file stayed"
    restart_opens_the_port_at_once(c, host)


def test_alt_q_quits_after_typing_filled_a_line_that_takes_nothing(c):
    # The command never reads: a paste fills the line (its pty and the
    # line's buffer) and goes on; Alt-Q after it still ends the program.
    c.config("PORT 0\nBAUD 9600\n")
    c.run_tsubame("exec:sleep 100")
    c.tmux.wait_screen("TSUBAME ver0.5")
    paste = os.path.join(c.dir, "paste.txt")
    with open(paste, "wb") as f:
        f.write(b"typed into a line that nobody reads " * 1500)  # 54 KB
    c.tmux.tmux("load-buffer", "-b", "paste", paste)
    c.tmux.tmux("paste-buffer", "-d", "-b", "paste")
    time.sleep(1.0)
    c.tmux.text("and some more")
    c.tmux.keys("M-q")
    assert c.wait_exit() == 0
    assert c.file("stty.before") == c.file("stty.after")


def test_resize_smaller_shows_a_notice_and_the_screen_comes_back(c):
    log = os.path.join(c.dir, "resize.log")
    host = start_on_pty(c, f"PORT 0\nLOGFILE \"{log}\"\n")
    sent = b"before the resize\r\n"
    host.send(sent)
    c.tmux.wait_screen("before the resize")

    def pane(fmt):
        return c.tmux.tmux("display-message", "-p", fmt).stdout.strip()

    c.tmux.tmux("resize-window", "-x", "60", "-y", "20")
    screen = c.tmux.wait_screen("Make the window larger.")
    assert "The terminal is 60x20;" in screen, screen
    assert "TSUBAME needs at least 80 columns and 25 rows." in screen, screen
    assert "TSUBAME ver0.5" not in screen and "before the resize" not in screen, screen
    assert pane("#{cursor_flag}") == "0", "the cursor shows over the notice"

    # The host goes on talking; TSUBAME takes it all while the notice stands.
    more = b"".join(b"while small %02d\r\n" % i for i in range(30))
    host.send(more)
    sent += more
    time.sleep(0.5)
    assert c.tmux.screen() == screen, c.tmux.screen()

    # Larger than at the start: the screen in the top-left corner, the rest blank.
    c.tmux.tmux("resize-window", "-x", "100", "-y", "30")
    big = c.tmux.wait_screen("while small 29")
    rows = big.splitlines()
    assert len(rows) == 30 and rows[0].startswith(" TSUBAME ver0.5"), big
    assert all(len(row.rstrip()) <= 80 for row in rows) and not any(r.strip() for r in rows[25:]), big
    last = next(i for i, row in enumerate(rows) if row.startswith("while small 29"))
    assert rows[last - 20].startswith("while small 09"), big  # the rows scrolled in order
    # The cursor where the host's text left it, below the last line.
    assert pane("#{cursor_flag}") == "1", "the cursor stayed hidden"
    cursor = pane("#{cursor_x},#{cursor_y}")
    assert cursor == f"0,{last + 1}", (cursor, big)

    # Back at the start's size, the screen is as the larger terminal showed it.
    c.tmux.tmux("resize-window", "-x", "80", "-y", "25")
    deadline = time.time() + TIMEOUT
    while c.tmux.screen().splitlines() != rows[:25] and time.time() < deadline:
        time.sleep(0.05)
    assert c.tmux.screen().splitlines() == rows[:25], c.tmux.screen()
    assert pane("#{cursor_x},#{cursor_y}") == cursor
    # What scrolled away while the notice stood is in the backlog and the log.
    c.tmux.keys("Home")
    c.tmux.wait_screen(" BACK LOG ")
    for _ in range(10):
        if "before the resize" in c.tmux.screen():
            break
        c.tmux.keys("PPage")
        time.sleep(0.1)
    c.tmux.wait_screen("before the resize")
    c.tmux.keys("End")
    quit_with_alt_q(c)
    assert c.file("resize.log", "rb") == sent


TESTS = [v for k, v in list(globals().items()) if k.startswith("test_")]


def main(tests=None):
    """Runs the tests (this file's by default) one after the other."""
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
    for t in tests or TESTS:
        if args.k not in t.__name__:
            continue
        c = Case(args)
        started = time.time()
        try:
            t(c)
            passed += 1
            print(f"PASS {t.__name__} ({time.time() - started:.1f} s)")
        except Exception:
            failed += 1
            print(f"FAIL {t.__name__} ({time.time() - started:.1f} s)")
            traceback.print_exc()
        finally:
            c.close()
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
