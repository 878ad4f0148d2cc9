// The part of testing_support::Child that both systems share: the child's
// standard error cut into lines, and the waits on them. Starting, reading
// and ending the child are per system (child.cpp, child_windows.cpp).
#include <algorithm>
#include <regex>

#include "tests/support/child.h"

namespace testing_support {

void Child::Take(std::string& pending, const char* bytes, size_t size) {
  static const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  pending.append(bytes, size);
  size_t end;
  while ((end = pending.find('\n')) != std::string::npos) {
    // A Windows program's text-mode lines end in "\r\n".
    size_t length = end > 0 && pending[end - 1] == '\r' ? end - 1 : end;
    std::string line = std::regex_replace(pending.substr(0, length), kStamp, "");
    pending.erase(0, end + 1);
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    changed_.notify_all();
  }
}

void Child::EndOfOutput(const std::string& pending) {
  std::lock_guard lock(mutex_);
  if (!pending.empty()) lines_.push_back(pending);
  closed_ = true;
  changed_.notify_all();
}

bool Child::WaitForLine(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return closed_;
  }) && std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) {
           return line.find(text) != std::string::npos;
         });
}

void Child::CloseStandardError() {
  stop_reading_ = true;
  if (reader_.joinable()) reader_.join();
}

std::vector<std::string> Child::Lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

}  // namespace testing_support
