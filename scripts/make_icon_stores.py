#!/usr/bin/env python3
"""Packs the program's embedded icon stores into a C++ source file.

Store 1 holds the 28 icons loaded as images 10..37, store 2 the 105 country flags in the order
of the flag table of the peers page, store 3 the file-type icons (below). Each store, unpacked,
is a run of records: a 32-bit little-endian length followed by that many bytes of a Windows icon
file (.ico whose entries are PNG images). The packed block is the 32-bit little-endian unpacked
size followed by the zlib-compressed records.

Sources (Debian packages, public domain): tango-icon-theme for stores 1 and 3, famfamfam-flag-png
for the flags (16x11, padded to 16x16). Icons or flags that are missing are drawn here instead, so
the build never depends on a picture being present.

Image numbers of store 1 (record k is image 10 + k):
  10 add torrent (tool bar)          24 stopped
  11 create torrent (tool bar)       25 error; also the log icon of file and data errors
  12 settings (tool bar)             26 being added
  13 start (tool bar)                27 page "Общая информация"
  14 pause (tool bar)                28 page "Трекеры"
  15 stop (tool bar)                 29 page "Пиры"
  16 remove from list (tool bar)     30 page "Файлы"
  17 tray icon and window icon       31 page "Части"
  18 port: incoming links seen       32 page "Скорость"
  19 downloading                     33 page "Лог"
  20 downloading, trackers failing   34 port: server failed to start
  21 seeding                         35 port: state not known yet
  22 seeding, trackers failing       36 folder (add dialog's file tree)
  23 paused                          37 warning: log warnings, failed saves, no incoming links

Flags of store 2: record k is flag k of the flag table of the peers page (0 the regional
providers' own flag, 1 ru, 2 by, 3 ua, ... 104 za; see STORE2 below). The package has no picture
for aq, je, su and yu, so those and flag 0 are drawn here (own_flag).

Store 3 holds the file-type icons the GUI shows where the desktop's icon theme has none for a type:
each real icon of tango's mimetypes folder as two records, first its names (UTF-8, separated by
blanks: its own freedesktop icon name, then the names the package's links give it), then its icon
file. The GUI finds an icon by the names of a type (see FILETYPES below).

Usage: make_icon_stores.py OUTPUT.cpp [--tango DIR] [--flags DIR]
"""

import argparse
import os
import struct
import sys
import zlib

TANGO = "/usr/share/icons/Tango"
FLAGS = "/usr/share/flags/countries/16x11"

TOOL = (16, 24)
SMALL = (16,)

# (image number, Tango icon, sizes)
STORE1 = [
    (10, "actions/document-open", TOOL),
    (11, "actions/document-new", TOOL),
    (12, "categories/preferences-system", TOOL),
    (13, "actions/media-playback-start", TOOL),
    (14, "actions/media-playback-pause", TOOL),
    (15, "actions/media-playback-stop", TOOL),
    (16, "actions/list-remove", TOOL),
    (17, "status/network-transmit-receive", (16, 22, 24, 32)),
    (18, "status/network-idle", SMALL),
    (19, "actions/go-down", SMALL),
    (20, "actions/go-bottom", SMALL),
    (21, "actions/go-up", SMALL),
    (22, "actions/go-top", SMALL),
    (23, "actions/media-playback-pause", SMALL),
    (24, "actions/media-playback-stop", SMALL),
    (25, "status/dialog-error", SMALL),
    (26, "actions/list-add", SMALL),
    (27, "status/dialog-information", SMALL),
    (28, "places/network-server", SMALL),
    (29, "apps/system-users", SMALL),
    (30, "mimetypes/text-x-generic", SMALL),
    (31, "mimetypes/package-x-generic", SMALL),
    (32, "apps/utilities-system-monitor", SMALL),
    (33, "apps/accessories-text-editor", SMALL),
    (34, "status/network-error", SMALL),
    (35, "status/network-offline", SMALL),
    (36, "places/folder", SMALL),
    (37, "status/dialog-warning", SMALL),
]

# Flag k of store 2 (0 is the regional providers' own flag, drawn here).
STORE2 = [
    "@provider", "ru", "by", "ua", "md", "ae", "europeanunion", "us", "af", "al",
    "am", "nl", "ao", "@aq", "ar", "at", "au", "az", "ba", "be",
    "bg", "bm", "br", "ca", "cf", "ch", "cl", "cm", "cn", "co",
    "cu", "cy", "cz", "de", "dk", "do", "dz", "ec", "ee", "eg",
    "eh", "es", "fi", "fr", "gb", "ge", "gi", "gl", "gm", "gn",
    "gq", "gr", "hk", "hn", "hr", "ht", "hu", "id", "ie", "il",
    "in", "iq", "ir", "is", "it", "@je", "jm", "jo", "jp", "ke",
    "kg", "kh", "kp", "kr", "kw", "ky", "kz", "lb", "lt", "lu",
    "lv", "ly", "mg", "mn", "mt", "mv", "mx", "my", "no", "nz",
    "pl", "pt", "ro", "se", "sk", "@su", "tr", "tj", "tm", "tw",
    "uz", "va", "vn", "@yu", "za",
]

# The file-type icons of store 3 (tango's mimetypes folder; the other names there are links).
FILETYPES = [
    "text-x-generic", "text-x-generic-template", "text-x-script", "text-html",
    "application-x-executable", "application-certificate", "package-x-generic",
    "audio-x-generic", "video-x-generic", "image-x-generic", "font-x-generic",
    "x-office-document", "x-office-document-template", "x-office-spreadsheet",
    "x-office-spreadsheet-template", "x-office-presentation", "x-office-presentation-template",
    "x-office-drawing", "x-office-drawing-template", "x-office-address-book", "x-office-calendar",
]

MAX_UNPACKED = 999_999


# ---- PNG ---------------------------------------------------------------------------------------

def png_size(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise ValueError("not a PNG")
    return struct.unpack(">II", data[16:24])


def png_decode(data):
    """Decodes a non-interlaced 8-bit PNG (grey, RGB, palette, grey+alpha, RGBA) to RGBA rows."""
    w, h = png_size(data)
    depth, ctype, _, _, interlace = data[24], data[25], data[26], data[27], data[28]
    pos, idat, palette, trns = 8, b"", [], b""
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        pos += 12 + n
        if kind == b"IDAT":
            idat += body
        elif kind == b"PLTE":
            palette = [tuple(body[i:i + 3]) for i in range(0, len(body), 3)]
        elif kind == b"tRNS":
            trns = body
    if interlace or depth != 8 or ctype not in (0, 2, 3, 4, 6):
        raise ValueError("unsupported PNG form")
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[ctype]
    stride = w * channels
    raw = zlib.decompress(idat)
    rows, prev = [], bytearray(stride)
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pr = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pr) & 255
        prev = line
        px = []
        for x in range(w):
            s = line[x * channels:(x + 1) * channels]
            if ctype == 0:
                px.append((s[0], s[0], s[0], 255))
            elif ctype == 2:
                px.append((s[0], s[1], s[2], 255))
            elif ctype == 3:
                r, g, b_ = palette[s[0]]
                px.append((r, g, b_, trns[s[0]] if s[0] < len(trns) else 255))
            elif ctype == 4:
                px.append((s[0], s[0], s[0], s[1]))
            else:
                px.append(tuple(s))
        rows.append(px)
    return w, h, rows


def png_encode(w, h, rows):
    raw = b"".join(b"\0" + bytes(c for px in row for c in px) for row in rows)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


# ---- ICO ---------------------------------------------------------------------------------------

def ico(pngs):
    """An icon file whose entries are the given PNG images."""
    head = struct.pack("<HHH", 0, 1, len(pngs))
    offset = 6 + 16 * len(pngs)
    entries, body = b"", b""
    for p in pngs:
        w, h = png_size(p)
        entries += struct.pack("<BBBBHHII", w % 256, h % 256, 0, 0, 1, 32, len(p), offset + len(body))
        body += p
    return head + entries + body


# ---- own drawings --------------------------------------------------------------------------------

def canvas(size, colour=(0, 0, 0, 0)):
    return [[colour] * size for _ in range(size)]


def placeholder_icon(size, image):
    # A framed square in a colour of its own, so a missing icon is still told apart.
    hue = (image * 47) % 256
    fill = (hue, 255 - hue, (hue * 3) % 256, 255)
    rows = canvas(size)
    for y in range(1, size - 1):
        for x in range(1, size - 1):
            edge = x in (1, size - 2) or y in (1, size - 2)
            rows[y][x] = (40, 40, 40, 255) if edge else fill
    return png_encode(size, size, rows)


def own_flag(name):
    """16x11 pictures of the flags the package lacks (and the providers' flag)."""
    red, white, blue, yellow = (204, 0, 0, 255), (255, 255, 255, 255), (0, 56, 168, 255), (255, 204, 0, 255)
    f = [[white] * 16 for _ in range(11)]
    for y in range(11):
        for x in range(16):
            if name == "provider":
                f[y][x] = (0, 110, 60, 255) if (x + y) % 5 else (255, 255, 255, 255)
            elif name == "aq":
                f[y][x] = (58, 125, 206, 255)
                if 5 <= x <= 10 and 3 <= y <= 7 and not (x in (5, 10) and y in (3, 7)):
                    f[y][x] = white
            elif name == "je":
                f[y][x] = red if abs(x * 11 - y * 16) < 16 or abs((15 - x) * 11 - y * 16) < 16 else white
            elif name == "su":
                f[y][x] = yellow if 2 <= x <= 4 and 1 <= y <= 3 else red
            elif name == "yu":
                f[y][x] = blue if y < 4 else (white if y < 7 else red)
                if name == "yu" and 6 <= x <= 9 and 4 <= y <= 6:
                    f[y][x] = red
    return 16, 11, f


def padded_flag(w, h, rows):
    out = canvas(16)
    ox, oy = (16 - min(w, 16)) // 2, (16 - min(h, 16)) // 2
    for y in range(min(h, 16)):
        for x in range(min(w, 16)):
            out[oy + y][ox + x] = rows[y][x]
    return png_encode(16, 16, out)


# ---- stores ------------------------------------------------------------------------------------

def png_or_placeholder(path, size, seed, what, warn):
    """The PNG at `path`, or a drawn stand-in of that size when it is missing or unreadable."""
    try:
        with open(path, "rb") as fh:
            data = fh.read()
        png_size(data)
        return data
    except (OSError, ValueError):
        warn("%s: %s missing, drawn instead" % (what, path))
        return placeholder_icon(size, seed)


def store1_records(tango, warn):
    records = []
    for image, name, sizes in STORE1:
        pngs = []
        for s in sizes:
            path = os.path.join(tango, "%dx%d" % (s, s), name + ".png")
            pngs.append(png_or_placeholder(path, s, image, "image %d" % image, warn))
        records.append(ico(pngs))
    return records


def store2_records(flags, warn):
    records = []
    for k, name in enumerate(STORE2):
        if name.startswith("@"):
            picture = own_flag(name[1:])
        else:
            path = os.path.join(flags, name + ".png")
            try:
                with open(path, "rb") as fh:
                    picture = png_decode(fh.read())
            except (OSError, ValueError, zlib.error, IndexError):
                warn("flag %d: %s missing or unreadable, drawn instead" % (k, path))
                picture = own_flag("provider")
        records.append(ico([padded_flag(*picture)]))
    return records


def store3_records(tango, warn):
    folder = os.path.join(tango, "16x16", "mimetypes")
    links = {}
    try:
        entries = sorted(os.listdir(folder))
    except OSError:
        entries = []
    for entry in entries:
        path = os.path.join(folder, entry)
        if entry.endswith(".png") and os.path.islink(path):
            target = os.path.basename(os.readlink(path))
            links.setdefault(target[:-4], []).append(entry[:-4])
    records = []
    for k, name in enumerate(FILETYPES):
        data = png_or_placeholder(os.path.join(folder, name + ".png"), 16, 100 + k,
                                  "file type %s" % name, warn)
        records.append(" ".join([name] + links.get(name, [])).encode())
        records.append(ico([data]))
    return records


def pack(records):
    unpacked = b"".join(struct.pack("<I", len(r)) + r for r in records)
    if not 1 <= len(unpacked) <= MAX_UNPACKED:
        raise SystemExit("icon store of %d bytes is out of range" % len(unpacked))
    return struct.pack("<I", len(unpacked)) + zlib.compress(unpacked, 9)


def c_array(name, block):
    lines = []
    for i in range(0, len(block), 20):
        lines.append("    " + ",".join("0x%02x" % b for b in block[i:i + 20]) + ",")
    return ("extern const unsigned char %s[] = {\n%s\n};\nextern const size_t %sSize = %d;\n" %
            (name, "\n".join(lines), name, len(block)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("output")
    ap.add_argument("--tango", default=TANGO)
    ap.add_argument("--flags", default=FLAGS)
    args = ap.parse_args()
    warn = lambda m: print("make_icon_stores: " + m, file=sys.stderr)
    s1, s2 = store1_records(args.tango, warn), store2_records(args.flags, warn)
    s3 = store3_records(args.tango, warn)
    assert len(s1) == 28 and len(s2) == 105 and len(s3) == 2 * len(FILETYPES)
    text = ("// Generated by scripts/make_icon_stores.py at build time; do not edit.\n"
            "#include \"resources/icon_stores.h\"\n\n" +
            c_array("kIconStore1", pack(s1)) + "\n" + c_array("kIconStore2", pack(s2)) + "\n" +
            c_array("kIconStore3", pack(s3)))
    tmp = args.output + ".tmp"
    with open(tmp, "w") as fh:
        fh.write(text)
    os.replace(tmp, args.output)


if __name__ == "__main__":
    main()
