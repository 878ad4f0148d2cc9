#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <chrono>
#include <thread>

#include "tests/fakes/files/file_server.h"
#include "tests/fakes/miner/fake_miner.h"
#include "tests/fakes/pci/fake_pci_tree.h"
#include "tests/fakes/releases/fake_releases.h"
#include "tests/fakes/report/fake_collector.h"
#include "tests/fakes/service/fake_service.h"
#include "tests/fakes/service/fake_websocket_service.h"

namespace fakes {

// Every party the daemon talks to, started together in this process, so
// that the real daemon can run against them: the mining service (HTTPS API
// and websocket, trusting the shared test authority; it pools two coins
// only, "rvn" and "xmr"), the release listings
// of the four miners, the host of their download (one ZIP holding the fake
// miner under each miner's program name, listed with its size and SHA-256
// digest), a machine folder with two NVIDIA cards on the PCI bus, the fake
// nvidia-smi reporting them, and an error-report collector. The processor
// is this machine's own.
//
// Environment() is what the daemon is started with. Each party can be
// broken and mended while the daemon runs, through the accessors and the
// setters below; everything the daemon asked for is in Calls().
class FakeWorld {
 public:
  struct Options {
    // Fixed ports for a demo; 0: any free port.
    int service_port = 0;
    int websocket_port = 0;
    // Called with every websocket message from the daemon, on the
    // websocket's own thread.
    std::function<void(const FakeWebsocketService::Message&)> on_websocket_message;
    // For the Windows daemon under Wine, the Windows programs of the fakes.
    struct WindowsPrograms {
      // Starts a Windows program (the Windows build's wine-run).
      std::string runner;
      // The fake miner, which the archive then holds.
      std::string miner;
      // The program that plants the cards where the system's device
      // functions list them (fake_pci_devices), for the world's life.
      std::string pci_devices;
      // The host folders of the fake nvidia-smi and powershell, which come
      // first on Wine's search path (WINEPATH) instead of PATH.
      std::vector<std::string> tool_folders;
    };
    // With these, the environment also names files in Wine's form of a
    // host path (drive Z:).
    std::optional<WindowsPrograms> windows = {};
  };

  // A host path as a Windows program under Wine names it: "/tmp/a" is
  // "Z:\tmp\a".
  static std::string WinePath(const std::string& host_path);

  // The login constant the service checks the challenge with.
  static constexpr const char* kLoginConstant = "fakeworld0000000";
  // The four miners as the daemon names them, in its order.
  static const std::vector<std::string>& MinerNames();
  // The PCI addresses ("bb:dd.f") of the two cards.
  static const std::vector<std::string>& CardAddresses();

  FakeWorld();
  explicit FakeWorld(Options options);
  ~FakeWorld();
  FakeWorld(const FakeWorld&) = delete;
  FakeWorld& operator=(const FakeWorld&) = delete;

  // The variables to start the daemon with: the TOLVANE_* settings, PATH
  // with the fake nvidia-smi first, and what the fake programs read.
  std::map<std::string, std::string> Environment() const;
  // The one account the service knows.
  ServiceAccount Account() const;

  FakeService& service() { return service_; }
  FakeWebsocketService& websocket() { return websocket_; }
  FakeReleases& releases() { return releases_; }
  FakeFileServer& files() { return files_; }
  FakeCollector& collector() { return collector_; }

  // What every fake miner the daemon installs does; by default it reports
  // a hash rate for both cards and the processor.
  void SetMinerScenario(const FakeMinerScenario& scenario);
  static FakeMinerScenario DefaultMinerScenario();
  // The host's process ids of the fake miners of this world that run now,
  // Linux or Windows programs alike: the processes of a miner's program
  // name whose environment names this world's miner folder.
  std::vector<int> RunningMiners() const;
  // The argument lists of every start of that miner ("rigel", ...).
  std::vector<std::vector<std::string>> MinerStarts(const std::string& miner) const;

  // What nvidia-smi does from its next run on: a scenario name or file, or
  // "fail", "hang", "not-xml".
  void SetNvidiaSmi(const std::string& scenario);
  static std::string TwoCardsScenario();
  // Runs of nvidia-smi so far.
  size_t NvidiaSmiRuns() const;

  // Lists the archive with this digest ("sha256:<hex>") from now on;
  // empty: its true digest again.
  void ListArchiveDigest(const std::string& digest);
  std::string ArchiveDigest() const { return archive_digest_; }
  int64_t ArchiveSize() const { return archive_size_; }
  std::string ArchiveUrl() const;

  // Temporary outages of one party, as a user's first hour may meet them.
  // Break(kind, d) breaks the party now and mends it `d` later (the
  // world's destruction mends nothing). Kinds:
  //   "downloads-503", "downloads-refused"  the miners' download host
  //   "pools-empty", "pools-malformed"      the service's pool list
  //   "pools-without-xmr"                   the pool list lacks the
  //                                         processor's coin
  //   "listings-503", "listings-refused"    every miner's release listing
  //   "service-503", "service-refused"      every endpoint of the service
  // "refused" drops each connection without an answer. Returns false for an
  // unknown kind.
  bool Break(const std::string& kind, std::chrono::milliseconds duration);
  static const std::vector<std::string>& OutageKinds();

  // One kind of request the daemon made of a party, and how often.
  struct Call {
    std::string party;
    std::string method;
    std::string path;
    size_t count = 0;
    // False when no fake answers it: the daemon asked for something no
    // party here knows.
    bool known = true;
  };
  // In order of the parties, then of first arrival.
  std::vector<Call> Calls() const;
  // The calls as a table, one line per call.
  std::string CallTable() const;

  // The folder the fixtures live in (removed with the world).
  const std::filesystem::path& Folder() const { return folder_; }

 private:
  void ServeListings();
  void PlantWindowsCards();

  Options options_;
  std::filesystem::path folder_;
  FakeService service_;
  FakeWebsocketService websocket_;
  FakeReleases releases_;
  FakeFileServer files_;
  FakeCollector collector_;
  FakePciTree pci_;
  std::string archive_digest_;
  int64_t archive_size_ = 0;
  std::string listed_digest_;
  std::string archive_;
  // Each mends its party when its outage ends; stopped with the world.
  std::vector<std::jthread> menders_;
  // The Windows program that keeps the cards planted; its input ends with
  // the world.
  FILE* windows_cards_ = nullptr;
};

}  // namespace fakes
