// Binary heap over a growable array of element pointers, 1-based, with
// position callbacks so that owners can delete or re-position by index.
#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/heap.h>

#include <cstring>
#include <new>

namespace {

constexpr unsigned int DEFAULT_INCREMENT = 1024;

inline unsigned int parent(unsigned int i) {
    return i >> 1;
}
inline unsigned int leftchild(unsigned int i) {
    return i << 1;
}

// The heap condition at position i, reported as it reads in the source of
// the checks.
#define HEAPCONDITION(i)                                                                \
    OMU__CHECK(omu_assertiontype_insist,                                                \
               ((i) == 1 || !heap->compare(heap->array[(i)], heap->array[((i) >> 1)])), \
               "((i) == 1 || ! heap->compare(heap->array[(i)], heap->array[((i) >> 1)]))")

void place(omu_heap_t *heap, unsigned int i, void *elt) {
    heap->array[i] = elt;
    if (heap->index != nullptr) heap->index(elt, i);
}

void floatup(omu_heap_t *heap, unsigned int i, void *elt) {
    for (unsigned int p = parent(i); i > 1 && heap->compare(elt, heap->array[p]);
         i = p, p = parent(i))
        place(heap, i, heap->array[p]);
    place(heap, i, elt);
    HEAPCONDITION(i);
}

void sinkdown(omu_heap_t *heap, unsigned int i, void *elt) {
    const unsigned int size = heap->last;
    const unsigned int half_size = size / 2;
    while (i <= half_size) {
        unsigned int j = leftchild(i);
        // The right child only when strictly nearer the top: ties go left.
        if (j < size && heap->compare(heap->array[j + 1], heap->array[j])) j++;
        if (heap->compare(elt, heap->array[j])) break;
        place(heap, i, heap->array[j]);
        i = j;
    }
    place(heap, i, elt);
    HEAPCONDITION(i);
}

// Grows the array so that position `need` exists. One step of the
// increment always suffices except for an increment of 1, where the first
// step (0 to 1 slot) would still leave position 1 outside the array; the
// step is then repeated rather than writing past the end.
bool grow(omu_heap_t *heap, unsigned int need) {
    uint64_t newsize = uint64_t(heap->size) + heap->size_increment;
    while (newsize <= need) newsize += heap->size_increment;
    // A slot count past 32 bits could never be addressed by a position.
    if (newsize > UINT32_MAX) return false;
    void **array = static_cast<void **>(omu_mem_get(heap->mctx, size_t(newsize) * sizeof(void *)));
    if (array == nullptr) return false;
    if (heap->array != nullptr) {
        memcpy(array, heap->array, heap->size * sizeof(void *));
        omu_mem_put(heap->mctx, heap->array, heap->size * sizeof(void *));
    }
    heap->size = static_cast<uint32_t>(newsize);
    heap->array = array;
    return true;
}

}  // namespace

omu_result_t omu_heap_create(omu_mem_t *mctx, omu_heapcompare_t compare, omu_heapindex_t index,
                             unsigned int size_increment, omu_heap_t **heapp) {
    REQUIRE(heapp != 0 && *heapp == 0);
    REQUIRE(compare != 0);
    void *block = omu_mem_get(mctx, sizeof(omu_heap_t));
    if (block == nullptr) return OMU_R_NOMEMORY;
    omu_heap_t *heap = new (block) omu_heap_t;
    heap->magic = OMU_HEAP_MAGIC;
    heap->mctx = mctx;
    heap->size = 0;
    heap->size_increment = size_increment == 0 ? DEFAULT_INCREMENT : size_increment;
    heap->last = 0;
    heap->array = nullptr;
    heap->compare = compare;
    heap->index = index;
    *heapp = heap;
    return OMU_R_SUCCESS;
}

void omu_heap_destroy(omu_heap_t **heapp) {
    REQUIRE(heapp != 0);
    omu_heap_t *heap = *heapp;
    REQUIRE(OMU_HEAP_VALID(heap));
    if (heap->array != nullptr) omu_mem_put(heap->mctx, heap->array, heap->size * sizeof(void *));
    heap->magic = 0;
    omu_mem_put(heap->mctx, heap, sizeof(*heap));
    *heapp = nullptr;
}

omu_result_t omu_heap_insert(omu_heap_t *heap, void *element) {
    REQUIRE(OMU_HEAP_VALID(heap));
    unsigned int new_last = heap->last + 1;
    RUNTIME_CHECK(new_last > 0);
    if (new_last >= heap->size && !grow(heap, new_last)) return OMU_R_NOMEMORY;
    heap->last = new_last;
    floatup(heap, new_last, element);
    return OMU_R_SUCCESS;
}

void omu_heap_delete(omu_heap_t *heap, unsigned int index) {
    REQUIRE(OMU_HEAP_VALID(heap));
    REQUIRE(index >= 1 && index <= heap->last);
    if (index == heap->last) {
        heap->array[heap->last] = nullptr;
        heap->last--;
        return;
    }
    void *elt = heap->array[heap->last];
    heap->array[heap->last] = nullptr;
    heap->last--;
    bool less = heap->compare(elt, heap->array[index]);
    heap->array[index] = elt;
    if (less)
        floatup(heap, index, elt);
    else
        sinkdown(heap, index, elt);
}

void omu_heap_increased(omu_heap_t *heap, unsigned int index) {
    REQUIRE(OMU_HEAP_VALID(heap));
    REQUIRE(index >= 1 && index <= heap->last);
    floatup(heap, index, heap->array[index]);
}

void omu_heap_decreased(omu_heap_t *heap, unsigned int index) {
    REQUIRE(OMU_HEAP_VALID(heap));
    REQUIRE(index >= 1 && index <= heap->last);
    sinkdown(heap, index, heap->array[index]);
}

void *omu_heap_element(omu_heap_t *heap, unsigned int index) {
    REQUIRE(OMU_HEAP_VALID(heap));
    REQUIRE(index >= 1);
    if (index <= heap->last) return heap->array[index];
    return nullptr;
}

void omu_heap_foreach(omu_heap_t *heap, omu_heapaction_t action, void *uap) {
    REQUIRE(OMU_HEAP_VALID(heap));
    REQUIRE(action != 0);
    for (unsigned int i = 1; i <= heap->last; i++) action(heap->array[i], uap);
}
