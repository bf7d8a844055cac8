// SPDX-License-Identifier: MIT
// Whether writing standard output could change what is still to be read
// from standard input: asked once, before the first read, and the one place
// where the streams' kinds are looked at (fd_io.cpp reads a stream's flags
// again only to clear O_DIRECT where a direct read or write is refused).
#pragma once

#include "messages.h"

namespace spacequote {

// What the program knows of its standard streams before it reads.
struct Streams {
  enum class Verdict {
    kSafe,        // go ahead
    kFeedsInput,  // writing could change what is still to be read
    kUnchecked,   // a call needed to tell failed: unchecked, err say which and why
  };
  Verdict verdict = Verdict::kSafe;
  messages::Refusal why{};          // kFeedsInput: what is one, in the user's words
  messages::Unchecked unchecked{};  // kUnchecked: what could not be told, and err why
  int err = 0;
  // A stream counts as closed only when fstat(2) and fcntl(2) both say
  // EBADF; it is then never read or written, so that a filter that says so
  // of an open stream gets a refusal, not the run it would have unchecked.
  bool in_closed = false;
  bool out_closed = false;
  // Standard input is a socket, read with recvmsg(2) so that a message cut
  // by the block is seen whatever the socket's type.
  bool in_socket = false;
  // A stream carries messages: a datagram or seqpacket socket, or a socket
  // whose type the kernel will not tell, taken for one.
  bool in_messages = false;
  bool out_messages = false;
  bool in_pipe = false;
  bool out_pipe = false;
  // A stream had O_APPEND when the program started; where its flags cannot
  // be read, it counts as not, which only ever refuses more once confined.
  bool in_appends = false;
  bool out_appends = false;
  // Standard input had O_DIRECT, or its flags could not be read: its
  // blocks are then read page-aligned, as direct reads need and any read
  // takes.
  bool in_direct = false;
};

// Looks at in and out before anything is read. Writing to out could change
// what is still to be read from in when both are one open file
// description of a file, a block device or a character device that keeps
// a position (not null, zero, full, random or urandom), as kcmp(2) tells
// without trusting any number a file system reports, or, where it gives no
// answer or says two opens (a seccomp supervisor can make that up), for two
// streams of one device, a moved position read more than once tells; one
// pipe (one open, the same device and inode, or for two FIFO
// nodes whose numbers differ, one pipe size, which is the pipe's own);
// one socket that is connected to itself (its own address its peer's, by
// family, port and address; never a UNIX stream or seqpacket socket);
// two sockets wired to each other (output's peer is input, for UNIX
// sockets by their inodes through sock_diag; a connection's ends each the
// other's peer; a datagram to input's port at an address routed to this
// machine, where input is bound to the wildcard address); a
// pty's slave, or /dev/tty or /dev/console standing for it (TIOCGDEV), and
// its own master (TIOCGPTN, in its own devpts instance: TIOCGPTPEER); or
// the same bytes of one regular file (the same device and inode) or one
// disk, every block device followed down its partitions and loop devices
// to the file or whole disk that holds it (block_device.h), unless out is
// a separate open positioned at or behind in, or past every byte in
// reaches, without O_APPEND: the in-place idiom, `prog < f 1<> f`. A
// file's reported size is never taken to mean that nothing is left to
// read. Any failure of a call the answer needs is kUnchecked, never a safe
// answer.
Streams check_streams(int in, int out) noexcept;

}  // namespace spacequote
