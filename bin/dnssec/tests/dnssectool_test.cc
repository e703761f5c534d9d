// The DNSSEC tools' shared helpers: the time, TTL and class parsers (with
// their fatal messages), the key makers' shared options, the private-key
// format rules, the logging levels and the key-tag collision test across
// the 16-bit wrap.
#include <dns/name.h>
#include <dns/result.h>
#include <dns/time.h>
#include <dst/dst.h>
#include <gtest/gtest.h>
#include <omu/buffer.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/region.h>
#include <omu/time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "dnssectool.h"

// Checks the helpers of dnssectool.h by calling them and comparing values, messages and exit
// codes. Several parsers are tried twice: through forms that return a result and fill a message,
// and through fatal forms that print and exit, which EXPECT_EXIT runs in a child process so that
// the test itself goes on. The key tests share a fixture that sets up a memory context, the dst
// library and a temporary directory, solves for a key with a wanted tag and writes it there for
// key_collision to find. The helpers read the globals program and verbose, so a test that changes
// verbose puts it back to 0.
const char *program = "tooltest";
// Defined here, as in each tool, because the helpers link against it; a value left over from one
// test would change what the next one prints.
int verbose = 0;

namespace {

// NOW and BASE differ on purpose, so a result shows which origin the parser used: text starting
// with "now" counts from NOW, a bare "+" or "-" offset counts from BASE.
constexpr omu_int64_t NOW = 1700000000;
constexpr omu_int64_t BASE = 1600000000;

// The wanted value is 64 bits wide so that a table can hold 4294967295 without a sign problem;
// each test casts it to the type its parser returns. The TTL test uses the same struct.
struct timecase {
    const char *text;
    omu_int64_t want;
};

// Units are fixed lengths, not calendar steps: a month is 30 days (30 * 86400 = 2592000) and a
// year 365 days (2 * 31536000 = 63072000). Case does not matter and a longer word such as "minute"
// is accepted. Dates are read as UTC: noon on 1 January 2010 is 1262304000 + 43200 = 1262347200.
TEST(StrToTime, AcceptedForms) {
    const timecase cases[] = {
        {"now", NOW},
        {"+0", BASE},
        {"now-1w", NOW - 604800},
        {"now+1h", NOW + 3600},
        {"0", 0},
        {"-", 0},
        {"+1mo", BASE + 2592000},
        {"+1minute", BASE + 60},
        {"+1MI", BASE + 60},
        {"+2Y", BASE + 63072000},
        {"-1d", BASE - 86400},
        {"+3s", BASE + 3},
        {"+0x10", BASE + 16},  // automatic base: hexadecimal
        {"+010", BASE + 8},    // and octal
        {"+", BASE},           // no digits count as 0
        {"20100101", 1262304000},
        {"20100101120000", 1262347200},
        {"19700101000000", 0},
        // The last second a 32-bit key time can hold.
        {"21060207062815", 4294967295LL},
    };
    for (const timecase &c : cases)
        EXPECT_EQ(strtotime(c.text, NOW, BASE), static_cast<omu_stdtime_t>(c.want)) << c.text;
}

// Since the message is a regular expression, a literal plus, parenthesis or dot has to be escaped
// in the tables; it may match anywhere in the output, so entries can leave out the "tooltest:
// fatal: " prefix.
struct fatalcase {
    const char *text;
    const char *message;  // regular expression over standard error
};

TEST(StrToTimeDeathTest, RefusedForms) {
    // Two message shapes are told apart here. A pattern ending in ": " expects a reason after the
    // colon, one ending in a newline expects the message to stop there. For "+150y" the offset
    // alone is 150 * 31536000 = 4730400000, above 4294967295; "now-100y" gives 1700000000 -
    // 3153600000, which is below zero.
    const fatalcase cases[] = {
        {"+1m", "tooltest: fatal: '\\+1m' ambiguous: use 'mi' for minutes or 'mo' for months"},
        {"now+1M", "'now\\+1M' ambiguous"},
        {"+1x", "tooltest: fatal: time value \\+1x is invalid"},
        {"+1mx", "time value \\+1mx is invalid"},
        {"00", "time value 00 is invalid: "},
        {"2010010112", "time value 2010010112 is invalid: "},
        {"201001011200001", "time value 201001011200001 is invalid\n"},
        {"nowhere", "time value nowhere is invalid: "},
        // 150 years of seconds do not fit 32 bits: refused, not wrapped to
        // about 14 years.
        {"+150y", "time value \\+150y is invalid\n"},
        // Before 1970 and after early 2106 there is no 32-bit key time.
        {"now-100y", "time value now-100y is invalid\n"},
        {"21070101", "time value 21070101 is invalid\n"},
        {"+99999999999999999999", "time value \\+99999999999999999999 is invalid\n"},
        {"+-5", "time value \\+-5 is invalid"},
    };
    // Each call runs in its own child, so one refusal ends that child and the loop carries on with
    // the next case.
    for (const fatalcase &c : cases)
        EXPECT_EXIT(strtotime(c.text, NOW, BASE), testing::ExitedWithCode(1), c.message) << c.text;
}

// The checked forms report what the fatal forms print, and leave the
// output alone.
TEST(ParseTime, CheckedForms) {
    // Registers the DNS result texts, which the message for "00" needs for its "syntax error"
    // ending.
    dns_result_register();
    char msg[DNSSECTOOL_MSGSIZE];
    // A marker value: the refusals below must leave it at 7, which is checked once after all
    // three.
    omu_stdtime_t when = 7;
    EXPECT_EQ(parse_time("+150y", NOW, BASE, &when, msg), OMU_R_RANGE);
    EXPECT_STREQ(msg, "time value +150y is invalid");
    // An ambiguous unit is a syntax error, while "+150y" above is well formed but out of range;
    // callers can tell the two apart by the result code.
    EXPECT_EQ(parse_time("+1m", NOW, BASE, &when, msg), DNS_R_SYNTAX);
    EXPECT_STREQ(msg, "'+1m' ambiguous: use 'mi' for minutes or 'mo' for months");
    EXPECT_EQ(parse_time("00", NOW, BASE, &when, msg), DNS_R_SYNTAX);
    EXPECT_STREQ(msg, "time value 00 is invalid: syntax error");
    EXPECT_EQ(when, 7u);
    EXPECT_EQ(parse_time("now-1w", NOW, BASE, &when, msg), OMU_R_SUCCESS);
    EXPECT_EQ(when, static_cast<omu_stdtime_t>(NOW - 604800));
    // A message longer than the room is cut, not overrun.
    std::string big(5000, '9');
    EXPECT_EQ(parse_time(big.c_str(), NOW, BASE, &when, msg), DNS_R_SYNTAX);
    // The full text would hold all 5000 digits; what remains is DNSSECTOOL_MSGSIZE - 1 characters,
    // the last place being kept for the terminating null.
    EXPECT_EQ(strlen(msg), DNSSECTOOL_MSGSIZE - 1);

    // Another marker, still 9 after a syntax error and a range error, and replaced only by the
    // successful parse of "2w" (2 * 604800 = 1209600).
    dns_ttl_t ttl = 9;
    EXPECT_EQ(parse_ttl("h", &ttl, msg), DNS_R_SYNTAX);
    EXPECT_STREQ(msg, "TTL must be numeric");
    // 4294967296 is 2 to the power 32, one more than a 32-bit TTL can hold.
    EXPECT_EQ(parse_ttl("4294967296", &ttl, msg), OMU_R_RANGE);
    EXPECT_EQ(ttl, 9u);
    EXPECT_EQ(parse_ttl("2w", &ttl, msg), OMU_R_SUCCESS);
    EXPECT_EQ(ttl, 1209600u);
}

TEST(StrToTtl, Values) {
    // A TTL has no origin to count from, so the number is the result. The upper edge is covered
    // both ways: 4294967295 is the largest value, and 136 years (4288896000) still fits, while 137
    // years (4320432000) is refused in the next test.
    const timecase cases[] = {
        {"1h", 3600},     {"0", 0},
        {"0x10", 16},     {"010", 8},
        {"2d", 172800},   {"1w", 604800},
        {"90mi", 5400},   {"4294967295", 4294967295LL},
        {"136y", 136LL * 31536000},
    };
    for (const timecase &c : cases)
        EXPECT_EQ(strtottl(c.text), static_cast<dns_ttl_t>(c.want)) << c.text;
}

TEST(StrToTtlDeathTest, Refused) {
    // Unlike a time offset, where "+" without digits counts as 0, a TTL has to start with a digit;
    // both the empty string and a bare unit are refused as not numeric.
    const fatalcase cases[] = {
        {"h", "tooltest: fatal: TTL must be numeric"},
        {"", "TTL must be numeric"},
        {"1m", "'1m' ambiguous"},
        {"5q", "time value 5q is invalid"},
        {"4294967296", "time value 4294967296 is invalid"},
        {"137y", "time value 137y is invalid"},
        {"-5", "time value -5 is invalid"},
    };
    for (const fatalcase &c : cases)
        EXPECT_EXIT(strtottl(c.text), testing::ExitedWithCode(1), c.message) << c.text;
}

// The numbers are the DNS class codes: IN is 1, CH is 3 and HS is 4. A null pointer, meaning no
// class was given, yields IN, and names match in either case.
TEST(StrToClass, NamesAndDefault) {
    EXPECT_EQ(strtoclass(nullptr), 1);
    EXPECT_EQ(strtoclass("IN"), 1);
    EXPECT_EQ(strtoclass("ch"), 3);
    EXPECT_EQ(strtoclass("HS"), 4);
    EXPECT_EXIT(strtoclass("FOO"), testing::ExitedWithCode(1), "tooltest: fatal: unknown class FOO");
}

// The key makers' flags from -t and -n: KEY keys take either, DNSKEYs
// only a zone or no owner.
TEST(KeyFlags, TypesAndNameTypes) {
    EXPECT_EQ(keytype_flags("authconf"), 0u);
    EXPECT_EQ(keytype_flags("NOAUTH"), DST_KEYFLAG_NOAUTH);
    EXPECT_EQ(keytype_flags("noconf"), DST_KEYFLAG_NOCONF);
    // No authentication and no confidentiality together set both type bits, which is the whole
    // type mask.
    EXPECT_EQ(keytype_flags("NOAUTHCONF"), DST_KEYFLAG_TYPEMASK);
    EXPECT_EXIT(keytype_flags("SOMETIMES"), testing::ExitedWithCode(1),
                "tooltest: fatal: invalid type SOMETIMES");

    // The field keytype is true for a KEY key and false for a DNSKEY. The value 0 is reached by
    // different words in each mode: "other" for a DNSKEY, "user" for a KEY.
    const struct {
        const char *nametype;
        bool keytype;
        uint32_t want;
    } cases[] = {
        {nullptr, false, DST_KEYFLAG_OWNERZONE},
        {"ZONE", false, DST_KEYFLAG_OWNERZONE},
        {"zone", true, DST_KEYFLAG_OWNERZONE},
        {"other", false, 0},
        {"host", true, 0x0200},
        {"Entity", true, 0x0200},
        {"user", true, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(nametype_flags(c.nametype, c.keytype), c.want)
            << (c.nametype ? c.nametype : "(none)") << " " << c.keytype;
    // Leaving the name type out is fine for a DNSKEY, which becomes a zone key, but fatal for a
    // KEY, where there is no default.
    EXPECT_EXIT(nametype_flags(nullptr, true), testing::ExitedWithCode(1),
                "tooltest: fatal: no nametype specified");
    EXPECT_EXIT(nametype_flags("host", false), testing::ExitedWithCode(1),
                "tooltest: fatal: invalid DNSKEY nametype host");
    EXPECT_EXIT(nametype_flags("other", true), testing::ExitedWithCode(1),
                "tooltest: fatal: invalid KEY nametype other");
}

// The options both key makers read the same way: each lands in its own
// field, a bad argument is fatal, and every other option is left to the
// tool.
TEST(KeyMakerOptions, SharedOptionsAndTheRest) {
    // One object takes all the options in turn, so the checks that follow also show that a later
    // option does not disturb a field set earlier.
    keymaker km;
    // The option f appears twice because its two arguments go to separate fields, kskflag and
    // revflag. P gets a date and D gets "none", to cover both ways a key time can be given.
    const struct {
        int ch;
        const char *arg;
    } given[] = {
        {'3', nullptr}, {'a', "RSASHA256"}, {'C', nullptr}, {'c', "CH"},   {'E', "pkcs"},
        {'f', "ksk"},   {'f', "Revoke"},    {'K', "."},     {'n', "host"}, {'t', "NOAUTH"},
        {'G', nullptr}, {'P', "20300101"},  {'D', "none"},
    };
    for (const auto &g : given)
        EXPECT_TRUE(keymaker_option(km, g.ch, g.arg, NOW)) << static_cast<char>(g.ch);
    EXPECT_TRUE(km.nsec3);
    EXPECT_STREQ(km.algname, "RSASHA256");
    EXPECT_TRUE(km.compat);
    EXPECT_STREQ(km.classname, "CH");
    EXPECT_STREQ(km.engine, "pkcs");
    EXPECT_EQ(km.kskflag, DST_KEYFLAG_KSK);
    EXPECT_EQ(km.revflag, DST_KEYFLAG_REVOKE);
    EXPECT_STREQ(km.directory, ".");
    EXPECT_STREQ(km.nametype, "host");
    EXPECT_STREQ(km.type, "NOAUTH");
    EXPECT_TRUE(km.genonly);
    EXPECT_TRUE(km.times.pub.set);
    // Midnight UTC on 1 January 2030.
    EXPECT_EQ(km.times.pub.value, 1893456000u);
    // "none" is recorded as an explicit request to clear the time, apart from "not mentioned": the
    // activation time, given by no option, has neither set nor unset.
    EXPECT_TRUE(km.times.del.unset);
    EXPECT_FALSE(km.times.act.set || km.times.act.unset);

    // This option changes the global verbose and not the object, so it is reset below before later
    // tests depend on it.
    ASSERT_TRUE(keymaker_option(km, 'v', "3", NOW));
    EXPECT_EQ(verbose, 3);
    verbose = 0;

    // Options of one tool only, and the parser's refusals, are not taken.
    for (int ch : {'b', 'p', 'l', 'y', 'k', 'T', 'F', 'h', '?'}) {
        // A fresh object for each letter, so that a field filled by mistake shows up as a non-null
        // pointer.
        keymaker other;
        EXPECT_FALSE(keymaker_option(other, ch, "1", NOW)) << static_cast<char>(ch);
        EXPECT_EQ(other.algname, nullptr) << static_cast<char>(ch);
        EXPECT_EQ(other.directory, nullptr) << static_cast<char>(ch);
    }

    // One object serves all these cases: whatever the call does to it happens in the child and
    // does not come back.
    keymaker bad;
    EXPECT_EXIT(keymaker_option(bad, 'f', "zsk", NOW), testing::ExitedWithCode(1),
                "tooltest: fatal: unknown flag 'zsk'");
    EXPECT_EXIT(keymaker_option(bad, 'K', "/nonexistent/keys", NOW), testing::ExitedWithCode(1),
                "tooltest: fatal: cannot open directory /nonexistent/keys: ");
    EXPECT_EXIT(keymaker_option(bad, 'I', "00", NOW), testing::ExitedWithCode(1),
                "tooltest: fatal: time value 00 is invalid");
    // Uses km because its publication time was set above. The time "+1d" is valid in itself; the
    // repetition is what is refused.
    EXPECT_EXIT(keymaker_option(km, 'P', "+1d", NOW), testing::ExitedWithCode(1),
                "tooltest: fatal: -P specified more than once");
}

// The algorithm a key maker uses without -a, and the refusal of plain RSA.
TEST(KeyMakerAlgorithm, DefaultsAndRsa) {
    // The default depends on nsec3 alone, and only when no name is given: with "DSA" and nsec3
    // set, the name stays "DSA".
    const struct {
        const char *given;
        bool nsec3;
        const char *want;
        bool defaulted;
    } cases[] = {
        {nullptr, false, "RSASHA1", true},
        {nullptr, true, "NSEC3RSASHA1", true},
        {"DSA", true, "DSA", false},
        {"RSAMD5", false, "RSAMD5", false},
    };
    for (const auto &c : cases) {
        keymaker km;
        km.algname = c.given;
        km.nsec3 = c.nsec3;
        // Starts as the opposite of the wanted answer, so a call that forgets to write it fails
        // the check.
        bool defaulted = !c.defaulted;
        ASSERT_TRUE(keymaker_algorithm(km, &defaulted)) << c.want;
        EXPECT_STREQ(km.algname, c.want);
        EXPECT_EQ(defaulted, c.defaulted) << c.want;
    }
    keymaker km;
    // The second argument is optional; a caller that does not care whether the default was used
    // passes null.
    ASSERT_TRUE(keymaker_algorithm(km, nullptr));
    EXPECT_STREQ(km.algname, "RSASHA1");

    // Plain RSA is refused by returning false with advice on standard error, not by exiting, so
    // the output is captured in this process. Lower case shows that the name is matched without
    // regard to case.
    km.algname = "rsa";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(keymaker_algorithm(km, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "The use of RSA (RSAMD5) is not recommended.\n"
              "If you still wish to use RSA (RSAMD5) please specify \"-a RSAMD5\"\n");
}

// The protocol: DNSSEC unless given; only a KEY key may name another.
TEST(KeyMakerProtocol, DnskeyOnlyDnssec) {
    // A given value of -1 stands for "no protocol option"; it is distinct from 0, which a KEY key
    // may ask for. The default, 3, is the DNSSEC protocol value.
    const struct {
        int given;
        bool keytype;
        int want;
    } cases[] = {{-1, false, 3}, {-1, true, 3}, {3, false, 3}, {0, true, 0}, {255, true, 255}};
    for (const auto &c : cases)
        EXPECT_EQ(keymaker_protocol(c.given, c.keytype), c.want) << c.given << " " << c.keytype;
    EXPECT_EXIT(keymaker_protocol(4, false), testing::ExitedWithCode(1),
                "tooltest: fatal: invalid DNSKEY protocol: 4");
    // Algorithm number 5 is printed by its name, RSASHA1, after the owner, here the root, whose
    // text is a single dot.
    EXPECT_EXIT(keymaker_failed("generate", dns_rootname, 5, OMU_R_NOSPACE),
                testing::ExitedWithCode(1),
                "tooltest: fatal: failed to generate key \\./RSASHA1: ");
}

TEST(Fatal, CallbackRunsBeforeExit) {
    // The lambda captures nothing, so the plus sign below can turn it into the plain function
    // pointer that setfatalcallback takes. The expected text puts the fatal message before the
    // hook's line.
    static auto hook = [] { fputs("cleanup ran\n", stderr); };
    EXPECT_EXIT(
        {
            setfatalcallback(+hook);
            fatal("disk %s", "full");
        },
        testing::ExitedWithCode(1), "tooltest: fatal: disk full\ncleanup ran\n");
    EXPECT_EXIT(check_result(OMU_R_NOSPACE, "parsing"), testing::ExitedWithCode(1),
                "tooltest: fatal: parsing: ran out of space");
    // Success has to return; if it exited, the whole test program would stop here.
    check_result(OMU_R_SUCCESS, "never fatal");
}

TEST(Vbprintf, GatedByVerbosity) {
    // With verbosity 2, a level 2 message is shown and a level 3 message is not: the level must be
    // at most verbose.
    verbose = 2;
    testing::internal::CaptureStderr();
    vbprintf(2, "shown %d\n", 1);
    vbprintf(3, "hidden\n");
    std::string out = testing::internal::GetCapturedStderr();
    // Restored before the check, so that a failing comparison cannot leave it raised.
    verbose = 0;
    EXPECT_EQ(out, "tooltest: shown 1\n");
}

TEST(Formats, TypeAndSignature) {
    char buf[TYPE_FORMATSIZE];
    type_format(46, buf, sizeof(buf));
    EXPECT_STREQ(buf, "RRSIG");
    // "DNSKEY" has six letters, so seven bytes are the least that hold it with the terminating
    // null; the six-byte buffer below has room for the letters but not the null, and is fatal.
    char exact[7];
    type_format(48, exact, sizeof(exact));
    EXPECT_STREQ(exact, "DNSKEY");
    char small[6];
    EXPECT_EXIT(type_format(48, small, sizeof(small)), testing::ExitedWithCode(1),
                "tooltest: fatal: dns_rdatatype_totext\\(\\): ran out of space");

    dns_rdata_rrsig_t sig;
    memset(&sig, 0, sizeof(sig));
    dns_name_init(&sig.signer, nullptr);
    omu_buffer_t source, target;
    char text[] = "Example.COM.";
    // Holds the bytes of the parsed name, so it must stay in scope until sig_format has run.
    unsigned char data[DNS_NAME_MAXWIRE];
    omu_buffer_init(&source, text, strlen(text));
    // Marks the text as filled in; without this the buffer counts as empty and the name parser
    // would find nothing to read.
    omu_buffer_add(&source, strlen(text));
    omu_buffer_init(&target, data, sizeof(data));
    ASSERT_EQ(dns_name_fromtext(&sig.signer, &source, dns_rootname, 0, &target), OMU_R_SUCCESS);
    sig.algorithm = 8;
    sig.keyid = 12345;
    char sigbuf[SIG_FORMATSIZE];
    sig_format(&sig, sigbuf, sizeof(sigbuf));
    EXPECT_STREQ(sigbuf, "Example.COM./RSASHA256/12345");
}

// Each case runs in a child of its own: a process sets its logging up once.
TEST(LoggingDeathTest, SeverityFollowsVerbosity) {
    // Each case names the least severe level that must still appear and the next one down, which
    // must not. Verbosity 0 or less stops at warnings, 1 adds info, and from there debug reaches
    // one below the verbosity: 3 shows debug 2 and drops debug 3.
    struct levelcase {
        int verbosity;
        int logged, dropped;
        const char *shown;  // the line the logged message makes
    };
    const levelcase cases[] = {
        {-2, OMU_LOG_WARNING, OMU_LOG_NOTICE, "tooltest: warning: shown\n"},
        {0, OMU_LOG_WARNING, OMU_LOG_NOTICE, "tooltest: warning: shown\n"},
        {1, OMU_LOG_INFO, OMU_LOG_DEBUG(1), "tooltest: info: shown\n"},
        {3, OMU_LOG_DEBUG(2), OMU_LOG_DEBUG(3), "tooltest: debug 2: shown\n"},
    };
    for (const levelcase &c : cases) {
        // Anchored at both ends: the output has to be the shown line and "end", nothing else,
        // which is what proves that "hidden" was dropped.
        std::string want = std::string("^") + c.shown + "end\n$";
        // The exit codes separate the failures: 2 means no memory context, 3 means cleanup_logging
        // left a log or the global context pointer set, and 0 is the pass.
        EXPECT_EXIT(
            {
                omu_mem_t *mctx = nullptr;
                if (omu_mem_create(0, 0, &mctx) != OMU_R_SUCCESS) exit(2);
                omu_log_t *log = nullptr;
                setup_logging(c.verbosity, mctx, &log);
                omu_log_write(log, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_FILE, c.logged,
                              "shown");
                omu_log_write(log, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_FILE, c.dropped,
                              "hidden");
                cleanup_logging(&log);
                if (log != nullptr || omu_lctx != nullptr) exit(3);
                fprintf(stderr, "end\n");
                exit(0);
            },
            testing::ExitedWithCode(0), want)
            << c.verbosity;
    }
}

// Keys on disk with chosen tags: HMAC keys whose two-byte secret is solved
// for the wanted tag, so the cases can sit right at the 16-bit wrap. They
// are written in DNSKEY form, the only form the directory scan reads.
class KeyTest : public testing::Test {
   protected:
    // The order matters: the dst library is started on the memory context, so the context comes
    // first here and goes last in TearDown.
    void SetUp() override {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx_), OMU_R_SUCCESS);
        ASSERT_EQ(dst_lib_init(mctx_, nullptr, 0), OMU_R_SUCCESS);
        // A writable array, because mkdtemp replaces the X characters in place with the name it
        // chose.
        char tmpl[] = "/tmp/dnssectoolXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        dns_fixedname_init(&fname_);
        name_ = fromtext("example.", &fname_);
    }
    // Removes the directory with whatever keys a test wrote, then undoes SetUp in reverse order.
    void TearDown() override {
        std::filesystem::remove_all(dir_);
        dst_lib_destroy();
        omu_mem_destroy(&mctx_);
    }

    // The returned name lives inside the caller's fixed name, so it is valid just as long as that
    // variable; name_ relies on fname_ in this way. Text without a final dot is completed with the
    // root.
    dns_name_t *fromtext(const char *text, dns_fixedname_t *fixed) {
        dns_fixedname_init(fixed);
        dns_name_t *name = dns_fixedname_name(fixed);
        omu_buffer_t b;
        omu_buffer_init(&b, const_cast<char *>(text), strlen(text));
        omu_buffer_add(&b, strlen(text));
        EXPECT_EQ(dns_name_fromtext(name, &b, dns_rootname, 0, nullptr), OMU_R_SUCCESS);
        return name;
    }

    // Tries each two-byte secret until the computed tag matches. A tag is in essence the sum of
    // the record's 16-bit words, so the secret shifts it directly: for tag 4000 the words 0x0200
    // and 0x0300 plus the algorithm number are already there, and the secret has to supply 2720
    // less that number. The caller owns the key and frees it.
    dst_key_t *makekey(dns_keytag_t tag, unsigned int alg, const dns_name_t *name) {
        constexpr unsigned int flags = 0x0200;  // a host key
        for (unsigned int s = 0; s < 65536; s++) {
            // Laid out as the record data the tag is computed over: two bytes of flags, protocol
            // 3, the algorithm, then the candidate secret.
            unsigned char wire[6] = {flags >> 8, flags & 0xff, 3, static_cast<unsigned char>(alg),
                                     static_cast<unsigned char>(s >> 8),
                                     static_cast<unsigned char>(s)};
            omu_region_t r = {wire, sizeof(wire)};
            if (dst_region_computeid(&r, alg) != tag) continue;
            omu_buffer_t b;
            // Just the secret goes into the buffer; the flags and the protocol are passed as
            // arguments and must equal those in wire, or the key would get another tag.
            omu_buffer_init(&b, wire + 4, 2);
            omu_buffer_add(&b, 2);
            dst_key_t *key = nullptr;
            EXPECT_EQ(dst_key_frombuffer(name, alg, flags, 3, 1, &b, mctx_, &key),
                      OMU_R_SUCCESS);
            return key;
        }
        ADD_FAILURE() << "no secret gives tag " << tag;
        return nullptr;
    }

    // Writes both the public and the private file, then frees the key. Without an owner it uses
    // the fixture's name_. The tag is checked on the built key before it is written, so that a
    // wrong solution is not mistaken for a fault in the collision test.
    void writekey(dns_keytag_t tag, unsigned int alg = DST_ALG_HMACSHA256,
                  const dns_name_t *owner = nullptr) {
        dst_key_t *key = makekey(tag, alg, owner != nullptr ? owner : name_);
        ASSERT_NE(key, nullptr);
        ASSERT_EQ(dst_key_id(key), tag);
        dst_key_settime(key, DST_TIME_CREATED, static_cast<omu_stdtime_t>(NOW));
        ASSERT_EQ(dst_key_tofile(key, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE,
                                 dir_.c_str()),
                  OMU_R_SUCCESS);
        dst_key_free(&key);
    }

    // Fixes the owner and directory, so the tests vary only the tag and the algorithm.
    omu_boolean_t collides(omu_uint16_t id, omu_boolean_t *exact,
                           unsigned int alg = DST_ALG_HMACSHA256) {
        return key_collision(id, name_, dir_.c_str(), static_cast<dns_secalg_t>(alg), mctx_,
                             exact);
    }

    omu_mem_t *mctx_ = nullptr;
    std::string dir_;
    dns_fixedname_t fname_;
    dns_name_t *name_ = nullptr;
};

TEST_F(KeyTest, CollisionByTagAndRevokedTag) {
    omu_boolean_t exact = true;
    EXPECT_FALSE(collides(1000, &exact));  // an empty directory
    EXPECT_FALSE(exact);

    writekey(1000);
    struct collisioncase {
        omu_uint16_t id;
        bool collides, exact;
    };
    // Around a key of tag 1000, a new tag clashes if it is equal, if it equals the old key's
    // revoked tag (1000 + 128 = 1128), or if its own revoked tag would be the old one (872 + 128 =
    // 1000). Just the first is exact. Tags two steps of 128 away, 1256 and 744, are free, as is
    // the neighbour 1001.
    const collisioncase cases[] = {
        {1000, true, true},  {1128, true, false}, {872, true, false},
        {1001, false, false}, {1256, false, false}, {744, false, false},
    };
    for (const collisioncase &c : cases) {
        // Preset to the wrong answer, so the call has to write it in every case, also when there
        // is no collision.
        exact = !c.exact;
        EXPECT_EQ(collides(c.id, &exact), c.collides) << c.id;
        EXPECT_EQ(exact, c.exact) << c.id;
    }
    EXPECT_TRUE(collides(1128, nullptr));
    // Another algorithm never collides.
    EXPECT_FALSE(collides(1000, &exact, DST_ALG_HMACSHA512));
}

TEST_F(KeyTest, CollisionAcrossTheWrap) {
    // Revoking the key of tag 65500 gives it tag 92 (65500 + 128 - 65536);
    // revoking a new key of tag 65458 would give it tag 50.
    writekey(65500);
    writekey(50);
    omu_boolean_t exact = true;
    EXPECT_TRUE(collides(92, &exact));
    EXPECT_FALSE(exact);
    EXPECT_TRUE(collides(65458, &exact));
    EXPECT_FALSE(exact);
    EXPECT_TRUE(collides(65372, &exact));  // 65500 - 128
    EXPECT_TRUE(collides(178, &exact));    // 50 + 128
    // One past a clashing tag on each side, to show that the wrap does not widen the match.
    EXPECT_FALSE(collides(93, &exact));
    EXPECT_FALSE(collides(65459, &exact));
}

TEST_F(KeyTest, CollisionIgnoresOtherOwners) {
    dns_fixedname_t other;
    // Same tag and algorithm in the same directory; the owner name is the one difference.
    writekey(2000, DST_ALG_HMACSHA256, fromtext("other.example.", &other));
    EXPECT_FALSE(collides(2000, nullptr));
}

TEST_F(KeyTest, KeyVersionRules) {
    dst_key_t *key = makekey(4000, DST_ALG_HMACSHA256, name_);
    ASSERT_NE(key, nullptr);
    // Serves as the label in the messages; the version itself is read from the key.
    char keystr[] = "example/HMAC-SHA256/4000";

    // The format version is compared as a pair against 1.3: 1.2 and 0.9 are older and ask for an
    // upgrade, so the major number counts before the minor, while 1.4 is newer and asks for a
    // downgrade.
    dst_key_setprivateformat(key, 1, 2);
    EXPECT_EXIT(check_keyversion(key, keystr), testing::ExitedWithCode(1),
                "tooltest: fatal: Key example/HMAC-SHA256/4000 has incompatible format version "
                "1\\.2, use -f to force upgrade to new version\\.");
    dst_key_setprivateformat(key, 0, 9);
    EXPECT_EXIT(check_keyversion(key, keystr), testing::ExitedWithCode(1),
                "format version 0\\.9, use -f to force upgrade");
    dst_key_setprivateformat(key, 1, 4);
    EXPECT_EXIT(check_keyversion(key, keystr), testing::ExitedWithCode(1),
                "format version 1\\.4, use -f to force downgrade to current version\\.");

    // A newer format is brought down without inventing a creation time.
    omu_stdtime_t when;
    set_keyversion(key);
    int major = 0, minor = 0;
    (void)dst_key_getprivateformat(key, &major, &minor);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 3);
    EXPECT_EQ(dst_key_gettime(key, DST_TIME_CREATED, &when), OMU_R_NOTFOUND);
    check_keyversion(key, keystr);  // 1.3 passes

    // An older one had no timing metadata: it is taken as made now.
    dst_key_setprivateformat(key, 1, 2);
    // The clock may tick during the call, so the creation time is checked to lie between two
    // readings instead of being equal to one.
    omu_stdtime_t before, after;
    omu_stdtime_get(&before);
    set_keyversion(key);
    omu_stdtime_get(&after);
    (void)dst_key_getprivateformat(key, &major, &minor);
    EXPECT_EQ(minor, 3);
    ASSERT_EQ(dst_key_gettime(key, DST_TIME_CREATED, &when), OMU_R_SUCCESS);
    EXPECT_GE(when, before);
    EXPECT_LE(when, after);
    dst_key_free(&key);
}

// The -K option of the key rewriting tools: a later -K replaces the
// earlier copy, which is given back to the context.
TEST_F(KeyTest, KeyDirOptionReplaces) {
    // Has to start as null: the helper takes a non-null pointer for an earlier copy to be
    // replaced. The last copy belongs to the caller, who frees it to the same context.
    char *dir = nullptr;
    keydir_option(mctx_, &dir, "first");
    ASSERT_NE(dir, nullptr);
    EXPECT_STREQ(dir, "first");
    keydir_option(mctx_, &dir, "/second/dir");
    EXPECT_STREQ(dir, "/second/dir");
    omu_mem_free(mctx_, dir);
}

TEST_F(KeyTest, TryDir) {
    EXPECT_EQ(try_dir(dir_.c_str()), OMU_R_SUCCESS);
    EXPECT_NE(try_dir((dir_ + "/missing").c_str()), OMU_R_SUCCESS);
}

}  // namespace
