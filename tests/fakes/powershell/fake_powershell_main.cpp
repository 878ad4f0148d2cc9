// A stand-in for Windows PowerShell ("powershell", "powershell.exe"), put
// first on the search path by the tests, the end-to-end test and
// scripts/demo. It knows the daemon's questions only: the three CIM
// classes, the physical network adapters and the culture, each asked with
// the options and the UTF-8 output every run takes
// (platform::PowerShellArguments), and answers each with a file of its
// answers folder. Anything else, or a missing answer
// file, gets a message on standard error and exit status 1, as the shell
// gives for a failing command.
//
// Environment:
//   FAKE_POWERSHELL_ANSWERS  the answers folder (default: answers/ beside
//                            this program's folder), holding
//                            Win32_ComputerSystem.json,
//                            Win32_ComputerSystemProduct.json,
//                            Win32_BaseBoard.json, NetAdapter.json and
//                            Culture.txt
//   FAKE_POWERSHELL_LOG      a file that gets one line per run: the
//                            arguments, each ended by a tab
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/powershell_system_info.h"
#include "tests/fakes/fake_program.h"

namespace {

// The answer file for the arguments; empty for a question the daemon does
// not ask, or one asked without the options every run takes.
std::string AnswerFile(const std::vector<std::string>& args) {
  static constexpr std::pair<std::string_view, const char*> kQuestions[] = {
      {platform::kComputerSystemCommand, "Win32_ComputerSystem.json"},
      {platform::kComputerSystemProductCommand, "Win32_ComputerSystemProduct.json"},
      {platform::kBaseBoardCommand, "Win32_BaseBoard.json"},
      {platform::kNetAdaptersCommand, "NetAdapter.json"},
      {platform::kCultureCommand, "Culture.txt"},
  };
  for (const auto& [command, file] : kQuestions) {
    if (args == platform::PowerShellArguments(command)) return file;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  using fakes::FakeVariable;
  fakes::BinaryStandardOutput();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (std::string log = FakeVariable("FAKE_POWERSHELL_LOG"); !log.empty()) {
    std::ofstream out(log, std::ios::app);
    for (const std::string& arg : args) out << arg << "\t";
    out << "\n";
  }

  const std::string name = AnswerFile(args);
  if (name.empty()) {
    std::cerr << "fake powershell: not a question of the daemon:";
    for (const std::string& arg : args) std::cerr << " [" << arg << "]";
    std::cerr << "\n";
    return 1;
  }
  std::filesystem::path folder = FakeVariable("FAKE_POWERSHELL_ANSWERS");
  if (folder.empty()) folder = fakes::FolderBesideProgram("answers");
  return fakes::PrintFile(folder / name, "fake powershell");
}
