// Test support: drives the reference VT service `vt-service` as a child process.
//
// The service speaks JSON lines: commands go to its stdin, and it writes one record per line
// for every transaction it receives and every command it answers. A reader thread takes every
// line as soon as it is written (so a service whose records nobody asks for never blocks on a
// full pipe), keeps every record, queues transaction records until a test takes them and
// hands command replies to the command that waits for them. Commands are meant to be sent
// from one thread at a time; the other calls may come from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "BinderEnv.h"

namespace vttest {

class VtService {
public:
    static constexpr std::chrono::milliseconds kTimeout{20000};

    VtService() = default;
    ~VtService();  // kills a service still running and stops reading
    VtService(const VtService&) = delete;
    VtService& operator=(const VtService&) = delete;

    // Starts <build>/bin/vt-service under `name` and waits for its "ready" record.
    bool start(const std::string& name = "media.VTS", std::chrono::milliseconds timeout = kTimeout);
    // After a start that failed: how it failed, how long it took, the service's records and
    // its stderr, and the file that keeps that stderr. Empty otherwise.
    const std::string& startFailure() const { return mStartFailure; }

    // Sends one command object and returns its "reply" or "error" record; nothing on
    // time-out or when the service's output ends first.
    std::optional<nlohmann::json> command(const nlohmann::json& cmd,
                                          std::chrono::milliseconds timeout = kTimeout);
    // The same for a raw line, which need not be valid JSON.
    std::optional<nlohmann::json> commandLine(const std::string& line,
                                              std::chrono::milliseconds timeout = kTimeout);
    // {"cmd":"status","name":name,"value":value}; true when it was accepted.
    bool setStatus(const std::string& name, int32_t value);

    // Takes the oldest transaction record not yet taken, of the given name if one is given
    // (records of other names stay queued); waits for it up to `timeout`.
    std::optional<nlohmann::json> nextTransaction(const std::string& name = {},
                                                  std::chrono::milliseconds timeout = kTimeout);

    // Every record read so far, in the order written. A line that is not a JSON object is
    // kept as {"event":"unparsed","line":…}.
    std::vector<nlohmann::json> records() const;

    // Sends "quit" and waits for the process to end; true when it exited with status 0.
    bool quit(std::chrono::milliseconds timeout = kTimeout);

    const std::string& name() const { return mName; }
    pid_t pid() const { return mProcess.pid(); }
    ChildProcess& process() { return mProcess; }

private:
    void readLoop();
    void file(nlohmann::json record);
    // Waits until `take` yields a record or the output has ended.
    std::optional<nlohmann::json> await(const std::function<std::optional<nlohmann::json>()>& take,
                                        std::chrono::milliseconds timeout);

    ChildProcess mProcess;
    std::string mName;
    std::string mStartFailure;
    std::thread mReader;
    std::atomic<bool> mStop{false};

    mutable std::mutex mLock;  // guards the members below
    std::condition_variable mChanged;
    std::vector<nlohmann::json> mRecords;
    std::deque<nlohmann::json> mTransactions;
    std::deque<nlohmann::json> mReplies;  // "reply" and "error" records
    std::optional<nlohmann::json> mReady;
    bool mEnded = false;                  // the service's stdout has closed
};

}  // namespace vttest
