#!/usr/bin/env bash
# Extra checks that ./test.sh runs after the build: short libFuzzer runs built with clang++ and
# AddressSanitizer/UBSan, of the channel decoders (value, method call, reply envelope), of the
# reading of a short invite code's relay answers, of the relay's group, member and group key
# answers, of a page of a group's messages with the outcome of every entry, of voice WAVs, of the
# media records of voice clips (attachments, download answers, sealed files), and of the frames of
# a peer data channel and of the relay's session socket. The seeds in tests/fuzz/corpus/<name> are
# read only; new inputs go to build/fuzz/corpus/<name>.
# Environment: FUZZ_SECONDS (default 20 for the channel codec, 5 for the others; when set, each
# fuzzer runs that long), FUZZ_RUNS (default 2000000).
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang++ >/dev/null 2>&1; then
    echo "test-extra: clang++ not found, fuzzing skipped"
    exit 0
fi

out=build/fuzz

# fuzz NAME SECONDS SOURCES...: builds tests/fuzz/NAME_fuzz.cpp with SOURCES and runs it.
fuzz() {
    local name=$1 seconds=$2
    shift 2
    mkdir -p "$out/corpus/$name"
    echo "test-extra: building the $name fuzzer"
    clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
        -Isrc -Ibuild/dev/generated "tests/fuzz/${name}_fuzz.cpp" "$@" -lcrypto -lz \
        -o "$out/${name}_fuzz"
    echo "test-extra: fuzzing $name for at most $seconds s"
    "$out/${name}_fuzz" -max_total_time="$seconds" -runs="${FUZZ_RUNS:-2000000}" \
        -max_len=4096 -timeout=10 -artifact_prefix="$out/" -rss_limit_mb=2048 -print_final_stats=1 \
        "$out/corpus/$name" "tests/fuzz/corpus/$name" 2>"$out/${name}_fuzz.log" || {
        tail -n 60 "$out/${name}_fuzz.log"
        echo "test-extra: the $name fuzzer found a failure (input saved in build/fuzz/)"
        exit 1
    }
    grep -E "stat::number_of_executed_units|Done" "$out/${name}_fuzz.log" | sed 's/^/test-extra: /'
}

fuzz channel_codec "${FUZZ_SECONDS:-20}" \
    src/channels/channel_value.cpp \
    src/channels/standard_message_codec.cpp \
    src/channels/standard_method_codec.cpp \
    src/app/core/text.cpp \
    src/app/core/bytes.cpp

core=src/app/core
fuzz short_invite "${FUZZ_SECONDS:-5}" \
    $core/short_invite_code.cpp $core/invite.cpp $core/compact_invite.cpp $core/uuid.cpp \
    $core/core_clock.cpp $core/normalize_server.cpp $core/json_util.cpp $core/b64.cpp \
    $core/crypto_primitives.cpp $core/text.cpp $core/bytes.cpp $core/run_settings.cpp

fuzz group_records "${FUZZ_SECONDS:-5}" \
    $core/group.cpp $core/member.cpp $core/wrapped_group_key.cpp $core/json_util.cpp \
    $core/b64.cpp $core/crypto_primitives.cpp $core/text.cpp $core/bytes.cpp

fuzz messages_page "${FUZZ_SECONDS:-5}" \
    src/app/engine/page_reading.cpp \
    $core/envelope.cpp $core/crypto_service.cpp $core/crypto_service_payload.cpp \
    $core/crypto_service_group_keys.cpp $core/alias_state_crypto.cpp $core/crypto_primitives.cpp \
    $core/voice_attachment.cpp $core/identity.cpp $core/encryption_identity.cpp \
    $core/wrapped_group_key.cpp $core/uuid.cpp $core/core_clock.cpp $core/json_util.cpp \
    $core/b64.cpp $core/text.cpp $core/bytes.cpp

fuzz peer_frame "${FUZZ_SECONDS:-5}" \
    src/app/peer/peer_frames.cpp \
    $core/envelope.cpp $core/json_util.cpp $core/b64.cpp $core/text.cpp $core/bytes.cpp \
    $core/uuid.cpp $core/crypto_primitives.cpp

fuzz session_frame "${FUZZ_SECONDS:-5}" \
    src/app/peer/session_frame.cpp $core/json_util.cpp $core/b64.cpp $core/text.cpp $core/bytes.cpp

fuzz voice_wav "${FUZZ_SECONDS:-5}" \
    src/app/voice/voice_wav.cpp src/app/voice/media_wav.cpp $core/text.cpp $core/bytes.cpp

fuzz media_record "${FUZZ_SECONDS:-5}" \
    src/app/voice/media_record.cpp $core/voice_attachment.cpp $core/uuid.cpp $core/core_clock.cpp \
    $core/json_util.cpp $core/b64.cpp $core/crypto_primitives.cpp $core/text.cpp $core/bytes.cpp
