// The NAPTR substitution-expression check, reachable by the tests: the
// screen that bounds what a pattern from the network may cost before it is
// handed to the platform's regular-expression compiler, and the check of a
// whole expression field.
#pragma once

#include <omu/result.h>

#include <cstddef>

namespace dns__naptr {

// Bounds on a pattern. Repetition counts up to 255 (the POSIX minimum of
// RE_DUP_MAX); parentheses nested at most 16 deep; an estimated compiled
// size of at most 512 nodes. The compiler copies a repeated subexpression
// once per repetition and its closure tables grow with the square of the
// node count, so the size estimate is what keeps compiling fast and small.
inline constexpr unsigned int max_repeat = 255;
inline constexpr unsigned int max_depth = 16;
inline constexpr unsigned int max_cost = 512;
// Repetitions nested around one atom, stacked or through groups: with a
// fourth the compiler's closure computation can take seconds on a pattern
// of twenty bytes ("a*{,20}*{,20}"), and two atoms with three each as long
// ("a{,6}{,6}{,2}b{,7}{,6}{4,}"); with two it stays within milliseconds.
inline constexpr unsigned int max_nesting = 2;

// What the screen saw.
struct screenstats {
    unsigned int steps;  // pattern bytes examined (never more than the length, plus one)
    unsigned int cost;   // the estimated compiled size (saturates above max_cost)
    unsigned int depth;  // the deepest parenthesis nesting
};

// Screens an extended regular expression of `length` bytes: success when
// it stays within the bounds above, "syntax error" when it does not or when
// it is malformed in a way the compiler would refuse as well (an interval
// or bracket expression left open). `stats` may be null.
[[nodiscard]] omu_result_t screen(const char *pattern, size_t length, screenstats *stats);

// The check of a NAPTR regexp field given as a character-string (length
// byte, then the bytes): success or "syntax error". The pattern is
// screened, then compiled in the C locale. `stats`, when given, receives
// the screen's figures (zeros when the field failed before the screen).
[[nodiscard]] omu_result_t txt_valid_regex(const unsigned char *txt, screenstats *stats);

}  // namespace dns__naptr
