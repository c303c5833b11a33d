/*
 * Makes the folder with mkdtemp, opens it to other users, and on destruction removes it with
 * everything inside, ignoring any error.
 */
#include "TemporaryFolder.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace zelvo::testbus {

TemporaryFolder::TemporaryFolder(const std::string& prefix, const std::filesystem::path& parent) {
    std::string name = (parent / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(name.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + name);
    }
    path_ = name;
    // mkdtemp creates the folder with mode 0700; this widens it to 0755.
    std::filesystem::permissions(path_, std::filesystem::perms(0755));
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

} // namespace zelvo::testbus
