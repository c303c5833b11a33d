/*
 * Carries one call of an answered peer through the checks to the exported object. serve() reads
 * the listener-wide flag under the mutex, offers the peer to the delegate once, checks the
 * connection's own rule and whether it serves, finds the member's selector, decodes the arguments,
 * and only then takes a backlog slot from the desk. The mutex guards only the two settings: the
 * delegate and the object are called with it released. A ReplyToken held by the reply function
 * answers once, and anything the object throws becomes a failure answer.
 */
#include "RequestDispatch.h"

#include "BusErrors.h"
#include "MethodTable.h"
#include "PeerTable.h"
#include "ReplyDesk.h"

#include <sdbus-c++/sdbus-c++.h>
#include <utility>
#include <variant>

namespace zelvo::transport {

void RequestDispatch::enforceCallerRule() {
    const std::lock_guard lock(mutex_);
    callerRuleEnforced_ = true;
}

void RequestDispatch::setDelegate(std::weak_ptr<ListenerDelegate> delegate) {
    const std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void RequestDispatch::serve(const std::shared_ptr<ReplyDesk>& desk, Peer& peer,
                            const std::string& sender, sdbus::MethodCall& call,
                            std::string_view member) {
    bool listenerWide = false;
    {
        // Copied under the mutex and released at once, so the settings may change from another
        // thread while this call goes on with the value it read.
        const std::lock_guard lock(mutex_);
        listenerWide = callerRuleEnforced_;
    }
    if (listenerWide && !peer.meetsCallerRule()) {
        throw sdbus::Error(busError::accessDenied,
                           "The caller does not meet the listener's requirement");
    }
    // offered is set before the delegate is asked, so a peer that was refused, or that came while
    // no delegate was set, is never offered again and each later call meets the refusal below.
    if (!peer.offered) {
        offer(peer, sender);
    }
    if (!peer.connection) {
        throw sdbus::Error(busError::accessDenied, "The connection was refused");
    }
    const PeerConnection& connection = *peer.connection;
    if (connection.enforcesCallerRule() && !peer.meetsCallerRule()) {
        throw sdbus::Error(busError::accessDenied,
                           "The caller does not meet the connection's requirement");
    }
    if (!connection.resumed() || !connection.object()) {
        throw sdbus::Error(busError::failed, "The connection is not serving");
    }
    const auto& interface = connection.interface();
    const PowerHelperSelector* selector = nullptr;
    // A call on another interface leaves selector null, so it is refused as an unknown method just
    // like a member missing from the table.
    if (interface && interface->interfaceName == call.getInterfaceName()) {
        selector = interface->memberNamed(member);
    }
    if (selector == nullptr) {
        throw sdbus::Error(busError::unknownMethod,
                           "The connection does not export " + std::string(member));
    }
    // Arguments are read before the backlog is asked, so a malformed call costs no allowance.
    const Invocation invocation = readRequest(selector->request, call);
    // Refused before the object is called, so a refused request leaves no work behind. A flood
    // meets the refusal with most of its calls, so it is sent here rather than thrown.
    auto admission = desk->add(call, peer.account());
    // refuse sends nothing when the caller asked for no reply; either way no token is made and no
    // object runs.
    if (const auto* refusal = std::get_if<std::string>(&admission)) {
        desk->refuse(call, sdbus::Error(busError::limitsExceeded, *refusal));
        return;
    }
    // Every copy of the reply function holds this token rather than the desk, so an object that
    // answers twice or never still yields one reply.
    const auto token = std::make_shared<ReplyToken>(desk, std::get<std::uint64_t>(admission));
    const auto object = connection.object();
    // An object that throws is answered with a failure.
    const DeliveringFor delivering(connection);
    try {
        invocation(*object, [token](Answer answer) { token->answer(std::move(answer)); });
    } catch (const std::exception& error) {
        // If the object answered before it threw, the token ignores this second answer.
        token->answer(FailureAnswer{error.what()});
    } catch (...) {
        token->answer(FailureAnswer{"The request failed"});
    }
}

void RequestDispatch::offer(Peer& peer, const std::string& sender) {
    peer.offered = true;
    std::shared_ptr<ListenerDelegate> current;
    {
        const std::lock_guard lock(mutex_);
        current = delegate_.lock();
    }
    if (!current) {
        return;
    }
    // Made before the delegate is asked and kept only when it accepts; otherwise it is destroyed
    // here and the peer stays without a connection.
    auto connection = std::make_unique<PeerConnection>(sender);
    bool accepted = false;
    try {
        accepted = current->shouldAcceptNewConnection(owner_, *connection);
    } catch (...) {
        accepted = false;
    }
    if (accepted) {
        peer.connection = std::move(connection);
    }
}

} // namespace zelvo::transport
