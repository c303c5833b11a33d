// The listener's wiring and its bus thread: the connection to the bus, the object whose methods
// the interface description registers, the name, and the loop that reads calls, throttled while
// replies wait unsent, and is woken when a reply made on another thread needs flushing. What a
// call meets on its way lives beside it: the peer table (PeerTable), the dispatch to the exported
// object (RequestDispatch) and the replies (ReplyDesk).
#include "Listener.h"

#include "BusErrors.h"
#include "EventFd.h"
#include "PeerTable.h"
#include "PowerHelperConstants.h"
#include "ReplyDesk.h"
#include "RequestDispatch.h"
#include "WireReply.h"
#include "WriteAll.h"

#include <atomic>
#include <cerrno>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace zelvo::transport {

struct Listener::Impl {
    std::string name;
    RequestDispatch dispatch;

    EventFd wake{EFD_CLOEXEC | EFD_NONBLOCK};
    std::atomic<bool> stopRequested{false};

    // Declared before what refers to it, so that it is destroyed last.
    std::unique_ptr<sdbus::IConnection> bus;
    // Made once the bus is up; reply functions share it and may outlive the listener.
    std::shared_ptr<ReplyDesk> desk;
    std::unique_ptr<PeerTable> peers;
    std::unique_ptr<sdbus::IObject> object;

    std::thread thread;

    Impl(Listener& owner, std::string name) : name(std::move(name)), dispatch(owner) {}

    void start();
    void run();
    void forgetEverything();
    void onCall(sdbus::MethodCall& call, std::string_view member);
};

void Listener::Impl::start() {
    bus = sdbus::createSystemBusConnection();
    desk = std::make_shared<ReplyDesk>(*bus, wake);
    peers = std::make_unique<PeerTable>(
        *bus, *desk,
        [this](Peer& peer, const std::string& sender, sdbus::MethodCall& call,
               std::string_view member) { dispatch.serve(desk, peer, sender, call, member); });

    object = sdbus::createObject(*bus, std::string(PowerHelperConstants::objectPath));
    const auto interface = powerHelperInterface();
    for (const auto& selector : interface.selectors) {
        object->registerMethod(std::string(interface.interfaceName), std::string(selector.member),
                               std::string(selector.inputSignature),
                               std::string(selector.outputSignature),
                               [this, member = std::string(selector.member)](
                                   sdbus::MethodCall call) { onCall(call, member); });
    }
    object->finishRegistration();

    // sd-bus asks the bus not to queue the request, so the name is ours once this returns: a name
    // that another connection owns fails here at once (EEXIST), without a further round trip.
    try {
        bus->requestName(name);
    } catch (const sdbus::Error& error) {
        if (error.getName() == busError::fileExists) {
            throw std::runtime_error("The name " + name + " is owned by another connection");
        }
        throw;
    }
}

void Listener::Impl::run() {
    try {
        while (!stopRequested) {
            // While sd-bus holds more unsent messages than the bound, no new call is read: each
            // call read adds a reply, and a bus that stops reading from us (it does when callers
            // leave our replies unread) would otherwise grow that queue without end. The bus
            // thread then waits for the socket to take more and lets sd-bus write it; each such
            // step reads at most one call.
            bool throttled = desk->queued() > Listener::maximumQueuedReplies;
            if (!throttled) {
                while (!throttled && bus->processPendingRequest()) {
                    desk->noteSent();
                    throttled = desk->queued() > Listener::maximumQueuedReplies;
                }
            }
            const auto poll = bus->getEventLoopPollData();
            if ((poll.events & POLLOUT) == 0) {
                desk->noteFlushed();
                throttled = false;
            }
            const short events = throttled ? static_cast<short>(POLLOUT) : poll.events;
            pollfd fds[2] = {{poll.fd, events, 0}, {wake.fd(), POLLIN, 0}};
            const int ready = ::poll(fds, 2, poll.getPollTimeout());
            if (ready < 0 && errno != EINTR) {
                throw std::system_error(errno, std::generic_category(), "poll");
            }
            if ((fds[1].revents & POLLIN) != 0) {
                (void)wake.drain();
            }
            // Writable, or sd-bus's own time-out is due.
            if (throttled && (fds[0].revents != 0 || ready == 0)) {
                (void)bus->processPendingRequest();
                desk->noteSent();
            }
        }
    } catch (const std::exception& error) {
        (void)writeAll(STDERR_FILENO, "ZelvoPowerHelper: Bus connection lost: " +
                                          std::string(error.what()) + "\n");
    } catch (...) {
        (void)writeAll(STDERR_FILENO, "ZelvoPowerHelper: Bus connection lost: unknown error\n");
    }
    forgetEverything();
}

void Listener::Impl::forgetEverything() {
    if (desk) {
        desk->close();
    }
    if (peers) {
        peers->clear();
    }
}

void Listener::Impl::onCall(sdbus::MethodCall& call, std::string_view member) {
    // sdbus turns an sdbus::Error into an error reply; anything else would end the process.
    try {
        peers->route(call, member);
    } catch (const sdbus::Error&) {
        throw;
    } catch (const std::exception& error) {
        throw sdbus::Error(busError::failed, validUtf8(error.what()));
    } catch (...) {
        throw sdbus::Error(busError::failed, "Internal error");
    }
}

Listener::Listener(std::string machServiceName)
    : impl_(std::make_unique<Impl>(*this, std::move(machServiceName))) {}

Listener::~Listener() {
    if (impl_->thread.joinable()) {
        impl_->stopRequested = true;
        impl_->wake.signal();
        impl_->thread.join();
    }
    impl_->forgetEverything();
}

void Listener::setConnectionCodeSigningRequirement(std::string /*requirement*/) {
    impl_->dispatch.enforceCallerRule();
}

void Listener::setDelegate(std::weak_ptr<ListenerDelegate> delegate) {
    impl_->dispatch.setDelegate(std::move(delegate));
}

void Listener::resume() {
    if (impl_->thread.joinable()) {
        return;
    }
    try {
        impl_->start();
    } catch (const std::exception& error) {
        impl_->object.reset();
        impl_->peers.reset();
        impl_->desk.reset();
        impl_->bus.reset();
        throw std::runtime_error(error.what());
    }
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

const std::string& Listener::machServiceName() const noexcept {
    return impl_->name;
}

std::size_t Listener::peerCount() const noexcept {
    const auto& peers = impl_->peers;
    return peers ? peers->count() : 0;
}

std::size_t Listener::pendingReplyCount() const noexcept {
    const auto& desk = impl_->desk;
    return desk ? desk->count() : 0;
}

} // namespace zelvo::transport
