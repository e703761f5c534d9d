// The sortlist: which ordering a client gets from the configured
// statements, and the rank each address receives under it.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <dns/acl.h>
#include <dns/result.h>
#include <omu/mem.h>
#include <omucfg/aclconf.h>
#include <omucfg/cfg.h>
#include <omucfg/tarnconf.h>

#include <string>
#include <vector>

#include <tarnsrv/globals.h>
#include <tarnsrv/server.h>
#include <tarnsrv/sortlist.h>

namespace {

omu_netaddr_t addr(const char *text) {
    omu_netaddr_t na{};
    na.family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text, &na.type.in), 1) << text;
    return na;
}

class Sortlist : public ::testing::Test {
   protected:
    omu_mem_t *mctx = nullptr;
    cfg_parser_t *pctx = nullptr;
    cfg_obj_t *tree = nullptr;
    cfg_aclconfctx_t actx;
    dns_acl_t *acl = nullptr;
    ns_server_t server{};

    void SetUp() override {
        dns_result_register();
        ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
        ASSERT_EQ(cfg_parser_create(mctx, nullptr, &pctx), OMU_R_SUCCESS);
        cfg_aclconfctx_init(&actx);
        ns_g_server = &server;
    }
    void TearDown() override {
        ns_g_server = nullptr;
        if (acl != nullptr) dns_acl_detach(&acl);
        cfg_aclconfctx_destroy(&actx);
        if (tree != nullptr) cfg_obj_destroy(pctx, &tree);
        cfg_parser_destroy(&pctx);
        omu_mem_destroy(&mctx);
    }

    // The sortlist of `options { sortlist { <text> }; };`, built the way
    // the view configuration builds it.
    void load(const std::string &text) {
        // One parser per configuration, as each load makes its own.
        if (tree != nullptr) cfg_obj_destroy(pctx, &tree);
        cfg_parser_destroy(&pctx);
        ASSERT_EQ(cfg_parser_create(mctx, nullptr, &pctx), OMU_R_SUCCESS);
        std::string conf = "options { sortlist { " + text + " }; };";
        omu_buffer_t b;
        omu_buffer_init(&b, conf.data(), static_cast<unsigned int>(conf.size()));
        omu_buffer_add(&b, static_cast<unsigned int>(conf.size()));
        ASSERT_EQ(cfg_parse_buffer(pctx, &b, &cfg_type_tarnsrvconf, &tree), OMU_R_SUCCESS);
        const cfg_obj_t *options = nullptr, *sortlist = nullptr;
        ASSERT_EQ(cfg_map_get(tree, "options", &options), OMU_R_SUCCESS);
        ASSERT_EQ(cfg_map_get(options, "sortlist", &sortlist), OMU_R_SUCCESS);
        ASSERT_EQ(cfg_acl_fromconfig(sortlist, tree, nullptr, &actx, mctx, 3, &acl),
                  OMU_R_SUCCESS);
    }

    // The ranks client gets for the given addresses; empty for no sorting.
    std::vector<int> ranks(const char *client, const std::vector<const char *> &addrs) {
        omu_netaddr_t c = addr(client);
        dns_addressorderfunc_t order = nullptr;
        const void *arg = nullptr;
        ns_sortlist_byaddrsetup(acl, &c, &order, &arg);
        std::vector<int> out;
        if (order == nullptr) return out;
        for (const char *a : addrs) {
            omu_netaddr_t na = addr(a);
            out.push_back(order(&na, arg));
        }
        return out;
    }
};

TEST_F(Sortlist, NoSortlistNoSorting) {
    omu_netaddr_t c = addr("192.168.1.5");
    const void *arg = &c;
    EXPECT_EQ(ns_sortlist_setup(nullptr, &c, &arg), NS_SORTLISTTYPE_NONE);
    EXPECT_EQ(arg, nullptr);
}

TEST_F(Sortlist, PreferenceListRanksInOrderNegatedLast) {
    load("{ 192.168.1.0/24; { 192.168.1.0/24; 10.0.0.0/8; !172.16.0.0/12; }; };");
    std::vector<int> r = ranks("192.168.1.5", {"192.168.1.9", "10.1.2.3", "8.8.8.8", "172.16.0.1"});
    ASSERT_EQ(r.size(), 4u);
    // Earlier preference entries first, then unmentioned, negated last.
    EXPECT_LT(r[0], r[1]);
    EXPECT_LT(r[1], r[2]);
    EXPECT_EQ(r[2], NS_SORTLIST_NEUTRALRANK);
    EXPECT_GT(r[3], r[2]);
    EXPECT_LT(r[3], NS_SORTLIST_LASTRANK);
    // A client no statement selects is not sorted.
    EXPECT_TRUE(ranks("10.9.9.9", {"192.168.1.9"}).empty());
}

TEST_F(Sortlist, StatementShapes) {
    struct Row {
        const char *what;
        const char *sortlist;
        const char *client;
        std::vector<const char *> addrs;
        std::vector<int> want;  // empty: no sorting
    };
    const int L = NS_SORTLIST_LASTRANK;
    const Row rows[] = {
        {"a selector alone sorts what it matches first", "{ 10.0.0.0/8; };", "10.1.1.1",
         {"10.2.2.2", "192.0.2.1"}, {0, L}},
        {"a negated selector switches sorting off for everyone",
         "{ !192.168.0.0/16; }; { 10.0.0.0/8; };", "10.1.1.1", {"10.2.2.2"}, {}},
        {"three elements switch sorting off, later statements unread",
         "{ 1.0.0.0/8; 2.0.0.0/8; 3.0.0.0/8; }; { 10.0.0.0/8; };", "10.1.1.1", {"10.2.2.2"}, {}},
        // Address entries reach the sortlist as one-entry lists of their own,
        // so a single preference address is a preference list of one.
        {"a single preference address comes first", "{ 10.0.0.0/8; 192.0.2.1; };",
         "10.1.1.1", {"192.0.2.1", "10.2.2.2"}, {1, NS_SORTLIST_NEUTRALRANK}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        if (acl != nullptr) dns_acl_detach(&acl);
        load(row.sortlist);
        EXPECT_EQ(ranks(row.client, row.addrs), row.want);
    }
}

}  // namespace
