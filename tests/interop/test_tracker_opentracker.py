#!/usr/bin/env python3
"""The client's announces against Debian's opentracker on 127.0.0.1, over HTTP and UDP.

A second client (a raw announce from this script) checks what the tracker learned from ours:
"started" registers us, "completed" makes us a seeder, "stopped" removes us, and the peer the
tracker returns to us reaches the torrent's known peers.
"""
import hashlib
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvinterop as kv  # noqa: E402
from kvinterop import bdecode, skip  # noqa: E402

OUR_PORT = 7101
OTHER_PORT = 7102


def compact(blob):
    return {"%d.%d.%d.%d:%d" % struct.unpack(">BBBBH", blob[k:k + 6]) for k in range(0, len(blob) - 5, 6)}


class Other:
    """The second client, announcing from 127.0.0.1:OTHER_PORT as a leecher."""

    def __init__(self, tracker_port, info_hash):
        self.port = tracker_port
        self.hash = info_hash
        self.peer_id = b"-PY0001-" + bytes(random.choice(b"0123456789abcdef") for _ in range(12))

    def http(self, event=None):
        q = {"info_hash": self.hash, "peer_id": self.peer_id, "port": OTHER_PORT, "uploaded": 0,
             "downloaded": 0, "left": 100, "compact": 1, "numwant": 50}
        if event:
            q["event"] = event
        url = "http://127.0.0.1:%d/announce?%s" % (self.port, urllib.parse.urlencode(q, quote_via=urllib.parse.quote))
        body = urllib.request.urlopen(url, timeout=10).read()
        d, _ = bdecode(body)
        if b"failure reason" in d:
            raise RuntimeError(d[b"failure reason"])
        return d.get(b"complete", 0), compact(d.get(b"peers", b""))

    def udp(self, event=None):
        ev = {None: 0, "completed": 1, "started": 2, "stopped": 3}[event]
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(5)
        s.connect(("127.0.0.1", self.port))
        tid = random.randrange(1 << 31)
        s.send(struct.pack(">QII", 0x41727101980, 0, tid))
        action, rtid, conn = struct.unpack(">IIQ", s.recv(2048)[:16])
        assert action == 0 and rtid == tid
        s.send(struct.pack(">QII20s20sQQQIIIiH", conn, 1, tid, self.hash, self.peer_id, 0, 100, 0,
                           ev, 0, 7, 50, OTHER_PORT))
        reply = s.recv(4096)
        s.close()
        action, rtid, interval, leechers, seeders = struct.unpack(">IIIII", reply[:20])
        assert action == 1, reply
        return seeders, compact(reply[20:])


class Ours:
    """Our exchange, driven through tools/kvannounce one command at a time."""

    def __init__(self, tool, url, info_hash):
        self.p = subprocess.Popen([tool, "--url", url, "--hash", info_hash.hex(), "--port", str(OUR_PORT)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def send(self, event):
        self.p.stdin.write(event + "\n")
        self.p.stdin.flush()
        line = self.p.stdout.readline().rstrip("\n")
        head, _, status = line.partition(" status=")
        out = dict(kv.split("=", 1) for kv in head.split(" "))
        out["status"] = status
        return out

    def close(self):
        try:
            self.p.stdin.write("quit\n")
            self.p.stdin.close()
        except OSError:
            pass
        self.p.wait(timeout=10)


def check(cond, what):
    if not cond:
        print("FAIL: " + what)
        sys.exit(1)
    print("ok: " + what)


def run_transport(tool, port, scheme, info_hash):
    url = "%s://127.0.0.1:%d/announce" % (scheme, port)
    other = Other(port, info_hash)
    announce = other.udp if scheme == "udp" else other.http
    me = "127.0.0.1:%d" % OUR_PORT
    them = "127.0.0.1:%d" % OTHER_PORT
    announce("started")
    ours = Ours(tool, url, info_hash)
    try:
        r = ours.send("started")
        check(r["status"] == "" and r["failed"] == "0" and r["ack"] == "1" and r["pending"] == "0",
              scheme + ": started accepted " + str(r))
        check(them in r["peers"].split(","), scheme + ": the returned peer reached the known peers")
        check(me not in r["peers"].split(","), scheme + ": our own entry is not a known peer")
        _, peers = announce()
        check(me in peers, scheme + ": a second client sees our address")
        r = ours.send("none")
        check(r["status"] == "" and int(r["interval"]) >= 60 and r["countdown"] == r["interval"],
              scheme + ": the regular announce follows the tracker's interval " + str(r))
        seeders, _ = announce()
        check(seeders == 0, scheme + ": no seeder before completed")
        r = ours.send("completed")
        check(r["status"] == "" and r["failcount"] == "0", scheme + ": completed sent")
        seeders, peers = announce()
        check(seeders == 1 and me in peers, scheme + ": completed reached the tracker")
        r = ours.send("stopped")
        check(r["status"] == "" and r["ack"] == "2", scheme + ": stopped accepted")
        seeders, peers = announce()
        check(seeders == 0 and me not in peers, scheme + ": stopped reached the tracker")
    finally:
        ours.close()
        announce("stopped")


def main():
    ot = shutil.which("opentracker")
    if not ot:
        skip("opentracker not installed")
    build = os.environ.get("KESTAVINE_BUILD", "")
    tool = os.path.join(build, "tools", "kvannounce")
    if not os.access(tool, os.X_OK):
        skip("kvannounce not built")
    hashes = {s: hashlib.sha1(("kestavine interop " + s).encode()).digest() for s in ("http", "udp")}
    work = tempfile.mkdtemp(prefix="kv-ot-")
    tracker = kv.OpenTracker(work, hashes.values())
    port = tracker.port
    try:
        try:
            tracker.start()
        except RuntimeError:
            skip("opentracker did not start")
        deadline = time.time() + 10
        # The whitelist is loaded in the background after the ports open.
        while True:
            try:
                Other(port, hashes["http"]).http()
                break
            except RuntimeError:
                if time.time() > deadline:
                    skip("opentracker did not load its whitelist")
                time.sleep(0.1)
        run_transport(tool, port, "http", hashes["http"])
        run_transport(tool, port, "udp", hashes["udp"])
    finally:
        tracker.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("passed")


if __name__ == "__main__":
    main()
