#!/bin/sh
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
  (cd "$build" && cpack -G DEB -B "$work/pkg" > "$work/cpack.log") || { cat "$work/cpack.log"; fail "cpack"; }
  deb=$(ls "$work"/pkg/spacequote_*.deb)
  for field in Package Version Maintainer Description Depends; do
    value=$(dpkg-deb -f "$deb" "$field")
    [ -n "$value" ] || fail "empty $field"
    echo "$field: $value" | head -1
  done
  dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "Depends lacks libc6"
  dpkg-deb -x "$deb" "$work/root"
  gzip -t "$work/root/usr/share/man/man1/spacequote.1.gz" || fail "manual page not gzipped"
  check_binary "$work/root/usr/bin/spacequote"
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
*)
  fail "unknown check $check"
  ;;
esac
echo "ok: $check"
