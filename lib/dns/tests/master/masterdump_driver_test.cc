// Driver of the zone-dump system test: a zone file is loaded into a tree
// database and dumped again, so the test can hand our dump to independent
// zone readers and to our own loader. Skipped unless TARN_MASTERDUMP_DRIVER
// names the input file.
#include <dns/callbacks.h>
#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/master.h>
#include <dns/masterdump.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/result.h>
#include <gtest/gtest.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <omu/result.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rdata_fixture.h"

namespace {

using rdata_fixture::tohex;

const char *env(const char *name, const char *fallback) {
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

const dns_master_style_t *style_named(const std::string &name) {
    if (name == "default") return &dns_master_style_default;
    if (name == "full") return &dns_master_style_full;
    if (name == "explicitttl") return &dns_master_style_explicitttl;
    if (name == "simple") return &dns_master_style_simple;
    if (name == "debug") return &dns_master_style_debug;
    return nullptr;
}

bool format_named(const std::string &name, dns_masterformat_t *format) {
    if (name == "text") *format = dns_masterformat_text;
    else if (name == "raw") *format = dns_masterformat_raw;
    else return false;
    return true;
}

// Prints one "RR <owner wire, lower case> <ttl> <class> <type> <rdata>"
// line per record of the current version, every byte in hex. Returns the
// first failure of the walk.
omu_result_t print_records(dns_db_t *db, dns_dbversion_t *version) {
    dns_dbiterator_t *it = nullptr;
    omu_result_t result = dns_db_createiterator(db, 0, &it);
    if (result != OMU_R_SUCCESS) return result;
    dns_fixedname_t fname;
    dns_name_t *name = dns_fixedname_initname(&fname);
    for (result = dns_dbiterator_first(it); result == OMU_R_SUCCESS;
         result = dns_dbiterator_next(it)) {
        dns_dbnode_t *node = nullptr;
        result = dns_dbiterator_current(it, &node, name);
        if (result != OMU_R_SUCCESS) break;
        result = dns_name_downcase(name, name, nullptr);
        if (result != OMU_R_SUCCESS) {
            dns_db_detachnode(db, &node);
            break;
        }
        omu_region_t owner;
        dns_name_toregion(name, &owner);
        dns_rdatasetiter_t *rit = nullptr;
        result = dns_db_allrdatasets(db, node, version, 0, &rit);
        if (result == OMU_R_SUCCESS) {
            for (result = dns_rdatasetiter_first(rit); result == OMU_R_SUCCESS;
                 result = dns_rdatasetiter_next(rit)) {
                dns_rdataset_t rds;
                dns_rdataset_init(&rds);
                dns_rdatasetiter_current(rit, &rds);
                for (omu_result_t r = dns_rdataset_first(&rds); r == OMU_R_SUCCESS;
                     r = dns_rdataset_next(&rds)) {
                    dns_rdata_t rdata = DNS_RDATA_INIT;
                    dns_rdataset_current(&rds, &rdata);
                    printf("RR %s %u %u %u %s\n", tohex(owner.base, owner.length).c_str(), rds.ttl,
                           rds.rdclass, rds.type, tohex(rdata.data, rdata.length).c_str());
                }
                dns_rdataset_disassociate(&rds);
            }
            if (result == OMU_R_NOMORE) result = OMU_R_SUCCESS;
            dns_rdatasetiter_destroy(&rit);
        }
        dns_db_detachnode(db, &node);
        if (result != OMU_R_SUCCESS) break;
    }
    if (result == OMU_R_NOMORE) result = OMU_R_SUCCESS;
    dns_dbiterator_destroy(&it);
    return result;
}

// Environment: TARN_MASTERDUMP_DRIVER (input file), TARN_MASTERDUMP_OUT
// (dump written here), TARN_MASTERDUMP_ORIGIN (default "."),
// TARN_MASTERDUMP_STYLE (default, full, explicitttl, simple or debug),
// TARN_MASTERDUMP_INFORMAT and TARN_MASTERDUMP_FORMAT (text or raw).
// Prints "LOAD <result>", the records loaded, "WALK <result>" and
// "DUMP <result>"; load errors go to standard error.
TEST(MasterdumpDriver, LoadAndDump) {
    const char *in = getenv("TARN_MASTERDUMP_DRIVER");
    if (in == nullptr) GTEST_SKIP() << "TARN_MASTERDUMP_DRIVER not set";
    const char *out = getenv("TARN_MASTERDUMP_OUT");
    ASSERT_NE(out, nullptr) << "TARN_MASTERDUMP_OUT not set";
    const dns_master_style_t *style = style_named(env("TARN_MASTERDUMP_STYLE", "default"));
    ASSERT_NE(style, nullptr) << "unknown TARN_MASTERDUMP_STYLE";
    dns_masterformat_t informat = dns_masterformat_text, outformat = dns_masterformat_text;
    ASSERT_TRUE(format_named(env("TARN_MASTERDUMP_INFORMAT", "text"), &informat));
    ASSERT_TRUE(format_named(env("TARN_MASTERDUMP_FORMAT", "text"), &outformat));

    dns_result_register();
    omu_mem_t *mctx = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
    const char *origin_text = env("TARN_MASTERDUMP_ORIGIN", ".");
    dns_fixedname_t forigin;
    dns_name_t *origin = dns_fixedname_initname(&forigin);
    omu_buffer_t source;
    omu_buffer_init(&source, const_cast<char *>(origin_text),
                    static_cast<unsigned int>(strlen(origin_text)));
    omu_buffer_add(&source, static_cast<unsigned int>(strlen(origin_text)));
    ASSERT_EQ(dns_name_fromtext(origin, &source, dns_rootname, 0, nullptr), OMU_R_SUCCESS);

    dns_db_t *db = nullptr;
    ASSERT_EQ(dns_db_create(mctx, "rbt", origin, dns_dbtype_zone, 1, 0, nullptr, &db),
              OMU_R_SUCCESS);

    // The database's own load bracket, with the reader's messages on
    // standard error so a refused dump shows why.
    dns_rdatacallbacks_t callbacks;
    dns_rdatacallbacks_init_stdio(&callbacks);
    omu_result_t result = dns_db_beginload(db, &callbacks.add, &callbacks.add_private);
    ASSERT_EQ(result, OMU_R_SUCCESS) << omu_result_totext(result);
    result = dns_master_loadfile2(in, origin, origin, 1, 0, &callbacks, mctx, informat);
    omu_result_t eresult = dns_db_endload(db, &callbacks.add_private);
    if (eresult != OMU_R_SUCCESS && (result == OMU_R_SUCCESS || result == DNS_R_SEENINCLUDE))
        result = eresult;
    printf("LOAD %s\n", omu_result_totext(result));

    dns_dbversion_t *version = nullptr;
    dns_db_currentversion(db, &version);
    printf("WALK %s\n", omu_result_totext(print_records(db, version)));
    printf("DUMP %s\n", omu_result_totext(dns_master_dump2(mctx, db, version, style, out,
                                                            outformat)));
    fflush(stdout);
    dns_db_closeversion(db, &version, OMU_FALSE);
    dns_db_detach(&db);
    omu_mem_detach(&mctx);
}

}  // namespace
