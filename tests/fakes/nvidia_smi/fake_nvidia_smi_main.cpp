// A stand-in for NVIDIA's management tool ("nvidia-smi", "nvidia-smi.exe"),
// put first on the search path by the tests, the end-to-end test and
// scripts/demo. It answers only "-q -x", as the daemon calls it, and
// refuses anything else with exit status 2.
//
// Environment:
//   FAKE_NVIDIA_SMI_SCENARIO  what to answer (default "current-driver"):
//     <name>     prints scenarios/<name>.xml from beside this program's folder
//     <path>     prints that file (any value holding a "/" or a "\")
//     fail       prints the driver's failure message, exit status 9
//     hang       never ends
//     not-xml    prints text that is no XML document, exit status 0
//   FAKE_NVIDIA_SMI_SCENARIO_FILE  a file whose first line is read as the
//                             scenario at every run, in place of the variable
//                             above, so that a running daemon's tool can be
//                             broken and mended
//   FAKE_NVIDIA_SMI_LOG       a file that gets one line per run: the arguments
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/fake_program.h"

int main(int argc, char** argv) {
  using fakes::FakeVariable;
  fakes::BinaryStandardOutput();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string joined;
  for (const std::string& arg : args) joined += (joined.empty() ? "" : " ") + arg;

  if (std::string log = FakeVariable("FAKE_NVIDIA_SMI_LOG"); !log.empty()) {
    std::ofstream(log, std::ios::app) << joined << "\n";
  }
  if (args != std::vector<std::string>{"-q", "-x"}) {
    std::cerr << "fake nvidia-smi: expected the arguments -q -x, got: " << joined << "\n";
    return 2;
  }

  std::string scenario = FakeVariable("FAKE_NVIDIA_SMI_SCENARIO");
  if (scenario.empty()) scenario = "current-driver";
  if (std::string file = FakeVariable("FAKE_NVIDIA_SMI_SCENARIO_FILE"); !file.empty()) {
    std::ifstream in(file);
    std::string line;
    if (in && std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      scenario = line;
    }
  }

  if (scenario == "fail") {
    std::cout << "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver.\n";
    return 9;
  }
  if (scenario == "hang") {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (scenario == "not-xml") {
    std::cout << "No devices were found\n";
    return 0;
  }
  constexpr const char* kWho = "fake nvidia-smi";
  if (scenario.find_first_of("/\\") != std::string::npos) return fakes::PrintFile(scenario, kWho);
  return fakes::PrintFile(fakes::FolderBesideProgram("scenarios") / (scenario + ".xml"), kWho);
}
