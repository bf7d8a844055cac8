// SPDX-License-Identifier: MIT
#include "block_device.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
// or of the extended major, and are told by sysfs, not by the number.
constexpr unsigned kLoopMajor = 7;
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

// Attribute name of sysfs folder dir, read into text, ended: 0 or the errno.
// An attribute is a file of the folder's own, never a link.
int read_attribute(int dir, const char* name, char* text, std::size_t size) noexcept {
  const Opened file(openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (file.fd() < 0) {
    return errno;
  }
  const ssize_t n = read(file.fd(), text, size - 1);
  if (n < 0) {
    return errno;
  }
  text[n] = '\0';
  return 0;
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

// A number sysfs writes: decimal digits and a line feed.
int read_number(int dir, const char* name, std::uint64_t& value) noexcept {
  char text[32] = {};
  if (const int err = read_attribute(dir, name, text, sizeof text); err != 0) {
    return err;
  }
  const char* at = text;
  return parse_number(at, '\n', value) ? 0 : EINVAL;
}

// A device's number as sysfs writes it, "MAJOR:MINOR".
int read_device_number(int dir, dev_t& dev) noexcept {
  char text[32] = {};
  if (const int err = read_attribute(dir, "dev", text, sizeof text); err != 0) {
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

// Opens device dev's sysfs folder into dir: 0 or the errno. A folder that
// is not on sysfs is not believed (EMEDIUMTYPE): a file system mounted
// over /sys could tell any layout.
int open_sysfs_folder(dev_t dev, int& dir) noexcept {
  char path[64] = {};
  std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u", major(dev), minor(dev));
  dir = openat(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    return errno;
  }
  struct statfs fs {};
  if (fstatfs(dir, &fs) != 0) {
    return errno;
  }
  return static_cast<unsigned long>(fs.f_type) == SYSFS_MAGIC ? 0 : EMEDIUMTYPE;
}

// Where a partition lies on its disk, from its sysfs folder dir: 0 with
// partition false for a device that is none, true with its disk, start
// and size in bytes; or the errno.
int partition_of(int dir, bool& partition, dev_t& disk, std::uint64_t& start, std::uint64_t& size) noexcept {
  char number[32] = {};
  const int err = read_attribute(dir, "partition", number, sizeof number);
  partition = err == 0;
  if (err == ENOENT) {
    return 0;
  }
  if (err != 0) {
    return err;
  }
  std::uint64_t start_sectors = 0;
  std::uint64_t size_sectors = 0;
  if (const int e = read_number(dir, "start", start_sectors); e != 0) {
    return e;
  }
  if (const int e = read_number(dir, "size", size_sectors); e != 0) {
    return e;
  }
  start = sectors(start_sectors);
  size = sectors(size_sectors);
  const Opened parent(openat(dir, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.fd() < 0) {
    return errno;
  }
  return read_device_number(parent.fd(), disk);
}

// Opens loop device dev, met further down a chain, by the name its sysfs
// folder dir gives it under /dev: 0 with fd set, or the errno. A node that
// is not that device is not it (ENXIO).
int open_loop_device(int dir, dev_t dev, int& fd) noexcept {
  char uevent[512] = {};
  if (const int err = read_attribute(dir, "uevent", uevent, sizeof uevent); err != 0) {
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
  for (int depth = 0; depth < kMostLinks; ++depth) {
    link = ChainLink::kDisk;
    int dir_fd = -1;
    const int dir_err = open_sysfs_folder(dev, dir_fd);
    const Opened dir(dir_fd);
    if (dir_err != 0) {
      return dir_err;
    }
    bool partition = false;
    dev_t disk = 0;
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    if (const int err = partition_of(dir.fd(), partition, disk, start, size); err != 0) {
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
    const int open_err = depth == 0 ? 0 : open_loop_device(dir.fd(), dev, loop_fd);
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
