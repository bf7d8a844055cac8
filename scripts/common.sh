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

# As ensure_packages, for packages that bring a system service (sshd, which
# the ssh recipe test starts on a port of its own and stops again): the
# service is kept from starting, now and at the next boot. Left alone,
# openssh-server's scripts enable sshd for every boot (a link in
# multi-user.target.wants and S01ssh links in /etc/rc?.d) and start it; on
# a machine that runs systemd it would be listening on port 22 once the
# install is done. During the install, a policy-rc.d that answers 101
# (action forbidden) stops the start, by invoke-rc.d or, under systemd, by
# deb-systemd-invoke, which both ask it; the links for the next boot are
# made all the same, so the service is disabled afterwards. A package that
# was installed already is left as it was.
ensure_packages_not_started() {
  missing=""
  for pkg in "$@"; do
    dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null | grep -q '^ii' || missing="$missing $pkg"
  done
  [ -z "$missing" ] && return 0
  # shellcheck disable=SC2086  # one word per package
  [ "$(id -u)" -eq 0 ] || ensure_packages $missing  # prints the command and stops
  policy=/usr/sbin/policy-rc.d
  [ ! -e "$policy" ] || mv "$policy" "$policy.spacequote-saved"
  trap 'restore_policy' EXIT INT TERM
  printf '#!/bin/sh\n# spacequote scripts/common.sh: no service starts during this install.\nexit 101\n' > "$policy"
  chmod 755 "$policy"
  # shellcheck disable=SC2086
  ensure_packages $missing
  restore_policy
  trap - EXIT INT TERM
  # update-rc.d disables a service's init script links and, through
  # systemctl where there is one or on its own where not, its systemd unit.
  for pkg in $missing; do
    for script in $(dpkg-query -L "$pkg" | sed -n 's|^/etc/init\.d/||p'); do
      update-rc.d "$script" disable > /dev/null 2>&1 || true
    done
  done
}

restore_policy() {
  rm -f /usr/sbin/policy-rc.d
  [ ! -e /usr/sbin/policy-rc.d.spacequote-saved ] || mv /usr/sbin/policy-rc.d.spacequote-saved /usr/sbin/policy-rc.d
}

# What building the program needs (scripts/demo), and what testing it needs
# besides: the libraries of the test suite; valgrind, whose header lets the
# program leave its system-call filter out under valgrind and which runs
# the memcheck recipe; qemu-user for the emulated CPUs and cross builds;
# the tools of the recipe tests. openssh-server, for the ssh recipe, is
# installed by ensure_packages_not_started, which keeps sshd from starting.
BUILD_PACKAGES="cmake ninja-build g++"
SUITE_PACKAGES="libgtest-dev valgrind dpkg-dev"
TEST_PACKAGES="libgmock-dev qemu-user binutils file mandoc parallel perl git openssh-client python3-fusepy"
SERVICE_PACKAGES="openssh-server"
# Cross builds for every other Debian release architecture (riscv64 from
# Debian 13 on), each with its toolchain file cmake/<arch>.cmake, run under
# qemu-user, and each packaged by sbuild --host (scripts/package cross);
# GoogleTest is built for them from googletest's sources.
CROSS_TARGETS="arm64 armel armhf i386 mips64el mipsel ppc64el riscv64 s390x"
CROSS_PACKAGES="g++-aarch64-linux-gnu g++-arm-linux-gnueabi g++-arm-linux-gnueabihf g++-i686-linux-gnu
  g++-mips64el-linux-gnuabi64 g++-mipsel-linux-gnu g++-powerpc64le-linux-gnu g++-riscv64-linux-gnu
  g++-s390x-linux-gnu googletest"
# The static checks, which scripts/check --quick runs too; the sanitizer
# build and the fuzzer.
LINT_PACKAGES="clang-tidy clang-format cppcheck"
CHECK_PACKAGES="clang libclang-rt-14-dev $LINT_PACKAGES"
# Packages as distributions build and check them (scripts/package), with
# BUILD_PACKAGES and SUITE_PACKAGES.
PACKAGE_PACKAGES="build-essential debhelper lintian sbuild mmdebstrap uidmap autopkgtest piuparts blhc rpm rpmlint"

# Emulated CPUs for a cross target whose vector unit is chosen at run time,
# each as CPU:BODY: the whole suite runs on each, and the dispatch must pick
# that body there; with the unit, and without it, where the baseline body
# must still be chosen. Nothing for the other targets.
qemu_cpus() {
  case $1 in
  armhf) echo "cortex-a15:neon cortex-a15,neon=off:word" ;;
  i386) echo "max:avx2 coreduo:sse2 pentium3:word" ;;
  s390x) echo "max:zvector max,vx=off,vxeh=off,vxeh2=off:word" ;;
  riscv64) echo "rv64,v=true,vext_spec=v1.0:rvv rv64,v=false:word" ;;
  esac
}

configure_and_build() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  cmake --build build
}
