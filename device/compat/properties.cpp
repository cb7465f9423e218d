/* property_get, which Android 11's IServiceManager.cpp calls on a device and Debian's libcutils 29
   leaves out. The VM has no property service: it is a booted device (sys.boot_completed is "1", so
   getService retries once a second, as on a device that has booted), and every other property
   reads as its default. */
#include <cutils/properties.h>

#include <cstring>

extern "C" int property_get(const char* key, char* value, const char* default_value) {
    const char* answer = std::strcmp(key, "sys.boot_completed") == 0 ? "1" : default_value;
    if (answer == nullptr) answer = "";
    size_t length = std::strlen(answer);
    if (length > PROPERTY_VALUE_MAX - 1) length = PROPERTY_VALUE_MAX - 1;
    std::memcpy(value, answer, length);
    value[length] = '\0';
    return int(length);
}
