// voider: revokes a DNSSEC key: sets the REVOKE flag and the Revoke time
// and writes the key under its new tag, optionally removing the files of
// the unrevoked key.
#include <dns/result.h>
#include <dst/dst.h>
#include <omu/buffer.h>
#include <omu/commandline.h>
#include <omu/entropy.h>
#include <omu/file.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dnssectool.h"

// Runs straight through one key: reads the options, loads the key pair, checks its format version
// and flags, sets the revocation time and flag, and writes the result. The flag is part of what
// the key tag is computed from, so the changed key gets a new tag and new file names, and the old
// files stay unless -r is given. Errors before the write end in fatal with nothing changed on
// disk. The one key object is then switched back to its old flags, so that the names of the old
// files can be built from it.
const char *program = "voider";
int verbose = 0;

namespace {

omu_mem_t *mctx = nullptr;

// Ends with status 255 and does not return, which lets main call it, or hand it to option_error,
// without handling a way back.
[[noreturn]] void usage() {
    fprintf(stderr, "Usage:\n");
    fprintf(stderr, "    %s [options] keyfile\n\n", program);
    fprintf(stderr, "Version: %s\n", DNSSECTOOL_VERSION);
    fprintf(stderr, "    -E engine:    specify OpenSSL engine\n");
    fprintf(stderr, "    -f:\t   force overwrite\n");
    fprintf(stderr, "    -K directory: use directory for key files\n");
    fprintf(stderr, "    -h:\t   help\n");
    fprintf(stderr, "    -r:\t   remove old keyfiles after creating revoked version\n");
    fprintf(stderr, "    -v level:\t   set level of verbosity\n");
    fprintf(stderr, "Output:\n");
    fprintf(stderr, "     K<name>+<alg>+<new id>.key, K<name>+<alg>+<new id>.private\n");
    exit(255);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 1) usage();

    omu_result_t result = omu_mem_create(0, 0, &mctx);
    if (result != OMU_R_SUCCESS) fatal("Out of memory");
    dns_result_register();

    const char *engine = nullptr;
    char *dir = nullptr;
    bool force = false, removefile = false;

    // Turns off the parser's own messages; unknown options reach the default case and are reported
    // there.
    omu_commandline_errprint = false;
    int ch;
    // A colon marks an option that takes an argument. The letter h is listed but has no case, so
    // it goes to option_error along with the bad options.
    while ((ch = omu_commandline_parse(argc, argv, "E:fK:rhv:")) != -1) {
        switch (ch) {
            case 'E':
                engine = omu_commandline_argument;
                break;
            case 'f':
                force = true;
                break;
            case 'K':
                // The whole key file argument is then looked up in it.
                keydir_option(mctx, &dir, omu_commandline_argument);
                break;
            case 'r':
                removefile = true;
                break;
            case 'v':
                verbose = parse_verbose(omu_commandline_argument);
                break;
            default:
                option_error(ch, usage);
        }
    }

    // Has to follow the option loop, since it takes dir and a -K must have been seen by then.
    char *filename = keyfile_argument(mctx, argc, argv, &dir, true);
    omu_entropy_t *ectx = setup_keylayer(mctx, engine);

    dst_key_t *key = nullptr;
    result = dst_key_fromnamedfile(filename, dir, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, mctx, &key);
    if (result != OMU_R_SUCCESS)
        fatal("Invalid keyfile name %s: %s", filename, omu_result_totext(result));

    // Formatted before the flags change, so every later message names the key by its unrevoked
    // tag, the one the user knows.
    char keystr[DST_KEY_FORMATSIZE];
    dst_key_format(key, keystr, sizeof(keystr));
    if (verbose > 2) fprintf(stderr, "%s: %s\n", program, keystr);

    // So -f does two jobs: it accepts a key in another format version, which is then written in
    // the current one, and it permits overwriting below.
    if (force)
        set_keyversion(key);
    else
        check_keyversion(key, keystr);

    // The original flags are kept, both to add the new bit and to return to the old tag when the
    // old files are removed.
    uint32_t flags = dst_key_flags(key);
    if ((flags & DST_KEYFLAG_REVOKE) != 0) fatal("Key %s is already revoked", keystr);
    if ((flags & DST_KEYFLAG_KSK) == 0)
        fprintf(stderr,
                "%s: warning: Key is not flagged as a KSK. Revoking a ZSK is legal, but "
                "undefined.\n",
                program);

    omu_stdtime_t now;
    omu_stdtime_get(&now);
    dst_key_settime(key, DST_TIME_REVOKE, now);
    result = dst_key_setflags(key, flags | DST_KEYFLAG_REVOKE);
    if (result != OMU_R_SUCCESS) fatal("Failed to revoke key %s: %s", keystr, omu_result_totext(result));

    char newname[1024];
    omu_buffer_t buf;
    omu_buffer_init(&buf, newname, sizeof(newname));
    // The name is built after the flag was set, so it carries the new tag. The text lands in
    // newname, which buf wraps; buf is cleared before each further use, or the next name would be
    // appended.
    result = dst_key_buildfilename(key, DST_TYPE_PUBLIC, dir, &buf);
    if (result != OMU_R_SUCCESS)
        fatal("Failed to build public key filename: %s", omu_result_totext(result));
    if (omu_file_exists(newname) && !force)
        fatal("Key file %s already exists; use -f to force overwrite", newname);

    // Written aside and renamed into place: a failure leaves no half key.
    result = write_keyfiles(key, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir);
    if (result != OMU_R_SUCCESS) fatal("Failed to write key %s: %s", keystr, omu_result_totext(result));

    omu_buffer_clear(&buf);
    // Type 0 selects neither the public nor the private file, so the line printed is the base name
    // the two share.
    result = dst_key_buildfilename(key, 0, dir, &buf);
    if (result != OMU_R_SUCCESS) fatal("Failed to build key filename: %s", omu_result_totext(result));
    printf("%s\n", newname);

    // An RSAMD5 tag does not depend on the flags: the old files are the new.
    if (removefile && dst_key_alg(key) != DST_ALG_RSAMD5) {
        // The new files are already written, so changing the key in memory affects nothing but the
        // names built from it. If this fails, the old files stay.
        if (dst_key_setflags(key, flags & ~DST_KEYFLAG_REVOKE) == OMU_R_SUCCESS) {
            omu_buffer_clear(&buf);
            // A missing file is skipped and a failed removal is ignored: the revoked key is
            // complete on disk by now.
            if (dst_key_buildfilename(key, DST_TYPE_PRIVATE, dir, &buf) == OMU_R_SUCCESS &&
                omu_file_exists(newname))
                (void)omu_file_remove(newname);
            omu_buffer_clear(&buf);
            if (dst_key_buildfilename(key, DST_TYPE_PUBLIC, dir, &buf) == OMU_R_SUCCESS &&
                omu_file_exists(newname))
                (void)omu_file_remove(newname);
        }
    }

    // Takes the pointers by address to release what main set up, and its result becomes the exit
    // status.
    return finish_keylayer(&mctx, &ectx, &key, dir);
}
