// SPDX-License-Identifier: MIT
// Runs one rewrite body over standard input in memory, for counting the
// instructions it takes under an emulator: `body_count BODY RUNS < input`
// makes two copies of the input, then rewrites RUNS (1 or 2) of them, so
// that the count with 2 less the count with 1 is one pass of the body and
// nothing else. Exit status 2: no such body, or not one this CPU runs.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rewrite.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: body_count BODY RUNS < input\n");
    return 2;
  }
  const spacequote::Body* body = nullptr;
  for (const auto& k : spacequote::all_bodies()) {
    if (std::strcmp(k.name, argv[1]) == 0 && k.supported()) body = &k;
  }
  if (body == nullptr) {
    std::fprintf(stderr, "body_count: no body %s on this CPU\n", argv[1]);
    return 2;
  }
  std::vector<unsigned char> input;
  unsigned char chunk[65536];
  for (ssize_t n; (n = read(STDIN_FILENO, chunk, sizeof chunk)) > 0;) input.insert(input.end(), chunk, chunk + n);
  std::vector<unsigned char> copies[2] = {input, input};
  const int runs = std::atoi(argv[2]);
  for (int i = 0; i < runs && i < 2; ++i) body->rewrite(copies[i].data(), copies[i].size());
  // Used, so that no pass is left out.
  return copies[0][0] == 0xFF && copies[1][0] == 0xFF ? 1 : 0;
}
