// Fuzz target of the text zone-file reader, loading from a buffer. The
// first byte picks the load options (never $INCLUDE: inputs must not open
// files), the rest is the zone text. Properties: no crash, no leak, every
// rdataset handed over is well formed, and the many-errors mode never
// turns a failing load into a success.
#include <dns/callbacks.h>
#include <dns/master.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <omu/result.h>

#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_common.h"

namespace {

struct counts {
    unsigned long sets = 0;
};

omu_result_t add(void *arg, dns_name_t *owner, dns_rdataset_t *rds) {
    counts *c = static_cast<counts *>(arg);
    FUZZ_CHECK(dns_name_isabsolute(owner));
    FUZZ_CHECK(rds->rdclass == 1);
    unsigned int n = 0;
    for (omu_result_t r = dns_rdataset_first(rds); r == OMU_R_SUCCESS; r = dns_rdataset_next(rds)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(rds, &rdata);
        FUZZ_CHECK(rdata.type == rds->type);
        FUZZ_CHECK(rdata.length < 65536);
        n++;
    }
    FUZZ_CHECK(n > 0);
    c->sets++;
    return OMU_R_SUCCESS;
}

__attribute__((format(printf, 2, 3))) void quiet(dns_rdatacallbacks_t *, const char *, ...) {}

omu_result_t load(const std::string &text, unsigned int options, counts *c) {
    static uint8_t origin_wire[] = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
    static unsigned char offsets[] = {0, 8};
    dns_name_t origin = DNS_NAME_INITABSOLUTE(origin_wire, offsets);
    dns_rdatacallbacks_t cb;
    dns_rdatacallbacks_init(&cb);
    cb.add = add;
    cb.add_private = c;
    cb.error = quiet;
    cb.warn = quiet;
    std::string copy = text;
    omu_buffer_t b;
    omu_buffer_init(&b, copy.data(), static_cast<unsigned int>(copy.size()));
    omu_buffer_add(&b, static_cast<unsigned int>(copy.size()));
    return dns_master_loadbuffer(&b, &origin, &origin, 1, options, &cb, fuzz_mctx());
}

// True when a $GENERATE directive in the text asks for more than `most`
// records. Such a line is valid (the reader allows 16M records) and costs
// in proportion to its range, so the harness passes over it rather than
// report a long input as a hang.
bool generates_more_than(const std::string &text, unsigned long long most) {
    for (size_t at = 0; at + 9 < text.size(); at++) {
        if (strncasecmp(text.c_str() + at, "$GENERATE", 9) != 0) continue;
        const char *p = text.c_str() + at + 9;
        while (*p == ' ' || *p == '\t') p++;
        char *end = nullptr;
        unsigned long long start = strtoull(p, &end, 10);
        if (end == p || *end != '-') continue;
        p = end + 1;
        unsigned long long stop = strtoull(p, &end, 10);
        if (end == p) continue;
        if (stop > start && stop - start > most) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool registered = [] {
        dns_result_register();
        return true;
    }();
    (void)registered;
    fuzz_input in(data, size);
    unsigned int choice = in.byte();
    static const unsigned int option_sets[8] = {
        0,
        DNS_MASTER_ZONE,
        DNS_MASTER_ZONE | DNS_MASTER_CHECKNAMES | DNS_MASTER_CHECKWILDCARD | DNS_MASTER_CHECKNS,
        DNS_MASTER_HINT,
        DNS_MASTER_AGETTL,
        DNS_MASTER_ZONE | DNS_MASTER_SLAVE | DNS_MASTER_RESIGN,
        DNS_MASTER_CHECKNAMES | DNS_MASTER_CHECKNAMESFAIL | DNS_MASTER_FATALNS |
            DNS_MASTER_CHECKNS | DNS_MASTER_CHECKMX | DNS_MASTER_CHECKMXFAIL,
        DNS_MASTER_KEY | DNS_MASTER_ZONE,
    };
    unsigned int options = option_sets[choice & 7] | DNS_MASTER_NOINCLUDE;
    std::string text = in.rest();
    if (generates_more_than(text, 100000)) return 0;
    fuzz_leakcheck leak;
    counts plain, many;
    omu_result_t r1 = load(text, options, &plain);
    omu_result_t r2 = load(text, options | DNS_MASTER_MANYERRORS, &many);
    bool ok1 = r1 == OMU_R_SUCCESS || r1 == DNS_R_SEENINCLUDE;
    bool ok2 = r2 == OMU_R_SUCCESS || r2 == DNS_R_SEENINCLUDE;
    // Going on after errors never hides them.
    if (!ok1 && r1 != OMU_R_NOMEMORY) FUZZ_CHECK(!ok2);
    if (ok1) FUZZ_CHECK(ok2 && plain.sets == many.sets);
    return 0;
}
