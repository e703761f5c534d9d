// Fuzz target of the name text parser. The first byte picks the origin
// (none, the root, an absolute or a relative name) and whether the output
// room is limited (by the second byte); the rest is the text. Properties:
// a refused text leaves the name empty and neither buffer moved; an
// accepted one is within the limits, its text reads back as the same
// bytes, lower-casing while reading equals lower-casing afterwards, and a
// smaller room either gives the same name or "ran out of space".
#include <dns/name.h>
#include <dns/result.h>
#include <omu/buffer.h>
#include <omu/result.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_common.h"

namespace {

struct parsed {
    omu_result_t result;
    dns_fixedname_t fn;
    dns_name_t *name;
    unsigned int consumed;
};

void parse(parsed *p, const std::string &text, const dns_name_t *origin, unsigned int options,
           unsigned int room) {
    p->name = dns_fixedname_initname(&p->fn);
    omu_buffer_t source;
    omu__buffer_init(&source, const_cast<char *>(text.data()),
                     static_cast<unsigned int>(text.size()));
    omu__buffer_add(&source, static_cast<unsigned int>(text.size()));
    // The room limit is a shorter buffer over the same storage.
    omu_buffer_t target;
    omu__buffer_init(&target, p->fn.data, room);
    p->result = dns_name_fromtext(p->name, &source, origin, options, &target);
    p->consumed = source.current;
    if (p->result != OMU_R_SUCCESS) {
        FUZZ_CHECK(p->consumed == 0);
        FUZZ_CHECK(target.used == 0);
        FUZZ_CHECK(p->name->length == 0 && p->name->labels == 0);
        FUZZ_CHECK(!dns_name_isabsolute(p->name));
    } else {
        FUZZ_CHECK(p->consumed == text.size());
        FUZZ_CHECK(target.used == p->name->length);
    }
}

bool same_bytes(const dns_name_t *a, const dns_name_t *b) {
    return a->length == b->length && a->labels == b->labels &&
           dns_name_isabsolute(a) == dns_name_isabsolute(b) &&
           (a->length == 0 || memcmp(a->ndata, b->ndata, a->length) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_leakcheck leakcheck;
    fuzz_input in(data, size);
    uint8_t setup = in.byte();
    unsigned int room = 255;
    if ((setup & 0x08) != 0) room = in.byte() % 256;
    std::string text = in.rest();

    // The origins: none, the root, an absolute and a relative name.
    dns_fixedname_t ofn;
    dns_name_t *origin = nullptr;
    switch (setup & 3) {
        case 1:
            origin = dns_rootname;
            break;
        case 2:
        case 3: {
            origin = dns_fixedname_initname(&ofn);
            std::string otext = (setup & 3) == 2 ? "Example.COM." : "Rel.Sub";
            omu_buffer_t ob;
            omu__buffer_init(&ob, otext.data(), static_cast<unsigned int>(otext.size()));
            omu__buffer_add(&ob, static_cast<unsigned int>(otext.size()));
            FUZZ_CHECK(dns_name_fromtext(origin, &ob, nullptr, 0, nullptr) == OMU_R_SUCCESS);
            break;
        }
        default:
            break;
    }

    parsed full;
    parse(&full, text, origin, 0, 255);
    parsed low;
    parse(&low, text, origin, DNS_NAME_DOWNCASE, 255);
    FUZZ_CHECK(low.result == full.result);

    if (room != 255) {
        parsed limited;
        parse(&limited, text, origin, 0, room);
        if (limited.result == OMU_R_SUCCESS) {
            FUZZ_CHECK(full.result == OMU_R_SUCCESS);
            FUZZ_CHECK(same_bytes(limited.name, full.name));
        } else if (full.result == OMU_R_SUCCESS) {
            FUZZ_CHECK(limited.result == OMU_R_NOSPACE);
        }
    }
    if (full.result != OMU_R_SUCCESS) return 0;

    const dns_name_t *name = full.name;
    FUZZ_CHECK(name->length <= DNS_NAME_MAXWIRE);
    FUZZ_CHECK(name->labels <= DNS_NAME_MAXLABELS);
    if (origin != nullptr && dns_name_isabsolute(origin)) FUZZ_CHECK(dns_name_isabsolute(name));

    // Lower-casing while reading is lower-casing afterwards.
    dns_fixedname_t dfn;
    dns_name_t *down = dns_fixedname_initname(&dfn);
    FUZZ_CHECK(dns_name_downcase(name, down, nullptr) == OMU_R_SUCCESS);
    FUZZ_CHECK(same_bytes(down, low.name));
    FUZZ_CHECK(dns_name_equal(name, low.name));

    // Text, then text again: the same bytes.
    char buf[DNS_NAME_FORMATSIZE];
    omu_buffer_t tb;
    omu__buffer_init(&tb, buf, sizeof(buf));
    FUZZ_CHECK(dns_name_totext(name, omu_boolean_false, &tb) == OMU_R_SUCCESS);
    FUZZ_CHECK(tb.used < DNS_NAME_FORMATSIZE);
    std::string again(buf, tb.used);
    parsed back;
    parse(&back, again, nullptr, 0, 255);
    if (name->length == 0) {
        // The empty name is written "@", which reads back as itself.
        FUZZ_CHECK(back.result == OMU_R_SUCCESS && back.name->length == 0);
    } else if (!dns_name_isabsolute(name) && name->length == DNS_NAME_MAXWIRE) {
        // A relative name that fills every byte has no room left when
        // read again without the origin that made it.
        FUZZ_CHECK(back.result == OMU_R_NOSPACE);
    } else {
        FUZZ_CHECK(back.result == OMU_R_SUCCESS);
        FUZZ_CHECK(same_bytes(back.name, name));
        FUZZ_CHECK(dns_name_caseequal(back.name, name));
        // The text writer's result is a fixed point.
        omu_buffer_t tb2;
        char buf2[DNS_NAME_FORMATSIZE];
        omu__buffer_init(&tb2, buf2, sizeof(buf2));
        FUZZ_CHECK(dns_name_totext(back.name, omu_boolean_false, &tb2) == OMU_R_SUCCESS);
        FUZZ_CHECK(std::string(buf2, tb2.used) == again);
    }

    if (dns_name_isabsolute(name) && name->labels > 0) {
        omu_buffer_t fb;
        omu__buffer_init(&fb, buf, sizeof(buf));
        FUZZ_CHECK(dns_name_tofilenametext(name, omu_boolean_true, &fb) == OMU_R_SUCCESS);
        for (unsigned int i = 0; i < fb.used; i++) {
            unsigned char c = static_cast<unsigned char>(buf[i]);
            FUZZ_CHECK(c != '/' && c != '\\' && c > 0x20 && c < 0x7f);
        }
        FUZZ_CHECK(dns_name_compare(name, low.name) == 0);
        FUZZ_CHECK(dns_name_rdatacompare(name, low.name) == 0);
        FUZZ_CHECK(dns_name_hash(name, omu_boolean_false) ==
                   dns_name_hash(low.name, omu_boolean_false));
    }
    char formatted[DNS_NAME_FORMATSIZE];
    dns_name_format(name, formatted, sizeof(formatted));
    FUZZ_CHECK(strlen(formatted) < sizeof(formatted));
    return 0;
}
