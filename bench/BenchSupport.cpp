// Benchmark support: processes and the ratio report.

#include "BenchSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace vtbench {

std::string buildPath(const std::string& relative) {
    const char* dir = std::getenv("VT_BUILD_DIR");
    return std::string(dir != nullptr ? dir : "build") + "/" + relative;
}

pid_t spawn(const std::vector<std::string>& argv, int* out) {
    int pipefd[2] = {-1, -1};
    if (out != nullptr && pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out != nullptr) posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    // VT_BENCH_PEER_CPUS places the peers on CPUs of their own, by taskset's list.
    std::vector<std::string> copy;
    const char* cpus = std::getenv("VT_BENCH_PEER_CPUS");
    if (cpus != nullptr && *cpus != '\0') copy = {"/usr/bin/taskset", "-c", cpus};
    copy.insert(copy.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (auto& s : copy) args.push_back(s.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (out != nullptr) {
        ::close(pipefd[1]);
        *out = pipefd[0];
    }
    return rc == 0 ? pid : -1;
}

std::string readLine(int fd, int seconds) {
    std::string line;
    char c;
    pollfd pfd{fd, POLLIN, 0};
    while (poll(&pfd, 1, seconds * 1000) > 0 && ::read(fd, &c, 1) == 1) {
        if (c == '\n') return line;
        line += c;
    }
    return {};
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
}

BinderWorld::BinderWorld() {
    char tmpl[] = "/tmp/vtbench-XXXXXX";
    mDir = ::mkdtemp(tmpl);
    ::setenv("HOST_BINDER_DIR", mDir.c_str(), 1);
    mServiceManager = spawn({buildPath("bin/servicemanager")}, nullptr);
    const std::string sock = mDir + "/servicemanager";
    struct stat st;
    for (int i = 0; i < 5000 && ::stat(sock.c_str(), &st) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

BinderWorld::~BinderWorld() {
    stop(mServiceManager);
    std::string cmd = "rm -rf '" + mDir + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", mDir.c_str());
}

namespace {

// Keeps the median of every benchmark while printing as usual.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.aggregate_name == "median") medians[r.run_name.function_name] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;
};

}  // namespace

int runAndReport(int argc, char** argv, const std::vector<Ratio>& ratios) {
    std::vector<char*> args(argv, argv + argc);
    // Many short repetitions in random order, figure and baseline taking turns: the machine's
    // load changes from second to second, and both sides of a ratio should see the same of it.
    std::string reps = "--benchmark_repetitions=45";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    args.push_back(reps.data());
    args.push_back(interleave.data());
    args.push_back(aggregates.data());
    int n = int(args.size());
    benchmark::Initialize(&n, args.data());
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%-44s %12s %12s %8s %6s\n", "figure / baseline", "median", "baseline", "ratio",
                "aim");
    // bench/run gathers every benchmark's rows into one table: label, figure, baseline, unit,
    // ratio, aim, verdict, tab-separated.
    const char* tablePath = std::getenv("VT_BENCH_TABLE");
    FILE* table = tablePath != nullptr && *tablePath != '\0' ? std::fopen(tablePath, "a") : nullptr;
    for (const Ratio& r : ratios) {
        auto f = reporter.medians.find(r.figure);
        auto b = reporter.medians.find(r.baseline);
        if (f == reporter.medians.end() || b == reporter.medians.end() || b->second <= 0) {
            std::printf("%-44s (not measured)\n", r.figure.c_str());
            continue;
        }
        const double ratio = f->second / b->second;
        std::printf("%-44s %12.0f %12.0f %8.2f %6.2f %s\n", r.figure.c_str(), f->second, b->second,
                    ratio, r.aim, ratio <= r.aim ? "ok" : "MISSED");
        if (table != nullptr) {
            std::fprintf(table, "%s / %s\t%.1f\t%.1f\tns\t%.2f\t<=%.2f\t%s\n", r.figure.c_str(),
                         r.baseline.c_str(), f->second, b->second, ratio, r.aim,
                         ratio <= r.aim ? "ok" : "MISSED");
        }
    }
    if (table != nullptr) std::fclose(table);
    benchmark::Shutdown();
    return 0;
}

}  // namespace vtbench
