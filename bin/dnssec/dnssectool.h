// Helpers shared by the DNSSEC tools (the zone signer and the key tools):
// dying with a message, verbosity-gated progress, logging and entropy
// set-up, the command-line parsers for times, TTLs and classes, the
// private-key format version rules and the key-tag collision test.
#pragma once

#include <dns/name.h>
#include <dns/rdatastruct.h>
#include <dns/types.h>
#include <dst/dst.h>
#include <omu/entropy.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/time.h>
#include <omu/types.h>

#include <cstddef>

// The suite's version text, printed in the tools' usage texts.
inline constexpr const char *DNSSECTOOL_VERSION = "tarn 1.0";

// Room for type_format and sig_format texts with their terminator.
inline constexpr unsigned int TYPE_FORMATSIZE = 20;
inline constexpr unsigned int SIG_FORMATSIZE = DNS_NAME_FORMATSIZE + 20 + 20 + 1;

// Defined by each program: its name (message prefix and log tag) and its
// verbosity (0 by default, raised by -v).
extern const char *program;
extern int verbose;

// Clean-up hook that fatal runs before it exits.
typedef void(fatalcallback_t)(void);

// Writes "<program>: fatal: <message>\n" to standard error, runs the
// fatal callback if one is set, and exits with status 1. Safe on worker
// threads: it touches no state of its own but the standard-error stream.
[[noreturn]] void fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Stores the hook fatal runs.
void setfatalcallback(fatalcallback_t *callback);
// Nothing on success; otherwise fatal "<message>: <result text>".
void check_result(omu_result_t result, const char *message);
// When verbose >= level: "<program>: " and the message on standard error
// (no newline added).
void vbprintf(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The type's mnemonic in cp (at most size - 1 characters, terminated);
// fatal when it cannot be rendered.
void type_format(const dns_rdatatype_t type, char *cp, unsigned int size);
// "signer/ALGORITHM/keytag" in cp, cut to size and terminated.
void sig_format(dns_rdata_rrsig_t *sig, char *cp, unsigned int size);

// Creates a log context writing to standard error at the severity that
// verbose gives (0 warning, 1 info, n >= 2 debug n - 1), tagged with
// program, and makes it the base runtime's and the DNS library's context.
void setup_logging(int verbose, omu_mem_t *mctx, omu_log_t **logp);
// Destroys *logp (when set) and clears the process-wide log contexts.
void cleanup_logging(omu_log_t **logp);

// Creates *ectx on first use and adds a source: the keyboard for
// randomfile "keyboard", else the named file together with the system's
// random device (a file adds entropy, it never decides a key alone), else
// the system's random device (falling back to the keyboard). Fatal on
// failure.
void setup_entropy(omu_mem_t *mctx, const char *randomfile, omu_entropy_t **ectx);
// Destroys every source setup_entropy made and detaches *ectx.
void cleanup_entropy(omu_entropy_t **ectx);

// offset scaled by the unit suffix names (none or "s" 1, "mi" 60, "h",
// "d", "w", "mo" 30 days, "y" 365 days; case-insensitive). Computed in 64
// bits; a result beyond 2^32 - 1 is fatal "time value <str> is invalid",
// a lone "m" is fatal as ambiguous. str is the whole argument, for the
// messages only.
omu_int64_t time_units(omu_int64_t offset, char *suffix, const char *str);
// A TTL: a number (0x hexadecimal, 0 octal) with an optional unit; fatal
// "TTL must be numeric" without a number, fatal when it exceeds 32 bits.
dns_ttl_t strtottl(const char *str);
// An absolute time (YYYYMMDD or YYYYMMDDHHMMSS, UTC) or an offset
// ("+N[unit]", "-N[unit]") from base, or from now with a "now" prefix;
// "0" and "-" give 0 (unset). Fatal on bad text and on results before
// 1970 or beyond 2^32 - 1 seconds.
omu_stdtime_t strtotime(const char *str, omu_int64_t now, omu_int64_t base);
// Room for the message of a refused time or TTL, with its terminator (the
// message of a longer argument is cut).
inline constexpr size_t DNSSECTOOL_MSGSIZE = 1200;
// The checked forms of strtottl and strtotime, for callers that must not
// exit: on failure msg (DNSSECTOOL_MSGSIZE bytes) holds the message the
// fatal form prints and the output is untouched. Results: success,
// DNS_R_SYNTAX or the time converter's result (bad text), OMU_R_RANGE (a
// value beyond 32 bits or before 1970).
[[nodiscard]] omu_result_t parse_ttl(const char *str, dns_ttl_t *ttl, char *msg);
[[nodiscard]] omu_result_t parse_time(const char *str, omu_int64_t now, omu_int64_t base,
                                      omu_stdtime_t *when, char *msg);
// The level given to -v: a whole number (0x hexadecimal, 0 octal); fatal
// "-v must be followed by a number" otherwise.
int parse_verbose(const char *arg);

// The end of a key tool's option switch, for the option ch the parser
// returned that no case took: -F and an option the parser refused say
// "invalid argument" (unless the parser said so itself) and show the
// usage, as -h does; anything else is an option the tool forgot, which
// ends the program with status 1.
[[noreturn]] void option_error(int ch, void (*usage)(void));

// One timing option of the key tools: a value, or an explicit "none".
struct keytiming {
    bool set = false, unset = false;
    omu_stdtime_t value = 0;
};
// Reads the argument of -letter into t; fatal when t was given already.
void parse_keytiming(keytiming &t, char letter, const char *arg, omu_int64_t now);

// The five times of a key, from -P, -A, -R, -I and -D.
struct keytimes {
    keytiming pub, act, rev, inact, del;
    // The time an option letter sets (one of P, A, R, I, D).
    keytiming &of(int letter) {
        switch (letter) {
            case 'P': return pub;
            case 'A': return act;
            case 'R': return rev;
            case 'I': return inact;
            default: return del;
        }
    }
};
// Sets a new key's times: created now; published and activated at the
// given times, at now unless genonly or "none"; revoked, inactive and
// deleted only when given. With compat (the old private-key format, which
// keeps no times) no time may be given. Fatal for -G with -P or -A and
// for -C with any time or -G; a revocation of a key without the KSK flag
// is warned about.
void apply_keytimes(dst_key_t *key, const keytimes &t, bool genonly, bool compat, bool ksk,
                    omu_stdtime_t now);

// The one key file argument of the key rewriting tools (argv from
// omu_commandline_index on): after -K (*dir set) it is looked up in that
// directory as it stands, else it is split into *dir and the returned
// file name; with drop_dot a name in the current directory leaves *dir
// null, so it is used and printed without "./". Fatal without exactly one
// argument or when the name cannot be split.
char *keyfile_argument(omu_mem_t *mctx, int argc, char **argv, char **dir, bool drop_dot);
// Sets up entropy, the hash and the key layer (with the crypto engine, or
// none) as the key rewriting tools need them, fatal on failure; returns
// the entropy pool.
omu_entropy_t *setup_keylayer(omu_mem_t *mctx, const char *engine);
// The -K option of the key rewriting tools: *dir (freed first when set)
// becomes a copy of arg; fatal when it cannot be allocated.
void keydir_option(omu_mem_t *mctx, char **dir, const char *arg);
// Undoes what a key rewriting tool set up, in order: frees *key, shuts
// the key layer and the hash down, drops the entropy sources, prints the
// memory statistics when verbose > 10, frees dir (when set) and destroys
// *mctx. Returns the program's exit status: 1 when standard output could
// not be written, else 0.
int finish_keylayer(omu_mem_t **mctx, omu_entropy_t **ectx, dst_key_t **key, char *dir);

// A class by name; null gives IN; unknown text is fatal.
dns_rdataclass_t strtoclass(const char *str);

// Opens and closes the directory: the result of the open.
omu_result_t try_dir(const char *dirname);

// ---- What the key makers (forger, hsmfetch) share ----

// The protocol of every DNSKEY (RFC 4034).
inline constexpr unsigned int DNS_KEYPROTO_DNSSEC = 3;
// The flags a KEY key's type (-t) gives: NOAUTH, NOCONF, NOAUTHCONF (both:
// a null key) or AUTHCONF (none); any other type is fatal.
uint32_t keytype_flags(const char *type);
// The owner flags of a name type (-n): a zone key for "zone" and, for a
// DNSKEY, by default; for a KEY key (`keytype`) "host" and "entity" make
// an entity key and "user" none, and a name type must be given; for a
// DNSKEY "other" is none. Any other name type is fatal.
uint32_t nametype_flags(const char *nametype, bool keytype);
// Fatal when NSEC3 (-3) is asked with an algorithm that cannot serve it.
void check_nsec3_alg(bool nsec3, unsigned int alg, const char *algname);
// The key's owner from its text (absolute), in fname; an invalid name is
// fatal.
dns_name_t *keyname_fromtext(const char *text, dns_fixedname_t *fname);
// Writes the key's files (type: DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, and
// DST_TYPE_KEY for a KEY key) to directory and prints their base name;
// a failure is fatal.
void write_key_files(dst_key_t *key, int type, const char *directory);

// The options both key makers take, as the command line left them.
struct keymaker {
    const char *algname = nullptr;    // -a
    const char *classname = nullptr;  // -c
    const char *nametype = nullptr;   // -n
    const char *type = nullptr;       // -t
    const char *directory = nullptr;  // -K, checked to open
    const char *engine = nullptr;     // -E
    uint32_t kskflag = 0;             // -f KSK
    uint32_t revflag = 0;             // -f REVOKE
    bool nsec3 = false;               // -3
    bool genonly = false;             // -G
    bool compat = false;              // -C
    keytimes times;                   // -P, -A, -R, -I, -D
};
// Takes one of the options in keymaker (and -v, which sets verbose) into
// km, fatal on a bad argument; false for any other option ch.
bool keymaker_option(keymaker &km, int ch, const char *arg, omu_stdtime_t now);
// Adds the system's random device to *ectx unless a source is set already,
// starts the key layer with the engine (fatal on failure) and sets up
// logging into *logp.
void keymaker_setup(omu_mem_t *mctx, const char *engine, omu_entropy_t **ectx, omu_log_t **logp);
// Without -a, names the default algorithm (NSEC3RSASHA1 with -3, else
// RSASHA1) in km and says so when verbose; *defaulted (when given) tells
// whether it did. False, after saying why on standard error, for "RSA", which must be
// asked for as RSAMD5.
bool keymaker_algorithm(keymaker &km, bool *defaulted);
// The key's protocol: DNSSEC when none was given (-1); fatal when a DNSKEY
// (not keytype) is given any other.
int keymaker_protocol(int protocol, bool keytype);
// Fatal "failed to <what> key <name>/<algorithm>: <result text>".
[[noreturn]] void keymaker_failed(const char *what, dns_name_t *name, dns_secalg_t alg,
                                  omu_result_t result);
// Writes the key's files as write_key_files does, then frees *key, the log
// context, the entropy sources and the key layer, prints the memory
// statistics when verbose > 10, frees label (when set) and destroys
// *mctx. Returns the exit status: 1 when standard output could not be
// written, else 0.
int keymaker_finish(omu_mem_t **mctx, omu_entropy_t **ectx, omu_log_t **logp, dst_key_t **key,
                    int type, const char *directory, char *label);

// Fatal unless the key's private-key format is 1.3 (keystr names the key).
void check_keyversion(dst_key_t *key, char *keystr);
// Brings the key's private-key format to 1.3; an older key gets its
// Created time set to now.
void set_keyversion(dst_key_t *key);

// True when a key of tag id, owner name and algorithm alg would collide
// with a key file in dir: same tag, or a tag that either key takes when
// revoked (tag +/- 128 modulo 2^16). *exact (when given) tells whether the
// tag itself exists.
omu_boolean_t key_collision(omu_uint16_t id, dns_name_t *name, const char *dir, dns_secalg_t alg,
                            omu_mem_t *mctx, omu_boolean_t *exact);

// Rewrites the key files type selects (DST_TYPE_PUBLIC and/or
// DST_TYPE_PRIVATE) in directory (null: the current one) so that a failure
// leaves the old files untouched: both are written, synced, into a fresh
// staging directory beside them and only then renamed over the old ones.
// Results: success, DST_R_WRITEERROR, or those of dst_key_tofile and
// dst_key_buildfilename.
[[nodiscard]] omu_result_t write_keyfiles(const dst_key_t *key, int type, const char *directory);
