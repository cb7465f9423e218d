#!/usr/bin/env python3
"""Generates the AIDL stubs of Android 11's libbinder with Debian's aidl (Android 10's), at build time.

   aidl.py AIDL_DIR OUT_DIR NAME...          libbinder's own (android/os/NAME.aidl), cpp backend
   aidl.py --test TESTS_DIR OUT_DIR NAME     a suite's interface (NAME.aidl), cpp and ndk backends

Three differences between aidl 10 and what libbinder 11 takes are bridged, nothing else changes:
 1. before aidl: constant expressions ('1 << 2', 'A | B') become their values, as aidl 10 takes
    literals only;
 2. after: IMPLEMENT_META_INTERFACE becomes the unchecked form, as libbinder 11 refuses, by name,
    hand-written interfaces not on its list, and these are generated ones;
 3. after, ndk backend: aidl 10 makes a proxy with new; Android 11's SharedRefBase allows only
    its make<>.
"""
import os
import re
import shutil
import subprocess
import sys


def with_values(text):
    consts = {}

    def value(m):
        # The expressions are of integer literals, earlier constants, '<<' and '|'.
        expr = ' '.join(m.group(2).split())
        if not re.fullmatch(r'[\w\s<|()]+', expr):
            sys.exit('aidl.py: a constant expression it does not know: ' + expr)
        consts[m.group(1)] = eval(expr, {'__builtins__': {}}, dict(consts))
        return 'const int %s = %d;' % (m.group(1), consts[m.group(1)])

    return re.sub(r'const\s+int\s+(\w+)\s*=\s*([^;]*);', value, text)


def after(top):
    for folder, _, files in os.walk(top):
        for n in files:
            path = os.path.join(folder, n)
            with open(path) as f:
                text = f.read()
            new = text.replace('IMPLEMENT_META_INTERFACE(',
                               'DO_NOT_DIRECTLY_USE_ME_IMPLEMENT_META_INTERFACE(')
            new = re.sub(r'\(new (Bp\w+)\(binder\)\)->ref<\w+>\(\)',
                         r'::ndk::SharedRefBase::make<\1>(binder)', new)
            if new != text:
                with open(path, 'w') as f:
                    f.write(new)


def run(inputs, path, out, lang):
    subprocess.check_call(['aidl', '--lang=' + lang, '-I' + inputs, path,
                           '-h', os.path.join(out, 'include'), '-o', os.path.join(out, 'src')])


def main(argv):
    test = argv[:1] == ['--test']
    if test:
        argv = argv[1:]
    aidl_dir, out, names = argv[0], argv[1], argv[2:]
    inputs = os.path.join(out, 'aidl-in')
    shutil.rmtree(out, ignore_errors=True)
    shutil.copytree(aidl_dir, inputs)
    for name in names:
        path = os.path.join(inputs, name + '.aidl' if test else 'android/os/%s.aidl' % name)
        with open(path) as f:
            text = f.read()
        with open(path, 'w') as f:
            f.write(with_values(text))
        if test:
            run(inputs, path, os.path.join(out, 'cpp'), 'cpp')
            run(inputs, path, os.path.join(out, 'ndk'), 'ndk')
        else:
            run(inputs, path, out, 'cpp')
    after(out)


main(sys.argv[1:])
