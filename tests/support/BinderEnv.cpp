// Test support: child processes and a private servicemanager per test binary.

#include "BinderEnv.h"
#include "Spawner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <binder/ProcessState.h>
#include <gtest/gtest.h>

#include "BinderPool.h"

// Gives a test binary its child processes and a binder service manager to talk to. ChildProcess
// spawns a program with pipes and a stderr file, and start, readLine and wait carry its state in
// mPid and the descriptors. BinderEnv builds on it: the host variant makes a folder, exports its
// path and only then starts servicemanager, which inherits it; the platform variant looks up the
// running one in debugfs. The gtest environment at the end owns the one BinderEnv, creating it
// before the binder thread pool starts and dropping it after the tests.
extern char** environ;

namespace vttest {

std::string buildDir() {
    const char* dir = std::getenv("VT_BUILD_DIR");
    return dir != nullptr ? dir : "build";
}

std::string buildPath(const std::string& relative) { return buildDir() + "/" + relative; }

std::string tempTemplate(const std::string& prefix) {
    // An empty TMPDIR counts as unset. With TMPDIR=/run/t, the prefix "vtb-" gives
    // "/run/t/vtb-XXXXXX".
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
}

// --- ChildProcess -----------------------------------------------------------------------

ChildProcess::~ChildProcess() {
    // Still positive only if no wait has reaped the child; SIGKILL cannot be ignored, so the wait
    // that follows is normally short.
    if (mPid > 0) {
        ::kill(mPid, SIGKILL);
        (void)wait(std::chrono::seconds(10));
    }
    if (mStdin >= 0) ::close(mStdin);
    if (mStdout >= 0) ::close(mStdout);
    if (!mStderrPath.empty() && !mKeepStderr) ::unlink(mStderrPath.c_str());
}

bool ChildProcess::start(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& extraEnv) {
    if (mPid > 0 || argv.empty()) return false;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return false;
    }
    if (!mStderrPath.empty() && !mKeepStderr) ::unlink(mStderrPath.c_str());
    mKeepStderr = false;
    std::string errTemplate = tempTemplate("vttest-stderr-");
    int errFd = ::mkstemp(errTemplate.data());
    mStderrPath = errTemplate;

    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq != nullptr) env[std::string(*e, size_t(eq - *e))] = eq + 1;
    }
    for (const auto& [k, v] : extraEnv) env[k] = v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    // Through with-parent, on the process's spawning thread: the child dies with this process,
    // however it ends.
    std::vector<std::string> argCopy;
    const std::string launcher = buildPath("bin/with-parent");
    if (::access(launcher.c_str(), X_OK) == 0) {
        argCopy = {launcher, std::to_string(::getpid())};
    }
    argCopy.insert(argCopy.end(), argv.begin(), argv.end());
    for (auto& s : argCopy) args.push_back(s.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (errFd >= 0) posix_spawn_file_actions_adddup2(&fa, errFd, 2);
    pid_t pid = -1;
    int rc = -1;
    onSpawningThread([&] { rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()); });
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (errFd >= 0) ::close(errFd);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return false;
    }
    mPid = pid;
    mStdin = in[1];
    mStdout = out[0];
    return true;
}

bool ChildProcess::writeLine(const std::string& line) {
    if (mStdin < 0) return false;
    std::string data = line + "\n";
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        // A pipe may accept only part of the data, so the loop goes on from where the last write
        // stopped.
        ssize_t n = ::write(mStdin, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= size_t(n);
    }
    return true;
}

void ChildProcess::closeStdin() {
    if (mStdin >= 0) ::close(mStdin);
    mStdin = -1;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Buffered bytes are served first, so lines already read are still returned after stdout
        // closes or when the timeout is zero.
        size_t nl = mPending.find('\n');
        if (nl != std::string::npos) {
            std::string line = mPending.substr(0, nl);
            mPending.erase(0, nl + 1);
            return line;
        }
        if (mStdout < 0) return std::nullopt;
        // Recomputed on each pass, so a child that sends fragments without a newline cannot
        // stretch the total wait past the timeout.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd pfd{mStdout, POLLIN, 0};
        int r = ::poll(&pfd, 1, int(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char buf[4096];
        ssize_t n = ::read(mStdout, buf, sizeof(buf));
        if (n <= 0) {
            ::close(mStdout);
            // Marks end of file or a read error; the next pass then returns nothing, as no newline
            // is left in mPending.
            mStdout = -1;
            continue;
        }
        mPending.append(buf, size_t(n));
    }
}

std::string ChildProcess::stderrText() const {
    std::ifstream in(mStderrPath);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const std::string& ChildProcess::keepStderr() {
    mKeepStderr = true;
    return mStderrPath;
}

// The mPid test matters: kill with pid -1 would signal every process this one may signal.
bool ChildProcess::kill(int sig) { return mPid > 0 && ::kill(mPid, sig) == 0; }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (mPid <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(mPid, &status, WNOHANG);
        if (r == mPid) {
            // Once reaped, the pid may be reused by the system, so it is forgotten at once.
            // Callers that need pid() must read it before waiting.
            mPid = -1;
            return status;
        }
        // The child cannot be waited for, so it counts as gone. An empty result therefore does not
        // always mean a time-out; running() tells the two apart.
        if (r < 0 && errno != EINTR) {
            mPid = -1;
            return std::nullopt;
        }
        // Tested after waitpid, so even a zero timeout checks the child once.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// --- BinderEnv --------------------------------------------------------------------------

#ifdef VT_PLATFORM_BINDER

namespace {

// The pid of the process named servicemanager that holds the context manager's node (address 0
// in the driver's debugfs), or -1.
pid_t contextManagerPid() {
    DIR* procs = ::opendir("/sys/kernel/debug/binder/proc");
    if (procs == nullptr) return -1;
    pid_t found = -1;
    while (dirent* e = ::readdir(procs)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream in(std::string("/sys/kernel/debug/binder/proc/") + e->d_name);
        for (std::string line; std::getline(in, line);) {
            if (line.find(": u0000000000000000 c0000000000000000") != std::string::npos &&
                line.rfind("  node ", 0) == 0) {
                // The driver's file is named after the process it describes, so the pid comes from
                // the file name.
                found = pid_t(std::atoi(e->d_name));
                break;
            }
        }
        if (found > 0) break;
    }
    ::closedir(procs);
    return found;
}

}  // namespace

BinderEnv::BinderEnv() {
    // Only checks that the world is ready; mDir stays empty in this variant.
    if (contextManagerPid() <= 0) ADD_FAILURE() << "no servicemanager is the context manager";
}

pid_t BinderEnv::serviceManagerPid() const { return contextManagerPid(); }

bool BinderEnv::restartServiceManager() {
    const pid_t old = contextManagerPid();
    if (old <= 0 || ::kill(old, SIGKILL) != 0) return false;
    return waitFor([&] {
        const pid_t now = contextManagerPid();
        // Scans after the kill may still show the old process or find none, so only a different
        // pid counts as the new manager.
        return now > 0 && now != old;
    });
}

BinderEnv::~BinderEnv() = default;

#else  // the host binder

pid_t BinderEnv::serviceManagerPid() const { return mServiceManager.pid(); }

BinderEnv::BinderEnv() {
    std::string dirTemplate = tempTemplate("vtb-");
    const char* dir = ::mkdtemp(dirTemplate.data());
    if (dir == nullptr) {
        // Reports without throwing and leaves mDir empty, which makes the destructor skip the
        // folder's removal.
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return;
    }
    mDir = dir;
    ::setenv("HOST_BINDER_DIR", mDir.c_str(), 1);
    (void)startServiceManager();
}

bool BinderEnv::startServiceManager() {
    if (!mServiceManager.start({buildPath("bin/servicemanager")})) {
        ADD_FAILURE() << "cannot start " << buildPath("bin/servicemanager");
        return false;
    }
    const std::string sock = mDir + "/servicemanager";
    // The socket's appearance in the folder is the sign of readiness, so no older socket may be
    // there when this runs.
    bool up = waitFor([&] {
        struct stat st;
        return ::stat(sock.c_str(), &st) == 0;
    });
    if (!up) ADD_FAILURE() << "servicemanager did not come up: " << mServiceManager.stderrText();
    return up;
}

bool BinderEnv::restartServiceManager() {
    // The wait is needed as well as the kill: start refuses while mPid is set. The old socket is
    // then unlinked, or the readiness test in startServiceManager would succeed on it at once.
    if (!mServiceManager.kill(SIGKILL) || !mServiceManager.wait(std::chrono::seconds(10))) {
        return false;
    }
    ::unlink((mDir + "/servicemanager").c_str());
    return startServiceManager();
}

BinderEnv::~BinderEnv() {
    if (mServiceManager.running()) {
        // Asks politely first and turns to SIGKILL only after ten seconds; the manager must be
        // gone before its folder is removed.
        mServiceManager.kill(SIGTERM);
        if (!mServiceManager.wait(std::chrono::seconds(10))) {
            mServiceManager.kill(SIGKILL);
            (void)mServiceManager.wait(std::chrono::seconds(10));
        }
    }
    if (!mDir.empty()) {
        std::string cmd = "rm -rf '" + mDir + "'";
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << mDir;
    }
}

#endif  // VT_PLATFORM_BINDER

namespace {

BinderEnv* gInstalled = nullptr;

class BinderEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        mEnv = std::make_unique<BinderEnv>();
        gInstalled = mEnv.get();
        // The test binary serves calls back and death notices on its pool, started as a
        // device program starts its own, once its binder world is there.
        vt::startBinderPoolForLife();
    }
    void TearDown() override {
        gInstalled = nullptr;
        mEnv.reset();
    }

private:
    std::unique_ptr<BinderEnv> mEnv;
};

}  // namespace

BinderEnv* installedBinderEnv() { return gInstalled; }

// Must run before RUN_ALL_TESTS. Further calls do nothing, since a second environment would point
// HOST_BINDER_DIR at another folder after binder was already in use.
void InstallBinderEnv() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    ::testing::AddGlobalTestEnvironment(new BinderEnvironment());
}

}  // namespace vttest
