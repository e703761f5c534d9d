// Symbol tables: an array of intrusive bucket lists, new entries at the
// head so the most recent definition of a key is found first.
#include <omu/assertions.h>
#include <omu/list.h>
#include <omu/symtab.h>
#include <omu/util.h>
#include <strings.h>

#include <cctype>
#include <cstring>

namespace {
constexpr uint32_t SYMTAB_MAGIC = OMU_MAGIC('S', 'y', 'm', 'T');

struct elt {
    char *key;             // the caller's string, not copied
    unsigned int type;     // never 0
    omu_symvalue_t value;  // the caller's value
    OMU_LINK(elt) link;    // place in the bucket
};
typedef OMU_LIST(elt) eltlist_t;
}  // namespace

struct omu_symtab {
    uint32_t magic;                      // 'SymT' while valid, 0 after destruction
    omu_mem_t *mctx;                     // not attached: must outlive the table
    unsigned int size;                   // number of buckets
    eltlist_t *table;                    // the buckets
    omu_symtabaction_t undefine_action;  // called for every entry that leaves, or null
    void *undefine_arg;                  // last argument of the action
    omu_boolean_t case_sensitive;        // exact or ASCII-case-blind keys
};

#define VALID_SYMTAB(s) OMU_MAGIC_VALID(s, SYMTAB_MAGIC)

namespace {
unsigned int hash(const char *key, bool case_sensitive) {
    uint32_t h = 0;
    for (const unsigned char *s = reinterpret_cast<const unsigned char *>(key); *s != 0; s++) {
        // Bytes are passed to tolower as unsigned char: a negative char
        // (any byte above 0x7f) would be undefined behaviour there.
        unsigned int c = case_sensitive ? *s : unsigned(tolower(*s));
        h += (h << 3) + c;
    }
    return h;
}

elt *find(omu_symtab_t *symtab, const char *key, unsigned int type, unsigned int *bucketp) {
    unsigned int b = hash(key, symtab->case_sensitive) % symtab->size;
    if (bucketp != nullptr) *bucketp = b;
    for (elt *e = OMU_LIST_HEAD(symtab->table[b]); e != nullptr; e = OMU_LIST_NEXT(e, link)) {
        if (type != 0 && e->type != type) continue;
        int cmp = symtab->case_sensitive ? strcmp(e->key, key) : strcasecmp(e->key, key);
        if (cmp == 0) return e;
    }
    return nullptr;
}

void undefine(omu_symtab_t *symtab, elt *e) {
    if (symtab->undefine_action != nullptr)
        symtab->undefine_action(e->key, e->type, e->value, symtab->undefine_arg);
}
}  // namespace

omu_result_t omu_symtab_create(omu_mem_t *mctx, unsigned int size,
                               omu_symtabaction_t undefine_action, void *undefine_arg,
                               omu_boolean_t case_sensitive, omu_symtab_t **symtabp) {
    REQUIRE(mctx != nullptr);
    REQUIRE(symtabp != nullptr && *symtabp == nullptr);
    REQUIRE(size > 0);

    auto *symtab = static_cast<omu_symtab_t *>(omu_mem_get(mctx, sizeof(omu_symtab_t)));
    if (symtab == nullptr) return OMU_R_NOMEMORY;
    symtab->table = static_cast<eltlist_t *>(omu_mem_get(mctx, sizeof(eltlist_t) * size));
    if (symtab->table == nullptr) {
        omu_mem_put(mctx, symtab, sizeof(*symtab));
        return OMU_R_NOMEMORY;
    }
    for (unsigned int i = 0; i < size; i++) OMU_LIST_INIT(symtab->table[i]);
    symtab->mctx = mctx;
    symtab->size = size;
    symtab->undefine_action = undefine_action;
    symtab->undefine_arg = undefine_arg;
    symtab->case_sensitive = case_sensitive;
    symtab->magic = SYMTAB_MAGIC;
    *symtabp = symtab;
    return OMU_R_SUCCESS;
}

void omu_symtab_destroy(omu_symtab_t **symtabp) {
    REQUIRE(symtabp != nullptr);
    omu_symtab_t *symtab = *symtabp;
    REQUIRE(VALID_SYMTAB(symtab));

    for (unsigned int i = 0; i < symtab->size; i++) {
        elt *e = OMU_LIST_HEAD(symtab->table[i]);
        while (e != nullptr) {
            elt *next = OMU_LIST_NEXT(e, link);
            undefine(symtab, e);
            omu_mem_put(symtab->mctx, e, sizeof(*e));
            e = next;
        }
    }
    omu_mem_put(symtab->mctx, symtab->table, sizeof(eltlist_t) * symtab->size);
    symtab->magic = 0;
    omu_mem_put(symtab->mctx, symtab, sizeof(*symtab));
    *symtabp = nullptr;
}

omu_result_t omu_symtab_lookup(omu_symtab_t *symtab, const char *key, unsigned int type,
                               omu_symvalue_t *value) {
    REQUIRE(VALID_SYMTAB(symtab));
    REQUIRE(key != nullptr);
    elt *e = find(symtab, key, type, nullptr);
    if (e == nullptr) return OMU_R_NOTFOUND;
    if (value != nullptr) *value = e->value;
    return OMU_R_SUCCESS;
}

omu_result_t omu_symtab_define(omu_symtab_t *symtab, const char *key, unsigned int type,
                               omu_symvalue_t value, omu_symexists_t exists_policy) {
    REQUIRE(VALID_SYMTAB(symtab));
    REQUIRE(key != nullptr);
    REQUIRE(type != 0);

    unsigned int b;
    elt *e = find(symtab, key, type, &b);
    if (e != nullptr && exists_policy != omu_symexists_add) {
        if (exists_policy == omu_symexists_reject) return OMU_R_EXISTS;
        INSIST(exists_policy == omu_symexists_replace);
        OMU_LIST_UNLINK(symtab->table[b], e, link);
        undefine(symtab, e);
    } else {
        e = static_cast<elt *>(omu_mem_get(symtab->mctx, sizeof(elt)));
        if (e == nullptr) return OMU_R_NOMEMORY;
        OMU_LINK_INIT(e, link);
    }
    // The table never writes through the key; the pointer is writable only
    // so that the undefine action may free it.
    e->key = const_cast<char *>(key);
    e->type = type;
    e->value = value;
    OMU_LIST_PREPEND(symtab->table[b], e, link);
    return OMU_R_SUCCESS;
}

omu_result_t omu_symtab_undefine(omu_symtab_t *symtab, const char *key, unsigned int type) {
    REQUIRE(VALID_SYMTAB(symtab));
    REQUIRE(key != nullptr);
    unsigned int b;
    elt *e = find(symtab, key, type, &b);
    if (e == nullptr) return OMU_R_NOTFOUND;
    undefine(symtab, e);
    OMU_LIST_UNLINK(symtab->table[b], e, link);
    omu_mem_put(symtab->mctx, e, sizeof(*e));
    return OMU_R_SUCCESS;
}
