#!/bin/bash
# The test command: installs what the tests need when it runs as root (otherwise names the
# apt-get line), then configures, builds and runs every test in the optimised build.
# usage: scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
cmake --workflow --preset release
