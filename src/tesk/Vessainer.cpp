// The container objects: the container itself and its "extlist" and "archinfo"
// records, read through the host's file-access record.
#include <cstring>
#include <string>
#include <vector>

#include "platform/Strings.h"
#include "tesk/ComBase.h"
#include "tesk/Container.h"
#include "tesk/tesk_interface.h"

namespace tesk {

namespace {

// Ceiling on the lines taken from one record, for both kinds of list: 4096 entries fit, and one
// more refuses the whole record as corrupt.
constexpr size_t kMaxListEntries = 4096;
// Longest extension line or single word accepted, in bytes: 255 passes, 256 is refused.
constexpr size_t kMaxEntryText = 255;

// The host reads the method table through the start of the object it is given, so hdr has to stay
// the first member; the same holds for the other object types below. kTagCount is kept by hand and
// must match the length of kTags.
struct VessainerObj {
    ComHeader hdr;
    static const GUID* const kTags[];
    static constexpr int kTagCount = 1;
    Container container;
};
const GUID* const VessainerObj::kTags[] = {&ZELMOR_IID_IVESSAINER};

struct ExtListObj {
    ComHeader hdr;
    static const GUID* const kTags[];
    static constexpr int kTagCount = 1;
    std::vector<std::string> entries;
};
const GUID* const ExtListObj::kTags[] = {&ZELMOR_IID_IVESSEXTLIST};

// One line of an archive record split into words: the first goes to option, the second to word,
// the rest to extensions. CreateVessainArchList fills these objects and the host reaches them
// through alGet.
struct ArchInfoObj {
    ComHeader hdr;
    static const GUID* const kTags[];
    static constexpr int kTagCount = 1;
    std::string option, word;
    std::vector<std::string> extensions;
};
const GUID* const ArchInfoObj::kTags[] = {&ZELMOR_IID_IVESSARCHINFO};

struct ArchListObj {
    ComHeader hdr;
    static const GUID* const kTags[];
    static constexpr int kTagCount = 1;
    std::vector<ArchInfoObj*> entries;  // one reference each
    // Gives back the list's own references. An entry the host fetched through alGet carries a
    // further reference and so outlives the list until the host releases it.
    ~ArchListObj() {
        for (ArchInfoObj* a : entries) releaseObject(a);
    }
};
const GUID* const ArchListObj::kTags[] = {&ZELMOR_IID_IVESSARCHLIST};

HRESULT vesCount(void* p, U32* count) {
    auto* o = asObject<VessainerObj>(p);
    if (!o || !count) return ZELMOR_E_INVALIDARG;
    *count = static_cast<U32>(o->container.records.size());
    return ZELMOR_S_OK;
}
// The initialisers are positional and have to follow the slot order of IVessainerVtbl. AddRef and
// Release have the same signature, so swapping them would still compile.
const IVessainerVtbl kVessainerVtbl = {comQueryInterface<VessainerObj>, comAddRef<VessainerObj>,
                                       comRelease<VessainerObj>, vesCount};

// Any argument other than ZELMOR_VESS_COUNT_ARGUMENT is refused, and count is then left untouched.
HRESULT extCount(void* p, U32 argument, U32* count) {
    auto* o = asObject<ExtListObj>(p);
    if (!o || !count || argument != ZELMOR_VESS_COUNT_ARGUMENT) return ZELMOR_E_INVALIDARG;
    *count = static_cast<U32>(o->entries.size());
    return ZELMOR_S_OK;
}
// Indexes start at 0: with three entries, 2 is the last one accepted and 3 is refused before the
// vector is touched.
HRESULT extGet(void* p, U32 index, U32 size, TCHAR* buf, U32* needed) {
    auto* o = asObject<ExtListObj>(p);
    if (!o || index >= o->entries.size()) return ZELMOR_E_INVALIDARG;
    return SetStringAndLength(size, buf, needed, o->entries[index].c_str());
}
const IVessExtListVtbl kExtListVtbl = {comQueryInterface<ExtListObj>, comAddRef<ExtListObj>,
                                       comRelease<ExtListObj>, extCount, extGet};

HRESULT aiOption(void* p, U32 size, TCHAR* buf, U32* needed) {
    auto* o = asObject<ArchInfoObj>(p);
    if (!o) return ZELMOR_E_INVALIDARG;
    return SetStringAndLength(size, buf, needed, o->option.c_str());
}
HRESULT aiWord(void* p, U32 size, TCHAR* buf, U32* needed) {
    auto* o = asObject<ArchInfoObj>(p);
    if (!o) return ZELMOR_E_INVALIDARG;
    return SetStringAndLength(size, buf, needed, o->word.c_str());
}
// Counts only the words after the first two: for a line "a b c d" the answer is 2, and aiExt gives
// "c" at index 0.
HRESULT aiCount(void* p, U32* count) {
    auto* o = asObject<ArchInfoObj>(p);
    if (!o || !count) return ZELMOR_E_INVALIDARG;
    *count = static_cast<U32>(o->extensions.size());
    return ZELMOR_S_OK;
}
HRESULT aiExt(void* p, U32 index, U32 size, TCHAR* buf, U32* needed) {
    auto* o = asObject<ArchInfoObj>(p);
    if (!o || index >= o->extensions.size()) return ZELMOR_E_INVALIDARG;
    return SetStringAndLength(size, buf, needed, o->extensions[index].c_str());
}
const IVessArchInfoVtbl kArchInfoVtbl = {comQueryInterface<ArchInfoObj>,
                                         comAddRef<ArchInfoObj>,
                                         comRelease<ArchInfoObj>,
                                         aiOption,
                                         aiWord,
                                         aiCount,
                                         aiExt};

HRESULT alCount(void* p, U32* count) {
    auto* o = asObject<ArchListObj>(p);
    if (!o || !count) return ZELMOR_E_INVALIDARG;
    *count = static_cast<U32>(o->entries.size());
    return ZELMOR_S_OK;
}
// Goes through the entry's own QueryInterface, so the interface id is checked there and the caller
// receives a reference of its own to release.
HRESULT alGet(void* p, U32 index, REFIID iid, void** out) {
    auto* o = asObject<ArchListObj>(p);
    if (!o || !out || index >= o->entries.size()) return ZELMOR_E_INVALIDARG;
    return comQueryInterface<ArchInfoObj>(o->entries[index], iid, out);
}
const IVessArchListVtbl kArchListVtbl = {comQueryInterface<ArchListObj>, comAddRef<ArchListObj>,
                                         comRelease<ArchListObj>, alCount, alGet};

// Splits at runs of blanks and tabs. For " a  bc" the first pass finds b=1 and e=2 and takes "a",
// the second takes "bc" and empties the line. The views point into the caller's text, so they must
// be copied before that text goes away.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> w;
    while (!line.empty()) {
        size_t b = line.find_first_not_of(" \t");
        if (b == std::string_view::npos) break;
        size_t e = line.find_first_of(" \t", b);
        w.push_back(line.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
        line = e == std::string_view::npos ? std::string_view{} : line.substr(e);
    }
    return w;
}

}  // namespace

}  // namespace tesk

using namespace tesk;

// Tries the candidate file names in order and builds the object from the first that can be read.
// The result pointer is cleared before the interface check, so failures from there on leave the
// host with null.
extern "C" HRESULT CreateVessainer(void** out, REFIID iid, const char* directory,
                                   const char* baseName, const VessainerParams* params,
                                   const FileCallbacks* callbacks) {
    if (!out || !baseName || !*baseName || !callbacks) return ZELMOR_E_INVALIDARG;
    *out = nullptr;
    if (!IsEqualGUID(iid, &ZELMOR_IID_IVESSAINER)) return ZELMOR_E_NOINTERFACE;
    // The container is the base name with one of the caller's extensions, or with
    // ".dat" when the caller gives none.
    std::vector<std::string> exts;
    if (params && params->magic == ZELMOR_VESSAINER_PARAMS_MAGIC) {
        for (const char* x : {params->extension1, params->extension2}) {
            // A field need not be terminated: strnlen stops at 16, and a length of 16 means no
            // terminator was found, so the field is skipped like an empty one. The longest usable
            // extension is 15 characters.
            size_t n = strnlen(x, sizeof params->extension1);
            if (n > 0 && n < sizeof params->extension1) exts.emplace_back(x, n);
        }
    }
    if (exts.empty()) exts.emplace_back(".dat");
    std::string base = std::string(directory ? directory : "") + baseName;
    for (const std::string& x : exts) {
        std::string bytes;
        // An unreadable candidate only moves on to the next extension. Once a file has been read
        // its content decides: a parse failure ends the call as corrupt without trying the others.
        if (!readThroughCallbacks(*callbacks, base + x, kMaxContainerBytes, bytes)) continue;
        VessainerObj* o = makeObject<VessainerObj>(&kVessainerVtbl);
        if (!o) return ZELMOR_E_OUTOFMEMORY;
        if (!parseContainer(bytes, o->container)) {
            releaseObject(o);
            return ZELMOR_TESK_E_CORRUPT;
        }
        *out = o;
        return ZELMOR_S_OK;
    }
    return ZELMOR_TESK_E_COULD_NOT_OPEN;
}

// Copies the record's lines into the new list, so the list does not depend on the container
// staying alive. The host's pointer is set only when the whole record has been taken over.
extern "C" HRESULT CreateVessainExtList(void** out, REFIID iid, void* container,
                                        const char* record) {
    if (!out || !record) return ZELMOR_E_INVALIDARG;
    *out = nullptr;
    auto* c = asObject<VessainerObj>(container);
    if (!c) return ZELMOR_E_INVALIDARG;
    if (!IsEqualGUID(iid, &ZELMOR_IID_IVESSEXTLIST)) return ZELMOR_E_NOINTERFACE;
    const std::string* text = c->container.record(record);
    if (!text) return ZELMOR_TESK_E_FORMAT_NOT_SUPPORTED;
    ExtListObj* o = makeObject<ExtListObj>(&kExtListVtbl);
    if (!o) return ZELMOR_E_OUTOFMEMORY;
    for (std::string_view l : recordLines(*text)) {
        // Checked before the line is added, so the ceilings hold at all times. One bad line
        // refuses the record; a shortened list is not handed out.
        if (l.size() > kMaxEntryText || o->entries.size() >= kMaxListEntries) {
            releaseObject(o);
            return ZELMOR_TESK_E_CORRUPT;
        }
        o->entries.emplace_back(l);
    }
    *out = o;
    return ZELMOR_S_OK;
}

// Builds one ArchInfoObj per record line, in record order, under the same all-or-nothing rule as
// the extension list.
extern "C" HRESULT CreateVessainArchList(void** out, REFIID iid, void* container,
                                         const char* record) {
    if (!out || !record) return ZELMOR_E_INVALIDARG;
    *out = nullptr;
    auto* c = asObject<VessainerObj>(container);
    if (!c) return ZELMOR_E_INVALIDARG;
    if (!IsEqualGUID(iid, &ZELMOR_IID_IVESSARCHLIST)) return ZELMOR_E_NOINTERFACE;
    const std::string* text = c->container.record(record);
    if (!text) return ZELMOR_TESK_E_FORMAT_NOT_SUPPORTED;
    ArchListObj* o = makeObject<ArchListObj>(&kArchListVtbl);
    if (!o) return ZELMOR_E_OUTOFMEMORY;
    for (std::string_view l : recordLines(*text)) {
        std::vector<std::string_view> w = words(l);
        // Option and word are both required, which also makes w[0] and w[1] valid below;
        // extensions may be absent.
        bool bad = w.size() < 2 || o->entries.size() >= kMaxListEntries;
        for (std::string_view x : w) bad = bad || x.size() > kMaxEntryText;
        ArchInfoObj* a = bad ? nullptr : makeObject<ArchInfoObj>(&kArchInfoVtbl);
        // Null stands for either a bad line or a failed allocation, and bad tells which code to
        // answer. Releasing the list also releases the entries already stored in it.
        if (!a) {
            releaseObject(o);
            return bad ? ZELMOR_TESK_E_CORRUPT : ZELMOR_E_OUTOFMEMORY;
        }
        a->option = std::string(w[0]);
        a->word = std::string(w[1]);
        for (size_t i = 2; i < w.size(); ++i) a->extensions.emplace_back(w[i]);
        // The reference made with the object passes to the list here, and ~ArchListObj gives it
        // back.
        o->entries.push_back(a);
    }
    *out = o;
    return ZELMOR_S_OK;
}
