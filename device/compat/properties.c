/* There is no property service in the VM: every property has its default value. */
#include <cutils/properties.h>
#include <string.h>

int property_get(const char* key, char* value, const char* default_value) {
    (void)key;
    size_t n = default_value ? strlen(default_value) : 0;
    if (n >= PROPERTY_VALUE_MAX) n = PROPERTY_VALUE_MAX - 1;
    if (n) memcpy(value, default_value, n);
    value[n] = '\0';
    return (int)n;
}
