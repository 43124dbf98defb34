#!/usr/bin/env python3
"""The real program on its own X server, with no icon theme on the desktop, shows a file-type
icon in every row of the files page whose file has an extension (known types and unknown ones
alike), with the space for it kept; a file without an extension has none. Checked by screenshot
regions of each row's first cell (gui-shots/file-icons.png) and by the layer's shadow dump."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import kvinterop as kv  # noqa: E402
from test_gui_pages import FILES, PIECE, goto_page  # noqa: E402

# Kinds the desktop's mime database knows, one it does not, and a name without an extension.
KINDS = [('film.mkv', 70001), ('archive.zip', 3000), ('paper.pdf', 20000), ('notes.txt', 9),
         ('song.mp3', 40000), ('setup.exe', 123), ('data.qqzz', 5000), ('README', 777)]


def restored(work):
    prog = os.path.join(work, 'prog')
    exe, sysf = kv.program_folder(prog, kv.free_port())
    files = os.path.join(prog, 'Kestavine', 'TorrentFiles')
    fx = kv.Fixture(files, 0, piece_len=16384, name='kinds', files=KINDS)
    fx.write_torrent(os.path.join(sysf, 'kinds.torrent'), 'http://127.0.0.1:%d/announce' % kv.free_port())
    bits = bytearray(-(-fx.pieces // 8) + 1)
    for i in range(fx.pieces):
        bits[i >> 3] |= 1 << (i & 7)
    rec = kv.record('kinds.torrent', fx.info_hash().hex(), 'kinds',
                    '?Portable\\Kestavine/TorrentFiles/kinds/', 2, bits, fx.pieces, fx.total, 1000,
                    fx.total)
    kv.write(os.path.join(sysf, 'TorrentInfo.dat'), kv.info_file([rec]))
    return prog, exe


def row_bands(shot, x0, x1, y0, y1):
    """(top, bottom) of each files-page row, found by its file-pieces bar (complete: all green)."""
    bands = []
    for y in range(y0, y1):
        if any(shot.pixel(x, y) == PIECE for x in range(x0, x1, 2)):
            if bands and bands[-1][1] == y - 1:
                bands[-1][1] = y
            else:
                bands.append([y, y])
    return [(a, b) for a, b in bands if b - a >= 6]


def first_cell(shot, x0, band):
    """(cell start, text start) of a row: the first white pixel from the list's edge, then the
    first column holding a text-dark pixel (icons here have none)."""
    top, bottom = band
    mid = (top + bottom) // 2
    start = next((x for x in range(x0, x0 + 40) if shot.pixel(x, mid) == (255, 255, 255)), None)
    if start is None:
        return None, None
    for x in range(start, start + 80):
        if any(max(shot.pixel(x, y)) < 60 for y in range(top - 1, bottom + 2)):
            return start, x
    return start, None


def icons_drawn(shot, wx, wy, ww, wh):
    """{row index: (drawn, text offset)} for the rows of the files page on the shot."""
    bands = row_bands(shot, wx, wx + ww, wy + wh // 2, wy + wh)
    out = {}
    for i, band in enumerate(bands):
        start, text = first_cell(shot, wx, band)
        if start is None or text is None:
            out[i] = (False, None, 0)
            continue
        strip = shot.region(start, band[0] - 1, text - start, band[1] - band[0] + 3)
        picture = sum(1 for p in strip.pixels if min(p) < 235)
        coloured = sum(1 for p in strip.pixels if max(p) - min(p) > 40)
        out[i] = (text - start >= 16 and picture >= 20, text - start, coloured)
    return out


def main():
    import kvgui
    kvgui.need_program()
    w = kv.Work('kv-gui-icons-')
    check = kv.Checks()
    try:
        prog, exe = restored(w.dir)
        names = [n for n, _ in KINDS]
        # A bare X server, no desktop: no icon theme has pictures for file types.
        env = {'XDG_CURRENT_DESKTOP': '', 'DESKTOP_SESSION': '', 'KDE_FULL_SESSION': '',
               'GNOME_DESKTOP_SESSION_ID': '', 'QT_QPA_PLATFORMTHEME': ''}
        log = os.path.join(w.dir, 'program.log')
        w.logs.append(log)
        with kvgui.Session(prog, exe, env=env, log=log) as g:
            d = g.wait_dump(lambda d: g.rows(d, 3) and g.rows(d, 3)[0]['cells'][0] == 'kinds', 30)
            if not check(d is not None, 'the restored torrent has its row'):
                return check.finish()
            wid = g.wait_window('Kestavine')
            g.focus(wid)
            g.key('Home', 'space')
            check(goto_page(g, wid, FILES), 'the files page is shown')
            d = g.wait_dump(lambda d: [r['cells'][0] for r in g.rows(d, 8)] == names and
                            all((r['image'] >= 0) == ('.' in r['cells'][0]) for r in g.rows(d, 8)),
                            20)
            if not check(d is not None, 'the files page lists every file, each with an extension '
                         'naming an image'):
                print('rows', g.rows(g.dump(), 8), flush=True)
                return check.finish()
            images = [r['image'] for r in g.rows(d, 8)]
            check(len(set(images[:-1])) == len(images) - 1, 'one image per extension: %r' % images)
            g.move_mouse(0, 0)
            x, y, ww, wh = g.geometry(wid)
            want = {i: '.' in n for i, n in enumerate(names)}
            found = {}

            def drawn():
                found.clear()
                found.update(icons_drawn(g.screenshot('file-icons'), x, y, ww, wh))
                return len(found) == len(names) and all(found[i][0] == want[i] for i in want)
            kv.wait_for(drawn, 10, 0.5)
            print('rows drawn (icon, text offset, coloured pixels):', found, flush=True)
            check(len(found) == len(names), 'the shot shows %d file rows (%d)' % (len(names), len(found)))
            for i, n in enumerate(names):
                got = found.get(i, (None, None, 0))
                if want[i]:
                    check(got[0] is True, 'row %s shows its type icon before its name %r' % (n, got))
                    if n.endswith('.zip'):
                        # Tango's package: a brown box, unlike any generic document.
                        check(got[2] >= 20, 'row %s shows the archive picture %r' % (n, got))
                else:
                    check(got[0] is False and got[1] is not None and got[1] < 10,
                          'row %s has no icon and its name at the cell\'s start %r' % (n, got))
            check(g.alive(), 'the program still runs')
            check(g.stop_program() == 0, 'SIGTERM ends the program with 0')
    finally:
        w.stop()
        w.remove(bool(check.failures), 40)
    check.finish()


if __name__ == '__main__':
    main()
