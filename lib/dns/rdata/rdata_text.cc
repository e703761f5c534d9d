// The text form of record data: the reader with its end-of-line protocol
// and single error report, the generic "\#" form in both directions, and
// the writers that hand a text context to each type's code.
#include <dns/callbacks.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/hex.h>
#include <omu/lex.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "rdata/rdata_p.h"

using namespace dns__rdata;

namespace {

// The same two flags as DNS__RDATA_VALIDFLAGS in rdata_p.h, so a flag added to one has to be added
// to the other. The reader and both public writers assert against this copy.
constexpr unsigned int VALIDFLAGS = DNS_RDATAFLAG_UPDATE | DNS_RDATAFLAG_OFFLINE;

// End of line and of file as tokens, parentheses joining lines, escapes.
constexpr unsigned int LINEOPTIONS =
    OMU_LEXOPTION_EOL | OMU_LEXOPTION_EOF | OMU_LEXOPTION_PARENS | OMU_LEXOPTION_ESCAPE;

// The format attribute has the compiler check arguments against the format string; argument 1 is
// the callbacks pointer, so the format is argument 2.
void default_fromtext_callback(dns_rdatacallbacks_t *callbacks, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Stands in for callbacks->error when the caller of dns_rdata_fromtext gives no callbacks, so
// `callbacks` is null here and must not be dereferenced. Error texts arrive without a newline,
// which is why one is added after the message.
void default_fromtext_callback(dns_rdatacallbacks_t *callbacks, const char *fmt, ...) {
    (void)callbacks;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
}

// One error line, naming the token at which reading stopped. Token text and
// source name are quoted with their unprintable bytes escaped, so that a
// zone file cannot put control characters into a log.
void fromtext_error(dns_rdatacallback_t callback, dns_rdatacallbacks_t *callbacks, const char *name,
                    unsigned long line, const omu_token_t *token, omu_result_t result) {
    // A source name whose escaped form exceeds this buffer is cut, not refused.
    char source[1024];
    if (name == nullptr) {
        name = "UNKNOWN";
    }
    quote_printable(name, strlen(name), source, sizeof(source));
    const char *text = dns_result_totext(result);
    const char *who = "dns_rdata_fromtext";

    // A null token means the lexer failed while the rest of the line was being read, so there is
    // nothing to quote.
    if (token == nullptr) {
        (*callback)(callbacks, "%s: %s:%lu: %s", who, source, line, text);
        return;
    }
    switch (token->type) {
        case omu_tokentype_string:
        case omu_tokentype_qstring: {
            char quoted[1024];
            quote_printable(token->value.as_textregion.base, token->value.as_textregion.length,
                            quoted, sizeof(quoted));
            (*callback)(callbacks, "%s: %s:%lu: near '%s': %s", who, source, line, quoted, text);
            break;
        }
        case omu_tokentype_number:
            (*callback)(callbacks, "%s: %s:%lu: near %lu: %s", who, source, line,
                        token->value.as_ulong, text);
            break;
        case omu_tokentype_eol:
            (*callback)(callbacks, "%s: %s:%lu: near eol: %s", who, source, line, text);
            break;
        case omu_tokentype_eof:
            (*callback)(callbacks, "%s: %s:%lu: near eof: %s", who, source, line, text);
            break;
        // Also reached when the first read failed without storing a token, because
        // dns_rdata_fromtext presets the type to unknown.
        default:
            (*callback)(callbacks, "%s: %s:%lu: %s", who, source, line, text);
            break;
    }
}

// Called when a record ends at end of file instead of end of line. Text from a source other than a
// file may well end without a newline, so it gets no warning, and without callbacks the condition
// passes silently.
void fromtext_warneof(omu_lex_t *lexer, dns_rdatacallbacks_t *callbacks) {
    if (callbacks == nullptr || !omu_lex_isfile(lexer)) {
        return;
    }
    const char *name = omu_lex_getsourcename(lexer);
    char source[1024];
    if (name == nullptr) {
        name = "UNKNOWN";
    }
    quote_printable(name, strlen(name), source, sizeof(source));
    (*callbacks->warn)(callbacks, "%s:%lu: file does not end with newline", source,
                       omu_lex_getsourceline(lexer));
}

// The generic form after "\#": the data length, then that many bytes in
// hexadecimal. Data of a type this system knows must parse as that type's
// wire form; the parsed form is what is stored.
omu_result_t unknown_fromtext(dns_rdataclass_t rdclass, dns_rdatatype_t type, omu_lex_t *lexer,
                              omu_mem_t *mctx, omu_buffer_t *target) {
    // These types have no stored data of their own, so they are refused before any length or hex
    // is read.
    if (type == 0 || dns_rdatatype_ismeta(type)) {
        return DNS_R_METATYPE;
    }
    omu_token_t token;
    omu_result_t result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_number, false);
    if (result != OMU_R_SUCCESS) {
        return result;
    }
    // A record's data length is a 16-bit field on the wire, so 65535 is the largest that can be
    // stored. The check also makes the narrowing cast below lossless.
    if (token.value.as_ulong > 65535) {
        return OMU_R_RANGE;
    }
    unsigned int length = static_cast<unsigned int>(token.value.as_ulong);

    // Small records decode on the stack; larger ones need scratch space of
    // exactly the declared length, from the caller's context when given.
    unsigned char small[512];
    unsigned char *scratch = small;
    // Owns the scratch space only when no memory context was given; it then frees itself on every
    // return.
    std::unique_ptr<unsigned char[]> heap;
    if (length > sizeof(small)) {
        if (mctx != nullptr) {
            scratch = static_cast<unsigned char *>(omu_mem_get(mctx, length));
        } else {
            heap.reset(new (std::nothrow) unsigned char[length]);
            scratch = heap.get();
        }
        if (scratch == nullptr) {
            return OMU_R_NOMEMORY;
        }
    }

    omu_buffer_t buf;
    omu_buffer_init(&buf, scratch, length);
    // "\# 0" is a complete record, with no hex to look for. Anything that follows it is left for
    // the caller's end-of-line loop, which reports it as an extra token.
    if (length > 0) {
        result = omu_hex_tobuffer(lexer, &buf, static_cast<int>(length));
    }
    // The declared length must be met exactly: "\# 4 0102" must not pass as a two-byte record.
    if (result == OMU_R_SUCCESS && omu_buffer_usedlength(&buf) != length) {
        result = OMU_R_UNEXPECTEDEND;
    }
    if (result == OMU_R_SUCCESS) {
        if (dns_rdatatype_isknown(type)) {
            result = rdata_validate(&buf, target, rdclass, type);
        } else {
            result = mem_tobuffer(target, scratch, length);
        }
    }
    // Scratch from the context goes back by hand, with the same length it was obtained with.
    // Between the allocation and this point errors are carried in `result` instead of returned
    // early, since an early return would leak it.
    if (scratch != small && mctx != nullptr) {
        omu_mem_put(mctx, scratch, length);
    }
    return result;
}

// Uses the type's own writer when there is one and the generic form otherwise. Two bytes 01 02 of
// an unimplemented type become "\# 2 0102", or "\# 2 ( 0102 )" in multiline mode. A failure can
// leave part of the text in `target`; totext_restoring undoes that.
omu_result_t rdata_totext(dns_rdata_t *rdata, dns_rdata_textctx_t *tctx, omu_buffer_t *target) {
    REQUIRE(tctx->origin == nullptr || dns_name_isabsolute(tctx->origin));

    // A record flagged for update may have no data at all, so it prints as nothing and no type's
    // writer is asked to parse zero bytes.
    if ((rdata->flags & DNS_RDATAFLAG_UPDATE) != 0) {
        INSIST(rdata->length == 0);
        return OMU_R_SUCCESS;
    }
    const dns__rdataimpl_t *impl = dns__rdata_findimpl(rdata->type, rdata->rdclass);
    if (impl != nullptr) {
        return impl->totext(rdata, tctx, target);
    }

    omu_result_t result = str_totext("\\# ", target);
    if (result != OMU_R_SUCCESS) {
        return result;
    }
    INSIST(rdata->length < 65536);
    // Six bytes, five digits and the NUL, which suffice because of the assertion above.
    char number[sizeof("65535")];
    snprintf(number, sizeof(number), "%u", rdata->length);
    result = str_totext(number, target);
    // Empty data ends here as "\# 0", with no trailing space or parentheses.
    if (result != OMU_R_SUCCESS || rdata->length == 0) {
        return result;
    }
    bool multiline = (tctx->flags & DNS_RDATATEXT_MULTILINE) != 0;
    result = str_totext(multiline ? " ( " : " ", target);
    if (result != OMU_R_SUCCESS) {
        return result;
    }
    omu_region_t r;
    dns_rdata_toregion(rdata, &r);
    result = omu_hex_totext(&r, static_cast<int>(tctx->width) - 2, tctx->linebreak, target);
    if (result == OMU_R_SUCCESS && multiline) {
        result = str_totext(" )", target);
    }
    return result;
}

// The writers give back the target as it was when the text does not fit,
// so that a caller retrying with a larger buffer never sees a fragment.
omu_result_t totext_restoring(dns_rdata_t *rdata, dns_rdata_textctx_t *tctx, omu_buffer_t *target) {
    // Copies the buffer descriptor, not its bytes. Restoring it resets the used length, while
    // bytes written beyond that point may stay in storage.
    omu_buffer_t st = *target;
    omu_result_t result = rdata_totext(rdata, tctx, target);
    if (result != OMU_R_SUCCESS) {
        *target = st;
    }
    return result;
}

}  // namespace

// Reads one record's data up to the end of its line. The first token selects the generic form or
// the type's own parser, whose outcome is held in `result` while a common loop finishes the line
// and reports. On failure `target` gets its earlier state back and `rdata` is untouched.
omu_result_t dns_rdata_fromtext(dns_rdata_t *rdata, dns_rdataclass_t rdclass, dns_rdatatype_t type,
                                omu_lex_t *lexer, dns_name_t *origin, unsigned int options,
                                omu_mem_t *mctx, omu_buffer_t *target,
                                dns_rdatacallbacks_t *callbacks) {
    REQUIRE(lexer != nullptr);
    REQUIRE(target != nullptr);
    REQUIRE(origin == nullptr || dns_name_isabsolute(origin));
    if (rdata != nullptr) {
        REQUIRE(rdata->data == nullptr && rdata->length == 0 && rdata->rdclass == 0 &&
                rdata->type == 0 && rdata->flags == 0 && !OMU_LINK_LINKED(rdata, link));
        REQUIRE((rdata->flags & ~VALIDFLAGS) == 0);
    }
    if (callbacks != nullptr) {
        // Both members are called later without further checks.
        REQUIRE(callbacks->warn != nullptr);
        REQUIRE(callbacks->error != nullptr);
    }

    // Serves twice: to undo a failed record, and to find where this record's bytes begin in a
    // target that may already hold others.
    omu_buffer_t st = *target;
    dns_rdatacallback_t callback =
        callbacks != nullptr ? callbacks->error : default_fromtext_callback;

    omu_token_t token;
    // fromtext_error switches on the type even if the read below fails, so it needs a defined
    // value.
    token.type = omu_tokentype_unknown;
    omu_result_t result = omu_lex_getmastertoken(lexer, &token, omu_tokentype_qstring, false);
    if (result != OMU_R_SUCCESS) {
        fromtext_error(callback, callbacks, omu_lex_getsourcename(lexer),
                       omu_lex_getsourceline(lexer), &token, result);
        return result;
    }

    // Only an unquoted \# selects the generic form; a quoted one has type qstring and goes to the
    // type's parser as ordinary data.
    if (token.type == omu_tokentype_string && token.value.as_textregion.length == 2 &&
        memcmp(token.value.as_textregion.base, "\\#", 2) == 0) {
        result = unknown_fromtext(rdclass, type, lexer, mctx, target);
    } else {
        // The type's parser expects to read its data from the first token, so the one examined
        // here is pushed back.
        omu_lex_ungettoken(lexer, &token);
        const dns__rdataimpl_t *impl = dns__rdata_findimpl(type, rdclass);
        if (impl != nullptr) {
            result = impl->fromtext(rdclass, type, lexer, origin, options, target, callbacks);
        } else {
            // No return here: the loop below still has to report the error and consume the line.
            result = DNS_R_UNKNOWN;
        }
    }

    // The rest of the line: one report for the record, at the token where
    // it went wrong, and the line consumed to its end.
    bool armed = true;
    for (;;) {
        // Taken before the token is read, because reading an end of line can move the lexer on to
        // the next line and the report would then name the wrong one.
        const char *name = omu_lex_getsourcename(lexer);
        unsigned long line = omu_lex_getsourceline(lexer);
        omu_result_t tresult = omu_lex_gettoken(lexer, LINEOPTIONS, &token);
        if (tresult != OMU_R_SUCCESS) {
            // The first failure wins; a later lexer error does not replace the parser's result.
            if (result == OMU_R_SUCCESS) {
                result = tresult;
            }
            if (armed) {
                fromtext_error(callback, callbacks, name, line, nullptr, result);
            }
            break;
        }
        if (token.type != omu_tokentype_eol && token.type != omu_tokentype_eof) {
            if (result == OMU_R_SUCCESS) {
                result = DNS_R_EXTRATOKEN;
            }
            if (armed) {
                fromtext_error(callback, callbacks, name, line, &token, result);
                armed = false;
            }
            continue;
        }
        // Nothing was left on the line after the failure, as when a field is missing, so the
        // report says "near eol" or "near eof".
        if (result != OMU_R_SUCCESS && armed) {
            fromtext_error(callback, callbacks, name, line, &token, result);
        } else if (token.type == omu_tokentype_eof) {
            fromtext_warneof(lexer, callbacks);
        }
        break;
    }

    if (result != OMU_R_SUCCESS) {
        *target = st;
        return result;
    }
    if (rdata != nullptr) {
        omu_region_t r;
        // Covers just the bytes this call appended. The descriptor refers to them inside the
        // target's storage, which therefore has to outlive `rdata` and stay unmoved.
        r.base = omu_buffer_base(target) + st.used;
        r.length = target->used - st.used;
        dns_rdata_fromregion(rdata, rdclass, type, &r);
    }
    return OMU_R_SUCCESS;
}

// Single-line form, with fixed settings: a blank as the separator wherever a type's writer would
// break a line. `origin` may be null, otherwise it must be absolute, as rdata_totext asserts.
omu_result_t dns_rdata_totext(dns_rdata_t *rdata, dns_name_t *origin, omu_buffer_t *target) {
    REQUIRE(rdata != nullptr);
    REQUIRE(target != nullptr);
    REQUIRE((rdata->flags & ~VALIDFLAGS) == 0);
    dns_rdata_textctx_t tctx;
    tctx.origin = origin;
    tctx.flags = 0;
    tctx.width = 60;
    tctx.linebreak = " ";
    return totext_restoring(rdata, &tctx, target);
}

omu_result_t dns_rdata_tofmttext(dns_rdata_t *rdata, dns_name_t *origin, unsigned int flags,
                                 unsigned int width, const char *linebreak, omu_buffer_t *target) {
    REQUIRE(rdata != nullptr);
    REQUIRE(target != nullptr);
    REQUIRE((rdata->flags & ~VALIDFLAGS) == 0);
    dns_rdata_textctx_t tctx;
    tctx.origin = origin;
    tctx.flags = flags;
    // `width` and `linebreak` count only in multiline mode. Without that flag they are ignored,
    // `linebreak` may be null, and the layout settings match those of dns_rdata_totext.
    if ((flags & DNS_RDATATEXT_MULTILINE) != 0) {
        REQUIRE(linebreak != nullptr);
        tctx.width = width;
        tctx.linebreak = linebreak;
    } else {
        tctx.width = 60;
        tctx.linebreak = " ";
    }
    return totext_restoring(rdata, &tctx, target);
}
