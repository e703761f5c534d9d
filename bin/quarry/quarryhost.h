// The lookup engine shared by quarry, asker and host: lookups, queries and
// servers, the engine's settings, and the callbacks each front end defines.
// The engine sends each lookup's queries, waits, retries, follows the search
// list, referrals and transfers, and hands accepted replies to the printer.
#pragma once

#include <dns/message.h>
#include <dns/name.h>
#include <dns/rcode.h>
#include <dns/rdatatype.h>
#include <dns/tsig.h>
#include <dns/types.h>
#include <omu/buffer.h>
#include <omu/list.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/sockaddr.h>
#include <omu/socket.h>
#include <omu/time.h>
#include <omu/timer.h>

#include <cstdint>
#include <ctime>

#define MXNAME 1024
#define COMMSIZE 0xffff

// Classes and response codes the tools name.
inline constexpr dns_rdataclass_t dns_rdataclass_in = 1;
inline constexpr dns_rcode_t dns_rcode_noerror = 0;
inline constexpr dns_rcode_t dns_rcode_servfail = 2;
inline constexpr dns_rcode_t dns_rcode_nxdomain = 3;

struct quarry_lookup;
struct quarry_query;

// One entry of a server list.
struct quarry_server {
    char servername[MXNAME];              // address or host name contacted
    char userarg[MXNAME];                 // the text the user gave for it
    OMU_LINK(struct quarry_server) link;  // in a quarry_serverlist_t
};
typedef struct quarry_server quarry_server_t;
typedef OMU_LIST(quarry_server_t) quarry_serverlist_t;

// One search-list domain.
struct quarry_searchlist {
    char origin[MXNAME];                      // the domain text
    OMU_LINK(struct quarry_searchlist) link;  // in search_list
};
typedef struct quarry_searchlist quarry_searchlist_t;
typedef OMU_LIST(quarry_searchlist_t) quarry_searchlistlist_t;

// One query of a lookup to one server.
struct quarry_query {
    struct quarry_lookup *lookup;         // owner
    bool waiting_connect;                 // a TCP connect is outstanding
    bool pending_free;                    // freed while socket operations were outstanding
    bool waiting_senddone;                // a send is outstanding
    bool first_pass;                      // set at creation
    bool first_soa_rcvd;                  // transfer: first SOA seen
    bool second_rr_rcvd;                  // transfer: second record seen
    bool first_repeat_rcvd;               // incremental transfer: first serial seen again
    bool recv_made;                       // the UDP socket exists and its receive is posted
    bool warn_id;                         // report the first ID mismatch of a transfer
    uint32_t first_rr_serial;             // serial of the first SOA
    uint32_t second_rr_serial;            // serial of the second record when an SOA
    uint32_t msg_count;                   // transfer messages received
    uint32_t rr_count;                    // transfer records received
    char *servname;                       // server text (into the server entry)
    char *userarg;                        // the user's text for that server
    unsigned char *recvspace;             // receive buffer (COMMSIZE bytes)
    unsigned int recvlen;                 // bytes received into recvspace
    unsigned char *sendspace;             // the rendered query behind a 2-byte TCP length
    unsigned int sendsize;                // its size: the query length + 2
    unsigned char lengthspace[2];         // the TCP length prefix being read
    omu_socket_t *sock;                   // the query's socket, or none
    unsigned int nrecv, nsend, nconnect;  // socket operations outstanding on sock
    omu_sockaddr_t sockaddr;              // the server's address and port
    struct timespec time_sent;            // when the last request went out
    uint64_t byte_count;                  // transfer bytes received
    OMU_LINK(struct quarry_query) link;   // in the lookup's q
};
typedef struct quarry_query quarry_query_t;

// One lookup: one question with its settings and its own servers.
struct quarry_lookup {
    bool pending, waiting_connect, doing_xfr, ns_search_only, identify, identify_previous_line,
        ignore, recurse, aaonly, adflag, cdflag, trace, trace_root, tcp_mode, ip6_int, comments,
        stats, section_question, section_answer, section_authority, section_additional,
        servfail_stops, new_search, need_search, done_as_is, besteffort, dnssec, nsid;
    char textname[MXNAME];                // the name as the user gave it
    char cmdline[MXNAME];                 // text echoed before the time-out message
    dns_rdatatype_t rdtype;               // type asked
    dns_rdatatype_t qrdtype;              // type the user asked (kept across trace steps)
    dns_rdataclass_t rdclass;             // class asked
    bool rdtypeset, rdclassset;           // the user set type or class
    unsigned char namespace_[512];        // storage of the query name
    unsigned char onamespace[512];        // storage of the origin name
    dns_fixedname_t fname;                // the query name
    dns_name_t *name;                     // points into fname once set up
    dns_message_t *sendmsg;               // the query message
    unsigned char *sendspace;             // the rendered query
    unsigned int sendlen;                 // its length
    OMU_LIST(quarry_query_t) q;           // one query per server
    quarry_query_t *current_query;        // the query last sent
    quarry_serverlist_t my_server_list;   // the lookup's servers
    quarry_searchlist_t *origin;          // search domain appended, or none
    quarry_query_t *xfr_q;                // the query carrying the transfer
    uint32_t retries;                     // tries left
    int nsfound;                          // NS records taken by a trace-root step
    uint16_t udpsize;                     // EDNS UDP size, 0 = none asked
    int16_t edns;                         // EDNS version, -1 = none
    uint32_t ixfr_serial;                 // serial of the IXFR question's SOA
    dst_context_t *tsigctx;               // running TSIG state of a TCP stream
    omu_buffer_t *querysig;               // TSIG of the last signed message
    uint32_t msgcounter;                  // replies received under TSIG
    dns_fixedname_t fdomain;              // trace: the zone being followed
    OMU_LINK(struct quarry_lookup) link;  // in lookup_list
    omu_timer_t *timer;                   // the one-shot time-out timer, or none
    omu_interval_t interval;              // its current interval
    bool cancelled;                       // the lookup is to end
};
typedef struct quarry_lookup quarry_lookup_t;
typedef OMU_LIST(quarry_lookup_t) quarry_lookuplist_t;

// Engine settings and state.
extern in_port_t port;
extern unsigned int timeout;
extern int tries;
extern int ndots;
extern bool usesearch, showsearch, qr, check_ra;
extern bool have_ipv4, have_ipv6;
extern bool specified_source;
extern omu_sockaddr_t bind_address;
extern char keyfile[MXNAME], keysecret[MXNAME], keynametext[MXNAME];
extern const dns_name_t *hmacname;
extern unsigned int digestbits;
extern dns_tsigkey_t *key;
extern bool validated;
extern int exitcode, fatalexit;
extern bool debugging, memdebugging;
extern const char *progname;
extern int lookup_counter;
extern unsigned int extrabytes;
extern quarry_lookuplist_t lookup_list;
extern quarry_serverlist_t server_list;
extern quarry_searchlistlist_t search_list;
extern quarry_lookup_t *current_lookup;
extern bool free_now, cancel_now;
extern omu_mem_t *mctx;

// Set-up and tear-down.
void setup_libs(void);
void setup_system(void);
void destroy_libs(void);
// Runs the application loop: `action` (onrun_callback when null) is sent
// to the engine's task once the loop runs; returns when a front end's
// shutdown callback ends the loop or an interrupt arrives.
void quarry_run(omu_taskaction_t action);
// Called from quarryhost_shutdown: end the loop (no more lookups).
void quarry_loop_shutdown(void);
// The start event: runs start_lookup under the engine lock.
void onrun_callback(omu_task_t *task, omu_event_t *event);
// Sends an event to the engine's one task (for a front end's own loop).
void quarry_send_event(omu_event_t **eventp);
// Takes and releases the engine lock (for a front end's own event actions).
void quarry_lock(void);
void quarry_unlock(void);
// Brackets a blocking call made on the engine's task while the loop runs.
void quarry_block(void);
void quarry_unblock(void);

void set_nameserver(const char *opt);
void set_search_domain(const char *domain);
void parse_hmac(const char *hmac);
[[nodiscard]] omu_result_t parse_uint(uint32_t *uip, const char *value, uint32_t max,
                                      const char *desc);
quarry_lookup_t *make_empty_lookup(void);
quarry_lookup_t *clone_lookup(quarry_lookup_t *lookold, bool servers);
quarry_lookup_t *requeue_lookup(quarry_lookup_t *lookold, bool servers);
quarry_server_t *make_server(const char *servname, const char *userarg);
void destroy_lookup(quarry_lookup_t *lookup);
void start_lookup(void);
void cancel_all(void);
[[nodiscard]] omu_result_t get_address(const char *host, in_port_t myport,
                                       omu_sockaddr_t *sockaddr);
[[nodiscard]] omu_result_t get_reverse(char *reverse, size_t len, const char *value, bool ip6_int,
                                       bool strict);
void check_result(omu_result_t result, const char *msg);
[[noreturn]] void fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));
void debug(const char *format, ...) __attribute__((format(printf, 1, 2)));
char *next_token(char **stringp, const char *delim);
int count_dots(const char *string);
void hex_dump(const unsigned char *base, unsigned int used);
// Milliseconds since the query's last send.
long quarry_elapsed_ms(const quarry_query_t *query);
// 32 random bits from the entropy pool.
uint32_t quarry_random32(void);

// The texts the front ends print for a reply's header: a response code's
// mnemonic, or "?N" for one without (in a static buffer), and the opcodes'
// mnemonics by the 4-bit opcode.
const char *quarry_rcode_totext(unsigned int rcode);
extern const char *const quarry_opcodetext[16];
// Appends the record data's text to target, in the generic "\#" form for
// a record without a text form of its own: OMU_R_NOSPACE when it does not
// fit, else OMU_R_SUCCESS.
[[nodiscard]] omu_result_t quarry_rdata_text(dns_rdata_t *rdata, omu_buffer_t *target);
// A type or class from its text form: false when the text names none.
bool quarry_type_fromtext(const char *text, dns_rdatatype_t *rdtype);
bool quarry_class_fromtext(const char *text, dns_rdataclass_t *rdclass);
// The -4 and -6 options: queries go over that family only; fatal when the
// host has no networking of that family.
void quarry_only_ipv4(void);
void quarry_only_ipv6(void);

// Handles one received message of a query (wire bytes in recvspace,
// length recvlen, sender from). Used by the engine and by the fuzz target.
void recv_done(quarry_query_t *query, const omu_sockaddr_t *from);

// Feeds outside bytes through the reply handling and the printer as the
// replies to one fresh lookup of "example." (the fuzz targets' entry).
// mode: bit 0 a TCP stream of length-prefixed messages, bit 1 an AXFR,
// bit 2 keep the input's own message id.
void quarry_feed_replies(const unsigned char *data, size_t size, unsigned int mode);

// Front-end callbacks, bound at link time.
omu_result_t printmessage(quarry_query_t *query, dns_message_t *msg, bool headers);
void received(int bytes, const omu_sockaddr_t *from, quarry_query_t *query);
void trying(char *frm, quarry_lookup_t *lookup);
void quarryhost_shutdown(void);
