// Key files: their names, writing a key's public and private files, and
// reading a key back from them by name and tag or by file name.
#include <dns/callbacks.h>
#include <dns/log.h>
#include <dns/name.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdatatype.h>
#include <dns/time.h>
#include <dns/ttl.h>
#include <dst/dst.h>
#include <dst/result.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/lex.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <strings.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "dst/dst_internal.h"
#include "dst/dst_parse.h"

namespace {

// The class a key file's record gets when the line names none; readpublic starts from it and
// returns to it.
constexpr dns_rdataclass_t CLASS_IN = 1;

// Appends "directory/K<name>+<alg>+<id><suffix>" to out, checking the room left before each part.
// On OMU_R_NOSPACE the earlier parts may already be in out, so a caller must drop its contents
// after a failure.
omu_result_t buildfilename(const dns_name_t *name, dns_keytag_t id, unsigned int alg, int type,
                           const char *directory, omu_buffer_t *out) {
    // The private bit is tested first, so a type with both bits gives ".private". The public test
    // is for equality: DST_TYPE_PUBLIC combined with another bit such as DST_TYPE_KEY gives no
    // suffix, which does no harm in dst_key_fromfile because addsuffix adds the ending later.
    const char *suffix = "";
    if ((type & DST_TYPE_PRIVATE) != 0)
        suffix = ".private";
    else if (type == DST_TYPE_PUBLIC)
        suffix = ".key";

    if (directory != nullptr) {
        size_t len = strlen(directory);
        if (omu_buffer_availablelength(out) < len) return OMU_R_NOSPACE;
        omu_buffer_putmem(out, reinterpret_cast<const unsigned char *>(directory),
                          static_cast<unsigned int>(len));
        // "keys" and "keys/" both lead to "keys/K...". An empty directory adds no slash, since one
        // would turn a relative name into a path from the root.
        if (len > 0 && directory[len - 1] != '/') {
            if (omu_buffer_availablelength(out) < 1) return OMU_R_NOSPACE;
            omu_buffer_putuint8(out, '/');
        }
    }
    if (omu_buffer_availablelength(out) < 1) return OMU_R_NOSPACE;
    omu_buffer_putuint8(out, 'K');
    omu_result_t result = dns_name_tofilenametext(name, OMU_FALSE, out);
    if (result != OMU_R_SUCCESS) return result;

    // Eleven is "+", three digits, "+", five digits and the terminator: algorithm 5 with tag 42
    // gives "+005+00042", ten characters plus the NUL. An algorithm above 999 prints wider than
    // that, which the check on snprintf's result catches.
    size_t need = 11 + strlen(suffix);
    if (omu_buffer_availablelength(out) < need) return OMU_R_NOSPACE;
    int n = snprintf(reinterpret_cast<char *>(omu_buffer_used(out)),
                     omu_buffer_availablelength(out), "+%03u+%05u%s", alg, unsigned(id), suffix);
    if (n < 0 || static_cast<size_t>(n) >= omu_buffer_availablelength(out)) return OMU_R_NOSPACE;
    // The terminator counts as used, so the name can be used in place.
    omu_buffer_add(out, static_cast<unsigned int>(n) + 1);
    return OMU_R_SUCCESS;
}

// Tells which algorithms have a shared secret as their record data; writepublic picks the mode of
// the public file by it. An algorithm not listed here counts as public-key and gets the wider
// mode, so a new shared-secret algorithm has to be added.
bool symmetric(unsigned int alg) {
    switch (alg) {
        case DST_ALG_HMACMD5:
        case DST_ALG_GSSAPI:
        case DST_ALG_HMACSHA1:
        case DST_ALG_HMACSHA224:
        case DST_ALG_HMACSHA256:
        case DST_ALG_HMACSHA384:
        case DST_ALG_HMACSHA512:
            return true;
        default:
            return false;
    }
}

// Writes one timing line: the tag, the time as digits, and the local-time form in parentheses. The
// callers' tags start with ";", so readpublic passes over these lines as comments.
void printtime(FILE *fp, const char *tag, omu_stdtime_t when) {
    char digits[32];
    omu_buffer_t b;
    omu_buffer_init(&b, digits, sizeof(digits));
    time_t t = static_cast<time_t>(when);
    char local[64];
    // A time that either conversion cannot handle still gets a line saying it is set, so the entry
    // does not vanish from the file.
    if (dns_time64_totext(when, &b) != OMU_R_SUCCESS || ctime_r(&t, local) == nullptr) {
        fprintf(fp, "%s: (set, unable to display)\n", tag);
        return;
    }
    size_t llen = strlen(local);
    // ctime_r ends its text with a newline, which would split the line before the closing
    // parenthesis and leave that parenthesis outside the comment.
    if (llen > 0 && local[llen - 1] == '\n') llen--;
    // The digits buffer is not terminated here, so its length is passed with "%.*s".
    fprintf(fp, "%s: %.*s (%.*s)\n", tag, static_cast<int>(omu_buffer_usedlength(&b)), digits,
            static_cast<int>(llen), local);
}

// Renders the record data, class, owner name and file name into local buffers first and opens the
// file last, so a failure in rendering touches no file. From the moment text_array holds the
// record, the exits wipe it, because for a symmetric key that text is the secret.
omu_result_t writepublic(const dst_key_t *key, int type, const char *directory) {
    unsigned char key_array[DST_KEY_MAXSIZE];
    omu_buffer_t keyb;
    omu_buffer_init(&keyb, key_array, sizeof(key_array));
    omu_result_t result = dst_key_todns(key, &keyb);
    if (result != OMU_R_SUCCESS) return result;

    omu_region_t r;
    omu_buffer_usedregion(&keyb, &r);
    dns_rdata_t rdata = DNS_RDATA_INIT;
    // The data is rendered as a DNSKEY even when the line will be labelled KEY; the two types
    // share one layout of flags, protocol, algorithm and key, so the text serves both.
    dns_rdata_fromregion(&rdata, key->key_class, dns_rdatatype_dnskey, &r);

    char text_array[2048];
    omu_buffer_t textb;
    omu_buffer_init(&textb, text_array, sizeof(text_array));
    if (dns_rdata_totext(&rdata, nullptr, &textb) != OMU_R_SUCCESS) {
        dst__wipe(key_array, sizeof(key_array));
        dst__wipe(text_array, sizeof(text_array));
        return DST_R_INVALIDPUBLICKEY;
    }
    // The binary form has done its work once the text exists, so it is cleared here instead of at
    // each later exit.
    dst__wipe(key_array, sizeof(key_array));

    char class_array[10];
    omu_buffer_t classb;
    omu_buffer_init(&classb, class_array, sizeof(class_array));
    if (dns_rdataclass_totext(key->key_class, &classb) != OMU_R_SUCCESS) {
        dst__wipe(text_array, sizeof(text_array));
        return DST_R_INVALIDPUBLICKEY;
    }

    char namestr[DNS_NAME_FORMATSIZE];
    omu_buffer_t nameb;
    omu_buffer_init(&nameb, namestr, sizeof(namestr));
    result = dns_name_totext(key->key_name, OMU_FALSE, &nameb);
    if (result != OMU_R_SUCCESS) {
        dst__wipe(text_array, sizeof(text_array));
        return result;
    }

    char filename[256];
    omu_buffer_t fileb;
    omu_buffer_init(&fileb, filename, sizeof(filename));
    result =
        buildfilename(key->key_name, key->key_id, key->key_alg, DST_TYPE_PUBLIC, directory, &fileb);
    if (result != OMU_R_SUCCESS) {
        dst__wipe(text_array, sizeof(text_array));
        return result;
    }

    // The record data of a symmetric key is its secret: such a public file
    // is as private as the private one.
    dst__keyfile_t kf;
    result = dst__keyfile_open(&kf, filename, symmetric(key->key_alg) ? 0600 : 0666);
    if (result != OMU_R_SUCCESS) {
        dst__wipe(text_array, sizeof(text_array));
        // Lack of room is passed on as it is; other reasons for a failed open are reported as a
        // write error.
        return result == OMU_R_NOSPACE ? result : DST_R_WRITEERROR;
    }
    int namelen = static_cast<int>(omu_buffer_usedlength(&nameb));

    // The descriptive header is for DNSKEY files; a KEY file gets the record line alone. With both
    // the revoke and KSK flags set, the first line reads "This is a revoked key-signing key".
    if ((type & DST_TYPE_KEY) == 0) {
        fprintf(kf.fp, "; This is a %s%s-signing key, keyid %d, for %.*s\n",
                (key->key_flags & DST_KEYFLAG_REVOKE) != 0 ? "revoked " : "",
                (key->key_flags & DST_KEYFLAG_KSK) != 0 ? "key" : "zone", key->key_id, namelen,
                namestr);
        // tags[i] labels times[i], so the order of these strings must follow the timing indexes 0
        // to 5, and the loop bound must match their number.
        static constexpr const char *tags[] = {"; Created", "; Publish",  "; Activate",
                                               "; Revoke",  "; Inactive", "; Delete"};
        for (int i = 0; i < 6; i++)
            if (key->timeset[i]) printtime(kf.fp, tags[i], key->times[i]);
        dst__keyfile_step(&kf);
    }

    // The record line carries no TTL. readpublic treats the TTL as optional, so it can read this
    // line back.
    fprintf(kf.fp, "%.*s %.*s %s %.*s\n", namelen, namestr,
            static_cast<int>(omu_buffer_usedlength(&classb)), class_array,
            (type & DST_TYPE_KEY) != 0 ? "KEY" : "DNSKEY",
            static_cast<int>(omu_buffer_usedlength(&textb)), text_array);
    dst__wipe(text_array, sizeof(text_array));
    dst__keyfile_step(&kf);
    return dst__keyfile_close(&kf, OMU_FALSE);
}

// Forms "dir/name<suffix>" (or "name<suffix>") with any ".", ".private"
// or ".key" ending of name replaced.
omu_result_t addsuffix(char *out, size_t size, const char *dirname, const char *filename,
                       const char *suffix) {
    // Exactly one ending is dropped: "Kexample.+005+00042.private" with suffix ".key" becomes
    // "Kexample.+005+00042.key". The length tests come first so that the comparison never starts
    // before the string, and they are strict so that a name consisting of just ".key" is kept
    // whole.
    size_t len = strlen(filename);
    if (len > 1 && filename[len - 1] == '.')
        len -= 1;
    else if (len > 8 && strcmp(filename + len - 8, ".private") == 0)
        len -= 8;
    else if (len > 4 && strcmp(filename + len - 4, ".key") == 0)
        len -= 4;
    int n;
    if (dirname != nullptr)
        n = snprintf(out, size, "%s/%.*s%s", dirname, static_cast<int>(len), filename, suffix);
    else
        n = snprintf(out, size, "%.*s%s", static_cast<int>(len), filename, suffix);
    if (n < 0) return OMU_R_FAILURE;
    // snprintf returns the length without the terminator, so a result equal to size already means
    // the last character was cut off.
    if (static_cast<size_t>(n) >= size) return OMU_R_NOSPACE;
    return OMU_R_SUCCESS;
}

// A private key file that others may read has already leaked its secret
// to them; the key is still read, but the operator is told.
void checkprivatemode(const char *filename, int fd) {
    struct stat st;
    // With a descriptor, the file actually opened is examined, whatever its name refers to by now;
    // without one the path is looked up again. A failed lookup is passed over silently, since this
    // check does not decide whether the key is read.
    if ((fd >= 0 ? fstat(fd, &st) : stat(filename, &st)) != 0) return;
    if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
    omu_log_write(dns_lctx, DNS_LOGCATEGORY_GENERAL, DNS_LOGMODULE_DNSSEC, OMU_LOG_WARNING,
                  "private key file %s is readable by others (mode %04o); it should be 0600",
                  filename, static_cast<unsigned int>(st.st_mode & 07777));
}

// Selects the keys that readpublic holds to the write-back test.
bool rsa_algorithm(unsigned int alg) {
    return alg == DST_ALG_RSAMD5 || alg == DST_ALG_RSASHA1 || alg == DST_ALG_NSEC3RSASHA1 ||
           alg == DST_ALG_RSASHA256 || alg == DST_ALG_RSASHA512;
}

// True when the key's DNS form is exactly the `len` bytes at `data`.
bool writes_back(const dst_key_t *key, const unsigned char *data, unsigned int len) {
    unsigned char again[DST_KEY_MAXSIZE];
    omu_buffer_t b;
    omu_buffer_init(&b, again, sizeof(again));
    // The lengths are compared before the bytes, so memcmp stays within what was rendered. A key
    // that cannot be rendered counts as different.
    bool same = dst_key_todns(key, &b) == OMU_R_SUCCESS && omu_buffer_usedlength(&b) == len &&
                memcmp(again, data, len) == 0;
    dst__wipe(again, sizeof(again));
    return same;
}

// Parses one record of the form "name [ttl] [class] DNSKEY|KEY data" from stream, or from filename
// when stream is null, and builds the key from it. The optional fields are accepted in that order
// only: in "example. IN 3600 DNSKEY ..." the "3600" is taken for the type and refused. The caller
// keeps ownership of both the lexer and the stream.
omu_result_t readpublic(omu_lex_t *lex, const char *filename, FILE *stream, int type,
                        omu_mem_t *mctx, dst_key_t **keyp) {
    omu_lexspecials_t specials;
    memset(specials, 0, sizeof(specials));
    specials[static_cast<unsigned char>('(')] = 1;
    specials[static_cast<unsigned char>(')')] = 1;
    specials[static_cast<unsigned char>('"')] = 1;
    omu_lex_setspecials(lex, specials);
    omu_lex_setcomments(lex, OMU_LEXCOMMENTS_SEMICOLON);

    omu_result_t result =
        stream != nullptr ? omu_lex_openstream(lex, stream) : omu_lex_openfile(lex, filename);
    if (result != OMU_R_SUCCESS) return result;

    // Up to the record type, line ends are not tokens and parentheses may
    // join lines: blank and comment lines are passed over.
    constexpr unsigned int opt = OMU_LEXOPTION_PARENS;
    omu_token_t token;

    result = omu_lex_gettoken(lex, opt, &token);
    if (result != OMU_R_SUCCESS) return result;
    if (token.type != omu_tokentype_string) return OMU_R_UNEXPECTEDTOKEN;
    // "@" is zone-file shorthand for the current origin. A key file has no origin of its own, so
    // the owner must be written out.
    if (token.value.as_textregion.length == 1 && token.value.as_textregion.base[0] == '@')
        return OMU_R_UNEXPECTEDTOKEN;

    dns_fixedname_t fname;
    dns_name_t *name = dns_fixedname_initname(&fname);
    omu_buffer_t b;
    // The buffer lies directly over the token's text, so the name has to be converted before the
    // next token is fetched.
    omu_buffer_init(&b, token.value.as_textregion.base, token.value.as_textregion.length);
    omu_buffer_add(&b, token.value.as_textregion.length);
    // Names are completed from the root, so "example" and "example." give the same absolute owner.
    result = dns_name_fromtext(name, &b, dns_rootname, 0, nullptr);
    if (result != OMU_R_SUCCESS) return result;

    result = omu_lex_gettoken(lex, opt, &token);
    if (result != OMU_R_SUCCESS) return result;
    if (token.type != omu_tokentype_string) return OMU_R_UNEXPECTEDTOKEN;
    uint32_t ttl = 0;
    // The TTL is recognised and dropped, as a key has no place for it. If the token is not a TTL,
    // it stays current and is tried as the class next.
    if (dns_ttl_fromtext(&token.value.as_textregion, &ttl) == OMU_R_SUCCESS) {
        result = omu_lex_gettoken(lex, opt, &token);
        if (result != OMU_R_SUCCESS) return result;
        if (token.type != omu_tokentype_string) return OMU_R_UNEXPECTEDTOKEN;
    }

    dns_rdataclass_t rdclass = CLASS_IN;
    if (dns_rdataclass_fromtext(&rdclass, &token.value.as_textregion) == OMU_R_SUCCESS) {
        result = omu_lex_gettoken(lex, opt, &token);
        if (result != OMU_R_SUCCESS) return result;
        if (token.type != omu_tokentype_string) return OMU_R_UNEXPECTEDTOKEN;
    } else {
        // Set again so that the class does not depend on what the failed conversion left in
        // rdclass; the same token is then read as the type.
        rdclass = CLASS_IN;
    }

    char typetext[16];
    size_t tlen = token.value.as_textregion.length;
    // Leaves room for the terminator that strcasecmp needs, as the token is copied by its length.
    if (tlen >= sizeof(typetext)) return OMU_R_UNEXPECTEDTOKEN;
    memcpy(typetext, token.value.as_textregion.base, tlen);
    typetext[tlen] = '\0';
    dns_rdatatype_t keytype;
    if (strcasecmp(typetext, "DNSKEY") == 0)
        keytype = dns_rdatatype_dnskey;
    else if (strcasecmp(typetext, "KEY") == 0)
        keytype = dns_rdatatype_key;
    else
        return OMU_R_UNEXPECTEDTOKEN;
    // The caller's DST_TYPE_KEY bit and the type in the file must agree: a KEY record is refused
    // when DNSKEY was asked for, and the reverse.
    if (((type & DST_TYPE_KEY) != 0) != (keytype == dns_rdatatype_key)) return DST_R_BADKEYTYPE;

    unsigned char rdatabuf[DST_KEY_MAXSIZE];
    omu_buffer_t rb;
    omu_buffer_init(&rb, rdatabuf, sizeof(rdatabuf));
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdatacallbacks_t callbacks;
    dns_rdatacallbacks_init(&callbacks);
    // The lexer now stands just after the type, so the rest of the record is parsed from the same
    // stream. The wire form lands in rdatabuf, which the write-back test below compares against.
    result = dns_rdata_fromtext(&rdata, rdclass, keytype, lex, nullptr, 0, mctx, &rb, &callbacks);
    if (result == OMU_R_SUCCESS) result = dst_key_fromdns(name, rdclass, &rb, mctx, keyp);
    // A key file must mean the key it is written back as. RSA data with an
    // empty exponent or modulus, or numbers with leading zero bytes, reads
    // as another key than the record (a 0-bit key, or other data under the
    // old tag), so a key file holding such data is refused. Records from
    // the wire keep their own bytes; only files are held to this.
    if (result == OMU_R_SUCCESS && rsa_algorithm(dst_key_alg(*keyp)) &&
        (*keyp)->keydata != nullptr &&
        (dst_key_size(*keyp) == 0 || !writes_back(*keyp, rdatabuf, omu_buffer_usedlength(&rb)))) {
        dst_key_free(keyp);
        result = DST_R_INVALIDPUBLICKEY;
    }
    // A symmetric key's record data is its secret. The earlier returns need no wipe because
    // rdatabuf is still unfilled there.
    dst__wipe(rdatabuf, sizeof(rdatabuf));
    return result;
}

}  // namespace

omu_result_t dst_key_buildfilename(const dst_key_t *key, int type, const char *directory,
                                   omu_buffer_t *out) {
    REQUIRE(VALID_KEY(key));
    // Type 0 asks for the bare name without an ending; combinations of bits are not accepted here.
    REQUIRE(type == DST_TYPE_PRIVATE || type == DST_TYPE_PUBLIC || type == 0);
    REQUIRE(out != nullptr);
    return buildfilename(key->key_name, key->key_id, key->key_alg, type, directory, out);
}

// Writes the public file first and then hands the private one to the algorithm. If the private
// step fails, a public file already written stays in place.
omu_result_t dst_key_tofile(const dst_key_t *key, int type, const char *directory) {
    REQUIRE(dst__initialized());
    REQUIRE(VALID_KEY(key));
    REQUIRE((type & (DST_TYPE_PRIVATE | DST_TYPE_PUBLIC)) != 0);

    omu_result_t result = dst__algorithm_status(key->key_alg);
    if (result != OMU_R_SUCCESS) return result;
    // Tested before anything is written, so an algorithm that cannot store a private key leaves no
    // public file behind, even when just the public one was asked for.
    if (key->func->tofile == nullptr) return DST_R_UNSUPPORTEDALG;

    if ((type & DST_TYPE_PUBLIC) != 0) {
        result = writepublic(key, type, directory);
        if (result != OMU_R_SUCCESS) return result;
    }
    // Both type bits set in the flags mean "no key" in a KEY record. Such a key has no private
    // half, so asking for its private file succeeds without writing one.
    if ((type & DST_TYPE_PRIVATE) != 0 &&
        (key->key_flags & DST_KEYFLAG_TYPEMASK) != DST_KEYFLAG_TYPEMASK)
        return key->func->tofile(key, directory);
    return OMU_R_SUCCESS;
}

// Reads the public file under the exact name given, adding no ending. fromnamedfile uses it for
// sources given as paths.
omu_result_t dst_key_read_public(const char *filename, int type, omu_mem_t *mctx,
                                 dst_key_t **keyp) {
    REQUIRE(filename != nullptr);
    REQUIRE(mctx != nullptr);
    REQUIRE(keyp != nullptr && *keyp == nullptr);
    omu_lex_t *lex = nullptr;
    omu_result_t result = omu_lex_create(mctx, 1500, &lex);
    if (result != OMU_R_SUCCESS) return result;
    result = readpublic(lex, filename, nullptr, type, mctx, keyp);
    omu_lex_destroy(&lex);
    return result;
}

namespace {

// Where the two files of a key pair come from: paths, or names relative to
// an open directory that are opened without following links, each checked
// through its descriptor before it is read.
struct keysource {
    const char *dirname;  // for paths; null for names relative to dfd
    // A negative value selects reading by path; zero or above selects reading relative to this
    // directory through open_at.
    int dfd = -1;
    bool (*check)(int fd, const char *name, void *arg) = nullptr;
    void *arg = nullptr;
};

// On success the caller owns *fpp and must close it, which closes the descriptor too. On failure
// nothing stays open.
omu_result_t open_at(const keysource &src, const char *name, FILE **fpp) {
    int fd = openat(src.dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return OMU_R_FILENOTFOUND;
        // O_NOFOLLOW makes openat fail with ELOOP on a symbolic link, so a link is reported as a
        // refusal and not as a missing file.
        if (errno == EACCES || errno == EPERM || errno == ELOOP) return OMU_R_NOPERM;
        return OMU_R_IOERROR;
    }
    // Opened without blocking so that a pipe of that name cannot hold the
    // reader; the check refuses anything but a regular file.
    if (src.check != nullptr && !src.check(fd, name, src.arg)) {
        close(fd);
        return OMU_R_NOPERM;
    }
    int flags = fcntl(fd, F_GETFL);
    // Blocking mode is restored before the stream is made, as the reader expects ordinary blocking
    // reads. fdopen takes over the descriptor, so it is closed by hand only when no stream was
    // made.
    FILE *fp = flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ? nullptr : fdopen(fd, "r");
    if (fp == nullptr) {
        close(fd);
        return OMU_R_IOERROR;
    }
    *fpp = fp;
    return OMU_R_SUCCESS;
}

// Reads the public file first, since it supplies the name, algorithm, flags and class with which
// the private key is allocated. The public key is returned itself when no private half is wanted
// or exists; otherwise it is handed to the algorithm's parser and then freed. *keyp is set on
// success alone.
omu_result_t fromnamedfile(const char *filename, const keysource &src, int type, omu_mem_t *mctx,
                           dst_key_t **keyp) {
    // The directory is ignored for an absolute file name and for names relative to dfd.
    const char *dirname = src.dfd >= 0 || filename[0] == '/' ? nullptr : src.dirname;
    size_t base = strlen(filename) + (dirname != nullptr ? strlen(dirname) + 1 : 0);

    // Room for ".key" and the terminator. With "/etc/keys" (9) and "Kexample.+005+00042" (19),
    // base is 9 + 1 + 19 = 29 and publen is 34. If addsuffix drops an ending, the result is just
    // shorter. The private name needs base + 9 for ".private" in the same way.
    size_t publen = base + 5;
    char *pubname = static_cast<char *>(omu_mem_get(mctx, publen));
    if (pubname == nullptr) return OMU_R_NOMEMORY;
    omu_result_t result = addsuffix(pubname, publen, dirname, filename, ".key");
    dst_key_t *pubkey = nullptr;
    if (result == OMU_R_SUCCESS) {
        if (src.dfd < 0) {
            result = dst_key_read_public(pubname, type, mctx, &pubkey);
        } else {
            FILE *fp = nullptr;
            omu_lex_t *lex = nullptr;
            result = open_at(src, pubname, &fp);
            if (result == OMU_R_SUCCESS) result = omu_lex_create(mctx, 1500, &lex);
            if (result == OMU_R_SUCCESS) result = readpublic(lex, pubname, fp, type, mctx, &pubkey);
            if (lex != nullptr) omu_lex_destroy(&lex);
            if (fp != nullptr) fclose(fp);
        }
    }
    omu_mem_put(mctx, pubname, publen);
    if (result != OMU_R_SUCCESS) return result;

    // A "no key" record has no private file to look for, so the public key is the whole answer
    // even if the private half was requested.
    if ((type & DST_TYPE_PRIVATE) == 0 ||
        (pubkey->key_flags & DST_KEYFLAG_TYPEMASK) == DST_KEYFLAG_TYPEMASK) {
        result = dst__key_computeid(pubkey);
        if (result != OMU_R_SUCCESS) {
            dst_key_free(&pubkey);
            return result;
        }
        *keyp = pubkey;
        return OMU_R_SUCCESS;
    }

    // Needed for the private half: the steps below call through the algorithm's operation table.
    result = dst__algorithm_status(pubkey->key_alg);
    if (result != OMU_R_SUCCESS) {
        dst_key_free(&pubkey);
        return result;
    }

    dst_key_t *key = dst__key_alloc(pubkey->key_name, pubkey->key_alg, pubkey->key_flags,
                                    pubkey->key_proto, 0, pubkey->key_class, mctx);
    if (key == nullptr) {
        dst_key_free(&pubkey);
        return OMU_R_NOMEMORY;
    }
    if (key->func->parse == nullptr) {
        dst_key_free(&key);
        dst_key_free(&pubkey);
        return DST_R_UNSUPPORTEDALG;
    }

    size_t privlen = base + 9;
    char *privname = static_cast<char *>(omu_mem_get(mctx, privlen));
    omu_lex_t *lex = nullptr;
    FILE *fp = nullptr;
    if (privname == nullptr) {
        result = OMU_R_NOMEMORY;
    } else {
        result = addsuffix(privname, privlen, dirname, filename, ".private");
        if (result == OMU_R_SUCCESS) result = omu_lex_create(mctx, 1500, &lex);
        if (result == OMU_R_SUCCESS && src.dfd >= 0) {
            result = open_at(src, privname, &fp);
            if (result == OMU_R_SUCCESS) result = omu_lex_openstream(lex, fp);
            if (result == OMU_R_SUCCESS) checkprivatemode(privname, fileno(fp));
        } else if (result == OMU_R_SUCCESS) {
            result = omu_lex_openfile(lex, privname);
            // The lexer opened the file by name, so there is no descriptor at hand and the mode is
            // looked up by path.
            if (result == OMU_R_SUCCESS) checkprivatemode(privname, -1);
        }
        omu_mem_put(mctx, privname, privlen);
    }
    if (result == OMU_R_SUCCESS) result = key->func->parse(key, lex, pubkey);
    // The lexer goes before the stream it reads from; fp is null when the lexer opened the file
    // itself.
    if (lex != nullptr) omu_lex_destroy(&lex);
    if (fp != nullptr) fclose(fp);
    if (result == OMU_R_SUCCESS) result = dst__key_computeid(key);
    // The tag is computed from the key's own DNS form, so differing tags show that the two files
    // do not belong together, for example a private file copied over from another key.
    if (result == OMU_R_SUCCESS && key->key_id != pubkey->key_id) result = DST_R_INVALIDPRIVATEKEY;

    dst_key_free(&pubkey);
    if (result != OMU_R_SUCCESS) {
        dst_key_free(&key);
        return result;
    }
    *keyp = key;
    return OMU_R_SUCCESS;
}

}  // namespace

omu_result_t dst_key_fromnamedfile(const char *filename, const char *dirname, int type,
                                   omu_mem_t *mctx, dst_key_t **keyp) {
    REQUIRE(dst__initialized());
    REQUIRE(filename != nullptr);
    REQUIRE((type & (DST_TYPE_PRIVATE | DST_TYPE_PUBLIC)) != 0);
    REQUIRE(mctx != nullptr);
    REQUIRE(keyp != nullptr && *keyp == nullptr);
    keysource src;
    src.dirname = dirname;
    // src.dfd keeps its default of -1, so the files are opened by path and no check function is
    // called. A null dirname leaves filename as given.
    return fromnamedfile(filename, src, type, mctx, keyp);
}

omu_result_t dst__key_fromnamedfileat(int dfd, const char *filename, int type,
                                      bool (*check)(int fd, const char *name, void *arg),
                                      void *arg, omu_mem_t *mctx, dst_key_t **keyp) {
    REQUIRE(dst__initialized());
    REQUIRE(dfd >= 0);
    // O_NOFOLLOW guards the last path component only, and an absolute path would make openat
    // ignore dfd. Refusing any slash keeps the lookup inside the directory itself.
    REQUIRE(filename != nullptr && strchr(filename, '/') == nullptr);
    REQUIRE((type & (DST_TYPE_PRIVATE | DST_TYPE_PUBLIC)) != 0);
    REQUIRE(mctx != nullptr);
    REQUIRE(keyp != nullptr && *keyp == nullptr);
    keysource src;
    src.dirname = nullptr;
    src.dfd = dfd;
    src.check = check;
    src.arg = arg;
    return fromnamedfile(filename, src, type, mctx, keyp);
}

// Builds the file name from name, algorithm and tag, reads the key through dst_key_fromnamedfile
// and then confirms that the contents match what was asked for.
omu_result_t dst_key_fromfile(const dns_name_t *name, dns_keytag_t id, unsigned int alg, int type,
                              const char *directory, omu_mem_t *mctx, dst_key_t **keyp) {
    REQUIRE(dst__initialized());
    REQUIRE(dns_name_isabsolute(name));
    REQUIRE((type & (DST_TYPE_PRIVATE | DST_TYPE_PUBLIC)) != 0);
    REQUIRE(mctx != nullptr);
    REQUIRE(keyp != nullptr && *keyp == nullptr);

    omu_result_t result = dst__algorithm_status(alg);
    if (result != OMU_R_SUCCESS) return result;

    // The directory, the name and the terminator must fit together in this buffer; a longer
    // combination ends in OMU_R_NOSPACE before any file is opened.
    char filename[256];
    omu_buffer_t b;
    omu_buffer_init(&b, filename, sizeof(filename));
    result = buildfilename(name, id, alg, type, directory, &b);
    if (result != OMU_R_SUCCESS) return result;

    dst_key_t *key = nullptr;
    // The name built for a private type ends in ".private"; addsuffix replaces that ending, so
    // both files of the pair are found from it.
    result = dst_key_fromnamedfile(filename, nullptr, type, mctx, &key);
    if (result != OMU_R_SUCCESS) return result;
    result = dst__key_computeid(key);
    // A file name proves nothing about its contents: a renamed file would otherwise deliver
    // another key under the requested name. A mismatch is reported with this same code for
    // public-only reads too.
    if (result == OMU_R_SUCCESS &&
        (!dns_name_equal(name, key->key_name) || id != key->key_id || alg != key->key_alg))
        result = DST_R_INVALIDPRIVATEKEY;
    if (result != OMU_R_SUCCESS) {
        dst_key_free(&key);
        return result;
    }
    *keyp = key;
    return OMU_R_SUCCESS;
}
