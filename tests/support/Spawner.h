// Test support: one thread that lives as long as the test process, on which its children are
// started. A child started through with-parent (launcher/with_parent.cpp) dies when the thread
// that started it ends; started here, that is when the test process ends, however it ends.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vttest {

// Runs `work` on the process's spawning thread and returns once it ran.
inline void onSpawningThread(const std::function<void()>& work) {
    struct Queue {
        std::mutex lock;  // guards `jobs`; a leaf
        std::condition_variable cond;
        std::deque<const std::function<void()>*> jobs;
    };
    // Never destroyed, and its thread never ends: children started on it die with the process.
    static Queue* queue = [] {
        auto* q = new Queue();
        std::thread([q] {
            for (;;) {
                std::unique_lock<std::mutex> l(q->lock);
                q->cond.wait(l, [q] { return !q->jobs.empty(); });
                const std::function<void()>* job = q->jobs.front();
                l.unlock();
                (*job)();
                l.lock();
                q->jobs.pop_front();
                q->cond.notify_all();
            }
        }).detach();
        return q;
    }();
    std::unique_lock<std::mutex> l(queue->lock);
    queue->jobs.push_back(&work);
    queue->cond.notify_all();
    queue->cond.wait(l, [&] {
        for (const auto* job : queue->jobs) {
            if (job == &work) return false;
        }
        return true;
    });
}

}  // namespace vttest
