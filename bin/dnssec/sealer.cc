// sealer: signs a DNS zone offline. The command line, the run settings,
// the order of the phases, the SOA serial update, the output file (its
// header, text or raw form, temporary name and final rename) and the
// statistics.
#include "sealer.h"

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/diff.h>
#include <dns/dnssec.h>
#include <dns/lib.h>
#include <dns/log.h>
#include <dns/master.h>
#include <dns/masterdump.h>
#include <dns/nsec.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatastruct.h>
#include <dns/result.h>
#include <dns/soa.h>
#include <dst/dst.h>
#include <dst/result.h>
#include <omu/app.h>
#include <omu/buffer.h>
#include <omu/commandline.h>
#include <omu/entropy.h>
#include <omu/file.h>
#include <omu/hash.h>
#include <omu/hex.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/os.h>
#include <omu/result.h>
#include <omu/serial.h>
#include <omu/stdio.h>
#include <omu/task.h>
#include <omu/time.h>
#include <omu/util.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

// Takes a zone file through a fixed series of phases and puts the signed result in place with a
// rename. main turns the options into the file-level settings, loads the zone into gdb, gathers
// keylist, opens a new version and in it updates the serial, drops duplicate records and builds
// the NSEC or NSEC3 chain. Signing then runs on a task manager while the output sits under a
// temporary name. The phases communicate through the variables below, so their order matters: a
// setting must be final before the phase that reads it. The version is discarded at the end, as
// the file is the product.
const char *program = "sealer";
int verbose = 0;

// ---- Run settings ----
omu_mem_t *mctx = nullptr;
// Absolute times in seconds, fixed once after option parsing. starttime and endtime bound the
// validity of the signatures, and main refuses a run in which endtime does not come after
// starttime.
omu_stdtime_t starttime = 0, endtime = 0, now = 0;
// -1 marks "not given"; main then puts in a quarter of the validity period. An explicit -i 0 is
// kept as 0.
int cycle = -1;
int jitter = 0;
// 0 means "choose": main replaces it with twice the number of processors.
int ntasks = 0;
const char *directory = nullptr;
const char *dsdir = nullptr;
// Storage behind dlv. dlv stays null unless -l is given, and main tests it before writing a dlvset
// file.
dns_fixedname_t dlv_fixed;
dns_name_t *dlv = nullptr;
omu_boolean_t generateds = OMU_FALSE;
omu_boolean_t make_keyset = OMU_FALSE;
omu_boolean_t smartsign = OMU_FALSE;
omu_boolean_t tryverify = OMU_FALSE;
omu_boolean_t printstats = OMU_FALSE;
omu_boolean_t update_chain = OMU_FALSE;
omu_boolean_t disable_zone_check = OMU_FALSE;
omu_boolean_t ignore_kskflag = OMU_FALSE;
omu_boolean_t keyset_kskonly = OMU_FALSE;
omu_boolean_t unknownalg = OMU_FALSE;
omu_boolean_t set_keyttl = OMU_FALSE;
// Taken from -T when set_keyttl is true, otherwise from the TTL of the zone's SOA record once the
// zone is loaded.
dns_ttl_t keyttl = 0;
// Selects the kind of chain. -3 switches it to NSEC3, but the final value is settled after the
// zone is loaded, so code that depends on it must run later than that.
dns_rdatatype_t nsec_datatype = dns_rdatatype_nsec;
unsigned char salt[255];
// 0 is an empty salt, which is also what "-3 -" leaves in place.
size_t salt_length = 0;
unsigned int nsec3iter = 10;
unsigned int nsec3flags = 0;
dns_masterformat_t inputformat = dns_masterformat_text;
dns_masterformat_t outputformat = dns_masterformat_text;

// ---- Shared run state ----
dns_db_t *gdb = nullptr;
// Null until main opens the new version after key loading; lookups before that point read the
// loaded zone as it stands. The editing phases need it to be open.
dns_dbversion_t *gversion = nullptr;
// Points to the origin held by gdb, so it must not be used once gdb has been detached.
dns_name_t *gorigin = nullptr;
dns_rdataclass_t gclass = 1;  // IN
dns_ttl_t zone_soa_min_ttl = 0;
dns_ttl_t soa_ttl = 0;
dns_dnsseckeylist_t keylist;
std::shared_mutex keylist_lock;
std::atomic<unsigned int> keycount{0};
// Filled in for NSEC3 runs alone; it stays 0 when an NSEC chain is built.
unsigned int hash_length = 0;
const dns_master_style_t *masterstyle = nullptr;
dns_master_style_t *dsstyle = nullptr;
FILE *fp = nullptr;
omu_entropy_t *ectx = nullptr;
std::atomic<bool> shuttingdown{false};
// Atomic, so that tasks running in parallel can count without a lock; print_stats reads them after
// the task manager is gone.
std::atomic<int> nsigned{0}, nretained{0}, ndropped{0}, nverified{0}, nverifyfailed{0};

namespace {

char *tempfile = nullptr;
// True just while a temporary file exists that should vanish if the run fails. It is set after the
// file is opened and cleared after the rename.
std::atomic<bool> removefile{false};
omu_log_t *logctx = nullptr;

// Values of -N. KEEP leaves the SOA alone, INCREMENT calls setsoaserial with 0, and UNIXTIME
// passes the current time as the new serial.
enum serialformat_t { SOA_SERIAL_KEEP = 0, SOA_SERIAL_INCREMENT = 1, SOA_SERIAL_UNIXTIME = 2 };

// The usage text on standard error, then exit: status 0 when it was asked
// for (-h), 1 after a command-line mistake, so that a typo does not look
// like success.
[[noreturn]] void usage(int status) {
    fprintf(stderr, "Usage:\n");
    fprintf(stderr, "\t%s [options] zonefile [keys]\n", program);
    fprintf(stderr, "\n");
    fprintf(stderr, "Version: %s\n", DNSSECTOOL_VERSION);
    fprintf(stderr, "Options: (default value in parenthesis) \n");
    fprintf(stderr,
            "\t-S:\tsmart signing: automatically finds key files\n"
            "\t\tfor the zone and determines how they are to be used\n");
    fprintf(stderr, "\t-K directory:\n");
    fprintf(stderr, "\t\tdirectory to find key files (.)\n");
    fprintf(stderr, "\t-d directory:\n");
    fprintf(stderr, "\t\tdirectory to find dsset-* files (.)\n");
    fprintf(stderr, "\t-g:\t");
    fprintf(stderr, "update DS records based on child zones' dsset-* files\n");
    fprintf(stderr, "\t-s [YYYYMMDDHHMMSS|+offset]:\n");
    fprintf(stderr, "\t\tRRSIG start time - absolute|offset (now - 1 hour)\n");
    fprintf(stderr, "\t-e [YYYYMMDDHHMMSS|+offset|\"now\"+offset]:\n");
    fprintf(stderr, "\t\tRRSIG end time  - absolute|from start|from now (now + 30 days)\n");
    fprintf(stderr, "\t-i interval:\n");
    fprintf(stderr, "\t\tcycle interval - resign if < interval from end ( (end-start)/4 )\n");
    fprintf(stderr, "\t-j jitter:\n");
    fprintf(stderr, "\t\trandomize signature end time up to jitter seconds\n");
    fprintf(stderr, "\t-v debuglevel (0)\n");
    fprintf(stderr, "\t-o origin:\n");
    fprintf(stderr, "\t\tzone origin (name of zonefile)\n");
    fprintf(stderr, "\t-f outfile:\n");
    fprintf(stderr, "\t\tfile the signed zone is written in (zonefile + .signed)\n");
    fprintf(stderr, "\t-I format:\n");
    fprintf(stderr, "\t\tfile format of input zonefile (text)\n");
    fprintf(stderr, "\t-O format:\n");
    fprintf(stderr, "\t\tfile format of signed zone file (text)\n");
    fprintf(stderr, "\t-N format:\n");
    fprintf(stderr, "\t\tsoa serial format of signed zone file (keep)\n");
    fprintf(stderr, "\t-r randomdev:\n");
    fprintf(stderr, "\t\ta file containing random data\n");
    fprintf(stderr, "\t-a:\t");
    fprintf(stderr, "verify generated signatures\n");
    fprintf(stderr, "\t-c class (IN)\n");
    fprintf(stderr, "\t-E engine:\n");
    fprintf(stderr, "\t\tname of an OpenSSL engine to use\n");
    fprintf(stderr, "\t-p:\t");
    fprintf(stderr, "use pseudorandom data (faster but less secure)\n");
    fprintf(stderr, "\t-P:\t");
    fprintf(stderr, "disable post-sign verification\n");
    fprintf(stderr, "\t-T TTL:\tTTL for newly added DNSKEYs\n");
    fprintf(stderr, "\t-t:\t");
    fprintf(stderr, "print statistics\n");
    fprintf(stderr, "\t-u:\t");
    fprintf(stderr, "update or replace an existing NSEC/NSEC3 chain\n");
    fprintf(stderr, "\t-x:\tsign DNSKEY record with KSKs only, not ZSKs\n");
    fprintf(stderr, "\t-z:\tsign all records with KSKs\n");
    fprintf(stderr,
            "\t-C:\tgenerate a keyset file, for compatibility\n"
            "\t\twith older versions of sealer -g\n");
    fprintf(stderr, "\t-n ncpus (number of cpus present)\n");
    fprintf(stderr, "\t-k key_signing_key\n");
    fprintf(stderr, "\t-l lookasidezone\n");
    fprintf(stderr, "\t-3 NSEC3 salt\n");
    fprintf(stderr, "\t-H NSEC3 iterations (10)\n");
    fprintf(stderr, "\t-A NSEC3 optout\n");
    fprintf(stderr, "\n");
    fprintf(stderr, "Signing Keys: ");
    fprintf(stderr, "(default: all zone keys that have private keys)\n");
    fprintf(stderr, "\tkeyfile (Kname+alg+tag)\n");
    exit(status);
}

// Registered as the fatal callback and also called when the rename fails. The exchange hands the
// true value to a single caller, so two threads that fail together do not both unlink the file.
void removetempfile(void) {
    if (removefile.exchange(false) && tempfile != nullptr) (void)unlink(tempfile);
}

void print_time(FILE *out) {
    // The header is a zone-file comment, which has no place in the binary raw format.
    if (outputformat != dns_masterformat_text) return;
    time_t t = time(nullptr);
    char buf[64];
    // ctime_r ends its text with a newline, so the format adds none. It needs 26 bytes of the 64.
    fprintf(out, "; File written on %s", ctime_r(&t, buf));
}

void print_version(FILE *out) {
    if (outputformat != dns_masterformat_text) return;
    fprintf(out, "; sealer version %s\n", DNSSECTOOL_VERSION);
}

// Uses integer arithmetic throughout and prints thousandths as a separate three-digit field. A run
// of 2345678 microseconds becomes 2345 ms and is shown as 2.345.
void print_stats(omu_time_t *timer_start, omu_time_t *timer_finish) {
    uint64_t runtime_us = omu_time_microdiff(timer_finish, timer_start);
    printf("Signatures generated:               %10d\n", nsigned.load());
    printf("Signatures retained:                %10d\n", nretained.load());
    printf("Signatures dropped:                 %10d\n", ndropped.load());
    printf("Signatures successfully verified:   %10d\n", nverified.load());
    printf("Signatures unsuccessfully verified: %10d\n", nverifyfailed.load());
    uint64_t runtime_ms = runtime_us / 1000;
    printf("Runtime in seconds:                %7u.%03u\n",
           static_cast<unsigned int>(runtime_ms / 1000),
           static_cast<unsigned int>(runtime_ms % 1000));
    // Guards the division below against a run too short for the clock to measure.
    if (runtime_us > 0) {
        // This is signatures per second times 1000: 500 signatures in 2000000 microseconds give
        // 250000, printed as 250.000. A full int times 1000000000 still fits in 64 bits.
        uint64_t sig_ms = static_cast<uint64_t>(nsigned.load()) * 1000000000ULL / runtime_us;
        printf("Signatures per second:             %7u.%03u\n",
               static_cast<unsigned int>(sig_ms / 1000), static_cast<unsigned int>(sig_ms % 1000));
    }
}

// Creates the database at origin, read relative to the root, and loads the file into it.
// inputformat must have been set before the call. Failures end the run, so on return *db is a
// loaded zone owned by the caller.
void loadzone(const char *file, const char *origin, dns_rdataclass_t rdclass, dns_db_t **db) {
    dns_fixedname_t fname;
    dns_name_t *name = dns_fixedname_initname(&fname);
    size_t len = strlen(origin);
    omu_buffer_t b;
    omu_buffer_init(&b, const_cast<char *>(origin), static_cast<unsigned int>(len));
    omu_buffer_add(&b, static_cast<unsigned int>(len));
    omu_result_t result = dns_name_fromtext(name, &b, dns_rootname, 0, nullptr);
    if (result != OMU_R_SUCCESS)
        fatal("failed converting name '%s' to dns format: %s", origin, omu_result_totext(result));
    result = dns_db_create(mctx, "rbt", name, dns_dbtype_zone, rdclass, 0, nullptr, db);
    check_result(result, "dns_db_create()");
    result = dns_db_load2(*db, file, inputformat);
    // DNS_R_SEENINCLUDE means that the zone text used $INCLUDE; the load itself succeeded.
    if (result != OMU_R_SUCCESS && result != DNS_R_SEENINCLUDE)
        fatal("failed loading zone from '%s': %s", file, omu_result_totext(result));
}

// Finds the SOA at the apex and copies two numbers out of it: the minimum field and the TTL of the
// record itself. A zone without an SOA ends the run here, before keys are loaded.
void get_soa_ttls(void) {
    dns_rdataset_t soaset;
    dns_fixedname_t fname;
    dns_name_t *name = dns_fixedname_initname(&fname);
    dns_rdataset_init(&soaset);
    omu_result_t result = dns_db_find(gdb, gorigin, gversion, dns_rdatatype_soa, 0, 0, nullptr,
                                      name, &soaset, nullptr);
    if (result != OMU_R_SUCCESS)
        fatal("failed to find an SOA at the zone apex: %s", omu_result_totext(result));
    result = dns_rdataset_first(&soaset);
    check_result(result, "dns_rdataset_first");
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(&soaset, &rdata);
    dns_rdata_soa_t soa;
    result = dns_rdata_tostruct(&rdata, &soa, nullptr);
    check_result(result, "dns_rdata_tostruct");
    zone_soa_min_ttl = soa.minimum;
    soa_ttl = soaset.ttl;
    dns_rdataset_disassociate(&soaset);
}

// Replaces the apex SOA in gversion by a copy with another serial; a serial of 0 asks for the old
// value plus one. The version must be open for writing. Lookup failures are returned, while a
// failure after the record has been found is fatal.
omu_result_t setsoaserial(omu_uint32_t serial) {
    dns_dbnode_t *node = nullptr;
    omu_result_t result = dns_db_getoriginnode(gdb, &node);
    if (result != OMU_R_SUCCESS) return result;
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    result = dns_db_findrdataset(gdb, node, gversion, dns_rdatatype_soa, 0, 0, &rdataset, nullptr);
    if (result != OMU_R_SUCCESS) {
        dns_db_detachnode(gdb, &node);
        return result;
    }
    result = dns_rdataset_first(&rdataset);
    check_result(result, "dns_rdataset_first");
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(&rdataset, &rdata);

    // A private copy of the record, with its serial field rewritten.
    unsigned char buf[1024];
    // The lower bound keeps the pointer to the five trailing numbers inside the buffer: they take
    // 5 * 4 = 20 bytes.
    if (rdata.length > sizeof(buf) || rdata.length < 20)
        fatal("SOA record at the zone apex is malformed");
    memcpy(buf, rdata.data, rdata.length);
    omu_uint32_t old_serial = dns_soa_getserial(&rdata);
    omu_uint32_t new_serial = serial;
    if (new_serial == 0) {
        new_serial = old_serial + 1;
        // 4294967295 + 1 wraps to 0, which is skipped in favor of 1.
        if (new_serial == 0) new_serial = 1;
    }
    // Serial arithmetic modulo 2^32: a distance of 2^31 or more counts as going backwards. From
    // 4294967290 to 5 the distance is 11, an advance; from 10 to 5 it is 4294967291, which warns.
    // The new serial is written in both cases.
    if (new_serial == old_serial || (new_serial - old_serial) >= 0x80000000U)
        fprintf(stderr, "%s: warning: Serial number not advanced, zone may not transfer\n",
                program);
    // The serial is the first of the five numbers that end the record.
    unsigned char *sp = buf + rdata.length - 20;
    // Stored with the high byte first, as on the wire: 0x01020304 becomes 1, 2, 3, 4.
    sp[0] = static_cast<unsigned char>(new_serial >> 24);
    sp[1] = static_cast<unsigned char>(new_serial >> 16);
    sp[2] = static_cast<unsigned char>(new_serial >> 8);
    sp[3] = static_cast<unsigned char>(new_serial);

    dns_rdata_t newrdata = DNS_RDATA_INIT;
    // The new set is a chain of references, newset to list to newrdata to buf, so these locals
    // have to last until the set has been added.
    omu_region_t r = {buf, rdata.length};
    dns_rdata_fromregion(&newrdata, rdata.rdclass, dns_rdatatype_soa, &r);
    dns_rdatalist_t list;
    dns_rdatalist_init(&list);
    list.rdclass = rdata.rdclass;
    list.type = dns_rdatatype_soa;
    // Read before rdataset is disassociated, so that the replacement keeps the TTL of the old SOA.
    list.ttl = rdataset.ttl;
    OMU_LIST_APPEND(list.rdata, &newrdata, link);
    dns_rdataset_t newset;
    dns_rdataset_init(&newset);
    result = dns_rdatalist_tordataset(&list, &newset);
    check_result(result, "dns_rdatalist_tordataset");
    dns_rdataset_disassociate(&rdataset);

    // Delete and add happen in the same version, so the version ends up with just the rewritten
    // SOA.
    result = dns_db_deleterdataset(gdb, node, gversion, dns_rdatatype_soa, 0);
    check_result(result, "dns_db_deleterdataset");
    result = dns_db_addrdataset(gdb, node, gversion, 0, &newset, 0, nullptr);
    check_result(result, "dns_db_addrdataset");
    dns_rdataset_disassociate(&newset);
    dns_db_detachnode(gdb, &node);
    return OMU_R_SUCCESS;
}

// Parses a signed number with automatic base detection; false when text
// follows it.
bool parse_int(const char *s, long *out) {
    char *end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 0);
    // Base 0 means "0x10" is 16 and "010" is 8. An empty string fails on end == s, and 3000000000
    // fails the 32-bit bound, which makes the later casts to int lossless.
    if (end == s || *end != '\0' || errno != 0 || v > INT32_MAX || v < INT32_MIN) return false;
    *out = v;
    return true;
}

// Records of one RRset that differ only in the letter case of names in
// their data are one record to a validator: the later ones go. The records
// are sorted under the case-blind comparison (a stable sort keeps the
// first of equals first), so equal ones end up side by side.
void rrset_remove_duplicates(dns_name_t *name, dns_rdataset_t *set, dns_diff_t *diff) {
    // A set with fewer than two records cannot hold a duplicate.
    if (dns_rdataset_count(set) < 2) return;
    std::vector<dns_rdata_t> rdatas;
    for (omu_result_t r = dns_rdataset_first(set); r == OMU_R_SUCCESS; r = dns_rdataset_next(set)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(set, &rdata);
        // The stored entries refer to data owned by the set, so the caller must keep it associated
        // until this function returns.
        rdatas.push_back(rdata);
    }
    std::stable_sort(rdatas.begin(), rdatas.end(), [](const dns_rdata_t &a, const dns_rdata_t &b) {
        return dns_rdata_casecompare(&a, &b) < 0;
    });
    for (size_t i = 1; i < rdatas.size(); i++) {
        // Comparing with the direct neighbor is enough, even if that neighbor is itself marked for
        // deletion: of three equal records the second matches the first and the third matches the
        // second, so one is left.
        if (dns_rdata_casecompare(&rdatas[i - 1], &rdatas[i]) != 0) continue;
        dns_difftuple_t *tuple = nullptr;
        check_result(dns_difftuple_create(mctx, DNS_DIFFOP_DEL, name, set->ttl, &rdatas[i], &tuple),
                     "dns_difftuple_create");
        dns_diff_append(diff, &tuple);
    }
}

}  // namespace

// Walks each set at each name and collects deletions in one diff, which is applied after the walk
// so that the iterators do not run over a changing database. It has to precede chain building and
// signing, because a signature covers the complete set and would fail to validate if a record were
// removed later.
void remove_duplicates(void) {
    dns_diff_t diff;
    dns_diff_init(mctx, &diff);
    dns_dbiterator_t *dbiter = nullptr;
    check_result(dns_db_createiterator(gdb, 0, &dbiter), "dns_db_createiterator()");
    dns_fixedname_t fname;
    dns_name_t *name = dns_fixedname_initname(&fname);
    omu_result_t result;
    for (result = dns_dbiterator_first(dbiter); result == OMU_R_SUCCESS;
         result = dns_dbiterator_next(dbiter)) {
        dns_dbnode_t *node = nullptr;
        result = dns_dbiterator_current(dbiter, &node, name);
        // DNS_R_NEWORIGIN is a normal outcome of the iterator. A real error breaks out with result
        // still holding it, so the test after the loop turns it into a fatal error.
        if (result != OMU_R_SUCCESS && result != DNS_R_NEWORIGIN) break;
        dns_rdatasetiter_t *rdsiter = nullptr;
        check_result(dns_db_allrdatasets(gdb, node, gversion, 0, &rdsiter),
                     "dns_db_allrdatasets()");
        dns_rdataset_t rdataset;
        dns_rdataset_init(&rdataset);
        for (result = dns_rdatasetiter_first(rdsiter); result == OMU_R_SUCCESS;
             result = dns_rdatasetiter_next(rdsiter)) {
            dns_rdatasetiter_current(rdsiter, &rdataset);
            rrset_remove_duplicates(name, &rdataset, &diff);
            // The one rdataset variable is bound again on the next pass and must be released
            // first.
            dns_rdataset_disassociate(&rdataset);
        }
        // OMU_R_NOMORE is the regular end of an iteration; another code means that part of the
        // zone was not looked at.
        if (result != OMU_R_NOMORE) fatal("rdatasets iteration failed.");
        dns_rdatasetiter_destroy(&rdsiter);
        dns_db_detachnode(gdb, &node);
    }
    if (result != OMU_R_NOMORE) fatal("zone iteration failed.");
    dns_dbiterator_destroy(&dbiter);
    if (!OMU_LIST_EMPTY(diff.tuples))
        check_result(dns_diff_applysilently(&diff, gdb, gversion), "dns_diff_applysilently");
    dns_diff_clear(&diff);
}

namespace {

// The comparison ignores letter case. No return follows the last line because fatal does not come
// back.
dns_masterformat_t parse_format(const char *s) {
    if (strcasecmp(s, "text") == 0) return dns_masterformat_text;
    if (strcasecmp(s, "raw") == 0) return dns_masterformat_raw;
    fatal("unknown file format: %s\n", s);
}

}  // namespace

int main(int argc, char *argv[]) {
    const char *optstring = "3:AaCc:Dd:E:e:f:FghH:i:I:j:K:k:l:m:n:N:o:O:pPr:s:ST:tuUv:xz";

    // First pass: memory debugging only, before any context exists.
    int ch;
    while ((ch = omu_commandline_parse(argc, argv, optstring)) != -1) {
        if (ch != 'm') continue;
        const char *w = omu_commandline_argument;
        // The flag bits accumulate, so -m can be given several times with different words. They
        // must be in place before omu_mem_create below.
        if (strcasecmp(w, "record") == 0) omu_mem_debugging |= 2;
        if (strcasecmp(w, "trace") == 0) omu_mem_debugging |= 1;
        if (strcasecmp(w, "usage") == 0) omu_mem_debugging |= 4;
        if (strcasecmp(w, "size") == 0) omu_mem_debugging |= 8;
        if (strcasecmp(w, "mctx") == 0) omu_mem_debugging |= 16;
    }
    // Makes the parser start over at the first argument, so that the second pass sees the options
    // again.
    omu_commandline_reset = OMU_TRUE;

    masterstyle = &dns_master_style_explicitttl;
    check_result(omu_app_start(), "omu_app_start");
    if (omu_mem_create(0, 0, &mctx) != OMU_R_SUCCESS) fatal("out of memory");
    dns_result_register();
    omu_commandline_errprint = OMU_FALSE;

    const char *startstr = nullptr, *endstr = nullptr, *classname = nullptr, *origin = nullptr;
    const char *output = nullptr, *randomfile = nullptr, *engine = nullptr;
    const char *inputformatstr = nullptr, *outputformatstr = nullptr, *serialformatstr = nullptr;
    char *dskeyfile[8];
    int ndskeys = 0;
    omu_boolean_t pseudorandom = OMU_FALSE;
    omu_boolean_t set_salt = OMU_FALSE, set_optout = OMU_FALSE, set_iter = OMU_FALSE;
    int serialformat = SOA_SERIAL_KEEP;
    long lv = 0;

    while ((ch = omu_commandline_parse(argc, argv, optstring)) != -1) {
        const char *arg = omu_commandline_argument;
        switch (ch) {
            case '3': {
                set_salt = OMU_TRUE;
                nsec_datatype = dns_rdatatype_nsec3;
                // "-" stands for an empty salt: nothing is decoded and salt_length is left alone.
                // Otherwise the hex digits become bytes, so "aabb" gives length 2, and more than
                // the 255 bytes of the buffer ends in a fatal error.
                if (strcmp(arg, "-") != 0) {
                    omu_buffer_t target;
                    omu_buffer_init(&target, salt, sizeof(salt));
                    check_result(omu_hex_decodestring(arg, &target), "omu_hex_decodestring(salt)");
                    salt_length = omu_buffer_usedlength(&target);
                }
                break;
            }
            case 'A':
                set_optout = OMU_TRUE;
                // The bit is toggled, so a second -A turns opt-out off again. set_optout stays
                // true even then, which lets set_nsec3params see that the flag was given
                // explicitly.
                nsec3flags ^= DNS_NSEC3FLAG_OPTOUT;
                break;
            case 'a':
                tryverify = OMU_TRUE;
                break;
            case 'C':
                make_keyset = OMU_TRUE;
                break;
            case 'c':
                classname = arg;
                break;
            case 'd':
                dsdir = arg;
                if (strlen(dsdir) == 0U) fatal("DS directory must be non-empty string");
                // Tested at once, so a wrong directory is reported before the zone is loaded.
                if (omu_result_t r = try_dir(dsdir); r != OMU_R_SUCCESS)
                    fatal("cannot open directory %s: %s", dsdir, omu_result_totext(r));
                break;
            case 'E':
                engine = arg;
                break;
            case 'e':
                endstr = arg;
                break;
            case 'f':
                output = arg;
                break;
            case 'g':
                generateds = OMU_TRUE;
                break;
            case 'H': {
                char *end = nullptr;
                errno = 0;
                unsigned long v = strtoul(arg, &end, 0);
                if (end == arg || *end != '\0') fatal("iterations must be numeric");
                // The limit matches the 16-bit iteration field of NSEC3 records. strtoul turns
                // "-1" into a huge value, which is refused here too.
                if (errno != 0 || v > 0xffffUL) fatal("iterations too big");
                nsec3iter = static_cast<unsigned int>(v);
                set_iter = OMU_TRUE;
                break;
            }
            case 'h':
                usage(0);
            case 'I':
                inputformatstr = arg;
                break;
            case 'i':
                if (!parse_int(arg, &lv) || lv < 0)
                    fatal("cycle period must be numeric and positive");
                cycle = static_cast<int>(lv);
                break;
            case 'j':
                if (!parse_int(arg, &lv) || lv < 0) fatal("jitter must be numeric and positive");
                jitter = static_cast<int>(lv);
                break;
            case 'K':
                directory = arg;
                break;
            case 'k':
                // dskeyfile has 8 slots, and the test comes before the store; a ninth -k ends the
                // run.
                if (ndskeys == 8) fatal("too many key-signing keys specified");
                dskeyfile[ndskeys++] = omu_commandline_argument;
                break;
            case 'l': {
                // dlv points into the file-level dlv_fixed, so the name outlives this case block.
                dlv = dns_fixedname_initname(&dlv_fixed);
                size_t len = strlen(arg);
                omu_buffer_t b;
                omu_buffer_init(&b, const_cast<char *>(arg), static_cast<unsigned int>(len));
                omu_buffer_add(&b, static_cast<unsigned int>(len));
                check_result(dns_name_fromtext(dlv, &b, dns_rootname, 0, nullptr),
                             "dns_name_fromtext(dlv)");
                break;
            }
            case 'm':
                // Handled by the first pass; accepted here so that it does not reach the default
                // branch.
                break;
            case 'N':
                serialformatstr = arg;
                break;
            case 'n':
                if (!parse_int(arg, &lv) || lv < 0) fatal("number of cpus must be numeric");
                ntasks = static_cast<int>(lv);
                break;
            case 'O':
                outputformatstr = arg;
                break;
            case 'o':
                origin = arg;
                break;
            case 'P':
                disable_zone_check = OMU_TRUE;
                break;
            case 'p':
                pseudorandom = OMU_TRUE;
                break;
            case 'r':
                randomfile = arg;
                setup_entropy(mctx, randomfile, &ectx);
                break;
            case 'S':
                smartsign = OMU_TRUE;
                break;
            case 's':
                startstr = arg;
                break;
            case 'T':
                set_keyttl = OMU_TRUE;
                keyttl = strtottl(arg);
                break;
            case 't':
                printstats = OMU_TRUE;
                break;
            case 'U':
                unknownalg = OMU_TRUE;
                break;
            case 'u':
                update_chain = OMU_TRUE;
                break;
            case 'v':
                if (!parse_int(arg, &lv)) fatal("verbose level must be numeric");
                verbose = static_cast<int>(lv);
                break;
            case 'x':
                keyset_kskonly = OMU_TRUE;
                break;
            case 'z':
                ignore_kskflag = OMU_TRUE;
                break;
            case 'D':
                fprintf(stderr, "%s: unhandled option -%c\n", program, omu_commandline_option);
                exit(1);
            case 'F':
            default:
                fprintf(stderr, "%s: invalid argument -%c\n", program, omu_commandline_option);
                usage(1);
        }
    }

    // -r has already created the context while the options were read; this covers the runs without
    // it. The hash and dst setup need it.
    if (ectx == nullptr) setup_entropy(mctx, nullptr, &ectx);
    unsigned int eflags = OMU_ENTROPY_BLOCKING;
    // -p drops the demand for good entropy, which trades key-quality randomness for speed.
    if (!pseudorandom) eflags |= OMU_ENTROPY_GOODONLY;
    if (omu_hash_create(mctx, ectx, DNS_NAME_MAXWIRE) != OMU_R_SUCCESS)
        fatal("could not create hash context");
    if (omu_result_t r = dst_lib_init2(mctx, ectx, engine, eflags); r != OMU_R_SUCCESS)
        fatal("could not initialize dst: %s", omu_result_totext(r));

    omu_stdtime_get(&now);
    // Without -s the start lies one hour back, which leaves room for validators whose clocks run
    // slow. The default end is 30 days after the start, 30 * 86400 = 2592000 seconds.
    starttime = startstr != nullptr ? strtotime(startstr, now, now) : now - 3600;
    endtime = endstr != nullptr ? strtotime(endstr, now, starttime) : starttime + 2592000;
    // Signatures whose expiration is not after their inception are invalid
    // everywhere: refuse the run rather than write a zone of them.
    if (endtime <= starttime) fatal("end time must be after the start time");
    // With the default period of 2592000 seconds this gives 648000, or 7.5 days.
    if (cycle == -1) cycle = static_cast<int>((endtime - starttime) / 4);
    // The jitter is taken off the expiration: it must stay inside the
    // validity period, or every signature's window would be turned over.
    if (jitter != 0 && static_cast<omu_uint32_t>(jitter) >= endtime - starttime)
        fatal("jitter must be smaller than the validity period");
    if (ntasks == 0) ntasks = static_cast<int>(omu_os_ncpus()) * 2;
    vbprintf(4, "using %d cpus\n", ntasks);
    gclass = strtoclass(classname);
    if (directory == nullptr) directory = ".";
    setup_logging(verbose, mctx, &logctx);

    // Drops the options, so that argv[0] is the zone file; after the second shift argv and argc
    // cover the signing key names.
    argc -= omu_commandline_index;
    argv += omu_commandline_index;
    if (argc < 1) usage(1);
    const char *file = argv[0];
    argc -= 1;
    argv += 1;
    // Without -o the file name as typed is parsed as the zone name, so a file given with a
    // directory part needs -o.
    if (origin == nullptr) origin = file;

    // Stays null when -f names the output; the free at the end accepts that.
    char *outbuf = nullptr;
    if (output == nullptr) {
        size_t len = strlen(file) + strlen(".signed") + 1;
        outbuf = static_cast<char *>(malloc(len));
        if (outbuf == nullptr) fatal("out of memory");
        snprintf(outbuf, len, "%s.signed", file);
        output = outbuf;
    }

    if (inputformatstr != nullptr) inputformat = parse_format(inputformatstr);
    if (outputformatstr != nullptr) outputformat = parse_format(outputformatstr);
    if (serialformatstr != nullptr) {
        if (strcasecmp(serialformatstr, "keep") == 0)
            serialformat = SOA_SERIAL_KEEP;
        else if (strcasecmp(serialformatstr, "increment") == 0 ||
                 strcasecmp(serialformatstr, "incr") == 0)
            serialformat = SOA_SERIAL_INCREMENT;
        else if (strcasecmp(serialformatstr, "unixtime") == 0)
            serialformat = SOA_SERIAL_UNIXTIME;
        else
            fatal("unknown soa serial format: %s\n", serialformatstr);
    }
    check_result(dns_master_stylecreate(&dsstyle, DNS_MASTERSTYLE_NOTTL, 0, 24, 0, 0, 0, 8, mctx),
                 "dns_master_stylecreate");

    omu_time_t timer_start, timer_finish;
    (void)omu_time_now(&timer_start);
    loadzone(file, origin, gclass, &gdb);
    gorigin = dns_db_origin(gdb);
    // The database is the authority on the class from here on.
    gclass = dns_db_class(gdb);
    get_soa_ttls();
    if (!set_keyttl) keyttl = soa_ttl;

    // -u with no NSEC3 parameter selects a plain NSEC chain. In the other cases set_nsec3params
    // gets the flags that tell explicit values from defaults. Both branches run before
    // nsec_datatype is tested below.
    if (update_chain && !set_salt && !set_optout && !set_iter)
        nsec_datatype = dns_rdatatype_nsec;
    else
        set_nsec3params(update_chain, set_salt, set_optout, set_iter);
    if (nsec_datatype == dns_rdatatype_nsec3) {
        hash_length = dns_nsec3_hashlength(dns_hash_sha1);
        omu_boolean_t answer = OMU_FALSE;
        check_result(dns_nsec_nseconly(gdb, gversion, &answer), "dns_nsec_nseconly");
        // Some older DNSSEC algorithms are defined for NSEC alone, so a DNSKEY set using one
        // cannot go with an NSEC3 chain.
        if (answer) fatal("NSEC3 generation requested with NSEC only DNSKEY");
    }

    OMU_LIST_INIT(keylist);
    // Skipped when signing keys are named on the command line without -S, so that explicit names
    // take the place of this first load.
    if (argc == 0 || smartsign) loadzonekeys(!smartsign, OMU_FALSE);
    loadexplicitkeys(argv, argc, OMU_FALSE);
    loadexplicitkeys(dskeyfile, ndskeys, OMU_TRUE);
    loadzonekeys(!smartsign, OMU_TRUE);
    // Smart signing finishes the list here, and numberkeys runs last so that it works on the final
    // list.
    if (smartsign) build_final_keylist();
    numberkeys();

    omu_boolean_t nokeys = OMU_FALSE;
    if (OMU_LIST_EMPTY(keylist)) {
        // An empty key list is tolerated just with -P. nokeys then suppresses the set files below,
        // which are made from keys.
        if (disable_zone_check)
            fprintf(stderr, "%s: warning: No keys specified or found\n", program);
        else
            fatal("No signing keys specified or found.");
        nokeys = OMU_TRUE;
    }

    if (nsec_datatype == dns_rdatatype_nsec3) {
        unsigned int max = 0;
        check_result(dns_nsec3_maxiterations(gdb, nullptr, mctx, &max),
                     "dns_nsec3_maxiterations()");
        // The limit depends on the DNSKEY set, so it cannot be checked while the options are
        // parsed.
        if (nsec3iter > max)
            fatal(
                "NSEC3 iterations too big for weakest DNSKEY strength. Maximum iterations "
                "allowed %u.",
                max);
    }

    warnifallksk(gdb);

    // From here on the edits go into this version; the steps that follow pass gversion along.
    check_result(dns_db_newversion(gdb, &gversion), "dns_db_newversion()");

    switch (serialformat) {
        case SOA_SERIAL_INCREMENT:
            (void)setsoaserial(0);
            break;
        case SOA_SERIAL_UNIXTIME:
            (void)setsoaserial(now);
            break;
        default:
            break;
    }

    // Placed after the serial update and before the chain and the signatures, both of which should
    // see the final records.
    remove_duplicates();

    if (nsec_datatype == dns_rdatatype_nsec3)
        nsec3ify(dns_hash_sha1, nsec3iter, salt, salt_length);
    else
        nsecify();

    if (!nokeys) {
        writeset("dsset-", dns_rdatatype_ds);
        if (make_keyset) writeset("keyset-", dns_rdatatype_dnskey);
        if (dlv != nullptr) writeset("dlvset-", dns_rdatatype_dlv);
    }

    // 20 extra bytes leave room for what the template adds to the output path, and for the NUL.
    size_t tempfilelen = strlen(output) + 20;
    tempfile = static_cast<char *>(malloc(tempfilelen));
    if (tempfile == nullptr) fatal("out of memory");
    check_result(omu_file_mktemplate(output, tempfile, tempfilelen), "omu_file_mktemplate");
    if (omu_result_t r = omu_file_openunique(tempfile, &fp); r != OMU_R_SUCCESS)
        fatal("failed to open temporary output file: %s", omu_result_totext(r));
    // Set once the file exists and before the callback is registered, so a fatal error during
    // signing removes the unfinished file.
    removefile = true;
    setfatalcallback(&removetempfile);

    // The header lines have to precede signall, so that they stand at the top of a text file.
    print_time(fp);
    print_version(fp);

    omu_taskmgr_t *taskmgr = nullptr;
    if (omu_result_t r = omu_taskmgr_create(mctx, static_cast<unsigned int>(ntasks), 0, &taskmgr);
        r != OMU_R_SUCCESS)
        fatal("failed to create task manager: %s", omu_result_totext(r));

    signall(taskmgr, ntasks);

    // Raised before the task manager is destroyed. signall_cleanup comes after the destroy, so it
    // does not release data that tasks may still be using.
    shuttingdown = true;
    omu_taskmgr_destroy(&taskmgr);
    signall_cleanup();

    verify_finish();

    // The raw form is dumped in one piece from the signed version. For text output nothing more is
    // written here, so the records must already be in fp.
    if (outputformat != dns_masterformat_text)
        check_result(dns_master_dumptostream2(mctx, gdb, gversion, masterstyle, outputformat, fp),
                     "dns_master_dumptostream2");
    // The close is checked because buffered data may fail to reach the disk just now; a failure
    // here leaves an existing output file untouched.
    check_result(omu_stdio_close(fp), "omu_stdio_close");
    fp = nullptr;
    if (rename(tempfile, output) != 0) {
        // Saved first, as the unlink in removetempfile can overwrite errno.
        int err = errno;
        removetempfile();
        fatal("failed to rename temp file to %s: %s\n", output, strerror(err));
    }
    // The temporary name no longer exists after the rename, so a later fatal error has nothing to
    // remove.
    removefile = false;
    printf("%s\n", output);

    // OMU_FALSE discards the version instead of committing it: the result is on disk and the
    // database is about to be released.
    dns_db_closeversion(gdb, &gversion, OMU_FALSE);
    dns_db_detach(&gdb);
    verify_cleanup();
    clearkeylist();
    dns_master_styledestroy(&dsstyle, mctx);
    cleanup_logging(&logctx);
    dst_lib_destroy();
    omu_hash_destroy();
    cleanup_entropy(&ectx);
    free(tempfile);
    free(outbuf);
    if (verbose > 10) omu_mem_stats(mctx, stdout);
    omu_mem_destroy(&mctx);
    omu_app_finish();

    // timer_start was taken just before loading, so the runtime covers loading, signing, writing
    // and cleanup, but not option parsing.
    if (printstats) {
        (void)omu_time_now(&timer_finish);
        print_stats(&timer_start, &timer_finish);
    }
    return 0;
}
