// The lexer: a stack of input sources and the character-at-a-time state
// machine that turns their text into tokens, with the readers that the
// zone-file and record-data parsers build on.
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/error.h>
#include <omu/lex.h>
#include <omu/mem.h>
#include <omu/msgcat.h>
#include <omu/parseint.h>
#include <omu/stdio.h>

#include <cstdint>
#include <cerrno>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "lex_p.h"

namespace {

// Message catalogue set and number of the lexer's one built-in text.
constexpr int MSGSET_LEX = 9;
constexpr int MSG_UNEXPECTEDSTATE = 701;

enum lexstate {
    lexstate_start = 0,
    lexstate_crlf = 1,
    lexstate_string = 2,
    lexstate_number = 3,
    lexstate_maybecomment = 4,
    lexstate_ccomment = 5,
    lexstate_ccommentend = 6,
    lexstate_eatline = 7,
    lexstate_qstring = 8,
};

// Character classes (omu_lex.cclass).
constexpr uint8_t C_WS = 0x01;       // space, tab
constexpr uint8_t C_NL = 0x02;       // newline
constexpr uint8_t C_CR = 0x04;       // carriage return
constexpr uint8_t C_SPECIAL = 0x08;  // special under the current table
constexpr uint8_t C_COMMENT = 0x10;  // may start a comment of an enabled style
constexpr uint8_t C_BSLASH = 0x20;   // backslash
constexpr uint8_t C_QUOTE = 0x40;    // double quote
constexpr uint8_t C_STAR = 0x80;     // '*'

// Characters at which the bulk copy of each state stops and hands over to
// the general, one-character-at-a-time rules.
constexpr uint8_t STOP_STRING = C_WS | C_NL | C_CR | C_SPECIAL | C_COMMENT | C_BSLASH;
constexpr uint8_t STOP_QSTRING = C_QUOTE | C_BSLASH | C_NL;
constexpr uint8_t STOP_EATLINE = C_NL;
constexpr uint8_t STOP_CCOMMENT = C_STAR | C_NL;

// Bytes of a file the lexer opened that are read at once.
constexpr unsigned int READ_AHEAD = 64 * 1024;
// Unread bytes below which a token call tops the read-ahead up first, so
// that nearly every token is whole in the buffer.
constexpr uint32_t REFILL_AT = 4096;
// Bytes already read that a refill keeps before the read position.
constexpr uint32_t KEEP_BEHIND = 1024;

// Moves what is unread of a file's read-ahead to its front and reads on
// into the room behind it. False when nothing was added: the file is at
// its end, or reading it failed (file_error, and file_eof too, set).
bool refill(inputsource *src) {
    if (src->file_eof) return false;
    omu_buffer_t *b = static_cast<omu_buffer_t *>(src->input);
    unsigned char *base = static_cast<unsigned char *>(b->base);
    // The last bytes read stay in front of the read position: text given
    // back is read again from there.
    uint32_t behind = b->current < KEEP_BEHIND ? b->current : KEEP_BEHIND;
    uint32_t from = b->current - behind;
    uint32_t left = b->used - from;
    if (left > 0 && from > 0) memmove(base, base + from, left);
    b->current = behind;
    b->used = left;
    size_t want = b->length - left;
    if (want == 0) return false;
    // One read of what is there, not a wait for the whole chunk: a pipe or
    // terminal gives its text as it comes, and a token that is complete
    // must not wait for more. The stream's own buffer is never used.
    ssize_t n;
    do {
        n = read(fileno(src->file), base + left, want);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        if (n < 0) src->file_error = omu_boolean_true;
        src->file_eof = omu_boolean_true;
        return false;
    }
    b->used = left + static_cast<uint32_t>(n);
    return true;
}

void build_classes(omu_lex_t *lex) {
    for (int c = 0; c < 256; c++) {
        uint8_t cl = 0;
        if (c == ' ' || c == '\t') cl |= C_WS;
        if (c == '\n') cl |= C_NL;
        if (c == '\r') cl |= C_CR;
        if (lex->specials[c] != 0) cl |= C_SPECIAL;
        if (c == '\\') cl |= C_BSLASH;
        if (c == '"') cl |= C_QUOTE;
        if (c == '*') cl |= C_STAR;
        if ((c == ';' && (lex->comments & OMU_LEXCOMMENTS_SEMICOLON) != 0) ||
            (c == '/' &&
             (lex->comments & (OMU_LEXCOMMENTS_SLASHSTAR | OMU_LEXCOMMENTS_SLASHSLASH)) != 0) ||
            (c == '#' && (lex->comments & OMU_LEXCOMMENTS_HASH) != 0))
            cl |= C_COMMENT;
        lex->cclass[c] = cl;
    }
}

// Pushes a new source at the head of the stack.
omu_result_t new_source(omu_lex_t *lex, omu_boolean_t is_file, omu_boolean_t need_close,
                        void *input, const char *name) {
    lex->replay.valid = false;
    inputsource *source = static_cast<inputsource *>(omu_mem_get(lex->mctx, sizeof(*source)));
    if (source == nullptr) return OMU_R_NOMEMORY;
    source->result = OMU_R_SUCCESS;
    source->is_file = is_file;
    source->need_close = need_close;
    source->at_eof = omu_boolean_false;
    source->input = input;
    source->file = nullptr;
    source->file_ahead = omu_boolean_false;
    source->file_eof = omu_boolean_false;
    source->file_error = omu_boolean_false;
    source->name = omu_mem_strdup(lex->mctx, name);
    if (source->name == nullptr) {
        omu_mem_put(lex->mctx, source, sizeof(*source));
        return OMU_R_NOMEMORY;
    }
    source->pushback = nullptr;
    // The token text can outgrow 32 bits only in theory; the pushback
    // buffer, whose length is 32-bit, starts no larger than it can be.
    size_t pblen = lex->max_token > UINT32_MAX ? UINT32_MAX : lex->max_token;
    omu_result_t result =
        omu_buffer_allocate(lex->mctx, &source->pushback, static_cast<unsigned int>(pblen));
    if (result != OMU_R_SUCCESS) {
        omu_mem_free(lex->mctx, source->name);
        omu_mem_put(lex->mctx, source, sizeof(*source));
        return result;
    }
    source->ignored = 0;
    source->line = 1;
    source->saved_line = 1;
    // Whether the last character was an end of line belongs to each source:
    // a new one starts at the beginning of a line, and the one below gets
    // its own state back when this one closes (an included file that ends
    // in the middle of a line must not change how the including line goes
    // on).
    source->outer_eol = lex->last_was_eol;
    lex->last_was_eol = omu_boolean_true;
    OMU_LINK_INIT(source, link);
    OMU_LIST_PREPEND(lex->sources, source, link);
    return OMU_R_SUCCESS;
}

// Replaces the pushback buffer by one at least `need` bytes long (doubling),
// keeping its bytes and offsets. Its length is 32-bit, so growth stops
// there with "out of memory" instead of wrapping round.
omu_result_t grow_pushback(omu_lex_t *lex, inputsource *source, uint32_t used, uint32_t current,
                           uint64_t need) {
    omu_buffer_t *old = source->pushback;
    uint64_t newlen = old->length == 0 ? 1 : old->length;
    while (newlen < need) newlen *= 2;
    if (newlen > UINT32_MAX) return OMU_R_NOMEMORY;
    omu_buffer_t *nb = nullptr;
    omu_result_t result = omu_buffer_allocate(lex->mctx, &nb, static_cast<unsigned int>(newlen));
    if (result != OMU_R_SUCCESS) return result;
    if (used > 0) memcpy(nb->base, old->base, used);
    nb->used = used;
    nb->current = current;
    omu_buffer_free(&source->pushback);
    source->pushback = nb;
    return OMU_R_SUCCESS;
}

// Doubles the token text until it has room for `need` more characters
// beyond those held (`held`).
omu_result_t grow_data(omu_lex_t *lex, size_t held, size_t need) {
    size_t newmax = lex->max_token;
    while (newmax - held < need) {
        if (newmax > (SIZE_MAX - 1) / 2) return OMU_R_NOMEMORY;
        newmax *= 2;
    }
    char *nd = static_cast<char *>(omu_mem_get(lex->mctx, newmax + 1));
    if (nd == nullptr) return OMU_R_NOMEMORY;
    memcpy(nd, lex->data, lex->max_token + 1);
    omu_mem_put(lex->mctx, lex->data, lex->max_token + 1);
    lex->data = nd;
    lex->max_token = newmax;
    return OMU_R_SUCCESS;
}

}  // namespace

omu_result_t omu_lex_create(omu_mem_t *mctx, size_t max_token, omu_lex_t **lexp) {
    REQUIRE(lexp != nullptr && *lexp == nullptr);
    REQUIRE(max_token > 0U);
    REQUIRE(max_token < SIZE_MAX);

    omu_lex_t *lex = static_cast<omu_lex_t *>(omu_mem_get(mctx, sizeof(*lex)));
    if (lex == nullptr) return OMU_R_NOMEMORY;
    lex->data = static_cast<char *>(omu_mem_get(mctx, max_token + 1));
    if (lex->data == nullptr) {
        omu_mem_put(mctx, lex, sizeof(*lex));
        return OMU_R_NOMEMORY;
    }
    lex->data[0] = '\0';
    lex->mctx = mctx;
    lex->max_token = max_token;
    lex->comments = 0;
    lex->comment_ok = omu_boolean_true;
    lex->last_was_eol = omu_boolean_true;
    lex->paren_count = 0;
    lex->saved_paren_count = 0;
    lex->last_options = 0;
    lex->last_result = OMU_R_FAILURE;
    lex->eol_before = omu_boolean_false;
    lex->last_token.type = omu_tokentype_unknown;
    lex->replay.valid = false;
    memset(lex->specials, 0, sizeof(lex->specials));
    OMU_LIST_INIT(lex->sources);
    build_classes(lex);
    lex->magic = OMU_LEX_MAGIC;
    *lexp = lex;
    return OMU_R_SUCCESS;
}

void omu_lex_destroy(omu_lex_t **lexp) {
    REQUIRE(lexp != nullptr);
    omu_lex_t *lex = *lexp;
    REQUIRE(VALID_LEX(lex));

    while (!OMU_LIST_EMPTY(lex->sources)) RUNTIME_CHECK(omu_lex_close(lex) == OMU_R_SUCCESS);
    if (lex->data != nullptr) omu_mem_put(lex->mctx, lex->data, lex->max_token + 1);
    lex->data = nullptr;
    lex->magic = 0;
    omu_mem_put(lex->mctx, lex, sizeof(*lex));
    *lexp = nullptr;
}

unsigned int omu_lex_getcomments(omu_lex_t *lex) {
    REQUIRE(VALID_LEX(lex));
    return lex->comments;
}

void omu_lex_setcomments(omu_lex_t *lex, unsigned int comments) {
    REQUIRE(VALID_LEX(lex));
    lex->replay.valid = false;
    lex->comments = comments;
    build_classes(lex);
}

void omu_lex_getspecials(omu_lex_t *lex, omu_lexspecials_t specials) {
    REQUIRE(VALID_LEX(lex));
    memcpy(specials, lex->specials, sizeof(lex->specials));
}

void omu_lex_setspecials(omu_lex_t *lex, omu_lexspecials_t specials) {
    REQUIRE(VALID_LEX(lex));
    lex->replay.valid = false;
    memcpy(lex->specials, specials, sizeof(lex->specials));
    build_classes(lex);
}

omu_result_t omu_lex_openfile(omu_lex_t *lex, const char *filename) {
    REQUIRE(VALID_LEX(lex));
    REQUIRE(filename != nullptr);
    FILE *stream = nullptr;
    omu_result_t result = omu_stdio_open(filename, "r", &stream);
    if (result != OMU_R_SUCCESS) return result;
    // Only this lexer reads the stream: stdio need not lock it either.
    (void)__fsetlocking(stream, FSETLOCKING_BYCALLER);
    // Nobody else reads the file either, so the lexer may read ahead of
    // the token it is in: the file is read in chunks into a buffer, and
    // the tokens are taken from there as from a buffer source.
    omu_buffer_t *ahead = nullptr;
    result = omu_buffer_allocate(lex->mctx, &ahead, READ_AHEAD);
    if (result != OMU_R_SUCCESS) {
        (void)omu_stdio_close(stream);
        return result;
    }
    result = new_source(lex, omu_boolean_true, omu_boolean_true, ahead, filename);
    if (result != OMU_R_SUCCESS) {
        omu_buffer_free(&ahead);
        (void)omu_stdio_close(stream);
        return result;
    }
    inputsource *source = OMU_LIST_HEAD(lex->sources);
    source->file = stream;
    // A regular file never keeps a read waiting: it is read on before the
    // chunk runs dry. Anything else (a pipe, a terminal) is read only when
    // nothing is left, so that a complete token never waits for more text.
    struct stat st;
    source->file_ahead = fstat(fileno(stream), &st) == 0 && S_ISREG(st.st_mode);
    return OMU_R_SUCCESS;
}

omu_result_t omu_lex_openstream(omu_lex_t *lex, FILE *stream) {
    REQUIRE(VALID_LEX(lex));
    REQUIRE(stream != nullptr);
    char name[128];
    snprintf(name, sizeof(name), "stream-%p", static_cast<void *>(stream));
    return new_source(lex, omu_boolean_true, omu_boolean_false, stream, name);
}

omu_result_t omu_lex_openbuffer(omu_lex_t *lex, omu_buffer_t *buffer) {
    REQUIRE(VALID_LEX(lex));
    REQUIRE(OMU_BUFFER_VALID(buffer));
    char name[128];
    snprintf(name, sizeof(name), "buffer-%p", static_cast<void *>(buffer));
    return new_source(lex, omu_boolean_false, omu_boolean_false, buffer, name);
}

omu_result_t omu_lex_close(omu_lex_t *lex) {
    REQUIRE(VALID_LEX(lex));
    lex->replay.valid = false;
    inputsource *source = OMU_LIST_HEAD(lex->sources);
    if (source == nullptr) return OMU_R_NOMORE;
    OMU_LIST_UNLINK(lex->sources, source, link);
    lex->last_was_eol = source->outer_eol;
    if (source->file != nullptr) {
        (void)omu_stdio_close(source->file);
        omu_buffer_t *ahead = static_cast<omu_buffer_t *>(source->input);
        omu_buffer_free(&ahead);
    } else if (source->is_file && source->need_close) {
        (void)omu_stdio_close(static_cast<FILE *>(source->input));
    }
    omu_mem_free(lex->mctx, source->name);
    omu_buffer_free(&source->pushback);
    omu_mem_put(lex->mctx, source, sizeof(*source));
    return OMU_R_SUCCESS;
}

namespace {

constexpr int CH_EOF = -1;    // the end-of-input marker
constexpr int CH_ERROR = -2;  // the input step failed; the result is set

// One token call. Everything the inner loops touch lives in locals of this
// object so that the compiler keeps it in registers: the stores of token
// text through a char pointer could otherwise alias any field and force a
// reload per character. The fields go back into the source at the end.
class reader {
   public:
    // `held` characters of token text were already taken by the fast path.
    reader(omu_lex_t *lex, inputsource *src, size_t held) : lex_(lex), src_(src) {
        cls_ = lex->cclass;
        // A file read ahead into a buffer is read as the buffer.
        is_file_ = src->is_file && src->file == nullptr;
        if (is_file_) {
            fp_ = static_cast<FILE *>(src->input);
        } else {
            in_ = static_cast<omu_buffer_t *>(src->input);
            inb_ = static_cast<const unsigned char *>(in_->base);
            incur_ = in_->current;
            inused_ = in_->used;
        }
        load_pushback();
        at_eof_ = src->at_eof;
        line_ = src->line;
        ignored_ = src->ignored;
        curr_ = lex->data + held;
        remaining_ = lex->max_token - held;
    }

    // Writes the locals back into the source and the caller's buffer.
    void sync() {
        omu_buffer_t *pb = src_->pushback;
        pb->used = pbused_;
        pb->current = pbcur_;
        src_->at_eof = at_eof_;
        src_->line = line_;
        src_->ignored = ignored_;
        if (!is_file_) in_->current = incur_;
    }

    // The input step: the next character (0-255), CH_EOF, or CH_ERROR with
    // `result_` set. `in_start` stores the token start in `ignored`.
    [[gnu::always_inline]] int getc(bool in_start) {
        if (pbcur_ == pbused_) {
            int c = readin();
            if (c == EOF) {
                if ((is_file_ && ferror(fp_)) || src_->file_error) {
                    src_->result = OMU_R_IOERROR;
                    result_ = OMU_R_IOERROR;
                    return CH_ERROR;
                }
                at_eof_ = true;
                return CH_EOF;
            }
            if (pbused_ == pblen_ && !pb_room(1)) return CH_ERROR;
            pbb_[pbused_++] = static_cast<unsigned char>(c);
        }
        if (in_start) ignored_ = pbcur_;
        int c = pbb_[pbcur_++];
        if (c == '\n') line_++;
        return c;
    }

    // Un-reads the character just read. The space that stands in for a block
    // comment was never read, so there is nothing to give back for it: the
    // next token then begins right after the comment.
    [[gnu::always_inline]] void ungetc(int c, bool synthesized) {
        if (synthesized) return;
        if (c == CH_EOF) {
            at_eof_ = false;
            return;
        }
        pbcur_--;
        if (c == '\n') line_--;
    }

    // Appends one character to the token text.
    [[gnu::always_inline]] bool append(int c) {
        if (remaining_ == 0 && !data_room(1)) return false;
        *curr_++ = static_cast<char>(c);
        remaining_--;
        return true;
    }

    // Reads on, while the pushback buffer holds nothing unread, every
    // character whose class masked by `mask` equals `want`, as the
    // one-at-a-time rules of the current state would, appending it to the
    // token text when `keep`. The character that stops the run and the end
    // of input are left for the next input step. The callers choose classes
    // so that no character taken is a newline or may start a comment.
    [[gnu::always_inline]] bool run(uint8_t mask, uint8_t want, bool keep) {
        if (pbcur_ != pbused_) return true;
        if (is_file_) return run_file(mask, want, keep);
        for (;;) {
            // Locals only in the copy loop: its byte stores could alias any
            // field of this object, but never a local.
            const unsigned char *p = inb_ + incur_;
            const uint8_t *cls = cls_;
            size_t avail = inused_ - incur_;
            size_t room = pblen_ - pbused_;
            if (keep && remaining_ < room) room = remaining_;
            size_t lim = avail < room ? avail : room;
            unsigned char *dst = pbb_ + pbused_;
            size_t i = 0;
            if (keep) {
                char *text = curr_;
                for (; i < lim; i++) {
                    unsigned char c = p[i];
                    if ((cls[c] & mask) != want) break;
                    dst[i] = c;
                    text[i] = static_cast<char>(c);
                }
                curr_ += i;
                remaining_ -= i;
            } else {
                for (; i < lim; i++) {
                    unsigned char c = p[i];
                    if ((cls[c] & mask) != want) break;
                    dst[i] = c;
                }
            }
            uint32_t n = static_cast<uint32_t>(i);
            incur_ += n;
            pbused_ += n;
            pbcur_ = pbused_;
            if (i < lim || i == avail) return true;
            // Out of room with more to take: grow and go on.
            if (pbused_ == pblen_ && !pb_room(1)) return false;
            if (keep && remaining_ == 0 && !data_room(1)) return false;
        }
    }

    // Skips the white space between tokens that follows a skipped space or
    // tab.
    [[gnu::always_inline]] bool skip_ws() {
        if (pbcur_ != pbused_ || is_file_) return true;
        uint32_t before = pbcur_;
        if (!run(C_WS, C_WS, false)) return false;
        // Each of them was read between tokens, so the last one is where a
        // token would have begun.
        if (pbcur_ != before) ignored_ = pbcur_ - 1;
        return true;
    }

    size_t length() const { return lex_->max_token - remaining_; }
    char *data() const { return lex_->data; }
    void terminate() { *curr_ = '\0'; }
    // The character before the last one appended becomes `c`.
    void replace_last(char c) { curr_[-1] = c; }

    omu_result_t result_ = OMU_R_SUCCESS;

   private:
    int readin() {
        if (is_file_) {
            if (pending_eof_) {
                pending_eof_ = false;
                return EOF;
            }
            return getc_unlocked(fp_);
        }
        if (incur_ < inused_) return inb_[incur_++];
        if (src_->file != nullptr) {
            in_->current = incur_;
            if (refill(src_)) {
                incur_ = in_->current;
                inused_ = in_->used;
                return inb_[incur_++];
            }
        }
        return EOF;
    }

    bool run_file(uint8_t mask, uint8_t want, bool keep) {
        for (;;) {
            int c = getc_unlocked(fp_);
            if (c == EOF) {
                pending_eof_ = true;
                return true;
            }
            if (pbused_ == pblen_ && !pb_room(1)) return false;
            pbb_[pbused_++] = static_cast<unsigned char>(c);
            if ((cls_[c] & mask) != want) return true;  // left unread
            pbcur_ = pbused_;
            if (keep && !append(c)) return false;
        }
    }

    void load_pushback() {
        omu_buffer_t *pb = src_->pushback;
        pbb_ = static_cast<unsigned char *>(pb->base);
        pbcur_ = pb->current;
        pbused_ = pb->used;
        pblen_ = pb->length;
    }

    // Makes room for n more bytes in the pushback buffer; a failure sticks
    // to the source.
    [[gnu::noinline]] bool pb_room(size_t n) {
        omu_result_t r =
            grow_pushback(lex_, src_, pbused_, pbcur_, static_cast<uint64_t>(pbused_) + n);
        if (r != OMU_R_SUCCESS) {
            src_->result = r;
            result_ = r;
            return false;
        }
        load_pushback();
        return true;
    }

    // Makes room for n more characters of token text.
    [[gnu::noinline]] bool data_room(size_t n) {
        size_t held = length();
        omu_result_t r = grow_data(lex_, held, n);
        if (r != OMU_R_SUCCESS) {
            result_ = r;
            return false;
        }
        curr_ = lex_->data + held;
        remaining_ = lex_->max_token - held;
        return true;
    }

    omu_lex_t *lex_;
    inputsource *src_;
    const uint8_t *cls_;
    bool is_file_;
    bool at_eof_;
    bool pending_eof_ = false;
    FILE *fp_ = nullptr;
    omu_buffer_t *in_ = nullptr;
    const unsigned char *inb_ = nullptr;
    uint32_t incur_ = 0;
    uint32_t inused_ = 0;
    unsigned char *pbb_;
    uint32_t pbcur_;
    uint32_t pbused_;
    uint32_t pblen_;
    unsigned long line_;
    unsigned int ignored_;
    char *curr_;
    size_t remaining_;
};

// Holds a stream's lock for the length of one token call.
class streamlock {
   public:
    explicit streamlock(FILE *fp) : fp_(fp) {
        if (fp_ != nullptr) flockfile(fp_);
    }
    ~streamlock() {
        if (fp_ != nullptr) funlockfile(fp_);
    }
    streamlock(const streamlock &) = delete;
    streamlock &operator=(const streamlock &) = delete;

   private:
    FILE *fp_;
};

// Step 5: drops what the previous call consumed. Mostly one character is
// left (the one that ended the last token), so this is done in place rather
// than through a general move.
void compact(inputsource *source) {
    omu_buffer_t *pb = source->pushback;
    if (pb->current == 0) return;
    uint32_t left = pb->used - pb->current;
    unsigned char *base = static_cast<unsigned char *>(pb->base);
    if (left <= 16) {
        for (uint32_t i = 0; i < left; i++) base[i] = base[pb->current + i];
    } else {
        memmove(base, base + pb->current, left);
    }
    pb->active = pb->active > pb->current ? pb->active - pb->current : 0;
    pb->used = left;
    pb->current = 0;
    // The start of the last token moved with the text; without this an eof
    // token (which reads no character that could set it) would keep a start
    // beyond the read position, and asking for its text would fail an
    // assertion.
    source->ignored = 0;
}

// Copies the `n` bytes at `src` to both `a` and `b`, touching no byte
// beyond them. Tokens are short: fixed-size moves that may overlap beat
// calls into the C library there.
[[gnu::always_inline]] inline void copy_twice(unsigned char *a, char *b, const unsigned char *src,
                                              size_t n) {
    if (n >= 8 && n <= 16) {
        uint64_t x, y;
        memcpy(&x, src, 8);
        memcpy(&y, src + n - 8, 8);
        memcpy(a, &x, 8);
        memcpy(a + n - 8, &y, 8);
        memcpy(b, &x, 8);
        memcpy(b + n - 8, &y, 8);
    } else if (n >= 4 && n < 8) {
        uint32_t x, y;
        memcpy(&x, src, 4);
        memcpy(&y, src + n - 4, 4);
        memcpy(a, &x, 4);
        memcpy(a + n - 4, &y, 4);
        memcpy(b, &x, 4);
        memcpy(b + n - 4, &y, 4);
    } else if (n < 4) {
        for (size_t k = 0; k < n; k++) {
            a[k] = src[k];
            b[k] = static_cast<char>(src[k]);
        }
    } else {
        memcpy(a, src, n);
        memcpy(b, src, n);
    }
}

// The length of the plain string's run at `run`, whose first character is
// already known to belong to it: up to the first character that stops a
// string, or `limit`. Four characters a turn: the loop only reads.
[[gnu::always_inline]] inline size_t string_run(const uint8_t *cls, const unsigned char *run,
                                                size_t limit) {
    size_t i = 1;
    for (; i + 4 <= limit; i += 4) {
        if ((cls[run[i]] & STOP_STRING) != 0) return i;
        if ((cls[run[i + 1]] & STOP_STRING) != 0) return i + 1;
        if ((cls[run[i + 2]] & STOP_STRING) != 0) return i + 2;
        if ((cls[run[i + 3]] & STOP_STRING) != 0) return i + 3;
    }
    while (i < limit && (cls[run[i]] & STOP_STRING) == 0) i++;
    return i;
}

// Where the general state machine takes over after fast_path().
enum class fast { done, start, string, number, range };

// The decimal number at `pos` of a buffer source, for fast_path(): a run of
// digits, converted as the integer parser converts it in base 10 (and,
// without a leading 0, in base 0): all digits, so never "not a valid
// number", and "out of range" above 2^32 - 1. Leading zeros do not count
// towards the range. Kept out of line so that the string path keeps its
// registers.
[[gnu::noinline]] fast fast_number(omu_lex_t *lex, inputsource *src, omu_token_t *tokenp,
                                   size_t *held, uint32_t pos, uint32_t pbu, bool more) {
    const uint8_t *cls = lex->cclass;
    omu_buffer_t *pbuf = src->pushback;
    unsigned char *pb = static_cast<unsigned char *>(pbuf->base);
    const uint32_t pbl = pbuf->length;
    omu_buffer_t *inbuf = static_cast<omu_buffer_t *>(src->input);
    const unsigned char *in = static_cast<const unsigned char *>(inbuf->base);
    const uint32_t end = inbuf->used;
    lex->last_was_eol = omu_boolean_false;
    src->ignored = pbu;
    char *text = lex->data;
    size_t limit = end - pos;
    if (pbl - pbu < limit) limit = pbl - pbu;
    if (lex->max_token < limit) limit = lex->max_token;
    uint64_t value = 0;
    size_t i = 0;
    do {
        unsigned char c = in[pos + i];
        pb[pbu + i] = c;
        text[i] = static_cast<char>(c);
        if (value <= UINT32_MAX) value = value * 10 + static_cast<unsigned>(c - '0');
        i++;
    } while (i < limit && in[pos + i] >= '0' && in[pos + i] <= '9');
    pos += static_cast<uint32_t>(i);
    pbu += static_cast<uint32_t>(i);
    *held = i;
    pbuf->used = pbuf->current = pbu;
    if (pos == end && more) {
        // The read-ahead ends here, the file does not: the general rules
        // read on.
        inbuf->current = pos;
        return fast::number;
    }
    if (pos < end) {
        unsigned char t = in[pos];
        if ((cls[t] & (C_WS | C_NL | C_CR | C_SPECIAL)) == 0 || (cls[t] & C_COMMENT) != 0 ||
            (t >= '0' && t <= '9') || pbu == pbl) {
            // More digits than room, a comment or a character that
            // makes a string: the general rules go on in the number.
            inbuf->current = pos;
            return fast::number;
        }
        pb[pbu] = t;
        pbuf->used = pbu + 1;
        pos++;
    }
    inbuf->current = pos;
    lex->data[i] = '\0';
    if (value > UINT32_MAX) return fast::range;
    tokenp->type = omu_tokentype_number;
    tokenp->value.as_ulong = static_cast<uint32_t>(value);
    return fast::done;
}

enum class comment { none, skipped, eol };

// What fast_comment() did, with the input and pushback positions after it.
struct comment_step {
    comment what;
    uint32_t pos;
    uint32_t pbu;
};

// A comment to the end of the line at `pos` of a buffer source, between
// tokens, for fast_path() (no escape can be pending there). Its characters
// pass through the pushback buffer; the token would have begun at the ';'
// or '#'. Taken only when it fits the pushback buffer whole: "skipped" when
// its newline was handled between tokens without a token, "eol" when that
// newline is the token, "none" when the general rules must read it (or the
// end of input after it).
// The positions travel by value: a local whose address is taken could no
// longer live in a register in the caller's loops.
[[gnu::noinline]] comment_step fast_comment(omu_lex_t *lex, inputsource *src, bool eol,
                                            uint32_t pos, uint32_t pbu, bool more) {
    omu_buffer_t *pbuf = src->pushback;
    unsigned char *pb = static_cast<unsigned char *>(pbuf->base);
    const uint32_t pbl = pbuf->length;
    omu_buffer_t *inbuf = static_cast<omu_buffer_t *>(src->input);
    const unsigned char *in = static_cast<const unsigned char *>(inbuf->base);
    const uint32_t end = inbuf->used;
    // Comments are short: a plain loop beats calls into the C library.
    uint32_t room = pbl - pbu;
    uint32_t avail = end - pos;
    uint32_t lim = avail < room ? avail : room;
    uint32_t n = 0;
    while (n < lim && in[pos + n] != '\n') n++;
    bool nl = n < lim;
    // Longer than the room, or past the read-ahead of a file that goes on.
    if (!nl && (lim < avail || more)) return {comment::none, pos, pbu};
    uint32_t take = n + (nl ? 1 : 0);
    memcpy(pb + pbu, in + pos, take);
    src->ignored = pbu;
    pbu += take;
    pos += take;
    if (!nl) return {comment::none, pos, pbu};  // the general rules meet the end of input
    // The newline that ends the comment is handled between tokens.
    src->line++;
    lex->last_was_eol = omu_boolean_true;
    if (!eol) return {comment::skipped, pos, pbu};
    pbuf->used = pbuf->current = pbu;
    inbuf->current = pos;
    return {comment::eol, pos, pbu};
}

// Gives the `n` unread characters of a buffer source's pushback buffer back
// to its input, when they are the ones right before the input's read
// position (as everything read from the input is, unless it was dropped
// from a file's read-ahead): false, changing nothing, when they are not.
bool rewind(inputsource *src, uint32_t n) {
    omu_buffer_t *pbuf = src->pushback;
    omu_buffer_t *inbuf = static_cast<omu_buffer_t *>(src->input);
    if (inbuf->current < n) return false;
    const unsigned char *back = static_cast<const unsigned char *>(inbuf->base) + inbuf->current - n;
    if (memcmp(back, pbuf->base, n) != 0) return false;
    inbuf->current -= n;
    pbuf->used = pbuf->current = 0;
    src->ignored = 0;
    return true;
}

// After text given back to the input by rewind() was read again from there:
// what of it is still unread goes back into the pushback buffer and the
// input to `resume`, where it was before, so that the source is left just
// as the one-character-at-a-time reading of the pushback buffer leaves it.
void give_back(inputsource *src, uint32_t resume) {
    omu_buffer_t *pbuf = src->pushback;
    omu_buffer_t *inbuf = static_cast<omu_buffer_t *>(src->input);
    if (inbuf->current >= resume) return;
    uint32_t n = resume - inbuf->current;
    // Everything read since the rewind is in the pushback buffer, which
    // held all of the rewound text before: there is room for the rest.
    INSIST(pbuf->length - pbuf->used >= n);
    memcpy(static_cast<unsigned char *>(pbuf->base) + pbuf->used,
           static_cast<const unsigned char *>(inbuf->base) + inbuf->current, n);
    pbuf->used += n;
    inbuf->current = resume;
}

// The usual token of a buffer source, read without the general state
// machine: the character left unread by the last call, white space and
// comments to the end of the line skipped, then an end of line, a plain
// string that ends at white space, a line end or a special character, a
// decimal number, or a quoted string without escapes or newlines.
// Parentheses counted under OMU_LEXOPTION_PARENS are taken on the way and
// change `options` as the general rules would (`saved_options` are the
// call's own). Every effect is the one the general rules have (the pushback
// buffer receives each character read; `ignored`, the line count and
// `last_was_eol` follow). At the first character that needs more than that
// it stops and says in which state the general machine goes on, with
// `*held` characters of the string or number already taken.
// Inlined into its one caller: a call here costs as much as a short token.
[[gnu::always_inline]] inline fast fast_path(omu_lex_t *lex, inputsource *src,
                                             unsigned int &options, unsigned int saved_options,
                                             omu_token_t *tokenp, size_t *held,
                                             uint32_t *resume) {
    *held = 0;
    if (src->is_file && src->file == nullptr) return fast::start;
    omu_buffer_t *inbuf = static_cast<omu_buffer_t *>(src->input);
    // Whether the end of the buffer is not the end of the input: a file
    // read ahead is topped up here while little is left (before anything
    // is given back to it, which a refill keeps in front of the read
    // position), and where a token reaches the end of what was read the
    // general rules read on.
    bool more = false;
    if (src->file != nullptr) {
        if (src->file_ahead && inbuf->used - inbuf->current < REFILL_AT) (void)refill(src);
        more = !src->file_eof || src->file_error;
    }
    omu_buffer_t *pbuf = src->pushback;
    unsigned char *pb = static_cast<unsigned char *>(pbuf->base);
    uint32_t pbu = pbuf->used;  // compacted: current is 0
    const uint8_t *cls = lex->cclass;
    bool eol = (options & OMU_LEXOPTION_EOL) != 0;
    bool initialws = (options & OMU_LEXOPTION_INITIALWS) != 0;
    if (pbu > 1) {
        // Text given back (a token pushed back) is read again: it is still
        // in the input right before the read position, so it is read from
        // there like new text.
        *resume = inbuf->current;
        if (!rewind(src, pbu)) return fast::start;
        pbu = 0;
    } else if (pbu == 1) {
        unsigned char c0 = pb[0];
        if ((cls[c0] & C_WS) != 0) {
            src->ignored = 0;
            pbuf->current = 1;
            if (lex->last_was_eol && initialws) {
                lex->last_was_eol = omu_boolean_false;
                tokenp->type = omu_tokentype_initialws;
                tokenp->value.as_char = static_cast<char>(c0);
                return fast::done;
            }
        } else if (c0 == '\n' && (eol || !initialws)) {
            src->ignored = 0;
            pbuf->current = 1;
            src->line++;
            lex->last_was_eol = omu_boolean_true;
            if (eol) {
                tokenp->type = omu_tokentype_eol;
                return fast::done;
            }
        } else {
            *resume = inbuf->current;
            if (!rewind(src, 1)) return fast::start;
            pbu = 0;
        }
    }

    const unsigned char *in = static_cast<const unsigned char *>(inbuf->base);
    uint32_t pos = inbuf->current;
    const uint32_t end = inbuf->used;
    const uint32_t pbl = pbuf->length;
    if (lex->last_was_eol && initialws) {
        // White space right after a newline is a token of its own.
        if (pos < end && pbu < pbl && (cls[in[pos]] & C_WS) != 0) {
            src->ignored = pbu;
            pb[pbu++] = in[pos];
            pbuf->used = pbuf->current = pbu;
            inbuf->current = pos + 1;
            lex->last_was_eol = omu_boolean_false;
            tokenp->type = omu_tokentype_initialws;
            tokenp->value.as_char = static_cast<char>(in[pos]);
            return fast::done;
        }
    }
    for (;;) {
        // Skipped between tokens: spaces and tabs; without the end-of-line
        // option carriage returns, and newlines too when no initial white
        // space is wanted after them. A skipped carriage return leaves
        // `last_was_eol` as it was, so while white space after it would
        // still be a token of its own, carriage returns are left to the
        // general rules.
        uint8_t skip = C_WS;
        if (!eol && !(initialws && lex->last_was_eol)) skip |= C_CR;
        if (!eol && !initialws) skip |= C_NL;
        const uint32_t before = pbu;
        if ((skip & C_NL) == 0) {
            // No line to count: one bounded run.
            uint32_t lim = end - pos;
            if (pbl - pbu < lim) lim = pbl - pbu;
            uint32_t n = 0;
            while (n < lim) {
                unsigned char c = in[pos + n];
                if ((cls[c] & skip) == 0) break;
                pb[pbu + n] = c;
                n++;
            }
            pos += n;
            pbu += n;
        } else {
            while (pos < end && pbu < pbl && (cls[in[pos]] & skip) != 0) {
                unsigned char c = in[pos++];
                pb[pbu++] = c;
                if (c == '\n') {
                    src->line++;
                    lex->last_was_eol = omu_boolean_true;
                }
            }
        }
        if (pbu != before) src->ignored = pbu - 1;
        if (pos >= end || pbu >= pbl) break;
        unsigned char c1 = in[pos];
        if ((cls[c1] & (STOP_STRING | C_QUOTE)) == 0 &&
            !(c1 >= '0' && c1 <= '9' && (options & OMU_LEXOPTION_NUMBER) != 0)) {
            lex->last_was_eol = omu_boolean_false;
            src->ignored = pbu;
            char *text = lex->data;
            size_t limit = end - pos;
            if (pbl - pbu < limit) limit = pbl - pbu;
            if (lex->max_token < limit) limit = lex->max_token;
            // Find the end of the run first, then copy it whole: the loop
            // then only reads.
            const unsigned char *run = in + pos;
            const size_t i = string_run(cls, run, limit);
            copy_twice(pb + pbu, text, run, i);
            pos += static_cast<uint32_t>(i);
            pbu += static_cast<uint32_t>(i);
            *held = i;
            pbuf->used = pbuf->current = pbu;
            if (pos == end && more) {
                inbuf->current = pos;
                return fast::string;
            }
            if (pos < end) {
                unsigned char t = in[pos];
                if ((cls[t] & (C_WS | C_NL | C_CR | C_SPECIAL)) == 0 || (cls[t] & C_COMMENT) != 0 ||
                    pbu == pbl) {
                    inbuf->current = pos;
                    return fast::string;
                }
                // The character that ends the string is read and un-read:
                // it waits in the pushback buffer.
                pb[pbu] = t;
                pbuf->used = pbu + 1;
                pos++;
            }
            // (At the end of input, the end-of-input marker is read and
            // un-read, which leaves nothing behind.)
            inbuf->current = pos;
            lex->data[i] = '\0';
            tokenp->type = omu_tokentype_string;
            tokenp->value.as_textregion.base = lex->data;
            tokenp->value.as_textregion.length = static_cast<uint32_t>(i);
            return fast::done;
        }
        if (c1 == '\n' && (options & OMU_LEXOPTION_EOL) != 0) {
            src->ignored = pbu;
            pb[pbu++] = c1;
            pos++;
            src->line++;
            lex->last_was_eol = omu_boolean_true;
            pbuf->used = pbuf->current = pbu;
            inbuf->current = pos;
            tokenp->type = omu_tokentype_eol;
            return fast::done;
        }
        if (c1 >= '0' && c1 <= '9' && (options & OMU_LEXOPTION_NUMBER) != 0 &&
            (options & OMU_LEXOPTION_OCTAL) == 0 && (cls[c1] & C_SPECIAL) == 0 &&
            !((options & OMU_LEXOPTION_CSTYLENUMBER) != 0 && c1 == '0'))
            return fast_number(lex, src, tokenp, held, pos, pbu, more);
        if ((c1 == '(' || c1 == ')') && (cls[c1] & C_SPECIAL) != 0 &&
            (options & OMU_LEXOPTION_PARENS) != 0 && (c1 == '(' || lex->paren_count != 0)) {
            // A counted parenthesis yields no token: count it, take the
            // options it implies and read on between tokens.
            src->ignored = pbu;
            pb[pbu++] = c1;
            pos++;
            lex->last_was_eol = omu_boolean_false;
            if (c1 == '(') {
                if (lex->paren_count == 0)
                    options &= ~(OMU_LEXOPTION_EOL | OMU_LEXOPTION_INITIALWS);
                lex->paren_count++;
            } else if (--lex->paren_count == 0) {
                options = saved_options;
            }
            eol = (options & OMU_LEXOPTION_EOL) != 0;
            initialws = (options & OMU_LEXOPTION_INITIALWS) != 0;
            continue;
        }
        if (c1 == '"' && (options & OMU_LEXOPTION_QSTRING) != 0 && pbl - pbu >= 2) {
            // A quoted string with no backslash and no newline, whole in
            // the input and in the room left: both quotes pass through the
            // pushback buffer, the text between them is the token.
            const unsigned char *q = in + pos + 1;
            size_t limit = end - pos - 1;
            if (pbl - pbu - 2 < limit) limit = pbl - pbu - 2;
            if (lex->max_token < limit) limit = lex->max_token;
            size_t n = 0;
            while (n < limit && (cls[q[n]] & STOP_QSTRING) == 0) n++;
            if (n < limit && q[n] == '"') {
                lex->last_was_eol = omu_boolean_false;
                src->ignored = pbu;
                memcpy(pb + pbu, in + pos, n + 2);
                memcpy(lex->data, q, n);
                lex->data[n] = '\0';
                pbu += static_cast<uint32_t>(n + 2);
                pos += static_cast<uint32_t>(n + 2);
                pbuf->used = pbuf->current = pbu;
                inbuf->current = pos;
                tokenp->type = omu_tokentype_qstring;
                tokenp->value.as_textregion.base = lex->data;
                tokenp->value.as_textregion.length = static_cast<uint32_t>(n);
                return fast::done;
            }
            break;
        }
        if ((c1 == ';' || c1 == '#') && (cls[c1] & C_COMMENT) != 0 && lex->comment_ok) {
            // After a comment that ends without a token (inside
            // parentheses) the general rules go on between tokens.
            comment_step step = fast_comment(lex, src, eol, pos, pbu, more);
            if (step.what == comment::eol) {
                tokenp->type = omu_tokentype_eol;
                return fast::done;
            }
            pos = step.pos;
            pbu = step.pbu;
        }
        break;
    }
    pbuf->used = pbuf->current = pbu;
    inbuf->current = pos;
    return fast::start;
}

// Steps 6 to 9 of a token call: the general state machine, starting in
// `state` with `held` characters of token text already taken.
omu_result_t gettoken(omu_lex_t *lex, inputsource *source, unsigned int options,
                      unsigned int saved_options, lexstate state, size_t held,
                      omu_token_t *tokenp) {
    // A stream the caller handed in may be shared with other threads: it is
    // locked for the token. A file the lexer opened itself is reached by
    // nobody else, so reading it needs no lock at all.
    streamlock guard(source->is_file && !source->need_close ? static_cast<FILE *>(source->input)
                                                            : nullptr);
    reader rd(lex, source, held);
    const uint8_t *cls = lex->cclass;
    const unsigned int comments = lex->comments;
    const bool comment_ok = lex->comment_ok;

    lexstate saved_state = lexstate_start;
    bool no_comments = false;
    bool escaped = false;
    bool synthesized = false;  // c is the space standing in for a block comment
    omu_result_t result = OMU_R_SUCCESS;
    int c = 0;

    // The loop of the state machine. `have_char` takes a character just
    // read; `again` hands the same character to another state. The string
    // and quoted-string states read on by themselves and come back to
    // `have_char` only with a character that may start a comment.
    for (;;) {
        c = rd.getc(state == lexstate_start);
        if (c == CH_ERROR) {
            result = rd.result_;
            goto finish;
        }
    have_char:
        synthesized = false;

        if (comment_ok && !no_comments && c >= 0 && (cls[c] & C_COMMENT) != 0) {
            if (c == ';' && !escaped) {
                saved_state = state;
                state = lexstate_eatline;
                no_comments = true;
                continue;
            } else if (c == '/') {
                saved_state = state;
                state = lexstate_maybecomment;
                no_comments = true;
                continue;
            } else if (c == '#') {
                saved_state = state;
                state = lexstate_eatline;
                no_comments = true;
                continue;
            }
        }

    again:
        switch (state) {
            case lexstate_start:
                if (c == CH_EOF) {
                    lex->last_was_eol = omu_boolean_false;
                    if ((options & OMU_LEXOPTION_PARENS) != 0 && lex->paren_count != 0) {
                        lex->paren_count = 0;
                        result = OMU_R_UNBALANCED;
                    } else if ((options & OMU_LEXOPTION_EOF) != 0) {
                        tokenp->type = omu_tokentype_eof;
                    } else {
                        result = OMU_R_EOF;
                    }
                    goto finish;
                }
                if ((cls[c] & (C_WS | C_NL | C_CR | C_SPECIAL | C_QUOTE)) == 0 &&
                    !(c >= '0' && c <= '9' && (options & OMU_LEXOPTION_NUMBER) != 0)) {
                    // The common case first: a plain string begins.
                    lex->last_was_eol = omu_boolean_false;
                    state = lexstate_string;
                    goto string_char;
                }
                if (c == ' ' || c == '\t') {
                    if (lex->last_was_eol && (options & OMU_LEXOPTION_INITIALWS) != 0) {
                        lex->last_was_eol = omu_boolean_false;
                        tokenp->type = omu_tokentype_initialws;
                        tokenp->value.as_char = static_cast<char>(c);
                        goto finish;
                    }
                    if (!rd.skip_ws()) goto failed;
                } else if (c == '\n') {
                    lex->last_was_eol = omu_boolean_true;
                    if ((options & OMU_LEXOPTION_EOL) != 0) {
                        tokenp->type = omu_tokentype_eol;
                        goto finish;
                    }
                } else if (c == '\r') {
                    if ((options & OMU_LEXOPTION_EOL) != 0) state = lexstate_crlf;
                } else if (c == '"' && (options & OMU_LEXOPTION_QSTRING) != 0) {
                    lex->last_was_eol = omu_boolean_false;
                    no_comments = true;
                    state = lexstate_qstring;
                } else if ((cls[c] & C_SPECIAL) != 0) {
                    lex->last_was_eol = omu_boolean_false;
                    if ((c == '(' || c == ')') && (options & OMU_LEXOPTION_PARENS) != 0) {
                        if (c == '(') {
                            if (lex->paren_count == 0)
                                options &= ~(OMU_LEXOPTION_EOL | OMU_LEXOPTION_INITIALWS);
                            lex->paren_count++;
                        } else if (lex->paren_count == 0) {
                            result = OMU_R_UNBALANCED;
                            goto finish;
                        } else {
                            lex->paren_count--;
                            if (lex->paren_count == 0) options = saved_options;
                        }
                    } else {
                        tokenp->type = omu_tokentype_special;
                        tokenp->value.as_char = static_cast<char>(c);
                        goto finish;
                    }
                } else if (c >= '0' && c <= '9' && (options & OMU_LEXOPTION_NUMBER) != 0) {
                    lex->last_was_eol = omu_boolean_false;
                    if ((options & OMU_LEXOPTION_OCTAL) != 0 && (c == '8' || c == '9'))
                        state = lexstate_string;
                    else
                        state = lexstate_number;
                    goto again;
                } else {
                    // A double quote without OMU_LEXOPTION_QSTRING.
                    lex->last_was_eol = omu_boolean_false;
                    state = lexstate_string;
                    goto again;
                }
                break;

            case lexstate_crlf:
                if (c != '\n') rd.ungetc(c, synthesized);
                tokenp->type = omu_tokentype_eol;
                lex->last_was_eol = omu_boolean_true;
                goto finish;

            case lexstate_string:
            string_char:
                for (;;) {
                    if (c == CH_EOF || (cls[c] & (C_NL | C_CR)) != 0 ||
                        (!escaped && (cls[c] & (C_WS | C_SPECIAL)) != 0)) {
                        rd.ungetc(c, synthesized);
                        rd.terminate();
                        tokenp->type = omu_tokentype_string;
                        tokenp->value.as_textregion.base = rd.data();
                        tokenp->value.as_textregion.length = static_cast<uint32_t>(rd.length());
                        goto finish;
                    }
                    if ((options & OMU_LEXOPTION_ESCAPE) != 0) escaped = (c == '\\' && !escaped);
                    if (!rd.append(c)) goto failed;
                    if (!escaped && !rd.run(STOP_STRING, 0, true)) goto failed;
                    c = rd.getc(false);
                    if (c == CH_ERROR) goto failed;
                    synthesized = false;
                    if (c >= 0 && (cls[c] & C_COMMENT) != 0) goto have_char;
                }

            case lexstate_number:
                if (c >= '0' && c <= '9') {
                    if ((options & OMU_LEXOPTION_OCTAL) != 0 && (c == '8' || c == '9'))
                        state = lexstate_string;
                } else if (c == CH_EOF || (cls[c] & (C_WS | C_NL | C_CR | C_SPECIAL)) != 0) {
                    rd.ungetc(c, synthesized);
                    rd.terminate();
                    int base = 10;
                    if ((options & OMU_LEXOPTION_OCTAL) != 0)
                        base = 8;
                    else if ((options & OMU_LEXOPTION_CSTYLENUMBER) != 0)
                        base = 0;
                    uint32_t value = 0;
                    omu_result_t r = omu_parse_uint32(&value, rd.data(), base);
                    if (r == OMU_R_SUCCESS) {
                        tokenp->type = omu_tokentype_number;
                        tokenp->value.as_ulong = value;
                    } else if (r == OMU_R_BADNUMBER) {
                        tokenp->type = omu_tokentype_string;
                        tokenp->value.as_textregion.base = rd.data();
                        tokenp->value.as_textregion.length = static_cast<uint32_t>(rd.length());
                    } else {
                        result = r;
                    }
                    goto finish;
                } else if ((options & OMU_LEXOPTION_CSTYLENUMBER) == 0 || (c != 'x' && c != 'X') ||
                           rd.length() != 1 || rd.data()[0] != '0') {
                    state = lexstate_string;
                }
                if (!rd.append(c)) goto failed;
                break;

            case lexstate_maybecomment:
                if (c == '*' && (comments & OMU_LEXCOMMENTS_SLASHSTAR) != 0) {
                    state = lexstate_ccomment;
                } else if (c == '/' && (comments & OMU_LEXCOMMENTS_SLASHSLASH) != 0) {
                    state = lexstate_eatline;
                } else {
                    rd.ungetc(c, synthesized);
                    c = '/';
                    synthesized = false;
                    no_comments = false;
                    state = saved_state;
                    goto again;
                }
                break;

            case lexstate_ccomment:
                if (c == CH_EOF) {
                    result = OMU_R_UNEXPECTEDEND;
                    goto finish;
                }
                if (c == '*') {
                    state = lexstate_ccommentend;
                } else if (!rd.run(STOP_CCOMMENT, 0, false)) {
                    goto failed;
                }
                break;

            case lexstate_ccommentend:
                if (c == CH_EOF) {
                    result = OMU_R_UNEXPECTEDEND;
                    goto finish;
                }
                if (c == '/') {
                    no_comments = false;
                    state = saved_state;
                    c = ' ';
                    synthesized = true;
                    goto again;
                }
                if (c != '*') state = lexstate_ccomment;
                break;

            case lexstate_eatline:
                if (c == '\n' || c == CH_EOF) {
                    no_comments = false;
                    state = saved_state;
                    goto again;
                }
                if (!rd.run(STOP_EATLINE, 0, false)) goto failed;
                break;

            case lexstate_qstring:
                for (;;) {
                    if (c == CH_EOF) {
                        result = OMU_R_UNEXPECTEDEND;
                        goto finish;
                    }
                    if (c == '"') {
                        if (!escaped) {
                            rd.terminate();
                            tokenp->type = omu_tokentype_qstring;
                            tokenp->value.as_textregion.base = rd.data();
                            tokenp->value.as_textregion.length = static_cast<uint32_t>(rd.length());
                            no_comments = false;
                            goto finish;
                        }
                        // A backslash and a double quote become one double quote.
                        rd.replace_last('"');
                        escaped = false;
                    } else if (c == '\n' && !escaped &&
                               (options & OMU_LEXOPTION_QSTRINGNEWLINES) == 0) {
                        rd.ungetc(c, synthesized);
                        result = OMU_R_UNBALANCEDQUOTES;
                        goto finish;
                    } else {
                        escaped = (c == '\\' && !escaped);
                        if (!rd.append(c)) goto failed;
                        if (!escaped && !rd.run(STOP_QSTRING, 0, true)) goto failed;
                    }
                    // No comment is recognised inside quotes, so the next
                    // character stays here.
                    c = rd.getc(false);
                    if (c == CH_ERROR) goto failed;
                    synthesized = false;
                }

            default:
                FATAL_ERROR(omu_msgcat_get(omu_msgcat, MSGSET_LEX, MSG_UNEXPECTEDSTATE,
                                           "Unexpected state %d"),
                            static_cast<int>(state));
        }
    }

failed:
    result = rd.result_;
finish:
    rd.sync();
    return result;
}

// Hands out again the token given back by the last call of
// omu_lex_ungettoken when reading it again would give the same token and
// leave the same state: the same source, read with the same options (or,
// for a plain string, with only the quoted-string option dropped: a string
// that does not begin with a double quote is read the same either way),
// and `last_was_eol` as it was before the first reading (a newline ahead
// of the token is what changes it). Loaders give back the first token of
// most records' data to look at it; the second reading cost a whole
// token call.
bool replay(omu_lex_t *lex, inputsource *source, unsigned int options, omu_token_t *tokenp) {
    auto &rp = lex->replay;
    rp.valid = false;
    if (source != rp.source || source->result != OMU_R_SUCCESS) return false;
    if (options != rp.options &&
        !(rp.token.type == omu_tokentype_string && (rp.options & ~OMU_LEXOPTION_QSTRING) == options))
        return false;
    // What the call itself sets before it reads.
    lex->saved_paren_count = lex->paren_count;
    source->saved_line = source->line;
    // The state right after the first reading.
    source->pushback->current = rp.pb_current;
    source->ignored = rp.ignored;
    source->line = rp.line;
    source->at_eof = rp.at_eof;
    lex->paren_count = rp.paren_count;
    lex->last_was_eol = rp.last_was_eol;
    *tokenp = rp.token;
    return true;
}

[[gnu::always_inline]] inline omu_result_t gettoken_call(omu_lex_t *lex, unsigned int options,
                                                         omu_token_t *tokenp) {
    inputsource *source = OMU_LIST_HEAD(lex->sources);
    if (source == nullptr) {
        if ((options & OMU_LEXOPTION_NOMORE) != 0) {
            tokenp->type = omu_tokentype_nomore;
            return OMU_R_SUCCESS;
        }
        return OMU_R_NOMORE;
    }
    if (source->result != OMU_R_SUCCESS) return source->result;

    lex->saved_paren_count = lex->paren_count;
    source->saved_line = source->line;

    omu_buffer_t *pb = source->pushback;
    if (pb->current == pb->used && source->at_eof) {
        if ((options & OMU_LEXOPTION_PARENS) != 0 && lex->paren_count != 0) {
            lex->paren_count = 0;
            return OMU_R_UNBALANCED;
        }
        if ((options & OMU_LEXOPTION_EOF) != 0) {
            tokenp->type = omu_tokentype_eof;
            return OMU_R_SUCCESS;
        }
        return OMU_R_EOF;
    }

    compact(source);

    unsigned int saved_options = options;
    if ((options & OMU_LEXOPTION_PARENS) != 0 && lex->paren_count > 0)
        options &= ~(OMU_LEXOPTION_EOL | OMU_LEXOPTION_INITIALWS);

    size_t held = 0;
    uint32_t resume = 0;
    fast f = fast_path(lex, source, options, saved_options, tokenp, &held, &resume);
    if (resume != 0) give_back(source, resume);
    switch (f) {
        case fast::done:
            return OMU_R_SUCCESS;
        case fast::string:
            return gettoken(lex, source, options, saved_options, lexstate_string, held, tokenp);
        case fast::number:
            return gettoken(lex, source, options, saved_options, lexstate_number, held, tokenp);
        case fast::range:
            return OMU_R_RANGE;
        case fast::start:
            break;
    }
    return gettoken(lex, source, options, saved_options, lexstate_start, 0, tokenp);
}

// The commonest tokens of a zone file, read in one go: a plain string after
// the white space that ended the one before (or at the start of a line that
// does not begin with white space), and the end of line that a waiting
// newline makes. The source's positions are taken once, the text is looked
// at without a store until the token is known to end inside what was read
// (at white space, a line end or a special character that takes no part in
// a comment or escape), and only then is the state written, all of it as
// the token call's set-up, compaction and fast_path() together leave it.
// Anything else (a stream, a read-ahead to be topped up, more text given
// back, white space at the start of a line, a number, a quote, a comment,
// an escape, a limit) returns false having changed nothing, for the
// general steps.
[[gnu::always_inline]] inline bool express(omu_lex_t *lex, unsigned int options,
                                           omu_token_t *tokenp) {
    inputsource *src = OMU_LIST_HEAD(lex->sources);
    if (src == nullptr) return false;
    // At most the one character that ended the last token waits: white
    // space, or a newline that is the end of line asked for.
    omu_buffer_t *pbuf = src->pushback;
    unsigned char *pb = static_cast<unsigned char *>(pbuf->base);
    const uint32_t cur = pbuf->current;
    const uint32_t left = pbuf->used - cur;
    const uint8_t *cls = lex->cclass;
    if (left > 1) return false;
    unsigned int eff = options;
    if ((options & OMU_LEXOPTION_PARENS) != 0 && lex->paren_count > 0)
        eff &= ~(OMU_LEXOPTION_EOL | OMU_LEXOPTION_INITIALWS);
    if (left == 1 && (cls[pb[cur]] & C_WS) == 0) {
        if (pb[cur] != '\n' || (eff & OMU_LEXOPTION_EOL) == 0) return false;
        if (src->result != OMU_R_SUCCESS || src->at_eof) return false;
        if (src->is_file && src->file == nullptr) return false;
        // The general steps top a read-ahead up first, whatever the token.
        omu_buffer_t *inbuf = static_cast<omu_buffer_t *>(src->input);
        if (src->file != nullptr && src->file_ahead && inbuf->used - inbuf->current < REFILL_AT)
            return false;
        lex->saved_paren_count = lex->paren_count;
        src->saved_line = src->line;
        if (cur != 0) {
            pb[0] = '\n';
            pbuf->active = pbuf->active > cur ? pbuf->active - cur : 0;
        }
        pbuf->used = 1;
        pbuf->current = 1;
        src->ignored = 0;
        src->line++;
        lex->last_was_eol = omu_boolean_true;
        tokenp->type = omu_tokentype_eol;
        return true;
    }
    // At the start of a line white space may be a token of its own.
    const bool line_start = lex->last_was_eol && (eff & OMU_LEXOPTION_INITIALWS) != 0;
    if (line_start && left != 0) return false;
    if (src->result != OMU_R_SUCCESS || src->at_eof) return false;
    if (src->is_file && src->file == nullptr) return false;
    omu_buffer_t *inbuf = static_cast<omu_buffer_t *>(src->input);
    const uint32_t pos0 = inbuf->current;
    const uint32_t end = inbuf->used;
    if (src->file != nullptr && src->file_ahead && end - pos0 < REFILL_AT) return false;
    const uint32_t pbl = pbuf->length;
    const unsigned char *in = static_cast<const unsigned char *>(inbuf->base);
    uint32_t p = pos0;
    if (!line_start)
        while (p < end && (cls[in[p]] & C_WS) != 0) p++;
    const uint32_t at = left + (p - pos0);  // where the token starts in the pushback buffer
    if (p >= end || at >= pbl) return false;
    const unsigned char c1 = in[p];
    if ((cls[c1] & (STOP_STRING | C_QUOTE)) != 0 ||
        (c1 >= '0' && c1 <= '9' && (eff & OMU_LEXOPTION_NUMBER) != 0))
        return false;
    size_t limit = end - p;
    if (pbl - at < limit) limit = pbl - at;
    if (lex->max_token < limit) limit = lex->max_token;
    const unsigned char *run = in + p;
    const size_t i = string_run(cls, run, limit);
    if (i >= limit) return false;
    const unsigned char t = in[p + i];
    if ((cls[t] & (C_WS | C_NL | C_CR | C_SPECIAL)) == 0 || (cls[t] & C_COMMENT) != 0) return false;

    lex->saved_paren_count = lex->paren_count;
    src->saved_line = src->line;
    if (cur != 0) {
        // The compaction's moves.
        if (left == 1) pb[0] = pb[cur];
        pbuf->active = pbuf->active > cur ? pbuf->active - cur : 0;
    }
    for (uint32_t k = left; k < at; k++) pb[k] = in[pos0 + k - left];
    char *text = lex->data;
    copy_twice(pb + at, text, in + p, i);
    // The character that ends the string is read and un-read.
    pb[at + i] = t;
    text[i] = '\0';
    const uint32_t n = static_cast<uint32_t>(i);
    pbuf->used = at + n + 1;
    pbuf->current = at + n;
    src->ignored = at;
    inbuf->current = p + n + 1;
    lex->last_was_eol = omu_boolean_false;
    tokenp->type = omu_tokentype_string;
    tokenp->value.as_textregion.base = text;
    tokenp->value.as_textregion.length = n;
    return true;
}

}  // namespace

omu_result_t omu_lex_gettoken(omu_lex_t *lex, unsigned int options, omu_token_t *tokenp) {
    REQUIRE(VALID_LEX(lex));
    REQUIRE(tokenp != nullptr);
    if (lex->replay.valid && replay(lex, OMU_LIST_HEAD(lex->sources), options, tokenp)) {
        lex->last_options = options;
        lex->last_result = OMU_R_SUCCESS;
        // Unchanged by the replay, as by a reading that ends where it did.
        lex->eol_before = lex->last_was_eol;
        lex->last_token = *tokenp;
        return OMU_R_SUCCESS;
    }
    lex->last_options = options;
    lex->eol_before = lex->last_was_eol;
    if (express(lex, options, tokenp)) {
        lex->last_result = OMU_R_SUCCESS;
        lex->last_token = *tokenp;
        return OMU_R_SUCCESS;
    }
    omu_result_t result = gettoken_call(lex, options, tokenp);
    lex->last_result = result;
    if (result == OMU_R_SUCCESS) lex->last_token = *tokenp;
    return result;
}

omu_result_t omu_lex_getmastertoken(omu_lex_t *lex, omu_token_t *token, omu_tokentype_t expect,
                                    omu_boolean_t eol) {
    REQUIRE(VALID_LEX(lex));
    REQUIRE(token != nullptr);

    unsigned int options =
        OMU_LEXOPTION_EOL | OMU_LEXOPTION_EOF | OMU_LEXOPTION_PARENS | OMU_LEXOPTION_ESCAPE;
    if (expect == omu_tokentype_qstring)
        options |= OMU_LEXOPTION_QSTRING;
    else if (expect == omu_tokentype_number)
        options |= OMU_LEXOPTION_NUMBER;

    omu_result_t result = omu_lex_gettoken(lex, options, token);
    if (result == OMU_R_RANGE) omu_lex_ungettoken(lex, token);
    if (result != OMU_R_SUCCESS) return result;

    if (eol && (token->type == omu_tokentype_eol || token->type == omu_tokentype_eof))
        return OMU_R_SUCCESS;
    if (token->type == omu_tokentype_string && expect == omu_tokentype_qstring)
        return OMU_R_SUCCESS;
    if (token->type != expect) {
        omu_lex_ungettoken(lex, token);
        if (token->type == omu_tokentype_eol || token->type == omu_tokentype_eof)
            return OMU_R_UNEXPECTEDEND;
        if (expect == omu_tokentype_number) return OMU_R_BADNUMBER;
        return OMU_R_UNEXPECTEDTOKEN;
    }
    return OMU_R_SUCCESS;
}

omu_result_t omu_lex_getoctaltoken(omu_lex_t *lex, omu_token_t *token, omu_boolean_t eol) {
    REQUIRE(VALID_LEX(lex));
    REQUIRE(token != nullptr);

    unsigned int options = OMU_LEXOPTION_EOL | OMU_LEXOPTION_EOF | OMU_LEXOPTION_NUMBER |
                           OMU_LEXOPTION_PARENS | OMU_LEXOPTION_ESCAPE | OMU_LEXOPTION_OCTAL;
    omu_result_t result = omu_lex_gettoken(lex, options, token);
    if (result == OMU_R_RANGE) omu_lex_ungettoken(lex, token);
    if (result != OMU_R_SUCCESS) return result;

    if (eol && (token->type == omu_tokentype_eol || token->type == omu_tokentype_eof))
        return OMU_R_SUCCESS;
    if (token->type != omu_tokentype_number) {
        omu_lex_ungettoken(lex, token);
        if (token->type == omu_tokentype_eol || token->type == omu_tokentype_eof)
            return OMU_R_UNEXPECTEDEND;
        return OMU_R_BADNUMBER;
    }
    return OMU_R_SUCCESS;
}

void omu_lex_ungettoken(omu_lex_t *lex, omu_token_t *tokenp) {
    REQUIRE(VALID_LEX(lex));
    REQUIRE(tokenp != nullptr);
    inputsource *source = OMU_LIST_HEAD(lex->sources);
    REQUIRE(source != nullptr);
    REQUIRE(source->pushback->current > 0 || tokenp->type == omu_tokentype_eof);

    // The state after the reading, for the next call to hand the token out
    // again (see replay()): only after a reading that succeeded, with the
    // newline flag as it was before it, and not for a second give-back.
    // The token is the one the reading handed out, whatever the caller
    // gives back.
    omu_tokentype_t type = lex->last_token.type;
    bool again = !lex->replay.valid && lex->last_result == OMU_R_SUCCESS &&
                 lex->eol_before == lex->last_was_eol &&
                 (type == omu_tokentype_string || type == omu_tokentype_qstring ||
                  type == omu_tokentype_number || type == omu_tokentype_eol);
    lex->replay.valid = false;
    if (again) {
        auto &rp = lex->replay;
        rp.options = lex->last_options;
        rp.token = lex->last_token;
        rp.source = source;
        rp.pb_current = source->pushback->current;
        rp.ignored = source->ignored;
        rp.line = source->line;
        rp.at_eof = source->at_eof;
        rp.paren_count = lex->paren_count;
        rp.last_was_eol = lex->last_was_eol;
        rp.valid = true;
    }

    omu__buffer_first(source->pushback);
    // Rewound, the start of the token cannot stay beyond the read position
    // (the text of a pushed-back eof token may still be asked for).
    source->ignored = 0;
    lex->paren_count = lex->saved_paren_count;
    source->line = source->saved_line;
    source->at_eof = omu_boolean_false;
}

void omu_lex_getlasttokentext(omu_lex_t *lex, omu_token_t *tokenp, omu_region_t *r) {
    REQUIRE(VALID_LEX(lex));
    REQUIRE(tokenp != nullptr);
    REQUIRE(r != nullptr);
    inputsource *source = OMU_LIST_HEAD(lex->sources);
    REQUIRE(source != nullptr);
    REQUIRE(source->pushback->current > 0 || tokenp->type == omu_tokentype_eof);
    REQUIRE(source->ignored <= source->pushback->current);

    r->base = static_cast<unsigned char *>(source->pushback->base) + source->ignored;
    r->length = source->pushback->current - source->ignored;
}

char *omu_lex_getsourcename(omu_lex_t *lex) {
    REQUIRE(VALID_LEX(lex));
    inputsource *source = OMU_LIST_HEAD(lex->sources);
    if (source == nullptr) return nullptr;
    return source->name;
}

unsigned long omu_lex_getsourceline(omu_lex_t *lex) {
    REQUIRE(VALID_LEX(lex));
    inputsource *source = OMU_LIST_HEAD(lex->sources);
    if (source == nullptr) return 0;
    return source->line;
}

omu_result_t omu_lex_setsourcename(omu_lex_t *lex, const char *name) {
    REQUIRE(VALID_LEX(lex));
    REQUIRE(name != nullptr);
    inputsource *source = OMU_LIST_HEAD(lex->sources);
    if (source == nullptr) return OMU_R_NOTFOUND;
    char *newname = omu_mem_strdup(lex->mctx, name);
    if (newname == nullptr) return OMU_R_NOMEMORY;
    omu_mem_free(lex->mctx, source->name);
    source->name = newname;
    return OMU_R_SUCCESS;
}

omu_boolean_t omu_lex_isfile(omu_lex_t *lex) {
    REQUIRE(VALID_LEX(lex));
    inputsource *source = OMU_LIST_HEAD(lex->sources);
    if (source == nullptr) return omu_boolean_false;
    return source->is_file;
}
