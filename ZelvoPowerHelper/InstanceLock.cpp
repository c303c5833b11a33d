#include "InstanceLock.h"

#include <cerrno>
#include <filesystem>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>

namespace zelvo {

namespace {

std::string stateDirectoryOf(const std::string& statePath) {
    const std::filesystem::path path(statePath);
    return path.has_parent_path() ? path.parent_path().string() : std::string(".");
}

// True once locked; false when the directory had already been removed from its parent.
bool lockExclusively(const UniqueFd& fd, const std::string& directory) {
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            throw InstanceLock::AnotherInstance("another instance holds the state directory " +
                                                directory);
        }
        if (error != EINTR) {
            throw std::system_error(error, std::generic_category(), "flock " + directory);
        }
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        throw std::system_error(errno, std::generic_category(), "stat " + directory);
    }
    return status.st_nlink != 0;
}

} // namespace

InstanceLock::InstanceLock(PowerStateFile& stateFile) {
    const std::string directory = stateDirectoryOf(stateFile.path());
    // Each removal that forces another round is another start's failed first flush: a handful of
    // rounds is plenty.
    for (int round = 0; round < 8; ++round) {
        directory_ = stateFile.openStateDirectory();
        if (lockExclusively(directory_, directory)) {
            return;
        }
    }
    throw std::system_error(ENOENT, std::generic_category(), "lock " + directory);
}

} // namespace zelvo
