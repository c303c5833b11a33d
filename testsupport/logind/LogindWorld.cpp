#include "LogindWorld.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace zelvo::logindworld {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* logindPath = "/lib/systemd/systemd-logind";
constexpr const char* polkitdPath = "/usr/lib/polkit-1/polkitd";
constexpr const char* login1Name = "org.freedesktop.login1";
// Generous: a loaded machine or a sanitizer build starts these slowly.
constexpr auto startBound = std::chrono::seconds(30);

// Mounts the world's view in the new namespace, says so, and keeps the namespace alive.
constexpr const char* namespaceScript = R"(set -e
mount -t tmpfs -o mode=0755 tmpfs /run/systemd
mkdir -p /run/systemd/logind.conf.d
mount --bind "$1" /sys/power/state
if [ -n "$2" ]; then mount --bind "$2" /etc/polkit-1/rules.d; fi
echo ready
exec sleep infinity >/dev/null)";

// Lets the suspending user suspend when nothing stands against it; overriding a lock
// (suspend-ignore-inhibit) is left to the default: an administrator's password.
constexpr const char* polkitRule = R"(polkit.addRule(function(action, subject) {
    if ((action.id == "org.freedesktop.login1.suspend" ||
         action.id == "org.freedesktop.login1.suspend-multiple-sessions") &&
        subject.user == "zelvo-suspender") {
        return polkit.Result.YES;
    }
});
)";

// What UPower's own policy file says, for a world whose distribution may not ship it.
constexpr const char* upowerPolicy = R"(  <policy user="root">
    <allow own="org.freedesktop.UPower"/>
  </policy>
  <policy context="default">
    <allow send_destination="org.freedesktop.UPower"/>
  </policy>
)";

// Reads a whole file for error messages; an unopened stream inserts no characters, so the result
// is then empty.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The lines a stand-in recorded; none when it recorded nothing yet.
std::vector<std::string> readLines(const std::filesystem::path& path) {
    // Keeps the recorded order; a file that does not exist yet gives an empty vector.
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Truncates any existing file; a failed flush, for example a missing folder, throws instead of
// leaving the file silently short.
void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    if (!file.flush()) {
        throw std::runtime_error("Cannot write " + path.string());
    }
}

// A client connection to the world's bus, closed when it goes.
class Connection {
public:
    // Each step runs only if the previous one succeeded, so r holds the first failure.
    // sd_bus_set_bus_client makes the start send Hello, which is needed before calling bus methods
    // such as NameHasOwner.
    explicit Connection(const std::string& address) {
        int r = sd_bus_new(&bus_);
        if (r >= 0) {
            r = sd_bus_set_address(bus_, address.c_str());
        }
        if (r >= 0) {
            r = sd_bus_set_bus_client(bus_, 1);
        }
        if (r >= 0) {
            r = sd_bus_start(bus_);
        }
        if (r < 0) {
            // Releases the half-built bus before throwing, since a throwing constructor never runs
            // the destructor.
            sd_bus_unref(bus_);
            throw std::runtime_error("Cannot connect to " + address + ": " + std::strerror(-r));
        }
    }
    // Flushes queued outgoing messages before closing, so a call sent without waiting for its
    // reply is not dropped.
    ~Connection() { sd_bus_flush_close_unref(bus_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Calls member on login1's manager (or the bus driver) and returns the reply.
    std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)>
    call(const char* destination, const char* path, const char* interface, const char* member,
         const char* signature = nullptr, const char* argument = nullptr) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        // The varargs form needs a signature, so a call without arguments omits both signature and
        // argument; the optional API accepts at most one string-like argument.
        const int r = signature == nullptr
                          ? sd_bus_call_method(bus_, destination, path, interface, member, &error,
                                               &reply, nullptr)
                          : sd_bus_call_method(bus_, destination, path, interface, member, &error,
                                               &reply, signature, argument);
        if (r < 0) {
            // Prefers the D-Bus error's own text, e.g. an access-denied message, and falls back to
            // the errno text for transport failures.
            const std::string message =
                std::string(member) + ": " + (error.message ? error.message : std::strerror(-r));
            sd_bus_error_free(&error);
            throw std::runtime_error(message);
        }
        // The caller owns the reply; it is unreferenced when the returned pointer goes.
        return {reply, sd_bus_message_unref};
    }

    [[nodiscard]] sd_bus* get() const noexcept { return bus_; }

    // Asks the bus driver itself rather than watching NameOwnerChanged, so a caller that polls
    // needs no match rules.
    bool hasOwner(const char* name) {
        auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "NameHasOwner", "s", name);
        int owned = 0;
        sd_bus_message_read(reply.get(), "b", &owned);
        return owned != 0;
    }

private:
    sd_bus* bus_ = nullptr;
};

void check(int r, const char* what) {
    if (r < 0) {
        throw std::runtime_error(std::string(what) + ": " + std::strerror(-r));
    }
}

// Waits until name has (or, with owned false, has no) owner; fails early when process, which
// should own it, has ended.
void waitForName(const std::string& address, const char* name, bool owned,
                 const testbus::ChildProcess* process, const std::filesystem::path& log) {
    // One connection serves every poll; each round costs one NameHasOwner call and a 20 ms sleep,
    // which gives roughly 1500 rounds before the 30 s bound.
    const auto deadline = Clock::now() + startBound;
    Connection connection(address);
    while (connection.hasOwner(name) != owned) {
        // Checked before the deadline so a daemon that crashes on start is reported at once with
        // its log instead of after 30 s.
        if (process != nullptr && process->hasExited()) {
            throw std::runtime_error(std::string("The owner of ") + name + " ended; it logged:\n" +
                                     readFile(log));
        }
        if (Clock::now() >= deadline) {
            throw std::runtime_error(
                std::string(name) + (owned ? " got no owner" : " kept its owner") + " within " +
                std::to_string(startBound.count()) + " s; its log:\n" + readFile(log));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Strips only trailing newlines and spaces, e.g. "Permission denied \n" becomes "Permission
// denied".
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

} // namespace

std::optional<std::string> LogindWorld::unavailableReason(const LogindWorldOptions& options) {
    // The static's initializer runs once per process, so the root, binary and namespace checks are
    // cached; the polkit checks below depend on options and run on every call.
    static const std::optional<std::string> common = []() -> std::optional<std::string> {
        if (::geteuid() != 0) {
            return "not root";
        }
        if (::access(logindPath, X_OK) != 0) {
            return std::string("no ") + logindPath;
        }
        if (!std::filesystem::is_directory("/run/systemd")) {
            return "no /run/systemd to mount over";
        }
        if (!std::filesystem::exists("/sys/power/state")) {
            return "no /sys/power/state to mount over";
        }
        try {
            // A trial that mounts tmpfs on /run/systemd inside a throwaway private namespace
            // proves that unshare and mount both work; the namespace ends with the command, so the
            // host's /run/systemd is untouched.
            const auto tried =
                testbus::runCommand({"unshare", "-m", "--propagation", "private", "mount", "-t",
                                     "tmpfs", "tmpfs", "/run/systemd"});
            if (tried.exitStatus != 0) {
                return "unshare -m failed: " + trimmed(tried.standardError);
            }
        } catch (const std::exception& error) {
            return std::string("unshare -m failed: ") + error.what();
        }
        return std::nullopt;
    }();
    if (common) {
        return common;
    }
    if (options.polkit && ::access(polkitdPath, X_OK) != 0) {
        return std::string("no ") + polkitdPath;
    }
    if (options.polkit && !std::filesystem::is_directory("/etc/polkit-1/rules.d")) {
        return "no /etc/polkit-1/rules.d to mount over";
    }
    return std::nullopt;
}

std::string LogindWorld::ensureSuspendingUser() {
    testbus::ensureClientGroupMember(suspendingUser);
    return suspendingUser;
}

// bus_ is built from options_.serviceDirectory, which works only because options_ is declared
// before bus_ and so is initialized first; directory_ in turn needs bus_.
LogindWorld::LogindWorld(LogindWorldOptions options)
    : options_(std::move(options)),
      bus_(testbus::PrivateBusOptions{.serviceDirectory = options_.serviceDirectory,
                                      .includeDirectories = {"/usr/share/dbus-1/system.d"},
                                      .extraConfiguration = upowerPolicy}),
      directory_(bus_.directory() / "world") {
    if (const auto reason = unavailableReason(options_)) {
        throw std::runtime_error("No logind world here: " + *reason);
    }
    std::filesystem::create_directory(directory_);
    std::filesystem::permissions(directory_, std::filesystem::perms(0755));
    // This file is bind-mounted over /sys/power/state in the namespace, so logind reads these
    // sleep states instead of the host's.
    writeFile(directory_ / "power-state", "freeze mem\n");
    // Stays empty without polkit, and the script's empty $2 then skips the rules-folder bind
    // mount.
    std::string rules;
    if (options_.polkit) {
        const auto folder = directory_ / "polkit-rules";
        std::filesystem::create_directory(folder);
        std::filesystem::permissions(folder, std::filesystem::perms(0755));
        writeFile(folder / "50-zelvo-world.rules", polkitRule);
        rules = folder.string();
    }

    auto ready = testbus::makePipe();
    const auto namespaceLog = directory_ / "namespace.log";
    // The script gets the power-state path as $1 and the rules folder as $2; the extra "sh" fills
    // $0.
    namespaceKeeper_ =
        testbus::ChildProcess({"unshare", "-m", "--propagation", "private", "sh", "-c",
                               namespaceScript, "sh", (directory_ / "power-state").string(), rules},
                              namespaceLog, ready.write.get());
    // Dropping this process's write end lets the read end reach end of file once the child's
    // copies close, e.g. when the script fails before echoing "ready", instead of waiting the full
    // bound.
    ready.write.reset();
    try {
        (void)testbus::readLine(ready.read.get(), startBound);
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(std::string("The mount namespace did not come up (") +
                                 error.what() + "); it logged:\n" + readFile(namespaceLog));
    }

    // Before logind, which subscribes to the service manager as it starts.
    startSystemd1();
    if (options_.polkit) {
        startPolkit();
    }
    if (options_.upower) {
        startUPower();
    }
    if (options_.standIn) {
        setStandInScenario(*options_.standIn);
    }
    startLogin1();
}

LogindWorld::~LogindWorld() = default;

void LogindWorld::startSystemd1() {
    const auto log = directory_ / "systemd1.log";
    // Runs outside the namespace; it writes each unit it is asked to start to started-units, which
    // startedUnits reads back.
    systemd1_ = testbus::ChildProcess(
        {ZELVO_SYSTEMD1_STANDIN_PATH, (directory_ / "started-units").string()}, log);
    waitForName(busAddress(), "org.freedesktop.systemd1", true, &systemd1_, log);
}

void LogindWorld::startPolkit() {
    // polkitd reads its rules from fixed folders only; the namespace shows it a private one.
    const auto log = directory_ / "polkit.log";
    // Enters the keeper's mount namespace, so polkitd reads the world's rules folder bound over
    // /etc/polkit-1/rules.d.
    polkit_ = testbus::ChildProcess({"nsenter", "-t", std::to_string(namespaceKeeper_.pid()), "-m",
                                     "--", polkitdPath, "--no-debug"},
                                    log);
    waitForName(busAddress(), "org.freedesktop.PolicyKit1", true, &polkit_, log);
}

void LogindWorld::startUPower(std::uint32_t state, std::uint32_t warningLevel, double percentage) {
    const auto log = directory_ / "upower.log";
    std::ostringstream shown;
    // Default stream formatting gives up to six significant digits, e.g. 80 becomes "80" and 12.5
    // becomes "12.5".
    shown << percentage;
    upower_ = testbus::ChildProcess({ZELVO_UPOWER_STANDIN_PATH, std::to_string(state),
                                     std::to_string(warningLevel), shown.str()},
                                    log);
    waitForName(busAddress(), "org.freedesktop.UPower", true, &upower_, log);
}

void LogindWorld::stopUPower() {
    upower_.stop();
    // No process is passed because it has already been stopped; the log path is used only in the
    // timeout message.
    waitForName(busAddress(), "org.freedesktop.UPower", false, nullptr, directory_ / "upower.log");
}

void LogindWorld::startLogin1() {
    // Returning early makes a second start harmless; restartLogin1 stops first, so it always
    // starts a fresh process.
    if (login1_.started()) {
        return;
    }
    const auto log = directory_ / "login1.log";
    if (options_.standIn) {
        login1_ =
            testbus::ChildProcess({ZELVO_LOGIN1_STANDIN_PATH, (directory_ / "scenario").string(),
                                   (directory_ / "login1-calls").string()},
                                  log);
    } else {
        login1_ = testbus::ChildProcess(
            {"nsenter", "-t", std::to_string(namespaceKeeper_.pid()), "-m", "--", logindPath}, log);
    }
    waitForName(busAddress(), login1Name, true, &login1_, log);
}

void LogindWorld::stopLogin1() {
    login1_.stop();
    waitForName(busAddress(), login1Name, false, nullptr, directory_ / "login1.log");
}

void LogindWorld::restartLogin1() {
    stopLogin1();
    startLogin1();
}

std::vector<Inhibitor> LogindWorld::listInhibitors() const {
    Connection connection(busAddress());
    auto reply = connection.call(login1Name, "/org/freedesktop/login1",
                                 "org.freedesktop.login1.Manager", "ListInhibitors");
    std::vector<Inhibitor> rows;
    // The reply is an array of (ssssuu) structs: what, who, why, mode, uid, pid.
    check(sd_bus_message_enter_container(reply.get(), 'a', "(ssssuu)"), "ListInhibitors reply");
    for (;;) {
        const char* fields[4] = {};
        Inhibitor row;
        // The strings point into the reply, so they are copied into the row before the next read;
        // a return of 0 means the array has ended.
        const int r = sd_bus_message_read(reply.get(), "(ssssuu)", &fields[0], &fields[1],
                                          &fields[2], &fields[3], &row.uid, &row.pid);
        check(r, "ListInhibitors row");
        if (r == 0) {
            break;
        }
        row.what = fields[0];
        row.who = fields[1];
        row.why = fields[2];
        row.mode = fields[3];
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string LogindWorld::blockInhibited() const {
    Connection connection(busAddress());
    sd_bus_error error = SD_BUS_ERROR_NULL;
    char* value = nullptr;
    const int r = sd_bus_get_property_string(
        connection.get(), login1Name, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        "BlockInhibited", &error, &value);
    if (r < 0) {
        const std::string message =
            std::string("BlockInhibited: ") + (error.message ? error.message : std::strerror(-r));
        sd_bus_error_free(&error);
        throw std::runtime_error(message);
    }
    // sd-bus hands over a malloc'd string, copied here and then freed with free.
    std::string text = value;
    std::free(value);
    return text;
}

std::vector<std::string> LogindWorld::startedUnits() const {
    return readLines(directory_ / "started-units");
}

std::string LogindWorld::suspendAs(const std::string& userName) const {
    // Runs busctl as userName, so polkit judges that user's credentials; the argument false asks
    // for a non-interactive suspend, so no password prompt can block.
    const auto result = testbus::runCommand(
        testbus::asUser(userName, {"busctl", "--address=" + busAddress(), "call", login1Name,
                                   "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                   "Suspend", "b", "false"}));
    if (result.exitStatus == 0) {
        return "";
    }
    std::string message = trimmed(result.standardError);
    constexpr std::string_view prefix = "Call failed: ";
    // Strips busctl's own prefix, e.g. "Call failed: Access denied" becomes "Access denied".
    if (message.rfind(prefix, 0) == 0) {
        message.erase(0, prefix.size());
    }
    // A failure with no error text still returns non-empty, since "" means the suspend was
    // accepted.
    return message.empty() ? "busctl exited with " + std::to_string(result.exitStatus) : message;
}

void LogindWorld::setStandInScenario(const std::string& scenario) {
    // Replaced whole, so the stand-in never reads half a name.
    const auto path = directory_ / "scenario";
    // The temporary file sits beside the target, so the rename stays on one filesystem and
    // replaces the file in one step.
    writeFile(path.string() + ".new", scenario + "\n");
    std::filesystem::rename(path.string() + ".new", path);
}

void LogindWorld::restartLogin1After(const std::string& script, const char* step) {
    // logind is stopped first so it cannot rewrite its records while the script edits them; if the
    // script fails, login1 is left stopped.
    stopLogin1();
    const auto changed = testbus::runCommand(
        {"nsenter", "-t", std::to_string(namespaceKeeper_.pid()), "-m", "--", "sh", "-c", script});
    if (changed.exitStatus != 0) {
        throw std::runtime_error(std::string(step) + ": " + changed.standardError);
    }
    startLogin1();
}

void LogindWorld::restartLogin1ForgettingLocks() {
    // With no records the glob stays literal, and rm -f ignores the missing name.
    restartLogin1After("rm -f /run/systemd/inhibit/*",
                       "Cannot remove logind's records of its locks");
}

void LogindWorld::restartLogin1KeepingOnly(const std::string& what) {
    // The records are the regular files; each lock's reference beside them is a FIFO.
    restartLogin1After("for record in /run/systemd/inhibit/*; do [ -f \"$record\" ] || continue; "
                       "sed -i 's/^WHAT=.*/WHAT=" +
                           what + "/' \"$record\"; done",
                       "Cannot narrow logind's records of its locks");
}

void LogindWorld::setLid(bool closed, bool docked) {
    Connection connection(busAddress());
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(connection.get(), login1Name, "/org/freedesktop/login1",
                                     "com.zelvo.Test.Login1", "SetLid", &error, nullptr, "bb",
                                     static_cast<int>(closed), static_cast<int>(docked));
    // The message is built before the error is freed, because freeing clears error.message.
    const std::string message = error.message ? error.message : std::strerror(-r);
    sd_bus_error_free(&error);
    if (r < 0) {
        throw std::runtime_error("SetLid: " + message);
    }
}

std::vector<std::string> LogindWorld::login1Calls() const {
    // Records from login1-standin, which the real logind never writes, so the result is empty when
    // running the real daemon.
    return readLines(directory_ / "login1-calls");
}

void LogindWorld::setBattery(std::uint32_t state, std::uint32_t warningLevel, double percentage) {
    Connection connection(busAddress());
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // Reaches upower-standin's test interface on its display device, with state, warning level and
    // percentage as "uud".
    const int r =
        sd_bus_call_method(connection.get(), "org.freedesktop.UPower",
                           "/org/freedesktop/UPower/devices/DisplayDevice", "com.zelvo.Test.UPower",
                           "SetBattery", &error, nullptr, "uud", state, warningLevel, percentage);
    const std::string message = error.message ? error.message : std::strerror(-r);
    sd_bus_error_free(&error);
    if (r < 0) {
        throw std::runtime_error("SetBattery: " + message);
    }
}

void LogindWorld::setUPowerLid(bool closed) {
    Connection connection(busAddress());
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // Sets upower-standin's lid through the test interface on the UPower manager object rather
    // than the display device.
    const int r = sd_bus_call_method(
        connection.get(), "org.freedesktop.UPower", "/org/freedesktop/UPower",
        "com.zelvo.Test.UPower", "SetLidIsClosed", &error, nullptr, "b", static_cast<int>(closed));
    const std::string message = error.message ? error.message : std::strerror(-r);
    sd_bus_error_free(&error);
    if (r < 0) {
        throw std::runtime_error("SetLidIsClosed: " + message);
    }
}

} // namespace zelvo::logindworld
