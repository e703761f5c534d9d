// host: the simple lookup tool. One name or address, one-line English
// answers, the AAAA and MX follow-ups of a plain name, verbose messages
// with -v, zone listings with -l and SOA comparison with -C.
#include <dns/masterdump.h>
#include <dns/message.h>
#include <dns/rdata.h>
#include <dns/rdata/generic/cname_5.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <omu/app.h>
#include <omu/commandline.h>
#include <omu/net.h>
#include <omu/util.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quarryhost.h"

// Command-line switches are turned into one lookup on a shared list, the engine is run over it,
// and replies come back through received, trying and printmessage, which print them. The static
// flags here carry the choices from parse_args to those printing functions, so they must be
// settled before quarry_run starts. printmessage can also append further lookups to the same list
// while handling a reply, so one typed name may lead to several queries. It records success or
// failure in seen_error, which main turns into the exit status.
static bool short_form = true, listed_server = false, printed_server = false;
// Stays true only while neither the options nor the form of the argument has picked a particular
// kind of query: -t, -c, -a, -C and an address argument all clear it. While it is true,
// printmessage queues follow-ups to an A reply and leaves out the "has no ... record" line.
static bool default_lookups = true;
// With list_addresses, this chooses which records of a zone transfer are printed. The type counts
// only once list_addresses is false, which -t and -a bring about; until then a fixed set of
// address, NS and PTR records is shown.
static dns_rdatatype_t list_type = dns_rdatatype_a;
static bool list_addresses = true;
// Starts at -1 for "no reply printed yet", becomes 1 on a failure and 0 on success. main returns 0
// only for the value 0, so a run in which no message was ever printed also ends with status 1.
static int seen_error = -1;

struct rtype_phrase {
    unsigned int type;
    const char *text;
};
// Phrases placed between the owner name and the record data in short output. The entry with a null
// text ends the search loop, so it must stay last; types not listed get a phrase built in
// printsection.
static const rtype_phrase rtypes[] = {{1, "has address"},
                                      {2, "name server"},
                                      {5, "is an alias for"},
                                      {11, "has well known services"},
                                      {12, "domain name pointer"},
                                      {13, "host information"},
                                      {15, "mail is handled by"},
                                      {16, "descriptive text"},
                                      {19, "x25 address"},
                                      {20, "ISDN address"},
                                      {24, "has signature"},
                                      {25, "has key"},
                                      {28, "has IPv6 address"},
                                      {29, "location"},
                                      {0, nullptr}};

[[noreturn]] static void show_usage(void) {
    fputs(
        "Usage: host [-aCdlriTwv] [-c class] [-N ndots] [-t type] [-W time]\n"
        "            [-R number] [-m flag] hostname [server]\n"
        "       -a is equivalent to -v -t ANY\n"
        "       -c specifies query class for non-IN data\n"
        "       -C compares SOA records on authoritative nameservers\n"
        "       -d is equivalent to -v\n"
        "       -l lists all hosts in a domain, using AXFR\n"
        "       -i IP6.INT reverse lookups\n"
        "       -N changes the number of dots allowed before root lookup is done\n"
        "       -r disables recursive processing\n"
        "       -R specifies number of retries for UDP packets\n"
        "       -s a SERVFAIL response should stop query\n"
        "       -t specifies the query type\n"
        "       -T enables TCP/IP mode\n"
        "       -v enables verbose output\n"
        "       -w specifies to wait forever for a reply\n"
        "       -W specifies how long to wait for a reply\n"
        "       -4 use IPv4 query transport only\n"
        "       -6 use IPv6 query transport only\n"
        "       -m set memory debugging flag (trace|record|usage)\n",
        stderr);
    exit(1);
}

// Silent in short form, as is trying, so that plain answers are not mixed with progress lines.
void received(int bytes, const omu_sockaddr_t *from, quarry_query_t *query) {
    if (short_form) return;
    char fromtext[64];
    omu_sockaddr_format(from, fromtext, sizeof(fromtext));
    printf("Received %u bytes from %s in %ld ms\n", static_cast<unsigned int>(bytes), fromtext,
           quarry_elapsed_ms(query));
}

void trying(char *frm, quarry_lookup_t *lookup) {
    (void)lookup;
    if (!short_form) printf("Trying \"%s\"\n", frm);
}

// The record data as text in a buffer that doubles until it fits; records
// without a text form of their own print in the generic form.
static void rdata_text(dns_rdata_t *rdata, char **out, unsigned int *outlen, omu_buffer_t **bufp) {
    // The size doubles on each OMU_R_NOSPACE, so 3000 bytes of text take three passes: 1024, 2048,
    // then 4096. The buffer that was too small is freed before the next one is allocated.
    unsigned int size = 1024;
    for (;;) {
        omu_buffer_t *b = nullptr;
        check_result(omu_buffer_allocate(mctx, &b, size), "omu_buffer_allocate");
        if (quarry_rdata_text(rdata, b) == OMU_R_NOSPACE) {
            omu_buffer_free(&b);
            size *= 2;
            continue;
        }
        *out = static_cast<char *>(b->base);
        *outlen = b->used;
        *bufp = b;
        // On return *out points into the buffer handed back through bufp, so the caller owns that
        // buffer and must free it only after it has finished with the text.
        return;
    }
}

static void say_message(dns_name_t *name, const char *msg, dns_rdata_t *rdata,
                        quarry_query_t *query) {
    char namestr[1024];
    dns_name_format(name, namestr, sizeof(namestr));
    char *text;
    unsigned int len;
    omu_buffer_t *b = nullptr;
    rdata_text(rdata, &text, &len, &b);
    // The server can be named in two places: as a heading before the record, with the record
    // indented under it (set by -C), or as a suffix on the same line when identify is set.
    if (query->lookup->identify_previous_line) {
        char addr[64];
        omu_sockaddr_format(&query->sockaddr, addr, sizeof(addr));
        printf("Nameserver %s:\n\t", addr);
    }
    // The record text is printed with an explicit length because it is the used part of a buffer
    // and not a terminated string.
    printf("%s %s %.*s", namestr, msg, static_cast<int>(len), text);
    if (query->lookup->identify) {
        char addr[64];
        omu_sockaddr_format(&query->sockaddr, addr, sizeof(addr));
        printf(" on server %s", addr);
    }
    printf("\n");
    // Freed last, since text points into this buffer.
    omu_buffer_free(&b);
}

// The text of one name's record sets in verbose form, in a buffer that
// grows until it fits (a name whose records pass any fixed size still
// prints whole).
static omu_result_t printsection(dns_message_t *msg, dns_section_t sectionid,
                                 const char *section_name, bool headers, quarry_query_t *query) {
    if (headers) printf(";; %s SECTION:\n", section_name);
    omu_result_t result = dns_message_firstname(msg, sectionid);
    // A section without names is not an error: it prints at most its heading and reports success.
    if (result == OMU_R_NOMORE) return OMU_R_SUCCESS;
    if (result != OMU_R_SUCCESS) return result;
    bool question = sectionid == DNS_SECTION_QUESTION;
    for (;;) {
        dns_name_t *name = nullptr;
        dns_message_currentname(msg, sectionid, &name);
        // Each name starts again at 4096 bytes. On OMU_R_NOSPACE the whole name is rendered afresh
        // into a buffer of twice the size, and nothing is written to stdout until it fits, so a
        // retry leaves no partial verbose output behind.
        unsigned int size = 4096;
        omu_buffer_t *target = nullptr;
        bool first = true;
        for (;;) {
            check_result(omu_buffer_allocate(mctx, &target, size), "omu_buffer_allocate");
            result = OMU_R_SUCCESS;
            for (dns_rdataset_t *rds = OMU_LIST_HEAD(name->list); rds != nullptr;
                 rds = OMU_LIST_NEXT(rds, link)) {
                // Filter for zone transfers only; other queries print every set. Plain -l keeps A,
                // AAAA, NS and PTR sets and skips, say, MX and TXT. With -l -t mx, list_addresses
                // is false and list_type is MX, so only MX sets pass; a list_type of ANY lets all
                // of them through.
                if (query->lookup->rdtype == dns_rdatatype_axfr &&
                    !((!list_addresses &&
                       (list_type == dns_rdatatype_any || rds->type == list_type)) ||
                      (list_addresses &&
                       (rds->type == dns_rdatatype_a || rds->type == dns_rdatatype_aaaa ||
                        rds->type == dns_rdatatype_ns || rds->type == dns_rdatatype_ptr))))
                    continue;
                // Verbose text is collected in target and printed once the name is complete, while
                // short form writes each record straight to stdout through say_message.
                if (!short_form) {
                    result = dns_rdataset_totext(rds, name, false, question, target);
                    if (result != OMU_R_SUCCESS) break;
                } else if (first) {
                    for (omu_result_t r = dns_rdataset_first(rds); r == OMU_R_SUCCESS;
                         r = dns_rdataset_next(rds)) {
                        dns_rdata_t rdata = DNS_RDATA_INIT;
                        dns_rdataset_current(rds, &rdata);
                        const char *phrase = nullptr;
                        for (const rtype_phrase *t = rtypes; t->text != nullptr; t++)
                            if (t->type == rdata.type) phrase = t->text;
                        // typebuf holds at most ten characters, so the phrase is at most 4 + 10 +
                        // 7 = 21 characters and fits phrasebuf with its terminator.
                        char typebuf[11], phrasebuf[31];
                        if (phrase == nullptr) {
                            dns_rdatatype_format(rdata.type, typebuf, sizeof(typebuf));
                            snprintf(phrasebuf, sizeof(phrasebuf), "has %s record", typebuf);
                            phrase = phrasebuf;
                        }
                        say_message(name, phrase, &rdata, query);
                    }
                }
            }
            if (result == OMU_R_NOSPACE) {
                omu_buffer_free(&target);
                size *= 2;
                first = false;
                continue;
            }
            break;
        }
        if (result != OMU_R_SUCCESS) {
            omu_buffer_free(&target);
            return result;
        }
        // Question entries get a leading semicolon, which makes them comments in master file
        // syntax, unlike the records of the other sections.
        if (!short_form)
            printf(question ? ";%.*s" : "%.*s", static_cast<int>(target->used),
                   static_cast<char *>(target->base));
        omu_buffer_free(&target);
        result = dns_message_nextname(msg, sectionid);
        if (result == OMU_R_NOMORE) break;
        if (result != OMU_R_SUCCESS) return result;
    }
    return OMU_R_SUCCESS;
}

// Prints a single record set that is not reached by walking a section, here the TSIG. It uses the
// same doubling buffer as printsection, frees it on every path, and passes any result other than
// OMU_R_NOSPACE back to the caller.
static omu_result_t printrdata(dns_rdataset_t *rdataset, dns_name_t *owner, const char *set_name,
                               bool headers) {
    if (headers) printf(";; %s SECTION:\n", set_name);
    unsigned int size = 4096;
    for (;;) {
        omu_buffer_t *target = nullptr;
        check_result(omu_buffer_allocate(mctx, &target, size), "omu_buffer_allocate");
        omu_result_t result = dns_rdataset_totext(rdataset, owner, false, false, target);
        if (result == OMU_R_NOSPACE) {
            omu_buffer_free(&target);
            size *= 2;
            continue;
        }
        if (result == OMU_R_SUCCESS)
            printf("%.*s", static_cast<int>(target->used), static_cast<char *>(target->base));
        omu_buffer_free(&target);
        return result;
    }
}

// Follows aliases inside the answer section and overwrites qname with the last target found. For
// www CNAME web and web CNAME srv, www becomes web and then srv; the next search finds no CNAME
// and returns, leaving srv. Without any CNAME, qname is unchanged.
static void chase_cnamechain(dns_message_t *msg, dns_name_t *qname) {
    // The answer count bounds the number of steps, so a message whose aliases point at each other
    // cannot keep the loop running.
    unsigned int i = msg->counts[DNS_SECTION_ANSWER];
    while (i-- > 0) {
        dns_rdataset_t *rdataset = nullptr;
        if (dns_message_findname(msg, DNS_SECTION_ANSWER, qname, dns_rdatatype_cname, 0, nullptr,
                                 &rdataset) != OMU_R_SUCCESS)
            return;
        check_result(dns_rdataset_first(rdataset), "dns_rdataset_first");
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(rdataset, &rdata);
        dns_rdata_cname_t cname;
        check_result(dns_rdata_tostruct(&rdata, &cname, nullptr), "dns_rdata_tostruct");
        // The target is copied into the caller's name before the struct it came from is released.
        check_result(dns_name_copy(&cname.cname, qname, nullptr), "dns_name_copy");
        dns_rdata_freestruct(&cname);
    }
}

// Handles one reply: server banner, error line, follow-up lookups, then header and sections. Short
// form prints only the answer section. A failure while printing a section returns at once.
omu_result_t printmessage(quarry_query_t *query, dns_message_t *msg, bool headers) {
    (void)headers;  // the engine always asks for headers
    bool did_flag = false;
    // An earlier failure is remembered, and the state is then set to 1 in advance so that every
    // early return below counts as an error without further code.
    bool was_error = seen_error == 1;
    seen_error = 1;
    // The banner appears once per run, ahead of the first reply, and only if a server was given on
    // the command line.
    if (listed_server && !printed_server) {
        char sockstr[64];
        omu_sockaddr_format(&query->sockaddr, sockstr, sizeof(sockstr));
        printf("Using domain server:\n");
        printf("Name: %s\n", query->userarg);
        printf("Address: %s\n", sockstr);
        printf("Aliases: \n\n");
        printed_server = true;
    }
    if (msg->rcode != 0) {
        char namebuf[1024];
        dns_name_format(query->lookup->name, namebuf, sizeof(namebuf));
        // For NXDOMAIN the name is shown as it stands in the lookup's textname, and for other
        // codes, such as SERVFAIL, as the name actually queried. The return that follows skips the
        // follow-up lookups and leaves seen_error at 1.
        printf("Host %s not found: %u(%s)\n",
               msg->rcode != dns_rcode_nxdomain ? namebuf : query->lookup->textname, msg->rcode,
               quarry_rcode_totext(msg->rcode));
        return OMU_R_SUCCESS;
    }
    // Only the A lookup queues follow-ups. The AAAA and MX clones come through here too, but their
    // type fails this test, so the chain ends after one round.
    if (default_lookups && query->lookup->rdtype == dns_rdatatype_a) {
        dns_fixedname_t fixed;
        dns_name_t *name = dns_fixedname_initname(&fixed);
        check_result(dns_name_copy(query->lookup->name, name, nullptr), "dns_name_copy");
        // The follow-ups ask about the end of the alias chain, so their answers do not print the
        // same alias lines again.
        chase_cnamechain(msg, name);
        char namestr[1024];
        dns_name_format(name, namestr, sizeof(namestr));
        for (dns_rdatatype_t t : {dns_rdatatype_aaaa, dns_rdatatype_mx}) {
            quarry_lookup_t *lookup = clone_lookup(query->lookup, false);
            snprintf(lookup->textname, sizeof(lookup->textname), "%s", namestr);
            lookup->rdtype = t;
            lookup->rdtypeset = true;
            // The name now comes from the query that was answered, so no search origin is carried
            // over to the clone.
            lookup->origin = nullptr;
            lookup->retries = static_cast<uint32_t>(tries);
            OMU_LIST_APPEND(lookup_list, lookup, link);
        }
    }
    if (!short_form) {
        // The opcode is a four-bit field, and the mask keeps the table index within 0 to 15.
        printf(";; ->>HEADER<<- opcode: %s, status: %s, id: %u\n",
               quarry_opcodetext[msg->opcode & 0xf], quarry_rcode_totext(msg->rcode), msg->id);
        printf(";; flags: ");
        static const struct {
            unsigned int bit;
            const char *text;
        } bits[] = {{DNS_MESSAGEFLAG_QR, "qr"}, {DNS_MESSAGEFLAG_AA, "aa"},
                    {DNS_MESSAGEFLAG_TC, "tc"}, {DNS_MESSAGEFLAG_RD, "rd"},
                    {DNS_MESSAGEFLAG_RA, "ra"}, {DNS_MESSAGEFLAG_AD, "ad"},
                    {DNS_MESSAGEFLAG_CD, "cd"}};
        for (auto &b : bits) {
            if ((msg->flags & b.bit) != 0) {
                // did_flag puts a space before every flag but the first, giving for example "qr rd
                // ra".
                printf(did_flag ? " %s" : "%s", b.text);
                did_flag = true;
            }
        }
        printf("; QUERY: %u, ANSWER: %u, AUTHORITY: %u, ADDITIONAL: %u\n",
               msg->counts[DNS_SECTION_QUESTION], msg->counts[DNS_SECTION_ANSWER],
               msg->counts[DNS_SECTION_AUTHORITY], msg->counts[DNS_SECTION_ADDITIONAL]);
        dns_rdataset_t *opt = dns_message_getopt(msg);
        // An OPT record reuses ordinary fields: bits 16 to 23 of the TTL hold the EDNS version and
        // the class holds the UDP payload size. A TTL of 0x00008000 with class 4096 prints version
        // 0 and udp=4096.
        if (opt != nullptr)
            printf(";; EDNS: version: %u, udp=%u\n",
                   static_cast<unsigned int>((opt->ttl >> 16) & 0xff),
                   static_cast<unsigned int>(opt->rdclass));
        dns_name_t *tsigname = nullptr;
        if (dns_message_gettsig(msg, &tsigname) != nullptr) printf(";; PSEUDOSECTIONS: TSIG\n");
    }
    omu_result_t result = OMU_R_SUCCESS;
    if (msg->counts[DNS_SECTION_QUESTION] != 0 && !short_form) {
        printf("\n");
        result = printsection(msg, DNS_SECTION_QUESTION, "QUESTION", true, query);
        if (result != OMU_R_SUCCESS) return result;
    }
    if (msg->counts[DNS_SECTION_ANSWER] != 0) {
        if (!short_form) printf("\n");
        result = printsection(msg, DNS_SECTION_ANSWER, "ANSWER", !short_form, query);
        if (result != OMU_R_SUCCESS) return result;
    }
    if (msg->counts[DNS_SECTION_AUTHORITY] != 0 && !short_form) {
        printf("\n");
        result = printsection(msg, DNS_SECTION_AUTHORITY, "AUTHORITY", true, query);
        if (result != OMU_R_SUCCESS) return result;
    }
    if (msg->counts[DNS_SECTION_ADDITIONAL] != 0 && !short_form) {
        printf("\n");
        result = printsection(msg, DNS_SECTION_ADDITIONAL, "ADDITIONAL", true, query);
        if (result != OMU_R_SUCCESS) return result;
    }
    dns_name_t *tsigname = nullptr;
    dns_rdataset_t *tsig = dns_message_gettsig(msg, &tsigname);
    if (tsig != nullptr && !short_form) {
        printf("\n");
        result = printrdata(tsig, tsigname, "PSEUDOSECTION TSIG", true);
        if (result != OMU_R_SUCCESS) return result;
    }
    if (!short_form) printf("\n");
    // Reports an empty answer only when one specific query was asked for, as with -t mx or an
    // address argument. For a plain name the line would otherwise appear for each follow-up type
    // the name does not have.
    if (short_form && !default_lookups && msg->counts[DNS_SECTION_ANSWER] == 0) {
        char namestr[1024], typestr[32];
        dns_name_format(query->lookup->name, namestr, sizeof(namestr));
        dns_rdatatype_format(query->lookup->rdtype, typestr, sizeof(typestr));
        printf("%s has no %s record\n", namestr, typestr);
    }
    // Reaching this point clears the error set on entry, unless an earlier reply had already
    // failed. One failed reply thus makes the whole run fail, even if later ones succeed.
    seen_error = was_error ? 1 : 0;
    return result;
}

void quarryhost_shutdown(void) {
    quarry_loop_shutdown();
}

// A colon marks an option that takes an argument. Both parsing passes share this string and must
// agree on it, or they would split the arguments differently.
static const char optstring[] = "46ac:dilnm:rst:vwCDN:R:TW:";

// First of two passes over the arguments. It runs before the application and libraries are
// started, so that memdebugging is already set by then and bad options end in the usage text
// early.
static void pre_parse_args(int argc, char **argv) {
    int c;
    while ((c = omu_commandline_parse(argc, argv, optstring)) != -1) {
        if (c == 'm') {
            memdebugging = true;
        } else if (c == '?' || c == ':') {
            show_usage();
        }
    }
    // Makes the parser begin again from the first argument; without it parse_args would find the
    // options already used up.
    omu_commandline_reset = true;
}

// Builds the single initial lookup from the options and the name, and appends it to lookup_list.
// Type options cooperate in either order with -l, while settings that depend on several options
// wait until the loop is over.
static void parse_args(int argc, char **argv) {
    quarry_lookup_t *lookup = make_empty_lookup();
    lookup->servfail_stops = false;
    lookup->comments = false;
    int c;
    while ((c = omu_commandline_parse(argc, argv, optstring)) != -1) {
        switch (c) {
            case 'l':
                lookup->tcp_mode = true;
                lookup->rdtype = dns_rdatatype_axfr;
                lookup->rdtypeset = true;
                // A fatal error from here on exits with 3 instead of the 1 set in main; an invalid
                // type or class changes it to 2.
                fatalexit = 3;
                break;
            case 'v':
            case 'd':
                short_form = false;
                break;
            case 'r':
                lookup->recurse = false;
                break;
            case 't': {
                dns_rdatatype_t rdtype;
                // The prefix is five characters long in any letter case, and the digits after it
                // become the serial: "ixfr=42" sets ixfr_serial to 42.
                if (strncasecmp(omu_commandline_argument, "ixfr=", 5) == 0) {
                    rdtype = dns_rdatatype_ixfr;
                } else if (!quarry_type_fromtext(omu_commandline_argument, &rdtype)) {
                    fatalexit = 2;
                    fatal("invalid type: %s", omu_commandline_argument);
                }
                // With -l given earlier, the query stays a zone transfer and the type serves only
                // as the print filter. The other order ends the same way, since -l overwrites
                // rdtype but leaves list_type alone.
                if (!lookup->rdtypeset || lookup->rdtype != dns_rdatatype_axfr)
                    lookup->rdtype = rdtype;
                lookup->rdtypeset = true;
                // A transfer asked for by type shows every record in verbose form, unlike -l,
                // which keeps short output and the default filter.
                if (rdtype == dns_rdatatype_axfr) {
                    list_type = dns_rdatatype_any;
                    short_form = false;
                    lookup->tcp_mode = true;
                } else if (rdtype == dns_rdatatype_ixfr) {
                    lookup->ixfr_serial =
                        static_cast<uint32_t>(strtoul(omu_commandline_argument + 5, nullptr, 10));
                    lookup->tcp_mode = true;
                    list_type = rdtype;
                } else {
                    list_type = rdtype;
                }
                list_addresses = false;
                default_lookups = false;
                break;
            }
            case 'c': {
                dns_rdataclass_t rdclass;
                if (!quarry_class_fromtext(omu_commandline_argument, &rdclass)) {
                    fatalexit = 2;
                    fatal("invalid class: %s", omu_commandline_argument);
                }
                lookup->rdclass = rdclass;
                lookup->rdclassset = true;
                default_lookups = false;
                break;
            }
            case 'a':
                // As with -t, an earlier -l keeps its transfer; -a then only widens the filter to
                // all types and turns on verbose output.
                if (!lookup->rdtypeset || lookup->rdtype != dns_rdatatype_axfr)
                    lookup->rdtype = dns_rdatatype_any;
                list_type = dns_rdatatype_any;
                list_addresses = false;
                lookup->rdtypeset = true;
                short_form = false;
                default_lookups = false;
                break;
            case 'i':
                lookup->ip6_int = true;
                break;
            case 'n':
                break;
            case 'm':
                // Already acted on in pre_parse_args; it is accepted here so that it does not fall
                // into the usage case.
                break;
            case 'w':
                timeout = 2147483647;
                break;
            case 'W': {
                int t = atoi(omu_commandline_argument);
                // Zero, negative and non-numeric values all become 1.
                timeout = t > 0 ? static_cast<unsigned int>(t) : 1;
                break;
            }
            case 'R': {
                // The argument counts retries, so one is added for the first attempt, with a floor
                // of two: -R 3 gives 4, while -R 0 gives 1 and is raised to 2.
                int t = atoi(omu_commandline_argument) + 1;
                tries = t < 2 ? 2 : t;
                break;
            }
            case 'T':
                lookup->tcp_mode = true;
                break;
            case 'C':
                debug("showing all SOAs");
                // Starts from the name servers of the zone in class IN. identify_previous_line
                // makes say_message put a "Nameserver" heading above each record, so the servers'
                // answers can be compared.
                lookup->rdtype = dns_rdatatype_ns;
                lookup->rdtypeset = true;
                lookup->rdclass = dns_rdataclass_in;
                lookup->rdclassset = true;
                lookup->ns_search_only = true;
                lookup->trace_root = true;
                lookup->identify_previous_line = true;
                default_lookups = false;
                break;
            case 'N':
                debug("setting NDOTS to %s", omu_commandline_argument);
                ndots = atoi(omu_commandline_argument);
                break;
            case 'D':
                debugging = true;
                break;
            case '4':
                quarry_only_ipv4();
                break;
            case '6':
                quarry_only_ipv6();
                break;
            case 's':
                lookup->servfail_stops = true;
                break;
            default:
                show_usage();
        }
    }
    // Copied after the loop so that -R takes effect wherever it stands among the options.
    lookup->retries = static_cast<uint32_t>(tries);
    if (argc <= omu_commandline_index) show_usage();
    char hostname[MXNAME];
    snprintf(hostname, sizeof(hostname), "%s", argv[omu_commandline_index]);
    if (argc > omu_commandline_index + 1) {
        set_nameserver(argv[omu_commandline_index + 1]);
        debug("server is %s", argv[omu_commandline_index + 1]);
        listed_server = true;
    } else {
        check_ra = true;
    }
    lookup->pending = false;
    char store[MXNAME];
    if (get_reverse(store, sizeof(store), hostname, lookup->ip6_int, true) == OMU_R_SUCCESS) {
        snprintf(lookup->textname, sizeof(lookup->textname), "%s", store);
        lookup->rdtype = dns_rdatatype_ptr;
        lookup->rdtypeset = true;
        default_lookups = false;
    } else {
        snprintf(lookup->textname, sizeof(lookup->textname), "%s", hostname);
        usesearch = true;
    }
    lookup->new_search = true;
    OMU_LIST_APPEND(lookup_list, lookup, link);
}

int main(int argc, char **argv) {
    // Defaults for tries and fatalexit are set before parsing, since options overwrite them, and
    // the lists are initialised first because parse_args appends to lookup_list.
    tries = 2;
    OMU_LIST_INIT(lookup_list);
    OMU_LIST_INIT(server_list);
    OMU_LIST_INIT(search_list);
    fatalexit = 1;
    debug("main()");
    progname = argv[0];
    pre_parse_args(argc, argv);
    check_result(omu_app_start(), "omu_app_start");
    setup_libs();
    parse_args(argc, argv);
    // Comes after parse_args, so the options and any named server are already in place.
    setup_system();
    quarry_run(nullptr);
    // Once the run has ended, outstanding work is cancelled before the libraries and then the
    // application layer are taken down, the reverse of the order in which they were started.
    cancel_all();
    destroy_libs();
    omu_app_finish();
    return seen_error == 0 ? 0 : 1;
}
