// The statistics file: the description tables' irregular rows and output
// orders, the typed renderers' labels, and ns_stats_dump on a server that
// loaded a configuration: framing, section headers, view headers, counter
// lines, per-zone counters, and a failed write reported as a failure.
#include <gtest/gtest.h>

#include <dns/log.h>
#include <dns/message.h>
#include <dns/resolver.h>
#include <dns/stats.h>
#include <dns/view.h>
#include <omu/entropy.h>
#include <omu/event.h>
#include <omu/mem.h>
#include <omu/resource.h>
#include <omu/socket.h>
#include <omu/task.h>
#include <omu/timer.h>

#include <tarnsrv/globals.h>
#include <tarnsrv/server.h>
#include <tarnsrv/stats.h>
#include <tarnsrv/statschannel.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "daemon_testutil.h"
#include "server_fixture.h"
#include "server_p.h"
#include "stats_p.h"

using namespace nsserver;

namespace {

std::string readstream(FILE *fp) {
    fflush(fp);
    rewind(fp);
    std::string s;
    int c;
    while ((c = fgetc(fp)) != EOF) s += char(c);
    return s;
}

// ---- Tables ----

// Each set's order is a permutation of its ids, every id has both texts,
// and the rows readers match by their odd spelling stay as they are.
TEST(StatsTables, OrdersArePermutationsAndIrregularRowsStay) {
    statsdump::init_tables();
    const statsdump::statsdesc *sets[] = {&statsdump::nsstats(), &statsdump::resstats(),
                                          &statsdump::zonestats(), &statsdump::sockstats()};
    const int sizes[] = {36, 30, 13, 52};
    for (int s = 0; s < 4; s++) {
        ASSERT_EQ(sets[s]->ncounters, sizes[s]);
        std::set<int> seen;
        for (int i = 0; i < sets[s]->ncounters; i++) {
            int id = sets[s]->index[i];
            ASSERT_TRUE(id >= 0 && id < sizes[s]) << s << " " << i;
            EXPECT_TRUE(seen.insert(id).second) << "set " << s << " lists " << id << " twice";
            EXPECT_NE(sets[s]->desc[id], nullptr);
            EXPECT_NE(sets[s]->xmldesc[id], nullptr);
        }
    }
    const auto &sock = statsdump::sockstats();
    EXPECT_STREQ(sock.xmldesc[15], "FDWatchClose");
    EXPECT_STREQ(sock.xmldesc[21], "FdwatchBindFail");
    EXPECT_STREQ(sock.desc[27], "FDwatch domain connections established");
    EXPECT_STREQ(sock.xmldesc[27], "FDwatchConn");
    EXPECT_STREQ(sock.desc[0], "UDP/IPv4 sockets opened");
    EXPECT_STREQ(sock.xmldesc[36], "UnixAccept");
    EXPECT_STREQ(sock.desc[51], "FDwatch recv errors");

    // Where the orders leave id order.
    struct Spot {
        const statsdump::statsdesc *set;
        int position;
        int id;
    } spots[] = {
        {&statsdump::resstats(), 12, 12}, {&statsdump::resstats(), 13, 21},
        {&statsdump::resstats(), 15, 23}, {&statsdump::resstats(), 16, 13},
        {&statsdump::resstats(), 24, 24}, {&statsdump::sockstats(), 21, 21},
        {&statsdump::sockstats(), 22, 28}, {&statsdump::sockstats(), 28, 22},
        {&statsdump::sockstats(), 34, 37}, {&statsdump::sockstats(), 37, 34},
        {&statsdump::sockstats(), 40, 40}, {&statsdump::nsstats(), 35, 35},
    };
    for (const Spot &s : spots) EXPECT_EQ(s.set->index[s.position], s.id) << s.position;
}

// The labels of typed entries in the file form.
TEST(StatsRenderers, TypedEntryLabels) {
    omu_mem_t *mctx = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
    dns_stats_t *rrsets = nullptr, *types = nullptr, *opcodes = nullptr;
    ASSERT_EQ(dns_rdatasetstats_create(mctx, &rrsets), OMU_R_SUCCESS);
    ASSERT_EQ(dns_rdatatypestats_create(mctx, &types), OMU_R_SUCCESS);
    ASSERT_EQ(dns_opcodestats_create(mctx, &opcodes), OMU_R_SUCCESS);
    dns_rdatasetstats_increment(rrsets, DNS_RDATASTATSTYPE_VALUE(1, 0));
    dns_rdatasetstats_increment(rrsets, DNS_RDATASTATSTYPE_VALUE(1, 0));
    dns_rdatasetstats_increment(rrsets,
                                DNS_RDATASTATSTYPE_VALUE(1, DNS_RDATASTATSTYPE_ATTR_NXRRSET));
    dns_rdatasetstats_increment(rrsets,
                                DNS_RDATASTATSTYPE_VALUE(0, DNS_RDATASTATSTYPE_ATTR_NXDOMAIN));
    dns_rdatatypestats_increment(types, 28);
    dns_rdatatypestats_increment(types, 4000);  // above 255: "Others"
    dns_opcodestats_increment(opcodes, 5);
    dns_opcodestats_increment(opcodes, 4);

    FILE *fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    statsdump::stats_dumparg arg{statsdump::statsformat_file, fp, 0, nullptr, nullptr,
                                 OMU_R_SUCCESS};
    dns_rdatasetstats_dump(rrsets, statsdump::rdatasetstats_dump, &arg, 0);
    dns_rdatatypestats_dump(types, statsdump::rdtypestat_dump, &arg, 0);
    dns_opcodestats_dump(opcodes, statsdump::opcodestat_dump, &arg, 0);
    std::string text = readstream(fp);
    fclose(fp);
    EXPECT_EQ(text,
              "                   2 A\n"
              "                   1 !A\n"
              "                   1 NXDOMAIN\n"
              "                   1 AAAA\n"
              "                   1 Others\n"
              "                   1 NOTIFY\n"
              "                   1 UPDATE\n");
    dns_stats_detach(&rrsets);
    dns_stats_detach(&types);
    dns_stats_detach(&opcodes);
    omu_mem_destroy(&mctx);
}

// ---- The file dump of a server ----

// The small server, in /tmp/tarnsrv-stats-XXXXXX.
class StatsDumpTest : public ServerFixture {
   protected:
    StatsDumpTest() : ServerFixture("tarnsrv-stats-") {}

    omu_result_t load(const std::string &text) {
        {
            std::ofstream z(dir_ + "/example.db");
            z << "$TTL 300\n@ IN SOA ns.example. host.example. 1 3600 600 86400 300\n"
              << "@ IN NS ns.example.\nns IN A 192.0.2.1\n";
        }
        return load_text(text, true);
    }

    std::string options(const std::string &extra = "") const {
        return "options {\n\tdirectory \"" + dir_ +
               "\";\n\tpid-file none;\n\tlisten-on { none; };\n\tlisten-on-v6 { none; };\n" +
               extra + "};\n";
    }

    // One dump into a fresh stream, on the server task as the command runs.
    std::string dump(omu_result_t *resultp = nullptr) {
        FILE *fp = tmpfile();
        EXPECT_NE(fp, nullptr);
        omu_result_t result = OMU_R_UNEXPECTED;
        on_task([&] { result = ns_stats_dump(server_, fp); });
        if (resultp != nullptr) *resultp = result;
        std::string text = readstream(fp);
        fclose(fp);
        return text;
    }

    // The request counters of the first zone that has them, or null.
    omu_stats_t *zonerequeststats() {
        dns_zone_t *zone = nullptr;
        if (dns_zone_first(server_->zonemgr, &zone) != OMU_R_SUCCESS) return nullptr;
        omu_stats_t *zonestats = nullptr;
        while (zone != nullptr && (zonestats = dns_zone_getrequeststats(zone)) == nullptr) {
            dns_zone_t *next = nullptr;
            (void)dns_zone_next(zone, &next);
            zone = next;
        }
        return zonestats;
    }

    // Loads one zone, "example", that keeps its own request counters, and
    // hands those counters out.
    void loadzonewithstats(omu_stats_t **zonestats) {
        ASSERT_EQ(load(options() + "zone \"example\" { type master; file \"example.db\"; "
                                   "zone-statistics yes; };\n"),
                  OMU_R_SUCCESS)
            << log_.text();
        *zonestats = zonerequeststats();
        ASSERT_NE(*zonestats, nullptr);
    }

    // The lines of a dump's section, from its header to the next header or
    // the frame's end.
    static std::string sectionof(const std::string &text, const char *name) {
        size_t at = text.find(name);
        EXPECT_NE(at, std::string::npos) << name;
        if (at == std::string::npos) return std::string();
        size_t end = text.find("++ ", at + strlen(name));
        if (end == std::string::npos || text.compare(end - 1, 4, "+++ ") == 0)
            end = text.find("--- ", at);
        return text.substr(at + strlen(name), end - at - strlen(name));
    }

    dns_view_t *view(const char *name) {
        for (dns_view_t *v = OMU_LIST_HEAD(server_->viewlist); v != nullptr;
             v = OMU_LIST_NEXT(v, link))
            if (strcmp(v->name, name) == 0) return v;
        return nullptr;
    }
};

const char *const kSections[] = {
    "++ Incoming Requests ++\n",      "++ Incoming Queries ++\n",
    "++ Outgoing Queries ++\n",       "++ Name Server Statistics ++\n",
    "++ Zone Maintenance Statistics ++\n", "++ Resolver Statistics ++\n",
    "++ Cache DB RRsets ++\n",        "++ Socket I/O Statistics ++\n",
    "++ Per Zone Query Statistics ++\n",
};

// A dump of a server without traffic has its frame, every section header
// in order and "[Common]", and no counter line: zeros are never listed.
TEST_F(StatsDumpTest, QuietServerWritesFrameAndEveryHeader) {
    ASSERT_EQ(load(options()), OMU_R_SUCCESS) << log_.text();
    omu_result_t result;
    std::string text = dump(&result);
    EXPECT_EQ(result, OMU_R_SUCCESS);

    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(^\+\+\+ Statistics Dump \+\+\+ \((\d+)\)\n)")))
        << text;
    std::string stamp = m[1];
    EXPECT_NE(text.find("--- Statistics Dump --- (" + stamp + ")\n"), std::string::npos) << text;
    size_t pos = 0;
    for (const char *section : kSections) {
        size_t at = text.find(section, pos);
        EXPECT_NE(at, std::string::npos) << section << "\n" << text;
        if (at != std::string::npos) pos = at;
    }
    // The default view is shown as "default", the built-in view by its name.
    EXPECT_NE(text.find("++ Outgoing Queries ++\n[View: default]\n[View: _tarn]\n++ "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("++ Resolver Statistics ++\n[Common]\n[View: default]\n[View: _tarn]\n++ "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("++ Cache DB RRsets ++\n[View: default]\n"), std::string::npos) << text;
    // Socket counters may already have moved (the server's own sockets);
    // the sections before them have seen no traffic.
    std::string before = text.substr(0, text.find("++ Socket I/O Statistics ++"));
    EXPECT_EQ(before.find("                   "), std::string::npos) << before;
}

// Counted events appear once each as "%20llu text", in output order, the
// default view as "[View: default]", a named view by its name, and a zone
// with "zone-statistics" in the per-zone section.
TEST_F(StatsDumpTest, CountersAppearInTheirSectionsAndOrder) {
    ASSERT_EQ(load(options() +
                   "view \"inside\" { match-clients { 10.0.0.0/8; }; recursion no;\n"
                   "  zone \"example\" { type master; file \"example.db\"; zone-statistics yes; };\n"
                   "};\n"
                   "view \"outside\" { match-clients { any; }; recursion no; };\n"),
              OMU_R_SUCCESS)
        << log_.text();
    dns_view_t *inside = view("inside");
    dns_view_t *outside = view("outside");
    ASSERT_NE(inside, nullptr);
    ASSERT_NE(outside, nullptr);

    for (int i = 0; i < 3; i++) ns_stats_increment(dns_nsstatscounter_requestv4);
    ns_stats_increment(dns_nsstatscounter_tcp);
    dns_opcodestats_increment(server_->opcodestats, 0);
    dns_rdatatypestats_increment(server_->rcvquerystats, 1);
    omu_stats_increment(server_->zonestats, 11);  // transfer requests succeeded
    omu_stats_increment(server_->resolverstats, 23);  // query timeouts
    omu_stats_increment(server_->resolverstats, 12);  // query retries
    omu_stats_increment(server_->resolverstats, 13);  // IPv4 NS address fetches
    omu_stats_increment(inside->resstats, 0);
    dns_rdatatypestats_increment(outside->resquerystats, 2);

    // The zone's own counters: found through the zone manager's list.
    omu_stats_t *zonestats = zonerequeststats();
    ASSERT_NE(zonestats, nullptr);
    omu_stats_increment(zonestats, dns_nsstatscounter_success);
    omu_stats_increment(zonestats, dns_nsstatscounter_success);

    std::string text = dump();
    auto section = [&](const char *name) { return sectionof(text, name); };
    EXPECT_EQ(section("++ Incoming Requests ++\n"), "                   1 QUERY\n");
    EXPECT_EQ(section("++ Incoming Queries ++\n"), "                   1 A\n");
    EXPECT_EQ(section("++ Outgoing Queries ++\n"),
              "[View: inside]\n[View: outside]\n                   1 NS\n[View: _tarn]\n");
    EXPECT_EQ(section("++ Name Server Statistics ++\n"),
              "                   3 IPv4 requests received\n"
              "                   1 TCP requests received\n");
    EXPECT_EQ(section("++ Zone Maintenance Statistics ++\n"),
              "                   1 transfer requests succeeded\n");
    EXPECT_EQ(section("++ Resolver Statistics ++\n"),
              "[Common]\n"
              "                   1 query retries\n"
              "                   1 query timeouts\n"
              "                   1 IPv4 NS address fetches\n"
              "[View: inside]\n"
              "                   1 IPv4 queries sent\n"
              "[View: outside]\n"
              "[View: _tarn]\n");
    EXPECT_EQ(section("++ Per Zone Query Statistics ++\n"),
              "[example (view: inside)]\n"
              "                   2 queries resulted in successful answer\n");
    std::string cache = section("++ Cache DB RRsets ++\n");
    EXPECT_NE(cache.find("[View: inside (Cache: inside)]\n"), std::string::npos) << cache;
    EXPECT_NE(cache.find("[View: outside (Cache: outside)]\n"), std::string::npos) << cache;
}

// A count given a zone's counters lands in both the zone's and the
// server's; one given none only in the server's. The dump shows each
// set's own total, so a count dropped from either side (or doubled) shows.
TEST_F(StatsDumpTest, CountWithZoneCountersLandsInZoneAndServer) {
    omu_stats_t *zonestats = nullptr;
    ASSERT_NO_FATAL_FAILURE(loadzonewithstats(&zonestats));

    ns_stats_increment(dns_nsstatscounter_success, zonestats);
    ns_stats_increment(dns_nsstatscounter_success, zonestats);
    ns_stats_increment(dns_nsstatscounter_success);
    ns_stats_increment(dns_nsstatscounter_nxdomain, zonestats);
    ns_stats_increment(dns_nsstatscounter_requestv4);

    std::string text = dump();
    auto section = [&](const char *name) { return sectionof(text, name); };
    EXPECT_EQ(section("++ Name Server Statistics ++\n"),
              "                   1 IPv4 requests received\n"
              "                   3 queries resulted in successful answer\n"
              "                   1 queries resulted in NXDOMAIN\n");
    EXPECT_EQ(section("++ Per Zone Query Statistics ++\n"),
              "[example]\n"
              "                   2 queries resulted in successful answer\n"
              "                   1 queries resulted in NXDOMAIN\n");
}

// Two counts in one call land as two single counts would: given a zone's
// counters in both the zone's and the server's, given none only in the
// server's; the same counter twice counts twice on each side.
TEST_F(StatsDumpTest, TwoCountsInOneCallLandAsTwoCounts) {
    omu_stats_t *zonestats = nullptr;
    ASSERT_NO_FATAL_FAILURE(loadzonewithstats(&zonestats));

    ns_stats_increment2(dns_nsstatscounter_authans, dns_nsstatscounter_success, zonestats);
    ns_stats_increment2(dns_nsstatscounter_nxdomain, dns_nsstatscounter_nxdomain, zonestats);
    ns_stats_increment2(dns_nsstatscounter_requestv4, dns_nsstatscounter_success);

    std::string text = dump();
    auto section = [&](const char *name) { return sectionof(text, name); };
    EXPECT_EQ(section("++ Name Server Statistics ++\n"),
              "                   1 IPv4 requests received\n"
              "                   2 queries resulted in successful answer\n"
              "                   1 queries resulted in authoritative answer\n"
              "                   2 queries resulted in NXDOMAIN\n");
    EXPECT_EQ(section("++ Per Zone Query Statistics ++\n"),
              "[example]\n"
              "                   1 queries resulted in successful answer\n"
              "                   1 queries resulted in authoritative answer\n"
              "                   2 queries resulted in NXDOMAIN\n");
}

// A thread keeps its block of the server's counters from its first count
// on: counts from fresh threads (the first through the set's calls, the
// rest through the kept block) and from this one land as the set's own
// calls would. A server made after the first (its counters freed, new ones
// made, perhaps in the same place) gets this thread's later counts, and
// the first server's block is not written again.
TEST_F(StatsDumpTest, KeptBlockCountsLikeTheSetsCalls) {
    ASSERT_EQ(load(options()), OMU_R_SUCCESS) << log_.text();
    auto countsome = [] {
        const std::pair<dns_nsstatscounter_t, dns_nsstatscounter_t> pairs[] = {
            {dns_nsstatscounter_requestv4, dns_nsstatscounter_edns0in},
            {dns_nsstatscounter_response, dns_nsstatscounter_edns0out},
            {dns_nsstatscounter_nxdomain, dns_nsstatscounter_nxdomain},
        };
        for (int round = 0; round < 3; round++) {
            for (auto [a, b] : pairs) ns_stats_increment2(a, b);
            ns_stats_increment(dns_nsstatscounter_tcp);
        }
    };
    const std::string expected =
        "%20d IPv4 requests received\n"
        "%20d requests with EDNS(0) received\n"
        "%20d TCP requests received\n"
        "%20d responses sent\n"
        "%20d responses with EDNS(0) sent\n"
        "%20d queries resulted in NXDOMAIN\n";
    // The section after n runs of countsome.
    auto lines = [&](int n) {
        char buf[512];
        snprintf(buf, sizeof(buf), expected.c_str(), 3 * n, 3 * n, 3 * n, 3 * n, 3 * n, 6 * n);
        return std::string(buf);
    };
    countsome();
    for (int t = 0; t < 3; t++) std::thread(countsome).join();
    EXPECT_EQ(sectionof(dump(), "++ Name Server Statistics ++\n"), lines(4));

    // The server made again, as a new test's would be: this thread's
    // counts go to the new server's counters.
    TearDown();
    SetUp();
    ASSERT_EQ(load(options()), OMU_R_SUCCESS) << log_.text();
    countsome();
    countsome();
    EXPECT_EQ(sectionof(dump(), "++ Name Server Statistics ++\n"), lines(2));
}

// The request's opcode and query type count through the same kept blocks:
// from fresh threads and from this one they land as the sets' own calls
// would, every type in its counter (DLV and the other types above 255
// apart), and a server made again gets this thread's later counts, not
// the blocks of the one gone, whichever kind counts first.
TEST_F(StatsDumpTest, KeptTypeAndOpcodeBlocksCountLikeTheSetsCalls) {
    ASSERT_EQ(load(options()), OMU_R_SUCCESS) << log_.text();
    const dns_rdatatype_t types[] = {dns_rdatatype_a, dns_rdatatype_a, dns_rdatatype_mx,
                                     255, dns_rdatatype_dlv, 300, 65535};
    const dns_opcode_t opcodes[] = {dns_opcode_query, dns_opcode_query, dns_opcode_notify,
                                    dns_opcode_update, 15};
    // Each kind first in turn, as a request counts its opcode first and a
    // query its type then, so that each takes the blocks after a change.
    auto countsome = [&] {
        for (dns_opcode_t o : opcodes) ns_stats_opcode(o);
        for (dns_rdatatype_t t : types) ns_stats_rcvquery(t);
        ns_stats_increment(dns_nsstatscounter_requestv4);
    };
    auto countsome_typefirst = [&] {
        for (dns_rdatatype_t t : types) ns_stats_rcvquery(t);
        for (dns_opcode_t o : opcodes) ns_stats_opcode(o);
    };
    auto sections = [&](const std::string &text) {
        return sectionof(text, "++ Incoming Requests ++\n") + "--\n" +
               sectionof(text, "++ Incoming Queries ++\n");
    };
    // What the sets' own calls give for one run and for five, on a server
    // of its own: the general path to compare with.
    auto bycalls = [&] {
        for (dns_rdatatype_t t : types) dns_rdatatypestats_increment(server_->rcvquerystats, t);
        for (dns_opcode_t o : opcodes) dns_opcodestats_increment(server_->opcodestats, o);
    };
    bycalls();
    const std::string once = sections(dump());
    for (int i = 0; i < 4; i++) bycalls();
    const std::string fivetimes = sections(dump());
    EXPECT_NE(fivetimes.find("                  10 QUERY\n"), std::string::npos) << fivetimes;
    EXPECT_NE(fivetimes.find("                  10 A\n"), std::string::npos) << fivetimes;

    TearDown();
    SetUp();
    ASSERT_EQ(load(options()), OMU_R_SUCCESS) << log_.text();
    countsome();
    for (int t = 0; t < 3; t++) std::thread(countsome).join();
    countsome();
    EXPECT_EQ(sections(dump()), fivetimes);

    // The server made again: this thread's counts go to its sets only.
    TearDown();
    SetUp();
    ASSERT_EQ(load(options()), OMU_R_SUCCESS) << log_.text();
    countsome();
    EXPECT_EQ(sections(dump()), once);
    TearDown();
    SetUp();
    ASSERT_EQ(load(options()), OMU_R_SUCCESS) << log_.text();
    countsome_typefirst();
    EXPECT_EQ(sections(dump()), once);
}

// Two dumps appended to one stream are two complete frames, each with its
// own time on both of its lines.
TEST_F(StatsDumpTest, TwoDumpsAppendTwoFrames) {
    ASSERT_EQ(load(options()), OMU_R_SUCCESS) << log_.text();
    FILE *fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    omu_result_t r1 = OMU_R_UNEXPECTED, r2 = OMU_R_UNEXPECTED;
    on_task([&] { r1 = ns_stats_dump(server_, fp); });
    ns_stats_increment(dns_nsstatscounter_response);
    on_task([&] { r2 = ns_stats_dump(server_, fp); });
    EXPECT_EQ(r1, OMU_R_SUCCESS);
    EXPECT_EQ(r2, OMU_R_SUCCESS);
    std::string text = readstream(fp);
    fclose(fp);
    std::regex frame(R"(\+\+\+ Statistics Dump \+\+\+ \((\d+)\)\n[^]*?--- Statistics Dump --- \((\d+)\)\n)");
    int frames = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), frame);
         it != std::sregex_iterator(); ++it) {
        EXPECT_EQ((*it)[1], (*it)[2]);
        frames++;
    }
    EXPECT_EQ(frames, 2) << text;
    size_t second = text.find("+++", 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(text.find("1 responses sent"), text.find("1 responses sent", second));
}

// A stream that cannot be written (a full disk) makes the dump fail
// instead of being taken for a complete one.
TEST_F(StatsDumpTest, FullDiskIsAFailure) {
    ASSERT_EQ(load(options()), OMU_R_SUCCESS) << log_.text();
    FILE *fp = fopen("/dev/full", "a");
    ASSERT_NE(fp, nullptr);
    omu_result_t result = OMU_R_UNEXPECTED;
    on_task([&] { result = ns_stats_dump(server_, fp); });
    fclose(fp);
    EXPECT_EQ(result, OMU_R_NOSPACE);
}

}  // namespace
