"""The machine's apt sources, read and never changed, for the worlds that make apt lists of their
own (art/sources.py, device/world.sh): this release's codename, and every enabled deb entry of
/etc/apt, from deb822 .sources files and one-line .list files alike."""
import glob
import os
import re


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
