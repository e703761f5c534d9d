// Address match lists of the configuration turned into access lists: the
// walk over the written entries, flattening of nested and named lists,
// key names, and the per-context cache of named lists with loop detection.
#include <dns/name.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/util.h>
#include <omucfg/aclconf.h>
#include <omucfg/grammar.h>

#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace {

// The cache is keyed by name and nesting level: a list built flattened for
// one caller cannot serve a sortlist, which must tell its entries apart.
// Both the cache and the acl statements are found by hashing, so that a
// configuration with many named lists converts in linear time.
struct Index {
    // Borrowed pointers: the references that keep these lists alive belong to named_acl_cache in
    // the context.
    std::unordered_map<std::string, dns_acl_t *> built;
    // Lower-cased names whose conversion is still under way. The nesting level is left out, since
    // a list that reaches itself is a loop at whatever level it does so.
    std::unordered_set<std::string> building;
    // The configuration that statements was filled from; another pointer makes find_statement fill
    // it again.
    const cfg_obj_t *config = nullptr;
    // Lower-cased name to acl statement. The statements belong to the configuration tree.
    std::unordered_map<std::string, const cfg_obj_t *> statements;
};

// Folds ASCII letters only, whatever the locale, so that names differing in case share one hash
// key.
std::string lower(const char *s) {
    std::string r(s);
    for (char &c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

// The NUL cannot occur in a name taken from a C string, so it separates the parts without doubt.
// Without it, "a1" at level 0 and "a" at level 10 would both give "a10".
std::string cachekey(const std::string &name, unsigned int level) {
    return name + '\0' + std::to_string(level);
}

// Makes the index on first use. The context holds it as void * to keep the type private to this
// code; cfg_aclconfctx_destroy deletes it.
Index &index_of(cfg_aclconfctx_t *ctx) {
    if (ctx->index == nullptr) ctx->index = new Index;
    return *static_cast<Index *>(ctx->index);
}

// The first acl statement of each name (case-insensitive).
const cfg_obj_t *find_statement(Index &ix, const cfg_obj_t *cctx, const std::string &name) {
    if (cctx == nullptr) return nullptr;
    // The statements are hashed once for a configuration and reused by later lookups.
    if (ix.config != cctx) {
        ix.statements.clear();
        ix.config = cctx;
        const cfg_obj_t *acls = nullptr;
        if (cfg_map_get(cctx, "acl", &acls) == OMU_R_SUCCESS) {
            for (const cfg_listelt_t *e = cfg_list_first(acls); e != nullptr;
                 e = cfg_list_next(e)) {
                const cfg_obj_t *acl = cfg_listelt_value(e);
                // emplace leaves an existing entry alone, which is how the first statement of a
                // name wins.
                ix.statements.emplace(lower(cfg_obj_asstring(cfg_tuple_get(acl, "name"))), acl);
            }
        }
    }
    auto it = ix.statements.find(name);
    return it == ix.statements.end() ? nullptr : it->second;
}

// Room for one more element.
omu_result_t grow(dns_acl_t *acl) {
    // Doubles the array when it is full, starting from 4: 0, 4, 8, 16. On failure the list is left
    // as it was.
    if (acl->length < acl->alloc) return OMU_R_SUCCESS;
    unsigned int newalloc = acl->alloc < 4 ? 4 : acl->alloc * 2;
    auto *mem = static_cast<dns_aclelement_t *>(
        omu_mem_get(acl->mctx, newalloc * sizeof(dns_aclelement_t)));
    if (mem == nullptr) return OMU_R_NOMEMORY;
    std::memset(static_cast<void *>(mem), 0, newalloc * sizeof(dns_aclelement_t));
    for (unsigned int i = 0; i < newalloc; i++) mem[i].nestedacl = nullptr;
    // The elements move bytewise, and the names and nested lists they hold move with them. So only
    // the old array is released, not what its elements refer to.
    if (acl->length > 0)
        std::memcpy(static_cast<void *>(mem), acl->elements,
                    acl->length * sizeof(dns_aclelement_t));
    if (acl->elements != nullptr)
        omu_mem_put(acl->mctx, acl->elements, acl->alloc * sizeof(dns_aclelement_t));
    acl->elements = mem;
    acl->alloc = newalloc;
    return OMU_R_SUCCESS;
}

omu_result_t convert(const cfg_obj_t *caml, const cfg_obj_t *cctx, omu_log_t *lctx,
                     cfg_aclconfctx_t *ctx, omu_mem_t *mctx, unsigned int level,
                     dns_acl_t **target);

// Resolves a reference to a named list: loop check, then cache, then a build from its acl
// statement. The caller gets a reference of its own in *target.
omu_result_t convert_named_acl(const cfg_obj_t *nameobj, const cfg_obj_t *cctx, omu_log_t *lctx,
                               cfg_aclconfctx_t *ctx, omu_mem_t *mctx, unsigned int level,
                               dns_acl_t **target) {
    const char *aclname = cfg_obj_asstring(nameobj);
    Index &ix = index_of(ctx);
    const std::string name = lower(aclname);
    // With a { b; } and b { a; }, building a starts b, which asks for a while that name is still
    // in the set. Without this test the recursion would not end.
    if (ix.building.count(name) != 0) {
        cfg_obj_log(nameobj, lctx, OMU_LOG_ERROR, "acl loop detected: %s", aclname);
        return OMU_R_FAILURE;
    }
    const std::string key = cachekey(name, level);
    auto it = ix.built.find(key);
    if (it != ix.built.end()) {
        dns_acl_attach(it->second, target);
        return OMU_R_SUCCESS;
    }
    const cfg_obj_t *statement = find_statement(ix, cctx, name);
    if (statement == nullptr) {
        cfg_obj_log(nameobj, lctx, OMU_LOG_WARNING, "undefined ACL '%s'", aclname);
        return OMU_R_NOTFOUND;
    }
    ix.building.insert(name);
    dns_acl_t *dacl = nullptr;
    omu_result_t result =
        convert(cfg_tuple_get(statement, "value"), cctx, lctx, ctx, mctx, level, &dacl);
    // Taken out before the result is checked, so that a failed build does not make a later use of
    // the name look like a loop.
    ix.building.erase(name);
    if (result != OMU_R_SUCCESS) return result;
    dacl->name = omu_mem_strdup(dacl->mctx, aclname);
    if (dacl->name == nullptr) {
        dns_acl_detach(&dacl);
        return OMU_R_NOMEMORY;
    }
    // The reference from convert passes to the cache list, and the index only borrows it. The
    // attach below adds a second one for the caller.
    ix.built.emplace(key, dacl);
    OMU_LINK_INIT(dacl, nextincache);
    OMU_LIST_APPEND(ctx->named_acl_cache, dacl, nextincache);
    dns_acl_attach(dacl, target);
    return OMU_R_SUCCESS;
}

// Parses the key's text as a domain name, with the root as origin, and duplicates it into dnsname
// using mctx. The caller must release the result with dns_name_free.
omu_result_t convert_keyname(const cfg_obj_t *keyobj, omu_log_t *lctx, omu_mem_t *mctx,
                             dns_name_t *dnsname) {
    const char *txtname = cfg_obj_asstring(keyobj);
    omu_buffer_t buf;
    const unsigned int len = static_cast<unsigned int>(strlen(txtname));
    omu_buffer_init(&buf, const_cast<char *>(txtname), len);
    // Marks the text as filled in; the parser reads only the used part of the buffer.
    omu_buffer_add(&buf, len);
    dns_fixedname_t fixname;
    dns_name_t *parsed = dns_fixedname_initname(&fixname);
    omu_result_t result = dns_name_fromtext(parsed, &buf, dns_rootname, 0, nullptr);
    if (result != OMU_R_SUCCESS) {
        cfg_obj_log(keyobj, lctx, OMU_LOG_WARNING, "key name '%s' is not a valid domain name",
                    txtname);
        return result;
    }
    // The parsed name lives in fixname on this stack frame, so it has to be duplicated before
    // returning.
    dns_name_init(dnsname, nullptr);
    return dns_name_dup(parsed, mctx, dnsname);
}

bool wordis(const cfg_obj_t *obj, const char *word) {
    return strcasecmp(cfg_obj_asstring(obj), word) == 0;
}

omu_result_t convert(const cfg_obj_t *caml, const cfg_obj_t *cctx, omu_log_t *lctx,
                     cfg_aclconfctx_t *ctx, omu_mem_t *mctx, unsigned int level,
                     dns_acl_t **target) {
    // Each step into a nested or named list uses up one level, 3, 2, 1, 0, and it stays at 0 from
    // there on. Deep lists are therefore flattened even when the outer one is not.
    const unsigned int inner_level = level > 0 ? level - 1 : 0;
    const int nelem = static_cast<int>(cfg_list_length(caml, OMU_FALSE));
    dns_acl_t *dacl = nullptr;
    omu_result_t result = dns_acl_create(mctx, nelem > 0 ? nelem : 1, &dacl);
    if (result != OMU_R_SUCCESS) return result;

    for (const cfg_listelt_t *elt = cfg_list_first(caml); elt != nullptr;
         elt = cfg_list_next(elt)) {
        const cfg_obj_t *ce = cfg_listelt_value(elt);
        omu_boolean_t neg = OMU_FALSE;
        // A tuple is how a negated entry arrives; the real entry is its value.
        if (cfg_obj_istuple(ce)) {
            ce = cfg_tuple_get(ce, "value");
            neg = OMU_TRUE;
            dacl->has_negatives = OMU_TRUE;
        }
        // Above level 0 each entry is an element of its own: its prefixes
        // go into a per-entry list that the element holds.
        dns_acl_t *per = nullptr;
        if (level > 0) {
            // Only a size hint for the per-entry list, kept at 1 or more.
            int n = cfg_obj_islist(ce) ? static_cast<int>(cfg_list_length(ce, OMU_FALSE)) : 1;
            result = dns_acl_create(mctx, n > 0 ? n : 1, &per);
            if (result != OMU_R_SUCCESS) goto fail;
        }
        {
            dns_iptable_t *iptab = per != nullptr ? per->iptable : dacl->iptable;
            dns_aclelement_t de{};
            // The branches below change the type only for keys, localhost and localnets; the
            // others rely on this default.
            de.type = dns_aclelementtype_nestedacl;
            de.nestedacl = nullptr;
            dns_name_init(&de.keyname, nullptr);
            de.negative = neg;
            dns_acl_t *inner = nullptr;

            if (cfg_obj_isnetprefix(ce)) {
                omu_netaddr_t addr;
                unsigned int bitlen;
                cfg_obj_asnetprefix(ce, &addr, &bitlen);
                result = dns_iptable_addprefix(iptab, &addr, static_cast<uint16_t>(bitlen),
                                               level > 0 || !neg);
                if (result != OMU_R_SUCCESS) goto failper;
                // A flattened prefix lives in the list's own tree and needs no element.
                if (level == 0) continue;
                de.nestedacl = per;
                // The element owns the per-entry list now; clearing the pointer keeps the cleanup
                // below from detaching it.
                per = nullptr;
            } else if (cfg_obj_islist(ce)) {
                result = convert(ce, cctx, lctx, ctx, mctx, inner_level, &inner);
                if (result != OMU_R_SUCCESS) goto failper;
            } else if (cfg_obj_istype(ce, &cfg_type_keyref)) {
                de.type = dns_aclelementtype_keyname;
                // Makes room before the key name is allocated, so the common grow further down
                // finds space and cannot fail with the name in hand.
                result = grow(dacl);
                if (result != OMU_R_SUCCESS) goto failper;
                result = convert_keyname(ce, lctx, mctx, &de.keyname);
                if (result != OMU_R_SUCCESS) goto failper;
            } else if (cfg_obj_isstring(ce) && wordis(ce, "any")) {
                // No address and zero bits stand for a prefix that covers all addresses.
                result = dns_iptable_addprefix(iptab, nullptr, 0, level > 0 || !neg);
                if (result != OMU_R_SUCCESS) goto failper;
                if (level == 0) continue;
                de.nestedacl = per;
                per = nullptr;
            } else if (cfg_obj_isstring(ce) && wordis(ce, "none")) {
                // "none" is "any" with the sign turned round. At level 0, "none" adds a denial of
                // everything and "!none" a match of everything.
                result = dns_iptable_addprefix(iptab, nullptr, 0, level > 0 || neg);
                if (result != OMU_R_SUCCESS) goto failper;
                // "none" denies without a "!", so the mark is set here too; it keeps an enclosing
                // list from splicing this one in.
                if (!neg) dacl->has_negatives = OMU_TRUE;
                if (level == 0) continue;
                // Above level 0 the per-entry list matches everything, so the element of a plain
                // "none" must be the negative one.
                de.negative = !neg;
                de.nestedacl = per;
                per = nullptr;
            } else if (cfg_obj_isstring(ce) && wordis(ce, "localhost")) {
                de.type = dns_aclelementtype_localhost;
            } else if (cfg_obj_isstring(ce) && wordis(ce, "localnets")) {
                de.type = dns_aclelementtype_localnets;
            } else if (cfg_obj_isstring(ce)) {
                // Reached only after the four reserved words, so an acl statement named "any"
                // cannot take over that word.
                result = convert_named_acl(ce, cctx, lctx, ctx, mctx, inner_level, &inner);
                if (result != OMU_R_SUCCESS) goto failper;
            } else {
                cfg_obj_log(ce, lctx, OMU_LOG_WARNING,
                            "address match list contains unsupported element type");
                result = OMU_R_FAILURE;
                goto failper;
            }

            if (inner != nullptr) {
                if (level > 0 || inner->has_negatives) {
                    // Kept whole, because its own denials would change meaning if mixed into this
                    // list. The reference held by inner passes to the element.
                    de.nestedacl = inner;
                } else {
                    // A list without negations means the same spliced into
                    // this one; with "!" every spliced entry denies.
                    result = dns_acl_merge(dacl, inner, !neg);
                    dns_acl_detach(&inner);
                    if (per != nullptr) dns_acl_detach(&per);
                    if (result != OMU_R_SUCCESS) goto fail;
                    continue;
                }
            }
            // Still set for keys, localhost, localnets and kept lists, which do not use the
            // per-entry list.
            if (per != nullptr) dns_acl_detach(&per);
            result = grow(dacl);
            if (result != OMU_R_SUCCESS) {
                if (de.nestedacl != nullptr) dns_acl_detach(&de.nestedacl);
                if (de.type == dns_aclelementtype_keyname) dns_name_free(&de.keyname, mctx);
                goto fail;
            }
            // Takes the next number from the counter in the prefix tree, raising it first, so
            // elements are numbered in the order they are added.
            de.node_num = ++dacl->iptable->radix->num_added_node;
            dacl->elements[dacl->length++] = de;
            INSIST(dacl->length <= dacl->alloc);
            continue;
        }
    failper:
        // Releases just the per-entry list; fail then drops the partly built list. A failed inner
        // conversion stored nothing, so inner needs no cleanup here.
        if (per != nullptr) dns_acl_detach(&per);
        goto fail;
    }
    *target = dacl;
    return OMU_R_SUCCESS;

fail:
    dns_acl_detach(&dacl);
    return result;
}

}  // namespace

void cfg_aclconfctx_init(cfg_aclconfctx_t *ctx) {
    REQUIRE(ctx != nullptr);
    OMU_LIST_INIT(ctx->named_acl_cache);
    ctx->index = nullptr;
}

void cfg_aclconfctx_destroy(cfg_aclconfctx_t *ctx) {
    REQUIRE(ctx != nullptr);
    dns_acl_t *dacl = OMU_LIST_HEAD(ctx->named_acl_cache);
    while (dacl != nullptr) {
        // Read before the detach, which may free the list together with its link.
        dns_acl_t *next = OMU_LIST_NEXT(dacl, nextincache);
        OMU_LIST_UNLINK(ctx->named_acl_cache, dacl, nextincache);
        dns_acl_detach(&dacl);
        dacl = next;
    }
    // The cast is needed for the destructor to run. The index holds no references, so deleting it
    // after the detaches releases nothing twice.
    delete static_cast<Index *>(ctx->index);
    ctx->index = nullptr;
}

omu_result_t cfg_acl_fromconfig(const cfg_obj_t *caml, const cfg_obj_t *cctx, omu_log_t *lctx,
                                cfg_aclconfctx_t *ctx, omu_mem_t *mctx, unsigned int nest_level,
                                dns_acl_t **target) {
    REQUIRE(caml != nullptr && ctx != nullptr && mctx != nullptr);
    REQUIRE(target != nullptr && *target == nullptr);
    // The hash containers and strings report lack of memory by throwing, and this turns it into
    // the result code callers expect.
    try {
        return convert(caml, cctx, lctx, ctx, mctx, nest_level, target);
    } catch (const std::bad_alloc &) {
        return OMU_R_NOMEMORY;
    }
}
