#pragma once

// Transport-private. The listener's Connection for one peer: what the delegate configured on it
// (the caller rule's flag, the exported interface and object, whether it was resumed) and its
// invalidation; and which connection's request this thread is handing over, for
// Connection::current(). Nothing here talks to the bus.

#include "Listener.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zelvo::transport {

// Configured on the bus thread while the delegate decides, read there afterwards.
class PeerConnection final : public Connection {
public:
    explicit PeerConnection(std::string peer) : peer_(std::move(peer)) {}

    void setCodeSigningRequirement(std::string /*requirement*/) override {
        enforcesCallerRule_ = true;
    }
    void setExportedInterface(PowerHelperInterface interface) override {
        interface_ = std::move(interface);
    }
    void setExportedObject(std::shared_ptr<ZelvoPowerHelperProtocol> object) override {
        object_ = std::move(object);
    }
    void resume() override { resumed_ = true; }
    void setInvalidationHandler(std::function<void()> handler) override {
        invalidationHandler_ = std::move(handler);
    }
    [[nodiscard]] const std::string& peerName() const override { return peer_; }

    [[nodiscard]] bool enforcesCallerRule() const noexcept { return enforcesCallerRule_; }
    [[nodiscard]] const std::optional<PowerHelperInterface>& interface() const noexcept {
        return interface_;
    }
    [[nodiscard]] const std::shared_ptr<ZelvoPowerHelperProtocol>& object() const noexcept {
        return object_;
    }
    [[nodiscard]] bool resumed() const noexcept { return resumed_; }
    // Runs the invalidation handler, at most once; an exception it throws is ignored.
    void invalidate() noexcept;

private:
    std::string peer_;
    // Set by a requirement, whose text Linux cannot evaluate.
    bool enforcesCallerRule_ = false;
    std::optional<PowerHelperInterface> interface_;
    std::shared_ptr<ZelvoPowerHelperProtocol> object_;
    std::function<void()> invalidationHandler_;
    bool resumed_ = false;
};

// While it lives, Connection::current() on this thread is connection: the span in which one of its
// requests is handed to its exported object.
class DeliveringFor {
public:
    explicit DeliveringFor(const Connection& connection) noexcept;
    ~DeliveringFor();
    DeliveringFor(const DeliveringFor&) = delete;
    DeliveringFor& operator=(const DeliveringFor&) = delete;
};

} // namespace zelvo::transport
