#!/usr/bin/env python3
"""End-to-end tests of the device-console options: the real tsubame in tmux
with a pty as COM1 and this script as the device on its other end: time
stamps and line-end maps on the screen and in the log, what the host
receives byte for byte (the sent map, the hex send) and when (the pacing),
the hex view, local echo, and the errors of bad values.

usage: console_e2e.py --tsubame PATH --demo-host PATH [-k NAME]
Prints one line per test (the pacing test its measured gaps too) and closes
with "N passed, N failed".
"""
import os
import re
import select
import sys
import threading
import time

import run_e2e
from run_e2e import TIMEOUT

STAMP = r"\d\d:\d\d:\d\d\.\d\d\d "


def start(c, args, config="PORT 0\nBAUD 9600\n"):
    c.config(config)
    host = c.pty_host()
    c.run_tsubame(host.path, args)
    c.tmux.wait_screen("TSUBAME ver0.5")
    return host


def quit_with_alt_q(c):
    c.tmux.keys("M-q")
    assert c.wait_exit() == 0


def timed_bytes(host, count, typing=None, timeout=TIMEOUT):
    """The next count bytes the host receives, each with the moment it came.
    typing() sends the keys that make them while the host already listens:
    each key is a tmux client of its own, which on a loaded machine can take
    longer than a gap, and the first byte must not wait for the last one."""
    got = []
    failed = []

    def listen():
        deadline = time.monotonic() + timeout
        while len(got) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                failed.append(f"host got only {got!r}")
                return
            r, _, _ = select.select([host.master], [], [], left)
            if r:
                now = time.monotonic()
                for b in os.read(host.master, 4096):
                    got.append((now, b))

    listener = threading.Thread(target=listen)
    listener.start()
    try:
        if typing:
            typing()
    finally:
        listener.join()
    if failed:
        raise AssertionError(failed[0])
    return got


def quiet(host, seconds=0.4):
    """What the host receives within seconds more (nothing, as a rule)."""
    time.sleep(seconds)
    try:
        return os.read(host.master, 4096)
    except OSError:
        return b""


def wait_screen_match(c, pattern, timeout=TIMEOUT):
    deadline = time.time() + timeout
    while time.time() < deadline:
        s = c.tmux.screen()
        if re.search(pattern, s, re.M):
            return s
        time.sleep(0.05)
    raise AssertionError(f"screen never matched {pattern!r}; it shows:\n{c.tmux.screen()}")


# ---- the tests ------------------------------------------------------------

def test_stamps_and_bare_lf_on_screen_and_in_log(c):
    log = os.path.join(c.dir, "dev.log")
    host = start(c, "-t time --imap lfcrlf", f"PORT 0\nLOGFILE {log}\n")
    host.send(b"boot: one\nboot: t")
    time.sleep(0.3)
    host.send(b"wo\n")
    s = wait_screen_match(c, r"^" + STAMP + r"boot: two")
    assert re.search(r"^" + STAMP + r"boot: one\s*$", s, re.M), s
    quit_with_alt_q(c)
    text = c.file("dev.log", "rb").decode()
    m = re.fullmatch(r"(" + STAMP + r")boot: one\r\n(" + STAMP + r")boot: two\r\n", text)
    assert m, repr(text)
    # The second line's stamp is its first byte's, before the pause.
    def ms(stamp):
        h, mi, rest = stamp.strip().split(":")
        return (int(h) * 60 + int(mi)) * 60000 + round(float(rest) * 1000)
    assert 0 <= (ms(m.group(2)) - ms(m.group(1))) % 86400000 < 250, text


def test_ansi_screen_unstamped_log_stamped(c):
    log = os.path.join(c.dir, "ansi.log")
    host = start(c, "-a --timestamps=delta", f"PORT 0\nLOGFILE {log}\n")
    host.send(b"\x1b[1mbold\x1b[m\r\nnext\r\n")
    s = c.tmux.wait_screen("next")
    assert re.search(r"^bold\s*$", s, re.M) and "+0." not in s, s
    quit_with_alt_q(c)
    text = c.file("ansi.log", "rb")
    assert re.fullmatch(rb"\+0\.000 \x1b\[1mbold\x1b\[m\r\n\+0\.\d\d\d next\r\n", text), text


def test_sent_map_and_local_echo(c):
    host = start(c, "--omap crlf,bsdel --echo")
    c.tmux.text("hi")
    c.tmux.keys("BSpace")
    c.tmux.text("o")
    c.tmux.keys("Enter")
    host.read_until(b"\r\n")
    assert host.received == b"hi\x7fo\r\n", host.received
    # The echo as the host would have sent it back: DEL shows as a letter.
    c.tmux.wait_screen("hi")
    quit_with_alt_q(c)


def test_pacing_between_bytes_and_after_cr(c):
    host = start(c, "--char-delay 60 --line-delay 300")

    def typing():
        c.tmux.text("abc")
        c.tmux.keys("Enter")
        c.tmux.text("d")
    got = timed_bytes(host, 5, typing)
    assert bytes(b for _, b in got) == b"abc\rd", got
    gaps = [round((got[i + 1][0] - got[i][0]) * 1000) for i in range(4)]
    print(f"  pacing 60/300 ms: gaps {gaps} ms")
    for gap in gaps[:3]:
        assert 50 <= gap <= 200, gaps
    assert 330 <= gaps[3] <= 600, gaps
    quit_with_alt_q(c)


def test_pacing_finer_than_the_tick(c):
    # A key string of 30 bytes at 10 ms: the wait halts to its own deadline,
    # not to the next 55 ms tick.
    host = start(c, "--char-delay 10")
    c.tmux.keys("M-f")
    c.tmux.wait_screen("キー入力")
    text = "0123456789abcdefghijklmnopqrst"
    c.tmux.text(text)
    got = timed_bytes(host, len(text), lambda: c.tmux.keys("Enter"))
    assert bytes(b for _, b in got) == text.encode(), got
    mean = (got[-1][0] - got[0][0]) * 1000 / (len(text) - 1)
    print(f"  pacing 10 ms: mean gap {mean:.1f} ms over {len(text) - 1} gaps")
    assert 9.5 <= mean <= 30, mean
    quit_with_alt_q(c)


def test_alt_q_quits_during_a_long_wait(c):
    host = start(c, "--char-delay 5000")
    c.tmux.keys("M-f")
    c.tmux.wait_screen("キー入力")
    c.tmux.text("abc")
    c.tmux.keys("Enter")
    host.read_until(b"a")
    started = time.monotonic()
    c.tmux.keys("M-q")
    assert c.wait_exit() == 0
    took = time.monotonic() - started
    assert took < 2.0, took
    assert host.received == b"a", host.received


def test_hex_view_and_back(c):
    log = os.path.join(c.dir, "hex.log")
    host = start(c, "", f"PORT 0\nLOGFILE {log}\n")
    host.send(b"text before\r\n")
    c.tmux.wait_screen("text before")
    c.tmux.keys("C-]", "h")
    deadline = time.time() + TIMEOUT
    while "text before" in c.tmux.screen() and time.time() < deadline:
        time.sleep(0.05)
    host.send(b"AB\x00\x01\r\n0123456789abcdef")
    s = c.tmux.wait_screen("41 42 00 01 0D 0A 30 31 32 33 34 35 36 37 38 39  AB....0123456789")
    assert "61 62 63 64 65 66" in s and "text before" not in s, s
    c.tmux.keys("M-h")
    s = c.tmux.wait_screen("text before")
    assert "0123456789abcdef" in s and "41 42" not in s, s
    quit_with_alt_q(c)
    assert c.file("hex.log", "rb") == b"text before\r\nAB\x01\r\n0123456789abcdef"


def test_hex_send_exact_bytes_and_a_bad_digit(c):
    host = start(c, "--omap crlf --char-delay 10")
    c.tmux.keys("M-n")
    c.tmux.wait_screen("16進で送信")
    c.tmux.text("41 42 0d 00 ff")
    got = timed_bytes(host, 5, lambda: c.tmux.keys("Enter"))
    assert bytes(b for _, b in got) == b"AB\r\x00\xff", got
    assert quiet(host) == b""
    c.tmux.keys("C-]", "n")
    c.tmux.wait_screen("16進で送信")
    c.tmux.text("41 4G")
    c.tmux.keys("Enter")
    c.tmux.wait_screen('16進の数字ではありません: "G" (5文字目)')
    c.tmux.keys("Space")
    c.tmux.wait_screen("16進で送信")
    c.tmux.keys("Escape")
    assert quiet(host) == b""
    quit_with_alt_q(c)


def test_bad_values_say_what_is_allowed(c):
    c.run_tsubame("/dev/null", "--imap lfcrlf,cr")
    assert c.wait_exit() == 2
    err = c.file("stderr")
    assert err.startswith("tsubame: not a list of lfcrlf, crlf, igncr, ignlf, delbs: lfcrlf,cr\n"), err
    c.tmux.stop()
    os.remove(os.path.join(c.dir, "status"))
    c.config("PORT 0\nCHARDELAY 20000\n")
    c.run_tsubame("/dev/null")
    assert c.wait_exit() == 1
    err = c.file("stderr")
    assert err.endswith("CHARDELAY 20000\nCHARDELAYの値が違います。使える値: 0-10000 (ms)\n"), err


TESTS = [v for k, v in list(globals().items()) if k.startswith("test_")]

if __name__ == "__main__":
    sys.exit(run_e2e.main(TESTS))
