// Association lists: the tables of command-channel messages, a list headed
// by the string "*alist*" whose further elements are (key . value) pairs in
// definition order.
#pragma once

#include <omu/result.h>
#include <omucc/sexpr.h>
#include <omucc/types.h>

#include <cstdio>

// A new empty table, or null when out of memory.
omucc_sexpr_t *omucc_alist_create(void);
// True when sexpr is a pair whose car is the string "*alist*".
omu_boolean_t omucc_alist_alistp(omucc_sexpr_t *sexpr);
// True when the table has no entries (alist required).
omu_boolean_t omucc_alist_emptyp(omucc_sexpr_t *alist);
// The list of (key . value) pairs (alist required).
omucc_sexpr_t *omucc_alist_first(omucc_sexpr_t *alist);
// The first (key . value) pair whose key equals key, or null.
omucc_sexpr_t *omucc_alist_assq(omucc_sexpr_t *alist, const char *key);
// Unlinks and frees the first pair with that key; returns the alist.
omucc_sexpr_t *omucc_alist_delete(omucc_sexpr_t *alist, const char *key);
// Binds key to value (replacing an old value in place) and returns the
// pair; null when out of memory, value then stays the caller's.
omucc_sexpr_t *omucc_alist_define(omucc_sexpr_t *alist, const char *key, omucc_sexpr_t *value);
omucc_sexpr_t *omucc_alist_definestring(omucc_sexpr_t *alist, const char *key, const char *str);
omucc_sexpr_t *omucc_alist_definebinary(omucc_sexpr_t *alist, const char *key,
                                        const omucc_region_t *region);
// The value bound to key, or null.
omucc_sexpr_t *omucc_alist_lookup(omucc_sexpr_t *alist, const char *key);
// "not found", "already exists" (another kind of value) or success.
[[nodiscard]] omu_result_t omucc_alist_lookupstring(omucc_sexpr_t *alist, const char *key,
                                                    char **strp);
[[nodiscard]] omu_result_t omucc_alist_lookupbinary(omucc_sexpr_t *alist, const char *key,
                                                    omucc_region_t **regionp);
// Multi-line dump for diagnostics.
void omucc_alist_prettyprint(omucc_sexpr_t *sexpr, unsigned int indent, FILE *stream);
