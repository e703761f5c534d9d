// Record sets handed to the tree database's load without an rdataset in
// between (raw sets in their wire form, their slabs laid out from the
// file's bytes; sets of one record read from text as that record), against
// the same files loaded through a hook that is not the database's own
// (which is given every set as an rdataset): the same database, the same
// refusals.
#include <dns/callbacks.h>
#include <dns/db.h>
#include <dns/master.h>
#include <dns/rbtdb.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "db/db_p.h"
#include "db/rbt_p.h"
#include "db/rbtdb_p.h"
#include "rbtdb_testutil.h"

namespace {

using namespace rbtdbtest;
using dns__rbtdb::rbtdb;
using bytes = std::vector<unsigned char>;

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What a load reported and gave back.
struct loaded {
    omu_result_t result = OMU_R_SUCCESS;
    std::vector<std::string> errors;
    std::string dump;  // the database's text dump
    unsigned int nodes = 0, nsecnodes = 0, nsec3nodes = 0;
    std::string signing;  // the first set due for re-signing and when
};

void collect_error(dns_rdatacallbacks_t *callbacks, const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    static_cast<std::vector<std::string> *>(callbacks->error_private)->push_back(buf);
}

class RbtdbLoadWire : public ::testing::Test {
   protected:
    Mem mem;
    Scratch dir{"rbtdb_loadwire"};

    // Loads the file into a new zone "example." through the database's own
    // hook or through the forwarding one (rdatasets).
    loaded load(const std::string &file, bool own, unsigned int options = 0,
                dns_masterformat_t format = dns_masterformat_raw) {
        loaded out;
        Zone z(mem.mctx, "example.", "");
        dns_rdatacallbacks_t callbacks;
        dns_rdatacallbacks_init(&callbacks);
        callbacks.error = collect_error;
        callbacks.error_private = &out.errors;
        dns_dbload_t *dbload = nullptr;
        forward fw{nullptr, nullptr};
        EXPECT_EQ(dns_db_beginload(z.db, &fw.add, &dbload), OMU_R_SUCCESS);
        fw.add_private = dbload;
        if (own) {
            callbacks.add = fw.add;
            callbacks.add_private = dbload;
        } else {
            callbacks.add = forward_add;
            callbacks.add_private = &fw;
        }
        Name origin("example.");
        out.result = dns_master_loadfile3(file.c_str(), origin.name, origin.name, 1, options,
                                          3600, &callbacks, mem.mctx, format);
        EXPECT_EQ(dns_db_endload(z.db, &dbload), OMU_R_SUCCESS);
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        Name signer;
        if (dns_db_getsigningtime(z.db, &rds, signer.name) == OMU_R_SUCCESS) {
            out.signing = text(signer.name) + " " + std::to_string(rds.covers) + " " +
                          std::to_string(rds.resign);
            dns_rdataset_disassociate(&rds);
        }
        const std::string dumpfile = dir.path + "/dump.zone";
        EXPECT_EQ(dns_db_dump2(z.db, nullptr, dumpfile.c_str(), dns_masterformat_text),
                  OMU_R_SUCCESS);
        out.dump = slurp(dumpfile);
        rbtdb *r = reinterpret_cast<rbtdb *>(z.db);
        out.nodes = dns_rbt_nodecount(r->tree);
        out.nsecnodes = dns_rbt_nodecount(r->nsec);
        out.nsec3nodes = dns_rbt_nodecount(r->nsec3);
        return out;
    }

    void expect_same(const std::string &file, unsigned int options = 0,
                     dns_masterformat_t format = dns_masterformat_raw) {
        loaded wire = load(file, true, options, format);
        loaded rdatasets = load(file, false, options, format);
        EXPECT_EQ(wire.result, rdatasets.result);
        EXPECT_EQ(wire.errors, rdatasets.errors);
        EXPECT_EQ(wire.dump, rdatasets.dump);
        EXPECT_EQ(wire.nodes, rdatasets.nodes);
        EXPECT_EQ(wire.nsecnodes, rdatasets.nsecnodes);
        EXPECT_EQ(wire.nsec3nodes, rdatasets.nsec3nodes);
        EXPECT_EQ(wire.signing, rdatasets.signing);
    }
};

const char *const SIG = "20300101000000 20200101000000 12345 example. "
                        "dGhpcyBpcyBub3QgYSByZWFsIHNpZ25hdHVyZSBidXQgaXQgd2lsbCBkbw==";

// A zone of many types and of many sets per owner, multi-record sets,
// wildcards, a delegation with glue, empty non-terminals, NSEC and NSEC3
// with their signatures, and owners in mixed case.
std::string mixedzone() {
    std::string z = "$ORIGIN example.\n$TTL 3600\n"
                    "@ SOA ns1 hostmaster 1 7200 3600 1209600 300\n"
                    "  NS ns1\n  NS ns2\n"
                    "  MX 10 mail\n  MX 20 mail2\n  MX 5 mail3\n"
                    "  NSEC a A NS SOA MX RRSIG NSEC\n";
    z += std::string("  RRSIG SOA 8 1 3600 ") + SIG + "\n";
    z += std::string("  RRSIG NS 8 1 3600 ") + SIG + "\n";
    z += "ns1 A 192.0.2.1\nns2 A 192.0.2.2\n  AAAA 2001:db8::2\n";
    z += "a A 10.0.0.3\n  A 10.0.0.1\n  A 10.0.0.2\n  AAAA 2001:db8::1\n"
         "  TXT \"one\" \"two\"\n  TXT \"three\"\n"
         "  SRV 0 5 5060 sip.a\n  HINFO \"cpu\" \"os\"\n"
         "  NSEC Mixed A AAAA TXT SRV HINFO RRSIG NSEC\n";
    z += std::string("  RRSIG A 8 2 3600 ") + SIG + "\n";
    z += std::string("  RRSIG TXT 8 2 3600 ") + SIG + "\n";
    z += "Mixed A 10.0.0.4\nmixed MX 10 a\nMIXED TXT \"y\"\n";
    z += "*.w A 10.0.0.5\n*.w TXT \"wild\"\n*.sub.w MX 5 a\nx.*.w2 A 10.0.0.7\n";
    z += "www CNAME a\n";
    z += "d NS ns.d\n  NS ns2.d\n"
         "  DS 12345 8 2 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF\n"
         "ns.d A 10.1.0.1\nns2.d AAAA 2001:db8::3\n";
    z += "x.y.ent A 10.0.0.6\nq.r.s.deep TXT \"deep\"\n";
    z += "2T7B4G4VSA5SMI47K61MV5BV1A22BOJR NSEC3 1 0 10 AABBCCDD "
         "2T7B4G4VSA5SMI47K61MV5BV1A22BOJS A RRSIG\n";
    z += std::string("2T7B4G4VSA5SMI47K61MV5BV1A22BOJR RRSIG NSEC3 8 2 3600 ") + SIG + "\n";
    z += "big A 10.2.0.1\n";
    for (int i = 2; i < 120; i++) z += "  A 10.2." + std::to_string(i / 100) + "." +
                                        std::to_string(i % 100) + "\n";
    return z;
}

TEST_F(RbtdbLoadWire, RawZoneLoadsAsThroughRdatasets) {
    const std::string text = dir.path + "/mixed.zone", raw = dir.path + "/mixed.raw";
    std::ofstream(text) << mixedzone();
    {
        Zone z(mem.mctx, "example.", "");
        ASSERT_EQ(dns_db_load(z.db, text.c_str()), OMU_R_SUCCESS);
        ASSERT_EQ(dns_db_dump2(z.db, nullptr, raw.c_str(), dns_masterformat_raw), OMU_R_SUCCESS);
    }
    loaded wire = load(raw, true);
    ASSERT_EQ(wire.result, OMU_R_SUCCESS);
    EXPECT_TRUE(wire.errors.empty());
    // Spot checks that the dump is the zone's, then the comparison.
    EXPECT_NE(wire.dump.find("10.0.0.3"), std::string::npos);
    EXPECT_NE(wire.dump.find("\"one\" \"two\""), std::string::npos);
    EXPECT_NE(wire.dump.find("10.2.1.19"), std::string::npos);
    EXPECT_EQ(wire.nsec3nodes, 1u);
    EXPECT_EQ(wire.nsecnodes, 2u);
    expect_same(raw);
    expect_same(raw, DNS_MASTER_RESIGN);
}

TEST_F(RbtdbLoadWire, TextZoneLoadsAsThroughRdatasets) {
    const std::string text = dir.path + "/mixed.zone";
    std::ofstream(text) << mixedzone();
    loaded own = load(text, true, 0, dns_masterformat_text);
    ASSERT_EQ(own.result, OMU_R_SUCCESS);
    EXPECT_NE(own.dump.find("10.0.0.7"), std::string::npos);
    expect_same(text, 0, dns_masterformat_text);
    expect_same(text, DNS_MASTER_RESIGN, dns_masterformat_text);
    // Every signature expires at 20300101000000 (1893456000): re-signed an
    // interval before.
    const std::string signing =
        load(text, true, DNS_MASTER_RESIGN, dns_masterformat_text).signing;
    EXPECT_NE(signing.find(" 1893452400"), std::string::npos) << signing;
}

// Sets of one record that the database refuses, read from text, each in
// a zone of its own and with many errors allowed: the same reports and the
// same database either way.
TEST_F(RbtdbLoadWire, TextRecordsRefusedAsThroughRdatasets) {
    const char *tails[] = {
        "www SOA ns1 hostmaster 2 7200 3600 1209600 300\nwww A 10.0.0.1\n",
        "*.w NS ns1\n*.w A 10.0.0.1\n",
        "*.w A 10.0.0.1\n*.w NS ns1\n",
        "c CNAME a\nc A 10.0.0.1\n",
        "c A 10.0.0.1\nc CNAME a\n",
        "x A 10.0.0.1\nx A 10.0.0.1\nx A 10.0.0.2\n",
        "2T7B4G4VSA5SMI47K61MV5BV1A22BOJR A 10.0.0.1\n",
    };
    for (const char *tail : tails) {
        SCOPED_TRACE(tail);
        const std::string file = dir.path + "/refused.zone";
        std::ofstream(file) << std::string("$ORIGIN example.\n$TTL 3600\n"
                                           "@ SOA ns1 hostmaster 1 7200 3600 1209600 300\n"
                                           "  NS ns1\nns1 A 192.0.2.1\n") +
                                   tail;
        expect_same(file, 0, dns_masterformat_text);
        expect_same(file, DNS_MASTER_MANYERRORS, dns_masterformat_text);
    }
}

// A raw set by hand (class IN, TTL 60).
bytes rawset(const bytes &owner, unsigned int type, const std::vector<bytes> &records,
             unsigned int covers = 0) {
    bytes b(4, 0);
    auto put16 = [&](unsigned int v) {
        b.push_back(static_cast<unsigned char>(v >> 8));
        b.push_back(static_cast<unsigned char>(v));
    };
    put16(1);
    put16(type);
    put16(covers);
    put16(0);
    put16(60);
    put16(0);
    put16(static_cast<unsigned int>(records.size()));
    put16(static_cast<unsigned int>(owner.size()));
    b.insert(b.end(), owner.begin(), owner.end());
    for (const bytes &r : records) {
        put16(static_cast<unsigned int>(r.size()));
        b.insert(b.end(), r.begin(), r.end());
    }
    const size_t n = b.size();
    for (int i = 0; i < 4; i++) b[i] = static_cast<unsigned char>(n >> (24 - 8 * i));
    return b;
}

const bytes APEX = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
const bytes HOST = {1, 'h', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
const bytes WILD = {1, '*', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
const bytes SOA = {2,   'n', 's', 0,   2, 'h', 'm', 0, 0, 0, 0, 1, 0, 0, 0x1c, 0x20,
                   0,   0,   0x0e, 0x10, 0, 0x12, 0x75, 0, 0, 0, 1, 0x2c};

// Sets the layout cannot take as they stand (records out of order,
// repeated, several of a singleton type) and sets the database refuses,
// each in a file of its own and with many errors allowed: the same
// database and the same reports either way.
TEST_F(RbtdbLoadWire, SetsTheLayoutDoesNotTakeLoadAsThroughRdatasets) {
    const bytes head = {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0};
    const bytes soa = rawset(APEX, 6, {SOA});
    struct kase {
        const char *what;
        std::vector<bytes> sets;
    } cases[] = {
        {"out of order", {soa, rawset(HOST, 1, {{10, 0, 0, 3}, {10, 0, 0, 1}, {10, 0, 0, 2}})}},
        {"repeated", {soa, rawset(HOST, 1, {{10, 0, 0, 1}, {10, 0, 0, 1}, {10, 0, 0, 2}})}},
        {"in order", {soa, rawset(HOST, 1, {{10, 0, 0, 1}, {10, 0, 0, 2}, {10, 0, 0, 3}})}},
        {"two of a singleton", {soa, rawset(HOST, 5, {{1, 'a', 0}, {1, 'b', 0}})}},
        {"one of a singleton", {soa, rawset(HOST, 5, {{1, 'a', 0}})}},
        {"SOA below the apex", {soa, rawset(HOST, 6, {SOA}), rawset(HOST, 1, {{10, 0, 0, 1}})}},
        {"NS at a wildcard", {soa, rawset(WILD, 1, {{10, 0, 0, 1}}), rawset(WILD, 2, {{0}})}},
        {"same set twice, merged", {soa, rawset(HOST, 1, {{10, 0, 0, 2}}),
                                    rawset(HOST, 1, {{10, 0, 0, 1}, {10, 0, 0, 3}})}},
    };
    for (const kase &c : cases) {
        SCOPED_TRACE(c.what);
        bytes file = head;
        for (const bytes &s : c.sets) file.insert(file.end(), s.begin(), s.end());
        const std::string path = dir.path + "/case.raw";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(file.data()),
                   static_cast<std::streamsize>(file.size()));
        expect_same(path);
        expect_same(path, DNS_MASTER_MANYERRORS);
    }
}

// Only the tree database's own load hook takes a set in wire form; a set
// it does not take is given back with the database unchanged.
TEST_F(RbtdbLoadWire, OnlyTheDatabasesOwnLoadTakesWireSets) {
    Zone z(mem.mctx, "example.", "");
    dns_addrdatasetfunc_t add = nullptr;
    dns_dbload_t *dbload = nullptr;
    ASSERT_EQ(dns_db_beginload(z.db, &add, &dbload), OMU_R_SUCCESS);
    Name host("h.example.");
    const bytes sorted = {0, 4, 10, 0, 0, 1, 0, 4, 10, 0, 0, 2};
    const bytes unsorted = {0, 4, 10, 0, 0, 2, 0, 4, 10, 0, 0, 1};
    dns__wireset set = {1, 1, 0, 60, 2, sorted.data(), sorted.size()};
    forward fw{add, dbload};
    EXPECT_EQ(dns__rbtdb_loadwire(forward_add, &fw, host.name, &set), OMU_R_NOTIMPLEMENTED);
    rbtdb *r = reinterpret_cast<rbtdb *>(z.db);
    const unsigned int before = dns_rbt_nodecount(r->tree);
    set.records = unsorted.data();
    EXPECT_EQ(dns__rbtdb_loadwire(add, dbload, host.name, &set), OMU_R_NOTIMPLEMENTED);
    EXPECT_EQ(dns_rbt_nodecount(r->tree), before);
    set.records = sorted.data();
    EXPECT_EQ(dns__rbtdb_loadwire(add, dbload, host.name, &set), OMU_R_SUCCESS);
    EXPECT_EQ(dns_rbt_nodecount(r->tree), before + 1);
    ASSERT_EQ(dns_db_endload(z.db, &dbload), OMU_R_SUCCESS);

    Name found;
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    ASSERT_EQ(dns_db_find(z.db, host.name, nullptr, 1, 0, 0, nullptr, found.name, &rds, nullptr),
              OMU_R_SUCCESS);
    EXPECT_EQ(records(&rds), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(rds.ttl, 60u);
    dns_rdataset_disassociate(&rds);
}

}  // namespace
