/*
 * Checks how settings come from built-in defaults and environment variables, and which addresses
 * are accepted. The load tests hand LoadSettings an Env holding the variables it is to see, then
 * read the resulting fields; an empty Env yields the defaults. An override of an unacceptable form
 * leaves the default standing and writes a log line, which the test collects through a replaced
 * log sink. The last two tests put tables of hosts and URLs straight to the loopback and service
 * URL checks.
 */
#include "daemon/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/log.h"
#include "daemon/report/dsn.h"
#include "tests/support/env.h"

namespace {

using ::testing::HasSubstr;

using testing_support::Env;

TEST(SettingsTest, DefaultsHaveTheRequiredForms) {
  tolvane::Settings settings = tolvane::LoadSettings(Env({}));
  auto dsn = report::ParseDsn(settings.error_reporting_dsn);
  // Stops here on a parse failure, because the checks below dereference dsn.
  ASSERT_TRUE(dsn.has_value()) << dsn.error().Message();
  EXPECT_EQ(dsn->scheme, "https");
  EXPECT_EQ(dsn->project_id, "15");
  ASSERT_EQ(dsn->public_key.size(), 32u);
  // npos means no character lies outside the set, so the key is 32 lower-case hex digits; an
  // upper-case "A" would fail.
  EXPECT_EQ(dsn->public_key.find_first_not_of("0123456789abcdef"), std::string::npos);

  EXPECT_EQ(settings.login_challenge_constant.size(), 16u);
  EXPECT_TRUE(tolvane::IsAllowedServiceUrl(settings.api_base_url));
  EXPECT_TRUE(tolvane::IsAllowedServiceUrl(settings.websocket_url));
  EXPECT_TRUE(tolvane::IsAllowedServiceUrl(settings.releases_api_url));
  EXPECT_EQ(settings.release_repositories.at("rigel").owner, "rigelminer");
  EXPECT_EQ(settings.release_repositories.at("rigel").name, "rigel");
  EXPECT_EQ(settings.release_repositories.at("xmrig").owner, "xmrig");
  EXPECT_EQ(settings.release_repositories.at("xmrig").name, "xmrig");
  EXPECT_TRUE(settings.release_repositories.contains("lolminer"));
  EXPECT_TRUE(settings.release_repositories.contains("srbminer"));
}

TEST(SettingsTest, OverridesFromTheEnvironment) {
  tolvane::Settings settings = tolvane::LoadSettings(Env({
      {"TOLVANE_API_URL", "http://127.0.0.1:9000"},
      {"TOLVANE_WS_URL", "ws://localhost:9001"},
      {"TOLVANE_RELEASES_API_URL", "http://[::1]:9002/"},
      {"TOLVANE_REPORT_DSN", ""},
      {"TOLVANE_REPO_LOLMINER", "someone/lol-fork"},
      {"TOLVANE_LOGIN_CONSTANT", "0123456789abcdef"},
      {"TOLVANE_UI_PROFILE", "https://example.org/me"},
      {"TOLVANE_PCI_DEVICES_DIR", "/tmp/fixture/pci"},
      {"TOLVANE_CARDPROBE_DIR", "/opt/probe"},
      {"TOLVANE_SYSTEM_ROOT", "/tmp/fixture"},
      {"TOLVANE_ENV", "Development"},
  }));
  EXPECT_EQ(settings.api_base_url, "http://127.0.0.1:9000");
  EXPECT_EQ(settings.websocket_url, "ws://localhost:9001");
  EXPECT_EQ(settings.releases_api_url, "http://[::1]:9002/");
  // A variable set to the empty string counts as an override here: it replaces the default DSN
  // instead of falling back to it.
  EXPECT_EQ(settings.error_reporting_dsn, "");
  // The value is split at its slash: "someone/lol-fork" gives owner "someone" and name "lol-fork".
  EXPECT_EQ(settings.release_repositories.at("lolminer").owner, "someone");
  EXPECT_EQ(settings.release_repositories.at("lolminer").name, "lol-fork");
  EXPECT_EQ(settings.login_challenge_constant, "0123456789abcdef");
  EXPECT_EQ(settings.ui_links.profile, "https://example.org/me");
  EXPECT_EQ(settings.pci_devices_root, "/tmp/fixture/pci");
  EXPECT_EQ(settings.probe_folder, "/opt/probe");
  EXPECT_EQ(settings.system_root, "/tmp/fixture");
  EXPECT_EQ(settings.environment, "Development");
  EXPECT_EQ(tolvane::LoadSettings(Env({})).system_root, "/");
}

TEST(SettingsTest, UnsafeOverridesAreIgnoredWithALogLine) {
  std::vector<std::string> lines;
  // The sink holds a reference to the local vector, so it has to be taken out again before this
  // test returns.
  tolvane::log::SetSinkForTesting([&](std::string_view line) { lines.emplace_back(line); });
  tolvane::Settings defaults = tolvane::DefaultSettings();
  tolvane::Settings settings = tolvane::LoadSettings(Env({
      {"TOLVANE_API_URL", "http://api.example.com"},
      {"TOLVANE_WS_URL", "ws://ws.example.com"},
      {"TOLVANE_REPORT_DSN", "http://key@errors.example.com/15"},
      {"TOLVANE_REPO_SRBMINER", "../../etc"},
      {"TOLVANE_REPO_RIGEL", "a/b/c"},
      {"TOLVANE_UI_PROFILE", "javascript:alert(1)"},
  }));
  tolvane::log::SetSinkForTesting(nullptr);

  EXPECT_EQ(settings.api_base_url, defaults.api_base_url);
  EXPECT_EQ(settings.websocket_url, defaults.websocket_url);
  EXPECT_EQ(settings.error_reporting_dsn, defaults.error_reporting_dsn);
  // A repository must be exactly owner/name: "../../etc" and "a/b/c" both have too many parts, so
  // both defaults stay.
  EXPECT_EQ(settings.release_repositories.at("srbminer").name,
            defaults.release_repositories.at("srbminer").name);
  EXPECT_EQ(settings.release_repositories.at("rigel").owner, "rigelminer");
  EXPECT_EQ(settings.ui_links.profile, defaults.ui_links.profile);
  // Six overrides were refused, one line for each. The assertion also guards the index into lines
  // below.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_THAT(lines[0], HasSubstr("TOLVANE_API_URL"));
}

TEST(SettingsTest, LoopbackHosts) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},
      {"LOCALHOST", true},
      {"127.0.0.1", true},
      {"127.8.9.10", true},
      {"::1", true},
      {"[::1]", true},
      {"::ffff:127.0.0.1", true},
      {"128.0.0.1", false},
      {"0.0.0.0", false},
      {"localhost.example", false},
      {"127.0.0.1.example", false},
      {"", false},
      {"::", false},
  };
  for (const auto& [host, loopback] : cases) {
    EXPECT_EQ(tolvane::IsLoopbackHost(host), loopback) << host;
  }
}

TEST(SettingsTest, ServiceUrlsAreHttpsOrLoopback) {
  const std::pair<const char*, bool> cases[] = {
      {"https://api.example.com", true},
      {"wss://ws.example.com/api", true},
      {"HTTPS://api.example.com", true},
      {"http://127.0.0.1:9000/x", true},
      {"http://user@localhost:1/", true},
      {"http://example.com", false},
      {"http://127.0.0.1.example.com", false},
      {"http://localhost@example.com", false},
      {"ftp://127.0.0.1", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) {
    EXPECT_EQ(tolvane::IsAllowedServiceUrl(url), allowed) << url;
  }
}

}  // namespace
