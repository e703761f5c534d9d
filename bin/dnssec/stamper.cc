// stamper: sets, clears and prints the timing metadata of an existing key
// pair, rewriting both key files when a time changed. Flags and key tag
// never change, so the file names stay the same.
#include <dns/result.h>
#include <dst/dst.h>
#include <omu/buffer.h>
#include <omu/commandline.h>
#include <omu/entropy.h>
#include <omu/file.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/time.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "dnssectool.h"

// Loads one key pair, applies the timing changes from the command line and writes the pair back.
// main runs straight through: the options are collected into a keytimes value and a set of print
// switches, the key is loaded, its times are set or removed in memory, the chosen ones are
// printed, and both files are rewritten if a timing option was given. Errors met before the write
// end the run with the key files as they were.
const char *program = "stamper";
int verbose = 0;

namespace {

omu_mem_t *mctx = nullptr;

// Does not return, which is why the option loop can call it without a break after it. It is also
// handed to option_error as the way to end on a bad option.
[[noreturn]] void usage() {
    fprintf(stderr, "Usage:\n");
    fprintf(stderr, "    %s [options] keyfile\n\n", program);
    fprintf(stderr, "Version: %s\n", DNSSECTOOL_VERSION);
    fprintf(stderr, "General options:\n");
    fprintf(stderr, "    -E engine:          specify OpenSSL engine\n");
    fprintf(stderr, "    -f:                 force update of old-style keys\n");
    fprintf(stderr, "    -K directory:       set key file location\n");
    fprintf(stderr, "    -v level:           set level of verbosity\n");
    fprintf(stderr, "    -h:                 help\n");
    fprintf(stderr, "Timing options:\n");
    fprintf(stderr, "    -P date/[+-]offset/none: set/unset key publication date\n");
    fprintf(stderr, "    -A date/[+-]offset/none: set/unset key activation date\n");
    fprintf(stderr, "    -R date/[+-]offset/none: set/unset key revocation date\n");
    fprintf(stderr, "    -I date/[+-]offset/none: set/unset key inactivation date\n");
    fprintf(stderr, "    -D date/[+-]offset/none: set/unset key deletion date\n");
    fprintf(stderr, "Printing options:\n");
    fprintf(stderr, "    -p C/P/A/R/I/D/all: print a particular time value or values [default: all]\n");
    fprintf(stderr, "    -u:                 print times in unix epoch format\n");
    fprintf(stderr, "Output:\n");
    fprintf(stderr, "     K<name>+<alg>+<new id>.key, K<name>+<alg>+<new id>.private\n");
    exit(255);
}

// A time the key does not have is printed as UNSET rather than treated as an error, and the value
// of when is not used in that case.
void printtime(dst_key_t *key, int type, const char *tag, bool epoch, FILE *stream) {
    omu_stdtime_t when;
    fprintf(stream, "%s: ", tag);
    if (dst_key_gettime(key, type, &when) == OMU_R_NOTFOUND) {
        fprintf(stream, "UNSET\n");
    } else if (epoch) {
        // Key times are unsigned 32-bit values: after 2038 they stay positive.
        fprintf(stream, "%u\n", static_cast<unsigned int>(when));
    } else {
        // Widened to the platform's 64-bit time before conversion, so dates
        // past 2038 are not read as negative.
        time_t t = static_cast<time_t>(when);
        char buf[64];
        // ctime_r converts to local time and ends its text with a newline, so only the fallback
        // text needs its own. It returns null for a year it cannot represent, and needs at least
        // 26 bytes of buffer.
        const char *text = ctime_r(&t, buf);
        fputs(text != nullptr ? text : "(unrepresentable)\n", stream);
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 1) usage();

    omu_result_t result = omu_mem_create(0, 0, &mctx);
    if (result != OMU_R_SUCCESS) fatal("Out of memory");
    dns_result_register();

    omu_stdtime_t now;
    // Read once, so that offsets given in several options all count from the same moment.
    omu_stdtime_get(&now);

    // The five settable times, each a new value or a removal.
    keytimes times;
    // These are references, not copies: what the option loop stores in times is what the code
    // after loading the key sees through the short names.
    keytiming &pub = times.pub, &act = times.act, &rev = times.rev, &inact = times.inact,
              &del = times.del;
    bool changed = false, force = false, epoch = false;
    bool printcreate = false, printpub = false, printact = false, printrev = false;
    bool printinact = false, printdel = false;
    const char *engine = nullptr;
    char *directory = nullptr;

    // Silences the parser's own messages, since the default case reports bad options through
    // option_error. The -h option has no case of its own and ends up there as well.
    omu_commandline_errprint = false;
    int ch;
    while ((ch = omu_commandline_parse(argc, argv, "E:fK:uhp:v:P:A:R:I:D:")) != -1) {
        switch (ch) {
            case 'E':
                engine = omu_commandline_argument;
                break;
            case 'f':
                force = true;
                break;
            case 'p': {
                const char *p = omu_commandline_argument;
                // The whole word matches in any letter case, but the single letters must be upper
                // case: "PA" selects Publish and Activate, while "pa" ends in usage. Repeated -p
                // options add up.
                if (strcasecmp(p, "all") == 0) {
                    printcreate = printpub = printact = printrev = printinact = printdel = true;
                    break;
                }
                // An empty argument would otherwise skip the loop and select nothing without any
                // message.
                if (*p == '\0') usage();
                for (; *p != '\0'; p++) {
                    switch (*p) {
                        case 'C':
                            printcreate = true;
                            break;
                        case 'P':
                            printpub = true;
                            break;
                        case 'A':
                            printact = true;
                            break;
                        case 'R':
                            printrev = true;
                            break;
                        case 'I':
                            printinact = true;
                            break;
                        case 'D':
                            printdel = true;
                            break;
                        case ' ':
                            break;
                        default:
                            usage();
                    }
                }
                break;
            }
            case 'u':
                epoch = true;
                break;
            case 'K':
                keydir_option(mctx, &directory, omu_commandline_argument);
                break;
            case 'v':
                verbose = parse_verbose(omu_commandline_argument);
                break;
            case 'P':
            case 'A':
            case 'R':
            case 'I':
            case 'D':
                parse_keytiming(times.of(ch), static_cast<char>(ch), omu_commandline_argument, now);
                // Set for a removal too, and even if the new time equals the old one, so giving a
                // timing option is enough to have both files rewritten.
                changed = true;
                break;
            default:
                option_error(ch, usage);
        }
    }

    // Must follow the option loop, because it works with the directory that -K may have set.
    char *filename = keyfile_argument(mctx, argc, argv, &directory, false);
    // The crypto layer has to be running before a key can be loaded from its files.
    omu_entropy_t *ectx = setup_keylayer(mctx, engine);

    dst_key_t *key = nullptr;
    // Both halves are read because both files are written again at the end.
    result = dst_key_fromnamedfile(filename, directory, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, mctx,
                                   &key);
    if (result != OMU_R_SUCCESS)
        fatal("Invalid keyfile %s: %s", filename, omu_result_totext(result));
    if (!dst_key_isprivate(key)) fatal("%s is not a private key", filename);

    char keystr[DST_KEY_FORMATSIZE];
    dst_key_format(key, keystr, sizeof(keystr));

    if (force)
        set_keyversion(key);
    else
        check_keyversion(key, keystr);

    if (verbose > 2) fprintf(stderr, "%s: %s\n", program, keystr);

    // Publish, Activate, Revoke, Inactive, Delete, in that order.
    if (pub.set) dst_key_settime(key, DST_TIME_PUBLISH, pub.value);
    else if (pub.unset) dst_key_unsettime(key, DST_TIME_PUBLISH);

    // Each time follows the same pattern: a new value replaces the old one, a removal deletes it,
    // and with neither flag the loaded time stays. A new value wins if both flags are set.
    if (act.set) dst_key_settime(key, DST_TIME_ACTIVATE, act.value);
    else if (act.unset) dst_key_unsettime(key, DST_TIME_ACTIVATE);

    // Only the revocation date is edited below; the REVOKE flag itself is left alone. The key tag
    // is computed over the flags, so changing that flag would also change the file names. The
    // warnings do not stop the run, and a revoked key without the KSK flag gets both when a date
    // is set.
    uint32_t flags = dst_key_flags(key);
    if (rev.set) {
        if ((flags & DST_KEYFLAG_REVOKE) != 0)
            fprintf(stderr,
                    "%s: warning: Key %s is already revoked; changing the revocation date will "
                    "not affect this.\n",
                    program, keystr);
        if ((flags & DST_KEYFLAG_KSK) == 0)
            fprintf(stderr,
                    "%s: warning: Key %s is not flagged as a KSK, but -R was used.  Revoking a "
                    "ZSK is legal, but undefined.\n",
                    program, keystr);
        dst_key_settime(key, DST_TIME_REVOKE, rev.value);
    } else if (rev.unset) {
        if ((flags & DST_KEYFLAG_REVOKE) != 0)
            fprintf(stderr,
                    "%s: warning: Key %s is already revoked; removing the revocation date will "
                    "not affect this.\n",
                    program, keystr);
        dst_key_unsettime(key, DST_TIME_REVOKE);
    }

    if (inact.set) dst_key_settime(key, DST_TIME_INACTIVE, inact.value);
    else if (inact.unset) dst_key_unsettime(key, DST_TIME_INACTIVE);

    if (del.set) dst_key_settime(key, DST_TIME_DELETE, del.value);
    else if (del.unset) dst_key_unsettime(key, DST_TIME_DELETE);

    // The times after the changes.
    if (printcreate) printtime(key, DST_TIME_CREATED, "Created", epoch, stdout);
    // The order is fixed here, not by the letters: "DP" still prints Publish before Delete. The
    // values come from the key in memory and are printed before the write, so they appear even if
    // the write then fails.
    if (printpub) printtime(key, DST_TIME_PUBLISH, "Publish", epoch, stdout);
    if (printact) printtime(key, DST_TIME_ACTIVATE, "Activate", epoch, stdout);
    if (printrev) printtime(key, DST_TIME_REVOKE, "Revoke", epoch, stdout);
    if (printinact) printtime(key, DST_TIME_INACTIVE, "Inactive", epoch, stdout);
    if (printdel) printtime(key, DST_TIME_DELETE, "Delete", epoch, stdout);

    if (changed) {
        char newname[1024];
        omu_buffer_t buf;
        omu_buffer_init(&buf, newname, sizeof(newname));
        // Built before the write, so that a failure here stops the run with neither file touched.
        result = dst_key_buildfilename(key, DST_TYPE_PUBLIC, directory, &buf);
        if (result != OMU_R_SUCCESS)
            fatal("Failed to build public key filename: %s", omu_result_totext(result));

        // Never in place: a failure (a full disk, say) leaves the old pair
        // as it was rather than a truncated private key.
        result = write_keyfiles(key, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, directory);
        if (result != OMU_R_SUCCESS)
            fatal("Failed to write key %s: %s", keystr, omu_result_totext(result));

        // Printed only after the write has succeeded, so a name on standard output means the
        // updated pair was written.
        printf("%s\n", newname);
        // Rewinds the buffer; without this the private name would be added after the public one.
        omu_buffer_clear(&buf);
        result = dst_key_buildfilename(key, DST_TYPE_PRIVATE, directory, &buf);
        // By this point the files have already been replaced, so this failure affects only the
        // printed name.
        if (result != OMU_R_SUCCESS)
            fatal("Failed to build private key filename: %s", omu_result_totext(result));
        printf("%s\n", newname);
    }

    // The result of the cleanup becomes the exit status of the program.
    return finish_keylayer(&mctx, &ectx, &key, directory);
}
