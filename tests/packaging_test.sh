#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks of the installed and packaged program, and of the recipes the
# documentation gives. Usage: packaging_test.sh CHECK SOURCE_DIR BUILD_DIR
set -eu
check=$1
src=$(cd "$2" && pwd)
build=$(cd "$3" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
# Empty, or in a cross build the emulator that runs the target's programs.
run=${SPACEQUOTE_RUN:-}

# N random bytes, a quarter of them spaces and a quarter quotes, in lines.
dense_lines() {
  head -c "$1" /dev/urandom | tr '\000-\377' '[ *64]["*64][\\*32][\n*32][a*32][b*]'
}

# The Debian architecture that an ELF program is built for, read from its
# header: what its package must be labelled.
elf_arch() {
  header=$(readelf -h "$1") || fail "readelf -h $1"
  field() { echo "$header" | sed -n "s/^ *$1: *//p"; }
  class=$(field Class)
  data=$(field Data)
  case $(field Machine) in
  *X86-64) echo amd64 ;;
  *80386) echo i386 ;;
  AArch64) echo arm64 ;;
  ARM) case $(field Flags) in *hard-float*) echo armhf ;; *) echo armel ;; esac ;;
  MIPS*) case $class in ELF64) echo mips64el ;; *) echo mipsel ;; esac ;;
  PowerPC64) case $data in *little*) echo ppc64el ;; *) echo ppc64 ;; esac ;;
  *S/390) echo s390x ;;
  RISC-V) echo riscv64 ;;
  *) echo "unknown: $(field Machine)" ;;
  esac
}

# The package built from the build folder $1 into $2; checks its label
# against its program.
package() {
  (cd "$1" && cpack -G DEB -B "$2" > "$2.log") || { cat "$2.log"; fail "cpack in $1"; }
  deb=$(ls "$2"/spacequote_*.deb)
  dpkg-deb -x "$deb" "$2/root"
  want=$(elf_arch "$2/root/usr/bin/spacequote")
  got=$(dpkg-deb -f "$deb" Architecture)
  [ "$got" = "$want" ] || fail "$deb says Architecture: $got for a program built for $want"
}

# The time stamp of the files in a package.
package_mtime() {
  dpkg-deb --fsys-tarfile "$1" | TZ=UTC tar -tv --full-time -f - ./usr/bin/spacequote |
    awk '{ print $4 " " $5 }' | xargs -I{} date -u -d {} +%s
}

# The bundled example must come out as its committed escaped form.
check_binary() {
  $run "$1" < "$src/examples/arguments.txt" > "$work/out" || fail "$1 exited $?"
  cmp "$work/out" "$src/examples/arguments.escaped" || fail "$1 gave other output"
}

case $check in
install)
  cmake --install "$build" --prefix "$work/prefix" > /dev/null
  [ -x "$work/prefix/bin/spacequote" ] || fail "no bin/spacequote"
  [ -f "$work/prefix/share/man/man1/spacequote.1" ] || fail "no share/man/man1/spacequote.1"
  check_binary "$work/prefix/bin/spacequote"
  ;;
deb)
  package "$build" "$work/pkg"
  for field in Package Version Architecture Maintainer Description Depends; do
    value=$(dpkg-deb -f "$deb" "$field")
    [ -n "$value" ] || fail "empty $field"
    echo "$field: $value" | head -1
  done
  # The target's own libc6, not a cross toolchain's or an arch-qualified
  # one; a sanitizer's runtime brings libraries of its own.
  depends=$(dpkg-deb -f "$deb" Depends)
  case ${SPACEQUOTE_SANITIZE:-} in
  "") echo "$depends" | grep -Eqx 'libc6 \(>= [0-9.]+\)' || fail "Depends is not libc6 (>= V)" ;;
  *) echo "$depends" | grep -Eq '^libc6 \(>= [0-9.]+\)' || fail "Depends does not start with libc6 (>= V)" ;;
  esac
  gzip -t "$work/pkg/root/usr/share/man/man1/spacequote.1.gz" || fail "manual page not gzipped"
  check_binary "$work/pkg/root/usr/bin/spacequote"
  ;;
toolchain)
  # A toolchain file as a distribution or build farm writes one, naming only
  # the compiler and the emulator: the package still says what it is for.
  [ -n "${SPACEQUOTE_CXX:-}" ] || fail "SPACEQUOTE_CXX (the cross compiler) not set"
  cat > "$work/toolchain.cmake" <<EOF2
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER $SPACEQUOTE_CXX)
set(CMAKE_CROSSCOMPILING_EMULATOR $run)
EOF2
  cmake -S "$src" -B "$work/b" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" -DSPACEQUOTE_TESTS=OFF \
    > "$work/b.log" 2>&1 || { cat "$work/b.log"; fail "configure"; }
  cmake --build "$work/b" >> "$work/b.log" 2>&1 || { cat "$work/b.log"; fail "build"; }
  package "$work/b" "$work/pkg"
  echo "Architecture: $got"
  ;;
manlint)
  out=$(mandoc -Tlint -Wwarning "$src/man/spacequote.1" 2>&1) || fail "mandoc: $out"
  [ -z "$out" ] || fail "mandoc: $out"
  ;;
inplace)
  # The manual's idiom: same length, output trailing input, so no byte is
  # overwritten before it is read. Large enough for many blocks.
  dense_lines 3000000 > "$work/f"
  $run "$build/spacequote" < "$work/f" > "$work/expected"
  $run "$build/spacequote" < "$work/f" 1<> "$work/f"
  cmp "$work/f" "$work/expected" || fail "in-place result differs"
  ;;
parallel)
  # Lines processed in parallel and joined in order equal one process's
  # output, since no pair spans a line end.
  dense_lines 4000000 > "$work/in"
  $run "$build/spacequote" < "$work/in" > "$work/one"
  parallel --will-cite --pipe -k --block 256k "$run $build/spacequote" < "$work/in" > "$work/many"
  cmp "$work/one" "$work/many" || fail "parallel output differs"
  ;;
lintian)
  package "$build" "$work/pkg"
  # Errors and warnings fail; informational tags are shown, not counted.
  lintian --fail-on error,warning "$work"/pkg/spacequote_*.deb ||
    fail "lintian"
  ;;
reproducible)
  # Two plain builds of one commit, in two folders and with no
  # SOURCE_DATE_EPOCH, give the same .deb, stamped with the commit's time;
  # without git, the changelog's newest entry gives the time; an explicit
  # SOURCE_DATE_EPOCH wins.
  unset SOURCE_DATE_EPOCH
  copy_tree() {
    mkdir -p "$work/$1"
    (cd "$src" && git ls-files -z | xargs -0 cp --parents -t "$work/$1") || fail "copy of the tree"
  }
  build_tree() {
    cmake -S "$work/$1" -B "$work/$1/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DSPACEQUOTE_TESTS=OFF > "$work/$1.log" || { cat "$work/$1.log"; fail "configure $1"; }
    cmake --build "$work/$1/build" >> "$work/$1.log" || { cat "$work/$1.log"; fail "build $1"; }
    package "$work/$1/build" "$work/$1/pkg"
  }
  for tree in a long-folder-b; do
    copy_tree $tree
    cp -a "$src/.git" "$work/$tree/.git" || fail "copy of .git"
    build_tree $tree
  done
  cmp "$work"/a/pkg/spacequote_*.deb "$work"/long-folder-b/pkg/spacequote_*.deb ||
    fail "two builds of one tree give different packages"
  commit_time=$(git -C "$src" log -1 --format=%ct)
  [ "$(package_mtime "$work"/a/pkg/spacequote_*.deb)" = "$commit_time" ] || fail "files not stamped with the commit's time"
  copy_tree no-git
  build_tree no-git
  changelog_time=$(date -d "$(sed -n 's/^ -- .*>  //p' "$src/docs/changelog" | head -1)" +%s)
  [ "$(package_mtime "$work"/no-git/pkg/spacequote_*.deb)" = "$changelog_time" ] ||
    fail "without git, files not stamped with the changelog's time"
  (cd "$work/a/build" && SOURCE_DATE_EPOCH=1234567890 cpack -G DEB -B "$work/a/explicit" > "$work/explicit.log") ||
    { cat "$work/explicit.log"; fail "cpack with SOURCE_DATE_EPOCH"; }
  [ "$(package_mtime "$work"/a/explicit/spacequote_*.deb)" = 1234567890 ] || fail "SOURCE_DATE_EPOCH not taken"
  ;;
ssh)
  # The documented multi-machine recipe, with this machine reached over ssh
  # twice (an OpenSSH server on 127.0.0.1 with throw-away keys, all in
  # $work) and once directly.
  sshd=/usr/sbin/sshd
  [ -x "$sshd" ] || fail "no $sshd (openssh-server)"
  ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$work/client_key"
  cp "$work/client_key.pub" "$work/authorized_keys"
  port=$(perl -MIO::Socket::INET -e 'print IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1:0")->sockport')
  cat > "$work/sshd_config" <<EOF2
ListenAddress 127.0.0.1
Port $port
HostKey $work/host_key
AuthorizedKeysFile $work/authorized_keys
PidFile $work/sshd.pid
StrictModes no
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PermitRootLogin prohibit-password
LogLevel ERROR
EOF2
  cat > "$work/ssh_config" <<EOF2
Host sq-a sq-b
  HostName 127.0.0.1
  Port $port
  User $(id -un)
  IdentityFile $work/client_key
  IdentitiesOnly yes
  UserKnownHostsFile $work/known_hosts
  StrictHostKeyChecking no
  BatchMode yes
  LogLevel ERROR
EOF2
  if [ "$(id -u)" -eq 0 ]; then
    # As root, sshd wants its privilege separation directory, /run/sshd: it
    # gets one on a private /run in a mount namespace of its own.
    unshare --mount true 2>/dev/null || { echo "skipped: root without mount namespaces cannot run sshd here"; exit 0; }
    # shellcheck disable=SC2016  # $0 and $@ are the inner shell's
    unshare --mount sh -c 'mount -t tmpfs none /run && mkdir -m 755 /run/sshd && exec "$0" "$@"' \
      "$sshd" -D -e -f "$work/sshd_config" 2> "$work/sshd.log" &
  else
    "$sshd" -D -e -f "$work/sshd_config" 2> "$work/sshd.log" &  # no privilege separation needed
  fi
  trap 'status=$?; [ -s "$work/sshd.pid" ] && kill "$(cat "$work/sshd.pid")"; wait; rm -rf "$work"; exit $status' EXIT
  tries=0
  until ssh -F "$work/ssh_config" sq-a true 2>/dev/null; do
    tries=$((tries + 1))
    [ $tries -lt 50 ] || { cat "$work/sshd.log" >&2; fail "sshd did not come up on 127.0.0.1:$port"; }
    sleep 0.2
  done
  dense_lines 4000000 > "$work/in"
  $run "$build/spacequote" < "$work/in" > "$work/one"
  parallel --will-cite --pipe -k --block 256k --joblog "$work/jobs" --ssh "ssh -F $work/ssh_config" \
    --sshlogin 2/sq-a,2/sq-b,: "$run $build/spacequote" < "$work/in" > "$work/many"
  cmp "$work/one" "$work/many" || fail "output over ssh differs"
  for host in sq-a sq-b :; do
    awk -v h="$host" 'NR > 1 && $2 == h' "$work/jobs" | grep -q . || fail "no job ran on $host"
  done
  ;;
*)
  fail "unknown check $check"
  ;;
esac
echo "ok: $check"
