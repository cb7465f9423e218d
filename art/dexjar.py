"""Dexing for the ART world: class path entries to jars of dex files, kept by WORLD/dexcache."""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

HOTSPOT = '/usr/lib/jvm/java-17-openjdk-amd64/bin/java'


# Parts of jars that need class files newer than dx reads: JUnit's console jar has an XML report
# listener over a shaded Java 11 library (the suite does not ask for that report).
LEFT_OUT = {'junit-platform-console-standalone.jar': ('org/junit/platform/reporting/',)}


def drop_newer_classes(classes, left_out):
    """dx reads class files up to Java 8: multi-release versions, module descriptors, newer
    classes and the `left_out` folders are left out, and so are the services they provide."""
    shutil.rmtree(os.path.join(classes, 'META-INF/versions'), ignore_errors=True)
    dropped = set()
    for root, _, names in os.walk(classes):
        for n in names:
            p = os.path.join(root, n)
            if not n.endswith('.class'):
                continue
            with open(p, 'rb') as f:
                head = f.read(8)
            rel = os.path.relpath(p, classes)
            if n == 'module-info.class' or int.from_bytes(head[6:8], 'big') > 52 or rel.startswith(left_out):
                os.remove(p)
                dropped.add(os.path.relpath(p, classes)[:-len('.class')].replace('/', '.'))
    services = os.path.join(classes, 'META-INF/services')
    if dropped and os.path.isdir(services):
        for n in os.listdir(services):
            p = os.path.join(services, n)
            lines = open(p).read().splitlines(True)
            kept = [l for l in lines if l.split('#')[0].strip() not in dropped]
            if kept != lines:
                open(p, 'w').writelines(kept)


def pack(jar, dexed, resources):
    """A jar of the dex files of `dexed`, stored and 4-byte aligned (so that ART maps them rather
    than extracting them), and the files of `resources` but class files and the manifest."""
    with zipfile.ZipFile(jar, 'w') as z:
        for n in sorted(os.listdir(dexed)):
            info = zipfile.ZipInfo(n, date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_STORED
            data_at = z.fp.tell() + 30 + len(n.encode())
            info.extra = b'\0' * ((4 - data_at % 4) % 4)
            with open(os.path.join(dexed, n), 'rb') as f:
                z.writestr(info, f.read())
        for root, _, names in os.walk(resources):
            for n in sorted(names):
                p = os.path.join(root, n)
                rel = os.path.relpath(p, resources)
                if not n.endswith('.class') and rel != 'META-INF/MANIFEST.MF':
                    z.write(p, rel, zipfile.ZIP_DEFLATED)


def main_class(jar):
    """The Main-Class that a jar's manifest names."""
    with zipfile.ZipFile(jar) as z:
        for line in z.read('META-INF/MANIFEST.MF').decode('utf-8', 'replace').splitlines():
            if line.startswith('Main-Class:'):
                return line.split(':', 1)[1].strip()
    sys.exit('java (ART): %s names no Main-Class' % jar)


def dex(world, entry):
    """A jar of classes*.dex plus the entry's resources, for ART's class path."""
    entry = os.path.abspath(entry)
    if os.path.isdir(entry) and os.path.commonpath([entry, os.path.abspath(world)]) == entry:
        # A folder that holds the world (".", the default class path, in a build folder) would
        # be copied into the world's own cache as it grows.
        sys.exit('java (ART): the class path entry %s holds the ART world; name the jars' % entry)
    st = os.stat(entry)
    key = hashlib.sha1(('%s:%d:%d' % (entry, st.st_size, st.st_mtime_ns)).encode()).hexdigest()[:16]
    out = os.path.join(world, 'dexcache', '%s-%s.jar' % (os.path.basename(entry), key))
    if os.path.exists(out):
        return out
    os.makedirs(os.path.dirname(out), exist_ok=True)
    work = tempfile.mkdtemp(dir=os.path.dirname(out))
    try:
        classes, dexed = os.path.join(work, 'classes'), os.path.join(work, 'dex')
        os.makedirs(dexed)
        if os.path.isdir(entry):
            shutil.copytree(entry, classes)
        else:
            with zipfile.ZipFile(entry) as z:
                z.extractall(classes)
        drop_newer_classes(classes, LEFT_OUT.get(os.path.basename(entry), ()))
        r = subprocess.run([HOTSPOT, '-Xmx1g', '-cp', os.path.join(world, 'dx'), 'com.android.dx.command.Main',
                            '--dex', '--multi-dex', '--min-sdk-version=28', '--output=' + dexed, classes],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if r.returncode != 0:
            sys.exit('java (ART): dx cannot dex %s:\n%s' % (entry, r.stdout))
        tmp = os.path.join(work, 'out.jar')
        pack(tmp, dexed, classes)
        os.replace(tmp, out)  # atomic: a parallel test that dexed the same entry wrote the same
        return out
    finally:
        shutil.rmtree(work, ignore_errors=True)
