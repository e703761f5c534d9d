// Binary heap: order, the position callback, deletion from any position,
// growth in steps, ties, and the preconditions.
#include <gtest/gtest.h>
#include <omu/heap.h>
#include <omu/mem.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

// Tests a heap of pointers to caller-owned Items, ordered by smaller() and reporting moves through
// setpos(). The fixture makes one memory context per test, and make() builds the heap in it. The
// position that setpos() stores in an Item is what a test hands back to omu_heap_increased,
// omu_heap_decreased or omu_heap_delete, so it has to be current at that moment. check() compares
// the whole array with those recorded positions, and TearDown destroys the heap before it looks
// for leaked memory.
struct Item {
    int key;
    unsigned int pos = 0;  // kept current by the index callback
    int calls = 0;         // index callbacks received
    int id = 0;            // tells equal keys apart
};

// The comparison is strict, so of two equal keys neither ranks above the other. The tie tests and
// check() rely on that.
omu_boolean_t smaller(void *a, void *b) {
    return static_cast<Item *>(a)->key < static_cast<Item *>(b)->key;
}
// A deleted element gets no call for its own removal, so its pos keeps the last value until the
// test resets it.
void setpos(void *e, unsigned int i) {
    auto *it = static_cast<Item *>(e);
    it->pos = i;
    it->calls++;
}

class Heap : public ::testing::Test {
   protected:
    void SetUp() override { ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS); }
    void TearDown() override {
        // The heap's memory comes from mctx, so it must go before the in-use count is compared
        // with zero.
        if (heap != nullptr) omu_heap_destroy(&heap);
        EXPECT_EQ(omu_mem_inuse(mctx), 0u);
        omu_mem_destroy(&mctx);
    }
    void make(unsigned int increment, omu_heapindex_t index = setpos) {
        ASSERT_EQ(omu_heap_create(mctx, smaller, index, increment, &heap), OMU_R_SUCCESS);
    }
    // The heap stores the address, so an Item must not move while it is inside. The tests size
    // their vectors before the first insert for this reason.
    void insert(Item &it) { ASSERT_EQ(omu_heap_insert(heap, &it), OMU_R_SUCCESS); }
    Item *at(unsigned int i) { return static_cast<Item *>(omu_heap_element(heap, i)); }
    // Every element's recorded position is where it is, and the heap
    // condition holds everywhere.
    void check() {
        // Positions start at 1 and the parent of i is i / 2, so element 5 is compared with element
        // 2. This needs setpos as the index callback.
        for (unsigned int i = 1; i <= heap->last; i++) {
            EXPECT_EQ(at(i)->pos, i);
            if (i > 1) {
                EXPECT_FALSE(smaller(at(i), at(i / 2))) << i;
            }
        }
    }
    omu_mem_t *mctx = nullptr;
    omu_heap_t *heap = nullptr;
};

TEST_F(Heap, EmptyHeap) {
    make(0);
    EXPECT_EQ(heap->magic, 0x48454150u);
    // An increment of 0 selects the default step of 1024, and no array exists until the first
    // insert.
    EXPECT_EQ(heap->size_increment, 1024u);
    EXPECT_EQ(heap->array, nullptr);
    EXPECT_EQ(omu_heap_element(heap, 1), nullptr);
    int n = 0;
    omu_heap_foreach(
        heap, [](void *, void *uap) { ++*static_cast<int *>(uap); }, &n);
    EXPECT_EQ(n, 0);
}

TEST_F(Heap, InsertKeepsSmallestOnTopAndReportsPositions) {
    make(0);
    Item a{3}, b{1}, c{2};
    insert(a);
    insert(b);
    insert(c);
    EXPECT_EQ(at(1), &b);
    EXPECT_EQ(heap->last, 3u);
    check();
    int sum = 0;
    omu_heap_foreach(
        heap, [](void *e, void *uap) { *static_cast<int *>(uap) += static_cast<Item *>(e)->key; },
        &sum);
    EXPECT_EQ(sum, 6);
}

TEST_F(Heap, DeleteLastCallsNothingAndTopOfOneEmpties) {
    make(0);
    Item a{1}, b{2};
    insert(a);
    insert(b);
    // Removing the last element moves no other one, so the total of callbacks must stay at this
    // value.
    int before = a.calls + b.calls;
    omu_heap_delete(heap, 2);
    EXPECT_EQ(a.calls + b.calls, before);
    EXPECT_EQ(heap->last, 1u);
    omu_heap_delete(heap, 1);
    EXPECT_EQ(heap->last, 0u);
    EXPECT_EQ(omu_heap_element(heap, 1), nullptr);
}

TEST_F(Heap, DeleteFromMiddleFloatsLastUp) {
    make(0);
    //        1
    //     10    2
    //   11  12 3
    std::vector<Item> items = {{1}, {10}, {2}, {11}, {12}, {3}};
    // The keys are already in heap order level by level, so no insert moves anything and item i
    // lands at position i + 1.
    for (auto &it : items) insert(it);
    ASSERT_EQ(at(2)->key, 10);
    ASSERT_EQ(at(6)->key, 3);
    omu_heap_delete(heap, 4);  // the last (3) replaces 11 and belongs above 10
    EXPECT_EQ(at(2)->key, 3);
    EXPECT_EQ(at(4)->key, 10);
    check();
}

TEST_F(Heap, GrowsInSteps) {
    // Slot 0 is unused, so holding n elements takes n + 1 slots. With steps of 2, the second
    // insert needs index 2 and grows the array from 2 to 4; the fourth needs index 4 and grows it
    // to 6.
    make(2);
    struct {
        int inserts;
        uint32_t size;
    } steps[] = {{1, 2}, {2, 4}, {3, 4}, {4, 6}, {5, 6}, {6, 8}};
    std::vector<Item> items(6);
    for (int i = 0; i < 6; i++) {
        items[i].key = i;
        insert(items[i]);
        EXPECT_EQ(heap->size, steps[i].size) << steps[i].inserts;
    }
    check();
}

TEST_F(Heap, DefaultGrowthHoldsMoreThan1023) {
    make(0);
    std::vector<Item> items(1024);
    for (int i = 0; i < 1023; i++) insert(items[i]);
    EXPECT_EQ(heap->size, 1024u);
    insert(items[1023]);
    EXPECT_EQ(heap->size, 2048u);
}

TEST_F(Heap, IncrementOfOneNeverWritesPastTheArray) {
    make(1);
    std::vector<Item> items(5);
    // Keys fall from 5 to 1, so each new item rises to the top while the array grows by one slot
    // at a time.
    for (int i = 0; i < 5; i++) {
        items[i].key = 5 - i;
        insert(items[i]);
        EXPECT_GT(heap->size, heap->last);
    }
    EXPECT_EQ(at(1)->key, 1);
    check();
}

TEST_F(Heap, EqualKeysStayFirstOnTopAndSinkLeft) {
    make(0);
    Item a{5, 0, 0, 1}, b{5, 0, 0, 2};
    insert(a);
    insert(b);
    EXPECT_EQ(at(1), &a);

    omu_heap_destroy(&heap);
    make(0);
    // Top 1 with two equal children; raising the top sinks it to the left.
    Item top{1}, l{4, 0, 0, 1}, r{4, 0, 0, 2};
    insert(top);
    insert(l);
    insert(r);
    top.key = 9;
    // "Decreased" speaks of rank, not of the key: the key went up from 1 to 9, so the element has
    // to sink.
    omu_heap_decreased(heap, 1);
    EXPECT_EQ(at(1), &l);
    EXPECT_EQ(at(2), &top);
    EXPECT_EQ(at(3), &r);
    check();
}

TEST_F(Heap, RandomOperationsKeepOrder) {
    make(7);
    // The fixed seed makes the sequence of operations the same in each run.
    std::mt19937 rng(12345);
    std::vector<Item> items(300);
    for (auto &it : items) {
        it.key = int(rng() % 100);
        insert(it);
    }
    // Re-key a few elements through increased/decreased, delete by position.
    for (int round = 0; round < 100; round++) {
        Item &it = items[rng() % items.size()];
        // Position 0 is never a real place, so it marks an item deleted in an earlier round.
        if (it.pos == 0) continue;
        int old = it.key;
        it.key = int(rng() % 100);
        // An unchanged key takes the second branch, where the element simply stays put.
        if (it.key < old)
            omu_heap_increased(heap, it.pos);
        else
            omu_heap_decreased(heap, it.pos);
        if (round % 3 == 0) {
            unsigned int p = it.pos;
            omu_heap_delete(heap, p);
            it.pos = 0;
        }
        check();
    }
    // Popping the top yields a sorted sequence.
    std::vector<int> popped;
    while (Item *top = at(1)) {
        popped.push_back(top->key);
        omu_heap_delete(heap, 1);
    }
    EXPECT_TRUE(std::is_sorted(popped.begin(), popped.end()));
    // At most 34 of the 100 rounds delete (0, 3, ... 99), so at least 266 of the 300 items are
    // left to pop.
    EXPECT_GT(popped.size(), 200u);
}

TEST_F(Heap, NoIndexCallback) {
    make(0, nullptr);
    Item a{2}, b{1};
    insert(a);
    insert(b);
    EXPECT_EQ(at(1), &b);
    EXPECT_EQ(a.calls, 0);
}

TEST_F(Heap, BrokenPreconditions) {
    make(0);
    Item a{1};
    insert(a);
    EXPECT_DEATH(omu_heap_delete(heap, 0), "REQUIRE\\(index >= 1 && index <= heap->last\\)");
    EXPECT_DEATH(omu_heap_increased(heap, 2), "REQUIRE\\(index >= 1 && index <= heap->last\\)");
    EXPECT_DEATH((void)omu_heap_element(heap, 0), "REQUIRE\\(index >= 1\\)");
    EXPECT_DEATH(omu_heap_foreach(heap, nullptr, nullptr), "REQUIRE\\(action != 0\\)");
    omu_heap_t *other = nullptr;
    EXPECT_DEATH((void)omu_heap_create(mctx, nullptr, nullptr, 0, &other),
                 "REQUIRE\\(compare != 0\\)");
    EXPECT_DEATH((void)omu_heap_create(mctx, smaller, nullptr, 0, &heap),
                 "REQUIRE\\(heapp != 0 && \\*heapp == 0\\)");
}

TEST_F(Heap, MisreportedMoveIsCaught) {
    // An element that rose is reported as sunk: the check after the sink
    // finds it above its parent.
    make(0);
    Item a{1}, b{5}, c{6};
    insert(a);
    insert(b);
    insert(c);
    b.key = 0;
    // The death test runs in a child process, so here b still sits at position 2 with key 0 and
    // the correct call below can lift it.
    EXPECT_DEATH(omu_heap_decreased(heap, 2),
                 "INSIST\\(\\(\\(i\\) == 1 \\|\\| ! heap->compare\\(heap->array\\[\\(i\\)\\], "
                 "heap->array\\[\\(\\(i\\) >> 1\\)\\]\\)\\)\\) failed");
    omu_heap_increased(heap, 2);
    EXPECT_EQ(at(1), &b);
    check();
}

}  // namespace
