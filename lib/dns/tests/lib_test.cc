// The DNS library's start-up and shutdown, its result texts and the result
// to response-code mapping, and its log categories and modules.
#include <dns/lib.h>
#include <dns/log.h>
#include <dns/result.h>
#include <gtest/gtest.h>
#include <omu/hash.h>
#include <omu/log.h>
#include <omu/mem.h>

#include <cstdlib>
#include <cstring>

namespace {

// The texts are there on first use, without an explicit registration. The
// check runs in a freshly started process so nothing else registered them.
TEST(ResultDeathTest, TextsWithoutRegistration) {
    // The threadsafe style re-executes the test binary for the child; the fast style only forks,
    // so the child would inherit any texts this process had already registered.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The order matters: the base lookup must miss first, then dns_result_totext registers the
    // texts, and the last base lookup finds a DNS text through that registration. An EXPECT
    // failing in the child would not reach the parent, so the exit status carries the three
    // answers.
    EXPECT_EXIT(
        {
            bool before =
                strcmp(omu_result_totext(0x10048), "(result code text not available)") == 0;
            bool after = strcmp(dns_result_totext(0x10048), "multiple RRs of singleton type") == 0;
            bool rcode = strcmp(omu_result_totext(0x3000B), "<rcode 11>") == 0;
            _exit(before && after && rcode ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// DNS results count up from 0x10000 and response codes from 0x30000, so 0x3000B is code 11. The
// rows with the fallback text lie just past the end of each range: 0x1006B follows the last DNS
// text, and 0x30011 is 17, one more than BADVERS.
TEST(Result, Texts) {
    struct {
        omu_result_t result;
        const char *text;
    } cases[] = {
        {DNS_R_LABELTOOLONG, "label too long"},
        {0x10006, "invalid NS owner name (wildcard)"},
        {DNS_R_BADTTL, "bad ttl"},
        {DNS_R_SINGLETON, "multiple RRs of singleton type"},
        {DNS_R_UNKNOWNFLAG, "unknown flag"},
        {DNS_R_BROKENCHAIN, "broken trust chain"},
        {0x1006A, "broken trust chain"},
        {0x1006B, "(result code text not available)"},
        {DNS_R_NOERROR, "NOERROR"},
        {DNS_R_NOTZONE, "NOTZONE"},
        {0x3000B, "<rcode 11>"},
        {0x3000F, "<rcode 15>"},
        {DNS_R_BADVERS, "BADVERS"},
        {0x30011, "(result code text not available)"},
        {OMU_R_NOSPACE, "ran out of space"},  // base texts still answer
    };
    for (auto &c : cases) EXPECT_STREQ(dns_result_totext(c.result), c.text) << c.result;
    // Every DNS result has a text of its own.
    for (unsigned n = 0; n < DNS_R_NRESULTS; n++) {
        // This reaches the results the table above leaves out. A result added without a text would
        // show up as the fallback or as an empty string.
        const char *t = dns_result_totext(0x10000 + n);
        EXPECT_STRNE(t, "(result code text not available)") << n;
        EXPECT_NE(t[0], '\0') << n;
    }
    // Registering again is harmless.
    dns_result_register();
    EXPECT_STREQ(dns_result_totext(DNS_R_SYNTAX), "syntax error");
}

// A response-code result gives its own low 12 bits, so BADVERS stays 16 where a four-bit mask
// would make it 0. Other results are sorted into classes: malformed input gives 1 (FORMERR),
// disallowed 5 (REFUSED), signature and clock trouble 9 (NOTAUTH). What fits no class gives 2
// (SERVFAIL), as do 0x20001 and 0x40000 from other ranges.
TEST(Result, ToRcode) {
    struct {
        omu_result_t result;
        dns_rcode_t rcode;
    } cases[] = {
        {OMU_R_SUCCESS, 0},
        {DNS_R_BADVERS, 16},
        {0x3000B, 11},
        {DNS_R_NXDOMAIN, 3},
        {DNS_R_REFUSED, 5},
        {0x3FFFF, 0xFFF},  // only the low 12 bits of a response-code result
        {OMU_R_NOSPACE, 1},
        {OMU_R_UNEXPECTEDEND, 1},
        {OMU_R_BADBASE64, 1},
        {OMU_R_RANGE, 1},
        {DNS_R_LABELTOOLONG, 1},
        {DNS_R_UNKNOWN, 1},
        {DNS_R_BADLABELTYPE, 1},
        {DNS_R_BADPOINTER, 1},
        {DNS_R_TOOMANYHOPS, 1},
        {DNS_R_EXTRADATA, 1},
        {DNS_R_TEXTTOOLONG, 1},
        {DNS_R_SYNTAX, 1},
        {DNS_R_BADCKSUM, 1},
        {DNS_R_BADAAAA, 1},
        {DNS_R_BADCLASS, 1},
        {DNS_R_BADTTL, 1},
        {DNS_R_NOREDATA, 1},
        {DNS_R_BADZONE, 1},
        {DNS_R_TSIGERRORSET, 1},
        {DNS_R_DISALLOWED, 5},
        {DNS_R_TSIGVERIFYFAILURE, 9},
        {DNS_R_CLOCKSKEW, 9},
        {0x10006, 2},  // "invalid NS owner name (wildcard)"
        {DNS_R_EXTRATOKEN, 2},
        {DNS_R_BADESCAPE, 2},
        {OMU_R_NOMEMORY, 2},
        {OMU_R_BADHEX, 2},
        {0x20001, 2},
        {0x40000, 2},
    };
    // Hex output lets a failing result be matched with the literals in the table.
    for (auto &c : cases) EXPECT_EQ(dns_result_torcode(c.result), c.rcode) << std::hex << c.result;
}

// Two start-ups and one shutdown leave the library usable; the second
// shutdown frees what the start-up made, and no start-up follows it.
TEST(LibDeathTest, CountedStartupAndShutdown) {
    // Start-ups are counted, so after these two calls it takes two shutdowns to release the
    // library.
    ASSERT_EQ(dns_lib_init(), OMU_R_SUCCESS);
    ASSERT_EQ(dns_lib_init(), OMU_R_SUCCESS);
    // The other 253 bytes are zero. The capital first letter is what the case check below changes.
    unsigned char key[255] = {'A', 'b'};
    uint32_t h = omu_hash_calc(key, 255, OMU_FALSE);  // the name hash, for 255-byte keys
    // The count drops from two to one here, so the hash and the texts must go on answering as
    // before.
    dns_lib_shutdown();
    EXPECT_EQ(omu_hash_calc(key, 255, OMU_FALSE), h);
    key[0] = 'a';
    EXPECT_EQ(omu_hash_calc(key, 255, OMU_FALSE), h);  // case folded
    EXPECT_STREQ(dns_result_totext(DNS_R_BADTTL), "bad ttl");
    // The count reaches zero, and this time the hash state is really released.
    dns_lib_shutdown();
    // The death check runs in a child process, so this test carries on afterwards in the parent.
    EXPECT_DEATH(omu_hash_calc(key, 2, OMU_FALSE), "");
    // The shutdown is final for the process. GoogleTest runs suites named DeathTest ahead of the
    // others, so the Result and Log tests run after this point and must not rely on dns_lib_init.
    EXPECT_EQ(dns_lib_init(), OMU_R_FAILURE);
    EXPECT_DEATH(dns_lib_shutdown(), "REQUIRE");
}

// The DNS_LOGCATEGORY and DNS_LOGMODULE macros point at fixed array positions, so an entry
// inserted or moved in an array without its macros would log under the wrong name.
TEST(Log, CategoriesAndModulesByPosition) {
    // The "_placeholder" entry holds position 3, which keeps "dnssec" at 4 and the later
    // categories in their places.
    const char *categories[] = {"notify",   "database",     "security",        "_placeholder",
                                "dnssec",   "resolver",     "xfer-in",         "xfer-out",
                                "dispatch", "lame-servers", "delegation-only", "edns-disabled"};
    const char *modules[] = {"dns/db",        "dns/rbtdb",    "dns/rbtdb64", "dns/rbt",
                             "dns/rdata",     "dns/master",   "dns/message", "dns/cache",
                             "dns/config",    "dns/resolver", "dns/zone",    "dns/journal",
                             "dns/adb",       "dns/xfrin",    "dns/xfrout",  "dns/acl",
                             "dns/validator", "dns/dispatch", "dns/request", "dns/masterdump",
                             "dns/tsig",      "dns/tkey",     "dns/sdb",     "dns/diff",
                             "dns/hints",     "dns/acache",   "dns/dlz",     "dns/dnssec"};
    size_t nc = sizeof(categories) / sizeof(categories[0]);
    size_t nm = sizeof(modules) / sizeof(modules[0]);
    for (size_t i = 0; i < nc; i++) EXPECT_STREQ(dns_categories[i].name, categories[i]) << i;
    // A null name ends the array. With 12 names it sits at position 12, so a category added there
    // without extending this list fails here.
    EXPECT_EQ(dns_categories[nc].name, nullptr);
    for (size_t i = 0; i < nm; i++) EXPECT_STREQ(dns_modules[i].name, modules[i]) << i;
    EXPECT_EQ(dns_modules[nm].name, nullptr);
    EXPECT_EQ(DNS_LOGCATEGORY_EDNS_DISABLED, &dns_categories[11]);
    EXPECT_EQ(DNS_LOGMODULE_MASTER, &dns_modules[5]);
    EXPECT_EQ(DNS_LOGMODULE_DNSSEC, &dns_modules[27]);

    omu_mem_t *mctx = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
    omu_log_t *lctx = nullptr;
    ASSERT_EQ(omu_log_create(mctx, &lctx, nullptr), OMU_R_SUCCESS);
    // Registration ties the static arrays to this context for the life of the process, so no other
    // test in this program may register them with a second one.
    dns_log_init(lctx);
    // Registered after the base library's own, numbered on from them.
    EXPECT_EQ(omu_log_categorybyname(lctx, "lame-servers"), DNS_LOGCATEGORY_LAME_SERVERS);
    EXPECT_EQ(omu_log_modulebyname(lctx, "dns/xfrin"), DNS_LOGMODULE_XFER_IN);
    // Ids follow array positions: "dispatch" is at 8 and "notify" at 0, so they differ by 8.
    EXPECT_EQ(DNS_LOGCATEGORY_DISPATCH->id, DNS_LOGCATEGORY_NOTIFY->id + 8);
    EXPECT_GT(DNS_LOGCATEGORY_NOTIFY->id, OMU_LOGCATEGORY_GENERAL->id);
    EXPECT_EQ(DNS_LOGMODULE_DNSSEC->id, DNS_LOGMODULE_DB->id + 27);
    EXPECT_GT(DNS_LOGMODULE_DB->id, OMU_LOGMODULE_FILE->id);

    // Registering the categories does not make the context the library's own; that takes the
    // separate dns_log_setcontext call.
    EXPECT_EQ(dns_lctx, nullptr);
    dns_log_setcontext(lctx);
    EXPECT_EQ(dns_lctx, lctx);
    // Cleared before the context is destroyed, so that dns_lctx is not left pointing at freed
    // memory.
    dns_log_setcontext(nullptr);
    EXPECT_EQ(dns_lctx, nullptr);

    // The log context was made from mctx, so it has to go first.
    omu_log_destroy(&lctx);
    omu_mem_destroy(&mctx);
}

TEST(LogDeathTest, InitNeedsAContext) {
    EXPECT_DEATH(dns_log_init(nullptr), "REQUIRE");
}

}  // namespace
