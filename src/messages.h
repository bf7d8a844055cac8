// SPDX-License-Identifier: MIT
// Every message the program writes on standard error, one row each. The
// manual's DIAGNOSTICS names exactly these, and README.md and the
// autopkgtest name none but these (tests/messages_prose.py reads the rows
// from this file). A new message is one row here, written as the others
// are, and one item in the manual. Scripts and autopkgtests match the
// texts: change one only with the manual, the README and them.
#pragma once

namespace spacequote::messages {

// A refusal: "spacequote: <text>", the run refused before anything is read.
struct Refusal {
  const char* text;
};

// What a check could not tell: "spacequote: cannot check <what>: <error>",
// the run refused rather than risked.
struct Unchecked {
  const char* what;
};

// The same for each stream.
struct Each {
  Unchecked input;
  Unchecked output;
};

constexpr Unchecked of(Each each, bool is_input) noexcept { return is_input ? each.input : each.output; }

// The words for a stream: "spacequote: <stream>: <error>" for a read or a
// write that failed, "spacequote: <stream>: <error> (closed?)" for a stream
// closed before the run.
struct Stream {
  const char* name;
};

// The lines' parts.
inline constexpr const char* kProgram = "spacequote: ";
inline constexpr const char* kCannotCheck = "cannot check ";
inline constexpr const char* kClosedNote = " (closed?)";

inline constexpr Stream kInput{"standard input"};
inline constexpr Stream kOutput{"standard output"};

inline constexpr Refusal kInputIsOutput{"input file is output file"};
inline constexpr Refusal kOnePipe{"input and output are one pipe"};
inline constexpr Refusal kOneSocket{"input and output are one socket"};
inline constexpr Refusal kOneTerminal{"input and output are one terminal"};
inline constexpr Refusal kConnectedToInput{"output is connected to input"};

inline constexpr Each kType{{"standard input's type"}, {"standard output's type"}};
inline constexpr Each kPosition{{"standard input's position"}, {"standard output's position"}};
inline constexpr Unchecked kOutputFlags{"standard output's flags"};
inline constexpr Unchecked kInputPeer{"standard input's peer"};
inline constexpr Each kTerminal{{"standard input's terminal"}, {"standard output's terminal"}};
inline constexpr Each kPipe{{"standard input's pipe"}, {"standard output's pipe"}};
inline constexpr Each kDisk{{"standard input's disk"}, {"standard output's disk"}};
inline constexpr Each kBackingFile{{"standard input's backing file"}, {"standard output's backing file"}};

}  // namespace spacequote::messages
