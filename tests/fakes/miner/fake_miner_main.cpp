// The fake miner program; see fake_miner.h for how it is installed and
// controlled.
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "common/text.h"
#include "platform/executable.h"
#include "tests/fakes/miner/fake_miner.h"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Chosen once from the executable's name; it then decides the port flag, the algorithm flags, the
// API path and the form of the answer.
enum class Kind { kLolMiner, kRigel, kSrbMiner, kXmrig };

// The daemon's name of the miner, which names its folder under
// FAKE_MINER_HOME.
const char* NameOf(Kind kind) {
  switch (kind) {
    case Kind::kLolMiner:
      return "lolminer";
    case Kind::kRigel:
      return "rigel";
    case Kind::kSrbMiner:
      return "srbminer";
    case Kind::kXmrig:
      return "xmrig";
  }
  return "";
}

// Ignores case but needs the ".exe" ending on every system: "Rigel.exe" is found, "rigel" is not.
std::optional<Kind> KindOf(const std::string& exe_name) {
  std::string name = tolvane::AsciiLower(exe_name);
  if (name == "lolminer.exe") return Kind::kLolMiner;
  if (name == "rigel.exe") return Kind::kRigel;
  if (name == "srbminer-multi.exe") return Kind::kSrbMiner;
  if (name == "xmrig.exe") return Kind::kXmrig;
  return std::nullopt;
}

// The value after `flag`, or none.
std::optional<std::string> FlagValue(const std::vector<std::string>& args,
                                     const std::string& flag) {
  // The first occurrence wins. Stopping one short of the end means that a flag in last place
  // counts as having no value.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return std::nullopt;
}

// Each miner's own API port flag.
std::optional<int> PortOf(Kind kind, const std::vector<std::string>& args) {
  std::optional<std::string> value;
  switch (kind) {
    case Kind::kLolMiner:
      value = FlagValue(args, "--apiport");
      break;
    case Kind::kRigel:
      if (auto bind = FlagValue(args, "--api-bind")) value = bind->substr(bind->rfind(':') + 1);
      break;
    case Kind::kSrbMiner:
      value = FlagValue(args, "--api-port");
      break;
    case Kind::kXmrig:
      value = FlagValue(args, "--http-port");
      break;
  }
  if (!value) return std::nullopt;
  try {
    // stoi throws on text that is no number and on one too large for an int; both count as no
    // port, which main treats as running without an API.
    return std::stoi(*value);
  } catch (...) {
    return std::nullopt;
  }
}

// The algorithm names the miner was started with, in group order. XMRig
// here mines RandomX alone, chosen by coin rather than by algorithm.
std::vector<std::string> AlgorithmsOf(Kind kind, const std::vector<std::string>& args) {
  std::vector<std::string> out;
  if (kind == Kind::kXmrig) return {"randomx"};
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    const std::string& flag = args[i];
    // Rigel numbers its flags, as in "--a1". The length test is needed because all_of is true for
    // an empty range, which would let a bare "--a" through; the digit test keeps "--api-bind" out.
    bool match = (kind == Kind::kLolMiner && flag == "--algo") ||
                 (kind == Kind::kSrbMiner && flag == "--algorithm") ||
                 (kind == Kind::kRigel && flag.size() > 3 && flag.starts_with("--a") &&
                  std::all_of(flag.begin() + 3, flag.end(), ::isdigit));
    if (match) out.push_back(args[i + 1]);
  }
  return out;
}

// A missing file, broken JSON and JSON that is no object all give an empty object, so callers fall
// back to their own defaults instead of failing. The false passed to parse makes it return a
// discarded value rather than throw.
Json ReadScenario(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return Json::object();
  Json scenario = Json::parse(in, nullptr, false);
  return scenario.is_object() ? scenario : Json::object();
}

// The daemon's name of an algorithm that a miner names its own way.
std::string CatalogueName(const std::string& algorithm) {
  // The keys must be lower case, since the name is lowered before the lookup: "KarlsenV2" becomes
  // "karlsenv2" and then "karlsenhashv2". A name not listed here is returned lowered.
  static const std::map<std::string, std::string> kOwnNames = {
      {"nexa", "nexapow"},
      {"karlsenv2", "karlsenhashv2"},
      {"pyrinv2", "pyrinhashv2"},
      {"blocx_autolykos2", "autolykos2"},
  };
  std::string name = tolvane::AsciiLower(algorithm);
  auto own = kOwnNames.find(name);
  return own == kOwnNames.end() ? name : own->second;
}

// The rate of the device for the j-th algorithm the miner was started with.
double RateAt(const Json& device, size_t j, const std::vector<std::string>& algorithms) {
  // A rate given by name comes first, so it holds whatever the order of the algorithms. For "nexa"
  // the key looked up is "nexapow".
  if (j < algorithms.size()) {
    const Json& named = device.value("algorithm_hashrates", Json::object());
    auto found = named.find(CatalogueName(algorithms[j]));
    if (found != named.end()) return found->get<double>();
  }
  // Otherwise the rate is taken by position: with hashrates [30.5, 2.0], j = 1 gives 2.0 and j = 2
  // gives 0.
  const Json& rates = device.value("hashrates", Json::array());
  return j < rates.size() ? rates[j].get<double>() : 0.0;
}

// Reads the hexadecimal digits before the first colon, so "0a:00.0" gives 10. The address must
// come without a domain, as the first field is taken for the bus. An unreadable one gives 0.
int64_t BusOf(const std::string& pci_address) {
  try {
    return std::stoll(pci_address.substr(0, pci_address.find(':')), nullptr, 16);
  } catch (...) {
    return 0;
  }
}

// lolMiner's form of "bb:dd.f": bus and device in decimal, no function
// ("19:0" for 13:00.0).
std::string LolMinerAddress(const std::string& pci_address) {
  size_t colon = pci_address.find(':');
  if (colon == std::string::npos) return pci_address;
  try {
    // stoll stops at the dot, which drops the function: "0a:1f.0" gives device 31 and the result
    // "10:31".
    int64_t device = std::stoll(pci_address.substr(colon + 1), nullptr, 16);
    return std::to_string(BusOf(pci_address)) + ":" + std::to_string(device);
  } catch (...) {
    return pci_address;
  }
}

// The scenario's devices in the miner's own answer form.
std::string Render(Kind kind, const Json& devices, const std::vector<std::string>& algorithms) {
  Json answer;
  switch (kind) {
    case Kind::kLolMiner: {
      // Set to empty arrays first, so that a scenario without devices or algorithms yields [] and
      // not a missing key.
      answer["Workers"] = Json::array();
      answer["Algorithms"] = Json::array();
      for (const Json& d : devices) {
        answer["Workers"].push_back({{"Index", d.value("index", 0)},
                                     {"Name", d.value("name", "")},
                                     {"PCIE_Address", LolMinerAddress(d.value("pci_address", ""))}});
      }
      for (size_t j = 0; j < algorithms.size(); ++j) {
        Json performance = Json::array();
        // Runs over the devices in the same order as the Workers loop, because entry k of
        // Worker_Performance belongs to entry k of Workers.
        for (const Json& d : devices) performance.push_back(RateAt(d, j, algorithms));
        answer["Algorithms"].push_back({{"Algorithm", algorithms[j]},
                                        {"Performance_Factor", 1.0},
                                        {"Worker_Performance", performance}});
      }
      break;
    }
    case Kind::kRigel: {
      answer["algorithm"] = algorithms.empty() ? "" : algorithms.front();
      answer["devices"] = Json::array();
      for (const Json& d : devices) {
        Json rates = Json::object();
        // Keyed by the name as given on the command line; the translated name serves only to find
        // the rate.
        for (size_t j = 0; j < algorithms.size(); ++j)
          rates[algorithms[j]] = RateAt(d, j, algorithms);
        answer["devices"].push_back({{"id", d.value("index", 0)},
                                     {"selected", true},
                                     {"name", d.value("name", "")},
                                     {"pci_address", d.value("pci_address", "")},
                                     {"hashrate", rates}});
      }
      break;
    }
    case Kind::kSrbMiner: {
      answer["gpu_devices"] = Json::array();
      answer["algorithms"] = Json::array();
      for (const Json& d : devices) {
        answer["gpu_devices"].push_back({{"id", d.value("index", 0)},
                                         {"bus_id", BusOf(d.value("pci_address", ""))},
                                         {"model", d.value("name", "")}});
      }
      for (size_t j = 0; j < algorithms.size(); ++j) {
        Json gpu = Json::object();
        for (const Json& d : devices) {
          // The number in the key is the "id" listed in gpu_devices, and it is what joins a rate
          // to its card: index 2 is reported as "gpu2". Devices need distinct indexes, or a later
          // one overwrites the rate of an earlier one.
          gpu["gpu" + std::to_string(d.value("index", 0))] = RateAt(d, j, algorithms);
        }
        answer["algorithms"].push_back({{"name", algorithms[j]}, {"hashrate", {{"gpu", gpu}}}});
      }
      break;
    }
    case Kind::kXmrig: {
      Json total = Json::array();
      std::string brand;
      // Only the first device is reported, as the processor. With no devices the total is an empty
      // array and the brand an empty string.
      if (!devices.empty()) {
        total.push_back(RateAt(devices.front(), 0, algorithms));
        brand = devices.front().value("name", "");
      }
      answer = {{"hashrate", {{"total", total}}}, {"cpu", {{"brand", brand}}}};
      break;
    }
  }
  return answer.dump();
}

// Appends, so starts in the same folder add up. A dumped JSON array holds no raw line break, which
// keeps each start on a line of its own.
void AppendLine(const fs::path& path, const std::string& line) {
  std::ofstream out(path, std::ios::app);
  out << line << '\n';
}

// A variable that is set but empty counts as not set.
std::string EnvOr(const char* name, const fs::path& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback.string();
}

}  // namespace

// Settles which miner it is and where its files lie, logs the arguments, applies the start-time
// part of the scenario, then serves the API. Returns 2 when its path or miner name cannot be
// determined and 3 when the port cannot be bound.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto executable = platform::ExecutablePath();
  if (!executable) {
    std::fprintf(stderr, "fake miner: %s\n", executable.error().Message().c_str());
    return 2;
  }
  fs::path self = *executable;
  fs::path folder = self.parent_path();
  // The name it was started under goes first; the name of the program file is tried only when that
  // one is unknown.
  std::optional<Kind> kind = KindOf(fs::path(argv[0]).filename().string());
  if (!kind) kind = KindOf(self.filename().string());
  if (!kind) {
    std::fprintf(stderr, "fake miner: unknown miner name %s\n", argv[0]);
    return 2;
  }

  // With a common home each miner gets its own folder below it, so their argument and scenario
  // files stay apart. Otherwise the files lie beside the program.
  if (const char* home = std::getenv("FAKE_MINER_HOME"); home != nullptr && *home != '\0') {
    folder = fs::path(home) / NameOf(*kind);
    std::error_code ignored;
    fs::create_directories(folder, ignored);
  }
  // Logged before the scenario is acted on, so a start that soon exits or never listens is
  // recorded too.
  AppendLine(EnvOr("FAKE_MINER_ARGV", folder / fakes::kFakeMinerArgvFile), Json(args).dump());
  fs::path scenario_path = EnvOr("FAKE_MINER_SCENARIO", folder / fakes::kFakeMinerScenarioFile);
  // This reading settles helper, exit_after_ms, exit_code and listen for the whole run; later
  // changes to the file do not affect them.
  Json scenario = ReadScenario(scenario_path);

#ifndef _WIN32
  // Before any thread starts: the helper is a plain copy of this process.
  if (scenario.value("helper", false)) {
    const std::string pid_file = (scenario_path.parent_path() / fakes::kFakeMinerHelperFile).string();
    if (pid_t helper = fork(); helper == 0) {
      while (true) pause();
    } else if (helper > 0) {
      // Only the parent gets here, with the child's process id. If fork fails, no file is written.
      std::ofstream(pid_file) << helper << '\n';
    }
  }
#endif

  // The exit code has an effect only together with this time. Both values are copied into the
  // detached thread, which outlives this block.
  if (scenario.contains("exit_after_ms")) {
    int64_t after = scenario["exit_after_ms"].get<int64_t>();
    int code = scenario.value("exit_code", 0);
    std::thread([after, code] {
      std::this_thread::sleep_for(std::chrono::milliseconds(after));
      // _Exit ends the process at once, even while main sleeps or a request hangs, and runs no
      // destructors. It need not flush the C streams either, so that is done first.
      std::fflush(nullptr);
      std::_Exit(code);
    }).detach();
  }

  // Like a real miner it writes its log where it is told to, into a
  // folder that must exist: it creates none.
  if (auto log_file = FlagValue(args, *kind == Kind::kLolMiner ? "--logfile" : "--log-file")) {
    // If the file cannot be opened, the line is lost and the program runs on.
    std::ofstream(*log_file, std::ios::app) << "fake miner started: " << Json(args).dump() << '\n';
  }

  // A missing port flag and an unreadable port both give none, and lead to the same endless wait
  // as "listen": false.
  std::optional<int> port = PortOf(*kind, args);
  if (!scenario.value("listen", true) || !port) {
    // Runs without an API until its time is up or it is killed.
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
  }

  std::vector<std::string> algorithms = AlgorithmsOf(*kind, args);
  std::string api_path = *kind == Kind::kXmrig ? "/2/summary" : "/";
  httplib::Server server;
  // The handler holds references to main's locals, which stay alive because main blocks in
  // listen_after_bind below.
  server.Get(api_path, [&](const httplib::Request&, httplib::Response& response) {
    // Read afresh for each request, so a test can change devices, status, delay or body while the
    // fake runs.
    Json current = ReadScenario(scenario_path);
    if (current.value("hang", false)) {
      while (true) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    if (int64_t delay = current.value("delay_ms", int64_t{0}); delay > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    response.status = current.value("status", 200);
    // A given body is sent as it stands, even if it is not valid JSON, and the devices are then
    // ignored. The status applies either way.
    std::string body = current.contains("body")
                           ? current["body"].get<std::string>()
                           : Render(*kind, current.value("devices", Json::array()), algorithms);
    response.set_content(body, "application/json");
  });
  if (!server.bind_to_port("127.0.0.1", *port)) {
    std::fprintf(stderr, "fake miner: cannot listen on 127.0.0.1:%d\n", *port);
    return 3;
  }
  // Printed between binding and serving, so whoever waits for this line knows that the port is
  // already taken by this process.
  std::fprintf(stderr, "listening on 127.0.0.1:%d\n", *port);
  std::fflush(stderr);
  server.listen_after_bind();
  return 0;
}
