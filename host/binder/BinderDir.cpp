// The binder folder: choice, creation and the checks that decide whether it can be trusted.

#include "BinderDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <android/log.h>

namespace android::hostbinder {

namespace {

constexpr const char* kTag = "hostbinder";

// What every refusal ends with: a folder that passes every check.
constexpr const char* kRemedy = "set HOST_BINDER_DIR to a folder of your own made with mkdir -m 700";

std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof(text), "%04o", unsigned(mode & 07777));
    return text;
}

}  // namespace

std::string binderDirFor(const char* given, const char* runtimeDir, uid_t uid) {
    if (given != nullptr && given[0] != '\0') return given;
    // A relative XDG_RUNTIME_DIR is invalid, and ignored as if it were unset.
    if (runtimeDir != nullptr && runtimeDir[0] == '/') return std::string(runtimeDir) + "/hostbinder";
    return "/tmp/hostbinder-" + std::to_string(uid);
}

status_t prepareBinderDir(const std::string& dir, uid_t uid, std::string* why) {
    const std::string subject = dir + ": it";  // what every refusal starts with
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) {
        // Made here, it is still checked below: the name may have been taken in between.
        if (errno != ENOENT || (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) ||
            ::lstat(dir.c_str(), &st) != 0) {
            const std::string cause = std::strerror(errno);
            *why = dir + ": cannot make it (" + cause + "); " + kRemedy;
            return PERMISSION_DENIED;
        }
    }
    if (S_ISLNK(st.st_mode)) {
        *why = subject + " is a symbolic link; use the folder it points to, if that is yours, or " +
               kRemedy;
        return PERMISSION_DENIED;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = subject + " is not a folder; remove it, or " + kRemedy;
        return PERMISSION_DENIED;
    }
    if (st.st_uid != uid) {
        *why = subject + " belongs to uid " + std::to_string(st.st_uid) + ", not to this user (uid " +
               std::to_string(uid) + "); remove it, or " + kRemedy;
        return PERMISSION_DENIED;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *why = subject + " can be written by its group or by others (mode " + modeText(st.st_mode) +
               "); run chmod go-w " + dir + ", or " + kRemedy;
        return PERMISSION_DENIED;
    }
    return OK;
}

std::string usableBinderDir() {
    const std::string dir =
            binderDirFor(std::getenv("HOST_BINDER_DIR"), std::getenv("XDG_RUNTIME_DIR"), geteuid());
    std::string why;
    if (prepareBinderDir(dir, geteuid(), &why) != OK) {
        __android_log_assert(nullptr, kTag, "refusing the binder folder %s", why.c_str());
    }
    return dir;
}

}  // namespace android::hostbinder
