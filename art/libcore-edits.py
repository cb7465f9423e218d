#!/usr/bin/env python3
"""Brings Debian's libcore 10 to what Debian's ART 11 expects of its boot classes and natives, in
an unpacked copy of the source (argv[1]). Each edit says why; the script runs once per copy.
No Java API is added: only fields and natives that ART 11 itself reads or registers, and host
fixes of libcore's own code."""
import glob
import re
import sys

lc = sys.argv[1]


def edit(rel, old, new):
    p = '%s/%s' % (lc, rel)
    s = open(p, encoding='utf-8').read()
    assert old in s, (rel, old)
    open(p, 'w', encoding='utf-8').write(s.replace(old, new, 1))


def after(rel, anchor, text):
    edit(rel, anchor, anchor + text)


# ART 11's mirror:: classes have fields that libcore 10's classes lack (ART reads them at fixed offsets).
after('libart/src/main/java/java/lang/DexCache.java', 'final class DexCache {\n',
      '    /** ART 11: mirror::DexCache::class_loader_. */\n    private ClassLoader classLoader;\n')
after('libart/src/main/java/dalvik/system/ClassExt.java', 'private Object[] obsoleteDexCaches;\n',
      '\n    /** ART 11: mirror::ClassExt. */\n    private Object instanceJfieldIDs;\n    private Object jmethodIDs;\n'
      '    private Class<?> obsoleteClass;\n    private Object staticJfieldIDs;\n')
# Natives that ART 11 registers itself: one missing fails RegisterNatives for the whole class.
after('dalvik/src/main/java/dalvik/system/BaseDexClassLoader.java', 'public class BaseDexClassLoader extends ClassLoader {\n',
      '    /** ART 11 native. */\n    private native String[] computeClassLoaderContextsNative();\n')
after('libart/src/main/java/dalvik/system/VMRuntime.java', 'public final class VMRuntime {\n',
      '    /** ART 11 natives. */\n    private native void setDisabledCompatChangesNative(long[] disabledCompatChanges);\n'
      '    @dalvik.annotation.optimization.CriticalNative\n    public static native void doNotInitializeInAot();\n'
      '    public static native void bootCompleted();\n    public static native void resetJitCounters();\n'
      '    public static native boolean isValidClassLoaderContext(String encodedClassLoaderContext);\n')
after('dalvik/src/main/java/dalvik/system/ZygoteHooks.java', 'public final class ZygoteHooks {\n',
      '    /** ART 11 native. */\n    private static native void nativePostForkSystemServer(int runtimeFlags);\n')
after('ojluni/src/main/java/java/lang/Thread.java', 'class Thread implements Runnable {\n',
      '    /** ART 11 native. */\n    @FastNative\n    private native int getNativeTid();\n')
# Debian's ICU4C keeps its data inside libicudata: no .dat file to map is no error.
edit('luni/src/main/native/libcore_icu_ICU.cpp',
     '    if (icu_datamap_from_runtime_module_ == nullptr) {\n        abort();\n    }',
     '    if (icu_datamap_from_runtime_module_ == nullptr) {\n        ALOGW("host: no ICU .dat file, using the data built into libicudata");\n    }')
# Without a boot image ART initialises FileDescriptor before libjavacore is loaded: its <clinit> must
# not call natives (Android dups fds 0-2 there for the framework's log redirection).
for n in (0, 1, 2):
    edit('ojluni/src/main/java/java/io/FileDescriptor.java', '= dupFd(%d);' % n, '= new FileDescriptor(%d);' % n)
# Serializable lambdas bootstrap through altMetafactory, whose mixed static arguments ART 11's
# invoke-custom refuses; on Android D8 desugars them, here libcore's own lose the "& Serializable".
for p in glob.glob('%s/ojluni/src/main/java/**/*.java' % lc, recursive=True):
    s = open(p, encoding='utf-8').read()
    s2 = re.sub(r'\((Comparator<[^()]*?>)\s*&\s*Serializable\)', r'(\1)', s)
    if s2 != s:
        open(p, 'w', encoding='utf-8').write(s2)
# ART 11 makes MethodType objects natively, without the form that libcore 10 computes in makeImpl:
# compute it on first use.
p = '%s/ojluni/src/main/java/java/lang/invoke/MethodType.java' % lc
s = open(p, encoding='utf-8').read()
s = s.replace('/*trusted*/ MethodTypeForm form() { return form; }',
              '/*trusted*/ MethodTypeForm form() { MethodTypeForm f = form; if (f == null) { form = f = MethodTypeForm.findForm(this); } return f; }')
s = re.sub(r'(?<![\w.])form\.(hasPrimitives|erasedType|basicType|parameterSlotCount|parameterToArgSlot|returnSlotCount)\b', r'form().\1', s)
s = s.replace('if (form == newType.form && form.erasedType == this)', 'if (form() == newType.form() && form().erasedType == this)')
open(p, 'w', encoding='utf-8').write(s)
# Without D8, libcore's own java.* lambdas bootstrap through MethodHandles.lookup(), which libcore 10
# refuses to java.* callers.
edit('ojluni/src/main/java/java/lang/invoke/MethodHandles.java',
     '                if (name.startsWith("java.") ||',
     '                if (false && name.startsWith("java.") ||\n                        false &&')
print('libcore: edited for ART 11')
