#!/usr/bin/env python3
"""The program's life as a user sees it: a copy of the built program in a fresh folder makes its
folders and listens on its port; a second start of the same file ends at once; a copy at another
path runs on its own; SIGTERM saves the torrent list and ends with status 0."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvinterop as kv  # noqa: E402


def tree(folder):
    out = []
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            p = os.path.join(root, name)
            st = os.lstat(p)
            out.append((p, st.st_size, st.st_mtime_ns))
    return sorted(out)


def main():
    program = kv.PROGRAM
    if not kv.BUILD or not os.access(program, os.X_OK):
        kv.skip("no built program at " + program)

    env = kv.program_env()
    check = kv.Checks()

    tmp = tempfile.mkdtemp(prefix="kv-lifecycle-")
    procs = []
    try:
        # Copy A: a prepared Setting.dat names its port.
        dir_a = os.path.join(tmp, "a")
        port_a = kv.free_port("0.0.0.0")
        prog_a, _ = kv.program_folder(dir_a, port_a, torrent_files=False, balloon_tray=1)
        a = kv.Proc([prog_a], os.path.join(tmp, "a.log"), cwd=tmp, env=env)
        procs.append(a)
        check(kv.wait_for(lambda: port_a in kv.listening_ports(a.pid), 15),
              f"copy A listens on its port {port_a}")
        check(kv.wait_for(lambda: os.path.isdir(os.path.join(dir_a, "Kestavine", "TorrentFiles")), 5),
              "copy A made its TorrentFiles folder")

        # A second start of the same file hands over and ends at once, touching nothing.
        torrent = os.path.join(tmp, "x.torrent")
        with open(torrent, "wb") as f:
            f.write(b"d4:infod4:name1:xee")
        before = tree(dir_a)
        t0 = time.monotonic()
        try:
            second = subprocess.run([prog_a, torrent], cwd=tmp, env=env, timeout=10,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            elapsed = time.monotonic() - t0
            check(elapsed < 2.0, f"second start ended within 2 s (took {elapsed:.2f} s)")
            check(second.returncode == 0, f"second start exit status 0 (got {second.returncode})")
        except subprocess.TimeoutExpired:
            check(False, "second start ended")
        check(a.alive(), "copy A still runs after the second start")
        check(tree(dir_a) == before, "second start created or changed no file")

        # Copy B at another path: its own folders and a random port, next to A.
        dir_b = os.path.join(tmp, "b")
        os.makedirs(dir_b)
        prog_b = os.path.join(dir_b, "kestavine")
        shutil.copy2(program, prog_b)
        b = kv.Proc([prog_b], os.path.join(tmp, "b.log"), cwd=tmp, env=env)
        procs.append(b)
        for sub in ("Kestavine", "Kestavine/SysFiles", "Kestavine/TorrentFiles"):
            check(kv.wait_for(lambda: os.path.isdir(os.path.join(dir_b, sub)), 10),
                  f"copy B made {sub}/")
        ports_b = kv.wait_for(lambda: {p for p in kv.listening_ports(b.pid)
                                       if 40000 <= p <= 60000}, 15)
        check(bool(ports_b), "copy B listens on a random port in 40000..60000")
        time.sleep(0.5)
        check(b.alive(), "copy B runs on its own")
        check(a.alive(), "copy A still runs next to copy B")

        # SIGTERM: the same shutdown as a quit, status 0, the torrent list saved.
        for proc, folder, name in ((a, dir_a, "A"), (b, dir_b, "B")):
            if not proc.alive():
                continue
            rc = proc.end(signal.SIGTERM, 10)
            if rc is None:
                check(False, f"copy {name} ended within 10 s of SIGTERM")
            else:
                check(rc == 0, f"copy {name} exit status 0 on SIGTERM (got {rc})")
            check(os.path.isfile(os.path.join(folder, "Kestavine", "SysFiles", "TorrentInfo.dat")),
                  f"copy {name} wrote TorrentInfo.dat")
        if check.failures:
            kv.dump_logs([a.log, b.log], 3000)
    finally:
        for p in procs:
            p.kill()
        shutil.rmtree(tmp, ignore_errors=True)
    check.finish()


if __name__ == "__main__":
    main()
