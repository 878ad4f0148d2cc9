// The web interface as it is compiled into the daemon.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>

#include "daemon/settings.h"
#include "daemon/web/files.h"
#include "daemon/web/ui.h"

namespace {

// Bundle files with the leading "dist/" removed, so lookups here use paths such as "index.html".
web::FileTree Dist() {
  auto dist = web::FileTree(webui::Files()).Sub("dist");
  EXPECT_TRUE(dist.has_value());
  return *dist;
}

// Full paths as embedded, still starting with "dist/", unlike the keys that Dist() takes; a set
// because the icon test searches it once per icon.
std::set<std::string> Paths() {
  std::set<std::string> paths;
  for (const auto& file : webui::Files()) paths.emplace(file.path);
  return paths;
}

TEST(BundleTest, IndexNamesOnlyFilesOfTheBundle) {
  web::FileTree dist = Dist();
  const std::string_view* index = dist.File("index.html");
  ASSERT_NE(index, nullptr);
  // The regex iterators below point into this string, so it has to outlive the loop.
  std::string page(*index);
  EXPECT_THAT(page, testing::HasSubstr("<title>Tolvane QMX V5</title>"));
  EXPECT_THAT(page, testing::HasSubstr("<div id=\"app\"></div>"));

  // Captures only values that begin with a slash; a relative reference is not collected and so not
  // checked below.
  std::regex reference("(?:src|href|content)=\"(/[^\"]*)\"");
  std::set<std::string> named;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), reference);
       it != std::sregex_iterator(); ++it) {
    // Drops the leading slash to match the tree's keys: "/favicons/favicon.ico" becomes
    // "favicons/favicon.ico".
    named.insert((*it)[1].str().substr(1));
  }
  // The eight characters before the extension vary, so the test fixes their form and not their
  // value.
  EXPECT_THAT(named, testing::Contains(testing::MatchesRegex("assets/index-[A-Za-z0-9_-]{8}\\.js")));
  EXPECT_THAT(named,
              testing::Contains(testing::MatchesRegex("assets/index-[A-Za-z0-9_-]{8}\\.css")));
  EXPECT_THAT(named, testing::Contains("favicons/favicon.ico"));
  for (const std::string& path : named) EXPECT_NE(dist.File(path), nullptr) << path;
  // Nothing is loaded from another host.
  EXPECT_THAT(page, testing::Not(testing::ContainsRegex("(src|href)=\"(https?:)?//")));
}

TEST(BundleTest, EveryIconIsAScriptOfItsOwn) {
  std::set<std::string> paths = Paths();
  std::vector<std::string> icons = {"type-logo", "vendor-amd", "vendor-intel", "vendor-nvidia"};
  for (const char* coin : {"blocx", "cfx", "clore", "erg", "iron", "kas", "kls", "nexa", "pyi",
                           "rvn", "sal", "xel", "xmr", "xna", "zeph"}) {
    icons.push_back(std::string("coin-") + coin);
  }
  for (const char* ui : {"arrows", "balance", "checkmark", "chevron-down", "close", "dark", "fan",
                         "info-help", "info-gpu", "info-community", "info-video", "light",
                         "notification", "power", "profit", "question", "settings", "type-cpu",
                         "type-gpu"}) {
    icons.push_back(std::string("ui-") + ui);
  }
  for (const std::string& icon : icons) {
    // For "coin-kas" this accepts "dist/assets/coin-kas-", eight characters and ".js". An icon
    // merged into another script has no such file and fails.
    std::regex name("dist/assets/" + icon + "-[A-Za-z0-9_-]{8}\\.js");
    bool found = std::any_of(paths.begin(), paths.end(),
                             [&](const std::string& path) { return std::regex_match(path, name); });
    EXPECT_TRUE(found) << icon;
  }
}

// The bundle's links are build-time settings; they must not drift from the
// daemon's own copy of the same addresses.
TEST(BundleTest, LinksMatchTheDaemonSettings) {
  std::ifstream file(WEBUI_LINKS_JSON);
  // Stops here if the file can't be opened, since parsing an empty stream would throw.
  ASSERT_TRUE(file.good()) << WEBUI_LINKS_JSON;
  nlohmann::json links = nlohmann::json::parse(file);
  // A named local, because the table below keeps pointers into it.
  const tolvane::UiLinks defaults = tolvane::DefaultSettings().ui_links;
  const std::pair<const char*, const std::string*> expected[] = {
      {"password_reset", &defaults.password_reset},
      {"profile", &defaults.profile},
      {"registration", &defaults.registration},
      {"statistics", &defaults.statistics},
      {"help_article", &defaults.help_article},
      {"help_article_ru", &defaults.help_article_ru},
      {"gpu_guide", &defaults.gpu_guide},
      {"gpu_guide_ru", &defaults.gpu_guide_ru},
      {"community", &defaults.community},
      {"community_ru", &defaults.community_ru},
      {"video_channel", &defaults.video_channel},
  };
  // Equal sizes, together with the lookup of each distinct key below, mean that the JSON has no
  // extra link either.
  EXPECT_EQ(links.size(), std::size(expected));
  for (const auto& [key, value] : expected) {
    // Has to stop the test: on a missing key, operator[] would insert a null and
    // get<std::string>() would then throw.
    ASSERT_TRUE(links.contains(key)) << key;
    EXPECT_EQ(links[key].get<std::string>(), *value) << key;
  }
}

}  // namespace
