#!/usr/bin/env python3
"""The program in a prepared folder swaps a multi-file torrent with aria2c and libtorrent on
127.0.0.x through a private opentracker on 127.0.0.1:

(a) we download from an aria2c seed (127.0.0.4), byte-identical;
(b) we download from a libtorrent seed (127.0.0.2), byte-identical;
(c) aria2c (127.0.0.3) downloads from us as the only seed; its piece checks pass (exit 0);
(d) libtorrent (127.0.0.5) downloads from us; no piece fails its hash;
(e) two partial libtorrent seeds (127.0.0.2 even pieces, 127.0.0.5 odd pieces, neither fetches
    the other half) and we complete.

The torrent (KV_SWARM_MB MiB, 64 by default) has an empty file, a 7-byte file inside one piece,
pieces across files and a short last piece. After each download the tracker must have our
completed announce and the saved record must say seeding with every piece. Every peer has its own address: the engine keys links by IPv4.
"""
import os
import shutil
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvinterop as kv  # noqa: E402

MB = int(os.environ.get('KV_SWARM_MB', '64'))
CASE_SECONDS = 60 + MB // 2


def main():
    if not os.access(kv.PROGRAM, os.X_OK):
        kv.skip('no built program at ' + kv.PROGRAM)
    for tool in ('opentracker', 'aria2c'):
        if not shutil.which(tool):
            kv.skip(tool + ' missing')
    if not kv.have_libtorrent():
        kv.skip('python3-libtorrent missing')

    w = kv.Work('kv-swarm-')
    work, spawn = w.dir, w.spawn
    check = kv.Checks()
    tracker = None
    prog = None

    def download(case):
        """Our program downloads into an empty folder and is ended; False when it never completed."""
        prog.prepare(held=[])
        prog.start()
        root = prog.data_root()
        got = kv.Progress(fx, root)
        t0 = time.monotonic()
        done = kv.wait_for(lambda: got.complete() or not prog.proc.alive(), CASE_SECONDS, 0.5)
        took = time.monotonic() - t0
        if not check(done and prog.proc.alive(),
                     '%s: download completes (%d of %d pieces in %.0f s)' %
                     (case, len(got.good), fx.pieces, took)):
            prog.stop(signal.SIGKILL)
            return False
        print('%s: %d MiB in %.1f s' % (case, MB, took), flush=True)
        check(kv.wait_for(lambda: tracker.completed(fx.info_hash()) >= 1, 15, 0.2),
              '%s: the completed announce reaches the tracker' % case)
        time.sleep(1.0)
        rc = prog.stop()
        check(rc == 0, '%s: program ends with 0 on SIGTERM (got %s)' % (case, rc))
        bad = fx.differs(root)
        check(bad is None, '%s: byte-identical (%s differs)' % (case, bad))
        state, held, _, done_bytes = prog.saved()
        check(state == 2 and len(held) == fx.pieces and done_bytes == fx.total,
              '%s: saved as seeding with every piece (state %d, %d pieces, %d bytes)' %
              (case, state, len(held), done_bytes))
        return True

    def seed_us():
        """Our program seeds the source data (copied into its folder) on a fresh tracker."""
        tracker.restart()
        prog.prepare_seed(src)
        prog.start()
        time.sleep(2.0)  # our started announce

    def seeded(case, getter, folder):
        """Ends a download from us."""
        getter.stop()
        check(prog.stop() == 0, '%s program ends with 0' % case)
        shutil.rmtree(folder, ignore_errors=True)

    try:
        fx, tracker, torrent = kv.swarm_fixture(work, MB, 'swarm.torrent')
        src = fx.root
        prog = kv.Program(work, fx, torrent)
        w.logs.append(prog.log)

        # (a) from an aria2c seed
        aport = kv.free_port('127.0.0.4')
        aseed = spawn(kv.aria_seed(torrent, src, '127.0.0.4', aport), 'a_aria_seed')
        if check(kv.listens(aseed, aport, 30), '(a) aria2c seed listens'):
            time.sleep(0.5)  # its started announce
            download('(a) from aria2c')
        aseed.stop(signal.SIGINT)

        # (b) from a libtorrent seed
        tracker.restart()
        lseed = spawn(kv.lt_seed(torrent, src, '127.0.0.2:%d' % kv.free_port('127.0.0.2')),
                      'b_lt_seed')
        if check(lseed.wait_for('listening', 20), '(b) libtorrent seed starts'):
            time.sleep(1.0)
            download('(b) from libtorrent')
        lseed.stop()

        # (c) aria2c downloads from us
        seed_us()
        cdir = os.path.join(work, 'c_aria')
        aget = spawn(kv.aria_get(torrent, cdir, '127.0.0.3', kv.free_port('127.0.0.3')),
                     'c_aria_get')
        rc = aget.wait(CASE_SECONDS)
        if check(rc == 0, '(c) aria2c downloads from us and checks it (exit %s)' % rc):
            bad = fx.differs(cdir)
            check(bad is None, '(c) aria2c got identical files (%s differs)' % bad)
        seeded('(c)', aget, cdir)

        # (d) libtorrent downloads from us
        seed_us()
        ddir = os.path.join(work, 'd_lt')
        lget = spawn(kv.lt_get(torrent, ddir, '127.0.0.5:%d' % kv.free_port('127.0.0.5'),
                               ['127.0.0.1:%d' % prog.port], CASE_SECONDS), 'd_lt_get')
        lget.wait(CASE_SECONDS + 10)
        out = lget.text()
        if check('finished' in out, '(d) libtorrent finishes the download from us'):
            check('hash_failed' not in out, '(d) no piece failed libtorrent\'s hash check')
            bad = fx.differs(ddir)
            check(bad is None, '(d) libtorrent got identical files (%s differs)' % bad)
        seeded('(d)', lget, ddir)

        # (e) two partial seeds, each with a different half, and us
        tracker.restart()
        halves = []
        for k, ip in ((0, '127.0.0.2'), (1, '127.0.0.5')):
            part = os.path.join(work, 'e_part%d' % k)
            pieces = [i for i in range(fx.pieces) if i % 2 == k]
            fx.copy_pieces(part, pieces)
            listf = os.path.join(work, 'e_pieces%d.txt' % k)
            with open(listf, 'w') as f:
                f.write(' '.join(map(str, pieces)))
            p = spawn(kv.lt_partial(torrent, part, '%s:%d' % (ip, kv.free_port(ip)), listf),
                      'e_lt_part%d' % k)
            halves.append((p, len(pieces)))
        ready = all(p.wait_for('checked have', 30) for p, _ in halves)
        if check(ready, '(e) partial seeds checked their data'):
            for p, n in halves:
                check('checked have %d of' % n in p.text(),
                      '(e) partial seed holds exactly its half (%s)' %
                      p.text().split('checked')[-1].split('\n')[0])
            time.sleep(1.0)
            download('(e) swarm of two partial seeds')
        for p, _ in halves:
            p.stop()
            up = [l for l in p.text().splitlines() if l.startswith('uploaded')]
            check(up and int(up[-1].split()[1]) > 0, '(e) each partial seed uploaded (%s)' % up)
    except RuntimeError as e:
        check(False, str(e))
    finally:
        if prog:
            prog.stop(signal.SIGKILL)
        w.stop()
        if tracker:
            tracker.stop()
        w.remove(check.failures, 2000)
    check.finish()


if __name__ == '__main__':
    main()
