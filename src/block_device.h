// SPDX-License-Identifier: MIT
// Where the bytes of a block device lie: a partition on its disk, a loop
// device in the file or disk it stands on, followed down to the file or
// whole disk at the end of that chain, as the kernel tells it (sysfs and
// LOOP_GET_STATUS64). Asked before confinement: it opens files, and the
// seccomp filter and Landlock, set up after, never see these calls.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace spacequote {

// A stretch of one file or whole disk: what holds the bytes, and where
// they lie in it.
struct Extent {
  static constexpr std::uint64_t kUnbounded = UINT64_MAX;
  enum class Holder { kFile, kDisk };
  Holder holder = Holder::kFile;
  dev_t dev = 0;                   // kFile: the file system's device (st_dev); kDisk: the disk's own number
  ino_t ino = 0;                   // kFile: the file's inode number
  std::uint64_t begin = 0;         // the first byte, counted from the holder's start
  std::uint64_t end = kUnbounded;  // one past the last byte that can be reached
};

// The whole of a regular file, or of a disk by its number.
Extent whole_file(dev_t dev, ino_t ino) noexcept;
Extent whole_disk(dev_t rdev) noexcept;

bool same_holder(const Extent& a, const Extent& b) noexcept;

// Whether the chain below can lead from block device rdev to a regular
// file: only a loop device, or a partition of one, which is of the loop
// major or the extended major, can stand on one. Any other device is a
// disk or its partition, and against a file needs no sysfs.
bool may_stand_on_file(dev_t rdev) noexcept;

// Where on the holder the byte at position pos of a stream over e lies.
std::uint64_t byte_at(const Extent& e, off_t pos) noexcept;

// The question of the chain that went unanswered: where a device lies on
// its disk (sysfs), or what a loop device stands on (LOOP_GET_STATUS64,
// and the open of a loop device further down).
enum class ChainLink { kDisk, kBackingFile };

// For block device fd, whose device number is rdev: 0 with where set to
// its bytes on what holds them, or the errno with link set. Every failure
// counts, ENXIO from a loop device too: an unbound device reads as empty,
// but a filter that says so hides the file behind a bound one. Sysfs is
// read from /sys alone, every folder and attribute on its one mount (EXDEV
// where one is not, EMEDIUMTYPE where /sys is not sysfs).
int resolve_block_device(int fd, dev_t rdev, Extent& where, ChainLink& link) noexcept;

}  // namespace spacequote
