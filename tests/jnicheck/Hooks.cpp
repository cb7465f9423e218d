// The checking JNI function table: one hook per JNI function, made from a template that knows
// the function by its name and its parameter types, checks the call and then forwards it to the
// function that was in the table before.
#include "Hooks.h"

#include <algorithm>
#include <cstdarg>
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
constexpr const char* kOverflow = "local reference table overflow";
constexpr const char* kPileUp = "local references pile up";
constexpr const char* kIdMismatch = "ID does not match the call";

// What JNI allows while an exception is pending.
constexpr bool allowedWithException(Fn f) {
    const std::string_view n = nameOf(f);
    return startsWith(n, "Exception") || startsWith(n, "Release") || startsWith(n, "Delete") ||
           n == "MonitorExit" || n == "PushLocalFrame" || n == "PopLocalFrame";
}

// What JNI allows inside a critical region.
constexpr bool allowedInCritical(Fn f) {
    const std::string_view n = nameOf(f);
    return n == "GetPrimitiveArrayCritical" || n == "ReleasePrimitiveArrayCritical" ||
           n == "GetStringCritical" || n == "ReleaseStringCritical";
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

// A local reference of this thread that was deleted and whose slot the VM has not handed out
// again. The VM clears a deleted slot; a slot that holds an object again was reused (for the
// arguments of a later native method, say), so the value names a live reference.
bool isDeleted(ThreadState& t, jobject o) {
    if (o == nullptr || t.deleted.empty()) return false;
    auto it = t.deleted.find(o);
    if (it == t.deleted.end()) return false;
    if (*reinterpret_cast<void* const volatile*>(o) == nullptr) return true;
    t.deleted.erase(it);
    return false;
}

// One call being checked.
struct Call {
    JNIEnv* env;
    const char* fn;
    ThreadState& t;
    bool clean = true;  // no exception pending and no critical region: further checks may call the VM
    int topLevel = -1;  // -1 unknown, else whether the thread is native-attached at its top level

    bool nativeTopLevel() {
        if (topLevel < 0) topLevel = t.nativeAttached && atTopLevel() ? 1 : 0;
        return topLevel == 1;
    }

    template <typename T>
    void arg(T a) {
        if constexpr (isRef<T>) {
            if (isDeleted(t, a)) report(kDeleted, fn, "");
        }
    }

    void utf(const char* s, const char* what) {
        std::string why;
        if (s != nullptr && !validModifiedUtf8(s, &why)) report(kUtf, fn, std::string(what) + ": " + why);
    }

    // A local reference that the call handed out.
    void madeLocal(jobject r) {
        if (r == nullptr) return;
        if (!t.deleted.empty()) t.deleted.erase(r);
        if (!nativeTopLevel()) return;
        t.frames.back().insert(r);
        if (t.liveCount() > kLocalRefCapacity && !t.overflowReported) {
            t.overflowReported = true;
            report(kOverflow, fn, "the thread holds " + std::to_string(t.liveCount()) +
                                          " local references, more than the " +
                                          std::to_string(kLocalRefCapacity) + " that ART allows");
        }
    }

    void deletedLocal(jobject r) {
        if (r == nullptr) return;
        for (auto& f : t.frames) f.erase(r);
        t.deleted.insert(r);
        t.fewestSinceUpCall = std::min(t.fewestSinceUpCall, t.liveCount());
    }

    // An ID used against its kind or class: the VM would act on the wrong object or crash, so
    // the call is not made (it returns zero), as ART aborts it.
    bool refused = false;
    void mismatch(const std::string& detail) {
        refused = true;
        report(kIdMismatch, fn, detail);
    }

    // An up-call into Java from the top level of a native-attached thread: an event delivered
    // on a binder thread. Between two of them the thread's count falls back to what it holds
    // between events (the arguments of the last one deleted, those of the next not yet made);
    // that low point must not grow from one event to the next.
    void upCall(jmethodID m) {
        if (!nativeTopLevel()) return;
        const size_t between = t.fewestSinceUpCall;
        if (t.upCalls > 0 && between > t.fewestBefore && !t.pileUpReported) {
            t.pileUpReported = true;  // once per thread, not once per event
            report(kPileUp, fn, std::to_string(between) + " local references held before this call of " +
                                        methodInfo(env, m).name + ", " + std::to_string(t.fewestBefore) +
                                        " before the call before it");
        }
        t.fewestBefore = between;
        ++t.upCalls;
    }

    void upCallReturned() {
        if (nativeTopLevel()) t.fewestSinceUpCall = t.liveCount();
    }
};

void checkMethod(Call& c, const MethodInfo& m, Kind kind, char returns) {
    if (!m.valid) {
        if (gLive.load(std::memory_order_acquire)) c.mismatch("not a method ID");
        return;  // else the VM died during the call, and JVMTI no longer answers
    }
    if (kind == Kind::StaticCall && !m.isStatic) return c.mismatch("instance method " + m.name + " in a static call");
    if (kind != Kind::StaticCall && m.isStatic) return c.mismatch("static method " + m.name + " in a non-static call");
    if (kind == Kind::NewObject && !m.isConstructor) return c.mismatch(m.name + " is not a constructor");
    if (kind != Kind::NewObject && returns != m.returns) {
        return c.mismatch(m.name + " returns '" + std::string(1, m.returns) + "', called as '" +
                          std::string(1, returns) + "'");
    }
}

void checkClass(Call& c, jclass clazz, const MethodInfo& m) {
    if (m.valid && clazz != nullptr && !gVm.IsAssignableFrom(c.env, clazz, m.declaring)) {
        c.mismatch(m.name + " called on a class that is not its class or a subclass");
    }
}

void checkObject(Call& c, jobject obj, const MethodInfo& m) {
    if (m.valid && obj != nullptr && !gVm.IsInstanceOf(c.env, obj, m.declaring)) {
        c.mismatch(m.name + " called on an object of another class");
    }
}

void checkField(Call& c, jfieldID field, bool isStatic, jobject target, char type) {
    if (target == nullptr || field == nullptr) return;
    // Most accesses use a field already seen on a class of the object.
    for (const FieldInfo& f : knownFields(field)) {
        if (f.isStatic == isStatic && f.type == type &&
            (isStatic ? gVm.IsAssignableFrom(c.env, static_cast<jclass>(target), f.declaring)
                      : gVm.IsInstanceOf(c.env, target, f.declaring))) {
            return;
        }
    }
    jclass clazz = isStatic ? static_cast<jclass>(target) : gVm.GetObjectClass(c.env, target);
    const std::string why = resolveField(c.env, clazz, field, isStatic, type);
    if (!isStatic) gVm.DeleteLocalRef(c.env, clazz);
    if (!why.empty()) c.mismatch(why);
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
        Call c{env, kNames[int(F)], thread()};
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
        } else if constexpr (!allowedWithException(F)) {
            if (gVm.ExceptionCheck(env)) {
                c.clean = false;
                report(kPending, c.fn, "");
            }
        }
        (c.arg(a), ...);
        auto args = std::forward_as_tuple(a...);

        if constexpr (n == "NewStringUTF" || n == "FindClass") {
            c.utf(std::get<0>(args), n == "FindClass" ? "class name" : "string");
        } else if constexpr (endsWith(n, "MethodID") || endsWith(n, "FieldID")) {
            c.utf(std::get<1>(args), "name");
            c.utf(std::get<2>(args), "signature");
        }

        if constexpr (kind == Kind::InstanceCall || kind == Kind::NonvirtualCall ||
                      kind == Kind::StaticCall || kind == Kind::NewObject) {
            constexpr size_t mi = kind == Kind::NonvirtualCall ? 2 : 1;
            jmethodID m = std::get<mi>(args);
            if (c.clean && m != nullptr) {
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
                if constexpr (kind != Kind::NewObject) {
                    if (c.t.nativeAttached) c.upCall(m);
                }
            }
        } else if constexpr (kind == Kind::InstanceField || kind == Kind::StaticField) {
            if (c.clean) {
                char type;
                if constexpr (startsWith(n, "Get")) type = letterOf<R>();
                else type = letterOf<std::tuple_element_t<2, std::tuple<A...>>>();
                checkField(c, std::get<1>(args), kind == Kind::StaticField, std::get<0>(args), type);
            }
        }

        if (c.refused) {
            if constexpr (std::is_void_v<R>) return;
            else return R{};
        }
        if constexpr (std::is_void_v<R>) {
            (gVm.*M)(env, a...);
            after(c, args);
        } else {
            R r = (gVm.*M)(env, a...);
            after(c, args);
            if constexpr (n == "PopLocalFrame") {
                if (c.t.frames.size() > 1 && c.nativeTopLevel()) {
                    for (jobject o : c.t.frames.back()) c.t.deleted.insert(o);
                    c.t.frames.pop_back();
                    c.t.fewestSinceUpCall = std::min(c.t.fewestSinceUpCall, c.t.liveCount());
                }
                c.madeLocal(r);
            } else if constexpr (n == "PushLocalFrame") {
                if (r == JNI_OK && c.nativeTopLevel()) c.t.frames.emplace_back();
            } else if constexpr (n == "GetPrimitiveArrayCritical" || n == "GetStringCritical") {
                if (r != nullptr) ++c.t.critical;
            } else if constexpr (isRef<R> && n != "NewGlobalRef" && n != "NewWeakGlobalRef") {
                c.madeLocal(r);
            }
            return r;
        }
    }

    template <typename Tuple>
    static void after(Call& c, Tuple& args) {
        constexpr std::string_view n = nameOf(F);
        if constexpr (n == "DeleteLocalRef") {
            c.deletedLocal(std::get<0>(args));
        } else if constexpr (n == "ReleasePrimitiveArrayCritical" || n == "ReleaseStringCritical") {
            if (c.t.critical > 0) --c.t.critical;
        } else if constexpr (startsWith(n, "Call")) {
            c.t.uncheckedAfter = c.fn;  // Java ran and may have thrown
            if (c.t.nativeAttached) c.upCallReturned();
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

void attached() {
    ThreadState& t = thread();
    t.reset();
    t.nativeAttached = true;
}

void detaching() {
    if (ThreadState* t = existingThread()) t->reset();
}

}  // namespace jnicheck
