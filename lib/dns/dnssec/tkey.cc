// Transaction-key negotiation: the server answers TKEY queries (Diffie-
// Hellman exchange, deletion; GSS-API cannot be done here), the client
// builds the queries and turns the answers into TSIG keys.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <dns/dnssec.h>
#include <dns/log.h>
#include <dns/message.h>
#include <dns/masterdump.h>
#include <dns/message_text.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/tkey.h>
#include <dns/tsig.h>
#include <dst/dst.h>
#include <dst/gssapi.h>
#include <dst/result.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/md5.h>
#include <omu/mem.h>
#include <omu/util.h>

#include "dnssec/tsig_p.h"

namespace {

// Length in bytes of the server's random contribution. It is allocated, filled, sent as the TKEY
// key data and released with this same size, so those uses in process_dhtkey must agree.
constexpr unsigned int NONCE_LENGTH = 16;
// Room for the rendered answer TKEY. The fixed fields take 16 bytes, a domain name at most 255 and
// the nonce 16, and the other-data field stays empty, so the largest record is 287 bytes.
constexpr unsigned int TKEY_RDATA_SIZE = 512;
constexpr unsigned int KEY_RDATA_SIZE = 1280;
// Upper bound for the derived keying material. The result is as long as the shared value once that
// exceeds 32 bytes, so a shared value of 256 bytes still fits and one of 257 makes compute_secret
// return OMU_R_NOSPACE.
constexpr unsigned int SECRET_SIZE = 256;
constexpr unsigned int CLIENT_TKEY_SIZE = 4096;
constexpr unsigned int CLIENT_KEY_SIZE = 1024;

// TKEY and the KEY records built here belong to no particular zone class, so they carry class ANY.
constexpr dns_rdataclass_t class_any = 255;

// TSIG errors an answer's TKEY can carry.
constexpr omu_uint16_t tkey_noerror = 0;
// Set when the client sent Diffie-Hellman keys but none had the server key's parameters. Like the
// other codes here it travels inside the TKEY record of an otherwise successful reply, so the
// handler that sets it returns OMU_R_SUCCESS.
constexpr omu_uint16_t tkey_badkey = 17;
constexpr omu_uint16_t tkey_badmode = 19;
// Serves two opposite cases: a negotiation whose resulting name is already in the ring, and a
// deletion whose name is not.
constexpr omu_uint16_t tkey_badname = 20;
constexpr omu_uint16_t tkey_badalg = 21;

// The format attribute lets the compiler check callers' arguments against the format string, which
// a plain variadic function would not get.
void tkey_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void tkey_log(const char *fmt, ...) {
    // Without a log context there is nowhere to write, so the message is dropped.
    if (dns_lctx == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    omu_log_vwrite(dns_lctx, DNS_LOGCATEGORY_GENERAL, DNS_LOGMODULE_REQUEST, OMU_LOG_DEBUG(4),
                   fmt, ap);
    va_end(ap);
}

void dumpmessage(dns_message_t *msg) {
    omu_buffer_t *b = nullptr;
    // Debug output is best effort: if the allocation fails, or the text does not fit in 4096
    // bytes, nothing is printed and the caller is not told.
    if (omu_buffer_allocate(msg->mctx, &b, 4096) != OMU_R_SUCCESS) return;
    if (dns_message_totext(msg, &dns_master_style_debug, 0, b) == OMU_R_SUCCESS)
        fprintf(stderr, "%.*s\n", static_cast<int>(omu_buffer_usedlength(b)),
                static_cast<char *>(b->base));
    omu_buffer_free(&b);
}

// Gives back a temporary rdata list and the one record on it.
void put_templist(dns_message_t *msg, dns_rdatalist_t **listp) {
    dns_rdatalist_t *list = *listp;
    // Takes just the head off the list, so a caller must not put more than one record on it. An
    // empty list is fine and is returned by itself.
    if (dns_rdata_t *rd = OMU_LIST_HEAD(list->rdata)) {
        OMU_LIST_UNLINK(list->rdata, rd, link);
        dns_message_puttemprdata(msg, &rd);
    }
    dns_message_puttemprdatalist(msg, listp);
}

// ---- The server's name list ----

// Gives back every name of the list with its rdatasets.
void free_namelist(dns_message_t *msg, dns_namelist_t *namelist) {
    // Works from the head until the list is empty, which leaves the caller's list head reusable
    // and lets a later emptiness check see that nothing remains to free.
    while (dns_name_t *name = OMU_LIST_HEAD(*namelist)) {
        OMU_LIST_UNLINK(*namelist, name, link);
        while (dns_rdataset_t *set = OMU_LIST_HEAD(name->list)) {
            OMU_LIST_UNLINK(name->list, set, link);
            // A rdataset has to let go of its rdata list before it returns to the message's pool;
            // one that was never bound is returned as it is.
            if (dns_rdataset_isassociated(set)) dns_rdataset_disassociate(set);
            dns_message_puttemprdataset(msg, &set);
        }
        dns_message_puttempname(msg, &name);
    }
}

// Appends a copy of `rdata` under a copy of `name` to the list, in a
// rdataset of its own; the bytes live in buffers the message frees.
omu_result_t add_rdata_to_list(dns_message_t *msg, const dns_name_t *name, const dns_rdata_t *rdata,
                               omu_uint32_t ttl, dns_namelist_t *namelist) {
    // Each pointer is non-null exactly while this function still owns the object. Every hand-over
    // below clears it, so the failure path can release whatever is left without freeing anything
    // twice.
    dns_name_t *newname = nullptr;
    dns_rdata_t *newrdata = nullptr;
    dns_rdatalist_t *list = nullptr;
    dns_rdataset_t *set = nullptr;
    omu_buffer_t *tmp = nullptr;
    omu_region_t r;

    omu_result_t result = dns_message_gettemprdata(msg, &newrdata);
    if (result != OMU_R_SUCCESS) goto failure;
    dns_rdata_toregion(rdata, &r);
    // Empty rdata still gets a one-byte buffer, so a zero-length allocation is never requested.
    result = omu_buffer_allocate(msg->mctx, &tmp, r.length > 0 ? r.length : 1);
    if (result != OMU_R_SUCCESS) goto failure;
    omu_buffer_putmem(tmp, r.base, r.length);
    // From here r describes the copy and no longer the caller's bytes, so the new record stays
    // valid after the caller frees its own buffer.
    omu_buffer_usedregion(tmp, &r);
    dns_rdata_init(newrdata);
    dns_rdata_fromregion(newrdata, rdata->rdclass, rdata->type, &r);
    // The message now owns the buffer and tmp is null again, which allows it to be reused for the
    // name below.
    dns_message_takebuffer(msg, &tmp);

    result = dns_message_gettempname(msg, &newname);
    if (result != OMU_R_SUCCESS) goto failure;
    result = omu_buffer_allocate(msg->mctx, &tmp, name->length);
    if (result != OMU_R_SUCCESS) goto failure;
    result = dns_name_copy(name, newname, tmp);
    if (result != OMU_R_SUCCESS) goto failure;
    dns_message_takebuffer(msg, &tmp);

    result = dns_message_gettemprdatalist(msg, &list);
    if (result != OMU_R_SUCCESS) goto failure;
    dns_rdatalist_init(list);
    list->rdclass = rdata->rdclass;
    list->type = rdata->type;
    list->covers = 0;
    list->ttl = ttl;
    OMU_LIST_APPEND(list->rdata, newrdata, link);
    // The record now hangs on the list; clearing the pointer makes put_templist its one way back
    // on failure.
    newrdata = nullptr;

    result = dns_message_gettemprdataset(msg, &set);
    if (result != OMU_R_SUCCESS) goto failure;
    result = dns_rdatalist_tordataset(list, set);
    if (result != OMU_R_SUCCESS) goto failure;
    list = nullptr;
    OMU_LIST_APPEND(newname->list, set, link);
    // Linking into the caller's list is the last step, after everything that can fail, so a failed
    // call leaves that list as it was.
    OMU_LIST_APPEND(*namelist, newname, link);
    return OMU_R_SUCCESS;

failure:
    if (tmp != nullptr) omu_buffer_free(&tmp);
    if (set != nullptr) dns_message_puttemprdataset(msg, &set);
    if (list != nullptr) put_templist(msg, &list);
    if (newrdata != nullptr) dns_message_puttemprdata(msg, &newrdata);
    if (newname != nullptr) dns_message_puttempname(msg, &newname);
    return result;
}

// The first record of the first TKEY rdataset of the first name in the
// section that has one.
omu_result_t find_tkey(dns_message_t *msg, dns_name_t **name, dns_rdata_t *rdata, int section) {
    // Walks the section name by name. A name without TKEY, or with an empty TKEY rdataset, is
    // passed over, and OMU_R_NOTFOUND is returned when the names run out.
    for (omu_result_t result = dns_message_firstname(msg, section); result == OMU_R_SUCCESS;
         result = dns_message_nextname(msg, section)) {
        dns_name_t *cur = nullptr;
        dns_message_currentname(msg, section, &cur);
        dns_rdataset_t *set = nullptr;
        if (dns_message_findtype(cur, dns_rdatatype_tkey, 0, &set) == OMU_R_SUCCESS) {
            if (dns_rdataset_first(set) != OMU_R_SUCCESS) continue;
            // The owner name handed out still belongs to the message; the caller must neither free
            // it nor use it after the message is gone.
            if (name != nullptr) *name = cur;
            dns_rdataset_current(set, rdata);
            return OMU_R_SUCCESS;
        }
    }
    return OMU_R_NOTFOUND;
}

// ---- Keying material ----

omu_result_t compute_secret(const omu_region_t *shared, const omu_region_t *queryrandomness,
                            const omu_region_t *serverrandomness, omu_buffer_t *secret) {
    // Holds MD5(query randomness, shared value) in bytes 0 to 15 and MD5(server randomness, shared
    // value) in bytes 16 to 31. Client and server must feed the same values in the same order, or
    // they end up with different keys and no error is raised here.
    unsigned char digests[32];
    omu_md5_t md5;
    omu_md5_init(&md5);
    omu_md5_update(&md5, queryrandomness->base, queryrandomness->length);
    omu_md5_update(&md5, shared->base, shared->length);
    omu_md5_final(&md5, digests);
    // The context is initialised again because the second digest must not continue the first.
    omu_md5_init(&md5);
    omu_md5_update(&md5, serverrandomness->base, serverrandomness->length);
    omu_md5_update(&md5, shared->base, shared->length);
    omu_md5_final(&md5, &digests[16]);

    omu_region_t avail;
    omu_buffer_availableregion(secret, &avail);
    // The output is as long as the longer operand, so the buffer needs at least 32 bytes and at
    // least the length of the shared value. The check comes before any write, and the digests are
    // wiped on this exit too.
    if (avail.length < sizeof(digests) || avail.length < shared->length) {
        memset(digests, 0, sizeof(digests));
        return OMU_R_NOSPACE;
    }
    unsigned char *out = avail.base;
    // XORs the digests with the shared value, the shorter one counting as padded with zeros. A
    // 20-byte shared value gives 32 bytes whose last 12 are plain digest; a 128-byte one gives 128
    // bytes whose first 32 are mixed with the digests.
    if (shared->length <= sizeof(digests)) {
        memcpy(out, digests, sizeof(digests));
        for (unsigned int i = 0; i < shared->length; i++) out[i] ^= shared->base[i];
        omu_buffer_add(secret, sizeof(digests));
    } else {
        memcpy(out, shared->base, shared->length);
        for (unsigned int i = 0; i < sizeof(digests); i++) out[i] ^= digests[i];
        omu_buffer_add(secret, shared->length);
    }
    memset(digests, 0, sizeof(digests));
    return OMU_R_SUCCESS;
}

// Wipes and frees a buffer that held secret material.
void freesecret(omu_buffer_t **b) {
    // A null buffer is accepted, so cleanup code can call this whether or not the buffer was
    // allocated, or was already released earlier.
    if (*b == nullptr) return;
    // Clears the buffer's full length instead of the used part, since a computation that failed
    // midway may have written bytes without counting them as used.
    memset((*b)->base, 0, (*b)->length);
    omu_buffer_free(b);
}

// The shared value of the two keys in a buffer of the private key's secret
// size.
omu_result_t shared_value(omu_mem_t *mctx, const dst_key_t *pub, const dst_key_t *priv,
                          omu_buffer_t **shared) {
    unsigned int size = 0;
    // Sizes the buffer by the private key, which suits both sides: the server passes the client's
    // key and its own, the client the server's key and its own, and Diffie-Hellman gives both the
    // same value.
    omu_result_t result = dst_key_secretsize(priv, &size);
    if (result != OMU_R_SUCCESS) return result;
    result = omu_buffer_allocate(mctx, shared, size);
    if (result != OMU_R_SUCCESS) return result;
    result = dst_key_computesecret(pub, priv, *shared);
    // On failure the caller gets no buffer back, and whatever was already written is wiped first.
    if (result != OMU_R_SUCCESS) freesecret(shared);
    return result;
}

// The validity actually granted to a negotiated key: the client's times,
// cut so the key lives at most `maxlifetime` from now and never starts in
// the future beyond the TSIG fudge. The answer reports what was granted.
void bound_lifetime(const dns_tkeyctx_t *tctx, omu_uint32_t *inception, omu_uint32_t *expire) {
    // Uses the same clock source as the TSIG code. With now at 1000 and maxlifetime at 3600, a
    // request for 5000 to 9000 is granted 1000 to 4600, and one for 500 to 2000 is granted
    // unchanged.
    omu_uint32_t now = static_cast<omu_uint32_t>(dns__tsig_now());
    omu_uint32_t start = *inception;
    omu_uint32_t end = *expire;
    // A start later than the server's clock is pulled back to now itself, so the key is usable as
    // soon as the answer arrives.
    if (start > now) start = now;
    omu_uint32_t limit = now + tctx->maxlifetime;
    // An end before the start, such as an expire of 0, is treated as no usable wish and gets the
    // full allowance.
    if (end > limit || end < start) end = limit;
    *inception = start;
    *expire = end;
}

// ---- Server modes ----

omu_result_t process_dhtkey(dns_message_t *msg, const dns_name_t *signer, const dns_name_t *name,
                            dns_rdata_tkey_t *tkeyin, dns_tkeyctx_t *tctx,
                            dns_rdata_tkey_t *tkeyout, dns_tsig_keyring_t *ring,
                            dns_namelist_t *namelist) {
    // There are two ways to turn a request down. A result other than OMU_R_SUCCESS makes
    // dns_tkey_processquery give up without building an answer; success with tkeyout->error set
    // still sends a TKEY that carries the error. A server without its own Diffie-Hellman key uses
    // the first way.
    if (tctx->dhkey == nullptr) {
        tkey_log("process_dhtkey: tkey-dhkey not defined");
        return DNS_R_REFUSED;
    }
    // The derived secret is made for HMAC-MD5, so another algorithm is answered with a TKEY error
    // the client can read.
    if (!dns_name_equal(&tkeyin->algorithm, dns_tsig_hmacmd5_name)) {
        tkey_log("process_dhtkey: algorithms other than hmac-md5 are not supported");
        tkeyout->error = tkey_badalg;
        return OMU_R_SUCCESS;
    }

    // One signer may not fill the ring: beyond the limit the negotiation
    // is refused until some of its keys expire or are deleted. Checked
    // before any Diffie-Hellman work is spent on the request.
    if (signer != nullptr && dns__tsigkeyring_countgenerated(ring, signer) >= tctx->maxkeys) {
        tkey_log("process_dhtkey: too many negotiated keys for this signer");
        return DNS_R_REFUSED;
    }

    // The client's key: the first Diffie-Hellman KEY of the additional
    // section with the server key's parameters.
    dst_key_t *pubkey = nullptr;
    dns_name_t *keyname = nullptr;
    dns_rdata_t keyrdata = DNS_RDATA_INIT;
    omu_uint32_t ttl = 0;
    // Remembers that a Diffie-Hellman key was seen but did not fit, so that case gets BADKEY while
    // a request with no such key at all gets DNS_R_FORMERR.
    bool found_incompatible = false;
    for (omu_result_t r = dns_message_firstname(msg, DNS_SECTION_ADDITIONAL);
         r == OMU_R_SUCCESS && pubkey == nullptr; r = dns_message_nextname(msg, DNS_SECTION_ADDITIONAL)) {
        dns_name_t *cur = nullptr;
        dns_message_currentname(msg, DNS_SECTION_ADDITIONAL, &cur);
        dns_rdataset_t *set = nullptr;
        if (dns_message_findtype(cur, dns_rdatatype_key, 0, &set) != OMU_R_SUCCESS) continue;
        for (omu_result_t rr = dns_rdataset_first(set); rr == OMU_R_SUCCESS;
             rr = dns_rdataset_next(set)) {
            dns_rdata_t rd = DNS_RDATA_INIT;
            dns_rdataset_current(set, &rd);
            dst_key_t *k = nullptr;
            // A KEY that cannot be parsed is skipped, not fatal, since a usable one may still
            // follow in this set or under a later name.
            if (dns_dnssec_keyfromrdata(cur, &rd, msg->mctx, &k) != OMU_R_SUCCESS) continue;
            if (dst_key_alg(k) != DST_ALG_DH) {
                dst_key_free(&k);
                continue;
            }
            // Both sides must use the same prime and generator; with different parameters they
            // would compute different shared values.
            if (!dst_key_paramcompare(k, tctx->dhkey)) {
                found_incompatible = true;
                dst_key_free(&k);
                continue;
            }
            // Ownership of the parsed key moves to pubkey, which also ends the outer loop. Name,
            // TTL and rdata are kept with it because the record is echoed in the answer.
            pubkey = k;
            keyname = cur;
            ttl = set->ttl;
            keyrdata = rd;
            break;
        }
    }
    if (pubkey == nullptr) {
        if (found_incompatible) {
            tkey_log("process_dhtkey: found an incompatible key");
            tkeyout->error = tkey_badkey;
            return OMU_R_SUCCESS;
        }
        tkey_log("process_dhtkey: failed to find a key");
        return DNS_R_FORMERR;
    }

    omu_buffer_t *pubbuf = nullptr;
    omu_buffer_t *shared = nullptr;
    unsigned char *nonce = nullptr;
    unsigned char secretdata[SECRET_SIZE];
    omu_buffer_t secret;
    // The derived secret is collected on the stack, so every exit from here on has to pass a
    // memset of secretdata.
    omu_buffer_init(&secret, secretdata, sizeof(secretdata));
    omu_region_t r, r2, nr;
    dns_rdata_t ourkeyrdata = DNS_RDATA_INIT;

    // Echoes the client's KEY under its own name. dns_tkey_processdhresponse looks for that name
    // first and takes a KEY under a different name as the server's.
    omu_result_t result = add_rdata_to_list(msg, keyname, &keyrdata, ttl, namelist);
    if (result != OMU_R_SUCCESS) goto failure;

    result = omu_buffer_allocate(msg->mctx, &pubbuf, KEY_RDATA_SIZE);
    if (result != OMU_R_SUCCESS) goto failure;
    result = dst_key_todns(tctx->dhkey, pubbuf);
    if (result != OMU_R_SUCCESS) goto failure;
    omu_buffer_usedregion(pubbuf, &r);
    dns_rdata_fromregion(&ourkeyrdata, class_any, dns_rdatatype_key, &r);
    // Adds the server's public key under the server key's name, which the client needs to compute
    // the same shared value. add_rdata_to_list copies the bytes, so pubbuf can be freed straight
    // afterwards.
    result = add_rdata_to_list(msg, dst_key_name(tctx->dhkey), &ourkeyrdata, 0, namelist);
    if (result != OMU_R_SUCCESS) goto failure;
    omu_buffer_free(&pubbuf);

    result = shared_value(msg->mctx, pubkey, tctx->dhkey, &shared);
    if (result != OMU_R_SUCCESS) {
        tkey_log("process_dhtkey: failed to compute shared secret: %s", omu_result_totext(result));
        goto failure;
    }
    // The client's key is not needed past this point. Freeing it also clears the pointer, which
    // the failure path tests.
    dst_key_free(&pubkey);

    // Allocated from tkeyout's memory context because dns_tkey_processquery gives it back to that
    // context, with tkeyout->keylen as the size, once the answer has been rendered.
    nonce = static_cast<unsigned char *>(omu_mem_get(tkeyout->mctx, NONCE_LENGTH));
    if (nonce == nullptr) {
        result = OMU_R_NOMEMORY;
        goto failure;
    }
    result = omu_entropy_getdata(tctx->ectx, nonce, NONCE_LENGTH, nullptr, 0);
    if (result != OMU_R_SUCCESS) {
        tkey_log("process_dhtkey: failed to obtain entropy: %s", omu_result_totext(result));
        goto failure;
    }

    // The roles are fixed: r is the shared value, r2 the randomness from the client's TKEY, nr the
    // server's fresh nonce. Swapping r2 and nr would swap the digest halves and give a key the
    // client does not have.
    omu_buffer_usedregion(shared, &r);
    r2.base = tkeyin->key;
    r2.length = tkeyin->keylen;
    nr.base = nonce;
    nr.length = NONCE_LENGTH;
    result = compute_secret(&r, &r2, &nr, &secret);
    if (result != OMU_R_SUCCESS) goto failure;
    freesecret(&shared);

    // The granted times go into tkeyout, so the answer and the key created below carry the same
    // validity.
    tkeyout->inception = tkeyin->inception;
    tkeyout->expire = tkeyin->expire;
    bound_lifetime(tctx, &tkeyout->inception, &tkeyout->expire);

    omu_buffer_usedregion(&secret, &r);
    // Entering the key in the ring is the last step here that can fail, so no failure path of this
    // function leaves a key behind. The signer is passed along as the identity that
    // process_deletetkey later compares.
    result = dns_tsigkey_create(name, &tkeyin->algorithm, r.base, static_cast<int>(r.length),
                                OMU_TRUE, signer, tkeyout->inception, tkeyout->expire,
                                ring->mctx, ring, nullptr);
    memset(secretdata, 0, sizeof(secretdata));
    if (result != OMU_R_SUCCESS) goto failure;

    // The nonce now belongs to tkeyout. Up to here it was still local, which is why the failure
    // path can release it itself.
    tkeyout->key = nonce;
    tkeyout->keylen = NONCE_LENGTH;
    return OMU_R_SUCCESS;

failure:
    memset(secretdata, 0, sizeof(secretdata));
    // Drops any KEY records already collected for the answer. The list is empty afterwards, so the
    // caller's own cleanup finds nothing left to free.
    if (!OMU_LIST_EMPTY(*namelist)) free_namelist(msg, namelist);
    if (pubbuf != nullptr) omu_buffer_free(&pubbuf);
    freesecret(&shared);
    if (pubkey != nullptr) dst_key_free(&pubkey);
    if (nonce != nullptr) omu_mem_put(tkeyout->mctx, nonce, NONCE_LENGTH);
    return result;
}

// No credential can exist in this system: the mode is refused before
// anything is touched.
omu_result_t process_gsstkey(dns_tkeyctx_t *tctx) {
    (void)tctx;
    return OMU_R_NOPERM;
}

// Here name is the question name taken literally, without the server's domain appended, so the
// client must ask with the full name the key got when it was negotiated.
omu_result_t process_deletetkey(const dns_name_t *signer, const dns_name_t *name,
                                dns_rdata_tkey_t *tkeyin, dns_rdata_tkey_t *tkeyout,
                                dns_tsig_keyring_t *ring) {
    dns_tsigkey_t *tsigkey = nullptr;
    omu_result_t result = dns_tsigkey_find(&tsigkey, name, &tkeyin->algorithm, ring);
    if (result != OMU_R_SUCCESS) {
        // An unknown key is reported inside the answer as BADNAME, while a requester without the
        // right identity gets no TKEY answer at all, only the refused result.
        tkeyout->error = tkey_badname;
        return OMU_R_SUCCESS;
    }
    // Only the identity the key was made for may delete it: the key that
    // signed the negotiation, or the negotiated key itself.
    const dns_name_t *identity = dns_tsigkey_identity(tsigkey);
    // A key with no recorded identity cannot be deleted this way, and neither can any key by an
    // unsigned request.
    if (identity == nullptr || signer == nullptr || !dns_name_equal(identity, signer)) {
        dns_tsigkey_detach(&tsigkey);
        return DNS_R_REFUSED;
    }
    // The key is marked while the reference from the lookup is still held; the detach then drops
    // that reference on this path as on the refusing one.
    dns_tsigkey_setdeleted(tsigkey);
    dns_tsigkey_detach(&tsigkey);
    return OMU_R_SUCCESS;
}

// ---- Client helpers ----

omu_result_t buildquery(dns_message_t *msg, const dns_name_t *name, dns_rdata_tkey_t *tkey,
                        bool win2k) {
    // Two separate names are needed for the same text, because a name is linked into one section's
    // list: qname carries the question, aname the TKEY record.
    dns_name_t *qname = nullptr, *aname = nullptr;
    dns_rdataset_t *question = nullptr, *tkeyset = nullptr;
    dns_rdatalist_t *tkeylist = nullptr;
    dns_rdata_t *rdata = nullptr;
    omu_buffer_t *dynbuf = nullptr, *namebuf = nullptr;

    omu_result_t result = dns_message_gettempname(msg, &qname);
    if (result != OMU_R_SUCCESS) goto failure;
    result = dns_message_gettempname(msg, &aname);
    if (result != OMU_R_SUCCESS) goto failure;
    result = dns_message_gettemprdataset(msg, &question);
    if (result != OMU_R_SUCCESS) goto failure;
    dns_rdataset_makequestion(question, class_any, dns_rdatatype_tkey);

    result = omu_buffer_allocate(msg->mctx, &dynbuf, CLIENT_TKEY_SIZE);
    if (result != OMU_R_SUCCESS) goto failure;
    // Both copies of the name are written one after the other into this one buffer, hence twice
    // the length.
    result = omu_buffer_allocate(msg->mctx, &namebuf, 2 * name->length);
    if (result != OMU_R_SUCCESS) goto failure;
    result = dns_message_gettemprdata(msg, &rdata);
    if (result != OMU_R_SUCCESS) goto failure;
    result = dns_rdata_fromstruct(rdata, class_any, dns_rdatatype_tkey, tkey, dynbuf);
    if (result != OMU_R_SUCCESS) goto failure;
    // The rendered rdata lies in dynbuf, so the message must own the buffer for as long as it
    // refers to the record.
    dns_message_takebuffer(msg, &dynbuf);

    result = dns_message_gettemprdatalist(msg, &tkeylist);
    if (result != OMU_R_SUCCESS) goto failure;
    dns_rdatalist_init(tkeylist);
    tkeylist->rdclass = class_any;
    tkeylist->type = dns_rdatatype_tkey;
    tkeylist->covers = 0;
    tkeylist->ttl = 0;
    OMU_LIST_APPEND(tkeylist->rdata, rdata, link);
    // The list holds the record now, so cleanup must go through the list and not return the record
    // a second time.
    rdata = nullptr;

    result = dns_message_gettemprdataset(msg, &tkeyset);
    if (result != OMU_R_SUCCESS) goto failure;
    result = dns_rdatalist_tordataset(tkeylist, tkeyset);
    if (result != OMU_R_SUCCESS) goto failure;
    tkeylist = nullptr;

    result = dns_name_copy(name, qname, namebuf);
    if (result != OMU_R_SUCCESS) goto failure;
    result = dns_name_copy(name, aname, namebuf);
    if (result != OMU_R_SUCCESS) goto failure;
    dns_message_takebuffer(msg, &namebuf);

    // Nothing is linked into the message until every step that can fail is done, so the failure
    // path can return all the pieces without having to undo changes to the message.
    OMU_LIST_APPEND(qname->list, question, link);
    OMU_LIST_APPEND(aname->list, tkeyset, link);
    dns_message_addname(msg, qname, DNS_SECTION_QUESTION);
    // With win2k set the TKEY goes into the answer section, the placement dns_tkey_processquery
    // tries second and dns_tkey_gssnegotiate reads back under the same flag.
    dns_message_addname(msg, aname, win2k ? DNS_SECTION_ANSWER : DNS_SECTION_ADDITIONAL);
    return OMU_R_SUCCESS;

failure:
    if (question != nullptr) dns_message_puttemprdataset(msg, &question);
    if (tkeyset != nullptr) {
        // If binding the list to the rdataset failed, the rdataset is not associated and may only
        // be returned, not disassociated.
        if (dns_rdataset_isassociated(tkeyset)) dns_rdataset_disassociate(tkeyset);
        dns_message_puttemprdataset(msg, &tkeyset);
    }
    if (tkeylist != nullptr) put_templist(msg, &tkeylist);
    if (rdata != nullptr) dns_message_puttemprdata(msg, &rdata);
    if (qname != nullptr) dns_message_puttempname(msg, &qname);
    if (aname != nullptr) dns_message_puttempname(msg, &aname);
    if (dynbuf != nullptr) omu_buffer_free(&dynbuf);
    if (namebuf != nullptr) omu_buffer_free(&namebuf);
    printf("buildquery error\n");
    return result;
}

// Reads the TKEY record of the first name of `section` that has one into
// `tkey` (copies in the message's memory) and gives its owner.
omu_result_t read_tkey(dns_message_t *msg, int section, dns_rdata_tkey_t *tkey,
                       dns_name_t **owner) {
    // The record found still refers to the message, and dns_rdata_tostruct turns it into the
    // caller's structure. After success the caller has to release that structure with
    // dns_rdata_freestruct.
    dns_rdata_t rdata = DNS_RDATA_INIT;
    omu_result_t result = find_tkey(msg, owner, &rdata, section);
    if (result != OMU_R_SUCCESS) return result;
    return dns_rdata_tostruct(&rdata, tkey, msg->mctx);
}

omu_result_t response_rcode(dns_message_t *rmsg) {
    // Maps the response code to a result by offset: rcode 5, refused, becomes DNS_R_NOERROR + 5.
    // Rcode 0 is returned as OMU_R_SUCCESS so callers can use their usual test.
    if (rmsg->rcode != 0) return DNS_R_NOERROR + rmsg->rcode;
    return OMU_R_SUCCESS;
}

// The two TKEY records of an exchange, once the response's rcode is
// success: the response's from its answer section (its owner in *rnamep
// when asked), the query's from `qsection`, or else from `qfallback` when
// that is a section. On failure neither is left to free.
omu_result_t read_exchange(dns_message_t *qmsg, dns_message_t *rmsg, int qsection, int qfallback,
                           dns_rdata_tkey_t *rtkey, dns_name_t **rnamep, dns_rdata_tkey_t *qtkey) {
    // The rcode is checked first because an error response need not contain a TKEY, and the
    // server's own error says more than a missing record would.
    omu_result_t result = response_rcode(rmsg);
    if (result != OMU_R_SUCCESS) return result;
    result = read_tkey(rmsg, DNS_SECTION_ANSWER, rtkey, rnamep);
    if (result != OMU_R_SUCCESS) return result;
    result = read_tkey(qmsg, qsection, qtkey, nullptr);
    // DNS_SECTION_ANY stands for no fallback. The second section is tried only when the first had
    // no TKEY; a record that is present but cannot be converted is reported as it is.
    if (result == OMU_R_NOTFOUND && qfallback != DNS_SECTION_ANY)
        result = read_tkey(qmsg, qfallback, qtkey, nullptr);
    // The response's record was already converted when the query's failed, so it is released here
    // and callers can return at once on any error.
    if (result != OMU_R_SUCCESS) dns_rdata_freestruct(rtkey);
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------

omu_result_t dns__tkey_computesecret(const omu_region_t *shared,
                                     const omu_region_t *queryrandomness,
                                     const omu_region_t *serverrandomness, omu_buffer_t *secret) {
    // Gives code outside this file the same derivation both sides of the exchange use. The secret
    // buffer must have room for 32 bytes or the shared value's length, whichever is greater.
    REQUIRE(shared != nullptr && queryrandomness != nullptr && serverrandomness != nullptr);
    REQUIRE(secret != nullptr);
    return compute_secret(shared, queryrandomness, serverrandomness, secret);
}

// The context starts without a Diffie-Hellman key and without a domain. Until the owner sets both,
// Diffie-Hellman queries are refused; deletions need neither.
omu_result_t dns_tkeyctx_create(omu_mem_t *mctx, omu_entropy_t *ectx, dns_tkeyctx_t **tctxp) {
    REQUIRE(mctx != nullptr && ectx != nullptr);
    REQUIRE(tctxp != nullptr && *tctxp == nullptr);
    auto *tctx = static_cast<dns_tkeyctx_t *>(omu_mem_get(mctx, sizeof(dns_tkeyctx_t)));
    if (tctx == nullptr) return OMU_R_NOMEMORY;
    tctx->mctx = nullptr;
    // The context takes its own references to the memory and entropy contexts, so the caller may
    // drop its own before the context is destroyed.
    omu_mem_attach(mctx, &tctx->mctx);
    tctx->ectx = nullptr;
    omu_entropy_attach(ectx, &tctx->ectx);
    tctx->dhkey = nullptr;
    tctx->domain = nullptr;
    tctx->gsscred = nullptr;
    tctx->maxlifetime = DNS_TKEY_DEFAULT_MAXLIFETIME;
    tctx->maxkeys = DNS_TKEY_DEFAULT_MAXKEYS;
    *tctxp = tctx;
    return OMU_R_SUCCESS;
}

void dns_tkeyctx_destroy(dns_tkeyctx_t **tctxp) {
    REQUIRE(tctxp != nullptr && *tctxp != nullptr);
    dns_tkeyctx_t *tctx = *tctxp;
    *tctxp = nullptr;
    // Takes over the context's memory reference in a local, because tctx itself is returned to
    // that memory before the reference can be dropped.
    omu_mem_t *mctx = tctx->mctx;
    if (tctx->dhkey != nullptr) dst_key_free(&tctx->dhkey);
    if (tctx->domain != nullptr) {
        // The name's bytes are freed only if they were dynamically allocated, while the dns_name_t
        // is always returned to mctx. Whoever sets domain must therefore allocate the structure
        // from this same memory context.
        if (dns_name_dynamic(tctx->domain)) dns_name_free(tctx->domain, mctx);
        omu_mem_put(mctx, tctx->domain, sizeof(dns_name_t));
    }
    if (tctx->gsscred != nullptr) (void)dst_gssapi_releasecred(&tctx->gsscred);
    omu_entropy_detach(&tctx->ectx);
    omu_mem_put(mctx, tctx, sizeof(dns_tkeyctx_t));
    // Must come last: every release above still needs the memory context.
    omu_mem_detach(&mctx);
}

// Answers the query in place: on success msg has become the reply, with the collected records in
// its answer section. On any other result no answer records have been added, and the caller gets
// the result to act on.
omu_result_t dns_tkey_processquery(dns_message_t *msg, dns_tkeyctx_t *tctx,
                                   dns_tsig_keyring_t *ring) {
    REQUIRE(msg != nullptr && tctx != nullptr && ring != nullptr);

    dns_namelist_t namelist;
    // Collects the answer's records apart from the message, which is still being read as a query
    // while they are made.
    OMU_LIST_INIT(namelist);
    dns_rdata_tkey_t tkeyin, tkeyout;
    bool freetkeyin = false;
    dns_fixedname_t fsigner, fkeyname;
    dns_name_t *signer = dns_fixedname_initname(&fsigner);
    dns_name_t *keyname = dns_fixedname_initname(&fkeyname);
    const dns_name_t *signerp = nullptr;
    dns_name_t *qname = nullptr, *name = nullptr;
    dns_rdataset_t *tkeyset = nullptr;
    dns_rdata_t rdata = DNS_RDATA_INIT;
    unsigned char tkeydata[TKEY_RDATA_SIZE];
    omu_buffer_t tkeybuf;

    // The question names the key.
    omu_result_t result = dns_message_firstname(msg, DNS_SECTION_QUESTION);
    if (result != OMU_R_SUCCESS) return DNS_R_FORMERR;
    dns_message_currentname(msg, DNS_SECTION_QUESTION, &qname);

    // The TKEY must be owned by the name in the question; a TKEY under a different name does not
    // count.
    if (dns_message_findname(msg, DNS_SECTION_ADDITIONAL, qname, dns_rdatatype_tkey, 0, &name,
                             &tkeyset) != OMU_R_SUCCESS) {
        // The legacy placement puts the TKEY in the answer section.
        name = nullptr;
        tkeyset = nullptr;
        if (dns_message_findname(msg, DNS_SECTION_ANSWER, qname, dns_rdatatype_tkey, 0, &name,
                                 &tkeyset) != OMU_R_SUCCESS) {
            tkey_log("dns_tkey_processquery: couldn't find a TKEY matching the question");
            return DNS_R_FORMERR;
        }
    }
    if (dns_rdataset_first(tkeyset) != OMU_R_SUCCESS) return DNS_R_FORMERR;
    dns_rdataset_current(tkeyset, &rdata);
    result = dns_rdata_tostruct(&rdata, &tkeyin, msg->mctx);
    if (result != OMU_R_SUCCESS) return result;
    // Tells the failure path whether tkeyin holds allocated data. It is cleared again once the
    // structure is freed after rendering.
    freetkeyin = true;
    // The error field is for the server to fill in, so a query that arrives with one set is
    // malformed.
    if (tkeyin.error != tkey_noerror) {
        result = DNS_R_FORMERR;
        goto failure;
    }

    // Who signed the request.
    result = dns_message_signer(msg, signer);
    // A signature is required in every mode but GSS-API, where the key is still to be established.
    // Even there just OMU_R_NOTFOUND, no signature at all, is let through with signerp left null;
    // a signature that fails to verify is rejected.
    if (result == OMU_R_SUCCESS) {
        signerp = signer;
    } else if (!(tkeyin.mode == DNS_TKEYMODE_GSSAPI && result == OMU_R_NOTFOUND)) {
        tkey_log("dns_tkey_processquery: query was not properly signed - rejecting");
        result = DNS_R_FORMERR;
        goto failure;
    }

    tkeyout.common.rdclass = tkeyin.common.rdclass;
    tkeyout.common.rdtype = tkeyin.common.rdtype;
    OMU_LINK_INIT(&tkeyout.common, link);
    tkeyout.mctx = msg->mctx;
    dns_name_init(&tkeyout.algorithm, nullptr);
    // The clone shares the algorithm's bytes with tkeyin, so tkeyin must stay alive until the
    // answer has been rendered.
    dns_name_clone(&tkeyin.algorithm, &tkeyout.algorithm);
    // Zero times, no key data and no error are the defaults; a successful Diffie-Hellman exchange
    // fills in the times and the nonce.
    tkeyout.inception = tkeyout.expire = 0;
    tkeyout.mode = tkeyin.mode;
    tkeyout.error = 0;
    tkeyout.keylen = tkeyout.otherlen = 0;
    tkeyout.key = tkeyout.other = nullptr;

    if (tkeyin.mode == DNS_TKEYMODE_DELETE) {
        // A deletion names an existing key exactly, so neither the domain nor a generated label
        // comes into play.
        result = dns_name_copy(qname, keyname, nullptr);
        if (result != OMU_R_SUCCESS) goto failure;
    } else {
        // The new key's name is completed with the configured domain, so without one no name can
        // be formed. GSS-API uses the root as suffix instead and does not need it.
        if (tctx->domain == nullptr && tkeyin.mode != DNS_TKEYMODE_GSSAPI) {
            tkey_log("dns_tkey_processquery: tkey-domain not set");
            result = DNS_R_REFUSED;
            goto failure;
        }
        dns_fixedname_t fprefix;
        dns_name_t *prefix = dns_fixedname_initname(&fprefix);
        if (!dns_name_equal(qname, dns_rootname)) {
            // Drops the trailing root label, so that the suffix can follow. A question for k1. has
            // two labels and leaves k1; with the domain example. the key is named k1.example.
            unsigned int n = dns_name_countlabels(qname);
            dns_name_getlabelsequence(qname, 0, n - 1, prefix);
        } else {
            static const char hex[] = "0123456789ABCDEF";
            // A question for the root asks the server to choose the name. Sixteen random bytes
            // become 32 hex digits, within the 63-byte limit of a label; the byte 0xA7, for
            // example, gives the characters A and 7.
            unsigned char randomdata[16];
            result = omu_entropy_getdata(tctx->ectx, randomdata, sizeof(randomdata), nullptr, 0);
            if (result != OMU_R_SUCCESS) goto failure;
            char label[sizeof(randomdata) * 2];
            for (unsigned int i = 0; i < sizeof(randomdata); i++) {
                label[2 * i] = hex[randomdata[i] >> 4];
                label[2 * i + 1] = hex[randomdata[i] & 0xf];
            }
            omu_buffer_t b;
            omu_buffer_init(&b, label, sizeof(label));
            // Marks the characters as used, since dns_name_fromtext reads the used part of the
            // buffer. The null origin keeps the result relative, ready for the suffix.
            omu_buffer_add(&b, sizeof(label));
            result = dns_name_fromtext(prefix, &b, nullptr, 0, nullptr);
            if (result != OMU_R_SUCCESS) goto failure;
        }
        const dns_name_t *suffix =
            tkeyin.mode == DNS_TKEYMODE_GSSAPI ? dns_rootname : tctx->domain;
        // Can fail for a long question name, because prefix and domain together must still fit the
        // length limit of a domain name.
        result = dns_name_concatenate(prefix, suffix, keyname, nullptr);
        if (result != OMU_R_SUCCESS) goto failure;

        dns_tsigkey_t *tsigkey = nullptr;
        // Looks the name up without giving an algorithm. A hit is answered with BADNAME and skips
        // the mode handling, so an existing key is not replaced by the negotiation.
        result = dns_tsigkey_find(&tsigkey, keyname, nullptr, ring);
        if (result == OMU_R_SUCCESS) {
            tkeyout.error = tkey_badname;
            dns_tsigkey_detach(&tsigkey);
            goto build;
        }
        // Not found is the good case here; any other result means the lookup itself did not work
        // out.
        if (result != OMU_R_NOTFOUND) goto failure;
    }

    switch (tkeyin.mode) {
        case DNS_TKEYMODE_DIFFIEHELLMAN:
            tkeyout.error = tkey_noerror;
            result = process_dhtkey(msg, signerp, keyname, &tkeyin, tctx, &tkeyout, ring,
                                    &namelist);
            break;
        case DNS_TKEYMODE_GSSAPI:
            tkeyout.error = tkey_noerror;
            result = process_gsstkey(tctx);
            break;
        case DNS_TKEYMODE_DELETE:
            tkeyout.error = tkey_noerror;
            result = process_deletetkey(signerp, keyname, &tkeyin, &tkeyout, ring);
            break;
        case DNS_TKEYMODE_SERVERASSIGNED:
        case DNS_TKEYMODE_RESOLVERASSIGNED:
            // The assignment modes are known but not offered. The result leads to the failure
            // path, so unlike an unknown mode they get no TKEY in reply.
            result = DNS_R_NOTIMP;
            break;
        default:
            // An unknown mode is answered: OMU_R_SUCCESS leads on to the build step, which sends
            // the TKEY with BADMODE set.
            tkeyout.error = tkey_badmode;
            result = OMU_R_SUCCESS;
            break;
    }
    if (result != OMU_R_SUCCESS) goto failure;

build:
    omu_buffer_init(&tkeybuf, tkeydata, sizeof(tkeydata));
    {
        dns_rdata_t out = DNS_RDATA_INIT;
        result = dns_rdata_fromstruct(&out, tkeyout.common.rdclass, tkeyout.common.rdtype,
                                      &tkeyout, &tkeybuf);
        // Safe to release only now, after rendering, because tkeyout.algorithm shares its bytes.
        // This happens whether or not rendering worked, so the flag is cleared before the result
        // is looked at.
        dns_rdata_freestruct(&tkeyin);
        freetkeyin = false;
        // The nonce from process_dhtkey has been copied into tkeydata by now and is returned with
        // the size it was allocated with.
        if (tkeyout.key != nullptr) omu_mem_put(tkeyout.mctx, tkeyout.key, tkeyout.keylen);
        if (tkeyout.other != nullptr) omu_mem_put(tkeyout.mctx, tkeyout.other, tkeyout.otherlen);
        tkeyout.key = tkeyout.other = nullptr;
        if (result != OMU_R_SUCCESS) goto failure;

        // The TKEY joins the list last, after the two KEY records of a Diffie-Hellman exchange. It
        // is owned by the final key name, which is how the client learns the name the server
        // chose.
        result = add_rdata_to_list(msg, keyname, &out, 0, &namelist);
        if (result != OMU_R_SUCCESS) goto failure;
    }

    // The message has to become a response before the records are added; until then they stay in
    // namelist, where the failure path can still free them.
    result = dns_message_reply(msg, OMU_TRUE);
    if (result != OMU_R_SUCCESS) goto failure;
    while (dns_name_t *n = OMU_LIST_HEAD(namelist)) {
        // Each name leaves the local list before the message links it into its own, as both use
        // the same link field.
        OMU_LIST_UNLINK(namelist, n, link);
        dns_message_addname(msg, n, DNS_SECTION_ANSWER);
    }
    return OMU_R_SUCCESS;

failure:
    if (freetkeyin) dns_rdata_freestruct(&tkeyin);
    if (!OMU_LIST_EMPTY(namelist)) free_namelist(msg, &namelist);
    return result;
}

// ---- Client side ----

omu_result_t dns_tkey_builddhquery(dns_message_t *msg, dst_key_t *key, const dns_name_t *name,
                                   const dns_name_t *algorithm, omu_buffer_t *nonce,
                                   omu_uint32_t lifetime) {
    // Builds a message with the question, the TKEY and the client's public key. The caller has to
    // keep the private key and the nonce, since dns_tkey_processdhresponse needs the same two to
    // arrive at the server's secret.
    REQUIRE(msg != nullptr && key != nullptr);
    REQUIRE(dst_key_alg(key) == DST_ALG_DH && dst_key_isprivate(key));
    REQUIRE(name != nullptr && algorithm != nullptr);

    dns_rdata_tkey_t tkey;
    tkey.common.rdclass = class_any;
    tkey.common.rdtype = dns_rdatatype_tkey;
    OMU_LINK_INIT(&tkey.common, link);
    tkey.mctx = msg->mctx;
    dns_name_init(&tkey.algorithm, nullptr);
    dns_name_clone(algorithm, &tkey.algorithm);
    omu_uint32_t now = static_cast<omu_uint32_t>(dns__tsig_now());
    tkey.inception = now;
    // The lifetime is only a wish: with now at 1000 and a lifetime of 3600 the query asks for 1000
    // to 4600, and the server may cut that in bound_lifetime.
    tkey.expire = now + lifetime;
    tkey.mode = DNS_TKEYMODE_DIFFIEHELLMAN;
    tkey.error = 0;
    if (nonce != nullptr) {
        omu_region_t r;
        omu_buffer_usedregion(nonce, &r);
        // Points into the caller's buffer without copying, so tkey is not released with
        // dns_rdata_freestruct. Rendering in buildquery makes the message independent of it.
        tkey.key = r.base;
        tkey.keylen = static_cast<omu_uint16_t>(r.length);
    } else {
        // Without a nonce the TKEY carries zero bytes of key data, and both sides then hash an
        // empty query randomness.
        tkey.key = nullptr;
        tkey.keylen = 0;
    }
    tkey.other = nullptr;
    tkey.otherlen = 0;

    omu_result_t result = buildquery(msg, name, &tkey, false);
    if (result != OMU_R_SUCCESS) return result;

    // The client's public key, in the additional section.
    omu_buffer_t *dynbuf = nullptr;
    result = omu_buffer_allocate(msg->mctx, &dynbuf, CLIENT_KEY_SIZE);
    if (result != OMU_R_SUCCESS) return result;
    result = dst_key_todns(key, dynbuf);
    if (result != OMU_R_SUCCESS) {
        omu_buffer_free(&dynbuf);
        return result;
    }
    omu_region_t r;
    omu_buffer_usedregion(dynbuf, &r);
    dns_rdata_t keyrdata = DNS_RDATA_INIT;
    dns_rdata_fromregion(&keyrdata, class_any, dns_rdatatype_key, &r);
    dns_namelist_t namelist;
    OMU_LIST_INIT(namelist);
    result = add_rdata_to_list(msg, dst_key_name(key), &keyrdata, 0, &namelist);
    // The record was copied into buffers owned by the message, so the local rendering can go
    // before the result is checked.
    omu_buffer_free(&dynbuf);
    if (result != OMU_R_SUCCESS) return result;
    // After success the list holds exactly one name, so taking the head empties it and nothing is
    // left to free.
    dns_name_t *n = OMU_LIST_HEAD(namelist);
    OMU_LIST_UNLINK(namelist, n, link);
    dns_message_addname(msg, n, DNS_SECTION_ADDITIONAL);
    return OMU_R_SUCCESS;
}

omu_result_t dns_tkey_buildgssquery(dns_message_t *msg, const dns_name_t *name,
                                    const dns_name_t *gname, omu_buffer_t *intoken,
                                    omu_uint32_t lifetime, gss_ctx_id_t *context,
                                    omu_boolean_t win2k) {
    REQUIRE(msg != nullptr && name != nullptr && gname != nullptr && context != nullptr);
    (void)intoken, (void)lifetime, (void)win2k;
    unsigned char array[4096];
    omu_buffer_t token;
    omu_buffer_init(&token, array, sizeof(array));
    omu_result_t result = dst_gssapi_initctx(gname, nullptr, &token, context);
    if (result != OMU_R_SUCCESS && result != DNS_R_CONTINUE) return result;
    // A GSS-API layer that produced a token would continue here; this
    // system has none, so the initial call above never succeeds.
    return OMU_R_NOTIMPLEMENTED;
}

// Asks for the deletion of the key under its own name and algorithm, the pair process_deletetkey
// searches for. The server also demands a signature by the identity the key was made for, so the
// message must be signed before it is sent.
omu_result_t dns_tkey_builddeletequery(dns_message_t *msg, dns_tsigkey_t *key) {
    REQUIRE(msg != nullptr && VALID_TSIG_KEY(key));
    dns_rdata_tkey_t tkey;
    tkey.common.rdclass = class_any;
    tkey.common.rdtype = dns_rdatatype_tkey;
    OMU_LINK_INIT(&tkey.common, link);
    tkey.mctx = msg->mctx;
    dns_name_init(&tkey.algorithm, nullptr);
    dns_name_clone(key->algorithm, &tkey.algorithm);
    // Times and key data have no meaning for a deletion; the server's delete handling reads just
    // the algorithm.
    tkey.inception = tkey.expire = 0;
    tkey.mode = DNS_TKEYMODE_DELETE;
    tkey.error = 0;
    tkey.keylen = tkey.otherlen = 0;
    tkey.key = tkey.other = nullptr;
    return buildquery(msg, &key->name, &tkey, false);
}

// Repeats the server's derivation from the client's side and creates the matching TSIG key. A null
// outkey is allowed when the caller needs no reference of its own, and a null nonce stands for a
// query sent without one.
omu_result_t dns_tkey_processdhresponse(dns_message_t *qmsg, dns_message_t *rmsg, dst_key_t *key,
                                        omu_buffer_t *nonce, dns_tsigkey_t **outkey,
                                        dns_tsig_keyring_t *ring) {
    REQUIRE(qmsg != nullptr && rmsg != nullptr && key != nullptr);
    REQUIRE(dst_key_alg(key) == DST_ALG_DH && dst_key_isprivate(key));
    REQUIRE(outkey == nullptr || *outkey == nullptr);

    dns_rdata_tkey_t rtkey, qtkey;
    dns_name_t *tkeyname = nullptr;
    omu_result_t result = read_exchange(qmsg, rmsg, DNS_SECTION_ADDITIONAL, DNS_SECTION_ANY, &rtkey,
                                        &tkeyname, &qtkey);
    if (result != OMU_R_SUCCESS) return result;

    dst_key_t *theirkey = nullptr;
    omu_buffer_t *shared = nullptr;
    unsigned char secretdata[SECRET_SIZE];
    omu_buffer_t secret;
    omu_buffer_init(&secret, secretdata, sizeof(secretdata));
    omu_region_t r, r2, r3;
    dns_name_t *ourkeyname = nullptr;
    dns_rdataset_t *ourkeyset = nullptr;

    // The answer must succeed in the mode and with the algorithm that were asked for; otherwise a
    // key of another kind than requested would be set up.
    if (rtkey.error != 0 || rtkey.mode != DNS_TKEYMODE_DIFFIEHELLMAN ||
        rtkey.mode != qtkey.mode || !dns_name_equal(&rtkey.algorithm, &qtkey.algorithm)) {
        tkey_log("dns_tkey_processdhresponse: tkey mode invalid or error set(1)");
        result = DNS_R_INVALIDTKEY;
        goto failure;
    }

    // Our own key must be echoed; the server's is under another name.
    result = dns_message_findname(rmsg, DNS_SECTION_ANSWER, dst_key_name(key), dns_rdatatype_key,
                                  0, &ourkeyname, &ourkeyset);
    if (result != OMU_R_SUCCESS) goto failure;
    result = OMU_R_NOTFOUND;
    // Takes the first KEY under another name as the server's. If that one cannot be parsed the
    // whole exchange fails, instead of moving on to the next.
    for (omu_result_t rr = dns_message_firstname(rmsg, DNS_SECTION_ANSWER);
         rr == OMU_R_SUCCESS && theirkey == nullptr;
         rr = dns_message_nextname(rmsg, DNS_SECTION_ANSWER)) {
        dns_name_t *cur = nullptr;
        dns_message_currentname(rmsg, DNS_SECTION_ANSWER, &cur);
        // Comparing pointers is enough, because ourkeyname was found in this same section of this
        // same message.
        if (cur == ourkeyname) continue;
        dns_rdataset_t *set = nullptr;
        if (dns_message_findtype(cur, dns_rdatatype_key, 0, &set) != OMU_R_SUCCESS) continue;
        if (dns_rdataset_first(set) != OMU_R_SUCCESS) continue;
        dns_rdata_t rd = DNS_RDATA_INIT;
        dns_rdataset_current(set, &rd);
        result = dns_dnssec_keyfromrdata(cur, &rd, rmsg->mctx, &theirkey);
        if (result != OMU_R_SUCCESS) goto failure;
    }
    if (theirkey == nullptr) {
        tkey_log("dns_tkey_processdhresponse: failed to find server key");
        result = OMU_R_NOTFOUND;
        goto failure;
    }

    // The counterpart of the server's call: the server's public key with our private one gives the
    // same shared value.
    result = shared_value(rmsg->mctx, theirkey, key, &shared);
    if (result != OMU_R_SUCCESS) goto failure;
    omu_buffer_usedregion(shared, &r);
    // Must be the nonce that went into the query. The null case matches the zero-length key data
    // dns_tkey_builddhquery sends for it.
    if (nonce != nullptr) {
        omu_buffer_usedregion(nonce, &r2);
    } else {
        r2.base = nullptr;
        r2.length = 0;
    }
    // The key data of the server's TKEY is its nonce, so it takes the place of the server
    // randomness.
    r3.base = rtkey.key;
    r3.length = rtkey.keylen;
    result = compute_secret(&r, &r2, &r3, &secret);
    if (result != OMU_R_SUCCESS) goto failure;

    omu_buffer_usedregion(&secret, &r);
    // Name, algorithm and times come from the response, not from the query, because the server may
    // have completed the name and shortened the validity. No creator identity is recorded on this
    // side.
    result = dns_tsigkey_create(tkeyname, &rtkey.algorithm, r.base, static_cast<int>(r.length),
                                OMU_TRUE, nullptr, rtkey.inception, rtkey.expire, rmsg->mctx,
                                ring, outkey);

failure:
    // Success runs through here too, with result already holding the outcome of the key creation,
    // so the secret and both TKEY structures are released on every path.
    memset(secretdata, 0, sizeof(secretdata));
    freesecret(&shared);
    if (theirkey != nullptr) dst_key_free(&theirkey);
    dns_rdata_freestruct(&qtkey);
    dns_rdata_freestruct(&rtkey);
    return result;
}

omu_result_t dns_tkey_processgssresponse(dns_message_t *qmsg, dns_message_t *rmsg,
                                         const dns_name_t *gname, gss_ctx_id_t *context,
                                         omu_buffer_t *outtoken, dns_tsigkey_t **outkey,
                                         dns_tsig_keyring_t *ring) {
    REQUIRE(qmsg != nullptr && rmsg != nullptr && gname != nullptr && context != nullptr);
    REQUIRE(outtoken != nullptr);
    REQUIRE(outkey == nullptr || *outkey == nullptr);
    (void)ring;

    dns_rdata_tkey_t rtkey, qtkey;
    // The query's TKEY is sought in the additional section and then in the answer section, since
    // either placement may have been used to send it.
    omu_result_t result = read_exchange(qmsg, rmsg, DNS_SECTION_ADDITIONAL, DNS_SECTION_ANSWER,
                                        &rtkey, nullptr, &qtkey);
    if (result != OMU_R_SUCCESS) return result;
    if (rtkey.error != 0 || rtkey.mode != DNS_TKEYMODE_GSSAPI ||
        !dns_name_equal(&rtkey.algorithm, &qtkey.algorithm)) {
        tkey_log("dns_tkey_processgssresponse: tkey mode invalid or error set(2) %d",
                 rtkey.error);
        // Prints both messages to stderr, so a failed negotiation can be examined even where debug
        // logging is off.
        dumpmessage(qmsg);
        dumpmessage(rmsg);
        result = DNS_R_INVALIDTKEY;
    } else {
        // Wraps the server's token without copying: init describes the memory as empty, and the
        // add marks all its bytes as used so they can be read as input. rtkey must therefore live
        // until the call below returns.
        omu_buffer_t intoken;
        omu_buffer_init(&intoken, rtkey.key, rtkey.keylen);
        omu_buffer_add(&intoken, rtkey.keylen);
        result = dst_gssapi_initctx(gname, &intoken, outtoken, context);
    }
    dns_rdata_freestruct(&qtkey);
    dns_rdata_freestruct(&rtkey);
    return result;
}

// Removes the local copy of a key once the server has confirmed the deletion; with any error in
// the response the key stays in the ring.
omu_result_t dns_tkey_processdeleteresponse(dns_message_t *qmsg, dns_message_t *rmsg,
                                            dns_tsig_keyring_t *ring) {
    REQUIRE(qmsg != nullptr && rmsg != nullptr && ring != nullptr);
    dns_rdata_tkey_t rtkey, qtkey;
    dns_name_t *tkeyname = nullptr;
    omu_result_t result = read_exchange(qmsg, rmsg, DNS_SECTION_ADDITIONAL, DNS_SECTION_ANY, &rtkey,
                                        &tkeyname, &qtkey);
    if (result != OMU_R_SUCCESS) return result;
    if (rtkey.error != 0 || rtkey.mode != DNS_TKEYMODE_DELETE || rtkey.mode != qtkey.mode ||
        !dns_name_equal(&rtkey.algorithm, &qtkey.algorithm)) {
        tkey_log("dns_tkey_processdeleteresponse: tkey mode invalid or error set(3)");
        result = DNS_R_INVALIDTKEY;
    } else {
        dns_tsigkey_t *tsigkey = nullptr;
        // Searches under the owner name of the response's TKEY. If the ring has no such key, the
        // lookup's result is what the caller gets.
        result = dns_tsigkey_find(&tsigkey, tkeyname, &rtkey.algorithm, ring);
        if (result == OMU_R_SUCCESS) {
            dns_tsigkey_setdeleted(tsigkey);
            dns_tsigkey_detach(&tsigkey);
        }
    }
    dns_rdata_freestruct(&qtkey);
    dns_rdata_freestruct(&rtkey);
    return result;
}

omu_result_t dns_tkey_gssnegotiate(dns_message_t *qmsg, dns_message_t *rmsg,
                                   const dns_name_t *server, gss_ctx_id_t *context,
                                   dns_tsigkey_t **outkey, dns_tsig_keyring_t *ring,
                                   omu_boolean_t win2k) {
    REQUIRE(qmsg != nullptr && rmsg != nullptr && server != nullptr && context != nullptr);
    REQUIRE(outkey == nullptr || *outkey == nullptr);
    (void)ring;
    dns_rdata_tkey_t rtkey, qtkey;
    // The query's TKEY is read from the section its win2k placement implies, so the flag must be
    // the one the query was built with. There is no second section to try here.
    omu_result_t result =
        read_exchange(qmsg, rmsg, win2k ? DNS_SECTION_ANSWER : DNS_SECTION_ADDITIONAL,
                      DNS_SECTION_ANY, &rtkey, nullptr, &qtkey);
    if (result != OMU_R_SUCCESS) return result;
    if (rtkey.error != 0 || rtkey.mode != DNS_TKEYMODE_GSSAPI ||
        !dns_name_equal(&rtkey.algorithm, &qtkey.algorithm)) {
        result = DNS_R_INVALIDTKEY;
    } else {
        unsigned char array[1024];
        omu_buffer_t outtoken, intoken;
        // The output token lives on the stack and is gone when this returns; just the result of
        // the step is passed on.
        omu_buffer_init(&outtoken, array, sizeof(array));
        omu_buffer_init(&intoken, rtkey.key, rtkey.keylen);
        omu_buffer_add(&intoken, rtkey.keylen);
        result = dst_gssapi_initctx(server, &intoken, &outtoken, context);
        // Without a GSS-API layer the call above never continues.
        if (result == OMU_R_SUCCESS || result == DNS_R_CONTINUE) result = OMU_R_NOTIMPLEMENTED;
    }
    dns_rdata_freestruct(&qtkey);
    dns_rdata_freestruct(&rtkey);
    return result;
}
