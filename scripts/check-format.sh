#!/usr/bin/env bash
# Fails when a C++ source of the project (src/, tests/, bench/) differs from what clang-format makes
# of it with the repository's .clang-format. Generated files (*.inc) and build/ are left out.
# `scripts/check-format.sh --fix` rewrites the files in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=${CLANG_FORMAT:-clang-format}
mode=(--dry-run --Werror)
[ "${1:-}" = "--fix" ] && mode=(-i)

mapfile -d '' files < <(git ls-files -z --cached --others --exclude-standard -- \
    'src/*.h' 'src/*.cpp' 'tests/*.h' 'tests/*.cpp' 'bench/*.h' 'bench/*.cpp')
[ ${#files[@]} -gt 0 ] || { echo "check-format: no sources found" >&2; exit 1; }

if printf '%s\0' "${files[@]}" | xargs -0 -n 32 -P "$(nproc)" "$clang_format" "${mode[@]}"; then
    echo "check-format: ${#files[@]} files formatted as .clang-format asks"
else
    echo "check-format: files above differ from .clang-format (scripts/check-format.sh --fix)" >&2
    exit 1
fi
