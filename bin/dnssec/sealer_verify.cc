// The zone signer's completeness check of the signed zone: the apex key
// set must be self-signed by a key-signing key, every algorithm with one
// needs a zone-signing key, and every RRset that must be signed carries a
// signature of each such algorithm that verifies now. The apex keys are
// parsed once and shared; the names are checked by the workers that signed
// them, right after signing.
#include <dns/db.h>
#include <dns/dnssec.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatastruct.h>
#include <dns/result.h>
#include <dst/dst.h>
#include <omu/buffer.h>
#include <omu/result.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "sealer.h"

namespace {

// Checks that a signed zone is complete and ends the run if it is not. verify_prepare sorts the
// apex zone keys into these per-algorithm counters and fills apexkeys; it has to finish before a
// worker calls verify_name, because the workers then read both without a lock. verify_name hands
// the RRsets of one name to verifyset, which records gaps in bad_algorithms. Once the workers are
// done, verify_finish turns those marks into a failure or prints the key totals, and
// verify_cleanup releases the keys.
unsigned char ksk_algorithms[256];
unsigned char standby_ksk[256];
unsigned char revoked_ksk[256];
unsigned char zsk_algorithms[256];
unsigned char standby_zsk[256];
unsigned char revoked_zsk[256];
// Atomic because several workers may mark the same algorithm at once. A mark is set but never
// cleared, so the order of the workers does not change the verdict.
std::atomic<bool> bad_algorithms[256];

// The apex DNSKEY records as keys, parsed once; null for a record this
// build cannot parse (an algorithm it lacks).
std::vector<dst_key_t *> apexkeys;
bool prepared = false;

// Saturates at 255. The tables are also tested for zero, so a wrap on the 256th key would make the
// algorithm look as if it had no key.
void count(unsigned char *table, unsigned int alg) {
    if (table[alg] != 255) table[alg]++;
}

// Algorithm, key tag and signer are compared first, so the costly verification runs only for keys
// that could have made the signature. Two keys can share a key tag, so a failed verification moves
// on to the next key instead of giving up.
bool goodsig(dns_rdata_t *sigrdata, dns_rdata_rrsig_t *sig, dns_name_t *name,
             dns_rdataset_t *rdataset, omu_mem_t *wmctx) {
    for (dst_key_t *key : apexkeys) {
        // A record that does not parse cannot have made the signature;
        // the others may still have.
        if (key == nullptr) continue;
        if (sig->algorithm != dst_key_alg(key) || sig->keyid != dst_key_id(key) ||
            !dns_name_equal(&sig->signer, gorigin))
            continue;
        if (dns_dnssec_verify(name, rdataset, key, OMU_FALSE, wmctx, sigrdata) == OMU_R_SUCCESS)
            return true;
    }
    return false;
}

// Requires one valid signature for each algorithm with an active key-signing key. With counters
// set for 8 and 13 and two signatures that both use 8, the first good one settles 8, the second is
// not verified, and 13 is reported and marked. A gap does not stop the run, so later ones are
// listed too.
void verifyset(dns_rdataset_t *rdataset, dns_name_t *name, dns_dbnode_t *node, omu_mem_t *wmctx) {
    dns_rdataset_t sigrdataset;
    dns_rdataset_init(&sigrdataset);
    omu_result_t result = dns_db_findrdataset(gdb, node, gversion, dns_rdatatype_rrsig,
                                              rdataset->type, 0, &sigrdataset, nullptr);
    if (result != OMU_R_SUCCESS) {
        char namebuf[DNS_NAME_FORMATSIZE], typebuf[TYPE_FORMATSIZE];
        dns_name_format(name, namebuf, sizeof(namebuf));
        type_format(rdataset->type, typebuf, sizeof(typebuf));
        fprintf(stderr, "no signatures for %s/%s\n", namebuf, typebuf);
        // With no RRSIG set at all, each required algorithm is missing, so one message covers them
        // and all are marked.
        for (unsigned int i = 0; i < 256; i++)
            if (ksk_algorithms[i] != 0) bad_algorithms[i] = true;
        return;
    }
    bool set_algorithms[256] = {};
    for (result = dns_rdataset_first(&sigrdataset); result == OMU_R_SUCCESS;
         result = dns_rdataset_next(&sigrdataset)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(&sigrdataset, &rdata);
        dns_rdata_rrsig_t sig;
        check_result(dns_rdata_tostruct(&rdata, &sig, nullptr), "dns_rdata_tostruct()");
        if (ksk_algorithms[sig.algorithm] != 0 && !set_algorithms[sig.algorithm] &&
            goodsig(&rdata, &sig, name, rdataset, wmctx))
            set_algorithms[sig.algorithm] = true;
        dns_rdata_freestruct(&sig);
    }
    dns_rdataset_disassociate(&sigrdataset);
    for (unsigned int i = 0; i < 256; i++) {
        if (ksk_algorithms[i] == 0 || set_algorithms[i]) continue;
        char namebuf[DNS_NAME_FORMATSIZE], typebuf[TYPE_FORMATSIZE], algbuf[DNS_SECALG_FORMATSIZE];
        dns_name_format(name, namebuf, sizeof(namebuf));
        type_format(rdataset->type, typebuf, sizeof(typebuf));
        dns_secalg_format(static_cast<dns_secalg_t>(i), algbuf, sizeof(algbuf));
        fprintf(stderr, "Missing %s signature for %s %s\n", algbuf, namebuf, typebuf);
        bad_algorithms[i] = true;
    }
}

}  // namespace

// Meant to run once: it appends to apexkeys and adds to the counters without resetting either.
void verify_prepare(void) {
    dns_dbnode_t *node = nullptr;
    omu_result_t result = dns_db_findnode(gdb, gorigin, OMU_FALSE, &node);
    if (result != OMU_R_SUCCESS)
        fatal("failed to find the zone's origin: %s", omu_result_totext(result));
    dns_rdataset_t keyset, sigset;
    dns_rdataset_init(&keyset);
    dns_rdataset_init(&sigset);
    // One lookup fetches the keys and their signatures. It can succeed without signatures, hence
    // the separate test of sigset.
    result = dns_db_findrdataset(gdb, node, gversion, dns_rdatatype_dnskey, 0, 0, &keyset, &sigset);
    if (result != OMU_R_SUCCESS) fatal("cannot find DNSKEY rrset\n");
    if (!dns_rdataset_isassociated(&sigset)) fatal("cannot find DNSKEY RRSIGs\n");

    bool goodksk = false;
    for (result = dns_rdataset_first(&keyset); result == OMU_R_SUCCESS;
         result = dns_rdataset_next(&keyset)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(&keyset, &rdata);
        dst_key_t *key = nullptr;
        if (dns_dnssec_keyfromrdata(gorigin, &rdata, mctx, &key) != OMU_R_SUCCESS) key = nullptr;
        apexkeys.push_back(key);

        dns_rdata_dnskey_t dnskey;
        check_result(dns_rdata_tostruct(&rdata, &dnskey, nullptr), "dns_rdata_tostruct");
        unsigned int alg = dnskey.algorithm;
        unsigned int flags = dnskey.flags;
        dns_rdata_freestruct(&dnskey);
        if ((flags & DST_KEYFLAG_OWNERZONE) == 0) continue;
        bool ksk = (flags & DST_KEYFLAG_KSK) != 0;
        bool self = dns_dnssec_selfsigns(&rdata, gorigin, &keyset, &sigset, OMU_FALSE, mctx);
        // A revoked key is counted only as revoked, so it can neither satisfy goodksk nor make its
        // algorithm required. A revoked key-signing key must still sign the key set, since
        // resolvers accept a revocation only when that key itself signed it.
        if ((flags & DST_KEYFLAG_REVOKE) != 0) {
            if (ksk && !self) {
                char namebuf[DNS_NAME_FORMATSIZE];
                char buffer[1024];
                omu_buffer_t buf;
                omu_buffer_init(&buf, buffer, sizeof(buffer));
                dns_name_format(gorigin, namebuf, sizeof(namebuf));
                check_result(dns_rdata_totext(&rdata, nullptr, &buf), "dns_rdata_totext");
                fatal("revoked KSK is not self signed:\n%s DNSKEY %.*s", namebuf,
                      static_cast<int>(omu_buffer_usedlength(&buf)), buffer);
            }
            count(ksk ? revoked_ksk : revoked_zsk, alg);
        } else if (ksk) {
            if (self) {
                count(ksk_algorithms, alg);
                goodksk = true;
            } else {
                count(standby_ksk, alg);
            }
        } else if (self) {
            count(zsk_algorithms, alg);
        } else {
            count(standby_zsk, alg);
        }
    }
    dns_rdataset_disassociate(&sigset);
    dns_rdataset_disassociate(&keyset);
    dns_db_detachnode(gdb, &node);

    // Without a key-signing key whose self-signature is valid now (none,
    // or signatures that are not valid yet) the zone cannot validate: it
    // is reported like every other gap, so one message ends every
    // incomplete run.
    if (!goodksk) {
        fprintf(stderr, "no self signed KSK's found\n");
        fatal("DNSSEC completeness test failed.");
    }

    fprintf(stderr, "Verifying the zone using the following algorithms:");
    for (unsigned int i = 0; i < 256; i++) {
        if (ksk_algorithms[i] == 0) continue;
        char algbuf[DNS_SECALG_FORMATSIZE];
        dns_secalg_format(static_cast<dns_secalg_t>(i), algbuf, sizeof(algbuf));
        fprintf(stderr, " %s", algbuf);
    }
    fprintf(stderr, ".\n");

    // A zone-signing key counts as active only if it signs the key set. Under keyset_kskonly it is
    // not expected to, so this comparison would report it as missing.
    if (!ignore_kskflag && !keyset_kskonly) {
        for (unsigned int i = 0; i < 256; i++) {
            // Only zero against nonzero matters: counts of 2 and 1 pass, 1 and 0 report a missing
            // ZSK, 0 and 1 a missing self signing KSK. The mark makes verify_finish fail later, so
            // the names are still checked first.
            if ((ksk_algorithms[i] != 0) == (zsk_algorithms[i] != 0)) continue;
            char algbuf[DNS_SECALG_FORMATSIZE];
            dns_secalg_format(static_cast<dns_secalg_t>(i), algbuf, sizeof(algbuf));
            fprintf(stderr, "Missing %s for algorithm %s\n",
                    ksk_algorithms[i] != 0 ? "ZSK" : "self signing KSK", algbuf);
            bad_algorithms[i] = true;
        }
    }
    prepared = true;
}

void verify_name(dns_name_t *name, dns_dbnode_t *node, omu_boolean_t isdelegation,
                 omu_mem_t *wmctx) {
    dns_rdatasetiter_t *rdsiter = nullptr;
    check_result(dns_db_allrdatasets(gdb, node, gversion, 0, &rdsiter), "dns_db_allrdatasets()");
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    omu_result_t result;
    for (result = dns_rdatasetiter_first(rdsiter); result == OMU_R_SUCCESS;
         result = dns_rdatasetiter_next(rdsiter)) {
        dns_rdatasetiter_current(rdsiter, &rdataset);
        // RRSIG sets are not signed themselves, and verify_prepare has dealt with the DNSKEY set.
        // At a delegation only DS and NSEC are signed by this zone; the NS set and glue there
        // carry no signatures.
        bool check = rdataset.type != dns_rdatatype_rrsig && rdataset.type != dns_rdatatype_dnskey;
        if (check && isdelegation)
            check = rdataset.type == dns_rdatatype_ds || rdataset.type == dns_rdatatype_nsec;
        if (check) verifyset(&rdataset, name, node, wmctx);
        dns_rdataset_disassociate(&rdataset);
    }
    // Any other end of the loop means some sets went unchecked, which must not pass as complete.
    if (result != OMU_R_NOMORE) fatal("rdataset iteration failed: %s", omu_result_totext(result));
    dns_rdatasetiter_destroy(&rdsiter);
}

// Call it after the last verify_name has returned, or late marks are missed. It does not use
// apexkeys.
void verify_finish(void) {
    if (disable_zone_check || !prepared) return;
    bool first = true;
    for (unsigned int i = 0; i < 256; i++) {
        if (!bad_algorithms[i]) continue;
        if (first) {
            fprintf(stderr, "The zone is not fully signed for the following algorithms:");
            first = false;
        }
        char algbuf[DNS_SECALG_FORMATSIZE];
        dns_secalg_format(static_cast<dns_secalg_t>(i), algbuf, sizeof(algbuf));
        fprintf(stderr, " %s", algbuf);
    }
    if (!first) {
        fprintf(stderr, ".\n");
        fatal("DNSSEC completeness test failed.");
    }

    fprintf(stderr, "Zone signing complete:\n");
    for (unsigned int i = 0; i < 256; i++) {
        if (ksk_algorithms[i] == 0 && standby_ksk[i] == 0 && revoked_ksk[i] == 0 &&
            zsk_algorithms[i] == 0 && standby_zsk[i] == 0 && revoked_zsk[i] == 0)
            continue;
        char algbuf[DNS_SECALG_FORMATSIZE];
        dns_secalg_format(static_cast<dns_secalg_t>(i), algbuf, sizeof(algbuf));
        fprintf(stderr, "Algorithm: %s: KSKs: %u active, %u stand-by, %u revoked\n", algbuf,
                ksk_algorithms[i], standby_ksk[i], revoked_ksk[i]);
        // The 13 is "Algorithm: " (11) plus ": " (2), which puts ZSKs right under KSKs. A name of
        // 9 letters gives 22 spaces.
        fprintf(stderr, "%*sZSKs: %u active, %u %s, %u revoked\n",
                static_cast<int>(strlen(algbuf) + 13), "", zsk_algorithms[i], standby_zsk[i],
                keyset_kskonly ? "present" : "stand-by", revoked_zsk[i]);
    }
}

// Call it only when no worker can still be in goodsig, which reads these keys. Null placeholders
// have nothing to free.
void verify_cleanup(void) {
    for (dst_key_t *&key : apexkeys)
        if (key != nullptr) dst_key_free(&key);
    apexkeys.clear();
}
