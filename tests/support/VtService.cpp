/*
 * Runs vt-service as a child process and turns the lines it prints into records that test threads
 * can wait for. start launches the child and then the reader thread, whose readLoop parses each
 * line and passes it to file, which sorts it into the queues under mLock and wakes the waiters.
 * Callers block in await, which runs their take function with mLock held until it yields a record,
 * the output ends or time runs out. commandLine drops old replies, writes its line and takes the
 * next reply, so two commands sent at once could swap answers.
 */
#include "VtService.h"

#include <signal.h>
#include <sys/wait.h>

namespace vttest {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::milliseconds kPoll{200};

// Clamped at zero, so a deadline that has passed gives an empty wait instead of a negative one.
// Fractions are cut off: 0.9 ms left counts as 0.
std::chrono::milliseconds remaining(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

}  // namespace

// The reader uses the lock, the queues and the process, so it has to be joined before those
// members are destroyed. It is not joinable when the process never started.
VtService::~VtService() {
    mStop = true;
    // A service still running is killed now, so that the reader sees the end of its output
    // at once instead of at its next poll.
    (void)mProcess.kill(SIGKILL);
    if (mReader.joinable()) mReader.join();
}

bool VtService::start(const std::string& name, std::chrono::milliseconds timeout) {
    mName = name;
    mStartFailure.clear();
    const auto began = Clock::now();
    if (!mProcess.start({buildPath("bin/vt-service"), "--name", name})) {
        mStartFailure = "cannot start " + buildPath("bin/vt-service");
        return false;
    }
    mReader = std::thread([this] { readLoop(); });
    // An error record before "ready" means that the service could not register.
    auto ready = await(
        [this]() -> std::optional<json> {
            // Both records are copied, not taken; an early error stays in mReplies until the next
            // command clears it.
            if (mReady) return mReady;
            if (!mReplies.empty()) return mReplies.front();
            return std::nullopt;
        },
        timeout);
    if (ready && ready->value("event", "") == "ready" && ready->value("name", "") == name) {
        return true;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    std::string how = ready ? "answered " + ready->dump() : "no ready record";
    {
        // The reader thread may still be filing records while the message is put together.
        std::lock_guard<std::mutex> guard(mLock);
        if (!ready) how += mEnded ? " (its output ended)" : " (timed out)";
        std::string seen;
        for (const json& r : mRecords) seen += "\n  " + r.dump();
        if (!seen.empty()) how += "; its records:" + seen;
    }
    // The run's folder may be gone when the message is read, so the text comes along too.
    const std::string& kept = mProcess.keepStderr();
    mStartFailure = "vt-service pid " + std::to_string(mProcess.pid()) + " \"" + name + "\": " + how +
                    ", after " + std::to_string(ms.count()) + " ms; its stderr (kept in " + kept +
                    "):\n" + mProcess.stderrText();
    return false;
}

void VtService::readLoop() {
    while (!mStop) {
        const auto asked = Clock::now();
        std::optional<std::string> line = mProcess.readLine(kPoll);
        if (line) {
            json record = json::parse(*line, nullptr, /*allow_exceptions=*/false);
            // With exceptions off, bad JSON comes back as a discarded value. Wrapping arrays and
            // numbers as well means that stored records are objects, which value() requires.
            if (record.is_discarded() || !record.is_object()) {
                record = json{{"event", "unparsed"}, {"line", *line}};
            }
            file(std::move(record));
        } else if (Clock::now() - asked < kPoll / 2) {
            // Nothing, well before the time-out: the output has ended.
            std::lock_guard<std::mutex> guard(mLock);
            mEnded = true;
            mChanged.notify_all();
            return;
        }
    }
}

void VtService::file(json record) {
    std::lock_guard<std::mutex> guard(mLock);
    const std::string event = record.value("event", "");
    if (event == "transaction") mTransactions.push_back(record);
    if (event == "reply" || event == "error") mReplies.push_back(record);
    if (event == "ready") mReady = record;
    // Moved last, since the queues above copy from the same record.
    mRecords.push_back(std::move(record));
    mChanged.notify_all();
}

std::optional<json> VtService::await(const std::function<std::optional<json>()>& take,
                                     std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mLock);
    // take is tried before mEnded and the deadline are looked at, so a record filed just before
    // the output closed is still delivered. take must not lock mLock itself.
    while (true) {
        if (auto found = take()) return found;
        if (mEnded || Clock::now() >= deadline) return std::nullopt;
        mChanged.wait_until(lock, deadline);
    }
}

std::optional<json> VtService::commandLine(const std::string& line,
                                           std::chrono::milliseconds timeout) {
    {
        // A reply that came after its command gave up belongs to no one.
        std::lock_guard<std::mutex> guard(mLock);
        mReplies.clear();
    }
    if (!mProcess.writeLine(line)) return std::nullopt;
    return await(
        [this]() -> std::optional<json> {
            if (mReplies.empty()) return std::nullopt;
            json reply = std::move(mReplies.front());
            mReplies.pop_front();
            return reply;
        },
        timeout);
}

std::optional<json> VtService::command(const json& cmd, std::chrono::milliseconds timeout) {
    return commandLine(cmd.dump(), timeout);
}

bool VtService::setStatus(const std::string& name, int32_t value) {
    auto reply = command({{"cmd", "status"}, {"name", name}, {"value", value}});
    // An "error" record has no true "ok", so a refused name or value gives false, as does a
    // time-out.
    return reply && reply->value("ok", false);
}

std::optional<json> VtService::nextTransaction(const std::string& name,
                                               std::chrono::milliseconds timeout) {
    return await(
        [&]() -> std::optional<json> {
            // Searched from the oldest; the loop returns right after erase, which invalidates the
            // iterator.
            for (auto it = mTransactions.begin(); it != mTransactions.end(); ++it) {
                if (name.empty() || it->value("name", "") == name) {
                    json found = std::move(*it);
                    mTransactions.erase(it);
                    return found;
                }
            }
            return std::nullopt;
        },
        timeout);
}

std::vector<json> VtService::records() const {
    std::lock_guard<std::mutex> guard(mLock);
    return mRecords;
}

bool VtService::quit(std::chrono::milliseconds timeout) {
    // The reply and the exit share one deadline, so the process gets what the reply left over.
    const auto deadline = Clock::now() + timeout;
    if (!command({{"cmd", "quit"}}, timeout)) return false;
    std::optional<int> status = mProcess.wait(remaining(deadline));
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

}  // namespace vttest
