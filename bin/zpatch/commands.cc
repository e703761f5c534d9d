// The update client's command reader: one line of the command language
// turned into zone, server, key and class settings or into one record of
// the prerequisite or update section of the UPDATE message being built.
#include <dns/masterdump.h>
#include <dns/message_text.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <omu/base64.h>
#include <omu/buffer.h>
#include <omu/lex.h>
#include <omu/list.h>
#include <omu/net.h>
#include <omu/parseint.h>
#include <omu/result.h>
#include <strings.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "zpatch.h"

namespace zpatch {

// Keeps the client's settings as shared globals and interprets one command line per call of
// evaluate. That function takes the first word and hands the rest to a handler, which cuts further
// words out of the same buffer and either changes a setting or builds a record through parse_name,
// parse_rdata and add_record. Before record lines are read, mctx must be set and reset_system must
// have prepared updatemsg; lookup must be set before a server line. The returned status tells the
// caller whether to read on, send, quit or stop, while the zone section is written separately by
// setzone.
const char *progname = "zpatch";
FILE *errout = stderr;
FILE *outstream = stdout;
omu_mem_t *mctx = nullptr;
omu_log_t *lctx = nullptr;

dns_message_t *updatemsg = nullptr;
dns_message_t *answer = nullptr;
// Null until a zone command succeeds; otherwise it points into fuserzone below, so it must not be
// freed.
dns_name_t *userzone = nullptr;
omu_sockaddr_t *userserver = nullptr;
omu_sockaddr_t *localaddr = nullptr;
// The class command changes only this value. It reaches the message through getzoneclass, and only
// while zoneclass is still CLASS_NONE.
dns_rdataclass_t defaultclass = CLASS_IN;
// CLASS_NONE stands for "not settled yet". The first record with an explicit class, or the first
// call of getzoneclass, settles it.
dns_rdataclass_t zoneclass = CLASS_NONE;
uint32_t default_ttl = 0;
// Kept apart from default_ttl because 0 is a valid TTL: "ttl 0" sets a default of zero, "ttl none"
// removes the default.
bool default_ttl_set = false;
in_port_t dnsport = 53;
uint32_t timeout = 300;
uint32_t udp_timeout = 3;
uint32_t udp_retries = 3;
bool debugging = false, ddebugging = false, memdebugging = false;
bool local_only = false, usevc = false;
bool have_ipv4 = false, have_ipv6 = false;
bool seenerror = false;
const dns_master_style_t *style = &dns_master_style_debug;
dns_tsigkey_t *tsigkey = nullptr;
dst_key_t *sig0key = nullptr;
char *keystr = nullptr;
const char *keyfile = nullptr;
// Resolves a server word and a port into a socket address. It starts out null and evaluate_server
// calls it without a test, so it has to be assigned first.
lookup_t lookup = nullptr;

namespace {
// Storage behind userzone. It lives at file level because the name has to outlast the zone command
// that parsed it.
dns_fixedname_t fuserzone;
// Record data has a 16-bit length, at most 65535 bytes, so a buffer of this size holds the wire
// form of any one record.
constexpr unsigned int MAXWIRE = 65536;
constexpr unsigned int INITTEXT = 2048;
constexpr unsigned int MAXTEXT = 131072;
}  // namespace

// Despite its name this returns to the caller, which has to pass the failure on itself as
// STATUS_FATAL or false. Standard output is flushed first so that earlier output appears before
// the message.
void fatalmsg(const char *format, ...) {
    va_list args;
    fflush(stdout);
    fprintf(errout, "%s: ", progname);
    va_start(args, format);
    vfprintf(errout, format, args);
    va_end(args);
    fprintf(errout, "\n");
}

void debug(const char *format, ...) {
    if (!debugging) return;
    va_list args;
    va_start(args, format);
    vfprintf(errout, format, args);
    va_end(args);
    fprintf(errout, "\n");
}

void ddebug(const char *format, ...) {
    if (!ddebugging) return;
    va_list args;
    va_start(args, format);
    vfprintf(errout, format, args);
    va_end(args);
    fprintf(errout, "\n");
}

// Reading the class also settles it: while zoneclass is CLASS_NONE the current default is copied
// in, and a later class command no longer affects it until zoneclass is set back to CLASS_NONE.
dns_rdataclass_t getzoneclass() {
    if (zoneclass == CLASS_NONE) zoneclass = defaultclass;
    return zoneclass;
}

// Returns whether the given class agrees with the zone's. With zoneclass at CLASS_NONE, IN is
// stored and accepted; a following CH leaves IN in place and returns false. Passing CLASS_NONE
// clears the setting and returns true.
bool setzoneclass(dns_rdataclass_t rdclass) {
    if (zoneclass == CLASS_NONE || rdclass == CLASS_NONE) zoneclass = rdclass;
    return zoneclass == rdclass;
}

// Makes updatemsg ready for a new request, creating it on first use and reusing it afterwards.
// Zone, server, key, class and TTL settings are left alone, so they carry over from one request to
// the next.
bool reset_system() {
    ddebug("reset_system()");
    if (updatemsg != nullptr) {
        dns_message_reset(updatemsg, DNS_MESSAGE_INTENTRENDER);
    } else {
        omu_result_t result = dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &updatemsg);
        if (result != OMU_R_SUCCESS) {
            fatalmsg("dns_message_create: %s", omu_result_totext(result));
            return false;
        }
    }
    // Set after both branches, so that a new message and a reused one alike leave here marked as
    // an UPDATE.
    updatemsg->opcode = dns_opcode_update;
    return true;
}

// Only the update and prerequisite sections count: a message that merely has its zone section
// filled has nothing pending, nor has a message not created yet.
bool pending_records() {
    return updatemsg != nullptr && (!OMU_LIST_EMPTY(updatemsg->sections[DNS_SECTION_UPDATE]) ||
                                    !OMU_LIST_EMPTY(updatemsg->sections[DNS_SECTION_PREREQUISITE]));
}

namespace {

bool isseparator(char c, const char *delims) {
    // The test for the terminator is needed because strchr also finds the '\0' that ends delims;
    // without it the scans would run past the end of the line.
    return c != '\0' && strchr(delims, c) != nullptr;
}

// Takes the next word of the line, ending it in place; "" once it is used up.
char *nsu_strsep(char **stringp, const char *delim) {
    char *string = *stringp;
    // Leading separators are skipped first, so a run of blanks counts as one. From "  add  www"
    // the first call returns "add" and leaves " www"; the second returns "www" and leaves the
    // pointer on the terminator, where further calls yield "".
    if (string == nullptr) return nullptr;
    while (isseparator(*string, delim)) string++;
    char *s = string;
    for (; *s != '\0'; s++) {
        if (isseparator(*s, delim)) {
            *s = '\0';
            *stringp = s + 1;
            return string;
        }
    }
    *stringp = s;
    return string;
}

constexpr const char *SEPS = " \t\r\n";

// Never returns null, so callers test for a missing word with *word == '\0' alone. The result
// points into the command line, or to a literal that must not be written to.
char *nextword(char **cmdlinep) {
    char *word = nsu_strsep(cmdlinep, SEPS);
    return word == nullptr ? const_cast<char *>("") : word;
}

// Converts a word into the name, relative to the root.
omu_result_t name_fromword(const char *word, dns_name_t *name, omu_buffer_t *target) {
    omu_buffer_t source;
    size_t len = strlen(word);
    omu__buffer_init(&source, const_cast<char *>(word), static_cast<unsigned int>(len));
    // Initialising a buffer only sets its capacity; the characters have to be added as used before
    // the parser sees any input.
    omu__buffer_add(&source, static_cast<unsigned int>(len));
    return dns_name_fromtext(name, &source, dns_rootname, 0, target);
}

// Callers use a false result to tell an omitted class from a given one, so a word that is no class
// is not an error here and prints nothing.
bool class_fromword(const char *word, dns_rdataclass_t *rdclass) {
    omu_textregion_t region;
    region.base = const_cast<char *>(word);
    region.length = static_cast<uint32_t>(strlen(word));
    return dns_rdataclass_fromtext(rdclass, &region) == OMU_R_SUCCESS;
}

omu_result_t type_fromword(const char *word, dns_rdatatype_t *type) {
    omu_textregion_t region;
    region.base = const_cast<char *>(word);
    region.length = static_cast<uint32_t>(strlen(word));
    return dns_rdatatype_fromtext(type, &region);
}

// Reads the owner name of a record line into a name of the message.
status_t parse_name(char **cmdlinep, dns_name_t **namep) {
    // The word is checked before anything is taken from the message, so an empty one needs no
    // cleanup.
    char *word = nextword(cmdlinep);
    if (*word == '\0') {
        fprintf(errout, "could not read owner name\n");
        return STATUS_SYNTAX;
    }
    dns_name_t *name = nullptr;
    omu_result_t result = dns_message_gettempname(updatemsg, &name);
    if (result != OMU_R_SUCCESS) {
        fatalmsg("dns_message_gettempname: %s", omu_result_totext(result));
        return STATUS_FATAL;
    }
    omu_buffer_t *buf = nullptr;
    // The name's bytes need storage of their own that lasts as long as the message, since the
    // command line is overwritten or gone by the time the message is rendered.
    result = omu_buffer_allocate(mctx, &buf, DNS_NAME_MAXWIRE);
    if (result != OMU_R_SUCCESS) {
        dns_message_puttempname(updatemsg, &name);
        fatalmsg("omu_buffer_allocate: %s", omu_result_totext(result));
        return STATUS_FATAL;
    }
    dns_name_init(name, nullptr);
    dns_name_setbuffer(name, buf);
    // From here the message owns the buffer, so the failure path below gives back only the name;
    // freeing the buffer there too would release it twice.
    dns_message_takebuffer(updatemsg, &buf);
    result = name_fromword(word, name, nullptr);
    if (result != OMU_R_SUCCESS) {
        dns_message_puttempname(updatemsg, &name);
        fatalmsg("dns_name_fromtext: %s", omu_result_totext(result));
        return STATUS_FATAL;
    }
    *namep = name;
    return STATUS_MORE;
}

// Reads the rest of the line as record data of the class and type; empty
// data (blanks only) leaves the rdata empty.
status_t parse_rdata(char **cmdlinep, dns_rdataclass_t rdataclass, dns_rdatatype_t rdatatype,
                     dns_rdata_t *rdata) {
    char *cmdline = *cmdlinep;
    while (*cmdline != '\0' && isseparator(*cmdline, SEPS)) cmdline++;
    // No data is a valid outcome, marked by DNS_RDATAFLAG_UPDATE. Callers read the flag afterwards
    // to choose the record's class, or to refuse an add without data.
    if (*cmdline == '\0') {
        rdata->flags = DNS_RDATAFLAG_UPDATE;
        return STATUS_MORE;
    }
    size_t len = strlen(cmdline);
    omu_lex_t *lex = nullptr;
    // The remaining length serves as the token size, since no token can be longer than the text it
    // comes from.
    omu_result_t result = omu_lex_create(mctx, len, &lex);
    if (result != OMU_R_SUCCESS) {
        fatalmsg("omu_lex_create: %s", omu_result_totext(result));
        return STATUS_FATAL;
    }
    omu_buffer_t source;
    omu__buffer_init(&source, cmdline, static_cast<unsigned int>(len));
    omu__buffer_add(&source, static_cast<unsigned int>(len));
    result = omu_lex_openbuffer(lex, &source);
    if (result != OMU_R_SUCCESS) {
        omu_lex_destroy(&lex);
        fatalmsg("omu_lex_openbuffer: %s", omu_result_totext(result));
        return STATUS_FATAL;
    }
    omu_buffer_t *buf = nullptr;
    result = omu_buffer_allocate(mctx, &buf, MAXWIRE);
    if (result != OMU_R_SUCCESS) {
        omu_lex_destroy(&lex);
        fatalmsg("omu_buffer_allocate: %s", omu_result_totext(result));
        return STATUS_FATAL;
    }
    // The record parser names the offending token on standard error itself.
    result =
        dns_rdata_fromtext(rdata, rdataclass, rdatatype, lex, dns_rootname, 0, mctx, buf, nullptr);
    // The lexer is finished with on success and failure alike, and the line counts as used up in
    // both cases.
    omu_lex_destroy(&lex);
    *cmdlinep = cmdline + len;
    if (result != OMU_R_SUCCESS) {
        omu_buffer_free(&buf);
        fprintf(errout, "invalid rdata format: %s\n", omu_result_totext(result));
        return STATUS_SYNTAX;
    }
    // Keep only what the record needs: the message owns the copy.
    omu_region_t r;
    omu__buffer_usedregion(buf, &r);
    omu_buffer_t *newbuf = nullptr;
    // Empty wire data can be a valid result, so at least one byte is requested to avoid an
    // allocation of size zero.
    result = omu_buffer_allocate(mctx, &newbuf, r.length == 0 ? 1 : r.length);
    if (result != OMU_R_SUCCESS) {
        omu_buffer_free(&buf);
        fatalmsg("omu_buffer_allocate: %s", omu_result_totext(result));
        return STATUS_FATAL;
    }
    if (r.length > 0) memcpy(newbuf->base, r.base, r.length);
    omu__buffer_add(newbuf, r.length);
    // The parsed rdata still refers to this buffer, so it must be pointed at the copy below before
    // anyone reads it again.
    omu_buffer_free(&buf);
    omu_region_t nr;
    omu__buffer_usedregion(newbuf, &nr);
    // The flags are saved across the reset and put back, because rebuilding the rdata from a
    // region would otherwise lose them.
    unsigned int flags = rdata->flags;
    dns_rdata_reset(rdata);
    dns_rdata_fromregion(rdata, rdataclass, rdatatype, &nr);
    rdata->flags = flags;
    dns_message_takebuffer(updatemsg, &newbuf);
    return STATUS_MORE;
}

// Puts one owner name with one record of the class, type and TTL into
// the section; the message owns everything afterwards.
status_t add_record(dns_name_t *name, dns_rdata_t *rdata, dns_rdataclass_t rdclass,
                    dns_rdatatype_t type, dns_ttl_t ttl, dns_section_t section) {
    // Links are made from the inside out: record into rdatalist, rdatalist into rdataset, rdataset
    // into name, name into section. Each call adds a separate name entry, even when the same owner
    // already appears in that section.
    dns_rdatalist_t *rdatalist = nullptr;
    omu_result_t result = dns_message_gettemprdatalist(updatemsg, &rdatalist);
    if (result != OMU_R_SUCCESS) {
        fatalmsg("dns_message_gettemprdatalist: %s", omu_result_totext(result));
        return STATUS_FATAL;
    }
    dns_rdataset_t *rdataset = nullptr;
    result = dns_message_gettemprdataset(updatemsg, &rdataset);
    if (result != OMU_R_SUCCESS) {
        fatalmsg("dns_message_gettemprdataset: %s", omu_result_totext(result));
        return STATUS_FATAL;
    }
    dns_rdatalist_init(rdatalist);
    rdatalist->type = type;
    rdatalist->rdclass = rdclass;
    // The covered type is the first two bytes of a signature record's data. The length test keeps
    // an empty rdata, as in a delete of all RRSIG records, from being read; other types get 0.
    rdatalist->covers =
        (type == dns_rdatatype_rrsig || type == dns_rdatatype_sig) && rdata->length >= 2
            ? dns_rdata_covers(rdata)
            : 0;
    rdatalist->ttl = ttl;
    // Class and type are written again because callers change the class after parsing: the data of
    // a single-record delete is parsed as IN, say, but sent with class NONE.
    rdata->rdclass = rdclass;
    rdata->type = type;
    OMU_LIST_APPEND(rdatalist->rdata, rdata, link);
    (void)dns_rdatalist_tordataset(rdatalist, rdataset);
    OMU_LIST_INIT(name->list);
    OMU_LIST_APPEND(name->list, rdataset, link);
    dns_message_addname(updatemsg, name, section);
    return STATUS_MORE;
}

// Gives back what a failed record line took from the message.
status_t giveback(dns_name_t **name, dns_rdata_t **rdata, status_t status) {
    // The null tests let one call serve every stage of a handler: before an rdata is taken only
    // the name goes back. The status is passed through so that callers can return the call
    // directly.
    if (*rdata != nullptr) dns_message_puttemprdata(updatemsg, rdata);
    if (*name != nullptr) dns_message_puttempname(updatemsg, name);
    return status;
}

// Builds one of the five prerequisite forms of DNS UPDATE. nxdomain and yxdomain use type ANY with
// class NONE or ANY; nxrrset and yxrrset use the given type with the same two classes; yxrrset
// with data keeps the zone's class and so compares contents.
status_t make_prereq(char *cmdline, bool ispositive, bool isrrset) {
    dns_name_t *name = nullptr;
    dns_rdata_t *rdata = nullptr;
    status_t status = parse_name(&cmdline, &name);
    if (status != STATUS_MORE) return status;

    dns_rdataclass_t rdclass = 0;
    dns_rdatatype_t rdatatype = dns_rdatatype_any;
    if (isrrset) {
        char *word = nextword(&cmdline);
        if (*word == '\0') {
            fprintf(errout, "could not read class or type\n");
            return giveback(&name, &rdata, STATUS_SYNTAX);
        }
        // The class is optional, so the word is tried as a class first. In "www IN A" it is
        // consumed and the next word is the type; in "www A" the same word goes on to the type
        // parser and the class comes from getzoneclass.
        if (class_fromword(word, &rdclass)) {
            if (!setzoneclass(rdclass)) {
                fprintf(errout, "class mismatch: %s\n", word);
                return giveback(&name, &rdata, STATUS_SYNTAX);
            }
            word = nextword(&cmdline);
            if (*word == '\0') {
                fprintf(errout, "could not read type\n");
                return giveback(&name, &rdata, STATUS_SYNTAX);
            }
        } else {
            rdclass = getzoneclass();
        }
        if (type_fromword(word, &rdatatype) != OMU_R_SUCCESS) {
            fprintf(errout, "invalid type: %s\n", word);
            return giveback(&name, &rdata, STATUS_SYNTAX);
        }
    }

    omu_result_t result = dns_message_gettemprdata(updatemsg, &rdata);
    if (result != OMU_R_SUCCESS) {
        fatalmsg("dns_message_gettemprdata: %s", omu_result_totext(result));
        return giveback(&name, &rdata, STATUS_FATAL);
    }
    dns_rdata_init(rdata);
    // Only yxrrset can carry data. The other three forms are marked empty by hand, which leads
    // them into the class choice below.
    if (isrrset && ispositive) {
        status = parse_rdata(&cmdline, rdclass, rdatatype, rdata);
        if (status != STATUS_MORE) return giveback(&name, &rdata, status);
    } else {
        rdata->flags = DNS_RDATAFLAG_UPDATE;
    }

    // Without data the class says which test it is; with data (yxrrset
    // only) the record's own class stays.
    if ((rdata->flags & DNS_RDATAFLAG_UPDATE) != 0) rdclass = ispositive ? CLASS_ANY : CLASS_NONE;
    // Prerequisites have a TTL of 0, as the DNS UPDATE protocol requires.
    return add_record(name, rdata, rdclass, rdatatype, 0, DNS_SECTION_PREREQUISITE);
}

status_t evaluate_prereq(char *cmdline) {
    char *word = nextword(&cmdline);
    if (*word == '\0') {
        fprintf(errout, "could not read operation code\n");
        return STATUS_SYNTAX;
    }
    // The two flags are "must exist" and "concerns an RRset": nxdomain is false, false and yxrrset
    // is true, true.
    if (strcasecmp(word, "nxdomain") == 0) return make_prereq(cmdline, false, false);
    if (strcasecmp(word, "yxdomain") == 0) return make_prereq(cmdline, true, false);
    if (strcasecmp(word, "nxrrset") == 0) return make_prereq(cmdline, false, true);
    if (strcasecmp(word, "yxrrset") == 0) return make_prereq(cmdline, true, true);
    fprintf(errout, "incorrect operation code: %s\n", word);
    return STATUS_SYNTAX;
}

// Reads "name [ttl] [class] type [data]" for both operations. A delete may stop early: after the
// name, TTL or class it removes every RRset of the name, after the type that whole RRset, and with
// data a single record. An add needs type and data, and a TTL unless a default is set.
status_t update_addordelete(char *cmdline, bool isdelete) {
    dns_name_t *name = nullptr;
    dns_rdata_t *rdata = nullptr;
    status_t status = parse_name(&cmdline, &name);
    if (status != STATUS_MORE) return status;

    omu_result_t result = dns_message_gettemprdata(updatemsg, &rdata);
    if (result != OMU_R_SUCCESS) {
        fatalmsg("dns_message_gettemprdata: %s", omu_result_totext(result));
        return giveback(&name, &rdata, STATUS_FATAL);
    }
    dns_rdata_init(rdata);

    dns_rdataclass_t rdclass = 0;
    dns_rdatatype_t rdatatype = 0;
    uint32_t ttl = 0;
    char *word = nextword(&cmdline);
    // Set as soon as a delete runs out of words before its type; the remaining parsing steps are
    // then skipped.
    bool everything = false;
    if (*word == '\0') {
        if (!isdelete) {
            fprintf(errout, "could not read owner ttl\n");
            return giveback(&name, &rdata, STATUS_SYNTAX);
        }
        everything = true;
    }
    if (!everything) {
        uint32_t value = 0;
        result = omu_parse_uint32(&value, word, 10);
        if (result == OMU_R_SUCCESS) {
            if (isdelete) {
                // A delete accepts a TTL so that an add line can be reused, but the value is
                // dropped, without a range check.
                ttl = 0;
            } else if (value > MAXTTL) {
                fprintf(errout, "ttl '%s' is out of range (0 to %u)\n", word, MAXTTL);
                return giveback(&name, &rdata, STATUS_SYNTAX);
            } else {
                ttl = value;
            }
            word = nextword(&cmdline);
        } else if (isdelete) {
            ttl = 0;
        } else if (default_ttl_set) {
            ttl = default_ttl;
        } else {
            fprintf(errout, "ttl '%s': %s\n", word, omu_result_totext(result));
            return giveback(&name, &rdata, STATUS_SYNTAX);
        }
    }
    if (!everything && *word == '\0') {
        if (!isdelete) {
            fprintf(errout, "could not read class or type\n");
            return giveback(&name, &rdata, STATUS_SYNTAX);
        }
        everything = true;
    }
    if (!everything) {
        // ANY is both a class and a type. It is read as a type here, so "delete www ANY" reaches
        // the type parser and does not settle the zone class as ANY.
        if (class_fromword(word, &rdclass) && rdclass != CLASS_ANY) {
            if (!setzoneclass(rdclass)) {
                fprintf(errout, "class mismatch: %s\n", word);
                return giveback(&name, &rdata, STATUS_SYNTAX);
            }
            word = nextword(&cmdline);
            if (*word == '\0') {
                if (!isdelete) {
                    fprintf(errout, "could not read type\n");
                    return giveback(&name, &rdata, STATUS_SYNTAX);
                }
                everything = true;
            } else {
                result = type_fromword(word, &rdatatype);
                if (result != OMU_R_SUCCESS) {
                    fprintf(errout, "'%s' is not a valid type: %s\n", word,
                            omu_result_totext(result));
                    return giveback(&name, &rdata, STATUS_SYNTAX);
                }
            }
        } else {
            rdclass = getzoneclass();
            result = type_fromword(word, &rdatatype);
            if (result != OMU_R_SUCCESS) {
                fprintf(errout, "'%s' is not a valid class or type: %s\n", word,
                        omu_result_totext(result));
                return giveback(&name, &rdata, STATUS_SYNTAX);
            }
        }
    }

    if (everything) {
        // Every RRset of the name.
        rdata->flags = DNS_RDATAFLAG_UPDATE;
        return add_record(name, rdata, CLASS_ANY, dns_rdatatype_any, 0, DNS_SECTION_UPDATE);
    }

    status = parse_rdata(&cmdline, rdclass, rdatatype, rdata);
    if (status != STATUS_MORE) return giveback(&name, &rdata, status);
    if (isdelete) {
        // In an update section, class ANY without data removes a whole RRset and class NONE with
        // data removes the one matching record. The choice comes after parsing because the data
        // has to be read in the zone's own class.
        rdclass = (rdata->flags & DNS_RDATAFLAG_UPDATE) != 0 ? CLASS_ANY : CLASS_NONE;
        ttl = 0;
    } else if ((rdata->flags & DNS_RDATAFLAG_UPDATE) != 0) {
        // Empty data has a meaning only for a delete; an added record must have some text after
        // its type.
        fprintf(errout, "could not read rdata\n");
        return giveback(&name, &rdata, STATUS_SYNTAX);
    }
    return add_record(name, rdata, rdclass, rdatatype, ttl, DNS_SECTION_UPDATE);
}

status_t evaluate_update(char *cmdline) {
    char *word = nextword(&cmdline);
    if (*word == '\0') {
        fprintf(errout, "could not read operation code\n");
        return STATUS_SYNTAX;
    }
    if (strcasecmp(word, "delete") == 0) return update_addordelete(cmdline, true);
    if (strcasecmp(word, "add") == 0) return update_addordelete(cmdline, false);
    fprintf(errout, "incorrect operation code: %s\n", word);
    return STATUS_SYNTAX;
}

// The optional port word of "server" and "local".
status_t parse_port(char *word, in_port_t fallback, in_port_t *port) {
    // Handled before strtol, which would turn an empty word into 0 with nothing left over and so
    // look like a number.
    if (*word == '\0') {
        *port = fallback;
        return STATUS_MORE;
    }
    char *endp = nullptr;
    // strtol sets errno on overflow but never clears it, so an old value could make a good port
    // fail.
    errno = 0;
    long value = strtol(word, &endp, 10);
    // Trailing characters are refused: "53x" stops at the x, and "abc" stops at its first letter.
    if (*endp != '\0') {
        fprintf(errout, "port '%s' is not numeric\n", word);
        return STATUS_SYNTAX;
    }
    // Port 0 can only come from the fallback, which "local" uses; typed as a word it is rejected.
    if (value < 1 || value > 65535 || errno != 0) {
        fprintf(errout, "port '%s' is out of range (1 to 65535)\n", word);
        return STATUS_SYNTAX;
    }
    *port = static_cast<in_port_t>(value);
    return STATUS_MORE;
}

status_t evaluate_server(char *cmdline) {
    // In this mode the server is fixed, so the command is refused before any setting is touched.
    if (local_only) {
        fprintf(errout, "cannot reset server in localhost-only mode\n");
        return STATUS_SYNTAX;
    }
    char *server = nextword(&cmdline);
    if (*server == '\0') {
        fprintf(errout, "could not read server name\n");
        return STATUS_SYNTAX;
    }
    in_port_t port = 0;
    // The port is checked before userserver is touched, so a malformed one leaves an earlier
    // server setting as it was.
    status_t status = parse_port(nextword(&cmdline), dnsport, &port);
    if (status != STATUS_MORE) return status;
    if (userserver == nullptr) {
        userserver = static_cast<omu_sockaddr_t *>(omu_mem_get(mctx, sizeof(omu_sockaddr_t)));
        if (userserver == nullptr) {
            fatalmsg("out of memory");
            return STATUS_FATAL;
        }
    }
    omu_result_t result = lookup(server, port, userserver);
    if (result != OMU_R_SUCCESS) {
        fatalmsg("couldn't get address for '%s': %s", server, omu_result_totext(result));
        return STATUS_FATAL;
    }
    return STATUS_MORE;
}

status_t evaluate_local(char *cmdline) {
    char *local = nextword(&cmdline);
    if (*local == '\0') {
        fprintf(errout, "could not read server name\n");
        return STATUS_SYNTAX;
    }
    in_port_t port = 0;
    status_t status = parse_port(nextword(&cmdline), 0, &port);
    if (status != STATUS_MORE) return status;
    if (localaddr == nullptr) {
        localaddr = static_cast<omu_sockaddr_t *>(omu_mem_get(mctx, sizeof(omu_sockaddr_t)));
        if (localaddr == nullptr) {
            fatalmsg("out of memory");
            return STATUS_FATAL;
        }
    }
    struct in_addr in4;
    struct in6_addr in6;
    // Unlike a server, a local address must be numeric. Each family is tried only if it is
    // enabled, so a well-formed IPv6 address is reported as invalid when have_ipv6 is false.
    if (have_ipv6 && omu_net_pton(AF_INET6, local, &in6) == 1) {
        omu_sockaddr_fromin6(localaddr, &in6, port);
    } else if (have_ipv4 && omu_net_pton(AF_INET, local, &in4) == 1) {
        omu_sockaddr_fromin(localaddr, &in4, port);
    } else {
        fprintf(errout, "invalid address %s", local);
        return STATUS_SYNTAX;
    }
    return STATUS_MORE;
}

status_t evaluate_key(char *cmdline) {
    char *namestr = nextword(&cmdline);
    if (*namestr == '\0') {
        fprintf(errout, "could not read key name\n");
        return STATUS_SYNTAX;
    }
    // Without an "hmac:" prefix the key uses HMAC-MD5 and digestbits stays 0.
    dns_name_t *hmacname = dns_tsig_hmacmd5_name;
    int digestbits = 0;
    char *colon = strchr(namestr, ':');
    if (colon != nullptr) {
        // The length limits parse_hmac to the part before the colon: "hmac-sha256:k1" passes 11
        // characters, and the key name becomes "k1".
        digestbits = parse_hmac(&hmacname, namestr, static_cast<size_t>(colon - namestr));
        if (digestbits < 0) return STATUS_FATAL;
        namestr = colon + 1;
    }
    dns_fixedname_t fkeyname;
    dns_fixedname_init(&fkeyname);
    dns_name_t *keyname = dns_fixedname_name(&fkeyname);
    if (*namestr == '\0' || name_fromword(namestr, keyname, nullptr) != OMU_R_SUCCESS) {
        fprintf(errout, "could not parse key name\n");
        return STATUS_SYNTAX;
    }
    // Split only at line ends, not at blanks, so a secret written in several groups is taken
    // whole.
    char *secretstr = nsu_strsep(&cmdline, "\r\n");
    if (secretstr == nullptr || *secretstr == '\0') {
        fprintf(errout, "could not read key secret\n");
        return STATUS_SYNTAX;
    }
    // Four base64 characters carry three bytes, so this is an upper bound: 24 characters give room
    // for 18 bytes, of which padding leaves one or two unused.
    size_t secretlen = strlen(secretstr) * 3 / 4;
    unsigned char *secret =
        static_cast<unsigned char *>(omu_mem_get(mctx, secretlen == 0 ? 1 : secretlen));
    if (secret == nullptr) {
        fatalmsg("out of memory");
        return STATUS_FATAL;
    }
    omu_buffer_t secretbuf;
    omu__buffer_init(&secretbuf, secret, static_cast<unsigned int>(secretlen));
    omu_result_t result = omu_base64_decodestring(secretstr, &secretbuf);
    if (result != OMU_R_SUCCESS) {
        // The secret itself is never shown: only the key's name.
        fprintf(errout, "could not create key from %s: %s\n", namestr, omu_result_totext(result));
        // The decoder may have written part of the secret before it failed, so the buffer is wiped
        // here too. An earlier key stays in force, as it is released only further down.
        explicit_bzero(secret, secretlen);
        omu_mem_put(mctx, secret, secretlen == 0 ? 1 : secretlen);
        return STATUS_MORE;
    }
    // secretlen now holds the decoded size; the allocated size remains in secretbuf.length, which
    // the wipe and the release below need.
    secretlen = secretbuf.used;
    // The old key is detached before the create call reuses the same pointer for its result.
    if (tsigkey != nullptr) dns_tsigkey_detach(&tsigkey);
    result = dns_tsigkey_create(keyname, hmacname, secret, static_cast<int>(secretlen), OMU_FALSE,
                                nullptr, 0, 0, mctx, nullptr, &tsigkey);
    // The whole capacity is wiped, not just the decoded part, and the memory goes back with
    // exactly the size it was requested with.
    explicit_bzero(secret, secretbuf.length);
    omu_mem_put(mctx, secret, secretbuf.length == 0 ? 1 : secretbuf.length);
    if (result != OMU_R_SUCCESS) {
        fprintf(errout, "could not create key from %s: %s\n", namestr, omu_result_totext(result));
        return STATUS_MORE;
    }
    dst_key_setbits(tsigkey->key, static_cast<uint16_t>(digestbits));
    return STATUS_MORE;
}

status_t evaluate_zone(char *cmdline) {
    char *word = nextword(&cmdline);
    if (*word == '\0') {
        fprintf(errout, "could not read zone name\n");
        return STATUS_SYNTAX;
    }
    // Reinitialising the storage destroys the previous zone name, so after a parse error userzone
    // is set to null rather than left on a half-built name.
    dns_fixedname_init(&fuserzone);
    userzone = dns_fixedname_name(&fuserzone);
    if (name_fromword(word, userzone, nullptr) != OMU_R_SUCCESS) {
        userzone = nullptr;
        fprintf(errout, "could not parse zone name\n");
        return STATUS_SYNTAX;
    }
    return STATUS_MORE;
}

status_t evaluate_class(char *cmdline) {
    char *word = nextword(&cmdline);
    if (*word == '\0') {
        fprintf(errout, "could not read class name\n");
        return STATUS_SYNTAX;
    }
    dns_rdataclass_t rdclass = 0;
    omu_textregion_t region;
    region.base = word;
    region.length = static_cast<uint32_t>(strlen(word));
    omu_result_t result = dns_rdataclass_fromtext(&rdclass, &region);
    if (result != OMU_R_SUCCESS) {
        fprintf(errout, "could not parse class name: %s\n", word);
        return STATUS_SYNTAX;
    }
    // NONE and ANY have special meanings in update records, and CLASS_NONE also marks an unset
    // zoneclass, so none of these can be a zone's class.
    if (rdclass == 0 || rdclass == CLASS_NONE || rdclass == CLASS_ANY) {
        fprintf(errout, "bad default class: %s\n", word);
        return STATUS_SYNTAX;
    }
    defaultclass = rdclass;
    return STATUS_MORE;
}

status_t evaluate_ttl(char *cmdline) {
    char *word = nextword(&cmdline);
    if (*word == '\0') {
        fprintf(errout, "could not ttl\n");
        return STATUS_SYNTAX;
    }
    if (strcasecmp(word, "none") == 0) {
        default_ttl = 0;
        default_ttl_set = false;
        return STATUS_MORE;
    }
    uint32_t ttl = 0;
    if (omu_parse_uint32(&ttl, word, 10) != OMU_R_SUCCESS) return STATUS_SYNTAX;
    if (ttl > MAXTTL) {
        fprintf(errout, "ttl '%s' is out of range (0 to %u)\n", word, MAXTTL);
        return STATUS_SYNTAX;
    }
    // Affects only add lines read later; records already in the message keep the TTL they were
    // built with.
    default_ttl = ttl;
    default_ttl_set = true;
    return STATUS_MORE;
}

void show_help() {
    fputs(
        "local address [port]      (set local resolver)\n"
        "server address [port]     (set master server for zone)\n"
        "send                      (send the update request)\n"
        "show                      (show the update request)\n"
        "answer                    (show the answer to the last request)\n"
        "quit                      (quit, any pending update is not sent\n"
        "help                      (display this message_\n"
        "key [hmac:]keyname secret (use TSIG to sign the request)\n"
        "gsstsig                   (use GSS_TSIG to sign the request)\n"
        "oldgsstsig                (use Microsoft's GSS_TSIG to sign the request)\n"
        "zone name                 (set the zone to be updated)\n"
        "class CLASS               (set the zone's DNS class, e.g. IN (default), CH)\n"
        "prereq nxdomain name      (does this name not exist)\n"
        "prereq yxdomain name      (does this name exist)\n"
        "prereq nxrrset ....       (does this RRset not exist)\n"
        "prereq yxrrset ....       (does this RRset exist)\n"
        "update add ....           (add the given record to the zone)\n"
        "update delete ....        (remove the given record(s) from the zone)\n",
        outstream);
}

}  // namespace

// Replaces the zone section's single entry, so it can be called again on the same message, for
// example by repeated show commands. A null zonename just clears the section. It needs an existing
// updatemsg.
bool setzone(dns_name_t *zonename) {
    // Drop what is there, its rdatasets with it.
    dns_name_t *name = OMU_LIST_HEAD(updatemsg->sections[DNS_SECTION_ZONE]);
    if (name != nullptr) {
        dns_message_removename(updatemsg, name, DNS_SECTION_ZONE);
        for (dns_rdataset_t *rds = OMU_LIST_HEAD(name->list); rds != nullptr;
             rds = OMU_LIST_HEAD(name->list)) {
            // Each rdataset is unlinked and detached from its data before it goes back to the
            // message; the loop then reads the list head afresh, because rds is no longer valid.
            OMU_LIST_UNLINK(name->list, rds, link);
            if (dns_rdataset_isassociated(rds)) dns_rdataset_disassociate(rds);
            dns_message_puttemprdataset(updatemsg, &rds);
        }
        dns_message_puttempname(updatemsg, &name);
    }
    if (zonename == nullptr) return true;
    dns_name_t *zname = nullptr;
    omu_result_t result = dns_message_gettempname(updatemsg, &zname);
    if (result != OMU_R_SUCCESS) {
        fatalmsg("dns_message_gettempname: %s", omu_result_totext(result));
        return false;
    }
    dns_rdataset_t *rds = nullptr;
    result = dns_message_gettemprdataset(updatemsg, &rds);
    if (result != OMU_R_SUCCESS) {
        dns_message_puttempname(updatemsg, &zname);
        fatalmsg("dns_message_gettemprdataset: %s", omu_result_totext(result));
        return false;
    }
    // An UPDATE names its zone as a question of type SOA. Calling getzoneclass here settles the
    // class, so a class command after "show" does not alter this request.
    dns_rdataset_makequestion(rds, getzoneclass(), dns_rdatatype_soa);
    result = dns_name_dup(zonename, mctx, zname);
    if (result != OMU_R_SUCCESS) {
        dns_message_puttemprdataset(updatemsg, &rds);
        dns_message_puttempname(updatemsg, &zname);
        fatalmsg("dns_name_dup: %s", omu_result_totext(result));
        return false;
    }
    OMU_LIST_INIT(zname->list);
    OMU_LIST_APPEND(zname->list, rds, link);
    dns_message_addname(updatemsg, zname, DNS_SECTION_ZONE);
    return true;
}

// Renders into a buffer that starts at 2048 bytes and doubles while the text does not fit, up to
// and including 131072; a message needing more is fatal. Any other conversion error is only
// reported, and reading goes on.
status_t show_message(FILE *stream, dns_message_t *msg, const char *description) {
    ddebug("show_message()");
    unsigned int bufsz = INITTEXT;
    for (;;) {
        omu_buffer_t *buf = nullptr;
        omu_result_t result = omu_buffer_allocate(mctx, &buf, bufsz);
        if (result != OMU_R_SUCCESS) {
            fatalmsg("could not allocate large enough buffer to display message");
            return STATUS_FATAL;
        }
        result = dns_message_totext(msg, style, 0, buf);
        // The partial text is thrown away and the next round starts over with an empty buffer.
        if (result == OMU_R_NOSPACE) {
            omu_buffer_free(&buf);
            bufsz *= 2;
            if (bufsz > MAXTEXT) {
                fatalmsg("could not allocate large enough buffer to display message");
                return STATUS_FATAL;
            }
            continue;
        }
        if (result != OMU_R_SUCCESS) {
            fprintf(errout, "could not convert message to text format.\n");
        } else {
            // The buffer has no terminator, so its used length bounds the output.
            fprintf(stream, "%s\n%.*s", description, static_cast<int>(buf->used),
                    static_cast<char *>(buf->base));
        }
        omu_buffer_free(&buf);
        return STATUS_MORE;
    }
}

// Entry point for one line, which must be writable because words are cut in place. Command words
// match in any case. STATUS_MORE asks for the next line, STATUS_SEND for sending, and
// STATUS_SYNTAX reports a malformed line.
status_t evaluate(char *cmdline) {
    char *word = nextword(&cmdline);
    // A blank line has the same effect as "send".
    if (*word == '\0') return STATUS_SEND;
    // A comment is recognised by the first character of the first word, so blanks may come before
    // the semicolon.
    if (word[0] == ';') return STATUS_MORE;
    if (strcasecmp(word, "update") == 0) return evaluate_update(cmdline);
    if (strcasecmp(word, "prereq") == 0) return evaluate_prereq(cmdline);
    if (strcasecmp(word, "server") == 0) return evaluate_server(cmdline);
    if (strcasecmp(word, "local") == 0) return evaluate_local(cmdline);
    if (strcasecmp(word, "zone") == 0) return evaluate_zone(cmdline);
    if (strcasecmp(word, "class") == 0) return evaluate_class(cmdline);
    if (strcasecmp(word, "send") == 0) return STATUS_SEND;
    if (strcasecmp(word, "debug") == 0) {
        // The first "debug" turns on debug messages, a second one the more detailed ddebug
        // messages as well.
        if (debugging) ddebugging = true;
        debugging = true;
        return STATUS_MORE;
    }
    if (strcasecmp(word, "ttl") == 0) return evaluate_ttl(cmdline);
    if (strcasecmp(word, "show") == 0) {
        // The zone section is otherwise not filled while commands are read, so it is written here
        // to make the display include it. Without a zone command the message is shown as it
        // stands.
        if (userzone != nullptr && !setzone(userzone)) return STATUS_FATAL;
        return show_message(outstream, updatemsg, "Outgoing update query:");
    }
    if (strcasecmp(word, "answer") == 0) {
        // Before an answer has been stored, the command prints nothing and is not an error.
        if (answer != nullptr) return show_message(outstream, answer, "Answer:");
        return STATUS_MORE;
    }
    if (strcasecmp(word, "key") == 0) return evaluate_key(cmdline);
    if (strcasecmp(word, "gsstsig") == 0 || strcasecmp(word, "oldgsstsig") == 0) {
        fprintf(errout, "gsstsig not supported\n");
        return STATUS_MORE;
    }
    if (strcasecmp(word, "help") == 0) {
        show_help();
        return STATUS_MORE;
    }
    if (strcasecmp(word, "quit") == 0) return STATUS_QUIT;
    fprintf(errout, "incorrect section name: %s\n", word);
    return STATUS_SYNTAX;
}

}  // namespace zpatch
