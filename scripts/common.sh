# SPDX-License-Identifier: MIT
# Shared by the scripts in this folder; sourced, not run.

cd "$(dirname "$0")/.." || exit 1

# Installs whichever of the named Debian packages are missing. Run as another
# user than root, prints the install command instead and stops.
ensure_packages() {
  missing=""
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null | grep -q '^ii'; then
      missing="$missing $pkg"
    fi
  done
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages. Install them as root with:" >&2
    echo "  apt-get install -y --no-install-recommends$missing" >&2
    exit 1
  fi
  echo "Installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086  # one word per package
  apt-get install -y -qq --no-install-recommends $missing
}

# What building and testing the program needs.
BUILD_PACKAGES="cmake ninja-build g++ valgrind"
TEST_PACKAGES="libgtest-dev libgmock-dev qemu-user binutils dpkg-dev file mandoc parallel perl git
  openssh-server openssh-client valgrind python3-fusepy"
# Cross builds for every other Debian release architecture (riscv64 from
# Debian 13 on), each with its toolchain file cmake/<arch>.cmake, run under
# qemu-user; GoogleTest is built for them from googletest's sources.
CROSS_TARGETS="arm64 armel armhf i386 mips64el mipsel ppc64el riscv64 s390x"
CROSS_PACKAGES="g++-aarch64-linux-gnu g++-arm-linux-gnueabi g++-arm-linux-gnueabihf g++-i686-linux-gnu
  g++-mips64el-linux-gnuabi64 g++-mipsel-linux-gnu g++-powerpc64le-linux-gnu g++-riscv64-linux-gnu
  g++-s390x-linux-gnu qemu-user googletest"
# Emulated CPUs for the targets whose vector unit is chosen at run time,
# each as CPU:BODY: the whole suite runs on each, and the dispatch must pick
# that body there; with the unit, and without it, where the baseline body
# must still be chosen.
QEMU_CPUS_armhf="cortex-a15:neon cortex-a15,neon=off:word"
QEMU_CPUS_i386="max:avx2 coreduo:sse2 pentium3:word"
QEMU_CPUS_s390x="max:zvector max,vx=off,vxeh=off,vxeh2=off:word"
QEMU_CPUS_riscv64="rv64,v=true,vext_spec=v1.0:rvv rv64,v=false:word"
# Packages as distributions build and check them (scripts/package).
PACKAGE_PACKAGES="build-essential debhelper dpkg-dev lintian sbuild mmdebstrap uidmap autopkgtest piuparts blhc rpm rpmlint
  libgtest-dev"
# Cross .debs (scripts/package cross), each built by sbuild --host.
DEB_CROSS_ARCHES="arm64 armel armhf i386 mips64el mipsel ppc64el riscv64 s390x"
# The sanitizer build, the fuzzer and the static checks.
CHECK_PACKAGES="clang libclang-rt-14-dev clang-tidy clang-format cppcheck"

configure_and_build() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  cmake --build build
}
