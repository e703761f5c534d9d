// The interface manager over a stand-in interface list: listen-on
// elements matched in order, generations (renewed, purged, kept after a
// failed scan), localhost and localnets, the listening-on pairs and the
// self test, UDP-only interfaces, per-worker sockets, and the listen-on
// lists themselves.
#include "client_testutil.h"

#include <omu/net.h>
#include <sys/wait.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace {

class InterfaceTest : public ClientEnv {
   protected:
    std::vector<omu_interface_t> entries;
    in_port_t p1 = 0, p2 = 0;

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start(false));
        p1 = free_port();
        p2 = free_port();
        ASSERT_NE(p1, 0);
        ASSERT_NE(p2, 0);
        ASSERT_NE(p1, p2);
    }

    void setentries(std::initializer_list<std::tuple<const char *, const char *, const char *>> e) {
        entries.clear();
        for (auto &[ifname, addr, mask] : e) {
            omu_interface_t i{};
            std::strncpy(i.name, ifname, sizeof(i.name) - 1);
            i.af = AF_INET;
            in_addr a;
            inet_pton(AF_INET, addr, &a);
            omu_netaddr_fromin(&i.address, &a);
            inet_pton(AF_INET, mask, &a);
            omu_netaddr_fromin(&i.netmask, &a);
            entries.push_back(i);
        }
        fake.entries = entries.data();
        fake.count = unsigned(entries.size());
    }

    // An ACL of host entries, in order: "+a.b.c.d" allows, "-a.b.c.d" denies.
    dns_acl_t *acl(std::initializer_list<const char *> hosts) {
        dns_acl_t *a = nullptr;
        EXPECT_EQ(dns_acl_create(mctx, 0, &a), OMU_R_SUCCESS);
        for (const char *h : hosts) {
            omu_netaddr_t na = netaddr(h + 1);
            EXPECT_EQ(dns_iptable_addprefix(a->iptable, &na, 32, h[0] == '+'), OMU_R_SUCCESS);
        }
        return a;
    }

    void listen4(std::initializer_list<std::pair<in_port_t, dns_acl_t *>> elts) {
        ns_listenlist_t *l = nullptr;
        ASSERT_EQ(ns_listenlist_create(mctx, &l), OMU_R_SUCCESS);
        for (auto &[p, a] : elts) {
            ns_listenelt_t *e = nullptr;
            ASSERT_EQ(ns_listenelt_create(mctx, p, a, &e), OMU_R_SUCCESS);
            OMU_LIST_APPEND(l->elts, e, link);
        }
        ns_interfacemgr_setlistenon4(ifmgr, l);
        ns_listenlist_detach(&l);
    }

    static omu_netaddr_t netaddr(const char *text) {
        in_addr a;
        inet_pton(AF_INET, text, &a);
        omu_netaddr_t na;
        omu_netaddr_fromin(&na, &a);
        return na;
    }
    static omu_sockaddr_t sockaddr(const char *text, in_port_t p) {
        omu_netaddr_t na = netaddr(text);
        omu_sockaddr_t sa;
        omu_sockaddr_fromnetaddr(&sa, &na, p);
        return sa;
    }

    ns_interface_t *find(const char *addr, in_port_t p) {
        omu_sockaddr_t sa = sockaddr(addr, p);
        for (ns_interface_t *i = OMU_LIST_HEAD(ifmgr->interfaces); i != nullptr;
             i = OMU_LIST_NEXT(i, link))
            if (omu_sockaddr_equal(&i->addr, &sa)) return i;
        return nullptr;
    }
    unsigned int count() {
        unsigned int n = 0;
        for (ns_interface_t *i = OMU_LIST_HEAD(ifmgr->interfaces); i != nullptr;
             i = OMU_LIST_NEXT(i, link))
            n++;
        return n;
    }
    bool local(dns_acl_t *env_acl, const char *addr) {
        omu_netaddr_t na = netaddr(addr);
        int match = 0;
        EXPECT_EQ(dns_acl_match(&na, nullptr, env_acl, nullptr, &match, nullptr), OMU_R_SUCCESS);
        return match > 0;
    }
    // An answer (REFUSED: there is no view) from addr#p.
    bool answers(const char *addr, in_port_t p) {
        UdpPeer peer;
        Query q;
        bytes w = q.wire();
        sockaddr_in sa = loopback(p, addr);
        EXPECT_EQ(sendto(peer.fd, w.data(), w.size(), 0, reinterpret_cast<::sockaddr *>(&sa),
                         sizeof(sa)),
                  ssize_t(w.size()));
        Answer a = read_answer(mctx, peer.recv());
        return a.ok && a.id == q.id && a.rcode == 5;
    }
};

TEST_F(InterfaceTest, ElementsMatchInOrderAndScansGoByGeneration) {
    setentries({{"lo", "127.0.0.1", "255.0.0.0"},
                {"dummy0", "127.0.0.2", "255.255.255.0"},
                {"dummy1", "127.0.0.3", "255.0.255.0"}});  // a mask with holes
    // The first element denies 127.0.0.2; the walk goes on to the second.
    listen4({{p1, acl({"-127.0.0.2", "+127.0.0.1", "+127.0.0.3"})},
             {p2, acl({"+127.0.0.2", "+127.0.0.1"})}});
    log.clear();
    ASSERT_EQ(ns_interfacemgr_scan(ifmgr, true), OMU_R_SUCCESS);

    EXPECT_EQ(count(), 4u);
    EXPECT_NE(find("127.0.0.1", p1), nullptr);
    EXPECT_NE(find("127.0.0.1", p2), nullptr);
    EXPECT_NE(find("127.0.0.2", p2), nullptr);
    EXPECT_NE(find("127.0.0.3", p1), nullptr);
    EXPECT_EQ(find("127.0.0.2", p1), nullptr);
    EXPECT_TRUE(answers("127.0.0.2", p2));
    EXPECT_TRUE(answers("127.0.0.3", p1));

    // The listening-on pairs keep the first matching element's port only.
    struct {
        const char *addr;
        in_port_t port;
        bool on;
    } pairs[] = {{"127.0.0.1", p1, true},  {"127.0.0.1", p2, false}, {"127.0.0.2", p2, true},
                 {"127.0.0.3", p1, true},  {"127.0.0.9", p1, false}};
    for (auto &pr : pairs) {
        omu_sockaddr_t sa = sockaddr(pr.addr, pr.port);
        EXPECT_EQ(ns_interfacemgr_listeningon(ifmgr, &sa), pr.on) << pr.addr << "#" << pr.port;
    }

    // localhost holds the addresses; localnets the networks, without the
    // interface whose mask has holes.
    dns_aclenv_t *env = ns_interfacemgr_getaclenv(ifmgr);
    EXPECT_TRUE(local(env->localhost, "127.0.0.3"));
    EXPECT_FALSE(local(env->localhost, "127.0.0.4"));
    EXPECT_TRUE(local(env->localnets, "127.1.2.3"));     // 127/8 of lo
    EXPECT_TRUE(local(env->localnets, "127.0.0.200"));  // 127.0.0/24 of dummy0
    EXPECT_TRUE(logged("omitting IPv4 interface dummy1 from localnets ACL"));

    // A rescan that finds the same addresses renews them: the same objects.
    ns_interface_t *kept = find("127.0.0.2", p2);
    unsigned int gen = ifmgr->generation;
    log.clear();
    ASSERT_EQ(ns_interfacemgr_scan(ifmgr, false), OMU_R_SUCCESS);
    EXPECT_EQ(find("127.0.0.2", p2), kept);
    EXPECT_EQ(kept->generation, gen + 1);
    EXPECT_EQ(count(), 4u);
    EXPECT_EQ(log.text().find("listening on"), std::string::npos);

    // A failed scan closes nothing, even for an address that went away.
    setentries({{"lo", "127.0.0.1", "255.0.0.0"}});
    fake.failure = OMU_R_UNEXPECTED;
    EXPECT_EQ(ns_interfacemgr_scan(ifmgr, false), OMU_R_UNEXPECTED);
    EXPECT_EQ(count(), 4u);
    fake.failure = OMU_R_SUCCESS;

    // The next good scan closes what is gone.
    ASSERT_EQ(ns_interfacemgr_scan(ifmgr, false), OMU_R_SUCCESS);
    EXPECT_EQ(count(), 2u);
    EXPECT_EQ(find("127.0.0.2", p2), nullptr);
    EXPECT_TRUE(logged("no longer listening on 127.0.0.2#" + std::to_string(p2)));
    omu_sockaddr_t gone = sockaddr("127.0.0.2", p2);
    EXPECT_FALSE(ns_interfacemgr_listeningon(ifmgr, &gone));
}

TEST_F(InterfaceTest, NothingToListenOnIsWarned) {
    setentries({{"lo", "127.0.0.1", "255.0.0.0"}});
    listen4({{p1, acl({"-127.0.0.1"})}});
    log.clear();
    ASSERT_EQ(ns_interfacemgr_scan(ifmgr, true), OMU_R_SUCCESS);
    EXPECT_EQ(count(), 0u);
    EXPECT_TRUE(logged("not listening on any interfaces"));
}

TEST_F(InterfaceTest, LongNamesAreCutAndBusyTcpLeavesUdp) {
    const char *longname = "an-interface-name-longer-than-31-characters";
    setentries({{longname, "127.0.0.1", "255.0.0.0"}});
    // Somebody else listens on TCP at this address and port.
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = loopback(p1);
    ASSERT_EQ(bind(busy, reinterpret_cast<::sockaddr *>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    listen4({{p1, acl({"+127.0.0.1"})}});
    ASSERT_EQ(ns_interfacemgr_scan(ifmgr, true), OMU_R_SUCCESS);
    ns_interface_t *ifp = find("127.0.0.1", p1);
    ASSERT_NE(ifp, nullptr);
    EXPECT_EQ(std::string(ifp->name), std::string(longname, 31));
    EXPECT_EQ(ifp->tcpsocket, nullptr);
    EXPECT_TRUE(logged("binding TCP socket"));
    EXPECT_TRUE(answers("127.0.0.1", p1));
    close(busy);
}

TEST_F(InterfaceTest, AdjustAddsUdpOnlyInterfacesAndKeepsTheLocals) {
    setentries({{"lo", "127.0.0.1", "255.0.0.0"}, {"dummy0", "127.0.0.2", "255.255.255.0"}});
    listen4({{p1, acl({"+127.0.0.1"})}});
    ASSERT_EQ(ns_interfacemgr_scan(ifmgr, true), OMU_R_SUCCESS);
    ASSERT_EQ(count(), 1u);
    // The extra list covers 127.0.0.2 on p1, which the listen-on list
    // does not: a full scan would not listen there.
    listen4({{p1, acl({"+127.0.0.1", "+127.0.0.2"})}});
    ns_listenlist_t *ext = nullptr;
    ASSERT_EQ(ns_listenlist_create(mctx, &ext), OMU_R_SUCCESS);
    ns_listenelt_t *e = nullptr;
    ASSERT_EQ(ns_listenelt_create(mctx, 0, acl({"+127.0.0.2"}), &e), OMU_R_SUCCESS);
    OMU_LIST_APPEND(ext->elts, e, link);
    log.clear();
    ASSERT_EQ(ns_interfacemgr_adjust(ifmgr, ext, true), OMU_R_SUCCESS);
    ns_listenlist_detach(&ext);
    ns_interface_t *extra = find("127.0.0.2", p1);
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(extra->tcpsocket, nullptr);
    EXPECT_TRUE(logged("additionally listening on IPv4 interface dummy0"));
    EXPECT_TRUE(answers("127.0.0.2", p1));
    // The adjustment records no listening-on pair.
    omu_sockaddr_t sa = sockaddr("127.0.0.2", p1);
    EXPECT_FALSE(ns_interfacemgr_listeningon(ifmgr, &sa));
}

class WorkerSocketTest : public InterfaceTest {
   protected:
    void SetUp() override {
        workers = 3;
        InterfaceTest::SetUp();
    }
};

TEST_F(WorkerSocketTest, EveryWorkerReadsASocketOfItsOwn) {
    setentries({{"lo", "127.0.0.1", "255.0.0.0"}});
    listen4({{p1, acl({"+127.0.0.1"})}});
    ASSERT_EQ(ns_interfacemgr_scan(ifmgr, true), OMU_R_SUCCESS);
    ns_interface_t *ifp = find("127.0.0.1", p1);
    ASSERT_NE(ifp, nullptr);
    ASSERT_EQ(ifp->nudpsockets, 3u);
    for (unsigned i = 0; i < 3; i++)
        for (unsigned j = i + 1; j < 3; j++) EXPECT_NE(ifp->udpsockets[i], ifp->udpsockets[j]);
    // The kernel spreads sources over the sockets; all of them answer.
    for (int i = 0; i < 24; i++) EXPECT_TRUE(answers("127.0.0.1", p1)) << i;
}

// A worker's socket gets a whole batch of clients, and they share one
// memory context, that of the worker's slot: a context of its own per
// client would cost a chunk of basic blocks each. They are made one after
// another (the list keeps the order they were made in), not in turn with
// the other workers' clients, so that their pieces lie together.
TEST_F(WorkerSocketTest, UdpClientsOfAWorkerShareItsContext) {
    setentries({{"lo", "127.0.0.1", "255.0.0.0"}});
    listen4({{p1, acl({"+127.0.0.1"})}});
    ASSERT_EQ(ns_interfacemgr_scan(ifmgr, true), OMU_R_SUCCESS);
    ns_interface_t *ifp = find("127.0.0.1", p1);
    ASSERT_NE(ifp, nullptr);
    ASSERT_EQ(ifp->nudpsockets, 3u);
    ns_clientmgr_t *m = ifp->clientmgr;
    std::map<omu_socket_t *, std::set<omu_mem_t *>> contexts;
    std::map<omu_socket_t *, unsigned int> clients;
    unsigned int tcp = 0;
    std::vector<omu_socket_t *> runs;  // the UDP clients' sockets, one entry per run
    LOCK(&m->lock);
    for (ns_client_t *c = OMU_LIST_HEAD(m->active); c != nullptr; c = OMU_LIST_NEXT(c, link)) {
        if (c->udpsocket == nullptr) {
            tcp++;
            continue;
        }
        contexts[c->udpsocket].insert(c->mctx);
        clients[c->udpsocket]++;
        if (runs.empty() || runs.back() != c->udpsocket) runs.push_back(c->udpsocket);
    }
    UNLOCK(&m->lock);
    EXPECT_GT(tcp, 0u);
    EXPECT_EQ(runs.size(), 3u);
    ASSERT_EQ(contexts.size(), 3u);
    std::set<omu_mem_t *> all;
    for (unsigned i = 0; i < 3; i++) {
        omu_socket_t *s = ifp->udpsockets[i];
        EXPECT_EQ(clients[s], ns__interface_udpclients.load()) << i;
        ASSERT_EQ(contexts[s].size(), 1u) << i;
        EXPECT_EQ(*contexts[s].begin(), m->mctxpool[i]) << i;
        all.insert(*contexts[s].begin());
    }
    EXPECT_EQ(all.size(), 3u);
    for (int i = 0; i < 8; i++) EXPECT_TRUE(answers("127.0.0.1", p1)) << i;
}

TEST_F(InterfaceTest, SelfTestFollowsListeningOnAndTheFirstMatchingView) {
    setentries({{"lo", "127.0.0.1", "255.0.0.0"}});
    listen4({{p1, acl({"+127.0.0.1"})}});
    ASSERT_EQ(ns_interfacemgr_scan(ifmgr, true), OMU_R_SUCCESS);
    dns_view_t *first = nullptr, *second = nullptr;
    ASSERT_EQ(dns_view_create(mctx, 1, "first", &first), OMU_R_SUCCESS);
    ASSERT_EQ(dns_view_create(mctx, 1, "second", &second), OMU_R_SUCCESS);
    first->matchclients = acl({"+127.0.0.5"});
    OMU_LIST_APPEND(server.viewlist, first, link);
    OMU_LIST_APPEND(server.viewlist, second, link);
    omu_sockaddr_t me = sockaddr("127.0.0.1", p1), other = sockaddr("127.0.0.1", p2);
    omu_sockaddr_t from5 = sockaddr("127.0.0.5", 1000), from6 = sockaddr("127.0.0.6", 1000);
    EXPECT_TRUE(ns_client_isself(first, nullptr, &from5, &me, 1, nullptr));
    EXPECT_FALSE(ns_client_isself(second, nullptr, &from5, &me, 1, nullptr));
    EXPECT_TRUE(ns_client_isself(second, nullptr, &from6, &me, 1, nullptr));
    EXPECT_FALSE(ns_client_isself(first, nullptr, &from5, &other, 1, nullptr));
    EXPECT_FALSE(ns_client_isself(first, nullptr, &from5, &me, 3, nullptr));
    OMU_LIST_UNLINK(server.viewlist, first, link);
    OMU_LIST_UNLINK(server.viewlist, second, link);
    dns_view_detach(&first);
    dns_view_detach(&second);
}

// Responses to our own queries can arrive on a listening socket: the
// interface's clients hand them to the dispatch, whose waiting query gets
// its answer, whichever worker's socket the kernel picked.
TEST_F(WorkerSocketTest, ResponsesOnAListeningSocketReachTheDispatch) {
    setentries({{"lo", "127.0.0.1", "255.0.0.0"}});
    listen4({{p1, acl({"+127.0.0.1"})}});
    ASSERT_EQ(ns_interfacemgr_scan(ifmgr, true), OMU_R_SUCCESS);
    ns_interface_t *ifp = find("127.0.0.1", p1);
    ASSERT_NE(ifp, nullptr);

    struct Got {
        std::mutex m;
        std::condition_variable cv;
        dns_dispatchevent_t *ev = nullptr;
    } got;
    omu_task_t *task = nullptr;
    ASSERT_EQ(omu_task_create(ns_g_taskmgr, 0, &task), OMU_R_SUCCESS);
    for (int i = 0; i < 8; i++) {
        UdpPeer upstream;
        ::sockaddr_in me{};
        socklen_t len = sizeof(me);
        ASSERT_EQ(getsockname(upstream.fd, reinterpret_cast<::sockaddr *>(&me), &len), 0);
        omu_sockaddr_t dest = sockaddr("127.0.0.1", ntohs(me.sin_port));
        dns_messageid_t id = 0;
        dns_dispentry_t *resp = nullptr;
        ASSERT_EQ(dns_dispatch_addresponse(
                      ifp->udpdispatch, &dest, task,
                      [](omu_task_t *, omu_event_t *e) {
                          auto *g = static_cast<Got *>(e->ev_arg);
                          std::lock_guard<std::mutex> l(g->m);
                          g->ev = reinterpret_cast<dns_dispatchevent_t *>(e);
                          g->cv.notify_all();
                      },
                      &got, &id, &resp),
                  OMU_R_SUCCESS);
        Query answer;
        answer.id = id;
        answer.qr = true;
        upstream.send(answer.wire(), p1);
        dns_dispatchevent_t *ev = nullptr;
        {
            std::unique_lock<std::mutex> l(got.m);
            ASSERT_TRUE(got.cv.wait_for(l, std::chrono::seconds(10), [&] { return got.ev != nullptr; }));
            ev = got.ev;
            got.ev = nullptr;
        }
        EXPECT_EQ(ev->result, OMU_R_SUCCESS);
        EXPECT_EQ(ev->id, id);
        // Nothing went back to the upstream server.
        EXPECT_FALSE(upstream.pending());
        dns_dispatch_removeresponse(&resp, &ev);
    }
    omu_task_detach(&task);
}

TEST_F(InterfaceTest, OneWildcardSocketServesIPv6) {
    if (omu_net_probeipv6() != OMU_R_SUCCESS || omu_net_probe_ipv6only() != OMU_R_SUCCESS ||
        omu_net_probe_ipv6pktinfo() != OMU_R_SUCCESS)
        GTEST_SKIP() << "no IPv6 with packet information here";
    omu_interface_t v6{};
    std::strcpy(v6.name, "lo");
    v6.af = AF_INET6;
    in6_addr a6;
    inet_pton(AF_INET6, "::1", &a6);
    omu_netaddr_fromin6(&v6.address, &a6);
    inet_pton(AF_INET6, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", &a6);
    omu_netaddr_fromin6(&v6.netmask, &a6);
    fake.entries = &v6;
    fake.count = 1;
    listen4({});
    ns_listenlist_t *l6 = nullptr;
    ASSERT_EQ(ns_listenlist_default(mctx, p1, true, &l6), OMU_R_SUCCESS);
    ns_interfacemgr_setlistenon6(ifmgr, l6);
    ns_listenlist_detach(&l6);
    ASSERT_EQ(ns_interfacemgr_scan(ifmgr, true), OMU_R_SUCCESS);
    ASSERT_EQ(count(), 1u);
    ns_interface_t *ifp = OMU_LIST_HEAD(ifmgr->interfaces);
    EXPECT_STREQ(ifp->name, "<any>");
    EXPECT_NE(ifp->flags & NS_INTERFACEFLAG_ANYADDR, 0u);
    EXPECT_TRUE(logged("listening on IPv6 interfaces, port " + std::to_string(p1)));
    // ::1 is answered through it, from ::1 (the packet's destination).
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    ::sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(p1);
    inet_pton(AF_INET6, "::1", &to.sin6_addr);
    Query q;
    bytes w = q.wire();
    ASSERT_EQ(sendto(fd, w.data(), w.size(), 0, reinterpret_cast<::sockaddr *>(&to), sizeof(to)),
              ssize_t(w.size()));
    pollfd pf{fd, POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 10000), 1);
    bytes b(4096);
    ::sockaddr_in6 from{};
    socklen_t fl = sizeof(from);
    ssize_t n = recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<::sockaddr *>(&from), &fl);
    ASSERT_GT(n, 12);
    b.resize(size_t(n));
    EXPECT_EQ(read_answer(mctx, b).id, q.id);
    EXPECT_EQ(std::memcmp(&from.sin6_addr, &to.sin6_addr, sizeof(in6_addr)), 0);
    close(fd);
    // Nobody recurses: the dump writes nothing.
    FILE *f = tmpfile();
    ns_interfacemgr_dumprecursing(f, ifmgr);
    EXPECT_EQ(ftell(f), 0);
    fclose(f);
}

TEST(ListenList, DefaultListsAndReferences) {
    omu_mem_t *mctx = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
    for (bool enabled : {true, false}) {
        ns_listenlist_t *l = nullptr;
        ASSERT_EQ(ns_listenlist_default(mctx, 5353, enabled, &l), OMU_R_SUCCESS);
        ns_listenelt_t *e = OMU_LIST_HEAD(l->elts);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(OMU_LIST_NEXT(e, link), nullptr);
        EXPECT_EQ(e->port, 5353);
        EXPECT_EQ(dns_acl_isany(e->acl) != 0, enabled);
        EXPECT_EQ(dns_acl_isnone(e->acl) != 0, !enabled);
        ns_listenlist_t *again = nullptr;
        ns_listenlist_attach(l, &again);
        EXPECT_EQ(l->refcount, 2);
        ns_listenlist_detach(&again);
        EXPECT_EQ(again, nullptr);
        ns_listenlist_detach(&l);
    }
    // Every element and ACL went with the last reference.
    EXPECT_EQ(omu_mem_inuse(mctx), 0u);
    omu_mem_destroy(&mctx);
}

// Two test processes that both found a port free would both bind it, the
// listeners' port-sharing option lets them, and each would lose some of
// its datagrams to the other: a port handed out is claimed for the
// process that asked, against every other, until that process ends.
TEST(FreePort, AClaimLastsAsLongAsItsProcessAndKeepsOthersOff) {
    in_port_t mine = free_port();
    ASSERT_NE(mine, 0);
    EXPECT_FALSE(reserve_port(mine)) << "claimed twice by one process";

    int report[2], hold[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(hold), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(report[0]);
        close(hold[1]);
        // What the parent claimed is not this process's to take.
        in_port_t theirs = reserve_port(mine) ? 0 : free_port();
        (void)!write(report[1], &theirs, sizeof(theirs));
        char c;
        (void)!read(hold[0], &c, 1);  // until the parent is done
        _exit(0);
    }
    close(report[1]);
    close(hold[0]);
    in_port_t theirs = 0;
    ASSERT_EQ(read(report[0], &theirs, sizeof(theirs)), ssize_t(sizeof(theirs)));
    EXPECT_NE(theirs, 0) << "the other process took this one's claim";
    EXPECT_NE(theirs, mine);
    if (theirs != 0) {
        // Nothing is bound to it: only the claim keeps this process off.
        EXPECT_TRUE(port_is_free(theirs));
        EXPECT_FALSE(reserve_port(theirs));
    }
    close(hold[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(report[0]);
    // The claim went with its process.
    if (theirs != 0) {
        EXPECT_TRUE(reserve_port(theirs));
    }
}

}  // namespace
