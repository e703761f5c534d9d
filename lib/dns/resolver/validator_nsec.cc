// Negative and wildcard proofs of the validator: every authority or
// negative-cache rdataset validated in a child, then what the secure NSEC
// and NSEC3 records prove (closest encloser, next closer, opt-out,
// wildcards). NSEC3 hashing is bounded: records above the iteration limit
// are not hashed, and each name is hashed once per parameter set.
#include <dns/message.h>
#include <dns/ncache.h>
#include <dns/nsec.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/validator.h>
#include <dns/view.h>
#include <omu/assertions.h>
#include <omu/base32.h>
#include <omu/buffer.h>
#include <omu/iterated_hash.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/util.h>

#include <cstring>

#include "resolver/validator_p.h"

// ---- NSEC3 hashing, remembered per validation ----

// Hash of the lower-case name with the record's parameters: remembered in
// the top validator, so a name is hashed once per parameter set within a
// validation and all its children. Returns the hash length, 0 on failure.
static unsigned int nsec3hash(dns_validator_t *val, const dns_name_t *name,
                              const dns_rdata_nsec3_t *nsec3, unsigned char *out) {
    // The name must already be in lower case: it is hashed as it stands and compared byte by byte
    // with the remembered names.
    dns_validator_t *top = val__top(val);
    omu_region_t r;
    dns_name_toregion(name, &r);
    // The table is made on first use and zeroed, so an unused entry has namelen 0, which matches
    // no name, since even the root takes one byte. If the allocation fails, hashing still works
    // and is merely not remembered.
    if (top->hashes == nullptr) {
        top->hashes = static_cast<dns_valhash_t *>(
            omu_mem_get(top->view->mctx, DNS_VALIDATOR_HASHCACHE * sizeof(dns_valhash_t)));
        if (top->hashes != nullptr)
            memset(top->hashes, 0, DNS_VALIDATOR_HASHCACHE * sizeof(dns_valhash_t));
    }
    if (top->hashes != nullptr) {
        for (unsigned int i = 0; i < DNS_VALIDATOR_HASHCACHE; i++) {
            dns_valhash_t *h = &top->hashes[i];
            // Algorithm, iterations and salt belong to the key along with the name, since the same
            // name hashes differently under another parameter set. The lengths are compared first,
            // so each memcmp reads equally long data.
            if (h->namelen == r.length && h->alg == nsec3->hash &&
                h->iterations == nsec3->iterations && h->saltlen == nsec3->salt_length &&
                memcmp(h->name, r.base, r.length) == 0 &&
                memcmp(h->salt, nsec3->salt, nsec3->salt_length) == 0) {
                memcpy(out, h->hash, h->hashlen);
                return h->hashlen;
            }
        }
    }
    // Counts the hashes really computed; a hit in the table returns before this.
    top->nsec3hashes++;
    int len = omu_iterated_hash(out, nsec3->hash, nsec3->iterations, nsec3->salt,
                                nsec3->salt_length, r.base, static_cast<int>(r.length));
    if (len <= 0) return 0;
    if (top->hashes != nullptr && r.length <= sizeof(top->hashes[0].name) &&
        static_cast<unsigned int>(len) <= sizeof(top->hashes[0].hash)) {
        // The table is a ring: hashnext goes back to 0 after the last entry, so the oldest hash
        // gives way to the new one.
        dns_valhash_t *h = &top->hashes[top->hashnext];
        top->hashnext = (top->hashnext + 1) % DNS_VALIDATOR_HASHCACHE;
        memcpy(h->name, r.base, r.length);
        h->namelen = r.length;
        memcpy(h->salt, nsec3->salt, nsec3->salt_length);
        h->saltlen = nsec3->salt_length;
        h->iterations = nsec3->iterations;
        h->alg = nsec3->hash;
        memcpy(h->hash, out, static_cast<unsigned int>(len));
        h->hashlen = static_cast<unsigned int>(len);
    }
    return static_cast<unsigned int>(len);
}

// Decodes the first label of an NSEC3 owner (base32hex). Returns the
// length, 0 when it does not decode.
static unsigned int owner_hash(const dns_name_t *owner, unsigned char *out) {
    if (dns_name_countlabels(owner) < 1) return 0;
    dns_label_t label;
    dns_name_getlabel(owner, 0, &label);
    // label.length includes the leading length byte. A 20-byte SHA-1 hash takes 160 / 5 = 32
    // characters, so its label has length 33 and the text starts at base + 1. The root label, of
    // length 1, holds no hash.
    if (label.length < 2) return 0;
    omu_region_t hashlabel{label.base + 1, label.length - 1};
    omu_buffer_t buffer;
    // The buffer is as large as the callers' arrays, so a label that decodes to more than
    // NSEC3_MAX_HASH_LENGTH bytes fails instead of writing past them.
    omu_buffer_init(&buffer, out, NSEC3_MAX_HASH_LENGTH);
    if (omu_base32hex_decoderegion(&hashlabel, &buffer) != OMU_R_SUCCESS) return 0;
    return omu_buffer_usedlength(&buffer);
}

// ---- What one NSEC proves ----

static omu_result_t nsecnoexistnodata(dns_validator_t *val, dns_name_t *name, dns_name_t *nsecname,
                                      dns_rdataset_t *nsecset, omu_boolean_t *exists,
                                      omu_boolean_t *data, dns_name_t *wild) {
    // Success means the record settles something about name; OMU_R_IGNORE means it does not, and
    // another record may. *data counts only when *exists is true, since the path that proves
    // nonexistence leaves it as the caller set it. wild is filled on that path alone.
    REQUIRE(exists != nullptr && data != nullptr);
    REQUIRE(nsecset != nullptr && nsecset->type == dns_rdatatype_nsec);
    omu_result_t result = dns_rdataset_first(nsecset);
    if (result != OMU_R_SUCCESS) {
        val__log(val, OMU_LOG_DEBUG(3), "failure processing NSEC set");
        return result;
    }
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(nsecset, &rdata);
    val__log(val, OMU_LOG_DEBUG(3), "looking for relevant nsec");
    int order;
    unsigned int olabels;
    dns_namereln_t relation = dns_name_fullcompare(name, nsecname, &order, &olabels);
    // An NSEC speaks for its owner and for the names after it in canonical order, up to its next
    // name. Anything sorting before the owner is the business of another record.
    if (order < 0) {
        val__log(val, OMU_LOG_DEBUG(3), "NSEC does not cover name, before NSEC");
        return OMU_R_IGNORE;
    }
    dns_rdatatype_t type = val->event->type;
    bool ns = dns_nsec_typepresent(&rdata, dns_rdatatype_ns);
    bool soa = dns_nsec_typepresent(&rdata, dns_rdatatype_soa);
    if (order == 0) {
        // At a zone cut both sides have an NSEC with the same owner: the parent's shows NS without
        // SOA, the child's shows both. An A query at sub.example. must not be denied by the
        // parent's record, which would not list the child's A set; the next test keeps the child's
        // record from denying a type that lives at the parent, such as DS.
        if (ns && !soa && !dns_rdatatype_atparent(type)) {
            val__log(val, OMU_LOG_DEBUG(3), "ignoring parent nsec");
            return OMU_R_IGNORE;
        }
        if (ns && soa && dns_rdatatype_atparent(type)) {
            val__log(val, OMU_LOG_DEBUG(3), "ignoring child nsec");
            return OMU_R_IGNORE;
        }
        // A CNAME at the name answers for other types as well, so the absence of the queried type
        // from the bitmap is no proof of missing data. The types listed here may stand beside a
        // CNAME or are the CNAME itself.
        if (type == dns_rdatatype_cname || type == dns_rdatatype_nxt ||
            type == dns_rdatatype_nsec || type == dns_rdatatype_key ||
            !dns_nsec_typepresent(&rdata, dns_rdatatype_cname)) {
            *exists = true;
            *data = dns_nsec_typepresent(&rdata, type);
            val__log(val, OMU_LOG_DEBUG(3), "nsec proves name exists (owner) data=%d", *data);
            return OMU_R_SUCCESS;
        }
        val__log(val, OMU_LOG_DEBUG(3), "NSEC proves CNAME exists");
        return OMU_R_IGNORE;
    }
    // The name lies below a delegation and the record comes from the parent zone, which cannot say
    // what exists inside the child zone.
    if (relation == dns_namereln_subdomain && ns && !soa) {
        val__log(val, OMU_LOG_DEBUG(3), "ignoring parent nsec");
        return OMU_R_IGNORE;
    }
    dns_rdata_nsec_t nsec;
    result = dns_rdata_tostruct(&rdata, &nsec, nullptr);
    if (result != OMU_R_SUCCESS) return result;
    unsigned int nlabels;
    relation = dns_name_fullcompare(&nsec.next, name, &order, &nlabels);
    // The next name of an NSEC exists, so this record does not deny it; what data it has is shown
    // by its own NSEC.
    if (order == 0) {
        dns_rdata_freestruct(&nsec);
        val__log(val, OMU_LOG_DEBUG(3), "ignoring nsec matches next name");
        return OMU_R_IGNORE;
    }
    // The last NSEC of a zone points back to the apex, which sorts before the name. With
    // z.example. pointing to example., zz.example. is past the next name and yet covered, because
    // the owner lies below that next name. Without such a wrap the name is simply out of range.
    if (order < 0 && !dns_name_issubdomain(nsecname, &nsec.next)) {
        dns_rdata_freestruct(&nsec);
        val__log(val, OMU_LOG_DEBUG(3), "ignoring nsec because name is past end of range");
        return OMU_R_IGNORE;
    }
    // An empty non-terminal: with a.example. pointing to x.c.example., the name c.example. owns no
    // records but must exist, because the next name lies below it.
    if (order > 0 && relation == dns_namereln_subdomain) {
        val__log(val, OMU_LOG_DEBUG(3), "nsec proves name exist (empty)");
        dns_rdata_freestruct(&nsec);
        *exists = true;
        *data = false;
        return OMU_R_SUCCESS;
    }
    // The closest encloser is the longer of the suffixes the name shares with the owner and with
    // the next name. For x.c.example. between a.example. and d.example. both share example. (2
    // labels), so the wildcard to check is *.example. When the owner is itself the ancestor, as
    // c.example. is for x.c.example., it is taken whole and gives *.c.example.
    if (wild != nullptr) {
        dns_fixedname_t fclosest;
        dns_name_t *closest = dns_fixedname_initname(&fclosest);
        unsigned int labels = olabels > nlabels ? olabels : nlabels;
        const dns_name_t *from = olabels > nlabels ? nsecname : &nsec.next;
        if (labels >= dns_name_countlabels(from))
            RUNTIME_CHECK(dns_name_copy(from, closest, nullptr) == OMU_R_SUCCESS);
        else
            dns_name_split(from, labels, nullptr, closest);
        result = dns_name_concatenate(dns_wildcardname, closest, wild, nullptr);
        if (result != OMU_R_SUCCESS) {
            val__log(val, OMU_LOG_DEBUG(3), "failure generating wildcard name");
            dns_rdata_freestruct(&nsec);
            return result;
        }
    }
    dns_rdata_freestruct(&nsec);
    val__log(val, OMU_LOG_DEBUG(3), "nsec range ok");
    *exists = false;
    return OMU_R_SUCCESS;
}

// ---- What one NSEC3 proves ----

static omu_result_t nsec3noexistnodata(dns_validator_t *val, const dns_name_t *name,
                                       dns_name_t *nsec3name, dns_rdataset_t *nsec3set,
                                       dns_name_t *zonename, omu_boolean_t *exists,
                                       omu_boolean_t *data, omu_boolean_t *optout,
                                       omu_boolean_t *unknown, omu_boolean_t *setclosest,
                                       omu_boolean_t *setnearest, dns_name_t *closest,
                                       dns_name_t *nearest) {
    // Works in two modes. With exists and data null it only narrows zonename to the deepest zone
    // whose NSEC3 records could speak for name; with both set it reads the proof. findnsec3proofs
    // runs the first mode over all the records before it starts the second.
    REQUIRE((exists == nullptr && data == nullptr) || (exists != nullptr && data != nullptr));
    REQUIRE(nsec3set != nullptr && nsec3set->type == dns_rdatatype_nsec3);
    REQUIRE((setclosest == nullptr && closest == nullptr) ||
            (setclosest != nullptr && closest != nullptr));
    REQUIRE((setnearest == nullptr && nearest == nullptr) ||
            (setnearest != nullptr && nearest != nullptr));
    omu_result_t answer = OMU_R_IGNORE;
    omu_result_t result = dns_rdataset_first(nsec3set);
    if (result != OMU_R_SUCCESS) {
        val__log(val, OMU_LOG_DEBUG(3), "failure processing NSEC3 set");
        return result;
    }
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(nsec3set, &rdata);
    dns_rdata_nsec3_t nsec3;
    result = dns_rdata_tostruct(&rdata, &nsec3, nullptr);
    if (result != OMU_R_SUCCESS) return result;
    val__log(val, OMU_LOG_DEBUG(3), "looking for relevant NSEC3");

    // The owner is a hash label in front of the zone name, so cutting off the first label gives
    // the zone. An owner of fewer than two labels cannot be of that form.
    unsigned int labels = dns_name_countlabels(nsec3name);
    if (labels < 2) return OMU_R_IGNORE;
    dns_fixedname_t fzone;
    dns_name_t *zone = dns_fixedname_initname(&fzone);
    dns_name_split(nsec3name, labels - 1, nullptr, zone);
    if (!dns_name_issubdomain(name, zone)) return OMU_R_IGNORE;
    // The deepest zone wins whatever the order of the records. For a.sub.example. with records
    // from example. and sub.example., zonename ends as sub.example., and the equality test below
    // then turns away the records of example.
    if (dns_name_countlabels(zonename) == 0 || dns_name_issubdomain(zone, zonename))
        RUNTIME_CHECK(dns_name_copy(zone, zonename, nullptr) == OMU_R_SUCCESS);
    if (!dns_name_equal(zone, zonename)) return OMU_R_IGNORE;
    if (exists == nullptr || data == nullptr) return OMU_R_SUCCESS;

    // Reported only after the zone test, so that an unknown algorithm in some other zone's record
    // does not influence the result.
    if (!dns_nsec3_supportedhash(nsec3.hash)) {
        if (unknown != nullptr) *unknown = true;
        return OMU_R_IGNORE;
    }
    // Records past the iteration limit are never hashed: what they would
    // prove is treated as insecure (RFC 9276 section 3.2).
    if (nsec3.iterations > DNS_VALIDATOR_MAXNSEC3ITERATIONS) {
        val__log(val, OMU_LOG_DEBUG(3), "ignoring NSEC3 with %u iterations",
                 static_cast<unsigned int>(nsec3.iterations));
        val->attributes |= VALATTR_FOUNDHIGHITER;
        return OMU_R_IGNORE;
    }
    unsigned char owner[NSEC3_MAX_HASH_LENGTH];
    unsigned int ownerlen = owner_hash(nsec3name, owner);
    if (ownerlen == 0) return OMU_R_BADBASE32;
    // The lengths must agree before the hashes are compared, since the comparisons below read
    // next_length bytes from both. scope is negative for an ordinary span, and zero or positive
    // for the last record of the chain, whose span wraps round.
    if (ownerlen != nsec3.next_length) return OMU_R_IGNORE;
    int scope = memcmp(owner, nsec3.next, nsec3.next_length);

    dns_fixedname_t fqname;
    dns_name_t *qname = dns_fixedname_initname(&fqname);
    // NSEC3 hashes are defined over lower-case names; the remembered hashes rely on it as well.
    RUNTIME_CHECK(dns_name_downcase(name, qname, nullptr) == OMU_R_SUCCESS);
    unsigned int zlabels = dns_name_countlabels(zone);
    bool first = true;
    dns_rdatatype_t type = val->event->type;
    // Walks from the name up to the zone apex and tests the hash of each ancestor. A covered name
    // is noted but does not end the walk, because a match further up may still show that the
    // record is unfit.
    while (dns_name_countlabels(qname) >= zlabels) {
        unsigned char hash[NSEC3_MAX_HASH_LENGTH];
        unsigned int length = nsec3hash(val, qname, &nsec3, hash);
        if (length != nsec3.next_length) {
            val__log(val, OMU_LOG_DEBUG(3), "ignoring NSEC bad length %u vs %u", length,
                     static_cast<unsigned int>(nsec3.next_length));
            return OMU_R_IGNORE;
        }
        int order = memcmp(hash, owner, length);
        bool ns = dns_nsec3_typepresent(&rdata, dns_rdatatype_ns);
        bool soa = dns_nsec3_typepresent(&rdata, dns_rdatatype_soa);
        // A match on the first round is for the name itself, so the bitmap tells what data it has.
        // A match on a later round is for an ancestor and tells only that the ancestor exists.
        if (first && order == 0) {
            if (ns && !soa && !dns_rdatatype_atparent(type)) {
                val__log(val, OMU_LOG_DEBUG(3), "ignoring parent NSEC3");
                return OMU_R_IGNORE;
            }
            if (ns && soa && dns_rdatatype_atparent(type)) {
                val__log(val, OMU_LOG_DEBUG(3), "ignoring child NSEC3");
                return OMU_R_IGNORE;
            }
            if (type == dns_rdatatype_cname || type == dns_rdatatype_nxt ||
                type == dns_rdatatype_nsec || type == dns_rdatatype_key ||
                !dns_nsec3_typepresent(&rdata, dns_rdatatype_cname)) {
                *exists = true;
                *data = dns_nsec3_typepresent(&rdata, type);
                val__log(val, OMU_LOG_DEBUG(3), "NSEC3 proves name exists (owner) data=%d", *data);
                return OMU_R_SUCCESS;
            }
            val__log(val, OMU_LOG_DEBUG(3), "NSEC3 proves CNAME exists");
            return OMU_R_IGNORE;
        }
        // The matching ancestor is a delegation, so the name belongs to the child zone and this
        // record cannot speak for it. OMU_R_IGNORE replaces a success noted on an earlier round.
        if (order == 0 && ns && !soa) {
            val__log(val, OMU_LOG_DEBUG(3), "ignoring parent NSEC3");
            return OMU_R_IGNORE;
        }
        if (order == 0) {
            // Keeps the longest existing ancestor over all the records. One with a DNAME does not
            // qualify, since names below it would have been redirected, nor does one that is a
            // delegation.
            if (closest != nullptr &&
                (dns_name_countlabels(closest) == 0 || dns_name_issubdomain(qname, closest)) &&
                !dns_nsec3_typepresent(&rdata, dns_rdatatype_ds) &&
                !dns_nsec3_typepresent(&rdata, dns_rdatatype_dname) && (soa || !ns)) {
                char namebuf[DNS_NAME_FORMATSIZE];
                dns_name_format(qname, namebuf, sizeof(namebuf));
                val__log(val, OMU_LOG_DEBUG(3), "NSEC3 indicates potential closest encloser: '%s'",
                         namebuf);
                RUNTIME_CHECK(dns_name_copy(qname, closest, nullptr) == OMU_R_SUCCESS);
                *setclosest = true;
            }
            char namebuf[DNS_NAME_FORMATSIZE];
            dns_name_format(qname, namebuf, sizeof(namebuf));
            val__log(val, OMU_LOG_DEBUG(3), "NSEC3 at super-domain %s", namebuf);
            // This ancestor exists, and so do the names above it, so the walk can end. The result
            // is success if a longer name was covered on the way up.
            return answer;
        }
        if ((scope < 0 && order > 0 && memcmp(hash, nsec3.next, length) < 0) ||
            (scope >= 0 && (order > 0 || memcmp(hash, nsec3.next, length) < 0))) {
            char namebuf[DNS_NAME_FORMATSIZE];
            dns_name_format(qname, namebuf, sizeof(namebuf));
            val__log(val, OMU_LOG_DEBUG(3), "NSEC3 proves name does not exist: '%s'", namebuf);
            // Keeps the shortest name shown not to exist, also across records: if a.b.example. and
            // b.example. are both covered, nearest ends as b.example., the candidate for the next
            // closer name.
            if (nearest != nullptr &&
                (dns_name_countlabels(nearest) == 0 || dns_name_issubdomain(nearest, qname))) {
                RUNTIME_CHECK(dns_name_copy(qname, nearest, nullptr) == OMU_R_SUCCESS);
                *setnearest = true;
            }
            *exists = false;
            *data = false;
            if (optout != nullptr) {
                if ((nsec3.flags & DNS_NSEC3FLAG_OPTOUT) != 0)
                    val__log(val, OMU_LOG_DEBUG(3), "NSEC3 indicates optout");
                *optout = (nsec3.flags & DNS_NSEC3FLAG_OPTOUT) != 0;
            }
            answer = OMU_R_SUCCESS;
        }
        first = false;
        // For the root zone zlabels is 1, so the loop condition would still hold at the root; this
        // ends the walk before the last label is cut off.
        if (dns_name_countlabels(qname) <= 1) break;
        dns_name_split(qname, dns_name_countlabels(qname) - 1, nullptr, qname);
    }
    return answer;
}

// ---- Iterating the proof rdatasets ----

static omu_result_t val_rdataset_first(dns_validator_t *val, dns_name_t **namep,
                                       dns_rdataset_t **rdatasetp) {
    // The proofs come from one of two places. With a message, the pointers are set to names and
    // sets the message owns, so both must start out null. Without one, the sets are unpacked from
    // the negative-cache rdataset into storage the caller provides, so both must be given.
    dns_message_t *message = val->event->message;
    if (message != nullptr) {
        REQUIRE(*rdatasetp == nullptr && *namep == nullptr);
        omu_result_t result = dns_message_firstname(message, DNS_SECTION_AUTHORITY);
        if (result != OMU_R_SUCCESS) return result;
        dns_message_currentname(message, DNS_SECTION_AUTHORITY, namep);
        *rdatasetp = OMU_LIST_HEAD((*namep)->list);
        INSIST(*rdatasetp != nullptr);
        return OMU_R_SUCCESS;
    }
    REQUIRE(*rdatasetp != nullptr && *namep != nullptr);
    omu_result_t result = dns_rdataset_first(val->event->rdataset);
    unsigned int index = 0;
    if (result == OMU_R_SUCCESS) {
        dns_ncache_current(val->event->rdataset, *namep, *rdatasetp);
        // Cached sets are unpacked anew on each walk, so the trust won in a child is put back from
        // ncachesecure. Bit 0 stands for the first set.
        if ((val->ncachesecure & 1) != 0 && dns_rdataset_isassociated(*rdatasetp))
            dns_rdataset_settrust(*rdatasetp, dns_trust_secure);
    }
    OMU_UNUSED(index);
    return result;
}

static omu_result_t val_rdataset_next(dns_validator_t *val, dns_name_t **namep,
                                      dns_rdataset_t **rdatasetp, unsigned int *indexp) {
    dns_message_t *message = val->event->message;
    if (message != nullptr) {
        // In a message the walk goes through all the sets of a name before it moves to the next
        // name of the authority section.
        dns_rdataset_t *rdataset = OMU_LIST_NEXT(*rdatasetp, link);
        if (rdataset == nullptr) {
            *namep = nullptr;
            omu_result_t result = dns_message_nextname(message, DNS_SECTION_AUTHORITY);
            if (result != OMU_R_SUCCESS) return result;
            dns_message_currentname(message, DNS_SECTION_AUTHORITY, namep);
            rdataset = OMU_LIST_HEAD((*namep)->list);
            INSIST(rdataset != nullptr);
        }
        *rdatasetp = rdataset;
        return OMU_R_SUCCESS;
    }
    // The set unpacked before is released first, since its storage is used again for the next one.
    val__disassociate(*rdatasetp);
    omu_result_t result = dns_rdataset_next(val->event->rdataset);
    if (result == OMU_R_SUCCESS) {
        (*indexp)++;
        dns_ncache_current(val->event->rdataset, *namep, *rdatasetp);
        // index has to advance with each cache entry, skipped or not, to stay in step with the
        // ncacheindex that authvalidated used to set the bits. The mask has 64 bits, so entries
        // from index 64 on get no trust back.
        if (*indexp < 64 && (val->ncachesecure & (omu_uint64_t{1} << *indexp)) != 0 &&
            dns_rdataset_isassociated(*rdatasetp))
            dns_rdataset_settrust(*rdatasetp, dns_trust_secure);
    }
    return result;
}

// Walks every proof rdataset of the event with fn; stops on a result
// other than success.
template <typename Fn>
static omu_result_t each_proof(dns_validator_t *val, Fn fn) {
    dns_name_t *name = nullptr;
    dns_rdataset_t *rdataset = nullptr;
    dns_fixedname_t fname;
    dns_rdataset_t trdataset;
    dns_rdataset_init(&trdataset);
    if (val->event->message == nullptr) {
        name = dns_fixedname_initname(&fname);
        rdataset = &trdataset;
    }
    unsigned int index = 0;
    omu_result_t result;
    // The walk moves the cursor of the message or of the cache rdataset. validate_authority and
    // validate_ncache resume from that same cursor, so a walk may start only when they have no set
    // left to validate, and fn must not start a second walk.
    for (result = val_rdataset_first(val, &name, &rdataset); result == OMU_R_SUCCESS;
         result = val_rdataset_next(val, &name, &rdataset, &index)) {
        // An entry that gave no rdataset is passed over here, but it still takes up an index.
        if (!dns_rdataset_isassociated(rdataset)) continue;
        bool stop = false;
        omu_result_t r = fn(name, rdataset, &stop);
        if (r != OMU_R_SUCCESS || stop) {
            val__disassociate(&trdataset);
            return r;
        }
    }
    val__disassociate(&trdataset);
    // Running out of sets is the normal end and counts as success; other results are passed on as
    // failures of the walk.
    return result == OMU_R_NOMORE ? OMU_R_SUCCESS : result;
}

// ---- Wildcard check and the NSEC3 search ----

static omu_result_t checkwildcard(dns_validator_t *val, dns_rdatatype_t type,
                                  dns_name_t *zonename) {
    // val->wild is filled by the step that found the closest encloser. If it is empty there is
    // nothing to disprove, which is no error.
    dns_name_t *wild = dns_fixedname_name(&val->wild);
    if (dns_name_countlabels(wild) == 0) {
        val__log(val, OMU_LOG_DEBUG(3), "in checkwildcard: no wildcard to check");
        return OMU_R_SUCCESS;
    }
    char namebuf[DNS_NAME_FORMATSIZE];
    dns_name_format(wild, namebuf, sizeof(namebuf));
    val__log(val, OMU_LOG_DEBUG(3), "in checkwildcard: %s", namebuf);
    return each_proof(val, [&](dns_name_t *name, dns_rdataset_t *rdataset, bool *stop) {
        if (rdataset->type != type || rdataset->trust != dns_trust_secure) return OMU_R_SUCCESS;
        // The flags are read again for each set. The walk ends as soon as no wildcard proof is
        // wanted or one has been found, which also makes a second call with the other record type
        // harmless.
        unsigned int a = val->attributes;
        if ((a & (VALATTR_NEEDNODATA | VALATTR_NEEDNOWILDCARD)) == 0 ||
            (a & (VALATTR_FOUNDNODATA | VALATTR_FOUNDNOWILDCARD)) != 0) {
            *stop = true;
            return OMU_R_SUCCESS;
        }
        omu_boolean_t exists = false, data = false;
        omu_result_t r;
        if (type == dns_rdatatype_nsec)
            r = nsecnoexistnodata(val, wild, name, rdataset, &exists, &data, nullptr);
        else
            r = nsec3noexistnodata(val, wild, name, rdataset, zonename, &exists, &data, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr);
        // This record says nothing about the wildcard; the walk goes on, as another may.
        if (r != OMU_R_SUCCESS) return OMU_R_SUCCESS;
        // The wildcard exists but lacks the queried type: it would have matched the name and given
        // no data, so this counts as a no-data proof.
        if (exists && !data) {
            val->attributes |= VALATTR_FOUNDNODATA;
            if ((val->attributes & VALATTR_NEEDNODATA) != 0)
                val->event->proofs[DNS_VALIDATOR_NODATAPROOF] = name;
        }
        if (!exists) {
            val->attributes |= VALATTR_FOUNDNOWILDCARD;
            if ((val->attributes & VALATTR_NEEDNOQNAME) != 0)
                val->event->proofs[DNS_VALIDATOR_NOWILDCARDPROOF] = name;
        }
        *stop = true;
        return OMU_R_SUCCESS;
    });
}

static omu_result_t findnsec3proofs(dns_validator_t *val) {
    dns_fixedname_t fzonename, fclosest, fnearest;
    dns_name_t *zonename = dns_fixedname_initname(&fzonename);
    dns_name_t *closest = dns_fixedname_initname(&fclosest);
    dns_name_t *nearest = dns_fixedname_initname(&fnearest);
    // The first pass only settles the zone. It has to finish before any proof is read, since a
    // record from a deeper zone may come after one from its parent.
    omu_result_t result = each_proof(val, [&](dns_name_t *name, dns_rdataset_t *rdataset, bool *) {
        if (rdataset->type != dns_rdatatype_nsec3 || rdataset->trust != dns_trust_secure)
            return OMU_R_SUCCESS;
        omu_result_t r =
            nsec3noexistnodata(val, val->event->name, name, rdataset, zonename, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        return (r == OMU_R_SUCCESS || r == OMU_R_IGNORE) ? OMU_R_SUCCESS : r;
    });
    if (result != OMU_R_SUCCESS) return result;
    // No secure NSEC3 record belongs to a zone above the name, so there is no proof to look for.
    if (dns_name_countlabels(zonename) == 0) return OMU_R_SUCCESS;

    // The second pass gathers the parts, which may come from different records: one matches the
    // closest encloser, another covers the next closer name. closest and nearest are therefore
    // shared by all the calls.
    result = each_proof(val, [&](dns_name_t *name, dns_rdataset_t *rdataset, bool *) {
        if (rdataset->type != dns_rdatatype_nsec3 || rdataset->trust != dns_trust_secure)
            return OMU_R_SUCCESS;
        omu_boolean_t exists = false, data = false, optout = false, unknown = false;
        omu_boolean_t setclosest = false, setnearest = false;
        omu_result_t r =
            nsec3noexistnodata(val, val->event->name, name, rdataset, zonename, &exists, &data,
                               &optout, &unknown, &setclosest, &setnearest, closest, nearest);
        if (setclosest) val->event->proofs[DNS_VALIDATOR_CLOSESTENCLOSER] = name;
        if (unknown) val->attributes |= VALATTR_FOUNDUNKNOWN;
        // One record that cannot be used must not spoil the proof made by others, so its result is
        // dropped and the walk goes on.
        if (r != OMU_R_SUCCESS) return OMU_R_SUCCESS;
        if (exists && !data && (val->attributes & VALATTR_NEEDNODATA) != 0) {
            val->attributes |= VALATTR_FOUNDNODATA;
            val->event->proofs[DNS_VALIDATOR_NODATAPROOF] = name;
        }
        // Counts only when this record gave a new shortest name, so that the proof recorded last
        // is the one for the next closer name.
        if (!exists && setnearest) {
            val->attributes |= VALATTR_FOUNDNOQNAME;
            val->event->proofs[DNS_VALIDATOR_NOQNAMEPROOF] = name;
            if (optout) val->attributes |= VALATTR_FOUNDOPTOUT;
        }
        return OMU_R_SUCCESS;
    });
    if (result != OMU_R_SUCCESS) return result;

    // The next-closer name must be exactly one label below the closest
    // encloser, or the no-qname and opt-out findings prove nothing.
    if (dns_name_countlabels(closest) > 0 &&
        dns_name_countlabels(nearest) == dns_name_countlabels(closest) + 1 &&
        dns_name_issubdomain(nearest, closest)) {
        // For a.b.example. with closest example. (2 labels) and nearest b.example. (3 labels) the
        // proof is complete, and the wildcard that could still have answered is *.example. Were
        // nearest a.b.example. (4 labels), the existence of b.example. would remain open and the
        // findings would be withdrawn.
        val->attributes |= VALATTR_FOUNDCLOSEST;
        dns_name_t *wild = dns_fixedname_initname(&val->wild);
        result = dns_name_concatenate(dns_wildcardname, closest, wild, nullptr);
        if (result != OMU_R_SUCCESS) return result;
    } else {
        val->attributes &= ~(VALATTR_FOUNDNOQNAME | VALATTR_FOUNDOPTOUT);
        val->event->proofs[DNS_VALIDATOR_NOQNAMEPROOF] = nullptr;
    }
    // The wildcard matters only once the name itself is disproved: either a no-data proof is still
    // missing, or the absence of the wildcard has to be shown as well.
    unsigned int a = val->attributes;
    if ((a & VALATTR_FOUNDNOQNAME) != 0 && (a & VALATTR_FOUNDCLOSEST) != 0 &&
        (((a & VALATTR_NEEDNODATA) != 0 && (a & VALATTR_FOUNDNODATA) == 0) ||
         (a & VALATTR_NEEDNOWILDCARD) != 0)) {
        result = checkwildcard(val, dns_rdatatype_nsec3, zonename);
        if (result != OMU_R_SUCCESS) return result;
    }
    return OMU_R_SUCCESS;
}

// ---- The proof of a wildcard answer ----

// Whether the data is a positive answer expanded from a wildcard (only the
// query name's non-existence is to prove).
static bool wildcard_answer(const dns_validator_t *val) {
    return (val->attributes & (VALATTR_NEEDNOQNAME | VALATTR_NEEDNODATA |
                               VALATTR_NEEDNOWILDCARD)) == VALATTR_NEEDNOQNAME;
}

// The closest encloser of a wildcard answer, as the verified signature's
// labels count gives it (the wildcard's parent), and the next closer name,
// one label below it on the way to the query name: both suffixes of the
// lower-case query name put in qname, sharing its storage. False when the
// signature does not make the name a wildcard's expansion or puts the
// wildcard outside the signing zone.
static bool wildcard_encloser(dns_validator_t *val, dns_name_t *qname, dns_name_t *closest,
                              dns_name_t *nextcloser) {
    const dns_rdata_rrsig_t *sig = val->siginfo;
    if (sig == nullptr) return false;
    unsigned int nlabels = dns_name_countlabels(val->event->name);  // the root label included
    // An RRSIG's labels count leaves out the root and a leading "*". For a.b.example. nlabels is
    // 4; a signature made for *.example. has labels 1, and 1 + 2 fits. One made for the name
    // itself has labels 3, and 5 exceeds 4, so there was no expansion.
    if (static_cast<unsigned int>(sig->labels) + 2 > nlabels) return false;
    if (dns_name_downcase(val->event->name, qname, nullptr) != OMU_R_SUCCESS) return false;
    // In that example closest takes 2 labels from position 2, example., and nextcloser takes 3
    // from position 1, b.example. Both point into qname, which the caller must keep as long as it
    // uses them.
    dns_name_getlabelsequence(qname, nlabels - (sig->labels + 1u), sig->labels + 1u, closest);
    dns_name_getlabelsequence(qname, nlabels - (sig->labels + 2u), sig->labels + 2u, nextcloser);
    if (!dns_name_issubdomain(closest, &sig->signer)) {
        char namebuf[DNS_NAME_FORMATSIZE];
        dns_name_format(closest, namebuf, sizeof(namebuf));
        val__log(val, OMU_LOG_DEBUG(3), "wildcard's closest encloser '%s' is outside the zone",
                 namebuf);
        return false;
    }
    return true;
}

// Whether an NSEC that covers the query name of a wildcard answer, whose
// closest encloser's wildcard is wild, proves the answer: its closest
// encloser must be the signature's. An NSEC whose owner is a closer
// ancestor of the name shows that name exists, so the wildcard above it
// cannot have matched.
static bool nsec_proves_wildcard(dns_validator_t *val, const dns_name_t *wild) {
    dns_fixedname_t fname;
    dns_name_t closest, nextcloser;
    dns_name_init(&closest, nullptr);
    dns_name_init(&nextcloser, nullptr);
    if (!wildcard_encloser(val, dns_fixedname_initname(&fname), &closest, &nextcloser))
        return false;
    // Taking the "*" off gives the encloser the NSEC implies. If a.b.example. was signed by
    // *.example. but an NSEC owned by b.example. covers it, wild is *.b.example.; b.example.
    // differs from example., so the NSEC is refused.
    unsigned int labels = dns_name_countlabels(wild);
    if (labels < 2) return false;
    dns_name_t nsecclosest;
    dns_name_init(&nsecclosest, nullptr);
    dns_name_getlabelsequence(wild, 1, labels - 1, &nsecclosest);
    if (dns_name_equal(&nsecclosest, &closest)) return true;
    val__log(val, OMU_LOG_DEBUG(3), "NSEC's closest encloser is not the wildcard's");
    return false;
}

// A positive answer expanded from a wildcard, with NSEC3. The verified
// signature's labels count fixes the closest encloser, so all that is left
// to show is that the next closer name does not exist: a secure NSEC3 of
// the signing zone covers its hash (RFC 5155 section 8.8). The closest
// encloser's own record is not needed; when it is there it is named as a
// proof. A cover with the opt-out flag makes the answer insecure. An NSEC3
// of another zone, or covering some other name, proves nothing here.
static void wildcard_nsec3proof(dns_validator_t *val) {
    dns_fixedname_t fname;
    dns_name_t closestname, nextclosername;
    dns_name_t *closest = &closestname, *nextcloser = &nextclosername;
    dns_name_init(closest, nullptr);
    dns_name_init(nextcloser, nullptr);
    if (!wildcard_encloser(val, dns_fixedname_initname(&fname), closest, nextcloser)) return;
    const dns_name_t *signer = &val->siginfo->signer;
    char namebuf[DNS_NAME_FORMATSIZE];
    dns_name_format(nextcloser, namebuf, sizeof(namebuf));
    val__log(val, OMU_LOG_DEBUG(3), "looking for an NSEC3 covering the next closer name '%s'",
             namebuf);
    // Filled before the search because val__nsecvalidate accepts an opt-out finding only when
    // val->wild has labels.
    dns_name_t *wild = dns_fixedname_initname(&val->wild);
    if (dns_name_concatenate(dns_wildcardname, closest, wild, nullptr) != OMU_R_SUCCESS) return;

    // The two findings may come from different records, so the walk stops early only when both are
    // there. The closest encloser alone changes no attribute, being just named as a proof.
    bool covered = false, own = false;
    (void)each_proof(val, [&](dns_name_t *name, dns_rdataset_t *rdataset, bool *stop) {
        if (rdataset->type != dns_rdatatype_nsec3 || rdataset->trust != dns_trust_secure)
            return OMU_R_SUCCESS;
        unsigned int labels = dns_name_countlabels(name);
        if (labels < 2) return OMU_R_SUCCESS;
        dns_fixedname_t fzone;
        dns_name_t *zone = dns_fixedname_initname(&fzone);
        dns_name_split(name, labels - 1, nullptr, zone);
        // The zone must be the signer itself, not merely one above the name: a parent's or child's
        // chain says nothing about names in the signing zone.
        if (!dns_name_equal(zone, signer)) return OMU_R_SUCCESS;
        if (dns_rdataset_first(rdataset) != OMU_R_SUCCESS) return OMU_R_SUCCESS;
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(rdataset, &rdata);
        dns_rdata_nsec3_t nsec3;
        if (dns_rdata_tostruct(&rdata, &nsec3, nullptr) != OMU_R_SUCCESS) return OMU_R_SUCCESS;
        // Such a record is not a failure of the walk. val__nsecvalidate looks at the attributes
        // set here and below only if no record proves the name's absence.
        if (!dns_nsec3_supportedhash(nsec3.hash)) {
            val->attributes |= VALATTR_FOUNDUNKNOWN;
            return OMU_R_SUCCESS;
        }
        if (nsec3.iterations > DNS_VALIDATOR_MAXNSEC3ITERATIONS) {
            val__log(val, OMU_LOG_DEBUG(3), "ignoring NSEC3 with %u iterations",
                     static_cast<unsigned int>(nsec3.iterations));
            val->attributes |= VALATTR_FOUNDHIGHITER;
            return OMU_R_SUCCESS;
        }
        unsigned char owner[NSEC3_MAX_HASH_LENGTH];
        unsigned int length = owner_hash(name, owner);
        if (length == 0 || length != nsec3.next_length) return OMU_R_SUCCESS;
        unsigned char hash[NSEC3_MAX_HASH_LENGTH];
        if (!covered) {
            // A hash length of 0 for a failed hash differs from length too, so this one test
            // handles both a failure and a mismatch.
            if (nsec3hash(val, nextcloser, &nsec3, hash) != length) return OMU_R_SUCCESS;
            int order = memcmp(hash, owner, length);
            int beforenext = memcmp(hash, nsec3.next, length);
            // An ordinary span holds the hashes strictly between owner and
            // next; the last one wraps round past the end.
            bool wraps = memcmp(owner, nsec3.next, length) >= 0;
            // A hash equal to the owner means that the next closer name exists, so it is never
            // taken as covered, not even by a wrapping span.
            if (order != 0 &&
                (wraps ? (order > 0 || beforenext < 0) : (order > 0 && beforenext < 0))) {
                // An opt-out cover leaves covered false, so a later record without the flag can
                // still complete the secure proof, which val__nsecvalidate tests first.
                if ((nsec3.flags & DNS_NSEC3FLAG_OPTOUT) != 0) {
                    // The span may hold an unsigned delegation at the next
                    // closer name, which the wildcard would not have
                    // answered for: insecure at best.
                    val__log(val, OMU_LOG_DEBUG(3),
                             "NSEC3 covers the next closer name in an optout span");
                    val->attributes |= VALATTR_FOUNDOPTOUT;
                } else {
                    val__log(val, OMU_LOG_DEBUG(3), "NSEC3 covers the next closer name");
                    covered = true;
                    val->attributes |= VALATTR_FOUNDNOQNAME | VALATTR_FOUNDCLOSEST;
                    val->event->proofs[DNS_VALIDATOR_NOQNAMEPROOF] = name;
                }
            }
        }
        if (!own && nsec3hash(val, closest, &nsec3, hash) == length &&
            memcmp(hash, owner, length) == 0) {
            own = true;
            val->event->proofs[DNS_VALIDATOR_CLOSESTENCLOSER] = name;
        }
        if (covered && own) *stop = true;
        return OMU_R_SUCCESS;
    });
}

// ---- Children for the authority and negative-cache rdatasets ----

static void authvalidated(omu_task_t *task, omu_event_t *event);

// The signatures of rdataset among the rdatasets of its name.
static dns_rdataset_t *sigsof(dns_name_t *name, dns_rdataset_t *rdataset) {
    // Gives null for an unsigned set. The caller starts a child all the same, and the child has to
    // deal with the missing signatures.
    for (dns_rdataset_t *s = OMU_LIST_HEAD(name->list); s != nullptr; s = OMU_LIST_NEXT(s, link))
        if (s->type == dns_rdatatype_rrsig && s->covers == rdataset->type) return s;
    return nullptr;
}

// Whether a DNSKEY validation must skip this proof set at its own name.
static omu_result_t skip_for_dnskey(dns_validator_t *val, dns_name_t *name,
                                    dns_rdataset_t *rdataset, bool *skip) {
    *skip = false;
    if (val->event->type != dns_rdatatype_dnskey || !dns_name_equal(name, val->event->name))
        return OMU_R_SUCCESS;
    // A set at the DNSKEY's own name would be signed by the very key set being validated.
    // Validating it would ask for that DNSKEY again, get the same negative answer and never end.
    if (rdataset->type != dns_rdatatype_nsec) {
        *skip = true;
        return OMU_R_SUCCESS;
    }
    omu_result_t result = dns_rdataset_first(rdataset);
    if (result != OMU_R_SUCCESS) return result;
    dns_rdata_t nsec = DNS_RDATA_INIT;
    dns_rdataset_current(rdataset, &nsec);
    // An NSEC with SOA in its bitmap comes from the zone's own apex and is signed by the missing
    // key. One without it is the parent's, signed by the parent's key, and can be used.
    if (dns_nsec_typepresent(&nsec, dns_rdatatype_soa)) *skip = true;
    return OMU_R_SUCCESS;
}

static omu_result_t validate_authority(dns_validator_t *val, omu_boolean_t resume) {
    dns_message_t *message = val->event->message;
    omu_result_t result;
    // One child runs at a time: each start returns DNS_R_WAIT, and authvalidated comes back with
    // resume set. The message's cursor is still at the name that was being worked on, so a resumed
    // call must not go back to the first name.
    if (!resume)
        result = dns_message_firstname(message, DNS_SECTION_AUTHORITY);
    else
        result = OMU_R_SUCCESS;
    for (; result == OMU_R_SUCCESS; result = dns_message_nextname(message, DNS_SECTION_AUTHORITY)) {
        dns_name_t *name = nullptr;
        dns_message_currentname(message, DNS_SECTION_AUTHORITY, &name);
        dns_rdataset_t *rdataset;
        if (resume) {
            // Goes on after the set whose child has just ended. resume is cleared so that the
            // names that follow are read from their first set.
            rdataset = OMU_LIST_NEXT(val->currentset, link);
            val->currentset = nullptr;
            resume = false;
        } else {
            rdataset = OMU_LIST_HEAD(name->list);
        }
        for (; rdataset != nullptr; rdataset = OMU_LIST_NEXT(rdataset, link)) {
            if (rdataset->type == dns_rdatatype_rrsig) continue;
            dns_rdataset_t *sigrdataset = sigsof(name, rdataset);
            bool skip;
            result = skip_for_dnskey(val, name, rdataset, &skip);
            if (result != OMU_R_SUCCESS) return result;
            if (skip) continue;
            // Marks the place for the next resume, so it must be set before the child is started.
            val->currentset = rdataset;
            result = val__create_validator(val, name, rdataset->type, rdataset, sigrdataset,
                                           authvalidated, "validate_authority");
            if (result != OMU_R_SUCCESS) return result;
            // Counts the children started; val__nsecvalidate compares it with the number that
            // ended in a broken chain.
            val->authcount++;
            return DNS_R_WAIT;
        }
    }
    if (result == OMU_R_NOMORE) result = OMU_R_SUCCESS;
    return result;
}

static omu_result_t validate_ncache(dns_validator_t *val, omu_boolean_t resume) {
    omu_result_t result;
    if (!resume) {
        // ncacheindex follows the cursor of the cache rdataset step by step, counting the entries
        // skipped below too, because authvalidated uses it as the bit number in ncachesecure.
        result = dns_rdataset_first(val->event->rdataset);
        val->ncacheindex = 0;
    } else {
        result = dns_rdataset_next(val->event->rdataset);
        val->ncacheindex++;
    }
    for (; result == OMU_R_SUCCESS;
         result = dns_rdataset_next(val->event->rdataset), val->ncacheindex++) {
        // The child that used these two sets has ended, so they are released and filled with the
        // next entry.
        val__disassociate(&val->frdataset);
        val__disassociate(&val->fsigrdataset);
        dns_name_t *name = dns_fixedname_initname(&val->fname);
        dns_ncache_current(val->event->rdataset, name, &val->frdataset);
        if (!dns_rdataset_isassociated(&val->frdataset)) continue;
        if (val->frdataset.type == dns_rdatatype_rrsig) continue;
        bool havesigs = dns_ncache_getsigrdataset(val->event->rdataset, name, val->frdataset.type,
                                                  &val->fsigrdataset) == OMU_R_SUCCESS;
        bool skip;
        result = skip_for_dnskey(val, name, &val->frdataset, &skip);
        if (result != OMU_R_SUCCESS) return result;
        if (skip) continue;
        // The child works on sets held in the validator itself, since those unpacked from the
        // cache have no other owner that outlives this call.
        val->currentset = &val->frdataset;
        result = val__create_validator(val, name, val->frdataset.type, &val->frdataset,
                                       havesigs ? &val->fsigrdataset : nullptr, authvalidated,
                                       "validate_ncache");
        if (result != OMU_R_SUCCESS) return result;
        val->authcount++;
        return DNS_R_WAIT;
    }
    if (result == OMU_R_NOMORE) result = OMU_R_SUCCESS;
    return result;
}

omu_result_t val__nsecvalidate(dns_validator_t *val, omu_boolean_t resume) {
    if (resume) val__log(val, OMU_LOG_DEBUG(3), "resuming nsecvalidate");
    omu_result_t result = val->event->message == nullptr ? validate_ncache(val, resume)
                                                         : validate_authority(val, resume);
    // DNS_R_WAIT leaves here as well: the proofs are judged only after the last set has been
    // through its child, and each child's end calls this function again.
    if (result != OMU_R_SUCCESS) return result;
    unsigned int a = val->attributes;
    // A wildcard answer needs just the absence of the query name. The outcomes are tried from
    // strongest to weakest: secure, then insecure for opt-out, for an unknown hash algorithm or
    // for too many iterations, and failure only when none applies.
    if ((a & VALATTR_NEEDNOQNAME) != 0 && (a & VALATTR_NEEDNODATA) == 0 &&
        (a & VALATTR_NEEDNOWILDCARD) == 0) {
        // An NSEC may already have given the proof in authvalidated; NSEC3 is tried only when it
        // has not.
        if ((a & VALATTR_FOUNDNOQNAME) == 0) wildcard_nsec3proof(val);
        a = val->attributes;
        if ((a & VALATTR_FOUNDNOQNAME) != 0 && (a & VALATTR_FOUNDCLOSEST) != 0) {
            val__log(val, OMU_LOG_DEBUG(3), "marking as secure, noqname proof found");
            val__marksecure(val->event);
            return OMU_R_SUCCESS;
        } else if ((a & VALATTR_FOUNDOPTOUT) != 0 &&
                   dns_name_countlabels(dns_fixedname_name(&val->wild)) != 0) {
            val__log(val, OMU_LOG_DEBUG(3), "optout proof found");
            val->event->optout = true;
            val__markanswer(val, "nsecvalidate (1)");
            return OMU_R_SUCCESS;
        } else if ((a & VALATTR_FOUNDUNKNOWN) != 0) {
            val__log(val, OMU_LOG_DEBUG(3), "unknown NSEC3 hash algorithm found");
            val__markanswer(val, "nsecvalidate (2)");
            return OMU_R_SUCCESS;
        } else if ((a & VALATTR_FOUNDHIGHITER) != 0) {
            val__log(val, OMU_LOG_DEBUG(3), "NSEC3 iterations above the limit found");
            val__markanswer(val, "nsecvalidate (3)");
            return OMU_R_SUCCESS;
        }
        val__log(val, OMU_LOG_DEBUG(3), "noqname proof not found");
        return DNS_R_NOVALIDNSEC;
    }

    // A failure of the NSEC3 search is not final, so its result is dropped: the attributes tell
    // what was proved, and without a proof the steps below decide.
    if ((a & (VALATTR_FOUNDNOQNAME | VALATTR_FOUNDNODATA)) == 0) (void)findnsec3proofs(val);
    a = val->attributes;
    if ((a & VALATTR_FOUNDNOQNAME) != 0 && (a & VALATTR_FOUNDCLOSEST) != 0 &&
        (((a & VALATTR_NEEDNODATA) != 0 && (a & VALATTR_FOUNDNODATA) == 0) ||
         (a & VALATTR_NEEDNOWILDCARD) != 0)) {
        // Looks for an NSEC about the wildcard. If the NSEC3 search has already settled it,
        // checkwildcard stops at the first set it would examine.
        result = checkwildcard(val, dns_rdatatype_nsec, nullptr);
        if (result != OMU_R_SUCCESS) return result;
    }
    a = val->attributes;
    // A no-data answer needs the type's absence or an opt-out span, in which an unsigned
    // delegation may lie. A nonexistent name needs three things together: the name covered, the
    // closest encloser known and the wildcard disproved.
    if (((a & VALATTR_NEEDNODATA) != 0 &&
         ((a & VALATTR_FOUNDNODATA) != 0 || (a & VALATTR_FOUNDOPTOUT) != 0)) ||
        ((a & VALATTR_NEEDNOQNAME) != 0 && (a & VALATTR_FOUNDNOQNAME) != 0 &&
         (a & VALATTR_NEEDNOWILDCARD) != 0 && (a & VALATTR_FOUNDNOWILDCARD) != 0 &&
         (a & VALATTR_FOUNDCLOSEST) != 0)) {
        if ((a & VALATTR_FOUNDOPTOUT) != 0) val->event->optout = true;
        val__log(val, OMU_LOG_DEBUG(3), "nonexistence proof(s) found");
        // A negative-cache entry is one rdataset that has to be marked as a whole. With a message,
        // the sets of the authority section have been through their own children.
        if (val->event->message == nullptr) val__marksecure(val->event);
        return OMU_R_SUCCESS;
    }
    // Every proof set failed for want of a valid chain, so the fault lies above this answer; that
    // is reported as such instead of as a missing proof.
    if (val->authfail != 0 && val->authcount == val->authfail) return DNS_R_BROKENCHAIN;
    if ((a & VALATTR_FOUNDHIGHITER) != 0) {
        // The proof lies in records too costly to hash: insecure, not
        // bogus. The proof sets go down to answer, so the negative answer
        // is cached as insecure.
        val__log(val, OMU_LOG_DEBUG(3), "NSEC3 iterations above the limit found");
        if (val->event->rdataset != nullptr) {
            val__markanswer(val, "nsecvalidate (3)");
        } else {
            (void)each_proof(val, [&](dns_name_t *, dns_rdataset_t *rdataset, bool *) {
                if (rdataset->trust > dns_trust_answer)
                    dns_rdataset_settrust(rdataset, dns_trust_answer);
                return OMU_R_SUCCESS;
            });
        }
        return OMU_R_SUCCESS;
    }
    val__log(val, OMU_LOG_DEBUG(3), "nonexistence proof(s) not found");
    // Without a proof the answer can still be acceptable if the name lies in an unsigned part of
    // the tree, which val__proveunsecure now has to show.
    val->attributes |= VALATTR_INSECURITY;
    return val__proveunsecure(val, false, false);
}

static void authvalidated(omu_task_t *task, omu_event_t *event) {
    OMU_UNUSED(task);
    omu_result_t eresult;
    dns_validator_t *val = val__child_event_begin(event, &eresult, true);
    // devent is a second view of event, and its name and rdataset are used until the end of the
    // work below. That is why event is freed here, after the last use, which the handlers for DLV
    // do not do.
    dns_validatorevent_t *devent = reinterpret_cast<dns_validatorevent_t *>(event);
    dns_rdataset_t *rdataset = devent->rdataset;
    val__log(val, OMU_LOG_DEBUG(3), "in authvalidated");
    LOCK(&val->lock);
    omu_result_t result;
    if ((val->attributes & VALATTR_CANCELED) != 0) {
        result = OMU_R_CANCELED;
    } else if (eresult != OMU_R_SUCCESS) {
        val__log(val, OMU_LOG_DEBUG(3), "authvalidated: got %s", omu_result_totext(eresult));
        // Only broken chains are counted. After any failure but a cancel the other sets are still
        // tried, since one bad set does not rule out a proof in the rest.
        if (eresult == DNS_R_BROKENCHAIN) val->authfail++;
        if (eresult == OMU_R_CANCELED)
            result = OMU_R_CANCELED;
        else
            result = val__nsecvalidate(val, true);
    } else {
        // The secure mark is remembered by index, as the unpacked set is dropped before the next
        // one is read. Indexes from 64 on would shift past the width of the mask and are left out.
        if (val->event->message == nullptr && rdataset->trust == dns_trust_secure &&
            val->ncacheindex < 64)
            val->ncachesecure |= omu_uint64_t{1} << val->ncacheindex;
        unsigned int a = val->attributes;
        // An NSEC can be judged alone, as soon as it is secure, and the first useful one ends the
        // search. NSEC3 records have to wait for val__nsecvalidate, because their proof is put
        // together from several records of one zone.
        if (rdataset->type == dns_rdatatype_nsec && rdataset->trust == dns_trust_secure &&
            (a & (VALATTR_NEEDNODATA | VALATTR_NEEDNOQNAME)) != 0 &&
            (a & (VALATTR_FOUNDNODATA | VALATTR_FOUNDNOQNAME)) == 0) {
            omu_boolean_t exists = false, data = false;
            // Emptied for each NSEC tried, so that val->wild never holds the wildcard of an
            // earlier record that proved nothing.
            dns_name_t *wild = dns_fixedname_initname(&val->wild);
            if (nsecnoexistnodata(val, val->event->name, devent->name, rdataset, &exists, &data,
                                  wild) == OMU_R_SUCCESS) {
                if (exists && !data) {
                    val->attributes |= VALATTR_FOUNDNODATA;
                    if ((a & VALATTR_NEEDNODATA) != 0)
                        val->event->proofs[DNS_VALIDATOR_NODATAPROOF] = devent->name;
                }
                // An NSEC covering the name also fixes the closest encloser, so both flags are set
                // together. For a wildcard answer that encloser must in addition agree with the
                // signature's labels count.
                if (!exists && (!wildcard_answer(val) || nsec_proves_wildcard(val, wild))) {
                    val->attributes |= VALATTR_FOUNDNOQNAME | VALATTR_FOUNDCLOSEST;
                    if ((a & VALATTR_NEEDNOQNAME) != 0)
                        val->event->proofs[DNS_VALIDATOR_NOQNAMEPROOF] = devent->name;
                }
            }
        }
        result = val__nsecvalidate(val, true);
    }
    omu_event_free(&event);
    if (result != DNS_R_WAIT) val__done(val, result);
    val__finish_handler(val);
}

// ---- NSEC3 side of the delegation test ----

bool val__nsec3_isdelegation(dns_name_t *name, dns_rdataset_t *ncache) {
    // True when the cached NSEC3 records show, or leave open, that name is an unsigned delegation:
    // its own record lists NS, an opt-out span covers it, or the iterations are above the limit.
    // False when no record says anything about it.
    dns_fixedname_t fqname;
    dns_name_t *qname = dns_fixedname_initname(&fqname);
    if (dns_name_downcase(name, qname, nullptr) != OMU_R_SUCCESS) return false;
    omu_region_t r;
    dns_name_toregion(qname, &r);
    dns_fixedname_t fowner;
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    for (omu_result_t result = dns_rdataset_first(ncache); result == OMU_R_SUCCESS;
         result = dns_rdataset_next(ncache)) {
        dns_name_t *owner = dns_fixedname_initname(&fowner);
        val__disassociate(&set);
        dns_ncache_current(ncache, owner, &set);
        if (!dns_rdataset_isassociated(&set) || set.type != dns_rdatatype_nsec3) continue;
        unsigned char ohash[NSEC3_MAX_HASH_LENGTH];
        // An owner that does not decode is skipped, as the records after it may still match.
        unsigned int olen = owner_hash(owner, ohash);
        if (olen == 0) continue;
        for (omu_result_t s = dns_rdataset_first(&set); s == OMU_R_SUCCESS;
             s = dns_rdataset_next(&set)) {
            dns_rdata_t rdata = DNS_RDATA_INIT;
            dns_rdataset_current(&set, &rdata);
            dns_rdata_nsec3_t nsec3;
            if (dns_rdata_tostruct(&rdata, &nsec3, nullptr) != OMU_R_SUCCESS) continue;
            // This function has no validator at hand, so it computes each hash directly instead of
            // using the table behind nsec3hash.
            if (nsec3.hash != dns_hash_sha1) continue;
            // Too costly to hash: what it proves counts as insecure.
            if (nsec3.iterations > DNS_VALIDATOR_MAXNSEC3ITERATIONS) {
                dns_rdataset_disassociate(&set);
                return true;
            }
            unsigned char hash[NSEC3_MAX_HASH_LENGTH];
            int len = omu_iterated_hash(hash, nsec3.hash, nsec3.iterations, nsec3.salt,
                                        nsec3.salt_length, r.base, static_cast<int>(r.length));
            // A failed hash or one of another length cannot be compared with the owner's, so the
            // record is passed over.
            if (len <= 0 || static_cast<unsigned int>(len) != olen) continue;
            if (memcmp(hash, ohash, olen) == 0) {
                // The record belongs to the name itself, so its NS bit decides and no span has to
                // be examined.
                bool found = dns_nsec3_typepresent(&rdata, dns_rdatatype_ns);
                dns_rdataset_disassociate(&set);
                return found;
            }
            // Without the opt-out flag a covering span proves that no delegation exists there, so
            // such a record is not looked at further. The length test keeps the comparison with
            // next inside its data.
            if ((nsec3.flags & DNS_NSEC3FLAG_OPTOUT) != 0 &&
                nsec3.next_length == static_cast<unsigned int>(len)) {
                // order is below zero when the owner sorts before the hash, and next when the hash
                // sorts before the next owner. An ordinary span needs both; the last one, whose
                // owner is not below its next hash, needs either.
                int order = memcmp(ohash, hash, olen);
                int next = memcmp(hash, nsec3.next, olen);
                if ((order < 0 && next < 0 && memcmp(ohash, nsec3.next, olen) < 0) ||
                    (memcmp(ohash, nsec3.next, olen) >= 0 && (order < 0 || next < 0))) {
                    dns_rdataset_disassociate(&set);
                    return true;
                }
            }
        }
    }
    val__disassociate(&set);
    return false;
}
