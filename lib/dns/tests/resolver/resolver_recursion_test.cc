// Recursion end to end against scripted loopback servers: a root, "test."
// and "example.test." on 127.0.0.x answering from small zone tables, and
// misbehaving variants of them. Covers referrals and glue, aliases,
// negative answers, server choice and lameness, EDNS fallback, TCP after
// truncation, forged replies and the DS lookup at the parent.
#include <dns/dnssec.h>
#include <dns/keytable.h>
#include <dns/rdatalist.h>
#include <dst/dst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include "resolver_scripted.h"
#include "resolver_testutil.h"

namespace {

using scripted::Query;
using scripted::Reply;
using scripted::RR;

constexpr uint16_t T_A = 1, T_NS = 2, T_CNAME = 5, T_DS = 43;

bool below(const std::string &name, const std::string &zone) {
    if (zone == ".") return true;
    return name == zone || (name.size() > zone.size() &&
                            name.compare(name.size() - zone.size(), zone.size(), zone) == 0 &&
                            name[name.size() - zone.size() - 1] == '.');
}

// One zone's data with its delegations, answering the way an
// authoritative server does.
struct Zone {
    std::string origin;
    std::vector<RR> records;
    std::map<std::string, std::vector<RR>> cuts;  // child -> its NS and glue
    uint32_t negttl = 120;

    Reply answer(const Query &q) const {
        Reply r;
        for (auto &[child, data] : cuts) {
            if (!below(q.name, child) || (q.name == child && q.type == T_DS)) continue;
            r.aa = false;
            for (const RR &rr : data) (rr.type == T_NS ? r.authority : r.additional).push_back(rr);
            return r;
        }
        std::string name = q.name;
        bool exists = false;
        for (int depth = 0; depth < 8; depth++) {
            bool chained = false;
            for (const RR &rr : records) {
                if (rr.owner != name) continue;
                exists = true;
                if (rr.type == q.type) r.answer.push_back(rr);
            }
            if (!r.answer.empty() && r.answer.back().owner == name) return r;
            for (const RR &rr : records)
                if (rr.owner == name && rr.type == T_CNAME && q.type != T_CNAME) {
                    r.answer.push_back(rr);
                    name = textof(rr.rdata);
                    chained = true;
                    break;
                }
            if (!chained) break;
            if (!below(name, origin)) return r;
        }
        if (!r.answer.empty()) return r;
        // As servers do, the SOA of a denial lives no longer than its
        // minimum field.
        r.authority.push_back(scripted::SOA(origin, negttl, negttl));
        if (!exists) r.rcode = 3;
        return r;
    }
    static std::string textof(const scripted::Bytes &w) {
        std::string out;
        size_t p = 0;
        while (p < w.size() && w[p] != 0) {
            out.append(reinterpret_cast<const char *>(&w[p + 1]), w[p]);
            out.push_back('.');
            p += w[p] + 1;
        }
        return out.empty() ? "." : out;
    }
};

class RecursionTest : public restest::ResolverTest {
   public:
    scripted::Net net;
    bool withv6 = false;  // set by a fixture below before SetUp
    Zone root{".", {}, {}}, tld{"test.", {}, {}}, leaf{"example.test.", {}, {}};

    void SetUp() override {
        ResolverTest::SetUp();
        ASSERT_TRUE(net.open(6)) << "no shared free port on 127.0.0.2-7";
        root.records = {scripted::NS(".", "a.root."), scripted::A("a.root.", "127.0.0.2"),
                        scripted::SOA(".", 86400)};
        // The referral carries an unrelated address: it must not be cached.
        root.cuts["test."] = {scripted::NS("test.", "ns1.test."),
                              scripted::A("ns1.test.", "127.0.0.3"),
                              scripted::A("www.victim.org.", "203.0.113.66")};
        tld.records = {scripted::NS("test.", "ns1.test."), scripted::A("ns1.test.", "127.0.0.3"),
                       scripted::SOA("test.", 300), scripted::DS("example.test.", 4711)};
        tld.cuts["example.test."] = {scripted::NS("example.test.", "ns1.example.test."),
                                     scripted::NS("example.test.", "ns2.example.test."),
                                     scripted::A("ns1.example.test.", "127.0.0.4"),
                                     scripted::A("ns2.example.test.", "127.0.0.5")};
        leaf.records = {
            scripted::NS("example.test.", "ns1.example.test."),
            scripted::NS("example.test.", "ns2.example.test."),
            scripted::A("ns1.example.test.", "127.0.0.4"),
            scripted::A("ns2.example.test.", "127.0.0.5"),
            scripted::SOA("example.test.", 120),
            scripted::A("www.example.test.", "192.0.2.1", 600),
            scripted::CNAME("alias.example.test.", "www.example.test."),
            scripted::CNAME("far.example.test.", "www.victim.org."),
        };
        serve(0, &root);
        serve(1, &tld);
        serve(2, &leaf);
        serve(3, &leaf);
        restest::spit(path("hints"), ". 3600000 NS a.root.\na.root. 3600000 A 127.0.0.2\n");
        dns_db_detach(&view->hints);
        dns_db_detach(&hints);
        ASSERT_EQ(dns_rootns_create(mctx, 1, path("hints").c_str(), &hints), OMU_R_SUCCESS);
        dns_view_sethints(view, hints);
        dns_view_setdstport(view, net.port);
        // Validation is on with no trust anchor: nothing lies below one.
        ASSERT_EQ(dns_view_initsecroots(view, mctx), OMU_R_SUCCESS);
        // A resolver that may also ask over IPv6 looks up both address
        // families of a server name (the servers here have IPv4 only).
        dns_dispatch_t *disp6 = nullptr;
        if (withv6) {
            omu_sockaddr_t local6;
            disptest::loopback(AF_INET6, &local6);
            ASSERT_EQ(dns_dispatch_getudp(dmgr, sockmgr, taskmgr, &local6, 4096, 100, 100, 16411,
                                          16433, DNS_DISPATTR_IPV6, 0, &disp6),
                      OMU_R_SUCCESS);
        }
        omu_result_t created = dns_view_createresolver(view, taskmgr, nbuckets, sockmgr, timermgr,
                                                       0, dmgr, disp4, disp6);
        if (disp6 != nullptr) dns_dispatch_detach(&disp6);
        ASSERT_EQ(created, OMU_R_SUCCESS);
        res = view->resolver;
        freeze();
        net.start();
    }
    void TearDown() override {
        net.stop();
        ResolverTest::TearDown();
    }
    void serve(size_t i, const Zone *z) {
        net[i].handler = [z](const Query &q) { return std::optional<Reply>(z->answer(q)); };
    }

    struct Outcome {
        omu_result_t result = OMU_R_FAILURE;
        std::string foundname;
        dns_rdatatype_t type = 0;
        dns_trust_t trust = 0;
        dns_ttl_t ttl = 0;
        std::vector<std::string> rdata;
    };
    Outcome resolve(const char *qname, dns_rdatatype_t type, unsigned int options = 0,
                    std::chrono::seconds wait = std::chrono::seconds(60)) {
        Outcome o;
        restest::Fetch f;
        omu_result_t r =
            dns_resolver_createfetch(res, name(qname), type, nullptr, nullptr, nullptr, options,
                                     task, disptest::collect, &w, &f.rdataset, nullptr, &f.fetch);
        EXPECT_EQ(r, OMU_R_SUCCESS);
        if (r != OMU_R_SUCCESS) return o;
        omu_event_t *ev = w.pop(wait);
        EXPECT_NE(ev, nullptr) << "no fetch event for " << qname;
        if (ev == nullptr) {
            // Leave nothing running behind the failure.
            dns_resolver_cancelfetch(f.fetch);
            ev = w.pop();
            if (ev != nullptr) restest::free_fetchevent(ev);
            dns_resolver_destroyfetch(&f.fetch);
            return o;
        }
        dns_fetchevent_t *fev = restest::FEV(ev);
        o.result = fev->result;
        o.foundname = rbtdbtest::text(dns_fixedname_name(&fev->foundname));
        if (dns_rdataset_isassociated(fev->rdataset)) {
            o.type = fev->rdataset->type;
            o.trust = fev->rdataset->trust;
            o.ttl = fev->rdataset->ttl;
            if (o.type != 0) o.rdata = rdatas(fev->rdataset);
        }
        restest::free_fetchevent(ev);
        dns_resolver_destroyfetch(&f.fetch);
        return o;
    }
    static std::vector<std::string> rdatas(dns_rdataset_t *rds) {
        std::vector<std::string> v;
        for (omu_result_t r = dns_rdataset_first(rds); r == OMU_R_SUCCESS;
             r = dns_rdataset_next(rds)) {
            dns_rdata_t rdata = DNS_RDATA_INIT;
            dns_rdataset_current(rds, &rdata);
            v.push_back(rbtdbtest::text(&rdata));
        }
        return v;
    }
    // What the cache holds at owner for type (trust and TTL), if anything.
    struct Cached {
        bool found = false;
        dns_trust_t trust = 0;
        dns_ttl_t ttl = 0;
        dns_rdatatype_t type = 0;
        unsigned int attributes = 0;
    };
    Cached cached(const char *owner, dns_rdatatype_t type, dns_rdatatype_t covers = 0) {
        Cached c;
        dns_dbnode_t *node = nullptr;
        if (dns_db_findnode(cache, name(owner), false, &node) != OMU_R_SUCCESS) return c;
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        omu_stdtime_t now;
        omu_stdtime_get(&now);
        if (dns_db_findrdataset(cache, node, nullptr, type, covers, now, &rds, nullptr) ==
            OMU_R_SUCCESS) {
            c.found = true;
            c.trust = rds.trust;
            c.ttl = rds.ttl;
            c.type = rds.type;
            c.attributes = rds.attributes;
            dns_rdataset_disassociate(&rds);
        }
        dns_db_detachnode(cache, &node);
        return c;
    }
    // Contexts counted at a zone cut.
    unsigned int zonecount(const char *zone) {
        dns_name_t *n = name(zone);
        std::lock_guard<std::mutex> g(res->zlock);
        for (zonecount_t *zc = res->zones[dns_name_hash(n, false) % RES_ZONEHASH]; zc != nullptr;
             zc = zc->next)
            if (dns_name_equal(&zc->name, n)) return zc->count;
        return 0;
    }
    // Makes the address database believe addr answers in rtt microseconds.
    void setrtt(const char *addr, unsigned int rtt, bool forgetedns = false) {
        omu_sockaddr_t sa;
        struct in_addr in;
        inet_pton(AF_INET, addr, &in);
        omu_sockaddr_fromin(&sa, &in, 0);  // the database keeps addresses without port
        dns_adbaddrinfo_t *ai = nullptr;
        ASSERT_EQ(dns_adb_findaddrinfo(view->adb, &sa, &ai, 0), OMU_R_SUCCESS);
        dns_adb_adjustsrtt(view->adb, ai, rtt, 0);
        dns_adb_changeflags(view->adb, ai, FCTX_ADDRINFO_TRIED, FCTX_ADDRINFO_TRIED);
        // And, when asked, forget what earlier replies taught about EDNS.
        if (forgetedns)
            dns_adb_changeflags(
                view->adb, ai, 0,
                FCTX_ADDRINFO_NOEDNS0 | FCTX_ADDRINFO_EDNSOK | FCTX_ADDRINFO_EDNSVERSION);
        dns_adb_freeaddrinfo(view->adb, &ai);
    }
};

// Root -> "test." -> "example.test.": the answer is authoritative, the
// referrals' NS sets and in-zone glue are cached at glue trust, and the
// root's unrelated address record is not cached at all.
TEST_F(RecursionTest, ReferralsAreFollowedAndGlueKeptInItsZone) {
    Outcome o = resolve("www.example.test.", dns_rdatatype_a);
    ASSERT_EQ(o.result, OMU_R_SUCCESS) << omu_result_totext(o.result);
    EXPECT_EQ(o.foundname, "www.example.test.");
    EXPECT_EQ(o.rdata, std::vector<std::string>{"192.0.2.1"});
    EXPECT_EQ(o.trust, dns_trust_authanswer);
    EXPECT_EQ(o.ttl, 600u);
    Cached ns = cached("example.test.", dns_rdatatype_ns);
    ASSERT_TRUE(ns.found);
    EXPECT_EQ(ns.trust, dns_trust_glue);
    Cached glue = cached("ns1.example.test.", dns_rdatatype_a);
    ASSERT_TRUE(glue.found);
    EXPECT_EQ(glue.trust, dns_trust_glue);
    EXPECT_FALSE(cached("www.victim.org.", dns_rdatatype_a).found);
    EXPECT_EQ(net[1].count("www.example.test.", T_A), 1u);
    EXPECT_EQ(net[2].count("www.example.test.", T_A) + net[3].count("www.example.test.", T_A), 1u);
}

// Aliases: a CNAME answer returns the alias with "cname" and caches the
// target's data at "answer" trust; a CNAME leaving the zone whose servers
// answered caches nothing outside it; a DNAME is followed likewise.
TEST_F(RecursionTest, AliasChains) {
    net.edit(
        [&] { leaf.records.push_back(scripted::DNAME("old.example.test.", "example.test.")); });
    // The server synthesises the CNAME and adds the target's address.
    net.edit([&] {
        net[2].handler = net[3].handler = [this](const Query &q) -> std::optional<Reply> {
            if (q.name == "www.a.example.test.") {
                // Two redirections in a row.
                Reply r;
                r.answer = {scripted::DNAME("a.example.test.", "b.example.test."),
                            scripted::CNAME("www.a.example.test.", "www.b.example.test."),
                            scripted::DNAME("b.example.test.", "old.example.test."),
                            scripted::CNAME("www.b.example.test.", "www.old.example.test."),
                            scripted::DNAME("old.example.test.", "example.test."),
                            scripted::CNAME("www.old.example.test.", "www.example.test."),
                            scripted::A("www.example.test.", "192.0.2.1", 600)};
                return r;
            }
            if (q.name == "www.old.example.test.") {
                Reply r;
                r.answer = {scripted::DNAME("old.example.test.", "example.test."),
                            scripted::CNAME("www.old.example.test.", "www.example.test."),
                            scripted::A("www.example.test.", "192.0.2.1", 600)};
                return r;
            }
            return leaf.answer(q);
        };
    });
    struct Case {
        const char *qname;
        omu_result_t result;
        dns_rdatatype_t type;
        const char *rdata;
    } cases[] = {
        {"alias.example.test.", DNS_R_CNAME, dns_rdatatype_cname, "www.example.test."},
        {"far.example.test.", DNS_R_CNAME, dns_rdatatype_cname, "www.victim.org."},
        {"www.old.example.test.", DNS_R_DNAME, dns_rdatatype_dname, "example.test."},
        {"www.a.example.test.", DNS_R_DNAME, dns_rdatatype_dname, "b.example.test."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.qname);
        Outcome o = resolve(c.qname, dns_rdatatype_a);
        EXPECT_EQ(o.result, c.result) << omu_result_totext(o.result);
        EXPECT_EQ(o.type, c.type);
        EXPECT_EQ(o.rdata, std::vector<std::string>{c.rdata});
    }
    // The target's address came with the alias: cached below the
    // authoritative answer's trust.
    Cached target = cached("www.example.test.", dns_rdatatype_a);
    ASSERT_TRUE(target.found);
    EXPECT_EQ(target.trust, dns_trust_answer);
    EXPECT_FALSE(cached("www.victim.org.", dns_rdatatype_a).found);
}

// A signature set as the reply names it: covering type, signer, and a
// signature of a few bytes (nothing here checks it).
RR RRSIG(const std::string &owner, uint16_t covers, const std::string &signer) {
    return scripted::rrsig(owner, covers, signer, 16);
}

// Hostile answer sections end in exactly one answer bound to the fetch's
// event, or in a failure without one: a name that carries only signatures
// does not take the answer's place ahead of the name that holds it, and a
// denial that the cache overrules with data of another type is not handed
// over as the answer.
TEST_F(RecursionTest, OnlyTheAnswerFillsTheFetch) {
    std::map<std::string, Reply> replies;
    auto answer = [](std::vector<RR> rrs) {
        Reply r;
        r.answer = std::move(rrs);
        return r;
    };
    // A signature of the question's type, alone, before a DNAME above it.
    replies["x.sub.example.test."] =
        answer({RRSIG("x.sub.example.test.", T_A, "example.test."),
                scripted::DNAME("sub.example.test.", "example.test.")});
    // A DNAME's signature at an unrelated name before the real answer.
    replies["z.example.test."] = answer({RRSIG("u.example.test.", 39, "example.test."),
                                         scripted::A("z.example.test.", "192.0.2.9")});
    // A CNAME's signature alone at the question, then a DNAME above it.
    replies["w.sub.example.test."] =
        answer({RRSIG("w.sub.example.test.", T_CNAME, "example.test."),
                scripted::DNAME("sub.example.test.", "example.test.")});
    // A denial of a name whose address the cache holds authoritatively.
    Reply denial;
    denial.rcode = 3;
    denial.authority = {scripted::SOA("example.test.", 120)};
    net.edit([&] {
        net[2].handler =
            net[3].handler = [this, &replies, denial](const Query &q) -> std::optional<Reply> {
            if (q.name == "www.example.test." && q.type == 16) return denial;
            auto it = replies.find(q.name);
            if (it != replies.end()) return it->second;
            return leaf.answer(q);
        };
    });
    ASSERT_EQ(resolve("www.example.test.", dns_rdatatype_a).result, OMU_R_SUCCESS);
    struct Case {
        const char *qname;
        dns_rdatatype_t qtype;
        omu_result_t result;
        dns_rdatatype_t type;  // of the bound rdataset, 0 for none
        const char *rdata;
    } cases[] = {
        {"x.sub.example.test.", dns_rdatatype_a, DNS_R_DNAME, dns_rdatatype_dname, "example.test."},
        {"z.example.test.", dns_rdatatype_a, OMU_R_SUCCESS, dns_rdatatype_a, "192.0.2.9"},
        {"w.sub.example.test.", dns_rdatatype_a, DNS_R_DNAME, dns_rdatatype_dname, "example.test."},
        // Every server denied it: the fetch fails as when all are bad.
        {"www.example.test.", dns_rdatatype_txt, OMU_R_FAILURE, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.qname);
        Outcome o = resolve(c.qname, c.qtype);
        EXPECT_EQ(o.result, c.result) << omu_result_totext(o.result);
        EXPECT_EQ(o.type, c.type);
        if (c.rdata != nullptr) {
            EXPECT_EQ(o.rdata, std::vector<std::string>{c.rdata});
        }
    }
    // The overruled denial was asked of both servers and stored nothing.
    EXPECT_EQ(net[2].count("www.example.test.", 16) + net[3].count("www.example.test.", 16), 2u);
    EXPECT_TRUE(cached("www.example.test.", dns_rdatatype_a).found);
}

// Record sets signed by a zone key of our own signing code, for replies
// that the validator checks against that key as a trust anchor.
struct Signer {
    omu_mem_t *mctx;
    dst_key_t *key = nullptr;
    scripted::Bytes dnskey;  // the key's record data
    Signer(omu_mem_t *m, const char *zone) : mctx(m) {
        rbtdbtest::Name n(zone);
        EXPECT_EQ(dst_key_generate(n.name, 8, 1024, 0, 257, 3, 1, mctx, &key), OMU_R_SUCCESS);
        unsigned char buf[1024];
        omu_buffer_t b;
        omu_buffer_init(&b, buf, sizeof(buf));
        EXPECT_EQ(dst_key_todns(key, &b), OMU_R_SUCCESS);
        dnskey.assign(buf, buf + omu_buffer_usedlength(&b));
    }
    ~Signer() {
        if (key != nullptr) dst_key_free(&key);
    }
    // The RRSIG of the records rrs (one owner, one type), valid for a day.
    RR sign(const std::vector<RR> &rrs) {
        std::vector<scripted::Bytes> data;
        std::vector<dns_rdata_t> rd(rrs.size());
        dns_rdatalist_t list;
        dns_rdatalist_init(&list);
        list.rdclass = 1;
        list.type = rrs[0].type;
        list.ttl = rrs[0].ttl;
        for (const RR &rr : rrs) data.push_back(rr.rdata);
        for (size_t i = 0; i < data.size(); i++) {
            dns_rdata_init(&rd[i]);
            omu_region_t r{data[i].data(), static_cast<unsigned int>(data[i].size())};
            dns_rdata_fromregion(&rd[i], 1, list.type, &r);
            OMU_LIST_APPEND(list.rdata, &rd[i], link);
        }
        dns_rdataset_t set;
        dns_rdataset_init(&set);
        EXPECT_EQ(dns_rdatalist_tordataset(&list, &set), OMU_R_SUCCESS);
        omu_stdtime_t now;
        omu_stdtime_get(&now);
        omu_stdtime_t inception = now - 3600, expire = now + 86400;
        unsigned char buf[1024];
        omu_buffer_t b;
        omu_buffer_init(&b, buf, sizeof(buf));
        dns_rdata_t sig = DNS_RDATA_INIT;
        rbtdbtest::Name owner(rrs[0].owner.c_str());
        EXPECT_EQ(dns_dnssec_sign(owner.name, &set, key, &inception, &expire, mctx, &b, &sig),
                  OMU_R_SUCCESS);
        dns_rdataset_disassociate(&set);
        return {rrs[0].owner, 46, rrs[0].ttl, scripted::Bytes(sig.data, sig.data + sig.length)};
    }
    void anchor(dns_view_t *view) {
        dns_keytable_t *anchors = nullptr;
        ASSERT_EQ(dns_view_getsecroots(view, &anchors), OMU_R_SUCCESS);
        rbtdbtest::Name n("example.test.");
        dns_rdata_t rd = DNS_RDATA_INIT;
        omu_region_t r{dnskey.data(), static_cast<unsigned int>(dnskey.size())};
        dns_rdata_fromregion(&rd, 1, dns_rdatatype_dnskey, &r);
        dst_key_t *dk = nullptr;
        EXPECT_EQ(dns_dnssec_keyfromrdata(n.name, &rd, mctx, &dk), OMU_R_SUCCESS);
        EXPECT_EQ(dns_keytable_add(anchors, false, &dk), OMU_R_SUCCESS);
        dns_keytable_detach(&anchors);
    }
};

// The same overruled denial as above, from a zone below a trust anchor:
// the denial is validated first (its proof lies in an NSEC3 record with
// more iterations than are hashed, so it stands at "answer" trust), and
// the address the cache holds authoritatively still outranks it. That is
// no answer to a TXT fetch either: every server is asked, and the fetch
// fails without handing over the address.
TEST_F(RecursionTest, OverruledDenialIsNoAnswerOnTheValidatedPath) {
    // The root's servers are known from the start, so that no address
    // lookup falls back to the hints (and starts priming under the address
    // database's lock): with validators started under bucket locks, that
    // would add one more lock order to this run's graph.
    ASSERT_NO_FATAL_FAILURE(cacheadd(".", "NS", {"a.root."}));
    ASSERT_NO_FATAL_FAILURE(cacheadd("a.root.", "A", {"127.0.0.2"}));
    ASSERT_EQ(resolve("www.example.test.", dns_rdatatype_a).result, OMU_R_SUCCESS);
    Signer zsk(mctx, "example.test.");
    RR key{"example.test.", 48, 3600, zsk.dnskey};
    RR keysig = zsk.sign({key});
    RR soa = scripted::SOA("example.test.", 120, 120);
    RR soasig = zsk.sign({soa});
    scripted::Bytes n3 = {1, 0, 0x01, 0xf4, 0, 20};  // SHA-1, 500 iterations, no salt
    for (int i = 0; i < 20; i++) n3.push_back(static_cast<uint8_t>(0x11 * i));
    for (uint8_t b : {0, 1, 0x40}) n3.push_back(b);  // A only
    RR nsec3{"0123456789abcdefghijklmnopqrstuv.example.test.", 50, 120, n3};
    RR nsec3sig = zsk.sign({nsec3});
    net.edit([&] {
        // The records are copied into the handler, which the servers keep
        // until they stop.
        net[2].handler = net[3].handler = [this, key, keysig, soa, soasig, nsec3,
                                           nsec3sig](const Query &q) -> std::optional<Reply> {
            Reply r;
            if (q.name == "example.test." && q.type == 48) {
                r.answer = {key, keysig};
                return r;
            }
            if (q.name == "www.example.test." && q.type == 16) {
                r.rcode = 3;
                r.authority = {soa, soasig, nsec3, nsec3sig};
                return r;
            }
            return leaf.answer(q);
        };
    });
    zsk.anchor(view);
    marklog();
    Outcome o = resolve("www.example.test.", dns_rdatatype_txt);
    EXPECT_EQ(o.result, OMU_R_FAILURE) << omu_result_totext(o.result);
    EXPECT_EQ(o.type, 0u);
    EXPECT_EQ(net[2].count("www.example.test.", 16) + net[3].count("www.example.test.", 16), 2u);
    EXPECT_NE(logged().find("denial of www.example.test (www.example.test/TXT) overruled by "
                            "better cached data"),
              std::string::npos)
        << logged();
    // The denial was validated, not merely refused.
    EXPECT_NE(logged().find("NSEC3 iterations above the limit found"), std::string::npos);
    Cached a = cached("www.example.test.", dns_rdatatype_a);
    ASSERT_TRUE(a.found);
    EXPECT_EQ(a.trust, dns_trust_authanswer);
}

// NXDOMAIN and NODATA become negative-cache entries with the SOA minimum
// as their TTL; the fetch reports them as such.
TEST_F(RecursionTest, NegativeAnswersAreCachedWithTheirTtl) {
    struct Case {
        const char *qname;
        dns_rdatatype_t type;
        omu_result_t result;
        bool nxdomain;
    } cases[] = {
        {"nothere.example.test.", dns_rdatatype_a, DNS_R_NCACHENXDOMAIN, true},
        {"www.example.test.", dns_rdatatype_txt, DNS_R_NCACHENXRRSET, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.qname);
        Outcome o = resolve(c.qname, c.type);
        EXPECT_EQ(o.result, c.result) << omu_result_totext(o.result);
        EXPECT_EQ(o.type, 0u);
        EXPECT_EQ(o.ttl, 120u);
        // The cache itself now gives the denial, with its TTL.
        dns_fixedname_t ffound;
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        omu_stdtime_t now;
        omu_stdtime_get(&now);
        EXPECT_EQ(dns_db_find(cache, name(c.qname), nullptr, c.type, 0, now, nullptr,
                              dns_fixedname_initname(&ffound), &rds, nullptr),
                  c.result);
        ASSERT_TRUE(dns_rdataset_isassociated(&rds));
        EXPECT_LE(rds.ttl, 120u);
        EXPECT_GE(rds.ttl, 119u);
        Cached n;
        n.attributes = rds.attributes;
        dns_rdataset_disassociate(&rds);
        EXPECT_EQ((n.attributes & DNS_RDATASETATTR_NXDOMAIN) != 0, c.nxdomain);
    }
}

// With zero-no-soa-ttl an NXDOMAIN to an SOA question is cached for 0
// seconds.
TEST_F(RecursionTest, SoaNxdomainUnderZeroNoSoaTtl) {
    res->zero_no_soa_ttl = true;
    Outcome o = resolve("gone.example.test.", dns_rdatatype_soa);
    EXPECT_EQ(o.result, DNS_R_NCACHENXDOMAIN);
    EXPECT_EQ(o.ttl, 0u);
}

// Servers are tried fastest first; a lame one (answering with a referral
// upwards) is recorded and the next one answers. Without lame detection
// the same reply is a format error, which also moves on.
TEST_F(RecursionTest, FastestServerFirstAndLameSkipped) {
    dns_resolver_setlamettl(res, 600);
    // Learn the zone's servers first.
    ASSERT_EQ(resolve("www.example.test.", dns_rdatatype_a).result, OMU_R_SUCCESS);
    setrtt("127.0.0.4", 400000);
    setrtt("127.0.0.5", 20000);
    size_t before4 = net[2].count(), before5 = net[3].count();
    net.edit([&] { leaf.records.push_back(scripted::A("fast.example.test.", "192.0.2.7")); });
    ASSERT_EQ(resolve("fast.example.test.", dns_rdatatype_a).result, OMU_R_SUCCESS);
    EXPECT_EQ(net[2].count() - before4, 0u) << "the slow server was asked";
    EXPECT_EQ(net[3].count() - before5, 1u);

    // Now the fast one is lame for the zone.
    net.edit([&] {
        net[3].handler = [](const Query &) -> std::optional<Reply> {
            Reply r;
            r.aa = false;
            r.authority = {scripted::NS("test.", "ns1.test.")};
            return r;
        };
    });
    net.edit([&] { leaf.records.push_back(scripted::A("lame.example.test.", "192.0.2.8")); });
    marklog();
    Outcome o = resolve("lame.example.test.", dns_rdatatype_a);
    ASSERT_EQ(o.result, OMU_R_SUCCESS) << omu_result_totext(o.result);
    EXPECT_EQ(o.rdata, std::vector<std::string>{"192.0.2.8"});
    EXPECT_EQ(net[3].count("lame.example.test."), 1u);
    EXPECT_EQ(net[2].count("lame.example.test."), 1u);
    EXPECT_NE(logged().find("lame server resolving 'lame.example.test' (in 'example.test'?): "
                            "127.0.0.5#"),
              std::string::npos)
        << logged();
    // The address database now leaves the lame server out for this name.
    size_t asked = net[3].count();
    ASSERT_EQ(resolve("lame.example.test.", dns_rdatatype_a, DNS_FETCHOPT_UNSHARED).result,
              OMU_R_SUCCESS);
    EXPECT_EQ(net[3].count(), asked);

    dns_resolver_setlamettl(res, 0);
    net.edit([&] { leaf.records.push_back(scripted::A("formerr.example.test.", "192.0.2.9")); });
    marklog();
    o = resolve("formerr.example.test.", dns_rdatatype_a);
    ASSERT_EQ(o.result, OMU_R_SUCCESS) << omu_result_totext(o.result);
    EXPECT_NE(logged().find("resolving formerr.example.test/A: invalid response"),
              std::string::npos)
        << logged();
}

// The same hierarchy, with a resolver that may also ask over IPv6: it
// looks up both address families of a server name.
class RecursionV6Test : public RecursionTest {
   public:
    RecursionV6Test() { withv6 = true; }
};

// Zones whose only servers are lame and named inside the zone, with IPv4
// glue only: once the servers are found lame there is no one left to ask,
// and the lookups of the servers' IPv6 addresses meet the same lame
// servers, where the lookup would wait for itself (one server) or two
// lookups for each other (two). Every fetch fails at once, well before
// its lifetime runs out, and no server is asked the same thing twice.
TEST_F(RecursionV6Test, OnlyServerLameFailsAtOnce) {
    dns_resolver_setlamettl(res, 600);
    net.edit([&] {
        tld.cuts["deadlame.test."] = {scripted::NS("deadlame.test.", "ns.deadlame.test."),
                                      scripted::A("ns.deadlame.test.", "127.0.0.6")};
    });
    // Two lame servers whose lookups could wait on each other.
    net.edit([&] {
        tld.cuts["twolame.test."] = {scripted::NS("twolame.test.", "ns1.twolame.test."),
                                     scripted::NS("twolame.test.", "ns2.twolame.test."),
                                     scripted::A("ns1.twolame.test.", "127.0.0.6"),
                                     scripted::A("ns2.twolame.test.", "127.0.0.7")};
    });
    for (size_t i : {4, 5})
        net.edit([&] {
            net[i].handler = [](const Query &) -> std::optional<Reply> {
                Reply r;
                r.aa = false;
                r.authority = {scripted::NS(".", "a.root.")};
                r.additional = {scripted::A("a.root.", "127.0.0.2")};
                return r;
            };
        });
    const char *qnames[] = {
        "www.deadlame.test.",
        // The server's own name, and a second question once its lameness
        // is known to the address database.
        "ns.deadlame.test.",
        "mail.deadlame.test.",
        "www.twolame.test.",
    };
    for (const char *qname : qnames) {
        SCOPED_TRACE(qname);
        // Far below the fetch's lifetime: a context that waits on itself
        // would only end when that runs out.
        Outcome o = resolve(qname, dns_rdatatype_a, 0, std::chrono::seconds(FCTX_LIFETIME / 3));
        EXPECT_NE(o.result, OMU_R_SUCCESS) << omu_result_totext(o.result);
        EXPECT_NE(o.result, OMU_R_TIMEDOUT);
        EXPECT_EQ(o.type, 0u);
    }
    // Each lame server heard each question once: found lame, it is not
    // asked again, neither for the name nor for its servers' addresses.
    for (size_t i : {4, 5}) {
        std::map<std::pair<std::string, uint16_t>, int> asked;
        for (const Query &q : net[i].queries()) {
            int times = ++asked[std::make_pair(q.name, q.type)];
            EXPECT_EQ(times, 1) << q.name << "/" << q.type << " at " << i;
        }
        EXPECT_FALSE(asked.empty()) << i;
    }
}

// Zones whose server names live in each other's zone: "a.test." is served
// by ns.b.test and "b.test." by ns.a.test, with no glue at all, and
// "c.test."/"d.test." likewise but each with one lame server of its own
// beside the crossed name. The lookup of one server name waits, through
// the other zone, on itself; every such question fails at once instead of
// when its lifetime runs out. A crossing with a way out ("e.test." also
// served by ns.good.test, which has glue) still resolves.
void crossed_server_names(RecursionTest &t) {
    dns_resolver_setlamettl(t.res, 600);
    t.net.edit([&] {
        t.tld.cuts["a.test."] = {scripted::NS("a.test.", "ns.b.test.")};
        t.tld.cuts["b.test."] = {scripted::NS("b.test.", "ns.a.test.")};
        t.tld.cuts["c.test."] = {scripted::NS("c.test.", "ns1.c.test."),
                                 scripted::NS("c.test.", "ns.d.test."),
                                 scripted::A("ns1.c.test.", "127.0.0.7")};
        t.tld.cuts["d.test."] = {scripted::NS("d.test.", "ns1.d.test."),
                                 scripted::NS("d.test.", "ns.c.test."),
                                 scripted::A("ns1.d.test.", "127.0.0.7")};
        t.tld.cuts["e.test."] = {scripted::NS("e.test.", "ns.f.test."),
                                 scripted::NS("e.test.", "ns.good.test.")};
        t.tld.cuts["f.test."] = {scripted::NS("f.test.", "ns.e.test.")};
        t.tld.cuts["good.test."] = {scripted::NS("good.test.", "ns.good.test."),
                                    scripted::A("ns.good.test.", "127.0.0.6")};
    });
    // 127.0.0.6 answers for "good.test.", "e.test." and "f.test."; the
    // lame 127.0.0.7 sends everyone back to the root.
    static const Zone good{
        "good.test.",
        {scripted::NS("good.test.", "ns.good.test."), scripted::A("ns.good.test.", "127.0.0.6"),
         scripted::SOA("good.test.", 120)},
        {}};
    static const Zone e{
        "e.test.",
        {scripted::NS("e.test.", "ns.f.test."), scripted::NS("e.test.", "ns.good.test."),
         scripted::A("ns.e.test.", "127.0.0.6"), scripted::A("www.e.test.", "192.0.2.60"),
         scripted::SOA("e.test.", 120)},
        {}};
    static const Zone f{"f.test.",
                        {scripted::NS("f.test.", "ns.e.test."),
                         scripted::A("ns.f.test.", "127.0.0.6"), scripted::SOA("f.test.", 120)},
                        {}};
    t.net.edit([&] {
        t.net[4].handler = [](const Query &q) -> std::optional<Reply> {
            for (const Zone *z : {&good, &e, &f})
                if (below(q.name, z->origin)) return z->answer(q);
            Reply r;
            r.rcode = 5;
            return r;
        };
        t.net[5].handler = [](const Query &) -> std::optional<Reply> {
            Reply r;
            r.aa = false;
            r.authority = {scripted::NS(".", "a.root.")};
            r.additional = {scripted::A("a.root.", "127.0.0.2")};
            return r;
        };
    });
    struct Case {
        const char *qname;
        bool resolves;
    } cases[] = {
        {"www.a.test.", false}, {"www.b.test.", false}, {"ns.a.test.", false},
        {"www.c.test.", false}, {"ns.d.test.", false},  {"www.e.test.", true},
        {"ns.f.test.", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.qname);
        // Far below the fetch's lifetime: lookups waiting on each other
        // would only end when that runs out.
        RecursionTest::Outcome o =
            t.resolve(c.qname, dns_rdatatype_a, 0, std::chrono::seconds(FCTX_LIFETIME / 3));
        if (c.resolves) {
            EXPECT_EQ(o.result, OMU_R_SUCCESS) << omu_result_totext(o.result);
            EXPECT_EQ(o.type, dns_rdatatype_a);
        } else {
            EXPECT_NE(o.result, OMU_R_SUCCESS) << omu_result_totext(o.result);
            EXPECT_NE(o.result, OMU_R_TIMEDOUT);
            EXPECT_EQ(o.type, 0u);
        }
    }
    // The crossed lookups asked "test." for each name a bounded number of
    // times: the servers are no traffic sink either.
    std::map<std::pair<std::string, uint16_t>, int> asked;
    for (const Query &q : t.net[1].queries()) asked[std::make_pair(q.name, q.type)]++;
    for (const auto &[key, times] : asked) EXPECT_LE(times, 4) << key.first << "/" << key.second;
    EXPECT_GE(asked.size(), 4u);
}

TEST_F(RecursionTest, CrossedServerNamesFailAtOnce) {
    crossed_server_names(*this);
}

TEST_F(RecursionV6Test, CrossedServerNamesFailAtOnce) {
    crossed_server_names(*this);
}

// EDNS fallback: a server that drops every EDNS query is asked with the
// full size, then 512 bytes, then without EDNS; success then logs the
// step taken. A server that answers FORMERR to EDNS is asked again at
// once without it.
TEST_F(RecursionTest, EdnsFallback) {
    for (size_t i : {2, 3})
        net.edit([&] {
            net[i].handler = [this](const Query &q) -> std::optional<Reply> {
                if (q.opt) return std::nullopt;
                return leaf.answer(q);
            };
        });
    marklog();
    Outcome o = resolve("www.example.test.", dns_rdatatype_a);
    ASSERT_EQ(o.result, OMU_R_SUCCESS) << omu_result_totext(o.result);
    std::vector<int> sizes;
    for (size_t i : {2, 3})
        for (const Query &q : net[i].queries())
            if (q.name == "www.example.test.") sizes.push_back(q.opt ? q.udpsize : 0);
    // Two servers take turns, so the steps are counted, not ordered: each
    // size was offered, and the one query without EDNS was the last.
    EXPECT_GE(std::count(sizes.begin(), sizes.end(), 4096), 1);
    EXPECT_GE(std::count(sizes.begin(), sizes.end(), 512), 1);
    EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 0), 1);
    EXPECT_NE(logged().find("success resolving 'www.example.test/A' (in 'example.test'?) after "),
              std::string::npos)
        << logged();

    net.edit([&] { leaf.records.push_back(scripted::A("formerr.example.test.", "192.0.2.9")); });
    for (size_t i : {2, 3})
        net.edit([&] {
            net[i].handler = [this](const Query &q) -> std::optional<Reply> {
                if (q.opt) {
                    Reply r;
                    r.rcode = 1;
                    r.opt = false;
                    return r;
                }
                return leaf.answer(q);
            };
        });
    size_t before = net[2].count() + net[3].count();
    o = resolve("formerr.example.test.", dns_rdatatype_a);
    ASSERT_EQ(o.result, OMU_R_SUCCESS) << omu_result_totext(o.result);
    EXPECT_EQ(net[2].count() + net[3].count() - before, 2u);

    // BADVERS naming version 0 is resent once; a second one from the same
    // server marks it broken, and the other server answers.
    net.edit([&] { leaf.records.push_back(scripted::A("badvers.example.test.", "192.0.2.10")); });
    net.edit([&] { serve(2, &leaf); });
    net.edit([&] {
        net[3].handler = [this](const Query &q) -> std::optional<Reply> {
            if (!q.opt) return leaf.answer(q);
            Reply r;
            r.rcode = 16;
            return r;
        };
    });
    setrtt("127.0.0.5", 1000, true);
    setrtt("127.0.0.4", 300000, true);
    o = resolve("badvers.example.test.", dns_rdatatype_a);
    ASSERT_EQ(o.result, OMU_R_SUCCESS) << omu_result_totext(o.result);
    EXPECT_EQ(net[3].count("badvers.example.test."), 2u);
    EXPECT_EQ(net[2].count("badvers.example.test."), 1u);
}

// A truncated UDP answer is asked again over TCP, and the TCP answer is
// the one returned.
TEST_F(RecursionTest, TruncationMovesToTcp) {
    for (size_t i : {2, 3})
        net.edit([&] {
            net[i].handler = [this](const Query &q) -> std::optional<Reply> {
                if (q.tcp) return leaf.answer(q);
                Reply r;
                r.tc = true;
                return r;
            };
        });
    Outcome o = resolve("www.example.test.", dns_rdatatype_a);
    ASSERT_EQ(o.result, OMU_R_SUCCESS) << omu_result_totext(o.result);
    EXPECT_EQ(o.rdata, std::vector<std::string>{"192.0.2.1"});
    size_t tcp = 0;
    for (size_t i : {2, 3})
        for (const Query &q : net[i].queries()) tcp += q.tcp;
    EXPECT_EQ(tcp, 1u);
}

// Replies with the wrong id, the wrong question, or from the wrong port or
// address race the real one: none of their data is used or cached.
TEST_F(RecursionTest, ForgedRepliesAreIgnored) {
    for (size_t i : {2, 3}) {
        net.edit([&] {
            net[i].before = [this](scripted::Server &s, const Query &q, const sockaddr_in &from) {
                Reply forged;
                forged.answer = {scripted::A(q.name, "203.0.113.66")};
                Query wrongid = q;
                wrongid.id = static_cast<uint16_t>(q.id ^ 0x5555);
                s.sendudp(scripted::render(wrongid, forged), from);
                Query wrongq = q;
                wrongq.name = "other.example.test.";
                Reply forged2;
                forged2.answer = {scripted::A("other.example.test.", "203.0.113.67")};
                s.sendudp(scripted::render(wrongq, forged2), from);
                s.sendudp(scripted::render(q, forged), from, s.sidefd);
                // And from an address that was not asked.
                s.sendudp(scripted::render(q, forged), from, net[5].ufd);
            };
        });
    }
    Outcome o = resolve("www.example.test.", dns_rdatatype_a);
    ASSERT_EQ(o.result, OMU_R_SUCCESS) << omu_result_totext(o.result);
    EXPECT_EQ(o.rdata, std::vector<std::string>{"192.0.2.1"});
    EXPECT_FALSE(cached("other.example.test.", dns_rdatatype_a).found);
}

// A referral to 50 server names without glue starts address lookups for
// only a few of them per gathering; here none leads anywhere, and the
// fetch fails as soon as the last lookup has failed.
TEST_F(RecursionTest, GluelessReferralStartsFewLookups) {
    std::vector<RR> cut;
    for (int i = 0; i < 50; i++)
        cut.push_back(scripted::NS("wide.test.", "ns" + std::to_string(i) + ".nowhere.test."));
    net.edit([&] { tld.cuts["wide.test."] = cut; });
    marklog();
    Outcome o = resolve("www.wide.test.", dns_rdatatype_a);
    EXPECT_EQ(o.result, OMU_R_FAILURE) << omu_result_totext(o.result);
    std::set<std::string> looked;
    for (const Query &q : net[1].queries())
        if (below(q.name, "nowhere.test.")) looked.insert(q.name);
    // Each wait for addresses follows one gathering.
    std::string l = logged();
    size_t waits = 0;
    for (size_t p = 0; (p = l.find("www.wide.test/A'): addrwait", p)) != std::string::npos; p++)
        waits++;
    EXPECT_GE(waits, 1u);
    EXPECT_GE(looked.size(), 1u);
    EXPECT_LE(looked.size(), FCTX_MAXADDRLOOKUPS * waits);
}

// At most maxperzone contexts work with one zone's servers: while three
// wait (held before asking anyone), the next fetch below the zone fails at
// once and is counted, another zone is not affected, and once the waiting
// ones are gone there is room again.
TEST_F(RecursionTest, ContextsPerZoneAreBounded) {
    ASSERT_EQ(resolve("www.example.test.", dns_rdatatype_a).result, OMU_R_SUCCESS);
    // The finished context goes on its bucket task.
    ASSERT_TRUE(restest::wait_for([&] { return zonecount("example.test.") == 0; }));
    {
        std::lock_guard<std::mutex> g(res->zlock);
        res->maxperzone = 3;
    }
    auto saved = fctx__try;
    static std::atomic<int> held;
    held = 0;
    fctx__try = [](fetchctx_t *, omu_boolean_t, omu_boolean_t) { held++; };
    std::vector<std::unique_ptr<restest::Fetch>> waiting;
    for (int i = 0; i < 3; i++) {
        auto f = std::make_unique<restest::Fetch>();
        std::string n = "r" + std::to_string(i) + ".example.test.";
        omu_result_t r = dns_resolver_createfetch(res, name(n.c_str()), dns_rdatatype_a, nullptr,
                                                  nullptr, nullptr, 0, task, disptest::collect, &w,
                                                  &f->rdataset, nullptr, &f->fetch);
        EXPECT_EQ(r, OMU_R_SUCCESS) << n;
        if (r == OMU_R_SUCCESS) waiting.push_back(std::move(f));
    }
    EXPECT_EQ(zonecount("example.test."), 3u);
    restest::Fetch extra;
    EXPECT_EQ(dns_resolver_createfetch(res, name("r9.example.test."), dns_rdatatype_a, nullptr,
                                       nullptr, nullptr, 0, task, disptest::collect, &w,
                                       &extra.rdataset, nullptr, &extra.fetch),
              DNS_R_SERVFAIL);
    EXPECT_EQ(res->zonedrops.load(), 1u);
    // Each context must have been held before the real server selection
    // comes back.
    ASSERT_TRUE(restest::wait_for([&] { return held.load() == 3; }));
    fctx__try = saved;
    net.edit([&] { tld.records.push_back(scripted::A("host.test.", "192.0.2.44")); });
    EXPECT_EQ(resolve("host.test.", dns_rdatatype_a).result, OMU_R_SUCCESS);
    for (auto &f : waiting) dns_resolver_cancelfetch(f->fetch);
    for (size_t i = 0; i < waiting.size(); i++) {
        omu_event_t *ev = w.pop();
        ASSERT_NE(ev, nullptr);
        EXPECT_EQ(restest::FEV(ev)->result, OMU_R_CANCELED);
        restest::free_fetchevent(ev);
    }
    for (auto &f : waiting) dns_resolver_destroyfetch(&f->fetch);
    ASSERT_TRUE(restest::wait_for([&] { return zonecount("example.test.") < 3; }));
    net.edit([&] { leaf.records.push_back(scripted::A("r9.example.test.", "192.0.2.99")); });
    EXPECT_EQ(resolve("r9.example.test.", dns_rdatatype_a).result, OMU_R_SUCCESS);
}

// A referral's NS set replaces what the cache holds at any trust short of
// validated data; validated data stays.
TEST_F(RecursionTest, ReferralNsReplacesAllButValidatedData) {
    ASSERT_EQ(resolve("ns1.test.", dns_rdatatype_a).result, OMU_R_SUCCESS);
    struct Case {
        dns_trust_t cachedtrust;
        bool replaced;
    } cases[] = {
        {dns_trust_authauthority, true}, {dns_trust_authanswer, true}, {dns_trust_secure, false}};
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cachedtrust);
        // One of the real servers, so that the fetch goes on either way;
        // the trust shows which set the cache kept.
        ASSERT_NO_FATAL_FAILURE(
            cacheadd("example.test.", "NS", {"ns1.example.test."}, 3600, c.cachedtrust));
        // Asked at "test." explicitly, so that the referral is seen.
        dns_dbnode_t *node = nullptr;
        ASSERT_EQ(dns_db_findnode(cache, name("test."), false, &node), OMU_R_SUCCESS);
        dns_rdataset_t ns;
        dns_rdataset_init(&ns);
        omu_stdtime_t now;
        omu_stdtime_get(&now);
        ASSERT_EQ(dns_db_findrdataset(cache, node, nullptr, dns_rdatatype_ns, 0, now, &ns, nullptr),
                  OMU_R_SUCCESS);
        dns_db_detachnode(cache, &node);
        restest::Fetch f;
        std::string qn = "n" + std::to_string(round++) + ".example.test.";
        net.edit([&] { leaf.records.push_back(scripted::A(qn, "192.0.2.50")); });
        ASSERT_EQ(dns_resolver_createfetch(res, name(qn.c_str()), dns_rdatatype_a, name("test."),
                                           &ns, nullptr, 0, task, disptest::collect, &w,
                                           &f.rdataset, nullptr, &f.fetch),
                  OMU_R_SUCCESS);
        dns_rdataset_disassociate(&ns);
        omu_event_t *ev = w.pop(std::chrono::seconds(60));
        ASSERT_NE(ev, nullptr);
        restest::free_fetchevent(ev);
        dns_resolver_destroyfetch(&f.fetch);
        Cached now_ns = cached("example.test.", dns_rdatatype_ns);
        ASSERT_TRUE(now_ns.found);
        if (c.replaced)
            EXPECT_EQ(now_ns.trust, dns_trust_glue);
        else
            EXPECT_EQ(now_ns.trust, dns_trust_secure);
        // Start the next round from the same state.
        ASSERT_EQ(dns_db_findnode(cache, name("example.test."), false, &node), OMU_R_SUCCESS);
        ASSERT_EQ(dns_db_deleterdataset(cache, node, nullptr, dns_rdatatype_ns, 0), OMU_R_SUCCESS);
        dns_db_detachnode(cache, &node);
    }
}

// A DS question that reaches a server answering for the child (NODATA
// with the child's own SOA) is asked again at the parent's servers.
TEST_F(RecursionTest, DsIsAskedOfTheParent) {
    // "test." gets a second server, 127.0.0.6; the first one answers DS
    // questions from the child's point of view.
    net.edit([&] { tld.records.push_back(scripted::NS("test.", "ns2.test.")); });
    net.edit([&] { tld.records.push_back(scripted::A("ns2.test.", "127.0.0.6")); });
    net.edit([&] { root.cuts["test."].push_back(scripted::NS("test.", "ns2.test.")); });
    net.edit([&] { root.cuts["test."].push_back(scripted::A("ns2.test.", "127.0.0.6")); });
    net.edit([&] { serve(4, &tld); });
    net.edit([&] {
        net[1].handler = [this](const Query &q) -> std::optional<Reply> {
            if (q.type == T_DS && q.name == "example.test.") {
                Reply r;
                r.authority = {scripted::SOA("example.test.", 120)};
                return r;
            }
            return tld.answer(q);
        };
    });
    ASSERT_EQ(resolve("ns1.test.", dns_rdatatype_a).result, OMU_R_SUCCESS);
    setrtt("127.0.0.3", 1000);
    setrtt("127.0.0.6", 300000);
    Outcome o = resolve("example.test.", dns_rdatatype_ds);
    ASSERT_EQ(o.result, OMU_R_SUCCESS) << omu_result_totext(o.result);
    EXPECT_EQ(o.type, dns_rdatatype_ds);
    EXPECT_EQ(net[1].count("example.test.", T_DS), 1u);
    EXPECT_EQ(net[4].count("example.test.", T_DS), 1u);
}

// A DS question answered by an alias whose last target is a zone of the
// same servers, with that zone's SOA: the server answered the target's DS
// question from the child's side. The lookup of the parent's servers works
// from that zone cut ("example.test."), never from the parent of the
// question name, which is no zone at all; it asks each server once and
// takes the alias from one that answers from the parent's side, or fails
// once every server gave the same useless reply.
TEST_F(RecursionTest, DsChaseThroughAnAliasEnds) {
    ASSERT_EQ(resolve("www.example.test.", dns_rdatatype_a).result, OMU_R_SUCCESS);
    // That lookup started from the hints, and so started priming beside
    // it: the root's NS query may still be on its way, and every query of
    // the cases below is counted.
    ASSERT_TRUE(restest::wait_for([&] {
        LOCK(&res->lock);
        bool p = res->priming;
        UNLOCK(&res->lock);
        return !p;
    }));
    // 127.0.0.4 is asked first; 127.0.0.5 answers from the parent's side
    // when `proper`. Both change only under the script lock.
    bool proper = false;
    std::string target;
    net.edit([&] {
        for (size_t i : {2, 3})
            net[i].handler = [this, i, &proper, &target](const Query &q) -> std::optional<Reply> {
                if (q.type != T_DS || !below(q.name, "deep.example.test.") ||
                    q.name == "deep.example.test.")
                    return leaf.answer(q);
                Reply r;
                r.answer = {scripted::CNAME(q.name, target)};
                if (i == 3 && proper)
                    r.answer.push_back(scripted::DS(target, 4713));
                else
                    r.authority = {scripted::SOA(target, 120)};
                return r;
            };
    });
    setrtt("127.0.0.4", 1000);
    setrtt("127.0.0.5", 300000);
    struct Case {
        const char *qname;
        const char *target;  // the alias target, a zone of the same servers
        bool proper;
        omu_result_t result;
        dns_rdatatype_t type;
        size_t ds;  // DS questions sent
    } cases[] = {
        {"x.deep.example.test.", "sub.example.test.", false, OMU_R_FAILURE, 0, 2},
        {"y.deep.example.test.", "sub.example.test.", true, DNS_R_CNAME, dns_rdatatype_cname, 2},
        // The target's parent does not enclose the question: the closest
        // name enclosing both is where the parent's servers are looked up.
        {"z.deep.example.test.", "a.b.example.test.", false, OMU_R_FAILURE, 0, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.qname);
        net.edit([&] {
            proper = c.proper;
            target = c.target;
        });
        std::vector<size_t> before;
        for (size_t i = 0; i < net.servers.size(); i++) before.push_back(net[i].count());
        Outcome o = resolve(c.qname, dns_rdatatype_ds);
        EXPECT_EQ(o.result, c.result) << omu_result_totext(o.result);
        EXPECT_EQ(o.type, c.type);
        size_t ds = 0, ns = 0, other = 0;
        std::string others;
        for (size_t i = 0; i < net.servers.size(); i++) {
            std::vector<Query> log = net[i].queries();
            for (size_t k = before[i]; k < log.size(); k++) {
                const Query &q = log[k];
                if (q.type == T_DS && q.name == c.qname)
                    ds++;
                else if (q.type == T_NS && q.name == "example.test.")
                    ns++;
                else {
                    other++;
                    others += " " + q.name + "/" + std::to_string(q.type) + "@" + std::to_string(i);
                }
                EXPECT_NE(q.name, "deep.example.test.") << q.type;
            }
        }
        EXPECT_EQ(ds, c.ds);
        // One lookup of the parent's servers after each child-side reply.
        EXPECT_LE(ns, c.ds);
        EXPECT_EQ(other, 0u) << "asked:" << others;
    }
}

// Whether the NS fetch a DS lookup just started has ended.
bool next_nsfetch_done(fetchctx_t *fctx) {
    fetchctx_t *next = fctx->nsfetch->priv;
    fctxbucket_t *bucket = &next->res->buckets[next->bucketnum];
    LOCK(&bucket->lock);
    bool done = next->state == fetchstate_done;
    UNLOCK(&bucket->lock);
    return done;
}
std::atomic<unsigned int> nsfetches_held{0};
void hold_until_next_nsfetch_done(fetchctx_t *fctx) {
    nsfetches_held++;
    EXPECT_TRUE(restest::wait_for([fctx] { return next_nsfetch_done(fctx); }, 20));
}

// When the NS fetch for the DS name's parent fails, the lookup asks one
// label higher with the same NS rdataset; that fetch works on its own task
// and may fill the rdataset before the failed fetch's completion has
// finished. Here it always does: the completion must leave the answer to
// the next one.
TEST_F(RecursionTest, DsLookupLeavesTheNextNsFetchItsAnswer) {
    ASSERT_EQ(resolve("www.example.test.", dns_rdatatype_a).result, OMU_R_SUCCESS);
    // A DS name in another bucket than the NS fetch for "example.test.",
    // so that holding one task does not hold the other.
    // The hash is seeded anew in each run: a handful of candidates
    // sometimes all share the bucket, so take as many as it needs.
    std::string qname;
    for (int i = 0; i < 256 && qname.empty(); i++) {
        // Appended step by step: g++ 12 at -O3 misreads the concatenation
        // of a literal and a temporary as overlapping copies.
        std::string c = "c";
        c += std::to_string(i);
        c += ".b.example.test.";
        if (bucketof(name(c.c_str())) != bucketof(name("example.test."))) qname = c;
    }
    ASSERT_FALSE(qname.empty());
    // The first server asked answers for the DS name as its own zone; the
    // other one has the DS. "b.example.test." does not exist.
    std::atomic<unsigned int> asked{0};
    net.edit([&] {
        net[2].handler =
            net[3].handler = [this, qname, &asked](const Query &q) -> std::optional<Reply> {
            if (q.name == qname && q.type == T_DS) {
                Reply r;
                if (asked++ == 0)
                    r.authority = {scripted::SOA(qname, 120)};
                else
                    r.answer = {scripted::DS(qname, 4712)};
                return r;
            }
            return leaf.answer(q);
        };
    });
    struct Hook {
        void (*saved)(fetchctx_t *) = fctx__nsfetch_started;
        Hook() { fctx__nsfetch_started = hold_until_next_nsfetch_done; }
        ~Hook() { fctx__nsfetch_started = saved; }
    } hook;
    nsfetches_held = 0;
    Outcome o = resolve(qname.c_str(), dns_rdatatype_ds);
    EXPECT_EQ(nsfetches_held.load(), 1u);
    ASSERT_EQ(o.result, OMU_R_SUCCESS) << omu_result_totext(o.result);
    EXPECT_EQ(o.type, dns_rdatatype_ds);
    EXPECT_EQ(asked.load(), 2u);
}

}  // namespace
