/*
 * Checks that exitProcess ends the process from a serial queue with the given status and runs no
 * clean-up, and that signal calls refuse bad signal numbers. The test binary starts itself again
 * through /proc/self/exe with exitHelperSwitch, and runExitHelper runs in that child. runHelper
 * collects the child's standard output through a pipe, watching the pipe and the child's pidfd
 * together until the child ends or patience runs out. The test then expects the given exit status
 * and empty output.
 */
#include "Process.h"

#include "DispatchTestSupport.h"
#include "SerialQueue.h"
#include "SignalSource.h"
#include "Spawn.h"
#include "UniqueFd.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace zelvo::dispatch {

namespace test {

// The child: a static object, an atexit handler and a second running thread, then exitProcess
// from the queue while the main thread is parked. Either witness on standard output means that
// exitProcess ran the process's clean-up.
void runExitHelper(int status) {
    // A static object's destructor runs only at normal exit. Raw write bypasses stdio buffering,
    // so any witness that ran reaches the pipe.
    static struct Witness {
        ~Witness() { (void)!::write(STDOUT_FILENO, "destructor\n", 11); }
    } witness;
    std::atexit([] { (void)!::write(STDOUT_FILENO, "atexit\n", 7); });

    // The main thread waits for this thread to start, so exitProcess is called with a second
    // thread live.
    std::atomic<bool> otherRunning{false};
    std::thread([&otherRunning] {
        otherRunning = true;
        for (;;) {
            std::this_thread::sleep_for(1ms);
        }
    }).detach();
    while (!otherRunning) {
        std::this_thread::sleep_for(1ms);
    }

    static SerialQueue queue("test.exit");
    queue.async([status] { exitProcess(status); });
    // dispatchMain parks the main thread; only the queued exitProcess can end the process.
    dispatchMain();
}

} // namespace test

namespace {

using namespace test;

struct HelperOutcome {
    bool exited = false;
    int status = -1;
    std::string output;
};

// Runs this test binary as the exit helper and waits, within the bound, for it to end.
HelperOutcome runHelper(int status) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);

    SpawnFileActions actions;
    actions.dupTo(writeEnd.get(), STDOUT_FILENO);
    SpawnedChild helper = SpawnedChild::launch(
        {"/proc/self/exe", exitHelperSwitch, std::to_string(status)}, false, &actions, nullptr);
    // The parent's copy of the write end must be closed so the final read loop sees end-of-file
    // once the child is gone; otherwise that loop would block.
    writeEnd.reset();

    HelperOutcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        // Reading the pipe while waiting keeps a chatty child from blocking on a full pipe. The
        // pidfd turns readable when the child exits.
        pollfd ready[2] = {{readEnd.get(), POLLIN, 0}, {helper.pidfd(), POLLIN, 0}};
        if (::poll(ready, 2, 10) > 0 && ready[0].revents != 0) {
            char buffer[256];
            const ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
            if (got > 0) {
                outcome.output.append(buffer, static_cast<std::size_t>(got));
            }
        }
        if (ready[1].revents != 0) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return outcome; // the helper is killed and reaped as it goes
        }
    }
    // The pidfd reported the exit, so wait reaps the child at once; output still buffered in the
    // pipe is then read to end-of-file.
    const int waitStatus = helper.wait();
    char buffer[256];
    ssize_t got = 0;
    while ((got = ::read(readEnd.get(), buffer, sizeof buffer)) > 0) {
        outcome.output.append(buffer, static_cast<std::size_t>(got));
    }
    outcome.exited = WIFEXITED(waitStatus);
    // A child ended by a signal gives exited false and status -1.
    outcome.status = outcome.exited ? WEXITSTATUS(waitStatus) : -1;
    return outcome;
}

TEST(ExitProcess, EndsTheProcessFromTheQueueWithItsStatusAndNoCleanUp) {
    // Checks a zero and a nonzero status, so the status passed in is what the process actually
    // returns.
    for (const int status : {0, 7}) {
        SCOPED_TRACE(status);
        const HelperOutcome outcome = runHelper(status);
        ASSERT_TRUE(outcome.exited) << "the helper did not end by itself";
        EXPECT_EQ(outcome.status, status);
        EXPECT_EQ(outcome.output, "");
    }
}

TEST(SignalCalls, RefuseAnInvalidSignalNumber) {
    SerialQueue queue("test.invalid-signal");
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"blockSignals 0", [] { blockSignals({0}); }},
        {"blockSignals 65",
         [] {
             // 65 is not a valid signal number, so the whole call must throw even with a valid
             // SIGUSR1 beside it.
             blockSignals({SIGUSR1, 65});
         }},
        {"ignoreSignal 0", [] { ignoreSignal(0); }},
        {"ignoreSignal SIGKILL", [] { ignoreSignal(SIGKILL); }},
        {"SignalSource 65", [&queue] { SignalSource source(65, queue); }},
    };
    for (const auto& [name, call] : calls) {
        EXPECT_THROW(call(), std::system_error) << name;
    }
}

} // namespace
} // namespace zelvo::dispatch
