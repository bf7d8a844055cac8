// SPDX-License-Identifier: MIT
// Prints the rewrite body the program runs on this CPU and its first and
// grown block sizes in KiB, for the benchmark's records.
#include <cstdio>

#include "block_filter.h"
#include "rewrite.h"

int main() {
  std::printf("%s %zu %zu\n", spacequote::best_kernel().name, spacequote::kBlockSize / 1024,
              spacequote::kLongBlockSize / 1024);
  return 0;
}
