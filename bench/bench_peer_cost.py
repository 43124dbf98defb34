#!/usr/bin/env python3
"""Cost per block of the peer engine next to aria2c and libtorrent, in one run on one machine.

    KESTAVINE_BUILD=/path/to/build python3 bench/bench_peer_cost.py [--mib 256] [--rounds 3]

Needs aria2c, opentracker, python3-libtorrent and strace (or perf); kvpeer and kv_ref_fetch built
in the build folder. On a --mib MiB torrent of random data (page cache, loopback) it prints, side
by side:
- download from one libtorrent seed (127.0.0.5): kvpeer (dialled) against aria2c (through a
  private opentracker): wall time, the data-phase rate (2 % to 100 % of the payload written,
  from /proc/PID/io), CPU seconds per GiB of the downloader (whole run, from its rusage) and of
  the seed while serving it (from /proc/PID/stat before and after);
- the same seed serving a libtorrent downloader, for the seed's CPU per GiB serving libtorrent;
- the same seed serving kv_ref_fetch, a bare downloader that checks and writes every piece and
  keeps 10 requests open (the engine's most per link), then 128: the ceiling that many open
  requests set on this machine, beside what the engine reaches under it;
- seeding to one libtorrent downloader: kvpeer against aria2c, CPU per GiB of the seed;
- system calls per 16 KiB block of kvpeer downloading and seeding, in runs of their own that
  are not timed: counted by perf stat (raw_syscalls:sys_enter) where the kernel lets it, else by
  strace -f -c, which slows the process enough to change how often its loop spins.
The downloads run in --rounds rounds, the clients taking turns, after one untimed download that
warms the machine (on a virtual machine the first writer into fresh memory pays for it); each
figure is the median of its rounds.
--smoke makes a small torrent, runs one round and only checks that every transfer completes.
"""
import argparse
import os
import statistics
import re
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'interop'))
import kvinterop as kv  # noqa: E402

BLOCK = 16384


DATA_PHASE = {}


def run_timed(args, log, timeout, total=0):
    """Runs a child to its end: (exit status, CPU seconds from its rusage, wall seconds). With
    `total`, the seconds from 2 % to all of it written by the child (its data phase) are kept
    in DATA_PHASE[log]."""
    t0 = time.monotonic()
    at2 = done = None
    with open(log, 'ab') as f:
        p = subprocess.Popen(args, stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = t0 + timeout
        while True:
            pid, status, ru = os.wait4(p.pid, os.WNOHANG)
            if pid:
                break
            if total and done is None:
                wrote = kv.io_wchar(p.pid)
                now = time.monotonic()
                if at2 is None and wrote >= total // 50:
                    at2 = now
                if wrote >= total:
                    done = now
            if time.monotonic() > deadline:
                p.kill()
                pid, status, ru = os.wait4(p.pid, 0)
                break
            time.sleep(0.001 if total else 0.005)
    wall = time.monotonic() - t0
    if at2 is not None and done is not None and done > at2:
        DATA_PHASE[log] = done - at2
    return os.waitstatus_to_exitcode(status), ru.ru_utime + ru.ru_stime, wall


def perf_calls(path):
    """Total system calls of a perf stat -x, output (raw_syscalls:sys_enter)."""
    try:
        with open(path) as f:
            for line in f:
                c = line.split(',')
                if len(c) > 2 and 'sys_enter' in line and c[0].strip().isdigit():
                    return int(c[0]), 'counted by perf'
    except OSError:
        pass
    return 0, ''


def tracer(out):
    """The counting command in front of a program (perf when it can count here: it hardly slows
    the traced process; else strace, which does) and the reader of its output."""
    if shutil.which('perf') and subprocess.run(
            ['perf', 'stat', '-e', 'raw_syscalls:sys_enter', '--', 'true'],
            capture_output=True).returncode == 0:
        return ['perf', 'stat', '-x,', '-e', 'raw_syscalls:sys_enter', '-o', out], perf_calls
    return ['strace', '-f', '-c', '-o', out], strace_calls


def strace_calls(path):
    """Total calls and the three most frequent calls of an strace -c summary."""
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return 0, ''
    rows = []
    total = 0
    for line in text.splitlines():
        c = line.split()
        if len(c) >= 5 and c[-1] == 'total':
            total = int(c[3])
        elif len(c) >= 5 and c[3].isdigit():
            rows.append((int(c[3]), c[-1]))
    rows.sort(reverse=True)
    return total, ', '.join('%s %d' % (n, k) for k, n in rows[:3])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--mib', type=int, default=256, help='torrent size in MiB (256)')
    ap.add_argument('--rounds', type=int, default=3, help='rounds of downloads (3)')
    ap.add_argument('--smoke', action='store_true', help='small and quick: completion only')
    ap.add_argument('--dir', default=None, help='scratch folder (system temp)')
    a = ap.parse_args()
    if a.smoke:
        a.mib = min(a.mib, 8)
        a.rounds = 1
    ref = os.path.join(kv.BUILD, 'bench', 'kv_ref_fetch')
    if not os.access(kv.KVPEER, os.X_OK) or not os.access(ref, os.X_OK):
        sys.exit('kvpeer or kv_ref_fetch not found: set KESTAVINE_BUILD to the build folder')
    for tool in ('aria2c', 'opentracker', 'strace'):
        if not shutil.which(tool):
            print('skipped: %s missing' % tool)
            return 0
    if not kv.have_libtorrent():
        print('skipped: python3-libtorrent missing (/usr/bin/python3)')
        return 0

    w = kv.Work('kv-bench-cost-', a.dir)
    work, spawn = w.dir, w.spawn
    timeout = 60 + a.mib
    res = {}
    rates = {}
    failed = []

    def log(name):
        path = os.path.join(work, name + '.log')
        w.logs.append(path)
        return path

    try:
        fx, tracker, torrent = kv.swarm_fixture(work, a.mib, 'bench.torrent')
        total = fx.total
        gib = total / float(1 << 30)
        blocks = (total + BLOCK - 1) // BLOCK

        lport = kv.free_port('127.0.0.5')
        seed = spawn(kv.lt_seed(torrent, fx.root, '127.0.0.5:%d' % lport, 3600), 'lt_seed')
        if not seed.wait_for('listening', 60):
            sys.exit('libtorrent seed did not start')
        time.sleep(1.0)
        lt_peer = '127.0.0.5:%d' % lport

        def served(name, args, check_dir, check=True):
            """One download from the libtorrent seed: (own CPU, seed CPU, wall, data rate)."""
            shutil.rmtree(check_dir, ignore_errors=True)
            os.makedirs(check_dir)
            # The seed's own idle cost (its polling loop, timers) grows with the wall time of a
            # transfer; it is measured first and taken off, so only the serving remains.
            i0, it0 = kv.cpu_seconds(seed.pid), time.monotonic()
            time.sleep(1.0)
            idle = (kv.cpu_seconds(seed.pid) - i0) / (time.monotonic() - it0)
            s0, st0 = kv.cpu_seconds(seed.pid), time.monotonic()
            path = log(name)
            DATA_PHASE.pop(path, None)
            rc, cpu, wall = run_timed(args, path, timeout, total if name != 'lt_down' else 0)
            rate = total * 0.98 / DATA_PHASE[path] / kv.MiB if path in DATA_PHASE else 0
            time.sleep(0.3)  # the seed's last sends
            scpu = max(0.0, kv.cpu_seconds(seed.pid) - s0 - idle * (time.monotonic() - st0))
            if rc != 0 or (check and fx.differs(check_dir) is not None):
                failed.append(name)
            shutil.rmtree(check_dir, ignore_errors=True)
            return cpu, scpu, wall, rate

        dl = os.path.join(work, 'dl')
        refdl = os.path.join(work, 'ref')
        kv_args = kv.kvpeer(torrent, dl, '--peer', lt_peer, '--time', str(timeout),
                            '--exit-complete')

        def ref_args(n):
            return [ref, '--torrent', torrent, '--peer', lt_peer, '--open', str(n), '--save',
                    os.path.join(refdl, 'payload'), '--time', str(timeout)]

        served('warm_up', kv_args, dl)
        runs = {}
        for _ in range(a.rounds):
            runs.setdefault('kv_down', []).append(served('kv_down', kv_args, dl))
            runs.setdefault('aria_down', []).append(served(
                'aria_down', kv.aria_get(torrent, dl, '127.0.0.3', kv.free_port('127.0.0.3')), dl))
            runs.setdefault('lt_down', []).append(served(
                'lt_down', kv.lt_get(torrent, dl, '127.0.0.6:%d' % kv.free_port('127.0.0.6'),
                                     [lt_peer], timeout), dl))
            for n in (10, 128):
                runs.setdefault('ref%d' % n, []).append(
                    served('ref%d' % n, ref_args(n), refdl, check=False))
        for key, rows in runs.items():
            med = [statistics.median(col) for col in zip(*rows)]
            res[key] = tuple(med[:3])
            rates[key] = med[3]
        trace = os.path.join(work, 'trace_down.txt')
        cmd, reader = tracer(trace)
        run_timed(cmd + kv.kvpeer(torrent, dl, '--peer', lt_peer, '--time', str(timeout * 3),
                                  '--exit-complete'), log('kv_down_traced'), timeout * 3)
        if fx.differs(dl) is not None:
            failed.append('kv_down_traced')
        shutil.rmtree(dl, ignore_errors=True)
        res['sys_down'] = reader(trace)
        seed.stop(signal.SIGTERM)

        def seeding(name, proc, peer, traced=False):
            """One libtorrent download from `proc`: (seed CPU, wall); strace attached if asked."""
            ldl = os.path.join(work, 'ltdl')
            shutil.rmtree(ldl, ignore_errors=True)
            st = None
            trace = os.path.join(work, 'trace_%s.txt' % name)
            cmd, reader = tracer(trace)
            if traced:
                if cmd[0] == 'perf':
                    cmd += ['-p', str(proc.pid)]
                else:
                    cmd += ['-p%s' % t for t in os.listdir('/proc/%d/task' % proc.pid)]
                st = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(1.0)
            i0, it0 = kv.cpu_seconds(proc.pid), time.monotonic()
            time.sleep(1.0)
            idle = (kv.cpu_seconds(proc.pid) - i0) / (time.monotonic() - it0)
            c0, ct0 = kv.cpu_seconds(proc.pid), time.monotonic()
            rc, _, wall = run_timed(kv.lt_get(torrent, ldl, '127.0.0.6:%d' %
                                              kv.free_port('127.0.0.6'), [peer], timeout),
                                    log(name), timeout * (3 if traced else 1))
            cpu = max(0.0, kv.cpu_seconds(proc.pid) - c0 - idle * (time.monotonic() - ct0))
            if st:
                st.send_signal(signal.SIGINT)
                st.wait(30)
            if fx.differs(ldl) is not None:
                failed.append(name)
            shutil.rmtree(ldl, ignore_errors=True)
            return (cpu, wall, reader(trace) if traced else None)

        kport = kv.free_port()
        ks = spawn(kv.kvpeer(torrent, fx.root, '--check', '--port', str(kport), '--time',
                             str(timeout * 6)), 'kv_seed')
        if not ks.wait_for('listening', 120):
            sys.exit('kvpeer seed did not start')
        time.sleep(0.5)
        res['kv_up'] = seeding('kv_up', ks, '127.0.0.1:%d' % kport)
        res['sys_up'] = seeding('kv_up_traced', ks, '127.0.0.1:%d' % kport, traced=True)[2]
        ks.stop()

        aport = kv.free_port('127.0.0.4')
        ars = spawn(kv.aria_seed(torrent, fx.root, '127.0.0.4', aport), 'aria_seed')
        if not kv.listens(ars, aport, 120):
            sys.exit('aria2c seed did not start')
        time.sleep(1.0)
        res['aria_up'] = seeding('aria_up', ars, '127.0.0.4:%d' % aport)
        ars.stop(signal.SIGINT)
        tracker.stop()
    finally:
        w.stop(signal.SIGINT)
        w.remove(bool(failed), 40)

    if failed:
        print('FAILED transfers: ' + ', '.join(failed))
        return 1
    if a.smoke:
        print('smoke: every transfer completed (%d MiB)' % (total >> 20))
        return 0

    def per_gib(x):
        return x / gib if gib else 0.0

    print('\n%d MiB multi-file torrent, 256 KiB pieces, 16 KiB blocks, loopback; medians of %d '
          'rounds' % (total >> 20, a.rounds))
    print('download from one libtorrent seed        wall s   data MiB/s   own CPU s/GiB   '
          'seed CPU s/GiB')
    for key, name in (('kv_down', 'kvpeer (our engine)'), ('aria_down', 'aria2c'),
                      ('lt_down', 'libtorrent')):
        cpu, scpu, wall = res[key]
        print('  %-38s %6.2f   %10s   %13s   %14.2f' % (
            name, wall, '%.0f' % rates[key] if rates.get(key) else '-',
            '%.2f' % per_gib(cpu) if key != 'lt_down' else '-', per_gib(scpu)))
    for key, name in (('ref10', 'bare downloader, 10 requests open'),
                      ('ref128', 'bare downloader, 128 requests open')):
        cpu, scpu, wall = res[key]
        print('  %-38s %6.2f   %10.0f   %13.2f   %14.2f' % (name, wall, rates[key], per_gib(cpu),
                                                         per_gib(scpu)))
    kd, ad, ld = res['kv_down'], res['aria_down'], res['lt_down']
    print('  ratios: our data rate / aria2c %.2f; our CPU / aria2c %.2f; seed CPU serving us / '
          'serving libtorrent %.2f (serving aria2c / libtorrent %.2f)' %
          (rates['kv_down'] / rates['aria_down'] if rates.get('aria_down') else 0,
           kd[0] / ad[0] if ad[0] else 0, kd[1] / ld[1] if ld[1] else 0,
           ad[1] / ld[1] if ld[1] else 0))
    print('  ratios: our data rate / bare downloader at 10 open %.2f; bare downloader at 10 / '
          'aria2c %.2f, at 128 / aria2c %.2f' %
          tuple(x / y if y else 0 for x, y in ((rates['kv_down'], rates['ref10']),
                                               (rates['ref10'], rates['aria_down']),
                                               (rates['ref128'], rates['aria_down']))))
    print('seeding to one libtorrent downloader     wall s   seed CPU s/GiB')
    for key, name in (('kv_up', 'kvpeer (our engine)'), ('aria_up', 'aria2c')):
        cpu, wall, _ = res[key]
        print('  %-38s %6.2f   %14.2f' % (name, wall, per_gib(cpu)))
    ku, au = res['kv_up'], res['aria_up']
    print('  ratio: our CPU / aria2c %.2f' % (ku[0] / au[0] if au[0] else 0))
    for key, name in (('sys_down', 'downloading'), ('sys_up', 'seeding')):
        calls, top = res[key]
        print('system calls per block, kvpeer %-11s %6.2f   (%d calls; most: %s)' %
              (name, calls / float(blocks), calls, top))
    return 0


if __name__ == '__main__':
    sys.exit(main())
