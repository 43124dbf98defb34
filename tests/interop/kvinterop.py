#!/usr/bin/env python3
"""Shared pieces of the swarm, resume and benchmark scripts (python3 standard library only).

- `Fixture`: a multi-file torrent of random data (an empty file, a tiny file inside one piece,
  pieces across files, a short last piece), its .torrent, per-piece checks of a folder with
  hashlib, and copies of chosen pieces only (partial seeds);
- `OpenTracker`: a private opentracker on 127.0.0.1 whitelisted for the fixture;
- `Program`: a prepared program folder (Setting.dat, kept copy, TorrentInfo.dat) run headless;
- aria2c argument lists, libtorrent through lt_peer.py, a partial libtorrent seed that holds
  only some pieces and never fetches the others, and a timed libtorrent download from one
  peer (run as `kvinterop.py lt-partial|lt-get-timed ...` under /usr/bin/python3, the only
  python with the libtorrent bindings).

Every reference peer gets its own 127.0.0.x, since the engine keys links by IPv4 alone.
"""
import hashlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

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

    def stop(self, sig=signal.SIGTERM, seconds=15):
        if self.alive():
            self.p.send_signal(sig)
            if self.wait(seconds) is None:
                self.p.kill()
                self.p.wait()
        if not self.f.closed:
            self.f.close()
        return self.p.returncode

    def kill(self):
        return self.stop(signal.SIGKILL)


def vm_hwm_kib(pid):
    try:
        with open('/proc/%d/status' % pid) as f:
            for line in f:
                if line.startswith('VmHWM:'):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def io_wchar(pid):
    try:
        with open('/proc/%d/io' % pid) as f:
            for line in f:
                if line.startswith('wchar:'):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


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


# ---- the test torrent -----------------------------------------------------------------------
class Fixture:
    """Random data under ROOT/NAME/ and its multi-file .torrent."""

    def __init__(self, root, total_mib, piece_len=256 * 1024, name='swarm'):
        self.name, self.piece_len = name, piece_len
        total = total_mib * MiB - 100003  # not a multiple of any piece size: short last piece
        a = total * 2 // 5 + 12345       # unaligned: pieces span a/b/c
        self.files = [('a.bin', a), ('empty.txt', 0), ('sub/b.bin', 7),
                      ('sub/deeper/c.bin', total - a - 7 - 1048579), ('d.bin', 1048579)]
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
        for rel in self.payload():
            a, b = os.path.join(self.root, rel), os.path.join(root, rel)
            if not os.path.isfile(b) or os.path.getsize(a) != os.path.getsize(b):
                return rel
            with open(a, 'rb') as x, open(b, 'rb') as y:
                while True:
                    u, v = x.read(4 * MiB), y.read(4 * MiB)
                    if u != v:
                        return rel
                    if not u:
                        break
        return None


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
        self.proc = Proc(['opentracker', '-i', '127.0.0.1', '-p', str(self.port), '-P',
                          str(self.port), '-d', '/', '-u', 'nobody', '-w', self.whitelist],
                         self.log)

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
        import re
        import urllib.parse
        import urllib.request
        url = 'http://127.0.0.1:%d/scrape?info_hash=%s' % (
            self.port, urllib.parse.quote_from_bytes(info_hash))
        try:
            with urllib.request.urlopen(url, timeout=5) as r:
                m = re.search(rb'10:downloadedi(\d+)e', r.read())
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


# ---- aria2c ---------------------------------------------------------------------------------
ARIA = ['aria2c', '--enable-dht=false', '--enable-dht6=false', '--bt-enable-lpd=false',
        '--enable-peer-exchange=false', '--disable-ipv6=true', '--bt-require-crypto=false',
        '--file-allocation=none', '--summary-interval=0', '--console-log-level=warn',
        '--bt-stop-timeout=0', '--follow-torrent=false', '--auto-save-interval=0']


def aria_seed(torrent, folder, ip, port, extra=()):
    return ARIA + ['--dir=' + folder, '--listen-port=%d' % port, '--interface=' + ip,
                   '--seed-ratio=0.0', '--seed-time=30', '--check-integrity=true'] + \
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
    import libtorrent as lt
    with open(pieces_file) as f:
        held = {int(x) for x in f.read().split()}
    ip = listen.rsplit(':', 1)[0]
    s = lt.session({
        'listen_interfaces': listen, 'outgoing_interfaces': ip,
        'enable_dht': False, 'enable_lsd': False, 'enable_upnp': False, 'enable_natpmp': False,
        'enable_outgoing_utp': False, 'enable_incoming_utp': False,
        'out_enc_policy': lt.enc_policy.disabled, 'in_enc_policy': lt.enc_policy.disabled,
        'allowed_enc_level': lt.enc_level.plaintext, 'allow_multiple_connections_per_ip': True,
        'ssrf_mitigation': False, 'alert_mask': lt.alert.category_t.all_categories,
    })
    ti = lt.torrent_info(torrent)
    p = lt.add_torrent_params()
    p.ti = ti
    p.save_path = folder
    p.piece_priorities = [1 if i in held else 0 for i in range(ti.num_pieces())]
    p.flags |= lt.torrent_flags.disable_dht | lt.torrent_flags.disable_lsd | \
        lt.torrent_flags.disable_pex
    h = s.add_torrent(p)
    print('listening', s.listen_port(), flush=True)
    quit = []
    signal.signal(signal.SIGTERM, lambda *a: quit.append(1))
    start, ready = time.time(), False
    while time.time() - start < seconds and not quit:
        for al in s.pop_alerts():
            if isinstance(al, (lt.peer_connect_alert, lt.peer_disconnected_alert,
                               lt.hash_failed_alert, lt.peer_error_alert)):
                print('alert', type(al).__name__, al.message(), flush=True)
        st = h.status()
        if not ready and st.state not in (lt.torrent_status.checking_files,
                                          lt.torrent_status.checking_resume_data):
            have = sum(1 for i in range(ti.num_pieces()) if h.have_piece(i))
            print('checked have %d of %d wanted %d' % (have, ti.num_pieces(), len(held)), flush=True)
            ready = True
        time.sleep(0.1)
    print('uploaded', h.status().total_payload_upload, flush=True)
    s.remove_torrent(h)


def lt_get_timed(torrent, folder, listen, peer, seconds=120):
    return [LT_PY, os.path.abspath(__file__), 'lt-get-timed', torrent, folder, listen, peer,
            str(seconds)]


def _lt_get_timed_main(torrent, folder, listen, peer, seconds):
    """Downloads from one dialled peer and prints, in seconds since the start, when 2 % of the
    payload had come ("at2"), and when the torrent finished ("finished T BYTES")."""
    import libtorrent as lt
    ip = listen.rsplit(':', 1)[0]
    s = lt.session({
        'listen_interfaces': listen, 'outgoing_interfaces': ip,
        'enable_dht': False, 'enable_lsd': False, 'enable_upnp': False, 'enable_natpmp': False,
        'enable_outgoing_utp': False, 'enable_incoming_utp': False,
        'out_enc_policy': lt.enc_policy.disabled, 'in_enc_policy': lt.enc_policy.disabled,
        'allowed_enc_level': lt.enc_level.plaintext, 'allow_multiple_connections_per_ip': True,
        'ssrf_mitigation': False,
    })
    ti = lt.torrent_info(torrent)
    p = lt.add_torrent_params()
    p.ti = ti
    p.save_path = folder
    p.flags |= lt.torrent_flags.disable_dht | lt.torrent_flags.disable_lsd | \
        lt.torrent_flags.disable_pex
    h = s.add_torrent(p)
    t0 = time.monotonic()
    pip, pport = peer.rsplit(':', 1)
    h.connect_peer((pip, int(pport)))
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


class Program:
    """A copy of the program in its own folder with one torrent in TorrentInfo.dat.

    The record layout and Setting.dat come from test_restore_folder.py."""

    def __init__(self, work, fx, torrent_path, port=None):
        import test_restore_folder as rf
        self.rf, self.fx = rf, fx
        self.dir = os.path.join(work, 'prog')
        self.sysf = os.path.join(self.dir, 'Kestavine', 'SysFiles')
        self.files = os.path.join(self.dir, 'Kestavine', 'TorrentFiles')
        os.makedirs(self.sysf, exist_ok=True)
        os.makedirs(self.files, exist_ok=True)
        self.exe = os.path.join(self.dir, 'kestavine')
        if not os.path.exists(self.exe):
            shutil.copy2(PROGRAM, self.exe)
        self.port = port or free_port()
        rf.write(os.path.join(self.sysf, 'Setting.dat'), rf.settings_bytes(self.port))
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
        rec = self.rf.record(self.kept, fx.info_hash().hex(), fx.name,
                             '?Portable\\Kestavine/TorrentFiles/' + fx.name + '/', state, bits,
                             fx.pieces, done, done * 1000 // fx.total, fx.total)
        self.rf.write(os.path.join(self.sysf, 'TorrentInfo.dat'), self.rf.info_file([rec]))

    def start(self):
        env = dict(os.environ, QT_QPA_PLATFORM='offscreen')
        self.proc = Proc([self.exe], self.log, cwd=self.dir, env=env)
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
        recs = self.rf.read_records(os.path.join(self.sysf, 'TorrentInfo.dat'))
        state, bits, pieces, done, _ = recs[self.fx.name]
        held = {i for i in range(self.fx.pieces) if bits[i >> 3] >> (i & 7) & 1}
        return state, held, pieces, done


if __name__ == '__main__' and len(sys.argv) == 7 and sys.argv[1] == 'lt-partial':
    _lt_partial_main(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], float(sys.argv[6]))
if __name__ == '__main__' and len(sys.argv) == 7 and sys.argv[1] == 'lt-get-timed':
    _lt_get_timed_main(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], float(sys.argv[6]))
