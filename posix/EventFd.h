#pragma once

#include "UniqueFd.h"

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

namespace zelvo {

// An eventfd(2) counter, closed when it goes: one thread signals, another sleeps in poll or epoll
// until the counter is non-zero and drains it. A signal is never lost: the counter stays readable
// until it is drained, so a reader that drains before it looks for work misses none.
class EventFd {
public:
    // flags as for eventfd(2), for example EFD_CLOEXEC | EFD_NONBLOCK. Throws std::system_error
    // (the errno of eventfd).
    explicit EventFd(int flags) : fd_(::eventfd(0, flags)) {
        if (!fd_) {
            throw std::system_error(errno, std::generic_category(), "eventfd");
        }
    }

    // Adds one to the counter, again after EINTR. A counter at its maximum (EAGAIN, only with
    // EFD_NONBLOCK) is already readable, which is all a signal promises. Throws std::system_error
    // on any other error, which a live eventfd does not give. Any thread.
    void signal() const {
        const std::uint64_t one = 1;
        while (::write(fd_.get(), &one, sizeof one) < 0) {
            if (errno == EAGAIN) {
                return;
            }
            if (errno != EINTR) {
                throw std::system_error(errno, std::generic_category(), "eventfd write");
            }
        }
    }

    // Resets the counter to 0 and returns what it held: 0 when it was already 0 (EAGAIN, only with
    // EFD_NONBLOCK; a blocking eventfd waits for a signal instead). Again after EINTR. Throws
    // std::system_error on any other error, which a live eventfd does not give.
    std::uint64_t drain() const {
        std::uint64_t value = 0;
        while (::read(fd_.get(), &value, sizeof value) < 0) {
            if (errno == EAGAIN) {
                return 0;
            }
            if (errno != EINTR) {
                throw std::system_error(errno, std::generic_category(), "eventfd read");
            }
        }
        return value;
    }

    // For poll and epoll; owned by this object.
    [[nodiscard]] int fd() const noexcept { return fd_.get(); }

private:
    UniqueFd fd_;
};

} // namespace zelvo
