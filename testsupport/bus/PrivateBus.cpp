/*
 * Runs a dbus-daemon of its own for tests. The constructor writes a system-type configuration into
 * directory(), starts the daemon under setpriv in its own process group and reads the address it
 * prints from a pipe. It then points DBUS_SYSTEM_BUS_ADDRESS at that address; the destructor puts
 * back the previous value, but only when the variable still names this bus. Beside the bus:
 * runCommand runs a program and captures its output under a timeout; asUser builds a setpriv
 * command line that runs a program as another user; ensureClientGroup and ensureClientGroupMember
 * create the client group and its members with groupadd, useradd and usermod.
 */
#include "PrivateBus.h"

#include "ChildProcess.h"
#include "PowerHelperConstants.h"
#include "Spawn.h"
#include "UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace zelvo::testbus {
namespace {

using Clock = std::chrono::steady_clock;

std::string shippedPolicyElement(bool wanted) {
    // ZELVO_SHIPPED_BUS_POLICY is a string literal joined to the element text when this compiles;
    // the result is empty when the policy is not wanted.
    return wanted ? "  <include>" ZELVO_SHIPPED_BUS_POLICY "</include>\n" : "";
}

// Element order: listen socket, authentication, optional service folder, the default policy,
// include folders, the shipped policy, and the raw extraConfiguration last. The default policy
// lets no one own a name or send method calls, apart from calls to the bus driver (minus the few
// members it denies), so every service name needs further policy from the later elements.
std::string configuration(const std::filesystem::path& socket, const PrivateBusOptions& options) {
    std::string text =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>system</type>\n"
        "  <listen>unix:path=" +
        socket.string() +
        "</listen>\n"
        "  <auth>EXTERNAL</auth>\n";
    if (options.serviceDirectory) {
        text += "  <servicedir>" + options.serviceDirectory->string() + "</servicedir>\n";
    }
    text += R"(  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Properties"/>
    <deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"
          send_member="UpdateActivationEnvironment"/>
    <deny send_destination="org.freedesktop.DBus"
          send_interface="org.freedesktop.DBus.Debug.Stats"/>
    <deny send_destination="org.freedesktop.DBus"
          send_interface="org.freedesktop.systemd1.Activator"/>
  </policy>
)";
    for (const auto& folder : options.includeDirectories) {
        text += "  <includedir>" + folder.string() + "</includedir>\n";
    }
    text += shippedPolicyElement(options.shippedPolicy);
    // Inserted verbatim before the closing tag, so it must be well-formed busconfig XML.
    text += options.extraConfiguration;
    text += "\n</busconfig>\n";
    return text;
}

std::optional<passwd> lookUpUser(const std::string& name, std::vector<char>& buffer) {
    passwd entry{};
    passwd* found = nullptr;
    // The passwd string fields point into buffer, so the caller keeps buffer alive as long as it
    // uses the returned entry; 64 KiB is the size tried, with no retry.
    buffer.assign(1 << 16, '\0');
    // A lookup error and an unknown user both give nullopt.
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return std::nullopt;
    }
    return entry;
}

std::optional<gid_t> clientGroupId() {
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(1 << 16);
    const std::string name(PowerHelperConstants::clientGroup);
    if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return std::nullopt;
    }
    // Only the id is returned, so the local buffer may go.
    return entry.gr_gid;
}

bool inClientGroup(const passwd& user, gid_t clientGroup) {
    std::vector<gid_t> groups(256);
    int count = static_cast<int>(groups.size());
    // When the array is too small, getgrouplist returns -1 and sets count to the number needed;
    // the array is resized and asked once more.
    if (::getgrouplist(user.pw_name, user.pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(user.pw_name, user.pw_gid, groups.data(), &count) < 0) {
            return false;
        }
    }
    // Trimming to the real count keeps the zero-filled unused slots from matching group 0.
    groups.resize(static_cast<std::size_t>(count));
    return std::find(groups.begin(), groups.end(), clientGroup) != groups.end();
}

} // namespace

PrivateBus::PrivateBus(PrivateBusOptions options) {
    try {
        if (options.shippedPolicy) {
            // The policy names the group; the bus resolves it once, when it reads the policy.
            ensureClientGroup();
        }
        const auto configPath = directory() / "bus.conf";
        {
            std::ofstream file(configPath);
            file << configuration(directory() / "bus.socket", options);
            // The flush check catches a short write; the file closes at the end of this block,
            // before the daemon is started and reads it.
            if (!file.flush()) {
                throw std::runtime_error("Cannot write " + configPath.string());
            }
        }

        Pipe address = makePipe();
        SpawnFileActions actions;
        // With --print-address, the daemon writes its address as one line on standard output,
        // which goes into this pipe.
        actions.dupTo(address.write.get(), STDOUT_FILENO);
        SpawnAttributes attributes;
        attributes.defaultSignals();
        attributes.ownProcessGroup();
        pid_ = spawnProcess(killedWithParent({"dbus-daemon", "--nofork", "--print-address",
                                              "--config-file=" + configPath.string()}),
                            true, &actions, &attributes);
        // Closing this process's write end means that if the daemon dies, readLine sees end of
        // file and throws instead of waiting out its whole bound.
        address.write.reset();

        try {
            address_ = readLine(address.read.get(), std::chrono::seconds(10));
        } catch (const std::runtime_error& error) {
            throw std::runtime_error(std::string("dbus-daemon printed no address: ") +
                                     error.what());
        }

        if (const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
            previousAddress_ = previous;
        }
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    } catch (...) {
        // A constructor that throws gets no destructor call, so this block kills the group and
        // reaps the daemon itself; pid_ is positive only once the spawn succeeded.
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            reap(pid_);
        }
        throw;
    }
}

PrivateBus::~PrivateBus() {
    // Normal path: SIGTERM to the group, up to 5 s for the daemon to end, then SIGKILL for what is
    // left and a reap.
    if (!reaped_) {
        ::kill(-pid_, SIGTERM);
        waitForExitKeepingPid(pid_, std::chrono::seconds(5));
        // The group id stays reserved while the bus is unreaped, so this cannot hit a stranger.
        ::kill(-pid_, SIGKILL);
        reap(pid_);
    } else {
        // The bus is gone; what it activated is signalled by its process group id only while
        // some member still keeps that group alive.
        ::kill(-pid_, SIGKILL);
    }
    // A bus made after this one owns the variable now.
    const char* current = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Compares contents, not pointers, against this bus's address.
    if (current != nullptr && current == address_) {
        if (previousAddress_) {
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previousAddress_->c_str(), 1);
        } else {
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        }
    }
}

// Kills the daemon alone, not its group, so processes it started keep running; reaped_ turns later
// calls into no-ops and sends the destructor down its other branch.
void PrivateBus::killBus() {
    if (reaped_) {
        return;
    }
    ::kill(pid_, SIGKILL);
    reap(pid_);
    reaped_ = true;
}

// A mandatory-context policy, which D-Bus applies above all other contexts; for a name "a.b" it
// allows sending to "a.b" from anyone.
std::string PrivateBus::allowEveryoneToCall(std::string_view busName) {
    return "  <policy context=\"mandatory\">\n    <allow send_destination=\"" +
           std::string(busName) + "\"/>\n  </policy>\n";
}

CommandResult runCommand(const std::vector<std::string>& argv, double timeoutSeconds) {
    Pipe out = makePipe();
    Pipe err = makePipe();
    SpawnFileActions actions;
    actions.dupTo(out.write.get(), STDOUT_FILENO);
    actions.dupTo(err.write.get(), STDERR_FILENO);
    SpawnAttributes attributes;
    attributes.defaultSignals();
    const pid_t pid = spawnProcess(argv, true, &actions, &attributes);
    // This process must drop its own write ends, or the reads below would never see end of file.
    out.write.reset();
    err.write.reset();

    CommandResult result;
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(static_cast<long>(timeoutSeconds * 1000));
    bool killed = false;
    // A stream that reaches end of file is reset to -1, so the loop ends once both have closed.
    while (out.read.get() >= 0 || err.read.get() >= 0) {
        pollfd fds[2] = {{out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // SIGKILL is sent once; after that, each poll waits at most 1 s for the pipes to close.
        if (left.count() <= 0 && !killed) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        // poll skips an entry whose descriptor is negative, so a stream that is already closed
        // needs no special case.
        if (::poll(fds, 2, killed ? 1000 : static_cast<int>(left.count())) < 0 && errno != EINTR) {
            break;
        }
        UniqueFd* streams[2] = {&out.read, &err.read};
        std::string* sinks[2] = {&result.standardOutput, &result.standardError};
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR count too, so that the read can return 0 and close the stream.
            if (streams[i]->get() < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(streams[i]->get(), buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                streams[i]->reset();
            }
        }
    }
    // A child killed at the deadline reports 137.
    result.exitStatus = reap(pid);
    return result;
}

namespace {

// rwxr-xr-x: the owner may do anything, everyone else may read and run.
constexpr auto everyoneMayRun =
    std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
    std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
    std::filesystem::perms::others_exec;

// Copies of executables that every user can run, in one folder of this process's own under the
// temporary directory; removed when the process ends normally.
class ReachableCopies {
public:
    // One copy for each source path, reused on later calls. The index prefix keeps two programs
    // with the same file name apart: /a/tool and /b/tool become 0-tool and 1-tool. The folder is
    // created on the first call, and the mutex serialises callers on different threads.
    std::string of(const std::string& executable) {
        const std::lock_guard lock(mutex_);
        if (const auto found = copies_.find(executable); found != copies_.end()) {
            return found->second;
        }
        if (!folder_) {
            folder_.emplace("zelvo-as-user");
        }
        const auto copy = folder_->path() / (std::to_string(copies_.size()) + "-" +
                                             std::filesystem::path(executable).filename().string());
        // The throwing overloads are used, so a failed copy or permission change raises
        // std::filesystem::filesystem_error.
        std::filesystem::copy_file(executable, copy);
        std::filesystem::permissions(copy, everyoneMayRun);
        return copies_.emplace(executable, copy.string()).first->second;
    }

private:
    std::mutex mutex_;
    std::optional<TemporaryFolder> folder_;
    std::map<std::string, std::string> copies_;
};

ReachableCopies reachableCopies;

} // namespace

// For a user with uid 1001 and gid 1001, {"/build/prog", "-v"} becomes {"setpriv", "--reuid=1001",
// "--regid=1001", "--init-groups", "--", "<copy>/0-prog", "-v"}.
std::vector<std::string> asUser(const std::string& userName, std::vector<std::string> argv) {
    std::vector<char> buffer;
    const auto user = lookUpUser(userName, buffer);
    if (!user) {
        throw std::runtime_error("Unknown user " + userName);
    }
    // A program of the build tree lies in the checkout, which the user may have no way into.
    if (!argv.empty() && std::filesystem::path(argv[0]).is_absolute()) {
        argv[0] = reachableCopies.of(argv[0]);
    }
    // --init-groups loads the user's supplementary groups, so membership that
    // ensureClientGroupMember granted applies to the program.
    std::vector<std::string> command = {"setpriv", "--reuid=" + std::to_string(user->pw_uid),
                                        "--regid=" + std::to_string(user->pw_gid), "--init-groups",
                                        "--"};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

gid_t ensureClientGroup() {
    if (const auto existing = clientGroupId()) {
        return *existing;
    }
    // Its result is used only for the error text when the group still cannot be found afterwards.
    const auto made =
        runCommand({"groupadd", "--system", std::string(PowerHelperConstants::clientGroup)});
    // Another process may have made it meanwhile: the lookup decides.
    if (const auto existing = clientGroupId()) {
        return *existing;
    }
    throw std::runtime_error("groupadd failed: " + made.standardError);
}

// Creates the user as a system account with no home folder and a nologin shell, already in the
// group. A user who exists but is not in the group is appended with usermod. Returns the user's
// uid.
uid_t ensureClientGroupMember(const std::string& userName) {
    const gid_t group = ensureClientGroup();
    const std::string groupName(PowerHelperConstants::clientGroup);
    std::vector<char> buffer;
    auto user = lookUpUser(userName, buffer);
    if (!user) {
        const auto made = runCommand({"useradd", "--system", "--no-create-home", "--shell",
                                      "/usr/sbin/nologin", "--groups", groupName, userName});
        // The same buffer is reused, replacing the failed lookup's contents.
        user = lookUpUser(userName, buffer);
        if (!user) {
            throw std::runtime_error("useradd failed: " + made.standardError);
        }
    }
    if (!inClientGroup(*user, group)) {
        const auto added = runCommand({"usermod", "--append", "--groups", groupName, userName});
        // inClientGroup asks the group database afresh, so this check sees the change usermod
        // made.
        if (!inClientGroup(*user, group)) {
            throw std::runtime_error("usermod failed: " + added.standardError);
        }
    }
    return user->pw_uid;
}

} // namespace zelvo::testbus
