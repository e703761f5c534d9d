// Arbitrary replies (datagrams, or length-prefixed TCP streams with
// transfers) through the lookup engine's reply handling and quarry's printer.
// The first byte picks the transport, the transfer and the id handling.
#include <cstdint>
#include <cstdio>

#include "quarryhost.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = [] {
        progname = "quarry_reply_fuzz";
        setup_libs();
        // The printed text itself is not checked here, only that printing
        // any reply ends normally.
        if (freopen("/dev/null", "w", stdout) == nullptr) return false;
        return true;
    }();
    if (!ready || size < 1) return 0;
    quarry_feed_replies(data + 1, size - 1, data[0]);
    return 0;
}
