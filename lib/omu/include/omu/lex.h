// The lexer: turns the text of configuration files, zone files and key
// files into tokens, reading from a stack of files, streams and buffers, with
// comments, parentheses, quoted strings, escapes and one token of push-back.
#pragma once

#include <omu/buffer.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/types.h>

#include <cstdio>

// Option bits, given afresh to every token call.
#define OMU_LEXOPTION_EOL 0x001u              // a newline yields an eol token
#define OMU_LEXOPTION_EOF 0x002u              // the end of input yields an eof token
#define OMU_LEXOPTION_INITIALWS 0x004u        // white space at a line start is a token
#define OMU_LEXOPTION_NUMBER 0x008u           // a leading decimal digit reads a number
#define OMU_LEXOPTION_QSTRING 0x010u          // a double quote starts a quoted string
#define OMU_LEXOPTION_PARENS 0x020u           // special '(' and ')' are counted, not returned
#define OMU_LEXOPTION_NOMORE 0x040u           // no source yields a nomore token
#define OMU_LEXOPTION_CSTYLENUMBER 0x080u     // "0x" hexadecimal, leading "0" octal
#define OMU_LEXOPTION_ESCAPE 0x100u           // a backslash escapes in a plain string
#define OMU_LEXOPTION_QSTRINGNEWLINES 0x200u  // a quoted string may hold newlines
#define OMU_LEXOPTION_OCTAL 0x400u            // numbers are octal

// Comment styles (omu_lex_setcomments).
#define OMU_LEXCOMMENTS_SLASHSTAR 0x01u   // from "/*" to "*/"
#define OMU_LEXCOMMENTS_SLASHSLASH 0x02u  // from "//" to the end of the line
#define OMU_LEXCOMMENTS_HASH 0x04u        // from '#' to the end of the line
#define OMU_LEXCOMMENTS_SEMICOLON 0x08u   // from an unescaped ';' to the end of the line

// A non-zero entry makes that character special.
typedef char omu_lexspecials_t[256];

typedef enum {
    omu_tokentype_unknown = 0,    // never produced
    omu_tokentype_string = 1,     // plain string (as_textregion)
    omu_tokentype_number = 2,     // number (as_ulong)
    omu_tokentype_qstring = 3,    // quoted string without its quotes (as_textregion)
    omu_tokentype_eol = 4,        // end of line
    omu_tokentype_eof = 5,        // end of input
    omu_tokentype_initialws = 6,  // space or tab at the start of a line (as_char)
    omu_tokentype_special = 7,    // a special character (as_char)
    omu_tokentype_nomore = 8,     // no source is open
} omu_tokentype_t;

typedef union {
    char as_char;                    // initialws and special
    unsigned long as_ulong;          // number; always within 32 bits
    omu_region_t as_region;          // (not produced by the lexer)
    omu_textregion_t as_textregion;  // string and qstring: points into the lexer
    void *as_pointer;                // (not produced by the lexer)
} omu_tokenvalue_t;

// A token. Text regions point into the lexer and stay valid only until the
// next token call on the same lexer.
typedef struct omu_token {
    omu_tokentype_t type;    // what was read
    omu_tokenvalue_t value;  // set where the type says so
} omu_token_t;

struct omu_lex;
typedef struct omu_lex omu_lex_t;

// Creates a lexer whose token text starts with room for `max_token` (> 0)
// characters and grows as needed. Results: success, "out of memory"
// (nothing left allocated).
[[nodiscard]] omu_result_t omu_lex_create(omu_mem_t *mctx, size_t max_token, omu_lex_t **lexp);

// Closes every source, frees the lexer and clears *lexp.
void omu_lex_destroy(omu_lex_t **lexp);

// The comment-style bits (OMU_LEXCOMMENTS_*); 0 at creation.
unsigned int omu_lex_getcomments(omu_lex_t *lex);
void omu_lex_setcomments(omu_lex_t *lex, unsigned int comments);

// Copy the 256-entry table of special characters out of or into the lexer.
void omu_lex_getspecials(omu_lex_t *lex, omu_lexspecials_t specials);
void omu_lex_setspecials(omu_lex_t *lex, omu_lexspecials_t specials);

// Opens `filename` for reading and makes it the current source.
// Results: success, "out of memory", or the stream layer's failure to open.
[[nodiscard]] omu_result_t omu_lex_openfile(omu_lex_t *lex, const char *filename);

// Makes the caller's open stream the current source (named "stream-%p");
// the stream stays the caller's. Results: success, "out of memory".
[[nodiscard]] omu_result_t omu_lex_openstream(omu_lex_t *lex, FILE *stream);

// Makes the remaining region of the caller's buffer the current source
// (named "buffer-%p"); the buffer's current position advances as it is
// read. Results: success, "out of memory".
[[nodiscard]] omu_result_t omu_lex_openbuffer(omu_lex_t *lex, omu_buffer_t *buffer);

// Pops the current source, closing a file the lexer opened.
// Results: success, "no more" (no source open).
omu_result_t omu_lex_close(omu_lex_t *lex);

// Reads the next token under `options` (OMU_LEXOPTION_*).
// Results: success; "end of file"; "no more"; "unbalanced parentheses";
// "unbalanced quotes"; "unexpected end of input" (inside a block comment
// or quoted string); "out of range" (a number above 2^32 - 1);
// "out of memory"; "I/O error". Memory and I/O failures stick to the
// source until it is closed.
[[nodiscard]] omu_result_t omu_lex_gettoken(omu_lex_t *lex, unsigned int options,
                                            omu_token_t *tokenp);

// Reads a token of type `expect` for zone-file text; with `eol` true an
// eol or eof token is accepted too, and a string where a qstring is
// expected. Results: success; "unexpected end of input", "not a valid
// number" or "unexpected token" for a token of another type (pushed back);
// or a result of omu_lex_gettoken.
[[nodiscard]] omu_result_t omu_lex_getmastertoken(omu_lex_t *lex, omu_token_t *token,
                                                  omu_tokentype_t expect, omu_boolean_t eol);

// Reads an octal number for zone-file text. Results: as
// omu_lex_getmastertoken expecting a number.
[[nodiscard]] omu_result_t omu_lex_getoctaltoken(omu_lex_t *lex, omu_token_t *token,
                                                 omu_boolean_t eol);

// Pushes the last token back so that the next call reads it again, with
// the same line number. One token only.
void omu_lex_ungettoken(omu_lex_t *lex, omu_token_t *tokenp);

// Sets `r` to the last token as it stood in the input (quotes and
// backslashes included, the character that ended it excluded).
void omu_lex_getlasttokentext(omu_lex_t *lex, omu_token_t *tokenp, omu_region_t *r);

// The current source's name (owned by the source), or null with none.
char *omu_lex_getsourcename(omu_lex_t *lex);

// The current source's line number, or 0 with no source.
unsigned long omu_lex_getsourceline(omu_lex_t *lex);

// Replaces the current source's name by a copy of `name`.
// Results: success, "not found" (no source), "out of memory" (old name kept).
[[nodiscard]] omu_result_t omu_lex_setsourcename(omu_lex_t *lex, const char *name);

// True when the current source is a file or stream.
omu_boolean_t omu_lex_isfile(omu_lex_t *lex);
