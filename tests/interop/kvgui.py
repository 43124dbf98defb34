#!/usr/bin/env python3
"""End-to-end GUI helper: the real program on its own X server (python3 standard library only).

    with kvgui.Session(program_dir, exe) as g:     # Xvfb on a free display, then the program
        wid = g.wait_window("Kestavine")            # xdotool search by window name
        d = g.wait_dump(lambda d: d["lists"].get("3"))  # the layer's shadow as a dict
        g.click(100, 200); g.key("ctrl+a"); g.type("text")
        shot = g.screenshot("name")                 # PPM under the build folder, parsed
        shot.region(x, y, w, h).uniform()           # regions, never exact pixels

The program writes the layer's shadow (windows, controls, list rows, status fields, tray, shown
page) as JSON to the file named by KESTAVINE_UI_DUMP about every 300 ms; `dump()` reads it.
Screenshots are kept under $KESTAVINE_BUILD/gui-shots (a CI artifact).
Skips (exit 0 with "skipped:") when Xvfb, xdotool or import are missing.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import kvinterop as kv  # noqa: E402

SHOTS = os.path.join(kv.BUILD or tempfile.gettempdir(), 'gui-shots')


def need_tools():
    for tool in ('Xvfb', 'xdotool', 'import'):
        if not shutil.which(tool):
            kv.skip(tool + ' is not installed')


def need_program(tracker=False, libtorrent=False):
    """Skips unless the X tools, the built program and, when asked, opentracker and the
    libtorrent bindings are there."""
    need_tools()
    if not os.access(kv.PROGRAM, os.X_OK):
        kv.skip('no built program at ' + kv.PROGRAM)
    if tracker and not shutil.which('opentracker'):
        kv.skip('opentracker missing')
    if libtorrent and not kv.have_libtorrent():
        kv.skip('python3-libtorrent missing')


def free_display():
    for n in range(90 + os.getpid() % 400, 600):
        if not os.path.exists('/tmp/.X11-unix/X%d' % n) and not os.path.exists('/tmp/.X%d-lock' % n):
            return n
    raise RuntimeError('no free X display number')


class Region:
    """A box of a screenshot: a list of (r, g, b)."""

    def __init__(self, pixels):
        self.pixels = pixels

    def colours(self):
        return set(self.pixels)

    def uniform(self, tolerance=0):
        """True when every pixel is within tolerance of the first."""
        if not self.pixels:
            return True
        r0, g0, b0 = self.pixels[0]
        return all(abs(r - r0) <= tolerance and abs(g - g0) <= tolerance and abs(b - b0) <= tolerance
                   for r, g, b in self.pixels)

    def has_colour_near(self, rgb, tolerance=40):
        r0, g0, b0 = rgb
        return any(abs(r - r0) <= tolerance and abs(g - g0) <= tolerance and abs(b - b0) <= tolerance
                   for r, g, b in self.pixels)

    def share_near(self, rgb, tolerance=40):
        """Share of pixels near rgb (0..1)."""
        if not self.pixels:
            return 0.0
        r0, g0, b0 = rgb
        n = sum(1 for r, g, b in self.pixels
                if abs(r - r0) <= tolerance and abs(g - g0) <= tolerance and abs(b - b0) <= tolerance)
        return n / len(self.pixels)

    def dark_share(self, limit=100):
        """Share of pixels darker than limit in every channel (text, icons, lines)."""
        if not self.pixels:
            return 0.0
        return sum(1 for p in self.pixels if max(p) < limit) / len(self.pixels)


class Shot:
    """A parsed PPM (P6) screenshot."""

    def __init__(self, path):
        self.path = path
        with open(path, 'rb') as f:
            data = f.read()
        fields, pos = [], 0
        while len(fields) < 4:
            while data[pos:pos + 1].isspace():
                pos += 1
            if data[pos:pos + 1] == b'#':
                pos = data.index(b'\n', pos) + 1
                continue
            end = pos
            while not data[end:end + 1].isspace():
                end += 1
            fields.append(data[pos:end])
            pos = end
        if fields[0] != b'P6':
            raise ValueError('not a binary PPM: ' + path)
        self.width, self.height, maxval = int(fields[1]), int(fields[2]), int(fields[3])
        if maxval != 255:
            raise ValueError('16-bit PPM')
        self.data = data[pos + 1:]

    def pixel(self, x, y):
        i = 3 * (y * self.width + x)
        return tuple(self.data[i:i + 3])

    def region(self, x, y, w, h):
        x0, y0 = max(0, x), max(0, y)
        x1, y1 = min(self.width, x + w), min(self.height, y + h)
        px = []
        for yy in range(y0, y1):
            row = self.data[3 * (yy * self.width + x0):3 * (yy * self.width + x1)]
            px.extend(tuple(row[i:i + 3]) for i in range(0, len(row), 3))
        return Region(px)


def icon_blobs(shot, x0, x1, y0, y1):
    """Horizontal extents of the tool bar's buttons: runs of columns holding icon pixels, wider
    than the separators."""
    bg = shot.pixel(x1 - 3, (y0 + y1) // 2)
    cols = []
    for x in range(x0, x1):
        hit = any(max(abs(a - b) for a, b in zip(shot.pixel(x, y), bg)) > 45 for y in range(y0, y1))
        cols.append(hit)
    runs, start = [], None
    for i, hit in enumerate(cols + [False]):
        if hit and start is None:
            start = i
        elif not hit and start is not None:
            runs.append([x0 + start, x0 + i])
            start = None
    # The two bars of the pause icon are one button; separators stand alone.
    merged = []
    for r in runs:
        if merged and r[0] - merged[-1][1] <= 5:
            merged[-1][1] = r[1]
        else:
            merged.append(r)
    blobs = [tuple(r) for r in merged if r[1] - r[0] >= 10]
    return blobs


class Session:
    """Xvfb on a free display and the program under it, with the shadow dump switched on."""

    def __init__(self, cwd, exe, args=(), screen='1280x1024x24', env=None, log=None):
        need_tools()
        self.cwd, self.exe, self.args, self.screen = cwd, exe, list(args), screen
        self.extra_env = env or {}
        self.tmp = tempfile.mkdtemp(prefix='kvgui-')
        self.dump_path = os.path.join(self.tmp, 'ui.json')
        self.log = log or os.path.join(self.tmp, 'program.log')
        self.display = None
        self.xvfb = None
        self.proc = None

    # ---- life --------------------------------------------------------------------------------
    def __enter__(self):
        self.start_x()
        self.start_program()
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def start_x(self):
        for _ in range(5):
            n = free_display()
            xlog = open(os.path.join(self.tmp, 'xvfb.log'), 'wb')
            self.xvfb = subprocess.Popen(['Xvfb', ':%d' % n, '-screen', '0', self.screen,
                                          '-nolisten', 'tcp', '-noreset'],
                                         stdout=xlog, stderr=subprocess.STDOUT)
            if kv.wait_for(lambda: os.path.exists('/tmp/.X11-unix/X%d' % n) or
                           self.xvfb.poll() is not None, 10) and self.xvfb.poll() is None:
                self.display = ':%d' % n
                return
            self.xvfb.kill()
            self.xvfb.wait()
        raise RuntimeError('Xvfb did not start')

    def env(self):
        e = dict(os.environ)
        e.pop('WAYLAND_DISPLAY', None)
        # KESTAVINE_LOCK_CHECK: a box asked while holding a program lock aborts the program.
        # XDG_CONFIG_HOME: the toolkit's own memory (the requesters' last folder) stays with
        # this session instead of leading the next run's requesters there.
        e.update({'DISPLAY': self.display, 'QT_QPA_PLATFORM': 'xcb',
                  'KESTAVINE_UI_DUMP': self.dump_path, 'LC_ALL': 'C.UTF-8',
                  'KESTAVINE_LOCK_CHECK': '1', 'XDG_CONFIG_HOME': os.path.join(self.tmp, 'config')})
        e.update(self.extra_env)
        return e

    def start_program(self):
        try:
            os.remove(self.dump_path)
        except OSError:
            pass
        self.proc = kv.Proc([self.exe] + self.args, self.log, cwd=self.cwd, env=self.env())
        return self.proc

    def stop_program(self, sig=signal.SIGTERM, timeout=30):
        """Ends the program (SIGTERM saves); its exit status, None when it had to be killed."""
        if not self.proc:
            return None
        rc = self.proc.stop(sig, timeout)
        self.proc = None
        return rc

    def close(self):
        self.stop_program()
        if self.xvfb:
            self.xvfb.terminate()
            try:
                self.xvfb.wait(10)
            except subprocess.TimeoutExpired:
                self.xvfb.kill()
                self.xvfb.wait()
            self.xvfb = None
        shutil.rmtree(self.tmp, ignore_errors=True)

    def alive(self):
        return self.proc is not None and self.proc.alive()

    # ---- the shadow ----------------------------------------------------------------------------
    def dump(self):
        """The last shadow dump as a dict ({} before the first)."""
        try:
            with open(self.dump_path, 'rb') as f:
                return json.loads(f.read().decode('utf-8'))
        except (OSError, ValueError):
            return {}

    def wait_dump(self, pred, timeout=15):
        """The first dump for which pred(dump) is true; None on time-out."""
        found = []

        def probe():
            d = self.dump()
            try:
                ok = d and pred(d)
            except (KeyError, IndexError, TypeError):
                ok = False
            if ok:
                found.append(d)
            return bool(ok)
        kv.wait_for(probe, timeout, 0.1)
        return found[0] if found else None

    @staticmethod
    def control(d, number):
        return d.get('controls', {}).get(str(number), {})

    @staticmethod
    def rows(d, list_number):
        return d.get('lists', {}).get(str(list_number), {}).get('rows', [])

    @staticmethod
    def first_row_state(d):
        """The state text of the torrent list's first row, or None."""
        rows = Session.rows(d, 3)
        return rows[0]['cells'][1] if rows and len(rows[0]['cells']) > 1 else None

    @staticmethod
    def window(d, number):
        return d.get('windows', {}).get(str(number), {})

    @staticmethod
    def prompts(d, title=None):
        """The boxes and requesters on screen: [{'title', 'texts'}], the texts of their visible
        widgets (a box's message is one of them); only those titled `title` when given."""
        return [p for p in d.get('prompts') or [] if title is None or p['title'] == title]

    # ---- X -------------------------------------------------------------------------------------
    def xdo(self, *args, check=True):
        r = subprocess.run(['xdotool'] + [str(a) for a in args], env=self.env(),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
        if check and r.returncode != 0:
            raise RuntimeError('xdotool %s: %s' % (' '.join(map(str, args)), r.stderr.decode()))
        return r.stdout.decode()

    def find_windows(self, name):
        out = self.xdo('search', '--onlyvisible', '--name', name, check=False)
        return [int(w) for w in out.split()]

    def wait_window(self, name, timeout=20):
        """Id of the first visible window whose name matches (a regular expression)."""
        found = []

        def probe():
            ws = self.find_windows(name)
            if ws:
                found.append(ws[0])
            return bool(ws)
        kv.wait_for(probe, timeout, 0.2)
        if not found:
            raise RuntimeError('no window named %r' % name)
        return found[0]

    def geometry(self, wid):
        """(x, y, width, height) of a window on the screen."""
        vals = {}
        for line in self.xdo('getwindowgeometry', '--shell', wid).splitlines():
            k, _, v = line.partition('=')
            vals[k] = int(v) if v.lstrip('-').isdigit() else v
        return vals['X'], vals['Y'], vals['WIDTH'], vals['HEIGHT']

    def focus(self, wid):
        self.xdo('windowfocus', '--sync', wid, check=False)

    def move_mouse(self, x, y):
        self.xdo('mousemove', '--sync', x, y)

    def click(self, x, y, button=1, repeat=1):
        """Clicks at screen position x, y."""
        self.move_mouse(x, y)
        self.xdo('click', '--repeat', repeat, '--delay', 80, button)

    def clicks(self, *points):
        """Left clicks at screen positions (x, y) in turn, in one go."""
        args = []
        for x, y in points:
            args += ['mousemove', '--sync', x, y, 'click', 1]
        self.xdo(*args)

    def tool_bar(self, wid, name='toolbar'):
        """({button: screen x of its middle}, screen y of the bar) for the main window's tool bar
        buttons 'add', 'create', 'settings', 'start', 'pause', 'stop', 'remove'; the dict is
        empty unless seven buttons were found."""
        wx, wy, _, _ = self.geometry(wid)
        blobs = icon_blobs(self.screenshot(name), wx + 2, wx + 360, wy + 26, wy + 48)
        names = ('add', 'create', 'settings', 'start', 'pause', 'stop', 'remove')
        xs = dict(zip(names, ((a + b) // 2 for a, b in blobs))) if len(blobs) == 7 else {}
        return xs, wy + 37

    def double_click(self, x, y):
        self.click(x, y, repeat=2)

    def key(self, *keys):
        """Presses keys in order ("Return", "Escape", "ctrl+a")."""
        self.xdo('key', '--delay', 50, *keys)

    def type(self, text):
        self.xdo('type', '--delay', 30, text)

    def screenshot(self, name):
        """The whole screen as a Shot, kept as gui-shots/<name>.ppm (and .png when convertible)."""
        os.makedirs(SHOTS, exist_ok=True)
        path = os.path.join(SHOTS, name + '.ppm')
        subprocess.run(['import', '-display', self.display, '-window', 'root', '-depth', '8', 'ppm:' + path],
                       check=True, timeout=30, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if shutil.which('convert'):
            subprocess.run(['convert', path, os.path.join(SHOTS, name + '.png')],
                           timeout=30, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return Shot(path)

    def add_and_seed(self, torrent, name, work, check, what):
        """Hands `torrent` over to the running program by a second start, clicks "OK" in its add
        dialog and waits until row `name` seeds ("Раздаётся"); that dump, or None."""
        second = kv.Proc([self.exe, torrent], os.path.join(work.dir, 'second.log'), cwd=self.cwd,
                         env=self.env())
        work.logs.append(second.log)
        try:
            add = self.wait_window('^%s - ' % name, 20)
        except RuntimeError:
            add = None
        second.stop()
        if check(add is not None, 'the second start opens the add dialog'):
            ax, ay, _, _ = self.geometry(add)
            time.sleep(0.5)
            self.click(ax + 195 + 35, ay + 355 + 12)  # its "OK"
        seeding = self.wait_dump(lambda d: any(r['cells'][0] == name and
                                               r['cells'][1] == 'Раздаётся'
                                               for r in self.rows(d, 3)), 60)
        if not check(seeding is not None, '%s is seeded ("Раздаётся")' % what):
            self.screenshot('not-seeding')
            print('rows', self.rows(self.dump(), 3), flush=True)
        return seeding

    def log_tail(self, n=40):
        try:
            with open(self.log, 'rb') as f:
                return b''.join(f.readlines()[-n:]).decode('utf-8', 'replace')
        except OSError:
            return ''

    def select_first_row(self, wid):
        """Clicks down the torrent list's first row until the program reports it selected; its
        screen y, or None. The first try is where the row stands in the window as built today."""
        wx, wy, _, _ = self.geometry(wid)
        for dy in (83, 79, 87, 75, 91, 71, 95, 67, 99):
            self.click(wx + 60, wy + dy)
            if self.wait_dump(lambda d: d['lists']['3']['selected'] == [0], 1.5) is not None:
                return wy + dy
        return None

    def row_command(self, wid, row_y, *keys):
        """Opens the popup menu of the torrent row at screen y `row_y` with a right click and,
        once it is on screen, presses `keys` ("Down", "Return"); False when it did not open."""
        wx, _, _, _ = self.geometry(wid)
        # A synced move to where the pointer already is waits for an event that never comes.
        self.move_mouse(wx + 30, row_y)
        self.click(wx + 60, row_y, button=3)
        if self.wait_dump(lambda d: d.get('popup'), 10) is None:
            return False
        self.key(*keys)
        return True
