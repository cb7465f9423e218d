// Host binder: the bytes of incoming transactions a process holds at once.
//
// As a device's binder buffer, all the transactions a process has received and not yet
// finished share one budget; a transaction that does not fit is refused before anything of
// it is delivered, and its sender gets FAILED_TRANSACTION. Lock-free: one atomic counter.
#pragma once

#include <atomic>
#include <cstddef>

namespace android::hostbinder {

class InFlight {
public:
    explicit InFlight(size_t limit) : mLimit(limit) {}

    // Bytes taken from the budget until it goes.
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&& o) noexcept : mOwner(o.mOwner), mBytes(o.mBytes) {
            o.mOwner = nullptr;
            o.mBytes = 0;
        }
        Hold& operator=(Hold&& o) noexcept {
            if (this != &o) {
                release();
                mOwner = o.mOwner;
                mBytes = o.mBytes;
                o.mOwner = nullptr;
                o.mBytes = 0;
            }
            return *this;
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { release(); }

    private:
        friend class InFlight;
        void release() {
            if (mOwner != nullptr) mOwner->mUsed.fetch_sub(mBytes, std::memory_order_relaxed);
            mOwner = nullptr;
            mBytes = 0;
        }
        InFlight* mOwner = nullptr;
        size_t mBytes = 0;
    };

    // Takes `bytes` into `hold` if they fit beside what is held now.
    [[nodiscard]] bool take(size_t bytes, Hold* hold) {
        size_t used = mUsed.load(std::memory_order_relaxed);
        do {
            if (bytes > mLimit - used) return false;
        } while (!mUsed.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
        *hold = Hold();
        hold->mOwner = this;
        hold->mBytes = bytes;
        return true;
    }

    size_t used() const { return mUsed.load(std::memory_order_relaxed); }

private:
    const size_t mLimit;
    std::atomic<size_t> mUsed{0};
};

}  // namespace android::hostbinder
