// Fuzz target of TSIG verification. The first byte picks the algorithm and
// the mode. Mode 0 forges: a query signed with the target's key gets a MAC,
// MAC length and time signed taken from the input, and must never verify
// unless MAC and time are exactly the ones signed. Mode 1 verifies the
// rest of the input as a wire message against a ring holding the key, as a
// request and as a TCP continuation: no crash, no leak, whatever it holds.
#include <dns/compress.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dns/tsig.h>
#include <dst/dst.h>

#include <omu/buffer.h>
#include <omu/mem.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_common.h"

namespace {

dns_name_t *const algs[] = {dns_tsig_hmacmd5_name,    dns_tsig_hmacsha1_name,
                            dns_tsig_hmacsha224_name, dns_tsig_hmacsha256_name,
                            dns_tsig_hmacsha384_name, dns_tsig_hmacsha512_name};

unsigned char keyname_data[] = "\003key\007example";
unsigned char keyname_offsets[] = {0, 4, 12};
dns_name_t keyname = DNS_NAME_INITABSOLUTE(keyname_data, keyname_offsets);
unsigned char qname_data[] = "\007example";
unsigned char qname_offsets[] = {0, 8};
dns_name_t qname = DNS_NAME_INITABSOLUTE(qname_data, qname_offsets);
unsigned char secret[] = "fuzzing secret of thirty-two b.";

void startup() {
    static bool started = [] {
        if (dst_lib_init(fuzz_mctx(), nullptr, 0) != OMU_R_SUCCESS) abort();
        return true;
    }();
    (void)started;
}

// A query for example./SOA signed with key.
std::vector<uint8_t> signedquery(dns_tsigkey_t *key) {
    omu_mem_t *mctx = fuzz_mctx();
    dns_message_t *msg = nullptr;
    FUZZ_CHECK(dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &msg) == OMU_R_SUCCESS);
    msg->id = 0x4d2;
    dns_name_t *name = nullptr;
    dns_rdataset_t *rds = nullptr;
    FUZZ_CHECK(dns_message_gettempname(msg, &name) == OMU_R_SUCCESS);
    dns_name_clone(&qname, name);
    FUZZ_CHECK(dns_message_gettemprdataset(msg, &rds) == OMU_R_SUCCESS);
    dns_rdataset_makequestion(rds, 1, 6);
    OMU_LIST_APPEND(name->list, rds, link);
    dns_message_addname(msg, name, DNS_SECTION_QUESTION);
    FUZZ_CHECK(dns_message_settsigkey(msg, key) == OMU_R_SUCCESS);
    std::vector<uint8_t> out(1024);
    omu_buffer_t buf;
    omu_buffer_init(&buf, out.data(), out.size());
    dns_compress_t cctx;
    FUZZ_CHECK(dns_compress_init(&cctx, -1, mctx) == OMU_R_SUCCESS);
    FUZZ_CHECK(dns_message_renderbegin(msg, &cctx, &buf) == OMU_R_SUCCESS);
    FUZZ_CHECK(dns_message_rendersection(msg, DNS_SECTION_QUESTION, 0) == OMU_R_SUCCESS);
    FUZZ_CHECK(dns_message_renderend(msg) == OMU_R_SUCCESS);
    out.resize(buf.used);
    dns_compress_invalidate(&cctx);
    dns_message_destroy(&msg);
    return out;
}

struct Outcome {
    omu_result_t result;
    bool verified;
};

// Parses wire and verifies it against ring; a continuation gets the key
// and querytsig (the TSIG data of prev) as a transfer would set them.
Outcome verify(std::vector<uint8_t> wire, dns_tsig_keyring_t *ring, dns_tsigkey_t *key,
               const std::vector<uint8_t> *prev) {
    Outcome o{OMU_R_FAILURE, false};
    dns_message_t *msg = nullptr;
    FUZZ_CHECK(dns_message_create(fuzz_mctx(), DNS_MESSAGE_INTENTPARSE, &msg) == OMU_R_SUCCESS);
    omu_buffer_t source;
    omu_buffer_init(&source, wire.data(), wire.size());
    omu_buffer_add(&source, wire.size());
    if (dns_message_parse(msg, &source, 0) == OMU_R_SUCCESS) {
        if (prev != nullptr) {
            omu_buffer_t *qt = nullptr;
            FUZZ_CHECK(omu_buffer_allocate(fuzz_mctx(), &qt, prev->size()) == OMU_R_SUCCESS);
            omu_buffer_putmem(qt, prev->data(), prev->size());
            FUZZ_CHECK(dns_message_setquerytsig(msg, qt) == OMU_R_SUCCESS);
            omu_buffer_free(&qt);
            dns_tsigkey_attach(key, &msg->tsigkey);
            msg->tcp_continuation = 1;
        }
        o.result = dns_tsig_verify(&source, msg, ring, nullptr);
        o.verified = msg->verified_sig;
    }
    dns_message_destroy(&msg);
    return o;
}

// The TSIG data of a wire message.
std::vector<uint8_t> tsigdata(const std::vector<uint8_t> &w) {
    std::vector<uint8_t> wire = w;
    std::vector<uint8_t> out;
    dns_message_t *msg = nullptr;
    FUZZ_CHECK(dns_message_create(fuzz_mctx(), DNS_MESSAGE_INTENTPARSE, &msg) == OMU_R_SUCCESS);
    omu_buffer_t source;
    omu_buffer_init(&source, wire.data(), wire.size());
    omu_buffer_add(&source, wire.size());
    FUZZ_CHECK(dns_message_parse(msg, &source, 0) == OMU_R_SUCCESS);
    omu_buffer_t *qt = nullptr;
    FUZZ_CHECK(dns_message_getquerytsig(msg, fuzz_mctx(), &qt) == OMU_R_SUCCESS && qt != nullptr);
    out.assign(static_cast<uint8_t *>(qt->base), static_cast<uint8_t *>(qt->base) + qt->used);
    omu_buffer_free(&qt);
    dns_message_destroy(&msg);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    startup();
    fuzz_leakcheck leaks;
    fuzz_input in(data, size);
    uint8_t choice = in.byte();
    dns_name_t *alg = algs[(choice & 0x7f) % 6];
    omu_mem_t *mctx = fuzz_mctx();

    dns_tsig_keyring_t *ring = nullptr;
    FUZZ_CHECK(dns_tsigkeyring_create(mctx, &ring) == OMU_R_SUCCESS);
    dns_tsigkey_t *key = nullptr;
    FUZZ_CHECK(dns_tsigkey_create(&keyname, alg, secret, 32, OMU_FALSE, nullptr, 0, 0, mctx, ring,
                                  &key) == OMU_R_SUCCESS);
    std::vector<uint8_t> good = signedquery(key);

    if ((choice & 0x80) == 0) {
        // The TSIG record is last: owner (13), type, class, TTL, length
        // (10), algorithm name, then time signed (6), fudge (2), MAC size.
        unsigned int alglen = alg->length;
        size_t rdata = 0;
        size_t tsigstart = 12 + 9 + 4;  // header, example., type and class
        size_t at = tsigstart + 13 + 10 + alglen;
        FUZZ_CHECK(at + 10 <= good.size());
        unsigned int oldlen = (good[at + 8] << 8) | good[at + 9];
        std::vector<uint8_t> oldmac(good.begin() + long(at + 10), good.begin() + long(at + 10 + oldlen));
        // New time signed (a signed offset of up to +-32767 s) and MAC.
        int16_t delta = int16_t((in.byte() << 8) | in.byte());
        unsigned int newlen = in.byte();
        std::vector<uint8_t> mac;
        for (unsigned int i = 0; i < newlen; i++) mac.push_back(in.byte());
        uint64_t ts = 0;
        for (int i = 0; i < 6; i++) ts = (ts << 8) | good[at + size_t(i)];
        ts = (ts + uint64_t(int64_t(delta))) & 0xffffffffffffULL;
        std::vector<uint8_t> forged(good.begin(), good.begin() + long(at));
        for (int i = 5; i >= 0; i--) forged.push_back(uint8_t(ts >> (8 * i)));
        forged.push_back(good[at + 6]);
        forged.push_back(good[at + 7]);
        forged.push_back(uint8_t(newlen >> 8));
        forged.push_back(uint8_t(newlen));
        forged.insert(forged.end(), mac.begin(), mac.end());
        forged.insert(forged.end(), good.begin() + long(at + 10 + oldlen), good.end());
        size_t rdlenat = tsigstart + 13 + 8;
        rdata = forged.size() - (rdlenat + 2);
        forged[rdlenat] = uint8_t(rdata >> 8);
        forged[rdlenat + 1] = uint8_t(rdata);
        Outcome o = verify(forged, ring, nullptr, nullptr);
        bool same = delta == 0 && mac == oldmac;
        // Exactly the signed MAC and time verify; nothing else does.
        if (same) FUZZ_CHECK(o.result == OMU_R_SUCCESS && o.verified);
        if (o.result == OMU_R_SUCCESS || o.verified) FUZZ_CHECK(same);
        FUZZ_CHECK(verify(good, ring, nullptr, nullptr).result == OMU_R_SUCCESS);
        // As a later message of a TCP stream the MAC covers other bytes, so
        // not even the unchanged one may pass there.
        forged[2] |= 0x80;  // a response
        std::vector<uint8_t> prev = tsigdata(good);
        Outcome t = verify(forged, nullptr, key, &prev);
        FUZZ_CHECK(t.result != OMU_R_SUCCESS);
    } else {
        std::vector<uint8_t> wire(in.data(), in.data() + in.size());
        (void)verify(wire, ring, nullptr, nullptr);
        std::vector<uint8_t> prev = tsigdata(good);
        (void)verify(wire, nullptr, key, &prev);
    }

    dns_tsigkey_detach(&key);
    dns_tsigkeyring_destroy(&ring);
    return 0;
}
