#pragma once

// Transport-private. The way from a peer's call to the exported object: the caller rule
// (listener-wide, then the connection's), the offer of a new peer's connection to the delegate,
// the member's row in the method table, the backlog's admission and the hand-over, with a reply
// function that answers through the reply desk.

#include "Listener.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace sdbus {
class MethodCall;
}

namespace zelvo::transport {

struct Peer;
class ReplyDesk;

class RequestDispatch {
public:
    // owner is what the delegate is told the connection came to.
    explicit RequestDispatch(Listener& owner) : owner_(owner) {}

    // The listener-wide settings. Any thread; each call reads them as they are then.
    void enforceCallerRule();
    void setDelegate(std::weak_ptr<ListenerDelegate> delegate);

    // Bus thread, for a peer whose credentials the bus has answered for (or failed to). Offers the
    // peer to the delegate on its first call, then hands call to the exported object of its
    // connection with a reply through desk. A request the backlog refuses is answered here with
    // LimitsExceeded and reaches no object. Throws sdbus::Error to refuse the call: AccessDenied
    // (a caller rule, or a refused connection), Failed (a connection not serving),
    // UnknownMethod (a member its connection does not export), InvalidArgs (arguments that do not
    // decode).
    void serve(const std::shared_ptr<ReplyDesk>& desk, Peer& peer, const std::string& sender,
               sdbus::MethodCall& call, std::string_view member);

private:
    void offer(Peer& peer, const std::string& sender);

    Listener& owner_;
    std::mutex mutex_;
    // Set by a listener-wide requirement, whose text Linux cannot evaluate.
    bool callerRuleEnforced_ = false;
    std::weak_ptr<ListenerDelegate> delegate_;
};

} // namespace zelvo::transport
