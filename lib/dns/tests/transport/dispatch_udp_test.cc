// Tests of shared UDP dispatches over the loopback address against a
// responder made of a plain system socket: sharing, quotas, matching of
// answers by peer, id, port and question (forgeries counted as
// "Mismatch"), the blackhole, events taken back, shutdown one requester
// at a time, imported packets, and races that must end in exactly one
// completion per query.
#include <dns/acl.h>
#include <dns/iptable.h>
#include <omu/netaddr.h>

#include <set>

#include "dispatch_testutil.h"
#include "transport/dispatch_p.h"

namespace {

using namespace disptest;

// An event that holds its task until the test opens the gate, so that the
// events queued behind it stay undelivered for as long as the test needs.
struct Gate {
    // The mutex m guards both flags, and one condition variable carries both signals: hold()
    // announces entered, release() announces open. Each waiter therefore tests its own flag in a
    // predicate, and the wakeups use notify_all.
    std::mutex m;
    std::condition_variable cv;
    bool open = false, entered = false;
    // Blocks the thread that runs the task, so later events of that task must wait until
    // release(). The event is freed after the unlock, through the local pointer, and the gate is
    // not touched again from there on.
    static void hold(omu_task_t *, omu_event_t *ev) {
        auto *g = static_cast<Gate *>(ev->ev_arg);
        std::unique_lock<std::mutex> l(g->m);
        g->entered = true;
        g->cv.notify_all();
        g->cv.wait(l, [&] { return g->open; });
        l.unlock();
        omu_event_free(&ev);
    }
    // Returns once hold() is running, not merely queued. Without that wait, an event sent by the
    // caller's next step would still queue behind the gate, but the caller could not tell that the
    // task had been stopped.
    void close_on(omu_mem_t *mctx, omu_task_t *task) {
        omu_event_t *ev = omu_event_allocate(mctx, this, 0x7fff0001, hold, this, sizeof(*ev));
        ASSERT_NE(ev, nullptr);
        omu_task_send(task, &ev);
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return entered; });
    }
    // Setting open under the mutex means that the waiter either sees it in its predicate or is
    // already waiting when the notify comes, so the wakeup can't be lost.
    void release() {
        std::lock_guard<std::mutex> l(m);
        open = true;
        cv.notify_all();
    }
};

// Tells whether an event of this entry has been sent out and not yet given back. The dispatch lock
// is taken before the bucket lock, the same order as in the duplicate-answer test below; another
// order could deadlock. The entry must still be registered, because its disp and bucket are read
// first.
bool item_out(dns_dispentry_t *resp) {
    dns_dispatch_t *disp = resp->disp;
    dns_qid_t *qid = disp->mgr->qid;
    LOCK(&disp->lock);
    LOCK(qid_lock(qid, resp->bucket));
    bool out = resp->item_out;
    UNLOCK(qid_lock(qid, resp->bucket));
    UNLOCK(&disp->lock);
    return out;
}

// Gives the manager's count of buffers in use at one instant. A receive in progress can hold one,
// so callers compare against a bound and poll rather than expect zero.
unsigned int buffers_out(dns_dispatchmgr_t *mgr) {
    LOCK(&mgr->buffer_lock);
    unsigned int n = mgr->buffers;
    UNLOCK(&mgr->buffer_lock);
    return n;
}

// Registers an entry with the question of `name` and sends its query.
struct Query {
    dns_dispentry_t *resp = nullptr;
    dns_messageid_t id = 0;
    Bytes wire;
};

// The event goes to w if given, otherwise to env.w. The id is chosen by the dispatch during
// registration, so the query can be built only afterwards. With send false the entry is registered
// with its question but nothing leaves the socket, which lets a test deliver the answer by hand.
Query ask(Env &env, dns_dispatch_t *disp, const omu_sockaddr_t &to, const std::string &name,
          Waiter *w = nullptr, bool send = true) {
    Query q;
    omu_sockaddr_t dest = to;
    EXPECT_EQ(dns_dispatch_addresponse(disp, &dest, env.task, collect, w != nullptr ? w : &env.w,
                                       &q.id, &q.resp),
              OMU_R_SUCCESS);
    q.wire = make_query(q.id, name);
    omu_region_t r = {q.wire.data(), static_cast<uint32_t>(q.wire.size())};
    // The question is set before the query is sent, since an answer over loopback may arrive at
    // once and is compared with it.
    EXPECT_EQ(dns_dispatch_setquestion(q.resp, &r), OMU_R_SUCCESS);
    if (send) send_from(dns_dispatch_getsocket(disp), env.task, q.wire, &dest);
    return q;
}

TEST(DispatchShare, SameAddressAndAttributesShareUnlessPrivateOrExclusive) {
    // Each row gives the attributes of two successive requests and the mask that selects which
    // attribute bits must agree. NOLISTEN against 0 yields two dispatches when the mask contains
    // NOLISTEN, and a single one when the mask is 0.
    struct {
        unsigned int first, second, mask;
        bool same;
    } cases[] = {
        {0, 0, 0, true},
        {DNS_DISPATTR_PRIVATE, 0, 0, false},
        {DNS_DISPATTR_PRIVATE, DNS_DISPATTR_PRIVATE, 0, false},
        // A private request may join a dispatch that is not private: only
        // a private dispatch is never handed out again.
        {0, DNS_DISPATTR_PRIVATE, 0, true},
        {DNS_DISPATTR_NOLISTEN, 0, DNS_DISPATTR_NOLISTEN, false},
        {DNS_DISPATTR_NOLISTEN, DNS_DISPATTR_NOLISTEN, DNS_DISPATTR_NOLISTEN, true},
        {DNS_DISPATTR_NOLISTEN, 0, 0, true},  // outside the mask: shared
    };
    for (auto &c : cases) {
        // A fresh manager for each row keeps a dispatch of an earlier row from being joined by a
        // later one.
        Env env;
        dns_dispatch_t *a = env.getudp(AF_INET, c.first, c.mask);
        dns_dispatch_t *b = env.getudp(AF_INET, c.second, c.mask);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(a == b, c.same) << c.first << "/" << c.second << "/" << c.mask;
        if (a == b) {
            // Joining adds a reference instead of creating an object, so both pointers must be
            // detached even when they are equal.
            EXPECT_EQ(a->refcount, 2u);
        }
        dns_dispatch_detach(&a);
        dns_dispatch_detach(&b);
    }
    Env env;
    omu_sockaddr_t any;
    omu_sockaddr_any(&any);
    dns_dispatch_t *x = nullptr, *y = nullptr;
    // Two identical exclusive requests still give two dispatches. Such a dispatch has no socket of
    // its own, hence the null from getsocket; the driver at the end takes the socket from the
    // entry instead.
    for (dns_dispatch_t **p : {&x, &y})
        ASSERT_EQ(dns_dispatch_getudp(env.dmgr, env.sockmgr, env.taskmgr, &any, 4096, 10, 10, 17,
                                      19, DNS_DISPATTR_EXCLUSIVE | DNS_DISPATTR_IPV4, 0, p),
                  OMU_R_SUCCESS);
    EXPECT_NE(x, y);
    EXPECT_EQ(dns_dispatch_getsocket(x), nullptr);
    dns_dispatch_detach(&x);
    dns_dispatch_detach(&y);
}

TEST(DispatchShare, PortZeroIsSharedOnlyWhileItsPortIsUsable) {
    Env env;
    dns_dispatch_t *a = env.getudp(AF_INET);
    ASSERT_NE(a, nullptr);
    // The request names no port, so this is the one the dispatch chose. It must agree with what
    // the socket reports, because the steps below withdraw exactly this port.
    in_port_t port = a->localport;
    EXPECT_GE(port, 1024);
    omu_sockaddr_t bound;
    ASSERT_EQ(omu_socket_getsockname(dns_dispatch_getsocket(a), &bound), OMU_R_SUCCESS);
    EXPECT_EQ(omu_sockaddr_getport(&bound), port);

    omu_portset_t *v4 = nullptr, *v6 = nullptr;
    ASSERT_EQ(omu_portset_create(env.mctx, &v4), OMU_R_SUCCESS);
    ASSERT_EQ(omu_portset_create(env.mctx, &v6), OMU_R_SUCCESS);
    omu_portset_addrange(v4, 1024, 65535);
    // Removes just one port from the IPv4 range. If a is bound to 40000, the set becomes 1024 to
    // 39999 and 40001 to 65535, so a second request can neither join a nor be given its port.
    omu_portset_remove(v4, port);
    omu_portset_addrange(v6, 1024, 65535);
    ASSERT_EQ(dns_dispatchmgr_setavailports(env.dmgr, v4, v6), OMU_R_SUCCESS);
    dns_dispatch_t *b = env.getudp(AF_INET);
    EXPECT_NE(a, b);
    EXPECT_NE(b->localport, port);
    dns_dispatch_detach(&a);
    dns_dispatch_detach(&b);
    // Handing the sets to the manager left their ownership here, so the test destroys them itself.
    omu_portset_destroy(env.mctx, &v4);
    omu_portset_destroy(env.mctx, &v6);
}

TEST(DispatchShare, NoListenJoinStopsListeningAndNeverTheReverse) {
    Env env;
    Responder server;
    server.start();
    dns_dispatch_t *a = env.getudp(AF_INET);
    // A full exchange gets the socket reading. The dispatch then keeps a receive pending even
    // after the entry is removed, and that pending receive is what the join below has to cancel.
    Query q = ask(env, a, server.addr, "www.example.");
    omu_event_t *ev = env.w.pop();
    ASSERT_NE(ev, nullptr);
    dns_dispatch_removeresponse(&q.resp, reinterpret_cast<dns_dispatchevent_t **>(&ev));
    ASSERT_TRUE(eventually([&] {
        LOCK(&a->lock);
        bool p = a->recv_pending;
        UNLOCK(&a->lock);
        return p;
    }));
    // With mask 0 the differing NOLISTEN bit does not prevent sharing, so this request joins a and
    // switches it to not listening.
    dns_dispatch_t *b = env.getudp(AF_INET, DNS_DISPATTR_NOLISTEN, 0);
    EXPECT_EQ(a, b);
    EXPECT_NE(dns_dispatch_getattributes(a) & DNS_DISPATTR_NOLISTEN, 0u);
    // The cancelled receive comes back and none follows.
    EXPECT_TRUE(eventually([&] {
        LOCK(&a->lock);
        bool p = a->recv_pending;
        UNLOCK(&a->lock);
        return !p;
    }));
    // The opposite join: a request without NOLISTEN also gets the same dispatch, but the flag
    // stays set. Three requests now hold one reference each, which the loop at the end gives back.
    dns_dispatch_t *c = env.getudp(AF_INET);
    EXPECT_EQ(c, a);
    EXPECT_NE(dns_dispatch_getattributes(a) & DNS_DISPATTR_NOLISTEN, 0u);
    for (dns_dispatch_t **p : {&a, &b, &c}) dns_dispatch_detach(p);
}

TEST(DispatchDeath, ExclusiveWithAPortAndTcpAttributes) {
    // The threadsafe style runs the death statement in a freshly started copy of the test program.
    // Env has threads running, and a plain fork would carry over only the calling one, perhaps
    // with locks held by the others.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Env env;
    omu_sockaddr_t any;
    omu_sockaddr_any(&any);
    // An exclusive request must leave the port at zero. The expected text "getport" is matched
    // against what the dying process prints, so the failure has to come from that check and not
    // from some other one.
    omu_sockaddr_setport(&any, 5353);
    dns_dispatch_t *d = nullptr;
    EXPECT_DEATH((void)dns_dispatch_getudp(env.dmgr, env.sockmgr, env.taskmgr, &any, 4096, 10, 10,
                                           17, 19, DNS_DISPATTR_EXCLUSIVE, 0, &d),
                 "getport");
    EXPECT_DEATH((void)dns_dispatch_getudp(env.dmgr, env.sockmgr, env.taskmgr, &any, 4096, 10, 10,
                                           17, 19, DNS_DISPATTR_TCP, 0, &d),
                 "DNS_DISPATTR_TCP");
}

TEST(DispatchEntries, QuotaAndShuttingDown) {
    Env env;
    // The final 2 is the number of entries the dispatch may hold: r1 and r2 fit, and r3 is refused
    // with its pointer left null.
    dns_dispatch_t *disp = env.getudp(AF_INET, DNS_DISPATTR_PRIVATE, 0, 0, 2);
    omu_sockaddr_t dest;
    loopback(AF_INET, &dest, 53);
    dns_dispentry_t *r1 = nullptr, *r2 = nullptr, *r3 = nullptr;
    dns_messageid_t id;
    ASSERT_EQ(dns_dispatch_addresponse(disp, &dest, env.task, collect, &env.w, &id, &r1),
              OMU_R_SUCCESS);
    ASSERT_EQ(dns_dispatch_addresponse(disp, &dest, env.task, collect, &env.w, &id, &r2),
              OMU_R_SUCCESS);
    EXPECT_EQ(dns_dispatch_addresponse(disp, &dest, env.task, collect, &env.w, &id, &r3),
              OMU_R_QUOTA);
    EXPECT_EQ(r3, nullptr);
    // Removing an entry frees its place at once, so the same registration succeeds again. Null is
    // passed because no event was delivered for it.
    dns_dispatch_removeresponse(&r2, nullptr);
    ASSERT_EQ(dns_dispatch_addresponse(disp, &dest, env.task, collect, &env.w, &id, &r2),
              OMU_R_SUCCESS);
    // Leaves r1 as the one remaining entry, so the cancel below has a single requester to inform.
    dns_dispatch_removeresponse(&r2, nullptr);
    dns_dispatch_cancel(disp);
    // The quota has room again here, so this refusal comes from the shutdown and not from the
    // limit.
    EXPECT_EQ(dns_dispatch_addresponse(disp, &dest, env.task, collect, &env.w, &id, &r3),
              OMU_R_SHUTTINGDOWN);
    // The one waiter is told.
    omu_event_t *ev = env.w.pop();
    ASSERT_NE(ev, nullptr);
    // A cancellation event carries no packet, so a handler must look at the result before it reads
    // the buffer. The event still has to be handed back with its entry.
    EXPECT_EQ(DEV(ev)->result, OMU_R_CANCELED);
    EXPECT_EQ(DEV(ev)->buffer.base, nullptr);
    EXPECT_EQ(ev->ev_sender, r1);
    dns_dispatch_removeresponse(&r1, reinterpret_cast<dns_dispatchevent_t **>(&ev));
    omu_sockaddr_t local;
    // The local address can still be read after the cancel, until the last reference is dropped.
    EXPECT_EQ(dns_dispatch_getlocaladdress(disp, &local), OMU_R_SUCCESS);
    dns_dispatch_detach(&disp);
}

// What the responder sends before the genuine answer, and whether it
// counts as a mismatch.
enum class Forgery {
    // The control row: just the genuine answer is sent, and no mismatch may be counted.
    none,
    wrong_id,
    other_name,
    other_type,
    no_question,
    query_flag,
    wrong_port,
    other_address
};

TEST(DispatchMatch, ForgeriesAreDroppedAndTheGenuineAnswerArrives) {
    struct {
        Forgery f;
        unsigned int mismatches;
    } cases[] = {{Forgery::none, 0},       {Forgery::wrong_id, 1},     {Forgery::other_name, 1},
                 {Forgery::other_type, 1}, {Forgery::no_question, 1},  {Forgery::query_flag, 0},
                 {Forgery::wrong_port, 1}, {Forgery::other_address, 1}};
    // Each row runs one query through its forgery, then a sentinel query that is answered plainly.
    // The mismatch count is checked exactly only after the sentinel's answer has come in.
    for (auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.f));
        Env env;
        Responder other, server;  // `other` forges from another port; server goes first
        Forgery f = c.f;
        // A bare socket bound to the second loopback address. Binding with port 0 lets the kernel
        // pick the port.
        int fd2 = socket(AF_INET, SOCK_DGRAM, 0);
        omu_sockaddr_t alt;  // 127.0.0.2: another address of the loopback net
        {
            struct in_addr in;
            in.s_addr = htonl(0x7f000002);
            omu_sockaddr_fromin(&alt, &in, 0);
            ASSERT_EQ(bind(fd2, &alt.type.sa, alt.length), 0);
        }
        std::atomic<bool> forged_once{false};
        // Runs on the responder's side and refers to other, fd2 and forged_once by reference, so
        // these must outlive its last call. The forgery goes out before the genuine answer, which
        // makes the dispatch judge the forgery while the entry is still waiting.
        server.handler = [&, f](Responder &r, const Bytes &q, const omu_sockaddr_t &from) {
            // Starts as a fully correct answer. The wrong_port and other_address cases leave it
            // so, which makes the sender the only thing wrong with them.
            Bytes forged = make_answer(q);
            // exchange returns the old value: false for the first query, which goes on to the
            // switch, and true for the sentinel, which gets its correct answer and nothing else.
            if (forged_once.exchange(true)) {  // only the first query meets a forger
                r.reply(forged, from);
                return;
            }
            switch (f) {
                case Forgery::none:
                    break;
                case Forgery::wrong_id:
                    // XOR with a nonzero constant can never give back the same id: 0x1234 becomes
                    // 0x486e, for instance.
                    set_id(forged, static_cast<uint16_t>(msg_id(q) ^ 0x5a5a));
                    break;
                case Forgery::other_name:
                    // The id matches and one letter of the name differs, so the question
                    // comparison has to catch it.
                    forged = make_answer(make_query(msg_id(q), "wwx.example."));
                    break;
                case Forgery::other_type:
                    forged = make_answer(make_query(msg_id(q), "www.example.", 28));
                    break;
                case Forgery::no_question:
                    forged = make_answer(make_query(msg_id(q), ""));
                    break;
                case Forgery::query_flag:
                    // The query is echoed back with its response flag unset. It is dropped before
                    // any matching, which is why this row expects 0 mismatches.
                    forged = q;
                    break;
                case Forgery::wrong_port:
                    other.reply(forged, from);
                    break;
                case Forgery::other_address:
                    (void)sendto(fd2, forged.data(), forged.size(), 0, &from.type.sa, from.length);
                    break;
            }
            // The forgeries made by altering the message come from the server's own socket. The
            // two sender forgeries have already left from another one, and none has nothing to
            // forge.
            if (f != Forgery::none && f != Forgery::wrong_port && f != Forgery::other_address)
                r.reply(forged, from);
            r.reply(make_answer(q), from);
        };
        server.start();
        dns_dispatch_t *disp = env.getudp(AF_INET);
        Query q = ask(env, disp, server.addr, "WWW.Example.");
        omu_event_t *ev = env.w.pop();
        ASSERT_NE(ev, nullptr);
        dns_dispatchevent_t *dev = DEV(ev);
        EXPECT_EQ(dev->result, OMU_R_SUCCESS);
        EXPECT_EQ(ev->ev_type, DNS_EVENT_DISPRESPONSE);
        EXPECT_EQ(ev->ev_sender, q.resp);
        EXPECT_TRUE(omu_sockaddr_equal(&dev->addr, &server.addr));
        Bytes got(static_cast<uint8_t *>(dev->buffer.base),
                  static_cast<uint8_t *>(dev->buffer.base) + dev->buffer.used);
        // Compares all bytes, so the capitals of the name asked for must come through unchanged
        // and the packet can't be a forgery with altered contents.
        EXPECT_EQ(got, make_answer(q.wire));
        EXPECT_EQ(dev->id, q.id);
        // Only a lower bound is awaited here, since the counter may lag behind the event. The
        // equality check after the sentinel rules out extra counts.
        EXPECT_TRUE(
            eventually([&] { return env.count(DNS_DISPATCH_STATS_MISMATCH) >= c.mismatches; }));
        // Passing the event along with the entry gives back both, including the packet's buffer;
        // got was copied out beforehand.
        dns_dispatch_removeresponse(&q.resp, &dev);
        // A sentinel query proves every earlier datagram has been read.
        Query s = ask(env, disp, server.addr, "sentinel.example.");
        ev = env.w.pop();
        ASSERT_NE(ev, nullptr);
        EXPECT_EQ(ev->ev_sender, s.resp);
        dev = DEV(ev);
        dns_dispatch_removeresponse(&s.resp, &dev);
        EXPECT_EQ(env.count(DNS_DISPATCH_STATS_MISMATCH), c.mismatches);
        EXPECT_EQ(env.w.size(), 0u);
        dns_dispatch_detach(&disp);
        // The handler uses fd2 and forged_once, so the responder is stopped before the descriptor
        // is closed and the locals go out of scope.
        server.halt();
        close(fd2);
    }
}

TEST(DispatchMatch, FormerrWithoutQuestionIsTaken) {
    Env env;
    Responder server;
    server.handler = [](Responder &r, const Bytes &q, const omu_sockaddr_t &from) {
        // Differs from the no_question forgery above just in the 1 passed to make_answer. That one
        // counts as a mismatch, while this one is delivered.
        r.reply(make_answer(make_query(msg_id(q), ""), 1), from);
    };
    server.start();
    dns_dispatch_t *disp = env.getudp(AF_INET);
    Query q = ask(env, disp, server.addr, "www.example.");
    omu_event_t *ev = env.w.pop();
    ASSERT_NE(ev, nullptr);
    // Twelve bytes are a DNS header alone, so the delivered packet really carried no question.
    EXPECT_EQ(DEV(ev)->buffer.used, 12u);
    EXPECT_EQ(env.count(DNS_DISPATCH_STATS_MISMATCH), 0u);
    dns_dispatch_removeresponse(&q.resp, reinterpret_cast<dns_dispatchevent_t **>(&ev));
    dns_dispatch_detach(&disp);
}

TEST(DispatchMatch, BlackholedPeersAreDroppedUncounted) {
    Env env;
    dns_acl_t *acl = nullptr;
    ASSERT_EQ(dns_acl_create(env.mctx, 1, &acl), OMU_R_SUCCESS);
    omu_netaddr_t na;
    struct in_addr in;
    in.s_addr = htonl(0x7f000002);
    omu_netaddr_fromin(&na, &in);
    // A prefix of 32 bits covers this single host, so the good responder on the other loopback
    // address is not affected.
    ASSERT_EQ(dns_iptable_addprefix(acl->iptable, &na, 32, true), OMU_R_SUCCESS);
    dns_dispatchmgr_setblackhole(env.dmgr, acl);
    EXPECT_EQ(dns_dispatchmgr_getblackhole(env.dmgr), acl);
    // The manager goes on using the list after this, so it holds a reference of its own.
    dns_acl_detach(&acl);

    Responder good;
    good.start();
    int fd2 = socket(AF_INET, SOCK_DGRAM, 0);
    omu_sockaddr_t bad;
    omu_sockaddr_fromin(&bad, &in, 0);
    ASSERT_EQ(bind(fd2, &bad.type.sa, bad.length), 0);
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    // The kernel chose the port at bind. It has to be read back, since the entry is registered for
    // this exact address and port.
    ASSERT_EQ(getsockname(fd2, reinterpret_cast<sockaddr *>(&ss), &len), 0);
    bad = from_storage(ss, len);

    dns_dispatch_t *disp = env.getudp(AF_INET);
    // Nothing is sent because no one reads fd2. The entry just has to exist, so that the blackhole
    // is the sole reason for its answer to be refused.
    Query q = ask(env, disp, bad, "www.example.", nullptr, false);
    // The blackholed peer answers correctly; then a second query to the
    // good peer is answered, which shows the first packet was read.
    omu_sockaddr_t local;
    ASSERT_EQ(omu_socket_getsockname(dns_dispatch_getsocket(disp), &local), OMU_R_SUCCESS);
    // Id, question, address and port all fit the entry; without the blackhole this packet would be
    // delivered.
    Bytes ans = make_answer(q.wire);
    ASSERT_EQ(sendto(fd2, ans.data(), ans.size(), 0, &local.type.sa, local.length),
              ssize_t(ans.size()));
    Query s = ask(env, disp, good.addr, "sentinel.example.");
    omu_event_t *ev = env.w.pop();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->ev_sender, s.resp);
    dns_dispatch_removeresponse(&s.resp, reinterpret_cast<dns_dispatchevent_t **>(&ev));
    // No event was sent for the blackholed answer. Together with the mismatch count of 0 this
    // shows a silent drop, not a failed match.
    EXPECT_FALSE(item_out(q.resp));
    EXPECT_EQ(env.count(DNS_DISPATCH_STATS_MISMATCH), 0u);
    dns_dispatch_removeresponse(&q.resp, nullptr);
    dns_dispatch_detach(&disp);
    close(fd2);
}

TEST(DispatchMatch, ClearedBlackholeHearsTheHostAgain) {
    Env env;
    dns_acl_t *acl = nullptr;
    ASSERT_EQ(dns_acl_create(env.mctx, 1, &acl), OMU_R_SUCCESS);
    omu_netaddr_t na;
    struct in_addr in;
    in.s_addr = htonl(0x7f000001);
    omu_netaddr_fromin(&na, &in);
    ASSERT_EQ(dns_iptable_addprefix(acl->iptable, &na, 32, true), OMU_R_SUCCESS);
    dns_dispatchmgr_setblackhole(env.dmgr, acl);
    dns_acl_detach(&acl);
    // Null removes the list set just before, and the getter must then report null as well.
    dns_dispatchmgr_setblackhole(env.dmgr, nullptr);
    EXPECT_EQ(dns_dispatchmgr_getblackhole(env.dmgr), nullptr);

    // The host the old list named is answered again.
    Responder server;
    server.start();
    dns_dispatch_t *disp = env.getudp(AF_INET);
    Query q = ask(env, disp, server.addr, "www.example.");
    omu_event_t *ev = env.w.pop();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->ev_sender, q.resp);
    dns_dispatch_removeresponse(&q.resp, reinterpret_cast<dns_dispatchevent_t **>(&ev));
    dns_dispatch_detach(&disp);
}

TEST(DispatchEvents, SecondAnswerIsHeldAndFreedWithTheEntry) {
    Env env;
    Responder server;
    // Both answers are correct, so the second one matches the entry too and is not a mismatch.
    server.handler = [](Responder &r, const Bytes &q, const omu_sockaddr_t &from) {
        r.reply(make_answer(q), from);
        r.reply(make_answer(q), from);
    };
    server.start();
    dns_dispatch_t *disp = env.getudp(AF_INET);
    Query q = ask(env, disp, server.addr, "www.example.");
    omu_event_t *ev = env.w.pop();
    ASSERT_NE(ev, nullptr);
    // The duplicate is read and kept with the entry, never delivered.
    ASSERT_TRUE(eventually([&] {
        LOCK(&disp->lock);
        LOCK(qid_lock(env.dmgr->qid, q.resp->bucket));
        // While the first event is with the requester, a further answer waits in the entry's items
        // list. An entry has at most one event out at a time.
        bool held = !OMU_LIST_EMPTY(q.resp->items);
        UNLOCK(qid_lock(env.dmgr->qid, q.resp->bucket));
        UNLOCK(&disp->lock);
        return held;
    }));
    EXPECT_EQ(env.w.size(), 0u);
    // Gives back the delivered event and also frees the held duplicate. Before this call up to
    // three buffers are out: one for each answer and one for the pending receive.
    dns_dispatch_removeresponse(&q.resp, reinterpret_cast<dns_dispatchevent_t **>(&ev));
    // Only the buffer of the pending receive is still out.
    EXPECT_TRUE(eventually([&] { return buffers_out(env.dmgr) <= 1; }));
    dns_dispatch_detach(&disp);
}

TEST(DispatchEvents, RemovingTakesBackAnUndeliveredEvent) {
    Env env;
    Responder server;
    server.start();
    dns_dispatch_t *disp = env.getudp(AF_INET);
    Gate gate;
    // The task is stopped before the query goes out, so the answer's event can be sent to the task
    // but not run.
    gate.close_on(env.mctx, env.task);
    Query q = ask(env, disp, server.addr, "www.example.");
    // True means that the event now sits in the task's queue behind the gate. Removing the entry
    // earlier would test the removal of an entry without any event.
    ASSERT_TRUE(eventually([&] { return item_out(q.resp); }));
    // The caller has no event to return, so the removal itself must pull the queued one from the
    // task. It has to happen before release(), otherwise collect could run first.
    dns_dispatch_removeresponse(&q.resp, nullptr);
    gate.release();
    // A later entry's event proves the task ran on without the first.
    Query s = ask(env, disp, server.addr, "sentinel.example.");
    omu_event_t *ev = env.w.pop();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->ev_sender, s.resp);
    dns_dispatch_removeresponse(&s.resp, reinterpret_cast<dns_dispatchevent_t **>(&ev));
    EXPECT_EQ(env.w.size(), 0u);
    dns_dispatch_detach(&disp);
}

TEST(DispatchShutdown, CancelTellsThreeWaitersOneAtATimeInBucketOrder) {
    Env env;
    dns_dispatch_t *disp = env.getudp(AF_INET);
    omu_sockaddr_t dest;
    loopback(AF_INET, &dest, 53);
    std::vector<dns_dispentry_t *> resps(3, nullptr);
    for (auto &r : resps) {
        dns_messageid_t id;
        ASSERT_EQ(dns_dispatch_addresponse(disp, &dest, env.task, collect, &env.w, &id, &r),
                  OMU_R_SUCCESS);
    }
    auto order = resps;
    // Bucket order; entries of one bucket in registration order.
    std::stable_sort(order.begin(), order.end(),
                     [](dns_dispentry_t *a, dns_dispentry_t *b) { return a->bucket < b->bucket; });
    dns_dispatch_cancel(disp);
    for (size_t i = 0; i < order.size(); i++) {
        omu_event_t *ev = env.w.pop();
        ASSERT_NE(ev, nullptr);
        EXPECT_EQ(ev->ev_sender, order[i]);
        EXPECT_EQ(DEV(ev)->result, OMU_R_CANCELED);
        EXPECT_EQ(DEV(ev)->buffer.length, 0u);
        // Nobody else has been told yet.
        for (size_t j = i + 1; j < order.size(); j++) EXPECT_FALSE(item_out(order[j]));
        EXPECT_EQ(env.w.size(), 0u);
        dns_dispentry_t *r = order[i];
        // Giving back this entry and its event is what lets the cancellation move on to the next
        // entry. Without it the next pop would find nothing.
        dns_dispatch_removeresponse(&r, reinterpret_cast<dns_dispatchevent_t **>(&ev));
    }
    dns_dispatch_detach(&disp);
}

TEST(DispatchImport, NoListenDispatchTakesImportedPackets) {
    Env env;
    dns_dispatch_t *disp = env.getudp(AF_INET, DNS_DISPATTR_NOLISTEN, DNS_DISPATTR_NOLISTEN);
    omu_sockaddr_t peer;
    loopback(AF_INET, &peer, 5353);
    dns_dispentry_t *resp = nullptr;
    dns_messageid_t id;
    ASSERT_EQ(dns_dispatch_addresponse(disp, &peer, env.task, collect, &env.w, &id, &resp),
              OMU_R_SUCCESS);
    {
        LOCK(&disp->lock);
        // Registering an entry would normally start a receive; on a NOLISTEN dispatch it must not,
        // so packets arrive solely through importrecv.
        EXPECT_FALSE(disp->recv_pending);
        UNLOCK(&disp->lock);
    }
    Bytes ans = make_answer(make_query(id, "x."));
    // Built by hand to look like a completed receive: region describes the data, n the number of
    // bytes received, and address the sender, which must equal the entry's peer for a match.
    omu_socketevent_t sev;
    memset(&sev, 0, sizeof(sev));
    sev.region.base = ans.data();
    sev.region.length = static_cast<uint32_t>(ans.size());
    sev.n = static_cast<unsigned int>(ans.size());
    sev.result = OMU_R_SUCCESS;
    sev.address = peer;
    OMU_LIST_INIT(sev.bufferlist);

    // With every buffer out, the import is dropped.
    std::vector<void *> held;
    for (;;) {
        // Takes buffers until the allocator returns null, so the first import finds none for its
        // copy. They are given back before the next import, which must fail because of its length
        // alone.
        void *b = dns__dispatch_allocbuffer(env.dmgr);
        if (b == nullptr) break;
        held.push_back(b);
    }
    dns_dispatch_importrecv(disp, &sev.common);
    for (void *b : held) dns__dispatch_freeudpbuffer(env.dmgr, b, env.dmgr->buffersize);
    // A datagram longer than the buffers is dropped, not asserted on.
    Bytes big(5000, 0);
    // The oversized packet begins with the correct answer, so its id and question fit. Its 5000
    // bytes are the one reason for refusing it.
    memcpy(big.data(), ans.data(), ans.size());
    omu_socketevent_t bigev = sev;
    bigev.region.base = big.data();
    bigev.region.length = bigev.n = static_cast<unsigned int>(big.size());
    dns_dispatch_importrecv(disp, &bigev.common);
    dns_dispatch_importrecv(disp, &sev.common);
    omu_event_t *ev = env.w.pop();
    ASSERT_NE(ev, nullptr);
    Bytes got(static_cast<uint8_t *>(DEV(ev)->buffer.base),
              static_cast<uint8_t *>(DEV(ev)->buffer.base) + DEV(ev)->buffer.used);
    // The lengths are compared as well, so the delivered packet is not the oversized one.
    EXPECT_EQ(got, ans);
    dns_dispatch_removeresponse(&resp, reinterpret_cast<dns_dispatchevent_t **>(&ev));
    EXPECT_EQ(env.w.size(), 0u);
    dns_dispatch_detach(&disp);
}

// Each query ends in exactly one completion: its answer, or the timeout
// (run on the requester's task, as a request's timer is) that removes the
// entry first, or the dispatch's cancellation.
struct Racer {
    // completions is raised once for each finished query; the other three say how it ended. At the
    // end answers, timeouts and cancels must add up to the number of queries.
    std::atomic<unsigned int> completions{0}, answers{0}, timeouts{0}, cancels{0};
    // Timeout events run to their end, the losing ones too: the racer
    // (and its mutex) may go only after the last of them let go of it.
    std::atomic<unsigned int> timeouts_run{0};
    // Set if an answer or cancellation arrives for a query that has already ended, which would be
    // a second completion.
    std::atomic<bool> stray{false};
    // Orders the registering thread's store of each entry pointer before
    // the handlers' reads (the answer's road through the kernel is not
    // seen by the thread checker).
    std::mutex m;
};
struct Token {
    Racer *racer = nullptr;
    dns_dispentry_t *resp = nullptr;
    bool done = false;  // touched only on the query's own task

    // Handles answers and cancellations alike and tells them apart by the result. The entry is
    // removed while the mutex is held, and the count is raised only after the unlock, since the
    // test may destroy the racer once the counts are full.
    static void on_event(omu_task_t *, omu_event_t *ev) {
        auto *t = static_cast<Token *>(ev->ev_arg);
        Racer *racer = t->racer;
        {
            std::lock_guard<std::mutex> g(racer->m);
            if (t->done) racer->stray = true;
            t->done = true;
            if (DEV(ev)->result == OMU_R_SUCCESS)
                racer->answers++;
            else
                racer->cancels++;
            auto *dev = DEV(ev);
            dns_dispatch_removeresponse(&t->resp, &dev);
        }
        racer->completions++;  // the last touch of the racer
    }
    static void on_timeout(omu_task_t *, omu_event_t *ev) {
        auto *t = static_cast<Token *>(ev->ev_arg);
        omu_event_free(&ev);
        Racer *racer = t->racer;
        bool won;
        {
            std::lock_guard<std::mutex> g(racer->m);
            // A losing timeout must leave resp alone, because the entry was already removed by
            // on_event.
            won = !t->done;  // else answered or cancelled first
            if (won) {
                t->done = true;
                racer->timeouts++;
                // Removes the entry without an event. An answer already queued on this task is
                // taken back by the call; otherwise on_event would run later and set stray.
                dns_dispatch_removeresponse(&t->resp, nullptr);
            }
        }
        // A winning timeout raises both counters, a losing one just timeouts_run. The order
        // matters: timeouts_run comes last because the test waits for it before letting the racer
        // go.
        if (won) racer->completions++;
        racer->timeouts_run++;  // the last touch of the racer
    }
};

TEST(DispatchRace, AnswerTimeoutAndCancelEndInOneCompletionEach) {
    Env env(4);
    Responder server;
    server.start();
    // Round 0 races answers against timeouts alone, so no cancellation may appear. Round 1 adds a
    // cancel of the whole dispatch once all queries are registered.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        dns_dispatch_t *disp = env.getudp(AF_INET, DNS_DISPATTR_PRIVATE, 0);
        Racer racer;
        const unsigned int n = 400;
        // Sized once and never grown, because the events hold pointers to its elements.
        std::vector<Token> tokens(n);
        std::vector<omu_task_t *> tasks(8, nullptr);
        for (auto &t : tasks) ASSERT_EQ(omu_task_create(env.taskmgr, 0, &t), OMU_R_SUCCESS);
        for (unsigned int i = 0; i < n; i++) {
            // The 400 queries are spread over 8 tasks, 50 on each. A query's answer and its
            // timeout use the same task, so those two handlers never run at the same time.
            omu_task_t *t = tasks[i % tasks.size()];
            Token *tok = &tokens[i];
            tok->racer = &racer;
            dns_messageid_t id;
            omu_sockaddr_t dest = server.addr;
            {
                std::lock_guard<std::mutex> g(racer.m);
                ASSERT_EQ(
                    dns_dispatch_addresponse(disp, &dest, t, Token::on_event, tok, &id, &tok->resp),
                    OMU_R_SUCCESS);
            }
            Bytes wire = make_query(id, "race.example.");
            send_from(dns_dispatch_getsocket(disp), env.task, wire, &dest);
            // The "timer" fires at once, racing the answer.
            omu_event_t *tev = omu_event_allocate(env.mctx, tok, 0x7fff0002, Token::on_timeout, tok,
                                                  sizeof(omu_event_t));
            ASSERT_NE(tev, nullptr);
            omu_task_send(t, &tev);
        }
        if (round == 1) dns_dispatch_cancel(disp);
        // Waiting for completions alone would not do: a timeout that lost the race may still be
        // queued and will use the racer when it runs.
        ASSERT_TRUE(eventually(
            [&] { return racer.completions.load() == n && racer.timeouts_run.load() == n; },
            std::chrono::seconds(60)));
        EXPECT_FALSE(racer.stray.load());
        EXPECT_EQ(racer.answers + racer.timeouts + racer.cancels, n);
        if (round == 0) {
            EXPECT_EQ(racer.cancels.load(), 0u);
        }
        // The queries were sent from the dispatch's own socket: a burst of
        // them may still be queued there, and the socket goes with it.
        ASSERT_TRUE(
            eventually([] { return g_sends_pending.load() == 0; }, std::chrono::seconds(60)));
        for (auto &t : tasks) omu_task_detach(&t);
        dns_dispatch_detach(&disp);
    }
}

}  // namespace

// ---- The driver of the system tests ----
// With DISPATCH_DRIVER_SERVER ("address#port") set, sends
// DISPATCH_DRIVER_COUNT queries (default 1) for "q<n>.example." A through
// one dispatch (DISPATCH_DRIVER_MODE "shared" or "exclusive"), at most 32
// outstanding, and prints for each "answer <n> <id> <port> <result> <first
// A record or ->", then "mismatch <count>". Otherwise the case is skipped.
namespace {

// Works on raw bytes and returns "-" for a message that is cut short or holds no A record. The
// length is tested before m is read, so a null pointer with length 0 is fine.
std::string first_a(const uint8_t *m, size_t len) {
    // Skips the question, then returns the first A record's address.
    if (len < 12) return "-";
    size_t off = 12;
    unsigned qd = (m[4] << 8) | m[5], an = (m[6] << 8) | m[7];
    // Moves off past one name and returns false if the message ends first. For "q0.example." at
    // offset 12 it steps to 15, 23 and 24. A compression pointer takes two bytes and ends the
    // name, so it is not followed.
    auto skipname = [&]() -> bool {
        while (off < len) {
            uint8_t l = m[off];
            if ((l & 0xc0) == 0xc0) {
                off += 2;
                return off <= len;
            }
            off += 1 + l;
            if (l == 0) return off <= len;
        }
        return false;
    };
    for (unsigned i = 0; i < qd; i++) {
        if (!skipname()) return "-";
        // Skips the question's type and class. If this passes the end, the next skipname() fails
        // at its loop condition before reading anything.
        off += 4;
    }
    for (unsigned i = 0; i < an; i++) {
        // Ten fixed bytes follow a record's name: type, class, time to live and data length. Their
        // presence is checked before they are read, and the data length is checked again below.
        if (!skipname() || off + 10 > len) return "-";
        unsigned type = (m[off] << 8) | m[off + 1];
        unsigned rdlen = (m[off + 8] << 8) | m[off + 9];
        off += 10;
        if (off + rdlen > len) return "-";
        if (type == 1 && rdlen == 4) {
            char buf[32];
            snprintf(buf, sizeof(buf), "%u.%u.%u.%u", m[off], m[off + 1], m[off + 2], m[off + 3]);
            return buf;
        }
        // Other records, such as a CNAME ahead of the address, are stepped over by their data
        // length.
        off += rdlen;
    }
    return "-";
}

}  // namespace

TEST(DispatchDriver, Run) {
    const char *server = getenv("DISPATCH_DRIVER_SERVER");
    if (server == nullptr) GTEST_SKIP() << "driver of the system tests";
    std::string s(server);
    size_t hash = s.find('#');
    ASSERT_NE(hash, std::string::npos);
    omu_sockaddr_t dest;
    struct in_addr in;
    ASSERT_EQ(inet_pton(AF_INET, s.substr(0, hash).c_str(), &in), 1);
    // The text after '#' is the port and the text before it the address; without a '#' the test
    // has already failed.
    omu_sockaddr_fromin(&dest, &in, static_cast<in_port_t>(atoi(s.c_str() + hash + 1)));
    const char *c = getenv("DISPATCH_DRIVER_COUNT");
    unsigned int count = c != nullptr ? static_cast<unsigned int>(atoi(c)) : 1;
    const char *mode = getenv("DISPATCH_DRIVER_MODE");
    // Anything other than "exclusive", including an unset variable, means shared mode.
    bool exclusive = mode != nullptr && std::string(mode) == "exclusive";

    Env env;
    omu_sockaddr_t local;
    if (exclusive)
        omu_sockaddr_any(&local);
    else
        loopback(AF_INET, &local);
    dns_dispatch_t *disp = nullptr;
    ASSERT_EQ(dns_dispatch_getudp(
                  env.dmgr, env.sockmgr, env.taskmgr, &local, 4096, 1000, 32768, 16411, 16433,
                  DNS_DISPATTR_IPV4 | (exclusive ? DNS_DISPATTR_EXCLUSIVE : 0), 0, &disp),
              OMU_R_SUCCESS);
    struct Out {
        dns_dispentry_t *resp = nullptr;
        dns_messageid_t id = 0;
        unsigned int n = 0;
        in_port_t port = 0;
    };
    // Each slot carries one outstanding query, so the size of 32 is also the limit on queries in
    // flight.
    std::vector<Out> slots(32);
    unsigned int next = 0, done = 0;
    // Fills a slot with the next query number and sends that query. An ASSERT inside returns from
    // the lambda alone, not from the test.
    auto start = [&](Out &o) {
        o.n = next++;
        ASSERT_EQ(dns_dispatch_addresponse2(disp, &dest, env.task, collect, &env.w, &o.id, &o.resp,
                                            env.sockmgr),
                  OMU_R_SUCCESS);
        Bytes wire = make_query(o.id, "q" + std::to_string(o.n) + ".example.");
        omu_region_t r = {wire.data(), static_cast<uint32_t>(wire.size())};
        ASSERT_EQ(dns_dispatch_setquestion(o.resp, &r), OMU_R_SUCCESS);
        // In exclusive mode the entry has its own socket, so the printed port can differ from
        // query to query; in shared mode they all report the dispatch's port.
        omu_socket_t *sock =
            exclusive ? dns_dispatch_getentrysocket(o.resp) : dns_dispatch_getsocket(disp);
        omu_sockaddr_t sa;
        ASSERT_EQ(omu_socket_getsockname(sock, &sa), OMU_R_SUCCESS);
        o.port = omu_sockaddr_getport(&sa);
        send_from(sock, env.task, wire, exclusive ? nullptr : &dest);
    };
    for (auto &o : slots)
        if (next < count) start(o);
    // A finished query makes room for one more. With a count of 40, the first 32 start above and
    // the other 8 start here, one for each answer.
    while (done < count) {
        omu_event_t *ev = env.w.pop(std::chrono::seconds(10));
        ASSERT_NE(ev, nullptr) << "no answer for a query";
        Out *o = nullptr;
        // Answers may come in any order, so the slot is found by the entry that sent the event.
        for (auto &x : slots)
            if (x.resp == ev->ev_sender) o = &x;
        ASSERT_NE(o, nullptr);
        dns_dispatchevent_t *dev = DEV(ev);
        // Printed before the removal, which gives back the event and the buffer that first_a
        // reads.
        printf("answer %u %u %u %s %s\n", o->n, o->id, o->port, omu_result_totext(dev->result),
               first_a(static_cast<const uint8_t *>(dev->buffer.base), dev->buffer.used).c_str());
        dns_dispatch_removeresponse(&o->resp, &dev);
        done++;
        if (next < count) start(*o);
    }
    printf("mismatch %llu\n",
           static_cast<unsigned long long>(env.count(DNS_DISPATCH_STATS_MISMATCH)));
    fflush(stdout);
    dns_dispatch_detach(&disp);
}
