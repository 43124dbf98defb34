#!/usr/bin/env python3
"""Torrents two of whose files would lie on one disk path, given to the real program on its own
X server, are refused as broken .torrent files:

- on the command line, one path listed twice ("a.bin", 30,000 and 20,000 bytes);
- by a second start's hand-over, a file "x" beside a file "x/y";

each shows the reader's box of a broken torrent file (titled "Kestavine 1.2 x64 —
декодирование torrent-файла.", saying "Ошибка в структуре torrent-файла." and the path), no add
dialog opens, nothing is listed, saved or written;
a sound torrent handed over afterwards still opens its add dialog.
"""
import hashlib
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import kvinterop as kv  # noqa: E402

LIST = 3
BOX_TITLE = 'Kestavine 1.2 x64 —  декодирование torrent-файла.'
PIECE = 16384


def torrent(path, name, files):
    """Writes a multi-file .torrent of files [(path components, size)]."""
    stream = b''.join(os.urandom(n) for _, n in files)
    pieces = b''.join(hashlib.sha1(stream[i:i + PIECE]).digest()
                      for i in range(0, len(stream), PIECE))
    info = {'name': name.encode(), 'piece length': PIECE, 'pieces': pieces,
            'files': [{'length': n, 'path': [c.encode() for c in p]} for p, n in files]}
    with open(path, 'wb') as f:
        f.write(kv.bencode({'announce': b'http://127.0.0.1:1/announce', 'info': info}))


def refused(g, check, what, path):
    """The reader's box shows with its text and the torrent's path, no add dialog comes, nothing
    is listed, and "OK" closes the box."""
    try:
        box = g.wait_window('^%s$' % re.escape(BOX_TITLE), 30)
    except RuntimeError:
        box = None
    if not check(box is not None, '%s: the box of a broken torrent file shows' % what):
        g.screenshot('shared-paths-no-box')
        return
    time.sleep(1)  # an add dialog would be there by now
    check(not g.find_windows('добавление торрента'), '%s: no add dialog opens' % what)
    d = g.dump()
    boxes = g.prompts(d, BOX_TITLE)
    check(len(boxes) == 1 and 'Ошибка в структуре torrent-файла.\n' + path in boxes[0]['texts'],
          '%s: the box tells a broken structure and the path (%r)' % (what, boxes))
    check(not g.rows(d, LIST), '%s: nothing is listed' % what)
    g.focus(box)
    g.key('Return')
    check(kv.wait_for(lambda: box not in g.find_windows(re.escape(BOX_TITLE)), 10, 0.2),
          '%s: "OK" closes the box' % what)


def main():
    import kvgui
    kvgui.need_program()

    w = kv.Work('kv-gui-shared-')
    check = kv.Checks()
    try:
        twice = os.path.join(w.dir, 'twice.torrent')
        torrent(twice, 'twice', [(['a.bin'], 30000), (['a.bin'], 20000)])
        nested = os.path.join(w.dir, 'nested.torrent')
        torrent(nested, 'nested', [(['x'], 30000), (['x', 'y'], 20000)])
        sound = os.path.join(w.dir, 'sound.torrent')
        torrent(sound, 'sound', [(['x'], 30000), (['xy', 'z'], 20000)])

        prog_dir = os.path.join(w.dir, 'prog')
        exe, sysf = kv.program_folder(prog_dir, kv.free_port())
        files = os.path.join(prog_dir, 'Kestavine', 'TorrentFiles')
        log = os.path.join(w.dir, 'program.log')
        w.logs.append(log)

        with kvgui.Session(prog_dir, exe, args=[twice], log=log) as g:
            refused(g, check, 'one path listed twice', twice)

            second = kv.Proc([exe, nested], os.path.join(w.dir, 'second.log'), cwd=prog_dir,
                             env=g.env())
            w.logs.append(second.log)
            refused(g, check, 'a file beside a folder of its name', nested)
            second.stop()

            # The program goes on: a sound torrent still reaches its dialog.
            third = kv.Proc([exe, sound], os.path.join(w.dir, 'third.log'), cwd=prog_dir,
                            env=g.env())
            w.logs.append(third.log)
            try:
                add = g.wait_window('^sound - добавление торрента', 30)
            except RuntimeError:
                add = None
            third.stop()
            check(add is not None and not g.find_windows(re.escape(BOX_TITLE)),
                  'a torrent with "x" beside "xy/z" opens its add dialog')
            if add is not None:
                g.focus(add)
                g.key('Escape')
            check(g.stop_program() == 0, 'the program ends with status 0')

        check(os.listdir(files) == [], 'nothing was written for the refused torrents (%s)' %
              os.listdir(files))
        check(not [n for n in os.listdir(sysf) if n.endswith('.torrent')], 'no kept copy')
        info = os.path.join(sysf, 'TorrentInfo.dat')
        check(not os.path.exists(info) or kv.read_records(info) == {},
              'TorrentInfo.dat lists nothing')
    finally:
        w.stop()
        w.remove(bool(check.failures), 3000)
    check.finish()


if __name__ == '__main__':
    main()
