#!/usr/bin/env bash
# Compile-only checks of the sources, in parallel: clang-format over every C++ file of src/,
# tests/ and tools/ (the root .clang-format), and clang-tidy over src/ (the root .clang-tidy)
# with the compile commands of a configured build directory, the release one by default.
# Fails naming each file that is not formatted or has a finding.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir=${1:-$root/build/release}
jobs=$(nproc)

if [[ ! -f $build_dir/compile_commands.json ]]; then
  echo "no compile_commands.json in $build_dir: configure that build first" >&2
  exit 2
fi

status=0
echo "clang-format:"
if ! git ls-files -z '*.cpp' '*.h' | xargs -0 -P "$jobs" -n 16 clang-format-14 --dry-run --Werror; then
  echo "clang-format: files above are not formatted (run clang-format-14 -i on them)" >&2
  status=1
fi

echo "clang-tidy over src/:"
if ! run-clang-tidy-14 -quiet -p "$build_dir" -j "$jobs" "^$root/src/" >"$build_dir/clang-tidy.log" 2>&1; then
  grep -E '(warning|error):' "$build_dir/clang-tidy.log" | sort -u >&2 || cat "$build_dir/clang-tidy.log" >&2
  echo "clang-tidy: findings above (whole log in $build_dir/clang-tidy.log)" >&2
  status=1
fi
exit $status
