#!/usr/bin/env bash
# Renders both overlay layouts for a few typical cases into docs/*.png (BUILD_DIR defaults to build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake -S . -B "$build" >/dev/null
cmake --build "$build" --target korvanta_core -j "$(nproc)"
c++ -std=c++20 -O2 -Isource docs/render_examples.cpp "$build/libkorvanta_core.a" \
  $(pkg-config --cflags --libs gstreamer-1.0 gstreamer-app-1.0 srt cairo libpng) -o "$build/render_examples"
"$build/render_examples" docs
