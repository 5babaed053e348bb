// The objects the engine hands out: detections (which are also threat
// components), identities, per-object errors, accumulated threats, configuration
// entries, data-file entries, integrity entries and the loaded protection.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <iterator>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "tesk/ComBase.h"
#include "tesk/VirusData.h"
#include "tesk/tesk_interface.h"

namespace tesk {

// A folder the engine keeps open while a detection in it may still be acted on;
// shared by the detections made in it.
struct HeldFolder {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    HeldFolder() = default;
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    ~HeldFolder();
};

// Where the scanned file is found again for an action: a name in a held folder
// (the descriptor entry), a path (ScanFile), or nowhere (a descriptor scanned
// without its folder: read, never changed).
struct FilePlace {
    std::shared_ptr<const HeldFolder> folder;
    std::string name;     // in `folder`, one step
    bool byPath = false;  // `name` is a path, looked up from the working folder
    int at() const { return folder ? folder->fd : AT_FDCWD; }
    bool known() const { return byPath || folder; }
};

struct ResultObj {
    ComHeader hdr;
    static const GUID* const kTags[];
    static constexpr int kTagCount = 2;

    std::shared_ptr<const VirusData> data;
    size_t sig = 0;          // index into data->signatures
    std::string location;    // what the host was told: path or "<path>/<member>"
    FilePlace place;         // the scanned file on disk
    bool inArchive = false;  // the detection is inside an archive member
    dev_t device = 0;        // of the scanned file, to act on that file only
    ino_t inode = 0;
    U32 state = 1;  // clean-up state; 1 until removed
    const Signature& signature() const { return data->signatures[sig]; }
};
ResultObj* newResult(std::shared_ptr<const VirusData> data, size_t sig, std::string location,
                     FilePlace place, bool inArchive, dev_t device, ino_t inode);

struct IdentityObj {
    ComHeader hdr;
    static const GUID* const kTags[];
    static constexpr int kTagCount = 1;
    U32 subtype = 0xFFFFFFFFu;
    std::string name;
};
IdentityObj* newIdentity(U32 subtype, std::string name);

struct ErrorObj {
    ComHeader hdr;
    static const GUID* const kTags[];
    static constexpr int kTagCount = 1;
    std::string location;
    HRESULT code = 0;
};
ErrorObj* newError(std::string location, HRESULT code);

struct ThreatObj {
    ComHeader hdr;
    static const GUID* const kTags[];
    static constexpr int kTagCount = 1;
    std::string name;
    S32 type = 1;
    bool removable = false;
    std::vector<ResultObj*> components;  // one reference each
    ~ThreatObj();
};
ThreatObj* newThreat(std::string name, S32 type, bool removable);

struct ConfigEntryObj {
    ComHeader hdr;
    static const GUID* const kTags[];
    static constexpr int kTagCount = 1;
    std::string name;
    U32 type = 0;
};
ConfigEntryObj* newConfigEntry(std::string name, U32 type);

struct IdeDetailsObj {
    ComHeader hdr;
    static const GUID* const kTags[];
    static constexpr int kTagCount = 1;
    DataFileRecord record;
};
IdeDetailsObj* newIdeDetails(const DataFileRecord& r);

struct IntegrityObj {
    ComHeader hdr;
    static const GUID* const kTags[];
    static constexpr int kTagCount = 1;
    IntegrityRecord record;
};
IntegrityObj* newIntegrity(const IntegrityRecord& r);

struct LoadedProtectionObj {
    ComHeader hdr;
    static const GUID* const kTags[];
    static constexpr int kTagCount = 1;
    std::shared_ptr<const VirusData> data;
};
LoadedProtectionObj* newLoadedProtection(std::shared_ptr<const VirusData> data);

// Removes the regular file at `place`, provided it is still the file with `device`
// and `inode`; never follows a link in the last step. A file already gone counts
// as removed.
bool removeScannedFile(const FilePlace& place, dev_t device, ino_t inode);

// Builds an enumerator over new objects (the vector's references move into it).
template <class T>
IEnum* enumerate(std::vector<T*>& objects) {
    IEnum* e = makeEnumerator(objects.begin(), objects.end());
    for (T* o : objects) releaseObject(o);
    objects.clear();
    return e;
}

// An enumerator over one new object, made by `make`, for each element of `source`;
// null when an object or the enumerator cannot be made, with none left behind.
template <class Range, class Make>
IEnum* enumerateNew(const Range& source, Make make) {
    using T = std::remove_pointer_t<decltype(make(*std::begin(source)))>;
    std::vector<T*> objects;
    for (const auto& element : source) {
        T* o = make(element);
        if (!o) {
            for (T* made : objects) releaseObject(made);
            return nullptr;
        }
        objects.push_back(o);
    }
    return enumerate(objects);
}

}  // namespace tesk
