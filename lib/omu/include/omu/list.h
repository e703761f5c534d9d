// Intrusive doubly linked lists: each element carries its own link. An
// element on no list has both link pointers set to the all-ones pointer.
#pragma once

#include <cstdint>
#include <type_traits>

#include <omu/assertions.h>

// Operations work on a head/tail pair and on a prev/next pair embedded in the element, so nothing
// is allocated and one element can sit on several lists through different link members. Null marks
// the end of a list and all-ones marks being off it; the two must stay distinct, because the sole
// element of a list has both pointers null. A link is initialised, inserted and unlinked, after
// which it can be inserted again. No lock is taken, and macro arguments are evaluated more than
// once, so they must have no side effects.
#define OMU_LINK_UNLINKED(type) ((type *)(~(uintptr_t)0))

// Each expansion makes a distinct unnamed struct type, so two lists that are to be assigned or
// joined must share one typedef or declaration.
#define OMU_LIST(type) \
    struct {           \
        type *head;    \
        type *tail;    \
    }
#define OMU_LINK(type) \
    struct {           \
        type *prev;    \
        type *next;    \
    }

#define OMU_LIST_INIT(list) \
    do {                    \
        (list).head = nullptr; \
        (list).tail = nullptr; \
    } while (0)
#define OMU_LIST_INITIALIZER {nullptr, nullptr}

// Only the element's own pointers are written. Using this on an element still on a list would
// leave its neighbours pointing at it.
#define OMU_LINK_INIT_TYPE(elt, link, type)          \
    do {                                             \
        (elt)->link.prev = OMU_LINK_UNLINKED(type);  \
        (elt)->link.next = OMU_LINK_UNLINKED(type);  \
    } while (0)
// decltype(*(elt)) is a reference type, and the reference must go before a pointer type can be
// formed from it.
#define OMU_LINK_INIT(elt, link) OMU_LINK_INIT_TYPE(elt, link, std::remove_reference_t<decltype(*(elt))>)
// Testing prev alone is enough, since both pointers are set and reset together; a head's null prev
// counts as linked.
#define OMU_LINK_LINKED(elt, link) ((void *)((elt)->link.prev) != (void *)(~(uintptr_t)0))

#define OMU_LIST_HEAD(list) ((list).head)
#define OMU_LIST_TAIL(list) ((list).tail)
#define OMU_LIST_EMPTY(list) ((list).head == nullptr)
#define OMU_LIST_PREV(elt, link) ((elt)->link.prev)
// Unlinking overwrites this pointer with the marker, so a loop that removes elements must fetch
// the next one first.
#define OMU_LIST_NEXT(elt, link) ((elt)->link.next)

// The old head is read into next before head is replaced. The element must not already be on a
// list through this link.
#define OMU_LIST_PREPEND(list, elt, link)   \
    do {                                    \
        if ((list).head != nullptr)         \
            (list).head->link.prev = (elt); \
        else                                \
            (list).tail = (elt);            \
        (elt)->link.prev = nullptr;         \
        (elt)->link.next = (list).head;     \
        (list).head = (elt);                \
    } while (0)

// Appending B to a list holding only A sets A.next = B, B.prev = A, B.next = null and tail = B.
#define OMU_LIST_APPEND(list, elt, link)    \
    do {                                    \
        if ((list).tail != nullptr)         \
            (list).tail->link.next = (elt); \
        else                                \
            (list).head = (elt);            \
        (elt)->link.prev = (list).tail;     \
        (elt)->link.next = nullptr;         \
        (list).tail = (elt);                \
    } while (0)

// Removing B from A, B, C sets C.prev = A and A.next = C, leaving head and tail alone. The element
// must be linked, as its neighbours are dereferenced; the list is checked only when the element is
// at an end.
#define OMU_LIST_UNLINK_TYPE(list, elt, link, type)          \
    do {                                                     \
        if ((elt)->link.next != nullptr)                     \
            (elt)->link.next->link.prev = (elt)->link.prev;  \
        else {                                               \
            INSIST((list).tail == (elt));                    \
            (list).tail = (elt)->link.prev;                  \
        }                                                    \
        if ((elt)->link.prev != nullptr)                     \
            (elt)->link.prev->link.next = (elt)->link.next;  \
        else {                                               \
            INSIST((list).head == (elt));                    \
            (list).head = (elt)->link.next;                  \
        }                                                    \
        (elt)->link.prev = OMU_LINK_UNLINKED(type);          \
        (elt)->link.next = OMU_LINK_UNLINKED(type);          \
    } while (0)
#define OMU_LIST_UNLINK(list, elt, link) \
    OMU_LIST_UNLINK_TYPE(list, elt, link, std::remove_reference_t<decltype(*(elt))>)

// Takes the head off a list and returns it (null when the list is empty),
// as OMU_LIST_DEQUEUE of the head does: a head's `prev` is null, so the
// general unlink's tests of `prev` and of the head are not needed. For
// queues taken from the head alone (a task's events, a ready queue).
template <typename T, typename List, typename Link>
inline T *omu_list_takehead(List &list, Link T::*link) {
    T *elt = list.head;
    if (elt == nullptr) return nullptr;
    // Saved now because the link is overwritten with the marker below.
    T *next = (elt->*link).next;
    if (next != nullptr) {
        (next->*link).prev = nullptr;
    } else {
        // With no successor the element must also be the tail; the null next stored in head then
        // completes the empty state.
        INSIST(list.tail == elt);
        list.tail = nullptr;
    }
    list.head = next;
    (elt->*link).prev = OMU_LINK_UNLINKED(T);
    (elt->*link).next = OMU_LINK_UNLINKED(T);
    return elt;
}

#define OMU_LIST_INSERTBEFORE(list, before, elt, link)    \
    do {                                                  \
        if ((before)->link.prev == nullptr)               \
            OMU_LIST_PREPEND(list, elt, link);            \
        else {                                            \
            (elt)->link.prev = (before)->link.prev;       \
            (before)->link.prev = (elt);                  \
            (elt)->link.prev->link.next = (elt);          \
            (elt)->link.next = (before);                  \
        }                                                 \
    } while (0)

#define OMU_LIST_INSERTAFTER(list, after, elt, link)      \
    do {                                                  \
        if ((after)->link.next == nullptr)                \
            OMU_LIST_APPEND(list, elt, link);             \
        else {                                            \
            (elt)->link.next = (after)->link.next;        \
            (after)->link.next = (elt);                   \
            (elt)->link.next->link.prev = (elt);          \
            (elt)->link.prev = (after);                   \
        }                                                 \
    } while (0)

// Moves every element of list2 to the end of list1.
#define OMU_LIST_APPENDLIST(list1, list2, link)            \
    do {                                                   \
        if ((list1).head == nullptr)                       \
            (list1) = (list2);                             \
        else if ((list2).head != nullptr) {                \
            (list1).tail->link.next = (list2).head;        \
            (list2).head->link.prev = (list1).tail;        \
            (list1).tail = (list2).tail;                   \
        }                                                  \
        (list2).head = nullptr;                            \
        (list2).tail = nullptr;                            \
    } while (0)

#define OMU_LIST_ENQUEUE(list, elt, link) OMU_LIST_APPEND(list, elt, link)
// Unlinks the given element wherever it stands and yields no value, so a caller wanting queue
// order passes the head.
#define OMU_LIST_DEQUEUE(list, elt, link) OMU_LIST_UNLINK(list, elt, link)
