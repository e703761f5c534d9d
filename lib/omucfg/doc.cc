// Grammar documentation printing: each type's doc function
// writes the syntax it accepts in a compact notation, and walking a
// top-level type gives a reference of a whole configuration language.
#include <omu/assertions.h>
#include <omu/util.h>
#include <omucfg/cfg.h>
#include <omucfg/grammar.h>

namespace {

// One tab for each map that is currently open.
void print_indent(cfg_printer_t *pctx) {
    for (int i = 0; i < pctx->indent; i++) cfg_print_chars(pctx, "\t", 1);
}

// The flag comments, in this order.
constexpr struct {
    unsigned int flag;
    const char *text;
} flagtexts[] = {
    {CFG_CLAUSE_NOTIMP, "not implemented"}, {CFG_CLAUSE_NYI, "not yet implemented"},
    {CFG_CLAUSE_OBSOLETE, "obsolete"},      {CFG_CLAUSE_NEWDEFAULT, "default changed"},
    {CFG_CLAUSE_TESTONLY, "test only"},
};

// Writes the flags as a trailing comment, or nothing if none is set. A clause that is obsolete and
// test only ends in " // obsolete, test only".
void print_clause_flags(cfg_printer_t *pctx, unsigned int flags) {
    bool first = true;
    for (const auto &ft : flagtexts) {
        if ((flags & ft.flag) == 0) continue;
        cfg_print_cstr(pctx, first ? " // " : ", ");
        cfg_print_cstr(pctx, ft.text);
        first = false;
    }
}

// Joins the address forms that the flags allow with " | ", in a fixed order. V4 and V6 together
// give "<ipv4_address> | <ipv6_address>".
void doc_address_alternatives(cfg_printer_t *pctx, unsigned int flags) {
    bool first = true;
    auto alt = [&](const char *s) {
        if (!first) cfg_print_cstr(pctx, " | ");
        cfg_print_cstr(pctx, s);
        first = false;
    };
    if ((flags & CFG_ADDRESS_V4) != 0) alt("<ipv4_address>");
    if ((flags & CFG_ADDRESS_V6) != 0) alt("<ipv6_address>");
    if ((flags & CFG_ADDRESS_WILD) != 0) alt("*");
}

}  // namespace

// Sets up a printer that starts at indent 0 and passes the text to f in pieces as it is produced.
// Each piece comes with a length, and closure is handed through untouched.
void cfg_print_grammar(const cfg_type_t *type,
                       void (*f)(void *closure, const char *text, int textlen), void *closure) {
    REQUIRE(type != nullptr);
    REQUIRE(f != nullptr);
    cfg_printer_t pctx;
    pctx.f = f;
    pctx.closure = closure;
    pctx.indent = 0;
    cfg_doc_obj(&pctx, type);
}

// The single point through which types reach their doc function. Tuples, lists and maps call it
// again for their parts, so the descent ends at types whose function writes text only.
void cfg_doc_obj(cfg_printer_t *pctx, const cfg_type_t *type) {
    REQUIRE(type->doc != nullptr);
    type->doc(pctx, type);
}

// For types with no inner syntax to show: the type's name stands for it, as in "<integer>".
void cfg_doc_terminal(cfg_printer_t *pctx, const cfg_type_t *type) {
    cfg_print_chars(pctx, "<", 1);
    cfg_print_cstr(pctx, type->name);
    cfg_print_chars(pctx, ">", 1);
}

// Writes the fields in order on one line; the array in type->of ends at a null name.
void cfg_doc_tuple(cfg_printer_t *pctx, const cfg_type_t *type) {
    const auto *fields = static_cast<const cfg_tuplefielddef_t *>(type->of);
    bool need_space = false;
    for (const cfg_tuplefielddef_t *f = fields; f->name != nullptr; f++) {
        if (need_space) cfg_print_chars(pctx, " ", 1);
        cfg_doc_obj(pctx, f->type);
        // The next separator depends on the field just written. After a void field none is added:
        // for a, void, b the space written before the void field already parts a from b.
        need_space = f->type->print != cfg_print_void;
    }
}

// Shows the element syntax once, and "; ..." stands for the repetition.
void cfg_doc_bracketed_list(cfg_printer_t *pctx, const cfg_type_t *type) {
    cfg_print_cstr(pctx, "{ ");
    cfg_doc_obj(pctx, static_cast<const cfg_type_t *>(type->of));
    cfg_print_cstr(pctx, "; ... }");
}

// Writes a braced block with one clause to a line. What may stand before the brace is not stored
// in the type, so it is told from the parse function: a name, an address or a prefix.
void cfg_doc_map(cfg_printer_t *pctx, const cfg_type_t *type) {
    if (type->parse == cfg_parse_named_map) {
        cfg_doc_obj(pctx, &cfg_type_astring);
        cfg_print_chars(pctx, " ", 1);
    } else if (type->parse == cfg_parse_addressed_map) {
        cfg_doc_obj(pctx, &cfg_type_netaddr);
        cfg_print_chars(pctx, " ", 1);
    } else if (type->parse == cfg_parse_netprefix_map) {
        cfg_doc_obj(pctx, &cfg_type_netprefix);
        cfg_print_chars(pctx, " ", 1);
    }
    cfg_print_chars(pctx, "{\n", 2);
    pctx->indent++;
    // Two levels of arrays: a list of clause sets ended by a null pointer, and in each set the
    // clauses up to a null name.
    for (const cfg_clausedef_t *const *set = static_cast<const cfg_clausedef_t *const *>(type->of);
         *set != nullptr; set++) {
        for (const cfg_clausedef_t *clause = *set; clause->name != nullptr; clause++) {
            print_indent(pctx);
            cfg_print_cstr(pctx, clause->name);
            // A void clause is just its name, so it gets no space before the semicolon.
            if (clause->type->print != cfg_print_void) cfg_print_chars(pctx, " ", 1);
            cfg_doc_obj(pctx, clause->type);
            cfg_print_chars(pctx, ";", 1);
            print_clause_flags(pctx, clause->flags);
            cfg_print_chars(pctx, "\n", 1);
        }
    }
    // Lowered before the closing brace, so that it lines up with the line that opened the map.
    pctx->indent--;
    print_indent(pctx);
    cfg_print_chars(pctx, "}", 1);
}

// The form for a map without braces. Clauses start at the margin and end in a blank line; maps
// inside them do their own indenting from the current level.
void cfg_doc_mapbody(cfg_printer_t *pctx, const cfg_type_t *type) {
    for (const cfg_clausedef_t *const *set = static_cast<const cfg_clausedef_t *const *>(type->of);
         *set != nullptr; set++) {
        for (const cfg_clausedef_t *clause = *set; clause->name != nullptr; clause++) {
            cfg_print_cstr(pctx, clause->name);
            cfg_print_chars(pctx, " ", 1);
            cfg_doc_obj(pctx, clause->type);
            cfg_print_chars(pctx, ";\n\n", 3);
        }
    }
}

void cfg_doc_netaddr(cfg_printer_t *pctx, const cfg_type_t *type) {
    const unsigned int flags = *static_cast<const unsigned int *>(type->of);
    // A single family needs no parentheses. The test is for equality, so V4 with the wildcard
    // still gives "( <ipv4_address> | * )".
    bool bare = flags == CFG_ADDRESS_V4 || flags == CFG_ADDRESS_V6;
    if (!bare) cfg_print_cstr(pctx, "( ");
    doc_address_alternatives(pctx, flags);
    if (!bare) cfg_print_cstr(pctx, " )");
}

// Here the parentheses are written even for one form, as in "( <ipv4_address> ) [ port <integer>
// ]".
void cfg_doc_sockaddr(cfg_printer_t *pctx, const cfg_type_t *type) {
    const unsigned int flags = *static_cast<const unsigned int *>(type->of);
    cfg_print_cstr(pctx, "( ");
    doc_address_alternatives(pctx, flags);
    cfg_print_cstr(pctx, " ) ");
    // Where the address may be a wildcard, the port may be one too.
    if ((flags & CFG_ADDRESS_WILD) != 0)
        cfg_print_cstr(pctx, "[ port ( <integer> | * ) ]");
    else
        cfg_print_cstr(pctx, "[ port <integer> ]");
}
