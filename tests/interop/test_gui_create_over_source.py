#!/usr/bin/env python3
"""The real program's create-torrent window, on its own X server, refuses to write the new torrent
over the data it is made of, however the save requester is answered:

- "Файл" with data.bin as the source and the same data.bin typed as the output;
- "Папка" with the folder src as the source and src/one.bin, one of its files, as the output.

Each time the window's own warning box names the file, no "Торрент-файл успешно создан." is
shown, and every data file keeps its bytes (no temporary file is left either).
"""
import hashlib
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import kvinterop as kv  # noqa: E402
import test_gui_create_torrent as ct  # noqa: E402

REFUSED = 'Торрент-файл нельзя сохранить вместо одного из файлов, из которых он создаётся.\n'
DONE = 'Торрент-файл успешно создан.'
OPTION_FOLDER_BOX = (295, 10, 75, 15)


def digests(root):
    """{relative path: sha1} of every file under root."""
    out = {}
    for folder, _, names in os.walk(root):
        for n in names:
            path = os.path.join(folder, n)
            with open(path, 'rb') as f:
                out[os.path.relpath(path, root)] = hashlib.sha1(f.read()).hexdigest()
    return out


def create_refused(g, drv, check, output, what):
    """Presses "Создать" and checks that the refusal box, and no other, names `output`."""
    drv.click(ct.CREATE)
    shown = g.wait_dump(lambda d: g.prompts(d), 60)
    boxes = g.prompts(shown) if shown else []
    print(what, 'boxes', boxes, flush=True)
    check(len(boxes) == 1 and boxes[0]['title'] == ct.BOX_TITLE and
          REFUSED + output in boxes[0]['texts'], '%s: the window refuses it in its own box' % what)
    box = drv.box(15)
    check(box is not None, '%s: the box is on screen with the window\'s title' % what)
    if box:
        g.screenshot('create-over-source-' + what)
        drv.answer(box, 'Return')
    check(not any(DONE in b['texts'] for b in boxes) and
          not g.wait_dump(lambda d: any(DONE in b['texts'] for b in g.prompts(d)), 3),
          '%s: no "%s"' % (what, DONE))
    check(not ct.temporary_files(output), '%s: no temporary file' % what)


def main():
    import kvgui
    kvgui.need_program()

    w = kv.Work('kv-gui-create-over-')
    check = kv.Checks()
    try:
        prog = os.path.join(w.dir, 'prog')
        exe, _ = kv.program_folder(prog, kv.free_port())
        data = os.path.join(w.dir, 'data')
        kv.random_files(data, {'data.bin': 300000, 'src/one.bin': 300001, 'src/sub/two.bin': 70000})
        before = digests(data)
        log = os.path.join(w.dir, 'program.log')
        w.logs.append(log)

        with kvgui.Session(prog, exe, log=log) as g:
            drv = ct.Driver(g)
            if not check(g.wait_dump(lambda d: g.window(d, 2).get('visible'), 30) is not None,
                         'the main window is shown'):
                return check.finish()
            if not check(drv.open_window(g.wait_window('Kestavine')),
                         'Ctrl+N opens the create-torrent window'):
                return check.finish()

            # "Файл" (chosen at start): the output typed is the source itself.
            source = os.path.join(data, 'data.bin')
            check(drv.requester(ct.SOURCE_BUTTON, source), 'the file requester opens and closes')
            check(drv.requester(ct.OUTPUT_BUTTON, source), 'the save requester opens and closes')
            check(g.wait_dump(lambda d: drv.field(d, ct.SOURCE) == source and
                              drv.field(d, ct.OUTPUT) == source, 10) is not None,
                  'data.bin is both the source and the output')
            create_refused(g, drv, check, source, 'file')
            check(digests(data) == before, 'file: every data file keeps its bytes')

            # "Папка": the output is a file inside the source folder.
            g.xdo('windowraise', drv.wid, check=False)
            g.focus(drv.wid)
            time.sleep(0.5)
            drv.click(OPTION_FOLDER_BOX)
            check(g.wait_dump(lambda d: g.control(d, ct.ctl(ct.OPTION_FOLDER)).get('value') == 1 and
                              drv.field(d, ct.SOURCE) == '', 10) is not None,
                  '"Папка" is selected')
            folder = os.path.join(data, 'src')
            inside = os.path.join(folder, 'one.bin')
            check(drv.requester(ct.SOURCE_BUTTON, folder), 'the folder requester opens and closes')
            check(drv.requester(ct.OUTPUT_BUTTON, inside), 'the save requester opens again')
            check(g.wait_dump(lambda d: drv.field(d, ct.SOURCE).rstrip('/') == folder and
                              drv.field(d, ct.OUTPUT) == inside, 10) is not None,
                  'src is the source and src/one.bin the output')
            create_refused(g, drv, check, inside, 'folder')
            check(digests(data) == before, 'folder: every data file keeps its bytes')
            check(g.window(g.dump(), ct.WINDOW).get('visible'), 'the window stays open')
            check(g.alive(), 'the program still runs')
    finally:
        w.stop()
        w.remove(bool(check.failures), 3000)
    check.finish()


if __name__ == '__main__':
    main()
