#!/usr/bin/env python3
"""Our .torrent reader, writer, check and creator against unrelated tools from Debian.

- Files made by mktorrent, transmission-create and libtorrent (Python binding) load with the same
  info hash, name, files, sizes, piece length and piece count those tools report, and our data
  check verifies them completely against the source data.
- Torrents we create (and torrents we rewrite) load in libtorrent and transmission-show with the
  same info hash and layout, and libtorrent verifies them complete against the source data.

Drives our code through tools/kvtorrent. Skips cleanly when a tool is missing. Loopback only.
"""
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kvinterop import BUILD, bdecode, have_libtorrent  # noqa: E402
from kvinterop import LT_PY as SYSTEM_PYTHON  # noqa: E402  (the only python with libtorrent)

KVTORRENT = os.path.join(BUILD, "tools", "kvtorrent")

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def run(args, ok_codes=(0,)):
    p = subprocess.run(args, capture_output=True, text=True, timeout=300)
    if p.returncode not in ok_codes:
        raise RuntimeError("%s -> %d\n%s%s" % (" ".join(args), p.returncode, p.stdout, p.stderr))
    return p.stdout


def have(tool):
    return shutil.which(tool) is not None


def info_hash_of(path):
    data = open(path, "rb").read()
    # Walk the top dictionary to find where the value of "info" starts and ends.
    i = 1
    while data[i:i + 1] != b"e":
        key, i = bdecode(data, i)
        start = i
        _, i = bdecode(data, i)
        if key == b"info":
            return hashlib.sha1(data[start:i]).hexdigest()
    return None


def ours(path):
    out = {"files": []}
    for line in run([KVTORRENT, "show", path], ok_codes=(0, 1)).splitlines():
        key, _, value = line.partition(" ")
        if key == "file":
            size, _, p = value.partition(" ")
            out["files"].append((p, int(size)))
        else:
            out[key] = value
    return out


def transmission_show(path):
    out = {}
    for line in run(["transmission-show", path]).splitlines():
        line = line.strip()
        for key in ("Hash", "Name", "Piece Count"):
            if line.startswith(key + ":"):
                out[key] = line.split(":", 1)[1].strip()
    return out


LT_HELPER = r"""
import json, sys, time
import libtorrent as lt
req = json.loads(sys.stdin.read())
res = {}
for c in req.get("create", []):
    fs = lt.file_storage()
    lt.add_files(fs, c["source"])
    t = lt.create_torrent(fs, c["piece"], lt.create_torrent.v1_only)
    t.add_tracker("http://127.0.0.1:6969/announce")
    lt.set_piece_hashes(t, c["parent"])
    open(c["out"], "wb").write(lt.bencode(t.generate()))
for path in req.get("read", []):
    ti = lt.torrent_info(path)
    fs = ti.files()
    res[path] = {"infohash": str(ti.info_hash()), "name": ti.name(), "piece_length": ti.piece_length(),
                 "num_pieces": ti.num_pieces(), "total": ti.total_size(), "multi": fs.num_files() > 1 or
                 "/" in fs.file_path(0),
                 "files": [[fs.file_path(i), fs.file_size(i)] for i in range(fs.num_files())]}
checks = req.get("check", [])
if checks:
    ses = lt.session({"listen_interfaces": "127.0.0.1:0", "enable_dht": False, "enable_lsd": False,
                      "enable_upnp": False, "enable_natpmp": False, "alert_mask": 0,
                      "outgoing_interfaces": "127.0.0.1"})
    handles = {}
    for c in checks:
        p = lt.add_torrent_params()
        p.ti = lt.torrent_info(c["torrent"])
        p.save_path = c["save"]
        handles[c["torrent"]] = ses.add_torrent(p)
    deadline = time.time() + 120
    while time.time() < deadline:
        states = [h.status() for h in handles.values()]
        if all(s.state not in (lt.torrent_status.checking_files, lt.torrent_status.checking_resume_data,
                               lt.torrent_status.allocating) and s.has_metadata for s in states) and \
           all(s.is_seeding or s.num_pieces < s.torrent_file.num_pieces() for s in states):
            break
        time.sleep(0.1)
    for path, h in handles.items():
        s = h.status()
        res.setdefault(path, {})["verified"] = s.num_pieces
        res[path]["seeding"] = bool(s.is_seeding)
print(json.dumps(res))
"""


def libtorrent(request):
    p = subprocess.run([SYSTEM_PYTHON, "-c", LT_HELPER], input=json.dumps(request), capture_output=True,
                       text=True, timeout=300)
    if p.returncode != 0:
        raise RuntimeError("libtorrent helper failed:\n" + p.stderr)
    return json.loads(p.stdout)


def make_data(root):
    rnd = random.Random(1234)
    def blob(path, n):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(rnd.randbytes(n))
    blob(os.path.join(root, "single.bin"), 3 * 1024 * 1024 + 123)
    m = os.path.join(root, "multi")
    blob(os.path.join(m, "a.bin"), 100000)
    blob(os.path.join(m, "sub", "b.bin"), 70000)
    blob(os.path.join(m, "empty.txt"), 0)
    blob(os.path.join(m, "sub2", "deep", "c.bin"), 1234567)
    blob(os.path.join(m, "tiny"), 5)
    blob(os.path.join(m, "Файл с пробелом.dat"), 65536)


def compare_with_reference(label, path, ref_lt, src):
    o = ours(path)
    check(o.get("code") == "0", "%s: our reader refused it (%s)" % (label, o.get("error", "")))
    if o.get("code") != "0":
        return
    check(o["infohash"] == info_hash_of(path), "%s: info hash differs from SHA-1 of the info slice" % label)
    if have("transmission-show"):
        t = transmission_show(path)
        check(o["infohash"] == t.get("Hash"), "%s: info hash %s, transmission-show %s" % (label, o["infohash"], t.get("Hash")))
        check(o["name"] == t.get("Name"), "%s: name %s, transmission-show %s" % (label, o["name"], t.get("Name")))
        check(o["piece_count"] == t.get("Piece Count"), "%s: piece count vs transmission-show" % label)
    if ref_lt is not None:
        check(o["infohash"] == ref_lt["infohash"], "%s: info hash %s, libtorrent %s" % (label, o["infohash"], ref_lt["infohash"]))
        check(o["name"] == ref_lt["name"], "%s: name vs libtorrent" % label)
        check(int(o["piece_length"]) == ref_lt["piece_length"], "%s: piece length vs libtorrent" % label)
        check(int(o["piece_count"]) == ref_lt["num_pieces"], "%s: piece count vs libtorrent" % label)
        check(int(o["total_size"]) == ref_lt["total"], "%s: total size vs libtorrent" % label)
        prefix = ref_lt["name"] + "/"
        ref_files = [(p[len(prefix):] if o["multifile"] == "1" and p.startswith(prefix) else p, n)
                     for p, n in ref_lt["files"]]
        check(o["files"] == ref_files, "%s: files %s, libtorrent %s" % (label, o["files"], ref_files))
    # Our add-time check over the tool's torrent and the source data.
    out = run([KVTORRENT, "check", path, src], ok_codes=(0, 2))
    check("verified_bytes %s" % o["total_size"] in out, "%s: our check did not verify everything:\n%s" % (label, out))


def main():
    if not os.access(KVTORRENT, os.X_OK):
        print("skipped: kvtorrent is not built (%s)" % KVTORRENT)
        return 0
    tools = {"mktorrent": have("mktorrent"), "transmission-create": have("transmission-create"),
             "libtorrent": have_libtorrent()}
    if not any(tools.values()):
        print("skipped: none of mktorrent, transmission-create, python3-libtorrent is installed")
        return 0
    for name, ok in tools.items():
        if not ok:
            print("note: %s missing, its part is skipped" % name)
    work = tempfile.mkdtemp(prefix="kv-interop-torrent-")
    try:
        src = os.path.join(work, "src")
        make_data(src)
        single, multi = os.path.join(src, "single.bin"), os.path.join(src, "multi")
        made = []  # (label, torrent path)
        ann = "http://127.0.0.1:6969/announce"
        if tools["mktorrent"]:
            for label, target, exp in (("mktorrent single", single, 16), ("mktorrent multi", multi, 15)):
                out = os.path.join(work, label.replace(" ", "-") + ".torrent")
                run(["mktorrent", "-a", ann, "-l", str(exp), "-o", out, target])
                made.append((label, out))
        if tools["transmission-create"]:
            for label, target, kib in (("transmission single", single, 32), ("transmission multi", multi, 16)):
                out = os.path.join(work, label.replace(" ", "-") + ".torrent")
                run(["transmission-create", "-t", ann, "-s", str(kib), "-o", out, target])
                made.append((label, out))
        if tools["libtorrent"]:
            creates = []
            for label, target, piece in (("libtorrent single", single, 65536), ("libtorrent multi", multi, 16384)):
                out = os.path.join(work, label.replace(" ", "-") + ".torrent")
                creates.append({"source": target, "parent": src, "piece": piece, "out": out})
                made.append((label, out))
            libtorrent({"create": creates})

        # Ours: created with automatic and with a chosen piece length, and rewritten copies.
        ours_made = []
        for label, target, extra in (("kestavine single", single, []), ("kestavine multi", multi, ["-d"]),
                                     ("kestavine multi 32k", multi, ["-d", "-l", "32768", "-p"])):
            out = os.path.join(work, label.replace(" ", "-") + ".torrent")
            run([KVTORRENT, "create"] + extra + ["-t", ann, "-t", "udp://127.0.0.1:6969/announce",
                                                 "-b", "Kestavine__1.2", target, out])
            ours_made.append((label, out))
        for label, path in list(made[:2]):
            out = os.path.join(work, "rewritten-" + os.path.basename(path))
            run([KVTORRENT, "rewrite", path, out])
            ours_made.append(("rewritten " + label, out))

        everything = made + ours_made
        ref = libtorrent({"read": [p for _, p in everything]}) if tools["libtorrent"] else {}
        for label, path in everything:
            compare_with_reference(label, path, ref.get(path), src)
        for label, path in ours_made:
            if label.startswith("rewritten "):
                original = dict(made)[label[len("rewritten "):]]
                check(ours(path)["infohash"] == ours(original)["infohash"], "%s: rewrite changed the info hash" % label)

        if tools["libtorrent"]:
            # libtorrent checks the data of our torrents and must find every piece.
            res = libtorrent({"check": [{"torrent": p, "save": src} for _, p in ours_made]})
            for label, path in ours_made:
                r = res.get(path, {})
                total = ref[path]["num_pieces"] if path in ref else -1
                check(r.get("verified") == total and r.get("seeding"),
                      "%s: libtorrent verified %s of %s pieces" % (label, r.get("verified"), total))
        else:
            print("note: libtorrent missing, our torrents were not verified by another client")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("ok: %d foreign and %d own torrents agree" % (len(made), len(ours_made)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
