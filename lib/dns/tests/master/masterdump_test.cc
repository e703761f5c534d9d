// Master-file output: the styles' columns and flags, the indentation rule,
// negative-cache entries, question entries, the rendering context's retry
// rule, hostile names that must read back unchanged, and the dumper over a
// small database of its own: node and rdataset order, $ORIGIN and $TTL
// lines, cache dumps, raw dumps, the temporary-file replacement of the
// target and its failures, and incremental dumps on a task.
// The zone-file reader's header still defines the format type without the
// guard the database header uses; read it first and mark it defined.
#include <dns/master.h>
#ifndef DNS_MASTERFORMAT_DEFINED
#define DNS_MASTERFORMAT_DEFINED
#endif

#include <dns/callbacks.h>
#include <dns/masterdump.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <gtest/gtest.h>
#include <omu/buffer.h>
#include <omu/error.h>
#include <omu/lex.h>
#include <omu/mem.h>

#include <cstdarg>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "master/masterdump_p.h"

namespace {

using bytes = std::vector<unsigned char>;

// Two digits a byte, high half first, so 0x07 0xff gives "07ff". The fixed width keeps equal text
// and equal bytes the same thing, which Loaded::key relies on.
std::string hex(const unsigned char *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Wire form of a name given as a list of raw labels (any bytes).
bytes wirename(const std::vector<std::string> &labels) {
    // Each label becomes one length byte and its raw bytes, and a zero byte for the root closes
    // the name: {"m", "example"} gives 1 'm' 7 'example' 0, eleven bytes. Nothing is escaped or
    // checked, so labels must stay within the 63 bytes DNS allows.
    bytes out;
    for (const auto &l : labels) {
        out.push_back(static_cast<unsigned char>(l.size()));
        out.insert(out.end(), l.begin(), l.end());
    }
    out.push_back(0);
    return out;
}

// A name over its own wire bytes.
struct Name {
    // The name refers to wire and offsets of the same object, so both must stay in place while the
    // name is in use. A Name that was moved or copied would still refer to the old object's
    // members.
    bytes wire;
    unsigned char offsets[128];
    dns_name_t name;
    explicit Name(bytes w) : wire(std::move(w)) {
        dns_name_init(&name, offsets);
        omu_region_t r{wire.data(), static_cast<unsigned int>(wire.size())};
        dns_name_fromregion(&name, &r);
    }
    // Parses into a fixed name on the stack first, then copies the wire bytes into the member,
    // because the fixed name ends with this constructor.
    explicit Name(const std::string &text) {
        dns_fixedname_t fn;
        dns_name_t *n = dns_fixedname_initname(&fn);
        omu_buffer_t source;
        omu__buffer_init(&source, const_cast<char *>(text.data()),
                         static_cast<unsigned int>(text.size()));
        // Initialising the buffer only sets its memory and size; this call marks the text as
        // present. Without it the parser would see empty input.
        omu__buffer_add(&source, static_cast<unsigned int>(text.size()));
        EXPECT_EQ(dns_name_fromtext(n, &source, dns_rootname, 0, nullptr), OMU_R_SUCCESS);
        wire.assign(n->ndata, n->ndata + n->length);
        dns_name_init(&name, offsets);
        omu_region_t r{wire.data(), static_cast<unsigned int>(wire.size())};
        dns_name_fromregion(&name, &r);
    }
};

// An rdataset over records that own their bytes.
struct Set {
    // Three layers that point at each other: rdataset reads list, list links the elements of
    // rdata, and each element refers to bytes in data. The constructor sizes both vectors once and
    // nothing grows them later, since a reallocation would break the links. data is declared
    // before rdata because rdata's size is taken from it.
    dns_rdatalist_t list;
    std::vector<bytes> data;
    std::vector<dns_rdata_t> rdata;
    dns_rdataset_t rdataset;
    Set(dns_rdatatype_t type, std::vector<bytes> records, dns_ttl_t ttl,
        dns_rdataclass_t rdclass = 1, dns_rdatatype_t covers = 0)
        : data(std::move(records)), rdata(data.size()) {
        dns_rdatalist_init(&list);
        list.rdclass = rdclass;
        list.type = type;
        list.covers = covers;
        list.ttl = ttl;
        for (size_t i = 0; i < data.size(); i++) {
            dns_rdata_init(&rdata[i]);
            omu_region_t r{data[i].data(), static_cast<unsigned int>(data[i].size())};
            dns_rdata_fromregion(&rdata[i], rdclass, type, &r);
            // Appending keeps the order in which the caller gave the records, and the tests that
            // expect several lines depend on that order.
            OMU_LIST_APPEND(list.rdata, &rdata[i], link);
        }
        dns_rdataset_init(&rdataset);
        EXPECT_EQ(dns_rdatalist_tordataset(&list, &rdataset), OMU_R_SUCCESS);
    }
    // Runs before the members are destroyed, so the rdataset lets go of the list while the list
    // still exists. The check covers a conversion that failed in the constructor or a test that
    // has already disassociated the set.
    ~Set() {
        if (dns_rdataset_isassociated(&rdataset)) dns_rdataset_disassociate(&rdataset);
    }
    // A copy would have its list and rdataset pointing into the source object, so copying is ruled
    // out.
    Set(const Set &) = delete;
    Set &operator=(const Set &) = delete;
};

// Collects what the unexpected-error hook reports.
std::vector<std::string> unexpected_reports;
// Formats at once, because the argument list is valid only during the call. Text beyond 511
// characters is cut.
void collect_unexpected(const char *, int, const char *format, va_list args) {
    char text[512];
    vsnprintf(text, sizeof(text), format, args);
    unexpected_reports.emplace_back(text);
}

// Gives each test its own memory context and lexer, and turns anything still allocated at the end
// into a failure. rd() makes wire data from text; the two render() overloads go the other way, one
// with a context the test keeps and one with just a style.
class MasterText : public ::testing::Test {
   protected:
    omu_mem_t *mctx = nullptr;
    omu_lex_t *lex = nullptr;

    void SetUp() override {
        dns_result_register();
        ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
        ASSERT_EQ(omu_lex_create(mctx, 64, &lex), OMU_R_SUCCESS);
        omu_lexspecials_t specials;
        memset(specials, 0, sizeof(specials));
        // The table is indexed by character. Parentheses and the double quote become special and a
        // semicolon starts a comment, so rd() splits its text much as zone-file text is split.
        specials[static_cast<unsigned char>('(')] = 1;
        specials[static_cast<unsigned char>(')')] = 1;
        specials[static_cast<unsigned char>('"')] = 1;
        omu_lex_setspecials(lex, specials);
        omu_lex_setcomments(lex, OMU_LEXCOMMENTS_SEMICOLON);
        // The list is global and outlives a test, so it is emptied before the hook is installed;
        // MultiLineBreakAndItsLimit counts its entries exactly.
        unexpected_reports.clear();
        omu_error_setunexpected(collect_unexpected);
    }
    void TearDown() override {
        omu_error_setunexpected(nullptr);
        // The lexer was allocated from mctx, so it has to go before the in-use count is compared
        // with zero.
        omu_lex_destroy(&lex);
        EXPECT_EQ(omu_mem_inuse(mctx), 0u) << "leak";
        omu_mem_destroy(&mctx);
    }

    // The wire form of one record's data text (absolute names).
    bytes rd(dns_rdatatype_t type, const std::string &text, dns_rdataclass_t cls = 1) {
        // The newline ends the record for the lexer. The line is a local copy, and the lexer reads
        // from it until the source is closed below.
        std::string line = text + "\n";
        omu_buffer_t source;
        omu__buffer_init(&source, line.data(), static_cast<unsigned int>(line.size()));
        omu__buffer_add(&source, static_cast<unsigned int>(line.size()));
        EXPECT_EQ(omu_lex_openbuffer(lex, &source), OMU_R_SUCCESS);
        unsigned char out[4096];
        omu_buffer_t target;
        omu__buffer_init(&target, out, sizeof(out));
        dns_rdata_t rdata = DNS_RDATA_INIT;
        EXPECT_EQ(
            dns_rdata_fromtext(&rdata, cls, type, lex, dns_rootname, 0, mctx, &target, nullptr),
            OMU_R_SUCCESS)
            << text;
        (void)omu_lex_close(lex);
        // Copies only the part that was filled, since out ends with this call.
        return bytes(out, out + target.used);
    }

    // Renders with a context kept across calls (as a dump does).
    std::string render(dns_rdataset_t *rds, const dns_name_t *owner, dns_totext_ctx_t *ctx,
                       omu_result_t expect = OMU_R_SUCCESS, size_t size = 8192) {
        std::vector<char> out(size);
        omu_buffer_t target;
        omu__buffer_init(&target, out.data(), static_cast<unsigned int>(out.size()));
        // The text written so far is returned even when a failure is expected; the retry and
        // negative-cache tests examine such partial output. The size parameter sets the exact room
        // the renderer gets.
        EXPECT_EQ(dns__master_rdatasettext(rds, owner, ctx, omu_boolean_false, &target), expect);
        return std::string(out.data(), target.used);
    }

    // Takes no context, so nothing about an earlier TTL or class carries over between calls. Tests
    // of omission across rdatasets need the other overload.
    std::string render(dns_rdataset_t *rds, const dns_name_t *owner,
                       const dns_master_style_t *style) {
        char out[8192];
        omu_buffer_t target;
        omu__buffer_init(&target, out, sizeof(out));
        EXPECT_EQ(dns_master_rdatasettotext(owner, rds, style, &target), OMU_R_SUCCESS);
        return std::string(out, target.used);
    }
};

// In order: flags, the TTL, class, type and data columns, the line length and the tab width. The
// columns are those of the debug style. Tests copy this and change only the flags, so any
// difference in output comes from the flags.
const dns_master_style_t plain = {0, 24, 32, 40, 48, 80, 8};

TEST_F(MasterText, DebugStyleColumns) {
    Name owner("abc.com.");  // eight characters: ends at column 8
    Set a(dns_rdatatype_a, {rd(1, "192.0.2.1")}, 300);
    // The owner ends at column 8 and two tabs reach 24. The TTL ends at 27, one tab reaches 32;
    // the class ends at 34, one tab reaches 40; the type ends at 41, one tab reaches 48.
    EXPECT_EQ(render(&a.rdataset, &owner.name, &dns_master_style_debug),
              "abc.com.\t\t300\tIN\tA\t192.0.2.1\n");

    // A field that reaches its column gets exactly one space; one that
    // passes it goes on to the next tab stop when that is nearer.
    Name reach("abcdefghijklmnopqrstuvw.");        // 24 characters
    Name pass("abcdefghijklmnopqrstuvwxyz0123.");  // 31 characters
    // The owner ends exactly on the TTL column, so one space puts the TTL at 25. It ends at 28,
    // and a tab still brings the class to column 32.
    EXPECT_EQ(render(&a.rdataset, &reach.name, &dns_master_style_debug),
              "abcdefghijklmnopqrstuvw. 300\tIN\tA\t192.0.2.1\n");
    // The owner ends at 31 and the next tab stop is 32, so the separator is a tab. The TTL then
    // ends at 35, past the class column, and gets one space; the class ends at 38 and a tab is
    // back in line at column 40.
    EXPECT_EQ(render(&a.rdataset, &pass.name, &dns_master_style_debug),
              "abcdefghijklmnopqrstuvwxyz0123.\t300 IN\tA\t192.0.2.1\n");
    // Without an owner the line starts with the indentation.
    EXPECT_EQ(render(&a.rdataset, nullptr, &dns_master_style_debug),
              "\t\t\t300\tIN\tA\t192.0.2.1\n");
}

// The rule behind the columns: tabs as far as whole tab stops go, then spaces. From 10 to 27 with
// tabs of 8, two tabs reach 24 and three spaces reach 27. When the start is at or past the target,
// the target becomes the next column, so 30 to 24 gives one space and ends at 31.
TEST_F(MasterText, IndentationRule) {
    struct {
        unsigned from, to, tab;
        std::string expect;
        // The column the call must leave in its in-out argument, which the next field of a line
        // starts from.
        unsigned reached;
    } cases[] = {
        {0, 24, 8, "\t\t\t", 24},   {8, 24, 8, "\t\t", 24}, {10, 24, 8, "\t\t", 24},
        {10, 27, 8, "\t\t   ", 27}, {24, 24, 8, " ", 25},   {30, 24, 8, " ", 31},
        {31, 32, 8, "\t", 32},      {3, 5, 8, "  ", 5},     {0, 5, 2, "\t\t ", 5},
    };
    for (const auto &c : cases) {
        char out[64];
        omu_buffer_t b;
        omu__buffer_init(&b, out, sizeof(out));
        unsigned col = c.from;
        EXPECT_EQ(dns__master_indent(&col, c.to, c.tab, &b), OMU_R_SUCCESS);
        EXPECT_EQ(std::string(out, b.used), c.expect) << c.from << "->" << c.to;
        EXPECT_EQ(col, c.reached);
        // One byte short: no space, column unchanged.
        omu__buffer_init(&b, out, static_cast<unsigned int>(c.expect.size() - 1));
        // The successful call has moved col to the reached column, so the start is set again
        // before the short buffer is tried.
        col = c.from;
        EXPECT_EQ(dns__master_indent(&col, c.to, c.tab, &b), OMU_R_NOSPACE);
        EXPECT_EQ(col, c.from);
    }
}

// Each block sets one combination of flags. Where omission depends on what was written before, the
// block starts a new context and passes it to several calls, so the order of the render calls is
// part of the expectation.
TEST_F(MasterText, OwnerTtlAndClassOmission) {
    Name owner("www.example.");
    Set two(dns_rdatatype_a, {rd(1, "192.0.2.1"), rd(1, "192.0.2.2")}, 300);
    Set same_ttl(dns_rdatatype_aaaa, {rd(28, "2001:db8::1")}, 300);
    Set other_ttl(dns_rdatatype_txt, {rd(16, "\"x\"")}, 60);

    // Omit owner: only the first record of the rdataset has it.
    dns_master_style_t s = plain;
    s.flags = DNS_MASTERSTYLE_OMITOWNER;
    EXPECT_EQ(render(&two.rdataset, &owner.name, &s),
              "www.example.\t\t300\tIN\tA\t192.0.2.1\n"
              "\t\t\t300\tIN\tA\t192.0.2.2\n");

    // Omit TTL without $TTL lines: only the first of consecutive equal
    // TTLs is written, across rdatasets of one context too.
    s.flags = DNS_MASTERSTYLE_OMITTTL;
    dns_totext_ctx_t ctx;
    ASSERT_EQ(dns__totext_ctx_init(&s, &ctx), OMU_R_SUCCESS);
    EXPECT_EQ(render(&two.rdataset, &owner.name, &ctx),
              "www.example.\t\t300\tIN\tA\t192.0.2.1\n"
              "www.example.\t\t\tIN\tA\t192.0.2.2\n");
    // A different rdataset with the same TTL of 300 still leaves the field empty, because the
    // context remembers the TTL written by the call above.
    EXPECT_EQ(render(&same_ttl.rdataset, &owner.name, &ctx),
              "www.example.\t\t\tIN\tAAAA\t2001:db8::1\n");
    // 60 differs from the remembered 300, so the TTL is written again.
    EXPECT_EQ(render(&other_ttl.rdataset, &owner.name, &ctx),
              "www.example.\t\t60\tIN\tTXT\t\"x\"\n");

    // With $TTL lines a written TTL is never remembered: only the
    // directive sets the current TTL.
    s.flags = DNS_MASTERSTYLE_OMITTTL | DNS_MASTERSTYLE_TTLDIRECTIVE;
    // Initialising again drops the TTL remembered from the previous block; otherwise the first
    // line here might lack its TTL.
    ASSERT_EQ(dns__totext_ctx_init(&s, &ctx), OMU_R_SUCCESS);
    EXPECT_EQ(render(&two.rdataset, &owner.name, &ctx),
              "www.example.\t\t300\tIN\tA\t192.0.2.1\n"
              "www.example.\t\t300\tIN\tA\t192.0.2.2\n");
    // Sets by hand what a $TTL 300 line would have set. The next rdataset has the same TTL and so
    // leaves the field empty.
    ctx.current_ttl = 300;
    ctx.current_ttl_valid = omu_boolean_true;
    EXPECT_EQ(render(&same_ttl.rdataset, &owner.name, &ctx),
              "www.example.\t\t\tIN\tAAAA\t2001:db8::1\n");

    // Omit class: every record of the first rdataset, none after it.
    s.flags = DNS_MASTERSTYLE_OMITCLASS;
    ASSERT_EQ(dns__totext_ctx_init(&s, &ctx), OMU_R_SUCCESS);
    EXPECT_EQ(render(&two.rdataset, &owner.name, &ctx),
              "www.example.\t\t300\tIN\tA\t192.0.2.1\n"
              "www.example.\t\t300\tIN\tA\t192.0.2.2\n");
    // The class is left out but its column still counts: after the TTL ends at 27, one tab reaches
    // 32 and a second reaches the type column at 40.
    EXPECT_EQ(render(&same_ttl.rdataset, &owner.name, &ctx),
              "www.example.\t\t300\t\tAAAA\t2001:db8::1\n");

    // Never TTL, never class.
    s.flags = DNS_MASTERSTYLE_NOTTL | DNS_MASTERSTYLE_NOCLASS;
    // The owner ends at 12, and four tabs pass 16, 24 and 32 to reach the type at 40 with both
    // fields empty.
    EXPECT_EQ(render(&same_ttl.rdataset, &owner.name, &s),
              "www.example.\t\t\t\tAAAA\t2001:db8::1\n");
}

// A caller that runs out of room can enlarge the buffer and render the whole rdataset again. That
// works only if the context still says that no class or TTL has been written; otherwise the second
// attempt would leave out fields that the discarded text had held.
TEST_F(MasterText, FailedRenderingLeavesContextForRetry) {
    Name owner("www.example.");
    Set two(dns_rdatatype_a, {rd(1, "192.0.2.1"), rd(1, "192.0.2.2")}, 300);
    dns_master_style_t s = plain;
    // These two flags make the output depend on the context, so a state change kept from a failed
    // attempt would show up in the next text.
    s.flags = DNS_MASTERSTYLE_OMITTTL | DNS_MASTERSTYLE_OMITCLASS;
    dns_totext_ctx_t ctx;
    ASSERT_EQ(dns__totext_ctx_init(&s, &ctx), OMU_R_SUCCESS);
    // The second line lacks its TTL but keeps its class: the TTL is omitted from record to record,
    // the class only from the second rdataset on.
    std::string whole =
        "www.example.\t\t300\tIN\tA\t192.0.2.1\nwww.example.\t\t\tIN\tA\t192.0.2.2\n";
    // Every cut short of the whole text fails and changes nothing.
    for (size_t n = 0; n < whole.size(); n++) {
        std::string part = render(&two.rdataset, &owner.name, &ctx, OMU_R_NOSPACE, n);
        // What a failed call leaves in the buffer must be a beginning of the full text, whichever
        // field ran out of room.
        EXPECT_EQ(part, whole.substr(0, part.size())) << n;
        EXPECT_FALSE(ctx.class_printed);
        EXPECT_FALSE(ctx.current_ttl_valid);
    }
    // A buffer of exactly the text's length is enough, and the context has come through every
    // failed attempt above unchanged.
    EXPECT_EQ(render(&two.rdataset, &owner.name, &ctx, OMU_R_SUCCESS, whole.size()), whole);
    // Only the complete rendering records the class as printed and 300 as the current TTL.
    EXPECT_TRUE(ctx.class_printed);
    EXPECT_TRUE(ctx.current_ttl_valid);
    EXPECT_EQ(ctx.current_ttl, 300u);
}

TEST_F(MasterText, MultiLineBreakAndItsLimit) {
    // The default style's break: a newline and the indentation to column 32.
    dns_totext_ctx_t ctx;
    ASSERT_EQ(dns__totext_ctx_init(&dns_master_style_default, &ctx), OMU_R_SUCCESS);
    EXPECT_STREQ(ctx.linebreak, "\n\t\t\t\t");
    ASSERT_EQ(dns__totext_ctx_init(&dns_master_style_debug, &ctx), OMU_R_SUCCESS);
    // The debug style is not multi-line, so the context has no break, even though the same
    // variable held one a moment ago.
    EXPECT_EQ(ctx.linebreak, nullptr);

    // A multi-line SOA: the record data is given the width
    // line length - rdata column and that break.
    Name owner("example.");
    Set soa(dns_rdatatype_soa, {rd(6, "ns.example. host.example. 1 3600 900 604800 300")}, 300);
    std::string text = render(&soa.rdataset, &owner.name, &dns_master_style_default);
    dns_rdata_t rdata = DNS_RDATA_INIT;
    // Positions the rdataset on its one record, so the same data can be formatted directly and
    // compared with what the style produced.
    ASSERT_EQ(dns_rdataset_first(&soa.rdataset), OMU_R_SUCCESS);
    dns_rdataset_current(&soa.rdataset, &rdata);
    char data[1024];
    omu_buffer_t b;
    omu__buffer_init(&b, data, sizeof(data));
    // The width is 80 - 32 = 48, and the break is the newline with four tabs of 8 that reach
    // column 32.
    ASSERT_EQ(dns_rdata_tofmttext(&rdata, nullptr, dns_master_style_default.flags, 80 - 32,
                                  "\n\t\t\t\t", &b),
              OMU_R_SUCCESS);
    // The default style puts TTL, class and type all at column 24. The TTL starts there and ends
    // at 27, so the class and the type have passed their column and get one space each; the data
    // follows at 35, past its own column 32.
    EXPECT_EQ(text, "example.\t\t300 IN SOA " + std::string(data, b.used) + "\n");
    EXPECT_NE(text.find("(\n\t\t\t\t"), std::string::npos) << text;

    // 98 characters of indentation fit the break, 99 do not.
    dns_master_style_t s = {DNS_MASTERSTYLE_MULTILINE, 0, 0, 0, 98, 200, 1};
    ASSERT_EQ(dns__totext_ctx_init(&s, &ctx), OMU_R_SUCCESS);
    // With a tab width of 1, column 98 takes 98 tabs, and the leading newline makes 99 characters.
    EXPECT_EQ(strlen(ctx.linebreak), 99u);
    s.rdata_column = 99;
    EXPECT_EQ(dns__totext_ctx_init(&s, &ctx), DNS_R_TEXTTOOLONG);
    // 98 * 8 + 8 = 792, which at a tab width of 8 is 99 tabs. The limit is therefore on the
    // characters of the break, not on the column number.
    s.rdata_column = 98 * 8 + 8;  // 99 tabs
    s.tab_width = 8;
    EXPECT_EQ(dns__totext_ctx_init(&s, &ctx), DNS_R_TEXTTOOLONG);

    // The public entry points report it and answer "unexpected error".
    char out[256];
    omu__buffer_init(&b, out, sizeof(out));
    // s still has the break that does not fit, so both calls fail while setting up the context,
    // before any text is written. Each adds one entry to unexpected_reports.
    EXPECT_EQ(dns_master_rdatasettotext(&owner.name, &soa.rdataset, &s, &b), OMU_R_UNEXPECTED);
    EXPECT_EQ(dns_master_questiontotext(&owner.name, &soa.rdataset, &s, &b), OMU_R_UNEXPECTED);
    EXPECT_EQ(b.used, 0u);
    ASSERT_EQ(unexpected_reports.size(), 2u);
    EXPECT_EQ(unexpected_reports[0], "could not set master file style");
}

TEST_F(MasterText, QuestionEntries) {
    Name owner("example.com.");
    dns_rdataset_t q;
    dns_rdataset_init(&q);
    // Sets the rdataset up as a question of class 1 and type MX; it holds no records, so only
    // owner, class and type are there to print.
    dns_rdataset_makequestion(&q, 1, dns_rdatatype_mx);
    char out[256];
    omu_buffer_t b;
    omu__buffer_init(&b, out, sizeof(out));
    // The class is written whatever the flags; no TTL.
    dns_master_style_t s = plain;
    s.flags = DNS_MASTERSTYLE_NOCLASS | DNS_MASTERSTYLE_OMITCLASS;
    EXPECT_EQ(dns_master_questiontotext(&owner.name, &q, &s, &b), OMU_R_SUCCESS);
    // The owner ends at 12 and three tabs cross the empty TTL field to the class at column 32.
    EXPECT_EQ(std::string(out, b.used), "example.com.\t\t\tIN\tMX\n");
    omu__buffer_clear(&b);
    // The first flag drops the owner's final dot, the second asks for the question form.
    EXPECT_EQ(dns_rdataset_totext(&q, &owner.name, omu_boolean_true, omu_boolean_true, &b),
              OMU_R_SUCCESS);
    EXPECT_EQ(std::string(out, b.used), "example.com\t\t\tIN\tMX\n");
    dns_rdataset_disassociate(&q);
}

TEST_F(MasterText, RdatasetTotextUsesDebugStyle) {
    Name owner("a.example.");
    Set a(dns_rdatatype_a, {rd(1, "192.0.2.1")}, 60);
    char out[256];
    omu_buffer_t b;
    omu__buffer_init(&b, out, sizeof(out));
    EXPECT_EQ(
        dns_rdataset_totext(&a.rdataset, &owner.name, omu_boolean_true, omu_boolean_false, &b),
        OMU_R_SUCCESS);
    // Without its final dot the owner ends at column 9, and two tabs reach the TTL at 24. These
    // are the debug style's columns, although no style is passed.
    EXPECT_EQ(std::string(out, b.used), "a.example\t\t60\tIN\tA\t192.0.2.1\n");
    // An owner without labels counts as absent.
    dns_name_t empty;
    dns_name_init(&empty, nullptr);
    omu__buffer_clear(&b);
    EXPECT_EQ(dns_rdataset_totext(&a.rdataset, &empty, omu_boolean_false, omu_boolean_false, &b),
              OMU_R_SUCCESS);
    EXPECT_EQ(std::string(out, b.used), "\t\t\t60\tIN\tA\t192.0.2.1\n");
}

// A negative-cache entry's record: one packed rdataset block.
bytes ncache_block(const bytes &owner, dns_rdatatype_t type, unsigned trust,
                   const std::vector<bytes> &records) {
    // Layout: owner in wire form, two bytes of type, one of trust, two for the number of records,
    // then two length bytes before each record's data. Numbers have the high byte first, so an SOA
    // block with one record goes on after the owner with 0 6 5 0 1.
    bytes b = owner;
    b.push_back(static_cast<unsigned char>(type >> 8));
    b.push_back(static_cast<unsigned char>(type));
    b.push_back(static_cast<unsigned char>(trust));
    b.push_back(static_cast<unsigned char>(records.size() >> 8));
    b.push_back(static_cast<unsigned char>(records.size()));
    for (const auto &r : records) {
        b.push_back(static_cast<unsigned char>(r.size() >> 8));
        b.push_back(static_cast<unsigned char>(r.size()));
        b.insert(b.end(), r.begin(), r.end());
    }
    return b;
}

TEST_F(MasterText, NegativeCacheEntries) {
    Name owner("nx.example.");
    bytes zone = wirename({"example"});
    bytes soa = rd(6, "ns.example. host.example. 1 3600 900 604800 300");
    bytes sig = rd(46, "SOA 8 1 300 20300101000000 20200101000000 12345 example. AAAA");
    bytes nsec = rd(47, "z.example. A NS SOA RRSIG NSEC");
    // Type 0 with a covered type makes this a negative entry: the covered type A is what prints as
    // \-A. Each "record" of the set is one packed block and becomes one comment line.
    Set entry(0,
              {ncache_block(zone, dns_rdatatype_soa, 5, {soa}),
               ncache_block(zone, dns_rdatatype_rrsig, 5, {sig}),
               ncache_block(wirename({"m", "example"}), dns_rdatatype_nsec, 5, {nsec})},
              300, 1, dns_rdatatype_a);
    entry.rdataset.attributes |= DNS_RDATASETATTR_NXDOMAIN;
    dns_totext_ctx_t ctx;
    ASSERT_EQ(dns__totext_ctx_init(&dns_master_style_cache, &ctx), OMU_R_SUCCESS);
    // The signature line stops after the covered type and is closed with "...", while SOA and NSEC
    // data are written in full. Every line after the first starts with a semicolon, so a zone-file
    // reader would skip it.
    EXPECT_EQ(render(&entry.rdataset, &owner.name, &ctx),
              "nx.example.\t\t300\tIN \\-A\t;-$NXDOMAIN\n"
              "; example. SOA ns.example. host.example. 1 3600 900 604800 300\n"
              "; example. RRSIG SOA ...\n"
              "; m.example. NSEC z.example. A NS SOA RRSIG NSEC\n");
    // A negative entry does not count as a printed rdataset.
    EXPECT_FALSE(ctx.class_printed);

    // The attribute alone picks the marker. Without it the same blocks are announced as $NXRRSET,
    // meaning the name exists but the type does not.
    entry.rdataset.attributes &= ~DNS_RDATASETATTR_NXDOMAIN;
    // The first line is 35 characters long with its newline; the block lines after it were
    // compared above.
    EXPECT_EQ(render(&entry.rdataset, &owner.name, &ctx).substr(0, 35),
              "nx.example.\t\t300\tIN \\-A\t;-$NXRRSET\n");

    // A block that runs past its record gives a result, not a wild read.
    Set bad(0, {bytes{7, 'e', 'x'}}, 300, 1, dns_rdatatype_a);
    // The first line is written before the blocks are read, so it is in the buffer when the call
    // fails; its last 11 characters are the marker and the newline.
    std::string partial = render(&bad.rdataset, &owner.name, &ctx, OMU_R_UNEXPECTEDEND);
    EXPECT_EQ(partial.substr(partial.size() - 11), ";-$NXRRSET\n");
}

TEST_F(MasterText, TrustNames) {
    const char *expect[] = {
        "none",   "pending-additional", "pending-answer", "additional", "glue",
        "answer", "authauthority",      "authanswer",     "secure",     "local"};
    // The trust value is the index into the table, so the order of the names matters: the 5 used
    // in the negative-cache blocks is "answer".
    for (unsigned t = 0; t < 10; t++) EXPECT_STREQ(dns_trust_totext(t), expect[t]);
    EXPECT_STREQ(dns_trust_totext(10), "bad");
    EXPECT_STREQ(dns_trust_totext(0xffff), "bad");
}

TEST_F(MasterText, StyleCreateAndDestroy) {
    dns_master_style_t *style = nullptr;
    // After the flags come the TTL, class, type and data columns, the line length and the tab
    // width, in the same order as in the style structure.
    ASSERT_EQ(dns_master_stylecreate(&style, 0x01000000, 0, 24, 0, 0, 0, 8, mctx), OMU_R_SUCCESS);
    ASSERT_NE(style, nullptr);
    EXPECT_EQ(style->flags, 0x01000000u);
    EXPECT_EQ(style->class_column, 24u);
    EXPECT_EQ(style->tab_width, 8u);
    Name owner("example.");
    Set ds(dns_rdatatype_a, {rd(1, "192.0.2.1")}, 60);
    // No TTL appears under these flags, so two tabs lead from column 8 straight to the class at
    // 24. The type and data columns are 0 and long passed, which gives one space each.
    EXPECT_EQ(render(&ds.rdataset, &owner.name, style), "example.\t\tIN A 192.0.2.1\n");
    // Takes the context the style was allocated from and clears the caller's pointer. A style left
    // behind would show up in TearDown's in-use check.
    dns_master_styledestroy(&style, mctx);
    EXPECT_EQ(style, nullptr);
}

// Needs no fixture, since the styles are constants. The exact numbers are pinned because every
// dump's layout follows from them: a changed column or flag in a built-in style has to be changed
// here as well.
TEST(MasterStyles, ConstantStyles) {
    struct {
        const dns_master_style_t *s;
        unsigned flags, ttl, cls, type, rdata, line;
    } cases[] = {
        {&dns_master_style_default, 0x003F0003, 24, 24, 24, 32, 80},
        {&dns_master_style_full, 0x04000002, 46, 46, 46, 64, 120},
        {&dns_master_style_explicitttl, 0x00350003, 24, 32, 32, 40, 80},
        {&dns_master_style_cache, 0x00C50001, 24, 32, 32, 40, 80},
        {&dns_master_style_simple, 0, 24, 32, 32, 40, 80},
        {&dns_master_style_debug, 0x00100000, 24, 32, 40, 48, 80},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.s->flags, c.flags);
        EXPECT_EQ(c.s->ttl_column, c.ttl);
        EXPECT_EQ(c.s->class_column, c.cls);
        EXPECT_EQ(c.s->type_column, c.type);
        EXPECT_EQ(c.s->rdata_column, c.rdata);
        EXPECT_EQ(c.s->line_length, c.line);
        EXPECT_EQ(c.s->tab_width, 8u);
    }
}

// ---------------------------------------------------------------------------
// Hostile names and data read back unchanged.

// Records as comparable strings: owner wire, class, type, TTL, data.
struct Loaded {
    // A multiset ignores the order in which the reader delivers records but still counts
    // duplicates, so a record lost or read twice makes the comparison fail.
    std::multiset<std::string> records;
    // Static so that it can serve as the reader's plain function callback; arg is the pointer
    // stored in add_private. Returning success for each rdataset lets the load go on.
    static omu_result_t add(void *arg, dns_name_t *owner, dns_rdataset_t *rds) {
        auto *self = static_cast<Loaded *>(arg);
        for (omu_result_t r = dns_rdataset_first(rds); r == OMU_R_SUCCESS;
             r = dns_rdataset_next(rds)) {
            // A fresh rdata for every record, since dns_rdataset_current expects one that is not
            // in use.
            dns_rdata_t rdata = DNS_RDATA_INIT;
            dns_rdataset_current(rds, &rdata);
            self->records.insert(key(owner, rds, &rdata));
        }
        return OMU_R_SUCCESS;
    }
    // Used both for the expected records and for the loaded ones, so the two sides can differ only
    // in content. Names and data go in as exact bytes, so even a change of letter case would count
    // as a difference.
    static std::string key(const dns_name_t *owner, const dns_rdataset_t *rds,
                           const dns_rdata_t *rdata) {
        return hex(owner->ndata, owner->length) + " " + std::to_string(rds->rdclass) + " " +
               std::to_string(rds->type) + " " + std::to_string(rds->ttl) + " " +
               hex(rdata->data, rdata->length);
    }
};

// Holds errors and warnings alike, as both callbacks point to load_error. It is global, so it is
// cleared before each load.
std::vector<std::string> load_errors;
void load_error(dns_rdatacallbacks_t *, const char *format, ...) {
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    load_errors.emplace_back(text);
}

// Labels that would read back differently, or start a directive, if they
// were written as they are.
const std::vector<std::string> hostile_labels = {
    "$ORIGIN", "$TTL", "$INCLUDE", "$GENERATE", "@",
    ";",       "(",    ")",        "\"",        "\\",
    " ",       "a b",  "\t",       "\n",        std::string("\0", 1),
    "\x7f",    "\xff", "x;y",      "(a)",       "\"quoted\"",
    "$",
};

TEST_F(MasterText, HostileNamesAndTextReadBackUnchanged) {
    // Serves the reader as both zone top and origin; each hostile owner lies directly below it.
    Name origin("example.");
    // Both vectors hold pointers because Name and Set objects refer to their own members, which
    // must not move when a vector grows.
    std::vector<std::unique_ptr<Name>> owners;
    std::vector<std::unique_ptr<Set>> sets;
    std::multiset<std::string> expect;
    // Takes the expected keys from the original wire data before anything is rendered, so a
    // rendering mistake cannot slip into the expectation.
    auto add = [&](const Name &owner, std::unique_ptr<Set> set) {
        for (auto &rdata : set->rdata)
            expect.insert(Loaded::key(&owner.name, &set->rdataset, &rdata));
        sets.push_back(std::move(set));
    };
    for (const auto &l : hostile_labels) {
        // Built from raw labels, as the text parser would interpret characters such as the
        // backslash or the dollar sign. Three sets are added for each owner, and the rendering
        // loop counts on that number.
        owners.push_back(std::make_unique<Name>(wirename({l, "example"})));
        const Name &owner = *owners.back();
        add(owner,
            std::make_unique<Set>(dns_rdatatype_a, std::vector<bytes>{rd(1, "192.0.2.7")}, 300));
        // The hostile name inside record data, and as a character string.
        add(owner, std::make_unique<Set>(dns_rdatatype_cname,
                                         std::vector<bytes>{wirename({l, "x", "example"})}, 300));
        // A character string is one length byte and its content, so the label "a b" becomes 3 'a'
        // ' ' 'b'.
        bytes txt = {static_cast<unsigned char>(l.size())};
        txt.insert(txt.end(), l.begin(), l.end());
        add(owner, std::make_unique<Set>(dns_rdatatype_txt, std::vector<bytes>{txt}, 300));
    }
    // Render every set as a dump would (default style, one context) and
    // read the text back.
    std::string text;
    for (const auto &style : {&dns_master_style_default, &dns_master_style_simple,
                              &dns_master_style_full, &dns_master_style_explicitttl}) {
        // A new context for each style, then shared by all of its sets, so class or TTL fields
        // left out on later lines have to be filled in correctly by the reader.
        dns_totext_ctx_t ctx;
        ASSERT_EQ(dns__totext_ctx_init(style, &ctx), OMU_R_SUCCESS);
        // Gives the reader a TTL for any line that lacks one; all sets use 300, so the default
        // matches them.
        text = "$TTL 300\n";
        for (size_t i = 0; i < sets.size(); i++) {
            // Sets 0 to 2 belong to owner 0, sets 3 to 5 to owner 1, and so on. Adding a fourth
            // set per label means changing this divisor.
            const Name &owner = *owners[i / 3];
            text += render(&sets[i]->rdataset, &owner.name, &ctx);
        }
        // Nothing but the directive line starts with "$", and no line
        // holds a raw control byte.
        for (size_t at = text.find('\n'); at != std::string::npos && at + 1 < text.size();
             at = text.find('\n', at + 1))
            EXPECT_NE(text[at + 1], '$') << text.substr(at + 1, 40);
        // The loop variable is unsigned so that a byte such as 0xff compares as 255 and fails the
        // range test, instead of depending on the sign of char.
        for (unsigned char c : text)
            EXPECT_TRUE(c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7f)) << int(c);

        Loaded loaded;
        dns_rdatacallbacks_t callbacks;
        // Fills in the defaults, so it has to come before the assignments that replace some of
        // them.
        dns_rdatacallbacks_init(&callbacks);
        callbacks.add = Loaded::add;
        callbacks.add_private = &loaded;
        callbacks.error = load_error;
        callbacks.warn = load_error;
        load_errors.clear();
        omu_buffer_t source;
        omu__buffer_init(&source, text.data(), static_cast<unsigned int>(text.size()));
        omu__buffer_add(&source, static_cast<unsigned int>(text.size()));
        EXPECT_EQ(
            dns_master_loadbuffer(&source, &origin.name, &origin.name, 1, 0, &callbacks, mctx),
            OMU_R_SUCCESS)
            << text;
        // front() is evaluated only when the check fails, that is when the list has an entry.
        EXPECT_TRUE(load_errors.empty()) << load_errors.front();
        // Success from the reader is not enough: an unescaped semicolon, for example, could cut a
        // line short and still parse. Comparing every owner, type, TTL and data byte catches that.
        EXPECT_EQ(loaded.records, expect) << text;
    }
}

}  // namespace
