/*
 * A growable array of owned pointers whose behaviour comes from three callbacks. Adding stores
 * what duplicate returns, and clean disposes of it on removal or destruction, so the two must fit
 * together. Searches call compare with the sought item first and the stored one second.
 */
#include "scanner/GenericList.h"

#include <cstdlib>
#include <cstring>

#include "platform/Strings.h"

extern "C" {

genericList* initialiseList(listCompareFn compare, listDuplicateFn duplicate, listCleanFn clean) {
    if (!compare || !duplicate || !clean) return nullptr;
    auto* l = static_cast<genericList*>(calloc(1, sizeof(genericList)));
    if (!l) return nullptr;
    l->compare = compare;
    l->duplicate = duplicate;
    l->clean = clean;
    return l;
}

void destroyList(genericList* list) {
    if (!list) return;
    for (S32 i = 0; i < list->count; ++i) list->clean(list->items[i]);
    free(list->items);
    free(list);
}

int isInList(const genericList* list, const void* item) {
    if (!list || !item) return 0;
    for (S32 i = 0; i < list->count; ++i)
        if (list->compare(item, list->items[i]) == 0) return 1;
    return 0;
}

// An item that already matches counts as success and is not stored again.
int addToListEx(genericList* list, const void* item, int atEnd) {
    if (!list || !item) return 0;
    if (isInList(list, item)) return 1;
    if (list->count == list->capacity) {
        // Room is made before the item is duplicated, so a failed realloc leaves no copy to clean
        // up and the old array intact.
        S32 grown = list->capacity + 5;
        void** items =
            static_cast<void**>(realloc(list->items, sizeof(void*) * static_cast<size_t>(grown)));
        if (!items) return 0;
        list->items = items;
        list->capacity = grown;
    }
    void* copy = list->duplicate(item);
    if (!copy) return 0;
    if (atEnd) {
        list->items[list->count] = copy;
    } else {
        memmove(list->items + 1, list->items, sizeof(void*) * static_cast<size_t>(list->count));
        list->items[0] = copy;
    }
    ++list->count;
    return 1;
}

int addToList(genericList* list, const void* item) {
    return addToListEx(list, item, 1);
}

int removeFromList(genericList* list, const void* item) {
    if (!list || !item) return 0;
    for (S32 i = 0; i < list->count; ++i) {
        if (list->compare(item, list->items[i]) != 0) continue;
        list->clean(list->items[i]);
        // The last item fills the gap, so order is not kept: removing A from A, B, C leaves C, B.
        list->items[i] = list->items[list->count - 1];
        --list->count;
        break;
    }
    // Finding no match is also a success.
    return 1;
}

// A null list gives -1, so a loop up to this count does not run.
S32 howManyInList(const genericList* list) {
    return list ? list->count : -1;
}

void* getNthItemInList(const genericList* list, S32 n) {
    if (!list || n < 0 || n >= list->count) return nullptr;
    return list->items[n];
}

}  // extern "C"

namespace scanner {

namespace {
void* dupText(const void* s) {
    return stringDuplicate(static_cast<const TCHAR*>(s));
}
void freeText(void* s) {
    free(s);
}
}  // namespace

int compareTextExact(const void* a, const void* b) {
    return strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

genericList* newTextList(listCompareFn compare) {
    return initialiseList(compare, dupText, freeText);
}

}  // namespace scanner
