// Fuzz target of memory contexts and pools: a sequence of operations (sized
// gets and puts, allocations, frees, reallocations, copies of text, pool
// gets and puts, pool limits, switching the debug bits between a get and
// its put) on a context whose allocator, size-class limit, block size
// (multiples of the alignment or not) and tracking are chosen by the first
// byte. After every step: no two live blocks overlap, every block is
// aligned and still holds the bytes written into it, the context's use and
// each pool's counters equal a model of the accounting, and at the end
// everything given back leaves the context empty enough to be destroyed
// with its leak checks on.
#include <omu/mem.h>
#include <omu/mempool.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "fuzz_common.h"

namespace {

constexpr size_t ALIGN = 8;
constexpr size_t maxsizes[4] = {0, 64, 200, 1100};
// Block sizes: the default, multiples of the quantum and sizes that are not.
constexpr size_t targets[8] = {0, 1100, 1101, 2000, 4099, 8192, 1203, 5000};

size_t quantize(size_t n) {
    return n == 0 ? ALIGN : (n + ALIGN - 1) & ~(ALIGN - 1);
}

struct Block {
    unsigned char *p;
    size_t size;
    int kind;  // 0 sized get, 1 allocate, 2 and 3 pool items
    unsigned char fill;
};

struct PoolModel {
    omu_mempool_t *pool = nullptr;
    size_t itemsize = 0;  // what the pool asks of the context per item
    size_t asked = 0;     // what its user asked for
    unsigned int allocated = 0, freecount = 0, freemax = 1, maxalloc = UINT32_MAX, fillcount = 1;
};

class Run {
   public:
    Run(uint8_t config) {
        internal_ = (config & 1) != 0;
        size_t requested = maxsizes[(config >> 1) & 3];
        size_t target = targets[(config >> 3) & 7];
        maxsize_ = requested == 0 ? 1100 : requested;  // 0 asks for the default
        // The internal allocator needs a block at least as large as a small
        // piece can be.
        if (internal_ && target != 0 && target < maxsize_) target = maxsize_;
        if ((config & 0x40) != 0) omu_mem_debugging = OMU_MEMDEBUG_RECORD;
        unsigned int flags = internal_ ? OMU_MEMCREATE_INTERNAL : 0;
        FUZZ_CHECK(omu_mem_create2(requested, target, &mctx_, flags) == OMU_R_SUCCESS);
        omu_mem_debugging = 0;
        base_ = omu_mem_inuse(mctx_);
    }

    ~Run() {
        for (Block &b : blocks_) release(b);
        blocks_.clear();
        check();
        for (PoolModel &pm : pools_)
            if (pm.pool != nullptr) omu_mempool_destroy(&pm.pool);
        omu_mem_debugging = 0;
        // The leak checks of destroy are on: a tracking entry or a count
        // left behind is a failed assertion.
        FUZZ_CHECK(omu_mem_inuse(mctx_) == 0);
        omu_mem_destroy(&mctx_);
    }

    // What the context counts for a piece of n bytes.
    size_t counted(size_t n) const {
        if (!internal_) return n;
        size_t q = quantize(n);
        return q >= maxsize_ ? n : q;
    }

    // What an allocation of n bytes takes with its size header: a block of
    // no bytes still owns one, so that its address is its own.
    static size_t withheader(size_t n) { return (n == 0 ? 1 : n) + ALIGN; }

    void makepool(int i, size_t size) {
        PoolModel &pm = pools_[i];
        size_t before = omu_mem_inuse(mctx_);
        FUZZ_CHECK(omu_mempool_create(mctx_, size, &pm.pool) == OMU_R_SUCCESS);
        // The pool's own record is counted like any block of the context;
        // take it as the new base.
        base_ += omu_mem_inuse(mctx_) - before;
        pm.asked = size;
        pm.itemsize = size < sizeof(void *) ? sizeof(void *) : size;
    }

    void get(size_t size) {
        auto *p = static_cast<unsigned char *>(omu_mem_get(mctx_, size));
        FUZZ_CHECK(p != nullptr);
        expect_ += counted(size);
        add(Block{p, size, 0, 0});
    }
    void allocate(size_t size) {
        auto *p = static_cast<unsigned char *>(omu_mem_allocate(mctx_, size));
        FUZZ_CHECK(p != nullptr);
        expect_ += counted(withheader(size));
        add(Block{p, size, 1, 0});
    }
    void strdup(size_t len) {
        std::vector<char> text(len + 1, 'q');
        text[len] = '\0';
        char *p = omu_mem_strdup(mctx_, text.data());
        FUZZ_CHECK(p != nullptr && strcmp(p, text.data()) == 0);
        expect_ += counted(withheader(len + 1));
        add(Block{reinterpret_cast<unsigned char *>(p), len + 1, 1, 0});
    }
    void reallocate(size_t idx, size_t size) {
        if (blocks_.empty()) return;
        idx %= blocks_.size();
        if (blocks_[idx].kind != 1) return;
        Block old = blocks_[idx];
        verify(old);
        unsets(old);
        blocks_.erase(blocks_.begin() + long(idx));
        auto *p = static_cast<unsigned char *>(omu_mem_reallocate(mctx_, old.p, size));
        expect_ -= counted(withheader(old.size));
        if (size == 0) {
            FUZZ_CHECK(p == nullptr);
            return;
        }
        FUZZ_CHECK(p != nullptr);
        expect_ += counted(withheader(size));
        // The bytes both sizes hold came along.
        size_t keep = old.size < size ? old.size : size;
        for (size_t i = 0; i < keep; i++) FUZZ_CHECK(p[i] == old.fill);
        add(Block{p, size, 1, 0});
    }
    void poolget(int i) {
        PoolModel &pm = pools_[i];
        auto *p = static_cast<unsigned char *>(omu_mempool_get(pm.pool));
        if (pm.allocated >= pm.maxalloc) {
            FUZZ_CHECK(p == nullptr);
        } else {
            FUZZ_CHECK(p != nullptr);
            if (pm.freecount == 0) {
                pm.freecount += pm.fillcount;
                expect_ += pm.fillcount * counted(pm.itemsize);
            }
            pm.freecount--;
            pm.allocated++;
            add(Block{p, pm.asked, 2 + i, 0});
        }
        poolcounters(pm);
    }
    void release_at(size_t idx) {
        if (blocks_.empty()) return;
        idx %= blocks_.size();
        Block b = blocks_[idx];
        blocks_.erase(blocks_.begin() + long(idx));
        release(b);
    }
    void poollimits(int i, uint8_t what, uint8_t value) {
        PoolModel &pm = pools_[i];
        unsigned int v = 1 + value % 8;
        switch (what % 3) {
            case 0:
                omu_mempool_setfreemax(pm.pool, v - 1);
                pm.freemax = v - 1;
                break;
            case 1:
                omu_mempool_setmaxalloc(pm.pool, v);
                pm.maxalloc = v;
                break;
            default:
                omu_mempool_setfillcount(pm.pool, v);
                pm.fillcount = v;
                break;
        }
        FUZZ_CHECK(omu_mempool_getfreemax(pm.pool) == pm.freemax);
        FUZZ_CHECK(omu_mempool_getmaxalloc(pm.pool) == pm.maxalloc);
        FUZZ_CHECK(omu_mempool_getfillcount(pm.pool) == pm.fillcount);
    }
    // The debug bits may change between a get and its put: the fast and
    // the general paths must agree on the accounting and the tracking.
    void toggledebug() { omu_mem_debugging = omu_mem_debugging == 0 ? OMU_MEMDEBUG_RECORD : 0; }

    void check() const { FUZZ_CHECK(omu_mem_inuse(mctx_) == base_ + expect_); }
    size_t live() const { return blocks_.size(); }

   private:
    void add(Block b) {
        auto addr = reinterpret_cast<uintptr_t>(b.p);
        FUZZ_CHECK(addr % ALIGN == 0);
        size_t len = b.size == 0 ? 1 : b.size;
        // No overlap with the live neighbours on either side.
        auto next = spans_.lower_bound(addr);
        if (next != spans_.end()) FUZZ_CHECK(next->first >= addr + len);
        if (next != spans_.begin()) {
            auto prev = std::prev(next);
            FUZZ_CHECK(prev->first + prev->second <= addr);
        }
        spans_[addr] = len;
        b.fill = uint8_t(++serial_ | 1);
        memset(b.p, b.fill, b.size);
        blocks_.push_back(b);
    }
    void verify(const Block &b) const {
        for (size_t i = 0; i < b.size; i++) FUZZ_CHECK(b.p[i] == b.fill);
    }
    void unsets(const Block &b) { FUZZ_CHECK(spans_.erase(reinterpret_cast<uintptr_t>(b.p)) == 1); }
    void release(Block &b) {
        verify(b);
        unsets(b);
        switch (b.kind) {
            case 0:
                omu_mem_put(mctx_, b.p, b.size);
                expect_ -= counted(b.size);
                break;
            case 1:
                omu_mem_free(mctx_, b.p);
                expect_ -= counted(withheader(b.size));
                break;
            default: {
                PoolModel &pm = pools_[b.kind - 2];
                omu_mempool_put(pm.pool, b.p);
                pm.allocated--;
                if (pm.freecount >= pm.freemax)
                    expect_ -= counted(pm.itemsize);
                else
                    pm.freecount++;
                poolcounters(pm);
                break;
            }
        }
    }
    void poolcounters(const PoolModel &pm) const {
        FUZZ_CHECK(omu_mempool_getallocated(pm.pool) == pm.allocated);
        FUZZ_CHECK(omu_mempool_getfreecount(pm.pool) == pm.freecount);
    }

    omu_mem_t *mctx_ = nullptr;
    bool internal_ = false;
    size_t maxsize_ = 0;
    size_t base_ = 0;
    size_t expect_ = 0;  // what the live blocks and cached pool items count
    unsigned int serial_ = 0;
    std::vector<Block> blocks_;
    std::map<uintptr_t, size_t> spans_;
    PoolModel pools_[2];
};

// A size from two bytes: mostly small pieces, some around the size-class
// limit, a few large blocks.
size_t pick_size(fuzz_input &in) {
    unsigned int a = in.byte(), b = in.byte();
    switch (a >> 6) {
        case 0:
        case 1:
            return b % 80;
        case 2:
            return (a & 0x3f) * 32 + b % 32;  // up to 2047
        default:
            return ((a & 0x3f) << 8 | b) * 2;  // up to 32766
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 2048) return 0;
    fuzz_input in(data, size);
    Run run(in.byte());
    run.makepool(0, 1 + in.byte() % 48);
    run.makepool(1, 200 + size_t(in.byte()) * 8);
    run.check();
    for (int steps = 0; steps < 400 && in.size() > 0; steps++) {
        uint8_t op = in.byte();
        switch (op % 10) {
            case 0:
                if (run.live() < 64) run.get(pick_size(in));
                break;
            case 1:
                if (run.live() < 64) run.allocate(pick_size(in));
                break;
            case 2:
                if (run.live() < 64) run.strdup(in.byte());
                break;
            case 3:
                run.reallocate(in.byte(), pick_size(in) % 3000);
                break;
            case 4:
            case 5:
                run.release_at(in.byte());
                break;
            case 6:
                if (run.live() < 64) run.poolget((op >> 4) & 1);
                break;
            case 7: {
                uint8_t what = in.byte();
                run.poollimits((op >> 4) & 1, what, in.byte());
                break;
            }
            case 8:
                run.toggledebug();
                break;
            default:
                if (run.live() < 64) run.poolget(0);
                break;
        }
        run.check();
    }
    return 0;
}
