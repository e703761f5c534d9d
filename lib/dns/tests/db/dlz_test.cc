// Tests of the registry of dynamically loaded zone drivers: registration
// by name, instances and their failures, the order in which a zone is
// looked for, transfer decisions (an absent slot refuses), and the
// splitting of configuration text into arguments.

#include <dns/dlz.h>
#include <dns/log.h>
#include <dns/name.h>
#include <dns/result.h>
#include <gtest/gtest.h>
#include <omu/log.h>
#include <omu/mem.h>

#include <cstdio>
#include <string>
#include <vector>

#include "logfile_testutil.h"
#include "rbtdb_testutil.h"

namespace {

using rbtdbtest::Name;
using rbtdbtest::text;

// What a test driver is told to answer, and what it was asked.
struct Driver {
    // Calls are appended in the order they arrive, as a verb and a name such as "findzone
    // b.example.", so one vector comparison checks both which names were asked and in what order.
    // The destroy callback adds nothing here; it leaves its trace in destroyed.
    std::vector<std::string> calls;
    std::vector<std::string> args;
    omu_result_t createresult = OMU_R_SUCCESS;
    std::string servedzone;                     // findzone succeeds for exactly this name
    omu_result_t findfailure = OMU_R_NOTFOUND;  // answer for other names
    omu_result_t xfrresult = OMU_R_NOTIMPLEMENTED;
    int instance = 0;  // what create hands out as the instance data
    void *destroyed = nullptr;
};

// Stands for the database a driver hands out; only its address is used.
dns_db_t *const zonedb = reinterpret_cast<dns_db_t *>(0x1000);

// The call and its arguments are recorded before the result is chosen, so a refused creation still
// shows up in calls. On failure dbdata is left unwritten. On success the instance data is the
// address of a member of the Driver, which must therefore outlive the DLZ instance.
omu_result_t d_create(omu_mem_t *, const char *dlzname, unsigned int argc, char *argv[],
                      void *driverarg, void **dbdata) {
    auto *d = static_cast<Driver *>(driverarg);
    d->calls.push_back(std::string("create ") + dlzname);
    for (unsigned int i = 0; i < argc; i++) d->args.push_back(argv[i]);
    if (d->createresult != OMU_R_SUCCESS) return d->createresult;
    *dbdata = &d->instance;
    return OMU_R_SUCCESS;
}

void d_destroy(void *driverarg, void *dbdata) {
    auto *d = static_cast<Driver *>(driverarg);
    d->destroyed = dbdata;
}

// The comparison is on the text form and is exact, so servedzone needs the trailing dot and the
// case that text() yields. The database pointer is written on a match only, which lets the tests
// check that it stays null otherwise.
omu_result_t d_findzone(void *driverarg, void *dbdata, omu_mem_t *, dns_rdataclass_t rdclass,
                        dns_name_t *name, dns_db_t **dbp) {
    auto *d = static_cast<Driver *>(driverarg);
    EXPECT_EQ(dbdata, &d->instance);
    // Class 1 is IN, the value the tests pass to the lookup; the check shows that it reaches the
    // driver unchanged.
    EXPECT_EQ(rdclass, 1);
    d->calls.push_back("findzone " + text(name));
    if (text(name) == d->servedzone) {
        *dbp = zonedb;
        return OMU_R_SUCCESS;
    }
    return d->findfailure;
}

omu_result_t d_allowzonexfr(void *driverarg, void *, omu_mem_t *, dns_rdataclass_t,
                            dns_name_t *name, omu_sockaddr_t *, dns_db_t **dbp) {
    auto *d = static_cast<Driver *>(driverarg);
    d->calls.push_back("allowzonexfr " + text(name));
    if (d->xfrresult == OMU_R_SUCCESS) *dbp = zonedb;
    return d->xfrresult;
}

// The slots are filled by position: create, destroy, findzone, allowzonexfr.
const dns_dlzmethods_t methods = {d_create, d_destroy, d_findzone, d_allowzonexfr};
const dns_dlzmethods_t noxfr = {d_create, d_destroy, d_findzone, nullptr};

// Each test gets its own memory context, driver registration, instance and Driver. A test may
// leave imp and inst set or null; TearDown releases whichever is still held.
class DlzTest : public ::testing::Test {
   protected:
    omu_mem_t *mctx = nullptr;
    dns_dlzimplementation_t *imp = nullptr;
    dns_dlzdb_t *inst = nullptr;
    Driver d;

    void SetUp() override { ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS); }
    // The order matters: the instance goes before the driver it was made from, and both go before
    // the context is counted. The zero count makes a leak on mctx in a test body fail that test.
    void TearDown() override {
        if (inst != nullptr) dns_dlzdestroy(&inst);
        if (imp != nullptr) dns_dlzunregister(&imp);
        EXPECT_EQ(omu_mem_inuse(mctx), 0u);
        omu_mem_destroy(&mctx);
    }
    // Clearing calls drops the "create view-dlz" entry, so a test that starts here sees only its
    // own lookups.
    void open(const dns_dlzmethods_t *m = &methods) {
        ASSERT_EQ(dns_dlzregister("testdlz", m, &d, mctx, &imp), OMU_R_SUCCESS);
        ASSERT_EQ(dns_dlzcreate(mctx, "view-dlz", "testdlz", 0, nullptr, &inst), OMU_R_SUCCESS);
        d.calls.clear();
    }
};

TEST_F(DlzTest, RegistrationIsByNameInAnyCase) {
    ASSERT_EQ(dns_dlzregister("testdlz", &methods, &d, mctx, &imp), OMU_R_SUCCESS);
    dns_dlzimplementation_t *again = nullptr;
    // The refused registration must leave its handle null; imp stays the one handle to unregister.
    EXPECT_EQ(dns_dlzregister("TestDLZ", &methods, &d, mctx, &again), OMU_R_EXISTS);
    EXPECT_EQ(again, nullptr);

    // Creation finds it in another case, hands over the arguments, and the
    // instance keeps what the driver made.
    char a0[] = "one", a1[] = "two words";
    char *argv[] = {a0, a1};
    ASSERT_EQ(dns_dlzcreate(mctx, "myzone", "TESTDLZ", 2, argv, &inst), OMU_R_SUCCESS);
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(inst->dbdata, &d.instance);
    EXPECT_EQ(d.args, (std::vector<std::string>{"one", "two words"}));
    dns_dlzdestroy(&inst);
    EXPECT_EQ(inst, nullptr);
    EXPECT_EQ(d.destroyed, &d.instance);

    dns_dlzunregister(&imp);
    // A null handle makes TearDown skip its own unregister, which would otherwise be a second one
    // for the same driver.
    imp = nullptr;
    EXPECT_EQ(dns_dlzcreate(mctx, "myzone", "testdlz", 0, nullptr, &inst), OMU_R_NOTFOUND);
    EXPECT_EQ(inst, nullptr);
}

TEST_F(DlzTest, UnknownDriverIsLoggedAndNotFound) {
    // The log gets its own context so that its allocations don't count in the check TearDown makes
    // on mctx.
    omu_mem_t *lmctx = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &lmctx), OMU_R_SUCCESS);
    LogFile log;
    // These flags produce the "database: dns/dlz: info: " prefix compared below, and the info
    // level lets the "Loading" lines through.
    ASSERT_NO_FATAL_FAILURE(log.open(
        lmctx, OMU_LOG_INFO, OMU_LOG_PRINTCATEGORY | OMU_LOG_PRINTMODULE | OMU_LOG_PRINTLEVEL));
    dns_log_setcontext(log.lctx);

    EXPECT_EQ(dns_dlzcreate(mctx, "myzone", "nosuch", 0, nullptr, &inst), OMU_R_NOTFOUND);
    EXPECT_EQ(inst, nullptr);
    // A failing driver create: its result, no instance, a log line.
    d.createresult = OMU_R_FAILURE;
    ASSERT_EQ(dns_dlzregister("testdlz", &methods, &d, mctx, &imp), OMU_R_SUCCESS);
    EXPECT_EQ(dns_dlzcreate(mctx, "other", "testdlz", 0, nullptr, &inst), OMU_R_FAILURE);
    EXPECT_EQ(inst, nullptr);

    // The library lets go of the log context before the log is closed and its memory destroyed.
    dns_log_setcontext(nullptr);
    std::string logged = log.since(0);
    EXPECT_EQ(logged,
              "database: dns/dlz: info: Loading 'myzone' using driver nosuch\n"
              "database: dns/dlz: error: unsupported DLZ database driver 'nosuch'.  myzone not "
              "loaded.\n"
              "database: dns/dlz: info: Loading 'other' using driver testdlz\n"
              "database: dns/dlz: error: DLZ driver failed to load.\n");
    log.close();
    omu_mem_destroy(&lmctx);
}

// Label counts include the root, so a.b.example. has four. With minlabels 2 the search asks at
// four and three labels and stops before example., which has two. With minlabels 4 even the full
// name is not above the limit, and the driver is not called at all.
TEST_F(DlzTest, FindZoneAsksLongestSuffixFirstAboveMinlabels) {
    open();
    struct Case {
        const char *name;
        unsigned int minlabels;
        const char *served;
        omu_result_t result;
        std::vector<std::string> asked;
    };
    const std::vector<Case> cases = {
        // Four labels with the root: the name and one suffix above two.
        {"a.b.example.", 2, "", OMU_R_NOTFOUND, {"findzone a.b.example.", "findzone b.example."}},
        {"a.b.example.",
         0,
         "b.example.",
         OMU_R_SUCCESS,
         {"findzone a.b.example.", "findzone b.example."}},
        // The root alone is never asked.
        {"example.", 0, "", OMU_R_NOTFOUND, {"findzone example."}},
        {".", 0, "", OMU_R_NOTFOUND, {}},
        {"a.b.example.", 4, "", OMU_R_NOTFOUND, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        d.calls.clear();
        d.servedzone = c.served;
        Name n(c.name);
        dns_db_t *db = nullptr;
        EXPECT_EQ(dns_dlzdb_findzone(inst, 1, n.name, c.minlabels, &db), c.result);
        EXPECT_EQ(db, c.result == OMU_R_SUCCESS ? zonedb : nullptr);
        EXPECT_EQ(d.calls, c.asked);
    }
    // A failure other than "not found" ends the search with it.
    d.calls.clear();
    // This name would be served on the third try, so seeing a single call proves that the failure
    // stopped the search rather than that it ran out of names.
    d.servedzone = "example.";
    d.findfailure = OMU_R_FAILURE;
    Name n("a.b.example.");
    dns_db_t *db = nullptr;
    EXPECT_EQ(dns_dlzdb_findzone(inst, 1, n.name, 0, &db), OMU_R_FAILURE);
    EXPECT_EQ(d.calls, std::vector<std::string>{"findzone a.b.example."});
}

TEST_F(DlzTest, TransferDecision) {
    open();
    Name zone("example.");
    omu_sockaddr_t client{};
    struct Case {
        omu_result_t driver;
        omu_result_t result;
    };
    // The driver's "not implemented" comes back as "not found", while a refusal and a success pass
    // through unchanged.
    for (const Case &c : {Case{OMU_R_NOTIMPLEMENTED, OMU_R_NOTFOUND},
                          Case{OMU_R_NOPERM, OMU_R_NOPERM}, Case{OMU_R_SUCCESS, OMU_R_SUCCESS}}) {
        d.xfrresult = c.driver;
        dns_db_t *db = nullptr;
        EXPECT_EQ(dns_dlzdb_allowzonexfr(inst, 1, zone.name, &client, &db), c.result);
        EXPECT_EQ(db, c.result == OMU_R_SUCCESS ? zonedb : nullptr);
    }
    // The calls are not cleared between cases, so three entries mean one driver call for each.
    EXPECT_EQ(d.calls.size(), 3u);
}

TEST_F(DlzTest, DriverWithoutTransferSlotRefuses) {
    open(&noxfr);
    Name zone("example.");
    omu_sockaddr_t client{};
    dns_db_t *db = nullptr;
    EXPECT_EQ(dns_dlzdb_allowzonexfr(inst, 1, zone.name, &client, &db), OMU_R_NOTFOUND);
    EXPECT_EQ(db, nullptr);
}

TEST_F(DlzTest, StrToArgvSplitsAndGroups) {
    struct Case {
        std::string text;
        std::vector<std::string> args;
    };
    // A brace groups without starting a new argument, so six{seven} gives sixseven. A closing
    // brace does end one, so a{b}c gives ab and c. An unclosed brace runs to the end of the text,
    // and {} still counts as one argument, an empty one.
    const std::vector<Case> cases = {
        {"  one two\nthree {four five} six{seven}",
         {"one", "two", "three", "four five", "sixseven"}},
        {"", {}},
        {" \t  ", {}},
        {"a{b}c", {"ab", "c"}},
        {"{ x\ty }", {" x\ty "}},  // blanks inside braces are kept, leading ones too
        {"open{no close", {"openno close"}},
        {"line1\nline2\n", {"line1", "line2"}},
        {"{}", {""}},
        {"\tlast", {"last"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The splitter takes writable text and returns pointers into it, so it works on a
        // terminated copy that has to live as long as argv is read.
        std::vector<char> buf(c.text.begin(), c.text.end());
        buf.push_back('\0');
        // Starting from 99 shows that argc is really set, to zero for blank text too.
        unsigned int argc = 99;
        char **argv = nullptr;
        ASSERT_EQ(dns_dlzstrtoargv(mctx, buf.data(), &argc, &argv), OMU_R_SUCCESS);
        std::vector<std::string> got;
        for (unsigned int i = 0; i < argc; i++) {
            // Every argument lies inside the caller's text.
            EXPECT_GE(argv[i], buf.data());
            EXPECT_LT(argv[i], buf.data() + buf.size());
            got.push_back(argv[i]);
        }
        EXPECT_EQ(got, c.args);
        // Only the pointer array is allocated, with exactly argc entries, and it goes back with
        // that size. The strings belong to buf. The guard covers text without arguments, where
        // there may be no array.
        if (argv != nullptr) omu_mem_put(mctx, argv, argc * sizeof(char *));
    }
}

}  // namespace
