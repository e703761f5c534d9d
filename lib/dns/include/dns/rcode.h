// Mnemonics of the DNS's small numeric codes: response codes, TSIG error
// codes, certificate types, DNSSEC algorithms, key protocols, digest types,
// key flag words and record classes, read from and written to master-file
// text. Readers take a mnemonic in any case or a decimal number within the
// code's range; writers print the mnemonic or, lacking one, the number.
#pragma once

#include <dns/types.h>
#include <omu/buffer.h>
#include <omu/region.h>
#include <omu/result.h>

// Every reader below returns "success" (value stored), "unknown class/type"
// (neither a known mnemonic nor a number), or "out of range" (a number above
// the code's largest value, or above 32 bits); nothing is stored on failure.
// Every writer appends to target and returns "success" or "ran out of space"
// (nothing appended).

// Response codes (NOERROR ... NOTZONE, BADVERS); numbers up to 65535.
[[nodiscard]] omu_result_t dns_rcode_fromtext(dns_rcode_t *rcodep, omu_textregion_t *source);
[[nodiscard]] omu_result_t dns_rcode_totext(dns_rcode_t rcode, omu_buffer_t *target);

// TSIG and TKEY error codes (the rcodes, then BADSIG 16 ... BADTRUNC 22);
// numbers up to 65535.
[[nodiscard]] omu_result_t dns_tsigrcode_fromtext(dns_rcode_t *rcodep, omu_textregion_t *source);
[[nodiscard]] omu_result_t dns_tsigrcode_totext(dns_rcode_t rcode, omu_buffer_t *target);

// CERT certificate types (PKIX 1 ... OID 254); numbers up to 65535.
[[nodiscard]] omu_result_t dns_cert_fromtext(dns_cert_t *certp, omu_textregion_t *source);
[[nodiscard]] omu_result_t dns_cert_totext(dns_cert_t cert, omu_buffer_t *target);

// DNSSEC algorithms (RSAMD5 1, also read as RSA, ... PRIVATEOID 254);
// numbers up to 255.
[[nodiscard]] omu_result_t dns_secalg_fromtext(dns_secalg_t *secalgp, omu_textregion_t *source);
[[nodiscard]] omu_result_t dns_secalg_totext(dns_secalg_t secalg, omu_buffer_t *target);
// Writes the algorithm's text into cp (size > 0 bytes), always terminated;
// the empty string when it does not fit.
void dns_secalg_format(dns_secalg_t alg, char *cp, unsigned int size);
// Room for any algorithm text with its NUL.
#define DNS_SECALG_FORMATSIZE 20

// KEY protocols (NONE 0 ... ALL 255); numbers up to 255.
[[nodiscard]] omu_result_t dns_secproto_fromtext(dns_secproto_t *secprotop,
                                                 omu_textregion_t *source);
[[nodiscard]] omu_result_t dns_secproto_totext(dns_secproto_t secproto, omu_buffer_t *target);

// Digest types (SHA-1 1); numbers up to 255. There is no writer.
[[nodiscard]] omu_result_t dns_hashalg_fromtext(unsigned char *hashalg, omu_textregion_t *source);

// Key flags: a number up to 65535 (decimal, else hexadecimal), or flag names
// (NOCONF, ZONE, KSK, ...; any unambiguous-first abbreviation) joined by
// "|" and ORed together. Results: "success", "unknown flag" (a name not in
// the table, or an empty name between, before or instead of names),
// "out of range".
[[nodiscard]] omu_result_t dns_keyflags_fromtext(dns_keyflags_t *flagsp, omu_textregion_t *source);

// Record classes: RESERVED0 0, IN 1, CH 3 (also read as CHAOS), HS 4 (also
// HESIOD), NONE 254, ANY 255, and CLASSnnn for any value up to 65535.
// Results: "success", "unknown class/type".
[[nodiscard]] omu_result_t dns_rdataclass_fromtext(dns_rdataclass_t *classp,
                                                   omu_textregion_t *source);
// Results: "success", "ran out of space".
[[nodiscard]] omu_result_t dns_rdataclass_totext(dns_rdataclass_t rdclass, omu_buffer_t *target);
// Writes the class text and its NUL into array (size >= 1); when that does
// not fit, "<unknown>" cut to size - 1 characters and terminated.
void dns_rdataclass_format(dns_rdataclass_t rdclass, char *array, unsigned int size);
// Room for any class text with its NUL ("CLASS65535").
#define DNS_RDATACLASS_FORMATSIZE sizeof("CLASS65535")
