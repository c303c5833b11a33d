#pragma once

// The daemon tests' fixture: the testbed daemon (testsupport/daemon) with gtest's checks on
// starting and signalling it, so that a test stops at the step that failed.

#include "Eventually.h"
#include "TestbedDaemon.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace zelvo::daemontest {

using testbus::eventually;

class DaemonTest : public ::testing::Test, protected testbed::TestbedDaemon {
protected:
    // Starts the daemon directly (as another user when given) and, unless it is expected to
    // fail, asserts that it comes to own its bus name.
    void startDaemon(std::optional<std::string> asUser = std::nullopt, bool waitForName = true);
    // Asserts that the daemon is running and that the signal was sent.
    void signalDaemon(int signalNumber);
};

} // namespace zelvo::daemontest
