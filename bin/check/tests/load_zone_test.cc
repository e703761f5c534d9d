// Loading a zone through the shared module: the zone options reach the
// zone's load-time checks, the out-of-zone target checks run as its
// callbacks (against a resolver stand-in) and report through the zone's
// log with its name (name servers of delegations, mail targets), and an alias mail target fails the
// load only when the options say so.
#include <dns/db.h>
#include <dns/journal.h>
#include <dns/log.h>
#include <dns/result.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "check-tool.h"

namespace {

// Any name starting with "mx" gets one entry whose canonical name, real.example, differs from the
// question, so the checks see an alias. Other names, such as ns.gone.example, get EAI_NONAME,
// which the zone reports as having no addresses. calloc leaves ai_next null, so the list ends
// after this entry.
int resolver(const char *node, const char *, const struct addrinfo *, struct addrinfo **res) {
    // Every mail target is an alias of real.example; nothing else exists.
    if (strncmp(node, "mx", 2) != 0) return EAI_NONAME;
    auto *ai = static_cast<struct addrinfo *>(calloc(1, sizeof(struct addrinfo)));
    auto *sin = static_cast<struct sockaddr_in *>(calloc(1, sizeof(struct sockaddr_in)));
    sin->sin_family = AF_INET;
    ai->ai_family = AF_INET;
    ai->ai_addr = reinterpret_cast<struct sockaddr *>(sin);
    ai->ai_canonname = strdup("real.example");
    *res = ai;
    return 0;
}

// Frees a single entry without following ai_next, which is enough because resolver never links a
// second one. Each free matches a calloc or strdup there.
void release(struct addrinfo *ai) {
    free(ai->ai_canonname);
    free(ai->ai_addr);
    free(ai);
}

TEST(LoadZone, TargetChecksRunAsTheZonesCallbacks) {
    check_getaddrinfo = resolver;
    check_freeaddrinfo = release;
    omu_mem_t *mctx = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
    FILE *logfile = tmpfile();
    ASSERT_NE(logfile, nullptr);
    omu_log_t *lctx = nullptr;
    ASSERT_EQ(setup_logging(mctx, logfile, &lctx), OMU_R_SUCCESS);
    dns_result_register();

    char dir[] = "/tmp/load_zoneXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // "@", ns and sub are relative and take the origin given to load_zone, while ns.gone.example.
    // and the mail target end in a dot and so lie outside the zone. The indented NS line inherits
    // the owner "@".
    auto write_zone = [&](const char *name, const char *mx) {
        std::string path = std::string(dir) + "/" + name;
        FILE *f = fopen(path.c_str(), "w");
        fprintf(f,
                "$TTL 300\n@ IN SOA ns hostmaster 1 3600 600 86400 300\n"
                "  IN NS ns\nns IN A 192.0.2.1\nsub IN NS ns.gone.example.\n"
                "@ IN MX 10 %s.\n",
                mx);
        fclose(f);
        return path;
    };
    // Returns the whole log since the start, not just what is new. The flush brings buffered lines
    // into the file before it is reread, and reading up to EOF is what allows the logger to write
    // to the same stream next without repositioning.
    auto logged = [&] {
        fflush(logfile);
        std::string s;
        rewind(logfile);
        int c;
        while ((c = fgetc(logfile)) != EOF) s += static_cast<char>(c);
        return s;
    };

    std::string a = write_zone("a.db", "mx1.alias.example");
    zone_options = 0x2b6890;
    dns_zone_t *zone = nullptr;
    EXPECT_EQ(load_zone(mctx, "a.example", a.c_str(), dns_masterformat_text, "IN", &zone),
              OMU_R_SUCCESS);
    std::string log = logged();
    EXPECT_NE(log.find("zone a.example/IN: sub.a.example/NS 'ns.gone.example' (out of zone) has no "
                       "addresses records (A or AAAA)\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("zone a.example/IN: a.example/MX 'mx1.alias.example' (out of zone) is a "
                       "CNAME 'real.example' (illegal)\n"),
              std::string::npos)
        << log;
    // Fatal rather than EXPECT, since the detach needs a zone. The later loads that pass nullptr
    // get no zone back and have nothing to detach.
    ASSERT_NE(zone, nullptr);
    dns_zone_detach(&zone);

    // An alias mail target is an error once warning is off: the load fails.
    std::string b = write_zone("b.db", "mx2.alias.example");
    zone_options = 0x2b6890 & ~CHECK_ZONEOPT_WARNMXCNAME;
    EXPECT_NE(load_zone(mctx, "b.example", b.c_str(), dns_masterformat_text, "IN", nullptr),
              OMU_R_SUCCESS);
    // Ignored, it is not even reported.
    std::string c = write_zone("c.db", "mx3.alias.example");
    zone_options = 0x2b6890 | CHECK_ZONEOPT_IGNOREMXCNAME;
    EXPECT_EQ(load_zone(mctx, "c.example", c.c_str(), dns_masterformat_text, "IN", nullptr),
              OMU_R_SUCCESS);
    // The log still holds the findings of the earlier zones, so the search is for mx3, a name that
    // only c.db uses.
    EXPECT_EQ(logged().find("mx3.alias.example"), std::string::npos);

    // Without the callbacks nothing is asked at all.
    std::string d = write_zone("d.db", "mx4.alias.example");
    // These are the options that made b.example fail, so success here shows that the cleared
    // flags, not the options, kept the alias from counting.
    zone_options = 0x2b6890 & ~CHECK_ZONEOPT_WARNMXCNAME;
    docheckmx = docheckns = dochecksrv = OMU_FALSE;
    EXPECT_EQ(load_zone(mctx, "d.example", d.c_str(), dns_masterformat_text, "IN", nullptr),
              OMU_R_SUCCESS);
    docheckmx = docheckns = dochecksrv = OMU_TRUE;

    // A journal is applied only when nomerge is off (tarnsrv-lint -j).
    std::string j1 = std::string(dir) + "/j.db", j2 = std::string(dir) + "/j2.db";
    auto soa = [](int serial) {
        return "$TTL 300\n@ IN SOA ns hostmaster " + std::to_string(serial) +
               " 3600 600 86400 300\n  IN NS ns\nns IN A 192.0.2.1\n";
    };
    // Writes text to path and loads it into a new database for the origin j.example., whose text
    // is 10 characters long. The caller owns the returned database and must detach it before mctx
    // is destroyed.
    auto db_of = [&](const std::string &path, const std::string &text) {
        FILE *f = fopen(path.c_str(), "w");
        fputs(text.c_str(), f);
        fclose(f);
        dns_fixedname_t fn;
        dns_name_t *origin = dns_fixedname_initname(&fn);
        omu_buffer_t b;
        omu_buffer_init(&b, const_cast<char *>("j.example."), 10);
        omu_buffer_add(&b, 10);
        EXPECT_EQ(dns_name_fromtext(origin, &b, nullptr, 0, nullptr), OMU_R_SUCCESS);
        dns_db_t *db = nullptr;
        EXPECT_EQ(dns_db_create(mctx, "rbt", origin, dns_dbtype_zone, 1, 0, nullptr, &db),
                  OMU_R_SUCCESS);
        EXPECT_EQ(dns_db_load(db, path.c_str()), OMU_R_SUCCESS);
        return db;
    };
    dns_db_t *oldb = db_of(j1, soa(1)), *newdb = db_of(j2, soa(2) + "new IN A 192.0.2.9\n");
    dns_dbversion_t *oldv = nullptr, *newv = nullptr;
    dns_db_currentversion(oldb, &oldv);
    dns_db_currentversion(newdb, &newv);
    // The journal leads from serial 1 to serial 2 and adds the record for "new". It is named after
    // the zone file, j.db.jnl, and load_zone finds it there although it is given only the path of
    // j.db.
    EXPECT_EQ(dns_db_diff(mctx, newdb, newv, oldb, oldv, (j1 + ".jnl").c_str()), OMU_R_SUCCESS);
    dns_db_closeversion(oldb, &oldv, false);
    dns_db_closeversion(newdb, &newv, false);
    dns_db_detach(&oldb);
    dns_db_detach(&newdb);
    zone_options = 0x2b6890;
    // j.db itself stays at serial 1, so a serial of 2 can only come from the journal. The first
    // pass sets nomerge and expects 1, the second clears it and expects 2.
    for (omu_boolean_t merge : {OMU_FALSE, OMU_TRUE}) {
        nomerge = !merge;
        dns_zone_t *jz = nullptr;
        EXPECT_EQ(load_zone(mctx, "j.example", j1.c_str(), dns_masterformat_text, "IN", &jz),
                  OMU_R_SUCCESS);
        ASSERT_NE(jz, nullptr);
        EXPECT_EQ(dns_zone_getserial(jz), merge ? 2u : 1u);
        dns_zone_detach(&jz);
    }
    nomerge = OMU_TRUE;
    unlink((j1 + ".jnl").c_str());

    // Every file has to go first, the journal included, because rmdir removes only an empty
    // directory.
    for (const char *f : {"a.db", "b.db", "c.db", "d.db", "j.db", "j2.db"})
        unlink((std::string(dir) + "/" + f).c_str());
    rmdir(dir);
    // Teardown runs against the order of creation: the default contexts are cleared before the log
    // they refer to is destroyed, the log goes before the stream it writes to, and the memory
    // context goes last.
    omu_log_setcontext(nullptr);
    dns_log_setcontext(nullptr);
    omu_log_destroy(&lctx);
    fclose(logfile);
    omu_mem_destroy(&mctx);
}

}  // namespace
