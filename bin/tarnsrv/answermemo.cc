// The answer memo of a listened UDP socket (tarnsrv/answermemo.h).
#include <tarnsrv/answermemo.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <dns/answergen.h>
#include <dns/message.h>
#include <dns/rbtdb.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <omu/log.h>
#include <omu/util.h>

#include <tarnsrv/client.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/server.h>
#include <tarnsrv/stats.h>

namespace {

// Room for a kept query (after its id) and its answer together: enough for
// the usual answers of an authoritative server; longer ones are not kept.
constexpr unsigned int kRoom = 464;
// 2,048 answers, 1 MB, in sets of sixteen. A query's set is chosen by the
// low bits of its hash; the set's head holds a tag of each way (the hash's
// top bits), so that a look-up reads the head's line and then only the slot
// whose tag matches. Sixteen ways keep a busy server's hot answers against
// the rarer queries that share their set: the replacement takes a way not
// given out since the set's ways were last all given out, and a fill does
// not count as given out, so one-off queries replace one another and not
// the answers that are asked for again.
constexpr unsigned int kSets = 128;  // a power of two
constexpr unsigned int kWays = 16;
using waymask = uint16_t;
static_assert(sizeof(waymask) * 8 == kWays);

struct slot {
    uint64_t generation;     // the answers' generation it was made under
    uint32_t hash;           // of the query's bytes
    uint16_t keylength;      // the query's bytes after its id, at bytes[0]
    uint16_t answerlength;   // the answer, after the query's bytes
    ns_answercounts counts;  // what a repeat counts
    dns_db_t *cachedb;       // the cache whose count it depends on, or none
    uint64_t cachechanges;   // that count
    unsigned char bytes[kRoom];
};
static_assert(sizeof(slot) == 512, "a slot of 512 bytes");

// A set's head: one line. Its masks hold for its generation only: a set
// whose generation has gone holds nothing that may be given out, and its
// ways are free.
struct alignas(64) sethead {
    uint64_t generation;  // the answers' generation of the masks
    waymask filled;       // ways filled under that generation
    waymask recent;       // ways given out since the masks were last reset; never all
    alignas(16) uint16_t tag[kWays];  // each way's hash >> 16
};
static_assert(sizeof(sethead) == 64, "a set's head of one line");

// The memo's one block: the heads, then the slots, from the block's first
// line boundary.
constexpr size_t kBlockSize = 64 + sizeof(sethead) * kSets + sizeof(slot) * kSets * kWays;

// A query's set and its tag there: bits of its hash apart.
unsigned int setof(uint32_t hash) {
    return hash & (kSets - 1);
}
uint16_t tagof(uint32_t hash) {
    return uint16_t(hash >> 16);
}

// The filled ways of head h whose tag is t: all sixteen compared at once
// where the machine can.
waymask tagged(const sethead &h, uint16_t t) {
#if defined(__SSE2__)
    const __m128i want = _mm_set1_epi16(static_cast<short>(t));
    const __m128i lo =
        _mm_cmpeq_epi16(_mm_load_si128(reinterpret_cast<const __m128i *>(&h.tag[0])), want);
    const __m128i hi =
        _mm_cmpeq_epi16(_mm_load_si128(reinterpret_cast<const __m128i *>(&h.tag[8])), want);
    const unsigned int m = unsigned(_mm_movemask_epi8(_mm_packs_epi16(lo, hi)));
#else
    unsigned int m = 0;
    for (unsigned int w = 0; w < kWays; w++) m |= unsigned(h.tag[w] == t) << w;
#endif
    return waymask(m & h.filled);
}

// Way w of set h given out: marked, unless it is already (the head is
// then left as it is in the cache). Once every way is marked, only w stays.
void given_out(sethead &h, unsigned int w) {
    const waymask bit = waymask(1u << w);
    if ((h.recent & bit) != 0) return;
    h.recent = waymask(h.recent | bit) == waymask(~0u) ? bit : waymask(h.recent | bit);
}

// Whether slot s holds the query of these bytes (whatever its generation).
bool holds(const slot &s, uint32_t hash, const unsigned char *key, unsigned int keylength) {
    return s.hash == hash && s.keylength == keylength && std::memcmp(s.bytes, key, keylength) == 0;
}

// The hash of a query's bytes: eight at a time. A key's last few bytes
// are taken with the eight that end it, the ones already hashed shifted
// out, rather than a byte at a time; a key shorter than eight bytes (none
// the memo keeps) takes them a byte at a time.
uint32_t keyhash(const unsigned char *p, unsigned int n) {
    constexpr uint64_t kMul = 0xff51afd7ed558ccdull;
    uint64_t h = uint64_t(n) * 0x9e3779b97f4a7c15ull;
    const bool whole = n >= 8;
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * kMul;
        h ^= h >> 29;
    }
    if (n > 0) {
        uint64_t w = 0;
        if (whole) {
            std::memcpy(&w, p + n - 8, 8);
            w >>= 8 * (8 - n);
        } else {
            for (unsigned int i = 0; i < n; i++) w |= uint64_t(p[i]) << (8 * i);
        }
        h = (h ^ w) * kMul;
    }
    h ^= h >> 32;
    return uint32_t(h);
}

// Whether repeats may be answered from the memo at all: nothing that the
// memo would skip is asked for (every query logged, debug logging, a
// blackhole list to check the sender in). The server's, the same for every
// datagram of a batch: tested once a batch.
bool repeats_allowed() {
    ns_server_t *server = ns_g_server;
    if (server == nullptr || server->blackholeacl != nullptr ||
        std::atomic_ref<omu_boolean_t>(server->log_queries).load(std::memory_order_relaxed))
        return false;
    return !omu_log_wouldlog(ns_g_lctx, OMU_LOG_DEBUG(1));
}

// Whether a datagram from `from` may be answered from the memo: of the
// memo's address family, and not from a port whose requests are dropped.
bool sender_allowed(const omu_sockaddr_t *from, int pf) {
    if (from->type.sa.sa_family != pf) return false;
    const in_port_t port = ntohs(pf == AF_INET ? from->type.sin.sin_port : from->type.sin6.sin6_port);
    return ns_client_dropport(port) == 0;
}

// Datagrams one look-up of the memo takes at most: a socket's batch.
constexpr unsigned int kChunk = 64;
// Kinds of counts a repeat's are compared with at most.
constexpr unsigned int kKindsLooked = 8;
static_assert(std::has_unique_object_representations_v<ns_answercounts>,
              "counts compared byte for byte");

// Whether a rendered response is one to keep: a query's answer, positive
// or NXDOMAIN, unsigned, made of zone data and the lists the answer makes
// of it (no cache's sets, whose TTLs go down), with no set of more than one
// record (the order of such a set may change from one answer to the next).
bool keepable(dns_message_t *msg) {
    if (msg->opcode != dns_opcode_query) return false;
    // NOERROR (0) or NXDOMAIN (3).
    if (msg->rcode != 0 && msg->rcode != 3) return false;
    if (msg->tsigkey != nullptr || msg->sig0key != nullptr || msg->tsig != nullptr ||
        msg->sig0 != nullptr)
        return false;
    for (int s = DNS_SECTION_ANSWER; s < DNS_SECTION_MAX; s++)
        for (dns_name_t *name = OMU_LIST_HEAD(msg->sections[s]); name != nullptr;
             name = OMU_LIST_NEXT(name, link))
            for (dns_rdataset_t *rds = OMU_LIST_HEAD(name->list); rds != nullptr;
                 rds = OMU_LIST_NEXT(rds, link))
                if (!dns_rdataset_isassociated(rds) ||
                    !(dns_rbtdb_iszonerdataset(rds) || dns_rdatalist_isbound(rds)) ||
                    dns_rdataset_count(rds) > 1)
                    return false;
    return true;
}

}  // namespace

struct ns_answermemo {
    std::atomic<bool> locked{false};  // the fills and the answerer, a few stores each
    int pf;
    omu_socket_t *sock = nullptr;
    uint64_t hits = 0;  // repeats answered (the tests read it)
    omu_mem_t *mctx = nullptr;
    void *block = nullptr;     // the heads and the slots, once an answer is kept
    sethead *heads = nullptr;  // kSets, in block
    slot *slots = nullptr;     // kSets * kWays after the heads, in block

    void lock() {
        while (locked.exchange(true, std::memory_order_acquire))
            while (locked.load(std::memory_order_relaxed)) {
            }
    }
    void unlock() { locked.store(false, std::memory_order_release); }
};

ns_answermemo_t *ns_answermemo_create(omu_mem_t *mctx, omu_socket_t *sock, int pf) {
    void *p = omu_mem_get(mctx, sizeof(ns_answermemo));
    if (p == nullptr) return nullptr;
    auto *memo = new (p) ns_answermemo;
    memo->pf = pf;
    omu_socket_attach(sock, &memo->sock);
    omu_mem_attach(mctx, &memo->mctx);
    return memo;
}

void ns_answermemo_destroy(ns_answermemo_t **memop) {
    REQUIRE(memop != nullptr && *memop != nullptr);
    ns_answermemo *memo = *memop;
    *memop = nullptr;
    // Once cleared, the socket calls the answerer no more.
    omu_socket_setanswerer(memo->sock, nullptr, nullptr);
    omu_socket_detach(&memo->sock);
    if (memo->block != nullptr) omu_mem_put(memo->mctx, memo->block, kBlockSize);
    omu_mem_t *mctx = memo->mctx;
    memo->~ns_answermemo();
    omu_mem_putanddetach(&mctx, memo, sizeof(ns_answermemo));
}

namespace {

// Answers what it can of offers[0..n-1] (n at most kChunk), under the
// memo's lock taken once: every offer that may be a kept query is hashed,
// and its set's head and then its slot fetched ahead, before the first is
// compared, so that their cache misses overlap. The number answered.
unsigned int answer_chunk(ns_answermemo *memo, omu_socket_offer_t *offers, unsigned int n,
                          uint64_t now) {
    uint32_t hash[kChunk];
    unsigned char which[kChunk];  // the offer of each hash
    unsigned int nkeys = 0;
    for (unsigned int i = 0; i < n; i++) {
        const omu_socket_offer_t *o = &offers[i];
        // A header and a question's root name, type and class at the least.
        if (o->length < 17 || o->length - 2 > kRoom) continue;
        // Requests only: a response (to one of our own queries) goes its way.
        if ((o->data[2] & 0x80) != 0) continue;
        if (!sender_allowed(o->from, memo->pf)) continue;
        hash[nkeys] = keyhash(o->data + 2, o->length - 2);
        which[nkeys++] = static_cast<unsigned char>(i);
    }
    if (nkeys == 0) return 0;

    // The counts of the repeats answered, told apart: the repeats of a
    // batch count much the same (a few kinds of answer), and each kind's
    // counters move once, by its number of repeats.
    struct kind {
        ns_answercounts counts;
        unsigned int times;
    } kinds[kChunk];
    unsigned int nkinds = 0;
    const auto count = [&](const ns_answercounts &c) {
        // The first few kinds are looked through: a batch's usual kinds
        // come early, and the rest are counted one by one.
        for (unsigned int k = 0; k < nkinds && k < kKindsLooked; k++)
            if (std::memcmp(&kinds[k].counts, &c, sizeof(c)) == 0) {
                kinds[k].times++;
                return;
            }
        kinds[nkinds++] = {c, 1};
    };
    unsigned int answered = 0;
    memo->lock();
    if (memo->block == nullptr) {
        memo->unlock();
        return 0;
    }
    for (unsigned int j = 0; j < nkeys; j++) __builtin_prefetch(&memo->heads[setof(hash[j])]);
    waymask ways[kChunk];
    for (unsigned int j = 0; j < nkeys; j++) {
        const unsigned int set = setof(hash[j]);
        const sethead &h = memo->heads[set];
        ways[j] = h.generation == now ? tagged(h, tagof(hash[j])) : waymask(0);
        if (ways[j] != 0) {
            // A slot's fields and its key's start are its first two lines.
            const char *s = reinterpret_cast<const char *>(
                &memo->slots[set * kWays + unsigned(__builtin_ctz(ways[j]))]);
            __builtin_prefetch(s);
            __builtin_prefetch(s + 64);
        }
    }
    for (unsigned int j = 0; j < nkeys; j++) {
        omu_socket_offer_t *o = &offers[which[j]];
        unsigned char *data = o->data;
        const unsigned char *key = data + 2;
        const unsigned int keylength = o->length - 2;
        const unsigned int set = setof(hash[j]);
        for (unsigned int m = ways[j]; m != 0; m &= m - 1) {
            const unsigned int w = unsigned(__builtin_ctz(m));
            const slot *s = &memo->slots[set * kWays + w];
            // The generation before the cache: a cache it names is the
            // configuration's of that generation, which may be gone after it.
            if (s->generation != now || s->answerlength > o->room ||
                !holds(*s, hash[j], key, keylength) ||
                (s->cachedb != nullptr &&
                 dns_rbtdb_cachechanges(s->cachedb) != s->cachechanges))
                continue;
            const unsigned char id0 = data[0], id1 = data[1];
            std::memcpy(data, s->bytes + keylength, s->answerlength);
            data[0] = id0;
            data[1] = id1;
            o->answer = s->answerlength;
            count(s->counts);
            answered++;
            given_out(memo->heads[set], w);
            break;
        }
    }
    memo->hits += answered;
    memo->unlock();
    for (unsigned int k = 0; k < nkinds; k++) ns__stats_replay(&kinds[k].counts, kinds[k].times);
    return answered;
}

}  // namespace

unsigned int ns_answermemo_answer(void *arg, omu_socket_offer_t *offers, unsigned int n) {
    auto *memo = static_cast<ns_answermemo *>(arg);
    if (!repeats_allowed()) return 0;
    const uint64_t now = dns_answergen_current();
    unsigned int answered = 0;
    for (unsigned int first = 0; first < n; first += kChunk)
        answered += answer_chunk(memo, offers + first, n - first < kChunk ? n - first : kChunk, now);
    // One add for the batch: the count is approximate, and its shard may be
    // another thread's too.
    if (answered != 0) ns_client_requests.fetch_add(answered, std::memory_order_relaxed);
    return answered;
}

namespace {
thread_local ns_answerrec threadrec;
}

void ns_answermemo_begin(ns_client_t *client, unsigned int length) {
    if (client->memo == nullptr || (client->attributes & NS_CLIENTATTR_TCP) != 0) {
        ns__answerrec = nullptr;
        return;
    }
    ns_answerrec *rec = &threadrec;
    rec->client = client;
    rec->memo = client->memo;
    rec->generation = dns_answergen_current();
    rec->length = length;
    // Whole, the unused counters too: repeats' counts are compared whole.
    rec->counts = ns_answercounts{0, ns_answercounts::kNoOpcode, ns_answercounts::kNoType, {}};
    rec->cachedb = nullptr;
    rec->cachechanges = 0;
    rec->offered = false;
    // A request too short to be a query, or too long to keep, is not recorded.
    ns__answerrec = length < 14 || length - 2 > kRoom ? nullptr : rec;
}

void ns__answermemo_offer(ns_client_t *client, const unsigned char *answer, unsigned int length) {
    ns_answerrec *rec = ns__answerrec;
    if (rec == nullptr || rec->client != client || rec->offered) return;
    const unsigned int keylength = rec->length - 2;
    if (keylength + length > kRoom || !keepable(client->message)) return;
    const unsigned char *key = client->recvbuf + 2;
    const uint32_t hash = keyhash(key, keylength);
    ns_answermemo *memo = rec->memo;

    memo->lock();
    const bool first = memo->block == nullptr;
    if (first) {
        void *p = omu_mem_get(memo->mctx, kBlockSize);
        if (p == nullptr) {
            memo->unlock();
            return;
        }
        memo->block = p;
        auto line = (reinterpret_cast<uintptr_t>(p) + 63) & ~uintptr_t(63);
        memo->heads = reinterpret_cast<sethead *>(line);
        memo->slots = reinterpret_cast<slot *>(memo->heads + kSets);
        for (unsigned int i = 0; i < kSets; i++) new (&memo->heads[i]) sethead{};
    }
    const uint64_t now = dns_answergen_current();
    sethead &h = memo->heads[setof(hash)];
    if (h.generation != now) {
        h.generation = now;
        h.filled = 0;
        h.recent = 0;
    }
    slot *set = &memo->slots[setof(hash) * kWays];
    // The way that holds this query already, else a free one, else one not
    // given out lately. The new answer is not marked as given out.
    unsigned int way = kWays;
    for (unsigned int m = tagged(h, tagof(hash)); m != 0 && way == kWays; m &= m - 1) {
        const unsigned int w = unsigned(__builtin_ctz(m));
        if (holds(set[w], hash, key, keylength)) way = w;
    }
    if (way == kWays)
        way = unsigned(__builtin_ctz(~unsigned(h.filled != waymask(~0u) ? h.filled : h.recent)));
    INSIST(way < kWays);
    const waymask bit = waymask(1u << way);
    h.filled = waymask(h.filled | bit);
    h.recent = waymask(h.recent & ~bit);
    h.tag[way] = tagof(hash);
    slot *s = &set[way];
    s->generation = rec->generation;
    s->hash = hash;
    s->keylength = uint16_t(keylength);
    s->answerlength = uint16_t(length);
    s->counts = rec->counts;
    s->cachedb = rec->cachedb;
    s->cachechanges = rec->cachechanges;
    std::memcpy(s->bytes, key, keylength);
    std::memcpy(s->bytes + keylength, answer, length);
    memo->unlock();
    rec->offered = true;
    // The socket's answerer takes the socket's lock and, under it, the
    // memo's: it is set with neither held.
    if (first) omu_socket_setanswerer(memo->sock, ns_answermemo_answer, memo);
}

void ns_answermemo_end() { ns__answerrec = nullptr; }

uint64_t ns__answermemo_hits(ns_answermemo_t *memo) {
    memo->lock();
    uint64_t n = memo->hits;
    memo->unlock();
    return n;
}

unsigned int ns__answermemo_kept(ns_answermemo_t *memo) {
    unsigned int n = 0;
    memo->lock();
    if (memo->block != nullptr) {
        // A filled way of the generation's heads whose answer is of it too
        // (a request that began before the generation moved fills one
        // that is not).
        const uint64_t now = dns_answergen_current();
        for (unsigned int i = 0; i < kSets; i++)
            if (memo->heads[i].generation == now)
                for (unsigned int m = memo->heads[i].filled; m != 0; m &= m - 1)
                    if (memo->slots[i * kWays + unsigned(__builtin_ctz(m))].generation == now) n++;
    }
    memo->unlock();
    return n;
}
