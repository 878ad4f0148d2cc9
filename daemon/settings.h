#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/environment.h"

namespace tolvane {

// Owner and name of a repository on the code-hosting service.
struct ReleaseRepository {
  std::string owner;
  std::string name;
};

// Addresses of the web pages the web interface links to.
struct UiLinks {
  std::string password_reset;
  std::string profile;
  std::string registration;
  std::string statistics;
  std::string help_article;
  std::string help_article_ru;
  std::string gpu_guide;
  std::string gpu_guide_ru;
  std::string community;
  std::string community_ru;
  std::string video_channel;
  std::string web_fonts;
};

// The daemon's built-in endpoints and constants. Defaults marked
// PLACEHOLDER are not agreed with the service yet and point at reserved
// ".invalid" names, which never resolve.
struct Settings {
  // HTTPS origin of the service's API; operations append their paths.
  std::string api_base_url;
  // Origin of the service's websocket ("wss://host[:port]"); the client
  // appends its path.
  std::string websocket_url;
  // Error-reporting DSN, "https://<key>@<host>[:port]/<project>"; empty
  // turns reporting off.
  std::string error_reporting_dsn;
  // Base address of the code-hosting service's REST API.
  std::string releases_api_url;
  // Release repository per miner name ("rigel", "lolminer", "xmrig",
  // "srbminer").
  std::map<std::string, ReleaseRepository, std::less<>> release_repositories;
  // The 16-character constant of the login challenge.
  std::string login_challenge_constant;
  UiLinks ui_links;
  // A certificate authority (PEM file) trusted beside the system's for
  // every outgoing https request; empty: the system's alone. Local
  // development and tests point it at their own authority.
  std::string extra_ca_file;
  // The folder that lists the machine's PCI devices, where the graphics
  // cards are found (Linux).
  std::string pci_devices_root = "/sys/bus/pci/devices";
  // The folder the probe tool is run from; empty: the folder of the
  // daemon's own executable.
  std::string probe_folder;
  // The folder the system's own files are read below ("/"): the firmware
  // texts, network adapters and host name. Tests point it at a fixture.
  std::string system_root;
  // The kind of installation (TOLVANE_ENV); one whose name holds "dev" in
  // any letter case leaves failures inside web routes to the HTTP server
  // instead of error reporting.
  std::string environment;
};

// The defaults, untouched by the environment.
Settings DefaultSettings();

// The defaults with the environment's overrides:
//   TOLVANE_API_URL, TOLVANE_WS_URL, TOLVANE_REPORT_DSN (may be empty),
//   TOLVANE_RELEASES_API_URL, TOLVANE_REPO_<MINER> ("owner/name", miner in
//   upper case), TOLVANE_LOGIN_CONSTANT, TOLVANE_UI_<LINK> (the UiLinks
//   field in upper case, e.g. TOLVANE_UI_PASSWORD_RESET), TOLVANE_CA_FILE,
//   TOLVANE_PCI_DEVICES_DIR, TOLVANE_CARDPROBE_DIR, TOLVANE_SYSTEM_ROOT,
//   TOLVANE_ENV.
// An address override must be https, or http/ws to a loopback host; a
// repository override must be "owner/name" of plain name characters. An
// override that breaks these rules is ignored with one log line, and the
// default stays.
Settings LoadSettings(const platform::EnvLookup& env = platform::Getenv);

// localhost, 127.0.0.0/8 or ::1 (bracketed or not); no port.
bool IsLoopbackHost(std::string_view host);

// Whether outgoing traffic may go to `url`: https:// or wss:// to any host,
// http:// or ws:// to a loopback host only.
bool IsAllowedServiceUrl(std::string_view url);

}  // namespace tolvane
