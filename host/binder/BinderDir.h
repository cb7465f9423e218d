// The binder folder: where the processes of one binder world put their sockets.
//
// Whoever can write the folder can delete a process's socket and plant one of their own, so a
// folder is used only when it belongs to this user, is not a symbolic link, and is writable by
// nobody else. A folder that does not exist yet is made with mode 0700 and then checked like
// any other: one that appeared in the meantime is not trusted on its name.
#pragma once

#include <sys/types.h>

#include <string>

#include <utils/Errors.h>

namespace android::hostbinder {

// The folder to use: `given` (HOST_BINDER_DIR) when it is set and not empty; else "hostbinder"
// in `runtimeDir` (XDG_RUNTIME_DIR) when that is an absolute path; else /tmp/hostbinder-UID.
std::string binderDirFor(const char* given, const char* runtimeDir, uid_t uid);

// Makes `dir` (mode 0700) when it is missing, then checks what is there. OK, or
// PERMISSION_DENIED with *why saying what is wrong and how to mend it.
[[nodiscard]] status_t prepareBinderDir(const std::string& dir, uid_t uid, std::string* why);

// This process's folder, from its environment, prepared and checked. A refused folder ends
// the process with a fatal log line that names the fix, as a process whose binder driver
// cannot be opened does on a device: no binder use could be trusted.
std::string usableBinderDir();

}  // namespace android::hostbinder
