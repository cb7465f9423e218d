// The runtime's log set-up in a host process, seen from outside: the HOST_LOG_FILE lines, and
// liblog's own stderr lines when there is no file. Also: no VM outside a Java process.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <android_runtime/AndroidRuntime.h>
#include <gtest/gtest.h>

#include "BinderEnv.h"
#include "HostLogCases.h"
#include "HostLogFormat.h"

namespace {

using std::chrono::seconds;

class TempDir {
public:
    TempDir() {
        std::string templ = vttest::tempTemplate("vt-hostlog-");
        const char* dir = mkdtemp(templ.data());
        if (dir != nullptr) mPath = dir;
    }
    ~TempDir() {
        if (!mPath.empty()) std::system(("rm -rf '" + mPath + "'").c_str());
    }
    std::string file(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Runs host_log_writer with the given arguments and environment; its pid, after a clean exit.
pid_t runWriter(vttest::ChildProcess* child, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv{vttest::buildPath("bin/host_log_writer")};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_TRUE(child->start(argv, env));
    const pid_t pid = child->pid();
    const auto status = child->wait(seconds(60));
    EXPECT_TRUE(status.has_value() && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << "writer failed: " << child->stderrText();
    return pid;
}

// The layout, checked apart from the parser: "MM-DD HH:MM:SS.mmm   PID   TID P TAG: MESSAGE".
const std::regex kLayout(R"(^\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d +\d+ +\d+ [VDIWEF] [^\n]*: )");

std::string expectedTag(const char* tag) {
    return tag != nullptr ? tag : "host_log_writer";  // liblog's stand-in for a null tag
}

TEST(HostLogFile, EveryMessageIsOneLineThatReadsBackExactly) {
    TempDir dir;
    const std::string log = dir.file("log");
    // The writer stamps lines with CLOCK_REALTIME; time() reads a coarser clock that can still
    // show the previous second just after a second begins, so the bounds use the same clock.
    const auto now = [] {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return ts.tv_sec;
    };
    const time_t before = now();
    vttest::ChildProcess writer;
    const pid_t pid = runWriter(&writer, {"cases"}, {{"HOST_LOG_FILE", log}});
    const time_t after = now();
    // Nothing else goes to stderr when the file is set: only the fatal lines go there as well,
    // in liblog's own layout, where an abort's report goes. That layout is liblog's version's
    // (bookworm's "TAG F MM-DD ... MESSAGE", trixie's "MM-DD ... F TAG : MESSAGE"): a line is
    // checked for its tag, the letter F as a word, and its message at the end.
    std::vector<const hostlogtest::Case*> fatal;
    for (const auto& c : hostlogtest::kCases) {
        if (c.priority == ANDROID_LOG_FATAL) fatal.push_back(&c);
    }
    ASSERT_FALSE(fatal.empty());
    std::vector<std::string> shown;
    std::istringstream err(writer.stderrText());
    for (std::string line; std::getline(err, line);) shown.push_back(line);
    ASSERT_EQ(shown.size(), fatal.size()) << writer.stderrText();
    for (size_t i = 0; i < shown.size(); ++i) {
        const std::string message = fatal[i]->message;
        EXPECT_NE(shown[i].find(expectedTag(fatal[i]->tag)), std::string::npos) << shown[i];
        EXPECT_TRUE(std::regex_search(shown[i], std::regex("(^| )F( |$)"))) << shown[i];
        EXPECT_TRUE(shown[i].size() >= message.size() &&
                    shown[i].compare(shown[i].size() - message.size(), message.size(), message) == 0)
                << shown[i];
    }

    const auto lines = readLines(log);
    ASSERT_EQ(lines.size(), std::size(hostlogtest::kCases));
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto& c = hostlogtest::kCases[i];
        SCOPED_TRACE(lines[i]);
        hostlog::Entry e;
        ASSERT_TRUE(hostlog::parseLine(lines[i], &e));
        EXPECT_EQ(e.pid, pid);
        EXPECT_EQ(e.tid, pid) << "logged from the main thread";
        EXPECT_EQ(e.priority, c.priority);
        EXPECT_TRUE(std::regex_search(lines[i], kLayout));
        EXPECT_EQ(e.tag, expectedTag(c.tag));
        EXPECT_EQ(e.message, c.message);
        // The time stamp is the local time of the write, to the millisecond.
        bool inRange = false;
        for (time_t t = before; t <= after && !inRange; ++t) {
            tm local{};
            localtime_r(&t, &local);
            inRange = e.month == local.tm_mon + 1 && e.day == local.tm_mday &&
                      e.hour == local.tm_hour && e.minute == local.tm_min &&
                      e.second == local.tm_sec;
        }
        EXPECT_TRUE(inRange);
        EXPECT_LT(e.millis, 1000);
    }
}

// The logger takes no lock around a line: only the one append per line keeps lines whole.
TEST(HostLogFile, ConcurrentThreadsAndProcessesKeepEveryLineWhole) {
    TempDir dir;
    const std::string log = dir.file("log");
    constexpr int kThreads = 12, kLines = 500;
    vttest::ChildProcess a, b;
    ASSERT_TRUE(a.start({vttest::buildPath("bin/host_log_writer"), "load",
                         std::to_string(kThreads), std::to_string(kLines)},
                        {{"HOST_LOG_FILE", log}}));
    ASSERT_TRUE(b.start({vttest::buildPath("bin/host_log_writer"), "load",
                         std::to_string(kThreads), std::to_string(kLines)},
                        {{"HOST_LOG_FILE", log}}));
    const std::map<pid_t, int> pids{{a.pid(), 0}, {b.pid(), 1}};
    for (auto* child : {&a, &b}) {
        const auto status = child->wait(seconds(60));
        ASSERT_TRUE(status.has_value() && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }

    // Per process and thread, the next line number expected.
    std::map<std::pair<pid_t, int>, int> next;
    const auto lines = readLines(log);
    ASSERT_EQ(lines.size(), size_t(2 * kThreads * kLines));
    for (const auto& line : lines) {
        hostlog::Entry e;
        ASSERT_TRUE(hostlog::parseLine(line, &e)) << line;
        ASSERT_EQ(e.tag, hostlogtest::kLoadTag);
        ASSERT_EQ(e.priority, ANDROID_LOG_DEBUG);
        ASSERT_TRUE(pids.count(e.pid)) << line;
        int pid = 0, thread = 0, n = 0;
        ASSERT_EQ(sscanf(e.message.c_str(), "pid %d thread %d line %d\n", &pid, &thread, &n), 3);
        ASSERT_EQ(pid, e.pid);
        ASSERT_NE(e.tid, e.pid) << "worker threads have their own id";
        ASSERT_EQ(n, next[std::make_pair(e.pid, thread)]++) << "lines of one thread stay in order";
        const int len = hostlogtest::loadPadding(thread, n);
        ASSERT_EQ(e.message.substr(e.message.find('\n')),
                  "\npadding \\ " + std::to_string(len) + ": " + std::string(len, 'x'))
                << line;
    }
}

// Without a usable HOST_LOG_FILE, liblog's stderr logger stays, and lets debug lines through.
TEST(HostLogStderr, KeepsDebugLinesWithoutAUsableFile) {
    TempDir dir;
    const struct {
        const char* name;
        std::string file;
        bool warns;
    } rows[] = {
        {"unset", "", false},
        {"unopenable", dir.file("no/such/dir/log"), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        vttest::ChildProcess writer;
        runWriter(&writer, {"cases"}, {{"HOST_LOG_FILE", row.file}});
        const std::string err = writer.stderrText();
        EXPECT_NE(err.find("verbose line"), std::string::npos) << err;  // in any liblog's line format
        EXPECT_NE(err.find("debug line"), std::string::npos) << err;
        EXPECT_NE(err.find("[JNI] Entering InitRefVTP"), std::string::npos) << err;
        EXPECT_EQ(err.find("cannot open HOST_LOG_FILE") != std::string::npos, row.warns) << err;
    }
}

TEST(HostRuntime, NoJavaVmOutsideAJavaProcess) {
    EXPECT_EQ(android::AndroidRuntime::getJavaVM(), nullptr);
    EXPECT_EQ(android::AndroidRuntime::getJNIEnv(), nullptr);
}

}  // namespace
