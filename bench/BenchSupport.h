// Benchmark support: a private servicemanager, peer processes, and medians reported as ratios.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace vtbench {

std::string buildPath(const std::string& relative);

// A fresh HOST_BINDER_DIR with its servicemanager, for the life of the benchmark process.
class BinderWorld {
public:
    BinderWorld();
    ~BinderWorld();
    const std::string& dir() const { return mDir; }

private:
    std::string mDir;
    pid_t mServiceManager = -1;
};

// Starts a program (on the CPUs of VT_BENCH_PEER_CPUS, when set); returns its pid, or -1. Its
// stdout is a pipe whose read end is `*out`.
pid_t spawn(const std::vector<std::string>& argv, int* out);
// Reads one line from fd (blocking, bounded by `seconds`); empty on failure.
std::string readLine(int fd, int seconds);
void stop(pid_t pid);

// Runs each pair (figure, baseline) of registered benchmarks in alternating rounds and prints
// their medians and the median of the rounds' ratios against the aim.
struct Ratio {
    std::string figure;
    std::string baseline;
    double aim;
};
int runAndReport(int argc, char** argv, const std::vector<Ratio>& ratios);

}  // namespace vtbench
