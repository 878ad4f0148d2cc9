// The part of the crash guard that every system shares: the C++ exception
// that escapes the guarded body, and the report of a crash that the
// system's half (crash_guard_os.h) has caught.
#include "daemon/report/crash_guard.h"

#include <exception>
#include <utility>

#include "daemon/report/client.h"
#include "daemon/report/crash_guard_os.h"
#include "daemon/report/exception.h"
#include "daemon/report/stacktrace.h"

namespace report {

namespace crash_os {

void ReportCrash(const std::string& type, const std::string& value, void* const* frames,
                 int frame_count, std::chrono::milliseconds flush_timeout) {
  auto client = Global();
  if (!client) return;
  Event event;
  event.level = Level::kFatal;
  event.exception = ExceptionInfo{type, value};
  if (client->options().attach_stacktrace) event.stack = Symbolize(frames, frame_count);
  client->CaptureEvent(std::move(event));
  client->Flush(flush_timeout);
}

}  // namespace crash_os

void RunGuarded(const std::function<void()>& body, std::chrono::milliseconds flush_timeout) {
  crash_os::Arm(flush_timeout);
  std::exception_ptr failure;
  try {
    body();
  } catch (...) {
    failure = std::current_exception();
    std::string type = CurrentExceptionType();
    std::string what = "unknown exception";
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    CaptureException(type, what, Level::kFatal);
    Flush(flush_timeout);
  }
  // Before the exception goes on: when nobody catches it, std::terminate
  // aborts, and that abort must not be reported a second time.
  crash_os::Disarm();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace report
