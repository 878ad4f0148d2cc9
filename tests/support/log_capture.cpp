/*
 * Feeds the process-wide log sink into a vector while the object lives. The sink appends under the
 * mutex and then signals, and readers copy or search the vector under the same mutex. The
 * destructor resets the sink, because the lambda holds `this`.
 */
#include "tests/support/log_capture.h"

#include <algorithm>

#include "common/log.h"

namespace testing_support {

LogCapture::LogCapture() {
  tolvane::log::SetSinkForTesting([this](std::string_view line) {
    {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    }
    changed_.notify_all();
  });
}

LogCapture::~LogCapture() { tolvane::log::SetSinkForTesting(nullptr); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

::testing::AssertionResult LogCapture::WaitFor(const std::string& line,
                                               std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate runs before the first sleep, so a line logged before the call counts too. It
  // compares whole lines, not parts of them.
  if (changed_.wait_for(lock, timeout, [&] {
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
      })) {
    return ::testing::AssertionSuccess();
  }
  auto failure = ::testing::AssertionFailure() << "\"" << line << "\" not logged; the log has:";
  for (const auto& logged : lines_) failure << "\n  " << logged;
  return failure;
}

}  // namespace testing_support
