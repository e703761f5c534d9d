// The text form of a message, written for people: the comment header with
// opcode, status, id, flags and counts, the EDNS line and its options, the
// four sections, and the TSIG and SIG(0) pseudo-sections. Records are
// written by the master-file text writer in the caller's style.
#pragma once

#include <dns/masterdump.h>
#include <dns/message.h>
#include <dns/types.h>
#include <omu/buffer.h>
#include <omu/result.h>

// Text flag bits.
typedef unsigned int dns_messagetextflag_t;
#define DNS_MSGTEXT_NOCOMMENTS 0x0001U  // no section headings, no blank separator lines
#define DNS_MSGTEXT_NOHEADERS 0x0002U   // no header lines, no blank separator lines

// Pseudo-sections.
typedef int dns_pseudosection_t;
#define DNS_PSEUDOSECTION_ANY (-1)
#define DNS_PSEUDOSECTION_OPT 0
#define DNS_PSEUDOSECTION_TSIG 1
#define DNS_PSEUDOSECTION_SIG0 2
#define DNS_PSEUDOSECTION_MAX 3

// Each piece of text is appended only when the target's free space exceeds
// its length by at least one byte; otherwise the call stops with
// OMU_R_NOSPACE, leaving what it had appended (render again from scratch
// into a larger buffer).

// The whole message: header lines, the OPT pseudo-section, the four
// sections, the TSIG and SIG(0) pseudo-sections. Results: success,
// OMU_R_NOSPACE, the record writers' failures.
[[nodiscard]] omu_result_t dns_message_totext(dns_message_t *msg, const dns_master_style_t *style,
                                              dns_messagetextflag_t flags, omu_buffer_t *target);

// One section (0-3); an empty section writes nothing. Results as above.
[[nodiscard]] omu_result_t dns_message_sectiontotext(dns_message_t *msg, dns_section_t section,
                                                     const dns_master_style_t *style,
                                                     dns_messagetextflag_t flags,
                                                     omu_buffer_t *target);

// One pseudo-section (DNS_PSEUDOSECTION_OPT, _TSIG or _SIG0); a missing
// record writes nothing. Results as above, OMU_R_UNEXPECTED for any other
// number.
[[nodiscard]] omu_result_t dns_message_pseudosectiontotext(dns_message_t *msg,
                                                           dns_pseudosection_t section,
                                                           const dns_master_style_t *style,
                                                           dns_messagetextflag_t flags,
                                                           omu_buffer_t *target);

// Appends the mnemonic of an opcode (below 16) without a terminator.
// Results: success, OMU_R_NOSPACE.
[[nodiscard]] omu_result_t dns_opcode_totext(dns_opcode_t opcode, omu_buffer_t *target);
