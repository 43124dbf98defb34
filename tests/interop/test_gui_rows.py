#!/usr/bin/env python3
"""The real program on its own X server downloads a restored torrent from a rate-limited
libtorrent seed (127.0.0.2) found through a private opentracker on 127.0.0.1, and its window
shows it, read through the layer's shadow dump:

- the row's state text, speed and time left change while it downloads, and the state reads
  "Раздаётся" at the end with the download speed cell empty and time left "—";
- the selected torrent's general page follows the progress up to "100 %";
- the status bar shows non-zero speeds and totals during the transfer, and the tray tooltip
  carries the speed.
"""
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import kvinterop as kv  # noqa: E402

MB = 12
RATE = 1 << 20  # the seed's upload limit: the download takes about MB seconds
NAME_COL, STATE_COL, DOWN_COL, ETA_COL = 0, 1, 6, 8
SIZE_RE = re.compile(r'^\d+(\.\d+)? (б|Кб|Мб|Гб)/с$')


def main():
    import kvgui
    kvgui.need_program(tracker=True, libtorrent=True)

    w = kv.Work('kv-gui-rows-')
    check = kv.Checks()
    tracker = None
    try:
        fx, tracker, prog, seed = kv.slow_swarm(w, MB, 'rows.torrent', RATE)
        if not check(seed.wait_for('listening', 20), 'the libtorrent seed starts'):
            return check.finish()
        time.sleep(1.0)  # its started announce

        with kvgui.Session(prog.dir, prog.exe, log=prog.log) as g:
            w.logs.append(prog.log)
            rows = lambda d: g.rows(d, 3)  # noqa: E731
            d = g.wait_dump(lambda d: rows(d) and rows(d)[0]['cells'][NAME_COL] == fx.name, 30)
            if not check(d is not None, 'the restored torrent has its row'):
                return check.finish()
            # Select the row from the keyboard (the list has the focus): its general page fills.
            wid = g.wait_window('Kestavine')
            g.focus(wid)
            g.key('Home', 'space')

            states, speeds, etas, percents, status_down, tips = [], [], [], [], [], []
            t0 = time.monotonic()
            final = None
            while time.monotonic() - t0 < 30 + 3 * MB:
                d = g.dump()
                r = rows(d)
                if r:
                    c = r[0]['cells'] + [''] * 14
                    for seen, v in ((states, c[STATE_COL]), (speeds, c[DOWN_COL]),
                                    (etas, c[ETA_COL])):
                        if not seen or seen[-1] != v:
                            seen.append(v)
                    pct = g.control(d, 17).get('text', '')
                    if pct and (not percents or percents[-1] != pct):
                        percents.append(pct)
                    st = d.get('status', {}).get('3', '')
                    if st and (not status_down or status_down[-1] != st):
                        status_down.append(st)
                    tip = d.get('tray', {}).get('tip', '')
                    if tip and (not tips or tips[-1] != tip):
                        tips.append(tip)
                    if c[STATE_COL] == 'Раздаётся' and percents and percents[-1] == '100 %':
                        final = c
                        break
                if not g.alive():
                    break
                time.sleep(0.25)
            print('states', states, '\nspeeds', speeds[:8], '\ntime left', etas[:8],
                  '\npercents', percents[:6], percents[-2:], '\nstatus', status_down[:4],
                  flush=True)

            check(final is not None, 'the row reads "Раздаётся" at the end')
            check('Загружается' in states, 'the row read "Загружается" while downloading')
            moving = [s for s in speeds if SIZE_RE.match(s)]
            check(len(set(moving)) >= 2, 'the download speed changed while downloading (%s)' %
                  moving[:5])
            durations = [e for e in etas if e not in ('', '∞', '—')]
            check(len(set(durations)) >= 2, 'time left changed while downloading (%s)' %
                  durations[:5])
            if final is not None:
                check(final[DOWN_COL] == '' or SIZE_RE.match(final[DOWN_COL]),
                      'the speed cell holds a speed or nothing at the end')
                d = g.dump()
                check(rows(d)[0]['cells'][ETA_COL] == '—', 'time left of a seed reads "—"')
            check(len(percents) >= 3 and percents[-1] == '100 %',
                  'the general page followed the progress to "100 %%" (%s)' % percents[-3:])
            busy = [s for s in status_down
                    if s.startswith('Вх. скорость: ') and not s.startswith('Вх. скорость: 0 б/c')]
            check(busy, 'the status bar showed a non-zero download speed (%s)' % status_down[:3])
            check(any('Всего: ' in s and not s.endswith('Всего: 0 б') for s in status_down),
                  'the status bar counted the bytes received')
            check(not tips or tips[0].startswith('Kestavine 1.2 x64\nВходящая скорость: '),
                  'the tray tooltip shows the speeds')
            # The data arrived whole.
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
