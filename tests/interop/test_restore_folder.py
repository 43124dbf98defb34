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
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvinterop as kv  # noqa: E402
from kvinterop import info_file, read_records, record, write  # noqa: E402

PIECE = 16384


def data(n, seed):
    return bytes(((i * 31 + seed * 7 + i // 251) & 0xFF) for i in range(n))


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
        d = {"name": self.name, "piece length": PIECE, "pieces": hashes}
        if self.multi:
            d["files"] = [{"length": len(b), "path": path} for path, b in self.files]
        else:
            d["length"] = self.total()
        return kv.bencode(d)

    def bytes(self):
        return b"d8:announce" + kv.bencode(self.trackers[0]) + b"4:info" + self.info() + b"e"

    def key(self):
        return hashlib.sha1(self.info()).hexdigest()


def run_once(prog, folder, port, env, log_path, check):
    """Starts the program, lets the restore run, ends it with SIGTERM; True when it ended."""
    p = kv.Proc([prog], log_path, cwd=folder, env=env)
    try:
        check(kv.wait_for(lambda: port in kv.listening_ports(p.pid), 15), f"listens on {port}")
        time.sleep(3)  # the restore reads four small copies
        check(p.alive(), "still runs after the restore")
        rc = p.end(seconds=30)
        if rc is None:
            check(False, "ended within 30 s of SIGTERM")
            return False
        check(rc == 0, f"exit status 0 (got {rc})")
        return True
    finally:
        p.kill()


def main():
    if not kv.BUILD or not os.access(kv.PROGRAM, os.X_OK):
        kv.skip("no built program at " + kv.PROGRAM)
    env = kv.program_env()
    check = kv.Checks()

    tmp = tempfile.mkdtemp(prefix="kv-restore-")
    try:
        prog_dir = os.path.join(tmp, "one", "prog")
        files = os.path.join(prog_dir, "Kestavine", "TorrentFiles")
        port = kv.free_port("0.0.0.0")
        _, sysf = kv.program_folder(prog_dir, port)

        closed = f"http://127.0.0.1:{kv.free_port('0.0.0.0')}/announce"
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
        if check.failures:
            kv.dump_logs([log_path], 3000)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    check.finish()


if __name__ == "__main__":
    main()
