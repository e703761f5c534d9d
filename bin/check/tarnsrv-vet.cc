// tarnsrv-vet checks a zone file as the daemon would load it; started as
// tarnsrv-compilezone, the same program loads a zone file and writes it out
// again, normally in another format or style.
#include <dns/masterdump.h>
#include <dns/name.h>
#include <dns/result.h>
#include <dns/zone.h>
#include <omu/commandline.h>
#include <omu/dir.h>
#include <omu/entropy.h>
#include <omu/hash.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/util.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "check-tool.h"

namespace {

// Chosen once in main from the name the program was started under. The mode decides the default
// checks, whether an output file is mandatory and whether progress is printed around the dump.
enum progmode_t { progmode_check = 0, progmode_compile = 1 };

const char *prog_name = "tarnsrv-vet";
progmode_t progmode = progmode_check;

// The text depends on progmode and prog_name, so main sets both before it reads any option.
[[noreturn]] void usage() {
    fprintf(stderr,
            "usage: %s [-djqvD] [-c class] [-f inputformat] [-F outputformat] [-t directory] "
            "[-w directory] [-k (ignore|warn|fail)] [-n (ignore|warn|fail)] "
            "[-m (ignore|warn|fail)] [-r (ignore|warn|fail)] "
            "[-i (full|full-sibling|local|local-sibling|none)] [-M (ignore|warn|fail)] "
            "[-S (ignore|warn|fail)] [-W (ignore|warn)] %s zonename filename\n",
            prog_name, progmode == progmode_check ? "[-o filename]" : "-o filename");
    exit(1);
}

// The program's own name: argument 0 after its last "/" (or its last "\"
// when it has none), without a leading "lt-".
const char *own_name(const char *argv0) {
    // A path such as "/src/.libs/lt-tarnsrv-compilezone" gives "tarnsrv-compilezone"; libtool puts
    // the "lt-" in front of binaries run from the build tree. A backslash counts only when there
    // is no slash at all. The result points into argv0, so nothing is allocated or to be freed.
    const char *name = strrchr(argv0, '/');
    if (name == nullptr) name = strrchr(argv0, '\\');
    name = name != nullptr ? name + 1 : argv0;
    if (strncmp(name, "lt-", 3) == 0) name += 3;
    return name;
}

// Compile mode only under the compiler's name; any other name checks, the
// mode that changes nothing on disk.
progmode_t mode_of(const char *name) {
    // Case is ignored, and the ".exe" form is listed because own_name does not remove extensions.
    if (strcasecmp(name, "tarnsrv-compilezone") == 0 ||
        strcasecmp(name, "tarnsrv-compilezone.exe") == 0)
        return progmode_compile;
    return progmode_check;
}

// -k, -m, -n, -r: "warn" sets the report bit without the failure bit,
// "fail" both, "ignore" neither. False for any other word.
bool warnfail(const char *word, unsigned int warnbit, unsigned int failbit) {
    // The comparison is case-sensitive, unlike that of the format names. An unknown word leaves
    // zone_options untouched, and the caller then ends the program through invalid().
    if (strcmp(word, "warn") == 0) {
        zone_options |= warnbit;
        zone_options &= ~failbit;
    } else if (strcmp(word, "fail") == 0) {
        zone_options |= warnbit | failbit;
    } else if (strcmp(word, "ignore") == 0) {
        zone_options &= ~(warnbit | failbit);
    } else {
        return false;
    }
    return true;
}

// -M, -S: alias targets fail unless they only warn or are ignored.
bool aliasmode(const char *word, unsigned int warnbit, unsigned int ignorebit) {
    if (strcmp(word, "warn") == 0) {
        zone_options |= warnbit;
        zone_options &= ~ignorebit;
    } else if (strcmp(word, "fail") == 0) {
        // Failure is the state with both bits clear, so "fail" has to remove whatever an earlier
        // option set: after "-M ignore -M fail" neither bit remains.
        zone_options &= ~(warnbit | ignorebit);
    } else if (strcmp(word, "ignore") == 0) {
        zone_options |= warnbit | ignorebit;
    } else {
        return false;
    }
    return true;
}

// Looks up the word of -i and sets three things from its row: the integrity bit, the sibling bit
// and the three resolver flags. For example, "local-sibling" turns integrity on and leaves
// siblings and the resolver checks off. Each row settles all three, so the last -i wins. An
// unknown word changes nothing and returns false.
bool integrity(const char *word) {
    struct {
        const char *word;
        bool integrity, sibling, resolver;
    } static constexpr modes[] = {
        {"full", true, true, true},    {"full-sibling", true, false, true},
        {"local", true, true, false},  {"local-sibling", true, false, false},
        {"none", false, false, false},
    };
    for (const auto &m : modes) {
        if (strcmp(word, m.word) != 0) continue;
        if (m.integrity)
            zone_options |= CHECK_ZONEOPT_CHECKINTEGRITY;
        else
            zone_options &= ~CHECK_ZONEOPT_CHECKINTEGRITY;
        if (m.sibling)
            zone_options |= CHECK_ZONEOPT_CHECKSIBLING;
        else
            zone_options &= ~CHECK_ZONEOPT_CHECKSIBLING;
        docheckmx = docheckns = dochecksrv = m.resolver ? OMU_TRUE : OMU_FALSE;
        return true;
    }
    return false;
}

// Returns only for a known format; any other word ends the program, so callers need no error path.
dns_masterformat_t format_of(const char *word) {
    if (strcasecmp(word, "text") == 0) return dns_masterformat_text;
    if (strcasecmp(word, "raw") == 0) return dns_masterformat_raw;
    fprintf(stderr, "unknown file format: %s\n", word);
    exit(1);
}

[[noreturn]] void invalid(char letter, const char *word) {
    fprintf(stderr, "invalid argument to -%c: %s\n", letter, word);
    exit(1);
}

// A null name means that no -o was given, in which case a dump requested with -D goes to standard
// output.
bool is_stdout(const char *name) {
    return name == nullptr || strcmp(name, "-") == 0 || strcmp(name, "/dev/fd/1") == 0 ||
           strcmp(name, "/dev/stdout") == 0;
}

}  // namespace

int main(int argc, char **argv) {
    prog_name = own_name(argv[0]);
    progmode = mode_of(prog_name);
    // These defaults have to be set before the options are read, so that an option can take them
    // back. In compile mode bad names fail by default, for instance, yet "-k ignore" clears both
    // of those bits again.
    if (progmode == progmode_check) {
        zone_options |= CHECK_ZONEOPT_CHECKDUPRR;
    } else {
        zone_options |= CHECK_ZONEOPT_CHECKDUPRR | CHECK_ZONEOPT_CHECKWILDCARD |
                        CHECK_ZONEOPT_CHECKNAMES | CHECK_ZONEOPT_CHECKNAMESFAIL |
                        CHECK_ZONEOPT_CHECKNS | CHECK_ZONEOPT_FATALNS;
    }

    int quiet = 0, dumpzone = 0;
    const char *output_filename = nullptr;
    const dns_master_style_t *outputstyle = &dns_master_style_full;
    const char *inputformatstr = nullptr, *outputformatstr = nullptr;
    const char *classname = "IN";
    const char *workdir = nullptr;

    omu_commandline_errprint = OMU_FALSE;
    int c;
    while ((c = omu_commandline_parse(argc, argv, "c:df:hi:jk:m:n:qr:s:t:o:vw:DF:M:S:W:")) != -1) {
        const char *arg = omu_commandline_argument;
        switch (c) {
            case 'c':
                classname = arg;
                break;
            case 'd':
                debug++;
                break;
            case 'D':
                // Counted, but only tested for being non-zero. -o raises it too, so naming an
                // output file is enough to request the dump in check mode.
                dumpzone++;
                break;
            case 'f':
                inputformatstr = arg;
                break;
            case 'F':
                outputformatstr = arg;
                break;
            case 'i':
                if (!integrity(arg)) invalid('i', arg);
                break;
            case 'j':
                nomerge = OMU_FALSE;
                break;
            case 'k':
                if (!warnfail(arg, CHECK_ZONEOPT_CHECKNAMES, CHECK_ZONEOPT_CHECKNAMESFAIL))
                    invalid('k', arg);
                break;
            case 'm':
                if (!warnfail(arg, CHECK_ZONEOPT_CHECKMX, CHECK_ZONEOPT_CHECKMXFAIL))
                    invalid('m', arg);
                break;
            case 'n':
                if (!warnfail(arg, CHECK_ZONEOPT_CHECKNS, CHECK_ZONEOPT_FATALNS)) invalid('n', arg);
                break;
            case 'r':
                if (!warnfail(arg, CHECK_ZONEOPT_CHECKDUPRR, CHECK_ZONEOPT_CHECKDUPRRFAIL))
                    invalid('r', arg);
                break;
            case 'M':
                if (!aliasmode(arg, CHECK_ZONEOPT_WARNMXCNAME, CHECK_ZONEOPT_IGNOREMXCNAME))
                    invalid('M', arg);
                break;
            case 'S':
                if (!aliasmode(arg, CHECK_ZONEOPT_WARNSRVCNAME, CHECK_ZONEOPT_IGNORESRVCNAME))
                    invalid('S', arg);
                break;
            case 'W':
                // Any other word is passed over without a word, as it always was.
                if (strcmp(arg, "warn") == 0)
                    zone_options |= CHECK_ZONEOPT_CHECKWILDCARD;
                else if (strcmp(arg, "ignore") == 0)
                    zone_options &= ~CHECK_ZONEOPT_CHECKWILDCARD;
                break;
            case 'o':
                output_filename = arg;
                dumpzone++;
                break;
            case 'q':
                quiet++;
                break;
            case 's':
                if (strcmp(arg, "full") == 0) {
                    outputstyle = &dns_master_style_full;
                } else if (strcmp(arg, "relative") == 0) {
                    outputstyle = &dns_master_style_default;
                } else {
                    fprintf(stderr, "unknown or unsupported style: %s\n", arg);
                    exit(1);
                }
                break;
            case 't': {
                // The root changes as soon as -t is read, whereas -w is only stored and acted on
                // after the loop. The working directory is therefore looked up inside the new
                // root, whichever of the two options comes first.
                omu_result_t result = omu_dir_chroot(arg);
                if (result != OMU_R_SUCCESS) {
                    fprintf(stderr, "omu_dir_chroot: %s: %s\n", arg, omu_result_totext(result));
                    exit(1);
                }
                break;
            }
            case 'v':
                // Leaves in the middle of parsing, so options after -v are not looked at and no
                // operands are needed.
                printf("%s\n", check_version);
                exit(0);
            case 'w':
                workdir = arg;
                break;
            case '?':
                if (omu_commandline_option != '?')
                    fprintf(stderr, "%s: invalid argument -%c\n", prog_name,
                            omu_commandline_option);
                usage();
            case 'h':
            default:
                usage();
        }
    }

    if (workdir != nullptr) {
        omu_result_t result = omu_dir_chdir(workdir);
        if (result != OMU_R_SUCCESS) {
            fprintf(stderr, "omu_dir_chdir: %s: %s\n", workdir, omu_result_totext(result));
            exit(1);
        }
    }
    // Only the last -f and the last -F are examined, because the words are turned into formats
    // after all options have been read.
    const dns_masterformat_t inputformat =
        inputformatstr != nullptr ? format_of(inputformatstr) : dns_masterformat_text;
    const dns_masterformat_t outputformat =
        outputformatstr != nullptr ? format_of(outputformatstr) : dns_masterformat_text;

    if (progmode == progmode_compile) {
        // Compiling always writes the zone, with or without -D, and so insists on -o. Standard
        // output has to be asked for explicitly, as with "-o -".
        dumpzone = 1;
        if (output_filename == nullptr) {
            fprintf(stderr, "output file required, but not specified\n");
            usage();
        }
    }
    // The zone on standard output keeps it to itself: every message goes to
    // standard error then.
    FILE *errout = dumpzone != 0 && is_stdout(output_filename) ? stderr : stdout;

    // Exactly two operands must remain, the zone name and its file.
    if (argc - omu_commandline_index != 2) usage();
    const char *origin = argv[omu_commandline_index];
    const char *filename = argv[omu_commandline_index + 1];

    omu_mem_t *mctx = nullptr;
    omu_log_t *lctx = nullptr;
    omu_entropy_t *ectx = nullptr;
    omu_result_t result = omu_mem_create(0, 0, &mctx);
    // With -q no log is created and lctx stays null, which is why the teardown tests it before
    // destroying the log.
    if (result == OMU_R_SUCCESS && quiet == 0) result = setup_logging(mctx, errout, &lctx);
    if (result == OMU_R_SUCCESS) result = omu_entropy_create(mctx, &ectx);
    if (result == OMU_R_SUCCESS) result = omu_hash_create(mctx, ectx, DNS_NAME_MAXWIRE);
    if (result != OMU_R_SUCCESS) {
        UNEXPECTED_ERROR("set-up failed: %s", omu_result_totext(result));
        exit(1);
    }
    dns_result_register();

    dns_zone_t *zone = nullptr;
    // The loaded zone is handed back here because the dump below writes from it; it has to be
    // detached before the memory context is destroyed.
    result = load_zone(mctx, origin, filename, inputformat, classname, &zone);
    if (result == OMU_R_SUCCESS && dumpzone != 0) {
        // Standard output under any of its names is written in place: it
        // cannot be replaced by a new file.
        const char *target = is_stdout(output_filename) ? nullptr : output_filename;
        if (progmode == progmode_compile && quiet == 0) {
            fprintf(errout, "dump zone to %s...", output_filename);
            // The text has no newline, so it could stay in the buffer; flushing shows it before
            // the dump begins. It goes to errout, which is standard error when the zone itself is
            // written to standard output.
            fflush(errout);
        }
        result = dump_zone(origin, zone, target, outputformat, outputstyle);
        if (progmode == progmode_compile && quiet == 0) fprintf(errout, "done\n");
    }
    // Stands for the load and, where one was requested, the dump as well.
    if (quiet == 0 && result == OMU_R_SUCCESS) fprintf(errout, "OK\n");
    // A write error on buffered output may appear only at this flush. It turns success into
    // failure, so a zone cut short on standard output does not exit with 0.
    if (fflush(stdout) != 0 && result == OMU_R_SUCCESS) result = OMU_R_FAILURE;

    // Teardown runs on failure too, so the zone and the log are released only if they exist. The
    // hash goes before the entropy source it was created with, and the memory context goes last.
    if (zone != nullptr) dns_zone_detach(&zone);
    if (lctx != nullptr) {
        omu_log_setcontext(nullptr);
        omu_log_destroy(&lctx);
    }
    dns_name_destroy();
    omu_hash_destroy();
    omu_entropy_detach(&ectx);
    omu_mem_destroy(&mctx);
    return result == OMU_R_SUCCESS ? 0 : 1;
}
