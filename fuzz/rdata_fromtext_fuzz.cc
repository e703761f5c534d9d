// Fuzz target of the record-data text reader. The first byte picks the
// class, the next two the type: an index into the implemented types, or
// past them a type number of its own; the rest is the text after the type.
// Whatever reads must write back as text that reads as the same bytes,
// render and parse back unchanged, and survive the structure forms; a
// failed read leaves its target as it was.
#include <cstdint>

#include "rdata_fuzz.h"

using namespace rdatafuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_leakcheck leakcheck;
    fuzz_input in(data, size);
    uint8_t setup = in.byte();
    dns_rdataclass_t rdclass = pickclass(setup & 0x7f);
    unsigned int pick = static_cast<unsigned int>(in.byte() << 8);
    pick |= in.byte();
    dns_rdatatype_t type;
    unsigned int n = dns__rdata_implcount();
    if ((setup & 0x80) == 0) {
        if (n == 0) {
            return 0;
        }
        const dns__rdataimpl_t *impl = dns__rdata_impl(pick % n);
        type = impl->type;
        if (impl->rdclass != 0) {
            rdclass = impl->rdclass;
        }
    } else {
        type = static_cast<dns_rdatatype_t>(pick);
    }

    bytes wire;
    if (fromtext(rdclass, type, in.rest(), &wire) != OMU_R_SUCCESS) {
        return 0;
    }
    check_stored(rdclass, type, wire);
    return 0;
}
