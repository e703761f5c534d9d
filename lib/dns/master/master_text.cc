// The text zone-file reader: tokens to records with the owner, TTL and class
// inheritance of master-file text, glue grouping under delegations, the
// zone checks, the many-errors mode, and the directives $ORIGIN, $TTL,
// $INCLUDE, $DATE and $GENERATE with their include levels.
#include <arpa/inet.h>
#include <dns/callbacks.h>
#include <dns/master.h>
#include <dns/name.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/time.h>
#include <dns/ttl.h>
#include <netinet/in.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/error.h>
#include <omu/lex.h>
#include <omu/mem.h>
#include <omu/net.h>
#include <omu/result.h>
#include <omu/serial.h>
#include <omu/time.h>

#include <cstring>
#include <new>
#include <string>

#include "master/master_p.h"

namespace {

// Turns lexer tokens into per-owner groups of records and hands each group to dns__master_commit.
// dns__master_load_text runs a reader over state kept in the load context; run() repeats pass(),
// which sends a line's first token to owner(), fields() or directive(), with owner() going on into
// fields() for a record. Records of the current owner and of glue gather under two list heads that
// share the arrays and the target buffer, so unless the load fails, pending groups are committed
// before their owner name, include level or call ends.
constexpr unsigned int TOKENOPTS =
    OMU_LEXOPTION_EOL | OMU_LEXOPTION_EOF | OMU_LEXOPTION_PARENS | OMU_LEXOPTION_ESCAPE;

// What a step of a pass decided.
enum class step {
    go,    // carry on with this line
    next,  // this pass is over (the error, if any, was recovered)
    fail,  // the load ends with `result`
};

void rdatalist_head_init(rdatalist_head_t *h) {
    h->head = nullptr;
    h->tail = nullptr;
}

void head_prepend(rdatalist_head_t *h, dns_rdatalist_t *l) {
    l->link.prev = nullptr;
    l->link.next = h->head;
    if (h->head != nullptr)
        h->head->link.prev = l;
    else
        h->tail = l;
    h->head = l;
}

void head_append(rdatalist_head_t *h, dns_rdatalist_t *l) {
    l->link.next = nullptr;
    l->link.prev = h->tail;
    if (h->tail != nullptr)
        h->tail->link.next = l;
    else
        h->head = l;
    h->tail = l;
}

// Moves the rdatalists of `current` and then of `glue` into a larger array,
// keeping each list's order. Null when out of memory (nothing changed).
dns_rdatalist_t *grow_rdatalist(unsigned int new_len, dns_rdatalist_t *old, unsigned int old_len,
                                rdatalist_head_t *current, rdatalist_head_t *glue,
                                omu_mem_t *mctx) {
    void *mem = omu_mem_get(mctx, new_len * sizeof(dns_rdatalist_t));
    if (mem == nullptr) return nullptr;
    dns_rdatalist_t *newlist = static_cast<dns_rdatalist_t *>(mem);
    for (unsigned int i = 0; i < new_len; i++) dns_rdatalist_init(&newlist[i]);
    unsigned int rdlcount = 0;
    // Both heads lead into the same old array, so both must be rebuilt before it is released; a
    // list left out would keep pointers into freed memory. Elements are packed in walk order: two
    // current lists and three glue lists take indexes 0 to 1 and 2 to 4.
    for (rdatalist_head_t *h : {current, glue}) {
        rdatalist_head_t rebuilt;
        rdatalist_head_init(&rebuilt);
        for (dns_rdatalist_t *l = h->head; l != nullptr;) {
            dns_rdatalist_t *next = l->link.next;
            INSIST(rdlcount < new_len);
            dns_rdatalist_t *n = &newlist[rdlcount++];
            n->rdclass = l->rdclass;
            n->type = l->type;
            n->covers = l->covers;
            n->ttl = l->ttl;
            n->rdata = l->rdata;  // the records stay where they are
            head_append(&rebuilt, n);
            l = next;
        }
        *h = rebuilt;
    }
    // Growth is asked for only when the array is full, so the two lists together must hold exactly
    // old_len elements. With no array yet, both lists are empty and the count is zero.
    INSIST(rdlcount == old_len);
    if (old != nullptr) omu_mem_put(mctx, old, old_len * sizeof(dns_rdatalist_t));
    return newlist;
}

// Moves the records of every rdatalist of `current`, then of `glue`, into
// a larger array, keeping their order. Null when out of memory.
dns_rdata_t *grow_rdata(unsigned int new_len, dns_rdata_t *old, unsigned int old_len,
                        rdatalist_head_t *current, rdatalist_head_t *glue, omu_mem_t *mctx) {
    void *mem = omu_mem_get(mctx, new_len * sizeof(dns_rdata_t));
    if (mem == nullptr) return nullptr;
    dns_rdata_t *newdata = static_cast<dns_rdata_t *>(mem);
    for (unsigned int i = 0; i < new_len; i++) dns_rdata_init(&newdata[i]);
    unsigned int rdcount = 0;
    for (rdatalist_head_t *h : {current, glue}) {
        for (dns_rdatalist_t *l = h->head; l != nullptr; l = l->link.next) {
            // The old chain is kept in r and the list emptied, so that the same rdatalist can be
            // refilled with new elements while the old ones are still being walked.
            dns_rdata_t *r = OMU_LIST_HEAD(l->rdata);
            OMU_LIST_INIT(l->rdata);
            while (r != nullptr) {
                dns_rdata_t *next = OMU_LIST_NEXT(r, link);
                INSIST(rdcount < new_len);
                dns_rdata_t *n = &newdata[rdcount++];
                // Only the pointer is copied. The record bytes are in the target buffer, which
                // does not move, so they outlast the old array.
                n->data = r->data;
                n->length = r->length;
                n->rdclass = r->rdclass;
                n->type = r->type;
                n->flags = r->flags;
                OMU_LIST_APPEND(l->rdata, n, link);
                r = next;
            }
        }
    }
    INSIST(rdcount == old_len);
    if (old != nullptr) omu_mem_put(mctx, old, old_len * sizeof(dns_rdata_t));
    return newdata;
}

// Makes the text state on first use and returns the same one afterwards, so a load split over
// several calls keeps its skip flag, delegation targets and arrays. The state is stored in the
// context only when both allocations have succeeded, so a failure leaves lctx->text null and a
// later call can start over.
omu_result_t textstate_get(dns_loadctx_t *lctx, master_textstate **stp) {
    if (lctx->text == nullptr) {
        void *mem = omu_mem_get(lctx->mctx, sizeof(master_textstate));
        if (mem == nullptr) return OMU_R_NOMEMORY;
        master_textstate *st = new (mem) master_textstate();
        st->targetmem =
            static_cast<unsigned char *>(omu_mem_get(lctx->mctx, DNS_MASTER_TARGETSIZE));
        if (st->targetmem == nullptr) {
            omu_mem_put(lctx->mctx, mem, sizeof(master_textstate));
            return OMU_R_NOMEMORY;
        }
        omu_buffer_init(&st->target, st->targetmem, DNS_MASTER_TARGETSIZE);
        // Saving the buffer copies its descriptor, not its bytes. Assigning the copy back rewinds
        // the used length over the same memory.
        st->target_save = st->target;
        st->rdata = nullptr;
        st->rdatalist = nullptr;
        st->nstargets = nullptr;
        dns_fixedname_init(&st->deleg_owner);
        lctx->text = st;
    }
    *stp = lctx->text;
    return OMU_R_SUCCESS;
}

// Characters outside printable ASCII are shown escaped, so that a zone file
// cannot write control characters into a log through a message.
std::string printable(const char *text, size_t length) {
    std::string out;
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // An escape is a backslash and three decimal digits, so a newline (10) becomes \010 and
        // DEL (127) becomes \127. Space to tilde is kept, and a backslash in the input passes
        // through unchanged.
        if (c < 0x20 || c > 0x7e) {
            char esc[8];
            snprintf(esc, sizeof(esc), "\\%03u", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// One call of the reader: a whole synchronous load or one quantum.
class reader {
   public:
    reader(dns_loadctx_t *lctx, master_textstate *st)
        : lctx_(lctx), st_(st), lex_(lctx->lex), cb_(lctx->callbacks) {}

    omu_result_t run();

   private:
    dns_loadctx_t *lctx_;
    master_textstate *st_;
    omu_lex_t *lex_;
    dns_rdatacallbacks_t *cb_;
    // Set wherever a helper returns step::fail. run() returns it ahead of an error that was only
    // remembered.
    omu_result_t result_ = OMU_R_SUCCESS;
    omu_token_t token_{};
    const char *source_ = nullptr;
    // Does not move while the rest of a record is read, so messages that use it name the line on
    // which a record spanning several lines starts.
    unsigned long line_ = 0;
    unsigned int rdopts_ = 0;
    omu_stdtime_t now_ = 0;
    bool done_ = false;
    // Tells owner() that the name it is about to parse is the argument of $ORIGIN and not a
    // record's owner. recover() clears it, so a bad name cannot turn the next line's owner into an
    // origin.
    bool pending_origin_ = false;
    bool pending_include_ = false;
    // Kept apart from token_, because reading the optional origin overwrites the token before
    // include_push() is called.
    std::string include_file_;
    // Names of the three reverse trees. run() fills them only when DNS_MASTER_CHECKNAMES is set
    // and fields() looks at them only under that same option, so the two conditions have to stay
    // in step.
    dns_fixedname_t reverse_[3];

    dns_incctx_t *ictx() const { return lctx_->inc; }
    bool isstring() const {
        return token_.type == omu_tokentype_string || token_.type == omu_tokentype_qstring;
    }
    std::string tokentext() const {
        return std::string(token_.value.as_textregion.base, token_.value.as_textregion.length);
    }
    // source_ is a pointer handed out by the lexer, so it has to be fetched again whenever an
    // include opens or closes a source.
    void refresh_place() {
        source_ = omu_lex_getsourcename(lex_);
        line_ = omu_lex_getsourceline(lex_);
    }

    step pass();
    step gettoken(unsigned int options, bool eol);
    step recover(omu_result_t result, bool report, bool skip);
    step eolrule(bool eof_ok);
    void eofwarning();
    step owner();
    step fields(bool initialws);
    step directive(const std::string &word);
    step include_push(const std::string &file, dns_name_t *origin);
    step include_end();
    step generate_line();
    step commit_all();
    step commit_head(rdatalist_head_t *head, dns_name_t *owner, unsigned long line);
    bool is_glue(dns_name_t *name);
    void note_nstarget(const dns_rdata_t *rdata);
    void release_slot(int *slot);
    int free_slot() const;
};

// Reads one token with the reader's fixed options: lexer failures are
// reported, and an end of line or file where none is allowed gives
// "unexpected end of input". That token is pushed back, so that the skip
// after a recovered error stops at this line's end and does not swallow
// the next line.
step reader::gettoken(unsigned int options, bool eol) {
    omu_result_t result = omu_lex_gettoken(lex_, options | TOKENOPTS, &token_);
    if (result != OMU_R_SUCCESS) {
        if (result != OMU_R_NOMEMORY)
            (*cb_->error)(cb_, "dns_master_load: %s:%lu: omu_lex_gettoken() failed: %s",
                          omu_lex_getsourcename(lex_), omu_lex_getsourceline(lex_),
                          omu_result_totext(result));
        // Out of memory sticks to the source, so going on would only read
        // the same failure again.
        if (result == OMU_R_UNEXPECTED || result == OMU_R_NOMEMORY) {
            if (result == OMU_R_NOMEMORY)
                dns__master_report(lctx_, omu_lex_getsourcename(lex_), line_, result);
            // Failing directly bypasses recover(), so the many-errors mode cannot turn either of
            // these two results into a skipped line.
            result_ = result;
            return step::fail;
        }
        return recover(result, true, true);
    }
    if (!eol && (token_.type == omu_tokentype_eol || token_.type == omu_tokentype_eof)) {
        (*cb_->error)(cb_, "dns_master_load: %s:%lu: unexpected end of %s",
                      omu_lex_getsourcename(lex_), omu_lex_getsourceline(lex_),
                      token_.type == omu_tokentype_eol ? "line" : "file");
        omu_lex_ungettoken(lex_, &token_);
        return recover(OMU_R_UNEXPECTEDEND, true, true);
    }
    // The special token has been consumed and is not given back; a skip that follows starts with
    // the token after it.
    if (token_.type == omu_tokentype_special) return recover(DNS_R_SYNTAX, true, true);
    return step::go;
}

// The many-errors rule for a failure of this pass.
step reader::recover(omu_result_t result, bool report, bool skip) {
    // Callers pass report as false where they have already written their own message, and skip as
    // false where the next pass is to read on from where the lexer stands. A recovered failure
    // gives next, which a caller can return straight out of the pass; otherwise result_ is set and
    // the load ends.
    if (report) dns__master_report(lctx_, omu_lex_getsourcename(lex_), line_, result);
    if (master_recoverable(lctx_, result)) {
        master_remember(lctx_, result);
        if (skip) st_->skip = true;
        pending_origin_ = false;
        pending_include_ = false;
        return step::next;
    }
    result_ = result;
    return step::fail;
}

void reader::eofwarning() {
    if (omu_lex_isfile(lex_))
        (*cb_->warn)(cb_, "%s: file does not end with newline", omu_lex_getsourcename(lex_));
}

// After a directive: nothing but the end of the line may follow. The end
// of the file is accepted too (a directive on a last line without a
// newline is complete), and pushed back for the next pass to see.
step reader::eolrule(bool eof_ok) {
    (void)eof_ok;
    step s = gettoken(0, true);
    if (s != step::go) return s;
    if (token_.type == omu_tokentype_eol) return step::go;
    // Both remaining cases need the token back. pass() must meet the end of the file itself to
    // close the include level or the load, and an extra token is thrown away by the skip that
    // recover() starts.
    omu_lex_ungettoken(lex_, &token_);
    if (token_.type == omu_tokentype_eof) {
        eofwarning();
        return step::go;
    }
    return recover(DNS_R_EXTRATOKEN, true, true);
}

// A slot number of -1 means that none is held, so releasing twice has no effect. The name itself
// stays in the slot's storage until the slot is used again; callers must reset the pointer to it
// themselves.
void reader::release_slot(int *slot) {
    if (*slot >= 0) ictx()->in_use[*slot] = false;
    *slot = -1;
}

// The origin, the current owner and the glue owner hold at most one of the four slots each, so
// there is one left to parse the next name into. The slot is only found here: owner() marks it
// when it keeps the name, and otherwise the next line uses it again.
int reader::free_slot() const {
    for (int i = 0; i < 4; i++)
        if (!ictx()->in_use[i]) return i;
    INSIST(false);
    return -1;
}

step reader::commit_head(rdatalist_head_t *head, dns_name_t *owner, unsigned long line) {
    // An empty list is not an error, and owner may be null in that case: there is no current owner
    // before the first record, and no glue owner while no glue is pending.
    if (head->head == nullptr) return step::go;
    omu_result_t result = dns__master_commit(cb_, lctx_, head, owner, source_, line);
    if (result != OMU_R_SUCCESS) {
        // The commit reported it; a recoverable failure was remembered there.
        result_ = result;
        return step::fail;
    }
    return step::go;
}

// Commits both groups and empties the arrays and the buffer, but leaves the owner names, their
// slots and the delegation targets. Further records of the same owner go into new lists, so one
// RRset can reach the commit in several parts.
step reader::commit_all() {
    if (commit_head(&st_->current_list, ictx()->current, ictx()->current_line) == step::fail)
        return step::fail;
    if (commit_head(&st_->glue_list, ictx()->glue, ictx()->glue_line) == step::fail)
        return step::fail;
    st_->rdcount = 0;
    st_->rdlcount = 0;
    omu_buffer_clear(&st_->target);
    // The saved positions go to zero too. If glue is open now, owner() returns to them when the
    // glue ends, and old values would count records that have just been committed.
    st_->rdcount_save = 0;
    st_->rdlcount_save = 0;
    st_->target_save = st_->target;
    return step::go;
}

bool reader::is_glue(dns_name_t *name) {
    // The flag alone is not enough, because entering or leaving an include level changes the
    // current owner without clearing it. Comparing the owner name as well keeps the targets of one
    // owner from being applied to another.
    if (!st_->delegation || ictx()->current == nullptr ||
        !dns_name_equal(dns_fixedname_name(&st_->deleg_owner), ictx()->current))
        return false;
    omu_region_t r;
    dns_name_toregion(name, &r);
    size_t pos = 0;
    // The targets lie one after another in wire format with no separator, so the length of each
    // name leads to the next. ns1.example. takes 13 bytes (1+3, 1+7 and the root byte), so a
    // second target would start at offset 13.
    while (pos < st_->nstargets_used) {
        dns_name_t target;
        dns_name_init(&target, nullptr);
        omu_region_t tr{st_->nstargets + pos, static_cast<unsigned int>(st_->nstargets_used - pos)};
        dns_name_fromregion(&target, &tr);
        if (dns_name_equal(&target, name)) return true;
        pos += target.length;
    }
    return false;
}

// Remembers the target of an NS record of the current owner.
void reader::note_nstarget(const dns_rdata_t *rdata) {
    dns_name_t *owner = ictx()->current;
    if (owner == nullptr) return;
    dns_name_t *deleg = dns_fixedname_name(&st_->deleg_owner);
    // The first NS record of an owner starts a new set and later ones add to it. Nothing here asks
    // whether the owner is the top of the zone, so the name servers listed there are noted in the
    // same way as those of a delegation.
    if (!st_->delegation || !dns_name_equal(deleg, owner)) {
        dns_fixedname_init(&st_->deleg_owner);
        deleg = dns_fixedname_name(&st_->deleg_owner);
        RUNTIME_CHECK(dns_name_copy(owner, deleg, nullptr) == OMU_R_SUCCESS);
        st_->nstargets_used = 0;
        st_->delegation = true;
    }
    if (rdata->length == 0 || rdata->length > DNS_NAME_MAXWIRE) return;
    if (st_->nstargets_used + rdata->length > st_->nstargets_size) {
        // The size doubles until the name fits: with 1020 of 1024 bytes used, a 13-byte name needs
        // 1033, so the block becomes 2048. nstargets_size changes only after the old block is
        // released, because the release needs the old size.
        size_t size = st_->nstargets_size == 0 ? 1024 : st_->nstargets_size * 2;
        while (size < st_->nstargets_used + rdata->length) size *= 2;
        void *mem = omu_mem_get(lctx_->mctx, size);
        if (mem == nullptr) return;  // glue then is not recognised: only the grouping differs
        if (st_->nstargets != nullptr) {
            memcpy(mem, st_->nstargets, st_->nstargets_used);
            omu_mem_put(lctx_->mctx, st_->nstargets, st_->nstargets_size);
        }
        st_->nstargets = static_cast<unsigned char *>(mem);
        st_->nstargets_size = size;
    }
    memcpy(st_->nstargets + st_->nstargets_used, rdata->data, rdata->length);
    st_->nstargets_used += rdata->length;
}

step reader::include_push(const std::string &file, dns_name_t *origin) {
    // Set before anything can fail, so it records that the directive was met, not that a file was
    // read. A load that would end in success then returns DNS_R_SEENINCLUDE.
    lctx_->seen_include = true;
    dns_incctx_t *cur = ictx();
    omu_result_t result;
    // Each level keeps a file open, so nesting is bounded: a file that
    // includes itself is refused at the limit instead of running the
    // process out of descriptors.
    if (cur->depth >= DNS_MASTER_MAXINCLUDEDEPTH) {
        (*cb_->error)(cb_, "%s: %s:%lu: $INCLUDE nested more than %u levels deep: %s",
                      "dns_master_load", source_, line_, DNS_MASTER_MAXINCLUDEDEPTH,
                      printable(file.data(), file.size()).c_str());
        return recover(OMU_R_RANGE, false, true);
    }
    dns_incctx_t *ictx = nullptr;
    result = dns__master_incctx_create(lctx_->mctx, origin, &ictx);
    if (result == OMU_R_SUCCESS) {
        // The included file starts with the owner in force at the directive, so its first line may
        // begin with white space. A glue owner becomes the plain current owner of the new level.
        // The drop flag goes with the name, so records that inherit an out-of-zone owner are still
        // left out.
        dns_name_t *carry = cur->glue != nullptr ? cur->glue : cur->current;
        if (carry != nullptr) {
            int slot = 1;
            ictx->in_use[slot] = true;
            ictx->current_in_use = slot;
            ictx->current = dns_fixedname_name(&ictx->fixed[slot]);
            RUNTIME_CHECK(dns_name_copy(carry, ictx->current, nullptr) == OMU_R_SUCCESS);
            ictx->drop = cur->drop;
        }
        ictx->depth = cur->depth + 1;
        // The file is opened before the new level is linked in. On failure the level is destroyed
        // while lctx_->inc still names the including one, so a recovered load goes on there.
        result = (lctx_->openfile)(lctx_, file.c_str());
        if (result != OMU_R_SUCCESS) dns__master_incctx_destroy(lctx_->mctx, ictx);
    }
    if (result != OMU_R_SUCCESS) {
        switch (result) {
            case OMU_R_INVALIDFILE:
            case OMU_R_FILENOTFOUND:
            case OMU_R_IOERROR:
            case OMU_R_TOOMANYOPENFILES:
            case OMU_R_NOPERM:
                (*cb_->error)(cb_, "%s: %s:%lu: %s: %s", "dns_master_load", source_, line_,
                              printable(file.data(), file.size()).c_str(),
                              omu_result_totext(result));
                return recover(result, false, true);
            default:
                return recover(result, true, true);
        }
    }
    ictx->parent = cur;
    lctx_->inc = ictx;
    refresh_place();
    return step::next;
}

step reader::include_end() {
    // The pending records refer to owner names stored in this level, so they must be committed
    // before it is destroyed.
    if (commit_all() == step::fail) return step::fail;
    dns_incctx_t *finished = ictx();
    lctx_->inc = finished->parent;
    // Unlinked first, so that the finished level no longer leads to the one that is in use again.
    finished->parent = nullptr;
    dns__master_incctx_destroy(lctx_->mctx, finished);
    RUNTIME_CHECK(omu_lex_close(lex_) == OMU_R_SUCCESS);
    refresh_place();
    st_->skip = false;
    // With the included source closed, the lexer is back on the $INCLUDE line, whose end was given
    // back or not yet read. A word left there is an extra-token error of the including file.
    return eolrule(true);
}

step reader::generate_line() {
    step s = gettoken(0, false);
    if (s != step::go) return s;
    // Each gettoken() overwrites token_, so the parts are copied into strings and handed to
    // dns__master_generate together at the end.
    std::string range = tokentext();
    s = gettoken(0, false);
    if (s != step::go) return s;
    std::string lhs = tokentext();
    s = gettoken(0, false);
    if (s != step::go) return s;

    dns_rdataclass_t rdclass = 0;
    bool explicit_ttl = false;
    omu_textregion_t tr = token_.value.as_textregion;
    // Class and TTL are optional and may come in either order. In "$GENERATE 1-4 host$ 3600 IN A
    // 192.0.2.$" this test refuses 3600, the TTL test takes it, and the second class test takes
    // IN.
    if (dns_rdataclass_fromtext(&rdclass, &tr) == OMU_R_SUCCESS) {
        s = gettoken(0, false);
        if (s != step::go) return s;
    }
    tr = token_.value.as_textregion;
    omu_uint32_t ttl;
    if (dns_ttl_fromtext(&tr, &ttl) == OMU_R_SUCCESS) {
        dns__master_limit_ttl(cb_, source_, line_, &ttl);
        lctx_->ttl = ttl;
        lctx_->ttl_known = true;
        explicit_ttl = true;
        s = gettoken(0, false);
        if (s != step::go) return s;
    }
    tr = token_.value.as_textregion;
    if (rdclass == 0 && dns_rdataclass_fromtext(&rdclass, &tr) == OMU_R_SUCCESS) {
        s = gettoken(0, false);
        if (s != step::go) return s;
    }
    std::string gtype = tokentext();
    // Quoted strings are enabled for this token, so a right-hand side containing spaces can be
    // written as one.
    s = gettoken(OMU_LEXOPTION_QSTRING, false);
    if (s != step::go) return s;
    std::string rhs = tokentext();

    if (!lctx_->ttl_known && !lctx_->default_ttl_known) {
        (*cb_->error)(cb_, "%s: %s:%lu: no TTL specified", "dns_master_load", source_, line_);
        if (!master_recoverable(lctx_, DNS_R_NOTTL)) {
            result_ = DNS_R_NOTTL;
            return step::fail;
        }
        master_remember(lctx_, DNS_R_NOTTL);
        lctx_->ttl = 0;
    } else if (!explicit_ttl && lctx_->default_ttl_known) {
        lctx_->ttl = lctx_->default_ttl;
    }

    if (rdclass != 0 && rdclass != lctx_->zclass) {
        char given[DNS_RDATACLASS_FORMATSIZE], zone[DNS_RDATACLASS_FORMATSIZE];
        dns_rdataclass_format(rdclass, given, sizeof(given));
        dns_rdataclass_format(lctx_->zclass, zone, sizeof(zone));
        (*cb_->error)(cb_, "%s:%lu: class '%s' != zone class '%s'", source_, line_, given, zone);
        return recover(DNS_R_BADCLASS, false, true);
    }

    omu_result_t result = dns__master_generate(lctx_, range.c_str(), lhs.c_str(), gtype.c_str(),
                                               rhs.c_str(), source_, line_);
    if (result != OMU_R_SUCCESS) {
        if (!master_recoverable(lctx_, result)) {
            result_ = result;
            return step::fail;
        }
        master_remember(lctx_, result);
        // The generated text may have left the lexer mid-line only in the
        // pushed buffer, which is closed; the directive line itself is
        // read to its end by the rule below.
    }
    return eolrule(true);
}

step reader::directive(const std::string &word) {
    const char *w = word.c_str();
    if (strcasecmp(w, "$ORIGIN") == 0) {
        step s = gettoken(0, false);
        if (s != step::go) return s;
        pending_origin_ = true;
        // The name is resolved against the origin in force, so $ORIGIN sub under example. gives
        // sub.example. The current owner is left as it was.
        return owner();
    }
    if (strcasecmp(w, "$TTL") == 0) {
        step s = gettoken(0, false);
        if (s != step::go) return s;
        omu_textregion_t tr = token_.value.as_textregion;
        omu_uint32_t ttl = 0;
        omu_result_t result = dns_ttl_fromtext(&tr, &ttl);
        if (result != OMU_R_SUCCESS) {
            // Reported here so that every error of a load names its place.
            dns__master_report(lctx_, source_, line_, result);
            if (!master_recoverable(lctx_, result)) {
                result_ = result;
                return step::fail;
            }
            master_remember(lctx_, result);
            ttl = 0;
        }
        dns__master_limit_ttl(cb_, source_, line_, &ttl);
        lctx_->ttl = ttl;
        // While a default is known, it wins over the last explicit TTL for records that give none:
        // after $TTL 300, a record with 60 followed by one without a TTL gives the second one 300.
        lctx_->default_ttl = ttl;
        lctx_->default_ttl_known = true;
        return eolrule(true);
    }
    if (strcasecmp(w, "$INCLUDE") == 0) {
        // Include levels have their own owner names but share the lists and the buffer, so pending
        // records are committed before a new level can open. This also happens when the directive
        // is then refused.
        if (commit_all() == step::fail) return step::fail;
        if ((lctx_->options & DNS_MASTER_NOINCLUDE) != 0) {
            (*cb_->error)(cb_, "%s: %s:%lu: $INCLUDE not allowed", "dns_master_load", source_,
                          line_);
            result_ = DNS_R_REFUSED;
            return step::fail;
        }
        // An age of zero takes nothing off any TTL, so a $DATE that gives zero does not rule out
        // an include.
        if (lctx_->date_seen && lctx_->dateage != 0) {
            (*cb_->error)(cb_, "%s: %s:%lu: $INCLUDE may not be used with $DATE", "dns_master_load",
                          source_, line_);
            result_ = DNS_R_SYNTAX;
            return step::fail;
        }
        step s = gettoken(OMU_LEXOPTION_QSTRING, false);
        if (s != step::go) return s;
        include_file_ = tokentext();
        s = gettoken(0, true);
        if (s != step::go) return s;
        if (token_.type == omu_tokentype_eol || token_.type == omu_tokentype_eof) {
            if (token_.type == omu_tokentype_eof) eofwarning();
            // The end of the line is given back for include_end(), which checks the rest of the
            // directive once the included file is done. If the include fails and is recovered, the
            // skip needs it as well, or it would discard the following line.
            omu_lex_ungettoken(lex_, &token_);
            return include_push(include_file_, ictx()->origin);
        }
        pending_include_ = true;
        return owner();
    }
    if (strcasecmp(w, "$DATE") == 0) {
        step s = gettoken(0, false);
        if (s != step::go) return s;
        std::string text = tokentext();
        omu_stdtime_t now;
        omu_stdtime_get(&now);
        omu_int64_t when = 0;
        omu_result_t result = dns_time64_fromtext(text.c_str(), &when);
        if (result != OMU_R_SUCCESS) {
            dns__master_report(lctx_, source_, line_, result);
            if (!master_recoverable(lctx_, result)) {
                result_ = result;
                return step::fail;
            }
            master_remember(lctx_, result);
            when = 0;
        }
        // The 64-bit value is tested before it is narrowed to 32 bits below, so a date out of
        // range cannot wrap round to another one.
        if (when < 0 || when > static_cast<omu_int64_t>(0xffffffffu)) {
            UNEXPECTED_ERROR("%s: %s:%lu: $DATE outside epoch", "dns_master_load", source_, line_);
            result_ = OMU_R_UNEXPECTED;
            return step::fail;
        }
        if (when > static_cast<omu_int64_t>(now)) {
            UNEXPECTED_ERROR("%s: %s:%lu: $DATE in future, using current date", "dns_master_load",
                             source_, line_);
            // A date later than now would make the subtraction below wrap to a huge age. Using now
            // gives an age of zero.
            when = now;
        }
        lctx_->date_seen = true;
        lctx_->dateage = now - static_cast<omu_uint32_t>(when);
        return eolrule(true);
    }
    if (strcasecmp(w, "$GENERATE") == 0) return generate_line();

    (*cb_->error)(cb_, "%s: %s:%lu: unknown $ directive '%s'", "dns_master_load", source_, line_,
                  printable(word.data(), word.size()).c_str());
    // Under many-errors the rest of the line is skipped: reading the word
    // as an owner would turn its arguments into a record.
    return recover(DNS_R_SYNTAX, false, true);
}

step reader::owner() {
    dns_incctx_t *ic = ictx();
    // The name goes into an unused slot because the origin is needed while it is parsed, and the
    // current and glue owners are compared with it afterwards. Parsing over one of their slots
    // would destroy that name.
    int slot = free_slot();
    dns_name_t *name = dns_fixedname_initname(&ic->fixed[slot]);
    omu_buffer_t b;
    omu_buffer_init(&b, token_.value.as_textregion.base, token_.value.as_textregion.length);
    omu_buffer_add(&b, token_.value.as_textregion.length);
    omu_result_t result = dns_name_fromtext(name, &b, ic->origin, 0, nullptr);
    if (result != OMU_R_SUCCESS) return recover(result, true, true);

    if (pending_origin_) {
        pending_origin_ = false;
        // The old origin's slot can be given up only now, as the new name has just been resolved
        // against it.
        release_slot(&ic->origin_in_use);
        ic->origin_in_use = slot;
        ic->in_use[slot] = true;
        ic->origin = name;
        return eolrule(true);
    }
    if (pending_include_) {
        pending_include_ = false;
        // What follows the origin on this line is checked when the
        // included file ends.
        dns_fixedname_t keep;
        dns_name_t *origin = dns_fixedname_initname(&keep);
        RUNTIME_CHECK(dns_name_copy(name, origin, nullptr) == OMU_R_SUCCESS);
        return include_push(include_file_, origin);
    }

    // Glue ends when a different owner comes. Its records lie behind those of the current owner,
    // so after the commit the counts and the buffer go back to where glue began. With 3 current
    // and 2 glue records, rdcount goes from 5 to 3, and the current group can still grow.
    if (ic->glue != nullptr && !dns_name_equal(name, ic->glue)) {
        if (commit_head(&st_->glue_list, ic->glue, ic->glue_line) == step::fail) return step::fail;
        release_slot(&ic->glue_in_use);
        ic->glue = nullptr;
        st_->rdcount = st_->rdcount_save;
        st_->rdlcount = st_->rdlcount_save;
        st_->target = st_->target_save;
    }
    // A name equal to the current owner changes nothing, so records of a delegation that follow
    // its glue still join the same group. Any other name is either glue, which leaves the current
    // group open, or a new current owner, which commits it.
    if (ic->glue == nullptr && (ic->current == nullptr || !dns_name_equal(name, ic->current))) {
        if (is_glue(name)) {
            st_->rdcount_save = st_->rdcount;
            st_->rdlcount_save = st_->rdlcount;
            st_->target_save = st_->target;
            ic->glue = name;
            ic->glue_in_use = slot;
            ic->in_use[slot] = true;
        } else {
            if (commit_head(&st_->current_list, ic->current, ic->current_line) == step::fail)
                return step::fail;
            // Starting again at zero must wait for the commit above, since the committed lists
            // point into the arrays and the buffer that are now reused.
            st_->rdcount = 0;
            st_->rdlcount = 0;
            omu_buffer_clear(&st_->target);
            release_slot(&ic->current_in_use);
            ic->current = name;
            ic->current_in_use = slot;
            ic->in_use[slot] = true;
            // The collected targets belong to the owner just left. The next NS record starts a new
            // set.
            st_->delegation = false;
        }
        if ((lctx_->options & DNS_MASTER_CHECKWILDCARD) != 0) {
            dns_name_t *n = ic->glue != nullptr ? ic->glue : ic->current;
            if (dns_name_internalwildcard(n)) {
                char namebuf[DNS_NAME_FORMATSIZE];
                dns_name_format(n, namebuf, sizeof(namebuf));
                (*cb_->warn)(cb_,
                             "%s:%lu: warning: ownername '%s' contains an non-terminal wildcard",
                             source_, line_, namebuf);
            }
        }
    }
    // Slave and key loads are exempt. The flag outlives this line, so lines that inherit the owner
    // are dropped with it.
    if ((lctx_->options & DNS_MASTER_ZONE) != 0 &&
        (lctx_->options & (DNS_MASTER_SLAVE | DNS_MASTER_KEY)) == 0 &&
        !dns_name_issubdomain(name, lctx_->top)) {
        char namebuf[DNS_NAME_FORMATSIZE];
        dns_name_format(name, namebuf, sizeof(namebuf));
        (*cb_->warn)(cb_, "%s:%lu: ignoring out-of-zone data (%s)", source_, line_, namebuf);
        ic->drop = true;
    } else {
        ic->drop = false;
    }
    return fields(false);
}

step reader::fields(bool initialws) {
    dns_incctx_t *ic = ictx();
    // With an inherited owner, a line of nothing but white space counts as empty, so its end is
    // accepted. After a written owner, gettoken() turns an early end into an error.
    step s = gettoken(0, initialws);
    if (s != step::go) return s;
    if (initialws) {
        if (token_.type == omu_tokentype_eol) {
            st_->skip = false;
            return step::next;
        }
        if (token_.type == omu_tokentype_eof) {
            eofwarning();
            st_->skip = false;
            omu_lex_ungettoken(lex_, &token_);
            return step::next;
        }
        if (ic->current == nullptr) {
            (*cb_->error)(cb_, "%s:%lu: no current owner name", source_, line_);
            return recover(DNS_R_NOOWNER, false, true);
        }
    }

    auto not_string = [&]() {
        UNEXPECTED_ERROR("omu_lex_gettoken() returned unexpected token type");
        return recover(OMU_R_UNEXPECTED, true, true);
    };
    if (token_.type != omu_tokentype_string) return not_string();

    dns_rdataclass_t rdclass = 0;
    bool explicit_ttl = false;
    omu_textregion_t tr = token_.value.as_textregion;
    // A token that was no class is not asked again: the class may also
    // follow the TTL, but when there is none, the same token comes next.
    bool not_class = false;
    // IN 3600 A takes IN here and 3600 as the TTL. 3600 IN A fails here, gives its TTL next and
    // has IN found by the second class test. A bare A fails both the class and the TTL test and
    // goes straight to the type lookup.
    if (dns_rdataclass_fromtext(&rdclass, &tr) == OMU_R_SUCCESS) {
        s = gettoken(0, false);
        if (s != step::go) return s;
        if (token_.type != omu_tokentype_string) return not_string();
    } else {
        not_class = true;
    }
    tr = token_.value.as_textregion;
    omu_uint32_t ttl;
    if (dns_ttl_fromtext(&tr, &ttl) == OMU_R_SUCCESS) {
        dns__master_limit_ttl(cb_, source_, line_, &ttl);
        // Stored in the context at once, so without a default this is the TTL that later lines
        // inherit, even if the present record is then refused or dropped.
        lctx_->ttl = ttl;
        lctx_->ttl_known = true;
        explicit_ttl = true;
        s = gettoken(0, false);
        if (s != step::go) return s;
        if (token_.type != omu_tokentype_string) return not_string();
        not_class = false;
    }
    tr = token_.value.as_textregion;
    if (rdclass == 0 && !not_class && dns_rdataclass_fromtext(&rdclass, &tr) == OMU_R_SUCCESS) {
        s = gettoken(0, false);
        if (s != step::go) return s;
        if (token_.type != omu_tokentype_string) return not_string();
    }

    dns_rdatatype_t type;
    tr = token_.value.as_textregion;
    omu_result_t result = dns_rdatatype_fromtext(&type, &tr);
    if (result != OMU_R_SUCCESS) {
        std::string t =
            printable(token_.value.as_textregion.base, token_.value.as_textregion.length);
        (*cb_->warn)(cb_, "%s:%lu: unknown RR type '%s'", source_, line_, t.c_str());
        return recover(result, false, true);
    }

    // Zero means that no class was written. The record is built with the zone's class either way.
    if (rdclass != 0 && rdclass != lctx_->zclass) {
        char given[DNS_RDATACLASS_FORMATSIZE], zone[DNS_RDATACLASS_FORMATSIZE];
        dns_rdataclass_format(rdclass, given, sizeof(given));
        dns_rdataclass_format(lctx_->zclass, zone, sizeof(zone));
        (*cb_->error)(cb_, "%s:%lu: class '%s' != zone class '%s'", source_, line_, given, zone);
        return recover(DNS_R_BADCLASS, false, true);
    }

    const unsigned int opts = lctx_->options;
    if ((type == dns_rdatatype_md || type == dns_rdatatype_mf) && (opts & DNS_MASTER_ZONE) != 0 &&
        (opts & DNS_MASTER_SLAVE) == 0) {
        char typebuf[DNS_RDATATYPE_FORMATSIZE];
        dns_rdatatype_format(type, typebuf, sizeof(typebuf));
        (*cb_->error)(cb_, "%s:%lu: %s '%s': %s", source_, line_, "type", typebuf,
                      omu_result_totext(DNS_R_OBSOLETE));
        if (!master_recoverable(lctx_, DNS_R_OBSOLETE)) {
            result_ = DNS_R_OBSOLETE;
            return step::fail;
        }
        // The record is not skipped after this error when it is recoverable: it is loaded like any
        // other, and only the error is remembered.
        master_remember(lctx_, DNS_R_OBSOLETE);
    }

    // Growing moves the whole array, so it has to happen before the address of the new element is
    // taken below, and while every counted record is on a list.
    if (st_->rdcount == st_->rdata_size) {
        dns_rdata_t *n =
            grow_rdata(st_->rdata_size + DNS_MASTER_RDATAGROW, st_->rdata, st_->rdata_size,
                       &st_->current_list, &st_->glue_list, lctx_->mctx);
        if (n == nullptr) {
            dns__master_report(lctx_, source_, line_, OMU_R_NOMEMORY);
            result_ = OMU_R_NOMEMORY;
            return step::fail;
        }
        st_->rdata = n;
        st_->rdata_size += DNS_MASTER_RDATAGROW;
    }

    // Class 1 is IN. The target is read ahead and given back, so that dns_rdata_fromtext() meets
    // it as the first token of the data. One trailing dot is taken off before the test, so
    // 192.0.2.1. is recognised as well.
    if (type == dns_rdatatype_ns && lctx_->zclass == 1 && (opts & DNS_MASTER_CHECKNS) != 0) {
        s = gettoken(0, false);
        if (s != step::go) return s;
        if (token_.type == omu_tokentype_string) {
            std::string t = tokentext();
            std::string addr = t;
            if (!addr.empty() && addr.back() == '.') addr.pop_back();
            struct in_addr in4;
            unsigned char in6[16];
            if (omu_net_aton(addr.c_str(), &in4) == 1 ||
                omu_net_pton(AF_INET6, addr.c_str(), in6) == 1) {
                std::string shown = printable(t.data(), t.size());
                if ((opts & DNS_MASTER_FATALNS) != 0) {
                    (*cb_->error)(cb_, "%s:%lu: NS record '%s' appears to be an address", source_,
                                  line_, shown.c_str());
                    if (!master_recoverable(lctx_, DNS_R_NSISADDRESS)) {
                        result_ = DNS_R_NSISADDRESS;
                        return step::fail;
                    }
                    master_remember(lctx_, DNS_R_NSISADDRESS);
                } else {
                    (*cb_->warn)(cb_, "%s:%lu: NS record '%s' appears to be an address", source_,
                                 line_, shown.c_str());
                }
            }
        }
        omu_lex_ungettoken(lex_, &token_);
    }

    dns_name_t *owner = ic->glue != nullptr ? ic->glue : ic->current;
    // A copy, so that the reverse check added for one PTR record does not stay on for the records
    // after it.
    unsigned int rdopts = rdopts_;
    if ((opts & DNS_MASTER_CHECKNAMES) != 0) {
        if (!dns_rdata_checkowner(owner, lctx_->zclass, type, true)) {
            char namebuf[DNS_NAME_FORMATSIZE];
            dns_name_format(owner, namebuf, sizeof(namebuf));
            if ((opts & DNS_MASTER_CHECKNAMESFAIL) != 0) {
                (*cb_->error)(cb_, "%s:%lu: %s: %s", source_, line_, namebuf,
                              omu_result_totext(DNS_R_BADOWNERNAME));
                if (!master_recoverable(lctx_, DNS_R_BADOWNERNAME)) {
                    result_ = DNS_R_BADOWNERNAME;
                    return step::fail;
                }
                master_remember(lctx_, DNS_R_BADOWNERNAME);
            } else {
                (*cb_->warn)(cb_, "%s:%lu: %s: %s", source_, line_, namebuf,
                             omu_result_totext(DNS_R_BADOWNERNAME));
            }
        }
        if (type == dns_rdatatype_ptr) {
            for (auto &rev : reverse_)
                if (dns_name_issubdomain(owner, dns_fixedname_name(&rev)))
                    rdopts |= DNS_RDATAOPT_CHECKREVERSE;
        }
    }

    // Taken before the record's bytes are written. Paths below that give the record up while the
    // load goes on put it back, so the space is used again; rdcount has not been raised yet, so
    // the array element is too.
    omu_buffer_t before = st_->target;
    dns_rdata_t *rdata = &st_->rdata[st_->rdcount];
    dns_rdata_init(rdata);
    result = dns_rdata_fromtext(rdata, lctx_->zclass, type, lex_, ic->origin, rdopts, lctx_->mctx,
                                &st_->target, cb_);
    if (result != OMU_R_SUCCESS) {
        st_->target = before;
        // Neither reported nor skipped here: the parser was given the callbacks, and the next pass
        // reads on from where it left the lexer.
        return recover(result, false, false);
    }

    // The record is dropped only after parsing, so that the lexer has moved past its data,
    // including any part on further lines.
    if (ic->drop) {
        st_->target = before;
        return step::next;
    }

    if (type == dns_rdatatype_soa && (opts & DNS_MASTER_ZONE) != 0 &&
        !dns_name_equal(ic->current, lctx_->top)) {
        char namebuf[DNS_NAME_FORMATSIZE];
        dns_name_format(ic->current, namebuf, sizeof(namebuf));
        (*cb_->error)(cb_, "%s:%lu: SOA record not at top of zone (%s)", source_, line_, namebuf);
        st_->target = before;
        return recover(DNS_R_NOTZONETOP, false, false);
    }

    dns_rdatatype_t covers = 0;
    // Signatures over different types share one record type but form separate RRsets, so the
    // covered type is part of the key in the list search below.
    if (type == dns_rdatatype_rrsig || type == dns_rdatatype_sig) covers = dns_rdata_covers(rdata);

    if (!lctx_->ttl_known && !lctx_->default_ttl_known) {
        if (type == dns_rdatatype_soa) {
            (*cb_->warn)(cb_, "%s:%lu: no TTL specified; using SOA MINTTL instead", source_, line_);
            lctx_->ttl = 0;
            // The minimum field is the last four bytes of the SOA data, most significant byte
            // first: 00 00 0e 10 gives 3600. It also becomes the default for the records that
            // follow.
            if (rdata->length >= 4) {
                const unsigned char *p = rdata->data + rdata->length - 4;
                lctx_->ttl = (static_cast<omu_uint32_t>(p[0]) << 24) |
                             (static_cast<omu_uint32_t>(p[1]) << 16) |
                             (static_cast<omu_uint32_t>(p[2]) << 8) | p[3];
            }
            dns__master_limit_ttl(cb_, source_, line_, &lctx_->ttl);
            lctx_->default_ttl = lctx_->ttl;
            lctx_->default_ttl_known = true;
        } else if ((opts & DNS_MASTER_HINT) != 0) {
            lctx_->ttl = 0;
            lctx_->default_ttl = 0;
            lctx_->default_ttl_known = true;
        } else {
            (*cb_->warn)(cb_, "%s:%lu: no TTL specified; zone rejected", source_, line_);
            if (!master_recoverable(lctx_, DNS_R_NOTTL)) {
                result_ = DNS_R_NOTTL;
                return step::fail;
            }
            master_remember(lctx_, DNS_R_NOTTL);
            // ttl_known stays false, so the next record without a TTL is reported in its turn
            // unless one has become known in between.
            lctx_->ttl = 0;
        }
    } else if (!explicit_ttl && lctx_->default_ttl_known) {
        lctx_->ttl = lctx_->default_ttl;
    } else if (!explicit_ttl && lctx_->warn_1035) {
        (*cb_->warn)(cb_, "%s:%lu: using RFC1035 TTL semantics", source_, line_);
        // This case has no default, so lctx_->ttl still holds the last explicit TTL and is
        // inherited as it stands. Clearing the flag keeps the message from being repeated for each
        // such record.
        lctx_->warn_1035 = false;
    }

    // RRSIG data starts with the covered type (2 bytes), algorithm (1), label count (1) and
    // original TTL (4), so the expiry time is at offset 8 and ends at 12. Serial comparison allows
    // for the 32-bit time wrapping round. Only the first expired signature is reported, as the
    // flag is then cleared.
    if (type == dns_rdatatype_rrsig && lctx_->warn_sigexpired && rdata->length >= 12) {
        const unsigned char *p = rdata->data + 8;
        omu_uint32_t expire = (static_cast<omu_uint32_t>(p[0]) << 24) |
                              (static_cast<omu_uint32_t>(p[1]) << 16) |
                              (static_cast<omu_uint32_t>(p[2]) << 8) | p[3];
        if (omu_serial_lt(expire, now_)) {
            (*cb_->warn)(cb_, "%s:%lu: signature has expired", source_, line_);
            lctx_->warn_sigexpired = false;
        }
    }
    if ((type == dns_rdatatype_sig || type == dns_rdatatype_nxt) && lctx_->warn_tcr &&
        (opts & DNS_MASTER_ZONE) != 0 && (opts & DNS_MASTER_SLAVE) == 0) {
        (*cb_->warn)(cb_, "%s:%lu: old style DNSSEC  zone detected", source_, line_);
        lctx_->warn_tcr = false;
    }

    // The record's own TTL. Ageing reduces it, but the context keeps the
    // unreduced value as the current TTL, so that a following record that
    // inherits it is reduced once, not twice.
    omu_uint32_t ttl_here = lctx_->ttl;
    omu_uint32_t age = 0;
    if ((opts & DNS_MASTER_AGETTL) != 0) {
        age = lctx_->dateage;
        // With an age of 1000, a TTL of 3600 becomes 2600, one of 1000 becomes 0 and is kept, and
        // one of 999 leaves the record out. Testing first also keeps the unsigned subtraction from
        // wrapping.
        if (ttl_here < age) {
            st_->target = before;
            return step::next;
        }
        ttl_here -= age;
    }

    rdatalist_head_t *head = ic->glue != nullptr ? &st_->glue_list : &st_->current_list;
    dns_rdatalist_t *list = nullptr;
    for (dns_rdatalist_t *l = head->head; l != nullptr; l = l->link.next) {
        if (l->type == type && l->covers == covers) {
            list = l;
            break;
        }
    }
    if (list != nullptr) {
        if (list->ttl != ttl_here) {
            (*cb_->warn)(cb_, "%s:%lu: TTL set to prior TTL (%lu)", source_, line_,
                         static_cast<unsigned long>(list->ttl));
            // The list keeps the TTL of its first record. Adding the age restores the unreduced
            // form that the context holds: a list at 2600 with an age of 1000 sets 3600, which
            // comes out as 2600 again for the next record that inherits it.
            lctx_->ttl = list->ttl + age;
        }
    } else {
        // Growth moves the rdatalists, so no pointer to one may be held across the call. The heads
        // themselves stay where they are and are rewritten in place.
        if (st_->rdlcount == st_->rdatalist_size) {
            dns_rdatalist_t *n = grow_rdatalist(st_->rdatalist_size + DNS_MASTER_RDLGROW,
                                                st_->rdatalist, st_->rdatalist_size,
                                                &st_->current_list, &st_->glue_list, lctx_->mctx);
            if (n == nullptr) {
                dns__master_report(lctx_, source_, line_, OMU_R_NOMEMORY);
                result_ = OMU_R_NOMEMORY;
                return step::fail;
            }
            st_->rdatalist = n;
            st_->rdatalist_size += DNS_MASTER_RDLGROW;
            head = ic->glue != nullptr ? &st_->glue_list : &st_->current_list;
        }
        list = &st_->rdatalist[st_->rdlcount++];
        dns_rdatalist_init(list);
        list->type = type;
        list->covers = covers;
        list->rdclass = lctx_->zclass;
        list->ttl = ttl_here;
        // New lists go to the front, so the types of an owner stand in reverse order of first
        // appearance: A followed by MX leaves MX first. The records within one list keep the order
        // of the file.
        head_prepend(head, list);
    }
    OMU_LIST_APPEND(list->rdata, rdata, link);
    if (ic->glue != nullptr) {
        ic->glue_line = line_;
    } else {
        ic->current_line = line_;
        // Noted for the current owner only, since is_glue() compares against that name. An NS
        // record of a glue owner starts no delegation.
        if (type == dns_rdatatype_ns) note_nstarget(rdata);
    }
    // Raised only once the record is on its list; grow_rdata() insists that the lists hold exactly
    // as many records as the full array.
    st_->rdcount++;

    // The target buffer has a fixed size, so the groups are committed early when fewer than
    // DNS_MASTER_MINFREE bytes remain for the next record. This returns go where the next line
    // returns next, and run() treats the two alike.
    if (omu_buffer_availablelength(&st_->target) < DNS_MASTER_MINFREE) return commit_all();
    return step::next;
}

step reader::pass() {
    line_ = omu_lex_getsourceline(lex_);
    // White space at the start of a line is asked for as a token only here; it is how an inherited
    // owner is told from a written one. During a skip, the same call fetches the next token to
    // discard.
    step s = gettoken(OMU_LEXOPTION_INITIALWS | OMU_LEXOPTION_QSTRING, true);
    if (s != step::go) return s;
    refresh_place();

    if (token_.type == omu_tokentype_eof) {
        // A skip still open here means that the last line failed and no end of line was read after
        // it.
        if (st_->skip) eofwarning();
        st_->skip = false;
        // The end of an included file leads back to the file that included it. Only the end of the
        // outermost source finishes the load.
        if (ictx()->parent != nullptr) return include_end();
        done_ = true;
        return step::next;
    }
    if (token_.type == omu_tokentype_eol) {
        st_->skip = false;
        return step::next;
    }
    // Each pass throws away one token, so a long bad line uses up several passes of a quantum. The
    // flag lives in the text state, so a skip begun in one call goes on in the next.
    if (st_->skip) return step::next;
    if (token_.type == omu_tokentype_initialws) return fields(true);
    if (isstring()) {
        // The length is tested first because an empty quoted string has no first character.
        if (token_.value.as_textregion.length > 0 && token_.value.as_textregion.base[0] == '$')
            return directive(tokentext());
        return owner();
    }
    UNEXPECTED_ERROR("%s:%lu: omu_lex_gettoken() returned unexpected token type (%d)", source_,
                     line_, static_cast<int>(token_.type));
    return recover(OMU_R_UNEXPECTED, true, false);
}

omu_result_t reader::run() {
    if ((lctx_->options & DNS_MASTER_CHECKNAMES) != 0) rdopts_ |= DNS_RDATAOPT_CHECKNAMES;
    if ((lctx_->options & DNS_MASTER_CHECKNAMESFAIL) != 0) rdopts_ |= DNS_RDATAOPT_CHECKNAMESFAIL;
    if ((lctx_->options & DNS_MASTER_CHECKMX) != 0) rdopts_ |= DNS_RDATAOPT_CHECKMX;
    if ((lctx_->options & DNS_MASTER_CHECKMXFAIL) != 0) rdopts_ |= DNS_RDATAOPT_CHECKMXFAIL;
    if ((lctx_->options & DNS_MASTER_CHECKNAMES) != 0) {
        const char *trees[3] = {"in-addr.arpa.", "ip6.arpa.", "ip6.int."};
        for (int i = 0; i < 3; i++) {
            dns_name_t *n = dns_fixedname_initname(&reverse_[i]);
            omu_buffer_t b;
            omu_buffer_init(&b, const_cast<char *>(trees[i]), strlen(trees[i]));
            omu_buffer_add(&b, strlen(trees[i]));
            RUNTIME_CHECK(dns_name_fromtext(n, &b, dns_rootname, 0, nullptr) == OMU_R_SUCCESS);
        }
    }
    // One time is taken for the whole call, so its signatures are all judged against the same
    // moment.
    omu_stdtime_get(&now_);

    // Everything pending was committed at the end of the previous call.
    st_->rdcount = st_->rdcount_save = 0;
    st_->rdlcount = st_->rdlcount_save = 0;
    omu_buffer_clear(&st_->target);
    st_->target_save = st_->target;
    rdatalist_head_init(&st_->current_list);
    rdatalist_head_init(&st_->glue_list);

    unsigned int count = 0;
    for (;;) {
        step s = pass();
        if (s == step::fail) break;
        if (done_) break;
        // A loop_cnt of zero sets no limit. The test stands between passes, so a new reader can
        // take over from the state that the last pass left in the context.
        if (lctx_->loop_cnt != 0 && count++ >= lctx_->loop_cnt) break;
    }
    // Done at the end of each call that has not failed, even when only the quantum ran out,
    // because the next run() resets the counts and the heads. Owner names and delegation targets
    // remain, so the next call continues the same owner in new lists.
    if (result_ == OMU_R_SUCCESS) {
        if (commit_head(&st_->current_list, ictx()->current, ictx()->current_line) != step::fail)
            (void)commit_head(&st_->glue_list, ictx()->glue, ictx()->glue_line);
    }
    // Abandon whatever is still pending (only after a failure).
    rdatalist_head_init(&st_->current_list);
    rdatalist_head_init(&st_->glue_list);
    st_->rdcount = st_->rdlcount = 0;
    omu_buffer_clear(&st_->target);

    // The order decides what the caller sees: first an error that stopped the load, then the
    // unfinished state, and only for a finished load the remembered error or the note that an
    // include was met.
    if (result_ != OMU_R_SUCCESS) return result_;
    if (!done_) {
        // Stopping early requires a task and a completion callback, since the rest of the input
        // still has to be read by another call.
        INSIST(lctx_->done != nullptr && lctx_->task != nullptr);
        return DNS_R_CONTINUE;
    }
    if (lctx_->result != OMU_R_SUCCESS) return lctx_->result;
    if (lctx_->seen_include) return DNS_R_SEENINCLUDE;
    return OMU_R_SUCCESS;
}

}  // namespace

omu_result_t dns__master_load_text(dns_loadctx_t *lctx) {
    REQUIRE(DNS_LCTX_VALID(lctx));
    master_textstate *st = nullptr;
    omu_result_t result = textstate_get(lctx, &st);
    if (result != OMU_R_SUCCESS) return result;
    // The reader lives for one call. Whatever the next quantum needs is in the text state or the
    // load context, not in its members.
    reader r(lctx, st);
    return r.run();
}

// Each block is released with the size it was allocated with, so the size fields must match their
// arrays. targetmem needs no null test, because textstate_get() stores no state without it.
// Clearing lctx->text makes a second call do nothing.
void dns__master_textstate_free(dns_loadctx_t *lctx) {
    master_textstate *st = lctx->text;
    if (st == nullptr) return;
    if (st->rdata != nullptr)
        omu_mem_put(lctx->mctx, st->rdata, st->rdata_size * sizeof(dns_rdata_t));
    if (st->rdatalist != nullptr)
        omu_mem_put(lctx->mctx, st->rdatalist, st->rdatalist_size * sizeof(dns_rdatalist_t));
    if (st->nstargets != nullptr) omu_mem_put(lctx->mctx, st->nstargets, st->nstargets_size);
    omu_mem_put(lctx->mctx, st->targetmem, DNS_MASTER_TARGETSIZE);
    st->~master_textstate();
    omu_mem_put(lctx->mctx, st, sizeof(master_textstate));
    lctx->text = nullptr;
}
