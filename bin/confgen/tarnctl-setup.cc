// tarnctl-setup: makes the shared secret of the control channel and prints
// a control-client configuration with the matching daemon statements, or
// with -a writes the key statement to the control key file.
#include <dst/dst.h>
#include <netinet/in.h>
#include <omu/buffer.h>
#include <omu/commandline.h>
#include <omu/file.h>
#include <omu/mem.h>
#include <omu/net.h>
#include <omu/result.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "keygen.h"
#include "util.h"

// progname and verbose stand outside the unnamed namespace, which gives them external linkage:
// other source files can refer to them, unlike the names below.
const char *progname;
omu_boolean_t verbose = OMU_FALSE;

namespace {

constexpr const char *DEFAULT_KEYNAME = "tarnctl-key";
constexpr const char *DEFAULT_SERVER = "127.0.0.1";
constexpr int DEFAULT_PORT = 953;
constexpr int DEFAULT_KEYSIZE = 128;
const char *keydef = "/usr/local/etc/tarnctl.key";
// Storage that progname points into once main has run, hence static and not local to main.
char program[256];

// Prints to stderr and exits with status, even for -h. As it never returns, the option cases that
// call it need no break.
[[noreturn]] void usage(int status) {
    fprintf(stderr,
            "Usage:\n"
            " %s [-a] [-b bits] [-c keyfile] [-k keyname] [-p port] [-r randomfile] [-s addr] "
            "[-t chrootdir] [-u user]\n"
            "  -a:\t\t generate just the key clause and write it to keyfile (%s)\n"
            "  -b bits:\t from 1 through 512, default %d; total length of the secret\n"
            "  -c keyfile:\t specify an alternate key file (requires -a)\n"
            "  -k keyname:\t the name as it will be used  in tarnsrv.conf and tarnctl.conf\n"
            "  -p port:\t the port tarnsrv will listen on and tarnctl will connect to\n"
            "  -r randomfile: source of random data (use \"keyboard\" for key timing)\n"
            "  -s addr:\t the address to which tarnctl should connect\n"
            "  -t chrootdir:\t write a keyfile in chrootdir as well (requires -a)\n"
            "  -u user:\t set the keyfile owner to \"user\" (requires -a)\n",
            progname, keydef, DEFAULT_KEYSIZE);
    exit(status);
}

// A whole decimal number, or -1.
long decimal(const char *text) {
    // Empty text would pass the digit loop and be read as 0, so it is refused first.
    if (*text == '\0') return -1;
    // strtol alone would accept " 5", "+5" or "5x". Allowing only digits also rules out negative
    // results, which keeps -1 free to mean failure.
    for (const char *p = text; *p != '\0'; p++)
        if (!isdigit(static_cast<unsigned char>(*p))) return -1;
    // strtol sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure. A number too large for long ends as -1.
    errno = 0;
    long v = strtol(text, nullptr, 10);
    return errno != 0 ? -1 : v;
}

}  // namespace

int main(int argc, char **argv) {
    progname = omu_file_progname(*argv, program, sizeof(program)) == OMU_R_SUCCESS
                   ? program
                   : "tarnctl-setup";

    omu_boolean_t keyonly = OMU_FALSE, show_final_mem = OMU_FALSE;
    const char *keyname = DEFAULT_KEYNAME, *keyfile = keydef, *randomfile = nullptr;
    const char *serveraddr = DEFAULT_SERVER, *chrootdir = nullptr, *user = nullptr;
    int keysize = DEFAULT_KEYSIZE, port = DEFAULT_PORT;
    // No option changes the algorithm. The range of -b, 1 to 512, is the one generate_key accepts
    // for it.
    dns_secalg_t alg = DST_ALG_HMACMD5;

    omu_commandline_errprint = OMU_FALSE;
    int ch;
    while ((ch = omu_commandline_parse(argc, argv, "ab:c:hk:Mmp:r:s:t:u:Vy:")) != -1) {
        switch (ch) {
            case 'a':
                keyonly = OMU_TRUE;
                break;
            case 'b': {
                long v = decimal(omu_commandline_argument);
                // decimal gives -1 for text such as "abc" or "-5", which gets the first message.
                // "0" is a number and falls to the range check.
                if (v < 0) fatal("-b requires a non-negative number");
                if (v < 1 || v > 512) fatal("-b must be in the range 1 through 512");
                keysize = static_cast<int>(v);
                break;
            }
            case 'c':
                keyfile = omu_commandline_argument;
                break;
            case 'h':
                usage(0);
            // -y is another spelling of -k, and the last one given wins.
            case 'k':
            case 'y':
                keyname = omu_commandline_argument;
                break;
            case 'M':
                omu_mem_debugging = OMU_MEMDEBUG_TRACE;
                break;
            case 'm':
                show_final_mem = OMU_TRUE;
                break;
            case 'p': {
                long v = decimal(omu_commandline_argument);
                // The -1 for malformed text fails the same test as a number that is too large.
                // Port 0 is accepted.
                if (v < 0 || v > 65535) fatal("port '%s' out of range", omu_commandline_argument);
                port = static_cast<int>(v);
                break;
            }
            case 'r':
                randomfile = omu_commandline_argument;
                break;
            case 's': {
                // Room for the longer of the two address forms. The parsed bytes are dropped: the
                // check only validates, and the configuration prints the text as typed.
                unsigned char buf[sizeof(struct in6_addr)];
                if (omu_net_pton(AF_INET, omu_commandline_argument, buf) != 1 &&
                    omu_net_pton(AF_INET6, omu_commandline_argument, buf) != 1)
                    fatal("-s should be an IPv4 or IPv6 address");
                serveraddr = omu_commandline_argument;
                break;
            }
            case 't':
                chrootdir = omu_commandline_argument;
                break;
            case 'u':
                user = omu_commandline_argument;
                break;
            case 'V':
                verbose = OMU_TRUE;
                break;
            case '?':
                usage(refused_option_status(program));
            default:
                fprintf(stderr, "%s: unhandled option -%c\n", program, omu_commandline_option);
                exit(1);
        }
    }
    if (omu_commandline_index < argc) usage(1);

    // Created after the options are parsed, so that the debugging flag of -M is already set.
    omu_mem_t *mctx = create_memory();

    // The longest secret, 512 bits or 64 bytes, takes 88 base64 characters, and the default 128
    // bits take 24. The text is used by its length and not as a terminated string.
    char key_txtsecret[256];
    omu_buffer_t key_txtbuffer;
    omu__buffer_init(&key_txtbuffer, key_txtsecret, sizeof(key_txtsecret));
    generate_key(mctx, randomfile, alg, keysize, &key_txtbuffer);

    if (keyonly) {
        // With -t the owner from -u applies only to the copy under chrootdir. This file is then
        // written without a user, and write_key_file tries to keep the owner of a regular file it
        // replaces.
        write_key_file(keyfile, chrootdir == nullptr ? user : nullptr, keyname, &key_txtbuffer,
                       alg);
        if (chrootdir != nullptr) {
            std::string path = chrootdir;
            // A slash is added only for a relative keyfile: "/jail" with "/etc/x.key" gives
            // "/jail/etc/x.key", and with "x.key" it gives "/jail/x.key".
            if (keyfile[0] != '/') path += "/";
            path += keyfile;
            write_key_file(path.c_str(), user, keyname, &key_txtbuffer, alg);
        }
    } else {
        const char *algname = alg_totext(alg);
        int len = static_cast<int>(key_txtbuffer.used);
        // The daemon's half is printed as comments, so the whole output can be saved as
        // tarnctl.conf. Both halves must carry the same key name, algorithm and secret. serveraddr
        // appears as the listening address and again as the only allowed client.
        printf(
            "# Start of tarnctl.conf\n"
            "key \"%s\" {\n\talgorithm %s;\n\tsecret \"%.*s\";\n};\n\n"
            "options {\n\tdefault-key \"%s\";\n\tdefault-server %s;\n\tdefault-port %d;\n};\n"
            "# End of tarnctl.conf\n\n"
            "# Use with the following in tarnsrv.conf, adjusting the allow list as needed:\n"
            "# key \"%s\" {\n# \talgorithm %s;\n# \tsecret \"%.*s\";\n# };\n# \n"
            "# controls {\n# \tinet %s port %d\n# \t\tallow { %s; } keys { \"%s\"; };\n# };\n"
            "# End of tarnsrv.conf\n",
            keyname, algname, len, key_txtsecret, keyname, serveraddr, port, keyname, algname, len,
            key_txtsecret, serveraddr, port, serveraddr, keyname);
    }
    // Done after both branches, since each reads the secret from this buffer. Unlike a plain
    // memset before the end of main, explicit_bzero is not optimized away.
    explicit_bzero(key_txtsecret, sizeof(key_txtsecret));

    return finish_run(&mctx, show_final_mem);
}
