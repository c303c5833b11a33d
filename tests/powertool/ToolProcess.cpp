/*
 * Runs a tool in a child shell that reads one argument line at a time from a pipe, runs the tool
 * with those words and reports back over a second pipe. The shell echoes a "@@status N" line after
 * each run, and run() splits the collected output at that marker. Output that arrives after a
 * marker is kept in pending_ for the next call. The destructor closes the request pipe before
 * reaping, so the shell sees end of input and leaves.
 */
#include "ToolProcess.h"

#include "ChildProcess.h"
#include "Spawn.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace zelvo::powertool::testing {

namespace {

using testbus::makePipe;
using testbus::reap;

// The limit for each run() call, counted from the moment its request is written.
constexpr auto answerBound = std::chrono::seconds(10);

// Appends what one read gives; false at end of file or on an error other than EINTR.
bool readSome(int fd, std::string& text) {
    char buffer[4096];
    // EOF returns 0 and an error returns -1, and neither appends anything. An interrupted read
    // reports true so that the caller polls again.
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return got > 0 || (got < 0 && errno == EINTR);
}

} // namespace

ToolParent::ToolParent(const std::string& tool) {
    auto requests = makePipe();
    auto answers = makePipe();
    SpawnFileActions actions;
    // The child reads its requests on stdin and writes stdout and stderr into the same answers
    // pipe, so its output and errors arrive in one stream.
    actions.dupTo(requests.read.get(), STDIN_FILENO);
    actions.dupTo(answers.write.get(), STDOUT_FILENO);
    actions.dupTo(answers.write.get(), STDERR_FILENO);
    SpawnAttributes attributes;
    attributes.defaultSignals();
    // The shell forks the tool for each line, so the tool's parent is the shell.
    pid_ = spawnProcess(
        testbus::killedWithParent(
            {"/bin/sh", "-c", R"(while read -r line; do "$0" $line 2>&1; echo "@@status $?"; done)",
             tool}),
        true, &actions, &attributes);
    // Only the parent's ends are released into plain descriptors. The child's ends stay with the
    // pipe objects.
    requests_ = requests.write.release();
    answers_ = answers.read.release();
}

ToolParent::~ToolParent() {
    ::close(requests_); // the shell ends at the end of its input
    // A pid of -1 means kill() has already reaped the shell.
    if (pid_ > 0) {
        (void)reap(pid_);
    }
    ::close(answers_);
}

ParentRun ToolParent::run(const std::string& arguments) {
    const std::string line = arguments + "\n";
    // A short write counts as a failure, and so does an error.
    if (::write(requests_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        throw std::system_error(errno, std::generic_category(), "write to the tool's parent");
    }
    const std::string marker = "@@status ";
    const auto end = std::chrono::steady_clock::now() + answerBound;
    for (;;) {
        const auto at = pending_.find(marker);
        // With no marker found, npos is carried over, so a status line counts only once its
        // newline has arrived.
        const auto lineEnd = at == std::string::npos ? at : pending_.find('\n', at);
        if (lineEnd != std::string::npos) {
            ParentRun outcome;
            // Example: pending_ "on\n@@status 3\nx" gives out "on\n", status 3, and leaves "x".
            outcome.out = pending_.substr(0, at);
            outcome.status = std::stoi(pending_.substr(at + marker.size()));
            pending_.erase(0, lineEnd + 1);
            return outcome;
        }
        if (std::chrono::steady_clock::now() >= end) {
            throw std::runtime_error("the tool's parent did not answer within 10 s");
        }
        pollfd entry{answers_, POLLIN, 0};
        // The 100 ms poll keeps the deadline check to about 100 ms. Failing to read after poll
        // reports readiness means the pipe reached EOF or a real error.
        if (::poll(&entry, 1, 100) > 0 && !readSome(answers_, pending_)) {
            throw std::runtime_error("the tool's parent ended");
        }
    }
}

void ToolParent::kill() {
    ::kill(pid_, SIGKILL);
    (void)reap(pid_);
    // Marks the shell as reaped, so the destructor does not reap it a second time.
    pid_ = -1;
}

} // namespace zelvo::powertool::testing
