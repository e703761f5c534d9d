// The configuration checks called as the daemon calls them: the result of
// the whole check (which step's failure is returned), the key check alone
// on a control key file, and the control-key lookup. The messages
// themselves are pinned by tests/system/lint_cases through tarnsrv-lint.
#include <gtest/gtest.h>
#include <omu/buffer.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omucfg/cfg.h>
#include <omucfg/log.h>
#include <omucfg/tarnconf.h>
#include <tarnlib/check.h>

#include <string>

namespace {

// One log context for the process (categories are registered once); its
// channel writes nowhere.
omu_log_t *test_log() {
    // The initializer runs on the first call only, and later calls return the same context.
    // Neither the log nor its memory context is destroyed here, so both outlast every fixture.
    static omu_log_t *lctx = [] {
        omu_mem_t *mctx = nullptr;
        omu_log_t *l = nullptr;
        omu_logconfig_t *lcfg = nullptr;
        EXPECT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
        EXPECT_EQ(omu_log_create(mctx, &l, &lcfg), OMU_R_SUCCESS);
        cfg_log_init(l);
        EXPECT_EQ(omu_log_usechannel(lcfg, "null", nullptr, nullptr), OMU_R_SUCCESS);
        return l;
    }();
    return lctx;
}

// Gives a test its own memory context, parser and parsed tree, while the log context is shared by
// all of them. The pointer from parse() is the fixture's own tree_, so it must not be used after
// TearDown.
class Check : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx_), OMU_R_SUCCESS);
        ASSERT_EQ(cfg_parser_create(mctx_, test_log(), &pctx_), OMU_R_SUCCESS);
    }
    void TearDown() override {
        // Undoes SetUp in reverse: destroying the tree needs the parser, and the parser was made
        // from the memory context. The null checks matter because googletest calls TearDown even
        // when an ASSERT ended SetUp early.
        if (tree_ != nullptr) cfg_obj_destroy(pctx_, &tree_);
        if (pctx_ != nullptr) cfg_parser_destroy(&pctx_);
        if (mctx_ != nullptr) omu_mem_destroy(&mctx_);
        pctx_ = nullptr;
        mctx_ = nullptr;
    }
    const cfg_obj_t *parse(const std::string &text, const cfg_type_t *type) {
        // The buffer points into text_, which is a member so that the bytes outlive this call and
        // can be passed as non-const data.
        text_ = text;
        omu_buffer_t b;
        omu_buffer_init(&b, text_.data(), static_cast<unsigned int>(text_.size()));
        omu_buffer_add(&b, static_cast<unsigned int>(text_.size()));
        // EXPECT, not ASSERT, because a fatal assertion cannot be used in a function that returns
        // a value. After a failed parse the caller still gets tree_, which the table tests check
        // for null.
        EXPECT_EQ(cfg_parse_buffer(pctx_, &b, type, &tree_), OMU_R_SUCCESS) << text;
        return tree_;
    }
    static const cfg_obj_t *get(const cfg_obj_t *map, const char *name) {
        const cfg_obj_t *obj = nullptr;
        // An absent clause comes back as null, so calls can be nested without handling a result
        // code.
        return cfg_map_get(map, name, &obj) == OMU_R_SUCCESS ? obj : nullptr;
    }

    omu_mem_t *mctx_ = nullptr;
    cfg_parser_t *pctx_ = nullptr;
    cfg_obj_t *tree_ = nullptr;
    std::string text_;
};

TEST_F(Check, WholeConfigurationResults) {
    // Two cases pair a redefined "_default" view with or without an interval that fails on its own
    // with OMU_R_FAILURE. Both expect OMU_R_EXISTS, so the options failure does not replace the
    // view's result, although options comes later in the text.
    struct {
        const char *conf;
        omu_result_t result;
    } cases[] = {
        {"options { recursion yes; };", OMU_R_SUCCESS},
        // Warnings never fail the check.
        {"options { preferred-glue bogus; };", OMU_R_SUCCESS},
        {"zone \"a\" { type master; file \"a\"; allow-update { any; }; update-policy local; };",
         OMU_R_SUCCESS},
        {"controls { unix \"/tmp/s\" perm 0666 owner 0 group 0; };", OMU_R_SUCCESS},
        {"options { cleaning-interval 40321; };", OMU_R_FAILURE},
        // A redefined built-in view is remembered as "already exists".
        {"view \"_default\" { };", OMU_R_EXISTS},
        {"view \"_default\" { }; options { cleaning-interval 40321; };", OMU_R_EXISTS},
        {"view \"x\" { }; view \"x\" { };", OMU_R_FAILURE},
        {"trusted-keys { \"a\" 65536 3 8 \"AQAB\"; };", OMU_R_FAILURE},
        {"zone \"a\" { type slave; masters { 192.0.2.1; }; check-integrity yes; };", OMU_R_FAILURE},
    };
    for (const auto &c : cases) {
        // The first pass discards what googletest's own SetUp made; the objects of the last case
        // are left to its final TearDown.
        TearDown();  // a fresh parser and memory for each case
        SetUp();
        const cfg_obj_t *config = parse(c.conf, &cfg_type_tarnsrvconf);
        ASSERT_NE(config, nullptr);
        EXPECT_EQ(tarnlib_check_tarnsrvconf(config, test_log(), mctx_), c.result) << c.conf;
    }
}

TEST_F(Check, KeyOfAControlKeyFile) {
    // The digest suffix separates two errors: hmac-sha512-256 passes, and 520 exceeds the 512 bits
    // of a known algorithm and is out of range, whereas hmac-sha3 is an unknown name. A missing
    // secret and an undecodable one also differ in result.
    struct {
        const char *file;
        omu_result_t result;
    } cases[] = {
        {"key \"rndc-key\" { algorithm hmac-md5; secret \"c2VjcmV0\"; };", OMU_R_SUCCESS},
        {"key \"k\" { algorithm hmac-sha512-256; secret \"c2VjcmV0\"; };", OMU_R_SUCCESS},
        {"key \"k\" { algorithm hmac-sha512-520; secret \"c2VjcmV0\"; };", OMU_R_RANGE},
        {"key \"k\" { algorithm hmac-sha3; secret \"c2VjcmV0\"; };", OMU_R_NOTFOUND},
        {"key \"k\" { algorithm hmac-md5; };", OMU_R_FAILURE},
        {"key \"k\" { algorithm hmac-md5; secret \"!!!!\"; };", OMU_R_BADBASE64},
    };
    for (const auto &c : cases) {
        TearDown();
        SetUp();
        const cfg_obj_t *file = parse(c.file, &cfg_type_tarnctlkey);
        ASSERT_NE(file, nullptr);
        // In this grammar "key" yields the key map itself, so it goes to the check directly; in
        // the tarnsrv.conf grammar the same name yields a list.
        EXPECT_EQ(tarnlib_check_key(get(file, "key"), test_log()), c.result) << c.file;
    }
}

// K finds the key "k" because case is ignored, but "k." does not: the trailing dot counts as text,
// though both would be the same DNS name.
TEST_F(Check, ControlKeysAreComparedAsWritten) {
    const cfg_obj_t *config = parse(
        "key \"k\" { algorithm hmac-md5; secret \"c2VjcmV0\"; };"
        "controls { inet 127.0.0.1 allow { any; } keys { K; };"
        "           inet 127.0.0.1 allow { any; } keys { k.; }; };",
        &cfg_type_tarnsrvconf);
    // Both levels are lists: the controls statements, then the inet entries inside one of them.
    // The entries follow the order of the text, so the first names K and the next k.
    const cfg_obj_t *controls = cfg_listelt_value(cfg_list_first(get(config, "controls")));
    const cfg_listelt_t *inet = cfg_list_first(get(controls, "inet"));
    EXPECT_EQ(tarnlib_check_controlskeys(cfg_listelt_value(inet), get(config, "key"), test_log()),
              OMU_R_SUCCESS);
    EXPECT_EQ(tarnlib_check_controlskeys(cfg_listelt_value(cfg_list_next(inet)), get(config, "key"),
                                         test_log()),
              OMU_R_NOTFOUND);
    // Over the whole statement, the unknown key of the second inet decides the result even though
    // the first one passes.
    EXPECT_EQ(tarnlib_check_controls(config, test_log(), mctx_), OMU_R_NOTFOUND);
}

}  // namespace
