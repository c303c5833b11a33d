#pragma once

#include <chrono>
#include <string>

namespace zelvo::reliability {

// A bus client that sends calls and never reads a byte of what comes back, as a hostile member
// would: it speaks the wire protocol itself on a socket of its own (the SASL EXTERNAL handshake,
// Hello, then method calls), since a bus library reads replies as a matter of course.
//
// Connects to DBUS_SYSTEM_BUS_ADDRESS (a unix:path= address), asking to pass Unix descriptors when
// told to. Throws std::runtime_error when it cannot connect or the bus refuses the handshake.
class UnreadCaller {
public:
    explicit UnreadCaller(bool passDescriptors = false);
    ~UnreadCaller();
    UnreadCaller(const UnreadCaller&) = delete;
    UnreadCaller& operator=(const UnreadCaller&) = delete;

    // Sends method calls with no arguments (each expecting a reply) as fast as the bus takes them
    // until the time is up; a write the bus does not take waits, at most until then. Returns how
    // many calls were written whole.
    long sendUntil(std::chrono::steady_clock::time_point end, const std::string& destination,
                   const std::string& path, const std::string& interface,
                   const std::string& member);

    // Sends count such calls, batch of them in each write, as fast as the bus takes them, until
    // all are written or the time is up; then stays connected, reading nothing, until the end.
    // The calls ask for no reply, so that the bus's bound on a connection's pending replies does
    // not hold them back: every one reaches the callee. Returns how many were written whole.
    long sendBatchedThenWait(long count, std::size_t batch,
                             std::chrono::steady_clock::time_point end,
                             const std::string& destination, const std::string& path,
                             const std::string& interface, const std::string& member);

    // Sends count such calls (each expecting a reply) whose header declares `descriptors` Unix
    // descriptors, which go with it (copies of one on /dev/null), until all are written or the
    // time is up; then stays connected until the end. Needs passDescriptors. Returns how many
    // were written whole.
    long sendCarrying(int descriptors, long count, std::chrono::steady_clock::time_point end,
                      const std::string& destination, const std::string& path,
                      const std::string& interface, const std::string& member);

private:
    int fd_ = -1;
    std::uint32_t serial_ = 1;
};

} // namespace zelvo::reliability
