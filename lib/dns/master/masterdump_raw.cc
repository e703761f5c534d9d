// The raw zone-file writer: the file header and one record set per
// rdataset, each assembled in the dump's work buffer and written with one
// write.
#include <dns/master.h>
#include <dns/masterdump.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/error.h>
#include <omu/mem.h>
#include <omu/region.h>
#include <omu/stdio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <tuple>

#include "master/masterdump_raw_p.h"

namespace {

// A node's sets are gathered on the stack up to this many.
constexpr unsigned int NODE_LOCAL = 64;

void put32at(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

omu_result_t write_all(FILE *f, const void *data, size_t len) {
    omu_result_t result = omu_stdio_write(data, 1, len, f, nullptr);
    if (result != OMU_R_SUCCESS)
        UNEXPECTED_ERROR("raw master file write failed: %s", omu_result_totext(result));
    return result;
}

// Replaces the work buffer by one of twice its size.
omu_result_t grow(omu_mem_t *mctx, omu_buffer_t *buffer) {
    if (buffer->length > UINT32_MAX / 2) return OMU_R_NOMEMORY;
    unsigned int newlength = buffer->length * 2;
    void *mem = omu_mem_get(mctx, newlength);
    if (mem == nullptr) return OMU_R_NOMEMORY;
    omu_mem_put(mctx, buffer->base, buffer->length);
    omu_buffer_init(buffer, mem, newlength);
    return OMU_R_SUCCESS;
}

}  // namespace

omu_result_t dns__master_dumprawheader(FILE *f, omu_stdtime_t dumptime) {
    REQUIRE(f != nullptr);
    unsigned char header[DNS_RAWHEADER_SIZE];
    put32at(header, dns_masterformat_raw);
    put32at(header + 4, 0);
    put32at(header + 8, dumptime);
    return write_all(f, header, sizeof(header));
}

omu_result_t dns__master_dumprawrdataset(omu_mem_t *mctx, const dns_name_t *owner,
                                         dns_rdataset_t *rdataset, omu_buffer_t *buffer, FILE *f) {
    REQUIRE(mctx != nullptr);
    REQUIRE(owner != nullptr);
    REQUIRE(buffer != nullptr && buffer->length > 0);
    REQUIRE(DNS_RDATASET_VALID(rdataset) && rdataset->methods != nullptr);
    REQUIRE(f != nullptr);

    omu_result_t result;
    omu_region_t name;
    dns_name_toregion(owner, &name);

    // A database-held set yields its records in the order they were
    // added, not in its canonical order: the reader stores them in file
    // order, so the order a zone was loaded in survives a dump and reload.
    rdataset->attributes |= DNS_RDATASETATTR_LOADORDER;

restart:
    omu_buffer_clear(buffer);
    // The fixed part and the owner name.
    while (omu_buffer_availablelength(buffer) < DNS_RAWSET_FIXED + 2 + name.length) {
        result = grow(mctx, buffer);
        if (result != OMU_R_SUCCESS) return result;
    }
    omu_buffer_putuint32(buffer, 0);  // total length, filled in below
    omu_buffer_putuint16(buffer, rdataset->rdclass);
    omu_buffer_putuint16(buffer, rdataset->type);
    omu_buffer_putuint16(buffer, rdataset->covers);
    omu_buffer_putuint32(buffer, rdataset->ttl);
    omu_buffer_putuint32(buffer, 0);  // record count, filled in below
    omu_buffer_putuint16(buffer, static_cast<uint16_t>(name.length));
    omu_buffer_putmem(buffer, name.base, name.length);
    uint64_t total = DNS_RAWSET_FIXED + 2 + name.length;
    uint64_t count = 0;

    result = dns_rdataset_first(rdataset);
    REQUIRE(result == OMU_R_SUCCESS);
    do {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(rdataset, &rdata);
        omu_region_t r;
        dns_rdata_toregion(&rdata, &r);
        INSIST(r.length <= 0xffff);
        if (omu_buffer_availablelength(buffer) < 2 + r.length) {
            result = grow(mctx, buffer);
            if (result != OMU_R_SUCCESS) return result;
            goto restart;
        }
        omu_buffer_putuint16(buffer, static_cast<uint16_t>(r.length));
        omu_buffer_putmem(buffer, r.base, r.length);
        total += 2 + r.length;
        count++;
        result = dns_rdataset_next(rdataset);
    } while (result == OMU_R_SUCCESS);
    if (result != OMU_R_NOMORE) return result;
    if (total > UINT32_MAX || count > UINT32_MAX) return OMU_R_NOSPACE;

    // The count is the number of records actually written, so that a
    // reader that checks the count against the bytes always agrees with
    // the writer, whatever the rdataset's count slot says.
    unsigned char *base = omu_buffer_base(buffer);
    put32at(base, static_cast<uint32_t>(total));
    put32at(base + 14, static_cast<uint32_t>(count));
    return write_all(f, buffer->base, buffer->used);
}

omu_result_t dns__master_dumprawnode(omu_mem_t *mctx, const dns_name_t *owner,
                                     dns_rdatasetiter_t *rdsiter, dns_totext_ctx_t *ctx,
                                     omu_buffer_t *buffer, FILE *f) {
    REQUIRE(ctx != nullptr);
    // The sets are written in a fixed order, not in the iterator's: a
    // database stores a node's sets in an order that depends on how they
    // were added, so writing them as iterated would make every dump and
    // reload cycle produce a different file for the same zone.
    dns_rdataset_t local[NODE_LOCAL];
    dns_rdataset_t *sets = local;
    unsigned int size = NODE_LOCAL, n = 0;
    omu_result_t result = dns_rdatasetiter_first(rdsiter);
    for (; result == OMU_R_SUCCESS; result = dns_rdatasetiter_next(rdsiter)) {
        if (n == size) {
            if (size > UINT32_MAX / 2 / sizeof(dns_rdataset_t)) {
                result = OMU_R_NOMEMORY;
                break;
            }
            auto *more = static_cast<dns_rdataset_t *>(
                omu_mem_get(mctx, size_t{size} * 2 * sizeof(dns_rdataset_t)));
            if (more == nullptr) {
                result = OMU_R_NOMEMORY;
                break;
            }
            memcpy(static_cast<void *>(more), sets, size_t{n} * sizeof(dns_rdataset_t));
            if (sets != local) omu_mem_put(mctx, sets, size_t{size} * sizeof(dns_rdataset_t));
            sets = more;
            size *= 2;
        }
        dns_rdataset_init(&sets[n]);
        dns_rdatasetiter_current(rdsiter, &sets[n]);
        n++;
    }
    if (result == OMU_R_NOMORE) {
        result = OMU_R_SUCCESS;
        // Type and covered type break the ties of negative-cache entries,
        // which share one rank.
        std::sort(sets, sets + n, [](const dns_rdataset_t &a, const dns_rdataset_t &b) {
            return std::make_tuple(dns__master_dumprank(&a), a.type, a.covers) <
                   std::make_tuple(dns__master_dumprank(&b), b.type, b.covers);
        });
        for (unsigned int i = 0; i < n && result == OMU_R_SUCCESS; i++) {
            if (sets[i].type != 0 || (ctx->style.flags & DNS_MASTERSTYLE_NEGCACHE) != 0)
                result = dns__master_dumprawrdataset(mctx, owner, &sets[i], buffer, f);
        }
    }
    for (unsigned int i = 0; i < n; i++) dns_rdataset_disassociate(&sets[i]);
    if (sets != local) omu_mem_put(mctx, sets, size_t{size} * sizeof(dns_rdataset_t));
    return result;
}
