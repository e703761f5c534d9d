// Command-channel values on the process heap: construction, release,
// field access, predicates and the one-line printer.
#include <omu/assertions.h>
#include <omucc/sexpr.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// One static cell serves every tree that holds true, so its contents must not be changed, and
// omucc_sexpr_free has to leave it alone.
omucc_sexpr_t sexpr_t = {OMUCC_SEXPR_T, {nullptr}};

// Zeroed memory means that a new cell's pointers start out null.
omucc_sexpr_t *newcell(unsigned int type) {
    auto *s = static_cast<omucc_sexpr_t *>(calloc(1, sizeof(omucc_sexpr_t)));
    if (s != nullptr) s->type = type;
    return s;
}

}  // namespace

// Takes over both halves without copying them. A null cdr ends a list; a value of any other kind
// there makes a dotted pair.
omucc_sexpr_t *omucc_sexpr_cons(omucc_sexpr_t *car, omucc_sexpr_t *cdr) {
    omucc_sexpr_t *s = newcell(OMUCC_SEXPR_PAIR);
    if (s == nullptr) return nullptr;
    s->value.as_dottedpair.car = car;
    s->value.as_dottedpair.cdr = cdr;
    return s;
}

omucc_sexpr_t *omucc_sexpr_tconst(void) {
    return &sexpr_t;
}

omucc_sexpr_t *omucc_sexpr_fromstring(const char *str) {
    REQUIRE(str != nullptr);
    omucc_sexpr_t *s = newcell(OMUCC_SEXPR_STRING);
    if (s == nullptr) return nullptr;
    s->value.as_string = strdup(str);
    if (s->value.as_string == nullptr) {
        free(s);
        return nullptr;
    }
    return s;
}

// The region must have rend at or after rstart. For the bytes "abc", four bytes are allocated, the
// fourth is 0, and rend lies three past rstart, so the hidden byte never counts as data.
omucc_sexpr_t *omucc_sexpr_frombinary(const omucc_region_t *region) {
    REQUIRE(region != nullptr);
    omucc_sexpr_t *s = newcell(OMUCC_SEXPR_BINARY);
    if (s == nullptr) return nullptr;
    size_t size = static_cast<size_t>(region->rend - region->rstart);
    // One more byte than the data, always 0, so that text held in a
    // binary cell can be read as a C string in place.
    auto *bytes = static_cast<unsigned char *>(malloc(size + 1));
    if (bytes == nullptr) {
        free(s);
        return nullptr;
    }
    // An empty region may carry null pointers, which memcpy must not be given even for zero bytes.
    // The cell still gets its one-byte block.
    if (size > 0) memcpy(bytes, region->rstart, size);
    bytes[size] = 0;
    s->value.as_region.rstart = bytes;
    s->value.as_region.rend = bytes + size;
    return s;
}

// A cell must belong to one tree only, since one reached twice would be freed twice; the constant
// true is the exception.
void omucc_sexpr_free(omucc_sexpr_t **sexprp) {
    REQUIRE(sexprp != nullptr);
    omucc_sexpr_t *s = *sexprp;
    *sexprp = nullptr;
    // Along the cdr chain iteratively: a long list must not cost one stack
    // frame per element.
    while (s != nullptr) {
        omucc_sexpr_t *next = nullptr;
        switch (s->type) {
            case OMUCC_SEXPR_T:
                // The constant can also be reached as the cdr of a pair. That pair is already
                // freed by then and nothing follows, so returning is enough.
                return;
            case OMUCC_SEXPR_STRING:
                free(s->value.as_string);
                break;
            case OMUCC_SEXPR_PAIR:
                // Recursion is spent on the car alone, so stack depth grows with nesting and not
                // with list length.
                omucc_sexpr_free(&s->value.as_dottedpair.car);
                // Read before the pair is freed below, because the cell is gone afterwards.
                next = s->value.as_dottedpair.cdr;
                break;
            case OMUCC_SEXPR_BINARY:
                free(s->value.as_region.rstart);
                break;
            default:
                INSIST(0);
        }
        free(s);
        s = next;
    }
}

namespace {

// An empty region counts as printable and so comes out as ''. Reading through unsigned char
// matters, as isprint is undefined for negative values other than EOF.
omu_boolean_t printable(const omucc_region_t *r) {
    for (const unsigned char *p = r->rstart; p < r->rend; p++)
        if (!isprint(*p)) return OMU_FALSE;
    return OMU_TRUE;
}

}  // namespace

void omucc_sexpr_print(omucc_sexpr_t *sexpr, FILE *stream) {
    if (sexpr == nullptr) {
        fprintf(stream, "nil");
        return;
    }
    switch (sexpr->type) {
        case OMUCC_SEXPR_T:
            fprintf(stream, "t");
            break;
        case OMUCC_SEXPR_STRING:
            fprintf(stream, "\"%s\"", sexpr->value.as_string);
            break;
        case OMUCC_SEXPR_PAIR: {
            fprintf(stream, "(");
            omucc_sexpr_t *s = sexpr;
            // Follows the cdr chain and writes a dot only before a last cdr that is not a pair.
            // Key "k" bound to "v" gives ("k" . "v"), but bound to the list "x", "y" it gives ("k"
            // "x" "y"), since the list simply continues the chain.
            for (;;) {
                omucc_sexpr_print(s->value.as_dottedpair.car, stream);
                omucc_sexpr_t *cdr = s->value.as_dottedpair.cdr;
                if (cdr == nullptr) break;
                if (cdr->type != OMUCC_SEXPR_PAIR) {
                    fprintf(stream, " . ");
                    omucc_sexpr_print(cdr, stream);
                    break;
                }
                fprintf(stream, " ");
                s = cdr;
            }
            fprintf(stream, ")");
            break;
        }
        case OMUCC_SEXPR_BINARY: {
            const omucc_region_t *r = &sexpr->value.as_region;
            if (printable(r)) {
                // The precision stops the output at rend, so it does not depend on the hidden 0
                // byte.
                fprintf(stream, "'%.*s'", static_cast<int>(r->rend - r->rstart), r->rstart);
            } else {
                fprintf(stream, "0x");
                for (const unsigned char *p = r->rstart; p < r->rend; p++)
                    fprintf(stream, "%02x", *p);
            }
            break;
        }
        default:
            INSIST(0);
    }
}

// Null is refused here, unlike in Lisp, so code walking a list must test for its end before asking
// for car or cdr.
omucc_sexpr_t *omucc_sexpr_car(omucc_sexpr_t *list) {
    REQUIRE(list != nullptr && list->type == OMUCC_SEXPR_PAIR);
    return list->value.as_dottedpair.car;
}

omucc_sexpr_t *omucc_sexpr_cdr(omucc_sexpr_t *list) {
    REQUIRE(list != nullptr && list->type == OMUCC_SEXPR_PAIR);
    return list->value.as_dottedpair.cdr;
}

// The old car is overwritten, not freed. Fetch it first if it is to be released or moved
// elsewhere; the pair owns the new one from here on.
void omucc_sexpr_setcar(omucc_sexpr_t *pair, omucc_sexpr_t *car) {
    REQUIRE(pair != nullptr && pair->type == OMUCC_SEXPR_PAIR);
    pair->value.as_dottedpair.car = car;
}

void omucc_sexpr_setcdr(omucc_sexpr_t *pair, omucc_sexpr_t *cdr) {
    REQUIRE(pair != nullptr && pair->type == OMUCC_SEXPR_PAIR);
    pair->value.as_dottedpair.cdr = cdr;
}

// Walks to the tail on each call, so building a long list from its head takes quadratic time.
// Passing a pointer that holds the last returned pair avoids the walk.
omucc_sexpr_t *omucc_sexpr_addtolist(omucc_sexpr_t **listp, omucc_sexpr_t *element) {
    REQUIRE(listp != nullptr);
    omucc_sexpr_t *list = *listp;
    REQUIRE(list == nullptr || list->type == OMUCC_SEXPR_PAIR);
    // Allocated before the list is touched, so a failure leaves it unchanged.
    omucc_sexpr_t *elt = omucc_sexpr_cons(element, nullptr);
    if (elt == nullptr) return nullptr;
    if (list == nullptr) {
        *listp = elt;
        return elt;
    }
    while (list->value.as_dottedpair.cdr != nullptr) list = list->value.as_dottedpair.cdr;
    // The walk does not check cell types, so the list must end in null and not in a dotted value.
    list->value.as_dottedpair.cdr = elt;
    return elt;
}

// Looks at the first cell only, so a dotted pair such as ("a" . "b") passes too.
omu_boolean_t omucc_sexpr_listp(omucc_sexpr_t *sexpr) {
    return sexpr == nullptr || sexpr->type == OMUCC_SEXPR_PAIR;
}

omu_boolean_t omucc_sexpr_emptyp(omucc_sexpr_t *sexpr) {
    return sexpr == nullptr;
}

omu_boolean_t omucc_sexpr_stringp(omucc_sexpr_t *sexpr) {
    return sexpr != nullptr && sexpr->type == OMUCC_SEXPR_STRING;
}

omu_boolean_t omucc_sexpr_binaryp(omucc_sexpr_t *sexpr) {
    return sexpr != nullptr && sexpr->type == OMUCC_SEXPR_BINARY;
}

// The result points into the cell and lasts only as long as it does. Binary data with an inner
// zero looks shorter as a C string: 61 00 62 reads as "a".
char *omucc_sexpr_tostring(omucc_sexpr_t *sexpr) {
    REQUIRE(sexpr != nullptr &&
            (sexpr->type == OMUCC_SEXPR_STRING || sexpr->type == OMUCC_SEXPR_BINARY));
    if (sexpr->type == OMUCC_SEXPR_BINARY)
        return reinterpret_cast<char *>(sexpr->value.as_region.rstart);
    return sexpr->value.as_string;
}

// This is the cell's own region, not a copy. Its rstart is what omucc_sexpr_free later passes to
// free, so code that advances rstart, as omucc_base64_encode does with its source, must be given a
// copy of the region.
omucc_region_t *omucc_sexpr_tobinary(omucc_sexpr_t *sexpr) {
    REQUIRE(sexpr != nullptr && sexpr->type == OMUCC_SEXPR_BINARY);
    return &sexpr->value.as_region;
}
