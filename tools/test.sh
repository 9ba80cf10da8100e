#!/usr/bin/env bash
# Installs what is missing, builds the agent and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

./tools/bootstrap.sh

jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1

cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"
