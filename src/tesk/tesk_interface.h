/* The scanning-engine framework as the scanner sees it: the library's exports,
 * the engine's method table, the objects the engine hands out during a scan and
 * the tables of the virus-data container. Every table lists its slots in
 * interface order; the first three slots are always those of IVeskUnknown2.
 * Texts come out through SetStringAndLength (size, buffer, needed). */
#ifndef ZELMOR_TESK_TESK_INTERFACE_H
#define ZELMOR_TESK_TESK_INTERFACE_H

#include "platform/ComObjects.h"
#include "platform/Find.h"
#include "platform/Locations.h"
#include "platform/PlatTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Identifiers, defined here once for the engine and for every host that names them
 * (the quarantine store's header takes the engine's from here). */
#define ZELMOR_TESK_ID(name, a, b, c, d0, d1, d2, d3, d4, d5, d6, d7) \
    inline constexpr GUID name = {a, b, c, {d0, d1, d2, d3, d4, d5, d6, d7}}

ZELMOR_TESK_ID(ZELMOR_CLASSID_TESK, 0x91C4C540, 0x9FDD, 0x11D2, 0xAF, 0xAA, 0x00, 0x10, 0x5A, 0x30,
               0x5A, 0x2B);
ZELMOR_TESK_ID(IID_IClassFactory, 0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00,
               0x00, 0x46);
ZELMOR_TESK_ID(ZELMOR_IID_TESK4, 0x5A4D0002, 0x7E53, 0x4B01, 0x91, 0x2C, 0x3D, 0x00, 0xA1, 0x10,
               0x00, 0x04);
ZELMOR_TESK_ID(ZELMOR_IID_VESKNOTIFY3, 0x5A4D0003, 0x7E53, 0x4B01, 0x91, 0x2C, 0x3D, 0x00, 0xA1,
               0x10, 0x00, 0x03);
ZELMOR_TESK_ID(ZELMOR_IID_VESKRESULTS, 0x5A4D0004, 0x7E53, 0x4B01, 0x91, 0x2C, 0x3D, 0x00, 0xA1,
               0x10, 0x00, 0x01);
ZELMOR_TESK_ID(ZELMOR_IID_VESKRESULTS2, 0x5A4D0004, 0x7E53, 0x4B01, 0x91, 0x2C, 0x3D, 0x00, 0xA1,
               0x10, 0x00, 0x02);
ZELMOR_TESK_ID(ZELMOR_IID_VESKERROR, 0x5A4D0005, 0x7E53, 0x4B01, 0x91, 0x2C, 0x3D, 0x00, 0xA1, 0x10,
               0x00, 0x01);
ZELMOR_TESK_ID(ZELMOR_IID_IDENTITY_EXT, 0x5A4D0006, 0x7E53, 0x4B01, 0x91, 0x2C, 0x3D, 0x00, 0xA1,
               0x10, 0x00, 0x01);
ZELMOR_TESK_ID(ZELMOR_IID_TESKTHREAT, 0x5A4D0007, 0x7E53, 0x4B01, 0x91, 0x2C, 0x3D, 0x00, 0xA1,
               0x10, 0x00, 0x01);
ZELMOR_TESK_ID(ZELMOR_IID_LOADED_PROTECTION, 0x5A4D0008, 0x7E53, 0x4B01, 0x91, 0x2C, 0x3D, 0x00,
               0xA1, 0x10, 0x00, 0x01);
ZELMOR_TESK_ID(ZELMOR_IID_TESK_DESCRIPTOR_SCAN, 0x5A4D0009, 0x7E53, 0x4B01, 0x91, 0x2C, 0x3D, 0x00,
               0xA1, 0x10, 0x00, 0x01);
ZELMOR_TESK_ID(ZELMOR_IID_ENGINECONFIG, 0x03A2FCC1, 0xA0A8, 0x11D2, 0xAF, 0xAC, 0x00, 0x10, 0x5A,
               0x30, 0x5A, 0x2B);
ZELMOR_TESK_ID(ZELMOR_IID_IDEDETAILS, 0x5A4D000A, 0x7E53, 0x4B01, 0x91, 0x2C, 0x3D, 0x00, 0xA1,
               0x10, 0x00, 0x01);
ZELMOR_TESK_ID(ZELMOR_IID_VDB_INTEGRITY_ENTRY, 0x5A4D000B, 0x7E53, 0x4B01, 0x91, 0x2C, 0x3D, 0x00,
               0xA1, 0x10, 0x00, 0x01);
ZELMOR_TESK_ID(ZELMOR_IID_ENUM_VESKRESULTS, 0x5A4D0104, 0x7E53, 0x4B01, 0x91, 0x2C, 0x3D, 0x00,
               0xA1, 0x10, 0x00, 0x01);
ZELMOR_TESK_ID(ZELMOR_IID_ENUM_VESKRESULTS2, 0x5A4D0104, 0x7E53, 0x4B01, 0x91, 0x2C, 0x3D, 0x00,
               0xA1, 0x10, 0x00, 0x02);
ZELMOR_TESK_ID(ZELMOR_IID_ENUM_ENGINECONFIG, 0x5A4D0109, 0x7E53, 0x4B01, 0x91, 0x2C, 0x3D, 0x00,
               0xA1, 0x10, 0x00, 0x01);
ZELMOR_TESK_ID(ZELMOR_IID_ENUM_TESKTHREAT, 0x5A4D0107, 0x7E53, 0x4B01, 0x91, 0x2C, 0x3D, 0x00, 0xA1,
               0x10, 0x00, 0x01);
ZELMOR_TESK_ID(ZELMOR_IID_ENUM_IDEDETAILS, 0x5A4D010A, 0x7E53, 0x4B01, 0x91, 0x2C, 0x3D, 0x00, 0xA1,
               0x10, 0x00, 0x01);
ZELMOR_TESK_ID(ZELMOR_IID_ENUM_FULL_VDB_INTEGRITY_REPORT, 0x5A4D010B, 0x7E53, 0x4B01, 0x91, 0x2C,
               0x3D, 0x00, 0xA1, 0x10, 0x00, 0x01);
ZELMOR_TESK_ID(ZELMOR_IID_IVESSAINER, 0x5A4D0201, 0x7E53, 0x4B01, 0x91, 0x2C, 0x3D, 0x00, 0xA1,
               0x10, 0x00, 0x01);
ZELMOR_TESK_ID(ZELMOR_IID_IVESSEXTLIST, 0x5A4D0202, 0x7E53, 0x4B01, 0x91, 0x2C, 0x3D, 0x00, 0xA1,
               0x10, 0x00, 0x01);
ZELMOR_TESK_ID(ZELMOR_IID_IVESSARCHLIST, 0x5A4D0203, 0x7E53, 0x4B01, 0x91, 0x2C, 0x3D, 0x00, 0xA1,
               0x10, 0x00, 0x01);
ZELMOR_TESK_ID(ZELMOR_IID_IVESSARCHINFO, 0x5A4D0204, 0x7E53, 0x4B01, 0x91, 0x2C, 0x3D, 0x00, 0xA1,
               0x10, 0x00, 0x01);

/* Result codes of the framework */
#define ZELMOR_TESK_S_OK ((HRESULT)0x00000000)
#define ZELMOR_TESK_S_VIRUS_FOUND ((HRESULT)0x00040203)
#define ZELMOR_TESK_E_VIRUS_SCAN_FAILED ((HRESULT)0x80040202)
#define ZELMOR_TESK_E_UNRECOVERABLE ((HRESULT)0x8004020A)
#define ZELMOR_TESK_E_UNKNOWN_OPTION ((HRESULT)0x8004020C)
#define ZELMOR_TESK_E_WRONG_TYPE ((HRESULT)0x8004020D)
#define ZELMOR_TESK_E_FORMAT_NOT_SUPPORTED ((HRESULT)0x8004020F)
#define ZELMOR_TESK_E_COULD_NOT_OPEN ((HRESULT)0x80040210)
#define ZELMOR_TESK_E_COMPRESSED ((HRESULT)0x80040211)
#define ZELMOR_TESK_E_PASSWORD ((HRESULT)0x80040212)
#define ZELMOR_TESK_E_STUB ((HRESULT)0x80040215)
#define ZELMOR_TESK_E_CORRUPT ((HRESULT)0x8004021A)
#define ZELMOR_TESK_S_PARTIAL_INFO ((HRESULT)0x0004021D)
#define ZELMOR_TESK_S_DATA_OUT_OF_DATE ((HRESULT)0x0004021E)
#define ZELMOR_TESK_S_BAD_TEMP_DIR ((HRESULT)0x0004021F)
#define ZELMOR_TESK_E_MAIN_DATA_MISSING ((HRESULT)0x80040220)
#define ZELMOR_TESK_S_ON_ACCESS_ACTIVE ((HRESULT)0x00040221)
#define ZELMOR_TESK_E_UNRECOVERABLE_SCAN ((HRESULT)0x80040223)
#define ZELMOR_TESK_S_NOT_APPLIED ((HRESULT)0x00040224)
#define ZELMOR_TESK_E_MULTI_VOLUME ((HRESULT)0x80040225)
#define ZELMOR_TESK_E_PART_MISSING ((HRESULT)0x8004022D)
#define ZELMOR_TESK_S_PART_MISSING ((HRESULT)0x0004022E)
#define ZELMOR_TESK_E_CHECKSUM ((HRESULT)0x8004022F)
#define ZELMOR_TESK_S_CHECKSUM ((HRESULT)0x00040230)
#define ZELMOR_TESK_E_ZIP_BOMB ((HRESULT)0x80040231)
#define ZELMOR_TESK_E_NESTED_TOO_DEEP ((HRESULT)0x80040237)
#define ZELMOR_TESK_E_UNRECOGNISED_PART ((HRESULT)0x80040245)
#define ZELMOR_TESK_E_MANIFEST_FORMAT ((HRESULT)0x80040246)
#define ZELMOR_TESK_E_MANIFEST_VERSION ((HRESULT)0x80040247)

/* Notify answers */
#define ZELMOR_TESK_NOTIFY_CONTINUE ((HRESULT)0x00040217)
#define ZELMOR_TESK_NOTIFY_SKIP ((HRESULT)0x00040218)
#define ZELMOR_TESK_NOTIFY_STOP ((HRESULT)0x00040219)

/* Data-file types, load states and integrity states */
#define ZELMOR_TYPE_IDE 0
#define ZELMOR_TYPE_UPD 1
#define ZELMOR_TYPE_VDL 2
#define ZELMOR_TYPE_MAIN_VIRUS_DATA 3
#define ZELMOR_TYPE_UNKNOWN (-1)
#define ZELMOR_IDE_VDL_SUCCESS 0
#define ZELMOR_IDE_VDL_FAILED 1
#define ZELMOR_IDE_VDL_OLD_WARNING 2
#define ZELMOR_IDE_VDL_INVALID_VERSION 3
#define ZELMOR_INTEGRITY_STATUS_MISSING 0
#define ZELMOR_INTEGRITY_STATUS_NOT_IN_MANIFEST 1
#define ZELMOR_INTEGRITY_STATUS_CHECKSUM_MISMATCH 2
#define ZELMOR_INTEGRITY_STATUS_OK 3

/* Threat types reported by results */
#define ZELMOR_THREAT_FRAGMENT (-1)
#define ZELMOR_THREAT_VIRUS 1
#define ZELMOR_THREAT_PUA 4
#define ZELMOR_THREAT_SUSPICIOUS 6

/* Classifications passed to OnClassification: both mark a mailbox, which the
 * scanner never removes. */
#define ZELMOR_CLASSIFICATION_MAILBOX 218u
#define ZELMOR_CLASSIFICATION_MAILBOX_STORE 219u

/* Component flag: completing the clean-up needs a restart. */
#define ZELMOR_COMPONENT_FLAG_REBOOT 0x8000u

/* The product-version record filled by getVersionFromDataFile. */
typedef struct ZelmorProductVersion {
    char version[64];
    char suffix[20];
} ZelmorProductVersion;

/* The engine (ZELMOR_IID_TESK4) */
typedef struct ITESK4Vtbl {
    HRESULT (*QueryInterface)(void* self, REFIID iid, void** out);
    HRESULT (*AddRef)(void* self);
    HRESULT (*Release)(void* self);
    HRESULT (*InitialiseForClient)(void* self, const TCHAR* client);
    HRESULT (*AttachNotify)(void* self, REFIID iid, void* notify, void* context);
    // The formatter (version 14) alternates between two layouts of this line.
    // clang-format off
    HRESULT (*GetVersionInfo)(void* self, U32* version, TCHAR* text, U32 textSize, SYSTEMTIME* dataDate, U32* detections, U32* extendedVersion, REFIID enumIid, void** enumOut);
    // clang-format on
    HRESULT (*Shutdown)(void* self);
    HRESULT (*FinishInitialisation)(void* self);
    HRESULT (*GetConfigEnumerator)(void* self, REFIID iid, void** out);
    HRESULT (*SetConfigValue)(void* self, const TCHAR* name, U32 type, const TCHAR* value);
    // The formatter (version 14) alternates between two layouts of this line.
    // clang-format off
    HRESULT (*GetConfigValue)(void* self, const TCHAR* name, U32 type, U32 size, TCHAR* buffer, U32* needed);
    // clang-format on
    HRESULT (*ScanFile)(void* self, const TCHAR* path, REFIID enumIid, void** enumOut);
    HRESULT (*Disinfect)(void* self, REFIID iid, void* result);
    HRESULT (*CheckVirusData)(void* self);
    HRESULT (*GetThreatEnumerator)(void* self, REFIID iid, void** out);
    HRESULT (*ClearThreats)(void* self);
    HRESULT (*GetIntegrityReport)(void* self, REFIID iid, void** out);
    HRESULT (*GetManifestVersion)(void* self, TCHAR* buffer, U32 size);
} ITESK4Vtbl;
typedef struct ITESK4 {
    const ITESK4Vtbl* lpVtbl;
} ITESK4;

/* The engine's descriptor entry (ZELMOR_IID_TESK_DESCRIPTOR_SCAN, asked of the
 * engine's QueryInterface): ScanFile for a file the host already has open, for
 * hosts that must not have a name looked up again between their check and the
 * engine's read.
 * - fd: the file, open for reading (the host opened it with O_NOFOLLOW and
 *   O_NONBLOCK); the engine reads it only after its own fstat says it is a regular
 *   file, never closes it and keeps nothing of it past the call (an archive's
 *   reader may move its offset).
 * - folder, name: where the file lies, a folder the host holds open and the file's
 *   name in it (one step, no slash); what Disinfect and a threat's Remove act
 *   through, only while that name is still the very file scanned. The engine keeps
 *   its own descriptor of the folder while a detection needs it. folder -1: the
 *   file is read but never changed.
 * - location: the text the host is told (OnFileFound, results, errors); members
 *   are "<location>/<member>".
 * Answers as ScanFile. */
typedef struct ITeskDescriptorScanVtbl {
    HRESULT (*QueryInterface)(void* self, REFIID iid, void** out);
    HRESULT (*AddRef)(void* self);
    HRESULT (*Release)(void* self);
    // The formatter (version 14) alternates between two layouts of this line.
    // clang-format off
    HRESULT (*ScanDescriptor)(void* self, int fd, int folder, const TCHAR* name, const TCHAR* location, REFIID enumIid, void** enumOut);
    // clang-format on
} ITeskDescriptorScanVtbl;
typedef struct ITeskDescriptorScan {
    const ITeskDescriptorScanVtbl* lpVtbl;
} ITeskDescriptorScan;

/* The notify object the scanner attaches (ZELMOR_IID_VESKNOTIFY3); the engine
 * passes the context given to AttachNotify to every callback. */
typedef struct IVeskNotify3Vtbl {
    HRESULT (*QueryInterface)(void* self, REFIID iid, void** out);
    HRESULT (*AddRef)(void* self);
    HRESULT (*Release)(void* self);
    HRESULT (*OnFileFound)(void* self, void* context, const TCHAR* path);
    HRESULT (*OnVirusFound)(void* self, void* context, REFIID iid, void* result);
    HRESULT (*OnErrorFound)(void* self, void* context, REFIID iid, void* error);
    HRESULT (*OkToContinue)(void);
    HRESULT (*OnClassification)(void* self, void* context, U32 classification);
    HRESULT (*Reserved1)(void);
    HRESULT (*Reserved2)(void);
    HRESULT (*Reserved3)(void);
} IVeskNotify3Vtbl;
typedef struct IVeskNotify3 {
    const IVeskNotify3Vtbl* lpVtbl;
} IVeskNotify3;

/* A detection (ZELMOR_IID_VESKRESULTS; the table of ZELMOR_IID_VESKRESULTS2
 * continues it with the multi-component form). */
typedef struct IVeskResults2Vtbl {
    HRESULT (*QueryInterface)(void* self, REFIID iid, void** out);
    HRESULT (*AddRef)(void* self);
    HRESULT (*Release)(void* self);
    HRESULT (*IsDisinfectable)(void* self, U32* disinfectable);
    HRESULT (*GetThreatType)(void* self, S32* type);
    HRESULT (*GetThreatName)(void* self, U32 size, TCHAR* buffer, U32* needed);
    HRESULT (*GetLocation)(void* self, U32 size, TCHAR* buffer, U32* needed);
    /* ZELMOR_IID_VESKRESULTS2 only */
    HRESULT (*GetLocationType)(void* self, U32* type);
    HRESULT (*IsPrimary)(void* self, U32* primary);
    HRESULT (*IsSecondary)(void* self, U32* secondary);
    HRESULT (*GetIdentityExtension)(void* self, REFIID iid, void** out);
} IVeskResults2Vtbl;
typedef struct IVeskResults2 {
    const IVeskResults2Vtbl* lpVtbl;
} IVeskResults2;

/* Identity extension: the subtype (0..29; 0xFFFFFFFE or 0xFFFFFFFF when none)
 * and the identity's own name. */
typedef struct IVeskIdentityExtVtbl {
    HRESULT (*QueryInterface)(void* self, REFIID iid, void** out);
    HRESULT (*AddRef)(void* self);
    HRESULT (*Release)(void* self);
    HRESULT (*GetSubType)(void* self, U32* subtype);
    HRESULT (*GetName)(void* self, U32 size, TCHAR* buffer, U32* needed);
} IVeskIdentityExtVtbl;
typedef struct IVeskIdentityExt {
    const IVeskIdentityExtVtbl* lpVtbl;
} IVeskIdentityExt;

/* A per-object error (ZELMOR_IID_VESKERROR) */
typedef struct IVeskErrorVtbl {
    HRESULT (*QueryInterface)(void* self, REFIID iid, void** out);
    HRESULT (*AddRef)(void* self);
    HRESULT (*Release)(void* self);
    HRESULT (*GetLocation)(void* self, U32 size, TCHAR* buffer, U32* needed);
    HRESULT (*GetResultCode)(void* self, HRESULT* code);
} IVeskErrorVtbl;
typedef struct IVeskError {
    const IVeskErrorVtbl* lpVtbl;
} IVeskError;

/* An accumulated threat (ZELMOR_IID_TESKTHREAT); its components are results of
 * the multi-component form, whose clean-up state and flags are read here. */
typedef struct ITeskThreatVtbl {
    HRESULT (*QueryInterface)(void* self, REFIID iid, void** out);
    HRESULT (*AddRef)(void* self);
    HRESULT (*Release)(void* self);
    HRESULT (*GetThreatType)(void* self, S32* type);
    HRESULT (*IsRemovable)(void* self, U32* removable);
    HRESULT (*GetName)(void* self, U32 size, TCHAR* buffer, U32* needed);
    HRESULT (*Remove)(void* self, U32* failed);
    HRESULT (*GetComponentEnumerator)(void* self, REFIID iid, void** out);
} ITeskThreatVtbl;
typedef struct ITeskThreat {
    const ITeskThreatVtbl* lpVtbl;
} ITeskThreat;

/* A threat component: the result table above, then its clean-up state (0
 * cleaned), its flags (ZELMOR_COMPONENT_FLAG_REBOOT) and its object name. */
typedef struct ITeskComponentVtbl {
    HRESULT (*QueryInterface)(void* self, REFIID iid, void** out);
    HRESULT (*AddRef)(void* self);
    HRESULT (*Release)(void* self);
    HRESULT (*IsDisinfectable)(void* self, U32* disinfectable);
    HRESULT (*GetThreatType)(void* self, S32* type);
    HRESULT (*GetThreatName)(void* self, U32 size, TCHAR* buffer, U32* needed);
    HRESULT (*GetLocation)(void* self, U32 size, TCHAR* buffer, U32* needed);
    HRESULT (*GetLocationType)(void* self, U32* type);
    HRESULT (*IsPrimary)(void* self, U32* primary);
    HRESULT (*IsSecondary)(void* self, U32* secondary);
    HRESULT (*GetIdentityExtension)(void* self, REFIID iid, void** out);
    HRESULT (*GetState)(void* self, U32* state);
    HRESULT (*GetFlags)(void* self, U32* flags);
    HRESULT (*GetObjectName)(void* self, U32 size, TCHAR* buffer, U32* needed);
} ITeskComponentVtbl;
typedef struct ITeskComponent {
    const ITeskComponentVtbl* lpVtbl;
} ITeskComponent;

/* The engine's loaded protection (ZELMOR_IID_LOADED_PROTECTION): looks up an
 * identity by threat name. */
typedef struct ILoadedProtectionVtbl {
    HRESULT (*QueryInterface)(void* self, REFIID iid, void** out);
    HRESULT (*AddRef)(void* self);
    HRESULT (*Release)(void* self);
    HRESULT (*FindIdentity)(void* self, const TCHAR* name, REFIID iid, void** out);
} ILoadedProtectionVtbl;
typedef struct ILoadedProtection {
    const ILoadedProtectionVtbl* lpVtbl;
} ILoadedProtection;

/* A configuration entry (ZELMOR_IID_ENGINECONFIG) */
typedef struct IEngineConfigVtbl {
    HRESULT (*QueryInterface)(void* self, REFIID iid, void** out);
    HRESULT (*AddRef)(void* self);
    HRESULT (*Release)(void* self);
    HRESULT (*GetName)(void* self, U32 size, TCHAR* buffer, U32* needed);
    HRESULT (*GetType)(void* self, U32* type);
} IEngineConfigVtbl;
typedef struct IEngineConfig {
    const IEngineConfigVtbl* lpVtbl;
} IEngineConfig;

/* A data-file entry (ZELMOR_IID_IDEDETAILS) */
typedef struct IIdeDetailsVtbl {
    HRESULT (*QueryInterface)(void* self, REFIID iid, void** out);
    HRESULT (*AddRef)(void* self);
    HRESULT (*Release)(void* self);
    HRESULT (*GetName)(void* self, U32 size, TCHAR* buffer, U32* needed);
    HRESULT (*GetState)(void* self, U32* state);
    HRESULT (*GetDate)(void* self, SYSTEMTIME* date);
    HRESULT (*GetType)(void* self, S32* type);
} IIdeDetailsVtbl;
typedef struct IIdeDetails {
    const IIdeDetailsVtbl* lpVtbl;
} IIdeDetails;

/* An integrity entry (ZELMOR_IID_VDB_INTEGRITY_ENTRY) */
typedef struct IIntegrityEntryVtbl {
    HRESULT (*QueryInterface)(void* self, REFIID iid, void** out);
    HRESULT (*AddRef)(void* self);
    HRESULT (*Release)(void* self);
    HRESULT (*GetName)(void* self, U32 size, TCHAR* buffer, U32* needed);
    HRESULT (*GetDigest)(void* self, U8 digest[20]);
    HRESULT (*GetState)(void* self, U32* state);
} IIntegrityEntryVtbl;
typedef struct IIntegrityEntry {
    const IIntegrityEntryVtbl* lpVtbl;
} IIntegrityEntry;

/* Virus-data container: named records read through the caller's FileCallbacks. */
#define ZELMOR_FILECALLBACKS_MAGIC 0x464C0001u
#define ZELMOR_VESSAINER_PARAMS_MAGIC 0x50540002u
typedef struct VessainerParams {
    U32 magic;
    U32 reserved[3];
    char extension1[16];
    char extension2[16];
} VessainerParams; /* 48 bytes */

typedef struct IVessainerVtbl {
    HRESULT (*QueryInterface)(void* self, REFIID iid, void** out);
    HRESULT (*AddRef)(void* self);
    HRESULT (*Release)(void* self);
    HRESULT (*GetRecordCount)(void* self, U32* count);
} IVessainerVtbl;
typedef struct IVessainer {
    const IVessainerVtbl* lpVtbl;
} IVessainer;

#define ZELMOR_VESS_COUNT_ARGUMENT 0x4300u
typedef struct IVessExtListVtbl {
    HRESULT (*QueryInterface)(void* self, REFIID iid, void** out);
    HRESULT (*AddRef)(void* self);
    HRESULT (*Release)(void* self);
    HRESULT (*GetCount)(void* self, U32 argument, U32* count);
    HRESULT (*GetExtension)(void* self, U32 index, U32 size, TCHAR* buffer, U32* needed);
} IVessExtListVtbl;
typedef struct IVessExtList {
    const IVessExtListVtbl* lpVtbl;
} IVessExtList;

typedef struct IVessArchInfoVtbl {
    HRESULT (*QueryInterface)(void* self, REFIID iid, void** out);
    HRESULT (*AddRef)(void* self);
    HRESULT (*Release)(void* self);
    HRESULT (*GetOptionName)(void* self, U32 size, TCHAR* buffer, U32* needed);
    HRESULT (*GetWord)(void* self, U32 size, TCHAR* buffer, U32* needed);
    HRESULT (*GetExtensionCount)(void* self, U32* count);
    HRESULT (*GetExtension)(void* self, U32 index, U32 size, TCHAR* buffer, U32* needed);
} IVessArchInfoVtbl;
typedef struct IVessArchInfo {
    const IVessArchInfoVtbl* lpVtbl;
} IVessArchInfo;

typedef struct IVessArchListVtbl {
    HRESULT (*QueryInterface)(void* self, REFIID iid, void** out);
    HRESULT (*AddRef)(void* self);
    HRESULT (*Release)(void* self);
    HRESULT (*GetCount)(void* self, U32* count);
    HRESULT (*GetEntry)(void* self, U32 index, REFIID iid, void** out);
} IVessArchListVtbl;
typedef struct IVessArchList {
    const IVessArchListVtbl* lpVtbl;
} IVessArchList;

/* Exports of the engine library. Every enumerator the engine hands out is an
 * IEnum whose Next gives AddRef'ed entries. */
HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out);
int getVersionFromDataFile(const char* path, ZelmorProductVersion* out);
HRESULT CreateVessainer(void** out, REFIID iid, const char* directory, const char* baseName,
                        const VessainerParams* params, const FileCallbacks* callbacks);
HRESULT CreateVessainExtList(void** out, REFIID iid, void* container, const char* record);
HRESULT CreateVessainArchList(void** out, REFIID iid, void* container, const char* record);
/* isMacAlias and macFilePathFromAlias come from the platform layer (Strings.h). */

typedef HRESULT (*DllGetClassObjectFn)(REFCLSID, REFIID, void**);

#ifdef __cplusplus
}
#endif

#endif
