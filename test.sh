#!/usr/bin/env bash
# Checks the formatting, builds everything with the `dev` preset (Debug, AddressSanitizer,
# UndefinedBehaviorSanitizer), runs clang-tidy over the build's sources and runs every test, then
# builds the end-to-end and screen tests with the `release` preset and runs them again there (a test
# that passes only at the sanitized build's speed waits for time, not for the state it needs), then
# builds the relay's tests with the `tsan` preset (ThreadSanitizer: the relay runs one event loop
# per thread over shared state) and runs them. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"

bash scripts/install-deps.sh
bash scripts/check-format.sh
cmake --preset dev >/dev/null
cmake --build --preset dev
bash scripts/check-tidy.sh
if [ -x scripts/test-extra.sh ]; then bash scripts/test-extra.sh; fi
ctest --preset dev
cmake --preset release >/dev/null
cmake --build --preset release-suite
ctest --preset release-suite
cmake --preset tsan >/dev/null
cmake --build --preset tsan
ctest --preset tsan
