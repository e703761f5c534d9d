// zpatch-setup: makes a transaction key for dynamic updates and prints its
// key statement with an update-policy hint; it writes no files.
#include <dst/dst.h>
#include <omu/buffer.h>
#include <omu/commandline.h>
#include <omu/file.h>
#include <omu/mem.h>
#include <omu/result.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "keygen.h"
#include "util.h"

// Runs once from option parsing to a printed key statement. The options settle the algorithm, the
// key's name and the kind of policy hint; generate_key then fills a text buffer on the stack, and
// printf writes the statement and, unless -q was given, the instructions around it. Messages go to
// standard error, so standard output holds just the text meant for the configuration. The memory
// context is made after the options are accepted and released by finish_run, whose result is the
// exit status.
const char *progname;
omu_boolean_t verbose = OMU_FALSE;

namespace {

constexpr const char *DEFAULT_KEYNAME = "ddns-key";
char program[256];

// The status tells a request for help (0) from a mistake (1). Because it never returns, the cases
// in main that end in a call to it need no break.
[[noreturn]] void usage(int status) {
    fprintf(stderr,
            "Usage:\n"
            " %s [-a alg] [-k keyname] [-r randomfile] [-q] [-s name | -z zone]\n"
            "  -a alg:        algorithm (default hmac-sha256)\n"
            "  -k keyname:    name of the key as it will be used in tarnsrv.conf\n"
            "  -r randomfile: source of random data (use \"keyboard\" for key timing)\n"
            "  -s name:       domain name to be updated using the created key\n"
            "  -z zone:       name of the zone as it will be used in tarnsrv.conf\n"
            "  -q:            quiet mode: print the key, with no explanatory text\n",
            progname);
    exit(status);
}

}  // namespace

int main(int argc, char **argv) {
    progname = omu_file_progname(*argv, program, sizeof(program)) == OMU_R_SUCCESS ? program
                                                                                   : "zpatch-setup";

    // These defaults belong together: -a replaces alg, algname and keysize in one step. algname
    // stays null without -a, which is why the key statement supplies "hmac-sha256" itself.
    dns_secalg_t alg = DST_ALG_HMACSHA256;
    const char *algname = nullptr;
    int keysize = 256;
    const char *keyname = nullptr, *self_domain = nullptr, *zone = nullptr;
    const char *randomfile = nullptr;
    omu_boolean_t quiet = OMU_FALSE, show_final_mem = OMU_FALSE;

    // The parser's own error output is off, so refused_option_status can word the message and
    // leave a plain -? without one.
    omu_commandline_errprint = OMU_FALSE;
    int ch;
    while ((ch = omu_commandline_parse(argc, argv, "a:hk:Mmr:qs:Vy:z:")) != -1) {
        switch (ch) {
            case 'a':
                algname = omu_commandline_argument;
                // A result of 0 marks a name that was not recognised; it has to stop here, before
                // alg_bits and generate_key are given it.
                alg = alg_fromtext(algname);
                if (alg == 0) fatal("Unsupported algorithm '%s'", algname);
                keysize = alg_bits(alg);
                break;
            case 'h':
                usage(0);
            case 'k':
            case 'y':
                keyname = omu_commandline_argument;
                break;
            case 'M':
                // Options are read before create_memory runs, so the tracing flag is already in
                // place when the context is made.
                omu_mem_debugging = OMU_MEMDEBUG_TRACE;
                break;
            case 'm':
                show_final_mem = OMU_TRUE;
                break;
            case 'q':
                quiet = OMU_TRUE;
                break;
            case 'r':
                randomfile = omu_commandline_argument;
                break;
            case 's':
                self_domain = omu_commandline_argument;
                break;
            case 'V':
                verbose = OMU_TRUE;
                break;
            case 'z':
                zone = omu_commandline_argument;
                break;
            case '?':
                usage(refused_option_status(program));
            default:
                fprintf(stderr, "%s: unhandled option -%c\n", program, omu_commandline_option);
                exit(1);
        }
    }
    // A key is either for one name or for a zone, and the default name and the hint below each
    // follow one of the two.
    if (self_domain != nullptr && zone != nullptr) usage(1);
    if (omu_commandline_index < argc) usage(1);

    omu_mem_t *mctx = create_memory();

    // An explicit -k wins over the derived name. Otherwise the name or zone is appended to the
    // default: "-z example" gives "ddns-key.example", which keeps keys for different zones apart,
    // and with no option it is plain "ddns-key".
    std::string name;
    if (keyname != nullptr) {
        name = keyname;
    } else if (self_domain != nullptr || zone != nullptr) {
        name = std::string(DEFAULT_KEYNAME) + "." + (self_domain != nullptr ? self_domain : zone);
    } else {
        name = DEFAULT_KEYNAME;
    }

    char key_txtsecret[256];
    omu_buffer_t key_txtbuffer;
    omu__buffer_init(&key_txtbuffer, key_txtsecret, sizeof(key_txtsecret));
    generate_key(mctx, randomfile, alg, keysize, &key_txtbuffer);

    if (!quiet)
        printf(
            "# To activate this key, place the following in tarnsrv.conf, and\n"
            "# in a separate keyfile on the system or systems from which zpatch\n"
            "# will be run:\n");
    // The secret is passed with its length, taken from the buffer's used count, since nothing in
    // this function puts a terminator after the text.
    printf(KEY_STATEMENT, name.c_str(), algname != nullptr ? algname : "hmac-sha256",
           static_cast<int>(key_txtbuffer.used), key_txtsecret);
    if (!quiet) {
        // The hint follows the option, not the key's name: -s grants rights on that single name,
        // -z on names within the zone, and neither gives a general example.
        if (self_domain != nullptr) {
            printf(
                "\n# Then, in the \"zone\" statement for the zone containing the\n"
                "# name \"%s\", place an \"update-policy\" statement\n"
                "# like this one, adjusted as needed for your preferred permissions:\n"
                "update-policy {\n\t  grant %s name %s ANY;\n};\n",
                self_domain, name.c_str(), self_domain);
        } else if (zone != nullptr) {
            printf(
                "\n# Then, in the \"zone\" definition statement for \"%s\",\n"
                "# place an \"update-policy\" statement like this one, adjusted as \n"
                "# needed for your preferred permissions:\n"
                "update-policy {\n\t  grant %s zonesub ANY;\n};\n",
                zone, name.c_str());
        } else {
            printf(
                "\n# Then, in the \"zone\" statement for each zone you wish to dynamically\n"
                "# update, place an \"update-policy\" statement granting update permission\n"
                "# to this key.  For example, the following statement grants this key\n"
                "# permission to update any name within the zone:\n"
                "update-policy {\n\tgrant %s zonesub ANY;\n};\n",
                name.c_str());
        }
        printf(
            "\n# After the keyfile has been placed, the following command will\n"
            "# execute zpatch using this key:\nzpatch -k <keyfile>\n");
    }
    // The secret is wiped once it has been printed. explicit_bzero is used because a plain memset
    // on a buffer that is not read again may be optimised away.
    explicit_bzero(key_txtsecret, sizeof(key_txtsecret));

    return finish_run(&mctx, show_final_mem);
}
