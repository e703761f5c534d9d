// TSIG keys, rings and their expiry, and the signing and verification of
// messages: round trips for every HMAC, the time window, unknown keys, MAC
// lengths and truncation, and multi-message TCP streams. The Interop.Driver
// case at the end is the C++ side of the dnspython system test.
#include <dns/compress.h>
#include <dns/log.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rbt.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dns/tsig.h>
#include <dst/dst.h>
#include <gtest/gtest.h>
#include <omu/buffer.h>
#include <omu/log.h>
#include <omu/mem.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logfile_testutil.h"
#include "dnssec/tsig_p.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint16_t T_SOA = 6, T_A = 1, T_AXFR = 252, C_IN = 1;

// Overloading operator& makes &kn hand a dns_name_t pointer straight to the dns calls. It also
// means that & no longer gives the address of the Name itself, so tests that compare storage reach
// through to fn.name.
struct Name {
    dns_fixedname_t fn;
    explicit Name(const char *text) {
        dns_fixedname_init(&fn);
        omu_buffer_t b;
        omu_buffer_init(&b, const_cast<char *>(text), strlen(text));
        omu_buffer_add(&b, strlen(text));
        omu_buffer_setactive(&b, strlen(text));
        // The root name is the origin, so text without a final dot, such as the entries of algs,
        // still becomes an absolute name. EXPECT is used because a constructor cannot use the
        // ASSERT macros; a bad text is reported but the test runs on.
        EXPECT_EQ(OMU_R_SUCCESS, dns_name_fromtext(&fn.name, &b, dns_rootname, 0, nullptr));
    }
    dns_name_t *operator&() { return &fn.name; }
    std::string text() {
        char buf[DNS_NAME_FORMATSIZE];
        dns_name_format(&fn.name, buf, sizeof(buf));
        return buf;
    }
};

std::string nametext(const dns_name_t *n) {
    char buf[DNS_NAME_FORMATSIZE];
    dns_name_format(n, buf, sizeof(buf));
    return buf;
}

// One row per HMAC: its text, the library's static name object, the dst algorithm number and the
// full MAC length in bytes. Tests compare key->algorithm with the static name by pointer, not by
// spelling.
struct Alg {
    const char *text;
    dns_name_t *name;
    unsigned int alg;
    unsigned int maclen;
};
// The order matters: tests pick rows by index, taking algs[0] as MD5, algs[1] as SHA-1 and algs[3]
// as SHA-256. New rows belong at the end.
const Alg algs[] = {
    {"hmac-md5.sig-alg.reg.int", dns_tsig_hmacmd5_name, DST_ALG_HMACMD5, 16},
    {"hmac-sha1", dns_tsig_hmacsha1_name, DST_ALG_HMACSHA1, 20},
    {"hmac-sha224", dns_tsig_hmacsha224_name, DST_ALG_HMACSHA224, 28},
    {"hmac-sha256", dns_tsig_hmacsha256_name, DST_ALG_HMACSHA256, 32},
    {"hmac-sha384", dns_tsig_hmacsha384_name, DST_ALG_HMACSHA384, 48},
    {"hmac-sha512", dns_tsig_hmacsha512_name, DST_ALG_HMACSHA512, 64},
};

// The array has 17 elements because the literal brings its terminating zero, so callers pass the
// length themselves: 16 for the whole secret, or 3, 7 and 8 where a test wants a short one. sizeof
// would be one too many.
unsigned char secret16[] = "0123456789abcdef";

// The suite shares one memory context, the started key layer and one log
// context whose output each test reads back.
class Tsig : public testing::Test {
   protected:
    // The memory context comes first because the key layer and the log are both opened on it. A
    // fatal failure here leaves the suite without what every test needs, hence ASSERT throughout.
    static void SetUpTestSuite() {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx_), OMU_R_SUCCESS);
        ASSERT_EQ(dst_lib_init(mctx_, nullptr, 0), OMU_R_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(
            log_.open(mctx_, OMU_LOG_DYNAMIC, OMU_LOG_PRINTCATEGORY | OMU_LOG_PRINTMODULE));
        omu_log_setdebuglevel(log_.lctx, 2);
    }
    // Undoes the setup in reverse. The library's log context is unset before the log behind it
    // closes, and the memory context goes last because the others were created on it.
    static void TearDownTestSuite() {
        dns_log_setcontext(nullptr);
        log_.close();
        dst_lib_destroy();
        omu_mem_destroy(&mctx_);
    }
    void SetUp() override {
        // Remembers where the shared log ends now, so that logged() returns just what this test
        // writes. Tests that need a narrower view move start_ forward themselves with ftell.
        start_ = log_.end();
        dns_log_setcontext(log_.lctx);
        // The test clock is global to the library, so a value set by an earlier test would
        // otherwise decide expiry and time checks in this one.
        dns__tsig_setnow(0);
        ASSERT_EQ(OMU_R_SUCCESS, dns_tsigkeyring_create(mctx_, &ring));
    }
    // googletest runs this even after an ASSERT has ended the test early, which is why the clock
    // and the hook are reset here as well. The hook's argument can be a local of the test body and
    // must not stay registered once that is gone. The ring is null if its creation in SetUp
    // failed.
    void TearDown() override {
        dns__tsig_setnow(0);
        dns__tsig_setexpirehook(nullptr, nullptr);
        if (ring != nullptr) dns_tsigkeyring_destroy(&ring);
        dns_log_setcontext(nullptr);
    }
    std::string logged() { return log_.since(start_); }
    omu_mem_t *mctx() { return mctx_; }

    // Static because they live from SetUpTestSuite to TearDownTestSuite, while start_ and ring
    // below are made anew for each test.
    static inline omu_mem_t *mctx_ = nullptr;
    static inline LogFile log_;
    long start_ = 0;
    dns_tsig_keyring_t *ring = nullptr;
};

// ---------------------------------------------------------------------------
// Messages: a query or its reply, signed or verified.

// A rendered message and the TSIG data it carries (for chaining).
struct Rendered {
    // Starts as a failure, and wire stays empty unless rendering got through to the end, so a
    // caller that checks result first never works on half a message.
    omu_result_t result = OMU_R_FAILURE;
    bytes wire;
};

// Copies a name into a buffer the message frees with itself.
void copyname(dns_message_t *msg, dns_name_t *source, dns_name_t *target) {
    omu_buffer_t *b = nullptr;
    // 255 bytes is the longest wire form a DNS name may have, so the copy fits whatever the
    // source. dns_message_takebuffer then hands the buffer over, and this function must not free
    // it.
    ASSERT_EQ(OMU_R_SUCCESS, omu_buffer_allocate(msg->mctx, &b, 255));
    ASSERT_EQ(OMU_R_SUCCESS, dns_name_copy(source, target, b));
    dns_message_takebuffer(msg, &b);
}

// Adds the question "example. IN <type>" (and, for answers, an A record)
// to a message of render intent.
void addquestion(dns_message_t *msg, uint16_t type) {
    // Built on the first call and reused afterwards. The message gets its own copy through
    // copyname, so destroying a message leaves this name untouched.
    static Name qname("example.");
    dns_name_t *name = nullptr;
    dns_rdataset_t *rds = nullptr;
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_gettempname(msg, &name));
    copyname(msg, &qname, name);
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_gettemprdataset(msg, &rds));
    // A question rdataset holds a class and type but no data. It is linked to the name before the
    // name enters the section, since the section is rendered by walking its names and their
    // rdatasets.
    dns_rdataset_makequestion(rds, C_IN, type);
    OMU_LIST_APPEND(name->list, rds, link);
    dns_message_addname(msg, name, DNS_SECTION_QUESTION);
}

// Builds the record from the inside out: address bytes into an rdata, that into an rdatalist, the
// list into an rdataset, the rdataset onto the owner name and the name into the answer section.
// The temporary objects come from the message itself, so nothing is freed here.
void addanswer(dns_message_t *msg, unsigned char *addr) {
    static Name owner("example.");
    dns_name_t *name = nullptr;
    dns_rdata_t *rdata = nullptr;
    dns_rdatalist_t *list = nullptr;
    dns_rdataset_t *rds = nullptr;
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_gettempname(msg, &name));
    copyname(msg, &owner, name);
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_gettemprdata(msg, &rdata));
    // The region points at the caller's array and has a fixed length of 4, so addr must hold a
    // full IPv4 address. In sign the array outlives the render, as it belongs to the caller's
    // scope.
    omu_region_t r = {addr, 4};
    dns_rdata_fromregion(rdata, C_IN, T_A, &r);
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_gettemprdatalist(msg, &list));
    dns_rdatalist_init(list);
    list->rdclass = C_IN;
    list->type = T_A;
    list->ttl = 60;
    OMU_LIST_APPEND(list->rdata, rdata, link);
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_gettemprdataset(msg, &rds));
    ASSERT_EQ(OMU_R_SUCCESS, dns_rdatalist_tordataset(list, rds));
    OMU_LIST_APPEND(name->list, rds, link);
    dns_message_addname(msg, name, DNS_SECTION_ANSWER);
}

// Turns a message of render intent into bytes. Errors from signing come back through result too:
// tests expect DNS_R_EXPECTEDTSIG and OMU_R_NOSPACE from here, so failures are returned, not
// asserted.
Rendered render(dns_message_t *msg) {
    Rendered out;
    dns_compress_t cctx;
    EXPECT_EQ(OMU_R_SUCCESS, dns_compress_init(&cctx, -1, msg->mctx));
    dns_compress_setmethods(&cctx, DNS_COMPRESS_GLOBAL14);
    std::vector<uint8_t> data(4096);
    omu_buffer_t buf;
    omu_buffer_init(&buf, data.data(), data.size());
    out.result = dns_message_renderbegin(msg, &cctx, &buf);
    // Sections are rendered in numeric order, which is their order on the wire, and the loop stops
    // at the first failure so that the original error is the one returned.
    for (int s = 0; s < DNS_SECTION_MAX && out.result == OMU_R_SUCCESS; s++)
        out.result = dns_message_rendersection(msg, s, 0);
    // Ending the render is tried only when every section went in. After an earlier failure the
    // message is reset instead, so that it can still be destroyed normally by its owner.
    if (out.result == OMU_R_SUCCESS) out.result = dns_message_renderend(msg);
    else dns_message_renderreset(msg);
    // The output buffer is local, so the used part is copied out; buf.used leaves off the unused
    // rest of the 4096 bytes.
    if (out.result == OMU_R_SUCCESS) out.wire.assign(data.begin(), data.begin() + buf.used);
    dns_compress_invalidate(&cctx);
    return out;
}

// A query signed with key (querytsig: bytes of the TSIG data it answers,
// for a response or a continuation).
Rendered sign(omu_mem_t *mctx, dns_tsigkey_t *key, bool response, const bytes *querytsig,
              bool continuation, int timeadjust = 0, dns_rcode_t querystatus = 0,
              unsigned char *answer = nullptr) {
    // Builds a message, signs it as part of rendering and destroys it, returning the bytes alone.
    // Setting response without querytsig, or a request MAC that is too long, shows up in the
    // returned result.
    dns_message_t *msg = nullptr;
    EXPECT_EQ(OMU_R_SUCCESS, dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &msg));
    // A fixed id lets a reply made here match a query made here. It also means that two queries
    // signed in the same second with one key are identical; a test that needs them to differ
    // passes a timeadjust.
    msg->id = 0x1234;
    msg->flags = response ? DNS_MESSAGEFLAG_QR : 0;
    msg->timeadjust = timeadjust;
    // The error a response has to report about the request, for example dns_tsigerror_badtime. It
    // ends up in the error field of the TSIG, and for BADTIME it also changes the signed time and
    // the other data.
    msg->querytsigstatus = querystatus;
    msg->tcp_continuation = continuation ? 1 : 0;
    addquestion(msg, T_SOA);
    if (answer != nullptr) addanswer(msg, answer);
    if (querytsig != nullptr) {
        omu_buffer_t *qb = nullptr;
        EXPECT_EQ(OMU_R_SUCCESS, omu_buffer_allocate(mctx, &qb, querytsig->size()));
        // The TSIG data goes into a buffer that is freed right after dns_message_setquerytsig,
        // long before rendering, so the message has to work from its own copy.
        omu_buffer_putmem(qb, querytsig->data(), querytsig->size());
        EXPECT_EQ(OMU_R_SUCCESS, dns_message_setquerytsig(msg, qb));
        omu_buffer_free(&qb);
    }
    EXPECT_EQ(OMU_R_SUCCESS, dns_message_settsigkey(msg, key));
    Rendered out = render(msg);
    dns_message_destroy(&msg);
    return out;
}

// A parsed message and the outcome of its check.
struct Checked {
    // The result is the overall verdict and status the TSIG error this side found. An error
    // reported by the peer does not show in status: it stays 0 while result is DNS_R_TSIGERRORSET
    // or DNS_R_CLOCKSKEW.
    omu_result_t result = OMU_R_FAILURE;
    dns_rcode_t status = 0;
    bool verified = false;
    bytes tsigdata;  // the TSIG data of the message, if any
};

// The TSIG record data of a wire message: everything after the owner,
// type, class, TTL and length at the last record (the TSIG is last).
bytes tsigdata_of(dns_message_t *msg) {
    // An unsigned message yields an empty vector. The stream loops depend on that: they keep the
    // previous TSIG data when a message brings none.
    omu_buffer_t *qt = nullptr;
    bytes out;
    if (dns_message_getquerytsig(msg, msg->mctx, &qt) == OMU_R_SUCCESS && qt != nullptr) {
        out.assign(static_cast<uint8_t *>(qt->base), static_cast<uint8_t *>(qt->base) + qt->used);
        omu_buffer_free(&qt);
    }
    return out;
}

// Holds one parsed message together with the bytes it was parsed from. After verify a caller can
// go on using msg, to look at the key found or to turn it into a reply; as a temporary it returns
// a Checked, which stands on its own.
struct Verifier {
    omu_mem_t *mctx;
    dns_message_t *msg = nullptr;
    bytes wire;
    omu_buffer_t source;
    explicit Verifier(omu_mem_t *m) : mctx(m) {}
    ~Verifier() {
        if (msg != nullptr) dns_message_destroy(&msg);
    }
    omu_result_t parse(const bytes &w) {
        // The old message goes before wire is overwritten, so no message is left that was parsed
        // from bytes already replaced. This also lets one Verifier parse several messages in turn.
        if (msg != nullptr) dns_message_destroy(&msg);
        EXPECT_EQ(OMU_R_SUCCESS, dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg));
        wire = w;
        // source points into the member copy, not into the argument, because dns_tsig_verify reads
        // it again after parse has returned. omu_buffer_add then marks the whole length as filled.
        omu_buffer_init(&source, wire.data(), wire.size());
        omu_buffer_add(&source, wire.size());
        return dns_message_parse(msg, &source, 0);
    }
    // Verifies with key (may be null: found in ring), chaining to querytsig
    // when given; ctx carries a TCP run's context in and out.
    Checked verify(const bytes &w, dns_tsigkey_t *key, dns_tsig_keyring_t *ring,
                   const bytes *querytsig, bool continuation = false,
                   dst_context_t **ctx = nullptr, int timeadjust = 0) {
        Checked c;
        EXPECT_EQ(OMU_R_SUCCESS, parse(w));
        // As a requester or a transfer does with a parsed message.
        if (key != nullptr) dns_tsigkey_attach(key, &msg->tsigkey);
        // Without querytsig the message is checked as a request. A response checked that way is
        // refused with DNS_R_UNEXPECTEDTSIG, which two tests rely on.
        if (querytsig != nullptr) {
            omu_buffer_t *qb = nullptr;
            EXPECT_EQ(OMU_R_SUCCESS, omu_buffer_allocate(mctx, &qb, querytsig->size()));
            omu_buffer_putmem(qb, querytsig->data(), querytsig->size());
            EXPECT_EQ(OMU_R_SUCCESS, dns_message_setquerytsig(msg, qb));
            omu_buffer_free(&qb);
        }
        msg->tcp_continuation = continuation ? 1 : 0;
        msg->timeadjust = timeadjust;
        if (ctx != nullptr) {
            // The context is moved, not shared: *ctx is cleared here and msg->tsigctx after the
            // call, so at any time one side holds it and the message can be destroyed without
            // touching the caller's. On return *ctx is null when no run is open.
            msg->tsigctx = *ctx;
            *ctx = nullptr;
        }
        c.result = dns_tsig_verify(&source, msg, ring, nullptr);
        if (ctx != nullptr) {
            *ctx = msg->tsigctx;
            msg->tsigctx = nullptr;
        }
        // Results are copied out before returning, since many callers use a temporary Verifier
        // whose message is gone by the end of the statement.
        c.status = msg->tsigstatus;
        c.verified = msg->verified_sig;
        c.tsigdata = tsigdata_of(msg);
        return c;
    }
};

// Replaces the MAC of the (last, uncompressed) TSIG record of a wire
// message, adjusting the record length.
bytes withmac(const bytes &w, int sigstart, const bytes &mac) {
    // Walks the record by hand. Each label is a length byte and that many characters, up to the
    // zero byte of the root; this works because the names here are uncompressed, as a compression
    // pointer would be read as a huge length.
    size_t p = size_t(sigstart);
    while (w[p] != 0) p += w[p] + 1;  // owner name
    // One byte for the root label, then 2 for type, 2 for class and 4 for TTL, which leaves p on
    // the two-byte record length.
    p += 1 + 8;                       // root, type, class, TTL
    size_t rdlenat = p;
    p += 2;
    size_t rdstart = p;
    while (w[p] != 0) p += w[p] + 1;  // algorithm
    // One byte for the root label of the algorithm, 6 for the signing time and 2 for the fudge,
    // which leaves p on the two-byte MAC length.
    p += 1 + 8;                       // time signed, fudge
    size_t siglen = (size_t(w[p]) << 8) | w[p + 1];
    bytes out(w.begin(), w.begin() + p);
    out.push_back(uint8_t(mac.size() >> 8));
    out.push_back(uint8_t(mac.size()));
    out.insert(out.end(), mac.begin(), mac.end());
    // Skips the old length field and old MAC, then keeps the original id, error and other data as
    // they were. The record count in the header needs no change.
    out.insert(out.end(), w.begin() + p + 2 + siglen, w.end());
    // For a SHA-256 query without other data the length is 13 for the algorithm name, 8 for time
    // and fudge, 2 for the MAC length, the MAC, and 6 for id, error and other length. A full MAC
    // gives 61; one cut to 15 bytes gives 44.
    size_t rdlen = out.size() - rdstart;
    out[rdlenat] = uint8_t(rdlen >> 8);
    out[rdlenat + 1] = uint8_t(rdlen);
    return out;
}

// The offset of the TSIG record of a wire message, and its MAC.
struct TsigAt {
    int start;
    bytes mac;
    uint16_t error;
    bytes other;
    uint64_t timesigned;
};
// Takes the record data apart by offset, in the order algorithm, time, fudge, MAC, original id,
// error and other data. It indexes without checking lengths, so the message must parse and carry a
// TSIG.
TsigAt tsigat(omu_mem_t *mctx, const bytes &w) {
    Verifier v(mctx);
    EXPECT_EQ(OMU_R_SUCCESS, v.parse(w));
    TsigAt t{v.msg->sigstart, {}, 0, {}, 0};
    bytes d = tsigdata_of(v.msg);
    size_t p = 0;
    while (p < d.size() && d[p] != 0) p += d[p] + 1;
    p++;
    // The signing time is a 48-bit big-endian number: the bytes 0, 0, 0, 0x0f, 0x42, 0x40 come out
    // as 1000000.
    for (int i = 0; i < 6; i++) t.timesigned = (t.timesigned << 8) | d[p + i];
    // Passes the 6 bytes of time just read and the 2 of fudge.
    p += 8;
    size_t siglen = (size_t(d[p]) << 8) | d[p + 1];
    p += 2;
    t.mac.assign(d.begin() + p, d.begin() + p + siglen);
    // Passes the MAC and the 2-byte original id after it, to reach the error field.
    p += siglen + 2;
    t.error = uint16_t((d[p] << 8) | d[p + 1]);
    size_t olen = (size_t(d[p + 2]) << 8) | d[p + 3];
    t.other.assign(d.begin() + p + 4, d.begin() + p + 4 + olen);
    return t;
}

// Every key made here has the same secret, so two keys of one algorithm compute equal MACs and
// differ just in name and truncation. The caller gets a reference to detach; a ring, when given,
// holds one of its own.
dns_tsigkey_t *makekey(omu_mem_t *mctx, const Alg &a, dns_tsig_keyring_t *ring = nullptr,
                       uint16_t bits = 0, const char *name = "key.example.") {
    Name kn(name);
    dns_tsigkey_t *key = nullptr;
    EXPECT_EQ(OMU_R_SUCCESS, dns_tsigkey_create(&kn, a.name, secret16, 16, OMU_FALSE, nullptr, 0,
                                                0, mctx, ring, &key));
    // Truncation belongs to the key object, so it is set after creation and applies to whatever is
    // signed or checked with this key. 0 leaves the MAC at full length.
    if (key != nullptr && bits != 0) dst_key_setbits(key->key, bits);
    return key;
}

// The key the ring's tree holds under name, read without a lookup (which
// would sweep).
void *intree(dns_tsig_keyring_t *ring, dns_name_t *name) {
    // Any result but success, a partial match included, counts as absent. Callers look at the
    // pointer alone, so the entry needs no reference.
    void *data = nullptr;
    if (dns_rbt_findname(ring->keys, name, 0, nullptr, &data) != OMU_R_SUCCESS) return nullptr;
    return data;
}

// ---------------------------------------------------------------------------
// Names and keys.

TEST_F(Tsig, AlgorithmNamesAreLowerCaseAbsoluteNames) {
    EXPECT_EQ("hmac-md5.sig-alg.reg.int", nametext(dns_tsig_hmacmd5_name));
    // The labels are hmac-md5, sig-alg, reg, int and the root, which counts as the fifth.
    EXPECT_EQ(5u, dns_name_countlabels(dns_tsig_hmacmd5_name));
    EXPECT_EQ("hmac-sha1", nametext(dns_tsig_hmacsha1_name));
    EXPECT_EQ("hmac-sha224", nametext(dns_tsig_hmacsha224_name));
    EXPECT_EQ("hmac-sha256", nametext(dns_tsig_hmacsha256_name));
    EXPECT_EQ("hmac-sha384", nametext(dns_tsig_hmacsha384_name));
    EXPECT_EQ("hmac-sha512", nametext(dns_tsig_hmacsha512_name));
    EXPECT_EQ("gss-tsig", nametext(dns_tsig_gssapi_name));
    EXPECT_FALSE(dns_name_equal(dns_tsig_gssapims_name, dns_tsig_gssapi_name));
    for (const Alg &a : algs) {
        Name upper(a.text);
        EXPECT_TRUE(dns_name_isabsolute(a.name));
        // Created under the text, in upper case, the key points at the
        // static name and has the algorithm's number.
        std::string up = a.text;
        for (char &c : up) c = char(toupper(c));
        Name un(up.c_str());
        Name kn("K.Example.");
        dns_tsigkey_t *key = nullptr;
        ASSERT_EQ(OMU_R_SUCCESS, dns_tsigkey_create(&kn, &un, secret16, 16, OMU_FALSE, nullptr, 0,
                                                    0, mctx(), nullptr, &key));
        // Compares pointers: recognised names are replaced by the library's static object even
        // when the caller spelled them in capitals. Later tests use the same comparison to
        // identify an algorithm.
        EXPECT_EQ(a.name, key->algorithm) << a.text;
        EXPECT_EQ(a.alg, dst_key_alg(key->key));
        EXPECT_EQ("k.example", nametext(&key->name));
        dns_tsigkey_detach(&key);
        EXPECT_EQ(nullptr, key);
    }
}

TEST_F(Tsig, CreateChecksAlgorithmAndWarnsOfShortSecrets) {
    Name kn("key.example.");
    dns_tsigkey_t *key = nullptr;
    // 7 bytes (56 bits) is accepted with a warning; 8 bytes is not warned of.
    ASSERT_EQ(OMU_R_SUCCESS, dns_tsigkey_create(&kn, dns_tsig_hmacsha256_name, secret16, 7,
                                                OMU_FALSE, nullptr, 0, 0, mctx(), nullptr, &key));
    EXPECT_EQ(DST_ALG_HMACSHA256, dst_key_alg(key->key));
    dns_tsigkey_detach(&key);
    // Compares the entire log since the test began, so any extra line fails as well.
    EXPECT_EQ("dnssec: dns/tsig: the key 'key.example' is too short to be secure\n", logged());
    // Moves the mark past the warning, so that the next check sees what the 8-byte key logs, which
    // should be nothing.
    start_ = ftell(log_.stream);
    ASSERT_EQ(OMU_R_SUCCESS, dns_tsigkey_create(&kn, dns_tsig_hmacsha256_name, secret16, 8,
                                                OMU_FALSE, nullptr, 0, 0, mctx(), nullptr, &key));
    dns_tsigkey_detach(&key);
    EXPECT_EQ("", logged());

    // An unknown algorithm: refused with a secret, secretless without.
    Name other("Private.Alg.");
    EXPECT_EQ(DNS_R_BADALG, dns_tsigkey_create(&kn, &other, secret16, 3, OMU_FALSE, nullptr, 0, 0,
                                               mctx(), nullptr, &key));
    EXPECT_EQ(nullptr, key);
    ASSERT_EQ(OMU_R_SUCCESS, dns_tsigkey_create(&kn, &other, nullptr, 0, OMU_FALSE, nullptr, 0, 0,
                                                mctx(), nullptr, &key));
    EXPECT_EQ(nullptr, key->key);
    // For an unknown algorithm there is no static name to point at, so the key has to keep a name
    // of its own. Pointing at the caller's would leave it dangling once that Name is gone.
    EXPECT_NE(&other.fn.name, key->algorithm);
    EXPECT_EQ("private.alg", nametext(key->algorithm));
    dns_tsigkey_detach(&key);

    // A key object must match the name's algorithm.
    Name md5upper("HMAC-MD5.SIG-ALG.REG.INT.");
    dst_key_t *sha1 = nullptr;
    omu_buffer_t b;
    omu_buffer_init(&b, secret16, 16);
    omu_buffer_add(&b, 16);
    ASSERT_EQ(OMU_R_SUCCESS,
              dst_key_frombuffer(&kn, DST_ALG_HMACSHA1, 0x200, 3, 1, &b, mctx(), &sha1));
    // The MD5 name is known but does not fit a SHA-1 key object; the name in the next check is not
    // known at all. Both are refused, and neither refusal takes the key object over.
    EXPECT_EQ(DNS_R_BADALG, dns_tsigkey_createfromkey(&kn, &md5upper, sha1, OMU_FALSE, nullptr, 0,
                                                      0, mctx(), nullptr, &key));
    EXPECT_EQ(DNS_R_BADALG, dns_tsigkey_createfromkey(&kn, &other, sha1, OMU_FALSE, nullptr, 0, 0,
                                                      mctx(), nullptr, &key));
    dst_key_free(&sha1);  // still the caller's
    dst_key_t *md5 = nullptr;
    omu_buffer_init(&b, secret16, 16);
    omu_buffer_add(&b, 16);
    ASSERT_EQ(OMU_R_SUCCESS,
              dst_key_frombuffer(&kn, DST_ALG_HMACMD5, 0x200, 3, 1, &b, mctx(), &md5));
    // On success the dst key belongs to the TSIG key, so md5 is not freed here, unlike sha1 after
    // its refusals.
    ASSERT_EQ(OMU_R_SUCCESS, dns_tsigkey_createfromkey(&kn, &md5upper, md5, OMU_FALSE, nullptr, 0,
                                                       0, mctx(), nullptr, &key));
    EXPECT_EQ(dns_tsig_hmacmd5_name, key->algorithm);
    dns_tsigkey_detach(&key);
}

TEST_F(Tsig, RingsCountReferencesRefuseDuplicatesAndIgnoreCase) {
    Name kn("MiXed.Example.");
    dns_tsigkey_t *key = nullptr;
    ASSERT_EQ(OMU_R_SUCCESS, dns_tsigkey_create(&kn, dns_tsig_hmacsha1_name, secret16, 16,
                                                OMU_FALSE, nullptr, 0, 0, mctx(), ring, &key));
    // One reference for the caller and one for the ring. The later counts follow: 3 with a
    // lookup's reference added, and 1 after the key is removed from the ring.
    EXPECT_EQ(2u, omu_refcount_current(&key->refs));
    // Only the ring's reference.
    Name kn2("only.example.");
    ASSERT_EQ(OMU_R_SUCCESS, dns_tsigkey_create(&kn2, dns_tsig_hmacsha1_name, secret16, 16,
                                                OMU_FALSE, nullptr, 0, 0, mctx(), ring, nullptr));
    // A second key of the same name is refused; the first is unchanged.
    dns_tsigkey_t *dup = nullptr;
    // The duplicate uses another algorithm on purpose: the name alone decides. The lookup below
    // still finds the SHA-1 key.
    EXPECT_EQ(OMU_R_EXISTS, dns_tsigkey_create(&kn, dns_tsig_hmacsha256_name, secret16, 16,
                                               OMU_FALSE, nullptr, 0, 0, mctx(), ring, &dup));
    EXPECT_EQ(nullptr, dup);
    Name lower("mixed.example.");
    dns_tsigkey_t *found = nullptr;
    ASSERT_EQ(OMU_R_SUCCESS, dns_tsigkey_find(&found, &lower, nullptr, ring));
    EXPECT_EQ(key, found);
    EXPECT_EQ(dns_tsig_hmacsha1_name, found->algorithm);
    EXPECT_EQ(3u, omu_refcount_current(&key->refs));
    dns_tsigkey_detach(&found);
    // The algorithm must match when given.
    EXPECT_EQ(OMU_R_NOTFOUND, dns_tsigkey_find(&found, &lower, dns_tsig_hmacsha256_name, ring));
    EXPECT_EQ(OMU_R_SUCCESS, dns_tsigkey_find(&found, &lower, dns_tsig_hmacsha1_name, ring));
    dns_tsigkey_detach(&found);
    Name missing("missing.example.");
    EXPECT_EQ(OMU_R_NOTFOUND, dns_tsigkey_find(&found, &missing, nullptr, ring));
    ASSERT_EQ(OMU_R_SUCCESS, dns_tsigkey_find(&found, &kn2, nullptr, ring));
    // With a null out parameter creation left one reference, the ring's, so this lookup makes it
    // two.
    EXPECT_EQ(2u, omu_refcount_current(&found->refs));
    dns_tsigkey_detach(&found);

    // Deleted from the ring, the key lives on in its other holder.
    dns_tsigkey_setdeleted(key);
    EXPECT_EQ(1u, omu_refcount_current(&key->refs));
    EXPECT_EQ(OMU_R_NOTFOUND, dns_tsigkey_find(&found, &lower, nullptr, ring));
    dns_tsigkey_detach(&key);
}

TEST_F(Tsig, ExpiryByLookupAndBySweep) {
    // The three keys differ in what could remove them: plain is configured and has a period, gen
    // is generated and also held by the test, and never is generated and held by the ring alone
    // but has no period.
    Name plain("plain.example."), gen("gen.example."), never("never.example.");
    Name creator("admin.example.");
    // A configured key with a validity period, a generated one, and one
    // whose inception equals its expiry.
    ASSERT_EQ(OMU_R_SUCCESS, dns_tsigkey_create(&plain, dns_tsig_hmacsha256_name, secret16, 16,
                                                OMU_FALSE, nullptr, 100, 200, mctx(), ring,
                                                nullptr));
    dns_tsigkey_t *held = nullptr;
    ASSERT_EQ(OMU_R_SUCCESS, dns_tsigkey_create(&gen, dns_tsig_hmacsha256_name, secret16, 16,
                                                OMU_TRUE, &creator, 100, 200, mctx(), ring, &held));
    EXPECT_EQ("admin.example", nametext(dns_tsigkey_identity(held)));
    ASSERT_EQ(OMU_R_SUCCESS, dns_tsigkey_create(&never, dns_tsig_hmacsha256_name, secret16, 16,
                                                OMU_TRUE, nullptr, 7, 7, mctx(), ring, nullptr));
    dns_tsigkey_t *found = nullptr;
    // The expiry second itself still counts as valid: with a period of 100 to 200 the key is found
    // at 200 and is gone at 201.
    dns__tsig_setnow(200);
    ASSERT_EQ(OMU_R_SUCCESS, dns_tsigkey_find(&found, &plain, nullptr, ring));
    dns_tsigkey_detach(&found);

    dns__tsig_setnow(201);
    // Sweeps (made by every lookup) remove neither the configured key nor
    // the generated key another holder still has.
    EXPECT_EQ(OMU_R_SUCCESS, dns_tsigkey_find(&found, &never, nullptr, ring));
    dns_tsigkey_detach(&found);
    // Looks into the tree directly, because dns_tsigkey_find would itself remove the expired key
    // and so hide what the sweep did.
    EXPECT_NE(nullptr, intree(ring, &plain));
    EXPECT_NE(nullptr, intree(ring, &gen));
    // A lookup of each removes it, expired whether generated or not.
    EXPECT_EQ(OMU_R_NOTFOUND, dns_tsigkey_find(&found, &plain, nullptr, ring));
    EXPECT_EQ(OMU_R_NOTFOUND, dns_tsigkey_find(&found, &gen, nullptr, ring));
    EXPECT_EQ(nullptr, intree(ring, &plain));
    EXPECT_EQ(nullptr, intree(ring, &gen));
    // The holder's reference keeps the object.
    EXPECT_TRUE(VALID_TSIG_KEY(held));
    // Of the two references, the ring's went with the removal and the test's is left, so the
    // identity and memory of the key stay valid until the detach below.
    EXPECT_EQ(1u, omu_refcount_current(&held->refs));
    dns_tsigkey_detach(&held);
    // Time does not end a key whose inception equals its expiry.
    dns__tsig_setnow(0xfffffff0u);
    // Close to the top of a 32-bit clock, to show that equal inception and expiry mean no limit
    // rather than a key that ended at 7.
    EXPECT_EQ(OMU_R_SUCCESS, dns_tsigkey_find(&found, &never, nullptr, ring));
    dns_tsigkey_detach(&found);
    // Only sweeps log; none removed anything here.
    EXPECT_EQ(std::string::npos, logged().find("tsig expire")) << logged();
}

// Counts insertions, not keys. The generated key is the first, k2 to k11 bring the count to 11,
// the generated key goes in again as the 12th, and from there loop index i stands for insertion i
// + 1.
TEST_F(Tsig, EveryEleventhInsertionSweeps) {
    dns__tsig_setnow(1000);
    Name gen("gen.example.");
    // Inserted first, expired, held by the ring alone: the sweep's prey.
    ASSERT_EQ(OMU_R_SUCCESS, dns_tsigkey_create(&gen, dns_tsig_hmacsha1_name, secret16, 16,
                                                OMU_TRUE, nullptr, 1, 2, mctx(), ring, nullptr));
    for (int i = 2; i <= 22; i++) {
        char text[32];
        snprintf(text, sizeof(text), "k%d.example.", i);
        Name kn(text);
        // Creation succeeds only if the name is free, so this also confirms that the earlier sweep
        // took the key out of the ring.
        if (i == 12) {
            // Put the prey back after the 11th insertion swept it.
            ASSERT_EQ(OMU_R_SUCCESS, dns_tsigkey_create(&gen, dns_tsig_hmacsha1_name, secret16,
                                                        16, OMU_TRUE, nullptr, 1, 2, mctx(), ring,
                                                        nullptr));
        }
        ASSERT_EQ(OMU_R_SUCCESS, dns_tsigkey_create(&kn, dns_tsig_hmacsha1_name, secret16, 16,
                                                    OMU_FALSE, nullptr, 0, 0, mctx(), ring,
                                                    nullptr));
        // Read without a lookup, since every lookup sweeps and would remove the key at once. After
        // i = 11 it is absent, after i = 20 (insertion 21) present, and after i = 21 (insertion
        // 22) absent again.
        bool present = intree(ring, &gen) != nullptr;
        // Insertions 1..10 keep it; the 11th sweeps. Re-added as the 12th,
        // it survives until the 22nd.
        bool expect = (i < 11) || (i >= 12 && i + 1 < 22);
        EXPECT_EQ(expect, present) << "after insertion " << i + (i >= 12 ? 1 : 0);
    }
    EXPECT_NE(std::string::npos,
              logged().find("dnssec: dns/tsig: tsig key 'gen.example': tsig expire: deleting\n"))
        << logged();
}

// A lookup that finds a key expired lets go of the read lock before it
// takes the write lock to remove it. If another thread meanwhile removes
// that key and binds the name to a fresh one, the fresh key must stay.
struct Rebind {
    dns_tsig_keyring_t *ring;
    dns_tsigkey_t *old;
    omu_mem_t *mctx;
    bool done = false;
};
// Plays the other thread from inside the lookup, on the same thread, which makes the race happen
// every time. It takes the ring's lock through the calls below, so it must run at a point where
// the lookup holds none.
void rebind(void *arg) {
    auto *r = static_cast<Rebind *>(arg);
    // Acts once, so that a later call of the hook cannot replace the fresh key as well.
    if (r->done) return;
    r->done = true;
    dns_tsigkey_setdeleted(r->old);
    // The name is read from the old key after its removal from the ring, which is valid because
    // the test still holds a reference to it. The new key has no period, so it cannot expire
    // itself.
    EXPECT_EQ(OMU_R_SUCCESS, dns_tsigkey_create(&r->old->name, dns_tsig_hmacsha256_name, secret16,
                                                16, OMU_FALSE, nullptr, 0, 0, r->mctx, r->ring,
                                                nullptr));
}

TEST_F(Tsig, ExpiredKeyRemovalSparesAKeyBoundToTheNameMeanwhile) {
    Name kn("rebound.example.");
    dns_tsigkey_t *old = nullptr;
    ASSERT_EQ(OMU_R_SUCCESS, dns_tsigkey_create(&kn, dns_tsig_hmacsha256_name, secret16, 16,
                                                OMU_FALSE, nullptr, 10, 20, mctx(), ring, &old));
    dns__tsig_setnow(30);
    Rebind r{ring, old, mctx()};
    dns__tsig_setexpirehook(rebind, &r);
    dns_tsigkey_t *found = nullptr;
    // The lookup reports the key it found expired and does not pick up the replacement, even
    // though the name is bound again by the time it returns. The next lookup finds the new one.
    EXPECT_EQ(OMU_R_NOTFOUND, dns_tsigkey_find(&found, &kn, nullptr, ring));
    EXPECT_TRUE(r.done);
    dns__tsig_setexpirehook(nullptr, nullptr);
    ASSERT_EQ(OMU_R_SUCCESS, dns_tsigkey_find(&found, &kn, nullptr, ring));
    EXPECT_NE(old, found);
    dns_tsigkey_detach(&found);
    // Deleting the old key again leaves the new one too.
    dns_tsigkey_setdeleted(old);
    // Removal must therefore go by the key object and not by its name: the old key carries the
    // same name as the entry now in the ring.
    ASSERT_EQ(OMU_R_SUCCESS, dns_tsigkey_find(&found, &kn, nullptr, ring));
    dns_tsigkey_detach(&found);
    dns_tsigkey_detach(&old);
}

// The sweep reads reference counts that other threads change without the
// ring's lock; a key someone holds throughout must never be swept.
TEST_F(Tsig, SweepsNeverTakeAKeySomeoneHolds) {
    // The key's period ended at 2, so at 1000 the references held outside the ring are all that
    // keeps a sweep from taking it.
    dns__tsig_setnow(1000);
    Name gen("held.example."), other("other.example.");
    dns_tsigkey_t *key = nullptr;
    ASSERT_EQ(OMU_R_SUCCESS, dns_tsigkey_create(&gen, dns_tsig_hmacsha1_name, secret16, 16,
                                                OMU_TRUE, nullptr, 1, 2, mctx(), ring, &key));
    std::atomic<bool> stop{false};
    std::thread holder([&] {
        while (!stop.load()) {
            dns_tsigkey_t *extra = nullptr;
            // Moves the count between 2 and 3 for as long as the sweeps run. It never drops to 1,
            // the value at which the ring would be the sole holder.
            dns_tsigkey_attach(key, &extra);
            dns_tsigkey_detach(&extra);
        }
    });
    for (int i = 0; i < 2000; i++) {
        dns_tsigkey_t *found = nullptr;
        // The name does not exist, but each lookup sweeps, so this makes 2000 sweeps against the
        // changing count.
        EXPECT_EQ(OMU_R_NOTFOUND, dns_tsigkey_find(&found, &other, nullptr, ring));
    }
    stop = true;
    // The thread uses key, so it has to end before the last detach below can release it.
    holder.join();
    EXPECT_EQ(key, intree(ring, &gen));
    dns_tsigkey_detach(&key);
}

// ---------------------------------------------------------------------------
// Messages.

TEST_F(Tsig, QueriesAndResponsesRoundTripForEveryHmac) {
    for (const Alg &a : algs) {
        SCOPED_TRACE(a.text);
        dns_tsigkey_t *client = makekey(mctx(), a);
        dns_tsig_keyring_t *server = nullptr;
        // A ring for each algorithm, because makekey gives every key the same name and a ring
        // refuses a second one.
        ASSERT_EQ(OMU_R_SUCCESS, dns_tsigkeyring_create(mctx(), &server));
        dns_tsigkey_t *skey = makekey(mctx(), a, server);

        Rendered q = sign(mctx(), client, false, nullptr, false);
        ASSERT_EQ(OMU_R_SUCCESS, q.result);
        EXPECT_EQ(a.maclen, tsigat(mctx(), q.wire).mac.size());
        Verifier v(mctx());
        Checked c = v.verify(q.wire, nullptr, server, nullptr);
        EXPECT_EQ(OMU_R_SUCCESS, c.result);
        EXPECT_TRUE(c.verified);
        // No key was passed, so the message got this one from the ring, looked up by the name in
        // the TSIG.
        EXPECT_EQ(skey, v.msg->tsigkey);
        dns_fixedname_t signer;
        dns_fixedname_init(&signer);
        EXPECT_EQ(OMU_R_SUCCESS, dns_message_signer(v.msg, &signer.name));
        EXPECT_EQ("key.example", nametext(&signer.name));

        // A changed byte anywhere before the TSIG fails the MAC.
        bytes bad = q.wire;
        // Offset 13 follows the 12-byte header and the label length, so it is the first letter of
        // example. Flipping 0x20 turns e into E: the message still parses and names the same
        // domain, yet the MAC covers the raw bytes and fails.
        bad[13] ^= 0x20;
        Checked cb = Verifier(mctx()).verify(bad, nullptr, server, nullptr);
        EXPECT_EQ(DNS_R_TSIGVERIFYFAILURE, cb.result);
        EXPECT_EQ(dns_tsigerror_badsig, cb.status);
        EXPECT_FALSE(cb.verified);

        // The reply chains to the query's MAC.
        unsigned char addr[4] = {192, 0, 2, 1};
        // c.tsigdata is the query's TSIG as the server saw it. The MAC of the reply covers the
        // request's MAC, so the client has to supply the same data when it checks.
        Rendered r = sign(mctx(), skey, true, &c.tsigdata, false, 0, 0, addr);
        ASSERT_EQ(OMU_R_SUCCESS, r.result);
        Checked cr = Verifier(mctx()).verify(r.wire, client, nullptr, &c.tsigdata);
        EXPECT_EQ(OMU_R_SUCCESS, cr.result);
        EXPECT_TRUE(cr.verified);
        // Not to another query's.
        Rendered q2 = sign(mctx(), client, false, nullptr, false, 5);
        // q2 was signed with the time moved by 5 seconds. With the same id, key and question, that
        // is what gives it another MAC.
        Checked c2 = Verifier(mctx()).verify(q2.wire, nullptr, server, nullptr);
        Checked cw = Verifier(mctx()).verify(r.wire, client, nullptr, &c2.tsigdata);
        EXPECT_EQ(DNS_R_TSIGVERIFYFAILURE, cw.result);
        EXPECT_EQ(dns_tsigerror_badsig, cw.status);

        dns_tsigkey_detach(&skey);
        dns_tsigkeyring_destroy(&server);
        dns_tsigkey_detach(&client);
    }
}

TEST_F(Tsig, ChecksigOfTheMessageUsesTheTsigLayer) {
    dns_tsigkey_t *key = makekey(mctx(), algs[3]);
    Rendered q = sign(mctx(), key, false, nullptr, false);
    Verifier v(mctx());
    ASSERT_EQ(OMU_R_SUCCESS, v.parse(q.wire));
    dns_tsigkey_attach(key, &v.msg->tsigkey);
    // No buffer is passed here, unlike in Verifier::verify, so the message has to find its own
    // wire bytes from the parse.
    EXPECT_EQ(OMU_R_SUCCESS, dns_message_checksig(v.msg, nullptr));
    EXPECT_TRUE(v.msg->verified_sig);
    dns_tsigkey_detach(&key);
}

TEST_F(Tsig, TimeWindowAndBadtimeReply) {
    dns_tsigkey_t *client = makekey(mctx(), algs[3]);
    dns_tsigkey_t *skey = makekey(mctx(), algs[3], ring);
    dns__tsig_setnow(1000000);
    Rendered q = sign(mctx(), client, false, nullptr, false);
    // The signed time is 1000000 and the window is 300 seconds to both sides, ends included:
    // 1000300 and 999700 pass, one second further fails. The log text tells which side was missed.
    struct {
        omu_stdtime_t now;
        omu_result_t result;
        dns_rcode_t status;
        const char *log;
    } cases[] = {
        {1000300, OMU_R_SUCCESS, 0, nullptr},
        {999700, OMU_R_SUCCESS, 0, nullptr},
        {1000301, DNS_R_CLOCKSKEW, dns_tsigerror_badtime, "signature has expired"},
        {999699, DNS_R_CLOCKSKEW, dns_tsigerror_badtime, "signature is in the future"},
    };
    for (const auto &tc : cases) {
        dns__tsig_setnow(tc.now);
        start_ = ftell(log_.stream);
        Checked c = Verifier(mctx()).verify(q.wire, nullptr, ring, nullptr);
        EXPECT_EQ(tc.result, c.result) << tc.now;
        EXPECT_EQ(tc.status, c.status) << tc.now;
        if (tc.log != nullptr) {
            EXPECT_NE(std::string::npos, logged().find(tc.log)) << logged();
        }
    }
    // The message's time adjustment moves the window.
    dns__tsig_setnow(1000301);
    // The clock stands at 1000301, one second too late, and an adjustment of -1 brings it back to
    // 1000300, the last second accepted.
    EXPECT_EQ(OMU_R_SUCCESS,
              Verifier(mctx()).verify(q.wire, nullptr, ring, nullptr, false, nullptr, -1).result);

    // The server 301 seconds ahead answers BADTIME with the request's time
    // and its own clock in the other data, under a MAC the client checks.
    Checked c = Verifier(mctx()).verify(q.wire, nullptr, ring, nullptr);
    ASSERT_EQ(DNS_R_CLOCKSKEW, c.result);
    Rendered r = sign(mctx(), skey, true, &c.tsigdata, false, 0, dns_tsigerror_badtime);
    ASSERT_EQ(OMU_R_SUCCESS, r.result);
    TsigAt t = tsigat(mctx(), r.wire);
    EXPECT_EQ(dns_tsigerror_badtime, t.error);
    // Echoing the request's time, not the server's, keeps the reply inside the window of a client
    // whose clock is off, so the client can check the MAC and learn the server's time from the
    // other data.
    EXPECT_EQ(1000000u, t.timesigned);
    EXPECT_EQ((bytes{0, 0, 0, 0x0f, 0x43, 0x6d}), t.other);  // 1000301
    dns__tsig_setnow(1000000);
    Checked cr = Verifier(mctx()).verify(r.wire, client, nullptr, &c.tsigdata);
    // The MAC is good and the client found no fault, hence status 0, but the error inside the
    // reply is reported as the result and the message does not count as verified.
    EXPECT_EQ(DNS_R_CLOCKSKEW, cr.result);
    EXPECT_EQ(0, cr.status);
    EXPECT_FALSE(cr.verified);
    bytes tampered = r.wire;
    // The TSIG is the last record and the other data its last field, so the final byte is the low
    // byte of the server's time. The MAC covers it, so the change is noticed.
    tampered[tampered.size() - 1] ^= 1;  // the server time
    Checked ct = Verifier(mctx()).verify(tampered, client, nullptr, &c.tsigdata);
    EXPECT_EQ(DNS_R_TSIGVERIFYFAILURE, ct.result);
    EXPECT_EQ(dns_tsigerror_badsig, ct.status);
    dns_tsigkey_detach(&skey);
    dns_tsigkey_detach(&client);
}

TEST_F(Tsig, UnknownKeyGetsBadkeyUnderASecretlessKey) {
    dns_tsigkey_t *client = makekey(mctx(), algs[1], nullptr, 0, "Stranger.Example.");
    Rendered q = sign(mctx(), client, false, nullptr, false);
    Verifier v(mctx());
    Checked c = v.verify(q.wire, nullptr, ring, nullptr);
    EXPECT_EQ(DNS_R_TSIGVERIFYFAILURE, c.result);
    EXPECT_EQ(dns_tsigerror_badkey, c.status);
    // Verification leaves a key that carries the name and algorithm from the request but no
    // secret. The reply needs it to name the unknown key in its own TSIG, which cannot have a MAC.
    ASSERT_NE(nullptr, v.msg->tsigkey);
    EXPECT_EQ(nullptr, v.msg->tsigkey->key);
    EXPECT_EQ("stranger.example", nametext(&v.msg->tsigkey->name));
    EXPECT_EQ(dns_tsig_hmacsha1_name, v.msg->tsigkey->algorithm);
    EXPECT_NE(std::string::npos, logged().find("tsig key 'stranger.example': unknown key"));

    // The reply, made by the message layer, carries BADKEY and no MAC.
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_reply(v.msg, OMU_TRUE));
    Rendered r = render(v.msg);
    ASSERT_EQ(OMU_R_SUCCESS, r.result);
    TsigAt t = tsigat(mctx(), r.wire);
    EXPECT_EQ(dns_tsigerror_badkey, t.error);
    EXPECT_TRUE(t.mac.empty());
    Checked cr = Verifier(mctx()).verify(r.wire, client, nullptr, &c.tsigdata);
    // An empty MAC proves nothing, so the client reports that an error was set without treating
    // the message as verified.
    EXPECT_EQ(DNS_R_TSIGERRORSET, cr.result);
    EXPECT_EQ(0, cr.status);
    EXPECT_FALSE(cr.verified);
    dns_tsigkey_detach(&client);
}

TEST_F(Tsig, ResponseFromAnotherKeyOrWithoutQueryIsRefused) {
    dns_tsigkey_t *client = makekey(mctx(), algs[3]);
    dns_tsigkey_t *other = makekey(mctx(), algs[3], nullptr, 0, "other.example.");
    Rendered q = sign(mctx(), client, false, nullptr, false);
    Checked c = Verifier(mctx()).verify(q.wire, client, nullptr, nullptr);
    ASSERT_EQ(OMU_R_SUCCESS, c.result);
    Rendered r = sign(mctx(), other, true, &c.tsigdata, false);
    Checked cr = Verifier(mctx()).verify(r.wire, client, nullptr, &c.tsigdata);
    EXPECT_EQ(DNS_R_TSIGVERIFYFAILURE, cr.result);
    // Both keys share the secret and algorithm, so the MAC itself could match. The refusal rests
    // on the key name, which has to be that of the key the client used.
    EXPECT_EQ(dns_tsigerror_badkey, cr.status);
    EXPECT_EQ(DNS_R_UNEXPECTEDTSIG, Verifier(mctx()).verify(r.wire, client, nullptr, nullptr).result);
    // Unsigned message, signing a response without the query's TSIG.
    dns_message_t *msg = nullptr;
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_create(mctx(), DNS_MESSAGE_INTENTRENDER, &msg));
    msg->flags = DNS_MESSAGEFLAG_QR;
    ASSERT_EQ(OMU_R_SUCCESS, dns_message_settsigkey(msg, client));
    // The signing side keeps the same rule as the checking side: a response cannot be signed
    // without the TSIG of the request it answers.
    EXPECT_EQ(DNS_R_EXPECTEDTSIG, render(msg).result);
    dns_message_destroy(&msg);
    dns_tsigkey_detach(&other);
    dns_tsigkey_detach(&client);
}

TEST_F(Tsig, MacLengthsAndTruncation) {
    // A MAC must have at least 10 bytes and at least half the full length, and no more than the
    // full length. SHA-256 therefore needs 16 and MD5 needs 10, as half of its 16 bytes would be
    // just 8.
    const Alg &md5 = algs[0], &sha256 = algs[3];
    struct {
        const char *what;
        const Alg *alg;
        uint16_t signbits;  // the signer's truncation (0: full)
        uint16_t verifybits;
        int maclen;         // forced MAC length (-1: as signed)
        omu_result_t result;
        // A length outside the limits is a malformed message and leaves status 0. A length within
        // them but shorter than the key asks for is BADTRUNC: 128 signed bits make 16 bytes, while
        // 256 wanted bits ask for 32.
        dns_rcode_t status;
        const char *log;
    } cases[] = {
        {"sha256 16 of 32, 128 bits allowed", &sha256, 128, 128, -1, OMU_R_SUCCESS, 0, nullptr},
        {"sha256 16 of 32, 256 bits wanted", &sha256, 128, 256, -1, DNS_R_TSIGVERIFYFAILURE,
         dns_tsigerror_badtrunc, "truncated signature length too small"},
        {"sha256 16 of 32, full wanted", &sha256, 128, 0, -1, DNS_R_TSIGVERIFYFAILURE,
         dns_tsigerror_badtrunc, "signature length too small"},
        {"sha256 15 bytes: below half", &sha256, 0, 0, 15, DNS_R_FORMERR, 0,
         "signature length below minimum"},
        {"md5 9 bytes", &md5, 0, 0, 9, DNS_R_FORMERR, 0, "signature length below minimum"},
        {"md5 17 bytes", &md5, 0, 0, 17, DNS_R_FORMERR, 0, "signature length to big"},
        {"md5 1 byte", &md5, 0, 0, 1, DNS_R_FORMERR, 0, "signature length below minimum"},
        {"md5 10 of 16, 80 bits allowed", &md5, 80, 80, -1, OMU_R_SUCCESS, 0, nullptr},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        // Signer and checker are separate objects with the same name and secret, because the
        // truncation is stored in the key and the two sides have to differ in it.
        dns_tsigkey_t *signer = makekey(mctx(), *tc.alg, nullptr, tc.signbits);
        dns_tsigkey_t *checker = makekey(mctx(), *tc.alg, nullptr, tc.verifybits);
        Rendered q = sign(mctx(), signer, false, nullptr, false);
        ASSERT_EQ(OMU_R_SUCCESS, q.result);
        bytes wire = q.wire;
        if (tc.maclen >= 0) {
            TsigAt t = tsigat(mctx(), wire);
            bytes mac = t.mac;
            // Cuts a genuine MAC or pads it with 0xab, for example to 17 bytes for MD5. The length
            // is judged before the contents, so what the padding holds does not matter.
            mac.resize(size_t(tc.maclen), 0xab);
            wire = withmac(wire, t.start, mac);
        }
        start_ = ftell(log_.stream);
        Checked c = Verifier(mctx()).verify(wire, checker, nullptr, nullptr);
        EXPECT_EQ(tc.result, c.result);
        EXPECT_EQ(tc.status, c.status);
        if (tc.log != nullptr) {
            EXPECT_NE(std::string::npos, logged().find(tc.log)) << logged();
        }
        dns_tsigkey_detach(&checker);
        dns_tsigkey_detach(&signer);
    }
}

TEST_F(Tsig, TruncatedSigningFollowsTheRequestLength) {
    // An MD5 key truncating to 80 bits signs a request with 10 bytes, and a
    // response to a 16-byte request MAC with 16.
    dns_tsigkey_t *trunc = makekey(mctx(), algs[0], nullptr, 80);
    dns_tsigkey_t *full = makekey(mctx(), algs[0]);
    Rendered q = sign(mctx(), trunc, false, nullptr, false);
    EXPECT_EQ(10u, tsigat(mctx(), q.wire).mac.size());
    Rendered fq = sign(mctx(), full, false, nullptr, false);
    Checked c = Verifier(mctx()).verify(fq.wire, full, nullptr, nullptr);
    ASSERT_EQ(OMU_R_SUCCESS, c.result);
    Rendered r = sign(mctx(), trunc, true, &c.tsigdata, false);
    // The response uses the longer of the key's own truncation and the request's MAC, 10 against
    // 16 bytes here, so a peer that signs in full gets a full MAC back and accepts it below.
    EXPECT_EQ(16u, tsigat(mctx(), r.wire).mac.size());
    EXPECT_EQ(OMU_R_SUCCESS, Verifier(mctx()).verify(r.wire, full, nullptr, &c.tsigdata).result);

    // A request MAC longer than 126 bytes cannot be chained.
    TsigAt t = tsigat(mctx(), fq.wire);
    // One byte over the limit. The message is parsed but not verified, since verification would
    // refuse a 127-byte MAC for its length before any response came into play.
    bytes longmac(127, 0x5a);
    bytes fake = withmac(fq.wire, t.start, longmac);
    Verifier v(mctx());
    ASSERT_EQ(OMU_R_SUCCESS, v.parse(fake));
    bytes longdata = tsigdata_of(v.msg);
    EXPECT_EQ(OMU_R_NOSPACE, sign(mctx(), full, true, &longdata, false).result);
    dns_tsigkey_detach(&full);
    dns_tsigkey_detach(&trunc);
}

TEST_F(Tsig, EmptyMacWithAnErrorIsAnErrorNeverAVerification) {
    dns_tsigkey_t *key = makekey(mctx(), algs[3]);
    Rendered q = sign(mctx(), key, false, nullptr, false);
    Checked c = Verifier(mctx()).verify(q.wire, key, nullptr, nullptr);
    // A BADSIG answer carries no MAC.
    Rendered r = sign(mctx(), key, true, &c.tsigdata, false, 0, dns_tsigerror_badsig);
    TsigAt t = tsigat(mctx(), r.wire);
    EXPECT_TRUE(t.mac.empty());
    Checked cr = Verifier(mctx()).verify(r.wire, key, nullptr, &c.tsigdata);
    // Accepting an empty MAC as proof would let anyone answer by setting an error, so the outcome
    // is a failure that tells the caller about the error and leaves verified false.
    EXPECT_EQ(DNS_R_TSIGERRORSET, cr.result);
    EXPECT_EQ(0, cr.status);
    EXPECT_FALSE(cr.verified);
    // Without an error an empty MAC is BADSIG.
    bytes empty = withmac(q.wire, tsigat(mctx(), q.wire).start, {});
    Checked ce = Verifier(mctx()).verify(empty, key, nullptr, nullptr);
    EXPECT_EQ(DNS_R_TSIGVERIFYFAILURE, ce.result);
    EXPECT_EQ(dns_tsigerror_badsig, ce.status);
    // Unsigned and unexpected.
    Rendered plain;
    {
        dns_message_t *msg = nullptr;
        ASSERT_EQ(OMU_R_SUCCESS, dns_message_create(mctx(), DNS_MESSAGE_INTENTRENDER, &msg));
        addquestion(msg, T_SOA);
        plain = render(msg);
        dns_message_destroy(&msg);
    }
    // A key set on the message means that a signature was expected, so an unsigned message is an
    // error here and not simply unverified.
    EXPECT_EQ(DNS_R_EXPECTEDTSIG, Verifier(mctx()).verify(plain.wire, key, nullptr, nullptr).result);
    dns_tsigkey_detach(&key);
}

TEST_F(Tsig, TcpStreamsChainEveryMessage) {
    dns_tsigkey_t *key = makekey(mctx(), algs[3]);
    Rendered q = sign(mctx(), key, false, nullptr, false);
    Checked cq = Verifier(mctx()).verify(q.wire, key, nullptr, nullptr);
    ASSERT_EQ(OMU_R_SUCCESS, cq.result);

    // The sender signs every message, each chained to the one before.
    std::vector<bytes> stream;
    // Starts at the request's TSIG and then moves to that of the message just signed, so that no
    // message can be left out or swapped without breaking the next MAC.
    bytes prev = cq.tsigdata;
    for (int i = 0; i < 3; i++) {
        unsigned char addr[4] = {192, 0, 2, static_cast<unsigned char>(i)};
        // The first message answers the request like any response; those after it are
        // continuations. The last octet of the address is i, so the messages differ in content
        // too.
        Rendered m = sign(mctx(), key, true, &prev, i > 0, 0, 0, addr);
        ASSERT_EQ(OMU_R_SUCCESS, m.result);
        stream.push_back(m.wire);
        Verifier v(mctx());
        ASSERT_EQ(OMU_R_SUCCESS, v.parse(m.wire));
        prev = tsigdata_of(v.msg);
    }
    // Reads a stream the way a transfer does, carrying the last TSIG seen and the running context
    // from one message to the next. It collects the results instead of stopping, so a test can
    // look at the one it has altered.
    auto receive = [&](const std::vector<bytes> &msgs, std::vector<omu_result_t> *results) {
        bytes last = cq.tsigdata;
        dst_context_t *ctx = nullptr;
        for (size_t i = 0; i < msgs.size(); i++) {
            Verifier v(mctx());
            Checked c = v.verify(msgs[i], key, nullptr, &last, i > 0, &ctx);
            results->push_back(c.result);
            EXPECT_EQ(i == 0, c.verified);  // never on the TCP path
            if (!c.tsigdata.empty()) last = c.tsigdata;
        }
        // A run can still be open after the last message, and its context then belongs to this
        // function.
        if (ctx != nullptr) dst_context_destroy(&ctx);
    };
    std::vector<omu_result_t> results;
    receive(stream, &results);
    EXPECT_EQ((std::vector<omu_result_t>{OMU_R_SUCCESS, OMU_R_SUCCESS, OMU_R_SUCCESS}), results);

    // A changed later message fails its own check.
    std::vector<bytes> bad = stream;
    bad[2][size_t(tsigat(mctx(), bad[2]).start) - 1] ^= 1;  // the answer's address
    results.clear();
    receive(bad, &results);
    EXPECT_EQ(DNS_R_TSIGVERIFYFAILURE, results[2]);

    // A 1-byte MAC on a later message is refused, as in a single message:
    // it would otherwise pass one time in 256.
    for (uint8_t guess : {uint8_t(0), uint8_t(0x5a), uint8_t(0xff)}) {
        std::vector<bytes> onebyte = stream;
        onebyte[1] = withmac(stream[1], tsigat(mctx(), stream[1]).start, {guess});
        results.clear();
        receive(onebyte, &results);
        // Three guesses give the same format error, which shows that the length is refused and the
        // byte itself is not compared.
        EXPECT_EQ(DNS_R_FORMERR, results[1]) << int(guess);
    }

    // A continuation must be a response with a key and a previous TSIG.
    Verifier v(mctx());
    EXPECT_EQ(DNS_R_UNEXPECTEDTSIG, v.verify(stream[1], key, nullptr, nullptr, true).result);
    // The query has its QR flag clear, so it cannot be part of an answer even though its MAC is
    // good.
    EXPECT_EQ(DNS_R_EXPECTEDRESPONSE,
              Verifier(mctx()).verify(q.wire, key, nullptr, &cq.tsigdata, true).result);
    dns_tsigkey_detach(&key);
}

TEST_F(Tsig, TcpUnsignedMessagesRunIntoTheNextMac) {
    // The receiver's running context covers unsigned messages; a signed
    // message whose MAC did not cover them fails, so they cannot be dropped
    // or forged in between.
    dns_tsigkey_t *key = makekey(mctx(), algs[3]);
    Rendered q = sign(mctx(), key, false, nullptr, false);
    Checked cq = Verifier(mctx()).verify(q.wire, key, nullptr, nullptr);
    Rendered first = sign(mctx(), key, true, &cq.tsigdata, false);
    Verifier v0(mctx());
    ASSERT_EQ(OMU_R_SUCCESS, v0.parse(first.wire));
    bytes prev = tsigdata_of(v0.msg);
    // Chained straight to the first message, as a sender would do that had put nothing in between.
    // Its MAC therefore knows nothing of the unsigned message.
    Rendered last = sign(mctx(), key, true, &prev, true);
    Rendered unsigned_msg;
    {
        dns_message_t *msg = nullptr;
        ASSERT_EQ(OMU_R_SUCCESS, dns_message_create(mctx(), DNS_MESSAGE_INTENTRENDER, &msg));
        msg->flags = DNS_MESSAGEFLAG_QR;
        addquestion(msg, T_AXFR);
        unsigned_msg = render(msg);
        dns_message_destroy(&msg);
    }
    dst_context_t *ctx = nullptr;
    bytes lastsig = cq.tsigdata;
    EXPECT_EQ(OMU_R_SUCCESS,
              Verifier(mctx()).verify(first.wire, key, nullptr, &lastsig, false, &ctx).result);
    lastsig = prev;
    // An unsigned message is accepted within a run, but provisionally: its bytes go into the
    // context and are settled by the next MAC. It has no TSIG, so lastsig stays at the first
    // message's.
    Checked cu = Verifier(mctx()).verify(unsigned_msg.wire, key, nullptr, &lastsig, true, &ctx);
    EXPECT_EQ(OMU_R_SUCCESS, cu.result);
    EXPECT_NE(nullptr, ctx);  // the run goes on
    Checked cl = Verifier(mctx()).verify(last.wire, key, nullptr, &lastsig, true, &ctx);
    EXPECT_EQ(DNS_R_TSIGVERIFYFAILURE, cl.result);
    EXPECT_EQ(dns_tsigerror_badsig, cl.status);
    // A signed message ends the run even when it fails, so no context is left for the caller to
    // destroy.
    EXPECT_EQ(nullptr, ctx);
    dns_tsigkey_detach(&key);
}

// ---------------------------------------------------------------------------
// The C++ side of tests/system/test_tsig_dnspython.py. For each line of
// $TSIG_INTEROP_DIR/jobs.txt ("name op key=value ..."), it reads and
// writes files <name>.* in that directory.

std::map<std::string, std::string> fields(std::istringstream &in) {
    // Reads what is left of the line after the name and op. A token is split at its first equals
    // sign, one without any is skipped, and a repeated key keeps its last value.
    std::map<std::string, std::string> f;
    std::string tok;
    while (in >> tok) {
        size_t eq = tok.find('=');
        if (eq != std::string::npos) f[tok.substr(0, eq)] = tok.substr(eq + 1);
    }
    return f;
}

// A file that cannot be opened gives an empty vector, which then shows up as a parse failure in
// the caller.
bytes readfile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void writefile(const std::string &path, const bytes &b) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}
void writetext(const std::string &path, const std::string &s) {
    std::ofstream out(path);
    out << s;
}
bytes fromhex(const std::string &h) {
    bytes b;
    // Takes two digits at a time, so 0a1f gives the bytes 10 and 31. An odd digit at the end is
    // dropped, and text that does not start with a hex digit makes std::stoi throw.
    for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

TEST_F(Tsig, InteropDriver) {
    const char *dir = getenv("TSIG_INTEROP_DIR");
    // Without the peer's directory there is nothing to work on, so an ordinary run of the suite
    // skips this test.
    if (dir == nullptr) GTEST_SKIP() << "TSIG_INTEROP_DIR not set";
    std::ifstream jobs(std::string(dir) + "/jobs.txt");
    ASSERT_TRUE(jobs.good());
    std::string line;
    while (std::getline(jobs, line)) {
        std::istringstream in(line);
        std::string name, op;
        in >> name >> op;
        if (name.empty()) continue;
        // Adds the job line to every failure message below. An ASSERT that fails ends the whole
        // test, so later jobs are then not run.
        SCOPED_TRACE(line);
        auto f = fields(in);
        std::string base = std::string(dir) + "/" + name;
        // Set for each job, with 0 when the job names no time, so the clock of one job does not
        // carry over to the next.
        dns__tsig_setnow(f.count("now") ? omu_stdtime_t(std::stoul(f["now"])) : 0);
        Name algname(f["alg"].c_str());
        Name keyname(f.count("key") ? f["key"].c_str() : "key.example.");
        bytes secret = fromhex(f["secret"]);
        uint16_t bits = f.count("bits") ? uint16_t(std::stoi(f["bits"])) : 0;
        dns_tsigkey_t *key = nullptr;
        ASSERT_EQ(OMU_R_SUCCESS,
                  dns_tsigkey_create(&keyname, &algname, secret.data(), int(secret.size()),
                                     OMU_FALSE, nullptr, 0, 0, mctx(), nullptr, &key));
        if (bits != 0) dst_key_setbits(key->key, bits);
        dns_tsig_keyring_t *keys = nullptr;
        ASSERT_EQ(OMU_R_SUCCESS, dns_tsigkeyring_create(mctx(), &keys));
        // The key goes into the ring unless the job says inring=0, which is how a job gets the
        // unknown-key outcome. The ring takes its own reference to the same object, so the bits
        // set above apply to lookups as well.
        if (f["inring"] != "0") {
            ASSERT_EQ(OMU_R_SUCCESS, dns_tsigkeyring_add(keys, &key->name, key));
        }
        // One line per check: the result as text, a space and the TSIG status as a number.
        auto outcome = [](const Checked &c) {
            return std::string(dns_result_totext(c.result)) + " " + std::to_string(c.status) + "\n";
        };

        if (op == "verify-query") {
            // A query from the peer, checked against the ring, and our reply.
            Verifier v(mctx());
            Checked c = v.verify(readfile(base + ".wire"), nullptr, keys, nullptr);
            writetext(base + ".result", outcome(c));
            // A malformed TSIG gets no reply, and without a key on the message there is nothing to
            // sign one with. An unknown key still gets a reply, since verification leaves a
            // secretless key in place.
            if (c.result != DNS_R_FORMERR && v.msg->tsigkey != nullptr) {
                ASSERT_EQ(OMU_R_SUCCESS, dns_message_reply(v.msg, OMU_TRUE));
                Rendered r = render(v.msg);
                ASSERT_EQ(OMU_R_SUCCESS, r.result);
                writefile(base + ".reply", r.wire);
            }
        } else if (op == "sign-query") {
            Rendered q = sign(mctx(), key, false, nullptr, false);
            ASSERT_EQ(OMU_R_SUCCESS, q.result);
            writefile(base + ".wire", q.wire);
        } else if (op == "verify-response") {
            Verifier vq(mctx());
            // The field q names the job whose .wire file holds the request. Its TSIG data is read
            // back from there, because the response's MAC is chained to it. Parsing is enough, as
            // the request is our own.
            ASSERT_EQ(OMU_R_SUCCESS, vq.parse(readfile(std::string(dir) + "/" + f["q"] + ".wire")));
            bytes qt = tsigdata_of(vq.msg);
            Checked c = Verifier(mctx()).verify(readfile(base + ".wire"), key, nullptr, &qt);
            writetext(base + ".result", outcome(c));
        } else if (op == "sign-stream") {
            // Check the peer's transfer request, then answer it with n
            // messages, each signed and chained to the one before.
            Verifier vq(mctx());
            // The request has to verify before it is answered; its TSIG data is the start of the
            // chain that the first message continues.
            Checked cq = vq.verify(readfile(base + ".wire"), nullptr, keys, nullptr);
            ASSERT_EQ(OMU_R_SUCCESS, cq.result);
            bytes prev = cq.tsigdata;
            int n = std::stoi(f["n"]);
            for (int i = 0; i < n; i++) {
                unsigned char addr[4] = {192, 0, 2, static_cast<unsigned char>(i)};
                Rendered m = sign(mctx(), key, true, &prev, i > 0, 0, 0, addr);
                ASSERT_EQ(OMU_R_SUCCESS, m.result);
                writefile(base + "." + std::to_string(i) + ".out", m.wire);
                Verifier v(mctx());
                ASSERT_EQ(OMU_R_SUCCESS, v.parse(m.wire));
                // The data is taken from the rendered bytes, so the next MAC chains to exactly
                // what the peer will read from the file.
                prev = tsigdata_of(v.msg);
            }
        } else if (op == "verify-stream") {
            // The peer's answer to our request, as a zone transfer reads it.
            Verifier vq(mctx());
            ASSERT_EQ(OMU_R_SUCCESS, vq.parse(readfile(std::string(dir) + "/" + f["q"] + ".wire")));
            bytes last = tsigdata_of(vq.msg);
            dst_context_t *ctx = nullptr;
            std::string out;
            int n = std::stoi(f["n"]);
            for (int i = 0; i < n; i++) {
                Checked c = Verifier(mctx()).verify(
                    readfile(base + "." + std::to_string(i) + ".wire"), key, nullptr, &last, i > 0,
                    &ctx);
                // The outcome is noted before the loop may stop, so the result file has one line
                // for each message read and ends with the failing one.
                out += outcome(c);
                if (c.result != OMU_R_SUCCESS) break;
                // Unsigned messages between signed ones bring no TSIG data, so the chain stays at
                // the last signed message while ctx gathers their bytes.
                if (!c.tsigdata.empty()) last = c.tsigdata;
            }
            // A context remains here when the run is still open after the last message read, for
            // example because that message was unsigned.
            if (ctx != nullptr) dst_context_destroy(&ctx);
            writetext(base + ".result", out);
        } else {
            ADD_FAILURE() << "unknown op " << op;
        }
        // The ring drops its reference first and the detach then gives up the driver's own, so
        // nothing of this job is left when the next one starts.
        dns_tsigkeyring_destroy(&keys);
        dns_tsigkey_detach(&key);
    }
}

}  // namespace
