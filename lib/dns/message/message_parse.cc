// Parsing a DNS message from wire form: the header, the question section
// and the three record sections, with the OPT, TSIG and SIG(0) records
// taken out into their slots, under the FORMERR rules; and the parser's
// index of names and rdatasets, which keeps a large message linear.
#include <cstring>

#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/mempool.h>

#include <dns/compress.h>
#include <dns/log.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

#include <bit>

#include "message/message_p.h"
#include "name/name_p.h"
#include "rdata/rdatatype_p.h"
#include "rdataset/rdataset_p.h"

namespace {

constexpr dns_rdataclass_t class_in = 1;
constexpr dns_rdataclass_t class_none = 254;
constexpr dns_rdataclass_t class_any = 255;
constexpr uint32_t INITIAL_SLOTS = 32;

// Makes rdatalist an empty list of one set and binds the rdataset (taken,
// not initialised) to it, as dns__rdataset_initinline and then
// dns__rdatalist_tordatasetinline (with `attributes` added) leave them,
// each field written once: every parsed question, record set and OPT
// record starts so.
[[gnu::always_inline]] inline void bindset(dns_rdatalist_t *rdatalist, dns_rdataset_t *rdataset,
                                           dns_rdatatype_t type, dns_rdatatype_t covers,
                                           dns_rdataclass_t rdclass, dns_ttl_t ttl,
                                           unsigned int attributes) {
    rdatalist->type = type;
    rdatalist->covers = covers;
    rdatalist->rdclass = rdclass;
    rdatalist->ttl = ttl;
    OMU_LIST_INIT(rdatalist->rdata);
    OMU_LINK_INIT(rdatalist, link);
    rdataset->magic = DNS_RDATASET_MAGIC;
    rdataset->methods = dns__rdatalist_methods;
    OMU_LINK_INIT(rdataset, link);
    rdataset->rdclass = rdclass;
    rdataset->type = type;
    rdataset->ttl = ttl;
    rdataset->trust = 0;
    rdataset->covers = covers;
    rdataset->attributes = attributes;
    rdataset->count = DNS_RDATASET_COUNT_UNSET;
    rdataset->resign = 0;
    rdataset->private1 = rdatalist;
    rdataset->private2 = nullptr;
    rdataset->private3 = nullptr;
    rdataset->privateuint4 = 0;
    rdataset->private5 = nullptr;
    rdataset->private6 = nullptr;
}

// ---------------------------------------------------------------------------
// The index.

uint32_t namehash(const dns_message_t *msg, const dns_name_t *name) {
    // Keyed per message, over the whole case-folded wire form, so that
    // names chosen by a sender cannot be made to collide.
    uint32_t h = 2166136261u ^ msg->hashkey;
    const unsigned char *p = name->ndata;
    for (unsigned int i = 0; i < name->length; i++) {
        unsigned char c = p[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + ('a' - 'A'));
        h = (h ^ c) * 16777619u;
    }
    h ^= h >> 15;
    h *= 0x2c1b3c6dU;
    h ^= h >> 12;
    return h;
}

uint32_t rdshash(const dns_message_t *msg, const dns_name_t *owner, dns_rdataclass_t rdclass,
                 dns_rdatatype_t type, dns_rdatatype_t covers) {
    uint64_t x = reinterpret_cast<uintptr_t>(owner);
    x ^= (uint64_t(type) << 48) ^ (uint64_t(covers) << 32) ^ (uint64_t(rdclass) << 16);
    x ^= msg->hashkey;
    x *= 0x9E3779B97F4A7C15ULL;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ULL;
    return static_cast<uint32_t>(x >> 32);
}

dns__msgindex *getindex(dns_message_t *msg) {
    if (msg->index == nullptr) {
        auto *index = static_cast<dns__msgindex *>(omu_mem_get(msg->mctx, sizeof(dns__msgindex)));
        if (index == nullptr) return nullptr;
        std::memset(static_cast<void *>(index), 0, sizeof(*index));
        for (unsigned int i = 0; i < DNS_SECTION_MAX; i++) {
            index->names[i].gen = 1;
            index->rdatasets[i].gen = 1;
        }
        msg->index = index;
    }
    return msg->index;
}

void table_clear(dns__msgtable *t) {
    t->used = 0;
    if (++t->gen == 0) {
        if (t->slots != nullptr)
            std::memset(static_cast<void *>(t->slots), 0, t->capacity * sizeof(dns__msgslot));
        t->gen = 1;
    }
}

void table_free(omu_mem_t *mctx, dns__msgtable *t) {
    if (t->slots != nullptr) omu_mem_put(mctx, t->slots, t->capacity * sizeof(dns__msgslot));
    t->slots = nullptr;
    t->capacity = 0;
    t->used = 0;
}

// Room for one more entry at a load of at most one half.
omu_result_t table_reserve(omu_mem_t *mctx, dns__msgtable *t) {
    if (t->slots != nullptr && (t->used + 1) * 2 <= t->capacity) return OMU_R_SUCCESS;
    unsigned int ncap = t->capacity == 0 ? INITIAL_SLOTS : t->capacity * 2;
    auto *nslots = static_cast<dns__msgslot *>(omu_mem_get(mctx, ncap * sizeof(dns__msgslot)));
    if (nslots == nullptr) return OMU_R_NOMEMORY;
    std::memset(static_cast<void *>(nslots), 0, ncap * sizeof(dns__msgslot));
    uint32_t ngen = 1;
    for (unsigned int i = 0; i < t->capacity; i++) {
        const dns__msgslot &s = t->slots[i];
        if (s.gen != t->gen) continue;
        unsigned int j = s.hash & (ncap - 1);
        while (nslots[j].gen == ngen) j = (j + 1) & (ncap - 1);
        nslots[j] = s;
        nslots[j].gen = ngen;
    }
    if (t->slots != nullptr) omu_mem_put(mctx, t->slots, t->capacity * sizeof(dns__msgslot));
    t->slots = nslots;
    t->capacity = ncap;
    t->gen = ngen;
    return OMU_R_SUCCESS;
}

void table_insert(dns__msgtable *t, void *item, const void *owner, uint32_t hash) {
    unsigned int mask = t->capacity - 1;
    unsigned int j = hash & mask;
    while (t->slots[j].gen == t->gen) j = (j + 1) & mask;
    t->slots[j].item = item;
    t->slots[j].owner = owner;
    t->slots[j].hash = hash;
    t->slots[j].gen = t->gen;
    t->used++;
}

// Whether the section is large enough to be indexed.
bool indexed(const dns_message_t *msg, dns_section_t section) {
    return msg->counts[section] > DNS__MSG_INDEX_THRESHOLD;
}

// An owner name equal to `name` among the section's names, from the last
// one back, or null. As dns_message_findname's search: another length or
// label count, or a head that differs whatever the case (sibling glue
// owners), is told apart without the comparison's call, and each name
// passed over is checked as the comparison checks it. Out of line, so
// that the record reader's registers do not hold its values.
[[gnu::noinline]] dns_name_t *walkname(dns_name_t *curr, const dns_name_t *name) {
    REQUIRE(DNS_NAME_VALID(name));
    const uint64_t key = dns__message_sizekey(name);
    const bool longname = name->length >= sizeof(uint64_t);
    const uint64_t head = longname ? dns__message_headword(name) : 0;
    for (; curr != nullptr; curr = OMU_LIST_PREV(curr, link)) {
        if (dns__message_sizekey(curr) == key) {
            REQUIRE(DNS_NAME_VALID(curr));
            if (!longname || !dns__message_headsdiffer(curr, head)) {
                if (dns_name_equal(curr, name)) return curr;
                continue;
            }
        }
        REQUIRE(DNS_NAME_VALID(curr));
        REQUIRE(((curr->attributes ^ name->attributes) & DNS_NAMEATTR_ABSOLUTE) == 0);
    }
    return nullptr;
}

// Finds an owner name equal to `name` in the section.
dns_name_t *lookupname(dns_message_t *msg, dns_section_t section, const dns_name_t *name,
                       uint32_t *hashp) {
    if (!indexed(msg, section) || msg->index == nullptr) {
        dns_name_t *tail = OMU_LIST_TAIL(msg->sections[section]);
        if (tail != nullptr) {
            dns_name_t *found = walkname(tail, name);
            if (found != nullptr) return found;
        }
        if (indexed(msg, section)) *hashp = namehash(msg, name);
        return nullptr;
    }
    uint32_t h = namehash(msg, name);
    *hashp = h;
    dns__msgtable *t = &msg->index->names[section];
    if (t->slots == nullptr) return nullptr;
    unsigned int mask = t->capacity - 1;
    for (unsigned int j = h & mask; t->slots[j].gen == t->gen; j = (j + 1) & mask) {
        const dns__msgslot &s = t->slots[j];
        auto *cand = static_cast<dns_name_t *>(s.item);
        if (s.hash == h && dns_name_equal(cand, name)) return cand;
    }
    return nullptr;
}

// Appends a new owner name to the section and to its index.
[[gnu::noinline]] omu_result_t addnameindexed(dns_message_t *msg, dns_section_t section,
                                              dns_name_t *name, uint32_t hash) {
    dns__msgindex *index = getindex(msg);
    if (index == nullptr) return OMU_R_NOMEMORY;
    dns__msgtable *t = &index->names[section];
    omu_result_t result = table_reserve(msg->mctx, t);
    if (result != OMU_R_SUCCESS) return result;
    table_insert(t, name, nullptr, hash);
    OMU_LIST_APPEND(msg->sections[section], name, link);
    return OMU_R_SUCCESS;
}
[[gnu::always_inline]] inline omu_result_t addname(dns_message_t *msg, dns_section_t section,
                                                   dns_name_t *name, uint32_t hash) {
    if (indexed(msg, section)) return addnameindexed(msg, section, name, hash);
    OMU_LIST_APPEND(msg->sections[section], name, link);
    return OMU_R_SUCCESS;
}

dns_rdataset_t *lookuprdataset(dns_message_t *msg, dns_section_t section, dns_name_t *owner,
                               dns_rdataclass_t rdclass, dns_rdatatype_t type,
                               dns_rdatatype_t covers) {
    if (!indexed(msg, section) || msg->index == nullptr) {
        // As dns_message_find searches, newest first.
        for (dns_rdataset_t *curr = OMU_LIST_TAIL(owner->list); curr != nullptr;
             curr = OMU_LIST_PREV(curr, link)) {
            if (curr->rdclass == rdclass && curr->type == type && curr->covers == covers)
                return curr;
        }
        return nullptr;
    }
    dns__msgtable *t = &msg->index->rdatasets[section];
    if (t->slots == nullptr) return nullptr;
    uint32_t h = rdshash(msg, owner, rdclass, type, covers);
    unsigned int mask = t->capacity - 1;
    for (unsigned int j = h & mask; t->slots[j].gen == t->gen; j = (j + 1) & mask) {
        const dns__msgslot &s = t->slots[j];
        auto *cand = static_cast<dns_rdataset_t *>(s.item);
        if (s.hash == h && s.owner == owner && cand->rdclass == rdclass && cand->type == type &&
            cand->covers == covers)
            return cand;
    }
    return nullptr;
}

[[gnu::noinline]] omu_result_t addrdatasetindexed(dns_message_t *msg, dns_section_t section,
                                                  dns_name_t *owner, dns_rdataset_t *rdataset) {
    dns__msgindex *index = getindex(msg);
    if (index == nullptr) return OMU_R_NOMEMORY;
    dns__msgtable *t = &index->rdatasets[section];
    omu_result_t result = table_reserve(msg->mctx, t);
    if (result != OMU_R_SUCCESS) return result;
    table_insert(t, rdataset, owner,
                 rdshash(msg, owner, rdataset->rdclass, rdataset->type, rdataset->covers));
    OMU_LIST_APPEND(owner->list, rdataset, link);
    return OMU_R_SUCCESS;
}
[[gnu::always_inline]] inline omu_result_t addrdataset(dns_message_t *msg, dns_section_t section,
                                                       dns_name_t *owner,
                                                       dns_rdataset_t *rdataset) {
    if (indexed(msg, section)) return addrdatasetindexed(msg, section, owner, rdataset);
    OMU_LIST_APPEND(owner->list, rdataset, link);
    return OMU_R_SUCCESS;
}

// ---------------------------------------------------------------------------
// Readers.

omu_result_t getname(dns_name_t *name, omu_buffer_t *source, dns_message_t *msg,
                     dns_decompress_t *dctx) {
    omu_buffer_t *scratch = dns__message_currentbuffer(msg);
    dns__decompress_setglobal14(dctx);
    omu_result_t result = dns_name_fromwire(name, source, dctx, 0, scratch);
    if (result == OMU_R_NOSPACE) {
        result = dns__message_newbuffer(msg, DNS__MSG_SCRATCHPAD_SIZE);
        if (result != OMU_R_SUCCESS) return result;
        scratch = dns__message_currentbuffer(msg);
        dns_name_reset(name);
        result = dns_name_fromwire(name, source, dctx, 0, scratch);
    }
    return result;
}

// The current scratch buffer, as dns__message_currentbuffer gives it,
// inline: a message always holds its first one.
[[gnu::always_inline]] inline omu_buffer_t *scratchof(dns_message_t *msg) {
    INSIST(!OMU_LIST_EMPTY(msg->scratchpad));
    return OMU_LIST_TAIL(msg->scratchpad);
}

// The source's unread bytes, as omu__buffer_remainingregion gives them,
// without its checks: the parse checked the source once on entry and
// moves it only within what it has seen to be there.
[[gnu::always_inline]] inline void remaining(const omu_buffer_t *source, omu_region_t *r) {
    r->base = static_cast<unsigned char *>(source->base) + source->current;
    r->length = source->used - source->current;
}

// The labels of a name spelt out in place at the source's current
// position, walked as the name reader's first pass walks them: each of at
// most 63 bytes and ending within both the data and the room (the nearer
// of the scratch space left and 255 bytes), their offsets noted. Ends
// after the root label (whole) or at the first byte that is not such a
// label.
struct inplacelabels {
    unsigned int pos, end, room;  // the name's start, the data's end, the room
    unsigned int at;              // where the walk stopped
    unsigned int labels;          // labels walked, their offsets noted
    bool whole;                   // the walk ended after the root label
};
[[gnu::always_inline]] inline inplacelabels walkinplace(const omu_buffer_t *source,
                                                        const omu_buffer_t *scratch,
                                                        unsigned char *offsets) {
    const auto *wire = static_cast<const unsigned char *>(source->base);
    inplacelabels w;
    w.pos = source->current;
    w.end = source->active;
    const unsigned int avail = scratch->length - scratch->used;
    w.room = avail < DNS_NAME_MAXWIRE ? avail : DNS_NAME_MAXWIRE;
    // A label fits when it ends within both the room and the data.
    const unsigned int stop = w.pos <= w.end && w.end - w.pos > w.room ? w.pos + w.room : w.end;
    w.labels = 0;
    w.whole = false;
    // Most owners and much glue are a pointer alone: a first byte that is
    // no label (a pointer or a bad label type) ends the walk before it
    // starts, as the loop below would end it.
    if (w.pos < w.end && wire[w.pos] > DNS_NAME_MAXLABEL) {
        w.at = w.pos;
        return w;
    }
    // Walked from the name's start, so that a label's offset is where the
    // walk stands (the name is at most 255 bytes: every offset fits).
    const unsigned char *name = wire + w.pos;
    const unsigned int limit = stop > w.pos ? stop - w.pos : 0;
    unsigned int at = 0, labels = 0;
    while (at < limit) {
        unsigned int c = name[at];
        if (c > DNS_NAME_MAXLABEL || c >= limit - at) break;
        offsets[labels++] = static_cast<unsigned char>(at);
        at += c + 1;
        if (c == 0) {
            w.whole = true;
            break;
        }
    }
    w.at = w.pos + at;
    w.labels = labels;
    return w;
}

// The names this parse has read by the reader below, by where they lie in
// the message. A response names the same few names over and over, and
// nearly always by a pointer to where one of them was first spelt out (an
// owner at the question's name or a suffix of it, glue at a server's name
// in the record before): such a name is copied from the one read there
// rather than walked again through the message.
struct namememo {
    struct entry {
        const unsigned char *ndata;  // the name as read, in a scratch buffer
        unsigned int at;             // where its first label lies in the message
        unsigned char length;        // its length
        unsigned char inplace;       // bytes of it spelt out there, before its pointer
        unsigned char hops;          // pointers its read followed
    };
    static constexpr unsigned int SIZE = 16;
    unsigned int count = 0;
    unsigned int copies = 0;  // names read by following a pointer into the memo
    unsigned int rdatareads = 0;  // EDNS option lists read without the record reader
    entry e[SIZE];
};

// Reads the name at the source as the name reader would, when the name is
// labels spelt out in place ending at the root, or such labels (or none)
// and then a pointer to the start of a label that a name in the memo
// spelt out in place: the reader would walk from there the very bytes
// that name's read walked, and follow the same pointers, so the result is
// that name's suffix after this name's own labels. The checks are the
// reader's: labels of at most 63 bytes, each within the data and the room
// (the nearer of the scratch space and 255 bytes), the pointer's two bytes
// within the data, strictly backwards, and at most the reader's number of
// hops in all. Anything else (a bad label type, a name cut short or too
// long, a pointer to anything not in the memo, too little room) answers
// false with nothing read: the name reader decides. A name read here goes
// into the memo while there is room. The name must have an offsets table.
// `pointers` is whether the context allows a pointer anywhere before, as
// its caller has just set it: passed as a value, so that it is not read
// again from the context after the walk's writes.
[[gnu::always_inline]] inline bool readmemo(dns_name_t *name, omu_buffer_t *source,
                                            omu_buffer_t *scratch, bool pointers, namememo *memo) {
    const auto *wire = static_cast<const unsigned char *>(source->base);
    unsigned char *offsets = name->offsets;
    const inplacelabels w = walkinplace(source, scratch, offsets);
    const unsigned int pos = w.pos, end = w.end, room = w.room;
    unsigned char *out = static_cast<unsigned char *>(scratch->base) + scratch->used;
    unsigned int labels = w.labels;
    unsigned int at = w.at;
    const unsigned char *suffix = nullptr;
    unsigned int suffixlen = 0, hops = 0;
    if (!w.whole) {
        // Not at the root: a pointer must follow, its two bytes in the data.
        if (at >= end || end - at < 2 || wire[at] < 192 || !pointers) return false;
        const unsigned int ptr = ((wire[at] & 0x3fU) << 8) | wire[at + 1];
        // A name in the memo was read before this one, below it: a pointer
        // into it points strictly backwards.
        const namememo::entry *m = nullptr;
        for (unsigned int i = 0; i < memo->count; i++) {
            const namememo::entry &e = memo->e[i];
            // Below the name's start the difference wraps past any length.
            if (ptr - e.at < e.inplace) {
                m = &e;
                break;
            }
        }
        if (m == nullptr) return false;
        // The target must start one of the labels spelt out there.
        const unsigned int d = ptr - m->at;
        unsigned int l = 0;
        while (l < d) l += m->ndata[l] + 1U;
        if (l != d) return false;
        suffix = m->ndata + d;
        suffixlen = m->length - d;
        hops = m->hops + 1U;
        if ((at - pos) + suffixlen > room || hops > DNS__NAME_MAXPOINTERS) return false;
    }
    const unsigned int produced = at - pos;
    unsigned int length = produced;
    if (produced > 0) dns__name_copyrun(out, wire + pos, produced);
    if (suffix != nullptr) {
        dns__name_copyrun(out + produced, suffix, suffixlen);
        // The suffix's labels, each offset where the one before it ends.
        unsigned char *o = offsets + labels;
        const unsigned char *p = suffix;
        unsigned int off = produced;
        for (;;) {
            *o++ = static_cast<unsigned char>(off);
            const unsigned int c = *p;
            p += c + 1;
            off += c + 1;
            if (c == 0) break;
        }
        labels = static_cast<unsigned int>(o - offsets);
        length += suffixlen;
        at += 2;
        memo->copies++;
    }
    name->ndata = out;
    name->length = length;
    name->labels = labels;
    name->attributes |= DNS_NAMEATTR_ABSOLUTE;
    source->current = at;
    scratch->used += length;
    if (produced > 0 && memo->count < namememo::SIZE) {
        namememo::entry &e = memo->e[memo->count++];
        e.ndata = out;
        e.at = pos;
        e.length = static_cast<unsigned char>(length);
        e.inplace = static_cast<unsigned char>(produced);
        e.hops = static_cast<unsigned char>(hops);
    }
    return true;
}

// A name read through the memo when it can be, else by the name reader:
// an owner or a question's name.
[[gnu::always_inline]] inline omu_result_t getnamememo(dns_name_t *name, omu_buffer_t *source,
                                                       dns_message_t *msg, dns_decompress_t *dctx,
                                                       namememo *memo) {
    if (memo != nullptr && name->offsets != nullptr) {
        dns__decompress_setglobal14(dctx);
        const bool pointers = (dctx->allowed & DNS_COMPRESS_GLOBAL14) != 0;
        if (readmemo(name, source, scratchof(msg), pointers, memo)) return OMU_R_SUCCESS;
    }
    return getname(name, source, msg, dctx);
}

// Kept inside the record loop that calls it: as a call of its own it
// costs every record of a response some thirty instructions.
[[gnu::always_inline]] inline omu_result_t getrdata(omu_buffer_t *source, dns_message_t *msg,
                                                  dns_decompress_t *dctx,
                                                  dns_rdataclass_t rdclass,
                                                  dns_rdatatype_t rdtype, unsigned int rdatalen,
                                                  dns_rdata_t *rdata) {
    omu_buffer_t *scratch = scratchof(msg);
    omu__buffer_setactive(source, rdatalen);
    unsigned int trysize = 0;
    for (;;) {
        omu_result_t result =
            dns_rdata_fromwire(rdata, rdclass, rdtype, source, dctx, 0, scratch);
        if (result != OMU_R_NOSPACE) return result;
        if (trysize == 0) {
            trysize = OMU_MAX(2 * rdatalen, DNS__MSG_SCRATCHPAD_SIZE);
        } else {
            if (trysize >= 65535) return OMU_R_NOSPACE;
            trysize *= 2;
        }
        result = dns__message_newbuffer(msg, trysize);
        if (result != OMU_R_SUCCESS) return result;
        scratch = dns__message_currentbuffer(msg);
    }
}

// Whether `length` bytes of EDNS options are whole options ending exactly
// at their end, each a code, a length and that many bytes, as the OPT
// reader walks them: such a list is valid as it stands.
[[gnu::always_inline]] inline bool optionswhole(const unsigned char *from, unsigned int length) {
    unsigned int at = 0;
    while (at < length) {
        if (length - at < 4) return false;
        const unsigned int optlen = (unsigned(from[at + 2]) << 8) | from[at + 3];
        at += 4;
        if (length - at < optlen) return false;
        at += optlen;
    }
    return true;
}

// The record data of the commonest types read as the record reader reads
// them, without its set-up: an address of its exact size (valid as it
// stands, copied whole), EDNS options that end exactly at the data's end
// (each option's header and data within it: valid as they stand, copied
// whole, as the OPT reader walks and copies them), and the one name of an
// NS, CNAME or PTR record when the memo's reader can read it and it fills
// the data exactly. Leaves
// the source, the scratch space, the context and the record as the record
// reader would, and answers true; anything else (too little room, a name
// the memo's reader leaves to the name reader, data left over) answers
// false with nothing changed but the data's active end, which the record
// reader sets the same way, and the record reader decides.
[[gnu::always_inline]] inline bool getrdatamemo(omu_buffer_t *source, dns_message_t *msg,
                                                dns_decompress_t *dctx, dns_rdataclass_t rdclass,
                                                dns_rdatatype_t rdtype, unsigned int rdatalen,
                                                dns_rdata_t *rdata, namememo *memo) {
    omu_buffer_t *scratch = scratchof(msg);
    const unsigned int start = source->current;
    // The data's active end, as the record reader's caller sets it.
    source->active = start + rdatalen;
    unsigned char *to = static_cast<unsigned char *>(scratch->base) + scratch->used;
    if (rdclass == class_in &&
        ((rdtype == dns_rdatatype_a && rdatalen == 4) ||
         (rdtype == dns_rdatatype_aaaa && rdatalen == 16))) {
        if (scratch->length - scratch->used < rdatalen) return false;
        const unsigned char *from = static_cast<const unsigned char *>(source->base) + start;
        if (rdatalen == 4)
            std::memcpy(to, from, 4);
        else
            std::memcpy(to, from, 16);
        scratch->used += rdatalen;
        source->current = start + rdatalen;
    } else if (rdtype == dns_rdatatype_opt) {
        // A cookie or a padding option, nearly always: a response's or a
        // query's EDNS record. The source holds the data whole (seen by
        // the caller); an option cut short is the reader's to refuse.
        const unsigned char *from = static_cast<const unsigned char *>(source->base) + start;
        if (!optionswhole(from, rdatalen)) return false;
        if (scratch->length - scratch->used < rdatalen) return false;
        if (rdatalen > 0) std::memcpy(to, from, rdatalen);
        scratch->used += rdatalen;
        source->current = start + rdatalen;
        memo->rdatareads++;
    } else if ((rdtype == dns_rdatatype_ns || rdtype == dns_rdatatype_cname ||
                rdtype == dns_rdatatype_ptr) &&
               dctx->type == DNS_DECOMPRESS_ANY) {
        // Every type may point anywhere under this kind of decompression.
        dctx->allowed = DNS_COMPRESS_GLOBAL14;
        const unsigned int before = memo->count;
        dns_offsets_t offsets;
        dns_name_t name;
        dns__name_initinline(&name, offsets);
        if (!readmemo(&name, source, scratch, true, memo)) return false;
        if (source->current != source->active) {
            // Data left over: as it was before, and the memo too.
            source->current = start;
            scratch->used -= name.length;
            memo->count = before;
            return false;
        }
        rdatalen = name.length;
    } else {
        return false;
    }
    rdata->data = to;
    rdata->length = rdatalen;
    rdata->rdclass = rdclass;
    rdata->type = rdtype;
    rdata->flags = 0;
    return true;
}

// The prerequisite section with class ANY or NONE and the update section
// with class ANY hold meta records without data.
bool update(dns_section_t section, dns_rdataclass_t rdclass) {
    if (section == DNS_SECTION_PREREQUISITE)
        return rdclass == class_any || rdclass == class_none;
    if (section == DNS_SECTION_UPDATE) return rdclass == class_any;
    return false;
}

// A rule violation: fatal unless parsing leniently, when it is noted.
#define DO_FORMERR                                         \
    do {                                                   \
        if ((options & DNS_PARSEOPT_LENIENT) != 0) {       \
            seen_problem = true;                           \
        } else {                                           \
            result = DNS_R_FORMERR;                        \
            goto cleanup;                                  \
        }                                                  \
    } while (0)

// Takes a name with an offsets table from the message; the table of a
// name given back during this parse (a repeated owner) is used again.
[[gnu::always_inline]] inline omu_result_t newname(dns_message_t *msg, dns_offsets_t **spare,
                                                   dns_name_t **namep) {
    dns_name_t *name = dns__message_takename(msg);
    if (name == nullptr) return OMU_R_NOMEMORY;
    dns_offsets_t *offsets = *spare != nullptr ? *spare : dns__message_newoffsets(msg);
    *spare = nullptr;
    if (offsets == nullptr) {
        dns__message_putname(msg, name);
        return OMU_R_NOMEMORY;
    }
    dns__name_initinline(name, *offsets);
    *namep = name;
    return OMU_R_SUCCESS;
}

// Gives a name taken by this parse back, keeping its offsets table (the
// message's own question name keeps its own).
void givebackname(dns_message_t *msg, dns_offsets_t **spare, dns_name_t *name) {
    if (name == &msg->optname_store) {
        // The OPT owner is only ever read from the wire into this store
        // and is initialised again before its next use.
        msg->optname_inuse = 0;
        return;
    }
    if (name != &msg->qname_store) *spare = reinterpret_cast<dns_offsets_t *>(name->offsets);
    dns__message_releasename(msg, name);
}

// A name for a question: the message's own while it is free, else one
// from the pool.
omu_result_t newquestionname(dns_message_t *msg, dns_offsets_t **spare, dns_name_t **namep) {
    if (msg->qname_inuse) return newname(msg, spare, namep);
    msg->qname_inuse = 1;
    dns__name_initinline(&msg->qname_store, msg->qoffsets_store);
    *namep = &msg->qname_store;
    return OMU_R_SUCCESS;
}

// The owner name of a record: the message's own OPT owner when the record
// is plainly an OPT record (the root name, then type 41), which is never
// kept; else one from the pool.
omu_result_t newownername(dns_message_t *msg, const omu_buffer_t *source, dns_offsets_t **spare,
                          dns_name_t **namep) {
    const unsigned char *p = static_cast<const unsigned char *>(source->base) + source->current;
    if (!msg->optname_inuse && source->used - source->current >= 3 && p[0] == 0 && p[1] == 0 &&
        p[2] == dns_rdatatype_opt) {
        msg->optname_inuse = 1;
        dns__name_initinline(&msg->optname_store, msg->optoffsets_store);
        *namep = &msg->optname_store;
        return OMU_R_SUCCESS;
    }
    return newname(msg, spare, namep);
}

// An rdataset (not initialised): the message's own store when `store` is
// given and free, else one from the pool; null without memory.
dns_rdataset_t *newrdataset(dns_message_t *msg, dns_rdataset_t *store) {
    if (store == &msg->qrdataset_store && !msg->qrdataset_inuse) {
        msg->qrdataset_inuse = 1;
        return store;
    }
    if (store == &msg->opt_store && !msg->opt_inuse) {
        msg->opt_inuse = 1;
        return store;
    }
    return dns__message_takerdataset(msg);
}

omu_result_t getquestions(omu_buffer_t *source, dns_message_t *msg, dns_decompress_t *dctx,
                          unsigned int options, dns_offsets_t **spare, namememo *memo) {
    omu_result_t result = OMU_R_SUCCESS;
    bool seen_problem = false;
    dns_name_t *name = nullptr;
    dns_rdataset_t *rdataset = nullptr;
    bool free_name = false;
    omu_region_t r;

    for (unsigned int count = 0; count < msg->counts[DNS_SECTION_QUESTION]; count++) {
        result = newquestionname(msg, spare, &name);
        if (result != OMU_R_SUCCESS) return result;
        free_name = true;

        omu__buffer_remainingregion(source, &r);
        omu__buffer_setactive(source, r.length);
        result = getnamememo(name, source, msg, dctx, memo);
        if (result != OMU_R_SUCCESS) goto cleanup;

        // Type and class are checked for before the name is placed, so that
        // a message cut short here leaves no question name without a type.
        omu__buffer_remainingregion(source, &r);
        if (r.length < 4) {
            result = OMU_R_UNEXPECTEDEND;
            goto cleanup;
        }

        {
            uint32_t hash = 0;
            dns_name_t *found = lookupname(msg, DNS_SECTION_QUESTION, name, &hash);
            if (found != nullptr) {
                givebackname(msg, spare, name);
                name = found;
                free_name = false;
            } else {
                // Every question of a message asks about one owner name.
                if (!OMU_LIST_EMPTY(msg->sections[DNS_SECTION_QUESTION])) DO_FORMERR;
                result = addname(msg, DNS_SECTION_QUESTION, name, hash);
                if (result != OMU_R_SUCCESS) goto cleanup;
                free_name = false;
            }
        }

        {
            dns_rdatatype_t rdtype = omu_buffer_getuint16(source);
            dns_rdataclass_t rdclass = omu_buffer_getuint16(source);

            if (msg->state == DNS_SECTION_ANY) {
                msg->state = 0;
                msg->rdclass = rdclass;
            } else if (msg->rdclass != rdclass) {
                DO_FORMERR;
            }

            // The same question twice.
            if (lookuprdataset(msg, DNS_SECTION_QUESTION, name, rdclass, rdtype, 0) != nullptr)
                DO_FORMERR;

            rdataset = newrdataset(msg, &msg->qrdataset_store);
            if (rdataset == nullptr) {
                result = OMU_R_NOMEMORY;
                goto cleanup;
            }
            dns_rdatalist_t *rdatalist = rdataset == &msg->qrdataset_store
                                             ? &msg->qrdatalist_store
                                             : dns__message_newrdatalist(msg);
            if (rdatalist == nullptr) {
                // Given back as taken, initialised.
                dns__rdataset_initinline(rdataset);
                result = OMU_R_NOMEMORY;
                goto cleanup;
            }
            bindset(rdatalist, rdataset, rdtype, 0, rdclass, 0, DNS_RDATASETATTR_QUESTION);
            result = addrdataset(msg, DNS_SECTION_QUESTION, name, rdataset);
            if (result != OMU_R_SUCCESS) goto cleanup;
            rdataset = nullptr;
        }
    }
    return seen_problem ? omu_result_t(DNS_R_RECOVERABLE) : omu_result_t(OMU_R_SUCCESS);

cleanup:
    if (rdataset != nullptr) dns__message_releaserdataset(msg, rdataset);
    if (free_name) givebackname(msg, spare, name);
    return result;
}

// Reads the sections first to last in turn, in one call (the record
// loop's frame is set up once a message). A rule broken leniently in any
// of them makes the whole DNS_R_RECOVERABLE; the first failure ends it.
omu_result_t getsection(omu_buffer_t *source, dns_message_t *msg, dns_decompress_t *dctx,
                        dns_section_t first, dns_section_t last, unsigned int options,
                        dns_offsets_t **spare, namememo *memo) {
    omu_result_t result = OMU_R_SUCCESS;
    bool seen_problem = false;
    bool preserve_order = (options & DNS_PARSEOPT_KEEPORDER) != 0;
    bool is_update = msg->opcode == dns_opcode_update;
    // Whether records are gathered into sets under owners found again: one
    // value for the record loop to test.
    const bool merge = !preserve_order && !is_update;
    dns_name_t *name = nullptr;
    dns_rdataset_t *rdataset = nullptr;
    bool free_name = false, free_rdataset = false;
    omu_region_t r;
    for (dns_section_t sectionid = first; sectionid <= last; sectionid++) {
        unsigned int count = msg->counts[sectionid];
        // The owner of the last record merged into this section, when that
        // owner was written as a bare compression pointer: a record whose owner
        // is the very same pointer names the very same owner, which the search
        // below would find again, so its name is neither read nor searched for.
        // The pointer was checked when first read, and it lies below this
        // record too. Records that are taken out of the section (OPT, TSIG,
        // SIG(0)) read their owners, and messages whose owners are not merged
        // never set it; nor does the general parse the tests compare with.
        dns_name_t *lastowner = nullptr;
        unsigned char lastptr[2] = {0, 0};

        for (unsigned int i = 0; i < count; i++) {
            int recstart = static_cast<int>(source->current);
            // A record taken out of the section into the message's own
            // slot, or none: one value, not a flag for each kind.
            enum : unsigned char { kept, isopt, istsig, issigzero } taken = kept;
            bool sameowner = false;
            free_rdataset = false;
            rdataset = nullptr;

            remaining(source, &r);
            if (lastowner != nullptr && r.length >= 2 + 2 + 2 + 4 + 2 && r.base[0] == lastptr[0] &&
                r.base[1] == lastptr[1]) {
                const dns_rdatatype_t peek =
                    static_cast<dns_rdatatype_t>((r.base[2] << 8) | r.base[3]);
                sameowner = peek != dns_rdatatype_opt && peek != dns_rdatatype_tsig &&
                            peek != dns_rdatatype_sig;
            }
            if (sameowner) {
                // As the name reader would leave the source and the context.
                source->active = source->used;
                dns__decompress_setglobal14(dctx);
                source->current += 2;
                name = lastowner;
                free_name = false;
            } else {
                result = newownername(msg, source, spare, &name);
                if (result != OMU_R_SUCCESS) return result;
                free_name = true;
                source->active = source->used;
                if (name == &msg->optname_store) {
                    // The OPT owner was seen to be the root label (one zero
                    // byte): it is the root name, read without the name reader,
                    // and set as a clone of the root would set it on the store
                    // just initialised (its own offsets table, nothing else
                    // held).
                    name->ndata = dns_rootname->ndata;
                    name->length = 1;
                    name->labels = 1;
                    name->attributes = DNS_NAMEATTR_ABSOLUTE;
                    name->offsets[0] = 0;
                    source->current += 1;
                } else {
                    result = getnamememo(name, source, msg, dctx, memo);
                    if (result != OMU_R_SUCCESS) goto cleanup;
                }
            }

            // The fixed part's position and the data's end, held in
            // registers across its checks: the source is written at each
            // step as the buffer calls would leave it, never read back.
            const unsigned int fixedat = source->current;
            const unsigned int fixedleft = source->used - fixedat;
            if (fixedleft < 2 + 2 + 4 + 2) {
                result = OMU_R_UNEXPECTEDEND;
                goto cleanup;
            }
            {
                // The type, class, TTL and data length were seen to be there:
                // read in place, the source moved past each as it is taken.
                const unsigned char *head =
                    static_cast<const unsigned char *>(source->base) + fixedat;
                dns_rdatatype_t rdtype = static_cast<dns_rdatatype_t>((head[0] << 8) | head[1]);
                dns_rdataclass_t rdclass = static_cast<dns_rdataclass_t>((head[2] << 8) | head[3]);
                source->current = fixedat + 4;

                if (msg->state == DNS_SECTION_ANY && rdtype != dns_rdatatype_opt &&
                    rdtype != dns_rdatatype_tsig && rdtype != dns_rdatatype_tkey) {
                    msg->rdclass = rdclass;
                    msg->state = 0;
                }

                // A record of the message's class, nearly every one, settles it
                // at the first test.
                if (msg->rdclass != rdclass && msg->rdclass != class_any &&
                    msg->opcode != dns_opcode_update && rdtype != dns_rdatatype_tsig &&
                    rdtype != dns_rdatatype_opt && rdtype != dns_rdatatype_dnskey &&
                    rdtype != dns_rdatatype_sig && rdtype != dns_rdatatype_tkey)
                    DO_FORMERR;

                if (rdtype == dns_rdatatype_tsig) {
                    // Only as the last record of the additional section.
                    if (sectionid != DNS_SECTION_ADDITIONAL || rdclass != class_any ||
                        i != count - 1)
                        DO_FORMERR;
                    msg->sigstart = recstart;
                    taken = istsig;
                } else if (rdtype == dns_rdatatype_opt) {
                    // A name read from the wire is absolute: one byte long is
                    // the root.
                    if (name->length != 1 || msg->opt != nullptr) DO_FORMERR;
                    taken = isopt;
                } else if (rdtype == dns_rdatatype_tkey) {
                    bool allowed =
                        sectionid == DNS_SECTION_ANSWER || (sectionid == DNS_SECTION_ADDITIONAL &&
                                                            (msg->flags & DNS_MESSAGEFLAG_QR) == 0);
                    if (!allowed) DO_FORMERR;
                }

                dns_ttl_t ttl = (dns_ttl_t(head[4]) << 24) | (dns_ttl_t(head[5]) << 16) |
                                (dns_ttl_t(head[6]) << 8) | dns_ttl_t(head[7]);
                unsigned int rdatalen = (head[8] << 8) | head[9];
                source->current = fixedat + 10;
                if (fixedleft - 10 < rdatalen) {
                    result = OMU_R_UNEXPECTEDEND;
                    goto cleanup;
                }

                // Type 0 is no record type. The data reader refuses it, but an
                // update meta record is not read; an rdataset of type 0 would
                // pass for a negative-cache entry later on.
                if (rdtype == 0) {
                    result = DNS_R_FORMERR;
                    goto cleanup;
                }

                dns_rdata_t *rdata = dns__message_newrdata(msg, false);
                if (rdata == nullptr) {
                    result = OMU_R_NOMEMORY;
                    goto cleanup;
                }
                // Initialised where a reader needs it: the fast reader sets
                // every field itself, and the list it goes on sets the links.
                // OPT is never an update meta record, whatever its class (the
                // class is its payload size): it is read as the message's OPT.
                if (is_update && update(sectionid, rdclass) && rdtype != dns_rdatatype_opt) {
                    dns__message_rdatainit(rdata);
                    // Meta records carry no data, whatever a sender claims.
                    if (rdatalen != 0) {
                        result = DNS_R_FORMERR;
                        goto cleanup;
                    }
                    rdata->data = static_cast<unsigned char *>(source->base) + source->current;
                    rdata->length = 0;
                    rdata->rdclass = rdclass;
                    rdata->type = rdtype;
                    rdata->flags = DNS_RDATAFLAG_UPDATE;
                    result = OMU_R_SUCCESS;
                } else if (rdtype == dns_rdatatype_opt && rdatalen == 0) {
                    // An OPT record without options, the usual one, is valid as
                    // it stands: it takes no scratch space and needs no reader.
                    dns__message_rdatainit(rdata);
                    omu__buffer_setactive(source, 0);
                    omu_buffer_t *scratch = scratchof(msg);
                    omu_region_t empty;
                    empty.base = static_cast<unsigned char *>(scratch->base) + scratch->used;
                    empty.length = 0;
                    dns_rdata_fromregion(rdata, rdclass, rdtype, &empty);
                    result = OMU_R_SUCCESS;
                } else if (is_update && sectionid == DNS_SECTION_UPDATE && rdclass == class_none) {
                    dns__message_rdatainit(rdata);
                    result = getrdata(source, msg, dctx, msg->rdclass, rdtype, rdatalen, rdata);
                } else if (memo != nullptr && getrdatamemo(source, msg, dctx, rdclass, rdtype,
                                                           rdatalen, rdata, memo)) {
                    result = OMU_R_SUCCESS;
                } else {
                    dns__message_rdatainit(rdata);
                    result = getrdata(source, msg, dctx, rdclass, rdtype, rdatalen, rdata);
                }
                if (result != OMU_R_SUCCESS) goto cleanup;
                rdata->rdclass = rdclass;

                dns_rdatatype_t covers = 0;
                if ((rdtype == dns_rdatatype_rrsig || rdtype == dns_rdatatype_sig) &&
                    (rdata->flags & DNS_RDATAFLAG_UPDATE) == 0) {
                    // The covered type is read from the data here, so that a
                    // record too short to hold one is refused rather than read
                    // past its end.
                    if (rdata->length < 2) {
                        result = DNS_R_FORMERR;
                        goto cleanup;
                    }
                    covers = static_cast<dns_rdatatype_t>((rdata->data[0] << 8) | rdata->data[1]);
                    if (rdtype == dns_rdatatype_rrsig) {
                        if (covers == 0) DO_FORMERR;
                    } else if (covers == 0) {
                        if (sectionid != DNS_SECTION_ADDITIONAL || i != count - 1) DO_FORMERR;
                        msg->sigstart = recstart;
                        taken = issigzero;
                    }
                }

                // Taken out of the section (OPT, TSIG, SIG(0)): neither its
                // owner nor its set is searched for.
                const bool special = taken != kept;
                if (sameowner) {
                    // Found in the section when it was first read.
                } else if (!merge || special) {
                    if (!special) {
                        result = addname(msg, sectionid, name, 0);
                        if (result != OMU_R_SUCCESS) goto cleanup;
                        free_name = false;
                    }
                } else {
                    uint32_t hash = 0;
                    dns_name_t *found = lookupname(msg, sectionid, name, &hash);
                    if (found != nullptr) {
                        givebackname(msg, spare, name);
                        name = found;
                        free_name = false;
                    } else {
                        result = addname(msg, sectionid, name, hash);
                        if (result != OMU_R_SUCCESS) goto cleanup;
                        free_name = false;
                    }
                    const unsigned char *own =
                        static_cast<const unsigned char *>(source->base) + recstart;
                    if (own[0] >= 192 && !msg->generalparse) {
                        // The owner was a pointer alone (its two bytes).
                        lastowner = name;
                        lastptr[0] = own[0];
                        lastptr[1] = own[1];
                    }
                }

                rdataset = nullptr;
                if (merge && !special) {
                    const unsigned int attributes = dns__rdatatype_attributes(rdtype);
                    if ((attributes & DNS_TYPEATTR_QUESTIONONLY) != 0) DO_FORMERR;
                    rdataset = lookuprdataset(msg, sectionid, name, rdclass, rdtype, covers);
                    // A second record of a singleton type (SOA, CNAME ...).
                    if (rdataset != nullptr && (attributes & DNS_TYPEATTR_SINGLETON) != 0)
                        DO_FORMERR;
                }

                if (rdataset == nullptr) {
                    rdataset = newrdataset(
                        msg, taken == isopt && msg->opt == nullptr ? &msg->opt_store : nullptr);
                    if (rdataset == nullptr) {
                        result = OMU_R_NOMEMORY;
                        goto cleanup;
                    }
                    free_rdataset = true;
                    dns_rdatalist_t *rdatalist = rdataset == &msg->opt_store
                                                     ? &msg->optrdatalist_store
                                                     : dns__message_newrdatalist(msg);
                    if (rdatalist == nullptr) {
                        // Given back as taken, initialised.
                        dns__rdataset_initinline(rdataset);
                        result = OMU_R_NOMEMORY;
                        goto cleanup;
                    }
                    bindset(rdatalist, rdataset, rdtype, covers, rdclass, ttl, 0);
                    if (!special) {
                        result = addrdataset(msg, sectionid, name, rdataset);
                        if (result != OMU_R_SUCCESS) goto cleanup;
                        free_rdataset = false;
                    }
                }

                // A gathered set carries the lowest TTL of its records.
                if (ttl != rdataset->ttl) {
                    rdataset->attributes |= DNS_RDATASETATTR_TTLADJUSTED;
                    if (ttl < rdataset->ttl) rdataset->ttl = ttl;
                }

                dns_rdatalist_t *list = static_cast<dns_rdatalist_t *>(rdataset->private1);
                OMU_LIST_APPEND(list->rdata, rdata, link);

                if (taken == isopt && msg->opt == nullptr) {
                    msg->opt = rdataset;
                    free_rdataset = false;
                    msg->rcode |= static_cast<dns_rcode_t>((rdataset->ttl >> 20) & 0xff0);
                    givebackname(msg, spare, name);
                    free_name = false;
                } else if (taken == issigzero && msg->sig0 == nullptr) {
                    msg->sig0 = rdataset;
                    msg->sig0name = name;
                    free_rdataset = false;
                    free_name = false;
                } else if (taken == istsig && msg->tsig == nullptr) {
                    msg->tsig = rdataset;
                    msg->tsigname = name;
                    // The TSIG owner is always written out in full.
                    name->attributes |= DNS_NAMEATTR_NOCOMPRESS;
                    free_rdataset = false;
                    free_name = false;
                }

                // A record stepped over (a second OPT, ...) is not kept.
                if (free_rdataset) dns__message_releaserdataset(msg, rdataset);
                if (free_name) givebackname(msg, spare, name);
                free_rdataset = free_name = false;
                rdataset = nullptr;
                name = nullptr;
            }
        }
    }
    return seen_problem ? omu_result_t(DNS_R_RECOVERABLE) : omu_result_t(OMU_R_SUCCESS);

cleanup:
    if (free_rdataset) dns__message_releaserdataset(msg, rdataset);
    if (free_name) givebackname(msg, spare, name);
    return result;
}

// ---------------------------------------------------------------------------
// The common query: one question, no answer or authority records, at most
// one additional record, read into the message's own stores. It reads
// exactly what the general readers above read, in the same order and with
// the same checks; it only leaves out the searches and the choices that
// cannot matter for a message of this shape (an empty question section
// holds no equal name or rdataset, one question cannot disagree on its
// class, the stores are free). Anything else goes the general way. The
// question of any other message of one question is read the same way, and
// its records then by the general readers.

// Whether a message with these header counts, in this state, has its one
// question read into the message's own stores by the reader below: any
// message of one question, a query or a response.
bool onequestion(const dns_message_t *msg) {
    return msg->counts[DNS_SECTION_QUESTION] == 1 && msg->state == DNS_SECTION_ANY &&
           !msg->qname_inuse && !msg->qrdataset_inuse &&
           OMU_LIST_EMPTY(msg->sections[DNS_SECTION_QUESTION]);
}

// Whether such a message takes the fast path whole (the same tests, and
// those of the other sections and the OPT slot, in the order that settles
// a query soonest).
bool plainshape(const dns_message_t *msg) {
    return msg->counts[DNS_SECTION_QUESTION] == 1 && msg->counts[DNS_SECTION_ANSWER] == 0 &&
           msg->counts[DNS_SECTION_AUTHORITY] == 0 && msg->counts[DNS_SECTION_ADDITIONAL] <= 1 &&
           msg->opcode != dns_opcode_update && msg->state == DNS_SECTION_ANY &&
           msg->opt == nullptr && !msg->qname_inuse && !msg->qrdataset_inuse &&
           !msg->opt_inuse && !msg->optname_inuse &&
           OMU_LIST_EMPTY(msg->sections[DNS_SECTION_QUESTION]);
}

// The question's name when it is spelt out whole in place and fits the
// scratch space: read as the name reader's first pass reads it (the same
// checks, offsets and bytes), without its set-up. Anything else (a
// pointer, a bad label, a name too long or cut short, too little room)
// answers OMU_R_NOTFOUND with nothing read, and the name reader decides.
omu_result_t getplainname(dns_name_t *name, omu_buffer_t *source, dns_message_t *msg) {
    omu_buffer_t *scratch = scratchof(msg);
    const inplacelabels w = walkinplace(source, scratch, name->offsets);
    if (!w.whole) return OMU_R_NOTFOUND;
    const unsigned int length = w.at - w.pos;
    unsigned char *out = static_cast<unsigned char *>(scratch->base) + scratch->used;
    dns__name_copyrun(out, static_cast<const unsigned char *>(source->base) + w.pos, length);
    name->ndata = out;
    name->length = length;
    name->labels = w.labels;
    name->attributes |= DNS_NAMEATTR_ABSOLUTE;
    source->current = w.at;
    scratch->used += length;
    return OMU_R_SUCCESS;
}

// The one question, as getquestions reads it: its name through the memo
// when one is given (the records after it point at it), else as above.
// A plain query's reader is made without the memo, a response's with it.
template <bool withmemo>
omu_result_t getplainquestion(omu_buffer_t *source, dns_message_t *msg, dns_decompress_t *dctx,
                              namememo *memo) {
    dns_name_t *name = &msg->qname_store;
    msg->qname_inuse = 1;
    dns__name_initinline(name, msg->qoffsets_store);

    source->active = source->used;  // the whole rest, as the buffer call would set it
    omu_result_t result;
    if constexpr (withmemo) {
        result = getnamememo(name, source, msg, dctx, memo);
    } else {
        (void)memo;
        result = getplainname(name, source, msg);
        if (result != OMU_R_SUCCESS) result = getname(name, source, msg, dctx);
    }
    if (result == OMU_R_SUCCESS && source->used - source->current < 4)
        result = OMU_R_UNEXPECTEDEND;
    if (result != OMU_R_SUCCESS) {
        dns__message_releasename(msg, name);
        return result;
    }
    OMU_LIST_APPEND(msg->sections[DNS_SECTION_QUESTION], name, link);

    const unsigned char *p = static_cast<const unsigned char *>(source->base) + source->current;
    dns_rdatatype_t rdtype = static_cast<dns_rdatatype_t>((p[0] << 8) | p[1]);
    dns_rdataclass_t rdclass = static_cast<dns_rdataclass_t>((p[2] << 8) | p[3]);
    source->current += 4;  // seen to be there
    msg->state = 0;
    msg->rdclass = rdclass;

    dns_rdataset_t *rdataset = &msg->qrdataset_store;
    msg->qrdataset_inuse = 1;
    bindset(&msg->qrdatalist_store, rdataset, rdtype, 0, rdclass, 0, DNS_RDATASETATTR_QUESTION);
    OMU_LIST_APPEND(name->list, rdataset, link);
    return OMU_R_SUCCESS;
}

// Whether the next record is an OPT record without options, whole in the
// source: the root owner, type 41, and a data length of 0.
bool plainopt(const omu_buffer_t *source) {
    const unsigned char *p = static_cast<const unsigned char *>(source->base) + source->current;
    return source->used - source->current >= 11 && p[0] == 0 && p[1] == 0 &&
           p[2] == dns_rdatatype_opt && p[9] == 0 && p[10] == 0;
}

// The OPT record at `p`, whose `rdatalen` bytes of options (if any) were
// seen to be whole and to fit the scratch space, set into the message's
// OPT slot as getsection sets it; the source is the caller's to move past
// it. `scratch` is the message's current scratch buffer, which the caller
// holds already.
[[gnu::always_inline]] inline void setplainopt(dns_message_t *msg, omu_buffer_t *scratch,
                                               const unsigned char *p, unsigned int rdatalen) {
    // The root owner, type, class, TTL and the data length: eleven bytes,
    // and the data, seen to be there. Every caller has seen the type to be
    // OPT, so it is not read again.
    constexpr dns_rdatatype_t rdtype = dns_rdatatype_opt;
    dns_rdataclass_t rdclass = static_cast<dns_rdataclass_t>((p[3] << 8) | p[4]);
    dns_ttl_t ttl = (dns_ttl_t(p[5]) << 24) | (dns_ttl_t(p[6]) << 16) | (dns_ttl_t(p[7]) << 8) |
                    dns_ttl_t(p[8]);

    // The message's own record, set as dns_rdata_init and the OPT reader
    // (or dns_rdata_fromregion, for no data) would set it: the options
    // copied where the scratch space stands.
    dns_rdata_t *rdata = &msg->optrdata_store;
    rdata->data = static_cast<unsigned char *>(scratch->base) + scratch->used;
    if (rdatalen > 0) {
        std::memcpy(rdata->data, p + 11, rdatalen);
        scratch->used += rdatalen;
    }
    rdata->length = rdatalen;
    rdata->rdclass = rdclass;
    rdata->type = rdtype;
    rdata->flags = 0;
    OMU_LINK_INIT(rdata, link);

    dns_rdataset_t *rdataset = &msg->opt_store;
    msg->opt_inuse = 1;
    dns_rdatalist_t *rdatalist = &msg->optrdatalist_store;
    bindset(rdatalist, rdataset, rdtype, 0, rdclass, ttl, 0);
    OMU_LIST_APPEND(rdatalist->rdata, rdata, link);
    msg->opt = rdataset;
    msg->rcode |= static_cast<dns_rcode_t>((ttl >> 20) & 0xff0);
}

// That OPT record where the source stands, read into the message's OPT
// slot and the source moved past it.
[[gnu::always_inline]] inline void getplainopt(omu_buffer_t *source, dns_message_t *msg,
                                               omu_buffer_t *scratch, unsigned int rdatalen) {
    const unsigned char *p = static_cast<const unsigned char *>(source->base) + source->current;
    source->current += 11 + rdatalen;  // seen to be there
    // The data's active end, as the record reader leaves it.
    source->active = source->current;
    setplainopt(msg, scratch, p, rdatalen);
}

// An OPT record with options, a query's cookie nearly always, read so
// when they end exactly at the data's end, whole in the source, and fit
// the scratch space left: the root owner, type 41. Anything else answers
// false with nothing read. Out of line, so that a query without options
// pays nothing for it.
[[gnu::noinline]] bool getplainoptions(omu_buffer_t *source, dns_message_t *msg, namememo *memo) {
    const unsigned char *p = static_cast<const unsigned char *>(source->base) + source->current;
    const unsigned int avail = source->used - source->current;
    if (avail < 11 || p[0] != 0 || p[1] != 0 || p[2] != dns_rdatatype_opt) return false;
    const unsigned int rdatalen = (unsigned(p[9]) << 8) | p[10];
    omu_buffer_t *scratch = scratchof(msg);
    if (avail - 11 < rdatalen || scratch->length - scratch->used < rdatalen ||
        !optionswhole(p + 11, rdatalen))
        return false;
    getplainopt(source, msg, scratch, rdatalen);
    if (rdatalen > 0) memo->rdatareads++;
    return true;
}

// Whether the header at `h` counts one question, no answer or authority
// records and at most one additional record: the eight count bytes
// 0 1 0 0 0 0 0 0|1, in one load.
[[gnu::always_inline]] inline bool plaincounts(const unsigned char *h) {
    uint64_t counts;
    std::memcpy(&counts, h + 4, sizeof(counts));
    if constexpr (std::endian::native == std::endian::little)
        return (counts & ~(uint64_t(1) << 56)) == uint64_t(1) << 8;
    else
        return (counts & ~uint64_t(1)) == uint64_t(1) << 48;
}

// A plain query read whole in one pass: the header, the one question
// spelt out in place, and nothing after it or exactly one OPT record
// (without options, or with options that are whole) ending at the
// message's end. Every byte is seen to be there and every check the
// readers above make of such a message is made before the question and
// the OPT record are written; the message is then left as
// dns_message_parse's plain way leaves it. Anything else (a pointer,
// another shape, trailing bytes, too little scratch space) answers false
// with nothing written but what the general way writes again before it
// reads anything (the parser's index cleared, the header's fields) and
// the question's offsets table, unused while its name is free; the readers
// above then decide. Written early, the header's fields need no registers
// across the walk. The caller has seen the header to be there and
// plaincounts() of it.
[[gnu::always_inline]] inline bool getplainquery(dns_message_t *msg, omu_buffer_t *source) {
    const auto *wire = static_cast<const unsigned char *>(source->base);
    const unsigned int start = source->current, end = source->used;
    const unsigned char *h = wire + start;
    const unsigned int word = (h[2] << 8) | h[3];
    const unsigned int opcode = (word & DNS_MESSAGE_OPCODE_MASK) >> DNS_MESSAGE_OPCODE_SHIFT;
    const unsigned int ar = h[11];
    // The rest of plainshape(): this message's state.
    if (msg->generalparse || opcode == dns_opcode_update || msg->state != DNS_SECTION_ANY ||
        msg->opt != nullptr || msg->qname_inuse || msg->qrdataset_inuse || msg->opt_inuse ||
        msg->optname_inuse || !OMU_LIST_EMPTY(msg->sections[DNS_SECTION_QUESTION]))
        return false;
    // Both ways clear the index first; the general way's clearing it again
    // finds it empty.
    if (msg->index != nullptr) dns__message_index_clear(msg);
    // The header, as the parse reads it; the general way reads it again.
    msg->id = static_cast<dns_messageid_t>((h[0] << 8) | h[1]);
    msg->opcode = opcode;
    msg->rcode = static_cast<dns_rcode_t>(word & DNS_MESSAGE_RCODE_MASK);
    msg->flags = word & DNS_MESSAGE_FLAG_MASK;
    msg->counts[DNS_SECTION_QUESTION] = 1;
    msg->counts[DNS_SECTION_ANSWER] = 0;
    msg->counts[DNS_SECTION_AUTHORITY] = 0;
    msg->counts[DNS_SECTION_ADDITIONAL] = ar;

    // The question's name, as getplainname() walks it, then its type and
    // class. Each label must end before the nearer of the data's end and the room
    // (the scratch space left, at most 255 bytes); the root label within
    // it. A label that ends exactly there leaves no root label: the walk
    // gives up as the name reader's first pass would.
    omu_buffer_t *scratch = scratchof(msg);
    const unsigned int pos = start + DNS_MESSAGE_HEADERLEN;
    const unsigned int avail = scratch->length - scratch->used;
    const unsigned int room = avail < DNS_NAME_MAXWIRE ? avail : DNS_NAME_MAXWIRE;
    const unsigned int limit = end - pos < room ? end - pos : room;
    const unsigned char *nm = wire + pos;
    unsigned char *offsets = msg->qoffsets_store;
    // Word-wide, so that they index without widening. One compare takes
    // both the root label and a length past 63 out of the loop; which of
    // the two it was is told once after it.
    size_t length = 0, labels = 0, c;
    if (limit == 0) return false;
    for (;;) {
        c = nm[length];
        offsets[labels++] = static_cast<unsigned char>(length);
        if (c - 1 >= DNS_NAME_MAXLABEL) break;
        length += c + 1;
        if (length >= limit) return false;
    }
    if (c != 0) return false;
    length += 1;
    const unsigned int at = pos + length;
    if (end - at < 4) return false;
    const unsigned int after = at + 4;

    // Nothing more, or the OPT record as plainopt() and getplainoptions()
    // take it, and then the message's end.
    unsigned int rdatalen = 0;
    if (ar == 0) {
        if (after != end) return false;
    } else {
        const unsigned char *o = wire + after;
        if (end - after < 11 || o[0] != 0 || o[1] != 0 || o[2] != dns_rdatatype_opt) return false;
        rdatalen = (unsigned(o[9]) << 8) | o[10];
        if (end - after - 11 != rdatalen) return false;
        if (rdatalen > 0 && (scratch->length - scratch->used - length < rdatalen ||
                             !optionswhole(o + 11, rdatalen)))
            return false;
    }

    // The question, as getplainquestion() leaves it: the name and its one
    // rdataset each appended to an empty list, so set as the only item.
    dns_name_t *name = &msg->qname_store;
    dns_rdataset_t *rdataset = &msg->qrdataset_store;
    msg->qname_inuse = 1;
    unsigned char *out = static_cast<unsigned char *>(scratch->base) + scratch->used;
    dns__name_copyrun(out, wire + pos, length);
    name->magic = DNS_NAME_MAGIC;
    name->ndata = out;
    name->length = length;
    name->labels = labels;
    name->attributes = DNS_NAMEATTR_ABSOLUTE;
    name->offsets = offsets;
    name->buffer = nullptr;
    name->link.prev = nullptr;
    name->link.next = nullptr;
    name->list.head = rdataset;
    name->list.tail = rdataset;
    scratch->used += length;
    msg->sections[DNS_SECTION_QUESTION].head = name;
    msg->sections[DNS_SECTION_QUESTION].tail = name;
    const unsigned char *q = wire + at;
    const dns_rdatatype_t rdtype = static_cast<dns_rdatatype_t>((q[0] << 8) | q[1]);
    const dns_rdataclass_t rdclass = static_cast<dns_rdataclass_t>((q[2] << 8) | q[3]);
    msg->state = 0;
    msg->rdclass = rdclass;
    msg->qrdataset_inuse = 1;
    bindset(&msg->qrdatalist_store, rdataset, rdtype, 0, rdclass, 0, DNS_RDATASETATTR_QUESTION);
    rdataset->link.prev = nullptr;
    rdataset->link.next = nullptr;
    msg->header_ok = 1;
    msg->question_ok = 1;

    // Without an OPT record the question ends at the message's end, and
    // with one the record does: the source stands at the end either way,
    // its active end there, as the readers leave it.
    source->current = end;
    source->active = end;
    if (ar != 0) setplainopt(msg, scratch, wire + after, rdatalen);
    msg->memocopies = 0;
    msg->memooptions = rdatalen > 0 ? 1 : 0;
    msg->saved.base = const_cast<unsigned char *>(wire);
    msg->saved.length = end;
    msg->free_saved = 0;
    return true;
}

}  // namespace

void dns__message_index_clear(dns_message_t *msg) {
    if (msg->index == nullptr) return;
    for (unsigned int i = 0; i < DNS_SECTION_MAX; i++) {
        table_clear(&msg->index->names[i]);
        table_clear(&msg->index->rdatasets[i]);
    }
}

void dns__message_index_free(dns_message_t *msg) {
    if (msg->index == nullptr) return;
    for (unsigned int i = 0; i < DNS_SECTION_MAX; i++) {
        table_free(msg->mctx, &msg->index->names[i]);
        table_free(msg->mctx, &msg->index->rdatasets[i]);
    }
    omu_mem_put(msg->mctx, msg->index, sizeof(dns__msgindex));
    msg->index = nullptr;
}

namespace {

// Every message the plain query's reader leaves: the readers above.
[[gnu::noinline]] omu_result_t parsegeneral(dns_message_t *msg, omu_buffer_t *source,
                                            unsigned int options) {
    omu_buffer_t origsource = *source;
    bool seen_problem = false;
    bool ignore_tc = (options & DNS_PARSEOPT_ACCEPTTRUNC) != 0;
    msg->header_ok = 0;
    msg->question_ok = 0;

    // The source was seen to be a buffer above: its marks are read
    // directly from here on, without the buffer calls' checks of it again.
    omu_region_t r;
    r.base = static_cast<unsigned char *>(source->base) + source->current;
    r.length = source->used - source->current;
    if (r.length < DNS_MESSAGE_HEADERLEN) return OMU_R_UNEXPECTEDEND;

    dns__message_index_clear(msg);

    // The twelve bytes were seen to be there: read in one go.
    const unsigned char *h = r.base;
    msg->id = static_cast<dns_messageid_t>((h[0] << 8) | h[1]);
    unsigned int word = (h[2] << 8) | h[3];
    msg->opcode = (word & DNS_MESSAGE_OPCODE_MASK) >> DNS_MESSAGE_OPCODE_SHIFT;
    msg->rcode = static_cast<dns_rcode_t>(word & DNS_MESSAGE_RCODE_MASK);
    msg->flags = word & DNS_MESSAGE_FLAG_MASK;
    msg->counts[DNS_SECTION_QUESTION] = (h[4] << 8) | h[5];
    msg->counts[DNS_SECTION_ANSWER] = (h[6] << 8) | h[7];
    msg->counts[DNS_SECTION_AUTHORITY] = (h[8] << 8) | h[9];
    msg->counts[DNS_SECTION_ADDITIONAL] = (h[10] << 8) | h[11];
    source->current += DNS_MESSAGE_HEADERLEN;  // seen to be there
    msg->header_ok = 1;

    // As dns_decompress_init(-1, ANY) and then global compression set it.
    dns_decompress_t dctx;
    dctx.magic = DNS_DCTX_MAGIC;
    dctx.allowed = DNS_COMPRESS_GLOBAL14;
    dctx.edns = -1;
    dctx.type = DNS_DECOMPRESS_ANY;

    dns_offsets_t *spare = nullptr;
    // A message of one question has it read by the question's own reader;
    // a plain query is read so whole. The general way reads neither so.
    const bool plain = !msg->generalparse && plainshape(msg);
    namememo memostore;
    namememo *memo = msg->generalparse ? nullptr : &memostore;
    // Whatever way the parse ends.
    struct tally {
        dns_message_t *msg;
        const namememo *memo;
        ~tally() {
            msg->memocopies = memo->copies;
            msg->memooptions = memo->rdatareads;
        }
    } tally{msg, &memostore};
    omu_result_t result = plain ? getplainquestion<false>(source, msg, &dctx, nullptr)
                          : memo != nullptr && onequestion(msg)
                              ? getplainquestion<true>(source, msg, &dctx, memo)
                              : getquestions(source, msg, &dctx, options, &spare, memo);
    if (result == OMU_R_UNEXPECTEDEND && ignore_tc) goto truncated;
    if (result == DNS_R_RECOVERABLE) {
        seen_problem = true;
        result = OMU_R_SUCCESS;
    }
    if (result != OMU_R_SUCCESS) return result;
    msg->question_ok = 1;

    {
        // The fast path's answer and authority sections are empty, and its
        // additional record is read in place when it is an OPT record
        // without options or with options the reader can take.
        dns_section_t first = DNS_SECTION_ANSWER;
        bool records = true;
        if (plain) {
            first = DNS_SECTION_ADDITIONAL;
            if (msg->counts[DNS_SECTION_ADDITIONAL] == 0) {
                records = false;
            } else if (plainopt(source)) {
                getplainopt(source, msg, scratchof(msg), 0);
                records = false;
            } else if (getplainoptions(source, msg, memo)) {
                records = false;
            }
        }
        if (records) {
            result = getsection(source, msg, &dctx, first, DNS_SECTION_ADDITIONAL, options,
                                &spare, memo);
            if (result == OMU_R_UNEXPECTEDEND && ignore_tc) goto truncated;
            if (result == DNS_R_RECOVERABLE) {
                seen_problem = true;
                result = OMU_R_SUCCESS;
            }
            if (result != OMU_R_SUCCESS) return result;
        }
    }

    r.length = source->used - source->current;
    if (r.length != 0) {
        omu_log_write(dns_lctx, DNS_LOGCATEGORY_GENERAL, DNS_LOGMODULE_MESSAGE,
                      OMU_LOG_DEBUG(3), "message has %u byte(s) of trailing garbage", r.length);
    }

truncated:
    if (result == OMU_R_UNEXPECTEDEND) seen_problem = true;
    {
        omu_region_t saved;
        saved.base = static_cast<unsigned char *>(origsource.base);
        saved.length = origsource.used;
        if ((options & DNS_PARSEOPT_COPYRAW) != 0) {
            // A message is never shorter than its 12-byte header here.
            msg->saved.base = static_cast<unsigned char *>(omu_mem_get(msg->mctx, saved.length));
            if (msg->saved.base == nullptr) return OMU_R_NOMEMORY;
            std::memcpy(msg->saved.base, saved.base, saved.length);
            msg->saved.length = saved.length;
            msg->free_saved = 1;
        } else {
            msg->saved = saved;
            msg->free_saved = 0;
        }
    }
    return seen_problem ? omu_result_t(DNS_R_RECOVERABLE) : omu_result_t(OMU_R_SUCCESS);
}

// A message whose counts are a plain query's: read so when it is one
// whole, else the general way.
[[gnu::noinline]] omu_result_t parseplain(dns_message_t *msg, omu_buffer_t *source,
                                          unsigned int options) {
    if (getplainquery(msg, source)) return OMU_R_SUCCESS;
    return parsegeneral(msg, source, options);
}

}  // namespace

omu_result_t dns_message_parse(dns_message_t *msg, omu_buffer_t *source, unsigned int options) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    REQUIRE(source != nullptr && OMU_BUFFER_VALID(source));
    REQUIRE(msg->from_to_wire == DNS_MESSAGE_INTENTPARSE);
    // A message of another shape goes the general way at once, without a
    // frame here; so does a copy of the wire form, the general way's to make.
    if ((options & DNS_PARSEOPT_COPYRAW) == 0 &&
        source->used - source->current >= DNS_MESSAGE_HEADERLEN &&
        plaincounts(static_cast<const unsigned char *>(source->base) + source->current))
        return parseplain(msg, source, options);
    return parsegeneral(msg, source, options);
}

omu_result_t dns_message_peekheader(omu_buffer_t *source, dns_messageid_t *idp,
                                    unsigned int *flagsp) {
    REQUIRE(source != nullptr);
    omu_buffer_t buffer = *source;
    omu_region_t r;
    omu__buffer_remainingregion(&buffer, &r);
    if (r.length < DNS_MESSAGE_HEADERLEN) return OMU_R_UNEXPECTEDEND;
    dns_messageid_t id = omu_buffer_getuint16(&buffer);
    unsigned int flags = omu_buffer_getuint16(&buffer) & DNS_MESSAGE_FLAG_MASK;
    if (idp != nullptr) *idp = id;
    if (flagsp != nullptr) *flagsp = flags;
    return OMU_R_SUCCESS;
}
