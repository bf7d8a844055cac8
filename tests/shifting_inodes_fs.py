#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# A FUSE file system of one file, "f", and two FIFOs, "p" and "q", that
# reports a new inode number every time one of them is looked at, as a file
# system that keeps none may: for the tests that the program tells one open
# file or one pipe from two without trusting those numbers. A FIFO's pipe is
# the kernel's, opened without asking this server. A second file, "n", is
# opened non-seekable (FOPEN_NONSEEKABLE), as a server of streams opens
# its files: lseek(2) on it fails with ESPIPE. Runs in the foreground until
# unmounted. Usage: shifting_inodes_fs.py DIR
import errno
import itertools
import stat
import sys
import threading
import time

try:
    from fusepy import FUSE, FuseOSError, Operations  # as Debian names it
except ImportError:
    from fuse import FUSE, FuseOSError, Operations


class ShiftingInodes(Operations):
    def __init__(self):
        self.data = {"/f": bytearray(), "/n": bytearray()}
        self.numbers = itertools.count(1000)
        self.guard = threading.Lock()

    def getattr(self, path, fh=None):
        now = time.time()
        if path == "/":
            return dict(st_mode=stat.S_IFDIR | 0o755, st_nlink=2, st_ino=1, st_atime=now, st_mtime=now, st_ctime=now)
        if path in ("/p", "/q"):
            with self.guard:
                return dict(st_mode=stat.S_IFIFO | 0o644, st_nlink=1, st_size=0, st_ino=next(self.numbers),
                            st_atime=now, st_mtime=now, st_ctime=now)
        if path not in self.data:
            raise FuseOSError(errno.ENOENT)
        with self.guard:
            number = next(self.numbers) if path == "/f" else 2
            return dict(st_mode=stat.S_IFREG | 0o644, st_nlink=1, st_size=len(self.data[path]), st_ino=number,
                        st_atime=now, st_mtime=now, st_ctime=now)

    def readdir(self, path, fh):
        return [".", "..", "f", "n", "p", "q"]

    def open(self, path, info):
        if path not in self.data:
            raise FuseOSError(errno.ENOENT)
        info.nonseekable = path == "/n"
        return 0

    def read(self, path, size, offset, info):
        with self.guard:
            return bytes(self.data[path][offset:offset + size])

    def write(self, path, data, offset, info):
        with self.guard:
            held = self.data[path]
            if offset > len(held):
                held.extend(bytes(offset - len(held)))
            held[offset:offset + len(data)] = data
            return len(data)

    def truncate(self, path, length, info=None):
        with self.guard:
            held = self.data[path]
            del held[length:]
            held.extend(bytes(length - len(held)))


if __name__ == "__main__":
    # use_ino: the numbers above, not the library's own; no caching of
    # attributes, so that every stat asks; raw_fi: open() sets the flags.
    FUSE(ShiftingInodes(), sys.argv[1], foreground=True, use_ino=True, attr_timeout=0, entry_timeout=0,
         nothreads=True, raw_fi=True)
