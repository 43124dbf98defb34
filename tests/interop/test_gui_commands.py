#!/usr/bin/env python3
"""The main window's commands in the real program on its own X server, driven like a user.

A seeding torrent announced to a private opentracker: selecting its row and pressing the tool
bar's stop button makes the row read "Остановлен" and the tracker drop the peer ("stopped");
the start button brings back "Раздаётся" and the tracker lists the peer again ("started"). A
second start of the program hands its .torrent over: the window comes to the front and the add
flow opens. The close box quits with status 0 when CloseTray is 0; with CloseTray 1 (and a
tray) it hides the window, a hand-over shows it again, and MainWinVisible 0 is saved at exit.
"""
import ctypes
import ctypes.util
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvgui  # noqa: E402
import kvinterop as kv  # noqa: E402

LIST = 3
STOPPED, SEEDING = "Остановлен", "Раздаётся"


class Other:
    """A leecher announcing to the tracker from this script; the peers it is told of."""

    def __init__(self, tracker_port, info_hash):
        self.port, self.hash = tracker_port, info_hash
        self.peer_id = b"-PY0001-" + bytes(random.choice(b"0123456789abcdef") for _ in range(12))

    def peers(self):
        q = {"info_hash": self.hash, "peer_id": self.peer_id, "port": 7199, "uploaded": 0,
             "downloaded": 0, "left": 100, "compact": 1, "numwant": 50}
        url = "http://127.0.0.1:%d/announce?%s" % (
            self.port, urllib.parse.urlencode(q, quote_via=urllib.parse.quote))
        try:
            body = urllib.request.urlopen(url, timeout=5).read()
        except OSError:
            return set()
        d, _ = kv.bdecode(body)
        blob = d.get(b"peers", b"")
        return {"%d.%d.%d.%d:%d" % struct.unpack(">BBBBH", blob[k:k + 6])
                for k in range(0, len(blob) - 5, 6)}


class XEventMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XEventMessage), ("pad", ctypes.c_long * 24)]


class X:
    """What xdotool cannot do without a window manager: the close box's WM_DELETE_WINDOW, and a
    system tray (an owner of the tray selection, so that the program sees a tray)."""

    def __init__(self, display):
        lib = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
        lib.XOpenDisplay.restype = ctypes.c_void_p
        lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        lib.XInternAtom.restype = ctypes.c_ulong
        lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        lib.XDefaultRootWindow.restype = ctypes.c_ulong
        lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        lib.XCreateSimpleWindow.restype = ctypes.c_ulong
        lib.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + \
            [ctypes.c_uint] * 3 + [ctypes.c_ulong] * 2
        lib.XSetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                           ctypes.c_ulong]
        lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                   ctypes.POINTER(XEvent)]
        lib.XFlush.argtypes = [ctypes.c_void_p]
        lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.lib = lib
        self.dpy = lib.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError("cannot open display " + display)

    def atom(self, name):
        return self.lib.XInternAtom(self.dpy, name.encode(), 0)

    def message(self, window, target, mtype, data, mask):
        ev = XEvent()
        ev.xclient.type = 33  # ClientMessage
        ev.xclient.window = window
        ev.xclient.message_type = self.atom(mtype)
        ev.xclient.format = 32
        for i, v in enumerate(data):
            ev.xclient.data[i] = v
        self.lib.XSendEvent(self.dpy, target, 0, mask, ctypes.byref(ev))
        self.lib.XFlush(self.dpy)

    def close_box(self, window):
        self.message(window, window, "WM_PROTOCOLS", [self.atom("WM_DELETE_WINDOW"), 0], 0)

    def own_tray(self):
        root = self.lib.XDefaultRootWindow(self.dpy)
        w = self.lib.XCreateSimpleWindow(self.dpy, root, 0, 0, 1, 1, 0, 0, 0)
        sel = self.atom("_NET_SYSTEM_TRAY_S0")
        self.lib.XSetSelectionOwner(self.dpy, sel, w, 0)
        self.message(root, root, "MANAGER", [0, sel, w], 1 << 17)  # StructureNotifyMask

    def close(self):
        self.lib.XCloseDisplay(self.dpy)


def state_text(d):
    rows = kvgui.Session.rows(d, LIST)
    return rows[0]["cells"][1] if rows and len(rows[0]["cells"]) > 1 else None


def main():
    if not kv.BUILD or not os.access(kv.PROGRAM, os.X_OK):
        kv.skip("no built program at " + kv.PROGRAM)
    kvgui.need_tools()
    if not shutil.which("opentracker"):
        kv.skip("opentracker is not installed")
    check = kv.Checks()
    work = tempfile.mkdtemp(prefix="kv-guicmd-")
    tracker = None
    logs = []
    try:
        fx, tracker, torrent = kv.swarm_fixture(work, 3, "cmd.torrent")
        prog = kv.Program(work, fx, torrent)
        prog.prepare(range(fx.pieces))
        shutil.copytree(os.path.join(fx.root, fx.name), os.path.join(prog.files, fx.name))
        other = Other(tracker.port, fx.info_hash())
        ours = "127.0.0.1:%d" % prog.port
        # Another torrent for the hand-over.
        extra = kv.Fixture(os.path.join(work, "extra"), 2, name="extra")
        extra_torrent = extra.write_torrent(os.path.join(work, "extra.torrent"), tracker.announce())

        with kvgui.Session(prog.dir, prog.exe, log=os.path.join(work, "run1.log")) as g:
            logs.append(g.log)
            wid = g.wait_window("Kestavine")
            d = g.wait_dump(lambda d: state_text(d) == SEEDING, 30)
            check(d is not None, "the restored torrent seeds")
            check(kv.wait_for(lambda: ours in other.peers(), 20), "opentracker saw \"started\"")

            # The row, then the tool bar's stop button.
            wx, wy, ww, wh = g.geometry(wid)
            g.focus(wid)
            row_y = g.select_first_row(wid)
            check(row_y is not None, "a click selects the torrent's row")
            row_y = row_y or wy + 83
            shot = g.screenshot("commands-toolbar")
            blobs = kvgui.icon_blobs(shot, wx + 2, wx + 360, wy + 26, wy + 48)
            check(len(blobs) == 7, "the tool bar shows seven buttons (found %d)" % len(blobs))
            if len(blobs) == 7:
                start_x = (blobs[3][0] + blobs[3][1]) // 2
                stop_x = (blobs[5][0] + blobs[5][1]) // 2
                g.click(stop_x, wy + 37)
                check(g.wait_dump(lambda d: state_text(d) == STOPPED, 10) is not None,
                      "after the stop button the row reads \"%s\"" % STOPPED)
                check(kv.wait_for(lambda: ours not in other.peers(), 20),
                      "opentracker saw \"stopped\" (the peer left the swarm)")
                g.click(start_x, wy + 37)
                check(g.wait_dump(lambda d: state_text(d) == SEEDING, 10) is not None,
                      "after the start button the row reads \"%s\"" % SEEDING)
                check(kv.wait_for(lambda: ours in other.peers(), 20),
                      "opentracker saw \"started\" again")

            # A double click on the name renames the torrent in place.
            g.double_click(wx + 60, row_y)
            check(g.wait_dump(lambda d: d.get("lists", {}).get(str(LIST), {}).get("editing") == 0, 10)
                  is not None,
                  "a double click on the name opens its editor")
            g.key("ctrl+a")
            g.type("renamed")
            g.key("Return")
            check(g.wait_dump(lambda d: g.rows(d, LIST)[0]["cells"][0] == "renamed", 10)
                  is not None, "the in-place edit renames the row")

            # A second start hands its .torrent over: the add flow opens for it.
            second = subprocess.run([prog.exe, extra_torrent], cwd=work, env=g.env(), timeout=15,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            check(second.returncode == 0, "the second start ends with status 0")

            def add_window(d):
                return any("добавление торрента." in w.get("title", "") and w.get("visible")
                           for w in d.get("windows", {}).values())
            check(g.wait_dump(add_window, 15) is not None,
                  "the hand-over opened the add flow for the handed .torrent")
            check(g.window(g.dump(), 2).get("visible"), "the main window is shown")

            # The user closes the add dialog; then a keyboard shortcut: F1 shows the about box.
            x = X(g.display)
            for w in g.find_windows("добавление торрента"):
                x.close_box(w)
            check(kv.wait_for(lambda: not g.find_windows("добавление торрента"), 10),
                  "the add dialog closes with its close box")
            g.focus(wid)
            g.key("F1")
            about = None
            try:
                about = g.wait_window("О программе", 10)
            except RuntimeError:
                pass
            check(about is not None, "F1 shows the \"О программе\" box")
            if about is not None:
                g.focus(about)
                g.key("Return")
                check(kv.wait_for(lambda: not g.find_windows("О программе"), 10),
                      "Enter closes the about box")

            # The close box with CloseTray 0 quits.
            x.close_box(wid)
            x.close()
            rc = g.proc.wait(20) if g.proc else None
            check(rc == 0, "the close box with CloseTray 0 ends the program with status 0 (got %r)" % rc)
            g.proc = None
        recs = kv.read_records(os.path.join(prog.sysf, "TorrentInfo.dat"))
        check("renamed" in recs, "the new name was saved (saved names: %s)" % sorted(recs))

        # CloseTray 1 with a tray: the close box hides the window, a hand-over shows it again.
        sett = os.path.join(prog.sysf, "Setting.dat")
        with open(sett, "rb") as f:
            data = f.read().replace(b"CloseTray = 0", b"CloseTray = 1")
        with open(sett, "wb") as f:
            f.write(data)
        g = kvgui.Session(prog.dir, prog.exe, log=os.path.join(work, "run2.log"))
        try:
            logs.append(g.log)
            g.start_x()
            x = X(g.display)
            x.own_tray()  # before the program looks for one
            g.start_program()
            wid = g.wait_window("Kestavine")
            check(g.wait_dump(lambda d: d["tray"]["exists"], 15) is not None,
                  "the program put its icon into the tray")

            # "Удалить торрент и файлы" from the row's popup menu, confirmed with "Yes": the
            # torrent seeds, so the removal waits for the engine, then its data go.
            check(g.wait_dump(lambda d: state_text(d) == SEEDING, 30) is not None,
                  "the renamed torrent seeds again after the restart")
            _, wy, _, _ = g.geometry(wid)
            g.focus(wid)
            row_y = g.select_first_row(wid) or wy + 83
            # The last item but one, past the separator.
            check(g.row_command(wid, row_y, "Up", "Up", "Return"), "the popup menu opens")
            boxes = []
            kv.wait_for(lambda: boxes.extend(w for w in g.find_windows("^Kestavine 1.2 x64$")
                                             if w != wid) or boxes, 10, 0.2)
            box = boxes[0] if boxes else None
            check(box is not None, "the removal asks first")
            if box is not None:
                g.focus(box)
                g.key("Cyrillic_de")  # "Да"
            data_dir = os.path.join(prog.files, fx.name)
            check(g.wait_dump(lambda d: not g.rows(d, LIST), 15) is not None,
                  "the confirmed torrent leaves the list")
            check(not os.path.exists(data_dir), "its data folder is gone")
            check(not os.path.exists(os.path.join(prog.sysf, prog.kept)), "its kept copy is gone")
            check(os.path.isdir(prog.files), "the TorrentFiles folder stays")
            x.close_box(wid)
            check(g.wait_dump(lambda d: g.window(d, 2).get("visible") is False, 10) is not None,
                  "with CloseTray 1 the close box hides the window")
            check(g.alive(), "and the program keeps running")
            subprocess.run([prog.exe], cwd=work, env=g.env(), timeout=15,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            check(g.wait_dump(lambda d: g.window(d, 2).get("visible") is True, 10) is not None,
                  "a second start without arguments shows the window again")
            wid = g.wait_window("Kestavine")
            x.close_box(wid)
            check(g.wait_dump(lambda d: g.window(d, 2).get("visible") is False, 10) is not None,
                  "the close box hides it once more")
            x.close()
            rc = g.stop_program()
            check(rc == 0, "SIGTERM ends the program with status 0 (got %r)" % rc)
        finally:
            g.close()
        mainwin = os.path.join(prog.sysf, "MainWin.dat")
        with open(mainwin, "rb") as f:
            saved = f.read().decode("utf-8", "replace")
        check(re.search(r"MainWinVisible\s*=\s*0", saved) is not None, "MainWinVisible 0 is saved")
        if check.failures:
            kv.dump_logs(logs, 3000)
    finally:
        if tracker:
            tracker.stop()
        shutil.rmtree(work, ignore_errors=True)
    check.finish()


if __name__ == "__main__":
    main()
