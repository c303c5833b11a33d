#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace zelvo::powertool::testing {

#ifdef ZELVO_PMSET_PATH
// The built tool.
inline constexpr char toolPath[] = ZELVO_PMSET_PATH;
#endif

// What the tool's parent reports of one run: the exit status, and its output and errors together.
struct ParentRun {
    int status = -1;
    std::string out;
};

// A small shell that runs the tool once for each request: a parent process of its own, for tests
// that need another "process that ran the tool" than this one, or one they can kill. It gets
// SIGKILL when the thread that made it ends.
class ToolParent {
public:
    explicit ToolParent(const std::string& tool);
    ~ToolParent();
    ToolParent(const ToolParent&) = delete;
    ToolParent& operator=(const ToolParent&) = delete;

    // Runs the tool, in this process's environment, with `arguments` (separated by spaces).
    // Throws std::runtime_error when no answer comes in 10 s.
    ParentRun run(const std::string& arguments);

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }
    // SIGKILL, then reaped.
    void kill();

private:
    pid_t pid_ = -1;
    int requests_ = -1;
    int answers_ = -1;
    std::string pending_;
};

} // namespace zelvo::powertool::testing
