#!/usr/bin/env python3
"""The engine (kvpeer) against scripted hostile peers beside a real aria2c seed on 127.0.0.x.

1. A peer that claims every piece and answers every request with wrong bytes: the download
   still completes byte-identical from the good seed, the bad peer is asked for only a few
   pieces' worth before it is dropped and never again, and the engine's memory stays small.
2. Twenty connections that send a valid handshake and then nothing fill the torrent's peer
   limit before the seed is known: the seed still gets a slot within seconds, not after the
   two-minute idle rule, and the download completes.
"""
import os
import re
import shutil
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvinterop as kv  # noqa: E402

HOSTILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'hostile_peer.py')
MB = 32


def counters(proc):
    m = re.search(r'^requests (\d+) junk_bytes (\d+) connections (\d+)', proc.text(), re.M)
    return tuple(int(x) for x in m.groups()) if m else (-1, -1, -1)


def main(check):
    if not os.access(kv.KVPEER, os.X_OK):
        kv.skip('kvpeer not built')
    for tool in ('opentracker', 'aria2c'):
        if not shutil.which(tool):
            kv.skip(tool + ' missing')
    w = kv.Work('kv-hostile-')
    work, spawn = w.dir, w.spawn
    tracker = None
    try:
        fx, tracker, torrent = kv.swarm_fixture(work, MB, 'hostile.torrent')
        aport = kv.free_port('127.0.0.4')
        seed = spawn(kv.aria_seed(torrent, fx.root, '127.0.0.4', aport), 'aria_seed')
        if not check(kv.listens(seed, aport, 30), 'aria2c seed listens'):
            return
        good = '127.0.0.4:%d' % aport
        ih = fx.info_hash().hex()

        # 1. a peer that sends junk for every block
        jport = kv.free_port('127.0.0.6')
        junk = spawn(['python3', HOSTILE, 'junk', '--hash', ih, '--pieces', str(fx.pieces),
                      '--listen', '127.0.0.6:%d' % jport], 'junk_peer')
        check(junk.wait_for('ready', 10), 'the junk peer listens')
        dl = os.path.join(work, 'dl1')
        os.makedirs(dl)
        k = spawn(kv.kvpeer(torrent, dl, '--peer', '127.0.0.6:%d' % jport, '--peer', good,
                            '--time', '60', '--exit-complete'), 'kvpeer_junk')
        k.wait(80)
        junk.stop(signal.SIGTERM)
        requests, junk_bytes, conns = counters(junk)
        print('junk peer: %d requests, %d bytes, %d connections' % (requests, junk_bytes, conns),
              flush=True)
        if check('complete' in k.text(), 'the download completes beside the junk peer'):
            check(fx.differs(dl) is None, 'the data is byte-identical')
        check(0 <= junk_bytes <= 16 * fx.piece_len and conns <= 2,
              'the junk peer was asked for little and not taken again (%d requests, %d bytes, '
              '%d connections)' % (requests, junk_bytes, conns))
        m = re.search(r'^memory-peak-kib (\d+)', k.text(), re.M)
        peak = int(m.group(1)) if m else -1
        print('engine peak memory %d KiB' % peak, flush=True)
        check(0 < peak < 96 * 1024, 'the engine\'s memory stays small (peak %d KiB)' % peak)

        # 2. mute connections fill the slots before the seed is known
        dl = os.path.join(work, 'dl2')
        os.makedirs(dl)
        kport = kv.free_port()
        k = spawn(kv.kvpeer(torrent, dl, '--port', str(kport), '--max-peer', '20',
                            '--late-peer', good, '--late-after', '3', '--time', '60',
                            '--exit-complete'), 'kvpeer_mute')
        check(k.wait_for('listening', 10), 'kvpeer listens')
        mute = spawn(['python3', HOSTILE, 'silent', '--hash', ih, '--connect',
                      '127.0.0.1:%d' % kport, '--count', '20', '--from-base', '127.0.0.20'],
                     'mute_peers')
        check(mute.wait_for('ready', 10), 'twenty mute peers connected')
        k.wait(80)
        mute.stop(signal.SIGTERM)
        m = re.search(r'^complete-ms (\d+)', k.text(), re.M)
        ms = int(m.group(1)) if m else -1
        print('download beside mute peers: %d ms' % ms, flush=True)
        check(0 < ms < 30000, 'the seed gets a slot and the download completes in time (%d ms)'
              % ms)
        if ms > 0:
            check(fx.differs(dl) is None, 'the data is byte-identical')
    except RuntimeError as e:
        check(False, str(e))
    finally:
        w.stop(signal.SIGINT)
        if tracker:
            tracker.stop()
        w.remove(check.failures, 2500)


if __name__ == '__main__':
    checks = kv.Checks()
    main(checks)
    checks.finish()
