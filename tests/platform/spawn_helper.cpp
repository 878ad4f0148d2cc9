// Usage: platform_spawn_helper <bind|breakaway|stay|pair|exit> <program>
// [args...]
// Starts the program as the daemon would and prints its pid; then ends at
// once, or with "stay" waits until it is killed. "pair" starts it twice,
// bound to the helper's life and detached from it (as the installer is),
// prints "<bound pid> <detached pid>" and waits until it is killed. "exit"
// starts it as the daemon starts a miner, with the helper's standard output,
// and ends through exit() once it is sent SIGUSR1.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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
  if (std::strcmp(argv[1], "exit") == 0) {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    options.output = platform::OutputTarget::Inherit();
    auto owned = platform::StartOwnedProcess(options);
    if (!owned) {
      std::fprintf(stderr, "%s\n", owned.error().Message().c_str());
      return 4;
    }
    std::printf("%d\n", owned->Pid());
    std::fflush(stdout);
    int received = 0;
    sigwait(&usr1, &received);
    std::exit(0);
  }
  auto started = platform::StartProcess(options);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().Message().c_str());
    return 4;
  }
  if (std::strcmp(argv[1], "pair") == 0) {
    std::vector<std::string> argv = {options.program};
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    auto detached = platform::StartDetached(options.program, argv);
    if (!detached) {
      std::fprintf(stderr, "%s\n", detached.error().Message().c_str());
      return 4;
    }
    std::printf("%d %d\n", started->pid, *detached);
  } else {
    std::printf("%d\n", started->pid);
  }
  std::fflush(stdout);
  if (std::strcmp(argv[1], "stay") == 0 || std::strcmp(argv[1], "pair") == 0) {
    for (;;) pause();
  }
  return 0;
}
