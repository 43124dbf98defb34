#!/usr/bin/env python3
"""A real download by the peer engine while thousands of silent connections hit its port.

    KESTAVINE_BUILD=/path/to/build python3 bench/bench_peer_flood.py [--mib 64] [--count 3000]

Needs aria2c and opentracker; kvpeer built in the build folder. kvpeer listens, learns of an
aria2c seed (127.0.0.4) after a few seconds and downloads --mib MiB from it. Runs:
- quiet: nothing else;
- flood: --count connections from 127.0.0.1 that never send a byte and stay open as long as the
  engine lets them (tests/interop/hostile_peer.py flood);
- the same with the open-file limit at 1,024 (prlimit);
- flood re-opened: each connection the engine closes is opened again at once, as fast as the
  flooding process can (its cost to us follows that rate, not the number held).
For each: the engine's CPU share while the flood is held and nothing else happens (seconds 2-5),
and the download's data time (first piece to last). The goals: the flood costs at most half a
core and at most doubles the download time.
"""
import argparse
import os
import re
import shutil
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'interop'))
import kvinterop as kv  # noqa: E402

HOSTILE = os.path.join(HERE, '..', 'tests', 'interop', 'hostile_peer.py')
LATE = 10


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--mib', type=int, default=64)
    ap.add_argument('--count', type=int, default=3000)
    ap.add_argument('--dir', default=None)
    a = ap.parse_args()
    if not os.access(kv.KVPEER, os.X_OK):
        sys.exit('kvpeer not found: set KESTAVINE_BUILD to the build folder')
    for tool in ('aria2c', 'opentracker', 'prlimit'):
        if not shutil.which(tool):
            sys.exit(tool + ' missing')
    w = kv.Work('kv-bench-flood-', a.dir)
    work, spawn = w.dir, w.spawn
    rows = []
    try:
        fx, tracker, torrent = kv.swarm_fixture(work, a.mib, 'flood.torrent')
        aport = kv.free_port('127.0.0.4')
        seed = spawn(kv.aria_seed(torrent, fx.root, '127.0.0.4', aport), 'aria_seed')
        if not kv.listens(seed, aport, 60):
            sys.exit('aria2c seed did not start')
        time.sleep(1)
        for name, flood, limit, reopen in (
                ('quiet', False, None, False), ('flood', True, None, False),
                ('flood, 1,024 files', True, 1024, False), ('flood re-opened', True, None, True)):
            dl = os.path.join(work, 'dl')
            shutil.rmtree(dl, ignore_errors=True)
            kport = kv.free_port()
            args = kv.kvpeer(torrent, dl, '--port', str(kport), '--late-peer',
                             '127.0.0.4:%d' % aport, '--late-after', str(LATE), '--time', '120',
                             '--exit-complete')
            if limit:
                args = ['prlimit', '--nofile=%d:%d' % (limit, limit)] + args
            tag = name.split(',')[0].replace(' ', '_') + ('_lim' if limit else '')
            k = spawn(args, 'kv_' + tag)
            if not k.wait_for('listening', 20):
                sys.exit('kvpeer did not listen')
            h = None
            if flood:
                h = spawn(['python3', HOSTILE, 'flood', '--connect', '127.0.0.1:%d' % kport,
                           '--count', str(a.count)] + (['--reopen'] if reopen else []),
                          'flood_' + tag)
                h.wait_for('ready', 60)
            time.sleep(2)
            c0, t0 = kv.cpu_seconds(k.pid), time.monotonic()
            time.sleep(3)
            share = (kv.cpu_seconds(k.pid) - c0) / (time.monotonic() - t0)
            k.wait(150)
            if h:
                h.stop(signal.SIGTERM)
                m = re.search(r'connections (\d+)', h.text())
                opened = int(m.group(1)) if m else -1
            else:
                opened = 0
            text = k.text()
            f = re.search(r'^first-piece-ms (\d+)', text, re.M)
            c = re.search(r'^complete-ms (\d+)', text, re.M)
            data_s = (int(c.group(1)) - int(f.group(1))) / 1000.0 if f and c else None
            ok = data_s is not None and fx.differs(dl) is None
            rows.append((name, share, data_s if ok else None, opened))
            k.stop()
        seed.stop(signal.SIGINT)
        tracker.stop()
    finally:
        w.stop(signal.SIGINT)
        w.remove(False, 0)

    print('\n%d MiB from one aria2c seed beside %d silent connections' % (a.mib, a.count))
    print('  %-22s %14s %16s %22s' % ('run', 'CPU (cores)', 'data time s', 'connections opened'))
    for name, share, secs, opened in rows:
        print('  %-22s %14.2f %16s %22d' % (name, share, '%.2f' % secs if secs else 'failed',
                                            opened))
    quiet = rows[0][2]
    for name, share, secs, _ in rows[1:]:
        if quiet and secs:
            print('  %s: %.2fx the quiet time, %.0f %% of a core' % (name, secs / quiet,
                                                                      share * 100))
    return 0 if all(r[2] for r in rows) else 1


if __name__ == '__main__':
    sys.exit(main())
