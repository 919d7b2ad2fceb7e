#!/usr/bin/env bash
# Runs the end-to-end tests against the server binary of $TAVREL_BUILD_DIR.
set -uo pipefail
cd "$(dirname "$0")"
: "${TAVREL_BUILD_DIR:?set TAVREL_BUILD_DIR to a build folder}"
export TAVREL_BUILD_DIR
/usr/bin/python3 -m pytest -q -p no:cacheprovider "$@" .
rc=$?
# pytest exits 5 when it collected no test; that is not a failure here.
if [ $rc -eq 5 ]; then echo "0 passed, 0 failed"; exit 0; fi
exit $rc
