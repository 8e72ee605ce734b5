#!/usr/bin/env bash
# Sets up the machine, builds the programs and runs the daemon once against
# a copy of the sample node configuration in examples/, showing what it
# prints and the log it writes in its spool directory.
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"

node=$(mktemp -d)
trap 'rm -rf "$node"' EXIT
cp -R examples/. "$node/"
export VORNSYSRC="$node/vorn.rc"   # the system configuration file
export VORNUSRRC=uucp.rc            # the user configuration, beside it

echo
echo "== Sample node 'alpha' in $node"
ls "$node"

echo
echo "== vornlink -? (usage, exit code 4)"
set +e
build/bin/vornlink -?
echo "exit code $?"

echo
echo "== vornlink -x 2 -s any (one master run at debug level 2)"
build/bin/vornlink -x 2 -s any
code=$?
set -e
echo "exit code $code"

echo
echo "== $node/spool/vornlink.log"
cat "$node/spool/vornlink.log"
