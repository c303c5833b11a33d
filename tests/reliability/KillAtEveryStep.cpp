// Kill at every step, then cut the power: the real lease manager, state file and pmset runner (on
// the stand-in) run a hold and release cycle in a child process whose every system call of the
// state file and every pmset run is a numbered step. For each k the child dies by SIGKILL right
// before step k (and, for a pmset step, also while the stand-in runs). The parent replays the
// child's record of its steps through the power-cut model and checks:
// - whenever SleepDisabled may be 1, every cut of the state folder leaves a record saying held;
// - every cut leaves the whole old or the whole new record;
// - a restart on the folder (the real pure kill, and each cut) with the clock past the lease puts
//   the setting back at 0 and leaves the record not held, within one tick;
// - nothing leaks: processes, descriptors, temporary files (but the killed save's own).

#include "Campaign.h"
#include "PmsetStandin.h"
#include "PowerCutModel.h"
#include "PowerLease.h"
#include "PowerStateFile.h"
#include "StateDocument.h"
#include "SystemPMSetRunner.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace zelvo::reliability {
namespace {

namespace fs = std::filesystem;
using Names = PowerCutModel::Names;
using Data = PowerCutModel::Data;

// The clock every case starts from; restartAt lies 1000 seconds on, later than any instant the
// cycle uses (the last is start + 70), so each restart sees the cycle's leases as over.
constexpr double start = 1'700'000'000.0;
constexpr double restartAt = start + 1000.0;
// The record's file name, joined to the child's state folder and to each cut's materialised
// "state" folder, so the same name is checked in all of them.
constexpr const char* stateName = "power-helper-state.json";

struct Scenario {
    std::string name;
    bool directory;
    std::optional<std::string> file;
    int setting;
};

// Four starting states. "held-run-out" pairs a record saying held, whose instant is 10 seconds
// before start, with a setting of 1. "no-directory" makes the child create the state folder
// itself.
std::vector<Scenario> scenarios() {
    return {
        {"fresh", true, std::nullopt, 0},
        {"not-held", true, R"({"heldByHelper":false})", 0},
        {"held-run-out", true, StateDocument::encode({true, Instant{start - 10}}), 1},
        {"no-directory", false, std::nullopt, 0},
    };
}

// Two lowercase digits per byte, high half first, so written bytes such as tabs or newlines fit in
// one tab-separated log line. For example, the bytes 0x0a 0x7b give "0a7b".
std::string hex(const void* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Reverses hex two characters at a time; a lone trailing character is dropped, and std::stoi
// throws on a pair that is not hexadecimal.
std::string unhex(const std::string& text) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

// --- the child: the cycle, with every step numbered and recorded ---

// Writes one line per event to the side log, in one write each, so that what the parent reads
// after a SIGKILL is exactly what happened before it.
class Recorder {
public:
    // killAt is the step number to die at. LONG_MAX never matches a count that starts at 1, so
    // such a recorder never kills.
    Recorder(int logFd, long killAt, bool killDuring)
        : logFd_(logFd), killAt_(killAt), killDuring_(killDuring) {}

    // errno is saved and restored because events are logged after a real call but before its
    // wrapper returns, and the caller may still read that call's errno.
    void event(std::string line) const {
        const int saved = errno;
        line += '\n';
        (void)!::write(logFd_, line.data(), line.size());
        errno = saved;
    }
    // Numbers the step and dies before it when it is the one; true when it is to die during it.
    bool step(const std::string& what) {
        // The step line is written before any kill, so the parent's last step line names the step
        // the child died at.
        ++step_;
        event("step\t" + std::to_string(step_) + "\t" + what);
        if (step_ == killAt_ && !killDuring_) {
            ::raise(SIGKILL);
        }
        return step_ == killAt_ && killDuring_;
    }

    // Maps each open descriptor to the path it was opened by, so calls made through a descriptor
    // can be logged as paths. open stores the directory path, and openat joins it with the name.
    std::map<int, std::string> paths;

private:
    int logFd_;
    long killAt_;
    bool killDuring_;
    // Counts steps from 0; the first step becomes 1.
    long step_ = 0;
};

// Yields 0 when fstat fails.
ino_t inodeOf(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 ? status.st_ino : 0;
}

// Wraps each call of a real FileSystemCalls so it first takes a step, which may kill the process,
// and logs an event only when the call succeeds. The lambdas hold r by reference, so the recorder
// must outlive the returned calls. The mutant names make fsync report success without syncing.
FileSystemCalls instrumented(Recorder& r, const std::string& mutant) {
    const FileSystemCalls real;
    FileSystemCalls c;
    c.mkdir = [&r, real](const char* path, mode_t mode) {
        // The trailing "1" in the create event marks a directory; openat logs "0" for files.
        r.step("mkdir");
        const int result = real.mkdir(path, mode);
        struct stat status {};
        if (result == 0 && ::lstat(path, &status) == 0) {
            r.event(std::string("create\t") + path + "\t" + std::to_string(status.st_ino) + "\t1");
        }
        return result;
    };
    c.getrandom = [&r, real](void* buffer, std::size_t length, unsigned flags) {
        r.step("getrandom");
        return real.getrandom(buffer, length, flags);
    };
    c.open = [&r, real](const char* path, int flags, mode_t mode) {
        r.step("open directory");
        const int fd = real.open(path, flags, mode);
        if (fd >= 0) {
            r.paths[fd] = path;
        }
        return fd;
    };
    c.openat = [&r, real](int directoryFd, const char* name, int flags, mode_t mode) {
        // Only opens with O_CREAT are logged as creations, with the inode of the new descriptor,
        // so the model can follow later writes made by inode.
        r.step((flags & O_CREAT) ? "create" : "open");
        const int fd = real.openat(directoryFd, name, flags, mode);
        if (fd >= 0) {
            const std::string path = r.paths[directoryFd] + "/" + name;
            r.paths[fd] = path;
            if (flags & O_CREAT) {
                r.event("create\t" + path + "\t" + std::to_string(inodeOf(fd)) + "\t0");
            }
        }
        return fd;
    };
    c.fstat = [&r, real](int fd, struct stat* status) {
        r.step("fstat");
        return real.fstat(fd, status);
    };
    c.fchmod = [&r, real](int fd, mode_t mode) {
        r.step("fchmod");
        return real.fchmod(fd, mode);
    };
    c.read = [&r, real](int fd, void* buffer, std::size_t length) {
        r.step("read");
        return real.read(fd, buffer, length);
    };
    c.write = [&r, real](int fd, const void* buffer, std::size_t length) {
        r.step("write");
        // Only the n bytes actually written are logged, so a short write gives the model exactly
        // what reached the file.
        const ssize_t n = real.write(fd, buffer, length);
        if (n > 0) {
            r.event("write\t" + std::to_string(inodeOf(fd)) + "\t" +
                    hex(buffer, static_cast<std::size_t>(n)));
        }
        return n;
    };
    c.fsync = [&r, real, mutant](int fd) {
        struct stat status {};
        // Uses ::fstat directly rather than the wrapped fstat, so telling a directory from a file
        // is not itself a numbered step.
        const bool directory = ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
        r.step(directory ? "fsync directory" : "fsync");
        // Under "lying-fsync" a file sync, or under "no-directory-fsync" a directory sync, returns
        // 0 without syncing or logging. The model then treats that data or those names as not
        // durable, and the checks should report it.
        if ((mutant == "lying-fsync" && !directory) ||
            (mutant == "no-directory-fsync" && directory)) {
            return 0;
        }
        const int result = real.fsync(fd);
        // A sync event is logged only on success, so the model marks data or names durable only
        // after a real sync returned 0.
        if (result == 0) {
            r.event(directory ? "dirsync\t" + r.paths[fd]
                              : "fsync\t" + std::to_string(status.st_ino));
        }
        return result;
    };
    c.renameat = [&r, real](int fromDirectoryFd, const char* from, int toDirectoryFd,
                            const char* to) {
        r.step("rename");
        const int result = real.renameat(fromDirectoryFd, from, toDirectoryFd, to);
        if (result == 0) {
            r.event("rename\t" + r.paths[fromDirectoryFd] + "/" + from + "\t" +
                    r.paths[toDirectoryFd] + "/" + to);
        }
        return result;
    };
    c.unlinkat = [&r, real](int directoryFd, const char* name, int flags) {
        r.step("unlink");
        const int result = real.unlinkat(directoryFd, name, flags);
        if (result == 0) {
            r.event("unlink\t" + r.paths[directoryFd] + "/" + name);
        }
        return result;
    };
    c.close = [&r, real](int fd) {
        r.step("close");
        // The path is dropped before the real close, so a descriptor number reused later never
        // carries a stale path.
        r.paths.erase(fd);
        return real.close(fd);
    };
    return c;
}

// A missing or unreadable file counts as 0 lines.
std::size_t lineCount(const fs::path& path) {
    const std::string text = readFile(path).value_or("");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The real runner, each run a step. To die during a run, the stand-in is slowed for that run and
// a watcher ends the process once the stand-in has logged its start.
class SteppedRunner final : public PMSetRunning {
public:
    SteppedRunner(Recorder& recorder, const pmsetstandin::Folder& standin)
        : recorder_(recorder), standin_(standin), inner_(standin.executable()) {}

    // Each pmset run is classed as a read, a raise to 1 (set1) or a lowering to 0 (set0). The
    // parent's checks key on these names.
    std::string run(const PMSetCommand& command) override {
        const std::string kind = command.isRead()          ? "read"
                                 : command.disablesSleep() ? "set1"
                                                           : "set0";
        const bool during = recorder_.step("pmset " + kind);
        recorder_.event("pmset-begin\t" + kind);
        if (during) {
            const fs::path log = standin_.path() / pmsetstandin::callsLog;
            const std::size_t before = lineCount(log);
            standin_.setControl("all sleep 150\n");
            std::thread([log, before] {
                while (lineCount(log) <= before) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                ::raise(SIGKILL);
            }).detach();
        }
        std::string output = inner_.run(command);
        // If the run returns before the watcher fires, the thread parks here, so a "during" case
        // never logs pmset-end or carries on.
        while (during) {
            ::pause();
        }
        // Stays -1 for set runs and for reads whose output does not parse. The parent acts only on
        // reads that logged 0.
        int value = -1;
        if (command.isRead()) {
            try {
                value = PMSetParser::sleepDisabled(output);
            } catch (const std::exception&) {
            }
        }
        recorder_.event("pmset-end\t" + kind + "\t" + std::to_string(value));
        return output;
    }

private:
    Recorder& recorder_;
    const pmsetstandin::Folder& standin_;
    SystemPMSetRunner inner_;
};

[[noreturn]] void runChild(const fs::path& logPath, const fs::path& statePath,
                           const pmsetstandin::Folder& standin, long killAt, bool during,
                           const std::string& mutant) {
    const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (logFd < 0) {
        ::_exit(3);
    }
    Recorder recorder(logFd, killAt, during);
    const int descriptorsBefore = openDescriptorCount();
    try {
        const FileSystemCalls calls = instrumented(recorder, mutant);
        std::unique_ptr<PowerLeaseManager> manager;
        // Logs each operation's start and turns an exception into an op-failed event, so later
        // operations still run. The parent counts any such failure as a violation, since no faults
        // are injected apart from the kill.
        const auto op = [&](const std::string& name, const std::function<void()>& body) {
            recorder.event("op\t" + name);
            try {
                body();
            } catch (const std::exception& error) {
                recorder.event("op-failed\t" + name + "\t" + error.what());
            }
        };
        op("construct", [&] {
            // As the daemon starts: its instance lock has the state file make and open the state
            // directory before the first load.
            (void)PowerStateFile(statePath.string(), calls).openStateDirectory();
            manager = std::make_unique<PowerLeaseManager>(
                std::make_unique<SteppedRunner>(recorder, standin),
                std::make_unique<PowerStateFile>(statePath.string(), calls), Instant{start});
        });
        // The clock is passed as fixed instants, so every case runs the same cycle and step k is
        // the same call in each run. For example, the hold at start + 40 follows a hold of 5 made
        // at start + 31, and the tick at start + 60 and hold at start + 61 come after that.
        if (manager) {
            op("hold", [&] { manager->hold(30, Instant{start + 1}); });
            op("renew", [&] { manager->hold(30, Instant{start + 11}); });
            op("release", [&] { manager->release(Instant{start + 21}); });
            op("hold", [&] { manager->hold(5, Instant{start + 31}); });
            op("hold after the lease ran out", [&] { manager->hold(10, Instant{start + 40}); });
            op("tick", [&] { manager->expireIfNeeded(Instant{start + 60}); });
            op("hold", [&] { manager->hold(5, Instant{start + 61}); });
            op("status", [&] { (void)manager->status(Instant{start + 70}); });
        }
        // The manager is destroyed before the closing descriptor count, so files it still has open
        // are not counted as leaks.
        manager.reset();
    } catch (const std::exception& error) {
        recorder.event(std::string("child-failed\t") + error.what());
    }
    // The parent counts any growth between these two numbers as leaked descriptors.
    recorder.event("descriptors\t" + std::to_string(descriptorsBefore) + "\t" +
                   std::to_string(openDescriptorCount()));
    recorder.event("done");
    ::_exit(0);
}

// --- the parent: replay, cut, restart, check ---

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream split(line);
    // A trailing empty field after the last tab is not returned, so callers check f.size() before
    // reading an optional last field.
    for (std::string field; std::getline(split, field, '\t');) {
        out.push_back(field);
    }
    return out;
}

// An absent, undecodable or invalid record counts as not held, so it fails the guard check while
// the setting may be 1.
bool saysHeld(const std::optional<std::string>& document) {
    if (!document) {
        return false;
    }
    try {
        const PowerHelperState state = StateDocument::decode(*document);
        state.validate();
        return state.heldByHelper;
    } catch (const std::exception&) {
        return false;
    }
}

std::string shown(const std::optional<std::string>& document) {
    return document ? "\"" + *document + "\"" : "absent";
}

// One view of the folder after a power cut: which names survive (those made durable by directory
// syncs, or all as left) and which data survives.
struct Cut {
    Names names;
    Data data;
    const char* label;
};
// Three views: all durable, names as the kill left them with synced data, and durable names with
// data as left.
constexpr Cut cuts[] = {
    {Names::durable, Data::synced, "names and data as synced"},
    {Names::asLeft, Data::synced, "names as left, data as synced"},
    {Names::durable, Data::asLeft, "names as synced, data as left"},
};

class Campaign {
public:
    Campaign(Figures& figures, const Options& options) : figures_(figures), options_(options) {}

    // The number of steps of a whole cycle, and which of them are pmset runs.
    std::vector<std::string> countSteps(const Scenario& scenario) {
        // LONG_MAX never matches a step, so the cycle runs to the end. The returned step names
        // give the range of k and show which steps are pmset runs.
        return runCase(scenario, LONG_MAX, false);
    }

    // Runs one case; returns the step descriptions the child recorded.
    std::vector<std::string> runCase(const Scenario& scenario, long killAt, bool during) {
        ++figures_.cases;
        // For example "fresh step 7 (during)"; the run that counts steps is labelled "step none".
        const std::string label =
            scenario.name + " step " +
            (killAt == LONG_MAX ? std::string("none") : std::to_string(killAt)) +
            (during ? " (during)" : "");
        // Each case gets its own folder: root with mode 0755 and, if the scenario has one, a state
        // folder with mode 0700 holding the starting record.
        TemporaryFolder work;
        const fs::path root = work.path() / "root";
        fs::create_directory(root);
        fs::permissions(root, fs::perms(0755));
        const fs::path stateDirectory = root / "state";
        const fs::path statePath = stateDirectory / stateName;
        if (scenario.directory) {
            fs::create_directory(stateDirectory);
            fs::permissions(stateDirectory, fs::perms(0700));
            if (scenario.file) {
                writeFile(statePath, *scenario.file);
            }
        }
        pmsetstandin::Folder standin;
        standin.setSleepDisabled(scenario.setting);
        // The model is rooted at root, the folder above the state folder, so the paths the child
        // logs fall inside it.
        PowerCutModel model(root);
        const fs::path logPath = work.path() / "steps.log";

        const pid_t child = ::fork();
        if (child < 0) {
            throw std::system_error(errno, std::system_category(), "fork");
        }
        if (child == 0) {
            // runChild ends in _exit, so the child never runs the parent's code after this point.
            runChild(logPath, statePath, standin, killAt, during, options_.mutant);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        // A killing case that ends any other way means the child never reached step k.
        if (killAt != LONG_MAX && !killed) {
            figures_.violation(label + ": the child was not killed at its step");
        }
        figures_.leakedProcesses += awaitEnd(standinPids(standin.path()));
        standin.clearControl();
        // The setting as the kill left it; each restart starts from it.
        const int settingAtCut = standin.sleepDisabled();

        // Replay.
        std::vector<std::string> steps;
        // Every record a reader may find whole: the starting one, plus the synced contents of the
        // current temporary at each file fsync.
        std::set<std::string> documents;
        if (scenario.file) {
            documents.insert(*scenario.file);
        }
        std::string currentTemporary;
        // mayBeRaised turns true when a raise begins, since a kill during it may still apply it.
        // Only a read that returns 0 while no raise is running clears it.
        bool mayBeRaised = scenario.setting == 1;
        bool raiseRunning = false;
        // Set after the first unguarded moment, so each case reports that moment only once.
        bool unguarded = false;
        bool done = false;
        std::istringstream log(readFile(logPath).value_or(""));
        for (std::string line; std::getline(log, line);) {
            const auto f = fields(line);
            const std::string& kind = f.at(0);
            if (kind == "step") {
                steps.push_back(f.at(2));
            } else if (kind == "create") {
                model.created(f.at(1), std::stoul(f.at(2)), f.at(3) == "1");
                // Files whose names begin ".power-state-" are the saves' temporaries; the most
                // recent is tracked until a rename or unlink ends it.
                if (fs::path(f.at(1)).filename().string().rfind(".power-state-", 0) == 0) {
                    currentTemporary = f.at(1);
                }
            } else if (kind == "write") {
                model.wrote(std::stoul(f.at(1)), f.size() > 2 ? unhex(f.at(2)) : "");
            } else if (kind == "fsync") {
                model.synced(std::stoul(f.at(1)));
                // The contents come from the temporary as a cut with names as left and synced data
                // would leave it. Those are the bytes a later rename can publish.
                if (!currentTemporary.empty()) {
                    documents.insert(
                        model.fileAfterCut(currentTemporary, Names::asLeft, Data::synced)
                            .value_or(""));
                }
            } else if (kind == "dirsync") {
                model.directorySynced(f.at(1));
            } else if (kind == "rename") {
                model.renamed(f.at(1), f.at(2));
                if (f.at(1) == currentTemporary) {
                    currentTemporary.clear();
                }
            } else if (kind == "unlink") {
                model.unlinked(f.at(1));
                if (f.at(1) == currentTemporary) {
                    currentTemporary.clear();
                }
            } else if (kind == "pmset-begin" && f.at(1) == "set1") {
                mayBeRaised = true;
                raiseRunning = true;
            } else if (kind == "pmset-end" && f.at(1) == "set1") {
                raiseRunning = false;
            } else if (kind == "pmset-end" && f.at(1) == "read" && f.at(2) == "0" &&
                       !raiseRunning) {
                mayBeRaised = false;
            } else if (kind == "op-failed" || kind == "child-failed") {
                figures_.violation(label + ": " + f.at(1) +
                                   " failed without any fault: " + (f.size() > 2 ? f.at(2) : ""));
            } else if (kind == "descriptors") {
                const long grown = std::stol(f.at(2)) - std::stol(f.at(1));
                figures_.leakedDescriptors += std::max(0L, grown);
            } else if (kind == "done") {
                done = true;
            }
            // The check runs after every event. While SleepDisabled may be 1, each of the three
            // cuts must leave a record that says held.
            if (mayBeRaised && !unguarded) {
                for (const Cut& cut : cuts) {
                    const auto record = model.fileAfterCut(statePath, cut.names, cut.data);
                    if (!saysHeld(record)) {
                        figures_.violation(label + ": SleepDisabled may be 1 after step " +
                                           std::to_string(steps.size()) + " (" +
                                           (steps.empty() ? "" : steps.back()) +
                                           ") while a power cut (" + cut.label +
                                           ") leaves the record " + shown(record));
                        unguarded = true;
                        break;
                    }
                }
            }
        }
        // Only the run without a kill must reach its done event.
        if (killAt == LONG_MAX && !done) {
            figures_.violation(label + ": the cycle did not finish");
        }
        // If the model's tree as left differs from the real folder, the cuts it builds cannot be
        // relied on.
        if (model.leftTree() != realTree(root)) {
            figures_.violation(label + ": the power-cut model does not match the folder as left");
        }
        long leftovers = 0;
        for (const auto& name : temporaryFiles(stateDirectory)) {
            // Only the temporary of the save the kill interrupted may remain; it is still tracked
            // because no rename or unlink cleared it.
            if ((stateDirectory / name).string() == currentTemporary) {
                figures_.note("temporary files of killed saves", 1);
            } else {
                ++leftovers;
            }
        }
        if (leftovers > 0) {
            figures_.violation(label + ": temporary files left by finished saves");
            figures_.leftoverTemporaryFiles += leftovers;
        }

        // Each cut, then the real folder as the kill left it.
        int index = 0;
        for (const Cut& cut : cuts) {
            // Each cut is built in its own folder, cut-0 to cut-2, so the restarts cannot affect
            // one another or the real folder.
            const fs::path cutRoot = work.path() / ("cut-" + std::to_string(index++));
            fs::create_directory(cutRoot);
            model.materialise(cutRoot, cut.names, cut.data);
            checkRecordWhole(label + ", " + cut.label, cutRoot / "state" / stateName, documents,
                             scenario);
            restartAndCheck(label + ", " + cut.label, cutRoot / "state" / stateName, standin,
                            settingAtCut);
        }
        // The real folder is checked last, as the kill left it.
        checkRecordWhole(label + ", as killed", statePath, documents, scenario);
        restartAndCheck(label + ", as killed", statePath, standin, settingAtCut);
        return steps;
    }

private:
    void checkRecordWhole(const std::string& label, const fs::path& statePath,
                          const std::set<std::string>& documents, const Scenario& scenario) {
        const auto record = readFile(statePath);
        // A record found must be one of the whole documents. A missing record is wrong only when
        // the scenario began with one; for example, "fresh" killed before its first rename may
        // leave none.
        if (record ? !documents.count(*record) : scenario.file.has_value()) {
            figures_.violation(
                label +
                ": the record is neither the whole old nor a whole new one: " + shown(record));
        }
    }

    void restartAndCheck(const std::string& label, const fs::path& statePath,
                         const pmsetstandin::Folder& standin, int settingAtCut) {
        standin.setSleepDisabled(settingAtCut);
        const auto temporariesBefore = temporaryFiles(statePath.parent_path());
        const int descriptorsBefore = openDescriptorCount();
        try {
            // A fresh manager, with real calls and no steps, starts at restartAt and gets one tick
            // a second later. By then it must have put the setting at 0 and the record to not
            // held.
            PowerLeaseManager manager(std::make_unique<SystemPMSetRunner>(standin.executable()),
                                      std::make_unique<PowerStateFile>(statePath.string()),
                                      Instant{restartAt});
            manager.expireIfNeeded(Instant{restartAt + 1});
        } catch (const std::exception& error) {
            figures_.violation(label + ": the restart failed: " + error.what());
        }
        if (standin.sleepDisabled() != 0) {
            figures_.violation(label +
                               ": SleepDisabled is 1 after the restart and the lease's end");
        }
        try {
            const auto record = PowerStateFile(statePath.string()).load();
            if (record && record->heldByHelper) {
                figures_.violation(label + ": the record says held after the lease's end");
            }
        } catch (const std::exception& error) {
            figures_.violation(label +
                               ": the record cannot be loaded after the restart: " + error.what());
        }
        // Descriptor growth and new temporary files are measured across this restart alone.
        figures_.leakedDescriptors += std::max(0, openDescriptorCount() - descriptorsBefore);
        const long temporaries = static_cast<long>(temporaryFiles(statePath.parent_path()).size()) -
                                 static_cast<long>(temporariesBefore.size());
        if (temporaries > 0) {
            figures_.violation(label + ": the restart left temporary files");
            figures_.leftoverTemporaryFiles += temporaries;
        }
    }

    Figures& figures_;
    const Options& options_;
};

} // namespace
} // namespace zelvo::reliability

int main(int argc, char** argv) {
    using namespace zelvo::reliability;
    return runCampaign(argc, argv, {"kill-steps"}, [](const Options& options, Figures& figures) {
        Campaign campaign(figures, options);
        const int descriptorsAtStart = openDescriptorCount();
        long steps = 0;
        for (const Scenario& scenario : scenarios()) {
            // With a mutant, only "fresh" runs; that is enough to show whether the checks catch
            // it.
            if (!options.mutant.empty() && scenario.name != "fresh") {
                continue;
            }
            const long violationsBefore = figures.violations();
            const auto kinds = campaign.countSteps(scenario);
            steps += static_cast<long>(kinds.size());
            // For each k the child dies just before step k. For pmset steps it also dies during
            // the run: only during raises in the short form, and during every run in the long
            // form.
            for (long k = 1; k <= static_cast<long>(kinds.size()); ++k) {
                campaign.runCase(scenario, k, false);
                const bool pmsetStep =
                    kinds[static_cast<std::size_t>(k - 1)].rfind("pmset", 0) == 0;
                // The short form dies during every raise; the long form during every run.
                if (pmsetStep &&
                    (options.longForm || kinds[static_cast<std::size_t>(k - 1)] == "pmset set1")) {
                    campaign.runCase(scenario, k, true);
                }
            }
            figures.note("violations in '" + scenario.name + "'",
                         figures.violations() - violationsBefore);
        }
        figures.note("steps per cycle, all scenarios", steps);
        // Counted over the whole campaign, so a descriptor the parent leaks across cases is also
        // caught.
        figures.leakedDescriptors += std::max(0, openDescriptorCount() - descriptorsAtStart);
    });
}
