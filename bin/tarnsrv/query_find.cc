// The answering state machine: selects the database for the name, looks it
// up, follows CNAME and DNAME chains by restarting, builds referrals and
// negative answers, hands cache misses to the resolver, and sends the reply.
// A fetch completion re-enters it where the lookup result is examined.
#include <dns/rbtdb.h>
#include <dns/rdata.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <omu/event.h>
#include <omu/log.h>

#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>

#include "query_p.h"

namespace {

// Everything one run of the machine holds; released by cleanup().
struct findstate {
    ns_client_t *client = nullptr;
    dns_db_t *db = nullptr;
    // `db` is not this state's reference (the worker's kept reference to
    // the view's cache, or a zone's database held by the request's version
    // record or lent by the worker): let go of without a detach.
    bool db_kept = false;
    dns_dbversion_t *version = nullptr;
    dns_dbnode_t *node = nullptr;
    dns_zone_t *zone = nullptr;
    // The reference to `zone` went to the query's zone of the first lookup
    // (authzone), which keeps it until the request ends: let go of without
    // a detach.
    bool zone_given = false;
    // `zone` is the worker's kept zone, lent to the request's first lookup
    // (see query_getzonedb): let go of without a detach.
    bool zone_lent = false;
    dns_name_t *fname = nullptr;
    omu_buffer_t *dbuf = nullptr;
    omu_buffer_t b;
    dns_rdataset_t *rdataset = nullptr;
    dns_rdataset_t *sigrdataset = nullptr;
    dns_db_t *zdb = nullptr;
    dns_dbversion_t *zversion = nullptr;
    dns_dbnode_t *znode = nullptr;
    dns_name_t *zfname = nullptr;
    dns_rdataset_t *zrdataset = nullptr;
    dns_rdataset_t *zsigrdataset = nullptr;
    query_cut cut;  // the delegation the cache's search found with the answer

    void release_cut() {
        client->query.heldcachedb = nullptr;
        if (cut.rdataset != nullptr) query_putrdataset(client, &cut.rdataset);
        if (cut.sigrdataset != nullptr) cut.putsigs(client, &cut.sigrdataset);
        cut.db = nullptr;
        cut.qname = nullptr;
        cut.keptname = nullptr;
        cut.result = OMU_R_NOTIMPLEMENTED;
    }
    // Returns what the lookup still holds (not the kept zone delegation).
    void release_lookup() {
        release_cut();
        if (rdataset != nullptr) query_putrdataset(client, &rdataset);
        if (sigrdataset != nullptr) query_putrdataset(client, &sigrdataset);
        if (fname != nullptr) query_releasename(client, &fname);
        if (node != nullptr) dns_db_detachnode(db, &node);
        drop_db();
        drop_zone();
        version = nullptr;
    }
    void drop_db() {
        if (db_kept)
            db = nullptr;
        else if (db != nullptr)
            dns_db_detach(&db);
        db_kept = false;
    }
    void drop_zone() {
        if (zone_given || zone_lent)
            zone = nullptr;
        else if (zone != nullptr)
            dns_zone_detach(&zone);
        zone_given = false;
        zone_lent = false;
    }
    void release_zdelegation() {
        if (zdb != nullptr) {
            if (zrdataset != nullptr) query_putrdataset(client, &zrdataset);
            if (zsigrdataset != nullptr) query_putrdataset(client, &zsigrdataset);
            if (zfname != nullptr) query_releasename(client, &zfname);
            if (znode != nullptr) dns_db_detachnode(zdb, &znode);
            dns_db_detach(&zdb);
            zversion = nullptr;
        }
    }
};

bool issecure(dns_db_t *db) { return dns_db_issecure(db) != OMU_FALSE; }

}  // namespace

#define QUERY_ERROR(r)          \
    do {                        \
        eresult = (r);          \
        want_restart = false;   \
        line = __LINE__;        \
    } while (0)

omu_result_t query_find(ns_client_t *client, dns_fetchevent_t *event, dns_rdatatype_t qtype) {
    ns_query_t *q = &client->query;
    dns_message_t *msg = client->message;
    findstate st;
    st.client = client;
    dns_rdatatype_t type;
    bool is_zone = false, authoritative = false, need_wildcardproof = false;
    bool empty_wild = false, want_restart = false, resuming = false;
    bool wantsigs = false;  // the lookup's signatures (set with the lookup's database)
    unsigned int options = 0;
    omu_result_t eresult = OMU_R_SUCCESS, result = OMU_R_SUCCESS;
    int line = 0;
    dns_fixedname_t wildcardname;
    dns_fixedname_init(&wildcardname);
    dns_rdataset_t *noqname = nullptr;

    auto settype = [&]() {
        type = (qtype == dns_rdatatype_rrsig || qtype == dns_rdatatype_sig)
                   ? static_cast<dns_rdatatype_t>(dns_rdatatype_any)
                   : qtype;
    };
    settype();

    // The alias found (a CNAME at the name, or a DNAME above it) goes into
    // the answer with its signatures, a wildcard's proof noted and an
    // absent name's proof added, and a temporary name is taken for its
    // target: the set (the message's now), or null with no name taken.
    auto add_alias = [&](dns_name_t **tnamep) -> dns_rdataset_t * {
        if (q_wantdnssec(client) && (st.fname->attributes & QNAMEATTR_WILDCARD) != 0) {
            (void)dns_name_copy(st.fname, dns_fixedname_name(&wildcardname), nullptr);
            need_wildcardproof = true;
        }
        noqname = nullptr;
        if ((st.rdataset->attributes & DNS_RDATASETATTR_NOQNAME) != 0 && q_wantdnssec(client))
            noqname = st.rdataset;
        dns_rdataset_t *alias = st.rdataset;
        query_addrrset(client, &st.fname, &st.rdataset, &st.sigrdataset, st.dbuf,
                       DNS_SECTION_ANSWER);
        if (noqname != nullptr) query_addnoqnameproof(client, noqname);
        q->attributes |= NS_QUERYATTR_PARTIALANSWER;
        if (dns_message_gettempname(msg, tnamep) != OMU_R_SUCCESS) return nullptr;
        dns_name_init(*tnamep, nullptr);
        if (dns_rdataset_first(alias) != OMU_R_SUCCESS) {
            dns_message_puttempname(msg, tnamep);
            return nullptr;
        }
        return alias;
    };

    if (event != nullptr) {
        // Resuming after a fetch: take over what the event carries. The
        // zone table may have changed while the fetch ran.
        q->nozonename = nullptr;
        want_restart = false;
        authoritative = false;
        qtype = event->qtype;
        settype();
        st.db = event->db;
        event->db = nullptr;
        st.node = event->node;
        event->node = nullptr;
        st.rdataset = event->rdataset;
        event->rdataset = nullptr;
        st.sigrdataset = event->sigrdataset;
        event->sigrdataset = nullptr;
        st.dbuf = query_getnamebuf(client);
        if (st.dbuf != nullptr) st.fname = query_newname(client, st.dbuf, &st.b);
        result = event->result;
        resuming = true;
        if (st.fname == nullptr ||
            dns_name_copy(dns_fixedname_name(&event->foundname), st.fname, nullptr) !=
                OMU_R_SUCCESS) {
            QUERY_ERROR(DNS_R_SERVFAIL);
            goto cleanup;
        }
        goto resume;
    }

restart:
    want_restart = false;
    authoritative = false;
    need_wildcardproof = false;
    empty_wild = false;
    noqname = nullptr;
    st.version = nullptr;
    is_zone = false;

    if (client->view->checknames &&
        !dns_rdata_checkowner(q->qname, msg->rdclass, qtype, OMU_FALSE)) {
        char namebuf[DNS_NAME_FORMATSIZE], typebuf[20], classbuf[20];
        dns_name_format(q->qname, namebuf, sizeof(namebuf));
        dns_rdatatype_format(qtype, typebuf, sizeof(typebuf));
        dns_rdataclass_format(msg->rdclass, classbuf, sizeof(classbuf));
        ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_QUERY, OMU_LOG_ERROR,
                      "check-names failure %s/%s/%s", namebuf, typebuf, classbuf);
        QUERY_ERROR(DNS_R_REFUSED);
        goto cleanup;
    }

    options &= NS_QUERY_QUIET;
    if (dns_rdatatype_atparent(qtype) && !dns_name_equal(q->qname, dns_rootname))
        options |= NS_QUERY_NOEXACTZONE;
    result = query_getdb(client, q->qname, qtype, options, &st.zone, &st.db, &st.version, &is_zone,
                         &st.db_kept, &st.zone_lent);
    if ((result != OMU_R_SUCCESS || !is_zone) && !q_attr(client, NS_QUERYATTR_RECURSIONOK) &&
        (options & NS_QUERY_NOEXACTZONE) != 0 && qtype == dns_rdatatype_ds) {
        // DS asked of a server that also serves the child: answer from there.
        dns_zone_t *tzone = nullptr;
        dns_db_t *tdb = nullptr;
        dns_dbversion_t *tversion = nullptr;
        omu_result_t tresult = query_getzonedb(client, q->qname, qtype, NS_QUERY_REPORTPARTIAL,
                                               &tzone, &tdb, &tversion);
        if (tresult == OMU_R_SUCCESS) {
            options &= ~NS_QUERY_NOEXACTZONE;
            st.release_lookup();
            st.db = tdb;
            st.zone = tzone;
            st.version = tversion;
            is_zone = true;
            result = OMU_R_SUCCESS;
        } else {
            if (tdb != nullptr) dns_db_detach(&tdb);
            if (tzone != nullptr) dns_zone_detach(&tzone);
        }
    }
    if (result != OMU_R_SUCCESS) {
        if (result == DNS_R_REFUSED) {
            inc_stats(client, q_attr(client, NS_QUERYATTR_WANTRECURSION)
                                  ? dns_nsstatscounter_recursrej
                                  : dns_nsstatscounter_authrej);
            if (!q_attr(client, NS_QUERYATTR_PARTIALANSWER)) QUERY_ERROR(DNS_R_REFUSED);
        } else {
            QUERY_ERROR(DNS_R_SERVFAIL);
        }
        goto cleanup;
    }
    if (is_zone) authoritative = true;
    if (event == nullptr && q->restarts == 0) {
        if (is_zone) {
            // The lookup's reference to the zone becomes the query's.
            INSIST(q->authzone == nullptr);
            q->authzone = st.zone;
            q->authzonelent = st.zone_lent;
            st.zone_given = true;
            // Not attached: the request's version record of this database
            // (made when the lookup validated it) holds it until the
            // request's reset, which lets go of both together.
            q->authdb = st.db;
        }
        q->authdbset = true;
    }

db_find:
    st.dbuf = query_getnamebuf(client);
    if (st.dbuf == nullptr) {
        QUERY_ERROR(DNS_R_SERVFAIL);
        goto cleanup;
    }
    st.fname = query_newname(client, st.dbuf, &st.b);
    st.rdataset = query_newrdataset(client);
    if (st.fname == nullptr || st.rdataset == nullptr) {
        QUERY_ERROR(DNS_R_SERVFAIL);
        goto cleanup;
    }
    // Signatures go with the answer of a DNSSEC client, from a zone only
    // when it is signed.
    wantsigs = q_wantdnssec(client) && (!is_zone || issecure(st.db));
    if (wantsigs) {
        st.sigrdataset = query_newrdataset(client);
        if (st.sigrdataset == nullptr) {
            QUERY_ERROR(DNS_R_SERVFAIL);
            goto cleanup;
        }
    }
    result = OMU_R_NOTIMPLEMENTED;
    if (!is_zone && qtype != dns_rdatatype_ns && !q_attr(client, NS_QUERYATTR_NOAUTHORITY)) {
        // A positive answer from the cache carries the delegation above it
        // in its authority section: the cache finds it in the same search.
        st.release_cut();
        st.cut.rdataset = query_newrdataset(client);
        if (q_wantdnssec(client)) {
            st.cut.sigrdataset = query_newrdataset(client);
        } else {
            dns_rdataset_init(&st.cut.ownsigs);
            st.cut.sigrdataset = &st.cut.ownsigs;
        }
        if (st.cut.rdataset != nullptr && st.cut.sigrdataset != nullptr) {
            // A cut this worker kept for the name's parent spares the
            // cache's walk up to it. The count is read before the lookup: a
            // change while it runs leaves the cut it found unkept.
            const omu_uint64_t changes = dns_rbtdb_cachechanges(st.db);
            st.cut.changes = changes;
            const bool kept =
                query_haskeptcut(st.db, client->now, changes, q->qname, q->dboptions);
            // The node serves only the DS sets of a DNSSEC client's referral
            // (a type-ANY question never comes here): the sets handed out
            // hold their data without it, and a node taken is a reference
            // written and given back under its bucket's lock.
            result = (kept ? dns_rbtdb_cachefindwithkeptcut : dns_rbtdb_cachefindwithcut)(
                st.db, q->qname, type, q->dboptions, client->now,
                q_wantdnssec(client) ? &st.node : nullptr, st.fname,
                st.rdataset, st.sigrdataset, dns_fixedname_initname(&st.cut.name),
                st.cut.rdataset, st.cut.sigrdataset, &st.cut.result);
            if (result == OMU_R_SUCCESS) {
                if (st.cut.result == DNS_R_PARTIALMATCH) {
                    query_takekeptcut(&st.cut);
                } else if (!kept && st.cut.result == OMU_R_SUCCESS &&
                           st.cut.cutname()->labels < q->qname->labels) {
                    query_keepcut(st.db, client->now, changes, q->qname, q->dboptions,
                                  &st.cut);
                }
            }
        }
        if (result == OMU_R_NOTIMPLEMENTED) {
            st.release_cut();
        } else {
            st.cut.db = st.db;
            st.cut.qname = q->qname;
            if (result == OMU_R_SUCCESS && st.db == client->view->cachedb)
                q->heldcachedb = st.db;
        }
    }
    if (result == OMU_R_NOTIMPLEMENTED) {
        // The found node serves only a type-ANY question (its every set)
        // and the signed DS or NSEC sets of a DNSSEC client's referral
        // (an unsigned zone has none to give): the sets handed out keep
        // their data without it. A node taken is its count written, added
        // to and given back by every worker whose answers come from that
        // name, so a popular name's line would go from core to core with
        // each answer, and the tree's searches that read it would wait for
        // it.
        const bool neednode = type == dns_rdatatype_any || wantsigs;
        result = dns_db_find(st.db, q->qname, st.version, type, q->dboptions, client->now,
                             neednode ? &st.node : nullptr, st.fname, st.rdataset, st.sigrdataset);
    }

resume:
    switch (result) {
    case OMU_R_SUCCESS:
        goto found;
    case DNS_R_GLUE:
    case DNS_R_ZONECUT:
        INSIST(is_zone);
        authoritative = false;
        goto found;
    case OMU_R_NOTFOUND: {
        INSIST(!is_zone);
        // Cache miss: start from the root hints, if any.
        st.release_cut();
        st.drop_db();
        if (client->view->hints == nullptr) {
            result = OMU_R_FAILURE;
        } else {
            dns_db_attach(client->view->hints, &st.db);
            result = dns_db_find(st.db, dns_rootname, nullptr, dns_rdatatype_ns, 0, client->now,
                                 &st.node, st.fname, st.rdataset, st.sigrdataset);
        }
        if (result != OMU_R_SUCCESS) {
            if (dns_rdataset_isassociated(st.rdataset)) dns_rdataset_disassociate(st.rdataset);
            if (st.sigrdataset != nullptr && dns_rdataset_isassociated(st.sigrdataset))
                dns_rdataset_disassociate(st.sigrdataset);
            if (st.node != nullptr) dns_db_detachnode(st.db, &st.node);
            if (q_attr(client, NS_QUERYATTR_RECURSIONOK)) {
                result = query_recurse(client, qtype, nullptr, nullptr, resuming);
                goto recursed;
            }
            QUERY_ERROR(DNS_R_SERVFAIL);
            goto cleanup;
        }
        goto delegation;
    }
    case DNS_R_DELEGATION:
        goto delegation;
    case DNS_R_EMPTYNAME:
    case DNS_R_NXRRSET:
        INSIST(is_zone);
        goto nxrrset;
    case DNS_R_EMPTYWILD:
        empty_wild = true;
        [[fallthrough]];
    case DNS_R_NXDOMAIN:
        INSIST(is_zone);
        goto nxdomain;
    case DNS_R_NCACHENXDOMAIN:
    case DNS_R_NCACHENXRRSET:
        INSIST(!is_zone);
        goto ncache;
    case DNS_R_CNAME:
        goto cname;
    case DNS_R_DNAME:
        goto dname;
    default:
        QUERY_ERROR(DNS_R_SERVFAIL);
        goto cleanup;
    }

delegation:
    authoritative = false;
    if (is_zone) {
        if (!q_attr(client, NS_QUERYATTR_RECURSIONOK) && (options & NS_QUERY_NOEXACTZONE) != 0 &&
            qtype == dns_rdatatype_ds) {
            dns_zone_t *tzone = nullptr;
            dns_db_t *tdb = nullptr;
            dns_dbversion_t *tversion = nullptr;
            omu_result_t tresult = query_getzonedb(client, q->qname, qtype,
                                                   NS_QUERY_REPORTPARTIAL, &tzone, &tdb,
                                                   &tversion);
            if (tresult == OMU_R_SUCCESS) {
                options &= ~NS_QUERY_NOEXACTZONE;
                st.release_lookup();
                st.db = tdb;
                st.zone = tzone;
                st.version = tversion;
                authoritative = true;
                goto db_find;
            }
            if (tdb != nullptr) dns_db_detach(&tdb);
            if (tzone != nullptr) dns_zone_detach(&tzone);
        }
        if (!q_attr(client, NS_QUERYATTR_CACHEOK) || !q_attr(client, NS_QUERYATTR_RECURSIONOK)) {
            // The referral is the answer.
            dns_fixedname_t fixed;
            dns_fixedname_init(&fixed);
            dns_name_t *dname = dns_fixedname_name(&fixed);
            (void)dns_name_copy(st.fname, dname, nullptr);
            q->gluedb = st.db;
            q->isreferral = true;
            q->attributes &= ~NS_QUERYATTR_NOADDITIONAL;
            query_addreferral(client, st.db, st.version, &st.fname, &st.rdataset,
                              &st.sigrdataset, st.dbuf);
            q->gluedb = nullptr;
            if (q_wantdnssec(client)) query_addds(client, st.db, st.node, st.version, dname);
            goto cleanup;
        }
        // Keep the zone's delegation; the cache may know a deeper one.
        query_keepname(client, st.fname, st.dbuf);
        // The kept delegation is detached at the end: it needs a reference
        // of its own when the lookup's database was held for it.
        if (st.db_kept)
            dns_db_attach(st.db, &st.zdb);
        else
            st.zdb = st.db;
        st.db = nullptr;
        st.db_kept = false;
        st.zfname = st.fname;
        st.fname = nullptr;
        st.zrdataset = st.rdataset;
        st.rdataset = nullptr;
        st.zsigrdataset = st.sigrdataset;
        st.sigrdataset = nullptr;
        st.zversion = st.version;
        st.version = nullptr;
        if (st.node != nullptr) dns_db_detachnode(st.zdb, &st.node);
        st.drop_zone();
        ns_answermemo_cachedep(client->view->cachedb);
        dns_db_attach(client->view->cachedb, &st.db);
        is_zone = false;
        goto db_find;
    }
    // Cache or hints.
    if (st.zfname != nullptr && !dns_name_issubdomain(st.fname, st.zfname)) {
        // The zone's delegation is deeper: answer with it. The cache
        // database and node stay until cleanup, like the kept zone's.
        query_releasename(client, &st.fname);
        query_putrdataset(client, &st.rdataset);
        if (st.sigrdataset != nullptr) query_putrdataset(client, &st.sigrdataset);
        st.fname = st.zfname;
        st.zfname = nullptr;
        st.dbuf = nullptr;
        st.rdataset = st.zrdataset;
        st.zrdataset = nullptr;
        st.sigrdataset = st.zsigrdataset;
        st.zsigrdataset = nullptr;
        st.version = st.zversion;
        // The kept zone database stays in zdb until cleanup.
    }
    if (q_attr(client, NS_QUERYATTR_RECURSIONOK)) {
        if (dns_rdatatype_atparent(type))
            result = query_recurse(client, qtype, nullptr, nullptr, resuming);
        else
            result = query_recurse(client, qtype, st.fname, st.rdataset, resuming);
        goto recursed;
    } else {
        dns_fixedname_t fixed;
        dns_fixedname_init(&fixed);
        dns_name_t *dname = dns_fixedname_name(&fixed);
        (void)dns_name_copy(st.fname, dname, nullptr);
        q->gluedb = st.zdb;
        q->isreferral = true;
        q->attributes &= ~NS_QUERYATTR_NOADDITIONAL;
        query_addrrset(client, &st.fname, &st.rdataset, &st.sigrdataset, st.dbuf,
                       DNS_SECTION_AUTHORITY);
        q->gluedb = nullptr;
        if (q_wantdnssec(client)) query_addds(client, st.db, st.node, st.version, dname);
        goto cleanup;
    }

recursed:
    if (result == OMU_R_SUCCESS) {
        q->attributes |= NS_QUERYATTR_RECURSING;
    } else if (result == DNS_R_DUPLICATE || result == DNS_R_DROP) {
        QUERY_ERROR(result);
    } else {
        QUERY_ERROR(DNS_R_SERVFAIL);
    }
    goto cleanup;

nxrrset: {
    bool wild = (st.fname->attributes & QNAMEATTR_WILDCARD) != 0;
    if (!dns_rdataset_isassociated(st.rdataset) && q_wantdnssec(client)) {
        if (!wild) {
            dns_fixedname_t fixed;
            dns_fixedname_init(&fixed);
            dns_name_t *found = dns_fixedname_name(&fixed);
            query_findclosestnsec3(q->qname, st.db, st.version, client, st.rdataset,
                                   st.sigrdataset, st.fname, true, found);
            if (dns_rdataset_isassociated(st.rdataset) && !dns_name_equal(q->qname, found)) {
                // Closest provable encloser, then the cover of the next closer.
                unsigned int skip = dns_name_countlabels(q->qname) -
                                    (dns_name_countlabels(found) + 1);
                query_addrrset(client, &st.fname, &st.rdataset, &st.sigrdataset, st.dbuf,
                               DNS_SECTION_AUTHORITY);
                if (fixfname(client, &st.fname, &st.dbuf, &st.b) != OMU_R_SUCCESS ||
                    fixrdataset(client, &st.rdataset) != OMU_R_SUCCESS ||
                    fixrdataset(client, &st.sigrdataset) != OMU_R_SUCCESS) {
                    QUERY_ERROR(DNS_R_SERVFAIL);
                    goto cleanup;
                }
                dns_fixedname_t nc;
                dns_fixedname_init(&nc);
                dns_name_t *nextcloser = dns_fixedname_name(&nc);
                dns_name_getlabelsequence(q->qname, skip, dns_name_countlabels(q->qname) - skip,
                                          nextcloser);
                query_findclosestnsec3(nextcloser, st.db, st.version, client, st.rdataset,
                                       st.sigrdataset, st.fname, false, nullptr);
            }
        } else {
            query_releasename(client, &st.fname);
            query_addwildcardproof(client, st.db, st.version, q->qname, false);
        }
    }
    bool havedenial = dns_rdataset_isassociated(st.rdataset);
    if (!havedenial) {
        // Given back before the SOA's set is taken, which then reuses it.
        if (st.fname != nullptr) query_releasename(client, &st.fname);
        query_putrdataset(client, &st.rdataset);
    }
    result = query_addsoa(client, st.db, st.version, false, havedenial);
    if (result != OMU_R_SUCCESS) {
        QUERY_ERROR(result);
        goto cleanup;
    }
    if (q_wantdnssec(client) && havedenial && st.fname != nullptr) {
        query_keepname(client, st.fname, st.dbuf);
        query_addnxrrsetnsec(client, st.db, st.version, &st.fname, &st.rdataset,
                             &st.sigrdataset);
    }
    goto cleanup;
}

nxdomain: {
    bool havedenial = dns_rdataset_isassociated(st.rdataset);
    if (!havedenial) {
        // Given back before the SOA's set is taken, which then reuses it.
        query_releasename(client, &st.fname);
        query_putrdataset(client, &st.rdataset);
    }
    bool zero = qtype == dns_rdatatype_soa && st.zone != nullptr &&
                dns_zone_getzeronosoattl(st.zone);
    result = query_addsoa(client, st.db, st.version, zero, havedenial);
    if (result != OMU_R_SUCCESS) {
        QUERY_ERROR(result);
        goto cleanup;
    }
    if (q_wantdnssec(client)) {
        if (havedenial)
            query_addrrset(client, &st.fname, &st.rdataset, &st.sigrdataset, st.dbuf,
                           DNS_SECTION_AUTHORITY);
        query_addwildcardproof(client, st.db, st.version, q->qname, false);
    }
    msg->rcode = empty_wild ? QRCODE_NOERROR : QRCODE_NXDOMAIN;
    goto cleanup;
}

ncache:
    authoritative = false;
    if (result == DNS_R_NCACHENXDOMAIN) {
        msg->rcode = QRCODE_NXDOMAIN;
        if (qtype == dns_rdatatype_ptr && msg->rdclass == QCLASS_IN &&
            dns_name_countlabels(st.fname) == 7)
            warn_rfc1918(client, st.fname, st.rdataset);
    }
    query_keepname(client, st.fname, st.dbuf);
    dns_message_addname(msg, st.fname, DNS_SECTION_AUTHORITY);
    OMU_LIST_APPEND(st.fname->list, st.rdataset, link);
    st.fname = nullptr;
    st.rdataset = nullptr;
    goto cleanup;

cname: {
    dns_name_t *tname = nullptr;
    dns_rdataset_t *trdataset = add_alias(&tname);
    if (trdataset == nullptr) goto cleanup;
    {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdata_cname_t cname;
        dns_rdataset_current(trdataset, &rdata);
        if (dns_rdata_tostruct(&rdata, &cname, nullptr) != OMU_R_SUCCESS) {
            dns_message_puttempname(msg, &tname);
            goto cleanup;
        }
        if (dns_name_dup(&cname.cname, client->mctx, tname) != OMU_R_SUCCESS) {
            dns_message_puttempname(msg, &tname);
            goto cleanup;
        }
    }
    ns_client_qnamereplace(client, tname);
    want_restart = true;
    if (!q_attr(client, NS_QUERYATTR_WANTRECURSION)) options |= NS_QUERY_QUIET;
    goto authority;
}

dname: {
    int order;
    unsigned int nlabels;
    dns_namereln_t reln = dns_name_fullcompare(q->qname, st.fname, &order, &nlabels);
    INSIST(reln == dns_namereln_subdomain);
    dns_name_t *tname = nullptr;
    dns_rdataset_t *trdataset = add_alias(&tname);
    if (trdataset == nullptr) goto cleanup;
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdata_dname_t dnamestruct;
    dns_rdataset_current(trdataset, &rdata);
    if (dns_rdata_tostruct(&rdata, &dnamestruct, nullptr) != OMU_R_SUCCESS) {
        dns_message_puttempname(msg, &tname);
        goto cleanup;
    }
    dns_name_clone(&dnamestruct.dname, tname);

    dns_fixedname_t fprefix;
    dns_fixedname_init(&fprefix);
    dns_name_t *prefix = dns_fixedname_name(&fprefix);
    dns_name_split(q->qname, nlabels, prefix, nullptr);
    st.dbuf = query_getnamebuf(client);
    if (st.dbuf == nullptr) {
        dns_message_puttempname(msg, &tname);
        goto cleanup;
    }
    st.fname = query_newname(client, st.dbuf, &st.b);
    if (st.fname == nullptr) {
        dns_message_puttempname(msg, &tname);
        goto cleanup;
    }
    result = dns_name_concatenate(prefix, tname, st.fname, nullptr);
    if (result != OMU_R_SUCCESS) {
        dns_message_puttempname(msg, &tname);
        // A substitution longer than a name may be is YXDOMAIN (RFC 6672),
        // with the DNAME already in the answer; the name layer reports it as
        // "name too long" rather than as lack of space.
        if (result == OMU_R_NOSPACE || result == DNS_R_NAMETOOLONG) msg->rcode = QRCODE_YXDOMAIN;
        goto cleanup;
    }
    query_keepname(client, st.fname, st.dbuf);
    result = query_addcnamelike(client, q->qname, st.fname, trdataset, &tname,
                                dns_rdatatype_cname);
    if (result != OMU_R_SUCCESS) goto cleanup;
    if (tname != nullptr) dns_message_puttempname(msg, &tname);

    ns_client_qnamereplace(client, st.fname);
    st.fname = nullptr;
    want_restart = true;
    if (!q_attr(client, NS_QUERYATTR_WANTRECURSION)) options |= NS_QUERY_QUIET;
    goto authority;
}

found:
    if (q_wantdnssec(client) && (st.fname->attributes & QNAMEATTR_WILDCARD) != 0) {
        (void)dns_name_copy(st.fname, dns_fixedname_name(&wildcardname), nullptr);
        need_wildcardproof = true;
    }
    if (type == dns_rdatatype_any) {
        dns_rdatasetiter_t *rdsiter = nullptr;
        result = dns_db_allrdatasets(st.db, st.node, st.version, 0, &rdsiter);
        if (result != OMU_R_SUCCESS) {
            QUERY_ERROR(DNS_R_SERVFAIL);
            goto cleanup;
        }
        query_keepname(client, st.fname, st.dbuf);
        dns_name_t *tname = st.fname;
        unsigned int n = 0;
        bool secure = is_zone && issecure(st.db);
        // The sigrdataset is not used on this path.
        if (st.sigrdataset != nullptr) query_putrdataset(client, &st.sigrdataset);
        result = dns_rdatasetiter_first(rdsiter);
        while (result == OMU_R_SUCCESS) {
            dns_rdatasetiter_current(rdsiter, st.rdataset);
            bool skip = is_zone && qtype == dns_rdatatype_any && !secure &&
                        dns_rdatatype_isdnssec(st.rdataset->type);
            if (!skip && st.rdataset->type != 0 &&
                (qtype == dns_rdatatype_any || st.rdataset->type == qtype)) {
                noqname = nullptr;
                if ((st.rdataset->attributes & DNS_RDATASETATTR_NOQNAME) != 0 &&
                    q_wantdnssec(client))
                    noqname = st.rdataset;
                query_addrrset(client, st.fname != nullptr ? &st.fname : &tname, &st.rdataset,
                               nullptr, nullptr, DNS_SECTION_ANSWER);
                if (noqname != nullptr) query_addnoqnameproof(client, noqname);
                n++;
                st.rdataset = query_newrdataset(client);
                if (st.rdataset == nullptr) break;
            } else {
                dns_rdataset_disassociate(st.rdataset);
            }
            result = dns_rdatasetiter_next(rdsiter);
        }
        // The name went into the answer with the first set; otherwise it is
        // still ours to give back.
        if (n == 0 && st.fname != nullptr) {
            dns_message_puttempname(msg, &st.fname);
        }
        st.fname = nullptr;
        dns_rdatasetiter_destroy(&rdsiter);
        if (st.rdataset == nullptr) {
            QUERY_ERROR(DNS_R_SERVFAIL);
            goto cleanup;
        }
        if (result != OMU_R_NOMORE) {
            QUERY_ERROR(DNS_R_SERVFAIL);
            goto cleanup;
        }
        if (n == 0 && is_zone) {
            // Nothing to show. An RRSIG query of an unsigned node, and an
            // ANY query at a name holding only DNSSEC sets of an unsigned
            // zone, are both no-data answers with the SOA.
            result = query_addsoa(client, st.db, st.version, false, false);
            if (result != OMU_R_SUCCESS) {
                QUERY_ERROR(DNS_R_SERVFAIL);
                goto cleanup;
            }
            goto cleanup;
        }
    } else {
        noqname = nullptr;
        if ((st.rdataset->attributes & DNS_RDATASETATTR_NOQNAME) != 0 && q_wantdnssec(client))
            noqname = st.rdataset;
        if (is_zone && qtype == dns_rdatatype_ns && dns_name_equal(q->qname, dns_rootname))
            q->attributes &= ~NS_QUERYATTR_NOADDITIONAL;
        dns_rdataset_t *added = st.rdataset;
        query_addanswer(client, st.db, st.version, &st.fname, &st.rdataset, &st.sigrdataset,
                        st.dbuf);
        if (noqname != nullptr && added != nullptr) query_addnoqnameproof(client, noqname);
    }

authority:
    if (!want_restart && !q_attr(client, NS_QUERYATTR_NOAUTHORITY)) {
        if (is_zone) {
            if (!((qtype == dns_rdatatype_ns || qtype == dns_rdatatype_any) &&
                  dns_name_equal(q->qname, dns_db_origin(st.db))))
                (void)query_addns(client, st.db, st.version);
        } else if (qtype != dns_rdatatype_ns) {
            if (st.fname != nullptr) query_releasename(client, &st.fname);
            query_addbestns(client, &st.cut);
        }
    }
    if (need_wildcardproof && st.db != nullptr && issecure(st.db)) {
        query_addwildcardproof(client, st.db, st.version, dns_fixedname_name(&wildcardname),
                               true);
    }

cleanup:
    st.release_lookup();
    st.release_zdelegation();
    if (event != nullptr) {
        if (event->node != nullptr) dns_db_detachnode(event->db, &event->node);
        if (event->db != nullptr) dns_db_detach(&event->db);
        if (event->rdataset != nullptr) query_putrdataset(client, &event->rdataset);
        if (event->sigrdataset != nullptr) query_putrdataset(client, &event->sigrdataset);
        omu_event_t *ev = &event->common;
        omu_event_free(&ev);
        event = nullptr;
    }

    if (q->restarts == 0 && !authoritative) msg->flags &= ~DNS_MESSAGEFLAG_AA;

    if (want_restart && q->restarts < NS_QUERY_MAXRESTARTS) {
        q->restarts++;
        goto restart;
    }

    if (eresult != OMU_R_SUCCESS &&
        (!q_attr(client, NS_QUERYATTR_PARTIALANSWER) ||
         q_attr(client, NS_QUERYATTR_WANTRECURSION))) {
        if (eresult == DNS_R_DUPLICATE || eresult == DNS_R_DROP)
            query_next(client, eresult);
        else
            query_error(client, eresult, line);
        ns_client_detach(&client);
        return eresult;
    }
    if (!q_attr(client, NS_QUERYATTR_RECURSING)) {
        setup_query_sortlist(client);
        if (OMU_LIST_EMPTY(msg->sections[DNS_SECTION_ANSWER]) &&
            msg->rcode == QRCODE_NOERROR &&
            (qtype == dns_rdatatype_a || qtype == dns_rdatatype_aaaa))
            answer_in_glue(client, qtype);
        if (msg->rcode == QRCODE_NXDOMAIN && client->view->auth_nxdomain)
            msg->flags |= DNS_MESSAGEFLAG_AA;
        omu_result_t ret = OMU_R_SUCCESS;
        if (resuming && (OMU_LIST_EMPTY(msg->sections[DNS_SECTION_ANSWER]) ||
                         msg->rcode != QRCODE_NOERROR))
            ret = OMU_R_FAILURE;
        query_send(client);
        ns_client_detach(&client);
        return ret;
    }
    return eresult;
}
