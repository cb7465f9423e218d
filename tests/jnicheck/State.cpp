#include "State.h"

#include <pthread.h>

#include <cstdio>
#include <memory>

#include <utils/Mutex.h>

namespace jnicheck {

jvmtiEnv* gJvmti = nullptr;
JNINativeInterface_ gVm{};
std::atomic<bool> gLive{false};

size_t ThreadState::liveCount() const {
    size_t n = 0;
    for (const auto& f : frames) n += f.size();
    return n;
}

void ThreadState::reset() { *this = ThreadState(); }

namespace {

// The state lives on the heap and goes with the thread's keys, not with its C++ thread_local
// objects: those are destroyed first, and a thread may still detach in a key's destructor.
thread_local ThreadState* tState = nullptr;
pthread_key_t gStateKey;
pthread_once_t gStateKeyOnce = PTHREAD_ONCE_INIT;

void makeStateKey() {
    pthread_key_create(&gStateKey, [](void* state) {
        delete static_cast<ThreadState*>(state);
        tState = nullptr;
    });
}

}  // namespace

ThreadState& thread() {
    if (tState == nullptr) {
        pthread_once(&gStateKeyOnce, makeStateKey);
        tState = new ThreadState;
        pthread_setspecific(gStateKey, tState);
    }
    return *tState;
}

ThreadState* existingThread() { return tState; }

bool atTopLevel() {
    jint count = -1;
    return gJvmti->GetFrameCount(nullptr, &count) == JVMTI_ERROR_NONE && count == 0;
}

char typeLetter(char c) { return c == '[' ? 'L' : c; }

namespace {

// What the IDs stand for. Lock order: each of the two locks is a leaf, taken by any thread in a
// JNI call; no JNI or JVMTI call is made while one is held.
struct Ids {
    android::Mutex methodsLock;
    std::unordered_map<jmethodID, std::unique_ptr<MethodInfo>> methods GUARDED_BY(methodsLock);
    android::Mutex fieldsLock;
    std::unordered_map<jfieldID, std::vector<FieldInfo>> fields GUARDED_BY(fieldsLock);
};

// Never destroyed: a thread that native code attached may still be in a JNI call while the
// process runs its exit handlers.
Ids& ids() {
    static Ids* const instance = new Ids;
    return *instance;
}

// "(ILjava/lang/String;[J)V" -> params "ILL", returns 'V'.
void parseSignature(const char* sig, MethodInfo* m) {
    const char* p = sig + 1;
    while (*p != '\0' && *p != ')') {
        const char* start = p;
        while (*p == '[') ++p;
        if (*p == 'L') {
            while (*p != '\0' && *p != ';') ++p;
        }
        if (*p != '\0') ++p;
        m->params += typeLetter(*start);
    }
    if (*p == ')') m->returns = typeLetter(p[1]);
}

std::string className(JNIEnv* env, jclass c) {
    char* sig = nullptr;
    std::string s = "?";
    if (gJvmti->GetClassSignature(c, &sig, nullptr) == JVMTI_ERROR_NONE && sig != nullptr) {
        s = sig;
        gJvmti->Deallocate(reinterpret_cast<unsigned char*>(sig));
    }
    return s;
}

}  // namespace

const MethodInfo& methodInfo(JNIEnv* env, jmethodID method) {
    {
        Ids& known = ids();
        android::Mutex::Autolock lock(known.methodsLock);
        auto it = known.methods.find(method);
        if (it != known.methods.end()) return *it->second;
    }
    auto info = std::make_unique<MethodInfo>();
    jint modifiers = 0;
    jclass declaring = nullptr;
    char* name = nullptr;
    char* sig = nullptr;
    if (gJvmti->GetMethodModifiers(method, &modifiers) == JVMTI_ERROR_NONE &&
        gJvmti->GetMethodDeclaringClass(method, &declaring) == JVMTI_ERROR_NONE &&
        gJvmti->GetMethodName(method, &name, &sig, nullptr) == JVMTI_ERROR_NONE) {
        info->valid = true;
        info->isStatic = (modifiers & 0x0008) != 0;
        info->isConstructor = std::string(name) == "<init>";
        info->declaring = static_cast<jclass>(gVm.NewGlobalRef(env, declaring));
        parseSignature(sig, info.get());
        info->name = className(env, declaring) + "." + name + sig;
    }
    if (declaring != nullptr) gVm.DeleteLocalRef(env, declaring);
    if (name != nullptr) gJvmti->Deallocate(reinterpret_cast<unsigned char*>(name));
    if (sig != nullptr) gJvmti->Deallocate(reinterpret_cast<unsigned char*>(sig));

    Ids& known = ids();
    android::Mutex::Autolock lock(known.methodsLock);
    auto it = known.methods.try_emplace(method, std::move(info)).first;
    return *it->second;  // entries are never removed, so the reference stays valid
}

std::string resolveField(JNIEnv* env, jclass clazz, jfieldID field, bool isStatic, char type) {
    jint modifiers = 0;
    if (gJvmti->GetFieldModifiers(clazz, field, &modifiers) != JVMTI_ERROR_NONE) {
        return "field ID of no field of " + className(env, clazz);
    }
    char* name = nullptr;
    char* sig = nullptr;
    jclass declaring = nullptr;
    std::string why;
    if (gJvmti->GetFieldName(clazz, field, &name, &sig, nullptr) != JVMTI_ERROR_NONE ||
        gJvmti->GetFieldDeclaringClass(clazz, field, &declaring) != JVMTI_ERROR_NONE) {
        why = "field ID of no field of " + className(env, clazz);
    } else {
        const bool fieldStatic = (modifiers & 0x0008) != 0;
        const std::string full = className(env, declaring) + "." + name + ":" + sig;
        if (fieldStatic != isStatic) {
            why = std::string(fieldStatic ? "static" : "instance") + " field " + full +
                  (isStatic ? " in a static access" : " in an instance access");
        } else if (typeLetter(sig[0]) != type) {
            why = "field " + full + " accessed as '" + std::string(1, type) + "'";
        } else {
            FieldInfo f{isStatic, static_cast<jclass>(gVm.NewGlobalRef(env, declaring)), type};
            Ids& known = ids();
            android::Mutex::Autolock lock(known.fieldsLock);
            known.fields[field].push_back(f);
        }
    }
    if (declaring != nullptr) gVm.DeleteLocalRef(env, declaring);
    if (name != nullptr) gJvmti->Deallocate(reinterpret_cast<unsigned char*>(name));
    if (sig != nullptr) gJvmti->Deallocate(reinterpret_cast<unsigned char*>(sig));
    return why;
}

std::vector<FieldInfo> knownFields(jfieldID field) {
    Ids& known = ids();
    android::Mutex::Autolock lock(known.fieldsLock);
    auto it = known.fields.find(field);
    return it == known.fields.end() ? std::vector<FieldInfo>{} : it->second;
}

bool validModifiedUtf8(const char* s, std::string* why) {
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    for (size_t i = 0; p[i] != 0;) {
        const unsigned c = p[i];
        int follow;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            follow = 1;
        } else if ((c & 0xF0) == 0xE0) {
            follow = 2;
        } else {
            char buf[96];
            std::snprintf(buf, sizeof buf, "byte 0x%02x at offset %zu %s", c, i,
                          (c & 0xF8) == 0xF0 ? "starts a 4-byte sequence" : "cannot start a character");
            *why = buf;
            return false;
        }
        for (int k = 1; k <= follow; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) {
                char buf[96];
                std::snprintf(buf, sizeof buf, "byte 0x%02x at offset %zu is not a continuation byte",
                              p[i + k], i + k);
                *why = buf;
                return false;
            }
        }
        i += size_t(follow) + 1;
    }
    return true;
}

}  // namespace jnicheck
