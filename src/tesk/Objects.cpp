/*
 * Implements the reference-counted objects handed to callers through C-style function tables. The
 * table functions recover their object from the void pointer with asObject, refuse a wrong one
 * with ZELMOR_E_INVALIDARG and report through out parameters, while the new... functions attach
 * the table and fill in the fields. A threat owns references to its results, and each result ties
 * a signature in shared virus data to the place where it was found. Removal runs from thRemove
 * over these results to removeScannedFile and leaves its outcome in each result's state.
 */
#include "tesk/Objects.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "foundation/core/UniqueFd.h"
#include "platform/Strings.h"

namespace tesk {

// A result answers to two interface ids, yet newResult installs a single table, so kResultVtbl has
// to serve callers of both.
const GUID* const ResultObj::kTags[] = {&ZELMOR_IID_VESKRESULTS2, &ZELMOR_IID_VESKRESULTS};
const GUID* const IdentityObj::kTags[] = {&ZELMOR_IID_IDENTITY_EXT};
const GUID* const ErrorObj::kTags[] = {&ZELMOR_IID_VESKERROR};
const GUID* const ThreatObj::kTags[] = {&ZELMOR_IID_TESKTHREAT};
const GUID* const ConfigEntryObj::kTags[] = {&ZELMOR_IID_ENGINECONFIG};
const GUID* const IdeDetailsObj::kTags[] = {&ZELMOR_IID_IDEDETAILS};
const GUID* const IntegrityObj::kTags[] = {&ZELMOR_IID_VDB_INTEGRITY_ENTRY};
const GUID* const LoadedProtectionObj::kTags[] = {&ZELMOR_IID_LOADED_PROTECTION};

namespace {

// ---- detections and components
HRESULT resIsDisinfectable(void* p, U32* out) {
    // Needs both the signature's consent and a file of its own: a detection inside an archive
    // answers 0 whatever the signature says.
    auto* o = asObject<ResultObj>(p);
    if (!o || !out) return ZELMOR_E_INVALIDARG;
    *out = o->signature().disinfectable && !o->inArchive ? 1 : 0;
    return ZELMOR_S_OK;
}
HRESULT resType(void* p, S32* out) {
    auto* o = asObject<ResultObj>(p);
    if (!o || !out) return ZELMOR_E_INVALIDARG;
    *out = o->signature().type;
    return ZELMOR_S_OK;
}
HRESULT resName(void* p, U32 size, TCHAR* buf, U32* needed) {
    // Unlike the number getters, the text getters check only the object. buf and needed go on as
    // they came, and the answer is whatever SetStringAndLength returns.
    auto* o = asObject<ResultObj>(p);
    if (!o) return ZELMOR_E_INVALIDARG;
    return SetStringAndLength(size, buf, needed, o->signature().name.c_str());
}
HRESULT resLocation(void* p, U32 size, TCHAR* buf, U32* needed) {
    auto* o = asObject<ResultObj>(p);
    if (!o) return ZELMOR_E_INVALIDARG;
    return SetStringAndLength(size, buf, needed, o->location.c_str());
}
HRESULT resLocationType(void* p, U32* out) {
    auto* o = asObject<ResultObj>(p);
    if (!o || !out) return ZELMOR_E_INVALIDARG;
    *out = o->signature().locationType;
    return ZELMOR_S_OK;
}
HRESULT resPrimary(void* p, U32* out) {
    auto* o = asObject<ResultObj>(p);
    if (!o || !out) return ZELMOR_E_INVALIDARG;
    *out = o->signature().primary ? 1 : 0;
    return ZELMOR_S_OK;
}
HRESULT resSecondary(void* p, U32* out) {
    auto* o = asObject<ResultObj>(p);
    if (!o || !out) return ZELMOR_E_INVALIDARG;
    *out = o->signature().secondary ? 1 : 0;
    return ZELMOR_S_OK;
}
HRESULT resIdentity(void* p, REFIID iid, void** out) {
    auto* o = asObject<ResultObj>(p);
    if (!o || !out) return ZELMOR_E_INVALIDARG;
    *out = nullptr;
    if (!IsEqualGUID(iid, &ZELMOR_IID_IDENTITY_EXT)) return ZELMOR_E_NOINTERFACE;
    const Signature& s = o->signature();
    // The identity's name falls back to the signature's name when the signature has no identity
    // text. lpFind differs: it passes over such signatures.
    IdentityObj* id = newIdentity(s.subtype, s.identity.empty() ? s.name : s.identity);
    if (!id) return ZELMOR_E_OUTOFMEMORY;
    *out = id;
    return ZELMOR_S_OK;
}
HRESULT resState(void* p, U32* out) {
    // The state belongs to this one result, not to its signature, and thRemove rewrites it, so the
    // answer can change between calls.
    auto* o = asObject<ResultObj>(p);
    if (!o || !out) return ZELMOR_E_INVALIDARG;
    *out = o->state;
    return ZELMOR_S_OK;
}
HRESULT resFlags(void* p, U32* out) {
    auto* o = asObject<ResultObj>(p);
    if (!o || !out) return ZELMOR_E_INVALIDARG;
    *out = o->signature().componentFlags;
    return ZELMOR_S_OK;
}
// The order must follow ITeskComponentVtbl. Several neighbours, such as resPrimary and
// resSecondary, share a signature, so a swap would compile and give wrong answers. The last slot
// repeats resLocation, so both slots return the same text.
const ITeskComponentVtbl kResultVtbl = {
    comQueryInterface<ResultObj>,
    comAddRef<ResultObj>,
    comRelease<ResultObj>,
    resIsDisinfectable,
    resType,
    resName,
    resLocation,
    resLocationType,
    resPrimary,
    resSecondary,
    resIdentity,
    resState,
    resFlags,
    resLocation,
};

// ---- identities
HRESULT idSubType(void* p, U32* out) {
    auto* o = asObject<IdentityObj>(p);
    if (!o || !out) return ZELMOR_E_INVALIDARG;
    *out = o->subtype;
    return ZELMOR_S_OK;
}
HRESULT idName(void* p, U32 size, TCHAR* buf, U32* needed) {
    auto* o = asObject<IdentityObj>(p);
    if (!o) return ZELMOR_E_INVALIDARG;
    return SetStringAndLength(size, buf, needed, o->name.c_str());
}
const IVeskIdentityExtVtbl kIdentityVtbl = {comQueryInterface<IdentityObj>, comAddRef<IdentityObj>,
                                            comRelease<IdentityObj>, idSubType, idName};

// ---- errors
HRESULT errLocation(void* p, U32 size, TCHAR* buf, U32* needed) {
    auto* o = asObject<ErrorObj>(p);
    if (!o) return ZELMOR_E_INVALIDARG;
    return SetStringAndLength(size, buf, needed, o->location.c_str());
}
HRESULT errCode(void* p, HRESULT* out) {
    auto* o = asObject<ErrorObj>(p);
    if (!o || !out) return ZELMOR_E_INVALIDARG;
    *out = o->code;
    return ZELMOR_S_OK;
}
const IVeskErrorVtbl kErrorVtbl = {comQueryInterface<ErrorObj>, comAddRef<ErrorObj>,
                                   comRelease<ErrorObj>, errLocation, errCode};

// ---- threats
HRESULT thType(void* p, S32* out) {
    auto* o = asObject<ThreatObj>(p);
    if (!o || !out) return ZELMOR_E_INVALIDARG;
    *out = o->type;
    return ZELMOR_S_OK;
}
HRESULT thRemovable(void* p, U32* out) {
    auto* o = asObject<ThreatObj>(p);
    if (!o || !out) return ZELMOR_E_INVALIDARG;
    *out = o->removable ? 1 : 0;
    return ZELMOR_S_OK;
}
HRESULT thName(void* p, U32 size, TCHAR* buf, U32* needed) {
    auto* o = asObject<ThreatObj>(p);
    if (!o) return ZELMOR_E_INVALIDARG;
    return SetStringAndLength(size, buf, needed, o->name.c_str());
}
HRESULT thRemove(void* p, U32* failed) {
    // A file that cannot be removed does not make the call fail: the answer is still ZELMOR_S_OK
    // and *failed becomes 1. The loop goes on after such a file, so the remaining components get
    // their turn and their own state.
    auto* o = asObject<ThreatObj>(p);
    if (!o || !failed) return ZELMOR_E_INVALIDARG;
    *failed = 0;
    // A threat marked as not removable reports failure at once, and its components keep the states
    // they had.
    if (!o->removable) {
        *failed = 1;
        return ZELMOR_S_OK;
    }
    for (ResultObj* c : o->components) {
        const Signature& s = c->signature();
        if (s.locationType != 1) {  // nothing on disk to act on: the data says how it ends
            c->state = s.componentState;
            continue;
        }
        if (c->inArchive) {  // a member cannot be taken out of its archive
            c->state = 1;
            continue;
        }
        // The device and inode noted in the result go along, so that a different file now under
        // the same name is left alone. A file that is already gone counts as removed and gets the
        // signature's final state.
        if (removeScannedFile(c->place, c->device, c->inode)) {
            c->state = s.componentState;
        } else {
            c->state = 1;
            *failed = 1;
        }
    }
    return ZELMOR_S_OK;
}
HRESULT thComponents(void* p, REFIID iid, void** out) {
    auto* o = asObject<ThreatObj>(p);
    if (!o || !out) return ZELMOR_E_INVALIDARG;
    *out = nullptr;
    // *out is already null here, so a caller asking for another interface gets no stale pointer.
    if (!IsEqualGUID(iid, &ZELMOR_IID_ENUM_VESKRESULTS2)) return ZELMOR_E_NOINTERFACE;
    IEnum* e = makeEnumerator(o->components.begin(), o->components.end());
    if (!e) return ZELMOR_E_OUTOFMEMORY;
    *out = e;
    return ZELMOR_S_OK;
}
const ITeskThreatVtbl kThreatVtbl = {comQueryInterface<ThreatObj>,
                                     comAddRef<ThreatObj>,
                                     comRelease<ThreatObj>,
                                     thType,
                                     thRemovable,
                                     thName,
                                     thRemove,
                                     thComponents};

// ---- configuration entries
HRESULT cfgName(void* p, U32 size, TCHAR* buf, U32* needed) {
    auto* o = asObject<ConfigEntryObj>(p);
    if (!o) return ZELMOR_E_INVALIDARG;
    return SetStringAndLength(size, buf, needed, o->name.c_str());
}
HRESULT cfgType(void* p, U32* out) {
    auto* o = asObject<ConfigEntryObj>(p);
    if (!o || !out) return ZELMOR_E_INVALIDARG;
    *out = o->type;
    return ZELMOR_S_OK;
}
const IEngineConfigVtbl kConfigVtbl = {comQueryInterface<ConfigEntryObj>, comAddRef<ConfigEntryObj>,
                                       comRelease<ConfigEntryObj>, cfgName, cfgType};

// ---- data files
HRESULT ideName(void* p, U32 size, TCHAR* buf, U32* needed) {
    auto* o = asObject<IdeDetailsObj>(p);
    if (!o) return ZELMOR_E_INVALIDARG;
    return SetStringAndLength(size, buf, needed, o->record.name.c_str());
}
HRESULT ideState(void* p, U32* out) {
    auto* o = asObject<IdeDetailsObj>(p);
    if (!o || !out) return ZELMOR_E_INVALIDARG;
    *out = o->record.state;
    return ZELMOR_S_OK;
}
HRESULT ideDate(void* p, SYSTEMTIME* out) {
    auto* o = asObject<IdeDetailsObj>(p);
    if (!o || !out) return ZELMOR_E_INVALIDARG;
    *out = o->record.date;
    return ZELMOR_S_OK;
}
HRESULT ideType(void* p, S32* out) {
    auto* o = asObject<IdeDetailsObj>(p);
    if (!o || !out) return ZELMOR_E_INVALIDARG;
    *out = o->record.type;
    return ZELMOR_S_OK;
}
const IIdeDetailsVtbl kIdeVtbl = {comQueryInterface<IdeDetailsObj>,
                                  comAddRef<IdeDetailsObj>,
                                  comRelease<IdeDetailsObj>,
                                  ideName,
                                  ideState,
                                  ideDate,
                                  ideType};

// ---- integrity entries
HRESULT intName(void* p, U32 size, TCHAR* buf, U32* needed) {
    auto* o = asObject<IntegrityObj>(p);
    if (!o) return ZELMOR_E_INVALIDARG;
    return SetStringAndLength(size, buf, needed, o->record.name.c_str());
}
HRESULT intDigest(void* p, U8 digest[20]) {
    auto* o = asObject<IntegrityObj>(p);
    // An array parameter is only a pointer in C++, so nothing enforces the 20 in the signature:
    // the caller must supply room for 20 bytes.
    if (!o || !digest) return ZELMOR_E_INVALIDARG;
    memcpy(digest, o->record.digest.data(), 20);
    return ZELMOR_S_OK;
}
HRESULT intState(void* p, U32* out) {
    auto* o = asObject<IntegrityObj>(p);
    if (!o || !out) return ZELMOR_E_INVALIDARG;
    *out = o->record.state;
    return ZELMOR_S_OK;
}
const IIntegrityEntryVtbl kIntegrityVtbl = {comQueryInterface<IntegrityObj>,
                                            comAddRef<IntegrityObj>,
                                            comRelease<IntegrityObj>,
                                            intName,
                                            intDigest,
                                            intState};

// ---- loaded protection
HRESULT lpFind(void* p, const TCHAR* name, REFIID iid, void** out) {
    // Walks the signatures in order and takes the first whose name matches exactly, case included,
    // and which has identity text. If two signatures are called "X" and only the second has an
    // identity, the second one answers. No match gives ZELMOR_S_FALSE with *out null, so callers
    // must tell that code from ZELMOR_S_OK before using the pointer.
    auto* o = asObject<LoadedProtectionObj>(p);
    if (!o || !name || !out) return ZELMOR_E_INVALIDARG;
    *out = nullptr;
    if (!IsEqualGUID(iid, &ZELMOR_IID_IDENTITY_EXT)) return ZELMOR_E_NOINTERFACE;
    for (const Signature& s : o->data->signatures) {
        if (s.name != name || s.identity.empty()) continue;
        IdentityObj* id = newIdentity(s.subtype, s.identity);
        if (!id) return ZELMOR_E_OUTOFMEMORY;
        *out = id;
        return ZELMOR_S_OK;
    }
    return ZELMOR_S_FALSE;
}
const ILoadedProtectionVtbl kLoadedVtbl = {comQueryInterface<LoadedProtectionObj>,
                                           comAddRef<LoadedProtectionObj>,
                                           comRelease<LoadedProtectionObj>, lpFind};

}  // namespace

// Gives back one reference for each entry, so whoever adds to components must hand over a
// reference with it. A result that a caller still holds outlives its threat.
ThreatObj::~ThreatObj() {
    for (ResultObj* c : components) releaseObject(c);
}

// The shared pointer keeps the virus data alive as long as the result, even after the engine has
// moved on to another set. location is the text shown to callers, while place, device and inode
// are what removal works with. Null means the object could not be made.
ResultObj* newResult(std::shared_ptr<const VirusData> data, size_t sig, std::string location,
                     FilePlace place, bool inArchive, dev_t device, ino_t inode) {
    ResultObj* o = makeObject<ResultObj>(&kResultVtbl);
    if (!o) return nullptr;
    o->data = std::move(data);
    o->sig = sig;
    o->location = std::move(location);
    o->place = std::move(place);
    o->inArchive = inArchive;
    o->device = device;
    o->inode = inode;
    return o;
}

IdentityObj* newIdentity(U32 subtype, std::string name) {
    IdentityObj* o = makeObject<IdentityObj>(&kIdentityVtbl);
    if (!o) return nullptr;
    o->subtype = subtype;
    o->name = std::move(name);
    return o;
}

ErrorObj* newError(std::string location, HRESULT code) {
    ErrorObj* o = makeObject<ErrorObj>(&kErrorVtbl);
    if (!o) return nullptr;
    o->location = std::move(location);
    o->code = code;
    return o;
}

// The threat starts without components; they are added afterwards, each with its reference.
ThreatObj* newThreat(std::string name, S32 type, bool removable) {
    ThreatObj* o = makeObject<ThreatObj>(&kThreatVtbl);
    if (!o) return nullptr;
    o->name = std::move(name);
    o->type = type;
    o->removable = removable;
    return o;
}

ConfigEntryObj* newConfigEntry(std::string name, U32 type) {
    ConfigEntryObj* o = makeObject<ConfigEntryObj>(&kConfigVtbl);
    if (!o) return nullptr;
    o->name = std::move(name);
    o->type = type;
    return o;
}

// The record is copied into the object, so later changes to the source record do not show through
// it.
IdeDetailsObj* newIdeDetails(const DataFileRecord& r) {
    IdeDetailsObj* o = makeObject<IdeDetailsObj>(&kIdeVtbl);
    if (o) o->record = r;
    return o;
}

IntegrityObj* newIntegrity(const IntegrityRecord& r) {
    IntegrityObj* o = makeObject<IntegrityObj>(&kIntegrityVtbl);
    if (o) o->record = r;
    return o;
}

// data must not be null, because lpFind goes through it without a check.
LoadedProtectionObj* newLoadedProtection(std::shared_ptr<const VirusData> data) {
    LoadedProtectionObj* o = makeObject<LoadedProtectionObj>(&kLoadedVtbl);
    if (o) o->data = std::move(data);
    return o;
}

// Runs when the last shared owner of the folder lets go; the engine's weak lastFolder does not
// keep the descriptor open. A negative fd means there is nothing to close.
HeldFolder::~HeldFolder() {
    if (fd >= 0) close(fd);
}

// Answers true when the name no longer exists afterwards, whether this call removed it or it was
// gone before. Without byPath, place.name is looked up relative to the descriptor from place.at();
// with byPath it is a path whose folder is opened here.
bool removeScannedFile(const FilePlace& place, dev_t device, ino_t inode) {
    if (!place.known() || place.name.empty()) return false;
    int at = place.at();
    std::string name = place.name;
    foundation::UniqueFd dfd;
    if (place.byPath) {
        const std::string& path = place.name;
        // "/a/b" splits into "/a" and "b", "/b" into "/" and "b", and a bare "b" into "." and "b".
        // "/a/" leaves an empty name and is refused below.
        size_t slash = path.rfind('/');
        std::string dir =
            slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
        name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (name.empty()) return false;
        // Holding the folder open makes the check and the unlink below act in the same directory,
        // even if its path is renamed in between.
        dfd.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // If the folder itself is missing, the file is gone too, which counts as success; other
        // errors, such as denied access, do not.
        if (!dfd) return errno == ENOENT;
        at = dfd.get();
    }
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW describes a link itself rather than its target, so the regular-file test
    // below turns links away.
    if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    // Only the very file that was scanned, and never what a link put in its place.
    if (!S_ISREG(st.st_mode) || st.st_dev != device || st.st_ino != inode) return false;
    // ENOENT here means that the name vanished after the check above. Only this name is removed;
    // other hard links to the same file stay.
    return unlinkat(at, name.c_str(), 0) == 0 || errno == ENOENT;
}

}  // namespace tesk
