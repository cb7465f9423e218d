#!/usr/bin/env python3
"""Writes the ART world's own apt source list (argv[1]): a deb-src line for each Debian entry of
the machine's sources, for this release and for the next (some sources come from there), with
the same URIs and keys. The machine's own apt configuration is read, never changed."""
import glob
import os
import re
import sys

RELEASES = {'bookworm': 'trixie'}  # this release -> the next, whose sources we also read


def codename():
    for line in open('/etc/os-release'):
        if line.startswith('VERSION_CODENAME='):
            return line.split('=', 1)[1].strip().strip('"')
    return ''


def entries():
    """(options, uri, suite, components) of every enabled deb entry of the machine."""
    for path in sorted(glob.glob('/etc/apt/sources.list.d/*.sources')):
        fields, key = {}, None
        for line in open(path).read().splitlines() + ['']:
            if line.startswith('#'):
                continue
            if not line.strip():
                if 'deb' in fields.get('Types', '').split() and fields.get('Enabled', 'yes') != 'no':
                    opts = '[signed-by=%s] ' % fields['Signed-By'] if 'Signed-By' in fields else ''
                    for uri in fields.get('URIs', '').split():
                        for suite in fields.get('Suites', '').split():
                            yield opts, uri, suite, fields.get('Components', 'main')
                fields, key = {}, None
            elif line[0].isspace() and key:
                fields[key] += ' ' + line.strip()
            elif ':' in line:
                key, value = line.split(':', 1)
                fields[key.strip()] = value.strip()
    for path in ['/etc/apt/sources.list'] + sorted(glob.glob('/etc/apt/sources.list.d/*.list')):
        if not os.path.exists(path):
            continue
        for line in open(path):
            m = re.match(r'\s*deb\s+(\[[^\]]*\]\s+)?(\S+)\s+(\S+)\s+(.*)', line)
            if m:
                yield m.group(1) or '', m.group(2), m.group(3), m.group(4).strip()


def main():
    this = codename()
    nxt = RELEASES.get(this)
    if not nxt:
        sys.exit('art: the ART world is made on Debian 12 (bookworm), not on "%s"' % this)
    out = []
    for opts, uri, suite, comps in entries():
        if suite != this:  # the release itself: not its -updates or -security
            continue
        for s in (this, nxt):
            line = 'deb-src %s%s %s %s' % (opts, uri, s, comps)
            if line not in out:
                out.append(line)
    if not out:
        sys.exit('art: the machine has no Debian entry for %s in /etc/apt' % this)
    with open(sys.argv[1], 'w') as f:
        f.write('\n'.join(out) + '\n')


main()
