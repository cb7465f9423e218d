/* libselinux as servicemanager uses it, allowing everything: the VM loads no policy. */
#pragma once
#include <stdlib.h>
#include <string.h>
/* Answers access questions without consulting a policy: a lookup gives one fixed label whatever
   the key, a check ignores its arguments and grants, and a callback that is set is dropped, so no
   log or audit hook runs from here. */
typedef unsigned short security_class_t;
struct selabel_handle { int unused; };
union selinux_callback {
    int (*func_log)(int type, const char* fmt, ...);
    int (*func_audit)(void* data, security_class_t cls, char* buf, size_t size);
};
#define SELINUX_CB_LOG 0
#define SELINUX_CB_AUDIT 1
static inline void selinux_set_callback(int type, union selinux_callback cb) { (void)type; (void)cb; }
/* Contexts are handed out as fresh strdup copies because the caller owns them and gives them to
   freecon; a plain literal would make its free() invalid. */
static inline int getcon(char** con) { *con = strdup("u:r:servicemanager:s0"); return 0; }
static inline int getpidcon(int pid, char** con) { (void)pid; *con = strdup("u:r:untrusted:s0"); return 0; }
static inline void freecon(char* con) { free(con); }
static inline int selinux_check_access(const char* scon, const char* tcon, const char* cls,
                                       const char* perm, void* data) {
    (void)scon; (void)tcon; (void)cls; (void)perm; (void)data;
    /* In libselinux zero means granted; the audit data is not touched. */
    return 0;
}
static inline int selabel_lookup(struct selabel_handle* h, char** con, const char* key, int type) {
    (void)h; (void)key; (void)type;
    *con = strdup("u:object_r:default_service:s0");
    return 0;
}
static inline void selabel_close(struct selabel_handle* h) { (void)h; }
static inline int selinux_status_open(int fallback) { (void)fallback; return 0; }
static inline int selinux_status_updated(void) { return 0; }
