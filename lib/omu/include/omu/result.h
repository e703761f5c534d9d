// Result codes of the base library, the process-wide registry that turns
// any registered result code into a text, and the result classes.
#pragma once

#include <omu/types.h>

// Declared without its members because omu_result_register takes the catalogue only by pointer, so
// code that includes this header needs no definition of it.
struct omu_msgcat;

// Class 0: the base library's results.
inline constexpr omu_result_t OMU_R_SUCCESS = 0;
// Class 0 contributes nothing to the upper 16 bits, so each code from here to 60 equals its plain
// number within the class. The constants are inline, so every source file that includes the header
// shares one definition, and constexpr, so they can serve as case labels.
inline constexpr omu_result_t OMU_R_NOMEMORY = 1;
inline constexpr omu_result_t OMU_R_TIMEDOUT = 2;
inline constexpr omu_result_t OMU_R_NOTHREADS = 3;
inline constexpr omu_result_t OMU_R_ADDRNOTAVAIL = 4;
inline constexpr omu_result_t OMU_R_ADDRINUSE = 5;
inline constexpr omu_result_t OMU_R_NOPERM = 6;
inline constexpr omu_result_t OMU_R_NOCONN = 7;
inline constexpr omu_result_t OMU_R_NETUNREACH = 8;
inline constexpr omu_result_t OMU_R_HOSTUNREACH = 9;
inline constexpr omu_result_t OMU_R_NETDOWN = 10;
inline constexpr omu_result_t OMU_R_HOSTDOWN = 11;
inline constexpr omu_result_t OMU_R_CONNREFUSED = 12;
inline constexpr omu_result_t OMU_R_NORESOURCES = 13;
inline constexpr omu_result_t OMU_R_EOF = 14;
inline constexpr omu_result_t OMU_R_BOUND = 15;
inline constexpr omu_result_t OMU_R_RELOAD = 16;
// The try operations of the reader-writer lock report this state instead of waiting, so there it
// means that the lock was not obtained and must not be unlocked.
inline constexpr omu_result_t OMU_R_LOCKBUSY = 17;
inline constexpr omu_result_t OMU_R_EXISTS = 18;
inline constexpr omu_result_t OMU_R_NOSPACE = 19;
inline constexpr omu_result_t OMU_R_CANCELED = 20;
inline constexpr omu_result_t OMU_R_NOTBOUND = 21;
inline constexpr omu_result_t OMU_R_SHUTTINGDOWN = 22;
inline constexpr omu_result_t OMU_R_NOTFOUND = 23;
inline constexpr omu_result_t OMU_R_UNEXPECTEDEND = 24;
inline constexpr omu_result_t OMU_R_FAILURE = 25;
inline constexpr omu_result_t OMU_R_IOERROR = 26;
inline constexpr omu_result_t OMU_R_NOTIMPLEMENTED = 27;
inline constexpr omu_result_t OMU_R_UNBALANCED = 28;
inline constexpr omu_result_t OMU_R_NOMORE = 29;
inline constexpr omu_result_t OMU_R_INVALIDFILE = 30;
inline constexpr omu_result_t OMU_R_BADBASE64 = 31;
inline constexpr omu_result_t OMU_R_UNEXPECTEDTOKEN = 32;
inline constexpr omu_result_t OMU_R_QUOTA = 33;
inline constexpr omu_result_t OMU_R_UNEXPECTED = 34;
inline constexpr omu_result_t OMU_R_ALREADYRUNNING = 35;
inline constexpr omu_result_t OMU_R_IGNORE = 36;
inline constexpr omu_result_t OMU_R_MASKNONCONTIG = 37;
inline constexpr omu_result_t OMU_R_FILENOTFOUND = 38;
inline constexpr omu_result_t OMU_R_FILEEXISTS = 39;
inline constexpr omu_result_t OMU_R_NOTCONNECTED = 40;
inline constexpr omu_result_t OMU_R_RANGE = 41;
inline constexpr omu_result_t OMU_R_NOENTROPY = 42;
inline constexpr omu_result_t OMU_R_MULTICAST = 43;
inline constexpr omu_result_t OMU_R_NOTFILE = 44;
inline constexpr omu_result_t OMU_R_NOTDIRECTORY = 45;
inline constexpr omu_result_t OMU_R_QUEUEFULL = 46;
inline constexpr omu_result_t OMU_R_FAMILYMISMATCH = 47;
inline constexpr omu_result_t OMU_R_FAMILYNOSUPPORT = 48;
inline constexpr omu_result_t OMU_R_BADHEX = 49;
inline constexpr omu_result_t OMU_R_TOOMANYOPENFILES = 50;
inline constexpr omu_result_t OMU_R_NOTBLOCKING = 51;
inline constexpr omu_result_t OMU_R_UNBALANCEDQUOTES = 52;
// For a socket request made with OMU_SOCKIO_IMMEDIATE this is no failure: the request has to wait,
// and its event stays in use until it completes.
inline constexpr omu_result_t OMU_R_INPROGRESS = 53;
inline constexpr omu_result_t OMU_R_CONNECTIONRESET = 54;
inline constexpr omu_result_t OMU_R_SOFTQUOTA = 55;
inline constexpr omu_result_t OMU_R_BADNUMBER = 56;
inline constexpr omu_result_t OMU_R_DISABLED = 57;
inline constexpr omu_result_t OMU_R_MAXSIZE = 58;
inline constexpr omu_result_t OMU_R_BADADDRESSFORM = 59;
inline constexpr omu_result_t OMU_R_BADBASE32 = 60;
// A count, not a result, hence the plain unsigned type. Codes run from 0 to 60 without gaps, so
// the count is the highest code plus one; a code added as 61 needs this raised to 62.
inline constexpr unsigned int OMU_R_NRESULTS = 61;

// Result classes: the upper 16 bits of a code.
#define OMU_RESULTCLASS_SHIFT 16
// The cast comes before the shift, so the shift is done in the result type rather than in the type
// of n. Class 2 gives 2 << 16 = 131072, and result 5 of that class is 131077; shifting right by 16
// gives back 2, and the low 16 bits give 5.
#define OMU_RESULTCLASS_FROMNUM(n) ((omu_result_t)(n) << OMU_RESULTCLASS_SHIFT)
#define OMU_RESULTCLASS_OMU OMU_RESULTCLASS_FROMNUM(0)
#define OMU_RESULTCLASS_DNS OMU_RESULTCLASS_FROMNUM(1)
#define OMU_RESULTCLASS_DST OMU_RESULTCLASS_FROMNUM(2)
#define OMU_RESULTCLASS_DNSRCODE OMU_RESULTCLASS_FROMNUM(3)
// Number 5 follows 3 directly, as no class 4 is defined here; this class starts at 327680.
#define OMU_RESULTCLASS_OMUCC OMU_RESULTCLASS_FROMNUM(5)
// Equals 1 << OMU_RESULTCLASS_SHIFT and must change together with it. Numbers within a class run
// from 0 to 65535; 65536 would already be the first code of the next class.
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
