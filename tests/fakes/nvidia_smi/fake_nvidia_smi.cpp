/*
 * Redirects the process's environment to the fake tool and puts it back. The constructor saves
 * three variables and then sets them; the destructor restores them and deletes the temporary
 * folder. That folder holds the log which the tool appends to and Runs() reads. The environment is
 * shared by the whole process, so objects that overlap must be destroyed in reverse order of
 * creation.
 */
#include "tests/fakes/nvidia_smi/fake_nvidia_smi.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "tests/fakes/temp_folder.h"

namespace fakes {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr char kPathListSeparator = ';';
#else
constexpr char kPathListSeparator = ':';
#endif

// Keeps "not set" apart from "set but empty", which Restore needs.
std::optional<std::string> Get(const char* name) {
  const char* value = ::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// The C runtime's copy and the system's copy of the environment both
// change, so that children started either way see the value.
void Set(const char* name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

// A variable that was not set before is removed again. On Windows an empty value given to
// _putenv_s does that.
void Restore(const char* name, const std::optional<std::string>& value) {
  if (value) {
    Set(name, *value);
  } else {
#ifdef _WIN32
    ::_putenv_s(name, "");
#else
    ::unsetenv(name);
#endif
  }
}

}  // namespace

FakeNvidiaSmi::FakeNvidiaSmi(const std::string& scenario)
    : folder_(MakeTempFolder("fake-nvidia-smi-")),
      saved_path_(Get("PATH")),
      saved_scenario_(Get("FAKE_NVIDIA_SMI_SCENARIO")),
      saved_log_(Get("FAKE_NVIDIA_SMI_LOG")) {
  // The old values are already saved by the member initialisers. The old PATH stays behind the
  // fake's folder, so other programs are still found.
  Set("PATH", BinDir() + kPathListSeparator + saved_path_.value_or(SystemPath()));
  Set("FAKE_NVIDIA_SMI_SCENARIO", scenario);
  Set("FAKE_NVIDIA_SMI_LOG", (fs::path(folder_) / "runs.log").string());
}

FakeNvidiaSmi::~FakeNvidiaSmi() {
  Restore("PATH", saved_path_);
  Restore("FAKE_NVIDIA_SMI_SCENARIO", saved_scenario_);
  Restore("FAKE_NVIDIA_SMI_LOG", saved_log_);
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  if (!folder_.empty()) fs::remove_all(folder_, ignored);
}

std::vector<std::string> FakeNvidiaSmi::Runs() const {
  std::vector<std::string> runs;
  // No log yet means no runs; a run without arguments shows as an empty string.
  std::ifstream in(fs::path(folder_) / "runs.log");
  for (std::string line; std::getline(in, line);) runs.push_back(line);
  return runs;
}

std::string FakeNvidiaSmi::BinDir() { return FAKE_NVIDIA_SMI_BIN_DIR; }

std::string FakeNvidiaSmi::SearchPath(const std::string& rest) {
  return BinDir() + kPathListSeparator + (rest.empty() ? SystemPath() : rest);
}

std::string FakeNvidiaSmi::SystemPath() {
#ifdef _WIN32
  return "C:\\windows\\system32;C:\\windows";
#else
  return "/usr/bin:/bin";
#endif
}

std::string FakeNvidiaSmi::Scenario(const std::string& name) {
  return (fs::path(FAKE_NVIDIA_SMI_SCENARIOS_DIR) / (name + ".xml")).string();
}

}  // namespace fakes
