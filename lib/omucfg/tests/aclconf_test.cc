// Address match lists of the daemon configuration turned into access
// lists: shapes (numbering, flattening, nesting, levels), named lists
// (sharing, loops, undefined names), and a replay of cases written by an
// independent first-match model (tests/system/test_aclconf_model.py).
#include <arpa/inet.h>
#include <dns/acl.h>
#include <dns/name.h>
#include <dns/result.h>
#include <gtest/gtest.h>
#include <omucfg/aclconf.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tarnconf_testutil.h"

namespace {

using cfgtest::Parse;

// Fixture that turns parsed configuration text into access lists and queries them. convert() does
// the parse and conversion, and match() asks a list for its answer: positive for the number of the
// entry that allowed, negative for the entry that denied, 0 when no entry decided. One conversion
// context serves a whole test, so named lists built by one conversion can be found by the next.
class AclConf : public ::testing::Test {
   protected:
    // The lists live in a context of their own, which outlives the parses.
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test converts into a
        // missing memory context.
        ASSERT_EQ(omu_mem_create(0, 0, &mctx_), OMU_R_SUCCESS);
        cfg_aclconfctx_init(&ctx_);
    }
    // The order matters: the test's own references go first, then the context with the named lists
    // it holds, and last the memory context they were all allocated from.
    void TearDown() override {
        for (auto &acl : kept_) dns_acl_detach(&acl);
        cfg_aclconfctx_destroy(&ctx_);
        omu_mem_destroy(&mctx_);
    }

    // Parses a configuration; the options block's clause `clause` is then
    // converted at `level`. Returns the result, the ACL in *out.
    omu_result_t convert(Parse &p, const std::string &conf, const char *clause, unsigned int level,
                         dns_acl_t **out) {
        // Failures are recorded without stopping here, because gtest's ASSERT macros need a
        // function returning void and this one returns the result. The list handed back belongs to
        // kept_, so callers must not detach it; on failure *out may be null.
        EXPECT_EQ(p.buffer(conf, &cfg_type_tarnsrvconf), OMU_R_SUCCESS) << p.log();
        const cfg_obj_t *options = Parse::get(p.tree, "options");
        const cfg_obj_t *aml = Parse::get(options, clause);
        EXPECT_NE(aml, nullptr);
        dns_acl_t *acl = nullptr;
        omu_result_t result = cfg_acl_fromconfig(aml, p.tree, p.lctx, &ctx_, mctx_, level, &acl);
        if (acl != nullptr) kept_.push_back(acl);
        *out = acl;
        return result;
    }

    static omu_netaddr_t addr(const std::string &text) {
        omu_netaddr_t na{};
        if (text.find(':') != std::string::npos) {
            na.family = AF_INET6;
            EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &na.type.in6), 1) << text;
        } else {
            na.family = AF_INET;
            EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &na.type.in), 1) << text;
        }
        return na;
    }

    static int match(const dns_acl_t *acl, const std::string &address, const char *key = nullptr,
                     const dns_aclenv_t *env = nullptr) {
        omu_netaddr_t na = addr(address);
        // Declared outside the block below because signer points into it and is still used in the
        // call to dns_acl_match.
        dns_fixedname_t fn;
        dns_name_t *signer = nullptr;
        if (key != nullptr) {
            signer = dns_fixedname_initname(&fn);
            omu_buffer_t b;
            omu_buffer_init(&b, const_cast<char *>(key), static_cast<unsigned int>(strlen(key)));
            // Initialising the buffer only sets its capacity; the text has to be marked as used
            // before dns_name_fromtext sees anything to read. With the root as origin, "k" and
            // "K." name the same key.
            omu_buffer_add(&b, static_cast<unsigned int>(strlen(key)));
            EXPECT_EQ(dns_name_fromtext(signer, &b, dns_rootname, 0, nullptr), OMU_R_SUCCESS);
        }
        // Preset to a value none of these lists can answer, so a match that left m untouched would
        // not pass for the valid answer 0.
        int m = 12345;
        EXPECT_EQ(dns_acl_match(&na, signer, acl, env, &m, nullptr), OMU_R_SUCCESS);
        return m;
    }

    omu_mem_t *mctx_ = nullptr;
    cfg_aclconfctx_t ctx_;
    // References the tests own, released in TearDown even when an assertion ends a test early.
    std::vector<dns_acl_t *> kept_;
};

TEST_F(AclConf, PrefixesAndKeysAreNumberedInWrittenOrder) {
    Parse p;
    dns_acl_t *acl;
    ASSERT_EQ(convert(p, "options { allow-query { 10.0.0.0/8; !10.1.0.0/16; key k; }; };",
                      "allow-query", 0, &acl),
              OMU_R_SUCCESS);
    EXPECT_TRUE(acl->has_negatives);
    // The two prefixes take numbers 1 and 2 but are not stored as elements; the key is the only
    // element and still gets number 3, its place in the written list.
    ASSERT_EQ(acl->length, 1u);
    EXPECT_EQ(acl->elements[0].type, dns_aclelementtype_keyname);
    EXPECT_EQ(acl->elements[0].node_num, 3);
    EXPECT_EQ(match(acl, "10.2.0.1"), 1);
    // The first entry that contains the address decides.
    EXPECT_EQ(match(acl, "10.1.0.1"), 1);
    // The address lies outside both prefixes, so only the key can decide, and it does so whatever
    // its letter case.
    EXPECT_EQ(match(acl, "192.0.2.1", "K."), 3);
    EXPECT_EQ(match(acl, "192.0.2.1"), 0);
}

TEST_F(AclConf, ListsWithoutNegationsAreFlattened) {
    Parse p;
    dns_acl_t *acl;
    ASSERT_EQ(
        convert(p,
                "options { allow-query { 10/8; { 192.0.2.1; localhost; }; !{ 192.0.2.2; }; }; };",
                "allow-query", 0, &acl),
        OMU_R_SUCCESS);
    ASSERT_EQ(acl->length, 1u);
    EXPECT_EQ(acl->elements[0].type, dns_aclelementtype_localhost);
    EXPECT_EQ(acl->elements[0].node_num, 3);
    EXPECT_EQ(match(acl, "192.0.2.1"), 2);
    // A negated list is spliced in with every entry denying.
    EXPECT_EQ(match(acl, "192.0.2.2"), -4);
}

TEST_F(AclConf, ListsWithNegationsOrNoneStayNested) {
    Parse p;
    dns_acl_t *acl;
    ASSERT_EQ(convert(p,
                      "options { allow-query { { !192.0.2.1; 192.0.2.0/24; }; "
                      "{ none; 192.0.2.1; }; 10/8; }; };",
                      "allow-query", 0, &acl),
              OMU_R_SUCCESS);
    ASSERT_EQ(acl->length, 2u);
    EXPECT_EQ(acl->elements[0].type, dns_aclelementtype_nestedacl);
    EXPECT_EQ(acl->elements[1].type, dns_aclelementtype_nestedacl);
    // Both inner lists deny this address, yet a denial inside a nested list is no answer for the
    // outer one. The search moves on to 10/8, which does not contain it, and ends at 0.
    EXPECT_EQ(match(acl, "192.0.2.1"), 0);
    EXPECT_EQ(match(acl, "192.0.2.9"), acl->elements[0].node_num);
    // Each nested list uses up one number whatever it contains, so 10/8 is the third entry.
    EXPECT_EQ(match(acl, "10.0.0.1"), 3);
}

TEST_F(AclConf, NoneAnyAndNamesInAnyCase) {
    Parse p1, p2, p3;
    dns_acl_t *acl;
    ASSERT_EQ(convert(p1, "options { allow-query { !NONE; }; };", "allow-query", 0, &acl),
              OMU_R_SUCCESS);
    // Negating none gives an entry that allows everything, IPv6 included.
    EXPECT_GT(match(acl, "2001:db8::1"), 0);
    EXPECT_TRUE(acl->has_negatives);  // a written "!" counts, whatever it negates
    ASSERT_EQ(convert(p2, "options { allow-query { none; }; };", "allow-query", 0, &acl),
              OMU_R_SUCCESS);
    EXPECT_LT(match(acl, "192.0.2.1"), 0);
    EXPECT_TRUE(acl->has_negatives);
    EXPECT_TRUE(dns_acl_isnone(acl));
    ASSERT_EQ(convert(p3, "options { allow-query { LocalHost; Any; }; };", "allow-query", 0, &acl),
              OMU_R_SUCCESS);
    // Any takes number 2 without becoming an element, so localhost stands alone here. With no
    // environment passed, localhost matches nothing and the address falls through to 2.
    ASSERT_EQ(acl->length, 1u);
    EXPECT_EQ(acl->elements[0].type, dns_aclelementtype_localhost);
    EXPECT_EQ(match(acl, "192.0.2.1"), 2);
}

// Every failure must leave the list null and log exactly one message. The first case loops through
// a second list (a, b, a), the second directly through itself.
TEST_F(AclConf, LoopsAndUndefinedNamesFail) {
    struct {
        const char *conf;
        omu_result_t result;
        const char *log;
    } cases[] = {
        {"acl a { b; }; acl b { a; }; options { allow-query { a; }; };", OMU_R_FAILURE,
         "none:1: acl loop detected: a\n"},
        {"acl a { 10/8; a; }; options { allow-query { a; }; };", OMU_R_FAILURE,
         "none:1: acl loop detected: a\n"},
        {"options { allow-query { 10/8; nosuch; }; };", OMU_R_NOTFOUND,
         "none:1: undefined ACL 'nosuch'\n"},
        {"options { allow-query { key \"a..b\"; }; };", DNS_R_EMPTYLABEL,
         "none:1: key name 'a..b' is not a valid domain name\n"},
    };
    for (const auto &c : cases) {
        Parse p;
        dns_acl_t *acl = nullptr;
        EXPECT_EQ(convert(p, c.conf, "allow-query", 0, &acl), c.result) << c.conf;
        EXPECT_EQ(acl, nullptr);
        EXPECT_EQ(p.log(), c.log) << c.conf;
        // Two of the cases define different lists called "a", so each case starts with an empty
        // context and nothing carries over from the one before.
        cfg_aclconfctx_destroy(&ctx_);
        cfg_aclconfctx_init(&ctx_);
    }
}

// All three clauses are converted from one parse with one context. The named list holds a
// negation, so it stays nested and can be compared by pointer; the blackhole clause spells it "A"
// and must still reach the same object.
TEST_F(AclConf, NamedListIsSharedButSortlistGetsItsOwn) {
    Parse p;
    const std::string conf =
        "acl a { !10.1/16; 10/8; }; "
        "options { allow-query { a; }; blackhole { A; }; sortlist { a; }; };";
    dns_acl_t *q, *b, *s;
    ASSERT_EQ(convert(p, conf, "allow-query", 0, &q), OMU_R_SUCCESS);
    const cfg_obj_t *options = Parse::get(p.tree, "options");
    dns_acl_t *acl = nullptr;
    ASSERT_EQ(
        cfg_acl_fromconfig(Parse::get(options, "blackhole"), p.tree, p.lctx, &ctx_, mctx_, 0, &acl),
        OMU_R_SUCCESS);
    b = acl;
    kept_.push_back(b);
    acl = nullptr;
    ASSERT_EQ(
        cfg_acl_fromconfig(Parse::get(options, "sortlist"), p.tree, p.lctx, &ctx_, mctx_, 3, &acl),
        OMU_R_SUCCESS);
    s = acl;
    kept_.push_back(s);
    ASSERT_EQ(q->length, 1u);
    ASSERT_EQ(b->length, 1u);
    ASSERT_EQ(s->length, 1u);
    EXPECT_EQ(q->elements[0].nestedacl, b->elements[0].nestedacl);
    EXPECT_STREQ(q->elements[0].nestedacl->name, "a");
    EXPECT_NE(s->elements[0].nestedacl, q->elements[0].nestedacl);
    // Built at its own level, the sortlist's copy keeps every entry apart.
    EXPECT_EQ(s->elements[0].nestedacl->length, 2u);
    // At level 0 both entries are prefixes kept outside the element array, hence no elements,
    // against two in the sortlist's copy.
    EXPECT_EQ(q->elements[0].nestedacl->length, 0u);
}

// The lists hold no negations, so at level 0 they would be flattened; level 3 keeps all three
// depths: one outer element, a list of two, and the innermost pair.
TEST_F(AclConf, SortlistLevelKeepsEveryEntryAnElement) {
    Parse p;
    dns_acl_t *acl;
    ASSERT_EQ(convert(p, "options { sortlist { { 192.0.2.0/24; { 10/8; 172.16/12; }; }; }; };",
                      "sortlist", 3, &acl),
              OMU_R_SUCCESS);
    ASSERT_EQ(acl->length, 1u);
    const dns_acl_t *inner = acl->elements[0].nestedacl;
    ASSERT_NE(inner, nullptr);
    ASSERT_EQ(inner->length, 2u);
    const dns_acl_t *pair = inner->elements[1].nestedacl;
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->length, 2u);
    const dns_aclelement_t *e = nullptr;
    int m = 0;
    omu_netaddr_t na = addr("172.16.0.1");
    EXPECT_EQ(dns_acl_match(&na, nullptr, pair, nullptr, &m, &e), OMU_R_SUCCESS);
    EXPECT_EQ(e, &pair->elements[1]);
}

// Replays a case file: the configuration text up to a line "end", then
// "env localhost NAME", "env localnets NAME", "env mapped 0|1" and
// "match NAME ADDRESS KEY|- +|-|0" lines, NAME being an acl statement.
TEST_F(AclConf, CaseFileFromIndependentModel) {
    const char *path = getenv("TARN_ACLCONF_CASES");
    if (path == nullptr) GTEST_SKIP() << "TARN_ACLCONF_CASES names no case file";
    std::ifstream in(path);
    ASSERT_TRUE(in.is_open()) << path;
    std::string line, conf;
    while (std::getline(in, line) && line != "end") conf += line + "\n";
    Parse p;
    ASSERT_EQ(p.buffer(conf, &cfg_type_tarnsrvconf), OMU_R_SUCCESS) << p.log();
    std::map<std::string, dns_acl_t *> named;
    const cfg_obj_t *acls = Parse::get(p.tree, "acl");
    // Converts each acl statement on first use and remembers the outcome, null included. The name
    // is compared exactly, so the case file must spell it as the statement does.
    auto get_acl = [&](const std::string &name) -> dns_acl_t * {
        auto it = named.find(name);
        if (it != named.end()) return it->second;
        for (const cfg_listelt_t *e = cfg_list_first(acls); e != nullptr; e = cfg_list_next(e)) {
            const cfg_obj_t *stmt = cfg_listelt_value(e);
            if (name != cfg_obj_asstring(cfg_tuple_get(stmt, "name"))) continue;
            dns_acl_t *acl = nullptr;
            EXPECT_EQ(cfg_acl_fromconfig(cfg_tuple_get(stmt, "value"), p.tree, p.lctx, &ctx_, mctx_,
                                         0, &acl),
                      OMU_R_SUCCESS)
                << name << p.log();
            if (acl != nullptr) kept_.push_back(acl);
            named[name] = acl;
            return acl;
        }
        ADD_FAILURE() << "no acl " << name;
        return nullptr;
    };
    // Env lines change this in place and hold for the match lines after them until changed again.
    // The lists it points to are owned by kept_.
    dns_aclenv_t env{nullptr, nullptr, OMU_FALSE};
    int matches = 0;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string op;
        words >> op;
        if (op == "env") {
            std::string what, arg;
            words >> what >> arg;
            if (what == "localhost")
                env.localhost = get_acl(arg);
            else if (what == "localnets")
                env.localnets = get_acl(arg);
            else if (what == "mapped")
                env.match_mapped = arg == "1";
        } else if (op == "match") {
            std::string name, address, key, want;
            words >> name >> address >> key >> want;
            dns_acl_t *acl = get_acl(name);
            ASSERT_NE(acl, nullptr);
            int m = match(acl, address, key == "-" ? nullptr : key.c_str(), &env);
            // Only the sign is compared with the model's verdict; the entry number appears just in
            // the failure message.
            const char *got = m > 0 ? "+" : m < 0 ? "-" : "0";
            EXPECT_EQ(got, want) << line << " (answer " << m << ")";
            matches++;
        } else if (!op.empty()) {
            // Blank lines leave op empty and are passed over; any other unknown word ends the
            // replay.
            FAIL() << "bad line: " << line;
        }
    }
    // A file with nothing after its "end" line would otherwise pass without testing a single
    // match.
    EXPECT_GT(matches, 0);
}

}  // namespace
