#!/usr/bin/env bash
# Extra checks that ./test.sh runs after the build: short libFuzzer runs, built with the `fuzz`
# preset (clang, AddressSanitizer and UBSan; tests/fuzz/CMakeLists.txt names the libraries each
# links), of the channel decoders (value, method call, reply envelope), of the reading of a short
# invite code's relay answers, of the relay's group, member and group key answers, of a page of a
# group's messages with the outcome of every entry, of voice WAVs, of the media records of voice
# clips (attachments, download answers, sealed files), and of the frames of a peer data channel and
# of the relay's session socket. Every tests/fuzz/NAME_fuzz.cpp runs. The seeds in
# tests/fuzz/corpus/NAME are read only; new inputs go to build/fuzz/corpus/NAME.
# Environment: FUZZ_SECONDS (default 20 for the channel codec, 5 for the others; when set, each
# fuzzer runs that long), FUZZ_RUNS (default 2000000).
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang++ >/dev/null 2>&1; then
    echo "test-extra: clang++ not found, fuzzing skipped"
    exit 0
fi

out=build/fuzz
echo "test-extra: building the fuzzers"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

# fuzz NAME SECONDS: runs build/fuzz/NAME_fuzz over its seeds.
fuzz() {
    local name=$1 seconds=$2
    mkdir -p "$out/corpus/$name"
    echo "test-extra: fuzzing $name for at most $seconds s"
    "$out/${name}_fuzz" -max_total_time="$seconds" -runs="${FUZZ_RUNS:-2000000}" \
        -max_len=4096 -timeout=10 -artifact_prefix="$out/" -rss_limit_mb=2048 -print_final_stats=1 \
        "$out/corpus/$name" "tests/fuzz/corpus/$name" 2>"$out/${name}_fuzz.log" || {
        tail -n 60 "$out/${name}_fuzz.log"
        echo "test-extra: the $name fuzzer found a failure (input saved in build/fuzz/)"
        exit 1
    }
    grep -E "stat::number_of_executed_units|Done" "$out/${name}_fuzz.log" | sed "s/^/test-extra: $name: /"
}

# The fuzzers run side by side, one process each; a failure of any fails the run.
pids=()
for source in tests/fuzz/*_fuzz.cpp; do
    name=$(basename "$source" _fuzz.cpp)
    if [ "$name" = channel_codec ]; then
        fuzz "$name" "${FUZZ_SECONDS:-20}" &
    else
        fuzz "$name" "${FUZZ_SECONDS:-5}" &
    fi
    pids+=("$!")
done
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
exit "$failed"
