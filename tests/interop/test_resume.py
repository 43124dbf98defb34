#!/usr/bin/env python3
"""Downloads stopped or killed half-way resume without corrupt data.

A slow aria2c seed (127.0.0.4, upload capped) serves a multi-file torrent:
1. kvpeer downloads, its engine is stopped when its time is up (the network thread ends as in
   a stop), and a second kvpeer checks the folder: it must find exactly the pieces that
   hashlib finds good, some but not all, and then complete byte-identical.
2. The program in a prepared folder downloads through a private opentracker; SIGTERM half-way
   saves TorrentInfo.dat: every piece the record marks held verifies against the .torrent's
   hashes, and the byte count matches them. Started again it restores and goes on; SIGKILL
   half-way: the saved record's pieces still verify on disk. Started a third time it
   completes (its completed announce reaches the tracker) byte-identical and saves the torrent
   as seeding.
"""
import os
import re
import shutil
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvinterop as kv  # noqa: E402

MB = 16
RATE = '1M'  # the seed's cap in bytes per second: about 16 s for the whole torrent


def main(check):
    if not os.access(kv.PROGRAM, os.X_OK) or not os.access(kv.KVPEER, os.X_OK):
        kv.skip('program or kvpeer not built')
    for tool in ('opentracker', 'aria2c'):
        if not shutil.which(tool):
            kv.skip(tool + ' missing')

    w = kv.Work('kv-resume-')
    work, spawn = w.dir, w.spawn
    tracker = prog = None

    def held_verify(where, held, root):
        bad = [i for i in sorted(held) if not fx.piece_ok(root, i)]
        check(not bad, '%s: every piece marked held verifies (bad: %s)' % (where, bad[:10]))

    try:
        fx, tracker, torrent = kv.swarm_fixture(work, MB, 'resume.torrent')
        aport = kv.free_port('127.0.0.4')
        seed = spawn(kv.aria_seed(torrent, fx.root, '127.0.0.4', aport,
                                  ['--max-upload-limit=' + RATE]), 'aria_seed')
        if not check(kv.listens(seed, aport, 30), 'aria2c seed listens'):
            return
        peer = '127.0.0.4:%d' % aport

        # 1. kvpeer: engine stopped mid-download, then a checked restart
        dl = os.path.join(work, 'kvpeer')
        os.makedirs(dl)
        k1 = spawn(kv.kvpeer(torrent, dl, '--peer', peer, '--time', '7'), 'kvpeer1')
        k1.wait(30)
        check('end ' in k1.text(), 'kvpeer stops cleanly when its time is up')
        on_disk = sum(fx.verify(dl))
        k2 = spawn(kv.kvpeer(torrent, dl, '--check', '--peer', peer, '--time', '90',
                             '--exit-complete'), 'kvpeer2')
        k2.wait(100)
        m = re.search(r'^infohash \S+ pieces (\d+) have (\d+)', k2.text(), re.M)
        have = int(m.group(2)) if m else -1
        check(0 < on_disk < fx.pieces, 'kvpeer stopped half-way (%d of %d pieces good on disk)'
              % (on_disk, fx.pieces))
        check(have == on_disk, 'the checked restart holds the pieces that verify (%d vs %d)'
              % (have, on_disk))
        if check('complete' in k2.text(), 'kvpeer completes after the restart'):
            bad = fx.differs(dl)
            check(bad is None, 'kvpeer resumed byte-identical (%s differs)' % bad)
        shutil.rmtree(dl, ignore_errors=True)

        # 2. the program: SIGTERM, restart, SIGKILL, restart
        prog = kv.Program(work, fx, torrent)
        w.logs.append(prog.log)
        root = prog.data_root()
        prog.prepare(held=[])
        got = kv.Progress(fx, root)
        saved = set()
        for run, sig, upto in ((1, signal.SIGTERM, 8),
                               (2, signal.SIGKILL, fx.pieces * 5 // 8),
                               (3, None, fx.pieces)):
            prog.start()
            reached = kv.wait_for(lambda: got.update() >= upto or not prog.proc.alive(), 60, 0.2)
            if not check(reached and prog.proc.alive(), 'run %d reaches %d pieces (has %d)'
                         % (run, upto, len(got.good))):
                break
            if sig is None:
                # Pieces left good on disk by the killed run are not held and come again, so
                # the end is the program's "completed" announce, not the bytes on disk.
                check(kv.wait_for(lambda: tracker.completed(fx.info_hash()) >= 1, 60, 0.2),
                      'run 3 announces the download completed')
            if run == 1:
                # The engine hands its pieces to the torrent list once a second; give the
                # save something to hold.
                time.sleep(2.5)
            if sig is None:
                time.sleep(1.5)  # the switch to seeding runs in the engine's per-second pass
                sig = signal.SIGTERM
            rc = prog.stop(sig)
            state, held, count, done = prog.saved()
            print('run %d: %d pieces on disk, saved state %d with %d pieces' %
                  (run, got.update(), state, len(held)), flush=True)
            if sig == signal.SIGTERM:
                check(rc == 0, 'run %d ends with 0 on SIGTERM (got %s)' % (run, rc))
                check(len(held) >= len(saved), 'run %d saves at least the pieces it restored'
                      % run)
            held_verify('run %d' % run, held, root)
            check(count == fx.pieces and done == sum(fx.piece_size(i) for i in held),
                  'run %d: the record\'s piece count and bytes done fit (%d, %d bytes)' %
                  (run, count, done))
            if run == 1:
                check(state == 1 and 0 < len(held) < fx.pieces,
                      'run 1 saved a partial download (state %d, %d pieces)' % (state, len(held)))
            saved = held
        else:
            bad = fx.differs(root)
            check(bad is None, 'the program resumed byte-identical (%s differs)' % bad)
            check(state == 2 and len(held) == fx.pieces,
                  'the completed torrent is saved as seeding (state %d, %d pieces)' %
                  (state, len(held)))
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
    main(checks)  # returns early when the seed never listens: the failure still counts
    checks.finish()
