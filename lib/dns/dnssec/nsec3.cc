// NSEC3 hashing and records: names into NSEC3 owner names, the NSEC3
// record of a database node, type lookups in its bitmap, the iteration cap
// of a zone's keys, and the NSEC3 chain records of the private type.
#include <dns/compress.h>
#include <dns/db.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dst/dst.h>
#include <dst/result.h>
#include <omu/assertions.h>
#include <omu/base32.h>
#include <omu/buffer.h>
#include <omu/error.h>
#include <omu/iterated_hash.h>
#include <omu/region.h>

#include <cstring>

#include "dnssec/nsec_p.h"

using dns__nsec::set_bit;

// Lower-cases the name, hashes it, writes the hash as base32hex and puts that label in front of
// `origin`. A SHA-1 hash of 20 bytes is 160 bits, so at 5 bits a character the label has 32
// characters. `rethash` and `hash_length` are optional outputs for the raw hash.
omu_result_t dns_nsec3_hashname(dns_fixedname_t *result,
                                unsigned char rethash[NSEC3_MAX_HASH_LENGTH], size_t *hash_length,
                                const dns_name_t *name, const dns_name_t *origin,
                                dns_hash_t hashalg, unsigned int iterations,
                                const unsigned char *salt, size_t saltlength) {
    REQUIRE(result != nullptr && name != nullptr && origin != nullptr);
    REQUIRE(saltlength < 256 && (salt != nullptr || saltlength == 0));
    // The record format holds 16 bits; a larger count is a caller's error,
    // not something to wrap or cut silently into another hash.
    REQUIRE(iterations <= 0xffff);
    unsigned char hash[NSEC3_MAX_HASH_LENGTH];
    // The local buffer takes over when the caller does not want the raw hash, so the code below
    // has one pointer to work with.
    if (rethash == nullptr) rethash = hash;
    // Clears the full maximum length, so a caller's array must have that size even for a shorter
    // hash.
    memset(rethash, 0, NSEC3_MAX_HASH_LENGTH);

    // The hash is over the canonical (lower-case) wire form.
    dns_fixedname_t fdown;
    dns_name_t *down = dns_fixedname_initname(&fdown);
    omu_result_t r = dns_name_downcase(name, down, nullptr);
    if (r != OMU_R_SUCCESS) return r;
    omu_region_t wire;
    dns_name_toregion(down, &wire);

    int len =
        omu_iterated_hash(rethash, hashalg, static_cast<int>(iterations), salt,
                          static_cast<int>(saltlength), wire.base, static_cast<int>(wire.length));
    // A length of 0 is treated as an unusable algorithm, and `hash_length` is then left unwritten.
    if (len == 0) return DNS_R_BADALG;
    if (hash_length != nullptr) *hash_length = static_cast<size_t>(len);

    char text[1024];
    omu_buffer_t tb;
    omu_buffer_init(&tb, text, sizeof(text));
    omu_region_t hr;
    hr.base = rethash;
    hr.length = static_cast<unsigned int>(len);
    r = omu_base32hex_totext(&hr, -1, "", &tb);
    if (r != OMU_R_SUCCESS) return r;
    // `result` is first touched here, so any failure above leaves it as it was.
    dns_name_t *out = dns_fixedname_initname(result);
    // The text is a single label without a final dot, so it is read as relative and completed with
    // `origin`.
    return dns_name_fromtext(out, &tb, origin, 0, nullptr);
}

// Writes the fixed fields, salt and next hash in wire order, then the type windows of `node`. On
// success `rdata` points into `buffer`, which must outlive it; on failure `rdata` is not set.
omu_result_t dns_nsec3_buildrdata(dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node,
                                  unsigned int hashalg, unsigned int flags, unsigned int iterations,
                                  const unsigned char *salt, size_t salt_length,
                                  const unsigned char *nexthash, size_t hash_length,
                                  unsigned char *buffer, dns_rdata_t *rdata) {
    REQUIRE(salt_length < 256 && hash_length < 256);
    // These limits match the field widths written below, so no cast there drops bits. Iterations
    // go high byte first: 500 becomes 0x01 0xF4.
    REQUIRE(flags <= 0xff && hashalg <= 0xff && iterations <= 0xffff);
    REQUIRE(hashalg != dns_hash_sha1 || hash_length == 20);
    REQUIRE(buffer != nullptr && rdata != nullptr && rdata->data == nullptr);
    REQUIRE(salt_length == 0 || salt != nullptr);
    REQUIRE(hash_length == 0 || nexthash != nullptr);

    memset(buffer, 0, DNS_NSEC3_BUFFERSIZE);
    unsigned char *p = buffer;
    *p++ = static_cast<unsigned char>(hashalg);
    *p++ = static_cast<unsigned char>(flags);
    *p++ = static_cast<unsigned char>(iterations >> 8);
    *p++ = static_cast<unsigned char>(iterations);
    *p++ = static_cast<unsigned char>(salt_length);
    // With length 0 the pointer may be null, and `memmove` must not be given a null pointer even
    // for zero bytes.
    if (salt_length > 0) memmove(p, salt, salt_length);
    p += salt_length;
    *p++ = static_cast<unsigned char>(hash_length);
    if (hash_length > 0) memmove(p, nexthash, hash_length);
    p += hash_length;

    // As in the NSEC builder, the raw bitmap sits beyond the room for window headers. With an
    // 8-byte salt and a 20-byte hash `p` is at offset 34 and the bitmap at 546.
    unsigned char *map = p + 512;
    // Starts at 0 because no type is preset: the NSEC3 record lives at the hashed name, so its own
    // type does not belong in this node's bitmap.
    unsigned int max_type = 0;
    // A null node skips the bitmap altogether and the record ends after the next hash. The chain
    // code uses this for empty non-terminals.
    if (node != nullptr) {
        bool always_signed = false, has_ns = false, has_other = false;
        // Sorts the types reported by `collect_types` for the RRSIG decision. A alone gives RRSIG,
        // NS with glue A does not, and NS with DS or SOA does.
        auto seen = [&](dns_rdatatype_t type) {
            if (type == dns_rdatatype_soa || type == dns_rdatatype_ds)
                always_signed = true;
            else if (type == dns_rdatatype_ns)
                has_ns = true;
            else
                has_other = true;
        };
        omu_result_t result = dns__nsec::collect_types(db, version, node, map, &max_type, seen);
        if (result != OMU_R_SUCCESS) return result;
        // Only what is signed gets the RRSIG bit: an insecure delegation
        // (NS without DS) has no signatures at the cut. The delegation
        // clearing keeps RRSIG, so setting it after that changes nothing.
        if (always_signed || (has_other && !has_ns)) {
            set_bit(map, dns_rdatatype_rrsig, 1);
            // Without this a node holding only A (1) would be encoded up to type 1, and the RRSIG
            // bit (46) would be lost.
            if (max_type < dns_rdatatype_rrsig) max_type = dns_rdatatype_rrsig;
        }
        p = dns__nsec::encode_windows(p, map, max_type);
    }

    omu_region_t out;
    out.base = buffer;
    out.length = static_cast<unsigned int>(p - buffer);
    dns_rdata_fromregion(rdata, dns_db_class(db), dns_rdatatype_nsec3, &out);
    return OMU_R_SUCCESS;
}

// Shares its lookup with the NSEC version; only the structure the data is parsed into differs.
omu_boolean_t dns_nsec3_typepresent(dns_rdata_t *rdata, dns_rdatatype_t type) {
    REQUIRE(rdata != nullptr && rdata->type == dns_rdatatype_nsec3);
    return dns__nsec::rdata_typepresent<dns_rdata_nsec3_t>(rdata, type);
}

// Returns 0 for any hash other than SHA-1, the same ones `dns_nsec3_supportedhash` refuses.
unsigned int dns_nsec3_hashlength(dns_hash_t hash) {
    return hash == dns_hash_sha1 ? 20u : 0u;
}

omu_boolean_t dns_nsec3_supportedhash(dns_hash_t hash) {
    return hash == dns_hash_sha1;
}

// Finds the smallest key among the apex DNSKEYs and derives the cap from its size. Keys of 2048
// and 1024 bits give 1024 and so a cap of 150; 2048 alone gives 500. A zone without DNSKEY gets 0
// and success.
omu_result_t dns_nsec3_maxiterations(dns_db_t *db, dns_dbversion_t *version, omu_mem_t *mctx,
                                     unsigned int *iterationsp) {
    REQUIRE(iterationsp != nullptr);
    dns_rdataset_t rdataset;
    omu_result_t result =
        dns__nsec::find_apex_rdataset(db, version, dns_rdatatype_dnskey, &rdataset);
    if (result == OMU_R_NOTFOUND) {
        *iterationsp = 0;
        return OMU_R_SUCCESS;
    }
    if (result != OMU_R_SUCCESS) return result;

    // Also the upper bound: a size is stored only if it is smaller, so it fits 16 bits, and larger
    // keys still end in the top step.
    omu_uint16_t bits = 4096;
    bool any = false;
    // `result` carries both the loop state and any error. A `continue` is harmless because the
    // step overwrites it, while a `break` keeps the failure for the check after the loop.
    for (result = dns_rdataset_first(&rdataset); result == OMU_R_SUCCESS;
         result = dns_rdataset_next(&rdataset)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(&rdataset, &rdata);
        omu_buffer_t b;
        omu_buffer_init(&b, rdata.data, rdata.length);
        // Marks the bytes as filled; a freshly initialised buffer counts as empty and the key
        // parser would find nothing to read.
        omu_buffer_add(&b, rdata.length);
        dst_key_t *key = nullptr;
        result = dst_key_fromdns(dns_db_origin(db), rdataset.rdclass, &b, mctx, &key);
        // A key of an algorithm the key layer does not know tells nothing
        // about the strength of the others; failing here would leave the
        // whole zone without a cap (and unsignable with NSEC3), so skip it.
        if (result == DST_R_UNSUPPORTEDALG) continue;
        if (result != OMU_R_SUCCESS) break;
        unsigned int size = dst_key_size(key);
        // Only the size is needed, so the key is freed at once and no exit from the loop has one
        // to release.
        dst_key_free(&key);
        if (size < bits) bits = static_cast<omu_uint16_t>(size);
        any = true;
    }
    // Comes before the result is judged, so the error path releases the rdataset too.
    dns_rdataset_disassociate(&rdataset);
    if (result != OMU_R_NOMORE) return result;
    // Only unknown keys: no key to size the cap by, as without DNSKEY.
    if (!any)
        *iterationsp = 0;
    else if (bits <= 1024)
        *iterationsp = 150;
    else if (bits <= 2048)
        *iterationsp = 500;
    else
        *iterationsp = 2500;
    return OMU_R_SUCCESS;
}

// Reads a private record as a 0 byte followed by NSEC3PARAM wire data. The bytes 00 01 00 00 0A 00
// give hash 1, flags 0, 10 iterations and no salt. `target` then refers to `buf`, not to `src`, so
// `buf` must outlive it.
omu_boolean_t dns_nsec3param_fromprivate(dns_rdata_t *src, dns_rdata_t *target, unsigned char *buf,
                                         size_t buflen) {
    REQUIRE(src != nullptr && target != nullptr && buf != nullptr);
    // The length test must come first, since an empty record has no first byte to look at.
    if (src->length == 0 || src->data[0] != 0) return false;
    omu_buffer_t source;
    omu_buffer_init(&source, src->data + 1, src->length - 1);
    omu_buffer_add(&source, src->length - 1);
    // Sets the limit up to which the wire parser may read; the leading 0 byte is already left out.
    omu_buffer_setactive(&source, src->length - 1);
    omu_buffer_t tb;
    omu_buffer_init(&tb, buf, static_cast<unsigned int>(buflen));
    dns_decompress_t dctx;
    dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_NONE);
    dns_rdata_reset(target);
    omu_result_t result =
        dns_rdata_fromwire(target, src->rdclass, dns_rdatatype_nsec3param, &source, &dctx, 0, &tb);
    dns_decompress_invalidate(&dctx);
    // Anything left over makes the record something else.
    if (result == OMU_R_SUCCESS && omu_buffer_remaininglength(&source) != 0)
        result = DNS_R_EXTRADATA;
    if (result != OMU_R_SUCCESS) {
        // The parse may have filled `target` before leftover bytes were noticed, so it is emptied
        // again and false never comes with usable data.
        dns_rdata_reset(target);
        return false;
    }
    return true;
}

// The reverse of `dns_nsec3param_fromprivate`. `target` points into `buf`, where the 0 byte puts
// the flags at index 2; the chain removal code patches `buf[2]` afterwards and relies on `target`
// seeing the change.
void dns_nsec3param_toprivate(dns_rdata_t *src, dns_rdata_t *target, dns_rdatatype_t privatetype,
                              unsigned char *buf, size_t buflen) {
    REQUIRE(src != nullptr && target != nullptr && buf != nullptr);
    REQUIRE(target->data == nullptr);
    // The extra byte is the leading 0.
    REQUIRE(buflen >= static_cast<size_t>(src->length) + 1);
    buf[0] = 0;
    memmove(buf + 1, src->data, src->length);
    omu_region_t r;
    r.base = buf;
    r.length = src->length + 1;
    dns_rdata_fromregion(target, src->rdclass, privatetype, &r);
}

// Looks first for a complete chain in the apex NSEC3PARAM records. Failing that, and only if
// `complete` is false and `type` is not 0, a chain under construction in the private records
// counts as well.
omu_result_t dns_nsec3_activex(dns_db_t *db, dns_dbversion_t *version, omu_boolean_t complete,
                               dns_rdatatype_t type, omu_boolean_t *answer) {
    REQUIRE(answer != nullptr);
    dns_dbnode_t *node = nullptr;
    omu_result_t result = dns_db_getoriginnode(db, &node);
    if (result != OMU_R_SUCCESS) return result;

    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    result =
        dns_db_findrdataset(db, node, version, dns_rdatatype_nsec3param, 0, 0, &rdataset, nullptr);
    if (result == OMU_R_SUCCESS) {
        bool complete_chain = dns__nsec::any_rdata(&rdataset, [](dns_rdata_t *rdata) {
            dns_rdata_nsec3param_t param;
            RUNTIME_CHECK(dns_rdata_tostruct(rdata, &param, nullptr) == OMU_R_SUCCESS);
            // A non-zero flags byte marks a chain in some other state, so it does not count as
            // complete.
            return param.flags == 0;
        });
        if (complete_chain) {
            dns_db_detachnode(db, &node);
            *answer = true;
            return OMU_R_SUCCESS;
        }
        *answer = false;
    } else if (result != OMU_R_NOTFOUND) {
        dns_db_detachnode(db, &node);
        return result;
    }

    if (type == 0 || complete) {
        dns_db_detachnode(db, &node);
        *answer = false;
        return OMU_R_SUCCESS;
    }
    // Uses the same rdataset a second time, so it must no longer be associated when control gets
    // here.
    result = dns_db_findrdataset(db, node, version, type, 0, 0, &rdataset, nullptr);
    dns_db_detachnode(db, &node);
    if (result == OMU_R_NOTFOUND) {
        *answer = false;
        return OMU_R_SUCCESS;
    }
    if (result != OMU_R_SUCCESS) return result;
    *answer = dns__nsec::any_rdata(&rdataset, [](dns_rdata_t *priv) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        unsigned char buf[DNS_NSEC3PARAM_BUFFERSIZE];
        // Private records that do not parse as chain records are passed over, not treated as
        // errors.
        if (!dns_nsec3param_fromprivate(priv, &rdata, buf, sizeof(buf))) return false;
        dns_rdata_nsec3param_t param;
        RUNTIME_CHECK(dns_rdata_tostruct(&rdata, &param, nullptr) == OMU_R_SUCCESS);
        // Only the build flag counts; a record that merely marks a chain for removal does not make
        // NSEC3 active.
        return (param.flags & DNS_NSEC3FLAG_CREATE) != 0;
    });
    return OMU_R_SUCCESS;
}

omu_result_t dns_nsec3_active(dns_db_t *db, dns_dbversion_t *version, omu_boolean_t complete,
                              omu_boolean_t *answer) {
    // Type 0 keeps the private records out, so the answer rests on NSEC3PARAM alone.
    return dns_nsec3_activex(db, version, complete, 0, answer);
}
