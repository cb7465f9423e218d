#!/usr/bin/env python3
"""android.icu from Debian's icu4j source: the packages renamed com.ibm.icu -> android.icu (as
Android's own copy of ICU4J is), plus the three Android-only members that libcore uses.
usage: android-icu.py ICU4J_SOURCE OUT   (OUT/src: the Java sources, OUT/res: ICU's data)"""
import os
import shutil
import sys
import zipfile

src, out = sys.argv[1], sys.argv[2]
shutil.rmtree(out, ignore_errors=True)
files = []
for part in ('core', 'collate', 'currdata', 'langdata', 'regiondata', 'translit'):
    top = os.path.join(src, 'main/classes', part, 'src')
    for root, _, names in os.walk(top):
        for n in names:
            rel = os.path.relpath(os.path.join(root, n), top).replace('com/ibm/icu', 'android/icu')
            dst = os.path.join(out, 'src', rel)
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            data = open(os.path.join(root, n), 'rb').read()
            data = data.replace(b'com.ibm.icu', b'android.icu').replace(b'com/ibm/icu', b'android/icu')
            open(dst, 'wb').write(data)
            if dst.endswith('.java'):
                files.append(dst)
with zipfile.ZipFile(os.path.join(src, 'main/shared/data/icudata.jar')) as z:
    for info in z.infolist():
        if info.filename.startswith('com/ibm/icu/impl/data/') and not info.is_dir():
            dst = os.path.join(out, 'res', info.filename.replace('com/ibm/icu', 'android/icu'))
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            open(dst, 'wb').write(z.read(info))

icu = os.path.join(out, 'src/android/icu')
extra = os.path.join(icu, 'text/DecimalFormat_ICU58_Android.java')
open(extra, 'w').write('''package android.icu.text;
/** Android keeps an ICU 58 DecimalFormat for java.text.DecimalFormat; the current one stands in. */
public class DecimalFormat_ICU58_Android extends DecimalFormat {
    private static final long serialVersionUID = 1L;
    public DecimalFormat_ICU58_Android(String pattern, DecimalFormatSymbols symbols) { super(pattern, symbols); }
}
''')
files.append(extra)


def edit(path, anchor, text, before=True):
    s = open(path, encoding='utf-8').read()
    assert anchor in s, (path, anchor)
    i = s.index(anchor) if before else s.rindex(anchor)
    open(path, 'w', encoding='utf-8').write(s[:i] + text + s[i:])


# Android-added members that libcore's java.text uses.
edit(os.path.join(icu, 'text/DateFormatSymbols.java'), '    public DateFormatSymbols(Calendar cal, ULocale locale) {',
     '''    /** Android-added. */
    public DateFormatSymbols(ULocale locale, String calType) {
        initializeData(locale, calType);
    }

''')
edit(os.path.join(icu, 'util/Calendar.java'), '}', '''
    /** Android-added: the date-time pattern of a locale, calendar type and styles (NONE allowed). */
    public static String getDateTimeFormatString(ULocale loc, String calType, int dateStyle, int timeStyle) {
        ULocale l = calType == null ? loc : loc.setKeywordValue("calendar", calType);
        DateFormat f = dateStyle == DateFormat.NONE ? DateFormat.getTimeInstance(timeStyle, l)
                : timeStyle == DateFormat.NONE ? DateFormat.getDateInstance(dateStyle, l)
                : DateFormat.getDateTimeInstance(dateStyle, timeStyle, l);
        return ((SimpleDateFormat) f).toPattern();
    }
''', before=False)
open(os.path.join(out, 'files.txt'), 'w').write('\n'.join(files) + '\n')
print('android.icu: %d Java files' % len(files))
