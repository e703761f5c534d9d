// Rendering a message into wire form: the section writer with its priority
// passes for the additional section and the rollback of a set that does
// not fit, the closing OPT, TSIG and SIG(0) records and the header; and the
// turning of a parsed query into its reply.
#include <bit>
#include <cstring>

#include <omu/assertions.h>
#include <omu/buffer.h>

#include <dns/compress.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

#include "message/message_p.h"
#include "name/name_p.h"
#include "rdataset/rdataset_p.h"

#include <cstring>

namespace {

constexpr dns_rdataclass_t class_in = 1;
constexpr dns_rcode_t tsig_badtime = 18;

// The pass of the additional section an IN-class rdataset needs:
// preferred address glue pass 4, other address glue pass 3, signatures
// and keys pass 2, the rest pass 1.
int neededpass(const dns_rdataset_t *rds, dns_rdatatype_t preferred_glue) {
    switch (rds->type) {
    case dns_rdatatype_a:
    case dns_rdatatype_aaaa:
        return (preferred_glue != 0 && rds->type == preferred_glue) ? 4 : 3;
    case dns_rdatatype_rrsig:
    case dns_rdatatype_dnskey:
        return 2;
    default:
        return 1;
    }
}

// Whether the rdataset waits for a later pass of the additional section
// than `pass`. Other classes go at once.
bool wrong_priority(const dns_rdataset_t *rds, int pass, dns_rdatatype_t preferred_glue) {
    if (rds->rdclass != class_in) return false;
    return pass > neededpass(rds, preferred_glue);
}

// The additional section's priority passes for the render options: how
// many (4 when one address type is preferred as glue, else 3; 0 when the
// sets go out in order or the section is another) and the preferred type.
struct glueplan {
    int passes = 0;
    dns_rdatatype_t preferred_glue = 0;
};
glueplan additionalpasses(dns_section_t sectionid, unsigned int options) {
    glueplan plan;
    if (sectionid != DNS_SECTION_ADDITIONAL || (options & DNS_RENDEROPT_INORDER) != 0) return plan;
    plan.passes = 3;
    if ((options & DNS_RENDEROPT_PREFERA) != 0) {
        plan.preferred_glue = dns_rdatatype_a;
        plan.passes = 4;
    } else if ((options & DNS_RENDEROPT_PREFERAAAA) != 0) {
        plan.preferred_glue = dns_rdatatype_aaaa;
        plan.passes = 4;
    }
    return plan;
}

bool validsection(dns_section_t s) { return s >= DNS_SECTION_QUESTION && s < DNS_SECTION_MAX; }

// Network-order stores of 16 and 32 bits at any byte address: one swap and
// one store each, where byte stores of shifted values get merged into long
// shift-and-or chains.
inline void put16(unsigned char *p, unsigned int v) {
    uint16_t w = static_cast<uint16_t>(v);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap16(w);
    memcpy(p, &w, 2);
}
inline void put32(unsigned char *p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    memcpy(p, &v, 4);
}

// The pointer the compression table gives for `owner` while it holds only
// the entries of the question's name: that name lies whole right after
// the header, and each of its suffixes but the root is recorded at its
// place, so an owner spelt byte for byte as one of them (the usual first
// answer, and the zone's name in an authority section) is written as the
// pointer to it without a search that could only find it. 0 for any other
// owner, which is written as usual.
[[gnu::always_inline]] inline omu_uint16_t questionpointer(const dns_message_t *msg,
                                                           const dns_name_t *owner) {
    const unsigned int qlen = msg->qwire_length;
    if (owner->length < 2 || owner->length > qlen ||
        (owner->attributes & DNS_NAMEATTR_NOCOMPRESS) != 0)
        return 0;
    const unsigned char *q = static_cast<const unsigned char *>(msg->buffer->base) +
                             DNS_MESSAGE_HEADERLEN;
    const unsigned int skip = qlen - owner->length;
    unsigned int off = 0;
    while (off < skip) off += q[off] + 1u;
    // Compared in words, without the library call: a name is short.
    if (off != skip || !dns__name_samebytes(q + off, owner->ndata, owner->length)) return 0;
    return static_cast<omu_uint16_t>(0xc000 | (DNS_MESSAGE_HEADERLEN + off));
}

// The rdataset writers the message writer may hand a whole set to.
using setwriter = omu_result_t (*)(dns_rdataset_t *, const dns_name_t *, dns_compress_t *,
                                   omu_buffer_t *, dns_rdatasetorderfunc_t, const void *,
                                   unsigned int, unsigned int *, omu_uint16_t, unsigned int);

// A set of one record kept in the tree database, written straight from
// its stored bytes as the rdataset writer would write it: the owner (the
// pointer `ownerptr` when the caller knows the table would give it, else
// through the name writer), type, class, TTL, length and the data; an
// address here, any other record by the rdataset writer's own one-record
// writer. False, with nothing done, for any other set (*notonep set to
// DNS__RDATASETTOWIRE_NOTONE when the database said it is not a set of one
// record, which the rdataset writer then need not ask again); else the
// result, with the buffer's marks and the table as before the set when it
// failed. *writerp is left alone or, for a set that is not one record,
// set to the writer that writes it whole.
[[gnu::always_inline]] inline bool writeslabone(dns_message_t *msg, const dns_name_t *owner,
                                                dns_rdataset_t *rds, omu_uint16_t ownerptr,
                                                omu_result_t *resultp, unsigned int *notonep,
                                                setwriter *writerp) {
    // A question and a negative entry have writers of their own; a set over
    // a list (a parsed message's) is not the database's.
    if ((rds->attributes & DNS_RDATASETATTR_QUESTION) != 0 || rds->type == 0 ||
        rds->methods == dns__rdatalist_methods)
        return false;
    const unsigned char *data = nullptr;
    unsigned int length = 0;
    if (!dns__rbtdb_onerecord(rds, &data, &length)) {
        *notonep = DNS__RDATASETTOWIRE_NOTONE;
        // In cyclic order without an order function, perhaps a stored set
        // of several records (a referral's servers): their own writer.
        if (msg->order == nullptr && msg->order_arg == nullptr)
            *writerp = dns__rdataset_towirestored;
        return false;
    }
    if (rds->rdclass != class_in ||
        (rds->type != dns_rdatatype_a && rds->type != dns_rdatatype_aaaa) ||
        length != (rds->type == dns_rdatatype_a ? 4u : 16u)) {
        *resultp = dns__rdataset_towireone(rds, owner, msg->cctx, msg->buffer, data, length,
                                           ownerptr);
        return true;
    }
    dns_compress_t *cctx = msg->cctx;
    omu_buffer_t *buf = msg->buffer;
    const uint32_t used = buf->used, current = buf->current, active = buf->active;
    dns__compress_setglobal14(cctx);
    omu_result_t result = OMU_R_SUCCESS;
    if (ownerptr != 0) {
        // The pointer and the rest of the record checked for room together:
        // this fails exactly when one of the two checks of them would.
        if (buf->length - buf->used < 12u + length) {
            result = OMU_R_NOSPACE;
        } else {
            unsigned char *p = static_cast<unsigned char *>(buf->base) + buf->used;
            p[0] = static_cast<unsigned char>(ownerptr >> 8);
            p[1] = static_cast<unsigned char>(ownerptr);
            buf->used += 2;
        }
    } else {
        result = dns_name_towire(owner, cctx, buf);
        if (result == OMU_R_SUCCESS && buf->length - buf->used < 10u + length)
            result = OMU_R_NOSPACE;
    }
    if (result == OMU_R_SUCCESS) {
        // Type and class as one word, TTL and length, seen to fit with the
        // address.
        unsigned char *p = static_cast<unsigned char *>(buf->base) + buf->used;
        put32(p, (uint32_t{rds->type} << 16) | class_in);
        put32(p + 4, rds->ttl);
        put16(p + 8, length);
        if (length == 4)
            memcpy(p + 10, data, 4);
        else
            memcpy(p + 10, data, 16);
        buf->used += 10 + length;
    }
    if (result != OMU_R_SUCCESS) {
        INSIST(used < 65536);
        dns_compress_rollback(cctx, static_cast<omu_uint16_t>(used));
        buf->used = used;
        buf->current = current;
        buf->active = active;
    }
    *resultp = result;
    return true;
}

// Writes the first question entry of the message into the empty table, as
// the rdataset writer would write it there: its name whole, type and class.
// The name's suffixes are recorded only once the table is used (an answer
// of one address at the question's name never does). False, with nothing
// written, when the entry does not fit in front of the `reserved` bytes.
[[gnu::always_inline]] inline bool writefirstquestion(dns_message_t *msg, const dns_name_t *name,
                                                      const dns_rdataset_t *rds,
                                                      unsigned int reserved) {
    omu_buffer_t *buf = msg->buffer;
    dns_compress_t *cctx = msg->cctx;
    if (cctx->deferdata != nullptr || cctx->large ||
        (name->attributes & DNS_NAMEATTR_ABSOLUTE) == 0 ||
        buf->length - buf->used - reserved < name->length + 4u)
        return false;
    dns__compress_setglobal14(cctx);
    // Into the empty table the name goes out whole, as the name writer
    // would write it there (nothing to search), with the type and class
    // seen to fit after it.
    const unsigned int offset = buf->used;
    unsigned char *p = static_cast<unsigned char *>(buf->base) + offset;
    memcpy(p, name->ndata, name->length);
    p += name->length;
    put16(p, rds->type);
    put16(p + 2, rds->rdclass);
    buf->used += name->length + 4;
    dns__compress_deferfirst(cctx, name->ndata, name->length, name->labels, offset);
    return true;
}

// The one record of an OPT set over a list (what setopt and the parser
// make), not flagged as an update's, or null.
inline dns_rdata_t *listedopt(const dns_rdataset_t *opt) {
    if ((opt->attributes & DNS_RDATASETATTR_QUESTION) != 0 ||
        opt->methods->first != omu__rdatalist_first)
        return nullptr;
    const auto *list = static_cast<const dns_rdatalist_t *>(opt->private1);
    dns_rdata_t *head = OMU_LIST_HEAD(list->rdata);
    if (head == nullptr || OMU_LIST_NEXT(head, link) != nullptr ||
        (head->flags & DNS_RDATAFLAG_UPDATE) != 0)
        return nullptr;
    return head;
}

// Writes the OPT record of the one record `only`: the root owner (never
// compressed, never recorded for compression), type, payload size, TTL and
// data, all or nothing. Everything written is read before the first byte
// goes out: the byte stores could otherwise be any field to the compiler,
// which then reads each again after them.
inline omu_result_t putopt(dns_message_t *msg, const dns_rdata_t *only) {
    const dns_rdataset_t *opt = msg->opt;
    omu_buffer_t *buf = msg->buffer;
    const unsigned int length = only->length;
    const unsigned char *data = only->data;
    const unsigned int rdclass = opt->rdclass;
    const uint32_t ttl = opt->ttl;
    const unsigned int used = buf->used;
    if (buf->length - used < 11u + length) return OMU_R_NOSPACE;
    // Seen to fit: written in one go.
    unsigned char *p = static_cast<unsigned char *>(buf->base) + used;
    msg->counts[DNS_SECTION_ADDITIONAL]++;
    buf->used = used + 11 + length;
    p[0] = 0;
    put16(p + 1, dns_rdatatype_opt);
    put16(p + 3, rdclass);
    put32(p + 5, ttl);
    put16(p + 9, length);
    if (length > 0) memcpy(p + 11, data, length);
    return OMU_R_SUCCESS;
}

// Appends the OPT record. The usual one record goes out directly (the
// cursor left on it as a walk to it would leave it); anything else takes
// the rdataset writer.
omu_result_t renderopt(dns_message_t *msg) {
    dns_rdataset_t *opt = msg->opt;
    if (dns_rdata_t *head = listedopt(opt); head != nullptr) {
        opt->private2 = head;
        return putopt(msg, head);
    }
    dns_rdata_t rdata = DNS_RDATA_INIT;
    if ((opt->attributes & DNS_RDATASETATTR_QUESTION) == 0 &&
        opt->methods->first != omu__rdatalist_first && dns_rdataset_count(opt) == 1 &&
        dns_rdataset_first(opt) == OMU_R_SUCCESS) {
        dns_rdataset_current(opt, &rdata);
        if ((rdata.flags & DNS_RDATAFLAG_UPDATE) == 0) return putopt(msg, &rdata);
    }
    unsigned int count = 0;
    omu_result_t result = dns_rdataset_towire(opt, dns_rootname, msg->cctx, msg->buffer, 0, &count);
    msg->counts[DNS_SECTION_ADDITIONAL] += count;
    return result;
}

// Gives back the OPT record's reservation, as dns_message_renderrelease
// would, and puts bits 4-11 of the rcode into the top byte of its TTL.
inline void prepareopt(dns_message_t *msg) {
    if (msg->opt_reserved > 0) {
        REQUIRE(msg->opt_reserved <= msg->reserved);
        msg->reserved -= msg->opt_reserved;
        msg->opt_reserved = 0;
    }
    msg->opt->ttl =
        (msg->opt->ttl & 0x00ffffffU) | (static_cast<uint32_t>(msg->rcode & 0xff0) << 20);
}

}  // namespace

omu_result_t dns_message_renderbegin(dns_message_t *msg, dns_compress_t *cctx,
                                     omu_buffer_t *buffer) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    REQUIRE(msg->from_to_wire == DNS_MESSAGE_INTENTRENDER);
    REQUIRE(msg->buffer == nullptr);
    REQUIRE(buffer != nullptr && OMU_BUFFER_VALID(buffer));

    // Offsets in a message are 16 bits wide, and a rollback behind a
    // failed set asserts that; a longer buffer is refused here, where the
    // caller can act on it.
    if (buffer->length > DNS_MESSAGE_MAXRENDERSIZE) return OMU_R_NOSPACE;

    msg->cctx = cctx;
    msg->qwire_length = 0;
    // The buffer was seen to be one above: cleared and grown by its marks.
    buffer->used = 0;
    buffer->current = 0;
    buffer->active = 0;
    // The header and the reserved records must both fit: a buffer that
    // held only one of them would leave the sections less than nothing.
    uint64_t avail = buffer->length;
    if (avail < uint64_t(DNS_MESSAGE_HEADERLEN) + msg->reserved) return OMU_R_NOSPACE;
    buffer->used = DNS_MESSAGE_HEADERLEN;  // seen to fit
    msg->buffer = buffer;
    return OMU_R_SUCCESS;
}

omu_result_t dns_message_renderchangebuffer(dns_message_t *msg, omu_buffer_t *buffer) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    REQUIRE(msg->buffer != nullptr);
    REQUIRE(buffer != nullptr && OMU_BUFFER_VALID(buffer));
    // As at render begin: no buffer beyond what 16-bit offsets reach.
    if (buffer->length > DNS_MESSAGE_MAXRENDERSIZE) return OMU_R_NOSPACE;

    omu_buffer_t *old = msg->buffer;
    omu__buffer_clear(buffer);
    REQUIRE(buffer->length > old->used);
    omu_region_t r;
    omu__buffer_usedregion(old, &r);
    omu__buffer_putmem(buffer, r.base, r.length);
    msg->buffer = buffer;
    return OMU_R_SUCCESS;
}

namespace {

// Puts the buffer's marks and the compression table back as they were
// before a set's write that failed.
inline void undowrite(dns_message_t *msg, uint32_t used, uint32_t current, uint32_t active) {
    INSIST(used < 65536);
    dns_compress_rollback(msg->cctx, static_cast<omu_uint16_t>(used));
    msg->buffer->used = used;
    msg->buffer->current = current;
    msg->buffer->active = active;
}

// Writes one rdataset whole or not at all (the section's writer out of
// partial mode): on failure the buffer and the compression table are as
// before it. The records written are added to *total.
[[gnu::always_inline]] inline omu_result_t writewhole(dns_message_t *msg, dns_name_t *name,
                                                      dns_rdataset_t *rds, unsigned int rd_options,
                                                      unsigned int *total) {
    // A writer moves only the buffer's marks.
    const uint32_t used = msg->buffer->used, current = msg->buffer->current,
                   active = msg->buffer->active;
    omu_uint16_t ownerptr = 0;
    if (msg->qwire_length != 0 && dns__compress_entries(msg->cctx) == msg->qwire_count &&
        !msg->cctx->large)
        ownerptr = questionpointer(msg, name);
    omu_result_t result;
    unsigned int notone = 0;
    setwriter writer = dns__rdataset_towireowner;
    if (writeslabone(msg, name, rds, ownerptr, &result, &notone, &writer)) {
        // Done whole or not at all, and undone when it failed.
        if (result == OMU_R_SUCCESS) ++*total;
        return result;
    }
    unsigned int count = 0;
    result = writer(rds, name, msg->cctx, msg->buffer, msg->order, msg->order_arg,
                    rd_options | notone, &count, ownerptr, msg->cctx->count);
    *total += count;
    if (result != OMU_R_SUCCESS) undowrite(msg, used, current, active);
    return result;
}

// What writing an rdataset of section `sectionid` changes besides the
// bytes: AD goes for data not known secure in the answer and authority
// sections and for an opt-out proof, and the set is marked written.
[[gnu::always_inline]] inline void markrendered(dns_message_t *msg, dns_section_t sectionid,
                                                dns_rdataset_t *rds) {
    if ((sectionid == DNS_SECTION_ANSWER || sectionid == DNS_SECTION_AUTHORITY) &&
        rds->trust != dns_trust_secure)
        msg->flags &= ~DNS_MESSAGEFLAG_AD;
    if ((rds->attributes & DNS_RDATASETATTR_OPTOUT) != 0) msg->flags &= ~DNS_MESSAGEFLAG_AD;
    rds->attributes |= DNS_RDATASETATTR_RENDERED;
}

// The writer of a section that is not empty.
[[gnu::noinline]] omu_result_t rendernames(dns_message_t *msg, dns_section_t sectionid,
                                           unsigned int options) {
    dns_namelist_t *section = &msg->sections[sectionid];
    const glueplan plan = additionalpasses(sectionid, options);
    const bool prioritise = plan.passes != 0;
    const dns_rdatatype_t preferred_glue = plan.preferred_glue;
    int pass = prioritise ? plan.passes : 1;
    unsigned int rd_options = (options & DNS_RENDEROPT_NODNSSEC) != 0 ? DNS_RDATASETTOWIRE_OMITDNSSEC : 0;

    // The writer must not touch the reserved bytes at the end.
    omu_buffer_t *buffer = msg->buffer;
    INSIST(buffer->length - buffer->used >= msg->reserved);
    buffer->length -= msg->reserved;
    bool partial = msg->reserved == 0 && (options & DNS_RENDEROPT_PARTIAL) != 0;
    unsigned int total = 0;

    // A question of one name written first, into an empty table: where it
    // went is noted once it is written.
    const dns_name_t *firstquestion = nullptr;
    if (sectionid == DNS_SECTION_QUESTION && msg->cctx->count == 0 &&
        buffer->used == DNS_MESSAGE_HEADERLEN) {
        dns_name_t *only = OMU_LIST_HEAD(*section);
        if (OMU_LIST_NEXT(only, link) == nullptr && only->length > 1) firstquestion = only;
    }

    auto finish = [&](omu_result_t result) {
        msg->buffer->length += msg->reserved;
        msg->counts[sectionid] += total;
        return result;
    };

    // Writes one rdataset; on failure the buffer and the compression table
    // are as before it (unless partial output was asked for).
    auto write = [&](dns_name_t *name, dns_rdataset_t *rds) -> omu_result_t {
        if (!partial) return writewhole(msg, name, rds, rd_options, &total);
        // A writer moves only the buffer's marks.
        const uint32_t used = msg->buffer->used, current = msg->buffer->current,
                       active = msg->buffer->active;
        unsigned int count = 0;
        omu_result_t result =
            dns_rdataset_towirepartial(rds, name, msg->cctx, msg->buffer, msg->order,
                                       msg->order_arg, rd_options, &count, nullptr);
        total += count;
        if (result == OMU_R_NOSPACE) return result;
        if (result != OMU_R_SUCCESS) {
            undowrite(msg, used, current, active);
            return result;
        }
        return OMU_R_SUCCESS;
    };

    auto rendered = [&](dns_rdataset_t *rds) { markrendered(msg, sectionid, rds); };

    if (firstquestion != nullptr && !partial) {
        dns_rdataset_t *rds = OMU_LIST_HEAD(firstquestion->list);
        if (rds != nullptr && (rds->attributes & DNS_RDATASETATTR_QUESTION) != 0 &&
            (rds->attributes & DNS_RDATASETATTR_RENDERED) == 0 &&
            writefirstquestion(msg, firstquestion, rds, 0)) {
            total++;
            rendered(rds);
            if (OMU_LIST_NEXT(rds, link) == nullptr) {
                // The section's one entry is written: its name lies whole
                // at the header's end, every suffix but the root's to be
                // recorded (what the check below would find).
                msg->qwire_length = firstquestion->length;
                msg->qwire_count = dns__compress_entries(msg->cctx);
                return finish(OMU_R_SUCCESS);
            }
        }
    }

    dns_name_t *name = OMU_LIST_HEAD(*section);

    // Glue the delegation cannot do without goes first.
    if (name != nullptr) {
        dns_rdataset_t *rds = OMU_LIST_HEAD(name->list);
        if (rds != nullptr && (rds->attributes & DNS_RDATASETATTR_REQUIREDGLUE) != 0 &&
            (rds->attributes & DNS_RDATASETATTR_RENDERED) == 0) {
            omu_result_t result = write(name, rds);
            if (result == OMU_R_NOSPACE) msg->flags |= DNS_MESSAGEFLAG_TC;
            if (result != OMU_R_SUCCESS) return finish(result);
            rendered(rds);
        }
    }

    do {
        // A pass that leaves no set for a later one ends the section: the
        // passes after it would find every set written.
        bool waiting = false;
        for (name = OMU_LIST_HEAD(*section); name != nullptr; name = OMU_LIST_NEXT(name, link)) {
            for (dns_rdataset_t *rds = OMU_LIST_HEAD(name->list); rds != nullptr;
                 rds = OMU_LIST_NEXT(rds, link)) {
                if ((rds->attributes & DNS_RDATASETATTR_RENDERED) != 0) continue;
                if (prioritise && wrong_priority(rds, pass, preferred_glue)) {
                    waiting = true;
                    continue;
                }
                omu_result_t result = write(name, rds);
                if (result != OMU_R_SUCCESS) return finish(result);
                rendered(rds);
            }
        }
        if (!waiting) break;
    } while (--pass != 0);

    if (firstquestion != nullptr) {
        // Known only when the name went out whole at the header's end and
        // every suffix but the root made an entry (a table out of memory
        // may have recorded fewer).
        const unsigned char *q = static_cast<const unsigned char *>(buffer->base) +
                                 DNS_MESSAGE_HEADERLEN;
        if (buffer->used >= DNS_MESSAGE_HEADERLEN + firstquestion->length &&
            dns__compress_entries(msg->cctx) == firstquestion->labels - 1 &&
            !msg->cctx->large && memcmp(q, firstquestion->ndata, firstquestion->length) == 0) {
            msg->qwire_length = firstquestion->length;
            msg->qwire_count = dns__compress_entries(msg->cctx);
        }
    }
    return finish(OMU_R_SUCCESS);
}

// The question section of a query's reply: one name of more than the root
// label, holding one entry not yet written, first into the empty table
// right after the header. Written as the section writer would write it
// (see there) once the checks below have passed; for any other section,
// when the entry does not fit, or when the name's suffixes could not wait
// to be recorded (more labels than the table's built-in slots), the
// section writer answers.
inline const dns_name_t *onlyquestion(const dns_message_t *msg, unsigned int options) {
    const omu_buffer_t *buffer = msg->buffer;
    const unsigned int reserved = msg->reserved;
    INSIST(buffer->length - buffer->used >= reserved);
    const dns_compress_t *cctx = msg->cctx;
    if (cctx->count != 0 || buffer->used != DNS_MESSAGE_HEADERLEN ||
        (reserved == 0 && (options & DNS_RENDEROPT_PARTIAL) != 0) ||
        cctx->deferdata != nullptr || cctx->large)
        return nullptr;
    const dns_name_t *name = OMU_LIST_HEAD(msg->sections[DNS_SECTION_QUESTION]);
    if (OMU_LIST_NEXT(name, link) != nullptr || name->length <= 1 ||
        (name->attributes & DNS_NAMEATTR_ABSOLUTE) == 0 ||
        buffer->length - buffer->used - reserved < name->length + 4u ||
        !dns__compress_candefer(name->length, name->labels, DNS_MESSAGE_HEADERLEN))
        return nullptr;
    const dns_rdataset_t *rds = OMU_LIST_HEAD(name->list);
    if (rds == nullptr || OMU_LIST_NEXT(rds, link) != nullptr ||
        (rds->attributes & (DNS_RDATASETATTR_QUESTION | DNS_RDATASETATTR_RENDERED)) !=
            DNS_RDATASETATTR_QUESTION)
        return nullptr;
    return name;
}

// Writes the question that onlyquestion() let through, as
// writefirstquestion() would; the name's bytes are copied in line, a few
// wide moves for a name of up to 32 bytes.
[[gnu::noinline]] void renderonlyquestion(dns_message_t *msg, const dns_name_t *name) {
    dns_rdataset_t *rds = OMU_LIST_HEAD(name->list);
    dns_compress_t *cctx = msg->cctx;
    omu_buffer_t *buffer = msg->buffer;
    const unsigned int length = name->length;
    dns__compress_setglobal14(cctx);
    unsigned char *p = static_cast<unsigned char *>(buffer->base) + DNS_MESSAGE_HEADERLEN;
    put16(p + length, rds->type);
    put16(p + length + 2, rds->rdclass);
    buffer->used = DNS_MESSAGE_HEADERLEN + length + 4;
    // Its suffixes can wait (see onlyquestion()).
    dns__compress_deferonly(cctx, name->ndata, length, name->labels, DNS_MESSAGE_HEADERLEN);
    msg->counts[DNS_SECTION_QUESTION]++;
    if ((rds->attributes & DNS_RDATASETATTR_OPTOUT) != 0) msg->flags &= ~DNS_MESSAGEFLAG_AD;
    rds->attributes |= DNS_RDATASETATTR_RENDERED;
    // Its name lies whole at the header's end, every suffix but the root's
    // to be recorded.
    msg->qwire_length = length;
    msg->qwire_count = dns__compress_entries(cctx);
    dns__name_copyrun(p, name->ndata, length);
}

// Whether a section other than the question holds one name with one
// rdataset, in whole-set mode, not yet written and not glue a delegation
// requires: the section writer's passes have one set to order and its
// required-glue step nothing to do, so renderonesets() writes it as the
// loop would. The quick case of onesetnames(), without its passes.
inline bool onlyset(const dns_message_t *msg, dns_section_t sectionid, unsigned int options) {
    if (sectionid == DNS_SECTION_QUESTION ||
        (msg->reserved == 0 && (options & DNS_RENDEROPT_PARTIAL) != 0))
        return false;
    const dns_name_t *name = OMU_LIST_HEAD(msg->sections[sectionid]);
    if (OMU_LIST_NEXT(name, link) != nullptr) return false;
    const dns_rdataset_t *rds = OMU_LIST_HEAD(name->list);
    return rds != nullptr && OMU_LIST_NEXT(rds, link) == nullptr &&
           (rds->attributes & (DNS_RDATASETATTR_RENDERED | DNS_RDATASETATTR_REQUIREDGLUE)) == 0;
}

// Whether a section other than the question can be written by
// renderonesets(): out of partial mode, every name holding one set not
// yet written, the first not glue a delegation requires, and in the
// additional section's priority passes every set due in the same pass.
// The section writer then has nothing to order and nothing to write
// first: its loop writes the sets once each in list order.
inline bool onesetnames(const dns_message_t *msg, dns_section_t sectionid, unsigned int options) {
    if (sectionid == DNS_SECTION_QUESTION ||
        (msg->reserved == 0 && (options & DNS_RENDEROPT_PARTIAL) != 0))
        return false;
    const dns_name_t *name = OMU_LIST_HEAD(msg->sections[sectionid]);
    const dns_rdataset_t *first = OMU_LIST_HEAD(name->list);
    if (first == nullptr || (first->attributes & DNS_RDATASETATTR_REQUIREDGLUE) != 0) return false;
    // The pass each set goes out in: the first of the section's passes, or
    // the one it needs when that is later (IN class only); 0 without passes.
    const glueplan plan = additionalpasses(sectionid, options);
    const int passes = plan.passes;
    const dns_rdatatype_t preferred_glue = plan.preferred_glue;
    auto due = [&](const dns_rdataset_t *rds) {
        if (passes == 0 || rds->rdclass != class_in) return passes;
        const int need = neededpass(rds, preferred_glue);
        return need < passes ? need : passes;
    };
    // The first name's set is due in its own pass: it is only to be the
    // name's one set, not yet written.
    if (OMU_LIST_NEXT(first, link) != nullptr ||
        (first->attributes & DNS_RDATASETATTR_RENDERED) != 0)
        return false;
    const int pass = due(first);
    for (name = OMU_LIST_NEXT(name, link); name != nullptr; name = OMU_LIST_NEXT(name, link)) {
        const dns_rdataset_t *rds = OMU_LIST_HEAD(name->list);
        if (rds == nullptr || OMU_LIST_NEXT(rds, link) != nullptr ||
            (rds->attributes & DNS_RDATASETATTR_RENDERED) != 0 || due(rds) != pass)
            return false;
    }
    return true;
}

// Writes the section onesetnames() let through, as the section writer
// would: in front of the reserved bytes, each set whole or not at all and
// marked written when it went out, up to the first that fails; what was
// written is counted in the section.
[[gnu::noinline]] omu_result_t renderonesets(dns_message_t *msg, dns_section_t sectionid,
                                             unsigned int options) {
    const unsigned int rd_options =
        (options & DNS_RENDEROPT_NODNSSEC) != 0 ? DNS_RDATASETTOWIRE_OMITDNSSEC : 0;
    omu_buffer_t *buffer = msg->buffer;
    INSIST(buffer->length - buffer->used >= msg->reserved);
    buffer->length -= msg->reserved;
    unsigned int total = 0;
    omu_result_t result = OMU_R_SUCCESS;
    for (dns_name_t *name = OMU_LIST_HEAD(msg->sections[sectionid]); name != nullptr;
         name = OMU_LIST_NEXT(name, link)) {
        dns_rdataset_t *rds = OMU_LIST_HEAD(name->list);
        result = writewhole(msg, name, rds, rd_options, &total);
        if (result != OMU_R_SUCCESS) break;
        markrendered(msg, sectionid, rds);
    }
    msg->buffer->length += msg->reserved;
    msg->counts[sectionid] += total;
    return result;
}

}  // namespace

omu_result_t dns_message_rendersection(dns_message_t *msg, dns_section_t sectionid,
                                       unsigned int options) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    REQUIRE(msg->buffer != nullptr);
    REQUIRE(validsection(sectionid));
    // An empty section writes nothing and changes nothing: it costs no
    // more than these checks.
    if (OMU_LIST_EMPTY(msg->sections[sectionid])) {
        INSIST(msg->buffer->length - msg->buffer->used >= msg->reserved);
        return OMU_R_SUCCESS;
    }
    if (sectionid == DNS_SECTION_QUESTION) {
        if (const dns_name_t *name = onlyquestion(msg, options); name != nullptr) {
            renderonlyquestion(msg, name);
            return OMU_R_SUCCESS;
        }
    } else if (onlyset(msg, sectionid, options) || onesetnames(msg, sectionid, options)) {
        return renderonesets(msg, sectionid, options);
    }
    return rendernames(msg, sectionid, options);
}

namespace {

// The header's twelve bytes at `p`: id, opcode, rcode and flags, the four
// counts (each checked to fit its 16 bits).
inline void putheader(const dns_message_t *msg, unsigned char *p) {
    static_assert(DNS_SECTION_MAX == 4, "four counts");
    // Read into locals first: the stores below could otherwise be the
    // message's own counts to the compiler, which then checks for overlap.
    const uint32_t qd = msg->counts[0], an = msg->counts[1], ns = msg->counts[2],
                   ar = msg->counts[3];
    REQUIRE((qd | an | ns | ar) < 65536);
    unsigned int word = ((msg->opcode << DNS_MESSAGE_OPCODE_SHIFT) & DNS_MESSAGE_OPCODE_MASK) |
                        (msg->rcode & DNS_MESSAGE_RCODE_MASK) | (msg->flags & DNS_MESSAGE_FLAG_MASK);
    // Two 16-bit fields to each network-order word.
    put32(p, (uint32_t(msg->id) << 16) | (word & 0xffffU));
    put32(p + 4, (qd << 16) | an);
    put32(p + 8, (ns << 16) | ar);
}

}  // namespace

void dns_message_renderheader(dns_message_t *msg, omu_buffer_t *target) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    REQUIRE(target != nullptr && OMU_BUFFER_VALID(target));
    REQUIRE(target->length - target->used >= DNS_MESSAGE_HEADERLEN);
    // The twelve bytes were seen to fit: written in one go.
    putheader(msg, static_cast<unsigned char *>(target->base) + target->used);
    target->used += DNS_MESSAGE_HEADERLEN;
}

namespace {

// The closing records and the header, in every case.
[[gnu::noinline]] omu_result_t renderendgeneral(dns_message_t *msg) {
    omu_result_t result;

    // A signed response that was truncated is cut back to its question.
    // This happens before the OPT record is written, so that the truncated
    // response still carries it (RFC 6891 section 7: a responder that
    // received EDNS answers with EDNS, truncated or not).
    if ((msg->tsigkey != nullptr || msg->sig0key != nullptr) &&
        (msg->flags & DNS_MESSAGEFLAG_TC) != 0) {
        omu_buffer_t *buf = msg->buffer;
        dns__message_resetnames(msg, DNS_SECTION_ANSWER);
        dns_message_renderreset(msg);
        msg->buffer = buf;
        omu__buffer_clear(buf);
        omu__buffer_add(buf, DNS_MESSAGE_HEADERLEN);
        dns_compress_rollback(msg->cctx, 0);
        result = dns_message_rendersection(msg, DNS_SECTION_QUESTION, 0);
        if (result != OMU_R_SUCCESS && result != OMU_R_NOSPACE) return result;
    }

    if (msg->opt != nullptr) {
        prepareopt(msg);
        result = renderopt(msg);
        if (result != OMU_R_SUCCESS) return result;
    }

    if (msg->tsigkey != nullptr) {
        if (msg->sig_reserved > 0) {
            dns_message_renderrelease(msg, msg->sig_reserved);
            msg->sig_reserved = 0;
        }
        result = dns__message_sighooks()->tsig_sign(msg);
        if (result != OMU_R_SUCCESS) return result;
        INSIST(msg->tsig != nullptr && msg->tsigname != nullptr);
        unsigned int count = 0;
        result = dns_rdataset_towire(msg->tsig, msg->tsigname, msg->cctx, msg->buffer, 0, &count);
        msg->counts[DNS_SECTION_ADDITIONAL] += count;
        if (result != OMU_R_SUCCESS) return result;
    }

    if (msg->sig0key != nullptr) {
        if (msg->sig_reserved > 0) {
            dns_message_renderrelease(msg, msg->sig_reserved);
            msg->sig_reserved = 0;
        }
        result = dns__message_sighooks()->sig0_sign(msg, msg->sig0key);
        if (result != OMU_R_SUCCESS) return result;
        INSIST(msg->sig0 != nullptr);
        unsigned int count = 0;
        result = dns_rdataset_towire(msg->sig0, dns_rootname, msg->cctx, msg->buffer, 0, &count);
        msg->counts[DNS_SECTION_ADDITIONAL] += count;
        if (result != OMU_R_SUCCESS) return result;
    }

    // The header's place was taken at render begin.
    INSIST(msg->buffer->used >= DNS_MESSAGE_HEADERLEN);
    putheader(msg, static_cast<unsigned char *>(msg->buffer->base));
    msg->buffer = nullptr;
    return OMU_R_SUCCESS;
}

}  // namespace

omu_result_t dns_message_renderend(dns_message_t *msg) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    REQUIRE(msg->buffer != nullptr);

    // An extended rcode needs the OPT record to carry its upper bits.
    if ((msg->rcode & ~DNS_MESSAGE_RCODE_MASK) != 0 && msg->opt == nullptr) return DNS_R_FORMERR;

    // An unsigned response with no OPT record or the usual one: the
    // general way's steps for it, here where they need no frame.
    if (msg->tsigkey != nullptr || msg->sig0key != nullptr) return renderendgeneral(msg);
    if (msg->opt != nullptr) {
        dns_rdata_t *head = listedopt(msg->opt);
        if (head == nullptr) return renderendgeneral(msg);
        prepareopt(msg);
        msg->opt->private2 = head;
        omu_result_t result = putopt(msg, head);
        if (result != OMU_R_SUCCESS) return result;
    }
    // The header's place was taken at render begin.
    INSIST(msg->buffer->used >= DNS_MESSAGE_HEADERLEN);
    putheader(msg, static_cast<unsigned char *>(msg->buffer->base));
    msg->buffer = nullptr;
    return OMU_R_SUCCESS;
}

void dns_message_renderreset(dns_message_t *msg) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    REQUIRE(msg->from_to_wire == DNS_MESSAGE_INTENTRENDER);

    msg->buffer = nullptr;
    msg->qwire_length = 0;
    for (unsigned int i = 0; i < DNS_SECTION_MAX; i++) {
        msg->cursors[i] = nullptr;
        msg->counts[i] = 0;
        for (dns_name_t *name = OMU_LIST_HEAD(msg->sections[i]); name != nullptr;
             name = OMU_LIST_NEXT(name, link)) {
            for (dns_rdataset_t *rds = OMU_LIST_HEAD(name->list); rds != nullptr;
                 rds = OMU_LIST_NEXT(rds, link))
                rds->attributes &= ~DNS_RDATASETATTR_RENDERED;
        }
    }
    if (msg->tsigname != nullptr) dns_message_puttempname(msg, &msg->tsigname);
    if (msg->tsig != nullptr) {
        dns_rdataset_disassociate(msg->tsig);
        dns_message_puttemprdataset(msg, &msg->tsig);
    }
    if (msg->sig0 != nullptr) {
        dns_rdataset_disassociate(msg->sig0);
        dns_message_puttemprdataset(msg, &msg->sig0);
    }
}

omu_result_t dns_message_reply(dns_message_t *msg, omu_boolean_t want_question_section) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    REQUIRE((msg->flags & DNS_MESSAGEFLAG_QR) == 0);

    if (!msg->header_ok) return DNS_R_FORMERR;
    if (msg->opcode != dns_opcode_query && msg->opcode != dns_opcode_notify)
        want_question_section = false;
    dns_section_t first_section = DNS_SECTION_QUESTION;
    if (want_question_section) {
        if (!msg->question_ok) return DNS_R_FORMERR;
        first_section = DNS_SECTION_ANSWER;
    }

    msg->from_to_wire = DNS_MESSAGE_INTENTRENDER;
    // A query's answer, authority and additional sections are empty: only
    // their cursors need clearing then (done with the rest below).
    if (first_section == DNS_SECTION_QUESTION ||
        !OMU_LIST_EMPTY(msg->sections[DNS_SECTION_ANSWER]) ||
        !OMU_LIST_EMPTY(msg->sections[DNS_SECTION_AUTHORITY]) ||
        !OMU_LIST_EMPTY(msg->sections[DNS_SECTION_ADDITIONAL]))
        dns__message_resetnames(msg, first_section);
    dns__message_resetparsedopt(msg);
    dns__message_resetsigs(msg, true);
    dns__message_initprivate(msg);

    msg->flags &= DNS_MESSAGEFLAG_RD | DNS_MESSAGEFLAG_CD;
    msg->flags |= DNS_MESSAGEFLAG_QR;
    // The parse folded the query's extended-rcode bits into the rcode; a
    // reply starts from NOERROR rather than echoing them back.
    msg->rcode = 0;

    if (msg->tsigkey != nullptr) {
        msg->querytsigstatus = msg->tsigstatus;
        msg->tsigstatus = 0;
        unsigned int otherlen = msg->querytsigstatus == tsig_badtime ? 6 : 0;
        unsigned int space = 0;
        omu_result_t result = dns__message_spacefortsig(msg->tsigkey, otherlen, &space);
        if (result == OMU_R_SUCCESS) {
            msg->sig_reserved = space;
            result = dns_message_renderreserve(msg, space);
        }
        if (result != OMU_R_SUCCESS) {
            msg->sig_reserved = 0;
            return result;
        }
    }

    if (msg->saved.base != nullptr) {
        msg->query = msg->saved;
        msg->saved = omu_region_t{};
        // A parse borrows the wire form unless asked to copy it, and the
        // query's region is empty before the reply: both flags are clear
        // then, told by one test of the pair, and neither is rewritten.
        if (msg->free_saved || msg->free_query) [[unlikely]] {
            msg->free_query = msg->free_saved;
            msg->free_saved = 0;
        }
    }
    return OMU_R_SUCCESS;
}
