// SPDX-License-Identifier: MIT
// Which bodies of this build the CPU it runs on can run, the ones the body
// tests then run (runnable_bodies() of filter_test.cpp), each run here once
// over a dense sample against the reference model; and those it cannot.
// One line each, "body NAME: ran" or "body NAME: not run, this CPU lacks
// it (built with FLAGS)", the flags its row in src/rewrite.cpp gives, which
// scripts/check gathers from every pass of the body tests, native and under
// each emulated CPU, into the summary of what ran where and what nowhere.
// Fails where no body runs, where one that runs writes what the model does
// not, or where the one the dispatch picks is one this CPU lacks.
#include <cstdio>
#include <cstring>
#include <string>

#include "dense_input.h"
#include "reference_model.h"
#include "rewrite.h"

int main() {
  const std::string sample = reference::dense_input(64 * 1024, 20261221);
  const std::string want = reference::filter(sample);
  int status = 0;
  bool any = false;
  for (const auto& body : spacequote::all_bodies()) {
    if (!body.supported()) {
      std::printf("body %s: not run, this CPU lacks it (built with %s)\n", body.name, body.compiled_for);
      continue;
    }
    std::string got = sample;
    body.rewrite(reinterpret_cast<unsigned char*>(got.data()), got.size());
    if (got != want) {
      std::printf("body %s: FAILED, its output differs from the reference model\n", body.name);
      status = 1;
      continue;
    }
    std::printf("body %s: ran\n", body.name);
    any = true;
  }
  const spacequote::Body& best = spacequote::best_body();
  std::printf("picked: %s\n", best.name);
  if (!best.supported()) {
    std::printf("the body picked is one this CPU lacks\n");
    status = 1;
  }
  if (!any) {
    std::printf("no body ran on this CPU\n");
    status = 1;
  }
  return status;
}
