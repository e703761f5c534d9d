// Helpers of the encoding tests: a buffer over a string, random bytes,
// encoding and decoding into a buffer, running an independent encoder
// (coreutils) over a temporary file, and the round trip against it.
#pragma once

#include <gtest/gtest.h>
#include <omu/buffer.h>
#include <omu/lex.h>
#include <omu/mem.h>
#include <omu/region.h>
#include <omu/result.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace encoding_peer {

// A caller-memory buffer of `size` bytes.
struct membuf {
    explicit membuf(size_t size) : bytes(size) {
        omu__buffer_init(&b, bytes.data(), static_cast<unsigned int>(size));
    }
    std::string used() const {
        return std::string(reinterpret_cast<const char *>(bytes.data()), b.used);
    }
    std::vector<unsigned char> bytes;
    omu_buffer_t b;
};

inline omu_region_t region_of(const std::string &s) {
    omu_region_t r;
    r.base = reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()));
    r.length = static_cast<uint32_t>(s.size());
    return r;
}

using totext_t = omu_result_t (*)(omu_region_t *, int, const char *, omu_buffer_t *);
using decodestring_t = omu_result_t (*)(const char *, omu_buffer_t *);

// The text `fn` makes of all of `data`; the output has room to spare.
inline std::string encode(totext_t fn, const std::string &data, int wordlength, const char *brk) {
    membuf out(2 * 8 * data.size() + 64);
    omu_region_t r = region_of(data);
    EXPECT_EQ(fn(&r, wordlength, brk, &out.b), OMU_R_SUCCESS);
    EXPECT_EQ(r.length, 0U);
    return out.used();
}

// What `fn` decodes of `text` into 8 KiB, in `data`; returns its result.
inline omu_result_t decode(decodestring_t fn, const char *text, std::string *data) {
    membuf out(8192);
    omu_result_t result = fn(text, &out.b);
    *data = out.used();
    return result;
}

inline std::string random_bytes(size_t n, unsigned int seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

// A temporary file holding `data`, removed when the object goes.
struct tempfile {
    explicit tempfile(const std::string &data) {
        const char *dir = getenv("TMPDIR");
        path = std::string(dir != nullptr ? dir : "/tmp") + "/omu-encoding-XXXXXX";
        int fd = mkstemp(path.data());
        EXPECT_GE(fd, 0);
        if (fd >= 0) {
            EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
            close(fd);
        }
    }
    ~tempfile() { unlink(path.c_str()); }
    std::string path;
};

// The standard output of `command`; `ok` is false when it did not exit 0.
inline std::string run(const std::string &command, bool *ok) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) {
        *ok = false;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    *ok = pclose(p) == 0;
    return out;
}

// True when the coreutils program `name` can be run.
inline bool have(const char *name) {
    bool ok = false;
    (void)run(std::string("command -v ") + name + " >/dev/null 2>&1", &ok);
    return ok;
}

// Random data of `n` bytes (seeded with `seed`) against the coreutils
// encoder `command`: our text with `width` characters a line is byte for
// byte theirs (`-w width`), and each decodes the other's (`-d`).
inline void agrees_with(const std::string &command, totext_t totext, decodestring_t decodestring,
                        int width, size_t n, unsigned int seed) {
    std::string data = random_bytes(n, seed);
    tempfile in(data);
    bool ok = false;
    std::string theirs = run(command + " -w " + std::to_string(width) + " " + in.path, &ok);
    ASSERT_TRUE(ok) << command;
    std::string ours = encode(totext, data, width + 1, "\n");
    EXPECT_EQ(n == 0 ? ours : ours + "\n", theirs) << command << " " << n;

    std::string back;
    EXPECT_EQ(decode(decodestring, theirs.c_str(), &back), OMU_R_SUCCESS);
    EXPECT_EQ(back, data);

    tempfile text(ours);
    std::string decoded = run(command + " -d " + text.path, &ok);
    ASSERT_TRUE(ok) << command;
    EXPECT_EQ(decoded, data) << command << " " << n;
}

// A lexer reading `text` from a buffer, as the zone-file reader sets it up.
struct lexer {
    explicit lexer(const std::string &t) : text(t) {
        EXPECT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
        EXPECT_EQ(omu_lex_create(mctx, 16, &lex), OMU_R_SUCCESS);
        omu_lexspecials_t specials = {};
        specials[static_cast<unsigned char>('(')] = 1;
        specials[static_cast<unsigned char>(')')] = 1;
        omu_lex_setspecials(lex, specials);
        omu_lex_setcomments(lex, OMU_LEXCOMMENTS_SEMICOLON);
        omu__buffer_init(&b, text.data(), static_cast<unsigned int>(text.size()));
        omu__buffer_add(&b, static_cast<unsigned int>(text.size()));
        EXPECT_EQ(omu_lex_openbuffer(lex, &b), OMU_R_SUCCESS);
    }
    ~lexer() {
        omu_lex_destroy(&lex);
        omu_mem_destroy(&mctx);
    }
    // The type of the next token, read as the caller would.
    omu_tokentype_t next() {
        omu_token_t t;
        omu_result_t r =
            omu_lex_gettoken(lex, OMU_LEXOPTION_EOL | OMU_LEXOPTION_EOF | OMU_LEXOPTION_PARENS, &t);
        EXPECT_EQ(r, OMU_R_SUCCESS);
        return r == OMU_R_SUCCESS ? t.type : omu_tokentype_unknown;
    }
    std::string text;
    omu_mem_t *mctx = nullptr;
    omu_lex_t *lex = nullptr;
    omu_buffer_t b;
};

}  // namespace encoding_peer
