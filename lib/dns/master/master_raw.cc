// The raw zone-file reader: the 12-byte header, then record sets, each
// checked where it lies and handed to the tree database's load as its
// records' wire form (or, for another add hook, as one rdataset to the load
// context's commit step). Sets too large for the work buffer are read piece
// by piece and committed in parts.
#include <dns/callbacks.h>
#include <dns/compress.h>
#include <dns/log.h>
#include <dns/master.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/error.h>
#include <omu/list.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/region.h>
#include <omu/result.h>
#include <omu/stdio.h>
#include <stdio_ext.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "master/master_p.h"
#include "db/db_p.h"
#include "db/ncache_p.h"

namespace {

constexpr unsigned int RAW_BUFSIZE = 131072;              // the work buffer
constexpr unsigned int RAW_SCRATCH = 65535;               // record checks write here
constexpr unsigned int RAW_MINFREE = DNS_MASTER_MINFREE;  // commit below this much room
constexpr unsigned int RAW_ARRAYGROW = DNS_MASTER_RDATAGROW;
constexpr unsigned int RAW_FIXED = 18;  // fixed part of a record set, length field included

uint16_t get16(const unsigned char *p) {
    return static_cast<uint16_t>((static_cast<unsigned int>(p[0]) << 8) | p[1]);
}

uint32_t get32(const unsigned char *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

constexpr unsigned int RAW_CHUNK = 16384;  // read ahead of the record sets
constexpr size_t RAW_MEMSIZE = RAW_BUFSIZE + RAW_SCRATCH + RAW_CHUNK;

// The stream of one call, and what is known of its size: for a regular
// file the bytes left in it, so that a record set claiming more than the
// file holds is refused before anything is read or allocated for it.
// The stream is read in chunks ahead of the record sets, which take their
// bytes from the chunk: most sets are a few dozen bytes, and a stream read
// for each of their fields cost more than the rest of the reader.
struct rawinput {
    FILE *f;
    bool bounded;
    uint64_t filerest;
    uint64_t *pos;          // bytes taken so far (the load context's)
    master_rawstate *state;  // the read-ahead, kept between calls
};

// Refills the empty chunk. The stream is this load's own, read without its
// lock (see dns__master_openfile_raw): the plain read, and only after a
// short one the general read of the rest, which tells the end of the file
// from a failure.
void refill(rawinput *in) {
    master_rawstate *st = in->state;
    unsigned char *chunk = st->mem + RAW_BUFSIZE + RAW_SCRATCH;
    size_t got = fread_unlocked(chunk, 1, RAW_CHUNK, in->f);
    if (got < RAW_CHUNK) {
        size_t more = 0;
        omu_result_t result = omu_stdio_read(chunk + got, 1, RAW_CHUNK - got, in->f, &more);
        got += more;
        if (result != OMU_R_SUCCESS) {
            st->ended = true;
            st->endresult = result;
        }
    }
    st->head = 0;
    st->tail = static_cast<unsigned int>(got);
}

omu_result_t readbytes(rawinput *in, void *p, size_t len, size_t *nread) {
    master_rawstate *st = in->state;
    auto *to = static_cast<unsigned char *>(p);
    size_t n = 0;
    while (n < len) {
        if (st->head == st->tail) {
            if (st->ended) break;
            refill(in);
            continue;
        }
        size_t k = std::min<size_t>(len - n, st->tail - st->head);
        memcpy(to + n, st->mem + RAW_BUFSIZE + RAW_SCRATCH + st->head, k);
        st->head += static_cast<unsigned int>(k);
        n += k;
    }
    if (in->bounded) in->filerest -= std::min<uint64_t>(n, in->filerest);
    *in->pos += n;
    if (nread != nullptr) *nread = n;
    return n < len ? st->endresult : OMU_R_SUCCESS;
}

// Reads exactly `len` bytes into the free part of `b` and marks them used.
// Every caller has made sure of the room first; without it the result is
// OMU_R_RANGE, never a write past the buffer.
omu_result_t fill(rawinput *in, omu_buffer_t *b, unsigned int len) {
    if (omu_buffer_availablelength(b) < len) return OMU_R_RANGE;
    omu_result_t result = readbytes(in, omu_buffer_used(b), len, nullptr);
    if (result != OMU_R_SUCCESS) return result;
    omu_buffer_add(b, len);
    return OMU_R_SUCCESS;
}

// Makes `name` (initialised with room for its offsets) the wire name `r`
// where it lies, if `r` is exactly one absolute name of plain labels: the
// offsets are taken in the same walk that checks the labels, instead of
// in a second one after it. A name of at most 255 bytes has at most 127
// labels before its root label, so the offsets cannot overrun.
bool owner_fromregion(const omu_region_t *r, dns_name_t *name) {
    unsigned char *offsets = name->offsets;
    unsigned int n = 0;
    unsigned int labels = 0;
    while (n < r->length) {
        unsigned int label = r->base[n];
        if (label > DNS_NAME_MAXLABEL) return false;
        offsets[labels++] = static_cast<unsigned char>(n);
        n += label + 1;
        if (label == 0) {
            if (n != r->length) return false;
            name->ndata = r->base;
            name->length = n;
            name->labels = labels;
            name->attributes |= DNS_NAMEATTR_ABSOLUTE;
            return true;
        }
    }
    return false;
}

// The length of the plain wire name at the start of the `len` bytes at
// `p` (labels of at most 63 bytes, no compression, the root label within
// 255 bytes), or 0 if none starts there: what the wire reader takes of it
// when it reads without decompression.
unsigned int plainname(const unsigned char *p, unsigned int len) {
    const unsigned int limit = std::min(len, DNS_NAME_MAXWIRE);
    unsigned int n = 0;
    while (n < limit) {
        unsigned int label = p[n];
        if (label > DNS_NAME_MAXLABEL) return 0;
        n += label + 1;
        if (label == 0) return n;
    }
    return 0;
}

// Whether the data of a record of one of the types that make up most of
// a zone is certainly one its type's wire reader would take whole and give
// back unchanged, decided where it lies (the reader's general path, with
// its buffers and decompression context, costs a few hundred instructions
// a record). Only an acceptance: data this does not accept goes through
// the full check, which decides and gives the result, so both paths refuse
// and accept the same records.
bool accepted_in_place(dns_rdataclass_t rdclass, dns_rdatatype_t type, const omu_region_t *r) {
    const unsigned char *p = r->base;
    const unsigned int len = r->length;
    switch (type) {
    case dns_rdatatype_a:
        return rdclass == 1 /* IN */ && len == 4;
    case dns_rdatatype_aaaa:
        return rdclass == 1 /* IN */ && len == 16;
    case dns_rdatatype_ns:
    case dns_rdatatype_cname:
    case dns_rdatatype_ptr:
        return len > 0 && plainname(p, len) == len;
    case dns_rdatatype_mx:
        return len > 2 && plainname(p + 2, len - 2) == len - 2;
    case dns_rdatatype_txt: {
        // One character-string or more, filling the data exactly.
        unsigned int n = 0;
        while (n < len) n += p[n] + 1U;
        return len > 0 && n == len;
    }
    default:
        return false;
    }
}

// A record taken from the file must be one that the rest of the system
// can handle: its data is checked as the wire reader checks it (with no
// compression), a negative-cache record as the negative cache checks its
// sets, and a signature (RRSIG or SIG) must cover the set's covered type.
// Without this a damaged file could put data into a database that a later
// reader trusts and asserts on.
omu_result_t check_record(dns_rdataclass_t rdclass, dns_rdatatype_t type, dns_rdatatype_t covers,
                          const omu_region_t *r, unsigned char *scratch) {
    if (type == 0) return dns__ncache_checkset(r);
    if ((type == dns_rdatatype_rrsig || type == dns_rdatatype_sig) &&
        (r->length < 2 || get16(r->base) != covers))
        return OMU_R_RANGE;
    omu_buffer_t source;
    omu_buffer_init(&source, r->base, r->length);
    omu_buffer_add(&source, r->length);
    omu_buffer_setactive(&source, r->length);
    omu_buffer_t target;
    omu_buffer_init(&target, scratch, RAW_SCRATCH);
    dns_decompress_t dctx;
    dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_NONE);
    omu_result_t result = dns_rdata_fromwire(nullptr, rdclass, type, &source, &dctx, 0, &target);
    dns_decompress_invalidate(&dctx);
    if (result != OMU_R_SUCCESS) return result;
    // The stored record is the file's bytes, so the type's reader must
    // have taken exactly its stated length and given back as many bytes
    // (names are read without compression, so none can grow).
    if (omu_buffer_remaininglength(&source) != 0) return DNS_R_EXTRADATA;
    if (target.used != r->length) return DNS_R_FORMERR;
    return OMU_R_SUCCESS;
}

// A type no zone holds: a meta type, which only messages carry, or the
// negative-cache type 0 in a zone's file (a cache's own dump keeps its
// negative entries). The text reader refuses them as well; stored, they
// would be served and dumped as records that no file can hold.
bool type_refused(const dns_loadctx_t *lctx, dns_rdatatype_t type) {
    if (type == 0) return (lctx->options & DNS_MASTER_ZONE) != 0;
    return dns_rdatatype_ismeta(type);
}

// Whether the set of `owner` lies outside the zone being loaded, where
// the text reader ignores it with the same warning: an NS set above the
// apex would otherwise turn every answer of the zone into a referral.
bool out_of_zone(const dns_loadctx_t *lctx, const dns_name_t *owner) {
    if ((lctx->options & DNS_MASTER_ZONE) == 0 ||
        (lctx->options & (DNS_MASTER_SLAVE | DNS_MASTER_KEY)) != 0 ||
        dns_name_issubdomain(owner, lctx->top))
        return false;
    char namebuf[DNS_NAME_FORMATSIZE];
    dns_name_format(owner, namebuf, sizeof(namebuf));
    (*lctx->callbacks->warn)(lctx->callbacks, "%s: ignoring out-of-zone data (%s)",
                             lctx->rawfile != nullptr ? lctx->rawfile : "(stream)", namebuf);
    return true;
}

// The state of one call of the reader.
struct rawreader {
    dns_loadctx_t *lctx;
    rawinput in;
    omu_buffer_t target;     // the work buffer
    unsigned char *scratch;  // RAW_SCRATCH bytes
    dns_rdata_t *rdata;      // the record array
    unsigned int rdata_size;
    uint64_t setstart;  // offset in the file of the set being read
};

// Makes the record array hold at least `need` entries. No record is
// pending between record sets, so nothing has to be moved.
omu_result_t grow_array(rawreader *rr, unsigned int need) {
    if (rr->rdata_size >= need) return OMU_R_SUCCESS;
    // In steps of RAW_ARRAYGROW, computed wide so that no count can wrap.
    uint64_t size =
        (static_cast<uint64_t>(need) + RAW_ARRAYGROW - 1) / RAW_ARRAYGROW * RAW_ARRAYGROW;
    if (size > UINT32_MAX / sizeof(dns_rdata_t)) return OMU_R_NOMEMORY;
    size_t bytes = static_cast<size_t>(size) * sizeof(dns_rdata_t);
    auto *mem = static_cast<dns_rdata_t *>(omu_mem_get(rr->lctx->mctx, bytes));
    if (mem == nullptr) return OMU_R_NOMEMORY;
    if (rr->rdata != nullptr)
        omu_mem_put(rr->lctx->mctx, rr->rdata, rr->rdata_size * sizeof(dns_rdata_t));
    rr->rdata = mem;
    rr->rdata_size = static_cast<unsigned int>(size);
    return OMU_R_SUCCESS;
}

// An empty record list for one set's records.
void init_list(dns_rdatalist_t *list, dns_rdataclass_t rdclass, dns_rdatatype_t type,
               dns_rdatatype_t covers, dns_ttl_t ttl) {
    dns_rdatalist_init(list);
    list->rdclass = rdclass;
    list->type = type;
    list->covers = covers;
    list->ttl = ttl;
}

// Hands the pending records of `list` to the commit step and releases
// them.
omu_result_t commit_list(rawreader *rr, dns_rdatalist_t *list, dns_name_t *owner) {
    rdatalist_head_t head = {nullptr, nullptr};
    OMU_LIST_APPEND(head, list, link);
    omu_result_t result =
        dns__master_commit(rr->lctx->callbacks, rr->lctx, &head, owner, nullptr, 0);
    OMU_LINK_INIT(list, link);
    OMU_LIST_INIT(list->rdata);
    return result;
}

// Reads the record set whose `n` bytes (behind its 4-byte total) lie whole
// at `p`, checks every field and record where it lies, and commits it: to
// the tree database's load as its records' wire form, else as one
// rdataset. The checks and their results are those of the piecewise read
// in read_set, in the same order.
omu_result_t read_whole(rawreader *rr, const unsigned char *p, uint32_t n) {
    dns_loadctx_t *lctx = rr->lctx;
    const unsigned char *const end = p + n;
    // The fixed fields: the caller made sure of them (n >= RAW_FIXED - 4).
    const dns_rdataclass_t rdclass = get16(p);
    const dns_rdatatype_t type = get16(p + 2);
    const dns_rdatatype_t covers = get16(p + 4);
    const dns_ttl_t ttl = get32(p + 6);
    const uint32_t count = get32(p + 10);
    p += RAW_FIXED - 4;
    if (count == 0) return OMU_R_RANGE;

    if (end - p < 2) return OMU_R_RANGE;
    const unsigned int namelen = get16(p);
    p += 2;
    if (namelen > DNS_NAME_MAXWIRE) return OMU_R_RANGE;
    if (static_cast<size_t>(end - p) < namelen) return OMU_R_RANGE;
    omu_region_t nr = {const_cast<unsigned char *>(p), namelen};
    unsigned char offsets[DNS_NAME_MAXLABELS];
    dns_name_t owner;
    dns_name_init(&owner, offsets);
    if (!owner_fromregion(&nr, &owner)) return OMU_R_RANGE;
    p += namelen;

    // Every record of the zone gets the zone's class, as in a text file;
    // records of another class are refused rather than stored.
    if (rdclass != lctx->zclass) return DNS_R_BADCLASS;
    if (type_refused(lctx, type)) return DNS_R_METATYPE;
    if (covers != 0 && type != dns_rdatatype_rrsig && type != dns_rdatatype_sig && type != 0)
        return OMU_R_RANGE;
    // Every record takes at least its 2-byte length.
    const size_t length = static_cast<size_t>(end - p);
    if (count > length / 2) return OMU_R_RANGE;
    omu_result_t result = grow_array(rr, count);
    if (result != OMU_R_SUCCESS) return result;

    const unsigned char *const records = p;
    for (uint32_t i = 0; i < count; i++) {
        if (end - p < 2) return OMU_R_RANGE;
        const unsigned int len = get16(p);
        p += 2;
        if (static_cast<size_t>(end - p) < len) return OMU_R_RANGE;
        omu_region_t r = {const_cast<unsigned char *>(p), len};
        p += len;
        if (!accepted_in_place(rdclass, type, &r) &&
            (result = check_record(rdclass, type, covers, &r, rr->scratch)) != OMU_R_SUCCESS)
            return result;
    }
    // The records must use up the stated total exactly.
    if (p != end) return OMU_R_RANGE;
    if (out_of_zone(lctx, &owner)) return OMU_R_SUCCESS;

    // Signatures whose re-signing time the load works out go the general
    // way, which reads it from the records.
    dns_rdatacallbacks_t *callbacks = lctx->callbacks;
    if (type != dns_rdatatype_rrsig || (lctx->options & DNS_MASTER_RESIGN) == 0) {
        const dns__wireset set = {rdclass, type, covers, ttl, count, records, length};
        result = dns__rbtdb_loadwire(callbacks->add, callbacks->add_private, &owner, &set);
        if (result == OMU_R_SUCCESS) return result;
        if (result != OMU_R_NOTIMPLEMENTED)
            return dns__master_addfailed(callbacks, lctx, &owner, nullptr, 0, result);
    }

    // Handed over as an rdataset: the records, checked above, again.
    dns_rdatalist_t list;
    init_list(&list, rdclass, type, covers, ttl);
    p = records;
    for (uint32_t i = 0; i < count; i++) {
        omu_region_t r = {const_cast<unsigned char *>(p + 2), get16(p)};
        p += 2 + r.length;
        dns_rdata_t *rdata = &rr->rdata[i];
        dns_rdata_init(rdata);
        dns_rdata_fromregion(rdata, rdclass, type, &r);
        OMU_LIST_APPEND(list.rdata, rdata, link);
    }
    return commit_list(rr, &list, &owner);
}

// Reads one record set and commits it. *done is set at the clean end of
// the file.
omu_result_t read_set(rawreader *rr, bool *done) {
    dns_loadctx_t *lctx = rr->lctx;
    omu_buffer_t *target = &rr->target;
    rr->setstart = *rr->in.pos;
    omu_result_t result;
    master_rawstate *st = rr->in.state;
    uint32_t total = 0;
    unsigned char *chunk = st->mem + RAW_BUFSIZE + RAW_SCRATCH + st->head;
    const unsigned int avail = st->tail - st->head;
    if (avail >= 4 && (total = get32(chunk)) >= RAW_FIXED && total <= avail) {
        // The whole set lies in what was read ahead: it is read where it
        // lies, its records pointing into the chunk until it is committed.
        st->head += total;
        *rr->in.pos += total;
        if (rr->in.bounded) rr->in.filerest -= std::min<uint64_t>(total, rr->in.filerest);
        return read_whole(rr, chunk + 4, total - 4);
    }

    unsigned char lenbuf[4];
    size_t n = 0;
    result = readbytes(&rr->in, lenbuf, sizeof(lenbuf), &n);
    if (result == OMU_R_EOF && n == 0) {
        *done = true;
        return OMU_R_SUCCESS;
    }
    // A file that ends inside the length field has lost data: it is an
    // error like any other cut inside a record set, not the end of the
    // file, so a truncated file never loads as if it were complete.
    if (result != OMU_R_SUCCESS) return result;

    total = get32(lenbuf);
    if (total < RAW_FIXED) return OMU_R_RANGE;
    const uint32_t rest = total - 4;
    // The set claims more bytes than the file has left: it was cut.
    if (rr->in.bounded && rest > rr->in.filerest) return OMU_R_EOF;

    omu_buffer_clear(target);
    if (rest <= omu_buffer_availablelength(target)) {
        // The whole set fits the work buffer: read there at once.
        result = fill(&rr->in, target, rest);
        if (result != OMU_R_SUCCESS) return result;
        return read_whole(rr, omu_buffer_base(target), rest);
    }

    // Larger than the work buffer: read piece by piece, each piece from the
    // stream (never more than the set has left), and committed in parts.
    result = fill(&rr->in, target, RAW_FIXED - 4);
    if (result != OMU_R_SUCCESS) return result;
    uint32_t left = rest - (RAW_FIXED - 4);  // bytes of the set still in the stream
    auto take = [&](unsigned int len) -> omu_result_t {
        if (len > left) return OMU_R_RANGE;
        omu_result_t r = fill(&rr->in, target, len);
        if (r != OMU_R_SUCCESS) return r;
        left -= len;
        return OMU_R_SUCCESS;
    };

    const dns_rdataclass_t rdclass = omu_buffer_getuint16(target);
    const dns_rdatatype_t type = omu_buffer_getuint16(target);
    const dns_rdatatype_t covers = omu_buffer_getuint16(target);
    const dns_ttl_t ttl = omu_buffer_getuint32(target);
    const uint32_t count = omu_buffer_getuint32(target);
    if (count == 0) return OMU_R_RANGE;

    if ((result = take(2)) != OMU_R_SUCCESS) return result;
    const unsigned int namelen = omu_buffer_getuint16(target);
    if (namelen > DNS_NAME_MAXWIRE) return OMU_R_RANGE;
    if ((result = take(namelen)) != OMU_R_SUCCESS) return result;
    omu_region_t nr = {omu_buffer_current(target), namelen};
    unsigned char offsets[DNS_NAME_MAXLABELS];
    dns_name_t owner;
    dns_name_init(&owner, offsets);
    if (!owner_fromregion(&nr, &owner)) return OMU_R_RANGE;
    omu_buffer_forward(target, namelen);
    const unsigned int namemark = target->used;

    // Every record of the zone gets the zone's class, as in a text file;
    // records of another class are refused rather than stored.
    if (rdclass != lctx->zclass) return DNS_R_BADCLASS;
    if (type_refused(lctx, type)) return DNS_R_METATYPE;
    if (covers != 0 && type != dns_rdatatype_rrsig && type != dns_rdatatype_sig && type != 0)
        return OMU_R_RANGE;

    // The count is bounded by the bytes present before the record array
    // grows: every record takes at least its 2-byte length, so a count
    // the set's bytes cannot hold is refused at once. Records are
    // committed whenever less than RAW_MINFREE bytes are free, so no more
    // are ever pending than fit in the rest of the buffer.
    if (count > left / 2) return OMU_R_RANGE;
    constexpr uint32_t maxpending = (RAW_BUFSIZE - RAW_MINFREE) / 2 + 1;
    unsigned int need = std::min<uint32_t>(count, maxpending);
    if ((result = grow_array(rr, need)) != OMU_R_SUCCESS) return result;

    dns_rdatalist_t list;
    init_list(&list, rdclass, type, covers, ttl);
    unsigned int pending = 0;
    // A set outside the zone is read and checked, and then dropped.
    const bool drop = out_of_zone(lctx, &owner);

    // Commits what is pending and rewinds the buffer to just behind the
    // owner name.
    auto partial = [&]() -> omu_result_t {
        omu_result_t r = OMU_R_SUCCESS;
        if (drop)
            OMU_LIST_INIT(list.rdata);
        else
            r = commit_list(rr, &list, &owner);
        pending = 0;
        target->used = namemark;
        target->current = namemark;
        return r;
    };

    // A set larger than the work buffer is read and committed in parts.
    for (uint32_t i = 0; i < count; i++) {
        if (pending > 0 &&
            (omu_buffer_availablelength(target) < RAW_MINFREE || pending == rr->rdata_size)) {
            if ((result = partial()) != OMU_R_SUCCESS) return result;
        }
        // The length is read beside the buffer, and checked against both
        // the set's remaining bytes and the buffer's free room before the
        // data is read: a record longer than the room left (at most 23
        // bytes more than the 65512 kept free) first commits what is
        // pending.
        unsigned char lb[2];
        if (left < 2) return OMU_R_RANGE;
        if ((result = readbytes(&rr->in, lb, 2, nullptr)) != OMU_R_SUCCESS) return result;
        left -= 2;
        const unsigned int len = get16(lb);
        if (len > left) return OMU_R_RANGE;
        if (len > omu_buffer_availablelength(target) && pending > 0) {
            if ((result = partial()) != OMU_R_SUCCESS) return result;
        }
        if ((result = take(len)) != OMU_R_SUCCESS) return result;
        omu_region_t r = {omu_buffer_current(target), len};
        omu_buffer_forward(target, len);
        if (!accepted_in_place(rdclass, type, &r) &&
            (result = check_record(rdclass, type, covers, &r, rr->scratch)) != OMU_R_SUCCESS)
            return result;
        dns_rdata_t *rdata = &rr->rdata[pending++];
        dns_rdata_init(rdata);
        dns_rdata_fromregion(rdata, rdclass, type, &r);
        OMU_LIST_APPEND(list.rdata, rdata, link);
    }

    // The records must use up the stated total exactly.
    if (left != 0) return OMU_R_RANGE;
    if (drop) return OMU_R_SUCCESS;
    return commit_list(rr, &list, &owner);
}

}  // namespace

void dns__master_rawstate_free(dns_loadctx_t *lctx) {
    if (lctx->raw.mem != nullptr) omu_mem_put(lctx->mctx, lctx->raw.mem, RAW_MEMSIZE);
    lctx->raw.mem = nullptr;
}

omu_result_t dns__master_openfile_raw(dns_loadctx_t *lctx, const char *filename) {
    REQUIRE(DNS_LCTX_VALID(lctx));
    REQUIRE(filename != nullptr);
    omu_result_t result = omu_stdio_open(filename, "r", &lctx->f);
    if (result != OMU_R_SUCCESS && result != OMU_R_FILENOTFOUND)
        UNEXPECTED_ERROR("omu_stdio_open() failed: %s", omu_result_totext(result));
    // The stream is this load's alone (one step at a time, whichever
    // thread runs it): each read need not take the stream's lock.
    if (result == OMU_R_SUCCESS) {
        (void)__fsetlocking(lctx->f, FSETLOCKING_BYCALLER);
        if (lctx->rawfile == nullptr) lctx->rawfile = omu_mem_strdup(lctx->mctx, filename);
    }
    return result;
}

omu_result_t dns__master_load_raw(dns_loadctx_t *lctx) {
    REQUIRE(DNS_LCTX_VALID(lctx));
    REQUIRE(lctx->f != nullptr);
    dns_rdatacallbacks_t *callbacks = lctx->callbacks;

    rawreader rr{};
    rr.lctx = lctx;
    rr.in.f = lctx->f;
    rr.in.bounded = false;
    rr.in.filerest = 0;
    rr.in.pos = &lctx->rawpos;
    rr.in.state = &lctx->raw;
    rr.setstart = lctx->rawpos;
    if (lctx->raw.mem == nullptr) {
        lctx->raw.mem = static_cast<unsigned char *>(omu_mem_get(lctx->mctx, RAW_MEMSIZE));
        if (lctx->raw.mem == nullptr) {
            (*callbacks->error)(callbacks, "dns_master_load: %s",
                                omu_result_totext(OMU_R_NOMEMORY));
            return OMU_R_NOMEMORY;
        }
    }
    struct stat st;
    if (fstat(fileno(lctx->f), &st) == 0 && S_ISREG(st.st_mode)) {
        // What the stream has not given yet, and what was read ahead.
        off_t pos = ftello(lctx->f);
        if (pos >= 0 && pos <= st.st_size) {
            rr.in.bounded = true;
            rr.in.filerest = static_cast<uint64_t>(st.st_size - pos) +
                             (lctx->raw.tail - lctx->raw.head);
        }
    }

    omu_result_t result;
    if (lctx->first) {
        // A refused header is logged with the file's name too, like a
        // refused record set: the messages above do not say which file.
        auto refused = [&](omu_result_t r) {
            omu_log_write(dns_lctx, DNS_LOGCATEGORY_GENERAL, DNS_LOGMODULE_MASTER, OMU_LOG_ERROR,
                          "%s: raw file header refused: %s",
                          lctx->rawfile != nullptr ? lctx->rawfile : "(stream)",
                          omu_result_totext(r));
            return r;
        };
        unsigned char header[12];
        result = readbytes(&rr.in, header, sizeof(header), nullptr);
        if (result != OMU_R_SUCCESS) {
            UNEXPECTED_ERROR("omu_stdio_read failed: %s", omu_result_totext(result));
            return refused(result);
        }
        if (get32(header) != dns_masterformat_raw) {
            (*callbacks->error)(callbacks, "dns_master_load: file format mismatch");
            return refused(OMU_R_NOTIMPLEMENTED);
        }
        if (get32(header + 4) > 0) {
            (*callbacks->error)(callbacks, "dns_master_load: unsupported file format version");
            return refused(OMU_R_NOTIMPLEMENTED);
        }
        // The dump time (header + 8) is not used.
        lctx->first = false;
    }

    unsigned char *mem = lctx->raw.mem;
    bool done = false;
    bool budget = false;
    omu_buffer_init(&rr.target, mem, RAW_BUFSIZE);
    rr.scratch = mem + RAW_BUFSIZE;
    result = OMU_R_SUCCESS;
    for (unsigned int loops = 0;; loops++) {
        if (lctx->loop_cnt != 0 && loops >= lctx->loop_cnt) {
            budget = true;
            break;
        }
        result = read_set(&rr, &done);
        if (result != OMU_R_SUCCESS || done) break;
    }

    if (result == OMU_R_SUCCESS && budget) {
        INSIST(lctx->task != nullptr && lctx->done != nullptr);
        result = DNS_R_CONTINUE;
    } else if (result == OMU_R_SUCCESS && done && lctx->result != OMU_R_SUCCESS) {
        result = lctx->result;
    }

    if (rr.rdata != nullptr) omu_mem_put(lctx->mctx, rr.rdata, rr.rdata_size * sizeof(dns_rdata_t));
    if (result != OMU_R_SUCCESS && result != DNS_R_CONTINUE) {
        (*callbacks->error)(callbacks, "dns_master_load: %s", omu_result_totext(result));
        // The callback's line is the caller's; this one says which file
        // and where, so that a damaged file can be found and replaced.
        omu_log_write(dns_lctx, DNS_LOGCATEGORY_GENERAL, DNS_LOGMODULE_MASTER, OMU_LOG_ERROR,
                      "%s: raw record set at offset %llu refused: %s",
                      lctx->rawfile != nullptr ? lctx->rawfile : "(stream)",
                      static_cast<unsigned long long>(rr.setstart), omu_result_totext(result));
    }
    return result;
}
