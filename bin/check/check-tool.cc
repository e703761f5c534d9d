// The checkers' shared module: settings, logging to one stream, zone load
// and dump, and the resolver checks of out-of-zone targets.
#include "check-tool.h"

#include <arpa/inet.h>
#include <dns/log.h>
#include <dns/master.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <omu/error.h>
#include <omu/file.h>
#include <omu/stdio.h>
#include <omu/util.h>
#include <omucfg/log.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "log-stream.h"

// Turns a zone file into a loaded zone object and, on request, back into a file, while the zone
// library calls back in here about record targets that lie outside the zone. load_zone copies the
// process-wide settings below into the new zone and registers checkns, checkmx and checksrv before
// it starts the load. Those callbacks hand the target to the check functions, which ask the system
// resolver, compare its answer with the zone's data and write findings through zonelog. The
// settings therefore have to be final before load_zone runs. The report-once memory is shared by
// all zones loaded in the process, so a finding on a name in one zone silences the same finding in
// the next.
const char *check_version = "tarn 0.1";

// The default is the sum of nine bits from the header: 0x200000 (WARNSRVCNAME), 0x80000
// (WARNMXCNAME), 0x20000, 0x10000, 0x4000, 0x2000, 0x800, 0x80 and 0x10. With the two WARN bits
// set, an MX or SRV alias is logged as a warning and does not refuse the zone.
unsigned int zone_options = 0x2b6890;
int debug = 0;
// Kept apart from zone_options: load_zone applies it after those bits, so this value decides the
// NOMERGE option whatever zone_options holds.
omu_boolean_t nomerge = OMU_TRUE;
// A false value leaves the matching callback unregistered, so no resolver query is made for that
// record type.
omu_boolean_t docheckmx = OMU_TRUE, docheckns = OMU_TRUE, dochecksrv = OMU_TRUE;
// load_zone passes this array with a count of 1; the two must change together.
const char *dbtype[] = {"rbt"};

// Replace this and check_freeaddrinfo as a pair: a list built by one allocator is released through
// the other pointer.
int (*check_getaddrinfo)(const char *, const char *, const struct addrinfo *,
                         struct addrinfo **) = getaddrinfo;
void (*check_freeaddrinfo)(struct addrinfo *) = freeaddrinfo;
const char *check_hostsfile = "/etc/hosts";

namespace {

// The entry with the null name ends the table, so new categories go before it.
omu_logcategory_t categories[] = {
    {"", 0},          {"client", 0},          {"network", 0},      {"update", 0}, {"queries", 0},
    {"unmatched", 0}, {"update-security", 0}, {"query-errors", 0}, {nullptr, 0}};

// The report-once memory lives until the process ends.
std::set<std::pair<std::string, int>> *reported;

// Folds only ASCII letters, independent of the locale, which is how DNS names compare:
// "NS1.Example" and "ns1.example" give one key.
std::string lowered(const char *s) {
    std::string r(s);
    for (char &c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

}  // namespace

// Creates the set on first use; adding a pair that is already there changes nothing. Exceptions
// stop here, so running out of memory costs at most a repeated message and does not unwind into
// the zone library that called the check.
void add(const char *key, int value) {
    try {
        if (reported == nullptr) reported = new std::set<std::pair<std::string, int>>;
        reported->emplace(lowered(key), value);
    } catch (...) {
        // Nothing remembered: the finding may be reported again.
    }
}

// A null set means nothing has been added yet. The value is part of the key, so a name recorded
// with 2 can still be reported with 6.
omu_boolean_t logged(const char *key, int value) {
    if (reported == nullptr) return OMU_FALSE;
    return reported->count({lowered(key), value}) != 0;
}

// Returns only on success: a failed step ends the process, so callers get no error result to
// handle. *logp is written last, once the context is registered with the libraries and its channel
// is in place.
omu_result_t setup_logging(omu_mem_t *mctx, FILE *errout, omu_log_t **logp) {
    omu_log_t *logctx = nullptr;
    omu_logconfig_t *logconfig = nullptr;
    omu_result_t result = omu_log_create(mctx, &logctx, &logconfig);
    if (result != OMU_R_SUCCESS) {
        UNEXPECTED_ERROR("omu_log_create() failed: %s", omu_result_totext(result));
        exit(1);
    }
    omu_log_registercategories(logctx, categories);
    omu_log_setcontext(logctx);
    dns_log_init(logctx);
    dns_log_setcontext(logctx);
    cfg_log_init(logctx);
    result = use_stream_channel(logconfig, errout);
    if (result != OMU_R_SUCCESS) {
        UNEXPECTED_ERROR("cannot set up the log channel: %s", omu_result_totext(result));
        exit(1);
    }
    *logp = logctx;
    return OMU_R_SUCCESS;
}

// ---------------------------------------------------------------------------
// Zone load and dump.

omu_result_t load_zone(omu_mem_t *mctx, const char *zonename, const char *filename,
                       dns_masterformat_t fileformat, const char *classname, dns_zone_t **zonep) {
    if (debug)
        fprintf(stderr, "loading \"%s\" from \"%s\" class \"%s\"\n", zonename, filename, classname);
    dns_zone_t *zone = nullptr;
    omu_result_t result = dns_zone_create(&zone, mctx);
    if (result != OMU_R_SUCCESS) return result;
    dns_zone_settype(zone, dns_zone_master);

    omu_buffer_t buffer;
    const unsigned int len = static_cast<unsigned int>(strlen(zonename));
    omu_buffer_init(&buffer, const_cast<char *>(zonename), len);
    // Initialising the buffer only describes the memory; adding len marks the name's bytes as
    // filled in, without which the parser would find no text to read.
    omu_buffer_add(&buffer, len);
    dns_fixedname_t fixorigin;
    dns_name_t *origin = dns_fixedname_initname(&fixorigin);
    // With the root as origin, a name typed without its final dot is still absolute: "example.com"
    // and "example.com." give the same origin.
    result = dns_name_fromtext(origin, &buffer, dns_rootname, 0, nullptr);
    if (result == OMU_R_SUCCESS) result = dns_zone_setorigin(zone, origin);
    if (result == OMU_R_SUCCESS) result = dns_zone_setdbtype(zone, 1, dbtype);
    if (result == OMU_R_SUCCESS) result = dns_zone_setfile2(zone, filename, fileformat);
    dns_rdataclass_t rdclass = 0;
    if (result == OMU_R_SUCCESS) {
        omu_textregion_t r;
        r.base = const_cast<char *>(classname);
        r.length = static_cast<unsigned int>(strlen(classname));
        result = dns_rdataclass_fromtext(&rdclass, &r);
    }
    if (result == OMU_R_SUCCESS) {
        dns_zone_setclass(zone, rdclass);
        // This call switches bits on and clears none, which is why NOMERGE gets its own call with
        // an explicit value.
        dns_zone_setoption(zone, zone_options, OMU_TRUE);
        dns_zone_setoption(zone, DNS_ZONEOPT_NOMERGE, nomerge);
        // The callbacks have to be in place before dns_zone_load, since the checks that call them
        // run during the load.
        if (docheckmx) dns_zone_setcheckmx(zone, checkmx);
        if (docheckns) dns_zone_setcheckns(zone, checkns);
        if (dochecksrv) dns_zone_setchecksrv(zone, checksrv);
        result = dns_zone_load(zone);
    }
    // When the caller passed no zonep the zone is released even after a good load: the load then
    // served only as a check, and its result is all that is kept.
    if (result == OMU_R_SUCCESS && zonep != nullptr)
        *zonep = zone;
    else
        dns_zone_detach(&zone);
    return result;
}

// Picks one of three ways to write: straight to standard output, in place for something that is
// not a regular file, or through a temporary file and a rename. Only the last protects earlier
// content.
omu_result_t dump_zone(const char *zonename, dns_zone_t *zone, const char *filename,
                       dns_masterformat_t fileformat, const dns_master_style_t *style) {
    const bool tostdout = filename == nullptr || strcmp(filename, "-") == 0;
    if (debug) {
        if (tostdout)
            fprintf(stderr, "dumping \"%s\"\n", zonename);
        else
            fprintf(stderr, "dumping \"%s\" to \"%s\"\n", zonename, filename);
    }
    if (tostdout) return dns_zone_dumptostream2(zone, stdout, fileformat, style);

    // A device or a pipe cannot be replaced: it is written in place.
    struct stat sb;
    // stat follows symbolic links, so a link to a device such as /dev/null is also written in
    // place. A name that does not exist yet fails stat and goes on to the temporary file.
    if (stat(filename, &sb) == 0 && !S_ISREG(sb.st_mode)) {
        FILE *output = nullptr;
        if (omu_stdio_open(filename, "w", &output) != OMU_R_SUCCESS) {
            fprintf(stderr, "could not open output file \"%s\" for writing\n", filename);
            return OMU_R_FAILURE;
        }
        omu_result_t result = dns_zone_dumptostream2(zone, output, fileformat, style);
        // The close result counts too, because buffered data may only reach the target at this
        // point; an earlier dump error takes precedence over it.
        const omu_result_t cresult = omu_stdio_close(output);
        return result == OMU_R_SUCCESS ? cresult : result;
    }
    // A symbolic link stays: the file it names is the one replaced.
    char resolved[PATH_MAX];
    struct stat lsb;
    // Renaming onto the link itself would replace the link by a plain file. The resolved path also
    // puts the temporary file in the real file's directory, which keeps the rename within one file
    // system. The resolved array must live as long as filename is used, hence its place at
    // function level.
    if (lstat(filename, &lsb) == 0 && S_ISLNK(lsb.st_mode) &&
        realpath(filename, resolved) != nullptr)
        filename = resolved;

    // The zone is written to a new file beside the output and renamed over
    // it only once it is complete and on disk: a dump that is interrupted,
    // runs out of space or fails leaves the previous output as it was (half
    // a text zone would load as a smaller zone).
    char tempname[PATH_MAX];
    FILE *output = nullptr;
    if (omu_file_mktemplate(filename, tempname, sizeof(tempname)) != OMU_R_SUCCESS ||
        omu_file_openunique(tempname, &output) != OMU_R_SUCCESS) {
        fprintf(stderr, "could not open output file \"%s\" for writing\n", filename);
        return OMU_R_FAILURE;
    }
    // An output that exists keeps its permissions, as rewriting it in place
    // did.
    if (stat(filename, &sb) == 0 && S_ISREG(sb.st_mode))
        (void)fchmod(fileno(output), sb.st_mode & 07777);
    // The order matters: flush moves the stdio buffer to the kernel, sync moves it to disk, and
    // only then may the rename expose the file. Renaming earlier could leave a short file under
    // the final name after a crash.
    omu_result_t result = dns_zone_dumptostream2(zone, output, fileformat, style);
    if (result == OMU_R_SUCCESS) result = omu_stdio_flush(output);
    if (result == OMU_R_SUCCESS) result = omu_stdio_sync(output);
    // Closes on every path, even after a failed dump, so the stream is not leaked; its result is
    // used only when nothing failed before.
    const omu_result_t cresult = omu_stdio_close(output);
    if (result == OMU_R_SUCCESS) result = cresult;
    if (result == OMU_R_SUCCESS) result = omu_file_rename(tempname, filename);
    if (result != OMU_R_SUCCESS) {
        fprintf(stderr, "could not write output file \"%s\": %s\n", filename,
                omu_result_totext(result));
        (void)omu_file_remove(tempname);
    }
    return result;
}

// ---------------------------------------------------------------------------
// Out-of-zone targets.

namespace {

// The target with a final dot added (unless it is one label) so that the
// system resolver takes it as absolute, and the owner.
void format_names(const dns_name_t *name, const dns_name_t *owner, char *namebuf, size_t nsize,
                  char *ownerbuf, size_t osize) {
    dns_name_format(name, namebuf, static_cast<unsigned int>(nsize));
    dns_name_format(owner, ownerbuf, static_cast<unsigned int>(osize));
}

// The final dot keeps the resolver from trying its search domains: "mail.example.net" is asked as
// "mail.example.net.". The root is already "." and must not become "..". The query buffer is one
// byte larger than the callers' name buffer to hold that dot. On a zero return the caller owns *ai
// and must release it through check_freeaddrinfo.
int lookup(const char *target, unsigned int labels, struct addrinfo **ai) {
    char query[DNS_NAME_FORMATSIZE + 2];
    if (labels > 1 && strcmp(target, ".") != 0)
        snprintf(query, sizeof(query), "%s.", target);
    else
        snprintf(query, sizeof(query), "%s", target);
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    // The alias checks depend on this flag; without it the resolver returns no canonical name and
    // no alias would be found.
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = PF_UNSPEC;
    // Fixing the socket type gives one entry per address; left open, the resolver would repeat an
    // address for several socket types, and a missing glue record would be logged more than once.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    return check_getaddrinfo(query, nullptr, &hints, ai);
}

// The canonical name of the first entry that carries one.
const char *canonname(const struct addrinfo *ai) {
    const struct addrinfo *cur = ai;
    while (cur != nullptr && cur->ai_canonname == nullptr && cur->ai_next != nullptr)
        cur = cur->ai_next;
    return cur != nullptr ? cur->ai_canonname : nullptr;
}

// The resolver's canonical name is the target itself when they differ
// only in case or in one final dot: the system resolver gives it without
// the dot we added, a hosts-file line may be written with one.
bool same_name(const char *canon, const char *target) {
    size_t clen = strlen(canon), tlen = strlen(target);
    if (clen > 1 && canon[clen - 1] == '.') clen--;
    if (tlen > 1 && target[tlen - 1] == '.') tlen--;
    return clen == tlen && strncasecmp(canon, target, clen) == 0;
}

// True when a line of the hosts file has canon as its first name and
// target among its other names: the resolver answered from that line.
bool hosts_alias(const char *canon, const char *target) {
    FILE *f = check_hostsfile != nullptr ? fopen(check_hostsfile, "r") : nullptr;
    if (f == nullptr) return false;
    bool found = false;
    char line[4096];
    while (!found && fgets(line, sizeof(line), f) != nullptr) {
        char *hash = strchr(line, '#');
        if (hash != nullptr) *hash = '\0';
        char *save = nullptr;
        const char *address = strtok_r(line, " \t\r\n", &save);
        // A blank or comment-only line has no address, and strtok_r must not be continued from
        // there; a line with an address but no name also ends up with a null first and is skipped.
        const char *first = address != nullptr ? strtok_r(nullptr, " \t\r\n", &save) : nullptr;
        if (first == nullptr || !same_name(first, canon)) continue;
        for (const char *alias; !found && (alias = strtok_r(nullptr, " \t\r\n", &save));)
            found = same_name(alias, target);
    }
    fclose(f);
    return found;
}

// The canonical name the resolver gave names another name than target.
bool is_alias(const char *canon, const char *target) {
    return !same_name(canon, target) && !hosts_alias(canon, target);
}

bool glue_has(dns_rdataset_t *set, const void *addr, size_t len) {
    if (set == nullptr || !dns_rdataset_isassociated(set)) return false;
    for (omu_result_t r = dns_rdataset_first(set); r == OMU_R_SUCCESS; r = dns_rdataset_next(set)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(set, &rdata);
        if (rdata.length == len && memcmp(rdata.data, addr, len) == 0) return true;
    }
    return false;
}

// data must hold 4 bytes for AF_INET and 16 for any other family passed in. Entries of another
// family are skipped first, because the cast of ai_addr is valid only for the matching one.
bool result_has(const struct addrinfo *ai, int family, const unsigned char *data) {
    for (const struct addrinfo *cur = ai; cur != nullptr; cur = cur->ai_next) {
        if (cur->ai_family != family) continue;
        if (family == AF_INET) {
            auto *sin = reinterpret_cast<const struct sockaddr_in *>(cur->ai_addr);
            if (memcmp(&sin->sin_addr, data, 4) == 0) return true;
        } else {
            auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(cur->ai_addr);
            if (memcmp(&sin6->sin6_addr, data, 16) == 0) return true;
        }
    }
    return false;
}

// Groups the codes that mean the name gave no address, as opposed to a lookup that failed.
// EAI_NODATA is tested only where the platform defines it.
bool nodata(int result) {
    return result == EAI_NONAME
#ifdef EAI_NODATA
           || result == EAI_NODATA
#endif
        ;
}

// Extra glue: a glue record the resolver does not return.
void extra_glue(check_logfunc_t log, void *arg, const char *ownerbuf, const char *namebuf,
                dns_rdataset_t *set, const struct addrinfo *ai, int family) {
    if (set == nullptr || !dns_rdataset_isassociated(set)) return;
    const int kind = family == AF_INET ? 4 : 5;
    const size_t len = family == AF_INET ? 4 : 16;
    for (omu_result_t r = dns_rdataset_first(set); r == OMU_R_SUCCESS; r = dns_rdataset_next(set)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(set, &rdata);
        // The length test must stay on the left: result_has reads a full address from rdata.data.
        if (rdata.length != len || result_has(ai, family, rdata.data)) continue;
        // Tested inside the loop, so after the first extra address of a family is logged for a
        // name, further ones are passed over.
        if (logged(namebuf, kind)) continue;
        char addrbuf[INET6_ADDRSTRLEN];
        inet_ntop(family, rdata.data, addrbuf, sizeof(addrbuf));
        log(arg, OMU_LOG_ERROR, "%s/NS '%s' extra GLUE %s record (%s)", ownerbuf, namebuf,
            family == AF_INET ? "A" : "AAAA", addrbuf);
        add(namebuf, kind);
    }
}

// Shared by MX and SRV; the caller supplies the two option bits and its own alias number. False
// comes back only for an alias with both bits clear. A target without addresses or a failed lookup
// is logged but still answers true, so a resolver outage does not refuse a zone.
omu_boolean_t check_alias(check_logfunc_t log, void *arg, const dns_name_t *name,
                          const dns_name_t *owner, const char *rtype, unsigned int warnbit,
                          unsigned int ignorebit, int kind) {
    char namebuf[DNS_NAME_FORMATSIZE + 1], ownerbuf[DNS_NAME_FORMATSIZE];
    format_names(name, owner, namebuf, sizeof(namebuf), ownerbuf, sizeof(ownerbuf));
    struct addrinfo *ai = nullptr;
    int result = lookup(namebuf, dns_name_countlabels(name), &ai);
    omu_boolean_t answer = OMU_TRUE;
    if (result == 0) {
        const char *cname = canonname(ai);
        if (cname != nullptr && is_alias(cname, namebuf)) {
            int level = (zone_options & warnbit) != 0 ? OMU_LOG_WARNING : OMU_LOG_ERROR;
            if ((zone_options & ignorebit) == 0 && !logged(namebuf, kind)) {
                log(arg, level, "%s/%s '%s' (out of zone) is a CNAME '%s' (illegal)", ownerbuf,
                    rtype, namebuf, cname);
                add(namebuf, kind);
            }
            // Deliberately independent of logged(): a second record with the same bad target
            // prints nothing new, yet must still be refused.
            if ((zone_options & ignorebit) == 0 && level == OMU_LOG_ERROR) answer = OMU_FALSE;
        }
        check_freeaddrinfo(ai);
    } else if (nodata(result)) {
        // Numbers 2 and 3 are shared by NS, MX and SRV targets, so a name used by several record
        // types is reported once for these findings.
        if (!logged(namebuf, 2)) {
            log(arg, OMU_LOG_ERROR, "%s/%s '%s' (out of zone) has no addresses records (A or AAAA)",
                ownerbuf, rtype, namebuf);
            add(namebuf, 2);
        }
    } else if (!logged(namebuf, 3)) {
        log(arg, OMU_LOG_WARNING, "getaddrinfo(%s) failed: %s", namebuf, gai_strerror(result));
        add(namebuf, 3);
    }
    return answer;
}

}  // namespace

omu_boolean_t check_ns_target(check_logfunc_t log, void *arg, const dns_name_t *name,
                              const dns_name_t *owner, dns_rdataset_t *a, dns_rdataset_t *aaaa) {
    char namebuf[DNS_NAME_FORMATSIZE + 1], ownerbuf[DNS_NAME_FORMATSIZE];
    format_names(name, owner, namebuf, sizeof(namebuf), ownerbuf, sizeof(ownerbuf));
    struct addrinfo *ai = nullptr;
    int result = lookup(namebuf, dns_name_countlabels(name), &ai);
    if (result == 0) {
        const char *cname = canonname(ai);
        if (cname != nullptr && is_alias(cname, namebuf) && !logged(namebuf, 1)) {
            log(arg, OMU_LOG_ERROR, "%s/NS '%s' (out of zone) is a CNAME '%s' (illegal)", ownerbuf,
                namebuf, cname);
            add(namebuf, 1);
        }
        // Glue is compared only when the caller passes both sets. A set that is present but
        // unassociated counts as empty, so every resolver address of that family is then missing.
        if (a != nullptr && aaaa != nullptr) {
            extra_glue(log, arg, ownerbuf, namebuf, a, ai, AF_INET);
            extra_glue(log, arg, ownerbuf, namebuf, aaaa, ai, AF_INET6);
            // Tested once before the loop and recorded after it, so all missing addresses of a
            // target are listed, A and AAAA alike. The extra_glue pass for AAAA above records the
            // same number, and a finding there also skips this loop.
            if (!logged(namebuf, 5)) {
                bool missing = false;
                for (const struct addrinfo *cur = ai; cur != nullptr; cur = cur->ai_next) {
                    const void *data;
                    size_t len;
                    dns_rdataset_t *set;
                    if (cur->ai_family == AF_INET) {
                        data =
                            &reinterpret_cast<const struct sockaddr_in *>(cur->ai_addr)->sin_addr;
                        len = 4;
                        set = a;
                    } else if (cur->ai_family == AF_INET6) {
                        data =
                            &reinterpret_cast<const struct sockaddr_in6 *>(cur->ai_addr)->sin6_addr;
                        len = 16;
                        set = aaaa;
                    } else {
                        continue;
                    }
                    if (glue_has(set, data, len)) continue;
                    char addrbuf[INET6_ADDRSTRLEN];
                    inet_ntop(cur->ai_family, data, addrbuf, sizeof(addrbuf));
                    log(arg, OMU_LOG_ERROR, "%s/NS '%s' missing GLUE %s record (%s)", ownerbuf,
                        namebuf, cur->ai_family == AF_INET ? "A" : "AAAA", addrbuf);
                    missing = true;
                }
                if (missing) add(namebuf, 5);
            }
        }
        check_freeaddrinfo(ai);
    } else if (nodata(result)) {
        if (!logged(namebuf, 2)) {
            log(arg, OMU_LOG_ERROR, "%s/NS '%s' (out of zone) has no addresses records (A or AAAA)",
                ownerbuf, namebuf);
            add(namebuf, 2);
        }
    } else if (!logged(namebuf, 3)) {
        log(arg, OMU_LOG_WARNING, "getaddrinfo(%s) failed: %s", namebuf, gai_strerror(result));
        add(namebuf, 3);
    }
    // Name-server findings are logged at error level but never refuse the zone through this
    // answer.
    return OMU_TRUE;
}

// The alias numbers 6 here and 7 for SRV differ, so a name used as both kinds of target gets a
// message for each.
omu_boolean_t check_mx_target(check_logfunc_t log, void *arg, const dns_name_t *name,
                              const dns_name_t *owner) {
    return check_alias(log, arg, name, owner, "MX", CHECK_ZONEOPT_WARNMXCNAME,
                       CHECK_ZONEOPT_IGNOREMXCNAME, 6);
}

omu_boolean_t check_srv_target(check_logfunc_t log, void *arg, const dns_name_t *name,
                               const dns_name_t *owner) {
    return check_alias(log, arg, name, owner, "SRV", CHECK_ZONEOPT_WARNSRVCNAME,
                       CHECK_ZONEOPT_IGNORESRVCNAME, 7);
}

// ---------------------------------------------------------------------------
// The zone's callbacks: the findings go through the zone's log function,
// which adds the zone's name and class.

namespace {

// arg must be the dns_zone_t that the callbacks below pass along. The text is formatted first and
// handed on through "%s", so a percent sign in a name is not read as a format again; vsnprintf
// cuts it at 4095 characters.
void zonelog(void *arg, int level, const char *fmt, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    dns_zone_log(static_cast<dns_zone_t *>(arg), level, "%s", buf);
}

}  // namespace

// Passes the zone as the log argument, which is what zonelog casts back; the two callbacks below
// rely on the same pairing.
omu_boolean_t checkns(dns_zone_t *zone, dns_name_t *name, dns_name_t *owner, dns_rdataset_t *a,
                      dns_rdataset_t *aaaa) {
    return check_ns_target(zonelog, zone, name, owner, a, aaaa);
}

omu_boolean_t checkmx(dns_zone_t *zone, dns_name_t *name, dns_name_t *owner) {
    return check_mx_target(zonelog, zone, name, owner);
}

omu_boolean_t checksrv(dns_zone_t *zone, dns_name_t *name, dns_name_t *owner) {
    return check_srv_target(zonelog, zone, name, owner);
}
