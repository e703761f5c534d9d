// Scalar types of the command-channel library: a byte range given by its two
// ends, and the protocol's 32-bit time stamps.
#pragma once

#include <omu/types.h>

// A run of bytes from rstart up to (not including) rend; not owned.
typedef struct omucc_region {
    unsigned char *rstart;  // first byte
    unsigned char *rend;    // one past the last byte
} omucc_region_t;

#define OMUCC_REGION_SIZE(r) ((unsigned int)((r).rend - (r).rstart))

// Seconds since the epoch, as carried in "_tim" and "_exp".
typedef uint32_t omucc_time_t;

struct omucc_sexpr;
typedef struct omucc_sexpr omucc_sexpr_t;
struct omucc_symtab;
typedef struct omucc_symtab omucc_symtab_t;
