#!/bin/sh
# SPDX-License-Identifier: MIT
# Static checks, run as tests. Usage: lint.sh CHECK SOURCE_DIR BUILD_DIR
set -eu
check=$1
src=$(cd "$2" && pwd)
build=$(cd "$3" && pwd)
cd "$src"
program_sources=$(find src -name '*.cpp' | sort)

case $check in
format)
  # shellcheck disable=SC2046
  clang-format --dry-run --Werror $(find src tests bench -name '*.cpp' -o -name '*.h' | sort)
  ;;
tidy)
  # The sources this build compiles: a body for another target's vector
  # unit is checked by that target's build, with its own flags.
  built=$(sed -n 's|^ *"file": "'"$src"'/\(src/[^"]*\.cpp\)",*$|\1|p' "$build/compile_commands.json" | sort -u)
  [ -n "$built" ] || { echo "no sources of src/ in $build/compile_commands.json" >&2; exit 1; }
  # One unit a process, as many at once as there are cores: the whole tree
  # in the time of its longest unit where the cores are there.
  # shellcheck disable=SC2086
  printf '%s\n' $built | xargs -P "$(nproc)" -n 1 clang-tidy -p "$build" --quiet
  ;;
cppcheck)
  # shellcheck disable=SC2086
  cppcheck --std=c++20 --language=c++ --enable=warning,style,performance,portability \
    --error-exitcode=1 --inline-suppr --quiet -I src $program_sources
  ;;
*)
  echo "unknown check $check" >&2
  exit 2
  ;;
esac
echo "ok: $check"
