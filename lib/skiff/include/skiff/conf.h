// The system resolver file as the lightweight-resolver library reads it:
// the configuration record embedded in every client context, the reader
// that fills it and the printer that writes it back in the same syntax.
// The file is read, never written.
#pragma once

#include <skiff/protocol.h>
#include <skiff/result.h>

#include <cstdint>
#include <cstdio>

struct skiff_context;
typedef struct skiff_context skiff_context_t;

// The default resolver file, "/etc/resolv.conf".
extern const char *skiff_resolv_conf;

inline constexpr unsigned SKIFF_CONF_MAXNAMESERVERS = 3;
inline constexpr unsigned SKIFF_CONF_MAXSKIFFSERVERS = 1;
inline constexpr unsigned SKIFF_CONF_MAXSEARCH = 8;
inline constexpr unsigned SKIFF_CONF_MAXSORTLIST = 10;
inline constexpr unsigned SKIFF_CONF_MAXLINELEN = 256;  // a word's area, terminator included

// One address-sorting preference.
struct skiff_sortlist_entry_t {
    skiff_addr_t addr;  // the address
    skiff_addr_t mask;  // its mask (all 0xFF bytes when the file gives none)
};

struct skiff_conf_t {
    skiff_context_t *skiffctx;                                // back pointer; unused
    skiff_addr_t nameservers[SKIFF_CONF_MAXNAMESERVERS];      // name servers in file order
    uint8_t nsnext;                                           // stored name servers, 0 to 3
    skiff_addr_t skiffservers[SKIFF_CONF_MAXSKIFFSERVERS];    // lightweight-resolver server
    uint8_t skiffnext;                                        // 0 or 1
    char *domainname;                                         // local domain, or null
    char *search[SKIFF_CONF_MAXSEARCH];                       // search list in file order
    uint8_t searchnxt;                                        // search entries, 0 to 8
    skiff_sortlist_entry_t sortlist[SKIFF_CONF_MAXSORTLIST];  // sorting preferences
    uint8_t sortlistnxt;                                      // sortlist entries, 0 to 10
    uint8_t resdebug;                                         // 1 after "options debug"
    uint8_t ndots;                                            // "options ndots:", default 1
    uint8_t no_tld_query;                                     // 1 after "options no_tld_query"
};

// Empties the configuration without releasing anything (a fresh one).
void skiff_conf_init(skiff_context_t *ctx);

// Releases the domain name and search texts and empties the configuration.
// Call it before skiff_context_destroy.
void skiff_conf_clear(skiff_context_t *ctx);

// Reads the file into the context's configuration, adding to what is there.
// Returns SKIFF_R_SUCCESS; SKIFF_R_NOTFOUND when the file cannot be opened
// (nothing changed); or SKIFF_R_FAILURE for the first bad line (every
// other line is still read and kept).
[[nodiscard]] skiff_result_t skiff_conf_parse(skiff_context_t *ctx, const char *filename);

// Writes the configuration to fp in the file's syntax. Returns
// SKIFF_R_SUCCESS, or SKIFF_R_FAILURE when an address of an unknown family
// cannot be written (the lines before it stay written).
[[nodiscard]] skiff_result_t skiff_conf_print(skiff_context_t *ctx, FILE *fp);

// The context's configuration.
skiff_conf_t *skiff_conf_get(skiff_context_t *ctx);
