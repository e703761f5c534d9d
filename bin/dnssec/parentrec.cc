// parentrec: prints the DS (or, under a lookaside domain, DLV) records a
// parent zone needs for a child's keys, from a public key file, a keyset
// file or the apex DNSKEY set of a zone file.
#include <dns/db.h>
#include <dns/ds.h>
#include <dns/name.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/rdatastruct.h>
#include <dns/result.h>
#include <dst/dst.h>
#include <omu/buffer.h>
#include <omu/commandline.h>
#include <omu/entropy.h>
#include <omu/hash.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dnssectool.h"

// Derives delegation records from DNSKEY data and prints them on standard output. main picks one
// of three sources: a keyset file, a zone file, or a single public key file. The first two set the
// owner with initname, load a temporary database and walk its DNSKEY set; the third lets loadkey
// fill in owner, class and record data from the key itself. Both paths meet in emitboth, which
// calls emit for one digest type or for two. The owner name and class travel in file-level
// variables, so they must be set before a record is emitted.
const char *program = "parentrec";
int verbose = 0;

namespace {

// State shared by the helpers below. name points into fixed, so setting up fixed again replaces
// the current owner name. rdclass comes from -c at first, but loadkey overwrites it with the class
// of the key.
omu_mem_t *mctx = nullptr;
dns_fixedname_t fixed;
dns_name_t *name = nullptr;
dns_rdataclass_t rdclass;

constexpr unsigned int DIGEST_SHA1 = 1;
constexpr unsigned int DIGEST_SHA256 = 2;

[[noreturn]] void usage() {
    fprintf(stderr, "Usage:\n");
    fprintf(stderr, "    %s options [-K dir] keyfile\n\n", program);
    fprintf(stderr, "    %s options [-K dir] [-c class] -s dnsname\n\n", program);
    fprintf(stderr, "    %s options -f zonefile (as zone name)\n\n", program);
    fprintf(stderr, "    %s options -f zonefile zonename\n\n", program);
    fprintf(stderr, "Version: %s\n", DNSSECTOOL_VERSION);
    fprintf(stderr, "Options:\n");
    fprintf(stderr, "    -v <verbose level>\n");
    fprintf(stderr, "    -K <directory>: directory in which to find key file or keyset file\n");
    fprintf(stderr, "    -a algorithm: digest algorithm (SHA-1 or SHA-256)\n");
    fprintf(stderr, "    -1: use SHA-1\n");
    fprintf(stderr, "    -2: use SHA-256\n");
    fprintf(stderr, "    -l: add lookaside zone and print DLV records\n");
    fprintf(stderr, "    -s: read keyset from keyset-<dnsname> file\n");
    fprintf(stderr, "    -c class: rdata class for DS set (default: IN)\n");
    fprintf(stderr, "    -f file: read keyset from zone file\n");
    fprintf(stderr, "    -A: when used with -f, include all keys in DS set, not just KSKs\n");
    fprintf(stderr, "Output: DS or DLV RRs\n");
    exit(255);
}

// Parses setname relative to the root, so "example.com" and "example.com." give the same absolute
// name. The result lands in the shared name, which the database code and emit read later.
omu_result_t initname(const char *setname) {
    dns_fixedname_init(&fixed);
    name = dns_fixedname_name(&fixed);
    omu_buffer_t buf;
    omu_buffer_init(&buf, const_cast<char *>(setname), strlen(setname));
    // The parser reads the used part of the buffer, so the text has to be marked as used first.
    omu_buffer_add(&buf, strlen(setname));
    return dns_name_fromtext(name, &buf, dns_rootname, 0, nullptr);
}

// Creates an in-memory zone database at the shared name and fills it from the file, so initname
// and the class must come first. The caller owns the reference left in dbp.
void db_load_from_stream(dns_db_t **dbp, const char *filename) {
    omu_result_t result = dns_db_create(mctx, "rbt", name, dns_dbtype_zone, rdclass, 0, nullptr, dbp);
    if (result != OMU_R_SUCCESS) fatal("can't create database");
    result = dns_db_load(*dbp, filename);
    // DNS_R_SEENINCLUDE reports that the file held an $INCLUDE directive; the data was loaded, so
    // it counts as success.
    if (result != OMU_R_SUCCESS && result != DNS_R_SEENINCLUDE)
        fatal("can't load %s: %s", filename, omu_result_totext(result));
}

// Reads the DNSKEY set of the set name from filename into rdataset.
void loadsetfromfile(const char *filename, dns_rdataset_t *rdataset) {
    dns_db_t *db = nullptr;
    db_load_from_stream(&db, filename);

    dns_dbnode_t *node = nullptr;
    // false means the node is not created when absent, so a file without the name is reported
    // instead of yielding an empty node.
    omu_result_t result = dns_db_findnode(db, name, false, &node);
    if (result != OMU_R_SUCCESS) {
        char namestr[DNS_NAME_FORMATSIZE];
        dns_name_format(name, namestr, sizeof(namestr));
        fatal("can't find %s node in %s", namestr, filename);
    }
    result = dns_db_findrdataset(db, node, nullptr, dns_rdatatype_dnskey, 0, 0, rdataset, nullptr);
    // Both codes mean that the name exists without a DNSKEY set, which gets its own message; other
    // failures get the general one.
    if (result == OMU_R_NOTFOUND || result == DNS_R_NXRRSET) {
        char namestr[DNS_NAME_FORMATSIZE];
        dns_name_format(name, namestr, sizeof(namestr));
        fatal("no DNSKEY RR for %s in %s", namestr, filename);
    } else if (result != OMU_R_SUCCESS) {
        fatal("dns_db_findrdataset");
    }
    // main walks rdataset after these two detaches: a bound rdataset keeps its own hold on the
    // node data until it is disassociated.
    dns_db_detachnode(db, &node);
    dns_db_detach(&db);
}

// Builds the path in a fixed buffer, checking the room before each append it makes itself. With
// directory "keys" and name example.com the result is "keys/keyset-example.com.", final dot
// included. OMU_R_NOSPACE means the path is too long; a file that cannot be loaded ends the run
// inside loadsetfromfile.
omu_result_t loadkeyset(const char *dirname, dns_rdataset_t *rdataset) {
    char filename[1024];
    omu_buffer_t buf;
    omu_buffer_init(&buf, filename, sizeof(filename));
    if (dirname != nullptr) {
        size_t len = strlen(dirname);
        bool slash = len > 0 && dirname[len - 1] == '/';
        // The slash is counted just when it has to be added: "keys" needs 5 bytes, "keys/" also 5.
        if (omu_buffer_availablelength(&buf) < len + (slash ? 0 : 1)) return OMU_R_NOSPACE;
        omu_buffer_putmem(&buf, reinterpret_cast<const unsigned char *>(dirname),
                          static_cast<unsigned int>(len));
        if (!slash) omu_buffer_putstr(&buf, "/");
    }
    // 7 is the length of "keyset-" without a NUL.
    if (omu_buffer_availablelength(&buf) < 7) return OMU_R_NOSPACE;
    omu_buffer_putstr(&buf, "keyset-");
    omu_result_t result = dns_name_tofilenametext(name, false, &buf);
    check_result(result, "dns_name_tofilenametext()");
    if (omu_buffer_availablelength(&buf) == 0) return OMU_R_NOSPACE;
    // The buffer functions do not terminate the text, and loadsetfromfile needs a C string.
    omu_buffer_putuint8(&buf, 0);
    loadsetfromfile(filename, rdataset);
    return OMU_R_SUCCESS;
}

// Diagnostic output from verbose level 3 on. A key that cannot be parsed is passed over in
// silence, since emit works on the raw record and does not need the parsed key.
void logkey(dns_rdata_t *rdata) {
    if (verbose < 3) return;
    omu_buffer_t buf;
    omu_buffer_init(&buf, rdata->data, rdata->length);
    omu_buffer_add(&buf, rdata->length);
    dst_key_t *key = nullptr;
    if (dst_key_fromdns(name, rdclass, &buf, mctx, &key) != OMU_R_SUCCESS) return;
    char keystr[DST_KEY_FORMATSIZE];
    dst_key_format(key, keystr, sizeof(keystr));
    fprintf(stderr, "%s: %s\n", program, keystr);
    dst_key_free(&key);
}

// Reads one public key file; its DNSKEY data goes to rdata (in buf).
void loadkey(char *filename, unsigned char *key_buf, unsigned int key_buf_size,
             dns_rdata_t *rdata) {
    dst_key_t *key = nullptr;
    // DST_TYPE_PUBLIC asks for the public half alone, so the private key file is not needed.
    omu_result_t result = dst_key_fromnamedfile(filename, nullptr, DST_TYPE_PUBLIC, mctx, &key);
    if (result != OMU_R_SUCCESS) fatal("invalid keyfile name %s: %s", filename, omu_result_totext(result));

    if (verbose > 2) {
        char keystr[DST_KEY_FORMATSIZE];
        dst_key_format(key, keystr, sizeof(keystr));
        fprintf(stderr, "%s: %s\n", program, keystr);
    }

    omu_buffer_t keyb;
    omu_buffer_init(&keyb, key_buf, key_buf_size);
    result = dst_key_todns(key, &keyb);
    if (result != OMU_R_SUCCESS) fatal("can't decode key");
    omu_region_t r;
    omu_buffer_usedregion(&keyb, &r);
    // The key file decides the class here, so a -c given with a key file has no influence on the
    // record.
    rdclass = dst_key_class(key);
    // rdata refers to the bytes in key_buf instead of copying them, so the caller must keep that
    // buffer until the record has been emitted.
    dns_rdata_fromregion(rdata, rdclass, dns_rdatatype_dnskey, &r);

    dns_fixedname_init(&fixed);
    name = dns_fixedname_name(&fixed);
    // The name belongs to the key, which is freed just below, so it is copied into the shared
    // storage first.
    result = dns_name_copy(dst_key_name(key), name, nullptr);
    if (result != OMU_R_SUCCESS) fatal("can't copy name");
    dst_key_free(&key);
}

// Prints one record for one key and one digest type. The digest covers the owner name as well as
// the key data, so name must be the owner of rdata. Keys without the KSK flag are skipped in
// silence unless showall is set.
void emit(unsigned int dtype, bool showall, const char *lookaside, dns_rdata_t *rdata) {
    dns_rdata_dnskey_t dnskey;
    omu_result_t result = dns_rdata_tostruct(rdata, &dnskey, nullptr);
    if (result != OMU_R_SUCCESS) fatal("can't convert DNSKEY");
    if ((dnskey.flags & DST_KEYFLAG_KSK) == 0 && !showall) return;

    unsigned char dsbuf[DNS_DS_BUFFERSIZE];
    dns_rdata_t ds = DNS_RDATA_INIT;
    result = dns_ds_buildrdata(name, rdata, dtype, dsbuf, &ds);
    if (result != OMU_R_SUCCESS) fatal("can't build record");

    char namestr[DNS_NAME_MAXTEXT + 1];
    omu_buffer_t nameb;
    // One byte is held back for the NUL written at namestr[namelen].
    omu_buffer_init(&nameb, namestr, sizeof(namestr) - 1);
    result = dns_name_totext(name, false, &nameb);
    if (result != OMU_R_SUCCESS) fatal("can't print name");
    unsigned int namelen = omu_buffer_usedlength(&nameb);
    namestr[namelen] = '\0';

    // The lookaside domain is appended as text, with its final dot.
    char ownerstr[DNS_NAME_MAXTEXT + 2];
    if (lookaside != nullptr) {
        size_t len = strlen(lookaside);
        bool dot = len > 0 && lookaside[len - 1] == '.';
        // Lengths are added before anything is written: "example.com." (12) with "dlv.example"
        // (11) and an added dot gives 24 characters, "example.com.dlv.example.". ownerstr has room
        // for DNS_NAME_MAXTEXT characters and the NUL.
        if (namelen + len + (dot ? 0 : 1) > DNS_NAME_MAXTEXT)
            fatal("DLV origin '%s' is too long", lookaside);
        snprintf(ownerstr, sizeof(ownerstr), "%s%s%s", namestr, lookaside, dot ? "" : ".");
    } else {
        snprintf(ownerstr, sizeof(ownerstr), "%s", namestr);
    }

    char textbuf[2048];
    omu_buffer_t textb;
    omu_buffer_init(&textb, textbuf, sizeof(textbuf));
    result = dns_rdata_totext(&ds, nullptr, &textb);
    if (result != OMU_R_SUCCESS) fatal("can't print rdata");

    char classbuf[10];
    omu_buffer_t classb;
    omu_buffer_init(&classb, classbuf, sizeof(classbuf));
    result = dns_rdataclass_totext(rdclass, &classb);
    if (result != OMU_R_SUCCESS) fatal("can't print class");

    // classbuf and textbuf carry no NUL, hence the %.*s with explicit lengths. DLV data has the
    // same layout as DS data, so just the type word differs.
    printf("%s %.*s %s %.*s\n", ownerstr, static_cast<int>(omu_buffer_usedlength(&classb)),
           classbuf, lookaside == nullptr ? "DS" : "DLV",
           static_cast<int>(omu_buffer_usedlength(&textb)), textbuf);
}

// With both set, dtype is ignored and two lines are printed for the key, SHA-1 first.
void emitboth(unsigned int dtype, bool both, bool showall, const char *lookaside,
              dns_rdata_t *rdata) {
    if (both) {
        emit(DIGEST_SHA1, showall, lookaside, rdata);
        emit(DIGEST_SHA256, showall, lookaside, rdata);
    } else {
        emit(dtype, showall, lookaside, rdata);
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 1) usage();

    omu_result_t result = omu_mem_create(0, 0, &mctx);
    if (result != OMU_R_SUCCESS) fatal("out of memory");
    dns_result_register();

    char *algname = nullptr, *classname = nullptr, *filename = nullptr, *dir = nullptr;
    char *lookaside = nullptr;
    unsigned int dtype = DIGEST_SHA1;
    // both stays true until -1, -2 or -a asks for a single digest. Of -1 and -2 the later one
    // wins.
    bool both = true, usekeyset = false, showall = false;

    omu_commandline_errprint = false;
    int ch;
    while ((ch = omu_commandline_parse(argc, argv, "12Aa:c:d:Ff:K:l:sv:h")) != -1) {
        switch (ch) {
            case '1':
                dtype = DIGEST_SHA1;
                both = false;
                break;
            case '2':
                dtype = DIGEST_SHA256;
                both = false;
                break;
            case 'A':
                showall = true;
                break;
            case 'a':
                algname = omu_commandline_argument;
                both = false;
                break;
            case 'c':
                classname = omu_commandline_argument;
                break;
            case 'd':
                fprintf(stderr, "%s: the -d option is deprecated; use -K\n", program);
                [[fallthrough]];
            case 'K':
                dir = omu_commandline_argument;
                if (strlen(dir) == 0U) fatal("directory must be non-empty string");
                break;
            case 'f':
                filename = omu_commandline_argument;
                break;
            case 'l':
                lookaside = omu_commandline_argument;
                if (strlen(lookaside) == 0U) fatal("lookaside must be a non-empty string");
                break;
            case 's':
                usekeyset = true;
                break;
            case 'v':
                verbose = parse_verbose(omu_commandline_argument);
                break;
            default:
                option_error(ch, usage);
        }
    }

    // Evaluated after the loop, so -a overrides -1 and -2 wherever it stands on the command line.
    if (algname != nullptr) {
        if (strcasecmp(algname, "SHA1") == 0 || strcasecmp(algname, "SHA-1") == 0)
            dtype = DIGEST_SHA1;
        else if (strcasecmp(algname, "SHA256") == 0 || strcasecmp(algname, "SHA-256") == 0)
            dtype = DIGEST_SHA256;
        else
            fatal("unknown algorithm %s", algname);
    }

    // Must precede the loading code, which creates its database with this class.
    rdclass = strtoclass(classname);

    if (usekeyset && filename != nullptr) fatal("cannot use both -s and -f");
    // Outside zone-file mode every key counts, not only key-signing keys.
    if (filename == nullptr) showall = true;

    // Zone-file mode alone may omit the name; -s and key-file mode both need the positional
    // argument.
    if (argc < omu_commandline_index + 1 && filename == nullptr)
        fatal("the key file name was not specified");
    if (argc > omu_commandline_index + 1) fatal("extraneous arguments");

    omu_entropy_t *ectx = nullptr;
    // The hash and dst setup below both take ectx, so the entropy context has to exist before
    // them.
    setup_entropy(mctx, nullptr, &ectx);
    result = omu_hash_create(mctx, ectx, DNS_NAME_MAXWIRE);
    if (result != OMU_R_SUCCESS) fatal("could not initialize hash");
    result = dst_lib_init2(mctx, ectx, nullptr, OMU_ENTROPY_BLOCKING | OMU_ENTROPY_GOODONLY);
    if (result != OMU_R_SUCCESS) fatal("could not initialize dst: %s", omu_result_totext(result));
    omu_entropy_stopcallbacksources(ectx);

    omu_log_t *log = nullptr;
    setup_logging(verbose, mctx, &log);

    dns_rdataset_t rdataset;
    // Initialized even in key-file mode, because the isassociated test at the end looks at it on
    // both paths.
    dns_rdataset_init(&rdataset);

    if (usekeyset || filename != nullptr) {
        // Without a zone name the file name itself is read as the zone name, so a file called
        // example.com stands for example.com.
        const char *setname = argc < omu_commandline_index + 1 ? filename
                                                               : argv[omu_commandline_index];
        if (initname(setname) != OMU_R_SUCCESS) fatal("could not initialize name %s", setname);

        if (usekeyset) {
            result = loadkeyset(dir, &rdataset);
            if (result != OMU_R_SUCCESS)
                fatal("could not load DNSKEY set: %s\n", omu_result_totext(result));
        } else {
            loadsetfromfile(filename, &rdataset);
        }

        for (result = dns_rdataset_first(&rdataset); result == OMU_R_SUCCESS;
             result = dns_rdataset_next(&rdataset)) {
            // A new rdata for each pass, because dns_rdataset_current expects one that is not
            // already in use.
            dns_rdata_t rdata = DNS_RDATA_INIT;
            dns_rdataset_current(&rdataset, &rdata);
            logkey(&rdata);
            emitboth(dtype, both, showall, lookaside, &rdata);
        }
    } else {
        // Declared in the same block as rdata, which points into it until emitboth returns.
        unsigned char key_buf[1280];
        dns_rdata_t rdata = DNS_RDATA_INIT;
        loadkey(argv[omu_commandline_index], key_buf, sizeof(key_buf), &rdata);
        emitboth(dtype, both, showall, lookaside, &rdata);
    }

    if (dns_rdataset_isassociated(&rdataset)) dns_rdataset_disassociate(&rdataset);
    cleanup_logging(&log);
    dst_lib_destroy();
    omu_hash_destroy();
    cleanup_entropy(&ectx);
    if (verbose > 10) omu_mem_stats(mctx, stdout);
    // Goes last among the cleanups, as the objects released above were created with this context.
    omu_mem_destroy(&mctx);

    // printf buffers its output, so a full disk may show up just at the flush; checking here turns
    // lost records into exit status 1.
    fflush(stdout);
    if (ferror(stdout)) {
        fprintf(stderr, "write error\n");
        return 1;
    }
    return 0;
}
