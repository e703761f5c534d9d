// Answer construction: placing record sets in the reply without
// duplicates, the view's ordering, additional address data from zones, the
// cache or referral glue, the SOA and NS sets of the authority section, the
// CNAME a DNAME synthesises, and the leaked private-reverse warning.
#include <cstring>

#include <dns/acache.h>
#include <dns/dnssec.h>
#include <dns/ncache.h>
#include <dns/resolver.h>
#include <dst/dst.h>
#include <dns/order.h>
#include <dns/rbtdb.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/soa.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zt.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/task.h>

#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>

#include "query_p.h"

static omu_result_t query_addadditional(void *arg, dns_name_t *name, dns_rdatatype_t qtype);
static omu_result_t query_addadditional2(void *arg, dns_name_t *name, dns_rdatatype_t qtype);

// The argument of the cached additional-data path: the client and the set
// whose additional data is being added.
struct client_additionalctx_t {
    ns_client_t *client;
    dns_rdataset_t *rdataset;
};

// ---------------------------------------------------------------------------
// Placing sets

// Appends the set to the name's list with the view's order for it.
static void query_placeset(ns_client_t *client, dns_name_t *fname, dns_rdataset_t *rdataset) {
    OMU_LIST_APPEND(fname->list, rdataset, link);
    if (client->view->order != nullptr)
        rdataset->attributes |= dns_order_find(client->view->order, fname, rdataset->type,
                                               rdataset->rdclass);
    rdataset->attributes |= DNS_RDATASETATTR_LOADORDER;
}

// The additional data of a set just placed.
static void query_addadditionaldata(ns_client_t *client, dns_rdataset_t *rdataset) {
    if (q_attr(client, NS_QUERYATTR_NOADDITIONAL)) return;
    // Failures of additional data never fail the answer. Without an
    // additional-section cache the cached path would only miss, so the
    // plain one serves directly.
    if (client->view->acache != nullptr) {
        client_additionalctx_t ctx{client, rdataset};
        (void)dns_rdataset_additionaldata(rdataset, query_addadditional2, &ctx);
    } else {
        (void)dns_rdataset_additionaldata(rdataset, query_addadditional, client);
    }
}

dns_name_t *query_heldin(dns_message_t *msg, dns_section_t section, const dns_name_t *name) {
    return dns__message_findin<false>(&msg->sections[section], name);
}

void query_findheld(dns_message_t *msg, const dns_name_t *name, query_heldnames *held) {
    for (unsigned int i = 0; i < 3; i++)
        held->names[i] = query_heldin(msg, DNS_SECTION_ANSWER + i, name);
}

// The set of `type` covering `covers` under a message's name, searched as
// dns_message_findtype searches (the last placed first), or null.
static dns_rdataset_t *heldset(const dns_name_t *name, dns_rdatatype_t type,
                               dns_rdatatype_t covers) {
    for (dns_rdataset_t *curr = OMU_LIST_TAIL(name->list); curr != nullptr;
         curr = OMU_LIST_PREV(curr, link))
        if (curr->type == type && curr->covers == covers) return curr;
    return nullptr;
}

bool query_heldtype(const query_heldnames *held, const dns_name_t *name, dns_rdatatype_t type,
                    dns_name_t **mnamep) {
    for (unsigned int i = 0; i < 3; i++) {
        dns_name_t *mname = held->names[i];
        if (mname == nullptr) continue;
        if (heldset(mname, type, 0) != nullptr) return true;
        // The additional section's name of that owner, to place the set
        // under.
        if (i == 2 && mname != name && mnamep != nullptr) *mnamep = mname;
    }
    return false;
}

// Places the set, and its signatures, under the name in `section` unless
// the message holds it there already (a name from `dbuf` is kept or given
// back); additional(rdataset) adds the set's additional data once it is
// placed, before the signatures.
template <class Additional>
static void placerrset(ns_client_t *client, dns_name_t **namep, dns_rdataset_t **rdatasetp,
                       dns_rdataset_t **sigrdatasetp, omu_buffer_t *dbuf, dns_section_t section,
                       Additional &&additional) {
    dns_name_t *name = *namep;
    dns_rdataset_t *rdataset = *rdatasetp;
    dns_rdataset_t *sigrdataset = sigrdatasetp != nullptr ? *sigrdatasetp : nullptr;
    dns_name_t *mname = query_heldin(client->message, section, name);
    if (mname != nullptr && heldset(mname, rdataset->type, rdataset->covers) != nullptr) {
        // Already there: nothing is added.
        if (dbuf != nullptr) query_releasename(client, namep);
        return;
    }
    if (mname == nullptr) {
        if (dbuf != nullptr) query_keepname(client, name, dbuf);
        dns_message_addname(client->message, name, section);
        *namep = nullptr;
        mname = name;
    } else {
        if (dbuf != nullptr) query_releasename(client, namep);
    }
    if (rdataset->trust != dns_trust_secure &&
        (section == DNS_SECTION_ANSWER || section == DNS_SECTION_AUTHORITY))
        client->query.attributes &= ~NS_QUERYATTR_SECURE;
    query_placeset(client, mname, rdataset);
    additional(rdataset);
    *rdatasetp = nullptr;
    if (sigrdataset != nullptr && dns_rdataset_isassociated(sigrdataset)) {
        OMU_LIST_APPEND(mname->list, sigrdataset, link);
        *sigrdatasetp = nullptr;
    }
}

void query_addrrset(ns_client_t *client, dns_name_t **namep, dns_rdataset_t **rdatasetp,
                    dns_rdataset_t **sigrdatasetp, omu_buffer_t *dbuf, dns_section_t section) {
    placerrset(client, namep, rdatasetp, sigrdatasetp, dbuf, section,
               [client](dns_rdataset_t *rdataset) { query_addadditionaldata(client, rdataset); });
}

// Whether the answer, authority or additional section holds `name` with
// a set of `type`; when only the additional section holds the name (as
// another name than `name`), *mnamep is set to it.
static bool query_isduplicate(ns_client_t *client, dns_name_t *name, dns_rdatatype_t type,
                              dns_name_t **mnamep) {
    query_heldnames held;
    query_findheld(client->message, name, &held);
    return query_heldtype(&held, name, type, mnamep);
}

// ---------------------------------------------------------------------------
// Local validation of cache data
//
// Cache data still pending validation, or glue, may be shown to a client
// that wants DNSSEC only once one of its signatures verifies with a secure
// DNSKEY of the signer held in the same database.

static bool get_key(ns_client_t *client, dns_db_t *db, const dns_rdata_rrsig_t *sig,
                    dns_rdataset_t *keyrdataset, dst_key_t **keyp) {
    if (!dns_rdataset_isassociated(keyrdataset)) {
        dns_dbnode_t *node = nullptr;
        dns_fixedname_t fixed;
        dns_fixedname_init(&fixed);
        omu_result_t result =
            dns_db_find(db, &sig->signer, nullptr, dns_rdatatype_dnskey, 0, client->now, &node,
                        dns_fixedname_name(&fixed), keyrdataset, nullptr);
        if (node != nullptr) dns_db_detachnode(db, &node);
        if (result != OMU_R_SUCCESS || keyrdataset->trust != dns_trust_secure) return false;
        result = dns_rdataset_first(keyrdataset);
        if (result != OMU_R_SUCCESS) return false;
    } else if (dns_rdataset_next(keyrdataset) != OMU_R_SUCCESS) {
        return false;
    }
    do {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(keyrdataset, &rdata);
        omu_region_t r;
        dns_rdata_toregion(&rdata, &r);
        omu_buffer_t b;
        omu_buffer_init(&b, r.base, r.length);
        omu_buffer_add(&b, r.length);
        dst_key_t *key = nullptr;
        if (dst_key_fromdns(&sig->signer, rdata.rdclass, &b, client->mctx, &key) ==
            OMU_R_SUCCESS) {
            if (dst_key_alg(key) == sig->algorithm && dst_key_id(key) == sig->keyid &&
                dst_key_iszonekey(key)) {
                *keyp = key;
                return true;
            }
            dst_key_free(&key);
        }
    } while (dns_rdataset_next(keyrdataset) == OMU_R_SUCCESS);
    return false;
}

static bool verify(ns_client_t *client, dst_key_t *key, dns_name_t *name,
                   dns_rdataset_t *rdataset, dns_rdata_t *rdata) {
    bool ignore = false;
    for (;;) {
        omu_result_t result = dns_dnssec_verify2(name, rdataset, key, ignore, client->mctx,
                                                 rdata, nullptr);
        if (result == DNS_R_SIGEXPIRED && client->view->acceptexpired && !ignore) {
            ignore = true;
            continue;
        }
        return result == OMU_R_SUCCESS || result == DNS_R_FROMWILDCARD;
    }
}

static void mark_secure(ns_client_t *client, dns_db_t *db, dns_name_t *name,
                        const dns_rdata_rrsig_t *sig, dns_rdataset_t *rdataset,
                        dns_rdataset_t *sigrdataset) {
    rdataset->trust = dns_trust_secure;
    sigrdataset->trust = dns_trust_secure;
    if (rdataset->ttl > sig->originalttl) rdataset->ttl = sig->originalttl;
    if (sigrdataset->ttl > sig->originalttl) sigrdataset->ttl = sig->originalttl;
    dns_ttl_t ttl = rdataset->ttl < sigrdataset->ttl ? rdataset->ttl : sigrdataset->ttl;
    rdataset->ttl = ttl;
    sigrdataset->ttl = ttl;
    dns_dbnode_t *node = nullptr;
    if (dns_db_findnode(db, name, OMU_TRUE, &node) != OMU_R_SUCCESS) return;
    // Failures only leave the cache as it was.
    (void)dns_db_addrdataset(db, node, nullptr, client->now, rdataset, 0, nullptr);
    (void)dns_db_addrdataset(db, node, nullptr, client->now, sigrdataset, 0, nullptr);
    dns_db_detachnode(db, &node);
}

static bool validate(ns_client_t *client, dns_db_t *db, dns_name_t *name,
                     dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
    if (sigrdataset == nullptr || !dns_rdataset_isassociated(sigrdataset)) return false;
    for (omu_result_t result = dns_rdataset_first(sigrdataset); result == OMU_R_SUCCESS;
         result = dns_rdataset_next(sigrdataset)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(sigrdataset, &rdata);
        dns_rdata_rrsig_t sig;
        if (dns_rdata_tostruct(&rdata, &sig, nullptr) != OMU_R_SUCCESS) continue;
        if (client->view->resolver != nullptr &&
            !dns_resolver_algorithm_supported(client->view->resolver, name, sig.algorithm))
            continue;
        if (!dns_name_issubdomain(name, &sig.signer)) continue;
        dns_rdataset_t keyrdataset;
        dns_rdataset_init(&keyrdataset);
        bool done = false;
        dst_key_t *key = nullptr;
        while (!done && get_key(client, db, &sig, &keyrdataset, &key)) {
            if (verify(client, key, name, rdataset, &rdata)) {
                mark_secure(client, db, name, &sig, rdataset, sigrdataset);
                done = true;
            }
            dst_key_free(&key);
        }
        if (dns_rdataset_isassociated(&keyrdataset)) dns_rdataset_disassociate(&keyrdataset);
        if (done) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Additional data
//
// One path serves every request: zones first, then the cache, then the
// glue of the referral being built. Address sets of zones are not kept in a
// per-view additional-section cache here; each request reads them from the
// database version it already holds.

namespace {
// The zone lookups of additional names (the zone's name servers', a mail
// exchanger's) repeat from one answer to the next. Each worker keeps, for
// the one database version it last read them from, the node each such name
// led to, and hands out that node instead of searching the tree again: only
// lookups of the answer's own zone and version, by type "any" (the address
// sets are then read from the node), that found the name itself. The
// node's A and AAAA sets read in that version are kept beside it and
// cloned into later answers (a clone is a copy and a pin; a lookup of the
// node's set list costs ten times that). It holds the database, the version
// (so that the pointer can name no other), the nodes and the sets, and lets
// go of them when a request reads another version and whenever the worker
// runs out of work.
//
// The names a zone's answers point to follow the popularity of the names
// asked for: a few are wanted all the time, many now and then. The entries
// form a table of two-way sets indexed by a hash of the name and the
// lookup's options, so that a lookup compares at most two names; a new
// name takes the set's free way, else the way used longer ago. An entry
// used by the request under way (its node lent, its bytes in the message,
// its place noted by a walk being recorded) is never given up: each
// request starts a new turn (query_expirememos), and an entry is stamped
// with the turn of its last use.
unsigned int namehash(const dns_name_t *name, unsigned int options);
struct glue_memo {
    static constexpr unsigned int kWays = 2;
    static constexpr unsigned int kSets = 32;
    static constexpr unsigned int kEntries = kWays * kSets;
    // What the node's A and AAAA lookups gave, kept per type once read,
    // with or without signatures as the client asked: the result and, for
    // a set of one record, the set. A set of several records is read again
    // each time, as the database turns its start with every hand-out.
    struct addrset {
        bool kept;
        bool withsigs;
        omu_result_t result;
        dns_rdataset_t set, sigs;
    };
    struct entry {
        bool used;
        unsigned int hash;  // namehash() of name and options
        omu_uint64_t turn;  // the request that used it last
        dns_fixedname_t name, found;
        unsigned int options;
        // What the lookup gave: the name itself, glue below a delegation
        // (with the node), or the delegation above a lookup that allows no
        // glue (without: the caller goes on to the glue's own lookup).
        omu_result_t result;
        dns_dbnode_t *node;
        addrset addrs[2];
        // The kept lookup of type i into rdataset (and sigrdataset when
        // given); false when nothing fitting is kept.
        bool findaddr(unsigned int i, dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset,
                      omu_result_t *resultp) {
            addrset &k = addrs[i];
            if (!k.kept || k.withsigs != (sigrdataset != nullptr)) return false;
            if (dns_rdataset_isassociated(&k.set)) dns_rdataset_clone(&k.set, rdataset);
            if (sigrdataset != nullptr && dns_rdataset_isassociated(&k.sigs))
                dns_rdataset_clone(&k.sigs, sigrdataset);
            *resultp = k.result;
            return true;
        }
        void storeaddr(unsigned int i, dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset,
                       omu_result_t result) {
            addrset &k = addrs[i];
            if (k.kept) return;
            const bool associated = dns_rdataset_isassociated(rdataset);
            if (result == OMU_R_SUCCESS && (!associated || dns_rdataset_count(rdataset) != 1))
                return;
            k.withsigs = sigrdataset != nullptr;
            k.result = result;
            if (associated) dns_rdataset_clone(rdataset, &k.set);
            if (sigrdataset != nullptr && dns_rdataset_isassociated(sigrdataset))
                dns_rdataset_clone(sigrdataset, &k.sigs);
            k.kept = true;
        }
        void dropaddrs() {
            for (addrset &k : addrs) {
                if (dns_rdataset_isassociated(&k.set)) dns_rdataset_disassociate(&k.set);
                if (dns_rdataset_isassociated(&k.sigs)) dns_rdataset_disassociate(&k.sigs);
                k.kept = false;
            }
        }
    };
    // The origin's SOA and NS sets of that version, as the authority
    // section takes them, with their signatures when they were asked for.
    // Each clone starts one record on from the one before (counted by
    // `uses`), as each of the database's own hand-outs does, so that a set
    // of several records still goes out in turn.
    struct originset {
        dns_rdatatype_t type;
        bool withsigs;
        unsigned int uses;
        dns_rdataset_t set, sigs;
    };
    // What the walk of the origin's NS set added in that version, per
    // wish for signatures: the entries of the set's names in the order of
    // its records, each found in the answer's zone with both address
    // lookups kept, for lookups made with `options`. An answer of the zone
    // then places those entries' sets instead of walking the set again.
    struct nswalk {
        bool kept;
        unsigned int options;
        unsigned int n;
        unsigned char idx[kEntries];
    };
    // The same for a referral's delegation NS set, by the delegation's
    // owner: each name's lookup in the answer's zone ended at the
    // delegation and its glue's entry served the address lookups; and for
    // an answer's MX set, by its owner and type, each exchange found in the
    // answer's zone as the origin's name servers are. Kept in two-way sets
    // by a hash of the owner, as the entries are, the answers' apart from
    // the referrals' so that neither kind pushes the other out.
    struct refwalk {
        unsigned int hash;  // namehash() of owner and sigs
        omu_uint64_t turn;  // the request that used it last
        dns_fixedname_t owner;
        dns_rdatatype_t type;
        bool sigs;
        nswalk walk;
    };
    static constexpr unsigned int kRefSets = 16;
    static constexpr unsigned int kReferrals = kWays * kRefSets;
    dns_db_t *db = nullptr;
    dns_dbversion_t *version = nullptr;
    unsigned int n = 0, norigin = 0;  // entries in use, origin sets kept
    omu_uint64_t turn = 0;            // counts the requests begun
    entry entries[kEntries] = {};
    originset origin[2];
    nswalk walks[2] = {};
    refwalk referrals[kReferrals] = {};
    refwalk answers[kReferrals] = {};
    // The table of walks of `type` sets.
    refwalk *walktable(dns_rdatatype_t type) {
        return type == dns_rdatatype_ns ? referrals : answers;
    }

    // The kept walk for (d, v), signatures as `sigs` says and `options`.
    const nswalk *findwalk(const dns_db_t *d, const dns_dbversion_t *v, bool sigs,
                           unsigned int options) {
        if (!keyed(d, v)) return nullptr;
        const nswalk &w = walks[sigs ? 1 : 0];
        if (!w.kept || w.options != options) return nullptr;
        touch(w);
        return &w;
    }
    // Marks the entries of a walk given out as used by this request: the
    // names placed from it point at their bytes until the answer is sent.
    void touch(const nswalk &w) {
        for (unsigned int k = 0; k < w.n; k++) entries[w.idx[k]].turn = turn;
    }
    // Gives up entry i: its node and sets, and every kept walk that places
    // it.
    void evict(unsigned int i) {
        entry &e = entries[i];
        e.dropaddrs();
        if (e.node != nullptr) dns_db_detachnode(db, &e.node);
        e.used = false;
        n--;
        auto drop = [i](nswalk &w) {
            for (unsigned int k = 0; k < w.n && w.kept; k++)
                if (w.idx[k] == i) w.kept = false;
        };
        for (nswalk &w : walks) drop(w);
        for (refwalk &r : referrals) drop(r.walk);
        for (refwalk &r : answers) drop(r.walk);
    }

    // The kept walk of the `type` set at `owner` (a delegation's NS set, an
    // answer's MX set) for (d, v).
    const nswalk *findreferral(const dns_db_t *d, const dns_dbversion_t *v,
                               const dns_name_t *owner, dns_rdatatype_t type, bool sigs,
                               unsigned int options) {
        if (!keyed(d, v)) return nullptr;
        const unsigned int h = namehash(owner, sigs ? 1 : 0);
        refwalk *set = &walktable(type)[(h % kRefSets) * kWays];
        for (unsigned int i = 0; i < kWays; i++) {
            refwalk &r = set[i];
            if (r.walk.kept && r.hash == h && r.type == type && r.sigs == sigs &&
                r.walk.options == options &&
                dns_name_equal(dns_fixedname_name(&r.owner), owner)) {
                r.turn = turn;
                touch(r.walk);
                return &r.walk;
            }
        }
        return nullptr;
    }
    // Keeps `w` as the walk of the `type` set at `owner`, in the set's way
    // not in use or used longer ago (unless this request uses it).
    void storereferral(const dns_name_t *owner, dns_rdatatype_t type, bool sigs,
                       const nswalk &w) {
        const unsigned int h = namehash(owner, sigs ? 1 : 0);
        refwalk *set = &walktable(type)[(h % kRefSets) * kWays];
        unsigned int i = 0;
        for (unsigned int k = 1; k < kWays && set[i].walk.kept; k++)
            if (!set[k].walk.kept || set[k].turn < set[i].turn) i = k;
        refwalk &r = set[i];
        if (r.walk.kept && r.turn == turn) return;
        r.walk.kept = false;
        dns_fixedname_init(&r.owner);
        if (dns_name_copy(owner, dns_fixedname_name(&r.owner), nullptr) != OMU_R_SUCCESS) return;
        r.hash = h;
        r.turn = turn;
        r.type = type;
        r.sigs = sigs;
        r.walk = w;
    }

    void release() {
        walks[0].kept = walks[1].kept = false;
        for (refwalk &r : referrals) r.walk.kept = false;
        for (refwalk &r : answers) r.walk.kept = false;
        for (unsigned int i = 0; i < kEntries && n > 0; i++) {
            entry &e = entries[i];
            if (!e.used) continue;
            e.dropaddrs();
            if (e.node != nullptr) dns_db_detachnode(db, &e.node);
            e.used = false;
            n--;
        }
        for (unsigned int i = 0; i < norigin; i++) {
            dns_rdataset_disassociate(&origin[i].set);
            if (dns_rdataset_isassociated(&origin[i].sigs))
                dns_rdataset_disassociate(&origin[i].sigs);
        }
        norigin = 0;
        if (version != nullptr) dns_db_closeversion(db, &version, OMU_FALSE);
        if (db != nullptr) dns_db_detach(&db);
    }
    // Whether what is kept was read from (d, v).
    bool keyed(const dns_db_t *d, const dns_dbversion_t *v) const {
        return d == db && v == version;
    }
    // Whether this worker may keep what it read from (d, v): true once the
    // memo is keyed to them.
    bool key(dns_db_t *d, dns_dbversion_t *v);
    bool findorigin(dns_db_t *d, dns_dbversion_t *v, dns_rdatatype_t type,
                    dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
        if (!keyed(d, v)) return false;
        for (unsigned int i = 0; i < norigin; i++) {
            originset &o = origin[i];
            if (o.type != type || (sigrdataset != nullptr && !o.withsigs)) continue;
            const unsigned int turn = ++o.uses;
            auto turned = [turn](dns_rdataset_t *set) {
                if (set->count == DNS_RDATASET_COUNT_UNSET) return;  // random order
                set->count += turn;
                if (set->count == DNS_RDATASET_COUNT_UNSET) set->count = 0;
            };
            dns_rdataset_clone(&o.set, rdataset);
            turned(rdataset);
            if (sigrdataset != nullptr && dns_rdataset_isassociated(&o.sigs)) {
                dns_rdataset_clone(&o.sigs, sigrdataset);
                turned(sigrdataset);
            }
            return true;
        }
        return false;
    }
    void storeorigin(dns_db_t *d, dns_dbversion_t *v, dns_rdatatype_t type,
                     dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
        if (!key(d, v)) return;
        for (unsigned int i = 0; i < norigin; i++)
            if (origin[i].type == type) return;
        if (norigin == 2) return;
        originset &o = origin[norigin++];
        o.type = type;
        o.withsigs = sigrdataset != nullptr;
        o.uses = 0;
        dns_rdataset_init(&o.set);
        dns_rdataset_init(&o.sigs);
        dns_rdataset_clone(rdataset, &o.set);
        if (sigrdataset != nullptr && dns_rdataset_isassociated(sigrdataset))
            dns_rdataset_clone(sigrdataset, &o.sigs);
    }
    // The entry of a name, or null; its node is lent to the caller.
    entry *find(dns_db_t *d, dns_dbversion_t *v, const dns_name_t *name, unsigned int options,
                dns_dbnode_t **nodep, dns_name_t *foundname) {
        if (!keyed(d, v)) return nullptr;
        const unsigned int h = namehash(name, options);
        entry *set = &entries[(h % kSets) * kWays];
        for (unsigned int i = 0; i < kWays; i++) {
            entry &e = set[i];
            if (!e.used || e.hash != h || e.options != options ||
                !dns_name_equal(dns_fixedname_name(&e.name), name))
                continue;
            e.turn = turn;
            if (dns_name_copy(dns_fixedname_name(&e.found), foundname, nullptr) != OMU_R_SUCCESS)
                return nullptr;
            // Lent, not attached: the node's count is a line every worker
            // writes, and the memo keeps the node until this worker is idle,
            // reads another version or gives the entry up for a name of a
            // later request, none of which can happen while the caller's
            // lookup runs.
            *nodep = e.node;
            return &e;
        }
        return nullptr;
    }
    // The new entry, or null when none is kept.
    entry *store(dns_db_t *d, dns_dbversion_t *v, const dns_name_t *name, unsigned int options,
                 dns_dbnode_t *node, const dns_name_t *foundname,
                 omu_result_t result = OMU_R_SUCCESS);
};
thread_local glue_memo memo;

// A hash of a name's bytes, the same for names that differ only in case
// (every byte is read with its 0x20 bit set, the one bit in which the cases
// of a letter differ), and of a lookup's options.
unsigned int namehash(const dns_name_t *name, unsigned int options) {
    constexpr omu_uint64_t fold = 0x2020202020202020ull, mul = 0x9e3779b97f4a7c15ull;
    const unsigned char *p = name->ndata;
    unsigned int left = name->length;
    omu_uint64_t h = (static_cast<omu_uint64_t>(options) << 8) ^ left;
    for (; left >= 8; p += 8, left -= 8) {
        omu_uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ (w | fold)) * mul;
    }
    if (left > 0) {
        omu_uint64_t w = 0;
        for (unsigned int i = 0; i < left; i++) w |= static_cast<omu_uint64_t>(p[i]) << (8 * i);
        h = (h ^ (w | fold)) * mul;
    }
    // A product's high bits depend on all of its factor's bits, its low
    // ones only on the low bits: the high half is folded down.
    h ^= h >> 32;
    h *= mul;
    h ^= h >> 29;
    return static_cast<unsigned int>(h);
}

// Set while the origin's NS set of the answer's zone is walked for a walk
// the memo may keep: each lookup of the walk notes the entry that served
// it, or that none fitted.
struct nswalk_record {
    bool active = false;
    bool ok = false;
    // A referral's walk: its names are noted by their glue's entries.
    bool referral = false;
    unsigned int n = 0;
    unsigned char idx[glue_memo::kEntries];
    void note(const glue_memo::entry *e, bool sigs) {
        if (e == nullptr || n == glue_memo::kEntries) {
            ok = false;
            return;
        }
        for (const glue_memo::addrset &k : e->addrs)
            if (!k.kept || k.withsigs != sigs) {
                ok = false;
                return;
            }
        idx[n++] = static_cast<unsigned char>(e - memo.entries);
    }
};
thread_local nswalk_record nsrecord;

// The cache's hand-outs of address names' sets (a name server's A and
// AAAA sets with their signatures, when asked for) repeat for every
// answer below the same delegation. Each worker keeps the last few, all
// from one cache database at one second and one count of the cache's
// changes (dns_rbtdb_cachechanges), and clones them instead of searching
// the cache again: a clone at that second has the TTLs a new lookup
// would give, and while the count stands the cache would hand out the
// same sets. Another second, another database or any change in the cache
// starts the memo afresh; a new second's request and running out of work
// let it go, so that what it pins is held for a second at most.
// What a memo of one cache's hand-outs keys what it keeps by: the cache
// database, the second and the cache's change count
// (dns_rbtdb_cachechanges) it was kept under. Memo::release() lets go of
// the entries and of this key.
template <typename Memo>
struct cachekey {
    dns_db_t *db = nullptr;
    omu_stdtime_t now = 0;
    omu_uint64_t changes = 0;

    bool keyedto(const dns_db_t *d, omu_stdtime_t t, omu_uint64_t ch) const {
        return d == db && t == now && ch == changes;
    }
    // Keys the memo to (d, t, ch), letting go of what it kept under another.
    void rekey(dns_db_t *d, omu_stdtime_t t, omu_uint64_t ch) {
        if (keyedto(d, t, ch)) return;
        static_cast<Memo *>(this)->release();
        dns_db_attach(d, &db);
        now = t;
        changes = ch;
    }
    // A request of another second lets go of what an earlier one kept.
    void expire(omu_stdtime_t t) {
        if (db != nullptr && t != now) static_cast<Memo *>(this)->release();
    }
};

struct cacheaddr_memo : cachekey<cacheaddr_memo> {
    static constexpr unsigned int kEntries = 4;
    static constexpr unsigned int kTypes = 2;
    struct entry {
        dns_fixedname_t name, found;
        unsigned int options;
        bool withsigs;
        // Answers given from the entry so far: each starts the sets one
        // record further on, as each hand-out of the cache's own does.
        unsigned int uses;
        omu_result_t results[kTypes];
        dns_rdataset_t rds[kTypes], sigs[kTypes];
        void release() {
            for (unsigned int i = 0; i < kTypes; i++) {
                if (dns_rdataset_isassociated(&rds[i])) dns_rdataset_disassociate(&rds[i]);
                if (dns_rdataset_isassociated(&sigs[i])) dns_rdataset_disassociate(&sigs[i]);
            }
        }
    };
    unsigned int n = 0, next = 0;
    entry entries[kEntries];

    void release() {
        for (unsigned int i = 0; i < n; i++) entries[i].release();
        n = next = 0;
        if (db != nullptr) dns_db_detach(&db);
    }
    // The name's own bytes: a name in other case is another entry.
    static bool samename(const dns_name_t *a, const dns_name_t *b) {
        return a->length == b->length && a->labels == b->labels &&
               dns__name_samebytes(a->ndata, b->ndata, a->length);
    }
    // What dns_rbtdb_cachefindsets(d, name, options, t, ...) for A and
    // AAAA handed out last, when kept under the count `ch` read before.
    entry *find(dns_db_t *d, omu_stdtime_t t, omu_uint64_t ch, const dns_name_t *name,
                unsigned int options, bool withsigs) {
        if (!keyedto(d, t, ch)) return nullptr;
        for (unsigned int k = 0; k < n; k++) {
            entry &e = entries[k];
            if (e.options == options && e.withsigs == withsigs &&
                samename(dns_fixedname_name(&e.name), name))
                return &e;
        }
        return nullptr;
    }
    void store(dns_db_t *d, omu_stdtime_t t, omu_uint64_t ch, const dns_name_t *name,
               unsigned int options, const dns_name_t *foundname,
               dns_rdataset_t *const *rdatasets, dns_rdataset_t *const *sigrdatasets,
               const omu_result_t *results);
};
thread_local cacheaddr_memo addrmemo;

// The additional section a cached delegation's NS set brings (its name
// servers' cached addresses) is the same for every answer below that
// delegation while the cache, the second and the view's zone table stand:
// each worker keeps the last few such sections as they were placed and
// clones them into the next answers, in place of the walk of the NS
// records with a zone-table search, a cache lookup and three sections'
// duplicate checks per name. Only sections whose every name was looked up
// in the answer's own cache, after the zone table held no zone for it,
// with no local validation on the way, are kept; and only for an answer
// whose message held nothing the placement could have met (one answer
// name, not among the kept names; nothing in the other sections). Then
// the placement's rules decide nothing the kept section does not already
// show. Keyed like the addresses' memo, with the zone table's change
// count beside the cache's.
struct cutadd_memo {
    static constexpr unsigned int kEntries = 4;
    static constexpr unsigned int kNames = 4;  // additional names of one NS set
    static constexpr unsigned int kSets = 4;   // sets of one name (A, AAAA, their signatures)
    struct name_entry {
        dns_fixedname_t name;
        unsigned int nsets;
        dns_rdataset_t sets[kSets];
    };
    struct entry {
        dns_fixedname_t cut;  // the delegation's owner, byte for byte
        unsigned int options;
        bool withsigs;
        // Answers given from the entry: each starts the sets one record on.
        unsigned int uses;
        unsigned int nnames;
        name_entry names[kNames];
        void release() {
            for (unsigned int i = 0; i < nnames; i++)
                for (unsigned int j = 0; j < names[i].nsets; j++)
                    dns_rdataset_disassociate(&names[i].sets[j]);
            nnames = 0;
        }
        // Whether `name` is one of the kept names.
        bool holds(const dns_name_t *name) {
            for (unsigned int i = 0; i < nnames; i++) {
                const dns_name_t *kept = dns_fixedname_name(&names[i].name);
                // Equal names, in any case, have the same length and
                // labels: most kept names are told apart by these alone.
                if (kept->length == name->length && kept->labels == name->labels &&
                    dns_name_equal(kept, name))
                    return true;
            }
            return false;
        }
    };
    dns_db_t *db = nullptr;
    dns_zt_t *zt = nullptr;
    omu_stdtime_t now = 0;
    omu_uint64_t changes = 0;
    unsigned int ztchanges = 0;
    unsigned int n = 0, next = 0;
    entry entries[kEntries];

    void release() {
        for (unsigned int i = 0; i < n; i++) entries[i].release();
        n = next = 0;
        if (db != nullptr) dns_db_detach(&db);
        if (zt != nullptr) dns_zt_detach(&zt);
    }
    bool keyed(const dns_db_t *d, const dns_zt_t *z, omu_stdtime_t t, omu_uint64_t ch,
               unsigned int zch) const {
        return d == db && z == zt && t == now && ch == changes && zch == ztchanges;
    }
    entry *find(dns_db_t *d, dns_zt_t *z, omu_stdtime_t t, omu_uint64_t ch, unsigned int zch,
                const dns_name_t *cut, unsigned int options, bool withsigs) {
        if (!keyed(d, z, t, ch, zch)) return nullptr;
        for (unsigned int k = 0; k < n; k++) {
            entry &e = entries[k];
            if (e.options == options && e.withsigs == withsigs &&
                cacheaddr_memo::samename(dns_fixedname_name(&e.cut), cut))
                return &e;
        }
        return nullptr;
    }
    // Keeps the additional section of `msg` as the walk of the NS set of
    // `cut` left it; nothing when it does not fit or names `qname`.
    void store(dns_db_t *d, dns_zt_t *z, omu_stdtime_t t, omu_uint64_t ch, unsigned int zch,
               const dns_name_t *cut, unsigned int options, bool withsigs, dns_message_t *msg,
               const dns_name_t *qname);
    void expire(omu_stdtime_t t) {
        if (db != nullptr && t != now) release();
    }
};
thread_local cutadd_memo cutmemo;

// The delegation above a cached answer whose node holds no NS set is the
// deepest one at or above the answer name's parent: the same for every
// name below that parent while the cache, the second and the cache's
// change count stand (a new, replaced, deleted or early-expired NS set
// moves the count; one expiring on time is seen as the second moves on).
// Each worker keeps the last few such delegations, the NS set and its
// signatures as the cache handed them out with the cut's name, keyed by
// the parent's bytes, and gives them to the next answers below that
// parent in place of the cache's walk up to the cut
// (dns_rbtdb_cachefindwithkeptcut). Released like the addresses' memo.
struct abovecut_memo : cachekey<abovecut_memo> {
    static constexpr unsigned int kEntries = 4;
    struct entry {
        unsigned char parent[DNS_NAME_MAXWIRE];
        unsigned int plength, plabels;
        unsigned int options;
        // Answers given from the entry: each starts the sets one record on.
        unsigned int uses;
        dns_fixedname_t cut;
        dns_rdataset_t rds, sigs;
        void release() {
            if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
            if (dns_rdataset_isassociated(&sigs)) dns_rdataset_disassociate(&sigs);
        }
    };
    unsigned int n = 0, next = 0;
    entry entries[kEntries];
    entry *hit = nullptr;  // what the last find found

    void release() {
        for (unsigned int i = 0; i < n; i++) entries[i].release();
        n = next = 0;
        hit = nullptr;
        if (db != nullptr) dns_db_detach(&db);
    }
    // The bytes of the parent of an absolute name of two labels or more.
    static bool parentof(const dns_name_t *name, const unsigned char **p, unsigned int *length) {
        if (name->labels < 2 || (name->attributes & DNS_NAMEATTR_ABSOLUTE) == 0) return false;
        const unsigned int skip = name->ndata[0] + 1u;
        *p = name->ndata + skip;
        *length = name->length - skip;
        return true;
    }
    entry *find(dns_db_t *d, omu_stdtime_t t, omu_uint64_t ch, const dns_name_t *qname,
                unsigned int options) {
        hit = nullptr;
        if (!keyedto(d, t, ch) || n == 0) return nullptr;
        const unsigned char *p;
        unsigned int length;
        if (!parentof(qname, &p, &length)) return nullptr;
        for (unsigned int k = 0; k < n; k++) {
            entry &e = entries[k];
            if (e.plength == length && e.plabels == qname->labels - 1 && e.options == options &&
                dns__name_samebytes(e.parent, p, length))
                return hit = &e;
        }
        return nullptr;
    }
    void store(dns_db_t *d, omu_stdtime_t t, omu_uint64_t ch, const dns_name_t *qname,
               unsigned int options, query_cut *cut);
};
thread_local abovecut_memo abovememo;

// Set while a delegation's NS set is walked for a section cutmemo may
// keep; cleared by any lookup of the walk that was not the cache's alone.
struct cutadd_walk {
    bool active = false;
    bool cacheonly = false;
};
thread_local cutadd_walk cutwalk;

// The entry a memo of `size` entries stores into next: an unused one while
// any is left (`n` of them are in use), else the oldest, let go of first
// (`next` turns over them).
template <typename Entry, unsigned int size>
Entry &nextentry(Entry (&entries)[size], unsigned int &n, unsigned int &next) {
    if (n < size) return entries[n++];
    Entry &e = entries[next];
    next = (next + 1) % size;
    e.release();
    return e;
}

// Whether this thread may keep sets across requests: only a worker, which
// lets go of them when idle.
bool memo_allowed() {
    if (!omu__task_onworker()) return false;
    // Set before anything is kept.
    ns_client_setidlehook();
    return true;
}

void cacheaddr_memo::store(dns_db_t *d, omu_stdtime_t t, omu_uint64_t ch, const dns_name_t *name,
                           unsigned int options, const dns_name_t *foundname,
                           dns_rdataset_t *const *rdatasets, dns_rdataset_t *const *sigrdatasets,
                           const omu_result_t *results) {
    if (!memo_allowed()) return;
    rekey(d, t, ch);
    entry &e = nextentry(entries, n, next);
    dns_fixedname_init(&e.name);
    dns_fixedname_init(&e.found);
    for (unsigned int i = 0; i < kTypes; i++) {
        dns_rdataset_init(&e.rds[i]);
        dns_rdataset_init(&e.sigs[i]);
    }
    e.options = options;
    e.withsigs = sigrdatasets != nullptr;
    e.uses = 0;
    if (dns_name_copy(name, dns_fixedname_name(&e.name), nullptr) != OMU_R_SUCCESS ||
        dns_name_copy(foundname, dns_fixedname_name(&e.found), nullptr) != OMU_R_SUCCESS) {
        e.options = ~0u;  // not kept: the slot matches no lookup
        return;
    }
    for (unsigned int i = 0; i < kTypes; i++) {
        e.results[i] = results[i];
        if (dns_rdataset_isassociated(rdatasets[i])) dns_rdataset_clone(rdatasets[i], &e.rds[i]);
        if (sigrdatasets != nullptr && dns_rdataset_isassociated(sigrdatasets[i]))
            dns_rdataset_clone(sigrdatasets[i], &e.sigs[i]);
    }
}

void cutadd_memo::store(dns_db_t *d, dns_zt_t *z, omu_stdtime_t t, omu_uint64_t ch,
                        unsigned int zch, const dns_name_t *cut, unsigned int options,
                        bool withsigs, dns_message_t *msg, const dns_name_t *qname) {
    // What fits is checked before anything is let go of.
    unsigned int names = 0;
    for (dns_name_t *m = OMU_LIST_HEAD(msg->sections[DNS_SECTION_ADDITIONAL]); m != nullptr;
         m = OMU_LIST_NEXT(m, link)) {
        if (++names > kNames || dns_name_equal(m, qname)) return;
        unsigned int sets = 0;
        for (dns_rdataset_t *r = OMU_LIST_HEAD(m->list); r != nullptr; r = OMU_LIST_NEXT(r, link))
            if (++sets > kSets) return;
    }
    if (!memo_allowed()) return;
    if (!keyed(d, z, t, ch, zch)) {
        release();
        dns_db_attach(d, &db);
        dns_zt_attach(z, &zt);
        now = t;
        changes = ch;
        ztchanges = zch;
    }
    entry &e = nextentry(entries, n, next);
    e.nnames = 0;
    e.uses = 0;
    e.options = options;
    e.withsigs = withsigs;
    dns_fixedname_init(&e.cut);
    if (dns_name_copy(cut, dns_fixedname_name(&e.cut), nullptr) != OMU_R_SUCCESS) {
        e.options = ~0u;  // not kept: the slot matches no lookup
        return;
    }
    for (dns_name_t *m = OMU_LIST_HEAD(msg->sections[DNS_SECTION_ADDITIONAL]); m != nullptr;
         m = OMU_LIST_NEXT(m, link)) {
        name_entry &ne = e.names[e.nnames];
        dns_fixedname_init(&ne.name);
        if (dns_name_copy(m, dns_fixedname_name(&ne.name), nullptr) != OMU_R_SUCCESS) {
            e.release();
            e.options = ~0u;
            return;
        }
        ne.nsets = 0;
        for (dns_rdataset_t *r = OMU_LIST_HEAD(m->list); r != nullptr; r = OMU_LIST_NEXT(r, link)) {
            dns_rdataset_t &kept = ne.sets[ne.nsets++];
            dns_rdataset_init(&kept);
            dns_rdataset_clone(r, &kept);
        }
        e.nnames++;
    }
}

void abovecut_memo::store(dns_db_t *d, omu_stdtime_t t, omu_uint64_t ch,
                          const dns_name_t *qname, unsigned int options, query_cut *cut) {
    const unsigned char *p;
    unsigned int length;
    if (!parentof(qname, &p, &length) || !memo_allowed()) return;
    rekey(d, t, ch);
    hit = nullptr;
    entry &e = nextentry(entries, n, next);
    dns_rdataset_init(&e.rds);
    dns_rdataset_init(&e.sigs);
    dns_fixedname_init(&e.cut);
    e.uses = 0;
    e.options = ~0u;  // matches no lookup until complete
    if (dns_name_copy(cut->cutname(), dns_fixedname_name(&e.cut), nullptr) !=
        OMU_R_SUCCESS)
        return;
    std::memcpy(e.parent, p, length);
    e.plength = length;
    e.plabels = qname->labels - 1;
    dns_rdataset_clone(cut->rdataset, &e.rds);
    if (cut->sigrdataset != nullptr && dns_rdataset_isassociated(cut->sigrdataset))
        dns_rdataset_clone(cut->sigrdataset, &e.sigs);
    e.options = options;
}

bool glue_memo::key(dns_db_t *d, dns_dbversion_t *v) {
    if (!memo_allowed()) return false;
    if (!keyed(d, v)) {
        release();
        dns_db_attach(d, &db);
        dns_db_attachversion(db, v, &version);
    }
    return true;
}

glue_memo::entry *glue_memo::store(dns_db_t *d, dns_dbversion_t *v, const dns_name_t *name,
                                   unsigned int options, dns_dbnode_t *node,
                                   const dns_name_t *foundname, omu_result_t result) {
    if (!key(d, v)) return nullptr;
    const unsigned int h = namehash(name, options);
    entry *set = &entries[(h % kSets) * kWays];
    // A free way, else the one used longer ago, unless this request uses it.
    unsigned int i = 0;
    for (unsigned int k = 1; k < kWays && set[i].used; k++)
        if (!set[k].used || set[k].turn < set[i].turn) i = k;
    if (set[i].used) {
        if (set[i].turn == turn) return nullptr;
        evict(static_cast<unsigned int>(&set[i] - entries));
    }
    entry &e = set[i];
    dns_fixedname_init(&e.name);
    dns_fixedname_init(&e.found);
    if (dns_name_copy(name, dns_fixedname_name(&e.name), nullptr) != OMU_R_SUCCESS ||
        dns_name_copy(foundname, dns_fixedname_name(&e.found), nullptr) != OMU_R_SUCCESS)
        return nullptr;
    e.hash = h;
    e.turn = turn;
    e.options = options;
    e.result = result;
    e.node = nullptr;
    if (node != nullptr) dns_db_attachnode(db, node, &e.node);
    for (addrset &k : e.addrs) {
        k.kept = false;
        dns_rdataset_init(&k.set);
        dns_rdataset_init(&k.sigs);
    }
    e.used = true;
    n++;
    return &e;
}

}  // namespace

void ns__query_releaseworker() {
    memo.release();
    addrmemo.release();
    cutmemo.release();
    abovememo.release();
    query_releasezonememo();
}

namespace {
struct addctx {
    ns_client_t *client;
    dns_name_t *fname = nullptr;
    omu_buffer_t *dbuf = nullptr;
    omu_buffer_t b;
    dns_rdataset_t *rdataset = nullptr, *sigrdataset = nullptr;
    dns_db_t *db = nullptr;
    dns_zone_t *zone = nullptr;
    dns_dbnode_t *node = nullptr;
    bool borrowed = false;  // zone and db are the query's own, not attached
    bool nodelent = false;  // node is the memo's, not attached
    explicit addctx(ns_client_t *c) : client(c) {}
    // Lets go of the node: a lent one is only forgotten.
    void dropnode() {
        if (node == nullptr) {
            nodelent = false;
            return;
        }
        if (nodelent)
            node = nullptr;
        else
            dns_db_detachnode(db, &node);
        nodelent = false;
    }
    // The sets of a lookup that fills them itself (a zone's, the node's
    // of the cache, the glue's), taken from the message only when it is
    // made: the cache's own hand-out of an address name's sets needs none.
    bool needsets(bool sigs) {
        if (rdataset == nullptr) rdataset = query_newrdataset(client);
        if (rdataset == nullptr) return false;
        if (sigs && sigrdataset == nullptr) sigrdataset = query_newrdataset(client);
        return !sigs || sigrdataset != nullptr;
    }
    void clearfind() {
        if (rdataset != nullptr && dns_rdataset_isassociated(rdataset))
            dns_rdataset_disassociate(rdataset);
        if (sigrdataset != nullptr && dns_rdataset_isassociated(sigrdataset))
            dns_rdataset_disassociate(sigrdataset);
        dropnode();
        if (borrowed) {
            db = nullptr;
            zone = nullptr;
            borrowed = false;
        }
        if (db != nullptr) dns_db_detach(&db);
        if (zone != nullptr) dns_zone_detach(&zone);
    }
    ~addctx() {
        clearfind();
        if (rdataset != nullptr) query_putrdataset(client, &rdataset);
        if (sigrdataset != nullptr) query_putrdataset(client, &sigrdataset);
        if (fname != nullptr) query_releasename(client, &fname);
    }
};
// The A and AAAA sets (with their signatures when the client wants them)
// of an address name, handed out by the cache's lookup itself.
struct addrsets {
    static constexpr dns_rdatatype_t types[2] = {dns_rdatatype_a, dns_rdatatype_aaaa};
    ns_client_t *client;
    dns_rdataset_t *rds[2] = {nullptr, nullptr};
    dns_rdataset_t *sigs[2] = {nullptr, nullptr};
    omu_result_t results[2] = {OMU_R_NOTFOUND, OMU_R_NOTFOUND};
    bool have = false;  // the lookup found the name: the sets are its
    explicit addrsets(ns_client_t *c) : client(c) {}
    bool make(bool withsigs) {
        for (unsigned int i = 0; i < 2; i++) {
            rds[i] = query_newrdataset(client);
            if (rds[i] == nullptr) return false;
            if (!withsigs) continue;
            sigs[i] = query_newrdataset(client);
            if (sigs[i] == nullptr) return false;
        }
        return true;
    }
    // Null for a client that does not want signatures.
    dns_rdataset_t *const *sigsets() const { return sigs[0] != nullptr ? sigs : nullptr; }
    // The sets a worker kept from an earlier hand-out, cloned into sets
    // taken only for what it holds (a name server has an A set and often
    // no AAAA). False when the message has no set to give.
    bool fromkept(cacheaddr_memo::entry &e, dns_name_t *foundname) {
        if (dns_name_copy(dns_fixedname_name(&e.found), foundname, nullptr) != OMU_R_SUCCESS)
            return false;
        // A clone starts where the kept set does: moved on by the uses so
        // far, so that a set of several records still goes out in turn.
        const unsigned int turn = ++e.uses;
        auto turned = [turn](dns_rdataset_t *set) {
            if (set->count == DNS_RDATASET_COUNT_UNSET) return;  // random order
            set->count += turn;
            if (set->count == DNS_RDATASET_COUNT_UNSET) set->count = 0;
        };
        for (unsigned int i = 0; i < 2; i++) {
            results[i] = e.results[i];
            if (dns_rdataset_isassociated(&e.rds[i])) {
                rds[i] = query_newrdataset(client);
                if (rds[i] == nullptr) return false;
                dns_rdataset_clone(&e.rds[i], rds[i]);
                turned(rds[i]);
            }
            if (dns_rdataset_isassociated(&e.sigs[i])) {
                sigs[i] = query_newrdataset(client);
                if (sigs[i] == nullptr) return false;
                dns_rdataset_clone(&e.sigs[i], sigs[i]);
                turned(sigs[i]);
            }
        }
        return true;
    }
    ~addrsets() {
        for (unsigned int i = 0; i < 2; i++) {
            // Most lookups take none: the zone's fill the lookup's own sets.
            if (rds[i] != nullptr) query_putrdataset(client, &rds[i]);
            if (sigs[i] != nullptr) query_putrdataset(client, &sigs[i]);
        }
    }
};
}  // namespace

// A set a worker kept, cloned into an answer: started one record on for
// each answer given from it, as each of the cache's own hand-outs is.
static void turnset(dns_rdataset_t *set, unsigned int turn) {
    if (set->count == DNS_RDATASET_COUNT_UNSET) return;  // random order
    set->count += turn;
    if (set->count == DNS_RDATASET_COUNT_UNSET) set->count = 0;
}

void query_expirememos(omu_stdtime_t now) {
    memo.turn++;
    addrmemo.expire(now);
    cutmemo.expire(now);
    abovememo.expire(now);
}

bool query_haskeptcut(dns_db_t *db, omu_stdtime_t now, omu_uint64_t changes,
                      const dns_name_t *qname, unsigned int options) {
    return abovememo.find(db, now, changes, qname, options) != nullptr;
}

void query_takekeptcut(query_cut *cut) {
    abovecut_memo::entry *e = abovememo.hit;
    INSIST(e != nullptr);
    abovememo.hit = nullptr;
    const unsigned int turn = ++e->uses;
    cut->keptname = dns_fixedname_name(&e->cut);
    dns_rdataset_clone(&e->rds, cut->rdataset);
    turnset(cut->rdataset, turn);
    if (dns_rdataset_isassociated(&e->sigs)) {
        dns_rdataset_clone(&e->sigs, cut->sigrdataset);
        turnset(cut->sigrdataset, turn);
    }
    cut->result = OMU_R_SUCCESS;
}

void query_keepcut(dns_db_t *db, omu_stdtime_t now, omu_uint64_t changes,
                   const dns_name_t *qname, unsigned int options, query_cut *cut) {
    abovememo.store(db, now, changes, qname, options, cut);
}

static omu_result_t query_addadditional(void *arg, dns_name_t *name, dns_rdatatype_t qtype) {
    auto *client = static_cast<ns_client_t *>(arg);
    REQUIRE(qtype != dns_rdatatype_any);
    if (!q_wantdnssec(client) && dns_rdatatype_isdnssec(qtype)) return OMU_R_SUCCESS;
    dns_rdatatype_t type =
        qtype == dns_rdatatype_a ? static_cast<dns_rdatatype_t>(dns_rdatatype_any) : qtype;

    // Unless this lookup is found to be the answer's cache's alone, the
    // walk it is part of leaves a section cutmemo may not keep. Declared
    // first, so that every return (and every failure) passes it.
    struct walkmark {
        bool cacheonly = false;
        ~walkmark() {
            if (!cacheonly) cutwalk.cacheonly = false;
        }
    } mark;
    addctx a(client);
    a.dbuf = query_getnamebuf(client);
    if (a.dbuf == nullptr) return OMU_R_SUCCESS;
    a.fname = query_newname(client, a.dbuf, &a.b);
    if (a.fname == nullptr) return OMU_R_SUCCESS;

    bool found = false;
    dns_dbversion_t *version = nullptr;
    // The memo's entry of the name when the zone's lookup went through it:
    // the node's address lookups are then kept there too.
    glue_memo::entry *gluekept = nullptr;
    omu_result_t result = query_getzonedb(client, name, qtype, NS_QUERY_QUIET, &a.zone, &a.db,
                                          &version, &a.borrowed);
    // No zone of the view holds the name: only a mount can change that.
    bool cacheonly = result == OMU_R_NOTFOUND;
    if (result == OMU_R_SUCCESS) {
        if (!a.needsets(q_wantdnssec(client))) return OMU_R_SUCCESS;
        const unsigned int options = client->query.dboptions;
        const bool memoable = a.borrowed && type == dns_rdatatype_any;
        if (memoable &&
            (gluekept = memo.find(a.db, version, name, options, &a.node, a.fname)) != nullptr) {
            // A kept delegation lends no node: the later lookups' nodes are
            // their own.
            a.nodelent = a.node != nullptr;
            result = gluekept->result;
        } else {
            result = dns_db_find(a.db, name, version, type, options, client->now, &a.node,
                                 a.fname, a.rdataset, a.sigrdataset);
            // A lookup of "any" that found the name binds no set; a
            // wildcard's answer is left to the search. A name below a
            // delegation is kept as such, without its node: the lookup of
            // its glue follows.
            if (memoable && result == OMU_R_SUCCESS && a.node != nullptr &&
                !dns_rdataset_isassociated(a.rdataset) &&
                (a.fname->attributes & QNAMEATTR_WILDCARD) == 0)
                gluekept = memo.store(a.db, version, name, options, a.node, a.fname);
            else if (memoable && result == DNS_R_DELEGATION)
                (void)memo.store(a.db, version, name, options, nullptr, a.fname, result);
        }
        if (result != OMU_R_SUCCESS) gluekept = nullptr;
        if (result == OMU_R_SUCCESS) {
            // The signatures are looked at first: a client that wants none
            // has no set to drop, and the database is not asked.
            if (a.sigrdataset != nullptr && dns_rdataset_isassociated(a.sigrdataset) &&
                !dns_db_issecure(a.db))
                dns_rdataset_disassociate(a.sigrdataset);
            found = true;
        } else {
            a.clearfind();
        }
    } else if (a.db != nullptr || a.zone != nullptr) {
        a.clearfind();
    }
    // The entry of a lookup the zone itself answered, for a walk the memo
    // keeps: one of the referral's glue is not.
    const glue_memo::entry *zonekept = gluekept;
    // The entry of a referral's glue lookup that served the name.
    const glue_memo::entry *gluenoted = nullptr;

    // A cache that hands out an address name's sets in its lookup: no node.
    addrsets pre(client);
    bool cachetried = false;
    if (!found) {
        version = nullptr;
        // The cache the answer's lookup holds, when it holds one.
        a.db = query_borrowcachedb(client);
        a.borrowed = a.db != nullptr;
        cacheonly = cacheonly && a.borrowed;
        if (a.borrowed ||
            query_getcachedb(client, name, qtype, &a.db, NS_QUERY_QUIET) == OMU_R_SUCCESS) {
            cachetried = true;
            unsigned int options =
                client->query.dboptions | DNS_DBFIND_ALLOWGLUE | DNS_DBFIND_ALLOWADDITIONAL;
            result = OMU_R_NOTIMPLEMENTED;
            cacheaddr_memo::entry *kept = nullptr;
            // The count is read before the lookup: a change while it runs
            // leaves what it found unkept.
            omu_uint64_t changes = 0;
            if (qtype == dns_rdatatype_a) {
                changes = dns_rbtdb_cachechanges(a.db);
                kept = addrmemo.find(a.db, client->now, changes, name, options,
                                     q_wantdnssec(client));
            }
            if (kept != nullptr) {
                if (!pre.fromkept(*kept, a.fname)) return OMU_R_SUCCESS;
                result = OMU_R_SUCCESS;
                pre.have = true;
            } else if (qtype == dns_rdatatype_a && pre.make(q_wantdnssec(client))) {
                result = dns_rbtdb_cachefindsets(a.db, name, options, client->now, a.fname, 2,
                                                 addrsets::types, pre.rds, pre.sigsets(),
                                                 pre.results);
                pre.have = result == OMU_R_SUCCESS;
                if (pre.have)
                    addrmemo.store(a.db, client->now, changes, name, options, a.fname, pre.rds,
                                   pre.sigsets(), pre.results);
            }
            // Always with signatures, so that glue can be checked here.
            if (result == OMU_R_NOTIMPLEMENTED) {
                if (!a.needsets(true)) return OMU_R_SUCCESS;
                result = dns_db_find(a.db, name, nullptr, type, options, client->now, &a.node,
                                     a.fname, a.rdataset, a.sigrdataset);
            }
            if (result == DNS_R_GLUE) {
                cacheonly = false;  // what the check finds is not keyed
                if (validate(client, a.db, a.fname, a.rdataset, a.sigrdataset))
                    result = OMU_R_SUCCESS;
            }
            if (result == OMU_R_SUCCESS) {
                if (!q_wantdnssec(client) && a.sigrdataset != nullptr &&
                    dns_rdataset_isassociated(a.sigrdataset))
                    dns_rdataset_disassociate(a.sigrdataset);
                found = true;
            } else {
                a.clearfind();
            }
        }
    }

    if (!found) {
        dns_db_t *gluedb = client->query.gluedb;
        if (gluedb == nullptr) {
            mark.cacheonly = cacheonly;  // the cache has nothing to add
            return OMU_R_SUCCESS;
        }
        if (!dns_name_issubdomain(name, dns_db_origin(gluedb))) return OMU_R_SUCCESS;
        cacheonly = false;
        // With signatures as the cache's lookup would have had them.
        if (!a.needsets(q_wantdnssec(client) || cachetried)) return OMU_R_SUCCESS;
        dns_db_attach(gluedb, &a.db);
        bool newzone;
        ns_dbversion_t *dbversion = query_findversion(client, a.db, &newzone);
        if (dbversion == nullptr) return OMU_R_SUCCESS;
        version = dbversion->version;
        // A referral's glue in the version the worker keeps: its node and
        // address sets are kept as the zone's own names' are.
        const unsigned int goptions = client->query.dboptions | DNS_DBFIND_ALLOWGLUE;
        const bool gluememoable = type == dns_rdatatype_any && memo.keyed(a.db, version);
        if (gluememoable &&
            (gluekept = memo.find(a.db, version, name, goptions, &a.node, a.fname)) != nullptr) {
            a.nodelent = a.node != nullptr;
            result = gluekept->result;
        } else {
            result = dns_db_find(a.db, name, version, type, goptions, client->now, &a.node,
                                 a.fname, a.rdataset, a.sigrdataset);
            if (gluememoable && (result == OMU_R_SUCCESS || result == DNS_R_GLUE) &&
                a.node != nullptr && !dns_rdataset_isassociated(a.rdataset) &&
                (a.fname->attributes & QNAMEATTR_WILDCARD) == 0)
                gluekept = memo.store(a.db, version, name, goptions, a.node, a.fname, result);
        }
        if (!(result == OMU_R_SUCCESS || result == DNS_R_ZONECUT || result == DNS_R_GLUE))
            return OMU_R_SUCCESS;
        if (gluekept != nullptr && gluekept->node == nullptr) gluekept = nullptr;
        gluenoted = gluekept;
        found = true;
    }

    query_keepname(client, a.fname, a.dbuf);
    dns_name_t *fname = a.fname;
    bool fname_new = true;
    dns_name_t *mname = nullptr;
    bool added = false;

    auto place = [&](dns_rdataset_t **rds, dns_rdataset_t **sigs) {
        dns_name_t *target = mname != nullptr ? mname : fname;
        OMU_LIST_APPEND(target->list, *rds, link);
        (*rds)->attributes |= DNS_RDATASETATTR_LOADORDER;
        *rds = nullptr;
        if (*sigs != nullptr && dns_rdataset_isassociated(*sigs)) {
            OMU_LIST_APPEND(target->list, *sigs, link);
            *sigs = nullptr;
        }
        added = true;
    };

    if (a.rdataset != nullptr && dns_rdataset_isassociated(a.rdataset) &&
        !query_isduplicate(client, fname, a.rdataset->type, &mname)) {
        if (mname != nullptr) fname_new = false;
        place(&a.rdataset, &a.sigrdataset);
    }

    dns_rdataset_t *srvset = nullptr;
    if (added && qtype == dns_rdatatype_srv) srvset = OMU_LIST_TAIL((mname ? mname : fname)->list);

    if (qtype == dns_rdatatype_a) {
        // The node of the name: its A and then its AAAA set.
        static constexpr dns_rdatatype_t addrtypes[] = {dns_rdatatype_a, dns_rdatatype_aaaa};
        for (unsigned int i = 0; i < 2; i++) {
            dns_rdatatype_t at = addrtypes[i];
            if (pre.have) {
                // The cache's lookup handed this type's sets out already,
                // with signatures only for a client that wants them.
                result = pre.results[i];
                if (result == DNS_R_NCACHENXDOMAIN) break;
                if (result != OMU_R_SUCCESS || pre.rds[i]->type == 0) continue;
                dns_name_t *m2 = nullptr;
                if (!query_isduplicate(client, fname, at, &m2)) {
                    if (mname == nullptr && m2 != nullptr) {
                        mname = m2;
                        fname_new = false;
                    }
                    place(&pre.rds[i], &pre.sigs[i]);
                }
                continue;
            }
            if (a.rdataset == nullptr) {
                a.rdataset = query_newrdataset(client);
                if (a.rdataset == nullptr) break;
            } else if (dns_rdataset_isassociated(a.rdataset)) {
                dns_rdataset_disassociate(a.rdataset);
            }
            if (q_wantdnssec(client)) {
                if (a.sigrdataset == nullptr) {
                    a.sigrdataset = query_newrdataset(client);
                    if (a.sigrdataset == nullptr) break;
                } else if (dns_rdataset_isassociated(a.sigrdataset)) {
                    dns_rdataset_disassociate(a.sigrdataset);
                }
            }
            if (a.node == nullptr) break;
            if (gluekept == nullptr || !gluekept->findaddr(i, a.rdataset, a.sigrdataset, &result)) {
                result = dns_db_findrdataset(a.db, a.node, version, at, 0, client->now, a.rdataset,
                                             a.sigrdataset);
                if (gluekept != nullptr) gluekept->storeaddr(i, a.rdataset, a.sigrdataset, result);
            }
            if (result == DNS_R_NCACHENXDOMAIN) break;
            if (result != OMU_R_SUCCESS) continue;
            if (a.rdataset->type == 0) continue;  // negative entry for this type
            if (a.sigrdataset != nullptr && dns_rdataset_isassociated(a.sigrdataset) &&
                dns_db_iszone(a.db) && !dns_db_issecure(a.db))
                dns_rdataset_disassociate(a.sigrdataset);
            if (!q_wantdnssec(client) && a.sigrdataset != nullptr &&
                dns_rdataset_isassociated(a.sigrdataset))
                dns_rdataset_disassociate(a.sigrdataset);
            dns_name_t *m2 = nullptr;
            if (!query_isduplicate(client, fname, at, &m2)) {
                if (mname == nullptr && m2 != nullptr) {
                    mname = m2;
                    fname_new = false;
                }
                place(&a.rdataset, &a.sigrdataset);
            }
        }
    }

    if (added && fname_new && mname == nullptr) {
        dns_message_addname(client->message, fname, DNS_SECTION_ADDITIONAL);
        a.fname = nullptr;
    } else {
        // The name's bytes stay in the buffer; the name itself goes back.
        dns_message_puttempname(client->message, &a.fname);
    }
    if (nsrecord.active)
        nsrecord.note(nsrecord.referral ? gluenoted : zonekept, q_wantdnssec(client));
    // The nested lookups may key the memo to another version: a lent node
    // is given back first.
    a.dropnode();
    mark.cacheonly = cacheonly && srvset == nullptr;
    if (srvset != nullptr) (void)dns_rdataset_additionaldata(srvset, query_addadditional, client);
    return OMU_R_SUCCESS;
}

// ---------------------------------------------------------------------------
// Additional data through the view's additional-section cache
//
// The addresses found for a name pointed to by a zone's (or a referral's)
// set are remembered with that set, for as long as the database version
// they were read from is current.

static omu_result_t query_iscachevalid(dns_zone_t *zone, dns_db_t *db, dns_db_t *db0,
                                       dns_dbversion_t *version) {
    dns_db_t *curdb = nullptr;
    if (zone != nullptr) {
        if (dns_zone_getdb(zone, &curdb) != OMU_R_SUCCESS) return OMU_R_FAILURE;
    } else if (db0 != nullptr) {
        dns_db_attach(db0, &curdb);
    } else {
        return OMU_R_FAILURE;
    }
    omu_result_t result = OMU_R_SUCCESS;
    if (curdb != db) {
        result = OMU_R_FAILURE;
    } else {
        dns_dbversion_t *cur = nullptr;
        dns_db_currentversion(db, &cur);
        if (cur != version) result = OMU_R_FAILURE;
        dns_db_closeversion(db, &cur, OMU_FALSE);
    }
    dns_db_detach(&curdb);
    return result;
}

// Releases what a cache lookup handed out and forgets the entry.
static void query_discardcache(ns_client_t *client, dns_rdataset_t *rdataset_base,
                               dns_rdatasetadditional_t type, dns_rdatatype_t qtype,
                               dns_zone_t **zonep, dns_db_t **dbp, dns_dbversion_t **versionp,
                               dns_dbnode_t **nodep, dns_name_t *fname) {
    while (dns_rdataset_t *r = OMU_LIST_HEAD(fname->list)) {
        OMU_LIST_UNLINK(fname->list, r, link);
        query_putrdataset(client, &r);
    }
    if (*versionp != nullptr) dns_db_closeversion(*dbp, versionp, OMU_FALSE);
    if (*nodep != nullptr) dns_db_detachnode(*dbp, nodep);
    if (*dbp != nullptr) dns_db_detach(dbp);
    if (*zonep != nullptr) dns_zone_detach(zonep);
    (void)dns_rdataset_putadditional(client->view->acache, rdataset_base, type, qtype);
}

static void releaserefs(dns_zone_t **zonep, dns_db_t **dbp, dns_dbversion_t **versionp,
                        dns_dbnode_t **nodep, bool version_owned) {
    if (*versionp != nullptr) {
        if (version_owned) dns_db_closeversion(*dbp, versionp, OMU_FALSE);
        *versionp = nullptr;
    }
    if (*nodep != nullptr) dns_db_detachnode(*dbp, nodep);
    if (*dbp != nullptr) dns_db_detach(dbp);
    if (zonep != nullptr && *zonep != nullptr) dns_zone_detach(zonep);
}

static omu_result_t query_addadditional2(void *arg, dns_name_t *name, dns_rdatatype_t qtype) {
    auto *ctx = static_cast<client_additionalctx_t *>(arg);
    ns_client_t *client = ctx->client;
    dns_rdataset_t *rdataset_base = ctx->rdataset;
    if (qtype != dns_rdatatype_a) return query_addadditional(client, name, qtype);
    if (!q_wantdnssec(client) && dns_rdatatype_isdnssec(qtype)) return OMU_R_SUCCESS;

    dns_message_t *msg = client->message;
    dns_acache_t *acache = client->view->acache;
    omu_buffer_t *dbuf = query_getnamebuf(client);
    if (dbuf == nullptr) return OMU_R_SUCCESS;
    omu_buffer_t b;
    dns_name_t *fname = query_newname(client, dbuf, &b);
    if (fname == nullptr) return OMU_R_SUCCESS;

    dns_zone_t *zone = nullptr;
    dns_db_t *db = nullptr;
    dns_dbversion_t *version = nullptr;
    dns_dbnode_t *node = nullptr;
    bool version_owned = false;  // a version the cache handed out, to be closed
    dns_rdatasetadditional_t kind = dns_rdatasetadditional_fromauth;
    omu_result_t result;

    // 1. The zones, through the cache first.
    result = dns_rdataset_getadditional(rdataset_base, dns_rdatasetadditional_fromauth, qtype,
                                        acache, &zone, &db, &version, &node, fname, msg,
                                        client->now);
    if (result == OMU_R_SUCCESS) {
        version_owned = version != nullptr;
        if (zone != nullptr) {
            if (query_iscachevalid(zone, db, nullptr, version) != OMU_R_SUCCESS) {
                query_discardcache(client, rdataset_base, dns_rdatasetadditional_fromauth, qtype,
                                   &zone, &db, &version, &node, fname);
                version_owned = false;
                goto try_auth;
            }
            if (node == nullptr) {
                // The zone was found to have nothing for this name.
                releaserefs(&zone, &db, &version, &node, version_owned);
                version_owned = false;
                goto try_cache;
            }
            if (query_validatezonedb(client, name, qtype, NS_QUERY_QUIET, zone, db, nullptr) !=
                OMU_R_SUCCESS) {
                query_discardcache(client, rdataset_base, dns_rdatasetadditional_fromauth, qtype,
                                   &zone, &db, &version, &node, fname);
                version_owned = false;
                goto try_cache;
            }
            kind = dns_rdatasetadditional_fromauth;
            goto found_list;
        }
        releaserefs(&zone, &db, &version, &node, version_owned);
        version_owned = false;
        goto try_cache;
    }

try_auth:
    result = query_getzonedb(client, name, qtype, NS_QUERY_QUIET, &zone, &db, &version);
    if (result != OMU_R_SUCCESS) {
        (void)dns_rdataset_setadditional(rdataset_base, dns_rdatasetadditional_fromauth, qtype,
                                         acache, nullptr, nullptr, nullptr, nullptr, name);
        releaserefs(&zone, &db, &version, &node, false);
        goto try_cache;
    }
    result = dns_db_find(db, name, version, dns_rdatatype_any, client->query.dboptions,
                         client->now, &node, fname, nullptr, nullptr);
    if (result == OMU_R_SUCCESS) {
        kind = dns_rdatasetadditional_fromauth;
        goto found_node;
    }
    (void)dns_rdataset_setadditional(rdataset_base, dns_rdatasetadditional_fromauth, qtype, acache,
                                     zone, db, version, nullptr, name);
    releaserefs(&zone, &db, &version, &node, false);

try_cache:
    version = nullptr;
    result = query_getcachedb(client, name, qtype, &db, NS_QUERY_QUIET);
    if (result == OMU_R_SUCCESS) {
        result = dns_db_find(db, name, nullptr, dns_rdatatype_any,
                             client->query.dboptions | DNS_DBFIND_ALLOWGLUE |
                                 DNS_DBFIND_ALLOWADDITIONAL,
                             client->now, &node, fname, nullptr, nullptr);
        if (result == OMU_R_SUCCESS) {
            kind = dns_rdatasetadditional_fromcache;
            goto found_node;
        }
        releaserefs(nullptr, &db, &version, &node, false);
    } else if (db != nullptr) {
        dns_db_detach(&db);
    }

    // 3. The glue of the referral being built, if the name is inside it.
    {
        dns_db_t *gluedb = client->query.gluedb;
        if (gluedb == nullptr || !dns_name_issubdomain(name, dns_db_origin(gluedb))) goto cleanup;
        kind = dns_rdatasetadditional_fromglue;
        bool newzone;
        ns_dbversion_t *dbversion = query_findversion(client, gluedb, &newzone);
        if (dbversion == nullptr) goto cleanup;
        result = dns_rdataset_getadditional(rdataset_base, dns_rdatasetadditional_fromglue, qtype,
                                            acache, nullptr, &db, &version, &node, fname, msg,
                                            client->now);
        if (result == OMU_R_SUCCESS) {
            version_owned = version != nullptr;
            if (db == gluedb && version == dbversion->version) {
                if (node == nullptr) goto cleanup;  // known: no glue
                goto found_list;
            }
            query_discardcache(client, rdataset_base, dns_rdatasetadditional_fromglue, qtype,
                               &zone, &db, &version, &node, fname);
            version_owned = false;
        }
        version = dbversion->version;
        dns_db_attach(gluedb, &db);
        result = dns_db_find(db, name, version, dns_rdatatype_any,
                             client->query.dboptions | DNS_DBFIND_ALLOWGLUE, client->now, &node,
                             fname, nullptr, nullptr);
        if (result == OMU_R_SUCCESS || result == DNS_R_ZONECUT || result == DNS_R_GLUE)
            goto found_node;
        (void)dns_rdataset_setadditional(rdataset_base, dns_rdatasetadditional_fromglue, qtype,
                                         acache, nullptr, db, version, nullptr, name);
        version = nullptr;
        goto cleanup;
    }

found_node: {
    // Read the node's address sets into the name's list.
    bool complete = true;
    static constexpr dns_rdatatype_t addrtypes[] = {dns_rdatatype_a, dns_rdatatype_aaaa};
    for (dns_rdatatype_t at : addrtypes) {
        dns_rdataset_t *rds = query_newrdataset(client);
        dns_rdataset_t *sigs = query_newrdataset(client);
        if (rds == nullptr || sigs == nullptr) {
            if (rds != nullptr) query_putrdataset(client, &rds);
            if (sigs != nullptr) query_putrdataset(client, &sigs);
            complete = false;
            break;
        }
        result = dns_db_findrdataset(db, node, version, at, 0, client->now, rds, sigs);
        bool keep = result == OMU_R_SUCCESS && rds->type != 0;
        if (keep && kind == dns_rdatasetadditional_fromcache &&
            (rds->trust == dns_trust_pending_answer ||
             rds->trust == dns_trust_pending_additional || rds->trust == dns_trust_glue) &&
            !validate(client, db, fname, rds, sigs))
            keep = false;
        if (keep) {
            OMU_LIST_APPEND(fname->list, rds, link);
            if (dns_rdataset_isassociated(sigs)) {
                OMU_LIST_APPEND(fname->list, sigs, link);
            } else {
                query_putrdataset(client, &sigs);
            }
        } else {
            query_putrdataset(client, &rds);
            query_putrdataset(client, &sigs);
        }
        if (result == DNS_R_NCACHENXDOMAIN) break;
    }
    if (complete && kind != dns_rdatasetadditional_fromcache)
        (void)dns_rdataset_setadditional(rdataset_base, kind, qtype, acache, zone, db, version,
                                         node, fname);
}

found_list: {
    // Move what is new under the name (or the one additional-section name
    // of that owner) and add the name when it is new.
    query_keepname(client, fname, dbuf);
    dns_name_t *mname = nullptr;
    bool added = false;
    dns_rdataset_t *r = OMU_LIST_HEAD(fname->list);
    OMU_LIST(dns_rdataset_t) keep;
    OMU_LIST_INIT(keep);
    while (r != nullptr) {
        dns_rdataset_t *next = OMU_LIST_NEXT(r, link);
        OMU_LIST_UNLINK(fname->list, r, link);
        bool sig = r->type == dns_rdatatype_rrsig;
        if (!sig && (r->type == dns_rdatatype_a || r->type == dns_rdatatype_aaaa) &&
            !query_isduplicate(client, fname, r->type, mname == nullptr ? &mname : nullptr)) {
            r->attributes |= DNS_RDATASETATTR_LOADORDER;
            OMU_LIST_APPEND(keep, r, link);
            added = true;
            if (next != nullptr && next->type == dns_rdatatype_rrsig) {
                OMU_LIST_UNLINK(fname->list, next, link);
                if (q_wantdnssec(client) &&
                    (kind != dns_rdatasetadditional_fromauth || dns_db_issecure(db))) {
                    OMU_LIST_APPEND(keep, next, link);
                } else {
                    query_putrdataset(client, &next);
                }
                next = OMU_LIST_HEAD(fname->list);
            }
        } else {
            query_putrdataset(client, &r);
        }
        r = next;
    }
    dns_name_t *target = mname != nullptr ? mname : fname;
    while (dns_rdataset_t *k = OMU_LIST_HEAD(keep)) {
        OMU_LIST_UNLINK(keep, k, link);
        OMU_LIST_APPEND(target->list, k, link);
    }
    if (added && mname == nullptr) {
        dns_message_addname(msg, fname, DNS_SECTION_ADDITIONAL);
        fname = nullptr;
    }
}

cleanup:
    releaserefs(&zone, &db, &version, &node, version_owned);
    if (fname != nullptr) {
        while (dns_rdataset_t *r = OMU_LIST_HEAD(fname->list)) {
            OMU_LIST_UNLINK(fname->list, r, link);
            query_putrdataset(client, &r);
        }
        query_releasename(client, &fname);
    }
    return OMU_R_SUCCESS;
}

// ---------------------------------------------------------------------------
// Authority

static omu_result_t findorigin(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version,
                               dns_rdatatype_t type, dns_name_t *name, dns_rdataset_t *rdataset,
                               dns_rdataset_t *sigrdataset) {
    // The answer's own zone: what the worker kept of this version serves.
    const bool memoable = db == client->query.authdb && dns_db_iszone(db);
    if (memoable && memo.findorigin(db, version, type, rdataset, sigrdataset))
        return OMU_R_SUCCESS;
    dns_dbnode_t *node = nullptr;
    omu_result_t result = dns_db_getoriginnode(db, &node);
    if (result == OMU_R_SUCCESS) {
        result = dns_db_findrdataset(db, node, version, type, 0, client->now, rdataset,
                                     sigrdataset);
        dns_db_detachnode(db, &node);
        if (memoable && result == OMU_R_SUCCESS)
            memo.storeorigin(db, version, type, rdataset, sigrdataset);
    } else {
        dns_fixedname_t fixed;
        dns_fixedname_init(&fixed);
        result = dns_db_find(db, name, version, type, client->query.dboptions, client->now,
                             &node, dns_fixedname_name(&fixed), rdataset, sigrdataset);
        if (node != nullptr) dns_db_detachnode(db, &node);
    }
    return result;
}

static dns_name_t *copiedname(ns_client_t *client, const dns_name_t *source);
static dns_name_t *keptname(dns_message_t *msg, const dns_name_t *kept);

// Whether the walk of the answer's own zone's origin NS set may be kept,
// or given from what the worker kept: each of its names is then read from
// that zone's database and version without a search of the zone table, and
// its additional data goes through the plain walk.
static bool nswalkable(ns_client_t *client, dns_db_t *db) {
    const ns_query_t *q = &client->query;
    return db == q->authdb && q->authzone != nullptr && client->view->acache == nullptr &&
           !q_attr(client, NS_QUERYATTR_NOADDITIONAL) && dns_zt_nozonebelow(q->authzone);
}

// The sets of a kept walk placed in the additional section, each checked
// against the message's sections as the walk's own lookups check them.
static void addkeptwalk(ns_client_t *client, dns_db_t *db, const glue_memo::nswalk &w) {
    // None of the walk's lookups would have been the cache's alone.
    cutwalk.cacheonly = false;
    static constexpr dns_rdatatype_t addrtypes[] = {dns_rdatatype_a, dns_rdatatype_aaaa};
    const bool sigs = q_wantdnssec(client);
    for (unsigned int k = 0; k < w.n; k++) {
        glue_memo::entry &e = memo.entries[w.idx[k]];
        dns_name_t *found = dns_fixedname_name(&e.found);
        // A name made once a set goes under it, or the name of the
        // additional section that already holds it. The made one points at
        // the entry's own bytes: they change only when the memo is keyed
        // anew, and nothing after the set's placement (the authority
        // section's NS set, the answer's MX set, both of the memo's own
        // version) in the same answer keys it (the answer is rendered
        // before the worker takes its next request).
        dns_name_t *fname = nullptr, *mname = nullptr;
        // The sections are searched for the name once for both types: what
        // the loop adds goes under a name already there or under one made
        // here, added to the message after the loop, so the names found
        // stand for both.
        query_heldnames held;
        bool searched = false;
        for (unsigned int i = 0; i < 2; i++) {
            glue_memo::addrset &kept = e.addrs[i];
            if (kept.result == DNS_R_NCACHENXDOMAIN) break;
            if (kept.result != OMU_R_SUCCESS || kept.set.type == 0) continue;
            if (!searched) {
                query_findheld(client->message, found, &held);
                searched = true;
            }
            dns_name_t *m2 = nullptr;
            if (query_heldtype(&held, found, addrtypes[i], &m2)) continue;
            if (fname == nullptr && mname == nullptr && m2 != nullptr) mname = m2;
            dns_name_t *target = mname;
            if (target == nullptr) {
                if (fname == nullptr && !query_copiednames)
                    fname = keptname(client->message, found);
                if (fname == nullptr) fname = copiedname(client, found);
                if (fname == nullptr) break;
                target = fname;
            }
            const bool withsigs =
                sigs && dns_rdataset_isassociated(&kept.sigs) && dns_db_issecure(db);
            dns_rdataset_t *rds = query_newrdataset(client);
            if (rds == nullptr) break;
            dns_rdataset_t *sigrds = nullptr;
            if (withsigs && (sigrds = query_newrdataset(client)) == nullptr) {
                query_putrdataset(client, &rds);
                break;
            }
            dns_rdataset_clone(&kept.set, rds);
            rds->attributes |= DNS_RDATASETATTR_LOADORDER;
            OMU_LIST_APPEND(target->list, rds, link);
            if (sigrds != nullptr) {
                dns_rdataset_clone(&kept.sigs, sigrds);
                OMU_LIST_APPEND(target->list, sigrds, link);
            }
        }
        if (fname != nullptr) dns_message_addname(client->message, fname, DNS_SECTION_ADDITIONAL);
    }
}

// Places a set in `section` as query_addrrset does (a name from `dbuf` is
// kept or given back as it does), its additional data placed from the
// kept walk `w` instead of walking the set.
static void addwithkeptwalk(ns_client_t *client, dns_db_t *db, const glue_memo::nswalk &w,
                            dns_name_t **namep, dns_rdataset_t **rdatasetp,
                            dns_rdataset_t **sigrdatasetp, omu_buffer_t *dbuf,
                            dns_section_t section = DNS_SECTION_AUTHORITY) {
    placerrset(client, namep, rdatasetp, sigrdatasetp, dbuf, section,
               [&](dns_rdataset_t *) { addkeptwalk(client, db, w); });
}

// Places a set (an NS set in the authority section unless `section` says
// otherwise) through query_addrrset; with `kept` (a walk the memo may keep
// for db and version) the walk is recorded, and true returned with the
// walk in `kept` when each of its lookups was served through the memo as
// the kind of walk (the zone's own names' or a referral's glue) needs.
static bool addrecordingwalk(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version,
                             glue_memo::nswalk *kept, bool referral, dns_name_t **namep,
                             dns_rdataset_t **rdatasetp, dns_rdataset_t **sigrdatasetp,
                             omu_buffer_t *dbuf, dns_section_t section = DNS_SECTION_AUTHORITY) {
    const bool record = kept != nullptr && memo.keyed(db, version) && !nsrecord.active;
    const unsigned int count = record ? dns_rdataset_count(*rdatasetp) : 0;
    if (record) {
        nsrecord.active = true;
        nsrecord.ok = true;
        nsrecord.referral = referral;
        nsrecord.n = 0;
    }
    query_addrrset(client, namep, rdatasetp, sigrdatasetp, dbuf, section);
    if (!record) return false;
    nsrecord.active = false;
    // A walk that added nothing (the set was there already) or any of whose
    // lookups went past the memo is not kept; nor one whose lookups keyed
    // the memo to another version.
    if (!nsrecord.ok || nsrecord.n != count || !memo.keyed(db, version)) return false;
    kept->options = client->query.dboptions;
    kept->n = nsrecord.n;
    std::memcpy(kept->idx, nsrecord.idx, nsrecord.n);
    kept->kept = true;
    return true;
}

// Places the origin's NS set in the authority section as query_addrrset
// does. For the answer's own zone its additional data comes from the walk
// the worker kept for this version; without one the set is walked, and the
// walk kept when each of its lookups was served through the memo.
static void addoriginns(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version,
                        dns_name_t **namep, dns_rdataset_t **rdatasetp,
                        dns_rdataset_t **sigrdatasetp) {
    const bool walkable = nswalkable(client, db);
    const bool sigs = q_wantdnssec(client);
    const unsigned int options = client->query.dboptions;
    const glue_memo::nswalk *w =
        walkable ? memo.findwalk(db, version, sigs, options) : nullptr;
    if (w != nullptr) {
        addwithkeptwalk(client, db, *w, namep, rdatasetp, sigrdatasetp, nullptr);
        return;
    }
    glue_memo::nswalk *kept = walkable ? &memo.walks[sigs ? 1 : 0] : nullptr;
    (void)addrecordingwalk(client, db, version, kept, false, namep, rdatasetp, sigrdatasetp,
                           nullptr);
}

// Places the set at the owner `*namep` in `section` through the walk that
// records its additional data, and keeps the walk under the owner's name
// and `type` when it could be recorded. The owner's name is copied first:
// it may go back to the message with the placement.
static void addandkeepwalk(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version,
                           bool referral, dns_rdatatype_t type, bool sigs, dns_name_t **namep,
                           dns_rdataset_t **rdatasetp, dns_rdataset_t **sigrdatasetp,
                           omu_buffer_t *dbuf, dns_section_t section) {
    dns_fixedname_t fowner;
    dns_fixedname_init(&fowner);
    dns_name_t *ownercopy = dns_fixedname_name(&fowner);
    const bool named = dns_name_copy(*namep, ownercopy, nullptr) == OMU_R_SUCCESS;
    glue_memo::nswalk walk = {};
    if (addrecordingwalk(client, db, version, named ? &walk : nullptr, referral, namep, rdatasetp,
                         sigrdatasetp, dbuf, section))
        memo.storereferral(ownercopy, type, sigs, walk);
}

void query_addreferral(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version,
                       dns_name_t **namep, dns_rdataset_t **rdatasetp,
                       dns_rdataset_t **sigrdatasetp, omu_buffer_t *dbuf) {
    ns_query_t *q = &client->query;
    // The walk's names are looked for in the cache before the glue when
    // the cache may serve the request: its contents change from one answer
    // to the next. The check of the view's list is the one the walk's
    // first lookup of the cache would make.
    const bool walkable = q->gluedb == db && nswalkable(client, db) &&
                          query_cacherefused(client, *namep, dns_rdatatype_a);
    const bool sigs = q_wantdnssec(client);
    const unsigned int options = q->dboptions;
    const dns_name_t *owner = *namep;
    const glue_memo::nswalk *w =
        walkable ? memo.findreferral(db, version, owner, dns_rdatatype_ns, sigs, options)
                 : nullptr;
    if (w != nullptr) {
        addwithkeptwalk(client, db, *w, namep, rdatasetp, sigrdatasetp, dbuf);
        return;
    }
    if (!walkable || !memo.keyed(db, version)) {
        query_addrrset(client, namep, rdatasetp, sigrdatasetp, dbuf, DNS_SECTION_AUTHORITY);
        return;
    }
    addandkeepwalk(client, db, version, true, dns_rdatatype_ns, sigs, namep, rdatasetp,
                   sigrdatasetp, dbuf, DNS_SECTION_AUTHORITY);
}

void query_addmxanswer(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version,
                       dns_name_t **namep, dns_rdataset_t **rdatasetp,
                       dns_rdataset_t **sigrdatasetp, omu_buffer_t *dbuf) {
    if (!nswalkable(client, db) || !memo.keyed(db, version)) {
        query_addrrset(client, namep, rdatasetp, sigrdatasetp, dbuf, DNS_SECTION_ANSWER);
        return;
    }
    const bool sigs = q_wantdnssec(client);
    const unsigned int options = client->query.dboptions;
    const dns_name_t *owner = *namep;
    const glue_memo::nswalk *w =
        memo.findreferral(db, version, owner, dns_rdatatype_mx, sigs, options);
    if (w != nullptr) {
        addwithkeptwalk(client, db, *w, namep, rdatasetp, sigrdatasetp, dbuf,
                        DNS_SECTION_ANSWER);
        return;
    }
    addandkeepwalk(client, db, version, false, dns_rdatatype_mx, sigs, namep, rdatasetp,
                   sigrdatasetp, dbuf, DNS_SECTION_ANSWER);
}

static omu_result_t addoriginset(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version,
                                 dns_rdatatype_t type, bool zero_ttl) {
    dns_name_t *name = nullptr;
    dns_rdataset_t *rdataset = nullptr, *sigrdataset = nullptr;
    omu_result_t eresult = OMU_R_SUCCESS;
    name = query_newtempname(client);
    if (name == nullptr) return OMU_R_NOMEMORY;
    // Temporary names come initialised.
    dns_name_clone(dns_db_origin(db), name);
    omu_result_t result;
    rdataset = query_newrdataset(client);
    if (rdataset == nullptr) {
        eresult = DNS_R_SERVFAIL;
        goto cleanup;
    }
    if (q_wantdnssec(client) && dns_db_issecure(db)) {
        sigrdataset = query_newrdataset(client);
        if (sigrdataset == nullptr) {
            eresult = DNS_R_SERVFAIL;
            goto cleanup;
        }
    }
    result = findorigin(client, db, version, type, name, rdataset, sigrdataset);
    if (result != OMU_R_SUCCESS) {
        eresult = DNS_R_SERVFAIL;
        goto cleanup;
    }
    if (type == dns_rdatatype_soa) {
        // The negative-caching TTL: capped at the SOA MINIMUM (RFC 2308 s3).
        dns_rdata_t rdata = DNS_RDATA_INIT;
        RUNTIME_CHECK(dns_rdataset_first(rdataset) == OMU_R_SUCCESS);
        dns_rdataset_current(rdataset, &rdata);
        omu_uint32_t minimum = dns_soa_getminimum(&rdata);
        if (zero_ttl) {
            rdataset->ttl = 0;
            if (sigrdataset != nullptr) sigrdataset->ttl = 0;
        }
        if (rdataset->ttl > minimum) rdataset->ttl = minimum;
        if (sigrdataset != nullptr && sigrdataset->ttl > minimum) sigrdataset->ttl = minimum;
    }
    if (type == dns_rdatatype_ns)
        addoriginns(client, db, version, &name, &rdataset, &sigrdataset);
    else
        query_addrrset(client, &name, &rdataset, &sigrdataset, nullptr, DNS_SECTION_AUTHORITY);
cleanup:
    if (rdataset != nullptr) query_putrdataset(client, &rdataset);
    if (sigrdataset != nullptr) query_putrdataset(client, &sigrdataset);
    if (name != nullptr) dns_message_puttempname(client->message, &name);
    return eresult;
}

omu_result_t query_addsoa(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version,
                          bool zero_ttl, bool isassociated) {
    if (ns_g_nosoa && (!q_wantdnssec(client) || !isassociated)) return OMU_R_SUCCESS;
    return addoriginset(client, db, version, dns_rdatatype_soa, zero_ttl);
}

omu_result_t query_addns(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version) {
    return addoriginset(client, db, version, dns_rdatatype_ns, false);
}


thread_local bool query_copiednames = false;

// A name of the message holding a copy of `source` in the query's name
// buffers, or null. While no name is bound to the free end of the last
// buffer, the copy goes straight there: the buffer keeps at least one
// maximal name free, and no other name's bytes lie beyond its used part.
static dns_name_t *copiedname(ns_client_t *client, const dns_name_t *source) {
    omu_buffer_t *dbuf = query_getnamebuf(client);
    if (dbuf == nullptr) return nullptr;
    dns_name_t *name = nullptr;
    if (!query_copiednames && !q_attr(client, NS_QUERYATTR_NAMEBUFUSED)) {
        if (dns_message_gettempname(client->message, &name) != OMU_R_SUCCESS) return nullptr;
        if (dns_name_copy(source, name, dbuf) != OMU_R_SUCCESS)
            dns_message_puttempname(client->message, &name);
        return name;
    }
    omu_buffer_t b;
    name = query_newname(client, dbuf, &b);
    if (name == nullptr) return nullptr;
    if (dns_name_copy(source, name, nullptr) != OMU_R_SUCCESS) {
        query_releasename(client, &name);
        return nullptr;
    }
    query_keepname(client, name, dbuf);
    return name;
}

// A name of the message pointing at the bytes of a name the worker kept,
// or null. The kept bytes change only when that memo stores anew, which
// is in a later request: an answer given from it is rendered before its
// worker takes the next one, and nothing reads the names after that.
static dns_name_t *keptname(dns_message_t *msg, const dns_name_t *kept) {
    constexpr unsigned int absolute = DNS_NAMEATTR_ABSOLUTE;
    if ((kept->attributes & absolute) == 0) return nullptr;
    dns_name_t *name = nullptr;
    if (dns_message_gettempname(msg, &name) != OMU_R_SUCCESS) return nullptr;
    // The message's temporary names come without an offsets table.
    INSIST(name->offsets == nullptr);
    name->ndata = kept->ndata;
    name->length = kept->length;
    name->labels = kept->labels;
    name->attributes |= absolute;
    return name;
}

// The kept additional section of a cached delegation, cloned in.
static void addkeptcut(ns_client_t *client, cutadd_memo::entry *e) {
    dns_message_t *msg = client->message;
    const unsigned int turn = ++e->uses;
    for (unsigned int i = 0; i < e->nnames; i++) {
        cutadd_memo::name_entry &ne = e->names[i];
        const dns_name_t *kept = dns_fixedname_name(&ne.name);
        dns_name_t *name = query_copiednames ? nullptr : keptname(msg, kept);
        if (name == nullptr) name = copiedname(client, kept);
        if (name == nullptr) return;
        for (unsigned int j = 0; j < ne.nsets; j++) {
            dns_rdataset_t *rds = query_newrdataset(client);
            if (rds == nullptr) break;
            dns_rdataset_clone(&ne.sets[j], rds);
            turnset(rds, turn);
            OMU_LIST_APPEND(name->list, rds, link);
        }
        if (OMU_LIST_EMPTY(name->list)) {
            // Any bytes a copy took stay in the buffer; the name goes back.
            dns_message_puttempname(msg, &name);
            return;
        }
        dns_message_addname(msg, name, DNS_SECTION_ADDITIONAL);
    }
}

// Places the NS set of a delegation the answer's search of the cache `db`
// found (the query's held cache, whose change count was `changes` before
// that search) in the authority section, with its
// additional data: from what the worker kept when that fits, else through
// the walk of its records, whose section is then kept.
static void addcachecut(ns_client_t *client, dns_db_t *db, omu_uint64_t changes,
                        dns_name_t **fnamep, dns_rdataset_t **rdatasetp,
                        dns_rdataset_t **sigrdatasetp, omu_buffer_t *dbuf) {
    ns_query_t *q = &client->query;
    dns_message_t *msg = client->message;
    dns_zt_t *zt = client->view->zonetable;
    dns_name_t *answer = OMU_LIST_HEAD(msg->sections[DNS_SECTION_ANSWER]);
    // The message holds the answer's one name and nothing else the walk's
    // duplicate checks could meet.
    const bool fits = zt != nullptr && client->view->acache == nullptr &&
                      !q_attr(client, NS_QUERYATTR_NOADDITIONAL) && q->restarts == 0 &&
                      q->gluedb == nullptr && answer != nullptr &&
                      OMU_LIST_NEXT(answer, link) == nullptr &&
                      OMU_LIST_EMPTY(msg->sections[DNS_SECTION_AUTHORITY]) &&
                      OMU_LIST_EMPTY(msg->sections[DNS_SECTION_ADDITIONAL]);
    if (!fits) {
        query_addrrset(client, fnamep, rdatasetp, sigrdatasetp, dbuf, DNS_SECTION_AUTHORITY);
        return;
    }
    // The counts are read before the walk (the cache's before the
    // answer's own search): a change since leaves what it placed unkept.
    const unsigned int ztchanges = dns_zt_changes(zt);
    const bool withsigs = q_wantdnssec(client);
    dns_name_t *cut = *fnamep;  // goes into the message, which keeps it
    cutadd_memo::entry *e =
        cutmemo.find(db, zt, client->now, changes, ztchanges, cut, q->dboptions, withsigs);
    if (e != nullptr && !e->holds(answer)) {
        // What query_addrrset does for a set whose additional data is
        // kept, in a section that holds nothing yet (so no name of the
        // message can be the cut's): the name goes in with its sets.
        dns_name_t *name = *fnamep;
        dns_rdataset_t *rdataset = *rdatasetp;
        if (dbuf != nullptr) query_keepname(client, name, dbuf);
        dns_message_addname(msg, name, DNS_SECTION_AUTHORITY);
        *fnamep = nullptr;
        if (rdataset->trust != dns_trust_secure) q->attributes &= ~NS_QUERYATTR_SECURE;
        query_placeset(client, name, rdataset);
        *rdatasetp = nullptr;
        dns_rdataset_t *sigrdataset = sigrdatasetp != nullptr ? *sigrdatasetp : nullptr;
        if (sigrdataset != nullptr && dns_rdataset_isassociated(sigrdataset)) {
            OMU_LIST_APPEND(name->list, sigrdataset, link);
            *sigrdatasetp = nullptr;
        }
        addkeptcut(client, e);
        return;
    }
    cutwalk.cacheonly = true;
    query_addrrset(client, fnamep, rdatasetp, sigrdatasetp, dbuf, DNS_SECTION_AUTHORITY);
    if (cutwalk.cacheonly && e == nullptr)
        cutmemo.store(db, zt, client->now, changes, ztchanges, cut, q->dboptions, withsigs, msg,
                      answer);
}

// The owner of the delegation the answer's search found, as a name of the
// message that points into the bytes of the answer's one name, which it
// ends: a delegation above a cached answer is mostly that name's parent,
// and a copy would write the same bytes again. Null when the answer
// section holds anything else or the name does not end it byte for byte;
// the caller then copies. Both names live until the message's reset.
static dns_name_t *cutsuffix(ns_client_t *client, const dns_name_t *cutname) {
    if (query_copiednames || client->query.restarts != 0) return nullptr;
    dns_message_t *msg = client->message;
    const dns_name_t *answer = OMU_LIST_HEAD(msg->sections[DNS_SECTION_ANSWER]);
    constexpr unsigned int absolute = DNS_NAMEATTR_ABSOLUTE;
    if (answer == nullptr || OMU_LIST_NEXT(answer, link) != nullptr ||
        (answer->attributes & (absolute | DNS_NAMEATTR_DYNAMIC)) != absolute ||
        (cutname->attributes & absolute) == 0 || cutname->labels > answer->labels ||
        cutname->length > answer->length)
        return nullptr;
    const unsigned char *tail = answer->ndata + (answer->length - cutname->length);
    // The cut's bytes must begin on a label of the answer's, not inside one
    // whose bytes merely end the same way.
    const unsigned char *p = answer->ndata;
    for (unsigned int i = answer->labels - cutname->labels; i > 0; i--) p += *p + 1;
    if (p != tail || !dns__name_samebytes(tail, cutname->ndata, cutname->length)) return nullptr;
    dns_name_t *name = nullptr;
    if (dns_message_gettempname(msg, &name) != OMU_R_SUCCESS) return nullptr;
    // The message's temporary names come without an offsets table.
    INSIST(name->offsets == nullptr);
    name->ndata = const_cast<unsigned char *>(tail);
    name->length = cutname->length;
    name->labels = cutname->labels;
    name->attributes |= absolute;
    return name;
}

void query_addbestns(ns_client_t *client, query_cut *cut) {
    dns_db_t *db = nullptr, *zdb = nullptr;
    dns_dbversion_t *version = nullptr;
    dns_zone_t *zone = nullptr;
    bool is_zone = false;
    dns_name_t *fname = nullptr, *zfname = nullptr;
    omu_buffer_t *dbuf = nullptr;
    omu_buffer_t b;
    dns_rdataset_t *rdataset = nullptr, *sigrdataset = nullptr;
    dns_rdataset_t *zrdataset = nullptr, *zsigrdataset = nullptr;
    dns_dbnode_t *node = nullptr;
    bool usecut = false, borrowed = false;
    // fname points into the answer's name (cutsuffix).
    bool named = false;
    // sigrdataset is the cut's own set, not one of the message's.
    bool cutsigs = false;
    auto putsigs = [&] {
        if (cutsigs) {
            cut->putsigs(client, &sigrdataset);
            cutsigs = false;
        } else {
            query_putrdataset(client, &sigrdataset);
        }
    };
    omu_result_t result = OMU_R_SUCCESS;
    if (cut != nullptr && cut->result != OMU_R_NOTIMPLEMENTED && cut->db != nullptr &&
        cut->qname == client->query.qname && client->query.nozonename == cut->qname &&
        query_borrowcachedb(client) == cut->db) {
        // The answer's own lookups decided it already: no zone of the view
        // holds the name, the cache may be read, and the answer's search of
        // this cache found the delegation.
        db = cut->db;
        borrowed = true;
    } else {
        result = query_getdb(client, client->query.qname, dns_rdatatype_ns, 0, &zone, &db,
                             &version, &is_zone);
        if (result != OMU_R_SUCCESS) goto cleanup;
    }

db_find:
    if (borrowed && cut->result == OMU_R_SUCCESS &&
        (fname = cutsuffix(client, cut->cutname())) != nullptr) {
        // Named already; dbuf stays null: nothing of the buffers is taken.
        named = true;
    } else {
        dbuf = query_getnamebuf(client);
        if (dbuf == nullptr) goto cleanup;
        fname = query_newname(client, dbuf, &b);
    }
    // The answer's search of this cache found the delegation: its sets.
    usecut = !is_zone && cut != nullptr && cut->result != OMU_R_NOTIMPLEMENTED &&
             cut->db == db && cut->qname == client->query.qname;
    if (usecut) {
        std::swap(rdataset, cut->rdataset);
        std::swap(sigrdataset, cut->sigrdataset);
        cutsigs = sigrdataset == &cut->ownsigs;
    } else {
        rdataset = query_newrdataset(client);
    }
    if (fname == nullptr || rdataset == nullptr) goto cleanup;
    if (!usecut && (q_wantdnssec(client) || !is_zone)) {
        sigrdataset = query_newrdataset(client);
        if (sigrdataset == nullptr) goto cleanup;
    }
    if (is_zone) {
        result = dns_db_find(db, client->query.qname, version, dns_rdatatype_ns,
                             client->query.dboptions, client->now, &node, fname, rdataset,
                             sigrdataset);
        if (result != DNS_R_DELEGATION) goto cleanup;
        if (q_attr(client, NS_QUERYATTR_CACHEOK) && client->view->cachedb != nullptr) {
            query_keepname(client, fname, dbuf);
            zdb = db;
            zfname = fname;
            fname = nullptr;
            zrdataset = rdataset;
            rdataset = nullptr;
            zsigrdataset = sigrdataset;
            sigrdataset = nullptr;
            dns_db_detachnode(zdb, &node);
            version = nullptr;
            db = nullptr;
            ns_answermemo_cachedep(client->view->cachedb);
            dns_db_attach(client->view->cachedb, &db);
            is_zone = false;
            goto db_find;
        }
    } else {
        // No node: the rdatasets keep their data, and every answer below a
        // warm delegation would write the same node's reference count.
        if (usecut) {
            // The same result and sets as the search below would give.
            result = cut->result;
            cut->result = OMU_R_NOTIMPLEMENTED;  // taken
            if (result == OMU_R_SUCCESS && !named &&
                dns_name_copy(cut->cutname(), fname, nullptr) != OMU_R_SUCCESS)
                goto cleanup;
        } else {
            result = dns_db_findzonecut(db, client->query.qname, client->query.dboptions,
                                        client->now, nullptr, fname, rdataset, sigrdataset);
        }
        if (result == OMU_R_SUCCESS) {
            if (zfname != nullptr && !dns_name_issubdomain(fname, zfname)) goto usezone;
        } else if (result == OMU_R_NOTFOUND && zfname != nullptr) {
            goto usezone;
        } else {
            goto cleanup;
        }
        // Cache data still waiting for validation is shown only when it
        // checks out here or the query accepts pending data; glue only when
        // it checks out or the answer is not all secure anyway.
        bool pending = rdataset->trust == dns_trust_pending_answer ||
                       rdataset->trust == dns_trust_pending_additional ||
                       (sigrdataset != nullptr &&
                        (sigrdataset->trust == dns_trust_pending_answer ||
                         sigrdataset->trust == dns_trust_pending_additional));
        bool glue = rdataset->trust == dns_trust_glue ||
                    (sigrdataset != nullptr && sigrdataset->trust == dns_trust_glue);
        // Only a signed set can check out; a delegation's NS set mostly
        // comes unsigned, as glue.
        const bool signedset = sigrdataset != nullptr && dns_rdataset_isassociated(sigrdataset);
        if (pending && !(signedset && validate(client, db, fname, rdataset, sigrdataset)) &&
            (client->query.dboptions & DNS_DBFIND_ALLOWPENDING) == 0)
            goto cleanup;
        if (glue && !(signedset && validate(client, db, fname, rdataset, sigrdataset)) &&
            q_attr(client, NS_QUERYATTR_SECURE) && q_wantdnssec(client))
            goto cleanup;
        if (usecut && borrowed) {
            if (sigrdataset != nullptr && (!q_wantdnssec(client) || cutsigs)) putsigs();
            addcachecut(client, db, cut->changes, &fname, &rdataset, &sigrdataset, dbuf);
            goto cleanup;
        }
    }
    goto add;

usezone:
    query_releasename(client, &fname);
    query_putrdataset(client, &rdataset);
    if (sigrdataset != nullptr) putsigs();
    if (node != nullptr) dns_db_detachnode(db, &node);
    fname = zfname;
    zfname = nullptr;
    rdataset = zrdataset;
    zrdataset = nullptr;
    sigrdataset = zsigrdataset;
    zsigrdataset = nullptr;
    dbuf = nullptr;

add:
    if (sigrdataset != nullptr && (!q_wantdnssec(client) || cutsigs)) putsigs();
    query_addrrset(client, &fname, &rdataset, &sigrdataset, dbuf, DNS_SECTION_AUTHORITY);

cleanup:
    if (rdataset != nullptr) query_putrdataset(client, &rdataset);
    if (sigrdataset != nullptr) putsigs();
    if (fname != nullptr) query_releasename(client, &fname);
    if (node != nullptr) dns_db_detachnode(db, &node);
    if (borrowed) db = nullptr;
    if (db != nullptr) dns_db_detach(&db);
    if (zone != nullptr) dns_zone_detach(&zone);
    if (zdb != nullptr) {
        if (zrdataset != nullptr) query_putrdataset(client, &zrdataset);
        if (zsigrdataset != nullptr) query_putrdataset(client, &zsigrdataset);
        if (zfname != nullptr) query_releasename(client, &zfname);
        dns_db_detach(&zdb);
    }
}

// ---------------------------------------------------------------------------
// DNAME synthesis

omu_result_t query_addcnamelike(ns_client_t *client, dns_name_t *qname, dns_name_t *tname,
                                dns_rdataset_t *dname, dns_name_t **anamep,
                                dns_rdatatype_t type) {
    dns_message_t *msg = client->message;
    dns_rdatalist_t *rdatalist = nullptr;
    dns_rdata_t *rdata = nullptr;
    dns_rdataset_t *rdataset = nullptr;
    omu_result_t result = dns_message_gettemprdatalist(msg, &rdatalist);
    if (result != OMU_R_SUCCESS) return result;
    result = dns_message_gettemprdata(msg, &rdata);
    if (result != OMU_R_SUCCESS) {
        dns_message_puttemprdatalist(msg, &rdatalist);
        return result;
    }
    result = dns_message_gettemprdataset(msg, &rdataset);
    if (result != OMU_R_SUCCESS) {
        dns_message_puttemprdata(msg, &rdata);
        dns_message_puttemprdatalist(msg, &rdatalist);
        return result;
    }
    dns_rdataset_init(rdataset);
    result = dns_name_dup(qname, client->mctx, *anamep);
    if (result != OMU_R_SUCCESS) {
        dns_message_puttemprdataset(msg, &rdataset);
        dns_message_puttemprdata(msg, &rdata);
        dns_message_puttemprdatalist(msg, &rdatalist);
        return result;
    }
    dns_rdatalist_init(rdatalist);
    rdatalist->type = type;
    rdatalist->covers = 0;
    rdatalist->rdclass = msg->rdclass;
    rdatalist->ttl = dname->ttl;
    omu_region_t r;
    dns_name_toregion(tname, &r);
    dns_rdata_init(rdata);
    dns_rdata_fromregion(rdata, msg->rdclass, type, &r);
    OMU_LIST_APPEND(rdatalist->rdata, rdata, link);
    RUNTIME_CHECK(dns_rdatalist_tordataset(rdatalist, rdataset) == OMU_R_SUCCESS);
    rdataset->trust = dname->trust;
    query_addrrset(client, anamep, &rdataset, nullptr, nullptr, DNS_SECTION_ANSWER);
    if (rdataset != nullptr) {
        if (dns_rdataset_isassociated(rdataset)) dns_rdataset_disassociate(rdataset);
        dns_message_puttemprdataset(msg, &rdataset);
    }
    return OMU_R_SUCCESS;
}

// ---------------------------------------------------------------------------
// Answer in glue, leaked private reverse lookups

void answer_in_glue(ns_client_t *client, dns_rdatatype_t qtype) {
    dns_message_t *msg = client->message;
    dns_name_t *name = nullptr;
    dns_rdataset_t *rdataset = nullptr;
    for (dns_name_t *n = OMU_LIST_HEAD(msg->sections[DNS_SECTION_ADDITIONAL]); n != nullptr;
         n = OMU_LIST_NEXT(n, link)) {
        if (dns_name_equal(n, client->query.qname)) {
            for (dns_rdataset_t *r = OMU_LIST_HEAD(n->list); r != nullptr;
                 r = OMU_LIST_NEXT(r, link)) {
                if (r->type == qtype) {
                    name = n;
                    rdataset = r;
                    break;
                }
            }
            break;
        }
    }
    if (rdataset == nullptr) return;
    OMU_LIST_UNLINK(msg->sections[DNS_SECTION_ADDITIONAL], name, link);
    OMU_LIST_PREPEND(msg->sections[DNS_SECTION_ADDITIONAL], name, link);
    OMU_LIST_UNLINK(name->list, rdataset, link);
    OMU_LIST_PREPEND(name->list, rdataset, link);
    rdataset->attributes |= DNS_RDATASETATTR_REQUIREDGLUE;
}

// The names the public sinks for the private reverse zones put in their SOA.
static const char *const rfc1918_mname = "\x08" "prisoner" "\x04" "iana" "\x03" "org";
static const char *const rfc1918_rname = "\x0a" "hostmaster" "\x0c" "root-servers" "\x03" "org";

static bool wirenameequal(const dns_name_t *name, const char *wire) {
    size_t len = strlen(wire) + 1;  // the root label's zero byte
    if (name->length != len) return false;
    for (size_t i = 0; i < len; i++) {
        unsigned char a = name->ndata[i], b = static_cast<unsigned char>(wire[i]);
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a + 32);
        if (a != b) return false;
    }
    return true;
}

void warn_rfc1918(ns_client_t *client, dns_name_t *fname, dns_rdataset_t *rdataset) {
    static const char *const zones[] = {
        "10.IN-ADDR.ARPA.",     "16.172.IN-ADDR.ARPA.", "17.172.IN-ADDR.ARPA.",
        "18.172.IN-ADDR.ARPA.", "19.172.IN-ADDR.ARPA.", "20.172.IN-ADDR.ARPA.",
        "21.172.IN-ADDR.ARPA.", "22.172.IN-ADDR.ARPA.", "23.172.IN-ADDR.ARPA.",
        "24.172.IN-ADDR.ARPA.", "25.172.IN-ADDR.ARPA.", "26.172.IN-ADDR.ARPA.",
        "27.172.IN-ADDR.ARPA.", "28.172.IN-ADDR.ARPA.", "29.172.IN-ADDR.ARPA.",
        "30.172.IN-ADDR.ARPA.", "31.172.IN-ADDR.ARPA.", "168.192.IN-ADDR.ARPA.",
    };
    for (const char *text : zones) {
        dns_fixedname_t fixed;
        dns_fixedname_init(&fixed);
        dns_name_t *zname = dns_fixedname_name(&fixed);
        omu_buffer_t b;
        omu_buffer_init(&b, const_cast<char *>(text), static_cast<unsigned int>(strlen(text)));
        omu_buffer_add(&b, static_cast<unsigned int>(strlen(text)));
        if (dns_name_fromtext(zname, &b, dns_rootname, 0, nullptr) != OMU_R_SUCCESS) continue;
        if (!dns_name_issubdomain(fname, zname)) continue;
        dns_rdataset_t found;
        dns_rdataset_init(&found);
        if (dns_ncache_getrdataset(rdataset, zname, dns_rdatatype_soa, &found) == OMU_R_SUCCESS) {
            dns_rdata_t rdata = DNS_RDATA_INIT;
            dns_rdata_soa_t soa;
            bool sink = false;
            if (dns_rdataset_first(&found) == OMU_R_SUCCESS) {
                dns_rdataset_current(&found, &rdata);
                if (dns_rdata_tostruct(&rdata, &soa, nullptr) == OMU_R_SUCCESS)
                    sink = wirenameequal(&soa.origin, rfc1918_mname) &&
                           wirenameequal(&soa.contact, rfc1918_rname);
            }
            dns_rdataset_disassociate(&found);
            if (sink) {
                char namebuf[DNS_NAME_FORMATSIZE];
                dns_name_format(fname, namebuf, sizeof(namebuf));
                ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_QUERY,
                              OMU_LOG_WARNING, "RFC 1918 response from Internet for %s",
                              namebuf);
            }
        }
        return;
    }
}
