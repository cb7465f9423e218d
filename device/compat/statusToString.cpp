/* android::statusToString, which Android 11's libbinder calls and Debian's libutils 29 declares in
   <utils/Errors.h> without building it: a status's name where it has one, else its number and,
   for an errno, the system's text. */
#include <utils/Errors.h>

#include <cstring>
#include <string>

namespace android {

std::string statusToString(status_t status) {
    static const struct { status_t value; const char* name; } kNames[] = {
        {OK, "OK"}, {UNKNOWN_ERROR, "UNKNOWN_ERROR"}, {NO_MEMORY, "NO_MEMORY"},
        {INVALID_OPERATION, "INVALID_OPERATION"}, {BAD_VALUE, "BAD_VALUE"}, {BAD_TYPE, "BAD_TYPE"},
        {NAME_NOT_FOUND, "NAME_NOT_FOUND"}, {PERMISSION_DENIED, "PERMISSION_DENIED"},
        {NO_INIT, "NO_INIT"}, {ALREADY_EXISTS, "ALREADY_EXISTS"}, {DEAD_OBJECT, "DEAD_OBJECT"},
        {FAILED_TRANSACTION, "FAILED_TRANSACTION"}, {BAD_INDEX, "BAD_INDEX"},
        {NOT_ENOUGH_DATA, "NOT_ENOUGH_DATA"}, {WOULD_BLOCK, "WOULD_BLOCK"}, {TIMED_OUT, "TIMED_OUT"},
        {UNKNOWN_TRANSACTION, "UNKNOWN_TRANSACTION"}, {FDS_NOT_ALLOWED, "FDS_NOT_ALLOWED"},
        {UNEXPECTED_NULL, "UNEXPECTED_NULL"},
    };
    for (const auto& n : kNames) {
        if (n.value == status) return n.name;
    }
    std::string text = std::to_string(status);
    if (status < 0 && status > -4096) text += std::string(" (") + std::strerror(-status) + ")";
    return text;
}

}  // namespace android
