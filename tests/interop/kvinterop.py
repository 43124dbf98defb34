#!/usr/bin/env python3
"""Shared pieces of the swarm, resume and benchmark scripts (python3 standard library only).

- `Fixture`: a multi-file torrent of random data (an empty file, a tiny file inside one piece,
  pieces across files, a short last piece), its .torrent, per-piece checks of a folder with
  hashlib, and copies of chosen pieces only (partial seeds);
- `OpenTracker`: a private opentracker on 127.0.0.1 whitelisted for the fixture;
- `Program`: a prepared program folder (Setting.dat, kept copy, TorrentInfo.dat) run headless,
  with the byte writers and reader of Setting.dat and TorrentInfo.dat it uses;
- `Proc`, `Checks`, free ports, waits, listening ports, byte comparison of folders, bencode
  and bdecode: what every interop script needs;
- aria2c argument lists, libtorrent through lt_peer.py, a partial libtorrent seed that holds
  only some pieces and never fetches the others, and a timed libtorrent download from one
  peer, and a rate-limited libtorrent seed (run as `kvinterop.py
  lt-partial|lt-get-timed|lt-slow-seed ...` under /usr/bin/python3, the only python with the
  libtorrent bindings).

Every reference peer gets its own 127.0.0.x, since the engine keys links by IPv4 alone.
"""
import hashlib
import os
import shutil
import signal
import socket
import subprocess
import struct
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get('KESTAVINE_BUILD', '')
LT_PY = '/usr/bin/python3'
LT_PEER = os.path.join(HERE, 'lt_peer.py')
KVPEER = os.path.join(BUILD, 'tools', 'kvpeer')
PROGRAM = os.path.join(BUILD, 'kestavine')
MiB = 1 << 20


def skip(why):
    print('skipped:', why)
    sys.exit(0)


class Checks:
    """check(ok, what) records and prints a failed check; finish() ends the script."""

    def __init__(self):
        self.failures = []

    def __call__(self, ok, what):
        if not ok:
            self.failures.append(what)
            print('FAIL:', what, flush=True)
        return ok

    def same(self, a, b, files, what):
        """Checks that the files under b are byte-identical to those under a; the failure says
        what and the first that is not."""
        bad = differs(a, b, files)
        return self(bad is None, '%s: %s' % (what, bad))

    def finish(self):
        if self.failures:
            print('FAILED: %d check(s)' % len(self.failures))
            sys.exit(1)
        print('ok')


class Work:
    """A scratch folder and the children started in it, each with a log file there."""

    def __init__(self, prefix, folder=None):
        self.dir = tempfile.mkdtemp(prefix=prefix, dir=folder)
        self.procs, self.logs = [], []

    def spawn(self, args, name):
        p = Proc(args, os.path.join(self.dir, name + '.log'))
        self.procs.append(p)
        self.logs.append(p.log)
        return p

    def stop(self, sig=signal.SIGTERM):
        for p in self.procs:
            p.stop(sig)

    def remove(self, failed, tail):
        """Shows the logs' tails when a check failed, then removes the folder."""
        if failed:
            dump_logs(self.logs, tail)
        shutil.rmtree(self.dir, ignore_errors=True)


def dump_logs(paths, tail):
    for path in paths:
        try:
            with open(path, 'rb') as f:
                print('----', os.path.basename(path))
                print(f.read().decode(errors='replace')[-tail:])
        except OSError:
            pass


def have_libtorrent():
    if not os.path.exists(LT_PY):
        return False
    return subprocess.run([LT_PY, '-c', 'import libtorrent'], capture_output=True).returncode == 0


def free_port(ip='127.0.0.1'):
    with socket.socket() as s:
        s.bind((ip, 0))
        return s.getsockname()[1]


def wait_for(cond, timeout, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = cond()
        if v:
            return v
        time.sleep(step)
    return cond()


class Proc:
    """A child with its output in a log file; stop() always reaps it."""

    def __init__(self, args, log, cwd=None, env=None):
        self.args, self.log = args, log
        self.f = open(log, 'ab')
        self.p = subprocess.Popen(args, stdout=self.f, stderr=subprocess.STDOUT, cwd=cwd, env=env,
                                  stdin=subprocess.DEVNULL)
        self.pid = self.p.pid

    def text(self):
        try:
            with open(self.log, 'rb') as f:
                return f.read().decode(errors='replace')
        except OSError:
            return ''

    def alive(self):
        return self.p.poll() is None

    def wait_for(self, word, seconds):
        ok = wait_for(lambda: word in self.text() or not self.alive(), seconds)
        return bool(ok) and word in self.text()

    def wait(self, seconds):
        try:
            return self.p.wait(seconds)
        except subprocess.TimeoutExpired:
            return None

    def end(self, sig=signal.SIGTERM, seconds=15):
        """Sends sig to a running child; its exit status, or None when it still runs after
        `seconds` (left running)."""
        if self.alive():
            self.p.send_signal(sig)
        return self.wait(seconds)

    def stop(self, sig=signal.SIGTERM, seconds=15):
        if self.alive() and self.end(sig, seconds) is None:
            self.p.kill()
            self.p.wait()
        if not self.f.closed:
            self.f.close()
        return self.p.returncode

    def kill(self):
        return self.stop(signal.SIGKILL)


def _proc_number(path, key, missing):
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1])
    except OSError:
        pass
    return missing


def vm_hwm_kib(pid):
    return _proc_number('/proc/%d/status' % pid, 'VmHWM:', 0)


def io_wchar(pid):
    return _proc_number('/proc/%d/io' % pid, 'wchar:', -1)


def cpu_seconds(pid):
    """utime + stime of a live process (all its threads), in seconds; 0.0 once it is gone."""
    try:
        with open('/proc/%d/stat' % pid) as f:
            fields = f.read().rsplit(')', 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')
    except (OSError, IndexError, ValueError):
        return 0.0


def listens(proc, port, seconds):
    """True once the child listens on the TCP port (False when it does not within seconds)."""
    return bool(wait_for(lambda: port in listening_ports(proc.pid), seconds))


def kvpeer(torrent, folder, *args):
    return [KVPEER, '--torrent', torrent, '--save', folder] + list(args)


def random_files(folder, sizes):
    """Files of random bytes: {relative path: size} under folder."""
    for rel, size in sizes.items():
        path = os.path.join(folder, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'wb') as f:
            f.write(os.urandom(size))


def differs(a, b, files):
    """First of the relative paths whose file under b is not byte-identical to the one under a,
    or None."""
    for rel in files:
        x, y = os.path.join(a, rel), os.path.join(b, rel)
        if not os.path.isfile(y) or os.path.getsize(x) != os.path.getsize(y):
            return rel
        with open(x, 'rb') as u, open(y, 'rb') as v:
            while True:
                p, q = u.read(4 * MiB), v.read(4 * MiB)
                if p != q:
                    return rel
                if not p:
                    break
    return None


# ---- bencode --------------------------------------------------------------------------------
def bencode(v):
    if isinstance(v, int):
        return b'i%de' % v
    if isinstance(v, str):
        v = v.encode()
    if isinstance(v, bytes):
        return b'%d:%s' % (len(v), v)
    if isinstance(v, list):
        return b'l' + b''.join(bencode(x) for x in v) + b'e'
    if isinstance(v, dict):
        items = sorted((k.encode() if isinstance(k, str) else k, x) for k, x in v.items())
        return b'd' + b''.join(bencode(k) + bencode(x) for k, x in items) + b'e'
    raise TypeError(type(v))


def bdecode(data, i=0):
    """(value, end offset) of the bencoded value at data[i:]; strings stay bytes."""
    c = data[i:i + 1]
    if c == b'i':
        e = data.index(b'e', i)
        return int(data[i + 1:e]), e + 1
    if c in (b'l', b'd'):
        i += 1
        items = []
        while data[i:i + 1] != b'e':
            v, i = bdecode(data, i)
            items.append(v)
        if c == b'l':
            return items, i + 1
        return dict(zip(items[::2], items[1::2])), i + 1
    colon = data.index(b':', i)
    n = int(data[i:colon])
    return data[colon + 1:colon + 1 + n], colon + 1 + n


# ---- the test torrent -----------------------------------------------------------------------
class Fixture:
    """Random data under ROOT/NAME/ and its multi-file .torrent."""

    def __init__(self, root, total_mib, piece_len=256 * 1024, name='swarm', files=None):
        """files: (relative path, size) pairs in place of the usual five files."""
        self.name, self.piece_len = name, piece_len
        total = total_mib * MiB - 100003  # not a multiple of any piece size: short last piece
        a = total * 2 // 5 + 12345       # unaligned: pieces span a/b/c
        self.files = files or [('a.bin', a), ('empty.txt', 0), ('sub/b.bin', 7),
                               ('sub/deeper/c.bin', total - a - 7 - 1048579), ('d.bin', 1048579)]
        if files:
            total = sum(size for _, size in files)
        self.total = total
        self.pieces = (total + piece_len - 1) // piece_len
        self.root = root
        self.hashes = []
        for rel, size in self.files:
            path = os.path.join(root, name, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'wb') as f:
                left = size
                while left:
                    n = min(left, 4 * MiB)
                    f.write(os.urandom(n))
                    left -= n
        for i in range(self.pieces):
            self.hashes.append(hashlib.sha1(self.read_piece(root, i)).digest())

    def payload(self):
        return [os.path.join(self.name, rel) for rel, _ in self.files]

    def info(self):
        return {'files': [{'length': s, 'path': rel.split('/')} for rel, s in self.files],
                'name': self.name, 'piece length': self.piece_len, 'pieces': b''.join(self.hashes)}

    def info_hash(self):
        return hashlib.sha1(bencode(self.info())).digest()

    def write_torrent(self, path, announce):
        with open(path, 'wb') as f:
            f.write(bencode({'announce': announce, 'info': self.info()}))
        return path

    def piece_size(self, i):
        return min(self.piece_len, self.total - i * self.piece_len)

    def spans(self, i):
        """(relative path, offset in file, length) of piece i."""
        start, end = i * self.piece_len, i * self.piece_len + self.piece_size(i)
        out, pos = [], 0
        for rel, size in self.files:
            lo, hi = max(start, pos), min(end, pos + size)
            if lo < hi:
                out.append((os.path.join(self.name, rel), lo - pos, hi - lo))
            pos += size
        return out

    def read_piece(self, root, i):
        out = b''
        for rel, off, n in self.spans(i):
            try:
                with open(os.path.join(root, rel), 'rb') as f:
                    f.seek(off)
                    out += f.read(n)
            except OSError:
                return None
        return out

    def piece_ok(self, root, i):
        b = self.read_piece(root, i)
        return b is not None and len(b) == self.piece_size(i) and \
            hashlib.sha1(b).digest() == self.hashes[i]

    def verify(self, root):
        return [self.piece_ok(root, i) for i in range(self.pieces)]

    def copy_pieces(self, dst_root, pieces):
        """Full-size (sparse) files under dst_root holding only the given pieces' bytes."""
        for rel, size in self.files:
            path = os.path.join(dst_root, self.name, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'wb') as f:
                f.truncate(size)
        for i in pieces:
            for rel, off, n in self.spans(i):
                with open(os.path.join(self.root, rel), 'rb') as s, \
                        open(os.path.join(dst_root, rel), 'r+b') as d:
                    s.seek(off)
                    d.seek(off)
                    d.write(s.read(n))

    def differs(self, root):
        """First payload file under root that is not byte-identical to the source, or None."""
        return differs(self.root, root, self.payload())


class Progress:
    """Pieces found verified under a folder, re-reading only the ones not yet seen good."""

    def __init__(self, fx, root):
        self.fx, self.root, self.good = fx, root, set()

    def update(self):
        for i in range(self.fx.pieces):
            if i not in self.good and self.fx.piece_ok(self.root, i):
                self.good.add(i)
        return len(self.good)

    def complete(self):
        return self.update() == self.fx.pieces


# ---- opentracker ----------------------------------------------------------------------------
class OpenTracker:
    """Debian's opentracker is whitelist-only; it runs as nobody, so the list must be readable."""

    def __init__(self, work, hashes, port=None):
        self.port = port or free_port()
        d = os.path.join(work, 'ot')
        os.makedirs(d, exist_ok=True)
        for p in (work, d):
            os.chmod(p, 0o755)
        self.whitelist = os.path.join(d, 'whitelist.txt')
        with open(self.whitelist, 'w') as f:
            f.write(''.join(h.hex() + '\n' for h in hashes))
        os.chmod(self.whitelist, 0o644)
        self.log = os.path.join(work, 'opentracker.log')
        self.proc = None

    def announce(self):
        return 'http://127.0.0.1:%d/announce' % self.port

    def start(self):
        user = ['-u', 'nobody'] if os.getuid() == 0 else []
        self.proc = Proc(['opentracker', '-i', '127.0.0.1', '-p', str(self.port), '-P',
                          str(self.port), '-d', '/'] + user + ['-w', self.whitelist], self.log)

        def up():
            try:
                socket.create_connection(('127.0.0.1', self.port), 0.2).close()
                return True
            except OSError:
                return False
        if not wait_for(up, 10):
            raise RuntimeError('opentracker did not start: ' + self.proc.text()[-500:])

    def completed(self, info_hash):
        """The tracker's count of completed downloads (scrape), or -1."""
        return self._scrape(info_hash, b'10:downloaded')

    def seeders(self, info_hash):
        """The seeders the tracker lists for the torrent now (scrape), or -1."""
        return self._scrape(info_hash, b'8:complete')

    def _scrape(self, info_hash, key):
        import re
        import urllib.parse
        import urllib.request
        url = 'http://127.0.0.1:%d/scrape?info_hash=%s' % (
            self.port, urllib.parse.quote_from_bytes(info_hash))
        try:
            with urllib.request.urlopen(url, timeout=5) as r:
                m = re.search(re.escape(key) + rb'i(\d+)e', r.read())
        except OSError:
            return -1
        return int(m.group(1)) if m else -1

    def restart(self):
        """Forgets every peer (opentracker keeps vanished peers for a long time)."""
        self.stop()
        self.start()

    def stop(self):
        if self.proc:
            self.proc.stop(signal.SIGINT, 5)
            self.proc = None


def swarm_fixture(work, mib, torrent_name):
    """A Fixture of mib MiB under work/src, a started OpenTracker for it and its .torrent:
    (fixture, tracker, torrent path)."""
    fx = Fixture(os.path.join(work, 'src'), mib)
    tracker = OpenTracker(work, [fx.info_hash()])
    torrent = fx.write_torrent(os.path.join(work, torrent_name), tracker.announce())
    try:
        tracker.start()
    except RuntimeError:
        tracker.stop()
        raise
    return fx, tracker, torrent


def slow_swarm(work, mib, torrent_name, rate):
    """swarm_fixture's torrent restored with none of its data in a Program folder, and a started
    lt_slow_seed of it on 127.0.0.2: (fixture, tracker, program, seed Proc).
    work is a Work; the tracker is stopped again when anything after it fails."""
    fx, tracker, torrent = swarm_fixture(work.dir, mib, torrent_name)
    try:
        prog = Program(work.dir, fx, torrent)
        prog.prepare(held=[])
        seed = work.spawn(lt_slow_seed(torrent, fx.root, '127.0.0.2:%d' % free_port('127.0.0.2'),
                                       rate), 'seed')
    except BaseException:
        tracker.stop()
        raise
    return fx, tracker, prog, seed


# ---- aria2c ---------------------------------------------------------------------------------
ARIA = ['aria2c', '--enable-dht=false', '--enable-dht6=false', '--bt-enable-lpd=false',
        '--enable-peer-exchange=false', '--disable-ipv6=true', '--bt-require-crypto=false',
        '--file-allocation=none', '--summary-interval=0', '--console-log-level=warn',
        '--bt-stop-timeout=0', '--follow-torrent=false', '--auto-save-interval=0']


def aria_seed(torrent, folder, ip, port, extra=(), minutes=30):
    return ARIA + ['--dir=' + folder, '--listen-port=%d' % port, '--interface=' + ip,
                   '--seed-ratio=0.0', '--seed-time=%d' % minutes, '--check-integrity=true'] + \
        list(extra) + [torrent]


def aria_get(torrent, folder, ip, port, extra=()):
    return ARIA + ['--dir=' + folder, '--listen-port=%d' % port, '--interface=' + ip,
                   '--seed-time=0', '--bt-min-crypto-level=plain'] + list(extra) + [torrent]


def aria_seeding(proc):
    """aria2c checked its data and listens (it prints nothing at warn level, so look at the port)."""
    return proc.alive() and any(True for _ in listening_ports(proc.pid))


# ---- libtorrent -----------------------------------------------------------------------------
def lt_seed(torrent, folder, listen, seconds=300):
    return [LT_PY, LT_PEER, '--torrent', torrent, '--save', folder, '--listen', listen, '--seed',
            '--time', str(seconds)]


def lt_get(torrent, folder, listen, peers=(), seconds=120):
    args = [LT_PY, LT_PEER, '--torrent', torrent, '--save', folder, '--listen', listen,
            '--time', str(seconds), '--exit-finished']
    for p in peers:
        args += ['--peer', p]
    return args


def lt_partial(torrent, folder, listen, pieces_file, seconds=300):
    return [LT_PY, os.path.abspath(__file__), 'lt-partial', torrent, folder, listen, pieces_file,
            str(seconds)]


def _lt_partial_main(torrent, folder, listen, pieces_file, seconds):
    import lt_peer
    lt = lt_peer.lt
    with open(pieces_file) as f:
        held = {int(x) for x in f.read().split()}
    s = lt_peer.session(listen)
    ti = lt.torrent_info(torrent)
    h = lt_peer.add(s, ti, folder, priorities=[1 if i in held else 0 for i in range(ti.num_pieces())])
    print('listening', s.listen_port(), flush=True)
    quit = []
    signal.signal(signal.SIGTERM, lambda *a: quit.append(1))
    start, ready = time.time(), False
    while time.time() - start < seconds and not quit:
        lt_peer.print_alerts(s)
        st = h.status()
        if not ready and st.state not in (lt.torrent_status.checking_files,
                                          lt.torrent_status.checking_resume_data):
            have = sum(1 for i in range(ti.num_pieces()) if h.have_piece(i))
            print('checked have %d of %d wanted %d' % (have, ti.num_pieces(), len(held)), flush=True)
            ready = True
        time.sleep(0.1)
    print('uploaded', h.status().total_payload_upload, flush=True)
    s.remove_torrent(h)


def lt_slow_seed(torrent, folder, listen, rate, seconds=300):
    return [LT_PY, os.path.abspath(__file__), 'lt-slow-seed', torrent, folder, listen, str(rate),
            str(seconds)]


def _lt_slow_seed_main(torrent, folder, listen, rate, seconds):
    """Seeds with an upload limit of RATE bytes a second (so a download lasts long enough to be
    watched) and prints "peer connected" whenever a peer connects."""
    import lt_peer
    s = lt_peer.session(listen)
    h = lt_peer.add(s, lt_peer.lt.torrent_info(torrent), folder, seed=True)
    h.set_upload_limit(int(rate))
    print('listening', s.listen_port(), flush=True)
    quit = []
    signal.signal(signal.SIGTERM, lambda *a: quit.append(1))
    end = time.time() + seconds
    while time.time() < end and not quit:
        for al in s.pop_alerts():
            if isinstance(al, lt_peer.lt.peer_connect_alert):
                print('peer connected', flush=True)
        time.sleep(0.1)
    s.remove_torrent(h)


def lt_get_timed(torrent, folder, listen, peer, seconds=120):
    return [LT_PY, os.path.abspath(__file__), 'lt-get-timed', torrent, folder, listen, peer,
            str(seconds)]


def _lt_get_timed_main(torrent, folder, listen, peer, seconds):
    """Downloads from one dialled peer and prints, in seconds since the start, when 2 % of the
    payload had come ("at2"), and when the torrent finished ("finished T BYTES")."""
    import lt_peer
    s = lt_peer.session(listen, alerts=False)
    ti = lt_peer.lt.torrent_info(torrent)
    h = lt_peer.add(s, ti, folder)
    t0 = time.monotonic()
    lt_peer.dial(h, peer)
    at2 = None
    while time.monotonic() - t0 < seconds:
        st = h.status()
        if at2 is None and st.total_wanted_done >= ti.total_size() // 50:
            at2 = time.monotonic() - t0
            print('at2 %.4f' % at2, flush=True)
        if st.is_finished or st.is_seeding:
            print('finished %.4f %d' % (time.monotonic() - t0, st.total_payload_download),
                  flush=True)
            break
        time.sleep(0.002)
    s.remove_torrent(h)


# ---- the whole program over a prepared folder ----------------------------------------------
def listening_ports(pid):
    """IPv4 TCP ports the process listens on, from /proc."""
    inodes = set()
    try:
        for fd in os.listdir('/proc/%d/fd' % pid):
            try:
                link = os.readlink('/proc/%d/fd/%s' % (pid, fd))
            except OSError:
                continue
            if link.startswith('socket:['):
                inodes.add(link[8:-1])
        with open('/proc/%d/net/tcp' % pid) as f:
            rows = f.read().splitlines()[1:]
    except OSError:
        return set()
    out = set()
    for row in rows:
        c = row.split()
        if len(c) > 9 and c[3] == '0A' and c[9] in inodes:
            out.add(int(c[1].split(':')[1], 16))
    return out


def text(s):
    """A length-prefixed text of TorrentInfo.dat."""
    b = s.encode() if isinstance(s, str) else s
    return struct.pack("<i", len(b)) + b


def record(file, key, name, save, state, bits, pieces, done, progress, total, renamed=""):
    """One TorrentInfo.dat record, byte by byte (length and CRC first)."""
    body = text(file) + text(key) + text(name) + text("") + text(save)
    body += struct.pack("<iqqiiqif", 40, 500, 300, -1, -1, 0, 77, 0.5)
    body += struct.pack("<i", len(bits) - 1) + bytes(bits)
    body += struct.pack("<iqbiihqq", pieces, done, state, 1700000000, 42, progress, total, total)
    if renamed:
        body += text(renamed)
    return struct.pack("<iI", len(body) + 8, zlib.crc32(body)) + body


def info_file(records):
    f = bytes(32) + struct.pack("<qqi", 1000000, 2000000, len(records)) + b"".join(records)
    return f + struct.pack("<I", zlib.crc32(f))


def record_texts(b):
    """Each record of a TorrentInfo.dat's bytes: (its five texts, the offset just after them)."""
    count = struct.unpack_from("<i", b, 48)[0]
    p = 52
    for _ in range(count):
        r = struct.unpack_from("<i", b, p)[0]
        q = p + 8
        texts = []
        for _ in range(5):
            n = struct.unpack_from("<i", b, q)[0]
            texts.append(b[q + 4:q + 4 + n].decode())
            q += 4 + n
        yield texts, q
        p += r


def read_records(path):
    """{name: (state, bitfield, pieces, done, save)} of a TorrentInfo.dat."""
    with open(path, "rb") as f:
        b = f.read()
    assert zlib.crc32(b[:-4]) == struct.unpack("<I", b[-4:])[0], "trailer CRC"
    out = {}
    for texts, q in record_texts(b):
        q += 44
        n = struct.unpack_from("<i", b, q)[0]
        bits = b[q + 4:q + 5 + n]
        q += 5 + n
        pieces, done, state = struct.unpack_from("<iqb", b, q)
        out[texts[2]] = (state, bits, pieces, done, texts[4])
    return out


def settings_bytes(port, balloon_tray=0):
    lines = ["Pos = 0", "[Misc]", "MinimazeTray = 1", "CloseTray = 0",
             f"BalloonTray = {balloon_tray}", "HideShowTray = 1", "[Lan]", f"Port = {port}",
             "RandomPort = 0", "MaxConnect = 100", "MaxPeer = 20", "SlotTorrent = 4", "[Torrent]",
             "MaxActiveTorrent = 100", "MaxLoad = 4", "SerialLoadPiece = 0"]
    return b"\xef\xbb\xbf\r\n" + "".join(l + "\r\n" for l in lines).encode()


def write(path, b):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b)


def program_env():
    return dict(os.environ, QT_QPA_PLATFORM='offscreen')


def program_folder(folder, port, torrent_files=True, balloon_tray=0):
    """A copy of the built program in folder with a Setting.dat that names its port (and an
    empty TorrentFiles folder unless the program is to make it); (program, SysFiles path)."""
    sysf = os.path.join(folder, 'Kestavine', 'SysFiles')
    os.makedirs(sysf, exist_ok=True)
    if torrent_files:
        os.makedirs(os.path.join(folder, 'Kestavine', 'TorrentFiles'), exist_ok=True)
    exe = os.path.join(folder, 'kestavine')
    if not os.path.exists(exe):
        shutil.copy2(PROGRAM, exe)
    write(os.path.join(sysf, 'Setting.dat'), settings_bytes(port, balloon_tray))
    return exe, sysf


class Program:
    """A copy of the program in its own folder with one torrent in TorrentInfo.dat."""

    def __init__(self, work, fx, torrent_path, port=None):
        self.fx = fx
        self.dir = os.path.join(work, 'prog')
        self.files = os.path.join(self.dir, 'Kestavine', 'TorrentFiles')
        self.port = port or free_port()
        self.exe, self.sysf = program_folder(self.dir, self.port)
        self.kept = fx.name + '.torrent'
        shutil.copyfile(torrent_path, os.path.join(self.sysf, self.kept))
        self.log = os.path.join(work, 'program.log')
        self.proc = None

    def data_root(self):
        return self.files

    def prepare(self, held, wipe=True):
        """TorrentInfo.dat with the torrent holding `held` pieces (state 2 when all, else 1)."""
        if wipe:
            shutil.rmtree(self.files, ignore_errors=True)
            os.makedirs(self.files)
            for name in ('TorrentInfo.dat', 'TorrentInfo.datbk'):
                try:
                    os.remove(os.path.join(self.sysf, name))
                except OSError:
                    pass
        fx = self.fx
        bits = bytearray(-(-fx.pieces // 8) + 1)
        for i in held:
            bits[i >> 3] |= 1 << (i & 7)
        done = sum(fx.piece_size(i) for i in held)
        state = 2 if len(held) == fx.pieces else 1
        rec = record(self.kept, fx.info_hash().hex(), fx.name,
                     '?Portable\\Kestavine/TorrentFiles/' + fx.name + '/', state, bits,
                     fx.pieces, done, done * 1000 // fx.total, fx.total)
        write(os.path.join(self.sysf, 'TorrentInfo.dat'), info_file([rec]))

    def prepare_seed(self, source=None):
        """Every piece held and the fixture's data (under `source`, default its own root) copied
        into the program's folder: the program seeds it."""
        self.prepare(held=range(self.fx.pieces))
        shutil.copytree(os.path.join(source or self.fx.root, self.fx.name),
                        os.path.join(self.data_root(), self.fx.name))

    def start(self):
        self.proc = Proc([self.exe], self.log, cwd=self.dir, env=program_env())
        if not wait_for(lambda: self.port in listening_ports(self.proc.pid) or
                        not self.proc.alive(), 20):
            raise RuntimeError('program did not listen on %d' % self.port)
        return self.proc

    def stop(self, sig=signal.SIGTERM):
        """SIGTERM saves TorrentInfo.dat and ends with 0; SIGKILL ends at once."""
        if not self.proc:
            return None
        rc = self.proc.stop(sig, 30)
        self.proc = None
        return rc

    def saved(self):
        """(state, set of pieces marked held, piece count, bytes done) of the saved record."""
        recs = read_records(os.path.join(self.sysf, 'TorrentInfo.dat'))
        state, bits, pieces, done, _ = recs[self.fx.name]
        held = {i for i in range(self.fx.pieces) if bits[i >> 3] >> (i & 7) & 1}
        return state, held, pieces, done


if __name__ == '__main__' and len(sys.argv) == 7 and sys.argv[1] == 'lt-partial':
    _lt_partial_main(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], float(sys.argv[6]))
if __name__ == '__main__' and len(sys.argv) == 7 and sys.argv[1] == 'lt-get-timed':
    _lt_get_timed_main(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], float(sys.argv[6]))
if __name__ == '__main__' and len(sys.argv) == 7 and sys.argv[1] == 'lt-slow-seed':
    _lt_slow_seed_main(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), float(sys.argv[6]))


def saved_totals(path, name):
    """{'all_down', 'all_up', 'down', 'up'}: the all-time and the named torrent's byte totals of
    a TorrentInfo.dat (the torrent's are -1 when it is not listed)."""
    with open(path, "rb") as f:
        b = f.read()
    all_down, all_up = struct.unpack_from("<qq", b, 32)
    out = {"all_down": all_down, "all_up": all_up, "down": -1, "up": -1}
    for texts, q in record_texts(b):
        if texts[2] == name:
            out["down"], out["up"] = struct.unpack_from("<qq", b, q + 4)
    return out


def send_peers(handler, peers):
    """Answers a tracker request on an http.server handler: a compact reply listing `peers`
    ((ip, port) pairs), announcing again within seconds."""
    blob = b"".join(socket.inet_aton(a) + struct.pack(">H", b) for a, b in peers)
    body = b"d8:intervali5e12:min intervali2e5:peers%d:%se" % (len(blob), blob)
    handler.send_response(200)
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)



class RecordingTracker:
    """A small HTTP tracker on 127.0.0.1 that notes each announce of the program (the one that
    announces `program_port`) and lists `peers` ((ip, port) pairs) to it and the program to
    everybody else.

        tr = RecordingTracker(); tr.program_port = prog.port; tr.peers = [('127.0.0.2', 6881)]
        fx.write_torrent(path, tr.url())
        tr.wait('completed', 60)            # the first such announce (a dict), or None
        tr.announces()                      # [{'event', 'uploaded', 'downloaded', 'left', 't'}]
        tr.hold_stopped = 2.0               # answers the program's "stopped" 2 s late
        tr.close()

    'event' is '' for a regular announce; the figures are ints, 't' is time.monotonic() when
    the announce came.
    """

    def __init__(self):
        import http.server
        import threading
        self.program_port, self.peers, self.hold_stopped = 0, [], 0
        self._seen, self._lock = [], threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                import urllib.parse
                q = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query,
                                          encoding='latin-1')
                arg = lambda k, d='-1': q.get(k, [d])[0]  # noqa: E731
                if int(arg('port', '0')) == outer.program_port:
                    with outer._lock:
                        outer._seen.append({'event': arg('event', ''), 't': time.monotonic(),
                                            'uploaded': int(arg('uploaded')),
                                            'downloaded': int(arg('downloaded')),
                                            'left': int(arg('left'))})
                    if arg('event', '') == 'stopped' and outer.hold_stopped:
                        time.sleep(outer.hold_stopped)
                    listed = list(outer.peers)
                else:
                    listed = [('127.0.0.1', outer.program_port)]
                send_peers(self, listed)

            def log_message(self, *a):
                pass
        self.server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self):
        return 'http://127.0.0.1:%d/announce' % self.server.server_address[1]

    def announces(self):
        with self._lock:
            return list(self._seen)

    def wait(self, event, seconds, after=0):
        """The first announce with that event among those after the first `after` ones (waiting
        up to `seconds` for it), or None."""
        found = wait_for(lambda: [a for a in self.announces()[after:] if a['event'] == event],
                         seconds)
        return found[0] if found else None

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def lt_get_capped(torrent, folder, listen, peer, rate, seconds=120):
    """A libtorrent download from one dialled peer at most `rate` bytes a second; prints
    "got BYTES" every 0.1 s and "finished" when it is complete."""
    return [LT_PY, os.path.abspath(__file__), 'lt-get-capped', torrent, folder, listen, peer,
            str(rate), str(seconds)]


def _lt_get_capped_main(torrent, folder, listen, peer, rate, seconds):
    import lt_peer
    s = lt_peer.session(listen, alerts=False)
    h = lt_peer.add(s, lt_peer.lt.torrent_info(torrent), folder)
    h.set_download_limit(int(rate))
    lt_peer.dial(h, peer)
    quit = []
    signal.signal(signal.SIGTERM, lambda *a: quit.append(1))
    end = time.time() + seconds
    while time.time() < end and not quit:
        st = h.status()
        print('got', st.total_payload_download, flush=True)
        if st.is_finished or st.is_seeding:
            print('finished', flush=True)
            break
        time.sleep(0.1)
    s.remove_torrent(h)


if __name__ == '__main__' and len(sys.argv) == 8 and sys.argv[1] == 'lt-get-capped':
    _lt_get_capped_main(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6]),
                        float(sys.argv[7]))
