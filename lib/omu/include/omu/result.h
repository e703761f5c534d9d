// Result codes of the base library, the process-wide registry that turns
// any registered result code into a text, and the result classes.
#pragma once

#include <omu/types.h>

struct omu_msgcat;

// Class 0: the base library's results.
enum : omu_result_t {
    OMU_R_SUCCESS = 0,
    OMU_R_NOMEMORY = 1,
    OMU_R_TIMEDOUT = 2,
    OMU_R_NOTHREADS = 3,
    OMU_R_ADDRNOTAVAIL = 4,
    OMU_R_ADDRINUSE = 5,
    OMU_R_NOPERM = 6,
    OMU_R_NOCONN = 7,
    OMU_R_NETUNREACH = 8,
    OMU_R_HOSTUNREACH = 9,
    OMU_R_NETDOWN = 10,
    OMU_R_HOSTDOWN = 11,
    OMU_R_CONNREFUSED = 12,
    OMU_R_NORESOURCES = 13,
    OMU_R_EOF = 14,
    OMU_R_BOUND = 15,
    OMU_R_RELOAD = 16,
    OMU_R_LOCKBUSY = 17,
    OMU_R_EXISTS = 18,
    OMU_R_NOSPACE = 19,
    OMU_R_CANCELED = 20,
    OMU_R_NOTBOUND = 21,
    OMU_R_SHUTTINGDOWN = 22,
    OMU_R_NOTFOUND = 23,
    OMU_R_UNEXPECTEDEND = 24,
    OMU_R_FAILURE = 25,
    OMU_R_IOERROR = 26,
    OMU_R_NOTIMPLEMENTED = 27,
    OMU_R_UNBALANCED = 28,
    OMU_R_NOMORE = 29,
    OMU_R_INVALIDFILE = 30,
    OMU_R_BADBASE64 = 31,
    OMU_R_UNEXPECTEDTOKEN = 32,
    OMU_R_QUOTA = 33,
    OMU_R_UNEXPECTED = 34,
    OMU_R_ALREADYRUNNING = 35,
    OMU_R_IGNORE = 36,
    OMU_R_MASKNONCONTIG = 37,
    OMU_R_FILENOTFOUND = 38,
    OMU_R_FILEEXISTS = 39,
    OMU_R_NOTCONNECTED = 40,
    OMU_R_RANGE = 41,
    OMU_R_NOENTROPY = 42,
    OMU_R_MULTICAST = 43,
    OMU_R_NOTFILE = 44,
    OMU_R_NOTDIRECTORY = 45,
    OMU_R_QUEUEFULL = 46,
    OMU_R_FAMILYMISMATCH = 47,
    OMU_R_FAMILYNOSUPPORT = 48,
    OMU_R_BADHEX = 49,
    OMU_R_TOOMANYOPENFILES = 50,
    OMU_R_NOTBLOCKING = 51,
    OMU_R_UNBALANCEDQUOTES = 52,
    OMU_R_INPROGRESS = 53,
    OMU_R_CONNECTIONRESET = 54,
    OMU_R_SOFTQUOTA = 55,
    OMU_R_BADNUMBER = 56,
    OMU_R_DISABLED = 57,
    OMU_R_MAXSIZE = 58,
    OMU_R_BADADDRESSFORM = 59,
    OMU_R_BADBASE32 = 60,
};
inline constexpr unsigned int OMU_R_NRESULTS = 61;

// Result classes: the upper 16 bits of a code.
#define OMU_RESULTCLASS_SHIFT 16
#define OMU_RESULTCLASS_FROMNUM(n) ((omu_result_t)(n) << OMU_RESULTCLASS_SHIFT)
#define OMU_RESULTCLASS_OMU OMU_RESULTCLASS_FROMNUM(0)
#define OMU_RESULTCLASS_DNS OMU_RESULTCLASS_FROMNUM(1)
#define OMU_RESULTCLASS_DST OMU_RESULTCLASS_FROMNUM(2)
#define OMU_RESULTCLASS_DNSRCODE OMU_RESULTCLASS_FROMNUM(3)
#define OMU_RESULTCLASS_OMUCC OMU_RESULTCLASS_FROMNUM(5)
#define OMU_RESULTCLASS_SIZE 65536

// The text of a result code; never null. Unregistered codes give
// "(result code text not available)".
const char *omu_result_totext(omu_result_t result);

// Registers `nresults` texts for the class starting at `base` (a multiple
// of 65536). `text` is kept, not copied. Returns OMU_R_SUCCESS or
// OMU_R_NOMEMORY. The earliest registration of an overlapping range wins.
[[nodiscard]] omu_result_t omu_result_register(unsigned int base, unsigned int nresults,
                                               const char **text, struct omu_msgcat *msgcat,
                                               int set);
