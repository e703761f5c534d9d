// Keys from configuration: TSIG rings of a view (global and view keys,
// truncated digests, names in any case, failures with their messages) and
// the TKEY context from the options.
#include <dns/name.h>
#include <dns/result.h>
#include <dns/tkey.h>
#include <dns/tsig.h>
#include <dst/dst.h>
#include <omu/entropy.h>
#include <tarnsrv/tkeyconf.h>
#include <tarnsrv/tsigconf.h>

#include <string>

#include "daemon_testutil.h"

namespace {

// The returned name lives inside `*f`, so the caller's dns_fixedname_t must outlast every use of
// the pointer. The buffer is laid directly over `text` with its whole length marked as used; the
// cast only satisfies the buffer's type, since the text is just read. With the root as origin, a
// name without a final dot such as "own" comes out absolute. A parse error marks the test as
// failed but still returns the name.
dns_name_t *name_of(const char *text, dns_fixedname_t *f) {
    dns_name_t *name = dns_fixedname_initname(f);
    omu_buffer_t b;
    omu_buffer_init(&b, const_cast<char *>(text), static_cast<unsigned int>(strlen(text)));
    omu_buffer_add(&b, static_cast<unsigned int>(strlen(text)));
    EXPECT_EQ(dns_name_fromtext(name, &b, dns_rootname, 0, nullptr), OMU_R_SUCCESS);
    return name;
}

class KeyConfTest : public ConfigTest {
   protected:
    void SetUp() override {
        ConfigTest::SetUp();
        dns_result_register();  // the texts of the messages below
        ASSERT_EQ(dst_lib_init(mctx_, nullptr, 0), OMU_R_SUCCESS);
        ASSERT_EQ(omu_entropy_create(mctx_, &entropy_), OMU_R_SUCCESS);
    }
    void TearDown() override {
        // The ring goes first because its keys hold dst keys, which must be released while the dst
        // library and the memory context still exist. The rest is undone in the reverse order of
        // SetUp.
        if (ring_ != nullptr) dns_tsigkeyring_destroy(&ring_);
        omu_entropy_detach(&entropy_);
        dst_lib_destroy();
        ConfigTest::TearDown();
    }
    // The ring of the first view of `text` (or of no view).
    omu_result_t ring(const std::string &text, bool inview) {
        // Frees the ring of an earlier call, so one test can build several and ring_ is null
        // whenever a new build starts. RingFailures depends on this to see that a failed build
        // leaves it null.
        if (ring_ != nullptr) dns_tsigkeyring_destroy(&ring_);
        const cfg_obj_t *conf = parse(text);
        const cfg_obj_t *vconfig = nullptr;
        // Only the first view statement is taken: in GlobalAndViewKeys that is "v", and "w" plays
        // no part. When `inview` is false, vconfig stays null, which stands for having no view.
        if (inview) vconfig = cfg_listelt_value(cfg_list_first(get(conf, "view")));
        return ns_tsigkeyring_fromconfig(conf, vconfig, mctx_, &ring_);
    }
    // The digest bits of the key `name` in the ring, or -1 when absent.
    int bits(const char *name) {
        // The lookup passes no algorithm, so a key is found by its name alone. A successful find
        // hands over a reference to the key, which is detached once the size has been read.
        dns_fixedname_t f;
        dns_tsigkey_t *key = nullptr;
        if (dns_tsigkey_find(&key, name_of(name, &f), nullptr, ring_) != OMU_R_SUCCESS) return -1;
        int b = dst_key_getbits(key->key);
        dns_tsigkey_detach(&key);
        return b;
    }
    dns_tsig_keyring_t *ring_ = nullptr;
    omu_entropy_t *entropy_ = nullptr;
};

// The quotes are part of the constant, so it can be spliced straight into a key statement.
// RingFailures searches the log for the first characters of this text, so a new value here needs
// the same change there.
const std::string secret = "\"c2VjcmV0IHNlY3JldCBzZWNyZXQgc2VjcmV0IQ==\"";

TEST_F(KeyConfTest, GlobalAndViewKeys) {
    const std::string text =
        "key global { algorithm hmac-sha256-128; secret " + secret + "; };"
        "key md5 { algorithm hmac-md5.sig-alg.reg.int; secret " + secret + "; };"
        "view v { key own { algorithm HMAC-SHA1; secret " + secret + "; }; };"
        "view w { };";
    ASSERT_EQ(ring(text, true), OMU_R_SUCCESS);
    // The size follows the "-128" suffix of the algorithm, not the 256 bits of a full SHA-256
    // digest. Finding this key also shows that a view's ring includes the keys defined outside it.
    EXPECT_EQ(bits("global"), 128);
    // No truncation here: 128 bits is the full length of an MD5 digest, just as 160 is for SHA-1
    // below.
    EXPECT_EQ(bits("md5"), 128);
    EXPECT_EQ(bits("own"), 160);
    EXPECT_EQ(bits("OWN"), 160);  // names in any case

    // Without a view statement (the default view): global keys only.
    ASSERT_EQ(ring(text, false), OMU_R_SUCCESS);
    EXPECT_EQ(bits("global"), 128);
    // The text still contains view "v" with this key, but with no view passed in its keys are not
    // looked at.
    EXPECT_EQ(bits("own"), -1);

    // No key statement at all: an empty ring.
    ASSERT_EQ(ring("options { };", false), OMU_R_SUCCESS);
    // Having no keys is a success with a real ring, not a null pointer, so the lookup below has
    // something to search.
    ASSERT_NE(ring_, nullptr);
    EXPECT_EQ(bits("global"), -1);
}

TEST_F(KeyConfTest, RingFailures) {
    // Each entry of `messages` must occur somewhere in the log, as a substring and in no
    // particular order. In the duplicate cases the message names the later statement in its own
    // spelling: "Key1" followed by "key1" reports 'key1', and a global "k" followed by a view's
    // "K" reports 'K'.
    struct {
        std::string text;
        bool inview;
        omu_result_t result;
        std::vector<std::string> messages;
    } cases[] = {
        {"key Key1 { algorithm hmac-sha256; secret " + secret + "; };"
         "key key1 { algorithm hmac-sha256; secret " + secret + "; };",
         false, OMU_R_EXISTS, {"configuring key 'key1': already exists"}},
        {"key k { algorithm hmac-sha256; secret " + secret + "; };"
         "view v { key K { algorithm hmac-sha1; secret " + secret + "; }; };",
         true, OMU_R_EXISTS, {"configuring key 'K': already exists"}},
        {"key k {\n algorithm hmac-sha999;\n secret " + secret + "; };", false, DNS_R_BADALG,
         {"none:2: key 'k': has a unsupported algorithm 'hmac-sha999'",
          "configuring key 'k': bad algorithm"}},
        {"key k { algorithm hmac-sha256-300; secret " + secret + "; };", false, DNS_R_BADALG,
         {"has a unsupported algorithm 'hmac-sha256-300'"}},
        {"key k { algorithm hmac-sha256; secret \"not*base64\"; };", false, OMU_R_BADBASE64,
         {"configuring key 'k': bad base64 encoding"}},
        {"key \"a..b\" { algorithm hmac-sha256; secret " + secret + "; };", false,
         DNS_R_EMPTYLABEL, {"configuring key 'a..b': empty label"}},
    };
    for (const auto &c : cases) {
        // Without this, a message left by an earlier case could satisfy a later one.
        log_.clear();
        EXPECT_EQ(ring(c.text, c.inview), c.result) << c.text;
        // A failure yields no partial ring, even when an earlier key was good, as with "Key1"
        // before its duplicate.
        EXPECT_EQ(ring_, nullptr) << c.text;
        for (const auto &m : c.messages)
            EXPECT_NE(log_.text().find(m), std::string::npos) << m << "\n" << log_.text();
        // The secret itself never shows.
        EXPECT_EQ(log_.text().find("c2VjcmV0"), std::string::npos);
    }
}

TEST_F(KeyConfTest, TkeyContext) {
    struct {
        const char *options;
        omu_result_t result;
        const char *domain;
    } cases[] = {
        {"", OMU_R_SUCCESS, nullptr},
        {"tkey-domain \"Keys.Example\";", OMU_R_SUCCESS, "Keys.Example"},
        {"tkey-domain \"a..b\";", DNS_R_EMPTYLABEL, nullptr},
        // No GSS-API in this system.
        {"tkey-gssapi-credential \"DNS/ns.example\";", OMU_R_NOTIMPLEMENTED, nullptr},
        {"tkey-dhkey \"ns.example.\" 12345;", OMU_R_FILENOTFOUND, nullptr},
    };
    for (const auto &c : cases) {
        const cfg_obj_t *conf = parse(std::string("options { ") + c.options + " };");
        dns_tkeyctx_t *tctx = nullptr;
        EXPECT_EQ(ns_tkeyctx_fromconfig(options(conf), mctx_, entropy_, &tctx), c.result)
            << c.options;
        // A failed call must leave the context null, so there is nothing to destroy and the loop
        // can move on.
        if (c.result != OMU_R_SUCCESS) {
            EXPECT_EQ(tctx, nullptr);
            continue;
        }
        ASSERT_NE(tctx, nullptr);
        // The one case that names a Diffie-Hellman key ends in an error, so no context that gets
        // this far has one.
        EXPECT_EQ(tctx->dhkey, nullptr);
        if (c.domain == nullptr) {
            EXPECT_EQ(tctx->domain, nullptr);
        } else {
            ASSERT_NE(tctx->domain, nullptr);
            char buf[DNS_NAME_FORMATSIZE];
            dns_name_format(tctx->domain, buf, sizeof(buf));
            // The text form keeps the capitals of the configuration and carries no final dot,
            // although the name is absolute.
            EXPECT_STREQ(buf, c.domain);
        }
        dns_tkeyctx_destroy(&tctx);
    }
}

}  // namespace
