// forger: generates one key for an owner name (a DNSSEC zone key, a KEY
// record key, a Diffie-Hellman key or an HMAC secret), sets its timing
// metadata, refuses a tag that collides with a key already in the target
// directory, and writes the public and private key files.
#include <dns/rcode.h>
#include <dns/result.h>
#include <dst/dst.h>
#include <omu/buffer.h>
#include <omu/commandline.h>
#include <omu/entropy.h>
#include <omu/error.h>
#include <omu/mem.h>
#include <omu/region.h>
#include <omu/result.h>
#include <omu/time.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dnssectool.h"

// Turns a command line into one key on disk, with main driving every step in a fixed order. A
// first parse collects only the memory-debugging words and a second fills km and the local
// settings; the algorithm is then resolved, and size, flags and protocol are derived from it and
// checked against each other before any key is made. A loop then generates, dates and tests keys
// until one has a tag that is free in the target directory, and keymaker_finish writes it and
// releases everything. The file-level helpers parse numbers, look up HMAC limits and draw
// progress; program and verbose are the globals the shared tool code reads.
const char *program = "forger";
int verbose = 0;

namespace {

// Upper bound in bits for the RSA algorithms, used by both the usage text and the range checks in
// main, so the two stay in step.
constexpr int MAX_RSA = 4096;
// The four low flag bits, which hold the -s strength of a KEY key. The option is limited to 0..15,
// so its value can be merged into the flags without touching other bits.
constexpr uint32_t DNS_KEYFLAG_SIGNATORYMASK = 0x000F;

// Does not return, so callers need no code after it. Its exit status of 255 sets a usage exit
// apart from the status 1 of fatal.
[[noreturn]] void usage() {
    fprintf(stderr, "Usage:\n");
    fprintf(stderr, "    %s [options] name\n\n", program);
    fprintf(stderr, "Version: %s\n", DNSSECTOOL_VERSION);
    fprintf(stderr, "    name: owner of the key\n");
    fprintf(stderr, "Options:\n");
    fprintf(stderr, "    -K <directory>: write keys into directory\n");
    fprintf(stderr, "    -a <algorithm>:\n");
    fprintf(stderr, "        RSA | RSAMD5 | DSA | RSASHA1 | NSEC3RSASHA1 | NSEC3DSA |\n");
    fprintf(stderr, "        RSASHA256 | RSASHA512 |\n");
    fprintf(stderr, "        DH | HMAC-MD5 | HMAC-SHA1 | HMAC-SHA224 | HMAC-SHA256 | \n");
    fprintf(stderr, "        HMAC-SHA384 | HMAC-SHA512\n");
    fprintf(stderr, "       (default: RSASHA1, or NSEC3RSASHA1 if using -3)\n");
    fprintf(stderr, "    -3: use NSEC3-capable algorithm\n");
    fprintf(stderr, "    -b <key size in bits>:\n");
    fprintf(stderr, "\t RSAMD5:\t[512..%d]\n", MAX_RSA);
    fprintf(stderr, "\t RSASHA1:\t[512..%d]\n", MAX_RSA);
    fprintf(stderr, "\t NSEC3RSASHA1:\t[512..%d]\n", MAX_RSA);
    fprintf(stderr, "\t RSASHA256:\t[512..%d]\n", MAX_RSA);
    fprintf(stderr, "\t RSASHA512:\t[1024..%d]\n", MAX_RSA);
    fprintf(stderr, "\t DH:\t\t[128..4096]\n");
    fprintf(stderr, "\t DSA:\t\t[512..1024] and divisible by 64\n");
    fprintf(stderr, "\t NSEC3DSA:\t[512..1024] and divisible by 64\n");
    fprintf(stderr, "\t HMAC-MD5:\t[1..512]\n");
    fprintf(stderr, "\t HMAC-SHA1:\t[1..160]\n");
    fprintf(stderr, "\t HMAC-SHA224:\t[1..224]\n");
    fprintf(stderr, "\t HMAC-SHA256:\t[1..256]\n");
    fprintf(stderr, "\t HMAC-SHA384:\t[1..384]\n");
    fprintf(stderr, "\t HMAC-SHA512:\t[1..512]\n");
    fprintf(stderr, "        (if using the default algorithm, key size\n"
                    "        defaults to 2048 for KSK, or 1024 for all others)\n");
    fprintf(stderr, "    -n <nametype>: ZONE | HOST | ENTITY | USER | OTHER\n");
    fprintf(stderr, "\t (DNSKEY generation defaults to ZONE)\n");
    fprintf(stderr, "    -c <class>: (default: IN)\n");
    fprintf(stderr, "    -d <digest bits> (0 => max, default)\n");
    fprintf(stderr, "    -E <engine name>\n");
    fprintf(stderr, "    -e: use large exponent (RSAMD5/RSASHA1 only)\n");
    fprintf(stderr, "    -f <keyflag>: KSK | REVOKE\n");
    fprintf(stderr, "    -g <generator>: use specified generator (DH only)\n");
    fprintf(stderr, "    -p <protocol>: (default: 3 [dnssec])\n");
    fprintf(stderr, "    -s <strength>: strength value this key signs DNS records with (default: 0)\n");
    fprintf(stderr, "    -T <rrtype>: DNSKEY | KEY (default: DNSKEY; use KEY for SIG(0))\n");
    fprintf(stderr, "    -t <type>: AUTHCONF | NOAUTHCONF | NOAUTH | NOCONF (default: AUTHCONF)\n");
    fprintf(stderr, "    -r <randomdev>: a file containing random data\n");
    fprintf(stderr, "    -h: print usage and exit\n");
    fprintf(stderr, "    -m <memory debugging mode>:\n");
    fprintf(stderr, "\tusage | trace | record | size | mctx\n");
    fprintf(stderr, "    -v <level>: set verbosity level (0 - 10)\n");
    fprintf(stderr, "Timing options:\n");
    fprintf(stderr, "    -P date/[+-]offset/none: set key publication date (default: now)\n");
    fprintf(stderr, "    -A date/[+-]offset/none: set key activation date (default: now)\n");
    fprintf(stderr, "    -R date/[+-]offset/none: set key revocation date\n");
    fprintf(stderr, "    -I date/[+-]offset/none: set key inactivation date\n");
    fprintf(stderr, "    -D date/[+-]offset/none: set key deletion date\n");
    fprintf(stderr, "    -G: generate key only; do not set -P or -A\n");
    fprintf(stderr, "    -C: generate a backward-compatible key, omitting all dates\n");
    fprintf(stderr, "Output:\n");
    fprintf(stderr, "     K<name>+<alg>+<id>.key, K<name>+<alg>+<id>.private\n");
    exit(255);
}

// Accepts multiples of 64 from 512 to 1024: 768 is 12 * 64 and passes, 700 leaves a remainder of
// 60 and fails. Zero is refused here, so the caller lets the null-key size through before asking.
bool dsa_size_ok(int size) {
    return size >= 512 && size <= 1024 && size % 64 == 0;
}

// Callback for dst_key_generate2, which main passes only for RSA and DSA keys and only when not
// quiet. Codes 0, 1 and 3 have their own character; any other code prints the star.
void progress(int p) {
    char c = '*';
    switch (p) {
        case 0:
            c = '.';
            break;
        case 1:
            c = '+';
            break;
        case 3:
            c = ' ';
            break;
        default:
            break;
    }
    putc(c, stderr);
    fflush(stderr);
}

// The HMAC algorithms: name, number, key size and digest-bit ranges.
struct hmacalg {
    const char *name;
    unsigned int alg;
    // Largest -b value in bits; the smallest accepted is 1 for each of these algorithms.
    int maxsize;
    // Bounds in bits for a non-zero -d. The maximum is the full output length of the hash, and the
    // minimum is half of that but not below 80: MD5 gives 80 rather than 64, SHA-256 gives 128.
    int mindigest, maxdigest;
    const char *sizename;  // as the key size message names it
};
// Drives the name lookup, the size check and the digest check in main, so a row added here takes
// part in all three. The usage text repeats the names and size limits by hand and has to be
// changed along with it.
constexpr hmacalg hmacs[] = {
    {"HMAC-MD5", DST_ALG_HMACMD5, 512, 80, 128, "HMAC-MD5"},
    {"HMAC-SHA1", DST_ALG_HMACSHA1, 160, 80, 160, "HMAC-SHA1"},
    {"HMAC-SHA224", DST_ALG_HMACSHA224, 224, 112, 224, "HMAC-SHA224"},
    {"HMAC-SHA256", DST_ALG_HMACSHA256, 256, 128, 256, "HMAC-SHA256"},
    {"HMAC-SHA384", DST_ALG_HMACSHA384, 384, 192, 384, "HMAC-384"},
    {"HMAC-SHA512", DST_ALG_HMACSHA512, 512, 256, 512, "HMAC-SHA512"},
};

// Null means that alg is not an HMAC, and main relies on that as its test for the HMAC-only rules.
const hmacalg *findhmac(unsigned int alg) {
    for (const hmacalg &h : hmacs)
        if (h.alg == alg) return &h;
    return nullptr;
}

// Sets *ok only when the whole text is one number that fits 32 bits: an empty string fails on the
// first test and "12x" fails because parsing stops at the x. The returned value means nothing when
// *ok is false, so callers test ok before looking at the range.
int number(const char *arg, int base, bool *ok) {
    char *endp;
    long v = strtol(arg, &endp, base);
    *ok = *arg != '\0' && *endp == '\0' && v >= INT32_MIN && v <= INT32_MAX;
    return static_cast<int>(v);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 1) usage();
    dns_result_register();

    static const char *options = "3a:b:Cc:d:E:eFf:g:K:km:n:p:qr:s:T:t:v:hGP:A:R:I:D:";

    // The memory-debugging words must be known before the first context.
    omu_commandline_errprint = false;
    // Turning the parser's own messages off holds for both passes. This pass skips what it does
    // not know, and the second one reports it through option_error, so a bad option is not
    // reported twice.
    int ch;
    while ((ch = omu_commandline_parse(argc, argv, options)) != -1) {
        if (ch != 'm') continue;
        // Repeated -m options add up, since each word only sets its own bit. A word that matches
        // none of the five changes nothing.
        const char *w = omu_commandline_argument;
        if (strcasecmp(w, "record") == 0) omu_mem_debugging |= OMU_MEMDEBUG_RECORD;
        if (strcasecmp(w, "trace") == 0) omu_mem_debugging |= OMU_MEMDEBUG_TRACE;
        if (strcasecmp(w, "usage") == 0) omu_mem_debugging |= OMU_MEMDEBUG_USAGE;
        if (strcasecmp(w, "size") == 0) omu_mem_debugging |= OMU_MEMDEBUG_SIZE;
        if (strcasecmp(w, "mctx") == 0) omu_mem_debugging |= OMU_MEMDEBUG_MCTX;
    }
    // Makes the parser start again from the first argument; without it the second loop would find
    // the options already used up.
    omu_commandline_reset = true;

    omu_mem_t *mctx = nullptr;
    RUNTIME_CHECK(omu_mem_create(0, 0, &mctx) == OMU_R_SUCCESS);
    // Read once, before the options, so that relative times such as -P and -A count from the same
    // moment, and so that keys regenerated after a collision get the same dates.
    omu_stdtime_t now;
    omu_stdtime_get(&now);

    keymaker km;
    // The -1 in size and protocol means "not given", which must stay distinct from 0: a size of 0
    // is what a null key has, and 0 is a value -p accepts. For dbits and generator, 0 itself means
    // not given.
    int size = -1, dbits = 0, protocol = -1, generator = 0, signatory = 0;
    uint32_t flags = 0;
    // Both files are written in any case; DST_TYPE_KEY is added later by -T KEY, by an HMAC
    // algorithm or by DH, and from then on selects the KEY rules instead of the DNSKEY ones.
    int fileopts = DST_TYPE_PRIVATE | DST_TYPE_PUBLIC;
    bool rsa_exp = false, quiet = false;
    omu_entropy_t *ectx = nullptr;
    bool ok;

    while ((ch = omu_commandline_parse(argc, argv, options)) != -1) {
        char *arg = omu_commandline_argument;
        switch (ch) {
            case 'b':
                size = number(arg, 10, &ok);
                if (!ok || size < 0) fatal("-b requires a non-negative number");
                break;
            case 'd':
                dbits = number(arg, 10, &ok);
                if (!ok || dbits < 0) fatal("-d requires a non-negative number");
                break;
            case 'e':
                rsa_exp = true;
                break;
            case 'g':
                generator = number(arg, 10, &ok);
                if (!ok || generator <= 0) fatal("-g requires a positive number");
                break;
            case 'k':
                fatal("The -k option has been deprecated.\n"
                      "To generate a key-signing key, use -f KSK.\n"
                      "To generate a key with TYPE=KEY, use -T KEY.\n");
            case 'm':
                break;  // read in the first pass
            case 'p':
                protocol = number(arg, 10, &ok);
                if (!ok || protocol < 0 || protocol > 255)
                    fatal("-p must be followed by a number [0..255]");
                break;
            case 'q':
                quiet = true;
                break;
            case 'r':
                // Takes effect during parsing, so ectx may already have a source when
                // keymaker_setup runs, which then does not add the system's random device itself.
                setup_entropy(mctx, arg, &ectx);
                break;
            case 's':
                signatory = number(arg, 10, &ok);
                if (!ok || signatory < 0 || signatory > 15)
                    fatal("-s must be followed by a number [0..15]");
                break;
            case 'T':
                if (strcasecmp(arg, "KEY") == 0)
                    fileopts |= DST_TYPE_KEY;
                else if (strcasecmp(arg, "DNSKEY") == 0)
                    ;  // the default
                else
                    fatal("unknown type '%s'", arg);
                break;
            default:
                // The shared options, among them -a, -K, -f, -v and the timing letters, are
                // handled in keymaker_option. What it does not take ends the program in
                // option_error, so the loop goes on only after a recognised option.
                if (!keymaker_option(km, ch, arg, now)) option_error(ch, usage);
        }
    }

    // Progress characters are for a person at a terminal.
    if (isatty(0) == 0) quiet = true;

    omu_log_t *log = nullptr;
    // Has to follow the whole parse: it needs the engine from -E and any source from -r, and the
    // log severity comes from the final value of verbose.
    keymaker_setup(mctx, km.engine, &ectx, &log);

    if (argc < omu_commandline_index + 1) fatal("the key name was not specified");
    if (argc > omu_commandline_index + 1) fatal("extraneous arguments");

    bool use_default;
    // The reason has already been printed when this returns false. After success km.algname is
    // set, either from -a or to the default, and use_default tells which; that later decides
    // whether a missing -b is acceptable.
    if (!keymaker_algorithm(km, &use_default)) return 1;
    const char *algname = km.algname;

    // Zero stands for "no HMAC matched" and sends the name on to the DNSSEC algorithm table below.
    unsigned int alg = 0;
    for (const hmacalg &h : hmacs) {
        if (strcasecmp(algname, h.name) == 0) {
            alg = h.alg;
            // An HMAC secret is stored as a KEY record even without -T KEY, and DH is treated the
            // same way below. This must be settled before the type, name type, flags and protocol
            // are worked out, since they all depend on it.
            fileopts |= DST_TYPE_KEY;
        }
    }
    if (alg == 0) {
        omu_textregion_t r;
        r.base = const_cast<char *>(algname);
        r.length = static_cast<unsigned int>(strlen(algname));
        dns_secalg_t secalg;
        if (dns_secalg_fromtext(&secalg, &r) != OMU_R_SUCCESS)
            fatal("unknown algorithm %s", algname);
        alg = secalg;
        if (alg == DST_ALG_DH) fileopts |= DST_TYPE_KEY;
    }

    check_nsec3_alg(km.nsec3, alg, algname);

    // The -t option matters only for KEY records; for a DNSKEY it has no effect on the flags.
    if (km.type != nullptr && (fileopts & DST_TYPE_KEY) != 0) {
        uint32_t typeflags = keytype_flags(km.type);
        flags |= typeflags;
        // A null key (NOAUTHCONF) has no key data: its size is 0.
        if (typeflags == DST_KEYFLAG_TYPEMASK && size < 0) size = 0;
    }

    // Only a defaulted algorithm has a default size. With neither -a nor -b, -f KSK gives 2048 and
    // anything else 1024; with -a RSASHA256 and no -b the program stops here, unless a null key
    // has already set the size to 0.
    if (size < 0) {
        if (!use_default) fatal("key size not specified (-b option)");
        size = (km.kskflag & DST_KEYFLAG_KSK) != 0 ? 2048 : 1024;
        if (verbose > 0) fprintf(stderr, "key size not specified; defaulting to %d\n", size);
    }

    const hmacalg *hmac = findhmac(alg);
    // The RSA, DH and DSA cases let 0 pass because a null key has that size, while an HMAC needs
    // at least 1. An algorithm with no case and no row in the HMAC table gets no size check here.
    switch (alg) {
        case DST_ALG_RSAMD5:
        case DST_ALG_RSASHA1:
        case DST_ALG_NSEC3RSASHA1:
        case DST_ALG_RSASHA256:
            if (size != 0 && (size < 512 || size > MAX_RSA)) fatal("RSA key size %d out of range", size);
            break;
        case DST_ALG_RSASHA512:
            if (size != 0 && (size < 1024 || size > MAX_RSA)) fatal("RSA key size %d out of range", size);
            break;
        case DST_ALG_DH:
            if (size != 0 && (size < 128 || size > 4096)) fatal("DH key size %d out of range", size);
            break;
        case DST_ALG_DSA:
        case DST_ALG_NSEC3DSA:
            if (size != 0 && !dsa_size_ok(size)) fatal("invalid DSS key size: %d", size);
            break;
        default:
            if (hmac != nullptr && (size < 1 || size > hmac->maxsize))
                fatal("%s key size %d out of range", hmac->sizename, size);
            break;
    }
    // With HMAC-SHA256, -d 100 is below the minimum of 128, and 132 is in range but leaves 4 over
    // when divided by 8, so both are fatal; 136 passes. A dbits of 0 skips the checks.
    if (hmac != nullptr && dbits != 0) {
        if (dbits < hmac->mindigest || dbits > hmac->maxdigest)
            fatal("%s digest bits %d out of range", hmac->name, dbits);
        if (dbits % 8 != 0) fatal("%s digest bits %d not divisible by 8", hmac->name, dbits);
    }

    // Decides three things: whether -e is allowed, what param means to the generator, and whether
    // progress is shown.
    bool rsa = alg == DST_ALG_RSAMD5 || alg == DST_ALG_RSASHA1 || alg == DST_ALG_NSEC3RSASHA1 ||
               alg == DST_ALG_RSASHA256 || alg == DST_ALG_RSASHA512;
    if (rsa_exp && !rsa) fatal("specified RSA exponent for a non-RSA key");
    if (generator != 0 && alg != DST_ALG_DH) fatal("specified DH generator for a non-DH key");

    // For a KEY record a missing -n is fatal in here, so HMAC and DH keys need an explicit name
    // type; a DNSKEY becomes a zone key by default.
    flags |= nametype_flags(km.nametype, (fileopts & DST_TYPE_KEY) != 0);

    dns_rdataclass_t rdclass = strtoclass(km.classname);
    const char *directory = km.directory != nullptr ? km.directory : ".";

    // The strength bits belong to KEY records and the KSK and REVOKE bits to DNSKEY zone keys. An
    // option that does not fit the kind of key is dropped without a message: -s for a DNSKEY, or
    // -f for a KEY or for a DNSKEY with -n OTHER.
    if ((fileopts & DST_TYPE_KEY) != 0)
        flags |= static_cast<uint32_t>(signatory);
    else if ((flags & DST_KEYFLAG_OWNERZONE) != 0)
        flags |= km.kskflag | km.revflag;

    protocol = keymaker_protocol(protocol, (fileopts & DST_TYPE_KEY) != 0);

    // Both type bits set mark a null key, which -t NOAUTHCONF gives on a KEY record. With no -b
    // its size was set to 0 above; -a RSASHA1 -b 1024 passes the RSA range check but is refused
    // here because a null key holds no key data.
    bool nullkey = (flags & DST_KEYFLAG_TYPEMASK) == DST_KEYFLAG_TYPEMASK;
    if (nullkey) {
        if (size > 0) fatal("specified null key with non-zero size");
        if ((flags & DNS_KEYFLAG_SIGNATORYMASK) != 0)
            fatal("specified null key with signing authority");
    }

    // These algorithms are forced to KEY records above, so this catches an explicit -n ZONE given
    // with them.
    if ((flags & DST_KEYFLAG_OWNERMASK) == DST_KEYFLAG_OWNERZONE &&
        (alg == DST_ALG_DH || hmac != nullptr))
        fatal("a key with algorithm '%s' cannot be a zone key", algname);

    // Backs the name that is used in each pass of the loop, so it has to live as long as name
    // does.
    dns_fixedname_t fname;
    dns_name_t *name = keyname_fromtext(argv[omu_commandline_index], &fname);

    // One argument whose meaning depends on the algorithm: for RSA, 1 asks for the large exponent;
    // for DH it is the generator, or 0 when -g was not given; for the others it stays 0.
    unsigned int param = 0;
    bool show_progress = false;
    if (rsa) {
        param = rsa_exp ? 1 : 0;
        show_progress = true;
    } else if (alg == DST_ALG_DH) {
        param = static_cast<unsigned int>(generator);
    } else if (alg == DST_ALG_DSA || alg == DST_ALG_NSEC3DSA) {
        show_progress = true;
    }

    dst_key_t *key = nullptr;
    omu_result_t ret;
    bool conflict;
    // Repeats until a key's tag is free in the directory. There is no limit on the number of
    // passes, because fresh key material normally gives a different tag each time.
    do {
        conflict = false;
        if (!quiet && show_progress) {
            // Printed without a newline so that the progress characters follow on the same line;
            // the putc after generation ends it, also when generation failed, so an error message
            // starts on a line of its own.
            fprintf(stderr, "Generating key pair.");
            ret = dst_key_generate2(name, alg, static_cast<unsigned int>(size), param, flags,
                                    static_cast<unsigned int>(protocol), rdclass, mctx, &key,
                                    &progress);
            putc('\n', stderr);
            fflush(stderr);
        } else {
            ret = dst_key_generate2(name, alg, static_cast<unsigned int>(size), param, flags,
                                    static_cast<unsigned int>(protocol), rdclass, mctx, &key,
                                    nullptr);
        }
        omu_entropy_stopcallbacksources(ectx);

        if (ret != OMU_R_SUCCESS)
            keymaker_failed("generate", name, static_cast<dns_secalg_t>(alg), ret);

        // For an HMAC the checks above keep dbits at 512 or less, so the narrowing loses nothing.
        // Zero, the default, asks for the full digest length.
        dst_key_setbits(key, static_cast<uint16_t>(dbits));

        // Done in each pass, because a collision throws the key away together with its times.
        apply_keytimes(key, km.times, km.genonly, km.compat, km.kskflag != 0, now);

        // A tag that exists, or that either key would take when revoked,
        // would make two keys indistinguishable to a validator.
        if (key_collision(dst_key_id(key), name, directory, static_cast<dns_secalg_t>(alg), mctx,
                          nullptr)) {
            conflict = true;
            // A null key has no random part, so generating it again would give the same tag and
            // the loop would never end. Leaving with conflict still true leads to the fatal
            // message after the loop.
            if (nullkey) {
                dst_key_free(&key);
                break;
            }
            if (verbose > 0) {
                // Needed only for the message, so a name that cannot be built is replaced by a
                // placeholder instead of stopping the program. It must be built before the key is
                // freed.
                char filename[1024];
                omu_buffer_t buf;
                omu_buffer_init(&buf, filename, sizeof(filename));
                if (dst_key_buildfilename(key, 0, directory, &buf) != OMU_R_SUCCESS)
                    snprintf(filename, sizeof(filename), "(unnamed)");
                fprintf(stderr,
                        "%s: %s already exists, or might collide with another key upon "
                        "revokation.  Generating a new key\n",
                        program, filename);
            }
            dst_key_free(&key);
        }
    } while (conflict);

    // Reached with conflict true only through the null-key break; any other key leaves the loop
    // once conflict is false, and key then holds the one to be written.
    if (conflict) fatal("cannot generate a null key due to possible key ID collision");

    // Receives the final fileopts, so a KEY record is written as such. The null label means there
    // is no extra string to free, and the exit status reports whether standard output, which
    // carries the key's base name, could be written.
    return keymaker_finish(&mctx, &ectx, &log, &key, fileopts, directory, nullptr);
}
