// The counters' description tables and output orders, the counter-list
// writer and typed-entry renderers shared with the statistics channel, and
// the statistics file dump that the "stats" command appends.
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>

#include <libxml/xmlwriter.h>

#include <dns/message_text.h>
#include <dns/rdatatype.h>
#include <dns/stats.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/db.h>
#include <dns/cache.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/thread.h>
#include <omu/util.h>

#include <tarnsrv/server.h>
#include <tarnsrv/stats.h>
#include <tarnsrv/statschannel.h>

#include "stats_p.h"

namespace statsdump {

namespace {

// Turns counter sets into labelled listings, as text lines or XML elements, and writes the
// complete statistics file. init_desc fills the tables once, through init_tables, and they must be
// filled before a listing reads them. dump_counters then takes a snapshot of a set by counter id
// and walks it in the set's output order, while typed statistics go entry by entry through the
// rdtype, rrset and opcode renderers into typed_entry. Both paths share stats_dumparg, which
// carries the output form and the destination. ns_stats_dump strings the sections together and
// checks the stream at the end.
const char *nsstats_desc[kNsCounters];
const char *nsstats_xmldesc[kNsCounters];
// Position in the output to counter id, whereas the text and XML arrays are indexed by id. The two
// differ where a table is out of id order: resolver position 13 holds id 21.
int nsstats_index[kNsCounters];
const char *resstats_desc[kResCounters];
const char *resstats_xmldesc[kResCounters];
int resstats_index[kResCounters];
const char *zonestats_desc[kZoneCounters];
const char *zonestats_xmldesc[kZoneCounters];
int zonestats_index[kZoneCounters];
const char *sockstats_desc[kSockCounters];
const char *sockstats_xmldesc[kSockCounters];
int sockstats_index[kSockCounters];

// The socket rows' file texts and XML names are made from a kind and an
// event; they live here for the life of the process.
char sock_text[kSockCounters][64];
// set_desc stores pointers into these arrays, so they must not be reused or moved. The longest
// name made here has fifteen characters, as in "FDwatchConnFail".
char sock_xml[kSockCounters][32];

// A counter's id with its two names. The order of rows in a table becomes the output order, so
// moving a row moves its line, while changing an id attaches the names to another counter.
struct row {
    int id;
    const char *text;
    const char *xml;
};

// Resolver rows in output order: the quota, socket and timeout counters
// come right after "Retry".
constexpr row res_rows[kResCounters] = {
    {0, "IPv4 queries sent", "Queryv4"},
    {1, "IPv6 queries sent", "Queryv6"},
    {2, "IPv4 responses received", "Responsev4"},
    {3, "IPv6 responses received", "Responsev6"},
    {4, "NXDOMAIN received", "NXDOMAIN"},
    {5, "SERVFAIL received", "SERVFAIL"},
    {6, "FORMERR received", "FORMERR"},
    {7, "other errors received", "OtherError"},
    {8, "EDNS(0) query failures", "EDNS0Fail"},
    {9, "mismatch responses received", "Mismatch"},
    {10, "truncated responses received", "Truncated"},
    {11, "lame delegations received", "Lame"},
    {12, "query retries", "Retry"},
    {21, "queries aborted due to quota", "QueryAbort"},
    {22, "failures in opening query sockets", "QuerySockFail"},
    {23, "query timeouts", "QueryTimeout"},
    {13, "IPv4 NS address fetches", "GlueFetchv4"},
    {14, "IPv6 NS address fetches", "GlueFetchv6"},
    {15, "IPv4 NS address fetch failed", "GlueFetchv4Fail"},
    {16, "IPv6 NS address fetch failed", "GlueFetchv6Fail"},
    {17, "DNSSEC validation attempted", "ValAttempt"},
    {18, "DNSSEC validation succeeded", "ValOk"},
    {19, "DNSSEC NX validation succeeded", "ValNegOk"},
    {20, "DNSSEC validation failed", "ValFail"},
    {24, "queries with RTT < 10ms", "QryRTT10"},
    {25, "queries with RTT 10-100ms", "QryRTT100"},
    {26, "queries with RTT 100-500ms", "QryRTT500"},
    {27, "queries with RTT 500-800ms", "QryRTT800"},
    {28, "queries with RTT 800-1600ms", "QryRTT1600"},
    {29, "queries with RTT > 1600ms", "QryRTT1600+"},
};

// These rows are in id order, so output position and id agree for this set.
constexpr row zone_rows[kZoneCounters] = {
    {0, "IPv4 notifies sent", "NotifyOutv4"},
    {1, "IPv6 notifies sent", "NotifyOutv6"},
    {2, "IPv4 notifies received", "NotifyInv4"},
    {3, "IPv6 notifies received", "NotifyInv6"},
    {4, "notifies rejected", "NotifyRej"},
    {5, "IPv4 SOA queries sent", "SOAOutv4"},
    {6, "IPv6 SOA queries sent", "SOAOutv6"},
    {7, "IPv4 AXFR requested", "AXFRReqv4"},
    {8, "IPv6 AXFR requested", "AXFRReqv6"},
    {9, "IPv4 IXFR requested", "IXFRReqv4"},
    {10, "IPv6 IXFR requested", "IXFRReqv6"},
    {11, "transfer requests succeeded", "XfrSuccess"},
    {12, "transfer requests failed", "XfrFail"},
};

// Socket kinds (UDP4, UDP6, TCP4, TCP6, Unix, FDwatch) and events; -1 is a
// kind without that counter. Events are in output order: connect
// failures before connections, accept failures before accepts.
struct sockkind {
    const char *text;
    const char *prefix;
};
// The position in this array is the column number in sockevent::ids, so the two orders have to
// change together.
constexpr sockkind sock_kinds[6] = {{"UDP/IPv4", "UDP4"}, {"UDP/IPv6", "UDP6"},
                                    {"TCP/IPv4", "TCP4"}, {"TCP/IPv6", "TCP6"},
                                    {"Unix domain", "Unix"}, {"FDwatch", "FDwatch"}};
struct sockevent {
    const char *text;
    const char *suffix;
    // Column k belongs to sock_kinds[k]. In the "Close" row, column 2 is id 12, which becomes
    // "TCP/IPv4 sockets closed" in the file and "TCP4Close" in XML.
    int ids[6];
};
constexpr sockevent sock_events[10] = {
    {"sockets opened", "Open", {0, 1, 2, 3, 4, -1}},
    {"socket open failures", "OpenFail", {5, 6, 7, 8, 9, -1}},
    {"sockets closed", "Close", {10, 11, 12, 13, 14, 15}},
    {"socket bind failures", "BindFail", {16, 17, 18, 19, 20, 21}},
    {"socket connect failures", "ConnFail", {28, 29, 30, 31, 32, 33}},
    {"connections established", "Conn", {22, 23, 24, 25, 26, 27}},
    {"connection accept failures", "AcceptFail", {-1, -1, 37, 38, 39, -1}},
    {"connections accepted", "Accept", {-1, -1, 34, 35, 36, -1}},
    {"send errors", "SendErr", {40, 41, 42, 43, 44, 45}},
    {"recv errors", "RecvErr", {46, 47, 48, 49, 50, 51}},
};

// Fills both names of one counter. Demanding empty slots makes an id used twice in a table stop
// the process during setup instead of silently replacing the first name.
void set_desc(int counter, int maxcounter, const char *fdesc, const char **fdescs,
              const char *xdesc, const char **xdescs) {
    REQUIRE(counter < maxcounter);
    REQUIRE(fdescs[counter] == nullptr);
    REQUIRE(xdescs[counter] == nullptr);
    fdescs[counter] = fdesc;
    xdescs[counter] = xdesc;
}

void init_desc() {
    // Null marks a slot as unfilled, which both set_desc and the INSISTs at the end depend on.
    memset(nsstats_desc, 0, sizeof(nsstats_desc));
    memset(nsstats_xmldesc, 0, sizeof(nsstats_xmldesc));
    memset(resstats_desc, 0, sizeof(resstats_desc));
    memset(resstats_xmldesc, 0, sizeof(resstats_xmldesc));
    memset(zonestats_desc, 0, sizeof(zonestats_desc));
    memset(zonestats_xmldesc, 0, sizeof(zonestats_xmldesc));
    memset(sockstats_desc, 0, sizeof(sockstats_desc));
    memset(sockstats_xmldesc, 0, sizeof(sockstats_xmldesc));

    // The name-server rows are the query service's own table, in id order.
    static_assert(kNsCounters == dns_nsstatscounter_max);
    for (int i = 0; i < kNsCounters; i++) {
        set_desc(i, kNsCounters, ns_nsstats_desc[i].text, nsstats_desc, ns_nsstats_desc[i].xmlname,
                 nsstats_xmldesc);
        nsstats_index[i] = i;
    }
    // A table that is short of rows would be padded by the language with rows of id 0, and
    // set_desc would then stop at the second id 0.
    for (int i = 0; i < kResCounters; i++) {
        set_desc(res_rows[i].id, kResCounters, res_rows[i].text, resstats_desc, res_rows[i].xml,
                 resstats_xmldesc);
        resstats_index[i] = res_rows[i].id;
    }
    for (int i = 0; i < kZoneCounters; i++) {
        set_desc(zone_rows[i].id, kZoneCounters, zone_rows[i].text, zonestats_desc,
                 zone_rows[i].xml, zonestats_xmldesc);
        zonestats_index[i] = zone_rows[i].id;
    }
    // Output position, counted apart from the id because absent kinds are skipped and connect
    // failures precede connections. The first four events fill 5 + 5 + 6 + 6 = 22 positions, so id
    // 28, the first connect failure, lands at position 22.
    int pos = 0;
    for (const sockevent &ev : sock_events) {
        for (int k = 0; k < 6; k++) {
            int id = ev.ids[k];
            if (id < 0) continue;
            INSIST(id < kSockCounters);
            snprintf(sock_text[id], sizeof(sock_text[id]), "%s %s", sock_kinds[k].text, ev.text);
            snprintf(sock_xml[id], sizeof(sock_xml[id]), "%s%s", sock_kinds[k].prefix, ev.suffix);
            // Three rows have always been written differently; readers of
            // the file and the document match them as they are.
            if (id == 15) snprintf(sock_xml[id], sizeof(sock_xml[id]), "FDWatchClose");
            if (id == 21) snprintf(sock_xml[id], sizeof(sock_xml[id]), "FdwatchBindFail");
            if (id == 27)
                snprintf(sock_text[id], sizeof(sock_text[id]),
                         "FDwatch domain connections established");
            // The pointers are stored after the special spellings above, but these write into the
            // same arrays, so it is the arrays' final contents that count.
            set_desc(id, kSockCounters, sock_text[id], sockstats_desc, sock_xml[id],
                     sockstats_xmldesc);
            sockstats_index[pos++] = id;
        }
    }
    // Ten events times six kinds is 60, less the eight entries of -1, which leaves 52. Since
    // set_desc has refused duplicates, this count also means that each socket id has a name.
    INSIST(pos == kSockCounters);

    // Each loop above assigned as many distinct ids as its set has counters, so no slot was
    // missed; what these checks still catch is a row whose text or XML name is itself null.
    for (int i = 0; i < kNsCounters; i++) INSIST(nsstats_desc[i] != nullptr);
    for (int i = 0; i < kResCounters; i++) INSIST(resstats_desc[i] != nullptr);
    for (int i = 0; i < kZoneCounters; i++) INSIST(zonestats_desc[i] != nullptr);
    for (int i = 0; i < kSockCounters; i++) INSIST(sockstats_desc[i] != nullptr);
    for (int i = 0; i < kNsCounters; i++) INSIST(nsstats_xmldesc[i] != nullptr);
    for (int i = 0; i < kResCounters; i++) INSIST(resstats_xmldesc[i] != nullptr);
    for (int i = 0; i < kZoneCounters; i++) INSIST(zonestats_xmldesc[i] != nullptr);
    for (int i = 0; i < kSockCounters; i++) INSIST(sockstats_xmldesc[i] != nullptr);
}

omu_once_t once = PTHREAD_ONCE_INIT;

// The sets hold the addresses of the arrays, not their contents, so they can be built before
// init_desc runs. Reading a name through them before init_tables would give null.
const statsdesc ns_set{nsstats_desc, nsstats_xmldesc, nsstats_index, kNsCounters};
const statsdesc res_set{resstats_desc, resstats_xmldesc, resstats_index, kResCounters};
const statsdesc zone_set{zonestats_desc, zonestats_xmldesc, zonestats_index, kZoneCounters};
const statsdesc sock_set{sockstats_desc, sockstats_xmldesc, sockstats_index, kSockCounters};

// Takes the snapshot for dump_counters: values are filed by id here and listed later, since the
// iterator's order need not be the output order. The REQUIRE keeps an id beyond the set from
// writing past the caller's array.
void generalstat_dump(omu_statscounter_t counter, uint64_t value, void *arg) {
    auto *dumparg = static_cast<stats_dumparg *>(arg);
    REQUIRE(counter < dumparg->ncounters);
    dumparg->countervalues[counter] = value;
}

// One "<element><name>label</name><counter>value</counter></element>".
int xml_pair(xmlTextWriterPtr writer, const char *element, const char *label, uint64_t value) {
    // A failure returns at once and leaves the opened elements open, so after -1 the caller has to
    // give up the whole document.
    if (xmlTextWriterStartElement(writer, BAD_CAST element) < 0) return -1;
    if (xmlTextWriterStartElement(writer, BAD_CAST "name") < 0) return -1;
    // The name is written as element text, which the writer escapes. That allows "QryRTT1600+",
    // whose plus sign an XML element name may not contain.
    if (xmlTextWriterWriteString(writer, BAD_CAST label) < 0) return -1;
    if (xmlTextWriterEndElement(writer) < 0) return -1;
    if (xmlTextWriterStartElement(writer, BAD_CAST "counter") < 0) return -1;
    if (xmlTextWriterWriteFormatString(writer, "%" PRIu64, value) < 0) return -1;
    if (xmlTextWriterEndElement(writer) < 0) return -1;
    return xmlTextWriterEndElement(writer);
}

// A typed entry in either form: a file line "%20llu label", or an element.
void typed_entry(stats_dumparg *dumparg, const char *element, const char *prefix,
                 const char *label, uint64_t value) {
    if (dumparg->type == statsformat_file) {
        // The result of fprintf is not recorded in dumparg; a failed write stays in the stream's
        // error flag until stream_result reads it.
        fprintf(static_cast<FILE *>(dumparg->arg), "%20" PRIu64 " %s%s\n", value, prefix, label);
        return;
    }
    // The renderers pass a prefix of at most one character and a label from a 64-byte buffer or a
    // short constant, so 1 + 63 characters and the terminator fit.
    char both[80];
    snprintf(both, sizeof(both), "%s%s", prefix, label);
    // The renderers return nothing, so a failure can only travel in dumparg. Later successful
    // entries do not reset it, and one test after the whole iteration is enough.
    if (xml_pair(static_cast<xmlTextWriterPtr>(dumparg->arg), element, both, value) < 0)
        dumparg->result = OMU_R_FAILURE;
}

}  // namespace

// Calling this repeatedly is cheap and harmless, as the once guard lets init_desc run a single
// time; a second run would otherwise find the slots cleared while others read them.
void init_tables() { RUNTIME_CHECK(omu_once_do(&once, init_desc) == OMU_R_SUCCESS); }
const statsdesc &nsstats() { return ns_set; }
const statsdesc &resstats() { return res_set; }
const statsdesc &zonestats() { return zone_set; }
const statsdesc &sockstats() { return sock_set; }

omu_result_t dump_counters(omu_stats_t *stats, statsformat_t type, void *arg,
                           const char *category, const char **desc, int ncounters,
                           const int *indices, uint64_t *values, unsigned int options) {
    // A counter that the iterator does not report keeps this zero, so the loop below never reads a
    // stale value from the set listed before it in the same array.
    memset(values, 0, sizeof(values[0]) * size_t(ncounters));
    stats_dumparg dumparg{type, arg, ncounters, indices, values, OMU_R_SUCCESS};
    omu_stats_dump(stats, generalstat_dump, &dumparg, options);

    for (int i = 0; i < ncounters; i++) {
        // Both the value and its name are looked up by id. For the resolver set, i = 13 gives
        // index 21, so values[21] is listed as "queries aborted due to quota".
        int index = indices[i];
        uint64_t value = values[index];
        if (value == 0 && (options & OMU_STATSDUMP_ALL) == 0) continue;
        if (type == statsformat_file) {
            fprintf(static_cast<FILE *>(arg), "%20" PRIu64 " %s\n", value, desc[index]);
            continue;
        }
        auto *writer = static_cast<xmlTextWriterPtr>(arg);
        if (category != nullptr) {
            // Stopping at the first failure leaves the writer inside an open element, so the
            // caller must discard the document.
            if (xml_pair(writer, category, desc[index], value) < 0) return OMU_R_FAILURE;
        } else {
            // Here the description itself becomes the tag, so a set listed without a category
            // needs descriptions that are valid XML names; texts with blanks are not.
            if (xmlTextWriterStartElement(writer, BAD_CAST desc[index]) < 0 ||
                xmlTextWriterWriteFormatString(writer, "%" PRIu64, value) < 0 ||
                xmlTextWriterEndElement(writer) < 0)
                return OMU_R_FAILURE;
        }
    }
    return OMU_R_SUCCESS;
}

void rdtypestat_dump(dns_rdatastatstype_t type, uint64_t value, void *arg) {
    char typebuf[64];
    const char *label = typebuf;
    // The flag is tested before the base type is used, because an entry that stands for other
    // types has no single type name to print.
    if ((DNS_RDATASTATSTYPE_ATTR(type) & DNS_RDATASTATSTYPE_ATTR_OTHERTYPE) != 0)
        label = "Others";
    else
        dns_rdatatype_format(DNS_RDATASTATSTYPE_BASE(type), typebuf, sizeof(typebuf));
    typed_entry(static_cast<stats_dumparg *>(arg), "rdtype", "", label, value);
}

void rdatasetstats_dump(dns_rdatastatstype_t type, uint64_t value, void *arg) {
    char typebuf[64];
    const char *label = typebuf;
    unsigned int attr = DNS_RDATASTATSTYPE_ATTR(type);
    // NXDOMAIN is tested first because it concerns the name as a whole and needs no type label.
    if ((attr & DNS_RDATASTATSTYPE_ATTR_NXDOMAIN) != 0)
        label = "NXDOMAIN";
    else if ((attr & DNS_RDATASTATSTYPE_ATTR_OTHERTYPE) != 0)
        label = "Others";
    else
        dns_rdatatype_format(DNS_RDATASTATSTYPE_BASE(type), typebuf, sizeof(typebuf));
    // The mark is worked out apart from the label and put in front of it: a cached "no such type"
    // entry for AAAA is listed as "!AAAA", and an ordinary one as "AAAA".
    const char *prefix = (attr & DNS_RDATASTATSTYPE_ATTR_NXRRSET) != 0 ? "!" : "";
    typed_entry(static_cast<stats_dumparg *>(arg), "rrset", prefix, label, value);
}

void opcodestat_dump(dns_opcode_t code, uint64_t value, void *arg) {
    char codebuf[64];
    omu_buffer_t b;
    // One byte is held back from the buffer, so the terminator below still fits when the name
    // takes all 63 bytes.
    omu_buffer_init(&b, codebuf, sizeof(codebuf) - 1);
    // A failed conversion may have left part of a name, which is dropped rather than used as the
    // label.
    if (dns_opcode_totext(code, &b) != OMU_R_SUCCESS) omu_buffer_clear(&b);
    codebuf[omu_buffer_usedlength(&b)] = '\0';
    typed_entry(static_cast<stats_dumparg *>(arg), "opcode", "", codebuf, value);
}

}  // namespace statsdump

using namespace statsdump;

namespace {

// The view named "_default" is shown as "default"; other names are returned as they are. The
// result may point into the view and is not a copy to be freed.
const char *viewname(const dns_view_t *view) {
    return strcmp(view->name, "_default") == 0 ? "default" : view->name;
}

// A write error of the stream as a result: a full disk or a file-size
// limit is "ran out of space".
omu_result_t stream_result(FILE *fp) {
    int saved = errno;
    // A good flush alone proves little: an earlier write may have failed and its data be gone,
    // which the stream's error flag still remembers. Both must be clear for success.
    if (fflush(fp) == 0 && ferror(fp) == 0) return OMU_R_SUCCESS;
    int e = errno != 0 ? errno : saved;
    switch (e) {
    case ENOSPC:
    case EFBIG:
    case EDQUOT:
        return OMU_R_NOSPACE;
    default:
        return OMU_R_UNEXPECTED;
    }
}

}  // namespace

// The stream's write errors are checked once, at the end: stdio keeps an
// error once it happened, and the final flush pushes the last buffer out,
// so a full disk or a file-size limit anywhere in the dump is reported
// instead of being taken for a complete dump.
omu_result_t ns_stats_dump(ns_server_t *server, FILE *fp) {
    REQUIRE(NS_SERVER_VALID(server));
    REQUIRE(fp != nullptr);
    init_tables();

    // Sized for the largest set, 52 socket counters against 36, 30 and 13, so one array serves
    // each list in turn.
    uint64_t values[kSockCounters];
    // The typed renderers use just the form and the destination when writing a file, so the fields
    // of a counter set stay empty.
    stats_dumparg dumparg{statsformat_file, fp, 0, nullptr, nullptr, OMU_R_SUCCESS};
    // Taken once, so the first and last lines carry the same number and a reader can tell where
    // one dump in an appended file ends.
    const unsigned long now = static_cast<unsigned long>(time(nullptr));
    // Cleared so that an error number left over from before the dump is not mistaken for the cause
    // of a write error.
    errno = 0;

    fprintf(fp, "+++ Statistics Dump +++ (%lu)\n", now);

    fprintf(fp, "++ Incoming Requests ++\n");
    dns_opcodestats_dump(server->opcodestats, opcodestat_dump, &dumparg, 0);

    fprintf(fp, "++ Incoming Queries ++\n");
    dns_rdatatypestats_dump(server->rcvquerystats, rdtypestat_dump, &dumparg, 0);

    fprintf(fp, "++ Outgoing Queries ++\n");
    for (dns_view_t *view = OMU_LIST_HEAD(server->viewlist); view != nullptr;
         view = OMU_LIST_NEXT(view, link)) {
        // A view without these statistics gets no header either, so a header with no lines under
        // it means that nothing was counted.
        if (view->resquerystats == nullptr) continue;
        fprintf(fp, "[View: %s]\n", viewname(view));
        dns_rdatatypestats_dump(view->resquerystats, rdtypestat_dump, &dumparg, 0);
    }

    // The counter lists write file lines only: they cannot fail here.
    fprintf(fp, "++ Name Server Statistics ++\n");
    (void)dump_counters(server->nsstats, statsformat_file, fp, nullptr, nsstats().desc,
                        kNsCounters, nsstats().index, values, 0);

    fprintf(fp, "++ Zone Maintenance Statistics ++\n");
    (void)dump_counters(server->zonestats, statsformat_file, fp, nullptr, zonestats().desc,
                        kZoneCounters, zonestats().index, values, 0);

    fprintf(fp, "++ Resolver Statistics ++\n");
    fprintf(fp, "[Common]\n");
    (void)dump_counters(server->resolverstats, statsformat_file, fp, nullptr, resstats().desc,
                        kResCounters, resstats().index, values, 0);
    for (dns_view_t *view = OMU_LIST_HEAD(server->viewlist); view != nullptr;
         view = OMU_LIST_NEXT(view, link)) {
        if (view->resstats == nullptr) continue;
        fprintf(fp, "[View: %s]\n", viewname(view));
        (void)dump_counters(view->resstats, statsformat_file, fp, nullptr, resstats().desc,
                            kResCounters, resstats().index, values, 0);
    }

    fprintf(fp, "++ Cache DB RRsets ++\n");
    for (dns_view_t *view = OMU_LIST_HEAD(server->viewlist); view != nullptr;
         view = OMU_LIST_NEXT(view, link)) {
        if (view->cachedb == nullptr) continue;
        dns_stats_t *cachestats = dns_db_getrrsetstats(view->cachedb);
        if (cachestats == nullptr) continue;
        // viewname is not used here because the header of a named view also gives its cache's
        // name, which shows where views share one.
        if (strcmp(view->name, "_default") == 0)
            fprintf(fp, "[View: default]\n");
        else
            fprintf(fp, "[View: %s (Cache: %s)]\n", view->name, dns_cache_getname(view->cache));
        // A view that took another view's cache lists only its header: the
        // records are the other view's.
        if (dns_view_iscacheshared(view)) continue;
        dns_rdatasetstats_dump(cachestats, rdatasetstats_dump, &dumparg, 0);
    }

    fprintf(fp, "++ Socket I/O Statistics ++\n");
    (void)dump_counters(server->sockstats, statsformat_file, fp, nullptr, sockstats().desc,
                        kSockCounters, sockstats().index, values, 0);

    fprintf(fp, "++ Per Zone Query Statistics ++\n");
    dns_zone_t *zone = nullptr;
    omu_result_t result = dns_zone_first(server->zonemgr, &zone);
    // Any result other than success ends the walk, so running out of zones and a failed step both
    // lead to the closing line.
    while (result == OMU_R_SUCCESS) {
        omu_stats_t *zonestats = dns_zone_getrequeststats(zone);
        // Zones without request counters are left out entirely. The others use the name-server
        // set's ids and texts, with zero counters omitted.
        if (zonestats != nullptr) {
            char zonename[DNS_NAME_FORMATSIZE];
            dns_name_format(dns_zone_getorigin(zone), zonename, sizeof(zonename));
            fprintf(fp, "[%s", zonename);
            dns_view_t *zoneview = dns_zone_getview(zone);
            // The view is named just when it is not the default one: "[example.org]" against
            // "[example.org (view: internal)]".
            if (zoneview != nullptr && strcmp(zoneview->name, "_default") != 0)
                fprintf(fp, " (view: %s)", zoneview->name);
            fprintf(fp, "]\n");
            (void)dump_counters(zonestats, statsformat_file, fp, nullptr, nsstats().desc,
                                kNsCounters, nsstats().index, values, 0);
        }
        dns_zone_t *next = nullptr;
        result = dns_zone_next(zone, &next);
        zone = next;
    }

    fprintf(fp, "--- Statistics Dump --- (%lu)\n", now);
    return stream_result(fp);
}
