#!/usr/bin/env python3
"""Generates libbinder's AIDL stubs (android/os/*.aidl) with Debian's aidl, at build time.

   aidl.py AIDL_DIR OUT_DIR NAME...

Debian's aidl is Android 10's; the platform's files and libbinder are Android 14's. Three
differences are bridged, and nothing else is changed:
 1. before aidl: constant expressions ('1 << 2', 'A | B') become their values, as aidl 10
    takes literals only;
 2. after: a @nullable String or parcelable is std::unique_ptr in aidl 10's output and
    std::optional in what libbinder 14 calls;
 3. after: IMPLEMENT_META_INTERFACE becomes the unchecked form, as libbinder 14 refuses, by
    name, hand-written interfaces that are not on its list, and these are generated ones.
"""
import os
import re
import shutil
import subprocess
import sys

aidl_dir, out, names = sys.argv[1], sys.argv[2], sys.argv[3:]
inputs = os.path.join(out, 'aidl-in')
shutil.rmtree(out, ignore_errors=True)
shutil.copytree(aidl_dir, inputs)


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


for name in names:
    path = os.path.join(inputs, 'android/os', name + '.aidl')
    with open(path) as f:
        text = f.read()
    with open(path, 'w') as f:
        f.write(with_values(text))
headers, sources = os.path.join(out, 'include'), os.path.join(out, 'src')
for name in names:
    subprocess.check_call(['aidl', '--lang=cpp', '-I' + inputs,
                           os.path.join(inputs, 'android/os', name + '.aidl'),
                           '-h', headers, '-o', sources])
for top in (headers, sources):
    for folder, _, files in os.walk(top):
        for n in files:
            path = os.path.join(folder, n)
            with open(path) as f:
                text = f.read()
            new = re.sub(r'::std::unique_ptr<(::std::string|::android::os::\w+)>',
                         r'::std::optional<\1>', text)
            new = new.replace('IMPLEMENT_META_INTERFACE(',
                              'DO_NOT_DIRECTLY_USE_ME_IMPLEMENT_META_INTERFACE(')
            if new != text:
                with open(path, 'w') as f:
                    f.write('#include <optional>\n' + new)
