// TSIG signing and verification of a typical dynamic update (zone, one
// prerequisite, the deletion of a record and two additions) per second, for each HMAC.
// bench/tsig_vs_openssl.sh sets the HMAC-SHA256 figures beside openssl's.
#include <dns/compress.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/tsig.h>
#include <dst/dst.h>
#include <omu/buffer.h>
#include <omu/mem.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

omu_mem_t *mctx() {
    static omu_mem_t *m = [] {
        omu_mem_t *c = nullptr;
        if (omu_mem_create(0, 0, &c) != OMU_R_SUCCESS) abort();
        if (dst_lib_init(c, nullptr, 0) != OMU_R_SUCCESS) abort();
        return c;
    }();
    return m;
}

void name(const char *text, dns_fixedname_t *fn) {
    dns_fixedname_init(fn);
    omu_buffer_t b;
    omu_buffer_init(&b, const_cast<char *>(text), strlen(text));
    omu_buffer_add(&b, strlen(text));
    omu_buffer_setactive(&b, strlen(text));
    if (dns_name_fromtext(&fn->name, &b, dns_rootname, 0, nullptr) != OMU_R_SUCCESS) abort();
}

unsigned char addr1[4] = {192, 0, 2, 10}, addr2[4] = {192, 0, 2, 11};
dns_fixedname_t zone, host;

void add(dns_message_t *msg, dns_section_t section, dns_name_t *owner, uint16_t rdclass,
         uint16_t type, uint32_t ttl, unsigned char *data, unsigned int len) {
    dns_name_t *n = nullptr;
    dns_rdataset_t *rds = nullptr;
    if (dns_message_gettempname(msg, &n) != OMU_R_SUCCESS) abort();
    dns_name_clone(owner, n);
    if (dns_message_gettemprdataset(msg, &rds) != OMU_R_SUCCESS) abort();
    if (section == DNS_SECTION_ZONE) {
        dns_rdataset_makequestion(rds, rdclass, type);
    } else {
        dns_rdatalist_t *list = nullptr;
        if (dns_message_gettemprdatalist(msg, &list) != OMU_R_SUCCESS) abort();
        dns_rdatalist_init(list);
        list->rdclass = rdclass;
        list->type = type;
        list->ttl = ttl;
        dns_rdata_t *rd = nullptr;
        if (dns_message_gettemprdata(msg, &rd) != OMU_R_SUCCESS) abort();
        omu_region_t r = {data, len};
        dns_rdata_fromregion(rd, rdclass, type, &r);
        OMU_LIST_APPEND(list->rdata, rd, link);
        if (dns_rdatalist_tordataset(list, rds) != OMU_R_SUCCESS) abort();
    }
    OMU_LIST_APPEND(n->list, rds, link);
    dns_message_addname(msg, n, section);
}

// Renders the update signed with key into out.
void render(dns_tsigkey_t *key, std::vector<uint8_t> *out) {
    dns_message_t *msg = nullptr;
    if (dns_message_create(mctx(), DNS_MESSAGE_INTENTRENDER, &msg) != OMU_R_SUCCESS) abort();
    msg->opcode = 5;
    msg->id = 77;
    add(msg, DNS_SECTION_ZONE, &zone.name, 1, 6, 0, nullptr, 0);
    add(msg, DNS_SECTION_PREREQUISITE, &host.name, 1, 1, 0, addr1, 4);
    add(msg, DNS_SECTION_UPDATE, &host.name, 254, 1, 0, addr1, 4);
    add(msg, DNS_SECTION_UPDATE, &host.name, 1, 1, 300, addr1, 4);
    add(msg, DNS_SECTION_UPDATE, &host.name, 1, 1, 300, addr2, 4);
    if (dns_message_settsigkey(msg, key) != OMU_R_SUCCESS) abort();
    out->resize(512);
    omu_buffer_t buf;
    omu_buffer_init(&buf, out->data(), out->size());
    dns_compress_t cctx;
    if (dns_compress_init(&cctx, -1, mctx()) != OMU_R_SUCCESS) abort();
    dns_compress_setmethods(&cctx, DNS_COMPRESS_GLOBAL14);
    if (dns_message_renderbegin(msg, &cctx, &buf) != OMU_R_SUCCESS) abort();
    for (int s = 0; s < DNS_SECTION_MAX; s++)
        if (dns_message_rendersection(msg, s, 0) != OMU_R_SUCCESS) abort();
    if (dns_message_renderend(msg) != OMU_R_SUCCESS) abort();
    out->resize(buf.used);
    dns_compress_invalidate(&cctx);
    dns_message_destroy(&msg);
}

dns_name_t *algname(int i) {
    dns_name_t *const names[] = {dns_tsig_hmacmd5_name,    dns_tsig_hmacsha1_name,
                                 dns_tsig_hmacsha224_name, dns_tsig_hmacsha256_name,
                                 dns_tsig_hmacsha384_name, dns_tsig_hmacsha512_name};
    return names[i];
}

dns_tsigkey_t *makekey(int alg) {
    name("example.org.", &zone);
    name("host.example.org.", &host);
    dns_fixedname_t kn;
    name("update-key.example.org.", &kn);
    unsigned char secret[32];
    for (unsigned i = 0; i < sizeof(secret); i++) secret[i] = static_cast<unsigned char>(i * 7);
    dns_tsigkey_t *key = nullptr;
    if (dns_tsigkey_create(&kn.name, algname(alg), secret, 32, OMU_FALSE, nullptr, 0, 0, mctx(),
                           nullptr, &key) != OMU_R_SUCCESS)
        abort();
    return key;
}

// Render and sign.
void BM_tsig_sign(benchmark::State &state) {
    dns_tsigkey_t *key = makekey(int(state.range(0)));
    std::vector<uint8_t> out;
    for (auto _ : state) {
        render(key, &out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    dns_tsigkey_detach(&key);
}

// Parse and verify against a ring.
void BM_tsig_verify(benchmark::State &state) {
    dns_tsigkey_t *key = makekey(int(state.range(0)));
    dns_tsig_keyring_t *ring = nullptr;
    if (dns_tsigkeyring_create(mctx(), &ring) != OMU_R_SUCCESS) abort();
    if (dns_tsigkeyring_add(ring, &key->name, key) != OMU_R_SUCCESS) abort();
    std::vector<uint8_t> wire;
    render(key, &wire);
    dns_message_t *msg = nullptr;
    if (dns_message_create(mctx(), DNS_MESSAGE_INTENTPARSE, &msg) != OMU_R_SUCCESS) abort();
    for (auto _ : state) {
        omu_buffer_t source;
        omu_buffer_init(&source, wire.data(), wire.size());
        omu_buffer_add(&source, wire.size());
        if (dns_message_parse(msg, &source, 0) != OMU_R_SUCCESS) abort();
        if (dns_tsig_verify(&source, msg, ring, nullptr) != OMU_R_SUCCESS) abort();
        dns_message_reset(msg, DNS_MESSAGE_INTENTPARSE);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    dns_message_destroy(&msg);
    dns_tsigkeyring_destroy(&ring);
    dns_tsigkey_detach(&key);
}

// 0 md5, 1 sha1, 2 sha224, 3 sha256, 4 sha384, 5 sha512.
BENCHMARK(BM_tsig_sign)->DenseRange(0, 5);
BENCHMARK(BM_tsig_verify)->DenseRange(0, 5);

}  // namespace

BENCHMARK_MAIN();
