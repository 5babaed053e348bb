/*
 * Implements the engine's method table and a small descriptor-scan object that works on the same
 * engine. Each method in kEngineVtbl first checks the raw pointer by its tag, then uses the
 * configuration, virus data, threat list and notifier kept in the EngineObj. ensureData() loads
 * the data on first use and again when its directory or checking options change. Scans need a
 * successful engInitialiseForClient() first; both scan entries meet in scanWith(), and EngineSink
 * brings held folders and detections back into the engine.
 */
#include "tesk/Engine.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "foundation/core/BuildVersion.h"
#include "foundation/core/Paths.h"
#include "platform/Strings.h"
#include "tesk/Disinfect.h"

namespace tesk {

// asObject() compares an object's tag with the first entry, so a further identifier has to go
// after it.
const GUID* const EngineObj::kTags[] = {&ZELMOR_IID_TESK4};
const GUID* const DescriptorScanObj::kTags[] = {&ZELMOR_IID_TESK_DESCRIPTOR_SCAN};

namespace {

// The engine's own version is the build's: major.minor in the version, the patch
// level in the extended version (low half all ones: no fourth number).
constexpr U32 kVersion = U32{ZELMOR_BUILD_VERSION_MAJOR} << 16 | U32{ZELMOR_BUILD_VERSION_MINOR};
constexpr U32 kExtendedVersion = U32{ZELMOR_BUILD_VERSION_PATCH} << 16 | 0xFFFFu;

// Null for a null pointer or another kind of object, which the methods below answer with
// ZELMOR_E_INVALIDARG.
EngineObj* self(void* p) {
    return asObject<EngineObj>(p);
}

DescriptorScanObj* newDescriptorScan(EngineObj* e);

// Two identifiers are answered with separate objects, each request making a new one with its own
// count. The rest goes to comQueryInterface(), which adds a reference to the engine itself.
HRESULT engQueryInterface(void* p, REFIID iid, void** out) {
    EngineObj* e = self(p);
    if (!e || !iid || !out) return ZELMOR_E_INVALIDARG;
    if (IsEqualGUID(iid, &ZELMOR_IID_TESK_DESCRIPTOR_SCAN)) {
        *out = newDescriptorScan(e);
        return *out ? ZELMOR_S_OK : ZELMOR_E_OUTOFMEMORY;
    }
    if (IsEqualGUID(iid, &ZELMOR_IID_LOADED_PROTECTION)) {
        *out = nullptr;
        // This request can trigger the data load; unusable data is reported as a missing
        // interface.
        if (e->ensureData() < 0) return ZELMOR_E_NOINTERFACE;
        LoadedProtectionObj* lp = newLoadedProtection(e->data);
        if (!lp) return ZELMOR_E_OUTOFMEMORY;
        *out = lp;
        return ZELMOR_S_OK;
    }
    return comQueryInterface<EngineObj>(p, iid, out);
}

HRESULT engInitialiseForClient(void* p, const TCHAR* client) {
    EngineObj* e = self(p);
    if (!e || !client) return ZELMOR_E_INVALIDARG;
    // Only the start-up answers are read here; the data waits for its first use,
    // after the host has said where it is and how to check it.
    EngineControl c = readEngineControl(e->defaultDirectory);
    // A negative answer leaves the initialised flag as it was; any other is passed on to the host
    // unchanged.
    if (c.initialise < 0) return c.initialise;
    e->initialised = true;
    return c.initialise;
}

HRESULT engAttachNotify(void* p, REFIID iid, void* notify, void* context) {
    EngineObj* e = self(p);
    if (!e || !notify || !IsEqualGUID(iid, &ZELMOR_IID_VESKNOTIFY3)) return ZELMOR_E_INVALIDARG;
    auto* n = static_cast<IVeskNotify3*>(notify);
    // Taken before the old reference is given up: when the same notifier is attached again, its
    // count could otherwise reach zero in between.
    HRESULT r = n->lpVtbl->AddRef(n);
    if (r < 0) return r;
    if (e->notify) e->notify->lpVtbl->Release(e->notify);
    e->notify = n;
    e->notifyContext = context;
    return ZELMOR_S_OK;
}

// The output pointers are optional. The two version numbers are written before the enumerator
// identifier is checked, so they are set even when the answer is ZELMOR_E_NOINTERFACE.
HRESULT engGetVersionInfo(void* p, U32* version, TCHAR* text, U32 textSize, SYSTEMTIME* date,
                          U32* detections, U32* extended, REFIID enumIid, void** enumOut) {
    EngineObj* e = self(p);
    if (!e) return ZELMOR_E_INVALIDARG;
    if (version) *version = kVersion;
    if (extended) *extended = kExtendedVersion;
    if (enumOut) *enumOut = nullptr;
    if (enumOut && !IsEqualGUID(enumIid, &ZELMOR_IID_ENUM_IDEDETAILS)) return ZELMOR_E_NOINTERFACE;
    const bool usable = e->ensureData() >= 0;
    // A failed load still leaves a data object, with the failure in its status. The reference is
    // taken after ensureData(), which may replace that object.
    const VirusData& v = *e->data;
    // The data files are listed also when the data is unusable: those not loaded
    // tell the host which file to name in its error.
    if (enumOut) {
        IEnum* en = enumerateNew(v.files, newIdeDetails);
        if (!en) return ZELMOR_E_OUTOFMEMORY;
        *enumOut = en;
    }
    if (!usable) {
        if (text && textSize) text[0] = 0;
        if (date) *date = SYSTEMTIME{};
        if (detections) *detections = 0;
        return ZELMOR_TESK_S_PARTIAL_INFO;
    }
    if (text && textSize) {
        const std::string* rec = v.container.record("version");
        // The first usable line of the record; a missing record, or one of blank lines and
        // comments, gives an empty text.
        std::string t =
            rec ? std::string(recordLines(*rec).empty() ? "" : recordLines(*rec)[0]) : "";
        stringToFixedBuffer(text, t.c_str(), textSize);
    }
    if (date) *date = v.container.date;
    if (detections) *detections = static_cast<U32>(v.signatures.size());
    return ZELMOR_S_OK;
}

// Configuration and loaded data are kept, so a later engInitialiseForClient() can go on with them.
// Until then scans answer ZELMOR_E_UNEXPECTED.
HRESULT engShutdown(void* p) {
    EngineObj* e = self(p);
    if (!e) return ZELMOR_E_INVALIDARG;
    e->clearThreats();
    if (e->notify) e->notify->lpVtbl->Release(e->notify);
    // Cleared so that the destructor or a later attach does not release it a second time.
    e->notify = nullptr;
    e->initialised = false;
    return ZELMOR_S_OK;
}

// Starts nothing: it tells whether engInitialiseForClient() has succeeded since the last shutdown.
HRESULT engFinishInitialisation(void* p) {
    EngineObj* e = self(p);
    if (!e) return ZELMOR_E_INVALIDARG;
    return e->initialised ? ZELMOR_S_OK : ZELMOR_E_UNEXPECTED;
}

HRESULT engGetConfigEnumerator(void* p, REFIID iid, void** out) {
    EngineObj* e = self(p);
    if (!e || !out) return ZELMOR_E_INVALIDARG;
    *out = nullptr;
    if (!IsEqualGUID(iid, &ZELMOR_IID_ENUM_ENGINECONFIG)) return ZELMOR_E_NOINTERFACE;
    // One entry per table row, with name and type but no value; group names are not listed.
    IEnum* en = enumerateNew(configTable(),
                             [](const ConfigDef& d) { return newConfigEntry(d.name, d.type); });
    if (!en) return ZELMOR_E_OUTOFMEMORY;
    *out = en;
    return ZELMOR_S_OK;
}

// Works before initialisation too, so a host can set IdeDir ahead of the first load. Nothing is
// reloaded here: ensureData() and scanSettings() notice the change at their next call.
HRESULT engSetConfigValue(void* p, const TCHAR* name, U32 type, const TCHAR* value) {
    EngineObj* e = self(p);
    if (!e) return ZELMOR_E_INVALIDARG;
    return e->config.set(name, type, value);
}

HRESULT engGetConfigValue(void* p, const TCHAR* name, U32 type, U32 size, TCHAR* buffer,
                          U32* needed) {
    EngineObj* e = self(p);
    if (!e) return ZELMOR_E_INVALIDARG;
    return e->config.get(name, type, size, buffer, needed);
}

// One scan by `run(job)`, its detections handed out as the enumerator asked for.
template <class Run>
HRESULT scanWith(EngineObj* e, REFIID enumIid, void** out, Run run) {
    // Emptied first, so the caller finds null after every early return.
    if (out) *out = nullptr;
    bool form2 = IsEqualGUID(enumIid, &ZELMOR_IID_ENUM_VESKRESULTS2);
    if (out && !form2 && !IsEqualGUID(enumIid, &ZELMOR_IID_ENUM_VESKRESULTS))
        return ZELMOR_E_NOINTERFACE;
    if (!e->initialised) return ZELMOR_E_UNEXPECTED;
    HRESULT d = e->ensureData();
    if (d < 0) return d;
    ScanJob job(e->data, e->scanSettings(), e->notify, e->notifyContext, form2, e->sink);
    HRESULT r = run(job);
    // Results are handed out whatever run() answered, so a failing code can come with an
    // enumerator that the caller must release.
    if (out) {
        IEnum* en = enumerate(job.results());
        if (!en) return ZELMOR_E_OUTOFMEMORY;
        *out = en;
    }
    return r;
}

HRESULT engScanFile(void* p, const TCHAR* path, REFIID enumIid, void** out) {
    EngineObj* e = self(p);
    if (!e || !path) return ZELMOR_E_INVALIDARG;
    return scanWith(e, enumIid, out, [&](ScanJob& job) { return job.run(path); });
}

HRESULT engDisinfect(void* p, REFIID iid, void* result) {
    EngineObj* e = self(p);
    if (!e || !result) return ZELMOR_E_INVALIDARG;
    if (!IsEqualGUID(iid, &ZELMOR_IID_VESKRESULTS) && !IsEqualGUID(iid, &ZELMOR_IID_VESKRESULTS2))
        return ZELMOR_E_INVALIDARG;
    // iid is just the caller's word; the tag check has to pass before the fields of a ResultObj
    // are read.
    ResultObj* r = asObject<ResultObj>(result);
    if (!r) return ZELMOR_E_INVALIDARG;
    const Signature& s = r->signature();
    // Members cannot be rewritten inside their archive.
    if (!s.disinfectable || r->inArchive) return ZELMOR_TESK_E_FORMAT_NOT_SUPPORTED;
    // The recorded device and inode go along, so the rewrite is refused when the name now leads to
    // another file.
    return disinfectFile(r->place, r->device, r->inode, s.pattern);
}

HRESULT engCheckVirusData(void* p) {
    EngineObj* e = self(p);
    if (!e) return ZELMOR_E_INVALIDARG;
    return e->ensureData();
}

HRESULT engGetThreatEnumerator(void* p, REFIID iid, void** out) {
    EngineObj* e = self(p);
    if (!e || !out) return ZELMOR_E_INVALIDARG;
    *out = nullptr;
    if (!IsEqualGUID(iid, &ZELMOR_IID_ENUM_TESKTHREAT)) return ZELMOR_E_NOINTERFACE;
    // The enumerator holds its own references, so it stays usable after engClearThreats().
    IEnum* en = makeEnumerator(e->threats.begin(), e->threats.end());
    if (!en) return ZELMOR_E_OUTOFMEMORY;
    *out = en;
    return ZELMOR_S_OK;
}

HRESULT engClearThreats(void* p) {
    EngineObj* e = self(p);
    if (!e) return ZELMOR_E_INVALIDARG;
    e->clearThreats();
    return ZELMOR_S_OK;
}

// The report is handed out for unusable data as well, so *out can be set beside a negative answer
// and has to be released then too. A manifest failure is returned ahead of the general data
// status.
HRESULT engGetIntegrityReport(void* p, REFIID iid, void** out) {
    EngineObj* e = self(p);
    if (!e || !out) return ZELMOR_E_INVALIDARG;
    *out = nullptr;
    if (!IsEqualGUID(iid, &ZELMOR_IID_ENUM_FULL_VDB_INTEGRITY_REPORT)) return ZELMOR_E_NOINTERFACE;
    HRESULT d = e->ensureData();
    IEnum* en = enumerateNew(e->data->integrity, newIntegrity);
    if (!en) return ZELMOR_E_OUTOFMEMORY;
    *out = en;
    if (e->data->manifestStatus < 0) return e->data->manifestStatus;
    return d < 0 ? d : ZELMOR_S_OK;
}

HRESULT engGetManifestVersion(void* p, TCHAR* buffer, U32 size) {
    EngineObj* e = self(p);
    if (!e || !buffer || size < 40) return ZELMOR_E_INVALIDARG;
    // Leaves a readable empty string on the failure paths below.
    buffer[0] = 0;
    HRESULT d = e->ensureData();
    if (!e->data->haveManifest) return d < 0 ? d : ZELMOR_TESK_E_PART_MISSING;
    stringToFixedBuffer(buffer, e->data->manifest.version.c_str(), size);
    return ZELMOR_S_OK;
}

// Filled by position, so the order has to be that of ITESK4Vtbl: a host's call picks its slot by
// place.
const ITESK4Vtbl kEngineVtbl = {
    engQueryInterface,
    comAddRef<EngineObj>,
    comRelease<EngineObj>,
    engInitialiseForClient,
    engAttachNotify,
    engGetVersionInfo,
    engShutdown,
    engFinishInitialisation,
    engGetConfigEnumerator,
    engSetConfigValue,
    engGetConfigValue,
    engScanFile,
    engDisinfect,
    engCheckVirusData,
    engGetThreatEnumerator,
    engClearThreats,
    engGetIntegrityReport,
    engGetManifestVersion,
};

// Uses the engine's data, settings, notifier and threat list, so the engine must be initialised as
// for engScanFile(). folder and name are handed on as given.
HRESULT dsScanDescriptor(void* p, int fd, int folder, const TCHAR* name, const TCHAR* location,
                         REFIID enumIid, void** out) {
    auto* o = asObject<DescriptorScanObj>(p);
    if (!o || fd < 0 || !location) return ZELMOR_E_INVALIDARG;
    return scanWith(o->engine, enumIid, out,
                    [&](ScanJob& job) { return job.runDescriptor(fd, folder, name, location); });
}

const ITeskDescriptorScanVtbl kDescriptorScanVtbl = {
    comQueryInterface<DescriptorScanObj>,
    comAddRef<DescriptorScanObj>,
    comRelease<DescriptorScanObj>,
    dsScanDescriptor,
};

// The engine reference is taken first and given back if the object cannot be made. Afterwards the
// object owns it until its destructor runs, so the engine outlives its scan objects.
DescriptorScanObj* newDescriptorScan(EngineObj* e) {
    if (comAddRef<EngineObj>(e) < 0) return nullptr;
    DescriptorScanObj* o = makeObject<DescriptorScanObj>(&kDescriptorScanVtbl);
    if (!o) {
        releaseObject(e);
        return nullptr;
    }
    o->engine = e;
    return o;
}

}  // namespace

DescriptorScanObj::~DescriptorScanObj() {
    releaseObject(engine);
}

// Detections in the same folder share one duplicated descriptor while it is still held. Device and
// inode are compared, since an equal descriptor number could mean another folder.
std::shared_ptr<const HeldFolder> EngineSink::holdFolder(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return nullptr;
    if (auto h = engine->lastFolder.lock(); h && h->device == st.st_dev && h->inode == st.st_ino)
        return h;
    auto h = std::make_shared<HeldFolder>();
    // The copy stays open when the caller closes fd. It is numbered 3 or higher, clear of the
    // standard streams, and is closed on exec.
    h->fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (h->fd < 0) return nullptr;
    h->device = st.st_dev;
    h->inode = st.st_ino;
    engine->lastFolder = h;
    return h;
}

// Groups results by signature name: three detections of one name give one threat with three
// components, its type and removable flag taken from the first. If the threat cannot be made, the
// result is left out without an error.
void EngineSink::accumulate(ResultObj* result) {
    const Signature& s = result->signature();
    ThreatObj* t = nullptr;
    for (ThreatObj* x : engine->threats)
        if (x->name == s.name) t = x;
    if (!t) {
        t = newThreat(s.name, s.type, s.removable);
        if (!t) return;
        engine->threats.push_back(t);
    }
    if (comAddRef<ResultObj>(result) > 0) t->components.push_back(result);
}

EngineObj::~EngineObj() {
    clearThreats();
    if (notify) notify->lpVtbl->Release(notify);
}

// Gives up the engine's own references; a threat that an enumerator still holds lives on.
void EngineObj::clearThreats() {
    for (ThreatObj* t : threats) releaseObject(t);
    threats.clear();
}

std::string EngineObj::dataDirectory() const {
    const std::string& d = config.text("IdeDir");
    return d.empty() ? defaultDirectory : d;
}

// Rebuilt when the generation differs, so ten writes between two scans cost one rebuild. A later
// call may overwrite what the reference shows.
const ScanSettings& EngineObj::scanSettings() {
    if (settingsGeneration != config.generation()) {
        settings = ScanSettings::from(config);
        settingsGeneration = config.generation();
    }
    return settings;
}

// Other options do not cause a reload. A failed load is kept as well: its status comes back until
// the directory or one of the two options changes.
HRESULT EngineObj::ensureData() {
    std::string dir = dataDirectory();
    bool partial = config.on("AllowPartialVirusData");
    bool integrity = config.on("VirusDataIntegrityChecking");
    if (!data || dir != loadedDirectory || partial != loadedPartial ||
        integrity != loadedIntegrity) {
        data = loadVirusData(dir, partial, integrity);
        loadedDirectory = dir;
        loadedPartial = partial;
        loadedIntegrity = integrity;
    }
    return data->status;
}

EngineObj* newEngine() {
    EngineObj* e = makeObject<EngineObj>(&kEngineVtbl);
    if (!e) return nullptr;
    // The sink reaches lastFolder and threats through this pointer, so it must be set before the
    // first scan.
    e->sink.engine = e;
    // Used by dataDirectory() while IdeDir is empty; engInitialiseForClient() reads its answers
    // here whatever IdeDir says.
    e->defaultDirectory = foundation::paths::get(foundation::paths::Location::VirusData);
    return e;
}

}  // namespace tesk
