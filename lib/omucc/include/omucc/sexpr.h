// Command-channel values: the constant true, strings, dotted pairs and
// binary cells, from which every message tree is built. Values live on the
// process heap and each owns its storage.
#pragma once

#include <omucc/types.h>

#include <cstdio>

#define OMUCC_SEXPR_T 1       // the shared constant true
#define OMUCC_SEXPR_STRING 2  // a NUL-terminated string
#define OMUCC_SEXPR_PAIR 3    // a dotted pair
#define OMUCC_SEXPR_BINARY 4  // bytes, followed by a hidden 0 byte

typedef struct omucc_dottedpair {
    omucc_sexpr_t *car;  // first half, owned
    omucc_sexpr_t *cdr;  // second half (the rest of a list), owned
} omucc_dottedpair_t;

struct omucc_sexpr {
    unsigned int type;  // OMUCC_SEXPR_*
    union {
        char *as_string;                   // OMUCC_SEXPR_STRING: heap copy
        omucc_dottedpair_t as_dottedpair;  // OMUCC_SEXPR_PAIR
        omucc_region_t as_region;          // OMUCC_SEXPR_BINARY: size + 1 bytes on the heap
    } value;
};

// A new pair, or null when out of memory (car and cdr then stay the caller's).
omucc_sexpr_t *omucc_sexpr_cons(omucc_sexpr_t *car, omucc_sexpr_t *cdr);
// The shared constant true; never freed.
omucc_sexpr_t *omucc_sexpr_tconst(void);
// A string cell holding a copy of str, or null when out of memory.
omucc_sexpr_t *omucc_sexpr_fromstring(const char *str);
// A binary cell holding a copy of the region's bytes, or null.
omucc_sexpr_t *omucc_sexpr_frombinary(const omucc_region_t *region);
// Frees the value and everything it owns; clears *sexprp. Null is ignored.
void omucc_sexpr_free(omucc_sexpr_t **sexprp);
// Writes the one-line text form of the value to stream.
void omucc_sexpr_print(omucc_sexpr_t *sexpr, FILE *stream);

// Field access of a pair (assertion for anything else).
omucc_sexpr_t *omucc_sexpr_car(omucc_sexpr_t *list);
omucc_sexpr_t *omucc_sexpr_cdr(omucc_sexpr_t *list);
void omucc_sexpr_setcar(omucc_sexpr_t *pair, omucc_sexpr_t *car);
void omucc_sexpr_setcdr(omucc_sexpr_t *pair, omucc_sexpr_t *cdr);

// Appends element to *listp (null or a pair) and returns the new last
// pair; null when out of memory (element is then not consumed).
omucc_sexpr_t *omucc_sexpr_addtolist(omucc_sexpr_t **listp, omucc_sexpr_t *element);

omu_boolean_t omucc_sexpr_listp(omucc_sexpr_t *sexpr);    // null or a pair
omu_boolean_t omucc_sexpr_emptyp(omucc_sexpr_t *sexpr);   // null
omu_boolean_t omucc_sexpr_stringp(omucc_sexpr_t *sexpr);  // a string cell
omu_boolean_t omucc_sexpr_binaryp(omucc_sexpr_t *sexpr);  // a binary cell

// The characters of a string or binary cell (assertion for other kinds).
char *omucc_sexpr_tostring(omucc_sexpr_t *sexpr);
// The region of a binary cell (assertion for other kinds).
omucc_region_t *omucc_sexpr_tobinary(omucc_sexpr_t *sexpr);
