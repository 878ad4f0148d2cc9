/*
 * Runs update::Update against a fake service, which names the stable release, and a fake file
 * server, which hands out the installer. The three hooks of update::Installer are replaced: files
 * land in a folder of the test's own, a start is recorded instead of run, and an exit only notes
 * its status. A test changes the working default arrangement, calls Run, and then checks the saved
 * file, the recorded calls and the two counters. The failure table reuses the same fixture with
 * one change for each row.
 */
#include "daemon/update/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/files/file_server.h"
#include "tests/support/service_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One call of the start hook, as the code under test made it.
struct Started {
  std::string program;
  std::vector<std::string> args;
};

// The members are open to the failure table's arrangements.
class UpdateTest : public ::testing::Test {
 public:
  // Arranges an update that succeeds: release 5.0.40, served as /setup.exe. Tests override parts
  // of this before they call Run.
  UpdateTest() {
    testing_support::UseService(service_.Origin());
    files_.Put("/setup.exe", installer_bytes_);
    SetStable("5.0.40", files_.Url("/setup.exe"));
    installer_.temp_folder = [this] { return temp_.Path().string(); };
    installer_.start = [this](const std::string& program,
                              const std::vector<std::string>& args) -> tolvane::Result<int> {
      // Recorded before the failure is considered, so an empty `started_` means that no start was
      // even tried.
      started_.push_back({program, args});
      if (start_failure_) return tolvane::Fail(*start_failure_);
      return 4321;
    };
    // Returns to its caller, so the test process lives on and Run still yields a result to check.
    installer_.exit = [this](int status) { exits_.push_back(status); };
  }

  // The version also goes into the saved file's name, so a test that changes it must pass the same
  // one to InstallerPath.
  void SetStable(const std::string& version, const std::string& origin) {
    service_.Update([&](fakes::ServiceState& state) {
      state.stable.version = version;
      state.stable.url_origin = origin;
    });
  }

  // The counters passed here are the fixture's own, which tests preset before the call and read
  // after it.
  tolvane::Status Run() { return update::Update({total_, downloaded_}, installer_); }

  // Repeats the naming rule expected of the update code, so the two must change together.
  std::string InstallerPath(const std::string& version) const {
    return temp_.File("tolvane-setup-" + version + ".exe");
  }

  // Requests that were answered with an error or a redirect are in here as well.
  std::vector<fakes::RecordedRequest> Downloads() { return files_.Server().Requests(); }

  fakes::FakeService service_;
  fakes::FakeFileServer files_;
  testing_support::TempDir temp_;
  // 5002 bytes in all, the figure both counters reach after a full download of known length.
  const std::string installer_bytes_ = std::string("MZ") + std::string(5000, '\x90');
  update::Installer installer_;
  std::vector<Started> started_;
  std::vector<int> exits_;
  // While set, the start hook fails with this text; resetting it lets the next start succeed.
  std::optional<std::string> start_failure_;
  std::atomic<int64_t> total_{0};
  std::atomic<int64_t> downloaded_{0};
};

TEST_F(UpdateTest, SavesStartsTheInstallerDetachedAndEndsTheDaemon) {
  // No comparison here: the stable release is installed even when it is the
  // running version.
  SetStable("5.0.39", files_.Url("/setup.exe"));
  // The message about the saved file goes to standard output and is compared whole, line end
  // included.
  testing::internal::CaptureStdout();
  tolvane::Status updated = Run();
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(updated) << updated.error().Message();

  const std::string path = InstallerPath("5.0.39");
  EXPECT_EQ(out, "Installer downloaded to " + path + "\n");
  EXPECT_EQ(ReadFile(path), installer_bytes_);
  // Runnable by the daemon's user and nobody else.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode carries beside the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0].program, path);
  // Its first argument is its bare file name, as a command line gives it.
  EXPECT_THAT(started_[0].args, ElementsAre("tolvane-setup-5.0.39.exe", "--updated"));
  // Matches exactly one exit with status 0; a second one would fail here too.
  EXPECT_THAT(exits_, ElementsAre(0));
  EXPECT_EQ(total_.load(), static_cast<int64_t>(installer_bytes_.size()));
  EXPECT_EQ(downloaded_.load(), static_cast<int64_t>(installer_bytes_.size()));
}

TEST_F(UpdateTest, AnAnswerWithoutLengthCountsAgainstAnUnknownTotal) {
  files_.Server().On("GET", "/setup.exe", [&](const fakes::RecordedRequest&) {
    fakes::CannedReply reply{200, {}, installer_bytes_};
    reply.chunked = true;
    return reply;
  });
  ASSERT_TRUE(Run());
  // A chunked answer announces no length, so the total is reported as -1 while the received bytes
  // are still counted.
  EXPECT_EQ(total_.load(), -1);
  EXPECT_EQ(downloaded_.load(), static_cast<int64_t>(installer_bytes_.size()));
  EXPECT_EQ(ReadFile(InstallerPath("5.0.40")), installer_bytes_);
}

TEST_F(UpdateTest, ASecondAttemptCountsFromZeroAndReplacesTheFile) {
  // The start comes after the download, so this failure leaves a complete file behind.
  start_failure_ = "fork/exec: permission denied";
  tolvane::Status first = Run();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "error starting installer: fork/exec: permission denied");
  // The file stays; the daemon runs on.
  EXPECT_EQ(ReadFile(InstallerPath("5.0.40")), installer_bytes_);
  EXPECT_THAT(exits_, IsEmpty());

  start_failure_.reset();
  // Five bytes over a file of 5002: without truncation the old tail would show in the file, and a
  // counter that carried on would read 5007.
  files_.Put("/setup.exe", "short");
  ASSERT_TRUE(Run());
  EXPECT_EQ(downloaded_.load(), 5);
  EXPECT_EQ(total_.load(), 5);
  EXPECT_EQ(ReadFile(InstallerPath("5.0.40")), "short");
  EXPECT_THAT(exits_, ElementsAre(0));
}

struct FailureCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores, as googletest requires.
  const char* name;
  // Takes the fixture as an argument because the rows are built before a test object exists.
  std::function<void(UpdateTest&)> arrange;
  // Only the start is compared, so a row can leave open what follows, such as the cause after
  // "error downloading update installer: ".
  const char* error_prefix;
  // Whether the installer's address was asked for.
  bool downloads;
};

// Named by its name in the test listing, whose longest name pads every line
// of ctest.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class UpdateFailureTest : public UpdateTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(UpdateFailureTest, StartsNothingAndKeepsTheCounters) {
  GetParam().arrange(*this);
  // Values that differ from each other and from zero, so that a reset or a partial write shows.
  // They must survive even the rows where a request went out, such as the 404.
  total_ = 7;
  downloaded_ = 3;
  testing::internal::CaptureStdout();
  tolvane::Status updated = Run();
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(updated);
  EXPECT_THAT(updated.error().Message(), StartsWith(GetParam().error_prefix));
  EXPECT_EQ(Downloads().size(), GetParam().downloads ? 1u : 0u);
  EXPECT_THAT(started_.size(), 0u);
  EXPECT_THAT(exits_, IsEmpty());
  EXPECT_EQ(out, "");
  EXPECT_EQ(total_.load(), 7);
  EXPECT_EQ(downloaded_.load(), 3);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, UpdateFailureTest,
    ::testing::Values(
        FailureCase{"NotFound", [](UpdateTest& t) { t.files_.Answer("/setup.exe", 404); },
                    "failed to download update installer: 404 Not Found", true},
        FailureCase{"ServiceRefuses",
                    [](UpdateTest& t) {
                      // The failing call is the one that would name the installer's address, so no
                      // download can follow.
                      t.service_.Fail(fakes::ServiceEndpoint::kLastVersion, 503, "busy");
                    },
                    "API request failed with status code: 503, body: busy", false},
        FailureCase{"PlainHttpAddress",
                    [](UpdateTest& t) {
                      // Here the service itself names a plain http address, so no request is
                      // expected at all. In the redirect row the http address only turns up in the
                      // answer to a first request, hence one download there.
                      t.SetStable("5.0.40",
                                  "http://127.0.0.1:" + std::to_string(t.files_.Server().Port()) +
                                      "/setup.exe");
                    },
                    "error downloading update installer: ", false},
        FailureCase{
            "RedirectToPlainHttp",
            [](UpdateTest& t) { t.files_.Redirect("/setup.exe", "http://127.0.0.1:9/setup.exe"); },
            "error downloading update installer: ", true},
        // The version names the file: it may not leave the temporary folder.
        FailureCase{
            "VersionWithParentFolder",
            [](UpdateTest& t) { t.SetStable("../../bin/tolvaned", t.files_.Url("/setup.exe")); },
            "invalid release version", false},
        FailureCase{"VersionWithDrive",
                    [](UpdateTest& t) { t.SetStable("C:evil", t.files_.Url("/setup.exe")); },
                    "invalid release version", false},
        FailureCase{"VersionWithControlCharacter",
                    [](UpdateTest& t) { t.SetStable("5.0.40\n", t.files_.Url("/setup.exe")); },
                    "invalid release version", false}),
    [](const auto& info) { return info.param.name; });

TEST_F(UpdateTest, AFileSomebodyElsePlacedIsNeitherFollowedNorRun) {
  // A link at the installer's name in a shared temporary folder would make
  // the daemon overwrite and run whatever it points at.
  const std::string victim = temp_.File("victim.txt");
  // The unnamed stream is destroyed at the end of this statement, which writes out and closes the
  // file before the link is made.
  std::ofstream(victim) << "keep me";
  fs::create_symlink(victim, InstallerPath("5.0.40"));

  tolvane::Status updated = Run();
  ASSERT_FALSE(updated);
  // The failure has to come from opening the file, before a byte is written through the link.
  EXPECT_THAT(updated.error().Message(), StartsWith("error creating temp file: open "));
  EXPECT_EQ(ReadFile(victim), "keep me");
  EXPECT_THAT(started_.size(), 0u);
  EXPECT_THAT(exits_, IsEmpty());
}

// With a positive total the result is rounded down: 199 of 200 gives 99, and 1 of 3 gives 33. A
// total of 0 or -1 counts as 100 MiB, so 50 MiB gives 50. The result is not capped: 250 of 100
// gives 250.
TEST(ProgressPercentTest, DividesByTheTotalOrByOneHundredMebibytes) {
  constexpr int64_t kMiB = 1024 * 1024;
  struct Case {
    int64_t total, downloaded, percent;
  } cases[] = {
      {0, 0, 0},          {200, 150, 75},        {200, 199, 99},  {-1, 50 * kMiB, 50},
      {0, 50 * kMiB, 50}, {-1, 250 * kMiB, 250}, {100, 250, 250}, {3, 1, 33},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(update::ProgressPercent(c.total, c.downloaded), c.percent)
        << c.downloaded << " of " << c.total;
  }
}

}  // namespace
