// State of the grammar engine that callers never touch: the object arena,
// the identities of the files being read, the secret-clause guard and the
// clause-name index of each clause-set array.
#pragma once

#include <omucfg/grammar.h>
#include <sys/types.h>

#include <cstddef>

// One chunk of the parser's object arena.
struct cfg__chunk {
    cfg__chunk *next;  // older chunk
    size_t size;       // bytes of this chunk, header included
};

// Device and inode of one file being read (the main file when it is a
// file, then each include), to refuse an include of a file already open.
struct cfg__fileid {
    dev_t dev;
    ino_t ino;
    bool known;  // stat() succeeded
};

struct cfg__clauseindex;

// The deepest nesting of values (cfg_parse_obj calls) a file may have.
#define CFG_MAX_NESTING 200u

struct cfg_parser_impl {
    // Arena: objects, list elements, tuple arrays and string texts of the
    // parser come from chunks that die with it (every object dies before
    // its parser anyway); cfg_obj_destroy runs the free actions that give
    // back what lives outside the arena (the maps' symbol tables).
    cfg__chunk *chunks;  // newest first
    char *cur;           // free space of the newest chunk
    size_t left;         // bytes free there
    size_t nextsize;     // size of the next chunk

    // One identity per element of open_files, innermost last.
    cfg__fileid files[CFG_MAX_INCLUDE_DEPTH + 2];
    unsigned int nfiles;        // entries in files[]
    unsigned int includedepth;  // include files open below the main input

    // While the value of a clause named "secret" is read: that clause's
    // name, which reports quote in place of any token.
    const char *secret_clause;

    // A token pushed back is held here rather than given back to the
    // tokenizer, so that reading it again costs nothing when the options
    // of the next read cannot change it; otherwise it goes back to the
    // tokenizer and is read again.
    bool held;
    unsigned int held_options;  // the options it was read with
    unsigned int last_options;  // the options of the last read

    // Values being parsed inside one another (cfg_parse_obj calls).
    unsigned int depth;

    // The void object every absent optional value shares (it carries no
    // value, and no free action touches it).
    cfg_obj_t *void_obj;

    // A few clause-set indexes looked up by this parser, to avoid the
    // shared registry's lock on every map.
    struct {
        const void *clausesets;
        const cfg__clauseindex *index;
    } icache[8];
    unsigned int icache_next;
};

// Arena allocation (8-byte aligned); null when memory is short.
void *cfg__arena_get(cfg_parser_t *pctx, size_t size);

// The name of the innermost file being read, "none" when there is none.
const char *cfg__current_file(const cfg_parser_t *pctx);

// Creates a string object of `type` from the current token's text; a
// quoted string's doubled backslashes are undone (the inverse of the
// escaping done by cfg_print_quoted).
[[nodiscard]] omu_result_t cfg__string_from_token(cfg_parser_t *pctx, const cfg_type_t *type,
                                                  cfg_obj_t **ret);

// ASCII case-insensitive equality (clause names, keywords).
bool cfg__strcaseeq(const char *a, const char *b);
bool cfg__tokeneq(const omu_token_t *t, const char *word);  // unquoted word equal, any case
