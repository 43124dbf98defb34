#!/usr/bin/env python3
"""A seed that closes our link right after its handshake is dialled again.

A peer that has just kept its own link to us (both sides dialled at once) closes ours after
sending its handshake, before telling any piece. The program in a prepared folder learns of a
bare scripted seed (127.0.0.7) from a recording tracker; the seed closes its first link that
way and serves every later one. The download must complete, byte-identical, over exactly one
more link: the seed is dialled again, once, and never twice at a time.
"""
import os
import re
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvinterop as kv  # noqa: E402

HOSTILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'hostile_peer.py')
MB = 4


def main(check):
    if not os.access(kv.PROGRAM, os.X_OK):
        kv.skip('program not built')
    w = kv.Work('kv-redial-')
    work, spawn = w.dir, w.spawn
    tracker = kv.RecordingTracker()
    prog = None
    try:
        fx = kv.Fixture(os.path.join(work, 'src'), MB)
        torrent = fx.write_torrent(os.path.join(work, 'redial.torrent'), tracker.url())
        seed_port = kv.free_port('127.0.0.7')
        seed = spawn(['python3', HOSTILE, 'seed', '--torrent', torrent, '--data', fx.root,
                      '--listen', '127.0.0.7:%d' % seed_port, '--drop-first'], 'seed')
        if not check(seed.wait_for('ready', 10), 'the scripted seed listens'):
            return
        tracker.peers = [('127.0.0.7', seed_port)]
        prog = kv.Program(work, fx, torrent)
        w.logs.append(prog.log)
        tracker.program_port = prog.port
        prog.prepare(held=[])
        start = time.monotonic()
        prog.start()
        done = tracker.wait('completed', 40)
        if check(done is not None, 'the program downloads from the seed and announces "completed"'):
            print('"completed" %.1f s after the start' % (done['t'] - start), flush=True)
        seed.stop(signal.SIGTERM)
        m = re.search(r'^requests \d+ junk_bytes \d+ connections (\d+)', seed.text(), re.M)
        links = int(m.group(1)) if m else -1
        print('the seed saw %d links' % links, flush=True)
        check(links == 2, 'the seed was dialled again once, not more (%d links)' % links)
        if done:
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
