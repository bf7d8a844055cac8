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
  # shellcheck disable=SC2086
  clang-tidy -p "$build" --quiet $program_sources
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
