// Binary heap: a priority queue of opaque element pointers kept as an
// implicit tree in a growable array, with an optional callback that tells
// each element its position so it can later be removed or re-positioned.
#pragma once

#include <omu/mem.h>
#include <omu/result.h>
#include <omu/types.h>
#include <omu/util.h>

// True when e1 must be nearer the top than e2; false both ways for equals.
typedef omu_boolean_t (*omu_heapcompare_t)(void *e1, void *e2);
// Tells an element its new position.
typedef void (*omu_heapindex_t)(void *element, unsigned int index);
// Called by omu_heap_foreach with each element and the caller's pointer.
typedef void (*omu_heapaction_t)(void *element, void *uap);

inline constexpr uint32_t OMU_HEAP_MAGIC = OMU_MAGIC('H', 'E', 'A', 'P');
#define OMU_HEAP_VALID(h) OMU_MAGIC_VALID(h, OMU_HEAP_MAGIC)

// Positions are 1-based; the parent of i is i / 2.
typedef struct omu_heap {
    uint32_t magic;             // OMU_HEAP_MAGIC while valid
    omu_mem_t *mctx;            // context of the structure and the array (not attached)
    uint32_t size;              // slots in the array; 0 before the first insertion
    uint32_t size_increment;    // slots added at each growth (1024 when created with 0)
    uint32_t last;              // position of the last element; 0 when empty
    void **array;               // elements at positions 1 to last; slot 0 unused
    omu_heapcompare_t compare;  // the order
    omu_heapindex_t index;      // position callback, or null
} omu_heap_t;

// Stores a new, empty heap in *heapp (which must be null). Returns
// "success" or "out of memory".
[[nodiscard]] omu_result_t omu_heap_create(omu_mem_t *mctx, omu_heapcompare_t compare,
                                           omu_heapindex_t index, unsigned int size_increment,
                                           omu_heap_t **heapp);
// Frees the heap (not its elements) and sets *heapp to null.
void omu_heap_destroy(omu_heap_t **heapp);
// Adds an element. Returns "success", or "out of memory" when the array
// could not grow (the heap is unchanged).
[[nodiscard]] omu_result_t omu_heap_insert(omu_heap_t *heap, void *element);
// Removes the element at position index (1 to last).
void omu_heap_delete(omu_heap_t *heap, unsigned int index);
// The element at index now compares nearer the top: it floats up.
void omu_heap_increased(omu_heap_t *heap, unsigned int index);
// The element at index moved away from the top: it sinks down.
void omu_heap_decreased(omu_heap_t *heap, unsigned int index);
// The element at position index (>= 1), or null beyond the last.
void *omu_heap_element(omu_heap_t *heap, unsigned int index);
// Calls action(element, uap) for positions 1 to last in array order; the
// action must not change the heap.
void omu_heap_foreach(omu_heap_t *heap, omu_heapaction_t action, void *uap);
