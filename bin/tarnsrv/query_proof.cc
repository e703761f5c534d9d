// DNSSEC denial proofs in answers: the DS of a referral or the proof there
// is none, the NSEC or NSEC3 records that show a name or type does not
// exist, and the proof that a wildcard answer was synthesised correctly.
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <omu/log.h>

#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>

#include "query_p.h"

// Makes sure the caller holds a name to search into. A name still held is kept along with its
// buffer; a null one, as when query_addrrset has taken it, is replaced by a new name and *dbufp is
// renewed with it, so the two stay a pair. Callers can therefore run it before each record they
// add. On failure *fnamep is still null, which the callers' cleanup tests for.
omu_result_t fixfname(ns_client_t *client, dns_name_t **fnamep, omu_buffer_t **dbufp,
                      omu_buffer_t *nbuf) {
    if (*fnamep == nullptr) {
        *dbufp = query_getnamebuf(client);
        if (*dbufp == nullptr) return OMU_R_NOMEMORY;
        *fnamep = query_newname(client, *dbufp, nbuf);
        if (*fnamep == nullptr) return OMU_R_NOMEMORY;
    }
    return OMU_R_SUCCESS;
}

// Leaves *rdatasetp allocated but bound to nothing, the state a database search needs it in: a
// null pointer gets a new set, a set still bound to records is only unbound and used again.
omu_result_t fixrdataset(ns_client_t *client, dns_rdataset_t **rdatasetp) {
    if (*rdatasetp == nullptr) {
        *rdatasetp = query_newrdataset(client);
        if (*rdatasetp == nullptr) return OMU_R_NOMEMORY;
    } else if (dns_rdataset_isassociated(*rdatasetp)) {
        dns_rdataset_disassociate(*rdatasetp);
    }
    return OMU_R_SUCCESS;
}

static void dnssec_log(ns_client_t *client, int level, const char *text) {
    // The text goes through "%s" so that a percent sign in it is never read as a format.
    ns_client_log(client, DNS_LOGCATEGORY_DNSSEC, NS_LOGMODULE_QUERY, level, "%s", text);
}

// Finds the NSEC3 record that matches or covers the hash of qname and leaves it in rdataset,
// sigrdataset and fname. There is no result code: callers test whether rdataset is associated, so
// it must come in unassociated. A non-null found allows the walk towards the origin past opt-out
// spans and receives the name the record was finally found for. The flag exact only decides which
// outcome is logged as unexpected; the record is handed back either way.
void query_findclosestnsec3(dns_name_t *qname, dns_db_t *db, dns_dbversion_t *version,
                            ns_client_t *client, dns_rdataset_t *rdataset,
                            dns_rdataset_t *sigrdataset, dns_name_t *fname, bool exact,
                            dns_name_t *found) {
    dns_hash_t hash;
    omu_uint8_t flags;
    omu_uint16_t iterations;
    unsigned char salt[256];
    size_t salt_length = sizeof(salt);
    if (dns_db_getnsec3parameters(db, version, &hash, &flags, &iterations, salt, &salt_length) !=
        OMU_R_SUCCESS)
        return;
    // The unknown-algorithm test value is read as SHA-1.
    if (hash == 245) hash = 1;

    dns_fixedname_t fixed;
    dns_fixedname_init(&fixed);
    dns_name_t *name = dns_fixedname_name(&fixed);
    // The walk below strips labels from this copy, so the caller's qname keeps its full length for
    // working out the next closer name later.
    if (dns_name_copy(qname, name, nullptr) != OMU_R_SUCCESS) return;
    dns_name_t *origin = dns_db_origin(db);

    for (;;) {
        dns_fixedname_t hashed;
        dns_fixedname_init(&hashed);
        if (dns_nsec3_hashname(&hashed, nullptr, nullptr, name, origin, hash, iterations, salt,
                               salt_length) != OMU_R_SUCCESS)
            return;
        dns_dbnode_t *node = nullptr;
        // NSEC3 records are owned by hashed names and kept apart from the ordinary names, hence
        // the tree option. Success means the hash itself owns a record; DNS_R_NXDOMAIN with a
        // bound rdataset means the record found covers the gap the hash falls in.
        omu_result_t result = dns_db_find(db, dns_fixedname_name(&hashed), version,
                                          dns_rdatatype_nsec3,
                                          client->query.dboptions | DNS_DBFIND_NSEC3TREE,
                                          client->now, &node, fname, rdataset, sigrdataset);
        if (node != nullptr) dns_db_detachnode(db, &node);
        if (result == OMU_R_SUCCESS) {
            if (!exact) dnssec_log(client, OMU_LOG_WARNING, "expected covering NSEC3, got an exact match");
            break;
        }
        if (result == DNS_R_NXDOMAIN && dns_rdataset_isassociated(rdataset)) {
            dns_rdata_t rdata = DNS_RDATA_INIT;
            dns_rdata_nsec3_t nsec3;
            // Stays false when the record cannot be read, in which case the covering record is
            // accepted as it is and the walk ends.
            bool optout = false;
            if (dns_rdataset_first(rdataset) == OMU_R_SUCCESS) {
                dns_rdataset_current(rdataset, &rdata);
                if (dns_rdata_tostruct(&rdata, &nsec3, nullptr) == OMU_R_SUCCESS)
                    optout = (nsec3.flags & 0x01) != 0;
            }
            // With a null found the caller wants the cover of this very name, so an opt-out record
            // is accepted. The origin test ends the walk: at the zone's own name the record is
            // taken whatever its flags.
            if (found != nullptr && optout &&
                dns_name_issubdomain(name, origin) && !dns_name_equal(name, origin)) {
                // An opt-out span proves nothing about this name: walk up.
                dns_rdataset_disassociate(rdataset);
                if (sigrdataset != nullptr && dns_rdataset_isassociated(sigrdataset))
                    dns_rdataset_disassociate(sigrdataset);
                // Drops the leftmost label: x.y.example. counts four labels with the root, so
                // labels 1 to 3 are kept, giving y.example. for the next round.
                dns_name_getlabelsequence(name, 1, dns_name_countlabels(name) - 1, name);
                dnssec_log(client, OMU_LOG_DEBUG(3), "looking for closest provable encloser");
                continue;
            }
            if (exact)
                dnssec_log(client, OMU_LOG_WARNING,
                           "expected a exact match NSEC3, got a covering record");
            break;
        }
        // Anything else: nothing found.
        if (dns_rdataset_isassociated(rdataset)) dns_rdataset_disassociate(rdataset);
        if (sigrdataset != nullptr && dns_rdataset_isassociated(sigrdataset))
            dns_rdataset_disassociate(sigrdataset);
        // found is not written on this path, so its content means something only when rdataset
        // came back associated.
        return;
    }
    // After a walk this is shorter than qname. query_addds compares the two to learn whether the
    // delegation had a record of its own.
    if (found != nullptr) (void)dns_name_copy(name, found, nullptr);
}

// Adds to a referral the signed DS set of the delegation, or else the proof that it has none. It
// tries the DS and then the NSEC at the delegation's node, and for a zone database falls back to
// NSEC3. Nothing is reported to the caller: when a step fails the response simply goes on without
// the records not yet added.
void query_addds(ns_client_t *client, dns_db_t *db, dns_dbnode_t *node,
                 dns_dbversion_t *version, dns_name_t *name) {
    dns_name_t *fname = nullptr;
    omu_buffer_t *dbuf = nullptr;
    omu_buffer_t b;
    dns_rdataset_t *rdataset = query_newrdataset(client);
    dns_rdataset_t *sigrdataset = query_newrdataset(client);
    if (rdataset == nullptr || sigrdataset == nullptr) goto cleanup;

    if (node != nullptr) {
        omu_result_t result = dns_db_findrdataset(db, node, version, dns_rdatatype_ds, 0,
                                                  client->now, rdataset, sigrdataset);
        // The NSEC at the delegation lists the types present there, so one without DS in its list
        // proves that the child is not signed.
        if (result == OMU_R_NOTFOUND)
            result = dns_db_findrdataset(db, node, version, dns_rdatatype_nsec, 0, client->now,
                                         rdataset, sigrdataset);
        // Without its signature neither set proves anything to a validator, so an unsigned one
        // counts as absent and the NSEC3 search gets its turn.
        if (result == OMU_R_SUCCESS && !dns_rdataset_isassociated(sigrdataset))
            result = OMU_R_NOTFOUND;
        if (result == OMU_R_SUCCESS) {
            // Goes under the delegation's NS set, the first name of the
            // authority section.
            if (dns_message_firstname(client->message, DNS_SECTION_AUTHORITY) != OMU_R_SUCCESS)
                goto cleanup;
            dns_name_t *rname = nullptr;
            dns_message_currentname(client->message, DNS_SECTION_AUTHORITY, &rname);
            if (dns_message_findtype(rname, dns_rdatatype_ns, 0, nullptr) != OMU_R_SUCCESS)
                goto cleanup;
            // From here the message holds both sets through the name's list. The pointers are
            // cleared so that cleanup does not give back sets that the response still uses.
            OMU_LIST_APPEND(rname->list, rdataset, link);
            OMU_LIST_APPEND(rname->list, sigrdataset, link);
            rdataset = nullptr;
            sigrdataset = nullptr;
            goto cleanup;
        }
        // Both sets are used again for the NSEC3 search, which expects them unbound.
        if (dns_rdataset_isassociated(rdataset)) dns_rdataset_disassociate(rdataset);
        if (dns_rdataset_isassociated(sigrdataset)) dns_rdataset_disassociate(sigrdataset);
    }

    // The NSEC3 search needs the zone's parameters and origin, so a cache database ends here with
    // nothing added.
    if (!dns_db_iszone(db)) goto cleanup;
    {
        // NSEC3: the delegation's own record, or under opt-out the closest
        // provable encloser and the cover of the next closer name.
        if (fixfname(client, &fname, &dbuf, &b) != OMU_R_SUCCESS) goto cleanup;
        dns_fixedname_t fixed;
        dns_fixedname_init(&fixed);
        dns_name_t *found = dns_fixedname_name(&fixed);
        query_findclosestnsec3(name, db, version, client, rdataset, sigrdataset, fname, true,
                               found);
        if (!dns_rdataset_isassociated(rdataset)) goto cleanup;
        query_addrrset(client, &fname, &rdataset, &sigrdataset, dbuf, DNS_SECTION_AUTHORITY);
        // The names differ when the search walked up through opt-out spans. The record just added
        // then speaks only for the encloser, and a second one must cover the name one label below
        // it.
        if (!dns_name_equal(name, found)) {
            unsigned int labels = dns_name_countlabels(found) + 1;
            unsigned int total = dns_name_countlabels(name);
            if (labels > total) goto cleanup;
            dns_fixedname_t nc;
            dns_fixedname_init(&nc);
            dns_name_t *nextcloser = dns_fixedname_name(&nc);
            // Takes the encloser's labels plus one from the right. For a.b.example. with encloser
            // example., labels is 3 and total is 4, so the sequence starts at label 1 and gives
            // b.example.
            dns_name_getlabelsequence(name, total - labels, labels, nextcloser);
            // query_addrrset may have taken the name and the sets or left them behind. These calls
            // replace what was taken and unbind what was left before the second search.
            if (fixfname(client, &fname, &dbuf, &b) != OMU_R_SUCCESS ||
                fixrdataset(client, &rdataset) != OMU_R_SUCCESS ||
                fixrdataset(client, &sigrdataset) != OMU_R_SUCCESS)
                goto cleanup;
            query_findclosestnsec3(nextcloser, db, version, client, rdataset, sigrdataset, fname,
                                   false, nullptr);
            if (!dns_rdataset_isassociated(rdataset)) goto cleanup;
            query_addrrset(client, &fname, &rdataset, &sigrdataset, dbuf,
                           DNS_SECTION_AUTHORITY);
        }
    }

cleanup:
    if (rdataset != nullptr) query_putrdataset(client, &rdataset);
    if (sigrdataset != nullptr) query_putrdataset(client, &sigrdataset);
    if (fname != nullptr) query_releasename(client, &fname);
}

// Adds the NSEC3 record found for name (exact or covering) to the authority
// section; false when there was none.
static bool addnsec3(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version,
                     dns_name_t *name, bool exact, dns_name_t *found) {
    dns_name_t *fname = nullptr;
    omu_buffer_t *dbuf = nullptr;
    omu_buffer_t b;
    dns_rdataset_t *rdataset = query_newrdataset(client);
    dns_rdataset_t *sigrdataset = query_newrdataset(client);
    bool added = false;
    if (rdataset != nullptr && sigrdataset != nullptr &&
        fixfname(client, &fname, &dbuf, &b) == OMU_R_SUCCESS) {
        // A null found is passed straight on, which keeps the search from walking up. The next
        // closer name and the wildcard need a record for exactly that name.
        query_findclosestnsec3(name, db, version, client, rdataset, sigrdataset, fname, exact,
                               found);
        if (dns_rdataset_isassociated(rdataset)) {
            query_addrrset(client, &fname, &rdataset, &sigrdataset, dbuf,
                           DNS_SECTION_AUTHORITY);
            added = true;
        }
    }
    // Whatever query_addrrset did not take is still non-null here and goes back to the client.
    if (rdataset != nullptr) query_putrdataset(client, &rdataset);
    if (sigrdataset != nullptr) query_putrdataset(client, &sigrdataset);
    if (fname != nullptr) query_releasename(client, &fname);
    return added;
}

// Proves that name itself does not exist and, unless ispositive, that no wildcard could have
// answered for it either. A positive answer made from a wildcard needs only the first half, since
// the wildcard does exist. A search that returns an NSEC leads to the NSEC proof; one that returns
// none leads to the NSEC3 proof of closest encloser, next closer name and wildcard.
void query_addwildcardproof(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version,
                            dns_name_t *name, bool ispositive) {
    // Has storage of its own because it is used after cleanup has released the name and sets of
    // this call.
    dns_fixedname_t wfixed;
    dns_fixedname_init(&wfixed);
    dns_name_t *wname = dns_fixedname_name(&wfixed);
    bool havewild = false;

    dns_name_t *fname = nullptr;
    omu_buffer_t *dbuf = nullptr;
    omu_buffer_t b;
    dns_dbnode_t *node = nullptr;
    dns_rdataset_t *rdataset = query_newrdataset(client);
    dns_rdataset_t *sigrdataset = query_newrdataset(client);
    if (rdataset == nullptr || sigrdataset == nullptr) goto cleanup;
    if (fixfname(client, &fname, &dbuf, &b) != OMU_R_SUCCESS) goto cleanup;

    {
        // Wildcard matching is turned off because otherwise a wildcard would answer for the name
        // and hide the fact that the name is missing.
        omu_result_t result =
            dns_db_find(db, name, version, dns_rdatatype_nsec,
                        client->query.dboptions | DNS_DBFIND_NOWILDCARD, client->now, &node,
                        fname, rdataset, sigrdataset);
        if (node != nullptr) dns_db_detachnode(db, &node);

        if (!dns_rdataset_isassociated(rdataset)) {
            // No NSEC came back: an NSEC3 zone. Find the closest encloser.
            dns_fixedname_t cfixed;
            dns_fixedname_init(&cfixed);
            dns_name_t *cname = dns_fixedname_name(&cfixed);
            (void)dns_name_copy(name, cname, nullptr);
            // Strips one label at a time until a name exists. For x.y.example. in a zone holding
            // only example., y.example. is still missing and the next round stops at example. Only
            // the result code matters here, so the sets are unbound each round and the owner goes
            // to a scratch name.
            while (result == DNS_R_NXDOMAIN) {
                unsigned int labels = dns_name_countlabels(cname);
                if (labels <= 1) break;
                dns_name_getlabelsequence(cname, 1, labels - 1, cname);
                dns_fixedname_t tfixed;
                dns_fixedname_init(&tfixed);
                if (sigrdataset != nullptr && dns_rdataset_isassociated(sigrdataset))
                    dns_rdataset_disassociate(sigrdataset);
                result = dns_db_find(db, cname, version, dns_rdatatype_nsec,
                                     client->query.dboptions | DNS_DBFIND_NOWILDCARD,
                                     client->now, &node, dns_fixedname_name(&tfixed), rdataset,
                                     sigrdataset);
                if (node != nullptr) dns_db_detachnode(db, &node);
                if (dns_rdataset_isassociated(rdataset)) dns_rdataset_disassociate(rdataset);
                if (dns_rdataset_isassociated(sigrdataset))
                    dns_rdataset_disassociate(sigrdataset);
            }
            // addnsec3 takes a name of its own from the client's name buffer, so the one reserved
            // here is let go of first.
            query_releasename(client, &fname);
            dns_fixedname_t ffixed;
            dns_fixedname_init(&ffixed);
            dns_name_t *encloser = dns_fixedname_name(&ffixed);
            // encloser can end up above cname, because under opt-out the search moves on to the
            // closest encloser that has a provable record. The names below are built from encloser
            // for that reason.
            if (!addnsec3(client, db, version, cname, true, encloser)) goto cleanup;
            unsigned int labels = dns_name_countlabels(encloser) + 1;
            unsigned int total = dns_name_countlabels(name);
            dns_fixedname_t nfixed;
            dns_fixedname_init(&nfixed);
            dns_name_t *nextcloser = dns_fixedname_name(&nfixed);
            // With encloser example. and name x.example., labels and total are both 3 and the name
            // is its own next closer name. For x.y.example. total is 4, and the sequence from
            // label 1 gives y.example.
            if (labels >= total)
                (void)dns_name_copy(name, nextcloser, nullptr);
            else
                dns_name_getlabelsequence(name, total - labels, labels, nextcloser);
            if (!addnsec3(client, db, version, nextcloser, false, nullptr)) goto cleanup;
            if (ispositive) goto cleanup;
            dns_fixedname_t wf;
            dns_fixedname_init(&wf);
            dns_name_t *wild = dns_fixedname_name(&wf);
            if (dns_name_concatenate(dns_wildcardname, encloser, wild, nullptr) != OMU_R_SUCCESS)
                goto cleanup;
            (void)addnsec3(client, db, version, wild, false, nullptr);
            goto cleanup;
        }

        // An NSEC with any other result means the name does exist, so there is no absence to
        // prove.
        if (result != DNS_R_NXDOMAIN) goto cleanup;
        if (!ispositive) {
            // The wildcard that could have matched sits at the longest
            // common suffix of the name with the NSEC's owner and next name.
            dns_rdata_t rdata = DNS_RDATA_INIT;
            dns_rdata_nsec_t nsec;
            if (dns_rdataset_first(rdataset) != OMU_R_SUCCESS) goto cleanup;
            dns_rdataset_current(rdataset, &rdata);
            if (dns_rdata_tostruct(&rdata, &nsec, nullptr) != OMU_R_SUCCESS) goto cleanup;
            int order;
            unsigned int olabels, nlabels;
            (void)dns_name_fullcompare(name, fname, &order, &olabels);
            (void)dns_name_fullcompare(name, &nsec.next, &order, &nlabels);
            if (dns_name_countlabels(name) == nlabels) goto cleanup;  // a malformed zone
            // The longer match is the closest existing ancestor. For x.y.example. between
            // a.example. and z.example. both share two labels, example. and the root, so the
            // wildcard to deny is *.example.
            unsigned int labels = olabels > nlabels ? olabels : nlabels;
            dns_fixedname_t sfixed;
            dns_fixedname_init(&sfixed);
            dns_name_t *suffix = dns_fixedname_name(&sfixed);
            dns_name_getlabelsequence(name, dns_name_countlabels(name) - labels, labels, suffix);
            if (dns_name_concatenate(dns_wildcardname, suffix, wname, nullptr) == OMU_R_SUCCESS)
                havewild = true;
        }
        // Comes after the NSEC has been read, since this call may take the name and the sets that
        // the wildcard was worked out from.
        query_addrrset(client, &fname, &rdataset, &sigrdataset, dbuf, DNS_SECTION_AUTHORITY);
    }

cleanup:
    if (rdataset != nullptr) query_putrdataset(client, &rdataset);
    if (sigrdataset != nullptr) query_putrdataset(client, &sigrdataset);
    if (fname != nullptr) query_releasename(client, &fname);
    // The second call passes ispositive as true, which never sets havewild, so the recursion goes
    // one level deep at most. When name is that wildcard itself, the NSEC already added covers it
    // and no second proof is needed.
    if (havewild && !dns_name_equal(wname, name))
        query_addwildcardproof(client, db, version, wname, true);
}

// Adds the NSEC showing that a name exists without the type asked for. If the name was synthesised
// from a wildcard, the owner is first rebuilt from the signature, and a proof that the query name
// itself does not exist goes in as well. In that case *namep is not handed on and stays with the
// caller.
void query_addnxrrsetnsec(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version,
                          dns_name_t **namep, dns_rdataset_t **rdatasetp,
                          dns_rdataset_t **sigrdatasetp) {
    // The caller has kept *namep in its buffer: it holds no reservation.
    dns_name_t *name = *namep;
    if ((name->attributes & QNAMEATTR_WILDCARD) == 0) {
        query_addrrset(client, namep, rdatasetp, sigrdatasetp, nullptr, DNS_SECTION_AUTHORITY);
        return;
    }
    // The wildcard's depth can be read only from the RRSIG, so without a signature nothing is
    // added.
    if (sigrdatasetp == nullptr || *sigrdatasetp == nullptr ||
        !dns_rdataset_isassociated(*sigrdatasetp))
        return;
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdata_rrsig_t sig;
    if (dns_rdataset_first(*sigrdatasetp) != OMU_R_SUCCESS) return;
    dns_rdataset_current(*sigrdatasetp, &rdata);
    if (dns_rdata_tostruct(&rdata, &sig, nullptr) != OMU_R_SUCCESS) return;
    unsigned int labels = dns_name_countlabels(name);
    // The RRSIG label count leaves out the root and the asterisk. For a.b.example. answered by
    // *.example. it is 1, so keep is 2 and the suffix is example.
    unsigned int keep = static_cast<unsigned int>(sig.labels) + 1;
    // No label would be left to replace by an asterisk, so the signature does not describe a
    // wildcard expansion of this name.
    if (keep >= labels) return;

    // Positive mode, because the wildcard exists and matched; only the absence of the query name
    // is left to show.
    query_addwildcardproof(client, db, version, client->query.qname, true);

    // The NSEC goes under the wildcard owner it really belongs to.
    dns_fixedname_t sfixed;
    dns_fixedname_init(&sfixed);
    dns_name_t *suffix = dns_fixedname_name(&sfixed);
    dns_name_getlabelsequence(name, labels - keep, keep, suffix);
    dns_name_t *wname = nullptr;
    omu_buffer_t *dbuf = nullptr;
    omu_buffer_t b;
    if (fixfname(client, &wname, &dbuf, &b) != OMU_R_SUCCESS) {
        if (wname != nullptr) query_releasename(client, &wname);
        return;
    }
    if (dns_name_concatenate(dns_wildcardname, suffix, wname, nullptr) != OMU_R_SUCCESS) {
        query_releasename(client, &wname);
        return;
    }
    query_addrrset(client, &wname, rdatasetp, sigrdatasetp, dbuf, DNS_SECTION_AUTHORITY);
    if (wname != nullptr) query_releasename(client, &wname);
}

// Adds to the authority section the proof stored with rdataset that the query name does not exist,
// for an answer expanded from a wildcard. The caller must pass only a set that carries such a
// proof, as a failure to read it trips the RUNTIME_CHECK instead of being returned.
void query_addnoqnameproof(ns_client_t *client, dns_rdataset_t *rdataset) {
    dns_name_t *fname = nullptr;
    omu_buffer_t *dbuf = nullptr;
    omu_buffer_t b;
    dns_rdataset_t *neg = query_newrdataset(client);
    dns_rdataset_t *negsig = query_newrdataset(client);
    if (neg == nullptr || negsig == nullptr) goto cleanup;
    if (fixfname(client, &fname, &dbuf, &b) != OMU_R_SUCCESS) goto cleanup;
    RUNTIME_CHECK(dns_rdataset_getnoqname(rdataset, fname, neg, negsig) == OMU_R_SUCCESS);
    query_addrrset(client, &fname, &neg, &negsig, dbuf, DNS_SECTION_AUTHORITY);
    // The attribute marks a set that also carries a closest encloser record. That goes in as a
    // second record with its own name and sets, renewed first because the call above may have
    // taken them.
    if ((rdataset->attributes & DNS_RDATASETATTR_CLOSEST) != 0) {
        if (fixfname(client, &fname, &dbuf, &b) != OMU_R_SUCCESS ||
            fixrdataset(client, &neg) != OMU_R_SUCCESS ||
            fixrdataset(client, &negsig) != OMU_R_SUCCESS)
            goto cleanup;
        RUNTIME_CHECK(dns_rdataset_getclosest(rdataset, fname, neg, negsig) == OMU_R_SUCCESS);
        query_addrrset(client, &fname, &neg, &negsig, dbuf, DNS_SECTION_AUTHORITY);
    }
cleanup:
    if (neg != nullptr) query_putrdataset(client, &neg);
    if (negsig != nullptr) query_putrdataset(client, &negsig);
    if (fname != nullptr) query_releasename(client, &fname);
}
