#include "State.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include <utils/Mutex.h>

#include "Report.h"

namespace jnicheck {

jvmtiEnv* gJvmti = nullptr;
JavaVM* gJavaVm = nullptr;
// The lookups below call the VM through this table, as in gVm.NewGlobalRef(env, c), and not
// through the table that env points to.
JNINativeInterface_ gVm{};
JNIInvokeInterface_ gVmInvoke{};
// jnicheck_native_enter opens a frame only while both flags are true, and remembers that choice
// per call, so a flag that changes during a native method does not unbalance the frames.
std::atomic<bool> gLive{false};
std::atomic<bool> gChecking{true};

// Index of the innermost frame that was not pushed, under the Pushed frames on top of it. With
// kinds Native, Native, Pushed, i falls from 3 to 2 and the result is 1. With no frames, or Pushed
// ones alone, the result is 0.
size_t ThreadState::base() const {
    size_t i = frames.size();
    while (i > 0 && frames[i - 1].kind == Frame::Pushed) --i;
    return i > 0 ? i - 1 : 0;
}

// Sums the local references of the frames from index `from` up; with base() as `from` that is the
// innermost unpushed frame and those pushed on it. A `from` past the end gives 0. Neither method
// takes the lock.
size_t ThreadState::liveCount(size_t from) const {
    size_t n = 0;
    for (size_t i = from; i < frames.size(); ++i) n += frames[i].locals.size();
    return n;
}

// Holds the lock because otherThreadsLocal may be walking this thread's frames and ended
// references. The stack bounds stay, as the thread keeps its stack, and so does `returns`:
// jnicheck_native_exit takes the VM's return address from it for methods still running.
void ThreadState::reset() {
    std::lock_guard<std::mutex> hold(lock);
    envKnown = false;
    env = nullptr;
    nativeAttached = false;
    critical = 0;
    uncheckedAfter = nullptr;
    frames.clear();
    pileUpReported = false;
    upCalls = fewestSinceUpCall = fewestBefore = 0;
    deleted.clear();
    ended.clear();
}

namespace {

// The states of the live threads, for the lookup of another thread's local references. Lock
// order: gThreadsLock, then a ThreadState::lock.
std::mutex& threadsLock() {
    // Never freed, so a thread that ends while the process runs its exit handlers can still lock
    // it in the key's destructor.
    static std::mutex* const instance = new std::mutex;
    return *instance;
}
std::unordered_set<ThreadState*>& threads() {
    static auto* const instance = new std::unordered_set<ThreadState*>;
    return *instance;
}

// The state lives on the heap and goes with the thread's keys, not with its C++ thread_local
// objects: those are destroyed first, and a thread may still detach in a key's destructor.
thread_local ThreadState* tState = nullptr;
pthread_key_t gStateKey;
pthread_once_t gStateKeyOnce = PTHREAD_ONCE_INIT;

void makeStateKey() {
    pthread_key_create(&gStateKey, [](void* state) {
        auto* t = static_cast<ThreadState*>(state);
        if (t->nativeAttached && gLive.load(std::memory_order_acquire)) {
            // A thread that native code attached ends without detaching. The destructor of
            // another key may still detach it, so one more round is given, as ART gives one;
            // still attached then, ART aborts the process.
            if (t->exitRounds++ == 0) {
                pthread_setspecific(gStateKey, t);
                return;
            }
            report("thread exits attached", "AttachCurrentThread",
                   "a thread that native code attached to the VM ends without DetachCurrentThread",
                   t->attachSite);
        }
        {
            std::lock_guard<std::mutex> hold(threadsLock());
            threads().erase(t);
        }
        delete t;
        tState = nullptr;
    });
}

}  // namespace

ThreadState& thread() {
    if (tState == nullptr) {
        pthread_once(&gStateKeyOnce, makeStateKey);
        auto* t = new ThreadState;
        pthread_attr_t attr;
        // If the stack cannot be queried, the bounds keep their initial values and the state is
        // used all the same.
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* low = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &low, &size) == 0) {
                // `low` is the lowest address of the stack, and stackHigh is one past its end:
                // 0x7f0000000000 with a size of 0x800000 gives 0x7f0000800000.
                t->stackLow = static_cast<const char*>(low);
                t->stackHigh = t->stackLow + size;
            }
            pthread_attr_destroy(&attr);
        }
        {
            std::lock_guard<std::mutex> hold(threadsLock());
            threads().insert(t);
        }
        tState = t;
        // The key's destructor runs only for a thread whose value is not null, so this call is
        // what gets the state freed at thread exit.
        pthread_setspecific(gStateKey, t);
    }
    return *tState;
}

// Unlike thread(), makes nothing: null means that this thread has no state at present.
ThreadState* existingThread() { return tState; }

// Returns 1 if `o` is live in another thread's frame, 2 if it is only among another thread's ended
// references, and 0 if no other thread knows it. A match in `ended` does not stop the search,
// since the same handle value may be live in a thread visited later.
int otherThreadsLocal(const ThreadState& self, jobject o) {
    std::lock_guard<std::mutex> all(threadsLock());
    int found = 0;
    for (ThreadState* t : threads()) {
        if (t == &self) continue;
        std::lock_guard<std::mutex> hold(t->lock);
        for (const Frame& f : t->frames) {
            if (f.locals.count(o) != 0) return 1;
        }
        if (t->ended.count(o) != 0) found = 2;
    }
    return found;
}

namespace {

// The global references made and deleted through JNI. Leaf lock.
struct Globals {
    std::mutex lock;
    std::unordered_set<jobject> live;
    std::unordered_set<jobject> weak;
    std::unordered_set<jobject> deleted;
    std::unordered_set<jobject> deletedWeak;
};

Globals& globals() {
    static auto* const instance = new Globals;
    return *instance;
}

// A deleted entry is forgotten when its slot is handed out again; the sets stay bounded.
constexpr size_t kDeletedKept = 1 << 16;

}  // namespace

// A handle is in use or deleted, never reported as both: the sets in use are asked first. Unknown
// covers handles never recorded here as well as deleted ones since forgotten.
GlobalState globalState(jobject o) {
    Globals& g = globals();
    std::lock_guard<std::mutex> hold(g.lock);
    if (g.live.count(o) != 0) return GlobalState::Global;
    if (g.weak.count(o) != 0) return GlobalState::Weak;
    if (g.deleted.count(o) != 0) return GlobalState::DeletedGlobal;
    if (g.deletedWeak.count(o) != 0) return GlobalState::DeletedWeak;
    return GlobalState::Unknown;
}

void madeGlobal(jobject o, bool weak) {
    if (o == nullptr) return;
    Globals& g = globals();
    std::lock_guard<std::mutex> hold(g.lock);
    (weak ? g.weak : g.live).insert(o);
    // The VM may hand out a deleted handle's value again, for either kind of reference, so both
    // deleted sets drop it whatever `weak` says.
    g.deleted.erase(o);
    g.deletedWeak.erase(o);
}

void deletedGlobal(jobject o, bool weak) {
    if (o == nullptr) return;
    Globals& g = globals();
    std::lock_guard<std::mutex> hold(g.lock);
    (weak ? g.weak : g.live).erase(o);
    auto& gone = weak ? g.deletedWeak : g.deleted;
    // The whole set is dropped at 65536 entries, not just the oldest one. Handles deleted before
    // that turn Unknown, and the set starts again with this one.
    if (gone.size() >= kDeletedKept) gone.clear();
    gone.insert(o);
}

// Arrays count as references, so "[J" and "Ljava/lang/String;" both give 'L'; a primitive's letter
// stays as it is.
char typeLetter(char c) { return c == '[' ? 'L' : c; }

namespace {

// What the IDs stand for. Lock order: each of the two locks is a leaf, taken by any thread in a
// JNI call; no JNI or JVMTI call is made while one is held.
struct Ids {
    android::Mutex methodsLock;
    // methodInfo returns references to these objects after it has released the lock, so an entry
    // must not be removed or replaced.
    std::unordered_map<jmethodID, std::unique_ptr<MethodInfo>> methods GUARDED_BY(methodsLock);
    android::Mutex fieldsLock;
    // A list for each ID, because one ID value can stand for fields of different classes, for
    // instance where the VM forms it from the field's offset.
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
    // Skips the '('. For the example above, refTypes becomes "Ljava/lang/String;" and "[J", whole
    // and in order, while `params` has one letter for each parameter.
    const char* p = sig + 1;
    while (*p != '\0' && *p != ')') {
        const char* start = p;
        while (*p == '[') ++p;
        if (*p == 'L') {
            while (*p != '\0' && *p != ';') ++p;
        }
        // Steps over the ';' or the primitive's letter, but not over the terminator, so a
        // signature that is cut short ends the loop.
        if (*p != '\0') ++p;
        m->params += typeLetter(*start);
        if (typeLetter(*start) == 'L') m->refTypes.emplace_back(start, p);
    }
    if (*p == ')') m->returns = typeLetter(p[1]);
}

// Gives the signature form, such as "Ljava/lang/String;", for use in messages, or "?" if the VM
// cannot tell. signatureOf gives an empty string in that case.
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
        // Set only if all three queries succeeded. An ID that fails is stored too, with `valid`
        // left as it was, so later calls get that answer without asking the VM again.
        info->valid = true;
        info->isStatic = (modifiers & 0x0008) != 0;
        info->isConstructor = std::string(name) == "<init>";
        // The entry outlives this JNI call, while `declaring` is a local reference that is deleted
        // below; hence the global one.
        info->declaring = static_cast<jclass>(gVm.NewGlobalRef(env, declaring));
        parseSignature(sig, info.get());
        info->name = className(env, declaring) + "." + name + sig;
    }
    // Each result is released on its own, as the chain of queries may stop halfway: if
    // GetMethodName fails, `declaring` is set but `name` and `sig` are still null.
    if (declaring != nullptr) gVm.DeleteLocalRef(env, declaring);
    if (name != nullptr) gJvmti->Deallocate(reinterpret_cast<unsigned char*>(name));
    if (sig != nullptr) gJvmti->Deallocate(reinterpret_cast<unsigned char*>(sig));

    Ids& known = ids();
    android::Mutex::Autolock lock(known.methodsLock);
    // Two threads may both miss the first lookup and query the same method. try_emplace keeps the
    // entry that came first, and both threads return that one.
    auto it = known.methods.try_emplace(method, std::move(info)).first;
    return *it->second;  // entries are never removed, so the reference stays valid
}

// Returns an empty string if the ID fits the access, and then records the field for knownFields;
// otherwise returns the reason for the report and records nothing.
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
            // The global reference is made before fieldsLock is taken, because no JNI call may run
            // under it.
            FieldInfo f{isStatic, static_cast<jclass>(gVm.NewGlobalRef(env, declaring)), type, sig, full};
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

// Returns a copy, since resolveField on another thread may grow the list as soon as the lock is
// released. An ID not yet resolved gives an empty list.
std::vector<FieldInfo> knownFields(jfieldID field) {
    Ids& known = ids();
    android::Mutex::Autolock lock(known.fieldsLock);
    auto it = known.fields.find(field);
    return it == known.fields.end() ? std::vector<FieldInfo>{} : it->second;
}

// Checks that each lead byte is followed by the right number of continuation bytes, not which
// character they encode. The pair 0xC0 0x80, which stands for U+0000 in modified UTF-8, therefore
// passes. `why` is written only on failure.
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
        } else if ((c & 0xF8) == 0xF0) {
            follow = 3;  // standard UTF-8 for a supplementary character, which ART lets through
        } else {
            char buf[96];
            std::snprintf(buf, sizeof buf, "byte 0x%02x at offset %zu cannot start a character", c, i);
            *why = buf;
            return false;
        }
        for (int k = 1; k <= follow; ++k) {
            // The terminator is not a continuation byte, so a truncated character fails here
            // before anything past the end is read: for E2 82 00 the check stops at offset 2.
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

namespace {

// The classes that declared types were found to name, by signature. Leaf lock.
struct TypeCache {
    std::mutex lock;
    // Several classes per signature, as each class loader may define its own class of that name.
    std::unordered_map<std::string, std::vector<jclass>> classes;  // global references
};

TypeCache& typeCache() {
    static auto* const instance = new TypeCache;
    return *instance;
}

std::string signatureOf(jclass c) {
    char* sig = nullptr;
    std::string s;
    if (gJvmti->GetClassSignature(c, &sig, nullptr) == JVMTI_ERROR_NONE && sig != nullptr) {
        s = sig;
        gJvmti->Deallocate(reinterpret_cast<unsigned char*>(sig));
    }
    return s;
}

// Whether `c` or one of its superclasses or interfaces has the signature `sig`; if so the
// class found is cached (a global reference). Deletes the local reference `c`.
bool findType(JNIEnv* env, jclass c, const std::string& sig, int depth = 0) {
    while (c != nullptr) {
        if (signatureOf(c) == sig) {
            jclass found = static_cast<jclass>(gVm.NewGlobalRef(env, c));
            gVm.DeleteLocalRef(env, c);
            TypeCache& cache = typeCache();
            std::lock_guard<std::mutex> hold(cache.lock);
            cache.classes[sig].push_back(found);
            return true;
        }
        jint count = 0;
        jclass* interfaces = nullptr;
        bool inInterface = false;
        // Superclasses are followed by the loop, interfaces by recursion, and `depth` limits only
        // the latter. If this query fails, the search still goes on with the superclass.
        if (depth < 16 && gJvmti->GetImplementedInterfaces(c, &count, &interfaces) == JVMTI_ERROR_NONE) {
            for (jint i = 0; i < count; ++i) {
                if (!inInterface) {
                    // The recursive call deletes interfaces[i] itself. After a match the remaining
                    // entries are only deleted, so that no local reference is left over.
                    inInterface = findType(env, interfaces[i], sig, depth + 1);
                } else {
                    gVm.DeleteLocalRef(env, interfaces[i]);
                }
            }
            gJvmti->Deallocate(reinterpret_cast<unsigned char*>(interfaces));
        }
        if (inInterface) {
            gVm.DeleteLocalRef(env, c);
            return true;
        }
        jclass super = gVm.GetSuperclass(env, c);
        gVm.DeleteLocalRef(env, c);
        c = super;
    }
    return false;
}

}  // namespace

std::string classOf(JNIEnv* env, jobject obj) {
    jclass c = gVm.GetObjectClass(env, obj);
    std::string sig = c != nullptr ? signatureOf(c) : "?";
    if (c != nullptr) gVm.DeleteLocalRef(env, c);
    return sig;
}

bool ofDeclaredType(JNIEnv* env, jobject obj, const std::string& sig) {
    if (sig == "Ljava/lang/Object;") return true;
    if (sig[0] == '[') {
        jclass c = gVm.GetObjectClass(env, obj);
        const std::string actual = signatureOf(c);
        gVm.DeleteLocalRef(env, c);
        if (actual.empty() || actual[0] != '[') return false;
        // Arrays of references are covariant; arrays of primitives must match exactly.
        const bool wantsRefs = sig.size() > 2 || sig[1] == 'L' || sig[1] == '[';
        const bool hasRefs = actual.size() > 2 || actual[1] == 'L' || actual[1] == '[';
        // "[Ljava/lang/String;" passes for "[Ljava/lang/Object;", while "[I" fails for it, and
        // also for "[J", where the signatures must be equal.
        return wantsRefs ? hasRefs : actual == sig;
    }
    {
        // The list is copied so that IsInstanceOf runs without the cache's lock. The cache never
        // drops its global references, so the copies stay valid.
        std::vector<jclass> known;
        {
            TypeCache& cache = typeCache();
            std::lock_guard<std::mutex> hold(cache.lock);
            auto it = cache.classes.find(sig);
            if (it != cache.classes.end()) known = it->second;
        }
        for (jclass c : known) {
            if (gVm.IsInstanceOf(env, obj, c)) return true;
        }
    }
    // Not one of the classes of that name seen so far (another class loader's, or the first).
    return findType(env, gVm.GetObjectClass(env, obj), sig);
}

}  // namespace jnicheck
