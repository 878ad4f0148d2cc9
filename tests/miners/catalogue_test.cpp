// Miner versions from the release listings, and the support matrix.
#include "daemon/miners/catalogue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/http_client.h"
#include "daemon/catalogue/seed.h"
#include "daemon/store/core/errors.h"
#include "tests/fakes/http/test_authority.h"
#include "tests/fakes/releases/fake_releases.h"
#include "tests/support/store_fixture.h"

namespace miners {
namespace {

using fakes::FakeAsset;
using fakes::FakeRelease;
using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::FileRows;

// The time that Update stamps by default, in milliseconds.
constexpr int64_t kNow = 1700000000000;

// Update runs UpdateMiners against a fake release server with a fixed time, and Rows then reads
// the stored result from the database file. A test serves its listings first, and the support
// matrix is built after Update because it depends on the stored versions.
class CatalogueTest : public testing_support::StoreTest {
 protected:
  void SetUp() override {
    net::SetExtraCaFile(fakes::TestAuthority::Shared().ca_file);
    // The matrix looks up algorithm combinations and device families, so the catalogue rows have
    // to exist before a test runs. A failed seed ends SetUp, and the test body is then skipped.
    for (auto seed :
         {catalogue::UpdateCoins, catalogue::UpdateAlgorithms, catalogue::UpdateCoinAlgorithms,
          catalogue::UpdateAlgorithmCombinations, catalogue::UpdateDeviceTypes,
          catalogue::UpdateVendors, catalogue::UpdateDeviceFamilies}) {
      ASSERT_TRUE(seed(client_));
    }
    settings_.releases_api_url = releases_.ApiUrl();
    // These two repositories get names of their own, so a request that reaches them proves that
    // the settings were used.
    settings_.release_repositories["lolminer"] = {"lol-owner", "lol-releases"};
    settings_.release_repositories["srbminer"] = {"srb-owner", "srb-releases"};
    // Every listing empty unless a test says otherwise.
    for (auto [owner, repo] : kRepos) releases_.Serve(owner, repo, std::vector<FakeRelease>{});
  }

  tolvane::Result<std::vector<std::shared_ptr<store::Miner>>> Update(int64_t now = kNow) {
    return UpdateMiners({client_, settings_, [now] { return now; }, nullptr});
  }

  // The rows are read through the file's path and not through client_. Columns are joined with
  // \"|\", and a missing value reads as NULL.
  std::vector<std::string> Rows(const std::string& query) { return FileRows(db_.Path(), query); }

  // In the order of the miner ids: 1 rigel, 2 lolminer, 3 xmrig, 4 srbminer.
  static constexpr std::pair<const char*, const char*> kRepos[] = {
      {"rigelminer", "rigel"},
      {"lol-owner", "lol-releases"},
      {"xmrig", "xmrig"},
      {"srb-owner", "srb-releases"},
  };
  fakes::FakeReleases releases_;
  tolvane::Settings settings_ = tolvane::DefaultSettings();
};

// The 64 hex digits have the length of a SHA-256. The capital letters show that a digest is stored
// as it was listed, without a change of case.
const std::string kDigest = "sha256:" + std::string(64, 'A');

TEST_F(CatalogueTest, StoresOneVersionWithTheFirstWindowsZipAndCompletesTheMatrix) {
  // The first asset is no ZIP, and both others would do. The msvc build is taken because it is
  // listed before the gcc one.
  releases_.Serve(
      "xmrig", "xmrig",
      {FakeRelease{"v6.21.0",
                   "2024-01-02T03:04:05.678Z",
                   "notes",
                   {{"xmrig-6.21.0-linux-static-x64.tar.gz", 1, "https://dl.example/linux"},
                    {"xmrig-6.21.0-msvc-win64.zip", 2000, "https://dl.example/msvc", kDigest},
                    {"xmrig-6.21.0-gcc-win64.zip", 3000, "https://dl.example/gcc"}}}});

  auto updated = Update();
  ASSERT_TRUE(updated) << updated.error().Message();
  // All four miners are returned and stamped, though three of them have an empty listing and so no
  // version.
  ASSERT_EQ(updated->size(), 4u);
  EXPECT_EQ(Rows("SELECT id, name, updated_at FROM miner ORDER BY id"),
            (std::vector<std::string>{
                "1|rigel|" + std::to_string(kNow), "2|lolminer|" + std::to_string(kNow),
                "3|xmrig|" + std::to_string(kNow), "4|srbminer|" + std::to_string(kNow)}));
  EXPECT_THAT(Rows("SELECT miner_id, version, published_at, description, download_url, "
                   "download_size, digest FROM miner_version"),
              ElementsAre("3|v6.21.0|1704164645678|notes|https://dl.example/msvc|2000|" + kDigest));

  // Only xmrig has a version, so only its combinations 1, 7 and 13 get an implementation. Each has
  // the families 103 and 101, which makes 3 implementations and 6 supports, in the order the
  // descriptor lists them.
  ASSERT_TRUE(UpdateAlgorithmCombinationImplementations(client_));
  EXPECT_EQ(Rows("SELECT i.algorithm_combination_id, s.device_family_id FROM "
                 "algorithm_combination_implementation i JOIN support s ON "
                 "s.algorithm_combination_implementation_id = i.id ORDER BY s.id"),
            (std::vector<std::string>{"1|103", "1|101", "7|103", "7|101", "13|103", "13|101"}));

  // A rerun finds every row and adds none.
  ASSERT_TRUE(Update(kNow + 1));
  // The matrix is run again as well, because a second pass must find the implementations and
  // supports and not double them. Just the miners' stamp moves, to kNow + 1.
  ASSERT_TRUE(UpdateAlgorithmCombinationImplementations(client_));
  EXPECT_THAT(Rows("SELECT count(*) FROM miner_version"), ElementsAre("1"));
  EXPECT_THAT(Rows("SELECT count(*) FROM algorithm_combination_implementation"), ElementsAre("3"));
  EXPECT_THAT(Rows("SELECT count(*) FROM support"), ElementsAre("6"));
  EXPECT_THAT(Rows("SELECT DISTINCT updated_at FROM miner"), ElementsAre(std::to_string(kNow + 1)));
}

TEST_F(CatalogueTest, AsksEachRepositoryWithTheServiceHeaders) {
  ASSERT_TRUE(Update());
  for (auto [owner, repo] : kRepos) {
    auto requests = releases_.Requests(owner, repo);
    // Fatal, because the checks below read the first request. One request and an empty query also
    // mean that no paging is asked for.
    ASSERT_EQ(requests.size(), 1u) << owner;
    EXPECT_EQ(requests[0].query, "");
    EXPECT_EQ(requests[0].Header("Accept"), "application/vnd.github.v3+json");
    EXPECT_EQ(requests[0].Header("X-GitHub-Api-Version"), "2022-11-28");
    EXPECT_THAT(requests[0].Header("User-Agent").value_or(""), HasSubstr("tolvaned/"));
    // The listing is asked for without credentials.
    EXPECT_EQ(requests[0].Header("Authorization"), std::nullopt);
  }
}

TEST_F(CatalogueTest, ChoosesByALowerCaseSubstringTest) {
  // The name is lowered for the test, and has to contain both \"win\" and a ZIP ending. The test
  // is a plain substring search, so \"darwin\" passes it too, and the first asset that passes is
  // taken.
  struct Case {
    std::string name;
    std::vector<std::string> assets;
    std::string chosen;  // empty: no version
  } cases[] = {
      {"capitals", {"miner-linux.tar.gz", "miner-WIN64.ZIP"}, "miner-WIN64.ZIP"},
      {"7-Zip only", {"miner-win64.7z"}, ""},
      {"a Linux ZIP only", {"miner-linux.zip"}, ""},
      {"Windows in the name", {"miner-Windows.zip"}, "miner-Windows.zip"},
      {"darwin holds the letters", {"miner-darwin.zip"}, "miner-darwin.zip"},
      {"the first of two", {"a-win.zip", "b-win.zip"}, "a-win.zip"},
  };
  std::vector<FakeRelease> listing;
  // All cases go into one listing, as one release each, with the case's name as the tag. The
  // asset's name doubles as its download address, so the stored row tells which asset was chosen.
  for (const Case& c : cases) {
    FakeRelease release{c.name, std::nullopt, "", {}};
    for (const std::string& asset : c.assets) release.assets.push_back({asset, 1, asset});
    listing.push_back(release);
  }
  releases_.Serve("rigelminer", "rigel", listing);
  ASSERT_TRUE(Update());
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    // A release without a fitting asset leaves no row, so it is left out of the expected rows too.
    if (!c.chosen.empty()) expected.push_back(c.name + "|" + c.chosen);
  }
  // The ids follow the order of the listing, and the address keeps its capitals, since lowering is
  // for the test alone.
  EXPECT_EQ(Rows("SELECT version, download_url FROM miner_version ORDER BY id"), expected);
}

TEST_F(CatalogueTest, AbsentFieldsReadAsEmptyZeroAndTheZeroInstant) {
  // The JSON is written by hand so that fields can be truly absent. Without a publishing time the
  // stamp is the start of year 1, -62135596800000 ms. The second release's 10:00 at +02:00 is
  // stored as 08:00 UTC, 1685606400000, and its absent digest as NULL, not as empty text.
  releases_.Serve(
      "rigelminer", "rigel",
      fakes::CannedReply::Json(
          R"([{"tag_name":"1.0","body":null,"assets":[{"name":"r-win.zip","digest":"sha512:ab"}]},
                          {"tag_name":"0.9","published_at":"2023-06-01T10:00:00+02:00",
                           "assets":[{"name":"r-win.zip","size":5,"browser_download_url":"u"}]}])"));
  ASSERT_TRUE(Update());
  // A digest of another kind is kept as given: an install refuses what it
  // cannot check, where dropping it would install unchecked.
  EXPECT_THAT(Rows("SELECT version, published_at, description, download_url, download_size, "
                   "digest FROM miner_version ORDER BY id"),
              ElementsAre("1.0|-62135596800000|||0|sha512:ab", "0.9|1685606400000||u|5|NULL"));
}

// The digest is kept with the version, so an install after a restart is
// held to it without the listing. The listing's newest digest of the
// stored archive replaces it; a listing without one forgets nothing; a
// digest of another archive than the stored one is not taken. An asset
// replaced at the same address (another size) brings its size and its
// digest together, also when it has none: the old digest would refuse
// every install of the new asset.
TEST_F(CatalogueTest, TheSizeAndDigestOfTheStoredArchiveFollowTheListing) {
  const std::string other = "sha256:" + std::string(64, 'b');
  const std::string third = "sha256:" + std::string(64, 'c');
  // The steps build on one another: the tag is the same throughout, so each starts from the row
  // that the previous one left.
  struct Step {
    std::string name;
    std::string url;
    int64_t size;
    std::string digest;  // empty: none
    std::string stored;  // size|digest
  } steps[] = {
      {"first listing without a digest", "u", 7, "", "7|NULL"},
      {"the digest comes later", "u", 7, kDigest, "7|" + kDigest},
      {"the listing drops it", "u", 7, "", "7|" + kDigest},
      {"a malformed one replaces it", "u", 7, "sha256:xyz", "7|sha256:xyz"},
      {"a corrected one", "u", 7, other, "7|" + other},
      {"another archive's digest", "v", 9, kDigest, "7|" + other},
      {"a new asset at the same address", "u", 8, third, "8|" + third},
      {"a new asset listed without a digest", "u", 9, "", "9|NULL"},
      {"no size listed changes nothing", "u", 0, "", "9|NULL"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Same tag and asset name each time; the address, size and digest change. The address decides
    // whether the listed asset is the stored archive: \"v\" with size 9 changes nothing, while
    // \"u\" with size 8 brings its size and digest together.
    releases_.Serve("rigelminer", "rigel",
                    {{"1.0", std::nullopt, "", {{"r-win.zip", step.size, step.url, step.digest}}}});
    ASSERT_TRUE(Update());
    // The whole table is compared, so this also shows that there is still one row and that its
    // address stays \"u\".
    EXPECT_THAT(
        Rows("SELECT download_url, download_size, ifnull(digest, 'NULL') FROM miner_version"),
        ElementsAre("u|" + step.stored));
  }
}

TEST_F(CatalogueTest, AStoredTagIsLeftAsItWas) {
  releases_.Serve("rigelminer", "rigel", {{"1.0", std::nullopt, "old", {{"r-win.zip", 1, "old"}}}});
  ASSERT_TRUE(Update());
  // The tag is known, so its description and address stay. The listed address is another one, so
  // the size 2 belongs to another archive and is not taken either.
  releases_.Serve("rigelminer", "rigel", {{"1.0", std::nullopt, "new", {{"r-win.zip", 2, "new"}}}});
  ASSERT_TRUE(Update());
  EXPECT_THAT(Rows("SELECT description, download_url, download_size FROM miner_version"),
              ElementsAre("old|old|1"));
}

// One miner's failed listing says nothing of the others': every miner is
// asked, and the first failure is returned after all of them.
TEST_F(CatalogueTest, AFailureOnTheSecondMinerKeepsTheOthersAndStampsIt) {
  releases_.Serve("rigelminer", "rigel", {{"1.0", std::nullopt, "", {{"r-win.zip", 1, "u"}}}});
  // Miner 2 fails between miners 1 and 3, so the rows below show both what came before the failure
  // and what came after it.
  releases_.Serve("lol-owner", "lol-releases", fakes::CannedReply::Text("down", 500));
  releases_.Serve("xmrig", "xmrig", {{"6.0", std::nullopt, "", {{"x-win.zip", 1, "x"}}}});
  auto updated = Update();
  // The result is an error although rows were written. A caller must not take the error to mean
  // that nothing was stored.
  ASSERT_FALSE(updated);
  EXPECT_THAT(updated.error().Message(), HasSubstr("500 Internal Server Error"));
  // Miner 2 is in the table despite its failed listing, so it counts as asked and is not tried
  // again at once.
  EXPECT_THAT(Rows("SELECT id FROM miner ORDER BY id"), ElementsAre("1", "2", "3", "4"));
  EXPECT_THAT(Rows("SELECT miner_id, version FROM miner_version ORDER BY miner_id"),
              ElementsAre("1|1.0", "3|6.0"));
  EXPECT_EQ(releases_.Requests("xmrig", "xmrig").size(), 1u);
}

TEST_F(CatalogueTest, AReplyThatIsNotAListingFails) {
  // An object in place of the list, a tag that is a number, a time that cannot be read, and text
  // that is not JSON. All four must give the same kind of error and store nothing.
  for (const char* body : {R"({"message":"rate limited"})", R"([{"tag_name":7}])",
                           R"([{"published_at":"yesterday"}])", "<html>"}) {
    releases_.Serve("rigelminer", "rigel", fakes::CannedReply::Json(body));
    auto updated = Update();
    ASSERT_FALSE(updated) << body;
    EXPECT_THAT(updated.error().Message(), HasSubstr("invalid answer")) << body;
  }
  EXPECT_THAT(Rows("SELECT count(*) FROM miner_version"), ElementsAre("0"));
}

TEST_F(CatalogueTest, StampsAndLookups) {
  auto none = MinersLastUpdatedAt(client_);
  ASSERT_TRUE(none);
  // No miners at all is a successful answer without a value, which callers must keep apart from a
  // failed query.
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_TRUE(store::IsNotFound(MinerByID(client_, 3)));

  // The id decides between creating and updating. For a stored id the stamp moves and the name
  // given is ignored.
  ASSERT_TRUE(MinerUpdateOrCreate(client_, 3, "xmrig", 50));
  ASSERT_TRUE(MinerUpdateOrCreate(client_, 1, "rigel", 70));
  // A stored name stays.
  ASSERT_TRUE(MinerUpdateOrCreate(client_, 3, "renamed", 60));
  auto newest = MinersLastUpdatedAt(client_);
  ASSERT_TRUE(newest);
  // The newest stamp is the largest, 70 of miner 1, and not the one written last, 60 of miner 3.
  EXPECT_EQ(*newest, 70);
  auto miner = MinerByID(client_, 3);
  ASSERT_TRUE(miner);
  EXPECT_EQ((*miner)->Name, "xmrig");
  EXPECT_EQ((*miner)->UpdatedAt, 60);
  // Another id under a used name breaks the unique name.
  auto clash = MinerUpdateOrCreate(client_, 9, "rigel", 1);
  ASSERT_FALSE(clash);
  EXPECT_THAT(clash.error().Message(), HasSubstr("constraint failed"));
}

TEST_F(CatalogueTest, AMissingDeviceFamilyFailsTheMatrix) {
  // Without a stored version xmrig would get no implementation, and the missing family would not
  // be looked up.
  releases_.Serve("xmrig", "xmrig", {{"1.0", std::nullopt, "", {{"x-win.zip", 1, "u"}}}});
  ASSERT_TRUE(Update());
  // xmrig lists family 103 before 101. For combination 1 the support for 103 is made, then the
  // lookup of 101 fails, which leaves the one row counted below.
  db_.Exec("DELETE FROM device_family WHERE id = 101");
  auto matrix = UpdateAlgorithmCombinationImplementations(client_);
  ASSERT_FALSE(matrix);
  EXPECT_TRUE(store::IsNotFound(matrix.error()));
  // What was made before the failure stays.
  EXPECT_THAT(Rows("SELECT count(*) FROM support"), ElementsAre("1"));
}

}  // namespace
}  // namespace miners
