// The message writer's own ways for the commonest parts of a response,
// held to the general ways they stand in for: a set of one address kept in
// the tree database, written from its stored bytes, against the same set
// behind a copy of the database's methods (which the writer does not know,
// so the rdataset writer and the record writer take it); and a query's one
// question against the plain rdataset writer. Same bytes, results, counts,
// flags and compression entries, in every room from too little to enough.
#include <dns/compress.h>
#include <dns/db.h>
#include <dns/message.h>
#include <dns/rdataset.h>
#include <gtest/gtest.h>
#include <omu/buffer.h>

#include <deque>
#include <string>
#include <vector>

#include "rbtdb_testutil.h"

namespace {

using namespace rbtdbtest;
using bytes = std::vector<unsigned char>;

constexpr dns_section_t AN = DNS_SECTION_ANSWER, NS = DNS_SECTION_AUTHORITY,
                        AR = DNS_SECTION_ADDITIONAL;

// One set of a message: its owner as the message spells it, the zone's
// name it is looked up by, its type, whether it is glue the delegation
// cannot do without, and whether it is known secure.
struct Set {
    dns_section_t section;
    const char *owner;
    const char *lookup;
    const char *type;
    bool required = false;
    bool secure = false;
    unsigned start = 0;       // the rotation's start (the set's count field)
    unsigned attributes = 0;  // added to the set's own
};

struct Entry {
    unsigned offset, labels, length;
    bool operator==(const Entry &) const = default;
};

// What a whole render left behind.
struct Outcome {
    std::vector<omu_result_t> results;  // renderbegin, each section, renderend
    bytes wire;
    std::vector<unsigned> counts;
    unsigned flags = 0;
    unsigned count = 0, entries = 0;
    bool deferred = false;
    std::vector<Entry> table;  // the built-in entries in use
    bool operator==(const Outcome &) const = default;
};

std::string describe(const Outcome &o) {
    std::string s = "results";
    for (omu_result_t r : o.results) s += " " + std::to_string(r);
    s += ", " + std::to_string(o.wire.size()) + " bytes, counts";
    for (unsigned c : o.counts) s += " " + std::to_string(c);
    s += ", flags " + std::to_string(o.flags) + ", entries " + std::to_string(o.count) + "/" +
         std::to_string(o.entries);
    return s;
}

class RenderSlab : public ::testing::Test {
   protected:
    Mem mem;
    Zone z{mem.mctx, "example."};
    dns_rdatasetmethods_t copied{};

    void SetUp() override {
        dns_dbversion_t *ver = nullptr;
        ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
        struct {
            const char *owner, *type;
            std::vector<std::string> rdatas;
        } sets[] = {
            {"example.", "SOA", {"ns.example. admin.example. 1 3600 600 86400 300"}},
            {"example.", "NS", {"ns.example."}},
            {"www.example.", "A", {"192.0.2.1"}},
            {"www.example.", "AAAA", {"2001:db8::1"}},
            {"www.example.", "TXT", {"\"text\""}},
            {"x.www.example.", "A", {"192.0.2.2"}},
            {"ns.example.", "A", {"192.0.2.53"}},
            {"ns.example.", "AAAA", {"2001:db8::53"}},
            {"two.example.", "A", {"192.0.2.3", "192.0.2.4"}},
            {"sub.example.", "NS", {"ns.sub.example.", "ns.example."}},
            {"ns.sub.example.", "A", {"192.0.2.99"}},
            {"mail.example.", "MX", {"10 www.example."}},
            {"alias.example.", "CNAME", {"www.example."}},
            {"1.2.0.192.in-addr.example.", "PTR", {"www.example."}},
            {"far.example.", "CNAME", {"host.elsewhere.test."}},
            {"deep.example.", "NS", {"ns.deep.example.", "ns.example.", "ns.sub.example."}},
            {"ns.deep.example.", "A", {"192.0.2.77"}},
            {"five.example.",
             "A",
             {"192.0.2.11", "192.0.2.12", "192.0.2.13", "192.0.2.14", "192.0.2.15"}},
            {"mx.example.", "MX", {"10 www.example.", "20 mx.example.", "5 mail.elsewhere.test."}},
            {"ptr.example.", "PTR", {"www.example.", "ptr.example."}},
            {"big.example.", "A", bigset()},
        };
        for (auto &s : sets)
            ASSERT_EQ(put(z, mem.mctx, ver, s.owner, s.type, 300, s.rdatas), OMU_R_SUCCESS)
                << s.owner;
        dns_db_closeversion(z.db, &ver, OMU_TRUE);
        // The database's methods, at another address.
        Name n("www.example.");
        Name found;
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        ASSERT_EQ(dns_db_find(z.db, n.name, nullptr, dns_rdatatype_a, 0, 0, nullptr, found.name,
                              &rds, nullptr),
                  OMU_R_SUCCESS);
        copied = *rds.methods;
        dns_rdataset_disassociate(&rds);
    }

    // An order function given to the message by the test, or none.
    dns_rdatasetorderfunc_t sortorder = nullptr;

    // 33 addresses: one more than the set writer takes round in place.
    static std::vector<std::string> bigset() {
        std::vector<std::string> v;
        for (int i = 1; i <= 33; i++) v.push_back("198.51.100." + std::to_string(i));
        return v;
    }

    // A name of the message, spelt as given.
    dns_name_t *name(dns_message_t *msg, const std::string &text) {
        dns_name_t *n = nullptr;
        EXPECT_EQ(dns_message_gettempname(msg, &n), OMU_R_SUCCESS);
        omu_buffer_t *b = nullptr;
        EXPECT_EQ(omu_buffer_allocate(msg->mctx, &b, 255), OMU_R_SUCCESS);
        omu_buffer_t src;
        omu_buffer_init(&src, const_cast<char *>(text.data()), static_cast<unsigned>(text.size()));
        omu_buffer_add(&src, static_cast<unsigned>(text.size()));
        EXPECT_EQ(dns_name_fromtext(n, &src, dns_rootname, 0, b), OMU_R_SUCCESS);
        dns_message_takebuffer(msg, &b);
        return n;
    }

    // Renders a reply to `qname` holding `sets` (behind the copied methods
    // when `viacalls`) into `room` bytes, with an OPT record when `opt`,
    // each section with `options`; AD set at first. With `padded` every
    // section but the question that holds a name ends with one more name
    // holding no set, which writes nothing. With `retry` the first section
    // to run out of room is written again into a buffer of that size.
    Outcome render(const char *qname, const std::vector<Set> &sets, bool viacalls, unsigned room,
                   bool opt, unsigned options, bool sensitive, bool nocompress, bool padded = false,
                   unsigned retry = 0) {
        Outcome o;
        dns_message_t *msg = nullptr;
        EXPECT_EQ(dns_message_create(mem.mctx, DNS_MESSAGE_INTENTRENDER, &msg), OMU_R_SUCCESS);
        dns_name_t *q = name(msg, qname);
        dns_rdataset_t *qrds = nullptr;
        EXPECT_EQ(dns_message_gettemprdataset(msg, &qrds), OMU_R_SUCCESS);
        dns_rdataset_makequestion(qrds, 1 /* IN */, dns_rdatatype_a);
        OMU_LIST_APPEND(q->list, qrds, link);
        dns_message_addname(msg, q, DNS_SECTION_QUESTION);
        for (const Set &s : sets) {
            Name lookup(s.lookup);
            Name found;
            dns_rdataset_t rds;
            dns_rdataset_init(&rds);
            omu_result_t r =
                dns_db_find(z.db, lookup.name, nullptr, typenum(s.type), DNS_DBFIND_ALLOWGLUE, 0,
                            nullptr, found.name, &rds, nullptr);
            EXPECT_TRUE(dns_rdataset_isassociated(&rds)) << s.lookup << " " << s.type << " " << r;
            dns_rdataset_t *tmp = nullptr;
            EXPECT_EQ(dns_message_gettemprdataset(msg, &tmp), OMU_R_SUCCESS);
            dns_rdataset_clone(&rds, tmp);
            dns_rdataset_disassociate(&rds);
            if (viacalls) tmp->methods = &copied;
            tmp->count = s.start;  // 0: the records in the stored order
            tmp->attributes |= s.attributes;
            if (s.required) tmp->attributes |= DNS_RDATASETATTR_REQUIREDGLUE;
            if (s.secure) tmp->trust = dns_trust_secure;
            dns_name_t *owner = name(msg, s.owner);
            if (nocompress && owner->length > 1) owner->attributes |= DNS_NAMEATTR_NOCOMPRESS;
            OMU_LIST_APPEND(owner->list, tmp, link);
            dns_message_addname(msg, owner, s.section);
        }
        for (dns_section_t s : {AN, NS, AR})
            if (padded && !OMU_LIST_EMPTY(msg->sections[s]))
                dns_message_addname(msg, name(msg, "pad.example."), s);
        msg->flags |= DNS_MESSAGEFLAG_AD;
        if (sortorder != nullptr) dns_message_setsortorder(msg, sortorder, this);
        if (opt) {
            dns_rdatalist_t *list = nullptr;
            EXPECT_EQ(dns_message_gettemprdatalist(msg, &list), OMU_R_SUCCESS);
            dns_rdatalist_init(list);
            list->type = dns_rdatatype_opt;
            list->rdclass = 1232;
            dns_rdata_t *rd = nullptr;
            EXPECT_EQ(dns_message_gettemprdata(msg, &rd), OMU_R_SUCCESS);
            dns_rdata_init(rd);
            rd->rdclass = 1232;
            rd->type = dns_rdatatype_opt;
            OMU_LIST_APPEND(list->rdata, rd, link);
            dns_rdataset_t *ors = nullptr;
            EXPECT_EQ(dns_message_gettemprdataset(msg, &ors), OMU_R_SUCCESS);
            EXPECT_EQ(dns_rdatalist_tordataset(list, ors), OMU_R_SUCCESS);
            EXPECT_EQ(dns_message_setopt(msg, ors), OMU_R_SUCCESS);
        }
        std::vector<unsigned char> buf(room, 0xee);  // no byte left unwritten passes for one
        omu_buffer_t target;
        omu_buffer_init(&target, buf.data(), room);
        dns_compress_t cctx;
        EXPECT_EQ(dns_compress_init(&cctx, -1, mem.mctx), OMU_R_SUCCESS);
        dns_compress_setmethods(&cctx, DNS_COMPRESS_GLOBAL14);
        dns_compress_setsensitive(&cctx, sensitive);
        omu_result_t r = dns_message_renderbegin(msg, &cctx, &target);
        o.results.push_back(r);
        std::vector<unsigned char> bigger(retry, 0xee);
        omu_buffer_t larger;
        omu_buffer_init(&larger, bigger.data(), retry);
        omu_buffer_t *current = &target;
        if (r == OMU_R_SUCCESS) {
            for (int s = DNS_SECTION_QUESTION; s < DNS_SECTION_MAX; s++) {
                const omu_result_t sr = dns_message_rendersection(msg, s, options);
                o.results.push_back(sr);
                if (sr == OMU_R_NOSPACE && current == &target && retry > target.used) {
                    // Moved to a larger buffer, the section is written again.
                    EXPECT_EQ(dns_message_renderchangebuffer(msg, &larger), OMU_R_SUCCESS);
                    current = &larger;
                    s--;
                }
            }
            o.results.push_back(dns_message_renderend(msg));
        }
        o.wire.assign(static_cast<unsigned char *>(current->base),
                      static_cast<unsigned char *>(current->base) + current->used);
        for (unsigned c : msg->counts) o.counts.push_back(c);
        o.flags = msg->flags;
        o.count = cctx.count;
        o.entries = dns__compress_entries(&cctx);
        o.deferred = cctx.deferdata != nullptr;
        for (unsigned n = 0; n < cctx.count && n < DNS_COMPRESS_INITIALNODES; n++) {
            const dns_compressnode_t &e = cctx.initialnodes[n];
            o.table.push_back({e.offset, e.labels, e.r.length});
        }
        dns_compress_invalidate(&cctx);
        dns_message_destroy(&msg);
        return o;
    }

    // A message of sets kept in the tree database, as a test case.
    struct Case {
        const char *what;
        const char *qname;
        std::vector<Set> sets;
    };

    // Renders each case with its sets as the database hands them out and
    // behind the copied methods (the cursor calls), with and without OPT,
    // whole-set and partial, in either case mode and with owners not to be
    // compressed, in every room up to the whole message, and compares the
    // outcomes; returns how many renders were compared.
    template <size_t N>
    unsigned compareWithCursorCalls(const Case (&cases)[N]) {
        unsigned compared = 0;
        for (const auto &c : cases) {
            for (bool opt : {false, true}) {
                for (unsigned options : {0u, unsigned{DNS_RENDEROPT_PARTIAL}}) {
                    for (int variant = 0; variant < 3; variant++) {
                        const bool sensitive = variant == 1, nocompress = variant == 2;
                        const Outcome whole = render(c.qname, c.sets, true, 1024, opt, options,
                                                     sensitive, nocompress);
                        for (unsigned room = DNS_MESSAGE_HEADERLEN; room <= whole.wire.size() + 1;
                             room++) {
                            SCOPED_TRACE(std::string(c.what) + (opt ? ", OPT" : "") +
                                         (options != 0 ? ", partial" : "") +
                                         (sensitive ? ", case kept" : "") +
                                         (nocompress ? ", owners not compressed" : "") + ", room " +
                                         std::to_string(room));
                            const Outcome want = render(c.qname, c.sets, true, room, opt, options,
                                                        sensitive, nocompress);
                            const Outcome got = render(c.qname, c.sets, false, room, opt, options,
                                                       sensitive, nocompress);
                            EXPECT_EQ(got.wire, want.wire);
                            EXPECT_TRUE(got == want)
                                << "got " << describe(got) << "\nwant " << describe(want);
                            compared++;
                        }
                        // With room enough, everything went out.
                        EXPECT_EQ(whole.results.back(), OMU_R_SUCCESS) << c.what;
                    }
                }
            }
        }
        return compared;
    }
};

TEST_F(RenderSlab, OneAddressSetsWriteAsTheRdatasetWriter) {
    const Case cases[] = {
        {"an address at the question's name",
         "www.example.",
         {{AN, "www.example.", "www.example.", "A"}}},
        {"in other letter case", "www.example.", {{AN, "WWW.Example.", "www.example.", "A"}}},
        {"an AAAA and an A",
         "www.example.",
         {{AN, "www.example.", "www.example.", "AAAA"}, {AN, "www.example.", "www.example.", "A"}}},
        {"after record data with names",
         "www.example.",
         {{AN, "www.example.", "www.example.", "TXT"},
          {NS, "example.", "example.", "NS"},
          {AR, "ns.example.", "ns.example.", "A"},
          {AR, "ns.example.", "ns.example.", "AAAA"}}},
        {"below the question and beside it",
         "www.example.",
         {{AN, "x.www.example.", "x.www.example.", "A"}, {AN, "ns.example.", "ns.example.", "A"}}},
        {"a two-record set beside",
         "two.example.",
         {{AN, "two.example.", "two.example.", "A"}, {AR, "www.example.", "www.example.", "A"}}},
        {"a referral with required glue",
         "host.sub.example.",
         {{NS, "sub.example.", "sub.example.", "NS"},
          {AR, "ns.sub.example.", "ns.sub.example.", "A", true},
          {AR, "ns.example.", "ns.example.", "A"},
          {AR, "ns.example.", "ns.example.", "AAAA"}}},
        {"a question elsewhere",
         "other.test.",
         {{AN, "www.example.", "www.example.", "A"}, {NS, "example.", "example.", "SOA"}}},
        {"a root question", ".", {{AN, "www.example.", "www.example.", "A"}}},
        // Its suffixes are more than the table's built-in slots hold.
        {"a question of many labels",
         "a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.www.example.",
         {{AN, "a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.www.example.", "www.example.", "A"},
          {AN, "www.example.", "www.example.", "A"},
          {AR, "x.p.q.www.example.", "ns.example.", "A"}}},
    };
    EXPECT_GT(compareWithCursorCalls(cases), 1000u);
}

// Sets of one record of the other types kept in the tree database go out
// through the rdataset writer's one-record writer, called by the message
// writer with what it read of the set and the owner's pointer when it knows
// it: names in record data (a server, an alias inside and outside the zone,
// a pointer, a mail exchanger through the record-data writer), the zone's
// SOA and text, at the question's name, below and beside it, elsewhere, in
// other letters, after names their data recorded and behind a question too
// long for its suffixes to wait; a set of two records among them takes the
// rdataset writer's general way after the database refused it as one.
TEST_F(RenderSlab, StoredSetsOfOneRecordWriteAsTheRdatasetWriter) {
    const Case cases[] = {
        {"an alias at the question's name",
         "alias.example.",
         {{AN, "alias.example.", "alias.example.", "CNAME"},
          {AN, "www.example.", "www.example.", "A"}}},
        {"an alias leaving the zone",
         "far.example.",
         {{AN, "far.example.", "far.example.", "CNAME"}}},
        {"a mail exchanger and its address",
         "mail.example.",
         {{AN, "mail.example.", "mail.example.", "MX"},
          {NS, "example.", "example.", "NS"},
          {AR, "www.example.", "www.example.", "A"},
          {AR, "ns.example.", "ns.example.", "A"}}},
        {"a pointer",
         "1.2.0.192.in-addr.example.",
         {{AN, "1.2.0.192.in-addr.example.", "1.2.0.192.in-addr.example.", "PTR"}}},
        {"the zone's SOA and servers after text",
         "www.example.",
         {{AN, "www.example.", "www.example.", "TXT"},
          {NS, "example.", "example.", "SOA"},
          {NS, "example.", "example.", "NS"}}},
        {"owners in other letters",
         "alias.example.",
         {{AN, "ALIAS.example.", "alias.example.", "CNAME"},
          {NS, "EXAMPLE.", "example.", "NS"},
          {AR, "Ns.Example.", "ns.example.", "A"}}},
        {"owners outside the question",
         "other.test.",
         {{AN, "mail.example.", "mail.example.", "MX"},
          {AN, "alias.example.", "alias.example.", "CNAME"},
          {NS, "example.", "example.", "SOA"}}},
        {"a set of two records among sets of one",
         "host.sub.example.",
         {{AN, "alias.example.", "alias.example.", "CNAME"},
          {NS, "sub.example.", "sub.example.", "NS"},
          {AR, "ns.example.", "ns.example.", "A"}}},
        {"behind a question of many labels",
         "a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.alias.example.",
         {{AN, "alias.example.", "alias.example.", "CNAME"},
          {NS, "example.", "example.", "NS"},
          {AR, "q.alias.example.", "mail.example.", "MX"}}},
    };
    EXPECT_GT(compareWithCursorCalls(cases), 1000u);
}

// Ranks a record by its data's last byte, highest first.
int bylastbyte(const dns_rdata_t *rd, const void *) {
    return rd->length == 0 ? 0 : -static_cast<int>(rd->data[rd->length - 1]);
}

// Stored sets of several records in cyclic order go from the message writer
// to the writer of such sets, which takes them round from where they lie;
// the same sets behind a copy of the database's methods take the general
// set writer and the cursor calls. Servers of a delegation (two and three,
// their names recorded between records), addresses, mail exchangers and
// pointers, from every rotation start, in the stored and the load order;
// sets in fixed order, sets beyond the sets taken round in place and a
// message with an order function, which must all keep to the general way.
TEST_F(RenderSlab, StoredSetsOfSeveralRecordsWriteAsTheRdatasetWriter) {
    constexpr unsigned LOAD = DNS_RDATASETATTR_LOADORDER, FIXED = DNS_RDATASETATTR_FIXEDORDER;
    struct Group {
        unsigned start, attributes;
        bool ordered;
    };
    // Every start of the sets of two and three, and one past the five's
    // first wrap; the fixed order and the order function at two of them.
    std::vector<Group> groups;
    for (unsigned start : {0u, 1u, 2u, 4u})
        for (unsigned attributes : {0u, LOAD}) groups.push_back({start, attributes, false});
    for (unsigned start : {0u, 1u}) {
        groups.push_back({start, FIXED, false});
        groups.push_back({start, LOAD | FIXED, false});
        groups.push_back({start, 0, true});
    }
    std::deque<std::string> names;  // the cases' descriptions, kept in place
    unsigned compared = 0;
    for (const Group &g : groups) {
        const std::string at = ", start " + std::to_string(g.start) +
                               ((g.attributes & LOAD) != 0 ? ", load order" : "") +
                               ((g.attributes & FIXED) != 0 ? ", fixed order" : "") +
                               (g.ordered ? ", order function" : "");
        const unsigned st = g.start, attrs = g.attributes;
        names.push_back("a referral of three servers" + at);
        const char *three = names.back().c_str();
        names.push_back("a referral of two servers" + at);
        const char *two = names.back().c_str();
        names.push_back("addresses, exchangers and pointers" + at);
        const char *others = names.back().c_str();
        const Case cases[] = {
            {three,
             "www.deep.example.",
             {{NS, "deep.example.", "deep.example.", "NS", false, false, st, attrs},
              {AR, "ns.deep.example.", "ns.deep.example.", "A", true},
              {AR, "ns.example.", "ns.example.", "A"}}},
            {two,
             "host.sub.example.",
             {{NS, "sub.example.", "sub.example.", "NS", false, false, st, attrs},
              {AR, "ns.sub.example.", "ns.sub.example.", "A"}}},
            {others,
             "five.example.",
             {{AN, "five.example.", "five.example.", "A", false, false, st, attrs},
              {AN, "mx.example.", "mx.example.", "MX", false, false, st + 1, attrs},
              {AN, "ptr.example.", "ptr.example.", "PTR", false, false, st + 2, attrs},
              {AR, "two.example.", "two.example.", "A", false, false, st, attrs}}},
        };
        sortorder = g.ordered ? bylastbyte : nullptr;
        compared += compareWithCursorCalls(cases);
    }
    sortorder = nullptr;
    // The order function does reorder these sets: without it the same
    // message goes out otherwise.
    const std::vector<Set> five = {{AN, "five.example.", "five.example.", "A"}};
    const Outcome cyclic = render("five.example.", five, true, 1024, false, 0, false, false);
    sortorder = bylastbyte;
    const Outcome keyed = render("five.example.", five, true, 1024, false, 0, false, false);
    sortorder = nullptr;
    EXPECT_EQ(keyed.results, cyclic.results);
    EXPECT_EQ(keyed.wire.size(), cyclic.wire.size());
    EXPECT_NE(keyed.wire, cyclic.wire);
    // Beyond the sets taken round in place: the general loop's.
    const Case big[] = {
        {"33 addresses, start 32",
         "big.example.",
         {{AN, "big.example.", "big.example.", "A", false, false, 32}}},
    };
    compared += compareWithCursorCalls(big);
    EXPECT_GT(compared, 10000u);
}

// A section whose names hold one set each is written straight away; behind
// them another name holding nothing sends the same section through the
// general section writer, which must give the same message: address sets
// and others, several records, several names, glue the delegation
// requires, glue and other sets in and out of their priority order, sets
// known secure and not (AD), each ordering and partial option, with an
// OPT record's reservation and without, in every room.
TEST_F(RenderSlab, SectionsOfOneSetANameWriteAsTheSectionWriter) {
    const struct {
        const char *what;
        const char *qname;
        std::vector<Set> sets;
    } cases[] = {
        {"an address at the question's name",
         "www.example.",
         {{AN, "www.example.", "www.example.", "A"}}},
        {"a secure address",
         "www.example.",
         {{AN, "www.example.", "www.example.", "AAAA", false, true}}},
        {"text at the question's name",
         "www.example.",
         {{AN, "www.example.", "www.example.", "TXT"}}},
        {"two addresses", "two.example.", {{AN, "two.example.", "two.example.", "A"}}},
        {"an answer and the zone's servers",
         "www.example.",
         {{AN, "www.example.", "www.example.", "A"},
          {NS, "example.", "example.", "NS", false, true}}},
        {"a name error's SOA", "nope.example.", {{NS, "example.", "example.", "SOA"}}},
        {"a referral and its glue",
         "host.sub.example.",
         {{NS, "sub.example.", "sub.example.", "NS"},
          {AR, "ns.sub.example.", "ns.sub.example.", "A"}}},
        {"a referral and its required glue",
         "host.sub.example.",
         {{NS, "sub.example.", "sub.example.", "NS"},
          {AR, "ns.sub.example.", "ns.sub.example.", "A", true}}},
        {"glue of the other address type",
         "www.example.",
         {{AN, "www.example.", "www.example.", "TXT"}, {AR, "ns.example.", "ns.example.", "AAAA"}}},
        {"an owner in other letters", "www.example.", {{AN, "WWW.example.", "www.example.", "A"}}},
        // Sections of several names, one set each.
        {"two names in the answer",
         "www.example.",
         {{AN, "www.example.", "www.example.", "TXT"}, {AN, "ns.example.", "ns.example.", "A"}}},
        {"two glue names",
         "host.sub.example.",
         {{NS, "sub.example.", "sub.example.", "NS"},
          {AR, "ns.sub.example.", "ns.sub.example.", "A"},
          {AR, "ns.example.", "ns.example.", "A"}}},
        {"glue of both types, the preferred one second",
         "host.sub.example.",
         {{NS, "sub.example.", "sub.example.", "NS"},
          {AR, "ns.example.", "ns.example.", "AAAA"},
          {AR, "ns.sub.example.", "ns.sub.example.", "A"}}},
        {"glue before text",
         "host.sub.example.",
         {{NS, "sub.example.", "sub.example.", "NS"},
          {AR, "ns.example.", "ns.example.", "A"},
          {AR, "www.example.", "www.example.", "TXT"}}},
        {"text before glue",
         "host.sub.example.",
         {{NS, "sub.example.", "sub.example.", "NS"},
          {AR, "www.example.", "www.example.", "TXT"},
          {AR, "ns.example.", "ns.example.", "A"}}},
        {"required glue and more",
         "host.sub.example.",
         {{NS, "sub.example.", "sub.example.", "NS"},
          {AR, "ns.sub.example.", "ns.sub.example.", "A", true},
          {AR, "ns.example.", "ns.example.", "A"}}},
        {"a secure set after one not known secure",
         "www.example.",
         {{AN, "www.example.", "www.example.", "A"},
          {AN, "two.example.", "two.example.", "A", false, true}}},
    };
    const unsigned optionsets[] = {0u, unsigned{DNS_RENDEROPT_PARTIAL},
                                   unsigned{DNS_RENDEROPT_PREFERA | DNS_RENDEROPT_NODNSSEC},
                                   unsigned{DNS_RENDEROPT_PREFERAAAA},
                                   unsigned{DNS_RENDEROPT_INORDER}};
    unsigned compared = 0;
    for (const auto &c : cases) {
        for (bool opt : {false, true}) {
            for (unsigned options : optionsets) {
                for (bool sensitive : {false, true}) {
                    const Outcome whole =
                        render(c.qname, c.sets, false, 1024, opt, options, sensitive, false);
                    EXPECT_EQ(whole.results.back(), OMU_R_SUCCESS) << c.what;
                    for (unsigned room = DNS_MESSAGE_HEADERLEN; room <= whole.wire.size() + 1;
                         room++) {
                        SCOPED_TRACE(std::string(c.what) + (opt ? ", OPT" : "") + ", options " +
                                     std::to_string(options) + (sensitive ? ", case kept" : "") +
                                     ", room " + std::to_string(room));
                        const Outcome want = render(c.qname, c.sets, false, room, opt, options,
                                                    sensitive, false, true);
                        const Outcome got =
                            render(c.qname, c.sets, false, room, opt, options, sensitive, false);
                        EXPECT_EQ(got.wire, want.wire);
                        EXPECT_TRUE(got == want)
                            << "got " << describe(got) << "\nwant " << describe(want);
                        compared++;
                    }
                }
            }
        }
    }
    EXPECT_GT(compared, 1000u);
}

// A section that ran out of room is written again into a larger buffer,
// going on after the sets that went out: names of one set each after some
// of them were written, against the general section writer (a name
// holding nothing behind them), in every first room, with and without OPT.
TEST_F(RenderSlab, SectionsWrittenAgainGoOnAsTheSectionWriter) {
    const Case cases[] = {
        {"two names in the answer",
         "www.example.",
         {{AN, "www.example.", "www.example.", "TXT"}, {AN, "ns.example.", "ns.example.", "A"}}},
        {"three glue names",
         "host.sub.example.",
         {{NS, "sub.example.", "sub.example.", "NS"},
          {AR, "ns.sub.example.", "ns.sub.example.", "A"},
          {AR, "ns.example.", "ns.example.", "A"},
          {AR, "www.example.", "www.example.", "A"}}},
        {"an alias, its target and the servers",
         "alias.example.",
         {{AN, "alias.example.", "alias.example.", "CNAME"},
          {AN, "www.example.", "www.example.", "A"},
          {NS, "example.", "example.", "NS"},
          {AR, "ns.example.", "ns.example.", "A"},
          {AR, "ns.example.", "ns.example.", "AAAA"}}},
    };
    unsigned compared = 0, retried = 0;
    for (const auto &c : cases) {
        for (bool opt : {false, true}) {
            const Outcome whole = render(c.qname, c.sets, false, 1024, opt, 0, false, false);
            ASSERT_EQ(whole.results.back(), OMU_R_SUCCESS) << c.what;
            for (unsigned room = DNS_MESSAGE_HEADERLEN + 1; room <= whole.wire.size(); room++) {
                SCOPED_TRACE(std::string(c.what) + (opt ? ", OPT" : "") + ", first room " +
                             std::to_string(room));
                const Outcome want =
                    render(c.qname, c.sets, false, room, opt, 0, false, false, true, 1024);
                const Outcome got =
                    render(c.qname, c.sets, false, room, opt, 0, false, false, false, 1024);
                EXPECT_EQ(got.wire, want.wire);
                EXPECT_TRUE(got == want) << "got " << describe(got) << "\nwant " << describe(want);
                compared++;
                if (got.results.size() > 6) retried++;
            }
        }
    }
    EXPECT_GT(compared, 100u);
    EXPECT_GT(retried, 50u);
}

// A query's one question, written by the section writer, against the plain
// rdataset writer into an empty table; then the answer at the question's
// name, whose owner the section writer points at the question.
TEST_F(RenderSlab, TheOnlyQuestionWritesAsThePlainWriter) {
    std::string longname;
    for (int i = 0; i < 4; i++) longname += std::string(60, 'a' + i) + ".";
    // Names of 3, 7, 13, 17, 32, 33 and 245 bytes: each width the name's
    // bytes are copied in.
    const std::string name32 = std::string(25, 'q') + ".abcd.";
    const std::string name33 = std::string(26, 'q') + ".abcd.";
    for (const std::string qname :
         {"www.example.", "a.", "ab.cd.", "www.example.com.", name32.c_str(), name33.c_str(),
          "WWW.EXAMPLE.", longname.c_str(), "a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.www.example."}) {
        for (unsigned reserved : {0u, 11u}) {
            for (unsigned room = DNS_MESSAGE_HEADERLEN + reserved;
                 room <= DNS_MESSAGE_HEADERLEN + reserved + qname.size() + 24; room++) {
                SCOPED_TRACE(qname + ", reserved " + std::to_string(reserved) + ", room " +
                             std::to_string(room));
                dns_message_t *msg = nullptr;
                ASSERT_EQ(dns_message_create(mem.mctx, DNS_MESSAGE_INTENTRENDER, &msg),
                          OMU_R_SUCCESS);
                dns_name_t *q = name(msg, qname);
                dns_rdataset_t *qrds = nullptr;
                ASSERT_EQ(dns_message_gettemprdataset(msg, &qrds), OMU_R_SUCCESS);
                dns_rdataset_makequestion(qrds, 1 /* IN */, dns_rdatatype_aaaa);
                OMU_LIST_APPEND(q->list, qrds, link);
                dns_message_addname(msg, q, DNS_SECTION_QUESTION);
                Name lookup("www.example.");
                Name found;
                dns_rdataset_t stored;
                dns_rdataset_init(&stored);
                ASSERT_EQ(dns_db_find(z.db, lookup.name, nullptr, dns_rdatatype_a, 0, 0, nullptr,
                                      found.name, &stored, nullptr),
                          OMU_R_SUCCESS);
                dns_rdataset_t *ans = nullptr;
                ASSERT_EQ(dns_message_gettemprdataset(msg, &ans), OMU_R_SUCCESS);
                dns_rdataset_clone(&stored, ans);
                dns_name_t *owner = name(msg, qname);
                OMU_LIST_APPEND(owner->list, ans, link);
                dns_message_addname(msg, owner, AN);

                std::vector<unsigned char> mbuf(room, 0xee), pbuf(room - reserved, 0xee);
                omu_buffer_t mt, pt;
                omu_buffer_init(&mt, mbuf.data(), room);
                omu_buffer_init(&pt, pbuf.data(), room - reserved);
                dns_compress_t mc, pc;
                ASSERT_EQ(dns_compress_init(&mc, -1, mem.mctx), OMU_R_SUCCESS);
                ASSERT_EQ(dns_compress_init(&pc, -1, mem.mctx), OMU_R_SUCCESS);
                dns_compress_setmethods(&mc, DNS_COMPRESS_GLOBAL14);
                dns_compress_setmethods(&pc, DNS_COMPRESS_GLOBAL14);
                ASSERT_EQ(dns_message_renderreserve(msg, reserved), OMU_R_SUCCESS);
                ASSERT_EQ(dns_message_renderbegin(msg, &mc, &mt), OMU_R_SUCCESS);
                omu_buffer_add(&pt, DNS_MESSAGE_HEADERLEN);

                unsigned pcount = 0;
                omu_result_t want = dns_rdataset_towire(qrds, q, &pc, &pt, 0, &pcount);
                omu_result_t got = dns_message_rendersection(msg, DNS_SECTION_QUESTION, 0);
                EXPECT_EQ(got, want);
                EXPECT_EQ(msg->counts[DNS_SECTION_QUESTION], pcount);
                EXPECT_EQ(bytes(mbuf.data(), mbuf.data() + mt.used),
                          bytes(pbuf.data(), pbuf.data() + pt.used));
                EXPECT_EQ(dns__compress_entries(&mc), dns__compress_entries(&pc));
                EXPECT_EQ((qrds->attributes & DNS_RDATASETATTR_RENDERED) != 0,
                          want == OMU_R_SUCCESS);

                pcount = 0;
                want = dns_rdataset_towire(&stored, owner, &pc, &pt, 0, &pcount);
                got = dns_message_rendersection(msg, AN, 0);
                EXPECT_EQ(got, want);
                EXPECT_EQ(msg->counts[AN], pcount);
                EXPECT_EQ(bytes(mbuf.data(), mbuf.data() + mt.used),
                          bytes(pbuf.data(), pbuf.data() + pt.used));
                EXPECT_EQ(dns__compress_entries(&mc), dns__compress_entries(&pc));

                dns_rdataset_disassociate(&stored);
                dns_message_renderreset(msg);
                dns_compress_invalidate(&mc);
                dns_compress_invalidate(&pc);
                dns_message_destroy(&msg);
            }
        }
    }
}

}  // namespace
