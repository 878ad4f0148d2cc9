#pragma once

#include <map>
#include <string>
#include <vector>

namespace cardprobe_test {

struct ProcessResult {
  // The exit status, or 128 + the signal that ended the process.
  int exit_status = -1;
  std::string out;
  std::string err;
};

// Runs `path` with `args` and this process's environment, `env` overriding
// it, and waits for it to end. Standard input is empty; standard output and
// standard error are collected apart.
ProcessResult RunProcess(const std::string& path, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env);

}  // namespace cardprobe_test
