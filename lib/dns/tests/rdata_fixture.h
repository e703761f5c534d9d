// Shared fixture of the record-data tests: hexadecimal helpers, names
// parsed from text, a lexer set up as the zone-file reader sets up its own,
// callbacks that keep the lines the text reader reports, and the text, wire
// and rendering conversions of one record's data.
#pragma once

#include <dns/callbacks.h>
#include <dns/compress.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/result.h>
#include <gtest/gtest.h>
#include <omu/buffer.h>
#include <omu/lex.h>
#include <omu/mem.h>
#include <omu/result.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace rdata_fixture {

using bytes = std::vector<unsigned char>;

// Hexadecimal digits to bytes; anything that is not a digit (spaces for
// readability) is skipped.
inline bytes unhex(const std::string &hex) {
    bytes out;
    int hi = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<unsigned char>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

inline std::string tohex(const unsigned char *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
inline std::string tohex(const bytes &b) {
    return tohex(b.data(), b.size());
}

// A result's text, so that a failed comparison names both results.
inline std::string rt(omu_result_t r) {
    return omu_result_totext(r);
}

inline int sign(int v) {
    return (v > 0) - (v < 0);
}

// A name parsed from text (absolute), kept in its own storage.
struct Name {
    dns_fixedname_t fixed;
    dns_name_t *name;
    explicit Name(const char *text) {
        name = dns_fixedname_initname(&fixed);
        omu_buffer_t b;
        omu_buffer_init(&b, const_cast<char *>(text), static_cast<unsigned int>(strlen(text)));
        omu_buffer_add(&b, static_cast<unsigned int>(strlen(text)));
        EXPECT_EQ(dns_name_fromtext(name, &b, dns_rootname, 0, nullptr), OMU_R_SUCCESS) << text;
    }
};

// A record over `data`, which it points into (no copy).
inline dns_rdata_t make(dns_rdataclass_t cls, dns_rdatatype_t type, bytes &data) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    omu_region_t r{data.data(), static_cast<uint32_t>(data.size())};
    dns_rdata_fromregion(&rdata, cls, type, &r);
    return rdata;
}

// A digest callback: each piece, in hex, appended to the
// std::vector<std::string> at `arg`.
inline omu_result_t collect_hex(void *arg, omu_region_t *r) {
    static_cast<std::vector<std::string> *>(arg)->push_back(tohex(r->base, r->length));
    return OMU_R_SUCCESS;
}

// Sets up `lex` as the zone-file reader does: parentheses and quotes are
// special, ';' starts a comment.
inline void zone_lexer_setup(omu_lex_t *lex) {
    omu_lexspecials_t specials;
    memset(specials, 0, sizeof(specials));
    specials[static_cast<unsigned char>('(')] = 1;
    specials[static_cast<unsigned char>(')')] = 1;
    specials[static_cast<unsigned char>('"')] = 1;
    omu_lex_setspecials(lex, specials);
    omu_lex_setcomments(lex, OMU_LEXCOMMENTS_SEMICOLON);
}

// A new lexer set up as above; null when it cannot be made.
inline omu_lex_t *zone_lexer(omu_mem_t *mctx, size_t max_token) {
    omu_lex_t *lex = nullptr;
    EXPECT_EQ(omu_lex_create(mctx, max_token, &lex), OMU_R_SUCCESS);
    if (lex != nullptr) zone_lexer_setup(lex);
    return lex;
}

// Collects the lines the text reader reports, errors and warnings apart.
struct Reports {
    dns_rdatacallbacks_t callbacks;
    std::vector<std::string> errors, warnings;

    static void record(std::vector<std::string> *into, const char *fmt, va_list ap) {
        char line[4096];
        vsnprintf(line, sizeof(line), fmt, ap);
        into->push_back(line);
    }
    static void error(dns_rdatacallbacks_t *cb, const char *fmt, ...)
        __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        record(&static_cast<Reports *>(cb->error_private)->errors, fmt, ap);
        va_end(ap);
    }
    static void warn(dns_rdatacallbacks_t *cb, const char *fmt, ...)
        __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        record(&static_cast<Reports *>(cb->warn_private)->warnings, fmt, ap);
        va_end(ap);
    }
    Reports() {
        dns_rdatacallbacks_init(&callbacks);
        callbacks.error = error;
        callbacks.warn = warn;
        callbacks.error_private = this;
        callbacks.warn_private = this;
    }
    // The callbacks point at this object.
    Reports(const Reports &) = delete;
    Reports &operator=(const Reports &) = delete;
};

// What a text conversion checks beyond its result.
enum TextChecks : unsigned int {
    CHECK_LENGTH = 1,    // on success the record covers all the target holds
    CHECK_RESTORED = 2,  // on failure the target is left empty
};

// The record-type fixture: a memory context the conversions use, one for
// structures' copies only (so its use is exact), a zone-file lexer and the
// reports of the text reader. Both contexts must be empty at the end.
class Fixture : public ::testing::Test, public Reports {
   protected:
    // `lex_max_token`: the lexer's token size; `struct_mctx`: whether the
    // second context is made; `text_checks`: a set of TextChecks.
    explicit Fixture(size_t lex_max_token = 64, bool struct_mctx = true,
                     unsigned int text_checks = 0)
        : lex_max_token_(lex_max_token), struct_mctx_(struct_mctx), text_checks_(text_checks) {}

    omu_mem_t *mctx = nullptr;
    omu_mem_t *smctx = nullptr;
    omu_lex_t *lex = nullptr;

    void SetUp() override {
        dns_result_register();
        ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
        if (struct_mctx_) {
            ASSERT_EQ(omu_mem_create(0, 0, &smctx), OMU_R_SUCCESS);
        }
        lex = zone_lexer(mctx, lex_max_token_);
        ASSERT_NE(lex, nullptr);
    }
    void TearDown() override {
        if (lex != nullptr) omu_lex_destroy(&lex);
        EXPECT_EQ(omu_mem_inuse(mctx), 0u) << "leak";
        if (smctx != nullptr) {
            EXPECT_EQ(omu_mem_inuse(smctx), 0u) << "leak";
            omu_mem_destroy(&smctx);
        }
        omu_mem_destroy(&mctx);
    }

    // Converts one record's text with lexer `l` and context `m`; the wire
    // form lands in *wire. `checks` is a set of TextChecks.
    static omu_result_t fromtext_with(omu_lex_t *l, omu_mem_t *m, dns_rdatacallbacks_t *cb,
                                      dns_rdataclass_t cls, dns_rdatatype_t type,
                                      const std::string &text, bytes *wire,
                                      const char *origin = nullptr, unsigned int options = 0,
                                      unsigned int checks = 0) {
        std::string line = text + "\n";
        omu_buffer_t source;
        omu_buffer_init(&source, line.data(), static_cast<unsigned int>(line.size()));
        omu_buffer_add(&source, static_cast<unsigned int>(line.size()));
        EXPECT_EQ(omu_lex_openbuffer(l, &source), OMU_R_SUCCESS);
        std::vector<unsigned char> out(70000);
        omu_buffer_t target;
        omu_buffer_init(&target, out.data(), static_cast<unsigned int>(out.size()));
        dns_rdata_t rdata = DNS_RDATA_INIT;
        std::unique_ptr<Name> o;
        if (origin != nullptr) o = std::make_unique<Name>(origin);
        omu_result_t r = dns_rdata_fromtext(&rdata, cls, type, l, o ? o->name : nullptr, options, m,
                                            &target, cb);
        (void)omu_lex_close(l);
        if (r == OMU_R_SUCCESS) {
            if ((checks & CHECK_LENGTH) != 0) {
                EXPECT_EQ(rdata.length, target.used);
            }
            wire->assign(out.data(), out.data() + target.used);
        } else if ((checks & CHECK_RESTORED) != 0) {
            EXPECT_EQ(target.used, 0u) << "target restored on failure";
        }
        return r;
    }
    // The same with the fixture's lexer, context and (unless told not to)
    // callbacks.
    omu_result_t fromtext(dns_rdataclass_t cls, dns_rdatatype_t type, const std::string &text,
                          bytes *wire, const char *origin = nullptr, unsigned int options = 0,
                          bool withcallbacks = true) {
        return fromtext_with(lex, mctx, withcallbacks ? &callbacks : nullptr, cls, type, text, wire,
                             origin, options, text_checks_);
    }

    // The record's text, relative to `origin` when one is given; with
    // `flags` in the formatted style. A failure is a test failure unless
    // `res` takes the result.
    static std::string totext(dns_rdataclass_t cls, dns_rdatatype_t type, const bytes &wire,
                              const char *origin = nullptr, unsigned int flags = 0,
                              unsigned int width = 60, const char *linebreak = " ",
                              omu_result_t *res = nullptr) {
        bytes copy = wire;
        dns_rdata_t rdata = make(cls, type, copy);
        std::vector<char> out(200000);
        omu_buffer_t target;
        omu_buffer_init(&target, out.data(), static_cast<unsigned int>(out.size()));
        std::unique_ptr<Name> o;
        if (origin != nullptr) o = std::make_unique<Name>(origin);
        omu_result_t result = flags == 0 ? dns_rdata_totext(&rdata, o ? o->name : nullptr, &target)
                                         : dns_rdata_tofmttext(&rdata, o ? o->name : nullptr, flags,
                                                               width, linebreak, &target);
        if (res != nullptr)
            *res = result;
        else
            EXPECT_EQ(result, OMU_R_SUCCESS);
        return std::string(out.data(), target.used);
    }

    // Reads `message` from `offset` to its end as one record's data; the
    // target must be left empty on failure.
    static omu_result_t fromwire(dns_rdataclass_t cls, dns_rdatatype_t type, bytes message,
                                 unsigned int offset, dns_decompresstype_t kind, bytes *wire,
                                 unsigned int options = 0) {
        omu_buffer_t source;
        omu_buffer_init(&source, message.data(), static_cast<unsigned int>(message.size()));
        omu_buffer_add(&source, static_cast<unsigned int>(message.size()));
        omu_buffer_forward(&source, offset);
        omu_buffer_setactive(&source, static_cast<unsigned int>(message.size()) - offset);
        dns_decompress_t dctx;
        dns_decompress_init(&dctx, -1, kind);
        std::vector<unsigned char> out(70000);
        omu_buffer_t target;
        omu_buffer_init(&target, out.data(), static_cast<unsigned int>(out.size()));
        dns_rdata_t rdata = DNS_RDATA_INIT;
        omu_result_t r = dns_rdata_fromwire(&rdata, cls, type, &source, &dctx, options, &target);
        dns_decompress_invalidate(&dctx);
        if (r == OMU_R_SUCCESS)
            wire->assign(out.data(), out.data() + target.used);
        else
            EXPECT_EQ(target.used, 0u) << "target restored on failure";
        return r;
    }
    // `data` alone as a strictly decompressed record's data.
    static omu_result_t fromwire(dns_rdataclass_t cls, dns_rdatatype_t type, const bytes &data,
                                 bytes *wire = nullptr) {
        bytes scratch;
        return fromwire(cls, type, data, 0, DNS_DECOMPRESS_STRICT, wire ? wire : &scratch);
    }

    // Renders the record after the owner `owner` written at offset 12 of a
    // message with global compression allowed; the record's bytes land in
    // *out. The first step that fails gives the result.
    omu_result_t render(dns_rdataclass_t cls, dns_rdatatype_t type, bytes data, const char *owner,
                        bytes *out) {
        dns_rdata_t rdata = make(cls, type, data);
        dns_compress_t cctx;
        omu_result_t r = dns_compress_init(&cctx, -1, mctx);
        if (r != OMU_R_SUCCESS) return r;
        dns_compress_setmethods(&cctx, DNS_COMPRESS_GLOBAL14);
        std::vector<unsigned char> buf(70000);
        omu_buffer_t msg;
        omu_buffer_init(&msg, buf.data(), static_cast<unsigned int>(buf.size()));
        omu_buffer_add(&msg, 12);  // a message header
        Name o(owner);
        r = dns_name_towire(o.name, &cctx, &msg);
        unsigned int start = msg.used;
        if (r == OMU_R_SUCCESS) r = dns_rdata_towire(&rdata, &cctx, &msg);
        dns_compress_invalidate(&cctx);
        if (r == OMU_R_SUCCESS) out->assign(buf.data() + start, buf.data() + msg.used);
        return r;
    }

   private:
    size_t lex_max_token_;
    bool struct_mctx_;
    unsigned int text_checks_;
};

}  // namespace rdata_fixture
