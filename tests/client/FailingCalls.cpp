// Preloaded into the program under test (LD_PRELOAD) to make one system call fail, so that a test
// sees what the program does when a call that should not fail does. ZELVO_FAILING_CALL names it:
// "poll" (ENOMEM), "timerfd_create" (EMFILE) or "waitpid" (ECHILD); every other call, and every
// call of the other two, goes through. Both variables are taken out of the environment at load, so
// the program's children run unaltered.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sys/types.h>

// Not from <poll.h>, whose fortified build may define poll inline.
struct pollfd;

namespace {

const char* failing = "";

__attribute__((constructor)) void takeSetting() {
    if (const char* name = std::getenv("ZELVO_FAILING_CALL")) {
        failing = strdup(name);
    }
    ::unsetenv("ZELVO_FAILING_CALL");
    ::unsetenv("LD_PRELOAD");
}

bool fails(const char* call) {
    return std::strcmp(failing, call) == 0;
}

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

int poll(pollfd* fds, unsigned long count, int timeout) {
    if (fails("poll")) {
        errno = ENOMEM;
        return -1;
    }
    static const auto real = next<int (*)(pollfd*, unsigned long, int)>("poll");
    return real(fds, count, timeout);
}

int timerfd_create(int clock, int flags) {
    if (fails("timerfd_create")) {
        errno = EMFILE;
        return -1;
    }
    static const auto real = next<int (*)(int, int)>("timerfd_create");
    return real(clock, flags);
}

pid_t waitpid(pid_t pid, int* status, int options) {
    if (fails("waitpid")) {
        errno = ECHILD;
        return -1;
    }
    static const auto real = next<pid_t (*)(pid_t, int*, int)>("waitpid");
    return real(pid, status, options);
}

} // extern "C"
