#pragma once

#include "PowerHelperProtocol.h"
#include "WireReply.h"

#include <functional>

namespace sdbus {
class MethodCall;
}

namespace zelvo::transport {

// Answers one request; the first answer counts and later ones are ignored.
using Answering = std::function<void(Answer answer)>;

// One request read off the wire and ready to be handed over: calls its method on the exported
// object with the call's arguments and a reply that answers through `answer` in the request's
// reply shape (BasicAnswer for hold and release, StatusAnswer for status).
using Invocation = std::function<void(ZelvoPowerHelperProtocol& object, Answering answer)>;

// The transport's half of the interface that powerHelperInterface() describes: for each request,
// how its arguments are read, which method of the exported object it calls and how the reply is
// shaped. The members and signatures themselves come from that description, so the listener
// registers, the client calls and this table reads the same interface.
//
// Reads the arguments of request from call. Throws sdbus::Error
// org.freedesktop.DBus.Error.InvalidArgs when they do not decode as the request's input signature.
// Bus thread (it reads the message).
[[nodiscard]] Invocation readRequest(PowerHelperRequest request, sdbus::MethodCall& call);

} // namespace zelvo::transport
