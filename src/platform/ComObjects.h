/* The COM-like object model: method tables whose slot order is the interface,
 * objects that begin with their table, a tag and a reference count, the shared
 * base operations, and the reference-counted list that serves as enumerator (read
 * face) and list builder (write face).
 *
 * Every slot takes the object as `void*`: the same base functions sit in the tables
 * of many interfaces, and each checks the object's tag before anything else. */
#ifndef ZELMOR_PLATFORM_COMOBJECTS_H
#define ZELMOR_PLATFORM_COMOBJECTS_H

#include "platform/PlatTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct IVeskUnknown2Vtbl {
    HRESULT (*QueryInterface)(void* self, REFIID iid, void** out);
    HRESULT (*AddRef)(void* self);
    HRESULT (*Release)(void* self);
} IVeskUnknown2Vtbl;

/* Any interface pointer: a structure whose first member is its method table. */
typedef struct IVeskUnknown2 {
    const IVeskUnknown2Vtbl* lpVtbl;
} IVeskUnknown2;

typedef struct IVeskClassFactory2Vtbl {
    HRESULT (*QueryInterface)(void* self, REFIID iid, void** out);
    HRESULT (*AddRef)(void* self);
    HRESULT (*Release)(void* self);
    HRESULT (*CreateInstance)(void* self, void* outer, REFIID iid, void** out);
    HRESULT (*LockServer)(void* self, S32 lock);
} IVeskClassFactory2Vtbl;

typedef struct IVeskClassFactory2 {
    const IVeskClassFactory2Vtbl* lpVtbl;
} IVeskClassFactory2;

/* Enumerator over interface pointers; `out` receives `count` payload pointers. */
typedef struct IEnumVtbl {
    HRESULT (*QueryInterface)(void* self, REFIID iid, void** out);
    HRESULT (*AddRef)(void* self);
    HRESULT (*Release)(void* self);
    HRESULT (*Next)(void* self, U32 count, void** out, U32* fetched);
    HRESULT (*Skip)(void* self, U32 count);
    HRESULT (*Reset)(void* self);
    HRESULT (*Clone)(void* self, void** out);
} IEnumVtbl;

typedef struct IEnum {
    const IEnumVtbl* lpVtbl;
} IEnum;

/* The list builder: the seven enumerator slots, then the two appends. */
typedef struct genericListHeadWriteVtbl {
    HRESULT (*QueryInterface)(void* self, REFIID iid, void** out);
    HRESULT (*AddRef)(void* self);
    HRESULT (*Release)(void* self);
    HRESULT (*Next)(void* self, U32 count, void** out, U32* fetched);
    HRESULT (*Skip)(void* self, U32 count);
    HRESULT (*Reset)(void* self);
    HRESULT (*Clone)(void* self, void** out);
    HRESULT (*AppendItem)(void* self, IVeskUnknown2* item);
    HRESULT (*AppendList)(void* self, void* other);
} genericListHeadWriteVtbl;

/* The beginning shared by every object of the family. */
typedef struct VeskObjectHeader {
    const void* lpVtbl;
    GUID tag;
    volatile S32 count;
} VeskObjectHeader;

#define ZELMOR_MAX_REFCOUNT 0x7FFFFFFF

/* Shared base operations. genericAddRef and genericRelease return the new count
 * (or an error code); the caller of genericRelease destroys the object at 0. */
HRESULT genericAddRef(void* obj);
HRESULT genericRelease(void* obj, REFIID expected_tag);
HRESULT genericQueryInterface(void* obj, REFIID iid, void** out);

/* The list */
extern const GUID ZELMOR_IID_GENERIC_LIST_HEAD;       /* 2110AC80-F999-11D2-BE88-00105A305D2F */
extern const GUID ZELMOR_IID_GENERIC_LIST_HEAD_WRITE; /* 47334538-CBD6-4C98-82A5-9B587AF119EC */
extern const GUID ZELMOR_IID_GENERIC_LIST_ITEM;       /* 858C4EE0-F999-11D2-BE88-00105A305D2F */

typedef struct genericListItem {
    const IVeskUnknown2Vtbl* lpVtbl;
    GUID tag;
    volatile S32 count;
    struct genericListItem* next;
    IVeskUnknown2* payload;
} genericListItem;

/* One object carries one face at a time: `lpVtbl` points to either
 * genericListHeadVtbl_Instance (read) or genericListHeadWriteVtbl_Instance. */
typedef struct genericListHead {
    const void* lpVtbl;
    GUID tag;
    volatile S32 count;
    genericListItem* first;
    genericListItem* last;
    genericListItem* cursor; /* last cell handed out or skipped; null = before the first */
} genericListHead;

extern const IEnumVtbl genericListHeadVtbl_Instance;
extern const genericListHeadWriteVtbl genericListHeadWriteVtbl_Instance;
extern const IVeskUnknown2Vtbl genericListItemVtbl_Instance;

genericListHead* new_genericListHead(void);
void delete_genericListHead(genericListHead* head);
HRESULT genericListHead_QueryInterface(void* head, REFIID iid, void** out);
HRESULT genericListHead_AddRef(void* head);
HRESULT genericListHead_Release(void* head);
HRESULT genericListHead_Next(void* head, U32 count, void** out, U32* fetched);
HRESULT genericListHead_Skip(void* head, U32 count);
HRESULT genericListHead_Reset(void* head);
HRESULT genericListHead_Clone(void* head, void** out);
HRESULT genericListHead_AppendItem(void* head, IVeskUnknown2* item);
HRESULT genericListHead_AppendList(void* head, void* other);

genericListItem* new_genericListItem(void);
HRESULT genericListItem_AddRef(void* item);
HRESULT genericListItem_Release(void* item);

/* Conversions between engine, virus-data and result codes. */
U32 convertComponentType(U32 t);
U32 convertDisinfectionMechanism(U32 m);
HRESULT TESKfromVENGcode(S32 code, HRESULT fallback, int stream);
S32 TESKtoVENGcode(HRESULT code, S32 fallback); /* fallback narrowed to 16 bits */
HRESULT TESKfromVDScode(U32 code, HRESULT fallback);

#ifdef __cplusplus
}
#endif

#endif
