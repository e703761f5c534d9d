// The command-channel symbol table: PJW-hashed buckets of doubly linked
// elements on the process heap.
#include <omu/assertions.h>
#include <omucc/symtab.h>
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// Stores typed values under string keys, with a table of hashed buckets that each hold a doubly
// linked list. The public functions check the magic, hash the key to a bucket, then search, link
// or unlink there. Type is not part of the hash, so one bucket holds the key under all its types
// and type 0 can serve as a wildcard in searches. Keys are kept as the caller's own pointers, not
// copied; the undefine action receives key and value back when an entry goes. There is no locking
// here, so threads sharing a table must serialise their calls.
struct elt {
    char *key;
    unsigned int type;
    omucc_symvalue_t value;
    elt *prev;
    elt *next;
};

struct bucket {
    elt *head;
    elt *tail;
};

}  // namespace

struct omucc_symtab {
    uint32_t magic;  // OMUCC_SYMTAB_MAGIC while valid
    unsigned int size;
    bucket *table;
    omucc_symtabundefaction_t undefine_action;
    void *undefine_arg;
    omu_boolean_t case_sensitive;
};

#define VALID_SYMTAB(s) OMU_MAGIC_VALID(s, OMUCC_SYMTAB_MAGIC)

namespace {

// The PJW (ELF) hash. The case-sensitive form adds each byte as a signed
// char, the folded form as an unsigned one; stored tables and peers never
// see the value, but keep both as they are so bucket placement is stable.
unsigned int hash(const char *key, omu_boolean_t case_sensitive) {
    // Each round starts with h below 2^28, so the shift by 4 loses no bits. For "k0" the rounds
    // give 107, then 107 * 16 + 48 = 1760; with 7 buckets that is bucket 3.
    unsigned int h = 0;
    if (case_sensitive) {
        for (const char *s = key; *s != '\0'; s++) {
            h = (h << 4) +
                static_cast<unsigned int>(static_cast<int>(static_cast<signed char>(*s)));
            unsigned int g = h & 0xf0000000u;
            if (g != 0) {
                // Folds the top four bits back into bits 4 to 7; the next line then clears them,
                // which restores the bound for the next round.
                h ^= g >> 24;
                h ^= g;
            }
        }
    } else {
        for (const char *s = key; *s != '\0'; s++) {
            // Folding here has to agree with the strcasecmp in keyequal: "Abc" and "abc" count as
            // equal, so they must reach the same bucket.
            unsigned char c = static_cast<unsigned char>(tolower(static_cast<unsigned char>(*s)));
            h = (h << 4) + c;
            unsigned int g = h & 0xf0000000u;
            if (g != 0) {
                h ^= g >> 24;
                h ^= g;
            }
        }
    }
    return h;
}

bucket *bucket_of(omucc_symtab_t *t, const char *key) {
    return &t->table[hash(key, t->case_sensitive) % t->size];
}

bool keyequal(const omucc_symtab_t *t, const char *a, const char *b) {
    return t->case_sensitive ? strcmp(a, b) == 0 : strcasecmp(a, b) == 0;
}

// Returns the first match from the head, which is the newest one, or null. Type 0 matches an entry
// of any type.
elt *find(omucc_symtab_t *t, bucket *b, const char *key, unsigned int type) {
    for (elt *e = b->head; e != nullptr; e = e->next)
        if ((type == 0 || e->type == type) && keyequal(t, e->key, key)) return e;
    return nullptr;
}

// The element must be in this very bucket. It is detached but not freed, so that define can reuse
// it.
void unlink(bucket *b, elt *e) {
    if (e->prev != nullptr)
        e->prev->next = e->next;
    else
        b->head = e->next;
    if (e->next != nullptr)
        e->next->prev = e->prev;
    else
        b->tail = e->prev;
    e->prev = e->next = nullptr;
}

// Hands key and value to the owner's action and leaves the element itself to the caller. Without
// an action the key memory is not released here.
void undefine(omucc_symtab_t *t, elt *e) {
    if (t->undefine_action != nullptr)
        t->undefine_action(e->key, e->type, e->value, t->undefine_arg);
}

}  // namespace

omu_result_t omucc_symtab_create(unsigned int size, omucc_symtabundefaction_t undefine_action,
                                 void *undefine_arg, omu_boolean_t case_sensitive,
                                 omucc_symtab_t **symtabp) {
    REQUIRE(symtabp != nullptr && *symtabp == nullptr);
    REQUIRE(size > 0);
    auto *t = static_cast<omucc_symtab_t *>(malloc(sizeof(omucc_symtab_t)));
    if (t == nullptr) return OMU_R_NOMEMORY;
    // The zeroed array makes each bucket start out empty, with null head and tail.
    t->table = static_cast<bucket *>(calloc(size, sizeof(bucket)));
    if (t->table == nullptr) {
        free(t);
        return OMU_R_NOMEMORY;
    }
    t->size = size;
    t->undefine_action = undefine_action;
    t->undefine_arg = undefine_arg;
    t->case_sensitive = case_sensitive;
    t->magic = OMUCC_SYMTAB_MAGIC;
    *symtabp = t;
    return OMU_R_SUCCESS;
}

void omucc_symtab_destroy(omucc_symtab_t **symtabp) {
    REQUIRE(symtabp != nullptr);
    omucc_symtab_t *t = *symtabp;
    REQUIRE(VALID_SYMTAB(t));
    for (unsigned int i = 0; i < t->size; i++) {
        elt *e = t->table[i].head;
        while (e != nullptr) {
            // The link is read first because the element is freed before the loop moves on. The
            // element is still linked while the action runs, so the action must not call back into
            // the table.
            elt *next = e->next;
            undefine(t, e);
            free(e);
            e = next;
        }
    }
    free(t->table);
    t->magic = 0;
    free(t);
    *symtabp = nullptr;
}

omu_result_t omucc_symtab_lookup(omucc_symtab_t *symtab, const char *key, unsigned int type,
                                 omucc_symvalue_t *valuep) {
    REQUIRE(VALID_SYMTAB(symtab));
    REQUIRE(key != nullptr);
    elt *e = find(symtab, bucket_of(symtab, key), key, type);
    if (e == nullptr) return OMU_R_NOTFOUND;
    if (valuep != nullptr) *valuep = e->value;
    return OMU_R_SUCCESS;
}

omu_result_t omucc_symtab_define(omucc_symtab_t *symtab, char *key, unsigned int type,
                                 omucc_symvalue_t value, omucc_symexists_t exists_policy) {
    REQUIRE(VALID_SYMTAB(symtab));
    REQUIRE(key != nullptr);
    // Type 0 is the wildcard in find, so no entry may be stored under it.
    REQUIRE(type != 0);
    bucket *b = bucket_of(symtab, key);
    // With the add policy no search is made, and the new entry shadows older ones with the same
    // key and type until it is undefined.
    elt *e = exists_policy == omucc_symexists_add ? nullptr : find(symtab, b, key, type);
    if (e != nullptr) {
        // On this return, as on the out-of-memory one, the table has not taken the key, so the
        // caller still owns it.
        if (exists_policy == omucc_symexists_reject) return OMU_R_EXISTS;
        INSIST(exists_policy == omucc_symexists_replace);
        // Replacing reuses the old element, so it cannot fail for lack of memory. The action must
        // see the old key and value before they are overwritten below.
        unlink(b, e);
        undefine(symtab, e);
    } else {
        e = static_cast<elt *>(malloc(sizeof(elt)));
        if (e == nullptr) return OMU_R_NOMEMORY;
    }
    e->key = key;
    e->type = type;
    e->value = value;
    // The newest definition of a key is found first.
    e->prev = nullptr;
    e->next = b->head;
    if (b->head != nullptr)
        b->head->prev = e;
    else
        b->tail = e;
    b->head = e;
    return OMU_R_SUCCESS;
}

omu_result_t omucc_symtab_undefine(omucc_symtab_t *symtab, const char *key, unsigned int type) {
    REQUIRE(VALID_SYMTAB(symtab));
    REQUIRE(key != nullptr);
    bucket *b = bucket_of(symtab, key);
    // Removes one entry only; an older definition shadowed by it becomes visible again.
    elt *e = find(symtab, b, key, type);
    if (e == nullptr) return OMU_R_NOTFOUND;
    unlink(b, e);
    undefine(symtab, e);
    free(e);
    return OMU_R_SUCCESS;
}

void omucc_symtab_foreach(omucc_symtab_t *symtab, omucc_symtabforeachaction_t action, void *arg) {
    REQUIRE(VALID_SYMTAB(symtab));
    REQUIRE(action != nullptr);
    for (unsigned int i = 0; i < symtab->size; i++) {
        bucket *b = &symtab->table[i];
        elt *e = b->head;
        while (e != nullptr) {
            // Saved because the entry may be freed below. The action may ask for removal of its
            // own entry by returning true, but must not itself remove the one that follows.
            elt *next = e->next;
            if (action(e->key, e->type, e->value, arg)) {
                unlink(b, e);
                undefine(symtab, e);
                free(e);
            }
            e = next;
        }
    }
}
