// Driver of the NSEC/NSEC3 system tests: hashes names for comparison with
// peer tools, and chains (and optionally signs) a zone file so that peers
// can check the result. Skipped unless TARN_NSEC_DRIVER names a mode:
//   hash   TARN_NSEC_IN lines "name salt|- iterations" -> TARN_NSEC_OUT
//          lines of the hashed owner (under the root)
//   nsec3  TARN_NSEC_IN zone file of origin TARN_NSEC_ORIGIN, chain
//          parameters TARN_NSEC_PARAMS "flags iterations salt|-", names
//          added in the order of seed TARN_NSEC_SEED, then some removed and
//          added back; the zone is written to TARN_NSEC_OUT
//   nsec   the same zone with an NSEC chain
// With TARN_NSEC_SIGN set, an RSASHA256 key is made and every
// authoritative rdataset signed with it.
#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/diff.h>
#include <dns/dnssec.h>
#include <dns/nsec.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dst/dst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "nsec_testutil.h"

namespace {

using nsectest::Mem;
using nsectest::Name;
using nsectest::Zone;

// Turns environment variables into one run of the NSEC/NSEC3 code and leaves the outcome in a file
// that other tools can read. Run picks the job: hash_mode works entry by entry without a database,
// while chain_mode loads a zone and does its work in one new version of it. chained_names decides
// which names belong in the chain, for the chain building and again for sign_all. Signing has to
// follow the chain, since the NSEC or NSEC3 records need signatures too. write_zone then reads the
// same open version, which is closed without a commit, so the text file is what remains.
std::string env(const char *name) {
    const char *v = getenv(name);
    return v == nullptr ? "" : v;
}

// A lone "-" is the zone file notation for no salt and gives an empty vector. Otherwise two digits
// make one byte, so "beef" becomes 0xbe 0xef. A pair that does not start with a hex digit makes
// stoul throw.
std::vector<unsigned char> unhex(const std::string &h) {
    std::vector<unsigned char> out;
    if (h == "-") return out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}

void hash_mode() {
    std::ifstream in(env("TARN_NSEC_IN"));
    std::ofstream out(env("TARN_NSEC_OUT"));
    std::string name, salt;
    unsigned int iterations;
    // Fields are split at white space, and the loop ends at the end of the input or at the first
    // entry whose three fields cannot be read.
    while (in >> name >> salt >> iterations) {
        std::vector<unsigned char> s = unhex(salt);
        Name n(name);
        dns_fixedname_t f;
        // With the root as origin the hashed label stands alone before the final dot, so peers'
        // output can be compared without a zone name. The two null pointers decline the raw digest
        // and its length.
        ASSERT_EQ(dns_nsec3_hashname(&f, nullptr, nullptr, n.name, dns_rootname, dns_hash_sha1,
                                     iterations, s.data(), s.size()),
                  OMU_R_SUCCESS);
        out << rbtdbtest::text(dns_fixedname_name(&f)) << "\n";
    }
}

// The name is kept as text, so an entry does not depend on the iterator or node it came from and
// can be shuffled and copied freely. Users parse it again through Name.
struct Entry {
    std::string name;
    bool unsecure;  // a delegation without DS
};

// The names a signer chains: everything at or above the zone cuts, with
// the glue and occluded data below them left out.
std::vector<Entry> chained_names(dns_db_t *db, dns_dbversion_t *ver) {
    std::vector<Entry> out;
    dns_dbiterator_t *it = nullptr;
    // Leaving out the NSEC3 name space keeps hashed owners from being chained as if they were
    // names of the zone. The checks here are EXPECT, because ASSERT returns without a value and
    // this function returns a vector.
    EXPECT_EQ(dns_db_createiterator(db, DNS_DB_NONSEC3, &it), OMU_R_SUCCESS);
    dns_fixedname_t fcut;
    dns_name_t *cut = dns_fixedname_initname(&fcut);
    // Until the first delegation is seen, cut holds no usable name, hence the flag. Remembering
    // one cut is enough as long as the iterator yields a parent directly before the names below
    // it, as DNSSEC order does.
    bool havecut = false;
    for (omu_result_t r = dns_dbiterator_first(it); r == OMU_R_SUCCESS;
         r = dns_dbiterator_next(it)) {
        dns_fixedname_t f;
        dns_name_t *name = dns_fixedname_initname(&f);
        dns_dbnode_t *node = nullptr;
        EXPECT_EQ(dns_dbiterator_current(it, &node, name), OMU_R_SUCCESS);
        // Pausing makes the iterator give up its database locks before the node's rdatasets are
        // read.
        EXPECT_EQ(dns_dbiterator_pause(it), OMU_R_SUCCESS);
        // A name counts as a subdomain of itself, so the equality test keeps the cut in the chain.
        // With the cut at a.example, ns1.a.example is below it and a.example is not.
        bool below = havecut && dns_name_issubdomain(name, cut) && !dns_name_equal(name, cut);
        dns_rdataset_t rs;
        dns_rdataset_init(&rs);
        bool hasdata = false, ns = false, ds = false;
        dns_rdatasetiter_t *rit = nullptr;
        EXPECT_EQ(dns_db_allrdatasets(db, node, ver, 0, &rit), OMU_R_SUCCESS);
        for (omu_result_t x = dns_rdatasetiter_first(rit); x == OMU_R_SUCCESS;
             x = dns_rdatasetiter_next(rit)) {
            dns_rdatasetiter_current(rit, &rs);
            hasdata = true;
            ns |= rs.type == dns_rdatatype_ns;
            ds |= rs.type == dns_rdatatype_ds;
            dns_rdataset_disassociate(&rs);
        }
        dns_rdatasetiter_destroy(&rit);
        dns_db_detachnode(db, &node);
        // Nodes without data in this version are left out, as they are no names of the zone. Empty
        // non-terminals need no entry for NSEC3, because dns_nsec3_addnsec3 creates their records
        // while adding the names below them.
        if (below || !hasdata) continue;
        bool apex = dns_name_equal(name, dns_db_origin(db));
        // The apex has NS records too but is no delegation; taking it for a cut would drop the
        // rest of the zone. Names below a cut were passed over above, so an NS set among the glue
        // cannot replace the cut.
        if (ns && !apex) {
            EXPECT_EQ(dns_name_copy(name, cut, nullptr), OMU_R_SUCCESS);
            havecut = true;
        }
        // NS without DS below the apex makes the entry insecure: c.example with NS alone gives
        // true, a.example with NS and DS gives false.
        out.push_back({rbtdbtest::text(name), ns && !apex && !ds});
    }
    dns_dbiterator_destroy(&it);
    return out;
}

// Adds one RRSIG set for each type to be signed at each owner, all made with the one key. The
// owners are gathered as text before any signature is added, so no walk over the zone is open
// while it changes. A failed ASSERT leaves only this function; the caller goes on, with the test
// marked as failed.
void sign_all(dns_db_t *db, dns_dbversion_t *ver, omu_mem_t *mctx, dst_key_t *key,
              dns_rdataclass_t rdclass) {
    // Which names are signed: every chained name, and every NSEC3 owner.
    std::vector<std::pair<std::string, bool>> owners;  // name, in NSEC3 space
    for (const Entry &e : chained_names(db, ver)) owners.emplace_back(e.name, false);
    // The owner is the first field of the record's text, up to the first space.
    for (const std::string &r : nsectest::records_of(db, ver, dns_rdatatype_nsec3))
        owners.emplace_back(r.substr(0, r.find(' ')), true);
    // Several NSEC3 records at one owner would list it repeatedly. unique drops only equal
    // neighbours, so this relies on the records of one owner standing together. The flag is part
    // of the comparison.
    owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
    // Starting an hour in the past lets a validator whose clock runs somewhat behind accept the
    // signatures. They expire 30 * 86400 = 2592000 seconds after that start.
    omu_stdtime_t inception = static_cast<omu_stdtime_t>(time(nullptr) - 3600);
    omu_stdtime_t expire = inception + 30 * 86400;
    for (auto &[owner, nsec3space] : owners) {
        Name n(owner);
        dns_dbnode_t *node = nullptr;
        // NSEC3 owners live in a tree of their own, where dns_db_findnode would not find them. The
        // false argument means that a missing node is an error and is not created.
        ASSERT_EQ(nsec3space ? dns_db_findnsec3node(db, n.name, false, &node)
                             : dns_db_findnode(db, n.name, false, &node),
                  OMU_R_SUCCESS);
        bool apex = dns_name_equal(n.name, dns_db_origin(db));
        // Types are collected first and signed in a second loop, so that no RRSIG set is added to
        // the node while its iterator is open. Existing RRSIG sets are left out, since signatures
        // are not themselves signed.
        std::vector<dns_rdatatype_t> types;
        bool delegation = false;
        dns_rdatasetiter_t *rit = nullptr;
        ASSERT_EQ(dns_db_allrdatasets(db, node, ver, 0, &rit), OMU_R_SUCCESS);
        for (omu_result_t x = dns_rdatasetiter_first(rit); x == OMU_R_SUCCESS;
             x = dns_rdatasetiter_next(rit)) {
            dns_rdataset_t rs;
            dns_rdataset_init(&rs);
            dns_rdatasetiter_current(rit, &rs);
            if (rs.type != dns_rdatatype_rrsig) types.push_back(rs.type);
            delegation |= rs.type == dns_rdatatype_ns && !apex;
            dns_rdataset_disassociate(&rs);
        }
        dns_rdatasetiter_destroy(&rit);
        for (dns_rdatatype_t type : types) {
            // At a cut only DS and the chain's own record are the zone's.
            if (delegation && type != dns_rdatatype_ds && type != dns_rdatatype_nsec) continue;
            dns_rdataset_t rs;
            dns_rdataset_init(&rs);
            ASSERT_EQ(dns_db_findrdataset(db, node, ver, type, 0, 0, &rs, nullptr), OMU_R_SUCCESS);
            // sig refers to bytes in buf, and sigset refers to list and so to sig. All of them
            // must stay alive until dns_db_addrdataset has taken the data in.
            std::vector<unsigned char> buf(4096);
            omu_buffer_t b;
            omu_buffer_init(&b, buf.data(), static_cast<unsigned int>(buf.size()));
            dns_rdata_t sig = DNS_RDATA_INIT;
            ASSERT_EQ(dns_dnssec_sign(n.name, &rs, key, &inception, &expire, mctx, &b, &sig),
                      OMU_R_SUCCESS);
            dns_rdatalist_t list;
            dns_rdatalist_init(&list);
            list.rdclass = rdclass;
            list.type = dns_rdatatype_rrsig;
            // The covered type tells the RRSIG sets of one node apart, so the signatures for A and
            // MX are stored side by side. An RRSIG must carry the same TTL as the set it covers.
            list.covers = type;
            list.ttl = rs.ttl;
            OMU_LIST_APPEND(list.rdata, &sig, link);
            dns_rdataset_disassociate(&rs);
            dns_rdataset_t sigset;
            dns_rdataset_init(&sigset);
            ASSERT_EQ(dns_rdatalist_tordataset(&list, &sigset), OMU_R_SUCCESS);
            ASSERT_EQ(dns_db_addrdataset(db, node, ver, 0, &sigset, 0, nullptr), OMU_R_SUCCESS);
            dns_rdataset_disassociate(&sigset);
        }
        dns_db_detachnode(db, &node);
    }
}

// Every record of both name spaces as "owner ttl IN type rdata".
void write_zone(dns_db_t *db, dns_dbversion_t *ver, const std::string &path) {
    std::ofstream out(path);
    // An iterator over one space does not show the other, so two passes are needed; the NSEC3
    // records come out last.
    for (unsigned int space : {DNS_DB_NONSEC3, DNS_DB_NSEC3ONLY}) {
        dns_dbiterator_t *it = nullptr;
        ASSERT_EQ(dns_db_createiterator(db, space, &it), OMU_R_SUCCESS);
        for (omu_result_t r = dns_dbiterator_first(it); r == OMU_R_SUCCESS;
             r = dns_dbiterator_next(it)) {
            dns_fixedname_t f;
            dns_name_t *name = dns_fixedname_initname(&f);
            dns_dbnode_t *node = nullptr;
            ASSERT_EQ(dns_dbiterator_current(it, &node, name), OMU_R_SUCCESS);
            ASSERT_EQ(dns_dbiterator_pause(it), OMU_R_SUCCESS);
            dns_rdatasetiter_t *rit = nullptr;
            ASSERT_EQ(dns_db_allrdatasets(db, node, ver, 0, &rit), OMU_R_SUCCESS);
            for (omu_result_t x = dns_rdatasetiter_first(rit); x == OMU_R_SUCCESS;
                 x = dns_rdatasetiter_next(rit)) {
                dns_rdataset_t rs;
                dns_rdataset_init(&rs);
                dns_rdatasetiter_current(rit, &rs);
                char tbuf[64];
                omu_buffer_t tb;
                // The text written to the buffer has no terminating NUL. Holding back one byte
                // leaves room for it even when the type name fills the rest.
                omu_buffer_init(&tb, tbuf, sizeof(tbuf) - 1);
                ASSERT_EQ(dns_rdatatype_totext(rs.type, &tb), OMU_R_SUCCESS);
                tbuf[omu_buffer_usedlength(&tb)] = '\0';
                for (const std::string &t : rbtdbtest::records(&rs))
                    out << rbtdbtest::text(name) << " " << rs.ttl << " IN " << tbuf << " " << t
                        << "\n";
                dns_rdataset_disassociate(&rs);
            }
            dns_rdatasetiter_destroy(&rit);
            dns_db_detachnode(db, &node);
        }
        dns_dbiterator_destroy(&it);
    }
}

// Loads the zone, adds a key if asked, builds the chain, signs and writes. The parameter chooses
// between a hashed chain added name by name in random order and an NSEC chain laid out in one
// pass.
void chain_mode(bool nsec3) {
    Mem mem;
    Zone zone(mem.mctx, env("TARN_NSEC_ORIGIN"));
    ASSERT_NE(zone.db, nullptr);
    ASSERT_EQ(dns_db_load(zone.db, env("TARN_NSEC_IN").c_str()), OMU_R_SUCCESS);
    dns_dbversion_t *ver = nullptr;
    ASSERT_EQ(dns_db_newversion(zone.db, &ver), OMU_R_SUCCESS);
    const bool sign = !env("TARN_NSEC_SIGN").empty();
    dst_key_t *key = nullptr;
    // The key goes in before the chain is built, so that the apex record lists DNSKEY among its
    // types and sign_all finds the DNSKEY set to sign.
    if (sign) {
        ASSERT_EQ(dst_lib_init(mem.mctx, nullptr, 0), OMU_R_SUCCESS);
        ASSERT_EQ(dst_key_generate(dns_db_origin(zone.db), 8, 1024, 0, 257, 3, 1, mem.mctx, &key),
                  OMU_R_SUCCESS);
        unsigned char kbuf[1024];
        omu_buffer_t kb;
        omu_buffer_init(&kb, kbuf, sizeof(kbuf));
        ASSERT_EQ(dst_key_todns(key, &kb), OMU_R_SUCCESS);
        dns_rdata_t keyrdata = DNS_RDATA_INIT;
        // keyrdata points into kbuf and holds no copy, so the buffer must outlive its use in
        // creating the tuple.
        omu_region_t r = {kbuf, omu_buffer_usedlength(&kb)};
        dns_rdata_fromregion(&keyrdata, 1, dns_rdatatype_dnskey, &r);
        dns_diff_t d;
        dns_diff_init(mem.mctx, &d);
        dns_difftuple_t *t = nullptr;
        ASSERT_EQ(dns_difftuple_create(mem.mctx, DNS_DIFFOP_ADD, dns_db_origin(zone.db), 3600,
                                       &keyrdata, &t),
                  OMU_R_SUCCESS);
        dns_diff_append(&d, &t);
        ASSERT_EQ(dns_diff_apply(&d, zone.db, ver), OMU_R_SUCCESS);
        dns_diff_clear(&d);
    }

    std::vector<Entry> names = chained_names(zone.db, ver);
    // Without a seed the generator starts from 1, so a run can be repeated with the same order of
    // names.
    std::mt19937 rng(static_cast<unsigned int>(
        std::stoul(env("TARN_NSEC_SEED").empty() ? "1" : env("TARN_NSEC_SEED"))));
    // The chain calls change ver themselves and note each change here. The collected tuples are
    // therefore not applied again, only freed at the end.
    dns_diff_t diff;
    dns_diff_init(mem.mctx, &diff);
    if (nsec3) {
        std::istringstream p(env("TARN_NSEC_PARAMS"));
        unsigned int flags, iterations;
        std::string salthex;
        p >> flags >> iterations >> salthex;
        std::vector<unsigned char> salt = unhex(salthex);
        dns_rdata_nsec3param_t param;
        memset(&param, 0, sizeof(param));
        param.common.rdclass = 1;
        param.common.rdtype = dns_rdatatype_nsec3param;
        param.hash = dns_hash_sha1;
        param.flags = static_cast<omu_uint8_t>(flags);
        param.iterations = static_cast<dns_iterations_t>(iterations);
        param.salt_length = static_cast<omu_uint8_t>(salt.size());
        // param borrows the salt's bytes, so the vector has to live as long as param is in use.
        param.salt = salt.data();
        // Insecure delegations come after the first name so that an
        // Opt-Out chain has a record to cover them.
        std::shuffle(names.begin(), names.end(), rng);
        // Swaps the first secure entry to the front: insecure c, secure a, secure b becomes a, c,
        // b. If every entry is insecure, the order stays as shuffled.
        auto first =
            std::find_if(names.begin(), names.end(), [](const Entry &e) { return !e.unsecure; });
        if (first != names.end()) std::iter_swap(names.begin(), first);
        for (const Entry &e : names) {
            Name n(e.name);
            ASSERT_EQ(dns_nsec3_addnsec3(zone.db, ver, n.name, &param, 3600, e.unsecure, &diff),
                      OMU_R_SUCCESS)
                << e.name;
        }
        // Take some names out of the chain and put them back.
        std::vector<Entry> some;
        // Counting from 1 spares the name at the front, which therefore stays chained through all
        // removals. Of the others about one in three is taken out.
        for (size_t i = 1; i < names.size(); i++)
            if (rng() % 3 == 0) some.push_back(names[i]);
        // Only chain records are removed; the data of the names stays in the zone.
        for (const Entry &e : some) {
            Name n(e.name);
            ASSERT_EQ(dns_nsec3_delnsec3(zone.db, ver, n.name, &param, &diff), OMU_R_SUCCESS);
        }
        // A fresh shuffle makes the names return in an order independent of their removal.
        std::shuffle(some.begin(), some.end(), rng);
        for (const Entry &e : some) {
            Name n(e.name);
            ASSERT_EQ(dns_nsec3_addnsec3(zone.db, ver, n.name, &param, 3600, e.unsecure, &diff),
                      OMU_R_SUCCESS);
        }
    } else {
        // The names must still be in the order of the walk, which is why this branch does not
        // shuffle. The index wraps, so three names link 0 to 1, 1 to 2 and 2 to 0, and a single
        // name points to itself.
        for (size_t i = 0; i < names.size(); i++) {
            Name n(names[i].name), next(names[(i + 1) % names.size()].name);
            dns_dbnode_t *node = nullptr;
            ASSERT_EQ(dns_db_findnode(zone.db, n.name, false, &node), OMU_R_SUCCESS);
            ASSERT_EQ(dns_nsec_build(zone.db, ver, node, next.name, 3600), OMU_R_SUCCESS);
            dns_db_detachnode(zone.db, &node);
        }
    }
    dns_diff_clear(&diff);
    if (sign) sign_all(zone.db, ver, mem.mctx, key, 1);
    write_zone(zone.db, ver, env("TARN_NSEC_OUT"));
    dns_db_closeversion(zone.db, &ver, false);
    // The key belongs to the key layer and has to be freed before that layer is shut down.
    if (key != nullptr) dst_key_free(&key);
    if (sign) dst_lib_destroy();
}

// With no mode set the test is reported as skipped, so an ordinary run of the suite needs no input
// files. An unknown mode fails, so that a misspelt one cannot pass for a successful run.
TEST(NsecDriver, Run) {
    std::string mode = env("TARN_NSEC_DRIVER");
    if (mode.empty()) GTEST_SKIP() << "TARN_NSEC_DRIVER not set";
    if (mode == "hash")
        hash_mode();
    else if (mode == "nsec3")
        chain_mode(true);
    else if (mode == "nsec")
        chain_mode(false);
    else
        FAIL() << "unknown mode " << mode;
}

}  // namespace
