// Zone lookups of the tree database on the signed example zones of RFC 4035
// Appendix A and RFC 5155 Appendix A: for each query of the RFCs' Appendix
// B (and the other answer kinds the lookup tells apart) the result code,
// the found name and the records handed back as answer or proof.

#include <dns/compress.h>
#include <dns/db.h>
#include <dns/rbtdb.h>
#include <dns/result.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "db/rbt_p.h"
#include "db/rbtdb_p.h"
#include "rbtdb_testutil.h"
#include "rdataset/rdataset_p.h"

namespace {

using namespace rbtdbtest;

constexpr unsigned int GLUE = DNS_DBFIND_ALLOWGLUE;
constexpr unsigned int CHECK = DNS_DBFIND_ALLOWGLUE | DNS_DBFIND_CHECKGLUE;
constexpr unsigned int N3 = DNS_DBFIND_NSEC3TREE;
constexpr unsigned int NOWILD = DNS_DBFIND_NOWILDCARD;

// A found name's label offsets, as the comparisons of two searches see
// them (a name is written and compared through them).
std::string offsets(const dns_name_t *name) {
    std::string o;
    if (name->offsets != nullptr)
        for (unsigned int i = 0; i < name->labels; i++) o += " " + std::to_string(name->offsets[i]);
    return o;
}

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

struct Case {
    const char *zone;  // fixture file
    const char *qname;
    const char *qtype;
    unsigned int options;
    omu_result_t result;
    const char *foundname;
    const char *rtype;  // type of the rdataset handed back, "" for none
    const char *first;  // its first record (lower case), "" to skip
    bool sig;           // a signature rdataset comes too
    bool wild;          // the found name is marked as a wildcard expansion
    const char *why;
};

// Results and proofs as RFC 4035 Appendix B (B.1 to B.8) and RFC 5155
// Appendix B (B.1 to B.6) show them for the two example zones. An NSEC3
// proof is asked of the NSEC3 names by their hashes (SHA-1, 12 iterations,
// salt aabbccdd), as the query service does.
const Case cases[] = {
    // RFC 4035 Appendix B
    {"rfc4035-example.zone", "x.w.example.", "MX", 0, OMU_R_SUCCESS, "x.w.example.", "MX",
     "1 xx.example.", true, false, "B.1 answer"},
    {"rfc4035-example.zone", "ml.example.", "A", 0, DNS_R_NXDOMAIN, "b.example.", "NSEC",
     "ns1.example. ns rrsig nsec", true, false, "B.2 name error: the NSEC before the name"},
    {"rfc4035-example.zone", "ns1.example.", "MX", 0, DNS_R_NXRRSET, "ns1.example.", "NSEC",
     "ns2.example. a rrsig nsec", true, false, "B.3 no data"},
    {"rfc4035-example.zone", "mc.a.example.", "MX", 0, DNS_R_DELEGATION, "a.example.", "NS",
     "ns1.a.example.", false, false, "B.4 referral to a signed zone"},
    {"rfc4035-example.zone", "mc.b.example.", "MX", 0, DNS_R_DELEGATION, "b.example.", "NS",
     "ns1.b.example.", false, false, "B.5 referral to an unsigned zone"},
    {"rfc4035-example.zone", "a.z.w.example.", "MX", 0, OMU_R_SUCCESS, "a.z.w.example.", "MX",
     "1 ai.example.", true, true, "B.6 wildcard expansion"},
    {"rfc4035-example.zone", "a.z.w.example.", "AAAA", 0, DNS_R_NXRRSET, "a.z.w.example.", "NSEC",
     "x.w.example. mx rrsig nsec", true, true, "B.7 wildcard no data: the wildcard's NSEC"},
    {"rfc4035-example.zone", "example.", "DS", 0, DNS_R_NXRRSET, "example.", "NSEC",
     "a.example. ns soa mx rrsig nsec dnskey", true, false, "B.8 DS at the apex, no data"},
    // The other answer kinds on the same zone
    {"rfc4035-example.zone", "y.w.example.", "A", 0, DNS_R_EMPTYNAME, "x.w.example.", "NSEC",
     "x.y.w.example. mx rrsig nsec", true, false, "empty non-terminal"},
    {"rfc4035-example.zone", "zz.example.", "A", 0, DNS_R_NXDOMAIN, "xx.example.", "NSEC",
     "example. a hinfo aaaa rrsig nsec", true, false, "name after the last NSEC"},
    {"rfc4035-example.zone", "a.z.w.example.", "MX", NOWILD, DNS_R_NXDOMAIN, "x.y.w.example.",
     "NSEC", "xx.example. mx rrsig nsec", true, false, "wildcards switched off"},
    {"rfc4035-example.zone", "ns1.a.example.", "A", 0, DNS_R_DELEGATION, "a.example.", "NS",
     "ns1.a.example.", false, false, "glue not asked for"},
    {"rfc4035-example.zone", "ns1.a.example.", "A", GLUE, DNS_R_GLUE, "ns1.a.example.", "A",
     "192.0.2.5", false, false, "glue"},
    {"rfc4035-example.zone", "ns1.a.example.", "A", CHECK, DNS_R_GLUE, "ns1.a.example.", "A",
     "192.0.2.5", false, false, "glue named by the delegation"},
    {"rfc4035-example.zone", "ns1.a.example.", "AAAA", GLUE, DNS_R_DELEGATION, "a.example.", "NS",
     "ns1.a.example.", false, false, "absent type below a cut"},
    {"rfc4035-example.zone", "a.example.", "DS", 0, OMU_R_SUCCESS, "a.example.", "DS",
     "57855 5 1 b6dcd485719adca18e5f3d48a2331627fdd3636b", true, false, "DS is the parent's data"},
    {"rfc4035-example.zone", "a.example.", "NSEC", 0, OMU_R_SUCCESS, "a.example.", "NSEC",
     "ai.example. ns ds rrsig nsec", true, false, "NSEC at a delegation point"},
    {"rfc4035-example.zone", "a.example.", "ANY", GLUE, DNS_R_ZONECUT, "a.example.", "", "", false,
     false, "ANY at a cut with glue allowed"},
    {"rfc4035-example.zone", "a.example.", "NS", GLUE, DNS_R_GLUE, "a.example.", "NS",
     "ns1.a.example.", false, false, "NS at a cut with glue allowed"},
    {"rfc4035-example.zone", "a.example.", "NS", CHECK, DNS_R_DELEGATION, "a.example.", "NS",
     "ns1.a.example.", false, false, "the cut's name is none of its NS targets"},
    {"rfc4035-example.zone", "ai.example.", "ANY", 0, OMU_R_SUCCESS, "ai.example.", "", "", false,
     false, "ANY associates nothing"},
    {"rfc4035-example.zone", "example.", "NS", 0, OMU_R_SUCCESS, "example.", "NS", "ns1.example.",
     true, false, "NS at the apex is no cut"},
    // RFC 5155 Appendix B
    {"rfc5155-example.zone", "a.c.x.w.example.", "A", 0, DNS_R_NXDOMAIN, "x.w.example.", "", "",
     false, false, "B.1 name error: NSEC3 zones give no NSEC; the closest node"},
    {"rfc5155-example.zone", "b4um86eghhds6nea196smvmlo4ors995.example.", "NSEC3", N3,
     OMU_R_SUCCESS, "b4um86eghhds6nea196smvmlo4ors995.example.", "NSEC3",
     "1 1 12 aabbccdd gjeqe526plbf1g8mklp59enfd789njgi mx rrsig", true, false,
     "B.1 closest encloser x.w.example matches"},
    {"rfc5155-example.zone", "0va5bpr2ou0vk0lbqeeljri88laipsfh.example.", "NSEC3", N3,
     DNS_R_NXDOMAIN, "0p9mhaveqvm6t7vbl5lop2u3t2rp3tom.example.", "NSEC3",
     "1 1 12 aabbccdd 2t7b4g4vsa5smi47k61mv5bv1a22bojr ns soa mx rrsig dnskey nsec3param", true,
     false, "B.1 next closer c.x.w.example is covered"},
    {"rfc5155-example.zone", "92pqneegtaue7pjatc3l3qnk738c6v5m.example.", "NSEC3", N3,
     DNS_R_NXDOMAIN, "35mthgpgcu1qg68fab165klnsnk3dpvl.example.", "NSEC3",
     "1 1 12 aabbccdd b4um86eghhds6nea196smvmlo4ors995 ns ds rrsig", true, false,
     "B.1 wildcard *.x.w.example is covered"},
    {"rfc5155-example.zone", "ns1.example.", "MX", 0, DNS_R_NXRRSET, "ns1.example.", "", "", false,
     false, "B.2 no data"},
    {"rfc5155-example.zone", "2t7b4g4vsa5smi47k61mv5bv1a22bojr.example.", "NSEC3", N3,
     OMU_R_SUCCESS, "2t7b4g4vsa5smi47k61mv5bv1a22bojr.example.", "NSEC3",
     "1 1 12 aabbccdd 2vptu5timamqttgl4luu9kg21e0aor3s a rrsig", true, false,
     "B.2 the NSEC3 of ns1.example"},
    {"rfc5155-example.zone", "y.w.example.", "A", 0, DNS_R_EMPTYNAME, "w.example.", "", "", false,
     false, "B.2.1 empty non-terminal"},
    {"rfc5155-example.zone", "ji6neoaepv8b5o6k4ev33abha8ht9fgc.example.", "NSEC3", N3,
     OMU_R_SUCCESS, "ji6neoaepv8b5o6k4ev33abha8ht9fgc.example.", "NSEC3",
     "1 1 12 aabbccdd k8udemvp1j2f7eg6jebps17vp3n8i58h", true, false,
     "B.2.1 the NSEC3 of y.w.example, no types"},
    {"rfc5155-example.zone", "mc.c.example.", "MX", 0, DNS_R_DELEGATION, "c.example.", "NS",
     "ns1.c.example.", false, false, "B.3 referral to an unsigned zone"},
    {"rfc5155-example.zone", "4g6p9u5gvfshp30pqecj98b3maqbn1ck.example.", "NSEC3", N3,
     DNS_R_NXDOMAIN, "35mthgpgcu1qg68fab165klnsnk3dpvl.example.", "NSEC3",
     "1 1 12 aabbccdd b4um86eghhds6nea196smvmlo4ors995 ns ds rrsig", true, false,
     "B.3 c.example lies in an opt-out span"},
    {"rfc5155-example.zone", "a.z.w.example.", "MX", 0, OMU_R_SUCCESS, "a.z.w.example.", "MX",
     "1 ai.example.", true, true, "B.4 wildcard expansion"},
    {"rfc5155-example.zone", "qlu7gtfaeh0ek0c05ksfhdpbcgglbe03.example.", "NSEC3", N3,
     DNS_R_NXDOMAIN, "q04jkcevqvmu85r014c7dkba38o0ji5r.example.", "NSEC3",
     "1 1 12 aabbccdd r53bq7cc2uvmubfu5ocmm6pers9tk9en a rrsig", true, false,
     "B.4 next closer z.w.example is covered"},
    {"rfc5155-example.zone", "a.z.w.example.", "AAAA", 0, DNS_R_NXRRSET, "a.z.w.example.", "", "",
     false, true, "B.5 wildcard no data"},
    {"rfc5155-example.zone", "r53bq7cc2uvmubfu5ocmm6pers9tk9en.example.", "NSEC3", N3,
     OMU_R_SUCCESS, "r53bq7cc2uvmubfu5ocmm6pers9tk9en.example.", "NSEC3",
     "1 1 12 aabbccdd t644ebqk9bibcna874givr6joj62mlhv mx rrsig", true, false,
     "B.5 the NSEC3 of *.w.example"},
    {"rfc5155-example.zone", "k8udemvp1j2f7eg6jebps17vp3n8i58h.example.", "NSEC3", N3,
     OMU_R_SUCCESS, "k8udemvp1j2f7eg6jebps17vp3n8i58h.example.", "NSEC3",
     "1 1 12 aabbccdd kohar7mbb8dc2ce8a9qvl8hon4k53uhi", true, false,
     "B.5 closest encloser w.example"},
    {"rfc5155-example.zone", "example.", "DS", 0, DNS_R_NXRRSET, "example.", "", "", false, false,
     "B.6 DS at the apex, no data"},
    {"rfc5155-example.zone", "0p9mhaveqvm6t7vbl5lop2u3t2rp3tom.example.", "NSEC3", N3,
     OMU_R_SUCCESS, "0p9mhaveqvm6t7vbl5lop2u3t2rp3tom.example.", "NSEC3",
     "1 1 12 aabbccdd 2t7b4g4vsa5smi47k61mv5bv1a22bojr ns soa mx rrsig dnskey nsec3param", true,
     false, "B.6 the NSEC3 of the apex"},
    {"rfc5155-example.zone", "00000000000000000000000000000000.example.", "NSEC3", N3,
     DNS_R_NXDOMAIN, "t644ebqk9bibcna874givr6joj62mlhv.example.", "NSEC3",
     "1 1 12 aabbccdd 0p9mhaveqvm6t7vbl5lop2u3t2rp3tom a hinfo aaaa rrsig", true, false,
     "a hash before the first wraps to the last NSEC3"},
    {"rfc5155-example.zone", "vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv.example.", "NSEC3", N3,
     DNS_R_NXDOMAIN, "t644ebqk9bibcna874givr6joj62mlhv.example.", "NSEC3",
     "1 1 12 aabbccdd 0p9mhaveqvm6t7vbl5lop2u3t2rp3tom a hinfo aaaa rrsig", true, false,
     "a hash after the last"},
    // Aliases (the RFC zones have none)
    {"aliases.zone", "www.alias.example.", "A", 0, DNS_R_CNAME, "www.alias.example.", "CNAME",
     "host.alias.example.", true, false, "CNAME with its signature"},
    {"aliases.zone", "www.alias.example.", "CNAME", 0, OMU_R_SUCCESS, "www.alias.example.", "CNAME",
     "host.alias.example.", true, false, "the CNAME itself"},
    {"aliases.zone", "www.alias.example.", "KEY", 0, DNS_R_NXRRSET, "www.alias.example.", "", "",
     false, false, "KEY ignores the CNAME"},
    {"aliases.zone", "host.old.alias.example.", "A", 0, DNS_R_DNAME, "old.alias.example.", "DNAME",
     "new.alias.example.", false, false, "DNAME above the name"},
    {"aliases.zone", "old.alias.example.", "A", 0, DNS_R_NXRRSET, "old.alias.example.", "", "",
     false, false, "the DNAME's own name is no alias"},
    {"aliases.zone", "x.both.alias.example.", "A", GLUE, DNS_R_DNAME, "both.alias.example.",
     "DNAME", "other.example.", false, false, "DNAME wins over NS"},
    {"aliases.zone", "nothere.alias.example.", "A", 0, DNS_R_NXDOMAIN, "alias.example.", "", "",
     false, false, "unsigned zone: no proof"},
    {"aliases.zone", "old.alias.example.", "A", DNS_DBFIND_WANTNSEC, DNS_R_BADDB,
     "old.alias.example.", "", "", false, false, "NSEC asked for where there is none"},
};

// One lookup, by the lookup's own paths or by the general search, as text:
// result, found name with its offsets and labels, the node handed out and
// the records, for comparing the two.
std::string findtext(Zone &z, const std::string &q, const char *type, unsigned int options,
                     bool general) {
    dns_rbt_t *tree = reinterpret_cast<dns__rbtdb::rbtdb *>(z.db)->tree;
    dns__rbt_setgeneralsearch(tree, general);
    Name qn(q);
    Name found;
    dns_dbnode_t *node = nullptr;
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    omu_result_t result = dns_db_find(z.db, qn.name, nullptr, typenum(type), options, 0, &node,
                                      found.name, &rds, nullptr);
    dns__rbt_setgeneralsearch(tree, false);
    std::string got = dns_result_totext(result) + std::string(" ") + text(found.name) + " at" +
                      offsets(found.name) + " labels " + std::to_string(found.name->labels);
    if (node != nullptr) {
        got += " node " + std::to_string(reinterpret_cast<uintptr_t>(node));
        dns_db_detachnode(z.db, &node);
    }
    if (dns_rdataset_isassociated(&rds)) {
        got += " [" + std::to_string(rds.type) + "]";
        for (const std::string &r : records(&rds)) got += " " + r;
        dns_rdataset_disassociate(&rds);
    }
    return got;
}

class ZoneFind : public ::testing::Test {
   protected:
    Mem mem;
};

// A zone changed a version at a time for the lookup comparisons: each step
// adds records (owner, type, data) and deletes sets in a new version, notes
// the owners it added and keeps the version it made current.
struct VersionSteps {
    struct Put {
        std::string owner, type, data;
    };
    Zone &z;
    omu_mem_t *mctx;
    std::set<std::string> owners;
    std::vector<dns_dbversion_t *> versions;

    void step(const std::vector<Put> &puts,
              const std::vector<std::pair<std::string, std::string>> &dels) {
        dns_dbversion_t *ver = nullptr;
        ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
        for (const Put &p : puts) {
            ASSERT_EQ(put(z, mctx, ver, p.owner, p.type, 300, {p.data}), OMU_R_SUCCESS)
                << p.owner;
            owners.insert(p.owner);
        }
        for (const auto &[owner, type] : dels) {
            Name n(owner);
            dns_dbnode_t *node = nullptr;
            ASSERT_EQ(dns_db_findnode(z.db, n.name, OMU_FALSE, &node), OMU_R_SUCCESS) << owner;
            EXPECT_EQ(dns_db_deleterdataset(z.db, node, ver, typenum(type), 0), OMU_R_SUCCESS);
            dns_db_detachnode(z.db, &node);
        }
        dns_db_closeversion(z.db, &ver, OMU_TRUE);
        dns_dbversion_t *now = nullptr;
        dns_db_currentversion(z.db, &now);
        versions.push_back(now);
    }
};

TEST_F(ZoneFind, AnswersAndProofsOfTheExampleZones) {
    std::string loaded;
    Zone *zone = nullptr;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.why) + ": " + c.qname + " " + c.qtype);
        if (loaded != c.zone) {
            delete zone;
            zone = new Zone(mem.mctx,
                            std::string(c.zone) == "aliases.zone" ? "alias.example." : "example.",
                            c.zone);
            loaded = c.zone;
        }
        Name q(c.qname);
        Name found;
        dns_rdataset_t rds, sig;
        dns_rdataset_init(&rds);
        dns_rdataset_init(&sig);
        dns_dbnode_t *node = nullptr;
        omu_result_t result = dns_db_find(zone->db, q.name, nullptr, typenum(c.qtype), c.options, 0,
                                          &node, found.name, &rds, &sig);
        EXPECT_EQ(result, c.result) << dns_result_totext(result);
        EXPECT_EQ(text(found.name), c.foundname);
        EXPECT_EQ((found.name->attributes & 0x2000) != 0, c.wild);
        if (c.rtype[0] == '\0') {
            EXPECT_FALSE(dns_rdataset_isassociated(&rds));
        } else {
            ASSERT_TRUE(dns_rdataset_isassociated(&rds));
            EXPECT_EQ(rds.type, typenum(c.rtype));
            std::vector<std::string> recs = records(&rds);
            ASSERT_FALSE(recs.empty());
            if (c.first[0] != '\0') {
                EXPECT_EQ(lower(recs[0]), c.first);
            }
        }
        EXPECT_EQ(dns_rdataset_isassociated(&sig), c.sig);
        if (dns_rdataset_isassociated(&sig)) {
            EXPECT_EQ(sig.type, 46);
            EXPECT_EQ(sig.covers, rds.type);
        }
        if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
        if (dns_rdataset_isassociated(&sig)) dns_rdataset_disassociate(&sig);
        // Every answer that hands over data hands over its node too.
        if (c.rtype[0] != '\0' || result == OMU_R_SUCCESS || result == DNS_R_NXRRSET) {
            EXPECT_NE(node, nullptr);
        }
        if (node != nullptr) dns_db_detachnode(zone->db, &node);
    }
    delete zone;
}

// The wildcard of *.w.example is not used for a name below an existing
// name: x.y.w.example exists, so y.w.example is an empty non-terminal and
// names below it are not wildcard matches (RFC 4592 section 2.2.2).
TEST_F(ZoneFind, EmptyNonTerminalBlocksTheWildcard) {
    Zone z(mem.mctx, "example.", "rfc4035-example.zone");
    Name q("a.y.w.example.");
    Name found;
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    omu_result_t result =
        dns_db_find(z.db, q.name, nullptr, 15, 0, 0, nullptr, found.name, &rds, nullptr);
    EXPECT_EQ(result, DNS_R_NXDOMAIN);
    // The NSEC that covers y.w.example and all below it.
    EXPECT_EQ(text(found.name), "x.w.example.");
    if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
}

// A name that does not exist is an empty non-terminal exactly when a name
// below it does: the next name in order is looked at, which may share
// letters but not labels with it, lie several labels down in one node, or
// be spelt in another case.
TEST_F(ZoneFind, EmptyNamesAgainstTheirNeighbours) {
    Zone z(mem.mctx, "example.");
    dns_dbversion_t *ver = nullptr;
    ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
    for (const char *owner : {"a.b.c.example.", "bb.example.", "w.x.y.z.example.", "m.example.",
                              "a.p.example.", "x.q.example.", "y.q.example."})
        ASSERT_EQ(put(z, mem.mctx, ver, owner, "A", 300, {"192.0.2.1"}), OMU_R_SUCCESS) << owner;
    dns_db_closeversion(z.db, &ver, OMU_TRUE);
    struct {
        const char *qname;
        omu_result_t result;
    } cases[] = {
        {"c.example.", DNS_R_EMPTYNAME},       {"b.c.example.", DNS_R_EMPTYNAME},
        {"B.C.EXAMPLE.", DNS_R_EMPTYNAME},     {"b.example.", DNS_R_NXDOMAIN},
        {"z.example.", DNS_R_EMPTYNAME},       {"y.z.example.", DNS_R_EMPTYNAME},
        {"x.Y.z.example.", DNS_R_EMPTYNAME},   {"v.y.z.example.", DNS_R_NXDOMAIN},
        {"c.c.example.", DNS_R_NXDOMAIN},      {"zz.example.", DNS_R_NXDOMAIN},
        {"a.b.c.example.", OMU_R_SUCCESS},     {"b.a.b.c.example.", DNS_R_NXDOMAIN},
        {"q.example.", DNS_R_EMPTYNAME},       {"x.p.example.", DNS_R_NXDOMAIN},
    };
    for (auto &c : cases) {
        Name q(c.qname);
        Name found;
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        omu_result_t result =
            dns_db_find(z.db, q.name, nullptr, 1, 0, 0, nullptr, found.name, &rds, nullptr);
        EXPECT_EQ(result, c.result) << c.qname << ": " << dns_result_totext(result);
        if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
    }
}

// A miss whose tree search met no node sharing the name's last remaining
// label knows that nothing lies below the name, and answers NXDOMAIN
// without the walk to its successor that tells an empty name. The same
// lookups with that knowledge and without it (the tree's switch for the
// tests) give the same results and found names: over a zone of random
// names from a small alphabet (so that many empty names arise, at every
// depth), for every name, every empty name above one, names below and
// beside them, and the same in other letter case.
TEST_F(ZoneFind, MissesThatSeeNothingBelowAnswerAsTheSuccessorWalk) {
    Zone z(mem.mctx, "example.");
    dns_dbversion_t *ver = nullptr;
    ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
    std::mt19937 rng(7);
    const char letters[] = "abcd";
    auto label = [&] {
        std::string l(1 + rng() % 2, 'a');
        for (char &c : l) c = letters[rng() % 4];
        return l;
    };
    std::set<std::string> owners;
    while (owners.size() < 150) {
        std::string n = "example.";
        for (unsigned int d = 1 + rng() % 4; d > 0; d--) n = label() + "." + n;
        owners.insert(n);
    }
    for (const std::string &o : owners)
        ASSERT_EQ(put(z, mem.mctx, ver, o, "A", 300, {"192.0.2.1"}), OMU_R_SUCCESS) << o;
    dns_db_closeversion(z.db, &ver, OMU_TRUE);

    std::set<std::string> queries;
    for (const std::string &o : owners) {
        queries.insert(o);
        queries.insert("zz." + o);
        for (size_t dot = o.find('.'); dot != std::string::npos && dot + 1 < o.size();
             dot = o.find('.', dot + 1)) {
            std::string above = o.substr(dot + 1);
            queries.insert(above);
            queries.insert("b" + above);
            queries.insert(label() + "." + above);
        }
    }
    for (int i = 0; i < 200; i++) {
        std::string n = "example.";
        for (unsigned int d = 1 + rng() % 5; d > 0; d--) n = label() + "." + n;
        queries.insert(n);
    }
    auto upper = [](std::string t) {
        for (char &c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return t;
    };
    auto lookup = [&](const std::string &q, bool general) {
        dns__rbt_setgeneralsearch(reinterpret_cast<dns__rbtdb::rbtdb *>(z.db)->tree, general);
        Name qn(q);
        Name found;
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        omu_result_t result =
            dns_db_find(z.db, qn.name, nullptr, 1, 0, 0, nullptr, found.name, &rds, nullptr);
        if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
        dns__rbt_setgeneralsearch(reinterpret_cast<dns__rbtdb::rbtdb *>(z.db)->tree, false);
        return std::make_pair(result, lower(text(found.name)) + offsets(found.name));
    };
    unsigned int nx = 0, empty = 0;
    for (const std::string &q : queries) {
        for (const std::string &spelt : {q, upper(q)}) {
            auto quick = lookup(spelt, false);
            EXPECT_EQ(quick, lookup(spelt, true)) << spelt;
            nx += quick.first == DNS_R_NXDOMAIN;
            empty += quick.first == DNS_R_EMPTYNAME;
        }
    }
    // Both answers were asked for often.
    EXPECT_GT(nx, 200u);
    EXPECT_GT(empty, 50u);
}

// A miss below the top level of a tree whose nodes there all hold one
// label is seen to have nothing below it without the walk through the
// level (and without the chain's position, which a wildcard's checks then
// search again for). Step by step the zone gains and loses names that make
// nodes of several labels (a name below an absent one, then that one,
// which splits the node), delegations with glue, wildcards, DNAMEs and
// deep names, and each version so far is asked, quickly and by the
// general search, for every owner, every name above one, names below and
// beside them and random ones, for A with and without glue allowed: same
// results, found names, sets and wildcard marks. The tree's count of such
// nodes is checked against a count of them at every step.
TEST_F(ZoneFind, MissesBelowOneLabelNodesAnswerAsTheGeneralSearch) {
    Zone z(mem.mctx, "example.");
    dns_rbt_t *tree = reinterpret_cast<dns__rbtdb::rbtdb *>(z.db)->tree;
    auto recount = [&] {
        unsigned int n = 0;
        dns_rbtnodechain_t chain;
        dns_rbtnodechain_init(&chain, mem.mctx);
        omu_result_t r = dns_rbtnodechain_first(&chain, tree, nullptr, nullptr);
        while (r == OMU_R_SUCCESS || r == DNS_R_NEWORIGIN) {
            dns_rbtnode_t *node = nullptr;
            EXPECT_EQ(dns_rbtnodechain_current(&chain, nullptr, nullptr, &node), OMU_R_SUCCESS);
            if (node->offsetlen > 1 && (node->attributes & DNS_NAMEATTR_ABSOLUTE) == 0) n++;
            r = dns_rbtnodechain_next(&chain, nullptr, nullptr);
        }
        dns_rbtnodechain_invalidate(&chain);
        return n;
    };
    VersionSteps steps{z, mem.mctx};
    std::set<std::string> &owners = steps.owners;
    std::vector<dns_dbversion_t *> &versions = steps.versions;
    // One step: records added (owner, type, data) and sets deleted, in a
    // new version, then every version so far asked.
    using Put = VersionSteps::Put;
    auto step = [&steps](const std::vector<Put> &puts,
                         const std::vector<std::pair<std::string, std::string>> &dels) {
        steps.step(puts, dels);
    };
    std::mt19937 rng(11);
    const char letters[] = "abwxyz";
    auto label = [&] { return std::string(1, letters[rng() % 6]); };
    auto ask = [&](const char *what) {
        std::set<std::string> queries;
        for (const std::string &o : owners) {
            queries.insert(o);
            queries.insert("zz." + o);
            queries.insert("b" + o);
            for (size_t dot = o.find('.'); dot != std::string::npos && dot + 1 < o.size();
                 dot = o.find('.', dot + 1)) {
                std::string above = o.substr(dot + 1);
                queries.insert(above);
                queries.insert(label() + "." + above);
                queries.insert(label() + label() + "." + above);
            }
        }
        for (int i = 0; i < 60; i++) {
            std::string n = "example.";
            for (unsigned int d = 1 + rng() % 3; d > 0; d--) n = label() + "." + n;
            queries.insert(n);
        }
        auto lookup = [&](const std::string &q, dns_dbversion_t *v, unsigned int options,
                          bool general) {
            dns__rbt_setgeneralsearch(tree, general);
            Name qn(q);
            Name found;
            dns_rdataset_t rds;
            dns_rdataset_init(&rds);
            omu_result_t result = dns_db_find(z.db, qn.name, v, typenum("A"), options, 0, nullptr,
                                              found.name, &rds, nullptr);
            std::string got =
                dns_result_totext(result) + std::string(" ") + lower(text(found.name));
            got += " at" + offsets(found.name);
            if ((found.name->attributes & 0x2000) != 0) got += " wild";
            if (dns_rdataset_isassociated(&rds)) {
                for (const std::string &r : records(&rds)) got += " " + r;
                dns_rdataset_disassociate(&rds);
            }
            dns__rbt_setgeneralsearch(tree, false);
            return got;
        };
        unsigned int nx = 0;
        for (dns_dbversion_t *v : versions)
            for (const std::string &q : queries)
                for (unsigned int options : {0u, GLUE, NOWILD}) {
                    std::string quick = lookup(q, v, options, false);
                    EXPECT_EQ(quick, lookup(q, v, options, true)) << what << ": " << q;
                    nx += quick.rfind("NXDOMAIN", 0) == 0;
                }
        EXPECT_GT(nx, 0u) << what;
        EXPECT_EQ(tree->multibelow, recount()) << what;
    };

    std::vector<Put> hosts;
    for (int i = 0; i < 40; i++)
        hosts.push_back({"h" + std::to_string(i) + ".example.", "A", "192.0.2.1"});
    step(hosts, {});
    ask("hosts of one label");
    EXPECT_EQ(tree->multibelow, 0u);
    step({{"a.deep.example.", "A", "192.0.2.2"}}, {});
    ask("a name below an absent one");
    EXPECT_GT(tree->multibelow, 0u);
    step({{"deep.example.", "A", "192.0.2.3"}}, {});
    ask("the absent one added: the node split");
    EXPECT_EQ(tree->multibelow, 0u);
    // b.w is an empty name of one label, between the wildcard and names
    // below it (a.b.w is split by c.b.w), that blocks the wildcard.
    step({{"*.w.example.", "A", "192.0.2.6"},
          {"*.example.", "A", "192.0.2.7"},
          {"dn.example.", "DNAME", "target.example."},
          {"y.w.example.", "A", "192.0.2.8"},
          {"a.b.w.example.", "A", "192.0.2.8"},
          {"c.b.w.example.", "A", "192.0.2.8"},
          {"sub.example.", "NS", "ns.sub.example."},
          {"ns.sub.example.", "A", "192.0.2.4"},
          {"ns2.sub.example.", "A", "192.0.2.4"}},
         {});
    ask("wildcards, an empty name below one, a DNAME, a delegation");
    EXPECT_EQ(tree->multibelow, 0u);
    step({{"x.y.cut.example.", "NS", "ns.x.y.cut.example."},
          {"ns.x.y.cut.example.", "A", "192.0.2.5"}},
         {});
    ask("a delegation deep down");
    step({{"q.r.s.example.", "A", "192.0.2.9"}}, {{"x.y.cut.example.", "NS"}, {"*.example.", "A"}});
    ask("a deep name; a delegation and a wildcard deleted");
    // Splits the deep name's node and leaves a node of two labels.
    step({{"s.example.", "A", "192.0.2.10"}}, {});
    ask("the deep name's node split");
    EXPECT_GT(tree->multibelow, 0u);
    step({}, {{"q.r.s.example.", "A"}, {"dn.example.", "DNAME"}, {"a.deep.example.", "A"}});
    ask("more deleted");
    for (dns_dbversion_t *&v : versions) dns_db_closeversion(z.db, &v, OMU_FALSE);
}

// A lookup below the zone cut the thread's last lookups met takes up the
// search at that cut. Step by step the zone gains cuts (one below
// another, a DNAME, one below a wildcard, one deep down whose levels the
// nodes of several labels make few), names that split the nodes on a cut's
// path with no new version, and cuts above noted ones; after each step
// every version so far is asked, for every name of a list (owners, names
// below, beside and above them, a label holding a cut's name in its bytes,
// in two letter cases), for A and AAAA with no option, glue allowed,
// glue checked and wildcards off, once right after a lookup below each
// cut, once by the general search: same results, found names, records and
// wildcard marks. The memo is seen to hold each cut after its lookup.
// A last step adds a cut of more than eight labels with names more than
// eight labels below it.
TEST_F(ZoneFind, LookupsBelowTheLastCutAnswerAsTheGeneralSearch) {
    Zone z(mem.mctx, "example.");
    auto *rdb = reinterpret_cast<dns__rbtdb::rbtdb *>(z.db);
    dns_rbt_t *tree = rdb->tree;
    VersionSteps steps{z, mem.mctx};
    std::set<std::string> &owners = steps.owners;
    std::vector<dns_dbversion_t *> &versions = steps.versions;
    using Put = VersionSteps::Put;
    auto step = [&steps](const std::vector<Put> &puts,
                         const std::vector<std::pair<std::string, std::string>> &dels) {
        steps.step(puts, dels);
    };
    // A node made with no new version (as a lookup for a name to update
    // makes one): the tree changes under the same serial.
    auto makenode = [&](const std::string &owner) {
        Name n(owner);
        dns_dbnode_t *node = nullptr;
        ASSERT_EQ(dns_db_findnode(z.db, n.name, OMU_TRUE, &node), OMU_R_SUCCESS) << owner;
        dns_db_detachnode(z.db, &node);
    };
    auto upper = [](std::string t) {
        for (char &c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return t;
    };
    auto lookup = [&](const std::string &q, dns_dbversion_t *v, const char *type,
                      unsigned int options, bool general) {
        dns__rbt_setgeneralsearch(tree, general);
        Name qn(q);
        Name found;
        dns_rdataset_t rds, sig;
        dns_rdataset_init(&rds);
        dns_rdataset_init(&sig);
        omu_result_t result = dns_db_find(z.db, qn.name, v, typenum(type), options, 0, nullptr,
                                          found.name, &rds, &sig);
        std::string got = dns_result_totext(result) + std::string(" ") + lower(text(found.name));
        got += " at" + offsets(found.name);
        if ((found.name->attributes & 0x2000) != 0) got += " wild";
        for (dns_rdataset_t *r : {&rds, &sig}) {
            if (!dns_rdataset_isassociated(r)) continue;
            got += " [" + std::to_string(r->type) + " ttl " + std::to_string(r->ttl) + " trust " +
                   std::to_string(r->trust) + "]";
            for (const std::string &t : records(r)) got += " " + t;
            dns_rdataset_disassociate(r);
        }
        dns__rbt_setgeneralsearch(tree, false);
        return got;
    };
    // Names below each cut, looked up (glue allowed, and not) right
    // before each question, to leave their cut in the memo.
    const std::vector<std::string> primers = {
        "ns1.sub.example.",          "q.dn.example.", "ns.c.b.a.example.", "ns.cut.w.example.",
        "ns.in.deeper.sub.example.",
        "ns.c1.c2.c3.c4.c5.c6.c7.c8.c9.example.",
    };
    std::mt19937 rng(13);
    const char letters[] = "abnsxw";
    auto label = [&] { return std::string(1, letters[rng() % 6]); };
    unsigned int asked = 0;
    auto ask = [&](const char *what, bool cuts) {
        std::set<std::string> queries;
        for (const std::string &o : owners) {
            queries.insert(o);
            queries.insert("zz." + o);
            queries.insert("x.y." + o);
            queries.insert("b" + o);
            for (size_t dot = o.find('.'); dot != std::string::npos && dot + 1 < o.size();
                 dot = o.find('.', dot + 1)) {
                std::string above = o.substr(dot + 1);
                queries.insert(above);
                queries.insert(label() + "." + above);
            }
        }
        // A label whose bytes end in a cut's name, not on a label's start.
        queries.insert("q.x\\003sub.example.");
        queries.insert("ns1.x\\003sub.example.");
        std::vector<std::string> list(queries.begin(), queries.end());
        for (dns_dbversion_t *v : versions)
            for (const std::string &q : list)
                for (const std::string &spelt : {q, upper(q)})
                    for (const char *type : {"A", "AAAA"})
                        for (unsigned int options : {0u, GLUE, CHECK, NOWILD}) {
                            const std::string &primer = primers[asked++ % primers.size()];
                            // In this version or another one.
                            dns_dbversion_t *pv =
                                asked % 4 < 2 ? v : versions[(asked / 4) % versions.size()];
                            (void)lookup(primer, pv, "A", asked % 2 == 0 ? GLUE : 0, false);
                            std::string quick = lookup(spelt, v, type, options, false);
                            EXPECT_EQ(quick, lookup(spelt, v, type, options, true))
                                << what << ": " << spelt << " " << type << " options " << options
                                << " after " << primer;
                        }
        // A lookup below a cut, glue not allowed, ends in the referral or
        // the DNAME with the cut as the found name: the memo holds it now.
        unsigned int referrals = 0;
        for (const std::string &primer : primers) {
            Name qn(primer);
            Name found;
            omu_result_t result =
                dns_db_find(z.db, qn.name, nullptr, 1, 0, 0, nullptr, found.name, nullptr, nullptr);
            if (result != DNS_R_DELEGATION && result != DNS_R_DNAME) continue;
            referrals++;
            unsigned int length = 0;
            const unsigned char *wire = dns__rbtdb::lastcut_name(rdb, &length);
            ASSERT_NE(wire, nullptr) << what << ": " << primer;
            EXPECT_EQ(length, found.name->length) << what << ": " << primer;
            EXPECT_EQ(memcmp(wire, found.name->ndata, std::min(length, found.name->length)), 0)
                << what << ": " << primer;
        }
        if (cuts) {
            EXPECT_GT(referrals, 0u) << what;
        } else {
            EXPECT_EQ(referrals, 0u) << what;
        }
    };

    std::vector<Put> hosts;
    for (int i = 0; i < 12; i++)
        hosts.push_back({"h" + std::to_string(i) + ".example.", "A", "192.0.2.1"});
    hosts.push_back({"xsub.example.", "A", "192.0.2.1"});
    step(hosts, {});
    ask("hosts", false);
    step({{"sub.example.", "NS", "ns1.sub.example."},
          {"sub.example.", "NS", "ns2.sub.example."},
          {"ns1.sub.example.", "A", "192.0.2.53"},
          {"ns1.sub.example.", "AAAA", "2001:db8::53"},
          {"ns2.sub.example.", "A", "192.0.2.54"},
          {"deeper.sub.example.", "NS", "ns.in.deeper.sub.example."},
          {"ns.in.deeper.sub.example.", "A", "192.0.2.55"},
          {"dn.example.", "DNAME", "target.example."},
          {"q.dn.example.", "A", "192.0.2.56"},
          {"*.w.example.", "A", "192.0.2.6"},
          {"cut.w.example.", "NS", "ns.cut.w.example."},
          {"ns.cut.w.example.", "A", "192.0.2.57"},
          {"c.b.a.example.", "NS", "ns.c.b.a.example."},
          {"ns.c.b.a.example.", "A", "192.0.2.58"}},
         {});
    ask("cuts, a cut below a cut, a DNAME, a cut below a wildcard, a deep cut", true);
    // A node made right after a lookup noted a cut, and names below the
    // cut asked at once (a lookup that meets no other cut leaves the memo
    // as it is). c.b.a is one node of three labels: b.a splits it under
    // the same serial, leaving the noted levels a path that is no longer
    // the tree's.
    auto changed = [&](const std::string &primer, const std::string &owner,
                       const std::vector<std::string> &probes) {
        (void)lookup(primer, nullptr, "A", GLUE, false);
        unsigned int length = 0;
        ASSERT_NE(dns__rbtdb::lastcut_name(rdb, &length), nullptr) << primer;
        makenode(owner);
        for (const std::string &q : probes)
            for (unsigned int options : {GLUE, 0u})
                EXPECT_EQ(lookup(q, nullptr, "A", options, false),
                          lookup(q, nullptr, "A", options, true))
                    << "after " << owner << " was made: " << q << " options " << options;
    };
    changed("ns.c.b.a.example.", "b.a.example.",
            {"ns.c.b.a.example.", "x.c.b.a.example.", "ns.c.b.a.example."});
    ask("the deep cut's node split with no new version", true);
    changed("ns.cut.w.example.", "x.cut.w.example.", {"x.cut.w.example.", "ns.cut.w.example."});
    ask("a name made below a cut with no new version", true);
    step({{"a.example.", "NS", "ns.a.example."}, {"ns.a.example.", "A", "192.0.2.59"}}, {});
    ask("a cut above a noted one", true);
    step({{"ns3.sub.example.", "A", "192.0.2.60"}},
         {{"a.example.", "NS"}, {"dn.example.", "DNAME"}, {"sub.example.", "NS"}});
    ask("cuts deleted; glue left as data", true);
    // A cut of more than eight labels, and names more than eight labels
    // below it: their label offsets take more than one word each side.
    step({{"c1.c2.c3.c4.c5.c6.c7.c8.c9.example.", "NS", "ns.c1.c2.c3.c4.c5.c6.c7.c8.c9.example."},
          {"ns.c1.c2.c3.c4.c5.c6.c7.c8.c9.example.", "A", "192.0.2.61"},
          {"d1.d2.d3.d4.d5.d6.d7.d8.d9.c1.c2.c3.c4.c5.c6.c7.c8.c9.example.", "A", "192.0.2.62"}},
         {});
    ask("a cut of many labels, names of many labels below it", true);
    for (dns_dbversion_t *&v : versions) dns_db_closeversion(z.db, &v, OMU_FALSE);
}

// A found name is spelt as the zone holds its labels, whatever the letter
// case of the question: a question spelt as the zone has its found name
// copied from the question itself, any other from the tree's nodes. In a
// zone whose owners mix letter cases (and whose nodes the splits spell
// from different owners), every owner, names below and beside them and
// their glue are asked in the zone's spelling, in lower and in upper case,
// for A with and without glue allowed, right after a lookup below the cut
// (so from the noted cut, in either spelling) and without: the same
// results, found names byte for byte with their offsets, and records as
// the general search. Names of more than eight labels, and found names of
// one to eleven, are among them.
TEST_F(ZoneFind, FoundNamesAreSpeltAsTheZoneAsTheGeneralSearch) {
    Zone z(mem.mctx, "Example.");
    dns_rbt_t *tree = reinterpret_cast<dns__rbtdb::rbtdb *>(z.db)->tree;
    dns_dbversion_t *ver = nullptr;
    ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
    struct Owner {
        const char *name, *type, *data;
    };
    const Owner owners[] = {
        {"WWW.Example.", "A", "192.0.2.1"},
        {"www2.example.", "A", "192.0.2.2"},
        {"Alias.EXAMPLE.", "CNAME", "www.example."},
        {"Sub.Example.", "NS", "ns1.sub.example."},
        {"sub.example.", "NS", "NS2.SUB.EXAMPLE."},
        {"NS1.sub.example.", "A", "192.0.2.3"},
        {"ns2.SUB.example.", "A", "192.0.2.4"},
        {"a.B.c.D.e.F.g.H.i.Deep.example.", "A", "192.0.2.5"},
        {"MiXeD.x.example.", "A", "192.0.2.6"},
        {"y.MiXeD.x.example.", "A", "192.0.2.7"},
        {"h.g.f.e.d.c.b.a.Long.Example.", "A", "192.0.2.8"},
    };
    for (const Owner &o : owners)
        ASSERT_EQ(put(z, mem.mctx, ver, o.name, o.type, 300, {o.data}), OMU_R_SUCCESS) << o.name;
    dns_db_closeversion(z.db, &ver, OMU_TRUE);

    auto lookup = [&](const std::string &q, unsigned int options, bool general) {
        dns__rbt_setgeneralsearch(tree, general);
        Name qn(q);
        Name found;
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        omu_result_t result = dns_db_find(z.db, qn.name, nullptr, typenum("A"), options, 0,
                                          nullptr, found.name, &rds, nullptr);
        std::string got = dns_result_totext(result) + std::string(" ") + text(found.name);
        got += " at" + offsets(found.name) + " labels " + std::to_string(found.name->labels);
        if ((found.name->attributes & DNS_NAMEATTR_ABSOLUTE) == 0) got += " relative";
        if (dns_rdataset_isassociated(&rds)) {
            for (const std::string &r : records(&rds)) got += " " + r;
            dns_rdataset_disassociate(&rds);
        }
        dns__rbt_setgeneralsearch(tree, false);
        return got;
    };
    auto recase = [](std::string t, int (*f)(int)) {
        for (char &c : t) c = static_cast<char>(f(static_cast<unsigned char>(c)));
        return t;
    };
    std::set<std::string> names;
    for (const Owner &o : owners) {
        const std::string n = o.name;
        for (const std::string &spelt : {n, recase(n, ::tolower), recase(n, ::toupper)}) {
            names.insert(spelt);
            names.insert("zz." + spelt);
            names.insert("a.b." + spelt);
            for (size_t dot = spelt.find('.'); dot != std::string::npos && dot + 1 < spelt.size();
                 dot = spelt.find('.', dot + 1)) {
                names.insert(spelt.substr(dot + 1));
                names.insert("q" + spelt.substr(dot + 1));
            }
        }
    }
    unsigned int asked = 0;
    for (const std::string &q : names)
        for (unsigned int options : {0u, GLUE})
            for (const char *primer : {"", "ns1.sub.example.", "NS2.Sub.Example."}) {
                if (*primer != '\0') (void)lookup(primer, asked++ % 2 == 0 ? GLUE : 0, false);
                EXPECT_EQ(lookup(q, options, false), lookup(q, options, true))
                    << q << " options " << options << " after " << primer;
            }
    // The zone's spelling, not the question's, in each kind of answer.
    struct {
        const char *qname;
        unsigned int options;
        const char *found;
    } spellings[] = {
        {"www.example.", 0, "WWW.Example."},
        {"WWW.EXAMPLE.", 0, "WWW.Example."},
        {"nope.example.", 0, "Example."},
        {"x.www.example.", 0, "WWW.Example."},
        {"ns2.sub.example.", 0, "Sub.Example."},
        {"ns2.sub.example.", GLUE, "ns2.Sub.Example."},
        {"a.b.c.d.e.f.g.h.i.deep.example.", 0, "a.B.c.D.e.F.g.H.i.Deep.Example."},
    };
    for (const auto &c : spellings) {
        Name qn(c.qname);
        Name found;
        (void)dns_db_find(z.db, qn.name, nullptr, typenum("A"), c.options, 0, nullptr, found.name,
                          nullptr, nullptr);
        EXPECT_EQ(text(found.name), c.found) << c.qname;
    }
}

// With glue allowed a lookup goes on below a cut; when it ends in the
// referral after all, the found name is the cut's, at any depth of the
// tree (cuts one and eleven levels down; the siblings make every label of
// the deep one a level of its own).
TEST_F(ZoneFind, ReferralNamesWithGlueAllowed) {
    Zone z(mem.mctx, "example.");
    dns_dbversion_t *ver = nullptr;
    ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
    std::string deep = "example.";
    for (const char *label : {"b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}) {
        ASSERT_EQ(put(z, mem.mctx, ver, "sib." + deep, "A", 300, {"192.0.2.9"}), OMU_R_SUCCESS);
        deep = std::string(label) + "." + deep;
    }
    ASSERT_EQ(put(z, mem.mctx, ver, deep, "NS", 300, {"ns." + deep}), OMU_R_SUCCESS);
    ASSERT_EQ(put(z, mem.mctx, ver, "ns." + deep, "A", 300, {"192.0.2.2"}), OMU_R_SUCCESS);
    ASSERT_EQ(put(z, mem.mctx, ver, "x.y.z.example.", "NS", 300, {"ns.x.y.z.example."}),
              OMU_R_SUCCESS);
    ASSERT_EQ(put(z, mem.mctx, ver, "ns.x.y.z.example.", "A", 300, {"192.0.2.3"}), OMU_R_SUCCESS);
    dns_db_closeversion(z.db, &ver, OMU_TRUE);
    struct {
        std::string qname;
        const char *qtype;
        omu_result_t result;
        std::string found;
    } cases[] = {
        {"ns.x.y.z.example.", "A", DNS_R_GLUE, "ns.x.y.z.example."},
        {"ns.x.y.z.example.", "AAAA", DNS_R_DELEGATION, "x.y.z.example."},
        {"a.b.x.y.z.example.", "A", DNS_R_DELEGATION, "x.y.z.example."},
        {"ns." + deep, "A", DNS_R_GLUE, "ns." + deep},
        {"ns." + deep, "AAAA", DNS_R_DELEGATION, deep},
        {"a.b." + deep, "A", DNS_R_DELEGATION, deep},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.qname + " " + c.qtype);
        Name q(c.qname);
        Name found;
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        omu_result_t result = dns_db_find(z.db, q.name, nullptr, typenum(c.qtype),
                                          DNS_DBFIND_ALLOWGLUE, 0, nullptr, found.name, &rds, nullptr);
        EXPECT_EQ(result, c.result) << dns_result_totext(result);
        EXPECT_EQ(text(found.name), c.found);
        if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
    }
}

// A lookup below the noted cut with no glue allowed ends at the cut: it
// hands over the cut's node when asked for one, writes the cut's name into
// a found name without an offsets table, and fails with the found name
// reset (what the buffer held before does not stay) when its buffer is too
// small for the cut's name, all as the general search does. Each question
// comes right after a lookup that left its cut in the memo.
TEST_F(ZoneFind, LookupsEndingAtTheNotedCutAnswerAsTheGeneralSearch) {
    Zone z(mem.mctx, "example.");
    auto *rdb = reinterpret_cast<dns__rbtdb::rbtdb *>(z.db);
    dns_rbt_t *tree = rdb->tree;
    dns_dbversion_t *ver = nullptr;
    ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
    ASSERT_EQ(put(z, mem.mctx, ver, "Sub.Example.", "NS", 300, {"ns1.sub.example."}),
              OMU_R_SUCCESS);
    ASSERT_EQ(put(z, mem.mctx, ver, "ns1.sub.example.", "A", 300, {"192.0.2.1"}), OMU_R_SUCCESS);
    ASSERT_EQ(put(z, mem.mctx, ver, "dn.example.", "DNAME", 300, {"target.example."}),
              OMU_R_SUCCESS);
    ASSERT_EQ(put(z, mem.mctx, ver, "www.example.", "A", 300, {"192.0.2.2"}), OMU_R_SUCCESS);
    // A signed DNAME: its signature goes with it.
    ASSERT_EQ(put(z, mem.mctx, ver, "sd.example.", "DNAME", 300, {"target.example."}),
              OMU_R_SUCCESS);
    ASSERT_EQ(put(z, mem.mctx, ver, "sd.example.", "RRSIG", 300,
                  {"DNAME 8 2 300 20300101000000 20200101000000 1 example. AAAA"}, 0, 39),
              OMU_R_SUCCESS);
    dns_db_closeversion(z.db, &ver, OMU_TRUE);

    enum class Kind { fixed, nooffsets, small };
    auto lookup = [&](const char *primer, const char *q, Kind kind, bool general) {
        (void)dns_db_find(z.db, Name(primer).name, nullptr, 1, GLUE, 0, nullptr, Name().name,
                          nullptr, nullptr);
        unsigned int length = 0;
        EXPECT_NE(dns__rbtdb::lastcut_name(rdb, &length), nullptr) << primer;
        dns__rbt_setgeneralsearch(tree, general);
        Name fixed;
        unsigned char storage[DNS_NAME_MAXWIRE];
        omu_buffer_t buffer;
        omu_buffer_init(&buffer, storage, kind == Kind::small ? 8 : sizeof(storage));
        dns_name_t own;
        dns_name_init(&own, nullptr);
        dns_name_setbuffer(&own, &buffer);
        // A name that fits, left from before: a failure must not keep it.
        EXPECT_EQ(dns_name_copy(Name("a.").name, &own, nullptr), OMU_R_SUCCESS);
        dns_name_t *found = kind == Kind::fixed ? fixed.name : &own;
        dns_dbnode_t *node = nullptr;
        dns_rdataset_t rds, sigrds;
        dns_rdataset_init(&rds);
        dns_rdataset_init(&sigrds);
        omu_result_t result =
            dns_db_find(z.db, Name(q).name, nullptr, 1, 0, 0, &node, found, &rds, &sigrds);
        dns__rbt_setgeneralsearch(tree, false);
        std::string got = dns_result_totext(result) + std::string(" labels ") +
                          std::to_string(found->labels) + " length " +
                          std::to_string(found->length) + " used " +
                          std::to_string(found->buffer->used);
        if (found->length > 0) got += " " + text(found) + " at" + offsets(found);
        if ((found->attributes & DNS_NAMEATTR_ABSOLUTE) != 0) got += " absolute";
        if (node != nullptr) {
            got += " node " + std::to_string(reinterpret_cast<uintptr_t>(node));
            dns_db_detachnode(z.db, &node);
        }
        if (dns_rdataset_isassociated(&rds)) {
            for (const std::string &r : records(&rds)) got += " " + r;
            dns_rdataset_disassociate(&rds);
        }
        if (dns_rdataset_isassociated(&sigrds)) {
            got += " signed";
            for (const std::string &r : records(&sigrds)) got += " " + r;
            dns_rdataset_disassociate(&sigrds);
        }
        return got;
    };
    const struct {
        const char *primer, *qname;
    } cases[] = {
        {"ns1.sub.example.", "x.sub.example."},
        {"ns1.sub.example.", "a.b.SUB.EXAMPLE."},
        {"ns1.sub.example.", "a.b.Sub.Example."},
        {"q.dn.example.", "q.dn.example."},
        {"q.dn.example.", "Z.Y.DN.example."},
        {"q.sd.example.", "q.sd.example."},
        {"q.sd.example.", "a.b.SD.example."},
    };
    for (const auto &c : cases)
        for (Kind kind : {Kind::fixed, Kind::nooffsets, Kind::small}) {
            std::string quick = lookup(c.primer, c.qname, kind, false);
            EXPECT_EQ(quick, lookup(c.primer, c.qname, kind, true))
                << c.qname << " kind " << static_cast<int>(kind);
            // The answer is the cut's, or the name did not fit.
            const bool ok = quick.rfind(kind == Kind::small ? "ran out of space" : "d", 0) == 0;
            EXPECT_TRUE(ok) << quick;
            if (kind != Kind::small && strstr(c.primer, ".sd.") != nullptr) {
                EXPECT_NE(quick.find(" signed "), std::string::npos) << quick;
            }
        }
}

// A thread that asks again for a name below the cut it noted, glue
// allowed, finds the node it found for that name before, as long as the
// tree and the version are the same. In a zone whose owners mix letter
// cases, names at, below and beside a delegation (glue, glue of another
// type only, empty names, names below a cut below the cut, misses) are
// asked in several spellings, each more than once and among more names
// than the thread keeps, through a new version, a cut added above names
// already asked, glue deleted and a cut removed, with a wildcard and a
// DNAME above other cuts: results, found names byte for byte with their
// offsets, and records as the general search.
TEST_F(ZoneFind, RepeatedGlueLookupsBelowTheNotedCutAnswerAsTheGeneralSearch) {
    Zone z(mem.mctx, "example.");
    auto *rdb = reinterpret_cast<dns__rbtdb::rbtdb *>(z.db);
    VersionSteps steps{z, mem.mctx};
    auto lookup = [&](const std::string &q, const char *type, unsigned int options, bool general) {
        return findtext(z, q, type, options, general);
    };
    const std::vector<std::string> names = {
        "Sub.Example.",           "NS1.Sub.example.",       "ns1.Sub.example.",
        "ns1.sub.example.",       "ns1.SUB.EXAMPLE.",       "ns2.Sub.example.",
        "NS2.Sub.example.",       "ns.deeper.Sub.example.", "ns3.Sub.example.",
        "x.a.b.Sub.example.",     "a.b.Sub.example.",       "ns3.sub.example.",
        "a.b.sub.example.",       "b.sub.example.",         "x.a.b.sub.example.",
        "ns.Deeper.sub.example.", "deeper.sub.example.",    "nothere.sub.example.",
        "ns1.xsub.example.",      "xsub.example.",          "ns.cut.w.example.",
        "ns.x.cut.w.example.",    "q.dn.example.",          "ns.dn.example.",
        "ns.new.sub.example.",    "new.sub.example.",
    };
    unsigned int compared = 0;
    auto ask = [&](const char *what) {
        // Each name twice in a row and again after the others, so that it
        // is asked with its own entry kept, replaced and never made.
        for (int round = 0; round < 2; round++)
            for (const std::string &q : names)
                for (const char *type : {"A", "AAAA"})
                    for (unsigned int options : {GLUE, CHECK, GLUE, 0u}) {
                        // The cut noted first, from the top.
                        (void)lookup("www.sub.example.", "A", 0, false);
                        for (int again = 0; again < 2; again++) {
                            std::string quick = lookup(q, type, options, false);
                            EXPECT_EQ(quick, lookup(q, type, options, true))
                                << what << ": " << q << " " << type << " options " << options
                                << " round " << round << " again " << again;
                            compared++;
                        }
                    }
    };
    steps.step({{"Sub.Example.", "NS", "ns1.sub.example."},
                {"Sub.Example.", "NS", "ns2.sub.example."},
                {"NS1.Sub.example.", "A", "192.0.2.53"},
                {"NS1.Sub.example.", "AAAA", "2001:db8::53"},
                {"ns2.Sub.example.", "AAAA", "2001:db8::54"},
                {"x.a.b.sub.example.", "A", "192.0.2.55"},
                {"Deeper.sub.example.", "NS", "ns.deeper.sub.example."},
                {"ns.Deeper.sub.example.", "A", "192.0.2.56"},
                {"xsub.example.", "A", "192.0.2.57"},
                {"ns1.xsub.example.", "A", "192.0.2.58"},
                {"*.w.example.", "A", "192.0.2.59"},
                {"cut.w.example.", "NS", "ns.cut.w.example."},
                {"ns.cut.w.example.", "A", "192.0.2.60"},
                {"dn.example.", "DNAME", "target.example."},
                {"ns.dn.example.", "A", "192.0.2.61"}},
               {});
    ask("a delegation with glue, a cut below it, a wildcard and a DNAME above other cuts");
    steps.step({{"ns2.Sub.example.", "A", "192.0.2.54"}, {"ns3.sub.example.", "A", "192.0.2.62"}},
               {});
    ask("glue added in a new version");
    steps.step({{"new.sub.example.", "NS", "ns.new.sub.example."},
                {"ns.new.sub.example.", "A", "192.0.2.63"}},
               {});
    ask("a cut added below the cut");
    steps.step({}, {{"NS1.Sub.example.", "A"}, {"ns2.Sub.example.", "AAAA"}});
    ask("glue deleted");
    steps.step({}, {{"Sub.Example.", "NS"}});
    ask("the cut removed");
    steps.step({{"Sub.Example.", "NS", "ns1.sub.example."}}, {});
    ask("the cut back");
    // A name the thread found below the cut whose node then leaves the
    // tree: the versions that held its records closed, the tree moves on.
    (void)lookup("www.sub.example.", "A", 0, false);
    EXPECT_EQ(lookup("ns3.Sub.example.", "A", GLUE, false),
              lookup("ns3.Sub.example.", "A", GLUE, true));
    EXPECT_EQ(lookup("ns3.Sub.example.", "A", GLUE, false),
              lookup("ns3.Sub.example.", "A", GLUE, true));
    for (dns_dbversion_t *&v : steps.versions) dns_db_closeversion(z.db, &v, OMU_FALSE);
    steps.versions.clear();
    const omu_uint64_t generation = rdb->tree_generation.load();
    steps.step({}, {{"ns3.Sub.example.", "A"}});
    for (dns_dbversion_t *&v : steps.versions) dns_db_closeversion(z.db, &v, OMU_FALSE);
    steps.versions.clear();
    EXPECT_NE(rdb->tree_generation.load(), generation) << "the emptied node stayed in the tree";
    (void)lookup("www.sub.example.", "A", 0, false);
    for (const char *q : {"ns3.Sub.example.", "x.ns3.Sub.example.", "NS1.Sub.example."})
        EXPECT_EQ(lookup(q, "A", GLUE, false), lookup(q, "A", GLUE, true))
            << q << " after its node left the tree";
    // And the name made again, in a node of its own.
    steps.step({{"other.example.", "A", "192.0.2.64"}, {"ns3.Sub.example.", "A", "192.0.2.65"}},
               {});
    (void)lookup("www.sub.example.", "A", 0, false);
    for (const char *q : {"ns3.Sub.example.", "x.ns3.Sub.example.", "NS1.Sub.example."})
        EXPECT_EQ(lookup(q, "A", GLUE, false), lookup(q, "A", GLUE, true)) << q << " made again";
    EXPECT_GT(compared, 0u);
    for (dns_dbversion_t *&v : steps.versions) dns_db_closeversion(z.db, &v, OMU_FALSE);
}

// A name asked again below the noted cut is told from the names the thread
// keeps there by every one of its bytes: right after a kept name, names of
// the same length that differ from it in one byte (each letter in front of
// the cut, so also past the first eight bytes and in a long name's last
// word; the cut spelt in other letters; labels split elsewhere, which the
// zone holds too) answer as the general search, and so does the kept name
// after them. A zone at the root gives names shorter than eight bytes.
TEST_F(ZoneFind, KeptNamesBelowTheNotedCutAreToldApartByEveryByte) {
    struct Delegation {
        const char *origin, *cut;
        std::vector<std::string> glue;  // fronts, in front of the cut
    };
    const std::vector<Delegation> delegations = {
        {".", "a.", {"b", "bc", "b.c", "n"}},
        {"example.",
         "Sub.example.",
         {"ns1", "ab.c", "a.bc", "x.y.z.w.v", "host-0123456789abcdefghij", "ns-ab.x0123456789",
          "a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q", "b.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q",
          "c.d.e.f.g.h.i.j.k.l.m.n.o", "a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x",
          std::string(63, 'x') + "." + std::string(63, 'y') + "." + std::string(63, 'z') + "." +
              std::string(36, 'w')}},
        {"example.", "a-rather-long-delegation-label.example.", {"n", "ns-seventeen-long"}},
    };
    unsigned int compared = 0;
    for (const Delegation &d : delegations) {
        Zone z(mem.mctx, d.origin);
        VersionSteps steps{z, mem.mctx};
        const std::string cut = d.cut;
        std::vector<VersionSteps::Put> puts = {{cut, "NS", "ns1." + cut}};
        for (size_t i = 0; i < d.glue.size(); i++)
            puts.push_back({d.glue[i] + "." + cut, "A", "192.0.2." + std::to_string(i + 1)});
        steps.step(puts, {});
        for (const std::string &front : d.glue) {
            const std::string kept = front + "." + cut;
            // Same length, one byte changed: each letter or digit in front
            // of the cut, and each letter of the cut in the other case.
            std::vector<std::string> others;
            for (size_t i = 0; i < front.size(); i++)
                if (front[i] != '.') {
                    std::string o = front;
                    o[i] = o[i] == 'q' ? 'r' : 'q';
                    others.push_back(o + "." + cut);
                }
            for (size_t i = 0; i < cut.size(); i++)
                if (std::isalpha(static_cast<unsigned char>(cut[i]))) {
                    std::string c = cut;
                    c[i] = static_cast<char>(c[i] ^ 0x20);
                    others.push_back(front + "." + c);
                }
            for (const std::string &g : d.glue)
                if (g != front && g.size() == front.size()) others.push_back(g + "." + cut);
            for (const std::string &other : others)
                for (unsigned int options : {GLUE, CHECK}) {
                    // The cut noted from the top, the kept name asked until
                    // the thread keeps it, then the other name and the kept
                    // one again.
                    (void)findtext(z, "www." + cut, "A", 0, false);
                    for (const std::string &q : {kept, kept, other, other, kept}) {
                        EXPECT_EQ(findtext(z, q, "A", options, false),
                                  findtext(z, q, "A", options, true))
                            << q << " after " << kept << " options " << options;
                        compared++;
                    }
                }
        }
        // A kept name asked again, with nothing noted in between, once a
        // new version took the cut away: no longer glue.
        const std::string kept = d.glue[0] + "." + cut;
        (void)findtext(z, "www." + cut, "A", 0, false);
        (void)findtext(z, kept, "A", GLUE, false);
        (void)findtext(z, kept, "A", GLUE, false);
        steps.step({}, {{cut, "NS"}});
        // (The general search would take the same wrong turn if the kept
        // names were used without the memo's checks, so the answer is
        // known too: the cut is gone, the name is data.)
        const std::string after = findtext(z, kept, "A", GLUE, false);
        EXPECT_EQ(after, findtext(z, kept, "A", GLUE, true))
            << kept << " after its cut was taken away";
        EXPECT_EQ(after.rfind("success " + kept + " ", 0), 0u) << after;
        for (dns_dbversion_t *&v : steps.versions) dns_db_closeversion(z.db, &v, OMU_FALSE);
    }
    EXPECT_GT(compared, 500u);
}

// A glue name asked again below the noted cut hands out what its own
// question finds: the sets and result a repeated lookup takes from the
// memo belong to the same type and options, with the signature when one is
// asked for, and to the name's own node once its entry went to another
// name (one whose own lookup kept no answer, a referral, asked again).
// Each lookup of a run (the cut noted once before it) is compared
// with the general search, node, records and signature included.
TEST_F(ZoneFind, RepeatedGlueLookupsHandOutTheSetsOfTheirOwnQuestion) {
    Zone z(mem.mctx, "example.");
    const std::string SIG = "A 8 3 300 20300101000000 20200101000000 1 example. AAAA";
    auto commit = [&](const std::vector<std::pair<std::string, std::string>> &as, bool signA) {
        dns_dbversion_t *ver = nullptr;
        ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
        for (const auto &[owner, type] : as) {
            const std::string data = type == "NS"     ? "ns1.sub.example."
                                     : type == "AAAA" ? "2001:db8::53"
                                     : type == "TXT"  ? "\"t\""
                                                      : "192.0.2." + owner.substr(2, 1);
            ASSERT_EQ(put(z, mem.mctx, ver, owner, type, 300, {data}), OMU_R_SUCCESS) << owner;
            if (signA && type == "A") {
                ASSERT_EQ(put(z, mem.mctx, ver, owner, "RRSIG", 300, {SIG}, 0, 1), OMU_R_SUCCESS);
            }
        }
        dns_db_closeversion(z.db, &ver, OMU_TRUE);
    };
    // Each server's address is its own (ns1 192.0.2.1, ...).
    commit({{"sub.example.", "NS"},
            {"other.example.", "NS"},
            {"ns1.sub.example.", "A"},
            {"ns1.sub.example.", "AAAA"},
            {"ns2.sub.example.", "A"},
            {"ns3.sub.example.", "A"},
            {"ns4.sub.example.", "A"},
            {"ns5.sub.example.", "A"},
            {"ns6.sub.example.", "TXT"}},
           true);
    auto lookup = [&](const std::string &q, const char *type, unsigned int options, bool sig,
                      bool general) {
        dns_rbt_t *tree = reinterpret_cast<dns__rbtdb::rbtdb *>(z.db)->tree;
        dns__rbt_setgeneralsearch(tree, general);
        Name qn(q);
        Name found;
        dns_dbnode_t *node = nullptr;
        dns_rdataset_t rds, sigs;
        dns_rdataset_init(&rds);
        dns_rdataset_init(&sigs);
        omu_result_t result = dns_db_find(z.db, qn.name, nullptr, typenum(type), options, 0, &node,
                                          found.name, &rds, sig ? &sigs : nullptr);
        dns__rbt_setgeneralsearch(tree, false);
        std::string got = dns_result_totext(result) + std::string(" ") + text(found.name) + " at" +
                          offsets(found.name);
        if (node != nullptr) {
            got += " node " + std::to_string(reinterpret_cast<uintptr_t>(node));
            dns_db_detachnode(z.db, &node);
        }
        for (dns_rdataset_t *r : {&rds, &sigs}) {
            if (!dns_rdataset_isassociated(r)) continue;
            got += " [" + std::to_string(r->type) + "/" + std::to_string(r->covers) + "]";
            for (const std::string &t : records(r)) got += " " + t;
            dns_rdataset_disassociate(r);
        }
        return got;
    };
    struct Ask {
        const char *name, *type;
        unsigned int options;
        bool sig;
    };
    struct Run {
        const char *why;
        std::vector<Ask> asks;
    };
    const Run runs[] = {
        {"the same question again, with and without its signature",
         {{"ns1.sub.example.", "A", GLUE, true},
          {"ns1.sub.example.", "A", GLUE, true},
          {"ns1.sub.example.", "A", GLUE, false},
          {"ns1.sub.example.", "A", GLUE, true}}},
        {"another type of the same name",
         {{"ns1.sub.example.", "A", GLUE, true},
          {"ns1.sub.example.", "AAAA", GLUE, true},
          {"ns1.sub.example.", "A", GLUE, true},
          {"ns1.sub.example.", "TXT", GLUE, true},
          {"ns1.sub.example.", "A", GLUE, true},
          {"ns1.sub.example.", "ANY", GLUE, true},
          {"ns1.sub.example.", "A", GLUE, true}}},
        {"glue checked against the delegation's names, and not",
         {{"ns3.sub.example.", "A", GLUE, false},
          {"ns3.sub.example.", "A", CHECK, false},
          {"ns3.sub.example.", "A", GLUE, false},
          {"ns1.sub.example.", "A", CHECK, true},
          {"ns1.sub.example.", "A", GLUE, true},
          {"ns1.sub.example.", "A", CHECK, true}}},
        {"a name of other data only",
         {{"ns6.sub.example.", "TXT", GLUE, false},
          {"ns6.sub.example.", "A", GLUE, false},
          {"ns6.sub.example.", "TXT", GLUE, false}}},
        {"more names than the memo keeps, each entry taken by another name",
         {{"ns1.sub.example.", "A", GLUE, true},
          {"ns2.sub.example.", "A", GLUE, true},
          {"ns3.sub.example.", "A", GLUE, true},
          {"ns4.sub.example.", "A", GLUE, true},
          {"ns5.sub.example.", "A", GLUE, true},
          {"ns6.sub.example.", "A", GLUE, true},
          {"ns6.sub.example.", "A", GLUE, true},
          {"ns1.sub.example.", "A", GLUE, true},
          {"ns5.sub.example.", "A", GLUE, true},
          {"ns2.sub.example.", "A", GLUE, true}}},
    };
    unsigned int compared = 0;
    auto play = [&](const char *when) {
        for (const Run &run : runs) {
            // The cut noted from the top, after another (so that the run
            // starts with no names kept), then the run's lookups below it.
            (void)lookup("www.other.example.", "A", 0, false, false);
            (void)lookup("www.sub.example.", "A", 0, false, false);
            int step = 0;
            for (const Ask &a : run.asks) {
                const std::string quick = lookup(a.name, a.type, a.options, a.sig, false);
                EXPECT_EQ(quick, lookup(a.name, a.type, a.options, a.sig, true))
                    << when << ", " << run.why << ": step " << step << " " << a.name << " "
                    << a.type << " options " << a.options << (a.sig ? " with" : " without")
                    << " the signature";
                step++;
                compared++;
            }
        }
    };
    play("first version");
    // A version whose glue differs, each run again with the memo of the last.
    commit({{"ns2.sub.example.", "AAAA"}, {"ns4.sub.example.", "AAAA"}, {"ns6.sub.example.", "A"}},
           false);
    play("second version");
    EXPECT_EQ(compared, 2u * 30u);
    // And a known answer: the repeated lookup is no copy of a wrong first.
    (void)lookup("www.sub.example.", "A", 0, false, false);
    for (int again = 0; again < 2; again++)
        for (unsigned int options : {CHECK, GLUE}) {
            const std::string got = lookup("ns3.sub.example.", "A", options, false, false);
            const std::string want =
                options == CHECK ? "delegation sub.example. at " : "glue ns3.sub.example. at ";
            EXPECT_EQ(got.compare(0, want.size(), want), 0) << got;
            EXPECT_NE(got.find(options == CHECK ? "[2/0] ns1.sub.example." : "[1/0] 192.0.2.3"),
                      std::string::npos)
                << got;
        }
}

// A signed NSEC zone whose node lost its NSEC cannot prove "no data".
TEST_F(ZoneFind, SecureZoneWithoutNsecIsABadDatabase) {
    Zone z(mem.mctx, "example.", "rfc4035-example.zone");
    Name n("ns1.example.");
    dns_dbnode_t *node = nullptr;
    ASSERT_EQ(dns_db_findnode(z.db, n.name, OMU_FALSE, &node), OMU_R_SUCCESS);
    dns_dbversion_t *ver = nullptr;
    ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
    ASSERT_EQ(dns_db_deleterdataset(z.db, node, ver, 47, 0), OMU_R_SUCCESS);
    dns_db_closeversion(z.db, &ver, OMU_TRUE);
    dns_db_detachnode(z.db, &node);
    Name found;
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    EXPECT_EQ(dns_db_find(z.db, n.name, nullptr, 15, 0, 0, nullptr, found.name, &rds, nullptr),
              DNS_R_BADDB);
    EXPECT_FALSE(dns_rdataset_isassociated(&rds));
    // The data that is there is still found.
    EXPECT_EQ(dns_db_find(z.db, n.name, nullptr, 1, 0, 0, nullptr, found.name, &rds, nullptr),
              OMU_R_SUCCESS);
    dns_rdataset_disassociate(&rds);
}

TEST_F(ZoneFind, FindNode) {
    Zone z(mem.mctx, "example.", "rfc4035-example.zone");
    struct {
        const char *name;
        omu_result_t result;
    } nodes[] = {
        {"w.example.", OMU_R_SUCCESS},   // an empty ancestor node counts
        {"q.example.", OMU_R_NOTFOUND},  // never "partial match"
        {"a.b.c.example.", OMU_R_NOTFOUND},
    };
    for (auto &n : nodes) {
        Name name(n.name);
        dns_dbnode_t *node = nullptr;
        EXPECT_EQ(dns_db_findnode(z.db, name.name, OMU_FALSE, &node), n.result) << n.name;
        if (node != nullptr) dns_db_detachnode(z.db, &node);
    }
    // With create the node is made, and a second lookup finds it.
    Name fresh("new.example.");
    dns_dbnode_t *node = nullptr;
    EXPECT_EQ(dns_db_findnode(z.db, fresh.name, OMU_TRUE, &node), OMU_R_SUCCESS);
    ASSERT_NE(node, nullptr);
    dns_db_detachnode(z.db, &node);
}

TEST_F(ZoneFind, FindZonecutOfAZoneEndsTheProgram) {
    Zone z(mem.mctx, "example.");
    Name q("example.");
    Name found;
    EXPECT_DEATH(
        (void)z.db->methods->findzonecut(z.db, q.name, 0, 0, nullptr, found.name, nullptr, nullptr),
        "zone_findzonecut\\(\\) called!");
}

}  // namespace

namespace {

// Writes `rds` at `owner` after the name "example." (so that compression
// has something to point at) into a buffer of `size` bytes; the bytes
// written, the result, the count and the compression table's entries.
struct Written {
    omu_result_t result;
    std::vector<unsigned char> bytes;
    unsigned int count;
    unsigned int entries_before, entries_after;
};
Written write(omu_mem_t *mctx, dns_rdataset_t *rds, const dns_name_t *owner, unsigned int size,
              bool partial) {
    Written w{};
    std::vector<unsigned char> buf(size);
    omu_buffer_t target;
    omu_buffer_init(&target, buf.data(), size);
    dns_compress_t cctx;
    EXPECT_EQ(dns_compress_init(&cctx, -1, mctx), OMU_R_SUCCESS);
    dns_compress_setmethods(&cctx, DNS_COMPRESS_GLOBAL14);
    Name apex("example.");
    EXPECT_EQ(dns_name_towire(apex.name, &cctx, &target), OMU_R_SUCCESS);
    w.entries_before = cctx.count;
    w.count = 5;
    w.result = partial ? dns_rdataset_towirepartial(rds, owner, &cctx, &target, nullptr, nullptr, 0,
                                                    &w.count, nullptr)
                       : dns_rdataset_towire(rds, owner, &cctx, &target, 0, &w.count);
    w.entries_after = cctx.count;
    w.bytes.assign(buf.data(), buf.data() + omu_buffer_usedlength(&target));
    dns_compress_invalidate(&cctx);
    return w;
}

}  // namespace

// The database's rdatasets go to the wire exactly as the same records in a
// list would, one-record sets (written from their stored bytes) and larger
// ones alike; a set that does not fit leaves nothing behind, in the buffer
// or in the compression table.
TEST_F(ZoneFind, StoredSetsWriteAsTheirRecords) {
    Zone z(mem.mctx, "example.");
    dns_dbversion_t *ver = nullptr;
    ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
    struct {
        const char *owner, *type;
        std::vector<std::string> rdatas;
    } sets[] = {
        {"a.example.", "A", {"192.0.2.1"}},
        {"a.example.", "AAAA", {"2001:db8::1"}},
        {"c.example.", "CNAME", {"a.example."}},
        {"m.example.", "MX", {"10 a.example."}},
        {"t.example.", "TXT", {"\"hello\""}},
        {"example.", "NS", {"a.example.", "b.example."}},
    };
    for (auto &s : sets)
        ASSERT_EQ(put(z, mem.mctx, ver, s.owner, s.type, 300, s.rdatas), OMU_R_SUCCESS) << s.owner;
    dns_db_closeversion(z.db, &ver, OMU_TRUE);

    for (auto &s : sets) {
        SCOPED_TRACE(std::string(s.owner) + " " + s.type);
        Name owner(s.owner);
        Name found;
        dns_rdataset_t stored;
        dns_rdataset_init(&stored);
        ASSERT_EQ(dns_db_find(z.db, owner.name, nullptr, typenum(s.type), 0, 0, nullptr,
                              found.name, &stored, nullptr),
                  OMU_R_SUCCESS);
        // The same records, in the stored set's order, in a list.
        std::vector<dns_rdata_t> rdatas(dns_rdataset_count(&stored));
        dns_rdatalist_t list;
        dns_rdatalist_init(&list);
        list.rdclass = stored.rdclass;
        list.type = stored.type;
        list.ttl = stored.ttl;
        size_t i = 0;
        for (omu_result_t r = dns_rdataset_first(&stored); r == OMU_R_SUCCESS;
             r = dns_rdataset_next(&stored), i++) {
            dns_rdata_init(&rdatas[i]);
            dns_rdataset_current(&stored, &rdatas[i]);
            OMU_LIST_APPEND(list.rdata, &rdatas[i], link);
        }
        dns_rdataset_t listed;
        dns_rdataset_init(&listed);
        ASSERT_EQ(dns_rdatalist_tordataset(&list, &listed), OMU_R_SUCCESS);
        listed.attributes |= DNS_RDATASETATTR_FIXEDORDER;
        stored.attributes |= DNS_RDATASETATTR_FIXEDORDER;

        Written want = write(mem.mctx, &listed, owner.name, 512, false);
        Written got = write(mem.mctx, &stored, owner.name, 512, false);
        ASSERT_EQ(want.result, OMU_R_SUCCESS);
        EXPECT_EQ(got.result, OMU_R_SUCCESS);
        EXPECT_EQ(got.bytes, want.bytes);
        EXPECT_EQ(got.count, 5 + rdatas.size());
        EXPECT_EQ(got.entries_after, want.entries_after);

        // One byte short of the whole set.
        unsigned int tight = static_cast<unsigned int>(want.bytes.size()) - 1;
        for (bool partial : {false, true}) {
            Written w = write(mem.mctx, &stored, owner.name, tight, partial);
            EXPECT_EQ(w.result, OMU_R_NOSPACE) << partial;
            if (rdatas.size() == 1) {
                EXPECT_EQ(w.bytes.size(), 9u) << partial;  // "example." alone
                EXPECT_EQ(w.entries_after, w.entries_before) << partial;
            }
            EXPECT_EQ(w.count, partial ? 5u + (rdatas.size() - 1) : 0u) << partial;
        }
        dns_rdataset_disassociate(&listed);
        dns_rdataset_disassociate(&stored);
    }
}

namespace {

int key_of_last_byte(const dns_rdata_t *rdata, const void *) {
    return -static_cast<int>(rdata->data[rdata->length - 1]);
}

}  // namespace

// A stored set of one record is written straight from its stored bytes:
// it comes out as the name and record-data writers write the record the
// cursor gives, with the same result and table, in every room from none
// to enough, kept or cut short, after names that its own names point at.
TEST_F(ZoneFind, StoredSetsOfOneRecordWriteAsTheRecordDataWriter) {
    Zone z(mem.mctx, "example.");
    dns_dbversion_t *ver = nullptr;
    ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
    struct {
        const char *owner, *type, *rdata;
    } sets[] = {
        {"alias.example.", "CNAME", "www.example."},
        {"example.", "NS", "ns1.example."},
        {"p.example.", "PTR", "host.other."},
        {"example.", "SOA", "ns1.example. hostmaster.example. 1 3600 600 604800 300"},
        {"m.example.", "MX", "10 mail.example."},
        {"a.example.", "A", "192.0.2.1"},
    };
    for (auto &s : sets)
        ASSERT_EQ(put(z, mem.mctx, ver, s.owner, s.type, 300, {s.rdata}), OMU_R_SUCCESS) << s.owner;
    dns_db_closeversion(z.db, &ver, OMU_TRUE);
    for (auto &s : sets) {
        Name owner(s.owner);
        Name found;
        dns_rdataset_t stored;
        dns_rdataset_init(&stored);
        ASSERT_EQ(dns_db_find(z.db, owner.name, nullptr, typenum(s.type), 0, 0, nullptr,
                              found.name, &stored, nullptr),
                  OMU_R_SUCCESS);
        ASSERT_EQ(dns_rdataset_count(&stored), 1u);
        for (unsigned int size = 12; size <= 120; size++) {
            for (bool partial : {false, true}) {
                SCOPED_TRACE(std::string(s.owner) + " " + s.type + ", room " +
                             std::to_string(size) + (partial ? ", partial" : ""));
                std::string out[2];
                for (int reference = 0; reference < 2; reference++) {
                    std::vector<unsigned char> buf(size, 0xee);
                    omu_buffer_t target;
                    omu_buffer_init(&target, buf.data(), size);
                    dns_compress_t cctx;
                    EXPECT_EQ(dns_compress_init(&cctx, -1, mem.mctx), OMU_R_SUCCESS);
                    dns_compress_setmethods(&cctx, DNS_COMPRESS_GLOBAL14);
                    Name apex("example.");
                    omu_result_t r = dns_name_towire(apex.name, &cctx, &target);
                    const unsigned int start = omu_buffer_usedlength(&target);
                    unsigned int count = 3;
                    if (r == OMU_R_SUCCESS && !reference) {
                        r = partial ? dns_rdataset_towirepartial(&stored, owner.name, &cctx,
                                                                 &target, nullptr, nullptr, 0,
                                                                 &count, nullptr)
                                    : dns_rdataset_towire(&stored, owner.name, &cctx, &target, 0,
                                                          &count);
                    } else if (r == OMU_R_SUCCESS) {
                        EXPECT_EQ(dns_rdataset_first(&stored), OMU_R_SUCCESS);
                        dns_rdata_t rd = DNS_RDATA_INIT;
                        dns_rdataset_current(&stored, &rd);
                        dns_compress_setmethods(&cctx, DNS_COMPRESS_GLOBAL14);
                        r = dns_name_towire(owner.name, &cctx, &target);
                        if (r == OMU_R_SUCCESS && omu_buffer_availablelength(&target) < 10)
                            r = OMU_R_NOSPACE;
                        if (r == OMU_R_SUCCESS) {
                            omu_buffer_putuint16(&target, stored.type);
                            omu_buffer_putuint16(&target, stored.rdclass);
                            omu_buffer_putuint32(&target, stored.ttl);
                            const unsigned int lenpos = omu_buffer_usedlength(&target);
                            omu_buffer_add(&target, 2);
                            r = dns_rdata_towire(&rd, &cctx, &target);
                            const unsigned int len = omu_buffer_usedlength(&target) - lenpos - 2;
                            buf[lenpos] = static_cast<unsigned char>(len >> 8);
                            buf[lenpos + 1] = static_cast<unsigned char>(len);
                        }
                        if (r == OMU_R_SUCCESS) {
                            count++;
                        } else {
                            dns_compress_rollback(&cctx, static_cast<omu_uint16_t>(start));
                            target.used = start;
                            std::fill(buf.begin() + start, buf.end(), 0xee);
                            if (!partial) count = 0;
                        }
                    }
                    out[reference] = std::string(dns_result_totext(r)) + " count " +
                                     std::to_string(count) + " table " +
                                     std::to_string(cctx.count) + " bytes " +
                                     std::string(buf.begin(), buf.begin() + target.used);
                    dns_compress_invalidate(&cctx);
                }
                EXPECT_EQ(out[0], out[1]);
            }
        }
        dns_rdataset_disassociate(&stored);
    }
}

// A stored set of several records is written from its records read in place
// rather than through the cursor calls: the same sets, written behind a
// copy of the database's methods (which the writer does not know, so it
// takes the cursor calls), give the same bytes, results, counts and table
// entries, from every rotation start, in fixed and in keyed order, in load
// order and in stored order, in every room from the name before the set to
// the whole set, whole-set and partial, with the owner left to the writer
// and (at the apex) told as the pointer the table holds; and the set's
// cursor is left where the calls leave it.
TEST_F(ZoneFind, StoredSetsReadInPlaceWriteAsTheCursorCalls) {
    Zone z(mem.mctx, "example.");
    dns_dbversion_t *ver = nullptr;
    ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
    struct {
        const char *owner, *type;
        std::vector<std::string> rdatas;
    } sets[] = {
        {"example.", "NS", {"a.example.", "b.example.", "ns.other."}},
        {"a.example.", "A", {"192.0.2.1", "192.0.2.2"}},
        {"m.example.", "MX", {"10 a.example.", "20 b.example.", "30 m.example.", "5 x.y."}},
        {"t.example.", "TXT", {"\"one\"", "\"two\"", "\"three\"", "\"four\"", "\"five\""}},
    };
    for (auto &s : sets)
        ASSERT_EQ(put(z, mem.mctx, ver, s.owner, s.type, 300, s.rdatas), OMU_R_SUCCESS) << s.owner;
    dns_db_closeversion(z.db, &ver, OMU_TRUE);

    for (auto &s : sets) {
        Name owner(s.owner);
        Name found;
        dns_rdataset_t stored;
        dns_rdataset_init(&stored);
        ASSERT_EQ(dns_db_find(z.db, owner.name, nullptr, typenum(s.type), 0, 0, nullptr,
                              found.name, &stored, nullptr),
                  OMU_R_SUCCESS);
        const unsigned int n = dns_rdataset_count(&stored);
        ASSERT_EQ(n, s.rdatas.size());
        dns_rdatasetmethods_t copied = *stored.methods;
        for (unsigned int start = 0; start < n; start++) {
            for (int how = 0; how < 3; how++) {  // cyclic, fixed, keyed
                for (bool loadorder : {false, true}) {
                    // Told the owner's pointer: only the apex's, which the
                    // table holds whole at offset 0.
                    for (bool told : {false, true}) {
                        if (told && std::string(s.owner) != "example.") continue;
                        SCOPED_TRACE(std::string(s.owner) + " " + s.type + ", start " +
                                     std::to_string(start) + ", order " + std::to_string(how) +
                                     (loadorder ? ", load order" : "") +
                                     (told ? ", owner's pointer told" : ""));
                        auto prepare = [&](dns_rdataset_t *rds) {
                            rds->count = start;
                            rds->attributes &= ~(DNS_RDATASETATTR_FIXEDORDER |
                                                 DNS_RDATASETATTR_LOADORDER);
                            if (how != 0) rds->attributes |= DNS_RDATASETATTR_FIXEDORDER;
                            if (loadorder) rds->attributes |= DNS_RDATASETATTR_LOADORDER;
                        };
                        // The cursor calls' copy: the same set behind other methods.
                        dns_rdataset_t viacalls = stored;
                        viacalls.methods = &copied;
                        prepare(&viacalls);
                        prepare(&stored);
                        auto render = [&](dns_rdataset_t *rds, unsigned int size, bool partial) {
                            Written w{};
                            std::vector<unsigned char> buf(size, 0xee);
                            omu_buffer_t target;
                            omu_buffer_init(&target, buf.data(), size);
                            dns_compress_t cctx;
                            EXPECT_EQ(dns_compress_init(&cctx, -1, mem.mctx), OMU_R_SUCCESS);
                            dns_compress_setmethods(&cctx, DNS_COMPRESS_GLOBAL14);
                            Name apex("example.");
                            EXPECT_EQ(dns_name_towire(apex.name, &cctx, &target), OMU_R_SUCCESS);
                            w.count = 5;
                            auto order = how == 2 ? key_of_last_byte : nullptr;
                            const void *arg = how == 2 ? &cctx : nullptr;
                            if (partial) {
                                w.result =
                                    dns_rdataset_towirepartial(rds, owner.name, &cctx, &target,
                                                               order, arg, 0, &w.count, nullptr);
                            } else if (told) {
                                w.result = dns__rdataset_towireowner(rds, owner.name, &cctx,
                                                                     &target, order, arg, 0,
                                                                     &w.count, 0xc000, cctx.count);
                            } else {
                                w.result = dns_rdataset_towiresorted(
                                    rds, owner.name, &cctx, &target, order, arg, 0, &w.count);
                            }
                            w.entries_after = cctx.count;
                            w.bytes.assign(buf.data(), buf.data() + omu_buffer_usedlength(&target));
                            dns_compress_invalidate(&cctx);
                            return w;
                        };
                        Written whole = render(&viacalls, 512, false);
                        ASSERT_EQ(whole.result, OMU_R_SUCCESS);
                        const unsigned int wholesize =
                            static_cast<unsigned int>(whole.bytes.size());
                        // From the apex alone (9 bytes) to the whole set.
                        for (unsigned int size = 9; size <= wholesize; size++) {
                            for (bool partial : {false, true}) {
                                if (partial && told) continue;
                                SCOPED_TRACE("room " + std::to_string(size) +
                                             (partial ? ", partial" : ""));
                                Written want = render(&viacalls, size, partial);
                                Written got = render(&stored, size, partial);
                                EXPECT_EQ(got.result, want.result);
                                EXPECT_EQ(got.bytes, want.bytes);
                                EXPECT_EQ(got.count, want.count);
                                EXPECT_EQ(got.entries_after, want.entries_after);
                                if (size == wholesize) {
                                    EXPECT_EQ(got.result, OMU_R_SUCCESS);
                                    EXPECT_EQ(got.count, 5 + n);
                                }
                                // Both cursors stand on the same record: the last, with
                                // none after it, once every record was read (reordered, or
                                // all written); in fixed order, the one that did not fit.
                                dns_rdata_t a = DNS_RDATA_INIT, b = DNS_RDATA_INIT;
                                dns_rdataset_current(&stored, &a);
                                dns_rdataset_current(&viacalls, &b);
                                EXPECT_EQ(std::vector<unsigned char>(a.data, a.data + a.length),
                                          std::vector<unsigned char>(b.data, b.data + b.length));
                                const omu_result_t nexta = dns_rdataset_next(&stored);
                                EXPECT_EQ(nexta, dns_rdataset_next(&viacalls));
                                if (how != 1 || got.result == OMU_R_SUCCESS) {
                                    EXPECT_EQ(nexta, OMU_R_NOMORE);
                                }
                            }
                        }
                    }
                }
            }
        }
        dns_rdataset_disassociate(&stored);
    }
}
