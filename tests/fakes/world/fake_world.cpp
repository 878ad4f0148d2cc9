/*
 * Sets up everything the daemon talks to: a temporary folder with the machine's files, fake
 * servers for the service, its websocket, the release listings, the downloads and the reports, and
 * scenarios for the fake miners and nvidia-smi. The constructor fills these in, and Environment
 * turns their addresses and paths into the variables that point the daemon at them. After that a
 * test changes the world while the daemon runs, through Break, SetMinerScenario, SetNvidiaSmi or
 * ListArchiveDigest, and reads back what happened from Calls, MinerStarts and RunningMiners. The
 * destructor ends pending outages first, then the servers, then removes the folder.
 */
#include "tests/fakes/world/fake_world.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <condition_variable>
#include <mutex>

#include <fmt/core.h>

#include "common/digest.h"
#include "tests/fakes/files/zip_builder.h"
#include "tests/fakes/http/test_authority.h"
#include "tests/fakes/nvidia_smi/fake_nvidia_smi.h"

namespace fakes {
namespace fs = std::filesystem;

namespace {

// The one download that the listings of all miners point to; Break replaces its answer, and Calls
// counts a GET of it as known.
constexpr char kArchivePath[] = "/fake-miner-win64.zip";
constexpr char kReleasesOwner[] = "tolvane-fakes";

// Program name and listed version of each miner, in the daemon's order.
struct MinerRelease {
  // Also the repository's name, the miner's folder under "miners" and, in capitals, the end of its
  // TOLVANE_REPO_ variable.
  const char* name;
  // Names the program inside the archive, and is what RunningMiners looks for among the processes.
  const char* exe;
  const char* version;
};
constexpr MinerRelease kMinerReleases[] = {
    {"rigel", "rigel.exe", "1.19.4"},
    {"lolminer", "lolMiner.exe", "1.88"},
    {"xmrig", "xmrig.exe", "6.22.2"},
    {"srbminer", "SRBMiner-MULTI.exe", "2.6.9"},
};

// Throws when the file cannot be opened; RunningMiners relies on that to pass over processes it
// may not read or that are gone.
std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes the missing parent folders first, so callers can name deep paths in a new root.
void WriteFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}


fs::path MakeFolder() {
  // mkdtemp writes the chosen letters over the X's, so this needs a string of its own, which
  // afterwards holds the folder's real path.
  std::string pattern = (fs::temp_directory_path() / "fake-world-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make " + pattern);
  return pattern;
}

// The machine's own files below the daemon's system root: a host name,
// firmware texts and no network adapter.
void WriteMachine(const fs::path& root) {
  WriteFile(root / "proc/sys/kernel/hostname", "fake-rig\n");
  const fs::path dmi = root / "sys/class/dmi/id";
  WriteFile(dmi / "sys_vendor", "Fake Systems\n");
  WriteFile(dmi / "product_name", "Mining Rig\n");
  WriteFile(dmi / "product_uuid", "6b1f3e2a-0c4d-4e5f-8a9b-0c1d2e3f4a5b\n");
  WriteFile(dmi / "board_serial", "FAKE-BOARD-0001\n");
  fs::create_directories(root / "sys/class/net");
}

// The world's cards are named as NVIDIA's kernel driver names them on a real
// machine (its information file, which the daemon reads before the PCI name
// database, whose "NVIDIA Corporation GA106 [GeForce RTX 3060]" no user
// knows the card by). The product name of the fake nvidia-smi is the same.
constexpr const char* kCardModel = "NVIDIA GeForce RTX 3060";

// `slot` is the full form with the domain, "0000:0a:00.0", both as the folder's name and inside
// the text.
void WriteDriverInformation(const fs::path& root, const std::string& slot) {
  WriteFile(root / "proc/driver/nvidia/gpus" / slot / "information",
            fmt::format("Model: \t\t {}\nIRQ:   \t\t 139\nBus Type: \t PCIe\n"
                        "Bus Location: \t {}\nDevice Minor: \t 0\nGPU Excluded:\t No\n",
                        kCardModel, slot));
}

// One of the world's cards, a GeForce RTX 3060, at "bb:dd.f".
FakePciDevice CardAt(const std::string& address) {
  // "0a:00.0" becomes slot "0000:0a:00.0"; the miner scenario keeps the short form.
  return {.slot = "0000:" + address,
          .vendor = 0x10de,
          .device = 0x2503,
          .subsystem_vendor = 0x1462,
          .subsystem_device = 0x397d,
          .revision = 0xa1,
          .label = std::nullopt};
}

FakeWebsocketService::Options WebsocketOptions(const FakeWorld::Options& options) {
  FakeWebsocketService::Options out;
  out.port = options.websocket_port;
  out.on_message = options.on_websocket_message;
  return out;
}

FakeServer::Options ServiceOptions(const FakeWorld::Options& options) {
  FakeServer::Options out = FakeServer::Options::Tls();
  out.port = options.service_port;
  return out;
}

}  // namespace

const std::vector<std::string>& FakeWorld::MinerNames() {
  // Built from the table on first use and kept, so the returned reference stays valid.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const MinerRelease& miner : kMinerReleases) out.push_back(miner.name);
    return out;
  }();
  return names;
}

const std::vector<std::string>& FakeWorld::CardAddresses() {
  // The position in this list is the card's device index in DefaultMinerScenario.
  static const std::vector<std::string> addresses = {"0a:00.0", "0b:00.0"};
  return addresses;
}

FakeWorld::FakeWorld() : FakeWorld(Options{}) {}

// The service and the websocket take their ports from options_, so options_ has to be declared
// before them in the class.
FakeWorld::FakeWorld(Options options)
    : options_(std::move(options)),
      folder_(MakeFolder()),
      service_(ServiceOptions(options_)),
      websocket_(WebsocketOptions(options_)) {
  WriteMachine(folder_ / "machine");
  for (const std::string& address : CardAddresses()) {
    pci_.Add(CardAt(address));
    WriteDriverInformation(folder_ / "machine", CardAt(address).slot);
  }
  if (options_.windows) PlantWindowsCards();
  SetNvidiaSmi(TwoCardsScenario());
  SetMinerScenario(DefaultMinerScenario());

  ZipBuilder zip;
  // The archive holds the Windows build of the fake miner if the options name one, otherwise the
  // program built for this host.
  std::string program =
      ReadFile(options_.windows ? options_.windows->miner : FakeMinerProgram());
  for (const MinerRelease& miner : kMinerReleases) {
    // The same program goes in once under each miner's name. These entries use a backslash and the
    // README a slash, so unpacking meets both separators.
    zip.File(std::string("fake-miner\\") + miner.exe, program);
  }
  zip.File("fake-miner/README.txt", "One fake miner under every miner's program name.\n");
  std::string archive = zip.Build();
  // Size, digest and the copy in archive_ are taken before the move below gives `archive` away.
  // The copy stays because Break needs it to put the download back.
  archive_size_ = static_cast<int64_t>(archive.size());
  archive_digest_ = "sha256:" + tolvane::HexDigits(tolvane::Sha256(archive));
  archive_ = archive;
  files_.Put(kArchivePath, std::move(archive));
  // Kept apart from the true digest so that ListArchiveDigest can list another one. The listings
  // are served only now because they quote the archive's size, address and digest.
  listed_digest_ = archive_digest_;
  ServeListings();

  service_.Update([&](ServiceState& state) {
    state.account = Account();
    // Environment hands the daemon the same constant, so both sides agree on it.
    state.login_constant = kLoginConstant;
    // The service prices every coin it pays for; the two it pools stay as
    // they are, every other coin earns a card or the processor a few cents
    // a day.
    for (const char* coin : {"erg", "nexa", "iron", "cfx", "zeph", "kls", "pyi", "xna", "clore",
                             "xel", "sal", "blocx"}) {
      // emplace leaves a coefficient that is already there as it is.
      state.coefficients.emplace(coin, 0.0005);
    }
  });

  // Pools for two of the catalogue's fourteen coins, one that the cards
  // mine and one that the processor mines: most candidates the daemon
  // knows have no pool, as with a service that pools fewer coins than the
  // daemon's catalogue names.
  service_.Update([](ServiceState& state) {
    // Break relies on the "xmr" entry: "pools-without-xmr" removes it and leaves "rvn" alone.
    state.pools = {
        {"rvn", "kawpow", "rvn.pool.test", 3333, 4444, "x", "RWalletAddress", "rig"},
        {"xmr", "randomx", "xmr.pool.test", 5555, 6666, "x", "XWalletAddress", "rig"},
    };
  });
}

// Starts the helper that plants the cards and returns once it has said so. The pipe to its input
// stays open in windows_cards_ for as long as the world lives; the destructor closes it.
void FakeWorld::PlantWindowsCards() {
  std::string command = options_.windows->runner + " " + options_.windows->pci_devices;
  for (const std::string& address : CardAddresses()) {
    const FakePciDevice card = CardAt(address);
    // The first card adds " 0000:0a:00.0,10de,2503,1462,397d,a1": the numbers are in hex without a
    // prefix.
    command += fmt::format(" {},{:x},{:x},{:x},{:x},{:x}", card.slot, card.vendor, card.device,
                           card.subsystem_vendor, card.subsystem_device, card.revision);
  }
  const fs::path said = folder_ / "pci-devices.out";
  // popen in mode "w" gives only the program's input, so its output goes to a file that the loop
  // below can look into. Errors go there too, for whoever has to find out why a start failed.
  command += " >" + said.string() + " 2>&1";
  windows_cards_ = ::popen(command.c_str(), "w");
  if (windows_cards_ == nullptr) throw std::runtime_error("cannot start " + command);
  // A Wine start takes a few seconds, more on a busy machine.
  for (int tries = 0; tries < 1200; ++tries) {
    std::ifstream in(said);
    std::string text(std::istreambuf_iterator<char>(in), {});
    // The file is opened and read from its start on each try, so a word that was half written last
    // time is found whole the next.
    if (text.find("planted") != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("the fake cards were not planted: " + command);
}

// The names Break takes: the part before the first dash picks what fails, the rest how it fails.
const std::vector<std::string>& FakeWorld::OutageKinds() {
  static const std::vector<std::string> kinds = {
      "downloads-503", "downloads-refused", "pools-empty",  "pools-malformed", "pools-without-xmr",
      "listings-503",  "listings-refused",  "service-503", "service-refused"};
  return kinds;
}

// Starts an outage at once and returns without waiting for its end; a thread of its own mends it
// after `duration`. A kind it does not know changes nothing and gives false.
bool FakeWorld::Break(const std::string& kind, std::chrono::milliseconds duration) {
  // Static, so the mending function can use the list without capturing it after this call has
  // returned.
  static constexpr ServiceEndpoint kEndpoints[] = {
      ServiceEndpoint::kLogin,        ServiceEndpoint::kRegisterComputer,
      ServiceEndpoint::kComputerName, ServiceEndpoint::kMiningSettings,
      ServiceEndpoint::kBalance,      ServiceEndpoint::kHeartbeat,
      ServiceEndpoint::kRates,        ServiceEndpoint::kCountry,
      ServiceEndpoint::kLastVersion};
  CannedReply refused;
  // The "-refused" kinds close the connection without an answer, the "-503" kinds answer with an
  // error.
  refused.close_without_answer = true;
  const bool refuses = kind.ends_with("-refused");
  const CannedReply broken = refuses ? refused : CannedReply::Text("busy", 503);
  std::function<void()> mend;
  if (kind.starts_with("downloads-")) {
    files_.Server().On("GET", kArchivePath, broken);
    mend = [this] { files_.Put(kArchivePath, archive_); };
  } else if (kind.starts_with("pools-")) {
    // A copy of the pools as they stand now, taken before the change below; the mend puts back
    // just this list.
    const std::vector<ServicePool> pools = service_.State().pools;
    if (kind == "pools-empty") {
      service_.Update([](ServiceState& state) { state.pools.clear(); });
    } else if (kind == "pools-without-xmr") {
      service_.Update([](ServiceState& state) {
        std::erase_if(state.pools, [](const ServicePool& pool) { return pool.coin == "xmr"; });
      });
    } else if (kind == "pools-malformed") {
      // JSON cut off in the middle. Only the answer is replaced here; the service's own list of
      // pools stays.
      service_.Override(ServiceEndpoint::kMiningSettings, CannedReply::Json("{\"pools\": [1,"));
    } else {
      return false;
    }
    // One mend for the three kinds: Recover ends the malformed answer, and the update restores a
    // list that was emptied or shortened.
    mend = [this, pools] {
      service_.Recover(ServiceEndpoint::kMiningSettings);
      service_.Update([&](ServiceState& state) { state.pools = pools; });
    };
  } else if (kind.starts_with("listings-")) {
    for (const MinerRelease& miner : kMinerReleases) releases_.Serve(kReleasesOwner, miner.name, broken);
    // Lists the digest that is set when the outage ends, not the one from when it began.
    mend = [this] { ServeListings(); };
  } else if (kind.starts_with("service-")) {
    for (ServiceEndpoint endpoint : kEndpoints) service_.Override(endpoint, broken);
    mend = [this] {
      for (ServiceEndpoint endpoint : kEndpoints) service_.Recover(endpoint);
    };
  } else {
    return false;
  }
  // The mutex and the condition serve only as a sleep that a stop request can cut short; nobody
  // notifies them.
  menders_.emplace_back([duration, mend = std::move(mend)](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any ended;
    std::unique_lock lock(mutex);
    // The condition is false throughout, so wait_for gives false both when the time is up and when
    // a stop is requested. The second test tells these apart: a world that is being taken down is
    // not mended.
    if (!ended.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested()) {
      mend();
    }
  });
  return true;
}

FakeWorld::~FakeWorld() {
  // All are asked to stop before clear joins them one by one. A mend already under way still
  // finishes here, while the servers it changes exist.
  for (std::jthread& mender : menders_) mender.request_stop();
  menders_.clear();
  // Its input ends: the planted cards go.
  if (windows_cards_ != nullptr) ::pclose(windows_cards_);
  // The servers go first: their answers may read the folder.
  service_.server().Stop();
  releases_.server().Stop();
  files_.Server().Stop();
  // With an error code remove_all reports a failure instead of throwing, which a destructor must
  // not do.
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

// The constructor gives the service this same account, so a login with it matches.
ServiceAccount FakeWorld::Account() const { return {"demo@tolvane.test", "demo-password", ""}; }

// Builds the variables for a daemon on this host first; for the Windows build the paths among them
// are then rewritten for Wine.
std::map<std::string, std::string> FakeWorld::Environment() const {
  std::map<std::string, std::string> env = {
      {"TOLVANE_API_URL", service_.Origin()},
      {"TOLVANE_WS_URL", websocket_.Origin()},
      {"TOLVANE_RELEASES_API_URL", releases_.ApiUrl()},
      {"TOLVANE_REPORT_DSN", collector_.Dsn()},
      {"TOLVANE_LOGIN_CONSTANT", kLoginConstant},
      {"TOLVANE_CA_FILE", TestAuthority::Shared().ca_file},
      {"TOLVANE_SYSTEM_ROOT", (folder_ / "machine").string()},
      {"TOLVANE_PCI_DEVICES_DIR", pci_.Root()},
      {"FAKE_MINER_HOME", (folder_ / "miners").string()},
      {"FAKE_NVIDIA_SMI_SCENARIO_FILE", (folder_ / "nvidia-smi-scenario").string()},
      {"FAKE_NVIDIA_SMI_LOG", (folder_ / "nvidia-smi.log").string()},
  };
  for (const MinerRelease& miner : kMinerReleases) {
    std::string variable = "TOLVANE_REPO_";
    for (const char* c = miner.name; *c != '\0'; ++c) {
      // Only a to z change: "srbminer" gives TOLVANE_REPO_SRBMINER with the value
      // "tolvane-fakes/srbminer".
      variable += static_cast<char>(*c >= 'a' && *c <= 'z' ? *c - 'a' + 'A' : *c);
    }
    env[variable] = std::string(kReleasesOwner) + "/" + miner.name;
  }
  if (!options_.windows) {
    const char* path = std::getenv("PATH");
    // Extends this process's own search path; an unset PATH counts as empty.
    env["PATH"] = FakeNvidiaSmi::SearchPath(path != nullptr ? path : "");
    return env;
  }
  for (auto& [name, value] : env) {
    // A leading slash is what marks a value as a path. The origins begin with a scheme and the
    // repositories with their owner, so they stay as they are.
    if (value.starts_with("/")) value = WinePath(value);
  }
  std::string search_path;
  for (const std::string& folder : options_.windows->tool_folders) {
    search_path += (search_path.empty() ? "" : ";") + WinePath(folder);
  }
  // Wine adds these folders to the search path that Windows programs see. They are joined with
  // semicolons, as Windows does it, with none before the first.
  env["WINEPATH"] = search_path;
  return env;
}

// Takes an absolute path, as Wine's drive Z: stands for the host's root by default: "/tmp/a"
// becomes "Z:\tmp\a".
std::string FakeWorld::WinePath(const std::string& host_path) {
  std::string path = "Z:" + host_path;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

FakeMinerScenario FakeWorld::DefaultMinerScenario() {
  // What a GeForce RTX 3060 makes on each algorithm, in hashes a second;
  // the second card makes a little more. RandomX is the processor's (XMRig
  // reports the first device's rate for it): a desktop processor's few
  // thousand.
  static const std::map<std::string, double> kCardRates = {
      {"kawpow", 25.5e6},     {"autolykos2", 120e6}, {"nexapow", 60e6},
      {"fishhash", 20e6},     {"octopus", 50e6},     {"karlsenhashv2", 15e6},
      {"pyrinhashv2", 250e6}, {"xelishashv2", 30e3}, {"randomx", 6.5e3},
  };
  FakeMinerScenario scenario;
  int64_t index = 0;
  for (const std::string& address : CardAddresses()) {
    std::map<std::string, double> rates = kCardRates;
    for (auto& [algorithm, rate] : rates) {
      // The first card keeps the listed rates, the second makes 4 % more: autolykos2 goes from
      // 120e6 to 124.8e6. RandomX stays the same for both, as it is not a card's rate.
      if (algorithm != "randomx") rate *= 1 + 0.04 * static_cast<double>(index);
    }
    // 25.5 and 26.5 MH/s on KawPow, exactly.
    rates["kawpow"] = 25.5e6 + 1e6 * static_cast<double>(index);
    // The initializers run in the order written, so the KawPow rate is read before `rates` is
    // moved into the last member; with those two the other way round, at() would look into a map
    // already given away.
    scenario.devices.push_back({.index = index,
                                .pci_address = address,
                                .name = kCardModel,
                                .hashrates = {rates.at("kawpow")},
                                .algorithm_hashrates = std::move(rates)});
    ++index;
  }
  return scenario;
}

// Writes the same scenario into each miner's own folder, making the folder if needed, so it can be
// called again at any time to replace the one before.
void FakeWorld::SetMinerScenario(const FakeMinerScenario& scenario) {
  for (const MinerRelease& miner : kMinerReleases) {
    fs::path home = folder_ / "miners" / miner.name;
    fs::create_directories(home);
    WriteFakeMinerScenario(home, scenario);
  }
}

std::vector<std::vector<std::string>> FakeWorld::MinerStarts(const std::string& miner) const {
  return FakeMinerStarts(folder_ / "miners" / miner);
}

// Finds this world's miners in /proc by two marks: the program's name is one of the table's, and
// its environment names this world's folder. The second keeps out miners of another world that
// runs at the same time.
std::vector<int> FakeWorld::RunningMiners() const {
  // A miner under Wine has the path in its Windows form, one started on the host in the plain
  // form; either counts.
  const std::string home = (folder_ / "miners").string();
  const std::set<std::string> homes = {"FAKE_MINER_HOME=" + home,
                                       "FAKE_MINER_HOME=" + WinePath(home)};
  std::vector<int> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only the entries named by digits alone are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Unreadable once the process is gone, or only a zombie.
    std::string command, environment;
    try {
      command = ReadFile(entry.path() / "cmdline");
      environment = ReadFile(entry.path() / "environ");
    } catch (const std::runtime_error&) {
      continue;
    }
    // Wine shows a Windows program's own command line there, its program
    // perhaps in quotes.
    std::string program = command.starts_with('"')
                              ? command.substr(1, command.find('"', 1) - 1)
                              : command.substr(0, command.find_first_of(std::string(1, '\0') + " "));
    // Leaves the name after the last slash or backslash: "Z:\x\rigel.exe" gives "rigel.exe".
    // Without a separator, npos + 1 is 0 and the name stays whole.
    program = program.substr(program.find_last_of("/\\") + 1);
    bool miner = std::ranges::any_of(
        kMinerReleases, [&](const MinerRelease& release) { return program == release.exe; });
    if (!miner) continue;
    std::istringstream variables(environment);
    for (std::string variable; std::getline(variables, variable, '\0');) {
      // The entries are separated by NULs and compared whole, so a folder whose name merely begins
      // the same does not match.
      if (homes.contains(variable)) {
        pids.push_back(std::stoi(name));
        break;
      }
    }
  }
  return pids;
}

void FakeWorld::SetNvidiaSmi(const std::string& scenario) {
  // Written beside and renamed, so a run never reads half a line.
  fs::path file = folder_ / "nvidia-smi-scenario";
  WriteFile(folder_ / "nvidia-smi-scenario.new", scenario + "\n");
  fs::rename(folder_ / "nvidia-smi-scenario.new", file);
}

std::string FakeWorld::TwoCardsScenario() { return FakeNvidiaSmi::Scenario("two-cards"); }

// Takes each line of the log as one run. Before the first run there is no log, reading fails at
// once and the answer is 0.
size_t FakeWorld::NvidiaSmiRuns() const {
  std::ifstream in(folder_ / "nvidia-smi.log");
  size_t runs = 0;
  for (std::string line; std::getline(in, line);) ++runs;
  return runs;
}

std::string FakeWorld::ArchiveUrl() const { return files_.Url(kArchivePath); }

// An empty digest goes back to the archive's true one. Any other is listed as given while the
// archive itself stays the same, which lets a test list a digest that does not fit the download.
void FakeWorld::ListArchiveDigest(const std::string& digest) {
  listed_digest_ = digest.empty() ? archive_digest_ : digest;
  ServeListings();
}

// Gives each miner one release with one file, such as "rigel-1.19.4-win64.zip". The names differ,
// but size, address and digest are those of the one shared archive.
void FakeWorld::ServeListings() {
  for (const MinerRelease& miner : kMinerReleases) {
    releases_.Serve(
        kReleasesOwner, miner.name,
        std::vector<FakeRelease>{{miner.version,
                                  "2025-01-15T10:00:00Z",
                                  "Fake release",
                                  {{std::string(miner.name) + "-" + miner.version + "-win64.zip",
                                    archive_size_, ArchiveUrl(), listed_digest_}}}});
  }
}

// Merges the requests recorded by the servers into one row for each party, method and path, in the
// order of first appearance within a party.
std::vector<FakeWorld::Call> FakeWorld::Calls() const {
  std::vector<Call> calls;
  auto count = [&](const std::string& party, const std::string& method, const std::string& path,
                   bool known) {
    for (Call& call : calls) {
      if (call.party == party && call.method == method && call.path == path) {
        // The first call decides whether the row is known; later ones only raise its count.
        ++call.count;
        return;
      }
    }
    calls.push_back({party, method, path, 1, known});
  };

  std::set<std::pair<std::string, std::string>> service_paths;
  for (ServiceEndpoint endpoint :
       {ServiceEndpoint::kLogin, ServiceEndpoint::kRegisterComputer, ServiceEndpoint::kComputerName,
        ServiceEndpoint::kMiningSettings, ServiceEndpoint::kBalance, ServiceEndpoint::kHeartbeat,
        ServiceEndpoint::kRates, ServiceEndpoint::kCountry, ServiceEndpoint::kLastVersion}) {
    service_paths.insert({MethodOf(endpoint), PathOf(endpoint)});
  }
  for (const RecordedRequest& request : service_.Requests()) {
    count("service", request.method, request.path,
          service_paths.contains({request.method, request.path}));
  }
  for (const FakeWebsocketService::Handshake& handshake : websocket_.Handshakes()) {
    // The query is cut off, so "/a?b=1" and "/a?b=2" share one row; without a "?" the whole target
    // stays. Status 101 means that the websocket was opened.
    count("websocket", "GET", handshake.target.substr(0, handshake.target.find('?')),
          handshake.status == 101);
  }
  std::set<std::string> listings;
  for (const MinerRelease& miner : kMinerReleases) {
    listings.insert(ReleaseListingPath(kReleasesOwner, miner.name));
  }
  for (const RecordedRequest& request : releases_.server().Requests()) {
    // Only a GET of a listing of one of the table's miners is known; the same path with another
    // method gets a row of its own.
    count("releases", request.method, request.path,
          request.method == "GET" && listings.contains(request.path));
  }
  for (const RecordedRequest& request : files_.Server().Requests()) {
    count("files", request.method, request.path,
          request.method == "GET" && request.path == kArchivePath);
  }
  for (const FakeCollector::Received& received : collector_.All()) {
    count("collector", "POST", received.path, true);
  }
  // Three runs make one row with a count of 3, no run makes no row.
  for (size_t i = NvidiaSmiRuns(); i > 0; --i) count("nvidia-smi", "run", "-q -x", true);
  return calls;
}

std::string FakeWorld::CallTable() const {
  std::ostringstream out;
  out << "party       method  count  path\n";
  for (const Call& call : Calls()) {
    std::string party = call.party;
    // The widths 11, 7 and 6, each with one space after it, match the heading. max keeps a longer
    // text whole, where resize alone would cut it.
    party.resize(std::max<size_t>(party.size(), 11), ' ');
    std::string method = call.method;
    method.resize(std::max<size_t>(method.size(), 7), ' ');
    std::string count = std::to_string(call.count);
    count.resize(std::max<size_t>(count.size(), 6), ' ');
    out << party << ' ' << method << ' ' << count << ' ' << call.path
        << (call.known ? "" : "   (no fake answers this)") << "\n";
  }
  return out.str();
}

}  // namespace fakes
