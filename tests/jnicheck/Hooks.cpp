// The checking JNI function table: one hook per JNI function, made from a template that knows
// the function by its name and its parameter types, checks the call and then forwards it to the
// function that was in the table before.
#include "Hooks.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "Report.h"
#include "State.h"

namespace jnicheck {
namespace {

enum class Fn {
#define JNICHECK_FN(n) n,
#define JNICHECK_VA(n, v) n,
#include "JniFunctions.def"
#undef JNICHECK_FN
#undef JNICHECK_VA
};

constexpr const char* kNames[] = {
#define JNICHECK_FN(n) #n,
#define JNICHECK_VA(n, v) #n,
#include "JniFunctions.def"
#undef JNICHECK_FN
#undef JNICHECK_VA
};

constexpr std::string_view nameOf(Fn f) { return kNames[int(f)]; }
constexpr bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
constexpr bool endsWith(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// The rule names, as reports print them.
constexpr const char* kPending = "exception pending";
constexpr const char* kUnchecked = "exception not checked";
constexpr const char* kUtf = "invalid modified UTF-8";
constexpr const char* kCritical = "call in critical region";
constexpr const char* kDeleted = "deleted local reference used";
constexpr const char* kEnded = "local reference of a frame that has ended";
constexpr const char* kForeign = "local reference of another thread";
constexpr const char* kDeletedGlobal = "deleted global reference used";
constexpr const char* kDoubleDelete = "reference deleted twice";
constexpr const char* kWrongDelete = "reference deleted as the wrong kind";
constexpr const char* kInvalid = "invalid reference";
constexpr const char* kWrongEnv = "JNIEnv of another thread";
constexpr const char* kNull = "null where an object is required";
constexpr const char* kArgType = "argument of the wrong type";
constexpr const char* kUnreleased = "not released";
constexpr const char* kOverflow = "local reference table overflow";
constexpr const char* kPileUp = "local references pile up";
constexpr const char* kIdMismatch = "ID does not match the call";

// What JNI allows while an exception is pending.
constexpr bool allowedWithException(Fn f) {
    const std::string_view n = nameOf(f);
    return startsWith(n, "Exception") || startsWith(n, "Release") || startsWith(n, "Delete") ||
           n == "MonitorExit" || n == "PushLocalFrame" || n == "PopLocalFrame";
}

// What ART's CheckJNI allows inside a critical region: the critical gets and releases,
// ExceptionCheck, the string and array lengths, the string regions and the string gets that
// copy (not their releases, and not the array regions).
constexpr bool allowedInCritical(Fn f) {
    const std::string_view n = nameOf(f);
    return n == "GetPrimitiveArrayCritical" || n == "ReleasePrimitiveArrayCritical" ||
           n == "GetStringCritical" || n == "ReleaseStringCritical" || n == "ExceptionCheck" ||
           n == "GetStringLength" || n == "GetStringUTFLength" || n == "GetArrayLength" ||
           n == "GetStringRegion" || n == "GetStringUTFRegion" || n == "GetStringChars" ||
           n == "GetStringUTFChars";
}

enum class Kind { Other, InstanceCall, NonvirtualCall, StaticCall, NewObject, InstanceField, StaticField };

constexpr Kind kindOf(Fn f) {
    const std::string_view n = nameOf(f);
    if (startsWith(n, "CallStatic")) return Kind::StaticCall;
    if (startsWith(n, "CallNonvirtual")) return Kind::NonvirtualCall;
    if (startsWith(n, "Call")) return Kind::InstanceCall;
    if (n == "NewObject" || n == "NewObjectV" || n == "NewObjectA") return Kind::NewObject;
    if ((startsWith(n, "GetStatic") || startsWith(n, "SetStatic")) && endsWith(n, "Field")) return Kind::StaticField;
    if ((startsWith(n, "Get") || startsWith(n, "Set")) && endsWith(n, "Field")) return Kind::InstanceField;
    return Kind::Other;
}

constexpr uint32_t bits(std::initializer_list<int> args) {
    uint32_t b = 0;
    for (int a : args) b |= 1u << a;
    return b;
}

// The arguments (counted after the JNIEnv) that JNI requires to be non-null: objects, classes,
// strings, arrays, IDs and names.
constexpr uint32_t nonNullArgs(Fn f) {
    const std::string_view n = nameOf(f);
    switch (kindOf(f)) {
        case Kind::NonvirtualCall: return bits({0, 1, 2});
        case Kind::InstanceCall:
        case Kind::StaticCall:
        case Kind::NewObject:
        case Kind::InstanceField:
        case Kind::StaticField: return bits({0, 1});
        case Kind::Other: break;
    }
    if (endsWith(n, "MethodID") || endsWith(n, "FieldID")) return bits({0, 1, 2});
    if (n == "IsAssignableFrom" || n == "RegisterNatives" || startsWith(n, "Release")) return bits({0, 1});
    if (n == "IsInstanceOf" || n == "NewObjectArray") return bits({1});
    if (n == "FindClass" || n == "GetSuperclass" || n == "Throw" || n == "ThrowNew" || n == "GetObjectClass" ||
        n == "AllocObject" || n == "MonitorEnter" || n == "MonitorExit" || n == "UnregisterNatives" ||
        n == "GetStringLength" || n == "GetStringUTFLength" || n == "GetStringChars" ||
        n == "GetStringUTFChars" || n == "GetStringRegion" || n == "GetStringUTFRegion" ||
        n == "GetStringCritical" || n == "GetArrayLength" || n == "GetObjectArrayElement" ||
        n == "SetObjectArrayElement" || n == "GetPrimitiveArrayCritical" || endsWith(n, "ArrayRegion") ||
        (startsWith(n, "Get") && endsWith(n, "ArrayElements"))) {
        return bits({0});
    }
    return 0;
}

// Calls that may run Java (up-calls, constructors, class loading and initialisation): the JNI
// calls made meanwhile are that Java code's, not the calling frame's.
constexpr bool mayRunJava(Fn f) {
    const std::string_view n = nameOf(f);
    switch (kindOf(f)) {
        case Kind::InstanceCall:
        case Kind::NonvirtualCall:
        case Kind::StaticCall:
        case Kind::NewObject:
        case Kind::StaticField: return true;
        case Kind::InstanceField: return false;
        case Kind::Other: break;
    }
    return n == "FindClass" || n == "DefineClass" || endsWith(n, "MethodID") || endsWith(n, "FieldID") ||
           n == "AllocObject" || n == "ThrowNew" || n == "NewObjectArray" || n == "ExceptionDescribe" ||
           startsWith(n, "ToReflected");
}

// Calls that hand out a pointer that must be released.
constexpr bool acquires(Fn f) {
    const std::string_view n = nameOf(f);
    return n == "GetStringChars" || n == "GetStringUTFChars" || n == "GetStringCritical" ||
           n == "GetPrimitiveArrayCritical" || (startsWith(n, "Get") && endsWith(n, "ArrayElements"));
}

constexpr bool releases(Fn f) {
    const std::string_view n = nameOf(f);
    return n == "ReleaseStringChars" || n == "ReleaseStringUTFChars" || n == "ReleaseStringCritical" ||
           n == "ReleasePrimitiveArrayCritical" || (startsWith(n, "Release") && endsWith(n, "ArrayElements"));
}

// Calls whose jint result is a status: a refused one answers JNI_ERR, not JNI_OK.
constexpr bool returnsStatus(Fn f) {
    const std::string_view n = nameOf(f);
    return n == "MonitorEnter" || n == "MonitorExit" || n == "PushLocalFrame" || n == "EnsureLocalCapacity" ||
           n == "RegisterNatives" || n == "UnregisterNatives" || n == "Throw" || n == "ThrowNew" ||
           n == "GetJavaVM";
}

template <typename T>
constexpr bool isRef = std::is_pointer_v<T> && std::is_convertible_v<T, jobject>;

// The JNI type of a C++ JNI type, as a signature letter (L for every reference).
template <typename T>
constexpr char letterOf() {
    if constexpr (std::is_void_v<T>) return 'V';
    else if constexpr (isRef<T>) return 'L';
    else if constexpr (std::is_same_v<T, jboolean>) return 'Z';
    else if constexpr (std::is_same_v<T, jbyte>) return 'B';
    else if constexpr (std::is_same_v<T, jchar>) return 'C';
    else if constexpr (std::is_same_v<T, jshort>) return 'S';
    else if constexpr (std::is_same_v<T, jint>) return 'I';
    else if constexpr (std::is_same_v<T, jlong>) return 'J';
    else if constexpr (std::is_same_v<T, jfloat>) return 'F';
    else if constexpr (std::is_same_v<T, jdouble>) return 'D';
    else return '?';
}

// What a reference is, as far as the agent can tell.
enum class Ref { Ok, DeletedLocal, Ended, Foreign, ForeignEnded, DeletedGlobal, DeletedWeak, Invalid };

// A slot of a local reference that holds no object: deleted (the VM clears the slot).
bool clearedSlot(jobject o) { return *reinterpret_cast<void* const volatile*>(o) == nullptr; }

// Forgets the deleted and ended local references of a few thousand frames ago.
template <typename Set>
void bound(Set& set) {
    if (set.size() >= (1u << 14)) set.clear();
}

// One call being checked.
struct Call {
    JNIEnv* env;
    const char* fn;
    ThreadState& t;
    bool watched;
    bool clean = true;  // no exception pending and no critical region: further checks may call the VM
    bool refused = false;  // the call is not made: it returns zero

    void refuse(const char* rule, const std::string& detail) {
        refused = true;
        report(rule, fn, detail);
    }

    // Whose reference `o` (not null) is. Asks the VM only about a reference that no JNI call
    // of a watched frame made, nor any call of NewGlobalRef: one the agent cannot place.
    Ref classify(jobject o) {
        for (auto f = t.frames.rbegin(); f != t.frames.rend(); ++f) {
            if (f->locals.count(o) != 0) return Ref::Ok;
        }
        // The VM passes the reference arguments of a native method in slots on its stack.
        if (t.onStack(o)) return clearedSlot(o) ? Ref::DeletedLocal : Ref::Ok;
        if (!t.deleted.empty()) {
            auto it = t.deleted.find(o);
            if (it != t.deleted.end()) {
                if (clearedSlot(o)) return Ref::DeletedLocal;
                t.deleted.erase(it);  // the VM handed the slot out again
            }
        }
        switch (globalState(o)) {
            case GlobalState::Global:
            case GlobalState::Weak: return Ref::Ok;
            case GlobalState::DeletedGlobal: return Ref::DeletedGlobal;
            case GlobalState::DeletedWeak: return Ref::DeletedWeak;
            case GlobalState::Unknown: break;
        }
        if (t.ended.count(o) != 0) return Ref::Ended;
        switch (otherThreadsLocal(t, o)) {
            case 1: return Ref::Foreign;
            case 2: return Ref::ForeignEnded;
            default: break;
        }
        if (!clean) return Ref::Ok;
        return gVm.GetObjectRefType(env, o) == JNIInvalidRefType ? Ref::Invalid : Ref::Ok;
    }

    // Reports a reference that must not be used; true when it may.
    bool usable(jobject o, const std::string& what) {
        switch (classify(o)) {
            case Ref::Ok: return true;
            case Ref::DeletedLocal: refuse(kDeleted, what + " was given to DeleteLocalRef"); break;
            case Ref::Ended: refuse(kEnded, what + " was made in a native frame of this thread that has returned or been popped"); break;
            case Ref::Foreign: refuse(kForeign, what + " is a local reference of another thread"); break;
            case Ref::ForeignEnded: refuse(kForeign, what + " is a local reference of another thread, of a native frame that has returned"); break;
            case Ref::DeletedGlobal: refuse(kDeletedGlobal, what + " was given to DeleteGlobalRef"); break;
            case Ref::DeletedWeak: refuse(kDeletedGlobal, what + " is a weak global reference given to DeleteWeakGlobalRef"); break;
            case Ref::Invalid: refuse(kInvalid, what + " is no reference that the VM knows"); break;
        }
        return false;
    }

    template <typename T>
    void arg(size_t i, T a, uint32_t nonNull) {
        if (refused) return;
        if constexpr (std::is_pointer_v<T>) {
            if (a == nullptr) {
                if ((nonNull >> i) & 1) refuse(kNull, "argument " + std::to_string(i + 1) + " is null");
                return;
            }
        }
        if constexpr (isRef<T>) usable(a, "argument " + std::to_string(i + 1));
    }

    // The reference arguments of a method, against the method's declared parameter types.
    void methodArg(jobject v, size_t i, size_t refIndex, const MethodInfo& m) {
        if (refused || v == nullptr) return;
        const std::string what = "argument " + std::to_string(i + 1) + " of " + m.name;
        if (!usable(v, what) || !clean || refIndex >= m.refTypes.size()) return;
        if (!ofDeclaredType(env, v, m.refTypes[refIndex])) {
            refuse(kArgType, what + " is a " + classOf(env, v) + ", declared " + m.refTypes[refIndex]);
        }
    }

    void methodArgs(const MethodInfo& m, va_list args) {
        va_list ap;
        va_copy(ap, args);
        size_t refIndex = 0;
        for (size_t i = 0; i < m.params.size() && !refused; ++i) {
            switch (m.params[i]) {
                case 'J': (void)va_arg(ap, jlong); break;
                case 'F':
                case 'D': (void)va_arg(ap, jdouble); break;
                case 'L': methodArg(va_arg(ap, jobject), i, refIndex++, m); break;
                default: (void)va_arg(ap, jint); break;
            }
        }
        va_end(ap);
    }

    void methodArgs(const MethodInfo& m, const jvalue* args) {
        if (args == nullptr) return;
        size_t refIndex = 0;
        for (size_t i = 0; i < m.params.size() && !refused; ++i) {
            if (m.params[i] == 'L') methodArg(args[i].l, i, refIndex++, m);
        }
    }

    void utf(const char* s, const char* what) {
        std::string why;
        if (s != nullptr && !validModifiedUtf8(s, &why)) report(kUtf, fn, std::string(what) + ": " + why);
    }

    // A local reference that the call handed out.
    void madeLocal(jobject r) {
        if (r == nullptr || t.frames.empty() || !t.watched()) return;
        {
            std::lock_guard<std::mutex> hold(t.lock);
            t.frames.back().locals.insert(r);
            t.ended.erase(r);
        }
        if (!t.deleted.empty()) t.deleted.erase(r);
        Frame& base = t.frames[t.base()];
        const size_t held = t.liveCount(t.base()) + (base.method != nullptr ? base.method->refArgs : 0);
        if (held > kLocalRefCapacity && !base.overflowReported) {
            base.overflowReported = true;
            const std::string who = base.kind == Frame::Native ? "the native method " + base.method->name
                                                               : std::string("the thread");
            report(kOverflow, fn, who + " holds " + std::to_string(held) +
                                          " local references, more than the " +
                                          std::to_string(kLocalRefCapacity) + " that ART allows");
        }
    }

    void deletedLocal(jobject r) {
        if (r == nullptr || !watched) return;
        {
            std::lock_guard<std::mutex> hold(t.lock);
            for (auto f = t.frames.rbegin(); f != t.frames.rend(); ++f) {
                if (f->locals.erase(r) != 0) break;
            }
        }
        bound(t.deleted);
        t.deleted.insert(r);
        if (t.nativeTopLevel()) t.fewestSinceUpCall = std::min(t.fewestSinceUpCall, t.liveCount());
    }

    // DeleteLocalRef, DeleteGlobalRef, DeleteWeakGlobalRef of a reference of another kind, or of
    // one deleted already: the VM would clear or free a slot that is not that kind's.
    void checkDelete(jobject o, int kind) {  // 0 local, 1 global, 2 weak global
        if (o == nullptr || !watched) return;
        static const char* const kNames[] = {"a local", "a global", "a weak global"};
        auto wrong = [&](int actual) {
            refuse(kWrongDelete, std::string(kNames[actual]) + " reference given to " + fn);
        };
        const GlobalState g = globalState(o);
        if (kind == 0) {
            if (g == GlobalState::Global) return wrong(1);
            if (g == GlobalState::Weak) return wrong(2);
            if (classify(o) == Ref::DeletedLocal) return refuse(kDoubleDelete, "a local reference given to DeleteLocalRef again");
            (void)usable(o, "the reference");
            return;
        }
        const bool weak = kind == 2;
        if (g == GlobalState::Global) return weak ? wrong(1) : void();
        if (g == GlobalState::Weak) return weak ? void() : wrong(2);
        if (g == GlobalState::DeletedGlobal || g == GlobalState::DeletedWeak) {
            if ((g == GlobalState::DeletedWeak) == weak) {
                return refuse(kDoubleDelete, std::string(kNames[kind]) + " reference given to " + fn + " again");
            }
            return refuse(kDeletedGlobal, std::string("a deleted ") + kNames[weak ? 1 : 2] + " reference given to " + fn);
        }
        switch (classify(o)) {
            case Ref::Ok:
                if (clean) {
                    const jobjectRefType type = gVm.GetObjectRefType(env, o);
                    if (type == JNILocalRefType) return wrong(0);
                    if (type == JNIGlobalRefType && weak) return wrong(1);
                    if (type == JNIWeakGlobalRefType && !weak) return wrong(2);
                }
                return;
            case Ref::Invalid: return refuse(kInvalid, "the reference is no reference that the VM knows");
            default: return wrong(0);
        }
    }

    // Get*Chars, Get*ArrayElements, Get*Critical: the pointer must be released by the end of the
    // native method, or on a native-attached thread before its next event.
    void acquired(const void* ptr, void* site) {
        if (ptr == nullptr || !watched) return;
        t.frames.back().acquired.push_back(Acquired{ptr, fn, site, t.upCalls});
    }

    void released(const void* ptr) {
        if (ptr == nullptr) return;
        for (auto f = t.frames.rbegin(); f != t.frames.rend(); ++f) {
            for (auto a = f->acquired.begin(); a != f->acquired.end(); ++a) {
                if (a->ptr == ptr) {
                    f->acquired.erase(a);
                    return;
                }
            }
        }
    }

    // An up-call into Java from the top level of a native-attached thread: an event delivered
    // on a binder thread. Between two of them the thread's count falls back to what it holds
    // between events (the arguments of the last one deleted, those of the next not yet made);
    // that low point must not grow from one event to the next. What the last event acquired
    // must be released by now.
    void upCall(jmethodID m) {
        if (!t.nativeTopLevel()) return;
        const size_t between = t.fewestSinceUpCall;
        if (t.upCalls > 0 && between > t.fewestBefore && !t.pileUpReported) {
            t.pileUpReported = true;  // once per thread, not once per event
            report(kPileUp, fn, std::to_string(between) + " local references held before this call of " +
                                        methodInfo(env, m).name + ", " + std::to_string(t.fewestBefore) +
                                        " before the call before it");
        }
        for (Frame& f : t.frames) {
            for (auto a = f.acquired.begin(); a != f.acquired.end();) {
                if (a->upCall < t.upCalls) {
                    report(kUnreleased, a->fn, "held from one event of this native-attached thread into the next",
                           a->site);
                    a = f.acquired.erase(a);
                } else {
                    ++a;
                }
            }
        }
        t.fewestBefore = between;
        ++t.upCalls;
    }

    void upCallReturned() {
        if (t.nativeTopLevel()) t.fewestSinceUpCall = t.liveCount();
    }
};

void checkMethod(Call& c, const MethodInfo& m, Kind kind, char returns) {
    if (!m.valid) {
        if (gLive.load(std::memory_order_acquire)) {
            c.refused = true;
            report(kIdMismatch, c.fn, "not a method ID");
        }
        return;  // else the VM died during the call, and JVMTI no longer answers
    }
    auto mismatch = [&](const std::string& why) {
        c.refused = true;
        report(kIdMismatch, c.fn, why);
    };
    if (kind == Kind::StaticCall && !m.isStatic) return mismatch("instance method " + m.name + " in a static call");
    if (kind != Kind::StaticCall && m.isStatic) return mismatch("static method " + m.name + " in a non-static call");
    if (kind == Kind::NewObject && !m.isConstructor) return mismatch(m.name + " is not a constructor");
    if (kind != Kind::NewObject && returns != m.returns) {
        return mismatch(m.name + " returns '" + std::string(1, m.returns) + "', called as '" +
                        std::string(1, returns) + "'");
    }
}

void checkClass(Call& c, jclass clazz, const MethodInfo& m) {
    if (!c.refused && m.valid && clazz != nullptr && !gVm.IsAssignableFrom(c.env, clazz, m.declaring)) {
        c.refused = true;
        report(kIdMismatch, c.fn, m.name + " called on a class that is not its class or a subclass");
    }
}

void checkObject(Call& c, jobject obj, const MethodInfo& m) {
    if (!c.refused && m.valid && obj != nullptr && !gVm.IsInstanceOf(c.env, obj, m.declaring)) {
        c.refused = true;
        report(kIdMismatch, c.fn, m.name + " called on an object of another class");
    }
}

// The field behind `field` for this access, or null when it does not fit (reported).
const char* checkField(Call& c, jfieldID field, bool isStatic, jobject target, char type, std::string* sig) {
    if (target == nullptr || field == nullptr) return nullptr;
    // Most accesses use a field already seen on a class of the object.
    for (const FieldInfo& f : knownFields(field)) {
        if (f.isStatic == isStatic && f.type == type &&
            (isStatic ? gVm.IsAssignableFrom(c.env, static_cast<jclass>(target), f.declaring)
                      : gVm.IsInstanceOf(c.env, target, f.declaring))) {
            *sig = f.sig;
            return "";
        }
    }
    jclass clazz = isStatic ? static_cast<jclass>(target) : gVm.GetObjectClass(c.env, target);
    const std::string why = resolveField(c.env, clazz, field, isStatic, type);
    if (!isStatic) gVm.DeleteLocalRef(c.env, clazz);
    if (!why.empty()) {
        c.refused = true;
        report(kIdMismatch, c.fn, why);
        return nullptr;
    }
    for (const FieldInfo& f : knownFields(field)) {
        if (f.isStatic == isStatic && f.type == type) *sig = f.sig;
    }
    return "";
}

// The calling thread's own JNIEnv, or null when it is not attached.
JNIEnv* ownEnv(ThreadState& t) {
    if (!t.envKnown) {
        void* e = nullptr;
        t.env = gVmInvoke.GetEnv(gJavaVm, &e, JNI_VERSION_1_6) == JNI_OK ? static_cast<JNIEnv*>(e) : nullptr;
        t.envKnown = true;
    }
    return t.env;
}

template <typename T>
struct MemberSig;
template <typename R, typename... A>
struct MemberSig<R(JNICALL* JNINativeInterface_::*)(JNIEnv*, A...)> {
    using type = R(A...);
};

// The hook of a function with a fixed parameter list. F names it in reports; M is the table
// entry that it forwards to.
template <Fn F, auto M, typename Sig = typename MemberSig<decltype(M)>::type>
struct Hook;

template <Fn F, auto M, typename R, typename... A>
struct Hook<F, M, R(A...)> {
    static R JNICALL call(JNIEnv* env, A... a) {
        constexpr Kind kind = kindOf(F);
        constexpr std::string_view n = nameOf(F);
        if (!gLive.load(std::memory_order_acquire)) return (gVm.*M)(env, a...);
        ThreadState& t = thread();
        void* const site = __builtin_return_address(0);
        // The VM reads the thread from the JNIEnv: another thread's would act as that thread.
        if (JNIEnv* own = ownEnv(t); env != own) {
            if (own == nullptr) {
                report(kWrongEnv, kNames[int(F)], "the calling thread is not attached to the VM");
                if constexpr (std::is_void_v<R>) return;
                else if constexpr (returnsStatus(F)) return JNI_ERR;
                else return R{};
            }
            report(kWrongEnv, kNames[int(F)], "a JNIEnv of another thread; the call goes on with this thread's");
            env = own;
        }
        Call c{env, kNames[int(F)], t, t.watched()};
        // Our own ExceptionCheck below counts as the caller's check for -Xcheck:jni, which then
        // no longer sees a call that follows an up-call unchecked: this check takes its place.
        if constexpr (startsWith(n, "Exception")) {
            c.t.uncheckedAfter = nullptr;
        } else if constexpr (!allowedWithException(F)) {
            if (c.t.uncheckedAfter != nullptr) {
                report(kUnchecked, c.fn, std::string("after ") + c.t.uncheckedAfter);
                c.t.uncheckedAfter = nullptr;
            }
        }
        if (c.t.critical > 0) {
            c.clean = false;
            if (!allowedInCritical(F)) report(kCritical, c.fn, "");
        } else if (gVm.ExceptionCheck(env)) {
            c.clean = false;
            if constexpr (!allowedWithException(F)) report(kPending, c.fn, "");
        }
        auto args = std::forward_as_tuple(a...);
        if (c.watched) {
            if constexpr (n == "DeleteLocalRef" || n == "DeleteGlobalRef" || n == "DeleteWeakGlobalRef") {
                c.checkDelete(std::get<0>(args), n == "DeleteLocalRef" ? 0 : n == "DeleteGlobalRef" ? 1 : 2);
            } else {
                constexpr uint32_t nonNull = nonNullArgs(F);
                size_t i = 0;
                (c.arg(i++, a, nonNull), ...);
            }
        }

        if constexpr (n == "NewStringUTF" || n == "FindClass") {
            c.utf(std::get<0>(args), n == "FindClass" ? "class name" : "string");
        } else if constexpr (endsWith(n, "MethodID") || endsWith(n, "FieldID")) {
            c.utf(std::get<1>(args), "name");
            c.utf(std::get<2>(args), "signature");
        }

        bool topLevelUpCall = false;
        if constexpr (kind == Kind::InstanceCall || kind == Kind::NonvirtualCall ||
                      kind == Kind::StaticCall || kind == Kind::NewObject) {
            constexpr size_t mi = kind == Kind::NonvirtualCall ? 2 : 1;
            jmethodID m = std::get<mi>(args);
            if (c.clean && !c.refused && m != nullptr) {
                const MethodInfo& info = methodInfo(env, m);
                checkMethod(c, info, kind, letterOf<R>());
                if constexpr (kind == Kind::InstanceCall) checkObject(c, std::get<0>(args), info);
                if constexpr (kind == Kind::NonvirtualCall) {
                    checkClass(c, std::get<1>(args), info);
                    checkObject(c, std::get<0>(args), info);
                }
                if constexpr (kind == Kind::StaticCall || kind == Kind::NewObject) {
                    checkClass(c, std::get<0>(args), info);
                }
                using Last = std::tuple_element_t<sizeof...(A) - 1, std::tuple<A...>>;
                if constexpr (std::is_same_v<Last, const jvalue*> || std::is_same_v<Last, std::decay_t<va_list>>) {
                    if (c.watched && !c.refused && info.valid) c.methodArgs(info, std::get<sizeof...(A) - 1>(args));
                }
                if constexpr (kind != Kind::NewObject) {
                    if (c.t.nativeAttached && !c.refused && c.t.nativeTopLevel()) {
                        c.upCall(m);
                        topLevelUpCall = true;
                    }
                }
            }
        } else if constexpr (kind == Kind::InstanceField || kind == Kind::StaticField) {
            if (c.clean && !c.refused) {
                char type;
                if constexpr (startsWith(n, "Get")) type = letterOf<R>();
                else type = letterOf<std::tuple_element_t<2, std::tuple<A...>>>();
                std::string sig;
                if (checkField(c, std::get<1>(args), kind == Kind::StaticField, std::get<0>(args), type, &sig) &&
                    type == 'L' && c.watched && !sig.empty()) {
                    if constexpr (startsWith(n, "Set")) {
                        if constexpr (isRef<std::tuple_element_t<2, std::tuple<A...>>>) {
                            jobject value = std::get<2>(args);
                            if (value != nullptr && c.usable(value, "the value") && !ofDeclaredType(env, value, sig)) {
                                c.refuse(kArgType, "the value is a " + classOf(env, value) + ", the field is declared " + sig);
                            }
                        }
                    }
                }
            }
        }

        if (c.refused) {
            if constexpr (std::is_void_v<R>) return;
            else if constexpr (returnsStatus(F)) return JNI_ERR;
            else return R{};
        }
        if constexpr (releases(F)) {
            bool done = true;
            if constexpr (startsWith(n, "Release") && endsWith(n, "ArrayElements")) {
                done = std::get<2>(args) != JNI_COMMIT;
            }
            if (done) c.released(std::get<1>(args));
        }
        // While Java runs, JNI calls on this thread are that code's.
        size_t barrierAt = SIZE_MAX;
        if constexpr (mayRunJava(F)) {
            if (c.watched) {
                barrierAt = c.t.frames.size() - 1;
                ++c.t.frames[barrierAt].barrier;
            }
        }
        if constexpr (std::is_void_v<R>) {
            (gVm.*M)(env, a...);
            if (barrierAt < c.t.frames.size()) --c.t.frames[barrierAt].barrier;
            after(c, args, topLevelUpCall);
        } else {
            R r = (gVm.*M)(env, a...);
            if (barrierAt < c.t.frames.size()) --c.t.frames[barrierAt].barrier;
            after(c, args, topLevelUpCall);
            if constexpr (n == "PopLocalFrame") {
                if (c.watched && c.t.frames.back().kind == Frame::Pushed) {
                    {
                        std::lock_guard<std::mutex> hold(c.t.lock);
                        bound(c.t.ended);
                        for (jobject o : c.t.frames.back().locals) c.t.ended.insert(o);
                        Frame popped = std::move(c.t.frames.back());
                        c.t.frames.pop_back();
                        for (Acquired& acq : popped.acquired) c.t.frames.back().acquired.push_back(acq);
                    }
                    if (c.t.nativeTopLevel()) {
                        c.t.fewestSinceUpCall = std::min(c.t.fewestSinceUpCall, c.t.liveCount());
                    }
                }
                c.madeLocal(r);
            } else if constexpr (n == "PushLocalFrame") {
                if (r == JNI_OK && c.watched) {
                    std::lock_guard<std::mutex> hold(c.t.lock);
                    c.t.frames.emplace_back().kind = Frame::Pushed;
                }
            } else if constexpr (n == "GetPrimitiveArrayCritical" || n == "GetStringCritical") {
                if (r != nullptr) ++c.t.critical;
                c.acquired(r, site);
            } else if constexpr (acquires(F)) {
                c.acquired(r, site);
            } else if constexpr (n == "NewGlobalRef" || n == "NewWeakGlobalRef") {
                madeGlobal(r, n == "NewWeakGlobalRef");
            } else if constexpr (isRef<R>) {
                c.madeLocal(r);
            }
            return r;
        }
    }

    template <typename Tuple>
    static void after(Call& c, Tuple& args, bool topLevelUpCall) {
        constexpr std::string_view n = nameOf(F);
        if constexpr (n == "DeleteLocalRef") {
            c.deletedLocal(std::get<0>(args));
        } else if constexpr (n == "DeleteGlobalRef" || n == "DeleteWeakGlobalRef") {
            deletedGlobal(std::get<0>(args), n == "DeleteWeakGlobalRef");
        } else if constexpr (n == "ReleasePrimitiveArrayCritical" || n == "ReleaseStringCritical") {
            if (c.t.critical > 0) --c.t.critical;
        } else if constexpr (startsWith(n, "Call")) {
            c.t.uncheckedAfter = c.fn;  // Java ran and may have thrown
            if (topLevelUpCall) c.upCallReturned();
        }
    }
};

// The hook of a variadic function: checked and forwarded as its va_list form, reported under
// its own name.
template <Fn F, auto MV, typename Sig = typename MemberSig<decltype(MV)>::type>
struct VaHook;

template <Fn F, auto MV, typename R, typename A0>
struct VaHook<F, MV, R(A0, jmethodID, va_list)> {
    static R JNICALL call(JNIEnv* env, A0 a0, jmethodID m, ...) {
        va_list ap;
        va_start(ap, m);
        if constexpr (std::is_void_v<R>) {
            Hook<F, MV>::call(env, a0, m, ap);
            va_end(ap);
        } else {
            R r = Hook<F, MV>::call(env, a0, m, ap);
            va_end(ap);
            return r;
        }
    }
};

template <Fn F, auto MV, typename R>
struct VaHook<F, MV, R(jobject, jclass, jmethodID, va_list)> {
    static R JNICALL call(JNIEnv* env, jobject obj, jclass clazz, jmethodID m, ...) {
        va_list ap;
        va_start(ap, m);
        if constexpr (std::is_void_v<R>) {
            Hook<F, MV>::call(env, obj, clazz, m, ap);
            va_end(ap);
        } else {
            R r = Hook<F, MV>::call(env, obj, clazz, m, ap);
            va_end(ap);
            return r;
        }
    }
};

}  // namespace

void fillTable(JNINativeInterface_* table) {
#define JNICHECK_FN(n) table->n = &Hook<Fn::n, &JNINativeInterface_::n>::call;
#define JNICHECK_VA(n, v) table->n = &VaHook<Fn::n, &JNINativeInterface_::v>::call;
#include "JniFunctions.def"
#undef JNICHECK_FN
#undef JNICHECK_VA
}

void attached(void* site) {
    ThreadState& t = thread();
    t.reset();
    std::lock_guard<std::mutex> hold(t.lock);
    t.nativeAttached = true;
    t.attachSite = site;
    t.frames.emplace_back().kind = Frame::TopLevel;
}

// The acquisitions that `frames` from `from` on still hold, reported as not released `when`.
void reportUnreleased(ThreadState& t, size_t from, const std::string& when) {
    for (size_t i = from; i < t.frames.size(); ++i) {
        for (const Acquired& a : t.frames[i].acquired) {
            report(kUnreleased, a.fn, "not released " + when, a.site);
        }
        t.frames[i].acquired.clear();
    }
}

bool detaching() {
    ThreadState* t = existingThread();
    if (gLive.load(std::memory_order_acquire)) {
        // Java code below the caller: a Java thread (which the VM attached), or a native-attached
        // thread inside an up-call. ART aborts the detach; HotSpot refuses it.
        jint javaFrames = 0;
        if (gJvmti->GetFrameCount(nullptr, &javaFrames) == JVMTI_ERROR_NONE && javaFrames > 0) {
            report("detach of a thread that the VM attached", "DetachCurrentThread",
                   "native code detaches a thread that runs Java code below it");
            return false;
        }
    }
    if (t != nullptr) {
        if (gLive.load(std::memory_order_acquire)) reportUnreleased(*t, 0, "before the thread detaches");
        t->reset();
    }
    return true;
}

void nativeReturned(ThreadState& t) {
    size_t i = t.frames.size();
    while (i > 0 && t.frames[i - 1].kind == Frame::Pushed) --i;
    if (i == 0 || t.frames[i - 1].kind != Frame::Native) return;  // the thread detached meanwhile
    const size_t at = i - 1;
    if (gLive.load(std::memory_order_acquire)) {
        reportUnreleased(t, at, "before " + t.frames[at].method->name + " returns");
    }
    std::lock_guard<std::mutex> hold(t.lock);
    bound(t.ended);
    for (size_t k = at; k < t.frames.size(); ++k) {
        for (jobject o : t.frames[k].locals) t.ended.insert(o);
    }
    t.critical = t.frames[at].criticalAtEntry;
    t.frames.resize(at);
    t.uncheckedAfter = nullptr;  // Java, which the method returns to, sees the exception
}

}  // namespace jnicheck
