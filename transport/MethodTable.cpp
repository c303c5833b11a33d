/*
 * Turns each request read off the bus into an Invocation. The arguments are read at once, on the
 * bus thread. The returned function later calls the exported object's method with a reply that
 * wraps the answering function in the request's reply shape.
 */
#include "MethodTable.h"

#include "BusErrors.h"

#include <cstdint>
#include <sdbus-c++/sdbus-c++.h>
#include <utility>

namespace zelvo::transport {
namespace {

// The object's success flag and optional error text become one BasicAnswer.
ZelvoPowerHelperProtocol::Reply basicReply(Answering answer) {
    return [answer = std::move(answer)](bool success, std::optional<std::string> error) {
        answer(BasicAnswer{success, std::move(error)});
    };
}

ZelvoPowerHelperProtocol::StatusReply statusReply(Answering answer) {
    return
        [answer = std::move(answer)](const HelperStatus& status) { answer(StatusAnswer{status}); };
}

} // namespace

Invocation readRequest(PowerHelperRequest request, sdbus::MethodCall& call) {
    // No default: a request added to the interface without its row here does not build.
    switch (request) {
    case PowerHelperRequest::hold: {
        std::int64_t leaseSeconds = 0;
        try {
            call >> leaseSeconds;
        } catch (const sdbus::Error& error) {
            // A decoding failure is answered as InvalidArgs with sdbus's own message, so the
            // caller learns its arguments were wrong.
            throw sdbus::Error(busError::invalidArgs, error.getMessage());
        }
        return [leaseSeconds](ZelvoPowerHelperProtocol& object, Answering answer) {
            object.holdLidSleepDisabled(leaseSeconds, basicReply(std::move(answer)));
        };
    }
    case PowerHelperRequest::release:
        return [](ZelvoPowerHelperProtocol& object, Answering answer) {
            object.release(basicReply(std::move(answer)));
        };
    case PowerHelperRequest::status:
        return [](ZelvoPowerHelperProtocol& object, Answering answer) {
            object.status(statusReply(std::move(answer)));
        };
    }
    // Reached only for a value outside the named requests, since every case returns.
    throw sdbus::Error(busError::unknownMethod, "Unknown request");
}

} // namespace zelvo::transport
