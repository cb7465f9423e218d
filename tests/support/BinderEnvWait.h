// Test support: waitFor, the bounded wait that tests use instead of fixed sleeps.
#pragma once

#include <chrono>
#include <thread>

namespace vttest {

template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace vttest
