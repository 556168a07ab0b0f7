// Cost of sealing and opening one envelope of a 200-byte text message, beside the bare OpenSSL
// work the same data needs (one Ed25519 signature or verification and one AES-256-GCM pass). The
// last line gives the envelope's time divided by the bare time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <memory>
#include <stdexcept>
#include <string>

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

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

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

void BM_SealEnvelope(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        Envelope e = f.service.encryptPayload("group-1", f.groupKey, f.sender, 3,
                                              "3f1c2b4a-8d9e-4f60-a1b2-c3d4e5f60718", f.payload);
        benchmark::DoNotOptimize(e);
    }
}

void BM_SealPrimitives(benchmark::State& state) {
    const Fixture& f = fixture();
    // The signer's key is loaded once, as a long-lived identity holds it.
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, f.sender.seed().data(), f.sender.seed().size()));
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    Bytes out(f.plaintext.size() + 16);
    Bytes sig(64);
    for (auto _ : state) {
        gcm(ctx.get(), true, f, out.data(),
            reinterpret_cast<const std::uint8_t*>(f.plaintext.data()),
            static_cast<int>(f.plaintext.size()), out.data() + f.plaintext.size());
        std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
        std::size_t sigLen = sig.size();
        check(EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                  EVP_DigestSign(md.get(), sig.data(), &sigLen,
                                 reinterpret_cast<const std::uint8_t*>(f.signingText.data()),
                                 f.signingText.size()) == 1,
              "sign");
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(sig.data());
    }
}

void BM_OpenEnvelope(benchmark::State& state) {
    const Fixture& f = fixture();
    const std::string publicKey = f.sender.publicKey();
    for (auto _ : state) {
        Json payload = f.service.decrypt(f.envelope, f.groupKey, publicKey, "group-1");
        benchmark::DoNotOptimize(payload);
    }
}

void BM_OpenPrimitives(benchmark::State& state) {
    const Fixture& f = fixture();
    // The sender's key is loaded once as well: the strictest baseline.
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, f.publicKey.data(), 32));
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    const std::size_t ctLen = f.sealed.size() - 16;
    Bytes out(ctLen);
    Bytes tag(f.sealed.end() - 16, f.sealed.end());
    for (auto _ : state) {
        std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
        check(EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(md.get(), f.signature.data(), f.signature.size(),
                                   reinterpret_cast<const std::uint8_t*>(f.signingText.data()),
                                   f.signingText.size()) == 1,
              "verify");
        gcm(ctx.get(), false, f, out.data(), f.sealed.data(), static_cast<int>(ctLen), tag.data());
        benchmark::DoNotOptimize(out.data());
    }
}

// Repeated, and compared by the median CPU time, so that other load on the machine disturbs the
// ratio as little as possible.
#define ENVELOPE_BENCHMARK(fn) \
    BENCHMARK(fn)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true)
ENVELOPE_BENCHMARK(BM_SealEnvelope);
ENVELOPE_BENCHMARK(BM_SealPrimitives);
ENVELOPE_BENCHMARK(BM_OpenEnvelope);
ENVELOPE_BENCHMARK(BM_OpenPrimitives);

// Prints as usual and keeps the CPU time per iteration of each benchmark (the median when runs
// are repeated).
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> timeOf;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const std::string& name = run.run_name.function_name;
            if (median || (run.run_type == Run::RT_Iteration && !medians_.count(name))) {
                timeOf[name] = run.GetAdjustedCPUTime();
                if (median) medians_.insert(name);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

private:
    std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto ratio = [&](const char* envelope, const char* primitives) {
        auto e = reporter.timeOf.find(envelope);
        auto p = reporter.timeOf.find(primitives);
        if (e == reporter.timeOf.end() || p == reporter.timeOf.end() || p->second <= 0) return -1.0;
        return e->second / p->second;
    };
    std::printf("envelope overhead vs primitives: seal %.2f open %.2f\n",
                ratio("BM_SealEnvelope", "BM_SealPrimitives"),
                ratio("BM_OpenEnvelope", "BM_OpenPrimitives"));
    return 0;
}
