// The managed-key refresh: the periodic DNSKEY fetch of every trust point
// of a key zone and the RFC 5011 rules applied to what comes back (add
// hold-downs, self-signed revocations, missing keys), with the refresh
// times taken from the signatures of the fetched set.
#include <dns/db.h>
#include <dns/dnssec.h>
#include <dns/keydata.h>
#include <dns/keytable.h>
#include <dns/log.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/resolver.h>
#include <dns/result.h>
#include <dns/rriterator.h>
#include <dst/dst.h>
#include <omu/buffer.h>
#include <omu/log.h>
#include <omu/serial.h>

#include <cstring>

#include "zone/zone_p.h"

namespace {

// Walks the KEYDATA records of a key zone, starts DNSKEY fetches for the trust points that are
// due, and folds the answers back into those records and the view's trust anchors. Control runs in
// two halves: zone_refreshkeys hands a dns_keyfetch to the resolver, and keyfetch_done later gets
// it back as the event argument and frees it. The halves share the zone's refreshkeycount, which
// must rise and fall once per fetch. A record changes by a delete and an add in a new database
// version, with a diff kept for the journal. Refresh and hold-down times are absolute times in
// seconds.
constexpr omu_uint32_t HOUR = 3600;
constexpr omu_uint32_t DAY = 86400;
constexpr omu_uint32_t FIFTEEN_DAYS = 1296000;
constexpr omu_uint32_t THIRTY_DAYS = 2592000;
// Bits of the DNSKEY flags field. A key-signing key has flags 257 (0x0101), so SEP is set;
// revoking it gives 385 (0x0181). A zone-signing key with flags 256 has neither bit.
constexpr omu_uint16_t KEYFLAG_SEP = 0x0001;
constexpr omu_uint16_t KEYFLAG_REVOKE = 0x0080;

// One outstanding DNSKEY fetch of a trust point.
struct dns_keyfetch {
    dns_fixedname_t name;         // the trust point
    dns_rdataset_t keydataset;    // its KEYDATA set when the fetch started
    dns_rdataset_t dnskeyset;     // the fetched DNSKEY set
    dns_rdataset_t dnskeysigset;  // its signatures
    dns_zone_t *zone;             // external reference
    dns_db_t *db;                 // the key zone's database (attached)
    dns_fetch_t *fetch;           // the resolver's fetch
};

// The clock is read through zone_now, so hold-downs, refresh times and signature windows are all
// measured on the same time source.
omu_uint32_t seconds_now() {
    omu_time_t now;
    zone_now(&now);
    return omu_time_seconds(&now);
}

dns_name_t *kfname(dns_keyfetch *kfetch) {
    return dns_fixedname_name(&kfetch->name);
}

// Verifies one signature of the fetched set with key. The validity window
// is compared with the zone's clock, which every other decision of the key
// zone reads too.
omu_result_t verify_set(dns_keyfetch *kfetch, dst_key_t *key, dns_rdata_t *sigrr, omu_mem_t *mctx,
                        omu_uint32_t now) {
    // The true argument turns off the library's own check of the validity times, leaving them to
    // the comparisons below. Any result other than plain success counts as a failed verification.
    omu_result_t result =
        dns_dnssec_verify2(kfname(kfetch), &kfetch->dnskeyset, key, true, mctx, sigrr, nullptr);
    if (result != OMU_R_SUCCESS) return result;
    dns_rdata_rrsig_t sig;
    result = dns_rdata_tostruct(sigrr, &sig, nullptr);
    if (result != OMU_R_SUCCESS) return result;
    // Serial arithmetic keeps the order right when the 32-bit times wrap. Both ends of the window
    // are accepted: signed at 1000 and expiring at 2000, a set passes at 1000 and at 2000, is from
    // the future at 999 and expired at 2001.
    if (omu_serial_lt(now, sig.timesigned)) return DNS_R_SIGFUTURE;
    if (omu_serial_lt(sig.timeexpire, now)) return DNS_R_SIGEXPIRED;
    return OMU_R_SUCCESS;
}

// Derives the next fetch time from the first signature of the fetched set: a fraction of the
// original TTL or of the remaining signature lifetime, whichever is smaller, held between one hour
// and a cap. With an original TTL of 172800 and 864000 seconds to expiry, a normal refresh takes
// min(86400, 432000), one day; a retry takes min(17280, 86400), under five hours. It moves the
// cursor of dnskeysigset, so it must not be called from inside a loop over that set.
omu_uint32_t refresh_time(dns_keyfetch *kfetch, bool retry) {
    omu_uint32_t now = seconds_now();
    if (!dns_rdataset_isassociated(&kfetch->dnskeysigset) ||
        dns_rdataset_first(&kfetch->dnskeysigset) != OMU_R_SUCCESS) {
        // Without a signature there is nothing to derive a time from, so the shortest interval is
        // used.
        return now + HOUR;
    }
    dns_rdata_t sigrr = DNS_RDATA_INIT;
    dns_rdataset_current(&kfetch->dnskeysigset, &sigrr);
    dns_rdata_rrsig_t sig;
    if (dns_rdata_tostruct(&sigrr, &sig, nullptr) != OMU_R_SUCCESS) return now + HOUR;
    omu_uint32_t div = retry ? 10 : 2;
    omu_uint32_t cap = retry ? DAY : FIFTEEN_DAYS;
    omu_uint32_t t = sig.originalttl / div;
    // An expired signature does not shorten the interval. The test also keeps the unsigned
    // subtraction from wrapping to a huge value when timeexpire lies in the past.
    if (omu_serial_gt(sig.timeexpire, now)) {
        omu_uint32_t left = (sig.timeexpire - now) / div;
        if (left < t) t = left;
    }
    if (t > cap) t = cap;
    // The floor is applied last, so a TTL of 0 or a signature about to expire still leaves an hour
    // between fetches.
    if (t < HOUR) t = HOUR;
    return now + t;
}

// The DNSKEY form of a DNSKEY (REVOKE cleared) or KEYDATA record.
omu_result_t normalize_key(dns_rdata_t *rr, dns_rdata_t *target, unsigned char *buf,
                           unsigned int size) {
    dns_rdata_dnskey_t dnskey;
    omu_result_t result;
    switch (rr->type) {
        case dns_rdatatype_dnskey:
            result = dns_rdata_tostruct(rr, &dnskey, nullptr);
            if (result != OMU_R_SUCCESS) return result;
            // Revoking a key changes its flags and so its rdata. With the bit cleared, the revoked
            // form (flags 385) compares equal to the stored form (257) of the same key.
            dnskey.flags &= ~KEYFLAG_REVOKE;
            break;
        case dns_rdatatype_keydata: {
            dns_rdata_keydata_t keydata;
            result = dns_rdata_tostruct(rr, &keydata, nullptr);
            if (result != OMU_R_SUCCESS) return result;
            // With no memory context the structure borrows from the source record instead of
            // allocating, so there is nothing to free, but rr must stay valid until the new rdata
            // has been built.
            result = dns_keydata_todnskey(&keydata, &dnskey, nullptr);
            if (result != OMU_R_SUCCESS) return result;
            break;
        }
        default:
            // Callers pass records of DNSKEY or KEYDATA sets only; another type is a programming
            // error.
            INSIST(0);
            return OMU_R_UNEXPECTED;
    }
    return dnskey_rdata(&dnskey, buf, size, target);
}

// Whether rr's key is one of rdataset's; rdataset is left on the match.
bool matchkey(dns_rdataset_t *rdataset, dns_rdata_t *rr) {
    // The normalized records are built in these buffers, one for the key sought and one reused for
    // each candidate, so both have to live as long as the comparison.
    unsigned char data1[4096], data2[4096];
    dns_rdata_t rr1 = DNS_RDATA_INIT;
    if (normalize_key(rr, &rr1, data1, sizeof(data1)) != OMU_R_SUCCESS) return false;
    omu_region_t r1;
    dns_rdata_toregion(&rr1, &r1);
    for (omu_result_t r = dns_rdataset_first(rdataset); r == OMU_R_SUCCESS;
         r = dns_rdataset_next(rdataset)) {
        dns_rdata_t rr2 = DNS_RDATA_INIT;
        dns_rdata_t cur = DNS_RDATA_INIT;
        dns_rdataset_current(rdataset, &cur);
        // A candidate that cannot be converted is passed over, so one bad record does not hide a
        // match further on.
        if (normalize_key(&cur, &rr2, data2, sizeof(data2)) != OMU_R_SUCCESS) continue;
        omu_region_t r2;
        dns_rdata_toregion(&rr2, &r2);
        // The whole normalized rdata is compared rather than the key tag, because different keys
        // can share a tag.
        if (r1.length == r2.length && memcmp(r1.base, r2.base, r1.length) == 0) return true;
    }
    return false;
}

// Whether the fetched set carries a valid signature by this (stored) key,
// under its own tag or the tag it has with the REVOKE bit set.
bool revocable(dns_keyfetch *kfetch, dns_rdata_keydata_t *keydata, omu_mem_t *mctx,
               omu_uint32_t now) {
    // keyfetch_done leaves earlier when the answer carried no signatures, so this holds at its
    // call.
    REQUIRE(dns_rdataset_isassociated(&kfetch->dnskeysigset));
    dns_rdata_dnskey_t dnskey;
    if (dns_keydata_todnskey(keydata, &dnskey, nullptr) != OMU_R_SUCCESS) return false;
    unsigned char data[4096];
    dns_rdata_t rr = DNS_RDATA_INIT;
    if (dnskey_rdata(&dnskey, data, sizeof(data), &rr) != OMU_R_SUCCESS) return false;
    dst_key_t *key = nullptr;
    // The key is built from the stored record, not the fetched one, so the proof of revocation
    // rests on key material already held. It must be freed on each way out from here on.
    if (dns_dnssec_keyfromrdata(kfname(kfetch), &rr, mctx, &key) != OMU_R_SUCCESS) return false;
    // The revoked key signs under the tag of its revoked form. That tag is
    // computed, not taken as the plain tag plus 128: the checksum folds its
    // carry back in, so for about one key in 500 it is one more.
    dns_rdata_dnskey_t revkey = dnskey;
    revkey.flags |= KEYFLAG_REVOKE;
    unsigned char revdata[4096];
    dns_rdata_t revrr = DNS_RDATA_INIT;
    if (dnskey_rdata(&revkey, revdata, sizeof(revdata), &revrr) != OMU_R_SUCCESS) {
        dst_key_free(&key);
        return false;
    }
    omu_region_t revregion;
    dns_rdata_toregion(&revrr, &revregion);
    dns_keytag_t id = dst_key_id(key);
    dns_keytag_t revid = dst_region_computeid(&revregion, dst_key_alg(key));
    bool answer = false;
    for (omu_result_t r = dns_rdataset_first(&kfetch->dnskeysigset); r == OMU_R_SUCCESS && !answer;
         r = dns_rdataset_next(&kfetch->dnskeysigset)) {
        dns_rdata_t sigrr = DNS_RDATA_INIT;
        dns_rdataset_current(&kfetch->dnskeysigset, &sigrr);
        dns_rdata_rrsig_t sig;
        if (dns_rdata_tostruct(&sigrr, &sig, nullptr) != OMU_R_SUCCESS) continue;
        if (sig.algorithm != dst_key_alg(key)) continue;
        // Algorithm and tag only preselect signatures worth a cryptographic check. Tags can
        // collide, so a failed verification moves on to the next signature instead of ending the
        // search.
        if (sig.keyid != id && sig.keyid != revid) continue;
        omu_result_t result = verify_set(kfetch, key, &sigrr, mctx, now);
        dns_zone_log(kfetch->zone, OMU_LOG_DEBUG(3), "Confirm revoked DNSKEY is self-signed: %s",
                     omu_result_totext(result));
        if (result == OMU_R_SUCCESS) answer = true;
    }
    dst_key_free(&key);
    return answer;
}

// Rewrites every record of the trust point with only a retry refresh time.
omu_result_t minimal_update(dns_keyfetch *kfetch, dns_dbversion_t *ver, dns_diff_t *diff) {
    // Used when the answer brought no usable set or no signatures: the hold-down times are carried
    // over unchanged, so a failed fetch neither accepts nor removes a key. An error leaves the
    // version half rewritten, and the caller must then not commit it.
    dns_zone_t *zone = kfetch->zone;
    omu_uint32_t now = seconds_now();
    for (omu_result_t r = dns_rdataset_first(&kfetch->keydataset); r == OMU_R_SUCCESS;
         r = dns_rdataset_next(&kfetch->keydataset)) {
        dns_rdata_t rr = DNS_RDATA_INIT;
        dns_rdataset_current(&kfetch->keydataset, &rr);
        omu_result_t result =
            update_one_rr(kfetch->db, ver, diff, DNS_DIFFOP_DEL, kfname(kfetch), 0, &rr);
        if (result != OMU_R_SUCCESS) return result;
        dns_rdata_keydata_t keydata;
        result = dns_rdata_tostruct(&rr, &keydata, nullptr);
        if (result != OMU_R_SUCCESS) return result;
        keydata.refresh = refresh_time(kfetch, true);
        set_refreshkeytimer(zone, &keydata, now);
        unsigned char data[4096];
        dns_rdata_t newrr = DNS_RDATA_INIT;
        result = keydata_rdata(zone, &keydata, data, sizeof(data), &newrr);
        if (result != OMU_R_SUCCESS) return result;
        result = update_one_rr(kfetch->db, ver, diff, DNS_DIFFOP_ADD, kfname(kfetch), 0, &newrr);
        if (result != OMU_R_SUCCESS) return result;
    }
    return OMU_R_SUCCESS;
}

// A refresh that cannot run is tried again in an hour rather than never.
void retry_later(dns_zone_t *zone, omu_uint32_t now) {
    // This zeroed KEYDATA is only a carrier for the refresh time handed to the timer code; it is
    // never written to the database.
    dns_rdata_keydata_t retry{};
    retry.refresh = now + HOUR;
    set_refreshkeytimer(zone, &retry, now);
}

// Releases all that a dns_keyfetch holds except its zone reference, which the caller must take
// over first. The memory context is passed in separately so that this does not depend on the zone
// pointer.
void free_keyfetch(dns_keyfetch *kfetch, omu_mem_t *mctx) {
    if (dns_rdataset_isassociated(&kfetch->keydataset))
        dns_rdataset_disassociate(&kfetch->keydataset);
    if (dns_rdataset_isassociated(&kfetch->dnskeyset))
        dns_rdataset_disassociate(&kfetch->dnskeyset);
    if (dns_rdataset_isassociated(&kfetch->dnskeysigset))
        dns_rdataset_disassociate(&kfetch->dnskeysigset);
    if (kfetch->db != nullptr) dns_db_detach(&kfetch->db);
    // The object was made with placement new in memory from the context, so its destructor is run
    // by hand and the memory goes back with the same size.
    kfetch->~dns_keyfetch();
    omu_mem_put(mctx, kfetch, sizeof(*kfetch));
}

// Ends one outstanding fetch (zone locked).
void fetch_ended(dns_zone_t *zone) {
    // Balances the increment in zone_refreshkeys. A second call for the same fetch would trip this
    // check or end the refresh while other fetches are still running.
    INSIST(zone->refreshkeycount > 0);
    if (--zone->refreshkeycount == 0) DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_REFRESHING);
}

}  // namespace

// Makes one pass over the key zone: deletes keys whose removal hold-down has run out, starts a
// fetch for trust points that are due, and only renews the timer for the rest. It takes the zone
// lock itself, so the caller must not hold it, and needs its own reference to the zone because
// references are dropped at the end.
void zone_refreshkeys(dns_zone_t *zone) {
    REQUIRE(DNS_ZONE_VALID(zone));
    zone_debuglog(zone, "zone_refreshkeys", 1, "enter");
    omu_uint32_t now = seconds_now();
    dns_db_t *db = nullptr;
    // The database is attached under its own lock, which is released before the zone lock is
    // taken. The reference keeps the database alive for the whole pass even if the zone switches
    // to another one.
    LOCK(&zone->dblock);
    if (zone->db != nullptr) dns_db_attach(zone->db, &db);
    UNLOCK(&zone->dblock);
    if (db == nullptr) return;

    LOCK_ZONE(zone);
    dns_dbversion_t *ver = nullptr;
    dns_diff_t diff;
    dns_diff_init(zone->mctx, &diff);
    // Stays false until the serial has been raised, so leaving early closes the version without
    // keeping partial changes.
    bool commit = false;
    unsigned int droprefs = 0;
    dns_rriterator_t rrit;
    bool rrit_ok = false;
    omu_result_t result = dns_db_newversion(db, &ver);
    if (result != OMU_R_SUCCESS) {
        dns_zone_log(zone, OMU_LOG_ERROR, "zone_refreshkeys:dns_db_newversion -> %s",
                     omu_result_totext(result));
        retry_later(zone, now);
        goto cleanup;
    }
    DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_REFRESHING);
    // The time is recomputed from the records: left as it was, a refresh
    // that started no fetch (only removals were due) would be due again at
    // once, for ever.
    omu_time_settoepoch(&zone->refreshkeytime);

    result = dns_rriterator_init(&rrit, db, ver, 0);
    if (result != OMU_R_SUCCESS) goto cleanup;
    rrit_ok = true;
    for (result = dns_rriterator_first(&rrit); result == OMU_R_SUCCESS;
         result = dns_rriterator_nextrrset(&rrit)) {
        dns_name_t *name = nullptr;
        omu_uint32_t ttl;
        dns_rdataset_t *kdset = nullptr;
        dns_rriterator_current(&rrit, &name, &ttl, &kdset, nullptr);
        if (!dns_rdataset_isassociated(kdset) || kdset->type != dns_rdatatype_keydata) continue;

        // The largest value stands for nothing due; the records of the trust point can only bring
        // it down.
        omu_uint32_t timer = 0xffffffffU;
        bool kept = false;
        for (omu_result_t r = dns_rdataset_first(kdset); r == OMU_R_SUCCESS;
             r = dns_rdataset_next(kdset)) {
            dns_rdata_t rr = DNS_RDATA_INIT;
            dns_rdataset_current(kdset, &rr);
            dns_rdata_keydata_t kd;
            RUNTIME_CHECK(dns_rdata_tostruct(&rr, &kd, nullptr) == OMU_R_SUCCESS);
            if (kd.removehd != 0 && kd.removehd < now) {
                // A running database iterator can hold a lock on the tree, so it is paused before
                // the same database is written to.
                dns_rriterator_pause(&rrit);
                result = update_one_rr(db, ver, &diff, DNS_DIFFOP_DEL, name, ttl, &rr);
                if (result != OMU_R_SUCCESS) goto cleanup;
                continue;
            }
            kept = true;
            // With now at 5000, a record with addhd 4000 and refresh 9000 gives 4000 and the trust
            // point is fetched at once. A pending record with addhd 9000 and refresh 6000 gives
            // 6000, so it waits.
            if (kd.addhd != 0 && kd.addhd < now) timer = kd.addhd;
            if (timer > kd.refresh) timer = kd.refresh;
        }
        // All keys of this trust point were just removed, so there is nothing left to refresh.
        if (!kept) continue;
        // Not due yet. The zone's refresh time was cleared above, so each record has to be fed to
        // the timer again or this trust point would drop out of the schedule.
        if (timer > now) {
            for (omu_result_t r = dns_rdataset_first(kdset); r == OMU_R_SUCCESS;
                 r = dns_rdataset_next(kdset)) {
                dns_rdata_t rr = DNS_RDATA_INIT;
                dns_rdataset_current(kdset, &rr);
                dns_rdata_keydata_t kd;
                RUNTIME_CHECK(dns_rdata_tostruct(&rr, &kd, nullptr) == OMU_R_SUCCESS);
                set_refreshkeytimer(zone, &kd, now);
            }
            continue;
        }

        void *mem = omu_mem_get(zone->mctx, sizeof(dns_keyfetch));
        if (mem == nullptr) {
            // Running out of memory skips only this trust point; the pass goes on with the others.
            retry_later(zone, now);
            continue;
        }
        auto *kfetch = new (mem) dns_keyfetch;
        // Counted before the fetch starts, and taken back by fetch_ended either in the failure
        // branch below or in keyfetch_done.
        zone->refreshkeycount++;
        // Attaching expects a null target, and the placement new above leaves the pointer members
        // unset.
        kfetch->zone = nullptr;
        dns_zone_attach(zone, &kfetch->zone);
        dns_name_t *kname = dns_fixedname_initname(&kfetch->name);
        // The iterator's name changes as it advances, so the fetch needs a copy that lasts until
        // the answer arrives.
        RUNTIME_CHECK(dns_name_copy(name, kname, nullptr) == OMU_R_SUCCESS);
        dns_rdataset_init(&kfetch->keydataset);
        dns_rdataset_init(&kfetch->dnskeyset);
        dns_rdataset_init(&kfetch->dnskeysigset);
        // The clone gives the fetch its own hold on the records and its own cursor, apart from the
        // iterator's.
        dns_rdataset_clone(kdset, &kfetch->keydataset);
        kfetch->db = nullptr;
        dns_db_attach(db, &kfetch->db);
        kfetch->fetch = nullptr;
        dns_rriterator_pause(&rrit);
        // Preset to failure, so a zone without a usable view, resolver or task, or one that is
        // exiting, takes the same clean-up path as a fetch that could not be created.
        omu_result_t fr = OMU_R_FAILURE;
        if (zone->view != nullptr && zone->view->frozen && zone->view->resolver != nullptr &&
            zone->task != nullptr && !DNS_ZONE_FLAG(zone, DNS_ZONEFLG_EXITING)) {
            // Validation is switched off because this fetch serves to maintain the trust anchors
            // themselves; keyfetch_done checks the signatures against them on its own. On success
            // kfetch belongs to that callback.
            fr = zone__createfetch(zone->view->resolver, kname, dns_rdatatype_dnskey, nullptr,
                                   nullptr, nullptr, DNS_FETCHOPT_NOVALIDATE, zone->task,
                                   keyfetch_done, kfetch, &kfetch->dnskeyset, &kfetch->dnskeysigset,
                                   &kfetch->fetch);
        }
        if (fr != OMU_R_SUCCESS) {
            char namebuf[DNS_NAME_FORMATSIZE];
            dns_name_format(kname, namebuf, sizeof(namebuf));
            dns_zone_log(zone, OMU_LOG_WARNING, "Unable to start DNSKEY fetch for '%s': %s",
                         namebuf, omu_result_totext(fr));
            // The zone reference goes after the lock is released.
            kfetch->zone = nullptr;
            droprefs++;
            free_keyfetch(kfetch, zone->mctx);
            fetch_ended(zone);
            retry_later(zone, now);
        }
    }
    // Running out of record sets is the normal end of the walk; any other code abandons the
    // version.
    if (result != OMU_R_NOMORE && result != OMU_R_SUCCESS) goto cleanup;
    result = OMU_R_SUCCESS;

    // Only removals put entries in the diff here. A pass that merely started fetches leaves the
    // serial and the journal alone.
    if (!OMU_LIST_EMPTY(diff.tuples)) {
        result = increment_soa_serial(db, ver, &diff, zone->mctx);
        if (result != OMU_R_SUCCESS) goto cleanup;
        commit = true;
        (void)zone_journal(zone, &diff, "zone_refreshkeys");
        DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_LOADED);
        zone_needdump(zone, 30);
    }

cleanup:
    // If no fetch is outstanding, no keyfetch_done will come to clear the flag, so it is cleared
    // here.
    if (zone->refreshkeycount == 0) DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_REFRESHING);
    {
        omu_time_t tnow;
        zone_now(&tnow);
        zone_settimer(zone, &tnow);
    }
    // The iterator works on the open version, so it goes before that version is closed.
    if (rrit_ok) dns_rriterator_destroy(&rrit);
    dns_diff_clear(&diff);
    if (ver != nullptr) dns_db_closeversion(db, &ver, commit);
    UNLOCK_ZONE(zone);
    dns_db_detach(&db);
    while (droprefs-- > 0) {
        // Detaching clears the pointer it is given, so each round uses a fresh copy.
        dns_zone_t *z = zone;
        dns_zone_detach(&z);
    }
}

// Runs on the zone's task when a fetch ends, successful or not, and owns kfetch from here. It
// first decides whether a currently trusted key signed the set, then handles stored keys that are
// absent from it, then the fetched keys, and finally sets the timer and closes the version. Its
// exits meet at the unlock label, so the fetch is counted down and freed on each path.
void keyfetch_done(omu_task_t *task, omu_event_t *event) {
    (void)task;
    INSIST(event->ev_type == DNS_EVENT_FETCHDONE);
    auto *devent = reinterpret_cast<dns_fetchevent_t *>(event);
    auto *kfetch = static_cast<dns_keyfetch *>(event->ev_arg);
    dns_zone_t *zone = kfetch->zone;
    // A separate reference to the memory context, since detaching the zone at the end may destroy
    // the zone while the context is still needed.
    omu_mem_t *mctx = nullptr;
    omu_mem_attach(zone->mctx, &mctx);
    // Saved now because the event is freed a few lines below. The node is released before the
    // database it belongs to.
    omu_result_t eresult = devent->result;
    if (devent->node != nullptr) dns_db_detachnode(devent->db, &devent->node);
    if (devent->db != nullptr) dns_db_detach(&devent->db);
    omu_event_free(&event);
    zone__destroyfetch(&kfetch->fetch);

    omu_uint32_t now = seconds_now();
    char namebuf[DNS_NAME_FORMATSIZE];
    dns_name_t *keyname = kfname(kfetch);
    dns_name_format(keyname, namebuf, sizeof(namebuf));
    dns_keytable_t *secroots = nullptr;
    dns_dbversion_t *ver = nullptr;
    dns_diff_t diff;
    dns_diff_init(mctx, &diff);
    // Set once the new version holds something to keep; it decides both on the dump request and on
    // whether the version is committed.
    omu_boolean_t changed = false;
    // secure: a trusted key signed the set. initializing: no stored record has an addhd yet, so
    // this is the first validated contact. timed: some record has already set the next refresh.
    bool secure = false, initializing = true, timed = false;
    // Counts fetched keys that are stored, not revoked and still inside their add hold-down.
    int pending = 0;
    omu_result_t result;

    LOCK_ZONE(zone);
    fetch_ended(zone);
    dns_view_t *view = zone->view;
    // A reconfiguration may have taken the view's trust anchors away while
    // the fetch ran: what it brought has nothing to update.
    if (view == nullptr || dns_view_getsecroots(view, &secroots) != OMU_R_SUCCESS) {
        dns_zone_log(zone, OMU_LOG_INFO,
                     "DNSKEY fetch for '%s' ended after its trust anchors went: dropped", namebuf);
        goto unlock;
    }
    result = dns_db_newversion(kfetch->db, &ver);
    if (result != OMU_R_SUCCESS) {
        dns_zone_log(zone, OMU_LOG_ERROR, "keyfetch_done:dns_db_newversion -> %s",
                     omu_result_totext(result));
        retry_later(zone, now);
        goto unlock;
    }

    if (eresult != OMU_R_SUCCESS || !dns_rdataset_isassociated(&kfetch->dnskeyset)) {
        dns_zone_log(zone, OMU_LOG_WARNING, "Unable to fetch DNSKEY set '%s': %s", namebuf,
                     omu_result_totext(eresult));
        // If the rewrite stops halfway, changed stays false and the whole version is dropped,
        // leaving the stored records as they were.
        if (minimal_update(kfetch, ver, &diff) == OMU_R_SUCCESS) changed = true;
        timed = true;
        goto done;
    }
    if (!dns_rdataset_isassociated(&kfetch->dnskeysigset)) {
        dns_zone_log(zone, OMU_LOG_WARNING, "No DNSKEY RRSIGs found for '%s': %s", namebuf,
                     omu_result_totext(eresult));
        if (minimal_update(kfetch, ver, &diff) == OMU_R_SUCCESS) changed = true;
        timed = true;
        goto done;
    }

    // Does a key trusted now sign the fetched set?
    for (omu_result_t r = dns_rdataset_first(&kfetch->dnskeysigset); r == OMU_R_SUCCESS && !secure;
         r = dns_rdataset_next(&kfetch->dnskeysigset)) {
        dns_rdata_t sigrr = DNS_RDATA_INIT;
        dns_rdataset_current(&kfetch->dnskeysigset, &sigrr);
        dns_rdata_rrsig_t sig;
        if (dns_rdata_tostruct(&sigrr, &sig, nullptr) != OMU_R_SUCCESS) continue;
        dns_keynode_t *keynode = nullptr;
        // A trust point can have several keys, one per node, so the nodes are walked until one
        // verifies this signature or they run out.
        omu_result_t kr = dns_keytable_find(secroots, keyname, &keynode);
        while (kr == OMU_R_SUCCESS) {
            dst_key_t *key = dns_keynode_key(keynode);
            // A node without a key cannot verify anything. The break leaves the node attached, and
            // it is released after the loop.
            if (key == nullptr) break;
            if (dst_key_alg(key) == sig.algorithm && dst_key_id(key) == sig.keyid) {
                result = verify_set(kfetch, key, &sigrr, mctx, now);
                dns_zone_log(zone, OMU_LOG_DEBUG(3), "Verifying DNSKEY set for zone '%s': %s",
                             namebuf, omu_result_totext(result));
                if (result == OMU_R_SUCCESS) {
                    kfetch->dnskeyset.trust = dns_trust_secure;
                    kfetch->dnskeysigset.trust = dns_trust_secure;
                    secure = true;
                    break;
                }
            }
            dns_keynode_t *next = nullptr;
            // The next node is looked up while the current one is still held. At the end of the
            // chain next stays null, so nothing is left to detach.
            kr = dns_keytable_nextkeynode(secroots, keynode, &next);
            dns_keytable_detachkeynode(secroots, &keynode);
            keynode = next;
        }
        if (keynode != nullptr) dns_keytable_detachkeynode(secroots, &keynode);
    }

    // Stored keys missing from the fetched set.
    for (omu_result_t r = dns_rdataset_first(&kfetch->keydataset); r == OMU_R_SUCCESS;
         r = dns_rdataset_next(&kfetch->keydataset)) {
        dns_rdata_t rr = DNS_RDATA_INIT;
        dns_rdataset_current(&kfetch->keydataset, &rr);
        dns_rdata_keydata_t kd;
        RUNTIME_CHECK(dns_rdata_tostruct(&rr, &kd, nullptr) == OMU_R_SUCCESS);
        // A single record with addhd set is enough: the trust point has been managed before, and
        // new keys must then wait out the hold-down.
        if (kd.addhd != 0) initializing = false;
        if (matchkey(&kfetch->dnskeyset, &rr)) continue;
        bool deletekey = false;
        if (!secure) {
            // A set that did not validate proves nothing about a missing key, so the record stays
            // untouched unless its removal hold-down has already run out.
            if (kd.removehd != 0 && now > kd.removehd) deletekey = true;
        } else if (now < kd.addhd) {
            dns_zone_log(zone, OMU_LOG_WARNING,
                         "Pending key unexpectedly missing from %s; restarting acceptance timer",
                         namebuf);
            // A pending key must stay visible for the whole period, so a gap starts it afresh.
            // With now at 1000000 and addhd at 2000000, the new addhd is 1000000 + 2592000 =
            // 3592000.
            kd.addhd = now + THIRTY_DAYS;
            kd.refresh = refresh_time(kfetch, false);
        } else if (kd.addhd == 0) {
            // A configured key not yet seen in a validated set. Setting addhd marks the trust
            // point as initialized for later fetches; this pass still counts as the first, because
            // initializing was settled from the stored value.
            kd.addhd = now;
        } else if (kd.removehd == 0) {
            dns_zone_log(zone, OMU_LOG_WARNING, "Active key unexpectedly missing from %s", namebuf);
            // Absence is not revocation: the key keeps its record and its trust, and the set is
            // looked at again in an hour.
            kd.refresh = now + HOUR;
        } else if (now > kd.removehd) {
            deletekey = true;
        } else {
            // Revoked and gone from the set, but still inside the removal hold-down, so the record
            // is kept until that ends.
            kd.refresh = refresh_time(kfetch, false);
        }
        if (secure || deletekey) {
            result = update_one_rr(kfetch->db, ver, &diff, DNS_DIFFOP_DEL, keyname, 0, &rr);
            if (result != OMU_R_SUCCESS) goto done;
            changed = true;
        }
        if (secure && !deletekey) {
            unsigned char data[4096];
            dns_rdata_t newrr = DNS_RDATA_INIT;
            result = keydata_rdata(zone, &kd, data, sizeof(data), &newrr);
            if (result != OMU_R_SUCCESS) goto done;
            result = update_one_rr(kfetch->db, ver, &diff, DNS_DIFFOP_ADD, keyname, 0, &newrr);
            if (result != OMU_R_SUCCESS) goto done;
            changed = true;
            set_refreshkeytimer(zone, &kd, now);
            timed = true;
        }
    }

    // The fetched key-signing keys.
    for (omu_result_t r = dns_rdataset_first(&kfetch->dnskeyset); r == OMU_R_SUCCESS;
         r = dns_rdataset_next(&kfetch->dnskeyset)) {
        dns_rdata_t dnskeyrr = DNS_RDATA_INIT;
        dns_rdataset_current(&kfetch->dnskeyset, &dnskeyrr);
        dns_rdata_dnskey_t dnskey;
        if (dns_rdata_tostruct(&dnskeyrr, &dnskey, nullptr) != OMU_R_SUCCESS) continue;
        // Zone-signing keys are not trust anchor candidates.
        if ((dnskey.flags & KEYFLAG_SEP) == 0) continue;
        bool revoked = (dnskey.flags & KEYFLAG_REVOKE) != 0;
        bool newkey = false, updatekey = false, deletekey = false, trustkey = false;
        bool matched = false;
        dns_rdata_t keydatarr = DNS_RDATA_INIT;
        dns_rdata_keydata_t kd{};

        if (matchkey(&kfetch->keydataset, &dnskeyrr)) {
            matched = true;
            // matchkey left the cursor of keydataset on the matching record, so this reads that
            // record. No other walk over the set may come between the two calls.
            dns_rdataset_current(&kfetch->keydataset, &keydatarr);
            RUNTIME_CHECK(dns_rdata_tostruct(&keydatarr, &kd, nullptr) == OMU_R_SUCCESS);
            // This does not ask for secure: the key's own signature proves its revocation, even if
            // no other trusted key signed the set.
            if (revoked && revocable(kfetch, &kd, mctx, now)) {
                if (kd.addhd > now) {
                    // A pending key revoked before its acceptance goes at once.
                    deletekey = true;
                } else if (kd.removehd == 0) {
                    dns_rdata_dnskey_t untrusted = dnskey;
                    untrust_key(view, keyname, mctx, &untrusted);
                    // A key that came from the configuration keeps its
                    // record through the hold-down as any other: dropped
                    // now, the next load would recreate it from the
                    // configured initial key and trust it again.
                    kd.removehd = now + THIRTY_DAYS;
                } else if (kd.removehd < now) {
                    deletekey = true;
                }
            } else if (revoked) {
                // Without a valid self-signature the REVOKE bit has no effect on the hold-downs.
                // An unvalidated set, or a key already in its removal hold-down, falls through and
                // only has its refresh time renewed.
                if (secure && kd.removehd == 0) {
                    dns_zone_log(zone, OMU_LOG_WARNING,
                                 "Active key for zone '%s' is revoked but did not self-sign; "
                                 "ignoring.",
                                 namebuf);
                    continue;
                }
            } else if (secure) {
                if (kd.removehd != 0) {
                    deletekey = true;
                    newkey = true;
                } else if (kd.addhd > now) {
                    pending++;
                } else if (kd.addhd == 0) {
                    kd.addhd = now;
                }
                if (kd.addhd <= now) trustkey = true;
            }
            if (!deletekey && !newkey) updatekey = true;
        } else if (secure && !revoked) {
            // An unknown key is taken up only from a set signed by a trusted key, and never in
            // revoked form.
            newkey = true;
            if (initializing) {
                // The tag is needed only for the log message, yet failing to compute it ends the
                // processing of the set.
                dns_keytag_t tag = 0;
                result = compute_tag(keyname, &dnskey, mctx, &tag);
                if (result != OMU_R_SUCCESS) goto done;
                dns_zone_log(zone, OMU_LOG_WARNING,
                             "Initializing automatic trust anchor management for zone '%s'; "
                             "DNSKEY ID %d is now trusted, waiving the normal 30-day waiting "
                             "period.",
                             namebuf, static_cast<int>(tag));
                trustkey = true;
            }
        } else {
            continue;
        }

        // Updating means deleting the old record and adding the new one. An unmatched new key has
        // no stored record to delete.
        if (matched && (deletekey || !newkey)) {
            result = update_one_rr(kfetch->db, ver, &diff, DNS_DIFFOP_DEL, keyname, 0, &keydatarr);
            if (result != OMU_R_SUCCESS) goto done;
            changed = true;
        }
        bool written = false;
        if (updatekey) {
            kd.refresh = refresh_time(kfetch, false);
            written = true;
        } else if (newkey) {
            // The new record's addhd is now at first initialization, otherwise 30 days on: at
            // 1000000 it becomes 3592000. A removehd of 0 means the key is not revoked.
            result = dns_keydata_fromdnskey(&kd, &dnskey, refresh_time(kfetch, false),
                                            initializing ? now : now + THIRTY_DAYS, 0, nullptr);
            if (result != OMU_R_SUCCESS) goto done;
            written = true;
        }
        if (written) {
            unsigned char data[4096];
            dns_rdata_t newrr = DNS_RDATA_INIT;
            result = keydata_rdata(zone, &kd, data, sizeof(data), &newrr);
            if (result != OMU_R_SUCCESS) goto done;
            result = update_one_rr(kfetch->db, ver, &diff, DNS_DIFFOP_ADD, keyname, 0, &newrr);
            if (result != OMU_R_SUCCESS) goto done;
            changed = true;
            // Also for a revoked key that reappears unrevoked: its new
            // record's hold-down must be timed like any other.
            set_refreshkeytimer(zone, &kd, now);
            timed = true;
        }
        // Comes after the record was written, since a failed write jumps to done and leaves the
        // trust anchors alone.
        if (trustkey) trust_key(view, keyname, &dnskey, mctx);
    }

    if (pending != 0) fail_secure(view, keyname);

done:
    if (changed) {
        DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_LOADED);
        zone_needdump(zone, 30);
    }
    // A trust point none of whose records got a new time (an unvalidated
    // set holding none of its keys) is fetched again at the retry time
    // instead of never.
    if (!timed) {
        dns_rdata_keydata_t retry{};
        retry.refresh = refresh_time(kfetch, true);
        set_refreshkeytimer(zone, &retry, now);
    }

unlock : {
    omu_time_t tnow;
    zone_now(&tnow);
    zone_settimer(zone, &tnow);
}
    UNLOCK_ZONE(zone);

    if (changed) {
        result = increment_soa_serial(kfetch->db, ver, &diff, mctx);
        if (result == OMU_R_SUCCESS) (void)zone_journal(zone, &diff, "keyfetch_done");
    }
    dns_diff_clear(&diff);
    // ver is still null if the trust anchors had gone or no version could be opened. With changed
    // false, closing discards what was written to the version.
    if (ver != nullptr) dns_db_closeversion(kfetch->db, &ver, changed);
    // The fetch's zone reference now lives only in the local pointer and is released below, after
    // the last use of the zone.
    kfetch->zone = nullptr;
    free_keyfetch(kfetch, mctx);
    dns_zone_detach(&zone);
    if (secroots != nullptr) dns_keytable_detach(&secroots);
    omu_mem_detach(&mctx);
}
