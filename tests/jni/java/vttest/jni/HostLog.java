package vttest.jni;

import java.io.IOException;
import java.io.RandomAccessFile;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import vttest.support.Processes;

/** This process's lines with the tag "VT" in the host log file (HOST_LOG_FILE). */
final class HostLog {
    /** One line: priority letter and the text, unescaped. */
    static final class Line {
        final char priority;
        final String text;

        Line(char priority, String text) {
            this.priority = priority;
            this.text = text;
        }

        @Override
        public boolean equals(Object o) {
            return o instanceof Line && ((Line) o).priority == priority && ((Line) o).text.equals(text);
        }

        @Override
        public int hashCode() {
            return text.hashCode() * 31 + priority;
        }

        @Override
        public String toString() {
            return priority + " " + text;
        }
    }

    static Line D(String t) { return new Line('D', t); }
    static Line I(String t) { return new Line('I', t); }
    static Line E(String t) { return new Line('E', t); }

    private static final Pattern LINE = Pattern.compile(
            "^\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} +(\\d+) +(\\d+) ([VDIWEF]) (.*?): (.*)$");

    private final String path = System.getenv("HOST_LOG_FILE");
    private final long pid = Processes.self();
    private long mark;

    /** Lines logged from now on are the ones that {@link #since()} returns. */
    void mark() throws IOException {
        try (RandomAccessFile f = new RandomAccessFile(path, "r")) {
            mark = f.length();
        }
    }

    List<Line> since() throws IOException {
        return read(mark);
    }

    List<Line> all() throws IOException {
        return read(0);
    }

    List<String> textsSince() throws IOException {
        List<String> out = new ArrayList<>();
        for (Line l : since()) out.add(l.text);
        return out;
    }

    long count(Line wanted) throws IOException {
        return since().stream().filter(wanted::equals).count();
    }

    long count(String text) throws IOException {
        return since().stream().filter(l -> l.text.equals(text)).count();
    }

    private List<Line> read(long from) throws IOException {
        byte[] bytes;
        try (RandomAccessFile f = new RandomAccessFile(path, "r")) {
            bytes = new byte[(int) (f.length() - from)];
            f.seek(from);
            f.readFully(bytes);
        }
        List<Line> out = new ArrayList<>();
        for (String raw : new String(bytes, StandardCharsets.UTF_8).split("\n")) {
            Matcher m = LINE.matcher(raw);
            if (!m.matches() || Long.parseLong(m.group(1)) != pid || !m.group(4).equals("VT")) continue;
            out.add(new Line(m.group(3).charAt(0), unescape(m.group(5))));
        }
        return out;
    }

    private static String unescape(String s) {
        StringBuilder b = new StringBuilder();
        for (int i = 0; i < s.length(); i++) {
            char c = s.charAt(i);
            if (c != '\\' || i + 1 >= s.length()) {
                b.append(c);
                continue;
            }
            char e = s.charAt(++i);
            switch (e) {
                case 'n': b.append('\n'); break;
                case 'r': b.append('\r'); break;
                case 't': b.append('\t'); break;
                case 'x':
                    b.append((char) Integer.parseInt(s.substring(i + 1, i + 3), 16));
                    i += 2;
                    break;
                default: b.append(e);
            }
        }
        return b.toString();
    }
}
