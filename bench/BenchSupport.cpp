// Benchmark support: processes and the ratio report.

#include "BenchSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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

// Keeps the time of each run of each benchmark, in the order they ran; prints nothing.
class RoundReporter : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) times[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
    }
    std::map<std::string, std::vector<double>> times;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The median of samples and its 95% range, by order statistics.
struct Range {
    double median, lo, hi;
};
Range medianRange(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const double n = double(v.size());
    const double half = 1.96 * std::sqrt(n) / 2;
    const auto at = [&](double i) { return v[size_t(std::clamp(i, 0.0, n - 1))]; };
    return {v[v.size() / 2], at(std::floor(n / 2 - half)), at(std::ceil(n / 2 + half))};
}

// Rounds in which each figure and its baseline run one short batch each, one right after the
// other, in an order that swaps from round to round: the machine's load changes from second to
// second, and the two sides of each round's ratio see the same of it.
constexpr int kRounds = 75;

}  // namespace

int runAndReport(int argc, char** argv, const std::vector<Ratio>& ratios) {
    benchmark::Initialize(&argc, argv);
    RoundReporter reporter;
    for (int round = 0; round < kRounds; ++round) {
        for (const Ratio& r : ratios) {
            const bool figureFirst = round % 2 == 0;
            for (const std::string& name : {figureFirst ? r.figure : r.baseline,
                                            figureFirst ? r.baseline : r.figure}) {
                benchmark::RunSpecifiedBenchmarks(&reporter, "^" + name + "(/|$)");
            }
        }
    }
    std::printf("%-44s %12s %12s %12s\n", "benchmark", "median ns", "min", "max");
    for (const auto& [name, times] : reporter.times) {
        std::printf("%-44s %12.0f %12.0f %12.0f  (%zu)\n", name.c_str(), median(times),
                    *std::min_element(times.begin(), times.end()),
                    *std::max_element(times.begin(), times.end()), times.size());
    }
    std::printf("\n%-44s %12s %12s %18s %6s\n", "figure / baseline", "median", "baseline",
                "ratio (95% range)", "aim");
    // bench/run gathers every benchmark's rows into one table: label, figure, baseline, unit,
    // ratio, aim, verdict, tab-separated. The ratio is the median of the rounds' own ratios.
    const char* tablePath = std::getenv("VT_BENCH_TABLE");
    FILE* table = tablePath != nullptr && *tablePath != '\0' ? std::fopen(tablePath, "a") : nullptr;
    for (const Ratio& r : ratios) {
        const auto& f = reporter.times[r.figure];
        const auto& b = reporter.times[r.baseline];
        if (f.size() != size_t(kRounds) || b.size() != size_t(kRounds)) {
            std::printf("%-44s (not measured)\n", r.figure.c_str());
            continue;
        }
        std::vector<double> each(kRounds);
        for (int i = 0; i < kRounds; ++i) each[size_t(i)] = f[size_t(i)] / b[size_t(i)];
        const Range q = medianRange(each);
        const char* verdict = q.hi <= r.aim ? "ok" : q.lo > r.aim ? "MISSED" : "unsure";
        char ratio[64];
        std::snprintf(ratio, sizeof ratio, "%.2f (%.2f-%.2f)", q.median, q.lo, q.hi);
        std::printf("%-44s %12.0f %12.0f %18s %6.2f %s\n", r.figure.c_str(), median(f), median(b),
                    ratio, r.aim, verdict);
        if (table != nullptr) {
            std::fprintf(table, "%s / %s\t%.1f\t%.1f\tns\t%s\t<=%.2f\t%s\n", r.figure.c_str(),
                         r.baseline.c_str(), median(f), median(b), ratio, r.aim, verdict);
        }
    }
    if (table != nullptr) std::fclose(table);
    benchmark::Shutdown();
    return 0;
}

}  // namespace vtbench
