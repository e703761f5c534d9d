// The slab of a one-record set laid out directly (the bulk load's short
// cut) is byte for byte the one the general builder makes of the same set,
// for every kind of record the layout treats apart, and refuses what the
// general builder refuses.
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdataslab.h>
#include <dns/rdatatype.h>
#include <gtest/gtest.h>
#include <omu/mem.h>

#include <cstring>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

struct onecase {
    const char *what;
    dns_rdatatype_t type;
    size_t length;
    bool offline;
};

class RdataslabFromRdata : public ::testing::Test {
   protected:
    void SetUp() override { ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS); }
    void TearDown() override { omu_mem_detach(&mctx); }

    // The record of `c`: bytes that differ from one place to the next.
    static bytes data(const onecase &c) {
        bytes b(c.length);
        for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<unsigned char>(i * 7 + 3);
        return b;
    }

    omu_mem_t *mctx = nullptr;
};

TEST_F(RdataslabFromRdata, SameBytesAsTheGeneralBuilder) {
    const onecase cases[] = {
        {"address", dns_rdatatype_a, 4, false},
        {"empty data", 65280, 0, false},
        {"text", dns_rdatatype_txt, 40, false},
        {"signature", dns_rdatatype_rrsig, 30, false},
        {"offline signature", dns_rdatatype_rrsig, 30, true},
        {"largest plain record", 65280, 65535, false},
        {"largest signature", dns_rdatatype_rrsig, 65534, true},
    };
    for (unsigned int reserve : {0u, 7u, 96u}) {
        for (const onecase &c : cases) {
            SCOPED_TRACE(c.what);
            bytes b = data(c);
            static unsigned char none;
            omu_region_t r{b.empty() ? &none : b.data(), static_cast<unsigned int>(b.size())};
            dns_rdata_t rdata;
            dns_rdata_init(&rdata);
            dns_rdata_fromregion(&rdata, 1, c.type, &r);
            if (c.offline) rdata.flags = DNS_RDATAFLAG_OFFLINE;

            dns_rdatalist_t list;
            dns_rdatalist_init(&list);
            list.rdclass = 1;
            list.type = c.type;
            OMU_LIST_APPEND(list.rdata, &rdata, link);
            dns_rdataset_t rds;
            dns_rdataset_init(&rds);
            ASSERT_EQ(dns_rdatalist_tordataset(&list, &rds), OMU_R_SUCCESS);
            omu_region_t general;
            ASSERT_EQ(dns_rdataslab_fromrdataset(&rds, mctx, &general, reserve), OMU_R_SUCCESS);
            dns_rdataset_disassociate(&rds);
            OMU_LIST_UNLINK(list.rdata, &rdata, link);

            omu_region_t direct;
            ASSERT_EQ(dns__rdataslab_fromrdata(&rdata, mctx, &direct, reserve), OMU_R_SUCCESS);
            ASSERT_EQ(direct.length, general.length);
            EXPECT_EQ(memcmp(direct.base + reserve, general.base + reserve,
                             general.length - reserve),
                      0);
            EXPECT_EQ(dns_rdataslab_size(direct.base, reserve), direct.length);
            omu_mem_put(mctx, general.base, general.length);
            omu_mem_put(mctx, direct.base, direct.length);
        }
    }
}

// A signature fills its 16-bit length field one byte sooner (the flag
// byte): one of 65535 bytes cannot be stored, by either builder.
TEST_F(RdataslabFromRdata, RecordsThatCannotBeStored) {
    bytes b(65535, 0x5a);
    omu_region_t r{b.data(), static_cast<unsigned int>(b.size())};
    dns_rdata_t rdata;
    dns_rdata_init(&rdata);
    dns_rdata_fromregion(&rdata, 1, dns_rdatatype_rrsig, &r);
    omu_region_t out;
    EXPECT_EQ(dns__rdataslab_fromrdata(&rdata, mctx, &out, 0), OMU_R_NOSPACE);

    dns_rdatalist_t list;
    dns_rdatalist_init(&list);
    list.rdclass = 1;
    list.type = dns_rdatatype_rrsig;
    OMU_LIST_APPEND(list.rdata, &rdata, link);
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    ASSERT_EQ(dns_rdatalist_tordataset(&list, &rds), OMU_R_SUCCESS);
    EXPECT_EQ(dns_rdataslab_fromrdataset(&rds, mctx, &out, 0), OMU_R_NOSPACE);
    dns_rdataset_disassociate(&rds);
}

}  // namespace
