// Result codes of the key layer (class 0x20000) and the calls that register
// their texts once per process.
#pragma once

#include <omu/result.h>
#include <omu/types.h>

enum : omu_result_t {
    DST_R_UNSUPPORTEDALG = 0x20000,     // "algorithm is unsupported"
    DST_R_OPENSSLFAILURE = 0x20001,     // "openssl failure"
    DST_R_NOCRYPTO = 0x20002,           // "built with no crypto support"
    DST_R_NULLKEY = 0x20003,            // "illegal operation for a null key"
    DST_R_INVALIDPUBLICKEY = 0x20004,   // "public key is invalid"
    DST_R_INVALIDPRIVATEKEY = 0x20005,  // "private key is invalid"
    // 0x20006 is unused ("UNUSED6")
    DST_R_WRITEERROR = 0x20007,    // "error occurred writing key to disk"
    DST_R_INVALIDPARAM = 0x20008,  // "invalid algorithm specific parameter"
    // 0x20009 and 0x2000a are unused ("UNUSED9", "UNUSED10")
    DST_R_SIGNFAILURE = 0x2000b,  // "sign failure"
    // 0x2000c and 0x2000d are unused ("UNUSED12", "UNUSED13")
    DST_R_VERIFYFAILURE = 0x2000e,           // "verify failure"
    DST_R_NOTPUBLICKEY = 0x2000f,            // "not a public key"
    DST_R_NOTPRIVATEKEY = 0x20010,           // "not a private key"
    DST_R_KEYCANNOTCOMPUTESECRET = 0x20011,  // "not a key that can compute a secret"
    DST_R_COMPUTESECRETFAILURE = 0x20012,    // "failure computing a shared secret"
    DST_R_NORANDOMNESS = 0x20013,            // "no randomness available"
    DST_R_BADKEYTYPE = 0x20014,              // "bad key type"
    DST_R_NOENGINE = 0x20015,                // "no engine"
};

// Number of codes in the class, 0x20000 to 0x20015.
inline constexpr unsigned int DST_R_NRESULTS = 22;

// Registers the texts of the class once per process (with the key layer's
// message catalogue, set 2); later calls do nothing. A failed registration
// is reported through the unexpected-error hook and the texts stay
// unavailable.
void dst_result_register(void);

// Registers the texts if that has not happened yet, then returns the text
// of any registered result code (of every class).
const char *dst_result_totext(omu_result_t result);
