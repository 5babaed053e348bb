// The scanner's generic list: an array of the list's own copies of its items,
// growing five slots at a time, never holding two items that compare equal.
// Removal moves the last item into the freed slot, so it does not keep order.
#pragma once

#include <memory>

#include "platform/PlatTypes.h"

extern "C" {

typedef int (*listCompareFn)(const void* item, const void* listItem); /* 0 when equal */
typedef void* (*listDuplicateFn)(const void* item);                   /* null on failure */
typedef void (*listCleanFn)(void* item);

typedef struct genericList {
    S32 count;
    S32 capacity;
    void** items;
    listCompareFn compare;
    listDuplicateFn duplicate;
    listCleanFn clean;
} genericList;

genericList* initialiseList(listCompareFn compare, listDuplicateFn duplicate, listCleanFn clean);
void destroyList(genericList* list);
int addToListEx(genericList* list, const void* item, int atEnd);
int addToList(genericList* list, const void* item);
int isInList(const genericList* list, const void* item);
int removeFromList(genericList* list, const void* item);
S32 howManyInList(const genericList* list);
void* getNthItemInList(const genericList* list, S32 n);

}  // extern "C"

namespace scanner {

struct ListDeleter {
    void operator()(genericList* l) const { destroyList(l); }
};
using ListPtr = std::unique_ptr<genericList, ListDeleter>;

// Lists of heap texts (extensions, paths), compared exactly or by a given rule.
genericList* newTextList(listCompareFn compare);
int compareTextExact(const void* a, const void* b);

// Duplicate and clean functions for a list of values of type T.
template <class T>
void* duplicateOf(const void* p) {
    return new (std::nothrow) T(*static_cast<const T*>(p));
}
template <class T>
void cleanOf(void* p) {
    delete static_cast<T*>(p);
}

}  // namespace scanner
