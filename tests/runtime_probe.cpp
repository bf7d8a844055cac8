// SPDX-License-Identifier: MIT
// LD_PRELOAD library for the program under test: does, inside the
// program's own process, what a library loaded into it may do once the
// program has confined itself, and says on standard error what it saw.
//   PROBE_CPUID=1   makes every CPUID instruction of the process trap
//                   from the moment the library is loaded (x86, where the
//                   kernel and CPU have CPUID faulting), answers each as
//                   the CPU did at load time, and writes "cpuid N" at exit:
//                   how many the program ran; "cpuid untrapped <errno
//                   name>" at load where CPUID cannot be made to trap.
//                   Then "leaf7 N": how many of them asked leaf 7.
//                   PROBE_CPUID=without-avx answers as that CPU without
//                   AVX (leaf 1 ECX bit 28 clear).
//   PROBE_THREAD=1  ends the program's own thread with the exit call once
//                   it has closed standard output, while a thread of the
//                   library runs on and ends the process as the program
//                   would have: exit status 0, or 1 with "thread stuck"
//                   where the program's thread did not end.
//   PROBE_SIGNAL=1  has a thread of the library signal the program's
//                   thread on its first read of standard input, and waits
//                   for the handler to return: "signal handled N".
//                   PROBE_SIGNAL=info installs the handler with SA_SIGINFO,
//                   which returns by another call on some targets (i386:
//                   rt_sigreturn rather than sigreturn).
// The library's threads start before the program confines itself, as any
// library's would, and so are not confined; the program's thread is.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#if defined(__x86_64__) || defined(__i386__)
#include <asm/prctl.h>
#include <cpuid.h>
#include <ucontext.h>
#endif

namespace {

using ReadFn = ssize_t (*)(int, void*, size_t);
using CloseFn = int (*)(int);

ReadFn real_read() {
  static const auto fn = reinterpret_cast<ReadFn>(dlsym(RTLD_NEXT, "read"));
  return fn;
}

// Straight to the descriptor, in a buffer of its own: no allocation, no
// stdio, which the confined program may not get.
void say(const char* what, const char* detail) {
  char line[96];
  const int n = snprintf(line, sizeof line, "%s %s\n", what, detail);
  if (n > 0) {
    static const auto write_real = reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(dlsym(RTLD_NEXT, "write"));
    write_real(2, line, static_cast<size_t>(n));
  }
}
void say(const char* what, long n) {
  char number[24];
  snprintf(number, sizeof number, "%ld", n);
  say(what, number);
}

bool wanted(const char* var) { return getenv(var) != nullptr; }

// ---- CPUID counted ------------------------------------------------------------

#if defined(__x86_64__) || defined(__i386__)
// The leaves a program deciding on vector bodies asks, with their answers
// at load time; any other leaf answers zeros, as one past the CPU's last.
struct Answer {
  unsigned leaf, subleaf, r[4];
};
Answer answers[] = {{0, 0, {}}, {1, 0, {}}, {7, 0, {}}, {7, 1, {}}, {0xd, 0, {}}, {0xd, 1, {}}, {0x80000000, 0, {}}};
volatile long cpuid_count = 0;
volatile long leaf7_count = 0;
bool without_avx = false;

void answer_cpuid(int, siginfo_t*, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  greg_t* g = uc->uc_mcontext.gregs;
#if defined(__x86_64__)
  greg_t& ip = g[REG_RIP];
  greg_t* const regs[4] = {&g[REG_RAX], &g[REG_RBX], &g[REG_RCX], &g[REG_RDX]};
#else
  greg_t& ip = g[REG_EIP];
  greg_t* const regs[4] = {&g[REG_EAX], &g[REG_EBX], &g[REG_ECX], &g[REG_EDX]};
#endif
  const auto* at = reinterpret_cast<const unsigned char*>(ip);
  if (at[0] != 0x0F || at[1] != 0xA2) {
    signal(SIGSEGV, SIG_DFL);  // a fault of another kind: let it end the run
    return;
  }
  const auto leaf = static_cast<unsigned>(*regs[0]);
  const auto subleaf = static_cast<unsigned>(*regs[2]);
  unsigned r[4] = {};
  for (const Answer& a : answers) {
    if (a.leaf == leaf && (a.subleaf == subleaf || (leaf != 7 && leaf != 0xd))) {
      memcpy(r, a.r, sizeof r);
    }
  }
  if (leaf == 1 && without_avx) r[2] &= ~bit_AVX;
  if (leaf == 7) leaf7_count = leaf7_count + 1;
  for (int i = 0; i < 4; ++i) *regs[i] = static_cast<greg_t>(r[i]);
  ip += 2;
  cpuid_count = cpuid_count + 1;
}

void trap_cpuid() {
  without_avx = strcmp(getenv("PROBE_CPUID"), "without-avx") == 0;
  for (Answer& a : answers) {
    __cpuid_count(a.leaf, a.subleaf, a.r[0], a.r[1], a.r[2], a.r[3]);
  }
  struct sigaction sa {};
  sa.sa_sigaction = answer_cpuid;
  sa.sa_flags = SA_SIGINFO;
  sigaction(SIGSEGV, &sa, nullptr);
  if (syscall(SYS_arch_prctl, ARCH_SET_CPUID, 0) != 0) {
    const char* name = strerrorname_np(errno);
    say("cpuid untrapped", name != nullptr ? name : "?");
    signal(SIGSEGV, SIG_DFL);
    cpuid_count = -1;
  }
}
#else
volatile long cpuid_count = -1;
volatile long leaf7_count = 0;
void trap_cpuid() { say("cpuid untrapped", "(not x86)"); }
#endif

// ---- A thread that outlives the program's --------------------------------------

pthread_t program_thread;
int close_result = 0;
int handover[2] = {-1, -1};  // a byte when the program's thread is to end

void* end_the_process(void*) {
  char byte = 0;
  while (real_read()(handover[0], &byte, 1) < 0 && errno == EINTR) {
  }
  timespec until{};
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 10;
  if (pthread_timedjoin_np(program_thread, nullptr, &until) != 0) {
    say("thread", "stuck");
    _exit(1);
  }
  _exit(close_result == 0 ? 0 : 1);
}

// ---- A signal the program's thread takes ------------------------------------------

volatile long signals_handled = 0;
int ask_signal[2] = {-1, -1};
int signal_sent[2] = {-1, -1};
bool signalled = false;

void count_signal(int) { signals_handled = signals_handled + 1; }
void count_signal_with_info(int, siginfo_t*, void*) { signals_handled = signals_handled + 1; }

void* send_signal(void*) {
  char byte = 0;
  while (real_read()(ask_signal[0], &byte, 1) < 0 && errno == EINTR) {
  }
  pthread_kill(program_thread, SIGUSR1);
  write(signal_sent[1], &byte, 1);
  return nullptr;
}

// ---- Set up at load, reported at exit ---------------------------------------------

[[gnu::constructor]] void set_up() {
  program_thread = pthread_self();
  pthread_t t;
  if (wanted("PROBE_THREAD") && pipe(handover) == 0) {
    pthread_create(&t, nullptr, end_the_process, nullptr);
  }
  if (wanted("PROBE_SIGNAL") && pipe(ask_signal) == 0 && pipe(signal_sent) == 0) {
    struct sigaction sa {};
    if (strcmp(getenv("PROBE_SIGNAL"), "info") == 0) {
      sa.sa_sigaction = count_signal_with_info;
      sa.sa_flags = SA_RESTART | SA_SIGINFO;
    } else {
      sa.sa_handler = count_signal;
      sa.sa_flags = SA_RESTART;
    }
    sigaction(SIGUSR1, &sa, nullptr);
    pthread_create(&t, nullptr, send_signal, nullptr);
  }
  // Last, so that nothing of the library's own set-up is counted.
  if (wanted("PROBE_CPUID")) trap_cpuid();
}

[[gnu::destructor]] void report() {
  if (wanted("PROBE_CPUID") && cpuid_count >= 0) {
    say("cpuid", cpuid_count);
    say("leaf7", leaf7_count);
  }
}

}  // namespace

extern "C" ssize_t read(int fd, void* buf, size_t count) {
  if (fd == 0 && ask_signal[1] >= 0 && !signalled) {
    signalled = true;
    const int saved = errno;
    char byte = 1;
    write(ask_signal[1], &byte, 1);
    // Interrupted by the signal, restarted once the handler has returned.
    while (real_read()(signal_sent[0], &byte, 1) < 0 && errno == EINTR) {
    }
    say("signal handled", signals_handled);
    errno = saved;
  }
  return real_read()(fd, buf, count);
}

extern "C" int close(int fd) {
  static const auto next = reinterpret_cast<CloseFn>(dlsym(RTLD_NEXT, "close"));
  const int result = next(fd);
  if (fd == 1 && handover[1] >= 0) {
    close_result = result;
    char byte = 1;
    write(handover[1], &byte, 1);
    // As the C library ends a thread: the exit call, again until it takes.
    for (;;) syscall(SYS_exit, 0);
  }
  return result;
}
