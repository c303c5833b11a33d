#pragma once

// Transport-private (it holds sdbus-c++ messages). The requests awaiting their reply, shared by the
// bus thread and every reply function, and the tokens through which a request is answered once.
//
// A reply is sent on the thread that makes it: sdbus-c++ serialises each sd-bus call on the
// connection, and sd-bus writes a message at once when the socket takes it, so the common reply
// costs no hand-over. What the socket did not take stays queued in sd-bus; the bus thread is woken
// to flush it, so no reply ever waits for unrelated traffic. The desk also keeps the count of what
// may wait unsent in that queue, which the bus thread's throttle reads.
//
// Lock order: the bus thread holds sdbus-c++'s connection lock while it runs a call and then takes
// the desk's mutex; so nothing here calls into sd-bus while holding that mutex.

#include "CallerLedger.h"
#include "EventFd.h"
#include "WireReply.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sdbus-c++/Message.h>
#include <string>
#include <unordered_map>
#include <variant>

namespace sdbus {
class Error;
class IConnection;
} // namespace sdbus

namespace zelvo::transport {

class ReplyDesk {
public:
    // bus outlives every call that sends through it (close() ends them); wake is signalled when a
    // reply leaves part of itself in sd-bus's write queue.
    ReplyDesk(sdbus::IConnection& bus, const EventFd& wake);

    // Bus thread. Takes the request of the caller with this uid in and returns its id, or returns
    // the text that explains why the caller's allowance or the backlog is used up (Listener.h has
    // the limits). Throws sdbus::Error (Failed) once the desk is closed.
    std::variant<std::uint64_t, std::string> add(sdbus::MethodCall call, std::uint32_t uid);

    // Any thread. Sends the answer to request id unless the desk is closed.
    void answer(std::uint64_t id, Answer& answer) noexcept;

    // Bus thread. Sends error as the reply to call, which never reaches the backlog; nothing when
    // the caller asked for no reply. Throws sdbus::Error when the bus is gone.
    void refuse(sdbus::MethodCall& call, const sdbus::Error& error);

    // Drops every pending request and waits for replies being sent; afterwards nothing here touches
    // the bus. Not on a thread that is sending a reply.
    void close();

    // Requests whose reply has not been sent yet. Any thread.
    [[nodiscard]] std::size_t count() const noexcept { return count_; }

    // Messages sent since the bus thread last saw sd-bus's write queue empty: a bound from above
    // on what that queue holds, kept without reaching into sd-bus. Any thread.
    [[nodiscard]] std::size_t queued() const noexcept { return queued_; }
    // Bus thread, after a step that may have sent a message (one call read makes at most one
    // reply): counts it when sd-bus's write queue is not empty. Throws sdbus::Error when the bus is
    // gone.
    void noteSent() { (void)countIfQueued(); }
    // Bus thread: sd-bus's write queue was seen empty.
    void noteFlushed() noexcept { queued_ = 0; }

private:
    struct Pending {
        sdbus::MethodCall call;
        std::uint32_t uid;
    };

    // True when sd-bus's write queue holds something, which is then counted. Throws sdbus::Error
    // when the bus is gone.
    bool countIfQueued();

    sdbus::IConnection& bus_;
    const EventFd& wake_;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::unordered_map<std::uint64_t, Pending> pending_;
    CallerLedger ledger_;
    std::uint64_t nextId_ = 1;
    std::size_t sending_ = 0;
    bool closed_ = false;
    std::atomic<std::size_t> count_{0};
    std::atomic<std::size_t> queued_{0};
};

// Shared by every copy of one request's reply function: answers once, and answers with a failure
// when the last copy goes without having answered, so that no caller waits for ever. Any thread.
class ReplyToken {
public:
    ReplyToken(std::shared_ptr<ReplyDesk> desk, std::uint64_t callId)
        : desk_(std::move(desk)), callId_(callId) {}
    ~ReplyToken();
    ReplyToken(const ReplyToken&) = delete;
    ReplyToken& operator=(const ReplyToken&) = delete;

    // The first answer is sent; later ones are ignored.
    void answer(Answer answer) noexcept;

private:
    std::shared_ptr<ReplyDesk> desk_;
    std::uint64_t callId_;
    std::atomic<bool> answered_{false};
};

} // namespace zelvo::transport
