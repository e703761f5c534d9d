// The wire form of names: the reader that follows compression pointers,
// the writer that replaces the longest suffix already in the message by a
// pointer, and the compression and decompression contexts behind them.
#include <dns/compress.h>
#include <dns/name.h>
#include <dns/result.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/mem.h>

#include <bit>
#include <cstring>

#include "name/name_p.h"

namespace {

constexpr unsigned int MAXPOINTERS = DNS__NAME_MAXPOINTERS;

// The bucket of a suffix: a hash of its length, its label count and a few
// bytes of its first label (the length byte and the first and last
// characters, case folded). Suffixes in one bucket are told apart by
// length, label count and bytes, so nothing more need be hashed: a bucket
// costs the same whatever the name, and a search that matches the whole
// name at once computes one. The middle character is left out: names of
// a message seldom differ only there, and every hash of a query's names
// costs its load, fold and shift.
static_assert(DNS_COMPRESS_TABLESIZE == 64, "the bucket mask is 64 bits wide");

inline unsigned int suffixbucket(const unsigned char *p, unsigned int length,
                                 unsigned int labels) {
    // Never the root alone: the first label has at least one character.
    unsigned int c = p[0];
    uint32_t h = (length << 24) ^ (labels << 18) ^ (c << 12) ^
                 (uint32_t(dns__name_maptolower[p[1]]) << 6) ^ dns__name_maptolower[p[c]];
    h *= 0x9E3779B1U;
    return h >> 26;
}

// The label offsets of a well-formed name: its own table, or `local`
// filled from its bytes.
const unsigned char *nameoffsets(const dns_name_t *name, unsigned char *local) {
    if (name->offsets != nullptr) return name->offsets;
    unsigned int off = 0;
    unsigned int n = 0;
    while (n < name->labels) {
        INSIST(off < name->length);
        unsigned int c = name->ndata[off];
        INSIST(c <= DNS_NAME_MAXLABEL);
        local[n++] = static_cast<unsigned char>(off);
        off += c + 1;
        if (c == 0) break;
    }
    INSIST(n == name->labels && off == name->length);
    return local;
}

// The bucket of a suffix in the large table: its length, its label count
// and every byte of its first label, case folded. Names of one zone often
// differ only inside their first label, which the few bytes the small
// table hashes cannot tell apart.
static_assert((DNS_COMPRESS_LARGESIZE & (DNS_COMPRESS_LARGESIZE - 1)) == 0,
              "the large table's size is a power of two");

// Four bytes with A-Z made a-z, every other byte as it is: for each byte
// below 0x80, its low seven bits plus 0x3f reach bit 7 from 'A' on, plus
// 0x25 from past 'Z' on, without a carry into the next byte.
inline uint32_t foldword(uint32_t x) {
    uint32_t t = x & 0x7f7f7f7fU;
    uint32_t upper = ((t + 0x3f3f3f3fU) ^ (t + 0x25252525U)) & ~x & 0x80808080U;
    return x | (upper >> 2);
}

// Eight bytes folded as foldword folds four.
inline uint64_t foldword64(uint64_t x) {
    uint64_t t = x & 0x7f7f7f7f7f7f7f7fULL;
    uint64_t upper =
        ((t + 0x3f3f3f3f3f3f3f3fULL) ^ (t + 0x2525252525252525ULL)) & ~x & 0x8080808080808080ULL;
    return x | (upper >> 2);
}

inline unsigned int largebucket(const unsigned char *p, unsigned int length,
                                unsigned int labels) {
    unsigned int c = p[0];
    // A first label of up to seven bytes in a suffix of at least eight:
    // its length byte and characters are one word (the bytes past the
    // label masked off), hashed at once. Which way a suffix is hashed
    // depends only on its own bytes, so equal suffixes meet in one bucket.
    if (c <= 7 && length >= 8) {
        uint64_t x;
        memcpy(&x, p, 8);
        if (c < 7) {
            if constexpr (std::endian::native == std::endian::little)
                x &= (uint64_t{1} << (8 * (c + 1))) - 1;
            else
                x &= ~uint64_t{0} << (8 * (7 - c));
        }
        uint64_t m = (foldword64(x) ^ (uint64_t{length} << 8 | labels) << 40) *
                     0x9E3779B97F4A7C15ULL;
        return static_cast<unsigned int>(m >> 53) & (DNS_COMPRESS_LARGESIZE - 1);
    }
    uint32_t h = 0x811C9DC5U ^ (length << 8) ^ labels;
    // The label a word at a time, the last one or three bytes as one more.
    const unsigned char *q = p + 1;
    unsigned int i = 0;
    for (; i + 4 <= c; i += 4) {
        uint32_t w;
        memcpy(&w, q + i, 4);
        h = (h ^ foldword(w)) * 0x01000193U;
    }
    if (i < c) {
        uint32_t w = 0;
        for (unsigned int j = i; j < c; j++) w = (w << 8) | dns__name_maptolower[q[j]];
        h = (h ^ w) * 0x01000193U;
    }
    h ^= h >> 15;
    h *= 0x2c1b3c6dU;
    h ^= h >> 12;
    return h & (DNS_COMPRESS_LARGESIZE - 1);
}

// The head of the bucket the suffix belongs in, in whichever table is in use.
inline dns_compressnode_t **bucketof(const dns_compress_t *cctx, const unsigned char *p,
                                     unsigned int length, unsigned int labels) {
    if (cctx->large) return &cctx->largetable[largebucket(p, length, labels)];
    return const_cast<dns_compressnode_t **>(&cctx->table[suffixbucket(p, length, labels)]);
}

// The entry numbered n, which must exist.
inline dns_compressnode_t *nodeat(dns_compress_t *cctx, unsigned int n) {
    if (n < DNS_COMPRESS_INITIALNODES) return &cctx->initialnodes[n];
    n -= DNS_COMPRESS_INITIALNODES;
    return &cctx->blocks[n / DNS_COMPRESS_BLOCKNODES][n % DNS_COMPRESS_BLOCKNODES];
}

// Whether the suffix (bytes, length) is one of the suffixes of the name
// whose recording is pending, as the bucket of that suffix would find it
// among its oldest entries: one of the same length, at a label boundary
// of that name, alike byte for byte or letter for letter. Its message
// offset goes to *offset.
inline bool pendingsuffix(const dns_compress_t *cctx, const unsigned char *p, unsigned int len,
                          bool sensitive, omu_uint16_t *offset) {
    const unsigned int qlen = cctx->deferlength;
    if (len > qlen) return false;
    const unsigned char *q = cctx->deferdata;
    const unsigned int at = qlen - len;
    bool same = sensitive ? dns__name_samebytes(q + at, p, len) : dns__name_sameletters(q + at, p, len);
    if (!same) return false;
    // Alike bytes can begin inside a label (a label may hold any bytes):
    // only a suffix that starts at one of the name's labels was recorded.
    unsigned int off = 0;
    while (off < at) off += q[off] + 1u;
    if (off != at) return false;
    *offset = static_cast<omu_uint16_t>(cctx->deferoffset + at);
    return true;
}

// The longest recorded suffix of the name (bytes, length, labels,
// offsets), the root alone excepted: the label it starts
// at, and its message offset in *offset; or -1. One loop per table, so a
// small message's search tests nothing it does not need.
// Only the suffixes starting at labels `nstart` to `nend` - 1 are searched.
// `pendingfirst`: each suffix is compared with the waiting ones before its
// bucket is hashed. No entry in a bucket ever equals a waiting suffix
// (see `deferdata`), so at most one of the two can answer for a suffix
// and the order gives the same answer; a name whose parent is in the
// question is then found without hashing the parent.
template <bool large, bool pendingfirst = false>
[[gnu::always_inline]] inline int findsuffixin(const dns_compress_t *cctx,
                                               const unsigned char *ndata, unsigned int length,
                                               unsigned int labels, const unsigned char *offsets,
                                               unsigned int nend, omu_uint16_t *offset,
                                               unsigned int nstart = 0) {
    bool sensitive = (cctx->allowed & DNS_COMPRESS_CASESENSITIVE) != 0;
    if constexpr (!large) {
        if (cctx->used == 0) {
            // Every bucket is empty (all entries wait to be recorded, as
            // while only the question is known): nothing to hash.
            if (cctx->deferdata == nullptr) return -1;
            for (unsigned int n = nstart; n < nend; n++) {
                if (pendingsuffix(cctx, ndata + offsets[n], length - offsets[n], sensitive, offset))
                    return static_cast<int>(n);
            }
            return -1;
        }
    }
    for (unsigned int n = nstart; n < nend; n++) {
        const unsigned char *p = ndata + offsets[n];
        unsigned int len = length - offsets[n];
        unsigned int nlabels = labels - n;
        if constexpr (!large && pendingfirst) {
            if (cctx->deferdata != nullptr && pendingsuffix(cctx, p, len, sensitive, offset))
                return static_cast<int>(n);
        }
        const dns_compressnode_t *node;
        if constexpr (large) {
            node = cctx->largetable[largebucket(p, len, nlabels)];
        } else {
            unsigned int bucket = suffixbucket(p, len, nlabels);
            node = (cctx->used & (uint64_t{1} << bucket)) != 0 ? cctx->table[bucket] : nullptr;
        }
        for (; node != nullptr; node = node->next) {
            if (node->labels != nlabels || node->r.length != len) continue;
            bool same = sensitive ? dns__name_samebytes(node->r.base, p, len)
                                  : dns__name_sameletters(node->r.base, p, len);
            if (same) {
                *offset = node->offset;
                return static_cast<int>(n);
            }
        }
        if constexpr (!large && !pendingfirst) {
            if (cctx->deferdata != nullptr && pendingsuffix(cctx, p, len, sensitive, offset))
                return static_cast<int>(n);
        }
    }
    return -1;
}

// Each search has a frame of its own, with the loop above in it (no second
// call); the tests of which one to run, and of an empty table, cost the
// caller no frame at all.
[[gnu::noinline]] int findsuffixlarge(const dns_compress_t *cctx, const unsigned char *ndata,
                                      unsigned int length, unsigned int labels,
                                      const unsigned char *offsets, omu_uint16_t *offset) {
    return findsuffixin<true>(cctx, ndata, length, labels, offsets, labels - 1, offset);
}
[[gnu::noinline]] int findsuffixsmall(const dns_compress_t *cctx, const unsigned char *ndata,
                                      unsigned int length, unsigned int labels,
                                      const unsigned char *offsets, omu_uint16_t *offset) {
    return findsuffixin<false>(cctx, ndata, length, labels, offsets, labels - 1, offset);
}

// The small table's search for a name of more than the root label that
// carries no label offsets goes in two steps: the whole name first, whose
// one offset is 0, in the writer itself (an owner written before, a
// server's address after its name: most such names are found so, without
// a call); only when the search goes on are the offsets walked, here,
// into `local`, *offsetsp set to them, and the suffixes after the first
// label searched.
[[gnu::noinline]] int findsuffixsmallrest(const dns_compress_t *cctx, const dns_name_t *name,
                                          unsigned char *local, const unsigned char **offsetsp,
                                          omu_uint16_t *offset) {
    const unsigned char *offsets = nameoffsets(name, local);
    *offsetsp = offsets;
    return findsuffixin<false>(cctx, name->ndata, name->length, name->labels, offsets,
                               name->labels - 1, offset, 1);
}

// The large table's search when the name's suffix after its first label
// is the one the memo holds: the whole name is searched, the rest is the
// memo's answer. Otherwise the full search. *shared tells which it was.
inline int findsuffixmemo(const dns_compress_t *cctx, const unsigned char *ndata,
                          unsigned int length, unsigned int labels, const unsigned char *offsets,
                          omu_uint16_t *offset, bool *shared) {
    if (cctx->memo && cctx->memocount == cctx->count && labels > 2) {
        unsigned int s = offsets[1];
        if (length - s == cctx->memolength &&
            dns__name_samebytes(ndata + s, cctx->memobytes, length - s)) {
            *shared = true;
            if (findsuffixin<true>(cctx, ndata, length, labels, offsets, 1, offset) == 0) return 0;
            if (cctx->memoskip < 0) return -1;
            *offset = cctx->memooffset;
            return 1 + cctx->memoskip;
        }
    }
    *shared = false;
    return findsuffixin<true>(cctx, ndata, length, labels, offsets, labels - 1, offset);
}

// After a name of more than two labels was written in the large table's
// time: the table's answer for its suffix after the first label, given
// the name's own answer n (-1 none, 0 the whole name) and the `added`
// entries its recording made. Nothing changes when the whole name
// matched: nothing was recorded, so the memo still holds.
void setmemo(dns_compress_t *cctx, const unsigned char *ndata, unsigned int length,
             const unsigned char *offsets, int n, omu_uint16_t match, unsigned int offset,
             unsigned int added, bool searched, bool shared) {
    if (n == 0) return;
    // A name written without a search tells nothing of the suffix unless
    // the suffix itself was recorded.
    if (!searched && added < 2) return;
    int skip;
    omu_uint16_t at = match;
    if (added >= 2) {
        // The suffix itself was recorded, the newest entry of its bytes.
        skip = 0;
        at = static_cast<omu_uint16_t>(offset + offsets[1]);
    } else {
        // Nothing at or below the suffix was added: its answer is the
        // name's own, one label further in.
        skip = n > 0 ? n - 1 : -1;
    }
    if (!shared) {
        unsigned int s = offsets[1];
        cctx->memolength = static_cast<unsigned char>(length - s);
        memcpy(cctx->memobytes, ndata + s, length - s);
    }
    cctx->memoskip = static_cast<signed char>(skip);
    cctx->memooffset = at;
    cctx->memocount = cctx->count;
    cctx->memo = true;
}

inline int findsuffix(const dns_compress_t *cctx, const unsigned char *ndata, unsigned int length,
                      unsigned int labels, const unsigned char *offsets, omu_uint16_t *offset) {
    if (cctx->count == 0) return -1;
    if (cctx->large) return findsuffixlarge(cctx, ndata, length, labels, offsets, offset);
    return findsuffixsmall(cctx, ndata, length, labels, offsets, offset);
}

// Moves every entry into the large table, allocating it the first time.
// Entries go in by rising number, so each bucket stays newest first.
void recordpending(dns_compress_t *cctx);

bool golarge(dns_compress_t *cctx) {
    // Every entry moves, the pending ones too.
    recordpending(cctx);
    if (cctx->largetable == nullptr) {
        void *p = omu_mem_get(cctx->mctx, DNS_COMPRESS_LARGESIZE * sizeof(dns_compressnode_t *));
        if (p == nullptr) return false;
        cctx->largetable = static_cast<dns_compressnode_t **>(p);
        memset(p, 0, DNS_COMPRESS_LARGESIZE * sizeof(dns_compressnode_t *));
    }
    cctx->used = 0;
    cctx->large = true;
    for (unsigned int n = 0; n < cctx->count; n++) {
        dns_compressnode_t *node = nodeat(cctx, n);
        dns_compressnode_t **head = bucketof(cctx, node->r.base, node->r.length, node->labels);
        node->next = *head;
        *head = node;
    }
    return true;
}

// A free entry beyond the built-in ones for number cctx->count, or null
// when none can be had.
dns_compressnode_t *newnode(dns_compress_t *cctx) {
    unsigned int n = cctx->count;
    unsigned int block = (n - DNS_COMPRESS_INITIALNODES) / DNS_COMPRESS_BLOCKNODES;
    if (block >= DNS_COMPRESS_MAXBLOCKS) return nullptr;
    if (block == cctx->nblocks) {
        void *p = omu_mem_get(cctx->mctx, DNS_COMPRESS_BLOCKNODES * sizeof(dns_compressnode_t));
        if (p == nullptr) return nullptr;
        cctx->blocks[cctx->nblocks++] = static_cast<dns_compressnode_t *>(p);
    }
    return nodeat(cctx, n);
}

// Records the suffixes of the name starting at labels 0 to k - 1, the name
// being written at message offset `offset`, into one of the tables.
template <bool large>
[[gnu::always_inline]] inline void addsuffixesin(dns_compress_t *cctx, unsigned char *ndata,
                                                 unsigned int length, unsigned int labels,
                                                 const unsigned char *offsets, unsigned int k,
                                                 unsigned int offset) {
    for (unsigned int start = 0; start < k; start++) {
        unsigned int suffixoffset = offset + offsets[start];
        // A suffix at 0x4000 or beyond could never be pointed at: it is
        // not recorded (and neither are the ones after it).
        if (suffixoffset >= DNS_COMPRESS_MAXOFFSET) break;
        dns_compressnode_t *node;
        if (cctx->count < DNS_COMPRESS_INITIALNODES) {
            node = &cctx->initialnodes[cctx->count];
        } else {
            // Out of memory only makes later names compress less.
            node = newnode(cctx);
            if (node == nullptr) return;
        }
        node->count = cctx->count++;
        node->offset = static_cast<omu_uint16_t>(suffixoffset);
        node->r.base = ndata + offsets[start];
        node->r.length = length - offsets[start];
        node->labels = static_cast<unsigned char>(labels - start);
        if constexpr (large) {
            dns_compressnode_t **head = &cctx->largetable[largebucket(
                node->r.base, node->r.length, node->labels)];
            node->next = *head;
            *head = node;
        } else {
            unsigned int bucket = suffixbucket(node->r.base, node->r.length, node->labels);
            const uint64_t bit = uint64_t{1} << bucket;
            node->next = (cctx->used & bit) != 0 ? cctx->table[bucket] : nullptr;
            cctx->table[bucket] = node;
            cctx->used |= bit;
        }
    }
}

[[gnu::noinline]] void addsuffixessmall(dns_compress_t *cctx, unsigned char *ndata,
                                        unsigned int length, unsigned int labels,
                                        const unsigned char *offsets, unsigned int k,
                                        unsigned int offset) {
    addsuffixesin<false>(cctx, ndata, length, labels, offsets, k, offset);
}
[[gnu::noinline]] void addsuffixeslarge(dns_compress_t *cctx, unsigned char *ndata,
                                        unsigned int length, unsigned int labels,
                                        const unsigned char *offsets, unsigned int k,
                                        unsigned int offset) {
    addsuffixesin<true>(cctx, ndata, length, labels, offsets, k, offset);
}

template <bool inlined = false>
[[gnu::always_inline]] inline void addsuffixes(dns_compress_t *cctx, unsigned char *ndata,
                                               unsigned int length, unsigned int labels,
                                               const unsigned char *offsets, unsigned int k,
                                               unsigned int offset) {
    // A name written past the pointers' reach has no suffix to record: a
    // large message's later names go without the call.
    if (offset >= DNS_COMPRESS_MAXOFFSET) return;
    // A table about to grow past the small one's reach moves first. A
    // large table that cannot be had only makes later searches longer.
    if (!cctx->large && cctx->count + k > DNS_COMPRESS_LARGEAT) (void)golarge(cctx);
    if (cctx->large)
        addsuffixeslarge(cctx, ndata, length, labels, offsets, k, offset);
    else if (inlined)
        addsuffixesin<false>(cctx, ndata, length, labels, offsets, k, offset);
    else
        addsuffixessmall(cctx, ndata, length, labels, offsets, k, offset);
}

// Records the suffixes of the name written first whose recording was left
// for later, exactly as its writer would have recorded them then: into
// the slots kept for their numbers, each behind every entry of its bucket
// (all added later), the longest last.
[[gnu::noinline]] void recorddeferred(dns_compress_t *cctx) {
    INSIST(!cctx->large);
    auto *ndata = const_cast<unsigned char *>(cctx->deferdata);
    cctx->deferdata = nullptr;
    const unsigned int labels = cctx->deferlabels, length = cctx->deferlength;
    const unsigned int k = labels - 1;
    INSIST(k <= DNS_COMPRESS_INITIALNODES && k <= cctx->count);
    unsigned char offsets[DNS_NAME_MAXLABELS];
    unsigned int off = 0;
    for (unsigned int n = 0; n < labels; n++) {
        offsets[n] = static_cast<unsigned char>(off);
        off += ndata[off] + 1u;
    }
    for (unsigned int start = k; start-- > 0;) {
        dns_compressnode_t *node = &cctx->initialnodes[start];
        node->count = static_cast<omu_uint16_t>(start);
        node->offset = static_cast<omu_uint16_t>(cctx->deferoffset + offsets[start]);
        node->r.base = ndata + offsets[start];
        node->r.length = length - offsets[start];
        node->labels = static_cast<unsigned char>(labels - start);
        node->next = nullptr;
        unsigned int bucket = suffixbucket(node->r.base, node->r.length, node->labels);
        const uint64_t bit = uint64_t{1} << bucket;
        if ((cctx->used & bit) == 0) cctx->table[bucket] = nullptr;
        dns_compressnode_t **tail = &cctx->table[bucket];
        while (*tail != nullptr) tail = &(*tail)->next;
        *tail = node;
        cctx->used |= bit;
    }
}

inline void recordpending(dns_compress_t *cctx) {
    if (cctx->deferdata != nullptr) recorddeferred(cctx);
}

// Empties the buckets; the entries' memory stays for reuse.
void emptytable(dns_compress_t *cctx) {
    cctx->deferdata = nullptr;
    // A small-table head is read only while its bit is set: clearing the
    // bits empties the table.
    cctx->used = 0;
    if (cctx->large)
        memset(cctx->largetable, 0, DNS_COMPRESS_LARGESIZE * sizeof(dns_compressnode_t *));
    cctx->large = false;
    cctx->count = 0;
    cctx->memo = false;
}

inline bool reusable(const dns_name_t *name) {
    return (name->attributes & (DNS_NAMEATTR_READONLY | DNS_NAMEATTR_DYNAMIC)) == 0;
}

}  // namespace

// ---- Compression context ----

omu_result_t dns_compress_init(dns_compress_t *cctx, int edns, omu_mem_t *mctx) {
    REQUIRE(cctx != nullptr);
    REQUIRE(mctx != nullptr);
    cctx->allowed = 0;
    cctx->edns = edns;
    // No head need be cleared: none is read before its bit is set.
    cctx->used = 0;
    cctx->count = 0;
    cctx->mctx = mctx;
    cctx->nblocks = 0;
    cctx->largetable = nullptr;
    cctx->large = false;
    cctx->memo = false;
    cctx->deferdata = nullptr;
    cctx->magic = DNS_CCTX_MAGIC;
    return OMU_R_SUCCESS;
}

namespace {

// The entries beyond the built-in ones, allocated in blocks, and the large
// table: what a context let go of gives back. A typical message has none.
[[gnu::noinline]] void releasememory(dns_compress_t *cctx) {
    for (unsigned int i = 0; i < cctx->nblocks; i++)
        omu_mem_put(cctx->mctx, cctx->blocks[i],
                    DNS_COMPRESS_BLOCKNODES * sizeof(dns_compressnode_t));
    cctx->nblocks = 0;
    if (cctx->largetable != nullptr)
        omu_mem_put(cctx->mctx, cctx->largetable,
                    DNS_COMPRESS_LARGESIZE * sizeof(dns_compressnode_t *));
    cctx->largetable = nullptr;
}

}  // namespace

void dns_compress_invalidate(dns_compress_t *cctx) {
    REQUIRE(DNS_CCTX_VALID(cctx));
    cctx->magic = 0;
    // The table is left empty, as emptytable() leaves it, without clearing
    // a large table about to be given back: a context started again on
    // this memory reads no head before its bit is set.
    cctx->deferdata = nullptr;
    cctx->used = 0;
    cctx->large = false;
    cctx->count = 0;
    cctx->memo = false;
    cctx->allowed = 0;
    cctx->edns = -1;
    // Last, so that the call ends the function.
    if (cctx->nblocks != 0 || cctx->largetable != nullptr) releasememory(cctx);
}

void dns_compress_reset(dns_compress_t *cctx) {
    REQUIRE(DNS_CCTX_VALID(cctx));
    emptytable(cctx);
}

void dns_compress_setmethods(dns_compress_t *cctx, unsigned int allowed) {
    dns__compress_setmethodsinline(cctx, allowed);
}

unsigned int dns_compress_getmethods(dns_compress_t *cctx) {
    REQUIRE(DNS_CCTX_VALID(cctx));
    return cctx->allowed & DNS_COMPRESS_ALL;
}

void dns_compress_setsensitive(dns_compress_t *cctx, omu_boolean_t sensitive) {
    REQUIRE(DNS_CCTX_VALID(cctx));
    cctx->memo = false;  // the table's answers depend on it
    // An entry that differed from the waiting suffixes in the old mode may
    // equal one in the new: those are recorded first (see `deferdata`).
    if (((cctx->allowed & DNS_COMPRESS_CASESENSITIVE) != 0) != (sensitive != 0))
        recordpending(cctx);
    if (sensitive)
        cctx->allowed |= DNS_COMPRESS_CASESENSITIVE;
    else
        cctx->allowed &= ~DNS_COMPRESS_CASESENSITIVE;
}

omu_boolean_t dns_compress_getsensitive(dns_compress_t *cctx) {
    REQUIRE(DNS_CCTX_VALID(cctx));
    return (cctx->allowed & DNS_COMPRESS_CASESENSITIVE) != 0 ? omu_boolean_true : omu_boolean_false;
}

int dns_compress_getedns(dns_compress_t *cctx) {
    REQUIRE(DNS_CCTX_VALID(cctx));
    return cctx->edns;
}

omu_boolean_t dns_compress_findglobal(dns_compress_t *cctx, const dns_name_t *name,
                                      dns_name_t *prefix, omu_uint16_t *offset) {
    REQUIRE(DNS_CCTX_VALID(cctx));
    REQUIRE(DNS_NAME_VALID(name));
    REQUIRE(DNS_NAME_VALID(prefix));
    REQUIRE(offset != nullptr);
    REQUIRE(dns_name_isabsolute(name));
    recordpending(cctx);
    if (cctx->count == 0) return omu_boolean_false;
    unsigned char local[DNS_NAME_MAXLABELS];
    const unsigned char *offsets = nameoffsets(name, local);
    omu_uint16_t found = 0;
    int n = findsuffix(cctx, name->ndata, name->length, name->labels, offsets, &found);
    if (n < 0) return omu_boolean_false;
    if (n == 0)
        dns_name_reset(prefix);
    else
        dns_name_getlabelsequence(name, 0, static_cast<unsigned int>(n), prefix);
    *offset = found;
    return omu_boolean_true;
}

void dns_compress_add(dns_compress_t *cctx, const dns_name_t *name, const dns_name_t *prefix,
                      omu_uint16_t offset) {
    REQUIRE(DNS_CCTX_VALID(cctx));
    REQUIRE(DNS_NAME_VALID(name));
    REQUIRE(DNS_NAME_VALID(prefix));
    REQUIRE(dns_name_isabsolute(name));
    unsigned int k = prefix->labels;
    if (dns_name_isabsolute(prefix) && k > 0) k--;  // the root alone is never recorded
    REQUIRE(k < name->labels);
    recordpending(cctx);
    if (k == 0) return;
    unsigned char local[DNS_NAME_MAXLABELS];
    const unsigned char *offsets = nameoffsets(name, local);
    addsuffixes(cctx, name->ndata, name->length, name->labels, offsets, k, offset);
}

void dns_compress_rollback(dns_compress_t *cctx, omu_uint16_t offset) {
    REQUIRE(DNS_CCTX_VALID(cctx));
    recordpending(cctx);
    // The count may come back to the memo's with other entries behind it.
    cctx->memo = false;
    if (cctx->large) {
        // Entries are numbered in the order they were written, and each
        // bucket is newest first: taking them off from the highest number
        // down, each one is the head of its bucket when its turn comes.
        while (cctx->count > 0) {
            dns_compressnode_t *node = nodeat(cctx, cctx->count - 1u);
            if (node->offset < offset) break;
            dns_compressnode_t **head = bucketof(cctx, node->r.base, node->r.length, node->labels);
            while (*head != node) {
                INSIST(*head != nullptr);
                head = &(*head)->next;
            }
            *head = node->next;
            cctx->count--;
        }
        return;
    }
    // Buckets are newest first and offsets rise as a message is written,
    // so what goes are the heads, and the entries left are exactly those
    // numbered below the new count: their slots are reused rightly.
    for (uint64_t used = cctx->used; used != 0; used &= used - 1) {
        unsigned int bucket = static_cast<unsigned int>(__builtin_ctzll(used));
        dns_compressnode_t *&head = cctx->table[bucket];
        while (head != nullptr && head->offset >= offset) {
            head = head->next;
            cctx->count--;
        }
        if (head == nullptr) cctx->used &= ~(uint64_t{1} << bucket);
    }
}

// ---- Decompression context ----

void dns_decompress_init(dns_decompress_t *dctx, int edns, dns_decompresstype_t type) {
    REQUIRE(dctx != nullptr);
    REQUIRE(edns >= -1 && edns <= 255);
    REQUIRE(type == DNS_DECOMPRESS_ANY || type == DNS_DECOMPRESS_STRICT ||
            type == DNS_DECOMPRESS_NONE);
    dctx->allowed = DNS_COMPRESS_NONE;
    dctx->edns = edns;
    dctx->type = type;
    dctx->magic = DNS_DCTX_MAGIC;
}

void dns_decompress_invalidate(dns_decompress_t *dctx) {
    REQUIRE(DNS_DCTX_VALID(dctx));
    dctx->magic = 0;
}

void dns_decompress_setmethods(dns_decompress_t *dctx, unsigned int allowed) {
    dns__decompress_setmethodsinline(dctx, allowed);
}

unsigned int dns_decompress_getmethods(dns_decompress_t *dctx) {
    REQUIRE(DNS_DCTX_VALID(dctx));
    return dctx->allowed;
}

int dns_decompress_edns(dns_decompress_t *dctx) {
    REQUIRE(DNS_DCTX_VALID(dctx));
    return dctx->edns;
}

dns_decompresstype_t dns_decompress_type(dns_decompress_t *dctx) {
    REQUIRE(DNS_DCTX_VALID(dctx));
    return dctx->type;
}

// ---- Reading a name ----

omu_result_t dns_name_fromwire(dns_name_t *name, omu_buffer_t *source, dns_decompress_t *dctx,
                               unsigned int options, omu_buffer_t *target) {
    REQUIRE(DNS_NAME_VALID(name));
    REQUIRE(reusable(name));
    REQUIRE(OMU_BUFFER_VALID(source));
    REQUIRE(DNS_DCTX_VALID(dctx));
    REQUIRE((target != nullptr && OMU_BUFFER_VALID(target)) ||
            (target == nullptr && name->buffer != nullptr));
    if (target == nullptr) {
        target = name->buffer;
        omu__buffer_clear(target);
    }

    name->ndata = nullptr;
    name->length = 0;
    name->labels = 0;
    name->attributes &= ~DNS_NAMEATTR_ABSOLUTE;

    unsigned char local[DNS_NAME_MAXLABELS];
    unsigned char *offsets = name->offsets != nullptr ? name->offsets : local;
    unsigned int avail = target->length - target->used;
    const unsigned int room = avail < DNS_NAME_MAXWIRE ? avail : DNS_NAME_MAXWIRE;
    unsigned char *out = static_cast<unsigned char *>(target->base) + target->used;
    const unsigned char *msg = static_cast<const unsigned char *>(source->base);
    const unsigned int end = source->active;
    const bool downcase = (options & DNS_NAME_DOWNCASE) != 0;
    const bool pointers = (dctx->allowed & DNS_COMPRESS_GLOBAL14) != 0;

    unsigned int pos = source->current;

    // The common case first: labels written out in place (every question
    // name, and the first spelling of each name in a message) are checked
    // in one pass and copied as one run. A name without a pointer is done
    // there; at anything else (a pointer, a bad label type, a name too long
    // or cut short) the general walk below takes over where the pass
    // stopped, with the labels so far already checked exactly as it would
    // have checked them.
    // A label fits when it ends within both the room and the data: one
    // bound, the nearer of the two (the room's end lies within the data or
    // the data's first).
    unsigned int labels = 0;
    bool whole = false;  // the pass reached the root label
    const unsigned int stop = pos <= end && end - pos > room ? pos + room : end;
    unsigned int at = pos;
    while (at < stop) {
        unsigned int c = msg[at];
        if (c > DNS_NAME_MAXLABEL || c >= stop - at) break;
        // As below, the room check keeps the index under 128.
        offsets[labels++] = static_cast<unsigned char>(at - pos);
        at += c + 1;
        if (c == 0) {
            whole = true;
            break;
        }
    }
    unsigned int produced = at - pos;
    if (produced > 0) {
        if (downcase) {
            // Length bytes (0-63) fold to themselves.
            for (unsigned int i = 0; i < produced; i++) out[i] = dns__name_maptolower[msg[pos + i]];
        } else {
            dns__name_copyrun(out, msg + pos, produced);
        }
        if (whole) {
            name->ndata = out;
            name->length = produced;
            name->labels = labels;
            name->attributes |= DNS_NAMEATTR_ABSOLUTE;
            omu__buffer_forward(source, produced);
            omu__buffer_add(target, produced);
            return OMU_R_SUCCESS;
        }
    }

    unsigned int limit = pos;         // every pointer must land strictly below this
    unsigned int consumed = produced;  // bytes of the name as it lies in place
    pos += produced;
    bool jumped = false;
    unsigned int hops = 0;

    // One label (or pointer) per turn: a label's bytes are checked against
    // the room and the data first and then copied as a run.
    for (;;) {
        if (pos >= end) return OMU_R_UNEXPECTEDEND;
        unsigned int c = msg[pos++];
        if (c <= DNS_NAME_MAXLABEL) {
            // 127 labels of one byte fill 254 bytes, so the index stays
            // below 128 whenever the room check can pass.
            offsets[labels] = static_cast<unsigned char>(produced);
            if (produced + c + 1 > room)
                return room == DNS_NAME_MAXWIRE ? omu_result_t{DNS_R_NAMETOOLONG}
                                                : omu_result_t{OMU_R_NOSPACE};
            if (c > end - pos) return OMU_R_UNEXPECTEDEND;
            labels++;
            unsigned char *o = out + produced;
            *o++ = static_cast<unsigned char>(c);
            produced += c + 1;
            if (!jumped) consumed += c + 1;
            if (c == 0) break;  // the root label: nothing more to copy
            if (downcase) {
                for (unsigned int i = 0; i < c; i++) o[i] = dns__name_maptolower[msg[pos + i]];
            } else {
                dns__name_copyrun(o, msg + pos, c);
            }
            pos += c;
        } else if (c < 192) {
            return DNS_R_BADLABELTYPE;
        } else {
            if (!pointers) return DNS_R_DISALLOWED;
            if (pos >= end) return OMU_R_UNEXPECTEDEND;
            unsigned int ptr = ((c & 0x3f) << 8) | msg[pos++];
            if (!jumped) consumed += 2;
            // Only strictly backwards, each jump below the last target:
            // the walk cannot loop.
            if (ptr >= limit) return DNS_R_BADPOINTER;
            if (++hops > MAXPOINTERS) return DNS_R_BADPOINTER;
            limit = ptr;
            pos = ptr;
            jumped = true;
            // The labels spelt out at the target, up to its next pointer or
            // the root, are checked in one pass as the turns above would
            // check them and copied as one run; whatever stops the pass is
            // left to the next turn, which answers for it as before.
            // As in the first pass: one bound, the nearer of the room left
            // and the end of the data.
            unsigned int run = 0;
            bool root = false;
            const unsigned int left = room - produced;
            const unsigned int runstop = pos <= end && end - pos > left ? pos + left : end;
            for (unsigned int at = pos; at < runstop;) {
                unsigned int lc = msg[at];
                if (lc > DNS_NAME_MAXLABEL || lc >= runstop - at) break;
                offsets[labels++] = static_cast<unsigned char>(produced + (at - pos));
                at += lc + 1;
                run = at - pos;
                if (lc == 0) {
                    root = true;
                    break;
                }
            }
            if (run > 0) {
                unsigned char *o = out + produced;
                if (downcase) {
                    for (unsigned int i = 0; i < run; i++) o[i] = dns__name_maptolower[msg[pos + i]];
                } else {
                    dns__name_copyrun(o, msg + pos, run);
                }
                produced += run;
                pos += run;
            }
            if (root) break;
        }
    }

    name->ndata = out;
    name->length = produced;
    name->labels = labels;
    name->attributes |= DNS_NAMEATTR_ABSOLUTE;
    omu__buffer_forward(source, consumed);
    omu__buffer_add(target, produced);
    return OMU_R_SUCCESS;
}

// ---- Writing a name ----

namespace {

// The writer, once for each table. Only the large table keeps the memo:
// a small message's names seldom share their parents in a row, and its
// writer keeps the code it had.
// `inlined`: the small table's search and recording are built into the
// writer rather than called, for the names in record data (which carry
// their offsets, and are searched and mostly recorded every time): the
// calls' frames, argument moves and spills cost about a fifth of such a
// name. The owners' writer keeps the calls, so that its whole-name hits
// stay short.
template <bool large, bool inlined = false>
[[gnu::always_inline]] inline omu_result_t towire(const dns_name_t *name, dns_compress_t *cctx,
                                                  omu_buffer_t *target) {
    unsigned char local[DNS_NAME_MAXLABELS];
    // A name without its own label offsets has them walked only when they
    // are needed: a name the small table holds whole (an owner written
    // before, a server's address after its name) is written without.
    const unsigned char *offsets = large ? nameoffsets(name, local) : name->offsets;
    const unsigned int offset = target->used;
    const unsigned int avail = target->length - target->used;
    unsigned char *out = static_cast<unsigned char *>(target->base) + target->used;

    int n = -1;
    omu_uint16_t match = 0;
    bool shared = false;
    const unsigned int before = cctx->count;
    const bool searched = (name->attributes & DNS_NAMEATTR_NOCOMPRESS) == 0 &&
                          (cctx->allowed & DNS_COMPRESS_GLOBAL14) != 0;
    if (searched) {
        if constexpr (large)
            n = findsuffixmemo(cctx, name->ndata, name->length, name->labels, offsets, &match,
                               &shared);
        else if (cctx->count != 0) {
            if constexpr (inlined) {
                n = findsuffixin<false, true>(cctx, name->ndata, name->length, name->labels,
                                              offsets, name->labels - 1, &match);
            } else if (offsets != nullptr) {
                n = findsuffixsmall(cctx, name->ndata, name->length, name->labels, offsets, &match);
            } else if (name->labels > 1) {
                static const unsigned char whole[1] = {0};  // the whole name's offset
                n = findsuffixin<false>(cctx, name->ndata, name->length, name->labels, whole, 1,
                                        &match);
                if (n != 0) n = findsuffixsmallrest(cctx, name, local, &offsets, &match);
            }
        }
        if (n >= 0 && match >= DNS_COMPRESS_MAXOFFSET) {
            // Every suffix gets recorded, some perhaps unsearched: the
            // waiting ones go into their buckets first, so that no entry
            // ever equals one still waiting.
            recordpending(cctx);
            n = -1;
        }
    } else if (cctx->deferdata != nullptr && name->labels > 1) {
        // Recorded without a search, this name's suffixes could equal
        // waiting ones: those are recorded first (see `deferdata`).
        recordpending(cctx);
    }
    if (!large && offsets == nullptr && n != 0) offsets = nameoffsets(name, local);

    if (n >= 0) {
        unsigned int prefixlen = n == 0 ? 0 : offsets[n];
        // The prefix and the pointer go in together or not at all, so a
        // failed write never leaves a name cut short behind it.
        if (prefixlen + 2 > avail) return OMU_R_NOSPACE;
        if (prefixlen > 0) memcpy(out, name->ndata, prefixlen);
        out[prefixlen] = static_cast<unsigned char>(0xc0 | (match >> 8));
        out[prefixlen + 1] = static_cast<unsigned char>(match);
        omu__buffer_add(target, prefixlen + 2);
        if (n > 0)
            addsuffixes<inlined>(cctx, name->ndata, name->length, name->labels, offsets,
                                 static_cast<unsigned int>(n), offset);
    } else {
        if (name->length > avail) return OMU_R_NOSPACE;
        memcpy(out, name->ndata, name->length);
        omu__buffer_add(target, name->length);
        // Recorded even when this name may not be compressed, so that
        // later names can point at it.
        addsuffixes<inlined>(cctx, name->ndata, name->length, name->labels, offsets,
                             name->labels - 1, offset);
    }
    if constexpr (large) {
        if (name->labels > 2)
            setmemo(cctx, name->ndata, name->length, offsets, n, match, offset,
                    cctx->count - before, searched, shared);
    }
    return OMU_R_SUCCESS;
}

[[gnu::noinline]] omu_result_t towirelarge(const dns_name_t *name, dns_compress_t *cctx,
                                           omu_buffer_t *target) {
    return towire<true>(name, cctx, target);
}
[[gnu::noinline]] omu_result_t towiresmall(const dns_name_t *name, dns_compress_t *cctx,
                                           omu_buffer_t *target) {
    return towire<false>(name, cctx, target);
}

// The pointer the small table gives for the whole of a name that carries
// no label offsets, when an entry of its bucket holds it (an owner written
// before, a server's address after its name): 0 when none does, or when
// the entry lies past the pointers' reach. The writer's search would find
// the same entry first, and record nothing for a name found whole.
[[gnu::always_inline]] inline unsigned int wholepointer(const dns_name_t *name,
                                                        const dns_compress_t *cctx) {
    const unsigned int length = name->length, labels = name->labels;
    const unsigned int bucket = suffixbucket(name->ndata, length, labels);
    if ((cctx->used & (uint64_t{1} << bucket)) == 0) return 0;
    const bool sensitive = (cctx->allowed & DNS_COMPRESS_CASESENSITIVE) != 0;
    for (const dns_compressnode_t *node = cctx->table[bucket]; node != nullptr; node = node->next) {
        if (node->labels != labels || node->r.length != length) continue;
        bool same = sensitive ? dns__name_samebytes(node->r.base, name->ndata, length)
                              : dns__name_sameletters(node->r.base, name->ndata, length);
        if (!same) continue;
        if (node->offset >= DNS_COMPRESS_MAXOFFSET) return 0;
        return 0xc000u | node->offset;
    }
    return 0;
}

}  // namespace

omu_result_t dns_name_towire(const dns_name_t *name, dns_compress_t *cctx, omu_buffer_t *target) {
    REQUIRE(DNS_NAME_VALID(name));
    REQUIRE(DNS_CCTX_VALID(cctx));
    REQUIRE(OMU_BUFFER_VALID(target));
    REQUIRE(dns_name_isabsolute(name));
    // The small table's writer searches the suffixes still to be recorded
    // as they lie; the large table never has any.
    if (cctx->large) return towirelarge(name, cctx, target);
    // A name without offsets that the table holds whole goes out as the
    // pointer here, in a frame without the writer's label offsets; any
    // other goes to the writer, which searches it from the start.
    if (name->offsets == nullptr && cctx->used != 0 && name->labels > 1 &&
        (name->attributes & DNS_NAMEATTR_NOCOMPRESS) == 0 &&
        (cctx->allowed & DNS_COMPRESS_GLOBAL14) != 0) {
        if (const unsigned int pointer = wholepointer(name, cctx); pointer != 0) {
            if (target->length - target->used < 2) return OMU_R_NOSPACE;
            unsigned char *out = static_cast<unsigned char *>(target->base) + target->used;
            out[0] = static_cast<unsigned char>(pointer >> 8);
            out[1] = static_cast<unsigned char>(pointer);
            target->used += 2;
            return OMU_R_SUCCESS;
        }
    }
    return towiresmall(name, cctx, target);
}

omu_result_t dns__name_towireregion(omu_region_t *region, dns_compress_t *cctx,
                                    omu_buffer_t *target) {
    REQUIRE(DNS_CCTX_VALID(cctx));
    REQUIRE(OMU_BUFFER_VALID(target));
    // The walk of the region's view, with its checks (the view's shared
    // walk): 255 bytes hold at most 128 labels, the root's included, so
    // the offsets fit.
    unsigned char offsets[DNS_NAME_MAXLABELS];
    const unsigned char *ndata = region->base;
    const unsigned int avail = region->length < DNS_NAME_MAXWIRE ? region->length : DNS_NAME_MAXWIRE;
    unsigned int labels, length;
    const bool absolute = dns__name_walklabels<true>(ndata, avail, offsets, &labels, &length);
    REQUIRE(absolute);
    region->base += length;
    region->length -= length;
    // Only what the writers read of a name is set.
    dns_name_t name;
    name.ndata = const_cast<unsigned char *>(ndata);
    name.length = length;
    name.labels = labels;
    name.attributes = DNS_NAMEATTR_ABSOLUTE;
    name.offsets = offsets;
    if (cctx->large) return towirelarge(&name, cctx, target);
    return towire<false, true>(&name, cctx, target);
}

void dns__compress_recordfirst(dns_compress_t *cctx, const unsigned char *ndata,
                               unsigned int length, unsigned int labels, unsigned int offset) {
    REQUIRE(DNS_CCTX_VALID(cctx));
    REQUIRE(cctx->count == 0 && cctx->deferdata == nullptr && !cctx->large);
    REQUIRE(labels >= 1 && labels <= DNS_NAME_MAXLABELS);
    unsigned char offsets[DNS_NAME_MAXLABELS] = {};
    unsigned int off = 0;
    for (unsigned int n = 0; n < labels; n++) {
        offsets[n] = static_cast<unsigned char>(off);
        off += ndata[off] + 1u;
    }
    addsuffixes(cctx, const_cast<unsigned char *>(ndata), length, labels, offsets, labels - 1,
                offset);
}

omu_result_t dns__compress_writefirst(dns_compress_t *cctx, const dns_name_t *name,
                                      omu_buffer_t *target) {
    REQUIRE(DNS_NAME_VALID(name));
    REQUIRE(DNS_CCTX_VALID(cctx));
    REQUIRE(OMU_BUFFER_VALID(target));
    REQUIRE((name->attributes & DNS_NAMEATTR_ABSOLUTE) != 0);
    REQUIRE(cctx->count == 0 && cctx->deferdata == nullptr && !cctx->large);
    // Into an empty table a name goes out whole: there is nothing to search.
    if (name->length > target->length - target->used) return OMU_R_NOSPACE;
    const unsigned int offset = target->used;
    memcpy(static_cast<unsigned char *>(target->base) + offset, name->ndata, name->length);
    omu__buffer_add(target, name->length);
    dns__compress_deferfirst(cctx, name->ndata, name->length, name->labels, offset);
    return OMU_R_SUCCESS;
}
