// Result codes of the DNS library (class 0x10000) and the results that
// stand for DNS response codes (class 0x30000 plus the rcode), with the
// calls that register their texts and map a result to an rcode.
#pragma once

#include <dns/types.h>
#include <omu/result.h>

inline constexpr omu_result_t DNS_R_LABELTOOLONG = 0x10000;       // "label too long"
inline constexpr omu_result_t DNS_R_BADESCAPE = 0x10001;          // "bad escape"
inline constexpr omu_result_t DNS_R_BADBITSTRING = 0x10002;       // "bad bitstring"
inline constexpr omu_result_t DNS_R_BITSTRINGTOOLONG = 0x10003;   // "bitstring too long"
inline constexpr omu_result_t DNS_R_EMPTYLABEL = 0x10004;         // "empty label"
inline constexpr omu_result_t DNS_R_BADDOTTEDQUAD = 0x10005;      // "bad dotted quad"
inline constexpr omu_result_t DNS_R_INVALIDNS = 0x10006;          // "invalid NS owner name (wildcard)"
inline constexpr omu_result_t DNS_R_UNKNOWN = 0x10007;            // "unknown class/type"
inline constexpr omu_result_t DNS_R_BADLABELTYPE = 0x10008;       // "bad label type"
inline constexpr omu_result_t DNS_R_BADPOINTER = 0x10009;         // "bad compression pointer"
inline constexpr omu_result_t DNS_R_TOOMANYHOPS = 0x1000A;        // "too many hops"
inline constexpr omu_result_t DNS_R_DISALLOWED = 0x1000B;         // "disallowed (by application policy)"
inline constexpr omu_result_t DNS_R_EXTRATOKEN = 0x1000C;         // "extra input text"
inline constexpr omu_result_t DNS_R_EXTRADATA = 0x1000D;          // "extra input data"
inline constexpr omu_result_t DNS_R_TEXTTOOLONG = 0x1000E;        // "text too long"
inline constexpr omu_result_t DNS_R_NOTZONETOP = 0x1000F;         // "not at top of zone"
inline constexpr omu_result_t DNS_R_SYNTAX = 0x10010;             // "syntax error"
inline constexpr omu_result_t DNS_R_BADCKSUM = 0x10011;           // "bad checksum"
inline constexpr omu_result_t DNS_R_BADAAAA = 0x10012;            // "bad IPv6 address"
inline constexpr omu_result_t DNS_R_NOOWNER = 0x10013;            // "no owner"
inline constexpr omu_result_t DNS_R_NOTTL = 0x10014;              // "no ttl"
inline constexpr omu_result_t DNS_R_BADCLASS = 0x10015;           // "bad class"
inline constexpr omu_result_t DNS_R_NAMETOOLONG = 0x10016;        // "name too long"
inline constexpr omu_result_t DNS_R_PARTIALMATCH = 0x10017;       // "partial match"
inline constexpr omu_result_t DNS_R_NEWORIGIN = 0x10018;          // "new origin"
inline constexpr omu_result_t DNS_R_UNCHANGED = 0x10019;          // "unchanged"
inline constexpr omu_result_t DNS_R_BADTTL = 0x1001A;             // "bad ttl"
inline constexpr omu_result_t DNS_R_NOREDATA = 0x1001B;           // "more data needed/to be rendered"
inline constexpr omu_result_t DNS_R_CONTINUE = 0x1001C;           // "continue"
inline constexpr omu_result_t DNS_R_DELEGATION = 0x1001D;         // "delegation"
inline constexpr omu_result_t DNS_R_GLUE = 0x1001E;               // "glue"
inline constexpr omu_result_t DNS_R_DNAME = 0x1001F;              // "dname"
inline constexpr omu_result_t DNS_R_CNAME = 0x10020;              // "cname"
inline constexpr omu_result_t DNS_R_BADDB = 0x10021;              // "bad database"
inline constexpr omu_result_t DNS_R_ZONECUT = 0x10022;            // "zonecut"
inline constexpr omu_result_t DNS_R_BADZONE = 0x10023;            // "bad zone"
inline constexpr omu_result_t DNS_R_MOREDATA = 0x10024;           // "more data"
inline constexpr omu_result_t DNS_R_UPTODATE = 0x10025;           // "up to date"
inline constexpr omu_result_t DNS_R_TSIGVERIFYFAILURE = 0x10026;  // "tsig verify failure"
inline constexpr omu_result_t DNS_R_TSIGERRORSET = 0x10027;       // "tsig indicates error"
inline constexpr omu_result_t DNS_R_SIGINVALID = 0x10028;         // "RRSIG failed to verify"
inline constexpr omu_result_t DNS_R_SIGEXPIRED = 0x10029;         // "RRSIG has expired"
inline constexpr omu_result_t DNS_R_SIGFUTURE = 0x1002A;          // "RRSIG validity period has not begun"
inline constexpr omu_result_t DNS_R_KEYUNAUTHORIZED = 0x1002B;    // "key is unauthorized to sign data"
inline constexpr omu_result_t DNS_R_INVALIDTIME = 0x1002C;        // "invalid time"
inline constexpr omu_result_t DNS_R_EXPECTEDTSIG = 0x1002D;       // "expected a TSIG or SIG(0)"
inline constexpr omu_result_t DNS_R_UNEXPECTEDTSIG = 0x1002E;     // "did not expect a TSIG or SIG(0)"
inline constexpr omu_result_t DNS_R_INVALIDTKEY = 0x1002F;        // "TKEY is unacceptable"
inline constexpr omu_result_t DNS_R_HINT = 0x10030;               // "hint"
inline constexpr omu_result_t DNS_R_DROP = 0x10031;               // "drop"
inline constexpr omu_result_t DNS_R_NOTLOADED = 0x10032;          // "zone not loaded"
inline constexpr omu_result_t DNS_R_NCACHENXDOMAIN = 0x10033;     // "ncache nxdomain"
inline constexpr omu_result_t DNS_R_NCACHENXRRSET = 0x10034;      // "ncache nxrrset"
inline constexpr omu_result_t DNS_R_WAIT = 0x10035;               // "wait"
inline constexpr omu_result_t DNS_R_NOTVERIFIEDYET = 0x10036;     // "not verified yet"
inline constexpr omu_result_t DNS_R_NOIDENTITY = 0x10037;         // "no identity"
inline constexpr omu_result_t DNS_R_NOJOURNAL = 0x10038;          // "no journal"
inline constexpr omu_result_t DNS_R_ALIAS = 0x10039;              // "alias"
inline constexpr omu_result_t DNS_R_USETCP = 0x1003A;             // "use TCP"
inline constexpr omu_result_t DNS_R_NOVALIDSIG = 0x1003B;         // "no valid RRSIG"
inline constexpr omu_result_t DNS_R_NOVALIDNSEC = 0x1003C;        // "no valid NSEC"
inline constexpr omu_result_t DNS_R_NOTINSECURE = 0x1003D;        // "insecurity proof failed"
inline constexpr omu_result_t DNS_R_UNKNOWNSERVICE = 0x1003E;     // "unknown service"
inline constexpr omu_result_t DNS_R_RECOVERABLE = 0x1003F;        // "recoverable error occurred"
inline constexpr omu_result_t DNS_R_UNKNOWNOPT = 0x10040;         // "unknown opt attribute record"
inline constexpr omu_result_t DNS_R_UNEXPECTEDID = 0x10041;       // "unexpected message id"
inline constexpr omu_result_t DNS_R_SEENINCLUDE = 0x10042;        // "seen include file"
inline constexpr omu_result_t DNS_R_NOTEXACT = 0x10043;           // "not exact"
inline constexpr omu_result_t DNS_R_BLACKHOLED = 0x10044;         // "address blackholed"
inline constexpr omu_result_t DNS_R_BADALG = 0x10045;             // "bad algorithm"
inline constexpr omu_result_t DNS_R_METATYPE = 0x10046;           // "invalid use of a meta type"
inline constexpr omu_result_t DNS_R_CNAMEANDOTHER = 0x10047;      // "CNAME and other data"
inline constexpr omu_result_t DNS_R_SINGLETON = 0x10048;          // "multiple RRs of singleton type"
inline constexpr omu_result_t DNS_R_HINTNXRRSET = 0x10049;        // "hint nxrrset"
inline constexpr omu_result_t DNS_R_NOMASTERFILE = 0x1004A;       // "no master file configured"
inline constexpr omu_result_t DNS_R_UNKNOWNPROTO = 0x1004B;       // "unknown protocol"
inline constexpr omu_result_t DNS_R_CLOCKSKEW = 0x1004C;          // "clocks are unsynchronized"
inline constexpr omu_result_t DNS_R_BADIXFR = 0x1004D;            // "IXFR failed"
inline constexpr omu_result_t DNS_R_NOTAUTHORITATIVE = 0x1004E;   // "not authoritative"
inline constexpr omu_result_t DNS_R_NOVALIDKEY = 0x1004F;         // "no valid KEY"
inline constexpr omu_result_t DNS_R_OBSOLETE = 0x10050;           // "obsolete"
inline constexpr omu_result_t DNS_R_FROZEN = 0x10051;             // "already frozen"
inline constexpr omu_result_t DNS_R_UNKNOWNFLAG = 0x10052;        // "unknown flag"
inline constexpr omu_result_t DNS_R_EXPECTEDRESPONSE = 0x10053;   // "expected a response"
inline constexpr omu_result_t DNS_R_NOVALIDDS = 0x10054;          // "no valid DS"
inline constexpr omu_result_t DNS_R_NSISADDRESS = 0x10055;        // "NS is an address"
inline constexpr omu_result_t DNS_R_REMOTEFORMERR = 0x10056;      // "received FORMERR"
inline constexpr omu_result_t DNS_R_TRUNCATEDTCP = 0x10057;       // "truncated TCP response"
inline constexpr omu_result_t DNS_R_LAME = 0x10058;               // "lame server detected"
inline constexpr omu_result_t DNS_R_UNEXPECTEDRCODE = 0x10059;    // "unexpected RCODE"
inline constexpr omu_result_t DNS_R_UNEXPECTEDOPCODE = 0x1005A;   // "unexpected OPCODE"
inline constexpr omu_result_t DNS_R_CHASEDSSERVERS = 0x1005B;     // "chase DS servers"
inline constexpr omu_result_t DNS_R_EMPTYNAME = 0x1005C;          // "empty name"
inline constexpr omu_result_t DNS_R_EMPTYWILD = 0x1005D;          // "empty wild"
inline constexpr omu_result_t DNS_R_BADBITMAP = 0x1005E;          // "bad bitmap"
inline constexpr omu_result_t DNS_R_FROMWILDCARD = 0x1005F;       // "from wildcard"
inline constexpr omu_result_t DNS_R_BADOWNERNAME = 0x10060;       // "bad owner name (check-names)"
inline constexpr omu_result_t DNS_R_BADNAME = 0x10061;            // "bad name (check-names)"
inline constexpr omu_result_t DNS_R_DYNAMIC = 0x10062;            // "dynamic zone"
inline constexpr omu_result_t DNS_R_UNKNOWNCOMMAND = 0x10063;     // "unknown command"
inline constexpr omu_result_t DNS_R_MUSTBESECURE = 0x10064;       // "must-be-secure"
inline constexpr omu_result_t DNS_R_COVERINGNSEC = 0x10065;       // "covering NSEC record returned"
inline constexpr omu_result_t DNS_R_MXISADDRESS = 0x10066;        // "MX is an address"
inline constexpr omu_result_t DNS_R_DUPLICATE = 0x10067;          // "duplicate query"
inline constexpr omu_result_t DNS_R_INVALIDNSEC3 = 0x10068;       // "invalid NSEC3 owner name (wildcard)"
inline constexpr omu_result_t DNS_R_NOTMASTER = 0x10069;          // "not master"
inline constexpr omu_result_t DNS_R_BROKENCHAIN = 0x1006A;        // "broken trust chain"
inline constexpr unsigned int DNS_R_NRESULTS = 107;

// Response codes as results: 0x30000 + rcode.
inline constexpr omu_result_t DNS_R_NOERROR = 0x30000;
inline constexpr omu_result_t DNS_R_FORMERR = 0x30001;
inline constexpr omu_result_t DNS_R_SERVFAIL = 0x30002;
inline constexpr omu_result_t DNS_R_NXDOMAIN = 0x30003;
inline constexpr omu_result_t DNS_R_NOTIMP = 0x30004;
inline constexpr omu_result_t DNS_R_REFUSED = 0x30005;
inline constexpr omu_result_t DNS_R_YXDOMAIN = 0x30006;
inline constexpr omu_result_t DNS_R_YXRRSET = 0x30007;
inline constexpr omu_result_t DNS_R_NXRRSET = 0x30008;
inline constexpr omu_result_t DNS_R_NOTAUTH = 0x30009;
inline constexpr omu_result_t DNS_R_NOTZONE = 0x3000A;
inline constexpr omu_result_t DNS_R_BADVERS = 0x30010;
inline constexpr unsigned int DNS_R_NRCODERESULTS = 17;

// Registers the texts of both classes once per process (safe to race).
void dns_result_register(void);

// The text of any registered result, registering the DNS texts first.
const char *dns_result_totext(omu_result_t result);

// The response code a server answers with for `result`: the rcode of a
// response-code result, NOERROR for success, FORMERR for the wire- and
// text-format faults, REFUSED, NOTAUTH, else SERVFAIL.
dns_rcode_t dns_result_torcode(omu_result_t result);
