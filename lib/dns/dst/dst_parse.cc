// Private key files: the field-name table, the completeness rules of each
// algorithm family, the reader and the writer, and the safe replacement of
// a key file through an owner-only temporary file.
#include "dst/dst_parse.h"

#include <dns/time.h>
#include <dst/dst.h>
#include <dst/result.h>
#include <fcntl.h>
#include <omu/assertions.h>
#include <omu/base64.h>
#include <omu/buffer.h>
#include <omu/lex.h>
#include <omu/mem.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dst/dst_internal.h"

namespace {

// ---- Field names ----

struct fieldname {
    // DST_TAG packs a tag as family << 4 | index, so the SHA-256 "Bits:" tag is 163 * 16 + 1 =
    // 2609, and TAG_ALG gets 163 back by shifting. An index therefore has to stay below 16 or it
    // would spill into the family.
    uint16_t tag;
    const char *name;
};

// One table for every family; read ignoring case, written as listed.
constexpr fieldname fieldnames[] = {
    {TAG_RSA_MODULUS, "Modulus:"},
    {TAG_RSA_PUBLICEXPONENT, "PublicExponent:"},
    {TAG_RSA_PRIVATEEXPONENT, "PrivateExponent:"},
    {TAG_RSA_PRIME1, "Prime1:"},
    {TAG_RSA_PRIME2, "Prime2:"},
    {TAG_RSA_EXPONENT1, "Exponent1:"},
    {TAG_RSA_EXPONENT2, "Exponent2:"},
    {TAG_RSA_COEFFICIENT, "Coefficient:"},
    {TAG_RSA_ENGINE, "Engine:"},
    {TAG_RSA_LABEL, "Label:"},
    {TAG_RSA_PIN, "PIN:"},
    {TAG_DH_PRIME, "Prime(p):"},
    {TAG_DH_GENERATOR, "Generator(g):"},
    {TAG_DH_PRIVATE, "Private_value(x):"},
    {TAG_DH_PUBLIC, "Public_value(y):"},
    {TAG_DSA_PRIME, "Prime(p):"},
    {TAG_DSA_SUBPRIME, "Subprime(q):"},
    {TAG_DSA_BASE, "Base(g):"},
    {TAG_DSA_PRIVATE, "Private_value(x):"},
    {TAG_DSA_PUBLIC, "Public_value(y):"},
    {TAG_HMACMD5_KEY, "Key:"},
    {TAG_HMACMD5_BITS, "Bits:"},
    {TAG_HMACSHA1_KEY, "Key:"},
    {TAG_HMACSHA1_BITS, "Bits:"},
    {TAG_HMACSHA224_KEY, "Key:"},
    {TAG_HMACSHA224_BITS, "Bits:"},
    {TAG_HMACSHA256_KEY, "Key:"},
    {TAG_HMACSHA256_BITS, "Bits:"},
    {TAG_HMACSHA384_KEY, "Key:"},
    {TAG_HMACSHA384_BITS, "Bits:"},
    {TAG_HMACSHA512_KEY, "Key:"},
    {TAG_HMACSHA512_BITS, "Bits:"},
};

// The position of a name is the index given to dst_key_settime and used for key->timeset and
// key->times, so reordering the list would attach stored times to the wrong events. DST_MAX_TIMES
// is the highest index, not the count, hence the + 1.
constexpr const char *timetags[DST_MAX_TIMES + 1] = {
    "Created:", "Publish:", "Activate:", "Revoke:", "Inactive:", "Delete:", "DSPublish:",
};
// The same index rule holds here, for dst_key_setnum, key->numset and key->nums.
constexpr const char *numerictags[DST_MAX_NUMERIC + 1] = {
    "Predecessor:",
    "Successor:",
    "MaxTTL:",
    "RollPeriod:",
};

// A tag already contains its family, so no family argument is needed here, unlike in findtag. The
// writer treats the null returned for an unlisted tag as an invalid field list.
const char *tagname(uint16_t tag) {
    for (const auto &f : fieldnames)
        if (f.tag == tag) return f.name;
    return nullptr;
}

// The tag of field `name` in family `family`, or -1.
int findtag(unsigned int family, const char *name) {
    // The name alone is ambiguous: "Key:" occurs in six families and "Prime(p):" in both
    // Diffie-Hellman and DSA. For family 3, "prime(P):" matches ignoring case and yields 3 << 4 |
    // 0 = 48.
    for (const auto &f : fieldnames)
        if (TAG_ALG(f.tag) == family && strcasecmp(f.name, name) == 0) return f.tag;
    return -1;
}

int findindex(const char *const *tags, int n, const char *name) {
    for (int i = 0; i < n; i++)
        if (strcasecmp(tags[i], name) == 0) return i;
    return -1;
}

// ---- Completeness rules ----

bool has(const dst_private_t *priv, uint16_t tag) {
    for (unsigned int i = 0; i < priv->nelements; i++)
        if (priv->elements[i].tag == tag) return true;
    return false;
}

// Accepts two shapes: an engine key, which needs only the modulus, public exponent and label, or a
// key with all eight numbers in the file. Repeated fields pass here, unlike in check_exact,
// because only presence is tested.
bool check_rsa(const dst_private_t *priv) {
    for (unsigned int i = 0; i < priv->nelements; i++) {
        uint16_t tag = priv->elements[i].tag;
        // The low four bits can reach 15 but RSA defines indexes 0 to 10, so 11 to 15 are refused
        // along with tags of other families.
        if (TAG_ALG(tag) != 1 || (tag & 0xf) >= RSA_NTAGS) return false;
    }
    if (has(priv, TAG_RSA_ENGINE))
        return has(priv, TAG_RSA_MODULUS) && has(priv, TAG_RSA_PUBLICEXPONENT) &&
               has(priv, TAG_RSA_LABEL);
    // Indexes 0 to 7 run from the modulus to the coefficient. Engine, label and PIN follow at 8 to
    // 10 and are not demanded of an ordinary key.
    for (unsigned int j = 0; j < 8; j++)
        if (!has(priv, DST_TAG(1, j))) return false;
    return true;
}

bool check_exact(const dst_private_t *priv, unsigned int family, unsigned int n) {
    // An equal count plus the presence of every tag means each field occurs exactly once. With n =
    // 5, five elements that cover five different tags leave no room for a duplicate or a foreign
    // tag.
    if (priv->nelements != n) return false;
    for (unsigned int j = 0; j < n; j++)
        if (!has(priv, DST_TAG(family, j))) return false;
    return true;
}

// HMAC keys: the secret and its MAC truncation. A file from before the
// truncation field existed, or from a tool that never writes it, holds the
// secret alone; such a key is read with full-length MACs. The writer
// always writes both.
bool check_hmac(const dst_private_t *priv, unsigned int alg, bool old) {
    // The reader passes old as true and the writer passes false, so a lone secret can be read but
    // a list without the truncation field is refused for writing.
    if (old && priv->nelements == 1 && priv->elements[0].tag == DST_TAG(alg, 0)) return true;
    return check_exact(priv, alg, HMAC_NTAGS);
}

bool check_data(const dst_private_t *priv, unsigned int alg, bool old) {
    switch (alg) {
        case DST_ALG_RSAMD5:
        case DST_ALG_RSASHA1:
            return check_rsa(priv);
        case DST_ALG_DH:
            return check_exact(priv, DST_ALG_DH, DH_NTAGS);
        case DST_ALG_DSA:
            return check_exact(priv, DST_ALG_DSA, DSA_NTAGS);
        case DST_ALG_HMACMD5:
        case DST_ALG_HMACSHA1:
        case DST_ALG_HMACSHA224:
        case DST_ALG_HMACSHA256:
        case DST_ALG_HMACSHA384:
        case DST_ALG_HMACSHA512:
            return check_hmac(priv, alg, old);
        default:
            return true;
    }
}

// The mnemonic is for people only: the reader compares the number before it and skips the rest of
// the line, so "(?)" does not stop a file from being read back.
const char *algmnemonic(unsigned int alg) {
    switch (alg) {
        case DST_ALG_RSAMD5:
            return "(RSA)";
        case DST_ALG_DH:
            return "(DH)";
        case DST_ALG_DSA:
            return "(DSA)";
        case DST_ALG_RSASHA1:
            return "(RSASHA1)";
        case DST_ALG_NSEC3DSA:
            return "(NSEC3DSA)";
        case DST_ALG_NSEC3RSASHA1:
            return "(NSEC3RSASHA1)";
        case DST_ALG_RSASHA256:
            return "(RSASHA256)";
        case DST_ALG_RSASHA512:
            return "(RSASHA512)";
        case DST_ALG_HMACMD5:
            return "(HMAC_MD5)";
        case DST_ALG_HMACSHA1:
            return "(HMAC_SHA1)";
        case DST_ALG_HMACSHA224:
            return "(HMAC_SHA224)";
        case DST_ALG_HMACSHA256:
            return "(HMAC_SHA256)";
        case DST_ALG_HMACSHA384:
            return "(HMAC_SHA384)";
        case DST_ALG_HMACSHA512:
            return "(HMAC_SHA512)";
        default:
            return "(?)";
    }
}

// ---- Reading ----

constexpr unsigned int OPTIONS = OMU_LEXOPTION_EOL | OMU_LEXOPTION_EOF;

// The token's text, NUL-terminated, cut to the buffer.
void tokentext(const omu_token_t *token, char *buf, size_t size) {
    // The lexer's region is handled by length, not by a terminator. In a 64-byte buffer a longer
    // token is cut to 63 characters, which still cannot match a known name, since all of those are
    // far shorter.
    size_t n = token->value.as_textregion.length;
    if (n >= size) n = size - 1;
    memcpy(buf, token->value.as_textregion.base, n);
    buf[n] = '\0';
}

// Reaching the end of the file counts as success, so the last line needs no newline.
omu_result_t skipline(omu_lex_t *lex) {
    omu_token_t token;
    for (;;) {
        omu_result_t result = omu_lex_gettoken(lex, OPTIONS, &token);
        if (result != OMU_R_SUCCESS) return result;
        if (token.type == omu_tokentype_eol || token.type == omu_tokentype_eof)
            return OMU_R_SUCCESS;
    }
}

// Takes the version line, the algorithm line and then the fields in whatever order they come. An
// early return may leave values in priv and settings in key; dst__privstruct_parse cleans up priv
// for every failure here.
omu_result_t parse_fields(dst_key_t *key, unsigned int alg, omu_lex_t *lex, omu_mem_t *mctx,
                          dst_private_t *priv) {
    omu_token_t token;
    char text[64];
    omu_result_t result;

    // Version line.
    result = omu_lex_gettoken(lex, OPTIONS, &token);
    if (result != OMU_R_SUCCESS) return result;
    if (token.type != omu_tokentype_string) return DST_R_INVALIDPRIVATEKEY;
    tokentext(&token, text, sizeof(text));
    if (strcmp(text, "Private-key-format:") != 0) return DST_R_INVALIDPRIVATEKEY;

    result = omu_lex_gettoken(lex, OPTIONS, &token);
    if (result != OMU_R_SUCCESS) return result;
    if (token.type != omu_tokentype_string) return DST_R_INVALIDPRIVATEKEY;
    tokentext(&token, text, sizeof(text));
    int major = 0, minor = 0;
    // Both numbers must convert: "v1.2" passes, "v1" gives one conversion and fails, and "v2.0"
    // fails on the major version. A higher minor version is accepted, because unknown fields can
    // be skipped further down.
    if (text[0] != 'v' || sscanf(text, "v%d.%d", &major, &minor) != 2 || major < 0 || major > 1 ||
        minor < 0)
        return DST_R_INVALIDPRIVATEKEY;
    dst_key_setprivateformat(key, major, minor);
    result = skipline(lex);
    if (result != OMU_R_SUCCESS) return result;

    // Algorithm line.
    result = omu_lex_gettoken(lex, OPTIONS, &token);
    if (result != OMU_R_SUCCESS) return result;
    if (token.type != omu_tokentype_string) return DST_R_INVALIDPRIVATEKEY;
    tokentext(&token, text, sizeof(text));
    if (strcmp(text, "Algorithm:") != 0) return DST_R_INVALIDPRIVATEKEY;
    result = omu_lex_gettoken(lex, OPTIONS | OMU_LEXOPTION_NUMBER, &token);
    if (result != OMU_R_SUCCESS) return result;
    // The number is compared with the key's own algorithm, not with alg, which is only the tag
    // family. An RSASHA1 key, for example, shares the family 1 tags with other RSA keys but its
    // file must still name RSASHA1.
    if (token.type != omu_tokentype_number || token.value.as_ulong != key->key_alg)
        return DST_R_INVALIDPRIVATEKEY;
    result = skipline(lex);
    if (result != OMU_R_SUCCESS) return result;

    // Field lines.
    for (unsigned int n = 0; n < DST_MAX_ELEMENTS;) {
        result = omu_lex_gettoken(lex, OPTIONS, &token);
        if (result != OMU_R_SUCCESS) return result;
        if (token.type == omu_tokentype_eof) break;
        if (token.type == omu_tokentype_eol) continue;
        if (token.type != omu_tokentype_string) return DST_R_INVALIDPRIVATEKEY;
        // Metadata and skipped lines count too, blank ones do not. As each stored element has used
        // up one count, nelements cannot pass DST_MAX_ELEMENTS and the array is never overrun.
        n++;
        tokentext(&token, text, sizeof(text));

        // Metadata names are tried before the algorithm's fields. This is unambiguous only as long
        // as no field name equals one of them.
        int i = findindex(numerictags, DST_MAX_NUMERIC + 1, text);
        if (i >= 0) {
            result = omu_lex_gettoken(lex, OPTIONS | OMU_LEXOPTION_NUMBER, &token);
            if (result != OMU_R_SUCCESS) return result;
            if (token.type != omu_tokentype_number) return DST_R_INVALIDPRIVATEKEY;
            dst_key_setnum(key, i, static_cast<uint32_t>(token.value.as_ulong));
            result = skipline(lex);
            if (result != OMU_R_SUCCESS) return result;
            continue;
        }

        i = findindex(timetags, DST_MAX_TIMES + 1, text);
        if (i >= 0) {
            result = omu_lex_gettoken(lex, OPTIONS, &token);
            if (result != OMU_R_SUCCESS) return result;
            if (token.type != omu_tokentype_string) return DST_R_INVALIDPRIVATEKEY;
            char when[32];
            tokentext(&token, when, sizeof(when));
            uint32_t t = 0;
            result = dns_time32_fromtext(when, &t);
            if (result != OMU_R_SUCCESS) return result;
            dst_key_settime(key, i, t);
            result = skipline(lex);
            if (result != OMU_R_SUCCESS) return result;
            continue;
        }

        int tag = findtag(alg, text);
        if (tag < 0) {
            // Newer minor versions may add fields that older readers skip.
            if (minor <= 3) return DST_R_INVALIDPRIVATEKEY;
            result = skipline(lex);
            if (result != OMU_R_SUCCESS) return result;
            continue;
        }

        // Every value gets the same full-size buffer, whatever its real length, so that
        // dst__privstruct_free can wipe and return it without knowing how much was decoded.
        auto *data = static_cast<unsigned char *>(omu_mem_get(mctx, DST_PRIVATE_VALUESIZE));
        if (data == nullptr) return OMU_R_NOMEMORY;
        memset(data, 0, DST_PRIVATE_VALUESIZE);
        dst_private_element_t *e = &priv->elements[priv->nelements];
        e->tag = static_cast<uint16_t>(tag);
        e->data = data;
        e->length = 0;
        priv->nelements++;  // owned by priv from here on, freed on failure
        omu_buffer_t b;
        omu_buffer_init(&b, data, DST_PRIVATE_VALUESIZE);
        result = omu_base64_tobuffer(lex, &b, -1);
        if (result != OMU_R_SUCCESS) return result;
        // The length is the decoded byte count, not the text length: "AQAB" is four characters but
        // gives the three bytes 01 00 01.
        e->length = static_cast<uint16_t>(omu_buffer_usedlength(&b));
        result = skipline(lex);
        if (result != OMU_R_SUCCESS) return result;
    }

    // Completeness can be judged only now, since the fields may come in any order and some may
    // have been missing until the last line.
    if (!check_data(priv, alg, true)) return DST_R_INVALIDPRIVATEKEY;
    return OMU_R_SUCCESS;
}

// ---- Safe file replacement ----

dst__filehook_t filehook = nullptr;
// The hook pair is shared by the whole process and read without a lock, so it must not be changed
// while a key file is being written.
void *filehook_arg = nullptr;

}  // namespace

omu_result_t dst__privstruct_parse(dst_key_t *key, unsigned int alg, omu_lex_t *lex,
                                   omu_mem_t *mctx, dst_private_t *priv) {
    REQUIRE(priv != nullptr);
    REQUIRE(VALID_KEY(key));
    REQUIRE(lex != nullptr);
    // Clearing first makes nelements 0, so the cleanup below works however early the parse stops.
    // Metadata already applied to key is not undone on failure.
    memset(priv, 0, sizeof(*priv));
    omu_result_t result = parse_fields(key, alg, lex, mctx, priv);
    if (result != OMU_R_SUCCESS) dst__privstruct_free(priv, mctx);
    return result;
}

// Only for lists filled by the reader. A list built for the writer points at the caller's own
// memory, which must not be returned to mctx from here.
void dst__privstruct_free(dst_private_t *priv, omu_mem_t *mctx) {
    if (priv == nullptr) return;
    for (unsigned int i = 0; i < priv->nelements; i++) {
        if (priv->elements[i].data == nullptr) continue;
        // The whole buffer is wiped rather than length bytes, because a decode that failed halfway
        // leaves length at 0 with part of the secret already stored.
        dst__wipe(priv->elements[i].data, DST_PRIVATE_VALUESIZE);
        omu_mem_put(mctx, priv->elements[i].data, DST_PRIVATE_VALUESIZE);
        priv->elements[i].data = nullptr;
    }
    priv->nelements = 0;
}

void dst__file_sethook(dst__filehook_t hook, void *arg) {
    filehook = hook;
    filehook_arg = arg;
}

// The file is written under a temporary name in the target's directory,
// created exclusively and without following links, with its final mode
// from the first moment (a secret is never readable by others, not even
// briefly), then forced to disk and renamed over the target. A crash, a
// full disk or any failed step therefore leaves the previous key file as
// it was: a key file is never truncated in place.
omu_result_t dst__keyfile_open(dst__keyfile_t *kf, const char *target, unsigned int mode) {
    REQUIRE(kf != nullptr && target != nullptr);
    kf->fp = nullptr;
    kf->failed = OMU_FALSE;
    size_t tlen = strlen(target);
    if (tlen + 1 > sizeof(kf->target)) return OMU_R_NOSPACE;
    memcpy(kf->target, target, tlen + 1);

    for (int attempt = 0; attempt < 100; attempt++) {
        uint32_t r = 0;
        // GRND_NONBLOCK lets getrandom fail instead of waiting when the system has no entropy yet.
        // The fallback is predictable, which is acceptable because O_EXCL, not the randomness,
        // guarantees a new file; adding attempt makes each retry use another name.
        if (getrandom(&r, sizeof(r), GRND_NONBLOCK) != sizeof(r))
            r = static_cast<uint32_t>(getpid()) * 2654435761u + static_cast<uint32_t>(attempt);
        int n = snprintf(kf->tmpname, sizeof(kf->tmpname), "%s.tmp-%08x", target, r);
        // The suffix adds 13 characters, so with the terminator a target of up to 1086 characters
        // fits the 1100-byte name.
        if (n < 0 || static_cast<size_t>(n) >= sizeof(kf->tmpname)) return OMU_R_NOSPACE;
        int fd = open(kf->tmpname, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            // Only a name already in use is worth another try; other errors would most likely
            // repeat.
            if (errno == EEXIST) continue;
            return DST_R_WRITEERROR;
        }
        // The creation mode is already restrictive; this only undoes a
        // umask that took the owner's own bits away.
        if ((mode & 077) == 0 && fchmod(fd, mode) != 0) {
            close(fd);
            unlink(kf->tmpname);
            return DST_R_WRITEERROR;
        }
        // Once fdopen succeeds the stream owns fd and fclose releases both. Until then each error
        // path has to close fd and remove the file itself.
        kf->fp = fdopen(fd, "w");
        if (kf->fp == nullptr) {
            close(fd);
            unlink(kf->tmpname);
            return DST_R_WRITEERROR;
        }
        dst__keyfile_step(kf);
        return OMU_R_SUCCESS;
    }
    return DST_R_WRITEERROR;
}

// A failure is sticky: later steps return at once and dst__keyfile_close turns it into an error,
// so callers can go on writing without testing each step.
void dst__keyfile_step(dst__keyfile_t *kf) {
    if (kf->failed) return;
    if (ferror(kf->fp)) {
        kf->failed = OMU_TRUE;
        return;
    }
    if (filehook != nullptr) {
        // Without the flush the hook would look at a file that lacks the data still held in the
        // stream's buffer.
        fflush(kf->fp);
        if (!filehook(kf->tmpname, fileno(kf->fp), filehook_arg)) kf->failed = OMU_TRUE;
    }
}

// Ends the use of kf whatever the outcome. Since fp becomes null, a second close trips the
// REQUIRE.
omu_result_t dst__keyfile_close(dst__keyfile_t *kf, omu_boolean_t abandon) {
    REQUIRE(kf != nullptr && kf->fp != nullptr);
    bool ok = !abandon && !kf->failed;
    if (ok && fflush(kf->fp) != 0) ok = false;
    if (ok && ferror(kf->fp)) ok = false;
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // empty or partial file.
    if (ok && fsync(fileno(kf->fp)) != 0) ok = false;
    // The stream is closed even after a failure, to release the descriptor, and a late write error
    // reported here still prevents the rename.
    if (fclose(kf->fp) != 0) ok = false;
    kf->fp = nullptr;
    // The descriptor is already closed, so the hook gets -1. This is its last chance to stop the
    // replacement.
    if (ok && filehook != nullptr && !filehook(kf->tmpname, -1, filehook_arg)) ok = false;
    if (ok && rename(kf->tmpname, kf->target) != 0) ok = false;
    if (!ok) {
        unlink(kf->tmpname);
        return DST_R_WRITEERROR;
    }
    // Make the rename itself durable.
    char dir[sizeof(kf->target)];
    // Cuts the name down to its directory: "keys/a" gives "keys", "/a" keeps the root slash, and
    // "a" gives ".".
    memcpy(dir, kf->target, sizeof(dir));
    char *slash = strrchr(dir, '/');
    if (slash == nullptr)
        strcpy(dir, ".");
    else if (slash == dir)
        dir[1] = '\0';
    else
        *slash = '\0';
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: the new file is already in place, so a failure to open or sync the directory is
    // not reported.
    if (dfd >= 0) {
        (void)fsync(dfd);
        close(dfd);
    }
    return OMU_R_SUCCESS;
}

omu_result_t dst__privstruct_writefile(const dst_key_t *key, const dst_private_t *priv,
                                       const char *directory) {
    REQUIRE(VALID_KEY(key));
    REQUIRE(priv != nullptr);

    // Tested before any file is created, so an incomplete list leaves the disk untouched.
    if (!check_data(priv, key->key_alg, false)) return DST_R_INVALIDPRIVATEKEY;

    char filename[256];
    omu_buffer_t b;
    omu_buffer_init(&b, filename, sizeof(filename));
    omu_result_t result = dst_key_buildfilename(key, DST_TYPE_PRIVATE, directory, &b);
    if (result != OMU_R_SUCCESS) return result;

    dst__keyfile_t kf;
    result = dst__keyfile_open(&kf, filename, 0600);
    if (result != OMU_R_SUCCESS) return result == OMU_R_NOSPACE ? result : DST_R_WRITEERROR;

    int major = key->fmt_major, minor = key->fmt_minor;
    // 0.0 stands for a key without a recorded format, which gets the current version. Otherwise
    // the key's own version is kept.
    if (major == 0 && minor == 0) {
        major = DST_MAJOR_VERSION;
        minor = DST_MINOR_VERSION;
    }
    fprintf(kf.fp, "%s v%d.%d\n", "Private-key-format:", major, minor);
    fprintf(kf.fp, "%s %u ", "Algorithm:", key->key_alg);
    fprintf(kf.fp, "%s\n", algmnemonic(key->key_alg));
    dst__keyfile_step(&kf);

    for (unsigned int i = 0; i < priv->nelements; i++) {
        const char *name = tagname(priv->elements[i].tag);
        char text[1024];
        omu_buffer_t tb;
        omu_buffer_init(&tb, text, sizeof(text));
        omu_region_t r;
        r.base = priv->elements[i].data;
        r.length = priv->elements[i].length;
        // 512 bytes encode to 171 * 4 = 684 characters, so a full-size value fits in text. On
        // failure text may hold part of the secret and is wiped too, and closing with abandon
        // removes the temporary file.
        if (name == nullptr || omu_base64_totext(&r, 0, "", &tb) != OMU_R_SUCCESS) {
            dst__wipe(text, sizeof(text));
            (void)dst__keyfile_close(&kf, OMU_TRUE);
            return DST_R_INVALIDPRIVATEKEY;
        }
        fprintf(kf.fp, "%s %.*s\n", name, static_cast<int>(omu_buffer_usedlength(&tb)), text);
        dst__wipe(text, sizeof(text));
        dst__keyfile_step(&kf);
    }

    // Metadata lines belong to format 1.3 and later; a key that keeps version 1.2 is written
    // without them.
    if (major > 1 || (major == 1 && minor >= 3)) {
        for (int i = 0; i <= DST_MAX_NUMERIC; i++) {
            // The flag, not the value, decides, so a number explicitly set to 0 is still written.
            if (!key->numset[i]) continue;
            fprintf(kf.fp, "%s %u\n", numerictags[i], key->nums[i]);
            dst__keyfile_step(&kf);
        }
        for (int i = 0; i <= DST_MAX_TIMES; i++) {
            if (!key->timeset[i]) continue;
            char when[32];
            omu_buffer_t wb;
            omu_buffer_init(&wb, when, sizeof(when));
            if (dns_time64_totext(key->times[i], &wb) != OMU_R_SUCCESS) continue;
            fprintf(kf.fp, "%s %.*s\n", timetags[i], static_cast<int>(omu_buffer_usedlength(&wb)),
                    when);
            dst__keyfile_step(&kf);
        }
    }
    // Errors from the steps above surface here, and only success puts the new file in place of the
    // old one.
    return dst__keyfile_close(&kf, OMU_FALSE);
}
