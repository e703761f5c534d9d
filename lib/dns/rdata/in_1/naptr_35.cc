// NAPTR (type 35, class IN): order and preference, the flags, service and
// substitution-expression strings, and a replacement domain never
// compressed. The expression is checked whenever a record is read or
// built, with a screen in front of the platform's compiler because the
// pattern comes from the network.
#include <locale.h>
#include <regex.h>

#include <cstdio>
#include <cstring>

#include "rdata/charstring_p.h"
#include "rdata/in_1/naptr_p.h"
#include "rdata/namefield_p.h"

using namespace dns__rdata;

// ---------------------------------------------------------------------------
// The expression check.

namespace dns__naptr {

namespace {

// One level of parentheses: the cost of the alternatives already closed,
// of the branch being read, and of the last atom of that branch (which a
// following repetition multiplies).
struct frame {
    // A level costs alts + seq, and last is already counted inside seq. For "ab|c" the two letters
    // make seq 2, the bar moves that plus one into alts (3), and "c" makes seq 1, so the level
    // costs 4.
    unsigned int alts;
    unsigned int seq;
    unsigned int last;
    unsigned int lastrep;  // repetitions nested around the last atom
    unsigned int maxrep;   // the most around any atom of this level
};

// Reads a repetition count of at most three digits; more digits, or a
// value above max_repeat, make it unbounded (refused by the caller).
unsigned int count_at(const char *p, size_t length, size_t *i, bool *present) {
    unsigned int value = 0;
    *present = false;
    while (*i < length && p[*i] >= '0' && p[*i] <= '9') {
        // Once the value has passed max_repeat it stops growing, so a long run of digits cannot
        // overflow it. The digits are still consumed, leaving *i on the first character that is
        // not one. Without digits the result is 0 and *present stays false, which lets the caller
        // tell "{2,}" from "{2,0}".
        if (value <= max_repeat) value = value * 10 + static_cast<unsigned int>(p[*i] - '0');
        *present = true;
        (*i)++;
    }
    return value;
}

}  // namespace

// Estimates in one pass how large the compiled pattern would become, without compiling it. Each
// character updates the frame of the innermost open group, and a closed group becomes a single
// atom of the level around it. The pass stops at the first refusal, and stats, when given, is
// filled in either way.
omu_result_t screen(const char *p, size_t length, screenstats *stats) {
    // Level 0 is the text outside all parentheses, hence one frame more than max_depth.
    frame stack[max_depth + 1] = {};
    unsigned int depth = 0, deepest = 0, steps = 0;
    omu_result_t result = OMU_R_SUCCESS;

    // The estimate of the whole pattern so far: every open level's part.
    auto total = [&]() {
        // Counting the group nodes in advance means that closing a group leaves the total
        // unchanged. "(a(b" gives 2 for the open levels plus 1 for each letter, 4 in all; after
        // ")" the inner group is an atom of cost 2, and 1 + 3 is still 4.
        unsigned int sum = depth;  // the group node of each open level
        for (unsigned int d = 0; d <= depth; d++) sum += stack[d].alts + stack[d].seq;
        return sum;
    };
    // Adds an atom to the current branch. reps is the repetition nesting already inside it, which
    // is 0 for a plain character and the inner maxrep for a group.
    auto atom = [&](unsigned int cost, unsigned int reps = 0) {
        frame &f = stack[depth];
        f.seq += cost;
        f.last = cost;
        f.lastrep = reps;
        if (reps > f.maxrep) f.maxrep = reps;
    };
    // A repetition keeping `copies` copies of the last atom, plus its own
    // node. Repetitions nested more than max_nesting deep around one atom
    // (stacked, "a*{,6}*{,6}", or through groups) are refused: the
    // compiler's closure tables grow exponentially with that nesting even
    // where the size estimate stays small. Adjacent repetitions are
    // undefined in extended expressions anyway.
    auto repeat = [&](unsigned int copies) {
        frame &f = stack[depth];
        // The grown cost replaces the atom's old share of seq. In "(ab){3}" the group costs 3 and
        // grows to 3 * 3 + 1 = 10. Zero copies count as one, so a repetition never makes the
        // estimate smaller. The test against max_cost after each construct bounds last before it
        // can be multiplied again.
        unsigned int grown = f.last * (copies == 0 ? 1 : copies) + 1;
        f.seq += grown - f.last;
        f.last = grown;
        // The nesting adds up through groups: in "(a*)*" the inner star leaves maxrep 1, the group
        // becomes an atom with lastrep 1, and the outer star raises it to 2.
        if (++f.lastrep > f.maxrep) f.maxrep = f.lastrep;
        if (f.lastrep > max_nesting) result = DNS_R_SYNTAX;
    };

    size_t i = 0;
    while (i < length && result == OMU_R_SUCCESS) {
        char c = p[i++];
        steps++;
        switch (c) {
            case '(':
                // This test must precede the increment below, which would otherwise index past the
                // end of the stack. The break only leaves the switch; the loop then ends because
                // result is no longer a success.
                if (depth == max_depth) {
                    result = DNS_R_SYNTAX;
                    break;
                }
                // The frame is cleared because an earlier group at the same depth may have left
                // its costs there.
                stack[++depth] = frame{};
                if (depth > deepest) deepest = depth;
                break;
            case ')':
                if (depth == 0) {
                    atom(1);  // an unmatched ")" is an ordinary character
                } else {
                    // Both values are read before depth drops, as they belong to the inner frame.
                    // "(a|b)" has alts 2 and seq 1, so with its own node it costs 4 as an atom of
                    // the outer level.
                    unsigned int group = stack[depth].alts + stack[depth].seq + 1;
                    unsigned int reps = stack[depth].maxrep;
                    depth--;
                    atom(group, reps);
                }
                break;
            case '|':
                // The finished branch moves to alts with one more for the alternation itself. last
                // and lastrep are cleared so that a repetition right after the bar does not
                // multiply an atom of the previous branch, while maxrep stays because a repetition
                // after the group would enclose every branch.
                stack[depth].alts += stack[depth].seq + 1;
                stack[depth].seq = 0;
                stack[depth].last = 0;
                stack[depth].lastrep = 0;
                break;
            case '*':
            case '?':
                repeat(1);
                break;
            case '+':
                repeat(2);  // compiled as the atom followed by its starred copy
                break;
            case '{': {
                size_t start = i;
                bool lowgiven, highgiven = false, comma = false;
                // With no comma the upper bound equals the lower one, so "{3}" means exactly
                // three.
                unsigned int low = count_at(p, length, &i, &lowgiven), high = low;
                if (i < length && p[i] == ',') {
                    comma = true;
                    i++;
                    high = count_at(p, length, &i, &highgiven);
                }
                // The compiler refuses an interval that is not closed, too.
                if (i >= length || p[i] != '}' || low > max_repeat || high > max_repeat ||
                    (comma && highgiven && lowgiven && low > high)) {
                    result = DNS_R_SYNTAX;
                    break;
                }
                i++;
                // The opening brace was counted at the top of the loop; this adds the rest, so
                // steps covers every character passed over.
                steps += static_cast<unsigned int>(i - start);
                // An interval without an upper bound keeps the required copies and one repeated
                // copy, so "{2,}" counts 3. Otherwise the upper bound decides: "{2,5}" counts 5
                // and "{3}" counts 3.
                repeat(comma && !highgiven ? low + 1 : high);
                break;
            }
            case '[': {
                // The bracket ends at the first "]" that is neither its
                // first member nor inside a [:class:], [=equiv=] or
                // [.coll.] element, as the compiler reads it.
                size_t j = i;
                // The order of these two tests matters: a "]" is also an ordinary member directly
                // after the "^". Both "[]a]" and "[^]a]" therefore end at their last character.
                if (j < length && p[j] == '^') j++;
                if (j < length && p[j] == ']') j++;
                bool closed = false;
                while (j < length) {
                    if (p[j] == '[' && j + 1 < length &&
                        (p[j + 1] == ':' || p[j + 1] == '=' || p[j + 1] == '.')) {
                        // Skips the whole element, so that its own "]" does not end the bracket.
                        // In "[[:alpha:]]" k stops at the second ":", j moves past the ":]" pair,
                        // and the final "]" closes the expression.
                        char delim = p[j + 1];
                        size_t k = j + 2;
                        while (k + 1 < length && !(p[k] == delim && p[k + 1] == ']')) k++;
                        if (k + 1 >= length) break;  // never closed
                        j = k + 2;
                        continue;
                    }
                    if (p[j] == ']') {
                        closed = true;
                        j++;
                        break;
                    }
                    j++;
                }
                steps += static_cast<unsigned int>(j - i);
                i = j;
                if (!closed) {
                    result = DNS_R_SYNTAX;
                    break;
                }
                // A bracket counts as one atom however many members it lists.
                atom(1);
                break;
            }
            case '\\':
                // A backslash with nothing after it is refused. Otherwise the next character is
                // consumed here, so "\(" opens no group and "\*" repeats nothing.
                if (i >= length) {
                    result = DNS_R_SYNTAX;
                    break;
                }
                i++;
                steps++;
                atom(1);
                break;
            default:
                atom(1);
                break;
        }
        // Costs only grow, so the first excess decides.
        if (result == OMU_R_SUCCESS && total() > max_cost) result = DNS_R_SYNTAX;
    }
    // On a refusal the figures describe the pattern up to the point where reading stopped. The
    // cost is capped at max_cost + 1, which stands for any excess.
    if (stats != nullptr) {
        stats->steps = steps;
        unsigned int t = total();
        stats->cost = t > max_cost + 1 ? max_cost + 1 : t;
        stats->depth = deepest;
    }
    return result;
}

namespace {

// The compiler reads patterns under the C locale, whatever the process's
// locale is: byte for byte, with no multibyte or collation tables.
locale_t c_locale() {
    // Created on the first call and kept for the life of the process. A failure is kept as well,
    // in which case each later call returns the null locale too.
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

}  // namespace

// Checks one stored character-string, its length byte first, of the form delimiter, pattern,
// delimiter, replacement, delimiter, flags. For "!(a)b!\1c!i" the delimiter is "!", the pattern
// "(a)b" has one group, the replacement refers to group 1, and the flag asks for matching without
// regard to case, so it is accepted. An empty string is valid and means there is no expression.
omu_result_t txt_valid_regex(const unsigned char *txt, screenstats *stats) {
    if (stats != nullptr) *stats = screenstats{};
    unsigned int n = txt[0];
    const unsigned char *p = txt + 1;
    if (n == 0) return OMU_R_SUCCESS;

    unsigned char delim = p[0];
    // These characters already have a meaning inside the expression: digits name groups after a
    // backslash, the backslash escapes, and "i" is the flag. As delimiters they would make the
    // split ambiguous.
    if (delim == '\0' || (delim >= '0' && delim <= '9') || delim == '\\' || delim == 'i')
        return DNS_R_SYNTAX;

    // The length byte limits n to 255 and the delimiter is not copied, so at most 254 bytes arrive
    // here and the terminating zero still fits.
    char pattern[256];
    unsigned int plen = 0;
    unsigned int part = 0;  // 0 pattern, 1 replacement, 2 flags
    unsigned int highest = 0;
    bool icase = false;
    for (unsigned int i = 1; i < n; i++) {
        unsigned char c = p[i];
        // regcomp takes a zero-terminated string, so an embedded zero byte would leave the rest of
        // the pattern unchecked.
        if (c == '\0') return DNS_R_SYNTAX;
        if (c == delim) {
            // Part 2 begins after the last permitted delimiter, so one more is an error.
            if (part == 2) return DNS_R_SYNTAX;
            part++;
            continue;
        }
        if (part == 2) {
            if (c != 'i') return DNS_R_SYNTAX;
            icase = true;
            continue;
        }
        if (part == 0) pattern[plen++] = static_cast<char>(c);
        if (c == '\\') {
            // The escaped byte is consumed together with its backslash, so an escaped delimiter
            // does not end the part. Moving i on first also catches a backslash that is the last
            // byte. In the pattern both bytes are kept for the compiler.
            if (++i == n || p[i] == '\0') return DNS_R_SYNTAX;
            unsigned char e = p[i];
            if (part == 0) {
                pattern[plen++] = static_cast<char>(e);
            } else if (e >= '0' && e <= '9') {
                // Group references run from \1 to \9, and \0 is refused. Only the highest one is
                // remembered, as it decides how many groups the pattern must have.
                if (e == '0') return DNS_R_SYNTAX;
                if (e - '0' > static_cast<int>(highest)) highest = e - '0';
            }
        }
    }
    if (part != 2) return DNS_R_SYNTAX;
    pattern[plen] = '\0';

    // The screen has to come before regcomp, since its purpose is to keep costly patterns away
    // from the compiler.
    omu_result_t result = screen(pattern, plen, stats);
    if (result != OMU_R_SUCCESS) return result;

    locale_t loc = c_locale();
    if (loc == static_cast<locale_t>(0)) return DNS_R_SYNTAX;
    // uselocale changes the calling thread only. The previous locale is restored before rc is
    // looked at, so neither outcome leaves the thread in the C locale.
    locale_t previous = uselocale(loc);
    regex_t re;
    int rc = regcomp(&re, pattern, REG_EXTENDED | (icase ? REG_ICASE : 0));
    uselocale(previous);
    if (rc != 0) return DNS_R_SYNTAX;
    // re_nsub is the number of groups in the pattern and must be read before regfree. A
    // replacement using \2 with the pattern "(a)b" is refused, as there is only one group.
    bool enough = re.re_nsub >= highest;
    regfree(&re);
    if (!enough) return DNS_R_SYNTAX;
    return OMU_R_SUCCESS;
}

}  // namespace dns__naptr

// ---------------------------------------------------------------------------
// The record type.

// The name checks accept everything, as for the types without names; the
// other shared operations do not fit a type that holds a name.
namespace {
using in_naptr_nameless_opaque = dns__opaque::ops<dns_rdatatype_naptr, 1, true>;
}

namespace {

constexpr dns_rdatatype_t naptr = dns_rdatatype_naptr;
constexpr dns_rdataclass_t in = 1;

void check(const dns_rdata_t *rdata) {
    REQUIRE(rdata->type == naptr);
    REQUIRE(rdata->rdclass == in);
}

// Steps `region` over one character-string that lies whole in it.
void skip_string(omu_region_t *region) {
    INSIST(region->length >= 1);
    // The step includes the length byte, so a string of three characters moves the region by 4 and
    // an empty one by 1.
    unsigned int n = region->base[0] + 1U;
    INSIST(region->length >= n);
    region->base += n;
    region->length -= n;
}

omu_result_t fromtext_in_naptr(int rdclass, dns_rdatatype_t type, omu_lex_t *lexer,
                               dns_name_t *origin, unsigned int options, omu_buffer_t *target,
                               dns_rdatacallbacks_t *callbacks) {
    REQUIRE(type == naptr);
    REQUIRE(rdclass == in);
    omu_token_t token;
    omu_result_t result;
    // Order and preference have the same form, an unsigned number of 16 bits, and are stored in
    // that sequence.
    for (int i = 0; i < 2; i++) {
        result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_number, false);
        if (result != OMU_R_SUCCESS) return result;
        if (token.value.as_ulong > 0xffffU) {
            omu_lex_ungettoken(lexer, &token);
            return OMU_R_RANGE;
        }
        result = uint16_tobuffer(static_cast<uint32_t>(token.value.as_ulong), target);
        if (result != OMU_R_SUCCESS) return result;
    }
    for (int i = 0; i < 3; i++) {
        result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_qstring, false);
        if (result != OMU_R_SUCCESS) return result;
        // Taken before the string is appended, so it points at the length byte about to be
        // written. The third string is the expression, and it is checked in its stored form, after
        // the text has been converted.
        unsigned char *at = static_cast<unsigned char *>(target->base) + target->used;
        result = txt_fromtext(&token.value.as_textregion, target);
        if (result == OMU_R_SUCCESS && i == 2) result = dns__naptr::txt_valid_regex(at, nullptr);
        if (result != OMU_R_SUCCESS) {
            omu_lex_ungettoken(lexer, &token);
            return result;
        }
    }
    return dns__rdatafield::name_fromtext(lexer, origin, options, target,
                                          dns__rdatafield::namecheck::none, callbacks);
}

omu_result_t totext_in_naptr(dns_rdata_t *rdata, dns_rdata_textctx_t *tctx, omu_buffer_t *target) {
    check(rdata);
    REQUIRE(rdata->length != 0);
    omu_region_t region;
    dns_rdata_toregion(rdata, &region);
    // The size comes from the longest possible output, two numbers of five digits, and includes
    // the terminating zero.
    char buf[sizeof("65535 65535 ")];
    unsigned int order = uint16_consume_fromregion(&region);
    unsigned int preference = uint16_consume_fromregion(&region);
    snprintf(buf, sizeof(buf), "%u %u ", order, preference);
    omu_result_t result = str_totext(buf, target);
    if (result != OMU_R_SUCCESS) return result;
    // The strings are read from the same region one after another, so that it is left at the
    // replacement name for the call at the end. The space after the third string separates it from
    // that name.
    for (int i = 0; i < 3; i++) {
        result = txt_totext(&region, target);
        if (result != OMU_R_SUCCESS) return result;
        result = str_totext(" ", target);
        if (result != OMU_R_SUCCESS) return result;
    }
    return dns__rdatafield::name_totext(&region, tctx, target);
}

omu_result_t fromwire_in_naptr(int rdclass, dns_rdatatype_t type, omu_buffer_t *source,
                               dns_decompress_t *dctx, unsigned int options, omu_buffer_t *target) {
    REQUIRE(type == naptr);
    REQUIRE(rdclass == in);
    dns_decompress_setmethods(dctx, name_methods(naptr, in));
    omu_region_t sr;
    omu_buffer_activeregion(source, &sr);
    // Order and preference take two bytes each. They are copied unchanged, and the source moves on
    // only after the copy has succeeded.
    if (sr.length < 4) return OMU_R_UNEXPECTEDEND;
    omu_result_t result = mem_tobuffer(target, sr.base, 4);
    if (result != OMU_R_SUCCESS) return result;
    omu_buffer_forward(source, 4);
    for (int i = 0; i < 3; i++) {
        unsigned char *at = static_cast<unsigned char *>(target->base) + target->used;
        result = txt_fromwire(source, target);
        if (result == OMU_R_SUCCESS && i == 2) result = dns__naptr::txt_valid_regex(at, nullptr);
        if (result != OMU_R_SUCCESS) return result;
    }
    return dns__rdatafield::name_fromwire(naptr, in, source, dctx, options, target);
}

omu_result_t towire_in_naptr(dns_rdata_t *rdata, dns_compress_t *cctx, omu_buffer_t *target) {
    check(rdata);
    REQUIRE(rdata->length != 0);
    omu_region_t region;
    dns_rdata_toregion(rdata, &region);
    // fixed keeps the start of the record while region walks on to the name. The distance between
    // them is the part copied as one block: with flags "U" and two empty strings it is 4 + 2 + 1 +
    // 1 = 8 bytes. Only the name goes through name_towire.
    omu_region_t fixed = region;
    region.base += 4;
    region.length -= 4;
    for (int i = 0; i < 3; i++) skip_string(&region);
    omu_result_t result =
        mem_tobuffer(target, fixed.base, static_cast<unsigned int>(region.base - fixed.base));
    if (result != OMU_R_SUCCESS) return result;
    return dns__rdatafield::name_towire(naptr, in, &region, cctx, target);
}

int compare_in_naptr(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2) {
    REQUIRE(rdata1->type == rdata2->type);
    REQUIRE(rdata1->rdclass == rdata2->rdclass);
    check(rdata1);
    REQUIRE(rdata1->length != 0);
    REQUIRE(rdata2->length != 0);
    omu_region_t r1, r2;
    dns_rdata_toregion(rdata1, &r1);
    dns_rdata_toregion(rdata2, &r2);
    // The numbers are stored with the high byte first, so comparing the four bytes orders by order
    // and then by preference.
    int order = memcmp(r1.base, r2.base, 4);
    if (order != 0) return order < 0 ? -1 : 1;
    r1.base += 4;
    r1.length -= 4;
    r2.base += 4;
    r2.length -= 4;
    for (int i = 0; i < 3; i++) {
        // The length bytes first: a shorter string orders first.
        unsigned int n = r1.base[0] < r2.base[0] ? r1.base[0] : r2.base[0];
        // Taking the smaller length keeps the comparison inside both strings. Unequal lengths
        // already differ in the first byte, so "zz" sorts before "aaa". When the result is 0 the
        // strings are identical, and both regions move on by the same amount.
        order = memcmp(r1.base, r2.base, n + 1);
        if (order != 0) return order < 0 ? -1 : 1;
        skip_string(&r1);
        skip_string(&r2);
    }
    return dns__rdatafield::name_compare(&r1, &r2);
}

// Every form refuses what the others refuse: a structure whose expression
// the wire and text readers would reject is not turned into a record that
// nobody could read back.
omu_result_t fromstruct_in_naptr(int rdclass, dns_rdatatype_t type, void *source,
                                 omu_buffer_t *target) {
    REQUIRE(type == naptr);
    REQUIRE(rdclass == in);
    dns_rdata_in_naptr_t *s =
        dns__rdata::struct_source<dns_rdata_in_naptr_t>(source, rdclass, type);
    REQUIRE(s->flags != nullptr || s->flags_len == 0);
    REQUIRE(s->service != nullptr || s->service_len == 0);
    REQUIRE(s->regexp != nullptr || s->regexp_len == 0);
    // The checker expects the stored form, so the length byte and up to 255 characters are put
    // together here. The copy is skipped for length 0, where the pointer may be null. Checking
    // before the first write means that a refused expression leaves the target untouched.
    unsigned char regexp[256];
    regexp[0] = s->regexp_len;
    if (s->regexp_len > 0) memcpy(regexp + 1, s->regexp, s->regexp_len);
    omu_result_t result = dns__naptr::txt_valid_regex(regexp, nullptr);
    if (result != OMU_R_SUCCESS) return result;

    result = uint16_tobuffer(s->order, target);
    if (result != OMU_R_SUCCESS) return result;
    result = uint16_tobuffer(s->preference, target);
    if (result != OMU_R_SUCCESS) return result;
    result = dns__charstring::string_tobuffer(target, s->flags, s->flags_len);
    if (result != OMU_R_SUCCESS) return result;
    result = dns__charstring::string_tobuffer(target, s->service, s->service_len);
    if (result != OMU_R_SUCCESS) return result;
    result = dns__charstring::string_tobuffer(target, s->regexp, s->regexp_len);
    if (result != OMU_R_SUCCESS) return result;
    return name_tobuffer(&s->replacement, target);
}

omu_result_t tostruct_in_naptr(dns_rdata_t *rdata, void *target, omu_mem_t *mctx) {
    check(rdata);
    REQUIRE(rdata->length != 0);
    dns_rdata_in_naptr_t *s = dns__rdata::struct_target<dns_rdata_in_naptr_t>(target, rdata);
    omu_region_t region;
    dns_rdata_toregion(rdata, &region);
    INSIST(region.length >= 4);
    s->order = uint16_consume_fromregion(&region);
    s->preference = uint16_consume_fromregion(&region);
    // Everything starts out null and zero so that undo can run after any failure, including one
    // before all three strings have been set.
    s->flags = s->service = s->regexp = nullptr;
    s->flags_len = s->service_len = s->regexp_len = 0;
    auto undo = [&]() {
        if (mctx == nullptr) return;
        dns__opaque::run_free(mctx, &s->flags, s->flags_len);
        dns__opaque::run_free(mctx, &s->service, s->service_len);
        dns__opaque::run_free(mctx, &s->regexp, s->regexp_len);
    };
    // The calls follow the order of the strings in the record, and "||" stops at the first
    // failure. What earlier calls produced is then released by undo.
    if (!dns__charstring::string_tostruct(&region, mctx, &s->flags, &s->flags_len) ||
        !dns__charstring::string_tostruct(&region, mctx, &s->service, &s->service_len) ||
        !dns__charstring::string_tostruct(&region, mctx, &s->regexp, &s->regexp_len)) {
        undo();
        return OMU_R_NOMEMORY;
    }
    omu_result_t result = dns__rdatafield::name_tostruct(&region, mctx, &s->replacement);
    if (result != OMU_R_SUCCESS) {
        undo();
        return result;
    }
    // Set last, once every part is in place, because freestruct_in_naptr uses this context to
    // release them.
    s->mctx = mctx;
    return OMU_R_SUCCESS;
}

void freestruct_in_naptr(void *source) {
    dns_rdata_in_naptr_t *s = dns__rdata::struct_tofree<dns_rdata_in_naptr_t>(source, naptr);
    REQUIRE(s->common.rdclass == in);
    // Without a context nothing is released. It is cleared at the end so that a repeated call
    // returns here instead of freeing the parts twice.
    if (s->mctx == nullptr) return;
    dns__opaque::run_free(s->mctx, &s->flags, s->flags_len);
    dns__opaque::run_free(s->mctx, &s->service, s->service_len);
    dns__opaque::run_free(s->mctx, &s->regexp, s->regexp_len);
    dns_name_free(&s->replacement, s->mctx);
    s->mctx = nullptr;
}

// Reports the replacement name to add when the flags call for a further lookup. The first "S" or
// "A" in either case decides, asking for SRV or address records, so flags "xSA" ask for SRV. With
// neither letter, as for "U", add is not called and the result is success.
omu_result_t additionaldata_in_naptr(dns_rdata_t *rdata, dns_additionaldatafunc_t add, void *arg) {
    check(rdata);
    omu_region_t region;
    dns_rdata_toregion(rdata, &region);
    region.base += 4;
    region.length -= 4;
    dns_rdatatype_t want = 0;
    unsigned int flags_len = region.base[0];
    for (unsigned int i = 0; i < flags_len && want == 0; i++) {
        unsigned char c = region.base[1 + i];
        if (c == 'S' || c == 's')
            want = dns_rdatatype_srv;
        else if (c == 'A' || c == 'a')
            want = dns_rdatatype_a;
    }
    if (want == 0) return OMU_R_SUCCESS;
    for (int i = 0; i < 3; i++) skip_string(&region);
    // The name and its offsets live on this stack frame, so add may use the pointer only during
    // the call.
    dns_offsets_t offsets;
    dns_name_t name;
    dns_name_init(&name, offsets);
    dns_name_fromregion(&name, &region);
    return add(arg, &name, want);
}

omu_result_t digest_in_naptr(dns_rdata_t *rdata, dns_digestfunc_t digest, void *arg) {
    check(rdata);
    omu_region_t region;
    dns_rdata_toregion(rdata, &region);
    omu_region_t fixed = region;
    region.base += 4;
    region.length -= 4;
    for (int i = 0; i < 3; i++) skip_string(&region);
    // fixed is cut down to the numbers and the three strings with their length bytes, which are
    // digested in one call. The name follows separately through name_digest.
    fixed.length = static_cast<unsigned int>(region.base - fixed.base);
    omu_result_t result = digest(arg, &fixed);
    if (result != OMU_R_SUCCESS) return result;
    return dns__rdatafield::name_digest(&region, digest, arg);
}

constexpr auto checkowner_in_naptr = in_naptr_nameless_opaque::checkowner;
constexpr auto checknames_in_naptr = in_naptr_nameless_opaque::checknames;

// Both comparisons give the same order, so strings that differ only in letter case count as
// different here too.
int casecompare_in_naptr(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2) {
    return compare_in_naptr(rdata1, rdata2);
}

}  // namespace

DNS__RDATA_IMPL(in_naptr, 35, 1);
