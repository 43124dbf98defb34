#!/usr/bin/env python3
"""Scripted hostile peers for the engine's interop tests.

  hostile_peer.py junk   --hash HEX --pieces N --listen IP:PORT
      claims every piece, unchokes at once and answers every request with wrong bytes
  hostile_peer.py silent --hash HEX --connect IP:PORT --count N --from-base A.B.C.D
      opens N connections (from A.B.C.D, A.B.C.D+1, ...) that send a valid handshake and then
      nothing; holds them until killed
  hostile_peer.py flood  --connect IP:PORT --count N [--reopen]
      opens N connections from 127.0.0.1 that send nothing at all (--reopen: opens again each
      one the other side closes)
  hostile_peer.py leech  --hash HEX --pieces N --piece-len P --total BYTES --connect IP:PORT
                         --from-base A.B.C.D --open R --read K --after M
      asks a seed for R blocks at once, reads K piece messages, tells it NOT_INTERESTED, reads
      M more, then ends its side of the link (half close) and reads until the seed closes too;
      prints "received PIECES BYTES", the piece messages (whole ones) and their bytes, length
      prefix and header included (a cut last one counts with the bytes that came)
  hostile_peer.py seed   --torrent FILE --data FOLDER --listen IP:PORT [--drop-first]
      a bare seed of FILE's data under FOLDER: claims every piece, unchokes at once and answers
      every request; --drop-first closes its first link right after sending its handshake

Each prints "ready" once listening or connected, and counters on SIGTERM.
"""
import argparse
import hashlib
import ipaddress
import os
import select
import signal
import socket
import struct
import sys
import threading
import time

import kvinterop as kv

counts = {'requests': 0, 'junk_bytes': 0, 'connections': 0}


def handshake(info_hash, peer_id=None):
    pid = peer_id or (b'-HP0001-' + os.urandom(6).hex().encode())[:20]
    return bytes([19]) + b'BitTorrent protocol' + bytes(8) + info_hash + pid


def recv_exact(s, n):
    out = b''
    while len(out) < n:
        b = s.recv(n - len(out))
        if not b:
            raise ConnectionError('closed')
        out += b
    return out


def have_all(pieces):
    """BITFIELD claiming every piece, then UNCHOKE."""
    nbytes = (pieces + 7) // 8
    bits = bytearray(b'\xff' * nbytes)
    if pieces % 8:
        bits[-1] = (0xff << (8 - pieces % 8)) & 0xff
    return struct.pack('>IB', 1 + nbytes, 5) + bytes(bits) + struct.pack('>IB', 1, 1)


def serve_conn(s, info_hash, pieces, block, drop=False):
    """Answers the handshake, claims every piece and sends block(index, begin, length) for every
    request; with drop, closes right after its handshake."""
    try:
        hs = recv_exact(s, 68)
        if hs[28:48] != info_hash:
            return
        s.sendall(handshake(info_hash))
        if drop:
            return
        s.sendall(have_all(pieces))
        while True:
            n = struct.unpack('>I', recv_exact(s, 4))[0]
            if n == 0:
                continue
            body = recv_exact(s, n)
            if body[0] == 6 and n == 13:
                index, begin, length = struct.unpack('>III', body[1:])
                counts['requests'] += 1
                s.sendall(struct.pack('>IBII', 9 + length, 7, index, begin) +
                          block(index, begin, length))
    except (OSError, ConnectionError):
        pass
    finally:
        s.close()


def listen(address):
    ip, port = address.rsplit(':', 1)
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((ip, int(port)))
    ls.listen(50)
    print('ready', flush=True)
    return ls


def serve_junk(args):
    info_hash = bytes.fromhex(args.hash)
    ls = listen(args.listen)

    def junk(index, begin, length):
        counts['junk_bytes'] += length
        return bytes([(index + begin) & 0xff ^ 0x5a]) * length
    while True:
        c, _ = ls.accept()
        counts['connections'] += 1
        threading.Thread(target=serve_conn, args=(c, info_hash, args.pieces, junk),
                         daemon=True).start()


def serve_seed(args):
    with open(args.torrent, 'rb') as f:
        info = kv.bdecode(f.read())[0][b'info']
    info_hash = hashlib.sha1(kv.bencode(info)).digest()
    name = info[b'name'].decode()
    paths = [os.path.join(args.data, name, *(p.decode() for p in e[b'path']))
             for e in info[b'files']] if b'files' in info else [os.path.join(args.data, name)]
    payload = b''
    for path in paths:
        with open(path, 'rb') as f:
            payload += f.read()
    plen = info[b'piece length']
    pieces = len(info[b'pieces']) // 20
    ls = listen(args.listen)

    def block(index, begin, length):
        at = index * plen + begin
        return payload[at:at + length]
    while True:
        c, _ = ls.accept()
        counts['connections'] += 1
        drop = args.drop_first and counts['connections'] == 1
        threading.Thread(target=serve_conn, args=(c, info_hash, pieces, block, drop),
                         daemon=True).start()


def hold(conns, reopen=None):
    """Keeps the connections; with reopen, every one the other side closes is opened again."""
    print('ready %d' % len(conns), flush=True)
    ep = select.epoll()
    by_fd = {}
    for s in conns:
        ep.register(s.fileno(), select.EPOLLIN)
        by_fd[s.fileno()] = s
    while True:
        for fd, _ in ep.poll(1.0):
            s = by_fd.get(fd)
            if s is None:
                continue
            try:
                gone = not s.recv(65536)
            except OSError:
                gone = True
            if gone:
                ep.unregister(fd)
                del by_fd[fd]
                s.close()
                if reopen:
                    n = reopen()
                    if n:
                        counts['connections'] += 1
                        ep.register(n.fileno(), select.EPOLLIN)
                        by_fd[n.fileno()] = n


def silent(args):
    info_hash = bytes.fromhex(args.hash) if args.hash else None
    ip, port = args.connect.rsplit(':', 1)
    base = ipaddress.IPv4Address(args.from_base)

    def dial(i):
        s = socket.socket()
        if args.from_base != '127.0.0.1' or info_hash:
            s.bind((str(base + i) if info_hash else args.from_base, 0))
        try:
            s.connect((ip, int(port)))
            if info_hash:
                s.sendall(handshake(info_hash))
            return s
        except OSError:
            s.close()
            return None
    conns = [c for c in (dial(i) for i in range(args.count)) if c]
    counts['connections'] = len(conns)
    hold(conns, (lambda: dial(0)) if args.reopen else None)


def leech(args):
    info_hash = bytes.fromhex(args.hash)
    ip, port = args.connect.rsplit(':', 1)
    s = socket.create_connection((ip, int(port)), 10, source_address=(args.from_base, 0))
    s.settimeout(30)
    blocks = []
    for i in range(args.pieces):
        size = min(args.piece_len, args.total - i * args.piece_len)
        blocks += [(i, b, min(16384, size - b)) for b in range(0, size, 16384)]
    blocks = blocks[:args.open]
    got = {'pieces': 0, 'bytes': 0, 'unchoked': False}
    buf = bytearray()

    def pump():
        """Reads one chunk and frames the messages in it; False at the seed's close."""
        data = s.recv(1 << 20)
        if not data:
            # a piece cut by the close counts with the bytes that came
            if len(buf) > 4 and buf[4] == 7:
                got['bytes'] += len(buf)
            return False
        buf.extend(data)
        at = 0
        while len(buf) - at >= 5:
            n = struct.unpack_from('>I', buf, at)[0]
            if len(buf) - at < 4 + n:
                break
            if n and buf[at + 4] == 1:
                got['unchoked'] = True
            elif n > 9 and buf[at + 4] == 7:
                got['pieces'] += 1
                got['bytes'] += 4 + n
            at += 4 + n
        while len(buf) - at >= 4 and struct.unpack_from('>I', buf, at)[0] == 0:
            at += 4
        del buf[:at]
        return True

    def until(cond):
        while not cond():
            if not pump():
                return False
        return True

    s.sendall(handshake(info_hash))
    recv_exact(s, 68)
    s.sendall(struct.pack('>IB', 1, 2))  # interested
    alive = until(lambda: got['unchoked'])
    if alive:
        print('ready', flush=True)
        s.sendall(b''.join(struct.pack('>IBIII', 13, 6, i, b, n) for i, b, n in blocks))
        alive = until(lambda: got['pieces'] >= args.read)
    if alive:
        s.sendall(struct.pack('>IB', 1, 3))  # not interested
        target = got['pieces'] + args.after
        alive = until(lambda: got['pieces'] >= target)
    s.shutdown(socket.SHUT_WR)
    if alive:
        until(lambda: False)
    s.close()
    print('received %d %d' % (got['pieces'], got['bytes']), flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument('mode', choices=('junk', 'silent', 'flood', 'leech', 'seed'))
    p.add_argument('--hash')
    p.add_argument('--pieces', type=int, default=0)
    p.add_argument('--listen')
    p.add_argument('--connect')
    p.add_argument('--count', type=int, default=1)
    p.add_argument('--from-base', default='127.0.0.1')
    p.add_argument('--reopen', action='store_true', help='open again what the other side closes')
    p.add_argument('--piece-len', type=int, default=0)
    p.add_argument('--total', type=int, default=0)
    p.add_argument('--open', type=int, default=0)
    p.add_argument('--read', type=int, default=0)
    p.add_argument('--after', type=int, default=0)
    p.add_argument('--torrent')
    p.add_argument('--data')
    p.add_argument('--drop-first', action='store_true',
                   help='close the first link right after its handshake')
    args = p.parse_args()
    try:
        import resource
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    except (ImportError, ValueError, OSError):
        pass

    def done(*_):
        print('requests %d junk_bytes %d connections %d' %
              (counts['requests'], counts['junk_bytes'], counts['connections']), flush=True)
        os._exit(0)
    signal.signal(signal.SIGTERM, done)
    signal.signal(signal.SIGINT, done)
    if args.mode == 'junk':
        serve_junk(args)
    elif args.mode == 'seed':
        serve_seed(args)
    elif args.mode == 'leech':
        leech(args)
    else:
        if args.mode == 'flood':
            args.hash = None
        silent(args)


if __name__ == '__main__':
    sys.exit(main())
