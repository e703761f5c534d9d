// Helpers of the DNSSEC signature tests: record sets loaded from zone text,
// rdatasets bound over them (optionally with altered bytes), and signing
// and verifying through the record-set functions.
#pragma once

#include <dns/callbacks.h>
#include <dns/compress.h>
#include <dns/dnssec.h>
#include <dns/master.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

#include <cstdarg>
#include <deque>
#include <string>
#include <vector>

#include "pktest.h"

namespace dnssectest {

using pktest::bytes;

inline std::string nametext(const dns_name_t *name) {
    char buf[DNS_NAME_FORMATSIZE];
    dns_name_format(name, buf, sizeof(buf));
    return buf;
}

// One record set: owner, class, type (covered type for signatures), TTL
// and the records' wire data.
struct RRset {
    // Kept on the heap because a fixed name holds pointers into its own storage; moving an RRset
    // then moves only the pointer. The allocation leaves it uninitialised, so name() and text()
    // may be used only after dns_fixedname_initname has run on it, as Zone::add does.
    std::unique_ptr<dns_fixedname_t> owner{new dns_fixedname_t};
    dns_rdataclass_t rdclass = 1;
    dns_rdatatype_t type = 0;
    dns_rdatatype_t covers = 0;
    dns_ttl_t ttl = 0;
    std::vector<bytes> data;

    dns_name_t *name() { return dns_fixedname_name(owner.get()); }
    std::string text() {
        return nametext(name()) + "/" + std::to_string(type) + "/" + std::to_string(covers);
    }
};

// An rdataset over the records of a set (or over replacement data).
struct Bound {
    // Declared before rd, since members initialise in this order and rd takes its length from
    // data. The rdatas point into these bytes, so neither vector may be resized once the
    // constructor has run.
    std::vector<bytes> data;
    std::vector<dns_rdata_t> rd;
    dns_rdatalist_t list;
    dns_rdataset_t set;

    // Only the record bytes come from replace; class, type, covered type and TTL still come from
    // s. Three replacement records over a one-record set therefore bind as three records with the
    // header of s.
    Bound(const RRset &s, const std::vector<bytes> *replace = nullptr)
        : data(replace != nullptr ? *replace : s.data), rd(data.size()) {
        dns_rdatalist_init(&list);
        list.rdclass = s.rdclass;
        list.type = s.type;
        list.covers = s.covers;
        list.ttl = s.ttl;
        for (size_t i = 0; i < data.size(); i++) {
            dns_rdata_init(&rd[i]);
            omu_region_t r{data[i].data(), static_cast<unsigned int>(data[i].size())};
            dns_rdata_fromregion(&rd[i], s.rdclass, s.type, &r);
            // Links the element of rd itself, not a copy, which is why rd has its full size before
            // the loop starts.
            OMU_LIST_APPEND(list.rdata, &rd[i], link);
        }
        dns_rdataset_init(&set);
        EXPECT_EQ(dns_rdatalist_tordataset(&list, &set), OMU_R_SUCCESS);
    }
    // Runs before the members are destroyed, so the list is still alive while the set lets go of
    // it.
    ~Bound() { dns_rdataset_disassociate(&set); }
    // A copied list would still link to the rdatas of the source object.
    Bound(const Bound &) = delete;
    Bound &operator=(const Bound &) = delete;
};

// Record data that the wire parser accepts as a record of this type.
inline bool wellformed(dns_rdataclass_t rdclass, dns_rdatatype_t type, const bytes &data) {
    omu_buffer_t src;
    omu_buffer_init(&src, const_cast<unsigned char *>(data.data()), data.size());
    // A freshly initialised buffer counts as empty: this marks the bytes as used, and the next
    // call makes them the active region the parser may read.
    omu_buffer_add(&src, data.size());
    omu_buffer_setactive(&src, data.size());
    // A record's length field has 16 bits, so 70000 bytes exceed the largest possible record of
    // 65535.
    std::vector<unsigned char> out(70000);
    omu_buffer_t tgt;
    omu_buffer_init(&tgt, out.data(), out.size());
    dns_decompress_t dctx;
    dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_NONE);
    dns_rdata_t rdata;
    dns_rdata_init(&rdata);
    omu_result_t r = dns_rdata_fromwire(&rdata, rdclass, type, &src, &dctx, 0, &tgt);
    dns_decompress_invalidate(&dctx);
    // Parsing must also consume the whole input: a good record followed by one stray byte gives
    // false.
    return r == OMU_R_SUCCESS && omu_buffer_remaininglength(&src) == 0;
}

// The record sets of a zone text, one per owner, type and covered type.
struct Zone {
    // A deque, because emplace_back leaves pointers returned earlier by find() valid.
    std::deque<RRset> sets;
    std::vector<std::string> errors;

    // Loader callback, with arg being the Zone set in load(). Records for a known owner, type and
    // covered type are appended to that set, so calls with one and two records give a set of
    // three. The first call's TTL and owner spelling stay, and duplicates are not filtered.
    static omu_result_t add(void *arg, dns_name_t *owner, dns_rdataset_t *rds) {
        Zone *z = static_cast<Zone *>(arg);
        RRset *s = z->find(owner, rds->type, rds->covers);
        if (s == nullptr) {
            z->sets.emplace_back();
            s = &z->sets.back();
            dns_name_t *n = dns_fixedname_initname(s->owner.get());
            EXPECT_EQ(dns_name_copy(owner, n, nullptr), OMU_R_SUCCESS);
            s->rdclass = rds->rdclass;
            s->type = rds->type;
            s->covers = rds->covers;
            s->ttl = rds->ttl;
        }
        for (omu_result_t r = dns_rdataset_first(rds); r == OMU_R_SUCCESS;
             r = dns_rdataset_next(rds)) {
            dns_rdata_t rdata;
            dns_rdata_init(&rdata);
            dns_rdataset_current(rds, &rdata);
            s->data.emplace_back(rdata.data, rdata.data + rdata.length);
        }
        return OMU_R_SUCCESS;
    }
    static void error(dns_rdatacallbacks_t *cb, const char *fmt, ...) {
        char buf[1024];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof(buf), fmt, ap);
        va_end(ap);
        static_cast<Zone *>(cb->error_private)->errors.push_back(buf);
    }

    RRset *find(const dns_name_t *owner, dns_rdatatype_t type, dns_rdatatype_t covers = 0) {
        for (RRset &s : sets)
            if (s.type == type && s.covers == covers && dns_name_equal(s.name(), owner)) return &s;
        return nullptr;
    }

    // Warnings go through the same handler as errors, so a non-empty errors list does not by
    // itself mean failure; check the result. Nothing is cleared first, so a second load adds to
    // the sets already held.
    omu_result_t load(const std::string &file, dns_name_t *origin, omu_mem_t *mctx) {
        dns_rdatacallbacks_t cb;
        dns_rdatacallbacks_init(&cb);
        cb.add = add;
        cb.add_private = this;
        cb.error = error;
        cb.error_private = this;
        cb.warn = error;
        cb.warn_private = this;
        return dns_master_loadfile(file.c_str(), origin, origin, 1, 0, &cb, mctx);
    }
};

}  // namespace dnssectest
