#!/usr/bin/env python3
"""The real program on its own X server, driven by synthetic input, in its settings window
("Настройки", Ctrl+P):

- a box ticked and a limit changed, then "Отмена": Setting.dat stays byte for byte as it was;
- on the page "Сеть" a new listening port typed, then "Применить": the program listens on the
  new port at once (and no longer on the old one) and Setting.dat holds it, in its exact bytes;
- limits stored outside the spins' ranges (5000, 0, 50 connections, per torrent, slots) are shown
  clamped (1000, 1, 20) and "Применить" saves exactly what is shown;
- reopened on each saved page (Pos 0, 1, 2), the arrow keys move on from that page's item: the
  page above or below is shown, or the same one at either end of the tree;
- a click below the tree's items or a Ctrl+click on the selected item leaves that item selected,
  and "OK" then stores the page shown (opened on Pos 0, "Торренты" clicked, a click below the
  items, "OK": Pos 2).
"""
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import kvinterop as kv  # noqa: E402

WINDOW = 4
TITLE = 'Kestavine - настройки программы.'
PAGE_MISC, PAGE_NET, PAGE_TORRENTS = 2, 3, 4
PORT = 9
MAX_CONNECT, MAX_PEER, SLOT_TORRENT = 11, 12, 13
# Boxes (x, y, width, height) in the window's client area: a page's controls sit in its
# container at (132, 10), the first page's check boxes in their frame at (2, 24) inside it.
MINIMIZE_TRAY = (132 + 2 + 14, 10 + 24 + 16, 190, 16)
PORT_SPIN = (132 + 210, 10 + 38, 50, 20)
MAX_CONNECT_SPIN = (132 + 340, 10 + 88, 50, 20)
OK = (230, 368, 80, 24)
CANCEL = (320, 368, 80, 24)
APPLY = (410, 368, 80, 24)
TREE_ROW = 18  # the page tree's items from (4, 10) down
TREE = 1
BELOW_ITEMS = (4, 10 + 200, 120, TREE_ROW)  # the tree's empty part, far below its three items


def tree_item(pos):
    return (4, 10 + pos * TREE_ROW, 120, TREE_ROW)


def ctl(n):
    return WINDOW * 1000 + n


def settings_bytes(pos, port, minimize=1, max_connect=100, max_peer=20, slots=4):
    """Setting.dat as the program writes it, assembled here line by line."""
    lines = ['Pos = %d' % pos, '[Misc]', 'MinimazeTray = %d' % minimize, 'CloseTray = 0',
             'BalloonTray = 0', 'HideShowTray = 1', '[Lan]', 'Port = %d' % port, 'RandomPort = 0',
             'MaxConnect = %d' % max_connect, 'MaxPeer = %d' % max_peer,
             'SlotTorrent = %d' % slots, '[Torrent]',
             'MaxActiveTorrent = 100', 'MaxLoad = 4', 'SerialLoadPiece = 0']
    return b'\xef\xbb\xbf\r\n' + ''.join(l + '\r\n' for l in lines).encode()


def main():
    import kvgui
    kvgui.need_program()

    w = kv.Work('kv-gui-settings-')
    check = kv.Checks()
    try:
        prog = os.path.join(w.dir, 'prog')
        first = kv.free_port()
        exe, sysf = kv.program_folder(prog, first)
        setting = os.path.join(sysf, 'Setting.dat')
        with open(setting, 'rb') as f:
            original = f.read()
        check(original == settings_bytes(0, first), 'the starting Setting.dat is the expected one')
        original = settings_bytes(0, first, max_connect=5000, max_peer=0, slots=50)
        with open(setting, 'wb') as f:
            f.write(original)
        log = os.path.join(w.dir, 'program.log')
        w.logs.append(log)

        with kvgui.Session(prog, exe, log=log) as g:
            if not check(g.wait_dump(lambda d: g.window(d, 2).get('visible'), 30) is not None,
                         'the main window is shown'):
                return check.finish()
            check(kv.wait_for(lambda: first in kv.listening_ports(g.proc.pid), 20),
                  'the program listens on %d' % first)
            main_wid = g.wait_window('Kestavine')

            def open_settings():
                g.focus(main_wid)
                g.key('ctrl+p')
                if not g.wait_dump(lambda d: g.window(d, WINDOW).get('visible'), 15):
                    return None
                wid = g.wait_window('^' + re.escape(TITLE) + '$')
                x, y, _, _ = g.geometry(wid)
                g.focus(wid)
                return wid, x, y

            def click(origin, box, ctrl=False):
                x, y, bw, bh = box
                if ctrl:
                    g.xdo('keydown', 'ctrl')
                try:
                    g.click(origin[0] + x + bw // 2, origin[1] + y + bh // 2)
                finally:
                    if ctrl:
                        g.xdo('keyup', 'ctrl')

            opened = open_settings()
            if not check(opened is not None, 'Ctrl+P opens the settings window'):
                return check.finish()
            wid, ox, oy = opened
            check(g.wait_dump(lambda d: g.control(d, ctl(PAGE_MISC)).get('shown') and
                              not g.control(d, ctl(PAGE_NET)).get('shown'), 10) is not None,
                  'it opens on the page "Разное" (Pos 0)')
            click((ox, oy), MINIMIZE_TRAY)
            check(g.wait_dump(lambda d: g.control(d, ctl(5)).get('value') == 0, 10) is not None,
                  'the click clears "Сворачивать в трей"')
            g.screenshot('settings-misc')
            click((ox, oy), CANCEL)
            check(g.wait_dump(lambda d: not g.window(d, WINDOW).get('visible'), 10) is not None,
                  '"Отмена" closes the window')
            time.sleep(0.5)
            with open(setting, 'rb') as f:
                check(f.read() == original, '"Отмена" leaves Setting.dat byte for byte unchanged')

            opened = open_settings()
            if not check(opened is not None, 'the settings window opens again'):
                return check.finish()
            wid, ox, oy = opened
            # The page tree has the focus: the down arrow goes to "Сеть".
            g.key('Down')
            if not check(g.wait_dump(lambda d: g.control(d, ctl(PAGE_NET)).get('shown'), 10)
                         is not None, 'the down arrow shows the page "Сеть"'):
                return check.finish()
            shown = (1000, 1, 20)
            check(g.wait_dump(lambda d: tuple(g.control(d, ctl(n)).get('value') for n in
                                              (MAX_CONNECT, MAX_PEER, SLOT_TORRENT)) == shown, 10)
                  is not None, 'the limits 5000, 0 and 50 are shown as %r' % (shown,))
            second = kv.free_port()
            while second < 1000 or second == first:
                second = kv.free_port()
            click((ox, oy), PORT_SPIN)
            g.key('ctrl+a')
            g.type(str(second))
            check(g.wait_dump(lambda d: g.control(d, ctl(PORT)).get('value') == second, 10)
                  is not None, 'the typed port reads back')
            g.screenshot('settings-net')
            click((ox, oy), APPLY)
            listening = kv.wait_for(lambda: second in kv.listening_ports(g.proc.pid), 10, 0.1)
            check(listening, 'the new port %d is listened on at once' % second)
            check(first not in kv.listening_ports(g.proc.pid), 'the old port is closed')
            expected = settings_bytes(1, second, max_connect=1000, max_peer=1, slots=20)
            got = kv.wait_for(lambda: open(setting, 'rb').read() == expected, 10, 0.1)
            with open(setting, 'rb') as f:
                data = f.read()
            check(got, '"Применить" writes Setting.dat with the new port (%r)' % data[:120])
            check(g.window(g.dump(), WINDOW).get('visible'), '"Применить" keeps the window open')

            pages = (ctl(PAGE_MISC), ctl(PAGE_NET), ctl(PAGE_TORRENTS))

            def shown_is(want):
                return lambda d: [i for i, p in enumerate(pages) if g.control(d, p).get('shown')] == [want]

            # Pos is saved by a click on its item and "OK", also after a Ctrl+click on the
            # selected item or a click below the items, which leave the item selected; the last
            # one leaves Pos 1 again, as "Применить" saved it. Reopened there, the first key
            # moves from Pos (or, at an end of the tree, keeps it), the second from where the
            # first went.
            for pos, clicks, keys in ((0, ('ctrl',), (('Up', 0), ('Down', 1))),
                                      (2, ('below',), (('Down', 2), ('Up', 1))),
                                      (1, ('ctrl', 'below'), (('Down', 2), ('Up', 1)))):
                if not g.window(g.dump(), WINDOW).get('visible'):
                    opened = open_settings()
                    if not check(opened is not None, 'the settings window opens'):
                        return check.finish()
                    wid, ox, oy = opened
                click((ox, oy), tree_item(pos))
                check(g.wait_dump(shown_is(pos), 10) is not None, 'a click shows page %d' % pos)
                for how in clicks:
                    if how == 'ctrl':
                        # Off the first click's spot: a synced move to where the pointer is
                        # already waits for an event that never comes.
                        x, y, _, h = tree_item(pos)
                        click((ox, oy), (x, y, 40, h), ctrl=True)
                    else:
                        click((ox, oy), BELOW_ITEMS)
                    time.sleep(0.5)  # a click that changes nothing leaves the same dump
                    d = g.dump()
                    check(g.rows(d, ctl(TREE)) and
                          d['lists'][str(ctl(TREE))].get('selected') == [pos] and shown_is(pos)(d),
                          'after a %s the item of page %d is still selected and its page shown' %
                          ('Ctrl+click on it' if how == 'ctrl' else 'click below the items', pos))
                click((ox, oy), OK)
                if not check(g.wait_dump(lambda d: not g.window(d, WINDOW).get('visible'), 10)
                             is not None, '"OK" closes the window (Pos %d)' % pos):
                    return check.finish()
                check(kv.wait_for(lambda: open(setting, 'rb').read().startswith(
                    b'\xef\xbb\xbf\r\nPos = %d\r\n' % pos), 10, 0.1),
                      '"OK" stores Pos %d in Setting.dat' % pos)
                opened = open_settings()
                if not check(opened is not None, 'the window opens on Pos %d' % pos):
                    return check.finish()
                wid, ox, oy = opened
                check(g.wait_dump(shown_is(pos), 10) is not None, 'it shows page %d' % pos)
                for key, want in keys:
                    g.key(key)
                    time.sleep(0.5)  # a key that moves nothing leaves the same page
                    check(g.wait_dump(shown_is(want), 10) is not None,
                          'opened on Pos %d, %s shows page %d' % (pos, key, want))
                click((ox, oy), CANCEL)
                check(g.wait_dump(lambda d: not g.window(d, WINDOW).get('visible'), 10)
                      is not None, '"Отмена" closes it')
            check(g.alive(), 'the program still runs')
            rc = g.stop_program()
            check(rc == 0, 'the program ends cleanly (%r)' % rc)
        with open(setting, 'rb') as f:
            check(f.read() == expected, 'the new port is kept in Setting.dat after the exit')
    finally:
        w.stop()
        w.remove(bool(check.failures), 3000)
    check.finish()


if __name__ == '__main__':
    main()
