/* The scripting module _cellarn: thin wrappers of the save interface, the two base
 * interfaces, an out-parameter box, SYSTEMTIME and the constant table. Every method
 * hands back its 32-bit result code as a Python integer. The module keeps no store
 * of its own: it reaches the plug-in libcellarn.so through DllGetClassObject, so a
 * process has one store worker however it loads the store. */
%module cellarn

%{
#include "platform/Locations.h"
#include "quarantine/cellarn/CellarnApi.h"

/* The wrappers take interface identifiers by reference, so that None is refused
 * before any call is made. */
typedef const GUID& CellarnIidRef;
#define REFIID CellarnIidRef

static ISafeSave* CreateSafeSave(void) {
    void* factory = nullptr;
    if (ZELMOR_FAILED(DllGetClassObject(&ZELMOR_CLSID_CELLARN_SAVE, &IID_IClassFactory, &factory)) || !factory)
        return nullptr;
    IVeskClassFactory2* f = static_cast<IVeskClassFactory2*>(factory);
    void* store = nullptr;
    HRESULT r = f->lpVtbl->CreateInstance(f, nullptr, &ZELMOR_IID_SAFESAVE, &store);
    f->lpVtbl->Release(f);
    return ZELMOR_SUCCEEDED(r) ? static_cast<ISafeSave*>(store) : nullptr;
}
%}

%include <cpointer.i>

typedef int HRESULT;
typedef unsigned short U16;
typedef long long S64;
typedef const char* LPCOLESTR;
typedef long long ZELMOR_TIME_T;
typedef unsigned int ZELMOR_BOOL;
struct GUID {};
typedef const GUID& REFIID;

%pointer_class(S64, S64ptr);
/* A box goes wherever its S64 * is expected. */
%typemap(in) S64* (void* argp = 0, int res = 0) {
    res = SWIG_ConvertPtr($input, &argp, $descriptor(S64ptr*), 0);
    if (!SWIG_IsOK(res)) res = SWIG_ConvertPtr($input, &argp, $descriptor(S64*), 0);
    if (!SWIG_IsOK(res))
        SWIG_exception_fail(SWIG_ArgError(res), "in method '" "$symname" "', argument " "$argnum" " of type '" "$1_type" "'");
    $1 = reinterpret_cast<S64*>(argp);
}

%nodefaultctor;

struct IVeskUnknown2 {};
%extend IVeskUnknown2 {
    ~IVeskUnknown2() {}
    HRESULT QueryInterface(REFIID iid, void** out) { return $self->lpVtbl->QueryInterface($self, &iid, out); }
    HRESULT AddRef() { return $self->lpVtbl->AddRef($self); }
    HRESULT Release() { return $self->lpVtbl->Release($self); }
}

struct IVeskClassFactory2 : IVeskUnknown2 {};
%extend IVeskClassFactory2 {
    ~IVeskClassFactory2() {}
    HRESULT CreateInstance(IVeskUnknown2* outer, REFIID iid, void** out) {
        return $self->lpVtbl->CreateInstance($self, outer, &iid, out);
    }
    HRESULT LockServer(ZELMOR_BOOL lock) { return $self->lpVtbl->LockServer($self, static_cast<S32>(lock)); }
}

/* Disposal of a proxy releases nothing: the store object goes with its last Release. */
struct ISafeSave : IVeskUnknown2 {};
%extend ISafeSave {
    ~ISafeSave() {}
    HRESULT OpenBin(LPCOLESTR location, LPCOLESTR name) { return $self->lpVtbl->OpenBin($self, location, name); }
    HRESULT CloseBin() { return $self->lpVtbl->CloseBin($self); }
    HRESULT SaveFileToBin(LPCOLESTR directory, LPCOLESTR name, LPCOLESTR threat, ZELMOR_TIME_T saved, S64* id) {
        return $self->lpVtbl->SaveFileToBin($self, directory, name, threat, saved, id);
    }
}

%clearnodefaultctor;

struct SYSTEMTIME {
    U16 wYear;
    U16 wMonth;
    U16 wDayOfWeek;
    U16 wDay;
    U16 wHour;
    U16 wMinute;
    U16 wSecond;
    U16 wMilliseconds;
};

ISafeSave* CreateSafeSave(void);
int ZELMOR_SUCCEEDED(int result);
int ZELMOR_FAILED(int result);

/* Every integer constant is handed out as a signed 32-bit value, the form in which
 * the methods return their result codes. */
%constant int ZELMOR_E_NOINTERFACE = -2147467262;
%constant int ZELMOR_TESK_WARNING_ALREADY_OPEN = 262913;
%constant int ZELMOR_S_OK = 0;
%constant int ZELMOR_S_FALSE = 1;
%constant int ZELMOR_CLASS_E_NOAGGREGATION = -2147221232;
%constant int ZELMOR_E_UNEXPECTED = -2147418113;
%constant int ZELMOR_E_OUTOFMEMORY = -2147024882;
%constant int ZELMOR_E_INVALIDARG = -2147024809;
%constant int ZELMOR_E_NOTIMPL = -2147467263;
%constant int ZELMOR_E_OUT_OF_DISK = -2147286928;
%constant int ZELMOR_TESK_ERROR_BUFFER_TOO_SMALL = -2147220970;
%constant int ZELMOR_TESK_ERROR_INVALID_CONFIG_NAME = -2147220980;
%constant int ZELMOR_TESK_ERROR_INVALID_CONFIG_TYPE = -2147220979;
%constant int ZELMOR_TESK_ERROR_CANNOT_SET_OPTION = 262692;
%constant int ZELMOR_TESK_ERROR_INTERNAL_ERROR = -2147220938;
%constant int ZELMOR_TESK_ERROR_COULD_NOT_OPEN = -2147220976;
%constant int ZELMOR_TESK_ERROR_STREAM_READ_FAIL = -2147220951;
%constant int ZELMOR_TESK_ERROR_STREAM_WRITE_FAIL = -2147220950;
%constant int ZELMOR_TESK_ERROR_SET_FILE_PRIVILIGES = -2147220730;
%constant int ZELMOR_TESK_WARNING_ALREADY_CREATED = 262912;
%constant int ZELMOR_TESK_ERROR_COULD_NOT_REMOVE = -2147220732;
%constant int ZELMOR_TESK_ERROR_DB_OPERATION = -2147220734;
%constant int ZELMOR_TESK_ERROR_SIZE_LIMIT = -2147220731;
%constant int ZELMOR_TESK_ERROR_RESTORE_EXISTING = -2147220728;
%constant int ZELMOR_TESK_ERROR_SRC_FILE_SIZE = -2147220733;
%constant int S08_MIN = -128;
%constant int S08_MAX = 127;
%constant int U08_MIN = 0;
%constant int U08_MAX = 255;
%constant int S16_MIN = -32768;
%constant int S16_MAX = 32767;
%constant int U16_MIN = 0;
%constant int U16_MAX = 65535;
%constant int S32_MIN = -2147483648;
%constant int S32_MAX = 2147483647;
%constant int U32_MIN = 0;
%constant int U32_MAX = -1;
%constant int U64_ZERO_CONST = 0;
%constant int S64_MIN = 0;
%constant int S64_MAX = -1;
%constant int U64_MIN = 0;
%constant int U64_MAX = -1;
%constant int U64_ZERO = 0;
%constant int U64_ONE = 1;
%constant int ZELMOR_SEVERITY_SUCCESS = 0;
%constant int ZELMOR_SEVERITY_ERROR = 1;
%constant int ZELMOR_FACILITY_ITF = 4;
%constant int ZELMOR_TYPE_INVALID = 0;
%constant int ZELMOR_TYPE_U08 = 1;
%constant int ZELMOR_TYPE_U16 = 2;
%constant int ZELMOR_TYPE_U32 = 3;
%constant int ZELMOR_TYPE_S08 = 4;
%constant int ZELMOR_TYPE_S16 = 5;
%constant int ZELMOR_TYPE_S32 = 6;
%constant int ZELMOR_TYPE_BOOLEAN = 7;
%constant int ZELMOR_TYPE_BYTESTREAM = 8;
%constant int ZELMOR_TYPE_OPTION_GROUP = 9;
%constant int ZELMOR_TYPE_STRING = 10;
%constant int ZELMOR_TYPE_U32INT = 11;
%constant int ZELMOR_NO_VIRUS = 0;
%constant int ZELMOR_VIRUS_IDENTITY = 1;
%constant int ZELMOR_VIRUS_PATTERN = 2;
%constant int ZELMOR_VIRUS_MACINTOSH = 3;
%constant int ZELMOR_VIRUS = -1;
%constant int ZELMOR_TYPE_VDATA = 0;
%constant int ZELMOR_TYPE_BINARY = 1;
%constant int ZELMOR_ERROR_SEVERITY_SUCCESS = 0;
%constant int ZELMOR_ERROR_SEVERITY_TRANSIENT = 1;
%constant int ZELMOR_ERROR_SEVERITY_UNKNOWN = 2;
%constant int ZELMOR_ERROR_SEVERITY_SUSPEND_ACTIVITY = 3;
%constant int ZELMOR_ERROR_SEVERITY_REINIT_TESK = 4;
%constant int ZELMOR_ERROR_SEVERITY_REINSTALL_KOR = 5;
%constant int ZELMOR_ERROR_SEVERITY_CRITICAL = 6;
%constant int ZELMOR_DOS_FILES = 1;
%constant int ZELMOR_MAC_FILES = 2;
%constant int ZELMOR_DOS_AND_MAC_FILES = 3;
%constant int ZELMOR_INTEGRITY_STATUS_MISSING = 0;
%constant int ZELMOR_INTEGRITY_STATUS_NOT_IN_MANIFEST = 1;
%constant int ZELMOR_INTEGRITY_STATUS_CHECKSUM_MISMATCH = 2;
%constant int ZELMOR_INTEGRITY_STATUS_OK = 3;
%constant int ZELMOR_IDE_VDL_SUCCESS = 0;
%constant int ZELMOR_IDE_VDL_FAILED = 1;
%constant int ZELMOR_IDE_VDL_OLD_WARNING = 2;
%constant int ZELMOR_IDE_VDL_INVALID_VERSION = 3;
%constant int ZELMOR_TYPE_IDE = 0;
%constant int ZELMOR_TYPE_UPD = 1;
%constant int ZELMOR_TYPE_VDL = 2;
%constant int ZELMOR_TYPE_MAIN_VIRUS_DATA = 3;
%constant int ZELMOR_TYPE_UNKNOWN = -1;
%constant int ZELMOR_ACTVTY_CLASSIF = 1;
%constant int ZELMOR_ACTVTY_NEXTFILE = 2;
%constant int ZELMOR_ACTVTY_DECOMPR = 3;
%constant int ZELMOR_TESK_NOT_DISINFECTABLE = 0;
%constant int ZELMOR_TESK_DISINFECTABLE = 1;
%constant int ZELMOR_TESK_DONT_KNOW = 2;
%constant int ID_OLE2_STORAGE = 32;
%constant int ID_SARC_ZIP_STORAGE = 48;
%constant int ID_SARC_TAR_STORAGE = 49;
%constant int ID_SARC_GZIP_STORAGE = 50;
%constant int ID_SARC_ARJ_STORAGE = 51;
%constant int ID_SARC_RAR_STORAGE = 52;
%constant int ID_SARC_UUE_STORAGE = 53;
%constant int ID_SARC_CMZ_STORAGE = 54;
%constant int ID_SARC_PP97_STORAGE = 55;
%constant int ID_SARC_HQX_STORAGE = 56;
%constant int ID_SARC_MBIN_STORAGE = 57;
%constant int ID_SARC_CAB_STORAGE = 58;
%constant int ID_SARC_TNEF_STORAGE = 59;
%constant int ID_SARC_LHA_STORAGE = 60;
%constant int ID_SARC_MS_STORAGE = 61;
%constant int ID_SARC_MSO_STORAGE = 62;
%constant int ID_SARC_APPLE_STORAGE = 63;
%constant int ID_SARC_PDF_STORAGE = 65;
%constant int ID_SARC_BZIP2_STORAGE = 66;
%constant int ID_SARC_STF5_STORAGE = 67;
%constant int ID_SARC_STF1_STORAGE = 68;
%constant int ID_SARC_ICAB_STORAGE = 69;
%constant int ID_SARC_ITSS_STORAGE = 70;
%constant int ID_SARC_STF8_STORAGE = 71;
%constant int ID_ODOC_STORAGE = 72;
%constant int ID_SIS_STORAGE = 73;
%constant int ID_SARC_SPARSETAR_STG = 76;
%constant int ID_SEXP_DIET_STORAGE = 80;
%constant int ID_SEXP_PKLT_STORAGE = 81;
%constant int ID_SEXP_LZEX_STORAGE = 82;
%constant int ID_SEXP_UPX_STORAGE = 83;
%constant int ID_SEXP_PETITE_STORAGE = 84;
%constant int ID_SEXP_ASPACK_STORAGE = 85;
%constant int ID_SEXP_FSG_STORAGE = 86;
%constant int ID_SEXP_PEC_STORAGE = 87;
%constant int ID_SFX_STORAGE = 88;
%constant int ID_CONCAT_STORAGE = 89;
%constant int ID_EXEC_STORAGE = 96;
%constant int ID_ELF_STORAGE = 104;
%constant int ID_MACHO_STORAGE = 109;
%constant int ID_EPOC_STORAGE = 124;
%constant int ID_HELP_STORAGE = 144;
%constant int ID_CLEAN_JPEG_STORAGE = 145;
%constant int ID_CLEAN_BMP_STORAGE = 146;
%constant int ID_CLEAN_GIF_STORAGE = 147;
%constant int ID_CLEAN_RIFF_STORAGE = 148;
%constant int ID_CLEAN_TIFF_STORAGE = 149;
%constant int ID_CLEAN_PNG_STORAGE = 150;
%constant int ID_MP3_STORAGE = 151;
%constant int ID_MPEG_STORAGE = 152;
%constant int ID_LPBK_STORAGE = 160;
%constant int ID_COMP_WORD_STORAGE = 176;
%constant int ID_COMP_VBA3_STORAGE = 177;
%constant int ID_COMP_VBA5_STORAGE = 178;
%constant int ID_COMP_VB5D_STORAGE = 179;
%constant int ID_COMP_XF95_STORAGE = 180;
%constant int ID_COMP_XF97_STORAGE = 181;
%constant int ID_COMP_PP97_STORAGE = 182;
%constant int ID_COMP_SCRP_STORAGE = 184;
%constant int ID_COMP_VISIO_STORAGE = 185;
%constant int ID_COMP_VB5P_STORAGE = 186;
%constant int ID_MIME_STORAGE = 208;
%constant int ID_BASE64_STORAGE = 209;
%constant int ID_RTF_STORAGE = 212;
%constant int ID_VBE_STORAGE = 216;
%constant int ID_HTML_STORAGE = 217;
%constant int ID_OEDBX_STORAGE = 218;
%constant int ID_OEMAC_STORAGE = 219;
%constant int ID_UTF16BE_STORAGE = 221;
%constant int ID_UTF16LE_STORAGE = 222;
%constant int ID_MBOX_STORAGE = 223;
%constant int ID_MAC_STORAGE = 240;
%constant int ID_MAC_RES_STORAGE = 243;
%constant int ID_PRC_RES_STORAGE = 244;
%constant int ID_JAVA_STORAGE = 245;
%constant int ID_ACCESS_STORAGE = 246;
%constant int ID_UNIXARCHIVE_STORAGE = 247;
%constant int ID_RPM_STORAGE = 248;
%constant int ID_XML_STORAGE = 249;
%constant int ID_XMLODOC_STORAGE = 250;
%constant int ID_HFS_STORAGE = 251;
%constant int ID_SARC_DMG_STORAGE = 252;
%constant int ID_SAVESET_STORAGE = 272;
%constant int ID_VARIABLE = 274;
%constant const char* ZELMOR_NAMESPACE_SUPPORT = "NamespaceSupport";
%constant const char* ZELMOR_DO_FULL_VESK = "FullVesk";
%constant const char* ZELMOR_DYNAMIC_DECOMPRESSION = "DynamicDecompression";
%constant const char* ZELMOR_FULL_MACRO_VESK = "FullMacroVesk";
%constant const char* ZELMOR_OLE2_HANDLING = "OLE2Handling";
%constant const char* ZELMOR_IGNORE_TEMPLATE_BIT = "IgnoreTemplateBit";
%constant const char* ZELMOR_VBA3_HANDLING = "VBA3Handling";
%constant const char* ZELMOR_VBA5_HANDLING = "VBA5Handling";
%constant const char* ZELMOR_OF95_DECRYPT_HANDLING = "OF95DecryptHandling";
%constant const char* ZELMOR_HELP_HANDLING = "HelpHandling";
%constant const char* ZELMOR_DECOMPRESS_VBA5 = "DecompressVBA5";
%constant const char* ZELMOR_DO_EMULATION = "Emulation";
%constant const char* ZELMOR_PE_HANDLING = "PEHandling";
%constant const char* ZELMOR_XF_HANDLING = "ExcelFormulaHandling";
%constant const char* ZELMOR_PM97_HANDLING = "PowerPointMacroHandling";
%constant const char* ZELMOR_PPT_EMBD_HANDLING = "PowerPointEmbeddedHandling";
%constant const char* ZELMOR_PROJECT_HANDLING = "ProjectHandling";
%constant const char* ZELMOR_ZIP_DECOMPRESSION = "ZipDecompression";
%constant const char* ZELMOR_ARJ_DECOMPRESSION = "ArjDecompression";
%constant const char* ZELMOR_RAR_DECOMPRESSION = "RarDecompression";
%constant const char* ZELMOR_UUE_DECOMPRESSION = "UueDecompression";
%constant const char* ZELMOR_GZIP_DECOMPRESSION = "GZipDecompression";
%constant const char* ZELMOR_TAR_DECOMPRESSION = "TarDecompression";
%constant const char* ZELMOR_CMZ_DECOMPRESSION = "CmzDecompression";
%constant const char* ZELMOR_HQX_DECOMPRESSION = "HqxDecompression";
%constant const char* ZELMOR_MBIN_DECOMPRESSION = "MbinDecompression";
%constant const char* ZELMOR_LOOPBACK_ENABLED = "LoopBackEnabled";
%constant const char* ZELMOR_MAX_RECURSION_DEPTH = "MaxRecursionDepth";
%constant const char* ZELMOR_VDB_INTEGRITY_CHECKING = "VirusDataIntegrityChecking";
%constant const char* ZELMOR_MAIN_VDATA_LOCATION = "VirusDataDir";
%constant const char* ZELMOR_VIRUS_DATA_FILE = "VirusDataName";
%constant const char* ZELMOR_IDE_LOCATION = "IdeDir";
%constant const char* ZELMOR_ALLOW_PARTIAL_VDATA = "AllowPartialVirusData";
%constant const char* ZELMOR_AUTO_STOP = "EnableAutoStop";
%constant const char* ZELMOR_PRODUCT_MOBILE = "ProductMobile";
%constant const char* ZELMOR_PRODUCT_GATEWAY = "ProductGateway";
%constant const char* ZELMOR_PRODUCT_CLI = "ProductCLI";
%constant const char* ZELMOR_PRODUCT_WEB = "ProductWeb";
%constant const char* ZELMOR_PRODUCT_DESKTOP = "ProductDesktop";
%constant const char* ZELMOR_PRODUCT_UNSPECIFIED = "ProductUnspecified";
%constant const char* ZELMOR_BEHAVIOUR_MALWARE = "BehaviourMalware";
