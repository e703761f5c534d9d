// The answers' generation: a count that goes up whenever an answer the
// server could give may have changed. A zone database's new version, a
// zone's database attached, replaced or dropped, a zone that expires or
// loads, a zone table's zone added or removed, and a configuration loaded
// each move it on. Answers kept between requests (tarnsrv's per-socket
// answer memo) carry the count they were made under and are given out only
// while it still stands: after any change, every kept answer is stale at
// once, without a list of what depends on what.
//
// Reading it is one load of a line that is written only on such changes,
// so a request's check writes no shared memory.
#pragma once

#include <atomic>
#include <cstdint>

struct dns_answergen_counter {
    alignas(64) std::atomic<uint64_t> value{1};
    char pad[64 - sizeof(std::atomic<uint64_t>)];
};
extern dns_answergen_counter dns_answergen_g;

// The current generation. Any thread. An answer made after this read, from
// the data then in place, may be kept under it: a change that lands while
// the answer is made moves the count past it, so the answer is never used.
inline uint64_t dns_answergen_current() {
    return dns_answergen_g.value.load(std::memory_order_acquire);
}

// Moves the generation on. Called after the change is in place (the new
// version visible, the zone attached), so a request that reads the new
// count also sees the new data. Any thread, any lock held.
inline void dns_answergen_bump() {
    dns_answergen_g.value.fetch_add(1, std::memory_order_acq_rel);
}
