#pragma once

#include <chrono>
#include <functional>

namespace report {

// Runs `body` on the calling thread and reports the unexpected failures that
// end it: a C++ exception escaping `body`, or a fatal signal (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGABRT) on any thread while `body` runs. The
// crash report goes through the process-wide client (see Init), gets up to
// `flush_timeout` to be delivered, and then the failure goes on as it would
// have without the guard: the exception is thrown again out of RunGuarded
// (uncaught, it ends the process through std::terminate, without a second
// report), the signal is raised again with its default action.
//
// A signal is reported from a helper thread, because building and sending a
// report is not safe inside a signal handler; the crashing thread waits for
// it at most `flush_timeout` plus a second. A crash that corrupted the
// heap may keep the report from being sent, never the process from ending.
//
// One guard per process at a time.
void RunGuarded(const std::function<void()>& body,
                std::chrono::milliseconds flush_timeout = std::chrono::seconds(5));

// Keeps the fatal signals off the calling thread, for a thread that must
// stay free to report them: a signal sent to the whole process must not
// land there. Nothing where crashes are no signals (Windows).
void BlockFatalSignals();

}  // namespace report
