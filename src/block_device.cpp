// SPDX-License-Identifier: MIT
#include "block_device.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

// openat2(2) has one number on every architecture; C libraries older than
// the kernel may not name it.
#ifndef SYS_openat2
#define SYS_openat2 437
#endif

namespace spacequote {

Extent whole_file(dev_t dev, ino_t ino) noexcept { return {Extent::Holder::kFile, dev, ino}; }
Extent whole_disk(dev_t rdev) noexcept { return {Extent::Holder::kDisk, rdev, 0}; }

bool same_holder(const Extent& a, const Extent& b) noexcept {
  return a.holder == b.holder && a.dev == b.dev && (a.holder == Extent::Holder::kDisk || a.ino == b.ino);
}

namespace {

// Sums and products of offsets that do not wrap: past the largest they
// stand for no end at all, which only ever joins ranges.
std::uint64_t plus(std::uint64_t a, std::uint64_t b) noexcept {
  return a > Extent::kUnbounded - b ? Extent::kUnbounded : a + b;
}

}  // namespace

std::uint64_t byte_at(const Extent& e, off_t pos) noexcept { return plus(e.begin, static_cast<std::uint64_t>(pos)); }

namespace {

// Loop devices are the loop driver's major; their partitions are of it too
// or of the extended major, and are told by sysfs, not by the number. Any
// other disk's partitions are of its own major or the extended one.
constexpr unsigned kLoopMajor = 7;
constexpr unsigned kExtendedMajor = 259;

}  // namespace

bool may_stand_on_file(dev_t rdev) noexcept { return major(rdev) == kLoopMajor || major(rdev) == kExtendedMajor; }

namespace {

// Partitions and loop devices stacked deeper than this are not followed:
// the kernel itself refuses a loop device over one of its own chain.
constexpr int kMostLinks = 16;
constexpr std::uint64_t kSectorBytes = 512;

// A descriptor closed when it goes.
class Opened {
 public:
  explicit Opened(int fd) noexcept : fd_(fd) {}
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
  ~Opened() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

std::uint64_t sectors(std::uint64_t n) noexcept {
  return n > Extent::kUnbounded / kSectorBytes ? Extent::kUnbounded : n * kSectorBytes;
}

// A decimal number at text, digits alone, ended by stop: true with value
// set and text moved past stop.
bool parse_number(const char*& text, char stop, std::uint64_t& value) noexcept {
  if (*text < '0' || *text > '9') {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != stop) {
    return false;
  }
  text = end + 1;
  return true;
}

// The one sysfs a chain is read from: /sys as this process sees it, a
// container's own mount of it too. Every folder and attribute is opened
// from it without crossing a mount: a bind mount over a device's folder or
// over one of its attributes, which root can make in a mount namespace of
// its own, would tell another layout, and sysfs's own type would not show
// it.
class Sysfs {
 public:
  Sysfs(const Sysfs&) = delete;
  Sysfs& operator=(const Sysfs&) = delete;
  Sysfs() noexcept = default;
  ~Sysfs() {
    for (const int fd : {blocks_, sys_}) {
      if (fd >= 0) {
        close(fd);
      }
    }
  }

  // Opens /sys, which must be sysfs (EMEDIUMTYPE: a file system mounted
  // there could tell any layout), and its folder of block devices: 0 or
  // the errno.
  int open() noexcept {
    sys_ = openat(AT_FDCWD, "/sys", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (sys_ < 0) {
      return errno;
    }
    if (const int err = open_at(sys_, "dev/block", O_PATH | O_DIRECTORY, blocks_); err != 0) {
      return err;
    }
    struct statfs fs {};
    if (fstatfs(blocks_, &fs) != 0) {
      return errno;
    }
    return static_cast<unsigned long>(fs.f_type) == SYSFS_MAGIC ? 0 : EMEDIUMTYPE;
  }

  // The folder of block devices, by number ("MAJOR:MINOR").
  int blocks() const noexcept { return blocks_; }

  // Opens path from dir, a folder opened here, with flags, on /sys's own
  // mount: 0 with fd set, or the errno (EXDEV: on another mount). openat2(2)
  // refuses to cross a mount anywhere on the way; where it is missing
  // (ENOSYS) or refused (EPERM, as a seccomp filter would), the mount of
  // what was opened is compared with /sys's, and the callers tie a folder
  // to its device by its "dev", which a link followed through another
  // mount would change.
  int open_at(int dir, const char* path, int flags, int& fd) noexcept {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags) | O_CLOEXEC;
    how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
    fd = static_cast<int>(syscall(SYS_openat2, dir, path, &how, sizeof how));
    if (fd >= 0) {
      return 0;
    }
    if (errno != ENOSYS && errno != EPERM) {
      return errno;
    }
    fd = openat(dir, path, flags | O_CLOEXEC);
    if (fd < 0) {
      return errno;
    }
    if (sys_mount_ < 0) {
      if (const int err = mount_of(sys_, sys_mount_); err != 0) {
        return err;
      }
    }
    long long mount = -1;
    if (const int err = mount_of(fd, mount); err != 0) {
      return err;
    }
    return mount == sys_mount_ ? 0 : EXDEV;
  }

 private:
  // The mount ID of what fd is open on: statx(2), or where it does not
  // tell (missing, refused, or a kernel before 5.8), the mnt_id line of
  // the descriptor's fdinfo, believed from procfs alone. 0 or the errno.
  // No mount has ID 0: an emulator that passes the kernel's mask on but
  // not the field leaves it so, and every open would pass for /sys's.
  static int mount_of(int fd, long long& mount) noexcept {
    struct statx sx {};
    if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) == 0 &&
        (sx.stx_mask & STATX_MNT_ID) != 0 && sx.stx_mnt_id != 0) {
      mount = static_cast<long long>(sx.stx_mnt_id);
      return 0;
    }
    const Opened folder(openat(AT_FDCWD, "/proc/self/fdinfo", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd() < 0) {
      return errno;
    }
    struct statfs fs {};
    if (fstatfs(folder.fd(), &fs) != 0) {
      return errno;
    }
    if (static_cast<unsigned long>(fs.f_type) != PROC_SUPER_MAGIC) {
      return EMEDIUMTYPE;
    }
    char name[16] = {};
    std::snprintf(name, sizeof name, "%d", fd);
    const Opened info(openat(folder.fd(), name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (info.fd() < 0) {
      return errno;
    }
    char text[1024] = {};
    const ssize_t n = read(info.fd(), text, sizeof text - 1);
    if (n < 0) {
      return errno;
    }
    text[n] = '\0';
    const char* line = std::strstr(text, "\nmnt_id:\t");
    if (line == nullptr) {
      return ENODATA;
    }
    const char* at = line + std::strlen("\nmnt_id:\t");
    std::uint64_t value = 0;
    if (!parse_number(at, '\n', value) || value > LLONG_MAX) {
      return EINVAL;
    }
    mount = static_cast<long long>(value);
    return 0;
  }

  int sys_ = -1;
  int blocks_ = -1;
  long long sys_mount_ = -1;  // asked only where openat2(2) is not
};

// Attribute name of sysfs folder dir, read into text, ended: 0 or the errno.
// An attribute is a file of the folder's own, never a link.
int read_attribute(Sysfs& sysfs, int dir, const char* name, char* text, std::size_t size) noexcept {
  int fd = -1;
  const int err = sysfs.open_at(dir, name, O_RDONLY | O_NOFOLLOW, fd);
  const Opened file(fd);
  if (err != 0) {
    return err;
  }
  const ssize_t n = read(file.fd(), text, size - 1);
  if (n < 0) {
    return errno;
  }
  text[n] = '\0';
  return 0;
}

// A number sysfs writes: decimal digits and a line feed.
int read_number(Sysfs& sysfs, int dir, const char* name, std::uint64_t& value) noexcept {
  char text[32] = {};
  if (const int err = read_attribute(sysfs, dir, name, text, sizeof text); err != 0) {
    return err;
  }
  const char* at = text;
  return parse_number(at, '\n', value) ? 0 : EINVAL;
}

// A device's number as sysfs writes it, "MAJOR:MINOR".
int read_device_number(Sysfs& sysfs, int dir, dev_t& dev) noexcept {
  char text[32] = {};
  if (const int err = read_attribute(sysfs, dir, "dev", text, sizeof text); err != 0) {
    return err;
  }
  const char* at = text;
  std::uint64_t major_number = 0;
  std::uint64_t minor_number = 0;
  if (!parse_number(at, ':', major_number) || !parse_number(at, '\n', minor_number) || major_number > UINT32_MAX ||
      minor_number > UINT32_MAX) {
    return EINVAL;
  }
  dev = makedev(static_cast<unsigned>(major_number), static_cast<unsigned>(minor_number));
  return 0;
}

// Opens device dev's sysfs folder into dir: 0 or the errno. The folder
// must be that device's by its own "dev" (ENXIO if not).
int open_sysfs_folder(Sysfs& sysfs, dev_t dev, int& dir) noexcept {
  char name[32] = {};
  std::snprintf(name, sizeof name, "%u:%u", major(dev), minor(dev));
  if (const int err = sysfs.open_at(sysfs.blocks(), name, O_RDONLY | O_DIRECTORY, dir); err != 0) {
    return err;
  }
  dev_t own = 0;
  if (const int err = read_device_number(sysfs, dir, own); err != 0) {
    return err;
  }
  return own == dev ? 0 : ENXIO;
}

// Where a partition lies on its disk, from its sysfs folder dir: 0 with
// partition false for a device that is none, true with its disk, start
// and size in bytes; or the errno.
int partition_of(Sysfs& sysfs, int dir, bool& partition, dev_t& disk, std::uint64_t& start,
                 std::uint64_t& size) noexcept {
  char number[32] = {};
  const int err = read_attribute(sysfs, dir, "partition", number, sizeof number);
  partition = err == 0;
  if (err == ENOENT) {
    return 0;
  }
  if (err != 0) {
    return err;
  }
  std::uint64_t start_sectors = 0;
  std::uint64_t size_sectors = 0;
  if (const int e = read_number(sysfs, dir, "start", start_sectors); e != 0) {
    return e;
  }
  if (const int e = read_number(sysfs, dir, "size", size_sectors); e != 0) {
    return e;
  }
  start = sectors(start_sectors);
  size = sectors(size_sectors);
  int parent_fd = -1;
  const int parent_err = sysfs.open_at(dir, "..", O_RDONLY | O_DIRECTORY, parent_fd);
  const Opened parent(parent_fd);
  if (parent_err != 0) {
    return parent_err;
  }
  return read_device_number(sysfs, parent.fd(), disk);
}

// Opens loop device dev, met further down a chain, by the name its sysfs
// folder dir gives it under /dev: 0 with fd set, or the errno. A node that
// is not that device is not it (ENXIO).
int open_loop_device(Sysfs& sysfs, int dir, dev_t dev, int& fd) noexcept {
  char uevent[512] = {};
  if (const int err = read_attribute(sysfs, dir, "uevent", uevent, sizeof uevent); err != 0) {
    return err;
  }
  const char* name = std::strstr(uevent, "DEVNAME=");
  if (name == nullptr || (name != uevent && name[-1] != '\n')) {
    return ENOENT;
  }
  name += std::strlen("DEVNAME=");
  const std::size_t length = std::strcspn(name, "\n");
  char path[300] = {};
  if (length == 0 || length >= sizeof path - std::strlen("/dev/")) {
    return ENOENT;
  }
  std::snprintf(path, sizeof path, "/dev/%.*s", static_cast<int>(length), name);
  fd = openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return errno;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    return errno;
  }
  return S_ISBLK(st.st_mode) && st.st_rdev == dev ? 0 : ENXIO;
}

// The kernel's encoding of a device number in loop_info64.
dev_t kernel_device(std::uint64_t encoded) noexcept {
  return makedev(static_cast<unsigned>((encoded & 0xfff00) >> 8),
                 static_cast<unsigned>((encoded & 0xff) | ((encoded >> 12) & 0xfff00)));
}

}  // namespace

int resolve_block_device(int fd, dev_t rdev, Extent& where, ChainLink& link) noexcept {
  // The device under look, and the stretch of it the stream reaches.
  dev_t dev = rdev;
  std::uint64_t begin = 0;
  std::uint64_t end = Extent::kUnbounded;
  link = ChainLink::kDisk;
  Sysfs sysfs;
  if (const int err = sysfs.open(); err != 0) {
    return err;
  }
  for (int depth = 0; depth < kMostLinks; ++depth) {
    link = ChainLink::kDisk;
    int dir_fd = -1;
    const int dir_err = open_sysfs_folder(sysfs, dev, dir_fd);
    const Opened dir(dir_fd);
    if (dir_err != 0) {
      return dir_err;
    }
    bool partition = false;
    dev_t disk = 0;
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    if (const int err = partition_of(sysfs, dir.fd(), partition, disk, start, size); err != 0) {
      return err;
    }
    if (partition) {
      end = plus(start, end < size ? end : size);
      begin = plus(start, begin);
      dev = disk;
      continue;
    }
    if (major(dev) != kLoopMajor) {
      where = whole_disk(dev);
      where.begin = begin;
      where.end = end;
      return 0;
    }
    link = ChainLink::kBackingFile;
    int loop_fd = -1;
    // The stream's own device is asked through the stream; one further down
    // through a new open of it.
    const int open_err = depth == 0 ? 0 : open_loop_device(sysfs, dir.fd(), dev, loop_fd);
    const Opened loop(loop_fd);
    if (open_err != 0) {
      return open_err;
    }
    loop_info64 info{};
    if (ioctl(depth == 0 ? fd : loop.fd(), LOOP_GET_STATUS64, &info) != 0) {
      return errno;
    }
    // A size limit of 0 is none: the device reaches to the file's end.
    const std::uint64_t limit = info.lo_sizelimit != 0 ? info.lo_sizelimit : Extent::kUnbounded;
    end = plus(info.lo_offset, end < limit ? end : limit);
    begin = plus(info.lo_offset, begin);
    // Over a block device the backing node's own number is that device's;
    // a regular file has none.
    if (info.lo_rdevice != 0) {
      dev = kernel_device(info.lo_rdevice);
      continue;
    }
    where = whole_file(kernel_device(info.lo_device), static_cast<ino_t>(info.lo_inode));
    where.begin = begin;
    where.end = end;
    return 0;
  }
  return ELOOP;
}

}  // namespace spacequote
