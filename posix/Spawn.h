#pragma once

#include "Pidfd.h"
#include "UniqueFd.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <system_error>
#include <utility>
#include <vector>

#if !defined(__GLIBC__) || !__GLIBC_PREREQ(2, 34)
#error "SpawnFileActions::closeFrom needs posix_spawn_file_actions_addclosefrom_np (glibc 2.34)"
#endif

extern char** environ;

// Starting children with posix_spawn: the attributes and file actions as RAII objects whose every
// set-up call is checked, a checked launch, and a launched child that owns its pidfd and is never
// left unreaped.
namespace zelvo {

namespace detail {
inline void checkSpawnCall(int error, const char* what) {
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), what);
    }
}

// The null-terminated array exec takes; the pointers live as long as `texts`.
inline std::vector<char*> cStrings(const std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (const auto& text : texts) {
        pointers.push_back(const_cast<char*>(text.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}
} // namespace detail

// posix_spawn file actions, destroyed on every exit. Each call throws std::system_error.
class SpawnFileActions {
public:
    SpawnFileActions() {
        detail::checkSpawnCall(::posix_spawn_file_actions_init(&actions_), "posix_spawn");
    }
    ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;

    void dupTo(int from, int to) {
        detail::checkSpawnCall(::posix_spawn_file_actions_adddup2(&actions_, from, to),
                               "posix_spawn");
    }
    void open(int to, const std::string& path, int flags, mode_t mode = 0600) {
        detail::checkSpawnCall(
            ::posix_spawn_file_actions_addopen(&actions_, to, path.c_str(), flags, mode),
            "posix_spawn");
    }
    // Whatever the parent opened without O_CLOEXEC from `from` on stays out of the child.
    void closeFrom(int from) {
        detail::checkSpawnCall(::posix_spawn_file_actions_addclosefrom_np(&actions_, from),
                               "posix_spawn");
    }

    [[nodiscard]] const posix_spawn_file_actions_t* get() const noexcept { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// posix_spawn attributes, destroyed on every exit. Each call throws std::system_error.
class SpawnAttributes {
public:
    SpawnAttributes() {
        detail::checkSpawnCall(::posix_spawnattr_init(&attributes_), "posix_spawn");
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    // The child starts with `mask` as its signal mask and the signals in `toDefault` at their
    // default action, whatever this process blocks or handles.
    void signals(const sigset_t& mask, const sigset_t& toDefault) {
        detail::checkSpawnCall(::posix_spawnattr_setsigmask(&attributes_, &mask), "posix_spawn");
        detail::checkSpawnCall(::posix_spawnattr_setsigdefault(&attributes_, &toDefault),
                               "posix_spawn");
        addFlags(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    // The child starts with an empty signal mask and every signal at its default action. A parent
    // that blocks or ignores SIGTERM (the daemon does) would otherwise hand that on, and the
    // child could not be ended by it.
    void defaultSignals() {
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        signals(none, all);
    }
    // The child leads a process group of its own.
    void ownProcessGroup() {
        detail::checkSpawnCall(::posix_spawnattr_setpgroup(&attributes_, 0), "posix_spawn");
        addFlags(POSIX_SPAWN_SETPGROUP);
        ownGroup_ = true;
    }

    [[nodiscard]] const posix_spawnattr_t* get() const noexcept { return &attributes_; }
    [[nodiscard]] bool ownsProcessGroup() const noexcept { return ownGroup_; }

private:
    void addFlags(short flags) {
        short current = 0;
        detail::checkSpawnCall(::posix_spawnattr_getflags(&attributes_, &current), "posix_spawn");
        detail::checkSpawnCall(
            ::posix_spawnattr_setflags(&attributes_, static_cast<short>(current | flags)),
            "posix_spawn");
    }

    posix_spawnattr_t attributes_;
    bool ownGroup_ = false;
};

// Starts argv[0] (looked up in this process's PATH when searchPath) with argv, in `environment`
// ("NAME=value" entries) or else this process's environment; null actions or attributes are
// posix_spawn's defaults. Returns the child's pid: the caller reaps it, and may signal it by that
// pid only until then. Throws std::system_error with the launch's error (ENOENT: not found;
// EINVAL: argv is empty).
[[nodiscard]] inline pid_t spawnProcess(const std::vector<std::string>& argv, bool searchPath,
                                        const SpawnFileActions* actions,
                                        const SpawnAttributes* attributes,
                                        const std::vector<std::string>* environment = nullptr) {
    if (argv.empty()) {
        throw std::system_error(EINVAL, std::generic_category(), "posix_spawn");
    }
    const auto arguments = detail::cStrings(argv);
    const auto variables = environment ? detail::cStrings(*environment) : std::vector<char*>{};
    pid_t pid = -1;
    const auto spawn = searchPath ? ::posix_spawnp : ::posix_spawn;
    const int error = spawn(&pid, arguments[0], actions ? actions->get() : nullptr,
                            attributes ? attributes->get() : nullptr, arguments.data(),
                            environment ? variables.data() : environ);
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), argv[0]);
    }
    return pid;
}

// The exit status, or 128 + the signal number when a signal ended the process (as a shell says).
[[nodiscard]] inline int shellExitStatus(int waitStatus) noexcept {
    return WIFSIGNALED(waitStatus) ? 128 + WTERMSIG(waitStatus) : WEXITSTATUS(waitStatus);
}

// A launched child and its pidfd. Until it is reaped its pid (and, when it leads one, its process
// group's id) cannot be reused, and the pidfd names it for good, so signalling it can only ever
// reach this child and its group. Destroyed unreaped (an error path), it is killed and reaped at
// once. Needs Linux 5.3 and nothing else in the process reaping its children (SIGCHLD not ignored,
// no waitpid(-1)). Use from one thread.
class SpawnedChild {
public:
    // Starts the child as spawnProcess does and opens its pidfd. Throws std::system_error with
    // the launch's error, or with pidfd_open's after killing and reaping the child it could not
    // watch.
    static SpawnedChild launch(const std::vector<std::string>& argv, bool searchPath,
                               const SpawnFileActions* actions, const SpawnAttributes* attributes,
                               const std::vector<std::string>* environment = nullptr) {
        SpawnedChild child(spawnProcess(argv, searchPath, actions, attributes, environment),
                           attributes != nullptr && attributes->ownsProcessGroup());
        // The child cannot be reaped before it is waited for, so this pidfd names it for sure.
        child.pidfd_ = openPidfd(child.pid_);
        return child;
    }

    SpawnedChild(SpawnedChild&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), leadsGroup_(other.leadsGroup_),
          pidfd_(std::move(other.pidfd_)) {}
    SpawnedChild& operator=(SpawnedChild&&) = delete;
    SpawnedChild(const SpawnedChild&) = delete;
    ~SpawnedChild() { killAndReap(); }

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }
    // Readable once the child has ended; -1 once it is reaped.
    [[nodiscard]] int pidfd() const noexcept { return pidfd_.get(); }

    // False (errno set) when the signal cannot be sent, for example after the reaping.
    bool signal(int signal) const noexcept { return signalThroughPidfd(pidfd_.get(), signal); }

    // Sends signal to the child and, when it leads a process group of its own, to that group,
    // which reaches the descendants that stayed in it; the child directly as well, in case it
    // left the group. Does nothing once the child is reaped.
    void signalWithGroup(int signal) const noexcept {
        if (pid_ <= 0) {
            return;
        }
        if (!pidfd_.valid() || !signalThroughPidfd(pidfd_.get(), signal)) {
            ::kill(pid_, signal); // not reaped yet, so the id is still this child's
        }
        if (leadsGroup_) {
            ::kill(-pid_, signal);
        }
    }

    // Waits for the child and reaps it: its wait status. Throws std::system_error when waitpid
    // fails; the child then counts as gone and is never signalled again.
    int wait() {
        int status = 0;
        pid_t got;
        while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
        }
        const int error = errno;
        pid_ = -1;
        pidfd_.reset();
        if (got < 0) {
            throw std::system_error(error, std::generic_category(), "waitpid");
        }
        return status;
    }

    // SIGKILL to the child (and its group, as signalWithGroup), then the reaping; its status is
    // dropped. Does nothing once the child is reaped.
    void killAndReap() noexcept {
        if (pid_ <= 0) {
            return;
        }
        signalWithGroup(SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        pidfd_.reset();
    }

private:
    SpawnedChild(pid_t pid, bool leadsGroup) noexcept : pid_(pid), leadsGroup_(leadsGroup) {}

    pid_t pid_ = -1;
    bool leadsGroup_ = false;
    UniqueFd pidfd_;
};

} // namespace zelvo
