// What the outside binder suites share, none of it binder code: this binary started again in
// another role, and on a host a private service manager for the run (when
// HOST_SERVICEMANAGER_BIN names one; a device has its own).
#pragma once

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../support/Spawner.h"

extern char** environ;

namespace outside {

template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A child that spawnSelf started dies when the process that started it ends, however it ends:
// it finds its parent's pid in OUTSIDE_PARENT_PID and asks the kernel for SIGKILL at the end of
// the thread that started it, the parent's spawning thread, which lives as long as the parent.
inline const bool kDiesWithItsParent = [] {
    const char* parent = std::getenv("OUTSIDE_PARENT_PID");
    if (parent == nullptr) return false;
    const pid_t expected = pid_t(std::atoi(parent));
    ::unsetenv("OUTSIDE_PARENT_PID");  // not for its own children
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != expected) ::_exit(127);
    return true;
}();

// Starts this binary with `args` and waits for it to print "ready". Its pid, or -1.
inline pid_t spawnSelf(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe(out) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> argv{const_cast<char*>("/proc/self/exe")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envStrings{"OUTSIDE_PARENT_PID=" + std::to_string(::getpid())};
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "OUTSIDE_PARENT_PID=", 19) != 0) envStrings.push_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    vttest::onSpawningThread([&] {
        if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    });
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    pollfd p{out[0], POLLIN, 0};
    char buf[16] = {};
    if (pid > 0 && ::poll(&p, 1, 20000) == 1) (void)!::read(out[0], buf, sizeof(buf) - 1);
    ::close(out[0]);
    if (std::strncmp(buf, "ready", 5) != 0 && pid > 0) {
        ::kill(pid, SIGKILL);
        (void)::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    return pid;
}

inline void killAndReap(pid_t* pid) {
    if (*pid <= 0) return;
    ::kill(*pid, SIGKILL);
    (void)::waitpid(*pid, nullptr, 0);
    *pid = -1;
}

#ifdef VT_PLATFORM_BINDER

// The pid of the process that holds the context manager's node (address 0 in the driver's
// debugfs), or -1.
inline pid_t contextManagerPid() {
    DIR* procs = ::opendir("/sys/kernel/debug/binder/proc");
    if (procs == nullptr) return -1;
    pid_t found = -1;
    while (dirent* e = ::readdir(procs)) {
        if (found > 0) break;
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        FILE* f = std::fopen((std::string("/sys/kernel/debug/binder/proc/") + e->d_name).c_str(), "r");
        if (f == nullptr) continue;
        char line[256];
        while (found < 0 && std::fgets(line, sizeof line, f) != nullptr) {
            if (std::strncmp(line, "  node ", 7) == 0 &&
                std::strstr(line, ": u0000000000000000 c0000000000000000") != nullptr) {
                found = pid_t(std::atoi(e->d_name));
            }
        }
        std::fclose(f);
    }
    ::closedir(procs);
    return found;
}

// On a device (the device world's VM) the service manager is the world's own, which init
// starts again when it dies.
class PrivateServiceManager {
public:
    bool setUp() { return true; }  // the tests find out whether it serves
    bool active() const { return true; }
    // Kills it the way a crash would.
    void stop() {
        mOld = contextManagerPid();
        if (mOld > 0) ::kill(mOld, SIGKILL);
    }
    // True once init's next one is the context manager.
    bool start() {
        return waitFor([&] {
            const pid_t now = contextManagerPid();
            return now > 0 && now != mOld;
        });
    }

private:
    pid_t mOld = -1;
};

#else

// A service manager in a fresh binder folder, for the run of one suite on a host.
class PrivateServiceManager {
public:
    // Sets the folder up when HOST_SERVICEMANAGER_BIN is set; false if that fails.
    bool setUp() {
        const char* bin = std::getenv("HOST_SERVICEMANAGER_BIN");
        if (bin == nullptr) return true;
        mBin = bin;
        char dir[] = "/tmp/binder-outside.XXXXXX";
        if (::mkdtemp(dir) == nullptr) return false;
        mDir = dir;
        ::setenv("HOST_BINDER_DIR", dir, 1);
        return start();
    }
    bool active() const { return !mBin.empty(); }
    bool start() {
        // Through with-parent (beside it in the build) on the spawning thread: it ends with us.
        const std::string launcher = mBin.substr(0, mBin.rfind('/') + 1) + "with-parent";
        const std::string self = std::to_string(::getpid());
        std::vector<const char*> argv;
        if (::access(launcher.c_str(), X_OK) == 0) argv = {launcher.c_str(), self.c_str()};
        argv.push_back(mBin.c_str());
        argv.push_back(nullptr);
        int rc = -1;
        vttest::onSpawningThread([&] {
            rc = posix_spawn(&mPid, argv[0], nullptr, nullptr, const_cast<char**>(argv.data()),
                             environ);
        });
        if (rc != 0) return false;
        const std::string sock = mDir + "/servicemanager";
        return waitFor([&] { return ::access(sock.c_str(), F_OK) == 0; });
    }
    // Kills it the way a crash would, and takes its socket file away.
    void stop() {
        killAndReap(&mPid);
        ::unlink((mDir + "/servicemanager").c_str());
    }
    ~PrivateServiceManager() {
        if (!active()) return;
        stop();
        (void)std::system(("rm -rf '" + mDir + "'").c_str());
    }

private:
    std::string mBin;
    std::string mDir;
    pid_t mPid = -1;
};

#endif  // VT_PLATFORM_BINDER

}  // namespace outside
