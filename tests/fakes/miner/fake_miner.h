#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

// One fake miner program stands for all four miners: installed under a
// miner's executable name (lolMiner.exe, rigel.exe, xmrig.exe,
// SRBMiner-MULTI.exe) it takes that miner's part. It appends its arguments
// as one JSON array per start to "fake_miner_argv.jsonl" beside itself
// (or to the file named by FAKE_MINER_ARGV), takes its API port
// from that miner's own flag, and answers that miner's local API on
// 127.0.0.1 as the scenario in "fake_miner_scenario.json" beside itself (or
// the file named by FAKE_MINER_SCENARIO) says. The scenario is read
// again for every request, so a test can change it while the miner runs.
// Once it listens, it writes "listening on 127.0.0.1:<port>" to standard
// error. Given a log file (that miner's own flag), it writes a line there
// when the file's folder exists, and creates no folder.
//
// A fake installed by the daemon itself, from a downloaded archive, has no
// scenario beside it: FAKE_MINER_HOME then names a folder with one
// sub-folder per miner name ("rigel", "xmrig", ...), where the scenario and
// the argument file of that miner are kept (the two variables above still
// win). WriteFakeMinerScenario and FakeMinerStarts take such a sub-folder
// as well.

namespace fakes {

inline constexpr const char* kFakeMinerArgvFile = "fake_miner_argv.jsonl";
inline constexpr const char* kFakeMinerScenarioFile = "fake_miner_scenario.json";

// A device the fake reports, rendered in the miner's own answer form.
struct FakeMinerDevice {
  int64_t index = 0;
  // "bb:dd.f"; SRBMiner reports only the bus of it, lolMiner bus and
  // device in decimal ("19:0" for "13:00.0").
  std::string pci_address;
  std::string name;
  // One per coin algorithm of the combination, in order.
  std::vector<double> hashrates;
  // Rates by algorithm, named as the daemon's catalogue names them
  // ("kawpow", "randomx", ...): an algorithm named here gets this rate in
  // place of its place in `hashrates`, whatever the miner calls it.
  std::map<std::string, double> algorithm_hashrates = {};
};

struct FakeMinerScenario {
  int status = 200;
  // The answer's body as given; when absent, `devices` in the miner's form.
  std::optional<std::string> body = {};
  std::vector<FakeMinerDevice> devices = {};
  // Waits this long before answering; `hang` never answers.
  int64_t delay_ms = 0;
  bool hang = false;
  // Ends the program this long after its start, with `exit_code`; absent:
  // it runs until killed.
  std::optional<int64_t> exit_after_ms = {};
  int exit_code = 0;
  // False: opens no API port at all.
  bool listen = true;
  // Starts a helper process of its own at once, as a miner starts workers
  // or a watchdog (Linux only): it stays in the miner's process group, runs
  // until killed, and writes its pid to kFakeMinerHelperFile beside the
  // scenario.
  bool helper = false;
};

inline constexpr const char* kFakeMinerHelperFile = "fake_miner_helper.pid";

// The built fake miner program.
std::string FakeMinerProgram();
// Its bytes, as an archive holds them.
std::string FakeMinerBytes();

// Copies the fake into `folder` (created when missing) as `exe_name`,
// executable, and returns its path.
std::string InstallFakeMiner(const std::filesystem::path& folder, const std::string& exe_name);

// Writes the scenario the fake installed in `folder` follows.
void WriteFakeMinerScenario(const std::filesystem::path& folder, const FakeMinerScenario& scenario);

// The argument lists (without the program) of every start of the fake
// installed in `folder`, oldest first.
std::vector<std::vector<std::string>> FakeMinerStarts(const std::filesystem::path& folder);

}  // namespace fakes
