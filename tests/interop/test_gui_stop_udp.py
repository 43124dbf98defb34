#!/usr/bin/env python3
"""Stop, then start again soon after, with Debian's opentracker over UDP.

The real program on its own X server seeds a small torrent announced to opentracker over UDP,
where one exchange takes well over a second. Its tool bar's "Остановить" and then "Запустить"
are clicked at gaps from 0.2 to 3 s, so that the start meets the "stopped" still held, being
exchanged or answered: 10 s after each start the tracker lists the program as a seeder, and the
row seeds.
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import kvinterop as kv  # noqa: E402

GAPS = (0.2, 1.0, 1.5, 2.0, 3.0)
SEEDING = 'Раздаётся'


def main():
    import kvgui
    kvgui.need_program(tracker=True)

    w = kv.Work('kv-gui-stop-udp-')
    check = kv.Checks()
    tracker = None
    try:
        fx = kv.Fixture(os.path.join(w.dir, 'src'), 2)
        tracker = kv.OpenTracker(w.dir, [fx.info_hash()])
        tracker.start()
        torrent = fx.write_torrent(os.path.join(w.dir, 'udp.torrent'),
                                   'udp://127.0.0.1:%d/announce' % tracker.port)
        prog = kv.Program(w.dir, fx, torrent)
        prog.prepare_seed()

        def listed():
            return tracker.seeders(fx.info_hash()) == 1

        with kvgui.Session(prog.dir, prog.exe, log=prog.log) as g:
            w.logs.append(prog.log)
            wid = g.wait_window('Kestavine')
            check(g.wait_dump(lambda d: g.first_row_state(d) == SEEDING, 30) is not None,
                  'the torrent seeds')
            if not check(kv.wait_for(listed, 20), 'opentracker lists the program'):
                return check.finish()
            g.focus(wid)
            check(g.select_first_row(wid) is not None, 'a click selects the torrent\'s row')
            xs, bar_y = g.tool_bar(wid, 'stop-udp-toolbar')
            if not check(bool(xs), 'the tool bar shows its seven buttons'):
                return check.finish()
            for gap in GAPS:
                # The Network thread's pass, which lets the held "stopped" go, follows each new
                # second of the clock: stopped just after one, the start meets the "stopped"
                # still held at 0.2 s, being exchanged from 1 to 2 s, answered at 3 s.
                time.sleep((1.15 - time.time() % 1) % 1)
                g.clicks((xs['stop'], bar_y))
                time.sleep(gap)
                g.clicks((xs['start'], bar_y))
                time.sleep(10)
                check(listed(), 'stopped and started %.1f s apart: opentracker lists the program '
                      '10 s later (%d seeders)' % (gap, tracker.seeders(fx.info_hash())))
                shown = g.first_row_state(g.dump())
                check(shown == SEEDING, 'and the row seeds (%s)' % shown)
            check(g.stop_program() == 0, 'SIGTERM ends the program with 0')
    finally:
        w.stop()
        if tracker:
            tracker.stop()
        w.remove(bool(check.failures), 3000)
    check.finish()


if __name__ == '__main__':
    main()
