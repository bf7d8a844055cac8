# SPDX-License-Identifier: MIT
# cmake -DCMAKE_TOOLCHAIN_FILE=cmake/s390x.cmake: Debian s390x, big-endian.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(SPACEQUOTE_TRIPLET s390x-linux-gnu)
set(SPACEQUOTE_QEMU_ARCH s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
