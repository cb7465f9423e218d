package vttest.support;

import com.google.gson.Gson;
import com.google.gson.GsonBuilder;
import com.google.gson.ToNumberPolicy;
import com.google.gson.reflect.TypeToken;
import java.lang.reflect.Type;
import java.util.LinkedHashMap;
import java.util.Map;

/**
 * The JSON lines that tests and the demo exchange with vt-service and the test peers, through
 * Debian's gson: objects read as maps in key order, arrays as lists, integers as Long, other
 * numbers as Double.
 */
public final class Json {
    private static final Gson GSON = new GsonBuilder()
            .setObjectToNumberStrategy(ToNumberPolicy.LONG_OR_DOUBLE)
            .disableHtmlEscaping()
            .create();
    private static final Type OBJECT = new TypeToken<Map<String, Object>>() {}.getType();

    private Json() {}

    /** One JSON object; a RuntimeException (gson's JsonParseException) for anything else. */
    public static Map<String, Object> parse(String text) {
        Map<String, Object> object = GSON.fromJson(text, OBJECT);
        if (object == null) throw new IllegalArgumentException("not a JSON object: " + text);
        return object;
    }

    /** The text as a JSON string literal. */
    public static String quote(String text) {
        return GSON.toJson(text);
    }

    /** A JSON object of alternating keys and values (String, Number, Boolean, lists, maps). */
    public static String object(Object... keysAndValues) {
        Map<String, Object> object = new LinkedHashMap<>();
        for (int i = 0; i < keysAndValues.length; i += 2) {
            object.put((String) keysAndValues[i], keysAndValues[i + 1]);
        }
        return GSON.toJson(object);
    }
}
