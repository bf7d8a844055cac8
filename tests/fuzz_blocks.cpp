// SPDX-License-Identifier: MIT
// libFuzzer target: the fuzzer picks an input and where to cut it into
// blocks; the block filter, with every body this CPU runs, must write what
// the one-byte reference model writes, after each block and at the end.
//
// Input layout: byte 0 is the number of cuts k (mod 16); the next k bytes are
// the cut lengths (a zero taken as 1); the rest is the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "block_filter.h"
#include "reference_model.h"
#include "rewrite.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void run(const spacequote::Body& body, const std::vector<std::size_t>& cuts, const std::string& stream) {
  // Blocks of at most 300 bytes: several vector chunks and a tail in each,
  // and a change of block size at any cut.
  constexpr std::size_t kBlock = 300;
  std::vector<unsigned char> storage(spacequote::BlockFilter::kHeadroom + kBlock);
  spacequote::BlockFilter filter(storage.data(), body.rewrite);
  std::string out;
  std::size_t pos = 0;
  std::size_t next_cut = 0;
  while (pos < stream.size()) {
    std::size_t n = next_cut < cuts.size() ? cuts[next_cut++] : kBlock;
    n = std::min({n, kBlock, stream.size() - pos});
    std::memcpy(filter.block(), stream.data() + pos, n);
    pos += n;
    const auto written = filter.accept(n);
    out.append(reinterpret_cast<const char*>(written.data()), written.size());
    check(out == reference::written_so_far(std::string_view(stream).substr(0, pos)));
  }
  const auto rest = filter.finish();
  out.append(reinterpret_cast<const char*>(rest.data()), rest.size());
  check(out == reference::filter(stream));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t k = std::min<std::size_t>(data[0] % 16, size - 1);
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < k; ++i) cuts.push_back(data[1 + i] == 0 ? 1 : data[1 + i]);
  const std::string stream(reinterpret_cast<const char*>(data) + 1 + k, size - 1 - k);
  for (const auto& body : spacequote::all_bodies()) {
    if (body.supported()) run(body, cuts, stream);
  }
  return 0;
}
