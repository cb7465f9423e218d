/*
 * Plays the VM for the bridge's tests: JNI function tables whose entries log each call and note
 * breaches of JNI's rules as violations, without stopping. A reference handed out is a pointer to
 * a Ref, which shares an Obj with the test; a deleted Ref is only marked and stays allocated, so
 * later use is reported and does not crash. Tests script failures through public fields, build
 * arguments with make, makeString and makeArray, run the bridge, then read calls, violations and
 * reference counts. A recursive mutex guards the records, because record and deleteLocal report
 * violations while they hold it.
 */
#include "FakeJni.h"

#include <cstdarg>
#include <cstring>
#include <memory>

#include <android_runtime/AndroidRuntime.h>
#include <android_runtime/android_view_Surface.h>

namespace fakejni {

namespace {

// The JNI functions are plain C functions without a context argument of their own, so they find
// the environment here. The Env constructor sets it, and an Env must exist before any of them
// runs.
Env* gEnv = nullptr;

Env& E() { return *gEnv; }

// Fills every slot of the table that the bridge has no business calling.
void unexpectedCall() { E().violation("unexpected JNI function"); }

// Goes through use, so naming a deleted reference for the log also reports it. An object that is
// not a class gives whatever its name field holds.
std::string describeClass(Env& e, jclass c, const char* function) {
    Obj* o = e.use(c, function);
    return o != nullptr ? o->name : std::string("<null>");
}

jint JNICALL getEnv(JavaVM*, void** out, jint version) {
    // Permitted both with an exception pending and while characters are held. The version is
    // logged for the test to compare, not checked here.
    E().record("GetEnv " + std::to_string(version), true, true);
    if (E().getEnvResult == JNI_OK) {
        *out = E().env();
    } else {
        *out = nullptr;
    }
    return E().getEnvResult;
}

jclass JNICALL findClass(JNIEnv*, const char* name) {
    Env& e = E();
    e.record(std::string("FindClass ") + name);
    // The hook runs before the outcome is decided, so a test can step in halfway through the
    // binding, for instance by adding a missing class.
    e.lookup(std::string("FindClass ") + name);
    if (e.missingClasses.count(name) != 0) {
        // A failed lookup leaves an exception pending as in a real VM, so the bridge must clear it
        // before most other calls.
        e.mPending = true;
        return nullptr;
    }
    // Each lookup makes a new object, so two lookups of one class agree in name but not in
    // identity.
    auto obj = std::make_shared<Obj>();
    obj->kind = Obj::Class;
    obj->name = name;
    return static_cast<jclass>(e.newLocal(obj));
}

jobject JNICALL newGlobalRef(JNIEnv*, jobject ref) {
    Env& e = E();
    // The cast only suits the helper's signature; the reference may be of another kind.
    const std::string call = "NewGlobalRef " + describeClass(e, static_cast<jclass>(ref), "NewGlobalRef");
    e.record(call);
    e.lookup(call);
    if (ref == nullptr) return nullptr;
    std::lock_guard<std::recursive_mutex> hold(e.mLock);
    auto r = std::make_unique<Ref>();
    // The new reference shares the object, so it stays usable after the local one is deleted.
    // target is used because describeClass has already reported a deleted reference, and use would
    // report it twice.
    r->obj = e.target(ref) != nullptr ? reinterpret_cast<Ref*>(ref)->obj : nullptr;
    r->global = true;
    e.mGlobals.insert(r.get());
    jobject out = reinterpret_cast<jobject>(r.get());
    e.mAllRefs.push_back(std::move(r));
    return out;
}

void JNICALL deleteGlobalRef(JNIEnv*, jobject ref) {
    Env& e = E();
    // Permitted with an exception pending, so cleanup after a failure is not reported.
    e.record("DeleteGlobalRef " + describeClass(e, static_cast<jclass>(ref), "DeleteGlobalRef"), true);
    if (ref == nullptr) return;
    std::lock_guard<std::recursive_mutex> hold(e.mLock);
    auto* r = reinterpret_cast<Ref*>(ref);
    // Membership in the set decides: a local reference, a second deletion and a global one from
    // before a reset all end here.
    if (e.mGlobals.erase(r) == 0) {
        e.violation("DeleteGlobalRef of a reference that is not a live global one");
        return;
    }
    r->deleted = true;
}

jmethodID JNICALL getStaticMethodID(JNIEnv*, jclass clazz, const char* name, const char* sig) {
    Env& e = E();
    const std::string call = std::string("GetStaticMethodID ") +
                             describeClass(e, clazz, "GetStaticMethodID") + " " + name + " " + sig;
    e.record(call);
    e.lookup(call);
    if (clazz == nullptr) e.violation("GetStaticMethodID on a null class");
    // Only the name is compared, not the class or the signature, so one entry makes both a method
    // and a field of that name fail.
    if (e.missingMembers.count(name) != 0) {
        e.mPending = true;
        return nullptr;
    }
    // The prefix keeps method IDs apart from field IDs of the same name. One name gives the same
    // ID in any class and with any signature.
    return reinterpret_cast<jmethodID>(e.fieldId(std::string("method:") + name));
}

jfieldID JNICALL getFieldID(JNIEnv*, jclass clazz, const char* name, const char* sig) {
    Env& e = E();
    const std::string call =
            std::string("GetFieldID ") + describeClass(e, clazz, "GetFieldID") + " " + name + " " + sig;
    e.record(call);
    e.lookup(call);
    if (clazz == nullptr) e.violation("GetFieldID on a null class");
    if (e.missingMembers.count(name) != 0) {
        e.mPending = true;
        return nullptr;
    }
    // Without a prefix, because fieldIndex later finds the ID again by the bare field name.
    return e.fieldId(name);
}

jboolean JNICALL exceptionCheck(JNIEnv*) {
    // Recording this call is also what ends the demand for a check after an up-call.
    E().record("ExceptionCheck", true);
    return E().mPending ? JNI_TRUE : JNI_FALSE;
}

void JNICALL exceptionClear(JNIEnv*) {
    E().record("ExceptionClear", true);
    E().mPending = false;
}

jthrowable JNICALL exceptionOccurred(JNIEnv*) {
    E().record("ExceptionOccurred", true);
    // Null whether or not an exception is pending; ExceptionCheck is the call that tells.
    return nullptr;
}

void JNICALL deleteLocalRef(JNIEnv*, jobject ref) {
    Env& e = E();
    // target and not use: a reference deleted twice is reported once, by deleteLocal below, and
    // its object can still be described.
    Obj* o = e.target(ref);
    std::string what = ref == nullptr ? "null" : o != nullptr && o->kind == Obj::String ? "string "
                                                                                          + o->utf
                                               : o != nullptr && o->kind == Obj::Surface ? "surface"
                                                                                         : "object";
    e.record("DeleteLocalRef " + what, true);
    e.deleteLocal(ref);
}

jstring JNICALL newStringUTF(JNIEnv*, const char* utf) {
    Env& e = E();
    e.record(std::string("NewStringUTF ") + (utf != nullptr ? utf : "<null>"));
    auto obj = std::make_shared<Obj>();
    obj->kind = Obj::String;
    // Strings made by the bridge carry utf and no chars, while those from makeString carry chars
    // and no utf. GetStringLength on this one would therefore give 0.
    obj->utf = utf != nullptr ? utf : "";
    return static_cast<jstring>(e.newLocal(obj));
}

void JNICALL callStaticVoidMethodV(JNIEnv*, jclass clazz, jmethodID method, va_list args) {
    Env& e = E();
    e.record("CallStaticVoidMethodV " + describeClass(e, clazz, "CallStaticVoidMethodV"));
    if (clazz == nullptr) e.violation("CallStaticVoidMethodV on a null class");
    if (method == nullptr) e.violation("CallStaticVoidMethodV with a null method ID");
    // What the bridge passed is copied out during the call, since it may delete its local
    // references right after.
    Env::Upcall u{};
    u.clazz = clazz;
    u.method = method;
    // The arguments must come as all the integers, then all the objects, in the numbers of the
    // Upcall arrays. A va_list carries no types, so another order or count in the bridge's method
    // would be read wrongly without notice.
    for (jint& i : u.ints) i = va_arg(args, jint);
    for (jobject& o : u.objs) o = va_arg(args, jobject);
    if (Obj* s = e.use(u.objs[0], "CallStaticVoidMethodV")) u.str1 = s->utf;
    if (Obj* s = e.use(u.objs[1], "CallStaticVoidMethodV")) u.str2 = s->utf;
    u.surface = e.use(u.objs[2], "CallStaticVoidMethodV");
    {
        std::lock_guard<std::recursive_mutex> hold(e.mLock);
        e.mUpcalls.push_back(u);
    }
    if (e.upcallThrows) e.mPending = true;
    // Set after this call's own record, so that the demand falls on the next call.
    e.mUncheckedUpcall = true;
}

jsize JNICALL getStringLength(JNIEnv*, jstring str) {
    Env& e = E();
    // Permitted while characters are held, but not with an exception pending.
    e.record("GetStringLength", false, true);
    Obj* o = e.use(str, "GetStringLength");
    if (o == nullptr) e.violation("GetStringLength on a null string");
    return o != nullptr ? static_cast<jsize>(o->chars.size()) : 0;
}

const jchar* JNICALL getStringCritical(JNIEnv*, jstring str, jboolean* isCopy) {
    Env& e = E();
    // A second critical section inside the first is reported by this record, as holding characters
    // is not permitted here.
    e.record(std::string("GetStringCritical") + (isCopy == nullptr ? "" : " (copy flag)"));
    // Fails as a VM short of memory would: null with an exception pending. The count is not
    // raised, so there is nothing to release.
    if (e.criticalFails) {
        e.mPending = true;
        return nullptr;
    }
    Obj* o = e.use(str, "GetStringCritical");
    if (o == nullptr) {
        e.violation("GetStringCritical on a null string");
        return nullptr;
    }
    ++e.mCritical;
    // These are the string's own characters and not a copy, which lets the release compare
    // pointers.
    return reinterpret_cast<const jchar*>(o->chars.data());
}

void JNICALL releaseStringCritical(JNIEnv*, jstring str, const jchar* chars) {
    Env& e = E();
    e.record("ReleaseStringCritical", false, true);
    Obj* o = e.use(str, "ReleaseStringCritical");
    if (o == nullptr || chars != reinterpret_cast<const jchar*>(o->chars.data())) {
        e.violation("ReleaseStringCritical with characters of another string");
    }
    // Lowered after a mismatch too, so one wrong release does not make each later call look as if
    // characters were still held.
    --e.mCritical;
}

// A copy of the characters, as a VM may hand out; each must be released.
const jchar* JNICALL getStringChars(JNIEnv*, jstring str, jboolean* isCopy) {
    Env& e = E();
    e.record("GetStringChars");
    // The same switch as for GetStringCritical, so a test can fail either way of getting the
    // characters.
    if (e.criticalFails) {
        e.mPending = true;
        return nullptr;
    }
    Obj* o = e.use(str, "GetStringChars");
    if (o == nullptr) {
        e.violation("GetStringChars on a null string");
        return nullptr;
    }
    if (isCopy != nullptr) *isCopy = JNI_TRUE;
    // One unit more than the text, set to zero. For an empty string it still gives a distinct
    // pointer that can be released.
    auto copy = std::make_unique<jchar[]>(o->chars.size() + 1);
    std::memcpy(copy.get(), o->chars.data(), o->chars.size() * sizeof(jchar));
    const jchar* out = copy.get();
    std::lock_guard<std::recursive_mutex> hold(e.mLock);
    // Filed under its address, so only this exact pointer releases it; what remains in the map is
    // reported by violations().
    e.mHeldChars[out] = std::move(copy);
    return out;
}

void JNICALL releaseStringChars(JNIEnv*, jstring str, const jchar* chars) {
    Env& e = E();
    e.record("ReleaseStringChars", true);
    if (e.use(str, "ReleaseStringChars") == nullptr) e.violation("ReleaseStringChars on a null string");
    std::lock_guard<std::recursive_mutex> hold(e.mLock);
    if (e.mHeldChars.erase(chars) == 0) e.violation("ReleaseStringChars of characters it did not hand out");
}

jsize JNICALL getArrayLength(JNIEnv*, jarray array) {
    Env& e = E();
    e.record("GetArrayLength");
    Obj* o = e.use(array, "GetArrayLength");
    if (o == nullptr) {
        e.violation("GetArrayLength on null");
        return 0;
    }
    // A test can set arrayLength to claim a size that the elements do not back, such as 1000 with
    // none present; a negative value means the real count.
    return o->arrayLength >= 0 ? o->arrayLength : static_cast<jsize>(o->elements.size());
}

jobject JNICALL getObjectArrayElement(JNIEnv*, jobjectArray array, jsize index) {
    Env& e = E();
    e.record("GetObjectArrayElement " + std::to_string(index));
    Obj* o = e.use(array, "GetObjectArrayElement");
    if (o == nullptr || index < 0 || static_cast<size_t>(index) >= o->elements.size()) {
        e.violation("GetObjectArrayElement out of range");
        return nullptr;
    }
    const auto& element = o->elements[static_cast<size_t>(index)];
    // Each fetch of an element makes a new local reference that a loop has to delete, whereas a
    // null element makes none.
    return element != nullptr ? e.newLocal(element) : nullptr;
}

jint JNICALL getIntField(JNIEnv*, jobject obj, jfieldID id) {
    Env& e = E();
    const int index = e.fieldIndex(id);
    e.record("GetIntField " + std::to_string(index));
    Obj* o = e.use(obj, "GetIntField");
    // An ID that fieldIndex does not know, such as a method's, gives -1 and must not be used to
    // index the fields.
    if (o == nullptr || index < 0) {
        e.violation("GetIntField on null or with an unknown field");
        return 0;
    }
    return o->fields[index];
}

// The order is that of the values in Env::resolution: the position of a name here is the index
// into Obj::fields.
constexpr const char* kFieldNames[6] = {"mId", "mMaxWidth", "mMaxHeight", "mDegree", "mFacing",
                                        "mHal"};

}  // namespace

Env::Env() {
    gEnv = this;
    // The table is treated as an array of pointers so that all its slots, reserved ones included,
    // first lead to unexpectedCall. The real entries must be set after this, or the loop would
    // overwrite them.
    void** slots = reinterpret_cast<void**>(&mTable);
    for (size_t i = 0; i < sizeof(mTable) / sizeof(void*); ++i) {
        slots[i] = reinterpret_cast<void*>(&unexpectedCall);
    }
    mTable.FindClass = findClass;
    mTable.NewGlobalRef = newGlobalRef;
    mTable.DeleteGlobalRef = deleteGlobalRef;
    mTable.GetStaticMethodID = getStaticMethodID;
    mTable.GetFieldID = getFieldID;
    mTable.ExceptionCheck = exceptionCheck;
    mTable.ExceptionClear = exceptionClear;
    mTable.ExceptionOccurred = exceptionOccurred;
    mTable.DeleteLocalRef = deleteLocalRef;
    mTable.NewStringUTF = newStringUTF;
    mTable.CallStaticVoidMethodV = callStaticVoidMethodV;
    mTable.GetStringLength = getStringLength;
    mTable.GetStringCritical = getStringCritical;
    mTable.GetStringChars = getStringChars;
    mTable.ReleaseStringChars = releaseStringChars;
    mTable.ReleaseStringCritical = releaseStringCritical;
    mTable.GetArrayLength = getArrayLength;
    mTable.GetObjectArrayElement = getObjectArrayElement;
    mTable.GetIntField = getIntField;
    // The C++ wrappers of JNIEnv call through this pointer, so the bridge reaches the table
    // without knowing of the fake.
    mEnv.functions = &mTable;

    void** vmSlots = reinterpret_cast<void**>(&mVmTable);
    for (size_t i = 0; i < sizeof(mVmTable) / sizeof(void*); ++i) {
        vmSlots[i] = reinterpret_cast<void*>(&unexpectedCall);
    }
    mVmTable.GetEnv = getEnv;
    mVm.functions = &mVmTable;
}

// The references' memory and the table of IDs are kept: the bridge may still hold references and
// IDs from an earlier test, and they must stay valid pointers. The live sets are emptied, however,
// so deleting such an old reference is reported.
void Env::reset() {
    std::lock_guard<std::recursive_mutex> hold(mLock);
    mCalls.clear();
    mViolations.clear();
    mUpcalls.clear();
    mLocals.clear();
    mGlobals.clear();
    mMaxLocals = 0;
    mCritical = 0;
    mHeldChars.clear();
    mPending = false;
    mUncheckedUpcall = false;
    getEnvResult = JNI_OK;
    missingClasses.clear();
    missingMembers.clear();
    upcallThrows = false;
    criticalFails = false;
    threadAttached = true;
    getJniEnvCalls = 0;
    onLookup = nullptr;
}

// Judges a call against the state before it: the two flags say whether it may be made with an
// exception pending and while string characters are held. The call is logged even when it breaks a
// rule.
void Env::record(const std::string& call, bool allowedWhilePending, bool allowedWhileCritical) {
    std::lock_guard<std::recursive_mutex> hold(mLock);
    if (mPending && !allowedWhilePending) violation(call + " with an exception pending");
    if (mCritical > 0 && !allowedWhileCritical) violation(call + " while characters are held");
    // After an up-call into Java the next call must be the one that asks whether it threw.
    const bool checksException = call == "ExceptionCheck" || call == "ExceptionOccurred";
    // For example, DeleteLocalRef straight after an up-call is reported. The flag stays up until a
    // check comes, so further calls in between are reported as well.
    if (mUncheckedUpcall && !checksException) violation(call + " after an up-call, unchecked");
    if (checksException) mUncheckedUpcall = false;
    mCalls.push_back(call);
}

void Env::violation(const std::string& what) {
    std::lock_guard<std::recursive_mutex> hold(mLock);
    mViolations.push_back(what);
}

jobject Env::newLocal(std::shared_ptr<Obj> obj) {
    std::lock_guard<std::recursive_mutex> hold(mLock);
    auto r = std::make_unique<Ref>();
    r->obj = std::move(obj);
    Ref* raw = r.get();
    mAllRefs.push_back(std::move(r));
    mLocals.insert(raw);
    // Remembers the highest number alive at once, which shows whether a loop deletes its
    // references as it goes or lets them pile up.
    mMaxLocals = std::max(mMaxLocals, mLocals.size());
    return reinterpret_cast<jobject>(raw);
}

void Env::deleteLocal(jobject ref) {
    // Deleting null is allowed, as in JNI, and leaves no violation.
    if (ref == nullptr) return;
    std::lock_guard<std::recursive_mutex> hold(mLock);
    auto* r = reinterpret_cast<Ref*>(ref);
    if (mLocals.erase(r) == 0) {
        violation("DeleteLocalRef of a reference that is not a live local one");
        return;
    }
    r->deleted = true;
}

Obj* Env::use(jobject ref, const std::string& function) {
    if (ref == nullptr) return nullptr;
    std::lock_guard<std::recursive_mutex> hold(mLock);
    auto* r = reinterpret_cast<Ref*>(ref);
    if (r->deleted) {
        violation(function + (r->global ? " on a deleted global reference" : " on a deleted local reference"));
    }
    // The object is returned even through a deleted reference, so the run goes on after the
    // violation is noted.
    return r->obj.get();
}

void Env::lookup(const std::string& call) {
    std::function<void(const std::string&)> hook;
    {
        // The hook is copied under the lock and called without it, so it can wait for another
        // thread that uses the environment.
        std::lock_guard<std::recursive_mutex> hold(mLock);
        hook = onLookup;
    }
    if (hook) hook(call);
}

// Makes an argument as a Java caller would pass it. It is not among the live local references, so
// it does not count as a leak, and the bridge deleting it is reported.
jobject Env::make(std::shared_ptr<Obj> obj) {
    std::lock_guard<std::recursive_mutex> hold(mLock);
    auto r = std::make_unique<Ref>();
    r->obj = std::move(obj);
    jobject out = reinterpret_cast<jobject>(r.get());
    mAllRefs.push_back(std::move(r));
    return out;
}

jstring Env::makeString(const std::u16string& chars) {
    auto obj = std::make_shared<Obj>();
    obj->kind = Obj::String;
    obj->chars = chars;
    return static_cast<jstring>(make(obj));
}

jobjectArray Env::makeArray(std::vector<std::shared_ptr<Obj>> elements) {
    auto obj = std::make_shared<Obj>();
    obj->kind = Obj::Array;
    obj->elements = std::move(elements);
    return static_cast<jobjectArray>(make(obj));
}

// Returns the object without a reference, ready for makeArray; the bridge gets its reference when
// it fetches the element.
std::shared_ptr<Obj> Env::resolution(int32_t id, int32_t w, int32_t h, int32_t degree,
                                     int32_t facing, int32_t hal) {
    auto obj = std::make_shared<Obj>();
    obj->kind = Obj::Resolution;
    const int32_t values[6] = {id, w, h, degree, facing, hal};
    std::memcpy(obj->fields, values, sizeof values);
    return obj;
}

// Looks at the object without checking the reference, for callers that report misuse by other
// means.
Obj* Env::target(jobject ref) const {
    if (ref == nullptr) return nullptr;
    return reinterpret_cast<Ref*>(ref)->obj.get();
}

jfieldID Env::fieldId(const std::string& name) {
    std::lock_guard<std::recursive_mutex> hold(mLock);
    auto& slot = mIds[name];
    // The address of a one-byte allocation serves as the ID: unique per name, never null, and
    // unchanged however the map grows.
    if (!slot) slot = std::make_unique<char>(0);
    return reinterpret_cast<jfieldID>(slot.get());
}

int Env::fieldIndex(jfieldID id) const {
    std::lock_guard<std::recursive_mutex> hold(mLock);
    for (int i = 0; i < 6; ++i) {
        auto it = mIds.find(kFieldNames[i]);
        // A field that has not been looked up yet has no entry, and is passed over without
        // creating one.
        if (it != mIds.end() && reinterpret_cast<jfieldID>(it->second.get()) == id) return i;
    }
    return -1;
}

std::vector<std::string> Env::calls() const {
    std::lock_guard<std::recursive_mutex> hold(mLock);
    return mCalls;
}
std::vector<std::string> Env::violations() const {
    std::lock_guard<std::recursive_mutex> hold(mLock);
    std::vector<std::string> found = mViolations;
    // Characters still held count as violations only at the moment of asking, so this belongs
    // after the bridge's method has returned. The stored list itself is not changed.
    for (size_t i = 0; i < mHeldChars.size(); ++i) found.push_back("GetStringChars without ReleaseStringChars");
    return found;
}
size_t Env::liveLocalRefs() const {
    std::lock_guard<std::recursive_mutex> hold(mLock);
    return mLocals.size();
}
size_t Env::liveGlobalRefs() const {
    std::lock_guard<std::recursive_mutex> hold(mLock);
    return mGlobals.size();
}
bool Env::liveGlobal(jobject ref) const {
    std::lock_guard<std::recursive_mutex> hold(mLock);
    // Only the address is compared, so null or an unknown pointer simply gives false.
    return mGlobals.count(reinterpret_cast<Ref*>(ref)) != 0;
}
size_t Env::maxLiveLocalRefs() const {
    std::lock_guard<std::recursive_mutex> hold(mLock);
    return mMaxLocals;
}
bool Env::criticalHeld() const {
    std::lock_guard<std::recursive_mutex> hold(mLock);
    return mCritical > 0;
}
bool Env::exceptionPending() const {
    std::lock_guard<std::recursive_mutex> hold(mLock);
    return mPending;
}
std::vector<Env::Upcall> Env::upcalls() const {
    std::lock_guard<std::recursive_mutex> hold(mLock);
    return mUpcalls;
}

Env& instance() {
    // Never destroyed: code that runs at exit may still call through it.
    static Env* env = new Env();
    return *env;
}

}  // namespace fakejni

// The runtime's functions, answered by the fake environment.
namespace android {

JavaVM* AndroidRuntime::getJavaVM() { return fakejni::instance().vm(); }

JNIEnv* AndroidRuntime::getJNIEnv() {
    fakejni::Env& e = fakejni::instance();
    // Counted apart from the call log, which holds the calls made through the tables and the
    // Surface functions.
    ++e.getJniEnvCalls;
    // Null is what a native thread that is not attached to the VM gets, and the bridge has to cope
    // with it.
    return e.threadAttached ? e.env() : nullptr;
}

// The device's reads the object's fields whatever it is given: null or another class's object
// is a JNI fault there.
sp<Surface> android_view_Surface_getSurface(JNIEnv*, jobject surfaceObj) {
    fakejni::Env& e = fakejni::instance();
    e.record("android_view_Surface_getSurface");
    fakejni::Obj* o = e.use(surfaceObj, "android_view_Surface_getSurface");
    if (o == nullptr || o->kind != fakejni::Obj::Surface) {
        e.violation("android_view_Surface_getSurface on a null object or one that is not a Surface");
        return nullptr;
    }
    // Holds what the test put into the object; one made by the function below has only its
    // producer set.
    return o->surface;
}

jobject android_view_Surface_createFromIGraphicBufferProducer(
        JNIEnv*, const sp<IGraphicBufferProducer>& bufferProducer) {
    fakejni::Env& e = fakejni::instance();
    e.record(std::string("android_view_Surface_createFromIGraphicBufferProducer ") +
             (bufferProducer != nullptr ? "producer" : "null"));
    // Null in, null out, with no local reference created that the bridge would have to delete.
    if (bufferProducer == nullptr) return nullptr;
    auto obj = std::make_shared<fakejni::Obj>();
    obj->kind = fakejni::Obj::Surface;
    // The object keeps the producer, so a test can follow an up-call's surface back to the one
    // that was delivered.
    obj->producer = bufferProducer;
    return e.newLocal(obj);
}

}  // namespace android
