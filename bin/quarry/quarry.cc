// quarry: the full lookup tool. Turns the command line, ~/.quarryrc and
// batch files into lookups for the engine, and prints each reply in
// zone-file form with comment lines, or in the one-line short form.
#include <arpa/inet.h>
#include <dns/masterdump.h>
#include <dns/message_text.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <omu/app.h>
#include <omu/net.h>
#include <omu/netaddr.h>
#include <omu/util.h>
#include <strings.h>
#include <sys/socket.h>
#include <tarnlib/getaddresses.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "quarryhost.h"

// This must stay a string literal, because the greeting and the version text paste it between
// neighbouring literals at compile time.
#define QUARRY_VERSION "1.0"

// The template for every lookup. Options read before the first name land here and reach later
// lookups through clone_lookup. It stays alive until main ends, since batch lines are cloned from
// it throughout the run.
static quarry_lookup_t *default_lookup = nullptr;
// These display switches belong to the whole process, not to one lookup, so setting one after a
// host name also affects the other lookups. pluscomm and plusquest remember an explicit +comments
// or +question made on the default lookup, which type_settings needs for zone transfers.
static bool short_form = false, printcmd = true, nottl = false, noclass = false, multiline = false,
            ip6_int = false, pluscomm = false, plusquest = false;
static char domainopt[1023] = "";
// A non-null value also means that a batch is still in progress: quarryhost_shutdown tests it and
// clears it when the input is used up.
static const char *batchname = nullptr;
// Opened by parse_args and kept open between lookups, because one line is read at a time. It may
// be stdin, which is not closed here or in main.
static FILE *batchfp = nullptr;
// The number of addresses the latest @server argument resolved to. Only the first greeting shows
// it.
static int addresscount = 0;
// The program name, kept so that split_line can build an argument vector of the same shape as the
// real command line.
static char *argv0 = nullptr;
static bool first_greeting = true;

// The stream is a parameter because a usage error writes to stderr while the requested help goes
// to stdout, where it can be piped into a pager.
static void usage_text(FILE *fp) {
    fputs(
        "Usage:  quarry [@global-server] [domain] [q-type] [q-class] {q-opt}\n"
        "            {global-d-opt} host [@local-server] {local-d-opt}\n"
        "            [ host [@local-server] {local-d-opt} [...]]\n",
        fp);
}

[[noreturn]] static void usage(void) {
    usage_text(stderr);
    fputs("\nUse \"quarry -h\" (or \"quarry -h | more\") for complete list of options\n", stderr);
    exit(1);
}

static void version(void) {
    fputs("Quarry " QUARRY_VERSION "\n", stderr);
}

// One help line: the option text after 17 blanks, the description in
// column 38 (0-based 37).
static void helpline(const char *opt, const char *desc) {
    char line[256];
    int n = snprintf(line, sizeof(line), "                 %s", opt);
    // For "-i" n is 17 + 2 = 19, so 18 blanks fill positions 19 to 36 and the terminator goes to
    // 37. An option text of 20 characters or more already reaches the column and gets a single
    // blank instead.
    if (n < 37) {
        memset(line + n, ' ', static_cast<size_t>(37 - n));
        line[37] = '\0';
    } else {
        strcat(line, " ");
    }
    printf("%s%s\n", line, desc);
}

static void help(void) {
    usage_text(stdout);
    printf(
        "Where:  domain\t  is in the Domain Name System\n"
        "        q-class  is one of (in,hs,ch,...) [default: in]\n"
        "        q-type   is one of (a,any,mx,ns,soa,hinfo,axfr,txt,...) [default:a]\n"
        "                 (Use ixfr=version for type ixfr)\n"
        "        q-opt    is one of:\n");
    static const char *const dash[][2] = {
        {"-x dot-notation", "(shortcut for reverse lookups)"},
        {"-i", "(use IP6.INT for IPv6 reverse lookups)"},
        {"-f filename", "(batch mode)"},
        {"-b address[#port]", "(bind to source address/port)"},
        {"-p port", "(specify port number)"},
        {"-q name", "(specify query name)"},
        {"-t type", "(specify query type)"},
        {"-c class", "(specify query class)"},
        {"-k keyfile", "(specify tsig key file)"},
        {"-y [hmac:]name:key", "(specify named base64 tsig key)"},
        {"-4", "(use IPv4 query transport only)"},
        {"-6", "(use IPv6 query transport only)"},
        {"-m", "(enable memory usage debugging)"},
    };
    for (auto &d : dash) helpline(d[0], d[1]);
    printf("        d-opt    is of the form +keyword[=value], where keyword is:\n");
    static const char *const plus[][2] = {
        {"+[no]vc", "(TCP mode)"},
        {"+[no]tcp", "(TCP mode, alternate syntax)"},
        {"+time=###", "(Set query timeout) [5]"},
        {"+tries=###", "(Set number of UDP attempts) [3]"},
        {"+retry=###", "(Set number of UDP retries) [2]"},
        {"+domain=###", "(Set default domainname)"},
        {"+bufsize=###", "(Set EDNS0 Max UDP packet size)"},
        {"+ndots=###", "(Set NDOTS value)"},
        {"+edns=###", "(Set EDNS version)"},
        {"+[no]search", "(Set whether to use searchlist)"},
        {"+[no]showsearch", "(Search with intermediate results)"},
        {"+[no]defname", "(Ditto)"},
        {"+[no]recurse", "(Recursive mode)"},
        {"+[no]ignore", "(Don't revert to TCP for TC responses.)"},
        {"+[no]fail", "(Don't try next server on SERVFAIL)"},
        {"+[no]besteffort", "(Try to parse even illegal messages)"},
        {"+[no]aaonly", "(Set AA flag in query (+[no]aaflag))"},
        {"+[no]adflag", "(Set AD flag in query)"},
        {"+[no]cdflag", "(Set CD flag in query)"},
        {"+[no]cl", "(Control display of class in records)"},
        {"+[no]cmd", "(Control display of command line)"},
        {"+[no]comments", "(Control display of comment lines)"},
        {"+[no]question", "(Control display of question)"},
        {"+[no]answer", "(Control display of answer)"},
        {"+[no]authority", "(Control display of authority)"},
        {"+[no]additional", "(Control display of additional)"},
        {"+[no]stats", "(Control display of statistics)"},
        {"+[no]short", "(Disable everything except short"},
        {"", "form of answer)"},
        {"+[no]ttlid", "(Control display of ttls in records)"},
        {"+[no]all", "(Set or clear all display flags)"},
        {"+[no]qr", "(Print question before sending)"},
        {"+[no]nssearch", "(Search all authoritative nameservers)"},
        {"+[no]identify", "(ID responders in short answers)"},
        {"+[no]trace", "(Trace delegation down from root)"},
        {"+[no]dnssec", "(Request DNSSEC records)"},
        {"+[no]nsid", "(Request Name Server ID)"},
        {"+[no]multiline", "(Print records in an expanded format)"},
    };
    for (auto &p : plus) {
        // An entry with an empty option continues the description above it. It is printed after 37
        // blanks and a space, one column further in than a normal description.
        if (p[0][0] == '\0')
            printf("%37s %s\n", "", p[1]);
        else
            helpline(p[0], p[1]);
    }
    printf(
        "        global d-opts and servers (before host name) affect all queries.\n"
        "        local d-opts and servers (after host name) affect only that lookup.\n"
        "        -h                           (print help and exit)\n"
        "        -v                           (print version and exit)\n");
}

// ---------------------------------------------------------------------------
// The greeting.

static void append(char *buf, const char *piece) {
    size_t used = strlen(buf);
    size_t len = strlen(piece);
    if (used + len <= MXNAME - 1) memcpy(buf + used, piece, len + 1);
}

// An argument as the greeting shows it: the secret of a -y key is masked,
// so that a shared terminal, a log or a pasted transcript never shows it.
static void greeting_arg(char *out, size_t size, const char *arg, bool after_y) {
    const char *y = nullptr;
    if (after_y)
        y = arg;
    else if (strncmp(arg, "-y", 2) == 0 && arg[2] != '\0')
        y = arg + 2;
    if (y == nullptr) {
        snprintf(out, size, " %s", arg);
        return;
    }
    // Cutting at the last colon keeps an algorithm prefix and the key name visible.
    const char *last = strrchr(y, ':');
    if (last == nullptr) {
        snprintf(out, size, " %s", arg);
        return;
    }
    // The precision counts the characters kept from the start of arg. For "-yk1:abc" that is 2 for
    // "-y" plus 2 for "k1", giving " -yk1:<secret>"; when the value is a separate argument the
    // first term is 0.
    snprintf(out, size, " %.*s:<secret>", static_cast<int>(y - arg) + static_cast<int>(last - y),
             arg);
}

// Stores the greeting in the lookup instead of printing it; printmessage writes it out ahead of
// the first message it shows for that lookup. parse_args and its helpers call this for the first
// name of a command line or batch line, so further names on the same line carry no greeting.
static void printgreeting(int argc, char **argv, quarry_lookup_t *lookup) {
    if (!printcmd) return;
    char *cmd = lookup->cmdline;
    cmd[0] = '\0';
    append(cmd, first_greeting ? "\n; <<>> Quarry " QUARRY_VERSION " <<>>"
                               : "; <<>> Quarry " QUARRY_VERSION " <<>>");
    bool after_y = false;
    for (int i = 1; i < argc; i++) {
        char piece[MXNAME + 16];
        greeting_arg(piece, sizeof(piece), argv[i], after_y);
        after_y = strcmp(argv[i], "-y") == 0;
        append(cmd, piece);
    }
    append(cmd, "\n");
    // The server count and the global options appear once per run. They reflect what was parsed up
    // to the first name, although the echoed command line above contains the later arguments too.
    if (first_greeting) {
        first_greeting = false;
        char piece[64];
        if (addresscount != 0) {
            snprintf(piece, sizeof(piece), "; (%d server%s found)\n", addresscount,
                     addresscount > 1 ? "s" : "");
            append(cmd, piece);
        }
        snprintf(piece, sizeof(piece), ";; global options:%s%s\n", short_form ? " +short" : "",
                 printcmd ? " +cmd" : "");
        append(cmd, piece);
    }
}

// ---------------------------------------------------------------------------
// Printing.

static omu_result_t say_message(dns_rdata_t *rdata, quarry_query_t *query, omu_buffer_t *buf) {
    // Tracing and +nssearch can list records of several types, so the type name goes in front of
    // the data. The room check counts the name plus one blank.
    if (query->lookup->trace || query->lookup->ns_search_only) {
        char typebuf[32];
        dns_rdatatype_format(rdata->type, typebuf, sizeof(typebuf));
        size_t l = strlen(typebuf);
        if (omu_buffer_availablelength(buf) < l + 1) return OMU_R_NOSPACE;
        omu_buffer_putmem(buf, reinterpret_cast<unsigned char *>(typebuf),
                          static_cast<unsigned int>(l));
        omu_buffer_putuint8(buf, ' ');
    }
    omu_result_t result = quarry_rdata_text(rdata, buf);
    if (result != OMU_R_SUCCESS) return result;
    // With +identify the responder and the elapsed time follow the data on the same line, so each
    // record shows where it came from.
    if (query->lookup->identify) {
        char extra[MXNAME + 64];
        int n = snprintf(extra, sizeof(extra), " from server %s in %ld ms.", query->servname,
                         quarry_elapsed_ms(query));
        if (omu_buffer_availablelength(buf) < static_cast<unsigned int>(n)) return OMU_R_NOSPACE;
        omu_buffer_putmem(buf, reinterpret_cast<unsigned char *>(extra),
                          static_cast<unsigned int>(n));
    }
    if (omu_buffer_availablelength(buf) < 1) return OMU_R_NOSPACE;
    omu_buffer_putuint8(buf, '\n');
    return OMU_R_SUCCESS;
}

// Walks the answer section on three levels: names, the record sets of each name, and the records
// of each set. An empty section is a success that writes nothing.
static omu_result_t short_answer(dns_message_t *msg, quarry_query_t *query, omu_buffer_t *buf) {
    omu_result_t result = dns_message_firstname(msg, DNS_SECTION_ANSWER);
    if (result == OMU_R_NOMORE) return OMU_R_SUCCESS;
    while (result == OMU_R_SUCCESS) {
        dns_name_t *name = nullptr;
        dns_message_currentname(msg, DNS_SECTION_ANSWER, &name);
        for (dns_rdataset_t *rds = OMU_LIST_HEAD(name->list); rds != nullptr;
             rds = OMU_LIST_NEXT(rds, link)) {
            for (omu_result_t r = dns_rdataset_first(rds); r == OMU_R_SUCCESS;
                 r = dns_rdataset_next(rds)) {
                dns_rdata_t rdata = DNS_RDATA_INIT;
                dns_rdataset_current(rds, &rdata);
                omu_result_t sr = say_message(&rdata, query, buf);
                // Lack of space goes back to the caller, which discards the partial text and
                // renders everything again. Other failures go through check_result.
                if (sr == OMU_R_NOSPACE) return sr;
                check_result(sr, "say_message");
            }
        }
        result = dns_message_nextname(msg, DNS_SECTION_ANSWER);
    }
    return OMU_R_SUCCESS;
}

// Prints one message, either the query about to be sent or a reply. The greeting and header
// comments go straight to stdout, while the sections are first rendered into a buffer and printed
// once they fit. With headers false the header, question and pseudosections are left out and just
// the record sections remain.
omu_result_t printmessage(quarry_query_t *query, dns_message_t *msg, bool headers) {
    quarry_lookup_t *lookup = query->lookup;
    unsigned int styleflags = DNS_MASTERSTYLE_RELOWNER;
    if (nottl) styleflags |= DNS_MASTERSTYLE_NOTTL;
    if (noclass) styleflags |= DNS_MASTERSTYLE_NOCLASS;
    if (multiline)
        styleflags |= DNS_MASTERSTYLE_OMITOWNER | DNS_MASTERSTYLE_OMITTTL |
                      DNS_MASTERSTYLE_OMITCLASS | DNS_MASTERSTYLE_TTLDIRECTIVE |
                      DNS_MASTERSTYLE_RELDATA | DNS_MASTERSTYLE_MULTILINE |
                      DNS_MASTERSTYLE_COMMENTS;
    dns_master_style_t *style = nullptr;
    omu_result_t result;
    // Fewer fields need fewer columns: the fourth figure falls from 48 to 40 when either the TTL
    // or the class is hidden, and to 32 when both are hidden or the multiline form is used.
    if (multiline || (nottl && noclass))
        result = dns_master_stylecreate(&style, styleflags, 24, 24, 24, 32, 80, 8, mctx);
    else if (nottl || noclass)
        result = dns_master_stylecreate(&style, styleflags, 24, 24, 32, 40, 80, 8, mctx);
    else
        result = dns_master_stylecreate(&style, styleflags, 24, 32, 40, 48, 80, 8, mctx);
    check_result(result, "dns_master_stylecreate");

    // Clearing the text after use keeps later messages of the same lookup, such as those of a
    // transfer, from repeating the greeting. It is cleared in short form too, where it is not
    // printed.
    if (lookup->cmdline[0] != '\0') {
        if (!short_form) fputs(lookup->cmdline, stdout);
        lookup->cmdline[0] = '\0';
    }
    dns_messagetextflag_t flags = 0;
    if (!headers) flags |= DNS_MSGTEXT_NOHEADERS | DNS_MSGTEXT_NOCOMMENTS;
    if (!lookup->comments) flags |= DNS_MSGTEXT_NOCOMMENTS;

    if (lookup->comments && !short_form) {
        // The direction is told by pointer identity: a message that is the lookup's own sendmsg is
        // the outgoing query, and any other is taken as a reply.
        bool sending = msg == lookup->sendmsg;
        printf(sending ? ";; Sending:\n" : ";; Got answer:\n");
        if (headers) {
            printf(";; ->>HEADER<<- opcode: %s, status: %s, id: %u\n",
                   quarry_opcodetext[msg->opcode & 0xf], quarry_rcode_totext(msg->rcode), msg->id);
            printf(";; flags:");
            if (msg->flags & DNS_MESSAGEFLAG_QR) printf(" qr");
            if (msg->flags & DNS_MESSAGEFLAG_AA) printf(" aa");
            if (msg->flags & DNS_MESSAGEFLAG_TC) printf(" tc");
            if (msg->flags & DNS_MESSAGEFLAG_RD) printf(" rd");
            if (msg->flags & DNS_MESSAGEFLAG_RA) printf(" ra");
            if (msg->flags & DNS_MESSAGEFLAG_AD) printf(" ad");
            if (msg->flags & DNS_MESSAGEFLAG_CD) printf(" cd");
            // This is the header bit that the DNS standard reserves as zero. It is reported when
            // set, as the value of its four-bit group: 0x0040 shifted right by four is 4.
            if (msg->flags & 0x0040) printf("; MBZ: 0x4");
            printf("; QUERY: %u, ANSWER: %u, AUTHORITY: %u, ADDITIONAL: %u\n",
                   msg->counts[DNS_SECTION_QUESTION], msg->counts[DNS_SECTION_ANSWER],
                   msg->counts[DNS_SECTION_AUTHORITY], msg->counts[DNS_SECTION_ADDITIONAL]);
            // A server copies the RD bit from the query into its reply, so RD without RA means
            // recursion was asked for and the server does not offer it. An outgoing query is
            // excluded because RA has no meaning there.
            if (!sending && (msg->flags & DNS_MESSAGEFLAG_RD) != 0 &&
                (msg->flags & DNS_MESSAGEFLAG_RA) == 0)
                printf(";; WARNING: recursion requested but not available\n");
        }
        if (!sending && extrabytes != 0)
            printf(";; WARNING: Messages has %u extra byte%s at end\n", extrabytes,
                   extrabytes != 1 ? "s" : "");
    }

    // The text buffer grows by 32767 bytes until the message fits; later
    // messages (the many of a transfer) start at the size that last fitted
    // instead of rendering again from the smallest.
    static unsigned int fitted = 32767;
    unsigned int len = fitted;
    omu_buffer_t *buf = nullptr;
    check_result(omu_buffer_allocate(mctx, &buf, len), "omu_buffer_allocate");
    // Each pass renders all sections again into an empty buffer. Nothing from the buffer is
    // printed until a pass succeeds, so a retry cannot duplicate output. A message needing 40000
    // bytes fails at 32767, fits at 65534, and leaves 65534 as the starting size for the next
    // message.
    for (;;) {
        // step names the library call for check_result to report if rendering fails for a reason
        // other than space.
        const char *step = "dns_message_pseudosectiontotext";
        result = OMU_R_SUCCESS;
        if (lookup->comments && headers && !short_form)
            result = dns_message_pseudosectiontotext(msg, DNS_PSEUDOSECTION_OPT, style, flags, buf);
        step = "dns_message_sectiontotext";
        if (result == OMU_R_SUCCESS && lookup->section_question && headers && !short_form)
            result = dns_message_sectiontotext(msg, DNS_SECTION_QUESTION, style, flags, buf);
        if (result == OMU_R_SUCCESS && lookup->section_answer) {
            if (short_form) {
                step = "short_answer";
                result = short_answer(msg, query, buf);
            } else {
                result = dns_message_sectiontotext(msg, DNS_SECTION_ANSWER, style, flags, buf);
            }
        }
        step = "dns_message_sectiontotext";
        if (result == OMU_R_SUCCESS && lookup->section_authority && !short_form)
            result = dns_message_sectiontotext(msg, DNS_SECTION_AUTHORITY, style, flags, buf);
        // The TSIG and SIG(0) pseudosections are tied to the additional section, so +noadditional
        // hides them as well.
        if (result == OMU_R_SUCCESS && lookup->section_additional && !short_form) {
            result = dns_message_sectiontotext(msg, DNS_SECTION_ADDITIONAL, style, flags, buf);
            step = "dns_message_pseudosectiontotext";
            if (result == OMU_R_SUCCESS && headers)
                result =
                    dns_message_pseudosectiontotext(msg, DNS_PSEUDOSECTION_TSIG, style, flags, buf);
            if (result == OMU_R_SUCCESS && headers)
                result =
                    dns_message_pseudosectiontotext(msg, DNS_PSEUDOSECTION_SIG0, style, flags, buf);
        }
        if (result == OMU_R_NOSPACE) {
            omu_buffer_free(&buf);
            len += 32767;
            // A failed first allocation goes through check_result, but a failed enlargement is
            // returned to the caller. The old buffer is already freed at this point, so the style
            // is all that is left to release.
            if (omu_buffer_allocate(mctx, &buf, len) != OMU_R_SUCCESS) {
                dns_master_styledestroy(&style, mctx);
                return OMU_R_NOMEMORY;
            }
            continue;
        }
        check_result(result, step);
        fitted = len;
        break;
    }
    if (headers && lookup->comments && !short_form) printf("\n");
    // The length is passed explicitly because the library's text is delimited by buf->used and not
    // by a terminator.
    printf("%.*s", static_cast<int>(buf->used), static_cast<char *>(buf->base));
    omu_buffer_free(&buf);
    dns_master_styledestroy(&style, mctx);
    return result;
}

// Prints the closing lines for a reply. Statistics take precedence over the one-line +identify
// form, and the short form prints neither.
void received(int bytes, const omu_sockaddr_t *from, quarry_query_t *query) {
    char fromtext[64];
    omu_sockaddr_format(from, fromtext, sizeof(fromtext));
    quarry_lookup_t *l = query->lookup;
    long diff = quarry_elapsed_ms(query);
    if (l->stats && !short_form) {
        printf(";; Query time: %ld msec\n", diff);
        printf(";; SERVER: %s(%s)\n", fromtext, query->servname);
        time_t tnow = time(nullptr);
        printf(";; WHEN: %s", ctime(&tnow));
        // A transfer spans many messages, so the running totals kept in the query are printed;
        // bytes alone would cover just the size passed in for this call.
        if (l->doing_xfr)
            printf(";; XFR size: %u records (messages %u, bytes %llu)\n", query->rr_count,
                   query->msg_count, static_cast<unsigned long long>(query->byte_count));
        else
            printf(";; MSG SIZE  rcvd: %u\n", static_cast<unsigned int>(bytes));
        // The two warnings cover different cases: a key was in use but validation did not succeed,
        // or a secret was given and no key came of it.
        if (key != nullptr) {
            if (!validated) puts(";; WARNING -- Some TSIG could not be validated");
        }
        if (key == nullptr && keysecret[0] != '\0') puts(";; WARNING -- TSIG key was not used.");
        puts("");
    } else if (l->identify && !short_form) {
        // +trace and +nssearch turn identify on and stats off. For a trace, this line is therefore
        // what ends the output of each step.
        printf(";; Received %llu bytes from %s(%s) in %ld ms\n\n",
               l->doing_xfr ? static_cast<unsigned long long>(query->byte_count)
                            : static_cast<unsigned long long>(bytes),
               fromtext, query->servname, diff);
    }
}

// Prints nothing before a query goes out; quarry names the server afterwards, in received.
void trying(char *frm, quarry_lookup_t *lookup) {
    (void)frm;
    (void)lookup;
}

// ---------------------------------------------------------------------------
// Options.

[[noreturn]] static void invalid_plus(const char *option) {
    fprintf(stderr, "Invalid option: +%s\n", option);
    usage();
}

// Matches cmd against a keyword: a leading part of `full` containing at
// least `shortest`.
static bool kw(const char *cmd, const char *full, const char *shortest) {
    size_t l = strlen(cmd);
    return l >= strlen(shortest) && l <= strlen(full) && strncasecmp(cmd, full, l) == 0;
}

// Turns a numeric option into a number or ends the run: a value that parse_uint refuses is passed
// to fatal with the option's own message.
static uint32_t value_of(const char *value, uint32_t max, const char *desc, const char *failtext) {
    uint32_t n = 0;
    if (parse_uint(&n, value, max, desc) != OMU_R_SUCCESS) fatal("%s", failtext);
    return n;
}

// Applies one +option, given without its plus sign. Most settings go into the given lookup, which
// is the default lookup until a name has been seen and that name's own lookup afterwards; some go
// into process-wide variables and affect all lookups. The text is copied first because splitting
// at "=" modifies it.
static void plus_option(const char *option, bool is_batchfile, quarry_lookup_t *lookup) {
    char option_store[256];
    snprintf(option_store, sizeof(option_store), "%s", option);
    char *ptr = option_store;
    char *cmd = next_token(&ptr, "=");
    if (cmd == nullptr) {
        printf(";; Invalid option %s\n", option_store);
        return;
    }
    char *value = ptr;
    bool state = true;
    // No keyword begins with "no", so the prefix can be removed before matching: "nocomments"
    // becomes "comments" with state false. A bare "+no" leaves an empty word, which matches
    // nothing and is rejected.
    if (strncasecmp(cmd, "no", 2) == 0) {
        cmd += 2;
        state = false;
    }
    bool needvalue = false;
    // For options that make no sense without a value. It refuses both a missing "=value" and the
    // negated form, and does not return in either case.
    auto need = [&](void) {
        if (value == nullptr || !state) invalid_plus(option);
    };
    // The shortest forms are picked so that no abbreviation fits two different options. "sho", for
    // instance, is refused because short needs "shor" and showsearch needs "show". A new keyword
    // has to keep this property, or the order of the tests starts to matter.
    if (kw(cmd, "aaonly", "aa") || kw(cmd, "aaflag", "aa")) {
        lookup->aaonly = state;
    } else if (kw(cmd, "adflag", "ad") && (cmd[2] == '\0' || tolower(cmd[2]) == 'f')) {
        lookup->adflag = state;
    } else if (kw(cmd, "additional", "add")) {
        lookup->section_additional = state;
    } else if (kw(cmd, "all", "al")) {
        // One switch sets all four sections, the comments and the statistics of this lookup, plus
        // the process-wide command line echo. Options after it can turn single parts back on, as
        // in "+noall +answer".
        lookup->section_question = lookup->section_answer = lookup->section_authority =
            lookup->section_additional = lookup->comments = lookup->stats = state;
        printcmd = state;
    } else if (kw(cmd, "answer", "an")) {
        lookup->section_answer = state;
    } else if (kw(cmd, "authority", "au")) {
        lookup->section_authority = state;
    } else if (kw(cmd, "besteffort", "be")) {
        lookup->besteffort = state;
    } else if (kw(cmd, "bufsize", "bu")) {
        need();
        lookup->udpsize = static_cast<uint16_t>(
            value_of(value, 65535, "buffer size", "Couldn't parse buffer size"));
    } else if (kw(cmd, "cdflag", "cd")) {
        if (cmd[2] != '\0' && tolower(cmd[2]) != 'f') invalid_plus(option);
        lookup->cdflag = state;
    } else if (kw(cmd, "cl", "cl")) {
        noclass = !state;
    } else if (kw(cmd, "cmd", "cm")) {
        printcmd = state;
    } else if (kw(cmd, "comments", "co")) {
        lookup->comments = state;
        if (lookup == default_lookup) pluscomm = state;
    } else if (kw(cmd, "defname", "de")) {
        // A trace works with the exact name, so once +trace is set on this lookup the search
        // options are ignored for it.
        if (!lookup->trace) usesearch = state;
    } else if (kw(cmd, "dnssec", "dn")) {
        // The request for DNSSEC records travels in the EDNS record, so EDNS has to be on. -1
        // means off and is raised to version 0; a version chosen earlier is kept.
        if (state && lookup->edns == -1) lookup->edns = 0;
        lookup->dnssec = state;
    } else if (kw(cmd, "domain", "do")) {
        need();
        // The name is just stored here. main installs it once setup_system has run.
        snprintf(domainopt, sizeof(domainopt), "%s", value);
    } else if (kw(cmd, "edns", "e")) {
        // +noedns is valid without a value, which is why the value is checked by hand here and not
        // with need().
        if (!state) {
            lookup->edns = -1;
        } else {
            if (value == nullptr) invalid_plus(option);
            lookup->edns =
                static_cast<int16_t>(value_of(value, 255, "edns", "Couldn't parse edns"));
        }
    } else if (kw(cmd, "fail", "f")) {
        lookup->servfail_stops = state;
    } else if (kw(cmd, "identify", "id")) {
        lookup->identify = state;
    } else if (kw(cmd, "ignore", "i")) {
        lookup->ignore = state;
    } else if (kw(cmd, "multiline", "m")) {
        multiline = state;
    } else if (kw(cmd, "ndots", "nd")) {
        need();
        ndots = static_cast<int>(value_of(value, 65535, "ndots", "Couldn't parse ndots"));
    } else if (kw(cmd, "nsid", "nsi")) {
        // The server identifier is an EDNS option too, so EDNS is switched on here in the same way
        // as for +dnssec.
        if (state && lookup->edns == -1) lookup->edns = 0;
        lookup->nsid = state;
    } else if (kw(cmd, "nssearch", "nss")) {
        lookup->ns_search_only = state;
        // Turning the option on presets a whole mode: an NS lookup with one short, identified line
        // per server. +nonssearch clears just the flag and leaves these presets as they are.
        if (state) {
            lookup->trace_root = true;
            lookup->recurse = true;
            lookup->identify = true;
            lookup->stats = false;
            lookup->comments = false;
            lookup->section_additional = false;
            lookup->section_authority = false;
            lookup->section_question = false;
            lookup->rdtype = dns_rdatatype_ns;
            lookup->rdtypeset = true;
            short_form = true;
        }
    } else if (kw(cmd, "qr", "qr")) {
        qr = state;
    } else if (kw(cmd, "question", "qu")) {
        lookup->section_question = state;
        if (lookup == default_lookup) plusquest = state;
    } else if (kw(cmd, "recurse", "rec")) {
        lookup->recurse = state;
    } else if (kw(cmd, "retry", "ret") || kw(cmd, "retries", "ret")) {
        need();
        // The field counts attempts in total, while +retry counts repeats after the first:
        // +retry=2 stores 3, the same as +tries=3. The limit is one below the largest 32-bit value
        // so that adding 1 cannot wrap round to 0.
        lookup->retries = value_of(value, 4294967294U, "retries", "Couldn't parse retries") + 1;
    } else if (kw(cmd, "search", "se")) {
        if (!lookup->trace) usesearch = state;
    } else if (kw(cmd, "short", "shor")) {
        short_form = state;
        // +short leaves nothing but the answer. +noshort does not bring back the sections,
        // comments or statistics that an earlier +short removed.
        if (state) {
            printcmd = false;
            lookup->section_additional = lookup->section_authority = lookup->section_question =
                lookup->comments = lookup->stats = false;
            lookup->section_answer = true;
        }
    } else if (kw(cmd, "showsearch", "show")) {
        if (!lookup->trace) {
            showsearch = state;
            usesearch = state;
        }
    } else if (kw(cmd, "stats", "st")) {
        lookup->stats = state;
    } else if (kw(cmd, "tcp", "tc") || kw(cmd, "vc", "v")) {
        // Lines from a batch file and from .quarryrc both arrive with is_batchfile set, so +tcp
        // and +vc have an effect just on the real command line.
        if (!is_batchfile) lookup->tcp_mode = state;
    } else if (kw(cmd, "timeout", "ti")) {
        need();
        timeout = value_of(value, 65535, "timeout", "Couldn't parse timeout");
        // Zero is accepted but raised to one second, so a query still has time to be answered.
        if (timeout == 0) timeout = 1;
    } else if (kw(cmd, "trace", "tra")) {
        lookup->trace = state;
        lookup->trace_root = state;
        // Following delegations needs non-recursive queries and the authority section, where the
        // next servers are named. The other parts are switched off to keep each step short, and
        // options placed after +trace can turn them on again.
        if (state) {
            lookup->recurse = false;
            lookup->identify = true;
            lookup->comments = false;
            lookup->stats = false;
            lookup->section_additional = false;
            lookup->section_authority = true;
            lookup->section_question = false;
            usesearch = false;
        }
    } else if (kw(cmd, "tries", "tri")) {
        need();
        lookup->retries = value_of(value, 4294967295U, "tries", "Couldn't parse tries");
        // At least one attempt is made, even for +tries=0.
        if (lookup->retries == 0) lookup->retries = 1;
    } else if (kw(cmd, "ttlid", "tt")) {
        nottl = !state;
    } else {
        invalid_plus(option);
    }
    (void)needvalue;
}

// Queues a lookup for one name. need_clone false means that *lookupp is a fresh lookup reserved
// for this batch line and may be used directly; otherwise a new clone of the default is made.
// *lookupp then points at the queued lookup, so options following the name still change it while
// it waits in the list.
static void add_name_lookup(const char *name, quarry_lookup_t **lookupp, bool *need_clone,
                            bool *firstarg, int argc, char **argv) {
    if (*need_clone) *lookupp = clone_lookup(default_lookup, true);
    *need_clone = true;
    quarry_lookup_t *lookup = *lookupp;
    snprintf(lookup->textname, sizeof(lookup->textname), "%s", name);
    // Computed again for each name, because +trace or +nssearch may have been set on the default
    // lookup before it was cloned.
    lookup->trace_root = lookup->trace || lookup->ns_search_only;
    lookup->new_search = true;
    if (*firstarg) {
        printgreeting(argc, argv, lookup);
        *firstarg = false;
    }
    OMU_LIST_APPEND(lookup_list, lookup, link);
    debug("looking up %s", lookup->textname);
}

// Sets the query type; when several are given the last one wins, with a warning. Transfers can be
// very long, so question and comments are switched off unless +question or +comments was given for
// the default lookup. serial is used for IXFR and reset to 0 for the other types.
static void type_settings(quarry_lookup_t *lookup, dns_rdatatype_t rdtype, uint32_t serial) {
    if (lookup->rdtypeset) fprintf(stderr, ";; Warning, extra type option\n");
    lookup->rdtype = rdtype;
    lookup->rdtypeset = true;
    if (rdtype == dns_rdatatype_ixfr) {
        lookup->ixfr_serial = serial;
        lookup->section_question = plusquest;
        lookup->comments = pluscomm;
        lookup->tcp_mode = true;
    } else if (rdtype == dns_rdatatype_axfr) {
        lookup->section_question = plusquest;
        lookup->comments = pluscomm;
        lookup->ixfr_serial = 0;
    } else {
        lookup->ixfr_serial = 0;
    }
}

// Declared early because read_rc calls parse_args and parse_args calls read_rc.
static void parse_args(bool is_batchfile, bool config_only, int argc, char **argv);

// Handles one dash argument, given without its dash. It may hold several letters that take no
// value and then at most one that does. The result is true when the value came from the next
// argument, which the caller must then skip. "-4t mx" sets IPv4, takes "mx" from next and returns
// true; "-4tmx" has the value attached and returns false.
static bool dash_option(char *option, char *next, quarry_lookup_t **lookupp, bool *open_type_class,
                        bool *need_clone, bool config_only, int argc, char **argv, bool *firstarg) {
    quarry_lookup_t *lookup = *lookupp;
    char opt;
    // strchr also finds the terminating zero of its string, so an empty option has to be excluded
    // separately.
    while (strchr("46dhimnv", option[0]) != nullptr && option[0] != '\0') {
        opt = option[0];
        switch (opt) {
            case '4':
                quarry_only_ipv4();
                break;
            case '6':
                quarry_only_ipv6();
                break;
            case 'd': {
                debugging = true;
                // A letter after "d" that is no known option may still be part of the spelled-out
                // word: "-debug" and its leading parts such as "-deb" are accepted and end the
                // argument. Anything else is an error.
                if (option[1] != '\0' && strchr("46bcdfhikmnptvyx", option[1]) == nullptr) {
                    size_t l = strlen(option);
                    if (l <= 5 && strncmp(option, "debug", l) == 0) return false;
                    fprintf(stderr, "Invalid option: -%s\n", option);
                    usage();
                }
                break;
            }
            case 'h':
                help();
                exit(0);
            case 'i':
                ip6_int = true;
                break;
            // Nothing is left to do here, since main has already scanned for -m before the
            // libraries were started.
            case 'm':
                break;
            case 'n':
                break;
            case 'v':
                version();
                exit(0);
        }
        if (strlen(option) > 1)
            option = &option[1];
        else
            return false;
    }
    opt = option[0];
    char *value;
    bool value_from_next;
    if (strlen(option) > 1) {
        value_from_next = false;
        value = &option[1];
    } else {
        value_from_next = true;
        value = next;
    }
    // value is null when the letter was the last thing on the command line. The list holds the
    // letters that take a value, so an unknown letter ends here too.
    if (value == nullptr || strchr("bcfkpqtxy", opt) == nullptr) {
        fprintf(stderr, "Invalid option: -%s\n", option);
        usage();
    }
    switch (opt) {
        // Accepts an address with an optional "#port", the port being 0 when absent. A source
        // address belongs to one family, so the other family is disabled along with it; an address
        // of a family that is already off is rejected.
        case 'b': {
            char buf[MXNAME];
            snprintf(buf, sizeof(buf), "%s", value);
            char *hash = strchr(buf, '#');
            uint32_t num = 0;
            if (hash != nullptr) {
                *hash = '\0';
                num = value_of(hash + 1, 65535, "port number", "Couldn't parse port number");
            }
            struct in_addr in4;
            struct in6_addr in6;
            if (have_ipv6 && inet_pton(AF_INET6, buf, &in6) == 1) {
                omu_net_disableipv4();
                have_ipv4 = false;
                omu_sockaddr_fromin6(&bind_address, &in6, static_cast<in_port_t>(num));
            } else if (have_ipv4 && inet_pton(AF_INET, buf, &in4) == 1) {
                omu_net_disableipv6();
                have_ipv6 = false;
                omu_sockaddr_fromin(&bind_address, &in4, static_cast<in_port_t>(num));
            } else {
                fatal("invalid address %s", buf);
            }
            specified_source = true;
            break;
        }
        // After -c or -t, bare words are no longer tried as a type or class. With "-t mx a" the
        // word "a" is therefore looked up as a name.
        case 'c': {
            *open_type_class = false;
            if (lookup->rdclassset) fprintf(stderr, ";; Warning, extra class option\n");
            dns_rdataclass_t rdclass;
            if (quarry_class_fromtext(value, &rdclass)) {
                lookup->rdclass = rdclass;
                lookup->rdclassset = true;
            } else {
                fprintf(stderr, ";; Warning, ignoring invalid class %s\n", value);
            }
            break;
        }
        case 'f':
            batchname = value;
            break;
        case 'k':
            snprintf(keyfile, sizeof(keyfile), "%s", value);
            break;
        case 'p':
            port = static_cast<in_port_t>(
                value_of(value, 65535, "port number", "Couldn't parse port number"));
            break;
        case 'q':
            // A name given through .quarryrc is ignored, as that file is read with config_only
            // set.
            if (!config_only) add_name_lookup(value, lookupp, need_clone, firstarg, argc, argv);
            break;
        case 't': {
            *open_type_class = false;
            dns_rdatatype_t rdtype;
            // IXFR needs the serial to start from, so it is valid here just in the form
            // "ixfr=serial". The plain word is excluded in the next branch and ends up in the
            // warning.
            if (strncasecmp(value, "ixfr=", 5) == 0) {
                uint32_t serial;
                if (parse_uint(&serial, value + 5, 4294967295U, "serial number") != OMU_R_SUCCESS)
                    fatal("Couldn't parse serial number");
                type_settings(lookup, dns_rdatatype_ixfr, serial);
            } else if (quarry_type_fromtext(value, &rdtype) && rdtype != dns_rdatatype_ixfr) {
                type_settings(lookup, rdtype, 0);
            } else {
                fprintf(stderr, ";; Warning, ignoring invalid type %s\n", value);
            }
            break;
        }
        // Turns an address into its reverse name and queues it in the same way as add_name_lookup
        // does for a plain name. An address that cannot be converted ends the program.
        case 'x': {
            char textname[MXNAME];
            if (get_reverse(textname, sizeof(textname), value, ip6_int, false) != OMU_R_SUCCESS) {
                fprintf(stderr, "Invalid IP address %s\n", value);
                exit(1);
            }
            if (*need_clone) *lookupp = clone_lookup(default_lookup, true);
            *need_clone = true;
            lookup = *lookupp;
            snprintf(lookup->textname, sizeof(lookup->textname), "%s", textname);
            debug("looking up %s", lookup->textname);
            lookup->trace_root = lookup->trace || lookup->ns_search_only;
            lookup->ip6_int = ip6_int;
            // PTR and IN are defaults that give way to a type or class chosen before -x. rdtypeset
            // stays false, so a type given after -x replaces PTR without a warning.
            if (!lookup->rdtypeset) lookup->rdtype = dns_rdatatype_ptr;
            if (!lookup->rdclassset) lookup->rdclass = dns_rdataclass_in;
            lookup->new_search = true;
            if (*firstarg) {
                printgreeting(argc, argv, lookup);
                *firstarg = false;
            }
            OMU_LIST_APPEND(lookup_list, lookup, link);
            break;
        }
        // Three parts mean algorithm, name and secret; two mean name and secret with HMAC-MD5.
        // "k1:abc" gives the name "k1" and the secret "abc". Base64 text contains no colon, so the
        // secret itself is not split.
        case 'y': {
            char buf[MXNAME];
            snprintf(buf, sizeof(buf), "%s", value);
            char *p = buf;
            char *f1 = next_token(&p, ":");
            char *f2 = next_token(&p, ":");
            char *f3 = next_token(&p, ":");
            if (f1 == nullptr || f2 == nullptr) usage();
            if (f3 != nullptr) {
                parse_hmac(f1);
                snprintf(keynametext, sizeof(keynametext), "%s", f2);
                snprintf(keysecret, sizeof(keysecret), "%s", f3);
            } else {
                hmacname = dns_tsig_hmacmd5_name;
                digestbits = 0;
                snprintf(keynametext, sizeof(keynametext), "%s", f1);
                snprintf(keysecret, sizeof(keysecret), "%s", f2);
            }
            break;
        }
    }
    return value_from_next;
}

// Splits a line into at most maxwords words after argv[0].
static int split_line(char *line, char **bargv, int maxwords) {
    int bargc = 1;
    bargv[0] = argv0;
    char *p = line;
    char *w;
    while (bargc < maxwords && (w = next_token(&p, " \t\r\n")) != nullptr) bargv[bargc++] = w;
    return bargc;
}

// Looks at the first character alone: empty lines and those starting with "#" or ";" are skipped.
static bool batch_line_usable(const char *line) {
    return !(line[0] == '\r' || line[0] == '\n' || line[0] == '#' || line[0] == ';');
}

// Shared by parse_args, which reads the first usable line, and quarryhost_shutdown, which reads
// the following ones. Each read overwrites the words taken from the line before.
static char batchline[MXNAME];

// The settings file is optional: without HOME, with a path that does not fit, or without a
// readable file, the defaults stand and nothing is reported.
static void read_rc(void) {
    const char *home = getenv("HOME");
    if (home == nullptr) return;
    char rcfile[256];
    if (snprintf(rcfile, sizeof(rcfile), "%s/.quarryrc", home) >= static_cast<int>(sizeof(rcfile)))
        return;
    FILE *fp = fopen(rcfile, "r");
    if (fp == nullptr) return;
    char line[MXNAME];
    while (fgets(line, sizeof(line), fp) != nullptr) {
        debug("config line %s", line);
        char *bargv[62];
        int bargc = split_line(line, bargv, 62);
        for (int i = 0; i < bargc; i++) debug(".quarryrc argv %d: %s", i, bargv[i]);
        // Each line is parsed as a small command line of its own. With both flags true its options
        // go into the default lookup, and bare names are ignored.
        parse_args(true, true, bargc, bargv);
    }
    fclose(fp);
}

// Serves three callers: the command line (both flags false), a .quarryrc line (both true) and a
// batch line (is_batchfile alone). Arguments are applied from left to right to the lookup that is
// current at that moment, so position decides whether an option is a default or belongs to one
// name.
static void parse_args(bool is_batchfile, bool config_only, int argc, char **argv) {
    if (!is_batchfile) {
        // The settings file is read before the command line's own arguments, so the latter
        // override it.
        default_lookup = make_empty_lookup();
        read_rc();
    }
    quarry_lookup_t *lookup = default_lookup;
    bool need_clone = true;
    if (is_batchfile && !config_only) {
        // A batch line starts with its own clone, which keeps its options from leaking into the
        // default and thus into later lines. The first name on the line takes this clone over.
        lookup = clone_lookup(default_lookup, true);
        need_clone = false;
    }
    bool open_type_class = true;
    bool firstarg = true;
    for (int i = 1; i < argc; i++) {
        char *arg = argv[i];
        // An argument beginning with "%" ends the parsing; everything after it is ignored.
        if (arg[0] == '%') break;
        if (arg[0] == '@') {
            omu_sockaddr_t addrs[20];
            int count = 0;
            omu_result_t result = tarnlib_getaddresses(arg + 1, 0, addrs, 20, &count);
            if (result != OMU_R_SUCCESS)
                fatal("couldn't get address for '%s': %s", arg + 1, omu_result_totext(result));
            // All addresses of the server name, up to 20, are added to the lookup's own list. The
            // name as typed is kept with each one. Several @ arguments add up, while addresscount
            // keeps just the last count.
            for (int j = 0; j < count; j++) {
                omu_netaddr_t na;
                omu_netaddr_fromsockaddr(&na, &addrs[j]);
                char text[OMU_NETADDR_TEXTSIZE];
                omu_netaddr_format(&na, text, sizeof(text));
                quarry_server_t *srv = make_server(text, arg + 1);
                OMU_LIST_APPEND(lookup->my_server_list, srv, link);
            }
            addresscount = count;
        } else if (arg[0] == '+') {
            plus_option(arg + 1, is_batchfile, lookup);
        } else if (arg[0] == '-') {
            if (arg[1] == '\0') {
                fprintf(stderr, "Invalid option: -\n");
                usage();
            }
            if (dash_option(arg + 1, i + 1 < argc ? argv[i + 1] : nullptr, &lookup,
                            &open_type_class, &need_clone, config_only, argc, argv, &firstarg))
                i++;
        } else {
            dns_rdatatype_t rdtype;
            dns_rdataclass_t rdclass;
            // A bare word is tried as a type, then as a class, and taken as a name if it is
            // neither. "mx" therefore selects a type; to look up a host of that name, use -q.
            if (open_type_class) {
                if (strncasecmp(arg, "ixfr=", 5) == 0) {
                    uint32_t serial;
                    if (parse_uint(&serial, arg + 5, 4294967295U, "serial number") != OMU_R_SUCCESS)
                        fatal("Couldn't parse serial number");
                    type_settings(lookup, dns_rdatatype_ixfr, serial);
                    continue;
                }
                if (quarry_type_fromtext(arg, &rdtype)) {
                    if (rdtype == dns_rdatatype_ixfr) {
                        fprintf(stderr, ";; Warning, ixfr requires a serial number\n");
                        continue;
                    }
                    type_settings(lookup, rdtype, 0);
                    continue;
                }
                if (quarry_class_fromtext(arg, &rdclass)) {
                    if (lookup->rdclassset) fprintf(stderr, ";; Warning, extra class option\n");
                    lookup->rdclass = rdclass;
                    lookup->rdclassset = true;
                    continue;
                }
            }
            if (!config_only) add_name_lookup(arg, &lookup, &need_clone, &firstarg, argc, argv);
        }
    }
    // Just the first usable line is handled here, so that there is something to start with;
    // quarryhost_shutdown fetches each later one. Both returns skip the root lookup below, so a
    // batch without usable lines queues nothing of its own.
    if (batchname != nullptr && !is_batchfile) {
        batchfp = strcmp(batchname, "-") == 0 ? stdin : fopen(batchname, "r");
        if (batchfp == nullptr) {
            perror(batchname);
            if (exitcode < 8) exitcode = 8;
            fatal("couldn't open specified batch file");
        }
        while (fgets(batchline, sizeof(batchline), batchfp) != nullptr) {
            if (!batch_line_usable(batchline)) continue;
            debug("batch line %s", batchline);
            char *bargv[14];
            int bargc = split_line(batchline, bargv, 14);
            for (int j = 0; j < bargc; j++) debug("batch argv %d: %s", j, bargv[j]);
            parse_args(true, false, bargc, bargv);
            return;
        }
        return;
    }
    // With no name given, the name servers of the root are asked for. This sets the type to NS
    // even if another one was chosen.
    if (OMU_LIST_EMPTY(lookup_list) && !config_only) {
        // A batch line may still hold its unused clone, which is taken instead of making another.
        // need_clone is then set so that the queued lookup is not destroyed at the end.
        if (need_clone) lookup = clone_lookup(default_lookup, true);
        need_clone = true;
        strcpy(lookup->textname, ".");
        lookup->rdtype = dns_rdatatype_ns;
        lookup->rdtypeset = true;
        lookup->trace_root = lookup->trace || lookup->ns_search_only;
        lookup->new_search = true;
        if (firstarg) printgreeting(argc, argv, lookup);
        OMU_LIST_APPEND(lookup_list, lookup, link);
    }
    // need_clone is still false when a batch line's clone was not queued. No list owns it in that
    // case, so it is freed here.
    if (!need_clone) destroy_lookup(lookup);
}

// Decides how the run goes on: it starts the next usable batch line, or shuts the loop down when
// there is no batch or its input has ended. Taking one line per call keeps a single batch line in
// work at a time, so input can also arrive slowly through a pipe.
void quarryhost_shutdown(void) {
    if (batchname == nullptr) {
        quarry_loop_shutdown();
        return;
    }
    // Makes the output so far visible before the next read, which may block when the batch comes
    // from a pipe or a terminal.
    fflush(stdout);
    // The end of input may already have been met while reading the previous line, for example when
    // the last line has no newline.
    if (feof(batchfp)) {
        batchname = nullptr;
        quarry_loop_shutdown();
        if (batchfp != stdin) fclose(batchfp);
        batchfp = nullptr;
        return;
    }
    while (fgets(batchline, sizeof(batchline), batchfp) != nullptr) {
        if (!batch_line_usable(batchline)) continue;
        debug("batch line %s", batchline);
        char *bargv[14];
        int bargc = split_line(batchline, bargv, 14);
        for (int j = 0; j < bargc; j++) debug("batch argv %d: %s", j, bargv[j]);
        parse_args(true, false, bargc, bargv);
        start_lookup();
        return;
    }
    // Just blank or comment lines were left. Clearing batchname makes a further call take the
    // plain shutdown path at the top, and clearing batchfp keeps main from closing the file again.
    batchname = nullptr;
    if (batchfp != stdin) fclose(batchfp);
    batchfp = nullptr;
    quarry_loop_shutdown();
}

int main(int argc, char **argv) {
    OMU_LIST_INIT(lookup_list);
    OMU_LIST_INIT(server_list);
    OMU_LIST_INIT(search_list);
    // -m is looked for before anything else, so that memory debugging
    // covers the whole run.
    for (int i = 1; i < argc; i++) {
        if (argv[i][0] != '-') continue;
        // The search is limited to the leading letters that take no value. In "-4m" the run is 2
        // and the "m" is found; in "-tmx" the run is 0, so the "m" of the type name is not
        // mistaken for the option.
        size_t run = strspn(argv[i] + 1, "46dhimnv");
        if (memchr(argv[i] + 1, 'm', run) != nullptr) {
            memdebugging = true;
            break;
        }
    }
    progname = argv[0];
    argv0 = argv[0];
    check_result(omu_app_start(), "omu_app_start");
    setup_libs();
    parse_args(false, false, argc, argv);
    setup_system();
    // Done after setup_system, and also turns searching on, since a default domain has no use
    // without it. This overrides an earlier +nosearch.
    if (domainopt[0] != '\0') {
        set_search_domain(domainopt);
        usesearch = true;
    }
    quarry_run(nullptr);
    // The loop may have ended on an interrupt while the task was busy: once
    // cancel_all has taken the engine lock no callback runs any more, so the
    // batch state is only released after it.
    cancel_all();
    // Batch lines are cloned from the default lookup while the loop runs, so it can be released no
    // earlier than here.
    if (default_lookup != nullptr) destroy_lookup(default_lookup);
    // batchfp is still set just when the run ended before the batch input did.
    if (batchfp != nullptr && batchfp != stdin) fclose(batchfp);
    destroy_libs();
    omu_app_finish();
    // Not simply zero: failures on the way raise this value, as parse_args does with 8 for a batch
    // file that cannot be opened.
    return exitcode;
}
