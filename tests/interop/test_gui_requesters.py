#!/usr/bin/env python3
"""The real program on its own X server keeps running while its file requesters show folders
whose files block a reader (/proc: kmsg, pipes, devices), and ends cleanly on SIGTERM with a
requester open:

- the create-torrent window's output requester typed to /proc/: the program still redraws, the
  requester answers Escape, the main window then takes Ctrl+N, and SIGTERM ends the program with
  status 0 within seconds, its window layout saved;
- the add-torrent requester (main window, Ctrl+A) opening by itself in a remembered /proc/ (the
  program's folder and the toolkit's own): the program still redraws, and SIGTERM with the requester open ends it with 0, layout saved;
- the same with the "О программе" box (F1) open.
"""
import os
import re
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import kvinterop as kv  # noqa: E402
from test_gui_create_torrent import OUTPUT_BUTTON, TITLE, WINDOW, Driver, close_window  # noqa: E402

MAIN = 2


def refreshed(g, times=3, timeout=10):
    """True when the GUI thread rewrites its window dump `times` more times (it stops when the
    thread hangs)."""
    seen = []

    def probe():
        try:
            m = os.stat(g.dump_path).st_mtime_ns
        except OSError:
            return False
        if not seen or seen[-1] != m:
            seen.append(m)
        return len(seen) > times
    return bool(kv.wait_for(probe, timeout, 0.05))


def layout_stamp(sysf):
    try:
        return os.stat(os.path.join(sysf, 'MainWin.dat')).st_mtime_ns
    except OSError:
        return 0


def terminate(g, check, sysf, what):
    """SIGTERM: the program ends with 0 within seconds and writes its layout."""
    before = layout_stamp(sysf)
    time.sleep(0.05)  # a new stamp differs even on a coarse clock
    proc = g.proc
    start = time.monotonic()
    rc = proc.end(signal.SIGTERM, 20)
    took = time.monotonic() - start
    check(rc == 0, '%s: SIGTERM ends the program with 0 (status %r, %.1f s)' % (what, rc, took))
    check(layout_stamp(sysf) > before, '%s: the window layout is saved at the end' % what)
    if rc is None:
        g.screenshot('requester-hung')
    g.stop_program(signal.SIGKILL, 5)


def drain_kmsg():
    """Empties the kernel log's unread messages, so that reading /proc/kmsg blocks (as it does
    on a quiet system) instead of returning what happened to be queued."""
    try:
        fd = os.open('/proc/kmsg', os.O_RDONLY | os.O_NONBLOCK)
    except OSError:
        return False
    try:
        while os.read(fd, 65536):
            pass
    except OSError:
        pass
    finally:
        os.close(fd)
    return True


def new_window(drv, before, timeout=15):
    new = kv.wait_for(lambda: drv.our_windows() - before, timeout, 0.2)
    return sorted(new)[-1] if new else None


def main_window(w, check, g):
    """The main window's id once the program shows it, else None."""
    w.logs.append(g.log)
    if not check(g.wait_dump(lambda d: g.window(d, MAIN).get('visible'), 30) is not None,
                 'the main window is shown'):
        return None
    return g.wait_window('Kestavine')


def typed_to_proc(w, check):
    import kvgui
    prog = os.path.join(w.dir, 'typed')
    exe, sysf = kv.program_folder(prog, kv.free_port())
    with kvgui.Session(prog, exe) as g:
        drv = Driver(g)
        main_wid = main_window(w, check, g)
        if main_wid is None:
            return
        if not check(drv.open_window(main_wid), 'Ctrl+N opens the create-torrent window'):
            return
        before = drv.our_windows()
        drv.click(OUTPUT_BUTTON)
        req = new_window(drv, before)
        if not check(req is not None, 'the output requester opens'):
            return
        time.sleep(0.5)
        drain_kmsg()
        g.focus(req)
        g.key('ctrl+a')
        g.type('/proc/')
        g.key('Return')
        check(refreshed(g), 'the program keeps drawing with the requester in /proc/')
        g.screenshot('requester-proc')
        # The first Escape may only close the name field's completion list.
        closed = False
        for wait in (3, 10):
            g.focus(req)
            g.key('Escape')
            closed = kv.wait_for(lambda: not (drv.our_windows() - before), wait, 0.2)
            if closed:
                break
        check(closed, 'the requester answers Escape')
        check(refreshed(g), 'the program keeps drawing after the requester closed')
        close_window(g.display, drv.wid)
        check(g.wait_dump(lambda d: not g.window(d, WINDOW).get('visible'), 10) is not None,
              'the create-torrent window closes')
        g.focus(main_wid)
        g.key('ctrl+n')
        check(g.wait_dump(lambda d: g.window(d, WINDOW).get('visible'), 10) is not None,
              'the main window takes Ctrl+N')
        check(bool(g.find_windows('^' + re.escape(TITLE) + '$')), 'the window is on screen again')
        terminate(g, check, sysf, 'typed /proc/')


def remembered_proc(w, check):
    import kvgui
    prog = os.path.join(w.dir, 'remembered')
    exe, sysf = kv.program_folder(prog, kv.free_port())
    kv.write(os.path.join(sysf, 'MainWin.dat'), b'\xef\xbb\xbf\r\nTorrentFilePath = /proc/\r\n')
    # The toolkit remembers the last folder too, and lists it as a requester is made.
    config = os.path.join(w.dir, 'remembered-config')
    kv.write(os.path.join(config, 'QtProject.conf'), b'[FileDialog]\nlastVisited=file:///proc\n')
    with kvgui.Session(prog, exe, env={'XDG_CONFIG_HOME': config}) as g:
        drv = Driver(g)
        main_wid = main_window(w, check, g)
        if main_wid is None:
            return
        before = drv.our_windows()
        drain_kmsg()
        g.focus(main_wid)
        g.key('ctrl+a')
        req = new_window(drv, before)
        if not check(req is not None, 'Ctrl+A opens the add-torrent requester'):
            return
        check(refreshed(g), 'the program keeps drawing with the requester in the remembered /proc/')
        g.screenshot('requester-remembered-proc')
        terminate(g, check, sysf, 'add requester open')


def box_open(w, check):
    import kvgui
    prog = os.path.join(w.dir, 'box')
    exe, sysf = kv.program_folder(prog, kv.free_port())
    with kvgui.Session(prog, exe) as g:
        drv = Driver(g)
        main_wid = main_window(w, check, g)
        if main_wid is None:
            return
        before = drv.our_windows()
        g.focus(main_wid)
        g.key('F1')
        if not check(new_window(drv, before) is not None, 'F1 opens the "О программе" box'):
            return
        check(refreshed(g), 'the program keeps drawing with the box open')
        terminate(g, check, sysf, 'box open')


def main():
    import kvgui
    kvgui.need_program()
    if not os.path.isdir('/proc/self'):
        kv.skip('no /proc')
    w = kv.Work('kv-gui-requesters-')
    check = kv.Checks()
    try:
        typed_to_proc(w, check)
        remembered_proc(w, check)
        box_open(w, check)
    finally:
        w.stop()
        w.remove(bool(check.failures), 3000)
    check.finish()


if __name__ == '__main__':
    main()
