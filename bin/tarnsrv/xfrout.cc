// Outgoing zone transfers: an AXFR or IXFR request is checked, a record
// stream is chosen (the whole zone, the journal's differences or the SOA
// alone), and the stream is packed into messages of up to 64 KiB that go
// out one at a time on the client's connection, each signed and chained to
// the previous one when the request was signed.
#include <dns/compress.h>
#include <dns/db.h>
#include <dns/dbwalk.h>
#include <dns/diff.h>
#include <dns/journal.h>
#include <dns/log.h>
#include <dns/masterdump.h>
#include <dns/message.h>
#include <dns/peer.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/rriterator.h>
#include <dns/soa.h>
#include <dns/tsig.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zt.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <omu/netaddr.h>
#include <omu/quota.h>
#include <omu/socket.h>
#include <omu/timer.h>
#include <omu/util.h>
#include <tarnsrv/client.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/server.h>
#include <tarnsrv/stats.h>
#include <tarnsrv/xfrout.h>

#include <cstring>

namespace {

// The largest DNS message, and its TCP frame with the length prefix.
constexpr unsigned int kMsgMax = 65535;
constexpr unsigned int kTxMemLen = kMsgMax + 2;

// ---- Record streams ----

struct rrstream_methods_t;

// A source of resource records; the head of every stream kind.
struct rrstream_t {
    omu_mem_t *mctx;                    // memory of the stream (attached)
    const rrstream_methods_t *methods;  // its operations
    // The bytes of the current record's data stay where `current` points
    // until the stream is paused, not only until it moves on.
    bool stable;
};

struct rrstream_methods_t {
    omu_result_t (*first)(rrstream_t *s);
    omu_result_t (*next)(rrstream_t *s);
    void (*current)(rrstream_t *s, dns_name_t **name, uint32_t *ttl, dns_rdata_t **rdata);
    void (*pause)(rrstream_t *s);
    void (*destroy)(rrstream_t **sp);
};

void rrstream_noop_pause(rrstream_t *) {}

template <typename T>
T *stream_alloc(omu_mem_t *mctx, const rrstream_methods_t *methods) {
    auto *s = static_cast<T *>(omu_mem_get(mctx, sizeof(T)));
    if (s == nullptr) return nullptr;
    std::memset(static_cast<void *>(s), 0, sizeof(T));
    s->common.mctx = nullptr;
    omu_mem_attach(mctx, &s->common.mctx);
    s->common.methods = methods;
    return s;
}

template <typename T>
void stream_free(T *s) {
    omu_mem_putanddetach(&s->common.mctx, s, sizeof(T));
}

// Journal differences from one serial to another, in the journal's order.
struct ixfr_rrstream_t {
    rrstream_t common;
    dns_journal_t *journal;
};

omu_result_t ixfr_rrstream_first(rrstream_t *rs) {
    return dns_journal_first_rr(reinterpret_cast<ixfr_rrstream_t *>(rs)->journal);
}
omu_result_t ixfr_rrstream_next(rrstream_t *rs) {
    return dns_journal_next_rr(reinterpret_cast<ixfr_rrstream_t *>(rs)->journal);
}
void ixfr_rrstream_current(rrstream_t *rs, dns_name_t **name, uint32_t *ttl, dns_rdata_t **rdata) {
    dns_journal_current_rr(reinterpret_cast<ixfr_rrstream_t *>(rs)->journal, name, ttl, rdata);
}
void ixfr_rrstream_destroy(rrstream_t **rsp) {
    auto *s = reinterpret_cast<ixfr_rrstream_t *>(*rsp);
    if (s->journal != nullptr) dns_journal_destroy(&s->journal);
    stream_free(s);
    *rsp = nullptr;
}
constexpr rrstream_methods_t ixfr_rrstream_methods = {ixfr_rrstream_first, ixfr_rrstream_next,
                                                      ixfr_rrstream_current, rrstream_noop_pause,
                                                      ixfr_rrstream_destroy};

omu_result_t ixfr_rrstream_create(omu_mem_t *mctx, const char *journal_filename,
                                  uint32_t begin_serial, uint32_t end_serial, rrstream_t **sp) {
    REQUIRE(sp != nullptr && *sp == nullptr);
    auto *s = stream_alloc<ixfr_rrstream_t>(mctx, &ixfr_rrstream_methods);
    if (s == nullptr) return OMU_R_NOMEMORY;
    rrstream_t *rs = &s->common;
    omu_result_t result = dns_journal_open(mctx, journal_filename, false, &s->journal);
    if (result == OMU_R_SUCCESS)
        result = dns_journal_iter_init(s->journal, begin_serial, end_serial);
    if (result != OMU_R_SUCCESS) {
        ixfr_rrstream_destroy(&rs);
        return result;
    }
    *sp = rs;
    return OMU_R_SUCCESS;
}

// Every record of a database version except the SOA.
struct axfr_rrstream_t {
    rrstream_t common;
    dns_rriterator_t it;
    bool it_valid;
};

// The type is the rdataset's: looking at it costs no record of its own,
// and the SOA's set is passed over whole.
omu_result_t axfr_skipsoa(axfr_rrstream_t *s, omu_result_t result) {
    while (result == OMU_R_SUCCESS && s->it.rdataset.type == dns_rdatatype_soa)
        result = dns_rriterator_nextrrset(&s->it);
    return result;
}
omu_result_t axfr_rrstream_first(rrstream_t *rs) {
    auto *s = reinterpret_cast<axfr_rrstream_t *>(rs);
    return axfr_skipsoa(s, dns_rriterator_first(&s->it));
}
omu_result_t axfr_rrstream_next(rrstream_t *rs) {
    auto *s = reinterpret_cast<axfr_rrstream_t *>(rs);
    return axfr_skipsoa(s, dns_rriterator_next(&s->it));
}
void axfr_rrstream_current(rrstream_t *rs, dns_name_t **name, uint32_t *ttl, dns_rdata_t **rdata) {
    auto *s = reinterpret_cast<axfr_rrstream_t *>(rs);
    dns_rriterator_current(&s->it, name, ttl, nullptr, rdata);
}
void axfr_rrstream_pause(rrstream_t *rs) {
    dns_rriterator_pause(&reinterpret_cast<axfr_rrstream_t *>(rs)->it);
}
void axfr_rrstream_destroy(rrstream_t **rsp) {
    auto *s = reinterpret_cast<axfr_rrstream_t *>(*rsp);
    if (s->it_valid) dns_rriterator_destroy(&s->it);
    stream_free(s);
    *rsp = nullptr;
}
constexpr rrstream_methods_t axfr_rrstream_methods = {axfr_rrstream_first, axfr_rrstream_next,
                                                      axfr_rrstream_current, axfr_rrstream_pause,
                                                      axfr_rrstream_destroy};

// The same records through the database's walk, where it has one: each
// node's owner and sets come read in place, the records straight from the
// stored slabs, in the order the generic stream gives them.
struct walk_rrstream_t {
    rrstream_t common;
    dns_dbwalk_t *walk;
    dns_rdataclass_t rdclass;
    const dns_name_t *owner;
    const dns_dbwalkset_t *sets;
    unsigned int nsets;
    unsigned int set;      // the current set of the node
    unsigned int record;   // the current record of the set
    unsigned int records;  // records of the current set
    bool fresh;            // owner and sets are the walk's since its last pause
    dns_rdata_t rdata;
};

// From set `s->set` of the node on, the first that is not the SOA; then
// the following nodes', each starting at set 0. `result` is the walk's
// (first or next) when a node was just taken. "no more" past the last
// node.
omu_result_t walk_settle(walk_rrstream_t *s, omu_result_t result) {
    while (result == OMU_R_SUCCESS) {
        s->fresh = true;
        while (s->set < s->nsets && s->sets[s->set].type == dns_rdatatype_soa) s->set++;
        if (s->set < s->nsets) {
            s->record = 0;
            s->records = s->sets[s->set].count;
            return OMU_R_SUCCESS;
        }
        s->set = 0;
        result = dns_dbwalk_next(s->walk, &s->owner, &s->sets, &s->nsets);
    }
    return result;
}
omu_result_t walk_rrstream_first(rrstream_t *rs) {
    auto *s = reinterpret_cast<walk_rrstream_t *>(rs);
    s->set = 0;
    return walk_settle(s, dns_dbwalk_first(s->walk, &s->owner, &s->sets, &s->nsets));
}
omu_result_t walk_rrstream_next(rrstream_t *rs) {
    auto *s = reinterpret_cast<walk_rrstream_t *>(rs);
    if (++s->record < s->records) return OMU_R_SUCCESS;
    if (!s->fresh) {
        dns_dbwalk_current(s->walk, &s->owner, &s->sets, &s->nsets);
        s->fresh = true;
    }
    s->set++;
    return walk_settle(s, OMU_R_SUCCESS);
}
[[gnu::always_inline]] inline void walk_rrstream_current(rrstream_t *rs, dns_name_t **name,
                                                         uint32_t *ttl, dns_rdata_t **rdata) {
    auto *s = reinterpret_cast<walk_rrstream_t *>(rs);
    // After a pause the walk takes its node up again; the sets it hands
    // out then are the same ones, read anew.
    if (!s->fresh) {
        dns_dbwalk_current(s->walk, &s->owner, &s->sets, &s->nsets);
        s->fresh = true;
    }
    const dns_dbwalkset_t *set = &s->sets[s->set];
    dns_dbwalkset_record(set, s->record, s->rdclass, &s->rdata);
    *name = const_cast<dns_name_t *>(s->owner);
    *ttl = set->ttl;
    *rdata = &s->rdata;
}
void walk_rrstream_pause(rrstream_t *rs) {
    auto *s = reinterpret_cast<walk_rrstream_t *>(rs);
    s->fresh = false;
    dns_dbwalk_pause(s->walk);
}
void walk_rrstream_destroy(rrstream_t **rsp) {
    auto *s = reinterpret_cast<walk_rrstream_t *>(*rsp);
    if (s->walk != nullptr) dns_dbwalk_destroy(&s->walk);
    stream_free(s);
    *rsp = nullptr;
}
constexpr rrstream_methods_t walk_rrstream_methods = {walk_rrstream_first, walk_rrstream_next,
                                                      walk_rrstream_current, walk_rrstream_pause,
                                                      walk_rrstream_destroy};

omu_result_t axfr_rrstream_create(omu_mem_t *mctx, dns_db_t *db, dns_dbversion_t *ver,
                                  rrstream_t **sp) {
    REQUIRE(sp != nullptr && *sp == nullptr);
    dns_dbwalk_t *walk = nullptr;
    omu_result_t wresult = dns_dbwalk_create(db, ver, &walk);
    if (wresult == OMU_R_SUCCESS) {
        auto *w = stream_alloc<walk_rrstream_t>(mctx, &walk_rrstream_methods);
        if (w == nullptr) {
            dns_dbwalk_destroy(&walk);
            return OMU_R_NOMEMORY;
        }
        w->walk = walk;
        w->rdclass = dns_db_class(db);
        // The walk keeps what it read until it is paused.
        w->common.stable = true;
        dns_rdata_init(&w->rdata);
        *sp = &w->common;
        return OMU_R_SUCCESS;
    }
    if (wresult != OMU_R_NOTIMPLEMENTED) return wresult;
    auto *s = stream_alloc<axfr_rrstream_t>(mctx, &axfr_rrstream_methods);
    if (s == nullptr) return OMU_R_NOMEMORY;
    rrstream_t *rs = &s->common;
    omu_result_t result = dns_rriterator_init(&s->it, db, ver, 0);
    if (result != OMU_R_SUCCESS) {
        axfr_rrstream_destroy(&rs);
        return result;
    }
    s->it_valid = true;
    *sp = rs;
    return OMU_R_SUCCESS;
}

// The one SOA at the apex of a version.
struct soa_rrstream_t {
    rrstream_t common;
    dns_difftuple_t *soa_tuple;
};

omu_result_t soa_rrstream_first(rrstream_t *) {
    return OMU_R_SUCCESS;
}
omu_result_t soa_rrstream_next(rrstream_t *) {
    return OMU_R_NOMORE;
}
void soa_rrstream_current(rrstream_t *rs, dns_name_t **name, uint32_t *ttl, dns_rdata_t **rdata) {
    auto *s = reinterpret_cast<soa_rrstream_t *>(rs);
    *name = &s->soa_tuple->name;
    *ttl = s->soa_tuple->ttl;
    *rdata = &s->soa_tuple->rdata;
}
void soa_rrstream_destroy(rrstream_t **rsp) {
    auto *s = reinterpret_cast<soa_rrstream_t *>(*rsp);
    if (s->soa_tuple != nullptr) dns_difftuple_free(&s->soa_tuple);
    stream_free(s);
    *rsp = nullptr;
}
constexpr rrstream_methods_t soa_rrstream_methods = {soa_rrstream_first, soa_rrstream_next,
                                                     soa_rrstream_current, rrstream_noop_pause,
                                                     soa_rrstream_destroy};

omu_result_t soa_rrstream_create(omu_mem_t *mctx, dns_db_t *db, dns_dbversion_t *ver,
                                 rrstream_t **sp) {
    REQUIRE(sp != nullptr && *sp == nullptr);
    auto *s = stream_alloc<soa_rrstream_t>(mctx, &soa_rrstream_methods);
    if (s == nullptr) return OMU_R_NOMEMORY;
    rrstream_t *rs = &s->common;
    omu_result_t result = dns_db_createsoatuple(db, ver, mctx, DNS_DIFFOP_EXISTS, &s->soa_tuple);
    if (result != OMU_R_SUCCESS) {
        soa_rrstream_destroy(&rs);
        return result;
    }
    rs->stable = true;  // the tuple lives as long as the stream
    *sp = rs;
    return OMU_R_SUCCESS;
}

// SOA, data, SOA: the SOA stream sits in the first and the last slot.
struct compound_rrstream_t {
    rrstream_t common;
    rrstream_t *components[3];
    int state;
    omu_result_t result;
};

omu_result_t compound_rrstream_first(rrstream_t *rs) {
    auto *s = reinterpret_cast<compound_rrstream_t *>(rs);
    s->state = 0;
    rrstream_t *c = s->components[0];
    s->result = c->methods->first(c);
    return s->result;
}
// From a component that just ran out to the next one that has a record.
omu_result_t compound_rrstream_advance(compound_rrstream_t *s) {
    rrstream_t *c;
    while (s->result == OMU_R_NOMORE) {
        // A finished component is paused with the compound, at the end of
        // the message: what it handed out may be in the message still.
        if (s->state == 2) return OMU_R_NOMORE;
        s->state++;
        c = s->components[s->state];
        s->result = c->methods->first(c);
    }
    return s->result;
}
omu_result_t compound_rrstream_next(rrstream_t *rs) {
    auto *s = reinterpret_cast<compound_rrstream_t *>(rs);
    INSIST(s->state >= 0 && s->state <= 2);
    rrstream_t *c = s->components[s->state];
    s->result = c->methods->next(c);
    return compound_rrstream_advance(s);
}
void compound_rrstream_current(rrstream_t *rs, dns_name_t **name, uint32_t *ttl,
                               dns_rdata_t **rdata) {
    auto *s = reinterpret_cast<compound_rrstream_t *>(rs);
    INSIST(s->state >= 0 && s->state <= 2 && s->result == OMU_R_SUCCESS);
    rrstream_t *c = s->components[s->state];
    c->methods->current(c, name, ttl, rdata);
    s->common.stable = c->stable;
}
void compound_rrstream_pause(rrstream_t *rs) {
    auto *s = reinterpret_cast<compound_rrstream_t *>(rs);
    INSIST(s->state >= 0 && s->state <= 2);
    for (int i = 0; i <= s->state; i++) s->components[i]->methods->pause(s->components[i]);
}
void compound_rrstream_destroy(rrstream_t **rsp) {
    auto *s = reinterpret_cast<compound_rrstream_t *>(*rsp);
    for (int i = 0; i < 2; i++)
        if (s->components[i] != nullptr) s->components[i]->methods->destroy(&s->components[i]);
    s->components[2] = nullptr;
    stream_free(s);
    *rsp = nullptr;
}
constexpr rrstream_methods_t compound_rrstream_methods = {
    compound_rrstream_first, compound_rrstream_next, compound_rrstream_current,
    compound_rrstream_pause, compound_rrstream_destroy};

// The stream a transfer's loop reads records from: a compound stream's
// current component, so that a record costs no call through the compound;
// any other stream itself.
rrstream_t *stream_active(rrstream_t *rs) {
    if (rs->methods != &compound_rrstream_methods) return rs;
    auto *s = reinterpret_cast<compound_rrstream_t *>(rs);
    INSIST(s->state >= 0 && s->state <= 2 && s->result == OMU_R_SUCCESS);
    return s->components[s->state];
}

// The next record of `top` read through its active stream *cur, which
// moves on to the compound's next component when the active one runs out.
inline omu_result_t stream_next(rrstream_t *top, rrstream_t **cur) {
    // The walk's own step is called directly, so that it can be inlined.
    omu_result_t result = (*cur)->methods == &walk_rrstream_methods
                              ? walk_rrstream_next(*cur)
                              : (*cur)->methods->next(*cur);
    if (result != OMU_R_NOMORE || *cur == top) return result;
    auto *s = reinterpret_cast<compound_rrstream_t *>(top);
    s->result = result;
    result = compound_rrstream_advance(s);
    if (result == OMU_R_SUCCESS) *cur = s->components[s->state];
    return result;
}

// Takes over both streams (the caller's pointers are cleared) on success.
omu_result_t compound_rrstream_create(omu_mem_t *mctx, rrstream_t **soa_stream,
                                      rrstream_t **data_stream, rrstream_t **sp) {
    REQUIRE(sp != nullptr && *sp == nullptr);
    auto *s = stream_alloc<compound_rrstream_t>(mctx, &compound_rrstream_methods);
    if (s == nullptr) return OMU_R_NOMEMORY;
    s->components[0] = *soa_stream;
    s->components[1] = *data_stream;
    s->components[2] = *soa_stream;
    s->state = -1;
    s->result = OMU_R_FAILURE;
    *soa_stream = nullptr;
    *data_stream = nullptr;
    *sp = &s->common;
    return OMU_R_SUCCESS;
}

// ---- The transfer context ----

// The objects one packed record needs in a message. They live in chunks
// kept for the whole transfer, so that a message costs no allocation once
// the chunks cover the most records any message held.
struct rrslot {
    dns_name_t name;
    dns_rdataset_t rdataset;
    dns_rdatalist_t rdatalist;
    dns_rdata_t rdata;
};
constexpr unsigned int kSlotsPerChunk = 128;
struct slotchunk {
    slotchunk *next;
    rrslot slots[kSlotsPerChunk];
};

struct xfrout_ctx_t {
    omu_mem_t *mctx;               // the client's, attached
    ns_client_t *client;           // counted reference
    unsigned int id;               // the request's id, in every TCP response
    dns_name_t *qname;             // inside the request message
    dns_rdatatype_t qtype;         // AXFR or IXFR
    dns_rdataclass_t qclass;       // the question class
    dns_zone_t *zone;              // counted reference
    dns_db_t *db;                  // counted reference
    dns_dbversion_t *ver;          // held open for the whole transfer
    omu_quota_t *quota;            // the held unit of the transfers-out quota
    rrstream_t *stream;            // owned
    bool end_of_stream;            // the stream said "no more"
    omu_buffer_t buf;              // staging: uncompressed names and data of a message
    omu_buffer_t txlenbuf;         // the TCP length prefix (2 bytes of txmem)
    omu_buffer_t txbuf;            // the rendered message (the rest of txmem)
    unsigned char *txmem;          // kTxMemLen bytes
    unsigned int txmemlen;         // kTxMemLen
    unsigned int nmsg;             // TCP messages sent
    dns_tsigkey_t *tsigkey;        // the request's key (counted), or none
    omu_buffer_t *lasttsig;        // TSIG data the next message is chained to
    bool many_answers;             // pack many records per message
    int sends;                     // sends in flight: 0 or 1
    bool shuttingdown;             // being abandoned
    const char *mnemonic;          // "AXFR", "IXFR" or "AXFR-style IXFR"
    dns_message_t *msg;            // TCP: the message rendered, reset for each
    omu_socketevent_t *sendevent;  // TCP: the one send-completion event, reused
    slotchunk *chunks;             // record slots, kept for the transfer
    // TCP: the compression context of every message, reset between them
    // so that its entries' memory serves the whole transfer.
    dns_compress_t cctx;
    bool cctx_valid;
};

void inc_stats(dns_zone_t *zone, dns_nsstatscounter_t counter) {
    ns_stats_increment(counter, zone != nullptr ? dns_zone_getrequeststats(zone) : nullptr);
}

void xfrout_logv(ns_client_t *client, dns_name_t *zonename, dns_rdataclass_t rdclass, int level,
                 const char *fmt, va_list ap) __attribute__((format(printf, 5, 0)));
void xfrout_logv(ns_client_t *client, dns_name_t *zonename, dns_rdataclass_t rdclass, int level,
                 const char *fmt, va_list ap) {
    char msgbuf[2048], namebuf[1024], classbuf[11];
    dns_name_format(zonename, namebuf, sizeof(namebuf));
    dns_rdataclass_format(rdclass, classbuf, sizeof(classbuf));
    (void)vsnprintf(msgbuf, sizeof(msgbuf), fmt, ap);
    ns_client_log(client, DNS_LOGCATEGORY_XFER_OUT, NS_LOGMODULE_XFER_OUT, level,
                  "transfer of '%s/%s': %s", namebuf, classbuf, msgbuf);
}

void xfrout_log1(ns_client_t *client, dns_name_t *zonename, dns_rdataclass_t rdclass, int level,
                 const char *fmt, ...) __attribute__((format(printf, 5, 6)));
void xfrout_log1(ns_client_t *client, dns_name_t *zonename, dns_rdataclass_t rdclass, int level,
                 const char *fmt, ...) {
    if (!omu_log_wouldlog(ns_g_lctx, level)) return;
    va_list ap;
    va_start(ap, fmt);
    xfrout_logv(client, zonename, rdclass, level, fmt, ap);
    va_end(ap);
}

void xfrout_log(xfrout_ctx_t *xfr, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void xfrout_log(xfrout_ctx_t *xfr, int level, const char *fmt, ...) {
    if (!omu_log_wouldlog(ns_g_lctx, level)) return;
    va_list ap;
    va_start(ap, fmt);
    xfrout_logv(xfr->client, xfr->qname, xfr->qclass, level, fmt, ap);
    va_end(ap);
}

void log_rr(dns_name_t *name, dns_rdata_t *rdata, uint32_t ttl) {
    dns_rdata_t rd;
    dns_rdata_init(&rd);
    omu_region_t r;
    dns_rdata_toregion(rdata, &r);
    dns_rdata_fromregion(&rd, rdata->rdclass, rdata->type, &r);
    dns_rdatalist_t list;
    dns_rdatalist_init(&list);
    list.type = rdata->type;
    list.rdclass = rdata->rdclass;
    list.ttl = ttl;
    if (rdata->type == dns_rdatatype_sig || rdata->type == dns_rdatatype_rrsig)
        list.covers = dns_rdata_covers(rdata);
    OMU_LIST_APPEND(list.rdata, &rd, link);
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    RUNTIME_CHECK(dns_rdatalist_tordataset(&list, &rdataset) == OMU_R_SUCCESS);
    char mem[2000];
    omu_buffer_t buf;
    omu_buffer_init(&buf, mem, sizeof(mem));
    omu_result_t result =
        dns_master_rdatasettotext(name, &rdataset, &dns_master_style_simple, &buf);
    if (result != OMU_R_SUCCESS) {
        omu_log_write(ns_g_lctx, DNS_LOGCATEGORY_XFER_OUT, NS_LOGMODULE_XFER_OUT, OMU_LOG_DEBUG(8),
                      "<RR too large to print>");
    } else {
        int len = int(omu_buffer_usedlength(&buf));
        if (len > 0 && mem[len - 1] == '\n') len--;
        omu_log_write(ns_g_lctx, DNS_LOGCATEGORY_XFER_OUT, NS_LOGMODULE_XFER_OUT, OMU_LOG_DEBUG(8),
                      "%.*s", len, mem);
    }
    dns_rdataset_disassociate(&rdataset);
}

void xfrout_senddone(omu_task_t *task, omu_event_t *event);
void xfrout_client_shutdown(void *arg, omu_result_t result);
void sendstream(xfrout_ctx_t *xfr);

void xfrout_ctx_destroy(xfrout_ctx_t **xfrp) {
    xfrout_ctx_t *xfr = *xfrp;
    *xfrp = nullptr;
    INSIST(xfr->sends == 0);
    xfr->client->shutdown = nullptr;
    xfr->client->shutdown_arg = nullptr;
    if (xfr->stream != nullptr) xfr->stream->methods->destroy(&xfr->stream);
    if (xfr->buf.base != nullptr) omu_mem_put(xfr->mctx, xfr->buf.base, kMsgMax);
    if (xfr->txmem != nullptr) omu_mem_put(xfr->mctx, xfr->txmem, xfr->txmemlen);
    if (xfr->lasttsig != nullptr) omu_buffer_free(&xfr->lasttsig);
    if (xfr->tsigkey != nullptr) dns_tsigkey_detach(&xfr->tsigkey);
    if (xfr->msg != nullptr) dns_message_destroy(&xfr->msg);
    if (xfr->cctx_valid) dns_compress_invalidate(&xfr->cctx);
    if (xfr->sendevent != nullptr) {
        omu_event_t *ev = &xfr->sendevent->common;
        omu_event_free(&ev);
    }
    while (xfr->chunks != nullptr) {
        slotchunk *next = xfr->chunks->next;
        omu_mem_put(xfr->mctx, xfr->chunks, sizeof(slotchunk));
        xfr->chunks = next;
    }
    if (xfr->quota != nullptr) omu_quota_detach(&xfr->quota);
    if (xfr->ver != nullptr) dns_db_closeversion(xfr->db, &xfr->ver, false);
    if (xfr->zone != nullptr) dns_zone_detach(&xfr->zone);
    if (xfr->db != nullptr) dns_db_detach(&xfr->db);
    ns_client_t *client = xfr->client;
    xfr->client = nullptr;
    omu_mem_putanddetach(&xfr->mctx, xfr, sizeof(*xfr));
    ns_client_detach(&client);
}

void xfrout_maybe_destroy(xfrout_ctx_t *xfr) {
    REQUIRE(xfr->shuttingdown);
    if (xfr->sends > 0) {
        // The completion comes back through xfrout_senddone, then here.
        omu_socket_cancel(xfr->client->tcpsocket, xfr->client->task, OMU_SOCKET_CANCEL_SEND);
        return;
    }
    ns_client_next(xfr->client, OMU_R_CANCELED);
    xfrout_ctx_destroy(&xfr);
}

void xfrout_fail(xfrout_ctx_t *xfr, omu_result_t result, const char *msg) {
    xfr->shuttingdown = true;
    xfrout_log(xfr, OMU_LOG_ERROR, "%s: %s", msg, omu_result_totext(result));
    xfrout_maybe_destroy(xfr);
}

void xfrout_client_shutdown(void *arg, omu_result_t result) {
    auto *xfr = static_cast<xfrout_ctx_t *>(arg);
    xfrout_fail(xfr, result, "aborted");
}

omu_result_t xfrout_ctx_create(omu_mem_t *mctx, ns_client_t *client, unsigned int id,
                               dns_name_t *qname, dns_rdatatype_t qtype, dns_rdataclass_t qclass,
                               dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *ver,
                               omu_quota_t *quota, rrstream_t *stream, dns_tsigkey_t *tsigkey,
                               omu_buffer_t *lasttsig, unsigned int maxtime, unsigned int idletime,
                               bool many_answers, xfrout_ctx_t **xfrp) {
    REQUIRE(xfrp != nullptr && *xfrp == nullptr);
    auto *xfr = static_cast<xfrout_ctx_t *>(omu_mem_get(mctx, sizeof(xfrout_ctx_t)));
    if (xfr == nullptr) return OMU_R_NOMEMORY;
    std::memset(static_cast<void *>(xfr), 0, sizeof(*xfr));
    omu_mem_attach(mctx, &xfr->mctx);
    ns_client_attach(client, &xfr->client);
    xfr->id = id;
    xfr->qname = qname;
    xfr->qtype = qtype;
    xfr->qclass = qclass;
    if (zone != nullptr) dns_zone_attach(zone, &xfr->zone);
    dns_db_attach(db, &xfr->db);
    dns_db_attachversion(db, ver, &xfr->ver);
    if (tsigkey != nullptr) dns_tsigkey_attach(tsigkey, &xfr->tsigkey);
    xfr->many_answers = many_answers;
    xfr->mnemonic = "";
    xfr->txmemlen = kTxMemLen;

    omu_result_t result = OMU_R_NOMEMORY;
    auto *mem = static_cast<unsigned char *>(omu_mem_get(mctx, kMsgMax));
    if (mem == nullptr) goto failure;
    omu_buffer_init(&xfr->buf, mem, kMsgMax);
    xfr->txmem = static_cast<unsigned char *>(omu_mem_get(mctx, kTxMemLen));
    if (xfr->txmem == nullptr) goto failure;
    omu_buffer_init(&xfr->txlenbuf, xfr->txmem, 2);
    omu_buffer_init(&xfr->txbuf, xfr->txmem + 2, kMsgMax);
    if ((client->attributes & NS_CLIENTATTR_TCP) != 0) {
        result = dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &xfr->msg);
        if (result != OMU_R_SUCCESS) goto failure;
        result = dns_compress_init(&xfr->cctx, -1, mctx);
        if (result != OMU_R_SUCCESS) goto failure;
        xfr->cctx_valid = true;
        dns_compress_setsensitive(&xfr->cctx, OMU_TRUE);
        xfr->sendevent = reinterpret_cast<omu_socketevent_t *>(omu_event_allocate(
            mctx, xfr, OMU_SOCKEVT_SEND_DONE, xfrout_senddone, xfr, sizeof(omu_socketevent_t)));
        result = OMU_R_NOMEMORY;
        if (xfr->sendevent == nullptr) goto failure;
    }

    // Both limits run from now: the whole transfer, and the quiet time
    // between two sends.
    result = dns_timer_setidle(client->timer, maxtime, idletime, false);
    if (result != OMU_R_SUCCESS) goto failure;
    client->timerset = true;

    client->shutdown = xfrout_client_shutdown;
    client->shutdown_arg = xfr;
    // Taken over only now: on a failure above they stay the caller's.
    xfr->quota = quota;
    xfr->stream = stream;
    xfr->lasttsig = lasttsig;
    *xfrp = xfr;
    return OMU_R_SUCCESS;

failure:
    xfrout_ctx_destroy(&xfr);
    return result;
}

// The next free slot of this message, growing the chunks when a message
// holds more records than any before.
rrslot *getslot(xfrout_ctx_t *xfr, slotchunk **chunk, unsigned int *index) {
    if (*chunk == nullptr || *index == kSlotsPerChunk) {
        slotchunk **nextp = *chunk == nullptr ? &xfr->chunks : &(*chunk)->next;
        if (*nextp == nullptr) {
            auto *c = static_cast<slotchunk *>(omu_mem_get(xfr->mctx, sizeof(slotchunk)));
            if (c == nullptr) return nullptr;
            c->next = nullptr;
            *nextp = c;
        }
        *chunk = *nextp;
        *index = 0;
    }
    return &(*chunk)->slots[(*index)++];
}

// Takes the slots' names out of the message again (the answer section, and
// the question of our own messages), so that the message never hands them
// to its own pools. A UDP reply's question is the request's, not ours.
void release_slots(dns_message_t *msg, bool question) {
    for (dns_section_t section : {DNS_SECTION_ANSWER, DNS_SECTION_QUESTION}) {
        if (section == DNS_SECTION_QUESTION && !question) continue;
        dns_name_t *name = OMU_LIST_HEAD(msg->sections[section]);
        while (name != nullptr) {
            dns_name_t *next = OMU_LIST_NEXT(name, link);
            rrslot *slot = reinterpret_cast<rrslot *>(name);
            dns_message_removename(msg, name, section);
            OMU_LIST_UNLINK(name->list, &slot->rdataset, link);
            if (dns_rdataset_isassociated(&slot->rdataset))
                dns_rdataset_disassociate(&slot->rdataset);
            name = next;
        }
    }
}

// Whether two names have the same bytes. Owners of a zone that differ
// mostly differ in their first eight bytes, which are compared in one.
inline bool sameowner(const dns_name_t *a, const dns_name_t *b) {
    unsigned int n = a->length;
    if (n != b->length) return false;
    if (n >= 8) {
        uint64_t x, y;
        std::memcpy(&x, a->ndata, 8);
        std::memcpy(&y, b->ndata, 8);
        if (x != y) return false;
    }
    return std::memcmp(a->ndata, b->ndata, n) == 0;
}

// `offsets`, when given, keeps the copy's label offsets, so that writing
// it does not walk its labels again.
void putname(omu_buffer_t *buf, const dns_name_t *src, dns_name_t *dst,
             unsigned char *offsets = nullptr) {
    unsigned char *p = static_cast<unsigned char *>(omu_buffer_used(buf));
    omu_buffer_putmem(buf, src->ndata, src->length);
    omu_region_t r = {p, src->length};
    dns_name_init(dst, offsets);
    dns_name_fromregion(dst, &r);
}

// Writes one record into the message being rendered, as the rdataset
// writer writes each record of a set: the owner with global pointers
// allowed, type, class, TTL, length and data. On a failure nothing of it
// stays, in the buffer or in the compression table.
// Inline in the transfer loop: it runs for every record.
[[gnu::always_inline]] inline omu_result_t putrecord(dns_compress_t *cctx, omu_buffer_t *target,
                                                     const dns_name_t *owner, dns_rdata_t *rdata,
                                                     uint32_t ttl) {
    const unsigned int start = target->used;
    // The writers of names inside the data set the methods their type
    // allows; an owner always gets the global pointers back.
    if ((cctx->allowed & DNS_COMPRESS_ALL) != DNS_COMPRESS_GLOBAL14)
        dns_compress_setmethods(cctx, DNS_COMPRESS_GLOBAL14);
    omu_result_t result = dns_name_towire(owner, cctx, target);
    unsigned int lenpos = 0;
    if (result == OMU_R_SUCCESS) {
        // An address goes out as stored, as the data writer would write
        // it: the fixed fields, its length and its bytes in one go.
        const bool address = rdata->rdclass == 1 /* IN */ && rdata->flags == 0 &&
                             ((rdata->type == dns_rdatatype_a && rdata->length == 4) ||
                              (rdata->type == dns_rdatatype_aaaa && rdata->length == 16));
        unsigned int fixed = address ? 10 + rdata->length : 10;
        if (omu_buffer_availablelength(target) < fixed) {
            result = OMU_R_NOSPACE;
        } else {
            unsigned char *p = static_cast<unsigned char *>(target->base) + target->used;
            p[0] = static_cast<unsigned char>(rdata->type >> 8);
            p[1] = static_cast<unsigned char>(rdata->type);
            p[2] = static_cast<unsigned char>(rdata->rdclass >> 8);
            p[3] = static_cast<unsigned char>(rdata->rdclass);
            p[4] = static_cast<unsigned char>(ttl >> 24);
            p[5] = static_cast<unsigned char>(ttl >> 16);
            p[6] = static_cast<unsigned char>(ttl >> 8);
            p[7] = static_cast<unsigned char>(ttl);
            if (address) {
                p[8] = 0;
                p[9] = static_cast<unsigned char>(rdata->length);
                std::memcpy(p + 10, rdata->data, rdata->length);
                target->used += fixed;
                return OMU_R_SUCCESS;
            }
            lenpos = target->used + 8;
            target->used += 10;
            result = dns_rdata_towire(rdata, cctx, target);
        }
    }
    if (result != OMU_R_SUCCESS) {
        dns_compress_rollback(cctx, static_cast<omu_uint16_t>(start));
        target->used = start;
        return result;
    }
    unsigned int rdlen = target->used - lenpos - 2;
    unsigned char *p = static_cast<unsigned char *>(target->base) + lenpos;
    p[0] = static_cast<unsigned char>(rdlen >> 8);
    p[1] = static_cast<unsigned char>(rdlen);
    return OMU_R_SUCCESS;
}

// Writes the walk stream's records into a TCP message a node at a time:
// the owner is staged once for the node, each set's fields once for its
// records, and the stream's position (set and record) moves on in place.
// Sizes, staging and records are as the record-at-a-time loop makes
// them. "success" when the message is full (the current record starts the
// next one), "no more" when the walk ran out, else a failure. `*n`
// counts the message's records, `*answers` those written here.
omu_result_t walk_fill(xfrout_ctx_t *xfr, walk_rrstream_t *s, unsigned int *n,
                       unsigned int *answers, dns_name_t *owner) {
    if (!s->fresh) {
        dns_dbwalk_current(s->walk, &s->owner, &s->sets, &s->nsets);
        s->fresh = true;
    }
    omu_buffer_t *buf = &xfr->buf;
    for (;;) {
        const dns_name_t *name = s->owner;
        bool staged = false;
        for (; s->set < s->nsets; s->set++, s->record = 0) {
            const dns_dbwalkset_t *set = &s->sets[s->set];
            if (set->type == dns_rdatatype_soa) continue;
            s->records = set->count;
            for (; s->record < set->count; s->record++) {
                dns_dbwalkset_record(set, s->record, s->rdclass, &s->rdata);
                unsigned int size = name->length + 10 + s->rdata.length;
                if (size >= omu_buffer_availablelength(buf)) {
                    if (*n > 0) return OMU_R_SUCCESS;
                    xfrout_log(xfr, OMU_LOG_WARNING, "RR too large for zone transfer (%u bytes)",
                               size);
                    return OMU_R_NOSPACE;
                }
                if (!staged) {
                    // The compression table refers to the bytes of names
                    // written before the pointers' limit until the message
                    // is done: those owners are written from their staged
                    // copy. A name written past it is never recorded, so it
                    // goes out from the walk's own bytes, which stay until
                    // the walk moves on.
                    owner->offsets = name->offsets;
                    owner->length = name->length;
                    owner->labels = name->labels;
                    owner->attributes = name->attributes & DNS_NAMEATTR_ABSOLUTE;
                    if (xfr->txbuf.used < DNS_COMPRESS_MAXOFFSET) {
                        unsigned char *p = static_cast<unsigned char *>(omu_buffer_used(buf));
                        std::memcpy(p, name->ndata, name->length);
                        owner->ndata = p;
                    } else {
                        owner->ndata = name->ndata;
                    }
                    staged = true;
                }
                // The staging count moves on as if the whole record were
                // copied, so the messages end where they always did.
                buf->used += size;
                omu_result_t result =
                    putrecord(&xfr->cctx, &xfr->txbuf, owner, &s->rdata, set->ttl);
                if (result != OMU_R_SUCCESS) return result;
                (*answers)++;
                (*n)++;
            }
        }
        s->set = 0;
        s->record = 0;
        omu_result_t result = dns_dbwalk_next(s->walk, &s->owner, &s->sets, &s->nsets);
        if (result != OMU_R_SUCCESS) return result;
    }
}

void sendstream(xfrout_ctx_t *xfr) {
    ns_client_t *client = xfr->client;
    bool tcp = (client->attributes & NS_CLIENTATTR_TCP) != 0;
    dns_message_t *msg = nullptr;
    slotchunk *chunk = nullptr;
    unsigned int index = 0;
    unsigned int answers = 0;
    unsigned int reserved = 0;  // bytes held back from txbuf for the signature
    omu_result_t result;
    // Asked once a message rather than once a record.
    const bool log_records = omu_log_wouldlog(ns_g_lctx, OMU_LOG_DEBUG(8));
    // The walk's records go a node at a time when nothing is asked of each
    // record on its own (logging) and a message holds many.
    const bool by_node = tcp && xfr->many_answers && !log_records;
    dns_name_t owner;  // TCP: the staged copy of the last owner written
    dns_offsets_t owner_offsets;
    bool have_owner = false;
    rrstream_t *cur = stream_active(xfr->stream);
    // Set up once a message; each owner then sets its bytes, count, labels,
    // offsets and attributes.
    dns_name_init(&owner, nullptr);

    omu_buffer_clear(&xfr->buf);
    omu_buffer_clear(&xfr->txlenbuf);
    omu_buffer_clear(&xfr->txbuf);

    if (tcp) {
        msg = xfr->msg;
        dns_message_reset(msg, DNS_MESSAGE_INTENTRENDER);
        msg->id = dns_messageid_t(xfr->id);
        msg->rcode = 0;  // NOERROR
        msg->flags = DNS_MESSAGEFLAG_QR | DNS_MESSAGEFLAG_AA;
        if ((client->attributes & NS_CLIENTATTR_RA) != 0) msg->flags |= DNS_MESSAGEFLAG_RA;
        if (xfr->tsigkey != nullptr) {
            result = dns_message_settsigkey(msg, xfr->tsigkey);
            if (result != OMU_R_SUCCESS) goto failure;
        }
        result = dns_message_setquerytsig(msg, xfr->lasttsig);
        if (result != OMU_R_SUCCESS) goto failure;
        if (xfr->lasttsig != nullptr) omu_buffer_free(&xfr->lasttsig);
        if (xfr->nmsg > 0) {
            msg->tcp_continuation = 1;
        } else {
            // The header and the question's type and class.
            omu_buffer_add(&xfr->buf, 12 + 4);
            rrslot *slot = getslot(xfr, &chunk, &index);
            result = OMU_R_NOMEMORY;
            if (slot == nullptr) goto failure;
            INSIST(omu_buffer_availablelength(&xfr->buf) >= xfr->qname->length);
            putname(&xfr->buf, xfr->qname, &slot->name);
            dns_rdataset_init(&slot->rdataset);
            dns_rdataset_makequestion(&slot->rdataset, client->message->rdclass, xfr->qtype);
            OMU_LIST_APPEND(slot->name.list, &slot->rdataset, link);
            dns_message_addname(msg, &slot->name, DNS_SECTION_QUESTION);
        }
        // The question goes through the message; the records are written
        // straight behind it, each as the message would write a set of one
        // record, without a name, rdataset and list per record. The bytes
        // the message reserved for its signature stay free.
        dns_compress_reset(&xfr->cctx);
        result = dns_message_renderbegin(msg, &xfr->cctx, &xfr->txbuf);
        if (result == OMU_R_SUCCESS)
            result = dns_message_rendersection(msg, DNS_SECTION_QUESTION, 0);
        if (result != OMU_R_SUCCESS) goto failure;
        INSIST(omu_buffer_availablelength(&xfr->txbuf) >= msg->reserved);
        reserved = msg->reserved;
        xfr->txbuf.length -= reserved;
    } else {
        msg = client->message;
        result = dns_message_reply(msg, true);
        if (result != OMU_R_SUCCESS) goto failure;
    }

    for (unsigned int n = 0;;) {
        if (by_node && cur->methods == &walk_rrstream_methods) {
            result = walk_fill(xfr, reinterpret_cast<walk_rrstream_t *>(cur), &n, &answers, &owner);
            if (result == OMU_R_SUCCESS) break;
            if (result != OMU_R_NOMORE) goto failure;
            // The walk ran out: on to the compound's next component, as
            // the stream's next would. The owner is staged afresh.
            have_owner = false;
            if (cur == xfr->stream) {
                xfr->end_of_stream = true;
                break;
            }
            auto *c = reinterpret_cast<compound_rrstream_t *>(xfr->stream);
            c->result = OMU_R_NOMORE;
            result = compound_rrstream_advance(c);
            if (result == OMU_R_NOMORE) {
                xfr->end_of_stream = true;
                break;
            }
            if (result != OMU_R_SUCCESS) goto failure;
            cur = c->components[c->state];
            continue;
        }
        dns_name_t *name = nullptr;
        uint32_t ttl = 0;
        dns_rdata_t *rdata = nullptr;
        if (cur->methods == &walk_rrstream_methods)
            walk_rrstream_current(cur, &name, &ttl, &rdata);
        else
            cur->methods->current(cur, &name, &ttl, &rdata);
        unsigned int size = name->length + 10 + rdata->length;
        if (size >= omu_buffer_availablelength(&xfr->buf)) {
            // It starts the next message, unless even an empty one is too
            // small for it.
            if (n > 0) break;
            xfrout_log(xfr, OMU_LOG_WARNING, "RR too large for zone transfer (%u bytes)", size);
            result = OMU_R_NOSPACE;
            goto failure;
        }
        if (log_records) log_rr(name, rdata, ttl);

        // The staged copies outlive the stream's position: the compression
        // table refers to the names written until the message is done.
        // The size test above left room for the whole record in the
        // staging buffer, so its count moves on without further tests.
        if (tcp) {
            if (have_owner && sameowner(&owner, name)) {
                // The owner of the record before, byte for byte: its staged
                // copy serves. The staging count moves on as if copied, so
                // the messages end where they always did.
                xfr->buf.used += name->length;
                if (name->offsets != nullptr) owner.offsets = name->offsets;
            } else if (name->offsets != nullptr) {
                // The stream's name has its offsets: the copy borrows them
                // while it is written (the same bytes, the same offsets).
                unsigned char *p = static_cast<unsigned char *>(omu_buffer_used(&xfr->buf));
                std::memcpy(p, name->ndata, name->length);
                xfr->buf.used += name->length;
                owner.offsets = name->offsets;
                owner.ndata = p;
                owner.length = name->length;
                owner.labels = name->labels;
                owner.attributes = name->attributes & DNS_NAMEATTR_ABSOLUTE;
                have_owner = true;
            } else {
                putname(&xfr->buf, name, &owner, owner_offsets);
                have_owner = true;
            }
            if (cur->stable) {
                // The data stays put until the pause after this message:
                // only its size is staged.
                xfr->buf.used += 10 + rdata->length;
                result = putrecord(&xfr->cctx, &xfr->txbuf, &owner, rdata, ttl);
            } else {
                xfr->buf.used += 10;
                unsigned char *p = static_cast<unsigned char *>(omu_buffer_used(&xfr->buf));
                omu_buffer_putmem(&xfr->buf, rdata->data, rdata->length);
                omu_region_t r = {p, rdata->length};
                dns_rdata_t rd;
                dns_rdata_init(&rd);
                dns_rdata_fromregion(&rd, rdata->rdclass, rdata->type, &r);
                result = putrecord(&xfr->cctx, &xfr->txbuf, &owner, &rd, ttl);
            }
            if (result != OMU_R_SUCCESS) goto failure;
            answers++;
        } else {
            rrslot *slot = getslot(xfr, &chunk, &index);
            result = OMU_R_NOMEMORY;
            if (slot == nullptr) goto failure;
            putname(&xfr->buf, name, &slot->name);
            omu_buffer_add(&xfr->buf, 10);
            unsigned char *p = static_cast<unsigned char *>(omu_buffer_used(&xfr->buf));
            omu_buffer_putmem(&xfr->buf, rdata->data, rdata->length);
            omu_region_t r = {p, rdata->length};
            dns_rdata_init(&slot->rdata);
            dns_rdata_fromregion(&slot->rdata, rdata->rdclass, rdata->type, &r);
            dns_rdatalist_init(&slot->rdatalist);
            slot->rdatalist.type = rdata->type;
            slot->rdatalist.rdclass = rdata->rdclass;
            slot->rdatalist.ttl = ttl;
            if (rdata->type == dns_rdatatype_sig || rdata->type == dns_rdatatype_rrsig)
                slot->rdatalist.covers = dns_rdata_covers(rdata);
            OMU_LIST_APPEND(slot->rdatalist.rdata, &slot->rdata, link);
            dns_rdataset_init(&slot->rdataset);
            RUNTIME_CHECK(dns_rdatalist_tordataset(&slot->rdatalist, &slot->rdataset) ==
                          OMU_R_SUCCESS);
            OMU_LIST_APPEND(slot->name.list, &slot->rdataset, link);
            dns_message_addname(msg, &slot->name, DNS_SECTION_ANSWER);
        }

        n++;
        result = stream_next(xfr->stream, &cur);
        if (result == OMU_R_NOMORE) {
            xfr->end_of_stream = true;
            break;
        }
        if (result != OMU_R_SUCCESS) goto failure;
        if (!xfr->many_answers) break;
    }

    if (!tcp) {
        xfrout_log(xfr, OMU_LOG_DEBUG(8), "sending IXFR UDP response");
        ns_client_send(client);
        // Rendered by now; the reply must not keep our slots.
        release_slots(msg, false);
        xfr->stream->methods->pause(xfr->stream);
        xfrout_ctx_destroy(&xfr);
        return;
    }

    xfr->txbuf.length += reserved;
    reserved = 0;
    msg->counts[DNS_SECTION_ANSWER] += answers;
    result = dns_message_renderend(msg);
    if (result != OMU_R_SUCCESS) goto failure;

    {
        omu_region_t used;
        omu_buffer_usedregion(&xfr->txbuf, &used);
        omu_buffer_putuint16(&xfr->txlenbuf, uint16_t(used.length));
        xfrout_log(xfr, OMU_LOG_DEBUG(8), "sending TCP message of %u bytes", used.length);
        omu_region_t frame = {xfr->txmem, used.length + 2};
        xfr->sendevent->attributes = 0;
        xfr->sendevent->result = OMU_R_SUCCESS;
        result = omu_socket_sendto2(client->tcpsocket, &frame, client->task, nullptr, nullptr,
                                    xfr->sendevent, 0);
        if (result != OMU_R_SUCCESS && result != OMU_R_INPROGRESS) goto failure;
        xfr->sends++;
        result = dns_message_getquerytsig(msg, xfr->mctx, &xfr->lasttsig);
        if (result != OMU_R_SUCCESS) goto failure;
        xfr->nmsg++;
    }
    release_slots(msg, true);
    xfr->stream->methods->pause(xfr->stream);
    return;

failure:
    xfr->txbuf.length += reserved;
    if (msg != nullptr) release_slots(msg, tcp);
    xfr->stream->methods->pause(xfr->stream);
    xfrout_fail(xfr, result, "sending zone data");
}

void xfrout_senddone(omu_task_t *task, omu_event_t *event) {
    auto *xfr = static_cast<xfrout_ctx_t *>(event->ev_arg);
    auto *sev = reinterpret_cast<omu_socketevent_t *>(event);
    REQUIRE(event->ev_type == OMU_SOCKEVT_SEND_DONE);
    REQUIRE(task == xfr->client->task);
    INSIST(xfr->sends == 1);
    xfr->sends--;
    (void)omu_timer_touch(xfr->client->timer);
    if (xfr->shuttingdown) {
        xfrout_maybe_destroy(xfr);
    } else if (sev->result != OMU_R_SUCCESS) {
        xfrout_fail(xfr, sev->result, "send");
    } else if (!xfr->end_of_stream) {
        sendstream(xfr);
    } else {
        inc_stats(xfr->zone, dns_nsstatscounter_xfrdone);
        xfrout_log(xfr, OMU_LOG_INFO, "%s ended", xfr->mnemonic);
        ns_client_next(xfr->client, OMU_R_SUCCESS);
        xfrout_ctx_destroy(&xfr);
    }
}

// The first record of the rdataset of type SOA and class `rdclass` at
// `qname` in the request's authority section. "not found" when there is
// none; FORMERR when that rdataset holds more than one record.
omu_result_t find_client_soa(ns_client_t *client, dns_message_t *request, dns_name_t *qname,
                             dns_rdataclass_t rdclass, dns_rdata_t *soa) {
    omu_result_t result = dns_message_firstname(request, DNS_SECTION_AUTHORITY);
    while (result == OMU_R_SUCCESS) {
        dns_name_t *name = nullptr;
        dns_message_currentname(request, DNS_SECTION_AUTHORITY, &name);
        if (dns_name_equal(name, qname)) {
            for (dns_rdataset_t *rds = OMU_LIST_HEAD(name->list); rds != nullptr;
                 rds = OMU_LIST_NEXT(rds, link)) {
                if (rds->type != dns_rdatatype_soa || rds->rdclass != rdclass) continue;
                result = dns_rdataset_first(rds);
                if (result != OMU_R_SUCCESS) return result;
                dns_rdataset_current(rds, soa);
                if (dns_rdataset_next(rds) == OMU_R_SUCCESS) {
                    ns_client_log(client, DNS_LOGCATEGORY_XFER_OUT, NS_LOGMODULE_XFER_OUT,
                                  OMU_LOG_INFO, "bad zone transfer request: %s (%s)",
                                  "IXFR authority section has multiple SOAs",
                                  omu_result_totext(DNS_R_FORMERR));
                    return DNS_R_FORMERR;
                }
                return OMU_R_SUCCESS;
            }
        }
        result = dns_message_nextname(request, DNS_SECTION_AUTHORITY);
    }
    return result == OMU_R_NOMORE ? OMU_R_NOTFOUND : result;
}

}  // namespace

void ns_xfr_start(ns_client_t *client, dns_rdatatype_t reqtype) {
    REQUIRE(NS_CLIENT_VALID(client));
    REQUIRE(reqtype == dns_rdatatype_ixfr || reqtype == dns_rdatatype_axfr);
    dns_message_t *request = client->message;
    omu_mem_t *mctx = client->mctx;
    const char *mnemonic = reqtype == dns_rdatatype_ixfr ? "IXFR" : "AXFR";
    bool tcp = (client->attributes & NS_CLIENTATTR_TCP) != 0;
    omu_result_t result;
    dns_name_t *question_name = nullptr;
    dns_rdataset_t *question_rdataset = nullptr;
    dns_zone_t *zone = nullptr;
    dns_db_t *db = nullptr;
    dns_dbversion_t *ver = nullptr;
    omu_quota_t *quota = nullptr;
    dns_difftuple_t *current_soa_tuple = nullptr;
    rrstream_t *soa_stream = nullptr;
    rrstream_t *data_stream = nullptr;
    rrstream_t *stream = nullptr;
    omu_buffer_t *tsigbuf = nullptr;
    xfrout_ctx_t *xfr = nullptr;
    dns_rdata_t client_soa;
    bool have_client_soa = false;
    bool is_poll = false;
    dns_transfer_format_t format;
    dns_peer_t *peer = nullptr;
    omu_boolean_t provide_ixfr = OMU_FALSE;
    char msg[1064];

    dns_rdata_init(&client_soa);
    ns_client_log(client, DNS_LOGCATEGORY_XFER_OUT, NS_LOGMODULE_XFER_OUT, OMU_LOG_DEBUG(6),
                  "%s request", mnemonic);

    // The question: one name with one rdataset of the asked type.
    result = dns_message_firstname(request, DNS_SECTION_QUESTION);
    INSIST(result == OMU_R_SUCCESS);  // query start had a question
    dns_message_currentname(request, DNS_SECTION_QUESTION, &question_name);
    question_rdataset = OMU_LIST_HEAD(question_name->list);
    INSIST(question_rdataset != nullptr && question_rdataset->type == reqtype);
    if (OMU_LIST_NEXT(question_rdataset, link) != nullptr ||
        dns_message_nextname(request, DNS_SECTION_QUESTION) != OMU_R_NOMORE) {
        result = DNS_R_FORMERR;
        ns_client_log(client, DNS_LOGCATEGORY_XFER_OUT, NS_LOGMODULE_XFER_OUT, OMU_LOG_INFO,
                      "bad zone transfer request: %s (%s)", "multiple questions",
                      omu_result_totext(result));
        goto failure;
    }

    // The zone of exactly that name, a master or a slave.
    result = dns_zt_find(client->view->zonetable, question_name, 0, nullptr, &zone);
    if (result != OMU_R_SUCCESS ||
        (dns_zone_gettype(zone) != dns_zone_master && dns_zone_gettype(zone) != dns_zone_slave)) {
        result = DNS_R_NOTAUTH;
        char namebuf[1024], classbuf[11];
        dns_name_format(question_name, namebuf, sizeof(namebuf));
        dns_rdataclass_format(question_rdataset->rdclass, classbuf, sizeof(classbuf));
        ns_client_log(client, DNS_LOGCATEGORY_XFER_OUT, NS_LOGMODULE_XFER_OUT, OMU_LOG_INFO,
                      "bad zone transfer request: '%s/%s': %s (%s)", namebuf, classbuf,
                      "non-authoritative zone", omu_result_totext(result));
        goto failure;
    }
    result = dns_zone_getdb(zone, &db);
    if (result != OMU_R_SUCCESS) goto failure;
    dns_db_currentversion(db, &ver);
    xfrout_log1(client, question_name, question_rdataset->rdclass, OMU_LOG_DEBUG(6),
                "%s question section OK", mnemonic);

    // The client's SOA (asked of AXFR requests too: a malformed one is
    // malformed whatever the type).
    result =
        find_client_soa(client, request, question_name, question_rdataset->rdclass, &client_soa);
    if (result == OMU_R_SUCCESS)
        have_client_soa = true;
    else if (result != OMU_R_NOTFOUND)
        goto failure;
    xfrout_log1(client, question_name, question_rdataset->rdclass, OMU_LOG_DEBUG(6),
                "%s authority section OK", mnemonic);

    ns_client_aclmsg("zone transfer", question_name, reqtype, client->view->rdclass, msg,
                     sizeof(msg));
    result =
        ns_client_checkacl(client, nullptr, msg, dns_zone_getxfracl(zone), true, OMU_LOG_ERROR);
    if (result != OMU_R_SUCCESS) goto failure;

    if (reqtype == dns_rdatatype_axfr && !tcp) {
        result = DNS_R_FORMERR;
        ns_client_log(client, DNS_LOGCATEGORY_XFER_OUT, NS_LOGMODULE_XFER_OUT, OMU_LOG_INFO,
                      "bad zone transfer request: %s (%s)", "attempted AXFR over UDP",
                      omu_result_totext(result));
        goto failure;
    }

    format = client->view->transfer_format;
    if (client->view->peers != nullptr) {
        omu_netaddr_t na;
        omu_netaddr_fromsockaddr(&na, &client->peeraddr);
        if (dns_peerlist_peerbyaddr(client->view->peers, &na, &peer) == OMU_R_SUCCESS)
            (void)dns_peer_gettransferformat(peer, &format);
        else
            peer = nullptr;
    }

    if (reqtype == dns_rdatatype_ixfr) {
        provide_ixfr = client->view->provideixfr;
        if (peer != nullptr) (void)dns_peer_getprovideixfr(peer, &provide_ixfr);
        if (provide_ixfr && !have_client_soa) {
            result = DNS_R_FORMERR;
            ns_client_log(client, DNS_LOGCATEGORY_XFER_OUT, NS_LOGMODULE_XFER_OUT, OMU_LOG_INFO,
                          "bad zone transfer request: %s (%s)", "IXFR request missing SOA",
                          omu_result_totext(result));
            goto failure;
        }
    }

    // Only a request that passed every check (an IXFR's SOA included)
    // holds a unit of the transfers-out quota: otherwise anyone could hold
    // them all, malformed or refused, for the whole idle time of a transfer.
    result = omu_quota_attach(&ns_g_server->xfroutquota, &quota);
    if (result != OMU_R_SUCCESS) {
        if (quota != nullptr) omu_quota_detach(&quota);
        omu_log_write(ns_g_lctx, DNS_LOGCATEGORY_XFER_OUT, NS_LOGMODULE_XFER_OUT, OMU_LOG_WARNING,
                      "%s request denied: %s", mnemonic, omu_result_totext(result));
        goto failure;
    }

    result = dns_db_createsoatuple(db, ver, mctx, DNS_DIFFOP_EXISTS, &current_soa_tuple);
    if (result != OMU_R_SUCCESS) goto failure;

    if (reqtype == dns_rdatatype_ixfr) {
        if (provide_ixfr) {
            uint32_t begin_serial = dns_soa_getserial(&client_soa);
            uint32_t current_serial = dns_soa_getserial(&current_soa_tuple->rdata);
            if (int32_t(begin_serial - current_serial) >= 0 || !tcp) {
                result = soa_rrstream_create(mctx, db, ver, &stream);
                if (result != OMU_R_SUCCESS) goto failure;
                is_poll = true;
                goto have_stream;
            }
            const char *journal = dns_zone_getjournal(zone);
            if (journal == nullptr)
                result = OMU_R_NOTFOUND;
            else
                result =
                    ixfr_rrstream_create(mctx, journal, begin_serial, current_serial, &data_stream);
            if (result == OMU_R_NOTFOUND || result == OMU_R_RANGE) {
                xfrout_log1(client, question_name, question_rdataset->rdclass, OMU_LOG_DEBUG(4),
                            "IXFR version not in journal, falling back to AXFR");
                mnemonic = "AXFR-style IXFR";
            } else if (result != OMU_R_SUCCESS) {
                goto failure;
            }
        }
    }

    if (data_stream == nullptr) {
        result = axfr_rrstream_create(mctx, db, ver, &data_stream);
        if (result != OMU_R_SUCCESS) goto failure;
    }
    result = soa_rrstream_create(mctx, db, ver, &soa_stream);
    if (result != OMU_R_SUCCESS) goto failure;
    result = compound_rrstream_create(mctx, &soa_stream, &data_stream, &stream);
    if (result != OMU_R_SUCCESS) goto failure;

have_stream:
    result = dns_message_getquerytsig(request, mctx, &tsigbuf);
    if (result != OMU_R_SUCCESS) goto failure;

    result = xfrout_ctx_create(
        mctx, client, request->id, question_name, reqtype, question_rdataset->rdclass, zone, db,
        ver, quota, stream, dns_message_gettsigkey(request), tsigbuf, dns_zone_getmaxxfrout(zone),
        dns_zone_getidleout(zone), format == dns_many_answers, &xfr);
    if (result != OMU_R_SUCCESS) goto failure;
    quota = nullptr;
    stream = nullptr;
    tsigbuf = nullptr;
    xfr->mnemonic = mnemonic;

    result = xfr->stream->methods->first(xfr->stream);
    if (result != OMU_R_SUCCESS) goto failure;

    {
        char keyname[1024] = "";
        const char *sep = "";
        dns_tsigkey_t *key = xfr->tsigkey;
        if (key != nullptr) {
            dns_name_format(&key->name, keyname, sizeof(keyname));
            sep = ": TSIG ";
        }
        if (is_poll)
            xfrout_log(xfr, OMU_LOG_DEBUG(1), "IXFR poll up to date%s%s", sep, keyname);
        else
            xfrout_log(xfr, OMU_LOG_INFO, "%s started%s%s", mnemonic, sep, keyname);
    }

    if (current_soa_tuple != nullptr) dns_difftuple_free(&current_soa_tuple);
    if (ver != nullptr) dns_db_closeversion(db, &ver, false);
    if (db != nullptr) dns_db_detach(&db);
    if (zone != nullptr) dns_zone_detach(&zone);
    sendstream(xfr);
    return;

failure:
    if (result == DNS_R_REFUSED) inc_stats(zone, dns_nsstatscounter_xfrrej);
    if (quota != nullptr) omu_quota_detach(&quota);
    if (current_soa_tuple != nullptr) dns_difftuple_free(&current_soa_tuple);
    if (stream != nullptr) stream->methods->destroy(&stream);
    if (soa_stream != nullptr) soa_stream->methods->destroy(&soa_stream);
    if (data_stream != nullptr) data_stream->methods->destroy(&data_stream);
    if (tsigbuf != nullptr) omu_buffer_free(&tsigbuf);
    if (ver != nullptr) dns_db_closeversion(db, &ver, false);
    if (db != nullptr) dns_db_detach(&db);
    if (zone != nullptr) dns_zone_detach(&zone);
    if (xfr != nullptr) {
        xfrout_fail(xfr, result, "setting up zone transfer");
    } else {
        ns_client_log(client, DNS_LOGCATEGORY_XFER_OUT, NS_LOGMODULE_XFER_OUT, OMU_LOG_DEBUG(3),
                      "zone transfer setup failed");
        ns_client_error(client, result);
    }
}
