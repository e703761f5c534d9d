// Symbol tables: fixed-size hash tables from text keys to small typed
// values. Keys are not copied; the undefine action releases what the user
// allocated whenever an entry leaves the table. No lock.
#pragma once

#include <omu/mem.h>
#include <omu/result.h>

// A one-word value.
typedef union omu_symvalue {
    void *as_pointer;
    const void *as_cpointer;
    int as_integer;
    unsigned int as_uinteger;
} omu_symvalue_t;

// Called once for every entry that leaves the table: its key (writable, so
// the action may free it), type, value and the table's undefine_arg.
typedef void (*omu_symtabaction_t)(char *key, unsigned int type, omu_symvalue_t value,
                                   void *userarg);

// What omu_symtab_define does when the key and type are already present.
typedef enum {
    omu_symexists_reject = 0,   // "already exists", nothing changes
    omu_symexists_replace = 1,  // the old entry is undefined and replaced
    omu_symexists_add = 2,      // the new entry hides the old one
} omu_symexists_t;

typedef struct omu_symtab omu_symtab_t;

// Creates a table of size (> 0) buckets on mctx, which must outlive it.
// "success" or "out of memory" (nothing left allocated).
[[nodiscard]] omu_result_t omu_symtab_create(omu_mem_t *mctx, unsigned int size,
                                             omu_symtabaction_t undefine_action, void *undefine_arg,
                                             omu_boolean_t case_sensitive, omu_symtab_t **symtabp);
// Calls the undefine action for every entry, frees the table, clears *symtabp.
void omu_symtab_destroy(omu_symtab_t **symtabp);
// Finds the newest entry of key with this type (0: any type). "success"
// (its value copied to *value when value is given) or "not found".
[[nodiscard]] omu_result_t omu_symtab_lookup(omu_symtab_t *symtab, const char *key,
                                             unsigned int type, omu_symvalue_t *value);
// Stores key (not copied) with type (never 0) and value under the policy.
// "success", "already exists" (reject policy) or "out of memory" (table
// unchanged).
[[nodiscard]] omu_result_t omu_symtab_define(omu_symtab_t *symtab, const char *key,
                                             unsigned int type, omu_symvalue_t value,
                                             omu_symexists_t exists_policy);
// Removes the newest entry of key with this type (0: any type), calling
// the undefine action on it first. "success" or "not found".
[[nodiscard]] omu_result_t omu_symtab_undefine(omu_symtab_t *symtab, const char *key,
                                               unsigned int type);
