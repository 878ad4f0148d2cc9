#include "tests/fakes/nvidia_smi/fake_nvidia_smi.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace fakes {
namespace {

std::optional<std::string> Get(const char* name) {
  const char* value = ::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void Restore(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

FakeNvidiaSmi::FakeNvidiaSmi(const std::string& scenario)
    : saved_path_(Get("PATH")),
      saved_scenario_(Get("FAKE_NVIDIA_SMI_SCENARIO")),
      saved_log_(Get("FAKE_NVIDIA_SMI_LOG")) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "fake-nvidia-smi-XXXXXX").string();
  folder_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  ::setenv("PATH", (BinDir() + ":" + saved_path_.value_or("/usr/bin:/bin")).c_str(), 1);
  ::setenv("FAKE_NVIDIA_SMI_SCENARIO", scenario.c_str(), 1);
  ::setenv("FAKE_NVIDIA_SMI_LOG", (folder_ + "/runs.log").c_str(), 1);
}

FakeNvidiaSmi::~FakeNvidiaSmi() {
  Restore("PATH", saved_path_);
  Restore("FAKE_NVIDIA_SMI_SCENARIO", saved_scenario_);
  Restore("FAKE_NVIDIA_SMI_LOG", saved_log_);
  std::error_code ignored;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

std::vector<std::string> FakeNvidiaSmi::Runs() const {
  std::vector<std::string> runs;
  std::ifstream in(folder_ + "/runs.log");
  for (std::string line; std::getline(in, line);) runs.push_back(line);
  return runs;
}

std::string FakeNvidiaSmi::BinDir() { return FAKE_NVIDIA_SMI_BIN_DIR; }

std::string FakeNvidiaSmi::Scenario(const std::string& name) {
  return std::string(FAKE_NVIDIA_SMI_SCENARIOS_DIR) + "/" + name + ".xml";
}

}  // namespace fakes
