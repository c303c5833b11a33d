/*
 * Checks condition before any sleep, so one that already holds returns true at once; after that it
 * sleeps poll between checks until the deadline passes.
 */
#include "Eventually.h"

#include <thread>

namespace zelvo::testbus {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound,
                std::chrono::milliseconds poll) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(poll);
    }
    return true;
}

} // namespace zelvo::testbus
