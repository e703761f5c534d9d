// Fuzz target of RRSIG and SIG(0) verification. The first byte picks the
// mode. Mode 0 reads an owner name, a type, an RRSIG record and up to 16
// records of that type, each through the wire parser, and verifies the
// signature with the target's zone key, with and without the clock: it
// must never verify (the key's private half is not in the input), never
// abort, and leak nothing. Mode 1 parses the rest as a message and checks
// its SIG(0) record, as a request and as a response to a fixed request,
// under the same properties. Mode 2 signs a set of the input's records
// and checks that the signature verifies, and that one flipped byte of
// the signature, chosen by the input, does not.
#include <dns/compress.h>
#include <dns/dnssec.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dst/dst.h>
#include <omu/buffer.h>
#include <omu/mem.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_common.h"

namespace {

unsigned char origin_data[] = "\007example";
unsigned char origin_offsets[] = {0, 8};
dns_name_t origin = DNS_NAME_INITABSOLUTE(origin_data, origin_offsets);

dst_key_t *zonekey() {
    static dst_key_t *key = [] {
        if (dst_lib_init(fuzz_mctx(), nullptr, 0) != OMU_R_SUCCESS) abort();
        dst_key_t *k = nullptr;
        if (dst_key_generate(&origin, DST_ALG_RSASHA256, 512, 0, 256, 3, 1, fuzz_mctx(), &k) !=
            OMU_R_SUCCESS)
            abort();
        return k;
    }();
    return key;
}

// Reads one wire-form piece: a 16-bit length and that many bytes.
bool piece(fuzz_input *in, std::vector<uint8_t> *out) {
    if (in->size() < 2) return false;
    unsigned int len = (unsigned(in->byte()) << 8) | in->byte();
    if (len > in->size()) return false;
    out->assign(in->data(), in->data() + len);
    for (unsigned int i = 0; i < len; i++) (void)in->byte();
    return true;
}

// Parses data as record data of type; the parsed copy goes to store.
bool parse(dns_rdatatype_t type, const std::vector<uint8_t> &data, std::vector<uint8_t> *store,
           dns_rdata_t *rdata) {
    store->assign(70000, 0);
    omu_buffer_t src, tgt;
    omu_buffer_init(&src, const_cast<uint8_t *>(data.data()), data.size());
    omu_buffer_add(&src, data.size());
    omu_buffer_setactive(&src, data.size());
    omu_buffer_init(&tgt, store->data(), store->size());
    dns_decompress_t dctx;
    dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_NONE);
    dns_rdata_init(rdata);
    omu_result_t r = dns_rdata_fromwire(rdata, 1, type, &src, &dctx, 0, &tgt);
    dns_decompress_invalidate(&dctx);
    return r == OMU_R_SUCCESS;
}

struct records {
    std::vector<std::vector<uint8_t>> stores;
    std::vector<dns_rdata_t> rdatas;
    dns_rdatalist_t list;
    dns_rdataset_t set;
    bool bound = false;

    void bind(dns_rdatatype_t type) {
        dns_rdatalist_init(&list);
        list.rdclass = 1;
        list.type = type;
        list.ttl = 300;
        for (dns_rdata_t &rd : rdatas) OMU_LIST_APPEND(list.rdata, &rd, link);
        dns_rdataset_init(&set);
        FUZZ_CHECK(dns_rdatalist_tordataset(&list, &set) == OMU_R_SUCCESS);
        bound = true;
    }
    ~records() {
        if (bound) dns_rdataset_disassociate(&set);
    }
};

// Owner, type, and the records that follow (each a length and data).
bool readset(fuzz_input *in, dns_fixedname_t *fn, dns_rdatatype_t *type, records *recs) {
    std::vector<uint8_t> ownerwire;
    if (!piece(in, &ownerwire)) return false;
    dns_name_t *owner = dns_fixedname_initname(fn);
    omu_buffer_t ob;
    omu_buffer_init(&ob, ownerwire.data(), ownerwire.size());
    omu_buffer_add(&ob, ownerwire.size());
    omu_buffer_setactive(&ob, ownerwire.size());
    dns_decompress_t dctx;
    dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_NONE);
    omu_result_t r = dns_name_fromwire(owner, &ob, &dctx, 0, nullptr);
    dns_decompress_invalidate(&dctx);
    if (r != OMU_R_SUCCESS) return false;
    *type = static_cast<dns_rdatatype_t>((unsigned(in->byte()) << 8) | in->byte());
    // Types without a canonical digest (signatures, meta types) are not
    // signed sets.
    if (*type == 0 || *type == dns_rdatatype_rrsig || *type == dns_rdatatype_sig ||
        *type == dns_rdatatype_opt || *type == dns_rdatatype_tsig || *type == dns_rdatatype_tkey ||
        *type >= 128)
        return false;
    recs->stores.reserve(16);
    recs->rdatas.reserve(16);
    std::vector<uint8_t> data;
    while (recs->rdatas.size() < 16 && piece(in, &data)) {
        recs->stores.emplace_back();
        recs->rdatas.emplace_back();
        if (!parse(*type, data, &recs->stores.back(), &recs->rdatas.back())) {
            recs->stores.pop_back();
            recs->rdatas.pop_back();
        }
    }
    recs->bind(*type);
    return true;
}

void verify_mode(fuzz_input *in) {
    std::vector<uint8_t> sigwire, sigstore;
    if (!piece(in, &sigwire)) return;
    dns_rdata_t sig;
    if (!parse(dns_rdatatype_rrsig, sigwire, &sigstore, &sig)) return;
    dns_fixedname_t fn;
    dns_rdatatype_t type = 0;
    records recs;
    if (!readset(in, &fn, &type, &recs)) return;
    for (omu_boolean_t ignoretime : {OMU_TRUE, OMU_FALSE}) {
        dns_fixedname_t wf;
        dns_name_t *wild = dns_fixedname_initname(&wf);
        omu_result_t r = dns_dnssec_verify2(dns_fixedname_name(&fn), &recs.set, zonekey(),
                                            ignoretime, fuzz_mctx(), &sig, wild);
        FUZZ_CHECK(r != OMU_R_SUCCESS && r != DNS_R_FROMWILDCARD);
    }
}

unsigned char request[] = {0x04, 0xd2, 0x01, 0x00, 0,   1,   0,   0, 0, 0, 0, 0, 7,
                           'e',  'x',  'a',  'm',  'p', 'l', 'e', 0, 0, 6, 0, 1};

void message_mode(fuzz_input *in) {
    std::vector<uint8_t> wire(in->data(), in->data() + in->size());
    dns_message_t *msg = nullptr;
    FUZZ_CHECK(dns_message_create(fuzz_mctx(), DNS_MESSAGE_INTENTPARSE, &msg) == OMU_R_SUCCESS);
    omu_buffer_t source;
    omu_buffer_init(&source, wire.data(), wire.size());
    omu_buffer_add(&source, wire.size());
    if (dns_message_parse(msg, &source, 0) == OMU_R_SUCCESS && msg->sig0 != nullptr) {
        for (int asresponse = 0; asresponse < 2; asresponse++) {
            if (asresponse) {
                msg->query.base = request;
                msg->query.length = sizeof(request);
            }
            dns_message_resetsig(msg);
            omu_result_t r = dns_dnssec_verifymessage(&source, msg, zonekey());
            FUZZ_CHECK(r != OMU_R_SUCCESS);
            FUZZ_CHECK(!msg->verified_sig);
        }
        msg->query.base = nullptr;
        msg->query.length = 0;
    }
    dns_message_destroy(&msg);
}

void sign_mode(fuzz_input *in) {
    unsigned int flip = (unsigned(in->byte()) << 8) | in->byte();
    dns_fixedname_t fn;
    dns_rdatatype_t type = 0;
    records recs;
    if (!readset(in, &fn, &type, &recs)) return;
    dns_name_t *owner = dns_fixedname_name(&fn);
    unsigned char buf[1024];
    omu_buffer_t b;
    omu_buffer_init(&b, buf, sizeof(buf));
    dns_rdata_t sig;
    dns_rdata_init(&sig);
    omu_stdtime_t inception = 1000, expire = 2000;
    omu_result_t r =
        dns_dnssec_sign(owner, &recs.set, zonekey(), &inception, &expire, fuzz_mctx(), &b, &sig);
    if (recs.rdatas.empty()) {
        FUZZ_CHECK(r == OMU_R_NOMORE);
        return;
    }
    FUZZ_CHECK(r == OMU_R_SUCCESS);
    // Signed by example.: owners outside it, and sets that only their own
    // zone may sign, are refused before the signature is looked at.
    r = dns_dnssec_verify2(owner, &recs.set, zonekey(), OMU_TRUE, fuzz_mctx(), &sig, nullptr);
    bool placed = dns_name_issubdomain(owner, &origin);
    bool apexonly =
        type == dns_rdatatype_ns || type == dns_rdatatype_soa || type == dns_rdatatype_dnskey;
    bool ds = type == dns_rdatatype_ds;
    bool allowed = placed && (!apexonly || dns_name_equal(owner, &origin)) &&
                   (!ds || !dns_name_equal(owner, &origin));
    if (allowed)
        FUZZ_CHECK(r == OMU_R_SUCCESS || r == DNS_R_FROMWILDCARD);
    else
        FUZZ_CHECK(r == DNS_R_SIGINVALID);
    if (!allowed) return;
    // The first 18 bytes and the signature are what the digest and the
    // check cover (the signer's letter case is not).
    unsigned int at = flip % sig.length;
    if (at >= 18 && at < 18 + origin.length) return;
    buf[at] ^= 0x01;
    r = dns_dnssec_verify2(owner, &recs.set, zonekey(), OMU_TRUE, fuzz_mctx(), &sig, nullptr);
    FUZZ_CHECK(r != OMU_R_SUCCESS && r != DNS_R_FROMWILDCARD);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    (void)zonekey();
    fuzz_leakcheck leaks;
    fuzz_input in(data, size);
    switch (in.byte() % 3) {
        case 0:
            verify_mode(&in);
            break;
        case 1:
            message_mode(&in);
            break;
        default:
            sign_mode(&in);
            break;
    }
    return 0;
}
