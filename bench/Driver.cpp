// zelvo-bench: measures the running daemon against the floors of the work it cannot avoid, in one
// run and interleaved, so that drift of the machine hits every figure alike. Expects a private bus
// in DBUS_SYSTEM_BUS_ADDRESS that may activate both the daemon and the minimal server and lets the
// composed server own its name (see scripts/bench, which sets all of this up). Prints one table
// and writes it as JSON.
//
// Never fails on a figure: it exits with 0 whatever the ratios are, and with 1 only when it could
// not measure (a program missing, a request failing).

#include "ComposedServer.h"
#include "Floors.h"
#include "Measure.h"
#include "MinimalServer.h"
#include "PmsetStandin.h"
#include "PowerHelperClient.h"
#include "PowerHelperConstants.h"
#include "PowerStateFile.h"
#include "Report.h"
#include "SystemPMSetRunner.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <latch>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zelvo::bench {
namespace {

// These are the names the watcher follows: the daemon's, the minimal server's and the composed
// server's. Every wait on them below is bounded by nameTimeout.
const std::string daemonName{PowerHelperConstants::machServiceName};
const std::string serverName{minimal::busName};
const std::string composedName{composed::busName};
constexpr auto nameTimeout = std::chrono::seconds(10);
// Seconds asked for by each hold in the request cycle. Because the cycle goes status, hold,
// renewal, release, the renewal repeats this hold while the first one is still held.
constexpr std::int64_t lease = 60;

// Each text option has no default, and parse requires every one of them. The numbers are counts
// and durations that keep these defaults unless given.
struct Options {
    std::string daemon;        // the testbed executable
    std::string server;        // bench-minimal-server
    std::string composed;      // bench-composed-server
    std::string pmset;         // the stand-in as "pmset" in the daemon's folder
    std::string floorPmset;    // the stand-in as "pmset" in a folder of the floors' own
    std::string composedPmset; // the stand-in as "pmset" in a folder of the composed server's own
    std::string statePath;     // the daemon's state file; the floor's file goes beside it
    std::string json;          // where the results go
    std::string logs;          // folder for the started programs' output
    // Measured request cycles, each of four requests plus their floors. At least 230 are needed
    // for the "after 1,000 requests" footprint to be taken.
    int cycles = 2000;
    int startups = 30;
    int activations = 15;
    int idleSeconds = 30;
    int throughputSeconds = 8;
    int clients = 8;
};

// Reads flag and value pairs and stores each value through the pointer its map keeps into options.
// An unknown flag, a number std::stoi cannot read, or an empty text option throws, which main
// turns into exit 1.
Options parse(int argc, char** argv) {
    Options options;
    const std::map<std::string, std::string*> texts{{"--daemon", &options.daemon},
                                                    {"--server", &options.server},
                                                    {"--composed", &options.composed},
                                                    {"--pmset", &options.pmset},
                                                    {"--floor-pmset", &options.floorPmset},
                                                    {"--composed-pmset", &options.composedPmset},
                                                    {"--state", &options.statePath},
                                                    {"--json", &options.json},
                                                    {"--logs", &options.logs}};
    const std::map<std::string, int*> numbers{{"--cycles", &options.cycles},
                                              {"--startups", &options.startups},
                                              {"--activations", &options.activations},
                                              {"--idle-seconds", &options.idleSeconds},
                                              {"--throughput-seconds", &options.throughputSeconds},
                                              {"--clients", &options.clients}};
    // Steps two at a time from argv[1], taking argv[i] as the flag and argv[i+1] as its value. For
    // example, "--cycles 500" sets cycles to 500.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (const auto text = texts.find(argv[i]); text != texts.end()) {
            *text->second = argv[i + 1];
        } else if (const auto number = numbers.find(argv[i]); number != numbers.end()) {
            *number->second = std::stoi(argv[i + 1]);
        } else {
            throw std::runtime_error(std::string("unknown option ") + argv[i]);
        }
    }
    // Every text option names a program, file or folder the run needs, so each must be given. The
    // numbers may be left out.
    for (const auto& [name, value] : texts) {
        if (value->empty()) {
            throw std::runtime_error("missing option " + name);
        }
    }
    return options;
}

class Bench {
public:
    // Members are initialized in declaration order, so options_ is moved in before stateFolder_
    // reads it. The state folder is the state path up to its last slash: /tmp/b/state.json gives
    // /tmp/b, and floor-state.json is placed there.
    explicit Bench(Options options)
        : options_(std::move(options)), watcher_({daemonName, serverName, composedName}),
          stateFolder_(options_.statePath.substr(0, options_.statePath.rfind('/'))),
          floorState_(stateFolder_ + "/floor-state.json") {}

    std::vector<Row> run();
    std::map<std::string, std::string> context() const { return context_; }

private:
    // The daemon and the composed server each get their own pmset folder and state file, so their
    // runs and saves do not mix with the floors'. Each program logs to its own file under logs.
    std::unique_ptr<Process> startDaemon() {
        return std::make_unique<Process>(
            options_.daemon,
            std::vector<std::string>{"--pmset", options_.pmset, "--state", options_.statePath},
            options_.logs + "/daemon.log");
    }
    std::unique_ptr<Process> startServer() {
        return std::make_unique<Process>(options_.server, std::vector<std::string>{},
                                         options_.logs + "/server.log");
    }
    std::unique_ptr<Process> startComposed() {
        return std::make_unique<Process>(
            options_.composed,
            std::vector<std::string>{"--pmset", options_.composedPmset, "--state",
                                     stateFolder_ + "/composed-state.json"},
            options_.logs + "/composed.log");
    }
    // Milliseconds from the spawn to the name being owned; leaves the process running in `kept`.
    double startUp(bool daemon, std::unique_ptr<Process>& kept) {
        // Clearing the watcher before the spawn ties the ownership it reports to this start. The
        // figure runs from the process's recorded start to the moment the name was seen owned.
        watcher_.clear();
        kept = daemon ? startDaemon() : startServer();
        const auto owned = watcher_.waitForOwner(daemon ? daemonName : serverName, nameTimeout);
        return millisecondsBetween(kept->startedAt(), owned);
    }
    // Waiting until the name has no owner means the next start-up begins with the name free, so
    // its wait measures only the new process.
    void stop(std::unique_ptr<Process>& process, const std::string& name) {
        process->terminate();
        process.reset();
        watcher_.waitForNoOwner(name, nameTimeout);
    }
    // Ends a process that the bus started for `name`.
    void stopActivated(const std::string& name) {
        // The bus started this owner, not this program, so its pid is taken from the bus and the
        // process is signalled directly.
        watcher_.clear();
        const pid_t pid = watcher_.ownerPid(name);
        ::kill(pid, SIGTERM);
        watcher_.waitForNoOwner(name, nameTimeout);
        // The name can be released before the process has ended. Polling kill with signal 0 every
        // millisecond, for up to nameTimeout, waits for the pid to be gone so that the next first
        // call activates a fresh process.
        const auto deadline = Clock::now() + nameTimeout;
        while (::kill(pid, 0) == 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void pmsetFloor(const std::vector<std::string>& arguments) {
        (void)spawnAndRead(options_.floorPmset, arguments);
    }
    // The floor's save writes the same 45-byte document durably to floor-state.json.
    void saveFloor() { durableReplace(floorState_, heldStateDocument()); }
    void requestFloor(Request request) {
        (void)doRequestWork(request, options_.floorPmset, floorState_);
    }

    void measureStartUp(std::vector<Row>& rows);
    void measureRequests(std::vector<Row>& rows);
    void measureIdle(std::vector<Row>& rows);
    double wakeUpsPerSecond(int windowSeconds);
    void measureThroughput(std::vector<Row>& rows);
    void addFootprint(std::vector<Row>& rows, const std::string& when);

    Options options_;
    NameWatcher watcher_;
    std::string stateFolder_;
    std::string floorState_;
    std::unique_ptr<Process> daemon_;
    std::unique_ptr<Process> server_;
    std::unique_ptr<Process> composed_;
    std::map<std::string, std::string> context_;
};

// In the direct start-up, each round starts and stops both programs, and the two medians are
// compared with a bound of 1.15.
void Bench::measureStartUp(std::vector<Row>& rows) {
    std::vector<double> daemonStarts;
    std::vector<double> serverStarts;
    for (int i = 0; i < options_.startups; ++i) {
        // Alternating which goes first, so that neither always runs on a machine just woken.
        for (const bool daemon : {i % 2 == 0, i % 2 != 0}) {
            std::unique_ptr<Process> process;
            (daemon ? daemonStarts : serverStarts).push_back(startUp(daemon, process));
            stop(process, daemon ? daemonName : serverName);
        }
    }
    const auto daemonStart = summarize(daemonStarts);
    const auto serverStart = summarize(serverStarts);
    rows.push_back({"start-up, spawn to name owned, median", "ms", daemonStart.median,
                    serverStart.median, "max", 1.15});

    // On demand: the first call of a new client starts the program through the activation file.
    // The daemon's first status also runs pmset once, so its floor adds one spawn.
    std::vector<double> daemonCalls;
    std::vector<double> serverCalls;
    std::vector<double> spawns;
    for (int i = 0; i < options_.activations; ++i) {
        // Each timed call builds a new client after the previous owner was stopped, so its first
        // status goes to a name with no owner and the bus must activate the daemon.
        daemonCalls.push_back(timed([] {
            PowerHelperClient client;
            (void)client.status();
        }));
        stopActivated(daemonName);
        serverCalls.push_back(timed([] {
            ServerClient client(minimal::busName, minimal::objectPath, minimal::interfaceName);
            client.call(minimal::pingMethod);
        }));
        stopActivated(serverName);
        spawns.push_back(timed([&] { pmsetFloor({"-g"}); }));
    }
    // The floor adds two medians. For example, a 4 ms ping with activation plus a 1.5 ms spawn
    // gives 5.5 ms, which is set against the daemon's median.
    rows.push_back({"start-up on demand, first call to reply, median", "ms",
                    summarize(daemonCalls).median,
                    summarize(serverCalls).median + summarize(spawns).median, "max", 1.15});
}

void Bench::measureRequests(std::vector<Row>& rows) {
    // These three stay running through the idle and throughput phases and are terminated at the
    // end of run. addFootprint and measureIdle read daemon_ and server_.
    daemon_ = startDaemon();
    server_ = startServer();
    composed_ = startComposed();
    (void)watcher_.waitForOwner(daemonName, nameTimeout);
    (void)watcher_.waitForOwner(serverName, nameTimeout);
    (void)watcher_.waitForOwner(composedName, nameTimeout);

    const std::string callsLog =
        options_.pmset.substr(0, options_.pmset.rfind('/')) + "/" + zelvo::pmsetstandin::callsLog;
    const auto runsSoFar = [&] {
        std::ifstream calls(callsLog);
        long runs = 0;
        for (std::string line; std::getline(calls, line);) {
            ++runs;
        }
        return runs;
    };
    const long runsBefore = runsSoFar();

    PowerHelperClient client;
    ServerClient minimalServer(minimal::busName, minimal::objectPath, minimal::interfaceName);
    ServerClient composedServer(composed::busName, composed::objectPath, composed::interfaceName);
    const auto ping = [&] { minimalServer.call(minimal::pingMethod); };
    // The daemon's own adapters in this process, on the floors' folders: what they add to the
    // plain work, without the bus.
    SystemPMSetRunner runner(options_.floorPmset);
    PowerStateFile store(floorState_.substr(0, floorState_.rfind('/')) + "/adapter-state.json");
    const PowerHelperState held{true, Instant{1.0e9}};
    std::map<std::string, std::vector<double>> samples;
    // One cycle runs the four requests in order, each with its composed and parts floors, then the
    // five single floors. With record set to false the cycle runs but keeps no samples.
    const auto cycle = [&](bool record) {
        const auto sample = [&](const std::string& key, double milliseconds) {
            if (record) {
                samples[key].push_back(milliseconds);
            }
        };
        // Each request next to its floors: the composed server doing the same work in one bus
        // call, and the parts of that work timed as one piece here (a trivial round trip, then
        // the same pmset runs and saves).
        const auto request = [&](const char* key, Request work, const char* method, auto daemon) {
            // Each request is timed three ways in a row under one key: the daemon, the composed
            // server's single call, and a ping plus requestFloor doing the plain work here.
            sample(key, timed(daemon));
            sample(std::string(key) + " composed", timed([&] { composedServer.call(method); }));
            sample(std::string(key) + " parts", timed([&] {
                       ping();
                       requestFloor(work);
                   }));
        };
        request("status", Request::status, composed::statusMethod, [&] { (void)client.status(); });
        request("hold", Request::hold, composed::holdMethod, [&] { client.hold(lease); });
        // The renewal is the same hold call made again before the release, timed under its own
        // key. Its floors do one run and one save.
        request("renewal", Request::renewal, composed::renewMethod, [&] { client.hold(lease); });
        request("release", Request::release, composed::releaseMethod, [&] { client.release(); });
        sample("bus", timed([&] { ping(); }));
        sample("spawn", timed([&] { pmsetFloor({"-g"}); }));
        sample("save", timed([&] { saveFloor(); }));
        sample("runner", timed([&] { (void)runner.run(PMSetCommand::read()); }));
        sample("store", timed([&] { store.save(held); }));
    };

    // Warm-up cycles are not recorded, but their pmset runs still reach the calls log. That is why
    // the per-cycle run figure divides by cycles plus 20.
    for (int i = 0; i < 20; ++i) {
        cycle(false);
    }
    // 20 warm-up cycles of 4 requests, 230 measured: the footprint after 1,000 requests.
    for (int i = 0; i < options_.cycles; ++i) {
        cycle(true);
        if (i == 229) {
            addFootprint(rows, "after 1,000 requests");
        }
    }
    // Counts every request, warm-up included. For example, 2000 cycles give 4 × 2020 = 8080.
    const int requests = 4 * (options_.cycles + 20);
    context_["requests in the request phase"] = std::to_string(requests);

    const char* names[][2] = {{"status", "status (1 pmset run)"},
                              {"hold", "first hold (3 runs, 1 save)"},
                              {"renewal", "renewal at 1 (1 run, 1 save)"},
                              {"release", "release (3 runs, 1 save)"}};
    std::vector<Row> requestRows;
    // Each request gets a median row with bound 1.05 and a p99 row with bound 1.5 against the
    // composed server. The parts figure is carried as a further column.
    for (const auto& [key, title] : names) {
        const auto measured = summarize(samples[key]);
        const auto floor = summarize(samples[std::string(key) + " composed"]);
        const auto parts = summarize(samples[std::string(key) + " parts"]);
        requestRows.push_back({std::string(title) + ", median", "ms", measured.median, floor.median,
                               "max", 1.05, parts.median});
        requestRows.push_back(
            {std::string(title) + ", p99", "ms", measured.p99, floor.p99, "max", 1.5, parts.p99});
    }
    // Request rows are inserted ahead of the start-up rows already in rows, so they head the
    // table.
    rows.insert(rows.begin(), requestRows.begin(), requestRows.end());

    const auto bus = summarize(samples["bus"]);
    const auto spawn = summarize(samples["spawn"]);
    const auto save = summarize(samples["save"]);
    const auto runnerRun = summarize(samples["runner"]);
    const auto storeSave = summarize(samples["store"]);
    rows.push_back(
        {"runner alone: one -g run, median", "ms", runnerRun.median, spawn.median, "", 0});
    rows.push_back(
        {"state file alone: one save, median", "ms", storeSave.median, save.median, "", 0});
    // Subtracting the runner's median from the status median leaves what the daemon spends outside
    // its pmset run. That remainder is set against a bare bus round trip.
    rows.push_back({"status less its run, median", "ms",
                    summarize(samples["status"]).median - runnerRun.median, bus.median, "", 0});
    context_["samples per request"] = std::to_string(samples["status"].size());
    context_["floor: bus round trip median/p99 ms"] =
        fixed(bus.median, 3) + " / " + fixed(bus.p99, 3);
    context_["floor: spawn, wait, read median/p99 ms"] =
        fixed(spawn.median, 3) + " / " + fixed(spawn.p99, 3);
    context_["floor: durable 45-byte replace median/p99 ms"] =
        fixed(save.median, 3) + " / " + fixed(save.p99, 3);

    // What the daemon ran: exactly 8 pmset runs per cycle, no more.
    const long runs = runsSoFar() - runsBefore;
    // The 8 runs are 1 for status, 3 for hold, 1 for renewal and 3 for release. For example, 16160
    // new log lines over 2020 cycles print 8.000.
    context_["daemon pmset runs per request cycle (8 expected)"] =
        fixed(static_cast<double>(runs) / (options_.cycles + 20), 3);
    addFootprint(rows, "after " + std::to_string(requests) + " requests");
}

// Reads resident, anonymous and thread figures of the running daemon and minimal server. Both must
// already have been started by measureRequests.
void Bench::addFootprint(std::vector<Row>& rows, const std::string& when) {
    const auto daemon = footprintOf(daemon_->pid());
    const auto server = footprintOf(server_->pid());
    rows.push_back(
        {"idle VmRSS " + when, "KiB", daemon.residentKiB, server.residentKiB, "max", 1.2});
    rows.push_back(
        {"idle RssAnon " + when, "KiB", daemon.anonymousKiB, server.anonymousKiB, "max", 1.2});
    rows.push_back({"threads " + when, "count", static_cast<double>(daemon.threads),
                    static_cast<double>(server.threads), "", 0});
}

// Counters are read before and after sleeping idleSeconds, then turned into rates over the
// measured elapsed time. For example, 0.03 CPU seconds over 30 s gives 0.1 % of a core.
void Bench::measureIdle(std::vector<Row>& rows) {
    const double daemonCpu = cpuSecondsOf(daemon_->pid());
    const double serverCpu = cpuSecondsOf(server_->pid());
    const long daemonSwitches = contextSwitchesOf(daemon_->pid());
    const long serverSwitches = contextSwitchesOf(server_->pid());
    const long daemonWakeUps = wakeUpsOf(daemon_->pid());
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(options_.idleSeconds));
    const double seconds = millisecondsBetween(start, Clock::now()) / 1000;
    rows.push_back({"idle CPU over " + std::to_string(options_.idleSeconds) + " s", "% of a core",
                    100 * (cpuSecondsOf(daemon_->pid()) - daemonCpu) / seconds,
                    100 * (cpuSecondsOf(server_->pid()) - serverCpu) / seconds, "below", 0.1});
    rows.push_back(
        {"idle wake-ups (context switches)", "per s",
         static_cast<double>(contextSwitchesOf(daemon_->pid()) - daemonSwitches) / seconds,
         static_cast<double>(contextSwitchesOf(server_->pid()) - serverSwitches) / seconds, "", 0});
    // The voluntary-switch rate is set against a fixed floor of 1.0 per second, with a bound of
    // 1.1.
    rows.push_back({"idle wake-ups (voluntary switches)", "per s",
                    static_cast<double>(wakeUpsOf(daemon_->pid()) - daemonWakeUps) / seconds, 1.0,
                    "max", 1.1});

    // Holding: the daemon's tick is its only work between a client's renewals. The window ends
    // well before the 60 s lease, so no putting back falls into it.
    PowerHelperClient client;
    client.hold(60);
    // With the default of 30 s the window is 30 s. std::min caps any longer idleSeconds at 45.
    rows.push_back({"holding wake-ups (voluntary switches)", "per s",
                    wakeUpsPerSecond(std::min(options_.idleSeconds, 45)), 1.0, "max", 1.1});
    client.release();
}

// The daemon's wake-ups per second over a window of its own: its floor is one per tick.
double Bench::wakeUpsPerSecond(int windowSeconds) {
    const long before = wakeUpsOf(daemon_->pid());
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(windowSeconds));
    const double seconds = millisecondsBetween(start, Clock::now()) / 1000;
    return static_cast<double>(wakeUpsOf(daemon_->pid()) - before) / seconds;
}

// Two rounds each of the daemon and the spawn floor fill throughputSeconds, so one round is a
// quarter of it. For example, 8 s gives 2000 ms.
void Bench::measureThroughput(std::vector<Row>& rows) {
    // Alternating rounds of the daemon under all clients and the serial spawn floor.
    const auto round = std::chrono::milliseconds(options_.throughputSeconds * 1000 / 4);
    long daemonRequests = 0;
    long spawns = 0;
    double daemonSeconds = 0;
    double spawnSeconds = 0;
    for (int r = 0; r < 2; ++r) {
        std::atomic<long> done{0};
        std::atomic<bool> failed{false};
        // The latch counts the clients plus this thread, so timing starts only after every client
        // has connected with its first status.
        std::latch ready(options_.clients + 1);
        Clock::time_point end;
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int c = 0; c < options_.clients; ++c) {
            threads.emplace_back([&] {
                try {
                    PowerHelperClient client;
                    (void)client.status(); // connects
                    ready.arrive_and_wait();
                    // end is written before go is set, and clients read end only after seeing go.
                    // Every client therefore loops until the same end.
                    while (!go) {
                        std::this_thread::yield();
                    }
                    long mine = 0;
                    while (Clock::now() < end) {
                        (void)client.status();
                        ++mine;
                    }
                    done += mine;
                } catch (const std::exception& error) {
                    std::cerr << "zelvo-bench: throughput client: " << error.what() << "\n";
                    failed = true;
                }
            });
        }
        ready.arrive_and_wait();
        const auto start = Clock::now();
        end = start + round;
        go = true;
        for (auto& thread : threads) {
            thread.join();
        }
        // One failed client makes the round's count unusable, so the run stops here and main exits
        // with 1.
        if (failed) {
            throw std::runtime_error("a throughput client failed");
        }
        // Elapsed time runs to the last join, so it includes each client's final request that
        // started before end.
        daemonSeconds += millisecondsBetween(start, Clock::now()) / 1000;
        daemonRequests += done;

        // The spawn floor runs serially in this thread for the same length of time as the daemon
        // round.
        const auto spawnStart = Clock::now();
        while (Clock::now() < spawnStart + round) {
            pmsetFloor({"-g"});
            ++spawns;
        }
        spawnSeconds += millisecondsBetween(spawnStart, Clock::now()) / 1000;
    }
    rows.push_back({"status throughput, " + std::to_string(options_.clients) + " clients", "req/s",
                    static_cast<double>(daemonRequests) / daemonSeconds,
                    static_cast<double>(spawns) / spawnSeconds, "min", 0.95});
}

// The phases must run in this order: measureRequests starts the daemon, server and composed server
// that the idle, throughput and final terminate steps use.
std::vector<Row> Bench::run() {
    std::vector<Row> rows;
    std::cerr << "zelvo-bench: start-up (" << options_.startups << " direct, "
              << options_.activations << " on demand, each)\n";
    measureStartUp(rows);
    std::cerr << "zelvo-bench: requests (" << options_.cycles << " cycles)\n";
    measureRequests(rows);
    std::cerr << "zelvo-bench: idle (" << options_.idleSeconds << " s)\n";
    measureIdle(rows);
    std::cerr << "zelvo-bench: throughput (" << options_.throughputSeconds << " s)\n";
    measureThroughput(rows);

    rows.push_back({"shared libraries (ldd)", "count",
                    static_cast<double>(sharedLibraryCount(options_.daemon)),
                    static_cast<double>(sharedLibraryCount(options_.server)), "", 0});
    rows.push_back({"executable size", "KiB", fileSizeKiB(options_.daemon),
                    fileSizeKiB(options_.server), "", 0});

    // The daemon's exit status on SIGTERM is kept in the context. The exit statuses of the other
    // two are not used.
    const int daemonExit = daemon_->terminate();
    server_->terminate();
    composed_->terminate();
    context_["daemon exit status on SIGTERM"] = std::to_string(daemonExit);
    addMachine(context_);
    return rows;
}

} // namespace
} // namespace zelvo::bench

// The json path is copied before options is moved into Bench. Any exception from parsing,
// measuring or reporting prints one line and exits with 1; otherwise main returns 0.
int main(int argc, char** argv) {
    try {
        auto options = zelvo::bench::parse(argc, argv);
        const std::string json = options.json;
        zelvo::bench::Bench bench(std::move(options));
        const auto rows = bench.run();
        zelvo::bench::report(rows, {"daemon", "parts"}, bench.context(), json);
    } catch (const std::exception& error) {
        std::cerr << "zelvo-bench: " << error.what() << "\n";
        return 1;
    }
}
