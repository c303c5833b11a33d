#pragma once

#include <chrono>

namespace zelvo::powertool {

// Bounds that keep every run well inside the 5 s the daemon's runner allows. A bus connection
// costs at most two busCall (its authentication, then a call); reaching the control socket at
// most controlConnect. Worst cases:
// - `-g`: the holder, then logind: 0.25 s + 1.5 s = 1.75 s.
// - `-a disablesleep 1` that finds a holder of ours without its listed lock: the holder, logind,
//   the old holder's release answer, the new holder's report (its connection, battery reading and
//   Inhibit calls take tens of milliseconds, though each alone may take up to busCall: a holder
//   that has not reported by then is killed and the raise fails, so a slow bus costs the hold,
//   never the bound), the listing again on the same connection and
//   the read-back through the socket: 0.25 s + 1.5 s + 0.5 s + 1.25 s + 0.75 s + 0.25 s = 4.5 s.
// - `-a disablesleep 0`: the holder and its answer, then logind's connection, polled until the
//   bound, the last call starting just before it: 0.25 s + 0.5 s + 0.75 s + 1.5 s + 0.75 s =
//   3.75 s.
namespace ToolLimits {
using namespace std::chrono_literals;
// The connection's authentication, and every bus call.
inline constexpr auto busCall = 750ms;
// For a connection to the control socket while its backlog is full.
inline constexpr auto controlConnect = 250ms;
// From starting the holder until it has reported the lock taken or why not.
inline constexpr auto holderReport = 1250ms;
// For the holder's answer to a release request; a live holder answers at once.
inline constexpr auto releaseAnswer = 500ms;
// For logind to stop listing a released lock, and the pause between two looks.
inline constexpr auto releaseListing = 1500ms;
inline constexpr auto releasePollInterval = 5ms;
} // namespace ToolLimits

} // namespace zelvo::powertool
