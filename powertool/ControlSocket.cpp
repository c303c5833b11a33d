#include "ControlSocket.h"

#include "ToolFailure.h"
#include "WaitReadable.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace zelvo::powertool::ControlSocket {

namespace {

struct Address {
    sockaddr_un address{};
    socklen_t length = 0;
};

Address addressFor(const std::filesystem::path& path) {
    const std::string& text = path.native();
    Address result;
    if (text.size() >= sizeof result.address.sun_path) {
        throw ToolFailure("the control socket's path is too long: " + text);
    }
    result.address.sun_family = AF_UNIX;
    std::memcpy(result.address.sun_path, text.c_str(), text.size() + 1);
    result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
    return result;
}

[[noreturn]] void failOn(const std::string& step, const std::filesystem::path& path) {
    throw ToolFailure(step + " " + path.native() + ": " + std::strerror(errno));
}

// Whether the folder exists; throws when it is anything but a folder of root's with mode 0700,
// which only root can enter, and so no other user can reach a name inside.
bool checkDirectory(const std::filesystem::path& folder) {
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) {
        if (errno == ENOENT) {
            return false;
        }
        failOn("cannot inspect the control socket's folder", folder);
    }
    if (!S_ISDIR(status.st_mode) || status.st_uid != 0 || (status.st_mode & 07777) != 0700) {
        throw ToolFailure("the control socket's folder " + folder.native() +
                          " is not a folder of root's with mode 0700");
    }
    return true;
}

enum class Reach { connected, nobody, full };

// One non-blocking connect: a holder with a full backlog never stalls the tool here.
Reach tryConnect(const std::filesystem::path& path, UniqueFd& fd) {
    fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        failOn("cannot create a socket for", path);
    }
    const Address address = addressFor(path);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) ==
        0) {
        return Reach::connected;
    }
    if (errno == ECONNREFUSED || errno == ENOENT) {
        return Reach::nobody;
    }
    if (errno == EAGAIN) {
        return Reach::full;
    }
    failOn("cannot connect to the control socket", path);
}

} // namespace

std::filesystem::path directory() {
    const char* runtime = std::getenv("RUNTIME_DIRECTORY");
    if (runtime == nullptr || *runtime == '\0') {
        return ZELVO_PMSET_RUNTIME_DIRECTORY;
    }
    // systemd lists one folder per RuntimeDirectory= entry; the unit names one.
    const std::string first = std::string(runtime).substr(0, std::string(runtime).find(':'));
    if (first.front() != '/') {
        throw ToolFailure("RUNTIME_DIRECTORY is not an absolute path: " + first);
    }
    return first;
}

std::filesystem::path pathFor(pid_t owner) {
    return directory() / ("pmset-" + std::to_string(owner));
}

void prepareDirectory() {
    const std::filesystem::path folder = directory();
    if (::mkdir(folder.c_str(), 0700) == 0) {
        // The umask may have taken bits away; nobody else can have reached it yet.
        if (::chmod(folder.c_str(), 0700) != 0) {
            failOn("cannot set the mode of the control socket's folder", folder);
        }
    } else if (errno != EEXIST) {
        failOn("cannot make the control socket's folder", folder);
    }
    (void)checkDirectory(folder);
}

std::optional<Claimed> claim(pid_t owner) {
    const std::filesystem::path path = pathFor(owner);
    const Address address = addressFor(path);
    for (int attempt = 0;; ++attempt) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) {
            failOn("cannot create the control socket", path);
        }
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) ==
            0) {
            struct stat status {};
            if (::lstat(path.c_str(), &status) != 0) {
                failOn("cannot inspect the control socket", path);
            }
            return Claimed{std::move(fd), Name{path, status.st_dev, status.st_ino}};
        }
        if (errno != EADDRINUSE) {
            failOn("cannot bind the control socket", path);
        }
        UniqueFd probe;
        if (attempt > 0 || tryConnect(path, probe) != Reach::nobody) {
            return std::nullopt;
        }
        // Left behind by a holder that was killed: nobody listens on it.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            failOn("cannot remove the stale control socket", path);
        }
    }
}

std::optional<Peer> connect(pid_t owner, std::chrono::milliseconds limit) {
    if (!checkDirectory(directory())) {
        return std::nullopt;
    }
    const std::filesystem::path path = pathFor(owner);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    UniqueFd fd;
    for (;;) {
        const Reach reach = tryConnect(path, fd);
        if (reach == Reach::nobody) {
            return std::nullopt;
        }
        if (reach == Reach::connected) {
            break;
        }
        // A burst of connections can fill the backlog for a moment: wait it out, within bounds.
        if (std::chrono::steady_clock::now() >= deadline) {
            errno = EAGAIN;
            failOn("cannot connect to the control socket", path);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        failOn("cannot read the peer of the control socket", path);
    }
    return Peer{std::move(fd), credentials.pid, credentials.uid};
}

void removeName(const Name& name) noexcept {
    struct stat status {};
    if (::lstat(name.path.c_str(), &status) == 0 && status.st_dev == name.device &&
        status.st_ino == name.inode) {
        (void)::unlink(name.path.c_str());
    }
}

Answer requestRelease(const Peer& holder, std::chrono::milliseconds limit) {
    // A failed send is not the end: a holder that refuses answers before it reads, and may have
    // closed the connection by now with its answer waiting to be read.
    const std::string_view request = releaseRequest;
    (void)::send(holder.connection.get(), request.data(), request.size(), MSG_NOSIGNAL);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string answer;
    char buffer[64];
    while (answer.find('\n') == std::string::npos) {
        if (!waitReadable(holder.connection.get(), deadline)) {
            return Answer::none;
        }
        const ssize_t got = ::recv(holder.connection.get(), buffer, sizeof buffer, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got <= 0) {
            return Answer::none;
        }
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    if (answer == releasedAnswer) {
        return Answer::released;
    }
    return answer == refusedAnswer ? Answer::refused : Answer::none;
}

} // namespace zelvo::powertool::ControlSocket
