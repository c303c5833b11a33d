#include "ReplyDesk.h"

#include "BusErrors.h"
#include "Listener.h"

#include <optional>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <utility>

namespace zelvo::transport {

ReplyDesk::ReplyDesk(sdbus::IConnection& bus, const EventFd& wake)
    : bus_(bus), wake_(wake), ledger_({.total = Listener::maximumPendingReplies,
                                       .perCaller = Listener::maximumPendingRepliesPerCaller,
                                       .rootReserve = Listener::pendingRepliesReservedForRoot}) {}

std::variant<std::uint64_t, std::string> ReplyDesk::add(sdbus::MethodCall call, std::uint32_t uid) {
    const std::lock_guard lock(mutex_);
    if (closed_) {
        throw sdbus::Error(busError::failed, "The listener is stopping");
    }
    if (auto refusal = ledger_.admit(uid)) {
        return std::move(*refusal);
    }
    const std::uint64_t id = nextId_++;
    pending_.emplace(id, Pending{std::move(call), uid});
    count_ = pending_.size();
    return id;
}

void ReplyDesk::answer(std::uint64_t id, Answer& answer) noexcept {
    std::optional<sdbus::MethodCall> call;
    {
        const std::lock_guard lock(mutex_);
        const auto found = closed_ ? pending_.end() : pending_.find(id);
        if (found == pending_.end()) {
            return;
        }
        call.emplace(std::move(found->second.call));
        ledger_.release(found->second.uid);
        pending_.erase(found);
        count_ = pending_.size();
        ++sending_;
    }
    try {
        sendReply(*call, answer);
        // The part the socket did not take is written when it becomes writable, which the bus
        // thread's poll asks for only once it looks again.
        if (countIfQueued()) {
            wake_.signal();
        }
    } catch (...) {
        // The bus is gone; the bus thread, woken, finds that out on its own.
        wake_.signal();
    }
    call.reset();
    const std::lock_guard lock(mutex_);
    --sending_;
    idle_.notify_all();
}

void ReplyDesk::refuse(sdbus::MethodCall& call, const sdbus::Error& error) {
    if (call.doesntExpectReply()) {
        return;
    }
    call.createErrorReply(error).send();
    noteSent();
}

void ReplyDesk::close() {
    std::unordered_map<std::uint64_t, Pending> dropped;
    std::unique_lock lock(mutex_);
    closed_ = true;
    dropped.swap(pending_);
    count_ = 0;
    idle_.wait(lock, [this] { return sending_ == 0; });
}

bool ReplyDesk::countIfQueued() {
    if ((bus_.getEventLoopPollData().events & POLLOUT) == 0) {
        return false;
    }
    ++queued_;
    return true;
}

ReplyToken::~ReplyToken() {
    try {
        answer(FailureAnswer{"The request ended without a reply"});
    } catch (...) {
        // Out of memory while building the text: the caller's own time-out ends its wait.
    }
}

void ReplyToken::answer(Answer answer) noexcept {
    if (answered_.exchange(true)) {
        return;
    }
    desk_->answer(callId_, answer);
}

} // namespace zelvo::transport
