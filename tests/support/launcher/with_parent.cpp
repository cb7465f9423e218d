// with-parent PPID PROGRAM [ARG...]: runs PROGRAM (a path) in this process, which the kernel
// kills (SIGKILL) when the thread that started it ends, whatever the process it is in does
// (returns, crashes, or is killed by a test driver's time-out); if PPID is already gone, it
// runs nothing. Tests start their servers through it, from a thread that lives as long as the
// test process (Spawner.h), so that no server outlives its test.

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: with-parent PPID PROGRAM [ARG...]\n");
        return 2;
    }
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        std::perror("with-parent: prctl");
        return 127;
    }
    // The parent may have ended before the signal was asked for.
    if (::getppid() != pid_t(std::strtol(argv[1], nullptr, 10))) return 127;
    ::execv(argv[2], argv + 2);
    std::perror("with-parent: exec");
    return 127;
}
