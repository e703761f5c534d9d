// The validator driven through a view whose cache holds a small signed
// hierarchy made in the fixture by our own signing code: the root (the
// trust anchor), a signed "example." with a DS in the root, an unsigned
// delegation "insecure.", and an "island." reachable only by lookaside.
#include <dns/db.h>
#include <dns/dnssec.h>
#include <dns/ds.h>
#include <dns/keytable.h>
#include <dns/message.h>
#include <dns/ncache.h>
#include <dns/nsec3.h>
#include <dns/rdatalist.h>
#include <dns/rdatastruct.h>
#include <dns/result.h>
#include <dns/validator.h>
#include <dst/dst.h>
#include <gtest/gtest.h>
#include <omu/base32.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "dnssec_testutil.h"
#include "resolver_testutil.h"

namespace {

using bytes = std::vector<unsigned char>;
using rbtdbtest::Name;

constexpr unsigned int RSASHA256 = 8;
constexpr unsigned int VAL_REVOKE = 0x80;  // DNSKEY flag, low byte

// One record set in wire form.
struct Set {
    std::string owner;
    dns_rdatatype_t type = 0;
    dns_rdatatype_t covers = 0;
    dns_ttl_t ttl = 3600;
    std::vector<bytes> data;
};

// An rdataset bound over a set's records.
struct Bound {
    Name name;
    std::vector<bytes> data;
    std::vector<dns_rdata_t> rd;
    dns_rdatalist_t list;
    dns_rdataset_t set;
    explicit Bound(const Set &s) : name(s.owner), data(s.data), rd(s.data.size()) {
        dns_rdatalist_init(&list);
        list.rdclass = 1;
        list.type = s.type;
        list.covers = s.covers;
        list.ttl = s.ttl;
        for (size_t i = 0; i < data.size(); i++) {
            dns_rdata_init(&rd[i]);
            omu_region_t r{data[i].data(), static_cast<unsigned int>(data[i].size())};
            dns_rdata_fromregion(&rd[i], 1, s.type, &r);
            OMU_LIST_APPEND(list.rdata, &rd[i], link);
        }
        dns_rdataset_init(&set);
        EXPECT_EQ(dns_rdatalist_tordataset(&list, &set), OMU_R_SUCCESS);
    }
    ~Bound() {
        if (dns_rdataset_isassociated(&set)) dns_rdataset_disassociate(&set);
    }
};

struct Key {
    std::string owner;
    dst_key_t *key = nullptr;
    bytes rdata;  // the DNSKEY record data
    dns_keytag_t tag = 0;
};

// A negative response's authority section, held for a validation.
struct Msg {
    dns_message_t *msg = nullptr;
    std::list<Bound> sets;
    std::deque<Name> names;
    std::vector<dns_name_t *> added;
    Msg(omu_mem_t *mctx, unsigned int rcode) {
        EXPECT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &msg), OMU_R_SUCCESS);
        msg->rcode = static_cast<dns_rcode_t>(rcode);
    }
    void add(const Set &s, dns_trust_t trust = dns_trust_pending_answer) {
        sets.emplace_back(s);
        Bound &b = sets.back();
        b.set.trust = trust;
        b.set.attributes |= DNS_RDATASETATTR_NCACHE;
        dns_name_t *n = nullptr;
        for (dns_name_t *a : added)
            if (dns_name_equal(a, b.name.name)) n = a;
        if (n == nullptr) {
            n = b.name.name;
            n->attributes |= DNS_NAMEATTR_NCACHE;
            dns_message_addname(msg, n, DNS_SECTION_AUTHORITY);
            added.push_back(n);
        }
        OMU_LIST_APPEND(n->list, &b.set, link);
        msg->counts[DNS_SECTION_AUTHORITY] += static_cast<unsigned int>(s.data.size());
    }
    ~Msg() {
        for (dns_name_t *n : added) {
            dns_message_removename(msg, n, DNS_SECTION_AUTHORITY);
            while (!OMU_LIST_EMPTY(n->list)) {
                dns_rdataset_t *r = OMU_LIST_HEAD(n->list);
                OMU_LIST_UNLINK(n->list, r, link);
            }
        }
        dns_message_destroy(&msg);
    }
};

struct Outcome {
    omu_result_t result = OMU_R_FAILURE;
    dns_trust_t trust = 0;
    dns_ttl_t ttl = 0;
    bool optout = false;
    bool proofs[4] = {};
    unsigned int verifies = 0, hashes = 0;
};

class ValidatorTest : public restest::ResolverTest {
   public:
    std::map<std::string, Key> keys;
    dns_keytable_t *anchors = nullptr;
    omu_stdtime_t now = 0;

    void SetUp() override {
        ResolverTest::SetUp();
        make_resolver();
        omu_stdtime_get(&now);
        ASSERT_EQ(dns_view_initsecroots(view, mctx), OMU_R_SUCCESS);
        ASSERT_EQ(dns_view_getsecroots(view, &anchors), OMU_R_SUCCESS);
    }
    void TearDown() override {
        if (anchors != nullptr) dns_keytable_detach(&anchors);
        for (auto &k : keys)
            if (k.second.key != nullptr) dst_key_free(&k.second.key);
        ResolverTest::TearDown();
    }

    Set parse(const std::string &owner, const std::string &type,
              const std::vector<std::string> &texts, dns_ttl_t ttl = 3600) {
        rbtdbtest::Records r(mctx, type, ttl, texts);
        Set s;
        s.owner = owner;
        s.type = r.rdataset.type;
        s.ttl = ttl;
        for (omu_result_t x = dns_rdataset_first(&r.rdataset); x == OMU_R_SUCCESS;
             x = dns_rdataset_next(&r.rdataset)) {
            dns_rdata_t rd = DNS_RDATA_INIT;
            dns_rdataset_current(&r.rdataset, &rd);
            s.data.emplace_back(rd.data, rd.data + rd.length);
        }
        return s;
    }

    Key &genkey(const std::string &id, const std::string &owner, unsigned int flags = 257) {
        Key &k = keys[id];
        k.owner = owner;
        Name n(owner);
        EXPECT_EQ(dst_key_generate(n.name, RSASHA256, 1024, 0, flags, 3, 1, mctx, &k.key),
                  OMU_R_SUCCESS);
        unsigned char buf[1024];
        omu_buffer_t b;
        omu_buffer_init(&b, buf, sizeof(buf));
        EXPECT_EQ(dst_key_todns(k.key, &b), OMU_R_SUCCESS);
        k.rdata.assign(buf, buf + omu_buffer_usedlength(&b));
        k.tag = dst_key_id(k.key);
        return k;
    }

    // The unrevoked form of a revoked key, as an anchor for it would hold
    // it, under the id "anchor".
    Key &unrevoked(const Key &rev) {
        Key &anch = keys["anchor"];
        anch.owner = rev.owner;
        anch.rdata = rev.rdata;
        anch.rdata[1] &= static_cast<unsigned char>(~VAL_REVOKE);
        omu_region_t reg{anch.rdata.data(), static_cast<unsigned int>(anch.rdata.size())};
        anch.tag = dst_region_computeid(&reg, RSASHA256);
        return anch;
    }

    Set dnskeys(const std::string &owner, const std::vector<Key *> &ks) {
        Set s;
        s.owner = owner;
        s.type = dns_rdatatype_dnskey;
        for (Key *k : ks) s.data.push_back(k->rdata);
        return s;
    }

    // RRSIGs of s by each key, valid from now+from to now+until.
    Set sign(const Set &s, const std::vector<Key *> &ks, long from = -3600, long until = 86400,
             const std::string &as = "") {
        Set sig;
        sig.owner = s.owner;
        sig.type = dns_rdatatype_rrsig;
        sig.covers = s.type;
        sig.ttl = s.ttl;
        Set signed_as = s;
        if (!as.empty()) signed_as.owner = as;
        for (Key *k : ks) {
            Bound b(signed_as);
            omu_stdtime_t inception = static_cast<omu_stdtime_t>(now + from);
            omu_stdtime_t expire = static_cast<omu_stdtime_t>(now + until);
            unsigned char buf[2048];
            omu_buffer_t buffer;
            omu_buffer_init(&buffer, buf, sizeof(buf));
            dns_rdata_t sigrdata = DNS_RDATA_INIT;
            EXPECT_EQ(dns_dnssec_sign(b.name.name, &b.set, k->key, &inception, &expire, mctx,
                                      &buffer, &sigrdata),
                      OMU_R_SUCCESS);
            sig.data.emplace_back(sigrdata.data, sigrdata.data + sigrdata.length);
        }
        return sig;
    }

    bytes dsof(const Key &k, unsigned int digest) {
        Name n(k.owner);
        dns_rdata_t keyrd = DNS_RDATA_INIT;
        omu_region_t r{const_cast<unsigned char *>(k.rdata.data()),
                       static_cast<unsigned int>(k.rdata.size())};
        dns_rdata_fromregion(&keyrd, 1, dns_rdatatype_dnskey, &r);
        unsigned char buf[DNS_DS_BUFFERSIZE];
        dns_rdata_t ds = DNS_RDATA_INIT;
        EXPECT_EQ(dns_ds_buildrdata(n.name, &keyrd, digest, buf, &ds), OMU_R_SUCCESS);
        return bytes(ds.data, ds.data + ds.length);
    }

    Set dsset(const std::string &owner, const std::vector<bytes> &records) {
        Set s;
        s.owner = owner;
        s.type = dns_rdatatype_ds;
        s.data = records;
        return s;
    }

    void put(const Set &s, dns_trust_t trust = dns_trust_pending_answer) {
        Bound b(s);
        b.set.trust = trust;
        dns_dbnode_t *node = nullptr;
        ASSERT_EQ(dns_db_findnode(cache, b.name.name, true, &node), OMU_R_SUCCESS);
        EXPECT_EQ(dns_db_addrdataset(cache, node, nullptr, now, &b.set, 0, nullptr), OMU_R_SUCCESS);
        dns_db_detachnode(cache, &node);
    }
    void putsigned(const Set &s, const std::vector<Key *> &ks,
                   dns_trust_t trust = dns_trust_pending_answer) {
        put(s, trust);
        put(sign(s, ks), trust);
    }

    // A negative-cache entry for owner/covers from an authority section.
    void putneg(const std::string &owner, dns_rdatatype_t covers, unsigned int rcode,
                const std::vector<Set> &authority) {
        Msg m(mctx, rcode);
        for (const Set &s : authority) m.add(s);
        Name n(owner);
        dns_dbnode_t *node = nullptr;
        ASSERT_EQ(dns_db_findnode(cache, n.name, true, &node), OMU_R_SUCCESS);
        EXPECT_EQ(dns_ncache_add(m.msg, cache, node, covers, now, 3600, nullptr), OMU_R_SUCCESS);
        dns_db_detachnode(cache, &node);
    }

    void anchor(const Key &k, bool managed = false) {
        Name n(k.owner);
        dns_rdata_t rd = DNS_RDATA_INIT;
        omu_region_t r{const_cast<unsigned char *>(k.rdata.data()),
                       static_cast<unsigned int>(k.rdata.size())};
        dns_rdata_fromregion(&rd, 1, dns_rdatatype_dnskey, &r);
        dst_key_t *dk = nullptr;
        ASSERT_EQ(dns_dnssec_keyfromrdata(n.name, &rd, mctx, &dk), OMU_R_SUCCESS);
        ASSERT_EQ(dns_keytable_add(anchors, managed, &dk), OMU_R_SUCCESS);
    }

    // The signed root with its anchor and a signed example. below it,
    // each zone's key set signed by its one key.
    void hierarchy(unsigned int dsdigest = DNS_DSDIGEST_SHA256) {
        Key &r = genkey("root", ".");
        Key &e = genkey("example", "example.");
        anchor(r);
        putsigned(dnskeys(".", {&r}), {&r});
        putsigned(dnskeys("example.", {&e}), {&e});
        putsigned(dsset("example.", {dsof(e, dsdigest)}), {&r});
    }

    // "island.", an unsigned delegation from the root whose keys are
    // published under the lookaside domain "dlv.example." (with its record
    // there when withrecord).
    void island(bool withrecord) {
        Key &r = keys["root"];
        Key &e = keys["example"];
        Key &i = genkey("island", "island.");
        Set nsec = parse("island.", "NSEC", {"zzz. NS RRSIG NSEC"});
        putneg("island.", dns_rdatatype_ds, 0, {nsec, sign(nsec, {&r})});
        putsigned(dnskeys("island.", {&i}), {&i});
        putsigned(parse("www.island.", "A", {"192.0.2.5"}), {&i});
        if (withrecord) {
            Set dlv;
            dlv.owner = "island.dlv.example.";
            dlv.type = dns_rdatatype_dlv;
            dlv.data = {dsof(i, 2)};
            putsigned(dlv, {&e});
        }
        view->dlv = dns_fixedname_initname(&view->dlv_fixed);
        Name d("dlv.example.");
        ASSERT_EQ(dns_name_copy(d.name, view->dlv, nullptr), OMU_R_SUCCESS);
    }

    // What the validator says about name/type, found pending in the cache
    // (or, with m, a negative answer; with m and answer, the cached answer
    // with m's proofs, as for a wildcard), and the trust the cache then
    // holds.
    Outcome validate(const std::string &owner, const std::string &type, Msg *m = nullptr,
                     bool withsigs = true, Set *instead = nullptr, bool answer = false) {
        Outcome out;
        Name n(owner);
        dns_rdatatype_t t = rbtdbtest::Records(mctx, type, 0, {}).rdataset.type;
        dns_rdataset_t rds, sigs;
        dns_rdataset_init(&rds);
        dns_rdataset_init(&sigs);
        std::unique_ptr<Bound> local;
        if ((m == nullptr || answer) && instead == nullptr) {
            dns_fixedname_t ff;
            omu_result_t fr =
                dns_view_find(view, n.name, t, 0, DNS_DBFIND_ALLOWPENDING, false, nullptr, nullptr,
                              dns_fixedname_initname(&ff), &rds, &sigs);
            EXPECT_EQ(fr, OMU_R_SUCCESS) << owner << "/" << type;
            if (fr != OMU_R_SUCCESS) return out;
        } else if (instead != nullptr) {
            local = std::make_unique<Bound>(*instead);
            local->set.trust = dns_trust_pending_answer;
        }
        dns_rdataset_t *rp = (m != nullptr && !answer) ? nullptr : local ? &local->set : &rds;
        dns_rdataset_t *sp =
            ((m == nullptr || answer) && withsigs && dns_rdataset_isassociated(&sigs)) ? &sigs
                                                                                       : nullptr;
        dns_validator_t *val = nullptr;
        EXPECT_EQ(dns_validator_create(view, n.name, t, rp, sp, m != nullptr ? m->msg : nullptr, 0,
                                       task, disptest::collect, &w, &val),
                  OMU_R_SUCCESS);
        omu_event_t *ev = w.pop();
        EXPECT_NE(ev, nullptr) << "no done event";
        if (ev != nullptr) {
            dns_validatorevent_t *vev = reinterpret_cast<dns_validatorevent_t *>(ev);
            EXPECT_EQ(ev->ev_type, DNS_EVENT_VALIDATORDONE);
            out.result = vev->result;
            out.optout = vev->optout;
            for (int i = 0; i < 4; i++) out.proofs[i] = vev->proofs[i] != nullptr;
            if (rp != nullptr) {
                out.trust = rp->trust;
                out.ttl = rp->ttl;
            }
            dns_validator_workdone(val, &out.verifies, &out.hashes);
            omu_event_free(&ev);
        }
        dns_validator_destroy(&val);
        EXPECT_EQ(val, nullptr);
        if (getenv("VALTEST_LOG") != nullptr) fprintf(stderr, "%s\n", logged().c_str());
        if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
        if (dns_rdataset_isassociated(&sigs)) dns_rdataset_disassociate(&sigs);
        return out;
    }

    // The cached answer owner/type with the proofs of m.
    Outcome validate_answer(const std::string &owner, const std::string &type, Msg &m) {
        return validate(owner, type, &m, true, nullptr, true);
    }

    // The trust the cache holds for owner/type.
    dns_trust_t cachedtrust(const std::string &owner, dns_rdatatype_t t) {
        Name n(owner);
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        dns_fixedname_t ff;
        if (dns_view_find(view, n.name, t, 0, DNS_DBFIND_ALLOWPENDING, false, nullptr, nullptr,
                          dns_fixedname_initname(&ff), &rds, nullptr) != OMU_R_SUCCESS)
            return 0;
        dns_trust_t trust = rds.trust;
        dns_rdataset_disassociate(&rds);
        return trust;
    }
};

std::string rtext(omu_result_t r) {
    return dns_result_totext(r);
}

// Another key with the same tag: one unit moved between two modulus bytes
// of the same parity (the tag is a plain sum of 16-bit words).
// The byte moved down comes first, so the twin sorts before the original;
// positions are moved down in steps of two until the bytes allow it.
bytes twin_of(const bytes &rdata, size_t i, size_t j) {
    bytes twin = rdata;
    while (i >= 6 && j >= 6 && (twin[i] == 0 || twin[j] == 0xff)) i -= 2, j -= 2;
    twin[i]--;
    twin[j]++;
    return twin;
}

// Signed positive data: the chain through the DS to the root's anchor, and
// the ways a forged or broken answer fails.
TEST_F(ValidatorTest, SignedAnswersThroughTheChain) {
    struct Case {
        const char *what;
        std::function<void(ValidatorTest &)> build;
        omu_result_t want;
        dns_trust_t trust;
    };
    std::vector<Case> cases = {
        {"secure",
         [](ValidatorTest &t) {
             Set a = t.parse("www.example.", "A", {"192.0.2.1"});
             t.putsigned(a, {&t.keys["example"]});
         },
         OMU_R_SUCCESS, dns_trust_secure},
        {"tampered data",
         [](ValidatorTest &t) {
             Set a = t.parse("www.example.", "A", {"192.0.2.1"});
             Set sig = t.sign(a, {&t.keys["example"]});
             t.put(t.parse("www.example.", "A", {"192.0.2.66"}));
             t.put(sig);
         },
         DNS_R_NOVALIDSIG, dns_trust_pending_answer},
        {"flipped signature byte",
         [](ValidatorTest &t) {
             Set a = t.parse("www.example.", "A", {"192.0.2.1"});
             Set sig = t.sign(a, {&t.keys["example"]});
             sig.data[0].back() ^= 0x01;
             t.put(a);
             t.put(sig);
         },
         DNS_R_NOVALIDSIG, dns_trust_pending_answer},
        {"expired signature",
         [](ValidatorTest &t) {
             Set a = t.parse("www.example.", "A", {"192.0.2.1"});
             t.put(a);
             t.put(t.sign(a, {&t.keys["example"]}, -7200, -3600));
         },
         DNS_R_NOVALIDSIG, dns_trust_pending_answer},
        {"signed by a key not in the zone",
         [](ValidatorTest &t) {
             Key &other = t.genkey("other", "example.");
             Set a = t.parse("www.example.", "A", {"192.0.2.1"});
             t.putsigned(a, {&other});
         },
         DNS_R_NOVALIDSIG, dns_trust_pending_answer},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        hierarchy();
        c.build(*this);
        freeze();
        Outcome o = validate("www.example.", "A");
        EXPECT_EQ(o.result, c.want) << rtext(o.result);
        EXPECT_EQ(o.trust, c.trust);
        EXPECT_EQ(cachedtrust("www.example.", dns_rdatatype_a), c.trust);
        if (c.want == OMU_R_SUCCESS) {
            // The chain's key sets were raised in the cache as well.
            EXPECT_EQ(cachedtrust("example.", dns_rdatatype_dnskey), dns_trust_secure);
            EXPECT_EQ(cachedtrust("example.", dns_rdatatype_ds), dns_trust_secure);
            EXPECT_EQ(cachedtrust(".", dns_rdatatype_dnskey), dns_trust_secure);
            // A child validator's lines are indented by its depth.
            EXPECT_NE(logged().find("  validating @"), std::string::npos);
        }
    }
}

// A chain five validators deep indents its deepest lines with a star.
TEST_F(ValidatorTest, DeepChainIndentsWithAStar) {
    hierarchy();
    Key &s = genkey("sub", "sub.example.");
    putsigned(dnskeys("sub.example.", {&s}), {&s});
    putsigned(dsset("sub.example.", {dsof(s, 2)}), {&keys["example"]});
    putsigned(parse("www.sub.example.", "A", {"192.0.2.4"}), {&s});
    freeze();
    Outcome o = validate("www.sub.example.", "A");
    EXPECT_EQ(o.result, OMU_R_SUCCESS) << rtext(o.result);
    EXPECT_EQ(o.trust, dns_trust_secure);
    EXPECT_NE(logged().find("        *validating @"), std::string::npos);
    EXPECT_NE(logged().find(" . DNSKEY: signed by trusted key"), std::string::npos);
}

// Key sets that the DS or the anchor does not vouch for.
TEST_F(ValidatorTest, BrokenKeyChainsFail) {
    struct Case {
        const char *what;
        std::function<void(ValidatorTest &)> build;
        omu_result_t want;
    };
    std::vector<Case> cases = {
        {"DS for a key not in the zone",
         [](ValidatorTest &t) {
             Key &r = t.genkey("root", ".");
             Key &e = t.genkey("example", "example.");
             Key &x = t.genkey("x", "example.");
             t.anchor(r);
             t.putsigned(t.dnskeys(".", {&r}), {&r});
             t.putsigned(t.dnskeys("example.", {&e}), {&e});
             t.putsigned(t.dsset("example.", {t.dsof(x, 2)}), {&r});
         },
         DNS_R_BROKENCHAIN},
        {"DS digest mismatch",
         [](ValidatorTest &t) {
             Key &r = t.genkey("root", ".");
             Key &e = t.genkey("example", "example.");
             t.anchor(r);
             t.putsigned(t.dnskeys(".", {&r}), {&r});
             t.putsigned(t.dnskeys("example.", {&e}), {&e});
             bytes ds = t.dsof(e, 2);
             ds.back() ^= 0xff;
             t.putsigned(t.dsset("example.", {ds}), {&r});
         },
         DNS_R_BROKENCHAIN},
        {"SHA-256 beside SHA-1: only the SHA-256 record counts",
         [](ValidatorTest &t) {
             Key &r = t.genkey("root", ".");
             Key &e = t.genkey("example", "example.");
             t.anchor(r);
             t.putsigned(t.dnskeys(".", {&r}), {&r});
             t.putsigned(t.dnskeys("example.", {&e}), {&e});
             bytes ds2 = t.dsof(e, 2);
             ds2.back() ^= 0xff;
             t.putsigned(t.dsset("example.", {t.dsof(e, 1), ds2}), {&r});
         },
         DNS_R_BROKENCHAIN},
        {"DS signed by the zone's own key: the deadlock guard stops it",
         [](ValidatorTest &t) {
             Key &r = t.genkey("root", ".");
             Key &e = t.genkey("example", "example.");
             t.anchor(r);
             t.putsigned(t.dnskeys(".", {&r}), {&r});
             t.putsigned(t.dnskeys("example.", {&e}), {&e});
             t.putsigned(t.dsset("example.", {t.dsof(e, 2)}), {&e});
         },
         DNS_R_BROKENCHAIN},
        {"SHA-1 alone", [](ValidatorTest &t) { t.hierarchy(DNS_DSDIGEST_SHA1); }, OMU_R_SUCCESS},
        {"root key set not signed by the anchor",
         [](ValidatorTest &t) {
             Key &r = t.genkey("root", ".");
             Key &fake = t.genkey("fake", ".");
             Key &e = t.genkey("example", "example.");
             t.anchor(r);
             t.putsigned(t.dnskeys(".", {&fake}), {&fake});
             t.putsigned(t.dnskeys("example.", {&e}), {&e});
             t.putsigned(t.dsset("example.", {t.dsof(e, 2)}), {&fake});
         },
         DNS_R_BROKENCHAIN},
    };
    std::string all;
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        c.build(*this);
        Set a = parse("www.example.", "A", {"192.0.2.1"});
        putsigned(a, {&keys["example"]});
        freeze();
        Outcome o = validate("www.example.", "A");
        EXPECT_EQ(o.result, c.want) << rtext(o.result);
        EXPECT_EQ(o.trust, c.want == OMU_R_SUCCESS ? dns_trust_secure : dns_trust_pending_answer);
        all += logged();
    }
    EXPECT_NE(all.find("deadlock found (create_validator)"), std::string::npos);
    // The anchor's complaint names the zone.
    EXPECT_NE(all.find("please check the 'trusted-keys' for '.'"), std::string::npos);
}

// The TTL of validated data is capped by the signature's time left and by
// its original TTL.
TEST_F(ValidatorTest, TtlCappedBySignatureLifetimeAndOriginalTtl) {
    struct Case {
        const char *owner;
        dns_ttl_t cached;     // the TTL the answer arrived with
        dns_ttl_t signedttl;  // the original TTL in the signature
        long lifetime;        // seconds the signature has left
        dns_ttl_t lo, hi;     // the TTL expected after validation
    };
    std::vector<Case> cases = {
        {"soon.example.", 300, 300, 100, 90, 100},
        {"forged.example.", 86400, 300, 86400 * 10, 300, 300},
        // The cache counts its TTLs down while the test runs.
        {"long.example.", 86400, 86400, 86400 * 10, 86400 - 60, 86400},
    };
    hierarchy();
    for (Case &c : cases) {
        Set a = parse(c.owner, "A", {"192.0.2.1"}, c.signedttl);
        Set sig = sign(a, {&keys["example"]}, -3600, c.lifetime);
        a.ttl = c.cached;
        sig.ttl = c.cached;
        put(a);
        put(sig);
    }
    freeze();
    for (Case &c : cases) {
        SCOPED_TRACE(c.owner);
        Outcome o = validate(c.owner, "A");
        ASSERT_EQ(o.result, OMU_R_SUCCESS) << rtext(o.result);
        EXPECT_GE(o.ttl, c.lo);
        EXPECT_LE(o.ttl, c.hi);
    }
}

TEST_F(ValidatorTest, AcceptExpiredSaysSo) {
    hierarchy();
    Set a = parse("www.example.", "A", {"192.0.2.1"});
    put(a);
    put(sign(a, {&keys["example"]}, -7200, -3600));
    view->acceptexpired = true;
    freeze();
    Outcome o = validate("www.example.", "A");
    EXPECT_EQ(o.result, OMU_R_SUCCESS) << rtext(o.result);
    EXPECT_EQ(o.trust, dns_trust_secure);
    EXPECT_NE(logged().find("accepted expired RRSIG"), std::string::npos);
}

// Two keys of one tag: the second is tried when the first does not verify.
TEST_F(ValidatorTest, TwoKeysSharingATag) {
    hierarchy();
    Key &e = keys["example"];
    bytes twin = twin_of(e.rdata, e.rdata.size() - 40, e.rdata.size() - 10);
    Set ks = dnskeys("example.", {});
    ks.data = {twin, e.rdata};
    Set sig = sign(ks, {&e});
    // The DS and anchor chain is not what this shows: the key set is secure.
    put(ks, dns_trust_secure);
    put(sig, dns_trust_secure);
    Set a = parse("www.example.", "A", {"192.0.2.1"});
    putsigned(a, {&e});
    freeze();
    Outcome o = validate("www.example.", "A");
    EXPECT_EQ(o.result, OMU_R_SUCCESS) << rtext(o.result);
    EXPECT_EQ(o.verifies, 2u);
}

// A zone's key set with a key-signing key named by the DS and a zone key
// signing the data: the key set's self-signature found while checking it
// is not verified a second time for the DS, but its time window still
// counts. Each verification counted: the answer's, the key set's, the
// DS's, and the root key set's two (its self-signature, then the
// anchor's, made from a different key object).
TEST_F(ValidatorTest, KeySetsThroughTheirDs) {
    struct Case {
        const char *what;
        bool kskcurrent;  // the key-signing key's self-signature is in its window
        bool ksksigns, zsksigns;
        bool acceptexpired;
        omu_result_t want;
        unsigned int verifies;
    };
    const Case cases[] = {
        {"signed by the key-signing key", true, true, false, false, OMU_R_SUCCESS, 5},
        {"signed by both keys", true, true, true, false, OMU_R_SUCCESS, 5},
        {"signed by the zone key only", true, false, true, false, DNS_R_BROKENCHAIN, 0},
        {"key-signing key's signature expired", false, true, true, false, DNS_R_BROKENCHAIN, 0},
        {"expired, accepted", false, true, false, true, OMU_R_SUCCESS, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Key &r = genkey("root", ".");
        Key &ksk = genkey("ksk", "example.", 257);
        Key &zsk = genkey("zsk", "example.", 256);
        anchor(r);
        putsigned(dnskeys(".", {&r}), {&r});
        Set ks = dnskeys("example.", {&ksk, &zsk});
        put(ks);
        Set sigs;
        sigs.owner = ks.owner;
        sigs.type = dns_rdatatype_rrsig;
        sigs.covers = ks.type;
        sigs.ttl = ks.ttl;
        if (c.ksksigns) {
            Set s = c.kskcurrent ? sign(ks, {&ksk}) : sign(ks, {&ksk}, -7200, -3600);
            sigs.data.push_back(s.data[0]);
        }
        if (c.zsksigns) sigs.data.push_back(sign(ks, {&zsk}).data[0]);
        put(sigs);
        putsigned(dsset("example.", {dsof(ksk, DNS_DSDIGEST_SHA256)}), {&r});
        putsigned(parse("www.example.", "A", {"192.0.2.1"}), {&zsk});
        view->acceptexpired = c.acceptexpired;
        freeze();
        Outcome o = validate("www.example.", "A");
        EXPECT_EQ(o.result, c.want) << rtext(o.result);
        if (c.want == OMU_R_SUCCESS) {
            EXPECT_EQ(o.trust, dns_trust_secure);
            EXPECT_EQ(o.verifies, c.verifies);
            EXPECT_EQ(cachedtrust("example.", dns_rdatatype_dnskey), dns_trust_secure);
        } else {
            EXPECT_EQ(o.trust, dns_trust_pending_answer);
            EXPECT_NE(cachedtrust("example.", dns_rdatatype_dnskey), dns_trust_secure);
        }
        if (c.acceptexpired) {
            EXPECT_NE(logged().find("accepted expired RRSIG"), std::string::npos);
        }
    }
}

// DS sets of several records, some naming the same key or a key that does
// not sign the key set: the key set is secure exactly when one record's
// digest matches a key that signs it.
TEST_F(ValidatorTest, DsSetsOfSeveralRecords) {
    enum Rec { KSK, KSKWRONG, ZSK, STRANGER };
    struct Case {
        const char *what;
        std::vector<Rec> records;
        omu_result_t want;
    };
    const Case cases[] = {
        {"a wrong digest, then the right one, of one key", {KSKWRONG, KSK}, OMU_R_SUCCESS},
        {"the right digest, then a wrong one", {KSK, KSKWRONG}, OMU_R_SUCCESS},
        {"a key that does not sign the set, then one that does", {ZSK, KSK}, OMU_R_SUCCESS},
        {"only a key that does not sign the set", {ZSK, ZSK}, DNS_R_BROKENCHAIN},
        {"a key not in the set and a wrong digest", {STRANGER, KSKWRONG}, DNS_R_BROKENCHAIN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Key &r = genkey("root", ".");
        Key &ksk = genkey("ksk", "example.", 257);
        Key &zsk = genkey("zsk", "example.", 256);
        Key &stranger = genkey("stranger", "example.", 257);
        anchor(r);
        putsigned(dnskeys(".", {&r}), {&r});
        putsigned(dnskeys("example.", {&ksk, &zsk}), {&ksk});
        std::vector<bytes> records;
        for (Rec rec : c.records) {
            bytes ds = dsof(rec == ZSK ? zsk : rec == STRANGER ? stranger : ksk,
                            DNS_DSDIGEST_SHA256);
            if (rec == KSKWRONG) ds.back() ^= 0x01;
            records.push_back(ds);
        }
        putsigned(dsset("example.", records), {&r});
        putsigned(parse("www.example.", "A", {"192.0.2.1"}), {&zsk});
        freeze();
        Outcome o = validate("www.example.", "A");
        EXPECT_EQ(o.result, c.want) << rtext(o.result);
        EXPECT_EQ(cachedtrust("example.", dns_rdatatype_dnskey) == dns_trust_secure,
                  c.want == OMU_R_SUCCESS);
        if (c.want == OMU_R_SUCCESS) {
            EXPECT_EQ(o.verifies, 5u);
        }
    }
}

// A zone's DS set as a referral left it (pending, additional trust) serves
// the key set's check without a question of its own when it is signed and
// its signature holds; otherwise the set is asked for, which fails here as
// no server answers, and a referral copy that did not validate leaves the
// cache.
TEST_F(ValidatorTest, KeySetsThroughTheReferralsDs) {
    struct Case {
        const char *what;
        dns_trust_t trust;
        bool sigs, forged;
        omu_result_t want;
        bool fetched;
    };
    const Case cases[] = {
        {"signed referral copy", dns_trust_pending_additional, true, false, OMU_R_SUCCESS, false},
        {"unsigned referral copy", dns_trust_pending_additional, false, false, DNS_R_BROKENCHAIN,
         true},
        {"forged referral copy", dns_trust_pending_additional, true, true, DNS_R_BROKENCHAIN, true},
        {"additional, not pending", dns_trust_additional, true, false, DNS_R_BROKENCHAIN, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Key &r = genkey("root", ".");
        Key &e = genkey("example", "example.");
        anchor(r);
        putsigned(dnskeys(".", {&r}), {&r});
        putsigned(dnskeys("example.", {&e}), {&e});
        Set ds = dsset("example.", {dsof(e, DNS_DSDIGEST_SHA256)});
        put(ds, c.trust);
        if (c.sigs) {
            Set sig = sign(ds, {&r});
            if (c.forged) sig.data[0].back() ^= 0x01;
            put(sig, c.trust);
        }
        putsigned(parse("www.example.", "A", {"192.0.2.1"}), {&e});
        freeze();
        Outcome o = validate("www.example.", "A");
        EXPECT_EQ(o.result, c.want) << rtext(o.result);
        bool asked = logged().find("createfetch: example DS") != std::string::npos;
        EXPECT_EQ(asked, c.fetched);
        if (c.want == OMU_R_SUCCESS) {
            EXPECT_EQ(o.trust, dns_trust_secure);
            EXPECT_EQ(o.verifies, 5u);  // as with a DS set of its own answer
            EXPECT_EQ(cachedtrust("example.", dns_rdatatype_ds), dns_trust_secure);
            EXPECT_EQ(cachedtrust("example.", dns_rdatatype_dnskey), dns_trust_secure);
        } else {
            EXPECT_EQ(o.trust, dns_trust_pending_answer);
            EXPECT_NE(cachedtrust("example.", dns_rdatatype_dnskey), dns_trust_secure);
        }
        if (c.forged) {
            // Gone, so that the next validation asks for the set too.
            dns_rdataset_t rds;
            dns_rdataset_init(&rds);
            dns_fixedname_t ff;
            Name n("example.");
            EXPECT_NE(dns_view_find(view, n.name, dns_rdatatype_ds, 0,
                                    DNS_DBFIND_ALLOWPENDING | DNS_DBFIND_ALLOWADDITIONAL, false,
                                    nullptr, nullptr, dns_fixedname_initname(&ff), &rds, nullptr),
                      OMU_R_SUCCESS);
            if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
        }
    }
}

// A referral's DS copy that does not hold in every check never makes the
// key set secure or insecure: one signed by a key the parent does not
// publish, by the zone's own key, outside its time window, one naming
// another key, or one left for another name. The answer stays unproven,
// and the set is asked for on its own where the copy could not be used.
TEST_F(ValidatorTest, ReferralDsThatDoesNotHoldProvesNothing) {
    struct Case {
        const char *what;
        const char *owner;  // where the referral's copy is
        const char *signer;  // the key that signs it
        long from, until;    // its signature's window from now
        bool otherkey;       // its digest is of another key of the zone
        bool fetched;        // the set is then asked for
    };
    const Case cases[] = {
        {"signed by a key the root does not publish", "example.", "stray", -3600, 86400, false,
         true},
        {"signed by the zone's own key", "example.", "example", -3600, 86400, false, true},
        {"signature expired", "example.", "root", -7200, -3600, false, true},
        {"signature not yet valid", "example.", "root", 3600, 86400, false, true},
        {"names another key of the zone", "example.", "root", -3600, 86400, true, false},
        {"left for another name", "other.", "root", -3600, 86400, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Key &r = genkey("root", ".");
        genkey("stray", ".");
        Key &e = genkey("example", "example.");
        Key &x = genkey("other", "example.");
        anchor(r);
        putsigned(dnskeys(".", {&r}), {&r});
        putsigned(dnskeys("example.", {&e}), {&e});
        Set ds = dsset(c.owner, {dsof(c.otherkey ? x : e, DNS_DSDIGEST_SHA256)});
        put(ds, dns_trust_pending_additional);
        put(sign(ds, {&keys[c.signer]}, c.from, c.until), dns_trust_pending_additional);
        putsigned(parse("www.example.", "A", {"192.0.2.1"}), {&e});
        freeze();
        Outcome o = validate("www.example.", "A");
        EXPECT_NE(o.result, OMU_R_SUCCESS) << rtext(o.result);
        EXPECT_EQ(o.trust, dns_trust_pending_answer);
        EXPECT_NE(cachedtrust("example.", dns_rdatatype_dnskey), dns_trust_secure);
        EXPECT_NE(cachedtrust("example.", dns_rdatatype_dnskey), dns_trust_answer);
        bool asked = logged().find("createfetch: example DS") != std::string::npos;
        EXPECT_EQ(asked, c.fetched) << logged();
        EXPECT_LE(o.verifies, 8u);
    }
}

// KeyTrap: many keys of one tag and many signatures cost bounded work and
// end bogus.
TEST_F(ValidatorTest, KeyTrapWorkIsBounded) {
    hierarchy();
    Key &e = keys["example"];
    Set ks = dnskeys("example.", {});
    for (int n = 0; n < 100; n++) {
        ks.data.push_back(twin_of(e.rdata, e.rdata.size() - 2 - 2 * (n % 40),
                                  e.rdata.size() - 90 - 2 * (n / 40)));
    }
    ks.data.push_back(e.rdata);
    put(ks, dns_trust_secure);
    put(sign(ks, {&e}), dns_trust_secure);
    Set a = parse("www.example.", "A", {"192.0.2.1"});
    Set sigs = sign(a, {&e});
    // The set is kept in canonical order: every forgery is lower than the
    // real signature at its first differing byte, so all of them are tried
    // before it. (Forgeries that only replaced the last byte put the real
    // signature first whenever its own last byte was 0, one run in 256.)
    const bytes real = sigs.data[0];
    size_t first = real.size() - 2;
    while (real[first] == 0) first--;
    for (int n = 0; n < 100; n++) {
        bytes bad = real;
        bad[first]--;
        bad.back() = static_cast<unsigned char>(n);
        sigs.data.insert(sigs.data.begin(), bad);
    }
    put(a);
    put(sigs);
    freeze();
    Outcome o = validate("www.example.", "A");
    EXPECT_EQ(o.result, DNS_R_NOVALIDSIG) << rtext(o.result);
    EXPECT_LE(o.verifies, DNS_VALIDATOR_MAXVERIFYPERSET);
    EXPECT_GT(o.verifies, 0u);
    EXPECT_NE(logged().find("validation work bound reached"), std::string::npos);
}

// Unsigned data: insecure below a proved unsigned delegation, bogus where
// the parent has a DS, and must-be-secure names turn insecure into bogus.
TEST_F(ValidatorTest, InsecurityProof) {
    for (bool mustbesecure : {false, true}) {
        SCOPED_TRACE(mustbesecure ? "must be secure" : "plain");
        TearDown();
        SetUp();
        hierarchy();
        Key &r = keys["root"];
        Set nsec = parse("insecure.", "NSEC", {"zzz. NS RRSIG NSEC"});
        putneg("insecure.", dns_rdatatype_ds, 0, {nsec, sign(nsec, {&r})});
        put(parse("www.insecure.", "A", {"192.0.2.7"}));
        put(parse("www.example.", "A", {"192.0.2.8"}));
        if (mustbesecure) {
            Name n("insecure.");
            ASSERT_EQ(dns_resolver_setmustbesecure(res, n.name, true), OMU_R_SUCCESS);
        }
        freeze();
        Outcome o = validate("www.insecure.", "A", nullptr, false);
        if (mustbesecure) {
            EXPECT_EQ(o.result, DNS_R_MUSTBESECURE) << rtext(o.result);
        } else {
            EXPECT_EQ(o.result, OMU_R_SUCCESS) << rtext(o.result);
            EXPECT_EQ(o.trust, dns_trust_answer);
        }
        // Unsigned data in a signed zone is never accepted.
        Outcome s = validate("www.example.", "A", nullptr, false);
        EXPECT_NE(s.result, OMU_R_SUCCESS) << rtext(s.result);
        EXPECT_EQ(s.trust, dns_trust_pending_answer);
    }
}

// The NSEC record a referral to an unsigned zone carries at the delegation
// proves the zone unsigned without a DS question, once it validates; one
// that does not show a delegation without DS from the parent's side, or
// does not validate, leaves the proof to the DS question.
TEST_F(ValidatorTest, InsecurityThroughTheReferralsNsec) {
    struct Case {
        const char *what;
        const char *bitmap;
        dns_trust_t trust;
        bool sigs, forged, apexsigner, mustbesecure;
        omu_result_t want;
        bool asked;
        unsigned int verifies;  // the root's key set (2) and the record (1), when validated
    };
    const Case cases[] = {
        {"signed referral copy", "NS RRSIG NSEC", dns_trust_pending_additional, true, false,
         false, false, OMU_R_SUCCESS, false, 3},
        {"already validated", "NS RRSIG NSEC", dns_trust_secure, true, false, false, false,
         OMU_R_SUCCESS, false, 0},
        {"must be secure", "NS RRSIG NSEC", dns_trust_pending_additional, true, false, false,
         true, DNS_R_MUSTBESECURE, false, 3},
        {"forged signature", "NS RRSIG NSEC", dns_trust_pending_additional, true, true, false,
         false, DNS_R_NOVALIDDS, true, 3},
        {"unsigned", "NS RRSIG NSEC", dns_trust_pending_additional, false, false, false, false,
         DNS_R_NOVALIDDS, true, 0},
        {"additional, not pending", "NS RRSIG NSEC", dns_trust_additional, true, false, false,
         false, DNS_R_NOVALIDDS, true, 0},
        {"DS present", "NS DS RRSIG NSEC", dns_trust_pending_additional, true, false, false,
         false, DNS_R_NOVALIDDS, true, 0},
        {"no delegation", "A RRSIG NSEC", dns_trust_pending_additional, true, false, false,
         false, DNS_R_NOVALIDDS, true, 0},
        {"the child's apex", "NS SOA RRSIG NSEC", dns_trust_pending_additional, true, false,
         false, false, DNS_R_NOVALIDDS, true, 0},
        {"signed at the delegation", "NS RRSIG NSEC", dns_trust_pending_additional, true, false,
         true, false, DNS_R_NOVALIDDS, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        hierarchy();
        Key &r = keys["root"];
        Key &u = genkey("unsigned", "unsigned.");
        Set nsec = parse("unsigned.", "NSEC", {std::string("zzz. ") + c.bitmap});
        put(nsec, c.trust);
        if (c.sigs) {
            Set sig = sign(nsec, {c.apexsigner ? &u : &r});
            if (c.forged) sig.data[0].back() ^= 0x01;
            put(sig, c.trust);
        }
        put(parse("www.unsigned.", "A", {"192.0.2.7"}));
        if (c.mustbesecure) {
            Name n("unsigned.");
            ASSERT_EQ(dns_resolver_setmustbesecure(res, n.name, true), OMU_R_SUCCESS);
        }
        freeze();
        Outcome o = validate("www.unsigned.", "A", nullptr, false);
        EXPECT_EQ(o.result, c.want) << rtext(o.result);
        bool asked = logged().find("createfetch: unsigned DS") != std::string::npos;
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(o.verifies, c.verifies);
        if (c.want == OMU_R_SUCCESS) {
            EXPECT_EQ(o.trust, dns_trust_answer);
            EXPECT_EQ(cachedtrust("unsigned.", dns_rdatatype_nsec), dns_trust_secure);
        } else {
            EXPECT_EQ(o.trust, dns_trust_pending_answer);
        }
        if (c.forged) {
            // Gone, so that the next proof asks for the DS set too.
            EXPECT_EQ(cachedtrust("unsigned.", dns_rdatatype_nsec), 0u);
        }
    }
}

TEST_F(ValidatorTest, DsOfOnlyAnUnknownAlgorithmIsInsecure) {
    hierarchy();
    Key &r = keys["root"];
    Set ds = parse("odd.", "DS", {"12345 200 2 " + std::string(64, 'A')});
    putsigned(ds, {&r}, dns_trust_pending_answer);
    put(parse("www.odd.", "A", {"192.0.2.9"}));
    freeze();
    Outcome o = validate("www.odd.", "A", nullptr, false);
    EXPECT_EQ(o.result, OMU_R_SUCCESS) << rtext(o.result);
    EXPECT_EQ(o.trust, dns_trust_answer);
}

TEST_F(ValidatorTest, BadCacheHitBreaksTheChain) {
    hierarchy();
    putsigned(parse("www.example.", "A", {"192.0.2.1"}), {&keys["example"]});
    Name n("example.");
    omu_time_t expire;
    omu_interval_t i;
    omu_interval_set(&i, 600, 0);
    ASSERT_EQ(omu_time_nowplusinterval(&expire, &i), OMU_R_SUCCESS);
    dns_resolver_addbadcache(res, n.name, dns_rdatatype_dnskey, &expire);
    freeze();
    Outcome o = validate("www.example.", "A");
    EXPECT_EQ(o.result, DNS_R_BROKENCHAIN) << rtext(o.result);
    EXPECT_NE(logged().find("bad cache hit (example/DNSKEY)"), std::string::npos);
}

// A revoked managed anchor stops counting: validation below it fails
// closed instead of becoming insecure; a static anchor is left alone.
TEST_F(ValidatorTest, RevokedAnchor) {
    for (bool managed : {true, false}) {
        SCOPED_TRACE(managed ? "managed" : "static");
        TearDown();
        SetUp();
        Name root(".");
        // The root's key, published with the revoke flag and signing itself;
        // the anchor holds its unrevoked form.
        Key &rev = genkey("revoked", ".", 257 | VAL_REVOKE);
        Key &anch = unrevoked(rev);
        anchor(anch, managed);
        putsigned(dnskeys(".", {&rev}), {&rev});
        freeze();
        Outcome o = validate(".", "DNSKEY");
        EXPECT_NE(o.result, OMU_R_SUCCESS) << rtext(o.result);
        EXPECT_EQ(o.trust, dns_trust_pending_answer);
        dns_keynode_t *kn = nullptr;
        omu_result_t f = dns_keytable_findkeynode(anchors, root.name, RSASHA256, anch.tag, &kn);
        if (kn != nullptr) dns_keytable_detachkeynode(anchors, &kn);
        EXPECT_EQ(f == OMU_R_SUCCESS, !managed) << rtext(f);
        // The name stays a secure entry point: nothing below it turns insecure.
        omu_boolean_t secure = false;
        EXPECT_EQ(dns_keytable_issecuredomain(anchors, root.name, &secure), OMU_R_SUCCESS);
        EXPECT_TRUE(secure);
    }
}

// A revoked key beside a good one in the root's key set: the set is
// self-signed by the good key, and the revoked key's own self-signature is
// still checked, so its managed anchor goes while the good one validates.
TEST_F(ValidatorTest, RevokedKeyBesideAGoodOne) {
    Name root(".");
    Key &r = genkey("root", ".");
    Key &rev = genkey("revoked", ".", 257 | VAL_REVOKE);
    Key &anch = unrevoked(rev);
    anchor(r);
    anchor(anch, true);
    putsigned(dnskeys(".", {&r, &rev}), {&r, &rev});
    freeze();
    Outcome o = validate(".", "DNSKEY");
    EXPECT_EQ(o.result, OMU_R_SUCCESS) << rtext(o.result);
    EXPECT_EQ(o.trust, dns_trust_secure);
    dns_keynode_t *kn = nullptr;
    omu_result_t f = dns_keytable_findkeynode(anchors, root.name, RSASHA256, anch.tag, &kn);
    if (kn != nullptr) dns_keytable_detachkeynode(anchors, &kn);
    EXPECT_NE(f, OMU_R_SUCCESS) << "the revoked key's anchor is still there";
    f = dns_keytable_findkeynode(anchors, root.name, RSASHA256, r.tag, &kn);
    if (kn != nullptr) dns_keytable_detachkeynode(anchors, &kn);
    EXPECT_EQ(f, OMU_R_SUCCESS) << rtext(f);
}

// Negative answers and wildcards with NSEC.
TEST_F(ValidatorTest, NsecProofs) {
    hierarchy();
    Key &e = keys["example"];
    Set apex = parse("example.", "NSEC", {"www.example. NS SOA RRSIG NSEC DNSKEY"});
    Set www = parse("www.example.", "NSEC", {"example. A RRSIG NSEC"});
    Set ent = parse("a.example.", "NSEC", {"a.b.example. A RRSIG NSEC"});
    Set soa = parse("example.", "SOA", {"ns.example. h.example. 1 3600 600 86400 300"});
    struct Case {
        const char *what;
        const char *name;
        const char *type;
        unsigned int rcode;
        std::vector<Set *> auth;
        bool ok;
        std::vector<int> proofs;
    };
    std::vector<Case> cases = {
        {"NXDOMAIN", "nope.example.", "A", 3, {&soa, &apex}, true, {0, 2}},
        {"NODATA", "www.example.", "MX", 0, {&soa, &www}, true, {1}},
        {"NODATA of a type the NSEC lists", "www.example.", "A", 0, {&soa, &www}, false, {}},
        {"empty non-terminal", "b.example.", "A", 0, {&soa, &ent}, true, {1}},
        {"last NSEC of the zone covers a name after it",
         "zzz.example.",
         "A",
         3,
         {&soa, &apex, &www},
         true,
         {0}},
        {"NXDOMAIN without its proof", "nope.example.", "A", 3, {&soa}, false, {}},
        {"NXDOMAIN proved by an NSEC for another name",
         "nope.example.",
         "A",
         3,
         {&soa, &www},
         false,
         {}},
    };
    freeze();
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        Msg m(mctx, c.rcode);
        std::deque<Set> sigs;
        for (Set *s : c.auth) {
            m.add(*s);
            sigs.push_back(sign(*s, {&e}));
            m.add(sigs.back());
        }
        Outcome o = validate(c.name, c.type, &m);
        if (c.ok)
            EXPECT_EQ(o.result, OMU_R_SUCCESS) << rtext(o.result);
        else
            EXPECT_NE(o.result, OMU_R_SUCCESS) << rtext(o.result);
        for (int p : c.proofs) EXPECT_TRUE(o.proofs[p]) << "proof " << p;
    }
}

TEST_F(ValidatorTest, WildcardAnswerNeedsItsNoQnameProof) {
    hierarchy();
    Key &e = keys["example"];
    Set a = parse("a.wild.example.", "A", {"192.0.2.3"});
    Set sig = sign(a, {&e}, -3600, 86400, "*.wild.example.");
    put(a);
    put(sig);
    Set star = parse("*.wild.example.", "NSEC", {"www.example. A RRSIG NSEC"});
    freeze();
    // Without a message no proof can be had.
    Outcome none = validate("a.wild.example.", "A");
    EXPECT_EQ(none.result, DNS_R_NOVALIDSIG) << rtext(none.result);

    // With the NSEC covering the name the answer is secure and the proof
    // is named.
    Msg m(mctx, 0);
    m.add(star);
    Set starsig = sign(star, {&e});
    m.add(starsig);
    Outcome o = validate_answer("a.wild.example.", "A", m);
    EXPECT_EQ(o.result, OMU_R_SUCCESS) << rtext(o.result);
    EXPECT_TRUE(o.proofs[DNS_VALIDATOR_NOQNAMEPROOF]);
    EXPECT_EQ(o.trust, dns_trust_secure);
}

// An NSEC that covers a wildcard answer's name proves it only when the
// closest encloser it implies is the one the signature's labels count
// gives: one owned by a closer ancestor shows that ancestor exists (its
// own wildcard, not this one, would have matched), one whose span holds
// the wildcard's parent denies that the wildcard exists.
TEST_F(ValidatorTest, WildcardNsecMustImplyTheSignaturesEncloser) {
    struct Case {
        const char *what;
        const char *name;
        const char *nsec;  // owner and next name
        const char *next;
        bool secure;
    };
    const std::vector<Case> cases = {
        {"the wildcard's own NSEC", "a.wild.example.", "*.wild.example.", "www.example.", true},
        {"an NSEC owned by a closer ancestor", "x.y.wild.example.", "y.wild.example.",
         "www.example.", false},
        {"an NSEC denying the wildcard's parent", "a.wild.example.", "example.", "www.example.",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        hierarchy();
        Key &e = keys["example"];
        Set a = parse(c.name, "A", {"192.0.2.3"});
        put(a);
        put(sign(a, {&e}, -3600, 86400, "*.wild.example."));
        freeze();
        Set nsec = parse(c.nsec, "NSEC", {std::string(c.next) + " A RRSIG NSEC"});
        Set nsecsig = sign(nsec, {&e});
        Msg m(mctx, 0);
        m.add(nsec);
        m.add(nsecsig);
        Outcome o = validate_answer(c.name, "A", m);
        EXPECT_EQ(m.sets.front().set.trust, dns_trust_secure);
        if (c.secure) {
            EXPECT_EQ(o.result, OMU_R_SUCCESS) << rtext(o.result);
            EXPECT_EQ(o.trust, dns_trust_secure);
        } else {
            EXPECT_NE(o.result, OMU_R_SUCCESS) << rtext(o.result);
            EXPECT_NE(o.trust, dns_trust_secure);
        }
    }
}

// NSEC3 negative answers: closest encloser, next closer, wildcard,
// opt-out, and records too costly to hash.
class Nsec3Test : public ValidatorTest {
   public:
    // One record of a zone's NSEC3 chain with the hash its owner stands for.
    struct Link {
        bytes hash;
        Set set;
    };

    // The hash of name with the given parameters (no salt when salt is
    // empty).
    static bytes hashof(const std::string &name, const std::string &origin, unsigned int iterations,
                        const bytes &salt = {}) {
        Name n(name), o(origin);
        dns_fixedname_t fh;
        unsigned char raw[NSEC3_MAX_HASH_LENGTH];
        size_t len = 0;
        EXPECT_EQ(dns_nsec3_hashname(&fh, raw, &len, n.name, o.name, 1, iterations,
                                     salt.empty() ? nullptr : salt.data(), salt.size()),
                  OMU_R_SUCCESS);
        return bytes(raw, raw + len);
    }

    // The NSEC3 chain of origin over the names (name to type list), in
    // hash order.
    std::vector<Link> links(const std::map<std::string, std::string> &names,
                            const std::string &origin, unsigned int iterations, bool optout,
                            const bytes &salt = {}) {
        Name o(origin);
        std::vector<std::pair<bytes, std::string>> hashed;
        std::map<bytes, std::string> types;
        for (const auto &[nm, ty] : names) {
            Name n(nm);
            dns_fixedname_t fh;
            unsigned char raw[NSEC3_MAX_HASH_LENGTH];
            size_t len = 0;
            EXPECT_EQ(dns_nsec3_hashname(&fh, raw, &len, n.name, o.name, 1, iterations,
                                         salt.empty() ? nullptr : salt.data(), salt.size()),
                      OMU_R_SUCCESS);
            hashed.push_back({bytes(raw, raw + len), rbtdbtest::text(dns_fixedname_name(&fh))});
            types[hashed.back().first] = ty;
        }
        std::sort(hashed.begin(), hashed.end());
        std::string salttext = "-";
        if (!salt.empty()) {
            salttext.clear();
            for (unsigned char c : salt) {
                char hex[3];
                snprintf(hex, sizeof(hex), "%02X", c);
                salttext += hex;
            }
        }
        std::vector<Link> out;
        for (size_t i = 0; i < hashed.size(); i++) {
            const auto &next = hashed[(i + 1) % hashed.size()];
            std::string nextlabel = next.second.substr(0, next.second.find('.'));
            out.push_back(
                {hashed[i].first,
                 parse(hashed[i].second, "NSEC3",
                       {std::string("1 ") + (optout ? "1 " : "0 ") + std::to_string(iterations) +
                        " " + salttext + " " + nextlabel + " " + types[hashed[i].first]})});
        }
        return out;
    }

    // The NSEC3 chain of example. over its existing names.
    std::vector<Set> chain(unsigned int iterations, bool optout) {
        std::vector<Set> out;
        for (Link &l :
             links({{"example.", "NS SOA RRSIG DNSKEY NSEC3PARAM"}, {"www.example.", "A RRSIG"}},
                   "example.", iterations, optout))
            out.push_back(l.set);
        return out;
    }

    // The record of a chain whose span holds hash h (its own record when
    // h is an owner's hash).
    static const Link &spanof(const std::vector<Link> &chain, const bytes &h) {
        const Link *at = &chain.back();  // before the first owner: the last span wraps
        for (const Link &l : chain)
            if (l.hash <= h) at = &l;
        return *at;
    }
};

TEST_F(Nsec3Test, NegativeAnswers) {
    struct Case {
        const char *what;
        unsigned int iterations;
        bool optout;
        unsigned int rcode;
        const char *name;
        omu_result_t want;
        bool wantoptout;
        bool nohashing;
    };
    std::vector<Case> cases = {
        {"NXDOMAIN", 0, false, 3, "nope.example.", OMU_R_SUCCESS, false, false},
        {"NXDOMAIN in an opt-out span", 0, true, 3, "nope.example.", OMU_R_SUCCESS, true, false},
        {"NODATA", 5, false, 0, "www.example.", OMU_R_SUCCESS, false, false},
        {"2,500 iterations: insecure, nothing hashed", 2500, false, 3, "nope.example.",
         OMU_R_SUCCESS, false, true},
        {"65,535 iterations: insecure, nothing hashed", 65535, false, 3, "nope.example.",
         OMU_R_SUCCESS, false, true},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        hierarchy();
        freeze();
        Key &e = keys["example"];
        Msg m(mctx, c.rcode);
        std::deque<Set> sets;
        for (Set &s : chain(c.iterations, c.optout)) {
            sets.push_back(s);
            m.add(sets.back());
            sets.push_back(sign(s, {&e}));
            m.add(sets.back());
        }
        Outcome o = validate(c.name, c.rcode == 3 ? "A" : "MX", &m);
        EXPECT_EQ(o.result, c.want) << rtext(o.result);
        EXPECT_EQ(o.optout, c.wantoptout);
        dns_trust_t prooftrust = m.sets.front().set.trust;
        if (c.nohashing) {
            EXPECT_EQ(o.hashes, 0u);
            // Cached from these records, the answer is insecure.
            EXPECT_EQ(prooftrust, dns_trust_answer);
        } else {
            EXPECT_EQ(prooftrust, dns_trust_secure);
            EXPECT_GT(o.hashes, 0u);
            // Each name is hashed once per parameter set: the query name,
            // its ancestors and the wildcard, not once per record.
            EXPECT_LE(o.hashes, 4u);
        }
    }
}

// A negative answer carrying many forged NSEC3 sets costs no more
// verifications than the bound per validation.
TEST_F(Nsec3Test, ManyForgedSetsCostBoundedWork) {
    hierarchy();
    freeze();
    Key &e = keys["example"];
    Msg m(mctx, 3);
    std::deque<Set> sets;
    for (int n = 0; n < 100; n++) {
        char label[64];
        snprintf(label, sizeof(label), "%032X.example.", n);  // base32hex digits only
        std::string owner(label);
        sets.push_back(parse(
            owner, "NSEC3",
            {"1 0 0 AB" + std::to_string(n % 10) + "0 0000000000000000000000000000000V A RRSIG"}));
        Set sig = sign(sets.back(), {&e});
        sig.data[0].back() ^= 0x01;
        m.add(sets.back());
        sets.push_back(sig);
        m.add(sets.back());
    }
    Outcome o = validate("nope.example.", "A", &m);
    EXPECT_NE(o.result, OMU_R_SUCCESS) << rtext(o.result);
    EXPECT_LE(o.verifies, DNS_VALIDATOR_MAXVERIFY);
    EXPECT_GE(o.verifies, DNS_VALIDATOR_MAXVERIFY / 2);
}

// A wildcard answer whose only NSEC3 proof uses an unknown hash algorithm
// is insecure, not bogus.
TEST_F(Nsec3Test, UnknownHashMakesAWildcardAnswerInsecure) {
    hierarchy();
    Key &e = keys["example"];
    Set a = parse("a.wild.example.", "A", {"192.0.2.3"});
    put(a);
    put(sign(a, {&e}, -3600, 86400, "*.wild.example."));
    freeze();
    Set n3 = parse("0P9MHAVEQVM6T7VBL5LOP2U3T2RP3TOM.example.", "NSEC3",
                   {"7 0 0 - 0P9MHAVEQVM6T7VBL5LOP2U3T2RP3TON A RRSIG"});
    Msg m(mctx, 0);
    Set n3sig = sign(n3, {&e});
    m.add(n3);
    m.add(n3sig);
    Outcome o = validate_answer("a.wild.example.", "A", m);
    EXPECT_EQ(o.result, OMU_R_SUCCESS) << rtext(o.result);
    EXPECT_EQ(o.trust, dns_trust_answer);
}

// A wildcard answer with NSEC3: the signature's labels count names the
// closest encloser, so the one record needed is the NSEC3 of the signing
// zone that covers the next closer name; the closest encloser's own record
// may be left out; in an opt-out span it makes the answer insecure. Covers
// of other names or from other zones prove nothing, and labels counts that
// put the wildcard outside the name or the zone, or that were changed
// after signing, fail.
TEST_F(Nsec3Test, WildcardAnswerNeedsOnlyTheNextCloserCover) {
    const std::vector<Link> zone = links({{"example.", "NS SOA RRSIG DNSKEY NSEC3PARAM"},
                                          {"www.example.", "A RRSIG"},
                                          {"wild.example.", ""},
                                          {"*.wild.example.", "A RRSIG"},
                                          {"y.wild.example.", "A RRSIG"}},
                                         "example.", 0, false);
    const bytes rootsalt = {0xab, 0xcd};
    const std::vector<Link> root =
        links({{".", "NS SOA RRSIG DNSKEY NSEC3PARAM"}, {"example.", "NS DS RRSIG"}}, ".", 3, false,
              rootsalt);
    // The same names with every span opt-out.
    const std::vector<Link> optout = links({{"example.", "NS SOA RRSIG DNSKEY NSEC3PARAM"},
                                            {"www.example.", "A RRSIG"},
                                            {"wild.example.", ""},
                                            {"*.wild.example.", "A RRSIG"},
                                            {"y.wild.example.", "A RRSIG"}},
                                           "example.", 0, true);
    const Link &closest = spanof(zone, hashof("wild.example.", "example.", 0));
    ASSERT_EQ(closest.hash, hashof("wild.example.", "example.", 0));

    // A name the wildcard expands to whose next closer (the name itself)
    // lies in a span other than the closest encloser's.
    std::string q;
    for (char c = 'a'; c <= 'x' && q.empty(); c++) {
        std::string cand = std::string(1, c) + ".wild.example.";
        const Link &span = spanof(zone, hashof(cand, "example.", 0));
        if (&span != &closest) q = cand;
    }
    ASSERT_FALSE(q.empty());
    const Link &cover = spanof(zone, hashof(q, "example.", 0));
    const std::string deep = "x." + q;              // next closer: q
    const std::string under = "x.y.wild.example.";  // next closer y.wild.example. exists
    const Link &undercover = spanof(zone, hashof(under, "example.", 0));
    const Link &ynsec3 = spanof(zone, hashof("y.wild.example.", "example.", 0));
    const Link &rootcover = spanof(root, hashof(q, ".", 3, rootsalt));
    const Link &optoutcover = spanof(optout, hashof(q, "example.", 0));
    const Link &deepcover = spanof(zone, hashof(deep, "example.", 0));

    struct Case {
        const char *what;
        std::string name;
        std::string signedas;             // the owner the answer's RRSIG was made for
        std::vector<const Link *> proof;  // example.'s records
        std::vector<const Link *> rootproof;
        dns_trust_t trust;  // secure, answer (insecure), or pending (bogus)
        int labels = -1;    // the labels count written over the signature's
    };
    const dns_trust_t secure = dns_trust_secure, bogus = dns_trust_pending_answer;
    const std::vector<Case> cases = {
        {"the next closer's cover alone", q, "*.wild.example.", {&cover}, {}, secure},
        {"the cover beside the closest encloser's own record",
         q,
         "*.wild.example.",
         {&closest, &cover},
         {},
         secure},
        {"two labels below the wildcard, the next closer covered",
         deep,
         "*.wild.example.",
         {&cover},
         {},
         secure},
        {"only the closest encloser's own record", q, "*.wild.example.", {&closest}, {}, bogus},
        {"a cover of the name whose next closer exists",
         under,
         "*.wild.example.",
         {&undercover, &closest, &ynsec3},
         {},
         bogus},
        {"a cover from the parent zone's chain and parameters",
         q,
         "*.wild.example.",
         {},
         {&rootcover},
         bogus},
        {"a labels count beyond the name", q, "*.x." + q, {&cover}, {}, bogus},
        {"a labels count above the signing zone", q, "*.", {&cover}, {}, bogus},
        // The signature made for the wildcard, its labels count raised
        // afterwards so that the next closer name is the (covered) name.
        {"a labels count raised after signing",
         deep,
         "*.wild.example.",
         {&deepcover},
         {},
         bogus,
         3},
        {"the next closer's cover in an opt-out span",
         q,
         "*.wild.example.",
         {&optoutcover},
         {},
         dns_trust_answer},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        hierarchy();
        Key &r = keys["root"];
        Key &e = keys["example"];
        Set a = parse(c.name, "A", {"192.0.2.3"});
        put(a);
        Set asig = sign(a, {&e}, -3600, 86400, c.signedas);
        if (c.labels >= 0) asig.data[0][3] = static_cast<unsigned char>(c.labels);
        put(asig);
        freeze();
        Msg m(mctx, 0);
        std::deque<Set> sets;
        for (const Link *l : c.proof) {
            sets.push_back(l->set);
            m.add(sets.back());
            sets.push_back(sign(l->set, {&e}));
            m.add(sets.back());
        }
        for (const Link *l : c.rootproof) {
            sets.push_back(l->set);
            m.add(sets.back());
            sets.push_back(sign(l->set, {&r}));
            m.add(sets.back());
        }
        Outcome o = validate_answer(c.name, "A", m);
        EXPECT_EQ(o.trust, c.trust);
        if (c.trust == bogus) {
            EXPECT_NE(o.result, OMU_R_SUCCESS) << rtext(o.result);
        } else {
            EXPECT_EQ(o.result, OMU_R_SUCCESS) << rtext(o.result);
            EXPECT_EQ(o.proofs[DNS_VALIDATOR_NOQNAMEPROOF], c.trust == secure);
            EXPECT_EQ(o.optout, c.trust == dns_trust_answer);
        }
        // With the answer's own signature good, every proof set was
        // validated: the failures above are the proofs', not their
        // signatures'.
        if (c.signedas == "*.wild.example." && c.labels < 0) {
            for (Bound &b : m.sets) {
                if (b.set.type == dns_rdatatype_nsec3) {
                    EXPECT_EQ(b.set.trust, dns_trust_secure);
                }
            }
        }
    }
}

// An unsigned delegation inside an opt-out span is insecure; the same
// span without opt-out proves no delegation and the data is not accepted.
TEST_F(Nsec3Test, UnsignedDelegationInAnOptOutSpan) {
    for (bool optout : {true, false}) {
        SCOPED_TRACE(optout ? "opt-out" : "no opt-out");
        TearDown();
        SetUp();
        hierarchy();
        Key &e = keys["example"];
        std::vector<Set> proof;
        for (Set &s : chain(0, optout)) {
            proof.push_back(s);
            proof.push_back(sign(s, {&e}));
        }
        putneg("unsigned.example.", dns_rdatatype_ds, 0, proof);
        put(parse("www.unsigned.example.", "A", {"192.0.2.11"}));
        freeze();
        Outcome o = validate("www.unsigned.example.", "A", nullptr, false);
        if (optout) {
            EXPECT_EQ(o.result, OMU_R_SUCCESS) << rtext(o.result);
            EXPECT_EQ(o.trust, dns_trust_answer);
        } else {
            EXPECT_NE(o.result, OMU_R_SUCCESS) << rtext(o.result);
            EXPECT_EQ(o.trust, dns_trust_pending_answer);
        }
    }
}

TEST_F(Nsec3Test, MissingNextCloserProofIsNotSecure) {
    hierarchy();
    freeze();
    Key &e = keys["example"];
    // Only the closest encloser's own record, with a span too short to
    // cover any other name: the next closer is not proved.
    Name origin("example.");
    dns_fixedname_t fh;
    ASSERT_EQ(dns_nsec3_hashname(&fh, nullptr, nullptr, origin.name, origin.name, 1, 0, nullptr, 0),
              OMU_R_SUCCESS);
    std::string owner = rbtdbtest::text(dns_fixedname_name(&fh));
    std::string next = owner.substr(0, owner.find('.'));
    size_t at = next.size() - 1;
    while (next[at] == 'V') next[at--] = '0';
    next[at] = next[at] == '9' ? 'A' : static_cast<char>(next[at] + 1);
    Set apex = parse(owner, "NSEC3", {"1 0 0 - " + next + " NS SOA RRSIG DNSKEY NSEC3PARAM"});
    Msg m(mctx, 3);
    Set sig = sign(apex, {&e});
    m.add(apex);
    m.add(sig);
    Outcome o = validate("nope.example.", "A", &m);
    EXPECT_NE(o.result, OMU_R_SUCCESS) << rtext(o.result);
    EXPECT_FALSE(o.proofs[DNS_VALIDATOR_NOQNAMEPROOF]);
}

// Lookaside: an island below an unsigned delegation is secure through its
// DLV record in a lookaside zone below the anchor; without a lookaside
// domain it is insecure.
TEST_F(ValidatorTest, LookasideValidatesAnIsland) {
    for (bool withdlv : {true, false}) {
        SCOPED_TRACE(withdlv ? "with lookaside" : "without lookaside");
        TearDown();
        SetUp();
        hierarchy();
        island(true);
        if (!withdlv) view->dlv = nullptr;
        freeze();
        Outcome o = validate("www.island.", "A");
        EXPECT_EQ(o.result, OMU_R_SUCCESS) << rtext(o.result);
        EXPECT_EQ(o.trust, withdlv ? dns_trust_secure : dns_trust_answer);
        if (withdlv) {
            EXPECT_NE(logged().find("marking as secure (dlv)"), std::string::npos);
        }
    }
}

// A lookaside search that meets a covering NSEC in the lookaside zone:
// secure and covering, the island is insecure without a fetch; untrusted
// or not covering, it proves nothing and the fetch it needs fails here.
TEST_F(ValidatorTest, LookasideCoveringNsecRules) {
    struct Case {
        const char *what;
        const char *next;
        dns_trust_t trust;
        bool insecure;
    };
    std::vector<Case> cases = {
        {"secure and covering", "zzz.dlv.example.", dns_trust_secure, true},
        {"not secure", "zzz.dlv.example.", dns_trust_pending_answer, false},
        {"not in range", "bbb.dlv.example.", dns_trust_secure, false},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        hierarchy();
        island(false);
        Set nsec = parse("aaa.dlv.example.", "NSEC", {std::string(c.next) + " DLV RRSIG NSEC"});
        put(nsec, c.trust);
        put(sign(nsec, {&keys["example"]}), c.trust);
        freeze();
        Outcome o = validate("www.island.", "A");
        if (c.insecure) {
            EXPECT_EQ(o.result, OMU_R_SUCCESS) << rtext(o.result);
            EXPECT_EQ(o.trust, dns_trust_answer);
            EXPECT_NE(logged().find("covering nsec found"), std::string::npos);
        } else {
            EXPECT_NE(o.result, OMU_R_SUCCESS) << rtext(o.result);
            EXPECT_EQ(o.trust, dns_trust_pending_answer);
        }
    }
}

// Cancel and release: a deferred validator cancelled before it was sent
// reports "operation canceled" without running; cancel twice is once.
TEST_F(ValidatorTest, DeferredCancelAndDestroy) {
    hierarchy();
    putsigned(parse("www.example.", "A", {"192.0.2.1"}), {&keys["example"]});
    freeze();
    Name n("www.example.");
    dns_rdataset_t rds, sigs;
    dns_rdataset_init(&rds);
    dns_rdataset_init(&sigs);
    dns_fixedname_t ff;
    ASSERT_EQ(dns_view_find(view, n.name, dns_rdatatype_a, 0, DNS_DBFIND_ALLOWPENDING, false,
                            nullptr, nullptr, dns_fixedname_initname(&ff), &rds, &sigs),
              OMU_R_SUCCESS);
    dns_validator_t *val = nullptr;
    ASSERT_EQ(dns_validator_create(view, n.name, dns_rdatatype_a, &rds, &sigs, nullptr,
                                   DNS_VALIDATOR_DEFER, task, disptest::collect, &w, &val),
              OMU_R_SUCCESS);
    dns_validator_cancel(val);
    dns_validator_cancel(val);
    omu_event_t *ev = w.pop();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(reinterpret_cast<dns_validatorevent_t *>(ev)->result, OMU_R_CANCELED);
    EXPECT_EQ(logged().find("attempting positive response validation"), std::string::npos);
    EXPECT_EQ(rds.trust, dns_trust_pending_answer);
    omu_event_free(&ev);
    dns_validator_destroy(&val);

    // Sent later, a deferred validator runs to its verdict.
    ASSERT_EQ(dns_validator_create(view, n.name, dns_rdatatype_a, &rds, &sigs, nullptr,
                                   DNS_VALIDATOR_DEFER, task, disptest::collect, &w, &val),
              OMU_R_SUCCESS);
    dns_validator_send(val);
    ev = w.pop();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(reinterpret_cast<dns_validatorevent_t *>(ev)->result, OMU_R_SUCCESS);
    omu_event_free(&ev);
    dns_validator_destroy(&val);
    dns_rdataset_disassociate(&rds);
    dns_rdataset_disassociate(&sigs);
}

}  // namespace

namespace {

// What the fetch context's validation handler does with a verdict: a fetch
// whose context hands the pending answer in the cache to valcreate, as
// caching does.
struct Handoff {
    dns_view_t *view = nullptr;
    dns_rdataset_t rds, sigs;
    int tries = 0;
    omu_result_t created = OMU_R_FAILURE;
    bool withnode = false;  // hand the name's cache node over too, as caching does
};
Handoff handoff;

void hand_to_validator(fetchctx_t *fctx, omu_boolean_t retrying, omu_boolean_t) {
    handoff.tries++;
    if (retrying) {
        // The next server would be asked here; this test has none.
        FCTX_DONE(fctx, DNS_R_SERVFAIL);
        return;
    }
    dns_rdataset_init(&handoff.rds);
    dns_rdataset_init(&handoff.sigs);
    dns_fixedname_t ff;
    omu_result_t r =
        dns_view_find(handoff.view, &fctx->name, fctx->type, 0, DNS_DBFIND_ALLOWPENDING, false,
                      nullptr, nullptr, dns_fixedname_initname(&ff), &handoff.rds, &handoff.sigs);
    if (r != OMU_R_SUCCESS) {
        handoff.created = r;
        FCTX_DONE(fctx, r);
        return;
    }
    fctxbucket_t *bucket = &fctx->res->buckets[fctx->bucketnum];
    dns_dbnode_t *node = nullptr;
    if (handoff.withnode &&
        (r = dns_db_findnode(fctx->cache, &fctx->name, true, &node)) != OMU_R_SUCCESS) {
        handoff.created = r;
        FCTX_DONE(fctx, r);
        return;
    }
    LOCK(&bucket->lock);
    handoff.created = valcreate(fctx, nullptr, &fctx->name, fctx->type, &handoff.rds, &handoff.sigs,
                                0, bucket->task, node);
    UNLOCK(&bucket->lock);
    // The validation holds its own reference to the node.
    if (node != nullptr) dns_db_detachnode(fctx->cache, &node);
    if (handoff.created != OMU_R_SUCCESS) FCTX_DONE(fctx, handoff.created);
}

TEST_F(ValidatorTest, ValidatedAnswersReplaceThePendingCopyAndBogusOnesLeave) {
    auto saved = fctx__try;
    for (int run = 0; run < 4; run++) {
        bool bogus = (run & 1) != 0, withnode = (run & 2) != 0;
        SCOPED_TRACE(std::string(bogus ? "bogus" : "secure") +
                     (withnode ? ", node handed over" : ", node looked up"));
        TearDown();
        SetUp();
        hierarchy();
        Set a = parse("www.example.", "A", {"192.0.2.1"});
        Set sig = sign(a, {&keys["example"]});
        if (bogus) sig.data[0].back() ^= 0x01;
        put(a);
        put(sig);
        freeze();
        handoff = Handoff{};
        handoff.view = view;
        handoff.withnode = withnode;
        fctx__try = hand_to_validator;
        restest::Fetch f;
        Name n("www.example.");
        ASSERT_EQ(dns_resolver_createfetch(res, n.name, dns_rdatatype_a, nullptr, nullptr, nullptr,
                                           0, task, disptest::collect, &w, &f.rdataset,
                                           &f.sigrdataset, &f.fetch),
                  OMU_R_SUCCESS);
        omu_event_t *ev = w.pop();
        ASSERT_NE(ev, nullptr);
        dns_fetchevent_t *fev = restest::FEV(ev);
        EXPECT_EQ(handoff.created, OMU_R_SUCCESS);
        if (!bogus) {
            EXPECT_EQ(fev->result, OMU_R_SUCCESS) << rtext(fev->result);
            EXPECT_EQ(handoff.tries, 1);
            ASSERT_TRUE(dns_rdataset_isassociated(&f.rdataset));
            EXPECT_EQ(f.rdataset.trust, dns_trust_secure);
            EXPECT_TRUE(dns_rdataset_isassociated(&f.sigrdataset));
            EXPECT_EQ(cachedtrust("www.example.", dns_rdatatype_a), dns_trust_secure);
        } else {
            // The bogus answer left the cache and the next server was tried.
            EXPECT_EQ(fev->result, DNS_R_SERVFAIL) << rtext(fev->result);
            EXPECT_EQ(fev->vresult, DNS_R_NOVALIDSIG) << rtext(fev->vresult);
            EXPECT_EQ(handoff.tries, 2);
            EXPECT_EQ(cachedtrust("www.example.", dns_rdatatype_a), 0);
        }
        restest::free_fetchevent(ev);
        dns_resolver_destroyfetch(&f.fetch);
        EXPECT_TRUE(restest::wait_for([&] { return dns_resolver_nrunning(res) == 0; }));
        fctx__try = saved;
        if (dns_rdataset_isassociated(&handoff.rds)) dns_rdataset_disassociate(&handoff.rds);
        if (dns_rdataset_isassociated(&handoff.sigs)) dns_rdataset_disassociate(&handoff.sigs);
    }
}

}  // namespace

namespace {

// Contexts shut down while their validators wait for a key fetch that is
// never answered. The validators run on the bucket tasks (two worker
// threads), the shutdown comes from the test thread; with one bucket the
// key fetch's context shares the lock of the contexts whose validators
// cancel it, so cancelling under that lock would hang here.
struct Held {
    std::mutex m;
    std::list<std::pair<dns_rdataset_t, dns_rdataset_t>> sets;  // stable addresses
    std::atomic<int> handed{0}, keyfetches{0};
};
Held *held;

void validate_or_hold(fetchctx_t *fctx, omu_boolean_t retrying, omu_boolean_t) {
    if (fctx->type == dns_rdatatype_dnskey) {
        held->keyfetches++;  // nobody is asked: its validators keep waiting
        return;
    }
    if (retrying) {
        FCTX_DONE(fctx, DNS_R_SERVFAIL);
        return;
    }
    dns_rdataset_t *rds, *sigs;
    {
        std::lock_guard<std::mutex> g(held->m);
        held->sets.emplace_back();
        rds = &held->sets.back().first;
        sigs = &held->sets.back().second;
    }
    dns_rdataset_init(rds);
    dns_rdataset_init(sigs);
    dns_fixedname_t ff;
    omu_result_t r =
        dns_view_find(fctx->res->view, &fctx->name, fctx->type, 0, DNS_DBFIND_ALLOWPENDING, false,
                      nullptr, nullptr, dns_fixedname_initname(&ff), rds, sigs);
    if (r == OMU_R_SUCCESS) {
        fctxbucket_t *bucket = &fctx->res->buckets[fctx->bucketnum];
        LOCK(&bucket->lock);
        r = valcreate(fctx, nullptr, &fctx->name, fctx->type, rds, sigs, 0, bucket->task);
        UNLOCK(&bucket->lock);
    }
    if (r != OMU_R_SUCCESS) {
        FCTX_DONE(fctx, r);
        return;
    }
    held->handed++;
}

class ShutdownTest : public ValidatorTest {
   public:
    ShutdownTest() { nbuckets = 1; }
};

TEST_F(ShutdownTest, ContextsWithRunningValidatorsShutDown) {
    // The keys of "example." are not cached: each validator fetches them.
    Key &r = genkey("root", ".");
    Key &e = genkey("example", "example.");
    anchor(r);
    putsigned(dnskeys(".", {&r}), {&r});
    putsigned(dsset("example.", {dsof(e, DNS_DSDIGEST_SHA256)}), {&r});
    constexpr int N = 6;  // under the clients-per-query limit of the key fetch
    for (int i = 0; i < N; i++)
        putsigned(parse("w" + std::to_string(i) + ".example.", "A", {"192.0.2.1"}), {&e});
    freeze();
    auto saved = fctx__try;
    fctx__try = validate_or_hold;

    enum class How { resolver_shutdown, fetches_cancelled };
    for (How how : {How::fetches_cancelled, How::resolver_shutdown}) {
        SCOPED_TRACE(how == How::resolver_shutdown ? "resolver shutdown" : "fetches cancelled");
        Held h;
        held = &h;
        std::vector<restest::Fetch> fetches(N);
        for (int i = 0; i < N; i++) {
            Name n("w" + std::to_string(i) + ".example.");
            ASSERT_EQ(
                dns_resolver_createfetch(res, n.name, dns_rdatatype_a, nullptr, nullptr, nullptr, 0,
                                         task, disptest::collect, &w, &fetches[i].rdataset,
                                         &fetches[i].sigrdataset, &fetches[i].fetch),
                OMU_R_SUCCESS);
        }
        ASSERT_TRUE(restest::wait_for([&] { return h.handed == N && h.keyfetches >= 1; }));
        EXPECT_EQ(w.size(), 0u);  // every answer waits for its validator

        omu_event_t *down = nullptr;
        if (how == How::resolver_shutdown) {
            down = omu_event_allocate(mctx, nullptr, DNS_EVENT_VIEWRESSHUTDOWN, disptest::collect,
                                      &w, sizeof(omu_event_t));
            ASSERT_NE(down, nullptr);
            dns_resolver_whenshutdown(res, task, &down);
            dns_resolver_shutdown(res);
        } else {
            for (auto &f : fetches) dns_resolver_cancelfetch(f.fetch);
        }
        // Every fetch is told, cancelled; none got a verdict.
        for (int i = 0; i < N; i++) {
            omu_event_t *ev = w.pop();
            ASSERT_NE(ev, nullptr) << "fetch event " << i << " never came";
            ASSERT_EQ(ev->ev_type, DNS_EVENT_FETCHDONE);
            EXPECT_EQ(restest::FEV(ev)->result, OMU_R_CANCELED);
            restest::free_fetchevent(ev);
        }
        for (auto &f : fetches) dns_resolver_destroyfetch(&f.fetch);
        // The contexts, their validators and the key fetch all go.
        if (how == How::resolver_shutdown) {
            omu_event_t *ev = w.pop();
            ASSERT_NE(ev, nullptr) << "the resolver never finished its shutdown";
            EXPECT_EQ(ev->ev_type, DNS_EVENT_VIEWRESSHUTDOWN);
            omu_event_free(&ev);
        }
        EXPECT_TRUE(restest::wait_for([&] { return dns_resolver_nrunning(res) == 0; }));
        // Unvalidated, the answers stay pending in the cache.
        EXPECT_EQ(cachedtrust("w0.example.", dns_rdatatype_a), dns_trust_pending_answer);
        for (auto &p : h.sets) {
            if (dns_rdataset_isassociated(&p.first)) dns_rdataset_disassociate(&p.first);
            if (dns_rdataset_isassociated(&p.second)) dns_rdataset_disassociate(&p.second);
        }
        held = nullptr;
    }
    fctx__try = saved;
}

}  // namespace

namespace {

// Zones signed by an independent signer (ldns-signzone: the root with NSEC,
// example. with NSEC3, opt-out, salt and iterations), keys by ldns-keygen,
// the DS by ldns-key2ds: our verdicts on its signatures and chains.
class LdnsSignedTest : public ValidatorTest {
   public:
    std::vector<Set> sets;

    bool sh(const std::string &cmd) {
        std::string full = "cd '" + dir + "' && (" + cmd + ") >/dev/null 2>&1";
        return system(full.c_str()) == 0;
    }
    std::string keyname(const std::string &zone) {
        std::string cmd = "cd '" + dir + "' && ldns-keygen -a RSASHA256 -b 1024 -k " + zone;
        FILE *p = popen(cmd.c_str(), "r");
        char buf[256] = {};
        if (p == nullptr || fgets(buf, sizeof(buf), p) == nullptr) {
            if (p != nullptr) pclose(p);
            return "";
        }
        pclose(p);
        std::string k(buf);
        while (!k.empty() && (k.back() == '\n' || k.back() == '\r')) k.pop_back();
        return k;
    }
    void load(const std::string &file, const char *origin) {
        dnssectest::Zone z;
        Name o(origin);
        ASSERT_EQ(z.load(path(file), o.name, mctx), OMU_R_SUCCESS) << file;
        for (dnssectest::RRset &r : z.sets) {
            Set s;
            s.owner = rbtdbtest::text(r.name());
            s.type = r.type;
            s.covers = r.covers;
            s.ttl = r.ttl;
            s.data = r.data;
            sets.push_back(s);
        }
    }
    Set *find(const std::string &owner, dns_rdatatype_t type, dns_rdatatype_t covers = 0) {
        Name n(owner);
        for (Set &s : sets) {
            Name o(s.owner);
            if (s.type == type && s.covers == covers && dns_name_equal(o.name, n.name)) return &s;
        }
        return nullptr;
    }
    // Every NSEC3 set of the zone with its signatures, as an authority
    // section would carry them.
    void nsec3s(Msg &m) {
        for (Set &s : sets)
            if (s.type == dns_rdatatype_nsec3 ||
                (s.type == dns_rdatatype_rrsig && s.covers == dns_rdatatype_nsec3))
                m.add(s);
    }
};

TEST_F(LdnsSignedTest, VerdictsOnAnIndependentSignersZones) {
    if (system("command -v ldns-signzone >/dev/null 2>&1") != 0 ||
        system("command -v ldns-keygen >/dev/null 2>&1") != 0 ||
        system("command -v ldns-key2ds >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ldns tools not installed";
    std::string rk = keyname("."), ek = keyname("example.");
    ASSERT_FALSE(rk.empty());
    ASSERT_FALSE(ek.empty());
    ASSERT_TRUE(sh("ldns-key2ds -2 " + ek + ".key"));
    restest::spit(path("example.zone"),
                  "$ORIGIN example.\n$TTL 300\n@ SOA ns h 1 3600 600 86400 300\n@ NS ns\n"
                  "ns A 192.0.2.53\nwww A 192.0.2.1\n*.wild A 192.0.2.3\n"
                  "unsigned NS ns.unsigned\n");
    restest::spit(path("root.zone"),
                  "$TTL 300\n. SOA a.root. h.root. 1 3600 600 86400 300\n. NS a.root.\n"
                  "a.root. A 192.0.2.10\nexample. NS ns.example.\n");
    ASSERT_TRUE(
        sh("cat " + ek + ".key >> example.zone && cat " + rk + ".key " + ek + ".ds >> root.zone"));
    ASSERT_TRUE(sh("ldns-signzone -n -p -s 0badcafe -t 5 example.zone " + ek));
    ASSERT_TRUE(sh("ldns-signzone root.zone " + rk));
    load("root.zone.signed", ".");
    load("example.zone.signed", "example.");

    for (Set &s : sets)
        if (s.type != dns_rdatatype_nsec3 &&
            !(s.type == dns_rdatatype_rrsig && s.covers == dns_rdatatype_nsec3))
            put(s);
    Set *rootkeys = find(".", dns_rdatatype_dnskey);
    ASSERT_NE(rootkeys, nullptr);
    Key anch;
    anch.owner = ".";
    anch.rdata = rootkeys->data[0];
    anchor(anch);
    // The wildcard's answer as a resolver receives it.
    Set *wild = find("*.wild.example.", dns_rdatatype_a);
    Set *wildsig = find("*.wild.example.", dns_rdatatype_rrsig, dns_rdatatype_a);
    ASSERT_NE(wild, nullptr);
    ASSERT_NE(wildsig, nullptr);
    Set a = *wild, asig = *wildsig;
    a.owner = asig.owner = "a.wild.example.";
    put(a);
    put(asig);
    // No DS at the unsigned delegation, proved by the zone's NSEC3 chain.
    std::vector<Set> proof;
    for (Set &s : sets)
        if (s.type == dns_rdatatype_nsec3 ||
            (s.type == dns_rdatatype_rrsig && s.covers == dns_rdatatype_nsec3))
            proof.push_back(s);
    putneg("unsigned.example.", dns_rdatatype_ds, 0, proof);
    put(parse("www.unsigned.example.", "A", {"192.0.2.12"}));
    freeze();

    Outcome www = validate("www.example.", "A");
    EXPECT_EQ(www.result, OMU_R_SUCCESS) << rtext(www.result);
    EXPECT_EQ(www.trust, dns_trust_secure);

    {
        Msg m(mctx, 0);
        nsec3s(m);
        Outcome o = validate_answer("a.wild.example.", "A", m);
        // The next closer name is covered by an opt-out span, as every
        // span is here: it might be an unsigned delegation, so the answer
        // is insecure, with the closest encloser's own record named.
        EXPECT_EQ(o.result, OMU_R_SUCCESS) << rtext(o.result);
        EXPECT_EQ(o.trust, dns_trust_answer);
        EXPECT_TRUE(o.optout);
        EXPECT_TRUE(o.proofs[DNS_VALIDATOR_CLOSESTENCLOSER]);
    }
    {
        Msg m(mctx, 3);
        nsec3s(m);
        Outcome o = validate("nope.example.", "A", &m);
        EXPECT_EQ(o.result, OMU_R_SUCCESS) << rtext(o.result);
        EXPECT_TRUE(o.optout);
        EXPECT_TRUE(o.proofs[DNS_VALIDATOR_CLOSESTENCLOSER]);
    }
    // The signer's signature does not cover other data.
    Set forged = *find("www.example.", dns_rdatatype_a);
    Set forgedsig = *find("www.example.", dns_rdatatype_rrsig, dns_rdatatype_a);
    forged.owner = forgedsig.owner = "forged.example.";
    put(forged);
    put(forgedsig);
    Outcome f = validate("forged.example.", "A");
    EXPECT_EQ(f.result, DNS_R_NOVALIDSIG) << rtext(f.result);
    Outcome u = validate("www.unsigned.example.", "A", nullptr, false);
    EXPECT_EQ(u.result, OMU_R_SUCCESS) << rtext(u.result);
    EXPECT_EQ(u.trust, dns_trust_answer);
}

}  // namespace
