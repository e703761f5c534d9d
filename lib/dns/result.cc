// The texts of the DNS library's results and of the response-code results,
// registered once per process, and the mapping from a result to the
// response code a server answers with.
#include <dns/lib.h>
#include <dns/result.h>
#include <omu/error.h>
#include <omu/thread.h>
#include <omu/util.h>

namespace {

// Registers the texts of two result classes, the library's own and the response codes, with the
// base runtime, and turns results into response codes. dns_result_register() sets up the message
// catalogue and then runs initialize() through a once control, so the two tables are handed over a
// single time per process. dns_result_totext() goes through that registration itself and can
// therefore be the first call made. dns_result_torcode() works from the numeric value alone and
// needs no registration.
const char *text[DNS_R_NRESULTS] = {
    "label too long",
    "bad escape",
    "bad bitstring",
    "bitstring too long",
    "empty label",
    "bad dotted quad",
    "invalid NS owner name (wildcard)",
    "unknown class/type",
    "bad label type",
    "bad compression pointer",
    "too many hops",
    "disallowed (by application policy)",
    "extra input text",
    "extra input data",
    "text too long",
    "not at top of zone",
    "syntax error",
    "bad checksum",
    "bad IPv6 address",
    "no owner",
    "no ttl",
    "bad class",
    "name too long",
    "partial match",
    "new origin",
    "unchanged",
    "bad ttl",
    "more data needed/to be rendered",
    "continue",
    "delegation",
    "glue",
    "dname",
    "cname",
    "bad database",
    "zonecut",
    "bad zone",
    "more data",
    "up to date",
    "tsig verify failure",
    "tsig indicates error",
    "RRSIG failed to verify",
    "RRSIG has expired",
    "RRSIG validity period has not begun",
    "key is unauthorized to sign data",
    "invalid time",
    "expected a TSIG or SIG(0)",
    "did not expect a TSIG or SIG(0)",
    "TKEY is unacceptable",
    "hint",
    "drop",
    "zone not loaded",
    "ncache nxdomain",
    "ncache nxrrset",
    "wait",
    "not verified yet",
    "no identity",
    "no journal",
    "alias",
    "use TCP",
    "no valid RRSIG",
    "no valid NSEC",
    "insecurity proof failed",
    "unknown service",
    "recoverable error occurred",
    "unknown opt attribute record",
    "unexpected message id",
    "seen include file",
    "not exact",
    "address blackholed",
    "bad algorithm",
    "invalid use of a meta type",
    "CNAME and other data",
    "multiple RRs of singleton type",
    "hint nxrrset",
    "no master file configured",
    "unknown protocol",
    "clocks are unsynchronized",
    "IXFR failed",
    "not authoritative",
    "no valid KEY",
    "obsolete",
    "already frozen",
    "unknown flag",
    "expected a response",
    "no valid DS",
    "NS is an address",
    "received FORMERR",
    "truncated TCP response",
    "lame server detected",
    "unexpected RCODE",
    "unexpected OPCODE",
    "chase DS servers",
    "empty name",
    "empty wild",
    "bad bitmap",
    "from wildcard",
    "bad owner name (check-names)",
    "bad name (check-names)",
    "dynamic zone",
    "unknown command",
    "must-be-secure",
    "covering NSEC record returned",
    "MX is an address",
    "duplicate query",
    "invalid NSEC3 owner name (wildcard)",
    "not master",
    "broken trust chain",
};
static_assert(sizeof(text) / sizeof(text[0]) == DNS_R_NRESULTS);

// The position in this table is the response code itself: REFUSED stands at 5 and NOTAUTH at 9,
// the numbers dns_result_torcode() returns for them. The placeholders for 11 to 15 keep BADVERS at
// 16.
const char *rcode_text[DNS_R_NRCODERESULTS] = {
    "NOERROR",    "FORMERR",    "SERVFAIL",   "NXDOMAIN",   "NOTIMP",  "REFUSED",
    "YXDOMAIN",   "YXRRSET",    "NXRRSET",    "NOTAUTH",    "NOTZONE", "<rcode 11>",
    "<rcode 12>", "<rcode 13>", "<rcode 14>", "<rcode 15>", "BADVERS",
};

omu_once_t once = OMU_ONCE_INIT;

// Catalogue sets of the two classes' texts.
constexpr int MSGSET_RESULT = 2;
constexpr int MSGSET_RCODE = 3;

// Has no return value, so a failed registration is reported here and does not reach the
// RUNTIME_CHECK in dns_result_register(), which sees only the outcome of omu_once_do().
void initialize() {
    omu_result_t result =
        omu_result_register(OMU_RESULTCLASS_DNS, DNS_R_NRESULTS, text, dns_msgcat, MSGSET_RESULT);
    // Skipped when the first class failed, so that result still holds the first error when it is
    // reported below.
    if (result == OMU_R_SUCCESS)
        result = omu_result_register(OMU_RESULTCLASS_DNSRCODE, DNS_R_NRCODERESULTS, rcode_text,
                                     dns_msgcat, MSGSET_RCODE);
    if (result != OMU_R_SUCCESS) UNEXPECTED_ERROR("omu_result_register() failed: %u", result);
}

}  // namespace

void dns_result_register(void) {
    // Must come before the once call, because initialize() passes dns_msgcat to both
    // registrations.
    dns_lib_initmsgcat();
    RUNTIME_CHECK(omu_once_do(&once, initialize) == OMU_R_SUCCESS);
}

const char *dns_result_totext(omu_result_t result) {
    dns_result_register();
    return omu_result_totext(result);
}

dns_rcode_t dns_result_torcode(omu_result_t result) {
    // The class sits above the shift, so comparing the shifted values ignores the code below it. A
    // result of the response-code class with 5 in its low bits comes back as 5 without entering
    // the switch. The mask keeps 12 bits, the full width of an extended DNS response code.
    if ((result >> OMU_RESULTCLASS_SHIFT) == (OMU_RESULTCLASS_DNSRCODE >> OMU_RESULTCLASS_SHIFT))
        return static_cast<dns_rcode_t>(result & 0xFFF);
    switch (result) {
        case OMU_R_SUCCESS:
            return 0;
        // A result added to this group is answered with FORMERR; one left out of every group falls
        // through to SERVFAIL.
        case OMU_R_NOSPACE:
        case OMU_R_UNEXPECTEDEND:
        case OMU_R_BADBASE64:
        case OMU_R_RANGE:
        case DNS_R_LABELTOOLONG:
        case DNS_R_UNKNOWN:
        case DNS_R_BADLABELTYPE:
        case DNS_R_BADPOINTER:
        case DNS_R_TOOMANYHOPS:
        case DNS_R_EXTRADATA:
        case DNS_R_TEXTTOOLONG:
        case DNS_R_SYNTAX:
        case DNS_R_BADCKSUM:
        case DNS_R_BADAAAA:
        case DNS_R_BADCLASS:
        case DNS_R_BADTTL:
        case DNS_R_NOREDATA:
        case DNS_R_BADZONE:
        case DNS_R_TSIGERRORSET:
            return 1;  // FORMERR
        case DNS_R_DISALLOWED:
            return 5;  // REFUSED
        case DNS_R_TSIGVERIFYFAILURE:
        case DNS_R_CLOCKSKEW:
            return 9;  // NOTAUTH
        // Takes every result not named above, for example OMU_R_NOMEMORY.
        default:
            return 2;  // SERVFAIL
    }
}
