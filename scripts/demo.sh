#!/usr/bin/env bash
# Builds korvanta and runs it on a local default: a test pattern pipeline.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target korvanta >/dev/null
./build/korvanta examples/demo.pipeline 127.0.0.1 4000
