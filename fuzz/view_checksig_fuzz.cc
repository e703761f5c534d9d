// Fuzz target of the signature checks through a view. The view has TSIG
// keys in its static and dynamic rings, a local zone holding one signer's
// KEY and a cache holding another's below secure. The first input byte
// picks a message signed at start-up (TSIG with a static key, TSIG with a
// dynamic key, SIG(0) by the zone's signer, SIG(0) by the cached signer)
// or, from 4 on, takes the rest of the input as the message itself; for a
// signed base the rest is a list of (offset, xor) pairs applied to it.
// Whatever happens, nothing may crash, and a message may count as verified
// only when it is one of the correctly signed bases (a TSIG message may
// differ in its header id, which the MAC covers through the original id,
// and in the letter case of the key and algorithm names, which the MAC
// covers in their canonical form; a SIG(0) message may differ in the SIG
// record's class and TTL, which its signature does not cover).
#include <dns/compress.h>
#include <dns/db.h>
#include <dns/message.h>
#include <dns/rbtdb.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/tsig.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dst/dst.h>
#include <omu/buffer.h>

#include <cctype>
#include <cstring>
#include <vector>

#include "fuzz_common.h"

namespace {

typedef std::vector<unsigned char> bytes;

struct World {
    dns_view_t *view = nullptr;
    bytes base[4];
    bool tsig[4] = {true, true, false, false};
    bool valid[4] = {true, true, true, false};
    // Where the TSIG record's owner and algorithm names lie in a TSIG base.
    size_t names[4][2][2] = {};
    // Where the SIG record's class and TTL lie in a SIG(0) base.
    size_t sighdr[4] = {};
};

// Offset just past the uncompressed name at off.
size_t skipname(const bytes &m, size_t off) {
    while (off < m.size() && m[off] != 0) off += 1U + m[off];
    return off + 1;
}

// The two name ranges of the TSIG record that ends a base of one question.
void findtsignames(const bytes &m, size_t out[2][2]) {
    size_t off = skipname(m, 12) + 4;  // the question
    out[0][0] = off;
    out[0][1] = off = skipname(m, off);
    off += 10;  // type, class, TTL, data length
    out[1][0] = off;
    out[1][1] = skipname(m, off);
}

// Offset of the class of the root-owned SIG record that ends a SIG(0) base.
size_t findsighdr(const bytes &m) { return skipname(m, 12) + 4 + 1 + 2; }

bool inranges(const size_t r[2][2], size_t i) {
    return (i >= r[0][0] && i < r[0][1]) || (i >= r[1][0] && i < r[1][1]);
}

// Whether msg is base b, allowing what the MAC does not cover.
bool isbase(const World *w, int b, const bytes &msg) {
    const bytes &base = w->base[b];
    if (base.size() != msg.size()) return false;
    for (size_t i = w->tsig[b] ? 2 : 0; i < msg.size(); i++) {
        if (base[i] == msg[i]) continue;
        if (w->tsig[b] && inranges(w->names[b], i) && tolower(base[i]) == tolower(msg[i]))
            continue;
        if (!w->tsig[b] && i >= w->sighdr[b] && i < w->sighdr[b] + 6) continue;
        return false;
    }
    return true;
}

dns_name_t *mkname(dns_fixedname_t *f, const char *text) {
    dns_name_t *n = dns_fixedname_initname(f);
    omu_buffer_t b;
    omu_buffer_init(&b, const_cast<char *>(text), static_cast<unsigned int>(strlen(text)));
    omu_buffer_add(&b, static_cast<unsigned int>(strlen(text)));
    if (dns_name_fromtext(n, &b, dns_rootname, 0, nullptr) != OMU_R_SUCCESS) abort();
    return n;
}

void addraw(dns_db_t *db, dns_dbversion_t *ver, const char *owner, dns_rdatatype_t type,
            unsigned char *data, unsigned int len, dns_trust_t trust) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    omu_region_t r = {data, len};
    dns_rdata_fromregion(&rdata, 1, type, &r);
    dns_rdatalist_t list;
    dns_rdatalist_init(&list);
    list.rdclass = 1;
    list.type = type;
    list.ttl = 3600;
    OMU_LIST_APPEND(list.rdata, &rdata, link);
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    if (dns_rdatalist_tordataset(&list, &rds) != OMU_R_SUCCESS) abort();
    rds.trust = trust;
    dns_fixedname_t f;
    dns_dbnode_t *node = nullptr;
    if (dns_db_findnode(db, mkname(&f, owner), true, &node) != OMU_R_SUCCESS) abort();
    omu_stdtime_t now;
    omu_stdtime_get(&now);
    if (dns_db_addrdataset(db, node, ver, ver == nullptr ? now : 0, &rds, 0, nullptr) !=
        OMU_R_SUCCESS)
        abort();
    dns_db_detachnode(db, &node);
    dns_rdataset_disassociate(&rds);
}

void addkey(dns_db_t *db, dns_dbversion_t *ver, const char *owner, dst_key_t *k,
            dns_trust_t trust) {
    unsigned char data[1024];
    omu_buffer_t b;
    omu_buffer_init(&b, data, sizeof(data));
    if (dst_key_todns(k, &b) != OMU_R_SUCCESS) abort();
    addraw(db, ver, owner, dns_rdatatype_key, data, omu_buffer_usedlength(&b), trust);
}

bytes render(omu_mem_t *mctx, dns_tsigkey_t *tkey, dst_key_t *sig0) {
    dns_message_t *m = nullptr;
    if (dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &m) != OMU_R_SUCCESS) abort();
    m->id = 0x5151;
    dns_name_t *qn = nullptr;
    dns_rdataset_t *q = nullptr;
    if (dns_message_gettempname(m, &qn) != OMU_R_SUCCESS ||
        dns_message_gettemprdataset(m, &q) != OMU_R_SUCCESS)
        abort();
    dns_fixedname_t f;
    dns_name_clone(mkname(&f, "www.example."), qn);
    dns_rdataset_makequestion(q, 1, dns_rdatatype_a);
    OMU_LIST_APPEND(qn->list, q, link);
    dns_message_addname(m, qn, DNS_SECTION_QUESTION);
    if (tkey != nullptr && dns_message_settsigkey(m, tkey) != OMU_R_SUCCESS) abort();
    if (sig0 != nullptr && dns_message_setsig0key(m, sig0) != OMU_R_SUCCESS) abort();
    dns_compress_t cctx;
    if (dns_compress_init(&cctx, -1, mctx) != OMU_R_SUCCESS) abort();
    bytes out(4096);
    omu_buffer_t b;
    omu_buffer_init(&b, out.data(), static_cast<unsigned int>(out.size()));
    omu_result_t res = dns_message_renderbegin(m, &cctx, &b);
    for (int s = 0; s < DNS_SECTION_MAX && res == OMU_R_SUCCESS; s++)
        res = dns_message_rendersection(m, s, 0);
    if (res == OMU_R_SUCCESS) res = dns_message_renderend(m);
    if (res != OMU_R_SUCCESS) abort();
    dns_compress_invalidate(&cctx);
    out.resize(omu_buffer_usedlength(&b));
    dns_message_destroy(&m);
    return out;
}

World *world() {
    static World *w = [] {
        auto *w = new World;
        omu_mem_t *mctx = fuzz_mctx();
        dns_result_register();
        if (dst_lib_init(mctx, nullptr, 0) != OMU_R_SUCCESS) abort();
        if (dns_view_create(mctx, 1, "_default", &w->view) != OMU_R_SUCCESS) abort();
        dns_tsig_keyring_t *ring = nullptr;
        if (dns_tsigkeyring_create(mctx, &ring) != OMU_R_SUCCESS) abort();
        dns_view_setkeyring(w->view, ring);
        unsigned char s1[32], s2[32];
        memset(s1, 0x11, sizeof(s1));
        memset(s2, 0x22, sizeof(s2));
        dns_fixedname_t f1, f2;
        dns_tsigkey_t *k1 = nullptr, *k2 = nullptr;
        if (dns_tsigkey_create(mkname(&f1, "static.key."), dns_tsig_hmacsha256_name, s1, 32,
                               false, nullptr, 0, 0, mctx, w->view->statickeys,
                               &k1) != OMU_R_SUCCESS ||
            dns_tsigkey_create(mkname(&f2, "dyn.key."), dns_tsig_hmacsha256_name, s2, 32, false,
                               nullptr, 0, 0, mctx, w->view->dynamickeys, &k2) != OMU_R_SUCCESS)
            abort();

        dst_key_t *local = nullptr, *cached = nullptr;
        dns_fixedname_t fl, fc, fo, fr;
        if (dst_key_generate(mkname(&fl, "signer.example."), DST_ALG_RSASHA256, 1024, 0, 0x0200,
                             3, 1, mctx, &local) != OMU_R_SUCCESS ||
            dst_key_generate(mkname(&fc, "signer.cached.org."), DST_ALG_RSASHA256, 1024, 0,
                             0x0200, 3, 1, mctx, &cached) != OMU_R_SUCCESS)
            abort();

        dns_zone_t *zone = nullptr;
        dns_db_t *zonedb = nullptr, *cache = nullptr;
        if (dns_zone_create(&zone, mctx) != OMU_R_SUCCESS) abort();
        dns_zone_setclass(zone, 1);
        dns_zone_settype(zone, dns_zone_master);
        dns_name_t *origin = mkname(&fo, "example.");
        if (dns_zone_setorigin(zone, origin) != OMU_R_SUCCESS ||
            dns_rbtdb_create(mctx, origin, dns_dbtype_zone, 1, 0, nullptr, nullptr, &zonedb) !=
                OMU_R_SUCCESS)
            abort();
        dns_dbversion_t *ver = nullptr;
        if (dns_db_newversion(zonedb, &ver) != OMU_R_SUCCESS) abort();
        // The apex a zone database needs: SOA and NS.
        unsigned char soa[] = "\3ns1\7example\0\1h\7example\0"
                              "\0\0\0\1\0\0\16\20\0\0\3\204\0\11\72\200\0\0\1\54";
        unsigned char ns[] = "\3ns1\7example\0";
        addraw(zonedb, ver, "example.", dns_rdatatype_soa, soa, sizeof(soa) - 1,
               dns_trust_ultimate);
        addraw(zonedb, ver, "example.", dns_rdatatype_ns, ns, sizeof(ns) - 1, dns_trust_ultimate);
        addkey(zonedb, ver, "signer.example.", local, dns_trust_ultimate);
        dns_db_closeversion(zonedb, &ver, true);
        if (dns_zone_replacedb(zone, zonedb, false) != OMU_R_SUCCESS ||
            dns_view_addzone(w->view, zone) != OMU_R_SUCCESS)
            abort();
        if (dns_rbtdb_create(mctx, mkname(&fr, "."), dns_dbtype_cache, 1, 0, nullptr, nullptr,
                             &cache) != OMU_R_SUCCESS)
            abort();
        addkey(cache, nullptr, "signer.cached.org.", cached, dns_trust_answer);
        dns_db_attach(cache, &w->view->cachedb);
        dns_view_freeze(w->view);

        w->base[0] = render(mctx, k1, nullptr);
        w->base[1] = render(mctx, k2, nullptr);
        w->base[2] = render(mctx, nullptr, local);
        w->base[3] = render(mctx, nullptr, cached);
        for (int b = 0; b < 2; b++) findtsignames(w->base[b], w->names[b]);
        for (int b = 2; b < 4; b++) w->sighdr[b] = findsighdr(w->base[b]);
        dns_tsigkey_detach(&k1);
        dns_tsigkey_detach(&k2);
        dst_key_free(&local);
        dst_key_free(&cached);
        dns_db_detach(&zonedb);
        dns_db_detach(&cache);
        dns_zone_detach(&zone);
        return w;
    }();
    return w;
}

// Parses msg and checks it through the view: whether it verified.
bool verifies(World *w, bytes msg, omu_result_t *resultp) {
    dns_message_t *m = nullptr;
    FUZZ_CHECK(dns_message_create(fuzz_mctx(), DNS_MESSAGE_INTENTPARSE, &m) == OMU_R_SUCCESS);
    omu_buffer_t src;
    omu_buffer_init(&src, msg.data(), static_cast<unsigned int>(msg.size()));
    omu_buffer_add(&src, static_cast<unsigned int>(msg.size()));
    bool verified = false;
    *resultp = dns_message_parse(m, &src, 0);
    if (*resultp == OMU_R_SUCCESS) {
        *resultp = dns_message_checksig(m, w->view);
        verified = m->verified_sig;
    }
    dns_message_destroy(&m);
    return verified;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    World *w = world();
    static bool selfcheck = [w] {
        // The bases are what the target says they are, or it checks nothing.
        omu_result_t r;
        for (int b = 0; b < 4; b++) FUZZ_CHECK(verifies(w, w->base[b], &r) == w->valid[b]);
        return true;
    }();
    (void)selfcheck;
    fuzz_leakcheck leaks;
    unsigned int pick = data[0];
    bytes msg;
    bool signedbase = pick < 4;
    if (signedbase) {
        msg = w->base[pick];
        for (size_t i = 1; i + 1 < size; i += 2) msg[data[i] % msg.size()] ^= data[i + 1];
    } else {
        msg.assign(data + 1, data + size);
    }

    omu_result_t result;
    if (verifies(w, msg, &result)) {
        FUZZ_CHECK(result == OMU_R_SUCCESS);
        // Only an untouched, correctly signed base verifies.
        bool matches = false;
        for (int b = 0; b < 4; b++)
            if (w->valid[b] && isbase(w, b, msg)) matches = true;
        FUZZ_CHECK(matches);
    }
    return 0;
}
