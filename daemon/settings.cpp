/*
 * Builds the daemon's settings in two steps: a full set of defaults, then the environment's
 * overrides laid over them one variable at a time. Addresses pass through one gate,
 * IsAllowedServiceUrl, which splits off scheme and host and asks IsLoopbackHost about plain http
 * and ws. Repositories pass through ParseRepository, while plain texts are taken as they come. A
 * refused value costs one log line and leaves its default, so loading goes on with the next
 * variable.
 */
#include "daemon/settings.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include "common/log.h"
#include "common/text.h"

namespace tolvane {
namespace {

// Scheme (lower case) and host of an absolute URL; the host without
// brackets or port. None when the text has no "scheme://host".
std::optional<std::pair<std::string, std::string>> SchemeAndHost(std::string_view url) {
  // A separator at position 0, as in "://host", means an empty scheme and counts as no URL.
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string scheme = AsciiLower(url.substr(0, sep));
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host;
  if (authority.starts_with('[')) {
    // An IPv6 host has colons of its own, so the bracket ends it, not the first colon: in
    // "[::1]:8080" the bracket closes at 4 and substr(1, 3) gives "::1".
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return std::make_pair(std::move(scheme), std::string(host));
}

// The cast matters: isalnum is undefined for negative values, which a plain char above 127 can
// have.
bool IsNameCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
}

// "owner/name" with plain name characters only, neither part "." or "..":
// the parts go into a request path unchanged.
std::optional<ReleaseRepository> ParseRepository(std::string_view text) {
  // Splits at the first slash only; in "a/b/c" the name becomes "b/c" and fails the character
  // check below.
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view owner = text.substr(0, slash);
  std::string_view name = text.substr(slash + 1);
  for (std::string_view part : {owner, name}) {
    // "." and ".." consist of name characters, so the character check alone would let them
    // through.
    if (part.empty() || part == "." || part == ".." ||
        !std::all_of(part.begin(), part.end(), IsNameCharacter)) {
      return std::nullopt;
    }
  }
  return ReleaseRepository{std::string(owner), std::string(name)};
}

// A variable that is set but empty is refused like any other text without "://", so it cannot
// blank an address.
void OverrideUrl(const platform::EnvLookup& env, const char* variable, std::string& field) {
  std::optional<std::string> value = env(variable);
  if (!value) return;
  if (!IsAllowedServiceUrl(*value)) {
    log::Printf("ignoring {}: not an https address nor a loopback one", variable);
    return;
  }
  field = *value;
}

// Takes the value unchecked; a variable set to the empty string replaces the default with an empty
// text.
void OverrideText(const platform::EnvLookup& env, const char* variable, std::string& field) {
  if (std::optional<std::string> value = env(variable)) field = *value;
}

}  // namespace

// Fields not assigned here keep their member initializers: pci_devices_root its path, and
// extra_ca_file, probe_folder and environment an empty text.
Settings DefaultSettings() {
  Settings settings;
  // PLACEHOLDER: the service's endpoints.
  settings.api_base_url = "https://api.tolvane.invalid";
  settings.websocket_url = "wss://ws.tolvane.invalid";
  // PLACEHOLDER key and host; the project number is the service's.
  settings.error_reporting_dsn = "https://0123456789abcdef0123456789abcdef@errors.tolvane.invalid/15";
  settings.releases_api_url = "https://api.github.com/";
  settings.release_repositories = {
      {"rigel", {"rigelminer", "rigel"}},
      {"lolminer", {"Lolliedieb", "lolMiner-releases"}},
      {"xmrig", {"xmrig", "xmrig"}},
      {"srbminer", {"doktor83", "SRBMiner-Multi"}},
  };
  // PLACEHOLDER: the constant agreed with the service (16 characters).
  settings.login_challenge_constant = "PLACEHOLDER16chr";
  // PLACEHOLDER: the service's web pages.
  settings.ui_links = UiLinks{
      .password_reset = "https://www.tolvane.invalid/password-reset",
      .profile = "https://www.tolvane.invalid/profile",
      .registration = "https://www.tolvane.invalid/register",
      .statistics = "https://www.tolvane.invalid/statistics",
      .help_article = "https://www.tolvane.invalid/help/getting-started",
      .help_article_ru = "https://www.tolvane.invalid/ru/help/getting-started",
      .gpu_guide = "https://www.tolvane.invalid/help/graphics-cards",
      .gpu_guide_ru = "https://www.tolvane.invalid/ru/help/graphics-cards",
      .community = "https://community.tolvane.invalid",
      .community_ru = "https://community.tolvane.invalid/ru",
      .video_channel = "https://video.tolvane.invalid/tolvane",
      .web_fonts = "https://fonts.tolvane.invalid",
  };
  settings.system_root = "/";
  return settings;
}

Settings LoadSettings(const platform::EnvLookup& env) {
  Settings settings = DefaultSettings();
  OverrideUrl(env, "TOLVANE_API_URL", settings.api_base_url);
  OverrideUrl(env, "TOLVANE_WS_URL", settings.websocket_url);
  OverrideUrl(env, "TOLVANE_RELEASES_API_URL", settings.releases_api_url);
  // Not done with OverrideUrl, which would refuse the empty value that is allowed here.
  if (std::optional<std::string> dsn = env("TOLVANE_REPORT_DSN")) {
    // Empty switches reporting off; the reporting client checks the rest.
    if (dsn->empty() || IsAllowedServiceUrl(*dsn)) {
      settings.error_reporting_dsn = *dsn;
    } else {
      // Only the variable's name is logged, so a key inside the refused DSN stays out of the log.
      log::Printf("ignoring {}: not an https address nor a loopback one", "TOLVANE_REPORT_DSN");
    }
  }
  // The loop runs over the default miners, so a variable for another name is never looked up and
  // no entry is added. "lolminer" is read from TOLVANE_REPO_LOLMINER.
  for (auto& [miner, repository] : settings.release_repositories) {
    std::string variable = "TOLVANE_REPO_" + AsciiUpper(miner);
    std::optional<std::string> value = env(variable);
    if (!value) continue;
    if (auto parsed = ParseRepository(*value)) {
      repository = std::move(*parsed);
    } else {
      log::Printf("ignoring {}: not owner/name", variable);
    }
  }
  OverrideText(env, "TOLVANE_LOGIN_CONSTANT", settings.login_challenge_constant);

  UiLinks& links = settings.ui_links;
  // The pointers lead into the local settings object, so the table must be used up before that
  // object is returned.
  const std::pair<const char*, std::string*> ui[] = {
      {"TOLVANE_UI_PASSWORD_RESET", &links.password_reset},
      {"TOLVANE_UI_PROFILE", &links.profile},
      {"TOLVANE_UI_REGISTRATION", &links.registration},
      {"TOLVANE_UI_STATISTICS", &links.statistics},
      {"TOLVANE_UI_HELP_ARTICLE", &links.help_article},
      {"TOLVANE_UI_HELP_ARTICLE_RU", &links.help_article_ru},
      {"TOLVANE_UI_GPU_GUIDE", &links.gpu_guide},
      {"TOLVANE_UI_GPU_GUIDE_RU", &links.gpu_guide_ru},
      {"TOLVANE_UI_COMMUNITY", &links.community},
      {"TOLVANE_UI_COMMUNITY_RU", &links.community_ru},
      {"TOLVANE_UI_VIDEO_CHANNEL", &links.video_channel},
      {"TOLVANE_UI_WEB_FONTS", &links.web_fonts},
  };
  for (const auto& [variable, field] : ui) OverrideUrl(env, variable, *field);
  OverrideText(env, "TOLVANE_CA_FILE", settings.extra_ca_file);
  OverrideText(env, "TOLVANE_PCI_DEVICES_DIR", settings.pci_devices_root);
  OverrideText(env, "TOLVANE_CARDPROBE_DIR", settings.probe_folder);
  OverrideText(env, "TOLVANE_SYSTEM_ROOT", settings.system_root);
  OverrideText(env, "TOLVANE_ENV", settings.environment);
  return settings;
}

bool IsLoopbackHost(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (AsciiLower(host) == "localhost") return true;
  // With an error code make_address reports a text that is no address instead of throwing; other
  // host names end here as not loopback, without a name lookup.
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (address.is_loopback()) return true;
  // An IPv4 loopback address written in IPv6 form.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return address.to_v6().to_bytes()[12] == 127;
  }
  return false;
}

bool IsAllowedServiceUrl(std::string_view url) {
  auto parts = SchemeAndHost(url);
  if (!parts) return false;
  const auto& [scheme, host] = *parts;
  if (scheme == "https" || scheme == "wss") return true;
  return (scheme == "http" || scheme == "ws") && IsLoopbackHost(host);
}

}  // namespace tolvane
