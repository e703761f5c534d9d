// The command-channel message: its binary wire form signed with HMAC-MD5,
// the standard "_ctrl"/"_data" layout of requests, responses and
// acknowledgements, and the replay table of accepted requests.
#pragma once

#include <omu/result.h>
#include <omucc/sexpr.h>
#include <omucc/symtab.h>
#include <omucc/types.h>

// Value types on the wire.
#define OMUCC_WIRE_BINARY 1
#define OMUCC_WIRE_TABLE 2
#define OMUCC_WIRE_LIST 3

// Version word of every message.
#define OMUCC_MSGVERSION 1

// Tables and lists nest at most this deep below the top-level table; the
// standard messages use two levels. A deeper value is a syntax error.
#define OMUCC_MAXDEPTH 16

// Length of the signature value: base64 of the HMAC-MD5 digest without
// its two padding characters.
#define OMUCC_HMD5_LENGTH 22

// The space every message needs: the version and the signature entry.
#define OMUCC_MINMESSAGE 47

// Writes the message (signed when secret is given) into target's free
// space and advances target->rstart past it. Any "_auth" entry of alist is
// removed first. Results: success, "ran out of space".
[[nodiscard]] omu_result_t omucc_cc_towire(omucc_sexpr_t *alist, omucc_region_t *target,
                                           omucc_region_t *secret);

// Reads one message covering source exactly into *alistp (which must be
// null), checking its signature when secret is given. Results: success;
// "bad auth" or "failure" (no usable signature), with the tree still
// handed back; "unexpected end of input", "unknown version", "syntax
// error" (a bad type byte or nesting deeper than OMUCC_MAXDEPTH) or "out of
// memory", with nothing handed back.
[[nodiscard]] omu_result_t omucc_cc_fromwire(omucc_region_t *source, omucc_sexpr_t **alistp,
                                             omucc_region_t *secret);

// A new message with "_ctrl" ("_ser", "_tim", "_exp", then "_frm" and
// "_to" when given) and an empty "_data". Results: success, "unknown
// version" (version other than 1), "out of memory".
[[nodiscard]] omu_result_t omucc_cc_createmessage(uint32_t version, const char *from,
                                                  const char *to, uint32_t serial, omucc_time_t now,
                                                  omucc_time_t expires, omucc_sexpr_t **alistp);
// The response to a request: from and to swapped, its serial, "_rpl" 1 and
// its "type". Results: success, "failure" (not a request), "out of memory".
[[nodiscard]] omu_result_t omucc_cc_createresponse(omucc_sexpr_t *message, omucc_time_t now,
                                                   omucc_time_t expires, omucc_sexpr_t **alistp);
// The acknowledgement of a request, "_ack" 1 or 0. Results: success,
// "failure", "out of memory".
[[nodiscard]] omu_result_t omucc_cc_createack(omucc_sexpr_t *message, omu_boolean_t ok,
                                              omucc_sexpr_t **ackp);

omu_boolean_t omucc_cc_isreply(omucc_sexpr_t *message);  // "_ctrl" holds "_rpl"
omu_boolean_t omucc_cc_isack(omucc_sexpr_t *message);    // "_ctrl" holds "_ack"

// Stores a string, or a number as decimal text, as a binary cell; returns
// the pair or null when out of memory.
omucc_sexpr_t *omucc_cc_definestring(omucc_sexpr_t *alist, const char *key, const char *str);
omucc_sexpr_t *omucc_cc_defineuint32(omucc_sexpr_t *alist, const char *key, uint32_t i);

// Reads a binary cell as text or as a base-10 number. A table argument
// that is not a table (null, or a value of another kind) holds nothing.
// Results: success, "not found", "already exists" (not a binary cell).
[[nodiscard]] omu_result_t omucc_cc_lookupstring(omucc_sexpr_t *alist, const char *key,
                                                 char **strp);
[[nodiscard]] omu_result_t omucc_cc_lookupuint32(omucc_sexpr_t *alist, const char *key,
                                                 uint32_t *uintp);

// The section (a table value) of a message, or null when it is missing or
// not a table.
omucc_sexpr_t *omucc_cc_section(omucc_sexpr_t *message, const char *name);

// The freshness checks a receiver applies to a verified request, in this
// order: "_ctrl" with "_tim" must be present ("failure"); "_tim" must lie
// within OMUCC_CLOCKSKEW seconds of now either way, in unsigned 32-bit
// arithmetic ("clock skew"); an "_exp" present must not be before now
// ("expired"). Success otherwise.
#define OMUCC_CLOCKSKEW 300
[[nodiscard]] omu_result_t omucc_cc_checktime(omucc_sexpr_t *message, omucc_time_t now);

// Replay table: 11,897 buckets, keys from;to;ser;tim without regard to
// case, entries kept 900 seconds.
#define OMUCC_SYMTAB_SIZE 11897
#define OMUCC_DUP_LIFETIME 900
[[nodiscard]] omu_result_t omucc_cc_createsymtab(omucc_symtab_t **symtabp);
// Removes the entries recorded at least 900 seconds before now.
void omucc_cc_cleansymtab(omucc_symtab_t *symtab, omucc_time_t now);
// Records a new request: success; "already exists" for one seen before,
// "failure" for an unusable message, "out of memory".
[[nodiscard]] omu_result_t omucc_cc_checkdup(omucc_symtab_t *symtab, omucc_sexpr_t *message,
                                             omucc_time_t now);
