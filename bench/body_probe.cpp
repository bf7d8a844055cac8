// SPDX-License-Identifier: MIT
// Prints the rewrite bodies the program compares on this CPU, the first
// being the one it starts with, for the benchmark's records.
#include <cstdio>

#include "rewrite.h"

int main() {
  const auto rivals = spacequote::rival_bodies();
  for (const auto& k : spacequote::all_bodies()) {
    for (const auto fn : rivals) {
      if (k.rewrite == fn) std::printf("%s ", k.name);
    }
  }
  std::printf("\n");
  return 0;
}
