#pragma once

#include <filesystem>
#include <string>

namespace zelvo::testbus {

// A fresh folder PARENT/PREFIX-XXXXXX of mode 0755, so that other users a test runs commands as
// can reach what it holds; removed with all it holds when destroyed. The constructor throws
// std::system_error when the folder cannot be made.
class TemporaryFolder {
public:
    explicit TemporaryFolder(
        const std::string& prefix = "zelvo-test",
        const std::filesystem::path& parent = std::filesystem::temp_directory_path());
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace zelvo::testbus
