#!/usr/bin/env python3
"""What the user arranges in the main window comes back after a restart of the real program
(MainWin.dat), on its own X server:

1. a fresh folder: the first column is dragged wider, the second column dragged before it, the
   window moved and resized, the splitter dragged down, another detail page picked; SIGTERM writes
   MainWin.dat with those values;
2. a restart shows all of them again (read through the layer's shadow and the window's geometry),
   and its save writes the same bytes;
3. with State = 2 in the file the window comes back maximised and keeps its normal size, and
   saved column widths of 4 and 24 come back as they are;
4. the whole program folder moved elsewhere: the folders kept relative are found again under the
   new place and written relative again, and the layout still comes back.
"""
import os
import re
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import kvinterop as kv  # noqa: E402

HEADER_Y = 63     # inside the torrent list's header, from the window's top
SPLIT_Y = 178     # on the splitter bar with the built-in split of 120
TABS_Y = 192      # on the tab strip with the built-in split
MAIN = '2'


def ini_values(path):
    """{(group, key): value} of an INI file with a BOM and CR LF lines."""
    with open(path, 'rb') as f:
        raw = f.read()
    text = raw.decode('utf-8-sig')
    out, group = {}, ''
    for line in text.split('\r\n'):
        if line.startswith('[') and line.endswith(']'):
            group = line[1:-1]
        elif ' = ' in line:
            k, _, v = line.partition(' = ')
            out[(group, k)] = v
    return raw, out


def set_value(path, key, value):
    with open(path, 'rb') as f:
        text = f.read().decode('utf-8-sig')
    text = re.sub(r'(?m)^%s = [^\r\n]*' % re.escape(key), '%s = %s' % (key, value), text, count=1)
    with open(path, 'wb') as f:
        f.write(b'\xef\xbb\xbf' + text.encode())


def drag(g, x0, y0, x1, y1, steps=8):
    g.xdo('mousemove', '--sync', x0, y0)
    g.xdo('mousedown', 1)
    for k in range(1, steps + 1):
        g.xdo('mousemove', '--sync', x0 + (x1 - x0) * k // steps, y0 + (y1 - y0) * k // steps)
    g.xdo('mouseup', 1)
    time.sleep(0.4)


def main():
    import kvgui
    kvgui.need_program()
    w = kv.Work('kv-gui-mainwin-')
    check = kv.Checks()
    try:
        prog = os.path.join(w.dir, 'prog')
        exe, sysf = kv.program_folder(prog, kv.free_port())
        layout_file = os.path.join(sysf, 'MainWin.dat')

        # 1. The user arranges the window.
        with kvgui.Session(prog, exe) as g:
            w.logs.append(g.log)
            wid = g.wait_window('Kestavine 1.2 x64')
            d = g.wait_dump(lambda d: d['columns']['3'] and d['placements'][MAIN])
            if not check(d is not None, 'the window and its torrent list are up'):
                return check.finish()
            x, y, _, _ = g.geometry(wid)
            first = d['columns']['3']['widths'][0]
            drag(g, x + 2 + first, y + HEADER_Y, x + 2 + first + 60, y + HEADER_Y)
            wide = g.wait_dump(lambda d: d['columns']['3']['widths'][0] >= first + 50, 5)
            check(wide is not None, 'the first column is dragged wider')
            width0 = (wide or g.dump())['columns']['3']['widths'][0]
            second = x + 2 + width0 + 40
            drag(g, second, y + HEADER_Y, second - 220, y + HEADER_Y, 12)
            moved = g.wait_dump(lambda d: d['columns']['3']['order'][:2] == [1, 0], 5)
            check(moved is not None, 'the second column is dragged before the first')
            drag(g, x + 300, y + SPLIT_Y, x + 300, y + SPLIT_Y + 40)
            split = g.wait_dump(lambda d: d['splitter'] > 130, 5)
            check(split is not None, 'the splitter is dragged down')
            split_pos = (split or g.dump())['splitter']
            g.click(x + 290, y + TABS_Y + (split_pos - 120))
            page_d = g.wait_dump(lambda d: d['shownPage'] not in (0, -1), 5)
            check(page_d is not None, 'another detail page is shown')
            page = (page_d or g.dump())['shownPage']
            g.xdo('windowmove', '--sync', wid, 150, 130, check=False)
            g.xdo('windowsize', '--sync', wid, 800, 500, check=False)
            placed = g.wait_dump(lambda d: d['placements'][MAIN][:4] == [150, 130, 800, 500], 5)
            check(placed is not None, 'the window is moved and resized: %r' % g.dump().get('placements'))
            # The upper pane takes the 100 pixels the window grew; the saved position is that one.
            dragged = split_pos
            grown = g.wait_dump(lambda d: d['splitter'] == dragged + 100, 5)
            split_pos = (grown or g.dump())['splitter']
            check(grown is not None, 'the list pane takes the new height: %d after %d' % (split_pos, dragged))
            check(g.stop_program() == 0, 'the first run ends with 0')

        raw1, v = ini_values(layout_file)
        check(raw1.startswith(b'\xef\xbb\xbf') and b'\r\n' in raw1 and b'\n' not in raw1.replace(b'\r\n', b''),
              'MainWin.dat: byte-order mark and CR LF lines')
        expect = {('TorrentList', 'Column1'): str(width0), ('TorrentList', 'Orderrary1'): '1',
                  ('TorrentList', 'Orderrary2'): '0', ('MainWin', 'WinX'): '150',
                  ('MainWin', 'WinY'): '130', ('MainWin', 'WinW'): '800', ('MainWin', 'WinH'): '500',
                  ('MainWin', 'SplitterPos'): str(split_pos), ('MainWin', 'TabPos'): str(page),
                  ('MainWin', 'State'): '0'}
        for k, want in expect.items():
            check(v.get(k) == want, 'saved %s/%s = %r (got %r)' % (k[0], k[1], want, v.get(k)))

        # 2. A restart shows the same arrangement, and saves the same bytes.
        def comes_back(g, what):
            d = g.wait_dump(lambda d: d['columns']['3']['widths'][0] == width0 and
                            d['shownPage'] == page and d['placements'][MAIN][:4] == [150, 130, 800, 500], 15)
            if not check(d is not None, '%s: the arrangement comes back' % what):
                print('dump:', {k: g.dump().get(k) for k in ('columns', 'placements', 'splitter', 'shownPage')})
                return None
            check(d['columns']['3']['order'][:2] == [1, 0], '%s: column order' % what)
            check(d['splitter'] == split_pos, '%s: splitter %r' % (what, d['splitter']))
            return d

        with kvgui.Session(prog, exe) as g:
            w.logs.append(g.log)
            wid = g.wait_window('Kestavine 1.2 x64')
            if comes_back(g, 'restart'):
                check(g.geometry(wid) == (150, 130, 800, 500), 'restart: window at %r' % (g.geometry(wid),))
            check(g.stop_program() == 0, 'the second run ends with 0')
        raw2, _ = ini_values(layout_file)
        check(raw2 == raw1, 'a save after an untouched restart writes the same bytes')

        # 3. Maximised, with two narrow columns saved (every width above 3 is applied).
        set_value(layout_file, 'State', '2')
        set_value(layout_file, 'Column3', '4')
        set_value(layout_file, 'Column4', '24')
        with kvgui.Session(prog, exe) as g:
            w.logs.append(g.log)
            g.wait_window('Kestavine 1.2 x64')
            d = g.wait_dump(lambda d: d['placements'][MAIN][4] is True, 15)
            check(d is not None, 'State 2 opens the window maximised')
            d = g.wait_dump(lambda d: d['columns']['3']['widths'][2:4] == [4, 24], 10)
            check(d is not None, 'saved widths 4 and 24 come back as they are (%r)' %
                  g.dump()['columns']['3']['widths'][:5])
            check(g.stop_program() == 0, 'the third run ends with 0')
        _, v = ini_values(layout_file)
        check(v.get(('MainWin', 'State')) == '2', 'maximised is saved again')
        check((v.get(('TorrentList', 'Column3')), v.get(('TorrentList', 'Column4'))) == ('4', '24'),
              'the narrow widths are saved again')
        check((v.get(('MainWin', 'WinW')), v.get(('MainWin', 'WinH'))) == ('800', '500'),
              'the normal size is kept while maximised')
        set_value(layout_file, 'State', '0')

        # 4. The program folder moves; folders inside it are found again under the new place.
        os.makedirs(os.path.join(prog, 'Загрузки'))
        set_value(layout_file, 'TorrentDirPath', 'Загрузки/')
        moved_prog = os.path.join(w.dir, 'elsewhere', 'prog')
        os.makedirs(os.path.dirname(moved_prog))
        shutil.move(prog, moved_prog)
        exe = os.path.join(moved_prog, 'kestavine')
        layout_file = os.path.join(moved_prog, 'Kestavine', 'SysFiles', 'MainWin.dat')
        with kvgui.Session(moved_prog, exe) as g:
            w.logs.append(g.log)
            g.wait_window('Kestavine 1.2 x64')
            comes_back(g, 'moved folder')
            check(g.stop_program() == 0, 'the run in the moved folder ends with 0')
        _, v = ini_values(layout_file)
        check(v.get(('', 'TorrentDirPath')) == 'Загрузки/',
              'the folder inside the program folder stays relative: %r' % v.get(('', 'TorrentDirPath')))
        check(v.get(('', 'TorrentSavePath')) == 'Kestavine/TorrentFiles/',
              'the default save folder stays relative: %r' % v.get(('', 'TorrentSavePath')))
    finally:
        w.stop()
        w.remove(bool(check.failures), 40)
    check.finish()


if __name__ == '__main__':
    main()
