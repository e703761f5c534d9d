// The command-channel library's own hashed symbol table (PJW hash, chained
// buckets, newest definition first). Its user in the suite is the replay
// table of control requests. Allocated from the process heap; no locks.
#pragma once

#include <omu/result.h>
#include <omu/util.h>
#include <omucc/types.h>

typedef union omucc_symvalue {
    void *as_pointer;
    int as_integer;
    unsigned int as_uinteger;
} omucc_symvalue_t;

// Called whenever an element leaves the table, so the owner can free key
// and value.
typedef void (*omucc_symtabundefaction_t)(char *key, unsigned int type, omucc_symvalue_t value,
                                          void *userarg);
// A foreach action; true removes the element at once.
typedef omu_boolean_t (*omucc_symtabforeachaction_t)(char *key, unsigned int type,
                                                     omucc_symvalue_t value, void *userarg);

typedef enum {
    omucc_symexists_reject = 0,   // keep the old element: "already exists"
    omucc_symexists_replace = 1,  // the new value replaces the old element
    omucc_symexists_add = 2,      // add a second element with the same key
} omucc_symexists_t;

inline constexpr uint32_t OMUCC_SYMTAB_MAGIC = OMU_MAGIC('S', 'y', 'm', 'T');

// An empty table of `size` (> 0) buckets into *symtabp (which must be
// null): success or "out of memory".
[[nodiscard]] omu_result_t omucc_symtab_create(unsigned int size,
                                               omucc_symtabundefaction_t undefine_action,
                                               void *undefine_arg, omu_boolean_t case_sensitive,
                                               omucc_symtab_t **symtabp);
// Removes every element (calling the undefine action), frees the table and
// clears *symtabp.
void omucc_symtab_destroy(omucc_symtab_t **symtabp);
// Success (and the value when valuep is given) or "not found"; type 0
// matches any type.
[[nodiscard]] omu_result_t omucc_symtab_lookup(omucc_symtab_t *symtab, const char *key,
                                               unsigned int type, omucc_symvalue_t *valuep);
// Defines key (kept, not copied) with type (> 0) and value under the
// policy: success, "already exists" (reject) or "out of memory".
[[nodiscard]] omu_result_t omucc_symtab_define(omucc_symtab_t *symtab, char *key, unsigned int type,
                                               omucc_symvalue_t value,
                                               omucc_symexists_t exists_policy);
// Removes the first matching element: success or "not found".
[[nodiscard]] omu_result_t omucc_symtab_undefine(omucc_symtab_t *symtab, const char *key,
                                                 unsigned int type);
// Calls action for every element, bucket 0 first, each bucket head to
// tail; elements for which it returns true are removed.
void omucc_symtab_foreach(omucc_symtab_t *symtab, omucc_symtabforeachaction_t action, void *arg);
