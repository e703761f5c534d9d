// Lookups through a frozen view: records from its zones, its cache and its
// root hints (remembering a zone's glue while the cache is asked), the
// zone-cut finder, exact zone finds in one view and across a view list,
// and the TSIG keys of the view's rings. Nothing here allocates: names
// live in fixed-name buffers and remembered answers in local rdatasets.
#include <dns/db.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/resolver.h>
#include <dns/result.h>
#include <dns/tsig.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zt.h>
#include <omu/assertions.h>

#include "zone/zt_p.h"

#include <cstring>

namespace {

void disassociate(dns_rdataset_t *rdataset) {
    if (rdataset != nullptr && dns_rdataset_isassociated(rdataset))
        dns_rdataset_disassociate(rdataset);
}

// The zone's database from the view's table. The view's last detach takes
// the table away (an atomic store of null) while fetches of its resolver
// may still look names up here: the table is read with an atomic load, not
// under the view's lock, which every lookup of every thread would then
// write, and a view without one has no zone for the name.
omu_result_t finddb(dns_view_t *view, const dns_name_t *name, dns_db_t **dbp) {
    dns_zt_t *zt = __atomic_load_n(&view->zonetable, __ATOMIC_ACQUIRE);
    if (zt == nullptr) return OMU_R_NOTFOUND;
    return dns__zt_finddb(zt, name, dbp);
}

}  // namespace

omu_result_t dns_view_find(dns_view_t *view, const dns_name_t *name, dns_rdatatype_t type,
                           omu_stdtime_t now, unsigned int options, omu_boolean_t use_hints,
                           dns_db_t **dbp, dns_dbnode_t **nodep, dns_name_t *foundname,
                           dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
    REQUIRE(DNS_VIEW_VALID(view));
    REQUIRE(view->frozen);
    REQUIRE(type != dns_rdatatype_rrsig);
    REQUIRE(rdataset != nullptr);
    REQUIRE(nodep == nullptr || *nodep == nullptr);

    dns_db_t *db = nullptr, *zdb = nullptr;
    dns_dbnode_t *node = nullptr, *znode = nullptr;
    dns_rdataset_t zrdataset, zsigrdataset;
    dns_rdataset_init(&zrdataset);
    dns_rdataset_init(&zsigrdataset);
    bool is_cache;
    // The cache and hints databases are the view's own and stay while the
    // view is frozen (they change only while no lookup runs): they are
    // used without a reference of their own, and attached only when one
    // is handed to the caller. Only a zone's database, which its zone may
    // replace at any time, is held. A node is taken only for the caller.
    bool owned = false;
    dns_dbnode_t **np = nodep != nullptr ? &node : nullptr;
    auto release = [&](dns_db_t **dp) {
        if (owned) dns_db_detach(dp);
        *dp = nullptr;
        owned = false;
    };

    // The zone's database straight from the table: no zone reference.
    omu_result_t result = finddb(view, name, &db);
    if (result == OMU_R_SUCCESS || result == DNS_R_PARTIALMATCH) {
        owned = true;  // the zone's database
    } else if (result == DNS_R_NOTLOADED && view->cachedb != nullptr) {
        db = view->cachedb;
    } else if (result == DNS_R_NOTLOADED) {
        goto cleanup;
    } else if (result == OMU_R_NOTFOUND && view->cachedb != nullptr) {
        db = view->cachedb;
    } else {
        goto cleanup;
    }
    is_cache = dns_db_iscache(db);

db_find:
    result = dns_db_find(db, name, nullptr, type, options, now, np, foundname, rdataset,
                         sigrdataset);
    if (result == DNS_R_DELEGATION || result == OMU_R_NOTFOUND) {
        disassociate(rdataset);
        disassociate(sigrdataset);
        if (node != nullptr) dns_db_detachnode(db, &node);
        if (!is_cache) {
            release(&db);
            if (view->cachedb != nullptr) {
                // The zone does not know; perhaps the cache does.
                db = view->cachedb;
                is_cache = true;
                goto db_find;
            }
            result = OMU_R_NOTFOUND;
        } else if (dns_rdataset_isassociated(&zrdataset)) {
            // The cache knows nothing better than the zone's glue.
            dns_rdataset_clone(&zrdataset, rdataset);
            if (sigrdataset != nullptr && dns_rdataset_isassociated(&zsigrdataset))
                dns_rdataset_clone(&zsigrdataset, sigrdataset);
            result = DNS_R_GLUE;
            release(&db);
            dns_db_attach(zdb, &db);
            owned = true;
            if (znode != nullptr) dns_db_attachnode(db, znode, &node);
            goto cleanup;
        } else {
            result = OMU_R_NOTFOUND;
        }
    } else if (result == DNS_R_GLUE) {
        if (view->cachedb != nullptr) {
            // Glue is the zone's second best: remember it and ask the cache.
            is_cache = true;
            dns_rdataset_clone(rdataset, &zrdataset);
            dns_rdataset_disassociate(rdataset);
            if (sigrdataset != nullptr && dns_rdataset_isassociated(sigrdataset)) {
                dns_rdataset_clone(sigrdataset, &zsigrdataset);
                dns_rdataset_disassociate(sigrdataset);
            }
            dns_db_attach(db, &zdb);
            if (node != nullptr) {
                dns_db_attachnode(zdb, node, &znode);
                dns_db_detachnode(db, &node);
            }
            release(&db);
            db = view->cachedb;
            goto db_find;
        }
        result = OMU_R_SUCCESS;  // the glue is the answer
    }

    if (result == OMU_R_NOTFOUND && use_hints && view->hints != nullptr) {
        disassociate(rdataset);
        disassociate(sigrdataset);
        if (db != nullptr) {
            if (node != nullptr) dns_db_detachnode(db, &node);
            release(&db);
        }
        result = dns_db_find(view->hints, name, nullptr, type, options, now, np, foundname,
                             rdataset, sigrdataset);
        if (result == OMU_R_SUCCESS || result == DNS_R_GLUE) {
            // Only the hints know: ask the root for its current servers.
            if (view->resolver != nullptr) dns_resolver_prime(view->resolver);
            db = view->hints;
            result = DNS_R_HINT;
        } else if (result == DNS_R_NXRRSET) {
            db = view->hints;
            result = DNS_R_HINTNXRRSET;
        } else if (result == DNS_R_NXDOMAIN) {
            result = OMU_R_NOTFOUND;
        }
        if (db == nullptr && node != nullptr) dns_db_detachnode(view->hints, &node);
    }

cleanup:
    if (dns_rdataset_isassociated(&zrdataset)) {
        dns_rdataset_disassociate(&zrdataset);
        if (dns_rdataset_isassociated(&zsigrdataset)) dns_rdataset_disassociate(&zsigrdataset);
    }
    if (zdb != nullptr) {
        if (znode != nullptr) dns_db_detachnode(zdb, &znode);
        dns_db_detach(&zdb);
    }
    if (db != nullptr) {
        if (node != nullptr) {
            if (nodep != nullptr)
                *nodep = node;
            else
                dns_db_detachnode(db, &node);
        }
        if (dbp != nullptr && owned)
            *dbp = db;
        else if (dbp != nullptr)
            dns_db_attach(db, dbp);
        else
            release(&db);
    } else {
        INSIST(node == nullptr);
    }
    return result;
}

omu_result_t dns_view_simplefind(dns_view_t *view, const dns_name_t *name, dns_rdatatype_t type,
                                 omu_stdtime_t now, unsigned int options,
                                 omu_boolean_t use_hints, dns_rdataset_t *rdataset,
                                 dns_rdataset_t *sigrdataset) {
    dns_fixedname_t fixed;
    dns_name_t *foundname = dns_fixedname_initname(&fixed);
    omu_result_t result = dns_view_find(view, name, type, now, options, use_hints, nullptr,
                                        nullptr, foundname, rdataset, sigrdataset);
    if (result == DNS_R_NXDOMAIN) {
        disassociate(rdataset);
        disassociate(sigrdataset);
    } else if (result != OMU_R_SUCCESS && result != DNS_R_GLUE && result != DNS_R_HINT &&
               result != DNS_R_NCACHENXDOMAIN && result != DNS_R_NCACHENXRRSET &&
               result != DNS_R_NXRRSET && result != DNS_R_HINTNXRRSET &&
               result != OMU_R_NOTFOUND) {
        disassociate(rdataset);
        disassociate(sigrdataset);
        result = OMU_R_NOTFOUND;
    }
    return result;
}

omu_result_t dns_view_findzonecut(dns_view_t *view, const dns_name_t *name, dns_name_t *fname,
                                  omu_stdtime_t now, unsigned int options,
                                  omu_boolean_t use_hints, dns_rdataset_t *rdataset,
                                  dns_rdataset_t *sigrdataset) {
    return dns_view_findzonecut2(view, name, fname, now, options, use_hints, true, rdataset,
                                 sigrdataset);
}

omu_result_t dns_view_findzonecut2(dns_view_t *view, const dns_name_t *name, dns_name_t *fname,
                                   omu_stdtime_t now, unsigned int options,
                                   omu_boolean_t use_hints, omu_boolean_t use_cache,
                                   dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
    REQUIRE(DNS_VIEW_VALID(view));
    REQUIRE(view->frozen);

    dns_db_t *db = nullptr;
    bool is_cache = false, use_zone = false, try_hints = false;
    dns_fixedname_t zfixed;
    dns_name_t *zfname = nullptr;
    dns_rdataset_t zrdataset, zsigrdataset;
    dns_rdataset_init(&zrdataset);
    dns_rdataset_init(&zsigrdataset);

    omu_result_t result = finddb(view, name, &db);
    if (result == DNS_R_PARTIALMATCH) result = OMU_R_SUCCESS;
    if (result == OMU_R_NOTFOUND) {
        if (use_cache && view->cachedb != nullptr) {
            dns_db_attach(view->cachedb, &db);
        } else {
            try_hints = true;
            goto finish;
        }
    } else if (result != OMU_R_SUCCESS) {
        goto cleanup;
    }
    is_cache = dns_db_iscache(db);

    if (!is_cache) {
        result = dns_db_find(db, name, nullptr, dns_rdatatype_ns, options, now, nullptr, fname,
                             rdataset, sigrdataset);
        if (result == DNS_R_DELEGATION) result = OMU_R_SUCCESS;
        if (result != OMU_R_SUCCESS) goto cleanup;
        if (use_cache && view->cachedb != nullptr && db != view->hints) {
            // The cache may know a deeper cut than the zone's delegation.
            zfname = dns_fixedname_initname(&zfixed);
            result = dns_name_copy(fname, zfname, nullptr);
            if (result != OMU_R_SUCCESS) goto cleanup;
            dns_rdataset_clone(rdataset, &zrdataset);
            dns_rdataset_disassociate(rdataset);
            if (sigrdataset != nullptr && dns_rdataset_isassociated(sigrdataset)) {
                dns_rdataset_clone(sigrdataset, &zsigrdataset);
                dns_rdataset_disassociate(sigrdataset);
            }
            dns_db_detach(&db);
            dns_db_attach(view->cachedb, &db);
            is_cache = true;
        } else {
            goto finish;
        }
    }

    result = dns_db_findzonecut(db, name, options, now, nullptr, fname, rdataset, sigrdataset);
    if (result == OMU_R_SUCCESS) {
        if (zfname != nullptr && !dns_name_issubdomain(fname, zfname)) use_zone = true;
    } else if (result == OMU_R_NOTFOUND) {
        if (zfname != nullptr)
            use_zone = true;
        else
            try_hints = true;
    } else {
        goto cleanup;
    }

finish:
    if (use_zone) {
        disassociate(rdataset);
        disassociate(sigrdataset);
        result = dns_name_copy(zfname, fname, nullptr);
        if (result != OMU_R_SUCCESS) goto cleanup;
        dns_rdataset_clone(&zrdataset, rdataset);
        if (sigrdataset != nullptr && dns_rdataset_isassociated(&zsigrdataset))
            dns_rdataset_clone(&zsigrdataset, sigrdataset);
        result = OMU_R_SUCCESS;
    } else if (try_hints && use_hints && view->hints != nullptr) {
        result = dns_db_find(view->hints, dns_rootname, nullptr, dns_rdatatype_ns, 0, now,
                             nullptr, fname, rdataset, nullptr);
        if (result != OMU_R_SUCCESS) {
            disassociate(rdataset);
            result = OMU_R_NOTFOUND;
        }
    } else if (try_hints) {
        result = OMU_R_NOTFOUND;
    }

cleanup:
    if (dns_rdataset_isassociated(&zrdataset)) {
        dns_rdataset_disassociate(&zrdataset);
        if (dns_rdataset_isassociated(&zsigrdataset)) dns_rdataset_disassociate(&zsigrdataset);
    }
    if (db != nullptr) dns_db_detach(&db);
    return result;
}

omu_result_t dns_view_findzone(dns_view_t *view, const dns_name_t *name, dns_zone_t **zonep) {
    REQUIRE(DNS_VIEW_VALID(view));
    omu_result_t result = dns_zt_find(view->zonetable, name, 0, nullptr, zonep);
    if (result == DNS_R_PARTIALMATCH) {
        dns_zone_detach(zonep);
        result = OMU_R_NOTFOUND;
    }
    return result;
}

omu_result_t dns_viewlist_find(dns_viewlist_t *list, const char *name, dns_rdataclass_t rdclass,
                               dns_view_t **viewp) {
    REQUIRE(list != nullptr);
    REQUIRE(name != nullptr);
    REQUIRE(viewp != nullptr && *viewp == nullptr);
    for (dns_view_t *view = OMU_LIST_HEAD(*list); view != nullptr;
         view = OMU_LIST_NEXT(view, link)) {
        if (strcmp(view->name, name) == 0 && view->rdclass == rdclass) {
            dns_view_attach(view, viewp);
            return OMU_R_SUCCESS;
        }
    }
    return OMU_R_NOTFOUND;
}

omu_result_t dns_viewlist_findzone(dns_viewlist_t *list, const dns_name_t *name,
                                   omu_boolean_t allclasses, dns_rdataclass_t rdclass,
                                   dns_zone_t **zonep) {
    REQUIRE(list != nullptr);
    REQUIRE(zonep != nullptr && *zonep == nullptr);
    dns_zone_t *zone1 = nullptr, *zone2 = nullptr;
    for (dns_view_t *view = OMU_LIST_HEAD(*list); view != nullptr;
         view = OMU_LIST_NEXT(view, link)) {
        if (!allclasses && view->rdclass != rdclass) continue;
        dns_zone_t **zp = zone1 == nullptr ? &zone1 : &zone2;
        omu_result_t result = dns_zt_find(view->zonetable, name, 0, nullptr, zp);
        INSIST(result == OMU_R_SUCCESS || result == OMU_R_NOTFOUND ||
               result == DNS_R_PARTIALMATCH);
        if (result == DNS_R_PARTIALMATCH) dns_zone_detach(zp);
        if (zone2 != nullptr) {
            // The name is ambiguous: more than one view serves it.
            dns_zone_detach(&zone1);
            dns_zone_detach(&zone2);
            return OMU_R_NOTFOUND;
        }
    }
    if (zone1 == nullptr) return OMU_R_NOTFOUND;
    dns_zone_attach(zone1, zonep);
    dns_zone_detach(&zone1);
    return OMU_R_SUCCESS;
}

omu_result_t dns_view_gettsig(dns_view_t *view, const dns_name_t *keyname,
                              dns_tsigkey_t **keyp) {
    REQUIRE(DNS_VIEW_VALID(view));
    REQUIRE(keyp != nullptr && *keyp == nullptr);
    REQUIRE(view->statickeys != nullptr);
    omu_result_t result = dns_tsigkey_find(keyp, keyname, nullptr, view->statickeys);
    if (result == OMU_R_NOTFOUND)
        result = dns_tsigkey_find(keyp, keyname, nullptr, view->dynamickeys);
    return result;
}

omu_result_t dns_view_getpeertsig(dns_view_t *view, const omu_netaddr_t *peeraddr,
                                  dns_tsigkey_t **keyp) {
    REQUIRE(DNS_VIEW_VALID(view));
    dns_peer_t *peer = nullptr;
    omu_result_t result = dns_peerlist_peerbyaddr(view->peers, peeraddr, &peer);
    if (result != OMU_R_SUCCESS) return result;
    dns_name_t *keyname = nullptr;
    result = dns_peer_getkey(peer, &keyname);
    if (result != OMU_R_SUCCESS) return result;
    result = dns_view_gettsig(view, keyname, keyp);
    // The server entry names a key the view lacks: the caller must not
    // treat this as "send unsigned".
    return result == OMU_R_NOTFOUND ? OMU_R_FAILURE : result;
}

omu_result_t dns_view_checksig(dns_view_t *view, omu_buffer_t *source, dns_message_t *msg) {
    REQUIRE(DNS_VIEW_VALID(view));
    REQUIRE(source != nullptr);
    return dns_tsig_verify(source, msg, view->statickeys, view->dynamickeys);
}
