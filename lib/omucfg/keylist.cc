// The key list of a control channel ("keylist": { <string>; ... }), named
// by the keyword type controls_keys but defined by no grammar table.
#include <omucfg/grammar.h>

const cfg_type_t cfg_type_keylist = {
    "keylist",     cfg_parse_bracketed_list, cfg_print_bracketed_list, cfg_doc_bracketed_list,
    &cfg_rep_list, &cfg_type_astring};
