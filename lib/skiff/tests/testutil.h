// What the library's tests share: allocation hooks that account for every
// block (and its size at release) and can fail the n-th allocation, a
// context over them, and packet helpers.
#pragma once

#include <gtest/gtest.h>
#include <skiff/skiff.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

struct Tracker {
    std::map<void *, size_t> live;  // block -> size allocated
    size_t allocations = 0;         // calls of the allocation hook
    long failat = -1;               // fail the allocation with this index (0-based)
    bool badfree = false;           // a release of an unknown block or with a wrong size

    static void *alloc(void *arg, size_t len) {
        auto *t = static_cast<Tracker *>(arg);
        if (t->failat >= 0 && static_cast<long>(t->allocations++) == t->failat) return nullptr;
        if (t->failat < 0) t->allocations++;
        void *p = ::malloc(len);
        memset(p, 0xE5, len);
        t->live[p] = len;
        return p;
    }
    static void release(void *arg, void *mem, size_t len) {
        auto *t = static_cast<Tracker *>(arg);
        auto it = t->live.find(mem);
        if (it == t->live.end() || it->second != len) {
            t->badfree = true;
            return;
        }
        t->live.erase(it);
        ::free(mem);
    }
};

// A context over a Tracker; the test checks at the end that every block
// came back with its size.
struct TrackedContext {
    Tracker tracker;
    skiff_context_t *ctx = nullptr;
    explicit TrackedContext(unsigned flags = 0) {
        EXPECT_EQ(skiff_context_create(&ctx, &tracker, Tracker::alloc, Tracker::release, flags),
                  SKIFF_R_SUCCESS);
    }
    ~TrackedContext() {
        skiff_conf_clear(ctx);
        skiff_context_destroy(&ctx);
        EXPECT_TRUE(tracker.live.empty()) << tracker.live.size() << " blocks not released";
        EXPECT_FALSE(tracker.badfree);
    }
    // Blocks held besides the context itself.
    size_t held() const { return tracker.live.size() - 1; }
};

// A buffer over bytes, all of them remaining.
inline skiff_buffer_t over(std::vector<unsigned char> &bytes) {
    skiff_buffer_t b;
    skiff_buffer_init(&b, bytes.data(), static_cast<unsigned int>(bytes.size()));
    skiff_buffer_add(&b, static_cast<unsigned int>(bytes.size()));
    return b;
}

inline std::vector<unsigned char> bytesof(const skiff_buffer_t &b) {
    return std::vector<unsigned char>(b.base, b.base + b.used);
}

// Big-endian appenders for building packets by hand.
inline void put16(std::vector<unsigned char> &v, uint16_t x) {
    v.push_back(static_cast<unsigned char>(x >> 8));
    v.push_back(static_cast<unsigned char>(x));
}
inline void put32(std::vector<unsigned char> &v, uint32_t x) {
    put16(v, static_cast<uint16_t>(x >> 16));
    put16(v, static_cast<uint16_t>(x));
}

// A header; length 0 means "the whole packet", patched by finish().
inline std::vector<unsigned char> headerbytes(uint32_t opcode, bool response, uint32_t serial = 7,
                                              uint32_t result = 0) {
    std::vector<unsigned char> v;
    put32(v, 0);
    put16(v, 0);
    put16(v, response ? SKIFF_PACKET_RESPONSE : 0);
    put32(v, serial);
    put32(v, opcode);
    put32(v, result);
    put32(v, SKIFF_RECVLENGTH);
    put16(v, 0);
    put16(v, 0);
    return v;
}
inline void finish(std::vector<unsigned char> &v) {
    uint32_t n = static_cast<uint32_t>(v.size());
    v[0] = static_cast<unsigned char>(n >> 24);
    v[1] = static_cast<unsigned char>(n >> 16);
    v[2] = static_cast<unsigned char>(n >> 8);
    v[3] = static_cast<unsigned char>(n);
}
