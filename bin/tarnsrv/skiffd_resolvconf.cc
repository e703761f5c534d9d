// The system resolver file turned into daemon configuration text (an
// "options" block with forwarders and sortlist, and a "skiff" statement with
// search list, ndots and listen addresses) and parsed in place of a
// configuration file, for the lightweight-resolver personality.
#include <dns/result.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/log.h>
#include <omu/result.h>
#include <omucfg/tarnconf.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/skiffd.h>

#include <cstdio>
#include <cstring>

#include "skiffd_p.h"

namespace {

// Turns the parsed resolver file into configuration text in one fixed buffer and gives that text
// to the configuration parser, so the caller receives a parsed tree as it would from a
// configuration file. translate() appends each piece through buffer_putstr() and stops at the
// first failure, and text cut short that way is never parsed. Addresses and numbers are rendered
// afresh from binary values; search entries are the one part copied verbatim, so each must first
// pass safe_search_entry(). The library context owns the parsed file and has to live until
// translation is over.
constexpr unsigned int kTextSize = 4096;

// Appends s when it leaves at least one byte free.
omu_result_t buffer_putstr(omu_buffer_t *b, const char *s) {
    size_t l = strlen(s);
    // The extra byte is a reserve that is never written: a 4096-byte buffer takes at most 4095
    // bytes of text. On failure nothing of s is appended.
    if (l + 1 > omu_buffer_availablelength(b)) return OMU_R_NOSPACE;
    omu_buffer_putmem(b, reinterpret_cast<const unsigned char *>(s), static_cast<unsigned int>(l));
    return OMU_R_SUCCESS;
}

// Goes through a socket address to reach a network address, whose text form carries no port; the
// port therefore affects the conversion alone.
omu_result_t putaddr(omu_buffer_t *b, const skiff_addr_t *la, in_port_t port) {
    omu_sockaddr_t sa;
    omu_result_t result = skiffaddr_sockaddr_fromskiffaddr(&sa, la, port);
    if (result != OMU_R_SUCCESS) return result;
    omu_netaddr_t na;
    omu_netaddr_fromsockaddr(&na, &sa);
    char text[OMU_NETADDR_TEXTSIZE];
    omu_buffer_t tb;
    // One byte is held back so that the terminator stored at tb.used stays inside text even when
    // the address fills the buffer.
    omu_buffer_init(&tb, text, sizeof(text) - 1);
    result = omu_netaddr_totext(&na, &tb);
    if (result != OMU_R_SUCCESS) return result;
    text[tb.used] = '\0';
    return buffer_putstr(b, text);
}

// A search entry is written inside double quotes. The file is often
// written from DHCP data, so an entry is only taken when it is a domain
// name whose text needs no quoting at all: letters, digits, '-', '_', '.'
// (and at most 255 characters). Anything else could close the quoted
// string and add statements of its own.
bool safe_search_entry(const char *s) {
    size_t n = strlen(s);
    if (n == 0 || n > 255) return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || c == '.';
        if (!ok) return false;
    }
    // The character test lets dots through anywhere, so empty labels are caught here: "a..b" and
    // ".a" fail, while "." alone, the root, passes.
    if (strstr(s, "..") != nullptr || (s[0] == '.' && n > 1)) return false;
    dns_fixedname_t fixed;
    omu_buffer_t b;
    // The buffer is laid directly over the entry, and the add marks its n bytes as filled so that
    // the name parser has something to read. The parser then applies the limits the character test
    // cannot see, such as a label longer than 63 characters.
    omu_buffer_init(&b, const_cast<char *>(s), static_cast<unsigned int>(n));
    omu_buffer_add(&b, static_cast<unsigned int>(n));
    return dns_name_fromtext(dns_fixedname_initname(&fixed), &b, dns_rootname, 0, nullptr) ==
           OMU_R_SUCCESS;
}

// Writes the entry's text with every byte outside printable ASCII as \xNN,
// for a log line that cannot itself be forged.
void printable(const char *s, char *out, size_t size) {
    size_t o = 0;
    // An escape takes four characters and the terminator one, so the loop goes on only while more
    // than five bytes are left; a longer entry is cut off, never overrun.
    for (const char *p = s; *p != '\0' && o + 5 < size; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        // The backslash is escaped too, so a literal "\x0a" in the entry cannot be mistaken in the
        // log for an escaped newline.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out[o++] = static_cast<char>(c);
        } else {
            o += static_cast<size_t>(snprintf(out + o, size - o, "\\x%02x", c));
        }
    }
    out[o] = '\0';
}

omu_result_t translate(skiff_conf_t *conf, omu_buffer_t *b) {
    omu_result_t result;
// Both macros return from translate() itself on failure, leaving a partial text in b. The do/while
// form makes each a single statement, which the unbraced if before the "search" opening relies on.
#define PUT(s)                                      \
    do {                                            \
        result = buffer_putstr(b, (s));             \
        if (result != OMU_R_SUCCESS) return result; \
    } while (0)
#define PUTADDR(a, p)                               \
    do {                                            \
        result = putaddr(b, (a), (p));              \
        if (result != OMU_R_SUCCESS) return result; \
    } while (0)

    PUT("options {\n");
    if (conf->nsnext > 0) {
        PUT("\tforwarders {\n");
        for (unsigned int i = 0; i < conf->nsnext; i++) {
            PUT("\t\t");
            PUTADDR(&conf->nameservers[i], ns_g_port);
            PUT(";\n");
        }
        PUT("\t};\n");
    }
    // The result is one sortlist statement: "any" matches every client, and the inner braces list
    // the preferred networks in file order.
    if (conf->sortlistnxt > 0) {
        PUT("\tsortlist {\n");
        PUT("\t\t{\n");
        PUT("\t\t\tany;\n");
        PUT("\t\t\t{\n");
        for (unsigned int i = 0; i < conf->sortlistnxt; i++) {
            skiff_addr_t *addr = &conf->sortlist[i].addr;
            skiff_addr_t *mask = &conf->sortlist[i].mask;
            omu_netaddr_t na;
            result = skiffaddr_netaddr_fromskiffaddr(&na, mask);
            if (result != OMU_R_SUCCESS) return result;
            unsigned int prefixlen = 0;
            result = omu_netaddr_masktoprefixlen(&na, &prefixlen);
            if (result != OMU_R_SUCCESS) {
                char text[OMU_NETADDR_TEXTSIZE];
                omu_netaddr_format(&na, text, sizeof(text));
                omu_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_SKIFFD, OMU_LOG_ERROR,
                              "processing sortlist: '%s' is not a valid netmask", text);
                return result;
            }
            PUT("\t\t\t\t");
            PUTADDR(addr, 0);
            char num[16];
            snprintf(num, sizeof(num), "%u", prefixlen);
            PUT("/");
            PUT(num);
            PUT(";\n");
        }
        PUT("\t\t\t};\n");
        PUT("\t\t};\n");
        PUT("\t};\n");
    }
    PUT("};\n\n");
    PUT("skiff {\n");
    unsigned int kept = 0;
    for (unsigned int i = 0; i < conf->searchnxt; i++) {
        const char *entry = conf->search[i];
        if (!safe_search_entry(entry)) {
            // Room for 255 characters at four bytes each, 1020 in all, plus the terminator; only
            // entries beyond the length limit can be truncated.
            char text[4 * 256 + 8];
            printable(entry, text, sizeof(text));
            omu_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_SKIFFD, OMU_LOG_WARNING,
                          "resolver file: search entry '%s' is not a plain domain name, skipped",
                          text);
            continue;
        }
        // The block is opened by the first accepted entry and closed only if there was one, so a
        // file whose entries are all rejected yields no empty "search" block.
        if (kept++ == 0) PUT("\tsearch {\n");
        PUT("\t\t\"");
        PUT(entry);
        PUT("\";\n");
    }
    if (kept > 0) PUT("\t};\n");
    // 1 is already the default threshold of a "skiff" statement, so it is left out of the text.
    if (conf->ndots != 1) {
        char num[16];
        snprintf(num, sizeof(num), "%u", conf->ndots);
        PUT("\tndots ");
        PUT(num);
        PUT(";\n");
    }
    if (conf->skiffnext > 0) {
        PUT("\tlisten-on {\n");
        for (unsigned int i = 0; i < conf->skiffnext; i++) {
            PUT("\t\t");
            PUTADDR(&conf->skiffservers[i], 0);
            PUT(";\n");
        }
        PUT("\t};\n");
    }
    PUT("};\n");
#undef PUT
#undef PUTADDR
    return OMU_R_SUCCESS;
}

}  // namespace

omu_result_t ns_skiffd_parseeresolvconf(omu_mem_t *mctx, cfg_parser_t *parser,
                                        cfg_obj_t **configp) {
    REQUIRE(mctx != nullptr && parser != nullptr);
    REQUIRE(configp != nullptr && *configp == nullptr);
    skiff_context_t *ctx = nullptr;
    if (skiff_context_create(&ctx, mctx, ns__skiffd_memalloc, ns__skiffd_memfree,
                             SKIFF_CONTEXT_SERVERMODE) != SKIFF_R_SUCCESS)
        return OMU_R_NOMEMORY;

    omu_result_t result = OMU_R_SUCCESS;
    // Whatever made the library's parse fail, the caller sees a syntax error.
    if (skiff_conf_parse(ctx, skiffd_g_resolvconffile) != SKIFF_R_SUCCESS) result = DNS_R_SYNTAX;

    unsigned char *text = nullptr;
    omu_buffer_t b;
    if (result == OMU_R_SUCCESS) {
        text = static_cast<unsigned char *>(omu_mem_get(mctx, kTextSize));
        if (text == nullptr) result = OMU_R_NOMEMORY;
    }
    if (result == OMU_R_SUCCESS) {
        omu_buffer_init(&b, text, kTextSize);
        result = translate(skiff_conf_get(ctx), &b);
    }
    // Runs after failures as well. It must follow translate(), which reads the configuration held
    // inside the context.
    skiff_conf_clear(ctx);
    skiff_context_destroy(&ctx);
    if (result == OMU_R_SUCCESS) {
        // The text has no terminating null, so its length is passed as the precision.
        omu_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_SKIFFD, OMU_LOG_DEBUG(1),
                      "configuration from the resolver file:\n%.*s", static_cast<int>(b.used),
                      reinterpret_cast<const char *>(text));
        result = cfg_parse_buffer(parser, &b, &cfg_type_tarnsrvconf, configp);
    }
    if (text != nullptr) omu_mem_put(mctx, text, kTextSize);
    return result;
}
