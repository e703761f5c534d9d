// RSA verification on one core (RSASHA256, 2048 bits, exponent 65537, the
// key built from its DNSKEY form as a validator builds it): an RRSIG over a
// one-record address set through dns_dnssec_verify2, the same with sixteen
// keys taken in turn (more keys than a thread keeps signing contexts for),
// a bare dst_context_verify, and libcrypto's own verification with one
// prepared context (what `openssl speed rsa2048` times) as the ceiling;
// and one key's verifications on one and on four threads at once.
// bench/rsa_verify_vs_openssl.sh runs it beside `openssl speed`.
#include <benchmark/benchmark.h>
#include <dns/dnssec.h>
#include <dns/name.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dst/dst.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dst/dst_internal.h"

namespace {

typedef std::vector<unsigned char> bytes;

constexpr unsigned int NKEYS = 16;
constexpr omu_stdtime_t INCEPTION = 1081535779, EXPIRATION = 1084127779;

void check(omu_result_t r, const char *what) {
    if (r != OMU_R_SUCCESS) {
        fprintf(stderr, "rsa_verify_bench: %s: %s\n", what, omu_result_totext(r));
        abort();
    }
}

void fromtext(dns_fixedname_t *fn, const std::string &text) {
    dns_name_t *n = dns_fixedname_initname(fn);
    omu_buffer_t b;
    omu_buffer_init(&b, const_cast<char *>(text.data()), static_cast<unsigned int>(text.size()));
    omu_buffer_add(&b, static_cast<unsigned int>(text.size()));
    check(dns_name_fromtext(n, &b, dns_rootname, 0, nullptr), "name");
}

struct Fixture {
    omu_mem_t *mctx = nullptr;
    dns_fixedname_t origin, owner;
    bytes address{192, 0, 2, 1};
    dns_rdata_t rdata;
    dns_rdatalist_t list;
    dns_rdataset_t set;
    std::vector<dst_key_t *> pub;  // public halves, from the DNSKEY form
    std::vector<bytes> sig;        // RRSIG rdata of the set by each key
    bytes blob;                    // data for the bare verification
    bytes blobsig;                 // its signature by key 0
    bytes keydns;                  // key 0's public half in its DNSKEY form
    EVP_PKEY_CTX *prepared = nullptr;
    bytes digest;  // SHA-256 of blob, for libcrypto's own verification

    Fixture() {
        check(omu_mem_create(0, 0, &mctx), "memory");
        dns_result_register();
        check(dst_lib_init(mctx, nullptr, 0), "key layer");
        fromtext(&origin, "example.");
        fromtext(&owner, "www.example.");
        dns_rdata_init(&rdata);
        omu_region_t r{address.data(), static_cast<unsigned int>(address.size())};
        dns_rdata_fromregion(&rdata, 1, dns_rdatatype_a, &r);
        dns_rdatalist_init(&list);
        list.rdclass = 1;
        list.type = dns_rdatatype_a;
        list.ttl = 3600;
        OMU_LIST_APPEND(list.rdata, &rdata, link);
        dns_rdataset_init(&set);
        check(dns_rdatalist_tordataset(&list, &set), "set");
        for (int i = 0; i < 100; i++) blob.push_back(static_cast<unsigned char>(i * 7));

        for (unsigned int k = 0; k < NKEYS; k++) {
            dst_key_t *priv = nullptr;
            check(dst_key_generate(dns_fixedname_name(&origin), DST_ALG_RSASHA256, 2048, 0, 256,
                                   3, 1, mctx, &priv),
                  "key generation");
            unsigned char buf[2048];
            omu_buffer_t b;
            omu_buffer_init(&b, buf, sizeof(buf));
            dns_rdata_t rrsig;
            dns_rdata_init(&rrsig);
            omu_stdtime_t inc = INCEPTION, exp = EXPIRATION;
            check(dns_dnssec_sign(dns_fixedname_name(&owner), &set, priv, &inc, &exp, mctx, &b,
                                  &rrsig),
                  "signing");
            sig.emplace_back(rrsig.data, rrsig.data + rrsig.length);
            if (k == 0) {
                dst_context_t *ctx = nullptr;
                check(dst_context_create(priv, mctx, &ctx), "context");
                omu_region_t br{blob.data(), static_cast<unsigned int>(blob.size())};
                check(dst_context_adddata(ctx, &br), "data");
                omu_buffer_t sb;
                omu_buffer_init(&sb, buf, sizeof(buf));
                check(dst_context_sign(ctx, &sb), "bare signing");
                blobsig.assign(buf, buf + omu_buffer_usedlength(&sb));
                dst_context_destroy(&ctx);
                prepare(priv);
            }
            // The verifying key, as a validator has it: from the DNSKEY form.
            unsigned char kbuf[DST_KEY_MAXSIZE];
            omu_buffer_t kb;
            omu_buffer_init(&kb, kbuf, sizeof(kbuf));
            check(dst_key_todns(priv, &kb), "key to DNS form");
            if (k == 0) keydns.assign(kbuf, kbuf + omu_buffer_usedlength(&kb));
            dst_key_t *p = nullptr;
            check(dst_key_fromdns(dns_fixedname_name(&origin), 1, &kb, mctx, &p), "DNSKEY form");
            pub.push_back(p);
            dst_key_free(&priv);
        }
    }

    // libcrypto's verification alone: one context made once and used for
    // every operation, over a digest computed beforehand.
    void prepare(dst_key_t *priv) {
        EVP_PKEY *pkey = static_cast<EVP_PKEY *>(priv->keydata);
        unsigned int dlen = 0;
        digest.resize(EVP_MAX_MD_SIZE);
        if (EVP_Digest(blob.data(), blob.size(), digest.data(), &dlen, EVP_sha256(), nullptr) !=
            1)
            abort();
        digest.resize(dlen);
        prepared = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
        if (prepared == nullptr || EVP_PKEY_verify_init(prepared) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(prepared, RSA_PKCS1_PADDING) != 1 ||
            EVP_PKEY_CTX_set_signature_md(prepared, EVP_sha256()) != 1)
            abort();
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

void verify_rrsig(benchmark::State &state, unsigned int nkeys) {
    Fixture &f = fixture();
    std::vector<dns_rdata_t> rd(nkeys);
    for (unsigned int k = 0; k < nkeys; k++) {
        dns_rdata_init(&rd[k]);
        omu_region_t r{f.sig[k].data(), static_cast<unsigned int>(f.sig[k].size())};
        dns_rdata_fromregion(&rd[k], 1, dns_rdatatype_rrsig, &r);
    }
    unsigned int k = 0;
    for (auto _ : state) {
        omu_result_t res = dns_dnssec_verify2(dns_fixedname_name(&f.owner), &f.set, f.pub[k],
                                              OMU_TRUE, f.mctx, &rd[k], nullptr);
        if (res != OMU_R_SUCCESS) {
            state.SkipWithError("verification failed");
            break;
        }
        k = k + 1 == nkeys ? 0 : k + 1;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_rsa_verify_rrsig(benchmark::State &state) {
    verify_rrsig(state, 1);
}
BENCHMARK(BM_rsa_verify_rrsig)->UseRealTime();

void BM_rsa_verify_rrsig_16keys(benchmark::State &state) {
    verify_rrsig(state, NKEYS);
}
BENCHMARK(BM_rsa_verify_rrsig_16keys)->UseRealTime();

// Several threads verifying with one key at once, each on its own copy of
// the key's context: per-thread rates near the one-thread rate show that
// no lock is shared (not run pinned by the comparison script).
void BM_rsa_verify_rrsig_threads(benchmark::State &state) {
    verify_rrsig(state, 1);
}
BENCHMARK(BM_rsa_verify_rrsig_threads)->Threads(1)->Threads(4)->UseRealTime();

void BM_rsa_verify_dst(benchmark::State &state) {
    Fixture &f = fixture();
    omu_region_t data{f.blob.data(), static_cast<unsigned int>(f.blob.size())};
    for (auto _ : state) {
        omu_region_t sig{f.blobsig.data(), static_cast<unsigned int>(f.blobsig.size())};
        dst_context_t *ctx = nullptr;
        if (dst_context_create(f.pub[0], f.mctx, &ctx) != OMU_R_SUCCESS ||
            dst_context_adddata(ctx, &data) != OMU_R_SUCCESS ||
            dst_context_verify(ctx, &sig) != OMU_R_SUCCESS) {
            state.SkipWithError("verification failed");
            break;
        }
        dst_context_destroy(&ctx);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_rsa_verify_dst)->UseRealTime();

void BM_rsa_verify_libcrypto_prepared(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state) {
        if (EVP_PKEY_verify(f.prepared, f.blobsig.data(), f.blobsig.size(), f.digest.data(),
                            f.digest.size()) != 1) {
            state.SkipWithError("verification failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_rsa_verify_libcrypto_prepared)->UseRealTime();

// A key built from its DNSKEY form and freed, as a validator does for each
// zone it meets: on one thread and on four at once.
void BM_rsa_key_fromdns(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state) {
        omu_buffer_t kb;
        omu_buffer_init(&kb, f.keydns.data(), static_cast<unsigned int>(f.keydns.size()));
        omu_buffer_add(&kb, static_cast<unsigned int>(f.keydns.size()));
        dst_key_t *k = nullptr;
        if (dst_key_fromdns(dns_fixedname_name(&f.origin), 1, &kb, f.mctx, &k) != OMU_R_SUCCESS) {
            state.SkipWithError("key not built");
            break;
        }
        dst_key_free(&k);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_rsa_key_fromdns)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
