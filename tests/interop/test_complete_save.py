#!/usr/bin/env python3
"""A finished download survives a crash.

The program downloads a 32 MiB torrent from a libtorrent seed (127.0.0.2) that a recording
tracker of our own lists to it, and is killed (SIGKILL, as a crash or a power cut would) 3 s
after its "completed" announce, long before the periodic save 120 s on. TorrentInfo.dat and its
backup must both be sound, and the record must hold the torrent seeding with every piece and
every byte. Started again with no seed anywhere, the program announces "started" with left=0,
never "completed" again, and saves the torrent seeding; the data are byte-identical.
"""
import os
import signal
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvinterop as kv  # noqa: E402

MB = 32


def sound(path):
    try:
        with open(path, 'rb') as f:
            b = f.read()
    except OSError:
        return False
    return len(b) >= 4 and zlib.crc32(b[:-4]) == int.from_bytes(b[-4:], 'little')


def main(check):
    if not os.access(kv.PROGRAM, os.X_OK):
        kv.skip('program not built')
    if not kv.have_libtorrent():
        kv.skip('python3-libtorrent missing')
    w = kv.Work('kv-complete-')
    work, spawn = w.dir, w.spawn
    tracker = kv.RecordingTracker()
    prog = None
    try:
        fx = kv.Fixture(os.path.join(work, 'src'), MB)
        torrent = fx.write_torrent(os.path.join(work, 'done.torrent'), tracker.url())
        # The seed announces nowhere: it waits for the program instead of dialling it too.
        quiet = fx.write_torrent(os.path.join(work, 'seed.torrent'),
                                 'http://127.0.0.1:%d/announce' % kv.free_port())
        seed_port = kv.free_port('127.0.0.2')
        seed = spawn(kv.lt_seed(quiet, fx.root, '127.0.0.2:%d' % seed_port), 'lt_seed')
        if not check(seed.wait_for('listening', 20), 'the libtorrent seed starts'):
            return
        tracker.peers = [('127.0.0.2', seed_port)]
        prog = kv.Program(work, fx, torrent)
        w.logs.append(prog.log)
        tracker.program_port = prog.port
        prog.prepare(held=[])
        dat = os.path.join(prog.sysf, 'TorrentInfo.dat')

        prog.start()
        done = tracker.wait('completed', 120)
        if not check(done is not None, 'the program downloads and announces "completed"'):
            return
        time.sleep(3)
        prog.stop(signal.SIGKILL)
        check(sound(dat) and sound(dat + 'bk'), 'TorrentInfo.dat and its backup are sound')
        try:
            state, held, count, done_bytes = prog.saved()
        except (AssertionError, KeyError, OSError) as e:
            state, held, done_bytes = -1, set(), -1
            check(False, 'the torrent is in TorrentInfo.dat (%r)' % e)
        check(state == 2 and len(held) == fx.pieces and done_bytes == fx.total,
              'killed 3 s after "completed", the torrent is saved seeding with every piece '
              '(state %d, %d of %d pieces, %d of %d bytes)'
              % (state, len(held), fx.pieces, done_bytes, fx.total))

        seed.stop()
        tracker.peers = []
        n = len(tracker.announces())
        prog.start()
        started = tracker.wait('started', 20, n)
        check(started is not None and started['left'] == 0,
              'started again with no seed, it announces "started" with left=0 (%s)' % started)
        time.sleep(3)
        again = [a for a in tracker.announces()[n:] if a['event'] == 'completed']
        check(not again, 'and no second "completed" (%s)' % again)
        check(prog.stop(signal.SIGTERM) == 0, 'SIGTERM ends the program with 0')
        state, held, count, done_bytes = prog.saved()
        check(state == 2 and len(held) == fx.pieces and done_bytes == fx.total,
              'it saves the torrent seeding once more (state %d, %d pieces)' % (state, len(held)))
        check(fx.differs(prog.data_root()) is None, 'the data is byte-identical')
    except RuntimeError as e:
        check(False, str(e))
    finally:
        if prog:
            prog.stop(signal.SIGKILL)
        w.stop(signal.SIGINT)
        tracker.close()
        w.remove(check.failures, 2500)


if __name__ == '__main__':
    checks = kv.Checks()
    main(checks)
    checks.finish()
