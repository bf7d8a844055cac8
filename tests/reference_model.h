// SPDX-License-Identifier: MIT
// The filter as a one-byte state machine: a held byte and an incoming byte,
// exactly one byte read at a time. Slow and obviously right; the block
// filter and the program are checked against it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace reference {

class ByteFilter {
 public:
  // One byte read: appends to out what the state machine writes for it.
  void feed(unsigned char c, std::string& out) {
    if (held_ == 0x20 && c == 0x22) {
      out += '\x5c';
      out += '\x22';
      held_.reset();  // the next byte goes straight into the held place
      return;
    }
    if (held_) {
      out += static_cast<char>(*held_);
    }
    held_ = c;
  }

  // End of input.
  void finish(std::string& out) {
    if (held_) {
      out += static_cast<char>(*held_);
    }
    held_.reset();
  }

 private:
  std::optional<unsigned char> held_;
};

// What the program writes for the whole of input.
inline std::string filter(std::string_view input) {
  ByteFilter f;
  std::string out;
  for (char c : input) {
    f.feed(static_cast<unsigned char>(c), out);
  }
  f.finish(out);
  return out;
}

// What the program has written once it has read input and is waiting for
// more: the state machine's output before the end of input.
inline std::string written_so_far(std::string_view input) {
  ByteFilter f;
  std::string out;
  for (char c : input) {
    f.feed(static_cast<unsigned char>(c), out);
  }
  return out;
}

}  // namespace reference
