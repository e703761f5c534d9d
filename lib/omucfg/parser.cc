// The grammar engine's core: the parser and its token
// stream, include files, error and warning reports, the object arena, maps
// of clauses with their per-clause-set name index, tuples, lists, void,
// printing, and logging about objects.
#include <omu/assertions.h>
#include <omu/lex.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/util.h>
#include <omucfg/cfg.h>
#include <omucfg/grammar.h>
#include <omucfg/log.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "parser_p.h"

// Needs a local named result and a label named cleanup in the function that uses it. The jump
// leaves enclosing blocks, so destructors of locals such as secret_guard still run on the failure
// path.
#define CHECK(op)                                  \
    do {                                           \
        result = (op);                             \
        if (result != OMU_R_SUCCESS) goto cleanup; \
    } while (0)

namespace {

// Chunk sizes start at FIRST_CHUNK and double up to MAX_CHUNK: 4096, 8192 and so on to 262144
// after six doublings. MAX_CHUNK has to stay a power of two times FIRST_CHUNK, or the doubling in
// cfg__arena_get would step past it.
constexpr size_t FIRST_CHUNK = 4096;
constexpr size_t MAX_CHUNK = 256 * 1024;

// Folds ASCII letters only and ignores the locale, so keywords compare the same way wherever the
// program runs. Bytes above 127 pass through unchanged.
inline char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Declared early because the type tables below take its address before its definition.
void print_list(cfg_printer_t *pctx, const cfg_obj_t *obj);

}  // namespace

// ---------------------------------------------------------------------------
// Representations. Everything an object holds lives in the parser's
// arena, so no representation has a free action of its own.

const cfg_rep_t cfg_rep_uint32 = {"uint32", nullptr};
const cfg_rep_t cfg_rep_uint64 = {"uint64", nullptr};
const cfg_rep_t cfg_rep_string = {"string", nullptr};
const cfg_rep_t cfg_rep_boolean = {"boolean", nullptr};
const cfg_rep_t cfg_rep_map = {"map", nullptr};
const cfg_rep_t cfg_rep_list = {"list", nullptr};
const cfg_rep_t cfg_rep_tuple = {"tuple", nullptr};
const cfg_rep_t cfg_rep_sockaddr = {"sockaddr", nullptr};
const cfg_rep_t cfg_rep_netprefix = {"netprefix", nullptr};
const cfg_rep_t cfg_rep_void = {"void", nullptr};

// ---------------------------------------------------------------------------
// Engine types.

namespace {
// Both parse functions are named in the tables that follow but need helpers defined further down.
omu_result_t parse_unsupported(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret);
omu_result_t parse_token(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret);
void doc_unsupported(cfg_printer_t *pctx, const cfg_type_t *type) {
    OMU_UNUSED(type);
    cfg_print_cstr(pctx, "<unsupported>");
}
}  // namespace

const cfg_type_t cfg_type_void = {"void",       cfg_parse_void, cfg_print_void,
                                  cfg_doc_void, &cfg_rep_void,  nullptr};
const cfg_type_t cfg_type_token = {"token",          parse_token,     cfg_print_ustring,
                                   cfg_doc_terminal, &cfg_rep_string, nullptr};
// Used by cfg_parse_mapbody to swallow the value of a clause it does not know. The result is a
// plain list of raw tokens, which is why the space-separated printer fits it.
const cfg_type_t cfg_type_unsupported = {"unsupported",   parse_unsupported, cfg_print_spacelist,
                                         doc_unsupported, &cfg_rep_list,     nullptr};
// Holds the values of a clause that may be given more than once. It has no parse function, so it
// must not be passed to cfg_parse_obj; cfg_parse_mapbody builds it element by element.
// cfg_print_mapbody recognizes it by the address of this table, not by its name.
const cfg_type_t cfg_type_implicitlist = {"implicitlist", nullptr,       print_list,
                                          nullptr,        &cfg_rep_list, nullptr};
// The type of open_files and closed_files. These lists are filled only through cfg_list_append,
// hence no parse function.
const cfg_type_t cfg_type_filelist = {"filelist", nullptr,       print_list,
                                      nullptr,    &cfg_rep_list, &cfg_type_qstring};

// ---------------------------------------------------------------------------
// Small helpers shared by the engine's files.

bool cfg__strcaseeq(const char *a, const char *b) {
    // Reaching the end test means the two characters are equal, so a null in a is a null in b as
    // well and neither string is read past its end.
    for (;; a++, b++) {
        if (lower(*a) != lower(*b)) return false;
        if (*a == '\0') return true;
    }
}

// Matches bare words only: a quoted "include" is a string value and not the keyword. The token is
// compared by its length, since its text is not assumed to end in a null.
bool cfg__tokeneq(const omu_token_t *t, const char *word) {
    if (t->type != omu_tokentype_string) return false;
    const omu_textregion_t &r = t->value.as_textregion;
    for (uint32_t i = 0; i < r.length; i++) {
        if (word[i] == '\0' || lower(r.base[i]) != lower(word[i])) return false;
    }
    // Rejects a token that is just a prefix of the word: for the token "inc" the loop runs
    // through, but word[3] is 'l', so "include" does not match.
    return word[r.length] == '\0';
}

// Gives the innermost open file. The pointer is not a copy but the text of the name object in the
// arena, and cfg_create_obj stores it in each object, so it has to stay valid until the parser is
// destroyed, even after the file itself was closed.
const char *cfg__current_file(const cfg_parser_t *pctx) {
    // This case arises while cfg_parser_create is still making the open_files list, because
    // creating that very object asks for the current file.
    if (pctx->open_files == nullptr) return "none";
    const cfg_listelt_t *elt = pctx->open_files->value.list.tail;
    if (elt == nullptr) return "none";
    return elt->obj->value.string.base;
}

// ---------------------------------------------------------------------------
// The arena.

void *cfg__arena_get(cfg_parser_t *pctx, size_t size) {
    cfg_parser_impl *impl = pctx->impl;
    // Rounds up to a multiple of 8 so that cur stays aligned for the next request: 13 becomes 16,
    // and 16 stays 16.
    size = (size + 7) & ~static_cast<size_t>(7);
    // A request that fits is cut from cur. Otherwise a new chunk of nextsize bytes becomes the
    // current one, and what was left of the old chunk is not used again.
    if (size > impl->left) {
        constexpr size_t hdr = (sizeof(cfg__chunk) + 7) & ~static_cast<size_t>(7);
        size_t csize = impl->nextsize;
        // Only a block that does not fit a chunk of the next size gets its own. With nextsize at
        // 4096, a request for 5000 bytes does, while one for 2000 bytes starts an ordinary new
        // chunk if the current one is too full.
        if (size + hdr > csize / 4) {
            // A large block gets a chunk of its own, so that the current
            // chunk's free space is not thrown away.
            if (size + hdr > csize) {
                auto *c = static_cast<cfg__chunk *>(omu_mem_get(pctx->mctx, size + hdr));
                if (c == nullptr) return nullptr;
                c->size = size + hdr;
                // The list order does not matter to arena_destroy. cur and left are not touched
                // here, so small requests go on filling the chunk they were using.
                if (impl->chunks != nullptr) {
                    c->next = impl->chunks->next;
                    impl->chunks->next = c;
                } else {
                    c->next = nullptr;
                    impl->chunks = c;
                }
                return reinterpret_cast<char *>(c) + hdr;
            }
        }
        auto *c = static_cast<cfg__chunk *>(omu_mem_get(pctx->mctx, csize));
        if (c == nullptr) return nullptr;
        c->size = csize;
        c->next = impl->chunks;
        impl->chunks = c;
        impl->cur = reinterpret_cast<char *>(c) + hdr;
        impl->left = csize - hdr;
        if (impl->nextsize < MAX_CHUNK) impl->nextsize *= 2;
    }
    void *p = impl->cur;
    impl->cur += size;
    impl->left -= size;
    return p;
}

namespace {

// Releases the memory of the parser's objects in one sweep without visiting them. The next pointer
// must be read before the chunk that holds it is given back, and the size has to be the one the
// chunk was allocated with.
void arena_destroy(cfg_parser_t *pctx) {
    cfg__chunk *c = pctx->impl->chunks;
    while (c != nullptr) {
        cfg__chunk *next = c->next;
        omu_mem_put(pctx->mctx, c, c->size);
        c = next;
    }
    pctx->impl->chunks = nullptr;
    pctx->impl->left = 0;
}

// Gives the bytes a value of this representation needs, which lets cfg_create_obj allocate less
// than a full cfg_obj_t. If the member for a listed representation changes its type, its line here
// has to change too.
size_t repsize(const cfg_rep_t *rep) {
    if (rep == &cfg_rep_uint32) return sizeof(omu_uint32_t);
    if (rep == &cfg_rep_uint64) return sizeof(omu_uint64_t);
    if (rep == &cfg_rep_string) return sizeof(omu_textregion_t);
    if (rep == &cfg_rep_boolean) return sizeof(omu_boolean_t);
    if (rep == &cfg_rep_map) return sizeof(cfg_map_t);
    if (rep == &cfg_rep_list) return sizeof(cfg_list_t);
    if (rep == &cfg_rep_tuple) return sizeof(cfg_obj_t **);
    if (rep == &cfg_rep_sockaddr) return sizeof(omu_sockaddr_t);
    if (rep == &cfg_rep_netprefix) return sizeof(cfg_netprefix_t);
    if (rep == &cfg_rep_void) return 0;
    // A representation not listed above gets room for the whole union, which is enough whichever
    // member it uses.
    return sizeof(static_cast<cfg_obj_t *>(nullptr)->value);
}

}  // namespace

// ---------------------------------------------------------------------------
// Parser life.

omu_result_t cfg_parser_create(omu_mem_t *mctx, omu_log_t *lctx, cfg_parser_t **ret) {
    REQUIRE(mctx != nullptr);
    REQUIRE(ret != nullptr && *ret == nullptr);

    omu_result_t result;
    auto *pctx = static_cast<cfg_parser_t *>(omu_mem_get(mctx, sizeof(cfg_parser_t)));
    if (pctx == nullptr) return OMU_R_NOMEMORY;
    // The zeroing matters beyond tidiness: the cleanup path tests lexer for null, and
    // cfg_create_list insists that the list pointers it fills are null beforehand.
    memset(pctx, 0, sizeof(*pctx));
    auto *impl = static_cast<cfg_parser_impl *>(omu_mem_get(mctx, sizeof(cfg_parser_impl)));
    if (impl == nullptr) {
        omu_mem_put(mctx, pctx, sizeof(*pctx));
        return OMU_R_NOMEMORY;
    }
    memset(impl, 0, sizeof(*impl));
    impl->nextsize = FIRST_CHUNK;
    pctx->impl = impl;
    pctx->mctx = nullptr;
    // The parser keeps its own reference to the memory context, so the caller may drop its
    // reference while the parser lives. The reference goes away in omu_mem_putanddetach.
    omu_mem_attach(mctx, &pctx->mctx);
    pctx->lctx = lctx;
    pctx->token.type = omu_tokentype_unknown;

    omu_lexspecials_t specials;
    memset(specials, 0, sizeof(specials));
    specials[static_cast<unsigned char>('{')] = 1;
    specials[static_cast<unsigned char>('}')] = 1;
    specials[static_cast<unsigned char>(';')] = 1;
    specials[static_cast<unsigned char>('/')] = 1;
    specials[static_cast<unsigned char>('"')] = 1;
    specials[static_cast<unsigned char>('!')] = 1;

    CHECK(omu_lex_create(pctx->mctx, CFG_MAX_TOKEN, &pctx->lexer));
    omu_lex_setspecials(pctx->lexer, specials);
    omu_lex_setcomments(
        pctx->lexer, OMU_LEXCOMMENTS_SLASHSTAR | OMU_LEXCOMMENTS_SLASHSLASH | OMU_LEXCOMMENTS_HASH);
    CHECK(cfg_create_list(pctx, &cfg_type_filelist, &pctx->open_files));
    CHECK(cfg_create_list(pctx, &cfg_type_filelist, &pctx->closed_files));
    *ret = pctx;
    return OMU_R_SUCCESS;

cleanup:
    if (pctx->lexer != nullptr) omu_lex_destroy(&pctx->lexer);
    // Any list already created lives in the arena, so this also undoes a failure on the second
    // list.
    arena_destroy(pctx);
    omu_mem_put(pctx->mctx, impl, sizeof(*impl));
    // Has to come last, because the context pointer is itself stored in the block being freed.
    omu_mem_putanddetach(&pctx->mctx, pctx, sizeof(*pctx));
    return result;
}

// Has to be set before parsing starts, since the callback runs in the middle of cfg_parse_mapbody,
// for clauses flagged CFG_CLAUSE_CALLBACK. A null callback turns this off.
void cfg_parser_setcallback(cfg_parser_t *pctx, cfg_parsecallback_t callback, void *arg) {
    REQUIRE(pctx != nullptr);
    pctx->callback = callback;
    pctx->callbackarg = arg;
}

// Objects made by this parser, including a tree returned by cfg_parse_file, die here along with
// their texts and file names. Callers must be done with the tree first.
void cfg_parser_destroy(cfg_parser_t **pctxp) {
    REQUIRE(pctxp != nullptr && *pctxp != nullptr);
    cfg_parser_t *pctx = *pctxp;
    *pctxp = nullptr;
    omu_lex_destroy(&pctx->lexer);
    cfg_obj_destroy(pctx, &pctx->open_files);
    cfg_obj_destroy(pctx, &pctx->closed_files);
    // Must precede the release of impl, which holds the chunk list.
    arena_destroy(pctx);
    omu_mem_put(pctx->mctx, pctx->impl, sizeof(cfg_parser_impl));
    omu_mem_putanddetach(&pctx->mctx, pctx, sizeof(*pctx));
}

unsigned int cfg_parser_errors(const cfg_parser_t *pctx) {
    REQUIRE(pctx != nullptr);
    return pctx->errors;
}

// Warnings do not make a parse fail, so after a successful parse this count is how a caller learns
// that some were given.
unsigned int cfg_parser_warnings(const cfg_parser_t *pctx) {
    REQUIRE(pctx != nullptr);
    return pctx->warnings;
}

// ---------------------------------------------------------------------------
// Opening files. An include of a file that is already
// being read (same device and inode), or one nested deeper than 64 files
// below the main input, is refused with an error at the include
// statement, so a self-including file cannot recurse until descriptors
// run out.

namespace {

// Stacks a file on the lexer and records it twice: its name in open_files for messages and object
// positions, and its identity in impl->files for the cycle check. Failures up to the append are
// reported while the including file is still the current one, so the message points to the include
// statement. For a main file that cannot be opened there is no current file, and the message
// starts with "none:0: ".
omu_result_t parser_openfile(cfg_parser_t *pctx, const char *filename, bool include) {
    cfg_parser_impl *impl = pctx->impl;
    omu_result_t result;
    cfg_obj_t *stringobj = nullptr;
    cfg_listelt_t *elt = nullptr;
    cfg__fileid id = {};
    struct stat st;

    // If stat fails, known stays false and the cycle check is skipped; a file that does not exist
    // is then reported by the open below.
    if (stat(filename, &st) == 0) {
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        id.known = true;
    }
    if (include) {
        if (id.known) {
            // Only files open at this moment are compared. Two include statements for the same
            // file, one after the other, are accepted, because parser_closefile has dropped the
            // first entry by then.
            for (unsigned int i = 0; i < impl->nfiles; i++) {
                if (impl->files[i].known && impl->files[i].dev == id.dev &&
                    impl->files[i].ino == id.ino) {
                    cfg_parser_error(pctx, 0, "include '%s': file is already being read", filename);
                    return OMU_R_EXISTS;
                }
            }
        }
        if (impl->includedepth >= CFG_MAX_INCLUDE_DEPTH) {
            cfg_parser_error(pctx, 0, "include '%s': includes nested deeper than %u", filename,
                             CFG_MAX_INCLUDE_DEPTH);
            return OMU_R_RANGE;
        }
    }

    result = omu_lex_openfile(pctx->lexer, filename);
    if (result != OMU_R_SUCCESS) {
        cfg_parser_error(pctx, 0, "open: %s: %s", filename, omu_result_totext(result));
        return result;
    }
    CHECK(cfg_create_string(pctx, filename, strlen(filename), &cfg_type_qstring, &stringobj));
    elt = static_cast<cfg_listelt_t *>(cfg__arena_get(pctx, sizeof(*elt)));
    if (elt == nullptr) {
        result = OMU_R_NOMEMORY;
        goto cleanup;
    }
    elt->obj = stringobj;
    OMU_LINK_INIT(elt, link);
    cfg_list_append(pctx->open_files, elt);
    // One main file plus CFG_MAX_INCLUDE_DEPTH includes fit below this bound; the depth check
    // above keeps it from being reached by nesting.
    INSIST(impl->nfiles < CFG_MAX_INCLUDE_DEPTH + 2);
    impl->files[impl->nfiles++] = id;
    // Counted only once everything has succeeded, so a refused or failed include leaves the depth
    // as it was.
    if (include) impl->includedepth++;
    return OMU_R_SUCCESS;

cleanup:
    (void)omu_lex_close(pctx->lexer);
    if (stringobj != nullptr) cfg_obj_destroy(pctx, &stringobj);
    return result;
}

// An include file ended: its name moves to the closed list.
void parser_closefile(cfg_parser_t *pctx) {
    cfg_parser_impl *impl = pctx->impl;
    cfg_listelt_t *elt = pctx->open_files->value.list.tail;
    INSIST(elt != nullptr);
    // The element must leave the open list before it is appended to the other one, because it has
    // only one link. Keeping the name on the closed list goes with the objects that still point to
    // its text.
    OMU_LIST_UNLINK(pctx->open_files->value.list, elt, link);
    cfg_list_append(pctx->closed_files, elt);
    if (impl->nfiles > 0) impl->nfiles--;
    if (impl->includedepth > 0) impl->includedepth--;
}

omu_result_t parse_eof(cfg_parser_t *pctx) {
    omu_result_t result = cfg_gettoken(pctx, 0);
    if (result != OMU_R_SUCCESS) return result;
    if (pctx->token.type != omu_tokentype_eof) {
        cfg_parser_error(pctx, CFG_COMPLAIN_NEAR, "syntax error");
        return OMU_R_UNEXPECTEDTOKEN;
    }
    return OMU_R_SUCCESS;
}

// Runs the grammar, then insists on the end of input, and hands out the tree only if no error was
// counted. Recoverable errors, such as a missing semicolon or an unknown option, let cfg_parse_obj
// succeed and are turned into OMU_R_FAILURE here.
omu_result_t parse2(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    omu_result_t result;
    cfg_obj_t *obj = nullptr;

    result = cfg_parse_obj(pctx, type, &obj);
    if (result != OMU_R_SUCCESS) {
        // Some failures, such as running out of memory, return a code without a message. This
        // makes sure that a failed parse has at least one error behind it.
        if (pctx->errors == 0) cfg_parser_error(pctx, 0, "parsing failed");
        goto cleanup;
    }
    // The end of input is checked even when recoverable errors were
    // reported, so that a stray token after them is found in the same run.
    CHECK(parse_eof(pctx));
    if (pctx->errors != 0) {
        result = OMU_R_FAILURE;
        goto cleanup;
    }
    *ret = obj;
    return OMU_R_SUCCESS;

cleanup:
    if (obj != nullptr) cfg_obj_destroy(pctx, &obj);
    if (result == OMU_R_SUCCESS) result = OMU_R_FAILURE;
    return result;
}

}  // namespace

omu_result_t cfg_parse_file(cfg_parser_t *pctx, const char *filename, const cfg_type_t *type,
                            cfg_obj_t **ret) {
    REQUIRE(pctx != nullptr);
    REQUIRE(filename != nullptr);
    REQUIRE(type != nullptr);
    REQUIRE(ret != nullptr && *ret == nullptr);
    omu_result_t result = parser_openfile(pctx, filename, false);
    if (result != OMU_R_SUCCESS) return result;
    return parse2(pctx, type, ret);
}

// Adds nothing to open_files, so messages and objects from the buffer's own text carry the file
// name "none", while included files are named as usual.
omu_result_t cfg_parse_buffer(cfg_parser_t *pctx, omu_buffer_t *buffer, const cfg_type_t *type,
                              cfg_obj_t **ret) {
    REQUIRE(pctx != nullptr);
    REQUIRE(buffer != nullptr);
    REQUIRE(type != nullptr);
    REQUIRE(ret != nullptr && *ret == nullptr);
    omu_result_t result = omu_lex_openbuffer(pctx->lexer, buffer);
    if (result != OMU_R_SUCCESS) {
        cfg_parser_error(pctx, 0, "omu_lex_openbuffer() failed: %s", omu_result_totext(result));
        return result;
    }
    return parse2(pctx, type, ret);
}

// ---------------------------------------------------------------------------
// Tokens.

namespace {

// Whether a token read under `from` reads the same under `to`.
bool same_under(const omu_token_t *t, unsigned int from, unsigned int to) {
    constexpr unsigned int numeric = OMU_LEXOPTION_NUMBER | OMU_LEXOPTION_CSTYLENUMBER;
    constexpr unsigned int quoting = OMU_LEXOPTION_QSTRING | OMU_LEXOPTION_QSTRINGNEWLINES;
    // The EOF and NOMORE bits are set in both option words, so only the number and quoting bits
    // can change how a token reads.
    if (((from ^ to) & (numeric | quoting)) == 0) return true;
    switch (t->type) {
        case omu_tokentype_special:
            // Without the quoted-string option a double quote is a special.
            return t->value.as_char != '"' || (to & OMU_LEXOPTION_QSTRING) == 0;
        case omu_tokentype_qstring:
            return ((from ^ to) & quoting) == 0;
        case omu_tokentype_number:
            return ((from ^ to) & numeric) == 0;
        case omu_tokentype_string: {
            // Only a word that starts with a digit can read as a number.
            const omu_textregion_t &r = t->value.as_textregion;
            if (r.length == 0 || r.base[0] < '0' || r.base[0] > '9') return true;
            // A word stays a word when numbers are not asked for. When they are, "53" read as a
            // word must be read again to become a number, while a word that was already read under
            // the same number options was refused as a number then and would be again.
            if ((to & OMU_LEXOPTION_NUMBER) == 0) return true;
            return (from & OMU_LEXOPTION_NUMBER) != 0 && ((from ^ to) & numeric) == 0;
        }
        default:
            return true;
    }
}

}  // namespace

// Reads the next token into pctx->token, first serving one pushed back by cfg_ungettoken. The end
// of an include is invisible to callers: reading simply goes on in the surrounding file. Errors
// are reported here, so callers only pass the result on.
omu_result_t cfg_gettoken(cfg_parser_t *pctx, int options) {
    REQUIRE(pctx != nullptr);
    // Once the end has been seen, further calls succeed and leave the eof token in place, so
    // callers may peek and read at the end as often as they like.
    if (pctx->seen_eof) return OMU_R_SUCCESS;
    unsigned int opts =
        static_cast<unsigned int>(options) | OMU_LEXOPTION_EOF | OMU_LEXOPTION_NOMORE;
    cfg_parser_impl *impl = pctx->impl;
    if (impl->held) {
        impl->held = false;
        if (same_under(&pctx->token, impl->held_options, opts)) {
            pctx->ungotten = omu_boolean_false;
            // The token was read under the older options, and it is those, not the new ones, that
            // must be remembered in case it is pushed back again.
            impl->last_options = impl->held_options;
            return OMU_R_SUCCESS;
        }
        // The options differ in a way that matters, so the text goes back to the lexer and is
        // scanned anew below.
        omu_lex_ungettoken(pctx->lexer, &pctx->token);
    }
    impl->last_options = opts;
    omu_result_t result;
    for (;;) {
        // Cleared before each read, so that after a failed read the report does not quote the
        // previous token. parser_complain leaves the token out when the type is unknown.
        pctx->token.type = omu_tokentype_unknown;
        result = omu_lex_gettoken(pctx->lexer, opts, &pctx->token);
        pctx->ungotten = omu_boolean_false;
        pctx->line = static_cast<unsigned int>(omu_lex_getsourceline(pctx->lexer));
        if (result != OMU_R_SUCCESS) break;
        if (pctx->token.type == omu_tokentype_eof) {
            // Closes the source that just ended. If the lexer still has a named source afterwards,
            // the one that ended was an include.
            omu_result_t r = omu_lex_close(pctx->lexer);
            INSIST(r == OMU_R_SUCCESS || r == OMU_R_NOMORE);
            if (omu_lex_getsourcename(pctx->lexer) != nullptr) {
                // An include file ended; read on in the file around it.
                parser_closefile(pctx);
                continue;
            }
            pctx->seen_eof = omu_boolean_true;
            return OMU_R_SUCCESS;
        }
        // Folded into eof so that the rest of the parser has just one kind of end to test for.
        if (pctx->token.type == omu_tokentype_nomore) {
            pctx->seen_eof = omu_boolean_true;
            pctx->token.type = omu_tokentype_eof;
            return OMU_R_SUCCESS;
        }
        // The tokenizer grows its buffer for long tokens; the language's
        // limit is kept here.
        if ((pctx->token.type == omu_tokentype_string ||
             pctx->token.type == omu_tokentype_qstring) &&
            pctx->token.value.as_textregion.length > CFG_MAX_TOKEN) {
            cfg_parser_error(pctx, CFG_COMPLAIN_NEAR, "token too big");
            return OMU_R_NOSPACE;
        }
        return OMU_R_SUCCESS;
    }
    if (result == OMU_R_RANGE) {
        // The tokenizer read the whole number before refusing it, so the
        // report can quote it as it stands in the input.
        pctx->token.type = omu_tokentype_number;
    }
    switch (result) {
        case OMU_R_NOSPACE:
            cfg_parser_error(pctx, CFG_COMPLAIN_NEAR, "token too big");
            break;
        case OMU_R_IOERROR:
            cfg_parser_error(pctx, 0, "%s", omu_result_totext(result));
            break;
        default:
            cfg_parser_error(pctx, CFG_COMPLAIN_NEAR, "%s", omu_result_totext(result));
            break;
    }
    return result;
}

// Holds back one token only; a second call without a read in between trips the INSIST. The token
// stays in the parser instead of going to the lexer, which spares a second scan in the common case
// of a peek followed by a read. pctx->token remains readable, and callers of cfg_peektoken rely on
// that. At the end of input nothing needs holding.
void cfg_ungettoken(cfg_parser_t *pctx) {
    REQUIRE(pctx != nullptr);
    if (pctx->seen_eof) return;
    INSIST(!pctx->impl->held);
    pctx->impl->held = true;
    pctx->impl->held_options = pctx->impl->last_options;
    pctx->ungotten = omu_boolean_true;
}

omu_result_t cfg_peektoken(cfg_parser_t *pctx, int options) {
    REQUIRE(pctx != nullptr);
    omu_result_t result = cfg_gettoken(pctx, options);
    if (result == OMU_R_SUCCESS) cfg_ungettoken(pctx);
    return result;
}

omu_result_t cfg_getstringtoken(cfg_parser_t *pctx) {
    omu_result_t result = cfg_gettoken(pctx, CFG_LEXOPT_QSTRING);
    if (result != OMU_R_SUCCESS) return result;
    if (pctx->token.type != omu_tokentype_string && pctx->token.type != omu_tokentype_qstring) {
        cfg_parser_error(pctx, CFG_COMPLAIN_NEAR, "expected string");
        return OMU_R_UNEXPECTEDTOKEN;
    }
    return OMU_R_SUCCESS;
}

// Unlike parse_semicolon, a mismatch here is fatal: the wrong token has been consumed and the
// caller is expected to give up.
omu_result_t cfg_parse_special(cfg_parser_t *pctx, int special) {
    omu_result_t result = cfg_gettoken(pctx, 0);
    if (result != OMU_R_SUCCESS) return result;
    if (pctx->token.type == omu_tokentype_special && pctx->token.value.as_char == special)
        return OMU_R_SUCCESS;
    cfg_parser_error(pctx, CFG_COMPLAIN_NEAR, "'%c' expected", special);
    return OMU_R_UNEXPECTEDTOKEN;
}

// ---------------------------------------------------------------------------
// Reports.

namespace {

void parser_complain(cfg_parser_t *pctx, bool is_warning, unsigned int flags, const char *fmt,
                     va_list args) {
    char where[1124];
    char message[2048];
    char tokenbuf[CFG_MAX_TOKEN > 256 ? 256 : CFG_MAX_TOKEN];
    const char *prep = "";
    int level = is_warning ? OMU_LOG_WARNING : OMU_LOG_ERROR;

    if (is_warning)
        pctx->warnings++;
    else
        pctx->errors++;

    snprintf(where, sizeof(where), "%s:%u: ", cfg__current_file(pctx), pctx->line);
    // A message that does not fit is cut; vsnprintf never overruns.
    vsnprintf(message, sizeof(message), fmt, args);
    tokenbuf[0] = '\0';

    if ((flags & (CFG_COMPLAIN_NEAR | CFG_COMPLAIN_BEFORE | CFG_COMPLAIN_BARE)) != 0) {
        // Takes a pushed-back token out again so that it is the one quoted. The token is then
        // consumed, so code that wants to go on with it must report first and push back
        // afterwards, as parse_semicolon does.
        if (pctx->ungotten) (void)cfg_gettoken(pctx, 0);
        if (pctx->impl->secret_clause != nullptr) {
            // Inside a secret's value the report names the clause, never
            // the token, so that no piece of a key reaches the log.
            snprintf(tokenbuf, sizeof(tokenbuf), "'%s'", pctx->impl->secret_clause);
            prep = " inside ";
        } else if (pctx->token.type == omu_tokentype_eof) {
            snprintf(tokenbuf, sizeof(tokenbuf), "end of file");
        } else if (pctx->token.type == omu_tokentype_unknown) {
            flags = 0;
            tokenbuf[0] = '\0';
        } else {
            omu_region_t r;
            omu_lex_getlasttokentext(pctx->lexer, &pctx->token, &r);
            // Long tokens are cut to 30 characters followed by three dots to keep the line
            // readable.
            if (r.length > 30)
                snprintf(tokenbuf, sizeof(tokenbuf), "'%.*s...'", 30,
                         reinterpret_cast<const char *>(r.base));
            else
                snprintf(tokenbuf, sizeof(tokenbuf), "'%.*s'", static_cast<int>(r.length),
                         reinterpret_cast<const char *>(r.base));
        }
        if (prep[0] != '\0') {
            // set above for a secret
        } else if ((flags & CFG_COMPLAIN_NEAR) != 0) {
            prep = " near ";
        } else if ((flags & CFG_COMPLAIN_BEFORE) != 0) {
            prep = " before ";
        } else if (flags != 0) {
            prep = " ";
        }
    }
    // Without a log context the report is dropped, but it has already been counted.
    if (pctx->lctx == nullptr) return;
    omu_log_write(pctx->lctx, CFG_LOGCATEGORY_CONFIG, CFG_LOGMODULE_PARSER, level, "%s%s%s%s",
                  where, message, prep, tokenbuf);
}

}  // namespace

void cfg_parser_error(cfg_parser_t *pctx, unsigned int flags, const char *fmt, ...) {
    REQUIRE(pctx != nullptr);
    va_list args;
    va_start(args, fmt);
    parser_complain(pctx, false, flags, fmt, args);
    va_end(args);
}

void cfg_parser_warning(cfg_parser_t *pctx, unsigned int flags, const char *fmt, ...) {
    REQUIRE(pctx != nullptr);
    va_list args;
    va_start(args, fmt);
    parser_complain(pctx, true, flags, fmt, args);
    va_end(args);
}

// ---------------------------------------------------------------------------
// Objects.

omu_result_t cfg_parse_obj(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    REQUIRE(pctx != nullptr);
    REQUIRE(type != nullptr && type->parse != nullptr);
    REQUIRE(ret != nullptr && *ret == nullptr);
    // Values nest by recursion (braced lists in lists, negations of
    // negations); a file that nests without end must not exhaust the stack.
    if (pctx->impl->depth >= CFG_MAX_NESTING) {
        cfg_parser_error(pctx, CFG_COMPLAIN_NEAR, "values nested too deeply");
        return OMU_R_RANGE;
    }
    // Counts the cfg_parse_obj calls now on the stack. It has to be lowered on failure as well as
    // on success, so nothing may return between these lines.
    pctx->impl->depth++;
    omu_result_t result = type->parse(pctx, type, ret);
    pctx->impl->depth--;
    if (result != OMU_R_SUCCESS) return result;
    ENSURE(*ret != nullptr);
    return OMU_R_SUCCESS;
}

omu_result_t cfg_create_obj(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    REQUIRE(pctx != nullptr);
    REQUIRE(type != nullptr);
    REQUIRE(ret != nullptr && *ret == nullptr);
    // The object is cut off after the member its representation uses; a void object ends where
    // value begins. Do not copy one by structure assignment or store another kind of value in it.
    size_t size = offsetof(cfg_obj_t, value) + repsize(type->rep);
    auto *obj = static_cast<cfg_obj_t *>(cfg__arena_get(pctx, size));
    if (obj == nullptr) return OMU_R_NOMEMORY;
    memset(static_cast<void *>(obj), 0, size);
    obj->type = type;
    // Both describe where the parser stands now, not where the value's text began: the line is the
    // one the lexer was on after its latest read, which may have been a peek.
    obj->file = cfg__current_file(pctx);
    obj->line = pctx->line;
    *ret = obj;
    return OMU_R_SUCCESS;
}

// Copies the text into the arena, since the token's own buffer is reused by the next read. The
// added null lets the value serve as a C string too, as the include statement does with its file
// name.
omu_result_t cfg_create_string(cfg_parser_t *pctx, const char *text, size_t len,
                               const cfg_type_t *type, cfg_obj_t **ret) {
    REQUIRE(type->rep == &cfg_rep_string);
    omu_result_t result = cfg_create_obj(pctx, type, ret);
    if (result != OMU_R_SUCCESS) return result;
    char *s = static_cast<char *>(cfg__arena_get(pctx, len + 1));
    if (s == nullptr) {
        *ret = nullptr;  // the arena keeps the object's bytes
        return OMU_R_NOMEMORY;
    }
    memcpy(s, text, len);
    s[len] = '\0';
    (*ret)->value.string.base = s;
    (*ret)->value.string.length = static_cast<uint32_t>(len);
    return OMU_R_SUCCESS;
}

omu_result_t cfg__string_from_token(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    const omu_textregion_t &r = pctx->token.value.as_textregion;
    // Bare words, and quoted strings without a backslash, need no unescaping and are copied as
    // they are.
    if (pctx->token.type != omu_tokentype_qstring || memchr(r.base, '\\', r.length) == nullptr)
        return cfg_create_string(pctx, r.base, r.length, type, ret);
    // In a quoted string the tokenizer turns \" into "
    // and keeps every other backslash; a doubled backslash is undone here,
    // so that the escaping of cfg_print_quoted parses back to the same text
    // (a value ending in a backslash, or one with a backslash before a
    // double quote, can be written at all).
    omu_result_t result = cfg_create_string(pctx, r.base, r.length, type, ret);
    if (result != OMU_R_SUCCESS) return result;
    char *s = (*ret)->value.string.base;
    uint32_t o = 0;
    // Squeezes the copy in place; o never passes i, so the bytes allocated for the full length
    // suffice. Of a pair of backslashes the second is skipped over to and written once: three in a
    // row come out as two, and one before any other character stays.
    for (uint32_t i = 0; i < r.length; i++) {
        if (r.base[i] == '\\' && i + 1 < r.length && r.base[i + 1] == '\\') i++;
        s[o++] = r.base[i];
    }
    s[o] = '\0';
    (*ret)->value.string.length = o;
    return OMU_R_SUCCESS;
}

// Clears the caller's pointer and runs the representation's free action if it has one. It does not
// walk into lists, maps or tuples, and with the representations defined here it releases nothing.
// That is why the shared void object may be passed to it repeatedly.
void cfg_obj_destroy(cfg_parser_t *pctx, cfg_obj_t **objp) {
    REQUIRE(pctx != nullptr);
    REQUIRE(objp != nullptr && *objp != nullptr);
    cfg_obj_t *obj = *objp;
    *objp = nullptr;
    if (obj->type->rep->free != nullptr) obj->type->rep->free(pctx, obj);
    // The object's bytes stay in the arena until the parser goes.
}

omu_boolean_t cfg_obj_isvoid(const cfg_obj_t *obj) {
    REQUIRE(obj != nullptr);
    return obj->type->rep == &cfg_rep_void;
}

omu_boolean_t cfg_obj_istype(const cfg_obj_t *obj, const cfg_type_t *type) {
    REQUIRE(obj != nullptr);
    REQUIRE(type != nullptr);
    return obj->type == type;
}

const char *cfg_obj_file(const cfg_obj_t *obj) {
    REQUIRE(obj != nullptr);
    return obj->file;
}

unsigned int cfg_obj_line(const cfg_obj_t *obj) {
    REQUIRE(obj != nullptr);
    return obj->line;
}

// ---------------------------------------------------------------------------
// The clause-name index. Rather than a linear scan over the names,
// each NULL-terminated array of clause sets gets, once per process, an
// open-addressing hash of its clause names folded to lower case (the same
// case rule as the scan), holding for each name the first clause in
// clause-set order and then array order, as the scan would find it.

struct cfg__clauseindex {
    struct slot {
        const cfg_clausedef_t *clause;  // null: empty
        uint32_t hash;
    };
    slot *slots;
    // The slot count minus one, used both to reduce a hash to a position and to wrap around at the
    // end of the table.
    uint32_t mask;
};

namespace {

// Folding the case inside the step makes "Zone" and "zone" hash alike. namehash and find_clause
// both go through it and must begin with the same start value, or lookups would miss names that
// are in the table.
inline uint32_t namehash_step(uint32_t h, char c) {
    return (h ^ static_cast<unsigned char>(lower(c))) * 16777619u;
}

uint32_t namehash(const char *s) {
    uint32_t h = 2166136261u;
    for (; *s != '\0'; s++) h = namehash_step(h, *s);
    return h;
}

const cfg__clauseindex *build_index(const cfg_clausedef_t *const *sets) {
    size_t n = 0;
    for (const cfg_clausedef_t *const *set = sets; *set != nullptr; set++)
        for (const cfg_clausedef_t *c = *set; c->name != nullptr; c++) n++;
    // The smallest power of two, from 8 up, that is at least 2n + 1: three names need 7 and get 8
    // slots, four need 9 and get 16.
    uint32_t size = 8;
    while (size < 2 * n + 1) size *= 2;
    // The indexes live as long as the static tables they describe.
    auto *index = new cfg__clauseindex;
    // The trailing parentheses zero the slots, and a null clause is what marks a slot as empty.
    index->slots = new cfg__clauseindex::slot[size]();
    index->mask = size - 1;
    for (const cfg_clausedef_t *const *set = sets; *set != nullptr; set++) {
        for (const cfg_clausedef_t *c = *set; c->name != nullptr; c++) {
            uint32_t h = namehash(c->name);
            uint32_t i = h & index->mask;
            bool dup = false;
            // Probes until an empty slot or the same name turns up. The hash is compared first, so
            // names are compared only when their hashes agree.
            while (index->slots[i].clause != nullptr) {
                if (index->slots[i].hash == h &&
                    cfg__strcaseeq(index->slots[i].clause->name, c->name)) {
                    dup = true;  // an earlier clause of that name wins
                    break;
                }
                i = (i + 1) & index->mask;
            }
            if (!dup) index->slots[i] = {c, h};
        }
    }
    return index;
}

// Looks first in the parser's own small cache, which needs no lock, then in a table shared by the
// whole process. The key is the address of the array of clause sets, so such arrays must outlive
// the process's parsers and must not change once used.
const cfg__clauseindex *get_index(cfg_parser_t *pctx, const cfg_clausedef_t *const *sets) {
    cfg_parser_impl *impl = pctx->impl;
    for (auto &e : impl->icache)
        if (e.clausesets == sets) return e.index;
    static std::mutex lock;
    // Held by pointer and never deleted, so no destructor can remove it while another thread or a
    // late exit handler is still parsing.
    static std::unordered_map<const void *, const cfg__clauseindex *> *registry =
        new std::unordered_map<const void *, const cfg__clauseindex *>();
    const cfg__clauseindex *index;
    {
        // Building happens under the lock too, so two threads asking for the same grammar at once
        // get one index between them.
        std::lock_guard<std::mutex> guard(lock);
        auto it = registry->find(sets);
        if (it != registry->end()) {
            index = it->second;
        } else {
            index = build_index(sets);
            registry->emplace(sets, index);
        }
    }
    // Overwrites the eight cache entries in turn. Unused entries hold null, which matches no
    // grammar, because cfg_parse_mapbody refuses a type without clause sets.
    auto &slot = impl->icache[impl->icache_next++ % 8];
    slot.clausesets = sets;
    slot.index = index;
    return index;
}

// Looks up a token that need not end in a null, so the comparison goes by word.length. It returns
// null for an unknown name.
const cfg_clausedef_t *find_clause(const cfg__clauseindex *index, const omu_textregion_t &word) {
    uint32_t h = 2166136261u;
    for (uint32_t k = 0; k < word.length; k++) h = namehash_step(h, word.base[k]);
    for (uint32_t i = h & index->mask;; i = (i + 1) & index->mask) {
        const cfg__clauseindex::slot &s = index->slots[i];
        if (s.clause == nullptr) return nullptr;
        if (s.hash != h) continue;
        const char *name = s.clause->name;
        uint32_t k = 0;
        for (; k < word.length; k++)
            if (name[k] == '\0' || lower(name[k]) != lower(word.base[k])) break;
        // Both must end together: the word "zone" passes the loop against the name "zones", but
        // name[4] is 's', so the search goes on.
        if (k == word.length && name[k] == '\0') return s.clause;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Maps.

namespace {

omu_result_t create_map(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    omu_result_t result = cfg_create_obj(pctx, type, ret);
    if (result != OMU_R_SUCCESS) return result;
    (*ret)->value.map.id = nullptr;
    (*ret)->value.map.clausesets = static_cast<const cfg_clausedef_t *const *>(type->of);
    (*ret)->value.map.entries = nullptr;
    return OMU_R_SUCCESS;
}

// Compares clause addresses, not names. This works because find_clause returns the same table
// entry whenever a name occurs, even if later sets repeat it.
cfg_mapentry_t *map_find(const cfg_obj_t *map, const cfg_clausedef_t *clause) {
    for (cfg_mapentry_t *e = map->value.map.entries; e != nullptr; e = e->next)
        if (e->clause == clause) return e;
    return nullptr;
}

// Puts the entry at the front without looking for an earlier one; the caller has to have checked
// with map_find. The order of entries does not affect printing, which follows the clause tables.
omu_result_t map_define(cfg_parser_t *pctx, cfg_obj_t *map, const cfg_clausedef_t *clause,
                        cfg_obj_t *value) {
    auto *e = static_cast<cfg_mapentry_t *>(cfg__arena_get(pctx, sizeof(cfg_mapentry_t)));
    if (e == nullptr) return OMU_R_NOMEMORY;
    e->clause = clause;
    e->obj = value;
    e->next = map->value.map.entries;
    map->value.map.entries = e;
    return OMU_R_SUCCESS;
}

// A semicolon; anything else is "missing ';'" before it, pushed back, and
// parsing goes on (the error count fails the parse at the end).
omu_result_t parse_semicolon(cfg_parser_t *pctx) {
    omu_result_t result = cfg_gettoken(pctx, 0);
    if (result != OMU_R_SUCCESS) return result;
    if (pctx->token.type == omu_tokentype_special && pctx->token.value.as_char == ';')
        return OMU_R_SUCCESS;
    // The order matters: reporting a token that is already pushed back would consume it. In
    // "recursion yes directory ..." the report names directory, and the next turn of the map loop
    // reads directory as a clause again.
    cfg_parser_error(pctx, CFG_COMPLAIN_BEFORE, "missing ';'");
    cfg_ungettoken(pctx);
    return OMU_R_SUCCESS;
}

// After a secret's value: a semicolon ends the clause. Anything else is
// "missing ';'" (quoting the clause name) and everything up to the next
// semicolon, closing brace or end of file is dropped unreported, since it
// is most likely more of the secret.
omu_result_t parse_secret_semicolon(cfg_parser_t *pctx) {
    omu_result_t result = cfg_gettoken(pctx, 0);
    if (result != OMU_R_SUCCESS) return result;
    if (pctx->token.type == omu_tokentype_special && pctx->token.value.as_char == ';')
        return OMU_R_SUCCESS;
    cfg_parser_error(pctx, CFG_COMPLAIN_BEFORE, "missing ';'");
    for (;;) {
        if (pctx->token.type == omu_tokentype_eof) break;
        if (pctx->token.type == omu_tokentype_special) {
            if (pctx->token.value.as_char == ';') return OMU_R_SUCCESS;
            if (pctx->token.value.as_char == '}') break;
        }
        result = cfg_gettoken(pctx, CFG_LEXOPT_QSTRING);
        if (result != OMU_R_SUCCESS) return result;
    }
    // A closing brace belongs to the enclosing map, whose parser still has to find it. At the end
    // of input the call does nothing.
    cfg_ungettoken(pctx);
    return OMU_R_SUCCESS;
}

// While one is alive for a clause named "secret", parser_complain prints the clause name in place
// of tokens. The former value is restored on leaving the scope, including through the jump to
// cleanup, so nested clauses inside a secret do not switch the hiding off.
struct secret_guard {
    cfg_parser_t *pctx;
    const char *saved;
    secret_guard(cfg_parser_t *p, const cfg_clausedef_t *clause) : pctx(p) {
        saved = p->impl->secret_clause;
        if (cfg__strcaseeq(clause->name, "secret")) p->impl->secret_clause = clause->name;
    }
    ~secret_guard() { pctx->impl->secret_clause = saved; }
    // Also true for a clause nested inside a secret one, since the outer setting is still in
    // force.
    bool active() const { return pctx->impl->secret_clause != nullptr; }
};

// To be called while the guard is still in scope, as the report about a missing semicolon is the
// one most likely to quote a piece of the value.
omu_result_t clause_semicolon(cfg_parser_t *pctx, const secret_guard &guard) {
    return guard.active() ? parse_secret_semicolon(pctx) : parse_semicolon(pctx);
}

}  // namespace

// Reads statements until a token that is not a bare word, and leaves that token for the caller:
// '}' for cfg_parse_map, the end of input for parse2. Each word is an include, an unknown option
// to skip, or a clause whose type parses the value. Unknown options and missing semicolons are
// recoverable; a failed value, a redefinition or a failed include ends the parse.
omu_result_t cfg_parse_mapbody(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    REQUIRE(pctx != nullptr);
    REQUIRE(type != nullptr && type->of != nullptr);
    REQUIRE(ret != nullptr && *ret == nullptr);

    omu_result_t result;
    cfg_obj_t *obj = nullptr;
    cfg_obj_t *value = nullptr;
    cfg_obj_t *includename = nullptr;
    cfg_obj_t *listobj = nullptr;
    cfg_listelt_t *elt = nullptr;
    const auto *sets = static_cast<const cfg_clausedef_t *const *>(type->of);
    const cfg__clauseindex *index = get_index(pctx, sets);

    CHECK(create_map(pctx, type, &obj));

    for (;;) {
        CHECK(cfg_gettoken(pctx, 0));
        if (pctx->token.type != omu_tokentype_string) {
            cfg_ungettoken(pctx);
            break;
        }

        // Tested before the clause lookup, so a clause named include could not be reached. The
        // included statements go into this same map: the loop just carries on, with tokens now
        // coming from the new file.
        if (cfg__tokeneq(&pctx->token, "include")) {
            CHECK(cfg_parse_obj(pctx, &cfg_type_qstring, &includename));
            // The semicolon has to be read before the file is opened; once the file is stacked on
            // the lexer, the next token would come from there.
            CHECK(parse_semicolon(pctx));
            result = parser_openfile(pctx, includename->value.string.base, true);
            cfg_obj_destroy(pctx, &includename);
            if (result != OMU_R_SUCCESS) goto cleanup;
            continue;
        }

        const cfg_clausedef_t *clause = find_clause(index, pctx->token.value.as_textregion);
        if (clause == nullptr) {
            cfg_parser_error(pctx, CFG_COMPLAIN_BARE, "unknown option");
            // Skips the whole value, so that one misspelled option does not hide later errors. The
            // error already counted makes parse2 fail in the end.
            CHECK(cfg_parse_obj(pctx, &cfg_type_unsupported, &value));
            cfg_obj_destroy(pctx, &value);
            CHECK(parse_semicolon(pctx));
            continue;
        }

        // These flags only warn: the value is still parsed and stored like any other.
        if ((clause->flags & CFG_CLAUSE_OBSOLETE) != 0)
            cfg_parser_warning(pctx, 0, "option '%s' is obsolete", clause->name);
        if ((clause->flags & CFG_CLAUSE_NOTIMP) != 0)
            cfg_parser_warning(pctx, 0, "option '%s' is not implemented", clause->name);
        if ((clause->flags & CFG_CLAUSE_NYI) != 0)
            cfg_parser_warning(pctx, 0, "option '%s' is not implemented", clause->name);

        cfg_mapentry_t *entry = map_find(obj, clause);
        // A repeatable clause has one map entry whose value is an implicit list with one element
        // per statement. Two zone statements, for example, give a single zone entry holding two
        // elements.
        if ((clause->flags & CFG_CLAUSE_MULTI) != 0) {
            if (entry == nullptr) {
                CHECK(cfg_create_list(pctx, &cfg_type_implicitlist, &listobj));
                result = map_define(pctx, obj, clause, listobj);
                if (result != OMU_R_SUCCESS) {
                    cfg_parser_error(pctx, CFG_COMPLAIN_NEAR, "defining '%s' failed", clause->name);
                    goto cleanup;
                }
            } else {
                listobj = entry->obj;
            }
            secret_guard guard(pctx, clause);
            CHECK(cfg_parse_listelt(pctx, clause->type, &elt));
            CHECK(clause_semicolon(pctx, guard));
            cfg_list_append(listobj, elt);
            // Both must be null before the next turn, because cfg_parse_listelt and
            // cfg_create_list refuse a target that is already set. It also keeps cleanup away from
            // an element the list now holds.
            elt = nullptr;
            listobj = nullptr;
            continue;
        }

        // Also catches a repetition that comes from an included file, since both statements land
        // in the same map.
        if (entry != nullptr) {
            cfg_parser_error(pctx, CFG_COMPLAIN_NEAR, "'%s' redefined", clause->name);
            result = OMU_R_EXISTS;
            goto cleanup;
        }

        {
            secret_guard guard(pctx, clause);
            CHECK(cfg_parse_obj(pctx, clause->type, &value));
            // Called as soon as the value is parsed, before it is in the map and before the rest
            // of the input is read or its semicolon is seen. Any result but success ends the
            // parse, and the callback may run for an input that later turns out to be faulty.
            if ((clause->flags & CFG_CLAUSE_CALLBACK) != 0 && pctx->callback != nullptr) {
                result = pctx->callback(clause->name, value, pctx->callbackarg);
                if (result != OMU_R_SUCCESS) goto cleanup;
            }
            result = map_define(pctx, obj, clause, value);
            if (result != OMU_R_SUCCESS) {
                cfg_parser_error(pctx, CFG_COMPLAIN_NEAR, "defining '%s' failed", clause->name);
                goto cleanup;
            }
            value = nullptr;  // the map holds it now
            CHECK(clause_semicolon(pctx, guard));
        }
    }
    *ret = obj;
    return OMU_R_SUCCESS;

cleanup:
    if (value != nullptr) cfg_obj_destroy(pctx, &value);
    if (includename != nullptr) cfg_obj_destroy(pctx, &includename);
    if (elt != nullptr && elt->obj != nullptr) cfg_obj_destroy(pctx, &elt->obj);
    if (obj != nullptr) cfg_obj_destroy(pctx, &obj);
    return result;
}

// Adds the braces around cfg_parse_mapbody. The opening brace is checked first, so an unbraced
// value fails before any map is created.
omu_result_t cfg_parse_map(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    omu_result_t result;
    CHECK(cfg_parse_special(pctx, '{'));
    CHECK(cfg_parse_mapbody(pctx, type, ret));
    result = cfg_parse_special(pctx, '}');
    // Resets the caller's pointer to null, so that a failure does not leave a half-accepted map in
    // it.
    if (result != OMU_R_SUCCESS) cfg_obj_destroy(pctx, ret);
cleanup:
    return result;
}

namespace {

// Parses what stands before the brace with nametype and keeps it in map.id, apart from the
// clauses: cfg_map_get does not find it, cfg_map_getname does.
omu_result_t parse_any_named_map(cfg_parser_t *pctx, const cfg_type_t *nametype,
                                 const cfg_type_t *type, cfg_obj_t **ret) {
    omu_result_t result;
    cfg_obj_t *idobj = nullptr;
    cfg_obj_t *mapobj = nullptr;
    CHECK(cfg_parse_obj(pctx, nametype, &idobj));
    CHECK(cfg_parse_map(pctx, type, &mapobj));
    mapobj->value.map.id = idobj;
    *ret = mapobj;
    return OMU_R_SUCCESS;
cleanup:
    if (idobj != nullptr) cfg_obj_destroy(pctx, &idobj);
    return result;
}

}  // namespace

omu_result_t cfg_parse_named_map(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    return parse_any_named_map(pctx, &cfg_type_astring, type, ret);
}

omu_result_t cfg_parse_addressed_map(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    return parse_any_named_map(pctx, &cfg_type_netaddr, type, ret);
}

omu_result_t cfg_parse_netprefix_map(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    return parse_any_named_map(pctx, &cfg_type_netprefix, type, ret);
}

omu_boolean_t cfg_obj_ismap(const cfg_obj_t *obj) {
    REQUIRE(obj != nullptr);
    return obj->type->rep == &cfg_rep_map;
}

// Ignores case and returns an object the map still owns. OMU_R_NOTFOUND covers both a clause that
// was not given and a name the grammar does not have. For a repeatable clause the result is the
// implicit list, even when it was given once.
omu_result_t cfg_map_get(const cfg_obj_t *mapobj, const char *name, const cfg_obj_t **obj) {
    REQUIRE(mapobj != nullptr && mapobj->type->rep == &cfg_rep_map);
    REQUIRE(name != nullptr);
    REQUIRE(obj != nullptr && *obj == nullptr);
    for (const cfg_mapentry_t *e = mapobj->value.map.entries; e != nullptr; e = e->next) {
        if (cfg__strcaseeq(e->clause->name, name)) {
            *obj = e->obj;
            return OMU_R_SUCCESS;
        }
    }
    return OMU_R_NOTFOUND;
}

// Null for a map whose grammar puts no name before the brace.
const cfg_obj_t *cfg_map_getname(const cfg_obj_t *mapobj) {
    REQUIRE(mapobj != nullptr && mapobj->type->rep == &cfg_rep_map);
    return mapobj->value.map.id;
}

// ---------------------------------------------------------------------------
// Skipping the value of an unknown clause.

namespace {

omu_result_t parse_token(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    omu_result_t result = cfg_gettoken(pctx, CFG_LEXOPT_QSTRING);
    if (result != OMU_R_SUCCESS) return result;
    if (pctx->token.type == omu_tokentype_eof) {
        cfg_ungettoken(pctx);
        return OMU_R_EOF;
    }
    omu_region_t r;
    // Keeps the token as written in the input instead of its decoded value, as an unknown clause
    // gives no way to interpret it.
    omu_lex_getlasttokentext(pctx->lexer, &pctx->token, &r);
    return cfg_create_string(pctx, reinterpret_cast<const char *>(r.base), r.length, type, ret);
}

// Collects tokens up to a semicolon outside any braces and leaves that semicolon for the caller.
// In "foo { a; b; };" the brace raises depth to 1, the two inner semicolons are kept as tokens,
// the closing brace brings depth back to 0, and the last semicolon stops the loop.
omu_result_t parse_unsupported(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    omu_result_t result;
    cfg_obj_t *listobj = nullptr;
    int depth = 0;
    CHECK(cfg_create_list(pctx, type, &listobj));
    for (;;) {
        // Peeking without the quoted-string option shows a quoted string as a lone '"'.
        // parse_token then reads it whole, so braces and semicolons inside quotes do not affect
        // depth.
        CHECK(cfg_peektoken(pctx, 0));
        if (pctx->token.type == omu_tokentype_special) {
            char c = pctx->token.value.as_char;
            if (c == '{') depth++;
            if (c == '}') depth--;
            if (c == ';' && depth == 0) break;
        }
        // A depth below zero means a closing brace of the enclosing map came before any semicolon,
        // as in "foo a }".
        if (pctx->token.type == omu_tokentype_eof || depth < 0) {
            cfg_parser_error(pctx, CFG_COMPLAIN_NEAR, "unexpected token");
            result = OMU_R_UNEXPECTEDTOKEN;
            goto cleanup;
        }
        cfg_listelt_t *elt = nullptr;
        CHECK(cfg_parse_listelt(pctx, &cfg_type_token, &elt));
        cfg_list_append(listobj, elt);
    }
    *ret = listobj;
    return OMU_R_SUCCESS;
cleanup:
    if (listobj != nullptr) cfg_obj_destroy(pctx, &listobj);
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Tuples.

omu_result_t cfg_create_tuple(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    REQUIRE(type != nullptr && type->rep == &cfg_rep_tuple);
    const auto *fields = static_cast<const cfg_tuplefielddef_t *>(type->of);
    unsigned int n = 0;
    for (const cfg_tuplefielddef_t *f = fields; f->name != nullptr; f++) n++;
    cfg_obj_t *obj = nullptr;
    omu_result_t result = cfg_create_obj(pctx, type, &obj);
    if (result != OMU_R_SUCCESS) return result;
    auto **slots =
        static_cast<cfg_obj_t **>(cfg__arena_get(pctx, (n == 0 ? 1 : n) * sizeof(void *)));
    if (slots == nullptr) return OMU_R_NOMEMORY;
    // cfg_parse_obj requires its target to be null, and cfg_parse_tuple passes these slots to it
    // directly.
    for (unsigned int i = 0; i < n; i++) slots[i] = nullptr;
    obj->value.tuple = slots;
    *ret = obj;
    return OMU_R_SUCCESS;
}

// Parses the fields in table order with nothing between them. A field that may be left out needs a
// type that accepts its absence and still produces an object, since cfg_parse_obj insists on one
// and cfg_print_tuple dereferences each slot.
omu_result_t cfg_parse_tuple(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    omu_result_t result;
    cfg_obj_t *obj = nullptr;
    const auto *fields = static_cast<const cfg_tuplefielddef_t *>(type->of);
    CHECK(cfg_create_tuple(pctx, type, &obj));
    for (unsigned int i = 0; fields[i].name != nullptr; i++)
        CHECK(cfg_parse_obj(pctx, fields[i].type, &obj->value.tuple[i]));
    *ret = obj;
    return OMU_R_SUCCESS;
cleanup:
    if (obj != nullptr) cfg_obj_destroy(pctx, &obj);
    return result;
}

void cfg_print_tuple(cfg_printer_t *pctx, const cfg_obj_t *obj) {
    const auto *fields = static_cast<const cfg_tuplefielddef_t *>(obj->type->of);
    bool need_space = false;
    for (unsigned int i = 0; fields[i].name != nullptr; i++) {
        const cfg_obj_t *fieldobj = obj->value.tuple[i];
        // Void fields print nothing, so they must not add a blank either: the fields void, a,
        // void, b print as "a b".
        if (need_space && fieldobj->type->print != cfg_print_void) cfg_print_cstr(pctx, " ");
        cfg_print_obj(pctx, fieldobj);
        need_space = need_space || fieldobj->type->print != cfg_print_void;
    }
}

omu_boolean_t cfg_obj_istuple(const cfg_obj_t *obj) {
    REQUIRE(obj != nullptr);
    return obj->type->rep == &cfg_rep_tuple;
}

// Compares with strcmp, so case matters here, unlike in cfg_map_get. Asking for a field the
// grammar lacks is a programming error and stops the program; it is not a way to test for
// presence.
const cfg_obj_t *cfg_tuple_get(const cfg_obj_t *tupleobj, const char *name) {
    REQUIRE(tupleobj != nullptr && tupleobj->type->rep == &cfg_rep_tuple);
    REQUIRE(name != nullptr);
    const auto *fields = static_cast<const cfg_tuplefielddef_t *>(tupleobj->type->of);
    for (unsigned int i = 0; fields[i].name != nullptr; i++)
        if (strcmp(fields[i].name, name) == 0) return tupleobj->value.tuple[i];
    INSIST(0);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Lists.

namespace {

void print_list(cfg_printer_t *pctx, const cfg_obj_t *obj) {
    for (const cfg_listelt_t *elt = obj->value.list.head; elt != nullptr;
         elt = OMU_LIST_NEXT(elt, link)) {
        for (int i = 0; i < pctx->indent; i++) cfg_print_chars(pctx, "\t", 1);
        cfg_print_obj(pctx, elt->obj);
        cfg_print_chars(pctx, ";\n", 2);
    }
}

// Reads elements, each followed by a semicolon, and leaves the closing brace for
// cfg_parse_bracketed_list. An immediate closing brace gives an empty list.
omu_result_t parse_list(cfg_parser_t *pctx, const cfg_type_t *listtype, cfg_obj_t **ret) {
    omu_result_t result;
    cfg_obj_t *listobj = nullptr;
    cfg_listelt_t *elt = nullptr;
    const auto *elttype = static_cast<const cfg_type_t *>(listtype->of);
    CHECK(cfg_create_list(pctx, listtype, &listobj));
    for (;;) {
        CHECK(cfg_peektoken(pctx, 0));
        if (pctx->token.type == omu_tokentype_special && pctx->token.value.as_char == '}') break;
        CHECK(cfg_parse_listelt(pctx, elttype, &elt));
        result = parse_semicolon(pctx);
        if (result != OMU_R_SUCCESS) {
            cfg_obj_destroy(pctx, &elt->obj);
            goto cleanup;
        }
        cfg_list_append(listobj, elt);
        elt = nullptr;
    }
    *ret = listobj;
    return OMU_R_SUCCESS;
cleanup:
    if (listobj != nullptr) cfg_obj_destroy(pctx, &listobj);
    return result;
}

}  // namespace

omu_result_t cfg_create_list(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    REQUIRE(type != nullptr && type->rep == &cfg_rep_list);
    omu_result_t result = cfg_create_obj(pctx, type, ret);
    if (result != OMU_R_SUCCESS) return result;
    (*ret)->value.list.head = (*ret)->value.list.tail = nullptr;
    return OMU_R_SUCCESS;
}

// Hands out the element only when its value parsed, so *ret stays null on failure. The element is
// in no list yet; the caller appends it, in cfg_parse_mapbody only after the semicolon was dealt
// with.
omu_result_t cfg_parse_listelt(cfg_parser_t *pctx, const cfg_type_t *elttype, cfg_listelt_t **ret) {
    REQUIRE(ret != nullptr && *ret == nullptr);
    auto *elt = static_cast<cfg_listelt_t *>(cfg__arena_get(pctx, sizeof(cfg_listelt_t)));
    if (elt == nullptr) return OMU_R_NOMEMORY;
    elt->obj = nullptr;
    OMU_LINK_INIT(elt, link);
    omu_result_t result = cfg_parse_obj(pctx, elttype, &elt->obj);
    if (result != OMU_R_SUCCESS) return result;  // the element's bytes stay in the arena
    *ret = elt;
    return OMU_R_SUCCESS;
}

// The link is part of the element, so an element can be in one list at a time and must be unlinked
// before it moves to another.
void cfg_list_append(cfg_obj_t *listobj, cfg_listelt_t *elt) {
    REQUIRE(listobj != nullptr && listobj->type->rep == &cfg_rep_list);
    OMU_LIST_APPEND(listobj->value.list, elt, link);
}

omu_result_t cfg_parse_bracketed_list(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    omu_result_t result;
    CHECK(cfg_parse_special(pctx, '{'));
    CHECK(parse_list(pctx, type, ret));
    result = cfg_parse_special(pctx, '}');
    if (result != OMU_R_SUCCESS) cfg_obj_destroy(pctx, ret);
cleanup:
    return result;
}

void cfg_print_bracketed_list(cfg_printer_t *pctx, const cfg_obj_t *obj) {
    cfg_print_chars(pctx, "{\n", 2);
    // The elements print one tab deeper, and the closing brace returns to the outer level. No
    // semicolon follows it, because whatever prints the enclosing statement adds that.
    pctx->indent++;
    print_list(pctx, obj);
    pctx->indent--;
    for (int i = 0; i < pctx->indent; i++) cfg_print_chars(pctx, "\t", 1);
    cfg_print_chars(pctx, "}", 1);
}

// Reads elements up to a semicolon, which stays unread for the enclosing clause. Since nothing
// else ends the list, such a value can only stand last in its statement.
omu_result_t cfg_parse_spacelist(cfg_parser_t *pctx, const cfg_type_t *listtype, cfg_obj_t **ret) {
    omu_result_t result;
    cfg_obj_t *listobj = nullptr;
    const auto *elttype = static_cast<const cfg_type_t *>(listtype->of);
    CHECK(cfg_create_list(pctx, listtype, &listobj));
    for (;;) {
        CHECK(cfg_peektoken(pctx, 0));
        if (pctx->token.type == omu_tokentype_special && pctx->token.value.as_char == ';') break;
        cfg_listelt_t *elt = nullptr;
        CHECK(cfg_parse_listelt(pctx, elttype, &elt));
        cfg_list_append(listobj, elt);
    }
    *ret = listobj;
    return OMU_R_SUCCESS;
cleanup:
    if (listobj != nullptr) cfg_obj_destroy(pctx, &listobj);
    return result;
}

void cfg_print_spacelist(cfg_printer_t *pctx, const cfg_obj_t *obj) {
    for (const cfg_listelt_t *elt = obj->value.list.head; elt != nullptr;
         elt = OMU_LIST_NEXT(elt, link)) {
        cfg_print_obj(pctx, elt->obj);
        if (OMU_LIST_NEXT(elt, link) != nullptr) cfg_print_chars(pctx, " ", 1);
    }
}

omu_boolean_t cfg_obj_islist(const cfg_obj_t *obj) {
    REQUIRE(obj != nullptr);
    return obj->type->rep == &cfg_rep_list;
}

const cfg_listelt_t *cfg_list_first(const cfg_obj_t *obj) {
    // Accepting null lets a caller loop over a list that was not configured without testing for it
    // first; the loop then runs zero times.
    if (obj == nullptr) return nullptr;
    REQUIRE(obj->type->rep == &cfg_rep_list);
    return obj->value.list.head;
}

const cfg_listelt_t *cfg_list_next(const cfg_listelt_t *elt) {
    REQUIRE(elt != nullptr);
    return OMU_LIST_NEXT(elt, link);
}

const cfg_obj_t *cfg_listelt_value(const cfg_listelt_t *elt) {
    REQUIRE(elt != nullptr);
    return elt->obj;
}

// With recurse, nested lists count by their contents and not as one element: { a; { b; c; }; d; }
// gives 4 with it and 3 without. An empty nested list then adds nothing. A null object or one that
// is not a list gives 0.
unsigned int cfg_list_length(const cfg_obj_t *obj, omu_boolean_t recurse) {
    if (obj == nullptr || obj->type->rep != &cfg_rep_list) return 0;
    unsigned int n = 0;
    for (const cfg_listelt_t *elt = obj->value.list.head; elt != nullptr;
         elt = OMU_LIST_NEXT(elt, link)) {
        if (recurse && elt->obj->type->rep == &cfg_rep_list)
            n += cfg_list_length(elt->obj, recurse);
        else
            n++;
    }
    return n;
}

// ---------------------------------------------------------------------------
// Void.

omu_result_t cfg_parse_void(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
    OMU_UNUSED(type);
    REQUIRE(ret != nullptr && *ret == nullptr);
    // One void object per parser stands for each absent value, so its file and line are those of
    // the first one made and say nothing about later places. It must not be changed, as many
    // tuples may point to it.
    if (pctx->impl->void_obj == nullptr) {
        omu_result_t result = cfg_create_obj(pctx, &cfg_type_void, &pctx->impl->void_obj);
        if (result != OMU_R_SUCCESS) return result;
    }
    *ret = pctx->impl->void_obj;
    return OMU_R_SUCCESS;
}

void cfg_print_void(cfg_printer_t *pctx, const cfg_obj_t *obj) {
    OMU_UNUSED(pctx);
    OMU_UNUSED(obj);
}

void cfg_doc_void(cfg_printer_t *pctx, const cfg_type_t *type) {
    OMU_UNUSED(pctx);
    OMU_UNUSED(type);
}

// ---------------------------------------------------------------------------
// Printing.

void cfg_print_obj(cfg_printer_t *pctx, const cfg_obj_t *obj) {
    obj->type->print(pctx, obj);
}

void cfg_print_chars(cfg_printer_t *pctx, const char *text, int len) {
    pctx->f(pctx->closure, text, len);
}

void cfg_print_cstr(cfg_printer_t *pctx, const char *s) {
    pctx->f(pctx->closure, s, static_cast<int>(strlen(s)));
}

void cfg_print_rawuint(cfg_printer_t *pctx, unsigned int u) {
    char buf[32];
    int n = snprintf(buf, sizeof(buf), "%u", u);
    cfg_print_chars(pctx, buf, n);
}

// Stored text is not written raw: '"' and '\' are escaped
// so that the printed text parses back to the same value.
void cfg_print_quoted(cfg_printer_t *pctx, const char *text, size_t len) {
    cfg_print_chars(pctx, "\"", 1);
    size_t start = 0;
    for (size_t i = 0; i < len; i++) {
        // Writes the plain run collected so far, then the escaped character, and starts the next
        // run after it. The text a"b goes out as an opening quote, a, the escaped quote, b and a
        // closing quote. cfg__string_from_token undoes the doubled backslashes, so the two must be
        // changed together.
        if (text[i] == '"' || text[i] == '\\') {
            if (i > start) cfg_print_chars(pctx, text + start, static_cast<int>(i - start));
            cfg_print_chars(pctx, text[i] == '"' ? "\\\"" : "\\\\", 2);
            start = i + 1;
        }
    }
    if (len > start) cfg_print_chars(pctx, text + start, static_cast<int>(len - start));
    cfg_print_chars(pctx, "\"", 1);
}

// The output reaches f in many small pieces. A piece may point into the middle of a stored text,
// so f must go by textlen and not look for a terminating null.
void cfg_print(const cfg_obj_t *obj, void (*f)(void *closure, const char *text, int textlen),
               void *closure) {
    REQUIRE(obj != nullptr);
    REQUIRE(f != nullptr);
    cfg_printer_t pctx;
    pctx.f = f;
    pctx.closure = closure;
    pctx.indent = 0;
    cfg_print_obj(&pctx, obj);
}

namespace {
void print_indent(cfg_printer_t *pctx) {
    for (int i = 0; i < pctx->indent; i++) cfg_print_chars(pctx, "\t", 1);
}
}  // namespace

// Walks the clause tables instead of the entries, so the output follows the order of the grammar
// and not that of the input, and clauses that were not given are left out.
void cfg_print_mapbody(cfg_printer_t *pctx, const cfg_obj_t *obj) {
    const cfg_clausedef_t *const *sets = obj->value.map.clausesets;
    for (const cfg_clausedef_t *const *set = sets; *set != nullptr; set++) {
        for (const cfg_clausedef_t *clause = *set; clause->name != nullptr; clause++) {
            const cfg_mapentry_t *entry = map_find(obj, clause);
            if (entry == nullptr) continue;
            const cfg_obj_t *value = entry->obj;
            // Turns the implicit list back into one statement per element, each repeating the
            // clause name, which is the form cfg_parse_mapbody accepts.
            if (value->type == &cfg_type_implicitlist) {
                for (const cfg_listelt_t *elt = value->value.list.head; elt != nullptr;
                     elt = OMU_LIST_NEXT(elt, link)) {
                    print_indent(pctx);
                    cfg_print_cstr(pctx, clause->name);
                    cfg_print_chars(pctx, " ", 1);
                    cfg_print_obj(pctx, elt->obj);
                    cfg_print_chars(pctx, ";\n", 2);
                }
            } else {
                print_indent(pctx);
                cfg_print_cstr(pctx, clause->name);
                cfg_print_chars(pctx, " ", 1);
                cfg_print_obj(pctx, value);
                cfg_print_chars(pctx, ";\n", 2);
            }
        }
    }
}

void cfg_print_map(cfg_printer_t *pctx, const cfg_obj_t *obj) {
    // The name or address, if there is one, is printed before the brace, mirroring
    // parse_any_named_map.
    if (obj->value.map.id != nullptr) {
        cfg_print_obj(pctx, obj->value.map.id);
        cfg_print_chars(pctx, " ", 1);
    }
    cfg_print_chars(pctx, "{\n", 2);
    pctx->indent++;
    cfg_print_mapbody(pctx, obj);
    pctx->indent--;
    print_indent(pctx);
    cfg_print_chars(pctx, "}", 1);
}

// ---------------------------------------------------------------------------
// Logging about objects.

void cfg_obj_log(const cfg_obj_t *obj, omu_log_t *lctx, int level, const char *fmt, ...) {
    // Works from the position stored in the object, so it can be used long after the parser has
    // moved on, as long as the parser that owns the object still exists. It does not touch the
    // parser's error and warning counts.
    REQUIRE(obj != nullptr);
    REQUIRE(fmt != nullptr);
    // Checked first to spare the formatting when the message would not be logged.
    if (!omu_log_wouldlog(lctx, level)) return;
    char msgbuf[2048];
    va_list ap;
    va_start(ap, fmt);
    // A message longer than the buffer is cut, still ending in a null.
    vsnprintf(msgbuf, sizeof(msgbuf), fmt, ap);
    va_end(ap);
    omu_log_write(lctx, CFG_LOGCATEGORY_CONFIG, CFG_LOGMODULE_PARSER, level, "%s:%u: %s",
                  obj->file == nullptr ? "<unknown file>" : obj->file, obj->line, msgbuf);
}
