// The resolver file: each edge of the tokenizer and the keywords, judged by
// the parse result and by what the printer writes back; the limits; the
// context's family filter; and texts released with the sizes they had.
#include <gtest/gtest.h>
#include <skiff/skiff.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "testutil.h"

namespace {

// A temporary resolver file, removed at the end of its scope.
struct TempFile {
    std::string path;
    // Writes the text unbuffered and closes the descriptor before returning, so a parser that
    // opens the path sees the full contents. An empty text works too: write returns 0, which
    // equals the size.
    explicit TempFile(const std::string &text) {
        // A writable array, because mkstemp replaces the six X characters in place; a pointer to a
        // string literal would not do.
        char name[] = "/tmp/skiff_conf_XXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        path = name;
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }
    ~TempFile() { unlink(path.c_str()); }
};

std::string printed(skiff_context_t *ctx) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *fp = open_memstream(&buf, &len);
    EXPECT_EQ(skiff_conf_print(ctx, fp), SKIFF_R_SUCCESS);
    // The stream sets buf and len on a flush or close, so closing comes before they are read.
    fclose(fp);
    // Built from the length. The stream's malloc'ed area is then freed by hand, since fclose
    // leaves it to the caller.
    std::string out(buf, len);
    free(buf);
    return out;
}

// What a context without settings prints, as ndots starts at 1. Expected texts end with it while
// ndots is still 1; a file that sets ndots:0 expects no such line. As a std::string it can be
// joined to literals with +.
const std::string kNdots = "options ndots:1\n";

TEST(SkiffConf, FilesAndWhatTheyMean) {
    // Both are longer than 255. The long domain word is cut and kept, while the long first word
    // stops the reading, so the name server after it is not seen.
    const std::string w256(256, 'w'), d300(300, 'd');
    struct Case {
        const char *what;
        std::string text;
        // Creation flags of the context. 0x3 and 0x5 leave one address family, and nameserver
        // lines of the other are dropped without a failure. A skiffserver line is not filtered:
        // ::1 stays there under 0x3.
        unsigned flags;
        skiff_result_t result;
        // The whole output, in the printer's order and not the file's: "debug no_tld_query ndots:3
        // rotate" comes back as debug, ndots and no_tld_query, one per line, and rotate leaves no
        // trace.
        std::string print;
    } cases[] = {
        {"empty file", "", 0, SKIFF_R_SUCCESS, kNdots},
        {"shortened address", "nameserver 10.1\n", 0, SKIFF_R_SUCCESS,
         "nameserver 10.0.0.1\n" + kNdots},
        {"any address is this host", "nameserver 0.0.0.0\n", 0, SKIFF_R_SUCCESS,
         "nameserver 127.0.0.1\n" + kNdots},
        {"no address is dropped", "nameserver not-an-address\n", 0, SKIFF_R_SUCCESS, kNdots},
        {"an overflowing address is no address", "nameserver 4294967296\n", 0, SKIFF_R_SUCCESS,
         kNdots},
        {"fourth name server ignored",
         "nameserver 1.1.1.1\nnameserver 2.2.2.2\nnameserver ::1\nnameserver 4.4.4.4\n", 0,
         SKIFF_R_SUCCESS, "nameserver 1.1.1.1\nnameserver 2.2.2.2\nnameserver ::1\n" + kNdots},
        {"comment after the address", "nameserver 192.0.2.1 # ours\n", 0, SKIFF_R_SUCCESS,
         "nameserver 192.0.2.1\n" + kNdots},
        {"semicolon comment right after", "nameserver 192.0.2.1 ;x\n", 0, SKIFF_R_SUCCESS,
         "nameserver 192.0.2.1\n" + kNdots},
        {"second word after the address", "nameserver 192.0.2.1 192.0.2.2\n", 0, SKIFF_R_FAILURE,
         kNdots},
        {"IPv4-only context drops ::1", "nameserver ::1\nnameserver 192.0.2.1\nskiffserver ::1\n",
         0x3, SKIFF_R_SUCCESS, "nameserver 192.0.2.1\nskiffserver ::1\n" + kNdots},
        {"IPv6-only context drops IPv4", "nameserver ::1\nnameserver 192.0.2.1\n", 0x5,
         SKIFF_R_SUCCESS, "nameserver ::1\n" + kNdots},
        {"both families with 0x7", "nameserver ::1\nnameserver 192.0.2.1\n", 0x7, SKIFF_R_SUCCESS,
         "nameserver ::1\nnameserver 192.0.2.1\n" + kNdots},
        {"bad lightweight-resolver server", "skiffserver nowhere\n", 0, SKIFF_R_FAILURE, kNdots},
        {"second lightweight-resolver server ignored",
         "skiffserver 10.0.0.1\nskiffserver 10.0.0.2 x\n", 0, SKIFF_R_SUCCESS,
         "skiffserver 10.0.0.1\n" + kNdots},
        {"ten search names keep eight", "search a b c d e f g h i j\n", 0, SKIFF_R_SUCCESS,
         "search a b c d e f g h\n" + kNdots},
        {"domain empties search, search empties domain", "search a b\ndomain example.\n", 0,
         SKIFF_R_SUCCESS, "domain example.\n" + kNdots},
        {"search after domain", "domain example.\nsearch c.example. d\n", 0, SKIFF_R_SUCCESS,
         "search c.example. d\n" + kNdots},
        {"search without names", "domain example.\nsearch\n\n", 0, SKIFF_R_FAILURE, kNdots},
        {"search list ends at a comment", "search a b # c d\n", 0, SKIFF_R_SUCCESS,
         "search a b\n" + kNdots},
        {"sortlist with and without mask", "sortlist 10.0.0.0/255.0.0.0 192.0.2.7\n", 0,
         SKIFF_R_SUCCESS, "sortlist 10.0.0.0/255.0.0.0 192.0.2.7\n" + kNdots},
        {"sortlist bad mask", "sortlist 10.0.0.0/nomask 1.2.3.4\n", 0, SKIFF_R_FAILURE, kNdots},
        {"eleventh sortlist word",
         "sortlist 1.0.0.1 1.0.0.2 1.0.0.3 1.0.0.4 1.0.0.5 1.0.0.6 1.0.0.7 1.0.0.8 1.0.0.9 "
         "1.0.0.10 1.0.0.11\n",
         0, SKIFF_R_FAILURE,
         "sortlist 1.0.0.1 1.0.0.2 1.0.0.3 1.0.0.4 1.0.0.5 1.0.0.6 1.0.0.7 1.0.0.8 1.0.0.9 "
         "1.0.0.10\n" +
             kNdots},
        {"options", "options debug no_tld_query ndots:3 rotate\n", 0, SKIFF_R_SUCCESS,
         "options debug\noptions ndots:3\noptions no_tld_query\n"},
        {"ndots out of range", "options ndots:256\n", 0, SKIFF_R_FAILURE, kNdots},
        {"ndots with text after", "options ndots:2x debug\n", 0, SKIFF_R_FAILURE, kNdots},
        {"ndots with nothing after the colon", "options ndots:\n", 0, SKIFF_R_SUCCESS, ""},
        {"ndots with a plus sign", "options ndots:+4\n", 0, SKIFF_R_SUCCESS, "options ndots:4\n"},
        {"options without words", "options\n", 0, SKIFF_R_FAILURE, kNdots},
        {"keyword alone takes the next line", "nameserver\n192.0.2.1\n", 0, SKIFF_R_SUCCESS,
         "nameserver 192.0.2.1\n" + kNdots},
        // Kept as it has always read: a carriage return right after the
        // address is text after it, one after a space is whitespace.
        {"carriage return after the address", "nameserver 192.0.2.1\r\n", 0, SKIFF_R_FAILURE,
         kNdots},
        {"carriage return after a space", "nameserver 192.0.2.1 \r\n", 0, SKIFF_R_SUCCESS,
         "nameserver 192.0.2.1\n" + kNdots},
        {"a bad line does not stop the reading",
         "bogus words here\nnameserver 1.2.3.4 5\noptions ndots:0\nnameserver 192.0.2.9\n", 0,
         SKIFF_R_FAILURE, "nameserver 192.0.2.9\n"},
        {"unknown keyword alone on its line", "rotate\nnameserver 192.0.2.1\n", 0, SKIFF_R_SUCCESS,
         "nameserver 192.0.2.1\n" + kNdots},
        {"no newline at the end", "nameserver 192.0.2.1", 0, SKIFF_R_SUCCESS,
         "nameserver 192.0.2.1\n" + kNdots},
        {"comments and blank lines", "# a comment\n\n   ; another\n\t\nnameserver ::2\n", 0,
         SKIFF_R_SUCCESS, "nameserver ::2\n" + kNdots},
        {"domain word cut to 255", "domain " + d300 + "\n", 0, SKIFF_R_SUCCESS,
         "domain " + std::string(255, 'd') + "\n" + kNdots},
        // Kept as it has always read: an over-long first word ends the file.
        {"first word of 256 ends the reading", w256 + "\nnameserver 192.0.2.1\n", 0,
         SKIFF_R_SUCCESS, kNdots},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempFile f(c.text);
        // A new context for each case, since a parse adds to what the context already holds.
        TrackedContext t(c.flags);
        EXPECT_EQ(skiff_conf_parse(t.ctx, f.path.c_str()), c.result);
        EXPECT_EQ(printed(t.ctx), c.print);
    }
}

// Stores a name server first, so that there is something to lose if the failed open cleared the
// context.
TEST(SkiffConf, MissingFileChangesNothing) {
    TrackedContext t;
    TempFile f("nameserver 192.0.2.1\n");
    ASSERT_EQ(skiff_conf_parse(t.ctx, f.path.c_str()), SKIFF_R_SUCCESS);
    EXPECT_EQ(skiff_conf_parse(t.ctx, "/nonexistent/resolv.conf"), SKIFF_R_NOTFOUND);
    EXPECT_EQ(printed(t.ctx), "nameserver 192.0.2.1\n" + kNdots);
}

TEST(SkiffConf, SecondFileAddsUpToThreeServers) {
    TrackedContext t;
    TempFile a("nameserver 192.0.2.1\nnameserver 192.0.2.2\nsearch one\n");
    TempFile b("nameserver 192.0.2.3\nnameserver 192.0.2.4\n");
    ASSERT_EQ(skiff_conf_parse(t.ctx, a.path.c_str()), SKIFF_R_SUCCESS);
    ASSERT_EQ(skiff_conf_parse(t.ctx, b.path.c_str()), SKIFF_R_SUCCESS);
    skiff_conf_t *conf = skiff_conf_get(t.ctx);
    // The getter hands out the struct inside the context, not a copy, which is why other tests can
    // plant values through it.
    EXPECT_EQ(conf, &t.ctx->confdata);
    EXPECT_EQ(conf->nsnext, 3u);
    EXPECT_EQ(
        printed(t.ctx),
        "nameserver 192.0.2.1\nnameserver 192.0.2.2\nnameserver 192.0.2.3\nsearch one\n" + kNdots);
    // Clearing releases the texts (the tracker checks the sizes).
    skiff_conf_clear(t.ctx);
    EXPECT_EQ(printed(t.ctx), kNdots);
    // The context is still alive, so its own block must be outside this count.
    EXPECT_EQ(t.held(), 0u);
}

// An address without a mask gets one of its own family with each byte 0xff, and the printer leaves
// such a mask out. A mask that is not all ones, like ffff:ffff::, is printed after the slash.
TEST(SkiffConf, SortlistMaskIsAllOnes) {
    TrackedContext t;
    TempFile f("sortlist 192.0.2.7 2001:db8::/ffff:ffff::\n");
    ASSERT_EQ(skiff_conf_parse(t.ctx, f.path.c_str()), SKIFF_R_SUCCESS);
    const skiff_conf_t *conf = skiff_conf_get(t.ctx);
    ASSERT_EQ(conf->sortlistnxt, 2u);
    EXPECT_EQ(conf->sortlist[0].mask.family, 1u);
    EXPECT_EQ(conf->sortlist[0].mask.length, 4u);
    for (int i = 0; i < 4; i++) EXPECT_EQ(conf->sortlist[0].mask.address[i], 0xff);
    EXPECT_EQ(conf->sortlist[1].mask.family, 2u);
    EXPECT_EQ(printed(t.ctx), "sortlist 192.0.2.7 2001:db8::/ffff:ffff::\n" + kNdots);
}

// A failed text allocation gives 5 and keeps what was stored before it.
TEST(SkiffConf, NoMemoryForSearchText) {
    TrackedContext t;
    TempFile f("search a b c\n");
    // failat is the zero-based number of the allocation to fail. One past the current count lets
    // the next one through, for "a", and fails the one for "b"; "c" is not stored either.
    t.tracker.failat = static_cast<long>(t.tracker.allocations + 1);
    EXPECT_EQ(skiff_conf_parse(t.ctx, f.path.c_str()), SKIFF_R_FAILURE);
    EXPECT_EQ(printed(t.ctx), "search a\n" + kNdots);
}

// Plants the entries through the getter, past the parser. The printer writes as it goes, so the
// first server is already in the stream when the second fails, and the options line is not
// reached.
TEST(SkiffConf, UnknownFamilyCannotBePrinted) {
    TrackedContext t;
    skiff_conf_t *conf = skiff_conf_get(t.ctx);
    conf->nameservers[0].family = 1;
    conf->nameservers[0].length = 4;
    conf->nameservers[1].family = 9;
    conf->nsnext = 2;
    char *buf = nullptr;
    size_t len = 0;
    FILE *fp = open_memstream(&buf, &len);
    EXPECT_EQ(skiff_conf_print(t.ctx, fp), SKIFF_R_FAILURE);
    fclose(fp);
    EXPECT_EQ(std::string(buf, len), "nameserver 0.0.0.0\n");
    free(buf);
}

}  // namespace
