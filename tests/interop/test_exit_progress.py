#!/usr/bin/env python3
"""A download finished just before the program is closed is saved finished.

The program downloads a 32 MiB torrent from an aria2c seed found through a private
opentracker and gets SIGTERM as soon as every piece verifies on disk, well within the engine's
once-a-second hand-over. The saved record must be seeding with every piece and every byte, the
per-torrent downloaded total must count the whole payload and the all-time total may grow by no
more than it. Started again without any seed, the program keeps the torrent seeding (no piece
is wanted again) and saves it so once more.
"""
import os
import shutil
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvinterop as kv  # noqa: E402

MB = 32


def main(check):
    if not os.access(kv.PROGRAM, os.X_OK):
        kv.skip('program not built')
    for tool in ('opentracker', 'aria2c'):
        if not shutil.which(tool):
            kv.skip(tool + ' missing')
    w = kv.Work('kv-exit-')
    work, spawn = w.dir, w.spawn
    tracker = prog = None
    try:
        fx, tracker, torrent = kv.swarm_fixture(work, MB, 'exit.torrent')
        aport = kv.free_port('127.0.0.4')
        seed = spawn(kv.aria_seed(torrent, fx.root, '127.0.0.4', aport), 'aria_seed')
        if not check(kv.listens(seed, aport, 30), 'aria2c seed listens'):
            return
        prog = kv.Program(work, fx, torrent)
        w.logs.append(prog.log)
        prog.prepare(held=[])
        dat = os.path.join(prog.sysf, 'TorrentInfo.dat')
        before = kv.saved_totals(dat, fx.name)['all_down']
        got = kv.Progress(fx, prog.data_root())
        prog.start()
        done = kv.wait_for(lambda: got.update() == fx.pieces or not prog.proc.alive(), 90, 0.02)
        if not check(done and prog.proc.alive(), 'the program downloads every piece (%d of %d)'
                     % (len(got.good), fx.pieces)):
            return
        rc = prog.stop(signal.SIGTERM)
        check(rc == 0, 'SIGTERM right after the last piece ends with 0 (got %s)' % rc)
        state, held, count, done_bytes = prog.saved()
        check(state == 2 and len(held) == fx.pieces and done_bytes == fx.total,
              'the download is saved seeding with every piece (state %d, %d pieces, %d bytes)'
              % (state, len(held), done_bytes))
        t = kv.saved_totals(dat, fx.name)
        alltime, mine = t['all_down'], t['down']
        check(mine >= fx.total, 'the torrent\'s downloaded total counts the payload (%d of %d)'
              % (mine, fx.total))
        # Earlier seconds reach the all-time total through the status display's sampling; the
        # bytes of the last pass come only through the exit hand-over.
        check(0 <= alltime - before <= mine, 'the all-time total grew by %d, within the torrent\'s'
              % (alltime - before))

        seed.stop(signal.SIGTERM)
        prog.start()
        kv.wait_for(lambda: not prog.proc.alive(), 4, 0.2)
        check(prog.proc.alive(), 'the program runs again')
        rc = prog.stop(signal.SIGTERM)
        state, held, count, done_bytes = prog.saved()
        check(state == 2 and len(held) == fx.pieces and done_bytes == fx.total,
              'after the restart the torrent is still seeding, nothing wanted again (state %d, '
              '%d pieces)' % (state, len(held)))
        check(fx.differs(prog.data_root()) is None, 'the data is byte-identical')
    except RuntimeError as e:
        check(False, str(e))
    finally:
        if prog:
            prog.stop(signal.SIGKILL)
        w.stop(signal.SIGINT)
        if tracker:
            tracker.stop()
        w.remove(check.failures, 2500)


if __name__ == '__main__':
    checks = kv.Checks()
    main(checks)
    checks.finish()
