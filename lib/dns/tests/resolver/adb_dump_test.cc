// The address database's listings, byte for byte: the whole database
// (names with aliases, TTLs, statuses, their addresses with round-trip
// times, flags and lame marks, then the entries no name holds) and one
// find.
#include <arpa/inet.h>

#include <functional>

#include "adb_testutil.h"

using namespace adbtest;

namespace {

const char *const head = ";\n; Address database dump\n;\n";
const char *const unassociated = ";\n; Unassociated entries\n;\n";

class AdbDumpTest : public AdbTest {
   protected:
    dns_adbaddrinfo_t *held = nullptr;
    dns_adbaddrinfo_t *info(const char *addr, in_port_t port) {
        struct in_addr ina;
        EXPECT_EQ(inet_pton(AF_INET, addr, &ina), 1);
        omu_sockaddr_t sa;
        omu_sockaddr_fromin(&sa, &ina, port);
        dns_adbaddrinfo_t *ai = nullptr;
        EXPECT_EQ(dns_adb_findaddrinfo(adb, &sa, &ai, clock_now), OMU_R_SUCCESS);
        return ai;
    }
    void setsrtt(dns_adbaddrinfo_t *ai, unsigned int srtt) {
        omu_lockguard g(&adb->entrylocks[ai->entry->lock_bucket]);
        ai->entry->srtt = srtt;
    }
    void lame(dns_adbaddrinfo_t *ai, const char *qname, dns_rdatatype_t type, int offset) {
        Name q(qname);
        EXPECT_EQ(
            dns_adb_marklame(adb, ai, q.name, type,
                             static_cast<omu_stdtime_t>(static_cast<int>(clock_now) + offset)),
            OMU_R_SUCCESS);
    }
};

TEST_F(AdbDumpTest, ListingsByteForByte) {
    struct Row {
        const char *what;
        std::function<void()> setup;
        std::string names, entries;
    } rows[] = {
        {"empty", [] {}, "", ""},
        {"alias",
         [&] {
             cacheadd("alias.test.", "CNAME", 600, {"target.test."});
             dns_adbfind_t *f = find("alias.test.", DNS_ADBFIND_INET | DNS_ADBFIND_INET6);
             destroy(f);
         },
         "; alias.test alias target.test [target TTL 600] [v4 unexpected] [v6 unexpected]\n", ""},
        {"addresses, flags, lame marks",
         [&] {
             cacheadd("ns.test.", "A", 3600, {"192.0.2.1"});
             cacheadd("ns.test.", "AAAA", 300, {"2001:db8::1"});
             dns_adbfind_t *f = find("ns.test.", DNS_ADBFIND_INET | DNS_ADBFIND_INET6);
             dns_adbaddrinfo_t *v4 = OMU_LIST_HEAD(f->list), *v6 = OMU_LIST_TAIL(f->list);
             dns_adb_adjustsrtt(adb, v4, 1000, 0);
             dns_adb_changeflags(adb, v4, 0x0a, 0xff);
             lame(v4, "zone.test.", dns_rdatatype_ns, 60);
             lame(v4, "old.test.", dns_rdatatype_a, -5);  // passed, not yet removed
             setsrtt(v6, 17);                             // never measured: no window
             destroy(f);
         },
         "; ns.test [v4 TTL 3600] [v6 TTL 300] [v4 success] [v6 success]\n"
         ";\t192.0.2.1 [srtt 1000] [flags 0000000a] [ttl 1800]\n"
         ";\t\told.test A [lame TTL -5]\n"
         ";\t\tzone.test NS [lame TTL 60]\n"
         ";\t2001:db8::1 [srtt 17] [flags 00000000]\n",
         ""},
        {"failed fetches",
         [&] {
             dns_adbfind_t *f = find("down.test.", DNS_ADBFIND_INET | DNS_ADBFIND_INET6);
             destroy(f);
             complete(mctx, resolver.find("down.test.", dns_rdatatype_a), OMU_R_TIMEDOUT);
             complete(mctx, resolver.find("down.test.", dns_rdatatype_aaaa), OMU_R_TIMEDOUT);
             drain(mctx, adb->task);
         },
         "; down.test [v4 TTL 300] [v6 TTL 300] [v4 failure] [v6 failure]\n", ""},
        {"unassociated entries",
         [&] {
             dns_adbaddrinfo_t *ai = info("192.0.2.99", 53);
             dns_adb_adjustsrtt(adb, ai, 500, 0);
             lame(ai, "zone.test.", dns_rdatatype_aaaa, -1);
             dns_adb_freeaddrinfo(adb, &ai);
             clock_now += 100;
             // Still held by an info: not listed at all.
             held = info("192.0.2.100", 53);
         },
         "",
         ";\t192.0.2.99 [srtt 500] [flags 00000000] [ttl 1700]\n"
         ";\t\tzone.test AAAA [lame TTL -101]\n"},
    };
    for (Row &row : rows) {
        SCOPED_TRACE(row.what);
        closeadb();
        clock_now = t0;
        newadb();
        row.setup();
        EXPECT_EQ(dump(), head + row.names + unassociated + row.entries);
    }
    dns_adb_freeaddrinfo(adb, &held);
}

TEST_F(AdbDumpTest, ExpiredDataIsNotListed) {
    cacheadd("short.test.", "A", 20, {"192.0.2.1"});
    dns_adbfind_t *f = find("short.test.", DNS_ADBFIND_INET);
    destroy(f);
    clock_now += 20;  // equal: a name's data is still valid
    EXPECT_NE(dump().find("; short.test [v4 TTL 0] [v4 success] [v6 unexpected]\n"),
              std::string::npos)
        << dump();
    clock_now += 1;  // passed: the data and then the name go
    EXPECT_EQ(dump(), std::string(head) + unassociated);
}

TEST_F(AdbDumpTest, OneFind) {
    cacheadd("ns.test.", "A", 3600, {"192.0.2.1"});
    cacheadd("ns.test.", "AAAA", 3600, {"2001:db8::1"});
    dns_adbfind_t *f = find("ns.test.", DNS_ADBFIND_INET | DNS_ADBFIND_INET6);
    dns_adbaddrinfo_t *v4 = OMU_LIST_HEAD(f->list), *v6 = OMU_LIST_TAIL(f->list);
    v4->srtt = 10;
    v6->srtt = 20;
    v6->flags = 0x100;
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    dns_adb_dumpfind(f, out);
    fclose(out);
    char expect[1024];
    snprintf(expect, sizeof(expect),
             ";Find %p\n;\tqpending 00000000 partial 00000000 options 00000003 flags c0000000\n"
             ";\tname_bucket -1, name (nil), event sender (nil)\n\tAddresses:\n"
             "\t\tentry %p, flags 00000000 srtt 10 addr 192.0.2.1\n"
             "\t\tentry %p, flags 00000100 srtt 20 addr 2001:db8::1\n",
             static_cast<void *>(f), static_cast<void *>(v4->entry),
             static_cast<void *>(v6->entry));
    EXPECT_EQ(std::string(buf, len), expect);
    free(buf);
    destroy(f);
}

}  // namespace
