// What the two record-data fuzz targets share: the lexer set up as the
// zone-file reader sets it up, conversions of one record between its wire
// and text forms, and the round-trip properties every type must keep.
#pragma once

#include <dns/callbacks.h>
#include <dns/compress.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <omu/buffer.h>
#include <omu/lex.h>
#include <omu/mem.h>
#include <omu/result.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../lib/dns/rdata/rdata_p.h"
#include "fuzz_common.h"

namespace rdatafuzz {

using bytes = std::vector<unsigned char>;

// Reports are swallowed: the targets check results, not texts.
inline void quiet(dns_rdatacallbacks_t *, const char *, ...) {}

inline dns_rdatacallbacks_t *callbacks() {
    static dns_rdatacallbacks_t cb = [] {
        dns_rdatacallbacks_t c{};
        c.error = quiet;
        c.warn = quiet;
        return c;
    }();
    return &cb;
}

// The classes an input may pick; a class-specific implementation is always
// tried in its own class as well.
inline dns_rdataclass_t pickclass(uint8_t choice) {
    static const dns_rdataclass_t classes[] = {1, 3, 4, 255, 254, 32};
    return classes[choice % (sizeof(classes) / sizeof(classes[0]))];
}

// Reads `text` as the data of (class, type) with a lexer set up like the
// zone-file reader's. Returns the result and the wire form.
inline omu_result_t fromtext(dns_rdataclass_t rdclass, dns_rdatatype_t type,
                             const std::string &text, bytes *wire) {
    omu_lex_t *lex = nullptr;
    FUZZ_CHECK(omu_lex_create(fuzz_mctx(), 64, &lex) == OMU_R_SUCCESS);
    omu_lexspecials_t specials{};
    specials[static_cast<unsigned char>('(')] = 1;
    specials[static_cast<unsigned char>(')')] = 1;
    specials[static_cast<unsigned char>('"')] = 1;
    omu_lex_setspecials(lex, specials);
    omu_lex_setcomments(lex, OMU_LEXCOMMENTS_SEMICOLON);
    std::string input = text;
    omu_buffer_t src;
    omu_buffer_init(&src, input.data(), static_cast<unsigned int>(input.size()));
    omu_buffer_add(&src, static_cast<unsigned int>(input.size()));
    FUZZ_CHECK(omu_lex_openbuffer(lex, &src) == OMU_R_SUCCESS);

    static unsigned char space[70000];
    omu_buffer_t target;
    omu_buffer_init(&target, space, sizeof(space));
    omu_buffer_add(&target, 1);
    dns_rdata_t rdata = DNS_RDATA_INIT;
    omu_result_t result = dns_rdata_fromtext(&rdata, rdclass, type, lex, nullptr, 0, fuzz_mctx(),
                                             &target, callbacks());
    if (result == OMU_R_SUCCESS) {
        FUZZ_CHECK(rdata.data == space + 1);
        FUZZ_CHECK(rdata.length == target.used - 1);
        FUZZ_CHECK(rdata.length < 65536);
        wire->assign(rdata.data, rdata.data + rdata.length);
    } else {
        FUZZ_CHECK(target.used == 1);  // restored
    }
    omu_lex_destroy(&lex);
    return result;
}

// Reads wire data (the whole of `data`) as (class, type) through a
// decompression context of kind `kind`.
inline omu_result_t fromwire(dns_rdataclass_t rdclass, dns_rdatatype_t type, const bytes &data,
                             dns_decompresstype_t kind, bytes *out) {
    bytes copy = data;
    omu_buffer_t source;
    omu_buffer_init(&source, copy.data(), static_cast<unsigned int>(copy.size()));
    omu_buffer_add(&source, static_cast<unsigned int>(copy.size()));
    omu_buffer_setactive(&source, static_cast<unsigned int>(copy.size()));
    dns_decompress_t dctx;
    dns_decompress_init(&dctx, -1, kind);
    static unsigned char space[70000];
    omu_buffer_t target;
    omu_buffer_init(&target, space, sizeof(space));
    dns_rdata_t rdata = DNS_RDATA_INIT;
    omu_result_t result = dns_rdata_fromwire(&rdata, rdclass, type, &source, &dctx, 0, &target);
    dns_decompress_invalidate(&dctx);
    if (result == OMU_R_SUCCESS) {
        FUZZ_CHECK(source.current == source.active);
        FUZZ_CHECK(rdata.length == target.used);
        out->assign(space, space + target.used);
    } else {
        FUZZ_CHECK(source.current == 0);  // restored
        FUZZ_CHECK(target.used == 0);
    }
    return result;
}

// Text of stored data, in the style given.
inline omu_result_t totext(dns_rdataclass_t rdclass, dns_rdatatype_t type, bytes &data,
                           unsigned int flags, std::string *text) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    omu_region_t r{data.data(), static_cast<uint32_t>(data.size())};
    dns_rdata_fromregion(&rdata, rdclass, type, &r);
    static char space[300000];
    omu_buffer_t target;
    omu_buffer_init(&target, space, sizeof(space));
    omu_result_t result = dns_rdata_tofmttext(&rdata, nullptr, flags, 40, "\n\t", &target);
    if (result == OMU_R_SUCCESS) {
        text->assign(space, target.used);
    }
    return result;
}

// Types whose text form cannot carry every value through the zone-file
// lexer: UNSPEC's base-85 alphabet holds the zone file's special
// characters.
inline bool textexempt(dns_rdatatype_t type) {
    return type == dns_rdatatype_unspec;
}

// The properties of stored data `stored` of (class, type), however it was
// made: its text in both styles reads back to the same bytes; it renders
// and parses back to the same bytes; it equals itself; the other
// operations run without fault.
inline void check_stored(dns_rdataclass_t rdclass, dns_rdatatype_t type, bytes &stored) {
    if (!textexempt(type)) {
        for (unsigned int flags : {0U, unsigned(DNS_TEXTSTYLE_MULTILINE),
                                   unsigned(DNS_TEXTSTYLE_MULTILINE | DNS_TEXTSTYLE_COMMENT)}) {
            std::string text;
            omu_result_t result = totext(rdclass, type, stored, flags, &text);
            if (result == OMU_R_NOTIMPLEMENTED) {
                continue;  // a type without a text form (OPT)
            }
            FUZZ_CHECK(result == OMU_R_SUCCESS);
            if (text.rfind("\\# ", 0) == 0 && (type == 0 || dns_rdatatype_ismeta(type))) {
                continue;  // the generic form is refused for meta types
            }
            if (text.empty()) {
                continue;  // the reader demands a first token (OPT, APL without items)
            }
            bytes again;
            result = fromtext(rdclass, type, text + "\n", &again);
            if (result == OMU_R_NOTIMPLEMENTED) {
                continue;
            }
            if (result != OMU_R_SUCCESS || again != stored) {
                fprintf(stderr, "type %u class %u: text \"%s\" reads back as %s\n", unsigned(type),
                        unsigned(rdclass), text.c_str(), dns_result_totext(result));
            }
            FUZZ_CHECK(result == OMU_R_SUCCESS);
            FUZZ_CHECK(again == stored);
        }
    }

    dns_rdata_t rdata = DNS_RDATA_INIT;
    omu_region_t r{stored.data(), static_cast<uint32_t>(stored.size())};
    dns_rdata_fromregion(&rdata, rdclass, type, &r);

    // Rendered (names compressed where the type allows) and parsed back.
    dns_compress_t cctx;
    FUZZ_CHECK(dns_compress_init(&cctx, -1, fuzz_mctx()) == OMU_R_SUCCESS);
    dns_compress_setmethods(&cctx, DNS_COMPRESS_GLOBAL14);
    // Case-sensitive matching, so that a pointer never changes the letter
    // case of the name it stands for and the bytes must come back exactly.
    dns_compress_setsensitive(&cctx, omu_boolean_true);
    static unsigned char msg[70000];
    omu_buffer_t target;
    omu_buffer_init(&target, msg, sizeof(msg));
    // The record twice: the second copy's names may point into the first.
    FUZZ_CHECK(dns_rdata_towire(&rdata, &cctx, &target) == OMU_R_SUCCESS);
    unsigned int first = target.used;
    FUZZ_CHECK(dns_rdata_towire(&rdata, &cctx, &target) == OMU_R_SUCCESS);
    dns_compress_invalidate(&cctx);
    {
        omu_buffer_t source;
        omu_buffer_init(&source, msg, target.used);
        omu_buffer_add(&source, target.used);
        omu_buffer_forward(&source, first);
        omu_buffer_setactive(&source, target.used - first);
        dns_decompress_t dctx;
        dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_ANY);
        static unsigned char space[70000];
        omu_buffer_t out;
        omu_buffer_init(&out, space, sizeof(space));
        FUZZ_CHECK(dns_rdata_fromwire(nullptr, rdclass, type, &source, &dctx, 0, &out) ==
                   OMU_R_SUCCESS);
        dns_decompress_invalidate(&dctx);
        FUZZ_CHECK(bytes(space, space + out.used) == stored);
    }

    if (rdata.length > 0) {
        FUZZ_CHECK(dns_rdata_compare(&rdata, &rdata) == 0);
        FUZZ_CHECK(dns_rdata_casecompare(&rdata, &rdata) == 0);
    }
    (void)dns_rdata_digest(
        &rdata, [](void *, omu_region_t *) -> omu_result_t { return OMU_R_SUCCESS; }, nullptr);
    (void)dns_rdata_additionaldata(
        &rdata, [](void *, dns_name_t *, dns_rdatatype_t) -> omu_result_t { return OMU_R_SUCCESS; },
        nullptr);
    dns_fixedname_t fbad;
    dns_name_t *bad = dns_fixedname_initname(&fbad);
    (void)dns_rdata_checknames(&rdata, dns_rootname, bad);

    // Structure forms, with and without copies: the structure renders back
    // to the same bytes.
    alignas(16) unsigned char st[4096];
    for (omu_mem_t *mctx : {static_cast<omu_mem_t *>(nullptr), fuzz_mctx()}) {
        omu_result_t result = dns_rdata_tostruct(&rdata, st, mctx);
        if (result != OMU_R_SUCCESS) {
            continue;
        }
        static unsigned char space[70000];
        omu_buffer_t out;
        omu_buffer_init(&out, space, sizeof(space));
        result = dns_rdata_fromstruct(nullptr, rdclass, type, st, &out);
        FUZZ_CHECK(result == OMU_R_SUCCESS || result == OMU_R_NOTIMPLEMENTED);
        if (result == OMU_R_SUCCESS) {
            FUZZ_CHECK(bytes(space, space + out.used) == stored);
        }
        dns_rdata_freestruct(st);
    }
}

}  // namespace rdatafuzz
