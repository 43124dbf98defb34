#!/usr/bin/env python3
"""Peer engine against libtorrent (python3-libtorrent) and scripted peers on 127.0.0.x.

- we download a multi-file torrent (an empty file, pieces across files, a short last piece)
  from a libtorrent seed on 127.0.0.2: byte-identical, peer id and client name seen;
- we download a hybrid torrent (v1 and v2 keys, padding files), as libtorrent makes it by
  default, from a libtorrent seed on 127.0.0.4: read by its v1 keys, byte-identical;
- a libtorrent downloader on 127.0.0.3 connects to our port, is matched to the torrent and
  downloads everything from us (its own hash check passes);
- a scripted peer: a valid handshake is answered with our handshake and BITFIELD; a wrong info
  hash and garbage are closed;
- a scripted peer that we dial gets our handshake, BITFIELD and, after 60 s, a keep-alive.
"""
import os
import re
import socket
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvinterop as kv  # noqa: E402


MAKE_TORRENT = r'''
import libtorrent as lt, sys
fs = lt.file_storage()
lt.add_files(fs, sys.argv[1])
# without v1_only libtorrent makes a hybrid
flags = 0 if sys.argv[5:] == ['hybrid'] else lt.create_torrent.v1_only
ct = lt.create_torrent(fs, int(sys.argv[3]), flags=flags)
lt.set_piece_hashes(ct, sys.argv[4])
open(sys.argv[2], 'wb').write(lt.bencode(ct.generate()))
if not flags:
    print(lt.torrent_info(sys.argv[2]).info_hashes().v1)
'''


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
    out = subprocess.run([os.path.join(kv.BUILD, 'tools', 'kvtorrent'), 'show', torrent],
                         capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith('infohash '):
            return bytes.fromhex(line.split()[1])
    raise RuntimeError('no info hash')


def listening_port(proc):
    m = re.search(r'listening (\d+)', proc.text())
    return int(m.group(1)) if m else 0


def main():
    if not os.path.exists(kv.KVPEER):
        kv.skip('kvpeer not built')
    if not kv.have_libtorrent():
        kv.skip('python3-libtorrent missing')
    w = kv.Work('kv-peer-lt-')
    work, spawn = w.dir, w.spawn
    check = kv.Checks()
    failures = check.failures

    try:
        seed = os.path.join(work, 'seed')
        files = {'a.bin': 3000000, 'empty.txt': 0, 'c.bin': 100, 'sub/b.bin': 1234567}
        kv.random_files(os.path.join(seed, 'multi'), files)
        torrent = os.path.join(work, 'multi.torrent')
        subprocess.run([kv.LT_PY, '-c', MAKE_TORRENT, os.path.join(seed, 'multi'), torrent, '32768',
                        seed], check=True)
        payload = [os.path.join('multi', r) for r, s in files.items() if s > 0]
        ih = info_hash(torrent)

        # 1. download from a libtorrent seed
        lt_seed = spawn(kv.lt_seed(torrent, seed, '127.0.0.2:%d' % kv.free_port('127.0.0.2'), 120),
                        'lt_seed')
        if not lt_seed.wait_for('listening', 20):
            kv.skip('libtorrent seed did not start')
        # libtorrent takes the next port when its own is taken, so the port is the one it says
        seed_port = listening_port(lt_seed)
        dl = os.path.join(work, 'dl')
        os.makedirs(dl)
        port = kv.free_port()
        k = spawn(kv.kvpeer(torrent, dl, '--port', str(port), '--peer', '127.0.0.2:%d' % seed_port,
                            '--time', '60', '--exit-complete'), 'kv_dl')
        k.wait(90)
        out = k.text()
        if check('complete' in out, 'download from libtorrent completes'):
            check.same(seed, dl, payload, 'downloaded file differs')
        # "-LT2080-" learnt from its handshake
        check('2d4c54323038302d' in out, 'libtorrent peer id seen')
        print('download from libtorrent: ok' if not failures else failures)

        # 1b. a hybrid from a libtorrent seed
        hybrid_files = {'a.bin': 300000, 'c.txt': 100, 'sub/b.bin': 70000}
        kv.random_files(os.path.join(seed, 'hybrid'), hybrid_files)
        hybrid = os.path.join(work, 'hybrid.torrent')
        lt_hash = subprocess.run([kv.LT_PY, '-c', MAKE_TORRENT, os.path.join(seed, 'hybrid'), hybrid,
                                  '16384', seed, 'hybrid'], check=True, capture_output=True,
                                 text=True).stdout.strip()
        check(b'9:file tree' in open(hybrid, 'rb').read(), 'libtorrent made no hybrid')
        hybrid_payload = [os.path.join('hybrid', r) for r in hybrid_files]
        lt_hybrid = spawn(kv.lt_seed(hybrid, seed, '127.0.0.4:%d' % kv.free_port('127.0.0.4'), 60),
                          'lt_seed_hybrid')
        if check(lt_hybrid.wait_for('listening', 20), 'libtorrent hybrid seed starts'):
            dl_hybrid = os.path.join(work, 'dl_hybrid')
            os.makedirs(dl_hybrid)
            k = spawn(kv.kvpeer(hybrid, dl_hybrid, '--port', str(kv.free_port()), '--peer',
                                '127.0.0.4:%d' % listening_port(lt_hybrid), '--time', '30',
                                '--exit-complete'), 'kv_dl_hybrid')
            k.wait(40)
            out = k.text()
            check('infohash ' + lt_hash in out, 'hybrid read with the info hash libtorrent gives')
            if check('complete' in out, 'hybrid download from libtorrent completes'):
                check.same(seed, dl_hybrid, hybrid_payload, 'downloaded hybrid file differs')
        lt_hybrid.stop()
        print('hybrid from libtorrent: ok' if not failures else failures)

        # 2. we seed; libtorrent connects to us and downloads
        port = kv.free_port()
        kvs = spawn(kv.kvpeer(torrent, dl, '--port', str(port), '--check', '--time', '150'),
                    'kv_seed')
        check(kvs.wait_for('listening', 10), 'seeding kvpeer listens')
        dl2 = os.path.join(work, 'dl2')
        os.makedirs(dl2)
        lt_dl = spawn(kv.lt_get(torrent, dl2, '127.0.0.3:%d' % kv.free_port('127.0.0.3'),
                                ['127.0.0.1:%d' % port], 60), 'lt_dl')
        lt_dl.wait(90)
        if check('finished' in lt_dl.text(), 'libtorrent downloads from us'):
            check.same(seed, dl2, payload, 'libtorrent got a different file')
        # the row comes with the engine's next once-a-second pass and is printed a second later
        check(kvs.wait_for('peer 127.0.0.3:0', 20), 'incoming libtorrent peer matched to a row')

        # 3. scripted peers against our port
        def handshake(hash_bytes, pid=b'-XX0001-abcdefghijkl'):
            return b'\x13BitTorrent protocol' + b'\0' * 8 + hash_bytes + pid

        s = socket.create_connection(('127.0.0.1', port))
        s.sendall(handshake(ih))
        hs = recv_exact(s, 68)
        if len(hs) != 68 or hs[28:48] != ih or hs[48:56] != b'-kx1200-':
            check(False, 'bad handshake answer %r' % hs[:60])
        head = recv_exact(s, 5)
        if len(head) == 5:
            length, mid = struct.unpack('>IB', head)
            body = recv_exact(s, length - 1)
            pieces = (4234667 + 32767) // 32768
            if mid != 5 or length - 1 != (pieces + 7) // 8:
                check(False, 'no BITFIELD after the handshake')
            elif body[:-1] != b'\xff' * (len(body) - 1) or body[-1] != (0xff << (8 - pieces % 8)) & 0xff:
                check(False, 'BITFIELD bits wrong: %r' % body[-2:])
        else:
            check(False, 'nothing after the handshake')
        s.close()

        for name, data in (('wrong info hash', handshake(b'\x01' * 20)),
                           ('garbage', os.urandom(200)),
                           ('short handshake', handshake(ih)[:67])):
            s = socket.create_connection(('127.0.0.1', port))
            s.sendall(data)
            if not closed_soon(s, 5):
                check(False, name + ' was not closed')
            s.close()
        kvs.stop()

        # 4. we dial a scripted peer: handshake, BITFIELD, and a keep-alive after 60 s
        ls = socket.socket()
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind(('127.0.0.8', 0))
        ls.listen(5)
        lport = ls.getsockname()[1]
        spawn(kv.kvpeer(torrent, dl, '--check', '--peer', '127.0.0.8:%d' % lport, '--time', '100'),
              'kv_dial')
        # a seeding torrent dials peers whose handshake it never saw (seed connects)
        ls.settimeout(30)
        try:
            c, _ = ls.accept()
            hs = recv_exact(c, 68)
            if hs[28:48] != ih:
                check(False, 'dialled handshake wrong')
            c.sendall(handshake(ih, b'-LT2080-abcdefghijkl'))
            head = recv_exact(c, 5)
            if len(head) != 5 or head[4] != 5:
                check(False, 'no BITFIELD on the dialled link')
            else:
                recv_exact(c, struct.unpack('>I', head[:4])[0] - 1)
            c.settimeout(75)
            ka = recv_exact(c, 4, timeout=75)
            if ka != b'\0\0\0\0':
                check(False, 'no keep-alive on the dialled link: %r' % ka)
            c.close()
        except socket.timeout:
            check(False, 'kvpeer never dialled the scripted peer')
        ls.close()
    finally:
        w.stop()
        w.remove(failures, 3000)
    check.finish()


if __name__ == '__main__':
    main()
