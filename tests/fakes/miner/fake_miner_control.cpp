/*
 * Test-side control of the fake miner, working through files in one folder. The program is copied
 * there under a miner's executable name, and that name decides which miner the copy imitates. A
 * scenario file written beside it tells the copy how to behave, and is read at start and again at
 * each API request. The copy appends its arguments to a second file, which is parsed back here
 * into one list per start.
 */
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "tests/fakes/miner/fake_miner.h"

namespace fakes {

std::string FakeMinerProgram() { return TOLVANE_FAKE_MINER_PROGRAM; }

// Binary mode keeps every byte as stored, with no newline translation on Windows. A program file
// that cannot be opened gives an empty string.
std::string FakeMinerBytes() {
  std::ifstream in(FakeMinerProgram(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string InstallFakeMiner(const std::filesystem::path& folder, const std::string& exe_name) {
  std::filesystem::create_directories(folder);
  std::filesystem::path target = folder / exe_name;
  std::filesystem::copy_file(FakeMinerProgram(), target,
                             std::filesystem::copy_options::overwrite_existing);
  // Adds the owner's read, write and execute rights and keeps the bits already there.
  std::filesystem::permissions(target, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add);
  return target.string();
}

void WriteFakeMinerScenario(const std::filesystem::path& folder,
                            const FakeMinerScenario& scenario) {
  nlohmann::json devices = nlohmann::json::array();
  for (const FakeMinerDevice& device : scenario.devices) {
    devices.push_back({{"index", device.index},
                       {"pci_address", device.pci_address},
                       {"name", device.name},
                       {"hashrates", device.hashrates},
                       {"algorithm_hashrates", device.algorithm_hashrates}});
  }
  nlohmann::json document = {{"status", scenario.status},       {"devices", devices},
                             {"delay_ms", scenario.delay_ms},   {"hang", scenario.hang},
                             {"exit_code", scenario.exit_code}, {"listen", scenario.listen},
                             {"helper", scenario.helper}};
  // Written only when set, because the fake takes the mere presence of "body" as the order to send
  // it in place of an answer built from the devices. An empty body is thus still sent as such.
  if (scenario.body) document["body"] = *scenario.body;
  if (scenario.exit_after_ms) document["exit_after_ms"] = *scenario.exit_after_ms;
  std::filesystem::create_directories(folder);
  // Written aside and renamed, so a running fake never reads half a file.
  std::filesystem::path final_path = folder / kFakeMinerScenarioFile;
  std::filesystem::path temporary = final_path;
  temporary += ".new";
  {
    // The inner block closes the stream, and so flushes it, before the rename below.
    std::ofstream out(temporary, std::ios::trunc);
    out << document.dump();
    if (!out) throw std::runtime_error("cannot write " + temporary.string());
  }
  std::filesystem::rename(temporary, final_path);
}

std::vector<std::vector<std::string>> FakeMinerStarts(const std::filesystem::path& folder) {
  std::vector<std::vector<std::string>> starts;
  // A file that does not exist yet reads as no starts at all.
  std::ifstream in(folder / kFakeMinerArgvFile);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty())
      starts.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
  }
  return starts;
}

}  // namespace fakes
