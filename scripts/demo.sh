#!/usr/bin/env bash
# Builds the tool, makes a sample QV-6210 firmware image and downloads it to the simulated drive.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target fwdl fwimage
mkdir -p demo
build/bin/fwimage make --model QV-6210 --version 1.10 -o demo/qv6210.bin
build/bin/fwimage info demo/qv6210.bin
# FWDL_DEMO_SIM=QV-6210,realtime shows the steps at the drive's own pace.
exec build/bin/fwdl --sim="${FWDL_DEMO_SIM:-QV-6210}" 2 demo/qv6210.bin -S "$@"
