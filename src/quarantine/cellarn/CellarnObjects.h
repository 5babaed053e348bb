// The store objects behind the plug-in's interfaces: the full store object and the
// save-only object (one record, CICellarn), the item objects the enumerator hands
// out (CISafeItem), and the shared base operations of their interface parts.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/PlatTypes.h"
#include "quarantine/CellarnCodes.h"
#include "quarantine/cellarn/CellarnApi.h"
#include "quarantine/cellarn/StoreKey.h"

struct RecycleBin;

// The start of every object that has interface parts: its tag and its count.
struct CIObjectHead {
    GUID tag;
    volatile S32 count;
};

// One interface of an object: {method table, own count, back pointer}.
struct CIPart {
    const void* lpVtbl;
    volatile S32 count;
    CIObjectHead* object;
};

inline constexpr U64 kDefaultMaxBinSize = 104857600;
inline constexpr U32 kDefaultMaxItemSize = 52428800;
inline constexpr U32 kDefaultAutoPurge = 1;
inline constexpr U32 kDefaultPurgeTarget = 50;

struct CICellarn : CIObjectHead {
    CIPart unknown;
    CIPart save;
    CIPart restore;    // full object only
    CIPart admin;      // full object only
    CIPart config;     // full object only
    ISafeSave* inner;  // save-only object: the full object every call goes to

    // Set by OpenBin and CreateBin; kept after a close for a later DeleteBin.
    std::optional<std::string> binName;
    std::optional<std::string> binLocation;
    RecycleBin* bin;
    U32 open;

    U64 maxBinSize;
    U32 maxItemSize;
    U32 autoPurge;
    U32 purgeTgtPercent;
    U32 cmprType;
    U32 encrType;
    std::unique_ptr<cellarn::StoreKey> key;
    // Set when the caller emptied KLPassword: no default key is derived again.
    bool keyCleared;
};

struct CISafeItem : CIObjectHead {
    CIPart unknown;
    CIPart item;
    S64 recordId;
    U32 itemType;
    std::optional<std::string> location;
    std::optional<std::string> name;
    std::optional<std::string> threatName;
    S64 savedTime;
    U8 originalSha[32];
};

extern "C" {
HRESULT QI_Common(void* part, REFIID iid, void** out);
HRESULT AddRef_Common(void* part);
HRESULT Release_Common(void* part);
}

// The object behind a part of a store object, or null when the part or its object is
// null or the object is not a store object.
CICellarn* storeOf(void* part);
bool isFullStore(const CICellarn* o);
bool isSaveOnly(const CICellarn* o);

// Store objects: the part for `iid` holding one reference, or null.
CIPart* new_CICellarn(REFIID iid);
CIPart* new_CICellarn_Save(REFIID iid, ISafeSave* inner);
void delete_CICellarn(CICellarn* o);
// The part of `o` that answers `iid`, or null.
CIPart* cellarnPartFor(CICellarn* o, REFIID iid);

// Item objects, with a count of 0
CISafeItem* new_CISafeItem(S64 id, const char* location, const char* name, const char* threat,
                           S64 saved, const U8* sha);
void delete_CISafeItem(CISafeItem* item);

// Hooks that keep the places where objects and bins come and go visible.
void RegisterCoreObject(void* object);
void UnregisterCoreObject(void* object);
void RegisterEngineObject(void* object);
void UnregisterEngineObject(void* object);

extern const ISafeSaveVtbl CISafeSaveVtbl_Instance;
extern const ISafeRestoreVtbl CISafeRestoreVtbl_Instance;
extern const ISafeAdminVtbl CISafeAdminVtbl_Instance;
extern const ICellarnConfigVtbl CICellarnConfigVtbl_Instance;
extern const ISafeItemVtbl CISafeItemVtbl_Instance;
extern const IVeskUnknown2Vtbl CIUnkVtbl_Instance;

// The configuration wrapper a full object hands out for ZELMOR_IID_CONFIG.
void* new_CIConfig(REFIID iid, CIPart* storeConfig);
