#pragma once

// Transport-private (it holds sdbus-c++ messages). The peers the listener keeps a record for, by
// unique bus name: what the bus recorded for each when it connected, asked once per peer without
// waiting; the peer's calls that wait, in order and bounded, until the bus answers; and the peer's
// connection, invalidated when the peer leaves the bus. Each call of a peer whose answer came (or
// failed) is handed to the serving callable given at construction.
//
// Bus thread only, except count().

#include "CallerPolicy.h"
#include "PeerConnection.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <sdbus-c++/Message.h>
#include <sdbus-c++/TypeTraits.h>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sdbus {
class IConnection;
class IProxy;
} // namespace sdbus

namespace zelvo::transport {

class ReplyDesk;

// A call read from a peer whose credentials the bus has not told us yet.
struct ParkedCall {
    sdbus::MethodCall call;
    std::string member;
};

struct Peer {
    // Whether the bus answered the question for its credentials; credentials stays empty when the
    // answer lacked the user or the groups, and such a peer is refused wherever a requirement is
    // set.
    bool asked = false;
    // A question for its credentials is on its way; its calls wait in `parked` until the answer.
    bool asking = false;
    // It left the bus while we were asking: forgotten once its parked calls are served.
    bool left = false;
    std::optional<CallerCredentials> credentials;
    std::optional<bool> mayCall;
    bool offered = false;
    std::unique_ptr<PeerConnection> connection;
    std::deque<ParkedCall> parked;

    // The caller rule (callerMayCall) on what the bus recorded: false while the bus has not
    // answered and for a peer whose answer lacked the user or the groups. Judged once: the bus
    // never changes a connection's credentials.
    [[nodiscard]] bool meetsCallerRule();
    // The account its requests count against in the backlog: its user, or for a peer the bus gave
    // no user for, one caller that no real user can be ((uid_t)-1 is never a user id).
    [[nodiscard]] std::uint32_t account() const noexcept;
};

class PeerTable {
public:
    // Serves one call of a peer the bus has answered for (or failed to). Throws sdbus::Error to
    // refuse the call.
    using Serve = std::function<void(Peer& peer, const std::string& sender, sdbus::MethodCall& call,
                                     std::string_view member)>;

    // Watches bus for peers that leave it: made before anything can call, so that a peer's leaving
    // is always seen after its calls. A parked call that serve refuses is answered through desk.
    // Throws sdbus::Error when the bus refuses the watch.
    PeerTable(sdbus::IConnection& bus, ReplyDesk& desk, Serve serve);
    ~PeerTable();
    PeerTable(const PeerTable&) = delete;
    PeerTable& operator=(const PeerTable&) = delete;

    // Inside the method handler. Serves call at once when its peer's credentials have been asked
    // for and answered; otherwise parks it and asks the bus, once per peer. Throws sdbus::Error:
    // LimitsExceeded beyond maximumParkedCallsPerPeer or maximumParkedCalls (Listener.h),
    // AccessDenied when the question cannot be sent, and whatever serve throws.
    void route(sdbus::MethodCall& call, std::string_view member);

    // Forgets every peer without invalidating its connection: the listener is stopping.
    void clear() noexcept;

    // Peers with a record. Any thread.
    [[nodiscard]] std::size_t count() const noexcept { return count_; }

private:
    using Peers = std::unordered_map<std::string, Peer>;

    void park(Peer& peer, const std::string& sender, sdbus::MethodCall& call,
              std::string_view member);
    void onCredentials(const std::string& sender, sdbus::MethodReply& reply,
                       const sdbus::Error* error);
    void serveParked(Peer& peer, const std::string& sender, ParkedCall& parked);
    void onNameOwnerChanged(sdbus::Message& message);
    void forget(Peers::iterator peer);

    ReplyDesk& desk_;
    Serve serve_;
    Peers peers_;
    std::size_t parkedCount_ = 0;
    std::atomic<std::size_t> count_{0};
    std::unique_ptr<sdbus::IProxy> driver_;
    sdbus::Slot departures_;
};

} // namespace zelvo::transport
