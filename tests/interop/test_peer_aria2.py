#!/usr/bin/env python3
"""Peer engine against aria2c on 127.0.0.x, with a small HTTP tracker of our own.

- we download a multi-file torrent from an aria2c seed on 127.0.0.4: byte-identical;
- aria2c on 127.0.0.3 finds us through the tracker, opens with its obfuscated handshake
  (which we refuse), falls back to the plain one and downloads everything from us, checking it;
- a program killed in the middle of a download and started again over the same folder keeps
  only verified pieces and completes (every held piece verifies).
"""
import http.server
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

BUILD = os.environ.get('KESTAVINE_BUILD', '')
HERE = os.path.dirname(os.path.abspath(__file__))
KVPEER = os.path.join(BUILD, 'tools', 'kvpeer')
KVTORRENT = os.path.join(BUILD, 'tools', 'kvtorrent')


def skip(why):
    print('skipped:', why)
    sys.exit(0)


class Tracker(http.server.BaseHTTPRequestHandler):
    peers = {}  # info hash -> {(ip, port)}
    fixed = []  # (ip, port) always listed

    def do_GET(self):
        q = urllib.parse.urlparse(self.path)
        args = urllib.parse.parse_qs(q.query, encoding='latin-1')
        ih = args.get('info_hash', [''])[0]
        port = int(args.get('port', ['0'])[0])
        ip = self.client_address[0]
        known = Tracker.peers.setdefault(ih, set())
        if args.get('event', [''])[0] == 'stopped':
            known.discard((ip, port))
        elif port:
            known.add((ip, port))
        listed = [p for p in list(known) + Tracker.fixed if p != (ip, port)]
        blob = b''.join(socket.inet_aton(a) + struct.pack('>H', b) for a, b in listed)
        body = b'd8:intervali5e12:min intervali2e5:peers%d:%se' % (len(blob), blob)
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *a):
        pass


def free_port(ip='127.0.0.1'):
    s = socket.socket()
    s.bind((ip, 0))
    p = s.getsockname()[1]
    s.close()
    return p


class Proc:
    def __init__(self, args, log, cwd=None):
        self.log = log
        self.f = open(log, 'w')
        self.p = subprocess.Popen(args, stdout=self.f, stderr=subprocess.STDOUT, cwd=cwd)

    def text(self):
        with open(self.log, errors='replace') as f:
            return f.read()

    def wait_for(self, word, seconds):
        end = time.time() + seconds
        while time.time() < end:
            if word in self.text():
                return True
            if self.p.poll() is not None:
                return word in self.text()
            time.sleep(0.05)
        return False

    def stop(self, sig=None):
        if self.p.poll() is None:
            if sig:
                self.p.send_signal(sig)
            else:
                self.p.terminate()
            try:
                self.p.wait(15)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.f.close()


def same(a, b, files):
    for rel in files:
        with open(os.path.join(a, rel), 'rb') as x, open(os.path.join(b, rel), 'rb') as y:
            if x.read() != y.read():
                return rel
    return None


ARIA = ['aria2c', '--enable-dht=false', '--enable-dht6=false', '--bt-enable-lpd=false',
        '--enable-peer-exchange=false', '--disable-ipv6=true', '--bt-require-crypto=false',
        '--file-allocation=none', '--summary-interval=0', '--console-log-level=warn']


def main():
    if not os.path.exists(KVPEER):
        skip('kvpeer not built')
    if not shutil.which('aria2c') or not shutil.which('mktorrent'):
        skip('aria2c or mktorrent missing')
    work = tempfile.mkdtemp(prefix='kv-peer-aria2-')
    procs = []
    failures = []
    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Tracker)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    announce = 'http://127.0.0.1:%d/announce' % server.server_address[1]
    try:
        seed = os.path.join(work, 'seed')
        os.makedirs(os.path.join(seed, 'multi', 'sub'))
        files = {'a.bin': 5000000, 'c.bin': 1000, 'sub/b.bin': 3333333}
        for rel, size in files.items():
            with open(os.path.join(seed, 'multi', rel), 'wb') as f:
                f.write(os.urandom(size))
        torrent = os.path.join(work, 'multi.torrent')
        subprocess.run(['mktorrent', '-a', announce, '-l', '16', '-o', torrent,
                        os.path.join(seed, 'multi')], check=True, stdout=subprocess.DEVNULL)
        payload = [os.path.join('multi', r) for r in files]

        # 1. aria2c seeds, we dial it
        aport = free_port('127.0.0.4')
        aseed = Proc(ARIA + ['--dir=' + seed, '--listen-port=%d' % aport, '--interface=127.0.0.4',
                             '--seed-ratio=0.0', '--seed-time=5', '--check-integrity=true', torrent],
                     os.path.join(work, 'aria_seed.log'))
        procs.append(aseed)
        time.sleep(2.5)  # its own hash check
        dl = os.path.join(work, 'dl')
        os.makedirs(dl)
        kv = Proc([KVPEER, '--torrent', torrent, '--save', dl, '--port', str(free_port()),
                   '--peer', '127.0.0.4:%d' % aport, '--time', '60', '--exit-complete'],
                  os.path.join(work, 'kv_dl.log'))
        procs.append(kv)
        kv.p.wait(90)
        if 'complete' not in kv.text():
            failures.append('download from aria2c did not complete')
        else:
            bad = same(seed, dl, payload)
            if bad:
                failures.append('file from aria2c differs: ' + bad)
        aseed.stop()

        # 2. we seed; aria2c finds us through the tracker and downloads
        port = free_port()
        Tracker.fixed = [('127.0.0.1', port)]
        kvs = Proc([KVPEER, '--torrent', torrent, '--save', dl, '--port', str(port), '--check',
                    '--time', '120'], os.path.join(work, 'kv_seed.log'))
        procs.append(kvs)
        kvs.wait_for('listening', 20)
        dl2 = os.path.join(work, 'dl2')
        os.makedirs(dl2)
        adl = Proc(ARIA + ['--dir=' + dl2, '--listen-port=%d' % free_port('127.0.0.3'),
                           '--interface=127.0.0.3', '--seed-time=0', '--bt-min-crypto-level=plain',
                           torrent], os.path.join(work, 'aria_dl.log'))
        procs.append(adl)
        try:
            adl.p.wait(90)
        except subprocess.TimeoutExpired:
            pass
        if adl.p.returncode != 0:
            failures.append('aria2c did not download from us (exit %s)' % adl.p.returncode)
        else:
            bad = same(seed, dl2, payload)
            if bad:
                failures.append('aria2c got a different file: ' + bad)
        kvs.stop()
        Tracker.fixed = []

        # 3. killed mid-download, started again over the same folder
        slow = Proc(ARIA + ['--dir=' + seed, '--listen-port=%d' % aport, '--interface=127.0.0.4',
                            '--seed-ratio=0.0', '--seed-time=5', '--max-upload-limit=500K',
                            '--check-integrity=true', torrent], os.path.join(work, 'aria_slow.log'))
        procs.append(slow)
        time.sleep(2.5)
        dl3 = os.path.join(work, 'dl3')
        os.makedirs(dl3)
        k1 = Proc([KVPEER, '--torrent', torrent, '--save', dl3, '--peer', '127.0.0.4:%d' % aport,
                   '--time', '60'], os.path.join(work, 'kv_kill1.log'))
        procs.append(k1)
        end = time.time() + 40
        while time.time() < end and not re.search(r'pieces=[1-9][0-9]', k1.text()):
            time.sleep(0.05)
        k1.p.kill()
        k1.p.wait()
        k2 = Proc([KVPEER, '--torrent', torrent, '--save', dl3, '--check', '--peer',
                   '127.0.0.4:%d' % aport, '--time', '60', '--exit-complete'],
                  os.path.join(work, 'kv_kill2.log'))
        procs.append(k2)
        k2.p.wait(90)
        first = [l for l in k2.text().splitlines() if l.startswith('infohash')]
        held = int(first[0].split()[-1]) if first else -1
        if held <= 0 or held >= 128:
            failures.append('restart after kill kept no verified piece (%s)' % first)
        if 'complete' not in k2.text():
            failures.append('restart after kill did not complete')
        else:
            bad = same(seed, dl3, payload)
            if bad:
                failures.append('resumed file differs: ' + bad)
        if 'не совпал' in k2.text():
            failures.append('a held piece failed its hash after the restart')
    finally:
        for p in procs:
            p.stop()
        server.shutdown()
        if failures:
            for p in procs:
                print('----', p.log)
                print(p.text()[-2500:])
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print('FAILED:', failures)
        sys.exit(1)
    print('ok')


if __name__ == '__main__':
    main()
