// A whole zone through the record-data converters: each record read from a
// zone file is rendered into one shared message (names compressed as a
// response would compress them), parsed back out of it, and written as
// text to a new zone file. The driver case is run by the system tests,
// which hand the written zone to independent zone readers.
#include <dns/callbacks.h>
#include <dns/compress.h>
#include <dns/master.h>
#include <dns/name.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <gtest/gtest.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <omu/result.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

namespace {

omu_mem_t *mctx() {
    static omu_mem_t *m = [] {
        omu_mem_t *c = nullptr;
        if (omu_mem_create(0, 0, &c) != OMU_R_SUCCESS) abort();
        dns_result_register();
        return c;
    }();
    return m;
}

std::string hex(const unsigned char *p, unsigned int n) {
    std::string s;
    char h[3];
    for (unsigned int i = 0; i < n; i++) {
        snprintf(h, sizeof(h), "%02x", p[i]);
        s += h;
    }
    return s;
}

// Text of a name, type or class; "?" if the writer fails.
template <typename F>
std::string text_of(F write) {
    char text[DNS_NAME_FORMATSIZE + 64];
    omu_buffer_t b;
    omu_buffer_init(&b, text, sizeof(text) - 1);
    if (write(&b) != OMU_R_SUCCESS) return "?";
    text[b.used] = '\0';
    return text;
}

// Loads a zone and sends every record through wire form and back to text.
// Problems are printed one per line for the caller to judge:
//   FAIL <owner> <type> <step> <result>
//   CHANGED <owner> <type> <loaded hex> <reparsed hex>
// and every record as loaded, before any conversion:
//   RR <owner, lower case> <ttl> <class> <type> <data hex>
struct roundtrip {
    dns_rdatacallbacks_t cb;
    std::string zone;  // the written zone file
    std::vector<std::string> problems;
    std::vector<std::string> loaded;  // the RR lines
    std::vector<std::string> errors;
    unsigned int records = 0;

    // One message of the largest size, shared by all records so that names
    // in later records compress against earlier ones; started afresh when
    // full.
    std::vector<unsigned char> msg = std::vector<unsigned char>(65535);
    omu_buffer_t mbuf;
    dns_compress_t cctx;
    // The compression table refers to the bytes of the names rendered, so
    // owners and data are copied out of the loader (which reuses its
    // buffers once a record is handed over) and kept until the message is
    // started afresh.
    std::deque<dns_fixedname_t> owners;
    std::deque<std::vector<unsigned char>> datas;

    roundtrip() {
        dns_rdatacallbacks_init(&cb);
        cb.add = add;
        cb.add_private = this;
        cb.error = error;
        cb.error_private = this;
        cb.warn = error;
        cb.warn_private = this;
        EXPECT_EQ(dns_compress_init(&cctx, -1, mctx()), OMU_R_SUCCESS);
        restart();
    }
    ~roundtrip() { dns_compress_invalidate(&cctx); }

    void restart() {
        dns_compress_invalidate(&cctx);
        EXPECT_EQ(dns_compress_init(&cctx, -1, mctx()), OMU_R_SUCCESS);
        dns_compress_setmethods(&cctx, DNS_COMPRESS_GLOBAL14);
        // As a zone transfer renders: a pointer only to a suffix of the same
        // case, so the data comes back byte for byte (a case-blind pointer
        // would hand "Mailbox.Example." the case of an earlier "example.").
        dns_compress_setsensitive(&cctx, true);
        omu_buffer_init(&mbuf, msg.data(), static_cast<unsigned int>(msg.size()));
        omu_buffer_add(&mbuf, 12);  // the header is never looked at
        owners.clear();
        datas.clear();
    }

    // Copies of the owner and the data that live as long as the message.
    const dns_name_t *keep(const dns_name_t *owner, dns_rdata_t *rdata, dns_rdata_t *copy) {
        dns_name_t *name = dns_fixedname_initname(&owners.emplace_back());
        EXPECT_EQ(dns_name_copy(owner, name, nullptr), OMU_R_SUCCESS);
        std::vector<unsigned char> &bytes =
            datas.emplace_back(rdata->data, rdata->data + rdata->length);
        omu_region_t r{bytes.data(), static_cast<uint32_t>(bytes.size())};
        dns_rdata_fromregion(copy, rdata->rdclass, rdata->type, &r);
        return name;
    }

    // Appends owner, type, class, TTL, length and data as a response
    // record; returns where the data starts, or 0 (and the failure in
    // *result) with the message as it was.
    unsigned int render(const dns_name_t *owner, dns_rdata_t *rdata, uint32_t ttl,
                        omu_result_t *result) {
        unsigned int start = mbuf.used;
        *result = dns_name_towire(owner, &cctx, &mbuf);
        if (*result == OMU_R_SUCCESS && omu_buffer_availablelength(&mbuf) < 10)
            *result = OMU_R_NOSPACE;
        if (*result != OMU_R_SUCCESS) {
            dns_compress_rollback(&cctx, static_cast<omu_uint16_t>(start));
            mbuf.used = start;
            return 0;
        }
        omu_buffer_putuint16(&mbuf, rdata->type);
        omu_buffer_putuint16(&mbuf, rdata->rdclass);
        omu_buffer_putuint32(&mbuf, ttl);
        unsigned int lenat = mbuf.used;
        omu_buffer_putuint16(&mbuf, 0);
        unsigned int data = mbuf.used;
        *result = dns_rdata_towire(rdata, &cctx, &mbuf);
        if (*result != OMU_R_SUCCESS) {
            dns_compress_rollback(&cctx, static_cast<omu_uint16_t>(start));
            mbuf.used = start;
            return 0;
        }
        unsigned int length = mbuf.used - data;
        msg[lenat] = static_cast<unsigned char>(length >> 8);
        msg[lenat + 1] = static_cast<unsigned char>(length & 0xff);
        return data;
    }

    void one(const dns_name_t *owner, dns_rdata_t *rdata, uint32_t ttl) {
        records++;
        std::string o = text_of([&](omu_buffer_t *b) { return dns_name_totext(owner, false, b); });
        std::string lower = o;
        for (char &ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        loaded.push_back("RR " + lower + " " + std::to_string(ttl) + " " +
                         std::to_string(rdata->rdclass) + " " + std::to_string(rdata->type) + " " +
                         hex(rdata->data, rdata->length));
        std::string t =
            text_of([&](omu_buffer_t *b) { return dns_rdatatype_totext(rdata->type, b); });
        std::string c =
            text_of([&](omu_buffer_t *b) { return dns_rdataclass_totext(rdata->rdclass, b); });
        auto fail = [&](const char *step, omu_result_t r) {
            problems.push_back("FAIL " + o + " " + t + " " + step + " " + omu_result_totext(r));
        };

        omu_result_t r;
        dns_rdata_t copy = DNS_RDATA_INIT;
        unsigned int data = render(keep(owner, rdata, &copy), &copy, ttl, &r);
        if (r == OMU_R_NOSPACE) {
            restart();
            data = render(keep(owner, rdata, &copy), &copy, ttl, &r);
        }
        if (r != OMU_R_SUCCESS) return fail("towire", r);
        unsigned int length = mbuf.used - data;

        // Parsed back as a response is: pointers only where the type
        // allows them, so data compressed where it must not be is caught.
        omu_buffer_t source;
        omu_buffer_init(&source, msg.data(), mbuf.used);
        omu_buffer_add(&source, mbuf.used);
        omu_buffer_forward(&source, data);
        omu_buffer_setactive(&source, length);
        dns_decompress_t dctx;
        dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_STRICT);
        std::vector<unsigned char> back(65535);
        omu_buffer_t target;
        omu_buffer_init(&target, back.data(), static_cast<unsigned int>(back.size()));
        dns_rdata_t parsed = DNS_RDATA_INIT;
        r = dns_rdata_fromwire(&parsed, rdata->rdclass, rdata->type, &source, &dctx, 0, &target);
        dns_decompress_invalidate(&dctx);
        if (r != OMU_R_SUCCESS) return fail("fromwire", r);
        if (parsed.length != rdata->length ||
            memcmp(parsed.data, rdata->data, rdata->length) != 0) {
            problems.push_back("CHANGED " + o + " " + t + " " + hex(rdata->data, rdata->length) +
                               " " + hex(parsed.data, parsed.length));
        }

        std::vector<char> text(70000);
        omu_buffer_t tb;
        omu_buffer_init(&tb, text.data(), static_cast<unsigned int>(text.size()) - 1);
        r = dns_rdata_totext(&parsed, nullptr, &tb);
        if (r != OMU_R_SUCCESS) return fail("totext", r);
        zone += o + " " + std::to_string(ttl) + " " + c + " " + t + " " +
                std::string(text.data(), tb.used) + "\n";
    }

    static omu_result_t add(void *arg, dns_name_t *owner, dns_rdataset_t *rds) {
        roundtrip *rt = static_cast<roundtrip *>(arg);
        for (omu_result_t r = dns_rdataset_first(rds); r == OMU_R_SUCCESS;
             r = dns_rdataset_next(rds)) {
            dns_rdata_t rdata = DNS_RDATA_INIT;
            dns_rdataset_current(rds, &rdata);
            rt->one(owner, &rdata, rds->ttl);
        }
        return OMU_R_SUCCESS;
    }
    __attribute__((format(printf, 2, 3))) static void error(dns_rdatacallbacks_t *cb,
                                                            const char *fmt, ...) {
        char buf[4096];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof(buf), fmt, ap);
        va_end(ap);
        static_cast<roundtrip *>(cb->error_private)->errors.push_back(buf);
    }
};

omu_result_t set_name(dns_name_t *name, const char *text) {
    omu_buffer_t b;
    omu_buffer_init(&b, const_cast<char *>(text), static_cast<unsigned int>(strlen(text)));
    omu_buffer_add(&b, static_cast<unsigned int>(strlen(text)));
    return dns_name_fromtext(name, &b, dns_rootname, 0, nullptr);
}

// Reads TARN_ZONE_ROUNDTRIP_IN (a zone of origin TARN_ZONE_ROUNDTRIP_ORIGIN,
// class IN) and writes TARN_ZONE_ROUNDTRIP_OUT; prints "RESULT <load
// result>", "RECORDS <n>", the records loaded and the problems found.
// The load skips the zone checks: they refuse the obsolete MD and MF types,
// whose data this driver exists to convert as much as any other's.
TEST(ZoneRoundtripDriver, Convert) {
    const char *in = getenv("TARN_ZONE_ROUNDTRIP_IN");
    const char *out = getenv("TARN_ZONE_ROUNDTRIP_OUT");
    if (in == nullptr || out == nullptr) GTEST_SKIP() << "set TARN_ZONE_ROUNDTRIP_IN/_OUT";
    const char *origin = getenv("TARN_ZONE_ROUNDTRIP_ORIGIN");
    if (origin == nullptr) origin = ".";
    dns_fixedname_t ftop;
    dns_name_t *top = dns_fixedname_initname(&ftop);
    ASSERT_EQ(set_name(top, origin), OMU_R_SUCCESS) << origin;

    roundtrip rt;
    omu_result_t r = dns_master_loadfile(in, top, top, 1, 0, &rt.cb, mctx());
    printf("RESULT %s\nRECORDS %u\n", omu_result_totext(r), rt.records);
    for (const std::string &l : rt.loaded) printf("%s\n", l.c_str());
    for (const std::string &p : rt.problems) printf("%s\n", p.c_str());
    for (const std::string &e : rt.errors) printf("ERROR %s\n", e.c_str());
    std::ofstream(out) << "$ORIGIN " << origin << "\n" << rt.zone;
}

}  // namespace
