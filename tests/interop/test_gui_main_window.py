#!/usr/bin/env python3
"""The real program on its own X server with two restored torrents: the window, its menu bar,
tool bar, the torrent list with both rows and their state icons, the detail tabs and the status
bar are drawn; with no row selected, Down, End and Home select the row they go to, and Shift with
Home, End or an arrow extends from the row the last plain key went to. Checked by
screenshot regions (never exact pixels) and by the layer's shadow dump; the screenshot stays
under the build folder (gui-shots/main_window.png) as a CI artifact."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import kvinterop as kv  # noqa: E402

STATE_ICONS = range(19, 27)


def restored_folder(work):
    """A program folder whose TorrentInfo.dat holds two torrents with their data in TorrentFiles:
    "alpha" complete (seeding), "beta" with nothing yet (downloading)."""
    prog = os.path.join(work, 'prog')
    exe, sysf = kv.program_folder(prog, kv.free_port())
    files = os.path.join(prog, 'Kestavine', 'TorrentFiles')
    records = []
    dead_tracker = 'http://127.0.0.1:%d/announce' % kv.free_port()
    for name, complete in (('alpha', True), ('beta', False)):
        fx = kv.Fixture(files if complete else os.path.join(work, 'src'), 3, name=name)
        kept = name + '.torrent'
        fx.write_torrent(os.path.join(sysf, kept), dead_tracker)
        bits = bytearray(-(-fx.pieces // 8) + 1)
        held = range(fx.pieces) if complete else []
        for i in held:
            bits[i >> 3] |= 1 << (i & 7)
        done = fx.total if complete else 0
        records.append(kv.record(kept, fx.info_hash().hex(), name,
                                 '?Portable\\Kestavine/TorrentFiles/' + name + '/',
                                 2 if complete else 1, bits, fx.pieces, done,
                                 done * 1000 // fx.total, fx.total))
    kv.write(os.path.join(sysf, 'TorrentInfo.dat'), kv.info_file(records))
    return prog, exe


def main():
    import kvgui
    kvgui.need_program()
    w = kv.Work('kv-gui-main-')
    check = kv.Checks()
    try:
        prog, exe = restored_folder(w.dir)
        with kvgui.Session(prog, exe) as g:
            w.logs.append(g.log)
            rows = lambda d: g.rows(d, 3)  # noqa: E731
            d = g.wait_dump(lambda d: len(rows(d)) == 2 and all(r['image'] in STATE_ICONS for r in rows(d))
                            and g.window(d, 2).get('visible') and d['status'].get('3'), 30)
            if not check(d is not None, 'both restored torrents have rows with state icons'):
                print(g.log_tail())
                return check.finish()
            names = sorted(r['cells'][0] for r in rows(d))
            check(names == ['alpha', 'beta'], 'rows are the two torrents: %r' % names)
            check(g.window(d, 2)['title'] == 'Kestavine 1.2 x64', 'window title')
            check(g.control(d, 19)['text'] == 'Состояние торрента.', 'info panel caption')
            wid = g.wait_window('Kestavine 1.2 x64')
            x, y, width, height = g.geometry(wid)
            check(width >= 520 and height >= 300, 'window size %dx%d' % (width, height))
            g.move_mouse(0, 0)  # no hover highlight in the shot
            shot = g.screenshot('main_window')
            whole = shot.region(x, y, width, height)
            check(not whole.uniform(8), 'the window is drawn')
            check(shot.region(x, y, 200, 18).dark_share() > 0.02, 'menu bar shows its texts')
            tools = shot.region(x, y + 22, 280, 32)
            check(not tools.uniform(20) and len(tools.colours()) > 30, 'tool bar shows its icons')
            # The list: its header, then two rows; each row starts with its 16-pixel state icon.
            list_rows = shot.region(x + 2, y + 74, width - 4, 36)
            check(list_rows.dark_share() > 0.01, 'list rows show their texts')
            icons = shot.region(x + 3, y + 74, 18, 36)
            check(len(icons.colours()) > 8, 'rows show their state icons')
            empty = shot.region(x + 3, y + 118, 18, 40)
            check(len(empty.colours()) < len(icons.colours()), 'no icons below the two rows')
            tabs = shot.region(x, y + 170, width, 50)
            check(tabs.dark_share() > 0.01 and len(tabs.colours()) > 20, 'detail tabs with icons and titles')
            status = shot.region(x, y + height - 20, width, 20)
            check(status.dark_share() > 0.005, 'status bar shows its fields')
            # The list has the focus and no row is selected: the navigation keys select the row
            # they go to, and a Shift-extension starts from the row the last plain key went to.
            g.focus(wid)
            for key, want in (('Down', [0]), ('End', [1]), ('Home', [0]), ('shift+End', [0, 1]),
                              ('End', [1]), ('shift+Home', [0, 1]), ('Down', [1]),
                              ('shift+Up', [0, 1]), ('Home', [0]), ('ctrl+space', []),
                              ('Down', [0]), ('shift+Down', [0, 1])):
                g.key(key)
                got = g.wait_dump(lambda d: d['lists']['3']['selected'] == want, 5)
                check(got is not None, '%s selects row %r (selected: %r)' %
                      (key, want, g.dump()['lists']['3']['selected']))
            check(g.alive(), 'the program still runs')
            rc = g.stop_program()
            check(rc == 0, 'SIGTERM ends the program with 0 (got %r)' % rc)
    finally:
        w.stop()
        w.remove(bool(check.failures), 40)
    check.finish()


if __name__ == '__main__':
    main()
