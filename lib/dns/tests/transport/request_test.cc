// Requests against a loopback responder: UDP answers, the 512-byte switch
// to TCP, raw messages and their ids, resend counts, a source port per
// query, cancellation and shutdown each ending in one completion event,
// the blackhole, the bucket order and the TSIG check of the answer. The
// Request.Driver case runs scripted requests for the system tests
// (tests/system/test_request_peers.py).
#include <dns/acl.h>
#include <dns/request.h>
#include <dns/result.h>
#include <dns/tsig.h>
#include <gtest/gtest.h>
#include <omu/hex.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <map>
#include <algorithm>
#include <set>
#include <sstream>

#include "transport/acl_build.h"
#include "transport/request_p.h"
#include "transport/request_testutil.h"

namespace {

using namespace reqtest;

// Sends queries through a request manager to a responder on the loopback address and compares what
// went over the wire, the result and the number of completion events. A typical test sets up an
// Env and a Responder, makes a message, and calls create() or createraw(), which run the library
// call on the Env's task. The completion event lands in env.w; complete() takes it out and checks
// it, after which request and message are destroyed. The Driver case takes its requests from a
// script instead and prints a line for each.
class Request : public testing::Test {
   protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(omu_mem_create(0, 0, &dstmctx_), OMU_R_SUCCESS);
        ASSERT_EQ(dst_lib_init(dstmctx_, nullptr, 0), OMU_R_SUCCESS);
        dns_result_register();
    }
    static void TearDownTestSuite() {
        // The library was given dstmctx_ at the start, so it goes before the context does.
        dst_lib_destroy();
        omu_mem_destroy(&dstmctx_);
    }

    struct Made {
        // Starts as a failure with no request, so a create that never ran cannot pass for a
        // success.
        omu_result_t result = OMU_R_FAILURE;
        dns_request_t *request = nullptr;
    };

    // Creates a request from the runtime's task (as every caller does).
    Made create(Env &env, dns_message_t *msg, omu_sockaddr_t *dest, unsigned int options = 0,
                dns_tsigkey_t *key = nullptr, unsigned int timeout = 10,
                unsigned int udptimeout = 0, unsigned int udpretries = 0,
                omu_sockaddr_t *src = nullptr) {
        Made m;
        // The lambda writes to the local m, so this relies on run_on returning after the lambda
        // has finished.
        run_on(env.task, [&] {
            // The completion is to go to env.task, where collect gets &env.w as its argument. That
            // is the queue complete() pops from.
            m.result =
                dns_request_createvia3(env.rmgr, msg, src, dest, options, key, timeout, udptimeout,
                                       udpretries, env.task, collect, &env.w, &m.request);
        });
        return m;
    }
    Made createraw(Env &env, const Bytes &raw, omu_sockaddr_t *dest, unsigned int options = 0,
                   unsigned int timeout = 10) {
        Made m;
        // The library gets a copy, so that the comparison after the call can tell whether it wrote
        // into the caller's bytes, for instance to put in its own id.
        Bytes copy = raw;
        omu_buffer_t b;
        omu_buffer_init(&b, copy.data(), static_cast<unsigned int>(copy.size()));
        // Init describes an empty buffer over the storage; add marks all its bytes as used, which
        // makes them the message.
        omu_buffer_add(&b, static_cast<unsigned int>(copy.size()));
        run_on(env.task, [&] {
            m.result = dns_request_createraw(env.rmgr, &b, nullptr, dest, options, timeout,
                                             env.task, collect, &env.w, &m.request);
        });
        EXPECT_EQ(copy, raw) << "the caller's buffer changed";
        return m;
    }
    // Waits for the one completion event of request and returns its result.
    omu_result_t complete(Env &env, dns_request_t *request) {
        omu_event_t *ev = env.w.pop();
        EXPECT_NE(ev, nullptr) << "no completion event";
        // The checks below follow the pointer, so a missing event has to end the function here.
        // The caller then sees a failure result.
        if (ev == nullptr) return OMU_R_FAILURE;
        EXPECT_EQ(ev->ev_type, DNS_EVENT_REQUESTDONE);
        EXPECT_EQ(ev->ev_sender, request);
        EXPECT_EQ(REV(ev)->request, request);
        // Read before the free, as the result lives in the event.
        omu_result_t r = REV(ev)->result;
        omu_event_free(&ev);
        return r;
    }
    void destroy(Env &env, dns_request_t **request) {
        // Runs on the task, like the create. The request pointer is passed by address and is null
        // afterwards.
        run_on(env.task, [&] { dns_request_destroy(request); });
    }

    static inline omu_mem_t *dstmctx_ = nullptr;
};

uint16_t idof(const Bytes &m) {
    // The id is the first two bytes of a DNS message, high byte first: 0x12 0x34 gives 0x1234.
    return static_cast<uint16_t>(m[0] << 8 | m[1]);
}

TEST_F(Request, UdpAnswerIsParsed) {
    Env env;
    // The responder's function gets the query, whether it came over TCP, and the running number of
    // the query. Returning nullopt instead of bytes keeps the server silent.
    Responder resp([](const Bytes &q, bool, int) { return echo_answer(q, 40); });
    omu_sockaddr_t dest = resp.address();
    dns_message_t *msg = make_query(env.mctx, "example.", 6);
    Made m = create(env, msg, &dest);
    ASSERT_EQ(m.result, OMU_R_SUCCESS) << omu_result_totext(m.result);
    EXPECT_EQ(complete(env, m.request), OMU_R_SUCCESS);
    EXPECT_FALSE(dns_request_usedtcp(m.request));
    std::vector<Seen> seen = resp.all();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].tcp);
    EXPECT_EQ(idof(seen[0].wire), msg->id);  // the dispatch's id went out

    dns_message_t *answer = nullptr;
    ASSERT_EQ(dns_message_create(env.mctx, DNS_MESSAGE_INTENTPARSE, &answer), OMU_R_SUCCESS);
    // The completion says just that an answer arrived. It is parsed here, into a message the
    // caller made for parsing, and so before the request is destroyed.
    EXPECT_EQ(dns_request_getresponse(m.request, answer, 0), OMU_R_SUCCESS);
    EXPECT_EQ(answer->id, msg->id);
    EXPECT_EQ(answer->counts[DNS_SECTION_ANSWER], 1u);
    dns_message_destroy(&answer);
    destroy(env, &m.request);
    EXPECT_EQ(m.request, nullptr);
    dns_message_destroy(&msg);
}

TEST_F(Request, RenderedSizeChoosesTheTransport) {
    // 12 header + 13 question + 12 record head + the TXT data.
    const struct {
        unsigned int txt;
        unsigned int options;
        // The fixed parts come to 37 bytes, so 475 bytes of TXT data give exactly 512 and 476 give
        // 513, the first size that goes to TCP. The third case is 47 bytes and would fit UDP, but
        // the option forces TCP.
        size_t size;
        bool tcp;
    } cases[] = {
        {475, 0, 512, false},
        {476, 0, 513, true},
        {10, DNS_REQUESTOPT_TCP, 47, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        Env env;
        Responder resp([](const Bytes &q, bool, int) { return echo_answer(q); });
        omu_sockaddr_t dest = resp.address();
        dns_message_t *msg = make_query(env.mctx, "example.", 16, c.txt);
        Made m = create(env, msg, &dest, c.options);
        ASSERT_EQ(m.result, OMU_R_SUCCESS) << omu_result_totext(m.result);
        EXPECT_EQ(complete(env, m.request), OMU_R_SUCCESS);
        EXPECT_EQ(dns_request_usedtcp(m.request), c.tcp);
        std::vector<Seen> seen = resp.all();
        ASSERT_EQ(seen.size(), 1u);  // no UDP attempt before the TCP one
        EXPECT_EQ(seen[0].tcp, c.tcp);
        // For TCP this is the size of the message without its two-byte length prefix, so the same
        // number holds for both transports.
        EXPECT_EQ(seen[0].wire.size(), c.size);
        EXPECT_EQ(idof(seen[0].wire), msg->id);
        destroy(env, &m.request);
        dns_message_destroy(&msg);
    }
}

TEST_F(Request, RawMessagesKeepTheirBytesButTheId) {
    const struct {
        // 11 is one byte short of a DNS header. 512 and 513 lie on both sides of the switch to
        // TCP. 65535 is the most a two-byte TCP length can say, and 65536 is one more.
        size_t size;
        omu_result_t result;
        bool tcp;
    } cases[] = {
        {11, DNS_R_FORMERR, false}, {12, OMU_R_SUCCESS, false},   {512, OMU_R_SUCCESS, false},
        {513, OMU_R_SUCCESS, true}, {65535, OMU_R_SUCCESS, true}, {65536, DNS_R_FORMERR, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        Env env;
        Responder resp([](const Bytes &, bool, int) { return std::nullopt; });
        omu_sockaddr_t dest = resp.address();
        Bytes raw(c.size);
        // Since 7 is odd, the pattern runs through all 256 byte values before it repeats (1, 8,
        // 15, ...), so lost or shifted bytes do not compare equal.
        for (size_t i = 0; i < raw.size(); i++) raw[i] = static_cast<uint8_t>(i * 7 + 1);
        // Clears the flags and the four counts, bytes 2 to 11, so the header is that of a plain
        // query with empty sections. The 11-byte case is too short for this and stays as filled.
        if (raw.size() >= 12) std::fill(raw.begin() + 2, raw.begin() + 12, 0);
        Made m = createraw(env, raw, &dest);
        ASSERT_EQ(m.result, c.result) << omu_result_totext(m.result);
        if (m.result != OMU_R_SUCCESS) {
            EXPECT_EQ(m.request, nullptr);
            EXPECT_EQ(env.w.size(), 0u);  // no completion for a failed create
            // A failed create leaves no request, so there is nothing to cancel or destroy.
            continue;
        }
        // The server never answers and so no completion marks the arrival; the test has to wait
        // for the query itself before it looks at it.
        ASSERT_EQ(resp.wait_for(1), 1u);
        Seen s = resp.all()[0];
        EXPECT_EQ(s.tcp, c.tcp);
        ASSERT_EQ(s.wire.size(), raw.size());
        // The comparison starts at byte 2, because the first two hold the id, which the library
        // replaces.
        EXPECT_TRUE(std::equal(raw.begin() + 2, raw.end(), s.wire.begin() + 2));
        EXPECT_EQ(dns_request_usedtcp(m.request), c.tcp);
        dns_request_cancel(m.request);
        EXPECT_EQ(complete(env, m.request), OMU_R_CANCELED);
        destroy(env, &m.request);
    }
}

TEST_F(Request, ResendsFollowTheRetryArithmetic) {
    // Counts of sends to a silent server; every request ends timed out.
    const struct {
        // All in seconds. With udptimeout 0 the interval between sends is timeout / (udpretries +
        // 1), at least 1. For UINT_MAX retries that sum would wrap to 0 and be a division by zero
        // if the count were not clamped.
        unsigned int timeout, udptimeout, udpretries;
        // Where the retries run out first, the request ends early: in the 4/1/1 case at second 2
        // and not at 4.
        size_t sends;
    } cases[] = {
        {3, 0, 5, 3},         // interval 3 / 6 = 0, raised to 1: sends at 0, 1, 2
        {4, 1, 1, 2},         // sends at 0, 1; the tick at 2 finds no retry left
        {2, 0, UINT_MAX, 2},  // a count that would wrap: clamped, interval 1
        {2, 0, 0, 1},         // no retries: one send, the life time ends it
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.timeout) + "/" + std::to_string(c.udptimeout) + "/" +
                     std::to_string(c.udpretries));
        Env env;
        Responder resp([](const Bytes &, bool, int) { return std::nullopt; });
        omu_sockaddr_t dest = resp.address();
        dns_message_t *msg = make_query(env.mctx, "example.", 6);
        Made m = create(env, msg, &dest, 0, nullptr, c.timeout, c.udptimeout, c.udpretries);
        ASSERT_EQ(m.result, OMU_R_SUCCESS);
        EXPECT_EQ(complete(env, m.request), OMU_R_TIMEDOUT);
        // Counted after the completion, when no more sends are due.
        EXPECT_EQ(resp.all().size(), c.sends);
        for (const Seen &s : resp.all()) EXPECT_EQ(idof(s.wire), msg->id);  // resends repeat
        destroy(env, &m.request);
        dns_message_destroy(&msg);
    }
}

TEST_F(Request, AnswerToALaterSendCompletes) {
    // Answers only the third copy; via3 with timeout 30 and two retries
    // sends every 10 seconds, so the third send is answered.
    Env env;
    Responder resp([](const Bytes &q, bool, int nth) -> std::optional<Bytes> {
        // nth counts from 1, so copies 1 and 2 are dropped and copy 3 is answered.
        if (nth < 3) return std::nullopt;
        return echo_answer(q);
    });
    omu_sockaddr_t dest = resp.address();
    dns_message_t *msg = make_query(env.mctx, "example.", 6);
    Made m = create(env, msg, &dest, 0, nullptr, 30, 0, 2);
    ASSERT_EQ(m.result, OMU_R_SUCCESS);
    // The interval is 30 / (2 + 1) = 10, so the answer comes about 20 seconds in, with 10 left
    // before the time limit. The test takes that long.
    EXPECT_EQ(complete(env, m.request), OMU_R_SUCCESS);
    EXPECT_EQ(resp.all().size(), 3u);
    destroy(env, &m.request);
    dns_message_destroy(&msg);
}

TEST_F(Request, EveryQueryWithoutASourcePortHasItsOwnPort) {
    // Default dispatches bound once to a random port would give every
    // request that port; requests naming no port get one each instead.
    // Requests on a configured source port all use it.
    Env env;
    Responder resp([](const Bytes &, bool, int) { return std::nullopt; });
    omu_sockaddr_t dest = resp.address();
    omu_sockaddr_t src0;
    // An address with port 0: a source is given, but it names no port.
    loopback(AF_INET, &src0, 0);
    // A free port for the configured case.
    int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 lets the kernel choose a free port, and getsockname reads which one. The
    // probe is closed before the requests bind that port themselves.
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
    socklen_t slen = sizeof(sin);
    getsockname(probe, reinterpret_cast<sockaddr *>(&sin), &slen);
    close(probe);
    omu_sockaddr_t fixed;
    loopback(AF_INET, &fixed, ntohs(sin.sin_port));

    // Eight queries for each of three kinds: no source, a source with port 0, and the fixed port.
    const int n = 8;
    std::vector<dns_message_t *> msgs;
    std::vector<dns_request_t *> reqs;
    for (int kind = 0; kind < 3; kind++) {
        for (int i = 0; i < n; i++) {
            // A name of its own per query: two of the 24 random ids may
            // be equal, the names never are.
            std::string name = "k" + std::to_string(kind) + "q" + std::to_string(i) + ".example.";
            msgs.push_back(make_query(env.mctx, name.c_str(), 6));
            omu_sockaddr_t *src = kind == 0 ? nullptr : kind == 1 ? &src0 : &fixed;
            // With no retries each query is sent once, so exactly 24 arrivals are expected. The 30
            // seconds keep all of them outstanding until the cancels at the end, and so all their
            // ports in use at once.
            Made m = create(env, msgs.back(), &dest, 0, nullptr, 30, 0, 0, src);
            ASSERT_EQ(m.result, OMU_R_SUCCESS) << kind << ": " << omu_result_totext(m.result);
            reqs.push_back(m.request);
        }
    }
    ASSERT_EQ(resp.wait_for(3 * n), size_t(3 * n));
    // Each query is found by its own name in what the responder saw.
    std::vector<Seen> seen = resp.all();
    for (int kind = 0; kind < 3; kind++) {
        // A set, so a shared port counts once: eight distinct ports give size 8, one port for all
        // gives size 1.
        std::set<in_port_t> ports;
        for (int i = 0; i < n; i++) {
            std::string label = "k" + std::to_string(kind) + "q" + std::to_string(i);
            // The label as it stands in the query: a length byte, then the characters. "k0q1" is
            // 04 6b 30 71 31.
            Bytes wirelabel{uint8_t(label.size())};
            wirelabel.insert(wirelabel.end(), label.begin(), label.end());
            for (const Seen &s : seen)
                if (std::search(s.wire.begin(), s.wire.end(), wirelabel.begin(),
                                wirelabel.end()) != s.wire.end())
                    ports.insert(s.srcport);
        }
        if (kind < 2)
            EXPECT_EQ(ports.size(), size_t(n)) << "kind " << kind;  // all outstanding: all distinct
        else
            EXPECT_EQ(ports, std::set<in_port_t>{ntohs(sin.sin_port)});
    }
    // All are canceled first and their events collected afterwards. The events are just counted,
    // as their order is not checked.
    for (dns_request_t *r : reqs) dns_request_cancel(r);
    for (size_t i = 0; i < reqs.size(); i++) {
        omu_event_t *ev = env.w.pop();
        ASSERT_NE(ev, nullptr);
        EXPECT_EQ(REV(ev)->result, OMU_R_CANCELED);
        omu_event_free(&ev);
    }
    // Taken by reference, so that destroy clears the pointer held in the vector.
    for (dns_request_t *&r : reqs) destroy(env, &r);
    for (dns_message_t *&msg : msgs) dns_message_destroy(&msg);
}

TEST_F(Request, ForgedAnswersAreNotTaken) {
    // Before each genuine answer the querier gets forgeries: from another
    // address, from another port, with another id, and with the right id
    // but another question. The request completes with the genuine one.
    for (bool with_source : {false, true}) {
        SCOPED_TRACE(with_source ? "fixed source port" : "port per query");
        Env env;
        // The responder's own port, for the forgery from another address.
        std::atomic<in_port_t> own{0};
        // The forgery function needs the responder's port, which is known after the responder has
        // been built. It therefore reads own when a query comes in, on the responder's side, and
        // own is atomic because this thread sets it.
        Responder resp([](const Bytes &q, bool, int) { return echo_answer(q, 40); },
                       [&](const Bytes &q) {
                           Bytes other = q;
                           // A mask other than zero changes the byte whatever its value is, so the
                           // id is wrong every time: 0x1234 becomes 0x126e.
                           other[1] ^= 0x5a;  // another id
                           Bytes elsewhere = q;
                           // The 12-byte header takes offsets 0 to 11, the label length is at 12,
                           // "e" at 13 and "x" at 14.
                           elsewhere[14] = 'z';  // "ezample.": another question
                           // In the order of the comment at the top. The first two come from a
                           // wrong address or port. The last two come from the right place and
                           // differ in their content, so it is up to the dispatch to refuse them.
                           return std::vector<Responder::Forgery>{
                               {echo_answer(q), "127.0.0.2", own.load()},
                               {echo_answer(q), "127.0.0.1", 0},
                               {echo_answer(other), "127.0.0.1", -1},
                               {echo_answer(elsewhere), "127.0.0.1", -1},
                           };
                       });
        // Set before any request is made, hence before the forgery function can be called.
        own = resp.port;
        omu_sockaddr_t dest = resp.address();
        omu_sockaddr_t src;
        loopback(AF_INET, &src, 0);
        // With a source the port is fixed in advance, found with the same bind, getsockname and
        // close as in the source port test. Without one src stays unused and the create gets null.
        if (with_source) {
            int probe = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in sin{};
            sin.sin_family = AF_INET;
            sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
            socklen_t slen = sizeof(sin);
            getsockname(probe, reinterpret_cast<sockaddr *>(&sin), &slen);
            close(probe);
            loopback(AF_INET, &src, ntohs(sin.sin_port));
        }
        dns_message_t *msg = make_query(env.mctx, "example.", 6);
        Made m = create(env, msg, &dest, 0, nullptr, 10, 0, 0, with_source ? &src : nullptr);
        ASSERT_EQ(m.result, OMU_R_SUCCESS);
        // A forgery that was taken would also end in success. The record count below tells the two
        // apart, since the forged answers are built without a record.
        EXPECT_EQ(complete(env, m.request), OMU_R_SUCCESS);
        dns_message_t *answer = nullptr;
        ASSERT_EQ(dns_message_create(env.mctx, DNS_MESSAGE_INTENTPARSE, &answer), OMU_R_SUCCESS);
        ASSERT_EQ(dns_request_getresponse(m.request, answer, 0), OMU_R_SUCCESS);
        EXPECT_EQ(answer->counts[DNS_SECTION_ANSWER], 1u);  // only the genuine one has a record
        dns_message_destroy(&answer);
        // The wrong id and the wrong question reached the dispatch and were
        // refused there (the others may never get past the kernel).
        EXPECT_GE(env.count(DNS_DISPATCH_STATS_MISMATCH), 2u);
        destroy(env, &m.request);
        dns_message_destroy(&msg);
    }
}

TEST_F(Request, CancelEndsWithOneEvent) {
    Env env;
    Responder resp([](const Bytes &, bool, int) { return std::nullopt; });
    omu_sockaddr_t dest = resp.address();
    dns_message_t *msg = make_query(env.mctx, "example.", 6);
    Made m = create(env, msg, &dest);
    ASSERT_EQ(m.result, OMU_R_SUCCESS);
    dns_request_cancel(m.request);
    dns_request_cancel(m.request);  // one control event only
    // The two cancels must lead to a single event: this takes it, and the queue has to be empty at
    // the end.
    EXPECT_EQ(complete(env, m.request), OMU_R_CANCELED);
    dns_request_cancel(m.request);  // after the completion: nothing
    run_on(env.task, [] {});        // anything the cancel might have queued has run
    EXPECT_EQ(env.w.size(), 0u);
    destroy(env, &m.request);
    dns_message_destroy(&msg);
}

TEST_F(Request, CancelRacingTheAnswerEndsOnce) {
    // Requests over UDP and TCP are answered at once while another thread
    // cancels each of them; whichever comes first, every request ends
    // with exactly one completion event, success or canceled, and a
    // cancel that lost the race changes nothing.
    Env env(true, 0, 4);
    Responder resp([](const Bytes &q, bool, int) { return echo_answer(q); });
    omu_sockaddr_t dest = resp.address();
    // Every fourth request (i = 3, 7, ...) goes over TCP: 10 of the 40.
    const int n = 40;
    std::vector<dns_message_t *> msgs;
    // Full size from the start, because the canceling thread reads elements while this thread
    // fills in others. Growing the vector would move them under the reader.
    std::vector<dns_request_t *> reqs(n, nullptr);
    for (int i = 0; i < n; i++) msgs.push_back(make_query(env.mctx, "example.", 6));
    std::atomic<int> made{0};
    // Cancels request i as soon as made exceeds i, from a thread other than the task, so a cancel
    // can fall before, during or after the handling of the answer.
    std::thread canceller([&] {
        for (int i = 0; i < n; i++) {
            while (made.load() <= i) std::this_thread::yield();
            dns_request_cancel(reqs[i]);
        }
    });
    for (int i = 0; i < n; i++) {
        Made m = create(env, msgs[i], &dest, i % 4 == 3 ? DNS_REQUESTOPT_TCP : 0);
        ASSERT_EQ(m.result, OMU_R_SUCCESS);
        // Stored before made goes up. The atomic counter publishes the pointer; the other way
        // round the canceling thread could read a null one.
        reqs[i] = m.request;
        made++;
    }
    // The thread uses the requests, so it must be finished before they are destroyed below.
    canceller.join();
    std::map<dns_request_t *, int> events;
    for (int i = 0; i < n; i++) {
        omu_event_t *ev = env.w.pop();
        ASSERT_NE(ev, nullptr);
        const omu_result_t r = REV(ev)->result;
        EXPECT_TRUE(r == OMU_R_SUCCESS || r == OMU_R_CANCELED) << omu_result_totext(r);
        // Counted per request: 40 events in all could still be two for one request and none for
        // another.
        events[REV(ev)->request]++;
        omu_event_free(&ev);
    }
    for (dns_request_t *r : reqs) dns_request_cancel(r);  // all ended: no effect
    // An empty job run after the cancels: whatever they might have queued on the task has run when
    // it returns, so the size check does not look too early.
    run_on(env.task, [] {});
    EXPECT_EQ(env.w.size(), 0u);
    EXPECT_EQ(events.size(), size_t(n));
    for (auto &[r, count] : events) EXPECT_EQ(count, 1);
    for (dns_request_t *&r : reqs) destroy(env, &r);
    for (dns_message_t *&msg : msgs) dns_message_destroy(&msg);
}

TEST_F(Request, CancelDuringTcpConnectWaitsForTheConnect) {
    Env env;
    Responder resp([](const Bytes &q, bool, int) { return echo_answer(q); });
    omu_sockaddr_t dest = resp.address();
    dns_message_t *msg = make_query(env.mctx, "example.", 6);
    Made m;
    // Cancel from the task right after the create: the connect is then
    // still outstanding, and the completion waits for its event.
    run_on(env.task, [&] {
        m.result = dns_request_createvia3(env.rmgr, msg, nullptr, &dest, DNS_REQUESTOPT_TCP,
                                          nullptr, 10, 0, 0, env.task, collect, &env.w, &m.request);
        // A failed ASSERT leaves the lambda and not the test, which then goes on to complete().
        ASSERT_EQ(m.result, OMU_R_SUCCESS);
        // Makes sure the test meets the state it is about; with the connect already done, the
        // cancel would take another path.
        EXPECT_NE(m.request->flags & DNS_REQUEST_F_CONNECTING, 0);
        dns_request_cancel(m.request);
    });
    EXPECT_EQ(complete(env, m.request), OMU_R_CANCELED);
    // The request counts as a TCP one by the way it was made, even though it was canceled while
    // connecting and sent no query.
    EXPECT_TRUE(dns_request_usedtcp(m.request));
    destroy(env, &m.request);
    dns_message_destroy(&msg);
}

TEST_F(Request, RefusedUdpQueryEndsWithTheDispatchFailure) {
    // Each query has a socket connected to its server, so the port
    // unreachable error comes back to this request as a failed receive,
    // long before the time limit.
    Env env;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binds to a port the kernel picks and closes the socket again, which leaves a port number
    // with no receiver behind it.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
    socklen_t slen = sizeof(sin);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &slen);
    close(fd);  // nothing listens there now
    omu_sockaddr_t dest;
    loopback(AF_INET, &dest, ntohs(sin.sin_port));
    dns_message_t *msg = make_query(env.mctx, "example.", 6);
    // 300 seconds, so that an end by timeout cannot be mistaken for the error or hide its absence:
    // it would come far later and as OMU_R_TIMEDOUT.
    Made m = create(env, msg, &dest, 0, nullptr, 300);
    ASSERT_EQ(m.result, OMU_R_SUCCESS);
    EXPECT_EQ(complete(env, m.request), OMU_R_CONNREFUSED);
    destroy(env, &m.request);
    dns_message_destroy(&msg);
}

TEST_F(Request, FailedTcpConnectIsCanceled) {
    Env env;
    // A port on which nothing listens: bound but never listening.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket stays open until the request is over. That keeps the port taken, so no other
    // program can start to listen on it, while connects to it are refused.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
    socklen_t slen = sizeof(sin);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &slen);
    omu_sockaddr_t dest;
    loopback(AF_INET, &dest, ntohs(sin.sin_port));
    dns_message_t *msg = make_query(env.mctx, "example.", 6);
    Made m = create(env, msg, &dest, DNS_REQUESTOPT_TCP);
    ASSERT_EQ(m.result, OMU_R_SUCCESS);
    // A refused connect is reported as canceled here, unlike the refused UDP query, which ends
    // with OMU_R_CONNREFUSED.
    EXPECT_EQ(complete(env, m.request), OMU_R_CANCELED);
    close(fd);
    destroy(env, &m.request);
    dns_message_destroy(&msg);
}

TEST_F(Request, ShutdownCancelsAndReportsWhenDone) {
    Env env;
    Responder resp([](const Bytes &, bool, int) { return std::nullopt; });
    omu_sockaddr_t dest = resp.address();
    dns_message_t *msg = make_query(env.mctx, "example.", 6);
    Made m = create(env, msg, &dest);
    ASSERT_EQ(m.result, OMU_R_SUCCESS);
    // A queue of its own, so that the manager's shutdown event cannot be mixed up with the
    // completions in env.w.
    Waiter early;
    omu_event_t *ev = omu_event_allocate(env.mctx, nullptr, OMU_EVENTCLASS_APP + 79, collect,
                                         &early, sizeof(omu_event_t));
    // Hands the event over to the manager, which clears ev and sends the event once it has shut
    // down and no request holds it any more.
    dns_requestmgr_whenshutdown(env.rmgr, env.task, &ev);
    EXPECT_EQ(ev, nullptr);
    dns_requestmgr_shutdown(env.rmgr);
    dns_requestmgr_shutdown(env.rmgr);  // again: nothing more
    // Nobody cancels this request here; the shutdown does it, and the request ends in the usual
    // single event.
    EXPECT_EQ(complete(env, m.request), OMU_R_CANCELED);
    EXPECT_EQ(early.size(), 0u);  // the request still holds the manager

    // New requests fail once the manager is exiting; nothing is left.
    dns_message_t *msg2 = make_query(env.mctx, "example.", 6);
    Made m2 = create(env, msg2, &dest);
    // Refused before a request exists, so msg2 is all there is to clean up.
    EXPECT_EQ(m2.result, OMU_R_SHUTTINGDOWN);
    EXPECT_EQ(m2.request, nullptr);

    // The last request lets go of the manager, and this is what releases the event awaited next.
    // Popping early before the destroy would wait in vain.
    destroy(env, &m.request);
    omu_event_t *done = early.pop();
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->ev_sender, env.rmgr);
    omu_event_free(&done);
    dns_message_destroy(&msg);
    dns_message_destroy(&msg2);
}

TEST_F(Request, BucketsGoRoundRobinFromOne) {
    Env env;
    Responder resp([](const Bytes &, bool, int) { return std::nullopt; });
    omu_sockaddr_t dest = resp.address();
    std::vector<dns_message_t *> msgs;
    std::vector<dns_request_t *> reqs;
    // Eight requests, one more than the seven buckets, so the numbers are seen to wrap.
    for (int i = 0; i < 8; i++) {
        msgs.push_back(make_query(env.mctx, "example.", 6));
        Made m = create(env, msgs.back(), &dest);
        ASSERT_EQ(m.result, OMU_R_SUCCESS);
        reqs.push_back(m.request);
    }
    std::vector<unsigned int> hashes;
    for (dns_request_t *r : reqs) hashes.push_back(r->hash);
    // The first request gets bucket 1 and not 0. The seventh gets 7 % 7 = 0, and the eighth is
    // back at 1.
    EXPECT_EQ(hashes, (std::vector<unsigned int>{1, 2, 3, 4, 5, 6, 0, 1}));
    for (dns_request_t *r : reqs) dns_request_cancel(r);
    for (size_t i = 0; i < reqs.size(); i++) {
        omu_event_t *ev = env.w.pop();
        ASSERT_NE(ev, nullptr);
        omu_event_free(&ev);
    }
    for (dns_request_t *&r : reqs) destroy(env, &r);
    for (dns_message_t *&msg : msgs) dns_message_destroy(&msg);
}

TEST_F(Request, BlackholedDestinationsFailAtOnce) {
    const struct {
        const char *acl;
        omu_result_t result;
    } cases[] = {
        {"127.0.0.1", DNS_R_BLACKHOLED},
        {"!127.0.0.1 any", OMU_R_SUCCESS},  // a deny is no hit
        {"10.0.0.0/8", OMU_R_SUCCESS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.acl);
        Env env;
        Responder resp([](const Bytes &q, bool, int) { return echo_answer(q); });
        omu_sockaddr_t dest = resp.address();
        dns_acl_t *acl = nullptr;
        // The helper returns an error text, empty when the list was built.
        ASSERT_EQ(acltest::build(env.mctx, c.acl, {}, &acl), "");
        dns_dispatchmgr_setblackhole(env.dmgr, acl);
        // The dispatch manager goes on using the list in the create below, so it holds a reference
        // of its own and this one can go.
        dns_acl_detach(&acl);
        dns_message_t *msg = make_query(env.mctx, "example.", 6);
        Made m = create(env, msg, &dest);
        ASSERT_EQ(m.result, c.result);
        if (m.result == OMU_R_SUCCESS) {
            EXPECT_EQ(complete(env, m.request), OMU_R_SUCCESS);
            destroy(env, &m.request);
        } else {
            EXPECT_EQ(m.request, nullptr);
            // Refused inside the create: no event follows and no packet reached the server.
            EXPECT_EQ(resp.all().size(), 0u);
        }
        dns_message_destroy(&msg);
    }
}

TEST_F(Request, TsigIsTheKeyArgumentsAlone) {
    Env env;
    Responder resp([](const Bytes &q, bool, int) { return echo_answer(q); });
    omu_sockaddr_t dest = resp.address();
    Name kn("key.example.");
    unsigned char secret[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    dns_tsigkey_t *key = nullptr;
    ASSERT_EQ(dns_tsigkey_create(kn.name, dns_tsig_hmacsha256_name, secret, 16, OMU_FALSE, nullptr,
                                 0, 0, env.mctx, nullptr, &key),
              OMU_R_SUCCESS);

    // A key left on the message by the caller is not used.
    dns_message_t *msg = make_query(env.mctx, "example.", 6);
    ASSERT_EQ(dns_message_settsigkey(msg, key), OMU_R_SUCCESS);
    Made m = create(env, msg, &dest);
    ASSERT_EQ(m.result, OMU_R_SUCCESS);
    EXPECT_EQ(complete(env, m.request), OMU_R_SUCCESS);
    // Byte 11 is the low byte of the header's additional count (bytes 10 and 11). A TSIG record is
    // carried in that section, so 0 means unsigned.
    EXPECT_EQ(resp.all()[0].wire[11], 0);  // no additional record: unsigned
    destroy(env, &m.request);
    dns_message_destroy(&msg);

    // A signed query whose answer comes back unsigned is refused.
    msg = make_query(env.mctx, "example.", 6);
    // This time the key is the argument and the message carries none.
    m = create(env, msg, &dest, 0, key);
    ASSERT_EQ(m.result, OMU_R_SUCCESS);
    // Success although the answer is unsigned: the signature is not looked at for the completion.
    // It is checked in dns_request_getresponse below, which is where a caller has to look for the
    // failure.
    EXPECT_EQ(complete(env, m.request), OMU_R_SUCCESS);
    EXPECT_EQ(resp.all()[1].wire[11], 1);  // the TSIG record
    dns_message_t *answer = nullptr;
    ASSERT_EQ(dns_message_create(env.mctx, DNS_MESSAGE_INTENTPARSE, &answer), OMU_R_SUCCESS);
    EXPECT_EQ(dns_request_getresponse(m.request, answer, 0), DNS_R_EXPECTEDTSIG);
    dns_message_destroy(&answer);
    destroy(env, &m.request);
    dns_message_destroy(&msg);
    dns_tsigkey_detach(&key);
}

TEST_F(Request, TruncatedAnswerThenTcp) {
    // The caller sees TC over UDP and asks again with the TCP option.
    Env env;
    Responder resp([](const Bytes &q, bool tcp, int) {
        // Over TCP a record with 3000 bytes of data, far beyond 512; over UDP no record and the TC
        // flag set.
        return tcp ? echo_answer(q, 3000) : echo_answer(q, 0, true);
    });
    omu_sockaddr_t dest = resp.address();
    for (unsigned int options : {0u, DNS_REQUESTOPT_TCP}) {
        dns_message_t *msg = make_query(env.mctx, "big.example.", 16);
        // The request does not move to TCP by itself when the answer is truncated. The second turn
        // of the loop does so with a new message and the option.
        Made m = create(env, msg, &dest, options);
        ASSERT_EQ(m.result, OMU_R_SUCCESS);
        EXPECT_EQ(complete(env, m.request), OMU_R_SUCCESS);
        dns_message_t *answer = nullptr;
        ASSERT_EQ(dns_message_create(env.mctx, DNS_MESSAGE_INTENTPARSE, &answer), OMU_R_SUCCESS);
        // A truncated answer parses without an error, so the caller has to test the flag itself.
        EXPECT_EQ(dns_request_getresponse(m.request, answer, 0), OMU_R_SUCCESS);
        const bool tc = (answer->flags & DNS_MESSAGEFLAG_TC) != 0;
        EXPECT_EQ(tc, options == 0);
        EXPECT_EQ(answer->counts[DNS_SECTION_ANSWER], options == 0 ? 0u : 1u);
        dns_message_destroy(&answer);
        destroy(env, &m.request);
        dns_message_destroy(&msg);
    }
}

TEST_F(Request, MisuseIsAnAssertion) {
    // The Env runs threads, and a plain fork copies just the calling one. In this style the child
    // starts the test program afresh and runs the test up to the death statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Env env;
    Responder resp([](const Bytes &, bool, int) { return std::nullopt; });
    omu_sockaddr_t dest = resp.address();
    dns_message_t *msg = make_query(env.mctx, "example.", 6);
    dns_request_t *req = nullptr;
    // The offending argument is the timeout, the first 0 after the null key; a request needs a
    // time limit.
    EXPECT_DEATH((void)dns_request_createvia3(env.rmgr, msg, nullptr, &dest, 0, nullptr, 0, 0, 0,
                                              env.task, collect, &env.w, &req),
                 "REQUIRE");
    omu_sockaddr_t v6src;
    loopback(AF_INET6, &v6src);
    // The timeout is valid now. What is wrong is the pair of addresses, an IPv6 source with an
    // IPv4 destination.
    EXPECT_DEATH((void)dns_request_createvia3(env.rmgr, msg, &v6src, &dest, 0, nullptr, 5, 0, 0,
                                              env.task, collect, &env.w, &req),
                 "REQUIRE");
    // The creates took place in child processes, so req is still null here and the message is all
    // that is left to free.
    dns_message_destroy(&msg);
}

// ---- Driver for the system tests ----
//
// TARN_REQUEST_SCRIPT names a file of lines
//   query ADDR PORT QNAME QTYPE [tcp] [timeout=N] [udptimeout=N] [udpretries=N]
//         [via2] [src=ADDR#PORT] [key=NAME:ALG:HEXSECRET] [txt=N]
// Each line prints "REQ result=<text> tcp=<0|1> parse=<text> rcode=<n> tc=<0|1>
// an=<n> id=<n>" in order (parse is "-" when nothing was parsed).

// A result's text as one word ("operation_canceled").
std::string word(omu_result_t r) {
    std::string t = omu_result_totext(r);
    // The output lines are split at blanks, so a result must not contain any.
    for (char &c : t)
        if (c == ' ') c = '_';
    return t;
}

dns_name_t *algname(const std::string &a) {
    if (a == "hmac-md5") return dns_tsig_hmacmd5_name;
    if (a == "hmac-sha1") return dns_tsig_hmacsha1_name;
    if (a == "hmac-sha512") return dns_tsig_hmacsha512_name;
    // Any other text ends up here, "hmac-sha256" among them.
    return dns_tsig_hmacsha256_name;
}

bool parse_sockaddr(const std::string &text, omu_sockaddr_t *sa) {
    auto hash = text.rfind('#');
    std::string addr = hash == std::string::npos ? text : text.substr(0, hash);
    in_port_t port =
        hash == std::string::npos ? 0 : static_cast<in_port_t>(std::stoi(text.substr(hash + 1)));
    struct in_addr a4;
    struct in6_addr a6;
    // IPv4 is tried first, then IPv6. If neither fits, sa is left as it was and the caller gets
    // false.
    if (inet_pton(AF_INET, addr.c_str(), &a4) == 1) {
        omu_sockaddr_fromin(sa, &a4, port);
        return true;
    }
    if (inet_pton(AF_INET6, addr.c_str(), &a6) == 1) {
        omu_sockaddr_fromin6(sa, &a6, port);
        return true;
    }
    return false;
}

TEST_F(Request, Driver) {
    const char *path = getenv("TARN_REQUEST_SCRIPT");
    // In an ordinary test run the variable is not set and the case counts as skipped, not as
    // failed.
    if (path == nullptr) GTEST_SKIP() << "TARN_REQUEST_SCRIPT names no script";
    std::ifstream in(path);
    ASSERT_TRUE(in.is_open()) << path;
    // One Env serves the whole script. The lines run one after another, each finished before the
    // next is read.
    Env env;
    std::string line;
    int done = 0;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string op, addr, port, qname, qtype;
        words >> op;
        // Blank lines are passed over. A first word other than "query" ends the test at the check
        // below.
        if (op.empty()) continue;
        ASSERT_EQ(op, "query") << line;
        words >> addr >> port >> qname >> qtype;
        unsigned int options = 0, timeout = 10, udptimeout = 0, udpretries = 0, txt = 0;
        bool via2 = false, have_src = false;
        omu_sockaddr_t src, dest;
        dns_tsigkey_t *key = nullptr;
        ASSERT_TRUE(parse_sockaddr(addr + "#" + port, &dest)) << line;
        std::string w;
        while (words >> w) {
            auto eq = w.find('=');
            // "timeout=5" gives k = "timeout" and v = "5". A bare word such as "tcp" has no "=",
            // so k is the whole word and v is empty.
            std::string k = w.substr(0, eq), v = eq == std::string::npos ? "" : w.substr(eq + 1);
            if (k == "tcp")
                options |= DNS_REQUESTOPT_TCP;
            else if (k == "timeout")
                timeout = std::stoul(v);
            else if (k == "udptimeout")
                udptimeout = std::stoul(v);
            else if (k == "udpretries")
                udpretries = std::stoul(v);
            else if (k == "via2")
                via2 = true;
            else if (k == "txt")
                txt = std::stoul(v);
            else if (k == "src")
                have_src = parse_sockaddr(v, &src);
            else if (k == "key") {
                // Cuts at the first two colons: "k.:hmac-sha1:0aff" gives the name "k.", the
                // algorithm "hmac-sha1" and the secret bytes 0x0a and 0xff.
                std::string name = v.substr(0, v.find(':'));
                std::string rest = v.substr(v.find(':') + 1);
                std::string alg = rest.substr(0, rest.find(':'));
                std::string hex = rest.substr(rest.find(':') + 1);
                Bytes secret;
                // Takes two digits at a time. The condition i + 1 < size keeps substr from reading
                // half a byte, so a single digit at the end is dropped.
                for (size_t i = 0; i + 1 < hex.size(); i += 2)
                    secret.push_back(
                        static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
                Name kn(name.c_str());
                ASSERT_EQ(dns_tsigkey_create(kn.name, algname(alg), secret.data(),
                                             static_cast<int>(secret.size()), OMU_FALSE, nullptr, 0,
                                             0, env.mctx, nullptr, &key),
                          OMU_R_SUCCESS);
            } else
                FAIL() << "bad option " << w;
        }
        // Four types can be given by name, the rest by number.
        uint16_t type = qtype == "SOA"    ? 6
                        : qtype == "TXT"  ? 16
                        : qtype == "A"    ? 1
                        : qtype == "AXFR" ? 252
                                          : static_cast<uint16_t>(std::stoi(qtype));
        dns_message_t *msg = make_query(env.mctx, qname.c_str(), type, txt);
        Made m;
        run_on(env.task, [&] {
            omu_sockaddr_t *s = have_src ? &src : nullptr;
            // via2 has no parameter for the retry count, so udpretries has an effect with via3
            // only.
            m.result =
                via2 ? dns_request_createvia2(env.rmgr, msg, s, &dest, options, key, timeout,
                                              udptimeout, env.task, collect, &env.w, &m.request)
                     : dns_request_createvia3(env.rmgr, msg, s, &dest, options, key, timeout,
                                              udptimeout, udpretries, env.task, collect, &env.w,
                                              &m.request);
        });
        std::string out = "REQ ";
        // No request exists in this case, so the line has neither a transport nor an answer to
        // report and ends here.
        if (m.result != OMU_R_SUCCESS) {
            out += std::string("result=") + word(m.result) + " create=failed";
        } else {
            omu_result_t r = complete(env, m.request);
            out += std::string("result=") + word(r);
            out += " tcp=" + std::to_string(dns_request_usedtcp(m.request) ? 1 : 0);
            // The answer is parsed just for a successful completion; after a timeout or a cancel
            // the line says "parse=-".
            if (r == OMU_R_SUCCESS) {
                dns_message_t *answer = nullptr;
                ASSERT_EQ(dns_message_create(env.mctx, DNS_MESSAGE_INTENTPARSE, &answer),
                          OMU_R_SUCCESS);
                // A failed parse does not stop the line. The script's reader gets the parse result
                // together with the fields of the message as they then stand.
                omu_result_t pr = dns_request_getresponse(m.request, answer, 0);
                out += std::string(" parse=") + word(pr);
                out += " rcode=" + std::to_string(answer->rcode);
                out += " tc=" + std::to_string((answer->flags & DNS_MESSAGEFLAG_TC) ? 1 : 0);
                out += " an=" + std::to_string(answer->counts[DNS_SECTION_ANSWER]);
                out += " tsigstatus=" + std::to_string(answer->tsigstatus);
                dns_message_destroy(&answer);
            } else {
                out += " parse=-";
            }
            // The id comes from the query message, where the create has put the one that was sent,
            // so it is known even if no answer came.
            out += " id=" + std::to_string(msg->id);
            destroy(env, &m.request);
        }
        std::printf("%s\n", out.c_str());
        // Pushes each line out as soon as its request is over, also when stdout is a pipe or a
        // file and would be buffered.
        std::fflush(stdout);
        dns_message_destroy(&msg);
        // The key was made for this line alone; it goes after the request and the message that
        // used it.
        if (key != nullptr) dns_tsigkey_detach(&key);
        done++;
    }
    // A script without a single query would otherwise pass without having tested anything.
    EXPECT_GT(done, 0);
}

}  // namespace
