#!/usr/bin/env python3
"""End-to-end test of the demo session as a newcomer goes through it: the real
tsubame in tmux on the demo board (tools/demo-host through an exec: line, with
tools/demo-home/TSUBAME.CNF), which runs tools/bplus-host for its transfers.
As tools/demo has it, the board's line runs at the profile's speed and
UPLOAD.TXT waits in TSUBAME's directory; the other cases run unpaced.

usage: demo_e2e.py --tsubame PATH --demo-host PATH
The board finds bplus-host beside demo-host and the sample file in the source
tree. Prints one line per test and closes with "N passed, N failed".
"""
import os
import random
import re
import shlex
import shutil
import sys
import time

import run_e2e
from run_e2e import TIMEOUT, Case

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SAMPLE = os.path.join(ROOT, "tools", "demo-files", "SAMPLE.TXT")
READY_UPLOAD = os.path.join(ROOT, "tools", "demo-files", "UPLOAD.TXT")
CONFIG = os.path.join(ROOT, "tools", "demo-home", "TSUBAME.CNF")

MENU_PROMPT = "番号を入れて Enter を押してください >"
UPLOAD_PROMPT = "送るファイルの名前（例: UPLOAD.TXT。Enter だけでメニューへ） >"
# The transfer window's rows once it has measured the line.
SPEED_ROW = re.compile(r"転送速度\s*: (\d+) bytes/s")
FINISH_ROW = re.compile(r"終了予測\s*: \d\d:\d\d:\d\d")
PACED_TIMEOUT = 40.0  # a paced transfer or long text, on a busy machine


def profile_speed():
    """The demo profile's BAUD, the pace tools/demo gives the board."""
    with open(CONFIG, encoding="utf-8") as f:
        m = re.search(r"^BAUD[ =]*(\d+)", f.read(), re.M)
    return int(m.group(1))


class Board:
    def __init__(self, c):
        self.c = c
        self.inbox = os.path.join(c.dir, "inbox")

    def start(self, pace=0):
        """pace: the board's line speed in bit/s, 0 for none."""
        with open(CONFIG, encoding="utf-8") as f:
            self.c.config(f.read())
        shutil.copy(READY_UPLOAD, os.path.join(self.c.dir, "UPLOAD.TXT"))
        com1 = f"exec:exec {shlex.quote(self.c.args.demo_host)} --pace {pace}"
        self.c.run_tsubame(com1, prefix=f"export TSUBAME_DEMO_INBOX={shlex.quote(self.inbox)}; ")

    def screen(self):
        return self.c.tmux.screen()

    def wait(self, needle, timeout=TIMEOUT):
        return self.c.tmux.wait_screen(needle, timeout)

    def wait_gone(self, needle, timeout=TIMEOUT):
        deadline = time.time() + timeout
        while needle in self.screen():
            if time.time() > deadline:
                raise AssertionError(f"screen still shows {needle!r}:\n{self.screen()}")
            time.sleep(0.05)

    def wait_where(self, test, timeout=TIMEOUT):
        deadline = time.time() + timeout
        while not test(self.screen()):
            if time.time() > deadline:
                raise AssertionError(f"timed out; screen:\n{self.screen()}")
            time.sleep(0.05)

    def last_row(self):
        rows = [r.rstrip() for r in self.screen().splitlines() if r.strip()]
        return rows[-1] if rows else ""

    def wait_prompt(self, prompt=MENU_PROMPT):
        """Waits until the board waits at prompt, on the last row."""
        deadline = time.time() + TIMEOUT
        while self.last_row().strip() != prompt:
            if time.time() > deadline:
                raise AssertionError(f"no prompt {prompt!r}; screen:\n{self.screen()}")
            time.sleep(0.05)

    def enter(self, text):
        if text:
            self.c.tmux.text(text)
        self.c.tmux.keys("Enter")


def line_numbers(screen):
    """The numbers of the long text's lines on the screen."""
    return [int(m.group(1)) for m in re.finditer(r"^  (\d{3})  ", screen, re.M)]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def test_demo_session(c):
    b = Board(c)
    pace = profile_speed()
    b.start(pace)

    # The welcome screen, then the menu. The host sends it a line at a time:
    # every line is looked for, not only the first.
    welcome = ("「つばめネット」", "ようこそ", "Alt-Q")
    b.wait_where(lambda screen: all(text in screen for text in welcome))
    b.wait_prompt()

    # Line editing: a wrong digit taken back with Backspace; an unknown choice.
    b.c.tmux.text("9")
    b.wait(MENU_PROMPT + " 9")
    b.c.tmux.keys("BSpace")
    b.c.tmux.text("x")
    b.wait(MENU_PROMPT + " x")
    b.enter("")
    b.wait("そのメニューはありません")
    b.wait_prompt()

    # Read message 3, then back to the menu.
    b.enter("1")
    b.wait("【メッセージ一覧】")
    b.wait_prompt("読むメッセージの番号（Enter だけでメニューへ） >")
    b.enter("３")  # typed full-width, as with the input method on
    screen = b.wait("End キーで閉じます。")
    assert "バックログが便利です" in screen, screen
    b.wait_prompt("読むメッセージの番号（Enter だけでメニューへ） >")
    b.enter("")
    b.wait_prompt()

    # Download: the board says which key to press. At the line's pace the
    # transfer window stays long enough to show its speed and estimate, and
    # the file takes at least as long as its bytes need at that speed.
    b.enter("2")
    b.wait("Alt-D を押してください")
    b.c.tmux.keys("M-d")
    started = time.time()
    b.wait_where(lambda s: "SAMPLE.TXT" in s and SPEED_ROW.search(s) and FINISH_ROW.search(s))
    speed = int(SPEED_ROW.search(b.screen()).group(1))
    assert 0 < speed <= 2 * pace // 10, speed
    b.wait("ダウンロードが終わりました", PACED_TIMEOUT)
    took = time.time() - started
    size = os.path.getsize(SAMPLE)
    assert took >= 0.9 * size / (pace / 10), f"{size} bytes in {took:.1f} s at {pace} bit/s"
    print(f"  the download of {size} bytes at {pace} bit/s took {took:.1f} s")
    b.wait_prompt()
    got = os.path.join(c.dir, "SAMPLE.TXT")
    assert read(got) == read(SAMPLE)

    # Upload: the ready file, named at the board's prompt by its bare name,
    # as the menu says.
    screen = b.screen()
    assert "UPLOAD.TXT を用意してあります" in screen, screen
    b.enter("3")
    b.wait_prompt(UPLOAD_PROMPT)
    b.enter("UPLOAD.TXT")
    b.wait("Alt-U を押してください")
    b.c.tmux.keys("M-u")
    screen = b.wait("アップロードが終わりました", PACED_TIMEOUT)
    arrived = os.path.join(b.inbox, "UPLOAD.TXT")
    assert f"{arrived}（{os.path.getsize(READY_UPLOAD)} バイト）" in screen, screen
    assert read(arrived) == read(READY_UPLOAD)
    b.wait_prompt()

    # The long text, read back in the backlog viewer.
    b.enter("4")
    b.wait("以上、300 行でした。", PACED_TIMEOUT)
    b.wait_prompt()
    b.c.tmux.keys("PPage")
    b.wait(" BACK LOG ")
    for _ in range(3):
        b.c.tmux.keys("PPage")
    b.wait_where(lambda s: min(line_numbers(s), default=999) < 280)
    b.c.tmux.keys("End")
    b.wait_gone(" BACK LOG ")

    # Goodbye: the board ends, TSUBAME stays until Alt-Q.
    b.enter("G")
    screen = b.wait("Alt-Q で TSUBAME を終了します。")
    assert "TSUBAME は動いたままです" in screen, screen
    time.sleep(0.5)
    assert not os.path.exists(os.path.join(c.dir, "status"))
    b.c.tmux.keys("M-q")
    assert c.wait_exit() == 0
    assert os.listdir(b.inbox) == ["UPLOAD.TXT"]


def test_an_upload_goes_by_its_bare_name_and_arrives_whole(c):
    """A path at the board's prompt is refused, saying why; the bare name of
    a file of the user's, any bytes in it, sends it whole."""
    b = Board(c)
    b.start()
    data = "アップロードのテスト\r\n".encode("cp932") + random.Random(6).randbytes(40000)
    with open(os.path.join(c.dir, "MEMO.BIN"), "wb") as f:
        f.write(data)
    b.wait_prompt()
    b.enter("3")
    b.wait_prompt(UPLOAD_PROMPT)
    b.enter(os.path.join(c.dir, "MEMO.BIN"))
    b.wait("パスは使えません")
    b.wait_prompt(UPLOAD_PROMPT)
    b.enter("MEMO.BIN")
    b.wait("Alt-U を押してください")
    b.c.tmux.keys("M-u")
    screen = b.wait("アップロードが終わりました")
    arrived = os.path.join(b.inbox, "MEMO.BIN")
    assert f"{arrived}（{len(data)} バイト）" in screen, screen
    assert read(arrived) == data
    b.wait_prompt()
    b.c.tmux.keys("M-q")
    assert c.wait_exit() == 0
    assert os.listdir(b.inbox) == ["MEMO.BIN"]


def test_transfers_that_do_not_happen(c):
    """Alt-D with no transfer chosen: the window is cancelled with Space, the
    board says how to start one, and nothing of the protocol shows as typed.
    A download given up at the hint; an upload of a file that is not there,
    given up at TSUBAME's name prompt: the board says so and keeps nothing."""
    b = Board(c)
    b.start()
    b.wait_prompt()
    b.c.tmux.keys("M-d")
    b.wait("B PLUS")
    b.c.tmux.keys("Space")
    b.wait_gone("B PLUS")
    b.c.tmux.text("4")
    b.wait("転送はまだ始まっていません")
    screen = b.wait(MENU_PROMPT + " 4")
    assert "++" not in screen and "cancelled" not in screen, screen
    b.c.tmux.keys("BSpace")
    b.enter("2")
    b.wait("Alt-D を押してください")
    b.enter("")  # changed one's mind
    b.wait("転送をやめました")
    b.wait_prompt()

    b.enter("3")
    b.wait_prompt(UPLOAD_PROMPT)
    b.enter("NOPE.TXT")
    b.wait("Alt-U を押してください")
    b.c.tmux.keys("M-u")
    b.wait("ファイル名再入力")
    b.c.tmux.keys("Escape")
    b.wait("アップロードできませんでした（failure packet MFile not found）")
    b.wait_prompt()
    assert os.listdir(b.inbox) == []
    b.c.tmux.keys("M-q")
    assert c.wait_exit() == 0


TESTS = [v for k, v in list(globals().items()) if k.startswith("test_")]


if __name__ == "__main__":
    sys.exit(run_e2e.main(TESTS))
