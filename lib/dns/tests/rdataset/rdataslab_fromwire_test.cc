// The slab of a loaded set laid out from its records' wire form (a raw
// file's) is byte for byte the one the general builder makes of the same
// records; what needs the general builder's sorting, merging of repeats or
// singleton check is given back for it, and lengths that do not add up are
// refused.
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdataslab.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <gtest/gtest.h>
#include <omu/mem.h>

#include <cstring>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// The wire form of the records: each a 2-byte length, then the data.
bytes wire(const std::vector<bytes> &records) {
    // Each record gets its length with the high byte first, so a 256-byte record is preceded by 1,
    // 0 and an empty one by 0, 0 and nothing more. The casts keep only the low 8 bits, so a record
    // may hold at most 65535 bytes.
    bytes b;
    for (const bytes &r : records) {
        b.push_back(static_cast<unsigned char>(r.size() >> 8));
        b.push_back(static_cast<unsigned char>(r.size()));
        b.insert(b.end(), r.begin(), r.end());
    }
    return b;
}

class RdataslabFromWire : public ::testing::Test {
   protected:
    void SetUp() override { ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS); }
    void TearDown() override { omu_mem_detach(&mctx); }

    // The general builder's slab of the same records, or empty on failure.
    bytes general(dns_rdatatype_t type, const std::vector<bytes> &records,
                  unsigned int reserve) {
        // Sized once, before the loop: the list links the elements by address, so the vector must
        // not grow after the first append.
        std::vector<dns_rdata_t> rdatas(records.size());
        dns_rdatalist_t list;
        dns_rdatalist_init(&list);
        list.rdclass = 1;
        list.type = type;
        for (size_t i = 0; i < records.size(); i++) {
            dns_rdata_init(&rdatas[i]);
            omu_region_t r{const_cast<unsigned char *>(records[i].data()),
                           static_cast<unsigned int>(records[i].size())};
            dns_rdata_fromregion(&rdatas[i], 1, type, &r);
            OMU_LIST_APPEND(list.rdata, &rdatas[i], link);
        }
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        EXPECT_EQ(dns_rdatalist_tordataset(&list, &rds), OMU_R_SUCCESS);
        omu_region_t region;
        omu_result_t result = dns_rdataslab_fromrdataset(&rds, mctx, &region, reserve);
        dns_rdataset_disassociate(&rds);
        // An empty result cannot be mistaken for a slab, which holds at least its 2-byte count.
        if (result != OMU_R_SUCCESS) return {};
        // The region's length includes the reserve. Its bytes are left out here, so that callers
        // compare only what follows them, from the count on.
        bytes out(region.base + reserve, region.base + region.length);
        omu_mem_put(mctx, region.base, region.length);
        return out;
    }

    omu_mem_t *mctx = nullptr;
};

TEST_F(RdataslabFromWire, SameBytesAsTheGeneralBuilder) {
    // One full character string: a length byte of 255 and 255 characters. Its 256 bytes also make
    // the high byte of the wire length nonzero.
    bytes longtxt(256, 'x');
    longtxt[0] = 255;
    struct kase {
        const char *what;
        dns_rdatatype_t type;
        std::vector<bytes> records;
    } cases[] = {
        {"one address", dns_rdatatype_a, {{192, 0, 2, 1}}},
        {"addresses in order", dns_rdatatype_a, {{10, 0, 0, 1}, {10, 0, 0, 2}, {10, 0, 0, 9}}},
        {"empty data", 65280, {{}}},
        {"a short record before a longer one with its prefix", 65280, {{1, 2}, {1, 2, 3}}},
        {"long text", dns_rdatatype_txt, {{3, 'a', 'b', 'c'}, longtxt}},
        {"signatures", dns_rdatatype_rrsig, {{0, 1, 8, 2, 9}, {0, 1, 8, 2, 10}}},
        {"one of a singleton", dns_rdatatype_cname, {{1, 'a', 0}}},
    };
    // A nonzero reserve shows that the count, offsets and records all move up by it, while the
    // bytes after it stay the same.
    for (unsigned int reserve : {0u, 96u}) {
        for (const kase &c : cases) {
            SCOPED_TRACE(c.what);
            const bytes w = wire(c.records);
            omu_region_t region;
            // The records in the table are already in ascending order without repeats, which this
            // builder needs in order to succeed.
            ASSERT_EQ(dns__rdataslab_fromwire(w.data(), w.size(),
                                              static_cast<unsigned int>(c.records.size()), 1,
                                              c.type, mctx, &region, reserve),
                      OMU_R_SUCCESS);
            const bytes got(region.base + reserve, region.base + region.length);
            EXPECT_EQ(got, general(c.type, c.records, reserve));
            EXPECT_EQ(dns_rdataslab_size(region.base, reserve), region.length);
            omu_mem_put(mctx, region.base, region.length);
        }
    }
}

// Three kinds of answer are told apart: input left to the general builder (not implemented),
// lengths that disagree with the data or the count (range), and records that do not fit the slab
// (no space). In the case of a length past the end, the prefix says 5 but only 4 bytes follow;
// with bytes left over, one record of 6 wire bytes is counted and 12 are given.
TEST_F(RdataslabFromWire, WhatItDoesNotLayOut) {
    const bytes a1 = {10, 0, 0, 1}, a2 = {10, 0, 0, 2};
    const bytes big(65535, 7);
    struct kase {
        const char *what;
        dns_rdatatype_t type;
        bytes data;
        unsigned int count;
        omu_result_t result;
    } cases[] = {
        {"out of order", dns_rdatatype_a, wire({a2, a1}), 2, OMU_R_NOTIMPLEMENTED},
        {"repeated", dns_rdatatype_a, wire({a1, a1, a2}), 3, OMU_R_NOTIMPLEMENTED},
        {"two of a singleton", dns_rdatatype_cname, wire({{1, 'a', 0}, {1, 'b', 0}}), 2,
         OMU_R_NOTIMPLEMENTED},
        {"no records", dns_rdatatype_a, {}, 0, OMU_R_FAILURE},
        {"fewer records than counted", dns_rdatatype_a, wire({a1}), 2, OMU_R_RANGE},
        {"bytes left over", dns_rdatatype_a, wire({a1, a2}), 1, OMU_R_RANGE},
        {"a length past the end", dns_rdatatype_a, {0, 5, 10, 0, 0, 1}, 1, OMU_R_RANGE},
        {"half a length", dns_rdatatype_a, {0}, 1, OMU_R_RANGE},
        {"a signature too long to store", dns_rdatatype_rrsig, wire({big}), 1, OMU_R_NOSPACE},
    };
    for (const kase &c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each case, so that the null check after the call proves a refusal handed no
        // memory back; nothing is freed in this loop.
        omu_region_t region{nullptr, 0};
        // An empty vector may return a null data pointer, so the empty case passes the address of
        // a real byte with length 0.
        static const unsigned char none = 0;
        EXPECT_EQ(dns__rdataslab_fromwire(c.data.empty() ? &none : c.data.data(), c.data.size(),
                                          c.count, 1, c.type, mctx, &region, 16),
                  c.result);
        EXPECT_EQ(region.base, nullptr);
    }
    // A record of 65535 bytes is stored whole when it is no signature.
    omu_region_t region;
    const bytes w = wire({big});
    ASSERT_EQ(dns__rdataslab_fromwire(w.data(), w.size(), 1, 1, 65280, mctx, &region, 0),
              OMU_R_SUCCESS);
    // With a reserve of 0 the whole region is compared, from the count to the last data byte.
    EXPECT_EQ(bytes(region.base, region.base + region.length), general(65280, {big}, 0));
    omu_mem_put(mctx, region.base, region.length);
}

}  // namespace
