// Transaction signatures: TSIG keys and key rings with their expiry sweep,
// the MAC of outgoing messages, and the check of received ones, including
// the running MAC of a multi-message TCP stream.
#include <dns/tsig.h>

#include <dns/log.h>
#include <dns/message.h>
#include <dns/rbt.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dst/result.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/log.h>
#include <omu/region.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "dnssec/tsig_p.h"

namespace {

// ---- Algorithm names ----

unsigned char hmacmd5_ndata[] = "\010hmac-md5\007sig-alg\003reg\003int";
// Offsets point at the length byte of each label: 0, then 0+1+8=9, 9+1+7=17, 17+1+3=21, and 25 for
// the root label. The root's zero byte is the terminator that the string literal supplies, so it
// must stay a string literal or gain an explicit zero.
unsigned char hmacmd5_offsets[] = {0, 9, 17, 21, 25};
// The length bytes are octal escapes: \011 is 9, the length of "hmac-sha1", and \013 below is 11,
// the length of "hmac-sha256". A wrong length byte would also put the offsets out of step.
unsigned char hmacsha1_ndata[] = "\011hmac-sha1";
unsigned char hmacsha1_offsets[] = {0, 10};
unsigned char hmacsha224_ndata[] = "\013hmac-sha224";
unsigned char hmacsha224_offsets[] = {0, 12};
unsigned char hmacsha256_ndata[] = "\013hmac-sha256";
unsigned char hmacsha256_offsets[] = {0, 12};
unsigned char hmacsha384_ndata[] = "\013hmac-sha384";
unsigned char hmacsha384_offsets[] = {0, 12};
unsigned char hmacsha512_ndata[] = "\013hmac-sha512";
unsigned char hmacsha512_offsets[] = {0, 12};
unsigned char gsstsig_ndata[] = "\010gss-tsig";
unsigned char gsstsig_offsets[] = {0, 9};
unsigned char gsstsigms_ndata[] = "\003gss\011microsoft\003com";
unsigned char gsstsigms_offsets[] = {0, 4, 14, 18};

dns_name_t hmacmd5 = DNS_NAME_INITABSOLUTE(hmacmd5_ndata, hmacmd5_offsets);
dns_name_t hmacsha1 = DNS_NAME_INITABSOLUTE(hmacsha1_ndata, hmacsha1_offsets);
dns_name_t hmacsha224 = DNS_NAME_INITABSOLUTE(hmacsha224_ndata, hmacsha224_offsets);
dns_name_t hmacsha256 = DNS_NAME_INITABSOLUTE(hmacsha256_ndata, hmacsha256_offsets);
dns_name_t hmacsha384 = DNS_NAME_INITABSOLUTE(hmacsha384_ndata, hmacsha384_offsets);
dns_name_t hmacsha512 = DNS_NAME_INITABSOLUTE(hmacsha512_ndata, hmacsha512_offsets);
dns_name_t gsstsig = DNS_NAME_INITABSOLUTE(gsstsig_ndata, gsstsig_offsets);
dns_name_t gsstsigms = DNS_NAME_INITABSOLUTE(gsstsigms_ndata, gsstsigms_offsets);

// One table: name, key algorithm, whether it is an HMAC.
struct algentry {
    // Keys with a listed algorithm store this very pointer, so its address, not its text, later
    // tells shared names from allocated ones.
    dns_name_t *name;
    // Two names may share a value, as the two GSS names do, so the algorithm number does not lead
    // back to a single name.
    unsigned int alg;
    // True lets dns_tsigkey_create build the key from raw secret bytes; with false a nonempty
    // secret is refused there.
    bool hmac;
};
constexpr algentry algorithms[] = {
    {&hmacmd5, DST_ALG_HMACMD5, true},       {&hmacsha1, DST_ALG_HMACSHA1, true},
    {&hmacsha224, DST_ALG_HMACSHA224, true}, {&hmacsha256, DST_ALG_HMACSHA256, true},
    {&hmacsha384, DST_ALG_HMACSHA384, true}, {&hmacsha512, DST_ALG_HMACSHA512, true},
    {&gsstsig, DST_ALG_GSSAPI, false},       {&gsstsigms, DST_ALG_GSSAPI, false},
};

// Matches by name content, so a name parsed from a message finds its entry. The returned entry is
// static and is not to be freed.
const algentry *findalg(const dns_name_t *name) {
    for (const algentry &a : algorithms)
        if (dns_name_equal(name, a.name)) return &a;
    return nullptr;
}

// Compares addresses on purpose. An equal name held in other memory is not static, and
// tsigkey_free must release it; a pointer from the table must not be released.
bool isstatic(const dns_name_t *name) {
    for (const algentry &a : algorithms)
        if (name == a.name) return true;
    return false;
}

constexpr dns_rdataclass_t class_in = 1;
constexpr dns_rdataclass_t class_any = 255;

// The range test relies on the numbers from SHA1 to SHA512 all being HMAC algorithms; MD5 has its
// own test because it is not part of that range.
bool ishmac(unsigned int alg) {
    return alg == DST_ALG_HMACMD5 || (alg >= DST_ALG_HMACSHA1 && alg <= DST_ALG_HMACSHA512);
}

// ---- Time ----

std::atomic<omu_stdtime_t> pinned_now{0};

// A pinned value of 0 means "not pinned", so the system clock is read then. Relaxed order is
// enough because no other data is published through this value.
omu_stdtime_t now() {
    omu_stdtime_t t = pinned_now.load(std::memory_order_relaxed);
    if (t == 0) omu_stdtime_get(&t);
    return t;
}

// dns_tsigkey_find calls this hook when it meets an expired key, after dropping the read lock and
// before taking the write lock. Null means no call.
std::atomic<void (*)(void *)> expirehook{nullptr};
std::atomic<void *> expirehook_arg{nullptr};

// ---- Logging ----

void tsig_log(dns_tsigkey_t *key, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// The level is tested before any formatting, so disabled debug messages cost little. Overlong text
// is cut by vsnprintf to the buffer size. A null key is accepted and logged as "<null>".
void tsig_log(dns_tsigkey_t *key, int level, const char *fmt, ...) {
    if (dns_lctx == nullptr || !omu_log_wouldlog(dns_lctx, level)) return;
    char message[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(message, sizeof(message), fmt, ap);
    va_end(ap);
    char namestr[1024];
    char creatorstr[1024];
    if (key != nullptr)
        dns_name_format(&key->name, namestr, sizeof(namestr));
    else
        snprintf(namestr, sizeof(namestr), "<null>");
    // The creator is printed just for generated keys that have one; it may be null even when the
    // key is marked as generated.
    if (key != nullptr && key->generated && key->creator != nullptr) {
        dns_name_format(key->creator, creatorstr, sizeof(creatorstr));
        omu_log_write(dns_lctx, DNS_LOGCATEGORY_DNSSEC, DNS_LOGMODULE_TSIG, level,
                      "tsig key '%s' (%s): %s", namestr, creatorstr, message);
    } else {
        omu_log_write(dns_lctx, DNS_LOGCATEGORY_DNSSEC, DNS_LOGMODULE_TSIG, level,
                      "tsig key '%s': %s", namestr, message);
    }
}

// ---- Keys and rings ----

void tsigkey_free(dns_tsigkey_t *key) {
    // Runs when the last reference is gone. Clearing the magic first makes a later VALID_TSIG_KEY
    // check on a stale pointer likely to fail rather than go unnoticed.
    key->magic = 0;
    dns_name_free(&key->name, key->mctx);
    // A listed algorithm name belongs to the table. Any other was allocated in
    // dns_tsigkey_createfromkey as a structure plus duplicated bytes, so both parts are released,
    // bytes first.
    if (!isstatic(key->algorithm)) {
        dns_name_free(key->algorithm, key->mctx);
        omu_mem_put(key->mctx, key->algorithm, sizeof(dns_name_t));
    }
    if (key->key != nullptr) dst_key_free(&key->key);
    if (key->creator != nullptr) {
        dns_name_free(key->creator, key->mctx);
        omu_mem_put(key->mctx, key->creator, sizeof(dns_name_t));
    }
    omu_refcount_destroy(&key->refs);
    // The memory context goes last, since every release above needs key->mctx.
    omu_mem_putanddetach(&key->mctx, key, sizeof(*key));
}

// The tree calls this when it drops a node's data, which makes it the place where the ring's
// reference ends. The key itself lives on while others hold references.
void free_tsignode(void *node, void *) {
    auto *key = static_cast<dns_tsigkey_t *>(node);
    if (key != nullptr) dns_tsigkey_detach(&key);
}

// The sweep; the caller holds the write lock. The counts are read through
// the counter's own lock: a reference taken meanwhile by another holder
// (who holds no ring lock to do so) is then seen whole, never torn.
void cleanup_ring(dns_tsig_keyring_t *ring) {
    // One time is read for the whole sweep, so all keys are judged against the same second even
    // when the walk restarts.
    omu_stdtime_t t = now();
    dns_fixedname_t fname, forigin;
    dns_rbtnodechain_t chain;
    dns_rbtnodechain_init(&chain, ring->mctx);
again:
    dns_fixedname_init(&fname);
    dns_fixedname_init(&forigin);
    omu_result_t result = dns_rbtnodechain_first(&chain, ring->keys, &fname.name, &forigin.name);
    while (result == OMU_R_SUCCESS || result == DNS_R_NEWORIGIN) {
        dns_rbtnode_t *node = nullptr;
        result = dns_rbtnodechain_current(&chain, &fname.name, &forigin.name, &node);
        if (result != OMU_R_SUCCESS) break;
        auto *tkey = static_cast<dns_tsigkey_t *>(node != nullptr ? node->data.load() : nullptr);
        // A count of 1 means that the ring is the sole holder. With the write lock held, no lookup
        // can hand out a new reference, so the key can go. Keys that are not generated are left
        // alone here. Equal inception and expire mean no expiry; otherwise a key with expire 200
        // still lives at 200 and is swept from 201 on.
        if (tkey != nullptr && tkey->generated && omu_refcount_current(&tkey->refs) == 1 &&
            tkey->inception != tkey->expire && tkey->expire < t) {
            tsig_log(tkey, OMU_LOG_DEBUG(2), "tsig expire: deleting");
            // Deleting a node can reshape the tree and leave the chain pointing at stale nodes.
            // The chain is therefore reset and the walk starts again from the first node. This
            // ends because each restart follows a removal.
            dns_rbtnodechain_invalidate(&chain);
            (void)dns_rbt_deletename(ring->keys, &tkey->name, OMU_FALSE);
            dns_rbtnodechain_init(&chain, ring->mctx);
            goto again;
        }
        result = dns_rbtnodechain_next(&chain, &fname.name, &forigin.name);
    }
    dns_rbtnodechain_invalidate(&chain);
}

// Insertion with the sweep trigger.
omu_result_t keyring_add(dns_tsig_keyring_t *ring, const dns_name_t *name, dns_tsigkey_t *tkey) {
    // The caller must already have counted a reference for the ring, since the tree stores the
    // bare pointer. On failure that reference is still the caller's to drop.
    RWLOCK(&ring->lock, omu_rwlocktype_write);
    // The count goes 1 to 10 without a sweep; the eleventh call sweeps and resets it to 0. Failed
    // insertions count too. The sweep comes before the insertion, so it cannot touch the key being
    // added.
    if (++ring->writecount > 10) {
        cleanup_ring(ring);
        ring->writecount = 0;
    }
    omu_result_t result = dns_rbt_addname(ring->keys, name, tkey);
    RWUNLOCK(&ring->lock, omu_rwlocktype_write);
    return result;
}

// Removes `name` from the ring only while it still holds `key`: between a
// reader seeing the key and the writer deleting it another thread may have
// removed it and bound the name to a new key, which must survive. The
// caller holds a reference to `key`, so its address cannot be reused
// meanwhile.
void remove_if_same(dns_tsig_keyring_t *ring, const dns_name_t *name, dns_tsigkey_t *key) {
    RWLOCK(&ring->lock, omu_rwlocktype_write);
    // The lookup and the deletion share one write lock, so the binding cannot change between the
    // comparison and the removal. The deletion drops the ring's reference through free_tsignode.
    void *data = nullptr;
    omu_result_t result = dns_rbt_findname(ring->keys, name, 0, nullptr, &data);
    if (result == OMU_R_SUCCESS && data == key)
        (void)dns_rbt_deletename(ring->keys, name, OMU_FALSE);
    RWUNLOCK(&ring->lock, omu_rwlocktype_write);
}

// Accepts a null name, and a structure that was initialised but got no bytes of its own: the
// dynamic test frees bytes only when the name owns them. The structure must have come from mctx.
void releasename(omu_mem_t *mctx, dns_name_t **namep) {
    if (*namep == nullptr) return;
    if (dns_name_dynamic(*namep)) dns_name_free(*namep, mctx);
    omu_mem_put(mctx, *namep, sizeof(dns_name_t));
    *namep = nullptr;
}

// ---- TSIG record data ----

// The fields of TSIG record data, read with every length checked (the
// bytes can come from a peer); names and byte runs point into the rdata.
struct tsigfields {
    // This name and the two pointers below borrow the record's bytes, so the structure must not
    // outlive the rdataset it was read from.
    dns_name_t algorithm;
    // Seconds, 48 bits on the wire, held in 64 bits so that adding the fudge cannot overflow.
    uint64_t timesigned;
    uint16_t fudge;
    uint16_t siglen;
    const unsigned char *signature;
    // The message id that the signer used; addreceived puts it back before computing the MAC.
    uint16_t originalid;
    uint16_t error;
    uint16_t otherlen;
    const unsigned char *other;
};

// Reads the first record of the set and walks it with `off`, checking the remaining length before
// each read. For hmac-sha256 with a 32-byte MAC, the name takes 13 bytes, the fixed fields bring
// `off` to 23, the MAC to 55 and the last three fields to 61. On failure some fields may be unset,
// so callers must not use them.
omu_result_t readtsig(dns_rdataset_t *rdataset, tsigfields *f) {
    omu_result_t result = dns_rdataset_first(rdataset);
    if (result != OMU_R_SUCCESS) return result;
    dns_rdata_t rdata;
    dns_rdata_init(&rdata);
    dns_rdataset_current(rdataset, &rdata);
    const unsigned char *p = rdata.data;
    unsigned int len = rdata.length;
    if (p == nullptr || len == 0) return OMU_R_UNEXPECTEDEND;
    unsigned int off = 0, labels = 0;
    for (;;) {
        if (off >= len) return OMU_R_UNEXPECTEDEND;
        unsigned int c = p[off];
        // A plain label has at most 63 bytes. Larger values include compression pointers, which
        // are refused because the name must be complete within the record data.
        if (c > 63) return DNS_R_BADLABELTYPE;
        // The limit of 255 covers the length bytes and the root. It is tested before `off` moves,
        // so the sum stays small.
        if (off + c + 1 > 255) return DNS_R_NAMETOOLONG;
        off += c + 1;
        labels++;
        if (c == 0) break;
    }
    if (off > len) return OMU_R_UNEXPECTEDEND;
    dns_name_init(&f->algorithm, nullptr);
    omu_region_t r = {const_cast<unsigned char *>(p), off};
    dns_name_fromregion(&f->algorithm, &r);
    auto get16 = [&](unsigned int at) { return uint16_t((p[at] << 8) | p[at + 1]); };
    // Six bytes of time, two of fudge and two of MAC length. `off` is at most `len` here, so the
    // unsigned subtraction does not wrap.
    if (len - off < 10) return OMU_R_UNEXPECTEDEND;
    f->timesigned = (uint64_t(get16(off)) << 32) | (uint64_t(get16(off + 2)) << 16) | get16(off + 4);
    f->fudge = get16(off + 6);
    f->siglen = get16(off + 8);
    off += 10;
    // The 6 stands for original id, error and other length. Testing them together with the MAC
    // lets the three reads below go without further checks.
    if (len - off < f->siglen + 6u) return OMU_R_UNEXPECTEDEND;
    f->signature = p + off;
    off += f->siglen;
    f->originalid = get16(off);
    f->error = get16(off + 2);
    f->otherlen = get16(off + 4);
    off += 6;
    // Equality, not "at least": bytes left over after the other data make the record malformed.
    if (len - off != f->otherlen) return OMU_R_UNEXPECTEDEND;
    f->other = p + off;
    (void)labels;
    return OMU_R_SUCCESS;
}

// ---- MAC inputs ----

omu_result_t add(dst_context_t *ctx, const void *p, unsigned int n) {
    // The const is cast away just to fill the region type; the bytes are input to the digest.
    omu_region_t r = {static_cast<unsigned char *>(const_cast<void *>(p)), n};
    return dst_context_adddata(ctx, &r);
}

// Adds the name in its uncompressed wire form, exactly as stored. Letter case therefore matters to
// the MAC, which is why keys keep their names in lower case.
omu_result_t addname(dst_context_t *ctx, const dns_name_t *name) {
    omu_region_t r;
    dns_name_toregion(name, &r);
    return dst_context_adddata(ctx, &r);
}

// Adds an earlier MAC with its two-byte length in front: a 32-byte MAC goes in as 0, 32 and then
// the bytes. An empty MAC still contributes the two zero bytes.
omu_result_t addmac(dst_context_t *ctx, const tsigfields &f) {
    unsigned char b[2] = {static_cast<unsigned char>(f.siglen >> 8),
                          static_cast<unsigned char>(f.siglen)};
    omu_result_t result = add(ctx, b, 2);
    if (result == OMU_R_SUCCESS && f.siglen > 0) result = add(ctx, f.signature, f.siglen);
    return result;
}

// Eight bytes: six of time and two of fudge, in network order. Signing and both verification paths
// use this helper, so the layout stays the same on all sides.
omu_result_t addtimers(dst_context_t *ctx, uint64_t timesigned, uint16_t fudge) {
    unsigned char b[8];
    omu_buffer_t buf;
    omu_buffer_init(&buf, b, sizeof(b));
    omu_buffer_putuint48(&buf, timesigned);
    omu_buffer_putuint16(&buf, fudge);
    return add(ctx, b, sizeof(b));
}

// The received header with ARCOUNT less the TSIG record and the id it was
// signed with, then the bytes up to the TSIG record.
omu_result_t addreceived(dst_context_t *ctx, const omu_region_t &wire, unsigned int end,
                         const tsigfields *f) {
    // Works on a copy, so the received buffer keeps its own header. The caller must ensure that
    // `end` is at least the header length, or the subtraction at the bottom would wrap; tsigend
    // and the length test in verify_tcp do so.
    unsigned char header[DNS_MESSAGE_HEADERLEN];
    memcpy(header, wire.base, DNS_MESSAGE_HEADERLEN);
    if (f != nullptr) {
        unsigned int arcount = (header[10] << 8) | header[11];
        // A count of 0 stays 0 instead of wrapping to 65535. A count of 1, just the TSIG record,
        // becomes 0 as it was when the sender signed.
        if (arcount > 0) arcount--;
        header[10] = static_cast<unsigned char>(arcount >> 8);
        header[11] = static_cast<unsigned char>(arcount);
        // A forwarder may have given the message a new id, so the id from the TSIG record takes
        // its place; otherwise the MAC would not match.
        header[0] = static_cast<unsigned char>(f->originalid >> 8);
        header[1] = static_cast<unsigned char>(f->originalid);
    }
    omu_result_t result = add(ctx, header, sizeof(header));
    if (result != OMU_R_SUCCESS) return result;
    return add(ctx, wire.base + DNS_MESSAGE_HEADERLEN, end - DNS_MESSAGE_HEADERLEN);
}

// Where the received TSIG record starts, checked against the wire.
omu_result_t tsigend(dns_message_t *msg, const omu_region_t &wire, unsigned int *end) {
    // Success guarantees header length <= *end <= wire.length, which addreceived depends on. The
    // signed comparison comes first, so a negative start is refused before the cast to unsigned.
    if (wire.length < DNS_MESSAGE_HEADERLEN) return OMU_R_UNEXPECTEDEND;
    if (msg->sigstart < int(DNS_MESSAGE_HEADERLEN) || unsigned(msg->sigstart) > wire.length)
        return DNS_R_FORMERR;
    *end = unsigned(msg->sigstart);
    return OMU_R_SUCCESS;
}

// The time window: the local clock (with the message's adjustment) within
// fudge seconds of the time signed.
omu_result_t checktime(dns_message_t *msg, const tsigfields &f) {
    // The sum is taken in 32 bits, so a negative adjustment works by wrapping: an adjustment of -5
    // takes five seconds off. The result is then widened for the comparisons below.
    uint64_t t = static_cast<uint32_t>(now() + static_cast<uint32_t>(msg->timeadjust));
    // Both edges are inclusive. With time signed 1000 and fudge 300, a clock of 1300 passes and
    // 1301 is refused.
    if (t > f.timesigned + f.fudge) {
        msg->tsigstatus = dns_tsigerror_badtime;
        tsig_log(msg->tsigkey, OMU_LOG_DEBUG(2), "signature has expired");
        return DNS_R_CLOCKSKEW;
    }
    // Adding the fudge to the clock avoids an unsigned subtraction that could drop below zero. In
    // the same example 700 passes, while 699 gives 999 < 1000 and is refused.
    if (t + f.fudge < f.timesigned) {
        msg->tsigstatus = dns_tsigerror_badtime;
        tsig_log(msg->tsigkey, OMU_LOG_DEBUG(2), "signature is in the future");
        return DNS_R_CLOCKSKEW;
    }
    return OMU_R_SUCCESS;
}

// The MAC-length rules of an HMAC key. They hold on every path: a MAC of
// a byte or two (which a forger guesses one time in 256 or 65536) is
// refused on a TCP stream exactly as in a single message.
omu_result_t checkmaclength(dns_message_t *msg, dst_key_t *key, unsigned int siglen) {
    // An empty MAC passes each test here; the callers decide what it means. FORMERR results leave
    // tsigstatus as it was, while truncation below the key's own limit sets BADTRUNC.
    unsigned int full = 0;
    omu_result_t result = dst_key_sigsize(key, &full);
    if (result != OMU_R_SUCCESS) return result;
    if (!ishmac(dst_key_alg(key))) return OMU_R_SUCCESS;
    unsigned int bits = dst_key_getbits(key);
    if (siglen > full) {
        tsig_log(msg->tsigkey, OMU_LOG_DEBUG(2), "signature length to big");
        return DNS_R_FORMERR;
    }
    // The floor is the larger of 10 bytes and half the digest, rounded up. For a 32-byte digest
    // that is 16, so 15 is refused; for a 16-byte digest half would be 8, so the 10 decides.
    if (siglen > 0 && (siglen < 10 || siglen < (full + 1) / 2)) {
        tsig_log(msg->tsigkey, OMU_LOG_DEBUG(2), "signature length below minimum");
        return DNS_R_FORMERR;
    }
    // A key set to 128 bits needs (128+1)/8 = 16 bytes. Longer MACs, up to the full digest, are
    // accepted as well.
    if (siglen > 0 && bits != 0 && siglen < (bits + 1) / 8) {
        msg->tsigstatus = dns_tsigerror_badtrunc;
        tsig_log(msg->tsigkey, OMU_LOG_DEBUG(2), "truncated signature length too small");
        return DNS_R_TSIGVERIFYFAILURE;
    }
    // Without a configured truncation the full digest is required, even where a shorter MAC passed
    // the general floor above.
    if (siglen > 0 && bits == 0 && siglen < full) {
        msg->tsigstatus = dns_tsigerror_badtrunc;
        tsig_log(msg->tsigkey, OMU_LOG_DEBUG(2), "signature length too small");
        return DNS_R_TSIGVERIFYFAILURE;
    }
    return OMU_R_SUCCESS;
}

// A key without a secret verifies nothing.
omu_result_t nosecret(dns_message_t *msg) {
    msg->tsigstatus = dns_tsigerror_badkey;
    tsig_log(msg->tsigkey, OMU_LOG_DEBUG(2), "key has no secret");
    return DNS_R_TSIGVERIFYFAILURE;
}

// Handles messages after the first in a stream. msg->querytsig holds the last TSIG record, whose
// MAC starts a new digest, and msg->tsigctx carries that digest from message to message. If two
// messages without TSIG come before a signed one, the signed one's MAC covers the bytes of all
// three.
omu_result_t verify_tcp(omu_buffer_t *source, dns_message_t *msg) {
    dns_tsigkey_t *key = msg->tsigkey;
    if ((msg->flags & DNS_MESSAGEFLAG_QR) == 0) return DNS_R_EXPECTEDRESPONSE;

    tsigfields prev;
    omu_result_t result = readtsig(msg->querytsig, &prev);
    if (result != OMU_R_SUCCESS) return result;

    omu_region_t wire;
    omu_buffer_usedregion(source, &wire);
    if (wire.length < DNS_MESSAGE_HEADERLEN) return OMU_R_UNEXPECTEDEND;

    bool has_tsig = msg->tsig != nullptr;
    tsigfields f;
    unsigned int end = wire.length;
    if (has_tsig) {
        result = readtsig(msg->tsig, &f);
        if (result != OMU_R_SUCCESS) return result;
        // The stream must keep the key and algorithm it began with; a change midway is answered
        // with BADKEY and not looked up in a ring.
        if (msg->tsigname == nullptr || !dns_name_equal(msg->tsigname, &key->name) ||
            !dns_name_equal(&f.algorithm, &prev.algorithm)) {
            msg->tsigstatus = dns_tsigerror_badkey;
            tsig_log(key, OMU_LOG_DEBUG(2), "key name and algorithm do not match");
            return DNS_R_TSIGVERIFYFAILURE;
        }
        // Time, secret, MAC length and record position are checked before the running digest is
        // touched, so a refusal here adds nothing to it.
        result = checktime(msg, f);
        if (result != OMU_R_SUCCESS) return result;
        if (key->key == nullptr) return nosecret(msg);
        result = checkmaclength(msg, key->key, f.siglen);
        if (result != OMU_R_SUCCESS) return result;
        result = tsigend(msg, wire, &end);
        if (result != OMU_R_SUCCESS) return result;
    } else if (key->key == nullptr) {
        return nosecret(msg);
    }

    // A null context means that the last message was signed or that the stream has just begun, so
    // a new digest starts with the previous MAC. That ties this group of messages to the one
    // before.
    if (msg->tsigctx == nullptr) {
        result = dst_context_create(key->key, msg->mctx, &msg->tsigctx);
        if (result != OMU_R_SUCCESS) return result;
        result = addmac(msg->tsigctx, prev);
        if (result != OMU_R_SUCCESS) goto cleanup;
    }

    result = addreceived(msg->tsigctx, wire, end, has_tsig ? &f : nullptr);
    if (result != OMU_R_SUCCESS) goto cleanup;

    // Success here means that the bytes were added, not that they were verified: the context stays
    // in msg->tsigctx, and the next message with a TSIG record settles them.
    if (!has_tsig) {
        msg->tsigstatus = 0;
        return OMU_R_SUCCESS;
    }

    // Continuations digest just the timers, without key name, class, TTL, algorithm, error or
    // other data. dns_tsig_sign leaves out the same fields when tcp_continuation is set.
    result = addtimers(msg->tsigctx, f.timesigned, f.fudge);
    if (result != OMU_R_SUCCESS) goto cleanup;
    if (f.siglen > 0) {
        omu_region_t sig = {const_cast<unsigned char *>(f.signature), f.siglen};
        result = dst_context_verify(msg->tsigctx, &sig);
        if (result == DST_R_VERIFYFAILURE) {
            msg->tsigstatus = dns_tsigerror_badsig;
            tsig_log(key, OMU_LOG_DEBUG(2), "signature failed to verify(2)");
            result = DNS_R_TSIGVERIFYFAILURE;
        } else if (result == OMU_R_SUCCESS) {
            msg->tsigstatus = 0;
        }
    } else if (f.error != 0) {
        result = f.error == dns_tsigerror_badtime ? DNS_R_CLOCKSKEW : DNS_R_TSIGERRORSET;
    } else {
        tsig_log(key, OMU_LOG_DEBUG(2), "signature is empty");
        result = DNS_R_TSIGVERIFYFAILURE;
    }

// Reached after a signed message, good or bad, and after a digest error. The context is finished
// in each case; the next message needs a new one started from the latest MAC.
cleanup:
    if (msg->tsigctx != nullptr) dst_context_destroy(&msg->tsigctx);
    return result;
}

}  // namespace

// These point at the names in the algorithm table, so they equal the algorithm pointer of a key
// that uses a listed algorithm.
dns_name_t *const dns_tsig_hmacmd5_name = &hmacmd5;
dns_name_t *const dns_tsig_hmacsha1_name = &hmacsha1;
dns_name_t *const dns_tsig_hmacsha224_name = &hmacsha224;
dns_name_t *const dns_tsig_hmacsha256_name = &hmacsha256;
dns_name_t *const dns_tsig_hmacsha384_name = &hmacsha384;
dns_name_t *const dns_tsig_hmacsha512_name = &hmacsha512;
dns_name_t *const dns_tsig_gssapi_name = &gsstsig;
dns_name_t *const dns_tsig_gssapims_name = &gsstsigms;

// Pins the clock for everything here that calls now(), including expiry and signing times. Passing
// 0 returns to the system clock.
void dns__tsig_setnow(omu_stdtime_t t) { pinned_now.store(t, std::memory_order_relaxed); }

omu_stdtime_t dns__tsig_now(void) { return now(); }

// Counts generated keys of one creator that have not expired. The expiry test matches
// cleanup_ring, so an expired key that is still in the tree, perhaps because someone holds it, is
// not counted. The ring is just read, so the read lock is enough.
unsigned int dns__tsigkeyring_countgenerated(dns_tsig_keyring_t *ring, const dns_name_t *creator) {
    REQUIRE(ring != nullptr && creator != nullptr);
    omu_stdtime_t t = now();
    unsigned int count = 0;
    RWLOCK(&ring->lock, omu_rwlocktype_read);
    dns_fixedname_t fname, forigin;
    dns_fixedname_init(&fname);
    dns_fixedname_init(&forigin);
    dns_rbtnodechain_t chain;
    dns_rbtnodechain_init(&chain, ring->mctx);
    omu_result_t result = dns_rbtnodechain_first(&chain, ring->keys, &fname.name, &forigin.name);
    while (result == OMU_R_SUCCESS || result == DNS_R_NEWORIGIN) {
        dns_rbtnode_t *node = nullptr;
        if (dns_rbtnodechain_current(&chain, &fname.name, &forigin.name, &node) != OMU_R_SUCCESS)
            break;
        auto *tkey = static_cast<dns_tsigkey_t *>(node != nullptr ? node->data.load() : nullptr);
        if (tkey != nullptr && tkey->generated && tkey->creator != nullptr &&
            !(tkey->inception != tkey->expire && tkey->expire < t) &&
            dns_name_equal(tkey->creator, creator))
            count++;
        result = dns_rbtnodechain_next(&chain, &fname.name, &forigin.name);
    }
    dns_rbtnodechain_invalidate(&chain);
    RWUNLOCK(&ring->lock, omu_rwlocktype_read);
    return count;
}

void dns__tsig_setexpirehook(void (*hook)(void *arg), void *arg) {
    // The argument is stored before the hook, while the reader loads the hook first. A thread that
    // sees the first hook installed thus finds its argument in place.
    expirehook_arg.store(arg);
    expirehook.store(hook);
}

// ---------------------------------------------------------------------------
// Keys.

omu_result_t dns_tsigkey_create(const dns_name_t *name, const dns_name_t *algorithm,
                                unsigned char *secret, int length, omu_boolean_t generated,
                                const dns_name_t *creator, omu_stdtime_t inception,
                                omu_stdtime_t expire, omu_mem_t *mctx, dns_tsig_keyring_t *ring,
                                dns_tsigkey_t **key) {
    // Turns the secret into a dst key and leaves the rest to dns_tsigkey_createfromkey. At least
    // one of `key` and `ring` must be given, because otherwise nobody would hold the new key.
    REQUIRE(key == nullptr || *key == nullptr);
    REQUIRE(DNS_NAME_VALID(name));
    REQUIRE(DNS_NAME_VALID(algorithm));
    REQUIRE(mctx != nullptr);
    REQUIRE(key != nullptr || ring != nullptr);
    REQUIRE(length >= 0);
    if (length > 0) REQUIRE(secret != nullptr);

    dst_key_t *dstkey = nullptr;
    const algentry *a = findalg(algorithm);
    if (a != nullptr && a->hmac) {
        // A null secret is allowed and gives a key without dst key material. dns_tsig_verify uses
        // that to carry a BADKEY answer.
        if (secret != nullptr) {
            omu_buffer_t b;
            omu_buffer_init(&b, secret, static_cast<unsigned int>(length));
            // Initialising the buffer leaves it empty; this marks the secret's bytes as used so
            // that dst_key_frombuffer finds them.
            omu_buffer_add(&b, static_cast<unsigned int>(length));
            // Flags: name type HOST; protocol 3 (DNSSEC).
            omu_result_t result =
                dst_key_frombuffer(name, a->alg, 0x0200, 3, class_in, &b, mctx, &dstkey);
            if (result != OMU_R_SUCCESS) return result;
        }
    } else if (length > 0) {
        return DNS_R_BADALG;
    }

    omu_result_t result = dns_tsigkey_createfromkey(name, algorithm, dstkey, generated, creator,
                                                    inception, expire, mctx, ring, key);
    // On success the new key owns dstkey. On failure dns_tsigkey_createfromkey leaves it
    // untouched, so it is freed here exactly once.
    if (result != OMU_R_SUCCESS && dstkey != nullptr) dst_key_free(&dstkey);
    return result;
}

// Ownership of dstkey passes to the new key on success and remains with the caller on any failure.
// The name, algorithm and creator are copied or mapped to the table, so the caller's names need
// not outlive the call.
omu_result_t dns_tsigkey_createfromkey(const dns_name_t *name, const dns_name_t *algorithm,
                                       dst_key_t *dstkey, omu_boolean_t generated,
                                       const dns_name_t *creator, omu_stdtime_t inception,
                                       omu_stdtime_t expire, omu_mem_t *mctx,
                                       dns_tsig_keyring_t *ring, dns_tsigkey_t **key) {
    REQUIRE(key == nullptr || *key == nullptr);
    REQUIRE(DNS_NAME_VALID(name));
    REQUIRE(DNS_NAME_VALID(algorithm));
    REQUIRE(mctx != nullptr);
    REQUIRE(key != nullptr || ring != nullptr);

    auto *tkey = static_cast<dns_tsigkey_t *>(omu_mem_get(mctx, sizeof(dns_tsigkey_t)));
    if (tkey == nullptr) return OMU_R_NOMEMORY;
    memset(tkey, 0, sizeof(*tkey));

    dns_name_init(&tkey->name, nullptr);
    omu_result_t result = dns_name_dup(name, mctx, &tkey->name);
    if (result != OMU_R_SUCCESS) {
        omu_mem_put(mctx, tkey, sizeof(*tkey));
        return result;
    }
    (void)dns_name_downcase(&tkey->name, &tkey->name, nullptr);

    const algentry *a = findalg(algorithm);
    if (a != nullptr) {
        tkey->algorithm = a->name;
        // The name and the dst key must agree, for example an hmac-sha256 name with a SHA256 key,
        // or the MAC would be made with a different algorithm than the record names.
        if (dstkey != nullptr && dst_key_alg(dstkey) != a->alg) {
            result = DNS_R_BADALG;
            goto cleanup_name;
        }
    } else {
        // An algorithm outside the table has no number to compare with, so it cannot come with key
        // material. Without material it is still accepted, so that an unknown algorithm can be
        // named in an answer.
        if (dstkey != nullptr) {
            result = DNS_R_BADALG;
            goto cleanup_name;
        }
        // The key owns this copy. Being outside the table, it fails isstatic and is released with
        // the key.
        tkey->algorithm = static_cast<dns_name_t *>(omu_mem_get(mctx, sizeof(dns_name_t)));
        if (tkey->algorithm == nullptr) {
            result = OMU_R_NOMEMORY;
            goto cleanup_name;
        }
        dns_name_init(tkey->algorithm, nullptr);
        result = dns_name_dup(algorithm, mctx, tkey->algorithm);
        if (result != OMU_R_SUCCESS) {
            omu_mem_put(mctx, tkey->algorithm, sizeof(dns_name_t));
            tkey->algorithm = nullptr;
            goto cleanup_name;
        }
        (void)dns_name_downcase(tkey->algorithm, tkey->algorithm, nullptr);
    }

    if (creator != nullptr) {
        tkey->creator = static_cast<dns_name_t *>(omu_mem_get(mctx, sizeof(dns_name_t)));
        if (tkey->creator == nullptr) {
            result = OMU_R_NOMEMORY;
            goto cleanup_algorithm;
        }
        dns_name_init(tkey->creator, nullptr);
        result = dns_name_dup(creator, mctx, tkey->creator);
        if (result != OMU_R_SUCCESS) {
            omu_mem_put(mctx, tkey->creator, sizeof(dns_name_t));
            tkey->creator = nullptr;
            goto cleanup_algorithm;
        }
    }

    tkey->key = dstkey;
    tkey->ring = ring;
    tkey->generated = generated;
    tkey->inception = inception;
    tkey->expire = expire;
    {
        // One reference for the returned pointer and one for the ring: both given makes 2, either
        // alone makes 1. Counting the ring now means that the key enters the tree with its
        // reference in place.
        unsigned int refs = (key != nullptr ? 1 : 0) + (ring != nullptr ? 1 : 0);
        result = omu_refcount_init(&tkey->refs, refs);
        if (result != OMU_R_SUCCESS) goto cleanup_creator;
    }
    tkey->mctx = nullptr;
    omu_mem_attach(mctx, &tkey->mctx);
    // Must be set before the insertion below, because from then on other threads can find the key
    // and attach to it.
    tkey->magic = DNS_TSIGKEY_MAGIC;

    if (ring != nullptr) {
        result = keyring_add(ring, name, tkey);
        if (result != OMU_R_SUCCESS) {
            tkey->magic = 0;
            unsigned int left = 0;
            // The references set up above are taken back until the count is zero, as
            // omu_refcount_destroy expects, and the extra hold on the memory context is dropped.
            // The labels below free through the `mctx` argument instead.
            if (key != nullptr) omu_refcount_decrement(&tkey->refs, &left);
            omu_refcount_decrement(&tkey->refs, &left);
            omu_refcount_destroy(&tkey->refs);
            omu_mem_detach(&tkey->mctx);
            goto cleanup_creator;
        }
    }

    // Key sizes below 64, as dst_key_size reports them, give a log line but no failure. The GSS
    // algorithms are left out, and comparing pointers is enough since listed algorithms keep the
    // table's address.
    if (dstkey != nullptr && dst_key_size(dstkey) < 64 && tkey->algorithm != &gsstsig &&
        tkey->algorithm != &gsstsigms) {
        char namestr[DNS_NAME_FORMATSIZE];
        dns_name_format(name, namestr, sizeof(namestr));
        if (dns_lctx != nullptr)
            omu_log_write(dns_lctx, DNS_LOGCATEGORY_DNSSEC, DNS_LOGMODULE_TSIG, OMU_LOG_INFO,
                          "the key '%s' is too short to be secure", namestr);
    }

    if (key != nullptr) *key = tkey;
    return OMU_R_SUCCESS;

// The labels undo the steps in reverse order and fall through, so a failure jumps to the last step
// that succeeded. dstkey is not freed here because it still belongs to the caller.
cleanup_creator:
    releasename(mctx, &tkey->creator);
cleanup_algorithm:
    if (tkey->algorithm != nullptr && !isstatic(tkey->algorithm)) releasename(mctx, &tkey->algorithm);
cleanup_name:
    dns_name_free(&tkey->name, mctx);
    omu_mem_put(mctx, tkey, sizeof(*tkey));
    return result;
}

// The caller must already hold a reference, or a ring lock while the key is in that ring, so that
// the count cannot reach zero during the call.
void dns_tsigkey_attach(dns_tsigkey_t *source, dns_tsigkey_t **targetp) {
    REQUIRE(VALID_TSIG_KEY(source));
    REQUIRE(targetp != nullptr && *targetp == nullptr);
    omu_refcount_increment(&source->refs, nullptr);
    *targetp = source;
}

// The caller's pointer is cleared before the count drops, so it cannot be used after the key is
// gone. The thread that brings the count to zero frees the key.
void dns_tsigkey_detach(dns_tsigkey_t **keyp) {
    REQUIRE(keyp != nullptr);
    REQUIRE(VALID_TSIG_KEY(*keyp));
    dns_tsigkey_t *key = *keyp;
    *keyp = nullptr;
    unsigned int refs = 0;
    omu_refcount_decrement(&key->refs, &refs);
    if (refs == 0) tsigkey_free(key);
}

// Takes the key out of its ring; existing references stay valid. The key must have been created
// with a ring, since key->ring is set at creation and dns_tsigkeyring_add does not change it.
void dns_tsigkey_setdeleted(dns_tsigkey_t *key) {
    REQUIRE(VALID_TSIG_KEY(key));
    REQUIRE(key->ring != nullptr);
    // Only this key leaves: the name may meanwhile belong to a newer key.
    dns_tsigkey_t *hold = nullptr;
    // Removal drops the ring's reference, which might be the last one, while key->name is still in
    // use as the search name. The extra reference keeps the key alive until the call is over.
    dns_tsigkey_attach(key, &hold);
    remove_if_same(key->ring, &key->name, key);
    dns_tsigkey_detach(&hold);
}

// Returns a new reference that the caller must detach. A missing name, another algorithm and an
// expired key all give OMU_R_NOTFOUND, so the caller can go on to a second ring.
omu_result_t dns_tsigkey_find(dns_tsigkey_t **tsigkey, const dns_name_t *name,
                              const dns_name_t *algorithm, dns_tsig_keyring_t *ring) {
    REQUIRE(tsigkey != nullptr && *tsigkey == nullptr);
    REQUIRE(DNS_NAME_VALID(name));
    REQUIRE(ring != nullptr);

    // Each lookup sweeps first, under the write lock. The lock is then released and taken again
    // for reading, so the tree may change in between; the lookup relies on nothing from the sweep.
    RWLOCK(&ring->lock, omu_rwlocktype_write);
    cleanup_ring(ring);
    RWUNLOCK(&ring->lock, omu_rwlocktype_write);

    omu_stdtime_t t = now();
    RWLOCK(&ring->lock, omu_rwlocktype_read);
    void *data = nullptr;
    omu_result_t result = dns_rbt_findname(ring->keys, name, 0, nullptr, &data);
    if (result != OMU_R_SUCCESS || data == nullptr) {
        RWUNLOCK(&ring->lock, omu_rwlocktype_read);
        return OMU_R_NOTFOUND;
    }
    auto *key = static_cast<dns_tsigkey_t *>(data);
    if (algorithm != nullptr && !dns_name_equal(algorithm, key->algorithm)) {
        RWUNLOCK(&ring->lock, omu_rwlocktype_read);
        return OMU_R_NOTFOUND;
    }
    // Catches what the sweep leaves: expired keys that are not generated, and generated ones that
    // someone still holds.
    if (key->inception != key->expire && key->expire < t) {
        // Expired: removed from the ring, but only if the name still holds
        // this key once the write lock is ours.
        dns_tsigkey_t *hold = nullptr;
        // Taken while the read lock still protects the key. Once the lock is released another
        // thread may remove it, and without this reference it could be freed before remove_if_same
        // compares it.
        dns_tsigkey_attach(key, &hold);
        RWUNLOCK(&ring->lock, omu_rwlocktype_read);
        if (void (*hook)(void *) = expirehook.load()) hook(expirehook_arg.load());
        remove_if_same(ring, &hold->name, hold);
        dns_tsigkey_detach(&hold);
        return OMU_R_NOTFOUND;
    }
    // Attached before unlocking for the same reason: after the unlock the ring's reference may go
    // at any moment.
    dns_tsigkey_attach(key, tsigkey);
    RWUNLOCK(&ring->lock, omu_rwlocktype_read);
    return OMU_R_SUCCESS;
}

// A generated key stands for its creator, other keys for their own name. The result points into
// the key, so it is valid while the key is held, and it may be null for a generated key without
// creator.
const dns_name_t *dns_tsigkey_identity(const dns_tsigkey_t *key) {
    REQUIRE(VALID_TSIG_KEY(key));
    if (key->generated) return key->creator;
    return &key->name;
}

// ---------------------------------------------------------------------------
// Rings.

omu_result_t dns_tsigkeyring_create(omu_mem_t *mctx, dns_tsig_keyring_t **ringp) {
    REQUIRE(mctx != nullptr);
    REQUIRE(ringp != nullptr && *ringp == nullptr);
    auto *ring = static_cast<dns_tsig_keyring_t *>(omu_mem_get(mctx, sizeof(dns_tsig_keyring_t)));
    if (ring == nullptr) return OMU_R_NOMEMORY;
    memset(ring, 0, sizeof(*ring));
    omu_result_t result = omu_rwlock_init(&ring->lock, 0, 0);
    if (result != OMU_R_SUCCESS) {
        omu_mem_put(mctx, ring, sizeof(*ring));
        return result;
    }
    // Registering free_tsignode makes the tree drop the ring's reference whenever a key is deleted
    // or the whole tree is destroyed.
    result = dns_rbt_create(mctx, free_tsignode, nullptr, &ring->keys);
    if (result != OMU_R_SUCCESS) {
        omu_rwlock_destroy(&ring->lock);
        omu_mem_put(mctx, ring, sizeof(*ring));
        return result;
    }
    ring->writecount = 0;
    // Attached once nothing can fail any more, so the error paths above need no detach.
    omu_mem_attach(mctx, &ring->mctx);
    *ringp = ring;
    return OMU_R_SUCCESS;
}

omu_result_t dns_tsigkeyring_add(dns_tsig_keyring_t *ring, const dns_name_t *name,
                                 dns_tsigkey_t *tkey) {
    REQUIRE(ring != nullptr);
    REQUIRE(VALID_TSIG_KEY(tkey));
    REQUIRE(DNS_NAME_VALID(name));
    // The ring's reference is taken before the key is visible in the tree:
    // a sweep in between would otherwise count only the caller's reference
    // as the ring's and free the key under the caller.
    dns_tsigkey_t *ringref = nullptr;
    dns_tsigkey_attach(tkey, &ringref);
    omu_result_t result = keyring_add(ring, name, tkey);
    if (result != OMU_R_SUCCESS) dns_tsigkey_detach(&ringref);
    // On success ringref is left attached on purpose: that reference now belongs to the ring and
    // ends in free_tsignode. The caller keeps its own.
    return result;
}

// Takes no lock, so the caller must be the ring's last user. Keys held elsewhere survive the ring,
// but their key->ring is not cleared, so dns_tsigkey_setdeleted must not be called on them
// afterwards.
void dns_tsigkeyring_destroy(dns_tsig_keyring_t **ringp) {
    REQUIRE(ringp != nullptr && *ringp != nullptr);
    dns_tsig_keyring_t *ring = *ringp;
    *ringp = nullptr;
    dns_rbt_destroy(&ring->keys);
    omu_rwlock_destroy(&ring->lock);
    omu_mem_putanddetach(&ring->mctx, ring, sizeof(*ring));
}

// ---------------------------------------------------------------------------
// Signing.

omu_result_t dns_tsig_sign(dns_message_t *msg) {
    // Computes the MAC over the rendered message, then builds the TSIG record and hangs it on the
    // message as msg->tsig and msg->tsigname. The order of the digest parts must match
    // dns_tsig_verify, or verify_tcp for continuations.
    REQUIRE(DNS_MESSAGE_VALID(msg));
    dns_tsigkey_t *key = msg->tsigkey;
    REQUIRE(VALID_TSIG_KEY(key));
    REQUIRE(msg->buffer != nullptr);

    bool response = (msg->flags & DNS_MESSAGEFLAG_QR) != 0;
    // A response is tied to the request's MAC and a continuation to the previous message's MAC;
    // both are found in msg->querytsig. A plain request starts with no earlier MAC.
    bool chained = response || msg->tcp_continuation;
    if (chained && msg->querytsig == nullptr) return DNS_R_EXPECTEDTSIG;

    dns_rdata_any_tsig_t tsig;
    memset(&tsig, 0, sizeof(tsig));
    tsig.common.rdclass = class_any;
    tsig.common.rdtype = dns_rdatatype_tsig;
    OMU_LINK_INIT(&tsig.common, link);
    tsig.mctx = nullptr;
    dns_name_init(&tsig.algorithm, nullptr);
    // The clone shares the key's bytes, which is enough because the structure is used within this
    // call while the message holds the key.
    dns_name_clone(key->algorithm, &tsig.algorithm);
    uint64_t localtime = static_cast<uint32_t>(now() + static_cast<uint32_t>(msg->timeadjust));
    tsig.timesigned = localtime;
    tsig.fudge = DNS_TSIG_FUDGE;
    tsig.originalid = msg->id;
    // Just responses report an error, the one found while checking the request. It also decides
    // below whether a MAC is made.
    tsig.error = response ? msg->querytsigstatus : 0;

    unsigned char badtimedata[6];
    if (tsig.error == dns_tsigerror_badtime) {
        omu_buffer_t ob;
        omu_buffer_init(&ob, badtimedata, sizeof(badtimedata));
        omu_buffer_putuint48(&ob, localtime);
        tsig.otherlen = 6;
        tsig.other = badtimedata;
    }

    dst_context_t *ctx = nullptr;
    omu_buffer_t *sigbuf = nullptr;
    omu_buffer_t *dynbuf = nullptr;
    dns_rdata_t *rdata = nullptr;
    dns_rdatalist_t *list = nullptr;
    dns_rdataset_t *rdataset = nullptr;
    dns_name_t *owner = nullptr;
    omu_result_t result = OMU_R_SUCCESS;

    // Without a secret, or when answering BADSIG, the record goes out with an empty MAC: siglen
    // stays 0 from the memset.
    if (key->key != nullptr && tsig.error != dns_tsigerror_badsig) {
        tsigfields q;
        memset(&q, 0, sizeof(q));
        if (chained) {
            result = readtsig(msg->querytsig, &q);
            if (result != OMU_R_SUCCESS) return result;
            // The previous MAC and its length go through a 128-byte
            // working buffer.
            if (q.siglen > 126) return OMU_R_NOSPACE;
        }
        result = dst_context_create(key->key, msg->mctx, &ctx);
        if (result != OMU_R_SUCCESS) return result;
        if (chained) {
            result = addmac(ctx, q);
            if (result != OMU_R_SUCCESS) goto cleanup;
        }
        {
            unsigned char header[DNS_MESSAGE_HEADERLEN];
            omu_buffer_t hb;
            omu_buffer_init(&hb, header, sizeof(header));
            // The header is rendered afresh from the message's fields, and the rest is taken from
            // the buffer past its first twelve bytes. The TSIG record is not attached yet, so the
            // digest covers the message without it.
            dns_message_renderheader(msg, &hb);
            result = add(ctx, header, sizeof(header));
            if (result != OMU_R_SUCCESS) goto cleanup;
            INSIST(msg->buffer->used >= DNS_MESSAGE_HEADERLEN);
            result = add(ctx, static_cast<unsigned char *>(msg->buffer->base) + DNS_MESSAGE_HEADERLEN,
                         msg->buffer->used - DNS_MESSAGE_HEADERLEN);
            if (result != OMU_R_SUCCESS) goto cleanup;
        }
        // A continuation leaves out these fields as well as the error and other data further down,
        // and digests just the timers, as verify_tcp does.
        if (!msg->tcp_continuation) {
            unsigned char ct[6] = {0, 255, 0, 0, 0, 0};  // class ANY, TTL 0
            result = addname(ctx, &key->name);
            if (result == OMU_R_SUCCESS) result = add(ctx, ct, sizeof(ct));
            if (result == OMU_R_SUCCESS) result = addname(ctx, &tsig.algorithm);
            if (result != OMU_R_SUCCESS) goto cleanup;
        }
        // A BADTIME answer is signed with the request's time, so that the
        // requester can check it; the other data carries our clock.
        if (tsig.error == dns_tsigerror_badtime) tsig.timesigned = q.timesigned;
        result = addtimers(ctx, tsig.timesigned, tsig.fudge);
        if (result != OMU_R_SUCCESS) goto cleanup;
        if (!msg->tcp_continuation) {
            unsigned char eo[4] = {static_cast<unsigned char>(tsig.error >> 8),
                                   static_cast<unsigned char>(tsig.error),
                                   static_cast<unsigned char>(tsig.otherlen >> 8),
                                   static_cast<unsigned char>(tsig.otherlen)};
            result = add(ctx, eo, sizeof(eo));
            if (result == OMU_R_SUCCESS && tsig.otherlen > 0)
                result = add(ctx, tsig.other, tsig.otherlen);
            if (result != OMU_R_SUCCESS) goto cleanup;
        }
        unsigned int full = 0;
        result = dst_key_sigsize(key->key, &full);
        if (result != OMU_R_SUCCESS) goto cleanup;
        // Sized for the full digest; truncation is applied afterwards by recording a smaller
        // length.
        result = omu_buffer_allocate(msg->mctx, &sigbuf, full);
        if (result != OMU_R_SUCCESS) goto cleanup;
        result = dst_context_sign(ctx, sigbuf);
        if (result != OMU_R_SUCCESS) goto cleanup;
        dst_context_destroy(&ctx);

        unsigned int made = sigbuf->used;
        unsigned int siglen = made;
        unsigned int bits = dst_key_getbits(key->key);
        // With 128 bits set and a 32-byte digest the MAC is cut to (128+1)/8 = 16 bytes. If the
        // request carried 24 bytes, the response sends 24. The last test keeps the length within
        // what was produced. Zero bits means the full digest.
        if (bits != 0) {
            siglen = (bits + 1) / 8;
            if (response && q.siglen > siglen) siglen = q.siglen;
            if (siglen > made) siglen = made;
        }
        tsig.siglen = static_cast<uint16_t>(siglen);
        // Points into sigbuf, which must therefore stay until dns_rdata_fromstruct has written the
        // record.
        tsig.signature = static_cast<unsigned char *>(sigbuf->base);
    }

    result = dns_message_gettemprdata(msg, &rdata);
    if (result != OMU_R_SUCCESS) goto cleanup;
    result = omu_buffer_allocate(msg->mctx, &dynbuf, 512);
    if (result != OMU_R_SUCCESS) goto cleanup;
    result = dns_rdata_fromstruct(rdata, class_any, dns_rdatatype_tsig, &tsig, dynbuf);
    if (result != OMU_R_SUCCESS) goto cleanup;
    // The rdata refers to these bytes, so the message takes the buffer over. dynbuf is null
    // afterwards and can be used again for the owner name.
    dns_message_takebuffer(msg, &dynbuf);
    if (sigbuf != nullptr) {
        omu_region_t r;
        omu_buffer_region(sigbuf, &r);
        memset(r.base, 0, r.length);
        omu_buffer_free(&sigbuf);
    }

    // The owner's bytes live in a buffer the message frees with itself.
    result = dns_message_gettempname(msg, &owner);
    if (result != OMU_R_SUCCESS) goto cleanup;
    result = omu_buffer_allocate(msg->mctx, &dynbuf, key->name.length);
    if (result != OMU_R_SUCCESS) goto cleanup;
    result = dns_name_copy(&key->name, owner, dynbuf);
    if (result != OMU_R_SUCCESS) goto cleanup;
    dns_message_takebuffer(msg, &dynbuf);
    owner->attributes |= DNS_NAMEATTR_NOCOMPRESS;

    result = dns_message_gettemprdatalist(msg, &list);
    if (result != OMU_R_SUCCESS) goto cleanup;
    dns_rdatalist_init(list);
    list->rdclass = class_any;
    list->type = dns_rdatatype_tsig;
    list->covers = 0;
    list->ttl = 0;
    OMU_LIST_APPEND(list->rdata, rdata, link);
    // The list holds the rdata now. Clearing the pointer tells the cleanup code to fetch it back
    // from the list.
    rdata = nullptr;

    result = dns_message_gettemprdataset(msg, &rdataset);
    if (result != OMU_R_SUCCESS) goto cleanup;
    result = dns_rdatalist_tordataset(list, rdataset);
    if (result != OMU_R_SUCCESS) goto cleanup;
    list = nullptr;
    // The message fields are set last, so a failure in any earlier step leaves msg->tsig and
    // msg->tsigname as they were.
    msg->tsig = rdataset;
    msg->tsigname = owner;
    return OMU_R_SUCCESS;

cleanup:
    if (ctx != nullptr) dst_context_destroy(&ctx);
    if (sigbuf != nullptr) omu_buffer_free(&sigbuf);
    if (dynbuf != nullptr) omu_buffer_free(&dynbuf);
    // Temporary objects go back to the message from the outside in: the rdataset first, then the
    // list, after its rdata has been unlinked, then the rdata and the owner name.
    if (rdataset != nullptr) {
        if (dns_rdataset_isassociated(rdataset)) dns_rdataset_disassociate(rdataset);
        dns_message_puttemprdataset(msg, &rdataset);
    }
    if (list != nullptr) {
        if (rdata == nullptr) {
            rdata = OMU_LIST_HEAD(list->rdata);
            if (rdata != nullptr) OMU_LIST_UNLINK(list->rdata, rdata, link);
        }
        dns_message_puttemprdatalist(msg, &list);
    }
    if (rdata != nullptr) dns_message_puttemprdata(msg, &rdata);
    if (owner != nullptr) dns_message_puttempname(msg, &owner);
    return result;
}

// ---------------------------------------------------------------------------
// Verification.

omu_result_t dns_tsig_verify(omu_buffer_t *source, dns_message_t *msg, dns_tsig_keyring_t *ring1,
                             dns_tsig_keyring_t *ring2) {
    // Checks run in this order: record format, key, time, MAC length, MAC, and last the error
    // field. tsigstatus keeps the reason for those failures that an answer can report. The key
    // found stays in msg->tsigkey and belongs to the message.
    REQUIRE(source != nullptr);
    REQUIRE(DNS_MESSAGE_VALID(msg));
    REQUIRE(msg->tsigkey == nullptr || VALID_TSIG_KEY(msg->tsigkey));

    msg->verify_attempted = 1;

    if (msg->tcp_continuation) {
        if (msg->tsigkey == nullptr || msg->querytsig == nullptr) return DNS_R_UNEXPECTEDTSIG;
        return verify_tcp(source, msg);
    }
    if (msg->tsig == nullptr) return DNS_R_EXPECTEDTSIG;

    bool response = (msg->flags & DNS_MESSAGEFLAG_QR) != 0;
    // A response needs the key and the TSIG record of its request: the key is not looked up in a
    // ring, and the request's MAC goes into the digest.
    if (response && (msg->tsigkey == nullptr || msg->querytsig == nullptr))
        return DNS_R_UNEXPECTEDTSIG;

    tsigfields f, q;
    omu_result_t result = readtsig(msg->tsig, &f);
    if (result != OMU_R_SUCCESS) return result;
    if (msg->tsigname == nullptr) return DNS_R_FORMERR;
    if (response) {
        result = readtsig(msg->querytsig, &q);
        if (result != OMU_R_SUCCESS) return result;
        // The answer must use the request's key and algorithm; otherwise it is refused before any
        // MAC is computed.
        if (!dns_name_equal(msg->tsigname, &msg->tsigkey->name) ||
            !dns_name_equal(&f.algorithm, &q.algorithm)) {
            msg->tsigstatus = dns_tsigerror_badkey;
            tsig_log(msg->tsigkey, OMU_LOG_DEBUG(2), "key name and algorithm do not match");
            return DNS_R_TSIGVERIFYFAILURE;
        }
    }

    omu_stdtime_t t = now();

    if (msg->tsigkey == nullptr) {
        dns_tsigkey_t *found = nullptr;
        result = OMU_R_NOTFOUND;
        if (ring1 != nullptr) result = dns_tsigkey_find(&found, msg->tsigname, &f.algorithm, ring1);
        // The second ring is asked just when the first has no usable key, which includes a key of
        // the same name with another algorithm. Any other failure ends the search.
        if (result == OMU_R_NOTFOUND && ring2 != nullptr)
            result = dns_tsigkey_find(&found, msg->tsigname, &f.algorithm, ring2);
        if (result != OMU_R_SUCCESS) {
            msg->tsigstatus = dns_tsigerror_badkey;
            // A secretless key of the requested name and algorithm carries
            // the BADKEY answer back.
            result = dns_tsigkey_create(msg->tsigname, &f.algorithm, nullptr, 0, OMU_FALSE,
                                        nullptr, t, t, msg->mctx, nullptr, &msg->tsigkey);
            if (result != OMU_R_SUCCESS) return result;
            tsig_log(msg->tsigkey, OMU_LOG_DEBUG(2), "unknown key");
            return DNS_R_TSIGVERIFYFAILURE;
        }
        // The reference gained by the lookup passes to the message.
        msg->tsigkey = found;
    }
    dns_tsigkey_t *key = msg->tsigkey;

    result = checktime(msg, f);
    if (result != OMU_R_SUCCESS) return result;

    // An empty MAC is let through here so that the error field can be judged below; a nonempty one
    // cannot be checked without a secret.
    if (key->key == nullptr) {
        if (f.siglen > 0) return nosecret(msg);
    } else {
        result = checkmaclength(msg, key->key, f.siglen);
        if (result != OMU_R_SUCCESS) return result;
    }

    if (f.siglen > 0) {
        omu_region_t wire;
        omu_buffer_usedregion(source, &wire);
        unsigned int end = 0;
        result = tsigend(msg, wire, &end);
        if (result != OMU_R_SUCCESS) return result;

        dst_context_t *ctx = nullptr;
        result = dst_context_create(key->key, msg->mctx, &ctx);
        if (result != OMU_R_SUCCESS) return result;
        // The request's MAC comes first in a response's digest, so an answer made for a different
        // request does not verify.
        if (response) result = addmac(ctx, q);
        if (result == OMU_R_SUCCESS) result = addreceived(ctx, wire, end, &f);
        // The key's stored lower-case name is digested instead of the received spelling, so a
        // sender's use of capitals does not upset the MAC.
        if (result == OMU_R_SUCCESS) result = addname(ctx, &key->name);
        if (result == OMU_R_SUCCESS) {
            unsigned char ct[6];
            omu_buffer_t b;
            omu_buffer_init(&b, ct, sizeof(ct));
            // Class and TTL come from the received record rather than from constants, so a changed
            // value makes the MAC fail.
            omu_buffer_putuint16(&b, msg->tsig->rdclass);
            omu_buffer_putuint32(&b, msg->tsig->ttl);
            result = add(ctx, ct, sizeof(ct));
        }
        if (result == OMU_R_SUCCESS) result = addname(ctx, key->algorithm);
        if (result == OMU_R_SUCCESS) result = addtimers(ctx, f.timesigned, f.fudge);
        if (result == OMU_R_SUCCESS) {
            unsigned char eo[4] = {static_cast<unsigned char>(f.error >> 8),
                                   static_cast<unsigned char>(f.error),
                                   static_cast<unsigned char>(f.otherlen >> 8),
                                   static_cast<unsigned char>(f.otherlen)};
            result = add(ctx, eo, sizeof(eo));
        }
        if (result == OMU_R_SUCCESS && f.otherlen > 0) result = add(ctx, f.other, f.otherlen);
        if (result == OMU_R_SUCCESS) {
            omu_region_t sig = {const_cast<unsigned char *>(f.signature), f.siglen};
            result = dst_context_verify(ctx, &sig);
            if (result == DST_R_VERIFYFAILURE) {
                msg->tsigstatus = dns_tsigerror_badsig;
                tsig_log(key, OMU_LOG_DEBUG(2), "signature failed to verify(1)");
                result = DNS_R_TSIGVERIFYFAILURE;
            }
        }
        dst_context_destroy(&ctx);
        if (result != OMU_R_SUCCESS) return result;
    } else if (f.error != dns_tsigerror_badsig && f.error != dns_tsigerror_badkey) {
        // An empty MAC is accepted just with the errors BADSIG and BADKEY, where the peer could
        // not sign. BADTIME, for instance, must come signed.
        msg->tsigstatus = dns_tsigerror_badsig;
        tsig_log(key, OMU_LOG_DEBUG(2), "signature was empty");
        return DNS_R_TSIGVERIFYFAILURE;
    }

    // The status describes this side's check, which found nothing wrong; an error reported by the
    // peer is passed on through the return code instead.
    msg->tsigstatus = 0;
    if (f.error != 0) {
        if (f.error == dns_tsigerror_badtime) return DNS_R_CLOCKSKEW;
        return DNS_R_TSIGERRORSET;
    }
    // Reached with a verified MAC and no error: an empty MAC gets past the tests above just with a
    // nonzero error, which returned already.
    msg->verified_sig = 1;
    return OMU_R_SUCCESS;
}
