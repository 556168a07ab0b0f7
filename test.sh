#!/usr/bin/env bash
# Checks the formatting and the QML (qmllint), builds everything with the `dev` preset (Debug,
# AddressSanitizer, UndefinedBehaviorSanitizer), runs clang-tidy over the build's sources (beside the
# later steps, on the cores they leave idle) and runs every test, then builds the end-to-end and
# screen tests with the `release` preset and runs them again there (a test that passes only at the
# sanitized build's speed waits for time, not for the state it needs), then builds the relay's tests
# with the `tsan` preset (ThreadSanitizer: the relay runs one event loop per thread over shared
# state) and runs them. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"

# step NAME COMMAND...: runs the command and says how long it took, so that a slow run shows where.
step() {
    local name=$1 start=$SECONDS
    shift
    "$@"
    echo "test.sh: $name took $((SECONDS - start)) s"
}

step "installing dependencies" bash scripts/install-deps.sh
step "the format check" bash scripts/check-format.sh
cmake --preset dev >/dev/null
# qmllint over every QML file (the screens, their tests and fixtures; settings in .qmllint.ini) needs
# only the QML modules' generated type descriptions, not the build.
step "qmllint" cmake --build --preset dev --target all_qmllint
step "the dev build" cmake --build --preset dev
# clang-tidy needs only the sources and the dev build's compile commands, and no step after this one
# writes either. It runs beside them at the lowest priority: the builds take the cores first, and it
# fills those that the tests, the fuzzers and the end of each build leave idle (a job takes about
# half a gigabyte). Its result is waited for at the end.
tidy_log=build/dev/check-tidy.out
tidy_start=$SECONDS
# Its own process group (set -m), so that a failing step can stop all of it; not its own session,
# where the kernel's per-session scheduling groups would give it half the machine despite nice.
set -m
nice -n 19 bash scripts/check-tidy.sh >"$tidy_log" 2>&1 &
tidy_pid=$!
set +m
trap 'kill -- -"$tidy_pid" 2>/dev/null || true' EXIT
if [ -x scripts/test-extra.sh ]; then step "the fuzz build and runs" bash scripts/test-extra.sh; fi
step "the dev tests" ctest --preset dev
cmake --preset release >/dev/null
step "the release build" cmake --build --preset release-suite
step "the release tests" ctest --preset release-suite
cmake --preset tsan >/dev/null
step "the tsan build" cmake --build --preset tsan
step "the tsan tests" ctest --preset tsan
wait_for_tidy() {
    local status=0
    wait "$tidy_pid" || status=$?
    cat "$tidy_log"
    return "$status"
}
step "the rest of clang-tidy (it started $((SECONDS - tidy_start)) s ago)" wait_for_tidy
trap - EXIT
echo "test.sh: all passed in $SECONDS s"
