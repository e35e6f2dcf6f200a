#!/usr/bin/env python3
"""End-to-end tests of the lines and of start-up: the real tsubame in tmux on
a real telnet server (telnetd from Debian's inetutils-telnetd, running a
shell instead of a login), a long paste typed into an exec: line, a start
whose port cannot be opened, and a start without a terminal on standard input.

usage: line_e2e.py --tsubame PATH --demo-host PATH [-k NAME]
Prints one line per test and closes with "N passed, N failed".
"""
import fcntl
import os
import pty
import random
import re
import select
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import termios
import threading
import time

import run_e2e
from run_e2e import TIMEOUT

SHELL_WAIT = 5.0  # for each answer of the shell on the telnet server
TELNETD_PLACES = ("/usr/sbin/telnetd", "/usr/sbin/in.telnetd", "/usr/libexec/telnetd")


def find_telnetd():
    for path in (shutil.which("telnetd"), shutil.which("in.telnetd"), *TELNETD_PLACES):
        if path and os.access(path, os.X_OK):
            return path
    raise AssertionError("no telnetd found: the Debian package inetutils-telnetd has it "
                         "(tools/check installs it)")


def children_of(pid):
    """The process ids whose parent is pid, from /proc."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # pid (comm) state ppid ...: comm may hold spaces and parentheses.
        if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
            found.append(int(name))
    return found


class TelnetServer:
    """A telnet server of our own on 127.0.0.1: every connection gets a telnetd
    of its own on the accepted socket, as inetd's "nowait" starts it, and
    telnetd runs /bin/sh instead of a login, so no account is needed."""

    def __init__(self, workdir):
        self.telnetd = find_telnetd()
        self.workdir = workdir
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.servers = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with conn:
                # -h: no host banner before the shell.
                self.servers.append(subprocess.Popen(
                    [self.telnetd, "-h", "-E", "/bin/sh"], stdin=conn, stdout=conn,
                    stderr=conn, cwd=self.workdir, start_new_session=True))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join(timeout=2)
        self.listener.close()
        for p in self.servers:
            # The shell telnetd started runs in a session of its own: end it by
            # its id, then telnetd.
            shells = children_of(p.pid) if p.poll() is None else []
            for pid in shells:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            if p.poll() is None:
                p.kill()
            p.wait(timeout=5)


def rows_of(screen):
    return [row.rstrip() for row in screen.splitlines()]


def wait_rows(c, found, what, timeout=TIMEOUT):
    """Waits until found(rows) is true; returns the rows."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        rows = rows_of(c.tmux.screen())
        if found(rows):
            return rows
        time.sleep(0.05)
    raise AssertionError(f"screen never showed {what}; it shows:\n{c.tmux.screen()}")


PROMPT = re.compile(r"[#$]( |$)")  # the shell's, as root or not


def shell_answer(c, command, answer):
    """Types command and Enter at the shell; waits for the row the command
    prints (the regular expression answer, with one group) and the prompt on
    a row below it. Returns the rows and the group. Without the server's echo
    the answer follows the prompt on its row."""
    c.tmux.text(command)
    c.tmux.keys("Enter")
    pattern = re.compile(rf"(?:[#$] )?{answer}")

    def found(rows):
        hits = [i for i, r in enumerate(rows) if pattern.fullmatch(r)]
        return hits and any(PROMPT.match(r) for r in rows[hits[-1] + 1:])

    rows = wait_rows(c, found, f"the answer to {command!r}", SHELL_WAIT)
    return rows, [pattern.fullmatch(r) for r in rows if pattern.fullmatch(r)][-1].group(1)


# ---- the tests ------------------------------------------------------------

def test_shell_on_a_telnet_server(c):
    with TelnetServer(c.dir) as server:
        c.config("PORT 0\nBAUD 9600\n")
        c.run_tsubame(f"telnet:127.0.0.1:{server.port}")
        c.tmux.wait_screen("TSUBAME ver0.5")
        wait_rows(c, lambda rows: any(PROMPT.fullmatch(r + " ") for r in rows[1:]),
                  "the shell's prompt", SHELL_WAIT)
        wrong = []

        # The line typed shows once: the server echoes it, TSUBAME does not.
        rows, _ = shell_answer(c, 'echo AB""CD', "(ABCD)")
        shown = "\n".join(rows).count('echo AB""CD')
        if shown != 1 or "ABCD" not in rows:
            wrong.append(f"the typed line shows {shown} times, the answer on "
                         f"{[r for r in rows if 'ABCD' in r]}")

        cases = [
            # The terminal type TSUBAME answers (telnetd may lower-case it).
            ("echo T=$TERM", "T=(.*)", "dumb"),
            # The terminal region's size: the title bar takes the top row.
            ("echo S=$(stty size)", "S=(.*)", f"{c.tmux.rows - 1} {c.tmux.cols}"),
            # The server's pty echoes.
            ("stty -a | tr ' ;' '\\n\\n' | grep -x -e echo -e -echo | sed s/^/F=/", "F=(.*)",
             "echo"),
        ]
        for command, answer, expected in cases:
            _, got = shell_answer(c, command, answer)
            if got.lower() != expected:
                wrong.append(f"{command!r} gives {got!r} for {expected!r}")
        assert not wrong, "\n".join(wrong) + "\n" + c.tmux.screen()

        c.tmux.keys("M-q")
        assert c.wait_exit() == 0


PASTE_SIZE = 1024 * 1024


def paste_text(size, seed):
    """Printable ASCII in rows of 1 to 999 bytes, each ending in LF."""
    rng = random.Random(seed)
    printable = bytes(range(0x20, 0x7F))
    parts, total = [], 0
    while total < size:
        row = bytes(rng.choice(printable) for _ in range(rng.randint(0, 998))) + b"\n"
        parts.append(row)
        total += len(row)
    return b"".join(parts)[:size - 1] + b"\n"


def test_long_paste_arrives_whole(c):
    data = paste_text(PASTE_SIZE, seed=20240611)
    source = os.path.join(c.dir, "paste.txt")
    target = os.path.join(c.dir, "arrived.txt")
    with open(source, "wb") as f:
        f.write(data)
    # The line's pty is raw already; stty keeps the test independent of that.
    c.config("PORT 0\nBAUD 38400\n")
    c.run_tsubame(f"exec:stty raw -echo; exec cat > {shlex.quote(target)}")
    c.tmux.wait_screen("TSUBAME ver0.5")
    deadline = time.time() + 2
    while not os.path.exists(target) and time.time() < deadline:
        time.sleep(0.05)
    time.sleep(0.2)

    # -r keeps LF as LF (tmux would make it CR); no brackets around the paste.
    c.tmux.tmux("load-buffer", "-b", "paste", source)
    started = time.time()
    c.tmux.tmux("paste-buffer", "-r", "-d", "-b", "paste")
    size, grew = 0, time.time()
    deadline = started + 25
    while size < len(data) and time.time() < deadline and time.time() - grew < 5:
        time.sleep(0.1)
        now = os.path.getsize(target) if os.path.exists(target) else 0
        if now != size:
            size, grew = now, time.time()
    took = time.time() - started
    assert size >= len(data), (
        f"the line had {size} of {len(data)} bytes after {took:.1f} s; "
        f"nothing more came for {time.time() - grew:.1f} s")
    print(f"  pasted {len(data)} bytes in {took:.1f} s ({len(data) / took / 1024:.0f} KiB/s)")

    c.tmux.keys("M-q")
    assert c.wait_exit() == 0
    with open(target, "rb") as f:
        got = f.read()
    if got != data:
        at = next((i for i, (a, b) in enumerate(zip(got, data)) if a != b), min(len(got), len(data)))
        raise AssertionError(f"{len(got)} bytes arrived for {len(data)}; first difference at "
                             f"{at}: {got[at:at + 20]!r} for {data[at:at + 20]!r}")


def test_failed_start_leaves_the_screen_as_it_was(c):
    c.config("PORT 0\n")
    d = shlex.quote(c.dir)
    # Here the standard error stream is the terminal.
    cmd = (f"cd {d}; echo MARKER-BEFORE; "
           f"TSUBAME_HOME={shlex.quote(c.home)} TSUBAME_COM1=/nonexistent/tty TSUBAME_LOCK_DIR={d} "
           f"{shlex.quote(c.args.tsubame)}; echo $? > {d}/status; sleep 60")
    c.tmux.start(f"sh -c {shlex.quote(cmd)}")
    status = c.wait_exit()
    rows = rows_of(c.tmux.screen())

    def row_of(text):
        found = [i for i, r in enumerate(rows) if text in r]
        assert found, f"no {text!r} on the screen:\n" + "\n".join(rows)
        return found[0]

    marker = row_of("MARKER-BEFORE")
    message = row_of("ポートを初期化できません")
    reason = row_of("/nonexistent/tty: No such file or directory")
    assert marker < message < reason, "\n".join(rows)
    assert status != 0


def test_names_with_escapes_are_shown_escaped(c):
    """A line's name and a configuration file's name holding an OSC reach the
    terminal as text: the messages show them escaped and the title stays. A
    name too long to form is told like a missing file, shortened."""
    c.config("PORT 0\n")
    d = shlex.quote(c.dir)
    env = f"TSUBAME_HOME={shlex.quote(c.home)} TSUBAME_LOCK_DIR={d}"
    exe = shlex.quote(c.args.tsubame)
    # Here the standard error stream is the terminal.
    cmd = (f"cd {d}; echo MARKER-BEFORE; "
           f"{env} {exe} -l \"$(printf '/dev/x\\033]0;pwned\\007')\"; echo status=$?; "
           f"{env} {exe} \"$(printf 'NO\\033]2;pwned\\007.CNF')\"; echo status=$?; "
           f"{env} {exe} {'L' * 1100}.CNF; echo status=$?; "
           f"echo MARKER-AFTER; sleep 60")
    c.tmux.start(f"sh -c {shlex.quote(cmd)}")
    wait_rows(c, lambda rows: any("MARKER-AFTER" in r for r in rows), "the three runs")
    screen = c.tmux.tmux("capture-pane", "-p", "-J").stdout  # long rows joined
    assert "/dev/x\\x1b]0;pwned\\x07: No such file or directory" in screen, screen
    assert "NO\\x1b]2;pwned\\x07.CNFはオープンできません" in screen, screen
    assert "L" * 50 + ".CNFはオープンできません" in screen, screen
    assert "L" * 80 not in screen, screen
    assert screen.count("status=1") == 3, screen
    title = c.tmux.tmux("display-message", "-p", "#{pane_title}").stdout
    assert "pwned" not in title, title


def test_standard_input_not_a_terminal(c):
    c.config("PORT 0\n")
    # Standard output is a terminal of 80x25, so only standard input is wrong.
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
    env = dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8", TERM="xterm-256color",
               TSUBAME_HOME=c.home, TSUBAME_COM1="exec:cat", TSUBAME_LOCK_DIR=c.dir)
    p = subprocess.Popen([c.args.tsubame], stdin=subprocess.DEVNULL, stdout=slave,
                         stderr=subprocess.PIPE, env=env, cwd=c.dir, start_new_session=True)
    os.close(slave)
    err_fd = p.stderr.fileno()
    err = b""
    try:
        # Reads both until the program has ended and closed its stderr.
        open_fds = [master, err_fd]
        deadline = time.time() + 5
        while time.time() < deadline and (p.poll() is None or err_fd in open_fds):
            for fd in select.select(open_fds, [], [], 0.1)[0]:
                try:
                    chunk = os.read(fd, 65536)
                except OSError:  # the pty once nothing holds its other end
                    chunk = b""
                if fd == err_fd:
                    err += chunk
                if not chunk:
                    open_fds.remove(fd)
        status = p.poll()
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait(timeout=5)
        p.stderr.close()
        os.close(master)
    text = err.decode("utf-8", "replace")
    assert status is not None, f"tsubame still ran after 5 s; its stderr: {text!r}"
    assert status == 1, (status, text)
    assert "terminal" in text.lower(), text


def test_own_terminal_as_the_line_stops_the_start(c):
    """/dev/tty as the line, from the command line or the configuration: the
    port message and its reason, exit status 1, the terminal as it was."""
    for config, args in [("PORT 0\n", "-l /dev/tty"), ("PORT 0\nCOM1 /dev/tty\n", "")]:
        case = run_e2e.Case(c.args)
        try:
            case.config(config)
            case.run_tsubame("exec:cat", args)
            status = case.wait_exit()
            err = case.file("stderr")
            assert "ポートを初期化できません\n" in err, (config, args, err)
            assert "/dev/tty: this is TSUBAME's own terminal\n" in err, (config, args, err)
            assert status == 1, (config, args, status)
            assert case.file("stty.before") == case.file("stty.after"), (config, args)
        finally:
            case.close()


def test_speed_and_line_from_the_command_line_and_the_profile(c):
    """The termios speed of a real pty after each way of choosing it."""
    cases = [
        # (configuration, arguments, TSUBAME_COM1 is the pty, speed wanted)
        ("PORT 0\nBAUD 115200\n", "", True, termios.B115200),
        ("PORT 0\nBAUD 9600\n", "-b 57600", True, termios.B57600),
        ("PORT 1\nBAUD 9600\nCOM2 {pty}\n", "", False, termios.B9600),
        ("PORT 0\nBAUD 1200\nCOM1 /nonexistent/tty\n", "--baud=38400 --line={pty}", True,
         termios.B38400),
        ("PORT 0\nBAUD 2400\n", "-l {pty} -b 57600", False, termios.B57600),
    ]
    for config, args, in_env, want in cases:
        case = run_e2e.Case(c.args)
        try:
            host = case.pty_host()
            case.config(config.format(pty=host.path))
            case.run_tsubame(host.path if in_env else "/nonexistent/env-tty",
                             args.format(pty=shlex.quote(host.path)))
            case.tmux.wait_screen("TSUBAME ver0.5")
            speed = termios.tcgetattr(host.slave)[5]
            assert speed == want, f"{config!r} {args!r}: speed {speed}, wanted {want}"
            case.tmux.keys("C-]", "q")  # the command prefix quits as Alt-Q does
            assert case.wait_exit() == 0
        finally:
            case.close()


def test_bad_command_lines_print_the_usage_and_exit_2(c):
    for args, says in [(["-x"], "unknown option -x"), (["A.CNF", "B.CNF"], "also given: B.CNF"),
                       (["-b", "14400"], "not a speed TSUBAME offers: 14400"),
                       (["--hostcode=JIS"], "not a text code (SJIS, EUC-JP, UTF-8): JIS")]:
        r = subprocess.run([c.args.tsubame, *args], capture_output=True, text=True, timeout=10)
        assert r.returncode == 2, (args, r.returncode, r.stderr)
        assert says in r.stderr and "usage: tsubame [-l LINE] [-b BAUD] [-a] [-c CODE] [CONFIG]" in r.stderr, r.stderr
        assert r.stdout == "", r.stdout


LOST_NOTICE = "回線が切れました。つながるのを待っています…"
ENDED_NOTICE = "回線が切れました。つなぎ直すには Alt-P でポートを選んでください"
BACK_NOTICE = "回線がつながりました"


class SocatPair:
    """A pty pair of socat's with the link names DIR/ttyV0 (TSUBAME's line)
    and DIR/ttyV1 (the host's end): stopping it is a USB adapter unplugged,
    starting it again under the same names is the adapter plugged in again."""

    def __init__(self, workdir):
        if shutil.which("socat") is None:
            raise AssertionError("socat is not installed (the Debian package socat; "
                                 "tools/check installs it)")
        self.line = os.path.join(workdir, "ttyV0")
        self.host_end = os.path.join(workdir, "ttyV1")
        self.proc = None
        self.host = None

    def start(self):
        self.proc = subprocess.Popen(
            ["socat", f"pty,raw,echo=0,link={self.line}", f"pty,raw,echo=0,link={self.host_end}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + TIMEOUT
        while not (os.path.exists(self.line) and os.path.exists(self.host_end)):
            if time.time() > deadline or self.proc.poll() is not None:
                raise AssertionError("socat did not make its pty pair")
            time.sleep(0.02)
        self.host = os.open(self.host_end, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.received = b""

    def stop(self):
        if self.host is not None:
            os.close(self.host)
            self.host = None
        if self.proc is not None:
            self.proc.terminate()
            self.proc.wait(timeout=TIMEOUT)
            self.proc = None

    def send(self, data):
        os.write(self.host, data)

    def read_until(self, needle):
        deadline = time.time() + TIMEOUT
        while needle not in self.received:
            if time.time() > deadline:
                raise AssertionError(f"host never got {needle!r}; got {self.received!r}")
            if select.select([self.host], [], [], 0.1)[0]:
                self.received += os.read(self.host, 4096)


def rows_in_order(c, texts):
    """Waits until each text shows on a row of its own, in this order, each
    once; returns the rows."""
    def found(rows):
        at = [[i for i, r in enumerate(rows) if r == t] for t in texts]
        return all(len(a) == 1 for a in at) and [a[0] for a in at] == sorted(a[0] for a in at)
    return wait_rows(c, found, " then ".join(repr(t) for t in texts))


def test_unplugged_device_is_told_looked_for_and_taken_again(c):
    pair = SocatPair(c.dir)
    pair.start()
    try:
        c.config("PORT 0\nBAUD 115200\n")
        c.run_tsubame(pair.line)
        c.tmux.wait_screen("TSUBAME ver0.5")
        pair.send(b"before the unplugging\r\n")
        c.tmux.wait_screen("before the unplugging")

        pair.stop()
        rows_in_order(c, ["before the unplugging", LOST_NOTICE])
        c.tmux.text("typed while it is gone")
        time.sleep(1.5)  # a look or two, with the device still away: no second notice
        rows_in_order(c, ["before the unplugging", LOST_NOTICE])

        pair.start()
        rows_in_order(c, ["before the unplugging", LOST_NOTICE, BACK_NOTICE])
        pair.send(b"after the plugging in\r\n")
        rows = rows_in_order(c, ["before the unplugging", LOST_NOTICE, BACK_NOTICE,
                                 "after the plugging in"])
        c.tmux.text("hello")
        pair.read_until(b"hello")
        assert b"typed" not in pair.received, pair.received
        c.tmux.keys("M-q")
        assert c.wait_exit() == 0
        lock = os.path.join(c.dir, "LCK.." + os.path.realpath(pair.line)[len("/dev/"):]
                            .replace("/", "_"))
        assert not os.path.exists(lock), "the lock file stayed"
    finally:
        pair.stop()


def test_ended_command_is_told_and_alt_p_starts_it_again(c):
    # Each call says its number, then the command ends.
    with open(os.path.join(c.dir, "host.sh"), "w") as f:
        f.write("n=$(cat calls 2>/dev/null || echo 0); n=$((n + 1)); echo $n > calls\n"
                "printf 'call %s\\r\\n' $n; sleep 0.5\n")
    c.config("PORT 0\nBAUD 9600\n")
    c.run_tsubame("exec:sh host.sh")
    c.tmux.wait_screen("TSUBAME ver0.5")
    rows_in_order(c, ["call 1", ENDED_NOTICE])
    time.sleep(1.5)  # an ended command is not started again by itself
    assert "call 2" not in c.tmux.screen(), c.tmux.screen()

    # The same port chosen again in the parameter dialog dials it anew.
    c.tmux.keys("M-p")
    c.tmux.wait_screen("ポート")
    c.tmux.text("c")
    time.sleep(0.3)
    c.tmux.keys("Enter")
    time.sleep(0.3)
    c.tmux.keys("Escape")
    rows = wait_rows(c, lambda rows: rows.count(ENDED_NOTICE) == 2, "the second call's end")
    want = ["call 1", ENDED_NOTICE, BACK_NOTICE, "call 2", ENDED_NOTICE]
    assert [r for r in rows if r in want] == want, "\n".join(rows)
    c.tmux.keys("M-q")
    assert c.wait_exit() == 0


def test_exec_line_without_a_profile_speaks_the_locale(c):
    """A first start: no TSUBAME.CNF, the line on the command line. The
    command on it runs in this (UTF-8) locale and speaks UTF-8 both ways; the
    parameter dialog shows the port's line beside its number."""
    with open(os.path.join(c.dir, "host.sh"), "w") as f:
        f.write("printf '\\346\\227\\245\\346\\234\\254\\350\\252\\236 READY\\r\\n'\n"
                "exec tee typed.txt\n")
    assert not os.listdir(c.home)
    c.run_tsubame("/nonexistent/env-tty", "-l 'exec:sh host.sh'")
    c.tmux.wait_screen("日本語 READY")
    c.tmux.text("日本語")
    c.tmux.wait_screen("日本語 READY\n日本語")  # the command's echo, shown as sent back
    typed = os.path.join(c.dir, "typed.txt")
    deadline = time.time() + TIMEOUT
    while time.time() < deadline and open(typed, "rb").read() != "日本語".encode():
        time.sleep(0.05)
    assert open(typed, "rb").read() == "日本語".encode(), open(typed, "rb").read()

    c.tmux.keys("M-p")
    c.tmux.wait_screen("ポート")
    c.tmux.text("c")
    c.tmux.wait_screen("０   exec:sh host.sh")
    c.tmux.keys("Escape")
    time.sleep(0.3)
    c.tmux.keys("Escape")
    c.tmux.keys("M-q")
    assert c.wait_exit() == 0
    assert c.file("stderr") == "", c.file("stderr")


TESTS = [v for k, v in list(globals().items()) if k.startswith("test_")]

if __name__ == "__main__":
    sys.exit(run_e2e.main(TESTS))
