#!/usr/bin/env python3
"""Torrents whose names are longer than a Linux file name, added through the real program's add
dialog on its own X server and downloaded from libtorrent seeds found through opentracker:

- a single file named "Очень длинное имя " + 190 x "Ж" + ".flac" (418 bytes): the command line
  opens the add dialog offering a path whose file name fits the disk, OK adds it, the row shows
  the torrent's own name and the data arrive byte-identical under a name of at most 255 bytes
  that keeps ".flac";
- a multi-file torrent handed over by a second start: a long torrent name, a long folder inside
  it and two long file names that agree in their first 280 bytes: two distinct files, every
  name at most 255 bytes, the data byte-identical;
- TorrentInfo.dat keeps the torrents' own names; after a restart both are listed complete;
- "Удалить торрент и файлы" on the single file deletes that file and nothing else, then on the
  multi-file torrent its folder, and the user's own file stays.
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import kvinterop as kv  # noqa: E402

LIST = 3
NAME_COL, STATE_COL = 0, 1
SEEDING = 'Раздаётся'
SINGLE = 'Очень длинное имя ' + 'Ж' * 190 + '.flac'
ALBUM = 'Альбом ' + 'А' * 150
DISC = 'Диск ' + 'Д' * 150
TRACKS = ['Ж' * 140 + ' 1.flac', 'Ж' * 140 + ' 2.flac']
PIECE = 32768


def torrent(path, name, files, announce):
    """Writes a .torrent of files [(path components, bytes)] (one with no components: single
    file) and returns its info hash."""
    stream = b''.join(b for _, b in files)
    pieces = b''.join(hashlib.sha1(stream[i:i + PIECE]).digest()
                      for i in range(0, len(stream), PIECE))
    info = {'name': name.encode(), 'piece length': PIECE, 'pieces': pieces}
    if len(files) == 1 and not files[0][0]:
        info['length'] = len(stream)
    else:
        info['files'] = [{'length': len(b), 'path': [c.encode() for c in p]} for p, b in files]
    with open(path, 'wb') as f:
        f.write(kv.bencode({'announce': announce, 'info': info}))
    return hashlib.sha1(kv.bencode(info)).digest()


def lt_paths(path):
    """Where libtorrent keeps each file of the torrent (its own shortened names)."""
    code = ('import json, sys, libtorrent as lt\n'
            'fs = lt.torrent_info(sys.argv[1]).files()\n'
            'print(json.dumps([fs.file_path(i) for i in range(fs.num_files())]))\n')
    r = subprocess.run([kv.LT_PY, '-c', code, path], capture_output=True, check=True, timeout=60)
    return json.loads(r.stdout)


def start_seeds(w, check, torrents):
    """A libtorrent seed on 127.0.0.2, .3, ... for each (torrent, the contents of its files in
    order), holding the data where libtorrent itself keeps the torrent's names; False when one
    does not start."""
    for i, (t, payload) in enumerate(torrents):
        src = os.path.join(w.dir, 'src%d' % i)
        for rel, b in zip(lt_paths(t), payload):
            os.makedirs(os.path.dirname(os.path.join(src, rel)), exist_ok=True)
            with open(os.path.join(src, rel), 'wb') as f:
                f.write(b)
        ip = '127.0.0.%d' % (2 + i)
        seed = w.spawn(kv.lt_seed(t, src, '%s:%d' % (ip, kv.free_port(ip)), 400), 'seed%d' % i)
        if not check(seed.wait_for('listening', 20), 'libtorrent seed %d starts' % i):
            return False
    return True


def tree(root):
    """{relative path: sha1 of the content, or None for a folder} of everything below root."""
    out = {}
    for base, dirs, names in os.walk(root):
        for n in dirs + names:
            p = os.path.join(base, n)
            rel = os.path.relpath(p, root)
            if os.path.isdir(p):
                out[rel] = None
            else:
                with open(p, 'rb') as f:
                    out[rel] = hashlib.sha1(f.read()).hexdigest()
    return out


def add_dialog(d, title):
    """(window number, its save-path text) of the visible add dialog with that title."""
    for k, win in d.get('windows', {}).items():
        if win.get('visible') and win.get('title') == title:
            return int(k), d.get('controls', {}).get(str(int(k) * 1000 + 2), {}).get('text')
    return None


def remove_first_with_data(g, check, what):
    """'Удалить торрент и файлы' on the list's first row, confirmed with 'Да'."""
    wid = g.wait_window('Kestavine')
    _, wy, _, _ = g.geometry(wid)
    g.focus(wid)
    row_y = g.select_first_row(wid) or wy + 83
    before = len(g.rows(g.dump(), LIST))
    # The last item but one, past the separator.
    check(g.row_command(wid, row_y, 'Up', 'Up', 'Return'), 'the popup menu opens')
    boxes = []
    kv.wait_for(lambda: boxes.extend(w for w in g.find_windows('^Kestavine 1.2 x64$')
                                     if w != wid) or boxes, 10, 0.2)
    if not check(bool(boxes), 'the removal of %s asks first' % what):
        return False
    g.focus(boxes[0])
    g.key('Cyrillic_de')  # "Да"
    return check(g.wait_dump(lambda d: len(g.rows(d, LIST)) == before - 1, 20) is not None,
                 '%s leaves the list' % what)


def main():
    import kvgui
    kvgui.need_program(tracker=True, libtorrent=True)

    w = kv.Work('kv-gui-long-')
    check = kv.Checks()
    tracker = None
    try:
        single_data = os.urandom(700000)
        album = [([DISC, TRACKS[0]], os.urandom(300000)), ([DISC, TRACKS[1]], os.urandom(250000)),
                 (['cover.jpg'], os.urandom(40000))]
        tracker = kv.OpenTracker(w.dir, [])
        single_t = os.path.join(w.dir, 'single.torrent')
        album_t = os.path.join(w.dir, 'album.torrent')
        hashes = [torrent(single_t, SINGLE, [([], single_data)], tracker.announce()),
                  torrent(album_t, ALBUM, album, tracker.announce())]
        with open(tracker.whitelist, 'w') as f:
            f.write(''.join(h.hex() + '\n' for h in hashes))
        tracker.start()

        if not start_seeds(w, check, [(single_t, [single_data]),
                                      (album_t, [b for _, b in album])]):
            return check.finish()

        prog_dir = os.path.join(w.dir, 'prog')
        exe, sysf = kv.program_folder(prog_dir, kv.free_port())
        files = os.path.join(prog_dir, 'Kestavine', 'TorrentFiles')
        with open(os.path.join(files, 'mine.txt'), 'w') as f:
            f.write('the user\'s own file')
        log = os.path.join(w.dir, 'program.log')
        w.logs.append(log)

        with kvgui.Session(prog_dir, exe, args=[single_t], log=log) as g:
            title = SINGLE + ' - добавление торрента.'
            d = g.wait_dump(lambda d: add_dialog(d, title), 30)
            if not check(d is not None, 'the command line opens the add dialog'):
                g.screenshot('long-name-no-dialog')
                return check.finish()
            path = add_dialog(d, title)[1] or ''
            offered = os.path.basename(path)
            check(os.path.dirname(path) == files and len(offered.encode()) <= 255 and
                  offered.startswith('Очень длинное имя ЖЖЖ') and offered.endswith('.flac'),
                  'the path offered ends in a name the disk takes (%d bytes)' %
                  len(offered.encode()))
            wid = g.wait_window('добавление торрента')
            g.focus(wid)
            g.key('Return')
            d = g.wait_dump(lambda d: not add_dialog(d, title) and g.rows(d, LIST), 20)
            if not check(d is not None, 'OK adds the torrent'):
                g.screenshot('long-name-not-added')
                return check.finish()
            check(g.rows(d, LIST)[0]['cells'][NAME_COL] == SINGLE,
                  'the row shows the torrent\'s own name')

            # The multi-file torrent comes by hand-over.
            subprocess.run([exe, album_t], cwd=prog_dir, env=g.env(), timeout=20,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            title = ALBUM + ' - добавление торрента.'
            d = g.wait_dump(lambda d: add_dialog(d, title), 30)
            if not check(d is not None, 'the hand-over opens the multi-file add dialog'):
                return check.finish()
            path = add_dialog(d, title)[1] or ''
            folder = os.path.basename(path.rstrip('/'))
            check(path == os.path.join(files, folder) + '/' and len(folder.encode()) <= 255 and
                  folder.startswith('Альбом ААА'),
                  'the folder offered is a name the disk takes (%d bytes)' % len(folder.encode()))
            wid = g.wait_window('добавление торрента')
            g.focus(wid)
            g.key('Return')
            d = g.wait_dump(lambda d: not add_dialog(d, title) and len(g.rows(d, LIST)) == 2, 20)
            check(d is not None and g.rows(d, LIST)[1]['cells'][NAME_COL] == ALBUM,
                  'OK adds the multi-file torrent under its own name')

            done = g.wait_dump(lambda d: [r['cells'][STATE_COL] for r in g.rows(d, LIST)] ==
                               [SEEDING, SEEDING], 120)
            check(done is not None, 'both downloads complete and seed')

            got = tree(files)
            sha = {k: v for k, v in got.items() if v}
            want_single = hashlib.sha1(single_data).hexdigest()
            check(sha.get(offered) == want_single,
                  'the single file is byte-identical under the name offered')
            check(all(len(c.encode()) <= 255 for p in got for c in p.split('/')),
                  'every name on disk is at most 255 bytes')
            inner = [p for p in got if p.startswith(folder + '/') and p.count('/') == 1]
            disc = [p for p in inner if got[p] is None]
            check(len(inner) == 2 and len(disc) == 1 and
                  got.get(folder + '/cover.jpg') == hashlib.sha1(album[2][1]).hexdigest() and
                  os.path.basename(disc[0]).startswith('Диск ДДД'),
                  'the album folder holds the long folder and the cover (%s)' % inner)
            tracks = sorted(p for p in got if disc and p.startswith(disc[0] + '/'))
            check(len(tracks) == 2 and all(p.endswith('.flac') for p in tracks) and
                  sorted(got[p] for p in tracks) ==
                  sorted(hashlib.sha1(b).hexdigest() for _, b in album[:2]),
                  'two distinct .flac files, byte-identical (%d)' % len(tracks))
            check(g.stop_program() == 0, 'the program ends with status 0')

            recs = kv.read_records(os.path.join(sysf, 'TorrentInfo.dat'))
            check(sorted(recs) == sorted([SINGLE, ALBUM]) and
                  all(v[0] == 2 for v in recs.values()),
                  'TorrentInfo.dat keeps the own names, both seeding')

            # Restarted: both found complete on disk again.
            g.start_program()
            d = g.wait_dump(lambda d: [r['cells'][STATE_COL] for r in g.rows(d, LIST)] ==
                            [SEEDING, SEEDING], 40)
            check(d is not None, 'after a restart both torrents are listed complete')
            check(tree(files) == got, 'their data is untouched')

            if remove_first_with_data(g, check, 'the single file'):
                left = dict(got)
                del left[offered]
                check(kv.wait_for(lambda: tree(files) == left, 10),
                      'its file is deleted and nothing else')
            if remove_first_with_data(g, check, 'the multi-file torrent'):
                check(kv.wait_for(lambda: tree(files) == {'mine.txt': got['mine.txt']}, 10),
                      'its folder is deleted; the user\'s file stays (%s)' % sorted(tree(files)))
            check(g.stop_program() == 0, 'the program ends with status 0 again')
    finally:
        w.stop()
        if tracker:
            tracker.stop()
        w.remove(bool(check.failures), 3000)
    check.finish()


if __name__ == '__main__':
    main()
