// Crash handling on Windows. A crash there is a structured exception that
// no handler takes, met by the process's unhandled-exception filter on the
// thread that crashed; an abort (std::terminate's end) is the runtime's
// SIGABRT on the aborting thread. Either is reported from a helper thread,
// as on Linux: the crashed thread may hold the heap's lock, so it only
// walks its stack into a fixed slot and waits, bounded, for the report.
//
// Then the process ends at once with the exception's code as its exit
// status, the status Windows gives a crashed program, rather than going on
// to the system's error reporting: that may hold a crashed console program
// open behind a dialog, and the miners in the daemon's job with it.
#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "daemon/report/crash_guard.h"
#include "daemon/report/crash_guard_os.h"

namespace report {
namespace {

constexpr int kMaxFrames = 128;
// Room the system keeps on the guarded thread's stack for the filter, so
// that a stack overflow can still be walked and reported.
constexpr ULONG kStackGuarantee = 64 * 1024;
// The status of an abort, as the runtime's own abort ends with it.
constexpr DWORD kAbortStatus = 3;

// What the crashed thread hands to the reporting thread. Written only by
// the first crashing thread, before it sets `crashed`.
struct CrashSlot {
  DWORD code = 0;  // the exception's; 0 for an abort
  ULONG_PTR access = 0;
  ULONG_PTR address = 0;
  bool has_address = false;
  int frame_count = 0;
  void* frames[kMaxFrames];
};

CrashSlot slot;
HANDLE crashed = nullptr;
HANDLE reported = nullptr;
std::atomic<bool> first_crash_taken{false};
std::atomic<long> wait_ms{0};
std::atomic<bool> armed{false};
LPTOP_LEVEL_EXCEPTION_FILTER previous_filter = nullptr;
void (*previous_abort_handler)(int) = SIG_DFL;

struct Known {
  DWORD code;
  const char* name;
  const char* text;
};
constexpr Known kKnown[] = {
    {EXCEPTION_ACCESS_VIOLATION, "EXCEPTION_ACCESS_VIOLATION", "Access violation"},
    {EXCEPTION_STACK_OVERFLOW, "EXCEPTION_STACK_OVERFLOW", "Stack overflow"},
    {EXCEPTION_ILLEGAL_INSTRUCTION, "EXCEPTION_ILLEGAL_INSTRUCTION", "Illegal instruction"},
    {EXCEPTION_PRIV_INSTRUCTION, "EXCEPTION_PRIV_INSTRUCTION", "Privileged instruction"},
    {EXCEPTION_INT_DIVIDE_BY_ZERO, "EXCEPTION_INT_DIVIDE_BY_ZERO", "Integer division by zero"},
    {EXCEPTION_INT_OVERFLOW, "EXCEPTION_INT_OVERFLOW", "Integer overflow"},
    {EXCEPTION_IN_PAGE_ERROR, "EXCEPTION_IN_PAGE_ERROR", "In-page error"},
    {EXCEPTION_DATATYPE_MISALIGNMENT, "EXCEPTION_DATATYPE_MISALIGNMENT",
     "Datatype misalignment"},
    {EXCEPTION_ARRAY_BOUNDS_EXCEEDED, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED", "Array bounds exceeded"},
    {EXCEPTION_FLT_DIVIDE_BY_ZERO, "EXCEPTION_FLT_DIVIDE_BY_ZERO",
     "Floating-point division by zero"},
    {EXCEPTION_FLT_INVALID_OPERATION, "EXCEPTION_FLT_INVALID_OPERATION",
     "Floating-point invalid operation"},
};

// The report's type and text of what `slot` holds.
std::pair<std::string, std::string> Describe(const CrashSlot& crash) {
  if (crash.code == 0) return {"SIGABRT", "Aborted"};
  std::string name = fmt::format("exception {:#010x}", crash.code);
  std::string text = name;
  for (const Known& known : kKnown) {
    if (known.code == crash.code) {
      name = known.name;
      text = known.text;
    }
  }
  if (crash.has_address) {
    const char* access = crash.access == 0 ? "reading" : crash.access == 8 ? "executing" : "writing";
    text += fmt::format(" {} address {:#018x}", access, crash.address);
  }
  return {name, text};
}

// The frames from `context` outwards, innermost first, by the unwind
// tables that every x64 function carries. Allocates nothing, so that it
// may run on a crashed thread.
int WalkStack(CONTEXT context, void** frames, int max) {
  int count = 0;
  while (count < max && context.Rip != 0) {
    frames[count++] = reinterpret_cast<void*>(context.Rip);
    DWORD64 image_base = 0;
    PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(context.Rip, &image_base, nullptr);
    if (function == nullptr) {
      // A function without a frame of its own: its return address is on
      // the top of the stack.
      context.Rip = *reinterpret_cast<const DWORD64*>(context.Rsp);
      context.Rsp += sizeof(DWORD64);
      continue;
    }
    void* handler_data = nullptr;
    DWORD64 establisher = 0;
    RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, context.Rip, function, &context,
                     &handler_data, &establisher, nullptr);
  }
  return count;
}

// On the crashed thread: hands the crash over and waits for its report.
// A second crash meanwhile gives the first its time.
void HandOver(const CONTEXT& context, const EXCEPTION_RECORD* record) {
  long limit_ms = wait_ms.load() + 1000;
  if (first_crash_taken.exchange(true)) {
    Sleep(static_cast<DWORD>(limit_ms));
    return;
  }
  if (record != nullptr) {
    slot.code = record->ExceptionCode;
    if ((record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION ||
         record->ExceptionCode == EXCEPTION_IN_PAGE_ERROR) &&
        record->NumberParameters >= 2) {
      slot.access = record->ExceptionInformation[0];
      slot.address = record->ExceptionInformation[1];
      slot.has_address = true;
    }
  }
  slot.frame_count = WalkStack(context, slot.frames, kMaxFrames);
  SetEvent(crashed);
  WaitForSingleObject(reported, static_cast<DWORD>(limit_ms));
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* pointers) {
  if (!armed.load()) {
    return previous_filter != nullptr ? previous_filter(pointers) : EXCEPTION_CONTINUE_SEARCH;
  }
  HandOver(*pointers->ContextRecord, pointers->ExceptionRecord);
  TerminateProcess(GetCurrentProcess(), pointers->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

void OnAbort(int) {
  CONTEXT context{};
  RtlCaptureContext(&context);
  HandOver(context, nullptr);
  TerminateProcess(GetCurrentProcess(), kAbortStatus);
}

// Runs outside the crashed thread, where allocating and sending is
// allowed.
void ReportCrashes() {
  for (;;) {
    WaitForSingleObject(crashed, INFINITE);
    auto [type, value] = Describe(slot);
    crash_os::ReportCrash(type, value, slot.frames, slot.frame_count,
                          std::chrono::milliseconds(wait_ms.load()));
    SetEvent(reported);
  }
}

}  // namespace

void BlockFatalSignals() {}

namespace crash_os {

void Arm(std::chrono::milliseconds flush_timeout) {
  wait_ms = flush_timeout.count();
  if (crashed == nullptr) {
    crashed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    reported = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::thread(ReportCrashes).detach();
  }
  ULONG guarantee = kStackGuarantee;
  SetThreadStackGuarantee(&guarantee);
  armed = true;
  previous_filter = SetUnhandledExceptionFilter(OnUnhandledException);
  previous_abort_handler = std::signal(SIGABRT, OnAbort);
}

void Disarm() {
  armed = false;
  std::signal(SIGABRT, previous_abort_handler == SIG_ERR ? SIG_DFL : previous_abort_handler);
  SetUnhandledExceptionFilter(previous_filter);
}

}  // namespace crash_os

}  // namespace report
