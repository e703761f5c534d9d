// hsmfetch: makes key files for a key pair that lives in a cryptographic
// token: the key is loaded by label through a crypto engine, given flags,
// timing metadata and the tag collision test, and written as a public and
// a private key file (the private file names the engine and the label).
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

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dnssectool.h"

// Turns a key pair held behind a crypto engine into key files, starting from a label instead of
// generating key material. main collects the options in a keymaker and a few locals, then settles
// algorithm, record type and flags in that order, because later steps read what earlier ones
// fixed. The key is then fetched with dst_key_fromlabel, given its times, compared with the key
// files in the chosen directory and handed to keymaker_finish. A problem found on the way ends the
// run before that last call.
const char *program = "hsmfetch";
int verbose = 0;

namespace {

// Takes no arguments because option_error receives it as a callback; it exits with status 255 and
// does not return.
[[noreturn]] void usage() {
    fprintf(stderr, "Usage:\n");
    fprintf(stderr, "    %s -l label [options] name\n\n", program);
    fprintf(stderr, "Version: %s\n", DNSSECTOOL_VERSION);
    fprintf(stderr, "Required options:\n");
    fprintf(stderr, "    -l label: label of the key pair\n");
    fprintf(stderr, "    name: owner of the key\n");
    fprintf(stderr, "Other options:\n");
    fprintf(stderr, "    -a algorithm: %s\n",
            "RSA | RSAMD5 | DH | DSA | RSASHA1 | NSEC3DSA | NSEC3RSASHA1 | RSASHA256 | RSASHA512");
    fprintf(stderr, "       (default: RSASHA1, or NSEC3RSASHA1 if using -3)\n");
    fprintf(stderr, "    -3: use NSEC3-capable algorithm\n");
    fprintf(stderr, "    -c class (default: IN)\n");
    fprintf(stderr, "    -E enginename\n");
    fprintf(stderr, "    -f keyflag: KSK | REVOKE\n");
    fprintf(stderr, "    -K directory: directory in which to place key files\n");
    fprintf(stderr, "    -k: generate a TYPE=KEY key\n");
    fprintf(stderr, "    -n nametype: ZONE | HOST | ENTITY | USER | OTHER\n");
    fprintf(stderr, "        (DNSKEY generation defaults to ZONE\n");
    fprintf(stderr, "    -p protocol: default: 3 [dnssec]\n");
    fprintf(stderr, "    -t type: AUTHCONF | NOAUTHCONF | NOAUTH | NOCONF (default: AUTHCONF)\n");
    fprintf(stderr, "    -y: permit keys that might collide\n");
    fprintf(stderr, "    -v verbose level\n");
    fprintf(stderr, "Date options:\n");
    fprintf(stderr, "    -P date/[+-]offset: set key publication date\n");
    fprintf(stderr, "    -A date/[+-]offset: set key activation date\n");
    fprintf(stderr, "    -R date/[+-]offset: set key revocation date\n");
    fprintf(stderr, "    -I date/[+-]offset: set key inactivation date\n");
    fprintf(stderr, "    -D date/[+-]offset: set key deletion date\n");
    fprintf(stderr, "    -G: generate key only; do not set -P or -A\n");
    fprintf(stderr, "    -C: generate a backward-compatible key, omitting all dates\n");
    fprintf(stderr, "Output:\n");
    fprintf(stderr, "     K<name>+<alg>+<id>.key, K<name>+<alg>+<id>.private\n");
    exit(255);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 1) usage();

    omu_mem_t *mctx = nullptr;
    RUNTIME_CHECK(omu_mem_create(0, 0, &mctx) == OMU_R_SUCCESS);
    dns_result_register();
    omu_stdtime_t now;
    // One clock reading serves both keymaker_option and apply_keytimes, so offsets and defaults
    // are measured from the same second.
    omu_stdtime_get(&now);

    keymaker km;
    const char *given_label = nullptr;
    // -1 lies outside the accepted range 0..255, so keymaker_protocol can tell a missing -p from
    // an explicit 0.
    int protocol = -1;
    uint32_t flags = 0;
    int options = DST_TYPE_PRIVATE | DST_TYPE_PUBLIC;
    bool avoid_collisions = true;

    omu_commandline_errprint = false;
    int ch;
    while ((ch = omu_commandline_parse(argc, argv, "3a:Cc:E:f:K:kl:n:p:t:v:yFhGP:A:R:I:D:")) !=
           -1) {
        char *arg = omu_commandline_argument;
        switch (ch) {
            case 'k':
                options |= DST_TYPE_KEY;
                break;
            case 'l':
                given_label = arg;
                break;
            case 'p': {
                char *endp;
                long v = strtol(arg, &endp, 10);
                // An empty argument fails the first test, "3x" leaves endp on the x, and 300 fails
                // the range. A number too large for long comes back from strtol as LONG_MAX, which
                // the range test refuses as well.
                if (*arg == '\0' || *endp != '\0' || v < 0 || v > 255)
                    fatal("-p must be followed by a number [0..255]");
                protocol = static_cast<int>(v);
                break;
            }
            case 'y':
                avoid_collisions = false;
                break;
            default:
                if (!keymaker_option(km, ch, arg, now)) option_error(ch, usage);
        }
    }

    omu_entropy_t *ectx = nullptr;
    omu_log_t *log = nullptr;
    // Has to follow the option loop, since the engine name comes from there.
    keymaker_setup(mctx, km.engine, &ectx, &log);

    if (given_label == nullptr) fatal("the key label was not specified");
    // Exactly one positional argument is accepted: with omu_commandline_index at 3, argc must be
    // 4.
    if (argc < omu_commandline_index + 1) fatal("the key name was not specified");
    if (argc > omu_commandline_index + 1) fatal("extraneous arguments");

    char *label = nullptr;
    // A label that contains a colon is taken to name its engine already and is kept as given.
    // Otherwise a non-empty engine name goes in front: engine pkcs11 and label zsk give
    // pkcs11:zsk.
    if (strchr(given_label, ':') == nullptr && km.engine != nullptr && strlen(km.engine) != 0U) {
        // The 2 extra bytes hold the colon and the terminating NUL: 6 + 3 + 2 = 11 for pkcs11:zsk.
        size_t len = strlen(km.engine) + strlen(given_label) + 2;
        label = static_cast<char *>(omu_mem_allocate(mctx, len));
        if (label == nullptr) fatal("cannot allocate memory");
        snprintf(label, len, "%s:%s", km.engine, given_label);
    } else {
        label = omu_mem_strdup(mctx, given_label);
        if (label == nullptr) fatal("cannot allocate memory");
    }

    if (!keymaker_algorithm(km, nullptr)) return 1;
    const char *algname = km.algname;
    dns_secalg_t alg;
    {
        omu_textregion_t r;
        r.base = const_cast<char *>(algname);
        r.length = static_cast<unsigned int>(strlen(algname));
        if (dns_secalg_fromtext(&alg, &r) != OMU_R_SUCCESS) fatal("unknown algorithm %s", algname);
    }
    // Diffie-Hellman keys become TYPE=KEY even without -k. This must come before the flag code
    // below, which tests DST_TYPE_KEY.
    if (alg == DST_ALG_DH) options |= DST_TYPE_KEY;

    check_nsec3_alg(km.nsec3, alg, algname);

    // -t has an effect on KEY records alone; for a DNSKEY it is dropped without a message.
    if (km.type != nullptr && (options & DST_TYPE_KEY) != 0) flags |= keytype_flags(km.type);
    flags |= nametype_flags(km.nametype, (options & DST_TYPE_KEY) != 0);

    dns_rdataclass_t rdclass = strtoclass(km.classname);
    const char *directory = km.directory != nullptr ? km.directory : ".";

    // The bits from -f are added just for DNSKEY zone keys; with -k or another name type they
    // leave flags unchanged.
    if ((options & DST_TYPE_KEY) == 0 && (flags & DST_KEYFLAG_OWNERZONE) != 0)
        flags |= km.kskflag | km.revflag;

    protocol = keymaker_protocol(protocol, (options & DST_TYPE_KEY) != 0);

    // Diffie-Hellman agrees on shared secrets and cannot sign, so such a key is of no use to a
    // zone.
    if ((flags & DST_KEYFLAG_OWNERMASK) == DST_KEYFLAG_OWNERZONE && alg == DST_ALG_DH)
        fatal("a key with algorithm '%s' cannot be a zone key", algname);

    // fname is the storage behind name and must stay in scope as long as name is used, down to the
    // collision test.
    dns_fixedname_t fname;
    dns_name_t *name = keyname_fromtext(argv[omu_commandline_index], &fname);

    // No PIN is passed: the engine reads it from the file the label names.
    dst_key_t *key = nullptr;
    omu_result_t ret = dst_key_fromlabel(name, alg, flags, static_cast<unsigned int>(protocol),
                                         rdclass, km.engine, label, nullptr, mctx, &key);
    // Done before ret is examined, so the failure path stops the sources too.
    omu_entropy_stopcallbacksources(ectx);
    if (ret != OMU_R_SUCCESS) keymaker_failed("get", name, alg, ret);

    apply_keytimes(key, km.times, km.genonly, km.compat, km.kskflag != 0, now);

    // There is nothing to regenerate: a colliding token key is refused (or,
    // with -y, kept with a warning when only a revocation would collide).
    omu_boolean_t exact = false;
    // Setting the revoke bit changes a key's tag, so a key without a clash now can still clash
    // later; exact tells the two cases apart.
    if (key_collision(dst_key_id(key), name, directory, alg, mctx, &exact)) {
        char filename[1024];
        omu_buffer_t buf;
        omu_buffer_init(&buf, filename, sizeof(filename));
        ret = dst_key_buildfilename(key, 0, directory, &buf);
        check_result(ret, "dst_key_buildfilename()");
        // avoid_collisions is not consulted here: an exact match is fatal even with -y.
        if (exact) fatal("%s: %s already exists\n", program, filename);
        if (avoid_collisions)
            fatal("%s: %s could collide with another key upon revokation\n", program, filename);
        fprintf(stderr,
                "%s: WARNING: Key %s could collide with another key upon revokation.  If you "
                "plan to revoke keys, destroy this key and generate a different one.\n",
                program, filename);
    }

    return keymaker_finish(&mctx, &ectx, &log, &key, options, directory, label);
}
