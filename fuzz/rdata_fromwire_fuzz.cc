// Fuzz target of the record-data wire reader. The first byte picks the
// class and the decompression kind, the next two a type for the generic
// path; the rest is one record's data. Every implemented type reads the
// same data (class-specific ones in their own class too), so new types are
// reached without new seeds. What a reader accepts must write back as
// text that reads as the same bytes, render and parse back unchanged, and
// survive the structure forms.
#include <cstdint>

#include "rdata_fuzz.h"

using namespace rdatafuzz;

namespace {

void one(dns_rdataclass_t rdclass, dns_rdatatype_t type, const bytes &data,
         dns_decompresstype_t kind) {
    bytes stored;
    if (fromwire(rdclass, type, data, kind, &stored) != OMU_R_SUCCESS) {
        return;
    }
    check_stored(rdclass, type, stored);
    // Stored data is in its final form: read again without pointers, it
    // is unchanged.
    bytes again;
    FUZZ_CHECK(fromwire(rdclass, type, stored, DNS_DECOMPRESS_NONE, &again) == OMU_R_SUCCESS);
    FUZZ_CHECK(again == stored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_leakcheck leakcheck;
    fuzz_input in(data, size);
    uint8_t setup = in.byte();
    dns_rdataclass_t rdclass = pickclass(setup & 0x0f);
    dns_decompresstype_t kind = (setup & 0x10) != 0 ? DNS_DECOMPRESS_ANY : DNS_DECOMPRESS_NONE;
    unsigned int high = in.byte();
    dns_rdatatype_t generic = static_cast<dns_rdatatype_t>((high << 8) | in.byte());
    if (in.size() > 65535) {
        return 0;
    }
    bytes rdata(in.data(), in.data() + in.size());

    for (unsigned int i = 0; i < dns__rdata_implcount(); i++) {
        const dns__rdataimpl_t *impl = dns__rdata_impl(i);
        if (impl->rdclass != 0) {
            one(impl->rdclass, impl->type, rdata, kind);
        }
        one(rdclass, impl->type, rdata, kind);
    }
    if (generic != 0) {
        one(rdclass, generic, rdata, kind);
    }
    return 0;
}
