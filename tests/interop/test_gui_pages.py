#!/usr/bin/env python3
"""The real program on its own X server downloads a restored multi-file torrent from a
rate-limited libtorrent seed (127.0.0.2, found through a private opentracker on 127.0.0.1), and
its detail pages show it, read through the layer's shadow dump and screenshot regions:

- the general page's downloaded bar grows (its progress strip widens) while the percentage
  text climbs;
- the peers page shows the seed with the client name decoded from its peer id;
- the files page shows every file with its size and progress, all at "100.0" at the end;
- the trackers page shows the tracker's URL with its status, countdown and counts;
- the bars and the speed graph are drawn (outline, strip, graph background and curve colours
  found in their screen regions; never exact pixels).
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import kvinterop as kv  # noqa: E402

MB = 12
RATE = 1 << 20
TRACKERS, PEERS, FILES, GENERAL, SPEED = 1, 2, 3, 0, 5
BAR_OUTLINE, STRIP, PIECE = (120, 120, 120), (95, 250, 200), (77, 134, 72)
GRAPH_BG, DOWN_CURVE = (19, 78, 60), (62, 88, 220)


def goto_page(g, wid, page):
    """Moves DetailTabs to `page` from the keyboard: the tab strip follows the torrent list in
    the focus chain, and the arrow keys move along its tabs."""
    for _ in range(3):
        shown = g.dump().get('shownPage', -1)
        if shown == page:
            return True
        g.focus(wid)
        g.key('Tab')
        steps = page - (shown if shown >= 0 else 0)
        g.key(*(['Right'] * steps if steps > 0 else ['Left'] * -steps))
        if g.wait_dump(lambda d: d.get('shownPage') == page, 5):
            return True
    return False


def window_shot(g, wid, name):
    x, y, w, h = g.geometry(wid)
    return g.screenshot(name).region(x, y, w, h)


def pages_shot(g, wid, name):
    """The lower part of the window, where DetailTabs' pages are (the torrent list, whose
    progress cell shares the pieces' green, stays above it)."""
    x, y, w, h = g.geometry(wid)
    return g.screenshot(name).region(x, y + h * 55 // 100, w, h * 45 // 100)


def main():
    import kvgui
    kvgui.need_program(tracker=True, libtorrent=True)

    w = kv.Work('kv-gui-pages-')
    check = kv.Checks()
    tracker = None
    try:
        fx, tracker, prog, seed = kv.slow_swarm(w, MB, 'pages.torrent', RATE)
        if not check(seed.wait_for('listening', 20), 'the libtorrent seed starts'):
            return check.finish()
        time.sleep(1.0)

        with kvgui.Session(prog.dir, prog.exe, log=prog.log) as g:
            w.logs.append(prog.log)
            d = g.wait_dump(lambda d: g.rows(d, 3) and g.rows(d, 3)[0]['cells'][0] == fx.name, 30)
            if not check(d is not None, 'the restored torrent has its row'):
                return check.finish()
            wid = g.wait_window('Kestavine')
            g.focus(wid)
            g.key('Home', 'space')
            check(g.wait_dump(lambda d: g.control(d, 55).get('text'), 10) is not None,
                  'the general page fills for the selected torrent')

            # General page: the strip widens and the percentage climbs.
            strips, percents = [], []
            t0 = time.monotonic()
            while time.monotonic() - t0 < 20 and len(strips) < 3:
                d = g.dump()
                pct = g.control(d, 17).get('text', '')
                if pct and pct not in ('0 %', '100 %') and (not percents or percents[-1] != pct):
                    percents.append(pct)
                    shot = window_shot(g, wid, 'pages-general-%d' % len(strips))
                    strips.append(shot.share_near(STRIP, 12))
                    time.sleep(1.5)
                time.sleep(0.2)
            print('percents', percents, 'strip shares', strips, flush=True)
            check(len(strips) >= 2 and strips[-1] > strips[0] > 0,
                  'the downloaded bar\'s strip grows (%s)' % strips)
            if strips:
                shot = pages_shot(g, wid, 'pages-general-bars')
                check(shot.has_colour_near(BAR_OUTLINE, 6) and shot.has_colour_near(PIECE, 6),
                      'the bars show their outline and present pieces')

            # Peers page: the seed with its client name.
            check(goto_page(g, wid, PEERS), 'the peers page is shown')
            d = g.wait_dump(lambda d: any(r['cells'][2].startswith('libtorrent')
                                          for r in g.rows(d, 7)), 20)
            peers = g.rows(g.dump(), 7)
            print('peers', [r['cells'][:3] for r in peers], flush=True)
            check(d is not None, 'the peers page shows the libtorrent seed by its client name')
            if d is not None:
                row = next(r for r in g.rows(d, 7) if r['cells'][2].startswith('libtorrent'))
                check(row['cells'][0] in ('127.0.0.2', 'localhost') or row['cells'][0],
                      'the seed\'s address or name is shown')
                check(row['cells'][5] in ('100.0',), 'the seed\'s progress reads 100.0 (%s)' %
                      row['cells'][5])

            # Files page: every file with its progress, all complete at the end.
            check(goto_page(g, wid, FILES), 'the files page is shown')
            names = [rel for rel, _ in fx.files]
            d = g.wait_dump(lambda d: [r['cells'][0] for r in g.rows(d, 8)] == names, 15)
            check(d is not None, 'the files page lists every file in order')
            done = g.wait_dump(lambda d: len(g.rows(d, 8)) == len(names) and
                               all(r['cells'][4] == '100.0' for r in g.rows(d, 8)), 30 + 3 * MB)
            rows = g.rows(g.dump(), 8)
            print('files', [(r['cells'][0], r['cells'][4], r['cells'][5]) for r in rows], flush=True)
            check(done is not None, 'every file reaches 100.0')
            if rows:
                check(all(r['cells'][1] == str(i + 1) for i, r in enumerate(rows)),
                      'the files are numbered')
                check(rows[1]['cells'][2] == '0 б' and rows[1]['cells'][4] == '100.0',
                      'the empty file shows 0 б and 100.0')
                shot = pages_shot(g, wid, 'pages-files')
                check(shot.has_colour_near(PIECE, 6), 'the file-pieces cells are drawn')

            # Trackers page: the running torrent's tracker with status, countdown and counts.
            check(goto_page(g, wid, TRACKERS), 'the trackers page is shown')
            url = tracker.announce()
            d = g.wait_dump(lambda d: [r['cells'][0] for r in g.rows(d, 6)] == [url] and
                            g.rows(d, 6)[0]['cells'][2] != '', 10)
            trackers = g.rows(g.dump(), 6)
            print('trackers', [r['cells'][:5] for r in trackers], flush=True)
            check(d is not None, 'the trackers page lists the tracker with a countdown')
            if d is not None:
                cells = g.rows(d, 6)[0]['cells']
                check(cells[1] != '' and (cells[2].endswith(' сек.') or
                                          cells[2].endswith(' ') or cells[2] == 'Обновление....'),
                      'the tracker shows a status and a countdown text (%s)' % cells[1:3])
                check(cells[3].isdigit() and cells[4].isdigit(),
                      'the tracker\'s seed and peer counts are numbers (%s)' % cells[3:5])

            # Speed page: the graph with its background and the download curve.
            check(goto_page(g, wid, SPEED), 'the speed page is shown')
            time.sleep(1.5)
            shot = pages_shot(g, wid, 'pages-speed')
            print('graph share', shot.share_near(GRAPH_BG, 6), flush=True)
            check(shot.share_near(GRAPH_BG, 6) > 0.4, 'the speed graph\'s background is drawn')
            check(shot.has_colour_near(DOWN_CURVE, 10), 'the download curve is drawn')
            check(kv.wait_for(lambda: fx.differs(prog.data_root()) is None, 10),
                  'the download is byte-identical')
    finally:
        w.stop()
        if tracker:
            tracker.stop()
        w.remove(bool(check.failures), 3000)
    check.finish()


if __name__ == '__main__':
    main()
