// What the message module's files share: the message blocks, the parser's
// name and rdataset index, the internal memory helpers, the small wire
// readers of SIG and TSIG fields, and the hand-over to the signature layers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <dns/message.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>

#include <omu/buffer.h>
#include <omu/mem.h>
#include <omu/mempool.h>
#include <omu/result.h>

#include "rdataset/rdataset_p.h"

// A message block: this header, then `count` items in the same allocation.
// Items are handed out from the end backwards and come back all at once.
struct dns_msgblock {
    unsigned int count;                 // items in the block
    unsigned int remaining;             // items not yet handed out
    OMU_LINK(dns_msgblock_t) link;      // on one of the message's block lists
};

// Items per block.
inline constexpr unsigned int DNS__MSG_RDATA_PER_BLOCK = 8;
inline constexpr unsigned int DNS__MSG_RDATALIST_PER_BLOCK = 8;
inline constexpr unsigned int DNS__MSG_OFFSETS_PER_BLOCK = 4;
// Blocks of each kind a reset keeps (with all their items free again).
inline constexpr unsigned int DNS__MSG_KEEPBLOCKS = 4;
// Size of the first scratch buffer (kept across resets) and of the ones
// added for names.
inline constexpr unsigned int DNS__MSG_SCRATCHPAD_SIZE = 512;
// Free items each pool keeps.
inline constexpr unsigned int DNS__MSG_POOL_FREEMAX = 8;

// The parser's index. A section with many owners used to be searched name
// by name for every record, which made one large message cost quadratic
// time; the index finds equal names (by a keyed hash of the case-folded
// name) and equal rdatasets (by owner, class, type and covered type) in
// constant time. Its tables are kept across resets; a reset only moves the
// generation on, so emptying them costs nothing.
struct dns__msgslot {
    void *item;          // dns_name_t or dns_rdataset_t
    const void *owner;   // rdataset slots: the owner name; name slots: null
    uint32_t hash;       // the item's hash
    uint32_t gen;        // valid only while equal to the table's generation
};
struct dns__msgtable {
    dns__msgslot *slots;  // capacity entries (a power of two), or null
    unsigned int capacity;
    unsigned int used;    // valid entries of the current generation
    uint32_t gen;         // current generation
};
struct dns__msgindex {
    dns__msgtable names[DNS_SECTION_MAX];     // owner names per section
    dns__msgtable rdatasets[DNS_SECTION_MAX]; // rdatasets per section
};

// Sections whose header count is at most this are searched linearly (the
// index would cost more than it saves).
inline constexpr unsigned int DNS__MSG_INDEX_THRESHOLD = 8;

// ---------------------------------------------------------------------------
// Memory helpers (message.cc).

omu_result_t dns__message_newbuffer(dns_message_t *msg, unsigned int size);
omu_buffer_t *dns__message_currentbuffer(dns_message_t *msg);
// The items of the message blocks. A given-back rdata or rdatalist is
// taken first (as it was given back); else the last block's next item,
// inline; else (that block used up, or none) the out-of-line part moves a
// kept whole block behind it or allocates one. A new rdata is initialised
// unless `init` is false (the caller does it).
dns_rdata_t *dns__message_newrdataslow(dns_message_t *msg);
dns_rdatalist_t *dns__message_newrdatalistslow(dns_message_t *msg);
dns_offsets_t *dns__message_newoffsetsslow(dns_message_t *msg);
inline void *dns__message_blockitem(dns_msgblock_t *block, size_t sizeof_type) {
    if (block == nullptr || block->remaining == 0) return nullptr;
    block->remaining--;
    return reinterpret_cast<unsigned char *>(block + 1) + sizeof_type * block->remaining;
}
// What dns_rdata_init sets, inline.
inline void dns__message_rdatainit(dns_rdata_t *rdata) {
    rdata->data = nullptr;
    rdata->length = 0;
    rdata->rdclass = 0;
    rdata->type = 0;
    rdata->flags = 0;
    OMU_LINK_INIT(rdata, link);
}
inline dns_rdata_t *dns__message_newrdata(dns_message_t *msg, bool init = true) {
    dns_rdata_t *rdata = OMU_LIST_HEAD(msg->freerdata);
    if (rdata != nullptr) {
        OMU_LIST_UNLINK(msg->freerdata, rdata, link);
        return rdata;
    }
    rdata = static_cast<dns_rdata_t *>(
        dns__message_blockitem(OMU_LIST_TAIL(msg->rdatas), sizeof(dns_rdata_t)));
    if (rdata == nullptr) rdata = dns__message_newrdataslow(msg);
    if (rdata != nullptr && init) dns__message_rdatainit(rdata);
    return rdata;
}
inline dns_rdatalist_t *dns__message_newrdatalist(dns_message_t *msg) {
    dns_rdatalist_t *rdatalist = OMU_LIST_HEAD(msg->freerdatalist);
    if (rdatalist != nullptr) {
        OMU_LIST_UNLINK(msg->freerdatalist, rdatalist, link);
        return rdatalist;
    }
    rdatalist = static_cast<dns_rdatalist_t *>(
        dns__message_blockitem(OMU_LIST_TAIL(msg->rdatalists), sizeof(dns_rdatalist_t)));
    return rdatalist != nullptr ? rdatalist : dns__message_newrdatalistslow(msg);
}
inline dns_offsets_t *dns__message_newoffsets(dns_message_t *msg) {
    auto *offsets = static_cast<dns_offsets_t *>(
        dns__message_blockitem(OMU_LIST_TAIL(msg->offsets), sizeof(dns_offsets_t)));
    return offsets != nullptr ? offsets : dns__message_newoffsetsslow(msg);
}
// Give a name or rdataset back; `keep` (a reset's release) keeps a pool
// item in the message's cache while there is room, for the next message.
void dns__message_releasename(dns_message_t *msg, dns_name_t *name, bool keep = false);
void dns__message_releaserdataset(dns_message_t *msg, dns_rdataset_t *rdataset,
                                  bool keep = false);

// A pool name or rdataset (not initialised), from the cache first; null
// without memory.
inline dns_name_t *dns__message_takename(dns_message_t *msg) {
    if (msg->namecached > 0) return msg->namecache[--msg->namecached];
    auto *name = static_cast<dns_name_t *>(omu_mempool_get(msg->namepool));
    if (name != nullptr) msg->namesheld++;
    return name;
}
inline dns_rdataset_t *dns__message_takerdataset(dns_message_t *msg) {
    if (msg->rdscached > 0) return msg->rdscache[--msg->rdscached];
    auto *rds = static_cast<dns_rdataset_t *>(omu_mempool_get(msg->rdspool));
    if (rds != nullptr) msg->rdsheld++;
    return rds;
}
// A pool name or rdataset given back to its pool.
inline void dns__message_putname(dns_message_t *msg, dns_name_t *name) {
    msg->namesheld--;
    omu_mempool_put(msg->namepool, name);
}
inline void dns__message_putrdataset(dns_message_t *msg, dns_rdataset_t *rds) {
    msg->rdsheld--;
    omu_mempool_put(msg->rdspool, rds);
}
// Gives the cached names and rdatasets back to their pools.
inline void dns__message_dropcache(dns_message_t *msg) {
    while (msg->namecached > 0) dns__message_putname(msg, msg->namecache[--msg->namecached]);
    while (msg->rdscached > 0) dns__message_putrdataset(msg, msg->rdscache[--msg->rdscached]);
}

// Releases the names of sections first..additional, the OPT record, and the
// signature records (in replying mode the TSIG becomes the querytsig).
void dns__message_resetnames(dns_message_t *msg, dns_section_t first);
void dns__message_resetopt(dns_message_t *msg);
// The same, the OPT record of a parsed query (the message's own store over
// its own list, nothing reserved) let go of inline: only what marks it let
// go of is cleared, as a reset's release clears it.
inline void dns__message_resetparsedopt(dns_message_t *msg) {
    dns_rdataset_t *opt = msg->opt;
    if (opt == nullptr) return;
    if (opt == &msg->opt_store && msg->opt_reserved == 0 && DNS_RDATASET_VALID(opt) &&
        opt->methods == dns__rdatalist_methods) {
        opt->magic = 0;
        opt->methods = nullptr;
        msg->opt_inuse = 0;
        msg->opt = nullptr;
        return;
    }
    dns__message_resetopt(msg);
}
void dns__message_resetsigsslow(dns_message_t *msg, bool replying);
// Leaves the TSIG and SIG(0) slots and their owners null and the signature
// reservation zero, and, unless replying, the query's TSIG null too.
[[gnu::always_inline]] inline void dns__message_resetsigs(dns_message_t *msg, bool replying) {
    // Most messages carry no signature: nothing to release, and the slots
    // (each owner is only ever set with its set) are clear already.
    if (msg->sig_reserved == 0 && msg->tsig == nullptr && msg->querytsig == nullptr &&
        msg->sig0 == nullptr)
        return;
    dns__message_resetsigsslow(msg, replying);
}
// Counts, state, reservations and buffer back to start (what a reset also
// clears, which has let go of the cursors and the OPT record already).
// The signature slots are not written here: both callers have just had
// dns__message_resetsigs leave them clear.
inline void dns__message_initcounts(dns_message_t *m) {
    for (unsigned int i = 0; i < DNS_SECTION_MAX; i++) m->counts[i] = 0;
    m->state = DNS_SECTION_ANY;
    m->opt_reserved = 0;
    m->reserved = 0;
    m->buffer = nullptr;
    m->qwire_length = 0;
    m->qwire_count = 0;
}
// The same, and the cursors; the reply's caller has let go of the OPT
// record (dns__message_resetparsedopt leaves its slot null) just before.
inline void dns__message_initprivate(dns_message_t *m) {
    for (unsigned int i = 0; i < DNS_SECTION_MAX; i++) m->cursors[i] = nullptr;
    dns__message_initcounts(m);
}

// Render bytes a TSIG record with `key` takes (otherlen more bytes of
// other data). Results: success, or the key layer's failure.
omu_result_t dns__message_spacefortsig(dns_tsigkey_t *key, unsigned int otherlen,
                                       unsigned int *space);

// Whether the parser may read a message of the common query shape by its
// fast path, take a record's owner written as the same pointer as the last
// record's for that record's owner, and copy an owner that points at the
// question's name from that name (the default), or must read every message
// and owner the general way; the tests compare the two.
inline void dns__message_setgeneralparse(dns_message_t *msg, bool general) {
    msg->generalparse = general ? 1 : 0;
}

// The index (message_parse.cc): forget everything (a reset), and free it.
void dns__message_index_clear(dns_message_t *msg);
void dns__message_index_free(dns_message_t *msg);

// ---------------------------------------------------------------------------
// The few fields the message needs of SIG and TSIG record data, read
// straight from the wire bytes with every length checked (the structure
// forms of these types come with the signature layers).

struct dns__msgsigfields {
    dns_secalg_t algorithm;   // SIG algorithm
    dns_keytag_t keyid;       // SIG key tag
    omu_region_t signer;      // SIG signer name, uncompressed wire form inside the rdata
};
// Results: success, OMU_R_UNEXPECTEDEND or DNS_R_BADLABELTYPE for malformed data.
omu_result_t dns__message_readsig(const dns_rdata_t *rdata, dns__msgsigfields *fields);
omu_result_t dns__message_readtsigerror(const dns_rdata_t *rdata, dns_rcode_t *error);

// ---------------------------------------------------------------------------
// The hand-over to the signature layers. TSIG and SIG(0) signing and
// verification, the key layer and the view's key lookups are built on top
// of the message; until they are connected each entry answers
// OMU_R_NOTIMPLEMENTED, so nothing is ever signed and no signature is ever
// reported verified. The table can be replaced as a whole (the layers do
// so when they start; tests install fakes).
struct dns__msgsighooks {
    // TSIG: sign the rendered message (leaves msg->tsig and msg->tsigname),
    // verify a parsed one against its key or the rings.
    omu_result_t (*tsig_sign)(dns_message_t *msg);
    omu_result_t (*tsig_verify)(omu_buffer_t *source, dns_message_t *msg, void *ring1,
                                void *ring2);
    // The view's TSIG check (its own key rings).
    omu_result_t (*view_checksig)(dns_view_t *view, omu_buffer_t *source, dns_message_t *msg);
    // TSIG keys: counted references, and what the message reads of them.
    void (*tsigkey_attach)(dns_tsigkey_t *source, dns_tsigkey_t **targetp);
    void (*tsigkey_detach)(dns_tsigkey_t **keyp);
    // Lengths of the key's name and algorithm name and the signature size
    // (0 without key material).
    omu_result_t (*tsigkey_sizes)(dns_tsigkey_t *key, unsigned int *namelen,
                                  unsigned int *alglen, unsigned int *sigsize);
    // The signer identity: the creator of a generated key (may be null),
    // else the key's name.
    void (*tsigkey_identity)(dns_tsigkey_t *key, const dns_name_t **name,
                             omu_boolean_t *generated, const dns_name_t **creator);
    void (*context_destroy)(dst_context_t **ctxp);
    // SIG(0): sign the rendered message (leaves msg->sig0), verify a parsed one.
    omu_result_t (*sig0_sign)(dns_message_t *msg, dst_key_t *key);
    omu_result_t (*sig0_verify)(omu_buffer_t *source, dns_message_t *msg, dst_key_t *key);
    // Keys: name length and signature size of a signing key.
    omu_result_t (*key_sizes)(dst_key_t *key, unsigned int *namelen, unsigned int *sigsize);
    // The view: its KEY rdataset for a signer (associated on success), and a
    // key made from one KEY record (algorithm, tag and protocol read back).
    omu_result_t (*view_findkey)(dns_view_t *view, const dns_name_t *name,
                                 dns_rdataset_t *rdataset);
    omu_result_t (*key_fromdns)(dns_view_t *view, const dns_name_t *name, dns_rdata_t *rdata,
                                dst_key_t **keyp);
    void (*key_info)(dst_key_t *key, dns_secalg_t *alg, dns_keytag_t *id,
                     dns_secproto_t *proto);
    void (*key_free)(dst_key_t **keyp);
};

// The table in use, and its replacement (null restores the defaults).
const dns__msgsighooks *dns__message_sighooks(void);
void dns__message_setsighooks(const dns__msgsighooks *hooks);
