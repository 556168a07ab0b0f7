#!/usr/bin/env bash
# Extra checks that ./test.sh runs after the build: a short libFuzzer run of the channel decoders
# (value, method call, reply envelope) built with clang++ and AddressSanitizer/UBSan. The seeds in
# tests/fuzz/corpus/channel_codec are read only; new inputs go to build/fuzz/corpus.
# Environment: FUZZ_SECONDS (default 20), FUZZ_RUNS (default 2000000).
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang++ >/dev/null 2>&1; then
    echo "test-extra: clang++ not found, channel codec fuzzing skipped"
    exit 0
fi

out=build/fuzz
mkdir -p "$out/corpus/channel_codec"
sources=(
    tests/fuzz/channel_codec_fuzz.cpp
    src/channels/channel_value.cpp
    src/channels/standard_message_codec.cpp
    src/channels/standard_method_codec.cpp
    src/app/core/text.cpp
    src/app/core/bytes.cpp
)
echo "test-extra: building the channel codec fuzzer"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -Isrc "${sources[@]}" -lcrypto -o "$out/channel_codec_fuzz"

echo "test-extra: fuzzing the channel codec for at most ${FUZZ_SECONDS:-20} s"
"$out/channel_codec_fuzz" -max_total_time="${FUZZ_SECONDS:-20}" -runs="${FUZZ_RUNS:-2000000}" \
    -max_len=4096 -timeout=10 -artifact_prefix="$out/" -rss_limit_mb=2048 -print_final_stats=1 \
    "$out/corpus/channel_codec" tests/fuzz/corpus/channel_codec 2>"$out/channel_codec_fuzz.log" || {
    tail -n 60 "$out/channel_codec_fuzz.log"
    echo "test-extra: the channel codec fuzzer found a failure (input saved in build/fuzz/)"
    exit 1
}
grep -E "stat::number_of_executed_units|Done" "$out/channel_codec_fuzz.log" | sed 's/^/test-extra: /'
