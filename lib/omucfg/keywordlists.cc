// The keyword types whose values are lists of names or keys,
// apart from the other value types so that only programs that
// link the daemon grammar (which defines cfg_type_namelist) pull them in;
// and the key list of the controls statement.
#include <omucfg/grammar.h>

namespace {
const keyword_type_t exclude_kw = {"exclude", &cfg_type_namelist};
const keyword_type_t exceptionnames_kw = {"except-from", &cfg_type_namelist};
const keyword_type_t controls_keys_kw = {"keys", &cfg_type_keylist};
}  // namespace

const cfg_type_t cfg_type_optional_exclude = {"optional_exclude", cfg_parse_optional_keyvalue,
                                              cfg_print_keyvalue, cfg_doc_optional_keyvalue,
                                              &cfg_rep_list,      &exclude_kw};
const cfg_type_t cfg_type_optional_exceptionnames = {
    "optional_allow", cfg_parse_optional_keyvalue, cfg_print_keyvalue, cfg_doc_optional_keyvalue,
    &cfg_rep_list,    &exceptionnames_kw};
const cfg_type_t cfg_type_controls_keys = {"controls_keys",    cfg_parse_optional_keyvalue,
                                           cfg_print_keyvalue, cfg_doc_optional_keyvalue,
                                           &cfg_rep_list,      &controls_keys_kw};
