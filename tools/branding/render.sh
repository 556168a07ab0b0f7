#!/bin/sh
# Renders the app logo drawn in assets/branding/lumavine.svg (the desktop icon) to the picture the
# screens show, assets/branding/app_logo.png (512 px: sharp up to 76 logical pixels at a scale of
# 6). The output is committed; run this after changing the drawing. Needs rsvg-convert
# (scripts/install-generator-deps.sh installs it).
set -eu
cd "$(dirname "$0")/../.."
rsvg-convert --width 512 --height 512 assets/branding/lumavine.svg -o assets/branding/app_logo.png
