// Loading a zone through the shared module: the zone options reach the
// zone's load-time checks, the out-of-zone target checks run as its
// callbacks (against a resolver stand-in) and report through the zone's
// log with its name (name servers of delegations, mail targets), and an alias mail target fails the load only when the
// options say so.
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
    EXPECT_EQ(logged().find("mx3.alias.example"), std::string::npos);

    // Without the callbacks nothing is asked at all.
    std::string d = write_zone("d.db", "mx4.alias.example");
    zone_options = 0x2b6890 & ~CHECK_ZONEOPT_WARNMXCNAME;
    docheckmx = docheckns = dochecksrv = OMU_FALSE;
    EXPECT_EQ(load_zone(mctx, "d.example", d.c_str(), dns_masterformat_text, "IN", nullptr),
              OMU_R_SUCCESS);
    docheckmx = docheckns = dochecksrv = OMU_TRUE;

    for (const char *f : {"a.db", "b.db", "c.db", "d.db"}) unlink((std::string(dir) + "/" + f).c_str());
    rmdir(dir);
    omu_log_setcontext(nullptr);
    dns_log_setcontext(nullptr);
    omu_log_destroy(&lctx);
    fclose(logfile);
    omu_mem_destroy(&mctx);
}

}  // namespace
