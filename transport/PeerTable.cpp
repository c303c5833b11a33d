#include "PeerTable.h"

#include "BusErrors.h"
#include "Listener.h"
#include "ReplyDesk.h"
#include "WireReply.h"

#include <sdbus-c++/sdbus-c++.h>
#include <utility>
#include <vector>

namespace zelvo::transport {
namespace {

constexpr const char* driverName = "org.freedesktop.DBus";
constexpr const char* driverPath = "/org/freedesktop/DBus";
// A bound on the wait for the bus driver's answer about a new peer. It answers at once, but the
// answer comes behind whatever the bus has queued for us, which a flood makes long; until then
// the peer's calls only wait, bounded in number, so the bound is a client's own patience.
constexpr std::uint64_t driverTimeoutMicroseconds = 25'000'000;

// Reads the a{sv} of GetConnectionCredentials. Values are read as their own types where they are
// simple, so that no sdbus::Variant (which builds a message of its own) is made for them.
std::optional<CallerCredentials> credentialsFrom(sdbus::MethodReply& reply) {
    std::optional<std::uint32_t> uid;
    std::optional<std::vector<std::uint32_t>> groups;
    if (!reply.enterContainer("{sv}")) {
        return std::nullopt;
    }
    while (reply.enterDictEntry("sv")) {
        std::string key;
        reply >> key;
        std::string type;
        std::string contents;
        reply.peekType(type, contents);
        if (contents == "u") {
            std::uint32_t value = 0;
            reply.enterVariant(contents);
            reply >> value;
            reply.exitVariant();
            if (key == "UnixUserID") {
                uid = value;
            }
        } else if (contents == "au") {
            std::vector<std::uint32_t> values;
            reply.enterVariant(contents);
            reply >> values;
            reply.exitVariant();
            if (key == "UnixGroupIDs") {
                groups = std::move(values);
            }
        } else if (contents == "ay") {
            std::vector<std::uint8_t> skipped;
            reply.enterVariant(contents);
            reply >> skipped;
            reply.exitVariant();
        } else {
            sdbus::Variant skipped;
            reply >> skipped;
        }
        reply.exitDictEntry();
    }
    reply.clearFlags();
    reply.exitContainer();
    if (!uid || !groups) {
        return std::nullopt;
    }
    return CallerCredentials{*uid, std::move(*groups)};
}

} // namespace

bool Peer::meetsCallerRule() {
    if (!asked) {
        return false;
    }
    if (!mayCall) {
        mayCall = credentials && callerMayCall(*credentials, clientGroupId());
    }
    return *mayCall;
}

std::uint32_t Peer::account() const noexcept {
    return credentials ? credentials->uid : UINT32_MAX;
}

PeerTable::PeerTable(sdbus::IConnection& bus, ReplyDesk& desk, Serve serve)
    : desk_(desk), serve_(std::move(serve)),
      driver_(sdbus::createProxy(bus, driverName, driverPath)) {
    // Only names left without an owner (arg2 empty): connections arriving on the bus do not wake
    // us.
    departures_ =
        bus.addMatch("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                     "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg2=''",
                     [this](sdbus::Message& message) { onNameOwnerChanged(message); });
}

PeerTable::~PeerTable() = default;

void PeerTable::route(sdbus::MethodCall& call, std::string_view member) {
    const std::string sender = call.getSender();
    auto [entry, inserted] = peers_.try_emplace(sender);
    if (inserted) {
        count_ = peers_.size();
    }
    Peer& peer = entry->second;
    // Once per peer, its requests wait for what the bus recorded for it: they are counted against
    // its user whatever the requirements.
    if (!peer.asked) {
        park(peer, sender, call, member);
    } else {
        serve_(peer, sender, call, member);
    }
}

void PeerTable::clear() noexcept {
    peers_.clear();
    parkedCount_ = 0;
    count_ = 0;
}

// The question goes out without waiting for its answer: a bus thread that waited would have
// sd-bus read everything arriving meanwhile into a queue of its own, which neither the allowance
// nor the reply bound sees, and a flood would grow it without end. The peer's calls wait, bounded,
// in the order they came.
void PeerTable::park(Peer& peer, const std::string& sender, sdbus::MethodCall& call,
                     std::string_view member) {
    if (peer.parked.size() >= Listener::maximumParkedCallsPerPeer ||
        parkedCount_ >= Listener::maximumParkedCalls) {
        throw sdbus::Error(busError::limitsExceeded,
                           "ZelvoPowerHelper is busy: " + std::to_string(parkedCount_) +
                               " requests are waiting for their callers' credentials");
    }
    if (!peer.asking) {
        try {
            auto query = driver_->createMethodCall(driverName, "GetConnectionCredentials");
            query << sender;
            (void)driver_->callMethod(
                query,
                [this, sender](sdbus::MethodReply& reply, const sdbus::Error* error) {
                    onCredentials(sender, reply, error);
                },
                driverTimeoutMicroseconds);
        } catch (const sdbus::Error&) {
            throw sdbus::Error(busError::accessDenied, "The caller's credentials cannot be had");
        }
        peer.asking = true;
    }
    peer.parked.push_back(ParkedCall{call, std::string(member)});
    ++parkedCount_;
}

// Runs inside sd-bus's reply callback, where no exception may pass.
void PeerTable::onCredentials(const std::string& sender, sdbus::MethodReply& reply,
                              const sdbus::Error* error) {
    const auto found = peers_.find(sender);
    if (found == peers_.end()) {
        return;
    }
    Peer& peer = found->second;
    peer.asking = false;
    if (error == nullptr) {
        try {
            peer.credentials = credentialsFrom(reply);
            peer.asked = true;
        } catch (...) {
            // A malformed answer: the peer is refused and asked again on its next call.
        }
    }
    // Served in the order they came; without an answer a requirement refuses them.
    std::deque<ParkedCall> parked;
    parked.swap(peer.parked);
    parkedCount_ -= parked.size();
    for (auto& call : parked) {
        serveParked(peer, sender, call);
    }
    if (peer.left) {
        forget(peers_.find(sender));
    }
}

void PeerTable::serveParked(Peer& peer, const std::string& sender, ParkedCall& parked) {
    std::optional<sdbus::Error> refusal;
    try {
        serve_(peer, sender, parked.call, parked.member);
        return;
    } catch (const sdbus::Error& error) {
        refusal = error;
    } catch (const std::exception& error) {
        refusal.emplace(busError::failed, validUtf8(error.what()));
    } catch (...) {
        refusal.emplace(busError::failed, "Internal error");
    }
    try {
        desk_.refuse(parked.call, *refusal);
    } catch (...) {
        // The bus is gone; the bus thread finds that out on its own.
    }
}

// Runs inside sd-bus's match callback, where no exception may pass.
void PeerTable::onNameOwnerChanged(sdbus::Message& message) {
    try {
        if (message.getSender() != driverName) {
            return;
        }
        std::string changed;
        std::string oldOwner;
        std::string newOwner;
        message >> changed >> oldOwner >> newOwner;
        if (newOwner.empty() && !changed.empty() && changed.front() == ':') {
            const auto found = peers_.find(changed);
            if (found == peers_.end()) {
                return;
            }
            // Its calls that wait for its credentials are still served, as they would have been
            // had the answer come at once; it is forgotten after them.
            if (found->second.asking) {
                found->second.left = true;
                return;
            }
            forget(found);
        }
    } catch (...) {
    }
}

void PeerTable::forget(Peers::iterator peer) {
    const auto connection = std::move(peer->second.connection);
    parkedCount_ -= peer->second.parked.size();
    peers_.erase(peer);
    count_ = peers_.size();
    if (connection) {
        connection->invalidate();
    }
}

} // namespace zelvo::transport
