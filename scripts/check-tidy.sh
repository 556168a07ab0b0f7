#!/usr/bin/env bash
# Runs clang-tidy with the repository's .clang-tidy over the project's own sources (src/, tests/)
# in the dev build's compile_commands.json; every finding is an error. Run it after configuring
# (./test.sh does, after the build). Generated sources in build/ are left out; the benchmarks are
# compiled by the dev build but not checked.
# Environment: CLANG_TIDY (default clang-tidy-22: it has the coroutine checks and, unlike older
# ones, skips system headers, several times faster),
# TIDY_JOBS (default: the number of cores), BUILD_DIR (default build/dev).
# Arguments, if any, narrow the files to paths below the repository that start with them (regular
# expressions, e.g. src/app/secrets/ or 'tests/app/(async|secrets)/').
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

clang_tidy=${CLANG_TIDY:-clang-tidy-22}
runner=run-clang-tidy-${clang_tidy#clang-tidy-}
build=${BUILD_DIR:-build/dev}
command -v "$clang_tidy" >/dev/null || { echo "check-tidy: $clang_tidy not found" >&2; exit 1; }
command -v "$runner" >/dev/null || runner=run-clang-tidy
[ -f "$build/compile_commands.json" ] || {
    echo "check-tidy: no $build/compile_commands.json (configure first)" >&2
    exit 1
}

files=("$root/(src|tests)/")
[ $# -gt 0 ] && files=("${@/#/$root/}")

start=$SECONDS
# g++ takes -fcoroutines, clang does not: say nothing of it. The emoji table is a constant
# expression longer than clang's default evaluation limit.
if "$runner" -quiet -clang-tidy-binary "$(command -v "$clang_tidy")" -p "$build" \
    -j "${TIDY_JOBS:-$(nproc)}" -extra-arg=-Wno-unused-command-line-argument \
    -extra-arg=-fconstexpr-steps=100000000 \
    "${files[@]}" >"$build/clang-tidy.log" 2>&1; then
    echo "check-tidy: no findings ($((SECONDS - start)) s)"
else
    grep -E "(warning|error): " "$build/clang-tidy.log" | sort -u >&2 || cat "$build/clang-tidy.log" >&2
    echo "check-tidy: findings above (full log: $build/clang-tidy.log, $((SECONDS - start)) s)" >&2
    exit 1
fi
