// Peer lists and per-server settings: longest-prefix-first lookup with
// families kept apart, "not found" for settings never given, "already
// exists" with the new value kept, and owned key names and source
// addresses released with the peer.
#include <dns/peer.h>
#include <gtest/gtest.h>
#include <omu/mem.h>
#include <omu/net.h>
#include <omu/sockaddr.h>

#include <cstring>
#include <string>

#include "namestore_testutil.h"
#include "transport/acl_build.h"

namespace {

// Fills a peer list with host and prefix entries, asks it by address, and reads and writes the
// settings of single peers. Every test starts from a new memory context and an empty list; add()
// puts peers in and lookup() asks for them. The list keeps the lasting reference to a peer, so the
// bare pointers the tests hold are good while list_ is attached. TearDown drops the list first and
// then wants the context empty, so a peer, key name or address left behind fails the test.
class Peer : public testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx_), OMU_R_SUCCESS);
        ASSERT_EQ(dns_peerlist_new(mctx_, &list_), OMU_R_SUCCESS);
    }
    void TearDown() override {
        // list_ is still null if SetUp stopped before making the list, since TearDown runs even
        // then. The count below has to come after this detach, as the list's own memory is in
        // mctx_.
        if (list_ != nullptr) dns_peerlist_detach(&list_);
        EXPECT_EQ(omu_mem_inuse(mctx_), 0u);
        omu_mem_destroy(&mctx_);
    }
    static omu_netaddr_t addr(const char *text) {
        omu_netaddr_t na;
        // The prefix length is parsed but dropped, so the text should name a host.
        unsigned int bits;
        EXPECT_TRUE(acltest::parse_prefix(text, &na, &bits)) << text;
        return na;
    }
    // Adds a peer for text ("a/n" or a host) and returns it (the list holds it).
    dns_peer_t *add(const char *text) {
        omu_netaddr_t na;
        unsigned int bits;
        EXPECT_TRUE(acltest::parse_prefix(text, &na, &bits));
        dns_peer_t *p = nullptr;
        EXPECT_EQ(std::strchr(text, '/') ? dns_peer_newprefix(mctx_, &na, bits, &p)
                                         : dns_peer_new(mctx_, &na, &p),
                  OMU_R_SUCCESS);
        dns_peerlist_addpeer(list_, p);
        dns_peer_t *ret = p;
        // Gives up the creator's reference. The list took its own in addpeer, so ret stays valid;
        // keeping this one would leave memory in use at TearDown.
        dns_peer_detach(&p);
        return ret;
    }
    dns_peer_t *lookup(const char *text) {
        omu_netaddr_t na = addr(text);
        dns_peer_t *p = nullptr;
        // Folds "not found" into a null pointer. The peer found is not detached by the callers, in
        // contrast to the one from currpeer below.
        return dns_peerlist_peerbyaddr(list_, &na, &p) == OMU_R_SUCCESS ? p : nullptr;
    }

    omu_mem_t *mctx_ = nullptr;
    dns_peerlist_t *list_ = nullptr;
    NameStore names_;
};

TEST_F(Peer, LongestPrefixFirstThenFirstAdded) {
    // The peers go in with their lengths mixed, so the sorted order checked below cannot come from
    // the order of adding.
    dns_peer_t *p8 = add("10.0.0.0/8");
    dns_peer_t *h = add("10.1.2.3");
    dns_peer_t *p16 = add("10.1.0.0/16");
    dns_peer_t *a24 = add("192.0.2.0/24");
    add("192.0.2.0/24");
    dns_peer_t *v6 = add("2001:db8::/32");
    // The list order: /32 (IPv6 /32 after the IPv4 host), /24s, /16, /8.
    std::vector<unsigned int> lens;
    for (dns_peer_t *p = OMU_LIST_HEAD(list_->elements); p != nullptr; p = OMU_LIST_NEXT(p, next))
        lens.push_back(p->prefixlen);
    EXPECT_EQ(lens, (std::vector<unsigned int>{32, 32, 24, 24, 16, 8}));
    EXPECT_EQ(lookup("10.1.2.3"), h);
    EXPECT_EQ(lookup("10.1.9.9"), p16);
    EXPECT_EQ(lookup("10.9.9.9"), p8);
    EXPECT_EQ(lookup("11.0.0.1"), nullptr);
    EXPECT_EQ(lookup("192.0.2.200"), a24);
    EXPECT_EQ(lookup("2001:db8:1::1"), v6);
    // Families never mix, mapped addresses included.
    EXPECT_EQ(lookup("::ffff:10.1.2.3"), nullptr);
    EXPECT_EQ(lookup("a01:203::"), nullptr);

    dns_peer_t *last = nullptr;
    // Gives the tail of the sorted list, not the newest peer: the IPv6 /32 was added last, yet the
    // /8 comes back. It carries a reference of its own, hence the detach.
    ASSERT_EQ(dns_peerlist_currpeer(list_, &last), OMU_R_SUCCESS);
    EXPECT_EQ(last, p8);
    dns_peer_detach(&last);
}

TEST_F(Peer, NotFoundLeavesTheResultAlone) {
    add("10.0.0.0/8");
    omu_netaddr_t na = addr("11.0.0.1");
    // An address no real peer can have; it is compared and never followed.
    dns_peer_t *marker = reinterpret_cast<dns_peer_t *>(0x1);
    EXPECT_EQ(dns_peerlist_peerbyaddr(list_, &na, &marker), OMU_R_NOTFOUND);
    EXPECT_EQ(marker, reinterpret_cast<dns_peer_t *>(0x1));
}

TEST_F(Peer, SettingsGivenOrNot) {
    dns_peer_t *p = add("192.0.2.1");
    // 7 is neither true nor false, so a getter that writes before reporting "not found" shows up
    // in the checks below.
    omu_boolean_t b = 7;
    uint16_t u16 = 7;
    uint32_t u32 = 7;
    dns_transfer_format_t tf = dns_one_answer;
    dns_name_t *key = nullptr;
    omu_sockaddr_t sa;
    EXPECT_EQ(dns_peer_getbogus(p, &b), OMU_R_NOTFOUND);
    EXPECT_EQ(dns_peer_getprovideixfr(p, &b), OMU_R_NOTFOUND);
    EXPECT_EQ(dns_peer_getrequestixfr(p, &b), OMU_R_NOTFOUND);
    EXPECT_EQ(dns_peer_getsupportedns(p, &b), OMU_R_NOTFOUND);
    EXPECT_EQ(dns_peer_getrequestnsid(p, &b), OMU_R_NOTFOUND);
    EXPECT_EQ(dns_peer_getudpsize(p, &u16), OMU_R_NOTFOUND);
    EXPECT_EQ(dns_peer_getmaxudp(p, &u16), OMU_R_NOTFOUND);
    EXPECT_EQ(dns_peer_gettransfers(p, &u32), OMU_R_NOTFOUND);
    EXPECT_EQ(dns_peer_gettransferformat(p, &tf), OMU_R_NOTFOUND);
    EXPECT_EQ(dns_peer_getkey(p, &key), OMU_R_NOTFOUND);
    EXPECT_EQ(dns_peer_gettransfersource(p, &sa), OMU_R_NOTFOUND);
    EXPECT_EQ(dns_peer_getnotifysource(p, &sa), OMU_R_NOTFOUND);
    EXPECT_EQ(dns_peer_getquerysource(p, &sa), OMU_R_NOTFOUND);
    EXPECT_EQ(b, 7);
    EXPECT_EQ(u16, 7);
    EXPECT_EQ(p->bitflags, 0u);

    // Given twice: "already exists", with the second value kept.
    EXPECT_EQ(dns_peer_setudpsize(p, 4096), OMU_R_SUCCESS);
    EXPECT_EQ(dns_peer_setudpsize(p, 512), OMU_R_EXISTS);
    EXPECT_EQ(dns_peer_getudpsize(p, &u16), OMU_R_SUCCESS);
    EXPECT_EQ(u16, 512);
    // A setting given as false is given.
    EXPECT_EQ(dns_peer_setsupportedns(p, OMU_FALSE), OMU_R_SUCCESS);
    EXPECT_EQ(dns_peer_getsupportedns(p, &b), OMU_R_SUCCESS);
    EXPECT_EQ(b, OMU_FALSE);
    // Each setting has its own bit.
    EXPECT_EQ(dns_peer_getrequestnsid(p, &b), OMU_R_NOTFOUND);
    EXPECT_EQ(dns_peer_setbogus(p, OMU_TRUE), OMU_R_SUCCESS);
    EXPECT_EQ(dns_peer_settransferformat(p, dns_many_answers), OMU_R_SUCCESS);
    EXPECT_EQ(dns_peer_settransfers(p, 9), OMU_R_SUCCESS);
    EXPECT_EQ(dns_peer_setprovideixfr(p, OMU_TRUE), OMU_R_SUCCESS);
    EXPECT_EQ(dns_peer_setrequestixfr(p, OMU_FALSE), OMU_R_SUCCESS);
    EXPECT_EQ(dns_peer_setmaxudp(p, 1232), OMU_R_SUCCESS);
    EXPECT_EQ(dns_peer_setrequestnsid(p, OMU_TRUE), OMU_R_SUCCESS);
    // Nine settings have been given by now and nine bits are set, 0x1ff. The two given as false
    // count as well: a bit says that a value was given, not what it is.
    EXPECT_EQ(p->bitflags, 0x1ffu);
    EXPECT_EQ(dns_peer_gettransferformat(p, &tf), OMU_R_SUCCESS);
    EXPECT_EQ(tf, dns_many_answers);
    EXPECT_EQ(dns_peer_gettransfers(p, &u32), OMU_R_SUCCESS);
    EXPECT_EQ(u32, 9u);
    EXPECT_EQ(dns_peer_getmaxudp(p, &u16), OMU_R_SUCCESS);
    EXPECT_EQ(u16, 1232);
}

TEST_F(Peer, SourceAddressesAreCopiesThatCanBeCleared) {
    dns_peer_t *p = add("2001:db8::1");
    omu_sockaddr_t src, out;
    omu_netaddr_t na = addr("2001:db8::53");
    omu_sockaddr_fromnetaddr(&src, &na, 5353);
    EXPECT_EQ(dns_peer_setquerysource(p, &src), OMU_R_SUCCESS);
    EXPECT_EQ(dns_peer_setquerysource(p, &src), OMU_R_SUCCESS);  // never "exists"
    omu_sockaddr_setport(&src, 1);                               // the peer holds its own copy
    ASSERT_EQ(dns_peer_getquerysource(p, &out), OMU_R_SUCCESS);
    EXPECT_EQ(omu_sockaddr_getport(&out), 5353u);
    EXPECT_EQ(dns_peer_setnotifysource(p, &src), OMU_R_SUCCESS);
    EXPECT_EQ(dns_peer_settransfersource(p, &src), OMU_R_SUCCESS);
    EXPECT_EQ(dns_peer_setquerysource(p, nullptr), OMU_R_SUCCESS);
    EXPECT_EQ(dns_peer_getquerysource(p, &out), OMU_R_NOTFOUND);
    // Clearing the query source leaves the other two. Port 1 comes back because these copies were
    // taken after src had changed.
    ASSERT_EQ(dns_peer_getnotifysource(p, &out), OMU_R_SUCCESS);
    EXPECT_EQ(omu_sockaddr_getport(&out), 1u);
    // The notify and transfer copies go with the peer (TearDown checks).
}

TEST_F(Peer, KeyNames) {
    dns_peer_t *p = add("192.0.2.1");
    EXPECT_EQ(dns_peer_setkeybycharp(p, "first.key"), OMU_R_SUCCESS);
    EXPECT_EQ(dns_peer_setkeybycharp(p, "second.key"), OMU_R_EXISTS);
    dns_name_t *key = nullptr;
    ASSERT_EQ(dns_peer_getkey(p, &key), OMU_R_SUCCESS);
    // Stored absolute, relative to the root.
    EXPECT_TRUE(dns_name_equal(key, names_.name("second.key.")));
    EXPECT_TRUE(dns_name_isabsolute(key));
    // The empty label between the two dots is refused, and the refusal must not cost the peer the
    // key it already has.
    EXPECT_NE(dns_peer_setkeybycharp(p, "bad..name"), OMU_R_SUCCESS);
    ASSERT_EQ(dns_peer_getkey(p, &key), OMU_R_SUCCESS);
    EXPECT_TRUE(dns_name_equal(key, names_.name("second.key.")));
    // A name handed over is owned by the peer from then on.
    auto *mine = static_cast<dns_name_t *>(omu_mem_get(mctx_, sizeof(dns_name_t)));
    dns_name_init(mine, nullptr);
    ASSERT_EQ(dns_name_dup(names_.name("third."), mctx_, mine), OMU_R_SUCCESS);
    // "Exists" is no failure here: the peer takes the name and clears the caller's pointer. The
    // struct and its bytes came from mctx_, so TearDown also notices if the peer does not free
    // them.
    EXPECT_EQ(dns_peer_setkey(p, &mine), OMU_R_EXISTS);
    EXPECT_EQ(mine, nullptr);
}

TEST_F(Peer, MisuseIsAnAssertion) {
    omu_netaddr_t un;
    std::memset(&un, 0, sizeof(un));
    un.family = AF_UNIX;
    dns_peer_t *p = nullptr;
    // The death statement runs in a child process, so the list and the context of this process are
    // untouched by the abort.
    EXPECT_DEATH((void)dns_peer_new(mctx_, &un, &p), "REQUIRE");
    dns_peer_t *q = add("192.0.2.1");
    EXPECT_DEATH((void)dns_peer_getbogus(q, nullptr), "REQUIRE");
}

}  // namespace
