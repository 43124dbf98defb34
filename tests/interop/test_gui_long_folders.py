#!/usr/bin/env python3
"""Save folders typed into the real program's add dialog whose names are longer than a Linux file
name, on its own X server, with the data downloaded from libtorrent seeds found through
opentracker:

- a multi-file torrent "album", its path typed as TorrentFiles + a 270-byte folder + "album":
  OK adds it, the row shows "album", and the data arrive byte-identical in the typed folder
  under its shortened name (its start, "~", 8 hex digits of its SHA-1);
- a single file handed over by a second start, its path typed with a 300-byte folder (a dot in
  it) before the file's own name: the same, the row showing the file's name;
- TorrentInfo.dat keeps the paths as they are on disk; after a restart both torrents are listed
  complete, their data untouched.
"""
import hashlib
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import kvinterop as kv  # noqa: E402
from test_gui_long_names import add_dialog, start_seeds, torrent, tree  # noqa: E402

LIST = 3
NAME_COL, STATE_COL = 0, 1
SEEDING = 'Раздаётся'
ALBUM_FOLDER = 'typed folder ' + 'F' * 257
FILM_FOLDER = 'another.typed ' + 'G' * 286  # the tail after the dot is too long to be kept


def disk_name(name):
    """The name a file or folder is stored under: itself when it fits in 255 bytes, else its
    start cut at a character boundary, "~", 8 hex digits of the SHA-1 of the name before its
    extension, and the extension (at most 32 bytes)."""
    b = name.encode()
    if len(b) <= 255:
        return name
    dot = b.rfind(b'.')
    if dot <= 0 or len(b) - dot > 32:
        dot = len(b)
    stem, ext = b[:dot], b[dot:]
    tag = b'~' + hashlib.sha1(stem).hexdigest()[:8].encode()
    cut = 255 - len(tag) - len(ext)
    while cut > 0 and stem[cut] & 0xC0 == 0x80:
        cut -= 1
    return (stem[:cut] + tag + ext).decode()


def type_path(g, check, title, path, what):
    """Types `path` over the save path of the add dialog titled `title` and presses Enter."""
    d = g.wait_dump(lambda d: add_dialog(d, title), 30)
    if not check(d is not None, '%s: the add dialog opens' % what):
        g.screenshot('long-folder-no-dialog')
        return False
    wid = g.wait_window('^' + title.replace('.', r'\.') + '$')
    wx, wy, _, _ = g.geometry(wid)
    time.sleep(0.5)
    g.click(wx + 10 + 160, wy + 25 + 10)  # the save path's edit field
    g.key('ctrl+a')
    g.type(path)
    d = g.wait_dump(lambda d: (add_dialog(d, title) or (0, None))[1] == path, 15)
    if not check(d is not None, '%s: the path is typed' % what):
        g.screenshot('long-folder-not-typed')
        return False
    g.key('Return')
    return check(g.wait_dump(lambda d: not add_dialog(d, title), 20) is not None,
                 '%s: OK closes the dialog' % what)


def main():
    import kvgui
    kvgui.need_program(tracker=True, libtorrent=True)

    w = kv.Work('kv-gui-folders-')
    check = kv.Checks()
    tracker = None
    try:
        film_data = os.urandom(500000)
        album = [(['disc', '1.bin'], os.urandom(300000)), (['disc', '2.bin'], os.urandom(200000)),
                 (['cover.jpg'], os.urandom(40000))]
        tracker = kv.OpenTracker(w.dir, [])
        album_t = os.path.join(w.dir, 'album.torrent')
        film_t = os.path.join(w.dir, 'film.torrent')
        hashes = [torrent(album_t, 'album', album, tracker.announce()),
                  torrent(film_t, 'film.mkv', [([], film_data)], tracker.announce())]
        with open(tracker.whitelist, 'w') as f:
            f.write(''.join(h.hex() + '\n' for h in hashes))
        tracker.start()

        if not start_seeds(w, check, [(album_t, [b for _, b in album]), (film_t, [film_data])]):
            return check.finish()

        prog_dir = os.path.join(w.dir, 'prog')
        exe, sysf = kv.program_folder(prog_dir, kv.free_port())
        files = os.path.join(prog_dir, 'Kestavine', 'TorrentFiles')
        log = os.path.join(w.dir, 'program.log')
        w.logs.append(log)
        album_save = os.path.join(files, disk_name(ALBUM_FOLDER), 'album') + '/'
        film_save = os.path.join(files, disk_name(FILM_FOLDER)) + '/'

        with kvgui.Session(prog_dir, exe, args=[album_t], log=log) as g:
            if not type_path(g, check, 'album - добавление торрента.',
                             os.path.join(files, ALBUM_FOLDER, 'album'), 'the album'):
                return check.finish()
            d = g.wait_dump(lambda d: g.rows(d, LIST), 20)
            check(d is not None and g.rows(d, LIST)[0]['cells'][NAME_COL] == 'album',
                  'the album is listed under its name')

            second = kv.Proc([exe, film_t], os.path.join(w.dir, 'second.log'), cwd=prog_dir,
                             env=g.env())
            w.logs.append(second.log)
            typed = type_path(g, check, 'film.mkv - добавление торрента.',
                              os.path.join(files, FILM_FOLDER, 'film.mkv'), 'the film')
            second.stop()
            if not typed:
                return check.finish()
            d = g.wait_dump(lambda d: len(g.rows(d, LIST)) == 2, 20)
            check(d is not None and g.rows(d, LIST)[1]['cells'][NAME_COL] == 'film.mkv',
                  'the film is listed under its file\'s name')

            done = g.wait_dump(lambda d: [r['cells'][STATE_COL] for r in g.rows(d, LIST)] ==
                               [SEEDING, SEEDING], 120)
            if not check(done is not None, 'both downloads complete and seed'):
                g.screenshot('long-folder-not-complete')
                print(g.rows(g.dump(), LIST), g.log_tail(), flush=True)

            got = tree(files)
            want = {os.path.relpath(os.path.join(album_save, *p), files):
                    hashlib.sha1(b).hexdigest() for p, b in album}
            want[os.path.relpath(film_save + 'film.mkv', files)] = \
                hashlib.sha1(film_data).hexdigest()
            check({k: v for k, v in got.items() if v} == want,
                  'the data are byte-identical in the typed folders, stored shortened (%s)' %
                  sorted(got))
            check(all(len(c.encode()) <= 255 for p in got for c in p.split('/')),
                  'every name on disk is at most 255 bytes')
            check(g.stop_program() == 0, 'the program ends with status 0')

            recs = kv.read_records(os.path.join(sysf, 'TorrentInfo.dat'))
            portable = '?Portable\\Kestavine/TorrentFiles/'  # below the program's folder
            check({k: (v[0], v[4]) for k, v in recs.items()} ==
                  {'album': (2, portable + os.path.relpath(album_save, files) + '/'),
                   'film.mkv': (2, portable + os.path.relpath(film_save, files) + '/')},
                  'TorrentInfo.dat keeps the paths on disk, both seeding (%s)' %
                  {k: (v[0], v[4]) for k, v in recs.items()})

            g.start_program()
            d = g.wait_dump(lambda d: [r['cells'][STATE_COL] for r in g.rows(d, LIST)] ==
                            [SEEDING, SEEDING], 40)
            check(d is not None, 'after a restart both torrents are listed complete')
            check(tree(files) == got, 'their data is untouched')
            check(g.stop_program() == 0, 'the program ends with status 0 again')
    finally:
        w.stop()
        if tracker:
            tracker.stop()
        w.remove(bool(check.failures), 3000)
    check.finish()


if __name__ == '__main__':
    main()
