// What the configuration tests compare trees with: the number of fields
// of a tuple type, and the structural equality of two parsed trees.
#pragma once

#include <omu/netaddr.h>
#include <omu/result.h>
#include <omu/sockaddr.h>
#include <omucfg/cfg.h>
#include <omucfg/grammar.h>

#include <string>

namespace cfgtree {

// The value of a clause of a map (null when absent).
inline const cfg_obj_t *map_value(const cfg_obj_t *map, const char *name) {
    const cfg_obj_t *obj = nullptr;
    if (cfg_map_get(map, name, &obj) != OMU_R_SUCCESS) return nullptr;
    return obj;
}

// The number of fields of a tuple type.
inline size_t tuple_fields(const cfg_type_t *type) {
    const cfg_tuplefielddef_t *f = static_cast<const cfg_tuplefielddef_t *>(type->of);
    size_t n = 0;
    while (f[n].name != nullptr) n++;
    return n;
}

// Structural equality of two trees: the same types and values, maps with
// the same clauses, lists and tuples element by element. File names and
// lines are not compared. On a difference `why` says where.
inline bool same_tree(const cfg_obj_t *a, const cfg_obj_t *b, std::string *why,
                      const std::string &path = "") {
    auto differ = [&](const std::string &what) {
        *why = path + ": " + what;
        return false;
    };
    if (a == nullptr || b == nullptr) return a == b ? true : differ("null against an object");
    if (a->type != b->type)
        return differ(std::string("type ") + a->type->name + " against " + b->type->name);
    const cfg_rep_t *rep = a->type->rep;
    if (rep == &cfg_rep_uint32)
        return a->value.uint32 == b->value.uint32 ? true : differ("uint32 values");
    if (rep == &cfg_rep_uint64)
        return a->value.uint64 == b->value.uint64 ? true : differ("uint64 values");
    if (rep == &cfg_rep_boolean)
        return a->value.boolean == b->value.boolean ? true : differ("boolean values");
    if (rep == &cfg_rep_void) return true;
    if (rep == &cfg_rep_string) {
        std::string sa(a->value.string.base, a->value.string.length);
        std::string sb(b->value.string.base, b->value.string.length);
        return sa == sb ? true : differ("strings '" + sa + "' and '" + sb + "'");
    }
    if (rep == &cfg_rep_sockaddr)
        return omu_sockaddr_equal(&a->value.sockaddr, &b->value.sockaddr) ? true
                                                                          : differ("sockaddrs");
    if (rep == &cfg_rep_netprefix)
        return omu_netaddr_equal(&a->value.netprefix.address, &b->value.netprefix.address) &&
                       a->value.netprefix.prefixlen == b->value.netprefix.prefixlen
                   ? true
                   : differ("netprefixes");
    if (rep == &cfg_rep_tuple) {
        const cfg_tuplefielddef_t *f = static_cast<const cfg_tuplefielddef_t *>(a->type->of);
        for (size_t i = 0; f[i].name != nullptr; i++)
            if (!same_tree(a->value.tuple[i], b->value.tuple[i], why, path + "." + f[i].name))
                return false;
        return true;
    }
    if (rep == &cfg_rep_list) {
        const cfg_listelt_t *ea = cfg_list_first(a);
        const cfg_listelt_t *eb = cfg_list_first(b);
        for (int i = 0; ea != nullptr && eb != nullptr; i++) {
            if (!same_tree(cfg_listelt_value(ea), cfg_listelt_value(eb), why,
                           path + "[" + std::to_string(i) + "]"))
                return false;
            ea = cfg_list_next(ea);
            eb = cfg_list_next(eb);
        }
        return ea == eb ? true : differ("list lengths");
    }
    if (rep == &cfg_rep_map) {
        if (!same_tree(cfg_map_getname(a), cfg_map_getname(b), why, path + "(name)")) return false;
        for (const cfg_clausedef_t *const *set = a->value.map.clausesets; *set != nullptr; set++)
            for (const cfg_clausedef_t *c = *set; c->name != nullptr; c++) {
                const cfg_obj_t *va = map_value(a, c->name);
                const cfg_obj_t *vb = map_value(b, c->name);
                if (!same_tree(va, vb, why, path + "/" + c->name)) return false;
            }
        return true;
    }
    return differ(std::string("unknown representation ") + rep->name);
}

}  // namespace cfgtree
