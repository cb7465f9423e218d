// What jnicheck knows between calls: the VM's own JNI functions, each thread's native frames
// and local references, the global references, and what each method and field ID stands for.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace jnicheck {

// ART's local reference capacity: a native call, or a thread that native code attached, that
// holds more aborts.
constexpr size_t kLocalRefCapacity = 512;

extern jvmtiEnv* gJvmti;
extern JavaVM* gJavaVm;
extern JNINativeInterface_ gVm;      // the functions that were in the table before ours
extern JNIInvokeInterface_ gVmInvoke;  // the VM's own invocation functions
// From VMInit to VMDeath: outside it JVMTI answers nothing, and calls pass unchecked (a binder
// thread may still deliver an event while the VM shuts down).
extern std::atomic<bool> gLive;
// False while the benchmark measures the VM's own functions (jnicheck_enable): native methods
// that start then open no frame.
extern std::atomic<bool> gChecking;

// A pointer handed out by Get*Chars, Get*ArrayElements or Get*Critical and not released yet.
struct Acquired {
    const void* ptr;
    const char* fn;
    void* site;     // the caller's return address
    size_t upCall;  // top-level up-calls begun before it (native-attached threads)
};

// What a native method of ours was bound to; made at bind time, never freed.
struct NativeMethod {
    void* original;
    std::string name;  // Class.method(sig)
    size_t refArgs;    // reference arguments, the class or `this` included
};

// A frame of local references: the top level of a thread that native code attached, a native
// method of ours that Java called, or one that PushLocalFrame opened inside either.
struct Frame {
    enum Kind { TopLevel, Native, Pushed } kind;
    const NativeMethod* method = nullptr;  // Native frames
    std::unordered_set<jobject> locals;    // made in this frame by JNI calls, not deleted
    std::vector<Acquired> acquired;        // made in this frame, not released
    // Calls from this frame that run Java (up-calls, class loading): JNI calls made meanwhile
    // belong to that Java code, not to this frame.
    int barrier = 0;
    int criticalAtEntry = 0;
    bool overflowReported = false;
};

// One thread's state. Only that thread writes it; `lock` guards the parts that another thread
// reads (frames and ended) while it writes them, and its own reads take no lock. Lock order:
// gThreadsLock (State.cpp) before any ThreadState::lock; both are leaves otherwise, and no JNI
// or JVMTI call is made while one is held.
struct ThreadState {
    std::mutex lock;
    JNIEnv* env = nullptr;  // this thread's, once asked of the VM
    bool envKnown = false;
    // Attached by AttachCurrentThread from native code (a binder thread, say): its top-level
    // local references live until it deletes them or detaches, so they are counted.
    bool nativeAttached = false;
    void* attachSite = nullptr;  // where native code attached it (a return address)
    // Rounds of the thread's key destructors that found it still attached (see State.cpp).
    int exitRounds = 0;
    int critical = 0;                      // open Get*Critical regions
    const char* uncheckedAfter = nullptr;  // the up-call whose exception is not checked yet
    std::deque<Frame> frames;
    bool pileUpReported = false;
    // Top-level up-calls into Java so far, the fewest references held since the last one
    // returned, and that low point as it was before the last one.
    size_t upCalls = 0;
    size_t fewestSinceUpCall = 0;
    size_t fewestBefore = 0;
    // Local references given to DeleteLocalRef and not handed out again since.
    std::unordered_set<jobject> deleted;
    // Local references of native frames of this thread that have returned (the latest ones).
    std::unordered_set<jobject> ended;
    // The return addresses of the native methods of ours running on this thread, and whether
    // each opened a frame; kept across reset(), since the methods still return through them.
    struct Return {
        void* address;
        bool framed;
    };
    std::vector<Return> returns;
    // This thread's stack, where the VM puts the reference arguments of native methods.
    const char* stackLow = nullptr;
    const char* stackHigh = nullptr;

    // Checks apply: the thread runs a native method of ours, or the top level of a thread that
    // native code attached, and no Java code is running above it.
    bool watched() const { return !frames.empty() && frames.back().barrier == 0; }
    // The innermost TopLevel or Native frame.
    size_t base() const;
    bool nativeTopLevel() const {
        return nativeAttached && watched() && frames[base()].kind == Frame::TopLevel;
    }
    size_t liveCount(size_t from = 0) const;
    bool onStack(const void* p) const { return p >= stackLow && p < stackHigh; }
    void reset();
};

// The calling thread's state, made on first use; existingThread() makes none.
ThreadState& thread();
ThreadState* existingThread();

// Who holds `o` among the other threads' local references, if any: 1 as a live local of one of
// their frames, 2 as a local of one of their frames that has returned, else 0.
int otherThreadsLocal(const ThreadState& self, jobject o);

// The global and weak global references made through JNI, and those deleted since.
enum class GlobalState { Unknown, Global, Weak, DeletedGlobal, DeletedWeak };
GlobalState globalState(jobject o);
void madeGlobal(jobject o, bool weak);
void deletedGlobal(jobject o, bool weak);

struct MethodInfo {
    bool valid = false;
    bool isStatic = false;
    bool isConstructor = false;
    jclass declaring = nullptr;  // global reference
    std::string params;          // one letter per parameter: Z B C S I J F D or L for any reference
    std::vector<std::string> refTypes;  // the declared type of each L parameter, in order
    char returns = 'V';          // as params, V for void
    std::string name;            // Class.method(sig), for reports
};

// What `method` is, from the VM (looked up once per ID).
const MethodInfo& methodInfo(JNIEnv* env, jmethodID method);

struct FieldInfo {
    bool isStatic = false;
    jclass declaring = nullptr;  // global reference
    char type = 'I';             // Z B C S I J F D or L
    std::string sig;             // the declared type
    std::string name;            // Class.field:sig, for reports
};

// The fields that `field` was found to stand for so far. An instance field ID is an offset in
// HotSpot, so fields of unrelated classes can share one: an ID maps to each of them.
std::vector<FieldInfo> knownFields(jfieldID field);

// Looks `field` up in `clazz` (the class of the object, or the class of a static access) and
// checks it against the access; records it when it fits. Empty, or what does not fit.
std::string resolveField(JNIEnv* env, jclass clazz, jfieldID field, bool isStatic, char type);

// Whether `obj` (a valid reference) is of the type that the signature `sig` declares; an array
// type is checked by its element kind only.
bool ofDeclaredType(JNIEnv* env, jobject obj, const std::string& sig);

// The signature of the class of `obj` (a valid reference), for reports.
std::string classOf(JNIEnv* env, jobject obj);

// The letter of a type signature's first type (L for objects and arrays).
char typeLetter(char sigChar);

// Whether `s` is modified UTF-8 as ART's CheckJNI reads it; otherwise `why` says where not.
bool validModifiedUtf8(const char* s, std::string* why);

// The native methods of ours: bound through a thunk that tells the agent when they start and
// return (Native.cpp). Null when `address` is not ours to watch (the JDK's own libraries).
void* wrapNative(jvmtiEnv* jvmti, jmethodID method, void* address);

}  // namespace jnicheck
