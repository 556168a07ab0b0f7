#!/usr/bin/env bash
# Installs what the emoji catalogue generator (tools/emoji/) and the colour scheme generator
# (tools/palette/) need: rsvg-convert from Debian and the pinned npm packages. Building and testing
# the project never need this; only regenerating the committed data, pictures and licence texts does.
set -euo pipefail
cd "$(dirname "$0")/.."

extra=(
  # emoji generator (not needed to build)
  librsvg2-bin
)
command -v node >/dev/null || extra+=(nodejs)
command -v npm >/dev/null || extra+=(npm)
bash scripts/install-deps.sh "${extra[@]}"
(cd tools/emoji && npm ci --no-audit --no-fund)
(cd tools/palette && npm ci --no-audit --no-fund)
