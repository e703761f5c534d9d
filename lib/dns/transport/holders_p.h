// The holder count that address tables and access lists share: each
// attach adds one holder, and the detach that drops the last one frees
// the object.
#pragma once

#include <omu/assertions.h>

#include <atomic>

// One more holder; the object must already have one, and the count must
// not wrap.
inline void dns__holders_add(std::atomic<unsigned int> &count) {
    unsigned int prev = count.fetch_add(1, std::memory_order_relaxed);
    INSIST(prev > 0 && prev < ~0u);
}

// One holder fewer; true for the last one, whose caller then frees the
// object. The release order makes every holder's writes visible to it.
inline bool dns__holders_drop(std::atomic<unsigned int> &count) {
    unsigned int prev = count.fetch_sub(1, std::memory_order_acq_rel);
    INSIST(prev > 0);
    return prev == 1;
}
