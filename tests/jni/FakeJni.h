// A recording JNI environment and Java VM for the Java bridge's unit tests.
//
// Every JNI function that the bridge may call is recorded by name (with its interesting
// arguments) in call order; any other function of the table counts as a violation. The fake
// also checks, on every call, the JNI rules that a device's VM aborts on and HotSpot enforces
// only loosely (the runtime's two Surface functions count as JNI calls here):
//   - while string characters are held critically, no call but GetStringLength and the release;
//   - characters from GetStringChars released (one held at the end counts as a violation);
//   - after an up-call into Java, ExceptionCheck (or ExceptionOccurred) comes next;
//   - while an exception is pending, only Exception* and DeleteLocalRef calls;
//   - no call on a null class, method or field ID, string, array or element, and no Surface
//     conversion of a null object or of one that is not a Surface (the device's reads its field);
//   - no use of a local or global reference after it was deleted, and no delete of a reference
//     as what it is not.
// Local and global references are counted so that tests can see how many are held.
#pragma once

#include <jni.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gui/IGraphicBufferProducer.h>
#include <gui/Surface.h>
#include <utils/RefBase.h>

namespace fakejni {

// What a reference points at.
struct Obj {
    enum Kind { Class, String, Array, Resolution, Surface, Other } kind = Other;
    std::string name;                  // class name
    std::string utf;                   // NewStringUTF's bytes
    std::u16string chars;              // a Java string's characters
    std::vector<std::shared_ptr<Obj>> elements;  // an array's elements (null allowed)
    jsize arrayLength = -1;            // overrides elements.size() when set
    int32_t fields[6] = {};            // Resolution: mId .. mHal
    android::sp<android::Surface> surface;            // a Java Surface's native surface
    android::sp<android::IGraphicBufferProducer> producer;  // a Surface made from a producer
};

struct Ref {
    std::shared_ptr<Obj> obj;
    bool global = false;
    bool deleted = false;  // a local or global reference given to its Delete*Ref
};

class Env {
public:
    Env();

    JNIEnv* env() { return &mEnv; }
    JavaVM* vm() { return &mVm; }

    // Clears the record, the violations and the scripted behaviour; keeps nothing alive.
    void reset();

    // Makes a caller-owned reference (not counted as a local reference of the library).
    jobject make(std::shared_ptr<Obj> obj);
    jstring makeString(const std::u16string& chars);
    jobjectArray makeArray(std::vector<std::shared_ptr<Obj>> elements);
    static std::shared_ptr<Obj> resolution(int32_t id, int32_t w, int32_t h, int32_t degree,
                                           int32_t facing, int32_t hal);
    Obj* target(jobject ref) const;

    std::vector<std::string> calls() const;
    std::vector<std::string> violations() const;
    size_t liveLocalRefs() const;
    size_t liveGlobalRefs() const;
    bool liveGlobal(jobject ref) const;
    size_t maxLiveLocalRefs() const;
    bool criticalHeld() const;
    bool exceptionPending() const;

    // The arguments of the last CallStaticVoidMethodV.
    struct Upcall {
        jclass clazz;
        jmethodID method;
        jint ints[5];
        jobject objs[3];
        std::string str1, str2;    // bytes of the two strings (when they are strings)
        Obj* surface;              // the eighth argument's target, or null
    };
    std::vector<Upcall> upcalls() const;

    // Scripted behaviour.
    jint getEnvResult = JNI_OK;
    std::set<std::string> missingClasses;   // FindClass fails (with a pending exception)
    std::set<std::string> missingMembers;   // GetStaticMethodID / GetFieldID fail
    bool upcallThrows = false;              // postEventFromNative leaves an exception
    bool criticalFails = false;             // GetStringCritical and GetStringChars return null
    bool threadAttached = true;             // AndroidRuntime::getJNIEnv finds an environment
    int getJniEnvCalls = 0;
    // Runs in each lookup of a binding (FindClass, NewGlobalRef, GetStaticMethodID, GetFieldID)
    // once it is recorded, outside the fake's lock: a test can hold the binding there.
    std::function<void(const std::string& call)> onLookup;

    // Internals used by the function table.
    void record(const std::string& call, bool allowedWhilePending = false,
                bool allowedWhileCritical = false);
    void violation(const std::string& what);
    jobject newLocal(std::shared_ptr<Obj> obj);
    void deleteLocal(jobject ref);
    // The target of a reference that `function` is given, flagging one that was deleted.
    Obj* use(jobject ref, const std::string& function);
    void lookup(const std::string& call);
    jfieldID fieldId(const std::string& name);
    int fieldIndex(jfieldID id) const;

    mutable std::recursive_mutex mLock;
    std::vector<std::string> mCalls;
    std::vector<std::string> mViolations;
    std::vector<Upcall> mUpcalls;
    std::set<Ref*> mLocals;
    std::set<Ref*> mGlobals;
    size_t mMaxLocals = 0;
    std::vector<std::unique_ptr<Ref>> mAllRefs;  // every reference ever made (kept for lookups)
    int mCritical = 0;
    std::map<const jchar*, std::unique_ptr<jchar[]>> mHeldChars;  // GetStringChars, not released
    bool mPending = false;
    bool mUncheckedUpcall = false;  // an up-call returned and nothing asked whether it threw
    std::map<std::string, std::unique_ptr<char>> mIds;  // member name -> ID storage

private:
    JNINativeInterface_ mTable;
    JNIEnv mEnv;
    JNIInvokeInterface_ mVmTable;
    JavaVM mVm;
};

// The one instance that the fake runtime and the function table use.
Env& instance();

}  // namespace fakejni
