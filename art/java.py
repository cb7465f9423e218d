#!/usr/bin/env python3
"""The ART world's `java`: takes the command line the suite gives HotSpot and runs it on ART 11.
usage: java.py WORLD [java options...] MAIN_CLASS [args...]
@argfiles are read, and each class path entry is dexed with dx (once: the result is kept in
WORLD/dexcache, keyed by the entry's path, size and time). What ART has no use for is dropped:
JVMTI agents (ART 11 from Debian has no JVMTI) and HotSpot's -XX: options. ART runs imageless and
interpreted: Debian packages neither dex2oat nor a boot image."""
import os
import shlex
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dexjar  # noqa: E402

WORLD = os.path.abspath(sys.argv[1])
HOTSPOT = dexjar.HOTSPOT


def expand(args):
    out = []
    for a in args:
        if a.startswith('@') and os.path.isfile(a[1:]):
            with open(a[1:]) as f:
                out += expand(shlex.split(f.read()))
        else:
            out.append(a)
    return out


def main():
    if sys.argv[2:3] == ['--pack']:  # java.py WORLD --pack JAR DEX_DIR RESOURCES_DIR
        dexjar.pack(*sys.argv[3:6])
        return
    if sys.argv[2:3] == ['--dex']:  # java.py WORLD --dex ENTRY...: only the dexing, ahead of use
        for e in sys.argv[3:]:
            dexjar.dex(WORLD, e)
        return
    args = expand(sys.argv[2:])
    if args in (['-version'], ['--version']):
        os.execv(HOTSPOT, ['java'] + args)  # CMake's FindJava asks which Java this is
    opts, cp, i, main_class = [], os.environ.get('CLASSPATH', '.'), 0, None
    while i < len(args) and args[i].startswith('-'):
        a = args[i]
        if a in ('-cp', '-classpath', '--class-path') and i + 1 < len(args):
            cp = args[i + 1]
            i += 2
            continue
        if a == '-jar' and i + 1 < len(args):
            # ART has no -jar: the jar is the class path, its manifest names the main class.
            cp, main_class = args[i + 1], dexjar.main_class(args[i + 1])
            i += 2
            break
        # Android's encoding is always UTF-8; ART says it ignores -Dfile.encoding.
        if not a.startswith(('-agentpath:', '-agentlib:', '-javaagent:', '-XX:', '-Xshare')) \
                and a != '-Dfile.encoding=UTF-8':
            opts.append(a)
        i += 1
    if main_class is not None:
        args = args[:i] + [main_class] + args[i:]
    if i >= len(args):
        sys.exit('java (ART): no main class')
    jars = [dexjar.dex(WORLD, e) for e in cp.split(':') if e and os.path.exists(e)]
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
    # An abort's thread dump asks addr2line about every native frame, seconds in all; with no
    # addr2line under ANDROID_BUILD_TOP it keeps the frames' symbols and skips that.
    env['ANDROID_BUILD_TOP'] = os.path.join(WORLD, 'no-prebuilts')
    argv = [os.path.join(WORLD, 'bin', 'artvm'), '-Xbootclasspath:' + boot, '-Xbootclasspath-locations:' + boot,
            '-Xnoimage-dex2oat', '-Xusejit:false', '-Djava.class.path=' + ':'.join(jars)] + opts + args[i:]
    os.execve(argv[0], argv, env)


main()
