package vtdemo;

import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * Just enough JSON for vt-service's lines: objects become LinkedHashMap (key order kept),
 * arrays ArrayList, integers Long, other numbers Double, and true/false/null as themselves.
 */
final class Json {
    private final String mText;
    private int mPos;

    private Json(String text) {
        mText = text;
    }

    /** Parses one JSON value that fills the whole text. */
    static Object parse(String text) {
        Json p = new Json(text);
        Object value = p.value();
        p.skipSpace();
        if (p.mPos != text.length()) throw p.error("trailing characters");
        return value;
    }

    /** The text as a JSON string literal. */
    static String quote(String s) {
        StringBuilder b = new StringBuilder("\"");
        for (int i = 0; i < s.length(); i++) {
            char c = s.charAt(i);
            switch (c) {
                case '"': b.append("\\\""); break;
                case '\\': b.append("\\\\"); break;
                case '\n': b.append("\\n"); break;
                case '\r': b.append("\\r"); break;
                case '\t': b.append("\\t"); break;
                default:
                    if (c < 0x20) {
                        b.append(String.format("\\u%04x", (int) c));
                    } else {
                        b.append(c);
                    }
            }
        }
        return b.append('"').toString();
    }

    /** A JSON object of alternating keys and values (String, Number, Boolean). */
    static String object(Object... keysAndValues) {
        StringBuilder b = new StringBuilder("{");
        for (int i = 0; i < keysAndValues.length; i += 2) {
            if (i > 0) b.append(',');
            b.append(quote((String) keysAndValues[i])).append(':');
            Object v = keysAndValues[i + 1];
            b.append(v instanceof String ? quote((String) v) : String.valueOf(v));
        }
        return b.append('}').toString();
    }

    private IllegalArgumentException error(String what) {
        return new IllegalArgumentException(what + " at " + mPos + " in " + mText);
    }

    private void skipSpace() {
        while (mPos < mText.length() && Character.isWhitespace(mText.charAt(mPos))) mPos++;
    }

    private Object value() {
        skipSpace();
        if (mPos >= mText.length()) throw error("value expected");
        char c = mText.charAt(mPos);
        switch (c) {
            case '{': return object();
            case '[': return array();
            case '"': return string();
            case 't': return literal("true", Boolean.TRUE);
            case 'f': return literal("false", Boolean.FALSE);
            case 'n': return literal("null", null);
            default: return number();
        }
    }

    private Object literal(String word, Object value) {
        if (!mText.startsWith(word, mPos)) throw error("bad literal");
        mPos += word.length();
        return value;
    }

    private Map<String, Object> object() {
        Map<String, Object> map = new LinkedHashMap<>();
        mPos++;  // '{'
        skipSpace();
        if (peek() == '}') {
            mPos++;
            return map;
        }
        while (true) {
            skipSpace();
            if (peek() != '"') throw error("key expected");
            String key = string();
            skipSpace();
            if (peek() != ':') throw error("':' expected");
            mPos++;
            map.put(key, value());
            skipSpace();
            char c = peek();
            mPos++;
            if (c == '}') return map;
            if (c != ',') throw error("',' or '}' expected");
        }
    }

    private List<Object> array() {
        List<Object> list = new ArrayList<>();
        mPos++;  // '['
        skipSpace();
        if (peek() == ']') {
            mPos++;
            return list;
        }
        while (true) {
            list.add(value());
            skipSpace();
            char c = peek();
            mPos++;
            if (c == ']') return list;
            if (c != ',') throw error("',' or ']' expected");
        }
    }

    private String string() {
        StringBuilder b = new StringBuilder();
        mPos++;  // opening quote
        while (true) {
            if (mPos >= mText.length()) throw error("unterminated string");
            char c = mText.charAt(mPos++);
            if (c == '"') return b.toString();
            if (c != '\\') {
                b.append(c);
                continue;
            }
            if (mPos >= mText.length()) throw error("unterminated escape");
            char e = mText.charAt(mPos++);
            switch (e) {
                case '"': case '\\': case '/': b.append(e); break;
                case 'b': b.append('\b'); break;
                case 'f': b.append('\f'); break;
                case 'n': b.append('\n'); break;
                case 'r': b.append('\r'); break;
                case 't': b.append('\t'); break;
                case 'u':
                    if (mPos + 4 > mText.length()) throw error("short \\u escape");
                    b.append((char) Integer.parseInt(mText.substring(mPos, mPos + 4), 16));
                    mPos += 4;
                    break;
                default: throw error("bad escape");
            }
        }
    }

    private Object number() {
        int start = mPos;
        while (mPos < mText.length() && "+-0123456789.eE".indexOf(mText.charAt(mPos)) >= 0) mPos++;
        String n = mText.substring(start, mPos);
        if (n.isEmpty()) throw error("value expected");
        try {
            if (n.indexOf('.') < 0 && n.indexOf('e') < 0 && n.indexOf('E') < 0) return Long.parseLong(n);
            return Double.parseDouble(n);
        } catch (NumberFormatException e) {
            throw error("bad number");
        }
    }

    private char peek() {
        if (mPos >= mText.length()) throw error("unexpected end");
        return mText.charAt(mPos);
    }
}
