/*
 * Runs a peer's invalidation handler at most once, and records per thread which connection's
 * request is being handed over, for Connection::current().
 */
#include "PeerConnection.h"

#include <utility>

namespace zelvo::transport {
namespace {

thread_local const Connection* deliveringFor = nullptr;

} // namespace

void PeerConnection::invalidate() noexcept {
    // Taking the handler out before running it makes any later call find nothing to run.
    auto handler = std::exchange(invalidationHandler_, nullptr);
    if (handler) {
        try {
            handler();
        } catch (...) {
        }
    }
}

DeliveringFor::DeliveringFor(const Connection& connection) noexcept {
    deliveringFor = &connection;
}

DeliveringFor::~DeliveringFor() {
    deliveringFor = nullptr;
}

const Connection* Connection::current() noexcept {
    return deliveringFor;
}

} // namespace zelvo::transport
