#include "DaemonHarness.h"

#include <csignal>
#include <utility>

namespace zelvo::daemontest {

void DaemonTest::startDaemon(std::optional<std::string> asUser, bool waitForName) {
    TestbedDaemon::startDaemon(std::move(asUser));
    if (waitForName) {
        ASSERT_TRUE(eventually([&] { return nameOwned() || !daemonRunning(); }));
        ASSERT_TRUE(nameOwned()) << "the daemon ended: " << daemonErrors();
    }
}

void DaemonTest::signalDaemon(int signalNumber) {
    ASSERT_TRUE(daemonRunning());
    ASSERT_EQ(::kill(daemon, signalNumber), 0);
}

} // namespace zelvo::daemontest
