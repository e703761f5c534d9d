// Fuzz target of UDP answer matching: the input is a run of datagrams,
// each with a chosen sender and optionally the id of a waiting query,
// handed to a no-listen dispatch through dns_dispatch_importrecv. The
// property: a query is given exactly the first datagram that comes from
// its peer with its id, the QR flag and its question (or none with
// FORMERR), and nothing else is ever delivered.
#include <arpa/inet.h>
#include <dns/dispatch.h>
#include <omu/socket.h>
#include <omu/task.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "fuzz_common.h"

namespace {

struct Runtime {
    omu_mem_t *mctx = nullptr;
    omu_taskmgr_t *taskmgr = nullptr;
    omu_socketmgr_t *sockmgr = nullptr;
    dns_dispatchmgr_t *dmgr = nullptr;
    dns_dispatch_t *disp = nullptr;
    omu_task_t *task = nullptr;
    std::mutex m;
    std::condition_variable cv;
    std::deque<dns_dispatchevent_t *> got;

    Runtime() {
        if (omu_mem_create(0, 0, &mctx) != OMU_R_SUCCESS) abort();
        if (omu_taskmgr_create(mctx, 2, 0, &taskmgr) != OMU_R_SUCCESS) abort();
        if (omu_socketmgr_create(mctx, &sockmgr) != OMU_R_SUCCESS) abort();
        if (omu_task_create(taskmgr, 0, &task) != OMU_R_SUCCESS) abort();
        if (dns_dispatchmgr_create(mctx, nullptr, &dmgr) != OMU_R_SUCCESS) abort();
        omu_sockaddr_t local;
        struct in_addr lo;
        lo.s_addr = htonl(INADDR_LOOPBACK);
        omu_sockaddr_fromin(&local, &lo, 0);
        if (dns_dispatch_getudp(dmgr, sockmgr, taskmgr, &local, 4096, 1000, 100, 1031, 1033,
                                DNS_DISPATTR_NOLISTEN | DNS_DISPATTR_IPV4 | DNS_DISPATTR_PRIVATE, 0,
                                &disp) != OMU_R_SUCCESS)
            abort();
    }
};

Runtime *g_rt = nullptr;

// Taken down at exit, so that the leak check sees every pool emptied.
void teardown() {
    Runtime *r = g_rt;
    dns_dispatch_detach(&r->disp);
    dns_dispatchmgr_destroy(&r->dmgr);
    omu_task_detach(&r->task);
    omu_socketmgr_destroy(&r->sockmgr);
    omu_taskmgr_destroy(&r->taskmgr);
    omu_mem_destroy(&r->mctx);
    delete r;
}

Runtime &rt() {
    if (g_rt == nullptr) {
        g_rt = new Runtime();
        atexit(teardown);
    }
    return *g_rt;
}

void collect(omu_task_t *, omu_event_t *ev) {
    Runtime &r = rt();
    std::lock_guard<std::mutex> g(r.m);
    r.got.push_back(reinterpret_cast<dns_dispatchevent_t *>(ev));
    r.cv.notify_all();
}

omu_sockaddr_t v4(uint32_t addr, in_port_t port) {
    omu_sockaddr_t sa;
    struct in_addr in;
    in.s_addr = htonl(addr);
    omu_sockaddr_fromin(&sa, &in, port);
    return sa;
}

using Bytes = std::vector<uint8_t>;

Bytes query(uint16_t id, const char *name, uint16_t type) {
    Bytes m = {uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    const char *p = name;
    while (*p != '\0') {
        const char *dot = strchr(p, '.');
        m.push_back(uint8_t(dot - p));
        m.insert(m.end(), p, dot);
        p = dot + 1;
    }
    m.push_back(0);
    m.insert(m.end(), {uint8_t(type >> 8), uint8_t(type), 0, 1});
    return m;
}

// The model's reading of a question: the name's labels lower-cased, type
// and class; false when the bytes do not hold one (or hold a pointer).
bool model_question(const Bytes &m, Bytes *out) {
    if (m.size() < 12) return false;
    size_t off = 12;
    out->clear();
    for (;;) {
        if (off >= m.size()) return false;
        uint8_t l = m[off];
        if (l > 63 || off + 1 + l > m.size()) return false;
        out->push_back(l);
        for (size_t i = 0; i < l; i++) out->push_back(uint8_t(tolower(m[off + 1 + i])));
        off += 1 + size_t(l);
        if (l == 0) break;
    }
    if (off + 4 > m.size()) return false;
    out->insert(out->end(), m.begin() + long(off), m.begin() + long(off) + 4);
    return out->size() <= 255 + 4;
}

bool model_answers(const Bytes &pkt, const Bytes &q) {
    if (pkt.size() < 12 || (pkt[2] & 0x80) == 0 || pkt[0] != q[0] || pkt[1] != q[1]) return false;
    unsigned qd = (pkt[4] << 8) | pkt[5];
    if (qd == 0) return (pkt[3] & 0x0f) == 1;
    if (qd != 1) return false;
    Bytes a, b;
    return model_question(pkt, &a) && model_question(q, &b) && a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Runtime &r = rt();
    struct Entry {
        omu_sockaddr_t peer;
        Bytes q;
        dns_dispentry_t *resp = nullptr;
        dns_messageid_t id = 0;
        int expect = -1;  // index of the datagram it must get
        dns_dispatchevent_t *ev = nullptr;
    };
    static const char *names[] = {"a.example.", "B.example.", "c.d.example."};
    std::vector<Entry> entries(4);
    for (size_t i = 0; i < entries.size(); i++) {
        Entry &e = entries[i];
        e.peer = i == 3 ? v4(0x7f000009, 53) : v4(0x7f000001 + uint32_t(i % 2), 5300 + i);
        omu_sockaddr_t dest = e.peer;
        // The question is recorded from the query bytes; its id is ours.
        e.q = query(0, i == 3 ? "sentinel." : names[i], uint16_t(1 + i));
        omu_region_t reg = {e.q.data(), uint32_t(e.q.size())};
        omu_result_t res = dns_dispatch_addresponse3(r.disp, &dest, r.task, collect, nullptr, &reg,
                                                     &e.id, &e.resp, nullptr);
        FUZZ_CHECK(res == OMU_R_SUCCESS);
        e.q[0] = uint8_t(e.id >> 8);
        e.q[1] = uint8_t(e.id);
    }

    // Datagrams: sender, id choice, length (2 bytes), bytes.
    std::vector<std::pair<omu_sockaddr_t, Bytes>> pkts;
    size_t off = 0;
    while (off + 4 <= size && pkts.size() < 64) {
        uint8_t who = data[off], idsel = data[off + 1];
        size_t len = size_t((data[off + 2] << 8) | data[off + 3]) % 1500;
        off += 4;
        if (len > size - off) len = size - off;
        Bytes b(data + off, data + off + len);
        off += len;
        omu_sockaddr_t from = who % 4 < 3 ? entries[who % 3].peer : v4(0x7f000003, 5300);
        if ((who & 0x80) != 0) omu_sockaddr_setport(&from, 5399);
        if ((idsel & 0x80) != 0 && b.size() >= 2) {
            const Entry &e = entries[idsel % 3];
            b[0] = uint8_t(e.id >> 8);
            b[1] = uint8_t(e.id);
        }
        if ((idsel & 0x40) != 0 && b.size() >= 3) b[2] |= 0x80;
        pkts.emplace_back(from, std::move(b));
    }
    // The sentinel's answer last: once it is in, every earlier datagram
    // has been handled, and their events are ahead of it.
    Bytes s = entries[3].q;
    s[2] |= 0x80;
    pkts.emplace_back(entries[3].peer, s);

    for (size_t i = 0; i < pkts.size(); i++) {
        for (size_t k = 0; k < entries.size(); k++) {
            Entry &e = entries[k];
            if (e.expect < 0 && omu_sockaddr_equal(&pkts[i].first, &e.peer) &&
                model_answers(pkts[i].second, e.q))
                e.expect = int(i);
        }
        omu_socketevent_t sev;
        memset(&sev, 0, sizeof(sev));
        sev.region.base = pkts[i].second.data();
        sev.region.length = uint32_t(pkts[i].second.size());
        sev.n = uint32_t(pkts[i].second.size());
        sev.result = OMU_R_SUCCESS;
        sev.address = pkts[i].first;
        dns_dispatch_importrecv(r.disp, &sev.common);
    }
    FUZZ_CHECK(entries[3].expect == int(pkts.size() - 1));

    for (;;) {
        std::unique_lock<std::mutex> g(r.m);
        r.cv.wait(g, [&] { return !r.got.empty(); });
        dns_dispatchevent_t *ev = r.got.front();
        r.got.pop_front();
        g.unlock();
        Entry *e = nullptr;
        for (auto &x : entries)
            if (x.resp == ev->common.ev_sender) e = &x;
        FUZZ_CHECK(e != nullptr);
        FUZZ_CHECK(e->ev == nullptr);  // one event per entry
        e->ev = ev;
        FUZZ_CHECK(ev->result == OMU_R_SUCCESS);
        FUZZ_CHECK(e->expect >= 0);
        const Bytes &want = pkts[size_t(e->expect)].second;
        Bytes have(static_cast<uint8_t *>(ev->buffer.base),
                   static_cast<uint8_t *>(ev->buffer.base) + ev->buffer.used);
        FUZZ_CHECK(have == want);
        FUZZ_CHECK(omu_sockaddr_equal(&ev->addr, &e->peer));
        if (e == &entries[3]) break;
    }
    for (auto &e : entries) {
        // An entry that should have had an answer got it before the sentinel.
        FUZZ_CHECK((e.expect >= 0) == (e.ev != nullptr));
        dns_dispatch_removeresponse(&e.resp, e.ev != nullptr ? &e.ev : nullptr);
    }
    return 0;
}
