// The lookup engine: set-up, the resolver file and keys, query building and
// sending over UDP and TCP, time-outs and retries, reply checks, the TCP
// retry, next server, search list, trace and name-server search, transfers.
//
// The engine runs on the event loop: one task on one worker thread runs
// every time-out and socket completion, one lookup at a time, each handler
// holding the engine lock, so the front ends' callbacks never run at once.
#include "quarryhost.h"

#include <arpa/inet.h>
#include <dns/byaddr.h>
#include <dns/compress.h>
#include <dns/message.h>
#include <dns/rdata.h>
#include <dns/rdata/generic/ns_2.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dns/soa.h>
#include <dns/tsig.h>
#include <dst/dst.h>
#include <errno.h>
#include <omu/app.h>
#include <omu/base64.h>
#include <omu/entropy.h>
#include <omu/mutex.h>
#include <omu/net.h>
#include <omu/netaddr.h>
#include <omu/parseint.h>
#include <omu/task.h>
#include <omu/util.h>
#include <skiff/conf.h>
#include <skiff/context.h>
#include <strings.h>
#include <sys/socket.h>
#include <tarnlib/getaddresses.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The port asked for UDP and TCP alike: both send paths hand it to get_address, which puts it into
// the server's socket address.
in_port_t port = 53;
// In seconds; 0 means not set, and bringup_timer then uses the default of the transport.
unsigned int timeout = 0;
// Copied into a lookup's retries when make_empty_lookup runs, so a later change does not reach
// lookups that already exist. It counts whole passes over the servers, the first one included.
int tries = 3;
// The value -1 means that the user gave none; setup_system then takes the number from the resolver
// configuration.
int ndots = -1;
bool usesearch = false, showsearch = false, qr = false, check_ra = false;
bool have_ipv4 = false, have_ipv6 = false;
bool specified_source = false;
omu_sockaddr_t bind_address;
// A key file wins over a secret given as text, see setup_system. When the file holds a key
// statement, read_key_statement overwrites the secret and the name with what it finds there.
char keyfile[MXNAME] = "", keysecret[MXNAME] = "", keynametext[MXNAME] = "";
// Stays null until parse_hmac recognises an algorithm or setup_file_key finds one in the key;
// setup_text_key reports a bad algorithm while it is null.
const dns_name_t *hmacname = nullptr;
unsigned int digestbits = 0;
// Null means that queries are not signed. setup_lookup and the reply handler both test it, so it
// has to be in place before the first lookup starts.
dns_tsigkey_t *key = nullptr;
// Goes to false at the first reply whose signature does not verify, and nothing here sets it back.
bool validated = true;
// The engine raises exitcode to 9 when a lookup gets no usable answer and to 10 in fatal; the
// tests with "<" keep a higher value from being lowered. A fatalexit other than 0 replaces the
// code that fatal would use.
int exitcode = 0, fatalexit = 0;
bool debugging = false, memdebugging = false;
const char *progname = "quarry";
// Lookups requeued since the last new search began; requeue_lookup stops the program when it
// passes LOOKUP_LIMIT, which ends referral or search loops.
int lookup_counter = 0;
// Bytes left in the reply buffer after the parsed message. It is set before printmessage runs, so
// the front end can read it there.
unsigned int extrabytes = 0;
quarry_lookuplist_t lookup_list = OMU_LIST_INITIALIZER;
quarry_serverlist_t server_list = OMU_LIST_INITIALIZER;
quarry_searchlistlist_t search_list = OMU_LIST_INITIALIZER;
// The one lookup in flight, or null between lookups. A lookup leaves lookup_list when it becomes
// current, so it is owned either by the list or by this pointer.
quarry_lookup_t *current_lookup = nullptr;
// cancel_now is raised by cancel_all and makes the handlers wind up without starting anything new.
// free_now is raised by destroy_libs, after which no lookup may be made.
bool free_now = false, cancel_now = false;
omu_mem_t *mctx = nullptr;

static omu_entropy_t *entp = nullptr;
static skiff_context_t *lwctx = nullptr;
static bool is_dst_up = false;
// Open sockets, and sends and receives outstanding over all queries. They are raised when an
// operation is posted and lowered in its completion, so destroy_libs can insist that all three are
// back at zero.
static int sockcount = 0, sendcount = 0, recvcount = 0;
static omu_taskmgr_t *taskmgr = nullptr;
static omu_task_t *global_task = nullptr;
static omu_timermgr_t *timermgr = nullptr;
static omu_socketmgr_t *socketmgr = nullptr;
static omu_mutex_t lookup_lock;
// Lets destroy_libs tell whether the mutex was initialised, since it has no null state to test.
static bool lock_made = false;
// The application loop runs (blocking calls are bracketed then).
static bool loop_running = false;
// quarryhost_shutdown has been called since the last lookup started.
static bool shutdown_called = false;

// The last three times below are in seconds. SERVER_TIMEOUT applies while another server is
// waiting its turn, and the transport's own value applies to the last server in the list.
#define LOOKUP_LIMIT 64
#define TCP_TIMEOUT 10
#define UDP_TIMEOUT 5
#define SERVER_TIMEOUT 1
#define SOCKADDR_TEXT 128

// ---------------------------------------------------------------------------
// Small helpers.

void fatal(const char *format, ...) {
    va_list args;
    // Standard output is flushed first so that what was already printed comes out ahead of the
    // message when both streams go to the same place.
    fflush(stdout);
    fprintf(stderr, "%s: ", progname);
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fprintf(stderr, "\n");
    // An earlier 9 becomes 10, a higher code stays, and a fatalexit set by the front end overrides
    // both.
    if (exitcode < 10) exitcode = 10;
    if (fatalexit != 0) exitcode = fatalexit;
    exit(exitcode);
}

void debug(const char *format, ...) {
    // Tested before the arguments are touched, so a call costs next to nothing while debugging is
    // off.
    if (!debugging) return;
    va_list args;
    fflush(stdout);
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fprintf(stderr, "\n");
}

// For calls whose failure leaves the engine with no way to go on: anything but success ends the
// program, so the code after a call may rely on it having worked.
void check_result(omu_result_t result, const char *msg) {
    if (result != OMU_R_SUCCESS) fatal("%s: %s", msg, omu_result_totext(result));
}

// Splits the string in place and skips the empty pieces that strsep returns between adjacent
// delimiters: "a,,b" with "," gives "a", then "b", then null. The string is overwritten, so pass a
// writable copy.
char *next_token(char **stringp, const char *delim) {
    char *res;
    do {
        res = strsep(stringp, delim);
        if (res == nullptr) break;
    } while (*res == '\0');
    return res;
}

int count_dots(const char *string) {
    int i = 0;
    for (const char *s = string; *s != '\0'; s++)
        if (*s == '.') i++;
    return i;
}

// Feeds the message ids and the shuffling of referral servers. It needs the pool that setup_libs
// creates.
uint32_t quarry_random32(void) {
    uint32_t r = 0;
    // Without the "good only" flag the pool always delivers.
    (void)omu_entropy_getdata(entp, &r, sizeof(r), nullptr, 0);
    return r;
}

static struct timespec now_mono(void) {
    // The monotonic clock does not jump when the system time is set, so the differences taken from
    // it stay meaningful.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

static long ms_between(const struct timespec &a, const struct timespec &b) {
    // The nanosecond part may be negative and then corrects the seconds: from 10.9 s to 12.1 s
    // gives 2 * 1000 - 800 = 1200 ms.
    return (b.tv_sec - a.tv_sec) * 1000L + (b.tv_nsec - a.tv_nsec) / 1000000L;
}

// Counts from time_sent, which each UDP send, retries included, sets afresh; after a retry the
// result covers the last send.
long quarry_elapsed_ms(const quarry_query_t *query) {
    return ms_between(query->time_sent, now_mono());
}

// Indexed by the response code, so the order matters; quarry_rcode_totext checks the index against
// the 17 entries.
static const char *const rcodetext[] = {
    "NOERROR",    "FORMERR",    "SERVFAIL",   "NXDOMAIN",   "NOTIMP",  "REFUSED",
    "YXDOMAIN",   "YXRRSET",    "NXRRSET",    "NOTAUTH",    "NOTZONE", "RESERVED11",
    "RESERVED12", "RESERVED13", "RESERVED14", "RESERVED15", "BADVERS"};
const char *const quarry_opcodetext[16] = {"QUERY",      "IQUERY",     "STATUS",     "RESERVED3",
                                           "NOTIFY",     "UPDATE",     "RESERVED6",  "RESERVED7",
                                           "RESERVED8",  "RESERVED9",  "RESERVED10", "RESERVED11",
                                           "RESERVED12", "RESERVED13", "RESERVED14", "RESERVED15"};

const char *quarry_rcode_totext(unsigned int rcode) {
    static char buf[7];
    // Codes 0 to 16 have names. Others come back in the static buffer, such as "?23", which the
    // next call with an unknown code overwrites.
    if (rcode < 17) return rcodetext[rcode];
    // Response codes are 12 bits: "?4095" at most.
    snprintf(buf, sizeof(buf), "?%u", rcode & 0xfffU);
    return buf;
}

// Records without a text form of their own fall back to the generic "\#"
// form, so a hostile reply cannot stop the tool.
omu_result_t quarry_rdata_text(dns_rdata_t *rdata, omu_buffer_t *target) {
    // Remembered so that text left half-written by a failed conversion can be taken back before
    // the generic form is written over it.
    unsigned int used = target->used;
    omu_result_t result = dns_rdata_totext(rdata, nullptr, target);
    // Lack of room is passed on rather than answered with the generic form, so the caller can tell
    // that the buffer was too small.
    if (result == OMU_R_SUCCESS || result == OMU_R_NOSPACE) return result;
    target->used = used;
    char head[32];
    int n = snprintf(head, sizeof(head), "\\# %u", rdata->length);
    // Three bytes per data byte is more than the two hex digits need, so the unchecked writes
    // below fit. For 4 bytes of data the head "\# 4" is 4 long and 4 + 12 + 2 = 18 bytes must be
    // free, of which 4 + 1 + 8 = 13 are used.
    if (omu_buffer_availablelength(target) < static_cast<unsigned int>(n) + 3 * rdata->length + 2)
        return OMU_R_NOSPACE;
    omu_buffer_putmem(target, reinterpret_cast<unsigned char *>(head),
                      static_cast<unsigned int>(n));
    if (rdata->length > 0) omu_buffer_putuint8(target, ' ');
    for (unsigned int i = 0; i < rdata->length; i++) {
        char hx[3];
        snprintf(hx, sizeof(hx), "%02X", rdata->data[i]);
        omu_buffer_putmem(target, reinterpret_cast<unsigned char *>(hx), 2);
    }
    return OMU_R_SUCCESS;
}

bool quarry_type_fromtext(const char *text, dns_rdatatype_t *rdtype) {
    omu_textregion_t tr;
    // The region type has a non-const base, hence the cast. The length is passed along, so the
    // terminating zero is not part of the text to parse.
    tr.base = const_cast<char *>(text);
    tr.length = static_cast<unsigned int>(strlen(text));
    return dns_rdatatype_fromtext(rdtype, &tr) == OMU_R_SUCCESS;
}

bool quarry_class_fromtext(const char *text, dns_rdataclass_t *rdclass) {
    omu_textregion_t tr;
    tr.base = const_cast<char *>(text);
    tr.length = static_cast<unsigned int>(strlen(text));
    return dns_rdataclass_fromtext(rdclass, &tr) == OMU_R_SUCCESS;
}

// Relies on the probe in setup_libs and has to run before setup_system, which fills the server
// list by the two have flags. Clearing have_ipv6 makes add_file_servers skip IPv6 servers.
void quarry_only_ipv4(void) {
    if (!have_ipv4) fatal("can't find IPv4 networking");
    omu_net_disableipv6();
    have_ipv6 = false;
}

// The counterpart for IPv6, with the same place in the order of calls. With have_ipv4 cleared,
// make_socket picks IPv6 for TCP sockets.
void quarry_only_ipv6(void) {
    if (!have_ipv6) fatal("can't find IPv6 networking");
    omu_net_disableipv4();
    have_ipv4 = false;
}

// Prints rows of 16 bytes, hex on the left and text on the right. Bytes outside '!' to '}' show as
// dots, so a space does too.
void hex_dump(const unsigned char *base, unsigned int used) {
    printf("%u bytes\n", used);
    unsigned int len;
    for (len = 0; len < used; len++) {
        printf("%02x ", base[len]);
        if (len % 16 == 15) {
            printf("         ");
            for (unsigned int i = len - 15; i <= len; i++)
                putchar(base[i] >= '!' && base[i] <= '}' ? base[i] : '.');
            printf("\n");
        }
    }
    // The last, partial row. With 20 bytes, len is 20, twelve empty columns of three spaces keep
    // the text aligned, and the text starts at (20 >> 4) << 4 = 16.
    if (len % 16 != 0) {
        for (unsigned int i = len; (i % 16) != 0; i++) printf("   ");
        printf("         ");
        for (unsigned int i = ((len >> 4) << 4); i < len; i++)
            putchar(base[i] >= '!' && base[i] <= '}' ? base[i] : '.');
        printf("\n");
    }
}

// Reads a decimal number from 0 to max. On failure it prints the reason and leaves *uip as it was,
// so the caller must look at the result before using the number.
omu_result_t parse_uint(uint32_t *uip, const char *value, uint32_t max, const char *desc) {
    uint32_t n;
    omu_result_t result = omu_parse_uint32(&n, value, 10);
    if (result == OMU_R_SUCCESS && n > max) result = OMU_R_RANGE;
    if (result != OMU_R_SUCCESS) {
        printf("invalid %s '%s': %s\n", desc, value, omu_result_totext(result));
        return result;
    }
    *uip = n;
    return OMU_R_SUCCESS;
}

// Both strings are copied, and cut to fit MXNAME. The entry comes from mctx, so setup_libs must
// have run, and it belongs to the list it is put on until flush_server_list frees it.
quarry_server_t *make_server(const char *servname, const char *userarg) {
    REQUIRE(servname != nullptr);
    auto *srv = static_cast<quarry_server_t *>(omu_mem_get(mctx, sizeof(quarry_server_t)));
    if (srv == nullptr) fatal("memory allocation failure in %s:%d", __FILE__, __LINE__);
    snprintf(srv->servername, MXNAME, "%s", servname);
    snprintf(srv->userarg, MXNAME, "%s", userarg);
    OMU_LINK_INIT(srv, link);
    return srv;
}

static void flush_server_list(quarry_serverlist_t *list) {
    while (!OMU_LIST_EMPTY(*list)) {
        quarry_server_t *s = OMU_LIST_HEAD(*list);
        // Unlinked before it is freed, since the link lives inside the entry.
        OMU_LIST_UNLINK(*list, s, link);
        omu_mem_put(mctx, s, sizeof(*s));
    }
}

// Appends deep copies and keeps the order, so each lookup owns its servers and can free them
// without touching the global list.
static void clone_server_list(quarry_serverlist_t *src, quarry_serverlist_t *dest) {
    for (quarry_server_t *s = OMU_LIST_HEAD(*src); s != nullptr; s = OMU_LIST_NEXT(s, link)) {
        quarry_server_t *n = make_server(s->servername, s->userarg);
        OMU_LIST_APPEND(*dest, n, link);
    }
}

static quarry_searchlist_t *make_searchlist_entry(const char *domain) {
    auto *s = static_cast<quarry_searchlist_t *>(omu_mem_get(mctx, sizeof(quarry_searchlist_t)));
    if (s == nullptr) fatal("memory allocation failure in %s:%d", __FILE__, __LINE__);
    snprintf(s->origin, MXNAME, "%s", domain);
    OMU_LINK_INIT(s, link);
    return s;
}

static void flush_search_list(void) {
    while (!OMU_LIST_EMPTY(search_list)) {
        quarry_searchlist_t *s = OMU_LIST_HEAD(search_list);
        OMU_LIST_UNLINK(search_list, s, link);
        omu_mem_put(mctx, s, sizeof(*s));
    }
}

// Replaces the whole list with this one domain; to build a longer list, entries have to be
// appended as setup_system does.
void set_search_domain(const char *domain) {
    flush_search_list();
    quarry_searchlist_t *s = make_searchlist_entry(domain);
    OMU_LIST_APPEND(search_list, s, link);
}

void set_nameserver(const char *opt) {
    // No argument leaves the present server list alone.
    if (opt == nullptr) return;
    omu_sockaddr_t sockaddrs[20];
    int count = 0;
    // Resolved before the old list is thrown away. One name can give up to 20 addresses, and each
    // becomes a server of its own that keeps what the user typed as userarg.
    omu_result_t result = tarnlib_getaddresses(opt, 0, sockaddrs, 20, &count);
    if (result != OMU_R_SUCCESS)
        fatal("couldn't get address for '%s': %s", opt, omu_result_totext(result));
    flush_server_list(&server_list);
    for (int i = 0; i < count; i++) {
        omu_netaddr_t na;
        omu_netaddr_fromsockaddr(&na, &sockaddrs[i]);
        char text[OMU_NETADDR_TEXTSIZE];
        omu_netaddr_format(&na, text, sizeof(text));
        quarry_server_t *srv = make_server(text, opt);
        OMU_LIST_APPEND(server_list, srv, link);
    }
}

// ---------------------------------------------------------------------------
// Lookups.

quarry_lookup_t *make_empty_lookup(void) {
    // Memory comes from mctx, which destroy_libs gives up soon after it raises free_now.
    INSIST(!free_now);
    auto *l = static_cast<quarry_lookup_t *>(omu_mem_get(mctx, sizeof(quarry_lookup_t)));
    if (l == nullptr) fatal("memory allocation failure in %s:%d", __FILE__, __LINE__);
    // Everything not set below starts as zero or null: no queries, no origin, no signature, no
    // timer. destroy_lookup depends on the nulls to know what there is to free.
    memset(l, 0, sizeof(*l));
    l->pending = true;
    l->recurse = true;
    l->comments = true;
    l->stats = true;
    l->section_question = l->section_answer = l->section_authority = l->section_additional = true;
    l->servfail_stops = true;
    l->besteffort = true;
    l->rdtype = dns_rdatatype_a;
    l->qrdtype = dns_rdatatype_a;
    l->rdclass = dns_rdataclass_in;
    l->retries = static_cast<uint32_t>(tries);
    // Below 0 means that no EDNS version was asked for; setup_lookup adds an OPT record on its
    // account only when it is above -1.
    l->edns = -1;
    OMU_LIST_INIT(l->q);
    OMU_LIST_INIT(l->my_server_list);
    OMU_LINK_INIT(l, link);
    dns_fixedname_init(&l->fdomain);
    return l;
}

// Copies what was asked and how, not how far it got: queries, rendered message, signature state,
// timer, origin and new_search start fresh. A field added to the lookup has to be copied here too,
// or it is lost in retries, referrals and the search list.
quarry_lookup_t *clone_lookup(quarry_lookup_t *lookold, bool servers) {
    INSIST(!free_now);
    quarry_lookup_t *l = make_empty_lookup();
    snprintf(l->textname, MXNAME, "%s", lookold->textname);
    memcpy(l->cmdline, lookold->cmdline, MXNAME);
    l->rdtype = lookold->rdtype;
    l->qrdtype = lookold->qrdtype;
    l->rdclass = lookold->rdclass;
    l->rdtypeset = lookold->rdtypeset;
    l->rdclassset = lookold->rdclassset;
    l->doing_xfr = lookold->doing_xfr;
    l->ixfr_serial = lookold->ixfr_serial;
    l->trace = lookold->trace;
    l->trace_root = lookold->trace_root;
    l->identify = lookold->identify;
    l->identify_previous_line = lookold->identify_previous_line;
    l->ignore = lookold->ignore;
    l->servfail_stops = lookold->servfail_stops;
    l->besteffort = lookold->besteffort;
    l->dnssec = lookold->dnssec;
    l->nsid = lookold->nsid;
    l->udpsize = lookold->udpsize;
    l->edns = lookold->edns;
    l->recurse = lookold->recurse;
    l->aaonly = lookold->aaonly;
    l->adflag = lookold->adflag;
    l->cdflag = lookold->cdflag;
    l->ns_search_only = lookold->ns_search_only;
    l->tcp_mode = lookold->tcp_mode;
    l->comments = lookold->comments;
    l->stats = lookold->stats;
    l->section_question = lookold->section_question;
    l->section_answer = lookold->section_answer;
    l->section_authority = lookold->section_authority;
    l->section_additional = lookold->section_additional;
    l->retries = lookold->retries;
    l->need_search = lookold->need_search;
    l->done_as_is = lookold->done_as_is;
    // Without the servers the copy's list stays empty; the caller then appends its own, or
    // setup_lookup fills it from the global list.
    if (servers) clone_server_list(&lookold->my_server_list, &l->my_server_list);
    return l;
}

quarry_lookup_t *requeue_lookup(quarry_lookup_t *lookold, bool servers) {
    lookup_counter++;
    // The counter goes back to 0 when a lookup with new_search is set up, so the limit applies to
    // one user request with all its follow-ups.
    if (lookup_counter > LOOKUP_LIMIT) fatal("too many lookups");
    quarry_lookup_t *l = clone_lookup(lookold, servers);
    // Put at the front, so the follow-up runs before the other requests still queued and the
    // output keeps their order.
    OMU_LIST_PREPEND(lookup_list, l, link);
    return l;
}

static void free_query(quarry_query_t *query) {
    // A completion still to come would name this query as its argument, so it may go only when
    // nothing is outstanding.
    INSIST(query->nrecv + query->nsend + query->nconnect == 0);
    if (query->sock != nullptr) {
        omu_socket_detach(&query->sock);
        sockcount--;
        INSIST(sockcount >= 0);
    }
    omu_mem_put(mctx, query->recvspace, COMMSIZE);
    // The size must be the one given at allocation, which is why the query keeps sendsize: the
    // lookup that held sendlen may be gone by now.
    omu_mem_put(mctx, query->sendspace, query->sendsize);
    omu_mem_put(mctx, query, sizeof(*query));
}

// Takes the query off its lookup. Its socket's outstanding operations are
// cancelled and the query is freed by their completions (which see
// pending_free and no longer touch the lookup); an idle query is freed now.
static void clear_query(quarry_query_t *query) {
    quarry_lookup_t *lookup = query->lookup;
    // The lookup's pointers to this query are dropped before the unlink, so a later time-out
    // cannot step from a freed query to its neighbour.
    if (lookup->current_query == query) lookup->current_query = nullptr;
    if (lookup->xfr_q == query) lookup->xfr_q = nullptr;
    OMU_LIST_UNLINK(lookup->q, query, link);
    // From here on the completions must not use the lookup, which may be freed before they run.
    // They call finish_deferred before they read this field.
    query->lookup = nullptr;
    if (query->nrecv + query->nsend + query->nconnect == 0) {
        free_query(query);
        return;
    }
    query->pending_free = true;
    omu_socket_cancel(query->sock, global_task, OMU_SOCKET_CANCEL_ALL);
}

// Ends the lookup's time-outs: its timer and any forced expiry queued.
static void stop_timer(quarry_lookup_t *lookup) {
    if (lookup->timer != nullptr) omu_timer_detach(&lookup->timer);
    // The purge matches on the sender, which force_timeout sets to the lookup. Without it an
    // expiry already queued would arrive with a pointer to a freed lookup.
    if (global_task != nullptr)
        (void)omu_task_purge(global_task, lookup, OMU_TIMEREVENT_IDLE, nullptr);
}

// The lookup must already be off lookup_list. Queries with operations outstanding outlive it:
// clear_query cuts them loose and their completions free them.
void destroy_lookup(quarry_lookup_t *lookup) {
    while (!OMU_LIST_EMPTY(lookup->q)) clear_query(OMU_LIST_HEAD(lookup->q));
    stop_timer(lookup);
    flush_server_list(&lookup->my_server_list);
    // The message goes before the lookup itself, as its question name was cloned from
    // lookup->name, whose storage is inside the lookup.
    if (lookup->sendmsg != nullptr) dns_message_destroy(&lookup->sendmsg);
    if (lookup->querysig != nullptr) omu_buffer_free(&lookup->querysig);
    if (lookup->sendspace != nullptr) omu_mem_put(mctx, lookup->sendspace, COMMSIZE);
    if (lookup->tsigctx != nullptr) dst_context_destroy(&lookup->tsigctx);
    omu_mem_put(mctx, lookup, sizeof(*lookup));
}

// The query whose reply is being handled: cancelling its lookup leaves it
// linked, and the reply handler frees it when it is done with it.
static quarry_query_t *recv_query = nullptr;

static void cancel_lookup(quarry_lookup_t *lookup) {
    quarry_query_t *q = OMU_LIST_HEAD(lookup->q);
    while (q != nullptr) {
        // Fetched first, because clear_query unlinks the query and may free it.
        quarry_query_t *next = OMU_LIST_NEXT(q, link);
        if (q != recv_query) clear_query(q);
        q = next;
    }
    stop_timer(lookup);
    // Marks the lookup as finished but does not free it; that is left to check_next_lookup once
    // the query list is empty. Callers can therefore still read fields such as retries' neighbours
    // trace and origin after the cancel.
    lookup->pending = false;
    lookup->retries = 0;
    lookup->cancelled = true;
}

// On the main thread once the loop has ended (it may have ended on an
// interrupt with a lookup in flight): stops the current lookup's time-outs
// and sockets and frees the queued lookups. The current lookup itself is
// freed by destroy_libs once the task has run the cancelled completions,
// since an event already taken off the queue may still name it.
void cancel_all(void) {
    if (free_now) return;
    omu_lockguard guard(&lookup_lock);
    // Raised before anything is cancelled, so completions that run afterwards do not send to
    // another server or start a lookup.
    cancel_now = true;
    if (current_lookup != nullptr) cancel_lookup(current_lookup);
    while (!OMU_LIST_EMPTY(lookup_list)) {
        quarry_lookup_t *l = OMU_LIST_HEAD(lookup_list);
        OMU_LIST_UNLINK(lookup_list, l, link);
        destroy_lookup(l);
    }
}

// ---------------------------------------------------------------------------
// Set-up and tear-down.

void setup_libs(void) {
    have_ipv4 = omu_net_probeipv4() == OMU_R_SUCCESS;
    have_ipv6 = omu_net_probeipv6() == OMU_R_SUCCESS;
    if (!have_ipv4 && !have_ipv6) fatal("can't find either v4 or v6 networking");
    check_result(omu_mem_create(0, 0, &mctx), "omu_mem_create");
    check_result(omu_entropy_create(mctx, &entp), "omu_entropy_create");
    // Seed from the system's random device; message ids come from here.
    omu_entropysource_t *source = nullptr;
    check_result(omu_entropy_usebestsource(entp, &source, "/dev/urandom", OMU_ENTROPY_KEYBOARDNO),
                 "omu_entropy_create");
    check_result(omu_taskmgr_create(mctx, 1, 0, &taskmgr), "omu_taskmgr_create");
    check_result(omu_task_create(taskmgr, 0, &global_task), "omu_task_create");
    check_result(omu_timermgr_create(mctx, &timermgr), "omu_timermgr_create");
    check_result(omu_socketmgr_create(mctx, &socketmgr), "omu_socketmgr_create");
    check_result(dst_lib_init(mctx, entp, 0), "dst_lib_init");
    is_dst_up = true;
    check_result(omu_mutex_init(&lookup_lock), "omu_mutex_init");
    lock_made = true;
    dns_result_register();
}

// These two adapt the engine's memory context to the allocator interface of the resolver library,
// with the context passed as arg.
static void *mem_alloc(void *arg, size_t size) {
    return omu_mem_get(static_cast<omu_mem_t *>(arg), size);
}

static void mem_free(void *arg, void *mem, size_t size) {
    omu_mem_put(static_cast<omu_mem_t *>(arg), mem, size);
}

// Takes over the configured servers whose address family is usable here and skips the others, so
// the list may still be empty afterwards. Family 1 is IPv4 and 2 is IPv6.
static void add_file_servers(skiff_conf_t *conf) {
    for (unsigned int i = 0; i < conf->nsnext; i++) {
        skiff_addr_t *a = &conf->nameservers[i];
        char text[OMU_NETADDR_TEXTSIZE];
        int af;
        if (a->family == 1 && have_ipv4)
            af = AF_INET;
        else if (a->family == 2 && have_ipv6)
            af = AF_INET6;
        else
            continue;
        if (inet_ntop(af, a->address, text, sizeof(text)) == nullptr) continue;
        quarry_server_t *srv = make_server(text, text);
        OMU_LIST_APPEND(server_list, srv, link);
    }
}

// Fills the next free slot of the configuration, and counts it only once the address has parsed,
// so a failure leaves the number of servers unchanged.
static bool add_nameserver(skiff_conf_t *conf, const char *text, int af) {
    if (conf->nsnext >= SKIFF_CONF_MAXNAMESERVERS) return false;
    skiff_addr_t *a = &conf->nameservers[conf->nsnext];
    memset(a, 0, sizeof(*a));
    if (inet_pton(af, text, a->address) != 1) return false;
    a->family = af == AF_INET ? 1 : 2;
    a->length = af == AF_INET ? 4 : 16;
    conf->nsnext++;
    return true;
}

static void setup_text_key(void);
static void setup_file_key(void);

// Needs setup_libs first, and any server, ndots or key options already stored, since what is set
// by then takes precedence over the configuration read here.
void setup_system(void) {
    unsigned int flags = 0;
    if (have_ipv4) flags |= SKIFF_CONTEXT_USEIPV4;
    if (have_ipv6) flags |= SKIFF_CONTEXT_USEIPV6;
    if (skiff_context_create(&lwctx, mctx, mem_alloc, mem_free, flags | 1) != SKIFF_R_SUCCESS)
        fatal("skiff_context_create failed");
    // Any bad line is fatal: a half-read resolver file would send queries
    // to servers the administrator did not choose.
    skiff_result_t lwresult = skiff_conf_parse(lwctx, skiff_resolv_conf);
    // A file that does not exist is accepted: the defaults of the parsed configuration then apply.
    if (lwresult != SKIFF_R_SUCCESS && lwresult != SKIFF_R_NOTFOUND)
        fatal("parse of %s failed", skiff_resolv_conf);
    skiff_conf_t *conf = skiff_conf_get(lwctx);
    // A search list in the configuration replaces the present one; the single domain name counts
    // only when there is no such list.
    if (conf->searchnxt > 0) {
        flush_search_list();
        for (unsigned int i = 0; i < conf->searchnxt; i++) {
            quarry_searchlist_t *s = make_searchlist_entry(conf->search[i]);
            OMU_LIST_APPEND(search_list, s, link);
        }
    } else if (conf->domainname != nullptr) {
        quarry_searchlist_t *s = make_searchlist_entry(conf->domainname);
        OMU_LIST_APPEND(search_list, s, link);
    }
    if (ndots == -1) {
        ndots = conf->ndots;
        debug("ndots is %d.", ndots);
    }
    // Servers set by set_nameserver keep the configured ones out altogether.
    if (OMU_LIST_EMPTY(server_list)) add_file_servers(conf);
    // With no usable server configured, the local host is asked, over each protocol that is
    // available. The addresses go through the configuration, so add_file_servers turns them into
    // entries in the usual way.
    if (OMU_LIST_EMPTY(server_list)) {
        if (have_ipv4 && !add_nameserver(conf, "127.0.0.1", AF_INET))
            fatal("add_nameserver failed");
        if (have_ipv6 && !add_nameserver(conf, "::1", AF_INET6)) fatal("add_nameserver failed");
        add_file_servers(conf);
    }
    if (keyfile[0] != '\0')
        setup_file_key();
    else if (keysecret[0] != '\0')
        setup_text_key();
}

// Takes things down in an order that leaves each part what it still needs: task and task manager,
// then the last lookup, the lists, the socket and timer managers, key, crypto library, pool, lock,
// and the memory context last, since the others were allocated from it.
void destroy_libs(void) {
    // The task runs what is still queued (the cancelled completions) before
    // the manager is gone.
    if (global_task != nullptr) omu_task_detach(&global_task);
    if (taskmgr != nullptr) omu_taskmgr_destroy(&taskmgr);
    {
        // The guard has its own block so that the lock is released well before DESTROYLOCK runs on
        // it.
        omu_lockguard guard(&lookup_lock);
        if (current_lookup != nullptr) {
            // A lookup can still be current only if cancel_all cut it short; otherwise
            // check_next_lookup has already freed it.
            INSIST(cancel_now);
            destroy_lookup(current_lookup);
            current_lookup = nullptr;
        }
        INSIST(sockcount == 0 && recvcount == 0 && sendcount == 0);
        INSIST(OMU_LIST_EMPTY(lookup_list));
        INSIST(!free_now);
        // From now on cancel_all returns at once and making a lookup trips an assertion.
        free_now = true;
    }
    if (lwctx != nullptr) {
        skiff_conf_clear(lwctx);
        skiff_context_destroy(&lwctx);
    }
    flush_server_list(&server_list);
    flush_search_list();
    if (socketmgr != nullptr) omu_socketmgr_destroy(&socketmgr);
    if (timermgr != nullptr) omu_timermgr_destroy(&timermgr);
    if (key != nullptr) dns_tsigkey_detach(&key);
    if (is_dst_up) dst_lib_destroy();
    is_dst_up = false;
    if (entp != nullptr) omu_entropy_detach(&entp);
    if (lock_made) DESTROYLOCK(&lookup_lock);
    lock_made = false;
    // Printed while the context still exists and the engine's own objects are gone, so what it
    // shows as in use was not given back.
    if (memdebugging) omu_mem_stats(mctx, stderr);
    omu_mem_destroy(&mctx);
}

// ---------------------------------------------------------------------------
// Keys.

struct hmac_entry {
    const char *text;
    dns_name_t *const *name;
    unsigned int bits;
};

static const hmac_entry hmacs[] = {
    {"hmac-md5", &dns_tsig_hmacmd5_name, 128},
    {"hmac-sha1", &dns_tsig_hmacsha1_name, 160},
    {"hmac-sha224", &dns_tsig_hmacsha224_name, 224},
    {"hmac-sha256", &dns_tsig_hmacsha256_name, 256},
    {"hmac-sha384", &dns_tsig_hmacsha384_name, 384},
    {"hmac-sha512", &dns_tsig_hmacsha512_name, 512},
};

// Takes an algorithm name, if wanted with a digest length behind it, and sets hmacname and
// digestbits. An unknown name gives a warning and leaves hmacname as it was.
void parse_hmac(const char *hmac) {
    REQUIRE(hmac != nullptr);
    size_t len = strlen(hmac);
    if (len >= 20) fatal("unknown key type '%.*s'", static_cast<int>(len), hmac);
    digestbits = 0;
    for (const hmac_entry &e : hmacs) {
        size_t el = strlen(e.text);
        if (strcasecmp(hmac, e.text) == 0) {
            hmacname = *e.name;
            return;
        }
        // The name is followed by '-' and at least one more character. "hmac-sha256-120" has
        // length 15, the table name 11, so 15 > 12 holds and the number starts at offset 12.
        if (len > el + 1 && strncasecmp(hmac, e.text, el) == 0 && hmac[el] == '-') {
            hmacname = *e.name;
            char desc[32];
            snprintf(desc, sizeof(desc), "digest-bits [0..%u]", e.bits);
            uint32_t n;
            if (parse_uint(&n, hmac + el + 1, e.bits, desc) != OMU_R_SUCCESS)
                fatal("couldn't parse digest bits");
            // Rounded up to whole bytes: 121 becomes (121 + 7) & ~7 = 128, while 120 stays 120. A
            // result of 0 means the full digest, as setup_text_key then sets no length.
            digestbits = (n + 7) & ~0x7U;
            return;
        }
    }
    fprintf(stderr, ";; Warning, ignoring invalid TSIG algorithm %s\n", hmac);
}

// Builds the key from the global name, secret and algorithm. The steps are chained through result,
// so the first failure skips the rest, is printed once, and leaves key null; the secret buffer is
// given back on either path.
static void setup_text_key(void) {
    dns_fixedname_t fkeyname;
    dns_name_t *keyname = dns_fixedname_initname(&fkeyname);
    omu_buffer_t src;
    size_t len = strlen(keynametext);
    omu_buffer_init(&src, keynametext, static_cast<unsigned int>(len));
    omu_buffer_add(&src, static_cast<unsigned int>(len));
    omu_result_t result = dns_name_fromtext(keyname, &src, dns_rootname, 0, nullptr);
    // Four base64 characters carry three bytes: 24 characters need at most 18. One more byte is
    // allocated so that the size is not 0 for an empty secret.
    unsigned int secretsize = static_cast<unsigned int>(strlen(keysecret)) * 3 / 4;
    unsigned char *secret = static_cast<unsigned char *>(omu_mem_get(mctx, secretsize + 1));
    if (secret == nullptr) fatal("memory allocation failure");
    omu_buffer_t secretbuf;
    omu_buffer_init(&secretbuf, secret, secretsize + 1);
    if (result == OMU_R_SUCCESS) result = omu_base64_decodestring(keysecret, &secretbuf);
    if (result == OMU_R_SUCCESS && hmacname == nullptr) result = DNS_R_BADALG;
    if (result == OMU_R_SUCCESS)
        result = dns_tsigkey_create(keyname, hmacname, secret, static_cast<int>(secretbuf.used),
                                    false, nullptr, 0, 0, mctx, nullptr, &key);
    if (result != OMU_R_SUCCESS) {
        printf(";; Couldn't create key %s: %s\n", keynametext, omu_result_totext(result));
    } else if (digestbits != 0 && key->key != nullptr) {
        dst_key_setbits(key->key, static_cast<uint16_t>(digestbits));
    }
    omu_mem_put(mctx, secret, secretsize + 1);
}

// A key statement file: key "name" { algorithm X; secret "Y"; };
static omu_result_t read_key_statement(const char *file) {
    FILE *fp = fopen(file, "r");
    if (fp == nullptr) return OMU_R_FILENOTFOUND;
    char text[8192];
    // One byte is kept for the terminating zero, so at most 8191 bytes of the file are looked at.
    size_t n = fread(text, 1, sizeof(text) - 1, fp);
    fclose(fp);
    text[n] = '\0';
    // Tokens: words, quoted strings, braces and semicolons.
    char tokens[64][MXNAME];
    int count = 0;
    // Stops at 64 tokens. Each branch moves p on by at least one character, so the loop ends for
    // any content.
    for (char *p = text; *p != '\0' && count < 64;) {
        if (isspace(static_cast<unsigned char>(*p))) {
            p++;
        } else if (*p == '#' || (*p == '/' && p[1] == '/')) {
            while (*p != '\0' && *p != '\n') p++;
        } else if (*p == '{' || *p == '}' || *p == ';') {
            tokens[count][0] = *p++;
            tokens[count++][1] = '\0';
        } else {
            size_t len = 0;
            if (*p == '"') {
                p++;
                while (*p != '\0' && *p != '"' && len < MXNAME - 1) tokens[count][len++] = *p++;
                if (*p == '"') p++;
            } else {
                while (*p != '\0' && !isspace(static_cast<unsigned char>(*p)) && *p != ';' &&
                       *p != '{' && *p != '}' && len < MXNAME - 1)
                    tokens[count][len++] = *p++;
            }
            tokens[count++][len] = '\0';
        }
    }
    // Anything that does not begin with key, a name and an opening brace counts as not found,
    // which setup_file_key reports without ending the program.
    if (count < 3 || strcasecmp(tokens[0], "key") != 0 || strcmp(tokens[2], "{") != 0)
        return OMU_R_NOTFOUND;
    const char *secret = nullptr, *alg = nullptr;
    // A keyword takes the token behind it as its value, whatever the order of the two. For key "k"
    // { algorithm hmac-sha256; secret "x"; }; the loop starts at token 3, takes tokens 4 and 7 as
    // values, and stops at the brace, token 9. The test on i + 1 keeps the value inside the tokens
    // read.
    for (int i = 3; i + 1 < count && strcmp(tokens[i], "}") != 0; i++) {
        if (strcasecmp(tokens[i], "secret") == 0)
            secret = tokens[++i];
        else if (strcasecmp(tokens[i], "algorithm") == 0)
            alg = tokens[++i];
    }
    if (secret == nullptr || alg == nullptr) fatal("key must have algorithm and secret");
    // Copied into the globals because setup_text_key reads them there, and because the tokens are
    // gone when this function returns.
    snprintf(keynametext, sizeof(keynametext), "%s", tokens[1]);
    snprintf(keysecret, sizeof(keysecret), "%s", secret);
    parse_hmac(alg);
    setup_text_key();
    return OMU_R_SUCCESS;
}

// Accepts two kinds of file. If the key layer cannot read it, read_key_statement tries it as text
// and does the whole job itself, down to creating the key.
static void setup_file_key(void) {
    // Key-file pairs of the key layer are tried first.
    dst_key_t *dstkey = nullptr;
    omu_result_t result =
        dst_key_fromnamedfile(keyfile, nullptr, DST_TYPE_PRIVATE | DST_TYPE_KEY, mctx, &dstkey);
    if (result != OMU_R_SUCCESS) {
        result = read_key_statement(keyfile);
        if (result != OMU_R_SUCCESS)
            fprintf(stderr, "Couldn't read key from %s: %s\n", keyfile, omu_result_totext(result));
        return;
    }
    char namestr[1024];
    dns_name_format(dst_key_name(dstkey), namestr, sizeof(namestr));
    const dns_name_t *alg = nullptr;
    switch (dst_key_alg(dstkey)) {
        case DST_ALG_HMACMD5:
            alg = dns_tsig_hmacmd5_name;
            break;
        case DST_ALG_HMACSHA1:
            alg = dns_tsig_hmacsha1_name;
            break;
        case DST_ALG_HMACSHA224:
            alg = dns_tsig_hmacsha224_name;
            break;
        case DST_ALG_HMACSHA256:
            alg = dns_tsig_hmacsha256_name;
            break;
        case DST_ALG_HMACSHA384:
            alg = dns_tsig_hmacsha384_name;
            break;
        case DST_ALG_HMACSHA512:
            alg = dns_tsig_hmacsha512_name;
            break;
        default:
            printf(";; Couldn't create key %s: bad algorithm\n", namestr);
            // The key read from the file is still owned here and is freed on the paths that do not
            // turn it into a TSIG key.
            dst_key_free(&dstkey);
            return;
    }
    hmacname = alg;
    result = dns_tsigkey_createfromkey(dst_key_name(dstkey), alg, dstkey, false, nullptr, 0, 0,
                                       mctx, nullptr, &key);
    if (result != OMU_R_SUCCESS) {
        printf(";; Couldn't create key %s: %s\n", namestr, omu_result_totext(result));
        dst_key_free(&dstkey);
    }
}

// ---------------------------------------------------------------------------
// Addresses.

omu_result_t get_address(const char *host, in_port_t myport, omu_sockaddr_t *sockaddr) {
    int count = 0;
    // Name resolution blocks the engine's task.
    quarry_block();
    omu_result_t result = tarnlib_getaddresses(host, myport, sockaddr, 1, &count);
    quarry_unblock();
    return result;
}

// Builds the name for a reverse lookup. IPv6 is tried first, and text that is no IPv6 address is
// handled as dotted parts. Without strict the parts are not checked, so a partial "10.1" gives
// "1.10.in-addr.arpa.".
omu_result_t get_reverse(char *reverse, size_t len, const char *value, bool ip6_int, bool strict) {
    omu_netaddr_t addr;
    memset(&addr, 0, sizeof(addr));
    if (inet_pton(AF_INET6, value, &addr.type.in6) == 1) {
        addr.family = AF_INET6;
        dns_fixedname_t fname;
        dns_name_t *name = dns_fixedname_initname(&fname);
        omu_result_t result =
            dns_byaddr_createptrname2(&addr, ip6_int ? DNS_BYADDROPT_IPV6INT : 0, name);
        if (result != OMU_R_SUCCESS) return result;
        dns_name_format(name, reverse, static_cast<unsigned int>(len));
        return OMU_R_SUCCESS;
    }
    if (strict && inet_pton(AF_INET, value, &addr.type.in) != 1) return DNS_R_BADDOTTEDQUAD;
    // The parts in reverse order, then the suffix.
    char copy[MXNAME];
    snprintf(copy, sizeof(copy), "%s", value);
    char *parts[MXNAME / 2];
    int n = 0;
    char *p = copy;
    char *tok;
    while ((tok = strsep(&p, ".")) != nullptr && n < MXNAME / 2) parts[n++] = tok;
    size_t used = 0;
    reverse[0] = '\0';
    for (int i = n - 1; i >= 0; i--) {
        // Empty parts come from doubled or trailing dots and are left out: "1.2.3." gives
        // "3.2.1.in-addr.arpa.".
        if (parts[i][0] == '\0') continue;
        size_t l = strlen(parts[i]);
        // The 2 stands for the dot and a terminating zero, so the text with its suffix is written
        // only where it fits.
        if (used + l + 2 > len) return OMU_R_NOSPACE;
        memcpy(reverse + used, parts[i], l);
        used += l;
        reverse[used++] = '.';
    }
    const char *suffix = "in-addr.arpa.";
    if (used + strlen(suffix) + 1 > len) return OMU_R_NOSPACE;
    memcpy(reverse + used, suffix, strlen(suffix) + 1);
    return OMU_R_SUCCESS;
}

// ---------------------------------------------------------------------------
// Building a query.

static void add_opt(dns_message_t *msg, uint16_t udpsize, uint16_t edns, bool dnssec, bool nsid) {
    dns_rdataset_t *rdataset = nullptr;
    dns_rdatalist_t *rdatalist = nullptr;
    dns_rdata_t *rdata = nullptr;
    check_result(dns_message_gettemprdataset(msg, &rdataset), "dns_message_gettemprdataset");
    check_result(dns_message_gettemprdatalist(msg, &rdatalist), "dns_message_gettemprdatalist");
    check_result(dns_message_gettemprdata(msg, &rdata), "dns_message_gettemprdata");
    dns_rdatalist_init(rdatalist);
    rdatalist->type = dns_rdatatype_opt;
    rdatalist->covers = 0;
    rdatalist->rdclass = udpsize;
    rdatalist->ttl = static_cast<dns_ttl_t>(edns) << 16;
    if (dnssec) rdatalist->ttl |= 0x8000;
    // The name-server identifier option: code 3, empty.
    static unsigned char nsidopt[4] = {0, 3, 0, 0};
    // Without the option the record data has length 0, which is a valid OPT with no options.
    omu_region_t r = {nsidopt, nsid ? 4U : 0U};
    dns_rdata_fromregion(rdata, udpsize, dns_rdatatype_opt, &r);
    OMU_LIST_APPEND(rdatalist->rdata, rdata, link);
    check_result(dns_rdatalist_tordataset(rdatalist, rdataset), "dns_rdatalist_tordataset");
    check_result(dns_message_setopt(msg, rdataset), "dns_message_setopt");
}

// An IXFR query tells the server which version we hold by an SOA record in the authority section.
// The record is put together by hand, as only its serial matters.
static void insert_soa(quarry_lookup_t *lookup) {
    static unsigned char soawire[22];
    // Root as primary server and mailbox, the serial, four zeros.
    memset(soawire, 0, sizeof(soawire));
    soawire[2] = static_cast<unsigned char>(lookup->ixfr_serial >> 24);
    soawire[3] = static_cast<unsigned char>(lookup->ixfr_serial >> 16);
    soawire[4] = static_cast<unsigned char>(lookup->ixfr_serial >> 8);
    soawire[5] = static_cast<unsigned char>(lookup->ixfr_serial);
    dns_message_t *msg = lookup->sendmsg;
    dns_rdata_t *rdata = nullptr;
    dns_rdatalist_t *rdatalist = nullptr;
    dns_rdataset_t *rdataset = nullptr;
    dns_name_t *soaname = nullptr;
    check_result(dns_message_gettemprdata(msg, &rdata), "dns_message_gettemprdata");
    omu_region_t r = {soawire, sizeof(soawire)};
    dns_rdata_fromregion(rdata, lookup->rdclass, dns_rdatatype_soa, &r);
    check_result(dns_message_gettemprdatalist(msg, &rdatalist), "dns_message_gettemprdatalist");
    dns_rdatalist_init(rdatalist);
    rdatalist->type = dns_rdatatype_soa;
    rdatalist->rdclass = lookup->rdclass;
    rdatalist->ttl = 0;
    OMU_LIST_APPEND(rdatalist->rdata, rdata, link);
    check_result(dns_message_gettemprdataset(msg, &rdataset), "dns_message_gettemprdataset");
    check_result(dns_rdatalist_tordataset(rdatalist, rdataset), "dns_rdatalist_tordataset");
    check_result(dns_message_gettempname(msg, &soaname), "dns_message_gettempname");
    dns_name_init(soaname, nullptr);
    dns_name_clone(lookup->name, soaname);
    OMU_LIST_APPEND(soaname->list, rdataset, link);
    dns_message_addname(msg, soaname, DNS_SECTION_AUTHORITY);
}

// Turns a lookup into a rendered message and one query per server, without sending. The order
// matters: origin before name, name before question, OPT before rendering, and rendering before
// the queries, which copy the bytes.
static bool setup_lookup(quarry_lookup_t *lookup) {
    check_result(dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &lookup->sendmsg),
                 "dns_message_create");
    if (lookup->new_search) lookup_counter = 0;
    if (OMU_LIST_EMPTY(lookup->my_server_list))
        clone_server_list(&server_list, &lookup->my_server_list);
    if (lookup->new_search) {
        if (count_dots(lookup->textname) >= ndots || !usesearch) {
            lookup->origin = nullptr;
            lookup->done_as_is = true;
            lookup->need_search = usesearch;
        } else if (lookup->origin == nullptr) {
            lookup->origin = OMU_LIST_HEAD(search_list);
            lookup->need_search = false;
        }
    }
    lookup->name = dns_fixedname_initname(&lookup->fname);
    if (lookup->trace && lookup->trace_root) {
        // The first step of a trace, or of a name-server search, asks about the root or the name
        // itself depending on trace; for a trace the user's name comes in only with the follow-up
        // lookups.
        check_result(dns_name_copy(dns_rootname, lookup->name, nullptr), "dns_name_copy");
    } else {
        dns_fixedname_t foname;
        dns_name_t *oname = dns_fixedname_initname(&foname);
        // The origin completes names without a final dot. The root is the default, so the name
        // becomes absolute even when no search domain applies.
        const dns_name_t *origin = dns_rootname;
        omu_result_t result;
        if (lookup->origin != nullptr) {
            omu_buffer_t b;
            size_t len = strlen(lookup->origin->origin);
            omu_buffer_init(&b, lookup->origin->origin, static_cast<unsigned int>(len));
            omu_buffer_add(&b, static_cast<unsigned int>(len));
            result = dns_name_fromtext(oname, &b, dns_rootname, 0, nullptr);
            if (result != OMU_R_SUCCESS)
                fatal("'%s' is not in legal name syntax (%s)", lookup->origin->origin,
                      omu_result_totext(result));
            origin = oname;
        }
        omu_buffer_t b;
        size_t len = strlen(lookup->textname);
        omu_buffer_init(&b, lookup->textname, static_cast<unsigned int>(len));
        omu_buffer_add(&b, static_cast<unsigned int>(len));
        result = dns_name_fromtext(lookup->name, &b, origin, 0, nullptr);
        if (result != OMU_R_SUCCESS) {
            if (lookup->origin != nullptr)
                fatal("'%s' is not in legal name syntax (%s)", lookup->textname,
                      omu_result_totext(result));
            fatal("'%s' is not a legal name (%s)", lookup->textname, omu_result_totext(result));
        }
    }
    char store[MXNAME];
    dns_name_format(lookup->name, store, sizeof(store));
    // Lets the front end announce the full name that is about to be asked.
    trying(store, lookup);
    INSIST(dns_name_isabsolute(lookup->name));

    dns_message_t *msg = lookup->sendmsg;
    msg->id = static_cast<dns_messageid_t>(quarry_random32());
    msg->opcode = dns_opcode_query;
    lookup->msgcounter = 0;
    // A trace and the second stage of a name-server search ask each server for its own data, so
    // recursion is not wanted.
    if (lookup->trace || (lookup->ns_search_only && !lookup->trace_root)) lookup->recurse = false;
    if (lookup->recurse && lookup->rdtype != dns_rdatatype_axfr &&
        lookup->rdtype != dns_rdatatype_ixfr)
        msg->flags |= DNS_MESSAGEFLAG_RD;
    if (lookup->aaonly) msg->flags |= DNS_MESSAGEFLAG_AA;
    if (lookup->adflag) msg->flags |= DNS_MESSAGEFLAG_AD;
    if (lookup->cdflag) msg->flags |= DNS_MESSAGEFLAG_CD;
    if (lookup->trace && lookup->trace_root) {
        // The wanted type is put aside while the root's NS records are asked for; the reply
        // handler puts it back before it makes the follow-up.
        lookup->qrdtype = lookup->rdtype;
        lookup->rdtype = dns_rdatatype_ns;
    }
    if (lookup->rdtype == dns_rdatatype_axfr) {
        lookup->doing_xfr = true;
        // A zone transfer runs over TCP whatever mode was asked. An IXFR counts as a transfer
        // below only when TCP was already chosen.
        lookup->tcp_mode = true;
    } else if (lookup->rdtype == dns_rdatatype_ixfr && lookup->tcp_mode) {
        lookup->doing_xfr = true;
    }
    dns_name_t *qname = nullptr;
    dns_rdataset_t *qrds = nullptr;
    check_result(dns_message_gettempname(msg, &qname), "dns_message_gettempname");
    dns_name_init(qname, nullptr);
    dns_name_clone(lookup->name, qname);
    check_result(dns_message_gettemprdataset(msg, &qrds), "dns_message_gettemprdataset");
    dns_rdataset_makequestion(qrds, lookup->rdclass, lookup->rdtype);
    OMU_LIST_APPEND(qname->list, qrds, link);
    dns_message_addname(msg, qname, DNS_SECTION_QUESTION);
    if (lookup->rdtype == dns_rdatatype_ixfr) insert_soa(lookup);
    if (key != nullptr) check_result(dns_message_settsigkey(msg, key), "dns_message_settsigkey");

    lookup->sendspace = static_cast<unsigned char *>(omu_mem_get(mctx, COMMSIZE));
    if (lookup->sendspace == nullptr) fatal("memory allocation failure");
    dns_compress_t cctx;
    check_result(dns_compress_init(&cctx, -1, mctx), "dns_compress_init");
    dns_compress_setmethods(&cctx, DNS_COMPRESS_GLOBAL14);
    // Any one of these wishes needs an OPT record, and values that were not given are then filled
    // in: size 4096 and version 0.
    if (lookup->udpsize > 0 || lookup->dnssec || lookup->edns > -1 || lookup->nsid) {
        if (lookup->udpsize == 0) lookup->udpsize = 4096;
        if (lookup->edns < 0) lookup->edns = 0;
        add_opt(msg, lookup->udpsize, static_cast<uint16_t>(lookup->edns), lookup->dnssec,
                lookup->nsid);
    }
    omu_buffer_t render;
    omu_buffer_init(&render, lookup->sendspace, COMMSIZE);
    check_result(dns_message_renderbegin(msg, &cctx, &render), "dns_message_renderbegin");
    check_result(dns_message_rendersection(msg, DNS_SECTION_QUESTION, 0),
                 "dns_message_rendersection");
    check_result(dns_message_rendersection(msg, DNS_SECTION_AUTHORITY, 0),
                 "dns_message_rendersection");
    check_result(dns_message_renderend(msg), "dns_message_renderend");
    dns_compress_invalidate(&cctx);
    lookup->sendlen = render.used;
    // Beyond the classic 512-byte limit for a UDP message the query goes over TCP instead.
    if (lookup->sendlen > 512) lookup->tcp_mode = true;
    // The signature of the query, for checking the first reply.
    if (key != nullptr)
        check_result(dns_message_getquerytsig(msg, mctx, &lookup->querysig),
                     "dns_message_getquerytsig");

    // do_lookup sets this to true again once the queries exist and sending begins.
    lookup->pending = false;
    for (quarry_server_t *s = OMU_LIST_HEAD(lookup->my_server_list); s != nullptr;
         s = OMU_LIST_NEXT(s, link)) {
        auto *q = static_cast<quarry_query_t *>(omu_mem_get(mctx, sizeof(quarry_query_t)));
        if (q == nullptr) fatal("memory allocation failure in %s:%d", __FILE__, __LINE__);
        memset(q, 0, sizeof(*q));
        q->lookup = lookup;
        // These point into the lookup's own server entry, so the query may use them only while it
        // is linked to the lookup.
        q->servname = s->servername;
        q->userarg = s->userarg;
        q->first_pass = true;
        q->warn_id = true;
        q->sock = nullptr;
        q->recvspace = static_cast<unsigned char *>(omu_mem_get(mctx, COMMSIZE));
        if (q->recvspace == nullptr) fatal("memory allocation failure");
        // Each query sends its own copy of the rendered bytes (the same id
        // for every server), with room for the TCP length in front, so a
        // send still outstanding never reads a freed lookup.
        q->sendsize = lookup->sendlen + 2;
        q->sendspace = static_cast<unsigned char *>(omu_mem_get(mctx, q->sendsize));
        if (q->sendspace == nullptr) fatal("memory allocation failure");
        memcpy(q->sendspace + 2, lookup->sendspace, lookup->sendlen);
        OMU_LINK_INIT(q, link);
        OMU_LIST_APPEND(lookup->q, q, link);
    }
    if (!OMU_LIST_EMPTY(lookup->q) && qr) {
        extrabytes = 0;
        (void)printmessage(OMU_LIST_HEAD(lookup->q), lookup->sendmsg, true);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Sending. Every handler below is an event of the engine's one task and
// holds lookup_lock from start to end; the helpers rely on it being held.

static void connect_timeout(omu_task_t *task, omu_event_t *event);
static void send_done(omu_task_t *task, omu_event_t *event);
static void connect_done(omu_task_t *task, omu_event_t *event);
static void tcp_length_done(omu_task_t *task, omu_event_t *event);
static void recv_done(omu_task_t *task, omu_event_t *event);

// The lookup timer for a query: 1 s when another server follows, else the
// user's time-out or the transport's default.
// The longest interval a timer is given (some 31 years): the time-out
// arithmetic stays in range whatever the user asked.
#define TIMER_MAX_SECS 1000000000U

// A lookup has a single timer, so starting it for one query replaces that of the query before.
// With three silent UDP servers and no user time-out a pass takes 1 + 1 + 5 = 7 seconds, and three
// tries take 21.
static void bringup_timer(quarry_query_t *query, unsigned int default_timeout) {
    quarry_lookup_t *l = query->lookup;
    unsigned int secs;
    if (OMU_LIST_NEXT(query, link) != nullptr)
        secs = SERVER_TIMEOUT;
    else
        secs = timeout != 0 ? timeout : default_timeout;
    omu_interval_set(&l->interval, secs > TIMER_MAX_SECS ? TIMER_MAX_SECS : secs, 0);
    if (l->timer != nullptr) omu_timer_detach(&l->timer);
    check_result(omu_timer_create(timermgr, omu_timertype_once, nullptr, &l->interval, global_task,
                                  connect_timeout, l, &l->timer),
                 "omu_timer_create");
}

// A TCP reply starts the idle period again.
static void touch_timer(quarry_lookup_t *l) {
    if (l->timer != nullptr) (void)omu_timer_touch(l->timer);
}

// A transfer's first reply lengthens the timer.
static void reset_timer(quarry_lookup_t *l, unsigned int secs) {
    if (l->timer == nullptr) return;
    omu_interval_set(&l->interval, secs > TIMER_MAX_SECS ? TIMER_MAX_SECS : secs, 0);
    check_result(omu_timer_reset(l->timer, omu_timertype_once, nullptr, &l->interval, OMU_TRUE),
                 "omu_timer_reset");
}

// An immediate time-out (an unresolvable server): an expiry event of our
// own, sent by the lookup, so that ending the lookup can purge it.
static void force_timeout(quarry_lookup_t *l) {
    // The lookup is both sender and argument: the purge finds the event by the first, and
    // connect_timeout takes the lookup from the second.
    omu_event_t *event = omu_event_allocate(mctx, l, OMU_TIMEREVENT_IDLE, connect_timeout, l,
                                            sizeof(omu_timerevent_t));
    if (event == nullptr) fatal("omu_event_allocate: %s", omu_result_totext(OMU_R_NOMEMORY));
    omu_task_send(global_task, &event);
}

static void check_if_done(void);
static void check_next_lookup(quarry_lookup_t *lookup);

// Makes a bound socket and counts it in sockcount; free_query takes it back. UDP follows the
// server's address family, and TCP uses IPv4 only if that is available.
static omu_socket_t *make_socket(const omu_sockaddr_t *server, omu_sockettype_t type) {
    int pf = server->type.sa.sa_family;
    if (type == omu_sockettype_tcp) pf = pf == AF_INET && have_ipv4 ? AF_INET : AF_INET6;
    omu_socket_t *sock = nullptr;
    check_result(omu_socket_create(socketmgr, pf, type, &sock), "omu_socket_create");
    sockcount++;
    omu_result_t result;
    // With a source address given, the socket is bound to that; otherwise to the wildcard address
    // of the same family, with the port left to the system.
    if (specified_source) {
        result = omu_socket_bind(sock, &bind_address, OMU_SOCKET_BIND_REUSE);
    } else {
        omu_sockaddr_t any;
        if (pf == AF_INET)
            omu_sockaddr_any(&any);
        else
            omu_sockaddr_any6(&any);
        result = omu_socket_bind(sock, &any, 0);
    }
    check_result(result, "omu_socket_bind");
    return sock;
}

// Posts one receive that completes when at least minimum bytes are there: 1 for a datagram, 2 for
// a TCP length, the whole length for a TCP message. Both counters go up here and must come down in
// the completion.
static void post_recv(quarry_query_t *query, unsigned char *base, unsigned int length,
                      unsigned int minimum, omu_taskaction_t action) {
    omu_region_t r = {base, length};
    check_result(omu_socket_recv(query->sock, &r, minimum, global_task, action, query),
                 "omu_socket_recvv");
    recvcount++;
    query->nrecv++;
}

// Sends to one server and arms the timer. The first call for a query resolves the server, opens
// the socket and posts the receive; later calls only send again.
static void send_udp(quarry_query_t *query) {
    quarry_lookup_t *l = query->lookup;
    bringup_timer(query, UDP_TIMEOUT);
    l->current_query = query;
    if (!query->recv_made) {
        if (get_address(query->servname, port, &query->sockaddr) != OMU_R_SUCCESS) {
            // The failure is handled as a time-out that comes at once, so connect_timeout moves to
            // the next server or counts a try just as for a silent one.
            force_timeout(l);
            return;
        }
        query->sock = make_socket(&query->sockaddr, omu_sockettype_udp);
        query->recv_made = true;
        // The receive is posted before the send, so a quick reply already finds a reader.
        post_recv(query, query->recvspace, COMMSIZE, 1, recv_done);
    }
    // A retry reuses the socket and its posted receive and sends the same bytes.
    omu_region_t r = {query->sendspace + 2, l->sendlen};
    query->time_sent = now_mono();
    query->waiting_senddone = true;
    check_result(omu_socket_sendto(query->sock, &r, global_task, send_done, query, &query->sockaddr,
                                   nullptr),
                 "omu_socket_sendtov");
    sendcount++;
    query->nsend++;
}

// Opens the connection to one server; the query itself goes out from connect_done. A socket cannot
// be connected twice, so the query must not have one yet.
static void send_tcp_connect(quarry_query_t *query) {
    quarry_lookup_t *l = query->lookup;
    query->waiting_connect = true;
    l->current_query = query;
    if (get_address(query->servname, port, &query->sockaddr) != OMU_R_SUCCESS) {
        force_timeout(l);
        return;
    }
    // A socket bound to an IPv4 source cannot reach an IPv6 server, nor the reverse, so such
    // servers are passed over until one fits or none is left.
    if (specified_source && bind_address.type.sa.sa_family != query->sockaddr.type.sa.sa_family) {
        printf(";; Skipping server %s, incompatible address family\n", query->servname);
        query->waiting_connect = false;
        // Read before clear_query, which unlinks the query and frees it at once when it is idle.
        quarry_query_t *next = OMU_LIST_NEXT(query, link);
        clear_query(query);
        if (next == nullptr) {
            printf(";; No acceptable nameservers\n");
            check_next_lookup(l);
        } else {
            send_tcp_connect(next);
        }
        return;
    }
    INSIST(query->sock == nullptr);
    query->sock = make_socket(&query->sockaddr, omu_sockettype_tcp);
    bringup_timer(query, TCP_TIMEOUT);
    check_result(
        omu_socket_connect(query->sock, &query->sockaddr, global_task, connect_done, query),
        "omu_socket_connect");
    query->nconnect++;
    // In name-server search every server is connected at once.
    if (l->ns_search_only && !l->trace_root) {
        quarry_query_t *next = OMU_LIST_NEXT(query, link);
        // The recursion walks down the rest of the list. Each call replaces the lookup's timer, so
        // the one for the last server stays, with the full TCP time-out or the user's.
        if (next != nullptr) send_tcp_connect(next);
    }
}

// On a connection: post the next length read and, on its first exchange,
// send the length-prefixed query.
static void launch_next_query(quarry_query_t *query, bool include_question) {
    quarry_lookup_t *l = query->lookup;
    if (!l->pending) {
        query->waiting_connect = false;
        clear_query(query);
        check_next_lookup(l);
        return;
    }
    post_recv(query, query->lengthspace, 2, 2, tcp_length_done);
    if (include_question) {
        // The length goes in front with the high byte first: 300 bytes give 1 and 44, as 1 * 256 +
        // 44 = 300. Prefix and message leave in one send.
        query->sendspace[0] = static_cast<unsigned char>(l->sendlen >> 8);
        query->sendspace[1] = static_cast<unsigned char>(l->sendlen);
        omu_region_t r = {query->sendspace, l->sendlen + 2};
        query->time_sent = now_mono();
        query->waiting_senddone = true;
        check_result(omu_socket_send(query->sock, &r, global_task, send_done, query),
                     "omu_socket_sendv");
        sendcount++;
        query->nsend++;
    }
    query->waiting_connect = false;
}

// A query freed while its socket still had operations outstanding ends in
// their (cancelled) completions: true when this completion was one of those.
static bool finish_deferred(quarry_query_t *query) {
    if (!query->pending_free) return false;
    if (query->nrecv + query->nsend + query->nconnect == 0) free_query(query);
    // The front end may be waiting for just this operation, since check_if_done holds back while a
    // send is outstanding.
    check_if_done();
    return true;
}

static void connect_done(omu_task_t *, omu_event_t *event) {
    omu_lockguard guard(&lookup_lock);
    auto *cev = reinterpret_cast<omu_socket_connev_t *>(event);
    auto *query = static_cast<quarry_query_t *>(event->ev_arg);
    // Copied out before the event is freed.
    omu_result_t result = cev->result;
    omu_event_free(&event);
    query->nconnect--;
    if (finish_deferred(query)) return;
    quarry_lookup_t *l = query->lookup;
    INSIST(query->waiting_connect);
    query->waiting_connect = false;
    if (result == OMU_R_CANCELED || cancel_now) {
        clear_query(query);
        check_next_lookup(l);
        return;
    }
    if (result != OMU_R_SUCCESS) {
        char sockstr[SOCKADDR_TEXT];
        omu_sockaddr_format(&query->sockaddr, sockstr, sizeof(sockstr));
        printf(";; Connection to %s(%s) for %s failed: %s.\n", sockstr, query->servname,
               l->textname, omu_result_totext(result));
        if (exitcode < 9) exitcode = 9;
        // Read before clear_query resets current_query and unlinks the failed query.
        quarry_query_t *next =
            l->current_query != nullptr ? OMU_LIST_NEXT(l->current_query, link) : nullptr;
        clear_query(query);
        if (next != nullptr)
            send_tcp_connect(next);
        else
            check_next_lookup(l);
        return;
    }
    launch_next_query(query, true);
}

static void tcp_length_done(omu_task_t *, omu_event_t *event) {
    omu_lockguard guard(&lookup_lock);
    auto *sev = reinterpret_cast<omu_socketevent_t *>(event);
    auto *query = static_cast<quarry_query_t *>(event->ev_arg);
    omu_result_t result = sev->result;
    unsigned int got = sev->n;
    omu_event_free(&event);
    recvcount--;
    INSIST(recvcount >= 0);
    query->nrecv--;
    if (finish_deferred(query)) return;
    quarry_lookup_t *l = query->lookup;
    if (result == OMU_R_CANCELED || cancel_now) {
        clear_query(query);
        check_next_lookup(l);
        return;
    }
    if (result != OMU_R_SUCCESS || got != 2) {
        // A result of success with fewer than two bytes means that the stream ended, and is
        // reported as end of file.
        char sockstr[SOCKADDR_TEXT];
        omu_sockaddr_format(&query->sockaddr, sockstr, sizeof(sockstr));
        printf(";; communications error to %s: %s\n", sockstr,
               omu_result_totext(result != OMU_R_SUCCESS ? result : OMU_R_EOF));
        // No answer came back: the lookup failed.
        if (exitcode < 9) exitcode = 9;
        clear_query(query);
        check_next_lookup(l);
        return;
    }
    // High byte first: the bytes 1 and 44 stand for 300. At most 65535 can come out of two bytes.
    unsigned int len =
        (static_cast<unsigned int>(query->lengthspace[0]) << 8) | query->lengthspace[1];
    // A zero length carries no message: read the next length, send nothing.
    if (len == 0) {
        post_recv(query, query->lengthspace, 2, 2, tcp_length_done);
        return;
    }
    // Minimum and length are the same, so recv_done gets the whole message in one completion
    // however the stream was cut up.
    post_recv(query, query->recvspace, len, len, recv_done);
}

static void send_done(omu_task_t *, omu_event_t *event) {
    omu_lockguard guard(&lookup_lock);
    auto *query = static_cast<quarry_query_t *>(event->ev_arg);
    omu_event_free(&event);
    sendcount--;
    INSIST(sendcount >= 0);
    query->nsend--;
    query->waiting_senddone = false;
    if (finish_deferred(query)) return;
    quarry_lookup_t *l = query->lookup;
    // In name-server search over UDP the servers are asked one after
    // another as each send completes, without waiting for replies.
    if (l->ns_search_only && !l->trace_root && !l->tcp_mode && !cancel_now) {
        quarry_query_t *next = OMU_LIST_NEXT(query, link);
        if (next != nullptr) send_udp(next);
    }
    // This may have been the last send outstanding of a lookup that is already over, which is what
    // the shutdown was waiting for.
    check_if_done();
}

// Ends a lookup that no server answered. The lookup must not be used after check_next_lookup,
// which may free it.
static void give_up(quarry_lookup_t *l) {
    fputs(l->cmdline, stdout);
    printf(";; connection timed out; no servers could be reached\n");
    cancel_lookup(l);
    if (exitcode < 9) exitcode = 9;
    check_next_lookup(l);
}

// Decides what follows silence: the next server if there is one, else another pass, else giving
// up.
static void connect_timeout(omu_task_t *, omu_event_t *event) {
    omu_lockguard guard(&lookup_lock);
    auto *l = static_cast<quarry_lookup_t *>(event->ev_arg);
    omu_event_free(&event);
    // Ending a lookup detaches its timer and purges its forced time-outs,
    // so only the current lookup's expiries arrive; after cancel_all they
    // change nothing.
    if (cancel_now || l != current_lookup) return;
    quarry_query_t *cur = l->current_query;
    if (cur != nullptr && OMU_LIST_NEXT(cur, link) != nullptr) {
        debug("trying next server...");
        quarry_query_t *next = OMU_LIST_NEXT(cur, link);
        if (!l->tcp_mode) {
            // The earlier query stays linked with its receive posted, so over UDP a late reply
            // from the previous server is still accepted.
            send_udp(next);
        } else {
            // Over TCP the silent connection is closed, after the next query was read from its
            // link.
            clear_query(cur);
            send_tcp_connect(next);
        }
        return;
    }
    // With retries at 3 the passes leave 2 and then 1, and at 1 the lookup gives up, which makes
    // three passes in all.
    if (l->retries > 1 && !OMU_LIST_EMPTY(l->q)) {
        l->retries--;
        if (!l->tcp_mode) {
            send_udp(OMU_LIST_HEAD(l->q));
            return;
        }
        // Over TCP the retry starts afresh with new connections.
        quarry_lookup_t *copy = requeue_lookup(l, true);
        // The copy made by requeue_lookup took the old count before or after the decrement alike
        // from l; setting it here keeps it that way before cancel_lookup zeroes l's own.
        copy->retries = l->retries;
        cancel_lookup(l);
        check_next_lookup(l);
        return;
    }
    give_up(l);
}

// Sends to the first server; the others are reached by time-outs, failures or, in a name-server
// search, from the send path. A lookup without queries is ended at once.
static void do_lookup(quarry_lookup_t *l) {
    l->pending = true;
    quarry_query_t *first = OMU_LIST_HEAD(l->q);
    if (first == nullptr)
        check_next_lookup(l);
    else if (l->tcp_mode)
        send_tcp_connect(first);
    else
        send_udp(first);
}

// Takes the next lookup off the queue and gets it going; with an empty queue it may hand control
// back to the front end. The caller holds the lock.
void start_lookup(void) {
    if (cancel_now) return;
    INSIST(current_lookup == nullptr);
    if (OMU_LIST_EMPTY(lookup_list)) {
        check_if_done();
        return;
    }
    // Cleared per lookup, so a front end that queues more work after a shutdown is told again when
    // that is done.
    shutdown_called = false;
    quarry_lookup_t *l = OMU_LIST_HEAD(lookup_list);
    OMU_LIST_UNLINK(lookup_list, l, link);
    current_lookup = l;
    setup_lookup(l);
    do_lookup(l);
}

// Frees the lookup once its last query is gone, and starts the next one.
static void check_next_lookup(quarry_lookup_t *lookup) {
    // Safe to call after each event: while a query is still linked it does nothing, and the call
    // that follows the last one frees the lookup.
    if (!OMU_LIST_EMPTY(lookup->q)) {
        debug("still have a worker");
        return;
    }
    INSIST(lookup == current_lookup);
    destroy_lookup(lookup);
    // Reset before start_lookup, which insists on it.
    current_lookup = nullptr;
    start_lookup();
}

// Hands control back to the front end once nothing is queued, nothing is
// current and no send is outstanding; once per run of lookups, since the
// cancelled completions of freed queries come back through here too.
static void check_if_done(void) {
    if (shutdown_called || cancel_now) return;
    if (OMU_LIST_EMPTY(lookup_list) && current_lookup == nullptr && sendcount == 0) {
        // Set before the call, so that a way back into this function from the front end does not
        // report a second time.
        shutdown_called = true;
        quarryhost_shutdown();
    }
}

// The first event of the loop when quarry_run gets no action of its own.
void onrun_callback(omu_task_t *, omu_event_t *event) {
    omu_event_free(&event);
    omu_lockguard guard(&lookup_lock);
    start_lookup();
}

void quarry_send_event(omu_event_t **eventp) {
    omu_task_send(global_task, eventp);
}

// For front-end code that runs outside the handlers. The handlers already hold this lock, so their
// callbacks must not take it again.
void quarry_lock(void) {
    check_result(omu_mutex_lock(&lookup_lock), "omu_mutex_lock");
}

void quarry_unlock(void) {
    check_result(omu_mutex_unlock(&lookup_lock), "omu_mutex_unlock");
}

// Does nothing before quarry_run, so get_address can also be used while options are being read.
void quarry_block(void) {
    if (loop_running) omu_app_block();
}

void quarry_unblock(void) {
    if (loop_running) omu_app_unblock();
}

void quarry_loop_shutdown(void) {
    if (loop_running) (void)omu_app_shutdown();
}

void quarry_run(omu_taskaction_t action) {
    check_result(
        omu_app_onrun(mctx, global_task, action != nullptr ? action : onrun_callback, nullptr),
        "omu_app_onrun");
    // Set before the loop is entered, since the handlers may resolve a server name from the first
    // event on.
    loop_running = true;
    // The loop ends on the front end's shutdown, an interrupt or a hangup
    // alike: whatever is still in flight is cancelled by cancel_all.
    (void)omu_app_run();
}

// ---------------------------------------------------------------------------
// Replies.

// RFC 1982: s1 is at or after s2 in serial-number arithmetic.
static bool serial_ge(uint32_t s1, uint32_t s2) {
    // The difference wraps at 32 bits and is read as signed: 5 against 0xFFFFFFFB gives 10, so 5
    // is the later serial although it is the smaller number.
    return s1 == s2 || static_cast<int32_t>(s1 - s2) > 0;
}

// Follows a transfer through its SOA records and returns true when it is over, whether complete or
// failed. What it has seen is kept in the query, as one transfer may span many messages.
static bool check_for_more_data(quarry_query_t *query, dns_message_t *msg,
                                const omu_sockaddr_t *from) {
    quarry_lookup_t *l = query->lookup;
    query->msg_count++;
    query->byte_count += query->recvlen;
    if (dns_message_firstname(msg, DNS_SECTION_ANSWER) != OMU_R_SUCCESS) {
        puts("; Transfer failed.");
        return true;
    }
    omu_result_t result = OMU_R_SUCCESS;
    do {
        dns_name_t *name = nullptr;
        dns_message_currentname(msg, DNS_SECTION_ANSWER, &name);
        for (dns_rdataset_t *rds = OMU_LIST_HEAD(name->list); rds != nullptr;
             rds = OMU_LIST_NEXT(rds, link)) {
            for (omu_result_t r = dns_rdataset_first(rds); r == OMU_R_SUCCESS;
                 r = dns_rdataset_next(rds)) {
                dns_rdata_t rdata = DNS_RDATA_INIT;
                dns_rdataset_current(rds, &rdata);
                query->rr_count++;
                // A transfer opens with the zone's SOA; its serial is the one that later SOA
                // records are compared with.
                if (!query->first_soa_rcvd && rdata.type != dns_rdatatype_soa) {
                    puts("; Transfer failed.  Didn't start with SOA answer.");
                    return true;
                }
                if (rdata.type != dns_rdatatype_soa) {
                    // A second record that is no SOA means that a full zone is being sent, in
                    // answer to an IXFR as well. The serial 0 stored here is the mark for that.
                    if (!query->second_rr_rcvd) {
                        query->second_rr_rcvd = true;
                        query->second_rr_serial = 0;
                    }
                    continue;
                }
                // The five numbers at the end of an SOA alone take 20 bytes; less than that has no
                // serial to read.
                if (rdata.length < 20) {
                    puts("; Transfer failed.");
                    return true;
                }
                uint32_t serial = dns_soa_getserial(&rdata);
                if (!query->first_soa_rcvd) {
                    query->first_soa_rcvd = true;
                    query->first_rr_serial = serial;
                    // Only an IXFR can be up to date; an AXFR always runs to
                    // its closing SOA, whatever the serial.
                    if (l->rdtype == dns_rdatatype_ixfr && serial_ge(l->ixfr_serial, serial))
                        goto doexit;
                    continue;
                }
                // In an AXFR the second SOA closes the zone.
                if (l->rdtype == dns_rdatatype_axfr) goto doexit;
                // The second record is an SOA as well: either the same serial, for a zone with
                // nothing else in it, or the old serial that opens the first set of changes.
                if (!query->second_rr_rcvd) {
                    if (serial == query->first_rr_serial) goto doexit;
                    query->second_rr_rcvd = true;
                    query->second_rr_serial = serial;
                    continue;
                }
                // A full zone sent for an IXFR ends at its next SOA, just like an AXFR.
                if (query->second_rr_serial == 0) goto doexit;
                // In an incremental transfer from serial 3 to 5 the SOA serials run 5, 3, 5, 5.
                // The third opens the last set of additions and is noted, and the fourth ends the
                // transfer.
                if (serial == query->first_rr_serial) {
                    if (query->first_repeat_rcvd) goto doexit;
                    query->first_repeat_rcvd = true;
                }
            }
        }
        result = dns_message_nextname(msg, DNS_SECTION_ANSWER);
    } while (result == OMU_R_SUCCESS);
    // The next message of the stream: a new length read, nothing sent.
    return false;
doexit:
    received(static_cast<int>(query->recvlen), from, query);
    return true;
}

// Builds the next lookup from the NS records in a section and returns how many servers it got; 0
// means that there is no referral to follow. The old lookup is cancelled once the first usable
// record is found.
static int followup_lookup(dns_message_t *msg, quarry_query_t *query, dns_section_t section) {
    quarry_lookup_t *l = query->lookup;
    quarry_lookup_t *lookup = nullptr;
    int numLookups = 0;
    bool horizontal = false, bad = false;
    if (dns_message_firstname(msg, section) != OMU_R_SUCCESS) {
        // Referrals usually come in the authority section, so that is looked at when the answer
        // section is empty. The recursion goes one step deep, as the second call has another
        // section.
        if (section == DNS_SECTION_ANSWER && (l->trace || l->ns_search_only))
            return followup_lookup(msg, query, DNS_SECTION_AUTHORITY);
        return 0;
    }
    omu_result_t result;
    do {
        dns_name_t *name = nullptr;
        dns_message_currentname(msg, section, &name);
        if (section == DNS_SECTION_AUTHORITY) {
            dns_rdataset_t *soa = nullptr;
            // An SOA among the authority records belongs to a final answer, often a negative one,
            // and not to a referral.
            if (dns_message_findtype(name, dns_rdatatype_soa, 0, &soa) == OMU_R_SUCCESS) return 0;
        }
        dns_rdataset_t *rdataset = nullptr;
        if (dns_message_findtype(name, dns_rdatatype_ns, 0, &rdataset) != OMU_R_SUCCESS) {
            // A continue in a do-while goes straight to the test at the bottom, so result must
            // hold the next name's outcome first.
            result = dns_message_nextname(msg, section);
            continue;
        }
        if (l->trace && !l->trace_root) {
            // The zone that the last referral led to. The next one should lie below it: from
            // "com." a referral to "example.com." is fine, the same "com." is followed with a
            // notice, and "org." is skipped.
            dns_name_t *fdomain = dns_fixedname_name(&l->fdomain);
            if (dns_name_equal(name, fdomain)) {
                if (!horizontal) printf(";; BAD (HORIZONTAL) REFERRAL\n");
                horizontal = true;
            } else if (!dns_name_issubdomain(name, fdomain)) {
                if (!bad) printf(";; BAD REFERRAL\n");
                bad = true;
                result = dns_message_nextname(msg, section);
                continue;
            }
        }
        for (omu_result_t r = dns_rdataset_first(rdataset); r == OMU_R_SUCCESS;
             r = dns_rdataset_next(rdataset)) {
            // Stops after 20 root servers, so the list for the first step stays short.
            if (l->trace_root && l->nsfound >= 20) break;
            dns_rdata_t rdata = DNS_RDATA_INIT;
            dns_rdataset_current(rdataset, &rdata);
            dns_rdata_ns_t ns;
            if (dns_rdata_tostruct(&rdata, &ns, nullptr) != OMU_R_SUCCESS) continue;
            l->nsfound++;
            char namestr[MXNAME];
            dns_name_format(&ns.name, namestr, sizeof(namestr));
            // The name has been turned into text by now and is not needed as a structure any more.
            dns_rdata_freestruct(&ns);
            // Created only when a record has been read, so a section without usable NS records
            // leaves the present lookup as it is. Further records add servers to the same new
            // lookup.
            if (lookup == nullptr) {
                lookup_counter++;
                // Without the old servers, as the ones named in the referral take their place.
                lookup = requeue_lookup(l, false);
                cancel_lookup(l);
                lookup->doing_xfr = false;
                // NS records in an answer, after the root step, end the tracing. This is tested
                // before trace_root is cleared below, because the copy still carries the old value
                // here.
                if (!lookup->trace_root && section == DNS_SECTION_ANSWER)
                    lookup->trace = false;
                else
                    lookup->trace = l->trace;
                lookup->ns_search_only = l->ns_search_only;
                lookup->trace_root = false;
                if (lookup->ns_search_only) lookup->recurse = false;
                // Remembered as the zone that the next referral is checked against.
                dns_name_t *fd = dns_fixedname_initname(&lookup->fdomain);
                (void)dns_name_copy(name, fd, nullptr);
            }
            quarry_server_t *srv = make_server(namestr, namestr);
            OMU_LIST_APPEND(lookup->my_server_list, srv, link);
            numLookups++;
        }
        result = dns_message_nextname(msg, section);
    } while (result == OMU_R_SUCCESS);
    if (lookup == nullptr && section == DNS_SECTION_ANSWER && (l->trace || l->ns_search_only))
        return followup_lookup(msg, query, DNS_SECTION_AUTHORITY);
    if (lookup != nullptr && numLookups > 1) {
        quarry_serverlist_t newlist = OMU_LIST_INITIALIZER;
        // Shuffles the servers: picks a random one of the i that remain and moves it to the new
        // list, so the load does not go to the first name each time. With three servers j is drawn
        // from 0 to 2, then 0 to 1, then 0.
        for (int i = numLookups; i > 0; i--) {
            uint32_t j = quarry_random32() % static_cast<uint32_t>(i);
            quarry_server_t *s = OMU_LIST_HEAD(lookup->my_server_list);
            for (; j > 0 && s != nullptr; j--) s = OMU_LIST_NEXT(s, link);
            if (s == nullptr) break;
            OMU_LIST_UNLINK(lookup->my_server_list, s, link);
            OMU_LIST_APPEND(newlist, s, link);
        }
        // Anything left over is still kept, so no server is lost.
        OMU_LIST_APPENDLIST(newlist, lookup->my_server_list, link);
        lookup->my_server_list = newlist;
    }
    return numLookups;
}

// Queues the same question with the next search domain and cancels this lookup; false means that
// the list is used up or not in use. The caller then shows the reply it has.
static bool next_origin(quarry_query_t *query) {
    quarry_lookup_t *l = query->lookup;
    if (!usesearch) return false;
    if (l->origin == nullptr && !l->need_search) return false;
    quarry_searchlist_t *search;
    // The name was tried as it stands first, so the search list begins now. Clearing need_search
    // on the copy keeps it from beginning again once its origin is null.
    if (l->origin == nullptr) {
        search = OMU_LIST_HEAD(search_list);
        if (search == nullptr) return false;
        quarry_lookup_t *copy = requeue_lookup(l, true);
        copy->origin = search;
        copy->need_search = false;
    } else {
        search = OMU_LIST_NEXT(l->origin, link);
        if (search == nullptr && l->done_as_is) return false;
        quarry_lookup_t *copy = requeue_lookup(l, true);
        copy->origin = search;
        if (search == nullptr) copy->done_as_is = true;
    }
    cancel_lookup(l);
    return true;
}

// Compares each question in the reply with the one asked, by type, class and name. Each mismatch
// is printed, so the loop goes on after the first. A reply without a question passes.
static bool is_question_ok(dns_message_t *msg, quarry_query_t *query) {
    quarry_lookup_t *l = query->lookup;
    bool match = true;
    if (dns_message_firstname(msg, DNS_SECTION_QUESTION) != OMU_R_SUCCESS) return true;
    omu_result_t result;
    do {
        dns_name_t *name = nullptr;
        dns_message_currentname(msg, DNS_SECTION_QUESTION, &name);
        for (dns_rdataset_t *rds = OMU_LIST_HEAD(name->list); rds != nullptr;
             rds = OMU_LIST_NEXT(rds, link)) {
            if (l->rdtype != rds->type || l->rdclass != rds->rdclass ||
                !dns_name_equal(l->name, name)) {
                char namestr[MXNAME], typebuf[32], classbuf[32];
                dns_name_format(name, namestr, sizeof(namestr));
                dns_rdatatype_format(rds->type, typebuf, sizeof(typebuf));
                dns_rdataclass_format(rds->rdclass, classbuf, sizeof(classbuf));
                printf(";; Question section mismatch: got %s/%s/%s\n", namestr, typebuf, classbuf);
                match = false;
            }
        }
        result = dns_message_nextname(msg, DNS_SECTION_QUESTION);
    } while (result == OMU_R_SUCCESS);
    return match;
}

static void send_successor(quarry_query_t *next) {
    if (next->lookup->tcp_mode)
        send_tcp_connect(next);
    else
        send_udp(next);
}

// Handles one complete message. On return the query may be gone, linked for more, or linked with
// its lookup cancelled, and the event handler finds out which. It does not free the lookup.
void recv_done(quarry_query_t *query, const omu_sockaddr_t *from) {
    // Sets recv_query for the length of this call and clears it on each return path, so that
    // cancel_lookup leaves the query alone while its buffer is still being read.
    struct guard {
        explicit guard(quarry_query_t *q) { recv_query = q; }
        ~guard() { recv_query = nullptr; }
    } g(query);
    quarry_lookup_t *l = query->lookup;
    if (l->tcp_mode) touch_timer(l);
    // The lookup is already over: a late reply from another server is dropped. A name-server
    // search does want every server's reply.
    if ((!l->pending && !l->ns_search_only) || cancel_now) {
        clear_query(query);
        return;
    }
    omu_buffer_t b;
    omu_buffer_init(&b, query->recvspace, COMMSIZE);
    omu_buffer_add(&b, query->recvlen);
    // A connected TCP socket has one peer, so the check is for datagrams. The query stays linked
    // and the event handler posts the receive again.
    if (!l->tcp_mode && !omu_sockaddr_compare(
                            from, &query->sockaddr,
                            OMU_SOCKADDR_CMPADDR | OMU_SOCKADDR_CMPPORT | OMU_SOCKADDR_CMPSCOPE)) {
        char buf1[SOCKADDR_TEXT], buf2[SOCKADDR_TEXT];
        omu_sockaddr_format(from, buf1, sizeof(buf1));
        omu_sockaddr_format(&query->sockaddr, buf2, sizeof(buf2));
        printf(";; reply from unexpected source: %s, expected %s\n", buf1, buf2);
        return;  // keep waiting on the socket
    }
    dns_messageid_t id;
    unsigned int msgflags;
    omu_result_t result = dns_message_peekheader(&b, &id, &msgflags);
    // Replies are matched by the id that setup_lookup drew. Over UDP a stray message is reported
    // and passed over, and the wait goes on.
    if (result != OMU_R_SUCCESS || l->sendmsg->id != id) {
        if (l->tcp_mode) {
            bool fail = true;
            if (result == OMU_R_SUCCESS) {
                // Before the first SOA a wrong id ends the query. Later in a transfer it is only a
                // warning, given once, and the message is still used.
                if (!query->first_soa_rcvd || query->warn_id)
                    printf(";; %s: ID mismatch: expected ID %u, got %u\n",
                           query->first_soa_rcvd ? "WARNING" : "ERROR", l->sendmsg->id, id);
                if (query->first_soa_rcvd) fail = false;
                query->warn_id = false;
            } else {
                printf(";; ERROR: short (< header size) message\n");
            }
            if (fail) {
                clear_query(query);
                return;
            }
        } else {
            if (result == OMU_R_SUCCESS)
                printf(";; Warning: ID mismatch: expected ID %u, got %u\n", l->sendmsg->id, id);
            else
                printf(";; Warning: short (< header size) message received\n");
            return;
        }
    }
    if ((msgflags & DNS_MESSAGEFLAG_QR) == 0) printf(";; Warning: query response not set\n");

    dns_message_t *msg = nullptr;
    check_result(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg), "dns_message_create");
    if (key != nullptr) {
        // The signature of a reply covers that of the query, so the parser's message has to be
        // given it before the check below.
        if (l->querysig != nullptr)
            check_result(dns_message_setquerytsig(msg, l->querysig), "dns_message_setquerytsig");
        check_result(dns_message_settsigkey(msg, key), "dns_message_settsigkey");
        // The running state moves into the message and is taken back after the check. Clearing one
        // side each time means that a single owner frees it.
        msg->tsigctx = l->tsigctx;
        l->tsigctx = nullptr;
        // From the second message on, the signature continues the one before rather than starting
        // from the query.
        if (l->msgcounter != 0) msg->tcp_continuation = 1;
        l->msgcounter++;
    }
    unsigned int parseflags = DNS_MESSAGEPARSE_PRESERVEORDER;
    // With best effort a damaged message is shown as far as it could be read, which comes back as
    // DNS_R_RECOVERABLE.
    if (l->besteffort)
        parseflags |= DNS_MESSAGEPARSE_BESTEFFORT | DNS_MESSAGEPARSE_IGNORETRUNCATION;
    result = dns_message_parse(msg, &b, parseflags);
    if (result == DNS_R_RECOVERABLE) {
        printf(";; Warning: Message parser reports malformed message packet.\n");
        result = OMU_R_SUCCESS;
    }
    if (result != OMU_R_SUCCESS) {
        printf(";; Got bad packet: %s\n", omu_result_totext(result));
        hex_dump(query->recvspace, query->recvlen);
        query->waiting_connect = false;
        dns_message_destroy(&msg);
        // Leaves this query linked, as it is recv_query; the event handler sees cancelled and
        // clears it.
        cancel_lookup(l);
        // Nothing usable came back: the lookup failed.
        if (exitcode < 9) exitcode = 9;
        return;
    }
    if (msg->counts[DNS_SECTION_QUESTION] != 0 && !is_question_ok(msg, query)) {
        dns_message_destroy(&msg);
        // Over UDP the query stays linked to wait for the proper reply; a TCP connection that
        // answered another question is given up.
        if (l->tcp_mode) clear_query(query);
        return;
    }
    if ((msg->flags & DNS_MESSAGEFLAG_TC) != 0 && !l->ignore && !l->tcp_mode) {
        printf(";; Truncated, retrying in TCP mode.\n");
        quarry_lookup_t *n = requeue_lookup(l, true);
        n->tcp_mode = true;
        // clone_lookup does not carry the origin over; without this line the retry would ask for
        // the name without its search domain.
        n->origin = l->origin;
        dns_message_destroy(&msg);
        cancel_lookup(l);
        return;
    }
    if ((msg->rcode == dns_rcode_servfail && !l->servfail_stops) ||
        (check_ra && (msg->flags & DNS_MESSAGEFLAG_RA) == 0 && l->recurse)) {
        quarry_query_t *next = OMU_LIST_NEXT(query, link);
        // Sending to the successor sets current_query anew, and with no successor it must not
        // point to a query about to be cleared.
        if (l->current_query == query) l->current_query = nullptr;
        if (next != nullptr) send_successor(next);
        // If this is the only query left there is no one else to ask, so control falls through and
        // the failing reply is shown.
        if (!(OMU_LIST_HEAD(l->q) == query && next == nullptr)) {
            if (l->comments)
                printf(
                    ";; Got %s from %s, trying next server\n",
                    msg->rcode == dns_rcode_servfail ? "SERVFAIL reply" : "recursion not available",
                    query->servname);
            clear_query(query);
            dns_message_destroy(&msg);
            return;
        }
    }
    if (key != nullptr) {
        result = dns_tsig_verify(&b, msg, nullptr, nullptr);
        if (result != OMU_R_SUCCESS) {
            printf(";; Couldn't verify signature: %s\n", omu_result_totext(result));
            validated = false;
        }
        // Handed back for the next message of the stream, whose signature builds on it.
        l->tsigctx = msg->tsigctx;
        msg->tsigctx = nullptr;
        if (l->querysig != nullptr) omu_buffer_free(&l->querysig);
        // The signature of this message takes the place of the query's, since the next message is
        // checked against it.
        check_result(dns_message_getquerytsig(msg, mctx, &l->querysig), "dns_message_getquerytsig");
    }
    extrabytes = omu_buffer_remaininglength(&b);
    // The first server to answer gets the transfer. Replies from others are dropped further down.
    if (l->doing_xfr && l->xfr_q == nullptr) {
        l->xfr_q = query;
        if (timeout != 0x7fffffff) {
            unsigned int secs;
            // Four times the time-out would pass 0x7fffffff from here on: 536870911 * 4 is
            // 2147483644. A time-out of 5 gives 20 seconds.
            if (timeout >= 536870911U)
                secs = 0x7fffffffU;
            else if (timeout != 0)
                secs = timeout * 4;
            else
                secs = l->tcp_mode ? 40 : 20;
            reset_timer(l, secs);
        }
    }
    bool docancel = false;
    if (!l->doing_xfr || l->xfr_q == query) {
        if (msg->rcode != dns_rcode_noerror && (l->origin != nullptr || l->need_search)) {
            // next_origin comes first in the test because it must run whatever showsearch says.
            // When it has queued another name, this reply is shown only if the user wants to see
            // the steps.
            if (!next_origin(query) || showsearch) {
                (void)printmessage(query, msg, true);
                received(static_cast<int>(query->recvlen), from, query);
            }
        } else if (!l->trace && !l->ns_search_only) {
            (void)printmessage(query, msg, true);
        } else if (l->trace) {
            int n = 0;
            int count = static_cast<int>(msg->counts[DNS_SECTION_ANSWER]);
            if (!l->ns_search_only) (void)printmessage(query, msg, true);
            // Put back before followup_lookup, whose new lookup copies the type from here.
            l->rdtype = l->qrdtype;
            if (l->trace_root || (l->ns_search_only && count > 0)) {
                if (!l->trace_root) l->rdtype = dns_rdatatype_soa;
                n = followup_lookup(msg, query, DNS_SECTION_ANSWER);
                l->trace_root = false;
            } else if (count == 0) {
                n = followup_lookup(msg, query, DNS_SECTION_AUTHORITY);
            }
            // Nothing further to follow, so the trace ends with this reply.
            if (n == 0) docancel = true;
        } else {
            if (l->trace_root) {
                // The servers found for the zone are each asked for its SOA, so the type is
                // changed before the follow-up copies it.
                l->rdtype = dns_rdatatype_soa;
                int n = followup_lookup(msg, query, DNS_SECTION_ANSWER);
                if (n == 0) docancel = true;
                l->trace_root = false;
                l->rdtype = dns_rdatatype_soa;
            } else {
                (void)printmessage(query, msg, true);
            }
        }
    }
    if (l->doing_xfr) {
        if (query != l->xfr_q) {
            dns_message_destroy(&msg);
            query->waiting_connect = false;
            return;
        }
        if (!docancel) docancel = check_for_more_data(query, msg, from);
        // The event handler still holds the lookup after this and frees it through
        // check_next_lookup.
        if (docancel) {
            dns_message_destroy(&msg);
            clear_query(query);
            cancel_lookup(l);
        }
        // dns_message_destroy sets the pointer to null, so this skips a message that is already
        // gone.
        if (msg != nullptr) dns_message_destroy(&msg);
        return;
    }
    if (msg->rcode == dns_rcode_noerror || l->origin == nullptr)
        received(static_cast<int>(query->recvlen), from, query);
    // One reply settles an ordinary lookup; launch_next_query and the receive handler treat what
    // arrives later as late.
    if (!l->ns_search_only) l->pending = false;
    if (!l->ns_search_only || l->trace_root || docancel) {
        dns_message_destroy(&msg);
        cancel_lookup(l);
    }
    if (msg != nullptr) dns_message_destroy(&msg);
    // The query may have been unlinked on the way here, and clearing it twice would free it twice.
    // Only pointers are compared.
    bool linked = false;
    for (quarry_query_t *q = OMU_LIST_HEAD(l->q); q != nullptr; q = OMU_LIST_NEXT(q, link))
        if (q == query) linked = true;
    if (linked) clear_query(query);
    if (l->ns_search_only && OMU_LIST_EMPTY(l->q)) l->cancelled = true;
}

// Compares pointers without looking into query, which may already have been freed.
static bool is_linked(quarry_lookup_t *l, quarry_query_t *query) {
    for (quarry_query_t *q = OMU_LIST_HEAD(l->q); q != nullptr; q = OMU_LIST_NEXT(q, link))
        if (q == query) return true;
    return false;
}

// A completed receive: a UDP datagram, or a TCP message whose length
// tcp_length_done read.
static void recv_done(omu_task_t *, omu_event_t *event) {
    omu_lockguard guard(&lookup_lock);
    auto *sev = reinterpret_cast<omu_socketevent_t *>(event);
    auto *query = static_cast<quarry_query_t *>(event->ev_arg);
    omu_result_t result = sev->result;
    unsigned int got = sev->n;
    // A copy, because the event that holds the address is freed on the next line.
    omu_sockaddr_t from = sev->address;
    omu_event_free(&event);
    recvcount--;
    INSIST(recvcount >= 0);
    query->nrecv--;
    if (finish_deferred(query)) return;
    quarry_lookup_t *l = query->lookup;
    if ((!l->pending && !l->ns_search_only) || cancel_now || result == OMU_R_CANCELED) {
        query->waiting_connect = false;
        clear_query(query);
        check_next_lookup(l);
        return;
    }
    if (result != OMU_R_SUCCESS) {
        printf(";; communications error: %s\n", omu_result_totext(result));
        if (exitcode < 9) exitcode = 9;
        clear_query(query);
        check_next_lookup(l);
        return;
    }
    query->recvlen = got;
    recv_done(query, &from);
    // Still linked means that the query was not settled: it is cleared if its lookup was
    // cancelled, and otherwise a further receive is posted.
    if (is_linked(l, query)) {
        if (l->cancelled)
            clear_query(query);
        else if (!l->tcp_mode)
            // A reply that did not belong to the query: keep waiting on the
            // socket, the timer running on.
            post_recv(query, query->recvspace, COMMSIZE, 1, recv_done);
        else
            // The next message of a transfer: a new length read, nothing sent.
            launch_next_query(query, false);
    }
    check_next_lookup(l);
}

// ---------------------------------------------------------------------------
// Replies from a buffer, for the fuzz targets.

void quarry_feed_replies(const unsigned char *data, size_t size, unsigned int mode) {
    quarry_lookup_t *l = make_empty_lookup();
    strcpy(l->textname, "example.");
    l->rdtype = (mode & 2) != 0 ? dns_rdatatype_axfr : dns_rdatatype_a;
    l->tcp_mode = (mode & 1) != 0;
    l->new_search = true;
    quarry_server_t *srv = make_server("127.0.0.1", "127.0.0.1");
    OMU_LIST_APPEND(l->my_server_list, srv, link);
    current_lookup = l;
    setup_lookup(l);
    l->pending = true;
    quarry_query_t *q = OMU_LIST_HEAD(l->q);
    // The handler gets this same address as the sender, so the check of the source passes.
    check_result(get_address("127.0.0.1", port, &q->sockaddr), "get_address");
    q->time_sent = now_mono();
    size_t pos = 0;
    for (;;) {
        size_t len;
        // Read anew after setup_lookup, which turns TCP on for an AXFR even when bit 1 was not
        // set.
        if (!l->tcp_mode) {
            len = size;
        } else {
            if (size - pos < 2) break;
            // The bytes 0 2 A B 0 5 C make two messages: A B, and then C alone, as the second
            // claims 5 bytes while 1 is left.
            len = (static_cast<size_t>(data[pos]) << 8) | data[pos + 1];
            pos += 2;
            if (len == 0) continue;
            if (len > size - pos) len = size - pos;
        }
        memcpy(q->recvspace, data + pos, len);
        pos += len;
        // Most inputs carry the query's id so that they reach the parser.
        if ((mode & 4) == 0 && len >= 2) {
            // The id is the first two bytes of a message, high byte first. In a shorter one there
            // is nothing to replace.
            q->recvspace[0] = static_cast<unsigned char>(l->sendmsg->id >> 8);
            q->recvspace[1] = static_cast<unsigned char>(l->sendmsg->id);
        }
        q->recvlen = static_cast<unsigned int>(len);
        recv_done(q, &q->sockaddr);
        bool linked = false;
        for (quarry_query_t *x = OMU_LIST_HEAD(l->q); x != nullptr; x = OMU_LIST_NEXT(x, link))
            if (x == q) linked = true;
        if (!linked || l->cancelled || !l->tcp_mode || pos >= size) break;
    }
    // No operation was posted, so the queries are freed at once and not by completions.
    destroy_lookup(l);
    current_lookup = nullptr;
    // Follow-ups that the replies caused, such as a TCP retry or the next search domain, are
    // dropped without being run.
    while (!OMU_LIST_EMPTY(lookup_list)) {
        quarry_lookup_t *x = OMU_LIST_HEAD(lookup_list);
        OMU_LIST_UNLINK(lookup_list, x, link);
        destroy_lookup(x);
    }
}
