// The properties every text encoding (base64, base32, base32hex, hex) must
// keep on any input, shared by their fuzz targets: decoding text from a
// string, from a lexer and into a short buffer agree; what decodes encodes
// back to its canonical form; any bytes encode and decode back.
#pragma once

#include <omu/buffer.h>
#include <omu/lex.h>
#include <omu/region.h>
#include <omu/result.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.h"

// One encoding's entry points and the facts that differ between them.
struct codec {
    omu_result_t (*totext)(omu_region_t *, int, const char *, omu_buffer_t *);
    omu_result_t (*tobuffer)(omu_lex_t *, omu_buffer_t *, int);
    omu_result_t (*decodestring)(const char *, omu_buffer_t *);
    omu_result_t bad;       // the result for text that is no encoding
    int oneline;            // a word length that writes one unbroken line
    bool caseless;          // letters decode in either case, encode upper
    unsigned int ratio[2];  // at most ratio[0] bytes per ratio[1] characters
};

// A byte vector as a region (the encoders consume the region they get).
inline omu_region_t fuzz_region(std::vector<uint8_t> &v) {
    omu_region_t r;
    r.base = v.empty() ? nullptr : v.data();
    r.length = static_cast<unsigned int>(v.size());
    return r;
}

// Decoded bytes of at most `room` bytes and the result.
struct decoded {
    omu_result_t result;
    std::vector<uint8_t> bytes;
};

inline decoded fuzz_decodestring(const codec &c, const std::string &text, size_t room) {
    std::vector<uint8_t> mem(room + 1);
    omu_buffer_t b;
    omu__buffer_init(&b, mem.data(), static_cast<unsigned int>(room));
    decoded d;
    d.result = c.decodestring(text.c_str(), &b);
    FUZZ_CHECK(b.used <= room);
    d.bytes.assign(mem.begin(), mem.begin() + b.used);
    return d;
}

// Decodes `text` through a lexer over a buffer; `length` as the decoder
// takes it. `*next` is the token after the decoded text (eol or eof
// expected), or -1 when the decoder failed.
inline decoded fuzz_decodelexer(const codec &c, const std::string &text, size_t room, int length,
                                int *next) {
    omu_lex_t *lex = nullptr;
    FUZZ_CHECK(omu_lex_create(fuzz_mctx(), 16, &lex) == OMU_R_SUCCESS);
    std::string copy = text;
    omu_buffer_t src;
    omu__buffer_init(&src, copy.data(), static_cast<unsigned int>(copy.size()));
    omu__buffer_add(&src, static_cast<unsigned int>(copy.size()));
    FUZZ_CHECK(omu_lex_openbuffer(lex, &src) == OMU_R_SUCCESS);
    std::vector<uint8_t> mem(room + 1);
    omu_buffer_t b;
    omu__buffer_init(&b, mem.data(), static_cast<unsigned int>(room));
    decoded d;
    d.result = c.tobuffer(lex, &b, length);
    FUZZ_CHECK(b.used <= room);
    d.bytes.assign(mem.begin(), mem.begin() + b.used);
    *next = -1;
    if (d.result == OMU_R_SUCCESS) {
        omu_token_t token;
        omu_result_t r = omu_lex_gettoken(lex, OMU_LEXOPTION_EOL | OMU_LEXOPTION_EOF, &token);
        *next = r == OMU_R_SUCCESS ? static_cast<int>(token.type) : 100;
    }
    omu_lex_destroy(&lex);
    return d;
}

inline std::string fuzz_encode(const codec &c, std::vector<uint8_t> bytes, int wordlength,
                               const char *wordbreak) {
    // Generous: every character of every line plus the breaks.
    size_t room = (bytes.size() / c.ratio[0] + 2) * c.ratio[1] * (strlen(wordbreak) + 1) + 16;
    std::vector<char> mem(room);
    omu_buffer_t b;
    omu__buffer_init(&b, mem.data(), static_cast<unsigned int>(room));
    omu_region_t r = fuzz_region(bytes);
    FUZZ_CHECK(c.totext(&r, wordlength, wordbreak, &b) == OMU_R_SUCCESS);
    FUZZ_CHECK(r.length == 0);
    return std::string(mem.data(), b.used);
}

// The canonical form of accepted text: white space dropped and, for the
// caseless encodings, letters upper-cased.
inline std::string fuzz_canonical(const codec &c, const std::string &text) {
    std::string out;
    for (char ch : text) {
        if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') continue;
        if (c.caseless && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        out += ch;
    }
    return out;
}

// Every property over one input: the first byte picks the room of the
// short target and the line layout; the rest is the text, and also the
// bytes of the encode-then-decode round trip.
inline void fuzz_codec(const codec &c, const uint8_t *data, size_t size) {
    fuzz_leakcheck leakcheck;
    fuzz_input in(data, size);
    uint8_t pick = in.byte();
    std::string raw = in.rest();
    std::string text = raw.substr(0, raw.find('\0'));
    size_t full = text.size() + 16;

    // From a string.
    decoded s = fuzz_decodestring(c, text, full);
    FUZZ_CHECK(s.result == OMU_R_SUCCESS || s.result == c.bad);
    size_t shortroom = pick % (s.bytes.size() + 2);
    decoded small = fuzz_decodestring(c, text, shortroom);
    if (s.result == OMU_R_SUCCESS && shortroom >= s.bytes.size()) {
        FUZZ_CHECK(small.result == OMU_R_SUCCESS && small.bytes == s.bytes);
    } else if (s.result == OMU_R_SUCCESS) {
        FUZZ_CHECK(small.result == OMU_R_NOSPACE);
    } else {
        FUZZ_CHECK(small.result == c.bad || small.result == OMU_R_NOSPACE);
    }
    // What fitted is what the full decoding starts with.
    FUZZ_CHECK(small.bytes.size() <= s.bytes.size() || s.result != OMU_R_SUCCESS);
    if (small.result == OMU_R_NOSPACE && s.result == OMU_R_SUCCESS)
        FUZZ_CHECK(std::equal(small.bytes.begin(), small.bytes.end(), s.bytes.begin()));

    // Accepted text is the canonical encoding of what it decodes to.
    if (s.result == OMU_R_SUCCESS) {
        FUZZ_CHECK(fuzz_encode(c, s.bytes, c.oneline, "") == fuzz_canonical(c, text));
    }

    // From a lexer: a line of text without line ends decodes the same as
    // the string, with no limit and with the exact length.
    bool oneline = text.find_first_of("\r\n") == std::string::npos;
    int next = -1;
    decoded l = fuzz_decodelexer(c, raw, full, -1, &next);
    if (oneline && raw.find('\0') == std::string::npos) {
        if (s.result == OMU_R_SUCCESS) {
            FUZZ_CHECK(l.result == OMU_R_SUCCESS && l.bytes == s.bytes);
            FUZZ_CHECK(next == omu_tokentype_eof);
            if (!s.bytes.empty()) {
                decoded n = fuzz_decodelexer(c, raw, full, static_cast<int>(s.bytes.size()), &next);
                FUZZ_CHECK(n.result == OMU_R_SUCCESS && n.bytes == s.bytes);
                // One more byte than the text holds is missing input.
                decoded m =
                    fuzz_decodelexer(c, raw, full, static_cast<int>(s.bytes.size()) + 1, &next);
                FUZZ_CHECK(m.result != OMU_R_SUCCESS);
            }
        } else if (l.result == OMU_R_SUCCESS) {
            // The lexer may stop after the pad; then text follows.
            FUZZ_CHECK(next != omu_tokentype_eof);
        }
    } else if (l.result == OMU_R_SUCCESS) {
        FUZZ_CHECK(next >= 0);
    }

    // Any bytes encode, in any line layout, and decode back, from a string
    // and from a lexer (line breaks of spaces, so one line of tokens).
    std::vector<uint8_t> bytes(raw.begin(), raw.end());
    int wordlength = (pick & 0x80) != 0 ? c.oneline : (pick & 0x7f);
    const char *breaks[4] = {"\n", " ", "\r\n\t", ""};
    const char *wordbreak = breaks[(pick >> 5) & 3];
    std::string enc = fuzz_encode(c, bytes, wordlength, wordbreak);
    decoded back = fuzz_decodestring(c, enc, bytes.size() + 16);
    FUZZ_CHECK(back.result == OMU_R_SUCCESS && back.bytes == bytes);
    std::string spaced = fuzz_encode(c, bytes, wordlength, " ");
    decoded lback = fuzz_decodelexer(c, spaced, bytes.size() + 16, -1, &next);
    FUZZ_CHECK(lback.result == OMU_R_SUCCESS && lback.bytes == bytes);
    FUZZ_CHECK(next == omu_tokentype_eof);
    // A target one byte short reports it.
    if (!bytes.empty()) {
        std::vector<uint8_t> mem(bytes.size());
        omu_buffer_t b;
        omu__buffer_init(&b, mem.data(), static_cast<unsigned int>(bytes.size() - 1));
        FUZZ_CHECK(c.decodestring(enc.c_str(), &b) == OMU_R_NOSPACE);
        // And an encoder target one character short too.
        std::vector<char> tmem(enc.size() + 1);
        omu_buffer_t t;
        omu__buffer_init(&t, tmem.data(), static_cast<unsigned int>(enc.size() - 1));
        omu_region_t r = fuzz_region(bytes);
        FUZZ_CHECK(c.totext(&r, wordlength, wordbreak, &t) == OMU_R_NOSPACE);
        FUZZ_CHECK(std::string(tmem.data(), t.used) == enc.substr(0, t.used));
    }
}
