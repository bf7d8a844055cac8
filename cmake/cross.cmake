# SPDX-License-Identifier: MIT
# Shared by the cross toolchain files: Debian's cross g++ for the triplet
# SPACEQUOTE_TRIPLET, its libraries under /usr/<triplet>, and qemu-user to
# run what is built for the target, tests included.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${SPACEQUOTE_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${SPACEQUOTE_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# -L gives the emulated loader the target's root, but the loader still
# reads the build machine's /etc/ld.so.cache, which names that machine's
# own multilib copies (the i386 libc6 under /usr/lib32 that amd64 machines
# often have): a libc of another build than the loader, which hangs every
# child after fork(2). The library path keeps the target's libraries first.
set(CMAKE_CROSSCOMPILING_EMULATOR
  qemu-${SPACEQUOTE_QEMU_ARCH} -L /usr/${SPACEQUOTE_TRIPLET} -E LD_LIBRARY_PATH=/usr/${SPACEQUOTE_TRIPLET}/lib)
