// servicemanager: the name registry of one HOST_BINDER_DIR.
//
// Services register a binder under a name; clients look names up. The registry links to the
// death of every registered binder and forgets the names of a process that dies, so that a
// restarted service is found again. A name belongs to the process that registered it first
// until that process dies: another process's registration of it is refused.
//
// A name has at most 127 characters, as on a device. A name goes when its object's process
// dies. The list of names is read in pages, each well inside a transaction's budget, however
// many names there are.

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

#include <android/log.h>
#include <binder/Binder.h>
#include <binder/BpBinder.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <utils/Mutex.h>
#include <utils/String8.h>

using namespace android;

namespace {

constexpr const char* kTag = "servicemanager";
constexpr size_t kMaxNameLength = 127;
// Names per LIST_SERVICES reply: at the longest, about 26 KiB.
constexpr size_t kNamesPerPage = 100;

// When a living process started (clock ticks after boot), from /proc/PID/stat; nothing for a
// process that is gone or a zombie. With the pid it names one process, even if pids wrap.
std::optional<uint64_t> processStart(pid_t pid) {
    char path[32];
    std::snprintf(path, sizeof(path), "/proc/%d/stat", int(pid));
    std::FILE* f = std::fopen(path, "re");
    if (f == nullptr) return std::nullopt;
    char line[1024];
    const bool read = std::fgets(line, sizeof(line), f) != nullptr;
    std::fclose(f);
    // "pid (comm) state ppid ...": comm may hold anything, so the fields after its last ')'
    // are counted: state is the 3rd field, the start time the 22nd.
    const char* rest = read ? std::strrchr(line, ')') : nullptr;
    char state = 0;
    unsigned long long start = 0;
    if (rest == nullptr ||
        std::sscanf(rest + 1, " %c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s "
                              "%*s %*s %llu", &state, &start) != 2 ||
        state == 'Z' || state == 'X') {
        return std::nullopt;
    }
    return start;
}

class ServiceManager : public BBinder, public IBinder::DeathRecipient {
public:
    const String16& getInterfaceDescriptor() const override { return IServiceManager::descriptor; }

    void binderDied(const wp<IBinder>& who) override {
        std::vector<sp<IBinder>> gone;  // dropped after the lock
        Mutex::Autolock l(mLock);
        for (auto it = mServices.begin(); it != mServices.end();) {
            if (it->second.binder.get() == who.unsafe_get()) {
                __android_log_print(ANDROID_LOG_INFO, kTag, "service '%s' died",
                                    String8(it->first).c_str());
                gone.push_back(it->second.binder);
                it = mServices.erase(it);
            } else {
                ++it;
            }
        }
    }

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                        uint32_t flags) override {
        switch (code) {
            case IServiceManager::GET_SERVICE_TRANSACTION:
            case IServiceManager::CHECK_SERVICE_TRANSACTION: {
                if (!data.enforceInterface(IServiceManager::descriptor)) return PERMISSION_DENIED;
                const String16 name = data.readString16();
                sp<IBinder> found;
                {
                    Mutex::Autolock l(mLock);
                    auto it = mServices.find(name);
                    if (it != mServices.end()) found = it->second.binder;
                }
                return reply->writeStrongBinder(found);
            }
            case IServiceManager::ADD_SERVICE_TRANSACTION: {
                if (!data.enforceInterface(IServiceManager::descriptor)) return PERMISSION_DENIED;
                const String16 name = data.readString16();
                sp<IBinder> service;
                // A binder whose stability word is no level fails the call with the read's
                // error, as the platform's service manager answers it; a null one is refused
                // below.
                const status_t read = data.readStrongBinder(&service);
                if (read != OK && read != UNEXPECTED_NULL) return read;
                return reply->writeInt32(add(name, service, IPCThreadState::self()->getCallingPid()));
            }
            case IServiceManager::LIST_SERVICES_TRANSACTION: {
                // dumpsys flags (names carry no priority here: all are listed), then the last
                // name of the page before, none for the first page. The reply: the count, the
                // names in order, then 1 if more follow.
                if (!data.enforceInterface(IServiceManager::descriptor)) return PERMISSION_DENIED;
                (void)data.readInt32();
                const String16 after = data.readString16();
                Mutex::Autolock l(mLock);
                auto it = after.size() == 0 ? mServices.begin() : mServices.upper_bound(after);
                // The count goes first; it is written over once the page is known.
                const size_t countAt = reply->dataPosition();
                status_t err = reply->writeInt32(0);
                int32_t count = 0;
                for (; it != mServices.end() && size_t(count) < kNamesPerPage && err == OK; ++it) {
                    err = reply->writeString16(it->first);
                    ++count;
                }
                if (err == OK) err = reply->writeInt32(it != mServices.end() ? 1 : 0);
                const size_t end = reply->dataPosition();
                reply->setDataPosition(countAt);
                if (err == OK) err = reply->writeInt32(count);
                reply->setDataPosition(end);
                return err;
            }
            default:
                return BBinder::onTransact(code, data, reply, flags);
        }
    }

private:
    struct Entry {
        sp<IBinder> binder;
        pid_t owner = 0;            // the process that registered it
        uint64_t ownerStart = 0;    // and when that process started, which tells a reused pid
    };

    status_t add(const String16& name, const sp<IBinder>& service, pid_t caller) {
        if (name.size() == 0 || name.size() > kMaxNameLength) return BAD_VALUE;
        // Only another process's object can be registered: its death is what we watch.
        if (service == nullptr || service->remoteBinder() == nullptr) return BAD_VALUE;
        const std::optional<uint64_t> callerStart = processStart(caller);
        if (!callerStart) return DEAD_OBJECT;
        status_t err = service->linkToDeath(this);
        if (err != OK) return err;
        sp<IBinder> replaced;  // dropped after the lock
        {
            Mutex::Autolock l(mLock);
            err = place(name, service, caller, *callerStart, &replaced);
        }
        // A refused object keeps no link here unless another name of it does.
        if (err != OK && !hasName(service)) (void)service->unlinkToDeath(this);
        return err;
    }

    status_t place(const String16& name, const sp<IBinder>& service, pid_t caller,
                   uint64_t callerStart, sp<IBinder>* replaced) REQUIRES(mLock) {
        auto found = mServices.find(name);
        if (found != mServices.end() && heldByAnother(found->second, caller, callerStart)) {
            __android_log_print(ANDROID_LOG_WARN, kTag,
                                "refused '%s' to pid %d: pid %d holds it and is alive",
                                String8(name).c_str(), int(caller), int(found->second.owner));
            return PERMISSION_DENIED;
        }
        if (found == mServices.end()) {
            found = mServices.emplace(name, Entry{}).first;
        } else {
            *replaced = found->second.binder;
        }
        found->second = Entry{service, caller, callerStart};
        __android_log_print(ANDROID_LOG_INFO, kTag, "added '%s' (pid %d)", String8(name).c_str(),
                            int(caller));
        return OK;
    }

    // Whether any name is registered for the object.
    bool hasName(const sp<IBinder>& service) {
        Mutex::Autolock l(mLock);
        for (const auto& [name, entry] : mServices) {
            if (entry.binder == service) return true;
        }
        return false;
    }

    // Whether the entry's owner, another process than the caller, still lives. Its death
    // notice may still be on its way when a restarted service registers again, so the
    // process itself is asked: a pid that is gone, a zombie or a newer process is not it.
    static bool heldByAnother(const Entry& entry, pid_t caller, uint64_t callerStart) {
        if (entry.owner == caller && entry.ownerStart == callerStart) return false;
        if (!entry.binder->isBinderAlive()) return false;
        return processStart(entry.owner) == entry.ownerStart;
    }

    // Guards mServices; taken before a proxy's own lock (isBinderAlive) only.
    Mutex mLock;
    std::map<String16, Entry> mServices GUARDED_BY(mLock);
};

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    sp<ServiceManager> sm = new ServiceManager();
    status_t err = ProcessState::becomeContextManager(sm);
    if (err != OK) {
        std::fprintf(stderr, "servicemanager: cannot listen (status %d)\n", int(err));
        return 1;
    }
    // Its pool serves lookups side by side and the deaths of registered services.
    ProcessState::self()->startThreadPool();
    IPCThreadState::self()->joinThreadPool();
    return 0;
}
