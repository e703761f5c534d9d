// Fuzz target of the message parser. The first byte picks the parse
// options (keep order, lenient, accepted truncation); the rest is the wire
// message. Whatever parses is rendered again and the rendering parsed with
// the same options: header, sections and OPT record must come out the same,
// and every run must give back all the memory it took.
#include <dns/compress.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/result.h>

#include <omu/buffer.h>
#include <omu/mem.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_common.h"

namespace {

// Printable, with ASCII letter case folded.
std::string folded(const unsigned char *p, unsigned int n) {
    std::string s;
    char hex[4];
    for (unsigned int i = 0; i < n; i++) {
        unsigned char c = p[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        snprintf(hex, sizeof(hex), "%02x", c);
        s += hex;
    }
    return s;
}

// A canonical text of one rdataset: class, type, covers, TTL, attributes
// that matter, and its records sorted. Letter case is folded because
// compression may point a name at an earlier one written in another case.
std::string describe(dns_rdataset_t *rds) {
    std::string out = std::to_string(rds->rdclass) + "/" + std::to_string(rds->type) + "/" +
                      std::to_string(rds->covers) + "/" + std::to_string(rds->ttl);
    if ((rds->attributes & DNS_RDATASETATTR_QUESTION) != 0) return out + "/q";
    std::vector<std::string> records;
    for (omu_result_t r = dns_rdataset_first(rds); r == OMU_R_SUCCESS; r = dns_rdataset_next(rds)) {
        dns_rdata_t rd = DNS_RDATA_INIT;
        dns_rdataset_current(rds, &rd);
        records.push_back(std::to_string(rd.flags) + ":" + folded(rd.data, rd.length));
    }
    std::sort(records.begin(), records.end());
    for (const std::string &s : records) out += "|" + s;
    return out;
}

std::string describe(dns_message_t *msg) {
    std::string out = std::to_string(msg->id) + " " + std::to_string(msg->flags) + " " +
                      std::to_string(msg->opcode) + " " + std::to_string(msg->rcode) + "\n";
    for (int s = 0; s < DNS_SECTION_MAX; s++) {
        out += "section " + std::to_string(s) + "\n";
        for (dns_name_t *n = OMU_LIST_HEAD(msg->sections[s]); n != nullptr;
             n = OMU_LIST_NEXT(n, link)) {
            out += folded(n->ndata, n->length) + "\n";
            for (dns_rdataset_t *rds = OMU_LIST_HEAD(n->list); rds != nullptr;
                 rds = OMU_LIST_NEXT(rds, link))
                out += "  " + describe(rds) + "\n";
        }
    }
    if (msg->opt != nullptr) out += "opt " + describe(msg->opt) + "\n";
    return out;
}

omu_result_t parse(dns_message_t *msg, const uint8_t *data, size_t size, unsigned int options) {
    omu_buffer_t source;
    omu__buffer_init(&source, const_cast<uint8_t *>(data), static_cast<unsigned int>(size));
    omu__buffer_add(&source, static_cast<unsigned int>(size));
    return dns_message_parse(msg, &source, options);
}

// Copies what was parsed into a message of render intent.
bool copyinto(dns_message_t *from, dns_message_t *to) {
    to->id = from->id;
    to->flags = from->flags;
    to->opcode = from->opcode;
    to->rcode = from->rcode;
    for (int s = 0; s < DNS_SECTION_MAX; s++) {
        for (dns_name_t *n = OMU_LIST_HEAD(from->sections[s]); n != nullptr;
             n = OMU_LIST_NEXT(n, link)) {
            dns_name_t *copy = nullptr;
            if (dns_message_gettempname(to, &copy) != OMU_R_SUCCESS) return false;
            dns_name_clone(n, copy);  // the parsed message outlives the rendering
            for (dns_rdataset_t *rds = OMU_LIST_HEAD(n->list); rds != nullptr;
                 rds = OMU_LIST_NEXT(rds, link)) {
                dns_rdataset_t *c = nullptr;
                FUZZ_CHECK(dns_message_gettemprdataset(to, &c) == OMU_R_SUCCESS);
                dns_rdataset_clone(rds, c);
                c->count = 0;
                c->trust = dns_trust_secure;  // keep AD as it was
                OMU_LIST_APPEND(copy->list, c, link);
            }
            dns_message_addname(to, copy, s);
        }
    }
    if (from->opt == nullptr && (to->rcode & ~0xfU) != 0) return false;
    if (from->opt != nullptr) {
        dns_rdataset_t *c = nullptr;
        FUZZ_CHECK(dns_message_gettemprdataset(to, &c) == OMU_R_SUCCESS);
        dns_rdataset_clone(from->opt, c);
        FUZZ_CHECK(dns_message_setopt(to, c) == OMU_R_SUCCESS);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    fuzz_leakcheck leakcheck;
    omu_mem_t *mctx = fuzz_mctx();
    unsigned int options = data[0] & (DNS_PARSEOPT_KEEPORDER | DNS_PARSEOPT_LENIENT |
                                      DNS_PARSEOPT_ACCEPTTRUNC);
    std::vector<uint8_t> wire(data + 1, data + size);

    dns_message_t *first = nullptr;
    FUZZ_CHECK(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &first) == OMU_R_SUCCESS);
    omu_result_t result = parse(first, wire.data(), wire.size(), options);
    // A failed parse keeps what it read; reset must take it all back.
    if (result != OMU_R_SUCCESS && result != DNS_R_RECOVERABLE) {
        dns_message_reset(first, DNS_MESSAGE_INTENTPARSE);
        dns_message_destroy(&first);
        return 0;
    }

    dns_message_t *render = nullptr;
    FUZZ_CHECK(dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &render) == OMU_R_SUCCESS);
    bool copied = copyinto(first, render);
    std::vector<uint8_t> out(65535);
    omu_buffer_t target;
    omu__buffer_init(&target, out.data(), static_cast<unsigned int>(out.size()));
    dns_compress_t cctx;
    FUZZ_CHECK(dns_compress_init(&cctx, -1, mctx) == OMU_R_SUCCESS);
    dns_compress_setmethods(&cctx, DNS_COMPRESS_GLOBAL14);
    omu_result_t rresult = copied ? dns_message_renderbegin(render, &cctx, &target) : OMU_R_NOSPACE;
    for (int s = 0; s < DNS_SECTION_MAX && rresult == OMU_R_SUCCESS; s++)
        rresult = dns_message_rendersection(render, s, DNS_RENDEROPT_INORDER);
    if (rresult == OMU_R_SUCCESS) rresult = dns_message_renderend(render);
    // Expanded names can make the rendering larger than what was read.
    if (rresult != OMU_R_SUCCESS && rresult != OMU_R_NOSPACE)
        fprintf(stderr, "render: %s\n", dns_result_totext(rresult));
    FUZZ_CHECK(rresult == OMU_R_SUCCESS || rresult == OMU_R_NOSPACE);

    if (rresult == OMU_R_SUCCESS) {
        dns_message_t *second = nullptr;
        FUZZ_CHECK(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &second) == OMU_R_SUCCESS);
        omu_result_t again = parse(second, out.data(), target.used, options);
        FUZZ_CHECK(again == OMU_R_SUCCESS || again == DNS_R_RECOVERABLE);
        if (result == OMU_R_SUCCESS) FUZZ_CHECK(again == OMU_R_SUCCESS);
        std::string a = describe(first), b = describe(second);
        if (a != b) fprintf(stderr, "first:\n%s\nsecond:\n%s\n", a.c_str(), b.c_str());
        FUZZ_CHECK(a == b);
        dns_message_destroy(&second);
    } else if (render->buffer != nullptr) {
        dns_message_renderreset(render);
    }
    dns_compress_invalidate(&cctx);
    dns_message_destroy(&render);
    dns_message_destroy(&first);
    return 0;
}
