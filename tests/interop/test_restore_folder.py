#!/usr/bin/env python3
"""Start-up restore of a program folder prepared by hand, run by the real program.

The folder holds Setting.dat, a TorrentInfo.dat written byte by byte, kept .torrent copies in
SysFiles and data in TorrentFiles:
- Alpha (multi-file, complete, seeding) and Delta (single file renamed when it was added) come
  back seeding with every piece;
- Beta's file was cut short: it ends as "Ошибка." (state 5) with no piece lost from the record;
- Gamma's kept copy does not parse: the warning box comes (answered by the shutdown) and its
  saved values stay as they were.
Then the whole program folder is moved elsewhere: every torrent is found again through the
portable save folders, in the same states, with no recheck (Alpha's data is wrong byte-wise but of
the right size, so a recheck would show)."""
import hashlib
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

PIECE = 16384


def skip(why):
    print("skipped: " + why)
    sys.exit(0)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def listening(pid, port):
    try:
        inodes = set()
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
        with open(f"/proc/{pid}/net/tcp") as f:
            rows = f.read().splitlines()[1:]
    except OSError:
        return False
    for row in rows:
        cols = row.split()
        if len(cols) > 9 and cols[3] == "0A" and cols[9] in inodes and \
                int(cols[1].split(":")[1], 16) == port:
            return True
    return False


def wait_for(cond, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def data(n, seed):
    return bytes(((i * 31 + seed * 7 + i // 251) & 0xFF) for i in range(n))


def benc_str(b):
    if isinstance(b, str):
        b = b.encode()
    return str(len(b)).encode() + b":" + b


def benc_int(v):
    return b"i" + str(v).encode() + b"e"


class Torrent:
    def __init__(self, name, files, multi, trackers):
        self.name, self.files, self.multi, self.trackers = name, files, multi, trackers

    def stream(self):
        return b"".join(b for _, b in self.files)

    def total(self):
        return len(self.stream())

    def pieces(self):
        return (self.total() + PIECE - 1) // PIECE

    def info(self):
        s = self.stream()
        hashes = b"".join(hashlib.sha1(s[o:o + PIECE]).digest() for o in range(0, len(s), PIECE))
        out = b"d"
        if self.multi:
            out += b"5:filesl"
            for path, b in self.files:
                out += b"d6:length" + benc_int(len(b)) + b"4:pathl" + \
                    b"".join(benc_str(c) for c in path) + b"ee"
            out += b"e"
        else:
            out += b"6:length" + benc_int(self.total())
        out += b"4:name" + benc_str(self.name) + b"12:piece length" + benc_int(PIECE) + \
            b"6:pieces" + benc_str(hashes) + b"e"
        return out

    def bytes(self):
        return b"d8:announce" + benc_str(self.trackers[0]) + b"4:info" + self.info() + b"e"

    def key(self):
        return hashlib.sha1(self.info()).hexdigest()


def text(s):
    b = s.encode() if isinstance(s, str) else s
    return struct.pack("<i", len(b)) + b


def record(file, key, name, save, state, bits, pieces, done, progress, total, renamed=""):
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


def read_records(path):
    """{name: (state, bitfield, pieces, done, save)} of a TorrentInfo.dat."""
    with open(path, "rb") as f:
        b = f.read()
    assert zlib.crc32(b[:-4]) == struct.unpack("<I", b[-4:])[0], "trailer CRC"
    count = struct.unpack_from("<i", b, 48)[0]
    p, out = 52, {}
    for _ in range(count):
        r = struct.unpack_from("<i", b, p)[0]
        q = p + 8
        texts = []
        for _ in range(5):
            n = struct.unpack_from("<i", b, q)[0]
            texts.append(b[q + 4:q + 4 + n].decode())
            q += 4 + n
        q += 44
        n = struct.unpack_from("<i", b, q)[0]
        bits = b[q + 4:q + 5 + n]
        q += 5 + n
        pieces, done, state = struct.unpack_from("<iqb", b, q)
        out[texts[2]] = (state, bits, pieces, done, texts[4])
        p += r
    return out


def settings_bytes(port):
    lines = ["Pos = 0", "[Misc]", "MinimazeTray = 1", "CloseTray = 0", "BalloonTray = 0",
             "HideShowTray = 1", "[Lan]", f"Port = {port}", "RandomPort = 0", "MaxConnect = 100",
             "MaxPeer = 20", "SlotTorrent = 4", "[Torrent]", "MaxActiveTorrent = 100",
             "MaxLoad = 4", "SerialLoadPiece = 0"]
    return b"\xef\xbb\xbf\r\n" + "".join(l + "\r\n" for l in lines).encode()


def write(path, b):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b)


def run_once(prog, folder, port, env, log_path, check):
    """Starts the program, lets the restore run, ends it with SIGTERM; True when it ended."""
    with open(log_path, "ab") as log:
        p = subprocess.Popen([prog], cwd=folder, env=env, stdout=log, stderr=subprocess.STDOUT)
        try:
            check(wait_for(lambda: listening(p.pid, port), 15), f"listens on {port}")
            time.sleep(3)  # the restore reads four small copies
            check(p.poll() is None, "still runs after the restore")
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                check(False, "ended within 30 s of SIGTERM")
                return False
            check(p.returncode == 0, f"exit status 0 (got {p.returncode})")
            return True
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()


def main():
    build = os.environ.get("KESTAVINE_BUILD", "")
    program = os.path.join(build, "kestavine")
    if not build or not os.access(program, os.X_OK):
        skip("no built program at " + program)
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)
            print("FAIL: " + what)

    tmp = tempfile.mkdtemp(prefix="kv-restore-")
    try:
        prog_dir = os.path.join(tmp, "one", "prog")
        sysf = os.path.join(prog_dir, "Kestavine", "SysFiles")
        files = os.path.join(prog_dir, "Kestavine", "TorrentFiles")
        os.makedirs(sysf)
        os.makedirs(files)
        shutil.copy2(program, os.path.join(prog_dir, "kestavine"))
        port = free_port()
        write(os.path.join(sysf, "Setting.dat"), settings_bytes(port))

        closed = f"http://127.0.0.1:{free_port()}/announce"
        alpha = Torrent("Alpha", [(["x.bin"], data(20000, 1)), (["sub", "y.bin"], data(15000, 2))],
                        True, [closed])
        beta = Torrent("b.bin", [(["b.bin"], data(40000, 3))], False, [closed])
        delta = Torrent("orig.bin", [(["orig.bin"], data(10000, 4))], False, [closed])
        gamma = Torrent("g.bin", [(["g.bin"], data(100, 5))], False, [closed])
        write(os.path.join(sysf, "Alpha.torrent"), alpha.bytes())
        write(os.path.join(sysf, "Beta.torrent"), beta.bytes())
        write(os.path.join(sysf, "Delta.torrent"), delta.bytes())
        write(os.path.join(sysf, "Gamma.torrent"), b"this is not a torrent")
        # Alpha: right sizes, wrong bytes in its first file: only a recheck could tell.
        write(os.path.join(files, "Alpha", "x.bin"), data(20000, 9))
        write(os.path.join(files, "Alpha", "sub", "y.bin"), alpha.files[1][1])
        write(os.path.join(files, "b.bin"), beta.files[0][1][:30000])
        write(os.path.join(files, "mine.bin"), delta.files[0][1])

        portable = "?Portable\\Kestavine/TorrentFiles/"
        recs = [
            record("Alpha.torrent", alpha.key(), "Alpha", portable + "Alpha/", 2, [0x07, 0], 3,
                   35000, 1000, alpha.total()),
            record("Beta.torrent", beta.key(), "Beta", portable, 1, [0x03, 0], 3, 32768, 819,
                   beta.total()),
            record("Delta.torrent", delta.key(), "Delta", portable, 2, [0x01, 0], 1, 10000, 1000,
                   delta.total(), renamed="mine.bin"),
            record("Gamma.torrent", gamma.key(), "Gamma", portable, 4, [0x01, 0], 1, 100, 1000,
                   gamma.total()),
        ]
        write(os.path.join(sysf, "TorrentInfo.dat"), info_file(recs))

        expected = {
            "Alpha": (2, bytes([0x07, 0]), 3, 35000),
            "Beta": (5, bytes([0x03, 0]), 3, 32768),
            "Delta": (2, bytes([0x01, 0]), 1, 10000),
            "Gamma": (4, bytes([0x01, 0]), 1, 100),
        }
        log_path = os.path.join(tmp, "program.log")
        for where in ("prepared folder", "moved folder"):
            prog = os.path.join(prog_dir, "kestavine")
            if not run_once(prog, prog_dir, port, env, log_path, lambda ok, w: check(ok, f"{where}: {w}")):
                break
            got = read_records(os.path.join(sysf, "TorrentInfo.dat"))
            for name, (state, bits, pieces, done) in expected.items():
                if name not in got:
                    check(False, f"{where}: {name} kept in TorrentInfo.dat")
                    continue
                g = got[name]
                check(g[0] == state, f"{where}: {name} state {state} (got {g[0]})")
                check(g[1] == bits and g[2] == pieces and g[3] == done,
                      f"{where}: {name} pieces kept {bits.hex()}/{pieces}/{done} "
                      f"(got {g[1].hex()}/{g[2]}/{g[3]})")
                check(g[4].startswith("?Portable\\"), f"{where}: {name} save folder portable "
                      f"(got {g[4]!r})")
            # Move the whole program folder to another path and start again.
            new_dir = os.path.join(tmp, "two", "deeper", "prog")
            if where == "prepared folder":
                os.makedirs(os.path.dirname(new_dir))
                os.rename(prog_dir, new_dir)
                prog_dir = new_dir
                sysf = os.path.join(prog_dir, "Kestavine", "SysFiles")
        if failures:
            with open(log_path, "rb") as f:
                print("--- program log\n" + f.read().decode(errors="replace")[-3000:])
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    if failures:
        print(f"{len(failures)} check(s) failed")
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
