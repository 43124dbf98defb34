#!/usr/bin/env python3
"""Loopback transfer rates of the peer engine next to aria2c, in one run on one machine.

    KESTAVINE_BUILD=/path/to/build python3 bench/bench_swarm.py [--mib 256] [--runs 3] [--program]

Not a test: run by hand (needs aria2c, opentracker and python3-libtorrent; kvpeer built in the
build folder). It makes a multi-file torrent of --mib MiB of random data (page cache, one host)
and measures:
- download: kvpeer from one aria2c seed (127.0.0.4, dialled) against aria2c (127.0.0.3, through
  a private opentracker) from the same seed;
- upload: one libtorrent downloader (127.0.0.5) fed by kvpeer seeding against fed by the aria2c
  seed.
A rate is taken over the data phase only (connection set-up and aria2's one-second timers left
out): from the moment 2 % of the payload has reached the downloader to the moment all of it
has. For kvpeer and aria2c downloading that is read from the bytes the process has written
(/proc/PID/io wchar); libtorrent writes through memory maps, so its own status is polled. Peak
memory is VmHWM of the kvpeer process. With --program the whole program (headless, prepared
folder) also downloads from the seed through the tracker. A data phase of 256 MiB lasts well
under a second, so single runs scatter by +-20 %: each transfer runs --runs times, interleaved,
and the best and the median are shown; the ratios are of the medians.
"""
import argparse
import os
import shutil
import signal
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'interop'))
import kvinterop as kv  # noqa: E402


def watch_writes(proc, total, timeout):
    """(seconds from 2 % to all of `total` written, peak VmHWM in KiB) of a downloader."""
    t0 = time.monotonic()
    at2 = done = None
    hwm = 0
    last_hwm = 0.0
    while time.monotonic() - t0 < timeout and proc.alive():
        w = kv.io_wchar(proc.pid)
        now = time.monotonic()
        if at2 is None and w >= total // 50:
            at2 = now
        if w >= total:
            done = now
            hwm = max(hwm, kv.vm_hwm_kib(proc.pid))
            break
        if now - last_hwm > 0.05:
            hwm = max(hwm, kv.vm_hwm_kib(proc.pid))
            last_hwm = now
        time.sleep(0.001)
    if at2 is None or done is None:
        return None, hwm
    return done - at2, hwm


def lt_phase(proc, timeout):
    """Data-phase seconds reported by a timed libtorrent download."""
    if not proc.wait_for('finished', timeout):
        return None
    at2 = fin = None
    for line in proc.text().splitlines():
        if line.startswith('at2 '):
            at2 = float(line.split()[1])
        elif line.startswith('finished '):
            fin = float(line.split()[1])
    return fin - at2 if at2 is not None and fin is not None else None


def mibs(total, seconds):
    return total * 0.98 / seconds / kv.MiB if seconds else 0.0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--mib', type=int, default=256, help='torrent size in MiB (256)')
    ap.add_argument('--runs', type=int, default=3, help='runs of each transfer (3)')
    ap.add_argument('--program', action='store_true', help='also time the whole program')
    ap.add_argument('--dir', default=None, help='scratch folder (system temp)')
    a = ap.parse_args()
    if not os.access(kv.KVPEER, os.X_OK):
        sys.exit('kvpeer not found: set KESTAVINE_BUILD to the build folder')
    for tool in ('aria2c', 'opentracker'):
        if not shutil.which(tool):
            sys.exit(tool + ' missing')
    if not kv.have_libtorrent():
        sys.exit('python3-libtorrent missing (/usr/bin/python3)')

    w = kv.Work('kv-bench-swarm-', a.dir)
    work, spawn = w.dir, w.spawn
    timeout = 60 + a.mib

    res = {k: [] for k in ('kv_down', 'aria_down', 'prog_down', 'kv_up', 'aria_up')}
    hwm = {'kv_down': 0, 'kv_up': 0, 'prog_down': 0}

    def upload(key, run, peer):
        """One timed libtorrent download from peer into an empty folder."""
        ldl = os.path.join(work, 'ltdl')
        lt = spawn(kv.lt_get_timed(torrent, ldl, '127.0.0.5:%d' % kv.free_port('127.0.0.5'),
                                   peer, timeout), '%s%d' % (key, run))
        secs = lt_phase(lt, timeout)
        lt.stop()
        res[key].append(secs if fx.differs(ldl) is None else None)
        shutil.rmtree(ldl, ignore_errors=True)

    try:
        print('making %d MiB of data ...' % a.mib, flush=True)
        fx, tracker, torrent = kv.swarm_fixture(work, a.mib, 'bench.torrent')
        src = fx.root
        total = fx.total
        aport = kv.free_port('127.0.0.4')
        seed = spawn(kv.aria_seed(torrent, src, '127.0.0.4', aport), 'aria_seed')
        if not kv.listens(seed, aport, 120):
            sys.exit('aria2c seed did not start')
        time.sleep(1)
        prog = kv.Program(work, fx, torrent) if a.program else None

        for run in range(a.runs):
            dl = os.path.join(work, 'dl')
            k = spawn(kv.kvpeer(torrent, dl, '--peer', '127.0.0.4:%d' % aport, '--time',
                                str(timeout), '--exit-complete'), 'kv_down%d' % run)
            secs, h = watch_writes(k, total, timeout)
            k.wait(30)
            ok = 'complete' in k.text() and fx.differs(dl) is None
            res['kv_down'].append(secs if ok else None)
            hwm['kv_down'] = max(hwm['kv_down'], h)
            k.stop()
            shutil.rmtree(dl, ignore_errors=True)

            g = spawn(kv.aria_get(torrent, dl, '127.0.0.3', kv.free_port('127.0.0.3')),
                      'aria_down%d' % run)
            secs, _ = watch_writes(g, total, timeout)
            ok = g.wait(30) == 0 and fx.differs(dl) is None
            res['aria_down'].append(secs if ok else None)
            g.stop()
            shutil.rmtree(dl, ignore_errors=True)

            if prog:
                prog.prepare(held=[])
                pp = prog.start()
                secs, h = watch_writes(pp, total, timeout)
                time.sleep(1.5)
                prog.stop()
                ok = fx.differs(prog.data_root()) is None
                res['prog_down'].append(secs if ok else None)
                hwm['prog_down'] = max(hwm['prog_down'], h)

        for run in range(a.runs):
            upload('aria_up', run, '127.0.0.4:%d' % aport)
        seed.stop(signal.SIGINT)

        kport = kv.free_port()
        ks = spawn(kv.kvpeer(torrent, src, '--check', '--port', str(kport), '--time',
                             str(timeout * (a.runs + 1))), 'kv_seed')
        if not ks.wait_for('listening', 120):
            sys.exit('kvpeer seed did not start')
        for run in range(a.runs):
            upload('kv_up', run, '127.0.0.1:%d' % kport)
            hwm['kv_up'] = max(hwm['kv_up'], kv.vm_hwm_kib(ks.pid))
        ks.stop()
        tracker.stop()
    finally:
        w.stop(signal.SIGINT)
        w.remove(False, 0)

    def row(name, key):
        ok = sorted(mibs(total, x) for x in res[key] if x)
        med = statistics.median(ok) if ok else 0.0
        runs = ', '.join('%.0f' % mibs(total, x) if x else 'failed' for x in res[key])
        print('  %-40s best %6.1f  median %6.1f MiB/s   (%d/%d ok: %s)' %
              (name, ok[-1] if ok else 0.0, med, len(ok), len(res[key]), runs))
        return med

    print('\n%d MiB multi-file torrent, 256 KiB pieces, loopback, data phase 2 %%..100 %%' %
          (total // kv.MiB))
    print('download from one aria2c seed:')
    kd = row('kvpeer (our engine)', 'kv_down')
    ad = row('aria2c', 'aria_down')
    if a.program:
        row('program, headless, through the tracker', 'prog_down')
    print('  ratio ours / aria2c (medians): %.2f' % (kd / ad if ad else 0.0))
    print('upload to one libtorrent downloader:')
    ku = row('kvpeer (our engine) seeding', 'kv_up')
    au = row('aria2c seeding', 'aria_up')
    print('  ratio ours / aria2c (medians): %.2f' % (ku / au if au else 0.0))
    print('peak memory (VmHWM): kvpeer downloading %.1f MiB, seeding %.1f MiB' %
          (hwm['kv_down'] / 1024, hwm['kv_up'] / 1024) +
          (', program downloading %.1f MiB' % (hwm['prog_down'] / 1024) if a.program else ''))
    if (kd == 0 or ad == 0 or ku == 0 or au == 0):
        sys.exit(1)


if __name__ == '__main__':
    main()
