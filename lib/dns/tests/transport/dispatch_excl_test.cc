// Tests of exclusive dispatches: a connected socket of its own per query on
// a random port never shared with another query to the same peer, answers
// matched on that socket, ICMP errors as failed receives, retired sockets
// kept and reused, the limits of 3072 and 2048 socket objects, and the
// spread of ids and ports over many queries.
#include <cmath>
#include <set>

#include "dispatch_testutil.h"
#include "transport/dispatch_p.h"

namespace {

using namespace disptest;

// Hands the caller a reference it must give back with dns_dispatch_detach, or the dispatch
// outlives the test. maxrequests caps the queries registered at one time; the default of 4000
// leaves room for the 3074 that the limits test holds at once.
dns_dispatch_t *get_exclusive(Env &env, unsigned int maxrequests = 4000) {
    omu_sockaddr_t local;
    loopback(AF_INET, &local);
    dns_dispatch_t *disp = nullptr;
    EXPECT_EQ(
        dns_dispatch_getudp(env.dmgr, env.sockmgr, env.taskmgr, &local, 4096, 5000, maxrequests,
                            16411, 16433, DNS_DISPATTR_EXCLUSIVE | DNS_DISPATTR_IPV4, 0, &disp),
        OMU_R_SUCCESS);
    return disp;
}

// Asks the socket for its port rather than the entry, so that comparing the result with an entry's
// port field checks two independent records.
in_port_t local_port(omu_socket_t *sock) {
    omu_sockaddr_t sa;
    EXPECT_EQ(omu_socket_getsockname(sock, &sa), OMU_R_SUCCESS);
    return omu_sockaddr_getport(&sa);
}

// Runs f with the dispatch's lock held and returns its result by value, so no reference into
// guarded state gets out. A returned pointer is only good for comparing, since the lists may
// change once the lock is gone. f must return a value and must not take the lock itself.
template <typename F>
auto locked(dns_dispatch_t *disp, F f) {
    LOCK(&disp->lock);
    auto v = f();
    UNLOCK(&disp->lock);
    return v;
}

// Counts by walking the list under the lock, so the result is a snapshot. Sockets with a receive
// still pending are retired later, when the cancelled receive comes back, so callers removing an
// unanswered query have to poll this with eventually.
unsigned int list_length(dns_dispatch_t *disp, bool active) {
    return locked(disp, [&] {
        unsigned int n = 0;
        dispsocket_t *d =
            active ? OMU_LIST_HEAD(disp->activesockets) : OMU_LIST_HEAD(disp->inactivesockets);
        for (; d != nullptr; d = OMU_LIST_NEXT(d, link)) n++;
        return n;
    });
}

TEST(DispatchExclusive, QueriesToOnePeerNeverShareAPort) {
    Env env;
    dns_dispatch_t *disp = get_exclusive(env);
    omu_sockaddr_t peer;
    loopback(AF_INET, &peer, 5300);
    std::vector<dns_dispentry_t *> resps(300, nullptr);
    std::set<in_port_t> ports;
    // All 300 entries stay registered until the loop is over. Were each removed at once, its port
    // would be free again and could rightly be drawn a second time. Nothing is sent, so the peer
    // need not exist.
    for (auto &r : resps) {
        dns_messageid_t id;
        ASSERT_EQ(
            dns_dispatch_addresponse2(disp, &peer, env.task, collect, &env.w, &id, &r, env.sockmgr),
            OMU_R_SUCCESS);
        omu_socket_t *sock = dns_dispatch_getentrysocket(r);
        ASSERT_NE(sock, nullptr);
        in_port_t port = local_port(sock);
        EXPECT_GE(port, 1024);
        EXPECT_EQ(port, r->port);
        ports.insert(port);
        omu_sockaddr_t connected;
        // Only a connected socket has a peer name, so this also shows that the socket was
        // connected and not just bound.
        ASSERT_EQ(omu_socket_getpeername(sock, &connected), OMU_R_SUCCESS);
        EXPECT_TRUE(omu_sockaddr_equal(&connected, &peer));
    }
    EXPECT_EQ(ports.size(), resps.size());
    for (auto &r : resps) dns_dispatch_removeresponse(&r, nullptr);
    dns_dispatch_detach(&disp);
}

TEST(DispatchExclusive, AnswersAreMatchedOnTheQuerysOwnSocket) {
    Env env;
    Responder server;
    std::atomic<int> n{0};
    server.handler = [&](Responder &r, const Bytes &q, const omu_sockaddr_t &from) {
        if (n++ == 0) {  // the first query meets a forger with a wrong id
            Bytes f = make_answer(q);
            // The cast wraps 65535 + 1 to 0, so the forged id differs from the real one for every
            // id.
            set_id(f, static_cast<uint16_t>(msg_id(q) + 1));
            r.reply(f, from);
        }
        r.reply(make_answer(q), from);
    };
    server.start();
    dns_dispatch_t *disp = get_exclusive(env);
    // Both rounds expect exactly one retired object at their end, so the second has to reuse the
    // first's; a fresh one would make the inactive list 2 long.
    for (int i = 0; i < 2; i++) {
        dns_dispentry_t *resp = nullptr;
        dns_messageid_t id;
        omu_sockaddr_t dest = server.addr;
        ASSERT_EQ(dns_dispatch_addresponse2(disp, &dest, env.task, collect, &env.w, &id, &resp,
                                            env.sockmgr),
                  OMU_R_SUCCESS);
        Bytes q = make_query(id, "www.example.");
        omu_region_t r = {q.data(), static_cast<uint32_t>(q.size())};
        // The question is filed after registration, which supplies the id, and before the send, so
        // that it is in place when the first answer arrives.
        ASSERT_EQ(dns_dispatch_setquestion(resp, &r), OMU_R_SUCCESS);
        send_from(dns_dispatch_getentrysocket(resp), env.task, q, nullptr);
        omu_event_t *ev = env.w.pop();
        ASSERT_NE(ev, nullptr);
        EXPECT_EQ(DEV(ev)->result, OMU_R_SUCCESS);
        // Compared before removeresponse, which takes the event and its buffer back.
        EXPECT_EQ(Bytes(static_cast<uint8_t *>(DEV(ev)->buffer.base),
                        static_cast<uint8_t *>(DEV(ev)->buffer.base) + DEV(ev)->buffer.used),
                  make_answer(q));
        dns_dispatch_removeresponse(&resp, reinterpret_cast<dns_dispatchevent_t **>(&ev));
        // Answered, its socket had no receive left to cancel: it is retired
        // at once.
        EXPECT_EQ(list_length(disp, true), 0u);
        EXPECT_EQ(list_length(disp, false), 1u);
    }
    // The forged answer was counted and dropped without ending the wait: the one event popped in
    // that round carried the genuine answer.
    EXPECT_EQ(env.count(DNS_DISPATCH_STATS_MISMATCH), 1u);
    dns_dispatch_detach(&disp);
}

TEST(DispatchExclusive, IcmpPortUnreachableFailsTheReceive) {
    Env env;
    // A port with nobody behind it.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    omu_sockaddr_t dead;
    loopback(AF_INET, &dead);
    ASSERT_EQ(bind(fd, &dead.type.sa, dead.length), 0);
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len), 0);
    dead = from_storage(ss, len);
    // The port was bound only to learn a free number. It must be closed before the query goes out,
    // or the datagram would queue in this socket and no ICMP error would come back.
    close(fd);

    dns_dispatch_t *disp = get_exclusive(env);
    dns_dispentry_t *resp = nullptr;
    dns_messageid_t id;
    ASSERT_EQ(
        dns_dispatch_addresponse2(disp, &dead, env.task, collect, &env.w, &id, &resp, env.sockmgr),
        OMU_R_SUCCESS);
    send_from(dns_dispatch_getentrysocket(resp), env.task, make_query(id, "x."), nullptr);
    omu_event_t *ev = env.w.pop();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(DEV(ev)->result, OMU_R_CONNREFUSED);
    EXPECT_EQ(DEV(ev)->buffer.used, 0u);
    // The failure names its entry as sender, as an abort does, so the holder can tell which query
    // it belongs to.
    EXPECT_EQ(ev->ev_sender, resp);
    dns_dispatch_removeresponse(&resp, reinterpret_cast<dns_dispatchevent_t **>(&ev));
    dns_dispatch_detach(&disp);
}

TEST(DispatchExclusive, RetiredSocketsAreKeptAndReusedOldestFirst) {
    Env env;
    dns_dispatch_t *disp = get_exclusive(env);
    omu_sockaddr_t peer;
    loopback(AF_INET, &peer, 5300);
    dns_dispentry_t *a = nullptr, *b = nullptr;
    dns_messageid_t id;
    ASSERT_EQ(
        dns_dispatch_addresponse2(disp, &peer, env.task, collect, &env.w, &id, &a, env.sockmgr),
        OMU_R_SUCCESS);
    ASSERT_EQ(
        dns_dispatch_addresponse2(disp, &peer, env.task, collect, &env.w, &id, &b, env.sockmgr),
        OMU_R_SUCCESS);
    // Noted now because the entries are given up below, while the socket objects live on and are
    // compared with those of later queries.
    dispsocket_t *da = a->dispsocket, *db = b->dispsocket;
    omu_task_t *ta = da->task, *tb = db->task;
    in_port_t pa = a->port;
    dns_dispatch_removeresponse(&a, nullptr);
    // Waiting for a's socket to be retired before b is removed fixes the order of the inactive
    // list, on which the reuse checks below depend.
    ASSERT_TRUE(eventually([&] { return list_length(disp, false) == 1; }));
    dns_dispatch_removeresponse(&b, nullptr);
    ASSERT_TRUE(eventually([&] { return list_length(disp, false) == 2; }));
    EXPECT_EQ(locked(disp, [&] { return disp->nsockets; }), 2u);
    // Port entries went with the sockets.
    EXPECT_EQ(locked(disp, [&] { return OMU_LIST_EMPTY(disp->port_table[pa % 1024]); }), true);

    dns_dispentry_t *c = nullptr;
    ASSERT_EQ(
        dns_dispatch_addresponse2(disp, &peer, env.task, collect, &env.w, &id, &c, env.sockmgr),
        OMU_R_SUCCESS);
    EXPECT_EQ(c->dispsocket, da);  // the oldest retired object
    EXPECT_EQ(c->dispsocket->task, ta);
    EXPECT_NE(dns_dispatch_getentrysocket(c), nullptr);
    EXPECT_EQ(local_port(dns_dispatch_getentrysocket(c)), c->port);
    // nsockets counts active and retired objects together: one of each here. A newly allocated
    // object would have made it 3.
    EXPECT_EQ(locked(disp, [&] { return disp->nsockets; }), 2u);
    dns_dispentry_t *d = nullptr;
    ASSERT_EQ(
        dns_dispatch_addresponse2(disp, &peer, env.task, collect, &env.w, &id, &d, env.sockmgr),
        OMU_R_SUCCESS);
    EXPECT_EQ(d->dispsocket, db);
    EXPECT_EQ(d->dispsocket->task, tb);
    dns_dispatch_removeresponse(&c, nullptr);
    dns_dispatch_removeresponse(&d, nullptr);
    dns_dispatch_detach(&disp);
}

TEST(DispatchExclusive, AboveTheLimitsTheOldestIsAbortedAndSocketsAreDestroyed) {
    Env env;
    dns_dispatch_t *disp = get_exclusive(env, 4000);
    omu_sockaddr_t peer;
    loopback(AF_INET, &peer, 5300);
    // The limit is tested before a new object is added. Query 3073 finds 3072 objects, which is
    // not above the limit, and passes; query 3074 finds 3073 and aborts the oldest.
    const unsigned int n = 3073;
    std::vector<dns_dispentry_t *> resps(n + 1, nullptr);
    dns_messageid_t id;
    for (unsigned int i = 0; i < n; i++)
        ASSERT_EQ(dns_dispatch_addresponse2(disp, &peer, env.task, collect, &env.w, &id, &resps[i],
                                            env.sockmgr),
                  OMU_R_SUCCESS);
    EXPECT_EQ(env.w.size(), 0u);
    EXPECT_EQ(env.count(DNS_DISPATCH_STATS_QUERYABORT), 0u);
    // Above 3072 objects the next query aborts the oldest one.
    ASSERT_EQ(dns_dispatch_addresponse2(disp, &peer, env.task, collect, &env.w, &id, &resps[n],
                                        env.sockmgr),
              OMU_R_SUCCESS);
    omu_event_t *ev = env.w.pop();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->ev_sender, resps[0]);
    EXPECT_EQ(DEV(ev)->result, OMU_R_CANCELED);
    EXPECT_EQ(env.count(DNS_DISPATCH_STATS_QUERYABORT), 1u);
    // Its socket went to the tail (just before the new query's), so the
    // next query aborts the second.
    EXPECT_EQ(locked(disp, [&] { return OMU_LIST_PREV(OMU_LIST_TAIL(disp->activesockets), link); }),
              resps[0]->dispsocket);
    EXPECT_EQ(locked(disp, [&] { return OMU_LIST_HEAD(disp->activesockets); }),
              resps[1]->dispsocket);
    // The aborted entry stays registered until its holder removes it and hands back the event. The
    // others never received one, hence the nullptr.
    dns_dispatch_removeresponse(&resps[0], reinterpret_cast<dns_dispatchevent_t **>(&ev));
    for (unsigned int i = 1; i <= n; i++) dns_dispatch_removeresponse(&resps[i], nullptr);
    ASSERT_TRUE(eventually([&] { return list_length(disp, true) == 0; }, std::chrono::seconds(60)));
    // Retired sockets beyond 2048 objects were destroyed, the rest kept.
    EXPECT_EQ(locked(disp, [&] { return disp->nsockets; }), 2048u);
    EXPECT_EQ(list_length(disp, false), 2048u);
    dns_dispatch_detach(&disp);
}

TEST(DispatchExclusive, AnAnswerAfterCancelStillLetsTheDispatchGo) {
    Env env;
    Responder server;
    server.start();
    dns_dispatch_t *disp = get_exclusive(env);
    dns_dispentry_t *resp = nullptr;
    dns_messageid_t id;
    omu_sockaddr_t dest = server.addr;
    ASSERT_EQ(
        dns_dispatch_addresponse2(disp, &dest, env.task, collect, &env.w, &id, &resp, env.sockmgr),
        OMU_R_SUCCESS);
    dns_dispatch_cancel(disp);
    omu_event_t *ev = env.w.pop();  // the shutdown notice, held for now
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(DEV(ev)->result, OMU_R_CANCELED);
    // The answer arrives while the dispatch is shutting down: its socket
    // must be retired, or nothing would ever take it off the active list.
    send_from(dns_dispatch_getentrysocket(resp), env.task, make_query(id, "x."), nullptr);
    // Checked while the entry is still registered: removing it retires its socket too, and would
    // hide whether the answer had done so.
    EXPECT_TRUE(eventually([&] { return list_length(disp, true) == 0; }));
    dns_dispatch_removeresponse(&resp, reinterpret_cast<dns_dispatchevent_t **>(&ev));
    dns_dispatch_detach(&disp);
}

// Pearson's statistic against equal expected counts. total must be the sum of counts, which must
// not be empty. Counts of 12 and 8 with a total of 20 expect 10 each and give (4 + 4) / 10 = 0.8.
double chi2(const std::vector<unsigned int> &counts, double total) {
    double expect = total / static_cast<double>(counts.size());
    double x = 0;
    for (unsigned int c : counts) x += (c - expect) * (c - expect) / expect;
    return x;
}

TEST(DispatchExclusive, IdsAndPortsOf20000QueriesAreUniform) {
    Env env;
    dns_dispatch_t *disp = get_exclusive(env);
    omu_sockaddr_t peer;
    loopback(AF_INET, &peer, 5300);
    const unsigned int n = 20000, bins = 64;
    std::vector<unsigned int> idbins(bins, 0), portbins(bins, 0);
    for (unsigned int i = 0; i < n; i++) {
        dns_dispentry_t *r = nullptr;
        dns_messageid_t id;
        ASSERT_EQ(
            dns_dispatch_addresponse2(disp, &peer, env.task, collect, &env.w, &id, &r, env.sockmgr),
            OMU_R_SUCCESS);
        // The top six bits of the id choose the bin: 65535 >> 10 is 63, the last one.
        idbins[id >> 10]++;
        // Ports 1024 to 65535 are 64512 values, 1008 to a bin: 1024 falls in bin 0, 2032 in bin 1
        // and 65535 in bin 63. The sum relies on no port lying below 1024.
        portbins[(r->port - 1024u) * bins / 64512u]++;
        // Removed in the same round, since 20000 entries held together would run into the
        // dispatch's limit of 4000 requests.
        dns_dispatch_removeresponse(&r, nullptr);
    }
    // χ² with 63 degrees of freedom: p = 0.0001 at about 112.
    EXPECT_LT(chi2(idbins, n), 112.0);
    EXPECT_LT(chi2(portbins, n), 112.0);
    dns_dispatch_detach(&disp);
}

}  // namespace
