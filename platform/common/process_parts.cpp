/*
 * Holds shared parts of process handling: the errors for a killed program, the search through a
 * path list, the ownership rules of Process and a start that breaks away. At most one Process owns
 * a state after a move, because the flag moves along with it, and the owner hands the state to
 * ReleaseOwned when it is destroyed or assigned over.
 */
#include "platform/common/process_parts.h"

#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace platform::process_parts {

// Whole seconds are shown as such: 2000 ms gives "2s", 1500 ms gives "1500ms".
std::string DurationText(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + "s";
  return std::to_string(duration.count()) + "ms";
}

tolvane::Error NoEndAfter(const std::string& program, std::chrono::milliseconds timeout) {
  return tolvane::Error(program + ": no end after " + DurationText(timeout) + ", killed");
}

tolvane::Error TooMuchOutput(const std::string& program, size_t max_output) {
  return tolvane::Error(program + ": more than " + std::to_string(max_output) +
                        " bytes of output, killed");
}

tolvane::Result<std::string> LookPathIn(
    const std::string& name, const std::string& search_path, char separator,
    std::string_view path_separators, const std::function<bool(const std::string& folder)>& absolute,
    const std::function<std::optional<std::string>(const std::string& folder)>& find,
    int not_found_code) {
  // An empty name, or one that already holds a path separator, is not searched for and ends in the
  // not-found error.
  if (!name.empty() && name.find_first_of(path_separators) == std::string::npos) {
    size_t start = 0;
    for (;;) {
      size_t end = search_path.find(separator, start);
      std::string folder = search_path.substr(start, end == std::string::npos ? end : end - start);
      // Empty entries, as in "/a::/b" split at ':', and relative folders are skipped, so the
      // current folder has no say in which program is found. The first folder with a match wins.
      if (!folder.empty() && absolute(folder)) {
        if (auto found = find(folder)) return *found;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return tolvane::Fail(tolvane::Error("exec: \"" + name + "\": executable file not found in $PATH")
                           .WithCode(not_found_code));
}

}  // namespace platform::process_parts

namespace platform {

Process::Process() = default;

Process::Process(std::shared_ptr<State> state, bool owner)
    : state_(std::move(state)), owner_(owner) {}

Process::~Process() {
  if (owner_ && state_) process_parts::ReleaseOwned(state_);
}

Process::Process(Process&& other) noexcept
    : state_(std::move(other.state_)), owner_(std::exchange(other.owner_, false)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The state held so far must be released before it is overwritten; the check above keeps a
    // self-move from releasing the state it goes on holding.
    if (owner_ && state_) process_parts::ReleaseOwned(state_);
    state_ = std::move(other.state_);
    owner_ = std::exchange(other.owner_, false);
  }
  return *this;
}

tolvane::Result<int> process_parts::StartBreakingAway(const std::string& program,
                                                     const std::vector<std::string>& argv) {
  StartOptions options;
  options.program = program;
  // The first entry is only the name the child sees and may differ from program, which decides
  // what is started.
  if (!argv.empty()) {
    options.arg0 = argv.front();
    options.args.assign(argv.begin() + 1, argv.end());
  }
  options.inherit_input = true;
  options.output = OutputTarget::Inherit();
  options.error = OutputTarget::Inherit();
  options.breakaway = true;
  auto started = StartOwnedProcess(options);
  if (!started) return tolvane::Fail(started.error());
  // The handle goes here; the daemon collects the program if it ends
  // while the daemon still runs.
  return started->Pid();
}

}  // namespace platform
