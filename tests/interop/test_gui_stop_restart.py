#!/usr/bin/env python3
"""A start while the tracker still answers the stop, and a removal right after a stop.

The real program on its own X server seeds a 32 MiB torrent through a recording tracker of our
own, driven by the tool bar's buttons, while a libtorrent downloader (capped at 3 MiB/s) takes
from it:
- the tracker holds its answer to "stopped" for 2 s and "Запустить" is clicked while it does: a
  "started" follows within seconds, with uploaded=0, and the row seeds;
- a second downloader takes from the new session; "Остановить" and "Удалить торрент из списка"
  are clicked at once and the removal confirmed with "Да": the "stopped" tells every byte the
  new session sent.
Every byte the program sent is told once: the two "stopped" add up to the growth of the
all-time uploaded total saved in TorrentInfo.dat.
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import kvinterop as kv  # noqa: E402

MB = 32
RATE = 3 << 20
HOLD = 2.0
SEEDING = 'Раздаётся'


def main():
    import kvgui
    kvgui.need_program(libtorrent=True)

    w = kv.Work('kv-gui-restart-')
    check = kv.Checks()
    tracker = kv.RecordingTracker()
    try:
        fx = kv.Fixture(os.path.join(w.dir, 'src'), MB)
        torrent = fx.write_torrent(os.path.join(w.dir, 'restart.torrent'), tracker.url())
        prog = kv.Program(w.dir, fx, torrent)
        tracker.program_port = prog.port
        prog.prepare_seed()
        dat = os.path.join(prog.sysf, 'TorrentInfo.dat')
        before = kv.saved_totals(dat, fx.name)['all_up']

        def downloader(ip, name):
            lt = w.spawn(kv.lt_get_capped(torrent, os.path.join(w.dir, name),
                                          '%s:%d' % (ip, kv.free_port(ip)),
                                          '127.0.0.1:%d' % prog.port, RATE), name)

            def got():
                lines = [l.split() for l in lt.text().splitlines()[:-1] if l.startswith('got ')]
                return int(lines[-1][1]) if lines else 0
            ok = check(kv.wait_for(lambda: got() >= fx.total // 8, 60),
                       '%s downloads from us (%d bytes)' % (name, got()))
            return lt, ok

        with kvgui.Session(prog.dir, prog.exe, log=prog.log) as g:
            w.logs.append(prog.log)
            wid = g.wait_window('Kestavine')
            check(g.wait_dump(lambda d: g.first_row_state(d) == SEEDING, 30) is not None,
                  'the torrent seeds')
            if not check(tracker.wait('started', 20) is not None, 'the program announces "started"'):
                return check.finish()
            g.focus(wid)
            check(g.select_first_row(wid) is not None, 'a click selects the torrent\'s row')
            xs, bar_y = g.tool_bar(wid, 'restart-toolbar')
            if not check(bool(xs), 'the tool bar shows its seven buttons'):
                return check.finish()

            lt, ok = downloader('127.0.0.2', 'lt1')
            if not ok:
                return check.finish()
            tracker.hold_stopped = HOLD
            n = len(tracker.announces())
            g.clicks((xs['stop'], bar_y))
            first = tracker.wait('stopped', 10, n)
            if not check(first is not None, '"Остановить" sends "stopped"'):
                return check.finish()
            g.clicks((xs['start'], bar_y))
            check(time.monotonic() - first['t'] < HOLD,
                  'the start came while the tracker held its answer (%.2f s after the "stopped")'
                  % (time.monotonic() - first['t']))
            started = tracker.wait('started', HOLD + 6, n)
            check(started is not None and started['uploaded'] == 0,
                  'a "started" with uploaded=0 follows (%s)' % started)
            check(started is not None and started['t'] - first['t'] < HOLD + 6,
                  'within seconds of the "stopped"')
            check(g.wait_dump(lambda d: g.first_row_state(d) == SEEDING, 10) is not None,
                  'the row seeds again')
            lt.stop()
            tracker.hold_stopped = 0

            lt, ok = downloader('127.0.0.3', 'lt2')
            if not ok:
                return check.finish()
            n = len(tracker.announces())
            # The Network thread's pass follows each new second of the clock: clicked just
            # after one, the stop and the confirmed removal both come before the next.
            time.sleep((1.15 - time.time() % 1) % 1)
            g.clicks((xs['stop'], bar_y), (xs['remove'], bar_y))
            boxes = []
            kv.wait_for(lambda: boxes.extend(b for b in g.find_windows('^Kestavine 1.2 x64$')
                                             if b != wid) or boxes, 10, 0.02)
            if check(bool(boxes), 'the removal asks first'):
                g.focus(boxes[0])
                g.key('Cyrillic_de')  # "Да"
            second = tracker.wait('stopped', 15, n)
            check(second is not None, 'the stop before the removal sends "stopped"')
            check(g.wait_dump(lambda d: not g.rows(d, 3), 15) is not None,
                  'the torrent leaves the list')
            lt.stop()
            check(g.stop_program() == 0, 'SIGTERM ends the program with 0')

        grown = kv.saved_totals(dat, fx.name)['all_up'] - before
        told = [a['uploaded'] for a in (first, second) if a]
        print('all-time uploaded grew by %d; the "stopped" announces told %s' % (grown, told),
              flush=True)
        check(len(told) == 2 and told[1] >= fx.total // 8,
              'the second "stopped" tells the new session\'s upload (%s)' % told[1:])
        check(len(told) == 2 and sum(told) == grown,
              'the two "stopped" add up to the saved all-time growth %d (%s)' % (grown, told))
    finally:
        w.stop()
        tracker.close()
        w.remove(bool(check.failures), 3000)
    check.finish()


if __name__ == '__main__':
    main()
