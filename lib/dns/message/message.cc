// The message object: its life cycle and memory (pools, blocks, scratch
// buffers), section access, temporary objects, and the OPT, TSIG and SIG(0)
// slots with the checks of a parsed message's signature.
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <omu/mempool.h>
#include <omu/random.h>
#include <omu/util.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "message/message_p.h"
#include "name/name_p.h"
#include "rdataset/rdataset_p.h"

namespace {

// ---------------------------------------------------------------------------
// Message blocks.

dns_msgblock_t *msgblock_allocate(omu_mem_t *mctx, size_t sizeof_type, unsigned int count) {
    size_t length = sizeof(dns_msgblock_t) + sizeof_type * count;
    auto *block = static_cast<dns_msgblock_t *>(omu_mem_get(mctx, length));
    if (block == nullptr) return nullptr;
    block->count = count;
    block->remaining = count;
    OMU_LINK_INIT(block, link);
    return block;
}

void *msgblock_internalget(dns_msgblock_t *block, size_t sizeof_type) {
    if (block == nullptr || block->remaining == 0) return nullptr;
    block->remaining--;
    return reinterpret_cast<unsigned char *>(block + 1) + sizeof_type * block->remaining;
}

void msgblock_reset(dns_msgblock_t *block) { block->remaining = block->count; }

void msgblock_free(omu_mem_t *mctx, dns_msgblock_t *block, size_t sizeof_type) {
    size_t length = sizeof(dns_msgblock_t) + sizeof_type * block->count;
    omu_mem_put(mctx, block, length);
}

// ---------------------------------------------------------------------------
// Initialisation.

void msginitheader(dns_message_t *m) {
    m->id = 0;
    m->flags = 0;
    m->rcode = 0;
    m->opcode = 0;
    m->rdclass = 0;
}

// The signature state but the key and the context, which a reset lets go
// of itself.
void msginitsigstatus(dns_message_t *m) {
    m->tsigstatus = 0;
    m->querytsigstatus = 0;
    m->sigstart = -1;
    m->sig0key = nullptr;
    m->sig0status = 0;
    m->timeadjust = 0;
}

// msginit for a reset, which has already cleared the cursors, the OPT
// slot and the TSIG key and context: the same fields to the same values,
// and the intent given, written with the flags beside it.
void msgreinit(dns_message_t *m, unsigned int intent) {
    msginitheader(m);
    dns__message_initcounts(m);
    msginitsigstatus(m);
    m->from_to_wire = intent & 3;
    m->header_ok = 0;
    m->question_ok = 0;
    m->tcp_continuation = 0;
    m->verified_sig = 0;
    m->verify_attempted = 0;
    m->free_query = 0;
    m->free_saved = 0;
    // Whole regions, padding too, so that the two and the order that
    // follows them are cleared as one run rather than field by field.
    m->query = omu_region_t{};
    m->saved = omu_region_t{};
    m->order = nullptr;
    m->order_arg = nullptr;
    // The query's TSIG, like the other signature slots, was left null by
    // the reset's dns__message_resetsigs (and by the creation's zeroing).
}

void msginit(dns_message_t *m) {
    for (unsigned int i = 0; i < DNS_SECTION_MAX; i++) m->cursors[i] = nullptr;
    m->opt = nullptr;
    m->opt_kept = 0;
    m->tsigkey = nullptr;
    m->tsigctx = nullptr;
    msgreinit(m, m->from_to_wire);
}

// A reset keeps the first few blocks of each kind (all their items free
// again) and frees the rest, so that a reused message serving typical
// messages takes nothing more from its context.
template <typename List>
[[gnu::noinline]] void freeblocksall(dns_message_t *msg, List &list, size_t sizeof_type,
                                     bool everything) {
    unsigned int kept = 0;
    dns_msgblock_t *block = OMU_LIST_HEAD(list);
    while (block != nullptr) {
        dns_msgblock_t *next = OMU_LIST_NEXT(block, link);
        if (!everything && kept < DNS__MSG_KEEPBLOCKS) {
            msgblock_reset(block);
            kept++;
        } else {
            OMU_LIST_UNLINK(list, block, link);
            msgblock_free(msg->mctx, block, sizeof_type);
        }
        block = next;
    }
}

// The tests that settle a small message's reset, in line; the walk of
// more blocks (or of all, for a destroy) out of line.
template <typename List>
[[gnu::always_inline]] inline void freeblocks(dns_message_t *msg, List &list, size_t sizeof_type,
                                              bool everything) {
    // Items are only ever taken from the last block, so while that one is
    // whole (or there is none) nothing was taken since the last reset left
    // every kept block whole.
    dns_msgblock_t *tail = OMU_LIST_TAIL(list);
    if (!everything) {
        if (tail == nullptr || tail->remaining == tail->count) return;
        // One block, as a small message has: it is kept.
        if (tail == OMU_LIST_HEAD(list)) {
            msgblock_reset(tail);
            return;
        }
    }
    freeblocksall(msg, list, sizeof_type, everything);
}

// The block to take the next item from: the last one, or a kept free one
// moved behind it, or a new one. Used blocks gather at the front.
template <typename List>
void *blockget(dns_message_t *msg, List &list, size_t sizeof_type, unsigned int count) {
    void *item = msgblock_internalget(OMU_LIST_TAIL(list), sizeof_type);
    if (item != nullptr) return item;
    dns_msgblock_t *block = OMU_LIST_HEAD(list);
    if (block != nullptr && block != OMU_LIST_TAIL(list) && block->remaining == block->count) {
        OMU_LIST_UNLINK(list, block, link);
    } else {
        block = msgblock_allocate(msg->mctx, sizeof_type, count);
        if (block == nullptr) return nullptr;
    }
    OMU_LIST_APPEND(list, block, link);
    return msgblock_internalget(block, sizeof_type);
}

// Whether a valid rdataset is associated, without the public call's check.
inline bool associated(const dns_rdataset_t *rds) { return rds->methods != nullptr; }

// Whether an item lies inside the message object: one of its own stores
// (the question's name and set, the OPT record's name and set), which no
// item of a cache or a pool can be. One test instead of one per store for
// the usual item, which is none of them.
inline bool instore(const dns_message_t *msg, const void *item) {
    return reinterpret_cast<uintptr_t>(item) - reinterpret_cast<uintptr_t>(msg) < sizeof(*msg);
}

[[gnu::always_inline]] inline void cacherdataset(dns_message_t *msg, dns_rdataset_t *rds) {
    if (msg->rdscached < std::size(msg->rdscache))
        msg->rdscache[msg->rdscached++] = rds;
    else
        dns__message_putrdataset(msg, rds);
}

[[gnu::always_inline]] inline void cachename(dns_message_t *msg, dns_name_t *name) {
    if (msg->namecached < std::size(msg->namecache))
        msg->namecache[msg->namecached++] = name;
    else
        dns__message_putname(msg, name);
}

// A section's rdataset or the OPT record let go of by a reset or a reply,
// into the message's own stores or its cache. Every item taken again is
// initialised whole where it is handed out (the parser's takes and the
// temporary calls), so only what marks it let go of is cleared here: the
// magic and the methods; a set whose store must be told is told first.
[[gnu::always_inline]] inline void resetrdataset(dns_message_t *msg, dns_rdataset_t *rds) {
    INSIST(DNS_RDATASET_VALID(rds) && associated(rds));
    // Sets over a list (every parsed set, the OPT record) need no call, told
    // by one test; any other set's store is told, a question entry's or
    // another list's too (their calls do nothing), so that a database's
    // set, the usual other, meets no further test.
    if (rds->methods != dns__rdatalist_methods) (rds->methods->disassociate)(rds);
    rds->magic = 0;
    rds->methods = nullptr;
    if (!instore(msg, rds)) [[likely]] {
        cacherdataset(msg, rds);
    } else if (rds == &msg->qrdataset_store) {
        msg->qrdataset_inuse = 0;
    } else if (rds == &msg->opt_store) {
        msg->opt_inuse = 0;
    } else {
        cacherdataset(msg, rds);
    }
}

// A section's name let go of likewise (its rdatasets already are).
[[gnu::always_inline]] inline void resetname(dns_message_t *msg, dns_name_t *name) {
    INSIST(DNS_NAME_VALID(name));
    // Freeing a duplicated name invalidates it whole.
    if ((name->attributes & DNS_NAMEATTR_DYNAMIC) != 0) dns_name_free(name, msg->mctx);
    name->magic = 0;
    if (!instore(msg, name)) [[likely]] {
        cachename(msg, name);
    } else if (name == &msg->qname_store) {
        msg->qname_inuse = 0;
    } else if (name == &msg->optname_store) {
        msg->optname_inuse = 0;
    } else {
        cachename(msg, name);
    }
}

// Every name and rdataset of one section. The list is emptied whole rather
// than unlinked item by item; an item's links are made fresh when it is
// next handed out.
[[gnu::always_inline]] inline void resetsection(dns_message_t *msg, dns_section_t i) {
    msg->cursors[i] = nullptr;
    dns_name_t *name = OMU_LIST_HEAD(msg->sections[i]);
    if (name == nullptr) return;
    OMU_LIST_INIT(msg->sections[i]);
    do {
        dns_name_t *next_name = OMU_LIST_NEXT(name, link);
        dns_rdataset_t *rds = OMU_LIST_HEAD(name->list);
        while (rds != nullptr) {
            dns_rdataset_t *next_rds = OMU_LIST_NEXT(rds, link);
            resetrdataset(msg, rds);
            rds = next_rds;
        }
        resetname(msg, name);
        name = next_name;
    } while (name != nullptr);
}

// The question section, which a parsed query leaves holding only the
// message's own name with only the message's own set over a list: let go
// of by the same checks and writes as the section walk, without the walk's
// searches of the stores and caches that could only end at those two.
// Anything else is the walk's.
[[gnu::always_inline]] inline void resetquestion(dns_message_t *msg) {
    dns_name_t *name = OMU_LIST_HEAD(msg->sections[DNS_SECTION_QUESTION]);
    if (name == &msg->qname_store && OMU_LIST_NEXT(name, link) == nullptr) {
        dns_rdataset_t *rds = OMU_LIST_HEAD(name->list);
        if (rds == &msg->qrdataset_store && OMU_LIST_NEXT(rds, link) == nullptr &&
            (name->attributes & DNS_NAMEATTR_DYNAMIC) == 0) {
            INSIST(DNS_RDATASET_VALID(rds) && associated(rds));
            if (rds->methods != dns__rdatalist_methods) (rds->methods->disassociate)(rds);
            rds->magic = 0;
            rds->methods = nullptr;
            INSIST(DNS_NAME_VALID(name));
            name->magic = 0;
            msg->qrdataset_inuse = 0;
            msg->qname_inuse = 0;
            msg->cursors[DNS_SECTION_QUESTION] = nullptr;
            OMU_LIST_INIT(msg->sections[DNS_SECTION_QUESTION]);
            return;
        }
    }
    resetsection(msg, DNS_SECTION_QUESTION);
}

// The scratch buffers after the first, the buffers handed over, the
// signature key and context, and the parser's index: what a small message
// seldom uses, each tested before any work.
void resetextras(dns_message_t *msg, omu_buffer_t *buf) {
    while (buf != nullptr) {
        omu_buffer_t *next = OMU_LIST_NEXT(buf, link);
        OMU_LIST_UNLINK(msg->scratchpad, buf, link);
        omu_buffer_free(&buf);
        buf = next;
    }
    if (msg->tsigkey != nullptr || msg->tsigctx != nullptr) {
        const dns__msgsighooks *hooks = dns__message_sighooks();
        if (msg->tsigkey != nullptr) hooks->tsigkey_detach(&msg->tsigkey);
        msg->tsigkey = nullptr;
        if (msg->tsigctx != nullptr) hooks->context_destroy(&msg->tsigctx);
        msg->tsigctx = nullptr;
    }
    buf = OMU_LIST_HEAD(msg->cleanup);
    while (buf != nullptr) {
        omu_buffer_t *next = OMU_LIST_NEXT(buf, link);
        OMU_LIST_UNLINK(msg->cleanup, buf, link);
        omu_buffer_free(&buf);
        buf = next;
    }
    if (msg->index != nullptr) dns__message_index_clear(msg);
}

// Inline in both of its callers, each with its own `everything` (a destroy
// gives no intent): a reused message's reset goes through none of the
// tests that only a destroy needs.
template <bool everything>
[[gnu::always_inline]] inline void msgreset(dns_message_t *msg, unsigned int intent) {
    resetquestion(msg);
    resetsection(msg, DNS_SECTION_ANSWER);
    resetsection(msg, DNS_SECTION_AUTHORITY);
    resetsection(msg, DNS_SECTION_ADDITIONAL);
    // The OPT record's reservation goes with every other (msgreinit below,
    // or the message itself).
    if (msg->opt != nullptr) {
        if (msg->opt_kept)
            msg->opt_kept = 0;
        else
            resetrdataset(msg, msg->opt);
        msg->opt = nullptr;
    }
    dns__message_resetsigs(msg, false);

    // The free lists hold items that live in the blocks.
    OMU_LIST_INIT(msg->freerdata);
    OMU_LIST_INIT(msg->freerdatalist);

    INSIST(!OMU_LIST_EMPTY(msg->scratchpad));
    omu_buffer_t *buf = OMU_LIST_HEAD(msg->scratchpad);
    if (!everything) {
        // The message's own first scratch buffer, cleared by its marks.
        buf->used = 0;
        buf->current = 0;
        buf->active = 0;
        buf = OMU_LIST_NEXT(buf, link);
    }

    freeblocks(msg, msg->rdatas, sizeof(dns_rdata_t), everything);
    freeblocks(msg, msg->rdatalists, sizeof(dns_rdatalist_t), everything);
    freeblocks(msg, msg->offsets, sizeof(dns_offsets_t), everything);

    // The wire forms of the message and of the query it answers (a
    // parsed message's, in place, unless copied).
    if (msg->free_query && msg->query.base != nullptr)
        omu_mem_put(msg->mctx, msg->query.base, msg->query.length);
    if (msg->free_saved && msg->saved.base != nullptr)
        omu_mem_put(msg->mctx, msg->saved.base, msg->saved.length);

    // A small message used none of these: one test says so.
    if (buf != nullptr || msg->tsigkey != nullptr || msg->tsigctx != nullptr ||
        !OMU_LIST_EMPTY(msg->cleanup) || msg->index != nullptr)
        resetextras(msg, buf);

    if (!everything) msgreinit(msg, intent);

    // Every temporary the caller took must have come back or been linked in,
    // and so must the names and rdatasets the message keeps in itself.
    // The message's own counts settle it; the pools are asked (and the
    // failure named after them) only when those counts show one missing.
    if (everything) dns__message_dropcache(msg);
    if (msg->namesheld != msg->namecached)
        INSIST(omu_mempool_getallocated(msg->namepool) == msg->namecached);
    if (msg->rdsheld != msg->rdscached)
        INSIST(omu_mempool_getallocated(msg->rdspool) == msg->rdscached);
    INSIST(!msg->qname_inuse && !msg->qrdataset_inuse && !msg->opt_inuse &&
           !msg->optname_inuse);
}

omu_result_t findname(dns_name_t **foundname, const dns_name_t *target, dns_namelist_t *section) {
    dns_name_t *curr = dns__message_findin(section, target);
    if (curr == nullptr) return OMU_R_NOTFOUND;
    if (foundname != nullptr) *foundname = curr;
    return OMU_R_SUCCESS;
}

bool validsection(dns_section_t s) { return s >= DNS_SECTION_QUESTION && s < DNS_SECTION_MAX; }

// dns_message_renderreserve once the message is known valid.
inline omu_result_t reserve(dns_message_t *msg, unsigned int space) {
    if (msg->buffer != nullptr) {
        uint64_t avail = msg->buffer->length - msg->buffer->used;
        if (avail < uint64_t(msg->reserved) + space) return OMU_R_NOSPACE;
    }
    msg->reserved += space;
    return OMU_R_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------
// Internal helpers shared by the message's files.

omu_result_t dns__message_newbuffer(dns_message_t *msg, unsigned int size) {
    omu_buffer_t *dynbuf = nullptr;
    omu_result_t result = omu_buffer_allocate(msg->mctx, &dynbuf, size);
    if (result != OMU_R_SUCCESS) return OMU_R_NOMEMORY;
    OMU_LIST_APPEND(msg->scratchpad, dynbuf, link);
    return OMU_R_SUCCESS;
}

omu_buffer_t *dns__message_currentbuffer(dns_message_t *msg) {
    INSIST(!OMU_LIST_EMPTY(msg->scratchpad));
    return OMU_LIST_TAIL(msg->scratchpad);
}

dns_rdata_t *dns__message_newrdataslow(dns_message_t *msg) {
    return static_cast<dns_rdata_t *>(
        blockget(msg, msg->rdatas, sizeof(dns_rdata_t), DNS__MSG_RDATA_PER_BLOCK));
}

dns_rdatalist_t *dns__message_newrdatalistslow(dns_message_t *msg) {
    return static_cast<dns_rdatalist_t *>(
        blockget(msg, msg->rdatalists, sizeof(dns_rdatalist_t), DNS__MSG_RDATALIST_PER_BLOCK));
}

dns_offsets_t *dns__message_newoffsetsslow(dns_message_t *msg) {
    return static_cast<dns_offsets_t *>(
        blockget(msg, msg->offsets, sizeof(dns_offsets_t), DNS__MSG_OFFSETS_PER_BLOCK));
}

void dns__message_releasename(dns_message_t *msg, dns_name_t *name, bool keep) {
    // Freeing a duplicated name already invalidates it.
    INSIST(DNS_NAME_VALID(name));
    if ((name->attributes & DNS_NAMEATTR_DYNAMIC) != 0)
        dns_name_free(name, msg->mctx);
    else
        dns__name_invalidateinline(name);
    if (instore(msg, name)) [[unlikely]] {
        if (name == &msg->qname_store) {
            msg->qname_inuse = 0;
            return;
        }
        if (name == &msg->optname_store) {
            msg->optname_inuse = 0;
            return;
        }
    }
    if (keep && msg->namecached < std::size(msg->namecache)) {
        msg->namecache[msg->namecached++] = name;
        return;
    }
    dns__message_putname(msg, name);
}

void dns__message_releaserdataset(dns_message_t *msg, dns_rdataset_t *rdataset, bool keep) {
    INSIST(DNS_RDATASET_VALID(rdataset));
    if (!associated(rdataset) || dns__rdataset_plaindisassociate(rdataset)) {
        // Nothing of a backing store to let go of (a set over a list, a
        // question entry, or none): the fields are cleared here, as the
        // disassociation and invalidation would clear them.
        rdataset->magic = 0;
        rdataset->methods = nullptr;
        dns__rdataset_clearcommon(rdataset);
        rdataset->private6 = nullptr;
    } else {
        // Letting go clears every field an invalidation would; what is
        // left is the magic.
        dns_rdataset_disassociate(rdataset);
        rdataset->magic = 0;
    }
    if (instore(msg, rdataset)) [[unlikely]] {
        if (rdataset == &msg->qrdataset_store) {
            msg->qrdataset_inuse = 0;
            return;
        }
        if (rdataset == &msg->opt_store) {
            msg->opt_inuse = 0;
            return;
        }
    }
    if (keep && msg->rdscached < std::size(msg->rdscache)) {
        msg->rdscache[msg->rdscached++] = rdataset;
        return;
    }
    dns__message_putrdataset(msg, rdataset);
}


void dns__message_resetnames(dns_message_t *msg, dns_section_t first) {
    if (first <= DNS_SECTION_QUESTION) resetsection(msg, DNS_SECTION_QUESTION);
    if (first <= DNS_SECTION_ANSWER) resetsection(msg, DNS_SECTION_ANSWER);
    if (first <= DNS_SECTION_AUTHORITY) resetsection(msg, DNS_SECTION_AUTHORITY);
    resetsection(msg, DNS_SECTION_ADDITIONAL);
}

void dns__message_resetopt(dns_message_t *msg) {
    if (msg->opt == nullptr) return;
    if (msg->opt_reserved > 0) {
        dns_message_renderrelease(msg, msg->opt_reserved);
        msg->opt_reserved = 0;
    }
    if (msg->opt_kept)
        msg->opt_kept = 0;
    else
        resetrdataset(msg, msg->opt);
    msg->opt = nullptr;
}

void dns__message_resetsigsslow(dns_message_t *msg, bool replying) {
    if (msg->sig_reserved > 0) {
        dns_message_renderrelease(msg, msg->sig_reserved);
        msg->sig_reserved = 0;
    }
    if (msg->tsig != nullptr) {
        INSIST(dns_rdataset_isassociated(msg->tsig));
        INSIST(msg->namepool != nullptr);
        if (replying) {
            INSIST(msg->querytsig == nullptr);
            msg->querytsig = msg->tsig;
        } else {
            dns__message_releaserdataset(msg, msg->tsig);
            if (msg->querytsig != nullptr) {
                dns__message_releaserdataset(msg, msg->querytsig);
                msg->querytsig = nullptr;
            }
        }
        if (msg->tsigname != nullptr) dns__message_releasename(msg, msg->tsigname);
        msg->tsig = nullptr;
        msg->tsigname = nullptr;
    } else if (msg->querytsig != nullptr && !replying) {
        dns__message_releaserdataset(msg, msg->querytsig);
        msg->querytsig = nullptr;
    }
    if (msg->sig0 != nullptr) {
        INSIST(dns_rdataset_isassociated(msg->sig0));
        dns__message_releaserdataset(msg, msg->sig0);
        if (msg->sig0name != nullptr) dns__message_releasename(msg, msg->sig0name);
        msg->sig0 = nullptr;
        msg->sig0name = nullptr;
    }
}

omu_result_t dns__message_spacefortsig(dns_tsigkey_t *key, unsigned int otherlen,
                                       unsigned int *space) {
    unsigned int namelen = 0, alglen = 0, sigsize = 0;
    omu_result_t result = dns__message_sighooks()->tsigkey_sizes(key, &namelen, &alglen, &sigsize);
    if (result != OMU_R_SUCCESS) return result;
    // type 2, class 2, TTL 4, rdata length 2, time signed 6, fudge 2,
    // MAC size 2, original id 2, error 2, other length 2.
    *space = 26 + namelen + alglen + sigsize + otherlen;
    return OMU_R_SUCCESS;
}

// ---------------------------------------------------------------------------
// Creation and life cycle.

omu_result_t dns_message_create(omu_mem_t *mctx, unsigned int intent, dns_message_t **msgp) {
    REQUIRE(mctx != nullptr);
    REQUIRE(msgp != nullptr && *msgp == nullptr);
    REQUIRE(intent == DNS_MESSAGE_INTENTPARSE || intent == DNS_MESSAGE_INTENTRENDER);

    auto *m = static_cast<dns_message_t *>(omu_mem_get(mctx, sizeof(dns_message_t)));
    if (m == nullptr) return OMU_R_NOMEMORY;
    std::memset(static_cast<void *>(m), 0, sizeof(*m));

    m->magic = DNS_MESSAGE_MAGIC;
    m->from_to_wire = intent & 3;
    msginit(m);
    for (unsigned int i = 0; i < DNS_SECTION_MAX; i++) OMU_LIST_INIT(m->sections[i]);
    OMU_LIST_INIT(m->scratchpad);
    OMU_LIST_INIT(m->cleanup);
    OMU_LIST_INIT(m->rdatas);
    OMU_LIST_INIT(m->rdatalists);
    OMU_LIST_INIT(m->offsets);
    OMU_LIST_INIT(m->freerdata);
    OMU_LIST_INIT(m->freerdatalist);
    m->cctx = nullptr;
    m->index = nullptr;
    m->namecached = 0;
    m->rdscached = 0;
    m->namesheld = 0;
    m->rdsheld = 0;
    omu_random_get(&m->hashkey);
    m->mctx = nullptr;
    omu_mem_attach(mctx, &m->mctx);

    if (omu_mempool_create(m->mctx, sizeof(dns_name_t), &m->namepool) != OMU_R_SUCCESS)
        goto cleanup;
    omu_mempool_setfreemax(m->namepool, DNS__MSG_POOL_FREEMAX);
    omu_mempool_setname(m->namepool, "msg:names");

    if (omu_mempool_create(m->mctx, sizeof(dns_rdataset_t), &m->rdspool) != OMU_R_SUCCESS)
        goto cleanup;
    omu_mempool_setfreemax(m->rdspool, DNS__MSG_POOL_FREEMAX);
    omu_mempool_setname(m->rdspool, "msg:rdataset");

    if (dns__message_newbuffer(m, DNS__MSG_SCRATCHPAD_SIZE) != OMU_R_SUCCESS) goto cleanup;

    *msgp = m;
    return OMU_R_SUCCESS;

cleanup:
    if (!OMU_LIST_EMPTY(m->scratchpad)) {
        omu_buffer_t *buf = OMU_LIST_HEAD(m->scratchpad);
        OMU_LIST_UNLINK(m->scratchpad, buf, link);
        omu_buffer_free(&buf);
    }
    if (m->rdspool != nullptr) omu_mempool_destroy(&m->rdspool);
    if (m->namepool != nullptr) omu_mempool_destroy(&m->namepool);
    m->magic = 0;
    omu_mem_putanddetach(&m->mctx, m, sizeof(dns_message_t));
    return OMU_R_NOMEMORY;
}

void dns_message_reset(dns_message_t *msg, unsigned int intent) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    REQUIRE(intent == DNS_MESSAGE_INTENTPARSE || intent == DNS_MESSAGE_INTENTRENDER);
    msgreset<false>(msg, intent);
}

void dns_message_destroy(dns_message_t **msgp) {
    REQUIRE(msgp != nullptr);
    REQUIRE(DNS_MESSAGE_VALID(*msgp));
    dns_message_t *msg = *msgp;
    *msgp = nullptr;
    msgreset<true>(msg, 0);
    dns__message_index_free(msg);
    omu_mempool_destroy(&msg->namepool);
    omu_mempool_destroy(&msg->rdspool);
    msg->magic = 0;
    omu_mem_putanddetach(&msg->mctx, msg, sizeof(dns_message_t));
}

// ---------------------------------------------------------------------------
// Sections.

omu_result_t dns_message_firstname(dns_message_t *msg, dns_section_t section) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    REQUIRE(validsection(section));
    msg->cursors[section] = OMU_LIST_HEAD(msg->sections[section]);
    return msg->cursors[section] == nullptr ? OMU_R_NOMORE : OMU_R_SUCCESS;
}

omu_result_t dns_message_nextname(dns_message_t *msg, dns_section_t section) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    REQUIRE(validsection(section));
    REQUIRE(msg->cursors[section] != nullptr);
    msg->cursors[section] = OMU_LIST_NEXT(msg->cursors[section], link);
    return msg->cursors[section] == nullptr ? OMU_R_NOMORE : OMU_R_SUCCESS;
}

void dns_message_currentname(dns_message_t *msg, dns_section_t section, dns_name_t **name) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    REQUIRE(validsection(section));
    REQUIRE(name != nullptr && *name == nullptr);
    REQUIRE(msg->cursors[section] != nullptr);
    *name = msg->cursors[section];
}

namespace {
// The search of dns_message_findname in a section that holds names.
omu_result_t findnamein(dns_message_t *msg, dns_section_t section, const dns_name_t *target,
                        dns_rdatatype_t type, dns_rdatatype_t covers, dns_name_t **name,
                        dns_rdataset_t **rdataset);
}  // namespace

omu_result_t dns_message_findname(dns_message_t *msg, dns_section_t section,
                                  const dns_name_t *target, dns_rdatatype_t type,
                                  dns_rdatatype_t covers, dns_name_t **name,
                                  dns_rdataset_t **rdataset) {
    REQUIRE(msg != nullptr);
    REQUIRE(target != nullptr);
    REQUIRE(name == nullptr || *name == nullptr);
    if (type == dns_rdatatype_any) {
        REQUIRE(rdataset == nullptr);
    } else {
        REQUIRE(rdataset == nullptr || *rdataset == nullptr);
    }
    REQUIRE(validsection(section));

    // An empty section, as the answer section is when the first answer is
    // added, holds no name: answered without the search's frame.
    if (OMU_LIST_EMPTY(msg->sections[section])) return DNS_R_NXDOMAIN;
    return findnamein(msg, section, target, type, covers, name, rdataset);
}

namespace {

[[gnu::noinline]] omu_result_t findnamein(dns_message_t *msg, dns_section_t section,
                                          const dns_name_t *target, dns_rdatatype_t type,
                                          dns_rdatatype_t covers, dns_name_t **name,
                                          dns_rdataset_t **rdataset) {
    dns_name_t *foundname = nullptr;
    if (findname(&foundname, target, &msg->sections[section]) != OMU_R_SUCCESS)
        return DNS_R_NXDOMAIN;
    if (name != nullptr) *name = foundname;
    if (type == dns_rdatatype_any) return OMU_R_SUCCESS;
    omu_result_t result = dns_message_findtype(foundname, type, covers, rdataset);
    if (result == OMU_R_NOTFOUND) return DNS_R_NXRRSET;
    return result;
}

}  // namespace

omu_result_t dns_message_findtype(const dns_name_t *name, dns_rdatatype_t type,
                                  dns_rdatatype_t covers, dns_rdataset_t **rdataset) {
    REQUIRE(name != nullptr);
    REQUIRE(rdataset == nullptr || *rdataset == nullptr);
    for (dns_rdataset_t *curr = OMU_LIST_TAIL(name->list); curr != nullptr;
         curr = OMU_LIST_PREV(curr, link)) {
        if (curr->type == type && curr->covers == covers) {
            if (rdataset != nullptr) *rdataset = curr;
            return OMU_R_SUCCESS;
        }
    }
    return OMU_R_NOTFOUND;
}

omu_result_t dns_message_find(const dns_name_t *name, dns_rdataclass_t rdclass,
                              dns_rdatatype_t type, dns_rdatatype_t covers,
                              dns_rdataset_t **rdataset) {
    REQUIRE(name != nullptr);
    REQUIRE(rdataset == nullptr || *rdataset == nullptr);
    for (dns_rdataset_t *curr = OMU_LIST_TAIL(name->list); curr != nullptr;
         curr = OMU_LIST_PREV(curr, link)) {
        if (curr->rdclass == rdclass && curr->type == type && curr->covers == covers) {
            if (rdataset != nullptr) *rdataset = curr;
            return OMU_R_SUCCESS;
        }
    }
    return OMU_R_NOTFOUND;
}

void dns_message_addname(dns_message_t *msg, dns_name_t *name, dns_section_t section) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    REQUIRE(msg->from_to_wire == DNS_MESSAGE_INTENTRENDER);
    REQUIRE(name != nullptr);
    REQUIRE(validsection(section));
    OMU_LIST_APPEND(msg->sections[section], name, link);
}

void dns_message_removename(dns_message_t *msg, dns_name_t *name, dns_section_t section) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    REQUIRE(msg->from_to_wire == DNS_MESSAGE_INTENTRENDER);
    REQUIRE(name != nullptr);
    REQUIRE(validsection(section));
    OMU_LIST_UNLINK(msg->sections[section], name, link);
}

void dns_message_movename(dns_message_t *msg, dns_name_t *name, dns_section_t fromsection,
                          dns_section_t tosection) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    REQUIRE(msg->from_to_wire == DNS_MESSAGE_INTENTRENDER);
    REQUIRE(name != nullptr);
    REQUIRE(validsection(fromsection));
    REQUIRE(validsection(tosection));
    OMU_LIST_UNLINK(msg->sections[fromsection], name, link);
    OMU_LIST_APPEND(msg->sections[tosection], name, link);
}

// ---------------------------------------------------------------------------
// Temporary objects.
//
// Each getter hands out what needs no call in line: a name or rdataset the
// message keeps from its last use, an rdata or rdatalist given back, or the
// next item of the last block. Everything else (the pools, a new block) is
// the out-of-line part's, reached by a tail call, so that the common case
// saves no registers and makes no frame.

namespace {

[[gnu::noinline]] omu_result_t gettempnameslow(dns_message_t *msg, dns_name_t **item) {
    dns_name_t *name = dns__message_takename(msg);
    if (name == nullptr) return OMU_R_NOMEMORY;
    dns__name_initinline(name, nullptr);
    *item = name;
    return OMU_R_SUCCESS;
}

[[gnu::noinline]] omu_result_t gettemprdatasetslow(dns_message_t *msg, dns_rdataset_t **item) {
    dns_rdataset_t *rds = dns__message_takerdataset(msg);
    if (rds == nullptr) return OMU_R_NOMEMORY;
    dns__rdataset_initinline(rds);
    *item = rds;
    return OMU_R_SUCCESS;
}

[[gnu::noinline]] omu_result_t gettemprdataslow(dns_message_t *msg, dns_rdata_t **item) {
    *item = dns__message_newrdata(msg);
    return *item == nullptr ? OMU_R_NOMEMORY : OMU_R_SUCCESS;
}

[[gnu::noinline]] omu_result_t gettemprdatalistslow(dns_message_t *msg, dns_rdatalist_t **item) {
    *item = dns__message_newrdatalist(msg);
    return *item == nullptr ? OMU_R_NOMEMORY : OMU_R_SUCCESS;
}

}  // namespace

omu_result_t dns_message_gettempname(dns_message_t *msg, dns_name_t **item) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    REQUIRE(item != nullptr && *item == nullptr);
    if (msg->namecached == 0) return gettempnameslow(msg, item);
    dns_name_t *name = msg->namecache[--msg->namecached];
    dns__name_initinline(name, nullptr);
    *item = name;
    return OMU_R_SUCCESS;
}

omu_result_t dns_message_gettempoffsets(dns_message_t *msg, dns_offsets_t **item) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    REQUIRE(item != nullptr && *item == nullptr);
    *item = dns__message_newoffsets(msg);
    return *item == nullptr ? OMU_R_NOMEMORY : OMU_R_SUCCESS;
}

omu_result_t dns_message_gettemprdata(dns_message_t *msg, dns_rdata_t **item) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    REQUIRE(item != nullptr && *item == nullptr);
    // An rdata given back comes out as it was put (the general getter's
    // first choice), so only one taken fresh from a block is initialised.
    dns_msgblock_t *block = OMU_LIST_TAIL(msg->rdatas);
    if (!OMU_LIST_EMPTY(msg->freerdata) || block == nullptr || block->remaining == 0)
        return gettemprdataslow(msg, item);
    auto *rdata = static_cast<dns_rdata_t *>(dns__message_blockitem(block, sizeof(dns_rdata_t)));
    dns__message_rdatainit(rdata);
    *item = rdata;
    return OMU_R_SUCCESS;
}

omu_result_t dns_message_gettemprdataset(dns_message_t *msg, dns_rdataset_t **item) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    REQUIRE(item != nullptr && *item == nullptr);
    if (msg->rdscached == 0) return gettemprdatasetslow(msg, item);
    dns_rdataset_t *rds = msg->rdscache[--msg->rdscached];
    dns__rdataset_initinline(rds);
    *item = rds;
    return OMU_R_SUCCESS;
}

omu_result_t dns_message_gettemprdatalist(dns_message_t *msg, dns_rdatalist_t **item) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    REQUIRE(item != nullptr && *item == nullptr);
    dns_msgblock_t *block = OMU_LIST_TAIL(msg->rdatalists);
    if (!OMU_LIST_EMPTY(msg->freerdatalist) || block == nullptr || block->remaining == 0)
        return gettemprdatalistslow(msg, item);
    *item = static_cast<dns_rdatalist_t *>(dns__message_blockitem(block, sizeof(dns_rdatalist_t)));
    return OMU_R_SUCCESS;
}

void dns_message_puttempname(dns_message_t *msg, dns_name_t **item) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    REQUIRE(item != nullptr && *item != nullptr);
    dns__message_releasename(msg, *item);
    *item = nullptr;
}

void dns_message_puttemprdata(dns_message_t *msg, dns_rdata_t **item) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    REQUIRE(item != nullptr && *item != nullptr);
    OMU_LIST_PREPEND(msg->freerdata, *item, link);
    *item = nullptr;
}

void dns_message_puttemprdataset(dns_message_t *msg, dns_rdataset_t **item) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    REQUIRE(item != nullptr && *item != nullptr);
    REQUIRE(!dns_rdataset_isassociated(*item));
    dns__message_releaserdataset(msg, *item);
    *item = nullptr;
}

void dns_message_puttemprdatalist(dns_message_t *msg, dns_rdatalist_t **item) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    REQUIRE(item != nullptr && *item != nullptr);
    OMU_LIST_PREPEND(msg->freerdatalist, *item, link);
    *item = nullptr;
}

// ---------------------------------------------------------------------------
// Other accessors.

void dns_message_takebuffer(dns_message_t *msg, omu_buffer_t **buffer) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    REQUIRE(buffer != nullptr && OMU_BUFFER_VALID(*buffer));
    REQUIRE((*buffer)->mctx != nullptr);
    OMU_LIST_APPEND(msg->cleanup, *buffer, link);
    *buffer = nullptr;
}

omu_region_t *dns_message_getrawmessage(dns_message_t *msg) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    return &msg->saved;
}

void dns_message_setsortorder(dns_message_t *msg, dns_rdatasetorderfunc_t order,
                              const void *order_arg) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    msg->order = order;
    msg->order_arg = order_arg;
}

void dns_message_settimeadjust(dns_message_t *msg, int timeadjust) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    msg->timeadjust = timeadjust;
}

int dns_message_gettimeadjust(dns_message_t *msg) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    return msg->timeadjust;
}

omu_result_t dns_message_renderreserve(dns_message_t *msg, unsigned int space) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    return reserve(msg, space);
}

void dns_message_renderrelease(dns_message_t *msg, unsigned int space) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    REQUIRE(space <= msg->reserved);
    msg->reserved -= space;
}

// ---------------------------------------------------------------------------
// OPT.

dns_rdataset_t *dns_message_getopt(dns_message_t *msg) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    return msg->opt;
}

namespace {
// dns_message_setopt in every other case: an OPT record to replace, a set
// of another kind or over an empty list, no room left in the render.
omu_result_t setoptgeneral(dns_message_t *msg, dns_rdataset_t *opt);
}  // namespace

omu_result_t dns_message_setopt(dns_message_t *msg, dns_rdataset_t *opt) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    REQUIRE(opt != nullptr && DNS_RDATASET_VALID(opt));
    REQUIRE(associated(opt));
    REQUIRE(opt->type == dns_rdatatype_opt);
    REQUIRE(msg->from_to_wire == DNS_MESSAGE_INTENTRENDER);
    REQUIRE(msg->state == DNS_SECTION_ANY);

    // A reply's OPT record, set once over a list of its one record, and
    // with room for it when rendering has begun: nothing to replace, and a
    // reservation that succeeds. The cursor is left on the record as the
    // general way below leaves it. Everything else (a failure too) is the
    // general way's.
    if (msg->opt == nullptr && opt->methods->first == omu__rdatalist_first) {
        auto *list = static_cast<dns_rdatalist_t *>(opt->private1);
        dns_rdata_t *head = OMU_LIST_HEAD(list->rdata);
        // The room is worked out once: the reservation's store could be
        // the record's length to the compiler, which would read it again.
        const unsigned int space = head != nullptr ? 11 + head->length : 0;
        if (head != nullptr && reserve(msg, space) == OMU_R_SUCCESS) {
            opt->private2 = head;
            msg->opt_reserved = space;
            msg->opt = opt;
            return OMU_R_SUCCESS;
        }
    }
    return setoptgeneral(msg, opt);
}

omu_result_t dns__message_setkeptopt(dns_message_t *msg, dns_rdataset_t *opt) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    REQUIRE(opt != nullptr && DNS_RDATASET_VALID(opt));
    REQUIRE(opt->methods == dns__rdatalist_methods);
    REQUIRE(opt->type == dns_rdatatype_opt);
    REQUIRE(msg->from_to_wire == DNS_MESSAGE_INTENTRENDER);
    REQUIRE(msg->state == DNS_SECTION_ANY);

    if (msg->opt != nullptr) [[unlikely]]
        dns__message_resetopt(msg);
    auto *list = static_cast<dns_rdatalist_t *>(opt->private1);
    dns_rdata_t *head = OMU_LIST_HEAD(list->rdata);
    if (head == nullptr) return OMU_R_NOMORE;
    const unsigned int space = 11 + head->length;
    const omu_result_t result = reserve(msg, space);
    if (result != OMU_R_SUCCESS) return result;
    // The cursor on the record, as setopt leaves it.
    opt->private2 = head;
    msg->opt_reserved = space;
    msg->opt = opt;
    msg->opt_kept = 1;
    return OMU_R_SUCCESS;
}

namespace {

[[gnu::noinline]] omu_result_t setoptgeneral(dns_message_t *msg, dns_rdataset_t *opt) {
    if (msg->opt != nullptr) dns__message_resetopt(msg);

    omu_result_t result;
    if (opt->methods->first == omu__rdatalist_first) {
        // A set over a list, as OPT records are built: its first record is
        // read off the list, the cursor left on it as a walk would leave it.
        auto *list = static_cast<dns_rdatalist_t *>(opt->private1);
        dns_rdata_t *head = OMU_LIST_HEAD(list->rdata);
        opt->private2 = head;
        if (head == nullptr) {
            result = OMU_R_NOMORE;
        } else {
            msg->opt_reserved = 11 + head->length;
            result = reserve(msg, msg->opt_reserved);
        }
    } else {
        result = dns_rdataset_first(opt);
        if (result == OMU_R_SUCCESS) {
            dns_rdata_t rdata = DNS_RDATA_INIT;
            dns_rdataset_current(opt, &rdata);
            msg->opt_reserved = 11 + rdata.length;
            result = reserve(msg, msg->opt_reserved);
        }
    }
    if (result != OMU_R_SUCCESS) {
        msg->opt_reserved = 0;
        dns__message_releaserdataset(msg, opt);
        return result;
    }
    msg->opt = opt;
    return OMU_R_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------
// TSIG.

dns_rdataset_t *dns_message_gettsig(dns_message_t *msg, dns_name_t **owner) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    REQUIRE(owner == nullptr || *owner == nullptr);
    if (owner != nullptr) *owner = msg->tsigname;
    return msg->tsig;
}

omu_result_t dns_message_settsigkey(dns_message_t *msg, dns_tsigkey_t *key) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    REQUIRE(msg->state == DNS_SECTION_ANY);
    const dns__msgsighooks *hooks = dns__message_sighooks();

    if (key == nullptr) {
        if (msg->tsigkey != nullptr) {
            if (msg->sig_reserved != 0) {
                dns_message_renderrelease(msg, msg->sig_reserved);
                msg->sig_reserved = 0;
            }
            hooks->tsigkey_detach(&msg->tsigkey);
            msg->tsigkey = nullptr;
        }
        return OMU_R_SUCCESS;
    }

    REQUIRE(msg->tsigkey == nullptr && msg->sig0key == nullptr);
    hooks->tsigkey_attach(key, &msg->tsigkey);
    if (msg->from_to_wire == DNS_MESSAGE_INTENTRENDER) {
        unsigned int space = 0;
        omu_result_t result = dns__message_spacefortsig(msg->tsigkey, 0, &space);
        if (result == OMU_R_SUCCESS) {
            msg->sig_reserved = space;
            result = dns_message_renderreserve(msg, space);
        }
        if (result != OMU_R_SUCCESS) {
            hooks->tsigkey_detach(&msg->tsigkey);
            msg->tsigkey = nullptr;
            msg->sig_reserved = 0;
            return result;
        }
    }
    return OMU_R_SUCCESS;
}

dns_tsigkey_t *dns_message_gettsigkey(dns_message_t *msg) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    return msg->tsigkey;
}

omu_result_t dns_message_setquerytsig(dns_message_t *msg, omu_buffer_t *querytsig) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    REQUIRE(msg->querytsig == nullptr);
    if (querytsig == nullptr) return OMU_R_SUCCESS;
    REQUIRE(OMU_BUFFER_VALID(querytsig));

    dns_rdata_t *rdata = nullptr;
    dns_rdatalist_t *list = nullptr;
    dns_rdataset_t *set = nullptr;
    omu_buffer_t *buf = nullptr;
    omu_region_t r;

    if (dns_message_gettemprdata(msg, &rdata) != OMU_R_SUCCESS) goto fail;
    if (dns_message_gettemprdatalist(msg, &list) != OMU_R_SUCCESS) goto fail;
    if (dns_message_gettemprdataset(msg, &set) != OMU_R_SUCCESS) goto fail;

    omu__buffer_usedregion(querytsig, &r);
    if (omu_buffer_allocate(msg->mctx, &buf, r.length) != OMU_R_SUCCESS) goto fail;
    omu__buffer_putmem(buf, r.base, r.length);
    omu__buffer_usedregion(buf, &r);
    dns_message_takebuffer(msg, &buf);

    dns_rdata_init(rdata);
    dns_rdata_fromregion(rdata, 255 /* ANY */, dns_rdatatype_tsig, &r);
    dns_rdatalist_init(list);
    list->rdclass = rdata->rdclass;
    list->type = rdata->type;
    OMU_LIST_APPEND(list->rdata, rdata, link);
    (void)dns_rdatalist_tordataset(list, set);
    msg->querytsig = set;
    return OMU_R_SUCCESS;

fail:
    if (rdata != nullptr) dns_message_puttemprdata(msg, &rdata);
    if (list != nullptr) dns_message_puttemprdatalist(msg, &list);
    if (set != nullptr) dns_message_puttemprdataset(msg, &set);
    return OMU_R_NOMEMORY;
}

omu_result_t dns_message_getquerytsig(dns_message_t *msg, omu_mem_t *mctx,
                                      omu_buffer_t **querytsig) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    REQUIRE(mctx != nullptr);
    REQUIRE(querytsig != nullptr && *querytsig == nullptr);
    if (msg->tsig == nullptr) return OMU_R_SUCCESS;

    omu_result_t result = dns_rdataset_first(msg->tsig);
    if (result != OMU_R_SUCCESS) return result;
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(msg->tsig, &rdata);
    omu_region_t r;
    dns_rdata_toregion(&rdata, &r);
    result = omu_buffer_allocate(mctx, querytsig, r.length);
    if (result != OMU_R_SUCCESS) return result;
    omu__buffer_putmem(*querytsig, r.base, r.length);
    return OMU_R_SUCCESS;
}

// ---------------------------------------------------------------------------
// SIG(0).

dns_rdataset_t *dns_message_getsig0(dns_message_t *msg, dns_name_t **owner) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    REQUIRE(owner == nullptr || *owner == nullptr);
    if (msg->sig0 != nullptr && owner != nullptr) {
        // A SIG(0) made while rendering has no owner of its own.
        *owner = msg->sig0name != nullptr ? msg->sig0name : dns_rootname;
    }
    return msg->sig0;
}

omu_result_t dns_message_setsig0key(dns_message_t *msg, dst_key_t *key) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    REQUIRE(msg->from_to_wire == DNS_MESSAGE_INTENTRENDER);
    REQUIRE(msg->state == DNS_SECTION_ANY);

    if (key == nullptr) {
        // Clearing the key also gives its reservation back, as clearing a
        // TSIG key does; leaving the old key in place would sign with a
        // key the caller meant to drop.
        if (msg->sig0key != nullptr) {
            if (msg->sig_reserved != 0) {
                dns_message_renderrelease(msg, msg->sig_reserved);
                msg->sig_reserved = 0;
            }
            msg->sig0key = nullptr;
        }
        return OMU_R_SUCCESS;
    }

    REQUIRE(msg->sig0key == nullptr && msg->tsigkey == nullptr);
    unsigned int namelen = 0, sigsize = 0;
    omu_result_t result = dns__message_sighooks()->key_sizes(key, &namelen, &sigsize);
    if (result == OMU_R_SUCCESS) {
        msg->sig_reserved = 27 + namelen + sigsize;
        result = dns_message_renderreserve(msg, msg->sig_reserved);
    }
    if (result != OMU_R_SUCCESS) {
        msg->sig_reserved = 0;
        return result;
    }
    msg->sig0key = key;
    return OMU_R_SUCCESS;
}

dst_key_t *dns_message_getsig0key(dns_message_t *msg) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    return msg->sig0key;
}

// ---------------------------------------------------------------------------
// Signer and checks.

namespace {

// A name over wire bytes already checked by dns__message_readsig.
void nameoverregion(dns_name_t *name, unsigned char *offsets, const omu_region_t *r) {
    dns_name_init(name, offsets);
    dns_name_fromregion(name, r);
}

}  // namespace

omu_result_t dns_message_signer(dns_message_t *msg, dns_name_t *signer) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    REQUIRE(signer != nullptr && DNS_NAME_VALID(signer));
    REQUIRE(msg->from_to_wire == DNS_MESSAGE_INTENTPARSE);

    if (msg->tsig == nullptr && msg->sig0 == nullptr) return OMU_R_NOTFOUND;
    if (!msg->verify_attempted) return DNS_R_NOTVERIFIEDYET;

    if (!dns_name_hasbuffer(signer)) {
        omu_buffer_t *dynbuf = nullptr;
        omu_result_t result = omu_buffer_allocate(msg->mctx, &dynbuf, 512);
        if (result != OMU_R_SUCCESS) return result;
        dns_name_setbuffer(signer, dynbuf);
        dns_message_takebuffer(msg, &dynbuf);
    }

    omu_result_t result;
    dns_rdata_t rdata = DNS_RDATA_INIT;
    if (msg->sig0 != nullptr) {
        result = dns_rdataset_first(msg->sig0);
        INSIST(result == OMU_R_SUCCESS);
        dns_rdataset_current(msg->sig0, &rdata);
        dns__msgsigfields fields;
        result = dns__message_readsig(&rdata, &fields);
        if (result != OMU_R_SUCCESS) return result;
        if (msg->verified_sig && msg->sig0status == 0)
            result = OMU_R_SUCCESS;
        else
            result = DNS_R_SIGINVALID;
        dns_name_t name;
        dns_offsets_t offsets;
        nameoverregion(&name, offsets, &fields.signer);
        dns_name_clone(&name, signer);
        return result;
    }

    result = dns_rdataset_first(msg->tsig);
    INSIST(result == OMU_R_SUCCESS);
    dns_rdataset_current(msg->tsig, &rdata);
    dns_rcode_t error = 0;
    result = dns__message_readtsigerror(&rdata, &error);
    if (result != OMU_R_SUCCESS) return result;

    // Only a signature that was actually verified names a signer: a check
    // that was attempted but never completed must not pass as success.
    if (msg->tsigstatus != 0)
        result = DNS_R_TSIGVERIFYFAILURE;
    else if (error != 0)
        result = DNS_R_TSIGERRORSET;
    else if (!msg->verified_sig)
        result = DNS_R_TSIGVERIFYFAILURE;
    else
        result = OMU_R_SUCCESS;

    if (msg->tsigkey == nullptr) {
        if (result == OMU_R_SUCCESS) result = DNS_R_TSIGVERIFYFAILURE;
        return result;
    }
    const dns_name_t *keyname = nullptr;
    const dns_name_t *creator = nullptr;
    omu_boolean_t generated = false;
    dns__message_sighooks()->tsigkey_identity(msg->tsigkey, &keyname, &generated, &creator);
    const dns_name_t *identity = keyname;
    if (generated) {
        if (creator != nullptr) {
            identity = creator;
        } else if (result == OMU_R_SUCCESS) {
            result = DNS_R_NOIDENTITY;
        }
    }
    if (identity != nullptr) dns_name_clone(identity, signer);
    return result;
}

omu_result_t dns_message_checksig(dns_message_t *msg, dns_view_t *view) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    const dns__msgsighooks *hooks = dns__message_sighooks();

    if (msg->tsigkey == nullptr && msg->tsig == nullptr && msg->sig0 == nullptr)
        return OMU_R_SUCCESS;

    REQUIRE(msg->saved.base != nullptr);
    omu_buffer_t msgb;
    omu__buffer_init(&msgb, msg->saved.base, msg->saved.length);
    omu__buffer_add(&msgb, msg->saved.length);

    if (msg->tsigkey != nullptr || msg->tsig != nullptr) {
        if (view != nullptr) return hooks->view_checksig(view, &msgb, msg);
        return hooks->tsig_verify(&msgb, msg, nullptr, nullptr);
    }

    dns_rdata_t rdata = DNS_RDATA_INIT;
    omu_result_t result = dns_rdataset_first(msg->sig0);
    INSIST(result == OMU_R_SUCCESS);
    dns_rdataset_current(msg->sig0, &rdata);
    // Only an UPDATE can carry an empty SIG record (a deletion marker).
    if (rdata.length == 0) return OMU_R_UNEXPECTEDEND;

    dns__msgsigfields fields;
    result = dns__message_readsig(&rdata, &fields);
    if (result != OMU_R_SUCCESS) return result;
    if (view == nullptr) return DNS_R_KEYUNAUTHORIZED;

    dns_name_t signer;
    dns_offsets_t offsets;
    nameoverregion(&signer, offsets, &fields.signer);

    dns_rdataset_t keyset;
    dns_rdataset_init(&keyset);
    result = hooks->view_findkey(view, &signer, &keyset);
    if (result != OMU_R_SUCCESS || keyset.trust < dns_trust_secure) {
        result = DNS_R_KEYUNAUTHORIZED;
    } else {
        result = dns_rdataset_first(&keyset);
        INSIST(result == OMU_R_SUCCESS);
        for (; result == OMU_R_SUCCESS; result = dns_rdataset_next(&keyset)) {
            dns_rdata_t keyrdata = DNS_RDATA_INIT;
            dns_rdataset_current(&keyset, &keyrdata);
            dst_key_t *key = nullptr;
            if (hooks->key_fromdns(view, &signer, &keyrdata, &key) != OMU_R_SUCCESS) continue;
            dns_secalg_t alg = 0;
            dns_keytag_t id = 0;
            dns_secproto_t proto = 0;
            hooks->key_info(key, &alg, &id, &proto);
            if (alg != fields.algorithm || id != fields.keyid || !(proto == 3 || proto == 255)) {
                hooks->key_free(&key);
                continue;
            }
            omu_result_t vresult = hooks->sig0_verify(&msgb, msg, key);
            hooks->key_free(&key);
            if (vresult == OMU_R_SUCCESS) break;
        }
        if (result == OMU_R_NOMORE) result = DNS_R_KEYUNAUTHORIZED;
    }
    if (dns_rdataset_isassociated(&keyset)) dns_rdataset_disassociate(&keyset);
    dns_rdataset_invalidate(&keyset);
    return result;
}

void dns_message_resetsig(dns_message_t *msg) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    msg->verified_sig = 0;
    msg->verify_attempted = 0;
    msg->tsigstatus = 0;
    msg->sig0status = 0;
    msg->timeadjust = 0;
    if (msg->tsigkey != nullptr) dns__message_sighooks()->tsigkey_detach(&msg->tsigkey);
    msg->tsigkey = nullptr;
}

omu_result_t dns_message_rechecksig(dns_message_t *msg, dns_view_t *view) {
    dns_message_resetsig(msg);
    return dns_message_checksig(msg, view);
}
