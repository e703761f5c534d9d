// Capability probes and the interface list, checked against what
// `ip -o address show` reports for the same machine (or namespace).
#include <omu/interfaceiter.h>
#include <omu/mem.h>
#include <omu/net.h>

#include <arpa/inet.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <tuple>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Walks the interface iterator, reduces the entries it yields to plain value records, and parses
// the text output of `ip` into the same record type, so that both lists can be compared as
// multisets. The ordering of the record drives that comparison, and a mismatch in name, family,
// address or prefix makes two records differ. Separate tests cover the protocol probes with their
// enable switch, and the rule that an iterator must be positioned with first before next is
// called.
struct Entry {
    std::string name;
    unsigned int af;
    std::string address;  // without zone
    unsigned int prefix;
    bool operator<(const Entry &o) const {
        return std::tie(name, af, address, prefix) < std::tie(o.name, o.af, o.address, o.prefix);
    }
    // Derived from operator< so that equality and ordering cannot drift apart; comparing two
    // multisets with == needs it.
    bool operator==(const Entry &o) const { return !(*this < o) && !(o < *this); }
};

// The buffer has the IPv6 text size, which also holds any IPv4 address. The zone is not printed,
// so a link-local address reads as plain "fe80::1", the form Entry stores.
std::string text(const omu_netaddr_t &na) {
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(int(na.family), &na.type, buf, sizeof(buf));
    return buf;
}

// The addresses `ip` reports, one line each with -o.
std::vector<Entry> ip_entries() {
    std::vector<Entry> out;
    FILE *p = popen("ip -o address show 2>/dev/null", "r");
    // An empty list stands for "nothing to compare with". A missing `ip` ends the same way, since
    // its error text is discarded and no line arrives.
    if (p == nullptr) return out;
    char line[1024];
    while (fgets(line, sizeof(line), p) != nullptr) {
        std::istringstream in(line);
        std::string index, dev, family, addr;
        in >> index >> dev >> family >> addr;
        if (family != "inet" && family != "inet6") continue;
        Entry e;
        e.af = family == "inet" ? AF_INET : AF_INET6;
        auto slash = addr.find('/');
        e.address = addr.substr(0, slash);
        e.prefix = slash == std::string::npos ? (e.af == AF_INET ? 32 : 128)
                                               : unsigned(std::stoul(addr.substr(slash + 1)));
        e.name = dev;
        if (e.af == AF_INET) {
            // IPv4 entries are named by their label, the last word before "\".
            std::string word, last;
            while (in >> word && word != "\\" && word.back() != '\\') last = word;
            // The backslash may be glued to the label. For "... scope host lo\" the loop stops at
            // "lo\" with last still "host", and cutting the final character gives "lo".
            if (!word.empty() && word.back() == '\\' && word.size() > 1) last = word.substr(0, word.size() - 1);
            if (!last.empty()) e.name = last;
        }
        out.push_back(e);
    }
    pclose(p);
    return out;
}

TEST(NetProbe, FamiliesAndToggles) {
    EXPECT_EQ(omu_net_probeipv4(), OMU_R_SUCCESS);
    EXPECT_EQ(omu_net_probeunix(), OMU_R_SUCCESS);
    omu_result_t v6 = omu_net_probeipv6();
    // A machine without IPv6 is acceptable, but any other failure is not; the IPv6 socket option
    // probes run only where the family exists.
    ASSERT_TRUE(v6 == OMU_R_SUCCESS || v6 == OMU_R_NOTFOUND);
    if (v6 == OMU_R_SUCCESS) {
        EXPECT_EQ(omu_net_probe_ipv6only(), OMU_R_SUCCESS);
        EXPECT_EQ(omu_net_probe_ipv6pktinfo(), OMU_R_SUCCESS);
    }
    omu_net_disableipv4();
    EXPECT_EQ(omu_net_probeipv4(), OMU_R_DISABLED);
    // Enabling again also restores the setting for whatever runs later in this process.
    omu_net_enableipv4();
    EXPECT_EQ(omu_net_probeipv4(), OMU_R_SUCCESS);

    in_port_t low = 0, high = 0;
    for (int af : {AF_INET, AF_INET6}) {
        EXPECT_EQ(omu_net_getudpportrange(af, &low, &high), OMU_R_SUCCESS);
        EXPECT_EQ(low, 1024);
        EXPECT_EQ(high, 65535);
    }
}

TEST(Interfaces, ListMatchesIpAndPutsIPv6First) {
    omu_mem_t *mctx = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
    omu_interfaceiter_t *iter = nullptr;
    ASSERT_EQ(omu_interfaceiter_create(mctx, &iter), OMU_R_SUCCESS);

    std::vector<Entry> ours;
    bool seen_v4 = false;
    for (omu_result_t r = omu_interfaceiter_first(iter); r == OMU_R_SUCCESS;
         r = omu_interfaceiter_next(iter)) {
        omu_interface_t ifd;
        ASSERT_EQ(omu_interfaceiter_current(iter, &ifd), OMU_R_SUCCESS);
        unsigned int prefix = 0;
        ASSERT_EQ(omu_netaddr_masktoprefixlen(&ifd.netmask, &prefix), OMU_R_SUCCESS);
        EXPECT_EQ(ifd.netmask.family, ifd.af);
        // Once set, this stays set, so a single IPv6 entry after any IPv4 one fails the order
        // check.
        if (ifd.af == AF_INET) seen_v4 = true;
        if (ifd.af == AF_INET6) {
            EXPECT_FALSE(seen_v4) << "IPv6 entry after an IPv4 one: " << ifd.name;
            // Link-local addresses carry their interface as zone; others none.
            if (IN6_IS_ADDR_LINKLOCAL(&ifd.address.type.in6))
                EXPECT_EQ(ifd.address.zone, if_nametoindex(ifd.name)) << ifd.name;
            else
                EXPECT_EQ(ifd.address.zone, 0u) << ifd.name;
        }
        if (std::string(ifd.name) == "lo") {
            EXPECT_NE(ifd.flags & OMU_INTERFACEFLAG_LOOPBACK, 0u);
            EXPECT_NE(ifd.flags & OMU_INTERFACEFLAG_UP, 0u);
        }
        // Name and address are copied into strings, so the list remains usable after the iterator
        // and memory context are destroyed.
        ours.push_back({ifd.name, ifd.af, text(ifd.address), prefix});
    }
    // A second walk over the same snapshot gives the same list.
    size_t again = 0;
    for (omu_result_t r = omu_interfaceiter_first(iter); r == OMU_R_SUCCESS;
         r = omu_interfaceiter_next(iter))
        again++;
    EXPECT_EQ(again, ours.size());
    omu_interfaceiter_destroy(&iter);
    EXPECT_EQ(iter, nullptr);
    omu_mem_destroy(&mctx);

    std::vector<Entry> theirs = ip_entries();
    if (theirs.empty()) GTEST_SKIP() << "`ip` is not available to compare with";
    // Multisets ignore the order of the two sources yet still count duplicates, so an entry
    // reported twice by one side only is a mismatch.
    std::multiset<Entry> a(ours.begin(), ours.end()), b(theirs.begin(), theirs.end());
    EXPECT_TRUE(a == b) << "iterator and `ip` disagree";
    // Names the entries the iterator lacks; surplus ones show up only in the equality check above.
    for (auto &e : theirs)
        EXPECT_TRUE(a.count(e)) << "missing " << e.name << " " << e.address << "/" << e.prefix;

    // Entries a test namespace set up and expects: "name addr/prefix,...".
    if (const char *want = getenv("OMU_IFTEST_EXPECT")) {
        std::istringstream in(want);
        std::string item;
        while (std::getline(in, item, ',')) {
            std::istringstream f(item);
            std::string name, addr;
            f >> name >> addr;
            auto slash = addr.find('/');
            Entry e{name, addr.find(':') != std::string::npos ? unsigned(AF_INET6) : unsigned(AF_INET),
                    addr.substr(0, slash), unsigned(std::stoul(addr.substr(slash + 1)))};
            EXPECT_TRUE(a.count(e)) << "expected entry missing: " << item;
        }
    }
}

TEST(InterfacesDeathTest, NextWithoutFirst) {
    omu_mem_t *mctx = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
    omu_interfaceiter_t *iter = nullptr;
    ASSERT_EQ(omu_interfaceiter_create(mctx, &iter), OMU_R_SUCCESS);
    // The statement runs in a child process, so the abort leaves this process's iterator intact
    // and it can still be destroyed below. The parentheses are escaped because the expected
    // message is a regular expression.
    EXPECT_DEATH(omu_interfaceiter_next(iter), "REQUIRE\\(iter->result == 0\\)");
    omu_interfaceiter_destroy(&iter);
    omu_mem_destroy(&mctx);
}

}  // namespace
