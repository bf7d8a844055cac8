#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# A FUSE file system of one file, "f", and two FIFOs, "p" and "q", that
# reports a new inode number every time one of them is looked at, as a file
# system that keeps none may: for the tests that the program tells one open
# file or one pipe from two without trusting those numbers. A FIFO's pipe is
# the kernel's, opened without asking this server. Runs in the foreground
# until unmounted. Usage: shifting_inodes_fs.py DIR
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
        self.data = bytearray()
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
        if path != "/f":
            raise FuseOSError(errno.ENOENT)
        with self.guard:
            return dict(st_mode=stat.S_IFREG | 0o644, st_nlink=1, st_size=len(self.data), st_ino=next(self.numbers),
                        st_atime=now, st_mtime=now, st_ctime=now)

    def readdir(self, path, fh):
        return [".", "..", "f", "p", "q"]

    def open(self, path, flags):
        if path != "/f":
            raise FuseOSError(errno.ENOENT)
        return 0

    def read(self, path, size, offset, fh):
        with self.guard:
            return bytes(self.data[offset:offset + size])

    def write(self, path, data, offset, fh):
        with self.guard:
            if offset > len(self.data):
                self.data.extend(bytes(offset - len(self.data)))
            self.data[offset:offset + len(data)] = data
            return len(data)

    def truncate(self, path, length, fh=None):
        with self.guard:
            del self.data[length:]
            self.data.extend(bytes(length - len(self.data)))


if __name__ == "__main__":
    # use_ino: the numbers above, not the library's own; no caching of
    # attributes, so that every stat asks.
    FUSE(ShiftingInodes(), sys.argv[1], foreground=True, use_ino=True, attr_timeout=0, entry_timeout=0,
         nothreads=True)
