#!/usr/bin/env python3
"""Every byte the program sends to a peer is counted, whoever the peer is.

The program in a prepared folder seeds a 64 MiB multi-file torrent through a small HTTP
tracker of our own, which notes the `uploaded` figure of each of the program's announces:
1. libtorrent (127.0.0.2) and then aria2c (127.0.0.3, which keeps many requests open and is
   done within a second or so) download everything from us. After SIGTERM the saved
   per-torrent uploaded total, the saved all-time total and the `uploaded` of the stopped
   announce have each grown by exactly the piece messages the two peers received (each block
   once, with its 13 bytes of length prefix and header).
2. Started again, a scripted peer (127.0.0.5) asks for several hundred blocks at once, says it
   is not interested while blocks are still coming and ends the link: the same three figures
   grow by exactly the piece-message bytes that reached it.
"""
import os
import shutil
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvinterop as kv  # noqa: E402

HOSTILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'hostile_peer.py')
MB = 64
BLOCK = 16384


def main(check):
    if not os.access(kv.PROGRAM, os.X_OK):
        kv.skip('program not built')
    if not shutil.which('aria2c'):
        kv.skip('aria2c missing')
    if not kv.have_libtorrent():
        kv.skip('python3-libtorrent missing')
    w = kv.Work('kv-upload-')
    work, spawn = w.dir, w.spawn
    tracker = kv.RecordingTracker()
    prog = None
    try:
        fx = kv.Fixture(os.path.join(work, 'src'), MB)
        torrent = fx.write_torrent(os.path.join(work, 'up.torrent'), tracker.url())
        blocks = sum(-(-fx.piece_size(i) // BLOCK) for i in range(fx.pieces))
        whole = fx.total + 13 * blocks  # one full copy as piece messages
        prog = kv.Program(work, fx, torrent)
        w.logs.append(prog.log)
        tracker.program_port = prog.port
        dat = os.path.join(prog.sysf, 'TorrentInfo.dat')
        prog.prepare_seed()

        def run(what, peers, sent):
            """Starts the program, lets `peers` (a function) work, ends the program and checks
            that the three figures grew by sent() bytes."""
            before = kv.saved_totals(dat, fx.name)
            first = len(tracker.announces())
            seen = lambda: [(a['event'], a['uploaded']) for a in tracker.announces()[first:]]  # noqa: E731
            prog.start()
            if not check(kv.wait_for(seen, 20), '%s: the program announces' % what):
                return
            if not peers():
                return
            # The engine hands each second's bytes over in its per-second pass.
            time.sleep(2.5)
            check(prog.stop() == 0, '%s: the program ends with 0 on SIGTERM' % what)
            after = kv.saved_totals(dat, fx.name)
            mine = after['up'] - before['up']
            alltime = after['all_up'] - before['all_up']
            want = sent()
            print('%s: sent %d, saved torrent +%d, all-time +%d, announces %s' %
                  (what, want, mine, alltime, seen()[-3:]), flush=True)
            check(mine == want, '%s: the torrent\'s uploaded total grew by %d (sent %d)'
                  % (what, mine, want))
            check(alltime == want, '%s: the all-time uploaded total grew by %d (sent %d)'
                  % (what, alltime, want))
            last = (seen() or [('', -1)])[-1]
            check(last[0] == 'stopped' and last[1] == want,
                  '%s: the stopped announce tells uploaded=%d (sent %d)' % (what, last[1], want))

        # 1. libtorrent, then aria2c
        def two_peers():
            ldir = os.path.join(work, 'lt')
            lget = spawn(kv.lt_get_timed(torrent, ldir, '127.0.0.2:%d' % kv.free_port('127.0.0.2'),
                                         '127.0.0.1:%d' % prog.port), 'lt_get')
            lget.wait(90)
            fin = [l.split() for l in lget.text().splitlines() if l.startswith('finished')]
            if not check(fin and int(fin[0][2]) == fx.total,
                         'libtorrent downloads from us, each block once (%s)' % fin):
                return False
            check(fx.differs(ldir) is None, 'libtorrent got identical files')
            adir = os.path.join(work, 'aria')
            aget = spawn(kv.aria_get(torrent, adir, '127.0.0.3', kv.free_port('127.0.0.3')),
                         'aria_get')
            rc = aget.wait(90)
            if not check(rc == 0, 'aria2c downloads from us and checks it (exit %s)' % rc):
                return False
            return check(fx.differs(adir) is None, 'aria2c got identical files')
        run('libtorrent and aria2c', two_peers, lambda: 2 * whole)

        # 2. a scripted peer with hundreds of open requests that leaves while blocks go out
        leech = []

        def scripted():
            p = spawn(['python3', HOSTILE, 'leech', '--hash', fx.info_hash().hex(),
                       '--pieces', str(fx.pieces), '--piece-len', str(fx.piece_len),
                       '--total', str(fx.total), '--connect', '127.0.0.1:%d' % prog.port,
                       '--from-base', '127.0.0.5', '--open', '600', '--read', '150',
                       '--after', '20'], 'leech')
            p.wait(60)
            got = [l.split() for l in p.text().splitlines() if l.startswith('received')]
            leech.extend(got)
            return check(got and int(got[0][1]) >= 170,
                         'the scripted peer got blocks after it lost interest (%s)' % got)
        run('scripted peer', scripted, lambda: int(leech[0][2]))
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
