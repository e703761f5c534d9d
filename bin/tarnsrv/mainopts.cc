// The parts of the daemon's entry that run before anything else exists:
// the program name and personality, early warnings and fatal errors, the
// memory-statistics file name, and the command line.
#include <omu/commandline.h>
#include <omu/file.h>
#include <omu/log.h>
#include <omu/net.h>
#include <omu/result.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/main.h>
#include <tarnsrv/os.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Turns the command line into the globals and file-level settings that the start-up sequence reads
// later. ns_main_parsecommandline() takes the personality from the program name, saves a printable
// copy of the arguments, then handles the options one by one. Bad input ends in
// ns_main_earlyfatal(), which exits, so the helpers need no error returns. Warnings and fatal
// messages share vreport(), which picks the log or stderr. The small accessors give the other
// parts of the daemon read access to the settings.
char program_name[256] = "tarnsrv";
char saved_command_line[512];
char *memstats_file = nullptr;  // plain malloc: it outlives every memory context
unsigned int memdebugging = 0;
// Zero means that the option was not given, here and in maxudp; create_managers() passes both
// values on unchanged.
unsigned int maxsocks = 0;
unsigned int maxudp = 0;
bool want_stats = false;

// Each word owns one bit, so words combine: "trace,size" gives 1 | 8 = 9.
constexpr struct {
    const char *name;
    unsigned int value;
} mem_debug_flags[] = {{"trace", 1}, {"record", 2}, {"usage", 4}, {"size", 8}, {"mctx", 16}};

// Only prints; the caller chooses the exit status. The text follows the personality known so far,
// so an -l earlier on the line already changes it.
void usage() {
    if (ns_g_skiffdonly) {
        fprintf(stderr,
                "usage: skiffd [-4|-6] [-c conffile | -C resolvconffile] [-d debuglevel]\n"
                "              [-f|-g] [-n number_of_cpus] [-p port] [-P listen-port] [-s]\n"
                "              [-t chrootdir] [-u username] [-i pidfile]\n"
                "              [-m {usage|trace|record|size|mctx}]\n");
        return;
    }
    fprintf(stderr,
            "usage: tarnsrv [-4|-6] [-c conffile] [-d debuglevel] [-E engine] [-f|-g]\n"
            "             [-n number_of_cpus] [-p port] [-s] [-t chrootdir] [-u username]\n"
            "             [-m {usage|trace|record|size|mctx}]\n");
}

// A non-negative decimal number that fits a signed 32-bit integer.
unsigned int parse_int(const char *arg, const char *desc) {
    // strtoll() does not clear errno on success, so an old ERANGE would otherwise be taken for an
    // overflow.
    errno = 0;
    char *endp = nullptr;
    long long value = strtoll(arg, &endp, 10);
    // Both an argument without digits and trailing text are caught: "" leaves endp at the start,
    // "12x" leaves it at the x.
    if (endp == arg || *endp != '\0') ns_main_earlyfatal("%s '%s' must be numeric", desc, arg);
    // "-1" is numeric but fails here, as does 2147483648, one above INT_MAX.
    if (errno == ERANGE || value < 0 || value > INT_MAX)
        ns_main_earlyfatal("%s '%s' out of range", desc, arg);
    return static_cast<unsigned int>(value);
}

// Comma-separated memory-debug words; an empty piece is unknown.
void set_flags(const char *arg, unsigned int *word) {
    const char *p = arg;
    for (;;) {
        const char *end = strchr(p, ',');
        size_t len = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        bool found = false;
        for (const auto &f : mem_debug_flags) {
            // The lengths are compared first, so neither "mct" nor "mctxx" matches "mctx". For
            // "usage,mctx" the first round adds 4 and the second 16, giving 20.
            if (strlen(f.name) == len && memcmp(f.name, p, len) == 0) {
                *word |= f.value;
                found = true;
                break;
            }
        }
        if (!found) ns_main_earlyfatal("unrecognized flag '%.*s'", static_cast<int>(len), p);
        if (end == nullptr) break;
        p = end + 1;
    }
}

// Narrows the range of parse_int() to 1 through 65535, so the cast cannot lose bits; "0" passes
// there and is refused here.
in_port_t parse_port(const char *arg) {
    unsigned int port = parse_int(arg, "port");
    if (port < 1 || port > 65535) ns_main_earlyfatal("port '%s' out of range", arg);
    return static_cast<in_port_t>(port);
}

void vreport(int level, const char *format, va_list args) {
    if (ns_g_lctx != nullptr) {
        omu_log_vwrite(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, level, format, args);
    } else {
        fprintf(stderr, "%s: ", program_name);
        vfprintf(stderr, format, args);
        fprintf(stderr, "\n");
        fflush(stderr);
    }
}

}  // namespace

void ns_main_earlywarning(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vreport(OMU_LOG_WARNING, format, args);
    va_end(args);
}

// Does not return, and callers rely on that: parse_int(), for one, would go on to use a value it
// had just rejected. It leaves through exit(1) without running cleanup().
void ns_main_earlyfatal(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vreport(OMU_LOG_CRITICAL, format, args);
    va_end(args);
    if (ns_g_lctx != nullptr)
        omu_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, OMU_LOG_CRITICAL,
                      "exiting (due to early fatal error)");
    // A daemon that never came up leaves no pid file naming it.
    ns_os_removepidfile();
    exit(1);
}

// Keeps a copy of its own and frees the previous one; null just clears the name. The old string is
// freed before the new one is copied, so the argument must not be the pointer that
// ns_main_memstatsfile() returned.
void ns_main_setmemstats(const char *filename) {
    free(memstats_file);
    memstats_file = filename != nullptr ? strdup(filename) : nullptr;
}

const char *ns_main_memstatsfile(void) { return memstats_file; }

const char *ns_main_programname(void) { return program_name; }
const char *ns_main_savedcommandline(void) { return saved_command_line; }
unsigned int ns_main_memdebugging(void) { return memdebugging; }
unsigned int ns_main_maxsocks(void) { return maxsocks; }
unsigned int ns_main_maxudp(void) { return maxudp; }
bool ns_main_wantmemstats(void) { return want_stats; }

void ns_main_savecommandline(int argc, char *argv[]) {
    char *dst = saved_command_line;
    // Points at the last byte, which is reserved for the terminator, leaving 511 for text.
    char *eob = saved_command_line + sizeof(saved_command_line) - 1;
    bool full = false;
    for (int i = 1; i < argc && !full; i++) {
        if (dst == eob) {
            full = true;
            break;
        }
        *dst++ = ' ';
        for (const char *src = argv[i]; *src != '\0'; src++) {
            // isalnum() is undefined for negative values, which a plain char can hold for bytes
            // above 127.
            const unsigned char c = static_cast<unsigned char>(*src);
            const bool plain = isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/';
            // A backslash and its character are written together or not at all, so the text never
            // ends in half a pair.
            if (dst + (plain ? 1 : 2) > eob) {
                full = true;
                break;
            }
            if (!plain) *dst++ = '\\';
            *dst++ = static_cast<char>(c);
        }
    }
    if (full || dst == eob) {
        // The text filled the buffer: say that something was cut.
        strcpy(eob - 3, "...");
    } else {
        *dst = '\0';
    }
}

// String options are stored as pointers to the parser's argument and not copied, so argv has to
// stay intact while the daemon runs.
void ns_main_parsecommandline(int argc, char *argv[]) {
    if (omu_file_progname(argv[0], program_name, sizeof(program_name)) != OMU_R_SUCCESS)
        ns_main_earlyfatal("program name too long");
    if (strcmp(program_name, "skiffd") == 0) ns_g_skiffdonly = true;

    ns_main_savecommandline(argc, argv);

    bool disable4 = false, disable6 = false;
    // The library's own messages are switched off because the cases below print theirs.
    omu_commandline_errprint = false;
    omu_commandline_reset = true;
    int ch;
    while ((ch = omu_commandline_parse(argc, argv, "46c:C:d:E:fFgi:lm:n:N:p:P:sS:t:T:u:vVx:")) !=
           -1) {
        switch (ch) {
        case '4':
            // Each option sets the other's flag: -4 sets disable6, which a later -6 finds, and the
            // reverse. Repeating the same option is accepted.
            if (disable4) ns_main_earlyfatal("cannot specify -4 and -6");
            if (omu_net_probeipv4() != OMU_R_SUCCESS) ns_main_earlyfatal("IPv4 not supported by OS");
            omu_net_disableipv6();
            disable6 = true;
            break;
        case '6':
            if (disable6) ns_main_earlyfatal("cannot specify -4 and -6");
            if (omu_net_probeipv6() != OMU_R_SUCCESS) ns_main_earlyfatal("IPv6 not supported by OS");
            omu_net_disableipv4();
            disable4 = true;
            break;
        case 'c':
            ns_g_conffile = omu_commandline_argument;
            skiffd_g_conffile = omu_commandline_argument;
            // Here -c looks for an earlier -C, and -C looks for an earlier -c, so the clash is
            // found in either order.
            if (skiffd_g_useresolvconf) ns_main_earlyfatal("cannot specify -c and -C");
            ns_g_conffileset = true;
            break;
        case 'C':
            skiffd_g_resolvconffile = omu_commandline_argument;
            if (ns_g_conffileset) ns_main_earlyfatal("cannot specify -c and -C");
            skiffd_g_useresolvconf = true;
            break;
        case 'd': ns_g_debuglevel = parse_int(omu_commandline_argument, "debug level"); break;
        case 'E': ns_g_engine = omu_commandline_argument; break;
        case 'f': ns_g_foreground = true; break;
        case 'g':
            ns_g_foreground = true;
            ns_g_logstderr = true;
            break;
        case 'i': skiffd_g_defaultpidfile = omu_commandline_argument; break;
        case 'l': ns_g_skiffdonly = true; break;
        case 'm': set_flags(omu_commandline_argument, &memdebugging); break;
        case 'N':
        case 'n':
            ns_g_cpus = parse_int(omu_commandline_argument, "number of cpus");
            // Zero would read as "not given" in create_managers() and select the detected count,
            // so an explicit 0 becomes one thread.
            if (ns_g_cpus == 0) ns_g_cpus = 1;
            break;
        case 'p': ns_g_port = parse_port(omu_commandline_argument); break;
        case 'P': skiffd_g_listenport = parse_port(omu_commandline_argument); break;
        case 's': want_stats = true; break;
        case 'S': maxsocks = parse_int(omu_commandline_argument, "max number of sockets"); break;
        case 't': ns_g_chrootdir = omu_commandline_argument; break;
        case 'T':
            if (strcmp(omu_commandline_argument, "clienttest") == 0)
                ns_g_clienttest = true;
            else if (strcmp(omu_commandline_argument, "nosoa") == 0)
                ns_g_nosoa = true;
            else if (strcmp(omu_commandline_argument, "maxudp512") == 0)
                maxudp = 512;
            else if (strcmp(omu_commandline_argument, "maxudp1460") == 0)
                maxudp = 1460;
            else
                fprintf(stderr, "unknown -T flag '%s\n", omu_commandline_argument);
            break;
        case 'u': ns_g_username = omu_commandline_argument; break;
        case 'v':
            printf("TARN %s\n", ns_g_version);
            exit(0);
        case 'V':
            printf("TARN %s built with %s\n", ns_g_version, ns_g_configargs);
            exit(0);
        case 'F':
            // Accepted by no personality of this program: as unknown.
            usage();
            ns_main_earlyfatal("unknown option '-%c'", 'F');
        case '?':
            usage();
            // The parser also returns '?' for options it does not know; only a literal -? is a
            // request for help and exits with 0.
            if (omu_commandline_option == '?') exit(0);
            ns_main_earlyfatal("unknown option '-%c'", omu_commandline_option);
        default: ns_main_earlyfatal("parsing options returned %d", ch);
        }
    }
    if (omu_commandline_index < argc) {
        usage();
        ns_main_earlyfatal("extra command line arguments");
    }
}
