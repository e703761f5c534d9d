// The text form of a message: header lines, the EDNS line and its option
// lines, the sections, and the TSIG and SIG(0) pseudo-sections. Records
// are written by the master-file text writer.

#include <dns/masterdump.h>
#include <dns/message.h>
#include <dns/message_text.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <omu/assertions.h>
#include <omu/buffer.h>

#include <cstdio>
#include <cstring>

namespace {

// Indexed directly by opcode, with all 16 values of the four-bit field filled, so a lookup needs
// no null check once the index is below 16.
constexpr const char *opcode_text[16] = {
    "QUERY",      "IQUERY",     "STATUS",     "RESERVED3",  "NOTIFY",     "UPDATE",
    "RESERVED6",  "RESERVED7",  "RESERVED8",  "RESERVED9",  "RESERVED10", "RESERVED11",
    "RESERVED12", "RESERVED13", "RESERVED14", "RESERVED15",
};

// Indexed by rcode from 0 to 16. Adding an entry also means raising the bound of 17 tested in
// dns_message_totext, which prints larger codes as numbers.
constexpr const char *rcode_text[17] = {
    "NOERROR",    "FORMERR",    "SERVFAIL",   "NXDOMAIN",   "NOTIMP",  "REFUSED",
    "YXDOMAIN",   "YXRRSET",    "NXRRSET",    "NOTAUTH",    "NOTZONE", "RESERVED11",
    "RESERVED12", "RESERVED13", "RESERVED14", "RESERVED15", "BADVERS",
};

// This table and the next share the section numbers as index, so the order of the entries must
// follow the DNS_SECTION values. An UPDATE message uses the same four slots under other names.
constexpr const char *section_text[DNS_SECTION_MAX] = {"QUESTION", "ANSWER", "AUTHORITY",
                                                       "ADDITIONAL"};
constexpr const char *update_section_text[DNS_SECTION_MAX] = {"ZONE", "PREREQUISITE", "UPDATE",
                                                              "ADDITIONAL"};

// A piece goes in only when the free space exceeds its length.
omu_result_t add(omu_buffer_t *target, const char *text, size_t len) {
    // With 5 bytes free a 5-byte piece is refused, and with 6 free it goes in and leaves one. The
    // test comes before the copy, so a refused piece leaves the buffer as it was.
    if (omu_buffer_availablelength(target) <= len) return OMU_R_NOSPACE;
    omu__buffer_putmem(target, reinterpret_cast<const unsigned char *>(text),
                       static_cast<unsigned int>(len));
    return OMU_R_SUCCESS;
}

omu_result_t add(omu_buffer_t *target, const char *text) {
    return add(target, text, strlen(text));
}

template <typename... Args>
omu_result_t addf(omu_buffer_t *target, const char *format, Args... args) {
    // Callers may format only short pieces here: 31 characters is the most that fits beside the
    // terminator. A longer result stops at the INSIST instead of being cut short.
    char piece[32];
    int n = snprintf(piece, sizeof(piece), format, args...);
    INSIST(n >= 0 && static_cast<size_t>(n) < sizeof(piece));
    return add(target, piece, static_cast<size_t>(n));
}

// Returns from the enclosing function on the first failure, leaving whatever was already written
// in the target. The do/while form makes it a single statement, which the unbraced if/else uses
// below depend on.
#define CHECK(op)                                                 \
    do {                                                          \
        omu_result_t check_result_ = (op);                        \
        if (check_result_ != OMU_R_SUCCESS) return check_result_; \
    } while (0)

bool is_update(const dns_message_t *msg) {
    return msg->opcode == dns_opcode_update;
}

// The OPT record's options, one line each.
omu_result_t opt_options(dns_rdataset_t *opt, omu_buffer_t *target) {
    // A record set with no record yields no lines and counts as success. Only the first record is
    // read.
    if (dns_rdataset_first(opt) != OMU_R_SUCCESS) return OMU_R_SUCCESS;
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(opt, &rdata);
    const unsigned char *p = rdata.data;
    unsigned int left = rdata.length;
    // Each round takes a 4-byte header (code, then length, both high byte first) and then len
    // bytes of data. The bytes 00 03 00 02 61 62 give code 3 and length 2, written as "; NSID: 61
    // 62  (a) (b)".
    while (left > 0) {
        // The record data's reader checked the option framing; a record
        // built otherwise is still never read past its end.
        if (left < 4) return DNS_R_FORMERR;
        unsigned int code = (p[0] << 8) | p[1];
        unsigned int len = (p[2] << 8) | p[3];
        p += 4;
        left -= 4;
        // Must come before the data is read or left is reduced: left is unsigned, so subtracting a
        // larger len would wrap and keep the loop running past the record.
        if (len > left) return DNS_R_FORMERR;
        if (code == 3) {
            CHECK(add(target, "; NSID"));
        } else {
            CHECK(add(target, "; OPT="));
            CHECK(addf(target, "%u", code));
        }
        // An option without data gets its name or number alone, with no colon. Otherwise the data
        // is written twice, first in hex and then as characters.
        if (len != 0) {
            CHECK(add(target, ": "));
            for (unsigned int i = 0; i < len; i++) CHECK(addf(target, "%02x ", p[i]));
            for (unsigned int i = 0; i < len; i++) {
                CHECK(add(target, " ("));
                // Bytes outside printable ASCII become a dot, so option data cannot put control
                // characters or line breaks into the text.
                char c = (p[i] >= 0x20 && p[i] < 0x7f) ? static_cast<char>(p[i]) : '.';
                CHECK(add(target, &c, 1));
                CHECK(add(target, ")"));
            }
        }
        CHECK(add(target, "\n"));
        p += len;
        left -= len;
    }
    return OMU_R_SUCCESS;
}

// A TSIG or SIG(0) pseudo-section.
omu_result_t sig_pseudosection(const char *heading, const dns_name_t *owner,
                               dns_rdataset_t *rdataset, const dns_master_style_t *style,
                               dns_messagetextflag_t flags, omu_buffer_t *target) {
    if ((flags & DNS_MSGTEXT_NOCOMMENTS) == 0) CHECK(add(target, heading));
    // The result is held, not returned at once, so that the blank line is still attempted after a
    // failed write. The writer's error takes precedence, and the blank line's own error is
    // reported only if the record text succeeded.
    omu_result_t result = dns_master_rdatasettotext(owner, rdataset, style, target);
    if ((flags & (DNS_MSGTEXT_NOHEADERS | DNS_MSGTEXT_NOCOMMENTS)) == 0) {
        omu_result_t blank = add(target, "\n");
        if (result == OMU_R_SUCCESS) result = blank;
    }
    return result;
}

}  // namespace

omu_result_t dns_opcode_totext(dns_opcode_t opcode, omu_buffer_t *target) {
    REQUIRE(opcode < 16);
    REQUIRE(OMU_BUFFER_VALID(target));
    const char *text = opcode_text[opcode];
    size_t len = strlen(text);
    // Unlike add, this accepts a text that fills the buffer exactly: "QUERY" fits in 5 free bytes.
    // No terminator is written.
    if (omu_buffer_availablelength(target) < len) return OMU_R_NOSPACE;
    omu__buffer_putmem(target, reinterpret_cast<const unsigned char *>(text),
                       static_cast<unsigned int>(len));
    return OMU_R_SUCCESS;
}

omu_result_t dns_message_sectiontotext(dns_message_t *msg, dns_section_t section,
                                       const dns_master_style_t *style, dns_messagetextflag_t flags,
                                       omu_buffer_t *target) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    REQUIRE(target != nullptr);
    REQUIRE(style != nullptr);
    // Only real sections: there is no text (and no list) for "any".
    REQUIRE(section >= 0 && section < DNS_SECTION_MAX);

    // Starts the message's own walk over this section, so a caller must not be midway through
    // walking the same section. An empty section returns success with not even a heading written.
    omu_result_t result = dns_message_firstname(msg, section);
    if (result != OMU_R_SUCCESS) return OMU_R_SUCCESS;

    if ((flags & DNS_MSGTEXT_NOCOMMENTS) == 0) {
        CHECK(add(target, ";; "));
        CHECK(add(target, is_update(msg) ? update_section_text[section] : section_text[section]));
        CHECK(add(target, " SECTION:\n"));
    }
    do {
        dns_name_t *name = nullptr;
        dns_message_currentname(msg, section, &name);
        for (dns_rdataset_t *rds = OMU_LIST_HEAD(name->list); rds != nullptr;
             rds = OMU_LIST_NEXT(rds, link)) {
            // Question entries have a name, type and class but no record data, so they go through
            // a separate writer and are prefixed with a semicolon.
            if (section == DNS_SECTION_QUESTION) {
                CHECK(add(target, ";"));
                CHECK(dns_master_questiontotext(name, rds, style, target));
            } else {
                CHECK(dns_master_rdatasettotext(name, rds, style, target));
            }
        }
        result = dns_message_nextname(msg, section);
    } while (result == OMU_R_SUCCESS);

    if ((flags & (DNS_MSGTEXT_NOHEADERS | DNS_MSGTEXT_NOCOMMENTS)) == 0) CHECK(add(target, "\n"));
    return OMU_R_SUCCESS;
}

// A pseudo-section whose record is absent writes nothing and succeeds, which lets
// dns_message_totext ask for each one unconditionally. An unknown section value is returned as an
// error, not asserted.
omu_result_t dns_message_pseudosectiontotext(dns_message_t *msg, dns_pseudosection_t section,
                                             const dns_master_style_t *style,
                                             dns_messagetextflag_t flags, omu_buffer_t *target) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    REQUIRE(target != nullptr);
    REQUIRE(style != nullptr);

    switch (section) {
        case DNS_PSEUDOSECTION_OPT: {
            dns_rdataset_t *opt = dns_message_getopt(msg);
            if (opt == nullptr) return OMU_R_SUCCESS;
            if ((flags & DNS_MSGTEXT_NOCOMMENTS) == 0)
                CHECK(add(target, ";; OPT PSEUDOSECTION:\n"));
            CHECK(add(target, "; EDNS: version: "));
            // OPT reuses the TTL field: the version is in bits 16 to 23, the DO flag is 0x8000,
            // and the low 15 bits should be zero. A TTL of 0x00018001 prints version 1, " do" and
            // "MBZ: 0001".
            CHECK(addf(target, "%u", (opt->ttl >> 16) & 0xffU));
            CHECK(add(target, ", flags:"));
            if ((opt->ttl & 0x8000U) != 0) CHECK(add(target, " do"));
            unsigned int mbz = opt->ttl & 0x7fffU;
            if (mbz != 0) {
                CHECK(add(target, "; MBZ: "));
                CHECK(addf(target, "%.4x ", mbz));
                CHECK(add(target, ", udp: "));
            } else {
                CHECK(add(target, "; udp: "));
            }
            // OPT carries the sender's UDP payload size in the class field, so it is printed as a
            // number and not as a class name.
            CHECK(addf(target, "%u\n", static_cast<unsigned int>(opt->rdclass)));
            return opt_options(opt, target);
        }
        case DNS_PSEUDOSECTION_TSIG: {
            dns_name_t *owner = nullptr;
            dns_rdataset_t *tsig = dns_message_gettsig(msg, &owner);
            if (tsig == nullptr) return OMU_R_SUCCESS;
            return sig_pseudosection(";; TSIG PSEUDOSECTION:\n", owner, tsig, style, flags, target);
        }
        case DNS_PSEUDOSECTION_SIG0: {
            dns_name_t *owner = nullptr;
            dns_rdataset_t *sig0 = dns_message_getsig0(msg, &owner);
            if (sig0 == nullptr) return OMU_R_SUCCESS;
            return sig_pseudosection(";; SIG0 PSEUDOSECTION:\n", owner, sig0, style, flags, target);
        }
        default:
            return OMU_R_UNEXPECTED;
    }
}

omu_result_t dns_message_totext(dns_message_t *msg, const dns_master_style_t *style,
                                dns_messagetextflag_t flags, omu_buffer_t *target) {
    REQUIRE(DNS_MESSAGE_VALID(msg));
    REQUIRE(target != nullptr);
    REQUIRE(style != nullptr);

    if ((flags & DNS_MSGTEXT_NOHEADERS) == 0) {
        const bool update = is_update(msg);
        CHECK(add(target, ";; ->>HEADER<<- opcode: "));
        // The mask keeps the index inside the 16-entry table whatever value the message holds.
        CHECK(add(target, opcode_text[msg->opcode & 0xfU]));
        CHECK(add(target, ", status: "));
        // Codes past the table are padded to four columns, so 23 is written as two spaces and
        // "23".
        if (msg->rcode < 17)
            CHECK(add(target, rcode_text[msg->rcode]));
        else
            CHECK(addf(target, "%4u", static_cast<unsigned int>(msg->rcode)));
        CHECK(add(target, ", id: "));
        CHECK(addf(target, "%6u", static_cast<unsigned int>(msg->id)));
        CHECK(add(target, "\n;; flags:"));
        static constexpr struct {
            unsigned int bit;
            const char *text;
        } flag_text[] = {
            {DNS_MESSAGEFLAG_QR, " qr"}, {DNS_MESSAGEFLAG_AA, " aa"}, {DNS_MESSAGEFLAG_TC, " tc"},
            {DNS_MESSAGEFLAG_RD, " rd"}, {DNS_MESSAGEFLAG_RA, " ra"}, {DNS_MESSAGEFLAG_AD, " ad"},
            {DNS_MESSAGEFLAG_CD, " cd"},
        };
        for (const auto &f : flag_text)
            if ((msg->flags & f.bit) != 0) CHECK(add(target, f.text));
        if ((msg->flags & 0x0040U) != 0) CHECK(add(target, "; MBZ: 0x4"));
        // The counts come from the message's counts array, not from walking the lists. An UPDATE
        // message relabels the first three, for example "; ZONE: 1, PREREQ: 0, UPDATE: 2,
        // ADDITIONAL: 0".
        CHECK(add(target, update ? "; ZONE: " : "; QUESTION: "));
        CHECK(addf(target, "%1u", msg->counts[DNS_SECTION_QUESTION]));
        CHECK(add(target, update ? ", PREREQ: " : ", ANSWER: "));
        CHECK(addf(target, "%1u", msg->counts[DNS_SECTION_ANSWER]));
        CHECK(add(target, update ? ", UPDATE: " : ", AUTHORITY: "));
        CHECK(addf(target, "%1u", msg->counts[DNS_SECTION_AUTHORITY]));
        CHECK(add(target, ", ADDITIONAL: "));
        CHECK(addf(target, "%1u", msg->counts[DNS_SECTION_ADDITIONAL]));
        CHECK(add(target, "\n"));
    }

    // Runs even when DNS_MSGTEXT_NOHEADERS is set, since that flag drops only the header block
    // above and the blank lines between sections. A failure at any step ends the output there,
    // with the earlier text left in target.
    CHECK(dns_message_pseudosectiontotext(msg, DNS_PSEUDOSECTION_OPT, style, flags, target));
    for (dns_section_t s = DNS_SECTION_QUESTION; s < DNS_SECTION_MAX; s++)
        CHECK(dns_message_sectiontotext(msg, s, style, flags, target));
    CHECK(dns_message_pseudosectiontotext(msg, DNS_PSEUDOSECTION_TSIG, style, flags, target));
    CHECK(dns_message_pseudosectiontotext(msg, DNS_PSEUDOSECTION_SIG0, style, flags, target));
    return OMU_R_SUCCESS;
}
