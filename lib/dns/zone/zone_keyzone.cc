// The managed-keys zone: its KEYDATA records kept in step with the
// configured managed keys at every load, the view's secure roots built
// from them, the trust-anchor operations applied to every view of the
// list, the SOA of a key zone that starts empty, and its refresh timer.
#include <dns/db.h>
#include <dns/dnssec.h>
#include <dns/keydata.h>
#include <dns/keytable.h>
#include <dns/log.h>
#include <dns/rbt.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/rriterator.h>
#include <dns/soa.h>
#include <dst/dst.h>
#include <omu/buffer.h>
#include <omu/file.h>
#include <omu/log.h>

#include <cstring>

#include "zone/zone_p.h"

namespace {

// Runs fn(view) for every view of the list the zone's view belongs to (the
// view alone when it is in no list) until fn returns false.
template <class F>
void each_view(dns_view_t *view, F fn) {
    // A zone without a view makes the trust operations below do nothing; load_secroots passes
    // zone->view on without checking it.
    if (view == nullptr) return;
    if (view->viewlist == nullptr) {
        (void)fn(view);
        return;
    }
    for (dns_view_t *v = OMU_LIST_HEAD(*view->viewlist); v != nullptr; v = OMU_LIST_NEXT(v, link)) {
        // A false from fn means stop, not failure: trust_key uses it to end the walk at the first
        // key that cannot be added, while the other operations return true throughout so that
        // every view is reached.
        if (!fn(v)) return;
    }
}

// Whole seconds, the unit in which the refresh and hold-down times of KEYDATA records are
// compared.
omu_uint32_t seconds_now() {
    omu_time_t now;
    zone_now(&now);
    return omu_time_seconds(&now);
}

}  // namespace

// Encodes dnskey into buf and makes rdata describe the result. The bytes live in the caller's
// buffer, so buf has to stay in scope for as long as rdata is used. The class comes from the
// structure itself.
omu_result_t dnskey_rdata(dns_rdata_dnskey_t *dnskey, unsigned char *buf, unsigned int size,
                          dns_rdata_t *rdata) {
    omu_buffer_t b;
    omu_buffer_init(&b, buf, size);
    dns_rdata_reset(rdata);
    return dns_rdata_fromstruct(rdata, dnskey->common.rdclass, dns_rdatatype_dnskey, dnskey, &b);
}

// The KEYDATA counterpart of dnskey_rdata, with the same rule for buf. The class is the zone's
// here, because the record is going to be stored in that zone.
omu_result_t keydata_rdata(dns_zone_t *zone, dns_rdata_keydata_t *keydata, unsigned char *buf,
                           unsigned int size, dns_rdata_t *rdata) {
    omu_buffer_t b;
    omu_buffer_init(&b, buf, size);
    dns_rdata_reset(rdata);
    return dns_rdata_fromstruct(rdata, zone->rdclass, dns_rdatatype_keydata, keydata, &b);
}

// Makes dnskey a managed trust anchor at keyname in every view of the list. The key is encoded
// once and then parsed again for each view, so that each key table is given a key object of its
// own. A view without secure roots is passed over.
void trust_key(dns_view_t *view, const dns_name_t *keyname, dns_rdata_dnskey_t *dnskey,
               omu_mem_t *mctx) {
    unsigned char data[4096];
    dns_rdata_t rdata = DNS_RDATA_INIT;
    if (dnskey_rdata(dnskey, data, sizeof(data), &rdata) != OMU_R_SUCCESS) return;
    each_view(view, [&](dns_view_t *v) {
        dns_keytable_t *sr = nullptr;
        if (dns_view_getsecroots(v, &sr) != OMU_R_SUCCESS) return true;
        dst_key_t *key = nullptr;
        omu_result_t result = dns_dnssec_keyfromrdata(keyname, &rdata, mctx, &key);
        if (result == OMU_R_SUCCESS) result = dns_keytable_add(sr, true, &key);
        // dns_keytable_add gets the key by address; whatever is still in the pointer afterwards,
        // as after a failed add, is freed here.
        if (key != nullptr) dst_key_free(&key);
        dns_keytable_detach(&sr);
        return result == OMU_R_SUCCESS;
    });
}

// Withdraws the trust that views have placed in dnskey at keyname. Views are independent here:
// nothing that happens in one ends the walk.
void untrust_key(dns_view_t *view, const dns_name_t *keyname, omu_mem_t *mctx,
                 dns_rdata_dnskey_t *dnskey) {
    each_view(view, [&](dns_view_t *v) {
        dns_view_untrust(v, keyname, dnskey, mctx);
        return true;
    });
}

// Marks keyname as secure without giving it a key. Answers from there must then validate but have
// no anchor to validate against, so they fail instead of passing as unsigned data. load_secroots
// uses this when every usable key is still in its hold-down.
void fail_secure(dns_view_t *view, const dns_name_t *keyname) {
    each_view(view, [&](dns_view_t *v) {
        dns_keytable_t *sr = nullptr;
        if (dns_view_getsecroots(v, &sr) != OMU_R_SUCCESS) return true;
        (void)dns_keytable_marksecure(sr, keyname);
        dns_keytable_detach(&sr);
        return true;
    });
}

// Gets the tag by encoding the key and parsing it back, since the tag is taken from a dst key. It
// covers the flags as they stand in dnskey, so a key with its REVOKE bit set has a different tag
// than before. *tag is written only on success.
omu_result_t compute_tag(const dns_name_t *name, dns_rdata_dnskey_t *dnskey, omu_mem_t *mctx,
                         dns_keytag_t *tag) {
    unsigned char data[4096];
    dns_rdata_t rdata = DNS_RDATA_INIT;
    omu_result_t result = dnskey_rdata(dnskey, data, sizeof(data), &rdata);
    if (result != OMU_R_SUCCESS) return result;
    dst_key_t *key = nullptr;
    result = dns_dnssec_keyfromrdata(name, &rdata, mctx, &key);
    if (result == OMU_R_SUCCESS) *tag = dst_key_id(key);
    if (key != nullptr) dst_key_free(&key);
    return result;
}

// Brings the zone's key refresh forward if this record needs attention sooner. The record's time
// is its refresh time or an earlier hold-down that still lies ahead; a hold-down of 0 or in the
// past is ignored. With now 1000, refresh 5000, addhd 3000 and removehd 0, the result is 3000,
// that is 2000 seconds from now.
void set_refreshkeytimer(dns_zone_t *zone, dns_rdata_keydata_t *key, omu_uint32_t now) {
    REQUIRE(LOCKED_ZONE(zone));
    zone_debuglog(zone, "set_refreshkeytimer", 1, "enter");
    omu_uint32_t then = key->refresh;
    if (now < key->addhd && key->addhd < then) then = key->addhd;
    if (now < key->removehd && key->removehd < then) then = key->removehd;

    omu_time_t timenow, timethen;
    zone_now(&timenow);
    // The difference is unsigned, so it may be formed only when then lies ahead. A record due now
    // or overdue gets the current time.
    if (then > now) {
        zone_addseconds(zone, &timenow, then - now, "then - now", &timethen);
    } else {
        timethen = timenow;
    }
    // refreshkeytime serves all records of the zone and keeps the earliest time. With now 1000 and
    // a stored 5000, a record due at 3000 replaces it, and one due at 4000 after that leaves 3000
    // in place. A stored time already past is replaced in any case, or it would hide the coming
    // ones.
    if (zone_earlier(&zone->refreshkeytime, &timenow) ||
        zone_earlier(&timethen, &zone->refreshkeytime)) {
        zone->refreshkeytime = timethen;
    }
    zone_settimer(zone, &timenow);
}

// Replaces the trust anchors of one name, in all views, by those its KEYDATA records allow.
// sync_keyzone calls it for each managed name that has records, so that the stored state decides
// and not the configured initial key.
void load_secroots(dns_zone_t *zone, dns_name_t *name, dns_rdataset_t *rdataset) {
    REQUIRE(LOCKED_ZONE(zone));
    omu_uint32_t now = seconds_now();
    int trusted = 0, revoked = 0, pending = 0;

    // The old anchors go first. Without this a configured key that the records show as revoked or
    // pending would stay trusted beside the ones added below.
    each_view(zone->view, [&](dns_view_t *v) {
        dns_keytable_t *sr = nullptr;
        if (dns_view_getsecroots(v, &sr) != OMU_R_SUCCESS) return true;
        (void)dns_keytable_delete(sr, name);
        dns_keytable_detach(&sr);
        return true;
    });

    for (omu_result_t r = dns_rdataset_first(rdataset); r == OMU_R_SUCCESS;
         r = dns_rdataset_next(rdataset)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(rdataset, &rdata);
        dns_rdata_keydata_t keydata;
        // A record that does not decode is left out of the counts and sets no timer.
        if (dns_rdata_tostruct(&rdata, &keydata, nullptr) != OMU_R_SUCCESS) continue;
        // Revoked and pending records count for the timer too, since the end of their hold-downs
        // also calls for a refresh.
        set_refreshkeytimer(zone, &keydata, now);
        // The order matters: a removal hold-down outranks everything else. At now 1000, removehd
        // 9000 means revoked whatever addhd says; removehd 0 with addhd 3000 is pending; removehd
        // 0 with addhd 1000 or 0 is trusted, because the add hold-down ends at the very second it
        // names.
        if (keydata.removehd != 0) {
            revoked++;
        } else if (now < keydata.addhd) {
            pending++;
        } else {
            trusted++;
            dns_rdata_dnskey_t dnskey;
            if (dns_keydata_todnskey(&keydata, &dnskey, nullptr) == OMU_R_SUCCESS) {
                trust_key(zone->view, name, &dnskey, zone->mctx);
            }
        }
    }

    // Only a name with keys still waiting is forced to fail. If all its records are revoked,
    // pending is 0, nothing is marked, and the deletion above leaves the name without an anchor.
    if (trusted == 0 && pending != 0) {
        char namebuf[DNS_NAME_FORMATSIZE];
        dns_name_format(name, namebuf, sizeof(namebuf));
        dns_zone_log(zone, OMU_LOG_ERROR, "No valid trust anchors for '%s'!", namebuf);
        dns_zone_log(zone, OMU_LOG_ERROR, "%d key(s) revoked, %d still pending", revoked, pending);
        dns_zone_log(zone, OMU_LOG_ERROR, "All queries to '%s' will fail", namebuf);
        fail_secure(zone->view, name);
    }
}

// Deletes the set record by record, so that each removal is also entered in diff for the journal.
omu_result_t delete_keydata(dns_db_t *db, dns_dbversion_t *ver, dns_diff_t *diff, dns_name_t *name,
                            dns_rdataset_t *rdataset) {
    omu_result_t result;
    for (result = dns_rdataset_first(rdataset); result == OMU_R_SUCCESS;
         result = dns_rdataset_next(rdataset)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(rdataset, &rdata);
        result = update_one_rr(db, ver, diff, DNS_DIFFOP_DEL, name, 0, &rdata);
        if (result != OMU_R_SUCCESS) return result;
    }
    // Running out of records is the normal end, and an empty set counts as success as well.
    return result == OMU_R_NOMORE ? OMU_R_SUCCESS : result;
}

// The caller holds the table's write lock, so the chain is walked through
// its links rather than dns_keytable_nextkeynode (which takes the lock).
omu_result_t create_keydata(dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *ver, dns_diff_t *diff,
                            dns_keytable_t *keytable, dns_keynode_t **keynodep,
                            omu_boolean_t *changed) {
    // Writes a KEYDATA record for each key in the chain at *keynodep. The reference in *keynodep
    // is used up on success and on failure alike, so the caller must not detach it again.
    zone_debuglog(zone, "create_keydata", 1, "enter");
    // Taken once, so that all records of the chain carry the same refresh time.
    omu_uint32_t now = seconds_now();
    dns_rdata_keydata_t last;
    bool made = false;
    omu_result_t result = OMU_R_SUCCESS;

    for (dns_keynode_t *node = *keynodep; node != nullptr; node = node->next) {
        dst_key_t *key = dns_keynode_key(node);
        // A node can stand in the table without a key; there is nothing to store for it.
        if (key == nullptr) continue;
        unsigned char keybuf[1280];
        omu_buffer_t b;
        omu_buffer_init(&b, keybuf, sizeof(keybuf));
        // There is no direct way from a dst key to KEYDATA: the key is written in wire form, read
        // as a DNSKEY structure, extended with the timers, and encoded again.
        result = dst_key_todns(key, &b);
        if (result != OMU_R_SUCCESS) goto done;
        omu_region_t r;
        omu_buffer_usedregion(&b, &r);
        dns_rdata_t dnskeyrr = DNS_RDATA_INIT;
        dns_rdata_fromregion(&dnskeyrr, dst_key_class(key), dns_rdatatype_dnskey, &r);
        dns_rdata_dnskey_t dnskey;
        result = dns_rdata_tostruct(&dnskeyrr, &dnskey, nullptr);
        if (result != OMU_R_SUCCESS) goto done;
        dns_rdata_keydata_t keydata;
        // The refresh time is now and both hold-downs are 0. Under the tests in load_secroots such
        // a record counts as trusted at once: removehd is 0, and now < 0 is false.
        result = dns_keydata_fromdnskey(&keydata, &dnskey, now, 0, 0, nullptr);
        if (result != OMU_R_SUCCESS) goto done;
        unsigned char kdbuf[4096];
        dns_rdata_t rdata = DNS_RDATA_INIT;
        result = keydata_rdata(zone, &keydata, kdbuf, sizeof(kdbuf), &rdata);
        if (result != OMU_R_SUCCESS) goto done;
        result = update_one_rr(db, ver, diff, DNS_DIFFOP_ADD, dst_key_name(key), 0, &rdata);
        if (result != OMU_R_SUCCESS) goto done;
        *changed = true;
        // Only the structure is copied, and what it points to may lie in keybuf, which ends with
        // this pass. That is enough, since set_refreshkeytimer reads nothing but the three times,
        // which are equal for all keys of the chain.
        last = keydata;
        made = true;
    }
    // The new records are due for refresh at once.
    if (*changed && made) set_refreshkeytimer(zone, &last, now);

done:
    dns_keytable_detachkeynode(keytable, keynodep);
    return result;
}

// Works in two passes over one new database version. The first goes through the database, deleting
// records of names no longer managed and loading the rest into the views; the second goes through
// the key table and creates records for managed names that have none. The flag changed decides
// whether the version is committed at the end.
omu_result_t sync_keyzone(dns_zone_t *zone, dns_db_t *db) {
    REQUIRE(LOCKED_ZONE(zone));
    dns_zone_log(zone, OMU_LOG_DEBUG(1), "synchronizing trusted keys");
    dns_diff_t diff;
    dns_diff_init(zone->mctx, &diff);
    omu_boolean_t changed = false;
    dns_keytable_t *sr = nullptr;
    dns_keynode_t *keynode = nullptr;
    dns_dbversion_t *ver = nullptr;
    dns_rriterator_t rrit;
    bool rrit_ok = false;

    omu_result_t result =
        zone->view != nullptr ? dns_view_getsecroots(zone->view, &sr) : OMU_R_NOTFOUND;
    if (result != OMU_R_SUCCESS) goto done;
    result = dns_db_newversion(db, &ver);
    if (result != OMU_R_SUCCESS) {
        dns_zone_log(zone, OMU_LOG_ERROR, "sync_keyzone:dns_db_newversion -> %s\n",
                     omu_result_totext(result));
        goto done;
    }

    // Records of trust points no longer managed go; the others are loaded.
    result = dns_rriterator_init(&rrit, db, ver, 0);
    if (result != OMU_R_SUCCESS) goto done;
    // Tells the exit path whether rrit has been set up, since an iterator that was never
    // initialised must not be destroyed.
    rrit_ok = true;
    for (result = dns_rriterator_first(&rrit); result == OMU_R_SUCCESS;
         result = dns_rriterator_nextrrset(&rrit)) {
        dns_name_t *rrname = nullptr;
        omu_uint32_t ttl;
        dns_rdataset_t *kdset = nullptr;
        dns_rriterator_current(&rrit, &rrname, &ttl, &kdset, nullptr);
        // This leaves the loop with result still at success, which is why the check after the loop
        // accepts that besides the normal end.
        if (!dns_rdataset_isassociated(kdset)) break;
        // The SOA, for one, lives in this zone as well and is not touched.
        if (kdset->type != dns_rdatatype_keydata) continue;
        result = dns_keytable_find(sr, rrname, &keynode);
        if (result != OMU_R_SUCCESS || !dns_keynode_managed(keynode)) {
            // The iterator gives up its hold on the database before the version it is reading gets
            // changed.
            dns_rriterator_pause(&rrit);
            result = delete_keydata(db, ver, &diff, rrname, kdset);
            if (keynode != nullptr) dns_keytable_detachkeynode(sr, &keynode);
            if (result != OMU_R_SUCCESS) goto done;
            changed = true;
        } else {
            // load_secroots changes this same key table, so it belongs in this pass, before the
            // table's lock is taken for the second one.
            load_secroots(zone, rrname, kdset);
        }
        if (keynode != nullptr) dns_keytable_detachkeynode(sr, &keynode);
    }
    if (result != OMU_R_NOMORE && result != OMU_R_SUCCESS) goto done;
    dns_rriterator_destroy(&rrit);
    rrit_ok = false;

    // Managed keys without records get records due for refresh at once.
    {
        RWLOCK(&sr->rwlock, omu_rwlocktype_write);
        dns_rbtnodechain_t chain;
        dns_rbtnodechain_init(&chain, zone->mctx);
        result = dns_rbtnodechain_first(&chain, sr->table, nullptr, nullptr);
        // An empty key table is not an error; it only means that there is nothing to create.
        if (result == OMU_R_NOTFOUND) result = OMU_R_NOMORE;
        // DNS_R_NEWORIGIN also stands for a valid position: the walk has moved to another level of
        // the tree.
        while (result == DNS_R_NEWORIGIN || result == OMU_R_SUCCESS) {
            dns_rbtnode_t *rbtnode = nullptr;
            (void)dns_rbtnodechain_current(&chain, nullptr, nullptr, &rbtnode);
            auto *first =
                rbtnode != nullptr ? static_cast<dns_keynode_t *>(rbtnode->data.load()) : nullptr;
            // Nodes that only join the tree together have no data. Statically trusted keys keep no
            // KEYDATA, and a node without a key gives nothing to make a record from.
            if (first != nullptr && first->managed && first->key != nullptr) {
                // This reference is the one create_keydata uses up.
                dns_keytable_attachkeynode(sr, first, &keynode);
                dns_fixedname_t ffound;
                dns_name_t *found = dns_fixedname_initname(&ffound);
                dns_rdataset_t kdset;
                dns_rdataset_init(&kdset);
                omu_result_t fr =
                    dns_db_find(db, dst_key_name(first->key), ver, dns_rdatatype_keydata,
                                DNS_DBFIND_NOWILDCARD, 0, nullptr, found, &kdset, nullptr);
                if (dns_rdataset_isassociated(&kdset)) dns_rdataset_disassociate(&kdset);
                // Only a name without any record gets the initial keys. Existing records hold
                // hold-downs and revocations that the configuration knows nothing about, and they
                // must not be overwritten. The search uses ver, so it sees the deletions of the
                // first pass.
                if (fr != OMU_R_SUCCESS) {
                    result = create_keydata(zone, db, ver, &diff, sr, &keynode, &changed);
                    // Leaves only the loop, not the function, because the chain and the table's
                    // write lock still have to be released.
                    if (result != OMU_R_SUCCESS) break;
                }
                if (keynode != nullptr) dns_keytable_detachkeynode(sr, &keynode);
            }
            result = dns_rbtnodechain_next(&chain, nullptr, nullptr);
        }
        dns_rbtnodechain_invalidate(&chain);
        RWUNLOCK(&sr->rwlock, omu_rwlocktype_write);
        if (result == OMU_R_NOMORE) result = OMU_R_SUCCESS;
        if (result != OMU_R_SUCCESS) goto done;
    }

    if (changed) {
        // The serial is raised after all record changes, so that one diff carries them together
        // with the new SOA. The journal is written only if that worked.
        result = increment_soa_serial(db, ver, &diff, zone->mctx);
        if (result == OMU_R_SUCCESS) (void)zone_journal(zone, &diff, "sync_keyzone");
        DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_LOADED);
        zone_needdump(zone, 30);
    }

done:
    // The iterator reads ver and keynode belongs to sr, so each is released before the object it
    // depends on.
    if (rrit_ok) dns_rriterator_destroy(&rrit);
    if (keynode != nullptr) dns_keytable_detachkeynode(sr, &keynode);
    if (sr != nullptr) dns_keytable_detach(&sr);
    if (ver != nullptr) dns_db_closeversion(db, &ver, changed);
    dns_diff_clear(&diff);
    return result;
}

// Gives an empty key zone its SOA, with serial 0 and all timers 0. increment_soa_serial needs such
// a record to start from when sync_keyzone makes its first change.
omu_result_t add_soa(dns_zone_t *zone, dns_db_t *db) {
    dns_zone_log(zone, OMU_LOG_DEBUG(1), "creating SOA");
    dns_diff_t diff;
    dns_diff_init(zone->mctx, &diff);
    dns_dbversion_t *ver = nullptr;
    omu_result_t result = dns_db_newversion(db, &ver);
    if (result != OMU_R_SUCCESS) {
        dns_zone_log(zone, OMU_LOG_ERROR, "add_soa:dns_db_newversion -> %s\n",
                     omu_result_totext(result));
        goto done;
    }
    {
        unsigned char buf[DNS_SOA_BUFFERSIZE];
        dns_rdata_t rdata = DNS_RDATA_INIT;
        result = dns_soa_buildrdata(&zone->origin, dns_rootname, zone->rdclass, 0, 0, 0, 0, 0, buf,
                                    &rdata);
        if (result != OMU_R_SUCCESS) {
            dns_zone_log(zone, OMU_LOG_ERROR, "add_soa:dns_soa_buildrdata -> %s\n",
                         omu_result_totext(result));
            goto done;
        }
        result = update_one_rr(db, ver, &diff, DNS_DIFFOP_ADD, &zone->origin, 0, &rdata);
    }

done:
    // The diff is dropped without being journaled; the version is committed only if the SOA went
    // in.
    dns_diff_clear(&diff);
    if (ver != nullptr) dns_db_closeversion(db, &ver, result == OMU_R_SUCCESS);
    return result;
}

// A key zone file that cannot be read loses the RFC 5011 state it held
// (hold-downs, revocations): the zone starts again from the configured
// initial keys. The file is kept under a new name and the reset is logged
// as an error, so that an operator sees it and can recover the old state.
// A file that does not exist yet is a first start, not a reset; its
// journal then still holds the changes made since (and is replayed).
omu_result_t keyzone_loadfailed(dns_zone_t *zone, omu_result_t loadresult, dns_db_t **dbp) {
    REQUIRE(LOCKED_ZONE(zone));
    if (loadresult != OMU_R_FILENOTFOUND && zone->masterfile != nullptr &&
        omu_file_exists(zone->masterfile)) {
        // The journal is moved aside with the file, since its changes apply to the old contents
        // and not to the fresh database built below.
        if (zone->journal != nullptr) zone_saveunique(zone, zone->journal, "jn-XXXXXXXX");
        // Room for the whole old path plus the new name. For the 12 characters of "keys/managed"
        // this gives 12 + 12 + 2 = 26 bytes, while the same directory with the new name needs 17.
        size_t len = strlen(zone->masterfile) + sizeof("db-XXXXXXXX") + 2;
        char *saved = static_cast<char *>(omu_mem_allocate(zone->mctx, len));
        if (saved == nullptr) return OMU_R_NOMEMORY;
        // The rename completes the name in saved, so the messages that follow show the name
        // actually used. If either step fails the load still goes on with fresh state, and only
        // the message differs.
        if (omu_file_template(zone->masterfile, "db-XXXXXXXX", saved, len) == OMU_R_SUCCESS &&
            omu_file_renameunique(zone->masterfile, saved) == OMU_R_SUCCESS) {
            dns_zone_log(zone, OMU_LOG_WARNING, "saved '%s' as '%s'", zone->masterfile, saved);
            dns_zone_log(zone, OMU_LOG_ERROR,
                         "managed keys state in '%s' could not be loaded (%s): RFC 5011 state "
                         "reset to the initial keys; the old file is saved as '%s'",
                         zone->masterfile, omu_result_totext(loadresult), saved);
        } else {
            dns_zone_log(zone, OMU_LOG_ERROR,
                         "managed keys state in '%s' could not be loaded (%s): RFC 5011 state "
                         "reset to the initial keys; the old file could not be saved",
                         zone->masterfile, omu_result_totext(loadresult));
        }
        omu_mem_free(zone->mctx, saved);
    }
    // Whatever the failed load left in the database is dropped: a partial
    // set of records would mix old and new state.
    dns_db_t *fresh = nullptr;
    omu_result_t result =
        dns_db_create(zone->mctx, zone->db_argv[0], &zone->origin, dns_dbtype_zone, zone->rdclass,
                      zone->db_argc - 1, zone->db_argv + 1, &fresh);
    if (result != OMU_R_SUCCESS) return result;
    dns_db_settask(fresh, zone->task);
    // Without an SOA the new database could not have its serial raised later.
    result = add_soa(zone, fresh);
    if (result != OMU_R_SUCCESS) {
        dns_db_detach(&fresh);
        return result;
    }
    *dbp = fresh;
    // *dbp is set only here and without detaching what it held, so it must not own a reference on
    // entry. On failure it is left as it was.
    return OMU_R_SUCCESS;
}
