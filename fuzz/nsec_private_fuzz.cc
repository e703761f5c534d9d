// Fuzz target of the signing-state records and NSEC/NSEC3 type bitmaps.
// The first byte picks the form: a private-type record must either be
// refused as a chain record or give NSEC3PARAM data that wraps back into
// the same bytes; NSEC and NSEC3 data that the record layer accepts must
// answer every type lookup as the bitmap's own blocks say.
#include <dns/compress.h>
#include <dns/nsec.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/rdatatype.h>
#include <omu/buffer.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_common.h"

namespace {

void private_record(const uint8_t *data, size_t size) {
    if (size > 65535) return;
    dns_rdata_t src = DNS_RDATA_INIT;
    omu_region_t r = {const_cast<uint8_t *>(data), static_cast<unsigned int>(size)};
    dns_rdata_fromregion(&src, 1, 65534, &r);
    unsigned char buf[DNS_NSEC3PARAM_BUFFERSIZE];
    dns_rdata_t param = DNS_RDATA_INIT;
    if (!dns_nsec3param_fromprivate(&src, &param, buf, sizeof(buf))) return;
    FUZZ_CHECK(param.type == dns_rdatatype_nsec3param);
    unsigned char back[DNS_NSEC3PARAM_BUFFERSIZE + 1];
    dns_rdata_t priv = DNS_RDATA_INIT;
    dns_nsec3param_toprivate(&param, &priv, 65534, back, sizeof(back));
    FUZZ_CHECK(priv.length == size && memcmp(priv.data, data, size) == 0);
}

// The bitmap's own answer for `type`, read block by block.
bool in_bitmap(const unsigned char *bits, unsigned int len, unsigned int type) {
    for (unsigned int off = 0; off + 2 <= len;) {
        unsigned int window = bits[off], wlen = bits[off + 1];
        if (window == type / 256)
            return (type % 256) / 8 < wlen &&
                   (bits[off + 2 + (type % 256) / 8] & (0x80 >> (type % 8))) != 0;
        off += 2 + wlen;
    }
    return false;
}

void bitmap_record(dns_rdatatype_t type, const uint8_t *data, size_t size) {
    omu_buffer_t source;
    omu_buffer_init(&source, const_cast<uint8_t *>(data), static_cast<unsigned int>(size));
    omu_buffer_add(&source, static_cast<unsigned int>(size));
    omu_buffer_setactive(&source, static_cast<unsigned int>(size));
    std::vector<unsigned char> out(size + 512);
    omu_buffer_t target;
    omu_buffer_init(&target, out.data(), static_cast<unsigned int>(out.size()));
    dns_decompress_t dctx;
    dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_NONE);
    dns_rdata_t rdata = DNS_RDATA_INIT;
    omu_result_t result = dns_rdata_fromwire(&rdata, 1, type, &source, &dctx, 0, &target);
    dns_decompress_invalidate(&dctx);
    if (result != OMU_R_SUCCESS) return;
    // Where the bitmap starts in the data the record layer accepted.
    unsigned int start;
    if (type == dns_rdatatype_nsec) {
        start = 0;
        while (rdata.data[start] != 0) start += rdata.data[start] + 1;
        start++;
    } else {
        start = 5 + rdata.data[4];
        start += 1 + rdata.data[start];
    }
    const unsigned char *bits = rdata.data + start;
    unsigned int len = rdata.length - start;
    // The types of every window the record names, and their neighbours.
    std::vector<unsigned int> types = {0, 1, 46, 47, 255, 256, 65535};
    for (unsigned int off = 0; off + 2 <= len; off += 2 + bits[off + 1])
        for (unsigned int t = 0; t < 256; t++) types.push_back(bits[off] * 256 + t);
    for (unsigned int t : types) {
        bool want = in_bitmap(bits, len, t);
        bool got = type == dns_rdatatype_nsec
                       ? dns_nsec_typepresent(&rdata, static_cast<dns_rdatatype_t>(t))
                       : dns_nsec3_typepresent(&rdata, static_cast<dns_rdatatype_t>(t));
        FUZZ_CHECK(want == got);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_leakcheck leaks;
    fuzz_input in(data, size);
    switch (in.byte() % 3) {
        case 0:
            private_record(in.data(), in.size());
            break;
        case 1:
            bitmap_record(dns_rdatatype_nsec, in.data(), in.size());
            break;
        default:
            bitmap_record(dns_rdatatype_nsec3, in.data(), in.size());
            break;
    }
    return 0;
}
