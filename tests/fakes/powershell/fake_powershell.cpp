/*
 * Gives tests the build-time locations of the fake shell and reads back the log it writes, one
 * line per run.
 */
#include "tests/fakes/powershell/fake_powershell.h"

#include <filesystem>
#include <fstream>

namespace fakes {

std::string FakePowerShell::BinDir() { return FAKE_POWERSHELL_BIN_DIR; }

std::string FakePowerShell::Program() { return FAKE_POWERSHELL_PROGRAM; }

std::string FakePowerShell::AnswersDir() { return FAKE_POWERSHELL_ANSWERS_DIR; }

std::vector<std::vector<std::string>> FakePowerShell::Runs(const std::string& log_file) {
  std::vector<std::vector<std::string>> runs;
  std::ifstream in(log_file);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> args;
    // Only text ended by a tab is kept: "a\tb\t" gives two arguments, and an empty line gives a
    // run with none.
    for (size_t start = 0, tab; (tab = line.find('\t', start)) != std::string::npos;
         start = tab + 1) {
      args.push_back(line.substr(start, tab - start));
    }
    runs.push_back(std::move(args));
  }
  return runs;
}

}  // namespace fakes
