#pragma once

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

namespace fakes {

// A fresh folder "<prefix><random>" under the system's temporary folder, on
// every OS; the caller removes it.
inline std::string MakeTempFolder(const std::string& prefix) {
  namespace fs = std::filesystem;
  std::mt19937_64 random{std::random_device{}()};
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 8; ++i) name.push_back("0123456789abcdef"[random() % 16]);
    std::error_code ec;
    if (fs::create_directory(base / name, ec)) return (base / name).string();
  }
  throw std::runtime_error("cannot make a temporary folder in " + base.string());
}

}  // namespace fakes
