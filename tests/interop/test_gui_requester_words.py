#!/usr/bin/env python3
"""The real program on its own X server under the C locale (LC_ALL=C, LANG=C) shows its file
requesters in Russian only, with the toolkit's translation read from the program itself:

- the add-torrent requester (main window, Ctrl+A: open), the create-torrent window's output
  requester (save) with a folder typed into its name field, and its source requester in "Папка"
  mode (folder): no English word in any text the requester shows (title, labels, buttons and
  their tool tips, fields, filters, the file list's headers, names of kinds, sizes and dates);
  words only the toolkit's translation has are there ("&Открыть" on the accept button once a
  folder is typed, "Каталоги" as the folder requester's filter), and a folder's kind reads "Папка";
- the program runs under strace: it opens nothing in the system's folder of the toolkit's
  translations, and SIGTERM still ends it with 0.

The window dump lists every shown box and requester under "prompts" with its title and texts.
"""
import os
import re
import shutil
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import kvinterop as kv  # noqa: E402
from test_gui_create_torrent import (OPTION_FOLDER, OUTPUT_BUTTON, SOURCE_BUTTON, WINDOW,  # noqa: E402
                                     Driver, ctl)

MAIN = 2
SYSTEM_TRANSLATIONS = '/usr/share/qt6/translations'
FOLDER_TITLE = 'Укажите путь к папке с файлами торрента.'
LATIN_WORD = re.compile(r'[A-Za-z]{2,}')
PATTERNS = re.compile(r'\([^)]*\*[^)]*\)')  # a filter's "(*.torrent)"


class TracedDriver(Driver):
    """The create-window driver for a program started by strace: its windows carry its own pid."""

    def __init__(self, g, pid):
        super().__init__(g)
        self.pid = pid

    def our_windows(self):
        return set(int(w) for w in self.g.xdo('search', '--onlyvisible', '--pid', self.pid,
                                               check=False).split())

    def open_window(self, main_wid):
        # Found as the new window: xdotool under the C locale matches no Russian title.
        g = self.g
        before = self.our_windows()
        g.focus(main_wid)
        g.key('ctrl+n')
        if not g.wait_dump(lambda d: g.window(d, WINDOW).get('visible'), 15):
            return False
        new = kv.wait_for(lambda: self.our_windows() - before, 15, 0.2)
        if not new:
            return False
        self.wid = sorted(new)[-1]
        x, y, _, _ = g.geometry(self.wid)
        self.origin = (x, y)
        return True


def traced_pid(tracer_pid, timeout=20):
    """The pid of the program strace started."""
    path = '/proc/%d/task/%d/children' % (tracer_pid, tracer_pid)

    def child():
        try:
            with open(path) as f:
                kids = f.read().split()
        except OSError:
            return None
        return int(kids[0]) if kids else None
    return kv.wait_for(child, timeout, 0.05)


def english(texts, names):
    """The texts that hold a Latin word other than the names on disk, a path or a filter's
    patterns ("BitTorrent" is a name within the Russian kind of .torrent files)."""
    found = []
    for t in texts:
        if t in names or t.startswith('/'):
            continue
        words = [w for w in LATIN_WORD.findall(PATTERNS.sub('', t)) if w != 'BitTorrent']
        if words:
            found.append(t)
    return found


def prompt(g, d, title=None):
    shown = g.prompts(d, title)
    return shown[0] if shown else None


def main():
    import kvgui
    kvgui.need_program()
    if not shutil.which('strace'):
        kv.skip('strace is not installed')
    w = kv.Work('kv-gui-requester-words-')
    check = kv.Checks()
    try:
        prog = os.path.join(w.dir, 'prog')
        exe, sysf = kv.program_folder(prog, kv.free_port())
        listing = os.path.join(w.dir, 'listing')
        sub = os.path.join(listing, 'sub')
        os.makedirs(sub)
        kv.write(os.path.join(listing, 'seed.torrent'), b'd' * 1234)
        kv.write(os.path.join(listing, 'tiny.torrent'), b'd' * 5)
        names = {'sub', 'seed.torrent', 'tiny.torrent', os.path.basename(os.path.expanduser('~'))}
        # Every requester starts in the listing.
        kv.write(os.path.join(sysf, 'MainWin.dat'), b'\xef\xbb\xbf\r\nTorrentFilePath = ' +
                 listing.encode() + b'/\r\nTorrentDirPath = ' + listing.encode() + b'/\r\n')
        trace = os.path.join(w.dir, 'openat.trace')
        strace = ['-f', '-qq', '--seccomp-bpf', '-e', 'trace=open,openat,openat2', '-o', trace, exe]
        with kvgui.Session(prog, shutil.which('strace'), args=strace,
                           env={'LC_ALL': 'C', 'LANG': 'C', 'LANGUAGE': ''}) as g:
            w.logs.append(g.log)
            pid = traced_pid(g.proc.pid)
            if not check(pid is not None, 'strace starts the program'):
                return check.finish()
            drv = TracedDriver(g, pid)
            if not check(g.wait_dump(lambda d: g.window(d, MAIN).get('visible'), 60) is not None,
                         'the main window is shown'):
                return check.finish()
            main_wid = g.wait_window('Kestavine')

            def look(what, title, ready):
                """The requester's texts once ready(texts) holds (its listing is read in the
                background); checks that none of them is English."""
                d = g.wait_dump(lambda d: prompt(g, d, title) and ready(prompt(g, d, title)['texts']), 20)
                shown = prompt(g, d, title) if d else prompt(g, g.dump(), title)
                if not check(d is not None, '%s: the requester shows what is expected (%r)' %
                             (what, shown)):
                    return None
                g.screenshot('requester-words-' + what)
                bad = english([shown['title']] + shown['texts'], names)
                check(not bad, '%s: no English words (%r)' % (what, bad))
                return shown['texts']

            def close(before):
                # The first Escape may only close the name field's completion list.
                for wait in (3, 10):
                    new = drv.our_windows() - before
                    if not new:
                        break
                    g.focus(sorted(new)[-1])
                    g.key('Escape')
                    kv.wait_for(lambda: not (drv.our_windows() - before), wait, 0.2)
                return check(g.wait_dump(lambda d: not g.prompts(d), 10) is not None,
                             'the requester closes')

            # Open: the add-torrent requester, in the listing with its folder and two torrents.
            before = drv.our_windows()
            g.focus(main_wid)
            g.key('ctrl+a')
            texts = look('open', '', lambda t: 'tiny.torrent' in t and 'sub' in t)
            if texts is not None:
                check('Папка' in texts, 'open: the folder\'s kind is "Папка"')
                check('Открыть' in texts, 'open: the accept button reads "Открыть"')
                check('5 байт' in texts, 'open: a 5-byte file reads "5 байт"')
            close(before)

            if not check(drv.open_window(main_wid), 'Ctrl+N opens the create-torrent window'):
                return check.finish()
            # Folder: the source requester in "Папка" mode (the focus starts on "Файл").
            g.focus(drv.wid)
            g.key('Right')
            check(g.wait_dump(lambda d: g.control(d, ctl(OPTION_FOLDER)).get('value') == 1, 10)
                  is not None, 'the right arrow key selects "Папка"')
            before = drv.our_windows()
            drv.click(SOURCE_BUTTON)
            texts = look('folder', FOLDER_TITLE, lambda t: 'sub' in t)
            if texts is not None:
                check('Каталоги' in texts, 'folder: the filter reads "Каталоги"')
                check('Папка' in texts, 'folder: the folder\'s kind is "Папка"')
            close(before)

            # Save: the output requester with a folder typed into its name field.
            before = drv.our_windows()
            drv.click(OUTPUT_BUTTON)
            new = kv.wait_for(lambda: drv.our_windows() - before, 15, 0.2)
            if check(bool(new), 'the output requester opens'):
                time.sleep(0.5)
                g.focus(sorted(new)[-1])
                g.key('ctrl+a')
                g.type(sub)
                texts = look('save', '', lambda t: sub in t)
                if texts is not None:
                    check('&Открыть' in texts, 'save: a typed folder turns the accept button to '
                          '"&Открыть" (%r)' % [t for t in texts if '&' in t])
            close(before)
            check(g.window(g.dump(), WINDOW).get('visible'), 'the create-torrent window stays open')

            # SIGTERM to the program itself; strace ends with its status.
            os.kill(pid, signal.SIGTERM)
            rc = g.proc.wait(30)
            check(rc == 0, 'SIGTERM ends the program with 0 (%r)' % rc)
        with open(trace, errors='replace') as f:
            opens = f.read().splitlines()
        check(any('Setting.dat' in line for line in opens), 'strace saw the program open its files')
        system = [line for line in opens if SYSTEM_TRANSLATIONS in line]
        check(not system, 'nothing is opened in %s (%r)' % (SYSTEM_TRANSLATIONS, system[:3]))
    finally:
        w.stop()
        w.remove(bool(check.failures), 3000)
    check.finish()


if __name__ == '__main__':
    main()
