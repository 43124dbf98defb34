#!/usr/bin/python3
# A libtorrent peer locked to one loopback address, plain TCP, no DHT/LSD/PEX/UPnP/uTP.
#   lt_peer.py --torrent F --save DIR --listen IP:PORT [--seed] [--peer IP:PORT] [--time S]
# Prints "listening PORT", "finished" when the download is complete and verified, "peers N".
# session(), add() and dial() also serve the libtorrent peers of kvinterop.py.
import argparse, time
import libtorrent as lt


def session(listen, alerts=True):
    ip = listen.rsplit(':', 1)[0]
    settings = {
        'listen_interfaces': listen, 'outgoing_interfaces': ip,
        'enable_dht': False, 'enable_lsd': False, 'enable_upnp': False, 'enable_natpmp': False,
        'enable_outgoing_utp': False, 'enable_incoming_utp': False,
        'out_enc_policy': lt.enc_policy.disabled, 'in_enc_policy': lt.enc_policy.disabled,
        'allowed_enc_level': lt.enc_level.plaintext, 'allow_multiple_connections_per_ip': True,
        'ssrf_mitigation': False,
    }
    if alerts:
        settings['alert_mask'] = lt.alert.category_t.all_categories
    return lt.session(settings)


def add(s, ti, folder, seed=False, priorities=None):
    p = lt.add_torrent_params()
    p.ti = ti
    p.save_path = folder
    if priorities is not None:
        p.piece_priorities = priorities
    if seed:
        p.flags |= lt.torrent_flags.seed_mode
    p.flags |= lt.torrent_flags.disable_dht | lt.torrent_flags.disable_lsd | \
        lt.torrent_flags.disable_pex
    return s.add_torrent(p)


def dial(h, peer):
    pip, pport = peer.rsplit(':', 1)
    h.connect_peer((pip, int(pport)))


def print_alerts(s, kinds=(lt.peer_connect_alert, lt.peer_disconnected_alert,
                            lt.hash_failed_alert, lt.peer_error_alert)):
    for al in s.pop_alerts():
        if isinstance(al, kinds):
            print('alert', type(al).__name__, al.message(), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--torrent', required=True)
    ap.add_argument('--save', required=True)
    ap.add_argument('--listen', required=True)
    ap.add_argument('--seed', action='store_true')
    ap.add_argument('--peer', action='append', default=[])
    ap.add_argument('--time', type=float, default=60)
    ap.add_argument('--exit-finished', action='store_true')
    a = ap.parse_args()
    s = session(a.listen)
    h = add(s, lt.torrent_info(a.torrent), a.save, seed=a.seed)
    print('listening', s.listen_port(), flush=True)
    start = time.time()
    connected = False
    done = False
    while time.time() - start < a.time:
        if a.peer and not connected:
            for pe in a.peer:
                dial(h, pe)
            connected = True
        print_alerts(s, (lt.peer_connect_alert, lt.peer_disconnected_alert,
                         lt.torrent_finished_alert, lt.hash_failed_alert, lt.peer_error_alert))
        st = h.status()
        if not a.seed and st.is_seeding and not done:
            done = True
            print('finished %.3f' % (time.time() - start), flush=True)
            if a.exit_finished:
                break
        time.sleep(0.1)
    print('peers', h.status().num_peers, flush=True)
    s.remove_torrent(h)


if __name__ == '__main__':
    main()
