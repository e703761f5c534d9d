// Helpers shared by the NSEC, NSEC3 and signing-state tests: a zone
// database filled from record lines, the records of a node or of the whole
// NSEC3 name space as text, and rdata made from text.
#pragma once

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/diff.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/result.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "rbtdb_testutil.h"

namespace nsectest {

using rbtdbtest::Mem;
using rbtdbtest::Name;
using rbtdbtest::Zone;

// Adds "owner TYPE rdata" lines (owners relative to nothing: absolute
// without the final dot is fine), merged into what is there, one rdataset
// per owner and type.
inline void fill(Zone &z, omu_mem_t *mctx, dns_dbversion_t *ver, const std::string &lines,
                 dns_ttl_t ttl = 3600) {
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> sets;
    std::vector<std::pair<std::string, std::string>> order;
    std::istringstream in(lines);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string owner, type, rest;
        if (!(l >> owner >> type)) continue;
        std::getline(l, rest);
        size_t p = rest.find_first_not_of(' ');
        rest = p == std::string::npos ? "" : rest.substr(p);
        auto key = std::make_pair(owner, type);
        if (sets.find(key) == sets.end()) order.push_back(key);
        sets[key].push_back(rest);
    }
    for (auto &key : order)
        ASSERT_EQ(
            rbtdbtest::put(z, mctx, ver, key.first, key.second, ttl, sets[key], DNS_DBADD_MERGE),
            OMU_R_SUCCESS)
            << key.first << " " << key.second;
}

// Removes every rdataset of `owner` in `ver`.
inline void clear_name(Zone &z, dns_dbversion_t *ver, const std::string &owner) {
    Name n(owner);
    dns_dbnode_t *node = nullptr;
    ASSERT_EQ(dns_db_findnode(z.db, n.name, false, &node), OMU_R_SUCCESS);
    std::vector<std::pair<dns_rdatatype_t, dns_rdatatype_t>> types;
    dns_rdatasetiter_t *it = nullptr;
    ASSERT_EQ(dns_db_allrdatasets(z.db, node, ver, 0, &it), OMU_R_SUCCESS);
    for (omu_result_t r = dns_rdatasetiter_first(it); r == OMU_R_SUCCESS;
         r = dns_rdatasetiter_next(it)) {
        dns_rdataset_t rs;
        dns_rdataset_init(&rs);
        dns_rdatasetiter_current(it, &rs);
        types.emplace_back(rs.type, rs.covers);
        dns_rdataset_disassociate(&rs);
    }
    dns_rdatasetiter_destroy(&it);
    for (auto &t : types)
        EXPECT_EQ(dns_db_deleterdataset(z.db, node, ver, t.first, t.second), OMU_R_SUCCESS);
    dns_db_detachnode(z.db, &node);
}

// Record data of `type` made from text, kept in the object.
struct Rdata {
    unsigned char buf[DNS_NAME_MAXWIRE + 9300];
    dns_rdata_t rdata = DNS_RDATA_INIT;
    Rdata(omu_mem_t *mctx, dns_rdatatype_t type, const std::string &text) {
        omu_lex_t *lex = nullptr;
        EXPECT_EQ(omu_lex_create(mctx, 256, &lex), OMU_R_SUCCESS);
        std::string copy = text;
        omu_buffer_t source, target;
        omu_buffer_init(&source, copy.data(), static_cast<unsigned int>(copy.size()));
        omu_buffer_add(&source, static_cast<unsigned int>(copy.size()));
        EXPECT_EQ(omu_lex_openbuffer(lex, &source), OMU_R_SUCCESS);
        omu_buffer_init(&target, buf, sizeof(buf));
        EXPECT_EQ(dns_rdata_fromtext(&rdata, 1, type, lex, dns_rootname, 0, mctx, &target, nullptr),
                  OMU_R_SUCCESS)
            << text;
        omu_lex_destroy(&lex);
    }
    std::string text() { return rbtdbtest::text(&rdata); }
};

// "owner rdata" of every record of `type` in the NSEC3 name space (NSEC3)
// or the main name space (anything else) of `ver`, in DNSSEC order.
inline std::vector<std::string> records_of(dns_db_t *db, dns_dbversion_t *ver,
                                           dns_rdatatype_t type) {
    std::vector<std::string> out;
    dns_dbiterator_t *it = nullptr;
    unsigned int flags = type == dns_rdatatype_nsec3 ? DNS_DB_NSEC3ONLY : DNS_DB_NONSEC3;
    EXPECT_EQ(dns_db_createiterator(db, flags, &it), OMU_R_SUCCESS);
    for (omu_result_t r = dns_dbiterator_first(it); r == OMU_R_SUCCESS;
         r = dns_dbiterator_next(it)) {
        dns_fixedname_t f;
        dns_name_t *name = dns_fixedname_initname(&f);
        dns_dbnode_t *node = nullptr;
        EXPECT_EQ(dns_dbiterator_current(it, &node, name), OMU_R_SUCCESS);
        EXPECT_EQ(dns_dbiterator_pause(it), OMU_R_SUCCESS);
        dns_rdataset_t rs;
        dns_rdataset_init(&rs);
        if (dns_db_findrdataset(db, node, ver, type, 0, 0, &rs, nullptr) == OMU_R_SUCCESS) {
            for (const std::string &t : rbtdbtest::records(&rs))
                out.push_back(rbtdbtest::text(name) + " " + t);
            dns_rdataset_disassociate(&rs);
        }
        dns_db_detachnode(db, &node);
    }
    dns_dbiterator_destroy(&it);
    return out;
}

// The texts of a difference's tuples: "add|del owner ttl rdata".
inline std::vector<std::string> diff_text(dns_diff_t *diff) {
    std::vector<std::string> out;
    for (dns_difftuple_t *t = OMU_LIST_HEAD(diff->tuples); t != nullptr;
         t = OMU_LIST_NEXT(t, link)) {
        out.push_back(std::string(t->op == DNS_DIFFOP_ADD ? "add " : "del ") +
                      rbtdbtest::text(&t->name) + " " + std::to_string(t->ttl) + " " +
                      rbtdbtest::text(&t->rdata));
    }
    return out;
}

}  // namespace nsectest
