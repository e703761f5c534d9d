// RRSIG records: signing and verifying record sets in their canonical form
// (RFC 4034 section 3.1.8.1), self-signed key sets, and the zone keys of an
// apex collected from its DNSKEY set and the key directory.
#include <dns/db.h>
#include <dns/dnssec.h>
#include <dns/log.h>
#include <dns/rcode.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dst/result.h>
#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/log.h>
#include <omu/serial.h>
#include <omu/util.h>

#include <algorithm>
#include <cstring>

namespace {

// Signing and verifying build the same byte stream and feed it to a key context: the RRSIG fields
// without the signature, then each distinct record behind an envelope of lower-cased owner, type,
// class and TTL. Both use the same sorting and digest helpers, so a change there alters the
// signatures made and the signatures accepted together. The self-signature check picks candidates
// by algorithm and key tag and leaves the proof to the verifier. Collecting zone keys digests
// nothing: it pairs published keys with their private files, and timing metadata decides which
// half is returned. Nothing is kept between calls, and returned keys are the caller's to free.
constexpr unsigned int RRSIG_FIXED = 18;  // type covered .. key tag

// Record sets up to this size are sorted on the stack: the common case
// (zone signing) then allocates nothing but the key layer's context.
constexpr unsigned int STACK_RECORDS = 64;
// Signatures up to this size (RSA 8192 bits) live on the stack.
constexpr unsigned int STACK_SIG = 1024;

// A zone key may sign data: authentication allowed, name type "zone". The
// protocol field is not looked at.
bool is_zonekey(const dst_key_t *key) {
    // Both tests use masks, so bits outside them do not matter: DNSKEY flags 256, 257 and, for a
    // revoked key, 385 all pass, while 0 fails the owner test.
    uint32_t flags = dst_key_flags(key);
    return (flags & DST_KEYFLAG_NOAUTH) == 0 &&
           (flags & DST_KEYFLAG_OWNERMASK) == DST_KEYFLAG_OWNERZONE;
}

// The records of a set in canonical order, in `local` or in memory from
// mctx when the set is larger.
struct sorted_records {
    // `rdatas` may point at this member of the same object, so the struct must not be copied: the
    // copy would point into the old object, or free the same memory twice.
    dns_rdata_t local[STACK_RECORDS];
    dns_rdata_t *rdatas = nullptr;
    unsigned int count = 0;
    omu_mem_t *mctx = nullptr;
    // Nonzero only when `rdatas` came from mctx; the destructor relies on this to leave the stack
    // array alone.
    unsigned int allocated = 0;

    ~sorted_records() {
        if (allocated != 0) omu_mem_put(mctx, rdatas, allocated * sizeof(dns_rdata_t));
    }
};

// Copies the records of `set` (through a clone, so the caller's iteration
// is untouched) and sorts them in canonical order.
omu_result_t rdataset_to_sortedarray(dns_rdataset_t *set, omu_mem_t *mctx, sorted_records *out) {
    unsigned int n = dns_rdataset_count(set);
    // An empty set is an error for both callers, so no signature is made or checked over zero
    // records.
    if (n == 0) return OMU_R_NOMORE;
    if (n <= STACK_RECORDS) {
        out->rdatas = out->local;
    } else {
        out->rdatas = static_cast<dns_rdata_t *>(omu_mem_get(mctx, n * sizeof(dns_rdata_t)));
        if (out->rdatas == nullptr) return OMU_R_NOMEMORY;
        // Recorded only once the allocation has succeeded, so the destructor never returns a null
        // pointer to the context.
        out->mctx = mctx;
        out->allocated = n;
    }
    dns_rdataset_t clone;
    dns_rdataset_init(&clone);
    dns_rdataset_clone(set, &clone);
    unsigned int i = 0;
    for (omu_result_t result = dns_rdataset_first(&clone); result == OMU_R_SUCCESS && i < n;
         result = dns_rdataset_next(&clone)) {
        dns_rdata_init(&out->rdatas[i]);
        dns_rdataset_current(&clone, &out->rdatas[i]);
        i++;
    }
    // The array entries refer to record data and do not own it, so `set` must stay associated for
    // as long as the array is used; only the clone is finished with here.
    dns_rdataset_disassociate(&clone);
    if (i == 0) return OMU_R_NOMORE;
    out->count = i;
    // Sorting also puts equal records side by side, which digest_records needs to drop duplicates
    // by looking at the previous entry alone.
    std::sort(out->rdatas, out->rdatas + i, [](const dns_rdata_t &a, const dns_rdata_t &b) {
        return dns_rdata_compare(&a, &b) < 0;
    });
    return OMU_R_SUCCESS;
}

// Adapter for dns_name_digest and dns_rdata_digest, which hand over their output in regions; an
// error from the context travels back through them to the caller.
omu_result_t digest_callback(void *arg, omu_region_t *data) {
    return dst_context_adddata(static_cast<dst_context_t *>(arg), data);
}

omu_result_t add(dst_context_t *ctx, const unsigned char *p, unsigned int len) {
    omu_region_t r;
    r.base = const_cast<unsigned char *>(p);
    r.length = len;
    return dst_context_adddata(ctx, &r);
}

// The fixed part of an RRSIG's data and its signer in lower case, as the
// signature covers them.
omu_result_t digest_sig(dst_context_t *ctx, const dns_rdata_t *sigrdata, const dns_name_t *signer) {
    // The fixed fields take 2+1+1+4+4+4+2 = 18 octets, and the signer after them is at least the
    // single octet of the root name.
    REQUIRE(sigrdata->length >= RRSIG_FIXED + 1);
    // The fixed fields go in as they stand on the wire. The signer is digested separately because
    // its case must be folded, and the signature behind it is left out since it cannot cover
    // itself.
    omu_result_t result = add(ctx, sigrdata->data, RRSIG_FIXED);
    if (result != OMU_R_SUCCESS) return result;
    return dns_name_digest(signer, digest_callback, ctx);
}

// Feeds every distinct record, each behind the envelope (owner, type,
// class, TTL) and its length.
omu_result_t digest_records(dst_context_t *ctx, const sorted_records &recs,
                            const unsigned char *envelope, unsigned int envlen) {
    for (unsigned int i = 0; i < recs.count; i++) {
        // Identical records count once (a set is a set).
        if (i > 0 && dns_rdata_compare(&recs.rdatas[i], &recs.rdatas[i - 1]) == 0) continue;
        omu_result_t result = add(ctx, envelope, envlen);
        if (result != OMU_R_SUCCESS) return result;
        dns_rdata_t *rdata = &recs.rdatas[i];
        INSIST(rdata->length < 65536);
        // The length goes in big-endian, as in a record on the wire: 300 becomes the octets 1 and
        // 44.
        unsigned char lenbuf[2] = {static_cast<unsigned char>(rdata->length >> 8),
                                   static_cast<unsigned char>(rdata->length & 0xff)};
        result = add(ctx, lenbuf, 2);
        if (result != OMU_R_SUCCESS) return result;
        result = dns_rdata_digest(rdata, digest_callback, ctx);
        if (result != OMU_R_SUCCESS) return result;
    }
    return OMU_R_SUCCESS;
}

// Appends type, class and TTL to an envelope whose owner is in place.
void envelope_tail(omu_buffer_t *b, dns_rdatatype_t type, dns_rdataclass_t rdclass, uint32_t ttl) {
    // Adds 8 octets in wire order; an A record of class IN with TTL 3600 gives 00 01 00 01 00 00
    // 0e 10. Signer and verifier must agree on each of them.
    omu_buffer_putuint16(b, type);
    omu_buffer_putuint16(b, rdclass);
    omu_buffer_putuint32(b, ttl);
}

// Frees the key context on every return path, the early error returns included; it does nothing if
// creation left the pointer null.
struct context_guard {
    dst_context_t *ctx = nullptr;
    ~context_guard() {
        if (ctx != nullptr) dst_context_destroy(&ctx);
    }
};

// Label count as the RRSIG labels field counts it: without the root label
// and without a leading "*".
unsigned int rrsig_labels(const dns_name_t *name) {
    unsigned int n = dns_name_countlabels(name);
    INSIST(n > 0);
    n--;
    if (dns_name_iswildcard(name)) n--;
    return n;
}

// Whether a private key signs now by its timing metadata.
bool key_active(const dst_key_t *key, omu_stdtime_t now) {
    int major = 0, minor = 0;
    // Keys from files of format 1.2 or older carry no timing metadata.
    if (dst_key_getprivateformat(key, &major, &minor) == OMU_R_SUCCESS && major == 1 && minor <= 2)
        return true;
    // Shared by the lookups below. Each reads it only after its own gettime succeeded, so a time
    // that is not set makes its condition false rather than reusing the previous value.
    omu_stdtime_t when = 0;
    bool inactive = dst_key_gettime(key, DST_TIME_INACTIVE, &when) == OMU_R_SUCCESS && when <= now;
    bool deleted = dst_key_gettime(key, DST_TIME_DELETE, &when) == OMU_R_SUCCESS && when <= now;
    // Inactivity and deletion outrank the other times: a key past either does not sign even if it
    // is also revoked or activated.
    if (inactive || deleted) return false;
    bool revoked = dst_key_gettime(key, DST_TIME_REVOKE, &when) == OMU_R_SUCCESS && when <= now;
    bool published = dst_key_gettime(key, DST_TIME_PUBLISH, &when) == OMU_R_SUCCESS && when <= now;
    // A revoked key must still sign the DNSKEY set to announce its revocation (RFC 5011), so once
    // published it counts as active even without an activation time.
    if (revoked && published) return true;
    return dst_key_gettime(key, DST_TIME_ACTIVATE, &when) == OMU_R_SUCCESS && when <= now;
}

}  // namespace

omu_result_t dns_dnssec_keyfromrdata(const dns_name_t *name, const dns_rdata_t *rdata,
                                     omu_mem_t *mctx, dst_key_t **key) {
    REQUIRE(name != nullptr && rdata != nullptr && mctx != nullptr);
    REQUIRE(key != nullptr && *key == nullptr);
    REQUIRE(rdata->type == dns_rdatatype_key || rdata->type == dns_rdatatype_dnskey);
    omu_buffer_t b;
    omu_buffer_init(&b, rdata->data, rdata->length);
    // Initialising gives an empty buffer over the record's data; adding the length marks those
    // octets as used so that the key parser can read them.
    omu_buffer_add(&b, rdata->length);
    return dst_key_fromdns(name, rdata->rdclass, &b, mctx, key);
}

omu_result_t dns_dnssec_sign(const dns_name_t *name, dns_rdataset_t *set, dst_key_t *key,
                             omu_stdtime_t *inception, omu_stdtime_t *expire, omu_mem_t *mctx,
                             omu_buffer_t *buffer, dns_rdata_t *sigrdata) {
    REQUIRE(name != nullptr && dns_name_isabsolute(name));
    REQUIRE(set != nullptr && dns_rdataset_isassociated(set));
    REQUIRE(key != nullptr && inception != nullptr && expire != nullptr);
    REQUIRE(mctx != nullptr && buffer != nullptr && sigrdata != nullptr);

    // The window is judged by the serial arithmetic verification uses
    // (RFC 1982): a signature made here is never one every verifier would
    // call inverted. Equal times, or times 2^31 apart, give no window.
    if (!omu_serial_lt(*inception, *expire)) return DNS_R_INVALIDTIME;
    if (!is_zonekey(key)) return DNS_R_KEYUNAUTHORIZED;

    // The size is asked for in advance because it sets the signature buffer below, and it must fit
    // the 16-bit length in the rdata structure.
    unsigned int siglen = 0;
    omu_result_t result = dst_key_sigsize(key, &siglen);
    if (result != OMU_R_SUCCESS) return result;
    if (siglen > 0xffff) return OMU_R_NOSPACE;

    dns_rdata_rrsig_t sig;
    std::memset(&sig, 0, sizeof(sig));
    sig.common.rdclass = set->rdclass;
    sig.common.rdtype = dns_rdatatype_rrsig;
    sig.mctx = nullptr;
    sig.covered = set->type;
    sig.algorithm = static_cast<dns_secalg_t>(dst_key_alg(key));
    sig.labels = static_cast<omu_uint8_t>(rrsig_labels(name));
    sig.originalttl = set->ttl;
    sig.timesigned = *inception;
    sig.timeexpire = *expire;
    sig.keyid = dst_key_id(key);
    dns_name_init(&sig.signer, nullptr);
    // The clone shares the name storage of `key`, which is enough because `sig` does not outlive
    // this call.
    dns_name_clone(dst_key_name(key), &sig.signer);
    // With a zero length, the first dns_rdata_fromstruct writes only the fixed fields and the
    // signer; the real signature is filled in for the second one.
    sig.siglen = 0;
    sig.signature = nullptr;

    // The RRSIG without its signature, as the digest covers it.
    unsigned char prefix[RRSIG_FIXED + DNS_NAME_MAXWIRE];
    omu_buffer_t pb;
    omu_buffer_init(&pb, prefix, sizeof(prefix));
    dns_rdata_t tmpsig;
    dns_rdata_init(&tmpsig);
    result = dns_rdata_fromstruct(&tmpsig, sig.common.rdclass, dns_rdatatype_rrsig, &sig, &pb);
    if (result != OMU_R_SUCCESS) return result;

    sorted_records recs;
    result = rdataset_to_sortedarray(set, mctx, &recs);
    if (result != OMU_R_SUCCESS) return result;

    // Envelope: the lower-cased owner, type, class, TTL.
    unsigned char envelope[DNS_NAME_MAXWIRE + 10];
    omu_buffer_t eb;
    omu_buffer_init(&eb, envelope, sizeof(envelope));
    dns_name_t lowered;
    dns_name_init(&lowered, nullptr);
    // The lower-cased name is written straight into the envelope buffer, which is why `lowered` is
    // not read again. A name takes at most DNS_NAME_MAXWIRE octets and the tail 8, so the buffer
    // cannot overflow.
    RUNTIME_CHECK(dns_name_downcase(name, &lowered, &eb) == OMU_R_SUCCESS);
    envelope_tail(&eb, set->type, set->rdclass, set->ttl);

    context_guard cg;
    result = dst_context_create(key, mctx, &cg.ctx);
    if (result != OMU_R_SUCCESS) return result;
    // The RRSIG fields must go in before the records; the verifier feeds them in the same order,
    // and any other order gives a different digest.
    result = digest_sig(cg.ctx, &tmpsig, &sig.signer);
    if (result != OMU_R_SUCCESS) return result;
    result = digest_records(cg.ctx, recs, envelope, omu_buffer_usedlength(&eb));
    if (result != OMU_R_SUCCESS) return result;

    unsigned char localsig[STACK_SIG];
    unsigned char *sigmem = localsig;
    if (siglen > STACK_SIG) {
        sigmem = static_cast<unsigned char *>(omu_mem_get(mctx, siglen));
        if (sigmem == nullptr) return OMU_R_NOMEMORY;
    }
    omu_buffer_t sb;
    omu_buffer_init(&sb, sigmem, siglen);
    result = dst_context_sign(cg.ctx, &sb);
    // The result must fill the announced size exactly, since `siglen` and not the used length goes
    // into the record.
    if (result == OMU_R_SUCCESS && omu_buffer_usedlength(&sb) != siglen) result = OMU_R_NOSPACE;
    if (result == OMU_R_SUCCESS) {
        sig.siglen = static_cast<omu_uint16_t>(siglen);
        sig.signature = sigmem;
        // The record is written into the caller's `buffer`, so the signature memory can be
        // released right after, but `buffer` must live as long as `sigrdata` is used.
        result =
            dns_rdata_fromstruct(sigrdata, sig.common.rdclass, dns_rdatatype_rrsig, &sig, buffer);
    }
    // Reached on failure as well as on success, and with the same size that was allocated.
    if (sigmem != localsig) omu_mem_put(mctx, sigmem, siglen);
    return result;
}

namespace {

// Inception and expiry are ordered by serial arithmetic (RFC 1982), as
// signing orders them; two times 2^31 apart are in no order and give no
// window either.
omu_result_t check_window(const dns_rdata_rrsig_t &sig, bool ignoretime) {
    // Equal times pass here although signing refuses to make them; such a signature is valid for
    // that one second. Serial order also survives wraparound: inception 4294967000 and expiry 1000
    // are 1296 seconds apart and in order.
    if (!omu_serial_le(sig.timesigned, sig.timeexpire)) return DNS_R_SIGINVALID;
    if (!ignoretime) {
        omu_stdtime_t now;
        omu_stdtime_get(&now);
        // Both ends are inclusive: a signature is good at its exact inception second and at its
        // exact expiry second.
        if (omu_serial_lt(now, sig.timesigned)) return DNS_R_SIGFUTURE;
        if (omu_serial_lt(sig.timeexpire, now)) return DNS_R_SIGEXPIRED;
    }
    return OMU_R_SUCCESS;
}

}  // namespace

omu_result_t dns_dnssec_checkwindow(const dns_rdata_t *sigrdata, omu_boolean_t ignoretime) {
    REQUIRE(sigrdata != nullptr && sigrdata->type == dns_rdatatype_rrsig);
    dns_rdata_rrsig_t sig;
    // Without a memory context the structure points into the rdata, so there is nothing to free,
    // but `sigrdata` must outlive `sig`.
    omu_result_t result = dns_rdata_tostruct(const_cast<dns_rdata_t *>(sigrdata), &sig, nullptr);
    if (result != OMU_R_SUCCESS) return result;
    return check_window(sig, ignoretime);
}

// Rejects on type, time, names, key flags and label count before any digest work. Returns
// OMU_R_SUCCESS when the owner itself was signed and DNS_R_FROMWILDCARD when the signature is good
// but was made over a wildcard; callers must handle both as verified.
omu_result_t dns_dnssec_verify2(const dns_name_t *name, dns_rdataset_t *set, dst_key_t *key,
                                omu_boolean_t ignoretime, omu_mem_t *mctx,
                                const dns_rdata_t *sigrdata, dns_name_t *wild) {
    REQUIRE(name != nullptr && dns_name_isabsolute(name));
    REQUIRE(set != nullptr && dns_rdataset_isassociated(set));
    REQUIRE(key != nullptr && mctx != nullptr && sigrdata != nullptr);
    REQUIRE(sigrdata->type == dns_rdatatype_rrsig);

    dns_rdata_rrsig_t sig;
    omu_result_t result = dns_rdata_tostruct(const_cast<dns_rdata_t *>(sigrdata), &sig, nullptr);
    if (result != OMU_R_SUCCESS) return result;

    if (set->type != sig.covered) return DNS_R_SIGINVALID;

    result = check_window(sig, ignoretime);
    if (result != OMU_R_SUCCESS) return result;

    // Where the signer may sit relative to the owner.
    switch (set->type) {
        case dns_rdatatype_ns:
        case dns_rdatatype_soa:
        case dns_rdatatype_dnskey:
            // These sets are signed by the zone whose apex they sit at, so owner and signer must
            // be the same name.
            if (!dns_name_equal(name, &sig.signer)) return DNS_R_SIGINVALID;
            break;
        case dns_rdatatype_ds:
            // A DS set is the parent's: its owner cannot sign it.
            if (dns_name_equal(name, &sig.signer)) return DNS_R_SIGINVALID;
            [[fallthrough]];
        default:
            // DS arrives here too, so with the check above its owner must lie strictly below the
            // signer.
            if (!dns_name_issubdomain(name, &sig.signer)) return DNS_R_SIGINVALID;
            break;
    }

    if (!is_zonekey(key)) return DNS_R_KEYUNAUTHORIZED;

    // An RRSIG claiming more labels than its owner has cannot have been
    // made over this name (RFC 4035 section 5.3.1); it is refused rather
    // than checked against the full owner.
    unsigned int nlabels = dns_name_countlabels(name) - 1;
    if (sig.labels > nlabels) return DNS_R_SIGINVALID;

    sorted_records recs;
    result = rdataset_to_sortedarray(set, mctx, &recs);
    if (result != OMU_R_SUCCESS) return result;

    context_guard cg;
    result = dst_context_create(key, mctx, &cg.ctx);
    if (result != OMU_R_SUCCESS) return result;
    // Digests the received rdata itself and not a rebuilt one, so the fixed fields are exactly
    // those the signer covered.
    result = digest_sig(cg.ctx, sigrdata, &sig.signer);
    if (result != OMU_R_SUCCESS) return result;

    // The longest content is 2 octets for "*", 255 for a name and 8 for the tail, 265 in all.
    unsigned char envelope[300];
    omu_buffer_t eb;
    omu_buffer_init(&eb, envelope, sizeof(envelope));
    bool fromwild = sig.labels < nlabels;
    dns_name_t owner;
    dns_name_init(&owner, nullptr);
    if (fromwild) {
        // Synthesised from a wildcard: the signature covers "*" followed by
        // the owner's last `labels` labels.
        dns_name_getlabelsequence(name, nlabels - sig.labels, sig.labels + 1, &owner);
        omu_buffer_putuint8(&eb, 1);
        omu_buffer_putuint8(&eb, '*');
    } else {
        dns_name_clone(name, &owner);
    }
    dns_name_t lowered;
    dns_name_init(&lowered, nullptr);
    RUNTIME_CHECK(dns_name_downcase(&owner, &lowered, &eb) == OMU_R_SUCCESS);
    // Uses the TTL stored in the signature, not that of the set: a cache counts the set's TTL
    // down, and the digest would no longer match.
    envelope_tail(&eb, set->type, set->rdclass, sig.originalttl);

    result = digest_records(cg.ctx, recs, envelope, omu_buffer_usedlength(&eb));
    if (result != OMU_R_SUCCESS) return result;

    omu_region_t sr;
    sr.base = sig.signature;
    sr.length = sig.siglen;
    result = dst_context_verify(cg.ctx, &sr);
    // Only a plain mismatch becomes DNS_R_SIGINVALID; other errors from the key layer pass
    // through, so callers can tell a bad signature from a failed check.
    if (result == DST_R_VERIFYFAILURE) return DNS_R_SIGINVALID;
    if (result != OMU_R_SUCCESS) return result;

    if (fromwild) {
        // `owner` lacks the "*" here, so it is put back for the caller. `wild` must bring its own
        // storage, and it is left untouched in all other outcomes.
        if (wild != nullptr) {
            RUNTIME_CHECK(dns_name_concatenate(dns_wildcardname, &owner, wild, nullptr) ==
                          OMU_R_SUCCESS);
        }
        // The signature holds, but it does not show that the queried name itself is absent; a
        // validator still needs that proof before it accepts the expansion.
        return DNS_R_FROMWILDCARD;
    }
    return OMU_R_SUCCESS;
}

omu_result_t dns_dnssec_verify(const dns_name_t *name, dns_rdataset_t *set, dst_key_t *key,
                               omu_boolean_t ignoretime, omu_mem_t *mctx,
                               const dns_rdata_t *sigrdata) {
    // For callers that do not care about wildcards: the distinction is folded into success, so
    // code that must know about an expansion has to call dns_dnssec_verify2.
    omu_result_t result = dns_dnssec_verify2(name, set, key, ignoretime, mctx, sigrdata, nullptr);
    return result == DNS_R_FROMWILDCARD ? OMU_R_SUCCESS : result;
}

omu_boolean_t dns_dnssec_selfsigns(const dns_rdata_t *rdata, const dns_name_t *name,
                                   dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset,
                                   omu_boolean_t ignoretime, omu_mem_t *mctx) {
    REQUIRE(rdata != nullptr && name != nullptr && mctx != nullptr);
    REQUIRE(rdataset != nullptr && sigrdataset != nullptr);
    REQUIRE(rdataset->type == dns_rdatatype_key || rdataset->type == dns_rdatatype_dnskey);
    if (rdataset->type == dns_rdatatype_key) {
        // The older KEY type is paired with SIG, and DNSKEY with RRSIG; a mixed pair is a caller
        // error and stops the program rather than answering false.
        REQUIRE(sigrdataset->type == dns_rdatatype_sig);
        REQUIRE(sigrdataset->covers == dns_rdatatype_key);
    } else {
        REQUIRE(sigrdataset->type == dns_rdatatype_rrsig);
        REQUIRE(sigrdataset->covers == dns_rdatatype_dnskey);
    }

    dst_key_t *dstkey = nullptr;
    // A key that cannot be parsed cannot vouch for the set, so the answer is simply false; the
    // reason is not reported.
    if (dns_dnssec_keyfromrdata(name, rdata, mctx, &dstkey) != OMU_R_SUCCESS) return OMU_FALSE;
    dns_rdata_dnskey_t keystruct;
    if (dns_rdata_tostruct(const_cast<dns_rdata_t *>(rdata), &keystruct, nullptr) !=
        OMU_R_SUCCESS) {
        dst_key_free(&dstkey);
        return OMU_FALSE;
    }
    dns_keytag_t keytag = dst_key_id(dstkey);

    omu_boolean_t answer = OMU_FALSE;
    dns_rdataset_t sigs;
    dns_rdataset_init(&sigs);
    // Walking a clone leaves the caller's position in `sigrdataset` alone.
    dns_rdataset_clone(sigrdataset, &sigs);
    for (omu_result_t result = dns_rdataset_first(&sigs); result == OMU_R_SUCCESS && !answer;
         result = dns_rdataset_next(&sigs)) {
        dns_rdata_t sigrdata;
        dns_rdata_init(&sigrdata);
        dns_rdataset_current(&sigs, &sigrdata);
        // SIG records share the RRSIG layout; verify2 wants the RRSIG type.
        if (sigrdata.length < RRSIG_FIXED + 1) continue;
        // Read by offset in the fixed fields: octet 2 is the algorithm, and octets 16 and 17 are
        // the key tag in big-endian order, so 0x30 0x39 is 12345.
        unsigned int alg = sigrdata.data[2];
        dns_keytag_t tag = static_cast<dns_keytag_t>((sigrdata.data[16] << 8) | sigrdata.data[17]);
        // A cheap filter only. Different keys can share a tag, so a match still has to verify, and
        // a failed one does not end the search.
        if (alg != keystruct.algorithm || tag != keytag) continue;
        dns_rdata_t asrrsig;
        dns_rdata_init(&asrrsig);
        omu_region_t r;
        dns_rdata_toregion(&sigrdata, &r);
        // Presents the same octets under the RRSIG type without copying them, so `asrrsig` is
        // valid only while `sigrdata` is.
        dns_rdata_fromregion(&asrrsig, sigrdata.rdclass, dns_rdatatype_rrsig, &r);
        // A key set is never synthesised from a wildcard; FROMWILDCARD
        // does not count.
        if (dns_dnssec_verify2(name, rdataset, dstkey, ignoretime, mctx, &asrrsig, nullptr) ==
            OMU_R_SUCCESS)
            answer = OMU_TRUE;
    }
    dns_rdataset_disassociate(&sigs);
    dst_key_free(&dstkey);
    return answer;
}

// Fills `keys` with up to `maxkeys` keys, each either a private key that may sign now or only the
// public half of one that is published but cannot. On failure the keys stored so far are freed and
// the count is zero.
omu_result_t dns_dnssec_findzonekeys2(dns_db_t *db, dns_dbversion_t *ver, dns_dbnode_t *node,
                                      const dns_name_t *name, const char *directory,
                                      omu_mem_t *mctx, unsigned int maxkeys, dst_key_t **keys,
                                      unsigned int *nkeys) {
    REQUIRE(db != nullptr && node != nullptr && name != nullptr && mctx != nullptr);
    REQUIRE(keys != nullptr && nkeys != nullptr);
    *nkeys = 0;

    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    omu_result_t result =
        dns_db_findrdataset(db, node, ver, dns_rdatatype_dnskey, 0, 0, &rdataset, nullptr);
    if (result != OMU_R_SUCCESS) {
        if (dns_rdataset_isassociated(&rdataset)) dns_rdataset_disassociate(&rdataset);
        return result;
    }

    unsigned int count = 0;
    // Frees only what is already stored in `keys`; a key still held in a local variable must be
    // freed before calling it.
    auto fail = [&](omu_result_t r) {
        for (unsigned int i = 0; i < count; i++) dst_key_free(&keys[i]);
        *nkeys = 0;
        dns_rdataset_disassociate(&rdataset);
        return r;
    };

    // Keys beyond `maxkeys` are dropped without an error, as `result` is then still success or
    // OMU_R_NOMORE.
    for (result = dns_rdataset_first(&rdataset); result == OMU_R_SUCCESS && count < maxkeys;
         result = dns_rdataset_next(&rdataset)) {
        dns_rdata_t rdata;
        dns_rdata_init(&rdata);
        dns_rdataset_current(&rdataset, &rdata);
        dst_key_t *pubkey = nullptr;
        omu_result_t r = dns_dnssec_keyfromrdata(name, &rdata, mctx, &pubkey);
        if (r != OMU_R_SUCCESS) return fail(r);
        uint32_t flags = dst_key_flags(pubkey);
        // Keys that are not zone keys of this name are passed over and do not make the call fail.
        if ((flags & DST_KEYFLAG_OWNERMASK) != DST_KEYFLAG_OWNERZONE ||
            (flags & DST_KEYFLAG_NOAUTH) != 0 || !dns_name_equal(name, dst_key_name(pubkey))) {
            dst_key_free(&pubkey);
            continue;
        }

        dst_key_t *privkey = nullptr;
        r = dst_key_fromfile(dst_key_name(pubkey), dst_key_id(pubkey), dst_key_alg(pubkey),
                             DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, directory, mctx, &privkey);
        if (r == OMU_R_FILENOTFOUND && (flags & DST_KEYFLAG_REVOKE) != 0) {
            // A revoked key's files keep the tag it had before revocation.
            omu_result_t fr = dst_key_setflags(pubkey, flags & ~DST_KEYFLAG_REVOKE);
            if (fr == OMU_R_SUCCESS) {
                // The key tag is computed over the flags as well, so with REVOKE cleared
                // dst_key_id gives the older tag and thus the older file name.
                r = dst_key_fromfile(dst_key_name(pubkey), dst_key_id(pubkey), dst_key_alg(pubkey),
                                     DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, directory, mctx, &privkey);
                // A tag may belong to another key, so the public parts are compared before the
                // private key takes over the published flags, REVOKE included.
                if (r == OMU_R_SUCCESS && dst_key_pubcompare(pubkey, privkey, OMU_FALSE))
                    (void)dst_key_setflags(privkey, flags);
            }
            (void)dst_key_setflags(pubkey, flags);
        }
        // Logged for every read failure, including those tolerated below. The flags have been
        // restored by now, so the tag shown is the published one.
        if (r != OMU_R_SUCCESS) {
            char namebuf[DNS_NAME_FORMATSIZE];
            char algbuf[DNS_SECALG_FORMATSIZE];
            dns_name_format(dst_key_name(pubkey), namebuf, sizeof(namebuf));
            dns_secalg_format(static_cast<dns_secalg_t>(dst_key_alg(pubkey)), algbuf,
                              sizeof(algbuf));
            if (dns_lctx != nullptr)
                omu_log_write(dns_lctx, DNS_LOGCATEGORY_GENERAL, DNS_LOGMODULE_DNSSEC,
                              OMU_LOG_WARNING,
                              "dns_dnssec_findzonekeys2: error reading private key file "
                              "%s/%s/%d: %s",
                              namebuf, algbuf, dst_key_id(pubkey), omu_result_totext(r));
        }
        if (r == OMU_R_FILENOTFOUND || r == OMU_R_NOPERM) {
            // Published, but it cannot sign.
            keys[count++] = pubkey;
            continue;
        }
        // Anything but a missing or unreadable file, such as damaged content, fails the whole call
        // instead of silently leaving a key out.
        if (r != OMU_R_SUCCESS) {
            dst_key_free(&pubkey);
            return fail(r);
        }
        omu_stdtime_t now;
        omu_stdtime_get(&now);
        // An inactive key stays in the list as its public half, so the caller sees that it is
        // published but has nothing to sign with.
        if (!key_active(privkey, now)) {
            dst_key_free(&privkey);
            keys[count++] = pubkey;
            continue;
        }
        dst_key_free(&pubkey);
        // The flags are tested again because those of the private key come from its file and may
        // differ from the published ones.
        if ((dst_key_flags(privkey) & DST_KEYFLAG_NOAUTH) != 0) {
            dst_key_free(&privkey);
            continue;
        }
        keys[count++] = privkey;
    }
    dns_rdataset_disassociate(&rdataset);
    *nkeys = count;
    // The loop also ends when iteration fails; a partial key list is then withdrawn instead of
    // being passed off as complete.
    if (result != OMU_R_SUCCESS && result != OMU_R_NOMORE) {
        for (unsigned int i = 0; i < count; i++) dst_key_free(&keys[i]);
        *nkeys = 0;
        return result;
    }
    // An empty list, whether from filtering or from a `maxkeys` of 0, is reported as not found, so
    // success means at least one key.
    return count > 0 ? OMU_R_SUCCESS : OMU_R_NOTFOUND;
}

omu_result_t dns_dnssec_findzonekeys(dns_db_t *db, dns_dbversion_t *ver, dns_dbnode_t *node,
                                     const dns_name_t *name, omu_mem_t *mctx, unsigned int maxkeys,
                                     dst_key_t **keys, unsigned int *nkeys) {
    // The null directory is handed on to dst_key_fromfile, which settles where the files are
    // looked for.
    return dns_dnssec_findzonekeys2(db, ver, node, name, nullptr, mctx, maxkeys, keys, nkeys);
}
