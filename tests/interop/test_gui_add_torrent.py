#!/usr/bin/env python3
"""Adding torrents through the real program's add dialog on its own X server:

- `kestavine first.torrent` opens the add dialog with the torrent's name in its title and the
  default save path; a second start with another .torrent hands it over and a second dialog
  opens beside the first;
- the first is accepted from the keyboard, the second cancelled with Escape: only the first is
  registered, and it downloads byte-identical from a libtorrent seed on 127.0.0.2 found through
  a private opentracker;
- after a restart the torrent is restored as a seed, its data untouched.
"""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import kvinterop as kv  # noqa: E402

MB = 3
ADD_WINDOW = 7          # the add dialog's window kind; instance n is 7 + 100 * n
NAME_COL, STATE_COL = 0, 1


def dialog(d, instance):
    return d.get('windows', {}).get(str(ADD_WINDOW + 100 * instance), {})


def control(d, instance, cid):
    return d.get('controls', {}).get(str((ADD_WINDOW + 100 * instance) * 1000 + cid), {})


def main():
    import kvgui
    kvgui.need_program(tracker=True, libtorrent=True)

    w = kv.Work('kv-gui-add-')
    check = kv.Checks()
    tracker = None
    try:
        fx, tracker, torrent = kv.swarm_fixture(w.dir, MB, 'first.torrent')
        other = kv.Fixture(os.path.join(w.dir, 'other'), 2, name='other')
        other_torrent = other.write_torrent(os.path.join(w.dir, 'other.torrent'),
                                            tracker.announce())
        prog_dir = os.path.join(w.dir, 'prog')
        port = kv.free_port()
        exe, sysf = kv.program_folder(prog_dir, port)
        files = os.path.join(prog_dir, 'Kestavine', 'TorrentFiles')
        log = os.path.join(w.dir, 'program.log')
        w.logs.append(log)
        seed = w.spawn(kv.lt_seed(torrent, fx.root, '127.0.0.2:%d' % kv.free_port('127.0.0.2'),
                                  300), 'seed')
        if not check(seed.wait_for('listening', 20), 'the libtorrent seed starts'):
            return check.finish()

        with kvgui.Session(prog_dir, exe, args=[torrent], log=log) as g:
            d = g.wait_dump(lambda d: dialog(d, 0).get('visible'), 30)
            if not check(d is not None, 'the command line opens the add dialog'):
                return check.finish()
            check(dialog(d, 0).get('title') == 'swarm - добавление торрента.',
                  'the dialog is titled with the name (%r)' % dialog(d, 0).get('title'))
            check(control(d, 0, 2).get('text') == files + '/swarm/',
                  'the default save path is TorrentFiles + the name (%r)' %
                  control(d, 0, 2).get('text'))
            check(control(d, 0, 17).get('text', '').endswith('Мб'), 'the size is shown')

            # A second start hands its file over; a second dialog opens while the first waits.
            r = subprocess.run([exe, other_torrent], cwd=prog_dir, env=g.env(), timeout=20,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            check(r.returncode == 0, 'the second start ends at once')
            d = g.wait_dump(lambda d: dialog(d, 1).get('visible'), 20)
            check(d is not None and dialog(d, 1).get('title') == 'other - добавление торрента.',
                  'the handed-over file opens a second dialog')
            check(d is not None and dialog(d, 0).get('visible'), 'the first dialog stays open')

            # The second is cancelled with Escape, the first accepted with the keyboard.
            wid = g.wait_window('other - добавление торрента')
            g.focus(wid)
            g.key('Escape')
            check(g.wait_dump(lambda d: not dialog(d, 1).get('visible'), 10) is not None,
                  'Escape closes the second dialog')
            wid = g.wait_window('swarm - добавление торрента')
            g.focus(wid)
            g.key('Return')
            d = g.wait_dump(lambda d: not dialog(d, 0).get('visible') and g.rows(d, 3), 20)
            if not check(d is not None, 'accepting the dialog registers the torrent'):
                g.screenshot('add-dialog-not-accepted')
                return check.finish()
            rows = g.rows(d, 3)
            check(len(rows) == 1 and rows[0]['cells'][NAME_COL] == 'swarm',
                  'one row, named after the torrent (%s)' % [x['cells'][:2] for x in rows])

            done = g.wait_dump(lambda d: g.rows(d, 3) and
                               g.rows(d, 3)[0]['cells'][STATE_COL] == 'Раздаётся', 60 + 10 * MB)
            check(done is not None, 'the download completes and the torrent seeds')
            check(kv.wait_for(lambda: fx.differs(files) is None, 10),
                  'the download is byte-identical (%s)' % fx.differs(files))
            check(not os.path.exists(os.path.join(files, 'other')), 'the cancelled torrent got nothing')
            check(g.stop_program() == 0, 'the program ends with status 0')

            kept = [n for n in os.listdir(sysf) if n.endswith('.torrent')]
            check(kept == ['swarm.torrent'], 'one kept copy (%s)' % kept)
            recs = kv.read_records(os.path.join(sysf, 'TorrentInfo.dat'))
            check(list(recs) == ['swarm'] and recs['swarm'][0] == 2,
                  'TorrentInfo.dat holds the torrent as a seed (%s)' %
                  {k: v[0] for k, v in recs.items()})

            # Restarted: restored in its state.
            g.start_program()
            d = g.wait_dump(lambda d: g.rows(d, 3) and
                            g.rows(d, 3)[0]['cells'][STATE_COL] == 'Раздаётся', 30)
            check(d is not None, 'after a restart the torrent is restored as a seed')
            check(fx.differs(files) is None, 'its data is untouched')
    finally:
        w.stop()
        if tracker:
            tracker.stop()
        w.remove(bool(check.failures), 3000)
    check.finish()


if __name__ == '__main__':
    main()
