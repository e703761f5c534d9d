// Key maintenance and the signing requests: a pass over keys made by an
// independent key generator publishes and signs the DNSKEY set, records the
// pending signing work, raises the serial once in one journal transaction
// and schedules the next key event; a pass with nothing new changes nothing;
// an NSEC-only algorithm is kept away from an NSEC3 chain; a failing pass
// comes back after an hour; requests queue one job per key.
#include <dns/dnssec.h>
#include <dns/journal.h>
#include <dns/nsec3.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dst/dst.h>
#include <sys/wait.h>

#include <ctime>
#include <map>
#include <optional>
#include <vector>

#include "zone/zone_sign_p.h"
#include "zone_testutil.h"

using zonetest::run;
using zonetest::slurp;
using zonetest::spit;
using zonetest::timestamp;

namespace {

class RekeyTest : public zonetest::ZoneTest {
   protected:
    dns_zone_t *zone = nullptr;
    std::string keydir;
    std::string lastbase;  // file name base of the last key made
    std::map<std::string, std::string> pristine;  // private files without timing

    void SetUp() override {
        ZoneTest::SetUp();
        ASSERT_EQ(dst_lib_init(mctx, nullptr, 0), OMU_R_SUCCESS);
        keydir = path("keys");
        ASSERT_EQ(mkdir(keydir.c_str(), 0700), 0);
    }
    void TearDown() override {
        if (zone != nullptr) dns_zone_detach(&zone);
        dst_lib_destroy();
        ZoneTest::TearDown();
    }

    // Timing metadata relative to the zone clock's present second.
    struct Times {
        std::optional<long> publish, activate, inactive, del;
    };

    // A key made by ldns-keygen in the key directory, given timing metadata
    // (the generator writes none); returns its key tag.
    omu_uint16_t keygen(const char *alg, bool ksk, const Times &t) {
        omu_uint16_t tag = 0;
        std::string base = zonetest::ldns_keygen(keydir, alg, ksk, &tag);
        lastbase = base;
        std::string file = keydir + "/" + base + ".private";
        std::string text = slurp(file);
        size_t v = text.find("v1.2");
        EXPECT_NE(v, std::string::npos) << text;
        if (v != std::string::npos) text.replace(v, 4, "v1.3");
        if (!text.empty() && text.back() != '\n') text += '\n';
        pristine[base] = text;
        retime(base, t);
        return tag;
    }

    // Rewrites the timing metadata of a key made by keygen.
    void retime(const std::string &base, const Times &t) {
        std::string text = pristine[base];
        text += "Created: " + timestamp(now() - 7200) + "\n";
        const std::pair<const char *, std::optional<long>> all[] = {
            {"Publish", t.publish}, {"Activate", t.activate},
            {"Inactive", t.inactive}, {"Delete", t.del}};
        for (const auto &[tag, rel] : all) {
            if (rel) text += std::string(tag) + ": " + timestamp(now() + *rel) + "\n";
        }
        std::string file = keydir + "/" + base + ".private";
        spit(file, text);
        chmod(file.c_str(), 0600);
    }

    void master(const std::string &rest = "") {
        spit(path("example.db"),
             zonetest::zone_text(1, "www A 192.0.2.80\nmail MX 10 www\n" + rest));
        zone = make_zone(dns_zone_master);
        ASSERT_EQ(dns_zone_setkeydirectory(zone, keydir.c_str()), OMU_R_SUCCESS);
        ASSERT_EQ(dns_zone_setjournal(zone, path("example.db.jnl").c_str()), OMU_R_SUCCESS);
        dns_zone_setkeyopt(zone, DNS_ZONEKEY_MAINTAIN, true);
        dns_zone_setoption(zone, DNS_ZONEOPT_UPDATECHECKKSK, true);
        ASSERT_EQ(dns_zone_load(zone), OMU_R_SUCCESS);
    }

    // The apex records of a type in the current version, as rdata bytes.
    std::vector<std::vector<unsigned char>> apex(dns_rdatatype_t type,
                                                 dns_rdatatype_t covers = 0) {
        std::vector<std::vector<unsigned char>> out;
        dns_db_t *db = nullptr;
        if (dns_zone_getdb(zone, &db) != OMU_R_SUCCESS) return out;
        dns_dbnode_t *node = nullptr;
        EXPECT_EQ(dns_db_getoriginnode(db, &node), OMU_R_SUCCESS);
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        if (dns_db_findrdataset(db, node, nullptr, type, covers, 0, &rds, nullptr) ==
            OMU_R_SUCCESS) {
            for (omu_result_t r = dns_rdataset_first(&rds); r == OMU_R_SUCCESS;
                 r = dns_rdataset_next(&rds)) {
                dns_rdata_t rd = DNS_RDATA_INIT;
                dns_rdataset_current(&rds, &rd);
                out.emplace_back(rd.data, rd.data + rd.length);
            }
            dns_rdataset_disassociate(&rds);
        }
        dns_db_detachnode(db, &node);
        dns_db_detach(&db);
        return out;
    }

    // Key tags of the RRSIGs over an apex set.
    std::vector<omu_uint16_t> signers(dns_rdatatype_t covered) {
        std::vector<omu_uint16_t> tags;
        for (const auto &sig : apex(dns_rdatatype_rrsig, covered)) {
            tags.push_back(static_cast<omu_uint16_t>(sig[16] << 8 | sig[17]));
        }
        std::sort(tags.begin(), tags.end());
        return tags;
    }

    std::pair<omu_uint32_t, omu_uint32_t> journal_serials() {
        dns_journal_t *j = nullptr;
        if (dns_journal_open(mctx, path("example.db.jnl").c_str(), false, &j) != OMU_R_SUCCESS) {
            return {0, 0};
        }
        std::pair<omu_uint32_t, omu_uint32_t> s = {dns_journal_first_serial(j),
                                                   dns_journal_last_serial(j)};
        dns_journal_destroy(&j);
        return s;
    }

    size_t jobs() {
        LOCK_ZONE(zone);
        size_t n = 0;
        for (dns_signing_t *s = OMU_LIST_HEAD(zone->signing); s != nullptr;
             s = OMU_LIST_NEXT(s, link)) {
            if (!s->done) n++;
        }
        UNLOCK_ZONE(zone);
        return n;
    }

    omu_uint32_t refreshkey() {
        LOCK_ZONE(zone);
        omu_uint32_t t = zone_timeset(&zone->refreshkeytime)
                             ? omu_time_seconds(&zone->refreshkeytime)
                             : 0;
        UNLOCK_ZONE(zone);
        return t;
    }

    std::vector<unsigned char> signing_record(omu_uint16_t tag, unsigned char removal,
                                              unsigned char done) {
        return {8, static_cast<unsigned char>(tag >> 8), static_cast<unsigned char>(tag & 0xff),
                removal, done};
    }

    void verify(const std::string &step) {
        std::string file = path("dump-" + step + ".db");
        FILE *f = fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(dns_zone_dumptostream(zone, f), OMU_R_SUCCESS);
        fclose(f);
        int st = 0;
        std::string out = run("ldns-verify-zone -t " + timestamp(now()) + " '" + file + "'", &st);
        EXPECT_EQ(st, 0) << step << ": " << out << slurp(file);
    }
};

TEST_F(RekeyTest, PassPublishesSignsJournalsAndSchedulesTheNextKeyEvent) {
    // The ZSK becomes active this very second (not a future event) and
    // inactive in two hours, which is the next event of the zone.
    omu_uint16_t ksk = keygen("RSASHA256", true, {-3600, -3600, std::nullopt, std::nullopt});
    omu_uint16_t zsk = keygen("RSASHA256", false, {-3600, 0, 7200, 90000});
    std::string zskbase = lastbase;
    // A completed signing record for the KSK from some earlier life of it:
    // the pending one replaces it.
    char completed[64];
    snprintf(completed, sizeof(completed), "@ 0 TYPE65535 \\# 5 08%04X0001\n", ksk);
    ASSERT_NO_FATAL_FAILURE(master(completed));
    ASSERT_EQ(apex(dns_zone_getprivatetype(zone)).size(), 1u);
    ASSERT_EQ(dns_zone_getserial(zone), 1u);
    ASSERT_TRUE(apex(dns_rdatatype_dnskey).empty());

    marklog();
    zone_rekey(zone);
    EXPECT_NE(logged().find("reconfiguring zone keys"), std::string::npos) << logged();

    EXPECT_EQ(apex(dns_rdatatype_dnskey).size(), 2u) << logged();
    EXPECT_EQ(dns_zone_getserial(zone), 2u);
    // One transaction: from serial 1 to 2.
    EXPECT_EQ(journal_serials(), std::make_pair(1u, 2u));
    // At once: the DNSKEY set signed by both keys, the SOA by the ZSK.
    std::vector<omu_uint16_t> zskonly = {zsk}, both = {ksk, zsk};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(signers(dns_rdatatype_dnskey), both);
    EXPECT_EQ(signers(dns_rdatatype_soa), zskonly);
    // One pending signing record per new key; one job per key queued.
    // (Compared as hex text, sorted.)
    auto hexes = [](const std::vector<std::vector<unsigned char>> &v) {
        std::vector<std::string> out;
        for (const auto &r : v) {
            std::string h;
            char b[3];
            for (unsigned char c : r) {
                snprintf(b, sizeof(b), "%02X", c);
                h += b;
            }
            out.push_back(h);
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(hexes(apex(dns_zone_getprivatetype(zone))),
              hexes({signing_record(ksk, 0, 0), signing_record(zsk, 0, 0)}));
    EXPECT_EQ(jobs(), 2u);
    EXPECT_TRUE(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_NEEDNOTIFY));
    EXPECT_EQ(refreshkey(), now() + 7200);

    // The queued jobs sign the rest of the zone: a valid signed zone.
    for (int i = 0; i < 200 && zone_timeset(&zone->signingtime); i++) zone_sign(zone);
    ASSERT_FALSE(zone_timeset(&zone->signingtime));
    verify("signed");

    // A second pass with nothing new: no change, no serial, no journal
    // entry, the same next event.
    omu_uint32_t serial = dns_zone_getserial(zone);
    auto journal = journal_serials();
    zone_rekey(zone);
    EXPECT_EQ(dns_zone_getserial(zone), serial);
    EXPECT_EQ(journal_serials(), journal);
    EXPECT_EQ(refreshkey(), now() + 7200);

    // The ZSK's time is up: its DNSKEY goes, with a pending removal
    // record and a job that removes its signatures.
    retime(zskbase, {-7200, -7200, -60, -30});
    zone_rekey(zone);
    EXPECT_EQ(apex(dns_rdatatype_dnskey).size(), 1u) << logged();
    EXPECT_EQ(dns_zone_getserial(zone), serial + 1);
    EXPECT_EQ(journal_serials().second, serial + 1);
    EXPECT_EQ(apex(dns_zone_getprivatetype(zone)).size(), 3u);
    bool removal = false;
    for (const auto &r : apex(dns_zone_getprivatetype(zone))) {
        if (r == signing_record(zsk, 1, 0)) removal = true;
    }
    EXPECT_TRUE(removal);
    LOCK_ZONE(zone);
    bool deljob = false;
    for (dns_signing_t *j = OMU_LIST_HEAD(zone->signing); j != nullptr;
         j = OMU_LIST_NEXT(j, link)) {
        if (!j->done && j->keyid == zsk && j->deleteit) deljob = true;
    }
    UNLOCK_ZONE(zone);
    EXPECT_TRUE(deljob);

    // Without automatic maintenance no further pass is scheduled.
    dns_zone_setkeyopt(zone, DNS_ZONEKEY_MAINTAIN, false);
    zone_rekey(zone);
    EXPECT_EQ(refreshkey(), 0u);
}

TEST_F(RekeyTest, NsecOnlyAlgorithmBesideAnNsec3ChainIsRefused) {
    keygen("RSASHA1", true, {-3600, -3600, std::nullopt, std::nullopt});
    ASSERT_NO_FATAL_FAILURE(master("@ 0 NSEC3PARAM 1 0 10 AB01\n"));
    marklog();
    zone_rekey(zone);
    EXPECT_NE(logged().find("NSEC only DNSKEYs and NSEC3 chains not allowed"), std::string::npos)
        << logged();
    EXPECT_TRUE(apex(dns_rdatatype_dnskey).empty());
    EXPECT_EQ(dns_zone_getserial(zone), 1u);
    EXPECT_EQ(journal_serials(), std::make_pair(0u, 0u));
    EXPECT_EQ(jobs(), 0u);
}

TEST_F(RekeyTest, RemovingTheLastKeyRemovesTheNsec3Chains) {
    keygen("RSASHA256", true, {-7200, -7200, -60, -30});
    std::string dnskey = slurp(keydir + "/" + lastbase + ".key");
    ASSERT_NO_FATAL_FAILURE(master(dnskey + "@ 0 NSEC3PARAM 1 0 10 AB01\n"));
    ASSERT_EQ(apex(dns_rdatatype_dnskey).size(), 1u);
    zone_rekey(zone);
    EXPECT_TRUE(apex(dns_rdatatype_dnskey).empty()) << logged();
    EXPECT_TRUE(apex(dns_rdatatype_nsec3param).empty());
    EXPECT_EQ(dns_zone_getserial(zone), 2u);
    // The chain's removal is recorded and queued.
    bool recorded = false;
    for (const auto &r : apex(dns_zone_getprivatetype(zone))) {
        // A chain record: 0, then the NSEC3PARAM (hash, flags, ...).
        if (r.size() > 5 && r[0] == 0 && (r[2] & DNS_NSEC3FLAG_REMOVE) != 0) recorded = true;
    }
    EXPECT_TRUE(recorded);
    LOCK_ZONE(zone);
    bool queued = !OMU_LIST_EMPTY(zone->nsec3chain);
    UNLOCK_ZONE(zone);
    EXPECT_TRUE(queued);
}

TEST_F(RekeyTest, FailingPassComesBackAfterAnHour) {
    // A zone that is not loaded fails at the first step.
    zone = make_zone(dns_zone_master);
    ASSERT_EQ(dns_zone_setkeydirectory(zone, keydir.c_str()), OMU_R_SUCCESS);
    dns_zone_setkeyopt(zone, DNS_ZONEKEY_MAINTAIN, true);
    zone_rekey(zone);
    EXPECT_EQ(refreshkey(), now() + 3600);
    dns_zone_detach(&zone);

    // The zone's ZSK has no private file: its SOA signature could not be
    // made again after the new KSK is published, so the pass stops before
    // the commit (nothing changes) and comes back in an hour.
    keygen("RSASHA256", false, {-3600, -3600, std::nullopt, std::nullopt});
    std::string zskkey = slurp(keydir + "/" + lastbase + ".key");
    ASSERT_EQ(unlink((keydir + "/" + lastbase + ".private").c_str()), 0);
    keygen("RSASHA256", true, {-3600, -3600, std::nullopt, std::nullopt});
    ASSERT_NO_FATAL_FAILURE(master(zskkey));
    ASSERT_EQ(apex(dns_rdatatype_dnskey).size(), 1u);
    marklog();
    zone_rekey(zone);
    EXPECT_NE(logged().find("no private key for algorithm 8"), std::string::npos) << logged();
    EXPECT_EQ(apex(dns_rdatatype_dnskey).size(), 1u);
    EXPECT_EQ(dns_zone_getserial(zone), 1u);
    EXPECT_EQ(journal_serials(), std::make_pair(0u, 0u));
    EXPECT_EQ(refreshkey(), now() + 3600);
}

// Through the maintenance timer on the zone clock: a due pass that fails
// leaves the timer armed an hour on, not at once again.
TEST_F(RekeyTest, DuePassRunsFromMaintenanceAndAFailureArmsTheTimerAnHourOn) {
    ASSERT_NO_FATAL_FAILURE(managers());
    dns_view_t view{};
    int fakeadb = 0;
    view.magic = DNS_VIEW_MAGIC;
    view.adb = reinterpret_cast<dns_adb_t *>(&fakeadb);
    zone = make_zone(dns_zone_master, "missing.db");
    dns_zone_setkeyopt(zone, DNS_ZONEKEY_MAINTAIN, true);
    ASSERT_EQ(dns_zonemgr_managezone(zmgr, zone), OMU_R_SUCCESS);
    LOCK_ZONE(zone);
    zone->view = &view;  // no reference: the zone leaves the view below
    omu_time_set(&zone->refreshkeytime, now() - 5, 0);
    UNLOCK_ZONE(zone);
    zone_maintenance(zone);
    EXPECT_EQ(refreshkey(), now() + 3600);
    LOCK_ZONE(zone);
    omu_uint32_t armed = omu_time_seconds(&zone->armedtime);
    zone->view = nullptr;
    UNLOCK_ZONE(zone);
    EXPECT_EQ(armed, now() + 3600);
}

TEST_F(RekeyTest, RequestsQueueOneJobPerKeyAndLogTheirArguments) {
    ASSERT_NO_FATAL_FAILURE(master());
    marklog();
    EXPECT_EQ(dns_zone_signwithkey(zone, 8, 4711, false), OMU_R_SUCCESS);
    EXPECT_EQ(dns_zone_signwithkey(zone, 8, 4711, false), OMU_R_SUCCESS);
    EXPECT_EQ(jobs(), 1u);
    EXPECT_NE(logged().find("dns_zone_signwithkey(algorithm=8, keyid=4711)"), std::string::npos);
    // Removal replaces the queued signing.
    EXPECT_EQ(dns_zone_signwithkey(zone, 8, 4711, true), OMU_R_SUCCESS);
    EXPECT_EQ(jobs(), 1u);
    LOCK_ZONE(zone);
    dns_signing_t *first = OMU_LIST_HEAD(zone->signing);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->done);
    ASSERT_NE(OMU_LIST_NEXT(first, link), nullptr);
    EXPECT_TRUE(OMU_LIST_NEXT(first, link)->deleteit);
    UNLOCK_ZONE(zone);

    struct Case {
        std::vector<unsigned char> salt;
        const char *text;
    } cases[] = {{{0xab, 0x01}, "salt=AB01)"}, {{}, "salt=-)"}};
    for (const Case &c : cases) {
        dns_rdata_nsec3param_t p{};
        p.common.rdclass = 1;
        p.common.rdtype = dns_rdatatype_nsec3param;
        p.hash = 1;
        p.iterations = 10;
        p.flags = DNS_NSEC3FLAG_CREATE;
        p.salt_length = static_cast<unsigned char>(c.salt.size());
        p.salt = const_cast<unsigned char *>(c.salt.data());
        marklog();
        EXPECT_EQ(dns_zone_addnsec3chain(zone, &p), OMU_R_SUCCESS);
        EXPECT_NE(logged().find(std::string("dns_zone_addnsec3chain(hash=1, iterations=10, ") +
                                c.text),
                  std::string::npos)
            << logged();
    }
}

TEST_F(RekeyTest, EarlyPassIsForManagedMastersOnly) {
    ASSERT_NO_FATAL_FAILURE(managers());
    ASSERT_NO_FATAL_FAILURE(master());
    // Not managed yet: no task, nothing happens.
    LOCK_ZONE(zone);
    omu_time_settoepoch(&zone->refreshkeytime);
    UNLOCK_ZONE(zone);
    dns_zone_rekey(zone);
    EXPECT_EQ(refreshkey(), 0u);
    ASSERT_EQ(dns_zonemgr_managezone(zmgr, zone), OMU_R_SUCCESS);
    LOCK_ZONE(zone);
    omu_time_settoepoch(&zone->refreshkeytime);
    UNLOCK_ZONE(zone);
    advance(50);
    dns_zone_rekey(zone);
    EXPECT_EQ(refreshkey(), now());
    dns_zone_detach(&zone);

    zone = make_zone(dns_zone_slave, "");
    ASSERT_EQ(dns_zonemgr_managezone(zmgr, zone), OMU_R_SUCCESS);
    dns_zone_rekey(zone);
    EXPECT_EQ(refreshkey(), 0u);
}

TEST_F(RekeyTest, SigningStepLimitsAreBounded) {
    zone = make_zone(dns_zone_master, "");
    struct Case {
        omu_uint32_t in, signatures, nodes;
    } cases[] = {{0, 1, 1}, {1, 1, 1}, {100, 100, 100}, {4294967295u, 2147483647u, 4294967295u}};
    for (const Case &c : cases) {
        dns_zone_setsignatures(zone, c.in);
        dns_zone_setnodes(zone, c.in);
        EXPECT_EQ(zone->signatures, c.signatures) << c.in;
        EXPECT_EQ(zone->nodes, c.nodes) << c.in;
    }
}

}  // namespace
