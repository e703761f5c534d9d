// The insides of the lexer and of its input sources, shared by the lexer
// and its tests.
#pragma once

#include <omu/buffer.h>
#include <omu/lex.h>
#include <omu/list.h>
#include <omu/util.h>

#include <cstdint>

inline constexpr uint32_t OMU_LEX_MAGIC = OMU_MAGIC('L', 'e', 'x', '!');
#define VALID_LEX(l) OMU_MAGIC_VALID(l, OMU_LEX_MAGIC)

// One open source of text.
struct inputsource {
    omu_result_t result;         // sticky failure; success at opening
    omu_boolean_t is_file;       // a file or stream (else a buffer)
    omu_boolean_t need_close;    // the lexer opened the stream and closes it
    omu_boolean_t at_eof;        // the input has been read to its end
    omu_buffer_t *pushback;      // every character read passes through here
    unsigned int ignored;        // pushback position where the last token began
    void *input;                 // the FILE (stream) or omu_buffer_t (buffer, or the
                                 // read-ahead of a file the lexer opened)
    FILE *file;                  // a file the lexer opened and reads ahead in
                                 // chunks into `input`; null otherwise
    omu_boolean_t file_ahead;    // `file` is a regular file: topped up before it runs dry
    omu_boolean_t file_eof;      // `file` has no more to give (or failed)
    omu_boolean_t file_error;    // reading `file` failed
    char *name;                  // the source's own copy of its name
    unsigned long line;          // current line number, 1 at opening
    unsigned long saved_line;    // `line` when the last token call began
    omu_boolean_t outer_eol;     // the lexer's `last_was_eol` for the source below,
                                 // given back when this one is closed
    OMU_LINK(inputsource) link;  // place in the lexer's source stack
};

struct omu_lex {
    uint32_t magic;                  // OMU_LEX_MAGIC while valid, 0 after destruction
    omu_mem_t *mctx;                 // context of the lexer, its text and its sources
    size_t max_token;                // capacity of `data`; doubles, never shrinks
    char *data;                      // max_token + 1 bytes: text of the current token
    unsigned int comments;           // OMU_LEXCOMMENTS_* recognised
    omu_boolean_t comment_ok;        // comments are recognised (always true)
    omu_boolean_t last_was_eol;      // the last character between tokens was a newline
    unsigned int paren_count;        // open parentheses under OMU_LEXOPTION_PARENS
    unsigned int saved_paren_count;  // paren_count when the last token call began
    omu_lexspecials_t specials;      // non-zero: the character is special
    OMU_LIST(inputsource) sources;   // stack of sources; the head is current
    // Character classes derived from `specials` and `comments`, rebuilt when
    // either changes, so the reader decides with one table look-up per byte.
    uint8_t cclass[256];
    // What every token call leaves for omu_lex_ungettoken: its options,
    // its result and `last_was_eol` before it.
    unsigned int last_options;
    omu_result_t last_result;
    omu_boolean_t eol_before;
    omu_token_t last_token;  // the token it handed out, when it succeeded
    // A token given back that the next call may hand out again without
    // reading its text a second time: the state of the source and lexer
    // right after it was read. Valid only from the give-back to the next
    // token call; anything that changes the sources or the classes drops it.
    struct {
        bool valid;
        unsigned int options;  // of the call that read it
        omu_token_t token;
        inputsource *source;
        uint32_t pb_current;
        unsigned int ignored;
        unsigned long line;
        omu_boolean_t at_eof;
        unsigned int paren_count;
        omu_boolean_t last_was_eol;
    } replay;
};
