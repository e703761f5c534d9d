// What the resolver-cache and additional-cache suites share: names from
// text and a bounded wait for what the caches' tasks do in the background.
#pragma once

#include <dns/name.h>
#include <gtest/gtest.h>
#include <omu/buffer.h>
#include <omu/result.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "../../omu/tests/poll_peer.h"

namespace cachetest {

// Waits until cond holds or a generous bound passes; the caller asserts
// the outcome.
inline bool waitfor(const std::function<bool()> &cond) { return poll_peer::eventually(cond); }

// The absolute name `text` in `fn`.
inline dns_name_t *makename(dns_fixedname_t *fn, const char *text) {
    dns_name_t *name = dns_fixedname_initname(fn);
    omu_buffer_t b;
    omu_buffer_init(&b, const_cast<char *>(text), static_cast<unsigned int>(strlen(text)));
    omu_buffer_add(&b, static_cast<unsigned int>(strlen(text)));
    EXPECT_EQ(dns_name_fromtext(name, &b, dns_rootname, 0, nullptr), OMU_R_SUCCESS);
    return name;
}

}  // namespace cachetest
