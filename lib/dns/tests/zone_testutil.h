// What the zone suites share: a memory context and a log they can read
// back, a settable zone clock, a scratch directory for zone files and
// journals, zones made in one call, and optional real task, timer and
// zone managers for the suites whose zones run on tasks.
#pragma once

#include <dns/db.h>
#include <dns/journal.h>
#include <dns/log.h>
#include <dns/name.h>
#include <dns/result.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <gtest/gtest.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <omu/task.h>
#include <omu/timer.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>

#include "../../omu/tests/poll_peer.h"
#include "logfile_testutil.h"
#include "zone/zone_p.h"
#include "zone_standins.h"

namespace zonetest {

// The zone clock of the tests: whole seconds, moved by hand.
inline std::atomic<omu_uint32_t> clock_seconds{0};
inline omu_result_t fake_clock(omu_time_t *now) {
    omu_time_set(now, clock_seconds.load(), 0);
    return OMU_R_SUCCESS;
}

inline std::string slurp(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return "";
    std::string s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

inline void spit(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(fwrite(text.data(), 1, text.size(), f), text.size());
    ASSERT_EQ(fclose(f), 0);
}

// Reads a zone flag under the zone's lock. Work that ends clears its flag
// and finishes (drops a journal, sets the next flag) in one hold of the
// lock, so a wait that reads the flag without it can see the work over
// before its last step is done.
inline bool flag_set(dns_zone_t *zone, unsigned int flag) {
    LOCK_ZONE(zone);
    bool set = DNS_ZONE_FLAG(zone, flag);
    UNLOCK_ZONE(zone);
    return set;
}

// Runs a shell command with its standard error joined to its output;
// *status is its exit status, -1 when it did not exit.
inline std::string run(const std::string &cmd, int *status) {
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    int st = pclose(p);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// A time as key files and validators write it: YYYYMMDDHHMMSS in UTC.
inline std::string timestamp(omu_uint32_t t) {
    time_t tt = t;
    struct tm tm {};
    gmtime_r(&tt, &tm);
    char buf[32];
    strftime(buf, sizeof(buf), "%Y%m%d%H%M%S", &tm);
    return buf;
}

// A 1024-bit key of the algorithm for example., made by ldns-keygen in
// dir (a key-signing key when ksk): the base name of its files, and its
// tag in *tag. A failing generator fails the test.
inline std::string ldns_keygen(const std::string &dir, const std::string &alg, bool ksk,
                               omu_uint16_t *tag) {
    int st = 0;
    std::string out = run(
        "cd '" + dir + "' && ldns-keygen -a " + alg + " -b 1024 " + (ksk ? "-k " : "") + "example.",
        &st);
    EXPECT_EQ(st, 0) << out;
    std::string base = out.substr(0, out.find('\n'));
    *tag = static_cast<omu_uint16_t>(atoi(base.substr(base.rfind('+') + 1).c_str()));
    return base;
}

inline bool wait_for(const std::function<bool()> &pred, int seconds = 60) {
    return poll_peer::eventually(pred, std::chrono::seconds(seconds));
}

// One log for the whole process: a logging context registers the
// library's categories once, so it is made on first use and kept.
inline LogFile &shared_log() {
    static LogFile log;
    static omu_mem_t *logmctx = nullptr;
    if (log.lctx == nullptr) {
        EXPECT_EQ(omu_mem_create(0, 0, &logmctx), OMU_R_SUCCESS);
        log.open(logmctx, OMU_LOG_DEBUG(10), OMU_LOG_PRINTLEVEL);
    }
    return log;
}

class ZoneTest : public ::testing::Test {
   public:
    omu_mem_t *mctx = nullptr;
    LogFile &log = shared_log();
    long logmark = 0;
    std::string dir;
    dns_fixedname_t fixed[4];
    int nextfixed = 0;

    // The managers draw from a context of their own, so that what the
    // zones hold can be counted exactly in mctx.
    omu_mem_t *mgrmctx = nullptr;
    omu_taskmgr_t *taskmgr = nullptr;
    omu_timermgr_t *timermgr = nullptr;
    dns_zonemgr_t *zmgr = nullptr;

    void SetUp() override {
        dns_result_register();
        ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
        ASSERT_NE(log.lctx, nullptr);
        dns_log_setcontext(log.lctx);
        logmark = logsize();
        char tmpl[] = "/tmp/zonetest.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        omu_time_t now;
        ASSERT_EQ(omu_time_now(&now), OMU_R_SUCCESS);
        clock_seconds = omu_time_seconds(&now);
        dns__zone_setclock(fake_clock);
    }

    void TearDown() override {
        stop_managers();
        dns__zone_setclock(nullptr);
        dns_log_setcontext(nullptr);
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir;
        omu_mem_destroy(&mctx);
    }

    // Stops and frees the managers (their threads are gone afterwards).
    void stop_managers() {
        if (zmgr != nullptr) {
            dns_zonemgr_shutdown(zmgr);
            dns_zonemgr_detach(&zmgr);
        }
        if (taskmgr != nullptr) omu_taskmgr_destroy(&taskmgr);
        if (timermgr != nullptr) omu_timermgr_destroy(&timermgr);
        if (mgrmctx != nullptr) omu_mem_destroy(&mgrmctx);
    }

    // Without a socket manager no transfer can run: the quota is 0, so a
    // zone that needs one stays on the waiting list for the test to see.
    void managers(omu_socketmgr_t *socketmgr = nullptr) {
        ASSERT_EQ(omu_mem_create(0, 0, &mgrmctx), OMU_R_SUCCESS);
        ASSERT_EQ(omu_taskmgr_create(mgrmctx, 2, 0, &taskmgr), OMU_R_SUCCESS);
        ASSERT_EQ(omu_timermgr_create(mgrmctx, &timermgr), OMU_R_SUCCESS);
        ASSERT_EQ(dns_zonemgr_create(mgrmctx, taskmgr, timermgr, socketmgr, &zmgr), OMU_R_SUCCESS);
        if (socketmgr == nullptr) dns_zonemgr_settransfersin(zmgr, 0);
    }

    dns_name_t *name(const char *text) {
        dns_name_t *n = dns_fixedname_initname(&fixed[nextfixed++ % 4]);
        omu_buffer_t b;
        omu_buffer_init(&b, const_cast<char *>(text), static_cast<unsigned int>(strlen(text)));
        omu_buffer_add(&b, static_cast<unsigned int>(strlen(text)));
        EXPECT_EQ(dns_name_fromtext(n, &b, dns_rootname, 0, nullptr), OMU_R_SUCCESS) << text;
        return n;
    }

    std::string path(const std::string &file) { return dir + "/" + file; }

    // A zone database of example. loaded from `text`, through a file that
    // is removed again.
    dns_db_t *db_from_text(const std::string &text) {
        std::string file = path("incoming.db");
        spit(file, text);
        dns_db_t *db = nullptr;
        EXPECT_EQ(dns_db_create(mctx, "rbt", name("example."), dns_dbtype_zone, 1, 0, nullptr, &db),
                  OMU_R_SUCCESS);
        EXPECT_EQ(dns_db_load(db, file.c_str()), OMU_R_SUCCESS);
        unlink(file.c_str());
        return db;
    }

    // A zone "example." (or origin) of class IN and the given type, with
    // its file in the scratch directory when file is not empty.
    dns_zone_t *make_zone(dns_zonetype_t type, const std::string &file = "example.db",
                          const char *origin = "example.") {
        dns_zone_t *zone = nullptr;
        EXPECT_EQ(dns_zone_create(&zone, mctx), OMU_R_SUCCESS);
        dns_zone_setclass(zone, 1);
        dns_zone_settype(zone, type);
        EXPECT_EQ(dns_zone_setorigin(zone, name(origin)), OMU_R_SUCCESS);
        if (!file.empty()) {
            EXPECT_EQ(dns_zone_setfile(zone, path(file).c_str()), OMU_R_SUCCESS);
        }
        return zone;
    }

    // The log is read with pread on its descriptor, which leaves the
    // stream's position alone: task threads may be writing to it.
    long logsize() {
        fflush(log.stream);
        struct stat st {};
        if (fstat(fileno(log.stream), &st) != 0) return 0;
        return static_cast<long>(st.st_size);
    }
    std::string logged() {
        long end = logsize();
        std::string s(end > logmark ? end - logmark : 0, '\0');
        if (!s.empty()) {
            ssize_t n = pread(fileno(log.stream), s.data(), s.size(), logmark);
            s.resize(n > 0 ? static_cast<size_t>(n) : 0);
        }
        return s;
    }
    void marklog() { logmark = logsize(); }

    void advance(omu_uint32_t seconds) { clock_seconds += seconds; }
    omu_uint32_t now() { return clock_seconds.load(); }
};

// An SOA-and-NS zone text for "example." with serial `serial` and `rest`.
inline std::string zone_text(unsigned int serial, const std::string &rest = "",
                             const std::string &soatimers = "3600 900 604800 300") {
    return "$ORIGIN example.\n$TTL 300\n@ SOA ns1 hostmaster " + std::to_string(serial) + " " +
           soatimers + "\n  NS ns1\nns1 A 192.0.2.1\n" + rest;
}

}  // namespace zonetest
