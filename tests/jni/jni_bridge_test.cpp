// The Java bridge on a recording JNI environment and a scripted client: what a real VM cannot
// show precisely (the exact JNI calls, their order and their arguments, the lock held around
// the factory, the local references held at a time).
//
// The bridge's state is process-wide; every test starts from the same state: the VM known, the
// provider bound afresh and a client held (the fixture's SetUp makes it so).
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <future>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <android_runtime/android_view_Surface.h>
#include <gui/IGraphicBufferProducer.h>
#include <gui/Surface.h>
#include <utils/Mutex.h>

#include "BridgeUnderTest.h"
#include "FakeClient.h"
#include "FakeJni.h"
#include "LogCapture.h"
#include "VTel_jni.h"

using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using vttest::LogCapture;
using vttest::LogLine;

// The bridge's own lock around its client handle, which two tests use directly: one polls it with
// tryLock to see whether it is let go between factory tries, the other holds it to play a thread
// that is busy in the factory.
extern android::Mutex g_client_lock;

// Pastes a method name onto the exported JNI symbol, so that the tests call the natives as plain
// functions, with no VM between and a null jclass. C linkage carries no parameter types: a
// declaration below that disagrees with the bridge's definition still links and passes wrong
// arguments, so the two have to be kept in step by hand.
#define VT_NATIVE(name) Java_com_quorvane_ims_internal_ImsVTProvider_##name
extern "C" {
jint VT_NATIVE(nInitRefVTP)(JNIEnv*, jclass);
jint VT_NATIVE(nInitialization)(JNIEnv*, jclass, jint, jint);
jint VT_NATIVE(nFinalization)(JNIEnv*, jclass, jint);
jint VT_NATIVE(nSetCamera)(JNIEnv*, jclass, jint, jint);
jint VT_NATIVE(nSetPreviewSurface)(JNIEnv*, jclass, jint, jobject);
jint VT_NATIVE(nSetDisplaySurface)(JNIEnv*, jclass, jint, jobject);
jint VT_NATIVE(nSetDeviceOrientation)(JNIEnv*, jclass, jint, jint);
jint VT_NATIVE(nSetUIMode)(JNIEnv*, jclass, jint, jint);
jint VT_NATIVE(nRequestPeerConfig)(JNIEnv*, jclass, jint, jstring);
jint VT_NATIVE(nResponseLocalConfig)(JNIEnv*, jclass, jint, jstring);
jint VT_NATIVE(nSnapshot)(JNIEnv*, jclass, jint, jint, jstring);
jint VT_NATIVE(nStartRecording)(JNIEnv*, jclass, jint, jint, jstring, jlong);
jint VT_NATIVE(nStopRecording)(JNIEnv*, jclass, jint);
jint VT_NATIVE(nSwitchFeature)(JNIEnv*, jclass, jint, jint, jint);
jint VT_NATIVE(nUpdateNetworkTable)(JNIEnv*, jclass, jint, jint, jstring);
jint VT_NATIVE(nTriggerGetOperatorId)(JNIEnv*, jclass);
jint VT_NATIVE(nTagSocketWithUid)(JNIEnv*, jclass, jint);
jint VT_NATIVE(nSetCameraParameters)(JNIEnv*, jclass, jint, jobjectArray);
jint VT_NATIVE(nSetCameraParametersOnly)(JNIEnv*, jclass, jobjectArray);
jint VT_NATIVE(nSetCameraParametersWithSim)(JNIEnv*, jclass, jint, jint, jobjectArray);
}

namespace {

constexpr char kProvider[] = "com/quorvane/ims/internal/ImsVTProvider";
constexpr char kResolution[] = "com/quorvane/ims/internal/VTSource$Resolution";
// Five ints, then three objects, returning void: the same shape as the ints[5] and objs[3] that
// the fake stores for an up-call.
constexpr char kPostSig[] = "(IIIIILjava/lang/Object;Ljava/lang/Object;Ljava/lang/Object;)V";

LogLine D(const std::string& t) { return {ANDROID_LOG_DEBUG, "VT", t}; }
LogLine I(const std::string& t) { return {ANDROID_LOG_INFO, "VT", t}; }
LogLine E(const std::string& t) { return {ANDROID_LOG_ERROR, "VT", t}; }

// Formats the expected pointer with the C library's own %p, since the spelling of a pointer, and
// of null above all, differs between libraries. The format must hold exactly one pointer
// conversion, and a result of 128 characters or more is cut short.
std::string pointerText(const char* format, const void* p) {
    char buf[128];
    std::snprintf(buf, sizeof buf, format, p);
    return buf;
}

// Declared early because the binding tests compare records too; the definition stands with the
// camera tests.
bool sameRecord(const android::sensor_info_vilte& r, std::vector<int32_t> v);

// Joins the two scripted ends of the bridge: jni records what it asks of Java, fc what it asks of
// the client, and log what it prints. A test usually scripts a fake, calls a native or notify(),
// then compares the three records. The fakes are process-wide singletons, so references to them
// are enough.
class Bridge : public ::testing::Test {
protected:
    fakejni::Env& jni = fakejni::instance();
    fakeclient::State& fc = fakeclient::state();
    JNIEnv* env = jni.env();
    LogCapture& log = LogCapture::instance();

    void SetUp() override {
        jni.reset();
        fc.reset();
        // The order matters. The VM must be known before events can have an effect, and the old
        // binding must be forgotten before native_init, which binds nothing when the provider is
        // already bound. Type 4 is the one that binds; another type only makes a client.
        g_vm = jni.vm();
        bridgetest::forgetBinding();
        native_init(env, 4);
        // Checks that a handle is held before the test starts, so that a test which expects
        // factoryCalls to be 0 starts from a known state.
        ASSERT_NE(getVTClient(), nullptr);
        // The set-up's own lookups, factory call and log lines are dropped here, so tests can
        // compare complete lists of calls instead of searching in them.
        forget();
    }

    // Covers what was recorded since the last reset, because jni.reset() clears the violations as
    // well. A loop that resets in each round and wants to check an earlier round has to look at
    // the violations itself before the next reset.
    void TearDown() override { EXPECT_THAT(jni.violations(), IsEmpty()); }

    // Clears what the set-up recorded.
    void forget() {
        // Scripted behaviour goes with the records, so a test sets fc.status, missingClasses and
        // the like after this call, not before it. The bridge's own state stays as it is: the
        // client handle and the binding survive.
        jni.reset();
        fc.reset();
        log.clear();
    }

    // Drops the handle the way the bridge does it in use, through the service-died event 8002, and
    // then clears the traces. This needs g_vm to be set, since without a VM notify() returns
    // before the reset. As it ends in forget(), anything scripted has to be set after it.
    void dropClient() {
        notify(-1, 8002, 0, 0, 0, "", "", nullptr);
        forget();
    }
};

// ---- the fake's rule checker ----

// Every test here ends by asserting that the fake saw no rule broken; that is only worth
// something if each rule, broken, is flagged (and keeping it is not).
TEST_F(Bridge, FakeEnvironmentFlagsEveryBrokenJniRule) {
    auto resolutionObj = fakejni::Env::resolution(1, 2, 3, 4, 5, 6);
    struct Case {
        const char* name;
        std::function<void()> run;
        const char* flagged;  // a part of the one violation expected; null: none
    };
    // The string, class, method ID and surface are made once, ahead of the loop, and used after
    // the reset that precedes each case. They are caller-owned references, so they do not count
    // among the library's local ones.
    jstring text = jni.makeString(u"abc");
    auto classObj = std::make_shared<fakejni::Obj>();
    classObj->kind = fakejni::Obj::Class;
    classObj->name = "Some";
    jclass clazz = static_cast<jclass>(jni.make(classObj));
    jmethodID method = env->GetStaticMethodID(clazz, "m", "()V");
    auto surfaceObj = std::make_shared<fakejni::Obj>();
    surfaceObj->kind = fakejni::Obj::Surface;
    jobject surface = jni.make(surfaceObj);
    // Passes the full eight arguments of the event signature, null objects included. The call is
    // variadic and the fake reads eight values after the method ID, so a shorter call would make
    // it read arguments that nobody passed.
    auto upcall = [&](jclass c, jmethodID m) {
        env->CallStaticVoidMethod(c, m, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr);
    };
    const Case cases[] = {
            {"a call while characters are held",
             [&] {
                 const jchar* chars = env->GetStringCritical(text, nullptr);
                 env->NewStringUTF("x");
                 env->ReleaseStringCritical(text, chars);
             },
             "NewStringUTF x while characters are held"},
            {"a runtime call while characters are held",
             [&] {
                 const jchar* chars = env->GetStringCritical(text, nullptr);
                 (void)android::android_view_Surface_getSurface(env, surface);
                 env->ReleaseStringCritical(text, chars);
             },
             "android_view_Surface_getSurface while characters are held"},
            {"the surface of a null object", [&] { (void)android::android_view_Surface_getSurface(env, nullptr); },
             "android_view_Surface_getSurface on a null object"},
            {"the surface of a string", [&] { (void)android::android_view_Surface_getSurface(env, text); },
             "one that is not a Surface"},
            {"characters never released", [&] { (void)env->GetStringChars(text, nullptr); },
             "GetStringChars without ReleaseStringChars"},
            {"characters released (kept)",
             [&] { env->ReleaseStringChars(text, env->GetStringChars(text, nullptr)); }, nullptr},
            {"characters of a null string", [&] { (void)env->GetStringChars(nullptr, nullptr); },
             "GetStringChars on a null string"},
            {"the length while characters are held (allowed)",
             [&] {
                 const jchar* chars = env->GetStringCritical(text, nullptr);
                 (void)env->GetStringLength(text);
                 env->ReleaseStringCritical(text, chars);
             },
             nullptr},
            {"no check after an up-call",
             [&] {
                 // DeleteLocalRef is the probe here because it is allowed even while an exception
                 // is pending. What is left to flag is that something other than ExceptionCheck
                 // came straight after the up-call.
                 upcall(clazz, method);
                 env->DeleteLocalRef(nullptr);
             },
             "DeleteLocalRef null after an up-call, unchecked"},
            {"the check after an up-call (kept)",
             [&] {
                 upcall(clazz, method);
                 (void)env->ExceptionCheck();
                 env->DeleteLocalRef(nullptr);
             },
             nullptr},
            {"a call with an exception pending",
             [&] {
                 // Set inside the case, since the loop resets the fake just before it runs. The
                 // ExceptionCheck that follows satisfies the rule about up-calls, so NewStringUTF
                 // breaks one rule, the one about a pending exception, and not two.
                 jni.upcallThrows = true;
                 upcall(clazz, method);
                 (void)env->ExceptionCheck();
                 env->NewStringUTF("y");
             },
             "NewStringUTF y with an exception pending"},
            {"a release with an exception pending",
             [&] {
                 const jchar* chars = env->GetStringCritical(text, nullptr);
                 // The flag is set by hand because an up-call that throws would itself be a
                 // forbidden call while the characters are held, and the case would then report
                 // more than the one violation it is about.
                 jni.mPending = true;
                 env->ReleaseStringCritical(text, chars);
             },
             "ReleaseStringCritical with an exception pending"},
            {"deletes and clearing with an exception pending (allowed)",
             [&] {
                 jni.mPending = true;
                 env->DeleteLocalRef(nullptr);
                 (void)env->ExceptionOccurred();
                 env->ExceptionClear();
             },
             nullptr},
            {"a lookup on a null class",
             [&] { (void)env->GetFieldID(nullptr, "mId", "I"); }, "GetFieldID on a null class"},
            {"an up-call on a null class",
             [&] {
                 // The check after the call keeps the up-call rule, so that the null class is the
                 // single thing flagged; the case with the null method ID does the same.
                 upcall(nullptr, method);
                 (void)env->ExceptionCheck();
             },
             "CallStaticVoidMethodV on a null class"},
            {"an up-call with a null method ID",
             [&] {
                 upcall(clazz, nullptr);
                 (void)env->ExceptionCheck();
             },
             "CallStaticVoidMethodV with a null method ID"},
            {"a field read with a null field ID",
             [&] { (void)env->GetIntField(jni.make(resolutionObj), nullptr); },
             "GetIntField on null or with an unknown field"},
            {"the length of a null string",
             [&] { (void)env->GetStringLength(nullptr); }, "GetStringLength on a null string"},
            {"a local reference used after its delete",
             [&] {
                 jstring gone = env->NewStringUTF("gone");
                 env->DeleteLocalRef(gone);
                 (void)env->GetStringLength(gone);
             },
             "GetStringLength on a deleted local reference"},
            {"a deleted element passed to Java",
             [&] {
                 // The array is caller-owned, but the element taken from it is a counted local
                 // reference. Deleting it and then passing it on shows that the fake looks at the
                 // object arguments of an up-call too, not just at its class.
                 jobject element = env->GetObjectArrayElement(jni.makeArray({resolutionObj}), 0);
                 env->DeleteLocalRef(element);
                 env->CallStaticVoidMethod(clazz, method, 0, 0, 0, 0, 0, element, nullptr, nullptr);
                 (void)env->ExceptionCheck();
             },
             "CallStaticVoidMethodV on a deleted local reference"},
            {"a global reference used after its delete",
             [&] {
                 jobject global = env->NewGlobalRef(clazz);
                 env->DeleteGlobalRef(global);
                 (void)env->GetFieldID(static_cast<jclass>(global), "mId", "I");
             },
             "GetFieldID on a deleted global reference"},
            {"a local reference deleted as a global one",
             [&] { env->DeleteGlobalRef(env->NewStringUTF("local")); },
             "DeleteGlobalRef of a reference that is not a live global one"},
            {"references deleted once, each as what it is (kept)",
             [&] {
                 env->DeleteGlobalRef(env->NewGlobalRef(clazz));
                 env->DeleteLocalRef(env->NewStringUTF("local"));
             },
             nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives every case an empty list of violations and the default script, so that a case
        // cannot pass or fail because of the one before it.
        jni.reset();
        c.run();
        // Read after the case has returned, which is what brings out the characters that were not
        // released: they are still held at this point, and that counts as a violation.
        const auto found = jni.violations();
        if (c.flagged == nullptr) {
            EXPECT_THAT(found, IsEmpty());
        } else {
            // Exactly one, so that a case which breaks a second rule by accident is noticed. It is
            // an ASSERT because found[0] is read next.
            ASSERT_EQ(found.size(), 1u) << ::testing::PrintToString(found);
            EXPECT_THAT(found[0], ::testing::HasSubstr(c.flagged));
        }
    }
    // TearDown expects an empty list of violations, so whatever the last case left is cleared
    // here.
    jni.reset();
}

// ---- load and binding ----

TEST_F(Bridge, OnLoadSavesTheVmAndChecksForAnEnvironment) {
    struct Case {
        jint getEnv;
        jint result;
    };
    // The success result and the version asked for are one number: 0x10004 is 65540 in decimal,
    // the value in the recorded "GetEnv 65540". A thread with no environment gives -1 instead,
    // which makes the VM refuse the library.
    for (const Case c : {Case{JNI_OK, 0x10004}, Case{JNI_EDETACHED, -1}}) {
        SCOPED_TRACE(c.getEnv);
        forget();
        // Cleared first, so that the check after the call proves that JNI_OnLoad stored the VM. It
        // is expected in both cases, which means that it is saved even when GetEnv fails.
        g_vm = nullptr;
        jni.getEnvResult = c.getEnv;
        EXPECT_EQ(JNI_OnLoad(jni.vm(), nullptr), c.result);
        EXPECT_EQ(g_vm, jni.vm());
        EXPECT_THAT(jni.calls(), ElementsAre("GetEnv 65540"));
        // Reads lines() rather than vt(), because the error line does not carry the "VT" tag and
        // the filter would hide it.
        const auto lines = log.lines();
        ASSERT_GE(lines.size(), 1u);
        EXPECT_EQ(lines[0], D("Entering JNI_OnLoad\n"));
        if (c.result == -1) {
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[1].priority, ANDROID_LOG_ERROR);
            EXPECT_EQ(lines[1].text, "GetEnv failed!");
            EXPECT_NE(lines[1].tag, "VT");  // logged without a tag of its own
        } else {
            EXPECT_EQ(lines.size(), 1u);
        }
    }
}

TEST_F(Bridge, InitRefBindsClassesMethodAndFieldsInOrder) {
    // Both halves of the set-up are undone, the binding and the client, so that one call has to do
    // both jobs. With the binding gone, the event inside dropClient() makes no up-call.
    bridgetest::forgetBinding();
    dropClient();
    EXPECT_EQ(VT_NATIVE(nInitRefVTP)(env, nullptr), 0);
    // The full order is fixed here: eleven lookups, with each class made global before a member is
    // looked up on it. A local class reference ends when the native returns, while later events
    // and requests still need the class, hence the NewGlobalRef after each FindClass.
    // NoEventOrRequestReadsAHalfMadeBinding relies on the count of eleven, so a lookup added to
    // the binding changes both tests.
    EXPECT_THAT(jni.calls(),
                ElementsAre(std::string("FindClass ") + kProvider, std::string("NewGlobalRef ") + kProvider,
                            std::string("GetStaticMethodID ") + kProvider + " postEventFromNative " + kPostSig,
                            std::string("FindClass ") + kResolution,
                            std::string("NewGlobalRef ") + kResolution,
                            std::string("GetFieldID ") + kResolution + " mId I",
                            std::string("GetFieldID ") + kResolution + " mMaxWidth I",
                            std::string("GetFieldID ") + kResolution + " mMaxHeight I",
                            std::string("GetFieldID ") + kResolution + " mDegree I",
                            std::string("GetFieldID ") + kResolution + " mFacing I",
                            std::string("GetFieldID ") + kResolution + " mHal I"));
    EXPECT_EQ(jni.target(g_ImsProvider)->name, kProvider);
    EXPECT_EQ(jni.target(g_VTSourceSensorInfo)->name, kResolution);
    EXPECT_EQ(fc.factoryCalls, 1);
    EXPECT_THAT(log.vt(), ElementsAre(I("[JNI] Entering InitRefVTP"), I("[JNI] Entering native_init"),
                                      E("[JNI] (g_client == 0)"), D("[JNI] native_init Leave"),
                                      I("[JNI] Leaving InitRefVTP")));

    // Bound and with a client: a second call binds nothing and makes no client.
    forget();
    EXPECT_EQ(VT_NATIVE(nInitRefVTP)(env, nullptr), 0);
    EXPECT_THAT(jni.calls(), IsEmpty());
    EXPECT_EQ(fc.factoryCalls, 0);
    EXPECT_THAT(log.vt(), ElementsAre(I("[JNI] Entering InitRefVTP"), I("[JNI] Entering native_init"),
                                      I("[JNI] native_init Entering (Already init Provider)"),
                                      D("[JNI] native_init Leave"), I("[JNI] Leaving InitRefVTP")));
}

TEST_F(Bridge, InitWithAnotherTypeBindsNothingButMakesAClient) {
    bridgetest::forgetBinding();
    dropClient();
    native_init(env, 3);
    EXPECT_THAT(jni.calls(), IsEmpty());
    EXPECT_EQ(fc.factoryCalls, 1);
    // The text is logged although nothing is bound at this point: it marks the path that makes no
    // binding, and does not show that a binding exists.
    EXPECT_EQ(log.count(ANDROID_LOG_INFO, "[JNI] native_init Entering (Already init Provider)"), 1u);
}

// A failed lookup leaves an exception pending: it is cleared before the next JNI call (the fake
// flags any other call while it is pending), no lookup runs on a null class, and the client is
// still made.
TEST_F(Bridge, FailedLookupsAreClearedAndSkipped) {
    struct Case {
        const char* name;
        std::set<std::string> classes, members;
        // The method is looked up on the provider class, so losing either one leaves no event
        // method. Losing the resolution class or one of its fields concerns camera records and
        // leaves events alone.
        bool postEventMissing;
    };
    const Case cases[] = {
            {"provider class", {kProvider}, {}, true},
            {"event method", {}, {"postEventFromNative"}, true},
            {"resolution class", {kResolution}, {}, false},
            {"one field", {}, {"mDegree"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bridgetest::forgetBinding();
        dropClient();
        // Scripted after dropClient(), which would clear both sets.
        jni.missingClasses = c.classes;
        jni.missingMembers = c.members;
        native_init(env, 4);
        // Checked inside the loop, because dropClient() in the next round clears the violations
        // and TearDown would not see them.
        EXPECT_THAT(jni.violations(), IsEmpty());
        EXPECT_FALSE(jni.exceptionPending());
        EXPECT_EQ(fc.factoryCalls, 1);
        EXPECT_EQ(log.count(ANDROID_LOG_ERROR, "[JNI] native_init Entering (post_event == NULL)"),
                  c.postEventMissing ? 1u : 0u);
        EXPECT_EQ(log.count(ANDROID_LOG_DEBUG, "[JNI] native_init Leave"), 1u);
    }
    // Leave the provider bound for the tests that follow.
    bridgetest::forgetBinding();
    // Clears the last case's missing field first; otherwise the binding made on the next line
    // would lack it as well.
    jni.reset();
    native_init(env, 4);
}

// A binding that missed the provider class is tried again by the next call; the class reference
// that the first attempt took is not left behind: the process ends up with one global reference
// per class, the two that the bridge exports.
TEST_F(Bridge, RetriedBindingLeavesNoClassReferenceBehind) {
    bridgetest::forgetBinding();
    dropClient();
    jni.missingClasses = {kProvider};
    native_init(env, 4);
    EXPECT_FALSE(bridgetest::bindingComplete());
    // Lifts the failure without a full reset. The count of global references has to run across
    // both attempts, and jni.reset() would start it afresh.
    jni.missingClasses.clear();
    native_init(env, 4);
    EXPECT_TRUE(bridgetest::bindingComplete());
    // One for the provider and one for the resolution class. The first attempt can still bind the
    // resolution class, as only the provider is missing, so a retry that took a second reference
    // without deleting the first would give 3.
    EXPECT_EQ(jni.liveGlobalRefs(), 2u);
    EXPECT_TRUE(jni.liveGlobal(g_ImsProvider));
    EXPECT_TRUE(jni.liveGlobal(g_VTSourceSensorInfo));
    EXPECT_EQ(jni.target(g_VTSourceSensorInfo)->name, kResolution);
}

// The first binding held at each of its lookups in turn while another thread delivers an event
// and makes a camera request: neither reads any of the binding until it is complete, then both
// do. (Publishing the binding before the IDs it guards lets the event up-call with a binding
// still being made.)
TEST_F(Bridge, NoEventOrRequestReadsAHalfMadeBinding) {
    using fakejni::Env;
    // FindClass, NewGlobalRef, GetStaticMethodID; FindClass, NewGlobalRef, six GetFieldID.
    constexpr size_t kLookups = 11;
    const auto cameraRequest = [&] {
        // One element with six distinct nonzero values, so that a request which read the element
        // cannot be taken for one that left the record at zero.
        return VT_NATIVE(nSetCameraParametersOnly)(
                env, nullptr, jni.makeArray({Env::resolution(1, 640, 480, 90, 1, 3)}));
    };
    // Counts the calls that start with a prefix: rfind with position 0 can match only at the start
    // of the string. It is needed because the recorded text carries arguments after the function's
    // name.
    const auto count = [](const std::vector<std::string>& calls, const std::string& prefix) {
        return std::count_if(calls.begin(), calls.end(),
                             [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
    };
    for (size_t held = 0; held < kLookups; ++held) {
        SCOPED_TRACE(held);
        // Only the binding is dropped. The client from SetUp stays, so neither the event nor the
        // request below has to go through the factory while the binding thread is stopped.
        bridgetest::forgetBinding();
        forget();
        std::promise<void> reached;
        std::promise<void> resume;
        std::shared_future<void> resumed = resume.get_future().share();
        size_t lookups = 0;
        std::string heldAt;
        // Runs on the binding thread and outside the fake's lock, so stopping here still leaves
        // the main thread free to make JNI calls. The counter passes the value held once per
        // round, which matters because a second set_value on the same promise would throw. Both
        // lookups and heldAt are plain variables: this thread writes them, and the main thread
        // reads them after join().
        jni.onLookup = [&](const std::string& call) {
            if (lookups++ != held) return;
            heldAt = call;
            reached.set_value();
            resumed.wait();
        };
        std::thread binding([&] { native_init(env, 4); });
        // Bounded, so that a binding with fewer lookups than expected fails the test instead of
        // hanging it.
        const bool holding =
                reached.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        if (holding) {
            notify(7, 100, 1, 2, 3, "a", "b", nullptr);
            EXPECT_EQ(cameraRequest(), 0);
        }
        // Released and joined before the ASSERT below, whether or not the lookup was reached:
        // leaving the function with a joinable std::thread would end the process.
        resume.set_value();
        binding.join();
        jni.onLookup = nullptr;
        ASSERT_TRUE(holding) << "the binding never reached lookup " << held;
        EXPECT_EQ(lookups, kLookups);
        EXPECT_THAT(jni.upcalls(), IsEmpty()) << "an event up-called while the binding was held at "
                                              << heldAt;
        EXPECT_EQ(log.count(ANDROID_LOG_INFO, "[JNI] notify g_Ims_class_fields = 0"), 1u);
        EXPECT_EQ(count(jni.calls(), "GetObjectArrayElement"), 0) << "held at " << heldAt;
        // The request is not refused while the binding is incomplete. It still goes out with one
        // record for the one element, but with its six values at zero, because no element was
        // taken from the array.
        auto calls = fc.takeCalls();
        ASSERT_EQ(calls.size(), 1u);
        ASSERT_EQ(calls[0].records.size(), 1u);
        EXPECT_TRUE(sameRecord(calls[0].records[0], {0, 0, 0, 0, 0, 0}));

        // Complete: the event reaches Java and the request reads the element.
        forget();
        // The same event and request as above, repeated once the binding is whole, so that a
        // difference in the result can come only from the binding.
        notify(7, 100, 1, 2, 3, "a", "b", nullptr);
        EXPECT_EQ(jni.upcalls().size(), 1u);
        EXPECT_EQ(cameraRequest(), 0);
        calls = fc.takeCalls();
        ASSERT_EQ(calls.size(), 1u);
        ASSERT_EQ(calls[0].records.size(), 1u);
        EXPECT_TRUE(sameRecord(calls[0].records[0], {1, 640, 480, 90, 1, 3}));
    }
}

// Several first nInitRefVTP calls at once, and an event racing them: one binding is made, the
// other calls wait for it and bind nothing, and the event reaches Java with the whole binding
// or, while it is under way, not at all. The thread sanitizer build also sees any access to the
// cached IDs that the binding does not order.
TEST_F(Bridge, ConcurrentFirstBindingsBindOnceAndEventsReadOnlyAWholeBinding) {
    constexpr int kRounds = 40;
    constexpr int kBinders = 3;
    const std::string findProvider = std::string("FindClass ") + kProvider;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        bridgetest::forgetBinding();
        forget();
        // A starting gate: each thread counts itself in and then spins until go is set, and the
        // main thread opens it once all four have arrived. Without it the first thread could
        // finish its binding before the last one had started.
        std::atomic<int> waiting{0};
        std::atomic<bool> go{false};
        const auto together = [&] {
            ++waiting;
            while (!go) std::this_thread::yield();
        };
        std::vector<std::thread> threads;
        for (int i = 0; i < kBinders; ++i) {
            threads.emplace_back([&] {
                together();
                // The fixture's one JNIEnv is used from several threads at once. A real one
                // belongs to a single thread; the fake guards its records with a lock instead.
                EXPECT_EQ(VT_NATIVE(nInitRefVTP)(env, nullptr), 0);
            });
        }
        threads.emplace_back([&] {
            together();
            notify(7, 100, 1, 2, 3, "a", "b", nullptr);
        });
        while (waiting < kBinders + 1) std::this_thread::yield();
        go = true;
        for (std::thread& t : threads) t.join();

        const auto calls = jni.calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), findProvider), 1);
        // With three binders, one makes the binding and the other two find it made, so the text is
        // expected twice.
        EXPECT_EQ(log.count(ANDROID_LOG_INFO, "[JNI] native_init Entering (Already init Provider)"),
                  static_cast<size_t>(kBinders - 1));
        const auto up = jni.upcalls();
        // Has to come before the subtraction below: with two up-calls, 1u - 2 would wrap round to
        // a huge unsigned number. With 0 or 1 the sum is exact: an event either reaches Java or
        // logs that the binding is not there.
        ASSERT_LE(up.size(), 1u);
        EXPECT_EQ(log.count(ANDROID_LOG_INFO, "[JNI] notify g_Ims_class_fields = 0"),
                  1u - up.size());
        if (!up.empty()) {
            EXPECT_EQ(up[0].clazz, g_ImsProvider);
            EXPECT_THAT(up[0].ints, ElementsAre(100, 7, 1, 2, 3));
        }
    }
    // Bound now: an event reaches Java.
    forget();
    notify(7, 100, 1, 2, 3, "a", "b", nullptr);
    EXPECT_EQ(jni.upcalls().size(), 1u);
}

// ---- the client handle ----

TEST_F(Bridge, HeldClientMeansNoFactoryCallAndNoLog) {
    const auto first = getVTClient();
    const auto second = getVTClient();
    EXPECT_EQ(first, second);
    EXPECT_EQ(fc.factoryCalls, 0);
    EXPECT_THAT(log.vt(), IsEmpty());
}

TEST_F(Bridge, FactoryIsRetriedUnderOneHoldOfTheLock) {
    dropClient();
    // One entry per factory call: the first two give no client and the third does, so a single
    // getVTClient() has to try three times.
    fc.factoryScript = {false, false, true};
    // A watcher tries the lock from the first factory call until the last one starts: if the
    // bridge let go of it between tries, the watcher gets it.
    std::atomic<bool> watching{false}, stop{false}, gotLock{false};
    std::thread watcher;
    // The watcher starts inside the first factory call, at a moment when the lock is already held,
    // so a tryLock that succeeds before stop is set means that the bridge let go between tries.
    // Setting stop at the start of the third call ends the watch while the lock is still held.
    fc.onFactory = [&](int call) {
        if (call == 1) {
            watching = true;
            watcher = std::thread([&] {
                while (!stop) {
                    // android::Mutex::tryLock returns 0 when it got the lock, so 0 is the case
                    // that needs the unlock below.
                    if (g_client_lock.tryLock() == 0) {
                        // The last try sets stop with the lock held: a lock got after it
                        // is the bridge's release at the end, not one between tries.
                        if (!stop) gotLock = true;
                        g_client_lock.unlock();
                    }
                    std::this_thread::yield();
                }
            });
        }
        if (call == 3) stop = true;
    };
    const auto client = getVTClient();
    // Set again in case the bridge gave up before a third call; the watcher would otherwise spin
    // on and join() would not return.
    stop = true;
    if (watcher.joinable()) watcher.join();

    ASSERT_NE(client, nullptr);
    EXPECT_EQ(fc.factoryCalls, 3);
    EXPECT_THAT(fc.lockHeldInFactory, ElementsAre(true, true, true));
    EXPECT_FALSE(gotLock);
    EXPECT_THAT(log.vtTexts(), ElementsAre("[JNI] (g_client == 0)", "[JNI] (g_client == 0)",
                                           "[JNI] (g_client == 0)"));
    EXPECT_EQ(log.count(ANDROID_LOG_ERROR, "[JNI] (g_client == 0)"), 3u);
    // The callback refers to local variables of this test, so it is taken out before the last
    // lookup and before they go out of scope.
    fc.onFactory = nullptr;
    EXPECT_EQ(getVTClient(), client);
    EXPECT_EQ(fc.factoryCalls, 3);
}

// The service dies while a client is being made (the reset arrives during the factory call):
// that client may be registered with the dead service, so it is not kept and another is made.
TEST_F(Bridge, ClientMadeWhileTheServiceDiedIsNotKept) {
    dropClient();
    fc.onFactory = [&](int call) {
        // This event arrives on the very thread that holds g_client_lock for the factory call. It
        // can return only if dropping the handle does not wait for that lock, so this test would
        // hang if the reset were moved under it.
        if (call == 1) notify(-1, 8002, 0, 0, 0, "", "", nullptr);
    };
    const auto client = getVTClient();
    fc.onFactory = nullptr;
    // The first client is discarded because of the reset, so the factory runs a second time within
    // the same getVTClient(). The lookup after it finds that second client kept and adds no call.
    EXPECT_EQ(fc.factoryCalls, 2);
    EXPECT_EQ(getVTClient(), client);
    EXPECT_EQ(fc.factoryCalls, 2);
}

// ---- events ----

TEST_F(Bridge, EventReachesJavaWithTheMessageFirst) {
    const android::sp<android::IGraphicBufferProducer> producer =
            new android::HostBufferProducer(android::String8("peer-display"));
    for (const bool withProducer : {false, true}) {
        SCOPED_TRACE(withProducer);
        forget();
        // The id comes first here but second in Java: notify(7, 100, 1, 2, 3) arrives as the ints
        // 100, 7, 1, 2, 3. The values differ from one another so that a swapped pair shows.
        notify(7, 100, 1, 2, 3, "first", "second", withProducer ? producer : nullptr);
        const auto up = jni.upcalls();
        ASSERT_EQ(up.size(), 1u);
        EXPECT_EQ(up[0].clazz, g_ImsProvider);
        EXPECT_THAT(up[0].ints, ElementsAre(100, 7, 1, 2, 3));
        EXPECT_EQ(up[0].str1, "first");
        EXPECT_EQ(up[0].str2, "second");
        if (withProducer) {
            ASSERT_NE(up[0].surface, nullptr);
            EXPECT_EQ(up[0].surface->producer, producer);
        } else {
            EXPECT_EQ(up[0].objs[2], nullptr);
        }
        // The order is part of the contract: the exception check comes straight after the up-call
        // and the deletes after that. The deletes matter because a binder thread may stay attached
        // for a long time, and references left on it would pile up from event to event. A null
        // producer takes the same path, with a null surface made and then deleted.
        EXPECT_THAT(jni.calls(),
                    ElementsAre("NewStringUTF first", "NewStringUTF second",
                                std::string("android_view_Surface_createFromIGraphicBufferProducer ") +
                                        (withProducer ? "producer" : "null"),
                                std::string("CallStaticVoidMethodV ") + kProvider, "ExceptionCheck",
                                "DeleteLocalRef string first", "DeleteLocalRef string second",
                                withProducer ? "DeleteLocalRef surface" : "DeleteLocalRef null"));
        EXPECT_EQ(jni.liveLocalRefs(), 0u);
        const auto lines = log.vt();
        ASSERT_EQ(lines.size(), 5u);
        char entering[64];
        // The thread id in the text is pthread_self() cut to its low 32 bits, so the expected line
        // is built with the same casts, on the same thread that called notify().
        std::snprintf(entering, sizeof entering, "[JNI] notify Entering (thread id %x)",
                      (unsigned int)(uintptr_t)pthread_self());
        EXPECT_EQ(lines[0], D(entering));
        EXPECT_THAT(std::vector<LogLine>(lines.begin() + 1, lines.end()),
                    ElementsAre(D("[JNI] notify id : 7, msg : 100, arg1 : 1, arg2 : 2, arg3 : 3"),
                                D("[JNI] notify delete local reference string(rtstr1/2/3)"),
                                D("[JNI] notify delete local reference surface(rtobj3)"),
                                D("[JNI] notify Leave")));
    }
    // Any message but 8002 leaves the handle alone.
    EXPECT_EQ(fc.factoryCalls, 0);
    (void)getVTClient();
    EXPECT_EQ(fc.factoryCalls, 0);
}


TEST_F(Bridge, ServiceDiedDropsTheHandleBeforeDelivering) {
    // Held to the end of the test on purpose. While this reference keeps the old client alive, a
    // new one cannot be given the same address, so the comparison of the two pointers at the end
    // means something.
    const auto before = getVTClient();
    notify(-1, 8002, 0, 0, 0, "", "", nullptr);
    const auto up = jni.upcalls();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_THAT(up[0].ints, ElementsAre(8002, -1, 0, 0, 0));
    EXPECT_EQ(up[0].str1, "");
    EXPECT_EQ(up[0].str2, "");
    EXPECT_EQ(up[0].objs[2], nullptr);
    const auto texts = log.vtTexts();
    const auto reset = std::find(texts.begin(), texts.end(), "[JNI] notify set g_client = 0");
    ASSERT_NE(reset, texts.end());
    EXPECT_EQ(log.count(ANDROID_LOG_ERROR, "[JNI] notify set g_client = 0"), 1u);
    // Logged before the strings for Java are made.
    EXPECT_LT(reset - texts.begin(), 3);
    // The recorded text is the function's name, a space and the bytes; for an empty string the
    // trailing space is what remains.
    EXPECT_EQ(jni.calls().front(), "NewStringUTF ");

    // The event itself makes no client. The handle stays empty until someone asks, and the
    // getVTClient() on the next line makes the one factory call.
    EXPECT_EQ(fc.factoryCalls, 0);
    const auto after = getVTClient();
    EXPECT_EQ(fc.factoryCalls, 1);
    EXPECT_NE(after, before);
}

TEST_F(Bridge, WithoutVmNothingHappensNotEvenTheReset) {
    g_vm = nullptr;
    notify(-1, 8002, 0, 0, 0, "", "", nullptr);
    // Put back before the checks, since the state is process-wide and the getVTClient() further
    // down should run with the VM known.
    g_vm = jni.vm();
    EXPECT_THAT(jni.calls(), IsEmpty());
    EXPECT_EQ(jni.getJniEnvCalls, 0);
    const auto texts = log.vtTexts();
    // Three lines and no "Leave": notify() logs its entry and its arguments, finds no VM and
    // returns. It does so before the handle is dropped, unlike the case of a thread without an
    // environment, where the drop has already happened.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[1], "[JNI] notify id : -1, msg : 8002, arg1 : 0, arg2 : 0, arg3 : 0");
    EXPECT_EQ(log.vt()[2], E("[JNI] notify g_vm = 0"));
    (void)getVTClient();
    EXPECT_EQ(fc.factoryCalls, 0);  // the handle was kept
}

TEST_F(Bridge, WithoutEventMethodStringsAndSurfaceAreStillMadeAndDeleted) {
    bridgetest::forgetBinding();
    jni.missingMembers = {"postEventFromNative"};
    native_init(env, 4);
    // Clears the script, but the binding made above stays without its method, and that is the
    // state under test.
    forget();
    const android::sp<android::IGraphicBufferProducer> producer =
            new android::HostBufferProducer(android::String8("p"));
    notify(7, 100, 1, 2, 3, "a", "b", producer);
    // There is no up-call and so no ExceptionCheck either, but each reference that was made is
    // still deleted: an early return at the missing method would leave three behind for every
    // event.
    EXPECT_THAT(jni.calls(),
                ElementsAre("NewStringUTF a", "NewStringUTF b",
                            "android_view_Surface_createFromIGraphicBufferProducer producer",
                            "DeleteLocalRef string a", "DeleteLocalRef string b",
                            "DeleteLocalRef surface"));
    EXPECT_EQ(jni.liveLocalRefs(), 0u);
    EXPECT_EQ(log.count(ANDROID_LOG_INFO, "[JNI] notify g_Ims_class_fields = 0"), 1u);
    EXPECT_EQ(log.count(ANDROID_LOG_DEBUG, "[JNI] notify Leave"), 1u);
    bridgetest::forgetBinding();
    jni.reset();
    native_init(env, 4);
}

// An exception that Java leaves is noted at once, then cleared after the references are
// deleted, so that the binder thread does not carry it into its next event.
TEST_F(Bridge, ExceptionFromJavaIsClearedAfterTheReferences) {
    jni.upcallThrows = true;
    notify(7, 100, 1, 2, 3, "a", "b", nullptr);
    // ExceptionClear comes last, after three deletes made with the exception pending. That is
    // legal because DeleteLocalRef is among the few JNI functions allowed in that state; another
    // kind of call between the check and the clear would be flagged.
    EXPECT_THAT(jni.calls(),
                ElementsAre("NewStringUTF a", "NewStringUTF b",
                            "android_view_Surface_createFromIGraphicBufferProducer null",
                            std::string("CallStaticVoidMethodV ") + kProvider, "ExceptionCheck",
                            "DeleteLocalRef string a", "DeleteLocalRef string b",
                            "DeleteLocalRef null", "ExceptionClear"));
    EXPECT_FALSE(jni.exceptionPending());
    EXPECT_EQ(log.count(ANDROID_LOG_DEBUG, "[JNI] notify Leave"), 1u);
}

TEST_F(Bridge, ThreadWithoutEnvironmentLogsAndReturnsAfterTheReset) {
    jni.threadAttached = false;
    notify(-1, 8002, 0, 0, 0, "", "", nullptr);
    EXPECT_THAT(jni.calls(), IsEmpty());
    const auto lines = log.vt();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().priority, ANDROID_LOG_ERROR);
    EXPECT_EQ(log.count("[JNI] notify Leave"), 0u);
    jni.threadAttached = true;
    (void)getVTClient();
    // One factory call shows that the handle was dropped although the event could not be
    // delivered: the reset comes before the search for an environment, so a dead client is not
    // kept because of the thread the event came on.
    EXPECT_EQ(fc.factoryCalls, 1);
}

// Service text is UTF-8; NewStringUTF takes modified UTF-8. The event's strings go through the
// converter (its own test has every class of input): unchanged text as it is, other text
// re-encoded.
TEST_F(Bridge, ServiceTextIsHandedToJavaAsModifiedUtf8) {
    // Modified UTF-8 has no four-byte form, so the emoji U+1F600 is split into its surrogates D83D
    // and DE00, and each is written in three bytes: ED A0 BD, then ED B8 80. A byte that is not
    // valid UTF-8 becomes EF BF BD, the replacement character. The literal "a\xFF" "b" is in two
    // parts because a hex escape would otherwise take the b as a further digit.
    struct Case {
        const char* name;
        std::string in, out;
    } cases[] = {
            {"empty", "", ""},
            {"two and three bytes", "\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC"},
            {"emoji", "\xF0\x9F\x98\x80x", "\xED\xA0\xBD\xED\xB8\x80x"},
            {"stray byte", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        forget();
        notify(1, 100, 0, 0, 0, c.in.c_str(), "ok", nullptr);
        const auto up = jni.upcalls();
        ASSERT_EQ(up.size(), 1u);
        EXPECT_EQ(up[0].str1, c.out);
        EXPECT_EQ(up[0].str2, "ok");
    }
}

// ---- request natives ----

// One row per integer or surface-free native: the client call that it makes.
TEST_F(Bridge, IntegerNativesCallTheClientWithTheirArguments) {
    struct Case {
        const char* name;
        std::function<jint()> call;
        const char* op;
        // The integers as the client receives them, which is not quite what Java passed in every
        // row: nInitialization is called with 5 and 7 and arrives as 2, 5, 7, with a first value
        // that the bridge adds.
        std::vector<long long> ints;
        // Compared letter by letter, with irregular case kept: the operator-id native enters as
        // "TriggerGetOperatorId" and leaves as "triggerGetOperatorId".
        const char* entering;
        const char* leaving;
    };
    const Case cases[] = {
            {"nInitialization", [&] { return VT_NATIVE(nInitialization)(env, nullptr, 5, 7); },
             "initialization", {2, 5, 7}, "[JNI] Entering Initialization",
             "[JNI] Leaving Initialization"},
            {"nFinalization", [&] { return VT_NATIVE(nFinalization)(env, nullptr, 3); },
             "finalization", {3}, "[JNI] Entering Finalization", "[JNI] Leaving Finalization"},
            {"nSetCamera", [&] { return VT_NATIVE(nSetCamera)(env, nullptr, 1, -1); }, "setCamera",
             {1, -1}, "[JNI] Entering SetCamera", "[JNI] Leaving SetCamera"},
            {"nSetDeviceOrientation",
             [&] { return VT_NATIVE(nSetDeviceOrientation)(env, nullptr, 2, 270); },
             "setDeviceOrientation", {2, 270}, "[JNI] Entering SetDeviceOrientation",
             "[JNI] Leaving SetDeviceOrientation"},
            {"nSetUIMode", [&] { return VT_NATIVE(nSetUIMode)(env, nullptr, 4, -1); }, "setUIMode",
             {4, -1}, "[JNI] Entering SetUIMode", "[JNI] Leaving SetUIMode"},
            {"nStopRecording", [&] { return VT_NATIVE(nStopRecording)(env, nullptr, 9); },
             "stopRecording", {9}, "[JNI] Entering StopRecording", "[JNI] Leaving StopRecording"},
            {"nSwitchFeature", [&] { return VT_NATIVE(nSwitchFeature)(env, nullptr, 1, 2, 3); },
             "switchFeature", {1, 2, 3}, "[JNI] Entering SwitchFeature",
             "[JNI] Leaving SwitchFeature"},
            {"nTriggerGetOperatorId", [&] { return VT_NATIVE(nTriggerGetOperatorId)(env, nullptr); },
             "triggerGetOperatorId", {}, "[JNI] Entering TriggerGetOperatorId",
             "[JNI] Leaving triggerGetOperatorId"},
            {"nTagSocketWithUid", [&] { return VT_NATIVE(nTagSocketWithUid)(env, nullptr, 10123); },
             "tagSocketWithUid", {10123}, "[JNI] Entering TagSocketWithUid",
             "[JNI] Leaving TagSocketWithUid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        forget();
        EXPECT_EQ(c.call(), 0);
        const auto calls = fc.takeCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].op, c.op);
        EXPECT_EQ(calls[0].ints, c.ints);
        EXPECT_THAT(log.vt(), ElementsAre(I(c.entering), I(c.leaving)));
        // These natives have nothing to convert, so they touch no JNI function, and they work
        // whatever the state of the binding.
        EXPECT_THAT(jni.calls(), IsEmpty());
    }
}

// Strings: null gives an empty text with no JNI call on it; otherwise the characters are taken
// critically, converted, and given back before the client is called.
TEST_F(Bridge, StringNativesConvertUtf16ToUtf8BeforeTheCall) {
    jstring text = jni.makeString(u"h\u00e9llo \U0001F600");
    // Here the target is standard UTF-8, the opposite of the event direction: the surrogate pair
    // that Java holds for U+1F600 is joined into the one four-byte sequence F0 9F 98 80. The
    // accented letter takes two bytes, C3 A9.
    const std::string utf8 = "h\xC3\xA9llo \xF0\x9F\x98\x80";
    struct Case {
        const char* name;
        std::function<jint(jstring)> call;
        const char* op;
        // The integers that the client should see. The flag of nUpdateNetworkTable is reduced to 0
        // or 1 on the way, so a flag of 5 is expected as 1.
        std::vector<long long> ints;
    };
    const Case cases[] = {
            {"nRequestPeerConfig",
             [&](jstring s) { return VT_NATIVE(nRequestPeerConfig)(env, nullptr, 1, s); },
             "requestSessionModify", {1}},
            {"nResponseLocalConfig",
             [&](jstring s) { return VT_NATIVE(nResponseLocalConfig)(env, nullptr, 2, s); },
             "responseSessionModify", {2}},
            {"nSnapshot", [&](jstring s) { return VT_NATIVE(nSnapshot)(env, nullptr, 3, -1, s); },
             "snapshot", {3, -1}},
            {"nStartRecording (low 32 bits of the long)",
             [&](jstring s) {
                 // Java's long is cut to 32 bits: 0x100000005 keeps its low half and arrives as 5,
                 // with the 1 in bit 32 lost. The row after it shows that -2 keeps its sign.
                 return VT_NATIVE(nStartRecording)(env, nullptr, 4, -1, s, 0x100000005LL);
             },
             "startRecording", {4, -1, 5}},
            {"nStartRecording (negative long)",
             [&](jstring s) { return VT_NATIVE(nStartRecording)(env, nullptr, 4, 1, s, -2LL); },
             "startRecording", {4, 1, -2}},
            {"nUpdateNetworkTable (flag 0)",
             [&](jstring s) { return VT_NATIVE(nUpdateNetworkTable)(env, nullptr, 0, 6, s); },
             "updateNetworkTable", {0, 6}},
            {"nUpdateNetworkTable (flag 5)",
             [&](jstring s) { return VT_NATIVE(nUpdateNetworkTable)(env, nullptr, 5, 6, s); },
             "updateNetworkTable", {1, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        forget();
        // Each row runs twice, first with null and then with the text, so calls[0] and calls[1]
        // below are those two in that order. The JNI record is checked in between, to show that
        // null alone causes no JNI call.
        EXPECT_EQ(c.call(nullptr), 0);
        EXPECT_THAT(jni.calls(), IsEmpty());
        EXPECT_EQ(c.call(text), 0);
        // The characters held critically or as a copy, released before the call either way.
        EXPECT_THAT(jni.calls(),
                    AnyOf(ElementsAre("GetStringLength", "GetStringCritical", "ReleaseStringCritical"),
                          ElementsAre("GetStringLength", "GetStringChars", "ReleaseStringChars")));
        const auto calls = fc.takeCalls();
        ASSERT_EQ(calls.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(calls[i].op, c.op);
            EXPECT_EQ(calls[i].ints, c.ints);
            // Read from inside the client call. The forwarded request may block, and the VM
            // forbids blocking while characters are held critically, so the release has to come
            // first.
            EXPECT_FALSE(calls[i].criticalHeld);
        }
        EXPECT_EQ(calls[0].text, "");
        EXPECT_EQ(calls[1].text, utf8);
    }
}

TEST_F(Bridge, StringTheVmCannotHandOutGivesNoMemoryWithoutACall) {
    // Makes GetStringCritical and GetStringChars both return null, so the test holds whichever of
    // the two the bridge uses.
    jni.criticalFails = true;
    jstring text = jni.makeString(u"x");
    // The failure comes back as the native's status. A null from the VM is thus told apart from a
    // null string, which is sent on as an empty text.
    EXPECT_EQ(VT_NATIVE(nSnapshot)(env, nullptr, 1, 0, text), android::NO_MEMORY);
    EXPECT_THAT(fc.takeCalls(), IsEmpty());
    EXPECT_FALSE(jni.exceptionPending());
    EXPECT_THAT(log.vtTexts(), ElementsAre("[JNI] Entering Snapshot(", "[JNI] Snapshot( (failed)"));
}

TEST_F(Bridge, SurfaceNativesPassTheNativeSurfaceOrNull) {
    auto obj = std::make_shared<fakejni::Obj>();
    obj->kind = fakejni::Obj::Surface;
    obj->surface = new android::Surface(new android::HostBufferProducer(android::String8("mine")));
    jobject jsurface = jni.make(obj);
    struct Case {
        const char* name;
        // A plain function pointer is enough, because the two natives share one signature.
        jint (*call)(JNIEnv*, jclass, jint, jobject);
        const char* op;
    };
    const Case cases[] = {{"SetPreviewSurface", VT_NATIVE(nSetPreviewSurface), "setPreviewSurface"},
                          {"SetDisplaySurface", VT_NATIVE(nSetDisplaySurface), "setDisplaySurface"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        for (const bool present : {false, true}) {
            forget();
            EXPECT_EQ(c.call(env, nullptr, 3, present ? jsurface : nullptr), 0);
            // The raw pointer inside the Java object's Surface: the client must receive that same
            // native object, not a copy. It stays valid because obj lives for the whole test.
            const void* expected = present ? obj->surface.get() : nullptr;
            const auto calls = fc.takeCalls();
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].op, c.op);
            EXPECT_THAT(calls[0].ints, ElementsAre(3));
            EXPECT_EQ(calls[0].surface, expected);
            if (present) {
                EXPECT_THAT(jni.calls(), ElementsAre("android_view_Surface_getSurface"));
            } else {
                // A null surface must be caught before the conversion: the runtime's function
                // reads a field of the object it is given, and the fake flags a call on null.
                EXPECT_THAT(jni.calls(), IsEmpty());
            }
            EXPECT_THAT(log.vt(),
                        ElementsAre(I("[JNI] Entering " + name),
                                    E(pointerText(("[JNI] " + name + " (surface = %p)").c_str(),
                                                  expected)),
                                    I("[JNI] Leaving " + name)));
        }
    }
}

// A death between obtaining the client and calling it: the native holds its own strong
// reference, so the call lands on a live client even though the handle was dropped.
TEST_F(Bridge, DeathDuringARequestDoesNotFreeTheClientUnderTheCall) {
    // Runs inside the client call, after the native has obtained its client. The event drops the
    // bridge's handle there, which leaves the native's own reference as the one that keeps the
    // client alive until the call is over.
    fc.onForward = [&](VTService::VTClient*) { notify(-1, 8002, 0, 0, 0, "", "", nullptr); };
    EXPECT_EQ(VT_NATIVE(nSetCamera)(env, nullptr, 1, 2), 0);
    fc.onForward = nullptr;
    const auto calls = fc.takeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, "setCamera");  // not "(on a destroyed client)"
    EXPECT_EQ(fc.live.count(calls[0].client), 0u);  // freed once the native let go of it
}

// The receiver of the service-died event calls back in on the delivering thread, which holds
// the client's lookup lock, while another thread's factory call holds g_client_lock and waits
// for that lookup lock. The request must take neither: it is answered at once by a client of
// its own, which is not kept, and the next request elsewhere makes a client as usual.
TEST_F(Bridge, RequestOnTheThreadDeliveringTheServiceDiedEventMakesNoClient) {
    dropClient();
    // Set after dropClient(), which resets the fake client and with it this flag.
    fc.deliveringServiceDied = true;
    g_client_lock.lock();  // the other thread's factory call
    // On a thread of its own, because this one holds the lock; a request that wanted the lock
    // would otherwise block the test itself.
    auto request = std::async(std::launch::async,
                              [this] { return VT_NATIVE(nSetCamera)(env, nullptr, 1, 2); });
    const bool answered = request.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Unlocked before the result is looked at, so that a request which did wait can finish now.
    // Without this, request.get(), or the destructor of the future from std::async, would block
    // for good.
    g_client_lock.unlock();
    EXPECT_TRUE(answered) << "the request waited for g_client_lock";
    EXPECT_EQ(request.get(), 0);  // the fake client's status; the real one answers NO_INIT
    EXPECT_EQ(fc.factoryCalls, 0);
    const auto calls = fc.takeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, "setCamera");
    EXPECT_EQ(fc.live.count(calls[0].client), 0u);  // not kept as the handle
    EXPECT_THAT(log.vt(), ElementsAre(I("[JNI] Entering SetCamera"),
                                      E("[JNI] a request on the thread that delivers the "
                                        "service-died event answers NO_INIT: the receiver must "
                                        "return before it calls the library"),
                                      I("[JNI] Leaving SetCamera")));

    fc.deliveringServiceDied = false;
    // The refusal was tied to the delivering thread and left no mark: once the flag is off, the
    // same request goes through the factory as usual.
    EXPECT_EQ(VT_NATIVE(nSetCamera)(env, nullptr, 1, 2), 0);
    EXPECT_EQ(fc.factoryCalls, 1);
}

// The service sends an event while it handles the registration; it runs on the thread that
// makes the client (which holds g_client_lock and waits for the reply), and its receiver makes
// a request there. That request must not wait for g_client_lock: it is answered at once by a
// client of its own, which is not kept, and the first request then completes with the client
// the factory made.
TEST_F(Bridge, RequestFromAnEventNestedInTheRegistrationWaitsForNoLock) {
    dropClient();
    std::optional<jint> nested;
    std::vector<fakeclient::Call> nestedCalls;
    size_t liveAfterNested = 0;
    fc.onFactory = [&](int call) {
        // Later factory calls must not nest a further request, so the callback acts on the first
        // one alone.
        if (call != 1) return;
        nested = VT_NATIVE(nSetCamera)(env, nullptr, 3, 4);
        // Takes the nested request out of the record at once, so that the calls read at the end of
        // the test belong to the outer request alone.
        nestedCalls = fc.takeCalls();
        // The set of live clients is shared with the fake, so it is read under the fake's lock.
        // The size is taken after the nested native has returned, when a client that was not kept
        // is already gone.
        std::lock_guard<std::mutex> hold(fc.lock);
        liveAfterNested = fc.live.size();
    };
    // A detached thread with a shared promise, not std::async: if the request hangs, the future of
    // std::async would block in its destructor and the failure would not be reported. The promise
    // is shared so that it outlives this function when the wait gives up.
    auto done = std::make_shared<std::promise<jint>>();
    auto first = done->get_future();
    std::thread([this, done] { done->set_value(VT_NATIVE(nSetCamera)(env, nullptr, 1, 2)); }).detach();
    ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready)
            << "the first request hangs: the nested one waited for g_client_lock";
    fc.onFactory = nullptr;
    EXPECT_EQ(first.get(), 0);
    ASSERT_TRUE(nested.has_value());
    EXPECT_EQ(*nested, 0);  // the fake client's status; the real one answers NO_INIT
    EXPECT_EQ(fc.factoryCalls, 1);
    ASSERT_EQ(nestedCalls.size(), 1u);
    EXPECT_EQ(nestedCalls[0].ints, (std::vector<long long>{3, 4}));
    EXPECT_EQ(liveAfterNested, 0u);  // its client was not kept as the handle
    // The nested request's lines stand between the factory's line and the outer request's leaving
    // text, which shows that it ran to its end inside the registration.
    EXPECT_THAT(log.vt(), ElementsAre(I("[JNI] Entering SetCamera"), E("[JNI] (g_client == 0)"),
                                      I("[JNI] Entering SetCamera"),
                                      E("[JNI] a request on the thread that registers the client "
                                        "answers NO_INIT: an event sent during the registration "
                                        "must return before its receiver calls the library"),
                                      I("[JNI] Leaving SetCamera"), I("[JNI] Leaving SetCamera")));
    const auto calls = fc.takeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].ints, (std::vector<long long>{1, 2}));
    EXPECT_EQ(VT_NATIVE(nSetCamera)(env, nullptr, 5, 6), 0);
    // Still one: the client made by the outer request was kept as the handle, and the nested
    // request neither replaced it nor dropped it.
    EXPECT_EQ(fc.factoryCalls, 1);
}

// ---- camera arrays ----

struct CameraNative {
    const char* name;     // as in the log texts
    const char* leaving;
    std::function<jint(JNIEnv*, jobjectArray)> call;
    const char* op;
    std::vector<long long> leading;  // the integers before count
};

std::vector<CameraNative> cameraNatives() {
    return {
            {"SetCameraParameters", "[JNI] Leaving SetCameraParameters",
             [](JNIEnv* e, jobjectArray a) { return VT_NATIVE(nSetCameraParameters)(e, nullptr, 5, a); },
             "setCameraParameters", {5}},
            {"SetCameraParametersOnly", "[JNI] Leaving setCameraParametersOnly",
             [](JNIEnv* e, jobjectArray a) { return VT_NATIVE(nSetCameraParametersOnly)(e, nullptr, a); },
             "setCameraParametersOnly", {}},
            {"SetCameraParametersWithSim", "[JNI] Leaving SetCameraParametersWithSim",
             [](JNIEnv* e, jobjectArray a) {
                 return VT_NATIVE(nSetCameraParametersWithSim)(e, nullptr, 1, 2, a);
             },
             "setCameraParametersWithSim", {1, 2}},
    };
}

// Appends the record count, which the client receives after the native's own integers: {1, 2} with
// two records becomes {1, 2, 2}.
std::vector<long long> plus(std::vector<long long> v, long long count) {
    v.push_back(count);
    return v;
}

TEST_F(Bridge, CameraNullAndEmptyArraysSendNoRecords) {
    for (const auto& n : cameraNatives()) {
        SCOPED_TRACE(n.name);
        const std::string name = n.name;
        for (const android::status_t status : {0, -19}) {
            SCOPED_TRACE(status);
            // Null array: no leaving text on success.
            forget();
            // Set after forget(), which puts the fake client back to its default status of 0.
            fc.status = status;
            EXPECT_EQ(n.call(env, nullptr), status);
            auto calls = fc.takeCalls();
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].op, n.op);
            EXPECT_EQ(calls[0].ints, plus(n.leading, 0));
            // With no records the client gets a null pointer and a count of 0, and the request is
            // still sent. A null or empty array is therefore a request in its own right, and the
            // native returns the client's status for it.
            EXPECT_TRUE(calls[0].recordsNull);
            std::vector<LogLine> expected = {I("[JNI] Entering " + name),
                                             E("[JNI] " + name + " (sens_info = NULL)")};
            // The null array differs from the empty one in its log: on success nothing follows the
            // "sens_info = NULL" line, while an empty array also logs the leaving text.
            if (status != 0) expected.push_back(E("[JNI] " + name + " (failed)"));
            EXPECT_THAT(log.vt(), ElementsAreArray(expected));
            EXPECT_THAT(jni.calls(), IsEmpty());

            // Empty array: the same request, and the leaving text on success.
            forget();
            fc.status = status;
            EXPECT_EQ(n.call(env, jni.makeArray({})), status);
            calls = fc.takeCalls();
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].ints, plus(n.leading, 0));
            EXPECT_TRUE(calls[0].recordsNull);
            expected = {I("[JNI] Entering " + name), E("[JNI] " + name + " (sens_res number = 0)"),
                        status != 0 ? E("[JNI] " + name + " (failed)") : I(n.leaving)};
            EXPECT_THAT(log.vt(), ElementsAreArray(expected));
        }
    }
}

// The expected values are in the order id, width, height, degree, facing, hal, the same as the
// arguments of Env::resolution, so a test can give the same six numbers to both.
bool sameRecord(const android::sensor_info_vilte& r, std::vector<int32_t> v) {
    return std::vector<int32_t>{r.id, r.max_width, r.max_height, r.degree, r.facing, r.hal} == v;
}

TEST_F(Bridge, CameraRecordsFollowTheArrayAndStopAtANullElement) {
    using fakejni::Env;
    for (const auto& n : cameraNatives()) {
        SCOPED_TRACE(n.name);
        const std::string name = n.name;

        forget();
        EXPECT_EQ(n.call(env, jni.makeArray({Env::resolution(10, 640, 480, 90, 1, 3),
                                             Env::resolution(11, 1280, 720, 270, 0, 1)})),
                  0);
        auto calls = fc.takeCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].ints, plus(n.leading, 2));
        ASSERT_EQ(calls[0].records.size(), 2u);
        EXPECT_TRUE(sameRecord(calls[0].records[0], {10, 640, 480, 90, 1, 3}));
        EXPECT_TRUE(sameRecord(calls[0].records[1], {11, 1280, 720, 270, 0, 1}));
        EXPECT_THAT(log.vt(), ElementsAre(I("[JNI] Entering " + name), I(n.leaving)));
        EXPECT_EQ(jni.liveLocalRefs(), 0u);

        // A null middle element: its index logged once, the third element never taken, count
        // still 3, records from the null one on zero.
        forget();
        // Three distinct runs of values, so that a record filled from the wrong element would
        // show. The third element is valid, yet its record must stay at zero, because the
        // conversion stops at the null one instead of skipping it.
        EXPECT_EQ(n.call(env, jni.makeArray({Env::resolution(1, 2, 3, 4, 5, 6), nullptr,
                                             Env::resolution(7, 8, 9, 10, 11, 12)})),
                  0);
        calls = fc.takeCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].ints, plus(n.leading, 3));
        ASSERT_EQ(calls[0].records.size(), 3u);
        EXPECT_TRUE(sameRecord(calls[0].records[0], {1, 2, 3, 4, 5, 6}));
        EXPECT_TRUE(sameRecord(calls[0].records[1], {0, 0, 0, 0, 0, 0}));
        EXPECT_TRUE(sameRecord(calls[0].records[2], {0, 0, 0, 0, 0, 0}));
        EXPECT_THAT(log.vt(), ElementsAre(I("[JNI] Entering " + name),
                                          E("[JNI] " + name + " (sens_res[1]=NULL)"),
                                          I(n.leaving)));
        const auto jcalls = jni.calls();
        EXPECT_EQ(std::count(jcalls.begin(), jcalls.end(), "GetObjectArrayElement 2"), 0);
        // Six reads are the six fields of the first element alone. A seventh would mean that a
        // field was read from the null element or from one after it.
        EXPECT_EQ(std::count_if(jcalls.begin(), jcalls.end(),
                                [](const std::string& s) { return s.rfind("GetIntField", 0) == 0; }),
                  6);

        // A failure after a full conversion.
        forget();
        // The records are converted and sent before the client's status is known, so a failure
        // changes the last log line and the result, not the request.
        fc.status = 1;
        EXPECT_EQ(n.call(env, jni.makeArray({Env::resolution(1, 2, 3, 4, 5, 6)})), 1);
        EXPECT_THAT(log.vt(), ElementsAre(I("[JNI] Entering " + name), E("[JNI] " + name + " (failed)")));
    }
}

TEST_F(Bridge, LongCameraArrayHoldsOneElementReferenceAtATime) {
    // Large enough that keeping every element's reference until the end would strain a VM's local
    // reference table. The peak of 1 checked below shows that a reference is deleted before the
    // next element is taken.
    constexpr int kCount = 5000;
    std::vector<std::shared_ptr<fakejni::Obj>> elements;
    for (int i = 0; i < kCount; ++i) elements.push_back(fakejni::Env::resolution(i, i, i, i, i, i));
    EXPECT_EQ(VT_NATIVE(nSetCameraParameters)(env, nullptr, 5, jni.makeArray(elements)), 0);
    EXPECT_EQ(jni.maxLiveLocalRefs(), 1u);
    EXPECT_EQ(jni.liveLocalRefs(), 0u);
    const auto calls = fc.takeCalls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].records.size(), static_cast<size_t>(kCount));
    // The last record is the one that would be wrong if the conversion ended early; its six values
    // are 4999.
    EXPECT_TRUE(sameRecord(calls[0].records[kCount - 1],
                           {kCount - 1, kCount - 1, kCount - 1, kCount - 1, kCount - 1, kCount - 1}));
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VT_SANITIZED 1
#endif
#endif

// Records that cannot be allocated: NO_MEMORY, no client call, no crash. The address space is
// capped for the call so that the allocation (about 51 GB) fails on any machine.
TEST_F(Bridge, CameraRecordsThatCannotBeAllocatedGiveNoMemory) {
#ifdef VT_SANITIZED
    GTEST_SKIP() << "sanitizer allocators abort instead of failing an allocation";
#else
    auto array = std::make_shared<fakejni::Obj>();
    array->kind = fakejni::Obj::Array;
    // The fake reports this length in place of the size of its empty element list, so the test
    // needs no real elements. At six 32-bit integers a record, 0x7fffffff records come to
    // 2147483647 * 24 bytes, which is the figure of about 51 GB.
    array->arrayLength = 0x7fffffff;
    jobjectArray jarray = static_cast<jobjectArray>(jni.make(array));
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
    rlimit capped = old;
    // 16 GiB, well under what the records need, yet room enough for the rest of the process. Only
    // the soft limit is lowered: the hard limit is left as it was, so an unprivileged process may
    // raise the soft one again.
    capped.rlim_cur = 16ull << 30;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &capped), 0);
    const jint status = VT_NATIVE(nSetCameraParametersOnly)(env, nullptr, jarray);
    // Restored straight after the call and before the results are compared, so that the checks and
    // the tests that follow run under the old limit.
    ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
    EXPECT_EQ(status, android::NO_MEMORY);
    EXPECT_THAT(fc.takeCalls(), IsEmpty());
    // The length is the one thing read. The allocation comes before the first element is taken, so
    // its failure leaves no local reference to delete.
    EXPECT_THAT(jni.calls(), ElementsAre("GetArrayLength"));
    EXPECT_THAT(log.vtTexts(), ElementsAre("[JNI] Entering SetCameraParametersOnly",
                                           "[JNI] SetCameraParametersOnly (failed)"));
#endif
}

}  // namespace

int main(int argc, char** argv) {
    // Before any test runs, so that no line of the bridge goes past the capture.
    LogCapture::install();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
