// Association lists over command-channel values: definition in order,
// lookups, deletion and the multi-line diagnostic dump.
#include <omu/assertions.h>
#include <omucc/alist.h>

#include <cstring>

namespace {

// Keeps key/value tables as ordinary lists whose first cell holds a marker string, followed by one
// (key . value) pair per entry. Searches and edits check the marker first, and omucc_alist_assq is
// the linear search behind both define and the lookups. The marker cell is never removed, so the
// head of the list stays the same while entries come and go. Lookups hand out pointers into the
// table, which stop being valid once the entry is redefined, deleted or freed.
constexpr const char *ALIST_TAG = "*alist*";
constexpr unsigned int MAX_INDENT = 64;
const char spaces[MAX_INDENT + 1] =
    "                                                                ";

// The precision selects how many characters of the fixed blank string are printed, so deeper
// levels are clamped to its length: 12 prints 12 blanks, 80 prints 64.
void indent_to(unsigned int n, FILE *stream) {
    if (n > MAX_INDENT) n = MAX_INDENT;
    fprintf(stream, "%.*s", static_cast<int>(n), spaces);
}

}  // namespace

omucc_sexpr_t *omucc_alist_create(void) {
    omucc_sexpr_t *tag = omucc_sexpr_fromstring(ALIST_TAG);
    if (tag == nullptr) return nullptr;
    omucc_sexpr_t *alist = omucc_sexpr_cons(tag, nullptr);
    if (alist == nullptr) omucc_sexpr_free(&tag);
    return alist;
}

// A list counts as a table only when its first cell is a string equal to the marker. Null gives
// false, so a lookup result can be tested directly.
omu_boolean_t omucc_alist_alistp(omucc_sexpr_t *sexpr) {
    if (sexpr == nullptr || sexpr->type != OMUCC_SEXPR_PAIR) return OMU_FALSE;
    omucc_sexpr_t *car = sexpr->value.as_dottedpair.car;
    return car != nullptr && car->type == OMUCC_SEXPR_STRING &&
           strcmp(car->value.as_string, ALIST_TAG) == 0;
}

omu_boolean_t omucc_alist_emptyp(omucc_sexpr_t *alist) {
    REQUIRE(omucc_alist_alistp(alist));
    return omucc_sexpr_cdr(alist) == nullptr;
}

omucc_sexpr_t *omucc_alist_first(omucc_sexpr_t *alist) {
    REQUIRE(omucc_alist_alistp(alist));
    return omucc_sexpr_cdr(alist);
}

// Returns the pair itself, still owned by the table, so that omucc_alist_define can swap its value
// in place. An entry that is not a pair fails the REQUIRE, while a pair whose key is not a string
// is skipped.
omucc_sexpr_t *omucc_alist_assq(omucc_sexpr_t *alist, const char *key) {
    REQUIRE(omucc_alist_alistp(alist));
    REQUIRE(key != nullptr);
    for (omucc_sexpr_t *elt = omucc_sexpr_cdr(alist); elt != nullptr; elt = omucc_sexpr_cdr(elt)) {
        omucc_sexpr_t *pair = omucc_sexpr_car(elt);
        REQUIRE(pair != nullptr && pair->type == OMUCC_SEXPR_PAIR);
        omucc_sexpr_t *k = omucc_sexpr_car(pair);
        if (k != nullptr && k->type == OMUCC_SEXPR_STRING && strcmp(k->value.as_string, key) == 0)
            return pair;
    }
    return nullptr;
}

omucc_sexpr_t *omucc_alist_delete(omucc_sexpr_t *alist, const char *key) {
    REQUIRE(omucc_alist_alistp(alist));
    REQUIRE(key != nullptr);
    // Starting at the marker cell gives even the first entry a predecessor to relink.
    omucc_sexpr_t *prev = alist;
    for (omucc_sexpr_t *elt = omucc_sexpr_cdr(alist); elt != nullptr;
         prev = elt, elt = omucc_sexpr_cdr(elt)) {
        omucc_sexpr_t *pair = omucc_sexpr_car(elt);
        REQUIRE(pair != nullptr && pair->type == OMUCC_SEXPR_PAIR);
        omucc_sexpr_t *k = omucc_sexpr_car(pair);
        if (k != nullptr && k->type == OMUCC_SEXPR_STRING && strcmp(k->value.as_string, key) == 0) {
            omucc_sexpr_setcdr(prev, omucc_sexpr_cdr(elt));
            // Cut the cell loose before freeing it, or the rest of the table would be freed with
            // it.
            omucc_sexpr_setcdr(elt, nullptr);
            omucc_sexpr_free(&elt);
            break;
        }
    }
    return alist;
}

// On success the table owns value; on a null return the caller still does. An existing key keeps
// its position and its pair, and only the value is replaced.
omucc_sexpr_t *omucc_alist_define(omucc_sexpr_t *alist, const char *key, omucc_sexpr_t *value) {
    omucc_sexpr_t *pair = omucc_alist_assq(alist, key);
    if (pair != nullptr) {
        omucc_sexpr_t *old = omucc_sexpr_cdr(pair);
        omucc_sexpr_free(&old);
        omucc_sexpr_setcdr(pair, value);
        return pair;
    }
    omucc_sexpr_t *k = omucc_sexpr_fromstring(key);
    if (k == nullptr) return nullptr;
    pair = omucc_sexpr_cons(k, value);
    if (pair == nullptr) {
        omucc_sexpr_free(&k);
        return nullptr;
    }
    if (omucc_sexpr_addtolist(&alist, pair) == nullptr) {
        // Hand value back to the caller: free only what was made here.
        omucc_sexpr_setcdr(pair, nullptr);
        omucc_sexpr_free(&pair);
        return nullptr;
    }
    return pair;
}

omucc_sexpr_t *omucc_alist_definestring(omucc_sexpr_t *alist, const char *key, const char *str) {
    omucc_sexpr_t *v = omucc_sexpr_fromstring(str);
    if (v == nullptr) return nullptr;
    omucc_sexpr_t *pair = omucc_alist_define(alist, key, v);
    if (pair == nullptr) omucc_sexpr_free(&v);
    return pair;
}

omucc_sexpr_t *omucc_alist_definebinary(omucc_sexpr_t *alist, const char *key,
                                        const omucc_region_t *region) {
    omucc_sexpr_t *v = omucc_sexpr_frombinary(region);
    if (v == nullptr) return nullptr;
    omucc_sexpr_t *pair = omucc_alist_define(alist, key, v);
    if (pair == nullptr) omucc_sexpr_free(&v);
    return pair;
}

// Null means either a missing key or an entry whose value is null; omucc_alist_assq tells the two
// apart.
omucc_sexpr_t *omucc_alist_lookup(omucc_sexpr_t *alist, const char *key) {
    omucc_sexpr_t *pair = omucc_alist_assq(alist, key);
    return pair == nullptr ? nullptr : omucc_sexpr_cdr(pair);
}

// OMU_R_EXISTS means the key is there but its value is not a string. The string stays owned by the
// table, and a null strp just tests presence and type.
omu_result_t omucc_alist_lookupstring(omucc_sexpr_t *alist, const char *key, char **strp) {
    omucc_sexpr_t *pair = omucc_alist_assq(alist, key);
    if (pair == nullptr) return OMU_R_NOTFOUND;
    omucc_sexpr_t *v = omucc_sexpr_cdr(pair);
    if (!omucc_sexpr_stringp(v)) return OMU_R_EXISTS;
    if (strp != nullptr) *strp = v->value.as_string;
    return OMU_R_SUCCESS;
}

omu_result_t omucc_alist_lookupbinary(omucc_sexpr_t *alist, const char *key,
                                      omucc_region_t **regionp) {
    omucc_sexpr_t *pair = omucc_alist_assq(alist, key);
    if (pair == nullptr) return OMU_R_NOTFOUND;
    omucc_sexpr_t *v = omucc_sexpr_cdr(pair);
    if (!omucc_sexpr_binaryp(v)) return OMU_R_EXISTS;
    if (regionp != nullptr) *regionp = &v->value.as_region;
    return OMU_R_SUCCESS;
}

// The opening bracket goes where the cursor already stands, because the caller has written the
// indentation or the "key => " before it. At indent 0 the entries start at column 4 and the
// closing bracket returns to column 0.
void omucc_alist_prettyprint(omucc_sexpr_t *sexpr, unsigned int indent, FILE *stream) {
    unsigned int inner = indent + 4;
    // Tables must be tested first: they are lists too, and the list branch would print the marker
    // as an element.
    if (omucc_alist_alistp(sexpr)) {
        fprintf(stream, "{\n");
        for (omucc_sexpr_t *elt = omucc_alist_first(sexpr); elt != nullptr;
             elt = omucc_sexpr_cdr(elt)) {
            omucc_sexpr_t *pair = omucc_sexpr_car(elt);
            indent_to(inner, stream);
            fprintf(stream, "%s => ", omucc_sexpr_tostring(omucc_sexpr_car(pair)));
            omucc_alist_prettyprint(omucc_sexpr_cdr(pair), inner, stream);
            if (omucc_sexpr_cdr(elt) != nullptr) fprintf(stream, ",");
            fprintf(stream, "\n");
        }
        indent_to(indent, stream);
        fprintf(stream, "}");
    } else if (omucc_sexpr_listp(sexpr)) {
        fprintf(stream, "(\n");
        for (omucc_sexpr_t *elt = sexpr; elt != nullptr; elt = omucc_sexpr_cdr(elt)) {
            indent_to(inner, stream);
            omucc_alist_prettyprint(omucc_sexpr_car(elt), inner, stream);
            // An improper tail ends the walk.
            omucc_sexpr_t *cdr = omucc_sexpr_cdr(elt);
            if (cdr != nullptr && cdr->type != OMUCC_SEXPR_PAIR) {
                fprintf(stream, " . ");
                omucc_sexpr_print(cdr, stream);
                fprintf(stream, "\n");
                break;
            }
            if (cdr != nullptr) fprintf(stream, ",");
            fprintf(stream, "\n");
        }
        indent_to(indent, stream);
        fprintf(stream, ")");
    } else {
        omucc_sexpr_print(sexpr, stream);
    }
}
