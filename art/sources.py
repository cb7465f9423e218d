#!/usr/bin/env python3
"""Writes the ART world's own apt source list (argv[1]): a deb-src line for each Debian entry of
the machine's sources, for this release and for the next (some sources come from there), with
the same URIs and keys. The machine's own apt configuration is read, never changed."""
import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tools'))
from apt_entries import codename, entries  # noqa: E402

RELEASES = {'bookworm': 'trixie'}  # this release -> the next, whose sources we also read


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
