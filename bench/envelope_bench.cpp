// Cost of sealing and opening one envelope of a 200-byte text message, beside the bare OpenSSL
// work the same data needs (one Ed25519 signature or verification and one AES-256-GCM pass). The
// last line gives the envelope's time divided by the bare time, measured by the paired benchmarks
// that alternate the two.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "app/core/crypto_service.h"

using namespace lumavine;

namespace {

struct Fixture {
    CryptoService service;
    Identity sender = service.identity();
    Bytes groupKey = crypto::randomBytes(32);
    Json payload;
    Envelope envelope;
    // The same data the envelope path handles.
    std::string plaintext;
    std::string aad;
    std::string signingText;
    Bytes nonce;
    Bytes sealed;
    Bytes signature;
    Bytes publicKey;

    Fixture() {
        payload = Json::object();
        payload["text"] = std::string(200, 'a');
        payload["createdAt"] = 1700000000000;
        payload["senderName"] = "临时ID-7";
        envelope = service.encryptPayload("group-1", groupKey, sender, 3,
                                          "3f1c2b4a-8d9e-4f60-a1b2-c3d4e5f60718", payload);
        plaintext = compactJson(payload);
        aad = envelope.aad();
        signingText = envelope.signingText();
        nonce = unb64(envelope.nonce);
        sealed = unb64(envelope.ciphertext);
        signature = unb64(envelope.signature);
        publicKey = unb64(sender.publicKey());
    }
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

template <auto Free>
struct Freer {
    void operator()(auto* p) const { Free(p); }
};
template <class T, auto Free>
using Owned = std::unique_ptr<T, Freer<Free>>;
using Pkey = Owned<EVP_PKEY, EVP_PKEY_free>;
using CipherCtx = Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using MdCtx = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;

// One AES-256-GCM pass with a context that is set up anew with key and nonce.
void gcm(EVP_CIPHER_CTX* ctx, bool encrypt, const Fixture& f, std::uint8_t* out,
         const std::uint8_t* in, int inLen, std::uint8_t* tag) {
    int len = 0;
    check(EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, f.groupKey.data(), f.nonce.data(),
                            encrypt ? 1 : 0) == 1,
          "init");
    check(EVP_CipherUpdate(ctx, nullptr, &len, reinterpret_cast<const std::uint8_t*>(f.aad.data()),
                           static_cast<int>(f.aad.size())) == 1,
          "aad");
    check(EVP_CipherUpdate(ctx, out, &len, in, inLen) == 1, "update");
    if (!encrypt) check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1, "tag");
    check(EVP_CipherFinal_ex(ctx, out + len, &len) == 1, "final");
    if (encrypt) check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1, "tag");
}

// The four operations measured. Each is set up once and then run many times.
struct SealEnvelope {
    const Fixture& f = fixture();
    void operator()() const {
        Envelope e = f.service.encryptPayload("group-1", f.groupKey, f.sender, 3,
                                              "3f1c2b4a-8d9e-4f60-a1b2-c3d4e5f60718", f.payload);
        benchmark::DoNotOptimize(e);
    }
};

struct SealPrimitives {
    const Fixture& f = fixture();
    // The signer's key is loaded once, as a long-lived identity holds it.
    Pkey key{EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, f.sender.seed().data(),
                                          f.sender.seed().size())};
    CipherCtx ctx{EVP_CIPHER_CTX_new()};
    mutable Bytes out = Bytes(f.plaintext.size() + 16);
    mutable Bytes sig = Bytes(64);
    void operator()() const {
        gcm(ctx.get(), true, f, out.data(),
            reinterpret_cast<const std::uint8_t*>(f.plaintext.data()),
            static_cast<int>(f.plaintext.size()), out.data() + f.plaintext.size());
        MdCtx md(EVP_MD_CTX_new());
        std::size_t sigLen = sig.size();
        check(EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                  EVP_DigestSign(md.get(), sig.data(), &sigLen,
                                 reinterpret_cast<const std::uint8_t*>(f.signingText.data()),
                                 f.signingText.size()) == 1,
              "sign");
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(sig.data());
    }
};

struct OpenEnvelope {
    const Fixture& f = fixture();
    const std::string publicKey = f.sender.publicKey();
    void operator()() const {
        Json payload = f.service.decrypt(f.envelope, f.groupKey, publicKey, "group-1");
        benchmark::DoNotOptimize(payload);
    }
};

struct OpenPrimitives {
    const Fixture& f = fixture();
    // The sender's key is loaded once as well: the strictest baseline.
    Pkey key{EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, f.publicKey.data(), 32)};
    CipherCtx ctx{EVP_CIPHER_CTX_new()};
    std::size_t ctLen = f.sealed.size() - 16;
    mutable Bytes out = Bytes(ctLen);
    mutable Bytes tag = Bytes(f.sealed.end() - 16, f.sealed.end());
    void operator()() const {
        MdCtx md(EVP_MD_CTX_new());
        check(EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(md.get(), f.signature.data(), f.signature.size(),
                                   reinterpret_cast<const std::uint8_t*>(f.signingText.data()),
                                   f.signingText.size()) == 1,
              "verify");
        gcm(ctx.get(), false, f, out.data(), f.sealed.data(), static_cast<int>(ctLen), tag.data());
        benchmark::DoNotOptimize(out.data());
    }
};

template <class Op>
void BM_Single(benchmark::State& state) {
    const Op op;
    for (auto _ : state) op();
}

double medianOf(std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// Runs the envelope operation and its bare primitives alternately, timing each call, so that
// both meet the same load on the machine; the ratio of the medians is the overhead.
template <class Envelope, class Primitives>
void BM_Paired(benchmark::State& state) {
    const Envelope envelope;
    const Primitives primitives;
    std::vector<double> envelopeUs, primitivesUs;
    auto timed = [](const auto& op, std::vector<double>& into) {
        auto start = std::chrono::steady_clock::now();
        op();
        into.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    };
    bool envelopeFirst = true;
    for (auto _ : state) {
        if (envelopeFirst) timed(envelope, envelopeUs);
        timed(primitives, primitivesUs);
        if (!envelopeFirst) timed(envelope, envelopeUs);
        envelopeFirst = !envelopeFirst;
    }
    double e = medianOf(envelopeUs);
    double p = medianOf(primitivesUs);
    state.counters["envelope_us"] = e;
    state.counters["primitives_us"] = p;
    state.counters["ratio"] = e / p;
}

BENCHMARK(BM_Single<SealEnvelope>)->Name("BM_SealEnvelope")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Single<SealPrimitives>)->Name("BM_SealPrimitives")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Single<OpenEnvelope>)->Name("BM_OpenEnvelope")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Single<OpenPrimitives>)->Name("BM_OpenPrimitives")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Paired<SealEnvelope, SealPrimitives>)
    ->Name("BM_SealPaired")
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);
BENCHMARK(BM_Paired<OpenEnvelope, OpenPrimitives>)
    ->Name("BM_OpenPaired")
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

// Prints as usual and keeps the ratio of each paired benchmark.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, so that the last line stays plain text in logs.
    CollectingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    std::map<std::string, double> ratioOf;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            auto ratio = run.counters.find("ratio");
            if (!run.error_occurred && ratio != run.counters.end()) {
                ratioOf[run.run_name.function_name] = ratio->second;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto ratio = [&](const char* name) {
        auto it = reporter.ratioOf.find(name);
        return it == reporter.ratioOf.end() ? -1.0 : it->second;
    };
    std::printf("envelope overhead vs primitives: seal %.2f open %.2f\n", ratio("BM_SealPaired"),
                ratio("BM_OpenPaired"));
    return 0;
}
