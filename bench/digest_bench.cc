// Throughput of the hot digests over 8 KiB blocks: MD5, SHA-1 and SHA-256
// (bytes per second as reported by the framework), plus an HMAC-SHA256 of
// a small message, the shape of a transaction signature.
#include <benchmark/benchmark.h>
#include <omu/hmacsha.h>
#include <omu/md5.h>
#include <omu/sha1.h>
#include <omu/sha2.h>

#include <vector>

namespace {

constexpr size_t kBlock = 8192;

std::vector<unsigned char> block() {
    std::vector<unsigned char> b(kBlock);
    for (size_t i = 0; i < b.size(); i++) {
        b[i] = (unsigned char)(i * 131 + 7);
    }
    return b;
}

// Digests one block into out[N] per iteration; `once` runs one whole
// digest of the block.
template <size_t N, typename F>
void digest_blocks(benchmark::State &state, F once) {
    auto b = block();
    unsigned char out[N];
    for (auto _ : state) {
        once(b.data(), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBlock);
}

void BM_md5(benchmark::State &state) {
    digest_blocks<16>(state, [](const unsigned char *b, unsigned char *out) {
        omu_md5_t c;
        omu_md5_init(&c);
        omu_md5_update(&c, b, kBlock);
        omu_md5_final(&c, out);
    });
}
BENCHMARK(BM_md5);

void BM_sha1(benchmark::State &state) {
    digest_blocks<20>(state, [](const unsigned char *b, unsigned char *out) {
        omu_sha1_t c;
        omu_sha1_init(&c);
        omu_sha1_update(&c, b, kBlock);
        omu_sha1_final(&c, out);
    });
}
BENCHMARK(BM_sha1);

void BM_sha256(benchmark::State &state) {
    digest_blocks<32>(state, [](const unsigned char *b, unsigned char *out) {
        omu_sha256_t c;
        omu_sha256_init(&c);
        omu_sha256_update(&c, b, kBlock);
        omu_sha256_final(out, &c);
    });
}
BENCHMARK(BM_sha256);

void BM_sha512(benchmark::State &state) {
    digest_blocks<64>(state, [](const unsigned char *b, unsigned char *out) {
        omu_sha512_t c;
        omu_sha512_init(&c);
        omu_sha512_update(&c, b, kBlock);
        omu_sha512_final(out, &c);
    });
}
BENCHMARK(BM_sha512);

void BM_hmacsha256_small(benchmark::State &state) {
    auto b = block();
    unsigned char out[32];
    for (auto _ : state) {
        omu_hmacsha256_t c;
        omu_hmacsha256_init(&c, b.data(), 32);
        omu_hmacsha256_update(&c, b.data(), 200);
        omu_hmacsha256_sign(&c, out, sizeof(out));
        omu_hmacsha256_invalidate(&c);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_hmacsha256_small);

}  // namespace

BENCHMARK_MAIN();
