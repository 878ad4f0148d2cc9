/*
 * Two scoped helpers for the file system: each changes something in its constructor and undoes it
 * in its destructor. The destructors use the overloads that take an error code, so a failed
 * clean-up does not throw. Where both are used, declare the working folder after the TempDir it
 * enters, so that the process leaves the folder before it is removed.
 */
#include "tests/support/temp_dir.h"

#include <random>
#include <stdexcept>

namespace testing_support {

TempDir::TempDir() {
  // A random name that nobody holds yet; create_directory tells whether
  // this call made it.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "tolvane-test-";
    for (int i = 0; i < 12; ++i) name.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[random() % 36]);
    std::error_code ec;
    // False for a name already taken as well as for an error; either way the next attempt draws a
    // new name.
    if (std::filesystem::create_directory(base / name, ec)) {
      path_ = base / name;
      std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder in " + base.string());
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedWorkingFolder::ScopedWorkingFolder(const std::filesystem::path& folder)
    : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(folder);
}

ScopedWorkingFolder::~ScopedWorkingFolder() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
}

}  // namespace testing_support
