#pragma once

#include "UniqueFd.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace zelvo::powertool {

// The local control socket through which a holder is found and asked to release its lock.
//
// It is `pmset-<pid of the process that ran the tool>` in a folder that only root may enter (owned
// by root, mode 0700, not a link): each daemon (or test) has its own holder and never reaches
// another's, and no other user can bind the name first, connect to it or fill its backlog,
// whatever network namespace it shares. The folder is $RUNTIME_DIRECTORY when set (systemd sets
// it to the unit's RuntimeDirectory=), else the build's default under /run. Whoever called
// listen() on the name is the holder; a connection reads its pid and uid from SO_PEERCRED.
namespace ControlSocket {

[[nodiscard]] std::filesystem::path directory();
[[nodiscard]] std::filesystem::path pathFor(pid_t owner);

// Makes the folder when it is missing (mode 0700, whatever the umask) and checks it. Throws
// ToolFailure when it cannot be made, or is not a folder of root's with mode 0700.
void prepareDirectory();

// A name in the folder, as the file that bind() made.
struct Name {
    std::filesystem::path path;
    dev_t device = 0;
    ino_t inode = 0;
};

struct Claimed {
    UniqueFd socket;
    Name name;
};

// Binds the name, not yet listening; nothing when a holder listens on it. A name left behind by a
// holder that was killed is removed first. Call prepareDirectory() before. Throws ToolFailure on
// any other error.
[[nodiscard]] std::optional<Claimed> claim(pid_t owner);

struct Peer {
    UniqueFd connection;
    pid_t pid;
    uid_t uid;
};

// Connects to whoever listens under the name; nothing when the folder or the name is missing or
// nobody listens. A full backlog is waited out until `limit`. Throws ToolFailure when the folder
// fails the check of prepareDirectory(), when the backlog stays full, and on any other error.
[[nodiscard]] std::optional<Peer> connect(pid_t owner, std::chrono::milliseconds limit);

// Removes the name when it is still the file that claim() made (so that a holder never removes the
// name of its successor); for the holder as it ends.
void removeName(const Name& name) noexcept;

enum class Answer { released, refused, none };

// Sends the release request and waits, at most `limit`, for the answer. `none` when the holder
// closed the connection or did not answer in time.
[[nodiscard]] Answer requestRelease(const Peer& holder, std::chrono::milliseconds limit);

// Holder side: the request line and the two answers.
inline constexpr const char* releaseRequest = "release\n";
inline constexpr const char* releasedAnswer = "released\n";
inline constexpr const char* refusedAnswer = "refused\n";

} // namespace ControlSocket

} // namespace zelvo::powertool
