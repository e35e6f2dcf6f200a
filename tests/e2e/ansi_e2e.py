#!/usr/bin/env python3
"""End-to-end tests of the ANSI terminal (ANSI 1) and the host codes
(HOSTCODE): the real tsubame in tmux with full-screen programs (vi, less,
top) as exec: hosts, colours and line drawing, the size and type the host
is told, the backlog of lines that scrolled off, and Japanese from and to
UTF-8 and EUC-JP hosts.

usage: ansi_e2e.py --tsubame PATH --demo-host PATH [-k NAME]
Prints one line per test and closes with "N passed, N failed".
"""
import os
import re
import shlex
import shutil
import sys
import time
import unicodedata

import run_e2e

ANSI_CONFIG = "PORT 0\nBAUD 38400\nANSI 1\n"
ENDED = "回線が切れました"


def rows(c):
    return c.tmux.screen().split("\n")


def wait_row(c, row, text, timeout=run_e2e.TIMEOUT):
    """Waits until the terminal's row (0: the title bar) starts with text."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        r = rows(c)
        if row < len(r) and r[row].startswith(text):
            return r
        time.sleep(0.05)
    raise AssertionError(f"row {row} never started with {text!r}; screen:\n{c.tmux.screen()}")


def no_sequences_shown(screen):
    # What a host's control sequences would leave if they were shown.
    assert not re.search(r"\[\??[0-9;]*[A-Za-z]", screen), screen


def start_script(c, script, config=ANSI_CONFIG):
    """Runs a shell script (in the case's directory) as the exec: host."""
    path = os.path.join(c.dir, "host.sh")
    with open(path, "w") as f:
        f.write(script)
    c.config(config)
    c.run_tsubame(f"exec:cd {shlex.quote(c.dir)} && exec sh host.sh")
    c.tmux.wait_screen("TSUBAME ver0.5")


def quit_with_alt_q(c):
    c.tmux.keys("M-q")
    assert c.wait_exit() == 0


# ---- the tests ------------------------------------------------------------

def test_host_is_told_a_vt100_of_80_by_24(c):
    start_script(c, "stty size; echo TERM=$TERM; sleep 30\n")
    c.tmux.wait_screen("TERM=vt100")
    r = rows(c)
    assert r[1].startswith("24 80"), c.tmux.screen()
    assert r[2].startswith("TERM=vt100"), c.tmux.screen()
    quit_with_alt_q(c)


def columns(text):
    """The columns a row of the screen takes (wide characters two)."""
    return sum(2 if unicodedata.east_asian_width(ch) in "WF" else 1 for ch in text.rstrip())


def test_a_resized_window_resizes_the_region_and_the_host_is_told(c):
    start_script(c, "stty size; echo READY; read a; stty size\n"
                    "printf '%100s\\n' '' | tr ' ' y; echo DONE; sleep 30\n")
    c.tmux.wait_screen("READY")
    assert rows(c)[1].startswith("24 80"), c.tmux.screen()
    c.tmux.tmux("resize-window", "-x", "100", "-y", "40")
    # The title bar's rule reaches the new right edge once TSUBAME follows.
    deadline = time.time() + run_e2e.TIMEOUT
    while columns(rows(c)[0]) != 100 and time.time() < deadline:
        time.sleep(0.05)
    c.tmux.keys("Enter")
    c.tmux.wait_screen("DONE")
    r = rows(c)
    assert columns(r[0]) == 100 and r[0].startswith(" TSUBAME ver0.5"), c.tmux.screen()
    # Rows: the window's less the title bar; the host's line of 100 on one row.
    at = next(i for i, row in enumerate(r) if row.startswith("y"))
    assert r[at - 1].startswith("39 100"), c.tmux.screen()
    assert r[at] == "y" * 100 and r[at + 1].startswith("DONE"), c.tmux.screen()
    quit_with_alt_q(c)


def test_vi_edits_a_file(c):
    with open(os.path.join(c.dir, "notes.txt"), "w") as f:
        f.write("first line\nsecond line\nthird line\n")
    start_script(c, "exec vi -u NONE -N -n notes.txt\n")
    wait_row(c, 1, "first line")
    r = wait_row(c, 24, '"notes.txt"')
    assert r[2].startswith("second line") and r[3].startswith("third line"), r
    assert r[4].startswith("~") and r[23].startswith("~"), r
    no_sequences_shown(c.tmux.screen())
    c.tmux.keys("j", "d", "d")
    wait_row(c, 2, "third line")
    c.tmux.text(":wq")
    c.tmux.keys("Enter")
    c.tmux.wait_screen(ENDED)
    with open(os.path.join(c.dir, "notes.txt")) as f:
        assert f.read() == "first line\nthird line\n"
    quit_with_alt_q(c)


def test_less_pages_and_scrolls(c):
    with open(os.path.join(c.dir, "long.txt"), "w") as f:
        f.write("".join(f"line {i:03}\n" for i in range(1, 201)))
    start_script(c, "exec less long.txt\n")
    wait_row(c, 1, "line 001")
    r = rows(c)
    assert r[23].startswith("line 023"), r
    c.tmux.keys("Space")
    wait_row(c, 1, "line 024")
    c.tmux.keys("Up")  # in the cursor-key mode less asks for
    wait_row(c, 1, "line 023")
    c.tmux.text(">")
    wait_row(c, 23, "line 200")
    no_sequences_shown(c.tmux.screen())
    c.tmux.text("q")
    c.tmux.wait_screen(ENDED)
    quit_with_alt_q(c)


def test_cursor_and_editing_keys_reach_the_host_as_a_vt_terminal_sends_them(c):
    keys = [("NPage", b"\x1b[6~"), ("PPage", b"\x1b[5~"), ("Home", b"\x1b[1~"),
            ("End", b"\x1b[4~"), ("IC", b"\x1b[2~"), ("DC", b"\x1b[3~"),
            ("Left", b"\x1b[D"), ("F2", b"\x1bOQ"), ("F5", b"\x1b[15~"),
            ("F12", b"\x1b[24~")]
    want = b"".join(k[1] for k in keys)
    start_script(c, "stty raw -echo; exec cat > typed\n")
    time.sleep(0.3)
    for name, _ in keys:
        c.tmux.keys(name)
    typed = os.path.join(c.dir, "typed")
    deadline = time.time() + run_e2e.TIMEOUT
    while time.time() < deadline:
        with open(typed, "rb") as f:
            got = f.read()
        if len(got) >= len(want):
            break
        time.sleep(0.05)
    assert got == want, got
    assert "BACK LOG" not in c.tmux.screen()  # PgUp went to the host, not the viewer
    quit_with_alt_q(c)


def test_top_draws_its_screen_and_quits(c):
    start_script(c, "exec top -d 1\n")
    wait_row(c, 1, "top - ")
    screen = c.tmux.wait_screen("PID")
    assert "load average" in screen, screen
    no_sequences_shown(screen)
    c.tmux.text("q")
    c.tmux.wait_screen(ENDED)
    quit_with_alt_q(c)


def test_colours_and_line_drawing(c):
    start_script(c, r"printf '\033[31mRED\033[0m \033[1;44mBOLD\033[0m \033(0lqqk\033(B"
                    r" \033[38;5;46mGREEN\033[0m\r\n'; sleep 30" + "\n")
    screen = c.tmux.wait_screen("GREEN")
    assert rows(c)[1].startswith("RED BOLD ┌──┐ GREEN"), screen
    coloured = c.tmux.tmux("capture-pane", "-p", "-e").stdout.split("\n")[1]
    # The attribute changes come before each word.
    def before(word):
        m = re.search(r"((?:\x1b\[[0-9;]*m)*)" + word, coloured)
        assert m, repr(coloured)
        return re.findall(r"\x1b\[([0-9;]*)m", m.group(1))

    assert "31" in before("RED"), repr(coloured)
    assert "44" in before("BOLD") and "97" in before("BOLD"), repr(coloured)
    assert {"32", "92"} & set(before("GREEN")), repr(coloured)
    quit_with_alt_q(c)


def test_scrolled_off_lines_reach_the_backlog(c):
    start_script(c, "seq 1 60; sleep 30\n")
    wait_row(c, 23, "60")
    assert rows(c)[1].startswith("38"), c.tmux.screen()
    c.tmux.keys("M-e")  # the viewer's pane over the top rows
    screen = c.tmux.wait_screen("BACK LOG")
    r = rows(c)
    bar = next(i for i, line in enumerate(r) if "BACK LOG" in line)
    assert r[bar - 1].strip() == "36", screen  # the newest line but one, as at opening
    c.tmux.keys("M-z")
    wait_row(c, 1, "38")
    assert "BACK LOG" not in c.tmux.screen()
    quit_with_alt_q(c)


def japanese_round_trip(c, code, encoding, yen):
    shown = "日本語のホスト ｶﾅ"
    with open(os.path.join(c.dir, "greeting"), "wb") as f:
        f.write(shown.encode(encoding) + b"\r\n")
    start_script(c, "cat greeting; stty raw -echo; exec cat > typed\n",
                 config=ANSI_CONFIG + f"HOSTCODE {code}\n")
    c.tmux.wait_screen(shown)
    c.tmux.text("入力です¥")  # the yen sign U+00A5, as the host writes it
    typed = os.path.join(c.dir, "typed")
    want = "入力です".encode(encoding) + yen
    deadline = time.time() + run_e2e.TIMEOUT
    while time.time() < deadline:
        with open(typed, "rb") as f:
            got = f.read()
        if got == want:
            break
        time.sleep(0.05)
    assert got == want, got
    quit_with_alt_q(c)


def cpu_seconds(pid):
    """The processor time a process has used, user and system."""
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_a_host_that_echoes_an_attribute_request_gets_one_answer(c):
    # The host copies back all it gets, as a line with the far end's echo
    # does: the answer, echoed, is no request, so the line goes quiet.
    start_script(c, "stty raw -echo; printf '\\033[>c'; exec tee got\n")
    pid = run_e2e.tsubame_pid(c)
    got = os.path.join(c.dir, "got")
    deadline = time.time() + run_e2e.TIMEOUT
    while not (os.path.exists(got) and os.path.getsize(got) > 0) and time.time() < deadline:
        time.sleep(0.05)
    before = cpu_seconds(pid)
    time.sleep(2.0)
    used = cpu_seconds(pid) - before
    with open(got, "rb") as f:
        assert f.read() == b"\x1b[>0;0;0c"
    assert used < 0.2, f"{used:.2f} s of processor time in 2 s"
    quit_with_alt_q(c)


HOST_ASKING = """import os, time, tty
tty.setraw(0)
os.set_blocking(0, False)
got = b""
end = time.time() + 2.0
while time.time() < end:
    os.write(1, b"\\033[5n")
    time.sleep(0.02)
    try:
        got += os.read(0, 4096)
    except BlockingIOError:
        pass
time.sleep(0.3)
try:
    got += os.read(0, 4096)
except BlockingIOError:
    pass
with open("got", "wb") as f:
    f.write(got)
os.write(1, b"ASKED\\r\\n")
time.sleep(30)
"""


def test_a_host_asking_without_end_gets_a_few_answers_a_second(c):
    # About a hundred status requests in two seconds: four answers at once,
    # then four a second.
    with open(os.path.join(c.dir, "host.py"), "w") as f:
        f.write(HOST_ASKING)
    start_script(c, f"exec {shlex.quote(sys.executable)} host.py\n")
    c.tmux.wait_screen("ASKED")
    with open(os.path.join(c.dir, "got"), "rb") as f:
        got = f.read()
    answers = got.count(b"\x1b[0n")
    assert got == b"\x1b[0n" * answers, got
    assert 8 <= answers <= 14, answers
    quit_with_alt_q(c)


def test_utf8_host_shows_and_takes_japanese(c):
    japanese_round_trip(c, "UTF-8", "utf-8", b"\xc2\xa5")


def test_eucjp_host_shows_and_takes_japanese(c):
    japanese_round_trip(c, "EUC-JP", "euc_jp", b"\xa1\xef")


# ---- against a reference: the same host straight in tmux ---------------------

def reference_rows(c, script, done="DONE"):
    """The screen a host script leaves straight in tmux (80x24, TERM=vt100):
    the reference that the ANSI terminal's region is held to."""
    d = os.path.join(c.dir, "reference")
    os.mkdir(d)
    path = os.path.join(c.dir, "host.sh")
    with open(path, "w") as f:
        f.write(script)
    ref = run_e2e.Tmux(d, cols=80, rows=24)
    try:
        ref.start(f"cd {shlex.quote(c.dir)} && env TERM=vt100 sh host.sh")
        ref.wait_screen(done)
        return ref.screen().split("\n")[:24], \
            ref.tmux("capture-pane", "-p", "-e").stdout.split("\n")[:24]
    finally:
        ref.stop()


def region_rows(c, script, config, done="DONE"):
    """The same script behind TSUBAME (80x25): the rows under its title row."""
    start_script(c, script, config=config)
    c.tmux.wait_screen(done)
    time.sleep(0.2)
    return rows(c)[1:25]


UTF8_CONFIG = ANSI_CONFIG + "HOSTCODE UTF-8\n"


def same_rows(got, want, count):
    for i in range(count):
        assert got[i].rstrip() == want[i].rstrip(), f"row {i}:\n{got[i]!r}\n{want[i]!r}"


def test_utf8_host_ambiguous_symbols_take_the_columns_it_counts(c):
    near_full = "a" * 76 + "“…”"  # 79 columns for the host
    symbols = "→ ← ° × ± § α ① ○ ★ ※ ‘quoted’ end"
    with open(os.path.join(c.dir, "text"), "w", encoding="utf-8") as f:
        f.write(f"{near_full}\n{symbols}\n")
    # The host moves to the row's last columns itself: a column miscounted
    # shows there.
    script = ("cat text; printf '\\033[1;77Hxyz\\033[4;1H'; printf 'ab\\342\\200\\246cd\\r\\n';"
              " echo DONE; sleep 30\n")
    ref, _ = reference_rows(c, script)
    got = region_rows(c, script, UTF8_CONFIG)
    same_rows(got, ref, 5)
    assert got[1].rstrip() == symbols, got
    quit_with_alt_q(c)


def test_utf8_host_characters_shift_jis_lacks_are_shown(c):
    line = "é ü © € • ™ █ ▶ 😀 한 ¥5 end"
    with open(os.path.join(c.dir, "text"), "w", encoding="utf-8") as f:
        f.write(line + "\n" + "x" * 78 + "😀\n" + "€" * 80 + "\n")
    script = "cat text; echo DONE; sleep 30\n"
    ref, _ = reference_rows(c, script)
    got = region_rows(c, script, UTF8_CONFIG)
    same_rows(got, ref, 6)
    assert got[0].rstrip() == line, got
    quit_with_alt_q(c)


def test_utf8_host_characters_shift_jis_lacks_reach_the_backlog_and_its_file(c):
    line = "é € 😀 日本 end"
    start_script(c, f"printf '%s\\r\\n' '{line}'; seq 1 40; sleep 30\n", config=UTF8_CONFIG)
    wait_row(c, 23, "40")
    c.tmux.keys("M-e")  # the viewer, a step at a time back to the line
    c.tmux.wait_screen("BACK LOG")
    for _ in range(30):
        if line in c.tmux.screen():
            break
        c.tmux.keys("Up")
        time.sleep(0.05)
    assert line in c.tmux.screen(), c.tmux.screen()
    c.tmux.keys("M-z")
    c.tmux.keys("M-w")
    saved = os.path.join(c.dir, "TSUBAME.TMP")
    deadline = time.time() + run_e2e.TIMEOUT
    while time.time() < deadline and not os.path.exists(saved):
        time.sleep(0.05)
    time.sleep(0.2)
    with open(saved, "rb") as f:
        lines = f.read().split(b"\r\n")
    assert line.encode() in lines and b"1" in lines, lines[:4]
    quit_with_alt_q(c)


def test_dec_graphics_are_their_glyphs_in_one_column(c):
    script = ("printf '\\033(0`afgjklmnqtuvwxyz{|}~\\033(B|\\r\\n'; echo DONE; sleep 30\n")
    got = region_rows(c, script, ANSI_CONFIG)
    assert got[0].rstrip() == "◆▒°±┘┐┌└┼─├┤┴┬│≤≥π≠£·|", got
    quit_with_alt_q(c)


def test_256_colours_find_the_nearest_of_the_sixteen(c):
    script = ("printf '\\033[38;5;196mR\\033[38;5;46mG\\033[38;5;21mB\\033[38;5;88md"
              "\\033[38;2;255;255;0mY\\033[0m\\r\\n'; echo DONE; sleep 30\n")
    got = region_rows(c, script, ANSI_CONFIG)
    assert got[0].startswith("RGBdY"), got
    coloured = c.tmux.tmux("capture-pane", "-p", "-e").stdout.split("\n")[1]
    codes = [re.findall(r"\x1b\[([0-9;]*)m", m) for m in
             re.findall(r"((?:\x1b\[[0-9;]*m)*)[RGBdY]", coloured)]
    # Bright red, green, blue; 88 the dark red; RGB yellow the bright one.
    assert "91" in codes[0] and "92" in codes[1] and "94" in codes[2], repr(coloured)
    assert "31" in codes[3] and "93" in codes[4], repr(coloured)
    quit_with_alt_q(c)


def typed_bytes(c, want):
    typed = os.path.join(c.dir, "typed")
    deadline = time.time() + run_e2e.TIMEOUT
    got = b""
    while time.time() < deadline:
        with open(typed, "rb") as f:
            got = f.read()
        if len(got) >= len(want):
            break
        time.sleep(0.05)
    return got


def test_keys_reach_a_utf8_host_as_todays_terminals_send_them(c):
    start_script(c, "stty raw -echo; exec cat > typed\n", config=UTF8_CONFIG)
    time.sleep(0.3)
    c.tmux.keys("BSpace", "BTab", "C-Space", "C-Left", "S-Up", "C-Home", "S-F5", "M-Right")
    c.tmux.text("é¥😀日")
    want = (b"\x7f\x1b[Z\x00\x1b[1;5D\x1b[1;2A\x1b[1;5H\x1b[15;2~\x1b[1;3C" +
            "é¥😀日".encode())
    assert typed_bytes(c, want) == want
    quit_with_alt_q(c)


def test_keypad_sends_its_own_keys_while_the_host_asks(c):
    # ESC = : the keypad's own sequences, through the user's terminal's
    # keypad mode; ESC > : digits again, like the top row.
    start_script(c, "stty raw -echo; printf '\\033='; head -c 9 > typed; printf '\\033>';"
                    " exec cat >> typed\n", config=UTF8_CONFIG)
    time.sleep(0.3)
    c.tmux.keys("KP1", "KP5", "KPEnter")
    want = b"\x1bOq\x1bOu\x1bOM"
    got = typed_bytes(c, want)
    assert got == want, got
    time.sleep(0.3)
    c.tmux.keys("KP1", "KP*")
    c.tmux.text("2")
    want += b"1*2"
    got = typed_bytes(c, want)
    assert got == want, got
    quit_with_alt_q(c)


def test_backspace_bs_when_set_and_the_ptys_erase_follows(c):
    # A login's modes on the pty: the erase character is what Backspace
    # sends, so the line the host reads has the letter erased.
    start_script(c, "stty -a | grep -o 'erase = [^;]*' > erase; read line; echo \"$line\" > got;"
                    " sleep 30\n", config=ANSI_CONFIG + "BACKSPACE BS\n")
    time.sleep(0.3)
    c.tmux.text("abx")
    c.tmux.keys("BSpace")
    c.tmux.text("c")
    c.tmux.keys("Enter")
    got = os.path.join(c.dir, "got")
    deadline = time.time() + run_e2e.TIMEOUT
    while not (os.path.exists(got) and os.path.getsize(got) > 0) and time.time() < deadline:
        time.sleep(0.05)
    assert c.file("erase").split("\n")[0] == "erase = ^H", c.file("erase")
    assert c.file("got") == "abc\n", c.file("got")
    quit_with_alt_q(c)


def test_readline_edits_a_line_of_quotes_and_kanji_as_in_tmux(c):
    # bash's line editor redraws by the columns it counts: an ambiguous
    # symbol miscounted would leave the cursor off and old text behind.
    script = ("export LANG=C.UTF-8 TERM=vt100 PS1='$ '; stty erase '^?';"
              " exec bash --norc --noprofile -i\n")
    # The reference shell reads a script of its own: start_script writes
    # host.sh anew, which a shell still reading it could find cut short.
    d = os.path.join(c.dir, "reference")
    os.mkdir(d)
    with open(os.path.join(d, "ref.sh"), "w") as f:
        f.write(script)
    ref = run_e2e.Tmux(d, cols=80, rows=24)
    ref.start(f"cd {shlex.quote(d)} && sh ref.sh")
    try:
        start_script(c, script, config=UTF8_CONFIG)
        ref.wait_screen("$")
        wait_row(c, 1, "$")
        line = ("echo " + "a" * 70 + "“引用…”" + "b" * 26 + " ※○★ " + "c" * 59 + " “end”")
        steps = [("text", line)] + [("keys", "Left")] * 95 + [
            ("keys", "C-d"), ("keys", "C-d"), ("keys", "C-d"), ("text", "…“x”…"),
            ("keys", "C-a"), ("keys", "C-k"), ("keys", "C-y"), ("keys", "C-e"),
            ("keys", "BSpace"), ("keys", "BSpace"), ("keys", "Enter")]
        for kind, what in steps:
            for t in (c.tmux, ref):
                t.text(what) if kind == "text" else t.keys(what)
        ref.wait_screen("“x”")
        deadline = time.time() + run_e2e.TIMEOUT
        while True:
            want = ref.screen().split("\n")[:24]
            got = rows(c)[1:25]
            cursors = [t.tmux("display", "-p", "#{cursor_x},#{cursor_y}").stdout.split(",")
                       for t in (c.tmux, ref)]
            same = all(g.rstrip() == w.rstrip() for g, w in zip(got, want)) and \
                cursors[0][0] == cursors[1][0] and int(cursors[0][1]) == int(cursors[1][1]) + 1
            if same or time.time() > deadline:
                break
            time.sleep(0.1)
        same_rows(got, want, 24)
        assert cursors[0][0] == cursors[1][0], cursors
    finally:
        ref.stop()
    quit_with_alt_q(c)


TESTS = [v for k, v in list(globals().items()) if k.startswith("test_")]

if __name__ == "__main__":
    for tool in ("vi", "less", "top"):
        if shutil.which(tool) is None:
            print(f"{tool} is not installed (tools/check installs it)")
            sys.exit(1)
    sys.exit(run_e2e.main(TESTS))
