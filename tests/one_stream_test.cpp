// SPDX-License-Identifier: MIT
// One pipe, socket or terminal on both ends: refused where what the program
// writes would come back to it as input, let run where a peer takes it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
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
  std::size_t message = 0;         // the peer writes messages of this size (0: all at once)
  bool end_with_empty = false;     // and ends them with an empty one, as a datagram socket's input ends
  int network = -1;                // the network namespace it was made in (-1: the test's)
};

struct OneStreamCase {
  const char* name;
  OneStream (*make)();
  int code;
  std::string message;
  std::vector<Denial> denied = {};  // made to fail with EPERM
  int denied_with = EPERM;          // 0: made to answer success, doing nothing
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

// The same with a datagram socketpair: an unnamed socket's peer is the
// other end, though both report the one empty name.
OneStream socketpair_datagram_end() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
  OneStream s{pair[1], pair[1], pair[0], owning(pair[0], pair[1])};
  s.message = 4096;
  s.end_with_empty = true;
  return s;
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

// An accepted UNIX connection of type whose client bound the path its
// server was bound to, the server's socket moved to another path first:
// both report one name, and neither is its own peer.
OneStream unix_client_bound_server_path(int type) {
  const std::string path = node_path("served"), moved = node_path("served-moved");
  unlink(path.c_str()), unlink(moved.c_str());
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  snprintf(at.sun_path, sizeof at.sun_path, "%s", path.c_str());
  sockaddr_un moved_at = at;
  snprintf(moved_at.sun_path, sizeof moved_at.sun_path, "%s", moved.c_str());
  const Fd listener(socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  Fd client(socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  const bool made = bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && listen(listener, 1) == 0 &&
                    rename(path.c_str(), moved.c_str()) == 0 &&
                    bind(client, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
                    connect(client, reinterpret_cast<sockaddr*>(&moved_at), sizeof moved_at) == 0;
  unlink(path.c_str()), unlink(moved.c_str());
  if (!made) return {};
  const int served = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  OneStream s{served, served, client, owning(served)};
  s.owned.push_back(std::move(client));
  s.message = 4096;  // each a message of a seqpacket socket, which one read takes whole
  return s;
}
OneStream unix_stream_client_bound_server_path() { return unix_client_bound_server_path(SOCK_STREAM); }
OneStream unix_seqpacket_client_bound_server_path() { return unix_client_bound_server_path(SOCK_SEQPACKET); }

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
  s.network = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  s.owned.emplace_back(s.network);
  if (setns(home, CLONE_NEWNET) != 0) std::abort();  // the rest of the test would run in the wrong place
  return s;
}

// From <linux/ipv6.h>, which clashes with the C library's <netinet/in.h>.
struct in6_ifreq {
  in6_addr ifr6_addr;
  std::uint32_t ifr6_prefixlen;
  int ifr6_ifindex;
};

sockaddr_in6 ipv6_at(const char* address, in_port_t port = 0) {
  sockaddr_in6 at{};
  at.sin6_family = AF_INET6;
  at.sin6_port = port;
  inet_pton(AF_INET6, address, &at.sin6_addr);
  return at;
}

// An accepted TCP connection over IPv6 between two addresses of loopback
// that differ in their last byte alone, on one port: its own address and
// its peer's are two places. Made in a network namespace of its own,
// where the addresses are added to loopback (v4-mapped ones need none).
OneStream tcp6_two_addresses_one_port(const char* server, const char* client_address) {
  const int server_fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int client = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const Fd listener(server_fd);
  OneStream s{-1, -1, client, owning(client)};
  const int off = 0;
  setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  setsockopt(client, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  // An address just added is usable once the kernel's work on it is done.
  const auto bind_soon = [](int fd, const sockaddr_in6& to) {
    for (int i = 0; i < 200; ++i) {
      if (bind(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return true;
      if (errno != EADDRNOTAVAIL) return false;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  sockaddr_in6 at = ipv6_at(server);
  socklen_t len = sizeof at;
  if (!bind_soon(listener, at) || getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0 ||
      listen(listener, 1) != 0) {
    return {};
  }
  sockaddr_in6 from = ipv6_at(client_address, at.sin6_port);
  if (!bind_soon(client, from) || connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    return {};
  }
  s.in = s.out = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  s.owned.emplace_back(s.in);
  return s;
}

// fd00::1 and fd00::2 on loopback, in the network namespace it is in,
// usable at once: no duplicate address detection first.
bool two_ipv6_addresses() {
  {
    const Fd dad(open("/proc/sys/net/ipv6/conf/lo/accept_dad", O_WRONLY | O_CLOEXEC));
    if (dad < 0 || write(dad, "0\n", 2) != 2) return false;
  }
  const Fd control(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  for (const char* address : {"fd00::1", "fd00::2"}) {
    in6_ifreq add{};
    inet_pton(AF_INET6, address, &add.ifr6_addr);
    add.ifr6_prefixlen = 128;
    add.ifr6_ifindex = static_cast<int>(if_nametoindex("lo"));
    if (ioctl(control, SIOCSIFADDR, &add) != 0) return false;
  }
  return true;
}

OneStream tcp6_v4_mapped_two_addresses_one_port() {
  return in_own_network([] { return tcp6_two_addresses_one_port("::ffff:127.0.0.1", "::ffff:127.0.0.2"); });
}
OneStream tcp6_ipv6_two_addresses_one_port() {
  return in_own_network([] {
    if (!two_ipv6_addresses()) {
      OneStream s;
      s.skip = "cannot add IPv6 addresses to loopback: "s + strerror(errno);
      return s;
    }
    return tcp6_two_addresses_one_port("fd00::1", "fd00::2");
  });
}

// A UDP socket over IPv6 bound to a v4-mapped address and connected to it.
OneStream udp6_v4_mapped_connected_to_itself() {
  return in_own_network([] {
    const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    OneStream s{fd, fd, -1, owning(fd)};
    const int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 at = ipv6_at("::ffff:127.0.0.1");
    socklen_t len = sizeof at;
    if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      return OneStream{};
    }
    write_fully(fd, kWaiting);
    return s;
  });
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
  if (!c.denied.empty()) options.before_exec = denying(c.denied, c.denied_with);
  const pid_t pid = spawn_program(options);
  const std::string input = "ab \"" + dense_input(200 * 1000, 31);
  std::string got;
  if (s.peer >= 0 && c.code == 0) {
    // A run refused after all reads nothing: the feeder gives up then.
    std::thread feeder([&] {
      const std::size_t step = s.message != 0 ? s.message : input.size();
      for (std::size_t at = 0; at < input.size();) {
        pollfd p{s.peer, POLLOUT, 0};
        if (poll(&p, 1, 10000) != 1) break;
        const ssize_t n = send(s.peer, input.data() + at, std::min(step, input.size() - at), MSG_DONTWAIT);
        if (n < 0 && errno == EAGAIN) continue;
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      if (s.end_with_empty) send(s.peer, "", 0, 0);
      shutdown(s.peer, SHUT_WR);
    });
    testproc::read_until(s.peer, got, input.size(), testproc::kRunEnds);
    feeder.join();
  }
  // A run that reads its own output goes on for ever.
  EXPECT_TRUE(exited_with(testproc::wait_exit(pid, testproc::kRunEnds), c.code));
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
    testing::Values(
        OneStreamCase{"fifo_opened_for_both", fifo_opened_for_both, 1, kOnePipe},
        OneStreamCase{"fifo_opened_twice", fifo_opened_twice, 1, kOnePipe},
        OneStreamCase{"pipe_both_ends", pipe_both_ends, 1, kOnePipe},
        OneStreamCase{"udp_connected_to_itself", udp_connected_to_itself, 1, kOneSocket},
        // A filter that answers success, writing no address, tells nothing.
        OneStreamCase{"udp_connected_to_itself_getpeername_made_up", udp_connected_to_itself, 1,
                      kNoPeer + strerror(EBADMSG) + "\n", socket_call(SYS_getpeername, kGetpeername), 0},
        OneStreamCase{"udp_connected_to_itself_getsockname_made_up", udp_connected_to_itself, 1,
                      kNoPeer + strerror(EBADMSG) + "\n", socket_call(SYS_getsockname, kGetsockname), 0},
        OneStreamCase{"unix_connected_to_itself", unix_connected_to_itself, 1, kOneSocket},
        // Input from a peer, output to it: nothing comes back.
        OneStreamCase{"socketpair_end", socketpair_end, 0, ""},
        OneStreamCase{"socketpair_datagram_end", socketpair_datagram_end, 0, ""},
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
        // A UNIX stream or seqpacket socket is never its own peer,
        // whatever the names say.
        OneStreamCase{"unix_stream_client_bound_server_path", unix_stream_client_bound_server_path, 0, ""},
        OneStreamCase{"unix_seqpacket_client_bound_server_path", unix_seqpacket_client_bound_server_path, 0, ""},
        // One port, two addresses that differ in their last byte.
        OneStreamCase{"tcp6_v4_mapped_two_addresses_one_port", tcp6_v4_mapped_two_addresses_one_port, 0, ""},
        OneStreamCase{"tcp6_ipv6_two_addresses_one_port", tcp6_ipv6_two_addresses_one_port, 0, ""},
        OneStreamCase{"udp6_v4_mapped_connected_to_itself", udp6_v4_mapped_connected_to_itself, 1, kOneSocket},
        OneStreamCase{"pty_slave_and_its_master", pty_slave_and_its_master, 1, kOneTerminal},
        OneStreamCase{"pty_master_and_its_slave", pty_master_and_its_slave, 1, kOneTerminal},
        OneStreamCase{"pty_slave_and_its_master_tiocgptn",
                      pty_slave_and_its_master,
                      1,
                      "spacequote: cannot check standard output's terminal" + kNoPermission,
                      {{SYS_ioctl, 1, static_cast<unsigned>(TIOCGPTN)}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Two sockets, one on each end ------------------------------------------------

const std::string kWired = "spacequote: output is connected to input\n";

// Standard input and output, two sockets made by the test: feed sends the
// input to in, take receives what out sends (-1: nothing can).
struct TwoSockets {
  int in = -1, out = -1, feed = -1, take = -1;
  bool datagrams = false;  // the input goes as datagrams, ended by an empty one
  std::vector<Fd> owned;
  std::string skip = "";
  std::string waiting = kWaiting;                 // on in, sent by out before the run ("": none)
  std::function<void()> program_setup = nullptr;  // in the program's process, before exec
};

struct TwoSocketsCase {
  const char* name;
  TwoSockets (*make)();
  int code;
  std::string message;
  std::vector<Denial> denied = {};  // made to fail with EPERM
  int denied_with = EPERM;          // 0: made to answer success, doing nothing
  // What the run asks that qemu-user does not pass on: NETLINK_SOCK_DIAG,
  // for UNIX sockets whose names do not tell; SO_NETNS_COOKIE, for the
  // route of a wildcard's peer.
  enum class Asks { kNothing, kSockDiag, kNetnsCookie } asks = Asks::kNothing;
};

TwoSocketsCase asks_sock_diag(TwoSocketsCase c) {
  c.asks = TwoSocketsCase::Asks::kSockDiag;
  return c;
}
TwoSocketsCase asks_netns_cookie(TwoSocketsCase c) {
  c.asks = TwoSocketsCase::Asks::kNetnsCookie;
  return c;
}

// Under an emulator, what it answers the program's call, which the test,
// run by the same emulator, sees too: the errno, or 0 where it passes the
// call on.
int emulator_refuses(TwoSocketsCase::Asks asks) {
  if (!emulated() || asks == TwoSocketsCase::Asks::kNothing) return 0;
  if (asks == TwoSocketsCase::Asks::kSockDiag) {
    const Fd diag(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    return diag < 0 ? errno : 0;
  }
  const Fd udp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  std::uint64_t cookie = 0;
  socklen_t len = sizeof cookie;
  return udp >= 0 && getsockopt(udp, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &len) != 0 ? errno : 0;
}

void PrintTo(const TwoSocketsCase& c, std::ostream* os) { *os << c.name; }

// An address of family from text ("" the wildcard), port 0: the kernel picks.
sockaddr_storage address(int family, const char* text) {
  sockaddr_storage at{};
  at.ss_family = static_cast<sa_family_t>(family);
  if (family == AF_INET) {
    inet_pton(AF_INET, *text != 0 ? text : "0.0.0.0", &reinterpret_cast<sockaddr_in&>(at).sin_addr);
  } else {
    inet_pton(AF_INET6, *text != 0 ? text : "::", &reinterpret_cast<sockaddr_in6&>(at).sin6_addr);
  }
  return at;
}

// A socket of family and type bound to at, which is then its own address;
// IPV6_V6ONLY as v6only says for IPv6. -1 where that fails.
int bound(int family, int type, sockaddr_storage& at, bool v6only = false) {
  const int fd = socket(family, type | SOCK_CLOEXEC, 0);
  const int only = v6only ? 1 : 0;
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  socklen_t len = sizeof at;
  const socklen_t size = family == AF_INET ? sizeof(sockaddr_in) : family == AF_INET6 ? sizeof(sockaddr_in6) : len;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&at), size) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// A new socket of family and type connected to to at port; -1 where that fails.
int connected(int family, int type, sockaddr_storage to, in_port_t port) {
  if (to.ss_family == AF_INET) reinterpret_cast<sockaddr_in&>(to).sin_port = port;
  if (to.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6&>(to).sin6_port = port;
  const socklen_t size = to.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  const int fd = socket(family, type | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), size) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

in_port_t port_of(const sockaddr_storage& at) {
  return at.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(at).sin_port
                                 : reinterpret_cast<const sockaddr_in6&>(at).sin6_port;
}

// Input a UDP socket of in_family bound to in_address; output a UDP socket
// of out_family connected to out_address at input's port: output wired to
// input, a datagram it sent waiting there.
TwoSockets udp_wired(int in_family, const char* in_address, int out_family, const char* out_address) {
  sockaddr_storage at = address(in_family, in_address);
  const int in = bound(in_family, SOCK_DGRAM, at);
  const int out = connected(out_family, SOCK_DGRAM, address(out_family, out_address), port_of(at));
  TwoSockets s{in, out, -1, -1, true, owning(in, out)};
  if (in < 0 || out < 0) return {};
  write_fully(out, kWaiting);
  return s;
}
TwoSockets udp4_wired() { return udp_wired(AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"); }
TwoSockets udp6_wired() { return udp_wired(AF_INET6, "::1", AF_INET6, "::1"); }
TwoSockets udp_v4_mapped_in_wired() { return udp_wired(AF_INET6, "::ffff:127.0.0.1", AF_INET, "127.0.0.1"); }
TwoSockets udp_v4_mapped_out_wired() { return udp_wired(AF_INET, "127.0.0.1", AF_INET6, "::ffff:127.0.0.1"); }
TwoSockets udp4_wildcard() { return udp_wired(AF_INET, "", AF_INET, "127.0.0.1"); }
TwoSockets udp6_wildcard() { return udp_wired(AF_INET6, "", AF_INET6, "::1"); }
// An IPv6 wildcard takes IPv4 as well, unless IPV6_V6ONLY.
TwoSockets udp6_wildcard_v4_peer() { return udp_wired(AF_INET6, "", AF_INET, "127.0.0.1"); }

// Input a UDP socket bound to the IPv6 wildcard for IPv6 alone, output
// connected to IPv4 loopback at its port, where the test's own socket takes
// what is sent: two places.
TwoSockets udp6only_wildcard_v4_peer() {
  sockaddr_storage at = address(AF_INET6, "");
  const int in = bound(AF_INET6, SOCK_DGRAM, at, true);
  sockaddr_storage there = address(AF_INET, "127.0.0.1");
  reinterpret_cast<sockaddr_in&>(there).sin_port = port_of(at);
  const int take = bound(AF_INET, SOCK_DGRAM, there);
  const int out = connected(AF_INET, SOCK_DGRAM, there, port_of(at));
  const int feed = connected(AF_INET6, SOCK_DGRAM, address(AF_INET6, "::1"), port_of(at));
  TwoSockets s{in, out, feed, take, true, owning(in, out, feed, take)};
  if (in < 0 || out < 0 || feed < 0 || take < 0) return {};
  return s;
}

// Two unrelated UDP sockets: input fed by the test, bound to in_address,
// output connected to the test's own socket on loopback.
TwoSockets udp_unrelated(const char* in_address) {
  sockaddr_storage in_at = address(AF_INET, in_address), take_at = address(AF_INET, "127.0.0.1");
  const int in = bound(AF_INET, SOCK_DGRAM, in_at);
  const int take = bound(AF_INET, SOCK_DGRAM, take_at);
  const int out = connected(AF_INET, SOCK_DGRAM, take_at, port_of(take_at));
  const int feed = connected(AF_INET, SOCK_DGRAM, address(AF_INET, "127.0.0.1"), port_of(in_at));
  TwoSockets s{in, out, feed, take, true, owning(in, out, feed, take)};
  if (in < 0 || out < 0 || feed < 0 || take < 0) return {};
  return s;
}
TwoSockets udp_unrelated() { return udp_unrelated("127.0.0.1"); }
TwoSockets udp4_wildcard_other_port() { return udp_unrelated(""); }

// Input a UDP socket, output a TCP connection to a listener on the same
// address and port, as a service of both protocols is: two places.
TwoSockets udp_input_tcp_output_one_port() {
  sockaddr_storage at = address(AF_INET, "127.0.0.1");
  const Fd listener(bound(AF_INET, SOCK_STREAM, at));
  if (listener < 0 || listen(listener, 1) != 0) return {};
  sockaddr_storage in_at = at;
  const int in = bound(AF_INET, SOCK_DGRAM, in_at);
  const int out = connected(AF_INET, SOCK_STREAM, at, port_of(at));
  const int take = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  const int feed = connected(AF_INET, SOCK_DGRAM, at, port_of(at));
  TwoSockets s{in, out, feed, take, true, owning(in, out, feed, take)};
  if (in < 0 || out < 0 || feed < 0 || take < 0) return {};
  return s;
}

// A route to 10.0.0.0/8 through loopback, in the network namespace it is
// in, where no address of 10/8 is this machine's: true, or false with
// errno set.
bool route_ten_through_loopback() {
  rtentry route{};
  auto& dst = reinterpret_cast<sockaddr_in&>(route.rt_dst);
  auto& mask = reinterpret_cast<sockaddr_in&>(route.rt_genmask);
  dst.sin_family = mask.sin_family = AF_INET;
  inet_pton(AF_INET, "10.0.0.0", &dst.sin_addr);
  inet_pton(AF_INET, "255.0.0.0", &mask.sin_addr);
  char lo[] = "lo";
  route.rt_dev = lo;
  route.rt_flags = RTF_UP;
  const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const bool added = control >= 0 && ioctl(control, SIOCADDRT, &route) == 0;
  const int err = errno;
  if (control >= 0) close(control);
  errno = err;
  return added;
}

// Input bound to the wildcard address; output connected to its port on
// another machine, which a route through loopback leads to (and drops): not
// a loop. Made in a network namespace of its own.
TwoSockets udp_wildcard_remote_peer() {
  TwoSockets s;
  OneStream made = in_own_network([] {
    OneStream o;
    if (!route_ten_through_loopback()) {
      o.skip = "cannot add a route: "s + strerror(errno);
      return o;
    }
    sockaddr_storage at = address(AF_INET, "");
    o.in = bound(AF_INET, SOCK_DGRAM, at);
    o.out = connected(AF_INET, SOCK_DGRAM, address(AF_INET, "10.1.2.3"), port_of(at));
    o.peer = connected(AF_INET, SOCK_DGRAM, address(AF_INET, "127.0.0.1"), port_of(at));
    o.owned = owning(o.in, o.out, o.peer);
    if (o.in < 0 || o.out < 0 || o.peer < 0) o.skip = "setting up: "s + strerror(errno);
    return o;
  });
  s.skip = made.skip;
  s.in = made.in, s.out = made.out, s.feed = made.peer, s.datagrams = true;
  s.owned = std::move(made.owned);
  // The program is where its sockets are, as a service handed them is; the
  // child has only its three streams, so it opens the test's descriptor.
  s.program_setup = [network = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(made.network)] {
    const int fd = open(network.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(testproc::kSetupFailed);
    close(fd);
  };
  return s;
}

// Input bound to the wildcard address, output connected to its port at
// 10.1.2.3, which is this machine's in the network namespace the two are
// made in: wired. The program runs in a namespace of its own, where 10/8
// is routed elsewhere: what its own network says of output's peer is not
// where output sends.
TwoSockets udp_wildcard_from_another_network() {
  TwoSockets s;
  OneStream made = in_own_network([] {
    OneStream o;
    ifreq alias{};
    snprintf(alias.ifr_name, sizeof alias.ifr_name, "lo:1");
    auto& at = reinterpret_cast<sockaddr_in&>(alias.ifr_addr);
    at.sin_family = AF_INET;
    inet_pton(AF_INET, "10.1.2.3", &at.sin_addr);
    const Fd control(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (ioctl(control, SIOCSIFADDR, &alias) != 0) {
      o.skip = "cannot add an address to loopback: "s + strerror(errno);
      return o;
    }
    sockaddr_storage wildcard = address(AF_INET, "");
    o.in = bound(AF_INET, SOCK_DGRAM, wildcard);
    o.out = connected(AF_INET, SOCK_DGRAM, address(AF_INET, "10.1.2.3"), port_of(wildcard));
    o.owned = owning(o.in, o.out);
    if (o.in < 0 || o.out < 0) {
      o.skip = "setting up: "s + strerror(errno);
      return o;
    }
    write_fully(o.out, kWaiting);
    return o;
  });
  s.skip = made.skip;
  s.in = made.in, s.out = made.out, s.datagrams = true;
  s.owned = std::move(made.owned);
  s.program_setup = [] {
    bool up = false;
    if (unshare(CLONE_NEWNET) == 0) {
      const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ifreq lo{};
      snprintf(lo.ifr_name, sizeof lo.ifr_name, "lo");
      up = ioctl(control, SIOCGIFFLAGS, &lo) == 0 && (lo.ifr_flags |= IFF_UP, ioctl(control, SIOCSIFFLAGS, &lo) == 0);
      close(control);
    }
    if (!up || !route_ten_through_loopback()) _exit(testproc::kSetupFailed);
  };
  return s;
}

// Input a raw socket, which takes a copy of every UDP datagram, output a
// UDP socket connected to loopback: made in a network namespace of its own.
TwoSockets raw_input_udp_output() {
  TwoSockets s;
  OneStream made = in_own_network([] {
    OneStream o;
    o.in = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
    o.out = connected(AF_INET, SOCK_DGRAM, address(AF_INET, "127.0.0.1"), htons(9));
    o.owned = owning(o.in, o.out);
    if (o.in < 0 || o.out < 0) o.skip = "setting up: "s + strerror(errno);
    return o;
  });
  s.skip = made.skip;
  s.in = made.in, s.out = made.out, s.waiting = "";
  s.owned = std::move(made.owned);
  return s;
}

// Input a bound UDP socket, output one connected to nothing: where writes
// would go is not told, since a filter can say ENOTCONN too.
TwoSockets udp_output_unconnected() {
  sockaddr_storage at = address(AF_INET, "127.0.0.1");
  const int in = bound(AF_INET, SOCK_DGRAM, at);
  const int out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  TwoSockets s{in, out, -1, -1, true, owning(in, out)};
  if (in < 0 || out < 0) return {};
  s.waiting = "";
  return s;
}

// A TCP connection's two ends: its client on output, the end its listener
// accepted on input, or the other way round.
TwoSockets tcp_ends(bool client_out) {
  sockaddr_storage at = address(AF_INET, "127.0.0.1");
  const Fd listener(bound(AF_INET, SOCK_STREAM, at));
  if (listener < 0 || listen(listener, 1) != 0) return {};
  const int client = connected(AF_INET, SOCK_STREAM, at, port_of(at));
  const int served = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  TwoSockets s{client_out ? served : client, client_out ? client : served, -1, -1, false, owning(client, served)};
  if (client < 0 || served < 0) return {};
  write_fully(s.out, kWaiting);
  return s;
}
TwoSockets tcp_client_out_served_in() { return tcp_ends(true); }
TwoSockets tcp_served_out_client_in() { return tcp_ends(false); }

// Two connections to one service: input the end it accepted of the first,
// output the client of the second. Output's peer is input's own address,
// but input's peer is the first client: two connections.
TwoSockets tcp_two_connections_one_service() {
  sockaddr_storage at = address(AF_INET, "127.0.0.1");
  const Fd listener(bound(AF_INET, SOCK_STREAM, at));
  if (listener < 0 || listen(listener, 2) != 0) return {};
  const int feed = connected(AF_INET, SOCK_STREAM, at, port_of(at));
  const int in = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  const int out = connected(AF_INET, SOCK_STREAM, at, port_of(at));
  const int take = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  TwoSockets s{in, out, feed, take, false, owning(in, out, feed, take)};
  if (in < 0 || out < 0 || feed < 0 || take < 0) return {};
  return s;
}

// A UNIX name: a path in the test's folder, or an abstract name.
socklen_t unix_name(const std::string& name, bool abstract, sockaddr_un& at) {
  at = {};
  at.sun_family = AF_UNIX;
  if (!abstract) {
    snprintf(at.sun_path, sizeof at.sun_path, "%s", name.c_str());
    return sizeof at;
  }
  memcpy(at.sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// A UNIX socket of type bound to name; -1 where that fails.
int unix_bound(int type, const std::string& name, bool abstract) {
  sockaddr_un at{};
  const socklen_t len = unix_name(name, abstract, at);
  const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&at), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// fd connected to the UNIX socket named name; false where that fails.
bool unix_connect(int fd, const std::string& name, bool abstract) {
  sockaddr_un at{};
  const socklen_t len = unix_name(name, abstract, at);
  return fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&at), len) == 0;
}

// A UNIX datagram socket bound to a path on input, another connected to it
// on output.
TwoSockets unix_datagram_wired() {
  const std::string path = node_path("wired");
  unlink(path.c_str());
  const int in = unix_bound(SOCK_DGRAM, path, false);
  const int out = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  TwoSockets s{in, out, -1, -1, true, owning(in, out)};
  const bool ok = in >= 0 && unix_connect(out, path, false);
  unlink(path.c_str());
  if (!ok) return {};
  write_fully(out, kWaiting);
  return s;
}

// A UNIX stream connection to a listener of an abstract name: its client
// on output, the end the listener accepted on input.
TwoSockets unix_stream_wired() {
  const std::string name = "spacequote-wired-" + std::to_string(getpid());
  const Fd listener(unix_bound(SOCK_STREAM, name, true));
  const int out = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || listen(listener, 1) != 0 || !unix_connect(out, name, true)) {
    if (out >= 0) close(out);
    return {};
  }
  const int in = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  TwoSockets s{in, out, -1, -1, false, owning(in, out)};
  write_fully(out, kWaiting);
  return s;
}

// Input a UNIX datagram socket of one abstract name, output connected to
// the test's socket of another, the one name the other's beginning: two
// places, if names are compared over their whole length.
TwoSockets unix_datagram_abstract_names(bool input_longer) {
  const std::string name = "spacequote-prefix-" + std::to_string(getpid());
  const std::string in_name = input_longer ? name + "-longer" : name,
                    take_name = input_longer ? name : name + "-longer";
  const int in = unix_bound(SOCK_DGRAM, in_name, true);
  const int take = unix_bound(SOCK_DGRAM, take_name, true);
  const int out = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int feed = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  TwoSockets s{in, out, feed, take, true, owning(in, out, feed, take)};
  if (in < 0 || take < 0 || !unix_connect(out, take_name, true) || !unix_connect(feed, in_name, true)) return {};
  return s;
}
TwoSockets unix_datagram_input_named_longer() { return unix_datagram_abstract_names(true); }
TwoSockets unix_datagram_peer_named_longer() { return unix_datagram_abstract_names(false); }

// The two ends of one socketpair of type, one on each stream: unnamed,
// told apart by their inodes alone.
TwoSockets socketpair_ends(int type) {
  int pair[2];
  if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, pair) != 0) return {};
  TwoSockets s{pair[0], pair[1], -1, -1, type == SOCK_DGRAM, owning(pair[0], pair[1])};
  write_fully(pair[1], kWaiting);
  return s;
}
TwoSockets socketpair_stream_ends() { return socketpair_ends(SOCK_STREAM); }
TwoSockets socketpair_datagram_ends() { return socketpair_ends(SOCK_DGRAM); }

// One end of each of two socketpairs of type, as a parent gives a child its
// input and takes its output: the other ends are the test's.
TwoSockets two_socketpairs(int type) {
  int a[2], b[2];
  if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, a) != 0) return {};
  if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, b) != 0) {
    close(a[0]), close(a[1]);
    return {};
  }
  return {a[0], b[0], a[1], b[1], type == SOCK_DGRAM, owning(a[0], a[1], b[0], b[1])};
}
TwoSockets two_stream_socketpairs() { return two_socketpairs(SOCK_STREAM); }
TwoSockets two_datagram_socketpairs() { return two_socketpairs(SOCK_DGRAM); }

// New netlink sockets refused: no sock_diag, no route asked.
const std::vector<Denial> kNoNetlink = socket_call(SYS_socket, 1);

// getsockopt(IPPROTO_IPV6, IPV6_V6ONLY), or where the C library goes
// through socketcall(2), whose arguments a filter cannot see, every
// getsockopt(2).
std::vector<Denial> v6only_read() {
  std::vector<Denial> calls{{SYS_getsockopt, 1, IPPROTO_IPV6, 0, 2, IPV6_V6ONLY}};
#ifdef SYS_socketcall
  calls.push_back({SYS_socketcall, 0, kGetsockopt});
#endif
  return calls;
}

// getsockopt(SOL_SOCKET, SO_NETNS_COOKIE), or every getsockopt(2) as above.
std::vector<Denial> network_cookie_read() {
  std::vector<Denial> calls{{SYS_getsockopt, 1, SOL_SOCKET, 0, 2, SO_NETNS_COOKIE}};
#ifdef SYS_socketcall
  calls.push_back({SYS_socketcall, 0, kGetsockopt});
#endif
  return calls;
}

class TwoSocketsWired : public testing::TestWithParam<TwoSocketsCase> {};

TEST_P(TwoSocketsWired, RefusedWhereOutputReachesInput) {
  TwoSocketsCase c = GetParam();
  if (const int refused = emulator_refuses(c.asks)) {
    // The program refuses, as where the call is refused.
    const bool diag = c.asks == TwoSocketsCase::Asks::kSockDiag;
    c.code = 1;
    c.message =
        "spacequote: cannot check standard "s + (diag ? "input" : "output") + "'s peer: " + strerror(refused) + "\n";
  }
  if (!c.denied.empty() && !seccomp_applies()) GTEST_SKIP() << "a seccomp filter set here does not reach the program";
  TwoSockets s = c.make();
  if (!s.skip.empty()) GTEST_SKIP() << s.skip;
  // A build chroot may have no network, not even loopback.
  if (s.in < 0 && (errno == ENETUNREACH || errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT)) {
    GTEST_SKIP() << "no loopback: " << strerror(errno);
  }
  ASSERT_TRUE(s.in >= 0 && s.out >= 0) << "setting up: " << strerror(errno);
  const Fd err(testproc::file_with(""));
  testproc::Options options{.in = s.in, .out = s.out, .err = err};
  if (s.program_setup) options.before_exec = s.program_setup;
  if (!c.denied.empty()) options.before_exec = denying(c.denied, c.denied_with);
  const pid_t pid = spawn_program(options);
  // Small datagrams, which every socket here carries whole.
  const std::string input = "ab \"" + dense_input(6000, 47);
  std::string got;
  std::thread feeder;
  if (s.feed >= 0 && c.code == 0) {
    feeder = std::thread([&] {
      for (std::size_t at = 0; at < input.size(); at += 1000) {
        if (send(s.feed, input.data() + at, std::min<std::size_t>(1000, input.size() - at), 0) < 0) break;
      }
      if (s.datagrams) send(s.feed, "", 0, 0);
      shutdown(s.feed, SHUT_WR);
    });
  }
  if (s.take >= 0 && c.code == 0)
    testproc::read_until(s.take, got, reference::filter(input).size(), testproc::kRunEnds);
  if (feeder.joinable()) feeder.join();
  // A run that reads its own output goes on for ever.
  EXPECT_TRUE(exited_with(testproc::wait_exit(pid, testproc::kRunEnds), c.code));
  EXPECT_EQ(testproc::file_content(err), c.message);
  if (s.take >= 0 && c.code == 0) {
    EXPECT_TRUE(got == reference::filter(input)) << got.size() << " of " << input.size() << " bytes";
  }
  if (s.feed < 0 && !s.waiting.empty()) {
    // Refused before the first read: what output sent still waits on input.
    EXPECT_EQ(waiting_on(s.in), kWaiting);
  }
}

const std::string kNoInputPeer = "spacequote: cannot check standard input's peer" + kNoPermission;

INSTANTIATE_TEST_SUITE_P(
    Sockets, TwoSocketsWired,
    testing::Values(
        // Output's peer input's own address, or its port at the wildcard
        // address and this machine's address.
        TwoSocketsCase{"udp4_wired", udp4_wired, 1, kWired}, TwoSocketsCase{"udp6_wired", udp6_wired, 1, kWired},
        TwoSocketsCase{"udp_v4_mapped_in_wired", udp_v4_mapped_in_wired, 1, kWired},
        TwoSocketsCase{"udp_v4_mapped_out_wired", udp_v4_mapped_out_wired, 1, kWired},
        asks_netns_cookie({"udp4_wildcard", udp4_wildcard, 1, kWired}),
        asks_netns_cookie({"udp6_wildcard", udp6_wildcard, 1, kWired}),
        asks_netns_cookie({"udp6_wildcard_v4_peer", udp6_wildcard_v4_peer, 1, kWired}),
        // The route is asked only in output's own network.
        asks_netns_cookie({"udp_wildcard_from_another_network", udp_wildcard_from_another_network, 1,
                           "spacequote: cannot check standard output's peer: "s + strerror(EXDEV) + "\n"}),
        TwoSocketsCase{"udp4_wildcard_network_unread", udp4_wildcard, 1,
                       "spacequote: cannot check standard output's peer" + kNoPermission, network_cookie_read()},
        // Nor is a success made up by a filter, which writes no answer, believed.
        TwoSocketsCase{"udp_wildcard_from_another_network_cookie_made_up", udp_wildcard_from_another_network, 1,
                       "spacequote: cannot check standard output's peer: "s + strerror(EBADMSG) + "\n",
                       network_cookie_read(), 0},
        // kcmp's "one open", made up, of two sockets that are two by their inodes.
        asks_sock_diag({"socketpair_stream_ends_kcmp_made_up", socketpair_stream_ends, 1, kWired, {{SYS_kcmp}}, 0}),
        TwoSocketsCase{"tcp_client_out_served_in_kcmp_made_up", tcp_client_out_served_in, 1, kWired, {{SYS_kcmp}}, 0},
        TwoSocketsCase{"udp4_wired_getpeername_made_up", udp4_wired, 1,
                       "spacequote: cannot check standard output's peer: "s + strerror(EBADMSG) + "\n",
                       socket_call(SYS_getpeername, kGetpeername), 0},
        TwoSocketsCase{"udp4_wired_getsockname_made_up", udp4_wired, 1,
                       "spacequote: cannot check standard input's peer: "s + strerror(EBADMSG) + "\n",
                       socket_call(SYS_getsockname, kGetsockname), 0},
        TwoSocketsCase{"tcp_client_out_served_in_getpeername_made_up", tcp_client_out_served_in, 1,
                       "spacequote: cannot check standard output's peer: "s + strerror(EBADMSG) + "\n",
                       socket_call(SYS_getpeername, kGetpeername), 0},
        TwoSocketsCase{"unix_datagram_wired", unix_datagram_wired, 1, kWired},
        // A connection's two ends, each the other's peer.
        TwoSocketsCase{"tcp_client_out_served_in", tcp_client_out_served_in, 1, kWired},
        TwoSocketsCase{"tcp_served_out_client_in", tcp_served_out_client_in, 1, kWired},
        asks_sock_diag({"unix_stream_wired", unix_stream_wired, 1, kWired}),
        asks_sock_diag({"socketpair_stream_ends", socketpair_stream_ends, 1, kWired}),
        asks_sock_diag({"socketpair_datagram_ends", socketpair_datagram_ends, 1, kWired}),
        // Without sock_diag, names tell, where there are names.
        TwoSocketsCase{"socketpair_stream_ends_no_sock_diag", socketpair_stream_ends, 1, kNoInputPeer, kNoNetlink},
        TwoSocketsCase{"socketpair_datagram_ends_no_sock_diag", socketpair_datagram_ends, 1, kNoInputPeer, kNoNetlink},
        TwoSocketsCase{"unix_datagram_wired_no_sock_diag", unix_datagram_wired, 1, kWired, kNoNetlink},
        TwoSocketsCase{"unix_datagram_input_named_longer_no_sock_diag", unix_datagram_input_named_longer, 0, "",
                       kNoNetlink},
        TwoSocketsCase{"unix_datagram_peer_named_longer_no_sock_diag", unix_datagram_peer_named_longer, 0, "",
                       kNoNetlink},
        // Nor can any two unnamed ends.
        TwoSocketsCase{"two_stream_socketpairs_no_sock_diag", two_stream_socketpairs, 1, kNoInputPeer, kNoNetlink},
        // Where the route cannot be asked, a wildcard's port cannot be told.
        TwoSocketsCase{"udp4_wildcard_no_route", udp4_wildcard, 1,
                       "spacequote: cannot check standard output's peer" + kNoPermission, kNoNetlink},
        // Where input takes every datagram, or output's peer or either
        // address is not told, neither is the loop.
        TwoSocketsCase{"udp6_wildcard_v4_peer_v6only", udp6_wildcard_v4_peer, 1, kNoInputPeer, v6only_read()},
        TwoSocketsCase{"raw_input_udp_output", raw_input_udp_output, 1,
                       "spacequote: cannot check standard input's peer: "s + strerror(EOPNOTSUPP) + "\n"},
        TwoSocketsCase{"udp_output_unconnected", udp_output_unconnected, 1,
                       "spacequote: cannot check standard output's peer: "s + strerror(ENOTCONN) + "\n"},
        TwoSocketsCase{"two_stream_socketpairs_getsockname", two_stream_socketpairs, 1, kNoInputPeer,
                       socket_call(SYS_getsockname, kGetsockname)},
        TwoSocketsCase{"tcp_client_out_served_in_getpeername", tcp_client_out_served_in, 1,
                       "spacequote: cannot check standard output's peer" + kNoPermission,
                       socket_call(SYS_getpeername, kGetpeername)},
        // Sockets to other programs run.
        TwoSocketsCase{"udp_unrelated", udp_unrelated, 0, ""},
        TwoSocketsCase{"udp4_wildcard_other_port", udp4_wildcard_other_port, 0, ""},
        TwoSocketsCase{"udp_input_tcp_output_one_port", udp_input_tcp_output_one_port, 0, ""},
        TwoSocketsCase{"udp6only_wildcard_v4_peer", udp6only_wildcard_v4_peer, 0, ""},
        asks_netns_cookie({"udp_wildcard_remote_peer", udp_wildcard_remote_peer, 0, ""}),
        TwoSocketsCase{"tcp_two_connections_one_service", tcp_two_connections_one_service, 0, ""},
        asks_sock_diag({"two_stream_socketpairs", two_stream_socketpairs, 0, ""}),
        asks_sock_diag({"two_datagram_socketpairs", two_datagram_socketpairs, 0, ""}),
        TwoSocketsCase{"unix_datagram_input_named_longer", unix_datagram_input_named_longer, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- One open of a character device -------------------------------------------

// A character device node made by the test (root only), opened once for
// both streams (`0<> dev 1>&0`). Where the device keeps a position, what
// is written lands on what is still to be read, as in one open of a file;
// null, zero, full, random and urandom read nothing they were written.
struct DeviceCase {
  const char* name;
  unsigned major, minor;
  KcmpPath path;
  bool keeps_running;  // reads without end (zero, random): not refused, stopped by the test
  int code = 0;
  std::string message = "";
  std::vector<Denial> denied = {};  // made to fail with EPERM
};

void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }

class CharacterDevices : public testing::TestWithParam<DeviceCase> {};

TEST_P(CharacterDevices, OneOpenIsRefusedWhereTheDeviceKeepsAPosition) {
  const DeviceCase& c = GetParam();
  testproc::Options options;
  if (const std::string why = arrange(c.path, options); !why.empty()) GTEST_SKIP() << why;
  const std::string node = node_path(c.name);
  unlink(node.c_str());
  if (mknod(node.c_str(), S_IFCHR | 0600, makedev(c.major, c.minor)) != 0) {
    GTEST_SKIP() << "cannot make a device node here: " << strerror(errno);
  }
  const Fd device(open(node.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  const int err = errno;
  unlink(node.c_str());
  if (device < 0) GTEST_SKIP() << "device " << c.major << ":" << c.minor << ": " << strerror(err);
  if (!c.denied.empty()) {
    if (!seccomp_applies()) GTEST_SKIP() << "a seccomp filter set here does not reach the program";
    options.before_exec = denying(c.denied, EPERM);
  }
  if (!c.keeps_running) {
    const Outcome r = run_on(c.path, device, device, options, testproc::kRunEnds);
    EXPECT_TRUE(exited_with(r.status, c.code));
    EXPECT_EQ(r.err, c.message);
    return;
  }
  const Fd errors(testproc::file_with(""));
  options.in = options.out = device, options.err = errors;
  const pid_t pid = spawn_program(options);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "still running";
  kill(pid, SIGKILL);
  testproc::wait_exit(pid);
  EXPECT_EQ(testproc::file_content(errors), "");
}

const std::string kOneFile = "spacequote: input file is output file\n";
const KcmpPath kKernelKcmp{"kcmp", KcmpPath::kKernel};

INSTANTIATE_TEST_SUITE_P(
    Nodes, CharacterDevices,
    testing::Values(
        // A virtual console's screen (/dev/vcs1): kcmp(2) tells one open,
        // or without it the moved position does.
        DeviceCase{"vcs", 7, 1, kKernelKcmp, false, 1, kOneFile},
        DeviceCase{"vcs_kcmp_denied", 7, 1, {"seccomp_EPERM", KcmpPath::kSeccomp, EPERM, "EPERM"}, false, 1, kOneFile},
        DeviceCase{"vcs_kcmp_two_opens", 7, 1, {"supervisor_two_opens", KcmpPath::kSupervisor}, false, 1, kOneFile},
        // Whether it keeps one, where lseek(2) fails otherwise than
        // ESPIPE, cannot be told.
        DeviceCase{"vcs_lseek", 7, 1, kKernelKcmp, false, 1,
                   "spacequote: cannot check standard input's position" + kNoPermission, each_of(lseek_calls())},
        // A device without a position (lseek(2): ESPIPE) keeps its rule:
        // a tun device not yet attached, whose read fails.
        DeviceCase{"tun", 10, 200, kKernelKcmp, false, 1,
                   "spacequote: standard input: " + std::string(strerror(EBADFD)) + "\n"},
        DeviceCase{"null", 1, 3, kKernelKcmp, false, 0, ""},
        DeviceCase{"full", 1, 7, kKernelKcmp, false, 1,
                   "spacequote: standard output: " + std::string(strerror(ENOSPC)) + "\n"},
        DeviceCase{"zero", 1, 5, kKernelKcmp, true}, DeviceCase{"random", 1, 8, kKernelKcmp, true},
        DeviceCase{"urandom", 1, 9, kKernelKcmp, true}),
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
  // A supervisor of fcntl(2) calls, new for each run, given the test's
  // descriptors of standard input's pipe and of standard output's.
  Supervisor (*supervisor)(int in_pipe, int out_pipe) = nullptr;
  int in_pipe_size = 0, out_pipe_size = 0;  // set before the run (0: as made)
  bool size_put_back = true;                // a refused run leaves input's size as it found it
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
  if ((c.denied != nullptr || c.supervisor != nullptr) && !seccomp_applies()) {
    GTEST_SKIP() << "a seccomp filter set here does not reach the program";
  }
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
  if (c.in_pipe_size != 0) {
    ASSERT_EQ(fcntl(in, F_SETPIPE_SZ, c.in_pipe_size), c.in_pipe_size) << strerror(errno);
  }
  if (c.out_pipe_size != 0) {
    ASSERT_EQ(fcntl(out_fd, F_SETPIPE_SZ, c.out_pipe_size), c.out_pipe_size) << strerror(errno);
  }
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
  const Outcome r = c.supervisor != nullptr ? run_supervised(in, out_fd, fcntl_calls(), c.supervisor(in, out_fd),
                                                             options, testproc::kRunEnds)
                                            : run_on(path, in, out_fd, options, testproc::kRunEnds);
  EXPECT_TRUE(exited_with(r.status, c.code));
  EXPECT_EQ(r.err, c.message);
  if (c.code == 0) {
    EXPECT_TRUE(testproc::read_for(out_holder, 50ms) == reference::filter(input)) << "output";
  } else {
    // (unless putting it back is the call refused)
    if (c.denied != setpipe_sz_back && c.size_put_back) {
      EXPECT_EQ(fcntl(in, F_GETPIPE_SZ), size_before) << "the pipe's size is put back";
    }
    EXPECT_EQ(waiting_on_all(in), input) << "refused before the first read";
  }
}

// The second look at standard output's pipe size, the one after standard
// input's was set, failing: a filter cannot tell it from the first.
Supervisor second_output_pipe_size_fails(int, int) {
  return [looks = std::make_shared<int>(0)](const seccomp_data& call) {
    if (call.args[0] != 1 || call.args[1] != F_GETPIPE_SZ || ++*looks < 2) return Answer{};
    return Answer{false, -1, EPERM};
  };
}

// A pipe resized by another process just before the program's look-th
// look at standard output's pipe size (from 1): the first, the one right
// after standard input's was set, and the one after that.
Supervisor resizing(int look, int pipe, int size) {
  return [looks = std::make_shared<int>(0), look, pipe, size](const seccomp_data& call) {
    if (call.args[0] == 1 && call.args[1] == F_GETPIPE_SZ && ++*looks == look) fcntl(pipe, F_SETPIPE_SZ, size);
    return Answer{};
  };
}
// The program's look-th F_GETPIPE_SZ on stream fd (from 1) failing.
Supervisor failing_look(int fd, int look) {
  return [looks = std::make_shared<int>(0), fd, look](const seccomp_data& call) {
    if (call.args[0] != static_cast<unsigned>(fd) || call.args[1] != F_GETPIPE_SZ || ++*looks != look) return Answer{};
    return Answer{false, -1, EPERM};
  };
}
Supervisor input_read_again_fails(int, int) { return failing_look(0, 2); }
Supervisor output_read_again_fails(int, int) { return failing_look(1, 3); }
Supervisor grown_before_output_is_read(int in_pipe, int) { return resizing(1, in_pipe, 131072); }
Supervisor put_back_before_output_is_read(int in_pipe, int) { return resizing(2, in_pipe, 65536); }
Supervisor output_grown_between_its_readings(int, int out_pipe) { return resizing(3, out_pipe, 131072); }

const std::string kNoPipe = "spacequote: cannot check standard input's pipe" + kNoPermission;
const std::string kPipeResized =
    "spacequote: cannot check standard input's pipe: " + std::string(strerror(EAGAIN)) + "\n";

// Pipes of one page, which a smaller size leaves as they are, and of two
// sizes: one pipe has one size.
INSTANTIATE_TEST_SUITE_P(
    Sizes, FifoNodes,
    testing::Combine(
        testing::Values(
            FifoCase{"two_fifos_one_page", false, FifoEnds::kTwoFifos, 0, "", nullptr, nullptr, 4096, 4096},
            FifoCase{"shifting_two_fifos_one_page", true, FifoEnds::kTwoFifos, 0, "", nullptr, nullptr, 4096, 4096},
            FifoCase{"shifting_two_opens_one_page", true, FifoEnds::kTwoOpens, 1, kOnePipe, nullptr, nullptr, 4096},
            FifoCase{"two_fifos_two_sizes", false, FifoEnds::kTwoFifos, 0, "", nullptr, nullptr, 0, 131072},
            FifoCase{"shifting_two_fifos_two_sizes", true, FifoEnds::kTwoFifos, 0, "", nullptr, nullptr, 131072}),
        testing::Values(KcmpPath{"kcmp", KcmpPath::kKernel})),
    [](const auto& info) { return std::string(std::get<0>(info.param).name); });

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
            // Putting standard input's size back decides nothing.
            FifoCase{"two_fifos_setpipe_sz_back", false, FifoEnds::kTwoFifos, 0, "", setpipe_sz_back},
            FifoCase{"shifting_two_opens_setpipe_sz_back", true, FifoEnds::kTwoOpens, 1, kOnePipe, setpipe_sz_back},
            FifoCase{"two_fifos_fstatfs", false, FifoEnds::kTwoFifos, 1, kNoPipe, fstatfs_stdin},
            FifoCase{"two_anonymous_pipes_fstatfs", false, FifoEnds::kTwoAnonymous, 1, kNoPipe, fstatfs_stdin},
            FifoCase{"two_anonymous_pipes_setpipe_sz", false, FifoEnds::kTwoAnonymous, 0, "", setpipe_sz},
            FifoCase{"two_fifos_second_getpipe_sz_stdout", false, FifoEnds::kTwoFifos, 1,
                     "spacequote: cannot check standard output's pipe" + kNoPermission, nullptr,
                     second_output_pipe_size_fails},
            // Input's size, or output's, read again and failing.
            FifoCase{"two_fifos_input_read_again_fails", false, FifoEnds::kTwoFifos, 1, kNoPipe, nullptr,
                     input_read_again_fails},
            FifoCase{"two_fifos_output_read_again_fails", false, FifoEnds::kTwoFifos, 1,
                     "spacequote: cannot check standard output's pipe" + kNoPermission, nullptr,
                     output_read_again_fails},
            // Resized by another process during the check: untold.
            FifoCase{"shifting_two_opens_grown_before_output_is_read", true, FifoEnds::kTwoOpens, 1, kPipeResized,
                     nullptr, grown_before_output_is_read, 0, 0, false},
            FifoCase{"shifting_two_opens_put_back_before_output_is_read", true, FifoEnds::kTwoOpens, 1, kPipeResized,
                     nullptr, put_back_before_output_is_read},
            FifoCase{"two_fifos_output_grown_between_its_readings", false, FifoEnds::kTwoFifos, 1,
                     "spacequote: cannot check standard output's pipe: " + std::string(strerror(EAGAIN)) + "\n",
                     nullptr, output_grown_between_its_readings},
            // A smaller size refused, a larger one tells.
            FifoCase{"shifting_two_opens_setpipe_sz_smaller", true, FifoEnds::kTwoOpens, 1, kOnePipe,
                     setpipe_sz_smaller},
            FifoCase{"shifting_two_fifos_setpipe_sz_smaller", true, FifoEnds::kTwoFifos, 0, "", setpipe_sz_smaller}),
        testing::Values(KcmpPath{"kcmp", KcmpPath::kKernel})),
    [](const auto& info) { return std::string(std::get<0>(info.param).name); });

// A producer that has filled standard input's pipe, two FIFO nodes: the
// probe cannot shrink the pipe, grows it, and the producer, woken, fills
// the larger pipe before the size is put back, which the kernel then
// refuses. The put-back decides nothing, so the run goes on. Shown by a
// supervisor that holds the put-back until the pipe holds more than its
// first size, and by the producer, blocked on the full pipe, and the
// program, at a lower priority, on one CPU.
struct FullPipeCase {
  const char* name;
  bool hold_put_back;  // else the producer and the program on one CPU
};

void PrintTo(const FullPipeCase& c, std::ostream* os) { *os << c.name; }

class ProducerFillsItsPipe : public testing::TestWithParam<FullPipeCase> {};

int queued(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Whether fd's pipe came to hold more than bytes within a few seconds.
bool holds_more_than(int fd, int bytes) {
  for (int i = 0; i < 500 && queued(fd) <= bytes; ++i) std::this_thread::sleep_for(10ms);
  return queued(fd) > bytes;
}

TEST_P(ProducerFillsItsPipe, ThePutBackDecidesNothing) {
  const FullPipeCase& c = GetParam();
  if (c.hold_put_back && !seccomp_applies()) GTEST_SKIP() << "a seccomp filter set here does not reach the program";
  const std::string p = node_path("full-p"), q = node_path("full-q");
  unlink(p.c_str()), unlink(q.c_str());
  ASSERT_TRUE(mkfifo(p.c_str(), 0600) == 0 && mkfifo(q.c_str(), 0600) == 0) << strerror(errno);
  const Fd in(open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  Fd feed(open(p.c_str(), O_WRONLY | O_CLOEXEC));
  const Fd drain(open(q.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  Fd out(open(q.c_str(), O_WRONLY | O_CLOEXEC));
  unlink(p.c_str()), unlink(q.c_str());
  ASSERT_TRUE(in >= 0 && feed >= 0 && drain >= 0 && out >= 0) << strerror(errno);
  fcntl(in, F_SETFL, 0);
  const int size = fcntl(in, F_GETPIPE_SZ);
  const std::string input = kWaiting + dense_input(1 << 20, 43);
  const std::string expected = reference::filter(input);
  cpu_set_t one{};
  CPU_SET(sched_getcpu(), &one);
  std::atomic<bool> produced = false;
  std::thread producer([&] {
    if (!c.hold_put_back) sched_setaffinity(0, sizeof one, &one);
    write_fully(feed, input);
    feed.reset();
    produced = true;
  });
  std::string got;
  std::thread consumer([&] { testproc::read_until(drain, got, expected.size(), testproc::kRunEnds); });
  EXPECT_TRUE(holds_more_than(in, size - 1)) << "the producer fills the pipe before the run";
  testproc::Options options;
  Outcome r;
  if (c.hold_put_back) {
    r = run_supervised(
        in, out, fcntl_calls(),
        [&](const seccomp_data& call) {
          if (call.args[0] == 0 && call.args[1] == F_SETPIPE_SZ && static_cast<int>(call.args[2]) == size) {
            EXPECT_TRUE(holds_more_than(in, size)) << "the producer fills the grown pipe";
          }
          return Answer{};
        },
        options, 30s);
  } else {
    // At the lowest priority, as a batch job on a loaded machine: the
    // producer, woken, runs before the program's next call. Not under an
    // emulator, where that timing is not the target's, nor with a sanitizer
    // runtime, whose start-up is long: at that priority, on a CPU other
    // builds share, either can starve past the limit.
#ifdef SPACEQUOTE_SANITIZED
    const bool lowest = false;
#else
    const bool lowest = !emulated();
#endif
    options.before_exec = [&one, lowest] {
      if (sched_setaffinity(0, sizeof one, &one) != 0 || (lowest && nice(19) < 0)) _exit(testproc::kSetupFailed);
    };
    r = run_on(in, out, options, testproc::kRunEnds);
  }
  out.reset();  // the consumer sees the end of what was written
  // A refused run leaves the producer blocked: what it writes is taken here.
  char sink[65536];
  while (!produced) {
    if (read(in, sink, sizeof sink) <= 0) break;
  }
  producer.join();
  consumer.join();
  EXPECT_TRUE(exited_with(r.status, 0));
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Fifos, ProducerFillsItsPipe,
                         testing::Values(FullPipeCase{"put_back_held", true}, FullPipeCase{"one_cpu", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Terminals -------------------------------------------------------------------

// A devpts instance of the test's own (root only), whose ptys are numbered
// from 0 whatever the machine has open; it is unmounted when it goes, and
// its ptys stay.
struct DevptsInstance {
  explicit DevptsInstance(const char* name) : dir(node_path(name)) {
    mkdir(dir.c_str(), 0700);
    if (mount("devpts", dir.c_str(), "devpts", 0, "newinstance,ptmxmode=0600,mode=0600") != 0) {
      why = "cannot mount a devpts instance here: "s + strerror(errno);
    }
  }
  ~DevptsInstance() { umount2(dir.c_str(), MNT_DETACH), rmdir(dir.c_str()); }
  DevptsInstance(const DevptsInstance&) = delete;
  DevptsInstance& operator=(const DevptsInstance&) = delete;
  // A new pty's master, unlocked; -1 if there is none.
  int master() const {
    const int fd = open((dir + "/ptmx").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 && unlockpt(fd) != 0) return close(fd), -1;
    return fd;
  }
  std::string dir, why;
};

// A terminal's slave, opened from its master.
int slave_of(int master) { return ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC); }

// An open of /dev/tty for a process whose controlling terminal is slave,
// made in a child of a session of its own and handed back; -1 if not made.
int tty_of(int slave) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  const Fd here(pair[0]), there(pair[1]);
  const pid_t pid = fork();
  if (pid == 0) {
    const int tty = setsid() >= 0 && ioctl(slave, TIOCSCTTY, 0) == 0 ? open("/dev/tty", O_RDWR | O_NOCTTY) : -1;
    if (tty < 0) _exit(1);
    char control[CMSG_SPACE(sizeof(int))] = {};
    char byte = 0;
    iovec one{&byte, 1};
    msghdr m{};
    m.msg_iov = &one, m.msg_iovlen = 1, m.msg_control = control, m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET, c->cmsg_type = SCM_RIGHTS, c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &tty, sizeof tty);
    _exit(sendmsg(there, &m, 0) == 1 ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  char control[CMSG_SPACE(sizeof(int))] = {};
  char byte = 0;
  iovec one{&byte, 1};
  msghdr m{};
  m.msg_iov = &one, m.msg_iovlen = 1, m.msg_control = control, m.msg_controllen = sizeof control;
  if (recvmsg(here, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) != 1 || CMSG_FIRSTHDR(&m) == nullptr) return -1;
  int tty = -1;
  memcpy(&tty, CMSG_DATA(CMSG_FIRSTHDR(&m)), sizeof tty);
  return tty;
}

// Standard input and output on terminals, made by the test. Where the run
// should end, the test types input on typed (a master, in canonical mode)
// and then the end-of-file character; what the program writes is read on
// written where that is given.
struct TerminalEnds {
  int in = -1, out = -1;
  int typed = -1, written = -1;
  std::vector<Fd> owned;
  std::string skip;
};

struct TerminalCase {
  const char* name;
  TerminalEnds (*make)();
  int code;
  std::string message;
  std::vector<Denial> denied = {};  // made to fail with EPERM
  // A supervisor of ioctl(2) calls, given the ends, new for each run.
  Supervisor (*supervisor)(const TerminalEnds& ends) = nullptr;
};

void PrintTo(const TerminalCase& c, std::ostream* os) { *os << c.name; }

// In raw mode, with kWaiting to be read on read_end: what is written to
// one end comes back on the other at once.
void raw_with_waiting(int slave, int other_end, int read_end) {
  termios raw{};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  write_fully(read_end == slave ? other_end : slave, kWaiting);
  std::this_thread::sleep_for(20ms);  // through the line discipline
}

TerminalEnds skipped(const std::string& why) {
  TerminalEnds e;
  e.skip = why;
  return e;
}

// qemu-user does not pass TIOCGDEV on, and the program refuses as it
// cannot tell /dev/tty's terminal; the target's kernel answers the i386
// build's native run.
const char* const kNoTiocgdev = "the emulator does not pass TIOCGDEV on";

// A pty of openpty(3): the master on one stream, the slave through
// /dev/tty on the other, each way round.
TerminalEnds tty_and_its_master(bool tty_in) {
  if (emulated()) return skipped(kNoTiocgdev);
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return skipped("openpty: "s + strerror(errno));
  TerminalEnds e;
  e.owned = owning(master, slave);
  const int tty = tty_of(slave);
  if (tty < 0) return skipped("no /dev/tty for the pty");
  e.owned.emplace_back(tty);
  raw_with_waiting(slave, master, tty_in ? slave : master);
  e.in = tty_in ? tty : master;
  e.out = tty_in ? master : tty;
  return e;
}
TerminalEnds tty_in_its_master_out() { return tty_and_its_master(true); }
TerminalEnds master_in_its_tty_out() { return tty_and_its_master(false); }

// A pty's slave on standard input and the same slave through /dev/tty on
// standard output: one terminal, as an interactive shell's.
TerminalEnds slave_in_its_tty_out() {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return skipped("openpty: "s + strerror(errno));
  TerminalEnds e;
  e.owned = owning(master, slave);
  const int tty = tty_of(slave);
  if (tty < 0) return skipped("no /dev/tty for the pty");
  e.owned.emplace_back(tty);
  e.in = slave, e.out = tty, e.typed = master;
  return e;
}

// Pty number 0 of two devpts instances: one's slave on standard input,
// the other's master on standard output, its slave raw to read the output.
TerminalEnds slave_and_master_of_two_instances() {
  const DevptsInstance a("devpts-a"), b("devpts-b");
  if (!a.why.empty() || !b.why.empty()) return skipped(a.why + b.why);
  TerminalEnds e;
  const int a_master = a.master(), b_master = b.master();
  e.owned = owning(a_master, b_master);
  unsigned a_number = 1, b_number = 1;
  if (ioctl(a_master, TIOCGPTN, &a_number) != 0 || ioctl(b_master, TIOCGPTN, &b_number) != 0 || a_number != 0 ||
      b_number != 0) {
    return skipped("the new instances' first ptys are not both number 0");
  }
  const int a_slave = slave_of(a_master), b_slave = slave_of(b_master);
  e.owned.emplace_back(a_slave), e.owned.emplace_back(b_slave);
  termios raw{};
  tcgetattr(b_slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(b_slave, TCSANOW, &raw);
  e.in = a_slave, e.out = b_master, e.typed = a_master, e.written = b_slave;
  return e;
}

// The pty numbered n of a devpts instance of its own (the ones before it
// closed once it is made); its slave, its master, and a /dev/tty for the
// slave where tty is asked for.
TerminalEnds numbered_pty(unsigned n, bool slave_in, bool tty) {
  if (tty && emulated()) return skipped(kNoTiocgdev);
  const DevptsInstance instance("devpts-n");
  if (!instance.why.empty()) return skipped(instance.why);
  std::vector<Fd> before;
  int master = -1;
  for (unsigned i = 0; i <= n; ++i) {
    master = instance.master();
    if (master < 0) return skipped("pty " + std::to_string(i) + ": " + strerror(errno));
    before.emplace_back(master);
  }
  unsigned number = 0;
  if (ioctl(master, TIOCGPTN, &number) != 0 || number != n)
    return skipped("the pty is not number " + std::to_string(n));
  TerminalEnds e;
  e.owned.push_back(std::move(before.back()));
  const int slave = slave_of(master);
  e.owned.emplace_back(slave);
  int slave_end = slave;
  if (tty) {
    slave_end = tty_of(slave);
    if (slave_end < 0) return skipped("no /dev/tty for the pty");
    e.owned.emplace_back(slave_end);
  }
  raw_with_waiting(slave, master, slave_in ? slave : master);
  e.in = slave_in ? slave_end : master;
  e.out = slave_in ? master : slave_end;
  return e;
}
TerminalEnds slave_and_its_master_own_instance() { return numbered_pty(0, true, false); }
TerminalEnds slave_256_and_its_master() { return numbered_pty(256, true, false); }
TerminalEnds master_256_and_its_tty() { return numbered_pty(256, false, true); }

// A pty's master on standard input, the machine's /dev/console on
// standard output: the console stands for whatever terminal TIOCGDEV
// names.
TerminalEnds master_in_console_out() {
  if (emulated()) return skipped(kNoTiocgdev);
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return skipped("openpty: "s + strerror(errno));
  TerminalEnds e;
  e.owned = owning(master, slave);
  const int console = open("/dev/console", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (console < 0) return skipped("/dev/console: "s + strerror(errno));
  e.owned.emplace_back(console);
  raw_with_waiting(slave, master, master);
  e.in = master, e.out = console;
  return e;
}

// TIOCGDEV on standard output answered with the slave of standard input's
// master, written where the program asked: a console that is that pty's
// slave, as a container's can be. The answer is in the kernel's 32-bit
// encoding of a device number.
Supervisor console_is_the_slave(const TerminalEnds& e) {
  unsigned number = 0;
  ioctl(e.in, TIOCGPTN, &number);
  const auto slave = static_cast<std::uint32_t>(makedev(136 + number / 256, number % 256));
  return [slave](const seccomp_data& call) {
    if (call.args[0] != 1 || static_cast<unsigned>(call.args[1]) != TIOCGDEV) return Answer{};
    Answer a{false, 0, 0, call.args[2]};
    a.out_bytes.assign(reinterpret_cast<const char*>(&slave), sizeof slave);
    return a;
  };
}

class Terminals : public testing::TestWithParam<TerminalCase> {};

TEST_P(Terminals, AMasterIsOneTerminalWithItsOwnSlaveAlone) {
  const TerminalCase& c = GetParam();
  if (!c.denied.empty() && !seccomp_applies()) GTEST_SKIP() << "a seccomp filter set here does not reach the program";
  const TerminalEnds e = c.make();
  if (!e.skip.empty()) GTEST_SKIP() << e.skip;
  ASSERT_TRUE(e.in >= 0 && e.out >= 0) << "setting up: " << strerror(errno);
  if (c.supervisor != nullptr) {
    if (!seccomp_applies()) GTEST_SKIP() << "a seccomp filter set here does not reach the program";
    const Outcome r = run_supervised(e.in, e.out, {SYS_ioctl}, c.supervisor(e), {}, testproc::kRunEnds);
    EXPECT_TRUE(exited_with(r.status, c.code));
    EXPECT_EQ(r.err, c.message);
    return;
  }
  const Fd err(testproc::file_with(""));
  testproc::Options options{.in = e.in, .out = e.out, .err = err};
  if (!c.denied.empty()) options.before_exec = denying(c.denied, EPERM);
  const pid_t pid = spawn_program(options);
  const std::string input = kWaiting;
  if (e.typed >= 0) {
    termios t{};
    tcgetattr(e.typed, &t);
    write_fully(e.typed, input + static_cast<char>(t.c_cc[VEOF]));
  }
  // A run that reads its own output goes on for ever.
  EXPECT_TRUE(exited_with(testproc::wait_exit(pid, testproc::kRunEnds), c.code));
  EXPECT_EQ(testproc::file_content(err), c.message);
  if (e.written >= 0) {
    EXPECT_EQ(testproc::read_for(e.written, 50ms), reference::filter(input));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ptys, Terminals,
    testing::Values(
        // /dev/tty stands for the slave: with its own master, refused.
        TerminalCase{"tty_in_its_master_out", tty_in_its_master_out, 1, kOneTerminal},
        TerminalCase{"master_in_its_tty_out", master_in_its_tty_out, 1, kOneTerminal},
        // and with itself, one terminal, it runs.
        TerminalCase{"slave_in_its_tty_out", slave_in_its_tty_out, 0, ""},
        // A master of one devpts instance and a slave of another with its
        // number are two terminals.
        TerminalCase{"slave_and_master_of_two_instances", slave_and_master_of_two_instances, 0, ""},
        TerminalCase{"slave_and_its_master_own_instance", slave_and_its_master_own_instance, 1, kOneTerminal},
        // Numbers from 256 on, in the minor's upper bits.
        TerminalCase{"slave_256_and_its_master", slave_256_and_its_master, 1, kOneTerminal},
        TerminalCase{"master_256_and_its_tty", master_256_and_its_tty, 1, kOneTerminal},
        // /dev/console stands for its terminal too.
        TerminalCase{"master_in_its_console_out", master_in_console_out, 1, kOneTerminal, {}, console_is_the_slave},
        // Where /dev/tty or a slave's instance cannot be told, refused.
        TerminalCase{"master_in_its_tty_out_tiocgdev",
                     master_in_its_tty_out,
                     1,
                     "spacequote: cannot check standard output's terminal" + kNoPermission,
                     {{SYS_ioctl, 1, static_cast<unsigned>(TIOCGDEV)}}},
        TerminalCase{"slave_and_its_master_own_instance_tiocgptpeer",
                     slave_and_its_master_own_instance,
                     1,
                     "spacequote: cannot check standard output's terminal" + kNoPermission,
                     {{SYS_ioctl, 1, static_cast<unsigned>(TIOCGPTPEER)}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
