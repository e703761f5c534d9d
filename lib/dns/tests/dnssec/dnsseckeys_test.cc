// Signing-key lists: timing hints, the key-directory scan and its refusal of
// directories and files others can change, lists from a DNSKEY set, and the
// merge of a scan into a zone's list as a DNSKEY difference.
#include <dns/diff.h>
#include <dns/dnsseckeys.h>
#include <dns/log.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dst/dst.h>
#include <gtest/gtest.h>
#include <omu/base64.h>
#include <omu/buffer.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logfile_testutil.h"
#include "namestore_testutil.h"

namespace {

// Algorithm number 8, which is why the key file names in these tests carry +008+ and the log and
// report texts say RSASHA256.
constexpr unsigned int ALG = DST_ALG_RSASHA256;
// Flag words of a DNSKEY record. 256 is the zone key bit, and 257 adds the low bit that marks a
// key-signing key. On the wire they are the bytes 1, 0 and 1, 1, which is what the code that
// patches the first two bytes of a record relies on.
constexpr unsigned int ZSK = 256, KSKFLAGS = 257;

// Global because the merge calls back through a plain function pointer, so report() has no fixture
// to write to. SetUp empties it, or the counts checked by a test would include messages from the
// test before.
std::vector<std::string> reports;

// Callback handed to dns_dnssec_updatekeys. It stores the formatted text of a message as one
// element, cut at 1023 characters, so tests can compare whole messages and their order.
void report(const char *format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    reports.emplace_back(buf);
}

// Raw record data, compared byte for byte in the tests. As the flags are part of it, the plain and
// the revoked form of one key are two different values.
typedef std::vector<unsigned char> bytes;

// Fixture for the list tests. A test takes keys from newkey(), sets their times, writes them to a
// private directory and scans or merges. The library, the log and a pool of generated keys live as
// long as the suite; the directory, the difference, the three lists and the copied keys belong to
// a single test. TearDown releases those and then compares memory use, so an entry that is neither
// on one of the three lists nor destroyed by the test shows up as a leak.
class KeyListTest : public testing::Test {
   protected:
    // The pool gets a memory context of its own because its keys outlive the test that generated
    // them. Were they allocated from mctx_, the first test to need a new key would fail the memory
    // comparison in TearDown.
    static void SetUpTestSuite() {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx_), OMU_R_SUCCESS);
        ASSERT_EQ(omu_mem_create(0, 0, &poolmctx_), OMU_R_SUCCESS);
        ASSERT_EQ(dst_lib_init(mctx_, nullptr, 0), OMU_R_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(log_.open(
            mctx_, OMU_LOG_INFO, OMU_LOG_PRINTCATEGORY | OMU_LOG_PRINTMODULE | OMU_LOG_PRINTLEVEL));
        dns_log_setcontext(log_.lctx);
    }
    // Undoes the setup from the top down: keys go while the crypto library is still up, the DNS
    // library lets go of the log context before the log is closed, and the memory contexts go last
    // because the rest was allocated from them.
    static void TearDownTestSuite() {
        for (dst_key_t *&k : pool_) dst_key_free(&k);
        pool_.clear();
        dns_log_setcontext(nullptr);
        log_.close();
        dst_lib_destroy();
        omu_mem_destroy(&poolmctx_);
        omu_mem_destroy(&mctx_);
    }

    void SetUp() override {
        // mkdtemp fills in the X characters in place, so this has to be a writable array. It
        // creates the directory with mode 0700 and owned by the running user, which the scan
        // insists on; a test of a refusal loosens it from there.
        char tmpl[] = "/tmp/keylistXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The baseline for the leak check, taken before the test allocates keys, entries or
        // difference tuples. Moving it after such an allocation would make a correct test fail.
        inuse_ = omu_mem_inuse(mctx_);
        reports.clear();
        dns_diff_init(mctx_, &diff_);
        OMU_LIST_INIT(keys_);
        OMU_LIST_INIT(newkeys_);
        OMU_LIST_INIT(removed_);
        mark();
    }
    void TearDown() override {
        // The difference, the lists and the loose keys must all be released before memory use is
        // compared with the baseline. A key sits either in a list entry or in the keys vector; one
        // in both would be freed twice here.
        dns_diff_clear(&diff_);
        for (dns_dnsseckeylist_t *l : {&keys_, &newkeys_, &removed_}) clear(l);
        for (dst_key_t *&k : keys) dst_key_free(&k);
        keys.clear();
        EXPECT_EQ(omu_mem_inuse(mctx_), inuse_) << "every entry and key returned";
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    // Destroys the entries of a list. The entry is unlinked first because destroying it frees the
    // link fields too, and restarting from the head avoids reading a next pointer out of freed
    // memory. The list ends up empty and can be used again.
    static void clear(dns_dnsseckeylist_t *l) {
        dns_dnsseckey_t *k;
        while ((k = OMU_LIST_HEAD(*l)) != nullptr) {
            OMU_LIST_UNLINK(*l, k, link);
            dns_dnsseckey_destroy(mctx_, &k);
        }
    }

    dns_name_t *name(const char *text) { return names_.name(text); }

    // RSA generation is slow under the sanitizers: keys of a suite come
    // from a pool, copied under the owner a test wants through their files.
    // A key's files are named by its tag, so no two keys of the pool may
    // share one under any flags a test gives them: a fresh key that would
    // is made again (a pool of five has such a pair in about one run of
    // 500).
    dst_key_t *newkey(const char *owner, unsigned int flags = ZSK) {
        // Hands out pool keys by position: the third call in a test gets the third pool key,
        // whatever the test. Two calls in one test therefore give different key material, and the
        // pool grows just to the largest number of keys one test asks for. The pool key itself is
        // not given out; the caller gets a copy that the fixture frees.
        dst_key_t *src = nullptr;
        if (next_ < pool_.size()) {
            src = pool_[next_];
        } else {
            for (int attempt = 0; attempt < 16; attempt++) {
                // Frees the candidate that the previous round turned down. In the first round
                // there is none.
                if (src != nullptr) dst_key_free(&src);
                EXPECT_EQ(dst_key_generate(name("pool."), ALG, 1024, 0, ZSK, 3, 1, poolmctx_, &src),
                          OMU_R_SUCCESS);
                // The check has to come before the key joins the pool, since a pool member would
                // match its own tags.
                if (src == nullptr || !sharesatag(src)) break;
            }
            pool_.push_back(src);
        }
        next_++;
        dst_key_t *k = rename(src, owner, flags);
        // The pool compares four tags per key, those for the flags tags() tries. A test asking for
        // other flags could get a tag that was not compared and so overwrite another key's files;
        // this check reports that at the call. The owner name plays no part, because a tag is
        // computed from the record data alone.
        std::vector<dns_keytag_t> known = tags(src);
        EXPECT_NE(std::find(known.begin(), known.end(), dst_key_id(k)), known.end())
            << "a tag the pool does not keep apart";
        return k;
    }

    // The tags key has as a ZSK or a KSK, revoked or not.
    static std::vector<dns_keytag_t> tags(dst_key_t *key) {
        // The record is written out once and just its two flag bytes are patched for the four
        // variants, so the key handed in is not changed.
        unsigned char wire[2048];
        omu_buffer_t b;
        omu_buffer_init(&b, wire, sizeof(wire));
        EXPECT_EQ(dst_key_todns(key, &b), OMU_R_SUCCESS);
        std::vector<dns_keytag_t> out;
        for (unsigned int f :
             {ZSK, KSKFLAGS, ZSK | DST_KEYFLAG_REVOKE, KSKFLAGS | DST_KEYFLAG_REVOKE}) {
            // The second byte enters the tag sum with its plain value. A key with tag 1000 as a
            // ZSK thus has 1001 as a KSK, 1128 as a revoked ZSK and 1129 as a revoked KSK, unless
            // the 16-bit sum carries over. Keys whose tags differ can therefore still meet once
            // one of them is revoked.
            wire[0] = static_cast<unsigned char>(f >> 8);
            wire[1] = static_cast<unsigned char>(f);
            omu_region_t r;
            omu_buffer_usedregion(&b, &r);
            out.push_back(dst_region_computeid(&r, ALG));
        }
        return out;
    }
    static bool sharesatag(dst_key_t *fresh) {
        // Compares all four tags of the new key with all four of the pool keys, since one test may
        // revoke one key and use another as a KSK.
        std::vector<dns_keytag_t> mine = tags(fresh);
        for (dst_key_t *k : pool_)
            for (dns_keytag_t t : tags(k))
                if (std::find(mine.begin(), mine.end(), t) != mine.end()) return true;
        return false;
    }

    // A copy of src's key material owned by `owner` with `flags`, through
    // a private-key file of the copy's name.
    dst_key_t *rename(dst_key_t *src, const char *owner, unsigned int flags) {
        // Goes through the wire form because owner and flags are fixed when the copy is made from
        // DNS data: the flag bytes are patched, the owner is given to dst_key_fromdns, and the
        // result is a public key in mctx_. The private half has to be added separately.
        unsigned char wire[2048];
        omu_buffer_t b;
        omu_buffer_init(&b, wire, sizeof(wire));
        EXPECT_EQ(dst_key_todns(src, &b), OMU_R_SUCCESS);
        wire[0] = static_cast<unsigned char>(flags >> 8);
        wire[1] = static_cast<unsigned char>(flags);
        dst_key_t *pub = nullptr;
        EXPECT_EQ(dst_key_fromdns(name(owner), 1, &b, mctx_, &pub), OMU_R_SUCCESS);

        // The private part: src's private file text read into the copy.
        std::string scratch = dir_ + "/.pool";
        // The scratch directory lies inside the test's own, but its name does not start with K and
        // it is removed before returning, so a scan of the test directory does not meet the source
        // key's files.
        mkdir(scratch.c_str(), 0700);
        EXPECT_EQ(dst_key_tofile(src, DST_TYPE_PRIVATE | DST_TYPE_PUBLIC, scratch.c_str()),
                  OMU_R_SUCCESS);
        char fn[1024];
        omu_buffer_t fb;
        omu_buffer_init(&fb, fn, sizeof(fn));
        EXPECT_EQ(dst_key_buildfilename(src, DST_TYPE_PRIVATE, scratch.c_str(), &fb),
                  OMU_R_SUCCESS);
        std::string text = slurp(fn);
        omu_buffer_t tb;
        omu_buffer_init(&tb, text.data(), text.size());
        // Marks the whole text as filled in. A freshly initialised buffer counts as empty, and the
        // parser would find nothing to read.
        omu_buffer_add(&tb, text.size());
        EXPECT_EQ(dst_key_privatefrombuffer(pub, &tb), OMU_R_SUCCESS);
        std::string cmd = "rm -rf '" + scratch + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
        // The fixture owns the copy from here on, and the returned pointer is borrowed. A caller
        // that passes the key to a list entry must take it off this vector, where it is the last
        // element.
        keys.push_back(pub);
        return pub;
    }

    // Returns the file's content, or an empty string if the file cannot be opened.
    static std::string slurp(const std::string &path) {
        std::string s;
        FILE *f = fopen(path.c_str(), "r");
        if (f == nullptr) return s;
        int c;
        while ((c = fgetc(f)) != EOF) s += char(c);
        fclose(f);
        return s;
    }

    // Times relative to now, which is returned; nullopt leaves the entry
    // unset.
    typedef std::optional<long> rel;
    // All five times are written on each call, the absent ones by unsetting them. A test that
    // reuses one key for many cases depends on this: without it, a deletion time from one case
    // would still be in force in the next.
    omu_stdtime_t settimes(dst_key_t *k, rel publish, rel activate, rel revoke, rel inactive,
                           rel del) {
        omu_stdtime_t now;
        omu_stdtime_get(&now);
        const std::pair<int, rel> all[] = {{DST_TIME_PUBLISH, publish},
                                           {DST_TIME_ACTIVATE, activate},
                                           {DST_TIME_REVOKE, revoke},
                                           {DST_TIME_INACTIVE, inactive},
                                           {DST_TIME_DELETE, del}};
        for (const auto &[type, when] : all) {
            // Asks whether a value is present, not whether it is nonzero. An offset of 0 is a real
            // time meaning now, and one of the timing rows uses it.
            if (when)
                dst_key_settime(k, type, static_cast<omu_stdtime_t>(now + *when));
            else
                dst_key_unsettime(k, type);
        }
        return now;
    }

    // Stores both files of a pair, since the scan wants the public file beside the private one.
    // The file name is built from the key's current tag, so changing the flags between write() and
    // file() makes file() point to another name.
    void write(dst_key_t *k, const std::string &dir = "") {
        const std::string &d = dir.empty() ? dir_ : dir;
        ASSERT_EQ(dst_key_tofile(k, DST_TYPE_PRIVATE | DST_TYPE_PUBLIC, d.c_str()), OMU_R_SUCCESS);
    }

    std::string file(const dst_key_t *k, int type) {
        char fn[1024];
        omu_buffer_t fb;
        omu_buffer_init(&fb, fn, sizeof(fn));
        EXPECT_EQ(dst_key_buildfilename(k, type, dir_.c_str(), &fb), OMU_R_SUCCESS);
        return fn;
    }

    // Looks for the keys of a zone in the test's directory unless another is given. Entries are
    // appended to the list, and the caller owns them, so a list local to a test has to be cleared
    // there.
    omu_result_t scan(const char *origin, dns_dnsseckeylist_t *into, const char *dir = nullptr) {
        return dns_dnssec_findmatchingkeys(name(origin), dir != nullptr ? dir : dir_.c_str(), mctx_,
                                           into);
    }

    static size_t count(const dns_dnsseckeylist_t &l) {
        size_t n = 0;
        for (dns_dnsseckey_t *k = OMU_LIST_HEAD(l); k != nullptr; k = OMU_LIST_NEXT(k, link)) n++;
        return n;
    }

    // An entry for k (a copy of it, so the test's handle stays usable).
    dns_dnsseckey_t *entry(dst_key_t *k, dns_keysource_t source, dns_dnsseckeylist_t *l) {
        // The copy is taken now, with the owner and flags k has at this moment. Times or flags set
        // on k afterwards do not reach the entry, which lets a test hold an old state in the
        // zone's list and write a newer one to disk.
        dst_key_t *copy = rename(k, namestr(k).c_str(), dst_key_flags(k));
        keys.pop_back();  // the entry owns the copy
        dns_dnsseckey_t *e = nullptr;
        EXPECT_EQ(dns_dnsseckey_create(mctx_, &copy, &e), OMU_R_SUCCESS);
        // Creating the entry takes over the key and clears the caller's pointer, so the key is not
        // freed from here as well.
        EXPECT_EQ(copy, nullptr);
        e->source = source;
        OMU_LIST_APPEND(*l, e, link);
        return e;
    }

    static std::string namestr(const dst_key_t *k) {
        char buf[DNS_NAME_FORMATSIZE + 1];
        omu_buffer_t b;
        // One byte is held back for the terminator, which is added by hand because the name is
        // written as counted text.
        omu_buffer_init(&b, buf, sizeof(buf) - 1);
        EXPECT_EQ(dns_name_totext(dst_key_name(k), OMU_FALSE, &b), OMU_R_SUCCESS);
        buf[b.used] = '\0';
        return buf;
    }

    // The record data of a key as the difference would carry it. Tests compare keys through it
    // when the flags matter, since two forms of one key differ here but can compare equal by key
    // material.
    static bytes dnskey(const dst_key_t *k) {
        bytes out(2048);
        omu_buffer_t b;
        omu_buffer_init(&b, out.data(), out.size());
        EXPECT_EQ(dst_key_todns(k, &b), OMU_R_SUCCESS);
        out.resize(b.used);
        return out;
    }

    // The difference as (op, DNSKEY data) pairs, checking owner, type and
    // TTL on the way.
    std::vector<std::pair<dns_diffop_t, bytes>> tuples(const dns_name_t *owner, dns_ttl_t ttl) {
        // The pairs keep the order of the difference, which some merge tests check. The data is
        // copied, so the result stays valid when the difference is cleared.
        std::vector<std::pair<dns_diffop_t, bytes>> out;
        for (dns_difftuple_t *t = OMU_LIST_HEAD(diff_.tuples); t != nullptr;
             t = OMU_LIST_NEXT(t, link)) {
            EXPECT_TRUE(dns_name_equal(&t->name, owner));
            EXPECT_EQ(t->ttl, ttl);
            EXPECT_EQ(t->rdata.type, dns_rdatatype_dnskey);
            out.emplace_back(t->op, bytes(t->rdata.data, t->rdata.data + t->rdata.length));
        }
        return out;
    }

    // Returns the log text written since the last mark(). A test that provokes several warnings in
    // turn marks before each scan, so that an earlier warning cannot satisfy a later check.
    std::string logged() { return log_.since(start_); }
    void mark() { start_ = log_.end(); }

    static inline omu_mem_t *mctx_ = nullptr;
    static inline LogFile log_;
    static inline std::vector<dst_key_t *> pool_;
    static inline omu_mem_t *poolmctx_ = nullptr;  // the pool's, outside the leak check
    // Position in the pool. The test framework builds a new fixture object per test, so it starts
    // at 0 again while the static pool keeps its keys.
    size_t next_ = 0;
    std::string dir_;
    // Bytes in use in mctx_ when the test began; TearDown expects the same number.
    size_t inuse_ = 0;
    long start_ = 0;
    NameStore names_;
    std::vector<dst_key_t *> keys;  // freed after each test
    dns_diff_t diff_;
    // The three lists of a merge: the zone's keys, the keys just scanned, and the keys the merge
    // took out.
    dns_dnsseckeylist_t keys_, newkeys_, removed_;
};

// ---- Entries ----

TEST_F(KeyListTest, CreateTakesTheKeyAndReadsItsFlagsAndFormat) {
    dst_key_t *k = newkey("example.", KSKFLAGS);
    // Private file format 1.2 is what makes an entry legacy; the second half of the test uses 1.3
    // and expects the opposite. Format 1.3 files can carry timing data, which the managed keys
    // need.
    dst_key_setprivateformat(k, 1, 2);
    // Kept for the identity check below, as creating the entry clears k. The entry must hold this
    // very key and not a copy of it.
    dst_key_t *mine = k;
    // The entry will own the key, so the fixture must forget it. Otherwise both destroying the
    // entry and TearDown would free it.
    keys.pop_back();
    dns_dnsseckey_t *e = nullptr;
    ASSERT_EQ(dns_dnsseckey_create(mctx_, &k, &e), OMU_R_SUCCESS);
    EXPECT_EQ(k, nullptr);
    EXPECT_EQ(e->key, mine);
    EXPECT_TRUE(e->ksk);
    EXPECT_TRUE(e->legacy);
    EXPECT_FALSE(e->hint_publish || e->force_publish || e->hint_sign || e->force_sign ||
                 e->hint_remove || e->is_active || e->first_sign);
    EXPECT_EQ(e->prepublish, 0u);
    EXPECT_EQ(e->source, dns_keysource_unknown);
    EXPECT_EQ(e->index, 0u);
    dns_dnsseckey_destroy(mctx_, &e);
    EXPECT_EQ(e, nullptr);

    k = newkey("example.", ZSK);
    keys.pop_back();
    dst_key_setprivateformat(k, 1, 3);
    ASSERT_EQ(dns_dnsseckey_create(mctx_, &k, &e), OMU_R_SUCCESS);
    EXPECT_FALSE(e->ksk);
    EXPECT_FALSE(e->legacy);
    dns_dnsseckey_destroy(mctx_, &e);
}

// ---- Timing hints (seen through the directory scan) ----

TEST_F(KeyListTest, HintsFollowTheTimingMetadata) {
    // One case: the five offsets from now, followed by the hints, the lead time and the revocation
    // state that the scan must derive from them.
    struct row {
        const char *what;
        rel publish, activate, revoke, inactive, del;
        bool hpub, hsign, hremove;
        long prepublish;  // -1: not checked exactly (0 expected)
        bool revoked;
    };
    const rel none = std::nullopt;
    // Some rows show precedence. Publish -100 with activate 30 is published, not signing, with a
    // lead of 30. Activate 600 alone is published at once, since the key must be visible before it
    // signs. Reaching the inactive time drops signing but keeps publishing, yet a revoked key goes
    // on signing even when inactive. A reached deletion time clears both hints and sets removal,
    // although a reached revocation still marks the key. Without publication, a reached revocation
    // time changes nothing.
    const row rows[] = {
        {"no times", none, none, none, none, none, false, false, false, 0, false},
        {"publish future", 100, none, none, none, none, false, false, false, 0, false},
        {"publish past", -100, none, none, none, none, true, false, false, 0, false},
        {"publish past, activate future", -100, 30, none, none, none, true, false, false, 30,
         false},
        {"both future", 50, 100, none, none, none, false, false, false, 0, false},
        {"activate future only: published at once", none, 600, none, none, none, true, false, false,
         600, false},
        {"activate past only", none, -10, none, none, none, true, true, false, 0, false},
        {"active", -100, -10, none, none, none, true, true, false, 0, false},
        {"inactive reached", -100, -50, none, -10, none, true, false, false, 0, false},
        {"inactive future", -100, -50, none, 100, none, true, true, false, 0, false},
        {"revoke reached", -100, -50, -10, none, none, true, true, false, 0, true},
        {"revoke reached after inactive", -100, -50, -10, -20, none, true, true, false, 0, true},
        {"revoke future", -100, -50, 100, none, none, true, true, false, 0, false},
        {"revoke reached, never published", 100, none, -10, none, none, false, false, false, 0,
         false},
        {"delete reached", -100, -50, none, -20, -10, false, false, true, 0, false},
        {"delete reached beats revoke", -100, -50, -30, none, -10, false, false, true, 0, true},
        {"delete future", -100, -50, none, -20, 100, true, false, false, 0, false},
        {"publish now exactly", 0, none, none, none, none, true, false, false, 0, false},
    };
    dst_key_t *k = newkey("example.");
    const uint32_t flags = dst_key_flags(k);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Each row starts from the same flags, so the tag noted next is that of the unrevoked key
        // and names the files written for the row.
        ASSERT_EQ(dst_key_setflags(k, flags), OMU_R_SUCCESS);
        dns_keytag_t tag = dst_key_id(k);
        const omu_stdtime_t set = settimes(k, r.publish, r.activate, r.revoke, r.inactive, r.del);
        write(k);
        dns_dnsseckeylist_t l;
        OMU_LIST_INIT(l);
        ASSERT_EQ(scan("example.", &l), OMU_R_SUCCESS);
        // Read after the scan returns. Together with the time settimes() returned, it brackets the
        // moment the scan took as now.
        omu_stdtime_t scanned;
        omu_stdtime_get(&scanned);
        ASSERT_EQ(count(l), 1u);
        dns_dnsseckey_t *e = OMU_LIST_HEAD(l);
        EXPECT_EQ(e->source, dns_keysource_repository);
        EXPECT_FALSE(e->legacy);
        EXPECT_EQ(bool(e->hint_publish), r.hpub);
        EXPECT_EQ(bool(e->hint_sign), r.hsign);
        EXPECT_EQ(bool(e->hint_remove), r.hremove);
        EXPECT_FALSE(e->force_publish || e->force_sign || e->first_sign || e->is_active);
        // Rows expecting 0 are compared exactly, since elapsed time cannot change a lead that is
        // absent. The others need a range.
        if (r.prepublish == 0) {
            EXPECT_EQ(e->prepublish, 0u);
        } else {
            // The activation less the scan's now, which lies between the
            // times were set and the scan returned: writing the key files
            // syncs them to disk, which can take seconds on a busy machine.
            const omu_stdtime_t elapsed = scanned - set;
            // With an expected lead of 30 and 2 seconds elapsed, 28 to 30 are accepted: more than
            // 30 would mean a scan before the times were set, less than 28 a scan after it had
            // returned. The check adds the elapsed time instead of subtracting it so that the
            // unsigned values cannot wrap below zero.
            EXPECT_TRUE(e->prepublish <= unsigned(r.prepublish) &&
                        e->prepublish + elapsed >= unsigned(r.prepublish))
                << e->prepublish << " after " << elapsed << " s";
        }
        bool revoked = (dst_key_flags(e->key) & DST_KEYFLAG_REVOKE) != 0;
        EXPECT_EQ(revoked, r.revoked);
        // The scan sets the REVOKE flag on the key it loaded, not on the test's handle. The two
        // tags therefore differ, while k can still be used to find the files.
        if (r.revoked) {
            EXPECT_NE(dst_key_id(e->key), tag) << "the REVOKE flag changes the tag";
        } else {
            EXPECT_EQ(dst_key_id(e->key), tag);
        }
        clear(&l);
        // The next row counts the entries of the whole directory, so this row's pair has to go.
        // The names come from k, whose flags the scan did not touch.
        ASSERT_EQ(unlink(file(k, DST_TYPE_PRIVATE).c_str()), 0);
        ASSERT_EQ(unlink(file(k, DST_TYPE_PUBLIC).c_str()), 0);
    }
}

TEST_F(KeyListTest, LegacyKeysAreNotManagedByTheScan) {
    dst_key_t *legacy = newkey("example.");
    // An older format carries no timing data, so the scan has nothing to derive hints from and
    // leaves the key out. With no other key around, the result is the same as for an empty
    // directory.
    dst_key_setprivateformat(legacy, 1, 2);
    write(legacy);
    dns_dnsseckeylist_t l;
    OMU_LIST_INIT(l);
    EXPECT_EQ(scan("example.", &l), OMU_R_NOTFOUND);
    EXPECT_TRUE(OMU_LIST_EMPTY(l));

    // Beside a managed key, only the managed key is listed.
    dst_key_t *managed = newkey("example.");
    settimes(managed, -10, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    write(managed);
    ASSERT_EQ(scan("example.", &l), OMU_R_SUCCESS);
    ASSERT_EQ(count(l), 1u);
    EXPECT_EQ(dst_key_id(OMU_LIST_HEAD(l)->key), dst_key_id(managed));
    clear(&l);
}

// ---- The directory scan: which files ----

TEST_F(KeyListTest, ScanMatchesTheZonesFileNameForm) {
    // Names whose file-name form escapes bytes: a space, a slash, a
    // percent sign, upper case.
    const char *zones[] = {"a\\032b.example.", "a\\/b.example.", "100\\%.example.",
                           "MiXeD.Example."};
    // All pairs are written before the first scan, so each scan has to pick one zone's files out
    // of a directory shared by five.
    std::vector<dst_key_t *> written;
    for (const char *z : zones) {
        dst_key_t *k = newkey(z);
        settimes(k, -10, -5, std::nullopt, std::nullopt, std::nullopt);
        write(k);
        written.push_back(k);
    }
    // A zone sharing a prefix, and a file of the zone without a key suffix
    // do not count.
    dst_key_t *other = newkey("a\\032b.example.com.");
    settimes(other, -10, -5, std::nullopt, std::nullopt, std::nullopt);
    write(other);

    for (size_t i = 0; i < written.size(); i++) {
        SCOPED_TRACE(zones[i]);
        dns_dnsseckeylist_t l;
        OMU_LIST_INIT(l);
        ASSERT_EQ(scan(zones[i], &l), OMU_R_SUCCESS);
        ASSERT_EQ(count(l), 1u);
        EXPECT_EQ(dst_key_id(OMU_LIST_HEAD(l)->key), dst_key_id(written[i]));
        // The owner is read from the key itself, which shows that the escaped file name and the
        // stored name lead to the same zone.
        EXPECT_TRUE(dns_name_equal(dst_key_name(OMU_LIST_HEAD(l)->key), name(zones[i])));
        EXPECT_TRUE(OMU_LIST_HEAD(l)->hint_sign);
        clear(&l);
    }
    // Files of other zones are passed over silently. A warning for each of them would flood the
    // log of a directory shared by many zones.
    EXPECT_EQ(logged(), "");
}

TEST_F(KeyListTest, ScanComparesCaseInsensitivelyAndNeedsThePlusAfterTheName) {
    dst_key_t *k = newkey("example.");
    settimes(k, -10, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    write(k);
    dst_key_t *longer = newkey("example.com.");
    settimes(longer, -10, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    write(longer);
    // The zone's files renamed in upper case still match.
    for (int type : {DST_TYPE_PRIVATE, DST_TYPE_PUBLIC}) {
        std::string from = file(k, type);
        std::string to = from;
        // The searched text is 10 characters long and so is its replacement, which leaves the
        // algorithm, tag and suffix as they were. The leading slash anchors the match at the file
        // name, not somewhere in the directory path.
        size_t at = to.rfind("/Kexample.");
        ASSERT_NE(at, std::string::npos);
        to.replace(at, 10, "/KEXAMPLE.");
        // The leading colons select the C library's function; without them the fixture's own
        // rename(), which copies keys, would be found first.
        ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0);
    }
    // Stray files: no suffix, another suffix, no K.
    for (const char *stray : {"Kexample.+008+00001", "Kexample.+008+00002.bak", "example.+008"})
        ASSERT_EQ(system(("touch '" + dir_ + "/" + stray + "'").c_str()), 0);

    // What separates the two zones in the file names is the plus sign after the name:
    // Kexample.+008 belongs to example., while Kexample.com.+008 merely starts alike. Tag
    // comparison below tells which key was listed.
    dns_dnsseckeylist_t l;
    OMU_LIST_INIT(l);
    ASSERT_EQ(scan("example.", &l), OMU_R_SUCCESS);
    ASSERT_EQ(count(l), 1u);
    EXPECT_EQ(dst_key_id(OMU_LIST_HEAD(l)->key), dst_key_id(k));
    clear(&l);
    // The other direction: the question is in upper case and the files are in lower case.
    ASSERT_EQ(scan("EXAMPLE.COM.", &l), OMU_R_SUCCESS);
    ASSERT_EQ(count(l), 1u);
    EXPECT_EQ(dst_key_id(OMU_LIST_HEAD(l)->key), dst_key_id(longer));
    clear(&l);
    EXPECT_EQ(logged(), "");
}

TEST_F(KeyListTest, ScanSkipsUnreadableFilesAndKeysOfAnotherOwner) {
    // Garbage under the zone's name is logged and passed over.
    std::string junk = dir_ + "/Kexample.+008+00007.private";
    // The mode is set explicitly because a loose umask could leave the file writable by the group.
    // The scan would then skip it for its mode, and the reading error expected here would not be
    // reached.
    ASSERT_EQ(system(("echo junk > '" + junk + "'; chmod 600 '" + junk + "'").c_str()), 0);
    dns_dnsseckeylist_t l;
    OMU_LIST_INIT(l);
    EXPECT_EQ(scan("example.", &l), OMU_R_NOTFOUND) << "only unreadable files";
    EXPECT_NE(logged().find("general: dns/dnssec: warning: dns_dnssec_findmatchingkeys: error "
                            "reading key file Kexample.+008+00007.private: "),
              std::string::npos)
        << logged();

    // Something other than a file under the zone's name.
    std::string notfile = dir_ + "/Kexample.+008+00009.private";
    ASSERT_EQ(mkdir(notfile.c_str(), 0700), 0);
    // The junk file is still there and warns again in the second scan, so the check looks for the
    // text of the new warning instead of comparing the whole log.
    mark();
    EXPECT_EQ(scan("example.", &l), OMU_R_NOTFOUND);
    EXPECT_NE(logged().find("key file " + notfile + " is not a regular file: skipped"),
              std::string::npos)
        << logged();

    // A key of other.example. stored under the zone's file name.
    dst_key_t *foreign = newkey("other.example.");
    settimes(foreign, -10, -5, std::nullopt, std::nullopt, std::nullopt);
    write(foreign);
    char tail[32];
    // The common end of the file names. A key with tag 1234 gives +008+01234, so just the owner
    // part has to be exchanged to put the pair under the wrong zone.
    snprintf(tail, sizeof(tail), "+%03u+%05u", ALG, unsigned(dst_key_id(foreign)));
    for (const char *suffix : {".private", ".key"})
        ASSERT_EQ(::rename((dir_ + "/Kother.example." + tail + suffix).c_str(),
                           (dir_ + "/Kexample." + tail + suffix).c_str()),
                  0)
            << tail << suffix << ": " << strerror(errno);
    // A sound key beside the three bad candidates shows that each of them is skipped on its own
    // and does not end the scan.
    dst_key_t *good = newkey("example.");
    settimes(good, -10, -5, std::nullopt, std::nullopt, std::nullopt);
    write(good);
    mark();
    ASSERT_EQ(scan("example.", &l), OMU_R_SUCCESS);
    ASSERT_EQ(count(l), 1u);
    EXPECT_EQ(dst_key_id(OMU_LIST_HEAD(l)->key), dst_key_id(good));
    EXPECT_NE(logged().find(std::string("key file Kexample.") + tail +
                            ".private holds a key of another owner: skipped"),
              std::string::npos)
        << logged();
    clear(&l);
}

TEST_F(KeyListTest, ScanAppendsAndLeavesTheListAloneOnFailure) {
    dns_dnsseckeylist_t l;
    OMU_LIST_INIT(l);
    dst_key_t *k1 = newkey("example.");
    settimes(k1, -10, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    write(k1);
    ASSERT_EQ(scan("example.", &l), OMU_R_SUCCESS);
    // Remembered to show that a later scan leaves the existing entry in place at the head.
    dns_dnsseckey_t *first = OMU_LIST_HEAD(l);

    // A directory that cannot be opened is reported differently from one without keys for the
    // zone, and in neither case may the caller's list change.
    EXPECT_EQ(scan("example.", &l, (dir_ + "/missing").c_str()), OMU_R_FILENOTFOUND);
    EXPECT_EQ(scan("nothing.", &l), OMU_R_NOTFOUND);
    ASSERT_EQ(count(l), 1u);
    // The scan does not look for keys already on the list: the same file scanned twice gives two
    // entries. Bringing duplicates together is left to the merge.
    ASSERT_EQ(scan("example.", &l), OMU_R_SUCCESS);
    ASSERT_EQ(count(l), 2u);
    EXPECT_EQ(OMU_LIST_HEAD(l), first) << "appended after what was there";
    clear(&l);
}

// ---- The directory scan: whose files ----

// Key files are opened relative to the checked directory and never through
// a link: a link to a sound key pair elsewhere is skipped, for the private
// and for the public file, while the same files in place are read.
TEST_F(KeyListTest, ScanNeverFollowsLinks) {
    dst_key_t *k = newkey("example.");
    settimes(k, -10, -5, std::nullopt, std::nullopt, std::nullopt);
    write(k);
    // Both paths are taken once, while the files are in place; the loop below moves one file at a
    // time and puts it back.
    const std::string priv = file(k, DST_TYPE_PRIVATE), pub = file(k, DST_TYPE_PUBLIC);
    const std::string elsewhere = dir_ + "/elsewhere";
    // The target directory is private, and the moved file keeps its content, owner and mode. The
    // link is then the one thing the scan can object to.
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    auto base = [](const std::string &p) { return p.substr(p.rfind('/') + 1); };
    for (const std::string &linked : {priv, pub}) {
        SCOPED_TRACE(base(linked));
        std::string away = elsewhere + "/" + base(linked);
        ASSERT_EQ(::rename(linked.c_str(), away.c_str()), 0);
        ASSERT_EQ(symlink(away.c_str(), linked.c_str()), 0);
        mark();
        dns_dnsseckeylist_t l;
        OMU_LIST_INIT(l);
        EXPECT_EQ(scan("example.", &l), OMU_R_NOTFOUND);
        EXPECT_TRUE(OMU_LIST_EMPTY(l));
        EXPECT_NE(logged().find("dns_dnssec_findmatchingkeys:"), std::string::npos) << logged();
        // The link has to go before the real file returns to its name. The scan that follows
        // succeeds on the same files, so the refusal did not come from their content.
        ASSERT_EQ(unlink(linked.c_str()), 0);
        ASSERT_EQ(::rename(away.c_str(), linked.c_str()), 0);
        OMU_LIST_INIT(l);
        EXPECT_EQ(scan("example.", &l), OMU_R_SUCCESS);
        EXPECT_EQ(count(l), 1u);
        clear(&l);
    }
}

TEST_F(KeyListTest, ScanRefusesAKeyDirectoryOthersCanWrite) {
    dst_key_t *k = newkey("example.");
    settimes(k, -10, -5, std::nullopt, std::nullopt, std::nullopt);
    write(k);
    // The owner keeps full access in all four modes, so the scan could read the directory and the
    // cleanup still works. 0770 and 0730 give writing to the group, 0702 to others, and 0777 to
    // both.
    for (mode_t mode : {0770, 0702, 0777, 0730}) {
        // The trace prints the mode as a decimal number, so a failure for 0770 is labelled 504.
        SCOPED_TRACE(mode);
        ASSERT_EQ(chmod(dir_.c_str(), mode), 0);
        mark();
        dns_dnsseckeylist_t l;
        OMU_LIST_INIT(l);
        // A bad directory fails the whole scan, unlike a bad file, which is skipped. Whoever can
        // write to a directory can replace the files in it, so checking the files one by one would
        // prove little.
        EXPECT_EQ(scan("example.", &l), OMU_R_NOPERM);
        EXPECT_TRUE(OMU_LIST_EMPTY(l));
        char want[256];
        snprintf(want, sizeof(want),
                 "general: dns/dnssec: warning: dns_dnssec_findmatchingkeys: key directory %s is "
                 "writable by group or others (mode %04o): skipped",
                 dir_.c_str(), unsigned(mode));
        EXPECT_NE(logged().find(want), std::string::npos) << logged();
    }
    // Readable and searchable by others is fine; only writing is refused.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    mark();
    dns_dnsseckeylist_t l;
    OMU_LIST_INIT(l);
    EXPECT_EQ(scan("example.", &l), OMU_R_SUCCESS);
    EXPECT_EQ(count(l), 1u);
    EXPECT_EQ(logged(), "");
    clear(&l);
}

TEST_F(KeyListTest, ScanSkipsKeyFilesOthersCanWrite) {
    dst_key_t *good = newkey("example.");
    settimes(good, -10, -5, std::nullopt, std::nullopt, std::nullopt);
    write(good);
    dst_key_t *bad = newkey("example.");
    settimes(bad, -10, -5, std::nullopt, std::nullopt, std::nullopt);
    write(bad);

    struct row {
        int type;
        mode_t mode;
    };
    // Covers group and other write access for the private and for the public file. Either file of
    // a pair is enough to leave the key out, even though the public one holds no secret.
    for (const row &r : {row{DST_TYPE_PRIVATE, 0620}, row{DST_TYPE_PRIVATE, 0602},
                         row{DST_TYPE_PUBLIC, 0664}, row{DST_TYPE_PUBLIC, 0646}}) {
        SCOPED_TRACE(r.mode);
        std::string f = file(bad, r.type);
        // The mode before the change, so that the file can be put back exactly and the next row
        // has a single bad file.
        struct stat before;
        ASSERT_EQ(stat(f.c_str(), &before), 0);
        ASSERT_EQ(chmod(f.c_str(), r.mode), 0);
        mark();
        dns_dnsseckeylist_t l;
        OMU_LIST_INIT(l);
        ASSERT_EQ(scan("example.", &l), OMU_R_SUCCESS);
        ASSERT_EQ(count(l), 1u) << "only the file nobody else can change";
        EXPECT_EQ(dst_key_id(OMU_LIST_HEAD(l)->key), dst_key_id(good));
        char want[512];
        snprintf(want, sizeof(want),
                 "warning: dns_dnssec_findmatchingkeys: key file %s is writable by group or "
                 "others (mode %04o): skipped",
                 f.c_str(), unsigned(r.mode));
        EXPECT_NE(logged().find(want), std::string::npos) << logged();
        clear(&l);
        // stat reports the file type in the same field; the mask keeps the permission bits that
        // chmod takes.
        ASSERT_EQ(chmod(f.c_str(), before.st_mode & 07777), 0);
    }

    // Only group- or other-writable files of the zone left: nothing found.
    ASSERT_EQ(chmod(file(good, DST_TYPE_PRIVATE).c_str(), 0660), 0);
    ASSERT_EQ(chmod(file(bad, DST_TYPE_PRIVATE).c_str(), 0606), 0);
    dns_dnsseckeylist_t l;
    OMU_LIST_INIT(l);
    EXPECT_EQ(scan("example.", &l), OMU_R_NOTFOUND);
}

TEST_F(KeyListTest, ScanRefusesADirectoryOrFileOwnedByAnotherUser) {
    // Changing a file's owner takes root privileges, so under an ordinary account the test is
    // skipped, not failed.
    if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    // A numeric owner needs no matching account on the machine, and the expected messages contain
    // this number.
    const uid_t nobody = 65534;
    dst_key_t *good = newkey("example.");
    settimes(good, -10, -5, std::nullopt, std::nullopt, std::nullopt);
    write(good);
    dst_key_t *bad = newkey("example.");
    settimes(bad, -10, -5, std::nullopt, std::nullopt, std::nullopt);
    write(bad);

    for (int type : {DST_TYPE_PRIVATE, DST_TYPE_PUBLIC}) {
        std::string f = file(bad, type);
        // A group of -1 leaves the group as it is, so the owner is the one thing that changes.
        ASSERT_EQ(chown(f.c_str(), nobody, static_cast<gid_t>(-1)), 0);
        mark();
        dns_dnsseckeylist_t l;
        OMU_LIST_INIT(l);
        ASSERT_EQ(scan("example.", &l), OMU_R_SUCCESS);
        ASSERT_EQ(count(l), 1u);
        EXPECT_EQ(dst_key_id(OMU_LIST_HEAD(l)->key), dst_key_id(good));
        EXPECT_NE(logged().find("key file " + f +
                                " is owned by uid 65534, not by the running "
                                "user: skipped"),
                  std::string::npos)
            << logged();
        clear(&l);
        // Given back before the next round. If the private file stayed with the other user, the
        // public file's turn would be skipped for the wrong reason.
        ASSERT_EQ(chown(f.c_str(), geteuid(), static_cast<gid_t>(-1)), 0);
    }

    // The files now belong to the running user again, so the refusal can come from the directory
    // alone, and it ends the scan as a whole.
    ASSERT_EQ(chown(dir_.c_str(), nobody, static_cast<gid_t>(-1)), 0);
    mark();
    dns_dnsseckeylist_t l;
    OMU_LIST_INIT(l);
    EXPECT_EQ(scan("example.", &l), OMU_R_NOPERM);
    EXPECT_NE(logged().find("key directory " + dir_ + " is owned by uid 65534"), std::string::npos)
        << logged();
    ASSERT_EQ(chown(dir_.c_str(), geteuid(), static_cast<gid_t>(-1)), 0);
}

// ---- Lists from the DNSKEY set ----

class DnskeySet {
   public:
    // Starts an empty record list of class 1, the Internet class. The defaults make a DNSKEY set;
    // signature sets pass the RRSIG type and the type they cover.
    explicit DnskeySet(dns_rdatatype_t type = dns_rdatatype_dnskey, dns_rdatatype_t covers = 0) {
        dns_rdatalist_init(&list_);
        list_.rdclass = 1;
        list_.type = type;
        list_.covers = covers;
        list_.ttl = 3600;
        dns_rdataset_init(&set_);
    }
    ~DnskeySet() {
        // The rdataset refers to the list in this object, so it is released while the list still
        // exists. A set that was never asked for has nothing to release.
        if (dns_rdataset_isassociated(&set_)) dns_rdataset_disassociate(&set_);
    }
    void add(const bytes &data) {
        // The data is stored first and the record is then built on the stored copy. Pointing it at
        // the argument would leave it dangling when the caller's temporary goes away.
        data_.push_back(data);
        rdata_.emplace_back();
        dns_rdata_t *rd = &rdata_.back();
        dns_rdata_init(rd);
        omu_region_t r{data_.back().data(), static_cast<unsigned int>(data_.back().size())};
        dns_rdata_fromregion(rd, 1, list_.type, &r);
        OMU_LIST_APPEND(list_.rdata, rd, link);
    }
    // An RRSIG by tag/alg; only those fields matter to the list code.
    void addsig(dns_keytag_t tag, unsigned int alg) {
        // The fixed 18 bytes of a signature record: type covered 48, the algorithm, one label, the
        // original TTL 14 * 256 + 16 = 3600, expiration, inception and the key tag, high byte
        // first. The signer name and 64 filler bytes follow; nothing here verifies as a signature.
        bytes b = {0,
                   48,
                   static_cast<unsigned char>(alg),
                   1,
                   0,
                   0,
                   14,
                   16,
                   0x70,
                   0,
                   0,
                   0,
                   0x60,
                   0,
                   0,
                   0,
                   static_cast<unsigned char>(tag >> 8),
                   static_cast<unsigned char>(tag)};
        static const unsigned char signer[] = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
        b.insert(b.end(), signer, signer + sizeof(signer));
        b.insert(b.end(), 64, 0xAB);
        add(b);
    }
    // Binds the list to the rdataset on the first call and returns the same one afterwards, so one
    // test can pass the set to several calls. Records are added before the first call.
    dns_rdataset_t *set() {
        if (!dns_rdataset_isassociated(&set_)) {
            EXPECT_EQ(dns_rdatalist_tordataset(&list_, &set_), OMU_R_SUCCESS);
        }
        return &set_;
    }

   private:
    dns_rdatalist_t list_;
    dns_rdataset_t set_;
    // Deques, because adding at the end does not move existing elements. The records point into
    // the byte strings and are linked to one another by address; a vector that grew would break
    // both.
    std::deque<bytes> data_;
    std::deque<dns_rdata_t> rdata_;
};

TEST_F(KeyListTest, KeyListFromDnskeySet) {
    const dns_name_t *origin = name("example.");
    // Four kinds of key follow: one with a private file, one without, one revoked after its files
    // were written, and one in the old file format.
    dst_key_t *withfile = newkey("example.", KSKFLAGS);
    write(withfile);
    dst_key_t *nofile = newkey("example.");
    dst_key_t *revoked = newkey("example.");
    write(revoked);  // stored under its tag before revocation
    // The record data before the flag changes, used later to show that the list holds the revoked
    // form.
    const bytes revoked_before = dnskey(revoked);
    ASSERT_EQ(dst_key_setflags(revoked, dst_key_flags(revoked) | DST_KEYFLAG_REVOKE),
              OMU_R_SUCCESS);
    dst_key_t *legacy = newkey("example.");
    dst_key_setprivateformat(legacy, 1, 2);
    write(legacy);

    // Seven records go in and four entries must come out: the repeated record joins its first
    // entry, and the last two are left out for their flags.
    DnskeySet ks;
    ks.add(dnskey(withfile));
    ks.add(dnskey(nofile));
    ks.add(dnskey(revoked));
    ks.add(dnskey(legacy));
    ks.add(dnskey(withfile));  // a duplicate makes one entry
    // Not zone keys of the apex: a non-zone key and a no-authentication key.
    bytes nonzone = dnskey(nofile);
    // Clearing both flag bytes takes away the zone key bit, which sits in the first of them.
    nonzone[0] = 0x00;
    nonzone[1] = 0x00;
    ks.add(nonzone);
    bytes noauth = dnskey(nofile);
    noauth[0] |= 0x80;
    ks.add(noauth);

    DnskeySet keysigs(dns_rdatatype_rrsig, dns_rdatatype_dnskey);
    keysigs.addsig(dst_key_id(withfile), ALG);
    keysigs.addsig(dst_key_id(nofile), ALG + 1);  // right tag, wrong algorithm
    DnskeySet soasigs(dns_rdatatype_rrsig, dns_rdatatype_soa);
    // Uses the tag after revocation, as the signatures in a zone would. An SOA signature counts as
    // well as a DNSKEY signature for calling a key active.
    soasigs.addsig(dst_key_id(revoked), ALG);

    mark();
    ASSERT_EQ(dns_dnssec_keylistfromrdataset(origin, dir_.c_str(), mctx_, ks.set(), keysigs.set(),
                                             soasigs.set(), OMU_FALSE, OMU_FALSE, &keys_),
              OMU_R_SUCCESS);
    ASSERT_EQ(count(keys_), 4u);
    dns_dnsseckey_t *e = OMU_LIST_HEAD(keys_);
    struct want {
        dst_key_t *key;
        bool priv, active, force_pub, force_sign, ksk;
    };
    // In the order of the records, as the loop walks the list and this table together. The legacy
    // key has no timing to go by, so it is forced to be published and to sign.
    const want wants[] = {
        {withfile, true, true, false, false, true},
        {nofile, false, false, false, false, false},
        {revoked, true, true, false, false, false},
        {legacy, true, false, true, true, false},
    };
    for (const want &w : wants) {
        ASSERT_NE(e, nullptr);
        SCOPED_TRACE(dst_key_id(w.key));
        EXPECT_EQ(dst_key_id(e->key), dst_key_id(w.key));
        // The last argument says whether a key may match its revoked form. It is off here, so the
        // third entry has to be the revoked key itself.
        EXPECT_TRUE(dst_key_pubcompare(e->key, w.key, OMU_FALSE));
        EXPECT_EQ(dst_key_flags(e->key), dst_key_flags(w.key));
        EXPECT_EQ(bool(dst_key_isprivate(e->key)), w.priv);
        EXPECT_EQ(bool(e->is_active), w.active);
        EXPECT_EQ(bool(e->force_publish), w.force_pub);
        EXPECT_EQ(bool(e->force_sign), w.force_sign);
        EXPECT_EQ(bool(e->ksk), w.ksk);
        EXPECT_EQ(e->source, dns_keysource_zoneapex);
        e = OMU_LIST_NEXT(e, link);
    }
    // The third entry got its private half from a file written before revocation, yet it must keep
    // the REVOKE flag of the record in the zone.
    EXPECT_NE(dnskey(OMU_LIST_NEXT(OMU_LIST_NEXT(OMU_LIST_HEAD(keys_), link), link)->key),
              revoked_before);
    char want[256];
    // The missing file gives a warning, not an error: the record is in the zone, so it stays on
    // the list with its public key.
    snprintf(want, sizeof(want),
             "warning: dns_dnssec_keylistfromrdataset: error reading private key file "
             "example/RSASHA256/%u: file not found",
             unsigned(dst_key_id(nofile)));
    EXPECT_NE(logged().find(want), std::string::npos) << logged();
    clear(&keys_);

    // Public only, saving keys: nothing read, everything forced to be
    // published but, without private keys, not to sign.
    ASSERT_EQ(dns_dnssec_keylistfromrdataset(origin, dir_.c_str(), mctx_, ks.set(), nullptr,
                                             nullptr, OMU_TRUE, OMU_TRUE, &keys_),
              OMU_R_SUCCESS);
    ASSERT_EQ(count(keys_), 4u);
    for (e = OMU_LIST_HEAD(keys_); e != nullptr; e = OMU_LIST_NEXT(e, link)) {
        EXPECT_FALSE(dst_key_isprivate(e->key));
        EXPECT_TRUE(e->force_publish);
        EXPECT_FALSE(e->force_sign);
        EXPECT_FALSE(e->is_active);
    }
    clear(&keys_);

    // Saving keys with private files: forced to sign too.
    ASSERT_EQ(dns_dnssec_keylistfromrdataset(origin, dir_.c_str(), mctx_, ks.set(), nullptr,
                                             nullptr, OMU_TRUE, OMU_FALSE, &keys_),
              OMU_R_SUCCESS);
    // The first entry has a private file and the second has none, which is the difference between
    // the two expectations below.
    e = OMU_LIST_HEAD(keys_);
    EXPECT_TRUE(e->force_publish && e->force_sign);
    e = OMU_LIST_NEXT(e, link);
    EXPECT_TRUE(e->force_publish && !e->force_sign) << "public only: cannot sign";
}

TEST_F(KeyListTest, KeyListTakesOverAPrivateKeyFromALaterRecord) {
    const dns_name_t *origin = name("example.");
    dst_key_t *k = newkey("example.");
    DnskeySet ks;
    ks.add(dnskey(k));
    // First pass public only, then the same set with its private file.
    ASSERT_EQ(dns_dnssec_keylistfromrdataset(origin, dir_.c_str(), mctx_, ks.set(), nullptr,
                                             nullptr, OMU_FALSE, OMU_TRUE, &keys_),
              OMU_R_SUCCESS);
    ASSERT_EQ(count(keys_), 1u);
    dns_dnsseckey_t *e = OMU_LIST_HEAD(keys_);
    EXPECT_FALSE(dst_key_isprivate(e->key));
    // Changed by hand so that the next pass has something to correct.
    e->source = dns_keysource_user;  // a record of the set makes it an apex key again
    write(k);
    ASSERT_EQ(dns_dnssec_keylistfromrdataset(origin, dir_.c_str(), mctx_, ks.set(), nullptr,
                                             nullptr, OMU_FALSE, OMU_FALSE, &keys_),
              OMU_R_SUCCESS);
    ASSERT_EQ(count(keys_), 1u);
    // The entry stays where it is and its key is exchanged for one with the private half. Pointers
    // to the entry survive the second pass, but a pointer to its old key should not be kept across
    // it.
    EXPECT_EQ(OMU_LIST_HEAD(keys_), e);
    EXPECT_TRUE(dst_key_isprivate(e->key));
    EXPECT_EQ(e->source, dns_keysource_zoneapex);
}

TEST_F(KeyListTest, KeyListRefusesARevokedRecordsTwinThatIsAnotherKey) {
    // The file under the pre-revocation tag holds a different key: the
    // record must not get it as its private key.
    const dns_name_t *origin = name("example.");
    dst_key_t *k = newkey("example.");
    ASSERT_EQ(dst_key_setflags(k, dst_key_flags(k) | DST_KEYFLAG_REVOKE), OMU_R_SUCCESS);
    // The same key material without the REVOKE flag. It is made just for its tag, which is the one
    // the key's files would have been stored under before revocation.
    dst_key_t *plain = rename(k, "example.", ZSK);
    dst_key_t *impostor = newkey("example.");
    // Store the impostor's files under the unrevoked tag of k.
    write(impostor);
    char from[64], to[64];
    // If the impostor has tag 3000 and the plain form 4000, the pair Kexample.+008+03000 becomes
    // Kexample.+008+04000, exactly where the lookup for the revoked record goes.
    snprintf(from, sizeof(from), "Kexample.+%03u+%05u", ALG, unsigned(dst_key_id(impostor)));
    snprintf(to, sizeof(to), "Kexample.+%03u+%05u", ALG, unsigned(dst_key_id(plain)));
    for (const char *suffix : {".private", ".key"})
        ASSERT_EQ(
            ::rename((dir_ + "/" + from + suffix).c_str(), (dir_ + "/" + to + suffix).c_str()), 0);
    DnskeySet ks;
    ks.add(dnskey(k));
    omu_result_t r = dns_dnssec_keylistfromrdataset(origin, dir_.c_str(), mctx_, ks.set(), nullptr,
                                                    nullptr, OMU_FALSE, OMU_FALSE, &keys_);
    // The key reader may itself notice that the files hold another key.
    if (r == OMU_R_SUCCESS) {
        // Both outcomes are accepted, a public-only entry or an error with an empty list. What
        // must not happen is success with the impostor's private half attached.
        ASSERT_EQ(count(keys_), 1u);
        dns_dnsseckey_t *e = OMU_LIST_HEAD(keys_);
        EXPECT_FALSE(dst_key_isprivate(e->key));
        EXPECT_TRUE(dst_key_pubcompare(e->key, k, OMU_FALSE));
        EXPECT_EQ(dst_key_flags(e->key), dst_key_flags(k));
    } else {
        EXPECT_TRUE(OMU_LIST_EMPTY(keys_));
    }
}

// ---- The merge ----

TEST_F(KeyListTest, MergePublishesNewKeysAndDelaysEarlyActivation) {
    const dns_name_t *origin = name("example.");
    dst_key_t *due = newkey("example.");     // published, active in 30 s
    dst_key_t *active = newkey("example.");  // published and active
    dst_key_t *later = newkey("example.");   // not yet published
    dst_key_t *ksk = newkey("example.", KSKFLAGS);
    settimes(due, -100, 30, std::nullopt, std::nullopt, std::nullopt);
    settimes(active, -100, -50, std::nullopt, std::nullopt, std::nullopt);
    settimes(later, 500, 1000, std::nullopt, std::nullopt, std::nullopt);
    settimes(ksk, -100, -50, std::nullopt, std::nullopt, std::nullopt);
    for (dst_key_t *k : {due, active, later, ksk}) write(k);
    ASSERT_EQ(scan("example.", &newkeys_), OMU_R_SUCCESS);
    ASSERT_EQ(count(newkeys_), 4u)
        << logged() << "tags " << dst_key_id(due) << " " << dst_key_id(active) << " "
        << dst_key_id(later) << " " << dst_key_id(ksk);

    // The merge reads the clock itself. Times taken on both sides of the call give the range in
    // which its now must lie.
    omu_stdtime_t before, after;
    omu_stdtime_get(&before);
    ASSERT_EQ(dns_dnssec_updatekeys(&keys_, &newkeys_, &removed_, origin, 3600, &diff_, OMU_FALSE,
                                    mctx_, report),
              OMU_R_SUCCESS);
    omu_stdtime_get(&after);
    // Entries are moved from the scanned list to the zone's list, not copied, so the scanned list
    // ends up empty.
    EXPECT_TRUE(OMU_LIST_EMPTY(newkeys_));
    EXPECT_TRUE(OMU_LIST_EMPTY(removed_));
    ASSERT_EQ(count(keys_), 4u) << "every new key joins the list, published or not";

    // Also checks owner, type and TTL. The order of the additions is not compared, because the
    // scan returns keys in directory order.
    auto t = tuples(origin, 3600);
    std::vector<bytes> added;
    for (auto &[op, data] : t) {
        EXPECT_EQ(op, DNS_DIFFOP_ADD);
        added.push_back(data);
    }
    auto has = [&](dst_key_t *k) {
        for (const bytes &b : added)
            if (b == dnskey(k)) return true;
        return false;
    };
    EXPECT_EQ(added.size(), 3u);
    EXPECT_TRUE(has(due) && has(active) && has(ksk));
    EXPECT_FALSE(has(later));

    for (dns_dnsseckey_t *e = OMU_LIST_HEAD(keys_); e != nullptr; e = OMU_LIST_NEXT(e, link)) {
        dns_keytag_t tag = dst_key_id(e->key);
        if (tag == dst_key_id(due)) {
            EXPECT_FALSE(e->first_sign) << "not active yet";
            omu_stdtime_t when = 0;
            ASSERT_EQ(dst_key_gettime(e->key, DST_TIME_ACTIVATE, &when), OMU_R_SUCCESS);
            // The key would sign in 30 seconds, but resolvers may hold the old DNSKEY set for a
            // full TTL of 3600 and could not validate its signatures. The merge therefore moves
            // activation to its own now plus 3600: with now at 1000000, from 1000030 to 1003600.
            EXPECT_GE(when, before + 3600);
            EXPECT_LE(when, after + 3600);
        } else if (tag == dst_key_id(active) || tag == dst_key_id(ksk)) {
            // These keys are new to the zone and already active, so they start signing with this
            // merge.
            EXPECT_TRUE(e->first_sign);
        } else {
            EXPECT_EQ(tag, dst_key_id(later));
            // The key waits on the list without a record in the zone, which is why it is missing
            // from the difference.
            EXPECT_FALSE(e->first_sign);
            EXPECT_FALSE(e->hint_publish);
        }
    }

    char duestr[DST_KEY_FORMATSIZE];
    dst_key_format(due, duestr, sizeof(duestr));
    auto reported = [&](const std::string &s) {
        for (const std::string &r : reports)
            if (r == s) return true;
        return false;
    };
    char buf[256];
    snprintf(buf, sizeof(buf), "Fetching ZSK %u/RSASHA256 from key repository.",
             unsigned(dst_key_id(due)));
    EXPECT_TRUE(reported(buf)) << buf;
    snprintf(buf, sizeof(buf), "Fetching KSK %u/RSASHA256 from key repository.",
             unsigned(dst_key_id(ksk)));
    EXPECT_TRUE(reported(buf)) << buf;
    // Messages are compared whole. This one ends in a newline while the fetch messages do not.
    EXPECT_TRUE(reported(std::string("Key ") + duestr +
                         ": Delaying activation to match the DNSKEY TTL.\n"));
    // The key not yet published produces no message at all.
    EXPECT_EQ(reports.size(), 4u) << "three fetches and one delay";
}

TEST_F(KeyListTest, MergeRemovesExpiredKeysAndReplacesRevokedOnes) {
    const dns_name_t *origin = name("example.");
    dst_key_t *expiring = newkey("example.");
    dst_key_t *revoking = newkey("example.");  // a ZSK: revoking makes it count as a KSK
    dst_key_t *staying = newkey("example.");
    // The zone's list: all three published.
    for (dst_key_t *k : {expiring, revoking, staying}) entry(k, dns_keysource_zoneapex, &keys_);
    // The last entry added is the staying key. Marking it active means it signs already, so the
    // merge must not ask for a first signing.
    OMU_LIST_TAIL(keys_)->is_active = OMU_TRUE;
    const bytes revoking_before = dnskey(revoking);

    // Set after the list entries were copied, so the zone's list holds the old state and the files
    // carry the news: one key past deletion, one past revocation, one simply active.
    settimes(expiring, -300, -200, std::nullopt, -100, -10);
    settimes(revoking, -300, -200, -10, std::nullopt, std::nullopt);
    settimes(staying, -300, -200, std::nullopt, std::nullopt, std::nullopt);
    for (dst_key_t *k : {expiring, revoking, staying}) write(k);
    ASSERT_EQ(scan("example.", &newkeys_), OMU_R_SUCCESS);
    ASSERT_EQ(count(newkeys_), 3u);
    // The scan already returns the key with its REVOKE flag set. It is found by key material,
    // allowing for that flag, since its tag and record data no longer match the old form.
    bytes revoking_after;
    for (dns_dnsseckey_t *e = OMU_LIST_HEAD(newkeys_); e != nullptr; e = OMU_LIST_NEXT(e, link))
        if (dst_key_pubcompare(e->key, revoking, OMU_TRUE)) revoking_after = dnskey(e->key);
    ASSERT_FALSE(revoking_after.empty());
    ASSERT_NE(revoking_after, revoking_before);

    // The last flag says that all keys sign the whole zone; it does not turn the fetch message of
    // a key without the KSK flag into the combined form.
    ASSERT_EQ(dns_dnssec_updatekeys(&keys_, &newkeys_, &removed_, origin, 300, &diff_, OMU_TRUE,
                                    mctx_, report),
              OMU_R_SUCCESS);
    EXPECT_TRUE(OMU_LIST_EMPTY(newkeys_));

    // The scan lists files in directory order, so the keys' changes may
    // come in either order; within the revoked key, removal comes first.
    auto t = tuples(origin, 300);
    // The staying key causes no change. A revocation counts twice, because the flag is part of the
    // record: the old record goes and a new one comes.
    ASSERT_EQ(t.size(), 3u);
    std::vector<std::pair<dns_diffop_t, bytes>> want = {
        {DNS_DIFFOP_DEL, dnskey(expiring)},
        {DNS_DIFFOP_DEL, revoking_before},
        {DNS_DIFFOP_ADD, revoking_after},
    };
    auto pos = [&](const std::pair<dns_diffop_t, bytes> &x) {
        // Yields 3, the size of the difference, for a change that is not in it, which is why the
        // checks below ask for less than 3.
        return std::find(t.begin(), t.end(), x) - t.begin();
    };
    for (const auto &w : want) EXPECT_LT(pos(w), 3) << "op " << w.first;
    EXPECT_LT(pos(want[1]), pos(want[2]));

    // Removed: the expired key and the unrevoked form.
    ASSERT_EQ(count(removed_), 2u);
    std::vector<bytes> gone = {dnskey(OMU_LIST_HEAD(removed_)->key),
                               dnskey(OMU_LIST_TAIL(removed_)->key)};
    // Both sides are sorted because the removed list follows the directory order of the scan as
    // well.
    std::sort(gone.begin(), gone.end());
    std::vector<bytes> gone_want = {dnskey(expiring), revoking_before};
    std::sort(gone_want.begin(), gone_want.end());
    EXPECT_EQ(gone, gone_want);
    // Kept: the staying key (its hints from the scan) and the revoked form.
    ASSERT_EQ(count(keys_), 2u);
    // The staying entry kept its place, and the revoked form was appended as a new entry after the
    // old one was taken out.
    dns_dnsseckey_t *stay = OMU_LIST_HEAD(keys_), *rev = OMU_LIST_TAIL(keys_);
    EXPECT_EQ(dnskey(stay->key), dnskey(staying));
    EXPECT_TRUE(stay->hint_sign && stay->hint_publish);
    EXPECT_FALSE(stay->first_sign) << "already signing";
    EXPECT_EQ(dnskey(rev->key), revoking_after);
    // The entry counts as a KSK after revocation although its key lacks that flag; the fetch
    // message expected below still calls it a ZSK.
    EXPECT_TRUE(rev->ksk);

    char buf[256];
    std::vector<std::string> expect;
    snprintf(buf, sizeof(buf), "Removing expired key %u/RSASHA256 from DNSKEY RRset.",
             unsigned(dst_key_id(expiring)));
    expect.push_back(buf);
    snprintf(buf, sizeof(buf), "Removing revoked key %u/RSASHA256 from DNSKEY RRset.",
             unsigned(dst_key_id(revoking)));
    expect.push_back(buf);
    snprintf(buf, sizeof(buf), "Fetching ZSK %u/RSASHA256 from key repository.",
             unsigned(dst_key_id(rev->key)));
    expect.push_back(buf);
    ASSERT_EQ(reports.size(), 3u);
    auto at = [&](const std::string &x) {
        return std::find(reports.begin(), reports.end(), x) - reports.begin();
    };
    for (const std::string &x : expect) EXPECT_LT(at(x), 3) << x;
    EXPECT_LT(at(expect[1]), at(expect[2])) << "the old form goes before the new comes";
}

TEST_F(KeyListTest, MergeWithoutARemovedListFreesTheRemovedKeys) {
    const dns_name_t *origin = name("example.");
    dst_key_t *k = newkey("example.");
    entry(k, dns_keysource_zoneapex, &keys_);
    settimes(k, -300, -200, std::nullopt, -100, -10);
    write(k);
    // Scanned before the KSK is appended, so the expired key is handled first. With that order
    // fixed, the difference and the messages can be compared by position.
    ASSERT_EQ(scan("example.", &newkeys_), OMU_R_SUCCESS);
    // With every key signing everything, a KSK is reported as both.
    dst_key_t *ksk = newkey("example.", KSKFLAGS);
    dns_dnsseckey_t *e = entry(ksk, dns_keysource_repository, &newkeys_);
    // A new entry has no hints. Without this one the key would join the list but not be published.
    e->hint_publish = OMU_TRUE;
    // With no list for removed keys the merge has to destroy them itself; the memory check in
    // TearDown would notice if one were left behind.
    ASSERT_EQ(dns_dnssec_updatekeys(&keys_, &newkeys_, nullptr, origin, 300, &diff_, OMU_TRUE,
                                    mctx_, report),
              OMU_R_SUCCESS);
    ASSERT_EQ(count(keys_), 1u);
    // The same entry, moved from one list to the other.
    EXPECT_EQ(OMU_LIST_HEAD(keys_), e);
    EXPECT_TRUE(OMU_LIST_EMPTY(newkeys_));
    std::vector<std::pair<dns_diffop_t, bytes>> want = {{DNS_DIFFOP_DEL, dnskey(k)},
                                                        {DNS_DIFFOP_ADD, dnskey(ksk)}};
    EXPECT_EQ(tuples(origin, 300), want);
    char buf[128];
    snprintf(buf, sizeof(buf), "Fetching KSK/ZSK %u/RSASHA256 from key repository.",
             unsigned(dst_key_id(ksk)));
    // The first message is the removal of the expired key, the second the fetch.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1], buf);
}

TEST_F(KeyListTest, MergeCarriesHintsToKnownKeysAndHonoursForceAndSource) {
    const dns_name_t *origin = name("example.");
    dst_key_t *waiting = newkey("example.");   // in the zone, not signing yet
    dst_key_t *user = newkey("example.");      // given by the user, forced
    dst_key_t *userlate = newkey("example.");  // given by the user, not due
    dst_key_t *apex = newkey("example.");      // a new entry that came from the apex
    dst_key_t *forced = newkey("example.");    // new, forced without timing

    entry(waiting, dns_keysource_zoneapex, &keys_);
    dns_dnsseckey_t *u = entry(user, dns_keysource_user, &keys_);
    // Forcing takes the place of a timing hint: this entry is published, while the other user key,
    // with neither, stays out of the difference.
    u->force_publish = OMU_TRUE;
    entry(userlate, dns_keysource_user, &keys_);

    settimes(waiting, -300, -10, std::nullopt, std::nullopt, std::nullopt);
    write(waiting);
    // The scan finds the waiting key alone, as no other key was written. The two entries added
    // next are built by hand to set their source and force flags directly.
    ASSERT_EQ(scan("example.", &newkeys_), OMU_R_SUCCESS);
    dns_dnsseckey_t *a = entry(apex, dns_keysource_zoneapex, &newkeys_);
    // Due for publishing, but its source says it came from the zone's own DNSKEY set. Its record
    // is there already, so no addition may follow.
    a->hint_publish = OMU_TRUE;
    dns_dnsseckey_t *f = entry(forced, dns_keysource_repository, &newkeys_);
    f->force_publish = OMU_TRUE;
    f->force_sign = OMU_TRUE;

    ASSERT_EQ(dns_dnssec_updatekeys(&keys_, &newkeys_, &removed_, origin, 60, &diff_, OMU_FALSE,
                                    mctx_, report),
              OMU_R_SUCCESS);
    auto t = tuples(origin, 60);
    // The zone's list is worked through before the new entries, hence this order.
    std::vector<std::pair<dns_diffop_t, bytes>> want = {
        {DNS_DIFFOP_ADD, dnskey(user)},
        {DNS_DIFFOP_ADD, dnskey(forced)},
    };
    EXPECT_EQ(t, want);
    // Three entries were there and two joined. The scanned twin of the waiting key gave its hints
    // to the existing entry and was not added as a sixth.
    ASSERT_EQ(count(keys_), 5u);
    dns_dnsseckey_t *w = OMU_LIST_HEAD(keys_);
    EXPECT_TRUE(w->first_sign) << "a key that starts signing signs the whole zone";
    EXPECT_TRUE(w->hint_sign && w->hint_publish);
    EXPECT_FALSE(a->first_sign);
    EXPECT_TRUE(f->first_sign);
    char buf[128];
    snprintf(buf, sizeof(buf), "Fetching ZSK %u/RSASHA256 from key file.",
             unsigned(dst_key_id(user)));
    ASSERT_FALSE(reports.empty());
    // The message names where a key came from: a key file for one given by the user, the key
    // repository for one found by a scan.
    EXPECT_EQ(reports[0], buf);
    EXPECT_EQ(reports.size(), 2u);
}

TEST_F(KeyListTest, MergeCancelsAnOppositeChangeAlreadyInTheDiff) {
    const dns_name_t *origin = name("example.");
    dst_key_t *k = newkey("example.");
    settimes(k, -10, -5, std::nullopt, std::nullopt, std::nullopt);
    write(k);
    // The difference already deletes this very record: publishing it again
    // leaves nothing to do.
    bytes data = dnskey(k);
    dns_rdata_t rd;
    dns_rdata_init(&rd);
    omu_region_t r{data.data(), static_cast<unsigned int>(data.size())};
    dns_rdata_fromregion(&rd, 1, dns_rdatatype_dnskey, &r);
    dns_difftuple_t *tp = nullptr;
    // Same owner, TTL and data as the addition the merge will make. The TTL matters: tuples that
    // differ in it do not undo each other.
    ASSERT_EQ(dns_difftuple_create(mctx_, DNS_DIFFOP_DEL, origin, 300, &rd, &tp), OMU_R_SUCCESS);
    dns_diff_append(&diff_, &tp);

    ASSERT_EQ(scan("example.", &newkeys_), OMU_R_SUCCESS);
    ASSERT_EQ(dns_dnssec_updatekeys(&keys_, &newkeys_, nullptr, origin, 300, &diff_, OMU_FALSE,
                                    mctx_, report),
              OMU_R_SUCCESS);
    // Deletion and addition cancel out and neither remains, yet the key still joins the zone's
    // list.
    EXPECT_TRUE(OMU_LIST_EMPTY(diff_.tuples));
    EXPECT_EQ(count(keys_), 1u);
}

// ---- Driver of the system test against keys made by peer tools ----

void driver_report(const char *format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    // A message that brings its own newline, as the activation delay does, leaves an empty line
    // after it; whoever parses the output has to allow for that.
    printf("REPORT %s\n", buf);
}

// Scans TARN_KEYLIST_DIR for the keys of zone TARN_KEYLIST_ZONE and merges
// them into an empty list with TTL 3600. Prints "RESULT <text>", one line
// "KEY <tag> <alg> <flags> <publish> <sign> <remove>" per key found, the
// merge's "REPORT <text>" lines and one "DIFF <op> <owner> <ttl> <base64
// DNSKEY data>" line per change; the library's warnings go to stdout too.
TEST(KeyListDriver, Scan) {
    // Runs without the fixture and builds its own context, library and log, because it works on a
    // directory given from outside. Without both variables it is skipped, so an ordinary test run
    // does not need them.
    const char *dir = getenv("TARN_KEYLIST_DIR");
    const char *zone = getenv("TARN_KEYLIST_ZONE");
    if (dir == nullptr || zone == nullptr) GTEST_SKIP() << "TARN_KEYLIST_DIR not set";
    omu_mem_t *mctx = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
    ASSERT_EQ(dst_lib_init(mctx, nullptr, 0), OMU_R_SUCCESS);
    omu_log_t *lctx = nullptr;
    omu_logconfig_t *lcfg = nullptr;
    ASSERT_EQ(omu_log_create(mctx, &lctx, &lcfg), OMU_R_SUCCESS);
    dns_log_init(lctx);
    omu_logdestination_t dest{};
    dest.file.stream = stdout;
    dest.file.versions = OMU_LOG_ROLLNEVER;
    ASSERT_EQ(omu_log_createchannel(lcfg, "out", OMU_LOG_TOFILEDESC, OMU_LOG_INFO, &dest,
                                    OMU_LOG_PRINTMODULE | OMU_LOG_PRINTLEVEL),
              OMU_R_SUCCESS);
    ASSERT_EQ(omu_log_usechannel(lcfg, "out", nullptr, nullptr), OMU_R_SUCCESS);
    dns_log_setcontext(lctx);

    dns_fixedname_t fn;
    dns_name_t *origin = dns_fixedname_initname(&fn);
    omu_buffer_t b;
    // The cast is needed because the buffer takes a writable pointer; the zone text is only read.
    omu_buffer_init(&b, const_cast<char *>(zone), strlen(zone));
    omu_buffer_add(&b, strlen(zone));
    // Relative names are completed with the root, so example and example. mean the same zone.
    ASSERT_EQ(dns_name_fromtext(origin, &b, dns_rootname, 0, nullptr), OMU_R_SUCCESS);

    dns_dnsseckeylist_t found, keys;
    OMU_LIST_INIT(found);
    OMU_LIST_INIT(keys);
    omu_result_t r = dns_dnssec_findmatchingkeys(origin, dir, mctx, &found);
    // Printed for failures too, with no assertion, so the caller can see a refusal or an empty
    // result. The merge then runs with nothing to add.
    printf("RESULT %s\n", dns_result_totext(r));
    // The keys have to be printed before the merge, which moves the entries out of this list.
    for (dns_dnsseckey_t *k = OMU_LIST_HEAD(found); k != nullptr; k = OMU_LIST_NEXT(k, link))
        printf("KEY %u %u %u %d %d %d\n", unsigned(dst_key_id(k->key)), dst_key_alg(k->key),
               unsigned(dst_key_flags(k->key)), int(k->hint_publish), int(k->hint_sign),
               int(k->hint_remove));

    dns_diff_t diff;
    dns_diff_init(mctx, &diff);
    EXPECT_EQ(dns_dnssec_updatekeys(&keys, &found, nullptr, origin, 3600, &diff, OMU_FALSE, mctx,
                                    driver_report),
              OMU_R_SUCCESS);
    for (dns_difftuple_t *t = OMU_LIST_HEAD(diff.tuples); t != nullptr;
         t = OMU_LIST_NEXT(t, link)) {
        char owner[DNS_NAME_MAXTEXT + 1];
        omu_buffer_t ob;
        omu_buffer_init(&ob, owner, sizeof(owner) - 1);
        ASSERT_EQ(dns_name_totext(&t->name, OMU_FALSE, &ob), OMU_R_SUCCESS);
        owner[ob.used] = '\0';
        char text[4096];
        omu_buffer_t tb;
        // As for the owner above, one byte is held back for the terminator that is set from the
        // used length.
        omu_buffer_init(&tb, text, sizeof(text) - 1);
        omu_region_t reg{t->rdata.data, t->rdata.length};
        ASSERT_EQ(omu_base64_totext(&reg, 0, "", &tb), OMU_R_SUCCESS);
        text[tb.used] = '\0';
        printf("DIFF %s %s %u %s\n", t->op == DNS_DIFFOP_ADD ? "add" : "del", owner,
               unsigned(t->ttl), text);
    }
    fflush(stdout);
    // The difference and the entries were allocated from mctx, so they go before the library and
    // the context. The scanned list needs no loop of its own, since the merge emptied it.
    dns_diff_clear(&diff);
    dns_dnsseckey_t *k;
    while ((k = OMU_LIST_HEAD(keys)) != nullptr) {
        OMU_LIST_UNLINK(keys, k, link);
        dns_dnsseckey_destroy(mctx, &k);
    }
    // Detached first, so that the DNS library holds no pointer to a log context that is about to
    // be destroyed.
    dns_log_setcontext(nullptr);
    omu_log_destroy(&lctx);
    dst_lib_destroy();
    omu_mem_destroy(&mctx);
}

}  // namespace
