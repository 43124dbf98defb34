#!/usr/bin/env python3
"""The real program on its own X server, driven by synthetic input, creates torrents in its
create-torrent window ("Создать торрент", Ctrl+N):

- a folder with trackers typed one per line: the .torrent it writes is read by libtorrent and
  by transmission-show with the info hash of its info dictionary, and it lists the folder's files;
  handed to the running program by a second start and accepted in the add dialog with Enter,
  the torrent is seeded: a libtorrent downloader on another loopback address gets the folder
  byte for byte from the program;
- a large file, the window closed while it is hashed and the question answered "Да": no output
  file and no temporary file are left, the cancel message is shown, and a file of the user's
  named like the output plus ".part" keeps its bytes.
"""
import ctypes
import ctypes.util
import glob
import hashlib
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import kvinterop as kv  # noqa: E402

WINDOW = 3
TITLE = 'Создание торрента.'
BOX_TITLE = 'Kestavine 1.2 x64 - создание торрента.'
# Control ids in the window and their boxes (x, y, width, height) in its client area.
OPTION_FOLDER, SOURCE, OUTPUT, STATUS = 2, 3, 5, 11
SOURCE_BUTTON = (350, 30, 30, 20)
OUTPUT_BUTTON = (350, 85, 30, 20)
TRACKERS = (25, 160, 335, 74)
CREATE = (295, 340, 75, 25)


def temporary_files(output):
    """The temporary files a creation of `output` writes beside it."""
    return glob.glob(glob.escape(output) + '.*.part')


def ctl(n):
    return WINDOW * 1000 + n


def close_window(display, wid):
    """Asks a window to close as a window manager's close box does (WM_DELETE_WINDOW)."""
    x = ctypes.CDLL(ctypes.util.find_library('X11') or 'libX11.so.6')
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                             ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong),
                    ('send_event', ctypes.c_int), ('display', ctypes.c_void_p),
                    ('window', ctypes.c_ulong), ('message_type', ctypes.c_ulong),
                    ('format', ctypes.c_int), ('l', ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [('xclient', ClientMessage), ('pad', ctypes.c_long * 24)]

    d = x.XOpenDisplay(display.encode())
    if not d:
        raise RuntimeError('cannot open display ' + display)
    ev = Event()
    ev.xclient.type = 33  # ClientMessage
    ev.xclient.window = wid
    ev.xclient.message_type = x.XInternAtom(d, b'WM_PROTOCOLS', 0)
    ev.xclient.format = 32
    ev.xclient.l[0] = x.XInternAtom(d, b'WM_DELETE_WINDOW', 0)
    x.XSendEvent(d, wid, 0, 0, ctypes.byref(ev))
    x.XFlush(d)
    x.XCloseDisplay(d)


class Driver:
    def __init__(self, g):
        self.g = g
        self.wid = None
        self.origin = (0, 0)

    def open_window(self, main_wid):
        g = self.g
        g.focus(main_wid)
        g.key('ctrl+n')
        if not g.wait_dump(lambda d: g.window(d, WINDOW).get('visible'), 15):
            return False
        self.wid = g.wait_window('^' + re.escape(TITLE) + '$')
        x, y, _, _ = g.geometry(self.wid)
        self.origin = (x, y)
        return True

    def click(self, box):
        x, y, w, h = box
        self.g.click(self.origin[0] + x + w // 2, self.origin[1] + y + h // 2)

    def our_windows(self):
        return set(int(w) for w in self.g.xdo('search', '--onlyvisible', '--pid', self.g.proc.pid,
                                               check=False).split())

    def requester(self, button, path):
        """Clicks a "..." button and types a full path into the file requester it opens."""
        g = self.g
        before = self.our_windows()
        self.click(button)
        new = kv.wait_for(lambda: self.our_windows() - before, 15, 0.2)
        if not new:
            return False
        time.sleep(0.5)
        g.focus(sorted(new)[-1])
        g.key('ctrl+a')
        g.type(path)
        g.key('Return')
        return kv.wait_for(lambda: not (self.our_windows() - before), 10, 0.2)

    def field(self, d, n):
        return self.g.control(d, ctl(n)).get('text', '')

    def box(self, timeout=60):
        """Id of a shown box of the create-torrent window, or None."""
        try:
            return self.g.wait_window('^' + re.escape(BOX_TITLE) + '$', timeout)
        except RuntimeError:
            return None

    def answer(self, wid, *keys):
        self.g.focus(wid)
        time.sleep(0.3)
        self.g.key(*keys)
        kv.wait_for(lambda: wid not in self.g.find_windows(re.escape(BOX_TITLE)), 10, 0.2)


def info_hash_of(path):
    with open(path, 'rb') as f:
        data = f.read()
    top, _ = kv.bdecode(data)
    # The info dictionary's own bytes: find where its value starts and ends.
    i = 1
    while data[i:i + 1] != b'e':
        key, i = kv.bdecode(data, i)
        start = i
        _, i = kv.bdecode(data, i)
        if key == b'info':
            return hashlib.sha1(data[start:i]).hexdigest(), top
    return None, top


def libtorrent_hash(path):
    r = subprocess.run([kv.LT_PY, '-c', 'import sys, libtorrent as lt\n'
                        'ti = lt.torrent_info(sys.argv[1])\n'
                        'print(str(ti.info_hash()))\n'
                        'print(ti.num_files())', path], capture_output=True, text=True, timeout=60)
    lines = r.stdout.split()
    return (lines[0], int(lines[1])) if r.returncode == 0 and len(lines) == 2 else (None, 0)


def transmission_hash(path):
    r = subprocess.run(['transmission-show', path], capture_output=True, text=True, timeout=60)
    m = re.search(r'Hash(?: v1)?:\s*([0-9a-fA-F]{40})', r.stdout)
    return (m.group(1).lower() if m else None), r.stdout


def main():
    import kvgui
    kvgui.need_program(libtorrent=True)
    import shutil
    if not shutil.which('transmission-show'):
        kv.skip('transmission-show missing')

    w = kv.Work('kv-gui-create-')
    check = kv.Checks()
    try:
        prog = os.path.join(w.dir, 'prog')
        port = kv.free_port()
        exe, sysf = kv.program_folder(prog, port)
        src = os.path.join(w.dir, 'source', 'album')
        files = {'one.bin': 300001, 'sub/two.bin': 70000, 'sub/deeper/three.txt': 5, 'four.bin': 1}
        kv.random_files(src, files)
        out = os.path.join(w.dir, 'made')
        big = os.path.join(w.dir, 'big.bin')
        with open(big, 'wb') as f:
            f.truncate(64 << 30)  # sparse: hashing it takes long, storing it nothing
        big_out = os.path.join(w.dir, 'big.torrent')
        log = os.path.join(w.dir, 'program.log')
        w.logs.append(log)
        # The add dialog offers the folder that holds the source, so the data is found there.
        kv.write(os.path.join(sysf, 'MainWin.dat'), b'\xef\xbb\xbf\r\nTorrentSavePath = ' +
                 os.path.dirname(src).encode() + b'/\r\n')

        with kvgui.Session(prog, exe, log=log) as g:
            drv = Driver(g)
            if not check(g.wait_dump(lambda d: g.window(d, 2).get('visible'), 30) is not None,
                         'the main window is shown'):
                return check.finish()
            main_wid = g.wait_window('Kestavine')
            if not check(drv.open_window(main_wid), 'Ctrl+N opens the create-torrent window'):
                return check.finish()

            # "Папка" by the arrow key (the focus starts on "Файл"), then the two requesters.
            g.focus(drv.wid)
            g.key('Right')
            check(g.wait_dump(lambda d: g.control(d, ctl(OPTION_FOLDER)).get('value') == 1, 10)
                  is not None, 'the right arrow key selects "Папка"')
            check(drv.requester(SOURCE_BUTTON, src), 'the folder requester opens and closes')
            check(g.wait_dump(lambda d: drv.field(d, SOURCE).rstrip('/') == src, 10) is not None,
                  'the chosen folder is the source')
            check(drv.requester(OUTPUT_BUTTON, out), 'the save requester opens and closes')
            check(g.wait_dump(lambda d: drv.field(d, OUTPUT) == out + '.torrent', 10) is not None,
                  'the output name got ".torrent"')
            drv.click(TRACKERS)
            g.type('  http://127.0.0.1:6969/announce  ')
            g.key('Return', 'Return')
            g.type('udp://127.0.0.1:6970')
            drv.click(CREATE)
            done = drv.box(60)
            check(done is not None, 'a result box is shown')
            check(os.path.isfile(out + '.torrent'), 'the .torrent was written')
            check(not temporary_files(out + '.torrent'), 'no temporary file is left')
            if done:
                g.screenshot('create-torrent-done')
                drv.answer(done, 'Return')

            mine, top = info_hash_of(out + '.torrent') if os.path.isfile(out + '.torrent') else (None, {})
            lt_hash, lt_files = libtorrent_hash(out + '.torrent')
            tr_hash, tr_text = transmission_hash(out + '.torrent')
            print('info hash', mine, 'libtorrent', lt_hash, 'transmission', tr_hash, flush=True)
            check(mine is not None and lt_hash == mine, 'libtorrent reads the same info hash')
            check(tr_hash == mine, 'transmission-show reads the same info hash')
            check(lt_files == len(files), 'libtorrent lists every file (%d)' % lt_files)
            check(all(os.path.basename(rel) in tr_text for rel in files),
                  'transmission-show lists the files')
            check(top.get(b'announce') == b'http://127.0.0.1:6969/announce',
                  'the first tracker, blanks trimmed, is the announce URL')
            check(top.get(b'announce-list') == [[b'http://127.0.0.1:6969/announce',
                                                  b'udp://127.0.0.1:6970']],
                  'both trackers are listed (%r)' % top.get(b'announce-list'))

            # A second start hands the new torrent over; Enter accepts the add dialog; it seeds.
            if mine:
                seeding = g.add_and_seed(out + '.torrent', 'album', w, check, 'the added torrent')
                if seeding:
                    got = os.path.join(w.dir, 'got')
                    os.makedirs(got)
                    dl = w.spawn(kv.lt_get(out + '.torrent', got,
                                           '127.0.0.2:%d' % kv.free_port('127.0.0.2'),
                                           peers=['127.0.0.1:%d' % port], seconds=90), 'downloader')
                    check(dl.wait_for('finished', 90), 'the libtorrent downloader finishes')
                    check.same(os.path.dirname(src), got, ['album/' + rel for rel in files],
                               'the downloaded folder')

            # Cancel while hashing: back to "Файл", a large file, closed and answered "Да".
            g.xdo('windowraise', drv.wid, check=False)
            g.focus(drv.wid)
            time.sleep(0.5)
            drv.click((220, 10, 65, 15))
            if not check(g.wait_dump(lambda d: drv.field(d, SOURCE) == '', 10) is not None,
                         'switching the option empties the source'):
                g.screenshot('create-torrent-option')
            check(drv.requester(SOURCE_BUTTON, big), 'the file requester opens and closes')
            check(drv.requester(OUTPUT_BUTTON, big_out), 'the save requester opens again')
            users = big_out + '.part'
            users_bytes = os.urandom(600)
            with open(users, 'wb') as f:
                f.write(users_bytes)
            drv.click(CREATE)
            hashing = kv.wait_for(lambda: temporary_files(big_out), 20, 0.1)
            check(hashing, 'the creation is under way')
            time.sleep(1.0)
            close_window(g.display, drv.wid)
            question = drv.box(15)
            check(question is not None, 'closing while hashing asks first')
            if question:
                drv.answer(question, 'Cyrillic_de')  # "Да"
            cancelled = drv.box(30)
            check(cancelled is not None, 'the cancel message is shown')
            check(not os.path.exists(big_out), 'no output file after the cancel')
            check(not temporary_files(big_out), 'no temporary file after the cancel')
            kept = None
            if os.path.isfile(users):
                with open(users, 'rb') as f:
                    kept = f.read()
            check(kept == users_bytes, 'the user\'s "big.torrent.part" keeps its bytes')
            d = g.dump()
            check(g.window(d, WINDOW).get('visible'), 'the window stays open')
            if cancelled:
                g.screenshot('create-torrent-cancelled')
                drv.answer(cancelled, 'Return')
            check(g.alive(), 'the program still runs')
    finally:
        w.stop()
        w.remove(bool(check.failures), 3000)
    check.finish()


if __name__ == '__main__':
    main()
