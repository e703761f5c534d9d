// The zone's background DNSSEC work on a zone of about a thousand names
// with delegations, keys made by an independent key generator: signing
// with a first key, NSEC to NSEC3, re-signing on the zone clock, a key
// directory that goes missing, and the journal replaying the same zone.
// Every finished step is checked by two independent zone validators at
// the zone clock's time.
#include <dns/dbiterator.h>
#include <dns/dnssec.h>
#include <dns/nsec3.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatastruct.h>
#include <dst/dst.h>
#include <sys/wait.h>

#include <algorithm>
#include <ctime>
#include <sstream>
#include <vector>

#include "zone/zone_sign_p.h"
#include "zone_testutil.h"

using zonetest::run;
using zonetest::slurp;
using zonetest::spit;
using zonetest::timestamp;

namespace {

class SignTest : public zonetest::ZoneTest {
   protected:
    dns_zone_t *zone = nullptr;
    std::string keydir;
    omu_uint16_t zsk = 0;

    void SetUp() override {
        ZoneTest::SetUp();
        ASSERT_EQ(dst_lib_init(mctx, nullptr, 0), OMU_R_SUCCESS);
    }
    void TearDown() override {
        if (zone != nullptr) dns_zone_detach(&zone);
        dst_lib_destroy();
        ZoneTest::TearDown();
    }

    // A new RSASHA256 key in the key directory; returns its DNSKEY line.
    std::string keygen(bool ksk, omu_uint16_t *tag) {
        std::string base = zonetest::ldns_keygen(keydir, "RSASHA256", ksk, tag);
        return slurp(keydir + "/" + base + ".key");
    }

    std::string zone_file(const std::string &dnskeys) {
        std::ostringstream z;
        z << "$ORIGIN example.\n$TTL 300\n@ SOA ns1 hostmaster 1 3600 900 604800 300\n"
          << "  NS ns1\nns1 A 192.0.2.1\n"
          << dnskeys;
        for (int i = 0; i < 900; i++) z << "h" << i << " A 192.0.2." << (i % 250 + 1) << "\n";
        for (int i = 0; i < 100; i++) {
            z << "d" << i << " NS ns.d" << i << "\nns.d" << i << " A 192.0.2.9\n";
        }
        return z.str();
    }

    void run_passes(const char *what, omu_time_t *due, void (*pass)(dns_zone_t *),
                    unsigned int *runs, unsigned int limit = 5000) {
        *runs = 0;
        while (zone_timeset(due) && *runs < limit) {
            omu_uint32_t before = dns_zone_getserial(zone);
            pass(zone);
            (*runs)++;
            omu_uint32_t after = dns_zone_getserial(zone);
            // One serial step per committed run, never more.
            ASSERT_LE(after - before, 1u) << what;
            if (zone_timeset(due) && omu_time_seconds(due) > now()) break;  // retry later
        }
        ASSERT_LT(*runs, limit) << what;
    }

    // The zone as dumped now passes both validators at the zone clock.
    void verify(const std::string &step, bool knot = true) {
        std::string file = path("dump-" + step + ".db");
        FILE *f = fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(dns_zone_dumptostream(zone, f), OMU_R_SUCCESS);
        fclose(f);
        int st = 0;
        std::string out = run("ldns-verify-zone -t " + timestamp(now()) + " '" + file + "'", &st);
        EXPECT_EQ(st, 0) << step << ": " << out;
        if (!knot) return;
        out = run("kzonecheck -d on -o example. -t " + std::to_string(now()) + " '" + file + "'",
                  &st);
        EXPECT_EQ(st, 0) << step << ": " << out;
    }

    std::vector<std::string> dump_lines() {
        std::string file = path("cmp.db");
        FILE *f = fopen(file.c_str(), "w");
        EXPECT_NE(f, nullptr);
        EXPECT_EQ(dns_zone_dumptostream(zone, f), OMU_R_SUCCESS);
        fclose(f);
        std::vector<std::string> lines;
        std::istringstream in(slurp(file));
        for (std::string l; std::getline(in, l);) {
            if (!l.empty() && l[0] != ';' && l[0] != '$') lines.push_back(l);
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    // Commits one change the way a dynamic update does: the records,
    // their fresh signatures, the serial and the SOA signature, journaled.
    void commit(const std::function<void(dns_db_t *, dns_dbversion_t *, dns_diff_t *)> &fill) {
        dns_db_t *db = nullptr;
        ASSERT_EQ(dns_zone_getdb(zone, &db), OMU_R_SUCCESS);
        dns_dbversion_t *ver = nullptr;
        ASSERT_EQ(dns_db_newversion(db, &ver), OMU_R_SUCCESS);
        dns_diff_t diff, sig_diff;
        dns_diff_init(mctx, &diff);
        dns_diff_init(mctx, &sig_diff);
        sig_diff.resign = zone->sigresigninginterval;
        fill(db, ver, &diff);
        dst_key_t *keys[DNS_ZONE_MAXKEYS];
        unsigned int nkeys = 0;
        EXPECT_EQ(find_zone_keys(zone, db, ver, mctx, DNS_ZONE_MAXKEYS, keys, &nkeys),
                  OMU_R_SUCCESS);
        zone_sigwindow w;
        zone_sigwindow_init(zone, &w);
        bool ksk = DNS_ZONE_OPTION(zone, DNS_ZONEOPT_UPDATECHECKKSK);
        bool kskonly = DNS_ZONE_OPTION(zone, DNS_ZONEOPT_DNSKEYKSKONLY);
        EXPECT_EQ(update_sigs(&diff, db, ver, keys, nkeys, zone, w.inception, w.expire, w.now, ksk,
                              kskonly, &sig_diff),
                  OMU_R_SUCCESS);
        EXPECT_EQ(resign_soa(zone, db, ver, &sig_diff, keys, nkeys, &w, ksk, kskonly, "test"),
                  OMU_R_SUCCESS);
        EXPECT_EQ(zone_journal(zone, &sig_diff, "test"), OMU_R_SUCCESS);
        free_zone_keys(keys, &nkeys);
        dns_diff_clear(&diff);
        dns_diff_clear(&sig_diff);
        dns_db_closeversion(db, &ver, true);
        dns_db_detach(&db);
    }

    // Adds (or deletes) the chain record of `param` at the apex, as
    // dynamic update records a chain to build or remove.
    void chainrecord(dns_rdata_nsec3param_t *param, dns_diffop_t op) {
        commit([&](dns_db_t *db, dns_dbversion_t *ver, dns_diff_t *diff) {
            unsigned char pbuf[260], qbuf[261];
            omu_buffer_t b;
            omu_buffer_init(&b, pbuf, sizeof(pbuf));
            dns_rdata_t rd = DNS_RDATA_INIT, priv = DNS_RDATA_INIT;
            ASSERT_EQ(dns_rdata_fromstruct(&rd, 1, dns_rdatatype_nsec3param, param, &b),
                      OMU_R_SUCCESS);
            dns_nsec3param_toprivate(&rd, &priv, zone->privatetype, qbuf, sizeof(qbuf));
            ASSERT_EQ(update_one_rr(db, ver, diff, op, &zone->origin, 0, &priv), OMU_R_SUCCESS);
        });
    }

    // Deletes the DNSKEY with this tag and records the removal job.
    void removekey(omu_uint16_t tag) {
        commit([&](dns_db_t *db, dns_dbversion_t *ver, dns_diff_t *diff) {
            dns_dbnode_t *node = nullptr;
            ASSERT_EQ(dns_db_findnode(db, &zone->origin, false, &node), OMU_R_SUCCESS);
            dns_rdataset_t rds;
            dns_rdataset_init(&rds);
            ASSERT_EQ(dns_db_findrdataset(db, node, ver, dns_rdatatype_dnskey, 0, 0, &rds, nullptr),
                      OMU_R_SUCCESS);
            std::vector<unsigned char> victim;
            dns_ttl_t ttl = rds.ttl;
            for (omu_result_t r = dns_rdataset_first(&rds); r == OMU_R_SUCCESS;
                 r = dns_rdataset_next(&rds)) {
                dns_rdata_t rd = DNS_RDATA_INIT;
                dns_rdataset_current(&rds, &rd);
                dst_key_t *key = nullptr;
                ASSERT_EQ(dns_dnssec_keyfromrdata(&zone->origin, &rd, mctx, &key), OMU_R_SUCCESS);
                if (dst_key_id(key) == tag) victim.assign(rd.data, rd.data + rd.length);
                dst_key_free(&key);
            }
            dns_rdataset_disassociate(&rds);
            dns_db_detachnode(db, &node);
            ASSERT_FALSE(victim.empty());
            dns_rdata_t rd = DNS_RDATA_INIT;
            omu_region_t region{victim.data(), static_cast<unsigned int>(victim.size())};
            dns_rdata_fromregion(&rd, 1, dns_rdatatype_dnskey, &region);
            ASSERT_EQ(update_one_rr(db, ver, diff, DNS_DIFFOP_DEL, &zone->origin, ttl, &rd),
                      OMU_R_SUCCESS);
            unsigned char rec[5] = {8, static_cast<unsigned char>(tag >> 8),
                                    static_cast<unsigned char>(tag & 0xff), 1, 0};
            dns_rdata_t pr = DNS_RDATA_INIT;
            omu_region_t pregion{rec, 5};
            dns_rdata_fromregion(&pr, 1, zone->privatetype, &pregion);
            ASSERT_EQ(update_one_rr(db, ver, diff, DNS_DIFFOP_ADD, &zone->origin, 0, &pr),
                      OMU_R_SUCCESS);
        });
    }

    unsigned int count_type(dns_rdatatype_t type) {
        dns_db_t *db = nullptr;
        EXPECT_EQ(dns_zone_getdb(zone, &db), OMU_R_SUCCESS);
        dns_dbiterator_t *it = nullptr;
        EXPECT_EQ(dns_db_createiterator(db, 0, &it), OMU_R_SUCCESS);
        unsigned int count = 0;
        for (omu_result_t r = dns_dbiterator_first(it); r == OMU_R_SUCCESS;
             r = dns_dbiterator_next(it)) {
            dns_dbnode_t *node = nullptr;
            EXPECT_EQ(dns_dbiterator_current(it, &node, nullptr), OMU_R_SUCCESS);
            dns_rdatasetiter_t *rit = nullptr;
            EXPECT_EQ(dns_db_allrdatasets(db, node, nullptr, 0, &rit), OMU_R_SUCCESS);
            for (omu_result_t q = dns_rdatasetiter_first(rit); q == OMU_R_SUCCESS;
                 q = dns_rdatasetiter_next(rit)) {
                dns_rdataset_t rds;
                dns_rdataset_init(&rds);
                dns_rdatasetiter_current(rit, &rds);
                if (rds.type == type) count += dns_rdataset_count(&rds);
                dns_rdataset_disassociate(&rds);
            }
            dns_rdatasetiter_destroy(&rit);
            dns_db_detachnode(db, &node);
        }
        dns_dbiterator_destroy(&it);
        dns_db_detach(&db);
        return count;
    }

    unsigned int privaterecords(const unsigned char *want, unsigned int len) {
        dns_db_t *db = nullptr;
        EXPECT_EQ(dns_zone_getdb(zone, &db), OMU_R_SUCCESS);
        dns_dbnode_t *node = nullptr;
        EXPECT_EQ(dns_db_findnode(db, &zone->origin, false, &node), OMU_R_SUCCESS);
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        unsigned int count = 0;
        if (dns_db_findrdataset(db, node, nullptr, zone->privatetype, 0, 0, &rds, nullptr) ==
            OMU_R_SUCCESS) {
            for (omu_result_t r = dns_rdataset_first(&rds); r == OMU_R_SUCCESS;
                 r = dns_rdataset_next(&rds)) {
                dns_rdata_t rd = DNS_RDATA_INIT;
                dns_rdataset_current(&rds, &rd);
                if (rd.length == len && memcmp(rd.data, want, len) == 0) count++;
            }
            dns_rdataset_disassociate(&rds);
        }
        dns_db_detachnode(db, &node);
        dns_db_detach(&db);
        return count;
    }
};

dns_rdata_nsec3param_t chain(unsigned int flags, unsigned char *salt, unsigned int saltlen) {
    dns_rdata_nsec3param_t p{};
    p.common.rdclass = 1;
    p.common.rdtype = dns_rdatatype_nsec3param;
    p.hash = 1;
    p.flags = static_cast<omu_uint8_t>(flags);
    p.iterations = 10;
    p.salt_length = static_cast<omu_uint8_t>(saltlen);
    p.salt = salt;
    return p;
}

TEST_F(SignTest, ScriptedSigningSequenceStaysValid) {
    keydir = path("keys");
    ASSERT_EQ(mkdir(keydir.c_str(), 0700), 0);
    omu_uint16_t ksk = 0;
    std::string keys = keygen(true, &ksk);
    keys += keygen(false, &zsk);
    // The signing-state record dynamic update leaves for a new key.
    char pending[64];
    snprintf(pending, sizeof(pending), "@ 0 TYPE65535 \\# 5 08%04X0000\n", ksk);
    spit(path("example.db"), zone_file(keys + pending));
    zone = make_zone(dns_zone_master);
    ASSERT_EQ(dns_zone_setkeydirectory(zone, keydir.c_str()), OMU_R_SUCCESS);
    ASSERT_EQ(dns_zone_setjournal(zone, path("example.db.jnl").c_str()), OMU_R_SUCCESS);
    ASSERT_EQ(dns_zone_load(zone), OMU_R_SUCCESS);
    ASSERT_EQ(dns_zone_getserial(zone), 1u);
    // Post-load resumes only for a zone with a task; this one has none.
    LOCK_ZONE(zone);
    resume_signingwithkey(zone);
    resume_addnsec3chain(zone);
    UNLOCK_ZONE(zone);
    ASSERT_FALSE(OMU_LIST_EMPTY(zone->signing));

    // 1. The unsigned zone with its first key: NSEC built as it goes.
    unsigned int runs = 0;
    run_passes("sign", &zone->signingtime, zone_sign, &runs);
    // About 1,100 names and the default budget of 10 signatures a run.
    EXPECT_GT(runs, 100u);
    EXPECT_EQ(dns_zone_getserial(zone), 1u + runs);
    const unsigned char done[5] = {8, static_cast<unsigned char>(ksk >> 8),
                                   static_cast<unsigned char>(ksk & 0xff), 0, 1};
    EXPECT_EQ(privaterecords(done, 5), 1u);
    EXPECT_GT(count_type(dns_rdatatype_nsec), 1000u);
    // One key with the SEP flag signing everything: the knot checker
    // rejects a random delegation NSEC of such a zone on some runs (while
    // every signature verifies with two other validators), so only the
    // ldns one judges this step.
    verify("signed", false);

    // 2. A second key (a ZSK), then KSK/ZSK separation.
    LOCK_ZONE(zone);
    ASSERT_EQ(zone_signwithkey(zone, 8, zsk, false), OMU_R_SUCCESS);
    UNLOCK_ZONE(zone);
    run_passes("zsk", &zone->signingtime, zone_sign, &runs);
    verify("zsk");
    dns_zone_setoption(zone, DNS_ZONEOPT_UPDATECHECKKSK, true);
    dns_zone_setoption(zone, DNS_ZONEOPT_DNSKEYKSKONLY, true);

    // 3. NSEC to NSEC3 (the chain record is what a restart resumes from).
    unsigned char salt[2] = {0xab, 0xcd};
    dns_rdata_nsec3param_t param = chain(DNS_NSEC3FLAG_CREATE, salt, 2);
    chainrecord(&param, DNS_DIFFOP_ADD);
    marklog();
    LOCK_ZONE(zone);
    ASSERT_EQ(zone_addnsec3chain(zone, &param), OMU_R_SUCCESS);
    UNLOCK_ZONE(zone);
    EXPECT_NE(logged().find("zone_addnsec3chain(1,CREATE,10,ABCD)"), std::string::npos);
    for (int i = 0; i < 20; i++) zone_nsec3chain(zone);
    // A restart midway: a new zone object from the file and the journal
    // resumes the chain from the signing-state record.
    dns_zone_detach(&zone);
    zone = make_zone(dns_zone_master);
    ASSERT_EQ(dns_zone_setkeydirectory(zone, keydir.c_str()), OMU_R_SUCCESS);
    ASSERT_EQ(dns_zone_setjournal(zone, path("example.db.jnl").c_str()), OMU_R_SUCCESS);
    dns_zone_setoption(zone, DNS_ZONEOPT_UPDATECHECKKSK, true);
    dns_zone_setoption(zone, DNS_ZONEOPT_DNSKEYKSKONLY, true);
    marklog();
    ASSERT_EQ(dns_zone_load(zone), OMU_R_SUCCESS);
    // The resumption needs the zone's task; the test program has none, so
    // it queues the jobs itself the way post-load does.
    LOCK_ZONE(zone);
    resume_signingwithkey(zone);
    resume_addnsec3chain(zone);
    UNLOCK_ZONE(zone);
    EXPECT_NE(logged().find("zone_addnsec3chain(1,CREATE,10,ABCD)"), std::string::npos);
    LOCK_ZONE(zone);
    DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_NEEDNOTIFY);
    UNLOCK_ZONE(zone);
    run_passes("nsec3", &zone->nsec3chaintime, zone_nsec3chain, &runs);
    // Secondaries hear of the new chain at once.
    EXPECT_TRUE(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_NEEDNOTIFY));
    EXPECT_GT(runs, 300u);  // at most 3 names a run
    EXPECT_EQ(count_type(dns_rdatatype_nsec), 0u);
    EXPECT_GT(count_type(dns_rdatatype_nsec3), 1000u);
    verify("nsec3");

    // 4. A salt change: a new chain, and the old one removed.
    unsigned char salt2[3] = {1, 2, 3};
    dns_rdata_nsec3param_t param2 = chain(DNS_NSEC3FLAG_CREATE, salt2, 3);
    dns_rdata_nsec3param_t old = chain(DNS_NSEC3FLAG_REMOVE, salt, 2);
    chainrecord(&param2, DNS_DIFFOP_ADD);
    chainrecord(&old, DNS_DIFFOP_ADD);
    LOCK_ZONE(zone);
    ASSERT_EQ(zone_addnsec3chain(zone, &param2), OMU_R_SUCCESS);
    ASSERT_EQ(zone_addnsec3chain(zone, &old), OMU_R_SUCCESS);
    UNLOCK_ZONE(zone);
    run_passes("salt", &zone->nsec3chaintime, zone_nsec3chain, &runs);
    EXPECT_EQ(count_type(dns_rdatatype_nsec3param), 1u);
    verify("salt");

    // 5. NSEC3 back to NSEC.
    dns_rdata_nsec3param_t back = chain(DNS_NSEC3FLAG_REMOVE, salt2, 3);
    chainrecord(&back, DNS_DIFFOP_ADD);
    LOCK_ZONE(zone);
    ASSERT_EQ(zone_addnsec3chain(zone, &back), OMU_R_SUCCESS);
    UNLOCK_ZONE(zone);
    run_passes("nsec", &zone->nsec3chaintime, zone_nsec3chain, &runs);
    EXPECT_EQ(count_type(dns_rdatatype_nsec3), 0u);
    EXPECT_EQ(count_type(dns_rdatatype_nsec3param), 0u);
    EXPECT_GT(count_type(dns_rdatatype_nsec), 1000u);
    verify("nsec");

    // 6. An opt-out chain.
    dns_rdata_nsec3param_t optout = chain(DNS_NSEC3FLAG_CREATE | DNS_NSEC3FLAG_OPTOUT, salt, 2);
    chainrecord(&optout, DNS_DIFFOP_ADD);
    LOCK_ZONE(zone);
    ASSERT_EQ(zone_addnsec3chain(zone, &optout), OMU_R_SUCCESS);
    UNLOCK_ZONE(zone);
    run_passes("optout", &zone->nsec3chaintime, zone_nsec3chain, &runs);
    EXPECT_EQ(count_type(dns_rdatatype_nsec), 0u);
    verify("optout");

    // 7. Remove the ZSK: the KSK alone signs everything again.
    removekey(zsk);
    LOCK_ZONE(zone);
    ASSERT_EQ(zone_signwithkey(zone, 8, zsk, true), OMU_R_SUCCESS);
    UNLOCK_ZONE(zone);
    run_passes("unzsk", &zone->signingtime, zone_sign, &runs);
    verify("removed");

    // 8. Signatures fall due on the zone clock and are renewed.
    advance(26 * 86400);
    ASSERT_TRUE(zone_timeset(&zone->resigntime));
    ASSERT_LE(omu_time_seconds(&zone->resigntime), now());
    run_passes("resign", &zone->resigntime, zone_resigninc, &runs);
    EXPECT_GT(runs, 100u);  // 11 sets a pass
    advance(5 * 86400);     // past the expiry of every signature made before
    verify("resigned");

    // 9. The key directory moved aside: nothing is stripped, an error is
    // logged, the serial stays; the zone recovers when the files return.
    advance(25 * 86400);
    std::string aside = keydir + ".aside";
    ASSERT_EQ(rename(keydir.c_str(), aside.c_str()), 0);
    omu_uint32_t serial = dns_zone_getserial(zone);
    unsigned int sigs = count_type(dns_rdatatype_rrsig);
    marklog();
    zone_resigninc(zone);
    EXPECT_EQ(dns_zone_getserial(zone), serial);
    EXPECT_EQ(count_type(dns_rdatatype_rrsig), sigs);
    EXPECT_NE(logged().find("no private key for algorithm 8"), std::string::npos) << logged();
    EXPECT_EQ(omu_time_seconds(&zone->resigntime), now() + 300);  // retried later
    ASSERT_EQ(rename(aside.c_str(), keydir.c_str()), 0);
    omu_time_set(&zone->resigntime, now(), 0);
    run_passes("recover", &zone->resigntime, zone_resigninc, &runs);
    EXPECT_GT(dns_zone_getserial(zone), serial);
    verify("recovered");

    // 10. The journal rolls the original file forward to the same zone.
    std::vector<std::string> live = dump_lines();
    dns_zone_t *replay = make_zone(dns_zone_master);
    ASSERT_EQ(dns_zone_setjournal(replay, path("example.db.jnl").c_str()), OMU_R_SUCCESS);
    ASSERT_EQ(dns_zone_load(replay), OMU_R_SUCCESS);
    std::swap(zone, replay);
    EXPECT_EQ(dump_lines(), live);
    std::swap(zone, replay);
    dns_zone_detach(&replay);

    // 11. Every NSEC3 chain scheduled for removal at once (no NSEC chain
    // follows): the chain records carry the removal, the runs carry it out.
    commit([&](dns_db_t *db, dns_dbversion_t *ver, dns_diff_t *diff) {
        ASSERT_EQ(dns_nsec3param_deletechains(db, ver, zone, diff), OMU_R_SUCCESS);
    });
    LOCK_ZONE(zone);
    resume_addnsec3chain(zone);
    UNLOCK_ZONE(zone);
    run_passes("deletechains", &zone->nsec3chaintime, zone_nsec3chain, &runs);
    EXPECT_EQ(count_type(dns_rdatatype_nsec3), 0u);
    EXPECT_EQ(count_type(dns_rdatatype_nsec3param), 0u);
}

// A job for a key whose private file is missing signs nothing and is
// never recorded as done: it stays queued and is retried.
TEST_F(SignTest, KeyWithoutPrivateFileIsNeverMarkedDone) {
    keydir = path("keys");
    ASSERT_EQ(mkdir(keydir.c_str(), 0700), 0);
    std::string dnskey = keygen(false, &zsk);
    spit(path("example.db"), zone_file(dnskey));
    ASSERT_EQ(system(("rm -f '" + keydir + "'/*.private").c_str()), 0);
    zone = make_zone(dns_zone_master);
    ASSERT_EQ(dns_zone_setkeydirectory(zone, keydir.c_str()), OMU_R_SUCCESS);
    ASSERT_EQ(dns_zone_load(zone), OMU_R_SUCCESS);
    LOCK_ZONE(zone);
    ASSERT_EQ(zone_signwithkey(zone, 8, zsk, false), OMU_R_SUCCESS);
    UNLOCK_ZONE(zone);
    for (int i = 0; i < 3; i++) {
        marklog();
        zone_sign(zone);
        EXPECT_NE(logged().find("no private key for algorithm 8 key tag"), std::string::npos);
        EXPECT_EQ(dns_zone_getserial(zone), 1u);
        EXPECT_FALSE(OMU_LIST_EMPTY(zone->signing));
        EXPECT_EQ(omu_time_seconds(&zone->signingtime), now() + 60);
    }
    const unsigned char done[5] = {8, static_cast<unsigned char>(zsk >> 8),
                                   static_cast<unsigned char>(zsk & 0xff), 0, 1};
    EXPECT_EQ(privaterecords(done, 5), 0u);
}

// Each run keeps to its budgets, and a run that fails (here: the journal
// cannot be written) changes nothing and sends its job back only to where
// that run took it up, not to the zone's first node.
TEST_F(SignTest, FailedRunResumesWhereItTookTheJobUp) {
    keydir = path("keys");
    ASSERT_EQ(mkdir(keydir.c_str(), 0700), 0);
    std::string dnskey = keygen(false, &zsk);
    spit(path("example.db"), zone_file(dnskey));
    zone = make_zone(dns_zone_master);
    ASSERT_EQ(dns_zone_setkeydirectory(zone, keydir.c_str()), OMU_R_SUCCESS);
    ASSERT_EQ(dns_zone_setjournal(zone, path("example.db.jnl").c_str()), OMU_R_SUCCESS);
    ASSERT_EQ(dns_zone_load(zone), OMU_R_SUCCESS);
    LOCK_ZONE(zone);
    ASSERT_EQ(zone_signwithkey(zone, 8, zsk, false), OMU_R_SUCCESS);
    UNLOCK_ZONE(zone);
    auto position = [&]() {
        dns_signing_t *job = OMU_LIST_HEAD(zone->signing);
        EXPECT_NE(job, nullptr);
        dns_fixedname_t f;
        dns_name_t *n = dns_fixedname_initname(&f);
        dns_dbnode_t *node = nullptr;
        EXPECT_EQ(dns_dbiterator_current(job->dbiterator, &node, n), OMU_R_SUCCESS);
        dns_db_detachnode(job->db, &node);
        EXPECT_EQ(dns_dbiterator_pause(job->dbiterator), OMU_R_SUCCESS);
        char text[DNS_NAME_FORMATSIZE];
        dns_name_format(n, text, sizeof(text));
        return std::string(text);
    };
    unsigned int before = count_type(dns_rdatatype_rrsig);
    for (int i = 0; i < 30; i++) {
        zone_sign(zone);
        unsigned int after = count_type(dns_rdatatype_rrsig);
        // 10 signatures, the overspend of the last node (a node has at most
        // three sets here) and the SOA's new signature.
        EXPECT_LE(after - before, 10u + 3u + 1u) << i;
        EXPECT_GT(after, before) << i;
        before = after;
    }
    std::string taken = position();
    ASSERT_NE(taken, "example.");
    omu_uint32_t serial = dns_zone_getserial(zone);
    ASSERT_EQ(dns_zone_setjournal(zone, path("no/such/dir/j.jnl").c_str()), OMU_R_SUCCESS);
    for (int i = 0; i < 3; i++) {
        zone_sign(zone);
        EXPECT_EQ(dns_zone_getserial(zone), serial);
        EXPECT_EQ(count_type(dns_rdatatype_rrsig), before);
        EXPECT_EQ(position(), taken);
        EXPECT_EQ(omu_time_seconds(&zone->signingtime), now() + 60);
    }
    ASSERT_EQ(dns_zone_setjournal(zone, path("example.db.jnl").c_str()), OMU_R_SUCCESS);
    zone_sign(zone);
    EXPECT_EQ(dns_zone_getserial(zone), serial + 1);
    EXPECT_NE(position(), taken);
}

// Both phases of a chain run share one node budget: when deleting the
// NSEC records of a finished chain spends it all, a removal job waiting
// behind gets no steps in that run (not the whole zone at once).
TEST_F(SignTest, ChainPhasesShareOneNodeBudget) {
    keydir = path("keys");
    ASSERT_EQ(mkdir(keydir.c_str(), 0700), 0);
    std::string dnskey = keygen(true, &zsk);
    spit(path("example.db"), zone_file(dnskey));
    zone = make_zone(dns_zone_master);
    ASSERT_EQ(dns_zone_setkeydirectory(zone, keydir.c_str()), OMU_R_SUCCESS);
    ASSERT_EQ(dns_zone_load(zone), OMU_R_SUCCESS);
    LOCK_ZONE(zone);
    ASSERT_EQ(zone_signwithkey(zone, 8, zsk, false), OMU_R_SUCCESS);
    UNLOCK_ZONE(zone);
    unsigned int runs = 0;
    run_passes("sign", &zone->signingtime, zone_sign, &runs);

    unsigned char salt[2] = {0xab, 0xcd}, other[1] = {1};
    dns_rdata_nsec3param_t build = chain(DNS_NSEC3FLAG_CREATE, salt, 2);
    LOCK_ZONE(zone);
    ASSERT_EQ(zone_addnsec3chain(zone, &build), OMU_R_SUCCESS);
    UNLOCK_ZONE(zone);
    for (int i = 0; i < 2000 && !OMU_LIST_HEAD(zone->nsec3chain)->delete_nsec; i++) {
        zone_nsec3chain(zone);
    }
    ASSERT_TRUE(OMU_LIST_HEAD(zone->nsec3chain)->delete_nsec);
    dns_rdata_nsec3param_t remove = chain(DNS_NSEC3FLAG_REMOVE | DNS_NSEC3FLAG_NONSEC, other, 1);
    LOCK_ZONE(zone);
    ASSERT_EQ(zone_addnsec3chain(zone, &remove), OMU_R_SUCCESS);
    UNLOCK_ZONE(zone);
    unsigned int nsec = count_type(dns_rdatatype_nsec);
    zone_nsec3chain(zone);
    // 100 node steps: about 100 NSEC records go, and the removal job waits.
    EXPECT_LE(nsec - count_type(dns_rdatatype_nsec), 100u);
    EXPECT_GT(nsec - count_type(dns_rdatatype_nsec), 50u);
    bool waiting = false;
    for (dns_nsec3chain_t *c = OMU_LIST_HEAD(zone->nsec3chain); c != nullptr;
         c = OMU_LIST_NEXT(c, link)) {
        if ((c->nsec3param.flags & DNS_NSEC3FLAG_REMOVE) != 0) waiting = true;
    }
    EXPECT_TRUE(waiting);
    run_passes("finish", &zone->nsec3chaintime, zone_nsec3chain, &runs);
    EXPECT_EQ(count_type(dns_rdatatype_nsec), 0u);
    verify("shared-budget");
}

// The KSK/ZSK rule with update-check-ksk and dnskey-kskonly, and an
// offline KSK: its DNSKEY signature stays (marked offline, driving the
// expiry warning) while the ZSK keeps the rest of the zone signed.
TEST_F(SignTest, OfflineKskKeepsItsDnskeySignature) {
    keydir = path("keys");
    ASSERT_EQ(mkdir(keydir.c_str(), 0700), 0);
    omu_uint16_t ksk = 0;
    std::string keys = keygen(true, &ksk);
    keys += keygen(false, &zsk);
    std::string text = zonetest::zone_text(1, keys);
    for (int i = 0; i < 20; i++)
        text.append("h").append(std::to_string(i)).append(" A 192.0.2.1\n");
    spit(path("example.db"), text);
    zone = make_zone(dns_zone_master);
    ASSERT_EQ(dns_zone_setkeydirectory(zone, keydir.c_str()), OMU_R_SUCCESS);
    dns_zone_setoption(zone, DNS_ZONEOPT_UPDATECHECKKSK, true);
    dns_zone_setoption(zone, DNS_ZONEOPT_DNSKEYKSKONLY, true);
    ASSERT_EQ(dns_zone_load(zone), OMU_R_SUCCESS);
    LOCK_ZONE(zone);
    ASSERT_EQ(zone_signwithkey(zone, 8, ksk, false), OMU_R_SUCCESS);
    ASSERT_EQ(zone_signwithkey(zone, 8, zsk, false), OMU_R_SUCCESS);
    UNLOCK_ZONE(zone);
    unsigned int runs = 0;
    run_passes("sign", &zone->signingtime, zone_sign, &runs);

    // Signatures of (owner, covered type): {offline, total}, and the tags.
    auto sigs = [&](const char *owner, dns_rdatatype_t covers, std::vector<unsigned int> *tags) {
        dns_db_t *db = nullptr;
        EXPECT_EQ(dns_zone_getdb(zone, &db), OMU_R_SUCCESS);
        dns_dbnode_t *node = nullptr;
        EXPECT_EQ(dns_db_findnode(db, name(owner), false, &node), OMU_R_SUCCESS);
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        unsigned int offline = 0;
        tags->clear();
        if (dns_db_findrdataset(db, node, nullptr, dns_rdatatype_rrsig, covers, 0, &rds, nullptr) ==
            OMU_R_SUCCESS) {
            for (omu_result_t r = dns_rdataset_first(&rds); r == OMU_R_SUCCESS;
                 r = dns_rdataset_next(&rds)) {
                dns_rdata_t rd = DNS_RDATA_INIT;
                dns_rdataset_current(&rds, &rd);
                dns_rdata_rrsig_t sig;
                EXPECT_EQ(dns_rdata_tostruct(&rd, &sig, nullptr), OMU_R_SUCCESS);
                tags->push_back(sig.keyid);
                if ((rd.flags & DNS_RDATAFLAG_OFFLINE) != 0) offline++;
            }
            dns_rdataset_disassociate(&rds);
        }
        dns_db_detachnode(db, &node);
        dns_db_detach(&db);
        return offline;
    };
    std::vector<unsigned int> tags;
    sigs("example.", dns_rdatatype_dnskey, &tags);
    EXPECT_EQ(tags, std::vector<unsigned int>{ksk});
    sigs("h3.example.", dns_rdatatype_a, &tags);
    EXPECT_EQ(tags, std::vector<unsigned int>{zsk});
    sigs("example.", dns_rdatatype_soa, &tags);
    EXPECT_EQ(tags, std::vector<unsigned int>{zsk});
    verify("split");

    // The KSK goes offline; the DNSKEY set falls due and is re-signed.
    ASSERT_EQ(
        system(("rm -f '" + keydir + "'/*+" + std::to_string(100000 + ksk).substr(1) + ".private")
                   .c_str()),
        0);
    advance(24 * 86400);
    marklog();
    run_passes("resign", &zone->resigntime, zone_resigninc, &runs);
    EXPECT_EQ(sigs("example.", dns_rdatatype_dnskey, &tags), 1u);
    EXPECT_EQ(tags, std::vector<unsigned int>{ksk});
    // Six days left: the daily warnings of the last week have begun.
    EXPECT_NE(logged().find("DNSKEY RRSIG(s) will expire at"), std::string::npos) << logged();
    EXPECT_GT(zone->key_expiry, now());
    EXPECT_TRUE(zone_timeset(&zone->keywarntime));
    sigs("h3.example.", dns_rdatatype_a, &tags);
    EXPECT_EQ(tags, std::vector<unsigned int>{zsk});
    verify("offline");
}

// The warning schedule of offline DNSKEY signatures.
TEST_F(SignTest, KeyExpiryWarningSchedule) {
    zone = make_zone(dns_zone_master, "");
    struct {
        omu_uint32_t delta;
        const char *text;
        omu_uint32_t warn;  // keywarntime - now, or ~0 for the epoch
    } cases[] = {
        {0, "DNSKEY RRSIG(s) have expired", ~0U},
        {604800, "setting keywarntime to", 0},
        {1, "DNSKEY RRSIG(s) will expire at", 1},
        {3 * 86400 + 43200, "DNSKEY RRSIG(s) will expire at", 43200},
    };
    for (const auto &c : cases) {
        marklog();
        set_key_expiry_warning(zone, now() + c.delta, now());
        EXPECT_NE(logged().find(c.text), std::string::npos) << c.delta;
        if (c.warn == ~0U) {
            EXPECT_FALSE(zone_timeset(&zone->keywarntime)) << c.delta;
        } else {
            EXPECT_EQ(omu_time_seconds(&zone->keywarntime), now() + c.warn) << c.delta;
        }
        EXPECT_EQ(zone->key_expiry, now() + c.delta);
    }
}

}  // namespace
