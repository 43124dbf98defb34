#!/usr/bin/env python3
"""A stop from the window tells the tracker every byte sent, and no byte twice.

The real program on its own X server seeds a 32 MiB torrent through a recording tracker of our
own. A libtorrent downloader (127.0.0.2, capped at 3 MiB/s) takes from it; a quarter of the way
in, the user picks "Стоп" in the row's popup menu. The "stopped" announce must carry exactly
the uploaded total the program saves for the torrent at exit (everything sent before its links
were dropped, the last part-second included). Started again from the popup menu, the "started"
announce carries 0 and so does the "stopped" of the exit: nothing is told twice.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import kvinterop as kv  # noqa: E402

MB = 32
RATE = 3 << 20
SEEDING, STOPPED = 'Раздаётся', 'Остановлен'
STOP_KEYS = ('Down', 'Down', 'Down', 'Down', 'Return')  # past "Открыть папку", "Запустить", "Пауза"
START_KEYS = ('Down', 'Down', 'Return')


def main():
    import kvgui
    kvgui.need_program(libtorrent=True)

    w = kv.Work('kv-gui-stop-')
    check = kv.Checks()
    tracker = kv.RecordingTracker()
    try:
        fx = kv.Fixture(os.path.join(w.dir, 'src'), MB)
        torrent = fx.write_torrent(os.path.join(w.dir, 'stop.torrent'), tracker.url())
        prog = kv.Program(w.dir, fx, torrent)
        tracker.program_port = prog.port
        prog.prepare_seed()
        dat = os.path.join(prog.sysf, 'TorrentInfo.dat')
        before = kv.saved_totals(dat, fx.name)['up']

        with kvgui.Session(prog.dir, prog.exe, log=prog.log) as g:
            w.logs.append(prog.log)
            wid = g.wait_window('Kestavine')
            check(g.wait_dump(lambda d: g.first_row_state(d) == SEEDING, 30) is not None,
                  'the torrent seeds')
            if not check(tracker.wait('started', 20) is not None, 'the program announces "started"'):
                return check.finish()
            g.focus(wid)
            row_y = g.select_first_row(wid)
            check(row_y is not None, 'a click selects the torrent\'s row')

            lt = w.spawn(kv.lt_get_capped(torrent, os.path.join(w.dir, 'lt'),
                                          '127.0.0.2:%d' % kv.free_port('127.0.0.2'),
                                          '127.0.0.1:%d' % prog.port, RATE), 'lt_get')

            def got():
                lines = [l.split() for l in lt.text().splitlines()[:-1] if l.startswith('got ')]
                return int(lines[-1][1]) if lines else 0
            if not check(kv.wait_for(lambda: got() >= fx.total // 4, 60),
                         'libtorrent downloads from us (%d bytes)' % got()):
                return check.finish()

            n = len(tracker.announces())
            check(g.row_command(wid, row_y or 0, *STOP_KEYS), 'the row\'s popup menu opens')
            stopped = tracker.wait('stopped', 15, n)
            check(stopped is not None, '"Стоп" sends "stopped"')
            check('finished' not in lt.text(), 'the stop came while the upload ran (%d of %d)'
                  % (got(), fx.total))
            check(g.wait_dump(lambda d: g.first_row_state(d) == STOPPED, 10) is not None,
                  'the row reads "%s"' % STOPPED)
            lt.stop()

            n = len(tracker.announces())
            check(g.row_command(wid, row_y or 0, *START_KEYS), 'the popup menu opens again')
            started = tracker.wait('started', 15, n)
            check(started is not None and started['uploaded'] == 0,
                  '"Запустить" sends "started" with uploaded=0 (%s)' % started)
            check(g.wait_dump(lambda d: g.first_row_state(d) == SEEDING, 10) is not None,
                  'the row seeds again')
            n = len(tracker.announces())
            check(g.stop_program() == 0, 'SIGTERM ends the program with 0')

        total = kv.saved_totals(dat, fx.name)['up'] - before
        print('saved uploaded %d, window stop %s, exit stop %s'
              % (total, stopped, tracker.announces()[n:]), flush=True)
        check(total >= fx.total // 4, 'the saved uploaded total grew by the upload (%d)' % total)
        check(stopped is not None and stopped['uploaded'] == total,
              'the window\'s "stopped" tells uploaded=%s, the saved total %d'
              % (stopped and stopped['uploaded'], total))
        at_exit = tracker.wait('stopped', 0, n)
        check(at_exit is not None and at_exit['uploaded'] == 0,
              'the exit\'s "stopped" tells uploaded=0, nothing twice (%s)' % at_exit)
    finally:
        w.stop()
        tracker.close()
        w.remove(bool(check.failures), 3000)
    check.finish()


if __name__ == '__main__':
    main()
