#!/usr/bin/env python3
"""The program's life as a user sees it: a copy of the built program in a fresh folder makes its
folders and listens on its port; a second start of the same file ends at once; a copy at another
path runs on its own; SIGTERM saves the torrent list and ends with status 0."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


def skip(why):
    print("skipped: " + why)
    sys.exit(0)


def wait_for(cond, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = cond()
        if value:
            return value
        time.sleep(0.05)
    return cond()


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def listening_ports(pid):
    """TCP ports the process listens on (IPv4), from /proc."""
    inodes = set()
    try:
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
        return set()
    ports = set()
    for row in rows:
        cols = row.split()
        if len(cols) > 9 and cols[3] == "0A" and cols[9] in inodes:
            ports.add(int(cols[1].split(":")[1], 16))
    return ports


def settings_bytes(port):
    lines = ["Pos = 0", "[Misc]", "MinimazeTray = 1", "CloseTray = 0", "BalloonTray = 1",
             "HideShowTray = 1", "[Lan]", f"Port = {port}", "RandomPort = 0", "MaxConnect = 100",
             "MaxPeer = 20", "SlotTorrent = 4", "[Torrent]", "MaxActiveTorrent = 100",
             "MaxLoad = 4", "SerialLoadPiece = 0"]
    return b"\xef\xbb\xbf\r\n" + "".join(l + "\r\n" for l in lines).encode()


def tree(folder):
    out = []
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            p = os.path.join(root, name)
            st = os.lstat(p)
            out.append((p, st.st_size, st.st_mtime_ns))
    return sorted(out)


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

    tmp = tempfile.mkdtemp(prefix="kv-lifecycle-")
    procs = []
    try:
        # Copy A: a prepared Setting.dat names its port.
        dir_a = os.path.join(tmp, "a")
        sys_a = os.path.join(dir_a, "Kestavine", "SysFiles")
        os.makedirs(sys_a)
        prog_a = os.path.join(dir_a, "kestavine")
        shutil.copy2(program, prog_a)
        port_a = free_port()
        with open(os.path.join(sys_a, "Setting.dat"), "wb") as f:
            f.write(settings_bytes(port_a))
        log_a = open(os.path.join(tmp, "a.log"), "wb")
        a = subprocess.Popen([prog_a], cwd=tmp, env=env, stdout=log_a, stderr=subprocess.STDOUT)
        procs.append(a)
        check(wait_for(lambda: port_a in listening_ports(a.pid), 15),
              f"copy A listens on its port {port_a}")
        check(wait_for(lambda: os.path.isdir(os.path.join(dir_a, "Kestavine", "TorrentFiles")), 5),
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
        check(a.poll() is None, "copy A still runs after the second start")
        check(tree(dir_a) == before, "second start created or changed no file")

        # Copy B at another path: its own folders and a random port, next to A.
        dir_b = os.path.join(tmp, "b")
        os.makedirs(dir_b)
        prog_b = os.path.join(dir_b, "kestavine")
        shutil.copy2(program, prog_b)
        log_b = open(os.path.join(tmp, "b.log"), "wb")
        b = subprocess.Popen([prog_b], cwd=tmp, env=env, stdout=log_b, stderr=subprocess.STDOUT)
        procs.append(b)
        for sub in ("Kestavine", "Kestavine/SysFiles", "Kestavine/TorrentFiles"):
            check(wait_for(lambda: os.path.isdir(os.path.join(dir_b, sub)), 10),
                  f"copy B made {sub}/")
        ports_b = wait_for(lambda: {p for p in listening_ports(b.pid) if 40000 <= p <= 60000}, 15)
        check(bool(ports_b), "copy B listens on a random port in 40000..60000")
        time.sleep(0.5)
        check(b.poll() is None, "copy B runs on its own")
        check(a.poll() is None, "copy A still runs next to copy B")

        # SIGTERM: the same shutdown as a quit, status 0, the torrent list saved.
        for proc, folder, name in ((a, dir_a, "A"), (b, dir_b, "B")):
            if proc.poll() is not None:
                continue
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=10)
                check(proc.returncode == 0, f"copy {name} exit status 0 on SIGTERM "
                      f"(got {proc.returncode})")
            except subprocess.TimeoutExpired:
                check(False, f"copy {name} ended within 10 s of SIGTERM")
            check(os.path.isfile(os.path.join(folder, "Kestavine", "SysFiles", "TorrentInfo.dat")),
                  f"copy {name} wrote TorrentInfo.dat")
        log_a.close()
        log_b.close()
        if failures:
            for log in ("a.log", "b.log"):
                with open(os.path.join(tmp, log), "rb") as f:
                    print(f"--- {log}\n" + f.read().decode(errors="replace")[-3000:])
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(tmp, ignore_errors=True)

    if failures:
        print(f"{len(failures)} check(s) failed")
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
