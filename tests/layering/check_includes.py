#!/usr/bin/env python3
"""Includes run only downward: platform/ (the layer every thread calls, and the toolkit bridge)
and common/ (the shared numbers) include nothing of the program above them."""
import os
import re
import sys

ROOT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..', '..')
RULES = {
    'platform': ('core/', 'gui/', 'display/', 'torrent/', 'peer/', 'tracker/', 'common/', 'resources/'),
    'common': ('core/', 'gui/', 'display/', 'torrent/', 'peer/', 'tracker/', 'resources/'),
}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')

bad = []
for folder, forbidden in RULES.items():
    for root, _, files in os.walk(os.path.join(ROOT, folder)):
        for name in files:
            if not name.endswith(('.h', '.cpp')):
                continue
            path = os.path.join(root, name)
            with open(path, encoding='utf-8') as f:
                for n, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if m and m.group(1).startswith(forbidden):
                        bad.append('%s:%d includes "%s"' % (os.path.relpath(path, ROOT), n, m.group(1)))
for b in bad:
    print('upward include:', b)
print('ok' if not bad else 'FAILED: %d upward include(s)' % len(bad))
sys.exit(1 if bad else 0)
