#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build, then the unit tests
# and the hostile-peer test again under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh
jobs=$(nproc)

# The include graph: no cycle between modules, no include of a higher layer.
python3 .ci/check_includes.py

# The manual pages: mandoc finds no warning.
mandoc -T lint -W warning man/*.[0-9]

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_WERROR=ON
cmake --build build -j"$jobs"
# clang-tidy's bugprone checks, on the build's compile commands.
bash .ci/tidy.sh build "$jobs"
# The systemd units as installed (skipped, saying so, without systemd-analyze).
bash packaging/verify-units.sh build
(cd build && ctest --output-on-failure -j"$jobs" --timeout 300)

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON -DVORN_WERROR=ON
cmake --build build-asan -j"$jobs"
(cd build-asan && ctest --output-on-failure -j"$jobs" --timeout 600 -L 'unit|hostile')
