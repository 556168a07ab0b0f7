#!/usr/bin/env bash
# Builds everything with the `dev` preset (Debug, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs every test. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"

bash scripts/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev
if [ -x scripts/test-extra.sh ]; then bash scripts/test-extra.sh; fi
ctest --preset dev
