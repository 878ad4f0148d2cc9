#pragma once

// What the fakes of outside programs (nvidia-smi, powershell) share: they
// read their steering from the environment and print files of theirs
// unchanged, on Linux and Windows alike.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "platform/executable.h"

namespace fakes {

// The variable's value; empty when it is not set.
inline std::string FakeVariable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Standard output passes bytes unchanged (Windows would otherwise write a
// CR before every LF).
inline void BinaryStandardOutput() {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
#endif
}

// The folder `name` beside the folder the program lies in ("bin/../name").
inline std::filesystem::path FolderBesideProgram(const std::string& name) {
  auto self = platform::ExecutablePath();
  if (!self) return {};
  return std::filesystem::path(*self).parent_path().parent_path() / name;
}

// The file's bytes on standard output; 1 with a message from `who` on
// standard error when it cannot be read.
inline int PrintFile(const std::filesystem::path& file, const char* who) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::cerr << who << ": cannot read " << file.string() << "\n";
    return 1;
  }
  std::ostringstream content;
  content << in.rdbuf();
  std::cout << content.str() << std::flush;
  return 0;
}

}  // namespace fakes
