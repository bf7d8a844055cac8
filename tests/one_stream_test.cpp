// SPDX-License-Identifier: MIT
// One pipe, socket or terminal on both ends: refused where what the program
// writes would come back to it as input, let run where a peer takes it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

using namespace harness;

// ---- One pipe or socket on both ends ------------------------------------------

const std::string kWaiting = "say \"hi\"\n";  // in the stream before the program starts
const std::string kOnePipe = "spacequote: input and output are one pipe\n";
const std::string kOneSocket = "spacequote: input and output are one socket\n";
const std::string kOneTerminal = "spacequote: input and output are one terminal\n";
const std::string kNoPeer = "spacequote: cannot check standard input's peer: ";

// Standard input and output for a case, made by the test: in == out where
// the program gets one descriptor for both; peer, where there is one, is
// the other end that the test talks to.
struct OneStream {
  int in = -1, out = -1, peer = -1;
  std::vector<Fd> owned;           // closed when the test ends
  std::string waiting = kWaiting;  // left on in by a refused run ("": nothing can wait there)
  std::string skip = "";           // why the set-up cannot be made here
};

struct OneStreamCase {
  const char* name;
  OneStream (*make)();
  int code;
  std::string message;
  std::vector<Denial> denied = {};  // made to fail with EPERM
};

void PrintTo(const OneStreamCase& c, std::ostream* os) { *os << c.name; }

std::string node_path(const char* what) { return SPACEQUOTE_DISK_DIR + "/"s + what + "-" + std::to_string(getpid()); }

// A FIFO opened once for reading and writing (`0<> p 1>&0`).
OneStream fifo_opened_for_both() {
  const std::string path = node_path("fifo");
  unlink(path.c_str());
  if (mkfifo(path.c_str(), 0600) != 0) return {};
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  OneStream s{fd, fd, -1, owning(fd)};
  unlink(path.c_str());
  write_fully(fd, kWaiting);
  return s;
}

// A FIFO opened for reading and again for writing (`< p > p`).
OneStream fifo_opened_twice() {
  const std::string path = node_path("fifo");
  unlink(path.c_str());
  if (mkfifo(path.c_str(), 0600) != 0) return {};
  const int holder = open(path.c_str(), O_RDWR | O_CLOEXEC);  // so that neither open blocks
  const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  OneStream s{in, out, -1, owning(holder, in, out)};
  unlink(path.c_str());
  write_fully(holder, kWaiting);
  return s;
}

// Both ends of one anonymous pipe.
OneStream pipe_both_ends() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  OneStream s{fds[0], fds[1], -1, owning(fds[0], fds[1])};
  write_fully(fds[1], kWaiting);
  return s;
}

// A UDP socket connected to its own address, a datagram waiting.
OneStream udp_connected_to_itself() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  OneStream s{fd, fd, -1, owning(fd)};
  sockaddr_in at{};
  if (!bind_loopback(fd, at) || connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return {};
  write_fully(fd, kWaiting);
  return s;
}

// A UNIX datagram socket bound to a path and connected to it.
OneStream unix_connected_to_itself() {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  OneStream s{fd, fd, -1, owning(fd)};
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  const std::string path = node_path("sock");
  unlink(path.c_str());
  snprintf(at.sun_path, sizeof at.sun_path, "%s", path.c_str());
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
                  connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  unlink(path.c_str());
  if (!ok) return {};
  write_fully(fd, kWaiting);
  return s;
}

// One end of a socketpair as both streams, the test at the other end: how
// a parent runs a filter as a coprocess.
OneStream socketpair_end() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
  return {pair[1], pair[1], pair[0], owning(pair[0], pair[1])};
}

// An accepted TCP connection as both streams, as a service is started.
OneStream tcp_connection() {
  const Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  Fd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!bind_loopback(listener, at) || listen(listener, 1) != 0 ||
      connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    return {};
  }
  const int served = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  OneStream s{served, served, client, owning(served)};
  s.owned.push_back(std::move(client));
  return s;
}

// From <linux/in6.h>, which clashes with the C library's <netinet/in.h>.
#ifndef IPV6_FLOWINFO_SEND
#define IPV6_FLOWINFO_SEND 33
#endif

// A UDP socket over IPv6 connected to its own address with a traffic class
// in the flow information, which the kernel then reports in its peer's
// address and not in its own.
OneStream udp6_with_flow_info_connected_to_itself() {
  const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  OneStream s{fd, fd, -1, owning(fd)};
  sockaddr_in6 at{};
  at.sin6_family = AF_INET6;
  at.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof at;
  const int on = 1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    return {};
  }
  if (setsockopt(fd, IPPROTO_IPV6, IPV6_FLOWINFO_SEND, &on, sizeof on) != 0) {
    s.skip = "IPV6_FLOWINFO_SEND: "s + strerror(errno) + " (an emulator that does not pass it on?)";
    return s;
  }
  at.sin6_flowinfo = htonl(0x0b00000);  // traffic class 0xb0, no flow label
  if (connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return {};
  write_fully(fd, kWaiting);
  return s;
}

// A bound UDP socket connected to nothing, a datagram sent to it waiting:
// where its writes would go nothing tells.
OneStream udp_unconnected() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  OneStream s{fd, fd, -1, owning(fd)};
  sockaddr_in at{};
  if (!bind_loopback(fd, at) || sendto(fd, kWaiting.data(), kWaiting.size(), 0, reinterpret_cast<sockaddr*>(&at),
                                       sizeof at) != static_cast<ssize_t>(kWaiting.size())) {
    return {};
  }
  return s;
}

// A TCP socket still in SYN_SENT: its listener's queue is full, so its SYN
// goes unanswered until the kernel retries. Once answered it could be
// connected anywhere, itself included.
OneStream tcp_connecting() {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int queued = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in at{};
  OneStream s{fd, fd, -1, owning(listener, queued, fd), ""};
  if (!bind_loopback(listener, at) || listen(listener, 0) != 0 ||
      connect(queued, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    return {};  // s closes them
  }
  std::this_thread::sleep_for(50ms);  // the queued connection fills the queue
  if (connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 || errno != EINPROGRESS) {
    s.skip = "the connection did not wait: "s + strerror(errno);
  }
  return s;
}

// A client bound to an abstract UNIX name connected to a listener whose
// name is that name and more: its peer is not itself.
OneStream abstract_peer_named_longer() {
  const std::string own = "spacequote-abstract-" + std::to_string(getpid());
  const auto named = [](const std::string& name, sockaddr_un& at) {
    at = {};
    at.sun_family = AF_UNIX;
    memcpy(at.sun_path + 1, name.data(), name.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  };
  sockaddr_un self{}, peer{};
  const socklen_t self_len = named(own, self);
  const socklen_t peer_len = named(own + "-listener", peer);
  const Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  OneStream s{fd, fd, -1, owning(fd)};
  if (bind(listener, reinterpret_cast<sockaddr*>(&peer), peer_len) != 0 || listen(listener, 1) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&self), self_len) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&peer), peer_len) != 0) {
    return {};
  }
  s.peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  s.owned.emplace_back(s.peer);
  return s;
}

// Makes the streams with make in a network namespace of their own, its
// loopback up, and comes back to this one: a socket keeps the namespace it
// was made in. For what would see the machine's traffic (raw and packet
// sockets).
OneStream in_own_network(OneStream (*make)()) {
  const Fd home(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  if (home < 0 || unshare(CLONE_NEWNET) != 0) {
    OneStream s;
    s.skip = "no network namespace of its own: "s + strerror(errno);
    return s;
  }
  bool up = false;
  {
    const Fd control(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq lo{};
    snprintf(lo.ifr_name, sizeof lo.ifr_name, "lo");
    up = ioctl(control, SIOCGIFFLAGS, &lo) == 0 && (lo.ifr_flags |= IFF_UP, ioctl(control, SIOCSIFFLAGS, &lo) == 0);
  }
  OneStream s = up ? make() : OneStream{};
  if (setns(home, CLONE_NEWNET) != 0) std::abort();  // the rest of the test would run in the wrong place
  return s;
}

// A raw IPv6 socket connected to ::1, a packet of its protocol waiting:
// what it sends comes back to it, and its peer is never reported.
OneStream raw6_connected_to_loopback() {
  return in_own_network([] {
    const int fd = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, 253);  // a protocol for experiments
    OneStream s{fd, fd, -1, owning(fd)};
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    at.sin6_addr = in6addr_loopback;
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return OneStream{};
    write_fully(fd, kWaiting);
    std::this_thread::sleep_for(20ms);  // looped back
    return s;
  });
}

// A packet socket on the loopback device, which sees every frame on it.
OneStream packet_on_loopback() {
  return in_own_network([] {
    const int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
    OneStream s{fd, fd, -1, owning(fd), ""};
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return OneStream{};
    return s;
  });
}

// A pty's slave and its own master, each way round, in raw mode: what is
// written to one is read from the other.
OneStream pty_ends(bool slave_in) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};
  termios raw{};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  write_fully(slave_in ? master : slave, kWaiting);
  std::this_thread::sleep_for(20ms);  // through the line discipline
  return slave_in ? OneStream{slave, master, -1, owning(master, slave)}
                  : OneStream{master, slave, -1, owning(master, slave)};
}
OneStream pty_slave_and_its_master() { return pty_ends(true); }
OneStream pty_master_and_its_slave() { return pty_ends(false); }

// What is waiting to be read on fd, taken without blocking.
std::string waiting_on(int fd) {
  pollfd p{fd, POLLIN, 0};
  char buf[64];
  if (poll(&p, 1, 0) != 1) return "";
  const ssize_t n = read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// All that is waiting to be read on fd, taken without blocking.
std::string waiting_on_all(int fd) {
  std::string all;
  for (std::string more = waiting_on(fd); !more.empty(); more = waiting_on(fd)) all += more;
  return all;
}

class OneStreamBothEnds : public testing::TestWithParam<OneStreamCase> {};

TEST_P(OneStreamBothEnds, RefusedWhereOutputComesBackAsInput) {
  const OneStreamCase& c = GetParam();
  if (!c.denied.empty() && !seccomp_applies()) GTEST_SKIP() << "a seccomp filter set here does not reach the program";
  OneStream s = c.make();
  // A build chroot may have no network, not even loopback.
  if (s.in < 0 && (errno == ENETUNREACH || errno == EADDRNOTAVAIL)) GTEST_SKIP() << "no loopback: " << strerror(errno);
  if (!s.skip.empty()) GTEST_SKIP() << s.skip;
  ASSERT_GE(s.in, 0) << "setting up: " << strerror(errno);
  const Fd err(testproc::file_with(""));
  testproc::Options options{.in = s.in, .out = s.out, .err = err};
  if (!c.denied.empty()) options.before_exec = denying(c.denied, EPERM);
  const pid_t pid = spawn_program(options);
  const std::string input = "ab \"" + dense_input(200 * 1000, 31);
  std::string got;
  if (s.peer >= 0 && c.code == 0) {
    std::thread feeder([&] {
      write_fully(s.peer, input);
      shutdown(s.peer, SHUT_WR);
    });
    testproc::read_until(s.peer, got, input.size());
    feeder.join();
  }
  // A run that reads its own output goes on for ever.
  EXPECT_TRUE(exited_with(testproc::wait_exit(pid, 10s), c.code));
  EXPECT_EQ(testproc::file_content(err), c.message);
  if (s.peer >= 0 && c.code == 0) {
    EXPECT_TRUE(got == reference::filter(input)) << got.size() << " of " << input.size() << " bytes";
  }
  if (s.peer < 0 && !s.waiting.empty()) {
    // Refused before the first read: what waited is still there.
    EXPECT_EQ(waiting_on(s.in), s.waiting);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, OneStreamBothEnds,
    testing::Values(OneStreamCase{"fifo_opened_for_both", fifo_opened_for_both, 1, kOnePipe},
                    OneStreamCase{"fifo_opened_twice", fifo_opened_twice, 1, kOnePipe},
                    OneStreamCase{"pipe_both_ends", pipe_both_ends, 1, kOnePipe},
                    OneStreamCase{"udp_connected_to_itself", udp_connected_to_itself, 1, kOneSocket},
                    OneStreamCase{"unix_connected_to_itself", unix_connected_to_itself, 1, kOneSocket},
                    // Input from a peer, output to it: nothing comes back.
                    OneStreamCase{"socketpair_end", socketpair_end, 0, ""},
                    OneStreamCase{"tcp_connection", tcp_connection, 0, ""},
                    // Where the peer cannot be learnt, the run is refused.
                    OneStreamCase{"tcp_connection_getpeername", tcp_connection, 1,
                                  "spacequote: cannot check standard input's peer" + kNoPermission,
                                  socket_call(SYS_getpeername, kGetpeername)},
                    OneStreamCase{"socketpair_end_getsockname", socketpair_end, 1,
                                  "spacequote: cannot check standard input's peer" + kNoPermission,
                                  socket_call(SYS_getsockname, kGetsockname)},
                    // The flow information is not where a socket sends.
                    OneStreamCase{"udp6_with_flow_info_connected_to_itself", udp6_with_flow_info_connected_to_itself, 1,
                                  kOneSocket},
                    // No peer, or none the kernel reports: where writes go
                    // cannot be told.
                    OneStreamCase{"udp_unconnected", udp_unconnected, 1, kNoPeer + strerror(ENOTCONN) + "\n"},
                    OneStreamCase{"tcp_connecting", tcp_connecting, 1, kNoPeer + strerror(ENOTCONN) + "\n"},
                    OneStreamCase{"raw6_connected_to_loopback", raw6_connected_to_loopback, 1,
                                  kNoPeer + strerror(EOPNOTSUPP) + "\n"},
                    OneStreamCase{"packet_on_loopback", packet_on_loopback, 1, kNoPeer + strerror(EOPNOTSUPP) + "\n"},
                    // An abstract name is compared over its whole length.
                    OneStreamCase{"abstract_peer_named_longer", abstract_peer_named_longer, 0, ""},
                    OneStreamCase{"pty_slave_and_its_master", pty_slave_and_its_master, 1, kOneTerminal},
                    OneStreamCase{"pty_master_and_its_slave", pty_master_and_its_slave, 1, kOneTerminal},
                    OneStreamCase{"pty_slave_and_its_master_tiocgptn",
                                  pty_slave_and_its_master,
                                  1,
                                  "spacequote: cannot check standard output's terminal" + kNoPermission,
                                  {{SYS_ioctl, 1, static_cast<unsigned>(TIOCGPTN)}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- FIFO nodes ------------------------------------------------------------------

// Two streams on FIFO nodes, or on anonymous pipes, opened as a case says.
enum class FifoEnds {
  kOneOpen,       // `0<> p 1>&0`: one pipe
  kTwoOpens,      // `< p > p`: one pipe, whatever kcmp(2) counts
  kTwoFifos,      // `< p > q`: two pipes, which run
  kTwoAnonymous,  // `a | spacequote | b`: two pipes, which run
};

struct FifoCase {
  const char* name;
  bool shifting;  // on tests/shifting_inodes_fs.py, else in a folder of the disk
  FifoEnds ends;
  int code;
  std::string message;
  // Made to fail with EPERM, given standard input's pipe and its size.
  std::vector<Denial> (*denied)(int in, int size) = nullptr;
};

void PrintTo(const FifoCase& c, std::ostream* os) { *os << c.name; }

// fcntl(fd, command) of either number, and with arg too where it is given.
std::vector<Denial> fcntl_of(int fd, unsigned command) {
  std::vector<Denial> out;
  for (const long nr : fcntl_calls()) out.push_back({nr, 0, static_cast<unsigned>(fd), 0, 1, command});
  return out;
}
std::vector<Denial> fcntl_with(unsigned command, unsigned arg) {
  std::vector<Denial> out;
  for (const long nr : fcntl_calls()) out.push_back({nr, 1, command, 0, 2, arg});
  return out;
}
std::vector<Denial> getpipe_sz_stdin(int, int) { return fcntl_of(0, F_GETPIPE_SZ); }
std::vector<Denial> getpipe_sz_stdout(int, int) { return fcntl_of(1, F_GETPIPE_SZ); }
std::vector<Denial> setpipe_sz(int, int) { return each_of(fcntl_calls(), 1, F_SETPIPE_SZ); }
std::vector<Denial> setpipe_sz_back(int, int size) { return fcntl_with(F_SETPIPE_SZ, static_cast<unsigned>(size)); }
std::vector<Denial> setpipe_sz_smaller(int, int size) {
  return fcntl_with(F_SETPIPE_SZ, static_cast<unsigned>(size / 2));
}
std::vector<Denial> fstatfs_stdin(int, int) {
  return each_of(
      {
#ifdef SYS_fstatfs
          SYS_fstatfs,
#endif
#ifdef SYS_fstatfs64
          SYS_fstatfs64,
#endif
      },
      0, 0);
}

class FifoNodes : public testing::TestWithParam<std::tuple<FifoCase, KcmpPath>> {};

TEST_P(FifoNodes, OnePipeIsToldWithoutTheNumbers) {
  const auto& [c, path] = GetParam();
  testproc::Options options;
  if (const std::string why = arrange(path, options); !why.empty()) GTEST_SKIP() << why;
  if (c.denied != nullptr && !seccomp_applies()) GTEST_SKIP() << "a seccomp filter set here does not reach the program";
  std::optional<ShiftingInodesMount> fs;
  std::string p = node_path("fifo-p"), q = node_path("fifo-q");
  if (c.shifting) {
    fs.emplace();
    if (!fs->up()) GTEST_SKIP() << fs->why;
    p = fs->dir + "/p", q = fs->dir + "/q";
  } else {
    unlink(p.c_str()), unlink(q.c_str());
    ASSERT_EQ(mkfifo(p.c_str(), 0600), 0) << strerror(errno);
    ASSERT_EQ(mkfifo(q.c_str(), 0600), 0) << strerror(errno);
  }
  // Each pipe held open for both, so that no open blocks and the output
  // can be read back; standard input's holder goes before a run that
  // should end, so that it sees the end of its input.
  Fd in_holder(open(p.c_str(), O_RDWR | O_CLOEXEC));
  Fd out_holder(open(q.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
  Fd in, out;
  if (c.ends == FifoEnds::kTwoAnonymous) {
    Pipe a, b;
    in_holder = std::move(a.write_end), in = std::move(a.read_end);
    out = std::move(b.write_end);
    out_holder = std::move(b.read_end);
    fcntl(out_holder, F_SETFL, O_NONBLOCK);
  } else {
    in.reset(open(p.c_str(), (c.ends == FifoEnds::kOneOpen ? O_RDWR : O_RDONLY) | O_CLOEXEC));
    if (c.ends == FifoEnds::kTwoOpens) out.reset(open(p.c_str(), O_WRONLY | O_CLOEXEC));
    if (c.ends == FifoEnds::kTwoFifos) out.reset(open(q.c_str(), O_WRONLY | O_CLOEXEC));
  }
  if (!c.shifting) unlink(p.c_str()), unlink(q.c_str());
  ASSERT_TRUE(in >= 0 && in_holder >= 0 && out_holder >= 0) << strerror(errno);
  const int out_fd = c.ends == FifoEnds::kOneOpen ? static_cast<int>(in) : static_cast<int>(out);
  ASSERT_GE(out_fd, 0) << strerror(errno);
  const std::string input = kWaiting + dense_input(3000, 41);
  write_fully(in_holder, input);
  std::vector<Denial> denied;
  if (c.denied != nullptr) {
    denied = c.denied(in, fcntl(in, F_GETPIPE_SZ));
    options.before_exec = [first = options.before_exec, &denied] {
      if (first) first();
      if (!deny(denied, EPERM)) _exit(testproc::kSetupFailed);
    };
  }
  if (c.code == 0) in_holder.reset();
  const int size_before = fcntl(in, F_GETPIPE_SZ);
  // A run that reads its own output goes on for ever.
  const Outcome r = run_on(path, in, out_fd, options, 10s);
  EXPECT_TRUE(exited_with(r.status, c.code));
  EXPECT_EQ(r.err, c.message);
  if (c.code == 0) {
    EXPECT_TRUE(testproc::read_for(out_holder, 50ms) == reference::filter(input)) << "output";
  } else {
    // (unless putting it back is the call refused)
    if (c.denied != setpipe_sz_back) {
      EXPECT_EQ(fcntl(in, F_GETPIPE_SZ), size_before) << "the pipe's size is put back";
    }
    EXPECT_EQ(waiting_on_all(in), input) << "refused before the first read";
  }
}

const std::string kNoPipe = "spacequote: cannot check standard input's pipe" + kNoPermission;

// Each way round kcmp(2) answers: one pipe is refused, two run.
INSTANTIATE_TEST_SUITE_P(
    Kcmp, FifoNodes,
    testing::Combine(testing::Values(FifoCase{"one_open", false, FifoEnds::kOneOpen, 1, kOnePipe},
                                     FifoCase{"two_opens", false, FifoEnds::kTwoOpens, 1, kOnePipe},
                                     FifoCase{"two_fifos", false, FifoEnds::kTwoFifos, 0, ""},
                                     FifoCase{"two_anonymous_pipes", false, FifoEnds::kTwoAnonymous, 0, ""},
                                     FifoCase{"shifting_one_open", true, FifoEnds::kOneOpen, 1, kOnePipe},
                                     FifoCase{"shifting_two_opens", true, FifoEnds::kTwoOpens, 1, kOnePipe},
                                     FifoCase{"shifting_two_fifos", true, FifoEnds::kTwoFifos, 0, ""}),
                     testing::ValuesIn(kcmp_kernel_denied_and_made_up())),
    [](const auto& info) { return std::get<0>(info.param).name + "_"s + std::get<1>(info.param).name; });

// The pipe's size that cannot be read, set or put back leaves two FIFO
// nodes untold; the kernel's own pipes need no size.
INSTANTIATE_TEST_SUITE_P(
    Seccomp, FifoNodes,
    testing::Combine(
        testing::Values(
            FifoCase{"two_fifos_getpipe_sz_stdin", false, FifoEnds::kTwoFifos, 1, kNoPipe, getpipe_sz_stdin},
            FifoCase{"two_fifos_getpipe_sz_stdout", false, FifoEnds::kTwoFifos, 1,
                     "spacequote: cannot check standard output's pipe" + kNoPermission, getpipe_sz_stdout},
            FifoCase{"two_fifos_setpipe_sz", false, FifoEnds::kTwoFifos, 1, kNoPipe, setpipe_sz},
            FifoCase{"two_fifos_setpipe_sz_back", false, FifoEnds::kTwoFifos, 1, kNoPipe, setpipe_sz_back},
            FifoCase{"two_fifos_fstatfs", false, FifoEnds::kTwoFifos, 1, kNoPipe, fstatfs_stdin},
            FifoCase{"two_anonymous_pipes_fstatfs", false, FifoEnds::kTwoAnonymous, 1, kNoPipe, fstatfs_stdin},
            FifoCase{"two_anonymous_pipes_setpipe_sz", false, FifoEnds::kTwoAnonymous, 0, "", setpipe_sz},
            // A smaller size refused, a larger one tells.
            FifoCase{"shifting_two_opens_setpipe_sz_smaller", true, FifoEnds::kTwoOpens, 1, kOnePipe,
                     setpipe_sz_smaller},
            FifoCase{"shifting_two_fifos_setpipe_sz_smaller", true, FifoEnds::kTwoFifos, 0, "", setpipe_sz_smaller}),
        testing::Values(KcmpPath{"kcmp", KcmpPath::kKernel})),
    [](const auto& info) { return std::string(std::get<0>(info.param).name); });

}  // namespace
