// Native side of the JVM benchmarks (class vtbench.Native): the baselines that need native code
// inside the JVM, and the handling of the peer processes.
//
// Baselines:
//   rawRoundTrips      raw AF_UNIX round trips to a peer's echo, in a native loop
//   upcalls            the least an event costs in Java: a static call with cached IDs from a
//                      thread that is already attached
//   jniLoopTransaction the least a capability request costs: a plain JNI loop over the array
//                      and the same SET_CAMERA_PARAMETERS transaction sent straight to the service
//   logLines           what the platform's log takes for the lines of one request or one event,
//                      on their own; the binder and transaction baselines can also write them
//                      where the library does, which is what they cost on the path

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include <jni.h>

#include <android/log.h>

#include <binder/Binder.h>
#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <utils/String16.h>

#include "FdIo.h"

extern char** environ;

using android::IBinder;
using android::Parcel;
using android::sp;
using android::String16;

namespace {

using vtbench::nowNs;
using vtbench::readFully;
using vtbench::writeFully;

const char kServiceName[] = "media.VTS";
const char kServiceDescriptor[] = "android.hardware.IVTService";
constexpr uint32_t kSetCameraCode = 5;
constexpr uint32_t kSetCameraParametersCode = 8;
// A host binder frame: a 40-byte header, the parcel data, a 32-bit offset per binder record.
constexpr size_t kFrameHeaderBytes = 40;

struct Record {
    int32_t id, max_width, max_height, degree, facing, hal;
};
static_assert(sizeof(Record) == 24, "one capability record is six int32");

// IDs cached once, as the library caches its own.
struct {
    jclass provider = nullptr;
    jmethodID postEvent = nullptr;
    jfieldID fields[6] = {};
} gIds;

sp<IBinder> gService;
std::vector<Record> gRecords;

// The lines that the library logs around a request or an event, with its tag, priorities and
// texts, through this process's log sink; each kind in two halves, those before the request's
// transaction (or the event's up-call) and those after it.
enum LineKind { kSetCameraLines = 0, kEventLines = 1, kSetCameraParametersLines = 2 };
constexpr char kLogTag[] = "VT";

void logLines(int kind, bool before) {
    switch (kind) {
        case kSetCameraLines:
            __android_log_print(ANDROID_LOG_INFO, kLogTag, "%s",
                                before ? "[JNI] Entering SetCamera" : "[JNI] Leaving SetCamera");
            break;
        case kSetCameraParametersLines:
            __android_log_print(ANDROID_LOG_INFO, kLogTag, "%s",
                                before ? "[JNI] Entering SetCameraParameters"
                                       : "[JNI] Leaving SetCameraParameters");
            break;
        case kEventLines:
            if (before) {
                __android_log_print(ANDROID_LOG_INFO, kLogTag, "[VTC] notifyCallback");
                __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "[JNI] notify Entering (thread id %x)",
                                    (unsigned int)(uintptr_t)pthread_self());
                __android_log_print(ANDROID_LOG_DEBUG, kLogTag,
                                    "[JNI] notify id : %d, msg : %d, arg1 : %d, arg2 : %d, arg3 : %d",
                                    7, 100, 1, 2, 3);
            } else {
                __android_log_print(ANDROID_LOG_DEBUG, kLogTag,
                                    "[JNI] notify delete local reference string(rtstr1/2/3)");
                __android_log_print(ANDROID_LOG_DEBUG, kLogTag,
                                    "[JNI] notify delete local reference surface(rtobj3)");
                __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "[JNI] notify Leave");
            }
            break;
    }
}

}  // namespace

#define BENCH_NATIVE(name) Java_vtbench_Native_##name

extern "C" {

// ---- processes ----

// Starts argv with its stdin and stdout on pipes; {pid, stdin fd, stdout fd}, or null.
JNIEXPORT jintArray JNICALL BENCH_NATIVE(spawn)(JNIEnv* env, jclass, jobjectArray jargv) {
    const jsize n = env->GetArrayLength(jargv);
    std::vector<std::string> args;
    for (jsize i = 0; i < n; ++i) {
        auto s = static_cast<jstring>(env->GetObjectArrayElement(jargv, i));
        const char* c = env->GetStringUTFChars(s, nullptr);
        args.emplace_back(c);
        env->ReleaseStringUTFChars(s, c);
        env->DeleteLocalRef(s);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return nullptr;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return nullptr;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        return nullptr;
    }
    jint result[3] = {pid, in[1], out[0]};
    jintArray arr = env->NewIntArray(3);
    if (arr != nullptr) env->SetIntArrayRegion(arr, 0, 3, result);
    return arr;
}

// One line from fd without its newline; null at end of file or after timeoutMs.
JNIEXPORT jstring JNICALL BENCH_NATIVE(readLine)(JNIEnv* env, jclass, jint fd, jint timeoutMs) {
    std::string line;
    const int64_t deadline = nowNs() + int64_t(timeoutMs) * 1000000;
    for (;;) {
        const int64_t left = (deadline - nowNs()) / 1000000;
        pollfd pfd{fd, POLLIN, 0};
        if (left <= 0 || poll(&pfd, 1, int(left)) <= 0) return nullptr;
        char c;
        if (::read(fd, &c, 1) != 1) return nullptr;
        if (c == '\n') return env->NewStringUTF(line.c_str());
        line += c;
    }
}

JNIEXPORT jboolean JNICALL BENCH_NATIVE(writeLine)(JNIEnv* env, jclass, jint fd, jstring jline) {
    const char* c = env->GetStringUTFChars(jline, nullptr);
    std::string line = std::string(c) + "\n";
    env->ReleaseStringUTFChars(jline, c);
    return writeFully(fd, line.data(), line.size()) ? JNI_TRUE : JNI_FALSE;
}

// Reads fd to its end on a thread of its own, throwing the bytes away, then closes it: for a
// child whose output nobody reads but which must never block on a full pipe.
JNIEXPORT void JNICALL BENCH_NATIVE(drain)(JNIEnv*, jclass, jint fd) {
    std::thread([fd] {
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
        }
        ::close(fd);
    }).detach();
}

JNIEXPORT void JNICALL BENCH_NATIVE(closeFd)(JNIEnv*, jclass, jint fd) { ::close(fd); }

// Kills pid at once, as a crash would, and reaps it.
JNIEXPORT void JNICALL BENCH_NATIVE(kill)(JNIEnv*, jclass, jint pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Resident set of this process in bytes, from /proc/self/statm.
JNIEXPORT jlong JNICALL BENCH_NATIVE(residentBytes)(JNIEnv*, jclass) {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    long size = 0, resident = 0;
    const int got = std::fscanf(f, "%ld %ld", &size, &resident);
    std::fclose(f);
    return got == 2 ? jlong(resident) * sysconf(_SC_PAGESIZE) : -1;
}

// Bytes that malloc has handed out and not yet had back (all arenas, mmapped blocks included).
JNIEXPORT jlong JNICALL BENCH_NATIVE(mallocInUse)(JNIEnv*, jclass) {
    const struct mallinfo2 mi = mallinfo2();
    return jlong(mi.uordblks + mi.hblkhd);
}

// Minor page faults of the calling thread so far.
JNIEXPORT jlong JNICALL BENCH_NATIVE(threadMinorFaults)(JNIEnv*, jclass) {
    struct rusage u {};
    return ::getrusage(RUSAGE_THREAD, &u) == 0 ? jlong(u.ru_minflt) : -1;
}

// One line per thread of process pid (0: this one): "tid cpu_ns timeslices voluntary_switches
// involuntary_switches runqueue_wait_ns", from /proc/PID/task/*/schedstat and status.
JNIEXPORT jstring JNICALL BENCH_NATIVE(threadSchedStats)(JNIEnv* env, jclass, jint pid) {
    std::string out;
    const std::string base = pid == 0 ? "/proc/self/task/" : "/proc/" + std::to_string(pid) + "/task/";
    DIR* d = ::opendir(base.c_str());
    if (d == nullptr) return env->NewStringUTF("");
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string path = base + e->d_name + "/schedstat";
        FILE* f = std::fopen(path.c_str(), "r");
        if (f == nullptr) continue;
        unsigned long long cpu = 0, wait = 0, slices = 0;
        const bool ok = std::fscanf(f, "%llu %llu %llu", &cpu, &wait, &slices) == 3;
        std::fclose(f);
        unsigned long long voluntary = 0, involuntary = 0;
        f = std::fopen((base + e->d_name + "/status").c_str(), "r");
        if (f != nullptr) {
            char line[256];
            while (std::fgets(line, sizeof line, f) != nullptr) {
                std::sscanf(line, "voluntary_ctxt_switches: %llu", &voluntary);
                std::sscanf(line, "nonvoluntary_ctxt_switches: %llu", &involuntary);
            }
            std::fclose(f);
        }
        if (ok) {
            out += std::string(e->d_name) + " " + std::to_string(cpu) + " " +
                   std::to_string(slices) + " " + std::to_string(voluntary) + " " +
                   std::to_string(involuntary) + " " + std::to_string(wait) + "\n";
        }
    }
    ::closedir(d);
    return env->NewStringUTF(out.c_str());
}

// Threads of this process, from /proc/self/status.
JNIEXPORT jint JNICALL BENCH_NATIVE(threadCount)(JNIEnv*, jclass) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    int threads = -1;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::sscanf(line, "Threads: %d", &threads) == 1) break;
    }
    std::fclose(f);
    return threads;
}

// Open file descriptors of this process.
JNIEXPORT jint JNICALL BENCH_NATIVE(openFds)(JNIEnv*, jclass) {
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n - 1;  // the directory's own descriptor
}

// ---- raw round trips ----

// Connects to a peer's echo and tells it the sizes: requestBytes out, replyBytes back.
JNIEXPORT jint JNICALL BENCH_NATIVE(rawConnect)(JNIEnv* env, jclass, jstring jpath,
                                                jint requestBytes, jint replyBytes) {
    const char* path = env->GetStringUTFChars(jpath, nullptr);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
    env->ReleaseStringUTFChars(jpath, path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const uint32_t sizes[2] = {uint32_t(requestBytes), uint32_t(replyBytes)};
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        !writeFully(fd, sizes, sizeof sizes)) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// An echo inside this JVM at path, for round trips that a peer starts (the direction in which
// events travel): each connection sends two uint32 (request bytes, reply bytes), then gets that
// many reply bytes for every request. Served on threads of its own until the process ends.
JNIEXPORT jboolean JNICALL BENCH_NATIVE(startEcho)(JNIEnv* env, jclass, jstring jpath) {
    const char* path = env->GetStringUTFChars(jpath, nullptr);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
    ::unlink(path);
    env->ReleaseStringUTFChars(jpath, path);
    int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(lfd, 4) != 0) {
        if (lfd >= 0) ::close(lfd);
        return JNI_FALSE;
    }
    std::thread([lfd] {
        for (;;) {
            int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::thread([fd] {
                uint32_t sizes[2] = {0, 0};
                if (readFully(fd, sizes, sizeof sizes) && sizes[0] > 0 && sizes[0] <= (1u << 20) &&
                    sizes[1] > 0 && sizes[1] <= (1u << 20)) {
                    std::vector<char> in(sizes[0]), out(sizes[1]);
                    while (readFully(fd, in.data(), in.size()) &&
                           writeFully(fd, out.data(), out.size())) {
                    }
                }
                ::close(fd);
            }).detach();
        }
    }).detach();
    return JNI_TRUE;
}

namespace {
// Answers every transaction with an empty reply, as the event's callback does, without reading it.
class EmptyReply : public android::BBinder {
protected:
    android::status_t onTransact(uint32_t, const Parcel&, Parcel*, uint32_t) override {
        return android::OK;
    }
};
}  // namespace

namespace {
jboolean addService(JNIEnv* env, jstring jname, const sp<IBinder>& binder) {
    const char* name = env->GetStringUTFChars(jname, nullptr);
    const String16 name16(name);
    env->ReleaseStringUTFChars(jname, name);
    return android::defaultServiceManager()->addService(name16, binder) == android::OK ? JNI_TRUE
                                                                                       : JNI_FALSE;
}
}  // namespace

// Registers a binder of this JVM under name, for transactions that a peer starts.
JNIEXPORT jboolean JNICALL BENCH_NATIVE(registerEmptyReply)(JNIEnv* env, jclass, jstring jname) {
    static sp<IBinder> binder = new EmptyReply();
    return addService(env, jname, binder);
}

namespace {
JavaVM* gVm = nullptr;
jobject gUpcallStr1 = nullptr;  // global references, kept for the process's life
jobject gUpcallStr2 = nullptr;

// Attaches a binder thread of this process to the VM on its first use and detaches it when
// the thread ends.
struct AttachedThread {
    JNIEnv* env = nullptr;
    ~AttachedThread() {
        if (env != nullptr) gVm->DetachCurrentThread();
    }
};
thread_local AttachedThread tAttached;

// Answers every transaction with an empty reply after one up-call to postEventFromNative with
// ready strings: the least that an event from another process costs in Java, with the
// up-call made on a binder thread just woken for it, as the library's is.
// With lines, the event's log lines are written around the up-call as the library writes them:
// what the lines cost where an event pays for them.
class UpcallReply : public android::BBinder {
public:
    explicit UpcallReply(bool lines) : mLines(lines) {}

protected:
    android::status_t onTransact(uint32_t, const Parcel&, Parcel*, uint32_t) override {
        if (tAttached.env == nullptr) {
            JavaVMAttachArgs args{JNI_VERSION_1_6, const_cast<char*>("bench-binder"), nullptr};
            if (gVm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&tAttached.env),
                                                 &args) != JNI_OK) {
                tAttached.env = nullptr;
                return android::UNKNOWN_ERROR;
            }
        }
        JNIEnv* env = tAttached.env;
        if (mLines) logLines(kEventLines, true);
        env->CallStaticVoidMethod(gIds.provider, gIds.postEvent, 100, 7, 1, 2, 3, gUpcallStr1,
                                  gUpcallStr2, nullptr);
        if (mLines) logLines(kEventLines, false);
        if (env->ExceptionCheck()) {
            env->ExceptionClear();
            return android::UNKNOWN_ERROR;
        }
        return android::OK;
    }

private:
    const bool mLines;
};
}  // namespace

// Registers an UpcallReply binder under name; its up-calls pass s1 and s2 (the first
// registration's).
JNIEXPORT jboolean JNICALL BENCH_NATIVE(registerUpcallReply)(JNIEnv* env, jclass, jstring jname,
                                                             jstring s1, jstring s2,
                                                             jboolean lines) {
    if (env->GetJavaVM(&gVm) != JNI_OK) return JNI_FALSE;
    if (gUpcallStr1 == nullptr) {
        gUpcallStr1 = env->NewGlobalRef(s1);
        gUpcallStr2 = env->NewGlobalRef(s2);
    }
    static sp<IBinder> plain = new UpcallReply(false);
    static sp<IBinder> withLines = new UpcallReply(true);
    return addService(env, jname, lines ? withLines : plain);
}

// n round trips on fd; the elapsed nanoseconds, or -1 if the echo failed.
JNIEXPORT jlong JNICALL BENCH_NATIVE(rawRoundTrips)(JNIEnv*, jclass, jint fd, jint n,
                                                    jint requestBytes, jint replyBytes) {
    std::vector<char> out(static_cast<size_t>(requestBytes)), in(static_cast<size_t>(replyBytes));
    const int64_t start = nowNs();
    for (jint i = 0; i < n; ++i) {
        if (!writeFully(fd, out.data(), out.size()) || !readFully(fd, in.data(), in.size())) {
            return -1;
        }
    }
    return nowNs() - start;
}

// One raw round trip on fd per element of out, each timed: its nanoseconds. False on failure.
JNIEXPORT jboolean JNICALL BENCH_NATIVE(rawLatencies)(JNIEnv* env, jclass, jint fd,
                                                      jlongArray out, jint requestBytes,
                                                      jint replyBytes) {
    std::vector<char> o(static_cast<size_t>(requestBytes)), in(static_cast<size_t>(replyBytes));
    std::vector<jlong> samples(size_t(env->GetArrayLength(out)));
    for (jlong& sample : samples) {
        const int64_t start = nowNs();
        if (!writeFully(fd, o.data(), o.size()) || !readFully(fd, in.data(), in.size())) {
            return JNI_FALSE;
        }
        sample = nowNs() - start;
    }
    env->SetLongArrayRegion(out, 0, jsize(samples.size()), samples.data());
    return JNI_TRUE;
}

// Bytes on the wire of a SET_CAMERA request, as the library's proxy writes it.
JNIEXPORT jint JNICALL BENCH_NATIVE(setCameraFrameBytes)(JNIEnv*, jclass) {
    Parcel data;
    if (data.writeInterfaceToken(String16(kServiceDescriptor)) != android::OK ||
        data.writeInt32(1) != android::OK || data.writeInt32(0) != android::OK) {
        return -1;
    }
    return jint(kFrameHeaderBytes + data.dataSize());
}

// Bytes on the wire of a reply that carries one int32.
JNIEXPORT jint JNICALL BENCH_NATIVE(statusReplyFrameBytes)(JNIEnv*, jclass) {
    return jint(kFrameHeaderBytes + sizeof(int32_t));
}

// Bytes on the wire of an empty reply (what the event's callback answers).
JNIEXPORT jint JNICALL BENCH_NATIVE(emptyReplyFrameBytes)(JNIEnv*, jclass) {
    return jint(kFrameHeaderBytes);
}

// ---- the least an event costs in Java ----

JNIEXPORT jboolean JNICALL BENCH_NATIVE(bindIds)(JNIEnv* env, jclass) {
    jclass provider = env->FindClass("com/quorvane/ims/internal/ImsVTProvider");
    if (provider == nullptr) return JNI_FALSE;
    gIds.provider = static_cast<jclass>(env->NewGlobalRef(provider));
    gIds.postEvent = env->GetStaticMethodID(
            provider, "postEventFromNative",
            "(IIIIILjava/lang/Object;Ljava/lang/Object;Ljava/lang/Object;)V");
    jclass resolution = env->FindClass("com/quorvane/ims/internal/VTSource$Resolution");
    if (gIds.postEvent == nullptr || resolution == nullptr) return JNI_FALSE;
    const char* names[6] = {"mId", "mMaxWidth", "mMaxHeight", "mDegree", "mFacing", "mHal"};
    for (int i = 0; i < 6; ++i) {
        gIds.fields[i] = env->GetFieldID(resolution, names[i], "I");
        if (gIds.fields[i] == nullptr) return JNI_FALSE;
    }
    return JNI_TRUE;
}

// n calls of postEventFromNative with the benchmark event's values and the given strings.
JNIEXPORT jlong JNICALL BENCH_NATIVE(upcalls)(JNIEnv* env, jclass, jint n, jstring s1, jstring s2) {
    const int64_t start = nowNs();
    for (jint i = 0; i < n; ++i) {
        env->CallStaticVoidMethod(gIds.provider, gIds.postEvent, 100, 7, 1, 2, 3, s1, s2, nullptr);
        if (env->ExceptionCheck()) return -1;
    }
    return nowNs() - start;
}

// Lets every log line of this process through (on) or drops them all before they are
// formatted (off): how much of an event the library's log lines take.
JNIEXPORT void JNICALL BENCH_NATIVE(setLogging)(JNIEnv*, jclass, jboolean on) {
    __android_log_set_minimum_priority(on ? ANDROID_LOG_VERBOSE : ANDROID_LOG_SILENT);
}

// n times the lines of one request or event (a LineKind) on their own, back to back.
// Elapsed ns.
JNIEXPORT jlong JNICALL BENCH_NATIVE(logLines)(JNIEnv*, jclass, jint kind, jint n) {
    const int64_t start = nowNs();
    for (jint i = 0; i < n; ++i) {
        logLines(kind, true);
        logLines(kind, false);
    }
    return nowNs() - start;
}

// ---- the least a capability request costs ----

// Looks the service up afresh (after it was restarted, say).
JNIEXPORT jboolean JNICALL BENCH_NATIVE(lookUpService)(JNIEnv*, jclass) {
    gService = android::defaultServiceManager()->checkService(String16(kServiceName));
    return gService != nullptr ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT void JNICALL BENCH_NATIVE(dropService)(JNIEnv*, jclass) { gService.clear(); }

// n SET_CAMERA transactions with the bytes the library's proxy writes, straight to the service:
// the host binder's share of a request, without the library; with lines, the request's two log
// lines around each, where the library writes them. The elapsed nanoseconds, or -1.
JNIEXPORT jlong JNICALL BENCH_NATIVE(setCameraTransactions)(JNIEnv*, jclass, jint id, jint n,
                                                            jboolean lines) {
    if (gService == nullptr) return -1;
    const String16 descriptor(kServiceDescriptor);
    const int64_t start = nowNs();
    for (jint i = 0; i < n; ++i) {
        if (lines) logLines(kSetCameraLines, true);
        Parcel data, reply;
        if (data.writeInterfaceToken(descriptor) != android::OK ||
            data.writeInt32(id) != android::OK || data.writeInt32(i & 1) != android::OK ||
            gService->transact(kSetCameraCode, data, &reply, 0) != android::OK ||
            reply.readInt32() != 0) {
            return -1;
        }
        if (lines) logLines(kSetCameraLines, false);
    }
    return nowNs() - start;
}

// n times: the array read into records with a plain JNI loop, then one SET_CAMERA_PARAMETERS
// transaction with them; with lines, the request's two log lines around both, where the
// library writes them. The elapsed nanoseconds, or -1 on any failure.
JNIEXPORT jlong JNICALL BENCH_NATIVE(jniLoopTransaction)(JNIEnv* env, jclass, jint id,
                                                         jobjectArray array, jint n,
                                                         jboolean lines) {
    if (gService == nullptr) return -1;
    const String16 descriptor(kServiceDescriptor);
    const jsize length = env->GetArrayLength(array);
    gRecords.resize(size_t(length));
    const int64_t start = nowNs();
    for (jint rep = 0; rep < n; ++rep) {
        if (lines) logLines(kSetCameraParametersLines, true);
        for (jsize i = 0; i < length; ++i) {
            jobject e = env->GetObjectArrayElement(array, i);
            Record& r = gRecords[size_t(i)];
            r.id = env->GetIntField(e, gIds.fields[0]);
            r.max_width = env->GetIntField(e, gIds.fields[1]);
            r.max_height = env->GetIntField(e, gIds.fields[2]);
            r.degree = env->GetIntField(e, gIds.fields[3]);
            r.facing = env->GetIntField(e, gIds.fields[4]);
            r.hal = env->GetIntField(e, gIds.fields[5]);
            env->DeleteLocalRef(e);
        }
        Parcel data, reply;
        if (data.writeInterfaceToken(descriptor) != android::OK ||
            data.writeInt32(id) != android::OK || data.writeInt32(length) != android::OK ||
            data.write(gRecords.data(), gRecords.size() * sizeof(Record)) != android::OK ||
            gService->transact(kSetCameraParametersCode, data, &reply, 0) != android::OK ||
            reply.readInt32() != 0) {
            return -1;
        }
        if (lines) logLines(kSetCameraParametersLines, false);
    }
    return nowNs() - start;
}

// Switches the jnicheck agent's hooks on or off, when the JVM runs it (bench/run's jnicheck mode).
JNIEXPORT jboolean JNICALL BENCH_NATIVE(jnicheck)(JNIEnv*, jclass, jboolean on) {
    using Enable = bool (*)(bool);
    // The VM loads an agent privately: found by its name among the loaded objects, not loaded.
    static void* agent = dlopen("libjnicheck.so", RTLD_NOW | RTLD_NOLOAD);
    auto enable = agent != nullptr ? reinterpret_cast<Enable>(dlsym(agent, "jnicheck_enable")) : nullptr;
    return enable != nullptr && enable(on);
}

}  // extern "C"
