#!/usr/bin/env bash
# Builds everything and runs every test. With --ci: the sanitizer build with warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
preset=default
[ "${1:-}" = "--ci" ] && preset=ci
cmake --workflow --preset "$preset"
