// asker: the interactive lookup tool. Looks up the names on its command
// line once, or reads commands at a prompt ("set", "server", names), and
// prints answers in the label-and-value form.
#include <dns/message.h>
#include <dns/rdata.h>
#include <dns/rdata/generic/soa_6.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <omu/app.h>
#include <omu/util.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quarryhost.h"

// Builds lookups from arguments or typed commands and prints the replies, while the engine behind
// quarryhost.h does the sending and waiting. Options are kept in the statics below and in globals
// shared with the engine, and addlookup copies them into each new lookup, so a "set" affects later
// names but not one already queued. At the prompt, getinput reads commands until a lookup is
// queued and starts it; printmessage shows the reply, and quarryhost_shutdown sends the kept
// event, which runs getinput again. With a name on the command line there is no prompt, and the
// same hook ends the loop.
static bool short_form = true, tcpmode = false, identify = false, stats = true, comments = true,
            section_question = true, section_answer = true, section_authority = true,
            section_additional = true, recurse = true, aaonly = false, nofail = true,
            in_use = false;
// Type and class are kept as text: show_settings prints them as they are and addlookup converts
// them for each lookup.
static char deftype[32] = "A";
static char defclass[32] = "IN";
static char domainopt[1023] = "";
// The prompt loop's start event, kept and sent again for the next command.
static omu_event_t *global_event = nullptr;

// Indexed by record type number, 0 to 41, with a placeholder where no wording exists. The order
// and the count must stay in step with the bound in printrdata.
static const char *const rtypetext[] = {"rtype_0 = ",
                                        "internet address = ",
                                        "nameserver = ",
                                        "md = ",
                                        "mf = ",
                                        "canonical name = ",
                                        "soa = ",
                                        "mb = ",
                                        "mg = ",
                                        "mr = ",
                                        "rtype_10 = ",
                                        "protocol = ",
                                        "name = ",
                                        "hinfo = ",
                                        "minfo = ",
                                        "mail exchanger = ",
                                        "text = ",
                                        "rp = ",
                                        "afsdb = ",
                                        "x25 address = ",
                                        "isdn address = ",
                                        "rt = ",
                                        "nsap = ",
                                        "nsap_ptr = ",
                                        "signature = ",
                                        "key = ",
                                        "px = ",
                                        "gpos = ",
                                        "has AAAA address ",
                                        "loc = ",
                                        "next = ",
                                        "rtype_31 = ",
                                        "rtype_32 = ",
                                        "service = ",
                                        "rtype_34 = ",
                                        "naptr = ",
                                        "kx = ",
                                        "cert = ",
                                        "v6 address = ",
                                        "dname = ",
                                        "rtype_40 = ",
                                        "optional = "};

// Empty on purpose: what asker shows of a reply is printed by printmessage.
void received(int bytes, const omu_sockaddr_t *from, quarry_query_t *query) {
    (void)bytes;
    (void)from;
    (void)query;
}

// Empty as well; nothing is reported while a server is being tried.
void trying(char *frm, quarry_lookup_t *lookup) {
    (void)frm;
    (void)lookup;
}

// The record data as text in a buffer that doubles until it fits; records
// without a text form of their own print in the generic form.
static void printrdata(dns_rdata_t *rdata) {
    // 41 is the last index of rtypetext; a higher type prints its number instead of reading past
    // the table.
    if (rdata->type <= 41)
        fputs(rtypetext[rdata->type], stdout);
    else
        printf("rdata_%d = ", rdata->type);
    unsigned int size = 1024;
    for (;;) {
        // A new buffer for each round, so a partial text from a failed attempt is not printed. The
        // sizes run 1024, 2048, 4096 and so on.
        omu_buffer_t *b = nullptr;
        check_result(omu_buffer_allocate(mctx, &b, size), "omu_buffer_allocate");
        // Lack of space is the one result that is retried; after any other, the loop prints what
        // the buffer holds and ends.
        if (quarry_rdata_text(rdata, b) == OMU_R_NOSPACE) {
            omu_buffer_free(&b);
            size *= 2;
            continue;
        }
        // The text in the buffer is not null-terminated, so the length is given as the precision.
        printf("%.*s\n", static_cast<int>(b->used), static_cast<char *>(b->base));
        omu_buffer_free(&b);
        return;
    }
}

static void printsoa(dns_rdata_t *rdata) {
    dns_rdata_soa_t soa;
    check_result(dns_rdata_tostruct(rdata, &soa, nullptr), "dns_rdata_tostruct");
    char namebuf[1024];
    dns_name_format(&soa.origin, namebuf, sizeof(namebuf));
    printf("\torigin = %s\n", namebuf);
    dns_name_format(&soa.contact, namebuf, sizeof(namebuf));
    printf("\tmail addr = %s\n", namebuf);
    printf("\tserial = %u\n", soa.serial);
    printf("\trefresh = %u\n", soa.refresh);
    printf("\tretry = %u\n", soa.retry);
    printf("\texpire = %u\n", soa.expire);
    printf("\tminimum = %u\n", soa.minimum);
    dns_rdata_freestruct(&soa);
}

// Walks three levels: names in the section, record sets of each name, records of each set. The
// message keeps the cursor for the names, so first and next calls must not be mixed with another
// walk over the same section.
static void printsection(dns_message_t *msg, dns_section_t section) {
    // An empty section has no first name, and nothing is printed.
    if (dns_message_firstname(msg, section) != OMU_R_SUCCESS) return;
    do {
        dns_name_t *name = nullptr;
        dns_message_currentname(msg, section, &name);
        char namebuf[1024];
        dns_name_format(name, namebuf, sizeof(namebuf));
        for (dns_rdataset_t *rds = OMU_LIST_HEAD(name->list); rds != nullptr;
             rds = OMU_LIST_NEXT(rds, link)) {
            for (omu_result_t r = dns_rdataset_first(rds); r == OMU_R_SUCCESS;
                 r = dns_rdataset_next(rds)) {
                dns_rdata_t rdata = DNS_RDATA_INIT;
                dns_rdataset_current(rds, &rdata);
                // Address records get the two-line form in the answer section alone; in the
                // authority and additional sections they print on one line through printrdata.
                if (rdata.type == dns_rdatatype_a && section == DNS_SECTION_ANSWER) {
                    printf("Name:\t%s\n", namebuf);
                    char addr[16];
                    omu_buffer_t b;
                    omu_buffer_init(&b, addr, sizeof(addr));
                    if (dns_rdata_totext(&rdata, nullptr, &b) != OMU_R_SUCCESS) b.used = 0;
                    printf("Address: %.*s\n", static_cast<int>(b.used), addr);
                } else if (rdata.type == dns_rdatatype_soa && rdata.length >= 22) {
                    printf("%s\n", namebuf);
                    printsoa(&rdata);
                } else {
                    printf("%s\t", namebuf);
                    printrdata(&rdata);
                }
            }
        }
    } while (dns_message_nextname(msg, section) == OMU_R_SUCCESS);
}

// The longer listing for "set debug". It prints the title even when the section is empty, so all
// sections show up in the output.
static void detailsection(dns_message_t *msg, dns_section_t section) {
    // Indexed by section number, so the order has to follow the DNS_SECTION constants.
    static const char *const titles[] = {
        "    QUESTIONS:", "    ANSWERS:", "    AUTHORITY RECORDS:", "    ADDITIONAL RECORDS:"};
    printf("%s\n", titles[section]);
    if (dns_message_firstname(msg, section) != OMU_R_SUCCESS) return;
    do {
        dns_name_t *name = nullptr;
        dns_message_currentname(msg, section, &name);
        char namebuf[1024];
        dns_name_format(name, namebuf, sizeof(namebuf));
        for (dns_rdataset_t *rds = OMU_LIST_HEAD(name->list); rds != nullptr;
             rds = OMU_LIST_NEXT(rds, link)) {
            // A question carries a name, type and class but no record data or TTL, so it is
            // printed here and the record loop is skipped.
            if (section == DNS_SECTION_QUESTION) {
                char t[32], c[32];
                dns_rdatatype_format(rds->type, t, sizeof(t));
                dns_rdataclass_format(rds->rdclass, c, sizeof(c));
                printf("\t%s, type = %s, class = %s\n", namebuf, t, c);
                continue;
            }
            for (omu_result_t r = dns_rdataset_first(rds); r == OMU_R_SUCCESS;
                 r = dns_rdataset_next(rds)) {
                dns_rdata_t rdata = DNS_RDATA_INIT;
                dns_rdataset_current(rds, &rdata);
                printf("    ->  %s\n", namebuf);
                if (rdata.type == dns_rdatatype_soa && rdata.length >= 22) {
                    printsoa(&rdata);
                } else {
                    printf("\t");
                    printrdata(&rdata);
                }
            }
            // The TTL belongs to the whole record set, so it is printed once after its records and
            // not after each of them.
            printf("\tttl = %u\n", rds->ttl);
        }
    } while (dns_message_nextname(msg, section) == OMU_R_SUCCESS);
}

// Prints one reply: the server, the full listing if debug is set, then either the error or the
// answer. It reports success to the engine also when the server returned an error code, since the
// message was handled.
omu_result_t printmessage(quarry_query_t *query, dns_message_t *msg, bool headers) {
    (void)headers;  // the engine always asks for headers
    debug("printmessage()");
    char servtext[64];
    omu_sockaddr_format(&query->sockaddr, servtext, sizeof(servtext));
    printf("Server:\t\t%s\n", query->userarg);
    printf("Address:\t%s\n", servtext);
    puts("");
    if (!short_form) {
        puts("------------");
        // The detailed listing comes in addition to the normal answer below, not in its place.
        for (int s = 0; s < DNS_SECTION_MAX; s++) detailsection(msg, s);
        puts("------------");
    }
    if (msg->rcode != 0) {
        char nametext[1024];
        dns_name_format(query->lookup->name, nametext, sizeof(nametext));
        // For a name that does not exist, the text the user typed is shown; for other errors, the
        // name that was actually asked for, which may include a search domain.
        printf("** server can't find %s: %s\n",
               msg->rcode == dns_rcode_nxdomain ? query->lookup->textname : nametext,
               quarry_rcode_totext(msg->rcode));
        debug("returning with rcode == 0");
        return OMU_R_SUCCESS;
    }
    if ((msg->flags & DNS_MESSAGEFLAG_AA) == 0) puts("Non-authoritative answer:");
    // A reply without an error can still have no records, for example when the name exists but has
    // no record of the wanted type.
    if (!OMU_LIST_EMPTY(msg->sections[DNS_SECTION_ANSWER]))
        printsection(msg, DNS_SECTION_ANSWER);
    else
        printf("*** Can't find %s: No answer\n", query->lookup->textname);
    // Authority and additional records are shown just for non-authoritative replies to types other
    // than A, so a plain address lookup stays short.
    if ((msg->flags & DNS_MESSAGEFLAG_AA) == 0 && query->lookup->rdtype != dns_rdatatype_a) {
        puts("\nAuthoritative answers can be found from:");
        printsection(msg, DNS_SECTION_AUTHORITY);
        printsection(msg, DNS_SECTION_ADDITIONAL);
    }
    return OMU_R_SUCCESS;
}

// Runs when a lookup is finished. At the prompt it sends the kept event, which brings getinput
// back; otherwise, as after a one-shot lookup, it ends the engine's loop.
void quarryhost_shutdown(void) {
    lookup_counter = 0;
    debug("quarryhost_shutdown()");
    if (in_use && global_event != nullptr) {
        // Ours again when getinput runs; queued, it belongs to the task.
        omu_event_t *event = global_event;
        // Cleared before sending, so that main does not free an event that is waiting in the
        // queue.
        global_event = nullptr;
        quarry_send_event(&event);
    } else {
        quarry_loop_shutdown();
    }
}

// Prints the servers, and after them the options unless serv_only is set, as it is after a
// "server" command.
static void show_settings(bool full, bool serv_only) {
    (void)full;  // every server is listed either way
    for (quarry_server_t *srv = OMU_LIST_HEAD(server_list); srv != nullptr;
         srv = OMU_LIST_NEXT(srv, link)) {
        omu_sockaddr_t sockaddr;
        check_result(get_address(srv->servername, port, &sockaddr), "get_address");
        char sockstr[64];
        omu_sockaddr_format(&sockaddr, sockstr, sizeof(sockstr));
        printf("Default server: %s\nAddress: %s\n", srv->userarg, sockstr);
    }
    if (serv_only) return;
    printf("\nSet options:\n");
    printf("  %s\t\t\t%s\t\t%s\n", tcpmode ? "vc" : "novc", short_form ? "nodebug" : "debug",
           debugging ? "d2" : "nod2");
    printf("  %s\t\t%s\n", usesearch ? "search" : "nosearch", recurse ? "recurse" : "norecurse");
    printf("  timeout = %u\t\tretry = %d\tport = %u\n", timeout, tries, port);
    printf("  querytype = %-8s\tclass = %s\n", deftype, defclass);
    printf("  srchlist = ");
    for (quarry_searchlist_t *s = OMU_LIST_HEAD(search_list); s != nullptr;
         s = OMU_LIST_NEXT(s, link)) {
        // The origins are joined by slashes, with none after the last.
        printf("%s", s->origin);
        if (OMU_LIST_NEXT(s, link) != nullptr) printf("/");
    }
    printf("\n");
}

// Checks the name before setoption stores it, so a mistyped type is reported and the previous
// setting stays.
static bool testtype(const char *typetext) {
    dns_rdatatype_t rdtype;
    if (quarry_type_fromtext(typetext, &rdtype)) return true;
    printf("unknown query type: %s\n", typetext);
    return false;
}

static bool testclass(const char *typetext) {
    dns_rdataclass_t rdclass;
    if (quarry_class_fromtext(typetext, &rdclass)) return true;
    printf("unknown query class: %s\n", typetext);
    return false;
}

// The option matches when its first n characters equal the entry's (n one
// more than the entry's length asks for the whole option).
static bool opt_is(const char *opt, const char *entry, size_t n) {
    // With n shorter than the entry, an abbreviation works: "rec" with 3 accepts "rec" and
    // "recurse". With n one longer, the terminating null is compared too, so "vc" with 3 does not
    // accept "vcx".
    return strncasecmp(opt, entry, n) == 0;
}

static void set_uint(uint32_t *target, const char *value, uint32_t max, const char *desc) {
    uint32_t n;
    // The target is written only when the parse succeeds, so a bad number leaves the old setting
    // in force.
    if (parse_uint(&n, value, max, desc) == OMU_R_SUCCESS) *target = n;
}

// Serves both "set" at the prompt and dash options on the command line. The first match wins. For
// entries that take a value, n covers the equals sign, so a match guarantees that strchr finds one
// and the pointer after it is valid.
static void setoption(char *opt) {
    uint32_t n;
    if (opt_is(opt, "all", 4)) {
        show_settings(true, false);
    } else if (opt_is(opt, "class=", 6) || opt_is(opt, "cl=", 3)) {
        const char *v = strchr(opt, '=') + 1;
        if (testclass(v)) snprintf(defclass, sizeof(defclass), "%s", v);
    } else if (opt_is(opt, "type=", 5) || opt_is(opt, "ty=", 3) || opt_is(opt, "querytype=", 10) ||
               opt_is(opt, "query=", 6) || opt_is(opt, "qu=", 3) || opt_is(opt, "q=", 2)) {
        const char *v = strchr(opt, '=') + 1;
        if (testtype(v)) snprintf(deftype, sizeof(deftype), "%s", v);
    } else if (opt_is(opt, "domain=", 7) || opt_is(opt, "do=", 3)) {
        snprintf(domainopt, sizeof(domainopt), "%s", strchr(opt, '=') + 1);
        set_search_domain(domainopt);
        // Naming a domain also turns the search list on, as it would otherwise have no effect.
        usesearch = true;
    } else if (opt_is(opt, "port=", 5) || opt_is(opt, "po=", 3)) {
        // The port is a 16-bit type, so the value passes through a 32-bit copy. The limit of 65535
        // makes the cast back exact, and on a bad number the copy still holds the old port.
        n = port;
        set_uint(&n, strchr(opt, '=') + 1, 65535, "port");
        port = static_cast<in_port_t>(n);
    } else if (opt_is(opt, "timeout=", 8) || opt_is(opt, "t=", 2)) {
        n = timeout;
        set_uint(&n, strchr(opt, '=') + 1, 4294967295U, "timeout");
        timeout = n;
    } else if (opt_is(opt, "rec", 3)) {
        recurse = true;
    } else if (opt_is(opt, "norec", 5)) {
        recurse = false;
    } else if (opt_is(opt, "retry=", 6) || opt_is(opt, "ret=", 4)) {
        n = static_cast<uint32_t>(tries);
        // The limit is the largest int, since tries is signed and the value is cast back to it.
        set_uint(&n, strchr(opt, '=') + 1, 2147483647, "tries");
        tries = static_cast<int>(n);
    } else if (opt_is(opt, "def", 3)) {
        usesearch = true;
    } else if (opt_is(opt, "nodef", 5)) {
        usesearch = false;
    } else if (opt_is(opt, "vc", 3)) {
        tcpmode = true;
    } else if (opt_is(opt, "novc", 5)) {
        tcpmode = false;
    } else if (opt_is(opt, "deb", 3)) {
        // Debug switches two things: the detailed listing in printmessage and the engine's
        // showsearch flag. "nodebug" sets both back.
        short_form = false;
        showsearch = true;
    } else if (opt_is(opt, "nodeb", 5)) {
        short_form = true;
        showsearch = false;
    } else if (opt_is(opt, "d2", 2)) {
        debugging = true;
    } else if (opt_is(opt, "nod2", 4)) {
        debugging = false;
    } else if (opt_is(opt, "search", 3)) {
        usesearch = true;
    } else if (opt_is(opt, "nosearch", 5)) {
        usesearch = false;
    } else if (opt_is(opt, "sil", 3)) {
        // accepted, no effect
    } else if (opt_is(opt, "fail", 3)) {
        nofail = false;
    } else if (opt_is(opt, "nofail", 3)) {
        nofail = true;
    } else {
        printf("*** Invalid option: %s\n", opt);
    }
}

// Queues a lookup and does not start it: getinput starts it at the prompt, and the engine's run
// does so for a name on the command line.
static void addlookup(const char *opt) {
    dns_rdatatype_t rdtype = dns_rdatatype_a;
    dns_rdataclass_t rdclass = dns_rdataclass_in;
    // If the stored text does not convert, the lookup falls back to type A, and class IN below,
    // after a message.
    if (!quarry_type_fromtext(deftype, &rdtype)) {
        printf("unknown query type: %s\n", deftype);
        rdtype = dns_rdatatype_a;
    }
    if (!quarry_class_fromtext(defclass, &rdclass)) {
        printf("unknown query class: %s\n", defclass);
        rdclass = dns_rdataclass_in;
    }
    quarry_lookup_t *lookup = make_empty_lookup();
    char store[MXNAME];
    if (get_reverse(store, sizeof(store), opt, lookup->ip6_int, true) == OMU_R_SUCCESS) {
        snprintf(lookup->textname, sizeof(lookup->textname), "%s", store);
        lookup->rdtype = dns_rdatatype_ptr;
    } else {
        snprintf(lookup->textname, sizeof(lookup->textname), "%s", opt);
        lookup->rdtype = rdtype;
    }
    lookup->rdtypeset = true;
    lookup->rdclass = rdclass;
    lookup->rdclassset = true;
    lookup->trace = lookup->trace_root = lookup->ns_search_only = false;
    lookup->identify = identify;
    lookup->recurse = recurse;
    lookup->aaonly = aaonly;
    lookup->retries = static_cast<uint32_t>(tries);
    lookup->udpsize = 0;
    lookup->comments = comments;
    lookup->tcp_mode = tcpmode;
    lookup->stats = stats;
    lookup->section_question = section_question;
    lookup->section_answer = section_answer;
    lookup->section_authority = section_authority;
    lookup->section_additional = section_additional;
    lookup->new_search = true;
    // When nofail is off, the value chosen by make_empty_lookup stays.
    if (nofail) lookup->servfail_stops = false;
    OMU_LIST_APPEND(lookup_list, lookup, link);
    debug("looking up %s", lookup->textname);
}

// Reads and carries out one line. It returns after a blank line as well; the loop in getinput then
// prompts again.
static void get_next_command(void) {
    // Answers go to standard output and the prompt to standard error, so they are flushed in turn
    // to keep their order on a terminal.
    fflush(stdout);
    static char buf[65535];
    fputs("> ", stderr);
    fflush(stderr);
    // Reading may wait as long as the user likes, so it is enclosed in this pair; every way out
    // has to pass quarry_unblock, which is why the null check comes after it.
    quarry_block();
    char *line = fgets(buf, sizeof(buf), stdin);
    quarry_unblock();
    if (line == nullptr) {
        // End of input works like "exit": the loop in getinput sees in_use false and shuts down.
        in_use = false;
        return;
    }
    char *input = buf;
    char *ptr = next_token(&input, " \t\r\n");
    if (ptr == nullptr) return;
    char *arg = next_token(&input, " \t\r\n");
    // Only the first two words of a line count. "set" without an argument does not match here and
    // ends up in addlookup as a name.
    if (strcasecmp(ptr, "set") == 0 && arg != nullptr) {
        setoption(arg);
    } else if (strcasecmp(ptr, "server") == 0 || strcasecmp(ptr, "lserver") == 0) {
        set_nameserver(arg);
        check_ra = false;
        show_settings(true, true);
    } else if (strcasecmp(ptr, "exit") == 0) {
        in_use = false;
    } else if (strcasecmp(ptr, "help") == 0 || strcasecmp(ptr, "?") == 0) {
        printf("The '%s' command is not yet implemented.\n", ptr);
    } else if (strcasecmp(ptr, "finger") == 0 || strcasecmp(ptr, "root") == 0 ||
               strcasecmp(ptr, "ls") == 0 || strcasecmp(ptr, "view") == 0) {
        printf("The '%s' command is not implemented.\n", ptr);
    } else {
        addlookup(ptr);
    }
}

static void parse_args(int argc, char **argv) {
    bool have_lookup = false;
    usesearch = true;
    for (argc--, argv++; argc > 0; argc--, argv++) {
        debug("main parsing %s", argv[0]);
        if (argv[0][0] == '-') {
            if (argv[0][1] != '\0') {
                setoption(&argv[0][1]);
            } else {
                have_lookup = true;
            }
        } else {
            if (!have_lookup) {
                have_lookup = true;
                // During argument parsing, in_use means that a name was given; main turns the
                // meaning round afterwards.
                in_use = true;
                addlookup(argv[0]);
            } else {
                set_nameserver(argv[0]);
                check_ra = false;
            }
        }
    }
}

// The prompt loop, on the engine's task: reads commands until one queues a
// lookup, then starts the engine; quarryhost_shutdown sends the event back
// for the next command.
static void getinput(omu_task_t *, omu_event_t *event) {
    // After an interrupt the loop is over: no more commands are read.
    quarry_lock();
    // Read under the engine's lock, because an interrupt can set it from outside this task.
    bool over = cancel_now;
    quarry_unlock();
    if (over) {
        // This event is not in global_event at this point, so main will not free it and it has to
        // be freed here.
        omu_event_free(&event);
        return;
    }
    // Kept from here on, so that quarryhost_shutdown can send it for the next command, or main can
    // free it when the loop ends.
    global_event = event;
    while (in_use) {
        get_next_command();
        // Commands such as "set" queue nothing, and the loop reads on. Once a lookup is queued,
        // the function returns, because the engine needs this task to process the replies.
        if (!OMU_LIST_EMPTY(lookup_list)) {
            quarry_lock();
            start_lookup();
            quarry_unlock();
            return;
        }
    }
    quarry_loop_shutdown();
}

int main(int argc, char **argv) {
    // The lists come first: parse_args may already append a lookup or name a server.
    OMU_LIST_INIT(lookup_list);
    OMU_LIST_INIT(server_list);
    OMU_LIST_INIT(search_list);
    check_ra = true;
    check_result(omu_app_start(), "omu_app_start");
    setup_libs();
    progname = argv[0];
    parse_args(argc, argv);
    setup_system();
    // The domain was applied once when the option was parsed; it is applied again after
    // setup_system so that the user's choice is the last one made.
    if (domainopt[0] != '\0') set_search_domain(domainopt);
    bool oneshot = in_use;
    // From here on in_use means that the prompt is active: false for a one-shot lookup, true
    // otherwise. quarryhost_shutdown and getinput both rely on this sense.
    in_use = !in_use;
    quarry_run(oneshot ? onrun_callback : getinput);
    puts("");
    debug("done, and starting to shut down");
    // Still held after "exit" or end of input; null after a one-shot lookup, or when the event was
    // sent and getinput freed it itself.
    if (global_event != nullptr) omu_event_free(&global_event);
    cancel_all();
    destroy_libs();
    omu_app_finish();
    return 0;
}
