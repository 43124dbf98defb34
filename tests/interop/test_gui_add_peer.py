#!/usr/bin/env python3
"""A peer added by hand through the real program's add-peer dialog, on its own X server: the
torrent's tracker is dead and the libtorrent seed on 127.0.0.3 is known to no tracker; the user
selects the torrent, opens the peers page's popup menu, picks "Добавить пира", types the seed's
address and port and presses Enter. The program connects to it and the download completes,
byte-identical. The seed's upload limit keeps the peer on the peers page for a few seconds.
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import kvinterop as kv  # noqa: E402

MB = 3
RATE = 1 << 20
ADD_PEER = 6
STATE_COL = 1
# Where the main window (700 x 400 at its default place) has the peers tab and its list.
PEERS_TAB = (297, 196)
PEERS_LIST = (350, 300)


def main():
    import kvgui
    kvgui.need_program(libtorrent=True)

    w = kv.Work('kv-gui-peer-')
    check = kv.Checks()
    try:
        fx = kv.Fixture(os.path.join(w.dir, 'src'), MB)
        torrent = fx.write_torrent(os.path.join(w.dir, 'peer.torrent'),
                                   'http://127.0.0.1:%d/announce' % kv.free_port())
        prog = kv.Program(w.dir, fx, torrent)
        prog.prepare(held=[])
        seed_port = kv.free_port('127.0.0.3')
        seed = w.spawn(kv.lt_slow_seed(torrent, fx.root, '127.0.0.3:%d' % seed_port, RATE), 'seed')
        if not check(seed.wait_for('listening', 20), 'the libtorrent seed starts'):
            return check.finish()

        with kvgui.Session(prog.dir, prog.exe, log=prog.log) as g:
            w.logs.append(prog.log)
            d = g.wait_dump(lambda d: g.rows(d, 3), 30)
            if not check(d is not None, 'the torrent has its row'):
                return check.finish()
            wid = g.wait_window('Kestavine')
            x, y, _, _ = g.geometry(wid)
            g.focus(wid)
            g.key('Home', 'space')
            g.click(x + PEERS_TAB[0], y + PEERS_TAB[1])
            check(g.wait_dump(lambda d: d.get('shownPage') == 2, 10) is not None,
                  'the peers page is shown')
            time.sleep(3)
            check(not g.rows(g.dump(), 7), 'no peer is known before one is added')
            g.click(x + PEERS_LIST[0], y + PEERS_LIST[1], button=3)
            check(g.wait_dump(lambda d: d.get('popup'), 10) is not None, 'the popup menu opens')
            g.key('Down', 'Return')
            d = g.wait_dump(lambda d: g.window(d, ADD_PEER).get('visible'), 10)
            if not check(d is not None, '"Добавить пира" opens the add-peer dialog'):
                g.screenshot('add-peer-not-open')
                return check.finish()
            check(g.window(d, ADD_PEER).get('title') == 'Добавление пира', 'its title')
            g.type('127.0.0.3')
            g.key('Tab')
            g.type(str(seed_port))
            g.key('Return')
            check(g.wait_dump(lambda d: not g.window(d, ADD_PEER).get('visible'), 10) is not None,
                  'Enter accepts the address and closes the dialog')

            seen = []

            def complete(d):
                seen.extend(r['cells'] for r in g.rows(d, 7) if r['cells'] not in seen)
                return g.rows(d, 3)[0]['cells'][STATE_COL] == 'Раздаётся'
            done = g.wait_dump(complete, 60 + 10 * MB)
            check(done is not None, 'the download from the added peer completes')
            check(any('127.0.0.3' in ' '.join(c) for c in seen),
                  'the added peer showed in the peers page (%s)' % seen[:3])
            check(kv.wait_for(lambda: fx.differs(prog.data_root()) is None, 10),
                  'the download is byte-identical (%s)' % fx.differs(prog.data_root()))
            check('peer connected' in seed.text(), 'the seed saw our connection')
    finally:
        w.stop()
        w.remove(bool(check.failures), 3000)
    check.finish()


if __name__ == '__main__':
    main()
