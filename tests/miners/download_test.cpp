/*
 * Installs miner archives from local fake servers into a temporary folder and compares the
 * resulting files, or the error text, with what is expected. The archives are built in memory,
 * served, fetched and unpacked by miners::DownloadAndExtractZIP, which the fixture's tests call in
 * a loop over a table of cases. The cases of a table share the folder and the servers, so the
 * loops clear or check both to keep one case from hiding the result of another. The last two tests
 * need neither: they drive the retry delays with a clock passed in as a number and check which
 * version texts may name a folder.
 */
#include "daemon/miners/download.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/http_client.h"
#include "tests/fakes/files/file_server.h"
#include "tests/fakes/files/zip_builder.h"
#include "tests/fakes/http/test_authority.h"
#include "common/digest.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using fakes::ZipBuilder;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Binary mode keeps line endings as they are, so contents compare byte for byte. A file that does
// not open reads as empty text.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// File name -> content of every entry in a folder.
std::map<std::string, std::string> Files(const fs::path& folder) {
  // The iterator does not descend, but a subfolder would still add its own name as a key, so a
  // comparison with the expected map also notices nesting. A missing folder makes the iterator
  // throw.
  std::map<std::string, std::string> files;
  for (const auto& item : fs::directory_iterator(folder)) {
    files[item.path().filename().string()] = ReadFile(item.path());
  }
  return files;
}

// Names of everything in a folder, hidden ones included; none when the
// folder is missing.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& item : fs::directory_iterator(folder))
    names.push_back(item.path().filename().string());
  return names;
}

// What the listing states.
miners::ArchiveExpectation Stated(std::optional<int64_t> size = std::nullopt,
                                  std::optional<std::string> digest = std::nullopt) {
  // An absent optional means the listing says nothing. Zero and empty text are values of their
  // own, and the tests treat them differently: a size of 0 counts as not stated, while an empty
  // digest is refused.
  return {size, std::move(digest)};
}

// A release archive as miners ship them, with everything that must be left
// out: texts, scripts, folders, nesting and a repeated bare name.
std::string ReleaseArchive() {
  // The order of entries matters: old/lolMiner.exe and d/lolMiner.exe share a bare name, and the
  // install is expected to end up with the later content, "miner program". X.EXE needs an
  // extension match that ignores case, the plugins.dll folder must not be taken for a program
  // because of its name, and the backslashes in the last entry must count as separators for it to
  // land as drv.sys.
  return ZipBuilder()
      .File("old/lolMiner.exe", "outdated build")
      .Folder("d")
      .File("d/lolMiner.exe", "miner program", ZipBuilder::Method::kStore)
      .File("readme.txt", "read me")
      .File("start.bat", "lolMiner.exe --algo X")
      .File("X.EXE", "capital program")
      .FolderByAttributes("plugins.dll")
      .File("a\\b\\drv.sys", "driver")
      .Build();
}

// A new fixture object is made for each test, so the folder and the file server's routes start
// empty every time.
class DownloadTest : public ::testing::Test {
 protected:
  // The fake server's certificate comes from the test authority, so its CA file has to be
  // registered before the first https fetch. The setting is made through a free function and would
  // outlive the fixture, which is why TearDown sets it again.
  void SetUp() override { net::SetExtraCaFile(fakes::TestAuthority::Shared().ca_file); }
  void TearDown() override { net::SetExtraCaFile(""); }

  // Where the version lands, and the folder above it.
  fs::path Destination() const { return dir_.Path() / "miners" / "lolminer" / "1.88"; }
  fs::path Parent() const { return Destination().parent_path(); }

  testing_support::TempDir dir_;
  fakes::FakeFileServer files_;
};

// Covers the installs that must succeed. Every case serves the same archive and must give the same
// three files, so only the way of asking differs.
TEST_F(DownloadTest, KeepsOnlyProgramFilesFlatUnderTheirBareNames) {
  const std::string archive = ReleaseArchive();
  files_.Put("/lolMiner.zip", archive);
  files_.Put("/final/lolMiner.zip", archive);
  files_.Redirect("/moved.zip", files_.Url("/final/lolMiner.zip"));

  struct Case {
    std::string name;
    std::string path;
    miners::ArchiveExpectation expected;
    std::string destination_suffix;
  };
  // Computed from the very bytes that are served, so the matching cases hold whatever the zip
  // builder writes.
  const std::string digest = tolvane::HexDigits(tolvane::Sha256(archive));
  std::string upper = digest;
  // The cast is needed because toupper is undefined for negative char values. Digits stay as they
  // are, so "3fa" becomes "3FA".
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Prefix and digits of a digest are both accepted in capitals. The trailing separator is a case
  // of its own because parent_path of "lolminer/1.88/" is "lolminer/1.88" and not "lolminer",
  // which would put anything created beside the destination inside it.
  std::vector<Case> cases = {
      {"nothing stated", "/lolMiner.zip", Stated(), ""},
      {"size and digest that match", "/lolMiner.zip", Stated(archive.size(), "sha256:" + digest),
       ""},
      {"digest in capitals", "/lolMiner.zip", Stated(std::nullopt, "SHA256:" + upper), ""},
      {"through an https redirect", "/moved.zip", Stated(archive.size()), ""},
      {"length 0: none stated", "/lolMiner.zip", Stated(0), ""},
      {"destination with a trailing separator", "/lolMiner.zip", Stated(), "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the files of the previous case would still be there, and an install that wrote
    // nothing could pass.
    fs::remove_all(dir_.Path() / "miners");
    // A leftover of an unpacking that a crash cut short.
    fs::create_directories(Parent() / ".1.88.partial-0123456789abcdef");

    // The suffix is added to the string and not with the path operator, so the separator reaches
    // the call exactly as written.
    auto done = miners::DownloadAndExtractZIP(
        files_.Url(c.path), Destination().string() + c.destination_suffix, c.expected);
    // The message is read only when the assertion fails, so error() is not called on a successful
    // result.
    ASSERT_TRUE(done.has_value()) << done.error().Message();

    EXPECT_EQ(Files(Destination()), (std::map<std::string, std::string>{
                                        {"lolMiner.exe", "miner program"},
                                        {"X.EXE", "capital program"},
                                        {"drv.sys", "driver"},
                                    }));
    // This covers both the folder this install unpacked into and the planted leftover: a
    // successful install has to clear earlier partial folders of its version as well.
    EXPECT_THAT(Names(Parent()), UnorderedElementsAre("1.88")) << "no unpacking folder is left";
    for (const char* name : {"lolMiner.exe", "X.EXE", "drv.sys"}) {
#ifdef _WIN32
      // Windows has no executable bit: a file may be run when its access
      // list allows it, and the unpacked files keep the list they inherit
      // from the daemon's folder, so what must hold is that they open.
      EXPECT_TRUE(std::ifstream(Destination() / name).good()) << name << " does not open";
#else
      fs::perms perms = fs::status(Destination() / name).permissions();
      EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none) << name << " is not executable";
#endif
    }
  }
}

// Covers the refusals by server, transport, archive content and stated size or digest. Each must
// return its own error and leave not even the parent folders behind.
TEST_F(DownloadTest, FailuresLeaveNoInstallFolder) {
  const std::string archive = ReleaseArchive();
  const int64_t size = static_cast<int64_t>(archive.size());
  const std::string digest = "sha256:" + tolvane::HexDigits(tolvane::Sha256(archive));
  // It would answer with a good archive, so a failure in the http cases comes from refusing the
  // scheme and not from a missing route.
  fakes::FakeServer plain;  // http
  plain.On("GET", "/lolMiner.zip", fakes::CannedReply{200, {}, archive});
  // Speaks proper TLS and serves the same good archive, but its certificate comes from an
  // authority that SetUp does not register.
  fakes::FakeServer stranger(
      fakes::FakeServer::Options::Tls(fakes::TestAuthority::Stranger().server_cert_file,
                                      fakes::TestAuthority::Stranger().server_key_file));
  stranger.On("GET", "/lolMiner.zip", fakes::CannedReply{200, {}, archive});

  files_.Put("/lolMiner.zip", archive);
  files_.Redirect("/to-http.zip", plain.Origin() + "/lolMiner.zip");
  files_.Put("/notzip.zip", "<html>not an archive</html>");
  // The CRC of the second file (a stored one) is wrong; the first is
  // written before the check fails.
  files_.Put("/badcrc.zip", fakes::CorruptCrc(archive, "d/lolMiner.exe"));
  // A zip keeps its central directory at the end, so the first half has none and fails while being
  // read, before any entry is extracted.
  files_.Put("/truncated.zip", archive.substr(0, archive.size() / 2));

  struct Case {
    std::string name;
    std::string url;
    miners::ArchiveExpectation expected;
    std::function<void(const std::string&)> check;
  };
  // The text is captured by value because the returned function is kept in the table after this
  // call has ended.
  auto is = [](std::string text) {
    return [text](const std::string& got) { EXPECT_EQ(got, text); };
  };
  auto starts = [](std::string text) {
    return [text](const std::string& got) { EXPECT_THAT(got, StartsWith(text)); };
  };
  // The prefixes tell which stage refused. With a stated size one byte too high, the whole body
  // arrives and the count is compared afterwards; with one byte too low, the download itself
  // fails, hence its prefix and "larger than". Digest texts that are not "sha256:" and 64
  // hexadecimal digits share one message: wrong algorithm, 3 digits, a "g" in the last place, or
  // nothing at all. The all-zero digest is well formed, so that case gets as far as comparing.
  std::vector<Case> cases = {
      {"404", files_.Url("/missing.zip"), Stated(), is("failed to download file: 404 Not Found")},
      {"500", files_.Url("/broken.zip"), Stated(),
       is("failed to download file: 500 Internal Server Error")},
      {"plain http", plain.Origin() + "/lolMiner.zip", Stated(),
       starts("error downloading ZIP file: ")},
      {"redirect to plain http", files_.Url("/to-http.zip"), Stated(),
       starts("error downloading ZIP file: ")},
      {"certificate of another authority", stranger.Origin() + "/lolMiner.zip", Stated(),
       starts("error downloading ZIP file: ")},
      {"not an archive", files_.Url("/notzip.zip"), Stated(),
       starts("error reading ZIP content: ")},
      {"cut short", files_.Url("/truncated.zip"), Stated(), starts("error reading ZIP content: ")},
      {"bad CRC", files_.Url("/badcrc.zip"), Stated(),
       starts("error extracting file: d/lolMiner.exe: ")},
      {"smaller than stated", files_.Url("/lolMiner.zip"), Stated(size + 1),
       is(fmt::format("downloaded archive has {} bytes, expected {}", size, size + 1))},
      {"larger than stated", files_.Url("/lolMiner.zip"), Stated(size - 1),
       [](const std::string& got) {
         EXPECT_THAT(got, StartsWith("error downloading ZIP file: "));
         EXPECT_THAT(got, HasSubstr("larger than"));
       }},
      {"another digest", files_.Url("/lolMiner.zip"),
       Stated(size, "sha256:" + std::string(64, '0')),
       is(fmt::format("downloaded archive has digest {}, expected sha256:{}", digest,
                      std::string(64, '0')))},
      {"digest of another algorithm", files_.Url("/lolMiner.zip"), Stated(size, "md5:0123"),
       is("unsupported archive digest \"md5:0123\": expected \"sha256:\" and 64 hexadecimal "
          "digits")},
      {"digest too short", files_.Url("/lolMiner.zip"), Stated(size, "sha256:abc"),
       starts("unsupported archive digest \"sha256:abc\"")},
      {"digest with other characters", files_.Url("/lolMiner.zip"),
       Stated(size, "sha256:" + std::string(63, 'a') + "g"), starts("unsupported archive digest")},
      {"empty digest", files_.Url("/lolMiner.zip"), Stated(size, ""),
       starts("unsupported archive digest \"\"")},
  };
  // The case can be built only where the zip builder is able to write bzip2. The archive is then
  // valid and readable, and it is the extraction of the entry that must fail.
  if (fakes::MethodSupported(ZipBuilder::Method::kBzip2)) {
    files_.Put("/bzip2.zip",
               ZipBuilder().File("bz.exe", "packed", ZipBuilder::Method::kBzip2).Build());
    cases.push_back({"bzip2 entry", files_.Url("/bzip2.zip"), Stated(),
                     starts("error extracting file: bz.exe: ")});
  }
  // The table above holds only the URL, so it is enough that the answer is set before the loop
  // starts fetching.
  files_.Answer("/broken.zip", 500);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that a request seen below belongs to this one.
    plain.ClearRequests();
    // The file server keeps its requests across cases, so the check below compares counts: a
    // malformed digest must be refused before anything is fetched.
    const size_t requests = files_.Server().Requests().size();
    auto done = miners::DownloadAndExtractZIP(c.url, Destination(), c.expected);
    ASSERT_FALSE(done.has_value());
    c.check(done.error().Message());
    // No case here creates this folder beforehand, so it also shows that "miners" and "lolminer"
    // were not left as empty parents.
    EXPECT_FALSE(fs::exists(dir_.Path() / "miners")) << "something of the install was left";
    EXPECT_TRUE(plain.Requests().empty()) << "plain http was fetched";
    if (done.error().Message().starts_with("unsupported archive digest")) {
      EXPECT_EQ(files_.Server().Requests().size(), requests) << "downloaded all the same";
    }
  }
}

// A small archive can state gigabytes, or thousands of entries: an install
// is held to its bounds and to the disk's free space before anything is
// written, and leaves nothing behind when refused. Small bounds stand in
// for the real ones here.
TEST_F(DownloadTest, ArchivesBeyondTheBoundsOfOneInstallWriteNothing) {
  // One MiB of zeros deflates to very little. The program files a.exe and b.dll inflate to 2 MiB
  // together, and readme.txt adds 2 MiB that are not to be counted.
  const std::string zeros(1 << 20, '\0');
  files_.Put("/bomb.zip", ZipBuilder()
                              .File("a.exe", zeros)
                              .File("b.dll", zeros)
                              .File("readme.txt", zeros + zeros)
                              .Build());
  ZipBuilder many;
  for (int i = 0; i < 11; ++i) many.File(fmt::format("f{}.txt", i), "x");
  files_.Put("/many.zip", many.Build());

  struct Case {
    std::string name;
    std::string path;
    miners::UnpackLimits limits;
    std::string error;  // empty: installed
  };
  // The free space is a fixed answer, so the outcome does not depend on the machine's disk. It is
  // captured by value because the function is called long after this one returns.
  auto limits = [](int64_t entries, int64_t bytes, int64_t free, int64_t keep_free) {
    miners::UnpackLimits out;
    out.max_entries = entries;
    out.max_bytes = bytes;
    out.keep_free_bytes = keep_free;
    out.free_bytes = [free](const fs::path&) -> tolvane::Result<int64_t> { return free; };
    return out;
  };
  const int64_t mib = 1 << 20;
  // The bounds are inclusive, and pairs of cases sit on either side of them. The program files
  // need 2097152 bytes: a bound of 2097151 refuses them and 2097152 lets them in. With 3145728
  // free, keeping 1048577 would take 3145729 and is refused, while keeping 1048576 fits exactly.
  // The eleven text files install without error although none is a program file.
  std::vector<Case> cases = {
      {"program files inflate beyond the bound", "/bomb.zip", limits(100, 2 * mib - 1, 1 << 30, 0),
       fmt::format("error reading ZIP content: program files inflate to more than the {} bytes "
                   "one install may take",
                   2 * mib - 1)},
      {"other entries do not count", "/bomb.zip", limits(100, 2 * mib, 1 << 30, 0), ""},
      {"too many entries", "/many.zip", limits(10, 1 << 30, 1 << 30, 0),
       "error reading ZIP content: 11 entries, more than the 10 one install may hold"},
      {"eleven entries are fine", "/many.zip", limits(11, 1 << 30, 1 << 30, 0), ""},
      {"too little free space", "/bomb.zip", limits(100, 1 << 30, 3 * mib, mib + 1),
       "error creating destination directory: 2097152 bytes to unpack, 3145728 free on "},
      {"just enough free space", "/bomb.zip", limits(100, 1 << 30, 3 * mib, mib), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.Path() / "miners");
    auto done =
        miners::DownloadAndExtractZIP(files_.Url(c.path), Destination(), Stated(), c.limits);
    if (c.error.empty()) {
      EXPECT_TRUE(done.has_value()) << done.error().Message();
      continue;
    }
    ASSERT_FALSE(done.has_value());
    // Only the start is compared, since the free space message goes on with a path that differs
    // from run to run.
    EXPECT_THAT(done.error().Message(), StartsWith(c.error));
    EXPECT_FALSE(fs::exists(dir_.Path() / "miners")) << "something of the install was left";
  }

  // The disk that is asked is the install folder's nearest existing one.
  fs::remove_all(dir_.Path() / "miners");
  // The last case left an install, and its folders would be nearer than the temporary one; with
  // them removed, dir_ is the closest that exists. The matcher also demands that the disk is asked
  // exactly once.
  std::vector<fs::path> asked;
  miners::UnpackLimits watched;
  watched.free_bytes = [&](const fs::path& folder) -> tolvane::Result<int64_t> {
    asked.push_back(folder);
    return int64_t{1} << 40;
  };
  ASSERT_TRUE(
      miners::DownloadAndExtractZIP(files_.Url("/bomb.zip"), Destination(), Stated(), watched));
  EXPECT_THAT(asked, ::testing::ElementsAre(fs::absolute(dir_.Path())));
}

// Times are in milliseconds and 7 and 8 are version ids; a version that never failed has nothing
// to wait for.
TEST(InstallBackoffTest, WaitsAMinuteDoublingToAnHourAndForgetsOnSuccess) {
  constexpr int64_t kMinute = 60'000;
  miners::InstallBackoff backoff;
  EXPECT_EQ(backoff.WaitLeft(7, 0), 0);
  int64_t now = 1'000;
  // Minutes expected after each failure in a row: 32 would double to 64 and is held at 60, where
  // it stays.
  for (int64_t wait : {1, 2, 4, 8, 16, 32, 60, 60}) {
    SCOPED_TRACE(wait);
    backoff.Failed(7, now);
    EXPECT_EQ(backoff.WaitLeft(7, now), wait * kMinute);
    // The first round fails at 1000 and waits 60000, so at 60999 one millisecond is left and at
    // 61000 none.
    EXPECT_EQ(backoff.WaitLeft(7, now + wait * kMinute - 1), 1);
    EXPECT_EQ(backoff.WaitLeft(8, now), 0) << "another version waits too";
    // Each new failure comes just as the delay has run out. A delay that expires therefore must
    // not reset the count; only a success does.
    now += wait * kMinute;
    EXPECT_EQ(backoff.WaitLeft(7, now), 0);
  }
  backoff.Failed(7, now);
  backoff.Succeeded(7);
  EXPECT_EQ(backoff.WaitLeft(7, now), 0);
  backoff.Failed(7, now);
  EXPECT_EQ(backoff.WaitLeft(7, now), kMinute) << "a success starts the delays again";
}

// Both parts of the path come from text, so anything that could lead out of miners/<name>/ must be
// refused with a reason. Single dots, letters and dashes inside a version are fine.
TEST(InstallFolderTest, VersionTextMayNameOneFolderOnly) {
  auto good = miners::InstallFolder("xmrig", "6.21.0");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, fs::path("miners/xmrig/6.21.0"));
  EXPECT_EQ(miners::InstallFolder("rigel", "v1.19.1-beta").value_or(""),
            fs::path("miners/rigel/v1.19.1-beta"));

  struct Case {
    std::string version;
    std::string error;
  };
  // A text can break several rules, and the first one checked is reported: "../../../etc" also
  // holds separators but is refused for "..". Messages show the version escaped, so a backslash
  // appears doubled and a newline as \n. The version with a zero byte is given its length of 6, as
  // the string would otherwise end after "6.21".
  for (const Case& c : std::vector<Case>{
           {"../../../etc", R"(invalid miner version "../../../etc": holds "..")"},
           {"..", R"(invalid miner version "..": holds "..")"},
           {"6.21/0", R"(invalid miner version "6.21/0": holds a path separator)"},
           {"6.21\\0", R"(invalid miner version "6.21\\0": holds a path separator)"},
           {"/6.21", R"(invalid miner version "/6.21": holds a path separator)"},
           {"C:6.21", R"(invalid miner version "C:6.21": holds a drive colon)"},
           {"6.21\n", R"(invalid miner version "6.21\n": holds a control character)"},
           {std::string("6.21\0x", 6),
            R"(invalid miner version "6.21\x00x": holds a control character)"},
           {"", R"(invalid miner version "": is empty)"},
           {".", R"(invalid miner version ".": names the folder itself)"},
       }) {
    SCOPED_TRACE(c.version);
    auto refused = miners::InstallFolder("xmrig", c.version);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message(), c.error);
  }
  // The miner name is held to the same rules, with its own wording in the message.
  auto bad_miner = miners::InstallFolder("../x", "1.0");
  ASSERT_FALSE(bad_miner.has_value());
  EXPECT_EQ(bad_miner.error().Message(), R"(invalid miner name "../x": holds "..")");
}

}  // namespace
