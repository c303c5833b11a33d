#pragma once

#include "PowerStateFile.h"
#include "UniqueFd.h"

#include <stdexcept>

namespace zelvo {

// Keeps a second daemon off a state directory that a running one works on: only the holder of
// this lock reads or writes the state file, and so only it ever changes the setting.
//
// The lock is an exclusive flock(2) on the state directory itself, taken without waiting and held
// through a descriptor that lives as long as this object; the kernel lets go of it when the process
// ends, however it ends. The state file makes and opens the directory (openStateDirectory: made
// with mode 0700 when missing, refused unless root's own and writable by nobody else, and made
// root-only), so no other user can open it, and nothing another user can open decides whether the
// daemon starts: no directory above it is ever locked. Two first starts both get the one directory
// (the second mkdir finds it made); one that was removed again before it was locked (a first start
// whose flush failed) is made anew. Whatever the directory holds is left to the state file.
//
// Throws AnotherInstance when another process holds the lock, what openStateDirectory throws, and
// std::system_error when the lock cannot be taken. Not thread-safe; made once, on the main thread.
class InstanceLock {
public:
    class AnotherInstance final : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    explicit InstanceLock(PowerStateFile& stateFile);

private:
    UniqueFd directory_;
};

} // namespace zelvo
