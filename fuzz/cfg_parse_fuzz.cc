// Fuzz target of the configuration parser. The first byte picks the
// top-level grammar (the daemon's file, the control client's file, the
// control key file, a session key file, the trust-anchor file); the rest is
// the text, parsed from a buffer. Whatever parses must print, parse back
// to an equal tree and print the same text again; a daemon configuration
// also goes through the semantic checks; every run gives back all the
// memory it took.
#include <dns/log.h>
#include <omu/buffer.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/netaddr.h>
#include <omu/result.h>
#include <omu/sockaddr.h>
#include <omucfg/cfg.h>
#include <omucfg/grammar.h>
#include <omucfg/log.h>
#include <omucfg/tarnconf.h>
#include <tarnlib/check.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_common.h"

namespace {

const cfg_type_t *const grammars[] = {&cfg_type_tarnsrvconf, &cfg_type_tarnctlconf,
                                      &cfg_type_tarnctlkey, &cfg_type_sessionkey,
                                      &cfg_type_tarnkeys};

void append(void *closure, const char *text, int textlen) {
    static_cast<std::string *>(closure)->append(text, static_cast<size_t>(textlen));
}

std::string print(const cfg_obj_t *obj) {
    std::string s;
    cfg_print(obj, append, &s);
    return s;
}

// Structural equality: same types and values; file names and lines aside.
bool equal(const cfg_obj_t *a, const cfg_obj_t *b) {
    if (a == nullptr || b == nullptr) return a == b;
    if (a->type != b->type) return false;
    const cfg_rep_t *rep = a->type->rep;
    if (rep == &cfg_rep_uint32) return a->value.uint32 == b->value.uint32;
    if (rep == &cfg_rep_uint64) return a->value.uint64 == b->value.uint64;
    if (rep == &cfg_rep_boolean) return a->value.boolean == b->value.boolean;
    if (rep == &cfg_rep_void) return true;
    if (rep == &cfg_rep_string)
        return a->value.string.length == b->value.string.length &&
               memcmp(a->value.string.base, b->value.string.base, a->value.string.length) == 0;
    if (rep == &cfg_rep_sockaddr)
        return omu_sockaddr_equal(&a->value.sockaddr, &b->value.sockaddr) != 0;
    if (rep == &cfg_rep_netprefix)
        return omu_netaddr_equal(&a->value.netprefix.address, &b->value.netprefix.address) &&
               a->value.netprefix.prefixlen == b->value.netprefix.prefixlen;
    if (rep == &cfg_rep_tuple) {
        const auto *f = static_cast<const cfg_tuplefielddef_t *>(a->type->of);
        for (size_t i = 0; f[i].name != nullptr; i++)
            if (!equal(a->value.tuple[i], b->value.tuple[i])) return false;
        return true;
    }
    if (rep == &cfg_rep_list) {
        const cfg_listelt_t *ea = cfg_list_first(a);
        const cfg_listelt_t *eb = cfg_list_first(b);
        for (; ea != nullptr && eb != nullptr; ea = cfg_list_next(ea), eb = cfg_list_next(eb))
            if (!equal(cfg_listelt_value(ea), cfg_listelt_value(eb))) return false;
        return ea == eb;
    }
    if (rep == &cfg_rep_map) {
        if (!equal(cfg_map_getname(a), cfg_map_getname(b))) return false;
        for (const cfg_clausedef_t *const *set = a->value.map.clausesets; *set != nullptr; set++)
            for (const cfg_clausedef_t *c = *set; c->name != nullptr; c++) {
                const cfg_obj_t *va = nullptr, *vb = nullptr;
                (void)cfg_map_get(a, c->name, &va);
                (void)cfg_map_get(b, c->name, &vb);
                if (!equal(va, vb)) return false;
            }
        return true;
    }
    return false;
}

omu_result_t parse(cfg_parser_t *pctx, const std::string &text, const cfg_type_t *type,
                   cfg_obj_t **ret) {
    omu_buffer_t b;
    omu__buffer_init(&b, const_cast<char *>(text.data()), static_cast<unsigned int>(text.size()));
    omu__buffer_add(&b, static_cast<unsigned int>(text.size()));
    return cfg_parse_buffer(pctx, &b, type, ret);
}

// Include statements would read files of the machine (a device among
// them could block the run), so inputs that name one are left alone.
bool names_include(const std::string &text) {
    std::string lower(text);
    for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return lower.find("include") != std::string::npos;
}

// The checks look categories up in a logging context: one for the whole
// run, on memory of its own (outside the per-input leak check), whose
// only channel is the null one, so that reports go nowhere.
omu_log_t *check_log() {
    static omu_log_t *lctx = [] {
        omu_mem_t *mctx = nullptr;
        omu_log_t *l = nullptr;
        omu_logconfig_t *lcfg = nullptr;
        FUZZ_CHECK(omu_mem_create(0, 0, &mctx) == OMU_R_SUCCESS);
        FUZZ_CHECK(omu_log_create(mctx, &l, &lcfg) == OMU_R_SUCCESS);
        cfg_log_init(l);
        dns_log_init(l);
        FUZZ_CHECK(omu_log_usechannel(lcfg, "null", nullptr, nullptr) == OMU_R_SUCCESS);
        return l;
    }();
    return lctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) return 0;
    fuzz_input in(data, size);
    const cfg_type_t *type = grammars[in.byte() % (sizeof(grammars) / sizeof(grammars[0]))];
    std::string text = in.rest();
    if (names_include(text)) return 0;

    fuzz_leakcheck leakcheck;
    cfg_parser_t *pctx = nullptr;
    FUZZ_CHECK(cfg_parser_create(fuzz_mctx(), nullptr, &pctx) == OMU_R_SUCCESS);
    cfg_obj_t *tree = nullptr;
    omu_result_t result = parse(pctx, text, type, &tree);
    FUZZ_CHECK((result == OMU_R_SUCCESS) == (tree != nullptr));
    FUZZ_CHECK(result != OMU_R_SUCCESS || cfg_parser_errors(pctx) == 0);
    if (tree != nullptr) {
        std::string printed = print(tree);
        cfg_parser_t *pctx2 = nullptr;
        FUZZ_CHECK(cfg_parser_create(fuzz_mctx(), nullptr, &pctx2) == OMU_R_SUCCESS);
        cfg_obj_t *tree2 = nullptr;
        FUZZ_CHECK(parse(pctx2, printed, type, &tree2) == OMU_R_SUCCESS);
        FUZZ_CHECK(print(tree2) == printed);
        FUZZ_CHECK(equal(tree, tree2));
        if (type == &cfg_type_tarnsrvconf) {
            omu_result_t checked = tarnlib_check_tarnsrvconf(tree, check_log(), fuzz_mctx());
            FUZZ_CHECK(checked != OMU_R_NOMEMORY);
        }
        cfg_obj_destroy(pctx2, &tree2);
        cfg_parser_destroy(&pctx2);
        cfg_obj_destroy(pctx, &tree);
    }
    cfg_parser_destroy(&pctx);
    return 0;
}
