// The Windows daemon started inside a job of someone else's that lets it
// neither make a job of its own nor start children outside it.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

constexpr char kWebUi[] = "Web UI: http://localhost:8080";

TEST(JobWindowsTest, ADaemonInAJobThatForbidsNestingAndBreakawayStartsAndSaysSo) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  ASSERT_NE(job, nullptr);
  // No breakaway; kill-on-close takes the daemon along with this test.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ASSERT_TRUE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                      sizeof limits));
  // A job with limits on the user interface cannot be nested on Windows 8
  // and later; Wine nests no job at all. Wine may not keep the limit.
  JOBOBJECT_BASIC_UI_RESTRICTIONS ui{JOB_OBJECT_UILIMIT_EXITWINDOWS};
  (void)SetInformationJobObject(job, JobObjectBasicUIRestrictions, &ui, sizeof ui);
  // The daemon inherits this process's job.
  ASSERT_TRUE(AssignProcessToJobObject(job, GetCurrentProcess())) << GetLastError();
  // Where the system lets a process of this job into a second one (some
  // Wine versions do), the refusal the daemon must live with cannot be
  // made here.
  HANDLE second = CreateJobObjectW(nullptr, nullptr);
  ASSERT_NE(second, nullptr);
  const bool nests = AssignProcessToJobObject(second, GetCurrentProcess());
  CloseHandle(second);
  if (nests) GTEST_SKIP() << "this system nests a job inside the test's job";

  testing_support::TempDir folder;
  testing_support::Child daemon(TOLVANED_PATH, folder.Path().string(),
                                {{"ProgramFiles", "C:\\no-such-prefix"},
                                 {"TOLVANE_REPORT_DSN", ""},
                                 {"TOLVANE_API_URL", "http://127.0.0.1:9"},
                                 {"TOLVANE_WS_URL", "ws://127.0.0.1:9"},
                                 {"TOLVANE_RELEASES_API_URL", "http://127.0.0.1:9"}});
  EXPECT_TRUE(daemon.WaitForLine(kWebUi, 60s)) << testing::PrintToString(daemon.Lines());
  // Where the system did not keep the daemon in the test's job (Wine 8
  // does not pass a job on to a child), there is no refusal to live with.
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                               static_cast<DWORD>(daemon.Pid()));
  BOOL in_job = FALSE;
  const bool asked = process != nullptr && IsProcessInJob(process, job, &in_job);
  if (process != nullptr) CloseHandle(process);
  if (asked && !in_job) {
    daemon.Signal(9);
    daemon.Wait(30s);
    GTEST_SKIP() << "the system did not keep the daemon in the test's job";
  }
  EXPECT_THAT(daemon.Lines(),
              testing::Contains(testing::StartsWith(
                  "miners are not bound to the daemon's life: failed to set up kill children "
                  "on close: ")));
  daemon.Signal(9);
  daemon.Wait(30s);
}

}  // namespace
