// Key negotiation: the keying material of RFC 2930 section 4.1, a whole
// Diffie-Hellman exchange between our client and our server (both ends
// must derive the same TSIG key), the answers to every kind of bad query,
// deletion by the right and the wrong signer, and the limits on what a
// client may ask for. The Driver case at the end is the C++ side of the
// Python system test, which plays the client with its own arithmetic.
#include <dns/compress.h>
#include <dns/log.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/result.h>
#include <dns/tkey.h>
#include <dns/tsig.h>
#include <dst/dst.h>
#include <gtest/gtest.h>
#include <omu/buffer.h>
#include <omu/entropy.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "logfile_testutil.h"
#include "dnssec/tsig_p.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint16_t T_KEY = 25, T_TKEY = 249, C_ANY = 255;
constexpr uint32_t NOW = 1700000000;

struct Name {
    dns_fixedname_t fn;
    explicit Name(const std::string &text) {
        dns_fixedname_init(&fn);
        omu_buffer_t b;
        omu_buffer_init(&b, const_cast<char *>(text.data()), text.size());
        omu_buffer_add(&b, text.size());
        EXPECT_EQ(OMU_R_SUCCESS, dns_name_fromtext(&fn.name, &b, dns_rootname, 0, nullptr));
    }
    dns_name_t *operator&() { return &fn.name; }
};

std::string nametext(const dns_name_t *n) {
    char buf[DNS_NAME_FORMATSIZE];
    dns_name_format(n, buf, sizeof(buf));
    std::string s = buf;
    if (s.empty() || s.back() != '.') s += '.';  // absolute names in full
    return s;
}

bytes md5(const bytes &a, const bytes &b) {
    bytes out(16);
    unsigned int len = 0;
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c, EVP_md5(), nullptr);
    EVP_DigestUpdate(c, a.data(), a.size());
    EVP_DigestUpdate(c, b.data(), b.size());
    EVP_DigestFinal_ex(c, out.data(), &len);
    EVP_MD_CTX_free(c);
    return out;
}

bytes pattern(size_t n, uint8_t seed) {
    bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + 7 * i);
    return b;
}

unsigned char signersecret[] = "a secret of the signer's own!!";

// One TKEY query as a client would send it.
struct Query {
    std::string qname = "host.example.";
    uint16_t mode = DNS_TKEYMODE_DIFFIEHELLMAN;
    const dns_name_t *algorithm = dns_tsig_hmacmd5_name;
    int section = DNS_SECTION_ADDITIONAL;  // where the TKEY goes
    bool tkey = true;                      // include the TKEY record
    uint16_t error = 0;
    dst_key_t *clientkey = nullptr;  // KEY record added when given
    uint32_t keyttl = 3600;
    dns_tsigkey_t *signwith = nullptr;
    uint32_t inception = NOW, expire = NOW + 3600;
    bytes nonce = pattern(16, 0x42);
};

// The parts of an answer's TKEY record.
struct Answer {
    omu_result_t result = OMU_R_FAILURE;
    std::vector<std::string> owners;  // answer-section owners in order
    std::vector<uint16_t> types;
    std::vector<uint16_t> classes;
    std::vector<uint32_t> ttls;
    dns_rdata_tkey_t tkey{};
    bool hastkey = false;
    std::string tkeyowner;
    bytes wire;  // the rendered reply
};

class Tkey : public testing::Test {
   public:
    static void SetUpTestSuite() {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx_), OMU_R_SUCCESS);
        ASSERT_EQ(dst_lib_init(mctx_, nullptr, 0), OMU_R_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(log_.open(mctx_, OMU_LOG_DYNAMIC, 0));
        omu_log_setdebuglevel(log_.lctx, 4);
        // Diffie-Hellman keys on the same well-known 768-bit prime, so
        // their parameters match; one on another prime does not.
        ASSERT_EQ(OMU_R_SUCCESS, dst_key_generate(&Name("client.example."), DST_ALG_DH,
                                                  768, 0, 0x200, 3, 1, mctx_, &clientkey_));
        ASSERT_EQ(OMU_R_SUCCESS, dst_key_generate(&Name("other.example."), DST_ALG_DH,
                                                  1024, 0, 0x200, 3, 1, mctx_, &otherkey_));
    }
    static void TearDownTestSuite() {
        dst_key_free(&clientkey_);
        dst_key_free(&otherkey_);
        dns_log_setcontext(nullptr);
        log_.close();
        dst_lib_destroy();
        omu_mem_destroy(&mctx_);
    }
    void SetUp() override {
        start_ = log_.end();
        dns_log_setcontext(log_.lctx);
        dns__tsig_setnow(NOW);
        inuse_ = omu_mem_inuse(mctx_);
        ASSERT_EQ(OMU_R_SUCCESS, omu_entropy_create(mctx_, &ent));
        ASSERT_EQ(OMU_R_SUCCESS, dns_tkeyctx_create(mctx_, ent, &tctx));
        ASSERT_EQ(OMU_R_SUCCESS, dst_key_generate(&Name("server.tkey.example."),
                                                  DST_ALG_DH, 768, 0, 0x200, 3, 1, mctx_,
                                                  &tctx->dhkey));
        setdomain("tkey.example.");
        ASSERT_EQ(OMU_R_SUCCESS, dns_tsigkeyring_create(mctx_, &staticring));
        ASSERT_EQ(OMU_R_SUCCESS, dns_tsigkeyring_create(mctx_, &dynring));
        ASSERT_EQ(OMU_R_SUCCESS, dns_tsigkeyring_create(mctx_, &clientring));
        signer = makesigner("signer.example.");
        intruder = makesigner("intruder.example.");
    }
    void TearDown() override {
        dns_tsigkey_detach(&signer);
        dns_tsigkey_detach(&intruder);
        dns_tsigkeyring_destroy(&staticring);
        dns_tsigkeyring_destroy(&dynring);
        dns_tsigkeyring_destroy(&clientring);
        dns_tkeyctx_destroy(&tctx);
        omu_entropy_detach(&ent);
        dns__tsig_setnow(0);
        dns_log_setcontext(nullptr);
        EXPECT_EQ(omu_mem_inuse(mctx_), inuse_) << "memory back to where the test started";
    }

    void setdomain(const char *text) {
        if (tctx->domain != nullptr) {
            dns_name_free(tctx->domain, mctx_);
            omu_mem_put(mctx_, tctx->domain, sizeof(dns_name_t));
            tctx->domain = nullptr;
        }
        if (text == nullptr) return;
        tctx->domain = static_cast<dns_name_t *>(omu_mem_get(mctx_, sizeof(dns_name_t)));
        dns_name_init(tctx->domain, nullptr);
        ASSERT_EQ(OMU_R_SUCCESS, dns_name_dup(&Name(text), mctx_, tctx->domain));
    }

    dns_tsigkey_t *makesigner(const char *name) {
        dns_tsigkey_t *key = nullptr;
        EXPECT_EQ(OMU_R_SUCCESS,
                  dns_tsigkey_create(&Name(name), dns_tsig_hmacsha256_name, signersecret,
                                     sizeof(signersecret) - 1, OMU_FALSE, nullptr, 0, 0, mctx_,
                                     staticring, &key));
        return key;
    }

    std::string logged() { return log_.since(start_); }

    // Renders a message with its TSIG (when set) into wire form.
    static bytes render(dns_message_t *msg) {
        dns_compress_t cctx;
        EXPECT_EQ(OMU_R_SUCCESS, dns_compress_init(&cctx, -1, msg->mctx));
        bytes data(8192);
        omu_buffer_t buf;
        omu_buffer_init(&buf, data.data(), data.size());
        omu_result_t r = dns_message_renderbegin(msg, &cctx, &buf);
        for (int s = 0; s < DNS_SECTION_MAX && r == OMU_R_SUCCESS; s++)
            r = dns_message_rendersection(msg, s, 0);
        if (r == OMU_R_SUCCESS) r = dns_message_renderend(msg);
        EXPECT_EQ(OMU_R_SUCCESS, r);
        dns_compress_invalidate(&cctx);
        data.resize(r == OMU_R_SUCCESS ? buf.used : 0);
        return data;
    }

    // Adds one record under a copy of owner to a render message.
    static void addrecord(dns_message_t *msg, const dns_name_t *owner, uint16_t rdclass,
                          uint16_t type, uint32_t ttl, const bytes &rdata, int section) {
        dns_name_t *name = nullptr;
        ASSERT_EQ(OMU_R_SUCCESS, dns_message_gettempname(msg, &name));
        omu_buffer_t *b = nullptr;
        ASSERT_EQ(OMU_R_SUCCESS, omu_buffer_allocate(msg->mctx, &b, 255 + rdata.size() + 1));
        ASSERT_EQ(OMU_R_SUCCESS, dns_name_copy(owner, name, b));
        unsigned char *p = static_cast<unsigned char *>(b->base) + b->used;
        memcpy(p, rdata.data(), rdata.size());
        dns_message_takebuffer(msg, &b);
        dns_rdata_t *rd = nullptr;
        ASSERT_EQ(OMU_R_SUCCESS, dns_message_gettemprdata(msg, &rd));
        omu_region_t r = {p, static_cast<unsigned int>(rdata.size())};
        dns_rdata_fromregion(rd, rdclass, type, &r);
        dns_rdatalist_t *list = nullptr;
        ASSERT_EQ(OMU_R_SUCCESS, dns_message_gettemprdatalist(msg, &list));
        dns_rdatalist_init(list);
        list->rdclass = rdclass;
        list->type = type;
        list->ttl = ttl;
        OMU_LIST_APPEND(list->rdata, rd, link);
        dns_rdataset_t *rds = nullptr;
        ASSERT_EQ(OMU_R_SUCCESS, dns_message_gettemprdataset(msg, &rds));
        ASSERT_EQ(OMU_R_SUCCESS, dns_rdatalist_tordataset(list, rds));
        OMU_LIST_APPEND(name->list, rds, link);
        dns_message_addname(msg, name, section);
    }

    static bytes tkeydata(const Query &q) {
        dns_rdata_tkey_t t{};
        t.common.rdclass = C_ANY;
        t.common.rdtype = T_TKEY;
        dns_name_init(&t.algorithm, nullptr);
        dns_name_clone(q.algorithm, &t.algorithm);
        t.inception = q.inception;
        t.expire = q.expire;
        t.mode = q.mode;
        t.error = q.error;
        t.key = const_cast<unsigned char *>(q.nonce.data());
        t.keylen = static_cast<uint16_t>(q.nonce.size());
        bytes data(1024);
        omu_buffer_t b;
        omu_buffer_init(&b, data.data(), data.size());
        dns_rdata_t rd = DNS_RDATA_INIT;
        EXPECT_EQ(OMU_R_SUCCESS, dns_rdata_fromstruct(&rd, C_ANY, T_TKEY, &t, &b));
        data.resize(b.used);
        return data;
    }

    static bytes keydata(dst_key_t *key) {
        bytes data(1024);
        omu_buffer_t b;
        omu_buffer_init(&b, data.data(), data.size());
        EXPECT_EQ(OMU_R_SUCCESS, dst_key_todns(key, &b));
        data.resize(b.used);
        return data;
    }

    bytes querywire(const Query &q) {
        dns_message_t *msg = nullptr;
        EXPECT_EQ(OMU_R_SUCCESS, dns_message_create(mctx_, DNS_MESSAGE_INTENTRENDER, &msg));
        msg->id = 0x4321;
        Name qname(q.qname);
        dns_name_t *name = nullptr;
        EXPECT_EQ(OMU_R_SUCCESS, dns_message_gettempname(msg, &name));
        omu_buffer_t *b = nullptr;
        EXPECT_EQ(OMU_R_SUCCESS, omu_buffer_allocate(mctx_, &b, 255));
        EXPECT_EQ(OMU_R_SUCCESS, dns_name_copy(&qname, name, b));
        dns_message_takebuffer(msg, &b);
        dns_rdataset_t *question = nullptr;
        EXPECT_EQ(OMU_R_SUCCESS, dns_message_gettemprdataset(msg, &question));
        dns_rdataset_makequestion(question, C_ANY, T_TKEY);
        OMU_LIST_APPEND(name->list, question, link);
        dns_message_addname(msg, name, DNS_SECTION_QUESTION);
        if (q.tkey) addrecord(msg, &qname, C_ANY, T_TKEY, 0, tkeydata(q), q.section);
        if (q.clientkey != nullptr)
            addrecord(msg, dst_key_name(q.clientkey), C_ANY, T_KEY, q.keyttl, keydata(q.clientkey),
                      DNS_SECTION_ADDITIONAL);
        if (q.signwith != nullptr) {
            EXPECT_EQ(OMU_R_SUCCESS, dns_message_settsigkey(msg, q.signwith));
        }
        bytes wire = render(msg);
        dns_message_destroy(&msg);
        return wire;
    }

    // The server's side: parse, verify against the static ring, answer;
    // the reply is read back from its rendered wire form.
    Answer serve(const bytes &query) {
        Answer a;
        dns_message_t *msg = nullptr;
        EXPECT_EQ(OMU_R_SUCCESS, dns_message_create(mctx_, DNS_MESSAGE_INTENTPARSE, &msg));
        bytes wire = query;
        omu_buffer_t source;
        omu_buffer_init(&source, wire.data(), wire.size());
        omu_buffer_add(&source, wire.size());
        EXPECT_EQ(OMU_R_SUCCESS, dns_message_parse(msg, &source, 0));
        if (msg->tsig != nullptr) {
            EXPECT_EQ(OMU_R_SUCCESS, dns_tsig_verify(&source, msg, staticring, nullptr));
        }
        unsigned int before[DNS_SECTION_MAX];
        memcpy(before, msg->counts, sizeof(before));
        a.result = dns_tkey_processquery(msg, tctx, dynring);
        if (a.result != OMU_R_SUCCESS) {
            // A failure leaves the query's sections alone.
            for (int s = 0; s < DNS_SECTION_MAX; s++) EXPECT_EQ(before[s], msg->counts[s]) << s;
            EXPECT_EQ(msg->flags & DNS_MESSAGEFLAG_QR, 0u);
            dns_message_destroy(&msg);
            return a;
        }
        a.wire = render(msg);
        dns_message_destroy(&msg);
        readanswer(a);
        return a;
    }

    // `wire` parsed into a new message; the message may point into `wire`
    // (fatal assertions: call under ASSERT_NO_FATAL_FAILURE).
    void parse(bytes &wire, dns_message_t **msgp) {
        ASSERT_EQ(OMU_R_SUCCESS, dns_message_create(mctx_, DNS_MESSAGE_INTENTPARSE, msgp));
        omu_buffer_t source;
        omu_buffer_init(&source, wire.data(), wire.size());
        omu_buffer_add(&source, wire.size());
        ASSERT_EQ(OMU_R_SUCCESS, dns_message_parse(*msgp, &source, 0));
    }

    void readanswer(Answer &a) {
        dns_message_t *msg = nullptr;
        ASSERT_NO_FATAL_FAILURE(parse(a.wire, &msg));
        for (omu_result_t r = dns_message_firstname(msg, DNS_SECTION_ANSWER); r == OMU_R_SUCCESS;
             r = dns_message_nextname(msg, DNS_SECTION_ANSWER)) {
            dns_name_t *n = nullptr;
            dns_message_currentname(msg, DNS_SECTION_ANSWER, &n);
            for (dns_rdataset_t *rds = OMU_LIST_HEAD(n->list); rds != nullptr;
                 rds = OMU_LIST_NEXT(rds, link)) {
                a.owners.push_back(nametext(n));
                a.types.push_back(rds->type);
                a.classes.push_back(rds->rdclass);
                a.ttls.push_back(rds->ttl);
                if (rds->type == T_TKEY) {
                    ASSERT_EQ(OMU_R_SUCCESS, dns_rdataset_first(rds));
                    dns_rdata_t rd = DNS_RDATA_INIT;
                    dns_rdataset_current(rds, &rd);
                    ASSERT_EQ(OMU_R_SUCCESS, dns_rdata_tostruct(&rd, &a.tkey, mctx_));
                    a.hastkey = true;
                    a.tkeyowner = nametext(n);
                }
            }
        }
        dns_message_destroy(&msg);
    }

    static void release(Answer &a) {
        if (a.hastkey) dns_rdata_freestruct(&a.tkey);
        a.hastkey = false;
    }

    dns_tsigkey_t *findkey(dns_tsig_keyring_t *ring, const std::string &name) {
        dns_tsigkey_t *k = nullptr;
        (void)dns_tsigkey_find(&k, &Name(name), nullptr, ring);
        return k;
    }

    Query dhquery() {
        Query q;
        q.clientkey = clientkey_;
        q.signwith = signer;
        return q;
    }

    static inline omu_mem_t *mctx_ = nullptr;
    static inline LogFile log_;
    static inline dst_key_t *clientkey_ = nullptr, *otherkey_ = nullptr;
    long start_ = 0;
    size_t inuse_ = 0;
    omu_entropy_t *ent = nullptr;
    dns_tkeyctx_t *tctx = nullptr;
    dns_tsig_keyring_t *staticring = nullptr, *dynring = nullptr, *clientring = nullptr;
    dns_tsigkey_t *signer = nullptr, *intruder = nullptr;
};

// RFC 2930 section 4.1: D1 = MD5(query randomness | DH), D2 = MD5(server
// randomness | DH); a DH of at most 32 bytes is folded into D1|D2, a longer
// one has D1|D2 folded into its head.
TEST_F(Tkey, KeyingMaterialOfShortAndLongSharedValues) {
    bytes qr = pattern(16, 1), sr = pattern(16, 99);
    for (size_t len : {1u, 16u, 32u, 33u, 96u}) {
        bytes dh = pattern(len, static_cast<uint8_t>(len));
        bytes d = md5(qr, dh), d2 = md5(sr, dh);
        d.insert(d.end(), d2.begin(), d2.end());
        bytes expect;
        if (len <= 32) {
            expect = d;
            for (size_t i = 0; i < len; i++) expect[i] ^= dh[i];
        } else {
            expect = dh;
            for (size_t i = 0; i < 32; i++) expect[i] ^= d[i];
        }
        bytes out(256);
        omu_buffer_t b;
        omu_buffer_init(&b, out.data(), out.size());
        omu_region_t rdh = {dh.data(), unsigned(dh.size())}, rq = {qr.data(), 16},
                     rs = {sr.data(), 16};
        ASSERT_EQ(OMU_R_SUCCESS, dns__tkey_computesecret(&rdh, &rq, &rs, &b)) << len;
        out.resize(b.used);
        EXPECT_EQ(out, expect) << len;
        EXPECT_EQ(out.size(), len <= 32 ? 32u : len);
    }
    // Room for fewer than 32 bytes, or fewer than the shared value.
    bytes dh = pattern(40, 3), out(39);
    omu_region_t rdh = {dh.data(), 40}, rq = {qr.data(), 16}, rs = {sr.data(), 16};
    omu_buffer_t b;
    omu_buffer_init(&b, out.data(), 31);
    EXPECT_EQ(OMU_R_NOSPACE, dns__tkey_computesecret(&rdh, &rq, &rs, &b));
    omu_buffer_init(&b, out.data(), 39);
    EXPECT_EQ(OMU_R_NOSPACE, dns__tkey_computesecret(&rdh, &rq, &rs, &b));
    EXPECT_EQ(b.used, 0u);
}

// Our client's query, our server's answer and our client's processing of
// it: both ends hold the same key under the same name, and the answer
// lists the client's KEY (its TTL kept), the server's KEY and the TKEY.
TEST_F(Tkey, DiffieHellmanExchangeGivesBothEndsOneKey) {
    dns_message_t *qmsg = nullptr;
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_create(mctx_, DNS_MESSAGE_INTENTRENDER, &qmsg));
    bytes nonce = pattern(20, 5);
    omu_buffer_t nb;
    omu_buffer_init(&nb, nonce.data(), nonce.size());
    omu_buffer_add(&nb, nonce.size());
    ASSERT_EQ(OMU_R_SUCCESS, dns_tkey_builddhquery(qmsg, clientkey_, &Name("host.example."),
                                                   dns_tsig_hmacmd5_name, &nb, 600));
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_settsigkey(qmsg, signer));
    bytes qwire = render(qmsg);

    Answer a = serve(qwire);
    ASSERT_EQ(OMU_R_SUCCESS, a.result);
    EXPECT_EQ(a.owners, (std::vector<std::string>{"client.example.", "server.tkey.example.",
                                                  "host.example.tkey.example."}));
    EXPECT_EQ(a.types, (std::vector<uint16_t>{T_KEY, T_KEY, T_TKEY}));
    EXPECT_EQ(a.classes[1], C_ANY);
    EXPECT_EQ(a.ttls[1], 0u);
    ASSERT_TRUE(a.hastkey);
    EXPECT_EQ(a.tkey.mode, DNS_TKEYMODE_DIFFIEHELLMAN);
    EXPECT_EQ(a.tkey.error, 0);
    EXPECT_EQ(a.tkey.inception, NOW);
    EXPECT_EQ(a.tkey.expire, NOW + 600);
    EXPECT_EQ(a.tkey.keylen, 16);
    release(a);

    dns_tsigkey_t *serverside = findkey(dynring, "host.example.tkey.example.");
    ASSERT_NE(serverside, nullptr);
    EXPECT_TRUE(serverside->generated);
    EXPECT_EQ(nametext(dns_tsigkey_identity(serverside)), "signer.example.");

    dns_message_t *rmsg = nullptr;
    ASSERT_NO_FATAL_FAILURE(parse(a.wire, &rmsg));
    dns_tsigkey_t *clientside = nullptr;
    ASSERT_EQ(OMU_R_SUCCESS,
              dns_tkey_processdhresponse(qmsg, rmsg, clientkey_, &nb, &clientside, clientring));
    EXPECT_EQ(nametext(&clientside->name), "host.example.tkey.example.");
    EXPECT_TRUE(dst_key_compare(clientside->key, serverside->key)) << "one secret at both ends";
    EXPECT_EQ(clientside->expire, NOW + 600u);
    dns_tsigkey_detach(&clientside);
    dns_tsigkey_detach(&serverside);
    dns_message_destroy(&rmsg);
    dns_message_destroy(&qmsg);
}

TEST_F(Tkey, KeyNamesFromTheQuestion) {
    Answer a = serve(querywire(dhquery()));
    ASSERT_EQ(OMU_R_SUCCESS, a.result);
    EXPECT_EQ(a.tkeyowner, "host.example.tkey.example.");
    release(a);

    Query q = dhquery();
    q.qname = ".";
    a = serve(querywire(q));
    ASSERT_EQ(OMU_R_SUCCESS, a.result);
    ASSERT_EQ(a.tkeyowner.size(), 33u + strlen("tkey.example."));
    std::string label = a.tkeyowner.substr(0, 32);
    EXPECT_EQ(label.find_first_not_of("0123456789ABCDEF"), std::string::npos) << label;
    EXPECT_EQ(a.tkeyowner.substr(32), ".tkey.example.");
    release(a);

    // The same name again: BADNAME, and the first key stays.
    a = serve(querywire(dhquery()));
    ASSERT_EQ(OMU_R_SUCCESS, a.result);
    EXPECT_EQ(a.tkey.error, 20);
    EXPECT_EQ(a.types, (std::vector<uint16_t>{T_TKEY}));
    release(a);
}

// Every answer a query can get short of a key, and the text logged.
TEST_F(Tkey, AnswersToQueriesThatMakeNoKey) {
    struct Case {
        const char *what;
        void (*change)(Query &, Tkey &);
        omu_result_t result;
        int error;  // answer's TKEY error when the result is success
        const char *log;
    } cases[] = {
        {"mode 7", [](Query &q, Tkey &) { q.mode = 7; }, OMU_R_SUCCESS, 19, nullptr},
        {"mode 0", [](Query &q, Tkey &) { q.mode = 0; }, OMU_R_SUCCESS, 19, nullptr},
        {"mode 4", [](Query &q, Tkey &) { q.mode = 4; }, DNS_R_NOTIMP, -1, nullptr},
        {"mode 1", [](Query &q, Tkey &) { q.mode = 1; }, DNS_R_NOTIMP, -1, nullptr},
        {"GSS-API", [](Query &q, Tkey &) { q.mode = 3; }, OMU_R_NOPERM, -1, nullptr},
        {"unsigned GSS-API", [](Query &q, Tkey &) { q.mode = 3, q.signwith = nullptr; },
         OMU_R_NOPERM, -1, nullptr},
        {"hmac-sha256", [](Query &q, Tkey &) { q.algorithm = dns_tsig_hmacsha256_name; },
         OMU_R_SUCCESS, 21, "algorithms other than hmac-md5 are not supported"},
        {"no server key", [](Query &, Tkey &t) { dst_key_free(&t.tctx->dhkey); }, DNS_R_REFUSED,
         -1, "tkey-dhkey not defined"},
        {"no domain", [](Query &, Tkey &t) { t.setdomain(nullptr); }, DNS_R_REFUSED, -1,
         "tkey-domain not set"},
        {"unsigned", [](Query &q, Tkey &) { q.signwith = nullptr; }, DNS_R_FORMERR, -1,
         "query was not properly signed - rejecting"},
        {"no TKEY", [](Query &q, Tkey &) { q.tkey = false; }, DNS_R_FORMERR, -1,
         "couldn't find a TKEY matching the question"},
        {"TKEY with an error", [](Query &q, Tkey &) { q.error = 18; }, DNS_R_FORMERR, -1, nullptr},
        {"no client key", [](Query &q, Tkey &) { q.clientkey = nullptr; }, DNS_R_FORMERR, -1,
         "failed to find a key"},
        {"other prime", [](Query &q, Tkey &) { q.clientkey = otherkey_; }, OMU_R_SUCCESS, 17,
         "found an incompatible key"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Query q = dhquery();
        c.change(q, *this);
        Answer a = serve(querywire(q));
        EXPECT_EQ(a.result, c.result) << omu_result_totext(a.result);
        if (c.result == OMU_R_SUCCESS) {
            ASSERT_TRUE(a.hastkey);
            EXPECT_EQ(a.tkey.error, c.error);
            EXPECT_EQ(a.tkey.keylen, 0);
            EXPECT_EQ(a.tkey.inception, 0u);
            EXPECT_EQ(a.tkey.expire, 0u);
            EXPECT_EQ(a.types, (std::vector<uint16_t>{T_TKEY})) << "no KEY records";
        }
        if (c.log != nullptr) {
            EXPECT_NE(logged().find(c.log), std::string::npos) << logged();
        }
        release(a);
        dns_tsigkey_t *k = findkey(dynring, "host.example.tkey.example.");
        EXPECT_EQ(k, nullptr) << "no key made";
        if (k != nullptr) dns_tsigkey_detach(&k);
    }
}

TEST_F(Tkey, TkeyInTheAnswerSectionIsAccepted) {
    Query q = dhquery();
    q.section = DNS_SECTION_ANSWER;
    Answer a = serve(querywire(q));
    ASSERT_EQ(OMU_R_SUCCESS, a.result);
    EXPECT_EQ(a.tkey.error, 0);
    EXPECT_EQ(a.ttls[0], 3600u) << "client's KEY keeps its TTL";
    release(a);
}

// A client cannot make a key that outlives the server's limit, nor start
// its validity in the future, nor hold more keys than the limit.
TEST_F(Tkey, LifetimeAndCountPerSignerAreBounded) {
    Query q = dhquery();
    q.inception = NOW + 100000;
    q.expire = 0xffffffffu;
    Answer a = serve(querywire(q));
    ASSERT_EQ(OMU_R_SUCCESS, a.result);
    EXPECT_EQ(a.tkey.inception, NOW);
    EXPECT_EQ(a.tkey.expire, NOW + DNS_TKEY_DEFAULT_MAXLIFETIME);
    release(a);
    dns_tsigkey_t *k = findkey(dynring, "host.example.tkey.example.");
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->expire, NOW + DNS_TKEY_DEFAULT_MAXLIFETIME);
    dns_tsigkey_detach(&k);

    tctx->maxkeys = 3;
    for (int i = 0; i < 3; i++) {
        q = dhquery();
        q.qname = "h" + std::to_string(i) + ".example.";
        a = serve(querywire(q));
        EXPECT_EQ(a.result, i < 2 ? OMU_R_SUCCESS : DNS_R_REFUSED) << i;
        release(a);
    }
    // Another signer has its own allowance.
    q = dhquery();
    q.qname = "h9.example.";
    q.signwith = intruder;
    a = serve(querywire(q));
    EXPECT_EQ(a.result, OMU_R_SUCCESS);
    release(a);
}

TEST_F(Tkey, DeletionOnlyByTheKeysIdentity) {
    Answer a = serve(querywire(dhquery()));
    ASSERT_EQ(OMU_R_SUCCESS, a.result);
    release(a);
    const std::string keyname = "host.example.tkey.example.";

    Query del;
    del.qname = keyname;
    del.mode = DNS_TKEYMODE_DELETE;
    del.nonce.clear();
    del.signwith = intruder;
    a = serve(querywire(del));
    EXPECT_EQ(a.result, DNS_R_REFUSED);
    dns_tsigkey_t *k = findkey(dynring, keyname);
    ASSERT_NE(k, nullptr) << "still there";
    dns_tsigkey_detach(&k);

    // A configured key lives in the static ring: not ours to delete.
    del.qname = "signer.example.";
    del.algorithm = dns_tsig_hmacsha256_name;
    del.signwith = signer;
    a = serve(querywire(del));
    ASSERT_EQ(a.result, OMU_R_SUCCESS);
    EXPECT_EQ(a.tkey.error, 20);
    release(a);

    // The client builds the deletion itself, signed by the negotiation's
    // signer; its processing of the answer drops its own copy.
    dns_tsigkey_t *copy = nullptr;
    k = findkey(dynring, keyname);
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(OMU_R_SUCCESS,
              dns_tsigkey_createfromkey(&k->name, k->algorithm, nullptr, OMU_TRUE, nullptr, 0, 0,
                                        mctx_, clientring, &copy));
    dns_message_t *qmsg = nullptr;
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_create(mctx_, DNS_MESSAGE_INTENTRENDER, &qmsg));
    ASSERT_EQ(OMU_R_SUCCESS, dns_tkey_builddeletequery(qmsg, k));
    dns_tsigkey_detach(&k);
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_settsigkey(qmsg, signer));
    a = serve(render(qmsg));
    ASSERT_EQ(a.result, OMU_R_SUCCESS);
    EXPECT_EQ(a.tkey.error, 0);
    EXPECT_EQ(a.tkey.mode, DNS_TKEYMODE_DELETE);
    release(a);
    EXPECT_EQ(findkey(dynring, keyname), nullptr) << "removed";

    dns_message_t *rmsg = nullptr;
    ASSERT_NO_FATAL_FAILURE(parse(a.wire, &rmsg));
    EXPECT_EQ(OMU_R_SUCCESS, dns_tkey_processdeleteresponse(qmsg, rmsg, clientring));
    EXPECT_EQ(findkey(clientring, keyname), nullptr);
    dns_tsigkey_detach(&copy);
    dns_message_destroy(&rmsg);
    dns_message_destroy(&qmsg);
}

// The client's checks of an answer: its rcode, and a TKEY that does not
// answer its own.
TEST_F(Tkey, ClientRefusesAnswersThatDoNotMatch) {
    dns_message_t *qmsg = nullptr;
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_create(mctx_, DNS_MESSAGE_INTENTRENDER, &qmsg));
    ASSERT_EQ(OMU_R_SUCCESS, dns_tkey_builddhquery(qmsg, clientkey_, &Name("host.example."),
                                                   dns_tsig_hmacmd5_name, nullptr, 600));
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_settsigkey(qmsg, signer));
    bytes qwire = render(qmsg);

    struct Case {
        const char *what;
        Query answer;  // sent back as the reply's answer-section TKEY
        unsigned int rcode;
        omu_result_t result;
    };
    Query ok;
    ok.qname = "host.example.tkey.example.";
    ok.section = DNS_SECTION_ANSWER;
    Query badmode = ok, errset = ok, otheralg = ok;
    badmode.mode = DNS_TKEYMODE_DELETE;
    errset.error = 17;
    otheralg.algorithm = dns_tsig_hmacsha1_name;
    Case cases[] = {
        {"REFUSED", ok, 5, DNS_R_NOERROR + 5},
        {"mode", badmode, 0, DNS_R_INVALIDTKEY},
        {"error", errset, 0, DNS_R_INVALIDTKEY},
        {"algorithm", otheralg, 0, DNS_R_INVALIDTKEY},
        {"no server key", ok, 0, DNS_R_NXDOMAIN},  // not even our own KEY
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        bytes wire = querywire(c.answer);
        wire[2] |= 0x80;  // QR
        wire[3] = static_cast<uint8_t>((wire[3] & 0xf0) | c.rcode);
        dns_message_t *rmsg = nullptr;
        ASSERT_NO_FATAL_FAILURE(parse(wire, &rmsg));
        dns_tsigkey_t *out = nullptr;
        EXPECT_EQ(dns_tkey_processdhresponse(qmsg, rmsg, clientkey_, nullptr, &out, clientring),
                  c.result);
        EXPECT_EQ(out, nullptr);
        dns_message_destroy(&rmsg);
    }
    dns_message_destroy(&qmsg);
}

TEST_F(Tkey, GssQueriesCannotBeMade) {
    dns_message_t *qmsg = nullptr;
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_create(mctx_, DNS_MESSAGE_INTENTRENDER, &qmsg));
    gss_ctx_id_t gctx = nullptr;
    EXPECT_EQ(OMU_R_NOTIMPLEMENTED,
              dns_tkey_buildgssquery(qmsg, &Name("k.example."), &Name("dns.example."), nullptr,
                                     600, &gctx, OMU_FALSE));
    EXPECT_EQ(qmsg->counts[DNS_SECTION_QUESTION], 0u);
    dns_message_destroy(&qmsg);
}

// ---------------------------------------------------------------------------
// The C++ end of the Python system test: TKEY_DRIVER_DIR holds the
// signer's secret ("signer.secret", hex, key python.example. with
// hmac-sha256) and a query ("query.wire"); the driver answers it with a
// fresh 1536-bit Diffie-Hellman key and writes the reply ("reply.wire")
// and the negotiated secret ("secret.hex").

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bytes fromhex(const std::string &h) {
    bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

TEST_F(Tkey, Driver) {
    const char *dir = getenv("TKEY_DRIVER_DIR");
    if (dir == nullptr) GTEST_SKIP() << "driver for the system test";
    std::string d = dir;
    dst_key_free(&tctx->dhkey);
    ASSERT_EQ(OMU_R_SUCCESS, dst_key_generate(&Name("server.tkey.example."), DST_ALG_DH,
                                              1536, 0, 0x200, 3, 1, mctx_, &tctx->dhkey));
    bytes secret = fromhex(slurp(d + "/signer.secret"));
    dns_tsigkey_t *key = nullptr;
    ASSERT_EQ(OMU_R_SUCCESS,
              dns_tsigkey_create(&Name("python.example."), dns_tsig_hmacsha256_name,
                                 secret.data(), int(secret.size()), OMU_FALSE, nullptr, 0, 0,
                                 mctx_, staticring, &key));
    dns_tsigkey_detach(&key);
    dns__tsig_setnow(0);
    std::string q = slurp(d + "/query.wire");
    Answer a = serve(bytes(q.begin(), q.end()));
    ASSERT_EQ(OMU_R_SUCCESS, a.result);
    ASSERT_TRUE(a.hastkey);
    std::ofstream(d + "/reply.wire", std::ios::binary)
        .write(reinterpret_cast<const char *>(a.wire.data()), std::streamsize(a.wire.size()));
    dns_tsigkey_t *made = findkey(dynring, a.tkeyowner);
    ASSERT_NE(made, nullptr);
    unsigned char raw[256];
    omu_buffer_t b;
    omu_buffer_init(&b, raw, sizeof(raw));
    ASSERT_EQ(OMU_R_SUCCESS, dst_key_tobuffer(made->key, &b));
    std::ofstream out(d + "/secret.hex");
    for (unsigned int i = 0; i < b.used; i++) {
        char hex[3];
        snprintf(hex, sizeof(hex), "%02x", raw[i]);
        out << hex;
    }
    dns_tsigkey_detach(&made);
    release(a);
}

}  // namespace
