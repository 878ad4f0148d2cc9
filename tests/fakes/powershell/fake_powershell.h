#pragma once

#include <string>
#include <vector>

namespace fakes {

// Where the fake Windows PowerShell lies, for tests and scripts that put it
// first on the search path ("powershell" on Linux, "powershell.exe" on
// Windows, built from one source) or run it by its path. It answers from
// the files of an answers folder (FAKE_POWERSHELL_ANSWERS; the built-in
// one by default) and logs every run to FAKE_POWERSHELL_LOG.
struct FakePowerShell {
  // The folder holding the program.
  static std::string BinDir();
  // The program file itself.
  static std::string Program();
  // The built-in answers: a desktop board, two PCI adapters, "en-US".
  static std::string AnswersDir();
  // The runs of a log file, one entry per run, each its list of arguments.
  static std::vector<std::vector<std::string>> Runs(const std::string& log_file);
};

}  // namespace fakes
