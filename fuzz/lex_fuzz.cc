// Fuzz target of the lexer. The first byte picks the option, comment and
// special-character sets, the next a tiny or roomy token size; a script of
// token calls follows (plain calls, master and octal reads, push-backs);
// the rest is the text. The same script runs over a buffer source and
// over a stream of the same bytes, which take different read paths: every
// result, token, token text, raw text and line number must agree, and a
// pushed-back token must read again the same.
#include <omu/buffer.h>
#include <omu/lex.h>
#include <omu/mem.h>
#include <omu/result.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.h"

namespace {

constexpr unsigned int ALLOPTIONS = 0x7ff;

// Option sets of the lexer's users: none, line-oriented, zone text,
// configuration text, octal numbers, source-stack ends, and everything.
constexpr unsigned int option_sets[7] = {
    0,
    OMU_LEXOPTION_EOL | OMU_LEXOPTION_EOF,
    OMU_LEXOPTION_EOL | OMU_LEXOPTION_EOF | OMU_LEXOPTION_INITIALWS | OMU_LEXOPTION_PARENS |
        OMU_LEXOPTION_QSTRING | OMU_LEXOPTION_ESCAPE | OMU_LEXOPTION_NUMBER,
    OMU_LEXOPTION_EOF | OMU_LEXOPTION_QSTRING | OMU_LEXOPTION_QSTRINGNEWLINES |
        OMU_LEXOPTION_NUMBER | OMU_LEXOPTION_CSTYLENUMBER,
    OMU_LEXOPTION_NUMBER | OMU_LEXOPTION_OCTAL | OMU_LEXOPTION_EOL,
    OMU_LEXOPTION_NOMORE | OMU_LEXOPTION_EOF | OMU_LEXOPTION_PARENS,
    ALLOPTIONS,
};

constexpr unsigned int comment_sets[4] = {
    0,
    OMU_LEXCOMMENTS_SEMICOLON,
    OMU_LEXCOMMENTS_HASH | OMU_LEXCOMMENTS_SLASHSTAR | OMU_LEXCOMMENTS_SLASHSLASH,
    OMU_LEXCOMMENTS_SEMICOLON | OMU_LEXCOMMENTS_HASH | OMU_LEXCOMMENTS_SLASHSTAR |
        OMU_LEXCOMMENTS_SLASHSLASH,
};

// Special characters: none, those of zone text, those of configuration
// text, and every punctuation character.
const char *const special_sets[4] = {"", "()\"", "{};\"/!", "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~"};

// What one step of the script does.
enum class op { token, master_string, master_qstring, master_number, octal, unget };

// One lexer over one kind of source, and the record of what it returned.
struct run {
    omu_lex_t *lex = nullptr;
    omu_buffer_t buffers[2];
    FILE *streams[2] = {nullptr, nullptr};
    int open = 0;  // sources still on the stack
    std::string log;

    ~run() {
        if (lex != nullptr) omu_lex_destroy(&lex);
        for (FILE *fp : streams)
            if (fp != nullptr) fclose(fp);
    }
};

// One line of the record: the result, the token and the line number.
std::string describe(run *r, omu_result_t result, const omu_token_t &t) {
    std::string s;
    s += std::to_string(result);
    s += ':';
    if (result == OMU_R_SUCCESS) {
        s += std::to_string(static_cast<int>(t.type));
        switch (t.type) {
            case omu_tokentype_string:
            case omu_tokentype_qstring:
                s += '=';
                s.append(t.value.as_textregion.base, t.value.as_textregion.length);
                // The text is terminated where the lexer says it ends.
                FUZZ_CHECK(t.value.as_textregion.base[t.value.as_textregion.length] == '\0');
                break;
            case omu_tokentype_number:
                s += '#';
                s += std::to_string(t.value.as_ulong);
                FUZZ_CHECK(t.value.as_ulong <= UINT32_MAX);
                break;
            case omu_tokentype_initialws:
            case omu_tokentype_special:
                s += '[';
                s += t.value.as_char;
                break;
            default:
                break;
        }
    }
    s += '@';
    s += std::to_string(omu_lex_getsourceline(r->lex));
    s += '\n';
    return s;
}

// Runs the script over `r` (sources already open) and logs every step.
void play(run *r, const std::vector<uint8_t> &script, unsigned int options, size_t limit) {
    omu_token_t token;
    bool have_token = false;  // a token was read that may be pushed back
    omu_token_t last;         // that token
    std::string last_text;    // and its record
    for (size_t step = 0; step < limit; step++) {
        uint8_t s = script.empty() ? 0 : script[step % script.size()];
        op what = op::token;
        switch (s % 8) {
            case 2: what = op::master_string; break;
            case 3: what = op::master_qstring; break;
            case 4: what = op::master_number; break;
            case 5: what = op::octal; break;
            case 6: what = have_token ? op::unget : op::token; break;
            default: break;
        }
        omu_boolean_t eol = (s & 0x10) != 0 ? omu_boolean_true : omu_boolean_false;
        omu_result_t result;
        memset(&token, 0, sizeof(token));
        switch (what) {
            case op::token: result = omu_lex_gettoken(r->lex, options, &token); break;
            case op::master_string:
                result = omu_lex_getmastertoken(r->lex, &token, omu_tokentype_string, eol);
                break;
            case op::master_qstring:
                result = omu_lex_getmastertoken(r->lex, &token, omu_tokentype_qstring, eol);
                break;
            case op::master_number:
                result = omu_lex_getmastertoken(r->lex, &token, omu_tokentype_number, eol);
                break;
            case op::octal: result = omu_lex_getoctaltoken(r->lex, &token, eol); break;
            case op::unget: {
                // The token read before is pushed back: reading it again
                // with the same options gives the same token on the same
                // line, and its raw text stays the same.
                // (Push-back does not restore whether the last character
                // between tokens was a newline, so with initial white
                // space wanted the second reading may differ.)
                token = last;
                omu_region_t raw;
                omu_lex_getlasttokentext(r->lex, &token, &raw);
                std::string before(reinterpret_cast<const char *>(raw.base), raw.length);
                omu_lex_ungettoken(r->lex, &token);
                result = omu_lex_gettoken(r->lex, options, &token);
                std::string again = describe(r, result, token);
                r->log += "unget " + again;
                if ((options & OMU_LEXOPTION_INITIALWS) == 0) {
                    FUZZ_CHECK(again == last_text);
                    omu_lex_getlasttokentext(r->lex, &token, &raw);
                    FUZZ_CHECK(std::string(reinterpret_cast<const char *>(raw.base), raw.length) ==
                               before);
                }
                have_token = false;
                continue;
            }
        }
        std::string text = describe(r, result, token);
        r->log += text;
        // Only a plain token call is pushed back by the script: the master
        // reads push back by themselves on a mismatch.
        have_token = what == op::token && result == OMU_R_SUCCESS &&
                     token.type != omu_tokentype_nomore;
        if (have_token) {
            last = token;
            last_text = text;
        }
        if (result == OMU_R_SUCCESS && token.type != omu_tokentype_nomore) {
            omu_region_t raw;
            omu_lex_getlasttokentext(r->lex, &token, &raw);
            r->log += "raw=";
            r->log.append(reinterpret_cast<const char *>(raw.base), raw.length);
            r->log += '\n';
        }
        bool at_end = result == OMU_R_EOF || result == OMU_R_NOMORE ||
                      (result == OMU_R_SUCCESS && token.type == omu_tokentype_eof);
        bool unexpected_end = result == OMU_R_UNEXPECTEDEND && token.type == omu_tokentype_eof;
        if (at_end || unexpected_end) {
            if (r->open == 0) break;
            if (result == OMU_R_NOMORE) break;
            // The end of the inner source: go on with the outer one.
            FUZZ_CHECK(omu_lex_close(r->lex) == OMU_R_SUCCESS);
            r->open--;
            have_token = false;
            r->log += "close\n";
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_leakcheck leakcheck;
    fuzz_input in(data, size);
    uint8_t setup = in.byte();
    // Bits 0-2: an option set, or 7 for options from the next two bytes.
    unsigned int options = 0;
    if ((setup & 7) == 7) {
        options = in.byte();
        options = (options | (in.byte() << 8)) & ALLOPTIONS;
    } else {
        options = option_sets[setup & 7];
    }
    unsigned int comments = comment_sets[(setup >> 3) & 3];
    const char *specials_chars = special_sets[(setup >> 5) & 3];
    size_t max_token = (in.byte() & 1) != 0 ? 1 : 64;
    // The script: up to 31 steps, cycled.
    std::vector<uint8_t> script(in.byte() & 0x1f);
    for (uint8_t &s : script) s = in.byte();
    // The text, split in two for a stack of sources when asked: the inner
    // source (read first) holds the first part.
    std::string text = in.rest();
    size_t split = text.size();
    uint8_t cut = script.empty() ? 0 : script[0];
    if ((cut & 0x20) != 0 && !text.empty()) split = (cut * 7u) % (text.size() + 1);
    std::string parts[2] = {text.substr(0, split), text.substr(split)};
    bool stacked = split != text.size();

    omu_lexspecials_t specials;
    memset(specials, 0, sizeof(specials));
    for (const char *p = specials_chars; *p != '\0'; p++)
        specials[static_cast<unsigned char>(*p)] = 1;

    size_t limit = 2 * text.size() + 16;
    run runs[2];
    for (int kind = 0; kind < 2; kind++) {
        run *r = &runs[kind];
        FUZZ_CHECK(omu_lex_create(fuzz_mctx(), kind == 0 ? max_token : 65 - max_token, &r->lex) ==
                   OMU_R_SUCCESS);
        omu_lex_setcomments(r->lex, comments);
        omu_lex_setspecials(r->lex, specials);
        FUZZ_CHECK(omu_lex_getcomments(r->lex) == comments);
        // The outer source is opened first.
        for (int i = stacked ? 1 : 0; i >= 0; i--) {
            std::string &p = parts[i == 1 ? 1 : 0];
            if (kind == 0) {
                omu__buffer_init(&r->buffers[i], p.data(), static_cast<unsigned int>(p.size()));
                omu__buffer_add(&r->buffers[i], static_cast<unsigned int>(p.size()));
                FUZZ_CHECK(omu_lex_openbuffer(r->lex, &r->buffers[i]) == OMU_R_SUCCESS);
            } else {
                // fmemopen refuses an empty area: an empty stream is a file
                // of no bytes.
                r->streams[i] = p.empty() ? tmpfile() : fmemopen(p.data(), p.size(), "r");
                FUZZ_CHECK(r->streams[i] != nullptr);
                FUZZ_CHECK(omu_lex_openstream(r->lex, r->streams[i]) == OMU_R_SUCCESS);
            }
            FUZZ_CHECK(omu_lex_isfile(r->lex) == (kind == 1 ? omu_boolean_true : omu_boolean_false));
        }
        r->open = stacked ? 1 : 0;
        play(r, script, options, limit);
    }
    // FUZZ_VERBOSE=1 shows what a seed exercises.
    if (getenv("FUZZ_VERBOSE") != nullptr) fputs(runs[0].log.c_str(), stderr);
    if (runs[0].log != runs[1].log) {
        fprintf(stderr, "buffer source:\n%s\nstream source:\n%s\n", runs[0].log.c_str(),
                runs[1].log.c_str());
        FUZZ_CHECK(runs[0].log == runs[1].log);
    }
    return 0;
}
