// The name-server counters: their numbering (0-35), the text each has in
// the statistics file and its XML name, and the helper the query service
// uses to count an event in the server's set and a zone's own set.
#pragma once

#include <dns/types.h>
#include <omu/stats.h>
#include <omu/types.h>

#include <tarnsrv/globals.h>

enum dns_nsstatscounter : unsigned int {
    dns_nsstatscounter_requestv4 = 0,
    dns_nsstatscounter_requestv6 = 1,
    dns_nsstatscounter_edns0in = 2,
    dns_nsstatscounter_badednsver = 3,
    dns_nsstatscounter_tsigin = 4,
    dns_nsstatscounter_sig0in = 5,
    dns_nsstatscounter_invalidsig = 6,
    dns_nsstatscounter_tcp = 7,
    dns_nsstatscounter_authrej = 8,
    dns_nsstatscounter_recursrej = 9,
    dns_nsstatscounter_xfrrej = 10,
    dns_nsstatscounter_updaterej = 11,
    dns_nsstatscounter_response = 12,
    dns_nsstatscounter_truncatedresp = 13,
    dns_nsstatscounter_edns0out = 14,
    dns_nsstatscounter_tsigout = 15,
    dns_nsstatscounter_sig0out = 16,
    dns_nsstatscounter_success = 17,
    dns_nsstatscounter_authans = 18,
    dns_nsstatscounter_nonauthans = 19,
    dns_nsstatscounter_referral = 20,
    dns_nsstatscounter_nxrrset = 21,
    dns_nsstatscounter_servfail = 22,
    dns_nsstatscounter_formerr = 23,
    dns_nsstatscounter_nxdomain = 24,
    dns_nsstatscounter_recursion = 25,
    dns_nsstatscounter_duplicate = 26,
    dns_nsstatscounter_dropped = 27,
    dns_nsstatscounter_failure = 28,
    dns_nsstatscounter_xfrdone = 29,
    dns_nsstatscounter_updatereqfwd = 30,
    dns_nsstatscounter_updaterespfwd = 31,
    dns_nsstatscounter_updatefwdfail = 32,
    dns_nsstatscounter_updatedone = 33,
    dns_nsstatscounter_updatefail = 34,
    dns_nsstatscounter_updatebadprereq = 35,
    dns_nsstatscounter_max = 36,
};
typedef enum dns_nsstatscounter dns_nsstatscounter_t;

// One row per counter, indexed by its number: the statistics file's text
// and the XML element name.
struct ns_statsdesc {
    const char *text;
    const char *xmlname;
};
inline constexpr ns_statsdesc ns_nsstats_desc[dns_nsstatscounter_max] = {
    {"IPv4 requests received", "Requestv4"},
    {"IPv6 requests received", "Requestv6"},
    {"requests with EDNS(0) received", "ReqEdns0"},
    {"requests with unsupported EDNS version received", "ReqBadEDNSVer"},
    {"requests with TSIG received", "ReqTSIG"},
    {"requests with SIG(0) received", "ReqSIG0"},
    {"requests with invalid signature", "ReqBadSIG"},
    {"TCP requests received", "ReqTCP"},
    {"auth queries rejected", "AuthQryRej"},
    {"recursive queries rejected", "RecQryRej"},
    {"transfer requests rejected", "XfrRej"},
    {"update requests rejected", "UpdateRej"},
    {"responses sent", "Response"},
    {"truncated responses sent", "TruncatedResp"},
    {"responses with EDNS(0) sent", "RespEDNS0"},
    {"responses with TSIG sent", "RespTSIG"},
    {"responses with SIG(0) sent", "RespSIG0"},
    {"queries resulted in successful answer", "QrySuccess"},
    {"queries resulted in authoritative answer", "QryAuthAns"},
    {"queries resulted in non authoritative answer", "QryNoauthAns"},
    {"queries resulted in referral answer", "QryReferral"},
    {"queries resulted in nxrrset", "QryNxrrset"},
    {"queries resulted in SERVFAIL", "QrySERVFAIL"},
    {"queries resulted in FORMERR", "QryFORMERR"},
    {"queries resulted in NXDOMAIN", "QryNXDOMAIN"},
    {"queries caused recursion", "QryRecursion"},
    {"duplicate queries received", "QryDuplicate"},
    {"queries dropped", "QryDropped"},
    {"other query failures", "QryFailure"},
    {"requested transfers completed", "XfrReqDone"},
    {"update requests forwarded", "UpdateReqFwd"},
    {"update responses forwarded", "UpdateRespFwd"},
    {"update forward failed", "UpdateFwdFail"},
    {"updates completed", "UpdateDone"},
    {"updates failed", "UpdateFail"},
    {"updates rejected due to prerequisite failure", "UpdateBadPrereq"},
};

// Counts one event in the server's name-server counters and, when given
// and non-null, in a zone's request counters. Any thread; nothing before
// the server object exists.
void ns_stats_increment(dns_nsstatscounter_t counter, omu_stats_t *zonestats = nullptr);
// The same for two events counted together (a and b, which may be the
// same counter): as two calls, with one look-up of each set.
void ns_stats_increment2(dns_nsstatscounter_t a, dns_nsstatscounter_t b,
                         omu_stats_t *zonestats = nullptr);
// Counts a received query by its type, and a request by its opcode
// (0-15), in the server's sets when it has them; any thread.
void ns_stats_rcvquery(dns_rdatatype_t type);
void ns_stats_opcode(dns_opcode_t code);
struct ns_answercounts;
// Moves again the counters a request recorded (tarnsrv/answermemo.h), for
// `times` repeats of it answered from the answer memo.
void ns__stats_replay(const ns_answercounts *counts, unsigned int times);
