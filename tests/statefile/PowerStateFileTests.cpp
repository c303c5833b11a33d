/*
 * Exercises PowerStateFile, which loads and saves a small JSON record at one path and saves
 * through a temporary file renamed into place. It refuses files and directories that fail its
 * type, owner, mode and size checks. Each test gets a fresh 0700 directory under /tmp. Helpers
 * write files with exact modes, read bytes back, lstat paths and count descriptors, so tests can
 * show that a refusal or failure changed nothing and leaked nothing. A FileSystemCalls table lets
 * a test replace single system calls, and withFaults with a plan such as failing() injects errors
 * or short transfers at the nth call of a kind. Cases that chown to otherUser need the privilege
 * to do so.
 */
#include "FileSystemCalls.h"
#include "PowerHelperError.h"
#include "PowerStateFile.h"
#include "StateDocument.h"
#include "UniqueFd.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace zelvo {
namespace {

namespace fs = std::filesystem;

// Compared as exact strings, so any change to the wording in the code breaks these tests.
const std::string stateRefusal = "state must be an owned regular 0600 file of at most 16 KB";
const std::string directoryRefusal =
    "state directory must be owned and not writable by other users";
// A uid other than the one running the tests; chown to it needs privilege.
constexpr uid_t otherUser = 4242;

const std::string oldDocument = R"({"heldByHelper":false})";
// The half second is not kept in the saved text, so a reload gives Instant{1709210096}, as later
// tests expect.
const PowerHelperState newState{true, Instant{1709210096.5}};
const std::string newDocument = R"({"heldByHelper":true,"leaseUntil":"2024-02-29T12:34:56Z"})";

std::string errorText(int error) {
    return std::strerror(error);
}

// ofstream creates the file under the umask, so chmod sets the exact mode afterwards. An ASSERT
// failing here returns only from put, not from the test.
void put(const std::string& path, const std::string& bytes, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// lstat reports a link as a link rather than describing what it points at.
struct stat statusOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

// Also counts the iterator's own descriptor. Only differences between two counts are used, so that
// extra one cancels out.
int openDescriptors() {
    return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }

private:
    mode_t previous_;
};

// Fails the nth call of `call` (counting from 1) and the `times - 1` calls of it after that; with
// times 0, every call from the nth on.
FileSystemFaultPlan failing(FileSystemCall call, int nth, FileSystemFault fault, int times = 1) {
    // The counter is shared by every copy of the plan, so the count survives the plan being
    // copied; calls of other kinds pass untouched. With nth 1 and times 3, calls 1 to 3 fail and
    // the 4th goes through. With nth 2 and times 1, only the 2nd fails. With times 0, every call
    // from nth on fails.
    auto seen = std::make_shared<int>(0);
    return [=](FileSystemCall made) -> std::optional<FileSystemFault> {
        if (made != call) {
            return std::nullopt;
        }
        const int index = ++*seen;
        if (index >= nth && (times == 0 || index < nth + times)) {
            return fault;
        }
        return std::nullopt;
    };
}

// A fault carrying this errno and no byte limit.
FileSystemFault error(int number) {
    return {number, std::nullopt};
}
// A fault with errno 0 that lets the call move at most limit bytes.
FileSystemFault bytes(std::size_t limit) {
    return {0, limit};
}

class AStateFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the array then holds the path it created.
        char pattern[] = "/tmp/statefile-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        directory_ = root_ + "/state";
        path_ = directory_ + "/power-helper-state.json";
        ASSERT_EQ(::mkdir(directory_.c_str(), 0700), 0);
    }
    void TearDown() override { fs::remove_all(root_); }

    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(directory_)) {
            const std::string name = entry.path().filename();
            // A save's temporary files carry this prefix, so any match left after a save is a
            // leftover.
            if (name.rfind(".power-state-", 0) == 0) {
                names.push_back(name);
            }
        }
        return names;
    }

    // A fresh state directory (mode 0700) holding the old document, then changed by `make`.
    void layOutDirectory(const std::function<void(const std::string&)>& make) {
        // Removing root_/real clears what linkInPlaceOf left behind in an earlier case.
        fs::remove_all(directory_);
        fs::remove_all(root_ + "/real");
        ASSERT_EQ(::mkdir(directory_.c_str(), 0700), 0);
        put(path_, oldDocument);
        make(directory_);
    }
    // Moves the directory aside and puts a symbolic link to it in its place.
    void linkInPlaceOf(const std::string& directory) const {
        fs::rename(directory, root_ + "/real");
        ::symlink((root_ + "/real").c_str(), directory.c_str());
    }

    std::string root_;
    std::string directory_;
    std::string path_;
};

// The error a call threw, as its description text; "" when it returned.
template <typename Call>
std::string thrownBy(Call call) {
    // Only std::exception and its subclasses are caught; anything else escapes into the test.
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

std::string fileFailure(const std::string& payload) {
    return "Helper state file: " + payload;
}

TEST_F(AStateFile, LoadsNoRecordWhenNothingIsStoredAndCreatesNothing) {
    // A missing file and a file in a missing directory both load as no record.
    EXPECT_EQ(PowerStateFile(path_).load(), std::nullopt);
    const std::string elsewhere = root_ + "/missing/state.json";
    EXPECT_EQ(PowerStateFile(elsewhere).load(), std::nullopt);
    EXPECT_FALSE(fs::exists(root_ + "/missing"));
    EXPECT_TRUE(fs::is_empty(directory_));
}

TEST_F(AStateFile, RefusesToLoadWhatItCannotTrustAndLeavesItAsFound) {
    const std::string valid = R"({"heldByHelper":true,"leaseUntil":"2024-02-29T12:34:56Z"})";
    const struct {
        const char* name;
        std::function<void(const std::string&)> make;
        std::string what;
        // False where only the start of the message is fixed, such as the JSON library's parse
        // error for an empty file. The 16385-byte case is one byte over the 16 KB limit.
        bool exact = true;
    } cases[] = {
        {"symbolic link to a valid file",
         [&](const std::string& p) {
             put(root_ + "/target.json", valid);
             // The link's target is a valid document, so the refusal can only come from not
             // following a link at the final name.
             ASSERT_EQ(::symlink((root_ + "/target.json").c_str(), p.c_str()), 0);
         },
         fileFailure("open: " + errorText(ELOOP))},
        {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0600), 0); },
         fileFailure(stateRefusal)},
        {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         fileFailure(stateRefusal)},
        {"mode 0644", [&](const std::string& p) { put(p, valid, 0644); },
         fileFailure(stateRefusal)},
        {"mode 0400", [&](const std::string& p) { put(p, valid, 0400); },
         fileFailure(stateRefusal)},
        {"mode 0700", [&](const std::string& p) { put(p, valid, 0700); },
         fileFailure(stateRefusal)},
        {"another owner",
         [&](const std::string& p) {
             put(p, valid);
             ASSERT_EQ(::chown(p.c_str(), otherUser, otherUser), 0);
         },
         fileFailure(stateRefusal)},
        {"16385 bytes",
         [&](const std::string& p) { put(p, valid + std::string(16385 - valid.size(), ' ')); },
         fileFailure(stateRefusal)},
        {"empty file", [&](const std::string& p) { put(p, ""); }, "[json.exception.parse_error",
         false},
        {"held without a lease", [&](const std::string& p) { put(p, R"({"heldByHelper":true})"); },
         "Invalid helper state: a hold must have a finite lease"},
        {"held given as 1", [&](const std::string& p) { put(p, R"({"heldByHelper":1})"); },
         "state document: heldByHelper", false},
        {"held given as a string",
         [&](const std::string& p) { put(p, R"({"heldByHelper":"true"})"); },
         "state document: heldByHelper", false},
        {"lease given as a number",
         [&](const std::string& p) { put(p, R"({"heldByHelper":true,"leaseUntil":1})"); },
         "state document: leaseUntil", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whatever the previous case made is removed first; remove_all also removes a directory.
        fs::remove_all(path_);
        c.make(path_);
        const struct stat before = statusOf(path_);
        // Only regular files are read back, because reading a FIFO would block until a writer
        // appeared.
        const std::string bytesBefore = S_ISREG(before.st_mode) ? contents(path_) : "";
        const int descriptors = openDescriptors();

        const std::string what = thrownBy([&] { (void)PowerStateFile(path_).load(); });
        if (c.exact) {
            EXPECT_EQ(what, c.what);
        } else {
            EXPECT_EQ(what.rfind(c.what, 0), 0u) << what;
        }

        // Mode, owner, size and modification time to the nanosecond must all match: a refused load
        // writes nothing and touches nothing.
        const struct stat after = statusOf(path_);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        if (S_ISREG(before.st_mode)) {
            EXPECT_EQ(contents(path_), bytesBefore);
        }
        // A refusal must close every descriptor it opened.
        EXPECT_EQ(openDescriptors(), descriptors);
    }
}

TEST_F(AStateFile, LoadsWhatItMayTrust) {
    const std::string held = R"({"heldByHelper":true,"leaseUntil":"1970-01-01T00:01:00Z"})";
    // The set-uid bit is accepted alongside 0600, exactly 16384 bytes is still within the limit, a
    // null or absent lease means none, and unknown members are ignored.
    const struct {
        const char* name;
        std::string bytes;
        mode_t mode;
        PowerHelperState state;
    } cases[] = {
        {"mode 04600", held, 04600, {true, Instant{60}}},
        {"16384 bytes", held + std::string(16384 - held.size(), ' '), 0600, {true, Instant{60}}},
        {"null lease", R"({"heldByHelper":false,"leaseUntil":null})", 0600, {}},
        {"no lease", R"({"heldByHelper":false})", 0600, {}},
        {"another member", R"({"version":1,"heldByHelper":false})", 0600, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(path_, c.bytes, c.mode);
        EXPECT_EQ(PowerStateFile(path_).load(), c.state);
    }
}

TEST_F(AStateFile, RefusesAFileThatGrewPastTheLimitAfterItsStatusWasTaken) {
    // The 20000 spaces put the real file past the limit. The fstat below reports 22 bytes, the
    // size of oldDocument, so only a bound on the read itself can catch the oversize file.
    put(path_, oldDocument + std::string(20000, ' '));
    FileSystemCalls calls;
    calls.fstat = [](int fd, struct stat* status) {
        const int result = ::fstat(fd, status);
        status->st_size = 22;
        return result;
    };
    EXPECT_EQ(thrownBy([&] { (void)PowerStateFile(path_, calls).load(); }),
              fileFailure("state exceeds 16 KB"));
}

TEST_F(AStateFile, SavesExactBytesAsAnOwned0600FileThatReloadsLessThanASecondEarlier) {
    const ScopedUmask mask(0277); // would leave a 0400 temporary file without the fchmod
    PowerStateFile file(path_);

    // An empty state saves as oldDocument: not held, with no lease.
    file.save({});
    EXPECT_EQ(contents(path_), oldDocument);
    const struct stat status = statusOf(path_);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_uid, ::geteuid());

    file.save(newState);
    EXPECT_EQ(contents(path_), newDocument);
    const auto back = file.load();
    ASSERT_TRUE(back && back->leaseUntil);
    EXPECT_TRUE(back->heldByHelper);
    // The saved time drops the fraction, so here the reload is 0.5 s earlier than the state that
    // was saved.
    const double lost = newState.leaseUntil->seconds - back->leaseUntil->seconds;
    EXPECT_GE(lost, 0.0);
    EXPECT_LT(lost, 1.0);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(AStateFile, RefusesToSaveARecordItCouldNotReloadWithoutTouchingTheOldOne) {
    // Validation runs before any file is made, so the old document stays, no temporary file
    // remains and no descriptor leaks. An infinite lease is refused even when the state is not
    // held.
    const struct {
        const char* name;
        PowerHelperState state;
        std::string what;
    } cases[] = {
        {"held without a lease",
         {true, std::nullopt},
         "Invalid helper state: a hold must have a finite lease"},
        {"infinite lease",
         {false, Instant{INFINITY}},
         "Invalid helper state: a hold must have a finite lease"},
        {"lease in the year 10000",
         {true, Instant{253402300800.0}},
         "state document: leaseUntil lies outside the years 0000 to 9999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(path_, oldDocument);
        const int descriptors = openDescriptors();
        EXPECT_EQ(thrownBy([&] { PowerStateFile(path_).save(c.state); }), c.what);
        EXPECT_EQ(contents(path_), oldDocument);
        EXPECT_TRUE(leftovers().empty());
        EXPECT_EQ(openDescriptors(), descriptors);
    }
    const std::string missing = root_ + "/missing/state.json";
    // With an invalid state and a missing directory, the save throws before creating the
    // directory.
    EXPECT_ANY_THROW(PowerStateFile(missing).save({true, std::nullopt}));
    EXPECT_FALSE(fs::exists(root_ + "/missing"));
}

// A write bit for group or others (0775, 0757, 0720), another owner, or a link in the directory's
// place is refused. 0755 and 0711 let others only read or search, and are accepted.
TEST_F(AStateFile, SavesOnlyIntoADirectoryThatOnlyItsOwnerCanWrite) {
    const struct {
        const char* name;
        std::function<void(const std::string&)> make;
        bool accepted;
    } cases[] = {
        {"mode 0775", [](const std::string& d) { ::chmod(d.c_str(), 0775); }, false},
        {"mode 0757", [](const std::string& d) { ::chmod(d.c_str(), 0757); }, false},
        {"mode 0720", [](const std::string& d) { ::chmod(d.c_str(), 0720); }, false},
        {"another owner", [](const std::string& d) { ::chown(d.c_str(), otherUser, otherUser); },
         false},
        {"symbolic link to an owned 0700 directory",
         [this](const std::string& d) { linkInPlaceOf(d); }, false},
        {"mode 0755", [](const std::string& d) { ::chmod(d.c_str(), 0755); }, true},
        {"mode 0711", [](const std::string& d) { ::chmod(d.c_str(), 0711); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        layOutDirectory(c.make);

        const std::string what = thrownBy([&] { PowerStateFile(path_).save(newState); });
        EXPECT_EQ(what, c.accepted ? "" : fileFailure(directoryRefusal));
        EXPECT_EQ(contents(path_), c.accepted ? newDocument : oldDocument);
        EXPECT_TRUE(leftovers().empty());
    }
}

// The daemon locks the state directory itself, so it opens it only once nobody else can: made
// root's alone when missing, narrowed when open to others, refused where the writer would refuse
// it. Its contents stay as they were.
TEST_F(AStateFile, OpensItsDirectoryForTheLockOnlyOnceNobodyElseCanOpenIt) {
    // After opening, the directory must have the expected mode. 0755 and 0711 are narrowed to
    // 0700, and 01750 keeps its sticky bit but loses the group's bits to become 01700. A missing
    // directory is made 0700, and 0775 is refused because its group can write.
    const struct {
        const char* name;
        std::function<void(const std::string&)> make;
        mode_t mode; // 0: refused
    } cases[] = {
        {"missing", [](const std::string& d) { fs::remove_all(d); }, 0700},
        {"mode 0700", [](const std::string&) {}, 0700},
        {"mode 0755", [](const std::string& d) { ::chmod(d.c_str(), 0755); }, 0700},
        {"mode 0711", [](const std::string& d) { ::chmod(d.c_str(), 0711); }, 0700},
        {"mode 01750", [](const std::string& d) { ::chmod(d.c_str(), 01750); }, 01700},
        {"mode 0775", [](const std::string& d) { ::chmod(d.c_str(), 0775); }, 0},
        {"another owner", [](const std::string& d) { ::chown(d.c_str(), otherUser, otherUser); },
         0},
        {"symbolic link to an owned 0700 directory",
         [this](const std::string& d) { linkInPlaceOf(d); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        layOutDirectory(c.make);
        // A 0022 umask would not remove the group and other bits by itself, so a 0700 result has
        // to come from the code.
        const ScopedUmask scoped(0022);

        UniqueFd opened;
        const std::string what =
            thrownBy([&] { opened = PowerStateFile(path_).openStateDirectory(); });
        if (c.mode == 0) {
            EXPECT_EQ(what, fileFailure(directoryRefusal));
            continue;
        }
        ASSERT_EQ(what, "");
        const struct stat status = statusOf(directory_);
        struct stat held {};
        ASSERT_EQ(::fstat(opened.get(), &held), 0);
        // The descriptor must refer to the directory now at the path, compared by inode.
        EXPECT_EQ(held.st_ino, status.st_ino);
        EXPECT_EQ(status.st_mode & 07777, c.mode);
        // The descriptor must be close-on-exec, so it is not inherited across exec.
        EXPECT_EQ(::fcntl(opened.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        // The missing case has no state file to compare.
        if (fs::exists(path_)) {
            EXPECT_EQ(contents(path_), oldDocument);
        }
    }
}

// Someone who can write the state directory's parent swaps the directory, at one step of a save,
// for one that they control. The save goes on in the directory it checked, under its new name,
// and puts nothing into the replacement.
TEST_F(AStateFile, KeepsSavingIntoTheDirectoryItCheckedWhenTheDirectoryIsSwapped) {
    using C = FileSystemCall;
    // The swap happens just before the given call is first made.
    const struct {
        const char* name;
        FileSystemCall call;
    } moments[] = {
        {"after the directory check", C::getrandom},
        {"after the temporary file is made", C::fchmod},
        {"before the rename", C::renameat},
    };
    const std::string moved = root_ + "/moved";
    const std::string foreign = root_ + "/foreign";
    for (const auto& moment : moments) {
        for (const bool link : {false, true}) {
            SCOPED_TRACE(std::string(moment.name) + (link ? ", link" : ", directory"));
            for (const auto& entry : {directory_, moved, foreign}) {
                fs::remove_all(entry);
            }
            ASSERT_EQ(::mkdir(directory_.c_str(), 0700), 0);
            put(path_, oldDocument);
            // Without link, the replacement is a new directory under the same name; with link, the
            // name becomes a symbolic link to foreign.
            const std::string replacement = link ? foreign : directory_;
            bool swapped = false;
            const auto swap = [&] {
                fs::rename(directory_, moved);
                // chmod follows mkdir because the umask trims mkdir's mode. The other owner makes
                // the replacement a directory the save must not write into.
                ASSERT_EQ(::mkdir(replacement.c_str(), 0777), 0);
                ASSERT_EQ(::chmod(replacement.c_str(), 0777), 0);
                ASSERT_EQ(::chown(replacement.c_str(), otherUser, otherUser), 0);
                if (link) {
                    ASSERT_EQ(::symlink(foreign.c_str(), directory_.c_str()), 0);
                }
                swapped = true;
            };
            // The plan only performs the swap and never injects a fault.
            PowerStateFile file(path_, withFaults({}, [&](FileSystemCall call) {
                                    if (call == moment.call && !swapped) {
                                        swap();
                                    }
                                    return std::optional<FileSystemFault>{};
                                }));

            EXPECT_EQ(thrownBy([&] { file.save(newState); }), "");
            EXPECT_TRUE(swapped);
            // The new document lands in the checked directory, now at moved, with no temporary
            // file beside it; the replacement stays empty.
            EXPECT_EQ(contents(moved + "/power-helper-state.json"), newDocument);
            EXPECT_EQ(std::distance(fs::directory_iterator(moved), {}), 1);
            EXPECT_TRUE(fs::is_empty(replacement));
        }
    }
}

TEST_F(AStateFile, LoadsOnlyFromTheStateDirectoryItselfNeverThroughALinkInItsPlace) {
    put(path_, newDocument);
    // A directory link in place of the state directory makes the load fail with ENOTDIR instead of
    // reading the record behind the link.
    fs::rename(directory_, root_ + "/real");
    fs::create_directory_symlink(root_ + "/real", directory_);
    EXPECT_EQ(thrownBy([&] { (void)PowerStateFile(path_).load(); }),
              fileFailure("open: " + errorText(ENOTDIR)));
}

TEST_F(AStateFile, CreatesAMissingStateDirectoryWithMode0700WhateverTheUmask) {
    // The parent is made 0755 less the umask, while the state directory is 0700 whatever the
    // umask. With mask 0077 the parent is 0700, with 0022 it is 0755, and with 0777 it is 0000.
    for (const mode_t mask : {0077, 0022, 0777}) {
        SCOPED_TRACE(mask);
        fs::remove_all(root_ + "/parent");
        const std::string directory = root_ + "/parent/state";
        const std::string path = directory + "/power-helper-state.json";
        {
            const ScopedUmask scoped(mask);
            PowerStateFile(path).save(newState);
        }
        EXPECT_EQ(contents(path), newDocument);
        const struct stat status = statusOf(directory);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0700u);
        EXPECT_EQ(statusOf(root_ + "/parent").st_mode & 07777, 0755u & ~mask);
        EXPECT_EQ(PowerStateFile(path).load(), (PowerHelperState{true, Instant{1709210096}}));
    }

    // A parent reached through a symbolic link is flushed through it, on the first save.
    fs::remove_all(root_ + "/parent");
    fs::create_directory(root_ + "/parent");
    // The save must create the state directory inside the real parent reached through the link.
    fs::create_directory_symlink(root_ + "/parent", root_ + "/link");
    const std::string linked = root_ + "/link/state/power-helper-state.json";
    PowerStateFile(linked).save(newState);
    EXPECT_EQ(contents(root_ + "/parent/state/power-helper-state.json"), newDocument);
    fs::remove(root_ + "/link");
}

TEST_F(AStateFile, NeverRemovesAnEntryThatHoldsItsTemporaryName) {
    FileSystemCalls calls;
    // This getrandom fills every byte with 0xAB, making the temporary name predictable; taken is
    // the name the test expects from it.
    calls.getrandom = [](void* buffer, std::size_t length, unsigned) {
        std::memset(buffer, 0xAB, length);
        return static_cast<ssize_t>(length);
    };
    const std::string taken = directory_ + "/.power-state-ABABABAB-ABAB-4BAB-ABAB-ABABABABABAB.tmp";
    const struct {
        const char* name;
        std::function<void()> make;
        bool (*is)(mode_t);
    } cases[] = {
        {"regular file", [&] { put(taken, "mine"); }, [](mode_t m) { return S_ISREG(m); }},
        {"directory", [&] { ::mkdir(taken.c_str(), 0700); }, [](mode_t m) { return S_ISDIR(m); }},
        {"dangling symbolic link", [&] { ::symlink("/nonexistent", taken.c_str()); },
         [](mode_t m) { return S_ISLNK(m); }},
        {"FIFO", [&] { ::mkfifo(taken.c_str(), 0600); }, [](mode_t m) { return S_ISFIFO(m); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(taken);
        put(path_, oldDocument);
        c.make();
        // Creation fails with EEXIST. The entry already there, whatever its type, is left as it
        // was, and the old document stays untouched.
        EXPECT_EQ(thrownBy([&] { PowerStateFile(path_, calls).save(newState); }),
                  fileFailure("create: " + errorText(EEXIST)));
        EXPECT_TRUE(c.is(statusOf(taken).st_mode));
        EXPECT_EQ(contents(path_), oldDocument);
    }
}

TEST_F(AStateFile, MakesItsCallsInOrderWithCloseOnExecDescriptorsAndARandomName) {
    std::vector<FileSystemCall> made;
    std::vector<int> openFlags;
    std::vector<std::string> temporaryNames;
    FileSystemCalls real;
    // These wrappers record each open's flags and each rename's source name, then make the real
    // call.
    real.open = [&](const char* path, int flags, mode_t mode) {
        openFlags.push_back(flags);
        return ::open(path, flags, mode);
    };
    real.openat = [&](int directoryFd, const char* name, int flags, mode_t mode) {
        openFlags.push_back(flags);
        return ::openat(directoryFd, name, flags, mode);
    };
    real.renameat = [&](int fromDirectoryFd, const char* from, int toDirectoryFd, const char* to) {
        temporaryNames.push_back(from);
        EXPECT_EQ(fromDirectoryFd, toDirectoryFd);
        return ::renameat(fromDirectoryFd, from, toDirectoryFd, to);
    };
    const FileSystemCalls calls = withFaults(real, [&](FileSystemCall call) {
        made.push_back(call);
        return std::nullopt;
    });
    PowerStateFile file(path_, calls);

    using C = FileSystemCall;
    // A save makes the directory, opens and checks it, and draws the random name. It then creates
    // the file, sets its mode, writes once, flushes the file, renames, flushes the directory, and
    // closes file and directory.
    file.save(newState);
    // The directory is opened once, checked, and every later step is relative to it.
    EXPECT_EQ(made,
              (std::vector<C>{C::mkdir, C::open, C::fstat, C::getrandom, C::openat, C::fchmod,
                              C::write, C::fsync, C::renameat, C::fsync, C::close, C::close}));
    made.clear();
    EXPECT_EQ(file.load(), (PowerHelperState{true, Instant{1709210096}}));
    // A load opens the directory, then the file relative to it, and checks the file's status. It
    // reads twice: the document arrives in the first read, and a second read is still made.
    EXPECT_EQ(made,
              (std::vector<C>{C::open, C::openat, C::fstat, C::read, C::read, C::close, C::close}));

    // There are four opens in all: the save's directory and temporary file, then the load's
    // directory and state file. Every one uses O_CLOEXEC and O_NOFOLLOW. The load's file adds
    // O_NONBLOCK, so a FIFO in its place cannot block the open waiting for a writer.
    ASSERT_EQ(openFlags.size(), 4u);
    for (const int flags : openFlags) {
        EXPECT_TRUE(flags & O_CLOEXEC) << flags;
        EXPECT_TRUE(flags & O_NOFOLLOW) << flags;
    }
    EXPECT_TRUE(openFlags[0] & O_DIRECTORY);
    EXPECT_TRUE(openFlags[2] & O_DIRECTORY);
    EXPECT_TRUE(openFlags[3] & O_NONBLOCK);

    file.save({});
    ASSERT_EQ(temporaryNames.size(), 2u);
    // Upper-case hex in the layout of a version 4 UUID, with a variant digit from 8 to B.
    const std::regex form(
        R"(\.power-state-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\.tmp)");
    for (const auto& name : temporaryNames) {
        EXPECT_TRUE(std::regex_match(name, form)) << name;
    }
    // Two saves must draw two different names.
    EXPECT_NE(temporaryNames[0], temporaryNames[1]);
}

// What a save or load with an injected fault is expected to end in.
enum class Outcome { success, fileFailure, systemError };

struct CallFault {
    const char* name;
    FileSystemCall call;
    int nth;
    FileSystemFault fault;
    int times;
    Outcome outcome;
    std::string payload = {};
};

// EINTR three times on getrandom or write is retried until the call goes through. bytes(1) with
// times 0 makes each write move one byte, and the save still completes. A write that moves nothing
// fails at once as "short write" rather than looping. The second fsync is the directory's, after
// the rename, so failing it leaves the new document in place. Failures to close do not fail the
// save.
TEST_F(AStateFile, SurvivesEachFailingCallOfASave) {
    using C = FileSystemCall;
    using O = Outcome;
    // Every failure before the rename keeps the old document; the two directory steps after it
    // leave the new one in place but still report the failure.
    const struct {
        CallFault f;
        bool newInPlace;
        // Set for faults that hit while the directory is being created, so those cases start
        // without it.
        bool missingDirectory = false;
    } cases[] = {
        {{"mkdir", C::mkdir, 1, error(EIO), 1, O::systemError}, false},
        {{"chmod of a created directory", C::fchmod, 1, error(EPERM), 1, O::systemError},
         false,
         true},
        {{"open of a created directory's parent", C::open, 2, error(EMFILE), 1, O::systemError},
         false,
         true},
        {{"fsync of a created directory's parent", C::fsync, 1, error(EIO), 1, O::systemError},
         false,
         true},
        {{"open of the directory", C::open, 1, error(EMFILE), 1, O::fileFailure, directoryRefusal},
         false},
        {{"fstat of the directory", C::fstat, 1, error(EIO), 1, O::fileFailure, directoryRefusal},
         false},
        {{"getrandom", C::getrandom, 1, error(ENOSYS), 1, O::systemError}, false},
        {{"getrandom interrupted", C::getrandom, 1, error(EINTR), 3, O::success}, true},
        {{"getrandom short", C::getrandom, 1, bytes(5), 0, O::success}, true},
        {{"create", C::openat, 1, error(ENOSPC), 1, O::fileFailure, "create: " + errorText(ENOSPC)},
         false},
        {{"fchmod", C::fchmod, 1, error(EPERM), 1, O::fileFailure, "chmod: " + errorText(EPERM)},
         false},
        {{"write", C::write, 1, error(EIO), 1, O::fileFailure, "write: " + errorText(EIO)}, false},
        {{"write failing for ever", C::write, 1, error(ENOSPC), 0, O::fileFailure,
          "write: " + errorText(ENOSPC)},
         false},
        {{"write of nothing", C::write, 1, bytes(0), 1, O::fileFailure, "short write"}, false},
        {{"write interrupted", C::write, 1, error(EINTR), 3, O::success}, true},
        {{"write short", C::write, 1, bytes(1), 0, O::success}, true},
        {{"fsync", C::fsync, 1, error(EIO), 1, O::fileFailure, "fsync: " + errorText(EIO)}, false},
        {{"rename", C::renameat, 1, error(EACCES), 1, O::fileFailure,
          "rename: " + errorText(EACCES)},
         false},
        {{"fsync directory", C::fsync, 2, error(EIO), 1, O::fileFailure,
          "fsync directory: " + errorText(EIO)},
         true},
        {{"close of the file", C::close, 1, error(EIO), 1, O::success}, true},
        {{"close of the directory", C::close, 2, error(EIO), 1, O::success}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.f.name);
        fs::remove_all(directory_);
        if (!c.missingDirectory) {
            ASSERT_EQ(::mkdir(directory_.c_str(), 0700), 0);
            put(path_, oldDocument);
        }
        const int descriptors = openDescriptors();
        PowerStateFile file(path_,
                            withFaults({}, failing(c.f.call, c.f.nth, c.f.fault, c.f.times)));
        // A PowerHelperError must be a fileFailure with the expected payload; a std::system_error
        // must carry the injected errno.
        try {
            file.save(newState);
            EXPECT_EQ(c.f.outcome, O::success);
        } catch (const PowerHelperError& e) {
            EXPECT_EQ(c.f.outcome, O::fileFailure) << e.what();
            EXPECT_EQ(e.kind(), PowerHelperError::Case::fileFailure);
            EXPECT_EQ(e.payload(), c.f.payload);
        } catch (const std::system_error& e) {
            EXPECT_EQ(c.f.outcome, O::systemError) << e.what();
            EXPECT_EQ(e.code().value(), c.f.fault.error);
        }

        if (c.missingDirectory) {
            // Removed again, so that the next save makes it anew and flushes its entry then.
            EXPECT_FALSE(fs::exists(directory_));
            int fsyncs = 0;
            PowerStateFile(path_, withFaults({},
                                             [&](FileSystemCall call) {
                                                 fsyncs += call == C::fsync ? 1 : 0;
                                                 return std::nullopt;
                                             }))
                .save(newState);
            EXPECT_EQ(fsyncs, 3) << "the parent, the file, the directory";
            EXPECT_EQ(contents(path_), newDocument);
        } else {
            EXPECT_EQ(contents(path_), c.newInPlace ? newDocument : oldDocument);
            // Even a failed save leaves the file at 0600 with no temporary file beside it.
            EXPECT_EQ(statusOf(path_).st_mode & 07777, 0600u);
            EXPECT_TRUE(leftovers().empty());
        }
        // Every path, failed or not, closes what it opened.
        EXPECT_EQ(openDescriptors(), descriptors);
    }
}

TEST_F(AStateFile, SurvivesEachFailingCallOfALoad) {
    using C = FileSystemCall;
    using O = Outcome;
    // A failing fstat yields the refusal text, so a file that cannot be checked is refused. A
    // failing second read shows that an error after some data is not ignored. EINTR and one-byte
    // reads still load the record.
    const CallFault cases[] = {
        {"open of the directory", C::open, 1, error(EIO), 1, O::fileFailure,
         "open: " + errorText(EIO)},
        {"open", C::openat, 1, error(EIO), 1, O::fileFailure, "open: " + errorText(EIO)},
        {"open refused", C::openat, 1, error(EACCES), 1, O::fileFailure,
         "open: " + errorText(EACCES)},
        {"fstat", C::fstat, 1, error(EIO), 1, O::fileFailure, stateRefusal},
        {"read", C::read, 1, error(EIO), 1, O::fileFailure, "read: " + errorText(EIO)},
        {"read after some data", C::read, 2, error(EIO), 1, O::fileFailure,
         "read: " + errorText(EIO)},
        {"read interrupted", C::read, 1, error(EINTR), 3, O::success},
        {"read short", C::read, 1, bytes(1), 0, O::success},
        {"close", C::close, 1, error(EIO), 1, O::success},
    };
    // Written once: every case loads this same file and must leave it unchanged.
    put(path_, newDocument);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int descriptors = openDescriptors();
        PowerStateFile file(path_, withFaults({}, failing(c.call, c.nth, c.fault, c.times)));
        try {
            EXPECT_EQ(file.load(), (PowerHelperState{true, Instant{1709210096}}));
            EXPECT_EQ(c.outcome, O::success);
        } catch (const PowerHelperError& e) {
            EXPECT_EQ(c.outcome, O::fileFailure) << e.what();
            EXPECT_EQ(e.kind(), PowerHelperError::Case::fileFailure);
            EXPECT_EQ(e.payload(), c.payload);
        }
        EXPECT_EQ(contents(path_), newDocument);
        EXPECT_EQ(openDescriptors(), descriptors);
    }
}

} // namespace
} // namespace zelvo
