// SIG(0) message signatures: what the renderer signs (checked with
// `openssl dgst -verify` over the extracted signed data), verification of
// requests and responses, and each way a received signature is refused.
#include <dns/compress.h>
#include <dns/dnssec.h>
#include <dns/message.h>
#include <dns/rdatalist.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <omu/time.h>
#include <openssl/pem.h>

#include "pktest.h"

using namespace pktest;

namespace {

unsigned char addr[4] = {192, 0, 2, 1};

// Fixture that signs one small message with render and then parses and verifies the bytes with
// check. Both return plain values, so a test can alter the wire bytes, the request or the message
// body between the two steps. sigdata, get32 and put32 find and edit fields of the SIG record in
// those bytes.
class Sig0 : public PkTest {
   protected:
    static void SetUpTestSuite() {
        PkTest::SetUpTestSuite();
        dns_result_register();
    }
    void TearDown() override {
        // Messages were created from mctx_, so they are destroyed here before the base class tears
        // down.
        for (dns_message_t *&m : msgs_) dns_message_destroy(&m);
        msgs_.clear();
        PkTest::TearDown();
    }

    // The defaults give a 1024-bit RSA key, so signatures are 128 bytes long, a size several tests
    // use as a literal. The default owner takes 16 bytes on the wire, which the tampering test
    // relies on for its offset.
    dst_key_t *key(unsigned int alg = DST_ALG_RSASHA256, unsigned int bits = 1024,
                   const char *owner = "signer.example.") {
        dst_key_t *k = nullptr;
        EXPECT_EQ(dst_key_generate(name(owner), alg, bits, 0, 0x0200, 3, 1, mctx_, &k),
                  OMU_R_SUCCESS);
        return keep(k);
    }

    dns_message_t *newmsg(unsigned int intent) {
        dns_message_t *m = nullptr;
        EXPECT_EQ(dns_message_create(mctx_, intent, &m), OMU_R_SUCCESS);
        // msgs_ keeps the message until TearDown, so tests may read the pointer that check hands
        // out without freeing it.
        msgs_.push_back(m);
        return m;
    }

    // A query for a.example./A with one A record in the additional section
    // (so the SIG is not the only additional record), signed with k.
    bytes render(dst_key_t *k, unsigned int flags = 0, const bytes *query = nullptr) {
        dns_message_t *m = newmsg(DNS_MESSAGE_INTENTRENDER);
        m->id = 0x4d2;
        m->flags = flags;
        if (query != nullptr) {
            // The message only points at the caller's bytes, so query must outlive the rendering.
            // The signature of a response is computed over them as well.
            m->query.base = const_cast<unsigned char *>(query->data());
            m->query.length = static_cast<unsigned int>(query->size());
        }
        dns_name_t *qn = nullptr, *an = nullptr;
        dns_rdataset_t *q = nullptr, *a = nullptr;
        dns_rdatalist_t *al = nullptr;
        dns_rdata_t *rd = nullptr;
        EXPECT_EQ(dns_message_gettempname(m, &qn), OMU_R_SUCCESS);
        EXPECT_EQ(dns_message_gettempname(m, &an), OMU_R_SUCCESS);
        EXPECT_EQ(dns_message_gettemprdataset(m, &q), OMU_R_SUCCESS);
        EXPECT_EQ(dns_message_gettemprdataset(m, &a), OMU_R_SUCCESS);
        EXPECT_EQ(dns_message_gettemprdatalist(m, &al), OMU_R_SUCCESS);
        EXPECT_EQ(dns_message_gettemprdata(m, &rd), OMU_R_SUCCESS);
        dns_name_clone(name("a.example."), qn);
        dns_name_clone(name("ns.example."), an);
        dns_rdataset_makequestion(q, 1, dns_rdatatype_a);
        OMU_LIST_APPEND(qn->list, q, link);
        dns_message_addname(m, qn, DNS_SECTION_QUESTION);
        omu_region_t r{addr, 4};
        dns_rdata_fromregion(rd, 1, dns_rdatatype_a, &r);
        dns_rdatalist_init(al);
        al->rdclass = 1;
        al->type = dns_rdatatype_a;
        al->ttl = 300;
        OMU_LIST_APPEND(al->rdata, rd, link);
        EXPECT_EQ(dns_rdatalist_tordataset(al, a), OMU_R_SUCCESS);
        OMU_LIST_APPEND(an->list, a, link);
        dns_message_addname(m, an, DNS_SECTION_ADDITIONAL);
        // The key is attached before rendering begins; the SIG record then comes out as the last
        // record of the message.
        EXPECT_EQ(dns_message_setsig0key(m, k), OMU_R_SUCCESS);

        dns_compress_t cctx;
        EXPECT_EQ(dns_compress_init(&cctx, -1, mctx_), OMU_R_SUCCESS);
        bytes out(4096);
        omu_buffer_t b;
        omu_buffer_init(&b, out.data(), out.size());
        omu_result_t res = dns_message_renderbegin(m, &cctx, &b);
        // The loop stops at the first section that fails, and renderend runs only if all of them
        // succeeded, so the one check of res below reports whichever step failed.
        for (int s = 0; s < DNS_SECTION_MAX && res == OMU_R_SUCCESS; s++)
            res = dns_message_rendersection(m, s, 0);
        if (res == OMU_R_SUCCESS) res = dns_message_renderend(m);
        EXPECT_EQ(res, OMU_R_SUCCESS);
        dns_compress_invalidate(&cctx);
        // The 4096 bytes were only room to render into. Tests count the signature back from
        // wire.end(), so the vector must end exactly where the message does.
        out.resize(omu_buffer_usedlength(&b));
        return out;
    }

    // Parses wire; verifies its SIG(0) with k (the request for a response).
    omu_result_t check(const bytes &wire, dst_key_t *k, dns_message_t **mp = nullptr,
                       const bytes *query = nullptr, const bytes *body = nullptr) {
        dns_message_t *m = newmsg(DNS_MESSAGE_INTENTPARSE);
        // Handed out before parsing, so the caller can look at the message's status fields
        // whatever result comes back.
        if (mp != nullptr) *mp = m;
        // The buffer needs a writable pointer, and wire is const.
        bytes copy = wire;
        omu_buffer_t src;
        omu_buffer_init(&src, copy.data(), copy.size());
        // A freshly initialised buffer counts as empty; adding the size marks the bytes as used so
        // that the parser sees them.
        omu_buffer_add(&src, copy.size());
        omu_result_t r = dns_message_parse(m, &src, 0);
        if (r != OMU_R_SUCCESS) return r;
        // An unsigned message gives NOTFOUND here, which keeps it apart from a signature that was
        // refused.
        if (m->sig0 == nullptr) return OMU_R_NOTFOUND;
        if (query != nullptr) {
            m->query.base = const_cast<unsigned char *>(query->data());
            m->query.length = static_cast<unsigned int>(query->size());
        }
        // The message bytes the check reads may differ from what was parsed.
        bytes other = body != nullptr ? *body : wire;
        // Parsing uses wire while the digest uses this buffer. A test can therefore flip a header
        // or count byte in body and still reach verification, where the same flip in wire might
        // fail in the parser.
        omu_buffer_t ob;
        omu_buffer_init(&ob, other.data(), other.size());
        omu_buffer_add(&ob, other.size());
        return dns_dnssec_verifymessage(&ob, m, k);
    }

    // Offset of the SIG record's data: the last record of the message, its
    // owner the root (1 byte), then type, class, TTL, length.
    static size_t sigdata(const bytes &wire, size_t *sigstart = nullptr) {
        // Walk back is not possible; search for the fixed SIG(0) header.
        for (size_t i = 12; i + 11 <= wire.size(); i++) {
            // Matches root owner, type 24 (SIG) and class 255 (ANY), skips the four TTL bytes, and
            // requires the length to reach exactly to the end of the message. That last condition
            // rules out chance matches earlier on. The 11 bytes are 1 + 2 + 2 + 4 + 2, and the
            // search starts at 12, after the header.
            if (wire[i] == 0 && wire[i + 1] == 0 && wire[i + 2] == 24 && wire[i + 3] == 0 &&
                wire[i + 4] == 255 &&
                size_t((wire[i + 9] << 8) | wire[i + 10]) == wire.size() - i - 11) {
                if (sigstart != nullptr) *sigstart = i;
                return i + 11;
            }
        }
        // Zero means not found; a real offset is at least 23.
        return 0;
    }

    static uint32_t get32(const bytes &b, size_t off) {
        // Network byte order. The casts keep a top byte of 128 or more from being shifted into the
        // sign bit of an int.
        return (uint32_t(b[off]) << 24) | (uint32_t(b[off + 1]) << 16) |
               (uint32_t(b[off + 2]) << 8) | b[off + 3];
    }
    static void put32(bytes *b, size_t off, uint32_t v) {
        // Shifts by 24, 16, 8 and 0, so the highest byte goes first, the inverse of get32.
        for (int i = 0; i < 4; i++) (*b)[off + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
    }

    std::vector<dns_message_t *> msgs_;
};

TEST_F(Sig0, RequestSignsAndVerifies) {
    dst_key_t *k = key();
    omu_stdtime_t before, after;
    // The signing time is not known exactly, so it is bracketed by readings taken before and after
    // render.
    omu_stdtime_get(&before);
    bytes wire = render(k);
    omu_stdtime_get(&after);
    ASSERT_GT(wire.size(), 12u);
    EXPECT_EQ((wire[10] << 8) | wire[11], 2) << "A record and SIG";
    size_t start = 0;
    size_t d = sigdata(wire, &start);
    ASSERT_NE(d, 0u);
    // Offsets within the SIG data: type covered 0, algorithm 2, labels 3, TTL 4, expiration 8,
    // inception 12, key id 16, signer name from 18.
    EXPECT_EQ((wire[d] << 8) | wire[d + 1], 0) << "covers 0";
    EXPECT_EQ(wire[d + 2], DST_ALG_RSASHA256);
    EXPECT_EQ(wire[d + 3], 0) << "labels";
    EXPECT_EQ(get32(wire, d + 4), 0u) << "TTL field";
    uint32_t expire = get32(wire, d + 8), inception = get32(wire, d + 12);
    EXPECT_EQ(expire - inception, 600u);
    // Inception lies 300 seconds before signing and expiration 300 after, which makes the 600
    // above. Adding 300 back gives the signing time, which must fall between the two readings.
    EXPECT_GE(inception + 300, before);
    EXPECT_LE(inception + 300, after);
    EXPECT_EQ((wire[d + 16] << 8) | wire[d + 17], dst_key_id(k));

    dns_message_t *m = nullptr;
    ASSERT_EQ(check(wire, k, &m), OMU_R_SUCCESS);
    EXPECT_TRUE(m->verified_sig);
    EXPECT_TRUE(m->verify_attempted);
    EXPECT_EQ(m->sig0status, 0);
    // sigstart is the offset of the record's owner name, 11 bytes before its data, and so marks
    // the end of the signed part of the message.
    EXPECT_EQ(m->sigstart, static_cast<int>(start));
}

// The signed data, rebuilt by hand from the wire (SIG data without the
// signature, header with the SIG uncounted, message up to the SIG), checks
// with openssl against the key's public part.
TEST_F(Sig0, OpensslVerifiesTheDigest) {
    if (!have("openssl")) GTEST_SKIP() << "openssl absent";
    struct {
        unsigned int alg;
        const char *digest;
    } algs[] = {
        {DST_ALG_RSASHA256, "-sha256"}, {DST_ALG_RSASHA512, "-sha512"}, {DST_ALG_RSASHA1, "-sha1"}};
    for (auto &a : algs) {
        dst_key_t *k = key(a.alg, 1024);
        bytes wire = render(k);
        size_t start = 0;
        size_t d = sigdata(wire, &start);
        ASSERT_NE(d, 0u);
        // 1024 bits are 128 bytes, for each of the three digests.
        size_t siglen = 128;
        bytes data(wire.begin() + d, wire.end() - siglen);
        bytes header(wire.begin(), wire.begin() + 12);
        // The additional count goes from 2 to 1, so the low byte alone changes and no borrow
        // reaches header[10].
        header[11] -= 1;
        data.insert(data.end(), header.begin(), header.end());
        data.insert(data.end(), wire.begin() + 12, wire.begin() + start);
        bytes sig(wire.end() - siglen, wire.end());
        writefile(dir_ + "/data", data.data(), data.size());
        writefile(dir_ + "/sig", sig.data(), sig.size());
        FILE *f = fopen((dir_ + "/pub.pem").c_str(), "w");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(PEM_write_PUBKEY(f, static_cast<EVP_PKEY *>(k->keydata)), 1);
        // Closing flushes the key to disk before the openssl process reads it.
        fclose(f);
        std::string cmd = "openssl dgst " + std::string(a.digest) + " -verify '" + dir_ +
                          "/pub.pem' -signature '" + dir_ + "/sig' '" + dir_ + "/data'";
        EXPECT_EQ(run(cmd), 0) << cmd;
        // A control: the same command must fail once one bit differs, which shows that the success
        // above depends on the data.
        data[0] ^= 1;
        writefile(dir_ + "/data", data.data(), data.size());
        EXPECT_NE(run(cmd), 0) << "changed data fails";
    }
}

// One changed byte anywhere in the signed part of the message, or in the
// signature, fails with BADSIG.
TEST_F(Sig0, TamperedMessageFails) {
    dst_key_t *k = key();
    bytes wire = render(k);
    size_t start = 0;
    size_t d = sigdata(wire, &start);
    ASSERT_NE(d, 0u);
    for (size_t i = 0; i < start; i++) {
        bytes body = wire;
        body[i] ^= 0x01;
        dns_message_t *m = nullptr;
        EXPECT_EQ(check(wire, k, &m, nullptr, &body), DST_R_VERIFYFAILURE) << "byte " << i;
        EXPECT_EQ(m->sig0status, 16) << "BADSIG";
        EXPECT_FALSE(m->verified_sig);
    }
    // The data begins with 18 fixed bytes, followed by the 16-byte signer name, so the loop starts
    // at the first signature byte. Here the parsed message itself is altered, not just the body.
    for (size_t i = d + 18 + 16; i < wire.size(); i++) {  // signer (15) and signature
        bytes bad = wire;
        bad[i] ^= 0x01;
        dns_message_t *m = nullptr;
        EXPECT_NE(check(bad, k, &m), OMU_R_SUCCESS) << "byte " << i;
        EXPECT_FALSE(m->verified_sig);
    }
    // Another key of the same owner.
    EXPECT_EQ(check(wire, key()), DST_R_VERIFYFAILURE);
}

// A response's signature covers the whole request it answers.
TEST_F(Sig0, ResponseCoversRequest) {
    dst_key_t *k = key();
    bytes request = render(k);
    bytes response = render(k, DNS_MESSAGEFLAG_QR, &request);
    dns_message_t *m = nullptr;
    EXPECT_EQ(check(response, k, &m, &request), OMU_R_SUCCESS);
    EXPECT_TRUE(m->verified_sig);
    bytes changed = request;
    // The request is only digested, never parsed, so any byte would do; this one is the low byte
    // of its question count.
    changed[5] ^= 1;
    EXPECT_EQ(check(response, k, &m, &changed), DST_R_VERIFYFAILURE);
    EXPECT_EQ(m->sig0status, 16);
    // Without the request the check gives up with its own error, yet still records that
    // verification was attempted.
    EXPECT_EQ(check(response, k, &m), DNS_R_UNEXPECTEDTSIG) << "no request kept";
    EXPECT_TRUE(m->verify_attempted);
    EXPECT_FALSE(m->verified_sig);
}

// Checks made before any cryptography, from altered SIG fields.
TEST_F(Sig0, RefusedFields) {
    dst_key_t *k = key();
    bytes wire = render(k);
    size_t d = sigdata(wire);
    ASSERT_NE(d, 0u);
    omu_stdtime_t now;
    omu_stdtime_get(&now);
    // Statuses are 16 BADSIG, 17 BADKEY and 18 BADTIME; the labels case leaves 0. The inverted
    // window is both expired and in the future, yet expects SIGINVALID, so the order of the two
    // times is tested first. The last row passes the field checks, but its times are signed data
    // and moved by at least a second, so the signature itself fails.
    struct {
        const char *what;
        uint32_t inception, expire;
        unsigned char labels;
        omu_result_t result;
        dns_rcode_t status;
    } cases[] = {
        {"labels 1", now - 300, now + 300, 1, DNS_R_SIGINVALID, 0},
        {"expired", now - 700, now - 100, 0, DNS_R_SIGEXPIRED, 18},
        {"future", now + 100, now + 700, 0, DNS_R_SIGFUTURE, 18},
        {"inverted", now + 300, now - 300, 0, DNS_R_SIGINVALID, 18},
        {"window kept, signature now wrong", now - 299, now + 301, 0, DST_R_VERIFYFAILURE, 16},
    };
    for (auto &c : cases) {
        bytes bad = wire;
        bad[d + 3] = c.labels;
        // Expiration comes before inception on the wire, the reverse of the struct's order.
        put32(&bad, d + 8, c.expire);
        put32(&bad, d + 12, c.inception);
        dns_message_t *m = nullptr;
        EXPECT_EQ(check(bad, k, &m), c.result) << c.what;
        EXPECT_EQ(m->sig0status, c.status) << c.what;
        EXPECT_TRUE(m->verify_attempted);
        EXPECT_FALSE(m->verified_sig);
    }
    // A key of another owner: BADKEY.
    dns_message_t *m = nullptr;
    // The signer name in the record does not match this key's owner, so the result is SIGINVALID
    // and not a failed signature.
    EXPECT_EQ(check(wire, key(DST_ALG_RSASHA256, 1024, "other.example."), &m), DNS_R_SIGINVALID);
    EXPECT_EQ(m->sig0status, 17);
}

// The header is digested with the additional count one lower than
// received: a digest over the count as received does not verify.
TEST_F(Sig0, HeaderCountDecremented) {
    dst_key_t *k = key();
    bytes wire = render(k);
    size_t start = 0;
    size_t d = sigdata(wire, &start);
    dst_context_t *ctx = nullptr;
    ASSERT_EQ(dst_context_create(k, mctx_, &ctx), OMU_R_SUCCESS);
    bytes data(wire.begin() + d, wire.end() - 128);
    data.insert(data.end(), wire.begin(), wire.begin() + start);  // count as received
    omu_region_t r{data.data(), static_cast<unsigned int>(data.size())};
    ASSERT_EQ(dst_context_adddata(ctx, &r), OMU_R_SUCCESS);
    bytes sig(wire.end() - 128, wire.end());
    omu_region_t s{sig.data(), 128};
    EXPECT_EQ(dst_context_verify(ctx, &s), DST_R_VERIFYFAILURE);
    dst_context_destroy(&ctx);
    // The same bytes pass the real check, so the count is what made the digest above fail.
    EXPECT_EQ(check(wire, k), OMU_R_SUCCESS);
}

// DSA keys sign messages too (their signatures are not deterministic).
TEST_F(Sig0, Dsa) {
    dst_key_t *k = key(DST_ALG_DSA, 512);
    bytes wire = render(k);
    EXPECT_EQ(check(wire, k), OMU_R_SUCCESS);
    // The last byte belongs to the signature, so the message still parses and the failure comes
    // from verification.
    wire[wire.size() - 1] ^= 1;
    EXPECT_EQ(check(wire, k), DST_R_VERIFYFAILURE);
}

}  // namespace
