// Crash handling on Linux: the fatal signals, caught on any thread and
// reported from a helper thread.
#include <execinfo.h>
#include <fmt/core.h>
#include <semaphore.h>
#include <signal.h>
#include <string.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

#include "daemon/report/crash_guard.h"
#include "daemon/report/crash_guard_os.h"

namespace report {
namespace {

constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kMaxFrames = 128;
constexpr size_t kAltStackSize = 64 * 1024;

// What the signal handler hands to the reporting thread. Written only by the
// first crashing thread, before it posts `crashed`.
struct CrashSlot {
  int signal = 0;
  int frame_count = 0;
  void* frames[kMaxFrames];
};

CrashSlot slot;
sem_t crashed;
sem_t reported;
std::atomic<bool> first_crash_taken{false};
std::atomic<long> wait_ms{0};
std::array<struct sigaction, kFatalSignals.size()> previous_actions;

std::string SignalName(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return abbrev != nullptr ? fmt::format("SIG{}", abbrev) : fmt::format("signal {}", sig);
}

std::string SignalText(int sig) {
  const char* text = sigdescr_np(sig);
  return text != nullptr ? text : SignalName(sig);
}

// Runs outside signal context, where allocating and sending is allowed.
void ReportCrashes() {
  BlockFatalSignals();
  for (;;) {
    while (sem_wait(&crashed) != 0 && errno == EINTR) {
    }
    crash_os::ReportCrash(SignalName(slot.signal), SignalText(slot.signal), slot.frames,
                          slot.frame_count, std::chrono::milliseconds(wait_ms.load()));
    sem_post(&reported);
  }
}

timespec Deadline(long ms) {
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += (ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

void OnFatalSignal(int sig, siginfo_t*, void*) {
  int saved_errno = errno;
  long limit_ms = wait_ms.load() + 1000;
  if (!first_crash_taken.exchange(true)) {
    slot.signal = sig;
    slot.frame_count = backtrace(slot.frames, kMaxFrames);
    sem_post(&crashed);
    timespec deadline = Deadline(limit_ms);
    while (sem_timedwait(&reported, &deadline) != 0 && errno == EINTR) {
    }
  } else {
    // Another thread is reporting its crash; give it its time.
    timespec pause{limit_ms / 1000, (limit_ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
  }
  // The failure goes on with the default action: a fault repeats when the
  // handler returns, a sent signal is delivered again once unblocked.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(sig, &fallback, nullptr);
  raise(sig);
  errno = saved_errno;
}

void InstallHandlers() {
  static bool helper_started = false;
  if (!helper_started) {
    sem_init(&crashed, 0, 0);
    sem_init(&reported, 0, 0);
    std::thread(ReportCrashes).detach();
    helper_started = true;
  }
  // backtrace loads its unwinder on first use, which allocates: do it here
  // rather than in the handler.
  void* warm[1];
  backtrace(warm, 1);

  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < kFatalSignals.size(); ++i) {
    sigaction(kFatalSignals[i], &action, &previous_actions[i]);
  }
}

void RestoreHandlers() {
  for (size_t i = 0; i < kFatalSignals.size(); ++i) {
    sigaction(kFatalSignals[i], &previous_actions[i], nullptr);
  }
}

// An alternate stack for the guarded thread, so that a stack overflow can
// still be reported.
class AltStack {
 public:
  AltStack() : memory_(new char[kAltStackSize]) {
    stack_t stack{};
    stack.ss_sp = memory_.get();
    stack.ss_size = kAltStackSize;
    installed_ = sigaltstack(&stack, &previous_) == 0;
  }
  ~AltStack() {
    if (installed_) sigaltstack(&previous_, nullptr);
  }

 private:
  std::unique_ptr<char[]> memory_;
  stack_t previous_{};
  bool installed_ = false;
};

// The guarded thread's, while armed.
std::unique_ptr<AltStack> alt_stack;

}  // namespace

void BlockFatalSignals() {
  sigset_t fatal;
  sigemptyset(&fatal);
  for (int sig : kFatalSignals) sigaddset(&fatal, sig);
  pthread_sigmask(SIG_BLOCK, &fatal, nullptr);
}

namespace crash_os {

void Arm(std::chrono::milliseconds flush_timeout) {
  wait_ms = flush_timeout.count();
  alt_stack = std::make_unique<AltStack>();
  InstallHandlers();
}

void Disarm() {
  RestoreHandlers();
  alt_stack.reset();
}

}  // namespace crash_os

}  // namespace report
