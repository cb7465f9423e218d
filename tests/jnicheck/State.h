// What jnicheck knows between calls: the VM's own JNI functions, each thread's local
// references, and what each method and field ID stands for.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace jnicheck {

// ART's local reference table: a thread that holds more aborts.
constexpr size_t kLocalRefCapacity = 512;

extern jvmtiEnv* gJvmti;
extern JNINativeInterface_ gVm;  // the functions that were in the table before ours
// From VMInit to VMDeath: outside it JVMTI answers nothing, and calls pass unchecked (a binder
// thread may still deliver an event while the VM shuts down).
extern std::atomic<bool> gLive;

// One thread's state. Only that thread reads or writes it, so it needs no lock.
struct ThreadState {
    // Attached by AttachCurrentThread from native code (a binder thread, say): its local
    // references live until it deletes them or detaches, so they are counted.
    bool nativeAttached = false;
    int critical = 0;  // open Get*Critical regions
    const char* uncheckedAfter = nullptr;  // the up-call whose exception is not checked yet
    // Local references made at the top level of a native-attached thread (no Java frame below),
    // one set per local frame (PushLocalFrame opens one).
    std::vector<std::unordered_set<jobject>> frames{1};
    bool overflowReported = false;
    bool pileUpReported = false;
    // Top-level up-calls into Java so far, the fewest references held since the last one
    // returned, and that low point as it was before the last one.
    size_t upCalls = 0;
    size_t fewestSinceUpCall = 0;
    size_t fewestBefore = 0;
    // Local references given to DeleteLocalRef and not handed out again since.
    std::unordered_set<jobject> deleted;

    size_t liveCount() const;
    void reset();
};

// The calling thread's state, made on first use; existingThread() makes none.
ThreadState& thread();
ThreadState* existingThread();

// True when the calling thread has no Java frame: a native-attached thread outside any native
// method that Java called.
bool atTopLevel();

struct MethodInfo {
    bool valid = false;
    bool isStatic = false;
    bool isConstructor = false;
    jclass declaring = nullptr;  // global reference
    std::string params;          // one letter per parameter: Z B C S I J F D or L for any reference
    char returns = 'V';          // as params, V for void
    std::string name;            // Class.method(sig), for reports
};

// What `method` is, from the VM (looked up once per ID).
const MethodInfo& methodInfo(JNIEnv* env, jmethodID method);

struct FieldInfo {
    bool isStatic = false;
    jclass declaring = nullptr;  // global reference
    char type = 'I';             // Z B C S I J F D or L
};

// The fields that `field` was found to stand for so far. An instance field ID is an offset in
// HotSpot, so fields of unrelated classes can share one: an ID maps to each of them.
std::vector<FieldInfo> knownFields(jfieldID field);

// Looks `field` up in `clazz` (the class of the object, or the class of a static access) and
// checks it against the access; records it when it fits. Empty, or what does not fit.
std::string resolveField(JNIEnv* env, jclass clazz, jfieldID field, bool isStatic, char type);

// The letter of a type signature's first type (L for objects and arrays).
char typeLetter(char sigChar);

// Whether `s` is valid modified UTF-8; otherwise `why` says where it is not.
bool validModifiedUtf8(const char* s, std::string* why);

}  // namespace jnicheck
