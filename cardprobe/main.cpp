/*
 * Drops the program's name and returns Run's result as exit status.
 */
#include <cstdio>
#include <span>

#include "cardprobe/probe.h"

int main(int argc, char** argv) {
  std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
  return cardprobe::Run(args.subspan(1), stdout, stderr);
}
