// The zone signer's authenticated-denial chain: which chain and which NSEC3
// parameters, removal of the other kind's records and of stale data, the
// NSEC walk, and the NSEC3 chain with its hash list. NSEC3 hashes are
// computed once per name, on several threads.
#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/nsec.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatastruct.h>
#include <dns/result.h>
#include <omu/base32.h>
#include <omu/buffer.h>
#include <omu/iterated_hash.h>
#include <omu/result.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sealer.h"

namespace {

// ---- The hash list ----

// One entry: the raw SHA-1 hash of an owner name and the flag byte
// "speculative" (1 for the hash of a wildcard that does not exist). Entries
// compare over all 21 bytes, so a real hash sorts before a speculative one
// of the same value.
constexpr unsigned int HASHLEN = 20;

// The hash-algorithm number written with -U, which no validator knows.
constexpr unsigned int UNKNOWNALG = 245;
struct hashentry {
    unsigned char b[HASHLEN + 1];
};
bool operator<(const hashentry &a, const hashentry &b) {
    return memcmp(a.b, b.b, sizeof(a.b)) < 0;
}

struct hashlist_t {
    std::vector<hashentry> entries;
};

hashlist_t hashlist;

void hashlist_sort(hashlist_t *l) {
    std::sort(l->entries.begin(), l->entries.end());
}

// Whether two real entries carry the same hash.
bool hashlist_hasdup(const hashlist_t *l) {
    const hashentry *prev = nullptr;
    for (const hashentry &e : l->entries) {
        if (e.b[HASHLEN] != 0) continue;
        if (prev != nullptr && memcmp(prev->b, e.b, HASHLEN) == 0) return true;
        prev = &e;
    }
    return false;
}

bool hashlist_exists(const hashlist_t *l, const hashentry &key) {
    return std::binary_search(l->entries.begin(), l->entries.end(), key);
}

// The next real entry after the real entry of `hash`, wrapping around.
const unsigned char *hashlist_findnext(const hashlist_t *l, const unsigned char *hash) {
    hashentry key;
    memcpy(key.b, hash, HASHLEN);
    key.b[HASHLEN] = 0;
    auto it = std::lower_bound(l->entries.begin(), l->entries.end(), key);
    INSIST(it != l->entries.end() && memcmp(it->b, key.b, sizeof(key.b)) == 0);
    size_t i = static_cast<size_t>(it - l->entries.begin());
    size_t n = l->entries.size();
    for (size_t step = 0; step < n; step++) {
        i = (i + 1) % n;
        if (l->entries[i].b[HASHLEN] == 0) return l->entries[i].b;
    }
    return it->b;
}

// ---- Names of the walk ----

// Pauses the iterator: the database may be changed only after that.
void pause(dns_dbiterator_t *dbiter) {
    check_result(dns_dbiterator_pause(dbiter), "dns_dbiterator_pause()");
}

// One record's wire form as an RRset of its own, for adding to or
// subtracting from a node: the record, its list and the set live together
// here, so the set stays valid for as long as this does.
struct onerecord {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdatalist_t rdatalist;
    dns_rdataset_t rdataset;

    onerecord(dns_rdataclass_t rdclass, dns_rdatatype_t type, const unsigned char *data,
              size_t length, dns_ttl_t ttl) {
        omu_region_t r = {const_cast<unsigned char *>(data), static_cast<unsigned int>(length)};
        dns_rdata_fromregion(&rdata, rdclass, type, &r);
        dns_rdatalist_init(&rdatalist);
        rdatalist.rdclass = rdclass;
        rdatalist.type = type;
        rdatalist.ttl = ttl;
        OMU_LIST_APPEND(rdatalist.rdata, &rdata, link);
        dns_rdataset_init(&rdataset);
        check_result(dns_rdatalist_tordataset(&rdatalist, &rdataset), "dns_rdatalist_tordataset()");
    }
    ~onerecord() { dns_rdataset_disassociate(&rdataset); }
    onerecord(const onerecord &) = delete;
    onerecord &operator=(const onerecord &) = delete;
};

// Replaces the node's RRset of `type` by the one record `data`.
void store(dns_dbnode_t *node, dns_rdatatype_t type, const std::vector<unsigned char> &data,
           dns_ttl_t ttl, const char *label) {
    onerecord one(gclass, type, data.data(), data.size(), ttl);
    omu_result_t result = dns_db_addrdataset(gdb, node, gversion, 0, &one.rdataset, 0, nullptr);
    if (result == DNS_R_UNCHANGED) result = OMU_R_SUCCESS;
    check_result(result, label);
}

void check_current(omu_result_t result) {
    if (result == DNS_R_NEWORIGIN) result = OMU_R_SUCCESS;
    check_result(result, "dns_dbiterator_current()");
}

// Whether the name holds data other than the chain's records; removes
// what the chain in use makes stale: everything at an empty name of an
// NSEC zone, NSEC records in an NSEC3 zone, and signatures over types the
// name no longer has.
bool active_node(dns_dbiterator_t *dbiter, dns_dbnode_t *node) {
    struct typepair {
        dns_rdatatype_t type, covers;
    };
    std::vector<typepair> types;
    dns_rdatasetiter_t *rdsiter = nullptr;
    check_result(dns_db_allrdatasets(gdb, node, gversion, 0, &rdsiter), "dns_db_allrdatasets()");
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    bool active = false;
    omu_result_t result;
    for (result = dns_rdatasetiter_first(rdsiter); result == OMU_R_SUCCESS;
         result = dns_rdatasetiter_next(rdsiter)) {
        dns_rdatasetiter_current(rdsiter, &rdataset);
        types.push_back({rdataset.type, rdataset.covers});
        if (rdataset.type != dns_rdatatype_nsec && rdataset.type != dns_rdatatype_nsec3 &&
            rdataset.type != dns_rdatatype_rrsig)
            active = true;
        dns_rdataset_disassociate(&rdataset);
    }
    if (result != OMU_R_NOMORE) fatal("rdataset iteration failed: %s", omu_result_totext(result));
    dns_rdatasetiter_destroy(&rdsiter);

    // The iterator holds the tree while it stands on a name; it lets go
    // only when something is to be deleted.
    bool paused = false;
    auto release = [&] {
        if (!paused) pause(dbiter);
        paused = true;
    };
    if (!active && nsec_datatype == dns_rdatatype_nsec) {
        if (!types.empty()) release();
        for (const typepair &t : types) {
            result = dns_db_deleterdataset(gdb, node, gversion, t.type, t.covers);
            if (result == DNS_R_UNCHANGED) result = OMU_R_SUCCESS;
            check_result(result, "dns_db_deleterdataset()");
        }
        return false;
    }
    auto present = [&](dns_rdatatype_t type) {
        for (const typepair &t : types)
            if (t.type == type && t.covers == 0) return true;
        return false;
    };
    for (const typepair &t : types) {
        if (nsec_datatype == dns_rdatatype_nsec3 &&
            (t.type == dns_rdatatype_nsec ||
             (t.type == dns_rdatatype_rrsig && t.covers == dns_rdatatype_nsec))) {
            release();
            result = dns_db_deleterdataset(gdb, node, gversion, t.type, t.covers);
            if (result == DNS_R_UNCHANGED) result = OMU_R_SUCCESS;
            check_result(result, "dns_db_deleterdataset(nsec/rrsig)");
            continue;
        }
        if (t.type == dns_rdatatype_rrsig && !present(t.covers)) {
            release();
            result = dns_db_deleterdataset(gdb, node, gversion, t.type, t.covers);
            if (result == DNS_R_UNCHANGED) result = OMU_R_SUCCESS;
            check_result(result, "dns_db_deleterdataset(rrsig)");
        }
    }
    return active;
}

// Finds the next name of the chain after the iterator's current one,
// leaving the iterator on it. Returns false when the zone is exhausted.
// `zonecut` (empty when none) is the last delegation seen; for NSEC3 a
// delegation becomes the new cut here, gets its DS from the child's set
// files with -g, and is passed over when opt-out leaves it out.
bool next_active(dns_dbiterator_t *dbiter, dns_name_t *nextname, dns_name_t *zonecut, bool nsec3,
                 bool do_add_ds) {
    omu_result_t result = dns_dbiterator_next(dbiter);
    while (result == OMU_R_SUCCESS) {
        dns_dbnode_t *nextnode = nullptr;
        check_current(dns_dbiterator_current(dbiter, &nextnode, nextname));
        bool skip = !active_node(dbiter, nextnode);
        if (!skip &&
            (!dns_name_issubdomain(nextname, gorigin) ||
             (dns_name_countlabels(zonecut) > 0 && dns_name_issubdomain(nextname, zonecut))))
            skip = true;
        if (!skip && nsec3) {
            dns_ttl_t nsttl = 0;
            if (delegation(nextname, nextnode, &nsttl)) {
                check_result(dns_name_copy(nextname, zonecut, nullptr), "dns_name_copy");
                if (do_add_ds && generateds) {
                    pause(dbiter);
                    add_ds(nextname, nextnode, nsttl);
                }
                if ((nsec3flags & DNS_NSEC3FLAG_OPTOUT) != 0 && !secure(nextname, nextnode))
                    skip = true;
            }
        }
        dns_db_detachnode(gdb, &nextnode);
        if (!skip) return true;
        result = dns_dbiterator_next(dbiter);
    }
    if (result != OMU_R_NOMORE)
        fatal("iterating through the database failed: %s", omu_result_totext(result));
    return false;
}

void delete_all_at(dns_dbnode_t *node, const char *label) {
    std::vector<std::pair<dns_rdatatype_t, dns_rdatatype_t>> types;
    dns_rdatasetiter_t *rdsiter = nullptr;
    check_result(dns_db_allrdatasets(gdb, node, gversion, 0, &rdsiter), "dns_db_allrdatasets()");
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    omu_result_t result;
    for (result = dns_rdatasetiter_first(rdsiter); result == OMU_R_SUCCESS;
         result = dns_rdatasetiter_next(rdsiter)) {
        dns_rdatasetiter_current(rdsiter, &rdataset);
        types.emplace_back(rdataset.type, rdataset.covers);
        dns_rdataset_disassociate(&rdataset);
    }
    dns_rdatasetiter_destroy(&rdsiter);
    for (auto &t : types) {
        result = dns_db_deleterdataset(gdb, node, gversion, t.first, t.second);
        if (result == DNS_R_UNCHANGED) result = OMU_R_SUCCESS;
        check_result(result, label);
    }
}

void delete_at_origin(dns_rdatatype_t type) {
    dns_dbnode_t *node = nullptr;
    check_result(dns_db_getoriginnode(gdb, &node), "dns_db_getoriginnode()");
    omu_result_t result = dns_db_deleterdataset(gdb, node, gversion, type, 0);
    if (result == DNS_R_UNCHANGED) result = OMU_R_SUCCESS;
    check_result(result, "dns_db_deleterdataset(nsec3param/rrsig)");
    result = dns_db_deleterdataset(gdb, node, gversion, dns_rdatatype_rrsig, type);
    if (result == DNS_R_UNCHANGED) result = OMU_R_SUCCESS;
    check_result(result, "dns_db_deleterdataset(nsec3param/rrsig)");
    dns_db_detachnode(gdb, &node);
}

// ---- NSEC3 ----

// One name of the NSEC3 walk, in walk order: a chain name (with its node),
// an empty non-terminal (no node), or the no-wildcard name of either (a
// speculative hash only).
struct chainname {
    std::string wire;             // lower-cased owner, uncompressed wire form
    dns_dbnode_t *node;           // the name's node, or null
    bool speculative;             // only its hash goes into the list
    unsigned char hash[HASHLEN];  // filled by the hashing threads
};

void wire_to_name(const std::string &wire, dns_name_t *name) {
    omu_region_t r = {reinterpret_cast<unsigned char *>(const_cast<char *>(wire.data())),
                      static_cast<unsigned int>(wire.size())};
    dns_name_fromregion(name, &r);
}

std::string name_to_wire(const dns_name_t *name) {
    omu_region_t r;
    dns_name_toregion(name, &r);
    return std::string(reinterpret_cast<const char *>(r.base), r.length);
}

void add_chainname(std::vector<chainname> &names, const dns_name_t *name, dns_dbnode_t *node,
                   bool speculative) {
    dns_fixedname_t flower;
    dns_name_t *lower = dns_fixedname_initname(&flower);
    check_result(dns_name_downcase(name, lower, nullptr), "dns_name_downcase");
    names.push_back({name_to_wire(lower), node, speculative, {}});
}

// Queues the hash of "*." + name when that wildcard does not exist.
void addnowildcardhash(std::vector<chainname> &names, const dns_name_t *name) {
    dns_fixedname_t fixed;
    dns_name_t *wild = dns_fixedname_initname(&fixed);
    omu_result_t result = dns_name_concatenate(dns_wildcardname, name, wild, nullptr);
    if (result == DNS_R_NAMETOOLONG) return;
    check_result(result, "addnowildcardhash: dns_name_concatenate()");
    dns_dbnode_t *node = nullptr;
    result = dns_db_findnode(gdb, wild, OMU_FALSE, &node);
    if (result == OMU_R_SUCCESS) {
        dns_db_detachnode(gdb, &node);
        return;
    }
    if (verbose) {
        char namestr[DNS_NAME_FORMATSIZE];
        dns_name_format(wild, namestr, sizeof(namestr));
        fprintf(stderr, "adding no-wildcardhash for %s\n", namestr);
    }
    add_chainname(names, wild, nullptr, true);
}

unsigned int worker_count(size_t items) {
    unsigned int n = ntasks > 0 ? static_cast<unsigned int>(ntasks) : 1;
    if (items < 1024) n = 1;
    return n;
}

// Runs fn(i) for every i below n, spread over the signer's worker count of
// threads in contiguous slices.
template <typename Fn>
void parallel_for(size_t n, Fn fn) {
    unsigned int nthreads = worker_count(n);
    if (nthreads <= 1) {
        for (size_t i = 0; i < n; i++) fn(i);
        return;
    }
    std::vector<std::thread> threads;
    size_t slice = (n + nthreads - 1) / nthreads;
    for (unsigned int t = 0; t < nthreads; t++) {
        size_t from = t * slice, to = std::min(n, from + slice);
        if (from >= to) break;
        threads.emplace_back([from, to, &fn] {
            for (size_t i = from; i < to; i++) fn(i);
        });
    }
    for (std::thread &th : threads) th.join();
}

void addnsec3param(const unsigned char *saltp, size_t saltlen, unsigned int iterations) {
    dns_rdata_nsec3param_t nsec3param;
    memset(&nsec3param, 0, sizeof(nsec3param));
    nsec3param.common.rdclass = gclass;
    nsec3param.common.rdtype = dns_rdatatype_nsec3param;
    OMU_LINK_INIT(&nsec3param.common, link);
    nsec3param.mctx = nullptr;
    nsec3param.flags = 0;
    nsec3param.hash =
        unknownalg ? static_cast<dns_hash_t>(UNKNOWNALG) : static_cast<dns_hash_t>(dns_hash_sha1);
    nsec3param.iterations = static_cast<dns_iterations_t>(iterations);
    nsec3param.salt_length = static_cast<omu_uint8_t>(saltlen);
    nsec3param.salt = const_cast<unsigned char *>(saltp);

    unsigned char nsec3parambuf[5 + 255 + 1];
    omu_buffer_t b;
    omu_buffer_init(&b, nsec3parambuf, sizeof(nsec3parambuf));
    dns_rdata_t rdata = DNS_RDATA_INIT;
    check_result(dns_rdata_fromstruct(&rdata, gclass, dns_rdatatype_nsec3param, &nsec3param, &b),
                 "dns_rdata_fromstruct()");
    dns_rdatalist_t rdatalist;
    dns_rdatalist_init(&rdatalist);
    rdatalist.rdclass = rdata.rdclass;
    rdatalist.type = rdata.type;
    rdatalist.ttl = 0;
    OMU_LIST_APPEND(rdatalist.rdata, &rdata, link);
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    check_result(dns_rdatalist_tordataset(&rdatalist, &rdataset), "dns_rdatalist_tordataset()");

    dns_dbnode_t *node = nullptr;
    check_result(dns_db_findnode(gdb, gorigin, OMU_TRUE, &node), "dns_db_find(gorigin)");
    omu_result_t result = dns_db_deleterdataset(gdb, node, gversion, dns_rdatatype_nsec3param, 0);
    if (result == DNS_R_UNCHANGED) result = OMU_R_SUCCESS;
    check_result(result, "dddnsec3param: dns_db_deleterdataset()");
    result = dns_db_addrdataset(gdb, node, gversion, 0, &rdataset, DNS_DBADD_MERGE, nullptr);
    if (result == DNS_R_UNCHANGED) result = OMU_R_SUCCESS;
    check_result(result, "addnsec3param: dns_db_addrdataset()");
    dns_rdataset_disassociate(&rdataset);
    dns_db_detachnode(gdb, &node);
}

constexpr char base32hex_digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";

// The NSEC3 owner of a raw hash: its base32hex text as one label under the
// origin, as dns_nsec3_hashname makes it, without hashing again.
void hash_to_owner(const unsigned char *hash, dns_name_t *owner, omu_buffer_t *target) {
    unsigned char label[1 + 32];
    label[0] = 32;
    for (unsigned int i = 0; i < 4; i++) {
        const unsigned char *p = hash + i * 5;
        uint64_t v = (static_cast<uint64_t>(p[0]) << 32) | (static_cast<uint64_t>(p[1]) << 24) |
                     (static_cast<uint64_t>(p[2]) << 16) | (static_cast<uint64_t>(p[3]) << 8) |
                     p[4];
        for (unsigned int j = 0; j < 8; j++)
            label[1 + i * 8 + j] =
                static_cast<unsigned char>(base32hex_digits[(v >> (35 - 5 * j)) & 31]);
    }
    dns_name_t prefix;
    dns_name_init(&prefix, nullptr);
    omu_region_t r = {label, sizeof(label)};
    dns_name_fromregion(&prefix, &r);
    check_result(dns_name_concatenate(&prefix, gorigin, owner, target),
                 "addnsec3: dns_nsec3_hashname()");
}

// The NSEC3 record of one chain name, without storing it.
std::vector<unsigned char> buildnsec3(const chainname &cn, const unsigned char *saltp,
                                      size_t saltlen, unsigned int iterations) {
    const unsigned char *next = hashlist_findnext(&hashlist, cn.hash);
    std::vector<unsigned char> buffer(DNS_NSEC3_BUFFERSIZE);
    dns_rdata_t rdata = DNS_RDATA_INIT;
    check_result(dns_nsec3_buildrdata(
                     gdb, gversion, cn.node,
                     unknownalg ? UNKNOWNALG : static_cast<unsigned int>(dns_hash_sha1), nsec3flags,
                     iterations, saltp, saltlen, next, HASHLEN, buffer.data(), &rdata),
                 "addnsec3: dns_nsec3_buildrdata()");
    return std::vector<unsigned char>(rdata.data, rdata.data + rdata.length);
}

void addnsec3(const chainname &cn, const std::vector<unsigned char> &record, dns_ttl_t ttl) {
    unsigned char ownerbuf[DNS_NAME_MAXWIRE];
    omu_buffer_t ob;
    omu_buffer_init(&ob, ownerbuf, sizeof(ownerbuf));
    dns_name_t owner;
    dns_name_init(&owner, nullptr);
    hash_to_owner(cn.hash, &owner, &ob);
    dns_dbnode_t *node = nullptr;
    check_result(dns_db_findnsec3node(gdb, &owner, OMU_TRUE, &node), "addnsec3: dns_db_findnode()");
    store(node, dns_rdatatype_nsec3, record, ttl, "addnsec3: dns_db_addrdataset()");
    dns_db_detachnode(gdb, &node);
}

// Removes the NSEC3 records of one NSEC3 name that the new chain does not
// have: another hash, or other parameters.
void nsec3clean(dns_name_t *name, dns_dbnode_t *node, unsigned int hashalg, unsigned int iterations,
                const unsigned char *saltp, size_t saltlen) {
    dns_label_t label;
    dns_name_getlabel(name, 0, &label);
    if (label.length < 1) return;
    omu_region_t source = {label.base + 1, label.length - 1};
    unsigned char hashbuf[155];
    omu_buffer_t target;
    omu_buffer_init(&target, hashbuf, sizeof(hashbuf));
    if (omu_base32hex_decoderegion(&source, &target) != OMU_R_SUCCESS) return;
    bool exists = false;
    if (omu_buffer_usedlength(&target) == HASHLEN) {
        hashentry key;
        memcpy(key.b, hashbuf, HASHLEN);
        key.b[HASHLEN] = 0;
        exists = hashlist_exists(&hashlist, key);
    }

    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    omu_result_t result =
        dns_db_findrdataset(gdb, node, gversion, dns_rdatatype_nsec3, 0, 0, &rdataset, nullptr);
    if (result != OMU_R_SUCCESS) return;

    std::vector<std::vector<unsigned char>> stale;
    for (result = dns_rdataset_first(&rdataset); result == OMU_R_SUCCESS;
         result = dns_rdataset_next(&rdataset)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(&rdataset, &rdata);
        dns_rdata_nsec3_t nsec3;
        check_result(dns_rdata_tostruct(&rdata, &nsec3, nullptr), "dns_rdata_tostruct");
        unsigned int wanthash = unknownalg ? UNKNOWNALG : hashalg;
        if (exists && nsec3.hash == wanthash && nsec3.iterations == iterations &&
            nsec3.salt_length == saltlen && memcmp(nsec3.salt, saltp, saltlen) == 0)
            continue;
        stale.emplace_back(rdata.data, rdata.data + rdata.length);
    }
    check_result(result == OMU_R_NOMORE ? OMU_R_SUCCESS : result, "dns_rdataset_first/next");
    dns_ttl_t ttl = rdataset.ttl;
    dns_rdataclass_t rdclass = rdataset.rdclass;
    dns_rdataset_disassociate(&rdataset);
    if (stale.empty()) return;

    for (auto &bytes : stale) {
        onerecord del(rdclass, dns_rdatatype_nsec3, bytes.data(), bytes.size(), ttl);
        result = dns_db_subtractrdataset(gdb, node, gversion, &del.rdataset, 0, nullptr);
        if (result == DNS_R_NXRRSET || result == DNS_R_UNCHANGED) result = OMU_R_SUCCESS;
        check_result(result, "dns_db_subtractrdataset(NSEC3)");
    }
    result = dns_db_deleterdataset(gdb, node, gversion, dns_rdatatype_rrsig, dns_rdatatype_nsec3);
    if (result == DNS_R_UNCHANGED) result = OMU_R_SUCCESS;
    check_result(result, "dns_db_deleterdataset(RRSIG(NSEC3))");
}

}  // namespace

void set_nsec3params(omu_boolean_t update, omu_boolean_t set_salt, omu_boolean_t set_optout,
                     omu_boolean_t set_iter) {
    dns_hash_t hashalg = 0;
    omu_uint8_t flags = 0;
    omu_uint16_t iter = 0;
    unsigned char orig_salt[256];
    size_t orig_saltlen = sizeof(orig_salt);
    omu_result_t result =
        dns_db_getnsec3parameters(gdb, gversion, &hashalg, &flags, &iter, orig_salt, &orig_saltlen);
    if (result != OMU_R_SUCCESS) return;

    nsec_datatype = dns_rdatatype_nsec3;
    if (!update && set_salt) {
        if (salt_length != orig_saltlen || memcmp(salt, orig_salt, salt_length) != 0)
            fatal("An NSEC3 chain exists with a different salt. Use -u to update it.");
    } else if (!set_salt) {
        salt_length = orig_saltlen;
        memcpy(salt, orig_salt, orig_saltlen);
    }
    if (!update && set_iter) {
        if (nsec3iter != iter)
            fatal("An NSEC3 chain exists with different iterations. Use -u to update it.");
    } else if (!set_iter) {
        nsec3iter = iter;
    }

    // The opt-out flag lives in the NSEC3 records: read it at the
    // origin's NSEC3 name of the existing chain.
    dns_fixedname_t fname;
    check_result(dns_nsec3_hashname(&fname, nullptr, nullptr, gorigin, gorigin, hashalg, iter,
                                    orig_salt, orig_saltlen),
                 "dns_nsec3_hashname");
    dns_dbnode_t *node = nullptr;
    result = dns_db_findnsec3node(gdb, dns_fixedname_name(&fname), OMU_FALSE, &node);
    if (result != OMU_R_SUCCESS) return;
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    result =
        dns_db_findrdataset(gdb, node, gversion, dns_rdatatype_nsec3, 0, 0, &rdataset, nullptr);
    if (result != OMU_R_SUCCESS) {
        dns_db_detachnode(gdb, &node);
        return;
    }
    check_result(dns_rdataset_first(&rdataset), "dns_rdataset_first");
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(&rdataset, &rdata);
    dns_rdata_nsec3_t nsec3;
    check_result(dns_rdata_tostruct(&rdata, &nsec3, nullptr), "dns_rdata_tostruct");
    if (!update && set_optout) {
        if (nsec3flags != nsec3.flags) {
            bool optout = (nsec3.flags & DNS_NSEC3FLAG_OPTOUT) != 0;
            fatal("An NSEC3 chain exists with%s OPTOUT. Use -u -%s to %s it.", optout ? "" : "out",
                  optout ? "AA" : "A", optout ? "clear" : "set");
        }
    } else if (!set_optout) {
        nsec3flags = nsec3.flags;
    }
    dns_rdataset_disassociate(&rdataset);
    dns_db_detachnode(gdb, &node);
}

void nsecify(void) {
    // Any NSEC3 chain goes: its names and the apex NSEC3PARAM.
    dns_dbiterator_t *dbiter = nullptr;
    check_result(dns_db_createiterator(gdb, DNS_DB_NSEC3ONLY, &dbiter), "dns_db_createiterator()");
    dns_fixedname_t fname;
    dns_name_t *name = dns_fixedname_initname(&fname);
    omu_result_t result;
    for (result = dns_dbiterator_first(dbiter); result == OMU_R_SUCCESS;
         result = dns_dbiterator_next(dbiter)) {
        dns_dbnode_t *node = nullptr;
        check_current(dns_dbiterator_current(dbiter, &node, name));
        pause(dbiter);
        delete_all_at(node, "dns_db_deleterdataset(nsec3param/rrsig)");
        dns_db_detachnode(gdb, &node);
    }
    dns_dbiterator_destroy(&dbiter);
    delete_at_origin(dns_rdatatype_nsec3param);

    check_result(dns_db_createiterator(gdb, DNS_DB_NONSEC3, &dbiter), "dns_db_createiterator()");
    dns_fixedname_t fnext, fcut;
    dns_name_t *nextname = dns_fixedname_initname(&fnext);
    dns_name_t *zonecut = dns_fixedname_initname(&fcut);
    result = dns_dbiterator_first(dbiter);
    check_result(result, "dns_dbiterator_first()");
    // The walk links the names; the records are built afterwards, on all
    // workers, each into its own node.
    struct link {
        dns_dbnode_t *node;
        std::string next;
    };
    std::vector<link> links;
    bool done = false;
    while (!done) {
        dns_dbnode_t *node = nullptr;
        check_current(dns_dbiterator_current(dbiter, &node, name));
        dns_ttl_t nsttl = 0;
        if (delegation(name, node, &nsttl)) {
            check_result(dns_name_copy(name, zonecut, nullptr), "dns_name_copy");
            if (generateds) {
                pause(dbiter);
                add_ds(name, node, nsttl);
            }
        }
        if (!next_active(dbiter, nextname, zonecut, false, false)) {
            check_result(dns_name_copy(gorigin, nextname, nullptr), "dns_name_copy");
            done = true;
        }
        links.push_back({node, name_to_wire(nextname)});
    }
    pause(dbiter);
    dns_dbiterator_destroy(&dbiter);
    // The type bitmaps are read on all workers; the records are stored in
    // walk order by this thread alone, since each store takes the tree's
    // write lock and a crowd of writers only queues on it.
    std::vector<std::vector<unsigned char>> records(links.size());
    parallel_for(links.size(), [&](size_t i) {
        dns_name_t next;
        dns_name_init(&next, nullptr);
        wire_to_name(links[i].next, &next);
        std::vector<unsigned char> buffer(DNS_NSEC_BUFFERSIZE);
        dns_rdata_t rdata = DNS_RDATA_INIT;
        check_result(
            dns_nsec_buildrdata(gdb, gversion, links[i].node, &next, buffer.data(), &rdata),
            "dns_nsec_build()");
        records[i].assign(rdata.data, rdata.data + rdata.length);
    });
    for (size_t i = 0; i < links.size(); i++)
        store(links[i].node, dns_rdatatype_nsec, records[i], zone_soa_min_ttl, "dns_nsec_build()");
    for (link &l : links) dns_db_detachnode(gdb, &l.node);
}

void nsec3ify(unsigned int hashalg, unsigned int iterations, const unsigned char *saltp,
              size_t saltlen) {
    // The origin's NSEC records go (the others go in active_node).
    {
        dns_dbnode_t *node = nullptr;
        check_result(dns_db_getoriginnode(gdb, &node), "dns_db_getoriginnode()");
        dns_rdataset_t rdataset;
        dns_rdataset_init(&rdataset);
        omu_result_t result =
            dns_db_findrdataset(gdb, node, gversion, dns_rdatatype_nsec, 0, 0, &rdataset, nullptr);
        if (result == OMU_R_SUCCESS) {
            dns_rdataset_disassociate(&rdataset);
            if (!update_chain) fatal("Zone contains NSEC records.  Use -u to update to NSEC3.");
            result = dns_db_deleterdataset(gdb, node, gversion, dns_rdatatype_nsec, 0);
            check_result(result, "dns_db_deleterdataset()");
            result =
                dns_db_deleterdataset(gdb, node, gversion, dns_rdatatype_rrsig, dns_rdatatype_nsec);
            if (result == DNS_R_UNCHANGED) result = OMU_R_SUCCESS;
            check_result(result, "dns_db_deleterdataset()");
        }
        dns_db_detachnode(gdb, &node);
    }

    // The walk: every chain name, its empty non-terminals and the
    // no-wildcard names, in walk order.
    std::vector<chainname> names;
    names.reserve(static_cast<size_t>(dns_db_nodecount(gdb)) * 2);
    dns_dbiterator_t *dbiter = nullptr;
    check_result(dns_db_createiterator(gdb, DNS_DB_NONSEC3, &dbiter), "dns_db_createiterator()");
    dns_fixedname_t fname, fnext, fcut, fent;
    dns_name_t *name = dns_fixedname_initname(&fname);
    dns_name_t *nextname = dns_fixedname_initname(&fnext);
    dns_name_t *zonecut = dns_fixedname_initname(&fcut);
    dns_name_t *ent = dns_fixedname_initname(&fent);
    check_result(dns_dbiterator_first(dbiter), "dns_dbiterator_first()");
    bool done = false;
    while (!done) {
        dns_dbnode_t *node = nullptr;
        check_current(dns_dbiterator_current(dbiter, &node, name));
        if (!next_active(dbiter, nextname, zonecut, true, true)) {
            check_result(dns_name_copy(gorigin, nextname, nullptr), "dns_name_copy");
            done = true;
        }
        // The wildcard lookups below go through the tree the iterator
        // holds.
        pause(dbiter);
        add_chainname(names, name, node, false);
        addnowildcardhash(names, name);
        if (!done) {
            int order;
            unsigned int nlabels;
            (void)dns_name_fullcompare(name, nextname, &order, &nlabels);
            unsigned int count = dns_name_countlabels(nextname);
            while (count > nlabels + 1) {
                count--;
                dns_name_split(nextname, count, nullptr, ent);
                add_chainname(names, ent, nullptr, false);
                addnowildcardhash(names, ent);
            }
        }
    }
    pause(dbiter);
    dns_dbiterator_destroy(&dbiter);

    // Every hash once, on all workers.
    parallel_for(names.size(), [&](size_t i) {
        chainname &cn = names[i];
        int len = omu_iterated_hash(cn.hash, hashalg, static_cast<int>(iterations), saltp,
                                    static_cast<int>(saltlen),
                                    reinterpret_cast<const unsigned char *>(cn.wire.data()),
                                    static_cast<int>(cn.wire.size()));
        INSIST(len == static_cast<int>(HASHLEN));
    });
    hashlist.entries.reserve(names.size());
    for (const chainname &cn : names) {
        hashentry e;
        memcpy(e.b, cn.hash, HASHLEN);
        e.b[HASHLEN] = cn.speculative ? 1 : 0;
        hashlist.entries.push_back(e);
        if (verbose) {
            dns_name_t n;
            dns_name_init(&n, nullptr);
            wire_to_name(cn.wire, &n);
            char namestr[DNS_NAME_FORMATSIZE];
            dns_name_format(&n, namestr, sizeof(namestr));
            for (unsigned int i = 0; i < HASHLEN; i++) fprintf(stderr, "%02x", cn.hash[i]);
            fprintf(stderr, " %s\n", namestr);
        }
    }
    hashlist_sort(&hashlist);
    if (hashlist_hasdup(&hashlist)) fatal("Duplicate hash detected. Pick a different salt.");

    addnsec3param(saltp, saltlen, iterations);

    // Stale NSEC3 records of an earlier chain.
    check_result(dns_db_createiterator(gdb, DNS_DB_NSEC3ONLY, &dbiter), "dns_db_createiterator()");
    omu_result_t result;
    for (result = dns_dbiterator_first(dbiter); result == OMU_R_SUCCESS;
         result = dns_dbiterator_next(dbiter)) {
        dns_dbnode_t *node = nullptr;
        check_current(dns_dbiterator_current(dbiter, &node, name));
        pause(dbiter);
        nsec3clean(name, node, hashalg, iterations, saltp, saltlen);
        dns_db_detachnode(gdb, &node);
    }
    if (result != OMU_R_NOMORE)
        fatal("iterating through the database failed: %s", omu_result_totext(result));
    dns_dbiterator_destroy(&dbiter);

    // The chain: each real name's record goes to its own NSEC3 node.
    std::vector<const chainname *> chain;
    chain.reserve(names.size());
    for (const chainname &cn : names)
        if (!cn.speculative) chain.push_back(&cn);
    // Built on all workers, stored by this thread (see nsecify).
    std::vector<std::vector<unsigned char>> records(chain.size());
    parallel_for(chain.size(),
                 [&](size_t i) { records[i] = buildnsec3(*chain[i], saltp, saltlen, iterations); });
    for (size_t i = 0; i < chain.size(); i++) addnsec3(*chain[i], records[i], zone_soa_min_ttl);
    for (chainname &cn : names)
        if (cn.node != nullptr) dns_db_detachnode(gdb, &cn.node);
}
