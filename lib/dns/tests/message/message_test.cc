// Tests of the message object: its memory and reuse, section access,
// parsing under the FORMERR rules, rendering with reservations and
// priority passes, replies, the OPT/TSIG/SIG(0) slots and the signer and
// signature checks (through fake signature layers), and a driver for the
// round trips against an independent implementation.
#include <dns/compress.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dst/result.h>

#include <omu/buffer.h>
#include <omu/mem.h>
#include <omu/mempool.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <functional>
#include <string>
#include <vector>

#include "message/message_p.h"

namespace {

typedef std::vector<uint8_t> bytes;

constexpr uint16_t IN = 1, CH = 3, NONE = 254, ANY = 255;
constexpr uint16_t T_A = 1, T_NS = 2, T_CNAME = 5, T_SOA = 6, T_TXT = 16, T_SIG = 24,
                   T_KEY = 25, T_AAAA = 28, T_OPT = 41, T_RRSIG = 46, T_DNSKEY = 48,
                   T_TSIG = 250, T_AXFR = 252;

// ---------------------------------------------------------------------------
// Building wire messages.

bytes wirename(const std::string &text) {
    bytes out;
    if (text == ".") return {0};
    size_t start = 0;
    while (start < text.size()) {
        size_t dot = text.find('.', start);
        if (dot == std::string::npos) dot = text.size();
        out.push_back(static_cast<uint8_t>(dot - start));
        out.insert(out.end(), text.begin() + start, text.begin() + dot);
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

struct Wire {
    bytes b;
    void u8(unsigned v) { b.push_back(static_cast<uint8_t>(v)); }
    void u16(unsigned v) {
        u8(v >> 8);
        u8(v);
    }
    void u32(uint32_t v) {
        u16(v >> 16);
        u16(v & 0xffff);
    }
    void put(const bytes &x) { b.insert(b.end(), x.begin(), x.end()); }
    void name(const std::string &n) { put(wirename(n)); }
    void header(unsigned id, unsigned word, unsigned qd, unsigned an, unsigned ns, unsigned ar) {
        u16(id);
        u16(word);
        u16(qd);
        u16(an);
        u16(ns);
        u16(ar);
    }
    void question(const std::string &n, unsigned type, unsigned cls) {
        name(n);
        u16(type);
        u16(cls);
    }
    void rr(const std::string &n, unsigned type, unsigned cls, uint32_t ttl, const bytes &rd) {
        name(n);
        rrtail(type, cls, ttl, rd);
    }
    void rrtail(unsigned type, unsigned cls, uint32_t ttl, const bytes &rd) {
        u16(type);
        u16(cls);
        u32(ttl);
        u16(static_cast<unsigned>(rd.size()));
        put(rd);
    }
};

bytes a_rdata(unsigned last) { return {192, 0, 2, static_cast<uint8_t>(last)}; }

// A TSIG record's data: algorithm, time, fudge, MAC, id, error, other.
bytes tsig_rdata(unsigned error) {
    Wire w;
    w.name("hmac-sha256.");
    w.u16(0);
    w.u32(1000);
    w.u16(300);
    w.u16(4);
    w.put({1, 2, 3, 4});
    w.u16(7);
    w.u16(error);
    w.u16(0);
    return w.b;
}

// A SIG(0) record's data: covers 0, algorithm, key tag, signer.
bytes sig0_rdata(unsigned alg, unsigned tag, const std::string &signer) {
    Wire w;
    w.u16(0);
    w.u8(alg);
    w.u8(0);
    w.u32(0);
    w.u32(2000);
    w.u32(1000);
    w.u16(tag);
    w.name(signer);
    w.put({9, 9, 9, 9});
    return w.b;
}

bytes soa_rdata() {
    Wire w;
    w.name("ns.example.");
    w.name("host.example.");
    for (int i = 0; i < 5; i++) w.u32(100 + i);
    return w.b;
}

// ---------------------------------------------------------------------------
// Fixtures.

class MessageTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(OMU_R_SUCCESS, omu_mem_create(0, 0, &mctx));
        dns__message_setsighooks(nullptr);
    }
    void TearDown() override {
        if (msg != nullptr) dns_message_destroy(&msg);
        dns__message_setsighooks(nullptr);
        EXPECT_EQ(0u, omu_mem_inuse(mctx));
        omu_mem_detach(&mctx);
    }

    omu_result_t parse(const bytes &b, unsigned int options = 0) {
        if (msg == nullptr) {
            EXPECT_EQ(OMU_R_SUCCESS, dns_message_create(mctx, 1, &msg));
        }
        wire = b;
        omu__buffer_init(&source, wire.data(), static_cast<unsigned>(wire.size()));
        omu__buffer_add(&source, static_cast<unsigned>(wire.size()));
        return dns_message_parse(msg, &source, options);
    }

    // The records of a section as "owner class type ttl #records" lines.
    std::vector<std::string> section(dns_section_t s) {
        std::vector<std::string> out;
        for (dns_name_t *n = OMU_LIST_HEAD(msg->sections[s]); n != nullptr;
             n = OMU_LIST_NEXT(n, link)) {
            char nb[DNS_NAME_FORMATSIZE];
            dns_name_format(n, nb, sizeof(nb));
            for (dns_rdataset_t *r = OMU_LIST_HEAD(n->list); r != nullptr;
                 r = OMU_LIST_NEXT(r, link)) {
                char line[1200];
                unsigned cnt = (r->attributes & DNS_RDATASETATTR_QUESTION) ? 0
                                                                           : dns_rdataset_count(r);
                snprintf(line, sizeof(line), "%s %u %u %u %u", nb, r->rdclass, r->type, r->ttl,
                         cnt);
                out.push_back(line);
            }
        }
        return out;
    }

    omu_mem_t *mctx = nullptr;
    dns_message_t *msg = nullptr;
    bytes wire;
    omu_buffer_t source;
};

// Adds records to a message of render intent, all memory owned by it.
struct Builder {
    dns_message_t *msg;

    dns_name_t *name(const std::string &text) {
        dns_name_t *n = nullptr;
        EXPECT_EQ(OMU_R_SUCCESS, dns_message_gettempname(msg, &n));
        omu_buffer_t *b = nullptr;
        EXPECT_EQ(OMU_R_SUCCESS, omu_buffer_allocate(msg->mctx, &b, 255));
        omu_buffer_t src;
        omu__buffer_init(&src, const_cast<char *>(text.data()), static_cast<unsigned>(text.size()));
        omu__buffer_add(&src, static_cast<unsigned>(text.size()));
        omu__buffer_setactive(&src, static_cast<unsigned>(text.size()));
        EXPECT_EQ(OMU_R_SUCCESS, dns_name_fromtext(n, &src, dns_rootname, 0, b));
        dns_message_takebuffer(msg, &b);
        return n;
    }

    dns_rdataset_t *rdataset(unsigned cls, unsigned type, uint32_t ttl,
                             const std::vector<bytes> &records) {
        dns_rdatalist_t *list = nullptr;
        EXPECT_EQ(OMU_R_SUCCESS, dns_message_gettemprdatalist(msg, &list));
        dns_rdatalist_init(list);
        list->rdclass = static_cast<dns_rdataclass_t>(cls);
        list->type = static_cast<dns_rdatatype_t>(type);
        list->ttl = ttl;
        for (const bytes &rd : records) {
            omu_buffer_t *b = nullptr;
            EXPECT_EQ(OMU_R_SUCCESS,
                      omu_buffer_allocate(msg->mctx, &b, static_cast<unsigned>(rd.size()) + 1));
            omu__buffer_putmem(b, rd.data(), static_cast<unsigned>(rd.size()));
            omu_region_t r;
            omu__buffer_usedregion(b, &r);
            dns_rdata_t *rdata = nullptr;
            EXPECT_EQ(OMU_R_SUCCESS, dns_message_gettemprdata(msg, &rdata));
            dns_rdata_fromregion(rdata, list->rdclass, list->type, &r);
            dns_message_takebuffer(msg, &b);
            OMU_LIST_APPEND(list->rdata, rdata, link);
        }
        dns_rdataset_t *rds = nullptr;
        EXPECT_EQ(OMU_R_SUCCESS, dns_message_gettemprdataset(msg, &rds));
        EXPECT_EQ(OMU_R_SUCCESS, dns_rdatalist_tordataset(list, rds));
        rds->count = 0;  // records go out in list order
        return rds;
    }

    dns_name_t *add(dns_section_t s, const std::string &owner, unsigned cls, unsigned type,
                    uint32_t ttl, const std::vector<bytes> &records) {
        dns_name_t *n = name(owner);
        dns_rdataset_t *rds = rdataset(cls, type, ttl, records);
        OMU_LIST_APPEND(n->list, rds, link);
        dns_message_addname(msg, n, s);
        return n;
    }

    dns_rdataset_t *question(const std::string &owner, unsigned cls, unsigned type) {
        dns_name_t *n = name(owner);
        dns_rdataset_t *rds = nullptr;
        EXPECT_EQ(OMU_R_SUCCESS, dns_message_gettemprdataset(msg, &rds));
        dns_rdataset_makequestion(rds, static_cast<dns_rdataclass_t>(cls),
                                  static_cast<dns_rdatatype_t>(type));
        OMU_LIST_APPEND(n->list, rds, link);
        dns_message_addname(msg, n, DNS_SECTION_QUESTION);
        return rds;
    }

    // An OPT rdataset with `optlen` bytes of option data.
    dns_rdataset_t *opt(unsigned udpsize, uint32_t ttl, const bytes &options) {
        return rdataset(udpsize, T_OPT, ttl, {options});
    }
};

// Renders a whole message: begin, four sections, end.
struct Renderer {
    dns_compress_t cctx;
    std::vector<uint8_t> data;
    omu_buffer_t buf;
    explicit Renderer(omu_mem_t *mctx, unsigned size = 4096) : data(size) {
        EXPECT_EQ(OMU_R_SUCCESS, dns_compress_init(&cctx, -1, mctx));
        dns_compress_setmethods(&cctx, DNS_COMPRESS_GLOBAL14);
        omu__buffer_init(&buf, data.data(), size);
    }
    ~Renderer() { dns_compress_invalidate(&cctx); }
    omu_result_t all(dns_message_t *msg, unsigned int addopts = 0) {
        omu_result_t r = dns_message_renderbegin(msg, &cctx, &buf);
        if (r != OMU_R_SUCCESS) return r;
        for (int s = 0; s < DNS_SECTION_MAX; s++) {
            r = dns_message_rendersection(msg, s, s == DNS_SECTION_ADDITIONAL ? addopts : 0);
            if (r != OMU_R_SUCCESS) return r;
        }
        return dns_message_renderend(msg);
    }
    bytes out() const { return bytes(data.begin(), data.begin() + buf.used); }
};

std::string hexof(const bytes &b) {
    std::string s;
    char x[4];
    for (uint8_t c : b) {
        snprintf(x, sizeof(x), "%02x", c);
        s += x;
    }
    return s;
}

unsigned listlen(const omu_bufferlist_t &l) {
    unsigned n = 0;
    for (omu_buffer_t *b = l.head; b != nullptr; b = b->link.next) n++;
    return n;
}
template <typename L>
unsigned blocks(const L &l) {
    unsigned n = 0;
    for (auto *b = l.head; b != nullptr; b = b->link.next) n++;
    return n;
}

// Copies the header, sections and OPT of a parsed message into a message
// of render intent (rdatasets are cloned, names copied into its memory).
void copyinto(dns_message_t *from, dns_message_t *to) {
    to->id = from->id;
    to->flags = from->flags;
    to->opcode = from->opcode;
    to->rcode = from->rcode;
    for (int s = 0; s < DNS_SECTION_MAX; s++) {
        for (dns_name_t *nm = OMU_LIST_HEAD(from->sections[s]); nm != nullptr;
             nm = OMU_LIST_NEXT(nm, link)) {
            dns_name_t *copy = nullptr;
            ASSERT_EQ(OMU_R_SUCCESS, dns_message_gettempname(to, &copy));
            omu_buffer_t *nb = nullptr;
            ASSERT_EQ(OMU_R_SUCCESS, omu_buffer_allocate(to->mctx, &nb, 255));
            ASSERT_EQ(OMU_R_SUCCESS, dns_name_copy(nm, copy, nb));
            dns_message_takebuffer(to, &nb);
            for (dns_rdataset_t *rds = OMU_LIST_HEAD(nm->list); rds != nullptr;
                 rds = OMU_LIST_NEXT(rds, link)) {
                dns_rdataset_t *c = nullptr;
                ASSERT_EQ(OMU_R_SUCCESS, dns_message_gettemprdataset(to, &c));
                dns_rdataset_clone(rds, c);
                c->count = 0;  // records go out in their parsed order
                OMU_LIST_APPEND(copy->list, c, link);
            }
            dns_message_addname(to, copy, s);
        }
    }
    if (from->opt != nullptr) {
        dns_rdataset_t *c = nullptr;
        ASSERT_EQ(OMU_R_SUCCESS, dns_message_gettemprdataset(to, &c));
        dns_rdataset_clone(from->opt, c);
        ASSERT_EQ(OMU_R_SUCCESS, dns_message_setopt(to, c));
    }
}

// ---------------------------------------------------------------------------
// Memory and life cycle.

TEST_F(MessageTest, ResetKeepsOneScratchBufferAndAFewBlocksOfEachKind) {
    // Enough owners, records and long names to need several scratch
    // buffers and many blocks.
    Wire w;
    w.header(1, 0x8000, 1, 80, 0, 0);
    w.question("example.", T_A, IN);
    for (int i = 0; i < 80; i++) {
        std::string owner = "a-rather-long-label-to-fill-scratch-space-" + std::to_string(i) +
                            ".example.";
        w.rr(owner, T_A, IN, 300, a_rdata(i));
    }
    ASSERT_EQ(OMU_R_SUCCESS, parse(w.b));
    EXPECT_GT(listlen(msg->scratchpad), 1u);
    EXPECT_GT(blocks(msg->rdatas), DNS__MSG_KEEPBLOCKS);
    EXPECT_GT(blocks(msg->offsets), DNS__MSG_KEEPBLOCKS);

    dns_message_reset(msg, DNS_MESSAGE_INTENTRENDER);
    EXPECT_EQ(1u, listlen(msg->scratchpad));
    EXPECT_EQ(512u, msg->scratchpad.head->length);
    EXPECT_EQ(0u, msg->scratchpad.head->used);
    EXPECT_EQ(DNS__MSG_KEEPBLOCKS, blocks(msg->rdatas));
    EXPECT_EQ(DNS__MSG_KEEPBLOCKS, blocks(msg->rdatalists));
    EXPECT_EQ(DNS__MSG_KEEPBLOCKS, blocks(msg->offsets));
    for (auto *b = msg->rdatas.head; b != nullptr; b = b->link.next) EXPECT_EQ(b->count, b->remaining);
    EXPECT_EQ(DNS_MESSAGE_INTENTRENDER, msg->from_to_wire);

    // A reused message parses the same message again, using the kept
    // blocks before it takes new ones.
    dns_message_reset(msg, DNS_MESSAGE_INTENTPARSE);
    Wire small;
    small.header(1, 0x8000, 1, 20, 0, 0);
    small.question("example.", T_A, IN);
    for (int i = 0; i < 20; i++) small.rr("h" + std::to_string(i) + ".example.", T_A, IN, 300, a_rdata(i));
    ASSERT_EQ(OMU_R_SUCCESS, parse(small.b));
    EXPECT_EQ(DNS__MSG_KEEPBLOCKS, blocks(msg->rdatas));
    dns_message_reset(msg, DNS_MESSAGE_INTENTPARSE);
    ASSERT_EQ(OMU_R_SUCCESS, parse(w.b));
    EXPECT_EQ(80u, section(DNS_SECTION_ANSWER).size());
}

TEST_F(MessageTest, FreshMessageHoldsNoBlocksAndDestroyReturnsEverything) {
    size_t before = omu_mem_inuse(mctx);
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg));
    dns_message_reset(msg, DNS_MESSAGE_INTENTRENDER);
    dns_message_reset(msg, DNS_MESSAGE_INTENTPARSE);
    EXPECT_EQ(1u, listlen(msg->scratchpad));
    EXPECT_EQ(0u, blocks(msg->rdatas) + blocks(msg->rdatalists) + blocks(msg->offsets));
    dns_message_destroy(&msg);
    EXPECT_EQ(nullptr, msg);
    EXPECT_EQ(before, omu_mem_inuse(mctx));
}

TEST_F(MessageTest, TemporaryRdataComeFromBlocksLastItemFirstAndPutsAreReusedAsPut) {
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &msg));
    dns_rdata_t *items[9] = {};
    for (auto &it : items) ASSERT_EQ(OMU_R_SUCCESS, dns_message_gettemprdata(msg, &it));
    // Items go out from the end of a block backwards.
    for (int i = 1; i < 8; i++) EXPECT_EQ(items[i - 1] - 1, items[i]);
    EXPECT_EQ(2u, blocks(msg->rdatas));
    auto *second = reinterpret_cast<unsigned char *>(msg->rdatas.tail + 1);
    EXPECT_EQ(reinterpret_cast<dns_rdata_t *>(second) + 7, items[8]);
    EXPECT_EQ(nullptr, items[8]->data);

    // Given back with contents, handed out again as it was (last in, first out).
    static unsigned char bytes4[4] = {1, 2, 3, 4};
    items[3]->data = bytes4;
    items[3]->length = 4;
    dns_rdata_t *put3 = items[3], *put5 = items[5];
    dns_message_puttemprdata(msg, &items[5]);
    dns_message_puttemprdata(msg, &items[3]);
    EXPECT_EQ(nullptr, items[3]);
    dns_rdata_t *again = nullptr;
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_gettemprdata(msg, &again));
    EXPECT_EQ(put3, again);
    EXPECT_EQ(bytes4, again->data);
    EXPECT_EQ(4u, again->length);
    again = nullptr;
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_gettemprdata(msg, &again));
    EXPECT_EQ(put5, again);
}

// Record data and lists come from the last block's next item, from a new
// or kept block once that one is used up, or from those given back (first,
// last in first out): the getters hand the common case out in line and
// the rest through their general part, and both must agree. Over rounds
// with a reset between them, the kept blocks' items come out again holding
// what the round before wrote into them: an rdata taken from a block is
// initialised all the same, one given back comes back as it was put.
TEST_F(MessageTest, TemporaryRdataAndListsAgreeWhereverTheyComeFrom) {
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &msg));
    static unsigned char junk[3] = {7, 7, 7};
    auto fresh = [](const dns_rdata_t *rd) {
        return rd->data == nullptr && rd->length == 0 && rd->rdclass == 0 && rd->type == 0 &&
               rd->flags == 0 && !OMU_LINK_LINKED(rd, link);
    };
    constexpr int N = 2 * DNS__MSG_RDATA_PER_BLOCK + 3;  // into a third block
    for (int round = 0; round < 3; round++) {
        std::set<const void *> seen;
        dns_rdata_t *rd[N] = {};
        dns_rdatalist_t *rl[N] = {};
        for (int i = 0; i < N; i++) {
            ASSERT_EQ(OMU_R_SUCCESS, dns_message_gettemprdata(msg, &rd[i]));
            ASSERT_EQ(OMU_R_SUCCESS, dns_message_gettemprdatalist(msg, &rl[i]));
            EXPECT_TRUE(seen.insert(rd[i]).second) << "rdata " << i << " round " << round;
            EXPECT_TRUE(seen.insert(rl[i]).second) << "list " << i << " round " << round;
            EXPECT_TRUE(fresh(rd[i])) << "rdata " << i << " round " << round;
            // What the next round finds in the kept blocks.
            rd[i]->data = junk;
            rd[i]->length = 3;
            rd[i]->rdclass = CH;
            rd[i]->type = T_TXT;
            rd[i]->flags = DNS_RDATAFLAG_UPDATE;
            rd[i]->link.prev = rd[i];  // looks linked
            dns_rdatalist_init(rl[i]);
            rl[i]->type = static_cast<dns_rdatatype_t>(1000 + i);
        }
        // Given back (one from a full block, one from the last), taken
        // again last in first out, as put; then the blocks go on.
        dns_rdata_t *put_a = rd[1], *put_b = rd[N - 1];
        dns_rdatalist_t *lput_a = rl[1], *lput_b = rl[N - 1];
        dns_message_puttemprdata(msg, &rd[1]);
        dns_message_puttemprdata(msg, &rd[N - 1]);
        dns_message_puttemprdatalist(msg, &rl[1]);
        dns_message_puttemprdatalist(msg, &rl[N - 1]);
        for (auto [want, lwant] : {std::pair{put_b, lput_b}, std::pair{put_a, lput_a}}) {
            dns_rdata_t *again = nullptr;
            dns_rdatalist_t *lagain = nullptr;
            ASSERT_EQ(OMU_R_SUCCESS, dns_message_gettemprdata(msg, &again));
            ASSERT_EQ(OMU_R_SUCCESS, dns_message_gettemprdatalist(msg, &lagain));
            EXPECT_EQ(want, again) << "round " << round;
            EXPECT_EQ(junk, again->data) << "round " << round;
            EXPECT_EQ(T_TXT, again->type) << "round " << round;
            EXPECT_EQ(lwant, lagain) << "round " << round;
            EXPECT_EQ(lwant->type, lagain->type) << "round " << round;
        }
        dns_rdata_t *next = nullptr;
        dns_rdatalist_t *lnext = nullptr;
        ASSERT_EQ(OMU_R_SUCCESS, dns_message_gettemprdata(msg, &next));
        ASSERT_EQ(OMU_R_SUCCESS, dns_message_gettemprdatalist(msg, &lnext));
        EXPECT_TRUE(seen.insert(next).second) << "round " << round;
        EXPECT_TRUE(seen.insert(lnext).second) << "round " << round;
        EXPECT_TRUE(fresh(next)) << "round " << round;
        EXPECT_EQ(3u, blocks(msg->rdatas));
        EXPECT_EQ(3u, blocks(msg->rdatalists));
        dns_message_reset(msg, DNS_MESSAGE_INTENTRENDER);
    }
}

// A set whose store must be told when it is let go: counts the calls.
int counted_releases = 0;
void counted_disassociate(dns_rdataset_t *) { counted_releases++; }
dns_rdatasetmethods_t counted_methods = {
    counted_disassociate, omu__rdatalist_first, omu__rdatalist_next, omu__rdatalist_current,
    omu__rdatalist_clone, omu__rdatalist_count, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The names and rdatasets a reset takes back are kept and handed out again
// to the next message, cleared without the public calls. Within one
// message no two handed out are the same object, and none is one of the
// message's own stores; each comes out as a freshly initialised one does,
// whatever it held before: a set over a list, a question entry, or a set
// of a store whose disassociation must run (exactly once).
TEST_F(MessageTest, ReusedTemporariesAreDistinctAndFresh) {
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &msg));
    dns_name_t freshname;
    dns_name_init(&freshname, nullptr);
    dns_rdataset_t freshset;
    dns_rdataset_init(&freshset);
    auto samename = [&](const dns_name_t *n) {
        return n->magic == freshname.magic && n->ndata == nullptr && n->length == 0 &&
               n->labels == 0 && n->attributes == 0 && n->offsets == nullptr &&
               n->buffer == nullptr && !OMU_LINK_LINKED(n, link) && OMU_LIST_EMPTY(n->list);
    };
    auto sameset = [&](const dns_rdataset_t *r) {
        return r->magic == freshset.magic && r->methods == nullptr && r->rdclass == 0 &&
               r->type == 0 && r->ttl == 0 && r->trust == 0 && r->covers == 0 &&
               r->attributes == 0 && r->count == DNS_RDATASET_COUNT_UNSET &&
               r->private1 == nullptr && r->private2 == nullptr && r->private3 == nullptr &&
               r->privateuint4 == 0 && r->private5 == nullptr && r->resign == 0 &&
               r->private6 == nullptr && !OMU_LINK_LINKED(r, link);
    };
    static unsigned char owner[] = "\003www\007example\000";
    constexpr int N = 20;  // more than a reset keeps: some come from the pools
    for (int round = 0; round < 3; round++) {
        std::set<const void *> seen = {&msg->qname_store, &msg->optname_store,
                                       &msg->qrdataset_store, &msg->opt_store};
        counted_releases = 0;
        int counted = 0;
        for (int i = 0; i < N; i++) {
            dns_name_t *n = nullptr;
            dns_rdataset_t *r = nullptr;
            ASSERT_EQ(OMU_R_SUCCESS, dns_message_gettempname(msg, &n));
            ASSERT_EQ(OMU_R_SUCCESS, dns_message_gettemprdataset(msg, &r));
            EXPECT_TRUE(seen.insert(n).second) << "name " << i << " round " << round;
            EXPECT_TRUE(seen.insert(r).second) << "rdataset " << i << " round " << round;
            EXPECT_TRUE(samename(n)) << i << " round " << round;
            EXPECT_TRUE(sameset(r)) << i << " round " << round;
            // Give each something to be cleared of.
            omu_region_t reg{owner, sizeof(owner) - 1};
            dns_name_fromregion(n, &reg);
            n->attributes |= 0x800000;  // a user's bit
            if (i % 3 == 1) {
                dns_rdataset_makequestion(r, IN, T_A);
            } else {
                dns_rdatalist_t *list = nullptr;
                ASSERT_EQ(OMU_R_SUCCESS, dns_message_gettemprdatalist(msg, &list));
                dns_rdatalist_init(list);
                list->rdclass = IN;
                list->type = T_A;
                list->ttl = 300;
                ASSERT_EQ(OMU_R_SUCCESS, dns_rdatalist_tordataset(list, r));
                r->attributes |= DNS_RDATASETATTR_RENDERED;
                r->private6 = list;
                r->resign = 7;
                if (i % 3 == 2) {
                    r->methods = &counted_methods;
                    counted++;
                }
            }
            OMU_LIST_APPEND(n->list, r, link);
            dns_message_addname(msg, n, i % 2 == 0 ? DNS_SECTION_ANSWER : DNS_SECTION_ADDITIONAL);
        }
        dns_message_reset(msg, DNS_MESSAGE_INTENTRENDER);
        EXPECT_EQ(counted, counted_releases) << "round " << round;
    }
}

TEST_F(MessageTest, ResetWithTemporaryNameHeldIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            dns_message_t *m = nullptr;
            if (dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &m) != OMU_R_SUCCESS) abort();
            dns_name_t *n = nullptr;
            if (dns_message_gettempname(m, &n) != OMU_R_SUCCESS) abort();
            dns_message_reset(m, DNS_MESSAGE_INTENTRENDER);
        },
        "getallocated");
}

TEST_F(MessageTest, DuplicatedTemporaryNameIsFreedOnceWhenPutBack) {
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &msg));
    dns_name_t *n = nullptr;
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_gettempname(msg, &n));
    ASSERT_EQ(OMU_R_SUCCESS, dns_name_dup(dns_rootname, msg->mctx, n));
    ASSERT_TRUE(dns_name_dynamic(n));
    dns_message_puttempname(msg, &n);
    EXPECT_EQ(nullptr, n);
    dns_message_destroy(&msg);
}

// ---------------------------------------------------------------------------
// Sections.

TEST_F(MessageTest, SectionCursorAndLookups) {
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &msg));
    Builder b{msg};
    EXPECT_EQ(OMU_R_NOMORE, dns_message_firstname(msg, DNS_SECTION_ANSWER));

    dns_name_t *first = b.add(DNS_SECTION_ANSWER, "www.example.", IN, T_A, 60, {a_rdata(1)});
    dns_name_t *second = b.add(DNS_SECTION_ANSWER, "WWW.example.", IN, T_A, 60, {a_rdata(2)});
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_firstname(msg, DNS_SECTION_ANSWER));
    dns_name_t *cur = nullptr;
    dns_message_currentname(msg, DNS_SECTION_ANSWER, &cur);
    EXPECT_EQ(first, cur);
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_nextname(msg, DNS_SECTION_ANSWER));
    EXPECT_EQ(OMU_R_NOMORE, dns_message_nextname(msg, DNS_SECTION_ANSWER));

    dns_name_t *target = b.name("www.example.");
    dns_name_t *found = nullptr;
    // Equal names: the one appended last is found.
    EXPECT_EQ(OMU_R_SUCCESS, dns_message_findname(msg, DNS_SECTION_ANSWER, target,
                                                  dns_rdatatype_any, 0, &found, nullptr));
    EXPECT_EQ(second, found);
    found = nullptr;
    dns_rdataset_t *rds = nullptr;
    EXPECT_EQ(OMU_R_SUCCESS,
              dns_message_findname(msg, DNS_SECTION_ANSWER, target, T_A, 0, &found, &rds));
    EXPECT_EQ(OMU_LIST_HEAD(second->list), rds);
    found = nullptr;
    EXPECT_EQ(DNS_R_NXRRSET,
              dns_message_findname(msg, DNS_SECTION_ANSWER, target, T_TXT, 0, &found, nullptr));
    EXPECT_EQ(DNS_R_NXDOMAIN, dns_message_findname(msg, DNS_SECTION_AUTHORITY, target,
                                                   dns_rdatatype_any, 0, nullptr, nullptr));
    rds = nullptr;
    EXPECT_EQ(OMU_R_NOTFOUND, dns_message_find(second, CH, T_A, 0, &rds));
    EXPECT_EQ(OMU_R_SUCCESS, dns_message_find(second, IN, T_A, 0, &rds));

    dns_message_movename(msg, first, DNS_SECTION_ANSWER, DNS_SECTION_AUTHORITY);
    EXPECT_EQ(1u, section(DNS_SECTION_AUTHORITY).size());
    // The section is searched once it holds a name (an empty one is
    // answered without the search): the name is found there now, and a
    // name it does not hold is still NXDOMAIN with nothing stored.
    found = nullptr;
    rds = nullptr;
    EXPECT_EQ(OMU_R_SUCCESS,
              dns_message_findname(msg, DNS_SECTION_AUTHORITY, target, T_A, 0, &found, &rds));
    EXPECT_EQ(first, found);
    EXPECT_EQ(OMU_LIST_HEAD(first->list), rds);
    dns_name_t *other = b.name("other.example.");
    found = nullptr;
    rds = nullptr;
    EXPECT_EQ(DNS_R_NXDOMAIN,
              dns_message_findname(msg, DNS_SECTION_AUTHORITY, other, T_A, 0, &found, &rds));
    EXPECT_EQ(nullptr, found);
    EXPECT_EQ(nullptr, rds);
    dns_message_puttempname(msg, &other);
    dns_message_removename(msg, second, DNS_SECTION_ANSWER);
    EXPECT_TRUE(section(DNS_SECTION_ANSWER).empty());
    dns_message_addname(msg, second, DNS_SECTION_ANSWER);
    dns_message_puttempname(msg, &target);
}

// The search tells names of another length or label count apart without
// comparing them, and names of one length by their first eight bytes: it
// must find exactly what comparing every name from the last one back
// finds, for names equal but for case (inside those bytes and after
// them), of the same length but other labels or letters, of other
// lengths, shorter than eight bytes, and with bytes inside the first
// eight that are no letters and differ only in the bit that case folding
// changes in letters ('@' and '`', '[' and '{', 0x10 and '0').
TEST_F(MessageTest, FindNameFindsWhatComparingEveryNameFinds) {
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &msg));
    Builder b{msg};
    for (const char *owner :
         {"a.example.", "bb.example.", "b.example.", "A.EXAMPLE.", "a.b.example.", "ab.example.",
          "example.", "ns1.sub.example.", "ns2.sub.example.", "n\\064x.example.", "a[.example.",
          "\\016x.example.", "a.b.", "a.b.c."})
        b.add(DNS_SECTION_ADDITIONAL, owner, IN, T_A, 60, {a_rdata(1)});
    for (const char *text :
         {"a.example.", "A.example.", "b.example.", "c.example.", "bb.example.", "ab.example.",
          "a.b.example.", "ab.c.example.", "a.bexample.", "example.", "EXAMPLE.", "com.",
          "a.example.com.", "NS1.sub.example.", "ns2.SUB.example.", "ns1.sub.EXAMPLE.",
          "ns3.sub.example.", "ns1.suc.example.", "ns1.sub.examplf.", "N\\064X.example.",
          "n\\096x.example.", "A[.example.", "a{.example.", "\\016X.example.", "0x.example.",
          "A.B.", "a.c.", "A.b.C.", "a.b.d."}) {
        SCOPED_TRACE(text);
        dns_name_t *target = b.name(text);
        dns_name_t *want = nullptr;
        for (dns_name_t *n = OMU_LIST_TAIL(msg->sections[DNS_SECTION_ADDITIONAL]); n != nullptr;
             n = OMU_LIST_PREV(n, link)) {
            if (dns_name_equal(n, target)) {
                want = n;
                break;
            }
        }
        dns_name_t *found = nullptr;
        EXPECT_EQ(want != nullptr ? OMU_R_SUCCESS : DNS_R_NXDOMAIN,
                  dns_message_findname(msg, DNS_SECTION_ADDITIONAL, target, dns_rdatatype_any, 0,
                                       &found, nullptr));
        EXPECT_EQ(want, found);
        // The same name over bytes followed by others: only the name's own
        // bytes may decide.
        unsigned char spill[DNS_NAME_MAXWIRE + 8];
        std::memset(spill, 0xff, sizeof(spill));
        std::memcpy(spill, target->ndata, target->length);
        dns_name_t copy;
        dns_name_init(&copy, nullptr);
        omu_region_t r{spill, target->length};
        dns_name_fromregion(&copy, &r);
        found = nullptr;
        EXPECT_EQ(want != nullptr ? OMU_R_SUCCESS : DNS_R_NXDOMAIN,
                  dns_message_findname(msg, DNS_SECTION_ADDITIONAL, &copy, dns_rdatatype_any, 0,
                                       &found, nullptr));
        EXPECT_EQ(want, found);
        dns_message_puttempname(msg, &target);
    }
}

// ---------------------------------------------------------------------------
// Parsing.

TEST_F(MessageTest, EmptyMessageParsesWithHeaderAndQuestionDone) {
    Wire w;
    w.header(0x1234, 0x0100, 0, 0, 0, 0);
    ASSERT_EQ(OMU_R_SUCCESS, parse(w.b));
    EXPECT_TRUE(msg->header_ok);
    EXPECT_TRUE(msg->question_ok);
    EXPECT_EQ(0x1234, msg->id);
    EXPECT_EQ(DNS_MESSAGEFLAG_RD, msg->flags);
    EXPECT_EQ(12u, dns_message_getrawmessage(msg)->length);
}

TEST_F(MessageTest, ShortHeaderAndPeekHeader) {
    bytes eleven(11, 0);
    EXPECT_EQ(OMU_R_UNEXPECTEDEND, parse(eleven));
    EXPECT_FALSE(msg->header_ok);

    omu_buffer_t b;
    omu__buffer_init(&b, eleven.data(), 11);
    omu__buffer_add(&b, 11);
    dns_messageid_t id = 0;
    unsigned flags = 0;
    EXPECT_EQ(OMU_R_UNEXPECTEDEND, dns_message_peekheader(&b, &id, &flags));

    Wire w;
    w.header(0xbeef, 0xaff5, 0, 0, 0, 0);  // QR, opcode 5, AA TC RD RA, rcode 5
    omu__buffer_init(&b, w.b.data(), 12);
    omu__buffer_add(&b, 12);
    EXPECT_EQ(OMU_R_SUCCESS, dns_message_peekheader(&b, &id, &flags));
    EXPECT_EQ(0xbeef, id);
    EXPECT_EQ(0x8ff0u, flags);
    EXPECT_EQ(0u, b.current);
}

// One table of messages and the verdicts they get, strict and lenient.
struct ParseCase {
    const char *what;
    bytes wire;
    omu_result_t strict;
    omu_result_t lenient;
};

std::vector<ParseCase> parsecases() {
    std::vector<ParseCase> cases;
    auto add = [&](const char *what, Wire w, omu_result_t s, omu_result_t l) {
        cases.push_back({what, w.b, s, l});
    };
    {
        Wire w;
        w.header(1, 0, 2, 0, 0, 0);
        w.question("a.example.", T_A, IN);
        w.question("b.example.", T_A, IN);
        add("questions with two owners", w, DNS_R_FORMERR, DNS_R_RECOVERABLE);
    }
    {
        Wire w;
        w.header(1, 0, 2, 0, 0, 0);
        w.question("a.example.", T_A, IN);
        w.question("a.example.", T_A, IN);
        add("the same question twice", w, DNS_R_FORMERR, DNS_R_RECOVERABLE);
    }
    {
        Wire w;
        w.header(1, 0x8000, 1, 1, 0, 0);
        w.question("a.example.", T_A, IN);
        w.rr("a.example.", T_A, CH, 1, a_rdata(1));
        add("answer of another class", w, DNS_R_FORMERR, DNS_R_RECOVERABLE);
    }
    {
        Wire w;
        w.header(1, 0x8000, 1, 1, 0, 0);
        w.question("a.example.", T_A, ANY);
        w.rr("a.example.", T_A, CH, 1, a_rdata(1));
        add("question class ANY admits any class", w, OMU_R_SUCCESS, OMU_R_SUCCESS);
    }
    {
        Wire w;
        w.header(1, 0x8000, 1, 1, 0, 0);
        w.question("a.example.", T_A, IN);
        w.rr("a.example.", T_DNSKEY, CH, 1, {1, 0, 3, 8, 1});
        add("DNSKEY of another class is admitted", w, OMU_R_SUCCESS, OMU_R_SUCCESS);
    }
    {
        Wire w;
        w.header(1, 0x8000, 0, 2, 0, 0);
        w.rr("example.", T_SOA, IN, 1, soa_rdata());
        w.rr("example.", T_SOA, IN, 1, soa_rdata());
        add("two SOA records at one owner", w, DNS_R_FORMERR, DNS_R_RECOVERABLE);
    }
    {
        Wire w;
        w.header(1, 0x8000, 0, 2, 0, 0);
        w.rr("a.example.", T_CNAME, IN, 1, wirename("b.example."));
        w.rr("A.EXAMPLE.", T_CNAME, IN, 1, wirename("c.example."));
        add("two CNAME records (owner in other case)", w, DNS_R_FORMERR, DNS_R_RECOVERABLE);
    }
    {
        Wire w;
        w.header(1, 0x8000, 0, 1, 0, 0);
        w.rr("a.example.", T_AXFR, IN, 1, {});
        add("a question-only type as a record", w, DNS_R_FORMERR, DNS_R_RECOVERABLE);
    }
    {
        Wire w;
        w.header(1, 0, 0, 0, 0, 2);
        w.rr("key.", T_TSIG, ANY, 0, tsig_rdata(0));
        w.rr("a.example.", T_A, IN, 1, a_rdata(1));
        add("TSIG not last", w, DNS_R_FORMERR, DNS_R_RECOVERABLE);
    }
    {
        Wire w;
        w.header(1, 0, 0, 0, 0, 1);
        w.rr("key.", T_TSIG, IN, 0, tsig_rdata(0));
        add("TSIG of class IN", w, DNS_R_FORMERR, DNS_R_RECOVERABLE);
    }
    {
        Wire w;
        w.header(1, 0, 0, 1, 0, 0);
        w.rr("key.", T_TSIG, ANY, 0, tsig_rdata(0));
        add("TSIG in the answer section", w, DNS_R_FORMERR, DNS_R_RECOVERABLE);
    }
    {
        Wire w;
        w.header(1, 0, 0, 0, 0, 2);
        w.rr(".", T_SIG, ANY, 0, sig0_rdata(8, 77, "signer.example."));
        w.rr("a.example.", T_A, IN, 1, a_rdata(1));
        add("SIG(0) not last", w, DNS_R_FORMERR, DNS_R_RECOVERABLE);
    }
    {
        Wire w;
        w.header(1, 0, 0, 0, 0, 2);
        w.rr(".", T_OPT, 1232, 0, {});
        w.rr(".", T_OPT, 1232, 0, {});
        add("two OPT records", w, DNS_R_FORMERR, DNS_R_RECOVERABLE);
    }
    {
        Wire w;
        w.header(1, 0, 0, 0, 0, 1);
        w.rr("example.", T_OPT, 1232, 0, {});
        add("OPT not at the root", w, DNS_R_FORMERR, DNS_R_RECOVERABLE);
    }
    {
        Wire w;
        w.header(1, 0, 0, 1, 0, 0);
        w.rr(".", T_OPT, 1232, 0, {});
        add("OPT in the answer section", w, OMU_R_SUCCESS, OMU_R_SUCCESS);
    }
    {
        Wire w;
        w.header(1, 0x2800, 1, 1, 0, 0);  // UPDATE
        w.question("example.", T_SOA, IN);
        w.rr("a.example.", T_A, ANY, 0, a_rdata(1));
        add("UPDATE prerequisite of class ANY with data", w, DNS_R_FORMERR, DNS_R_FORMERR);
    }
    {
        Wire w;
        w.header(1, 0x2800, 1, 1, 1, 0);
        w.question("example.", T_SOA, IN);
        w.rr("a.example.", T_A, NONE, 0, {});
        w.rr("a.example.", T_A, CH, 0, a_rdata(1));
        add("UPDATE admits meta classes and other classes", w, OMU_R_SUCCESS, OMU_R_SUCCESS);
    }
    {
        Wire w;
        w.header(1, 0x2800, 1, 0, 1, 0);
        w.question("example.", T_SOA, IN);
        w.rr("a.example.", 0, ANY, 0, {});
        add("UPDATE meta record of type 0", w, DNS_R_FORMERR, DNS_R_FORMERR);
    }
    {
        Wire w;
        w.header(1, 0x8000, 0, 1, 0, 0);
        w.name("a.example.");
        w.u16(T_A);
        w.u16(IN);
        add("record cut inside its fixed part", w, OMU_R_UNEXPECTEDEND, OMU_R_UNEXPECTEDEND);
    }
    {
        Wire w;
        w.header(1, 0x8000, 0, 1, 0, 0);
        w.put({0xc0, 0x0c});  // points at itself
        w.rrtail(T_A, IN, 1, a_rdata(1));
        add("owner pointing at itself", w, DNS_R_BADPOINTER, DNS_R_BADPOINTER);
    }
    {
        Wire w;
        w.header(1, 0x8000, 0, 1, 0, 0);
        w.put({0x41});
        add("label type 0x41", w, DNS_R_BADLABELTYPE, DNS_R_BADLABELTYPE);
    }
    return cases;
}

TEST_F(MessageTest, ParseVerdicts) {
    for (const ParseCase &c : parsecases()) {
        SCOPED_TRACE(c.what);
        if (msg != nullptr) dns_message_reset(msg, DNS_MESSAGE_INTENTPARSE);
        EXPECT_EQ(c.strict, parse(c.wire)) << dns_result_totext(parse(c.wire));
        dns_message_reset(msg, DNS_MESSAGE_INTENTPARSE);
        EXPECT_EQ(c.lenient, parse(c.wire, DNS_PARSEOPT_LENIENT));
    }
}

// Records of equal owners are gathered under one name, the owners
// compared as names are (letters' case folded): the owner search tells
// names of one length apart by their first eight bytes, so it must gather
// exactly what comparing the owner with every name from the last one back
// gathers. Each probe owner follows seven others in one section (few
// enough to be searched name by name): siblings, case inside and after
// the first eight bytes, non-letters one case bit apart ('@' and '`', '['
// and '{', 0x10 and '0'), and names shorter than eight bytes.
TEST_F(MessageTest, OwnersAreGatheredAsComparingEveryNameGathers) {
    const std::vector<std::string> base = {"ns1.sub.example", "n@x.example", "a[.example",
                                           "\x10x.example",   "a.b",         "ns2.sub.example",
                                           "ab.example"};
    for (const std::string probe :
         {"ns1.sub.example", "NS1.sub.example", "ns1.sub.EXAMPLE", "ns2.SUB.example",
          "ns3.sub.example", "ns1.suc.example", "ns1.sub.examplf", "N@X.example", "n`x.example",
          "A[.example", "a{.example", "\x10X.example", "0x.example", "A.B", "a.c", "b.b",
          "AB.example", "ac.example", "example"}) {
        SCOPED_TRACE(probe);
        std::vector<std::string> owners = base;
        owners.push_back(probe);
        Wire w;
        w.header(7, 0x8400, 0, 0, 0, static_cast<unsigned>(owners.size()));
        for (unsigned i = 0; i < owners.size(); i++) w.rr(owners[i], T_A, IN, 60, a_rdata(i));
        ASSERT_EQ(OMU_R_SUCCESS, parse(w.b));

        // The model: each owner's wire form compared with the distinct
        // owners met so far, from the last one back.
        std::vector<bytes> wires;
        for (const std::string &o : owners) wires.push_back(wirename(o));
        std::vector<dns_name_t> models(owners.size());
        std::vector<unsigned> counts;
        std::vector<size_t> distinct;
        for (size_t i = 0; i < owners.size(); i++) {
            dns_name_init(&models[i], nullptr);
            omu_region_t r{wires[i].data(), static_cast<unsigned>(wires[i].size())};
            dns_name_fromregion(&models[i], &r);
            size_t j = distinct.size();
            while (j > 0 && !dns_name_equal(&models[distinct[j - 1]], &models[i])) j--;
            if (j == 0) {
                distinct.push_back(i);
                counts.push_back(1);
            } else {
                counts[j - 1]++;
            }
        }

        size_t names = 0;
        for (dns_name_t *n = OMU_LIST_HEAD(msg->sections[DNS_SECTION_ADDITIONAL]); n != nullptr;
             n = OMU_LIST_NEXT(n, link))
            names++;
        EXPECT_EQ(distinct.size(), names);
        size_t k = 0;
        for (dns_name_t *n = OMU_LIST_HEAD(msg->sections[DNS_SECTION_ADDITIONAL]);
             n != nullptr && k < distinct.size(); n = OMU_LIST_NEXT(n, link), k++) {
            EXPECT_TRUE(dns_name_caseequal(n, &models[distinct[k]]));
            dns_rdataset_t *rds = OMU_LIST_HEAD(n->list);
            EXPECT_TRUE(rds != nullptr && OMU_LIST_NEXT(rds, link) == nullptr);
            if (rds != nullptr) {
                EXPECT_EQ(counts[k], dns_rdataset_count(rds));
            }
        }
        dns_message_reset(msg, DNS_MESSAGE_INTENTPARSE);
    }
}

// The answer, authority and additional sections of one message, each read
// with its own rules: a problem stepped over in one section leaves the
// later sections read and the verdict recoverable, a cut in a later one
// still ends the parse (or, accepted, makes it recoverable), a TSIG record
// is last only of the additional section whatever the other sections
// hold, and an owner written as the same pointer as the last owner of the
// section before is the next section's own name.
TEST_F(MessageTest, EachSectionIsReadByItsOwnRules) {
    constexpr unsigned LENIENT = DNS_PARSEOPT_LENIENT, TRUNC = DNS_PARSEOPT_ACCEPTTRUNC;
    using lines = std::vector<std::string>;
    struct Case {
        const char *what;
        bytes wire;
        // The verdict with no option, LENIENT, TRUNC and both.
        omu_result_t verdict[4];
        // The sections a success or a recoverable parse leaves, with both
        // options (every verdict that reads them all leaves the same).
        lines answer, authority, additional;
    };
    std::vector<Case> cases;
    auto ptr = [](Wire &w, unsigned at) { w.u16(0xc000 | at); };
    {
        Wire w;
        w.header(1, 0x8000, 1, 2, 1, 1);
        w.question("a.example.", T_A, IN);
        ptr(w, 12);
        w.rrtail(T_SOA, IN, 5, soa_rdata());
        ptr(w, 12);
        w.rrtail(T_SOA, IN, 5, soa_rdata());  // a second SOA record
        w.rr("example.", T_NS, IN, 7, wirename("ns.example."));
        w.rr("ns.example.", T_A, IN, 9, a_rdata(1));
        cases.push_back({"a problem in the answer section, the rest sound",
                         w.b,
                         {DNS_R_FORMERR, DNS_R_RECOVERABLE, DNS_R_FORMERR, DNS_R_RECOVERABLE},
                         {"a.example 1 6 5 2"},
                         {"example 1 2 7 1"},
                         {"ns.example 1 1 9 1"}});
        Wire cut = w;
        cut.b.resize(cut.b.size() - 3);  // the glue's address cut short
        cases.push_back({"a problem in the answer section, the additional cut short",
                         cut.b,
                         {DNS_R_FORMERR, OMU_R_UNEXPECTEDEND, DNS_R_FORMERR, DNS_R_RECOVERABLE},
                         {"a.example 1 6 5 2"},
                         {"example 1 2 7 1"},
                         {}});
    }
    {
        Wire w;
        w.header(1, 0x8000, 1, 1, 2, 0);
        w.question("a.example.", T_A, IN);
        ptr(w, 12);
        w.rrtail(T_A, IN, 5, a_rdata(1));
        w.rr("example.", T_NS, IN, 7, wirename("ns.example."));
        w.put({0x41});  // a bad label type: no verdict leaves this as recoverable
        cases.push_back(
            {"a sound answer section, a bad name in the authority",
             w.b,
             {DNS_R_BADLABELTYPE, DNS_R_BADLABELTYPE, DNS_R_BADLABELTYPE, DNS_R_BADLABELTYPE},
             {},
             {},
             {}});
    }
    {
        Wire w;
        w.header(1, 0, 1, 3, 0, 1);
        w.question("key.example.", T_A, IN);
        for (unsigned i = 0; i < 3; i++) {
            ptr(w, 12);
            w.rrtail(T_A, IN, 5, a_rdata(i));
        }
        w.rr("key.", T_TSIG, ANY, 0, tsig_rdata(0));
        cases.push_back({"TSIG the one additional record after three answers",
                         w.b,
                         {OMU_R_SUCCESS, OMU_R_SUCCESS, OMU_R_SUCCESS, OMU_R_SUCCESS},
                         {"key.example 1 1 5 3"},
                         {},
                         {}});
    }
    {
        Wire w;
        w.header(1, 0, 1, 1, 0, 3);
        w.question("key.example.", T_A, IN);
        ptr(w, 12);
        w.rrtail(T_A, IN, 5, a_rdata(1));
        w.rr("key.", T_TSIG, ANY, 0, tsig_rdata(0));  // first of three
        w.rr("a.example.", T_A, IN, 6, a_rdata(2));
        w.rr("b.example.", T_A, IN, 7, a_rdata(3));
        cases.push_back({"TSIG first of three additional records after one answer",
                         w.b,
                         {DNS_R_FORMERR, DNS_R_RECOVERABLE, DNS_R_FORMERR, DNS_R_RECOVERABLE},
                         {"key.example 1 1 5 1"},
                         {},
                         {"a.example 1 1 6 1", "b.example 1 1 7 1"}});
    }
    {
        Wire w;
        w.header(1, 0x8000, 1, 2, 2, 2);
        w.question("a.example.", T_A, IN);
        for (unsigned i = 0; i < 2; i++) {
            ptr(w, 12);
            w.rrtail(T_A, IN, 5, a_rdata(i));
        }
        for (unsigned i = 0; i < 2; i++) {
            ptr(w, 12);  // the answers' pointer again
            w.rrtail(T_TXT, IN, 6, {1, static_cast<uint8_t>('x' + i)});
        }
        for (unsigned i = 0; i < 2; i++) {
            ptr(w, 12);
            w.rrtail(T_AAAA, IN, 7, bytes(16, static_cast<uint8_t>(i)));
        }
        cases.push_back({"one pointer owning records in every section",
                         w.b,
                         {OMU_R_SUCCESS, OMU_R_SUCCESS, OMU_R_SUCCESS, OMU_R_SUCCESS},
                         {"a.example 1 1 5 2"},
                         {"a.example 1 16 6 2"},
                         {"a.example 1 28 7 2"}});
    }
    const unsigned optionsets[4] = {0, LENIENT, TRUNC, LENIENT | TRUNC};
    for (const Case &c : cases) {
        for (unsigned o = 0; o < 4; o++) {
            SCOPED_TRACE(std::string(c.what) + ", options " + std::to_string(optionsets[o]));
            if (msg != nullptr) dns_message_reset(msg, DNS_MESSAGE_INTENTPARSE);
            omu_result_t r = parse(c.wire, optionsets[o]);
            EXPECT_EQ(c.verdict[o], r) << dns_result_totext(r);
            if (r != OMU_R_SUCCESS && r != DNS_R_RECOVERABLE) continue;
            EXPECT_EQ(c.answer, section(DNS_SECTION_ANSWER));
            EXPECT_EQ(c.authority, section(DNS_SECTION_AUTHORITY));
            EXPECT_EQ(c.additional, section(DNS_SECTION_ADDITIONAL));
            // Each section holds its own owner names.
            dns_name_t *seen[3] = {};
            for (int sec = DNS_SECTION_ANSWER; sec <= DNS_SECTION_ADDITIONAL; sec++) {
                for (dns_name_t *n = OMU_LIST_HEAD(msg->sections[sec]); n != nullptr;
                     n = OMU_LIST_NEXT(n, link)) {
                    for (dns_name_t *earlier : seen) EXPECT_NE(earlier, n);
                }
                seen[sec - DNS_SECTION_ANSWER] = OMU_LIST_TAIL(msg->sections[sec]);
            }
        }
    }
    dns_message_reset(msg, DNS_MESSAGE_INTENTPARSE);
}

// A record refused leaves the source where its reading stopped: past the
// type and class when those break a rule, past the fixed part when its
// data is missing or of no type, past the data when the set it joins
// breaks one, and at the fixed part when that is cut short.
TEST_F(MessageTest, ARefusedRecordLeavesTheSourceWhereItsReadStopped) {
    constexpr uint16_t T_TKEY = 249;
    enum Stop { at_fixed, past_class, past_fixed, past_data };
    struct Case {
        const char *what;
        unsigned word;        // the header's flags and opcode
        unsigned an, ns, ar;  // the counts
        unsigned type, cls;   // the refused record's
        bytes rdata;          // its data (as counted by its length)
        size_t cut;           // bytes cut from the message's end
        Stop stop;
        omu_result_t verdict;
    };
    const Case cases[] = {
        {"TSIG not the last additional record", 0x8000, 0, 0, 2, T_TSIG, ANY, tsig_rdata(0), 0,
         past_class, DNS_R_FORMERR},
        {"another class than the question's", 0x8000, 1, 0, 0, T_A, CH, a_rdata(1), 0, past_class,
         DNS_R_FORMERR},
        {"TKEY in the authority section", 0x8000, 0, 1, 0, T_TKEY, ANY, bytes(), 0, past_class,
         DNS_R_FORMERR},
        {"OPT under a name other than the root", 0x8000, 0, 0, 1, T_OPT, 1232, bytes(), 0,
         past_class, DNS_R_FORMERR},
        {"data running past the message", 0x8000, 1, 0, 0, T_A, IN, a_rdata(1), 1, past_fixed,
         OMU_R_UNEXPECTEDEND},
        {"type 0", 0x8000, 1, 0, 0, 0, IN, a_rdata(1), 0, past_fixed, DNS_R_FORMERR},
        {"an update's meta record with data", 0x2800, 0, 1, 0, T_A, ANY, a_rdata(1), 0, past_fixed,
         DNS_R_FORMERR},
        {"a second SOA record for the name", 0x8000, 2, 0, 0, T_SOA, IN, soa_rdata(), 0, past_data,
         DNS_R_FORMERR},
        {"the fixed part cut short", 0x8000, 1, 0, 0, T_A, IN, bytes(), 0, at_fixed,
         OMU_R_UNEXPECTEDEND},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (msg != nullptr) dns_message_reset(msg, DNS_MESSAGE_INTENTPARSE);
        Wire w;
        w.header(1, c.word, 1, c.an, c.ns, c.ar);
        w.question("a.example.", c.type == T_SOA ? T_SOA : T_A, IN);
        // The sound records around the refused one: an SOA record before
        // the second SOA, an address record after the TSIG.
        if (c.type == T_SOA) w.rr("a.example.", T_SOA, IN, 5, soa_rdata());
        w.name(c.type == T_OPT || c.type == T_TSIG ? "key." : "a.example.");
        const size_t fixed = w.b.size();
        w.rrtail(c.type, c.cls, 7, c.rdata);
        const size_t ends[] = {fixed, fixed + 4, fixed + 10, fixed + 10 + c.rdata.size()};
        if (c.type == T_TSIG) w.rr("b.example.", T_A, IN, 5, a_rdata(2));
        // A fixed part cut short holds nine of its ten bytes.
        if (c.stop == at_fixed) w.b.resize(fixed + 9);
        w.b.resize(w.b.size() - c.cut);
        omu_result_t r = parse(w.b);
        EXPECT_EQ(c.verdict, r) << dns_result_totext(r);
        EXPECT_EQ(ends[c.stop], source.current);
    }
    dns_message_reset(msg, DNS_MESSAGE_INTENTPARSE);
}

// Signatures too short to hold their covered type are refused (by the
// type's reader where it has one, else by the parser), never read past.
TEST_F(MessageTest, SignatureRecordsTooShortAreRefused) {
    for (unsigned type : {T_RRSIG, T_SIG}) {
        for (unsigned options : {0u, unsigned(DNS_PARSEOPT_LENIENT)}) {
            SCOPED_TRACE(type);
            if (msg != nullptr) dns_message_reset(msg, DNS_MESSAGE_INTENTPARSE);
            Wire w;
            w.header(1, 0x8000, 0, 0, 0, 1);
            w.rr("a.example.", type, IN, 0, {0});
            omu_result_t result = parse(w.b, options);
            EXPECT_TRUE(result == DNS_R_FORMERR || result == OMU_R_UNEXPECTEDEND)
                << dns_result_totext(result);
        }
    }
}

TEST_F(MessageTest, QuestionsOfOneOwnerShareTheName) {
    Wire w;
    w.header(1, 0, 2, 0, 0, 0);
    w.question("a.example.", T_A, IN);
    w.question("A.example.", T_AAAA, IN);
    ASSERT_EQ(OMU_R_SUCCESS, parse(w.b));
    EXPECT_EQ((std::vector<std::string>{"a.example 1 1 0 0", "a.example 1 28 0 0"}),
              section(DNS_SECTION_QUESTION));
    EXPECT_EQ(IN, msg->rdclass);
}

TEST_F(MessageTest, LenientTwoOwnersKeepsBoth) {
    Wire w;
    w.header(1, 0, 2, 0, 0, 0);
    w.question("a.example.", T_A, IN);
    w.question("b.example.", T_A, IN);
    ASSERT_EQ(DNS_R_RECOVERABLE, parse(w.b, DNS_PARSEOPT_LENIENT));
    EXPECT_EQ(2u, section(DNS_SECTION_QUESTION).size());
}

TEST_F(MessageTest, RecordsGatherWithTheLowestTtlUnlessOrderIsKept) {
    Wire w;
    w.header(1, 0x8000, 0, 3, 0, 0);
    w.rr("a.example.", T_A, IN, 300, a_rdata(1));
    w.rr("a.example.", T_A, IN, 100, a_rdata(2));
    w.rr("a.example.", T_A, IN, 200, a_rdata(3));
    ASSERT_EQ(OMU_R_SUCCESS, parse(w.b));
    EXPECT_EQ((std::vector<std::string>{"a.example 1 1 100 3"}), section(DNS_SECTION_ANSWER));
    dns_rdataset_t *rds = OMU_LIST_HEAD(OMU_LIST_HEAD(msg->sections[1])->list);
    EXPECT_NE(0u, rds->attributes & DNS_RDATASETATTR_TTLADJUSTED);

    dns_message_reset(msg, DNS_MESSAGE_INTENTPARSE);
    ASSERT_EQ(OMU_R_SUCCESS, parse(w.b, DNS_PARSEOPT_KEEPORDER));
    EXPECT_EQ((std::vector<std::string>{"a.example 1 1 300 1", "a.example 1 1 100 1",
                                        "a.example 1 1 200 1"}),
              section(DNS_SECTION_ANSWER));
}

// Above the index threshold the parser finds names and sets by hash; the
// outcome must be what the linear search gives: case-insensitive owners
// merged, sets of one type gathered, a singleton repeated far apart still
// refused.
TEST_F(MessageTest, IndexedSectionsGatherLikeLinearSearch) {
    Wire w;
    const int n = 50;
    w.header(1, 0x8000, 0, n + 3, 0, 0);
    for (int i = 0; i < n; i++) w.rr("h" + std::to_string(i) + ".example.", T_A, IN, 60, a_rdata(i));
    w.rr("H7.EXAMPLE.", T_A, IN, 30, a_rdata(200));
    w.rr("h7.example.", T_TXT, IN, 60, {1, 'x'});
    w.rr("h49.example.", T_A, IN, 60, a_rdata(201));
    ASSERT_EQ(OMU_R_SUCCESS, parse(w.b));
    std::vector<std::string> s = section(DNS_SECTION_ANSWER);
    ASSERT_EQ(size_t(n + 1), s.size());
    EXPECT_EQ("h7.example 1 1 30 2", s[7]);
    EXPECT_EQ("h7.example 1 16 60 1", s[8]);
    EXPECT_EQ("h49.example 1 1 60 2", s[n]);

    Wire d;
    d.header(1, 0x8000, 0, n + 1, 0, 0);
    d.rr("zone.example.", T_SOA, IN, 60, soa_rdata());
    for (int i = 0; i < n - 1; i++) d.rr("h" + std::to_string(i) + ".example.", T_A, IN, 60, a_rdata(i));
    d.rr("Zone.Example.", T_SOA, IN, 60, soa_rdata());
    dns_message_reset(msg, DNS_MESSAGE_INTENTPARSE);
    EXPECT_EQ(DNS_R_FORMERR, parse(d.b));
}

TEST_F(MessageTest, SpecialRecordsGoToTheirSlots) {
    Wire w;
    w.header(1, 0x0002, 1, 1, 0, 2);  // header rcode 2
    w.question("a.example.", T_A, IN);
    w.rr(".", T_OPT, 1232, 0x01008000, {0, 10, 0, 2, 0xab, 0xcd});  // ext rcode 1, DO
    w.rr("a.example.", T_A, IN, 1, a_rdata(1));
    w.rr("key.example.", T_TSIG, ANY, 0, tsig_rdata(0));
    ASSERT_EQ(OMU_R_SUCCESS, parse(w.b));
    EXPECT_EQ(18, msg->rcode);
    ASSERT_NE(nullptr, dns_message_getopt(msg));
    EXPECT_EQ(1232, dns_message_getopt(msg)->rdclass);
    EXPECT_TRUE(section(DNS_SECTION_ANSWER).empty());
    EXPECT_EQ(1u, section(DNS_SECTION_ADDITIONAL).size());
    dns_name_t *owner = nullptr;
    ASSERT_NE(nullptr, dns_message_gettsig(msg, &owner));
    ASSERT_NE(nullptr, owner);
    EXPECT_NE(0u, owner->attributes & DNS_NAMEATTR_NOCOMPRESS);
    size_t tsigstart = w.b.size() - (wirename("key.example.").size() + 10 + tsig_rdata(0).size());
    EXPECT_EQ(int(tsigstart), msg->sigstart);

    // The TSIG data a requester keeps, and hands to the next message.
    omu_buffer_t *qt = nullptr;
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_getquerytsig(msg, mctx, &qt));
    ASSERT_NE(nullptr, qt);
    EXPECT_EQ(tsig_rdata(0).size(), qt->used);
    dns_message_t *next = nullptr;
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &next));
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_setquerytsig(next, qt));
    ASSERT_NE(nullptr, next->querytsig);
    EXPECT_EQ(1u, dns_rdataset_count(next->querytsig));
    EXPECT_EQ(T_TSIG, next->querytsig->type);
    omu_buffer_free(&qt);
    dns_message_destroy(&next);

    // Without TSIG nothing is kept, and null installs nothing.
    dns_message_reset(msg, DNS_MESSAGE_INTENTPARSE);
    Wire plain;
    plain.header(1, 0, 0, 0, 0, 0);
    ASSERT_EQ(OMU_R_SUCCESS, parse(plain.b));
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_getquerytsig(msg, mctx, &qt));
    EXPECT_EQ(nullptr, qt);
    EXPECT_EQ(OMU_R_SUCCESS, dns_message_setquerytsig(msg, nullptr));
    EXPECT_EQ(nullptr, msg->querytsig);
}

TEST_F(MessageTest, UpdateMetaRecordsAndSigZero) {
    Wire w;
    w.header(9, 0x2800, 1, 2, 1, 1);
    w.question("example.", T_SOA, IN);
    w.rr("a.example.", T_A, ANY, 0, {});     // rrset exists
    w.rr("b.example.", T_TXT, NONE, 0, {});  // rrset does not exist
    w.rr("c.example.", T_A, ANY, 0, {});     // delete rrset
    w.rr(".", T_SIG, ANY, 0, sig0_rdata(8, 4242, "signer.example."));
    ASSERT_EQ(OMU_R_SUCCESS, parse(w.b));
    dns_rdataset_t *rds = OMU_LIST_HEAD(OMU_LIST_HEAD(msg->sections[1])->list);
    ASSERT_EQ(OMU_R_SUCCESS, dns_rdataset_first(rds));
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(rds, &rd);
    EXPECT_EQ(DNS_RDATAFLAG_UPDATE, rd.flags);
    EXPECT_EQ(ANY, rd.rdclass);
    EXPECT_EQ(0u, rd.length);
    dns_name_t *owner = nullptr;
    ASSERT_NE(nullptr, dns_message_getsig0(msg, &owner));
    EXPECT_TRUE(dns_name_equal(owner, dns_rootname));
    EXPECT_EQ(2u, section(DNS_SECTION_PREREQUISITE).size());
}

// An OPT record is the message's OPT wherever it stands, and never an update
// meta record, even with class ANY in the prerequisite section (its class is
// the payload size): the message renders and parses back the same.
TEST_F(MessageTest, OptInAnUpdateIsNeverAMetaRecord) {
    Wire w;
    w.header(9, 0x2800, 1, 2, 0, 0);
    w.question("example.", T_SOA, IN);
    w.rr("a.example.", T_A, ANY, 0, {});  // rrset exists
    w.rr(".", 41, ANY, 0, {});            // OPT, payload size 255
    ASSERT_EQ(OMU_R_SUCCESS, parse(w.b));
    dns_rdataset_t *opt = dns_message_getopt(msg);
    ASSERT_NE(nullptr, opt);
    ASSERT_EQ(OMU_R_SUCCESS, dns_rdataset_first(opt));
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(opt, &rd);
    EXPECT_EQ(0u, rd.flags & DNS_RDATAFLAG_UPDATE);
    EXPECT_EQ(ANY, opt->rdclass);
    EXPECT_EQ(1u, section(DNS_SECTION_PREREQUISITE).size());
}

TEST_F(MessageTest, AcceptedTruncationKeepsWhatCameBefore) {
    Wire w;
    w.header(1, 0x8000, 1, 3, 0, 0);
    w.question("a.example.", T_A, IN);
    w.rr("a.example.", T_A, IN, 1, a_rdata(1));
    w.rr("b.example.", T_A, IN, 1, a_rdata(2));
    w.b.resize(w.b.size() + 6);  // a third record cut short
    w.b[w.b.size() - 6] = 0;
    EXPECT_EQ(OMU_R_UNEXPECTEDEND, parse(w.b));
    dns_message_reset(msg, DNS_MESSAGE_INTENTPARSE);
    ASSERT_EQ(DNS_R_RECOVERABLE, parse(w.b, DNS_PARSEOPT_ACCEPTTRUNC | DNS_PARSEOPT_COPYRAW));
    EXPECT_EQ(2u, section(DNS_SECTION_ANSWER).size());
    EXPECT_EQ(3u, msg->counts[DNS_SECTION_ANSWER]);
    EXPECT_EQ(w.b.size(), dns_message_getrawmessage(msg)->length);
    EXPECT_NE(wire.data(), dns_message_getrawmessage(msg)->base);  // a copy
}

TEST_F(MessageTest, TrailingBytesAreIgnored) {
    Wire w;
    w.header(1, 0x8000, 0, 1, 0, 0);
    w.rr("a.example.", T_A, IN, 1, a_rdata(1));
    w.put({1, 2, 3});
    ASSERT_EQ(OMU_R_SUCCESS, parse(w.b));
    EXPECT_EQ(w.b.size(), source.current + 3);
}

// The parser reads the common query (one question, no answer or authority
// records, at most one additional) by a fast path of its own. Every query
// shape here, and the shapes it must leave to the general path, parse the
// same both ways: the same result, the same header, sections, OPT slot and
// read position, on a fresh message and on one reused after a reset.
struct ShapeCase {
    const char *what;
    bytes wire;
};

std::vector<ShapeCase> queryshapes() {
    std::vector<ShapeCase> cases;
    auto add = [&](const char *what, const Wire &w) { cases.push_back({what, w.b}); };
    auto query = [](unsigned qd, unsigned an, unsigned ns, unsigned ar) {
        Wire w;
        w.header(0x1234, 0x0100, qd, an, ns, ar);
        return w;
    };
    {
        Wire w = query(1, 0, 0, 0);
        w.question("www.example.", T_A, IN);
        add("no OPT", w);
    }
    {
        Wire w = query(1, 0, 0, 1);
        w.question("www.example.", T_A, IN);
        w.rr(".", T_OPT, 1232, 0, {});
        add("empty OPT", w);
    }
    {
        Wire w = query(1, 0, 0, 1);
        w.question("WwW.Example.", T_AAAA, CH);
        w.rr(".", T_OPT, 4096, 0x01008000, {});  // extended rcode bits, DO
        add("OPT with extended rcode and DO, other case and class", w);
    }
    {
        Wire w = query(1, 0, 0, 1);
        w.question("www.example.", T_A, IN);
        w.rr(".", T_OPT, 1232, 0, {0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8});
        add("OPT with a cookie option", w);
    }
    {
        Wire w = query(1, 0, 0, 1);
        w.question("www.example.", T_A, IN);
        w.rr(".", T_OPT, 1232, 0, {});
        w.put({9, 9, 9});
        add("trailing bytes after the OPT", w);
    }
    {
        Wire w = query(1, 0, 0, 0);
        w.question("www.example.", T_A, IN);
        w.put({0});
        add("a trailing byte after the question, no OPT", w);
    }
    {
        Wire w = query(1, 0, 0, 1);
        w.question("www.example.", T_A, IN);
        w.rr(".", T_OPT, 1232, 0, {0, 10, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8});
        add("OPT whose option runs past its data", w);
    }
    {
        Wire w = query(1, 0, 0, 1);
        w.question("www.example.", T_A, IN);
        w.rr(".", T_OPT, 1232, 0, {0, 10, 0, 2, 1, 2});
        w.put({9});
        add("trailing byte after an OPT with options", w);
    }
    {
        Wire w = query(1, 0, 0, 1);
        w.question(".", T_NS, IN);
        w.rr(".", T_OPT, 1232, 0, {});
        add("the root as the question", w);
    }
    {
        // The label lengths and name lengths at their bounds: a label of 63
        // bytes and a name of 255 are taken, one byte more of either is not.
        const std::string l63(63, 'a'), l61(61, 'b'), l62(62, 'c');
        const struct {
            std::string name;
            const char *what[2];  // without and with an OPT record
        } bounds[] = {
            {l63 + ".example.", {"a label of 63 bytes", "a label of 63 bytes, OPT"}},
            {"www." + std::string(64, 'x') + ".",
             {"a label of 64 bytes after the first", "a label of 64 bytes after the first, OPT"}},
            {l63 + "." + l63 + "." + l63 + "." + l61 + ".",
             {"a name of 255 bytes", "a name of 255 bytes, OPT"}},
            {l63 + "." + l63 + "." + l63 + "." + l62 + ".",
             {"a name of 256 bytes", "a name of 256 bytes, OPT"}},
        };
        for (const auto &bound : bounds) {
            for (unsigned ar = 0; ar < 2; ar++) {
                Wire w = query(1, 0, 0, ar);
                w.question(bound.name, T_A, IN);
                if (ar != 0) w.rr(".", T_OPT, 1232, 0, {0, 10, 0, 2, 1, 2});
                add(bound.what[ar], w);
            }
        }
    }
    {
        Wire w = query(1, 0, 0, 0);
        w.put({1, 'a'});  // the name's labels stop at the message's end
        add("question name without its root label at the end", w);
    }
    {
        Wire w = query(1, 0, 0, 0);
        w.u16(0xc004);  // a pointer back into the header, at a zero byte: the root
        w.u16(T_NS);
        w.u16(IN);
        add("question name compressed into the header", w);
    }
    {
        Wire w = query(1, 0, 0, 1);
        w.u8(3);
        w.put({'w', 'w', 'w'});
        w.u16(0xc00c);  // a pointer to the name itself
        w.u16(T_A);
        w.u16(IN);
        w.rr(".", T_OPT, 1232, 0, {});
        add("question name pointing at itself", w);
    }
    {
        Wire w = query(1, 0, 0, 1);
        w.question("www.example.", T_A, IN);
        w.u16(0xc00c);  // OPT owner compressed to the question's name
        w.rrtail(T_OPT, 1232, 0, {});
        add("OPT owner not the root", w);
    }
    {
        Wire w = query(1, 0, 0, 1);
        w.question("www.example.", T_A, IN);
        w.u16(0xc011);  // OPT owner compressed to the question's root label
        w.rrtail(T_OPT, 1232, 0, {});
        add("OPT owner the root through a pointer", w);
    }
    {
        Wire w = query(1, 0, 0, 1);
        w.question("www.example.", T_A, IN);
        w.rr("www.example.", T_A, IN, 60, a_rdata(1));
        add("an address as the additional record", w);
    }
    {
        Wire w = query(1, 0, 0, 1);
        w.question("www.example.", T_A, IN);
        w.rr(".", T_TSIG, ANY, 0, tsig_rdata(0));
        add("a TSIG as the additional record", w);
    }
    {
        Wire w = query(1, 0, 0, 1);
        w.question("www.example.", T_A, IN);
        w.rr(".", T_OPT, 1232, 0, {});
        w.b.resize(w.b.size() - 3);
        add("OPT cut short in its fixed part", w);
    }
    {
        Wire w = query(1, 0, 0, 1);
        w.question("www.example.", T_A, IN);
        w.rr(".", T_OPT, 1232, 0, {0, 10, 0, 2, 1, 2});
        w.b.resize(w.b.size() - 1);
        add("OPT cut short in its data", w);
    }
    {
        Wire w = query(1, 0, 0, 1);
        w.question("www.example.", T_A, IN);
        add("an additional record counted but missing", w);
    }
    {
        Wire w = query(1, 0, 0, 0);
        w.question("www.example.", T_A, IN);
        w.b.resize(w.b.size() - 2);
        add("question without its class", w);
    }
    {
        Wire w = query(1, 0, 0, 0);
        w.put({3, 'w', 'w'});
        add("question name cut short", w);
    }
    {
        Wire w = query(1, 0, 0, 0);
        w.put({0x40, 'x', 0});
        w.u16(T_A);
        w.u16(IN);
        add("question name with a bad label type", w);
    }
    {
        Wire w = query(1, 0, 0, 0);
        w.question("www.example.", 0, IN);
        add("question of type 0", w);
    }
    {
        Wire w = query(1, 0, 0, 2);
        w.question("www.example.", T_A, IN);
        w.rr(".", T_OPT, 1232, 0, {});
        w.rr(".", T_OPT, 512, 0, {});
        add("two OPT records", w);
    }
    {
        Wire w = query(2, 0, 0, 1);
        w.question("www.example.", T_A, IN);
        w.question("www.example.", T_AAAA, IN);
        w.rr(".", T_OPT, 1232, 0, {});
        add("two questions", w);
    }
    {
        Wire w = query(1, 1, 0, 1);
        w.question("www.example.", T_A, IN);
        w.rr("www.example.", T_A, IN, 60, a_rdata(1));
        w.rr(".", T_OPT, 1232, 0, {});
        add("an answer record", w);
    }
    {
        Wire w = query(1, 0, 1, 0);
        w.question("www.example.", T_A, IN);
        w.rr("example.", T_SOA, IN, 60, soa_rdata());
        add("an authority record", w);
    }
    {
        Wire w;
        w.header(7, 0x2800, 1, 0, 0, 1);  // update
        w.question("example.", T_SOA, IN);
        w.rr(".", T_OPT, 1232, 0, {});
        add("an update of the same shape", w);
    }
    {
        Wire w = query(0, 0, 0, 1);
        w.rr(".", T_OPT, 1232, 0, {});
        add("no question", w);
    }
    return cases;
}

// Everything a parse leaves that a caller can see.
std::string parsedstate(const dns_message_t *m, const omu_buffer_t &src, omu_result_t r) {
    std::ostringstream o;
    o << dns_result_totext(r) << " id " << m->id << " flags " << m->flags << " opcode "
      << m->opcode << " rcode " << m->rcode << " class " << m->rdclass << " state " << m->state
      << " header " << m->header_ok << " question " << m->question_ok << " at " << src.current
      << "/" << src.active;
    for (int s = 0; s < DNS_SECTION_MAX; s++) o << " count" << s << " " << m->counts[s];
    auto rdsdump = [&](dns_rdataset_t *rds) {
        o << " [" << rds->rdclass << " " << rds->type << " " << rds->covers << " " << rds->ttl
          << " " << rds->trust << " " << rds->attributes;
        if ((rds->attributes & DNS_RDATASETATTR_QUESTION) == 0) {
            for (omu_result_t it = dns_rdataset_first(rds); it == OMU_R_SUCCESS;
                 it = dns_rdataset_next(rds)) {
                dns_rdata_t rd = DNS_RDATA_INIT;
                dns_rdataset_current(rds, &rd);
                o << " " << rd.rdclass << "/" << rd.type << "/" << rd.flags << ":"
                  << hexof(bytes(rd.data, rd.data + rd.length));
            }
        }
        o << "]";
    };
    for (int s = 0; s < DNS_SECTION_MAX; s++) {
        o << "\nsection " << s << ":";
        for (dns_name_t *n = OMU_LIST_HEAD(m->sections[s]); n != nullptr;
             n = OMU_LIST_NEXT(n, link)) {
            char nb[DNS_NAME_FORMATSIZE];
            dns_name_format(n, nb, sizeof(nb));
            o << " " << nb << "/" << n->attributes << "/" << n->length << "/" << n->labels;
            // The label offsets, which the name's own reads go by.
            if (n->offsets != nullptr)
                for (unsigned l = 0; l < n->labels; l++)
                    o << (l == 0 ? ":" : ",") << int(n->offsets[l]);
            for (dns_rdataset_t *rds = OMU_LIST_HEAD(n->list); rds != nullptr;
                 rds = OMU_LIST_NEXT(rds, link))
                rdsdump(rds);
        }
    }
    o << "\nopt:";
    if (m->opt != nullptr) rdsdump(m->opt);
    o << "\ntsig: " << (m->tsig != nullptr) << " sigstart " << m->sigstart;
    return o.str();
}

TEST_F(MessageTest, CommonQueriesParseTheSameByTheFastAndTheGeneralPath) {
    Wire before;  // parsed first into the reused messages
    before.header(9, 0x8180, 1, 1, 0, 1);
    before.question("other.example.", T_TXT, IN);
    before.rr("other.example.", T_TXT, IN, 5, {1, 'x'});
    before.rr(".", T_OPT, 512, 0, {0, 10, 0, 2, 1, 2});
    // One whose answer section is large enough for the parser's index,
    // which the reused message then keeps.
    Wire indexed;
    indexed.header(9, 0x8180, 1, 12, 0, 0);
    indexed.question("other.example.", T_A, IN);
    for (int i = 0; i < 12; i++)
        indexed.rr("h" + std::to_string(i) + ".example.", T_A, IN, 5, a_rdata(i));
    const unsigned optionsets[] = {0, DNS_PARSEOPT_LENIENT, DNS_PARSEOPT_ACCEPTTRUNC,
                                   DNS_PARSEOPT_KEEPORDER};
    for (const ShapeCase &c : queryshapes()) {
        for (unsigned options : optionsets) {
            for (int reused = 0; reused < 3; reused++) {
                SCOPED_TRACE(std::string(c.what) + " options " + std::to_string(options) +
                             (reused == 0   ? " fresh"
                              : reused == 1 ? " reused"
                                            : " reused after an indexed parse"));
                std::string state[2];
                for (int general = 0; general < 2; general++) {
                    dns_message_t *m = nullptr;
                    ASSERT_EQ(OMU_R_SUCCESS,
                              dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &m));
                    dns__message_setgeneralparse(m, general != 0);
                    bytes w = reused == 2 ? indexed.b : before.b;
                    omu_buffer_t src;
                    if (reused != 0) {
                        omu__buffer_init(&src, w.data(), static_cast<unsigned>(w.size()));
                        omu__buffer_add(&src, static_cast<unsigned>(w.size()));
                        ASSERT_EQ(OMU_R_SUCCESS, dns_message_parse(m, &src, 0));
                        ASSERT_EQ(reused == 2, m->index != nullptr);
                        dns_message_reset(m, DNS_MESSAGE_INTENTPARSE);
                    }
                    w = c.wire;
                    omu__buffer_init(&src, w.data(), static_cast<unsigned>(w.size()));
                    omu__buffer_add(&src, static_cast<unsigned>(w.size()));
                    omu_result_t r = dns_message_parse(m, &src, options);
                    state[general] = parsedstate(m, src, r);
                    dns_message_destroy(&m);
                }
                EXPECT_EQ(state[1], state[0]);
            }
        }
    }
}

// The fast path is the one taken: a plain query takes neither a name nor
// an rdataset from the pools, and its reply renders as the general path's.
TEST_F(MessageTest, PlainQueryTakesNothingFromThePools) {
    Wire w;
    w.header(1, 0x0100, 1, 0, 0, 1);
    w.question("www.example.", T_A, IN);
    w.rr(".", T_OPT, 1232, 0x8000, {});
    ASSERT_EQ(OMU_R_SUCCESS, parse(w.b));
    EXPECT_EQ(0u, omu_mempool_getallocated(msg->namepool));
    EXPECT_EQ(0u, omu_mempool_getallocated(msg->rdspool));
    EXPECT_EQ(&msg->qname_store, OMU_LIST_HEAD(msg->sections[DNS_SECTION_QUESTION]));
    EXPECT_EQ(&msg->opt_store, msg->opt);
    EXPECT_EQ(0u, blocks(msg->rdatalists));
    EXPECT_EQ(0u, blocks(msg->rdatas));
}

// The number of mutations each parse comparison runs:
// TARN_PARSE_DIFF_ROUNDS sets it (a long run by hand); the default keeps the
// suite quick.
unsigned long parsediffrounds() {
    const char *e = std::getenv("TARN_PARSE_DIFF_ROUNDS");
    return e != nullptr ? std::strtoul(e, nullptr, 10) : 20000;
}

// The parse options each comparison parses every case under.
const unsigned kParseOptionSets[4] = {0, DNS_PARSEOPT_LENIENT, DNS_PARSEOPT_ACCEPTTRUNC,
                                      DNS_PARSEOPT_KEEPORDER};

// A fixed pseudo-random sequence (xorshift) for the mutations.
struct Xorshift {
    std::uint64_t x;
    std::uint64_t operator()() {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    }
};

// Random mutations of the common queries, each parsed by both paths into
// a message of its own that is reset and reused for the next input (so a
// failed parse's leftovers would show in the next one): same result, same
// message. TARN_PARSE_DIFF_ROUNDS sets the number of mutations (a long run
// by hand); the default keeps the suite quick.
TEST_F(MessageTest, MutatedQueriesParseTheSameByBothPaths) {
    const unsigned long rounds = parsediffrounds();
    std::vector<ShapeCase> seeds = queryshapes();
    dns_message_t *m[2] = {nullptr, nullptr};
    for (int general = 0; general < 2; general++) {
        ASSERT_EQ(OMU_R_SUCCESS, dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &m[general]));
        dns__message_setgeneralparse(m[general], general != 0);
    }
    const unsigned (&optionsets)[4] = kParseOptionSets;
    Xorshift next{0x9e3779b97f4a7c15ULL};  // fixed: a failure is replayable
    unsigned long fast_ok = 0, differing = 0;
    for (unsigned long round = 0; round < rounds && differing < 5; round++) {
        bytes w = seeds[next() % seeds.size()].wire;
        unsigned edits = 1 + next() % 4;
        for (unsigned e = 0; e < edits; e++) {
            std::uint64_t v = next();
            size_t at = w.empty() ? 0 : (v >> 8) % w.size();
            switch (v % 6) {
                case 0:  // a random byte
                    if (!w.empty()) w[at] = static_cast<unsigned char>(v >> 40);
                    break;
                case 1:  // a flipped bit
                    if (!w.empty()) w[at] ^= static_cast<unsigned char>(1u << ((v >> 40) % 8));
                    break;
                case 2:  // cut short
                    w.resize(at);
                    break;
                case 3:  // a byte inserted
                    w.insert(w.begin() + static_cast<long>(at), static_cast<unsigned char>(v >> 40));
                    break;
                case 4:  // a header count from 0 to 2
                    if (w.size() >= 12) {
                        size_t c = 4 + 2 * ((v >> 40) % 4);
                        w[c] = 0;
                        w[c + 1] = static_cast<unsigned char>((v >> 48) % 3);
                    }
                    break;
                default:  // an interesting word: a pointer, OPT, TSIG, SIG, type 0
                    if (w.size() >= 2) {
                        static const unsigned short words[] = {0xc000, 0xc00c, 0xc011, 41,
                                                               250,    24,     0,      0x2800};
                        unsigned short word = words[(v >> 40) % 8];
                        size_t a = at >= w.size() - 1 ? w.size() - 2 : at;
                        w[a] = static_cast<unsigned char>(word >> 8);
                        w[a + 1] = static_cast<unsigned char>(word);
                    }
                    break;
            }
        }
        unsigned options = optionsets[next() % 4];
        std::string state[2];
        for (int general = 0; general < 2; general++) {
            bytes copy = w;
            omu_buffer_t src;
            omu__buffer_init(&src, copy.data(), static_cast<unsigned>(copy.size()));
            omu__buffer_add(&src, static_cast<unsigned>(copy.size()));
            omu_result_t r = dns_message_parse(m[general], &src, options);
            state[general] = parsedstate(m[general], src, r);
            if (general == 0 && r == OMU_R_SUCCESS && m[0]->counts[DNS_SECTION_QUESTION] == 1 &&
                m[0]->counts[DNS_SECTION_ANSWER] == 0 && m[0]->counts[DNS_SECTION_AUTHORITY] == 0)
                fast_ok++;
            dns_message_reset(m[general], DNS_MESSAGE_INTENTPARSE);
        }
        if (state[0] != state[1]) {
            differing++;
            ADD_FAILURE() << "round " << round << " options " << options << " wire "
                          << hexof(w) << "\nfast:    " << state[0] << "\ngeneral: " << state[1];
        }
    }
    // The mutations must keep reaching the fast path's successes, or the
    // comparison says nothing about it.
    EXPECT_GT(fast_ok, rounds / 20);
    for (dns_message_t *&mm : m) dns_message_destroy(&mm);
}

// Responses whose records repeat their owner as the same compression
// pointer, the shape the parser reads without the owner's name: each
// seed puts a pointer owner somewhere it must not be taken for the last
// record's (another section, OPT, TSIG or SIG(0) records, kept order, an
// update, a repeated singleton, an owner that names the root).
std::vector<ShapeCase> repeatedowners() {
    std::vector<ShapeCase> cases;
    auto add = [&](const char *what, const Wire &w) { cases.push_back({what, w.b}); };
    auto ptr = [](Wire &w, unsigned at) { w.u16(0xc000 | at); };
    {
        // The typical response: three answers, two servers, their glue.
        Wire w;
        w.header(7, 0x8580, 1, 3, 2, 3);
        w.question("www.example.com.", T_A, IN);
        for (unsigned i = 0; i < 3; i++) {
            ptr(w, 12);
            w.rrtail(T_A, IN, 300 - i, a_rdata(i));
        }
        size_t ns[2];
        for (unsigned i = 0; i < 2; i++) {
            ptr(w, 16);
            Wire rd;
            rd.u8(3);
            rd.put({'n', 's', static_cast<uint8_t>('1' + i)});
            rd.u16(0xc010);
            ns[i] = w.b.size() + 10;
            w.rrtail(T_NS, IN, 3600, rd.b);
        }
        for (unsigned i = 0; i < 2; i++) {
            ptr(w, static_cast<unsigned>(ns[i]));
            w.rrtail(T_A, IN, 3600, a_rdata(10 + i));
        }
        w.rr(".", T_OPT, 1232, 0x8000, {0, 10, 0, 2, 1, 2});
        add("typical response", w);
    }
    {
        Wire w;
        w.header(7, 0x8400, 1, 4, 1, 1);
        w.question("a.example.", T_A, IN);
        ptr(w, 12);
        w.rrtail(T_A, IN, 5, a_rdata(1));
        w.rr("b.example.", T_TXT, IN, 5, {1, 'x'});
        ptr(w, 12);
        w.rrtail(T_A, IN, 4, a_rdata(2));
        ptr(w, 12);
        w.rrtail(T_AAAA, IN, 4, bytes(16, 1));
        ptr(w, 12);  // the same pointer in the next section
        w.rrtail(T_NS, IN, 5, wirename("ns.example."));
        ptr(w, 12);
        w.rrtail(T_A, IN, 5, a_rdata(3));
        add("owners apart and in other sections", w);
    }
    {
        Wire w;
        w.header(7, 0x8400, 1, 1, 0, 0);
        w.question("a.example.", T_CNAME, IN);
        w.b[7] = 3;  // three answers
        for (unsigned i = 0; i < 3; i++) {
            ptr(w, 12);
            w.rrtail(T_CNAME, IN, 5, wirename(i == 0 ? "b.example." : "c.example."));
        }
        add("a singleton repeated", w);
    }
    {
        // Owners that name the root, as an OPT owner may.
        Wire w;
        w.header(7, 0x8400, 1, 0, 0, 4);
        w.question(".", T_NS, IN);
        ptr(w, 12);
        w.rrtail(T_A, IN, 5, a_rdata(1));
        ptr(w, 12);
        w.rrtail(T_OPT, 1232, 0, {});
        ptr(w, 12);
        w.rrtail(T_A, IN, 5, a_rdata(2));
        ptr(w, 12);
        w.rrtail(T_TSIG, ANY, 0, tsig_rdata(0));
        add("root owners around OPT and TSIG", w);
    }
    {
        Wire w;
        w.header(7, 0x8400, 1, 0, 0, 2);
        w.question("key.example.", T_A, IN);
        ptr(w, 12);
        w.rrtail(T_A, IN, 5, a_rdata(1));
        ptr(w, 12);
        w.rrtail(T_TSIG, ANY, 0, tsig_rdata(0));
        add("TSIG after its owner's record", w);
    }
    {
        Wire w;
        w.header(7, 0x0000, 1, 0, 0, 2);
        w.question("key.example.", T_A, IN);
        ptr(w, 12);
        w.rrtail(T_A, IN, 5, a_rdata(1));
        ptr(w, 12);
        w.rrtail(T_SIG, ANY, 0, sig0_rdata(8, 1, "key.example."));
        add("SIG(0) after its owner's record", w);
    }
    {
        // A question name that goes on in the header (pointer to offset 5:
        // the bytes 01 00 01 00 00 there read as two empty labels and the
        // root), and answers pointing at it.
        Wire w;
        w.header(7, 0x8400, 1, 1, 0, 0);
        w.put({1, 'a', 0xc0, 5});
        w.u16(T_A);
        w.u16(IN);
        for (unsigned i = 0; i < 2; i++) {
            ptr(w, 12);
            w.rrtail(T_A, IN, 5, a_rdata(i));
        }
        w.b[7] = 2;
        add("a question name continued in the header", w);
    }
    {
        Wire w;
        w.header(7, 0x2800, 1, 0, 0, 0);  // an update
        w.question("example.", T_SOA, IN);
        w.b[9] = 3;  // three updates
        ptr(w, 12);
        w.rrtail(T_A, IN, 5, a_rdata(1));
        ptr(w, 12);
        w.rrtail(T_A, ANY, 0, {});
        ptr(w, 12);
        w.rrtail(T_A, IN, 5, a_rdata(1));
        add("an update", w);
    }
    return cases;
}

// One to three edits of a message's bytes for the parse comparisons below
// (`edits` of them, each drawn from `next`): a random byte, a cut, a byte
// inserted, or one of `words` written in place.
template <class Next>
void mutatewire(bytes &w, Next &next, unsigned edits, const unsigned short (&words)[8]) {
    for (unsigned e = 0; e < edits; e++) {
        std::uint64_t v = next();
        size_t at = w.empty() ? 0 : (v >> 8) % w.size();
        switch (v % 4) {
            case 0:  // a random byte
                if (!w.empty()) w[at] = static_cast<unsigned char>(v >> 40);
                break;
            case 1:  // cut short
                w.resize(at);
                break;
            case 2:  // a byte inserted
                w.insert(w.begin() + static_cast<long>(at), static_cast<unsigned char>(v >> 40));
                break;
            default:
                if (w.size() >= 2) {
                    unsigned short word = words[(v >> 40) % 8];
                    size_t a = at >= w.size() - 1 ? w.size() - 2 : at;
                    w[a] = static_cast<unsigned char>(word >> 8);
                    w[a + 1] = static_cast<unsigned char>(word);
                }
                break;
        }
    }
}

// Every owner's label offsets, section by section, which the state of a
// parse leaves out.
std::string owneroffsets(dns_message_t *mm) {
    std::string s;
    for (int sec = 0; sec < DNS_SECTION_MAX; sec++) {
        for (dns_name_t *n = OMU_LIST_HEAD(mm->sections[sec]); n != nullptr;
             n = OMU_LIST_NEXT(n, link)) {
            s += " offsets";
            for (unsigned int l = 0; l < n->labels && n->offsets != nullptr; l++)
                s += " " + std::to_string(n->offsets[l]);
        }
    }
    return s;
}

// A record whose owner is the same pointer as the last record's is given
// that record's owner without the name being read, and an owner pointing
// at the question's name spelt out after the header is copied from that
// name. Parsed so and the general way (which reads every owner), the seeds
// above and mutations of them leave the same messages behind: the same
// sections, owners (with their label offsets), sets and records, the same
// slots and verdicts.
TEST_F(MessageTest, RepeatedPointerOwnersParseAsWhenRead) {
    const unsigned long rounds = parsediffrounds();
    std::vector<ShapeCase> seeds = repeatedowners();
    dns_message_t *m[2] = {nullptr, nullptr};
    for (int general = 0; general < 2; general++) {
        ASSERT_EQ(OMU_R_SUCCESS, dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &m[general]));
        dns__message_setgeneralparse(m[general], general != 0);
    }
    const unsigned (&optionsets)[4] = kParseOptionSets;
    Xorshift next{0x2545f4914f6cdd1dULL};  // fixed: a failure is replayable
    // The owners of the slots and every owner's label offsets too, which
    // the state of a parse leaves out.
    auto slots = [](dns_message_t *mm) {
        std::string s = owneroffsets(mm);
        for (dns_name_t *n : {mm->tsigname, mm->sig0name}) {
            if (n == nullptr) {
                s += " none";
                continue;
            }
            char nb[DNS_NAME_FORMATSIZE];
            dns_name_format(n, nb, sizeof(nb));
            s += std::string(" ") + nb + (OMU_LINK_LINKED(n, link) ? " in a section" : " alone");
        }
        return s;
    };
    unsigned long shortcut = 0, differing = 0;
    for (unsigned long round = 0; round < rounds && differing < 5; round++) {
        bytes w = seeds[round < seeds.size() * 4 ? round / 4 : next() % seeds.size()].wire;
        unsigned edits = round < seeds.size() * 4 ? 0 : 1 + next() % 3;
        // An interesting word: a pointer, OPT, TSIG, SIG, type 0.
        static const unsigned short words[] = {0xc000, 0xc00c, 0xc010, 41, 250, 24, 0, 0xc00d};
        mutatewire(w, next, edits, words);
        unsigned options = round < seeds.size() * 4 ? optionsets[round % 4] : optionsets[next() % 4];
        std::string state[2];
        unsigned scratch[2];
        for (int general = 0; general < 2; general++) {
            bytes copy = w;
            omu_buffer_t src;
            omu__buffer_init(&src, copy.data(), static_cast<unsigned>(copy.size()));
            omu__buffer_add(&src, static_cast<unsigned>(copy.size()));
            omu_result_t r = dns_message_parse(m[general], &src, options);
            state[general] = parsedstate(m[general], src, r) + slots(m[general]);
            scratch[general] = dns__message_currentbuffer(m[general])->used;
            dns_message_reset(m[general], DNS_MESSAGE_INTENTPARSE);
        }
        // An owner not read leaves no copy in the scratch space.
        if (scratch[0] < scratch[1]) shortcut++;
        if (state[0] != state[1]) {
            differing++;
            ADD_FAILURE() << "round " << round << " options " << options << " wire "
                          << hexof(w) << "\nshort cut: " << state[0] << "\ngeneral:   " << state[1];
        }
    }
    // The mutations must keep reaching the short cut, or the comparison
    // says nothing about it.
    EXPECT_GT(shortcut, rounds / 10);
    for (dns_message_t *&mm : m) dns_message_destroy(&mm);
}

// Responses whose names point at names read before them, the shape the
// parser copies from its memo of names read: owners at every label of the
// question and inside one, record data names spelt in part and pointing
// back, names pointing at those, chains of such names, names that fill the
// scratch space or grow too long through their pointer, data left over or
// cut short after a name, pointers forward and at themselves, and types and
// classes the copy must leave to the record reader.
std::vector<ShapeCase> pointednames() {
    constexpr uint16_t T_PTR = 12;
    std::vector<ShapeCase> cases;
    auto add = [&](const char *what, const Wire &w) { cases.push_back({what, w.b}); };
    auto ptr = [](Wire &w, unsigned at) { w.u16(0xc000 | at); };
    // A name: labels spelt out, then a pointer to `at` (or the root if 0).
    auto partname = [](std::initializer_list<const char *> labels, unsigned at) {
        Wire n;
        for (const char *l : labels) {
            n.u8(static_cast<unsigned>(std::strlen(l)));
            n.put(bytes(l, l + std::strlen(l)));
        }
        if (at != 0)
            n.u16(0xc000 | at);
        else
            n.u8(0);
        return n.b;
    };
    {
        // WwW.Example.COM. at 12: its labels start at 12, 16, 24 and the
        // root at 28; 13 and 17 lie inside labels.
        Wire w;
        w.header(7, 0x8580, 1, 7, 0, 0);
        w.question("WwW.Example.COM.", T_A, IN);
        for (unsigned at : {12u, 16u, 24u, 28u}) {
            ptr(w, at);
            w.rrtail(T_A, IN, 300, a_rdata(at));
        }
        const size_t alias = w.b.size() + 2 + 10;
        ptr(w, 16);
        w.rrtail(T_CNAME, IN, 60, partname({"alias", "x"}, 16));
        ptr(w, static_cast<unsigned>(alias));  // alias.x.example.com
        w.rrtail(T_A, IN, 60, a_rdata(1));
        ptr(w, static_cast<unsigned>(alias + 6));  // x.example.com
        w.rrtail(T_AAAA, IN, 60, bytes(16, 7));
        add("owners at the question's labels and a name's", w);
    }
    {
        Wire w;
        w.header(7, 0x8580, 1, 3, 0, 0);
        w.question("www.example.com.", T_A, IN);
        ptr(w, 13);  // inside the first label
        w.rrtail(T_A, IN, 300, a_rdata(1));
        ptr(w, 17);
        w.rrtail(T_A, IN, 300, a_rdata(2));
        ptr(w, 12);
        w.rrtail(T_A, IN, 300, a_rdata(3));
        add("owners pointing inside labels", w);
    }
    {
        // Servers each named under the one before, glue at each server and
        // at the second label of one, and a pointer at a pointer.
        Wire w;
        w.header(7, 0x8500, 1, 0, 3, 4);
        w.question("example.com.", T_NS, IN);
        size_t at[3];
        unsigned target = 12;
        for (unsigned i = 0; i < 3; i++) {
            ptr(w, 12);
            at[i] = w.b.size() + 10;
            static const char *const first[] = {"ns", "in", "deep"};
            w.rrtail(T_NS, IN, 3600, partname({first[i], "z"}, target));
            target = static_cast<unsigned>(at[i]);
        }
        for (unsigned i = 0; i < 3; i++) {
            ptr(w, static_cast<unsigned>(at[2 - i]));
            w.rrtail(T_A, IN, 3600, a_rdata(i));
        }
        ptr(w, static_cast<unsigned>(at[1] + 3));  // z.ns.z.example.com
        w.rrtail(T_AAAA, IN, 3600, bytes(16, 1));
        w.b[11] = 4;
        add("a chain of servers and their glue", w);
    }
    {
        Wire w;
        w.header(7, 0x8500, 1, 0, 2, 2);
        w.question("Example.COM.", T_NS, IN);
        size_t at[2];
        for (unsigned i = 0; i < 2; i++) {
            ptr(w, 12);
            at[i] = w.b.size() + 10;
            w.rrtail(T_NS, IN, 3600, partname({i == 0 ? "NS1" : "ns2"}, 12));
        }
        for (unsigned i = 0; i < 2; i++) {
            ptr(w, static_cast<unsigned>(at[i]));
            w.rrtail(T_A, IN, 3600, a_rdata(i));
        }
        w.rr(".", T_OPT, 1232, 0x8000, {0, 10, 0, 2, 1, 2});
        w.b[11] = 3;
        add("servers in other capitals", w);
    }
    {
        // A question of 192 bytes: each owner at it copies 192 bytes, so
        // the third no longer fits the first scratch buffer; the record
        // data names then grow to 200 bytes and more.
        std::string l(63, 'q');
        std::string big = l + "." + l + "." + l + ".";
        Wire w;
        w.header(7, 0x8580, 1, 6, 0, 0);
        w.question(big, T_A, IN);
        for (unsigned i = 0; i < 3; i++) {
            ptr(w, 12);
            w.rrtail(i == 1 ? T_TXT : T_A, IN, 300, i == 1 ? bytes{1, 'x'} : a_rdata(i));
        }
        const size_t cname = w.b.size() + 2 + 10;
        ptr(w, 12 + 64);
        w.rrtail(T_CNAME, IN, 60, partname({"abcdefg"}, 12));
        ptr(w, static_cast<unsigned>(cname));
        w.rrtail(T_PTR, IN, 60, partname({"p"}, static_cast<unsigned>(cname)));
        ptr(w, static_cast<unsigned>(cname));
        w.rrtail(T_A, IN, 60, a_rdata(9));
        add("names that fill the scratch space", w);
    }
    {
        // 253 bytes spelt out: a label of one letter more through a pointer
        // fits, of two does not; as an owner and as record data.
        std::string l(62, 'm');
        std::string big = l + "." + l + "." + l + "." + l + ".";
        for (const char *label : {"a", "ab", "abc"}) {
            Wire w;
            w.header(7, 0x8580, 1, 2, 0, 0);
            w.question(big, T_A, IN);
            w.put(partname({label}, 12));
            w.rrtail(T_A, IN, 5, a_rdata(1));
            ptr(w, 12);
            w.rrtail(T_NS, IN, 5, partname({label}, 12));
            add("names growing to the longest and past it through their pointer", w);
        }
    }
    for (unsigned fill : {189u, 190u}) {
        // A question of 129 bytes and an owner at it take 258 bytes of the
        // first scratch buffer's 512, the text data `fill` more: an owner at
        // the question's last label (65 bytes) fits exactly in what is left,
        // or misses it by one.
        std::string l(63, 'r');
        Wire w;
        w.header(7, 0x8580, 1, 2, 0, 0);
        w.question(l + "." + l + ".", T_TXT, IN);
        ptr(w, 12);
        bytes text(fill, 't');
        text[0] = static_cast<uint8_t>(fill - 1);
        w.rrtail(T_TXT, IN, 5, text);
        ptr(w, 12 + 64);
        w.rrtail(T_A, IN, 5, a_rdata(1));
        add("a name that fits the scratch space exactly or misses it by one", w);
    }
    {
        // A good record first, then one whose data name is wrong.
        bytes extra = partname({"x"}, 12);
        extra.push_back(0);  // a byte after the name
        bytes cut = partname({"x"}, 12);
        cut.pop_back();  // the pointer's second byte outside the data
        const std::vector<std::pair<uint16_t, bytes>> bad = {
            {T_NS, extra},
            {T_CNAME, cut},
            {T_PTR, partname({"f"}, 400)},  // forward
            {T_PTR, partname({}, 0)},       // at itself: placed below
            {T_NS, partname({"x", "y"}, 13)},
            {T_CNAME, {}},
        };
        for (size_t i = 0; i < bad.size(); i++) {
            Wire w;
            w.header(7, 0x8580, 1, 3, 0, 0);
            w.question("www.example.com.", T_CNAME, IN);
            ptr(w, 12);
            w.rrtail(T_NS, IN, 5, partname({"a"}, 16));
            ptr(w, 16);
            bytes rd = bad[i].second;
            if (i == 3) {
                const unsigned self = static_cast<unsigned>(w.b.size() + 10);
                rd = {static_cast<uint8_t>(0xc0 | (self >> 8)), static_cast<uint8_t>(self)};
            }
            w.rrtail(bad[i].first, IN, 5, rd);
            ptr(w, 12);
            w.rrtail(T_A, IN, 5, a_rdata(1));
            add("a record data name left over, cut short, forward, at itself, bad", w);
        }
    }
    {
        // A CH address is a name; NS, A and AAAA of the class; then a record
        // of another class.
        Wire w;
        w.header(7, 0x8580, 1, 5, 0, 0);
        w.question("www.example.", T_A, CH);
        ptr(w, 12);
        w.rrtail(T_NS, CH, 5, partname({"ns"}, 16));
        ptr(w, 12);
        w.rrtail(T_A, CH, 5, partname({"host"}, 16));
        ptr(w, 12);
        w.rrtail(T_AAAA, CH, 5, bytes(16, 2));
        ptr(w, 12);
        w.rrtail(T_A, CH, 5, a_rdata(1));
        ptr(w, 16);
        w.rrtail(T_A, IN, 5, a_rdata(2));
        add("another class", w);
    }
    for (const bytes &rd : {bytes{1, 2, 3, 4, 5}, bytes{}, bytes(16, 3), bytes(15, 3)}) {
        for (uint16_t type : {T_A, T_AAAA}) {
            Wire w;
            w.header(7, 0x8580, 1, 2, 0, 0);
            w.question("www.example.", T_A, IN);
            ptr(w, 12);
            w.rrtail(T_A, IN, 5, a_rdata(7));
            ptr(w, 12);
            w.rrtail(type, IN, 5, rd);
            add("addresses of other sizes", w);
        }
    }
    {
        // The question's name spelt out in part, continued in the header:
        // not read through the memo, so nothing points into it there.
        Wire w;
        w.header(7, 0x8400, 1, 2, 0, 0);
        w.put({1, 'a', 0xc0, 5});
        w.u16(T_A);
        w.u16(IN);
        ptr(w, 12);
        w.rrtail(T_A, IN, 5, a_rdata(1));
        ptr(w, 14);
        w.rrtail(T_NS, IN, 5, partname({"b"}, 12));
        add("a question continued in the header", w);
    }
    for (const ShapeCase &c : repeatedowners()) cases.push_back(c);
    return cases;
}

// Names copied from the memo of names read before and names read through
// the message leave the same messages behind: the seeds above and
// mutations of them, parsed so and the general way into reused messages,
// give the same results, sections, owners (with their label offsets),
// sets, records and slots.
TEST_F(MessageTest, NamesPointingAtNamesReadBeforeParseAsWhenRead) {
    const unsigned long rounds = parsediffrounds();
    std::vector<ShapeCase> seeds = pointednames();
    dns_message_t *m[2] = {nullptr, nullptr};
    for (int general = 0; general < 2; general++) {
        ASSERT_EQ(OMU_R_SUCCESS, dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &m[general]));
        dns__message_setgeneralparse(m[general], general != 0);
    }
    const unsigned (&optionsets)[4] = kParseOptionSets;
    Xorshift next{0x853c49e6748fea9bULL};  // fixed: a failure is replayable
    auto offsets = [](dns_message_t *mm) {
        std::string s = owneroffsets(mm);
        for (dns_name_t *n : {mm->tsigname, mm->sig0name}) {
            if (n == nullptr) continue;
            char nb[DNS_NAME_FORMATSIZE];
            dns_name_format(n, nb, sizeof(nb));
            s += std::string(" signer ") + nb;
        }
        return s;
    };
    // Every seed as it is, under every option set, then mutations.
    const unsigned long plain = seeds.size() * 4;
    unsigned long copied = 0, seedcopies = 0, differing = 0;
    for (unsigned long round = 0; round < rounds + plain && differing < 5; round++) {
        bytes w = seeds[round < plain ? round / 4 : next() % seeds.size()].wire;
        unsigned edits = round < plain ? 0 : 1 + next() % 3;
        // A pointer at a label of the seeds' names, or inside one.
        static const unsigned short words[] = {0xc00c, 0xc010, 0xc018, 0xc01c,
                                               0xc00d, 0xc011, 0xc04c, 0xc02e};
        mutatewire(w, next, edits, words);
        unsigned options = round < plain ? optionsets[round % 4] : optionsets[next() % 4];
        std::string state[2];
        for (int general = 0; general < 2; general++) {
            bytes copy = w;
            omu_buffer_t src;
            omu__buffer_init(&src, copy.data(), static_cast<unsigned>(copy.size()));
            omu__buffer_add(&src, static_cast<unsigned>(copy.size()));
            omu_result_t r = dns_message_parse(m[general], &src, options);
            state[general] = parsedstate(m[general], src, r) + offsets(m[general]);
            if (general == 0 && m[0]->memocopies > 0) {
                copied++;
                if (round < plain) seedcopies += m[0]->memocopies;
            }
            if (general == 1) {
                EXPECT_EQ(0u, m[1]->memocopies);
            }
            dns_message_reset(m[general], DNS_MESSAGE_INTENTPARSE);
        }
        if (state[0] != state[1]) {
            differing++;
            ADD_FAILURE() << "round " << round << " options " << options << " wire "
                          << hexof(w) << "\nmemo:    " << state[0] << "\ngeneral: " << state[1];
        }
    }
    // The seeds and their mutations must keep reaching the copies, or the
    // comparison says nothing about them.
    EXPECT_GT(seedcopies, plain * 2);
    EXPECT_GT(copied, rounds / 4);
    for (dns_message_t *&mm : m) dns_message_destroy(&mm);
}

// EDNS records whose option lists the parser reads in place: a cookie, a
// client and server cookie, several options with empty ones among them,
// padding too large for the scratch space left, and lists the reader must
// refuse (a header cut short, an option running past the data, one byte
// too many), an OPT record that is not the last, a second one, one in the
// answer section, one with a name for an owner, in queries and responses.
std::vector<ShapeCase> optionlists() {
    std::vector<ShapeCase> cases;
    auto add = [&](const char *what, const Wire &w) { cases.push_back({what, w.b}); };
    const bytes cookie = {0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};
    bytes both = {0, 10, 0, 24};
    for (unsigned i = 0; i < 24; i++) both.push_back(static_cast<uint8_t>(i));
    const bytes several = {0, 12, 0, 0, 0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0, 3, 0, 0};
    bytes padding = {0, 12, 0x02, 0x54};  // 596 bytes: past the first scratch buffer
    padding.resize(600, 0);
    const bytes bad[] = {
        {0, 10, 0}, {0, 10, 0, 9, 1, 2}, {0, 10, 0, 2, 1, 2, 3}, {0, 10, 0, 0, 0, 12, 0, 1}};
    auto response = [](const bytes &rd, unsigned ar) {
        Wire w;
        w.header(7, 0x8580, 1, 1, 0, ar);
        w.question("www.example.", 1, 1);
        w.u16(0xc00c);
        w.rrtail(1, 1, 300, a_rdata(1));
        w.rr(".", T_OPT, 1232, 0x8000, rd);
        return w;
    };
    auto query = [](const bytes &rd) {
        Wire w;
        w.header(8, 0x0120, 1, 0, 0, 1);
        w.question("www.example.", 1, 1);
        w.rr(".", T_OPT, 1232, 0x8000, rd);
        return w;
    };
    for (const bytes &rd : {cookie, both, several, padding}) {
        add("a response's options", response(rd, 1));
        add("a query's options", query(rd));
    }
    for (const bytes &rd : bad) {
        add("a response's bad options", response(rd, 1));
        add("a query's bad options", query(rd));
    }
    {
        Wire w = response(cookie, 2);
        w.rr("ns.example.", 1, 1, 300, a_rdata(2));
        add("options, then a record", w);
    }
    {
        Wire w = response(cookie, 2);
        w.rr(".", T_OPT, 512, 0, several);
        add("a second OPT record", w);
    }
    {
        Wire w;
        w.header(7, 0x8580, 1, 1, 0, 0);
        w.question("www.example.", 1, 1);
        w.rr(".", T_OPT, 1232, 0, cookie);
        add("options in the answer section", w);
    }
    {
        Wire w;
        w.header(7, 0x8580, 1, 0, 0, 1);
        w.question("www.example.", 1, 1);
        w.u16(0xc00c);
        w.rrtail(T_OPT, 1232, 0, cookie);
        add("options owned by a name", w);
    }
    return cases;
}

// Option lists read in place and read by the record reader leave the same
// messages behind: the seeds above and mutations of them (option lengths
// and codes among the edits), parsed so and the general way into reused
// messages, give the same results, sections, sets, records and OPT slot.
TEST_F(MessageTest, EdnsOptionsReadInPlaceParseAsWhenRead) {
    const unsigned long rounds = parsediffrounds();
    std::vector<ShapeCase> seeds = optionlists();
    dns_message_t *m[2] = {nullptr, nullptr};
    for (int general = 0; general < 2; general++) {
        ASSERT_EQ(OMU_R_SUCCESS, dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &m[general]));
        dns__message_setgeneralparse(m[general], general != 0);
    }
    const unsigned (&optionsets)[4] = kParseOptionSets;
    Xorshift next{0x6a09e667f3bcc909ULL};  // fixed: a failure is replayable
    const unsigned long plain = seeds.size() * 4;
    unsigned long seedreads = 0, reads = 0, differing = 0;
    for (unsigned long round = 0; round < rounds + plain && differing < 5; round++) {
        bytes w = seeds[round < plain ? round / 4 : next() % seeds.size()].wire;
        unsigned edits = round < plain ? 0 : 1 + next() % 3;
        // Option and record lengths near the seeds' own, and option codes.
        static const unsigned short words[] = {0, 4, 8, 12, 24, 0x0254, 10, 41};
        mutatewire(w, next, edits, words);
        unsigned options = round < plain ? optionsets[round % 4] : optionsets[next() % 4];
        std::string state[2];
        for (int general = 0; general < 2; general++) {
            bytes copy = w;
            omu_buffer_t src;
            omu__buffer_init(&src, copy.data(), static_cast<unsigned>(copy.size()));
            omu__buffer_add(&src, static_cast<unsigned>(copy.size()));
            omu_result_t r = dns_message_parse(m[general], &src, options);
            state[general] = parsedstate(m[general], src, r);
            if (general == 0) {
                reads += m[0]->memooptions;
                if (round < plain) seedreads += m[0]->memooptions;
            } else {
                EXPECT_EQ(0u, m[1]->memooptions);
            }
            dns_message_reset(m[general], DNS_MESSAGE_INTENTPARSE);
        }
        if (state[0] != state[1]) {
            differing++;
            ADD_FAILURE() << "round " << round << " options " << options << " wire " << hexof(w)
                          << "\nin place: " << state[0] << "\ngeneral:  " << state[1];
        }
    }
    // The seeds and their mutations must keep reaching the reads in place,
    // or the comparison says nothing about them.
    EXPECT_GT(seedreads, plain / 3);
    EXPECT_GT(reads, rounds / 20);
    for (dns_message_t *&mm : m) dns_message_destroy(&mm);
}

// ---------------------------------------------------------------------------
// Rendering.

class RenderTest : public MessageTest {
   protected:
    void SetUp() override {
        MessageTest::SetUp();
        ASSERT_EQ(OMU_R_SUCCESS, dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &msg));
    }
    // Parses rendered bytes into a second message and lists a section.
    std::vector<std::string> reparse(const bytes &out, dns_section_t s,
                                     unsigned int options = DNS_PARSEOPT_KEEPORDER) {
        dns_message_t *saved = msg;
        msg = nullptr;
        omu_result_t result = parse(out, options);
        EXPECT_TRUE(result == OMU_R_SUCCESS ||
                    ((options & DNS_PARSEOPT_LENIENT) != 0 && result == DNS_R_RECOVERABLE))
            << dns_result_totext(result);
        std::vector<std::string> r = section(s);
        dns_message_destroy(&msg);
        msg = saved;
        return r;
    }
};

TEST_F(RenderTest, RenderBeginRefusesSmallAndOversizedBuffers) {
    Renderer r11(mctx, 11);
    EXPECT_EQ(OMU_R_NOSPACE, dns_message_renderbegin(msg, &r11.cctx, &r11.buf));
    Renderer big(mctx, 65536);
    EXPECT_EQ(OMU_R_NOSPACE, dns_message_renderbegin(msg, &big.cctx, &big.buf));
    EXPECT_EQ(nullptr, msg->buffer);

    Builder b{msg};
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_setopt(msg, b.opt(1232, 0, {0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8})));
    EXPECT_EQ(23u, msg->reserved);
    Renderer r20(mctx, 20);
    EXPECT_EQ(OMU_R_NOSPACE, dns_message_renderbegin(msg, &r20.cctx, &r20.buf));
    // Room for the reservation but not for the header as well.
    Renderer r30(mctx, 30);
    EXPECT_EQ(OMU_R_NOSPACE, dns_message_renderbegin(msg, &r30.cctx, &r30.buf));
    Renderer r35(mctx, 35);
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_renderbegin(msg, &r35.cctx, &r35.buf));
    EXPECT_EQ(OMU_R_SUCCESS, dns_message_rendersection(msg, DNS_SECTION_ANSWER, 0));
    EXPECT_EQ(OMU_R_SUCCESS, dns_message_renderend(msg));
    EXPECT_EQ(35u, r35.buf.used);

    Renderer ok(mctx, 512);
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_renderbegin(msg, &ok.cctx, &ok.buf));
    EXPECT_EQ(OMU_R_NOSPACE, dns_message_renderchangebuffer(msg, &big.buf));
    EXPECT_EQ(&ok.buf, msg->buffer);
    Renderer larger(mctx, 1024);
    EXPECT_EQ(OMU_R_SUCCESS, dns_message_renderchangebuffer(msg, &larger.buf));
    EXPECT_EQ(12u, larger.buf.used);
    dns_message_renderreset(msg);
}

TEST_F(RenderTest, SetOptReservesAndReplaces) {
    Builder b{msg};
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_setopt(msg, b.opt(1232, 0, {0, 8, 0, 0})));
    EXPECT_EQ(15u, msg->opt_reserved);
    EXPECT_EQ(15u, msg->reserved);
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_setopt(msg, b.opt(4096, 0, {})));
    EXPECT_EQ(11u, msg->opt_reserved);
    EXPECT_EQ(11u, msg->reserved);
    EXPECT_EQ(4096, dns_message_getopt(msg)->rdclass);

    // After render begin a reservation that does not fit fails, and the
    // rdataset goes back to the pool.
    Renderer r(mctx, 40);
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_renderbegin(msg, &r.cctx, &r.buf));
    unsigned out = omu_mempool_getallocated(msg->rdspool);
    EXPECT_EQ(OMU_R_NOSPACE, dns_message_setopt(msg, b.opt(4096, 0, bytes(20, 0))));
    EXPECT_EQ(out - 1, omu_mempool_getallocated(msg->rdspool));
    EXPECT_EQ(nullptr, dns_message_getopt(msg));
    EXPECT_EQ(0u, msg->reserved);
    dns_message_renderreset(msg);
}

// A set over a list whose `first` is not the list's own, so that setopt
// takes it the general way.
omu_result_t wrapped_first(dns_rdataset_t *rds) {
    return omu__rdatalist_first(rds);
}

// A reply's OPT record set over a list of one record, before rendering or
// with room in the render, is taken in line; every other way (a set of
// another kind, an OPT record to replace, an empty list, no room) goes the
// general way. Each must reserve the same, leave the set's cursor on its
// record, and fail alike, the set going back to the message.
TEST_F(RenderTest, SetOptAgreesWhicheverWayItGoes) {
    static dns_rdatasetmethods_t wrapped = *dns__rdatalist_methods;
    wrapped.first = wrapped_first;
    enum Way { Inline, OtherKind, Rendering, RenderingOtherKind, Replacing };
    for (const bytes &options : {bytes{}, bytes{0, 8, 0, 0}, bytes(20, 1)}) {
        for (Way way : {Inline, OtherKind, Rendering, RenderingOtherKind, Replacing}) {
            SCOPED_TRACE(testing::Message() << "options " << options.size() << " way " << way);
            dns_message_reset(msg, DNS_MESSAGE_INTENTRENDER);
            Builder b{msg};
            Renderer r(mctx);
            if (way == Rendering || way == RenderingOtherKind) {
                ASSERT_EQ(OMU_R_SUCCESS, dns_message_renderbegin(msg, &r.cctx, &r.buf));
            }
            if (way == Replacing) {
                ASSERT_EQ(OMU_R_SUCCESS, dns_message_setopt(msg, b.opt(512, 0, bytes(9, 2))));
            }
            dns_rdataset_t *opt = b.opt(1232, 0x8000, options);
            if (way == OtherKind || way == RenderingOtherKind) opt->methods = &wrapped;
            auto *list = static_cast<dns_rdatalist_t *>(opt->private1);
            ASSERT_EQ(OMU_R_SUCCESS, dns_message_setopt(msg, opt));
            EXPECT_EQ(opt, dns_message_getopt(msg));
            EXPECT_EQ(11u + options.size(), msg->opt_reserved);
            EXPECT_EQ(11u + options.size(), msg->reserved);
            EXPECT_EQ(OMU_LIST_HEAD(list->rdata), opt->private2);
            dns_rdata_t rd = DNS_RDATA_INIT;
            dns_rdataset_current(opt, &rd);
            EXPECT_EQ(options.size(), rd.length);
            if (way == Rendering || way == RenderingOtherKind) dns_message_renderreset(msg);
        }
        // No record, or no room for it (a render of the header and ten
        // bytes, less than any OPT record takes): refused the same both
        // ways, the set given back.
        for (bool empty : {true, false}) {
            for (Way way : {Inline, OtherKind}) {
                SCOPED_TRACE(testing::Message() << "options " << options.size() << " empty "
                                                << empty << " way " << way);
                dns_message_reset(msg, DNS_MESSAGE_INTENTRENDER);
                Builder b{msg};
                Renderer r(mctx, DNS_MESSAGE_HEADERLEN + 10);
                dns_rdataset_t *opt = nullptr;
                if (empty) {
                    dns_rdatalist_t *list = nullptr;
                    ASSERT_EQ(OMU_R_SUCCESS, dns_message_gettemprdatalist(msg, &list));
                    dns_rdatalist_init(list);
                    list->type = T_OPT;
                    list->rdclass = 1232;
                    ASSERT_EQ(OMU_R_SUCCESS, dns_message_gettemprdataset(msg, &opt));
                    ASSERT_EQ(OMU_R_SUCCESS, dns_rdatalist_tordataset(list, opt));
                } else {
                    ASSERT_EQ(OMU_R_SUCCESS, dns_message_renderbegin(msg, &r.cctx, &r.buf));
                    opt = b.opt(1232, 0, options);
                }
                if (way == OtherKind) opt->methods = &wrapped;
                unsigned out = omu_mempool_getallocated(msg->rdspool) - msg->rdscached;
                EXPECT_EQ(empty ? OMU_R_NOMORE : OMU_R_NOSPACE, dns_message_setopt(msg, opt));
                EXPECT_EQ(nullptr, dns_message_getopt(msg));
                EXPECT_EQ(0u, msg->opt_reserved);
                EXPECT_EQ(0u, msg->reserved);
                EXPECT_EQ(out - 1, omu_mempool_getallocated(msg->rdspool) - msg->rdscached);
                if (!empty) dns_message_renderreset(msg);
            }
        }
    }
}

// An OPT set its caller keeps from message to message, over the caller's
// own list of one record.
struct KeptOpt {
    dns_rdataset_t set;
    dns_rdatalist_t list;
    dns_rdata_t rdata;
    bytes data;
    KeptOpt() {
        dns_rdatalist_init(&list);
        list.type = T_OPT;
        dns_rdata_init(&rdata);
        rdata.type = T_OPT;
        OMU_LIST_APPEND(list.rdata, &rdata, link);
        dns_rdataset_init(&set);
        EXPECT_EQ(OMU_R_SUCCESS, dns_rdatalist_tordataset(&list, &set));
    }
    void fill(unsigned udpsize, uint32_t ttl, const bytes &options) {
        data = options;
        list.rdclass = rdata.rdclass = set.rdclass = static_cast<dns_rdataclass_t>(udpsize);
        list.ttl = set.ttl = ttl;
        rdata.data = data.empty() ? nullptr : data.data();
        rdata.length = static_cast<uint16_t>(data.size());
    }
    // Still the caller's: associated over its own list and record.
    void expect_intact() const {
        EXPECT_TRUE(DNS_RDATASET_VALID(&set));
        EXPECT_EQ(dns__rdatalist_methods, set.methods);
        EXPECT_EQ(&list, set.private1);
        EXPECT_EQ(&rdata, OMU_LIST_HEAD(list.rdata));
        EXPECT_EQ(nullptr, OMU_LIST_NEXT(&rdata, link));
    }
};

// A kept OPT set renders as the same set taken from the message would,
// request after request on one message; however the message lets go of it
// (a reset, a setopt or another kept set in its place, a failed hand-over,
// the message's end) it stays associated and the caller's, and never
// enters the message's stores: the message's pool and cache counts are
// those of the same requests without it.
TEST_F(RenderTest, AKeptOptSetRendersAsATakenOneAndIsOnlyLent) {
    struct Case {
        const char *what;
        unsigned udpsize;
        uint32_t ttl;
        bytes options;
        unsigned rcode;
    };
    const Case cases[] = {
        {"no options, DO", 1232, 0x8000, {}, 0},
        {"an option, no DO", 4096, 0, {0, 3, 0, 4, 'n', 's', '-', '1'}, 0},
        {"extended rcode", 512, 0x8000, {}, 16},
        {"no options again", 1232, 0, {}, 0},
    };
    enum Way { Reset, Replaced, ReplacedByKept };
    KeptOpt kept, other;
    // One request's answer and its OPT record, the set taken from the
    // message (lend false) or the kept one.
    auto render = [&](const Case &c, bool lend, bytes *out, unsigned *reserved) {
        dns_message_reset(msg, DNS_MESSAGE_INTENTRENDER);
        Builder b{msg};
        b.add(DNS_SECTION_ANSWER, "a.example.", 1, 1, 300, {{192, 0, 2, 1}});
        const unsigned held = omu_mempool_getallocated(msg->rdspool) - msg->rdscached;
        dns_rdataset_t *opt = lend ? &kept.set : b.opt(c.udpsize, c.ttl, c.options);
        const unsigned rcode = c.rcode;
        omu_result_t result =
            lend ? dns__message_setkeptopt(msg, opt) : dns_message_setopt(msg, opt);
        ASSERT_EQ(OMU_R_SUCCESS, result);
        EXPECT_EQ(opt, dns_message_getopt(msg));
        EXPECT_EQ(OMU_LIST_HEAD(static_cast<dns_rdatalist_t *>(opt->private1)->rdata), opt->private2);
        // The kept set is none of the message's.
        if (opt == &kept.set) {
            EXPECT_EQ(held, omu_mempool_getallocated(msg->rdspool) - msg->rdscached);
        }
        *reserved = msg->reserved;
        msg->rcode = static_cast<dns_rcode_t>(rcode);
        Renderer r(mctx);
        ASSERT_EQ(OMU_R_SUCCESS, r.all(msg));
        *out = r.out();
    };
    for (Way way : {Reset, Replaced, ReplacedByKept}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << ", way " << way);
            bytes taken, lent;
            unsigned taken_reserved = 0, lent_reserved = 0;
            ASSERT_NO_FATAL_FAILURE(render(c, false, &taken, &taken_reserved));
            kept.fill(c.udpsize, c.ttl, c.options);
            ASSERT_NO_FATAL_FAILURE(render(c, true, &lent, &lent_reserved));
            EXPECT_EQ(taken, lent);
            EXPECT_EQ(taken_reserved, lent_reserved);
            // The rcode's upper bits went into the kept set's TTL, as into a taken one's.
            EXPECT_EQ((c.ttl & 0x00ffffffU) | ((c.rcode & 0xff0U) << 20), kept.set.ttl);

            // Rendering ended; the message lets go of the set.
            const unsigned cached = msg->rdscached;
            const unsigned pooled = omu_mempool_getallocated(msg->rdspool);
            if (way == Replaced) {
                dns_message_renderreset(msg);
                Builder b2{msg};
                ASSERT_EQ(OMU_R_SUCCESS, dns_message_setopt(msg, b2.opt(512, 0, {})));
                EXPECT_NE(&kept.set, dns_message_getopt(msg));
            } else if (way == ReplacedByKept) {
                dns_message_renderreset(msg);
                other.fill(512, 0, {});
                ASSERT_EQ(OMU_R_SUCCESS, dns__message_setkeptopt(msg, &other.set));
                EXPECT_EQ(&other.set, dns_message_getopt(msg));
                EXPECT_EQ(cached, msg->rdscached);
            }
            dns_message_reset(msg, DNS_MESSAGE_INTENTRENDER);
            EXPECT_EQ(nullptr, dns_message_getopt(msg));
            kept.expect_intact();
            other.expect_intact();
            for (unsigned i = 0; i < msg->rdscached; i++) {
                EXPECT_NE(&kept.set, msg->rdscache[i]);
                EXPECT_NE(&other.set, msg->rdscache[i]);
            }
            if (way == Reset) {
                // The answer's set went back to the cache; nothing more.
                EXPECT_EQ(cached + 1, msg->rdscached);
                EXPECT_EQ(pooled, omu_mempool_getallocated(msg->rdspool));
            }
        }
    }

    // Refused (no record, no room): the slot left empty, nothing reserved,
    // the set untouched and still the caller's.
    for (bool empty : {true, false}) {
        SCOPED_TRACE(empty ? "empty list" : "no room");
        dns_message_reset(msg, DNS_MESSAGE_INTENTRENDER);
        KeptOpt none;
        if (empty) OMU_LIST_INIT(none.list.rdata);
        none.fill(1232, 0x8000, {0, 8, 0, 0});
        Renderer r(mctx, DNS_MESSAGE_HEADERLEN + 10);
        if (!empty) {
            ASSERT_EQ(OMU_R_SUCCESS, dns_message_renderbegin(msg, &r.cctx, &r.buf));
        }
        const unsigned cached = msg->rdscached;
        EXPECT_EQ(empty ? OMU_R_NOMORE : OMU_R_NOSPACE, dns__message_setkeptopt(msg, &none.set));
        EXPECT_EQ(nullptr, dns_message_getopt(msg));
        EXPECT_EQ(0u, msg->opt_reserved);
        EXPECT_EQ(0u, msg->reserved);
        EXPECT_EQ(cached, msg->rdscached);
        EXPECT_TRUE(DNS_RDATASET_VALID(&none.set));
        EXPECT_EQ(dns__rdatalist_methods, none.set.methods);
        EXPECT_EQ(0x8000u, none.set.ttl);
        if (!empty) dns_message_renderreset(msg);
    }

    // A message ended with the set lent lets go of it too.
    dns_message_t *m = nullptr;
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &m));
    kept.fill(1232, 0, {});
    ASSERT_EQ(OMU_R_SUCCESS, dns__message_setkeptopt(m, &kept.set));
    dns_message_destroy(&m);
    kept.expect_intact();
}

TEST_F(RenderTest, AdditionalSectionPriorityPasses) {
    struct {
        unsigned options;
        std::vector<unsigned> types;
    } cases[] = {
        {DNS_RENDEROPT_PREFERA, {T_A, T_AAAA, T_RRSIG, T_TXT}},
        {DNS_RENDEROPT_PREFERAAAA, {T_AAAA, T_A, T_RRSIG, T_TXT}},
        {DNS_RENDEROPT_PREFERA | DNS_RENDEROPT_PREFERAAAA, {T_A, T_AAAA, T_RRSIG, T_TXT}},
        {0, {T_AAAA, T_A, T_RRSIG, T_TXT}},
        {DNS_RENDEROPT_INORDER, {T_RRSIG, T_AAAA, T_TXT, T_A}},
    };
    bytes rrsig = {0, 1, 8, 2, 0, 0, 0, 60, 0, 0, 0, 2, 0, 0, 0, 1, 0, 7, 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 1, 2};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        dns_message_reset(msg, DNS_MESSAGE_INTENTRENDER);
        Builder b{msg};
        b.add(DNS_SECTION_ADDITIONAL, "s.example.", IN, T_RRSIG, 60, {rrsig});
        b.add(DNS_SECTION_ADDITIONAL, "v6.example.", IN, T_AAAA, 60, {bytes(16, 1)});
        b.add(DNS_SECTION_ADDITIONAL, "t.example.", IN, T_TXT, 60, {{1, 'x'}});
        b.add(DNS_SECTION_ADDITIONAL, "v4.example.", IN, T_A, 60, {a_rdata(1)});
        Renderer r(mctx);
        ASSERT_EQ(OMU_R_SUCCESS, r.all(msg, c.options));
        std::vector<std::string> got = reparse(r.out(), DNS_SECTION_ADDITIONAL);
        ASSERT_EQ(4u, got.size());
        for (size_t i = 0; i < 4; i++) {
            unsigned cls, type, ttl, n;
            char owner[300];
            ASSERT_EQ(5, sscanf(got[i].c_str(), "%299s %u %u %u %u", owner, &cls, &type, &ttl, &n));
            EXPECT_EQ(c.types[i], type) << got[i];
        }
    }
}

TEST_F(RenderTest, OtherClassesAreNotHeldBack) {
    Builder b{msg};
    b.add(DNS_SECTION_ADDITIONAL, "t.example.", IN, T_TXT, 60, {{1, 'x'}});
    b.add(DNS_SECTION_ADDITIONAL, "c.example.", CH, T_TXT, 60, {{1, 'y'}});
    b.add(DNS_SECTION_ADDITIONAL, "v4.example.", IN, T_A, 60, {a_rdata(1)});
    Renderer r(mctx);
    ASSERT_EQ(OMU_R_SUCCESS, r.all(msg));
    EXPECT_EQ((std::vector<std::string>{"c.example 3 16 60 1", "v4.example 1 1 60 1",
                                        "t.example 1 16 60 1"}),
              reparse(r.out(), DNS_SECTION_ADDITIONAL, DNS_PARSEOPT_KEEPORDER | DNS_PARSEOPT_LENIENT));
}

TEST_F(RenderTest, ReservedBytesBoundTheSections) {
    // 40 bytes reserved, 60 left after the header: a 15-byte set fits, a
    // following 12-byte one does not (5 usable bytes remain).
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_renderreserve(msg, 40));
    Renderer r(mctx, 12 + 60);
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_renderbegin(msg, &r.cctx, &r.buf));
    Builder b{msg};
    b.add(DNS_SECTION_ANSWER, "a.", IN, 99, 60, {{'x', 'y'}});  // 3 + 10 + 2 bytes
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_rendersection(msg, DNS_SECTION_ANSWER, 0));
    EXPECT_EQ(12u + 15u, r.buf.used);
    EXPECT_EQ(1u, msg->counts[DNS_SECTION_ANSWER]);
    b.add(DNS_SECTION_AUTHORITY, "a.", IN, 98, 60, {{}});  // pointer 2 + 10 bytes
    EXPECT_EQ(OMU_R_NOSPACE,
              dns_message_rendersection(msg, DNS_SECTION_AUTHORITY, DNS_RENDEROPT_PARTIAL));
    EXPECT_EQ(12u + 15u, r.buf.used);
    EXPECT_EQ(72u, r.buf.length);  // the writer's limit is lifted again
    EXPECT_EQ(0u, msg->counts[DNS_SECTION_AUTHORITY]);
    dns_message_renderrelease(msg, 40);
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_rendersection(msg, DNS_SECTION_AUTHORITY, 0));
    EXPECT_EQ(1u, msg->counts[DNS_SECTION_AUTHORITY]);
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_renderend(msg));
}

TEST_F(RenderTest, SectionContinuesInALargerBuffer) {
    Builder b{msg};
    for (int i = 0; i < 6; i++)
        b.add(DNS_SECTION_ANSWER, "h" + std::to_string(i) + ".example.", IN, T_A, 60, {a_rdata(i)});
    Renderer small(mctx, 80);
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_renderbegin(msg, &small.cctx, &small.buf));
    EXPECT_EQ(OMU_R_NOSPACE, dns_message_rendersection(msg, DNS_SECTION_ANSWER, 0));
    unsigned first = msg->counts[DNS_SECTION_ANSWER];
    EXPECT_GT(first, 0u);
    EXPECT_LT(first, 6u);
    Renderer big(mctx, 1024);
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_renderchangebuffer(msg, &big.buf));
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_rendersection(msg, DNS_SECTION_ANSWER, 0));
    EXPECT_EQ(6u, msg->counts[DNS_SECTION_ANSWER]);
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_renderend(msg));
    std::vector<std::string> got = reparse(big.out(), DNS_SECTION_ANSWER);
    ASSERT_EQ(6u, got.size());
    for (int i = 0; i < 6; i++) EXPECT_EQ("h" + std::to_string(i) + ".example 1 1 60 1", got[i]);
}

TEST_F(RenderTest, PartialModeKeepsWhatFitsUnlessSomethingIsReserved) {
    Builder b{msg};
    std::vector<bytes> many;
    for (int i = 0; i < 10; i++) many.push_back(a_rdata(i));
    b.add(DNS_SECTION_ANSWER, "a.example.", IN, T_A, 60, many);
    Renderer r(mctx, 12 + 60);
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_renderbegin(msg, &r.cctx, &r.buf));
    EXPECT_EQ(OMU_R_NOSPACE, dns_message_rendersection(msg, DNS_SECTION_ANSWER, DNS_RENDEROPT_PARTIAL));
    EXPECT_GT(msg->counts[DNS_SECTION_ANSWER], 0u);
    dns_message_renderreset(msg);

    ASSERT_EQ(OMU_R_SUCCESS, dns_message_renderreserve(msg, 1));
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_renderbegin(msg, &r.cctx, &r.buf));
    EXPECT_EQ(OMU_R_NOSPACE, dns_message_rendersection(msg, DNS_SECTION_ANSWER, DNS_RENDEROPT_PARTIAL));
    EXPECT_EQ(0u, msg->counts[DNS_SECTION_ANSWER]);
    EXPECT_EQ(12u, r.buf.used);
    dns_message_renderreset(msg);
}

TEST_F(RenderTest, RequiredGlueThatDoesNotFitSetsTc) {
    Builder b{msg};
    dns_name_t *n = b.add(DNS_SECTION_ADDITIONAL, "ns.example.", IN, T_A, 60, {a_rdata(1), a_rdata(2), a_rdata(3)});
    OMU_LIST_HEAD(n->list)->attributes |= DNS_RDATASETATTR_REQUIREDGLUE;
    Renderer r(mctx, 40);
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_renderbegin(msg, &r.cctx, &r.buf));
    EXPECT_EQ(OMU_R_NOSPACE, dns_message_rendersection(msg, DNS_SECTION_ADDITIONAL, 0));
    EXPECT_NE(0u, msg->flags & DNS_MESSAGEFLAG_TC);
    EXPECT_EQ(12u, r.buf.used);
    dns_message_renderreset(msg);
}

TEST_F(RenderTest, AnswerTrustDecidesTheAdBit) {
    struct {
        dns_section_t section;
        dns_trust_t trust;
        bool ad;
    } cases[] = {
        {DNS_SECTION_ANSWER, dns_trust_answer, false},
        {DNS_SECTION_ANSWER, dns_trust_secure, true},
        {DNS_SECTION_AUTHORITY, dns_trust_glue, false},
        {DNS_SECTION_ADDITIONAL, dns_trust_additional, true},
    };
    for (const auto &c : cases) {
        dns_message_reset(msg, DNS_MESSAGE_INTENTRENDER);
        msg->flags = DNS_MESSAGEFLAG_QR | DNS_MESSAGEFLAG_AD;
        Builder b{msg};
        dns_name_t *n = b.add(c.section, "a.example.", IN, T_A, 60, {a_rdata(1)});
        OMU_LIST_HEAD(n->list)->trust = c.trust;
        Renderer r(mctx);
        ASSERT_EQ(OMU_R_SUCCESS, r.all(msg));
        EXPECT_EQ(c.ad, (r.data[3] & 0x20) != 0) << c.section << " " << c.trust;
    }
}

TEST_F(RenderTest, ExtendedRcodeGoesIntoTheOptRecord) {
    msg->rcode = 16;  // BADVERS
    Renderer r(mctx);
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_renderbegin(msg, &r.cctx, &r.buf));
    EXPECT_EQ(DNS_R_FORMERR, dns_message_renderend(msg));
    dns_message_renderreset(msg);

    Builder b{msg};
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_setopt(msg, b.opt(1232, 0x00008000, {})));
    Renderer r2(mctx);
    ASSERT_EQ(OMU_R_SUCCESS, r2.all(msg));
    bytes out = r2.out();
    EXPECT_EQ(0, out[3] & 0x0f);
    // root owner, type, class, then the TTL's top byte
    ASSERT_EQ(12u + 11u, out.size());
    EXPECT_EQ(1, out[12 + 5]);
    EXPECT_EQ(0x80, out[12 + 7]);
    EXPECT_EQ(1, out[11]);  // additional count
}

// The OPT record render end writes: the bytes the rdataset writer gives
// the same set (its TTL carrying the rcode's upper bits), after whatever
// the sections wrote, with the additional count and the set's cursor as
// a walk leaves them; with the room one short of it (the record grown
// after its room was reserved) nothing is written and nothing counted.
TEST_F(RenderTest, TheOptRecordGoesOutAsTheRdatasetWriterWritesIt) {
    struct Case {
        const char *what;
        bytes options;
        unsigned udpsize;
        uint32_t ttl;
        unsigned rcode;
        bool answer;  // an answer record written before it
        int room;     // bytes past the message's end: 0 exact fit, -1 one short, else plenty
    };
    const Case cases[] = {
        {"no options", {}, 1232, 0x8000, 0, false, 100},
        {"no options, after an answer", {}, 4096, 0, 0, true, 100},
        {"one option", {0, 8, 0, 4, 0, 1, 24, 0}, 1232, 0x8000, 0, true, 100},
        {"long option data", bytes(300, 7), 512, 0x0000ffffU, 0, true, 100},
        {"extended rcode", {}, 1232, 0x8000, 16, false, 100},
        {"all upper rcode bits, stale top byte", {0, 10, 0, 0}, 1232, 0xab008000U, 0xff5, true,
         100},
        {"exact fit", {0, 8, 0, 0}, 1232, 0, 0, true, 0},
        {"one short", {0, 8, 0, 0}, 1232, 0, 0, true, -1},
        {"one short, no options", {}, 1232, 0, 0, false, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dns_message_reset(msg, DNS_MESSAGE_INTENTRENDER);
        Builder b{msg};
        unsigned before = DNS_MESSAGE_HEADERLEN;
        if (c.answer) {
            b.add(DNS_SECTION_ANSWER, "a.example.", 1, 1, 300, {{192, 0, 2, 1}});
            before += 11 + 14;  // the owner's 11 bytes, type to data 14
        }
        dns_rdataset_t *opt = b.opt(c.udpsize, c.ttl, c.options);
        auto *list = static_cast<dns_rdatalist_t *>(opt->private1);
        dns_rdata_t *head = OMU_LIST_HEAD(list->rdata);
        ASSERT_EQ(OMU_R_SUCCESS, dns_message_setopt(msg, opt));
        msg->rcode = static_cast<dns_rcode_t>(c.rcode);
        const unsigned size = before + 11 + static_cast<unsigned>(c.options.size()) +
                              static_cast<unsigned>(c.room < 0 ? 0 : c.room);
        Renderer r(mctx, size);
        ASSERT_EQ(OMU_R_SUCCESS, dns_message_renderbegin(msg, &r.cctx, &r.buf));
        for (int s = 0; s < DNS_SECTION_MAX; s++)
            ASSERT_EQ(OMU_R_SUCCESS, dns_message_rendersection(msg, s, 0));
        ASSERT_EQ(before, r.buf.used);
        if (c.room < 0) head->length++;  // grown past its room (the buffer has a byte spare)
        opt->private2 = nullptr;
        omu_result_t result = dns_message_renderend(msg);
        if (c.room < 0) {
            EXPECT_EQ(OMU_R_NOSPACE, result);
            EXPECT_EQ(before, r.buf.used);
            EXPECT_EQ(0u, msg->counts[DNS_SECTION_ADDITIONAL]);
            head->length--;
            dns_message_renderreset(msg);
            continue;
        }
        ASSERT_EQ(OMU_R_SUCCESS, result);
        const uint32_t ttl = (c.ttl & 0x00ffffffU) | ((c.rcode & 0xff0U) << 20);
        EXPECT_EQ(ttl, opt->ttl);
        EXPECT_EQ(head, opt->private2);
        EXPECT_EQ(1u, msg->counts[DNS_SECTION_ADDITIONAL]);
        bytes out = r.out();
        ASSERT_EQ(before + 11 + c.options.size(), out.size());
        EXPECT_EQ(1, (out[10] << 8) | out[11]);  // additional count
        EXPECT_EQ(c.rcode & 0x0fU, out[3] & 0x0fU);

        // The same set through the rdataset writer, into a buffer of its own.
        Renderer w(mctx);
        unsigned count = 0;
        ASSERT_EQ(OMU_R_SUCCESS,
                  dns_rdataset_towire(opt, dns_rootname, &w.cctx, &w.buf, 0, &count));
        EXPECT_EQ(1u, count);
        EXPECT_EQ(hexof(w.out()), hexof(bytes(out.begin() + before, out.end())));
        // And as the record's fields say, byte by byte.
        bytes want = {0, 0, 41, static_cast<uint8_t>(c.udpsize >> 8),
                      static_cast<uint8_t>(c.udpsize), static_cast<uint8_t>(ttl >> 24),
                      static_cast<uint8_t>(ttl >> 16), static_cast<uint8_t>(ttl >> 8),
                      static_cast<uint8_t>(ttl), static_cast<uint8_t>(c.options.size() >> 8),
                      static_cast<uint8_t>(c.options.size())};
        want.insert(want.end(), c.options.begin(), c.options.end());
        EXPECT_EQ(hexof(want), hexof(w.out()));
    }
}

TEST_F(RenderTest, ParsedResponseRendersBackToTheSameBytes) {
    // A response with compression pointers as a server writes them.
    Wire w;
    w.header(0x4242, 0x8580, 1, 2, 1, 1);
    w.question("www.example.", T_A, IN);
    w.put({0xc0, 0x0c});
    w.rrtail(T_CNAME, IN, 300, {3, 'w', 'e', 'b', 0xc0, 0x10});
    w.put({0xc0, 0x29});  // the CNAME target
    w.rrtail(T_A, IN, 300, a_rdata(7));
    w.put({0xc0, 0x10});
    w.rrtail(T_NS, IN, 300, {2, 'n', 's', 0xc0, 0x10});
    w.put({0xc0, 0x4b});  // the NS target
    w.rrtail(T_A, IN, 300, a_rdata(53));
    dns_message_destroy(&msg);
    ASSERT_EQ(OMU_R_SUCCESS, parse(w.b));
    // Parsed and rendered as a new message with the same content.
    dns_message_t *p = msg;
    msg = nullptr;
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &msg));
    copyinto(p, msg);
    Renderer r(mctx);
    ASSERT_EQ(OMU_R_SUCCESS, r.all(msg));
    EXPECT_EQ(hexof(w.b), hexof(r.out()));
    dns_message_destroy(&msg);
    msg = p;
}

// An owner spelt as the question's name or one of its suffixes goes out as
// the pointer into the question while the compression table holds nothing
// newer; every other owner as a search of the table gives it. The bytes
// are those of a table search in each case: other letter case (pointer
// only when case does not matter), a byte run equal to the question's tail
// that is not one of its labels, a name under the question, owners after
// record data that added entries, and an owner that may not be compressed.
TEST_F(RenderTest, OwnersOfTheQuestionsNameGoOutAsTheTableWouldWriteThem) {
    const bytes ns_rd = wirename("ns.example.");
    struct Case {
        const char *what;
        const char *qname;
        const char *owner;       // the answer's owner (A record)
        const char *authority;   // an NS owner after it, or null
        bool sensitive;
        bool nocompress;
        bytes answer;            // the answer owner's bytes
        bytes auth;              // the authority owner's bytes
        unsigned example = 0x10; // where the NS data's pointer to "example." goes
    } cases[] = {
        {"the question's name", "www.example.", "www.example.", "example.", false, false,
         {0xc0, 0x0c}, {0xc0, 0x10}},
        {"other case, case ignored", "www.example.", "WWW.Example.", nullptr, false, false,
         {0xc0, 0x0c}, {}},
        {"other case, case kept", "www.example.", "WWW.Example.", nullptr, true, false,
         wirename("WWW.Example."), {}},
        {"a name below the question", "www.example.", "x.www.example.", "www.example.", false,
         false, {1, 'x', 0xc0, 0x0c}, {0xc0, 0x0c}},
        {"the question's tail that is not a label of it", "a\\003bcd.", "bcd.", nullptr, false,
         false, wirename("bcd."), {}},
        // Written whole, the owner is recorded after all: the newest
        // spelling of "example." is its own.
        {"an owner that may not be compressed", "www.example.", "www.example.", "example.", false,
         true, wirename("www.example."), {0xc0, 0x21}, 0x21},
        {"the root", "www.example.", ".", nullptr, false, false, {0}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dns_message_reset(msg, DNS_MESSAGE_INTENTRENDER);
        Builder b{msg};
        b.question(c.qname, IN, T_A);
        dns_name_t *owner = b.add(DNS_SECTION_ANSWER, c.owner, IN, T_A, 300, {a_rdata(1)});
        if (c.nocompress) owner->attributes |= DNS_NAMEATTR_NOCOMPRESS;
        if (c.authority != nullptr) b.add(DNS_SECTION_AUTHORITY, c.authority, IN, T_NS, 300, {ns_rd});
        Renderer r(mctx);
        dns_compress_setsensitive(&r.cctx, c.sensitive);
        ASSERT_EQ(OMU_R_SUCCESS, r.all(msg));

        // The question's name as it was spelt, from text.
        dns_fixedname_t fq;
        dns_name_t *q = dns_fixedname_initname(&fq);
        omu_buffer_t src;
        std::string qt = c.qname;
        omu__buffer_init(&src, qt.data(), static_cast<unsigned>(qt.size()));
        omu__buffer_add(&src, static_cast<unsigned>(qt.size()));
        ASSERT_EQ(OMU_R_SUCCESS, dns_name_fromtext(q, &src, dns_rootname, 0, nullptr));

        Wire w;
        w.header(0, 0, 1, 1, c.authority != nullptr ? 1 : 0, 0);
        w.put(bytes(q->ndata, q->ndata + q->length));
        w.u16(T_A);
        w.u16(IN);
        w.put(c.answer);
        w.rrtail(T_A, IN, 300, a_rdata(1));
        if (c.authority != nullptr) {
            w.put(c.auth);
            w.rrtail(T_NS, IN, 300, {2, 'n', 's', 0xc0, static_cast<uint8_t>(c.example)});
        }
        EXPECT_EQ(hexof(w.b), hexof(r.out()));
        dns_message_renderreset(msg);
    }
}

// Random questions and owners drawn from names that are the question, its
// suffixes, names below it and beside it, in other letter case, with
// record data that adds compression entries between owners: the message
// writer's bytes after the header are those of writing each rdataset in
// turn through the plain rdataset writer into one compression table.
TEST_F(RenderTest, OwnersGoOutAsThePlainRdatasetWriterWritesThem) {
    const char *pool[] = {"www.example.",   "WWW.example.", "example.",     "EXAMPLE.",
                          "x.www.example.", "ns.example.",  "a.b.c.example.", "b.c.example.",
                          "c.example.",     "c.EXAMPLE.",   "test.",        "www.test.",
                          "example.com.",   "www.Example.com.", "com."};
    const unsigned npool = sizeof(pool) / sizeof(pool[0]);
    uint32_t seed = 12345;
    auto pick = [&](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    unsigned pointed = 0;
    for (int round = 0; round < 400; round++) {
        dns_message_reset(msg, DNS_MESSAGE_INTENTRENDER);
        Builder b{msg};
        std::string q = pool[pick(npool)];
        b.question(q, IN, T_A);
        std::string trace = "q " + q;
        for (dns_section_t sec : {DNS_SECTION_ANSWER, DNS_SECTION_AUTHORITY}) {
            unsigned n = 1 + pick(4);
            for (unsigned i = 0; i < n; i++) {
                std::string owner = pool[pick(npool)];
                unsigned kind = pick(3);
                dns_name_t *o;
                if (kind == 0) {
                    o = b.add(sec, owner, IN, T_A, 300, {a_rdata(1), a_rdata(2)});
                } else {
                    std::string target = pool[pick(npool)];
                    o = b.add(sec, owner, IN, kind == 1 ? T_NS : T_CNAME, 300,
                              {wirename(target)});
                    trace += " " + owner + "->" + target;
                }
                if (pick(8) == 0) o->attributes |= DNS_NAMEATTR_NOCOMPRESS;
                trace += " " + owner;
            }
        }
        const bool sensitive = pick(2) == 0;
        SCOPED_TRACE(trace + (sensitive ? " case-sensitive" : ""));
        Renderer r(mctx);
        dns_compress_setsensitive(&r.cctx, sensitive);
        ASSERT_EQ(OMU_R_SUCCESS, r.all(msg));
        bytes got = r.out();

        Renderer plain(mctx);
        dns_compress_setsensitive(&plain.cctx, sensitive);
        omu__buffer_putmem(&plain.buf, got.data(), DNS_MESSAGE_HEADERLEN);
        for (dns_section_t sec :
             {DNS_SECTION_QUESTION, DNS_SECTION_ANSWER, DNS_SECTION_AUTHORITY}) {
            for (dns_name_t *n = OMU_LIST_HEAD(msg->sections[sec]); n != nullptr;
                 n = OMU_LIST_NEXT(n, link))
                for (dns_rdataset_t *rds = OMU_LIST_HEAD(n->list); rds != nullptr;
                     rds = OMU_LIST_NEXT(rds, link)) {
                    unsigned count = 0;
                    ASSERT_EQ(OMU_R_SUCCESS,
                              dns_rdataset_towire(rds, n, &plain.cctx, &plain.buf, 0, &count));
                }
        }
        ASSERT_EQ(hexof(got), hexof(plain.out()));
        // Count the answers whose owner is a bare pointer into the question.
        const unsigned qend = DNS_MESSAGE_HEADERLEN + wirename(q).size() + 4;
        if (got.size() > qend + 1 && got[qend] == 0xc0 && got[qend + 1] < qend) pointed++;
        dns_message_renderreset(msg);
    }
    EXPECT_GT(pointed, 20u);
}

// ---------------------------------------------------------------------------
// Replies.

TEST_F(MessageTest, ReplyKeepsTheQuestionOfQueriesOnly) {
    struct {
        unsigned opcode;
        bool keep;
    } cases[] = {{0, true}, {4, true}, {5, false}, {2, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.opcode);
        if (msg != nullptr) dns_message_reset(msg, DNS_MESSAGE_INTENTPARSE);
        Wire w;
        // every flag bit and the must-be-zero bit set, rcode 0
        w.header(77, 0x07f0 | (c.opcode << 11), 1, 1, 0, 1);
        w.question("a.example.", T_A, IN);
        w.rr("a.example.", T_A, IN, 1, a_rdata(1));
        w.rr(".", T_OPT, 1232, 0x05000000, {});  // extended rcode bits 0x50
        ASSERT_EQ(OMU_R_SUCCESS, parse(w.b));
        EXPECT_EQ(0x50, msg->rcode);
        ASSERT_EQ(OMU_R_SUCCESS, dns_message_reply(msg, true));
        EXPECT_EQ(DNS_MESSAGE_INTENTRENDER, msg->from_to_wire);
        EXPECT_EQ(DNS_MESSAGEFLAG_QR | DNS_MESSAGEFLAG_RD | DNS_MESSAGEFLAG_CD, msg->flags);
        EXPECT_EQ(0, msg->rcode);
        EXPECT_EQ(nullptr, dns_message_getopt(msg));
        EXPECT_EQ(c.keep ? 1u : 0u, section(DNS_SECTION_QUESTION).size());
        EXPECT_TRUE(section(DNS_SECTION_ANSWER).empty());
        EXPECT_EQ(w.b.size(), msg->query.length);
        EXPECT_EQ(0u, msg->saved.length);
        Renderer r(mctx);
        ASSERT_EQ(OMU_R_SUCCESS, r.all(msg));
        bytes out = r.out();
        EXPECT_EQ(77, out[1]);
        EXPECT_EQ(c.keep ? 1 : 0, out[5]);
        EXPECT_EQ(0, out[3] & 0x0f);
    }
}

// A reused message keeps storage of its own for the question and the OPT
// record: parsing and replying through one message, reset between
// messages of different shapes (and after failed parses), must give what a
// fresh message gives each time.
TEST_F(MessageTest, ReusedMessageParsesAndRepliesAsFreshOnes) {
    std::vector<std::pair<bytes, unsigned>> cases;  // wire, parse options
    {
        Wire w;  // query with EDNS, DO set
        w.header(1, 0x0100, 1, 0, 0, 1);
        w.question("www.example.", T_A, IN);
        w.rr(".", T_OPT, 1232, 0x8000, {});
        cases.push_back({w.b, 0});
    }
    {
        Wire w;  // two questions of one owner, no EDNS
        w.header(2, 0x0000, 2, 0, 0, 0);
        w.question("two.example.", T_A, IN);
        w.question("two.example.", T_AAAA, IN);
        cases.push_back({w.b, 0});
    }
    {
        Wire w;  // response with answers, a delegation, glue and EDNS
        w.header(3, 0x8180, 1, 2, 1, 2);
        w.question("a.example.", T_A, IN);
        w.rr("a.example.", T_A, IN, 60, a_rdata(1));
        w.rr("a.example.", T_A, IN, 30, a_rdata(2));
        w.rr("example.", T_NS, IN, 300, wirename("ns.example."));
        w.rr("ns.example.", T_A, IN, 300, a_rdata(53));
        w.rr(".", T_OPT, 4096, 0, {0, 8, 0, 0});
        cases.push_back({w.b, 0});
    }
    {
        Wire w;  // cut short inside the OPT record
        w.header(4, 0x0100, 1, 0, 0, 1);
        w.question("cut.example.", T_AAAA, IN);
        w.put({0, 0, T_OPT});
        cases.push_back({w.b, 0});
    }
    {
        Wire w;  // two OPT records, the second stepped over
        w.header(5, 0x0100, 1, 0, 0, 2);
        w.question("b.example.", T_TXT, IN);
        w.rr(".", T_OPT, 512, 0, {});
        w.rr(".", T_OPT, 1400, 0, {});
        cases.push_back({w.b, DNS_PARSEOPT_LENIENT});
    }
    {
        Wire w;  // the same question twice: refused after the first
        w.header(6, 0x0100, 2, 0, 0, 0);
        w.question("dup.example.", T_A, IN);
        w.question("dup.example.", T_A, IN);
        cases.push_back({w.b, 0});
    }

    // What a parse (and, for a query, its rendered reply) leaves behind.
    auto describe = [&](dns_message_t *m, const bytes &b, unsigned options) {
        std::string d;
        wire = b;
        omu__buffer_init(&source, wire.data(), static_cast<unsigned>(wire.size()));
        omu__buffer_add(&source, static_cast<unsigned>(wire.size()));
        omu_result_t result = dns_message_parse(m, &source, options);
        d += dns_result_totext(result);
        d += " rcode " + std::to_string(m->rcode);
        dns_message_t *saved = msg;
        msg = m;
        for (int s = 0; s < DNS_SECTION_MAX; s++)
            for (const std::string &line : section(s)) d += " | " + line;
        msg = saved;
        dns_rdataset_t *opt = dns_message_getopt(m);
        if (opt != nullptr)
            d += " opt " + std::to_string(opt->rdclass) + " " + std::to_string(opt->ttl) + " " +
                 std::to_string(dns_rdataset_count(opt));
        if ((result == OMU_R_SUCCESS || result == DNS_R_RECOVERABLE) &&
            (m->flags & DNS_MESSAGEFLAG_QR) == 0) {
            EXPECT_EQ(OMU_R_SUCCESS, dns_message_reply(m, true));
            Renderer r(mctx);
            EXPECT_EQ(OMU_R_SUCCESS, r.all(m));
            d += " reply " + hexof(r.out());
        }
        return d;
    };

    std::vector<std::string> fresh;
    for (const auto &c : cases) {
        dns_message_t *m = nullptr;
        ASSERT_EQ(OMU_R_SUCCESS, dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &m));
        fresh.push_back(describe(m, c.first, c.second));
        dns_message_destroy(&m);
    }

    dns_message_t *m = nullptr;
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &m));
    // Forwards, then backwards, so that every shape follows another.
    for (int round = 0; round < 2; round++) {
        for (size_t k = 0; k < cases.size(); k++) {
            size_t i = round == 0 ? k : cases.size() - 1 - k;
            SCOPED_TRACE(i);
            dns_message_reset(m, DNS_MESSAGE_INTENTPARSE);
            EXPECT_EQ(fresh[i], describe(m, cases[i].first, cases[i].second)) ;
        }
    }
    dns_message_reset(m, DNS_MESSAGE_INTENTPARSE);
    dns_message_destroy(&m);
}

// A reset lets go of only what a message used, and clears only what it
// must; after any use, every slot, section, store, block and buffer, the
// temporaries included, must stand as in a message just made, and the
// message must parse and answer as a fresh one.
TEST_F(MessageTest, ResetAfterEveryKindOfUseLeavesAFreshMessage) {
    // What a reset defines, printed (pointers as set or not).
    auto state = [](const dns_message_t *m) {
        std::string d;
        auto f = [&](const char *k, unsigned long v) { d += std::string(k) + "=" + std::to_string(v) + " "; };
        auto p = [&](const char *k, const void *v) { f(k, v != nullptr); };
        f("id", m->id), f("flags", m->flags), f("rcode", m->rcode), f("opcode", m->opcode);
        f("rdclass", m->rdclass);
        for (int s = 0; s < DNS_SECTION_MAX; s++) {
            f("count", m->counts[s]);
            p("head", OMU_LIST_HEAD(m->sections[s])), p("tail", OMU_LIST_TAIL(m->sections[s]));
            p("cursor", m->cursors[s]);
        }
        p("opt", m->opt), p("sig0", m->sig0), p("sig0name", m->sig0name), p("tsig", m->tsig);
        p("tsigname", m->tsigname), p("querytsig", m->querytsig), p("tsigkey", m->tsigkey);
        p("tsigctx", m->tsigctx), p("sig0key", m->sig0key), p("buffer", m->buffer);
        f("state", static_cast<unsigned long>(m->state + 1));
        f("intent", m->from_to_wire), f("header_ok", m->header_ok);
        f("question_ok", m->question_ok), f("tcp", m->tcp_continuation);
        f("verified", m->verified_sig), f("attempted", m->verify_attempted);
        f("opt_reserved", m->opt_reserved), f("sig_reserved", m->sig_reserved);
        f("reserved", m->reserved), f("qwire", m->qwire_length), f("qwirecount", m->qwire_count);
        f("tsigstatus", m->tsigstatus), f("querytsigstatus", m->querytsigstatus);
        f("sigstart", static_cast<unsigned long>(m->sigstart + 1)), f("sig0status", m->sig0status);
        f("timeadjust", static_cast<unsigned long>(m->timeadjust));
        p("query", m->query.base), f("querylen", m->query.length), f("free_query", m->free_query);
        p("saved", m->saved.base), f("savedlen", m->saved.length), f("free_saved", m->free_saved);
        p("order", reinterpret_cast<const void *>(m->order)), p("order_arg", m->order_arg);
        p("freerdata", OMU_LIST_HEAD(m->freerdata));
        p("freerdatalist", OMU_LIST_HEAD(m->freerdatalist));
        f("scratch", listlen(m->scratchpad)), f("scratchused", OMU_LIST_HEAD(m->scratchpad)->used);
        f("cleanup", listlen(m->cleanup));
        f("qname", m->qname_inuse), f("qrds", m->qrdataset_inuse), f("optstore", m->opt_inuse);
        f("optname", m->optname_inuse);
        f("namesheld", m->namesheld - m->namecached), f("rdsheld", m->rdsheld - m->rdscached);
        // Kept blocks are whole again.
        auto whole = [&](const char *k, const auto &l) {
            unsigned n = 0, partial = 0;
            for (auto *b = l.head; b != nullptr; b = b->link.next, n++)
                if (b->remaining != b->count) partial++;
            f(k, partial);
            EXPECT_LE(n, DNS__MSG_KEEPBLOCKS) << k;
        };
        whole("rdatas", m->rdatas), whole("rdatalists", m->rdatalists), whole("offsets", m->offsets);
        // The parser's index is kept across resets (a fresh message has
        // none yet), empty.
        if (m->index != nullptr)
            for (int s = 0; s < DNS_SECTION_MAX; s++) {
                EXPECT_EQ(0u, m->index->names[s].used);
                EXPECT_EQ(0u, m->index->rdatasets[s].used);
            }
        return d;
    };

    bytes query, response, signedquery, sig0query, longnames, twosets, twoowners;
    {
        Wire w;
        w.header(1, 0x0100, 1, 0, 0, 1);
        w.question("www.example.", T_A, IN);
        w.rr(".", T_OPT, 1232, 0, {});
        query = w.b;
    }
    {
        // More owners than the linear search takes (the index), a set of
        // two records, the OPT record with an option, a TSIG last.
        Wire w;
        w.header(2, 0x8180, 1, 12, 1, 3);
        w.question("a.example.", T_A, IN);
        for (int i = 0; i < 11; i++) w.rr("n" + std::to_string(i) + ".example.", T_A, IN, 60, a_rdata(i));
        w.rr("n3.example.", T_A, IN, 60, a_rdata(99));
        w.rr("example.", T_NS, IN, 300, wirename("ns.example."));
        w.rr("ns.example.", T_A, IN, 300, a_rdata(53));
        w.rr(".", T_OPT, 4096, 0, {0, 8, 0, 0});
        w.rr("key.example.", T_TSIG, ANY, 0, tsig_rdata(0));
        response = w.b;
    }
    {
        Wire w;  // a query signed with TSIG, no EDNS
        w.header(3, 0x0100, 1, 0, 0, 1);
        w.question("t.example.", T_TXT, IN);
        w.rr("key.example.", T_TSIG, ANY, 0, tsig_rdata(0));
        signedquery = w.b;
    }
    {
        Wire w;  // a query with EDNS and SIG(0)
        w.header(4, 0x0100, 1, 0, 0, 2);
        w.question("s.example.", T_A, IN);
        w.rr(".", T_OPT, 1232, 0, {});
        w.rr(".", T_SIG, ANY, 0, sig0_rdata(8, 4242, "signer.example."));
        sig0query = w.b;
    }
    {
        // Owners long enough to fill the first scratch buffer and take more.
        Wire w;
        w.header(5, 0x8400, 1, 10, 0, 0);
        std::string label(60, 'x');
        w.question("q.example.", T_A, IN);
        for (int i = 0; i < 10; i++)
            w.rr(std::to_string(i) + label + "." + label + ".example.", T_A, IN, 60, a_rdata(i));
        longnames = w.b;
    }
    {
        // The question's own name holding a second set, and (read
        // leniently) a question section of two names: the question let go
        // of name by name.
        Wire w;
        w.header(6, 0x0100, 2, 0, 0, 1);
        w.question("two.example.", T_A, IN);
        w.question("two.example.", T_AAAA, IN);
        w.rr(".", T_OPT, 1232, 0, {});
        twosets = w.b;
        Wire v;
        v.header(7, 0x0100, 2, 0, 0, 0);
        v.question("one.example.", T_A, IN);
        v.question("other.example.", T_A, IN);
        twoowners = v.b;
    }

    auto parseinto = [&](dns_message_t *m, const bytes &b, unsigned options) {
        wire = b;
        omu__buffer_init(&source, wire.data(), static_cast<unsigned>(wire.size()));
        omu__buffer_add(&source, static_cast<unsigned>(wire.size()));
        return dns_message_parse(m, &source, options);
    };
    // Parses, replies when asked, renders the reply: what it gives.
    auto answer = [&](dns_message_t *m, const bytes &b, unsigned options, bool reply) {
        std::string d = dns_result_totext(parseinto(m, b, options));
        dns_message_t *saved = msg;
        msg = m;
        for (int s = 0; s < DNS_SECTION_MAX; s++)
            for (const std::string &line : section(s)) d += " | " + line;
        msg = saved;
        if (reply) {
            EXPECT_EQ(OMU_R_SUCCESS, dns_message_reply(m, true));
            Renderer r(mctx);
            EXPECT_EQ(OMU_R_SUCCESS, r.all(m));
            d += " reply " + hexof(r.out());
        }
        return d;
    };

    // Each use of a message, up to the point where it is reset.
    std::vector<std::function<void(dns_message_t *)>> uses = {
        [&](dns_message_t *m) { (void)answer(m, query, 0, true); },
        [&](dns_message_t *m) { (void)answer(m, response, DNS_PARSEOPT_COPYRAW, false); },
        [&](dns_message_t *m) { (void)answer(m, signedquery, 0, true); },
        [&](dns_message_t *m) { (void)answer(m, sig0query, DNS_PARSEOPT_COPYRAW, true); },
        [&](dns_message_t *m) { (void)answer(m, longnames, 0, false); },
        [&](dns_message_t *m) { (void)answer(m, twosets, 0, true); },
        [&](dns_message_t *m) { (void)answer(m, twoowners, DNS_PARSEOPT_LENIENT, true); },
        [&](dns_message_t *m) {
            // A question built of temporaries in a message to render.
            dns_message_reset(m, DNS_MESSAGE_INTENTRENDER);
            dns_name_t *name = nullptr;
            ASSERT_EQ(OMU_R_SUCCESS, dns_message_gettempname(m, &name));
            dns_name_clone(dns_rootname, name);
            dns_rdataset_t *rds = nullptr;
            ASSERT_EQ(OMU_R_SUCCESS, dns_message_gettemprdataset(m, &rds));
            dns_rdataset_makequestion(rds, IN, T_SOA);
            OMU_LIST_APPEND(name->list, rds, link);
            dns_message_addname(m, name, DNS_SECTION_QUESTION);
            Renderer rr(mctx);
            EXPECT_EQ(OMU_R_SUCCESS, rr.all(m));
        },
        [&](dns_message_t *m) {
            // A reply built of temporaries: a duplicated (allocated) owner,
            // a set over a temporary list, a buffer handed over, the OPT
            // record set, a query TSIG installed, an order set.
            EXPECT_EQ(OMU_R_SUCCESS, parseinto(m, query, 0));
            EXPECT_EQ(OMU_R_SUCCESS, dns_message_reply(m, true));
            dns_name_t *name = nullptr;
            ASSERT_EQ(OMU_R_SUCCESS, dns_message_gettempname(m, &name));
            ASSERT_EQ(OMU_R_SUCCESS, dns_name_dup(OMU_LIST_HEAD(m->sections[0]), m->mctx, name));
            dns_rdata_t *rd = nullptr;
            ASSERT_EQ(OMU_R_SUCCESS, dns_message_gettemprdata(m, &rd));
            omu_buffer_t *data = nullptr;
            ASSERT_EQ(OMU_R_SUCCESS, omu_buffer_allocate(m->mctx, &data, 4));
            bytes a = a_rdata(7);
            omu__buffer_putmem(data, a.data(), 4);
            omu_region_t r;
            omu__buffer_usedregion(data, &r);
            dns_rdata_fromregion(rd, IN, T_A, &r);
            dns_message_takebuffer(m, &data);
            dns_rdatalist_t *list = nullptr;
            ASSERT_EQ(OMU_R_SUCCESS, dns_message_gettemprdatalist(m, &list));
            dns_rdatalist_init(list);
            list->rdclass = IN;
            list->type = T_A;
            OMU_LIST_APPEND(list->rdata, rd, link);
            dns_rdataset_t *rds = nullptr;
            ASSERT_EQ(OMU_R_SUCCESS, dns_message_gettemprdataset(m, &rds));
            ASSERT_EQ(OMU_R_SUCCESS, dns_rdatalist_tordataset(list, rds));
            OMU_LIST_APPEND(name->list, rds, link);
            dns_message_addname(m, name, DNS_SECTION_ANSWER);
            dns_rdatalist_t *optlist = nullptr;
            ASSERT_EQ(OMU_R_SUCCESS, dns_message_gettemprdatalist(m, &optlist));
            dns_rdatalist_init(optlist);
            optlist->type = T_OPT;
            optlist->rdclass = 1232;
            dns_rdata_t *optrd = nullptr;
            ASSERT_EQ(OMU_R_SUCCESS, dns_message_gettemprdata(m, &optrd));
            optrd->rdclass = 1232;
            optrd->type = T_OPT;
            OMU_LIST_APPEND(optlist->rdata, optrd, link);
            dns_rdataset_t *opt = nullptr;
            ASSERT_EQ(OMU_R_SUCCESS, dns_message_gettemprdataset(m, &opt));
            ASSERT_EQ(OMU_R_SUCCESS, dns_rdatalist_tordataset(optlist, opt));
            ASSERT_EQ(OMU_R_SUCCESS, dns_message_setopt(m, opt));
            omu_buffer_t *qt = nullptr;
            ASSERT_EQ(OMU_R_SUCCESS, omu_buffer_allocate(mctx, &qt, 64));
            bytes t = tsig_rdata(0);
            omu__buffer_putmem(qt, t.data(), static_cast<unsigned>(t.size()));
            ASSERT_EQ(OMU_R_SUCCESS, dns_message_setquerytsig(m, qt));
            omu_buffer_free(&qt);
            dns_message_setsortorder(m, [](const dns_rdata_t *, const void *) { return 0; }, m);
            dns_message_settimeadjust(m, 5);
            Renderer rr(mctx);
            EXPECT_EQ(OMU_R_SUCCESS, rr.all(m));
        },
    };

    dns_message_t *fresh = nullptr;
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &fresh));
    const std::string freshstate = state(fresh);
    std::vector<std::pair<bytes, unsigned>> probes = {
        {query, 0},     {response, 0}, {signedquery, 0}, {sig0query, 0},
        {longnames, 0}, {twosets, 0},  {twoowners, DNS_PARSEOPT_LENIENT}};
    std::vector<std::string> expected;
    for (const auto &pr : probes) {
        expected.push_back(answer(fresh, pr.first, pr.second,
                                  (pr.first[2] & 0x80) == 0));
        dns_message_reset(fresh, DNS_MESSAGE_INTENTPARSE);
    }
    dns_message_destroy(&fresh);

    dns_message_t *m = nullptr;
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &m));
    // Every use after every other (and after itself), each followed by
    // every probe.
    for (size_t i = 0; i < uses.size(); i++) {
        for (size_t j = 0; j < uses.size(); j++) {
            SCOPED_TRACE("use " + std::to_string(i) + " then " + std::to_string(j));
            uses[i](m);
            dns_message_reset(m, DNS_MESSAGE_INTENTPARSE);
            uses[j](m);
            dns_message_reset(m, DNS_MESSAGE_INTENTPARSE);
            EXPECT_EQ(freshstate, state(m));
            for (size_t k = 0; k < probes.size(); k++) {
                EXPECT_EQ(expected[k], answer(m, probes[k].first, probes[k].second,
                                              (probes[k].first[2] & 0x80) == 0))
                    << k;
                dns_message_reset(m, DNS_MESSAGE_INTENTPARSE);
            }
        }
    }
    dns_message_destroy(&m);
}

// A reply lets go of the query's OPT record and signatures, keeping only
// a TSIG to chain the reply's own to; the reset after it leaves none. The
// slots are cleared where the records are let go of, not written again
// after, so every kind of query is checked, each following another kind.
TEST_F(MessageTest, ReplyAndResetLeaveNoOptOrSignatureOfTheQuery) {
    struct Case {
        const char *what;
        bool opt, tsig, sig0;
    } cases[] = {
        {"plain", false, false, false}, {"EDNS", true, false, false},
        {"TSIG", false, true, false},   {"EDNS and SIG(0)", true, false, true},
        {"plain again", false, false, false},
    };
    // No OPT record, signature or their reservation is left.
    auto expect_none = [this] {
        EXPECT_EQ(nullptr, msg->opt);
        EXPECT_EQ(nullptr, msg->tsig);
        EXPECT_EQ(nullptr, msg->tsigname);
        EXPECT_EQ(nullptr, msg->sig0);
        EXPECT_EQ(nullptr, msg->sig0name);
        EXPECT_EQ(0u, msg->sig_reserved);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Wire w;
        w.header(9, 0x0100, 1, 0, 0, unsigned(c.opt) + unsigned(c.tsig) + unsigned(c.sig0));
        w.question("q.example.", T_A, IN);
        if (c.opt) w.rr(".", T_OPT, 1232, 0, {});
        if (c.sig0) w.rr(".", T_SIG, ANY, 0, sig0_rdata(8, 4242, "signer.example."));
        if (c.tsig) w.rr("key.example.", T_TSIG, ANY, 0, tsig_rdata(0));
        ASSERT_EQ(OMU_R_SUCCESS, parse(w.b));
        EXPECT_EQ(c.opt, msg->opt != nullptr);
        EXPECT_EQ(c.tsig, msg->tsig != nullptr && msg->tsigname != nullptr);
        EXPECT_EQ(c.sig0, msg->sig0 != nullptr && msg->sig0name != nullptr);
        ASSERT_EQ(OMU_R_SUCCESS, dns_message_reply(msg, true));
        expect_none();
        EXPECT_EQ(c.tsig, msg->querytsig != nullptr);
        for (int s = 0; s < DNS_SECTION_MAX; s++) EXPECT_EQ(0u, msg->counts[s]) << s;
        EXPECT_EQ(nullptr, msg->cursors[DNS_SECTION_QUESTION]);
        dns_message_reset(msg, DNS_MESSAGE_INTENTPARSE);
        expect_none();
        EXPECT_EQ(nullptr, msg->querytsig);
    }
}

TEST_F(MessageTest, ReplyNeedsAParsedHeaderAndQuestion) {
    bytes shortmsg(5, 0);
    EXPECT_EQ(OMU_R_UNEXPECTEDEND, parse(shortmsg));
    EXPECT_EQ(DNS_R_FORMERR, dns_message_reply(msg, true));
    dns_message_reset(msg, DNS_MESSAGE_INTENTPARSE);
    Wire w;
    w.header(1, 0, 1, 0, 0, 0);
    w.put({0x41});
    EXPECT_EQ(DNS_R_BADLABELTYPE, parse(w.b));
    EXPECT_EQ(DNS_R_FORMERR, dns_message_reply(msg, true));
    EXPECT_EQ(OMU_R_SUCCESS, dns_message_reply(msg, false));
}

// ---------------------------------------------------------------------------
// TSIG and SIG(0) slots through fake signature layers.

struct FakeKey {
    int refs = 0;
    dns_fixedname_t name;
    dns_fixedname_t creator;
    bool generated = false;
    bool hascreator = false;
};
bool fake_verify_ok = false;
int fake_verifies = 0;
dns_trust_t fake_keytrust = dns_trust_secure;
std::vector<bytes> fake_keydata;

void fk_attach(dns_tsigkey_t *s, dns_tsigkey_t **t) {
    reinterpret_cast<FakeKey *>(s)->refs++;
    *t = s;
}
void fk_detach(dns_tsigkey_t **k) {
    reinterpret_cast<FakeKey *>(*k)->refs--;
    *k = nullptr;
}
omu_result_t fk_sizes(dns_tsigkey_t *k, unsigned *nl, unsigned *al, unsigned *ss) {
    *nl = reinterpret_cast<FakeKey *>(k)->name.name.length;
    *al = 13;  // hmac-sha256.
    *ss = 32;
    return OMU_R_SUCCESS;
}
void fk_identity(dns_tsigkey_t *k, const dns_name_t **n, omu_boolean_t *g, const dns_name_t **c) {
    auto *f = reinterpret_cast<FakeKey *>(k);
    *n = &f->name.name;
    *g = f->generated;
    *c = f->hascreator ? &f->creator.name : nullptr;
}
// Leaves a TSIG rdataset in the slot as the TSIG layer does.
omu_result_t fk_sign(dns_message_t *m) {
    Builder b{m};
    m->tsigname = b.name("key.example.");
    m->tsig = b.rdataset(ANY, T_TSIG, 0, {tsig_rdata(0)});
    return OMU_R_SUCCESS;
}
omu_result_t fk_sig0sign(dns_message_t *m, dst_key_t *) {
    Builder b{m};
    m->sig0 = b.rdataset(ANY, T_SIG, 0, {sig0_rdata(8, 1, "signer.example.")});
    return OMU_R_SUCCESS;
}
omu_result_t fk_keysizes(dst_key_t *, unsigned *nl, unsigned *ss) {
    *nl = 16;
    *ss = 64;
    return OMU_R_SUCCESS;
}
// The view's KEY set: the records in fake_keydata, at fake_keytrust.
dns_rdatalist_t fake_keylist;
std::vector<dns_rdata_t> fake_keyrdata;
omu_result_t fk_findkey(dns_view_t *, const dns_name_t *, dns_rdataset_t *rds) {
    dns_rdatalist_init(&fake_keylist);
    fake_keylist.rdclass = IN;
    fake_keylist.type = T_KEY;
    fake_keyrdata.assign(fake_keydata.size(), dns_rdata_t());
    for (size_t i = 0; i < fake_keydata.size(); i++) {
        dns_rdata_init(&fake_keyrdata[i]);
        omu_region_t r = {fake_keydata[i].data(), static_cast<unsigned>(fake_keydata[i].size())};
        dns_rdata_fromregion(&fake_keyrdata[i], IN, T_KEY, &r);
        OMU_LIST_APPEND(fake_keylist.rdata, &fake_keyrdata[i], link);
    }
    EXPECT_EQ(OMU_R_SUCCESS, dns_rdatalist_tordataset(&fake_keylist, rds));
    rds->trust = fake_keytrust;
    return OMU_R_SUCCESS;
}
// A "key" is the KEY data itself: flags 2, protocol 1, algorithm 1, tag 2.
omu_result_t fk_fromdns(dns_view_t *, const dns_name_t *, dns_rdata_t *rd, dst_key_t **k) {
    *k = reinterpret_cast<dst_key_t *>(rd->data);
    return OMU_R_SUCCESS;
}
void fk_info(dst_key_t *k, dns_secalg_t *alg, dns_keytag_t *id, dns_secproto_t *proto) {
    auto *p = reinterpret_cast<unsigned char *>(k);
    *proto = p[2];
    *alg = p[3];
    *id = static_cast<dns_keytag_t>((p[4] << 8) | p[5]);
}
void fk_free(dst_key_t **k) { *k = nullptr; }
omu_result_t fk_sig0verify(omu_buffer_t *, dns_message_t *m, dst_key_t *) {
    fake_verifies++;
    m->verify_attempted = 1;
    if (!fake_verify_ok) return DNS_R_SIGINVALID;
    m->verified_sig = 1;
    return OMU_R_SUCCESS;
}

dns__msgsighooks fakehooks() {
    dns__msgsighooks h = *dns__message_sighooks();
    h.tsigkey_attach = fk_attach;
    h.tsigkey_detach = fk_detach;
    h.tsigkey_sizes = fk_sizes;
    h.tsigkey_identity = fk_identity;
    h.tsig_sign = fk_sign;
    h.sig0_sign = fk_sig0sign;
    h.key_sizes = fk_keysizes;
    h.view_findkey = fk_findkey;
    h.key_fromdns = fk_fromdns;
    h.key_info = fk_info;
    h.key_free = fk_free;
    h.sig0_verify = fk_sig0verify;
    return h;
}

class SlotTest : public MessageTest {
   protected:
    void SetUp() override {
        MessageTest::SetUp();
        dns_fixedname_init(&key.name);
        dns_fixedname_init(&key.creator);
        omu_buffer_t src;
        const char *t = "key.example.";
        omu__buffer_init(&src, const_cast<char *>(t), 12);
        omu__buffer_add(&src, 12);
        omu__buffer_setactive(&src, 12);
        ASSERT_EQ(OMU_R_SUCCESS, dns_name_fromtext(&key.name.name, &src, nullptr, 0, nullptr));
        const char *c = "creator.example.";
        omu__buffer_init(&src, const_cast<char *>(c), 16);
        omu__buffer_add(&src, 16);
        omu__buffer_setactive(&src, 16);
        ASSERT_EQ(OMU_R_SUCCESS, dns_name_fromtext(&key.creator.name, &src, nullptr, 0, nullptr));
        hooks = fakehooks();
        fake_verify_ok = false;
        fake_verifies = 0;
        fake_keytrust = dns_trust_secure;
        fake_keydata.clear();
    }
    void usefakes() { dns__message_setsighooks(&hooks); }
    dns_tsigkey_t *tkey() { return reinterpret_cast<dns_tsigkey_t *>(&key); }
    FakeKey key;
    dns__msgsighooks hooks;
};

TEST_F(SlotTest, ASigZeroKeyTheLayerCannotSizeIsNeverSet) {
    hooks.key_sizes = [](dst_key_t *, unsigned int *, unsigned int *) -> omu_result_t {
        return DST_R_UNSUPPORTEDALG;
    };
    usefakes();
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &msg));
    int dummy;
    EXPECT_EQ(DST_R_UNSUPPORTEDALG,
              dns_message_setsig0key(msg, reinterpret_cast<dst_key_t *>(&dummy)));
    EXPECT_EQ(nullptr, dns_message_getsig0key(msg));
    EXPECT_EQ(0u, msg->reserved);
}

TEST_F(SlotTest, AnUnverifiedTsigNeverNamesASigner) {
    // A parsed message signed with a key nobody holds: the check fails and
    // the signer is never reported.
    Wire w;
    w.header(1, 0, 0, 0, 0, 1);
    w.rr("key.example.", T_TSIG, ANY, 0, tsig_rdata(0));
    ASSERT_EQ(OMU_R_SUCCESS, parse(w.b));
    EXPECT_NE(OMU_R_SUCCESS, dns_message_checksig(msg, nullptr));
    EXPECT_FALSE(msg->verified_sig);
    dns_fixedname_t fn;
    dns_fixedname_init(&fn);
    EXPECT_NE(OMU_R_SUCCESS, dns_message_signer(msg, &fn.name));
}

TEST_F(SlotTest, TsigKeyReservesAndClears) {
    usefakes();
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &msg));
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_settsigkey(msg, tkey()));
    EXPECT_EQ(1, key.refs);
    EXPECT_EQ(26u + 13u + 13u + 32u, msg->sig_reserved);
    EXPECT_EQ(msg->sig_reserved, msg->reserved);
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_settsigkey(msg, nullptr));
    EXPECT_EQ(0, key.refs);
    EXPECT_EQ(0u, msg->reserved);

    // Parse intent: the key is held but nothing reserved.
    dns_message_reset(msg, DNS_MESSAGE_INTENTPARSE);
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_settsigkey(msg, tkey()));
    EXPECT_EQ(0u, msg->reserved);
    dns_message_resetsig(msg);
    EXPECT_EQ(0, key.refs);

    // A reservation that does not fit leaves no key.
    dns_message_reset(msg, DNS_MESSAGE_INTENTRENDER);
    Renderer r(mctx, 60);
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_renderbegin(msg, &r.cctx, &r.buf));
    EXPECT_EQ(OMU_R_NOSPACE, dns_message_settsigkey(msg, tkey()));
    EXPECT_EQ(0, key.refs);
    EXPECT_EQ(0u, msg->sig_reserved);
    dns_message_renderreset(msg);
}

TEST_F(SlotTest, SigZeroKeyNullClearsKeyAndReservation) {
    usefakes();
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &msg));
    int k;
    auto *key0 = reinterpret_cast<dst_key_t *>(&k);
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_setsig0key(msg, key0));
    EXPECT_EQ(27u + 16u + 64u, msg->reserved);
    EXPECT_EQ(key0, dns_message_getsig0key(msg));
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_setsig0key(msg, nullptr));
    EXPECT_EQ(nullptr, dns_message_getsig0key(msg));
    EXPECT_EQ(0u, msg->reserved);
    EXPECT_EQ(0u, msg->sig_reserved);
    // A new key can be set after clearing.
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_setsig0key(msg, key0));

    // Rendered and signed: SIG(0) last, its owner the root.
    Builder b{msg};
    b.question("a.example.", IN, T_A);
    Renderer r(mctx);
    ASSERT_EQ(OMU_R_SUCCESS, r.all(msg));
    dns_name_t *owner = nullptr;
    ASSERT_NE(nullptr, dns_message_getsig0(msg, &owner));
    EXPECT_EQ(dns_rootname, owner);
    bytes out = r.out();
    EXPECT_EQ(1, out[11]);
    dns_message_t *saved = msg;
    msg = nullptr;
    dns__message_setsighooks(nullptr);
    ASSERT_EQ(OMU_R_SUCCESS, parse(out));
    EXPECT_NE(nullptr, dns_message_getsig0(msg, nullptr));
    dns_message_destroy(&msg);
    msg = saved;
}

TEST_F(SlotTest, SignedTruncatedResponseKeepsQuestionOptAndTsig) {
    usefakes();
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &msg));
    Builder b{msg};
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_settsigkey(msg, tkey()));
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_setopt(msg, b.opt(1232, 0, {})));
    msg->flags = DNS_MESSAGEFLAG_QR | DNS_MESSAGEFLAG_TC;
    b.question("a.example.", IN, T_A);
    b.add(DNS_SECTION_ANSWER, "a.example.", IN, T_A, 60, {a_rdata(1)});
    b.add(DNS_SECTION_ADDITIONAL, "x.example.", IN, T_A, 60, {a_rdata(2)});
    Renderer r(mctx);
    ASSERT_EQ(OMU_R_SUCCESS, r.all(msg));
    bytes out = r.out();
    EXPECT_EQ(1, out[5]);   // question
    EXPECT_EQ(0, out[7]);   // answer
    EXPECT_EQ(0, out[9]);   // authority
    EXPECT_EQ(2, out[11]);  // OPT and TSIG
    dns_message_t *saved = msg;
    msg = nullptr;
    ASSERT_EQ(OMU_R_SUCCESS, parse(out));
    EXPECT_NE(nullptr, dns_message_getopt(msg));
    EXPECT_NE(nullptr, dns_message_gettsig(msg, nullptr));
    EXPECT_TRUE(section(DNS_SECTION_ADDITIONAL).empty());
    dns_message_destroy(&msg);
    msg = saved;
}

TEST_F(SlotTest, ReplyToASignedQueryReservesForItsTsig) {
    usefakes();
    struct {
        dns_rcode_t status;
        unsigned space;
    } cases[] = {{0, 26 + 13 + 13 + 32}, {18, 26 + 13 + 13 + 32 + 6}};
    for (const auto &c : cases) {
        if (msg != nullptr) dns_message_reset(msg, DNS_MESSAGE_INTENTPARSE);
        Wire w;
        w.header(1, 0, 1, 0, 0, 1);
        w.question("a.example.", T_A, IN);
        w.rr("key.example.", T_TSIG, ANY, 0, tsig_rdata(0));
        ASSERT_EQ(OMU_R_SUCCESS, parse(w.b));
        // The TSIG layer leaves the key it verified with in the message.
        fk_attach(tkey(), &msg->tsigkey);
        msg->tsigstatus = c.status;
        ASSERT_EQ(OMU_R_SUCCESS, dns_message_reply(msg, true));
        EXPECT_EQ(c.status, msg->querytsigstatus);
        EXPECT_EQ(0, msg->tsigstatus);
        EXPECT_EQ(c.space, msg->sig_reserved);
        EXPECT_NE(nullptr, msg->querytsig);  // the reply's TSIG chains to it
        EXPECT_EQ(nullptr, msg->tsig);
    }
    dns_message_destroy(&msg);
    EXPECT_EQ(0, key.refs);
}

TEST_F(SlotTest, SignerNamesOnlyAVerifiedTsig) {
    usefakes();
    Wire w;
    w.header(1, 0, 0, 0, 0, 1);
    w.rr("key.example.", T_TSIG, ANY, 0, tsig_rdata(0));
    Wire werr;
    werr.header(1, 0, 0, 0, 0, 1);
    werr.rr("key.example.", T_TSIG, ANY, 0, tsig_rdata(17));
    struct {
        const char *what;
        bytes *wire;
        bool attempted, verified, withkey, generated, creator;
        dns_rcode_t status;
        omu_result_t result;
        const char *signer;
    } cases[] = {
        {"not checked", &w.b, false, false, true, false, false, 0, DNS_R_NOTVERIFIEDYET, nullptr},
        {"BADSIG", &w.b, true, false, true, false, false, 16, DNS_R_TSIGVERIFYFAILURE, "key.example"},
        {"attempted, not verified", &w.b, true, false, true, false, false, 0, DNS_R_TSIGVERIFYFAILURE, "key.example"},
        {"record error", &werr.b, true, true, true, false, false, 0, DNS_R_TSIGERRORSET, "key.example"},
        {"verified", &w.b, true, true, true, false, false, 0, OMU_R_SUCCESS, "key.example"},
        {"verified, no key", &w.b, true, true, false, false, false, 0, DNS_R_TSIGVERIFYFAILURE, nullptr},
        {"generated key", &w.b, true, true, true, true, true, 0, OMU_R_SUCCESS, "creator.example"},
        {"generated, no creator", &w.b, true, true, true, true, false, 0, DNS_R_NOIDENTITY, "key.example"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (msg != nullptr) dns_message_reset(msg, DNS_MESSAGE_INTENTPARSE);
        ASSERT_EQ(OMU_R_SUCCESS, parse(*c.wire));
        if (c.withkey) fk_attach(tkey(), &msg->tsigkey);
        key.generated = c.generated;
        key.hascreator = c.creator;
        msg->verify_attempted = c.attempted;
        msg->verified_sig = c.verified;
        msg->tsigstatus = c.status;
        dns_name_t signer;
        dns_name_init(&signer, nullptr);
        EXPECT_EQ(c.result, dns_message_signer(msg, &signer));
        if (c.signer != nullptr) {
            char text[DNS_NAME_FORMATSIZE];
            dns_name_format(&signer, text, sizeof(text));
            EXPECT_STREQ(c.signer, text);
        }
    }
    // An unsigned message has no signer at all.
    dns_message_reset(msg, DNS_MESSAGE_INTENTPARSE);
    Wire plain;
    plain.header(1, 0, 0, 0, 0, 0);
    ASSERT_EQ(OMU_R_SUCCESS, parse(plain.b));
    dns_fixedname_t fn;
    dns_fixedname_init(&fn);
    EXPECT_EQ(OMU_R_NOTFOUND, dns_message_signer(msg, &fn.name));
}

TEST_F(SlotTest, SigZeroCheckNeedsASecureMatchingKey) {
    usefakes();
    Wire w;
    w.header(1, 0x2800, 1, 0, 0, 1);
    w.question("example.", T_SOA, IN);
    w.rr(".", T_SIG, ANY, 0, sig0_rdata(8, 4242, "signer.example."));
    auto keydata = [](unsigned proto, unsigned alg, unsigned tag) {
        return bytes{0, 0, static_cast<uint8_t>(proto), static_cast<uint8_t>(alg),
                     static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag)};
    };
    int viewobj;
    auto *view = reinterpret_cast<dns_view_t *>(&viewobj);
    struct {
        const char *what;
        bool withview;
        dns_trust_t trust;
        std::vector<bytes> keys;
        bool verifies;
        omu_result_t result;
        int verifications;
    } cases[] = {
        {"no view", false, dns_trust_secure, {keydata(3, 8, 4242)}, true, DNS_R_KEYUNAUTHORIZED, 0},
        {"answer trust", true, dns_trust_answer, {keydata(3, 8, 4242)}, true, DNS_R_KEYUNAUTHORIZED, 0},
        {"no matching key", true, dns_trust_secure,
         {keydata(3, 7, 4242), keydata(3, 8, 1), keydata(2, 8, 4242)}, true, DNS_R_KEYUNAUTHORIZED, 0},
        {"signature does not verify", true, dns_trust_secure, {keydata(3, 8, 4242)}, false,
         DNS_R_KEYUNAUTHORIZED, 1},
        {"second key verifies", true, dns_trust_secure,
         {keydata(1, 8, 4242), keydata(255, 8, 4242)}, true, OMU_R_SUCCESS, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (msg != nullptr) dns_message_reset(msg, DNS_MESSAGE_INTENTPARSE);
        ASSERT_EQ(OMU_R_SUCCESS, parse(w.b));
        fake_keytrust = c.trust;
        fake_keydata = c.keys;
        fake_verify_ok = c.verifies;
        fake_verifies = 0;
        EXPECT_EQ(c.result, dns_message_checksig(msg, c.withview ? view : nullptr));
        EXPECT_EQ(c.verifications, fake_verifies);
        dns_fixedname_t fn;
        dns_fixedname_init(&fn);
        if (c.result == OMU_R_SUCCESS) {
            EXPECT_EQ(OMU_R_SUCCESS, dns_message_signer(msg, &fn.name));
            char text[DNS_NAME_FORMATSIZE];
            dns_name_format(&fn.name, text, sizeof(text));
            EXPECT_STREQ("signer.example", text);
        }
    }
}

// ---------------------------------------------------------------------------
// The round-trip driver for the system test: with MESSAGE_ROUNDTRIP_DIR set,
// every <name>.wire listed in its file "list" is parsed; <name>.verdict gets "ok" or
// "FORMERR" (or the result's text), and <name>.render the message rendered
// again (for the peer to read back).

TEST(MessageRoundTrip, Driver) {
    const char *dir = getenv("MESSAGE_ROUNDTRIP_DIR");
    if (dir == nullptr) GTEST_SKIP() << "MESSAGE_ROUNDTRIP_DIR not set";
    std::ifstream list(std::string(dir) + "/list");
    ASSERT_TRUE(list.good()) << "no list file in " << dir;
    omu_mem_t *mctx = nullptr;
    ASSERT_EQ(OMU_R_SUCCESS, omu_mem_create(0, 0, &mctx));
    std::string base;
    int n = 0;
    while (std::getline(list, base)) {
        if (base.empty()) continue;
        std::ifstream in(std::string(dir) + "/" + base + ".wire", std::ios::binary);
        bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        dns_message_t *m = nullptr;
        ASSERT_EQ(OMU_R_SUCCESS, dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &m));
        omu_buffer_t src;
        omu__buffer_init(&src, b.data(), static_cast<unsigned>(b.size()));
        omu__buffer_add(&src, static_cast<unsigned>(b.size()));
        // <name>.options, when present, holds the parse options (a zone
        // transfer is read in wire order, as the transfer client does).
        unsigned int options = 0;
        std::ifstream opts(std::string(dir) + "/" + base + ".options");
        if (opts.good()) opts >> options;
        omu_result_t result = dns_message_parse(m, &src, options);
        std::ofstream verdict(std::string(dir) + "/" + base + ".verdict");
        verdict << (result == OMU_R_SUCCESS ? "ok" : dns_result_totext(result)) << "\n";
        if (result == OMU_R_SUCCESS) {
            dns_message_t *r = nullptr;
            ASSERT_EQ(OMU_R_SUCCESS, dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &r));
            copyinto(m, r);
            Renderer rr(mctx, 65535);
            ASSERT_EQ(OMU_R_SUCCESS, rr.all(r, DNS_RENDEROPT_INORDER)) << base;
            bytes out = rr.out();
            std::ofstream o(std::string(dir) + "/" + base + ".render", std::ios::binary);
            o.write(reinterpret_cast<const char *>(out.data()), out.size());
            dns_message_destroy(&r);
        }
        dns_message_destroy(&m);
        n++;
    }
    EXPECT_GT(n, 0);
    EXPECT_EQ(0u, omu_mem_inuse(mctx));
    omu_mem_detach(&mctx);
}

}  // namespace
