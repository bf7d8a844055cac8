#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks of the program installed by CMake, and of the recipes the
# documentation gives. Usage: recipe_test.sh CHECK SOURCE_DIR BUILD_DIR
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
valgrind)
  # memcheck on the release build: a short input and one of several MiB,
  # each exact, with no error. The program leaves its system-call filter
  # out under valgrind, whose own calls it would refuse.
  printf 'say "hi" to "all"\n' > "$work/short"
  dense_lines 6000000 > "$work/long"
  for input in short long; do
    valgrind --quiet --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
      "$build/spacequote" < "$work/$input" > "$work/$input.out" 2> "$work/$input.err" ||
      fail "valgrind on the $input input exited $?: $(cat "$work/$input.err")"
    ! grep -q '^==[0-9]*==' "$work/$input.err" || fail "memcheck on the $input input: $(cat "$work/$input.err")"
    ! grep -q '^spacequote:' "$work/$input.err" || fail "on the $input input: $(cat "$work/$input.err")"
    LC_ALL=C perl -0777 -pe 's/ "/\\"/g' < "$work/$input" > "$work/$input.expected"
    cmp "$work/$input.out" "$work/$input.expected" || fail "output under valgrind differs on the $input input"
  done
  ;;
*)
  fail "unknown check $check"
  ;;
esac
echo "ok: $check"
