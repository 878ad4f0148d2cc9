#pragma once

#include <optional>
#include <string>
#include <vector>

namespace fakes {

// The fake nvidia-smi for the span of a test: while an object lives, its
// folder stands first on PATH, FAKE_NVIDIA_SMI_SCENARIO names the scenario
// and every run is logged. The process environment is restored afterwards.
// (Tests that run the daemon as a child set the same variables themselves:
// SearchPath(), FAKE_NVIDIA_SMI_SCENARIO.) The program is "nvidia-smi" on
// Linux and "nvidia-smi.exe" on Windows, built from one source.
class FakeNvidiaSmi {
 public:
  // `scenario` as the program takes it: a scenario name, a file path,
  // "fail", "hang" or "not-xml".
  explicit FakeNvidiaSmi(const std::string& scenario);
  ~FakeNvidiaSmi();
  FakeNvidiaSmi(const FakeNvidiaSmi&) = delete;
  FakeNvidiaSmi& operator=(const FakeNvidiaSmi&) = delete;

  // The arguments of every run so far, one entry per run.
  std::vector<std::string> Runs() const;

  // The folder holding the program "nvidia-smi".
  static std::string BinDir();
  // A search path (PATH) with BinDir() first, then `rest`, or the system's
  // program folders when `rest` is empty; in this OS's list form.
  static std::string SearchPath(const std::string& rest);
  // The system's own program folders.
  static std::string SystemPath();
  // The file of a built-in scenario ("current-driver", "old-driver",
  // "two-cards", "driver-590-turing").
  static std::string Scenario(const std::string& name);

 private:
  std::string folder_;
  std::optional<std::string> saved_path_;
  std::optional<std::string> saved_scenario_;
  std::optional<std::string> saved_log_;
};

}  // namespace fakes
