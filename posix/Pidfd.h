#pragma once

#include "UniqueFd.h"

#include <cerrno>
#include <sys/syscall.h>
#include <sys/types.h>
#include <system_error>
#include <unistd.h>

// Process descriptors (Linux 5.3): a pidfd names one process for good, so a signal sent through it
// can never reach another process that reused the id. Through syscall(2) because glibc 2.36's
// <sys/pidfd.h> declares the wrappers without C linkage.
namespace zelvo {

// A pidfd for pid, closed on exec. Throws std::system_error (the errno of pidfd_open).
[[nodiscard]] inline UniqueFd openPidfd(pid_t pid) {
    const auto fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "pidfd_open");
    }
    return UniqueFd(fd);
}

// Sends signal to the process pidfd names. False (errno set) when it cannot, for example because
// the process has been reaped.
inline bool signalThroughPidfd(int pidfd, int signal) noexcept {
    return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
}

} // namespace zelvo
