/* What a host of the quarantine plug-in sees: the class identifiers, the method
 * tables of the store interfaces, and the one exported entry point. Hosts link
 * libcellarn.so (or the scripting module does) and reach everything else through
 * DllGetClassObject, so the identifiers are defined here as header constants; those
 * the scanning engine also names come from its interface header. */
#ifndef ZELMOR_QUARANTINE_CELLARN_CELLARNAPI_H
#define ZELMOR_QUARANTINE_CELLARN_CELLARNAPI_H

#include "platform/ComObjects.h"
#include "platform/PlatTypes.h"
#include "tesk/tesk_interface.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef S64 ZELMOR_TIME_T;
typedef U32 ZELMOR_BOOL;

#define CELLARN_GUID(name, a, b, c, d0, d1, d2, d3, d4, d5, d6, d7) \
    static const GUID name = {a, b, c, {d0, d1, d2, d3, d4, d5, d6, d7}}

/* IID_IUnknown's value, for hosts that do not link the platform layer. */
CELLARN_GUID(CELLARN_IID_IUNKNOWN, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00,
             0x00, 0x46);
CELLARN_GUID(ZELMOR_CLSID_CELLARN, 0x5814A085, 0xCF3C, 0x4E88, 0x9B, 0x70, 0x3E, 0x7B, 0x0E, 0xC7,
             0x46, 0x0D);
CELLARN_GUID(ZELMOR_CLSID_CELLARN_SAVE, 0x66098A4C, 0x4091, 0x4535, 0xAE, 0x0F, 0x96, 0x9E, 0x3B,
             0x6A, 0x73, 0xDF);
CELLARN_GUID(ZELMOR_CLSID_VIRUS_DATA_LOADER, 0x168DAC58, 0xE470, 0x4782, 0x83, 0xEC, 0x8D, 0xAB,
             0xAF, 0xEA, 0xE1, 0x43);
CELLARN_GUID(ZELMOR_CLSID_SCANNER, 0x431E3FB4, 0xA0F6, 0x43A2, 0xBA, 0xC2, 0x2D, 0xD5, 0xA2, 0xCC,
             0x77, 0x20);
CELLARN_GUID(ZELMOR_CLSID_TESKCLOUD, 0xE2D77AC6, 0x6BFF, 0x4E8F, 0xB0, 0xF5, 0x7B, 0x72, 0xD8, 0x93,
             0x49, 0x13);
CELLARN_GUID(ZELMOR_IID_SAFESAVE, 0xA8DE1528, 0xC9C3, 0x401B, 0xA2, 0xCA, 0xAC, 0x78, 0x36, 0xB0,
             0x29, 0x20);
CELLARN_GUID(ZELMOR_IID_SAFERESTORE, 0x58B0055F, 0x568C, 0x4CAA, 0x85, 0x7B, 0x55, 0x24, 0x83, 0xFA,
             0xF2, 0x71);
CELLARN_GUID(ZELMOR_IID_SAFEADMIN, 0xCC9896A5, 0xE50F, 0x479C, 0x88, 0xEF, 0x76, 0x0A, 0x55, 0xCA,
             0x79, 0x53);
CELLARN_GUID(ZELMOR_IID_CONFIG, 0xDB59F1D7, 0xA472, 0x4EBE, 0xAF, 0x31, 0xC9, 0xCD, 0x8F, 0xAB,
             0x5A, 0xB9);
CELLARN_GUID(ZELMOR_CLSID_SAFEITEM, 0x923286C5, 0xD6F2, 0x4F12, 0xB3, 0xA4, 0x5A, 0x0D, 0xE4, 0xFD,
             0x4F, 0xAF);
CELLARN_GUID(ZELMOR_IID_SAFEITEM, 0xBA83A230, 0x51FF, 0x4EEA, 0xA5, 0x18, 0xD0, 0x99, 0xDC, 0xBC,
             0x56, 0xDA);
CELLARN_GUID(ZELMOR_IID_ENUM_SAFEITEM, 0x76AB7772, 0x95E3, 0x4A2A, 0x9B, 0xD7, 0xBB, 0x7B, 0x09,
             0x4C, 0x7E, 0xE7);

typedef struct ISafeSaveVtbl {
    HRESULT (*QueryInterface)(void* self, REFIID iid, void** out);
    HRESULT (*AddRef)(void* self);
    HRESULT (*Release)(void* self);
    HRESULT (*OpenBin)(void* self, LPCOLESTR location, LPCOLESTR name);
    HRESULT (*CloseBin)(void* self);
    // The formatter (version 14) alternates between two layouts of this line.
    // clang-format off
    HRESULT (*SaveFileToBin)(void* self, LPCOLESTR directory, LPCOLESTR name, LPCOLESTR threat, ZELMOR_TIME_T saved, S64* record_id);
    // clang-format on
} ISafeSaveVtbl;
typedef struct ISafeSave {
    const ISafeSaveVtbl* lpVtbl;
} ISafeSave;

typedef struct ISafeRestoreVtbl {
    HRESULT (*QueryInterface)(void* self, REFIID iid, void** out);
    HRESULT (*AddRef)(void* self);
    HRESULT (*Release)(void* self);
    HRESULT (*OpenBin)(void* self, LPCOLESTR location, LPCOLESTR name);
    HRESULT (*CloseBin)(void* self);
    // The formatter (version 14) alternates between two layouts of this line.
    // clang-format off
    HRESULT (*GetItemEnumerator)(void* self, S64 from, S64 to, U32 flag, LPCOLESTR threat, LPCOLESTR directory, LPCOLESTR name, REFIID iid, void** out, U32* count);
    // clang-format on
    HRESULT (*RestoreItem)(void* self, U32 reserved, S64 record_id, U32 remove_after);
    HRESULT (*DeleteItem)(void* self, U32 reserved, S64 record_id);
} ISafeRestoreVtbl;
typedef struct ISafeRestore {
    const ISafeRestoreVtbl* lpVtbl;
} ISafeRestore;

typedef struct ISafeAdminVtbl {
    HRESULT (*QueryInterface)(void* self, REFIID iid, void** out);
    HRESULT (*AddRef)(void* self);
    HRESULT (*Release)(void* self);
    HRESULT (*OpenBin)(void* self, LPCOLESTR location, LPCOLESTR name);
    HRESULT (*CloseBin)(void* self);
    HRESULT (*CreateBin)(void* self, LPCOLESTR location, LPCOLESTR name);
    HRESULT (*GetU32BinInfo)(void* self, U32 which, U32* out);
    HRESULT (*PurgeBin)(void* self);
    HRESULT (*CheckBinConsistency)(void* self);
    HRESULT (*DeleteBin)(void* self);
} ISafeAdminVtbl;
typedef struct ISafeAdmin {
    const ISafeAdminVtbl* lpVtbl;
} ISafeAdmin;

typedef struct ISafeItemVtbl {
    HRESULT (*QueryInterface)(void* self, REFIID iid, void** out);
    HRESULT (*AddRef)(void* self);
    HRESULT (*Release)(void* self);
    HRESULT (*RecordID)(void* self, S64* out);
    HRESULT (*ItemType)(void* self, U32* out);
    HRESULT (*Location)(void* self, U32 size, TCHAR* buffer, U32* needed);
    HRESULT (*Name)(void* self, U32 size, TCHAR* buffer, U32* needed);
    HRESULT (*ThreatName)(void* self, U32 size, TCHAR* buffer, U32* needed);
    HRESULT (*SavedDate)(void* self, S64* out);
    HRESULT (*OriginalChecksum)(void* self, U32 size, U8* buffer, U32* needed);
} ISafeItemVtbl;
typedef struct ISafeItem {
    const ISafeItemVtbl* lpVtbl;
} ISafeItem;

/* The configuration interface of a full store object (and of its wrapper). */
typedef struct ICellarnConfigVtbl {
    HRESULT (*QueryInterface)(void* self, REFIID iid, void** out);
    HRESULT (*AddRef)(void* self);
    HRESULT (*Release)(void* self);
    HRESULT (*SetConfigDefaults)(void* self);
    HRESULT (*GetConfigEnumerator)(void* self, REFIID iid, void** out);
    HRESULT (*SetConfigValue)(void* self, const TCHAR* name, U32 type, const TCHAR* value);
    // The formatter (version 14) alternates between two layouts of this line.
    // clang-format off
    HRESULT (*GetConfigValue)(void* self, const TCHAR* name, U32 type, U32 size, TCHAR* buffer, U32* needed);
    // clang-format on
    HRESULT (*Apply)(void* self);
} ICellarnConfigVtbl;
typedef struct ICellarnConfig {
    const ICellarnConfigVtbl* lpVtbl;
} ICellarnConfig;

/* One entry of the option enumerator. */
typedef struct ICellarnOptionVtbl {
    HRESULT (*QueryInterface)(void* self, REFIID iid, void** out);
    HRESULT (*AddRef)(void* self);
    HRESULT (*Release)(void* self);
    HRESULT (*GetName)(void* self, U32 size, TCHAR* buffer, U32* needed);
    HRESULT (*GetType)(void* self, U32* out);
} ICellarnOptionVtbl;
typedef struct ICellarnOption {
    const ICellarnOptionVtbl* lpVtbl;
} ICellarnOption;

/* The plug-in's only exported symbol. */
__attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid,
                                                                 void** out);

#ifdef __cplusplus
}
#endif

#endif
