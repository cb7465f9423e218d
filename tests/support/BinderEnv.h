// Test support: a fresh host binder world for one test binary, and child processes.
//
// The host binder state of a process (ProcessState) is made once and bound to the
// HOST_BINDER_DIR it found then, so a test binary sets up one BinderEnv before any binder use
// (vttest::InstallBinderEnv() from main, or the gtest environment it registers), and every
// process it starts inherits that directory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vttest {

// The build folder (VT_BUILD_DIR, set by CTest) and paths under it.
std::string buildDir();
std::string buildPath(const std::string& relative);

// A fresh folder or file name under TMPDIR (tests/run-all gives each run its own, which it
// removes however the run ends), or /tmp: `prefix` followed by XXXXXX for mkdtemp/mkstemp.
std::string tempTemplate(const std::string& prefix);

// A child process started with posix_spawn (never fork in a threaded test), with its stdin and
// stdout on pipes and stderr into a file.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();  // kills and reaps the child if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv[0] (a path) with the current environment plus `extraEnv`. False on failure.
    bool start(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& extraEnv = {});

    bool writeLine(const std::string& line);
    void closeStdin();
    // The next line of stdout (without its '\n'), or nothing at end of file or time-out.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    // Everything the child wrote to stderr so far.
    std::string stderrText() const;
    // The file that takes the child's stderr, and keeps it past this object (a failed test
    // names it); the file is removed with this object otherwise.
    const std::string& keepStderr();

    // Sends a signal; false if the child is not running.
    bool kill(int sig);
    // Waits for the child to end; its wait status, or nothing on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    bool running() const { return mPid > 0; }
    pid_t pid() const { return mPid; }

private:
    pid_t mPid = -1;
    int mStdin = -1;
    int mStdout = -1;
    std::string mStderrPath;
    bool mKeepStderr = false;
    std::string mPending;  // stdout bytes read but not yet returned
};

// A fresh HOST_BINDER_DIR with its own servicemanager. Set in this process's environment by
// the constructor; torn down (servicemanager stopped, folder removed) by the destructor.
// On the platform's binder (the device world) the world's servicemanager is the context manager
// of /dev/binder, started and restarted by the VM's init as on a device: nothing is started.
class BinderEnv {
public:
    BinderEnv();
    ~BinderEnv();
    const std::string& dir() const { return mDir; }
    pid_t serviceManagerPid() const;
    // Kills the servicemanager and starts a new one in the same folder (on a device: waits for
    // init's new one); true once it serves.
    bool restartServiceManager();

private:
    bool startServiceManager();

    std::string mDir;
    ChildProcess mServiceManager;
};

// Registers a gtest global environment that owns one BinderEnv for the whole test binary.
void InstallBinderEnv();
// That BinderEnv while the tests run, else null.
BinderEnv* installedBinderEnv();

// Waits until `pred` holds, polling every few milliseconds; false after `timeout`.
template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace vttest

#include "BinderEnvWait.h"
