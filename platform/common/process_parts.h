#pragma once

// The parts of process control that read the same on every OS, shared by
// the implementations in linux/ and windows/.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/process.h"

namespace platform::process_parts {

// "300ms", "30s".
std::string DurationText(std::chrono::milliseconds duration);

// The failures of RunForOutput when it ends a program itself.
tolvane::Error NoEndAfter(const std::string& program, std::chrono::milliseconds timeout);
tolvane::Error TooMuchOutput(const std::string& program, size_t max_output);

// LookPath over a search path: the folders of `search_path`, split at
// `separator`, in order; entries that are empty or not `absolute` are
// skipped. `find` gives the program file of `name` in one folder, or none.
// A name that is empty or holds one of `path_separators` is never looked
// up.
tolvane::Result<std::string> LookPathIn(
    const std::string& name, const std::string& search_path, char separator,
    std::string_view path_separators,
    const std::function<bool(const std::string& folder)>& absolute,
    const std::function<std::optional<std::string>(const std::string& folder)>& find,
    int not_found_code);

// Starts a program that must outlive the daemon as an owned child that
// breaks away from the daemon's life (StartDetached's plain start); its pid.
tolvane::Result<int> StartBreakingAway(const std::string& program,
                                       const std::vector<std::string>& argv);

// The owning handle on a child the daemon started has gone: the OS's part
// collects the child once it has ended.
void ReleaseOwned(const std::shared_ptr<Process::State>& state);

}  // namespace platform::process_parts
