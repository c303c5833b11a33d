// zelvo-power: asks the power helper to keep the machine awake with its lid closed.
//
// Exit status: 0 success, 1 the helper answered with a failure (or a local failure), 2 usage
// error, 3 the helper cannot be reached. keep-awake with a command exits with the command's status.

#include "KeepAwakePolicy.h"
#include "KeepAwakeRenewal.h"
#include "KeepAwakeSupervisor.h"
#include "PowerHelperClient.h"
#include "PowerHelperConstants.h"
#include "WriteAll.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace zelvo;
namespace Constants = PowerHelperConstants;

// Exit codes returned by main, which maps each caught exception type to one of them; keep-awake
// instead returns whatever its supervisor's run() returns.
constexpr int exitSuccess = 0;
constexpr int exitFailure = 1;
constexpr int exitUsage = 2;
constexpr int exitUnreachable = 3;

using Args = std::vector<std::string>;

// Thrown by the argument parsers, and re-thrown from the std::invalid_argument that duration
// parsing or supervisor construction raise. main prints its message plus a pointer to --help and
// exits with exitUsage (2).
class UsageError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One write per line, so that lines from several processes sharing the stream do not interleave.
void printError(const std::string& message) {
    (void)writeAll(STDERR_FILENO, "zelvo-power: " + message + "\n");
}

// Printed for "help", "--help" or "-h" as the command; each subcommand has its own text, shown
// when it finds a help flag.
const char* const toolHelp = R"(Usage: zelvo-power COMMAND [OPTIONS]

Keeps the machine awake with its lid closed, through the power helper daemon.

Commands:
  status [--json]         show what the helper holds
  hold [SECONDS]          hold for one lease (default 60 s, the helper grants at most 60)
  release                 release the hold
  keep-awake [COMMAND...] hold while a command or process runs, renewing the lease

Run 'zelvo-power COMMAND --help' for a command's options, 'zelvo-power --version' for the
version.
Exit status: 0 success, 1 the helper reported a failure, 2 usage error,
3 the helper cannot be reached.
)";

const char* const statusHelp = R"(Usage: zelvo-power status [--json]

Shows the helper's version, whether it holds SleepDisabled, the value of SleepDisabled
(-1 when it could not be read), the seconds left on the lease and the read error, if any.

  --json   print the fields as one JSON object; errorMessage only when present
)";

const char* const holdHelp = R"(Usage: zelvo-power hold [SECONDS]

Asks the helper to hold SleepDisabled for SECONDS (a positive whole number, default 60; the
helper grants at most 60). The hold ends by itself unless it is renewed.
)";

const char* const releaseHelp = R"(Usage: zelvo-power release

Ends this caller's hold, and the holds of callers that have gone. SleepDisabled goes back to 0
once no other live caller holds it (root ends every hold with systemctl stop zelvo-power-helper).
)";

const char* const keepAwakeHelp = R"(Usage: zelvo-power keep-awake [OPTIONS] [--] COMMAND [ARGS...]
       zelvo-power keep-awake [OPTIONS] --pid PID
       zelvo-power keep-awake [OPTIONS]

Holds SleepDisabled and renews the lease every 15 seconds until COMMAND (run as a child)
ends, process PID ends, or a signal arrives; then releases the hold. Without a command or
PID it holds until it is interrupted. A signal is passed on to COMMAND, which is waited for.
A failed renewal is reported and retried at the next interval. Whatever ends it, short of
SIGKILL, releases first.

Options:
  --for DURATION           stop keeping awake after DURATION: whole numbers with h, m, s,
                           for example 90m, 2h, 45s or 1h30m
  --battery-floor PERCENT  stop once the battery, discharging, is at PERCENT or below
  --stop-when-unplugged    stop once the machine runs on battery
  --pid PID                keep awake until process PID ends

It also stops when the battery, discharging, is critically low. On a stop it releases at
once and says why; COMMAND runs on to its end, and is waited for.

Exit status: COMMAND's own (128 + the signal number if a signal ended it; 127 when it cannot
be found, 126 when it cannot be run). Without a command: 0, or as for the other commands
when the helper refuses or cannot be reached.
)";

// Help always goes to stdout and counts as success. A failed write only shows up in main's final
// fflush, which then turns the status into exitFailure.
int printHelp(const char* text) {
    std::fputs(text, stdout);
    return exitSuccess;
}

bool isHelp(const std::string& arg) {
    return arg == "--help" || arg == "-h";
}

// A battery floor: a whole percentage from 1 to 100, with or without a trailing "%".
int parsePercent(const std::string& text) {
    // A trailing "%" is stripped before parsing, so "20%" and "20" both give 20. A lone "%" leaves
    // nothing to parse and is rejected.
    const std::string_view digits =
        text.ends_with('%') ? std::string_view(text).substr(0, text.size() - 1) : text;
    int value = 0;
    const auto* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, value);
    // stop != end rejects trailing text such as "20x". from_chars accepts no leading '+' or
    // whitespace, so "+20" and " 20" fail too. The range check rejects 0 and 101.
    if (digits.empty() || error != std::errc{} || stop != end || value < 1 || value > 100) {
        throw UsageError("PERCENT must be a whole number from 1 to 100, not '" + text + "'");
    }
    return value;
}

// Parses into int64 so large PIDs can be range-checked by the caller; a value past int64 gives
// result_out_of_range and is rejected. "-5" parses but fails value <= 0, and "10s" fails stop !=
// end. `what` names the field in the message.
std::int64_t parsePositive(const std::string& text, const char* what) {
    std::int64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc{} || stop != end || value <= 0) {
        throw UsageError(std::string(what) + " must be a positive whole number, not '" + text +
                         "'");
    }
    return value;
}

// Everything from index `from` on is unexpected, but only the first such argument is named, e.g.
// "hold 30 40" reports '40'.
void rejectExtra(const Args& args, std::size_t from) {
    if (args.size() > from) {
        throw UsageError("unexpected argument '" + args[from] + "'");
    }
}

// ---- status ----

struct StatusOptions {
    bool json = false;
};

// A help flag anywhere wins, even after --json. --json may repeat harmlessly; any other word is a
// usage error. nullopt means "print help".
std::optional<StatusOptions> parseStatus(const Args& args) {
    StatusOptions options;
    for (const auto& arg : args) {
        if (isHelp(arg)) {
            return std::nullopt;
        }
        if (arg != "--json") {
            throw UsageError("unexpected argument '" + arg + "'");
        }
        options.json = true;
    }
    return options;
}

// The JSON form uses ordered_json so keys come out in the order written here, not sorted.
// errorMessage is added only when the status carries one.
void printStatus(const HelperStatus& status, bool json) {
    if (json) {
        nlohmann::ordered_json object{
            {"helperVersion", status.helperVersion()},
            {"heldByHelper", status.heldByHelper()},
            {"systemSleepDisabled", status.systemSleepDisabled()},
            {"leaseSecondsRemaining", status.leaseSecondsRemaining()},
        };
        if (status.errorMessage()) {
            object["errorMessage"] = *status.errorMessage();
        }
        // Text from the daemon need not be valid UTF-8; replace rather than fail.
        const auto text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        std::printf("%s\n", text.c_str());
        return;
    }
    std::printf("Helper version:   %s\n", status.helperVersion().c_str());
    std::printf("Held by helper:   %s\n", status.heldByHelper() ? "yes" : "no");
    // Cast to long long so the value matches %lld whatever integer type the accessor returns.
    std::printf("SleepDisabled:    %lld\n", static_cast<long long>(status.systemSleepDisabled()));
    std::printf("Lease remaining:  %lld s\n",
                static_cast<long long>(status.leaseSecondsRemaining()));
    if (status.errorMessage()) {
        std::printf("Error:            %s\n", status.errorMessage()->c_str());
    }
}

// The client is only built after parsing succeeds, so a usage error never contacts the helper.
// Failures from status() propagate as exceptions for main to map to an exit code.
int runStatus(const Args& args) {
    const auto options = parseStatus(args);
    if (!options) {
        return printHelp(statusHelp);
    }
    PowerHelperClient client;
    printStatus(client.status(), options->json);
    return exitSuccess;
}

// ---- hold, release ----

int runHold(const Args& args) {
    // Help is recognised only as the first argument; "hold 30 --help" is an extra-argument error.
    // "hold" uses Constants::leaseSeconds and "hold 30" asks for 30.
    if (!args.empty() && isHelp(args[0])) {
        return printHelp(holdHelp);
    }
    rejectExtra(args, 1);
    const auto seconds = args.empty() ? Constants::leaseSeconds : parsePositive(args[0], "SECONDS");
    PowerHelperClient client;
    client.hold(seconds);
    return exitSuccess;
}

int runRelease(const Args& args) {
    if (!args.empty() && isHelp(args[0])) {
        return printHelp(releaseHelp);
    }
    rejectExtra(args, 0);
    PowerHelperClient client;
    client.release();
    return exitSuccess;
}

// ---- keep-awake ----

std::optional<KeepAwakeRequest> parseKeepAwake(const Args& args) {
    KeepAwakeRequest request;
    // The renewal interval comes from the environment variable on every parse;
    // keepAwakeRenewalSeconds receives a null pointer when the variable is unset.
    request.renewalSeconds = keepAwakeRenewalSeconds(std::getenv("ZELVO_POWER_RENEWAL_SECONDS"));
    for (std::size_t at = 0; at < args.size(); ++at) {
        const auto& arg = args[at];
        // Consumes the option's value by advancing `at`, so the loop's ++at then skips it. For
        // ["--for","90m"] at 0 it returns "90m" with at at 1, and the loop moves on to 2. An
        // option given last is a usage error.
        const auto value = [&](const char* what) -> const std::string& {
            if (at + 1 == args.size()) {
                throw UsageError(arg + " needs " + what);
            }
            return args[++at];
        };
        if (isHelp(arg)) {
            return std::nullopt;
        }
        // Options may repeat; each later occurrence overwrites the earlier one.
        if (arg == "--pid") {
            const auto& text = value("a process id");
            const auto pid = parsePositive(text, "PID");
            // Checked before the narrowing cast to pid_t, so a large number is reported rather
            // than wrapped.
            if (pid > INT32_MAX) {
                throw UsageError("PID is out of range: " + text);
            }
            request.pid = static_cast<pid_t>(pid);
        } else if (arg == "--for") {
            try {
                // parseDuration signals bad text with std::invalid_argument, which is turned into
                // a usage error here.
                request.choices.duration = parseDuration(value("a duration"));
            } catch (const std::invalid_argument& error) {
                throw UsageError(error.what());
            }
        } else if (arg == "--battery-floor") {
            request.choices.batteryFloorPercent = parsePercent(value("a percentage"));
        } else if (arg == "--stop-when-unplugged") {
            request.choices.stopWhenUnplugged = true;
        } else if (request.pid) {
            throw UsageError("unexpected argument '" + arg + "'");
        } else if (arg == "--") {
            // Everything after "--" is the command, even words starting with '-'. A trailing "--"
            // leaves the command empty.
            request.command.assign(args.begin() + static_cast<std::ptrdiff_t>(at) + 1, args.end());
            break;
        } else if (arg.starts_with("-")) {
            throw UsageError("unknown option '" + arg + "'");
        } else {
            // The first non-option word starts the command, and the rest is passed on verbatim, so
            // the command's own options are not parsed here.
            request.command.assign(args.begin() + static_cast<std::ptrdiff_t>(at), args.end());
            break;
        }
    }
    return request;
}

int runKeepAwake(const Args& args) {
    auto request = parseKeepAwake(args);
    if (!request) {
        return printHelp(keepAwakeHelp);
    }
    // Held in an optional so only construction sits in the try. An invalid_argument from the
    // constructor becomes a usage error, while one from run() reaches main's std::exception
    // handler and exits 1.
    std::optional<KeepAwakeSupervisor> supervisor;
    try {
        // printError is handed over as the supervisor's reporter, so its messages get the same
        // prefix and one-write-per-line behaviour.
        supervisor.emplace(std::move(*request), printError);
    } catch (const std::invalid_argument& error) {
        throw UsageError(error.what());
    }
    return supervisor->run();
}

int run(const Args& args) {
    if (args.empty()) {
        throw UsageError("no command given");
    }
    const auto& command = args[0];
    // The subcommand name is dropped, so each runner sees only its own arguments from index 0.
    const Args rest(args.begin() + 1, args.end());
    if (isHelp(command) || command == "help") {
        return printHelp(toolHelp);
    }
    // --version accepts no further arguments.
    if (command == "--version") {
        rejectExtra(rest, 0);
        std::printf("zelvo-power %s\n", std::string(Constants::version).c_str());
        return exitSuccess;
    }
    if (command == "status") {
        return runStatus(rest);
    }
    if (command == "hold") {
        return runHold(rest);
    }
    if (command == "release") {
        return runRelease(rest);
    }
    if (command == "keep-awake") {
        return runKeepAwake(rest);
    }
    throw UsageError("unknown command '" + command + "'");
}

} // namespace

int main(int argc, char** argv) {
    // The initial value is never returned as is: every path through the try or a handler assigns
    // status.
    int status = exitFailure;
    try {
        // argv + 1 skips the program name; an empty Args makes run throw "no command given".
        status = run(Args(argv + 1, argv + argc));
    } catch (const UsageError& error) {
        printError(error.what());
        printError("run 'zelvo-power --help' for usage");
        status = exitUsage;
    } catch (const HelperRequestFailed& error) {
        printError(error.what());
        status = exitFailure;
    } catch (const HelperUnreachable& error) {
        printError(error.what());
        status = exitUnreachable;
    } catch (const std::exception& error) {
        printError(error.what());
        status = exitFailure;
    } catch (...) {
        printError("an unexpected failure");
        status = exitFailure;
    }
    // Flushing explicitly catches a write error on stdout, such as a closed pipe or a full disk,
    // that exit would otherwise swallow. It overrides any earlier status with exitFailure, success
    // included.
    if (std::fflush(stdout) != 0) {
        printError(std::string("cannot write the output: ") + std::strerror(errno));
        return exitFailure;
    }
    return status;
}
