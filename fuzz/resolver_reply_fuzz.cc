// Fuzz target of the resolver's reply handling: one fetch for a name below
// "example.test.", started at that zone's server, and every query it (or
// the address lookups it starts) sends is answered by a loopback responder
// with the next chunk of the input: the chunk gives the header flags, the
// section counts and the bytes after the question, which is copied from
// the query so that the reply is delivered. The properties: the fetch
// ends, nothing crashes, and the cache holds nothing outside the zone
// whose server was asked. Servers off loopback are blackholed, so that no
// packet leaves the host whatever the replies name.
//
// The resolver and its cache live on from run to run, so a failure may
// need what earlier inputs left there. With TARN_FUZZ_HISTORY naming a
// directory, every input the process runs is kept, and a failed assertion
// writes them all there as one sequence input ("sequence-<pid>"): an input
// that starts with "SEQ" and 0xff, then each run's input as a 16-bit
// length and its bytes. A sequence runs its inputs in order in one run,
// so the failure replays alone from a fresh process.
#include <arpa/inet.h>
#include <dns/acl.h>
#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/dispatch.h>
#include <dns/iptable.h>
#include <dns/lib.h>
#include <dns/log.h>
#include <dns/rbtdb.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatatype.h>
#include <dns/resolver.h>
#include <dns/rootns.h>
#include <dns/view.h>
#include <netinet/in.h>
#include <omu/netaddr.h>
#include <omu/socket.h>
#include <omu/task.h>
#include <omu/timer.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <omu/assertions.h>

#include "fuzz_common.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The responder: UDP on any address of the host at one port, replying
// from the address each query was sent to.
struct Responder {
    int fd = -1;
    uint16_t port = 0;
    std::thread th;
    std::atomic<bool> halt{false};
    std::mutex m;
    std::vector<Bytes> chunks;  // replies of the current run, in order
    size_t next = 0;

    void open() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        int one = 1;
        setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof(one));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) abort();
        socklen_t len = sizeof(sa);
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
        port = ntohs(sa.sin_port);
        th = std::thread([this] { run(); });
    }
    void close() {
        halt = true;
        if (th.joinable()) th.join();
        ::close(fd);
    }
    Bytes reply(const uint8_t *q, size_t n) {
        // The question of the query, as it was sent.
        size_t off = 12;
        while (off < n && q[off] != 0) off += 1 + q[off];
        off += 5;
        if (n < 12 || off > n) return {};
        Bytes chunk;
        {
            std::lock_guard<std::mutex> g(m);
            if (next < chunks.size()) chunk = chunks[next++];
        }
        Bytes r(q, q + off);
        r[2] = 0x80;  // QR; the rest of the header comes from the chunk
        r[3] = 0x05;  // REFUSED once the input is used up
        for (int i = 6; i < 12; i++) r[i] = 0;
        r[4] = 0;
        r[5] = 1;
        if (!chunk.empty()) {
            r[2] = static_cast<uint8_t>(0x80 | (chunk[0] & 0x7f));
            r[3] = chunk.size() > 1 ? chunk[1] : 0;
            for (size_t i = 2; i < 5 && i < chunk.size(); i++) r[6 + 2 * (i - 2) + 1] = chunk[i];
            if (chunk.size() > 5) r.insert(r.end(), chunk.begin() + 5, chunk.end());
        }
        return r;
    }
    void run() {
        uint8_t buf[4096];
        while (!halt.load()) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            sockaddr_in from{};
            iovec iov = {buf, sizeof(buf)};
            alignas(cmsghdr) char cbuf[256];
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof(from);
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = cbuf;
            msg.msg_controllen = sizeof(cbuf);
            ssize_t n = recvmsg(fd, &msg, 0);
            if (n <= 0) continue;
            in_pktinfo info{};
            for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
                    memcpy(&info, CMSG_DATA(c), sizeof(info));
            Bytes r = reply(buf, static_cast<size_t>(n));
            if (r.empty()) continue;
            // Sent from the address the query went to, as a server would.
            iovec oiov = {r.data(), r.size()};
            alignas(cmsghdr) char obuf[CMSG_SPACE(sizeof(in_pktinfo))] = {};
            msghdr out{};
            out.msg_name = &from;
            out.msg_namelen = sizeof(from);
            out.msg_iov = &oiov;
            out.msg_iovlen = 1;
            out.msg_control = obuf;
            out.msg_controllen = sizeof(obuf);
            cmsghdr *c = CMSG_FIRSTHDR(&out);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo src{};
            src.ipi_spec_dst = info.ipi_addr;
            memcpy(CMSG_DATA(c), &src, sizeof(src));
            (void)sendmsg(fd, &out, 0);
        }
    }
};

struct Runtime {
    omu_mem_t *mctx = nullptr;
    omu_taskmgr_t *taskmgr = nullptr;
    omu_timermgr_t *timermgr = nullptr;
    omu_socketmgr_t *sockmgr = nullptr;
    dns_dispatchmgr_t *dmgr = nullptr;
    dns_dispatch_t *disp = nullptr;
    dns_view_t *view = nullptr;
    dns_db_t *cache = nullptr;
    omu_task_t *task = nullptr;
    Responder responder;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    unsigned int serial = 0;

    Runtime() {
        if (dns_lib_init() != OMU_R_SUCCESS) abort();
        mctx = fuzz_mctx();
        if (omu_taskmgr_create(mctx, 2, 0, &taskmgr) != OMU_R_SUCCESS) abort();
        if (omu_timermgr_create(mctx, &timermgr) != OMU_R_SUCCESS) abort();
        if (omu_socketmgr_create(mctx, &sockmgr) != OMU_R_SUCCESS) abort();
        if (omu_task_create(taskmgr, 0, &task) != OMU_R_SUCCESS) abort();
        if (dns_dispatchmgr_create(mctx, nullptr, &dmgr) != OMU_R_SUCCESS) abort();
        blackhole_offhost();
        omu_sockaddr_t local;
        struct in_addr lo;
        lo.s_addr = htonl(INADDR_LOOPBACK);
        omu_sockaddr_fromin(&local, &lo, 0);
        if (dns_dispatch_getudp(dmgr, sockmgr, taskmgr, &local, 4096, 1000, 1000, 16411, 16433,
                                DNS_DISPATTR_IPV4, 0, &disp) != OMU_R_SUCCESS)
            abort();
        responder.open();
        if (dns_view_create(mctx, 1, "_default", &view) != OMU_R_SUCCESS) abort();
        if (dns_rbtdb_create(mctx, dns_rootname, dns_dbtype_cache, 1, 0, nullptr, nullptr,
                             &cache) != OMU_R_SUCCESS)
            abort();
        dns_db_attach(cache, &view->cachedb);
        dns_db_t *hints = nullptr;
        if (dns_rootns_create(mctx, 1, nullptr, &hints) != OMU_R_SUCCESS) abort();
        dns_view_sethints(view, hints);
        dns_db_detach(&hints);
        if (dns_view_initsecroots(view, mctx) != OMU_R_SUCCESS) abort();
        dns_view_setdstport(view, responder.port);
        if (dns_view_createresolver(view, taskmgr, 2, sockmgr, timermgr, 0, dmgr, disp, nullptr) !=
            OMU_R_SUCCESS)
            abort();
        dns_resolver_setlamettl(view->resolver, 60);
        dns_view_freeze(view);
        seed();
    }

    // Every address but loopback is blackholed: first match wins.
    void blackhole_offhost() {
        dns_acl_t *acl = nullptr;
        if (dns_acl_create(mctx, 0, &acl) != OMU_R_SUCCESS) abort();
        omu_netaddr_t na;
        struct in_addr in;
        inet_pton(AF_INET, "127.0.0.0", &in);
        omu_netaddr_fromin(&na, &in);
        if (dns_iptable_addprefix(acl->iptable, &na, 8, false) != OMU_R_SUCCESS) abort();
        if (dns_iptable_addprefix(acl->iptable, nullptr, 0, true) != OMU_R_SUCCESS) abort();
        dns_dispatchmgr_setblackhole(dmgr, acl);
        dns_acl_detach(&acl);
    }

    void add(const char *owner, dns_rdatatype_t type, const Bytes &wire) {
        dns_fixedname_t f;
        dns_name_t *n = dns_fixedname_initname(&f);
        omu_buffer_t b;
        omu_buffer_init(&b, const_cast<char *>(owner), static_cast<unsigned int>(strlen(owner)));
        omu_buffer_add(&b, static_cast<unsigned int>(strlen(owner)));
        if (dns_name_fromtext(n, &b, dns_rootname, 0, nullptr) != OMU_R_SUCCESS) abort();
        dns_rdata_t rdata = DNS_RDATA_INIT;
        rdata.data = const_cast<unsigned char *>(wire.data());
        rdata.length = static_cast<unsigned int>(wire.size());
        rdata.rdclass = 1;
        rdata.type = type;
        dns_rdatalist_t list;
        dns_rdatalist_init(&list);
        list.type = type;
        list.rdclass = 1;
        list.ttl = 86400;
        OMU_LIST_APPEND(list.rdata, &rdata, link);
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        if (dns_rdatalist_tordataset(&list, &rds) != OMU_R_SUCCESS) abort();
        rds.trust = dns_trust_authanswer;
        dns_dbnode_t *node = nullptr;
        if (dns_db_findnode(cache, n, true, &node) != OMU_R_SUCCESS) abort();
        omu_stdtime_t now;
        omu_stdtime_get(&now);
        if (dns_db_addrdataset(cache, node, nullptr, now, &rds, 0, nullptr) != OMU_R_SUCCESS)
            abort();
        dns_db_detachnode(cache, &node);
        dns_rdataset_disassociate(&rds);
    }

    // The zone's server: example.test. NS ns.example.test. at 127.0.0.1.
    void seed() {
        static const uint8_t ns[] = {2,   'n', 's', 7,   'e', 'x', 'a', 'm', 'p',
                                     'l', 'e', 4,   't', 'e', 's', 't', 0};
        add("example.test.", dns_rdatatype_ns, Bytes(ns, ns + sizeof(ns)));
        add("ns.example.test.", dns_rdatatype_a, Bytes{127, 0, 0, 1});
    }
};

Runtime *g_rt = nullptr;

Runtime &rt() {
    if (g_rt == nullptr) g_rt = new Runtime();
    return *g_rt;
}

void fetchdone(omu_task_t *, omu_event_t *ev) {
    Runtime &r = rt();
    auto *fev = reinterpret_cast<dns_fetchevent_t *>(ev);
    if (fev->node != nullptr) dns_db_detachnode(fev->db, &fev->node);
    if (fev->db != nullptr) dns_db_detach(&fev->db);
    if (dns_rdataset_isassociated(fev->rdataset)) dns_rdataset_disassociate(fev->rdataset);
    omu_event_free(&ev);
    std::lock_guard<std::mutex> g(r.m);
    r.done = true;
    r.cv.notify_all();
}

// Every name in the cache lies at or below the zone whose server was asked.
void check_cache(Runtime &r) {
    dns_fixedname_t fzone;
    dns_name_t *zone = dns_fixedname_initname(&fzone);
    const char *z = "example.test.";
    omu_buffer_t b;
    omu_buffer_init(&b, const_cast<char *>(z), static_cast<unsigned int>(strlen(z)));
    omu_buffer_add(&b, static_cast<unsigned int>(strlen(z)));
    FUZZ_CHECK(dns_name_fromtext(zone, &b, dns_rootname, 0, nullptr) == OMU_R_SUCCESS);
    dns_dbiterator_t *it = nullptr;
    FUZZ_CHECK(dns_db_createiterator(r.cache, 0, &it) == OMU_R_SUCCESS);
    for (omu_result_t res = dns_dbiterator_first(it); res == OMU_R_SUCCESS;
         res = dns_dbiterator_next(it)) {
        dns_fixedname_t fname;
        dns_name_t *name = dns_fixedname_initname(&fname);
        dns_dbnode_t *node = nullptr;
        FUZZ_CHECK(dns_dbiterator_current(it, &node, name) == OMU_R_SUCCESS);
        dns_rdatasetiter_t *rit = nullptr;
        omu_stdtime_t now;
        omu_stdtime_get(&now);
        bool hasdata = false;
        if (dns_db_allrdatasets(r.cache, node, nullptr, now, &rit) == OMU_R_SUCCESS) {
            hasdata = dns_rdatasetiter_first(rit) == OMU_R_SUCCESS;
            dns_rdatasetiter_destroy(&rit);
        }
        dns_db_detachnode(r.cache, &node);
        if (hasdata) FUZZ_CHECK(dns_name_issubdomain(name, zone));
    }
    dns_dbiterator_destroy(&it);
}

constexpr uint8_t kSequence[4] = {'S', 'E', 'Q', 0xff};

// The inputs this process ran, when TARN_FUZZ_HISTORY asks for them.
struct History {
    const char *dir = getenv("TARN_FUZZ_HISTORY");
    std::vector<Bytes> runs;
    omu_assertioncallback_t next = nullptr;

    static History &get() {
        static History h;
        return h;
    }
    // Written from the assertion callback: plain stdio, nothing that
    // could assert again.
    void dump() const {
        std::string path = std::string(dir) + "/sequence-" + std::to_string(getpid());
        FILE *f = fopen(path.c_str(), "wb");
        if (f == nullptr) return;
        fwrite(kSequence, 1, sizeof(kSequence), f);
        for (const Bytes &b : runs) {
            uint8_t len[2] = {static_cast<uint8_t>(b.size() >> 8), static_cast<uint8_t>(b.size())};
            fwrite(len, 1, 2, f);
            fwrite(b.data(), 1, b.size(), f);
        }
        fclose(f);
        fprintf(stderr, "the %zu inputs of this process are in %s\n", runs.size(), path.c_str());
    }
    static void failed(const char *file, int line, omu_assertiontype_t type, const char *cond) {
        History &h = get();
        h.dump();
        if (h.next != nullptr) h.next(file, line, type, cond);
    }
    void record(const uint8_t *data, size_t size) {
        if (dir == nullptr) return;
        if (next == nullptr) {
            next = omu_assertion_failed_cb;
            omu_assertion_setcallback(failed);
        }
        // A sequence's length field holds 16 bits: longer inputs are cut,
        // which only makes their replay differ.
        runs.emplace_back(data, data + std::min<size_t>(size, 0xffff));
    }
};

int run_one(const uint8_t *data, size_t size);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size >= sizeof(kSequence) && memcmp(data, kSequence, sizeof(kSequence)) == 0) {
        for (size_t p = sizeof(kSequence); p + 2 <= size;) {
            size_t len = (size_t{data[p]} << 8) | data[p + 1];
            p += 2;
            if (len > size - p) len = size - p;
            run_one(data + p, len);
            p += len;
        }
        return 0;
    }
    return run_one(data, size);
}

namespace {

int run_one(const uint8_t *data, size_t size) {
    History::get().record(data, size);
    Runtime &r = rt();
    if (size < 2) return 0;
    // First byte: the question type; then chunks, each a length byte and
    // that many bytes.
    dns_rdatatype_t types[] = {dns_rdatatype_a,   dns_rdatatype_aaaa, dns_rdatatype_ns,
                               dns_rdatatype_mx,  dns_rdatatype_ds,   dns_rdatatype_any,
                               dns_rdatatype_soa, dns_rdatatype_cname};
    dns_rdatatype_t qtype = types[data[0] % (sizeof(types) / sizeof(types[0]))];
    std::vector<Bytes> chunks;
    for (size_t p = 1; p < size && chunks.size() < 64;) {
        size_t len = data[p++];
        if (len == 0) len = 256;
        if (p + len > size) len = size - p;
        chunks.emplace_back(data + p, data + p + len);
        p += len;
    }
    {
        std::lock_guard<std::mutex> g(r.responder.m);
        r.responder.chunks = std::move(chunks);
        r.responder.next = 0;
    }
    char qname[64];
    snprintf(qname, sizeof(qname), "q%u.www.example.test.", r.serial++);
    dns_fixedname_t f, fdomain;
    dns_name_t *name = dns_fixedname_initname(&f);
    omu_buffer_t b;
    omu_buffer_init(&b, qname, static_cast<unsigned int>(strlen(qname)));
    omu_buffer_add(&b, static_cast<unsigned int>(strlen(qname)));
    FUZZ_CHECK(dns_name_fromtext(name, &b, dns_rootname, 0, nullptr) == OMU_R_SUCCESS);
    dns_name_t *domain = dns_fixedname_initname(&fdomain);
    dns_rdataset_t nameservers;
    dns_rdataset_init(&nameservers);
    FUZZ_CHECK(dns_view_findzonecut(r.view, name, domain, 0, 0, false, &nameservers, nullptr) ==
               OMU_R_SUCCESS);
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    dns_fetch_t *fetch = nullptr;
    r.done = false;
    FUZZ_CHECK(dns_resolver_createfetch(r.view->resolver, name, qtype, domain, &nameservers,
                                        nullptr, DNS_FETCHOPT_UNSHARED, r.task, fetchdone, &r,
                                        &rdataset, nullptr, &fetch) == OMU_R_SUCCESS);
    dns_rdataset_disassociate(&nameservers);
    {
        std::unique_lock<std::mutex> g(r.m);
        // A context lives at most 30 seconds; twice that means it hangs.
        FUZZ_CHECK(r.cv.wait_for(g, std::chrono::seconds(60), [&] { return r.done; }));
    }
    dns_resolver_destroyfetch(&fetch);
    check_cache(r);
    return 0;
}

}  // namespace
