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
import subprocess
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvinterop as kv  # noqa: E402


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
        kv.send_peers(self, listed)

    def log_message(self, *a):
        pass


def main():
    if not os.path.exists(kv.KVPEER):
        kv.skip('kvpeer not built')
    if not shutil.which('aria2c') or not shutil.which('mktorrent'):
        kv.skip('aria2c or mktorrent missing')
    w = kv.Work('kv-peer-aria2-')
    work, spawn = w.dir, w.spawn
    check = kv.Checks()
    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Tracker)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    announce = 'http://127.0.0.1:%d/announce' % server.server_address[1]

    try:
        seed = os.path.join(work, 'seed')
        files = {'a.bin': 5000000, 'c.bin': 1000, 'sub/b.bin': 3333333}
        kv.random_files(os.path.join(seed, 'multi'), files)
        torrent = os.path.join(work, 'multi.torrent')
        subprocess.run(['mktorrent', '-a', announce, '-l', '16', '-o', torrent,
                        os.path.join(seed, 'multi')], check=True, stdout=subprocess.DEVNULL)
        payload = [os.path.join('multi', r) for r in files]

        # 1. aria2c seeds, we dial it
        aport = kv.free_port('127.0.0.4')
        aseed = spawn(kv.aria_seed(torrent, seed, '127.0.0.4', aport, minutes=5), 'aria_seed')
        time.sleep(2.5)  # its own hash check
        dl = os.path.join(work, 'dl')
        os.makedirs(dl)
        k = spawn(kv.kvpeer(torrent, dl, '--port', str(kv.free_port()), '--peer',
                            '127.0.0.4:%d' % aport, '--time', '60', '--exit-complete'), 'kv_dl')
        k.wait(90)
        if check('complete' in k.text(), 'download from aria2c completes'):
            check.same(seed, dl, payload, 'file from aria2c differs')
        aseed.stop()

        # 2. we seed; aria2c finds us through the tracker and downloads
        port = kv.free_port()
        Tracker.fixed = [('127.0.0.1', port)]
        kvs = spawn(kv.kvpeer(torrent, dl, '--port', str(port), '--check', '--time', '120'),
                    'kv_seed')
        kvs.wait_for('listening', 20)
        dl2 = os.path.join(work, 'dl2')
        os.makedirs(dl2)
        adl = spawn(kv.aria_get(torrent, dl2, '127.0.0.3', kv.free_port('127.0.0.3')), 'aria_dl')
        rc = adl.wait(90)
        if check(rc == 0, 'aria2c downloads from us (exit %s)' % rc):
            check.same(seed, dl2, payload, 'aria2c got a different file')
        kvs.stop()
        Tracker.fixed = []

        # 3. killed mid-download, started again over the same folder
        spawn(kv.aria_seed(torrent, seed, '127.0.0.4', aport, ['--max-upload-limit=500K'],
                           minutes=5), 'aria_slow')
        time.sleep(2.5)
        dl3 = os.path.join(work, 'dl3')
        os.makedirs(dl3)
        k1 = spawn(kv.kvpeer(torrent, dl3, '--peer', '127.0.0.4:%d' % aport, '--time', '60'),
                   'kv_kill1')
        kv.wait_for(lambda: re.search(r'pieces=[1-9][0-9]', k1.text()), 40)
        k1.kill()
        k2 = spawn(kv.kvpeer(torrent, dl3, '--check', '--peer', '127.0.0.4:%d' % aport,
                             '--time', '60', '--exit-complete'), 'kv_kill2')
        k2.wait(90)
        first = [l for l in k2.text().splitlines() if l.startswith('infohash')]
        held = int(first[0].split()[-1]) if first else -1
        check(0 < held < 128, 'restart after kill keeps some verified pieces (%s)' % first)
        if check('complete' in k2.text(), 'restart after kill completes'):
            check.same(seed, dl3, payload, 'resumed file differs')
        check('не совпал' not in k2.text(), 'no held piece fails its hash after the restart')
    finally:
        w.stop()
        server.shutdown()
        w.remove(check.failures, 2500)
    check.finish()


if __name__ == '__main__':
    main()
