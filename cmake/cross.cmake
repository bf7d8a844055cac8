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
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${SPACEQUOTE_QEMU_ARCH} -L /usr/${SPACEQUOTE_TRIPLET})
