#!/usr/bin/env python3
"""A folder holding symbolic links, made into a torrent through the real program's create-torrent
window on its own X server:

- a link to a file and a link to a folder (both leading out of the folder) are in the torrent
  under the links' names, with the same files, lengths and piece hashes as mktorrent's torrent
  of the same folder;
- a link back into a folder on the walk (a loop) and a link whose target is gone are left out,
  each with a line in the log;
- added to the program over that same folder, the torrent passes its data check and is seeded:
  a libtorrent downloader gets every file byte for byte.
"""
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import kvinterop as kv  # noqa: E402
import test_gui_create_torrent as ct  # noqa: E402

PIECE = 65536  # "Авто" for this size; mktorrent -l 16
LOG_LIST = 11


def per_file_hashes(path):
    """{path tuple: (length, [piece digests])} of a multi-file torrent whose files all hold whole
    pieces, so the comparison does not depend on the order of the files."""
    with open(path, 'rb') as f:
        top, _ = kv.bdecode(f.read())
    info = top[b'info']
    pieces = info[b'pieces']
    length = info[b'piece length']
    out, at = {}, 0
    for f in info[b'files']:
        n = f[b'length'] // length
        out[tuple(c.decode() for c in f[b'path'])] = (
            f[b'length'], [pieces[20 * i:20 * i + 20] for i in range(at, at + n)])
        at += n
    return info[b'name'], length, len(pieces) // 20, out


def log_texts(g, d):
    return [r['cells'][0] for r in g.rows(d, LOG_LIST)]


def main():
    import kvgui
    kvgui.need_program(libtorrent=True)
    if not shutil.which('mktorrent'):
        kv.skip('mktorrent missing')

    w = kv.Work('kv-gui-create-links-')
    check = kv.Checks()
    try:
        prog = os.path.join(w.dir, 'prog')
        port = kv.free_port()
        exe, sysf = kv.program_folder(prog, port)
        src = os.path.join(w.dir, 'source', 'album')
        elsewhere = os.path.join(w.dir, 'elsewhere')
        kv.random_files(src, {'one.bin': 3 * PIECE, 'sub/two.bin': PIECE})
        kv.random_files(elsewhere, {'data.bin': 2 * PIECE, 'folder/x.bin': PIECE,
                                    'folder/deep/y.bin': PIECE})
        os.symlink('../../elsewhere/data.bin', os.path.join(src, 'linked.bin'))
        os.symlink('../../elsewhere/folder', os.path.join(src, 'linkdir'))
        files = ['one.bin', 'sub/two.bin', 'linked.bin', 'linkdir/x.bin', 'linkdir/deep/y.bin']

        mk = os.path.join(w.dir, 'mk.torrent')
        r = subprocess.run(['mktorrent', '-l', '16', '-o', mk, src], capture_output=True,
                           text=True, timeout=120)
        if not check(r.returncode == 0, 'mktorrent makes its torrent (%s)' % r.stderr.strip()):
            return check.finish()
        # mktorrent stops on these two; they are added after it ran.
        loop = os.path.join(src, 'sub', 'back')
        gone = os.path.join(src, 'gone.bin')
        os.symlink('..', loop)
        os.symlink('../../elsewhere/missing.bin', gone)

        out = os.path.join(w.dir, 'made')
        log = os.path.join(w.dir, 'program.log')
        w.logs.append(log)
        kv.write(os.path.join(sysf, 'MainWin.dat'), b'\xef\xbb\xbf\r\nTorrentSavePath = ' +
                 os.path.dirname(src).encode() + b'/\r\n')

        # Its own toolkit settings: a requester's remembered folder from another run never
        # decides where this one opens.
        config = os.path.join(w.dir, 'config')
        with kvgui.Session(prog, exe, log=log, env={'XDG_CONFIG_HOME': config}) as g:
            drv = ct.Driver(g)
            if not check(g.wait_dump(lambda d: g.window(d, 2).get('visible'), 30) is not None,
                         'the main window is shown'):
                return check.finish()
            main_wid = g.wait_window('Kestavine')
            if not check(drv.open_window(main_wid), 'Ctrl+N opens the create-torrent window'):
                return check.finish()
            g.focus(drv.wid)
            g.key('Right')
            check(g.wait_dump(lambda d: g.control(d, ct.ctl(ct.OPTION_FOLDER)).get('value') == 1,
                              10) is not None, '"Папка" is selected')
            if not check(drv.requester(ct.SOURCE_BUTTON, src),
                         'the folder requester opens and closes'):
                g.screenshot('create-links-requester')
            check(g.wait_dump(lambda d: drv.field(d, ct.SOURCE).rstrip('/') == src, 10)
                  is not None, 'the chosen folder is the source')
            check(drv.requester(ct.OUTPUT_BUTTON, out), 'the save requester opens and closes')
            drv.click(ct.CREATE)
            done = drv.box(60)
            made = out + '.torrent'
            check(done is not None, 'a result box is shown')
            if done:
                drv.answer(done, 'Return')
            if not check(os.path.isfile(made), 'the .torrent was written'):
                return check.finish()

            name, length, count, mine = per_file_hashes(made)
            mk_name, mk_length, mk_count, theirs = per_file_hashes(mk)
            print('ours', sorted(mine), 'mktorrent', sorted(theirs), flush=True)
            check(name == mk_name == b'album', 'both name the torrent "album"')
            check(length == mk_length == PIECE, 'both use %d-byte pieces' % PIECE)
            check(sorted(mine) == sorted(theirs) == sorted(tuple(f.split('/')) for f in files),
                  'the same files, the links under their own names')
            check(all(mine.get(p) == theirs[p] for p in theirs),
                  'every file has the same length and piece hashes')
            check(count == mk_count, 'the same number of pieces (%d, %d)' % (count, mk_count))

            d = g.wait_dump(lambda d: sum(loop in t or gone in t for t in log_texts(g, d)) >= 2, 15)
            texts = log_texts(g, d) if d else log_texts(g, g.dump())
            print('log', texts, flush=True)
            check(any(loop in t and 'пропущена' in t for t in texts), 'the loop is in the log')
            check(any(gone in t and 'пропущена' in t for t in texts),
                  'the link whose target is gone is in the log')

            # Added over the folder it was made of: the data check passes and it is seeded.
            seeding = g.add_and_seed(made, 'album', w, check, 'the torrent')
            if seeding:
                got = os.path.join(w.dir, 'got')
                os.makedirs(got)
                dl = w.spawn(kv.lt_get(made, got, '127.0.0.2:%d' % kv.free_port('127.0.0.2'),
                                       peers=['127.0.0.1:%d' % port], seconds=90), 'downloader')
                check(dl.wait_for('finished', 90), 'the libtorrent downloader finishes')
                check.same(os.path.dirname(src), got, ['album/' + f for f in files],
                           'the downloaded folder')
                check(not any(os.path.lexists(os.path.join(got, 'album', p))
                              for p in ('gone.bin', 'sub/back')), 'nothing of the left-out links')
            check(g.alive(), 'the program still runs')
    finally:
        w.stop()
        w.remove(bool(check.failures), 3000)
    check.finish()


if __name__ == '__main__':
    main()
