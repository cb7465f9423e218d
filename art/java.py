#!/usr/bin/env python3
"""The ART world's `java`: takes the command line the suite gives HotSpot and runs it on ART 11.
usage: java.py WORLD [java options...] MAIN_CLASS [args...]
@argfiles are read, and each class path entry is dexed with dx (once: the result is kept in
WORLD/dexcache, keyed by the entry's path, size and time). What ART has no use for is dropped:
JVMTI agents (ART 11 from Debian has no JVMTI) and HotSpot's -XX: options. ART runs imageless and
interpreted: Debian packages neither dex2oat nor a boot image."""
import hashlib
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import zipfile

WORLD = os.path.abspath(sys.argv[1])
HOTSPOT = '/usr/lib/jvm/java-17-openjdk-amd64/bin/java'


def expand(args):
    out = []
    for a in args:
        if a.startswith('@') and os.path.isfile(a[1:]):
            with open(a[1:]) as f:
                out += expand(shlex.split(f.read()))
        else:
            out.append(a)
    return out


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


def dex(entry):
    """A jar of classes*.dex plus the entry's resources, for ART's class path."""
    entry = os.path.abspath(entry)
    st = os.stat(entry)
    key = hashlib.sha1(('%s:%d:%d' % (entry, st.st_size, st.st_mtime_ns)).encode()).hexdigest()[:16]
    out = os.path.join(WORLD, 'dexcache', '%s-%s.jar' % (os.path.basename(entry), key))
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
        r = subprocess.run([HOTSPOT, '-Xmx1g', '-cp', os.path.join(WORLD, 'dx'), 'com.android.dx.command.Main',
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


def main():
    if sys.argv[2:3] == ['--pack']:  # java.py WORLD --pack JAR DEX_DIR RESOURCES_DIR
        pack(*sys.argv[3:6])
        return
    if sys.argv[2:3] == ['--dex']:  # java.py WORLD --dex ENTRY...: only the dexing, ahead of use
        for e in sys.argv[3:]:
            dex(e)
        return
    args = expand(sys.argv[2:])
    if args in (['-version'], ['--version']):
        os.execv(HOTSPOT, ['java'] + args)  # CMake's FindJava asks which Java this is
    opts, cp, i = [], os.environ.get('CLASSPATH', '.'), 0
    while i < len(args) and args[i].startswith('-'):
        a = args[i]
        if a in ('-cp', '-classpath', '--class-path') and i + 1 < len(args):
            cp = args[i + 1]
            i += 2
            continue
        if not a.startswith(('-agentpath:', '-agentlib:', '-javaagent:', '-XX:', '-Xshare')):
            opts.append(a)
        i += 1
    if i >= len(args):
        sys.exit('java (ART): no main class')
    jars = [dex(e) for e in cp.split(':') if e and os.path.exists(e)]
    boot = os.path.join(WORLD, 'framework', 'core.jar')
    lib = os.path.join(WORLD, 'lib')
    env = dict(os.environ)
    env['LD_LIBRARY_PATH'] = lib + ':/usr/lib/x86_64-linux-gnu/android' + (
        ':' + env['LD_LIBRARY_PATH'] if env.get('LD_LIBRARY_PATH') else '')
    root = os.path.join(WORLD, 'root')
    for v in ('ANDROID_ROOT', 'ANDROID_RUNTIME_ROOT', 'ANDROID_ART_ROOT', 'ANDROID_I18N_ROOT', 'ANDROID_TZDATA_ROOT'):
        env[v] = root
    env.setdefault('ANDROID_DATA', os.path.join(WORLD, 'data'))
    env.setdefault('ANDROID_LOG_TAGS', '*:w')  # ART's own log on stderr: warnings and worse
    argv = [os.path.join(WORLD, 'bin', 'artvm'), '-Xbootclasspath:' + boot, '-Xbootclasspath-locations:' + boot,
            '-Xnoimage-dex2oat', '-Xusejit:false', '-Djava.class.path=' + ':'.join(jars)] + opts + args[i:]
    os.execve(argv[0], argv, env)


main()
