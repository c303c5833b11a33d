#include "EventFd.h"

#include <cstdint>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

namespace zelvo {
namespace {

bool readable(const EventFd& event) {
    pollfd fd{event.fd(), POLLIN, 0};
    return ::poll(&fd, 1, 0) == 1 && (fd.revents & POLLIN) != 0;
}

// The serial queue and the listener's bus thread rely on these: signals add up until one drain,
// an empty counter drains as 0 rather than failing, and a saturated counter still wakes.
TEST(AnEventFd, CountsSignalsUntilDrainedAndDrainsEmptyAsZero) {
    const EventFd event(EFD_CLOEXEC | EFD_NONBLOCK);
    EXPECT_FALSE(readable(event));
    EXPECT_EQ(event.drain(), 0U);
    event.signal();
    event.signal();
    EXPECT_TRUE(readable(event));
    EXPECT_EQ(event.drain(), 2U);
    EXPECT_FALSE(readable(event));
    EXPECT_EQ(event.drain(), 0U);
}

TEST(AnEventFd, SignalOnASaturatedCounterStillLeavesItReadable) {
    const EventFd event(EFD_CLOEXEC | EFD_NONBLOCK);
    const std::uint64_t nearlyFull = UINT64_MAX - 1;
    ASSERT_EQ(::write(event.fd(), &nearlyFull, sizeof nearlyFull), 8);
    EXPECT_NO_THROW(event.signal());
    EXPECT_TRUE(readable(event));
    EXPECT_EQ(event.drain(), nearlyFull);
}

TEST(AnEventFd, KeepsTheFlagsItWasMadeWith) {
    const EventFd event(EFD_CLOEXEC | EFD_NONBLOCK);
    EXPECT_NE(::fcntl(event.fd(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(event.fd(), F_GETFL) & O_NONBLOCK, 0);
}

} // namespace
} // namespace zelvo
