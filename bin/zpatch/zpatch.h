// The update client's shared state and the functions its command reader, its
// key handling and its sender share. The reader and the key handling are a
// library of their own, so that a fuzz target can drive them without the
// network side.
#pragma once

#include <dns/masterdump.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/tsig.h>
#include <dns/types.h>
#include <dst/dst.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/sockaddr.h>

#include <cstdint>
#include <cstdio>

namespace zpatch {

// What one command line yields.
enum status_t : uint16_t {
    STATUS_MORE = 0,    // keep reading
    STATUS_SEND = 1,    // hand the message to the sender
    STATUS_QUIT = 2,    // stop reading
    STATUS_SYNTAX = 3,  // a syntax error
    STATUS_FATAL = 4,   // a fatal error, already reported: the run ends with 1
};

inline constexpr dns_rdataclass_t CLASS_IN = 1;
inline constexpr dns_rdataclass_t CLASS_NONE = 254;
inline constexpr dns_rdataclass_t CLASS_ANY = 255;
inline constexpr uint32_t MAXTTL = 2147483647u;
inline constexpr unsigned int MAXCMD = 4096;  // a command line with its terminator

extern const char *progname;
extern FILE *errout;     // where diagnostics go (standard error)
extern FILE *outstream;  // where help and shown messages go (standard output)
extern omu_mem_t *mctx;
extern omu_log_t *lctx;

extern dns_message_t *updatemsg;
extern dns_message_t *answer;
extern dns_name_t *userzone;
extern omu_sockaddr_t *userserver;
extern omu_sockaddr_t *localaddr;
extern dns_rdataclass_t defaultclass;
extern dns_rdataclass_t zoneclass;
extern uint32_t default_ttl;
extern bool default_ttl_set;
extern in_port_t dnsport;
extern uint32_t timeout;
extern uint32_t udp_timeout;
extern uint32_t udp_retries;
extern bool debugging, ddebugging, memdebugging;
extern bool local_only, usevc;
extern bool have_ipv4, have_ipv6;
extern bool seenerror;
extern const dns_master_style_t *style;
extern dns_tsigkey_t *tsigkey;
extern dst_key_t *sig0key;
extern char *keystr;
extern const char *keyfile;

// Looks up exactly one address of a host text with a port; the program
// brackets the blocking lookup, the fuzz target accepts literals only.
typedef omu_result_t (*lookup_t)(const char *host, in_port_t port, omu_sockaddr_t *addr);
extern lookup_t lookup;

// Reports "progname: message" on standard error; the caller then ends the
// run (or, inside the reader, returns STATUS_FATAL).
void fatalmsg(const char *format, ...) __attribute__((format(printf, 1, 2)));
void debug(const char *format, ...) __attribute__((format(printf, 1, 2)));
void ddebug(const char *format, ...) __attribute__((format(printf, 1, 2)));

dns_rdataclass_t getzoneclass();
bool setzoneclass(dns_rdataclass_t rdclass);

// Resets (or first creates) the update message for a new update. False
// after a fatal failure, reported.
bool reset_system();
// Evaluates one command line (modified in place, without its line feed).
status_t evaluate(char *cmdline);
// Replaces the zone section by `zone` (or empties it). False after a fatal
// failure, reported.
bool setzone(dns_name_t *zone);
// Prints a message under a heading; STATUS_FATAL when it cannot be shown
// at all, else STATUS_MORE.
status_t show_message(FILE *stream, dns_message_t *msg, const char *description);
// Whether the update message holds records not yet sent.
bool pending_records();

// Keys: the digest bits of an algorithm text, its TSIG name in *hmac; -1
// after a fatal error, reported.
int parse_hmac(dns_name_t **hmac, const char *hmacstr, size_t len);
// Makes tsigkey from keystr; false after a fatal error, reported.
bool setup_keystr();
// Makes tsigkey from the session key file keyfile.
omu_result_t read_sessionkey();
// Makes tsigkey or sig0key from the file keyfile; false after a fatal error.
bool setup_keyfile();
void free_keys();

}  // namespace zpatch
