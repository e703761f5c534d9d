// The resolver file: its tokenizer, one parser per keyword, and the printer.
// Reading is one character at a time through the C library's buffered
// input; a bad line is reported and skipped, never fatal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <skiff/conf.h>
#include <skiff/context.h>
#include <skiff/net.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "check_p.h"

// Turns resolver configuration text into the settings in `ctx->confdata`, and writes those
// settings back as text. skiff_conf_parse takes the first word of a line, finds its parser in
// kKeywords and hands it the open stream, from which the parser reads its own arguments.
// skiff_conf_init must run before a parse or a clear, because both may free the stored domain and
// search strings. Parsing adds to the settings already present, so skiff_conf_clear comes first
// when a fresh start is wanted.
const char *skiff_resolv_conf = "/etc/resolv.conf";

namespace {

// A parser is called with `fp` just past the keyword; `stop` is the character that ended the
// keyword, already consumed.
typedef skiff_result_t (*keyword_parser_t)(skiff_context_t *ctx, FILE *fp, int stop);

bool iswhite(int ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

// Reads through the next newline; returns it, or EOF.
int eatline(FILE *fp) {
    int ch;
    do {
        ch = getc(fp);
    } while (ch != EOF && ch != '\n');
    return ch;
}

// Skips whitespace other than newline; a comment is read to its line end.
int eatwhite(FILE *fp) {
    int ch = getc(fp);
    while (ch != EOF && ch != '\n' && iswhite(ch)) ch = getc(fp);
    // Comments are seen only where a word could start, so `a#b` stays one word. Returning the
    // comment's own newline lets callers see the line end as usual.
    if (ch == ';' || ch == '#') ch = eatline(fp);
    return ch;
}

// Reads one word into buf (SKIFF_CONF_MAXLINELEN bytes) and returns the
// character that ended it, already consumed. An over-long word ends the
// reading as if the file ended there: it returns EOF with its first 255
// characters.
int getword(FILE *fp, char *buf, size_t size) {
    buf[0] = 0;
    int ch = eatwhite(fp);
    if (ch == EOF) return EOF;
    size_t n = 0;
    // A blank or comment-only line arrives here with ch already '\n', so the loop does not run and
    // the caller gets an empty word with '\n'.
    while (ch != EOF && !iswhite(ch)) {
        // One byte is kept for the terminator: with 256 bytes, 255 characters fit and the next one
        // ends the reading.
        if (n == size - 1) {
            buf[n] = 0;
            return EOF;
        }
        buf[n++] = static_cast<char>(ch);
        ch = getc(fp);
    }
    buf[n] = 0;
    return ch;
}

// The rest of the line after a keyword whose line is ignored: nothing when
// the keyword itself ended the line.
void skipline(FILE *fp, int stop) {
    if (stop != '\n' && stop != EOF) (void)eatline(fp);
}

// After a word that must be the last of its line: only whitespace and a
// comment may follow.
bool lineends(FILE *fp, int stop) {
    if (stop == ' ' || stop == '\t') stop = eatwhite(fp);
    return stop == '\n' || stop == EOF;
}

// The one word a keyword takes, which must end its line: false when the
// word is missing or something other than a comment follows it.
bool soleword(FILE *fp, char *word, size_t size) {
    int ch = getword(fp, word, size);
    if (word[0] == 0) return false;
    return lineends(fp, ch);
}

// Hands each word left on the line to `each`, in order. The first word must
// be there; a failure from `each` ends the line's reading with that result.
template <typename Each>
skiff_result_t eachword(FILE *fp, Each each) {
    // One buffer serves all the words, so `each` may alter the word it gets but must copy whatever
    // it wants to keep.
    char word[SKIFF_CONF_MAXLINELEN];
    int ch = getword(fp, word, sizeof(word));
    if (word[0] == 0) return SKIFF_R_FAILURE;
    for (;;) {
        skiff_result_t result = each(word);
        if (result != SKIFF_R_SUCCESS) return result;
        if (ch == '\n' || ch == EOF) break;
        ch = getword(fp, word, sizeof(word));
        // Blanks or a comment after the last word give an empty word here, which is a normal end
        // of line rather than a failure.
        if (word[0] == 0) break;
    }
    return SKIFF_R_SUCCESS;
}

char *skiff_strdup(skiff_context_t *ctx, const char *text) {
    // An empty string aborts, so callers pass only words that soleword or eachword has already
    // found non-empty.
    SKIFF_CHECK(text != nullptr && text[0] != 0);
    size_t len = strlen(text) + 1;
    auto *copy = static_cast<char *>(skiff_context_allocmem(ctx, len));
    if (copy != nullptr) memcpy(copy, text, len);
    return copy;
}

void freetext(skiff_context_t *ctx, char *&text) {
    // The size given back is worked out from the text, so a stored string must keep the length it
    // had in skiff_strdup. Clearing the pointer afterwards makes a second call harmless.
    if (text != nullptr) skiff_context_freemem(ctx, text, strlen(text) + 1);
    text = nullptr;
}

void skiff_resetaddr(skiff_addr_t *addr) {
    memset(addr, 0, sizeof(*addr));
}

int skiffaddr2af(uint32_t family) {
    switch (family) {
        case SKIFF_ADDRTYPE_V4FAMILY:
            return AF_INET;
        case SKIFF_ADDRTYPE_V6FAMILY:
            return AF_INET6;
        default:
            // Zero marks a family with no socket equivalent; addrtext turns it into a failure.
            return 0;
    }
}

// Text to address; with convert_zero, 0.0.0.0 means this host.
skiff_result_t skiff_create_addr(const char *word, skiff_addr_t *addr, bool convert_zero) {
    struct in_addr v4;
    unsigned char v6[16];
    if (skiff_net_aton(word, &v4) == 1) {
        // `addr` is touched only once the text has parsed. The reset also zeroes the bytes beyond
        // the four that an IPv4 address fills.
        skiff_resetaddr(addr);
        if (convert_zero && v4.s_addr == htonl(INADDR_ANY)) v4.s_addr = htonl(INADDR_LOOPBACK);
        addr->family = SKIFF_ADDRTYPE_V4FAMILY;
        addr->length = 4;
        memcpy(addr->address, &v4, 4);
        return SKIFF_R_SUCCESS;
    }
    if (skiff_net_pton(AF_INET6, word, v6) == 1) {
        skiff_resetaddr(addr);
        addr->family = SKIFF_ADDRTYPE_V6FAMILY;
        addr->length = 16;
        memcpy(addr->address, v6, 16);
        return SKIFF_R_SUCCESS;
    }
    return SKIFF_R_FAILURE;
}

void releasesearch(skiff_context_t *ctx) {
    skiff_conf_t *conf = &ctx->confdata;
    freetext(ctx, conf->domainname);
    // Goes over the whole array rather than up to searchnxt, which works because unused slots are
    // null and freetext skips them.
    for (unsigned i = 0; i < SKIFF_CONF_MAXSEARCH; i++) freetext(ctx, conf->search[i]);
    conf->searchnxt = 0;
}

skiff_result_t skiff_conf_parsenameserver(skiff_context_t *ctx, FILE *fp, int stop) {
    skiff_conf_t *conf = &ctx->confdata;
    // Servers beyond the limit are dropped without an error, but their line must still be consumed
    // or its address would be read as a keyword.
    if (conf->nsnext == SKIFF_CONF_MAXNAMESERVERS) {
        skipline(fp, stop);
        return SKIFF_R_SUCCESS;
    }
    char word[SKIFF_CONF_MAXLINELEN];
    if (!soleword(fp, word, sizeof(word))) return SKIFF_R_FAILURE;
    skiff_addr_t addr;
    // Text that is not an address is passed over and still counts as success, unlike in
    // skiff_conf_parseskiffserver, where it is a failure.
    if (skiff_create_addr(word, &addr, true) != SKIFF_R_SUCCESS) return SKIFF_R_SUCCESS;
    // An address of a family switched off in the context is left out and takes no slot, so a later
    // usable server can still have it.
    if (addr.family == SKIFF_ADDRTYPE_V4FAMILY && ctx->use_ipv4 == 0) return SKIFF_R_SUCCESS;
    if (addr.family == SKIFF_ADDRTYPE_V6FAMILY && ctx->use_ipv6 == 0) return SKIFF_R_SUCCESS;
    conf->nameservers[conf->nsnext++] = addr;
    return SKIFF_R_SUCCESS;
}

skiff_result_t skiff_conf_parseskiffserver(skiff_context_t *ctx, FILE *fp, int stop) {
    skiff_conf_t *conf = &ctx->confdata;
    if (conf->skiffnext == SKIFF_CONF_MAXSKIFFSERVERS) {
        skipline(fp, stop);
        return SKIFF_R_SUCCESS;
    }
    char word[SKIFF_CONF_MAXLINELEN];
    if (!soleword(fp, word, sizeof(word))) return SKIFF_R_FAILURE;
    skiff_addr_t addr;
    if (skiff_create_addr(word, &addr, true) != SKIFF_R_SUCCESS) return SKIFF_R_FAILURE;
    conf->skiffservers[conf->skiffnext++] = addr;
    return SKIFF_R_SUCCESS;
}

skiff_result_t skiff_conf_parsedomain(skiff_context_t *ctx, FILE *fp, int stop) {
    (void)stop;
    skiff_conf_t *conf = &ctx->confdata;
    char word[SKIFF_CONF_MAXLINELEN];
    if (!soleword(fp, word, sizeof(word))) return SKIFF_R_FAILURE;
    // `domain` and `search` replace each other, so the later line wins. The old values go only
    // after the new word has been read, so a malformed line leaves them in place.
    releasesearch(ctx);
    conf->domainname = skiff_strdup(ctx, word);
    return conf->domainname == nullptr ? SKIFF_R_FAILURE : SKIFF_R_SUCCESS;
}

skiff_result_t skiff_conf_parsesearch(skiff_context_t *ctx, FILE *fp, int stop) {
    (void)stop;
    skiff_conf_t *conf = &ctx->confdata;
    // The earlier domain and list are dropped before any word is read, so they are gone even if
    // this line then fails.
    releasesearch(ctx);
    return eachword(fp, [&](char *word) -> skiff_result_t {
        // Words beyond the limit are ignored with success, so eachword still reads on to the end
        // of the line.
        if (conf->searchnxt < SKIFF_CONF_MAXSEARCH) {
            char *copy = skiff_strdup(ctx, word);
            if (copy == nullptr) return SKIFF_R_FAILURE;
            conf->search[conf->searchnxt++] = copy;
        }
        return SKIFF_R_SUCCESS;
    });
}

skiff_result_t skiff_conf_parsesortlist(skiff_context_t *ctx, FILE *fp, int stop) {
    (void)stop;
    skiff_conf_t *conf = &ctx->confdata;
    return eachword(fp, [&](char *word) -> skiff_result_t {
        // A full list is a failure here, unlike in `search`; the entries stored before it are
        // kept.
        if (conf->sortlistnxt == SKIFF_CONF_MAXSORTLIST) return SKIFF_R_FAILURE;
        skiff_sortlist_entry_t entry;
        char *slash = strchr(word, '/');
        if (slash != nullptr) *slash = 0;
        if (skiff_create_addr(word, &entry.addr, true) != SKIFF_R_SUCCESS) return SKIFF_R_FAILURE;
        if (slash != nullptr) {
            if (skiff_create_addr(slash + 1, &entry.mask, false) != SKIFF_R_SUCCESS)
                return SKIFF_R_FAILURE;
        } else {
            // Without a mask the entry matches one exact address. Copying the address gives the
            // mask its family and length, and an IPv4 entry then gets four 0xff bytes,
            // 255.255.255.255.
            entry.mask = entry.addr;
            memset(entry.mask.address, 0xff, entry.mask.length);
        }
        conf->sortlist[conf->sortlistnxt++] = entry;
        return SKIFF_R_SUCCESS;
    });
}

skiff_result_t skiff_conf_parseoption(skiff_context_t *ctx, FILE *fp, int stop) {
    (void)stop;
    skiff_conf_t *conf = &ctx->confdata;
    static constexpr char kNdots[] = "ndots:";
    return eachword(fp, [&](char *word) -> skiff_result_t {
        if (strcmp(word, "debug") == 0) {
            conf->resdebug = 1;
        } else if (strcmp(word, "no_tld_query") == 0) {
            conf->no_tld_query = 1;
        } else if (strncmp(word, kNdots, sizeof(kNdots) - 1) == 0) {
            const char *number = word + sizeof(kNdots) - 1;
            char *end;
            errno = 0;
            long value = strtol(number, &end, 10);
            // Trailing text such as `ndots:3x` leaves `end` short of the terminator and is
            // refused. So is 256, which would become 0 in the uint8_t field.
            if (*end != 0 || errno == ERANGE || value < 0 || value > 255) return SKIFF_R_FAILURE;
            conf->ndots = static_cast<uint8_t>(value);
        }
        return SKIFF_R_SUCCESS;
    });
}

struct keyword {
    const char *name;
    keyword_parser_t parse;
};

// Names are matched exactly, including case. A new keyword needs only a row here and a parser that
// follows keyword_parser_t.
constexpr keyword kKeywords[] = {
    {"nameserver", skiff_conf_parsenameserver}, {"skiffserver", skiff_conf_parseskiffserver},
    {"domain", skiff_conf_parsedomain},         {"search", skiff_conf_parsesearch},
    {"sortlist", skiff_conf_parsesortlist},     {"options", skiff_conf_parseoption},
};

// An address as text; false for a family that has none.
bool addrtext(const skiff_addr_t *addr, char *buf, size_t size) {
    int af = skiffaddr2af(addr->family);
    if (af == 0) return false;
    return skiff_net_ntop(af, addr->address, buf, size) != nullptr;
}

}  // namespace

void skiff_conf_init(skiff_context_t *ctx) {
    SKIFF_CHECK(ctx != nullptr);
    skiff_conf_t *conf = &ctx->confdata;
    conf->nsnext = 0;
    for (auto &ns : conf->nameservers) skiff_resetaddr(&ns);
    conf->skiffnext = 0;
    for (auto &server : conf->skiffservers) skiff_resetaddr(&server);
    // The string pointers are overwritten, not freed. On settings that already hold strings use
    // skiff_conf_clear, or their memory is lost.
    conf->domainname = nullptr;
    for (auto &s : conf->search) s = nullptr;
    conf->searchnxt = 0;
    for (auto &entry : conf->sortlist) {
        skiff_resetaddr(&entry.addr);
        skiff_resetaddr(&entry.mask);
    }
    conf->sortlistnxt = 0;
    conf->resdebug = 0;
    conf->ndots = 1;
    conf->no_tld_query = 0;
}

void skiff_conf_clear(skiff_context_t *ctx) {
    SKIFF_CHECK(ctx != nullptr);
    skiff_conf_t *conf = &ctx->confdata;
    // Strings are freed while their pointers are still held; the resets after it bring the
    // settings back to what skiff_conf_init gives, ready for another parse.
    releasesearch(ctx);
    for (auto &ns : conf->nameservers) skiff_resetaddr(&ns);
    for (auto &server : conf->skiffservers) skiff_resetaddr(&server);
    for (auto &entry : conf->sortlist) {
        skiff_resetaddr(&entry.addr);
        skiff_resetaddr(&entry.mask);
    }
    conf->nsnext = 0;
    conf->skiffnext = 0;
    conf->searchnxt = 0;
    conf->sortlistnxt = 0;
    conf->ndots = 1;
    conf->resdebug = 0;
    conf->no_tld_query = 0;
}

skiff_result_t skiff_conf_parse(skiff_context_t *ctx, const char *filename) {
    SKIFF_CHECK(ctx != nullptr);
    SKIFF_CHECK(filename != nullptr && filename[0] != 0);
    errno = 0;
    FILE *fp = fopen(filename, "r");
    // Whatever stops the file from opening, a refused permission included, is returned as not
    // found, and the settings stay untouched.
    if (fp == nullptr) return SKIFF_R_NOTFOUND;

    skiff_result_t kept = SKIFF_R_SUCCESS;
    char word[SKIFF_CONF_MAXLINELEN];
    for (;;) {
        int stop = getword(fp, word, sizeof(word));
        // A word cut off by the end of the file can have no argument after it, so it is not looked
        // up.
        if (stop == EOF) break;
        if (word[0] == 0) continue;
        keyword_parser_t parse = nullptr;
        for (const keyword &k : kKeywords) {
            if (strcmp(word, k.name) == 0) parse = k.parse;
        }
        if (parse == nullptr) {
            // An unknown keyword: skip the rest of its line (nothing when
            // the word already ended it).
            if (stop != '\n' && eatline(fp) == EOF) break;
            continue;
        }
        skiff_result_t result = parse(ctx, fp, stop);
        // The first failure is remembered while later lines are still read and applied. Results of
        // success, failure, success return the failure, with both good lines in effect.
        if (kept == SKIFF_R_SUCCESS) kept = result;
    }
    fclose(fp);
    return kept;
}

skiff_result_t skiff_conf_print(skiff_context_t *ctx, FILE *fp) {
    SKIFF_CHECK(ctx != nullptr && fp != nullptr);
    skiff_conf_t *conf = &ctx->confdata;
    // The counts bound the loops below, so a count beyond its array aborts before anything is read
    // or printed.
    SKIFF_CHECK(conf->nsnext <= SKIFF_CONF_MAXNAMESERVERS);
    SKIFF_CHECK(conf->skiffnext <= SKIFF_CONF_MAXSKIFFSERVERS);
    SKIFF_CHECK(conf->searchnxt <= SKIFF_CONF_MAXSEARCH);
    SKIFF_CHECK(conf->sortlistnxt <= SKIFF_CONF_MAXSORTLIST);
    // Holds the longest IPv6 text form, 45 characters, and its terminator.
    char text[46];
    for (unsigned i = 0; i < conf->nsnext; i++) {
        // A failure here returns at once, leaving the lines already written in the output.
        if (!addrtext(&conf->nameservers[i], text, sizeof(text))) return SKIFF_R_FAILURE;
        fprintf(fp, "nameserver %s\n", text);
    }
    for (unsigned i = 0; i < conf->skiffnext; i++) {
        if (!addrtext(&conf->skiffservers[i], text, sizeof(text))) return SKIFF_R_FAILURE;
        fprintf(fp, "skiffserver %s\n", text);
    }
    // Parsing keeps either a domain or a search list, so one line is enough.
    if (conf->domainname != nullptr) {
        fprintf(fp, "domain %s\n", conf->domainname);
    } else if (conf->searchnxt > 0) {
        fprintf(fp, "search");
        for (unsigned i = 0; i < conf->searchnxt; i++) fprintf(fp, " %s", conf->search[i]);
        fprintf(fp, "\n");
    }
    if (conf->sortlistnxt > 0) {
        fprintf(fp, "sortlist");
        for (unsigned i = 0; i < conf->sortlistnxt; i++) {
            const skiff_sortlist_entry_t &entry = conf->sortlist[i];
            if (!addrtext(&entry.addr, text, sizeof(text))) return SKIFF_R_FAILURE;
            fprintf(fp, " %s", text);
            bool fullmask = true;
            for (unsigned j = 0; j < entry.mask.length && j < SKIFF_ADDR_MAXLEN; j++)
                if (entry.mask.address[j] != 0xff) fullmask = false;
            if (!fullmask) {
                if (!addrtext(&entry.mask, text, sizeof(text))) return SKIFF_R_FAILURE;
                fprintf(fp, "/%s", text);
            }
        }
        fprintf(fp, "\n");
    }
    if (conf->resdebug) fprintf(fp, "options debug\n");
    if (conf->ndots > 0) fprintf(fp, "options ndots:%d\n", conf->ndots);
    if (conf->no_tld_query) fprintf(fp, "options no_tld_query\n");
    return SKIFF_R_SUCCESS;
}

skiff_conf_t *skiff_conf_get(skiff_context_t *ctx) {
    SKIFF_CHECK(ctx != nullptr);
    // Points into the context itself, so the caller must not free it or use it after the context
    // is gone.
    return &ctx->confdata;
}
