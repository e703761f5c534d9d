// Throughput of the buffer's big-endian puts and gets and of putmem, the
// operations every wire and text conversion runs per byte or field.
#include <benchmark/benchmark.h>
#include <omu/buffer.h>

#include <cstring>
#include <vector>

namespace {

// Measures buffer writes and reads by filling or draining a 64 KiB area once per iteration. The
// put and get loops take the operation as a lambda together with its width in bytes, which sets
// how many calls fit in the area. Each round resets the buffer's position first, so that it never
// runs past the end.
constexpr unsigned int AREA = 64 * 1024;

// The width must equal the bytes that put writes: a smaller value would make the round overrun the
// area. Width 4 gives 16,384 calls.
template <typename Put>
void put_loop(benchmark::State &state, unsigned int width, Put put) {
    std::vector<unsigned char> mem(AREA);
    omu_buffer_t b;
    omu__buffer_init(&b, mem.data(), AREA);
    const unsigned int per_round = AREA / width;
    for (auto _ : state) {
        omu__buffer_clear(&b);
        for (unsigned int i = 0; i < per_round; i++) put(&b, i);
        // Together these two make the compiler treat the written bytes as observed, so the stores
        // cannot be dropped.
        benchmark::DoNotOptimize(mem.data());
        benchmark::ClobberMemory();
    }
    // Widened before multiplying, so a long run cannot overflow 32 bits.
    state.SetItemsProcessed(int64_t(state.iterations()) * per_round);
    state.SetBytesProcessed(int64_t(state.iterations()) * per_round * width);
}

void BM_PutUint8(benchmark::State &state) {
    put_loop(state, 1, [](omu_buffer_t *b, unsigned int i) {
        omu__buffer_putuint8(b, static_cast<uint8_t>(i));
    });
}
void BM_PutUint16(benchmark::State &state) {
    put_loop(state, 2, [](omu_buffer_t *b, unsigned int i) {
        omu__buffer_putuint16(b, static_cast<uint16_t>(i));
    });
}
void BM_PutUint32(benchmark::State &state) {
    put_loop(state, 4, [](omu_buffer_t *b, unsigned int i) { omu__buffer_putuint32(b, i); });
}

template <typename Get>
void get_loop(benchmark::State &state, unsigned int width, Get get) {
    std::vector<unsigned char> mem(AREA);
    // 31 is odd, so every run of 256 bytes holds each byte value once; index 9 gives 279, stored
    // as 23.
    for (unsigned int i = 0; i < AREA; i++) mem[i] = static_cast<unsigned char>(i * 31);
    omu_buffer_t b;
    omu__buffer_init(&b, mem.data(), AREA);
    // Marks the whole area as used, since gets may only read used bytes. Rewinding in the loop
    // moves the read position and keeps this mark.
    omu__buffer_add(&b, AREA);
    const unsigned int per_round = AREA / width;
    for (auto _ : state) {
        omu__buffer_first(&b);
        // Summing makes every get contribute to an observed result; unsigned wrap-around is
        // harmless here.
        uint32_t sum = 0;
        for (unsigned int i = 0; i < per_round; i++) sum += get(&b);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * per_round);
    state.SetBytesProcessed(int64_t(state.iterations()) * per_round * width);
}

void BM_GetUint16(benchmark::State &state) {
    get_loop(state, 2, [](omu_buffer_t *b) -> uint32_t { return omu_buffer_getuint16(b); });
}
void BM_GetUint32(benchmark::State &state) {
    get_loop(state, 4, [](omu_buffer_t *b) -> uint32_t { return omu_buffer_getuint32(b); });
}

// putmem of a record-sized chunk (argument: bytes per call).
void BM_PutMem(benchmark::State &state) {
    const unsigned int chunk = static_cast<unsigned int>(state.range(0));
    std::vector<unsigned char> src(chunk, 0x5A), mem(AREA);
    omu_buffer_t b;
    omu__buffer_init(&b, mem.data(), AREA);
    // Chunks need not divide the area: 255 bytes fit 257 times, leaving one byte untouched. The
    // byte count below uses calls times chunk, so it stays exact.
    const unsigned int per_round = AREA / chunk;
    for (auto _ : state) {
        omu__buffer_clear(&b);
        for (unsigned int i = 0; i < per_round; i++) omu__buffer_putmem(&b, src.data(), chunk);
        benchmark::DoNotOptimize(mem.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * per_round);
    state.SetBytesProcessed(int64_t(state.iterations()) * per_round * chunk);
}

}  // namespace

BENCHMARK(BM_PutUint8);
BENCHMARK(BM_PutUint16);
BENCHMARK(BM_PutUint32);
BENCHMARK(BM_GetUint16);
BENCHMARK(BM_GetUint32);
BENCHMARK(BM_PutMem)->Arg(4)->Arg(16)->Arg(255);

BENCHMARK_MAIN();
