#!/usr/bin/env python3
"""Peer engine against libtorrent (python3-libtorrent) and scripted peers on 127.0.0.x.

- we download a multi-file torrent (an empty file, pieces across files, a short last piece)
  from a libtorrent seed on 127.0.0.2: byte-identical, peer id and client name seen;
- a libtorrent downloader on 127.0.0.3 connects to our port, is matched to the torrent and
  downloads everything from us (its own hash check passes);
- a scripted peer: a valid handshake is answered with our handshake and BITFIELD; a wrong info
  hash and garbage are closed;
- a scripted peer that we dial gets our handshake, BITFIELD and, after 60 s, a keep-alive.
"""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

BUILD = os.environ.get('KESTAVINE_BUILD', '')
HERE = os.path.dirname(os.path.abspath(__file__))
LT_PY = '/usr/bin/python3'
KVPEER = os.path.join(BUILD, 'tools', 'kvpeer')


def skip(why):
    print('skipped:', why)
    sys.exit(0)


def have_libtorrent():
    if not os.path.exists(LT_PY):
        return False
    r = subprocess.run([LT_PY, '-c', 'import libtorrent'], capture_output=True)
    return r.returncode == 0


MAKE_TORRENT = r'''
import libtorrent as lt, sys
fs = lt.file_storage()
lt.add_files(fs, sys.argv[1])
ct = lt.create_torrent(fs, int(sys.argv[3]), flags=lt.create_torrent.v1_only)
lt.set_piece_hashes(ct, sys.argv[4])
open(sys.argv[2], 'wb').write(lt.bencode(ct.generate()))
'''


def free_port():
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    p = s.getsockname()[1]
    s.close()
    return p


class Proc:
    def __init__(self, args, log):
        self.log = log
        self.f = open(log, 'w')
        self.p = subprocess.Popen(args, stdout=self.f, stderr=subprocess.STDOUT)

    def text(self):
        with open(self.log) as f:
            return f.read()

    def wait_for(self, word, seconds):
        end = time.time() + seconds
        while time.time() < end:
            if word in self.text():
                return True
            if self.p.poll() is not None:
                return word in self.text()
            time.sleep(0.1)
        return False

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.f.close()


def same_tree(a, b, files):
    for rel in files:
        with open(os.path.join(a, rel), 'rb') as x, open(os.path.join(b, rel), 'rb') as y:
            if x.read() != y.read():
                return rel
    return None


def recv_exact(s, n, timeout=5):
    s.settimeout(timeout)
    data = b''
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def closed_soon(s, seconds=5):
    s.settimeout(seconds)
    try:
        while True:
            d = s.recv(4096)
            if not d:
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def info_hash(torrent):
    out = subprocess.run([os.path.join(BUILD, 'tools', 'kvtorrent'), 'show', torrent],
                         capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith('infohash '):
            return bytes.fromhex(line.split()[1])
    raise RuntimeError('no info hash')


def main():
    if not os.path.exists(KVPEER):
        skip('kvpeer not built')
    if not have_libtorrent():
        skip('python3-libtorrent missing')
    work = tempfile.mkdtemp(prefix='kv-peer-lt-')
    procs = []
    failures = []
    try:
        seed = os.path.join(work, 'seed')
        os.makedirs(os.path.join(seed, 'multi', 'sub'))
        files = {'a.bin': 3000000, 'empty.txt': 0, 'c.bin': 100, 'sub/b.bin': 1234567}
        for rel, size in files.items():
            with open(os.path.join(seed, 'multi', rel), 'wb') as f:
                f.write(os.urandom(size))
        torrent = os.path.join(work, 'multi.torrent')
        subprocess.run([LT_PY, '-c', MAKE_TORRENT, os.path.join(seed, 'multi'), torrent, '32768', seed],
                       check=True)
        payload = [os.path.join('multi', r) for r, s in files.items() if s > 0]
        ih = info_hash(torrent)

        # 1. download from a libtorrent seed
        lt_seed = Proc([LT_PY, os.path.join(HERE, 'lt_peer.py'), '--torrent', torrent, '--save', seed,
                        '--listen', '127.0.0.2:6881', '--seed', '--time', '120'],
                       os.path.join(work, 'lt_seed.log'))
        procs.append(lt_seed)
        if not lt_seed.wait_for('listening', 20):
            skip('libtorrent seed did not start')
        dl = os.path.join(work, 'dl')
        os.makedirs(dl)
        port = free_port()
        kv = Proc([KVPEER, '--torrent', torrent, '--save', dl, '--port', str(port),
                   '--peer', '127.0.0.2:6881', '--time', '60', '--exit-complete'],
                  os.path.join(work, 'kv_dl.log'))
        procs.append(kv)
        kv.p.wait(90)
        out = kv.text()
        if 'complete' not in out:
            failures.append('download from libtorrent did not complete')
        else:
            bad = same_tree(seed, dl, payload)
            if bad:
                failures.append('downloaded file differs: ' + bad)
        if '2d4c54323038302d' not in out:  # "-LT2080-" learnt from its handshake
            failures.append('libtorrent peer id not seen')
        print('download from libtorrent: ok' if not failures else failures)

        # 2. we seed; libtorrent connects to us and downloads
        port = free_port()
        kvs = Proc([KVPEER, '--torrent', torrent, '--save', dl, '--port', str(port), '--check',
                    '--time', '150'], os.path.join(work, 'kv_seed.log'))
        procs.append(kvs)
        if not kvs.wait_for('listening', 10):
            failures.append('seeding kvpeer did not listen')
        dl2 = os.path.join(work, 'dl2')
        os.makedirs(dl2)
        lt_dl = Proc([LT_PY, os.path.join(HERE, 'lt_peer.py'), '--torrent', torrent, '--save', dl2,
                      '--listen', '127.0.0.3:6882', '--peer', '127.0.0.1:%d' % port, '--time', '60',
                      '--exit-finished'], os.path.join(work, 'lt_dl.log'))
        procs.append(lt_dl)
        lt_dl.p.wait(90)
        if 'finished' not in lt_dl.text():
            failures.append('libtorrent did not download from us')
        else:
            bad = same_tree(seed, dl2, payload)
            if bad:
                failures.append('libtorrent got a different file: ' + bad)
        time.sleep(1.5)
        if 'peer 127.0.0.3:0' not in kvs.text():
            failures.append('incoming libtorrent peer not matched to a row')

        # 3. scripted peers against our port
        def handshake(hash_bytes, pid=b'-XX0001-abcdefghijkl'):
            return b'\x13BitTorrent protocol' + b'\0' * 8 + hash_bytes + pid

        s = socket.create_connection(('127.0.0.1', port))
        s.sendall(handshake(ih))
        hs = recv_exact(s, 68)
        if len(hs) != 68 or hs[28:48] != ih or hs[48:56] != b'-kx1200-':
            failures.append('bad handshake answer %r' % hs[:60])
        head = recv_exact(s, 5)
        if len(head) == 5:
            length, mid = struct.unpack('>IB', head)
            body = recv_exact(s, length - 1)
            pieces = (4234667 + 32767) // 32768
            if mid != 5 or length - 1 != (pieces + 7) // 8:
                failures.append('no BITFIELD after the handshake')
            elif body[:-1] != b'\xff' * (len(body) - 1) or body[-1] != (0xff << (8 - pieces % 8)) & 0xff:
                failures.append('BITFIELD bits wrong: %r' % body[-2:])
        else:
            failures.append('nothing after the handshake')
        s.close()

        for name, data in (('wrong info hash', handshake(b'\x01' * 20)),
                           ('garbage', os.urandom(200)),
                           ('short handshake', handshake(ih)[:67])):
            s = socket.create_connection(('127.0.0.1', port))
            s.sendall(data)
            if not closed_soon(s, 5):
                failures.append(name + ' was not closed')
            s.close()
        kvs.stop()

        # 4. we dial a scripted peer: handshake, BITFIELD, and a keep-alive after 60 s
        ls = socket.socket()
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind(('127.0.0.8', 0))
        ls.listen(5)
        lport = ls.getsockname()[1]
        kvd = Proc([KVPEER, '--torrent', torrent, '--save', dl, '--check', '--peer',
                    '127.0.0.8:%d' % lport, '--time', '100'], os.path.join(work, 'kv_dial.log'))
        procs.append(kvd)
        # a seeding torrent dials peers whose handshake it never saw (seed connects)
        ls.settimeout(30)
        try:
            c, _ = ls.accept()
            hs = recv_exact(c, 68)
            if hs[28:48] != ih:
                failures.append('dialled handshake wrong')
            c.sendall(handshake(ih, b'-LT2080-abcdefghijkl'))
            head = recv_exact(c, 5)
            if len(head) != 5 or head[4] != 5:
                failures.append('no BITFIELD on the dialled link')
            else:
                recv_exact(c, struct.unpack('>I', head[:4])[0] - 1)
            c.settimeout(75)
            ka = recv_exact(c, 4, timeout=75)
            if ka != b'\0\0\0\0':
                failures.append('no keep-alive on the dialled link: %r' % ka)
            c.close()
        except socket.timeout:
            failures.append('kvpeer never dialled the scripted peer')
        ls.close()
    finally:
        for p in procs:
            p.stop()
        if failures:
            for p in procs:
                print('----', p.log)
                print(p.text()[-3000:])
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print('FAILED:', failures)
        sys.exit(1)
    print('ok')


if __name__ == '__main__':
    main()
