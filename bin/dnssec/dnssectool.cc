// Helpers shared by the DNSSEC tools: fatal errors and progress messages,
// logging and entropy set-up, time, TTL and class parsing, private-key
// format versions and the key-tag collision test.
#include "dnssectool.h"

#include <dns/dnsseckeys.h>
#include <dns/log.h>
#include <dns/rcode.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/time.h>
#include <omu/buffer.h>
#include <omu/commandline.h>
#include <omu/dir.h>
#include <omu/error.h>
#include <omu/file.h>
#include <omu/hash.h>
#include <omu/list.h>
#include <omu/util.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <initializer_list>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Takes a key tool from its options to its files: text becomes times, flags and names, the entropy
// pool, dst and logging are brought up, a key gets its timing metadata and is written, and the
// layers are taken down in a fixed order. The time and TTL parsers come in pairs, a core that
// returns a result with a message and a wrapper that hands the message to fatal. Calls share the
// fatal callback, the list of entropy sources, and the tool's program and verbose globals. The
// memory context has to outlive the layers built on it.
fatalcallback_t *fatalcallback = nullptr;

// One entropy source opened by setup_entropy. It keeps the context it was allocated from, so
// cleanup_entropy can free it without being passed one.
struct entropysource {
    omu_entropysource_t *source;
    omu_mem_t *mctx;
    OMU_LINK(entropysource) link;
};

OMU_LIST(entropysource) sources = OMU_LIST_INITIALIZER;

// Largest value a 32-bit time or TTL can hold.
constexpr omu_int64_t MAXTIME32 = 0xFFFFFFFFLL;

}  // namespace

// The message is flushed before the callback runs, so it is out even if the callback itself goes
// wrong. The callback is the tool's chance to clean up, as exit does not return to the caller.
void fatal(const char *format, ...) {
    va_list args;
    fprintf(stderr, "%s: fatal: ", program);
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fprintf(stderr, "\n");
    fflush(stderr);
    if (fatalcallback != nullptr) (*fatalcallback)();
    exit(1);
}

// One callback is held at a time: a second call replaces the first, and null turns it off.
void setfatalcallback(fatalcallback_t *callback) {
    fatalcallback = callback;
}

void check_result(omu_result_t result, const char *message) {
    if (result != OMU_R_SUCCESS) fatal("%s: %s", message, omu_result_totext(result));
}

// Unlike fatal, this adds no newline, so the format has to bring its own. A message of level 2
// shows when verbose is 2 or more.
void vbprintf(int level, const char *format, ...) {
    if (verbose < level) return;
    va_list args;
    fprintf(stderr, "%s: ", program);
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}

// The buffer is told it has one byte less than it does, which keeps room for the terminator
// written after the used region. A type whose text does not fit ends the program through
// check_result.
void type_format(const dns_rdatatype_t type, char *cp, unsigned int size) {
    REQUIRE(cp != nullptr && size > 0);
    omu_buffer_t b;
    omu_buffer_init(&b, cp, size - 1);
    omu_result_t result = dns_rdatatype_totext(type, &b);
    check_result(result, "dns_rdatatype_totext()");
    omu_region_t r;
    omu_buffer_usedregion(&b, &r);
    r.base[r.length] = '\0';
}

// A signer name that cannot be converted is left empty instead of failing, so the result may look
// like "/RSASHA1/12345". snprintf cuts the text to size and terminates it, so cp needs at least
// one byte for a usable string.
void sig_format(dns_rdata_rrsig_t *sig, char *cp, unsigned int size) {
    char namestr[1025];
    char algstr[DNS_SECALG_FORMATSIZE];
    omu_buffer_t b;
    omu_buffer_init(&b, namestr, sizeof(namestr) - 1);
    if (dns_name_totext(&sig->signer, false, &b) != OMU_R_SUCCESS) omu_buffer_clear(&b);
    omu_region_t r;
    omu_buffer_usedregion(&b, &r);
    namestr[r.length] = '\0';
    dns_secalg_format(sig->algorithm, algstr, sizeof(algstr));
    snprintf(cp, size, "%s/%s/%d", namestr, algstr, sig->keyid);
}

// The parameter hides the global verbose within this function. Negative values count as 0
// (warnings), 1 gives info, and higher ones give debug levels one lower, so 3 logs at
// OMU_LOG_DEBUG(2). *logp must start out null, which catches a second set-up over a live log.
void setup_logging(int verbose, omu_mem_t *mctx, omu_log_t **logp) {
    REQUIRE(logp != nullptr && *logp == nullptr);
    if (verbose < 0) verbose = 0;
    int level;
    switch (verbose) {
        case 0:
            level = OMU_LOG_WARNING;
            break;
        case 1:
            level = OMU_LOG_INFO;
            break;
        default:
            level = OMU_LOG_DEBUG(verbose - 1);
            break;
    }

    omu_log_t *log = nullptr;
    omu_logconfig_t *logconfig = nullptr;
    RUNTIME_CHECK(omu_log_create(mctx, &log, &logconfig) == OMU_R_SUCCESS);
    // Both the omu and the dns library hold their own pointer to the log; cleanup_logging has to
    // reset the two of them.
    omu_log_setcontext(log);
    dns_log_init(log);
    dns_log_setcontext(log);
    RUNTIME_CHECK(omu_log_settag(logconfig, program) == OMU_R_SUCCESS);

    omu_logdestination_t destination;
    memset(&destination, 0, sizeof(destination));
    destination.file.stream = stderr;
    destination.file.name = nullptr;
    destination.file.versions = OMU_LOG_ROLLNEVER;
    destination.file.maximum_size = 0;
    omu_result_t result =
        omu_log_createchannel(logconfig, "stderr", OMU_LOG_TOFILEDESC, level, &destination,
                              OMU_LOG_PRINTTAG | OMU_LOG_PRINTLEVEL);
    check_result(result, "omu_log_createchannel()");
    RUNTIME_CHECK(omu_log_usechannel(logconfig, "stderr", nullptr, nullptr) == OMU_R_SUCCESS);
    *logp = log;
}

// Does nothing when logging was never set up, so it can be called on a path that skipped
// setup_logging. The contexts are set to null so neither library keeps a pointer to the destroyed
// log.
void cleanup_logging(omu_log_t **logp) {
    REQUIRE(logp != nullptr);
    if (*logp == nullptr) return;
    omu_log_destroy(logp);
    omu_log_setcontext(nullptr);
    dns_log_setcontext(nullptr);
}

// May be called more than once on the same *ectx: the first call, with *ectx null, creates the
// pool and empties the source list, and later calls only add sources. The name "keyboard" is not
// opened as a file but demands keyboard timing; without it the keyboard is merely permitted.
void setup_entropy(omu_mem_t *mctx, const char *randomfile, omu_entropy_t **ectx) {
    REQUIRE(ectx != nullptr);
    if (*ectx == nullptr) {
        omu_result_t result = omu_entropy_create(mctx, ectx);
        if (result != OMU_R_SUCCESS) fatal("could not create entropy object");
        OMU_LIST_INIT(sources);
    }

    int usekeyboard = OMU_ENTROPY_KEYBOARDMAYBE;
    if (randomfile != nullptr && strcmp(randomfile, "keyboard") == 0) {
        randomfile = nullptr;
        usekeyboard = OMU_ENTROPY_KEYBOARDYES;
    }

    omu_entropysource_t *source = nullptr;
    omu_result_t result = omu_entropy_usebestsource(*ectx, &source, randomfile, usekeyboard);
    if (result != OMU_R_SUCCESS)
        fatal("could not initialize entropy source: %s", omu_result_totext(result));

    // A named file only adds to the pool: the system's random device is
    // always mixed in, so a file (or a copy of one) can never decide what a
    // key will be.
    if (randomfile != nullptr) {
        omu_entropysource_t *none = nullptr;
        result = omu_entropy_usebestsource(*ectx, &none, nullptr, OMU_ENTROPY_KEYBOARDNO);
        if (result != OMU_R_SUCCESS)
            fatal("could not initialize entropy source: %s", omu_result_totext(result));
    }

    // Only a source handed back to the caller needs releasing later, so a null one is not
    // recorded. Prepending means the newest source is destroyed first.
    if (source != nullptr) {
        auto *elt = static_cast<entropysource *>(omu_mem_get(mctx, sizeof(entropysource)));
        if (elt == nullptr) fatal("out of memory");
        elt->source = source;
        elt->mctx = mctx;
        OMU_LINK_INIT(elt, link);
        OMU_LIST_PREPEND(sources, elt, link);
    }
}

// Sources go before the pool reference they were made from. Each is unlinked before its memory is
// returned, as the link lives inside the element. The contexts stored in the elements must still
// exist, so this has to run before the tool destroys its memory context.
void cleanup_entropy(omu_entropy_t **ectx) {
    REQUIRE(ectx != nullptr);
    entropysource *source;
    while ((source = OMU_LIST_HEAD(sources)) != nullptr) {
        OMU_LIST_UNLINK(sources, source, link);
        omu_entropy_destroysource(&source->source);
        omu_mem_put(source->mctx, source, sizeof(*source));
    }
    if (*ectx != nullptr) omu_entropy_detach(ectx);
}

namespace {

// The parsers' checked cores: a failure leaves the message the tools print
// in msg and returns DNS_R_SYNTAX (bad text) or OMU_R_RANGE (a value no
// 32-bit time or TTL can hold).
__attribute__((format(printf, 3, 4))) omu_result_t refuse(omu_result_t result, char *msg,
                                                          const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(msg, DNSSECTOOL_MSGSIZE, format, args);
    va_end(args);
    return result;
}

// Scales a count by its unit letter, in either case: "2w" gives 1209600. The first letter decides,
// so "d" and "days" mean the same, but M needs a second one to tell minutes from months. No suffix
// means seconds. The offset is bounded before it is multiplied, which keeps the product well
// within 64 bits: 136 years is 4288896000 and passes, 137 years is 4320432000 and is refused. *out
// is written only on success.
omu_result_t units(omu_int64_t offset, const char *suffix, const char *str, omu_int64_t *out,
                   char *msg) {
    omu_int64_t factor;
    switch (suffix[0]) {
        case 'Y':
        case 'y':
            factor = 31536000;  // 365 days
            break;
        case 'M':
        case 'm':
            switch (suffix[1]) {
                case 'O':
                case 'o':
                    factor = 2592000;  // 30 days
                    break;
                case 'I':
                case 'i':
                    factor = 60;
                    break;
                case '\0':
                    return refuse(DNS_R_SYNTAX, msg,
                                  "'%s' ambiguous: use 'mi' for minutes or 'mo' for months", str);
                default:
                    return refuse(DNS_R_SYNTAX, msg, "time value %s is invalid", str);
            }
            break;
        case 'W':
        case 'w':
            factor = 604800;
            break;
        case 'D':
        case 'd':
            factor = 86400;
            break;
        case 'H':
        case 'h':
            factor = 3600;
            break;
        case 'S':
        case 's':
        case '\0':
            factor = 1;
            break;
        default:
            return refuse(DNS_R_SYNTAX, msg, "time value %s is invalid", str);
    }
    // Times and TTLs are 32-bit quantities: an offset that does not fit is
    // refused rather than wrapped into a plausible-looking smaller one.
    if (offset < 0 || offset > MAXTIME32 || offset * factor > MAXTIME32)
        return refuse(OMU_R_RANGE, msg, "time value %s is invalid", str);
    *out = offset * factor;
    return OMU_R_SUCCESS;
}

}  // namespace

// The str argument serves only the error text; the number and its suffix have already been split
// by the caller.
omu_int64_t time_units(omu_int64_t offset, char *suffix, const char *str) {
    char msg[DNSSECTOOL_MSGSIZE];
    omu_int64_t out = 0;
    if (units(offset, suffix, str, &out, msg) != OMU_R_SUCCESS) fatal("%s", msg);
    return out;
}

// Base 0 lets strtoll read hexadecimal and octal, so "0x10" is 16, and what follows the digits is
// passed to units as the suffix: "1h" becomes 3600. A negative number parses here and is refused
// in units. *ttl is left alone on failure.
omu_result_t parse_ttl(const char *str, dns_ttl_t *ttl, char *msg) {
    char *endp = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise condemn a good value.
    errno = 0;
    long long value = strtoll(str, &endp, 0);
    if (value == 0 && endp == str) return refuse(DNS_R_SYNTAX, msg, "TTL must be numeric");
    if (errno == ERANGE) return refuse(OMU_R_RANGE, msg, "time value %s is invalid", str);
    omu_int64_t out = 0;
    omu_result_t result = units(value, endp, str, &out, msg);
    if (result != OMU_R_SUCCESS) return result;
    *ttl = static_cast<dns_ttl_t>(out);
    return OMU_R_SUCCESS;
}

dns_ttl_t strtottl(const char *str) {
    char msg[DNSSECTOOL_MSGSIZE];
    dns_ttl_t ttl = 0;
    if (parse_ttl(str, &ttl, msg) != OMU_R_SUCCESS) fatal("%s", msg);
    return ttl;
}

// Accepts a lone "0" or "-" for zero, "now" with an optional offset, a signed offset from base, or
// an absolute date. "+1d" counts from base, while "now+1d" counts from now, because the prefix
// replaces base. The arithmetic is done in 64 bits, so a result outside the 32-bit range is still
// visible at the final test. *when changes only on success.
omu_result_t parse_time(const char *str, omu_int64_t now, omu_int64_t base, omu_stdtime_t *when,
                        char *msg) {
    if ((str[0] == '0' || str[0] == '-') && str[1] == '\0') {
        *when = 0;
        return OMU_R_SUCCESS;
    }

    // str moves past "now" below, so the full text is kept for the messages.
    const char *orig = str;
    if (strncmp(str, "now", 3) == 0) {
        base = now;
        str += 3;
    }

    omu_int64_t val = 0;
    omu_result_t result;
    if (str[0] == '\0') {
        val = base;
    } else if (str[0] == '+' || str[0] == '-') {
        // Only digits may follow the sign: strtoll would take a second sign
        // or white space, and "+-5" is no offset.
        char *endp = const_cast<char *>(str + 1);
        // When strtoll is skipped, endp still points just after the sign. A bare "+" then reaches
        // units with an empty suffix and means an offset of 0, while "+-5" reaches it with "-" as
        // the suffix and is refused.
        omu_int64_t offset = 0;
        if (str[1] != '\0' && !isspace(static_cast<unsigned char>(str[1])) && str[1] != '+' &&
            str[1] != '-') {
            errno = 0;
            offset = strtoll(str + 1, &endp, 0);
            if (errno == ERANGE) return refuse(OMU_R_RANGE, msg, "time value %s is invalid", orig);
        }
        result = units(offset, endp, orig, &offset, msg);
        if (result != OMU_R_SUCCESS) return result;
        // Subtracting can go below zero: a base of 3600 with "-1d" gives -82800, which the range
        // test at the end refuses.
        val = str[0] == '+' ? base + offset : base - offset;
    } else {
        // Room for the fourteen digits of YYYYMMDDHHMMSS and a terminator. An eight-digit date
        // means midnight and is padded with six zeros; longer text is refused rather than cut, as
        // a shortened date could still parse. Other lengths are left to dns_time64_fromtext to
        // judge.
        char timestr[15];
        size_t len = strlen(str);
        if (len == 8U) {
            snprintf(timestr, sizeof(timestr), "%s000000", str);
        } else if (len > 14U) {
            return refuse(DNS_R_SYNTAX, msg, "time value %s is invalid", orig);
        } else {
            snprintf(timestr, sizeof(timestr), "%s", str);
        }
        result = dns_time64_fromtext(timestr, &val);
        if (result != OMU_R_SUCCESS)
            return refuse(result, msg, "time value %s is invalid: %s", orig,
                          omu_result_totext(result));
    }

    // Key timing is kept in 32 bits: a time before 1970 or after early 2106
    // would wrap into an unrelated date instead of failing.
    if (val < 0 || val > MAXTIME32) return refuse(OMU_R_RANGE, msg, "time value %s is invalid", orig);
    *when = static_cast<omu_stdtime_t>(val);
    return OMU_R_SUCCESS;
}

omu_stdtime_t strtotime(const char *str, omu_int64_t now, omu_int64_t base) {
    char msg[DNSSECTOOL_MSGSIZE];
    omu_stdtime_t when = 0;
    if (parse_time(str, now, base, &when, msg) != OMU_R_SUCCESS) fatal("%s", msg);
    return when;
}

// The cast only satisfies the region's non-const pointer. The region carries its length, taken
// from strlen.
dns_rdataclass_t strtoclass(const char *str) {
    if (str == nullptr) return 1;  // IN
    omu_textregion_t r;
    r.base = const_cast<char *>(str);
    r.length = static_cast<unsigned int>(strlen(str));
    dns_rdataclass_t rdclass;
    omu_result_t result = dns_rdataclass_fromtext(&rdclass, &r);
    if (result != OMU_R_SUCCESS) fatal("unknown class %s", str);
    return rdclass;
}

// Opens and closes the directory just to learn whether it can be read, so a bad path is reported
// during option parsing, not after a key has been made.
omu_result_t try_dir(const char *dirname) {
    omu_dir_t d;
    omu_dir_init(&d);
    omu_result_t result = omu_dir_open(&d, dirname);
    if (result == OMU_R_SUCCESS) omu_dir_close(&d);
    return result;
}

// The last test is reversed: AUTHCONF is the one word that falls through to 0, and an unknown word
// is fatal. Case does not matter.
uint32_t keytype_flags(const char *type) {
    if (strcasecmp(type, "NOAUTH") == 0) return DST_KEYFLAG_NOAUTH;
    if (strcasecmp(type, "NOCONF") == 0) return DST_KEYFLAG_NOCONF;
    if (strcasecmp(type, "NOAUTHCONF") == 0) return DST_KEYFLAG_NOAUTH | DST_KEYFLAG_NOCONF;
    if (strcasecmp(type, "AUTHCONF") != 0) fatal("invalid type %s", type);
    return 0;
}

// keytype tells a KEY record from a DNSKEY, and the accepted words differ. A KEY must name its
// owner kind, with "user" giving no bits; a DNSKEY takes "zone", also its default, or "other",
// which gives none.
uint32_t nametype_flags(const char *nametype, bool keytype) {
    // The owner bits of a host or entity KEY key.
    constexpr uint32_t DNS_KEYOWNER_ENTITY = 0x0200;
    if (nametype == nullptr) {
        if (keytype) fatal("no nametype specified");
        return DST_KEYFLAG_OWNERZONE;  // a DNSKEY defaults to a zone key
    }
    if (strcasecmp(nametype, "zone") == 0) return DST_KEYFLAG_OWNERZONE;
    if (keytype) {
        if (strcasecmp(nametype, "host") == 0 || strcasecmp(nametype, "entity") == 0)
            return DNS_KEYOWNER_ENTITY;
        if (strcasecmp(nametype, "user") != 0) fatal("invalid KEY nametype %s", nametype);
        return 0;
    }
    if (strcasecmp(nametype, "other") != 0) fatal("invalid DNSKEY nametype %s", nametype);
    return 0;
}

// Has an effect only with -3. The algorithms listed here are the ones accepted, so an algorithm
// missing from the test is refused by default.
void check_nsec3_alg(bool nsec3, unsigned int alg, const char *algname) {
    if (nsec3 && alg != DST_ALG_NSEC3DSA && alg != DST_ALG_NSEC3RSASHA1 &&
        alg != DST_ALG_RSASHA256 && alg != DST_ALG_RSASHA512)
        fatal("%s is incompatible with NSEC3; do not use the -3 option", algname);
}

// The returned name lives inside *fname, so the caller must keep fname for as long as it uses the
// name. The text is already in the buffer's memory; omu_buffer_add only marks it as used so the
// parser will read it. Names without a final dot are taken relative to the root.
dns_name_t *keyname_fromtext(const char *text, dns_fixedname_t *fname) {
    dns_fixedname_init(fname);
    dns_name_t *name = dns_fixedname_name(fname);
    omu_buffer_t buf;
    omu_buffer_init(&buf, const_cast<char *>(text), strlen(text));
    omu_buffer_add(&buf, strlen(text));
    omu_result_t result = dns_name_fromtext(name, &buf, dns_rootname, 0, nullptr);
    if (result != OMU_R_SUCCESS) fatal("invalid key name %s: %s", text, omu_result_totext(result));
    return name;
}

// The name is printed only after the files were written, so a script that reads standard output
// does not get the name of a key whose write failed.
void write_key_files(dst_key_t *key, int type, const char *directory) {
    omu_result_t result = dst_key_tofile(key, type, directory);
    if (result != OMU_R_SUCCESS) {
        char keystr[DST_KEY_FORMATSIZE];
        dst_key_format(key, keystr, sizeof(keystr));
        fatal("failed to write key %s: %s\n", keystr, omu_result_totext(result));
    }
    char filename[1024];
    omu_buffer_t buf;
    omu_buffer_init(&buf, filename, sizeof(filename));
    result = dst_key_buildfilename(key, 0, nullptr, &buf);
    check_result(result, "dst_key_buildfilename()");
    printf("%s\n", filename);
}

namespace {

// The last steps of a key tool's run: the memory statistics at verbose
// above 10, the string the tool kept (when set) and the memory context
// freed; the exit status, 1 when standard output could not be written.
int end_run(omu_mem_t **mctx, char *kept) {
    // This order matters: the statistics need the context, and the kept string must be returned to
    // it before it is destroyed.
    if (verbose > 10) omu_mem_stats(*mctx, stdout);
    if (kept != nullptr) omu_mem_free(*mctx, kept);
    omu_mem_destroy(mctx);
    // ferror is asked after the flush, so it reports both earlier failed writes and one that shows
    // up only when the buffer is emptied.
    fflush(stdout);
    return ferror(stdout) ? 1 : 0;
}

}  // namespace

// Handles the options the key makers share and returns false for other letters, leaving those to
// the calling tool. The argument pointers are stored without a copy, so the argv strings must stay
// in place while km is used.
bool keymaker_option(keymaker &km, int ch, const char *arg, omu_stdtime_t now) {
    switch (ch) {
        case '3':
            km.nsec3 = true;
            break;
        case 'a':
            km.algname = arg;
            break;
        case 'C':
            km.compat = true;
            break;
        case 'c':
            km.classname = arg;
            break;
        case 'E':
            km.engine = arg;
            break;
        case 'f':
            // Only the first letter counts, in either case. The two flags go to separate fields,
            // so -f can be given twice to set both.
            if (toupper(static_cast<unsigned char>(arg[0])) == 'K')
                km.kskflag = DST_KEYFLAG_KSK;
            else if (toupper(static_cast<unsigned char>(arg[0])) == 'R')
                km.revflag = DST_KEYFLAG_REVOKE;
            else
                fatal("unknown flag '%s'", arg);
            break;
        case 'K': {
            km.directory = arg;
            omu_result_t r = try_dir(km.directory);
            if (r != OMU_R_SUCCESS)
                fatal("cannot open directory %s: %s", km.directory, omu_result_totext(r));
            break;
        }
        case 'n':
            km.nametype = arg;
            break;
        case 't':
            km.type = arg;
            break;
        case 'v':
            verbose = parse_verbose(arg);
            break;
        case 'G':
            km.genonly = true;
            break;
        case 'P':
        case 'A':
        case 'R':
        case 'I':
        case 'D':
            // The option letter selects the timing slot and also appears in the message when it is
            // given twice.
            parse_keytiming(km.times.of(ch), static_cast<char>(ch), arg, now);
            break;
        default:
            return false;
    }
    return true;
}

// Entropy comes first because dst_lib_init2 takes the pool. A pool the tool has already made, from
// a named random file for instance, is kept. The options must have been read by now, since the log
// level is fixed from verbose here.
void keymaker_setup(omu_mem_t *mctx, const char *engine, omu_entropy_t **ectx, omu_log_t **logp) {
    if (*ectx == nullptr) setup_entropy(mctx, nullptr, ectx);
    omu_result_t ret =
        dst_lib_init2(mctx, *ectx, engine, OMU_ENTROPY_BLOCKING | OMU_ENTROPY_GOODONLY);
    if (ret != OMU_R_SUCCESS) fatal("could not initialize dst: %s", omu_result_totext(ret));
    setup_logging(verbose, mctx, logp);
}

// *defaulted is recorded before algname is filled in, as the two cases look alike afterwards. A
// bare "RSA" returns false with advice on standard error, and the caller must then stop; "RSAMD5"
// spelled out passes.
bool keymaker_algorithm(keymaker &km, bool *defaulted) {
    if (defaulted != nullptr) *defaulted = km.algname == nullptr;
    if (km.algname == nullptr) {
        km.algname = km.nsec3 ? "NSEC3RSASHA1" : "RSASHA1";
        if (verbose > 0) fprintf(stderr, "no algorithm specified; defaulting to %s\n", km.algname);
    }
    if (strcasecmp(km.algname, "RSA") == 0) {
        fprintf(stderr,
                "The use of RSA (RSAMD5) is not recommended.\n"
                "If you still wish to use RSA (RSAMD5) please specify \"-a RSAMD5\"\n");
        return false;
    }
    return true;
}

// -1 stands for an option that was not given. A DNSKEY accepts only the DNSSEC protocol value; a
// KEY takes whatever number it was handed.
int keymaker_protocol(int protocol, bool keytype) {
    if (protocol == -1) return DNS_KEYPROTO_DNSSEC;
    if (!keytype && protocol != static_cast<int>(DNS_KEYPROTO_DNSSEC))
        fatal("invalid DNSKEY protocol: %d", protocol);
    return protocol;
}

// Ends the program through fatal, so callers need no path after it.
void keymaker_failed(const char *what, dns_name_t *name, dns_secalg_t alg, omu_result_t result) {
    char namestr[DNS_NAME_FORMATSIZE];
    char algstr[DNS_SECALG_FORMATSIZE];
    dns_name_format(name, namestr, sizeof(namestr));
    dns_secalg_format(alg, algstr, sizeof(algstr));
    fatal("failed to %s key %s/%s: %s\n", what, namestr, algstr, omu_result_totext(result));
}

// Tears down from the top: the key is freed while dst is still up, and the memory context goes
// last, within end_run. label is freed into that context, so it must be null or have been
// allocated from it.
int keymaker_finish(omu_mem_t **mctx, omu_entropy_t **ectx, omu_log_t **logp, dst_key_t **key,
                    int type, const char *directory, char *label) {
    write_key_files(*key, type, directory);
    dst_key_free(key);
    cleanup_logging(logp);
    cleanup_entropy(ectx);
    dst_lib_destroy();
    return end_run(mctx, label);
}

// Both mismatches are fatal; only the wording differs. Once the first test has passed, the major
// numbers are equal, so comparing the minor number alone is enough to spot a newer format. A newer
// major version stops at the INSIST.
void check_keyversion(dst_key_t *key, char *keystr) {
    int major, minor;
    (void)dst_key_getprivateformat(key, &major, &minor);
    INSIST(major <= DST_MAJOR_VERSION);
    if (major < DST_MAJOR_VERSION || minor < DST_MINOR_VERSION)
        fatal("Key %s has incompatible format version %d.%d, use -f to force upgrade to new "
              "version.",
              keystr, major, minor);
    if (minor > DST_MINOR_VERSION)
        fatal("Key %s has incompatible format version %d.%d, use -f to force downgrade to "
              "current version.",
              keystr, major, minor);
}

// Brings the key to the current format whether its minor version is older or newer.
void set_keyversion(dst_key_t *key) {
    int major, minor;
    (void)dst_key_getprivateformat(key, &major, &minor);
    INSIST(major <= DST_MAJOR_VERSION);
    if (major != DST_MAJOR_VERSION || minor != DST_MINOR_VERSION)
        dst_key_setprivateformat(key, DST_MAJOR_VERSION, DST_MINOR_VERSION);
    // Older formats carry no timing metadata: the key is taken as made now.
    if (major < 1 || (major == 1 && minor <= 2)) {
        omu_stdtime_t now;
        omu_stdtime_get(&now);
        dst_key_settime(key, DST_TIME_CREATED, now);
    }
}

// Finds whether a new key's tag equals, or could after a revocation equal, that of a key already
// in dir with the same name and algorithm. exact may be null; it tells a tag in use now from one
// that may clash later.
omu_boolean_t key_collision(omu_uint16_t id, dns_name_t *name, const char *dir, dns_secalg_t alg,
                            omu_mem_t *mctx, omu_boolean_t *exact) {
    if (exact != nullptr) *exact = false;

    dns_dnsseckeylist_t matchkeys;
    OMU_LIST_INIT(matchkeys);
    omu_result_t result = dns_dnssec_findmatchingkeys(name, dir, mctx, &matchkeys);
    if (result == OMU_R_NOTFOUND) return false;

    bool conflict = false;
    for (dns_dnsseckey_t *key = OMU_LIST_HEAD(matchkeys); key != nullptr && !conflict;
         key = OMU_LIST_NEXT(key, link)) {
        if (dst_key_alg(key->key) != alg) continue;
        omu_uint16_t oldid = dst_key_id(key->key);
        // Revoking a key adds 128 to its tag (modulo 2^16): either key may
        // take the other's tag, also across the wrap at 65535.
        omu_uint16_t diff = static_cast<omu_uint16_t>(id - oldid);
        if (diff == 0) {
            conflict = true;
            if (exact != nullptr) *exact = true;
            if (verbose > 1) fprintf(stderr, "Key ID %d exists\n", id);
        } else if (diff == 128 || diff == static_cast<omu_uint16_t>(65536 - 128)) {
            conflict = true;
            if (verbose > 1) fprintf(stderr, "Key ID %d could collide with %d\n", id, oldid);
        }
    }

    dns_dnsseckey_t *key;
    // The search loop may have stopped early, so the list is emptied from its head in a separate
    // pass. Each key is unlinked first, since destroying it frees the link too.
    while ((key = OMU_LIST_HEAD(matchkeys)) != nullptr) {
        OMU_LIST_UNLINK(matchkeys, key, link);
        dns_dnsseckey_destroy(mctx, &key);
    }
    return conflict;
}

// Writes the files into a private staging directory and renames them into place, so a reader of
// the target directory does not meet a half-written key file. type must ask for at least one of
// the two parts.
omu_result_t write_keyfiles(const dst_key_t *key, int type, const char *directory) {
    REQUIRE((type & (DST_TYPE_PUBLIC | DST_TYPE_PRIVATE)) != 0);
    const char *dir = directory != nullptr ? directory : ".";
    char stage[1024];
    size_t dirlen = strlen(dir);
    const char *sep = dirlen > 0 && dir[dirlen - 1] == '/' ? "" : "/";
    // The staging directory sits inside the target, which keeps each rename on one file system.
    // For "keys" and a program called "tool" the pattern is "keys/.tool-XXXXXX"; "keys/" gets no
    // second slash. A path that would be cut short is refused, as mkdtemp needs the X's at the
    // end.
    if (snprintf(stage, sizeof(stage), "%s%s.%s-XXXXXX", dir, sep, program) >=
        static_cast<int>(sizeof(stage)))
        return OMU_R_NOSPACE;
    if (mkdtemp(stage) == nullptr) return DST_R_WRITEERROR;

    // The private file goes first: once it is in place the key material is
    // safe, and the public file only repeats what it holds.
    const int parts[2] = {DST_TYPE_PRIVATE, DST_TYPE_PUBLIC};
    // An empty string marks a part that was not requested, and the later loops skip it by that
    // sign.
    char staged[2][1024] = {{0}, {0}};
    char target[2][1024] = {{0}, {0}};
    omu_result_t result = dst_key_tofile(key, type, stage);
    // Both pairs of names are worked out before anything is renamed, so a name that does not fit
    // fails while the target directory is still untouched.
    for (int i = 0; result == OMU_R_SUCCESS && i < 2; i++) {
        if ((type & parts[i]) == 0) continue;
        omu_buffer_t b;
        omu_buffer_init(&b, staged[i], sizeof(staged[i]));
        result = dst_key_buildfilename(key, parts[i], stage, &b);
        if (result != OMU_R_SUCCESS) break;
        omu_buffer_init(&b, target[i], sizeof(target[i]));
        result = dst_key_buildfilename(key, parts[i], directory, &b);
    }
    for (int i = 0; result == OMU_R_SUCCESS && i < 2; i++) {
        if (staged[i][0] == '\0') continue;
        // rename replaces an existing file of that name in one step. If the private file fails,
        // the loop ends and the public one is not moved.
        if (rename(staged[i], target[i]) != 0) result = DST_R_WRITEERROR;
    }
    if (result == OMU_R_SUCCESS) {
        // Make the renames durable too.
        int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // A failed sync is not reported: the files are already in place under their final names.
        if (dfd >= 0) {
            (void)fsync(dfd);
            close(dfd);
        }
    }

    // Whatever did not reach its place goes with the staging directory.
    for (int i = 0; i < 2; i++)
        if (staged[i][0] != '\0') (void)unlink(staged[i]);
    if (result != OMU_R_SUCCESS) {
        // dst_key_tofile may have failed after writing one file, before its
        // name was known here.
        omu_dir_t d;
        omu_dir_init(&d);
        if (omu_dir_open(&d, stage) == OMU_R_SUCCESS) {
            // The names come from the directory itself, so this also catches a file whose path
            // never reached staged. rmdir below works only on an empty directory.
            while (omu_dir_read(&d) == OMU_R_SUCCESS) {
                if (strcmp(d.entry.name, ".") == 0 || strcmp(d.entry.name, "..") == 0) continue;
                char path[2048];
                snprintf(path, sizeof(path), "%s/%s", stage, d.entry.name);
                (void)unlink(path);
            }
            omu_dir_close(&d);
        }
    }
    (void)rmdir(stage);
    return result;
}

// Base 0 accepts "0x2" as well as "2". Trailing text such as "2x" is refused.
int parse_verbose(const char *arg) {
    char *endp;
    long level = strtol(arg, &endp, 0);
    if (*endp != '\0') fatal("-v must be followed by a number");
    return static_cast<int>(level);
}

// Handles the letters a tool's own switch did not take. A literal -? is a plain request for help
// and gets no complaint, while a rejected letter is named first. usage is expected to exit; if it
// came back, control would go on to the unhandled-option message and exit with 1.
void option_error(int ch, void (*usage)(void)) {
    if (ch == 'F' || ch == '?') {
        if (omu_commandline_option != '?')
            fprintf(stderr, "%s: invalid argument -%c\n", program, omu_commandline_option);
        usage();
    }
    if (ch == 'h') usage();
    fprintf(stderr, "%s: unhandled option -%c\n", program, omu_commandline_option);
    exit(1);
}

// A date sets set and "none" sets unset, so at most one is true, and both false means the option
// was absent. Either one blocks a repeat. now is also the base, so "+1w" counts from the present.
void parse_keytiming(keytiming &t, char letter, const char *arg, omu_int64_t now) {
    if (t.set || t.unset) fatal("-%c specified more than once", letter);
    if (strcasecmp(arg, "none") == 0) {
        t.unset = true;
    } else {
        t.set = true;
        t.value = strtotime(arg, now, now);
    }
}

// Turns the parsed options into metadata on the key. ksk affects only the warning about
// revocation, and now serves as the creation time and as the default for publication and
// activation.
void apply_keytimes(dst_key_t *key, const keytimes &t, bool genonly, bool compat, bool ksk,
                    omu_stdtime_t now) {
    // The compatible format excludes the timing options, even "none", as well as -G. The return
    // keeps the settings below from being applied to such a key.
    if (compat) {
        for (const keytiming *k : {&t.pub, &t.act, &t.rev, &t.inact, &t.del})
            if (k->set || k->unset || genonly)
                fatal("cannot use -C together with -P, -A, -R, -I, -D, or -G options");
        // The old format carries no timing metadata.
        dst_key_setprivateformat(key, 1, 2);
        return;
    }
    dst_key_settime(key, DST_TIME_CREATED, now);
    if (genonly && (t.pub.set || t.act.set)) fatal("cannot use -G together with -P or -A options");

    // Without -P, a key given an activation date is published at that same date; with neither, it
    // is published now. -G leaves the date out, so the key is made but not scheduled.
    if (t.pub.set)
        dst_key_settime(key, DST_TIME_PUBLISH, t.pub.value);
    else if (t.act.set)
        dst_key_settime(key, DST_TIME_PUBLISH, t.act.value);
    else if (!genonly && !t.pub.unset)
        dst_key_settime(key, DST_TIME_PUBLISH, now);

    // Activation does not borrow the publication date: "-P +1w" alone still activates at now.
    if (t.act.set)
        dst_key_settime(key, DST_TIME_ACTIVATE, t.act.value);
    else if (!genonly && !t.act.unset)
        dst_key_settime(key, DST_TIME_ACTIVATE, now);

    if (t.rev.set) {
        if (!ksk)
            fprintf(stderr,
                    "%s: warning: Key is not flagged as a KSK, but -R was used. Revoking a "
                    "ZSK is legal, but undefined.\n",
                    program);
        dst_key_settime(key, DST_TIME_REVOKE, t.rev.value);
    }
    // Inactivation and deletion have no default, so a key without these options is given no end
    // date.
    if (t.inact.set) dst_key_settime(key, DST_TIME_INACTIVE, t.inact.value);
    if (t.del.set) dst_key_settime(key, DST_TIME_DELETE, t.del.value);
}

// Ownership depends on *dir. If it is already set, the result is the argv string itself and must
// not be freed. If it is null, the path is split and both *dir and the result are allocated from
// mctx. The option parser must have finished, as its index picks out the one argument allowed.
char *keyfile_argument(omu_mem_t *mctx, int argc, char **argv, char **dir, bool drop_dot) {
    if (argc < omu_commandline_index + 1 || argv[omu_commandline_index] == nullptr)
        fatal("The key file name was not specified");
    if (argc > omu_commandline_index + 1) fatal("Extraneous arguments");
    char *arg = argv[omu_commandline_index];
    if (*dir != nullptr) return arg;
    char *filename = nullptr;
    omu_result_t result = omu_file_splitpath(mctx, arg, dir, &filename);
    if (result != OMU_R_SUCCESS)
        fatal("cannot process filename %s: %s", arg, omu_result_totext(result));
    // With drop_dot a "." directory becomes null, and is freed here because the caller loses its
    // only pointer to it.
    if (drop_dot && strcmp(*dir, ".") == 0) {
        omu_mem_free(mctx, *dir);
        *dir = nullptr;
    }
    return filename;
}

// The pool has to exist first, because the hash and dst are both given it. The caller receives the
// pool and returns it through finish_keylayer.
omu_entropy_t *setup_keylayer(omu_mem_t *mctx, const char *engine) {
    omu_entropy_t *ectx = nullptr;
    setup_entropy(mctx, nullptr, &ectx);
    if (omu_hash_create(mctx, ectx, DNS_NAME_MAXWIRE) != OMU_R_SUCCESS)
        fatal("Could not initialize hash");
    omu_result_t result =
        dst_lib_init2(mctx, ectx, engine, OMU_ENTROPY_BLOCKING | OMU_ENTROPY_GOODONLY);
    if (result != OMU_R_SUCCESS) fatal("Could not initialize dst: %s", omu_result_totext(result));
    // Callback sources are stopped only after dst has started, so they remain available while it
    // initialises.
    omu_entropy_stopcallbacksources(ectx);
    return ectx;
}

// The last of several options wins, and the earlier copy is freed. A copy is kept instead of arg
// so that *dir can be freed in the same way whether it came from here or from keyfile_argument.
void keydir_option(omu_mem_t *mctx, char **dir, const char *arg) {
    if (*dir != nullptr) omu_mem_free(mctx, *dir);
    *dir = omu_mem_strdup(mctx, arg);
    if (*dir == nullptr) fatal("Failed to allocate memory for directory");
}

// Undoes setup_keylayer in reverse: the key before dst, dst and the hash before the pool they were
// given, the context last. dir may be null; otherwise it must belong to *mctx, since end_run frees
// it there.
int finish_keylayer(omu_mem_t **mctx, omu_entropy_t **ectx, dst_key_t **key, char *dir) {
    dst_key_free(key);
    dst_lib_destroy();
    omu_hash_destroy();
    cleanup_entropy(ectx);
    return end_run(mctx, dir);
}
