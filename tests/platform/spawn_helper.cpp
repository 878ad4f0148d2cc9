// Usage: platform_spawn_helper <bind|breakaway> <program> [args...]
// Starts the program as the daemon would, prints its pid and ends at once.
#include <cstdio>
#include <cstring>

#include "platform/process.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (auto armed = platform::KillChildrenOnClose(); !armed) {
    std::fprintf(stderr, "%s\n", armed.error().Message().c_str());
    return 3;
  }
  platform::StartOptions options;
  options.breakaway = std::strcmp(argv[1], "breakaway") == 0;
  options.program = argv[2];
  for (int i = 3; i < argc; ++i) options.args.push_back(argv[i]);
  auto started = platform::StartProcess(options);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().Message().c_str());
    return 4;
  }
  std::printf("%d\n", started->pid);
  return 0;
}
