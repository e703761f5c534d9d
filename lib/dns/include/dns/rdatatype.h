// Record types: the named type numbers, their mnemonics in both
// directions ("A", "NSEC3PARAM", the generic "TYPE65280") and the
// attributes the rest of the system asks about a type.
#pragma once

#include <dns/types.h>
#include <omu/buffer.h>
#include <omu/region.h>
#include <omu/types.h>

// The named type numbers. The mnemonic is the name in upper case with "_"
// written "-" (dns_rdatatype_nsap_ptr is NSAP-PTR).
enum : dns_rdatatype_t {
    dns_rdatatype_none = 0,
    dns_rdatatype_a = 1,
    dns_rdatatype_ns = 2,
    dns_rdatatype_md = 3,
    dns_rdatatype_mf = 4,
    dns_rdatatype_cname = 5,
    dns_rdatatype_soa = 6,
    dns_rdatatype_mb = 7,
    dns_rdatatype_mg = 8,
    dns_rdatatype_mr = 9,
    dns_rdatatype_null = 10,
    dns_rdatatype_wks = 11,
    dns_rdatatype_ptr = 12,
    dns_rdatatype_hinfo = 13,
    dns_rdatatype_minfo = 14,
    dns_rdatatype_mx = 15,
    dns_rdatatype_txt = 16,
    dns_rdatatype_rp = 17,
    dns_rdatatype_afsdb = 18,
    dns_rdatatype_x25 = 19,
    dns_rdatatype_isdn = 20,
    dns_rdatatype_rt = 21,
    dns_rdatatype_nsap = 22,
    dns_rdatatype_nsap_ptr = 23,
    dns_rdatatype_sig = 24,
    dns_rdatatype_key = 25,
    dns_rdatatype_px = 26,
    dns_rdatatype_gpos = 27,
    dns_rdatatype_aaaa = 28,
    dns_rdatatype_loc = 29,
    dns_rdatatype_nxt = 30,
    dns_rdatatype_eid = 31,
    dns_rdatatype_nimloc = 32,
    dns_rdatatype_srv = 33,
    dns_rdatatype_atma = 34,
    dns_rdatatype_naptr = 35,
    dns_rdatatype_kx = 36,
    dns_rdatatype_cert = 37,
    dns_rdatatype_a6 = 38,
    dns_rdatatype_dname = 39,
    dns_rdatatype_opt = 41,
    dns_rdatatype_apl = 42,
    dns_rdatatype_ds = 43,
    dns_rdatatype_sshfp = 44,
    dns_rdatatype_ipseckey = 45,
    dns_rdatatype_rrsig = 46,
    dns_rdatatype_nsec = 47,
    dns_rdatatype_dnskey = 48,
    dns_rdatatype_dhcid = 49,
    dns_rdatatype_nsec3 = 50,
    dns_rdatatype_nsec3param = 51,
    dns_rdatatype_hip = 55,
    dns_rdatatype_spf = 99,
    dns_rdatatype_uinfo = 100,
    dns_rdatatype_uid = 101,
    dns_rdatatype_gid = 102,
    dns_rdatatype_unspec = 103,
    dns_rdatatype_tkey = 249,
    dns_rdatatype_tsig = 250,
    dns_rdatatype_ixfr = 251,
    dns_rdatatype_axfr = 252,
    dns_rdatatype_mailb = 253,
    dns_rdatatype_maila = 254,
    dns_rdatatype_any = 255,
    dns_rdatatype_dlv = 32769,
    dns_rdatatype_keydata = 65533,
};

// Attribute bits of dns_rdatatype_attributes.
#define DNS_TYPEATTR_SINGLETON 0x0001U     // at most one record of the type at a name
#define DNS_TYPEATTR_EXCLUSIVE 0x0002U     // no other data beside it at a name
#define DNS_TYPEATTR_META 0x0004U          // a query or transaction device, not data
#define DNS_TYPEATTR_DNSSEC 0x0008U        // a DNSSEC type
#define DNS_TYPEATTR_ZONECUTAUTH 0x0010U   // authoritative at a zone cut
#define DNS_TYPEATTR_RESERVED 0x0020U      // mnemonic written but refused on input
#define DNS_TYPEATTR_UNKNOWN 0x0040U       // no assigned meaning in this system
#define DNS_TYPEATTR_QUESTIONONLY 0x0080U  // valid only in a question
#define DNS_TYPEATTR_NOTQUESTION 0x0100U   // never valid in a question
#define DNS_TYPEATTR_ATPARENT 0x0200U      // lives at the parent side of a zone cut

// Reads a mnemonic (any letter case) or the generic form "TYPE<n>" (n at
// most 65535, one to five characters) into *typep. Results: success;
// DNS_R_UNKNOWN for anything else; OMU_R_NOTIMPLEMENTED for a reserved
// mnemonic (EID, NIMLOC, ATMA, UINFO, UID, GID, RESERVED0), whose number
// is still accepted in the generic form. Nothing is stored on failure.
[[nodiscard]] omu_result_t dns_rdatatype_fromtext(dns_rdatatype_t *typep, omu_textregion_t *source);

// Appends the mnemonic, or "TYPE<n>", without a NUL. Results: success,
// OMU_R_NOSPACE (nothing appended).
[[nodiscard]] omu_result_t dns_rdatatype_totext(dns_rdatatype_t type, omu_buffer_t *target);

// Writes the text of the type into `array` (size at least 1),
// NUL-terminated; "<unknown>" cut to fit when it does not fit.
void dns_rdatatype_format(dns_rdatatype_t rdtype, char *array, unsigned int size);

// The DNS_TYPEATTR_* bits of the type.
unsigned int dns_rdatatype_attributes(dns_rdatatype_t type);

// Tests of the attribute bits.
omu_boolean_t dns_rdatatype_ismeta(dns_rdatatype_t type);         // META
omu_boolean_t dns_rdatatype_issingleton(dns_rdatatype_t type);    // SINGLETON
omu_boolean_t dns_rdatatype_notquestion(dns_rdatatype_t type);    // NOTQUESTION
omu_boolean_t dns_rdatatype_questiononly(dns_rdatatype_t type);   // QUESTIONONLY
omu_boolean_t dns_rdatatype_atparent(dns_rdatatype_t type);       // ATPARENT
omu_boolean_t dns_rdatatype_isdnssec(dns_rdatatype_t type);       // DNSSEC
omu_boolean_t dns_rdatatype_iszonecutauth(dns_rdatatype_t type);  // ZONECUTAUTH or DNSSEC
omu_boolean_t dns_rdatatype_isknown(dns_rdatatype_t type);        // UNKNOWN clear

// True for the meta classes: 0, NONE (254) and ANY (255).
omu_boolean_t dns_rdataclass_ismeta(dns_rdataclass_t rdclass);

// Room for any type text with its NUL ("NSEC3PARAM", "TYPE65535").
#define DNS_RDATATYPE_FORMATSIZE sizeof("NSEC3PARAM")
