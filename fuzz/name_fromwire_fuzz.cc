// Fuzz target of the name wire reader. The first byte picks the
// decompression kind, the downcase option and a small target; the next two
// give the offset the name starts at; the rest is the message. A name that
// is read must be a well-formed absolute name of at most 255 bytes; written
// uncompressed it must read back as the same bytes, written twice with
// compression it must read back equal both times, and the downcased read
// must be the plain read with A-Z folded. A refused name must leave the
// name empty and both buffers unmoved, with one of the reader's results.
#include <dns/compress.h>
#include <dns/name.h>
#include <dns/result.h>
#include <omu/buffer.h>
#include <omu/result.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_common.h"

namespace {

struct reading {
    omu_result_t result;
    unsigned int consumed;
    std::vector<uint8_t> name;
    unsigned int labels;
};

reading readone(const uint8_t *msg, size_t size, unsigned int start, dns_decompresstype_t kind,
                unsigned int options, unsigned int room) {
    omu_buffer_t source;
    omu__buffer_init(&source, const_cast<uint8_t *>(msg), static_cast<unsigned int>(size));
    omu__buffer_add(&source, static_cast<unsigned int>(size));
    omu__buffer_forward(&source, start);
    omu__buffer_setactive(&source, source.used - start);
    dns_decompress_t dctx;
    dns_decompress_init(&dctx, -1, kind);
    dns_decompress_setmethods(&dctx, DNS_COMPRESS_GLOBAL14);

    uint8_t out[300];
    omu_buffer_t target;
    omu__buffer_init(&target, out, room);
    omu__buffer_putuint8(&target, 0x55);  // names are appended after what is there
    dns_offsets_t offsets;
    dns_name_t name;
    dns_name_init(&name, offsets);

    reading r;
    r.result = dns_name_fromwire(&name, &source, &dctx, options, &target);
    r.consumed = source.current - start;
    r.labels = name.labels;
    FUZZ_CHECK(out[0] == 0x55);
    if (r.result == OMU_R_SUCCESS) {
        FUZZ_CHECK(name.ndata == out + 1);
        FUZZ_CHECK(name.length >= 1 && name.length <= 255);
        FUZZ_CHECK(name.labels >= 1 && name.labels <= 128);
        FUZZ_CHECK(dns_name_isabsolute(&name));
        FUZZ_CHECK(target.used == 1 + name.length);
        FUZZ_CHECK(r.consumed >= 1 && r.consumed <= size - start);
        // Labels of at most 63 bytes, the offsets table right, the root last.
        unsigned int off = 0;
        for (unsigned int i = 0; i < name.labels; i++) {
            FUZZ_CHECK(offsets[i] == off);
            unsigned int c = name.ndata[off];
            FUZZ_CHECK(c <= 63);
            FUZZ_CHECK((c == 0) == (i + 1 == name.labels));
            off += c + 1;
        }
        FUZZ_CHECK(off == name.length);
        r.name.assign(name.ndata, name.ndata + name.length);
    } else {
        FUZZ_CHECK(r.result == DNS_R_BADLABELTYPE || r.result == DNS_R_DISALLOWED ||
                   r.result == DNS_R_BADPOINTER || r.result == OMU_R_UNEXPECTEDEND ||
                   r.result == DNS_R_NAMETOOLONG || r.result == OMU_R_NOSPACE);
        FUZZ_CHECK(r.consumed == 0);
        FUZZ_CHECK(target.used == 1);
        FUZZ_CHECK(name.length == 0 && name.labels == 0 && name.ndata == nullptr);
        FUZZ_CHECK(!dns_name_isabsolute(&name));
        // Only a target smaller than 255 bytes runs out of space.
        FUZZ_CHECK(r.result != OMU_R_NOSPACE || room - 1 < 255);
        FUZZ_CHECK(r.result != DNS_R_DISALLOWED || kind == DNS_DECOMPRESS_NONE);
    }
    dns_decompress_invalidate(&dctx);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_leakcheck leakcheck;
    fuzz_input in(data, size);
    uint8_t setup = in.byte();
    unsigned int start = in.byte();
    start = (start << 8) | in.byte();
    const uint8_t *msg = in.data();
    size_t msgsize = in.size();
    if (msgsize > 0xffff) msgsize = 0xffff;
    if (msgsize == 0) return 0;
    start %= msgsize;

    static const dns_decompresstype_t kinds[4] = {DNS_DECOMPRESS_ANY, DNS_DECOMPRESS_STRICT,
                                                  DNS_DECOMPRESS_NONE, DNS_DECOMPRESS_ANY};
    dns_decompresstype_t kind = kinds[setup & 3];
    unsigned int options = (setup & 4) != 0 ? DNS_NAME_DOWNCASE : 0;
    // A target with 255 bytes free after its first, or only 0 to 31.
    unsigned int room = (setup & 8) != 0 ? 1 + ((setup >> 4) & 0x1f) : 256;

    reading r = readone(msg, msgsize, start, kind, options, room);

    // Downcasing changes no verdict and folds only A-Z.
    reading other = readone(msg, msgsize, start, kind, options ^ DNS_NAME_DOWNCASE, room);
    FUZZ_CHECK(other.result == r.result);
    FUZZ_CHECK(other.consumed == r.consumed);
    if (r.result != OMU_R_SUCCESS) return 0;
    const std::vector<uint8_t> &plain = options != 0 ? other.name : r.name;
    const std::vector<uint8_t> &lower = options != 0 ? r.name : other.name;
    FUZZ_CHECK(plain.size() == lower.size());
    for (size_t i = 0; i < plain.size(); i++) {
        uint8_t c = plain[i];
        FUZZ_CHECK(lower[i] == (c >= 'A' && c <= 'Z' ? c + 32 : c));
    }

    dns_offsets_t offsets;
    dns_name_t name;
    dns_name_init(&name, offsets);
    omu_region_t region{const_cast<uint8_t *>(plain.data()), static_cast<uint32_t>(plain.size())};
    dns_name_fromregion(&name, &region);

    // Uncompressed: written as its own bytes and read back the same.
    dns_compress_t cctx;
    FUZZ_CHECK(dns_compress_init(&cctx, -1, fuzz_mctx()) == OMU_R_SUCCESS);
    dns_compress_setmethods(&cctx, DNS_COMPRESS_NONE);
    uint8_t wire[600];
    omu_buffer_t buf;
    omu__buffer_init(&buf, wire, sizeof(wire));
    FUZZ_CHECK(dns_name_towire(&name, &cctx, &buf) == OMU_R_SUCCESS);
    FUZZ_CHECK(buf.used == plain.size());
    FUZZ_CHECK(memcmp(wire, plain.data(), plain.size()) == 0);
    reading again = readone(wire, buf.used, 0, DNS_DECOMPRESS_NONE, 0, 256);
    FUZZ_CHECK(again.result == OMU_R_SUCCESS);
    FUZZ_CHECK(again.name == plain);
    FUZZ_CHECK(again.consumed == plain.size());
    FUZZ_CHECK(again.labels == r.labels);

    // Compressed: a second copy is a single pointer to the first; both
    // read back as the name (the first keeps its case).
    dns_compress_rollback(&cctx, 0);
    FUZZ_CHECK(cctx.count == 0);
    dns_compress_setmethods(&cctx, DNS_COMPRESS_GLOBAL14);
    omu__buffer_clear(&buf);
    omu__buffer_putuint16(&buf, 0xabcd);
    FUZZ_CHECK(dns_name_towire(&name, &cctx, &buf) == OMU_R_SUCCESS);
    unsigned int second = buf.used;
    FUZZ_CHECK(dns_name_towire(&name, &cctx, &buf) == OMU_R_SUCCESS);
    FUZZ_CHECK(buf.used - second == (plain.size() == 1 ? 1u : 2u));
    for (unsigned int at : {2u, second}) {
        reading back = readone(wire, buf.used, at, DNS_DECOMPRESS_ANY, 0, 256);
        FUZZ_CHECK(back.result == OMU_R_SUCCESS);
        FUZZ_CHECK(back.name == plain);
    }
    dns_compress_invalidate(&cctx);
    return 0;
}
