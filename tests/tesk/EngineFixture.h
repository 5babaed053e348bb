// Helpers for engine tests: data directories written byte by byte in the
// documented formats, the engine loaded from its library through the class
// factory, and a notify object that records every callback.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/TempDir.h"
#include "platform/crypto/Sha1.h"
#include "tesk/tesk_interface.h"

namespace tesk_test {

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

inline std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

inline std::string hex(const std::string& bytes) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (unsigned char c : bytes) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

inline std::string sha1Hex(const std::string& bytes) {
    SHA1Context c;
    SHA1Init(&c);
    SHA1Update(&c, bytes.data(), static_cast<uint32_t>(bytes.size()));
    unsigned char out[20];
    SHA1Final(&c, out);
    return hex(std::string(reinterpret_cast<char*>(out), 20));
}

// "zmext.dat": magic, format 1, version and suffix fields, date, records.
inline std::string containerBytes(const std::string& version, const std::string& suffix,
                                  uint16_t year,
                                  const std::vector<std::pair<std::string, std::string>>& records) {
    auto put32 = [](std::string& s, uint32_t v) {
        for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    };
    std::string s = "ZMEXTDAT";
    put32(s, 1);
    std::string v = version, x = suffix;
    v.resize(64, '\0');
    x.resize(20, '\0');
    s += v + x;
    s.push_back(static_cast<char>(year & 0xFF));
    s.push_back(static_cast<char>(year >> 8));
    s.push_back(6);
    s.push_back(15);
    put32(s, static_cast<uint32_t>(records.size()));
    for (auto& [n, d] : records) {
        s.push_back(static_cast<char>(n.size()));
        s += n;
        put32(s, static_cast<uint32_t>(d.size()));
        s += d;
    }
    return s;
}

// A data directory: the container, signature files and a manifest over them.
class DataDir {
  public:
    explicit DataDir(const std::string& path) : path_(path) {
        std::string cmd = "mkdir -p '" + path + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
        addFile(
            "zmext.dat",
            containerBytes("4.97.0", "-test", 2026,
                           {{"version", "5.93\n"},
                            {"extlist", "EXE\nCOM\n.\n"},
                            {"archinfo", "ZipDecompression zip ZIP\nTarDecompression tar TAR\n"}}));
    }
    // A signature file dated today unless a header is given.
    void addSignatures(const std::string& name, const std::vector<std::string>& lines,
                       const std::string& header = "") {
        std::string text = header.empty() ? "ZSIG 1 " + today() + "\n" : header + "\n";
        for (auto& l : lines) text += l + "\n";
        addFile(name, text);
    }
    void addFile(const std::string& name, const std::string& bytes) {
        writeFile(path_ + "/" + name, bytes);
        files_[name] = bytes;
    }
    // Lists every file added so far with its digest.
    void writeManifest(const std::string& version = "2026.12.1") {
        std::string m = "ZMANIFEST 1\nversion " + version + "\n";
        for (auto& [n, b] : files_) m += sha1Hex(b) + " " + n + "\n";
        writeFile(path_ + "/manifest.zmf", m);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& n) const { return path_ + "/" + n; }
    static std::string today() {
        time_t t = time(nullptr);
        char b[16];
        strftime(b, sizeof b, "%Y-%m-%d", gmtime(&t));
        return b;
    }

  private:
    std::string path_;
    std::map<std::string, std::string> files_;
};

struct Recorded {
    std::string kind;  // "file", "virus", "error", "class"
    std::string text;  // path, threat name or location
    std::string location;
    long value = 0;  // threat type, error code or class
};

// The notify object: answers from the tables below, records everything.
struct RecordingNotify {
    const IVeskNotify3Vtbl* lpVtbl;
    std::vector<Recorded> calls;
    std::map<std::string, HRESULT> fileAnswers;  // by path; default go on
    HRESULT virusAnswer = ZELMOR_TESK_NOTIFY_CONTINUE;
    IVeskResults2* kept = nullptr;  // the last detection, held
    int refs = 0;

    RecordingNotify();
    ~RecordingNotify() {
        if (kept) kept->lpVtbl->Release(kept);
    }
    std::vector<Recorded> only(const std::string& kind) const {
        std::vector<Recorded> v;
        for (auto& c : calls)
            if (c.kind == kind) v.push_back(c);
        return v;
    }
};

inline std::string textOf(std::function<HRESULT(U32, TCHAR*, U32*)> get) {
    U32 need = 0;
    if (get(0, nullptr, &need) != 0 || need == 0) return "<error>";
    std::string s(need, '\0');
    if (get(need, s.data(), &need) != 0) return "<error>";
    s.resize(need - 1);
    return s;
}

namespace detail {
inline RecordingNotify* rn(void* p) {
    return static_cast<RecordingNotify*>(p);
}
inline HRESULT qi(void* p, REFIID, void** out) {
    *out = p;
    return 0;
}
inline HRESULT addRef(void* p) {
    return ++rn(p)->refs;
}
inline HRESULT release(void* p) {
    return --rn(p)->refs;
}
inline HRESULT onFile(void* p, void*, const TCHAR* path) {
    rn(p)->calls.push_back({"file", path, path, 0});
    auto it = rn(p)->fileAnswers.find(path);
    return it == rn(p)->fileAnswers.end() ? ZELMOR_TESK_NOTIFY_CONTINUE : it->second;
}
inline HRESULT onVirus(void* p, void*, REFIID, void* result) {
    auto* r = static_cast<IVeskResults2*>(result);
    S32 type = 0;
    r->lpVtbl->GetThreatType(r, &type);
    std::string name =
        textOf([&](U32 s, TCHAR* b, U32* n) { return r->lpVtbl->GetThreatName(r, s, b, n); });
    std::string loc =
        textOf([&](U32 s, TCHAR* b, U32* n) { return r->lpVtbl->GetLocation(r, s, b, n); });
    rn(p)->calls.push_back({"virus", name, loc, type});
    if (rn(p)->kept) rn(p)->kept->lpVtbl->Release(rn(p)->kept);
    r->lpVtbl->AddRef(r);
    rn(p)->kept = r;
    return rn(p)->virusAnswer;
}
inline HRESULT onError(void* p, void*, REFIID, void* error) {
    auto* e = static_cast<IVeskError*>(error);
    HRESULT code = 0;
    e->lpVtbl->GetResultCode(e, &code);
    std::string loc =
        textOf([&](U32 s, TCHAR* b, U32* n) { return e->lpVtbl->GetLocation(e, s, b, n); });
    rn(p)->calls.push_back({"error", loc, loc, static_cast<long>(static_cast<uint32_t>(code))});
    return ZELMOR_TESK_NOTIFY_SKIP;
}
inline HRESULT okToContinue() {
    return ZELMOR_TESK_NOTIFY_CONTINUE;
}
inline HRESULT onClass(void* p, void*, U32 c) {
    rn(p)->calls.push_back({"class", "", "", static_cast<long>(c)});
    return ZELMOR_TESK_NOTIFY_CONTINUE;
}
inline HRESULT none() {
    return 0;
}
inline const IVeskNotify3Vtbl kVtbl = {qi,           addRef,  release, onFile, onVirus, onError,
                                       okToContinue, onClass, none,    none,   none};
}  // namespace detail

inline RecordingNotify::RecordingNotify() : lpVtbl(&detail::kVtbl) {}

// The engine library, loaded as the scanner loads it.
class EngineLib {
  public:
    EngineLib() {
        handle_ = dlopen(ZELMOR_TESK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(handle_, nullptr) << dlerror();
        if (!handle_) return;
        getClass = reinterpret_cast<DllGetClassObjectFn>(dlsym(handle_, "DllGetClassObject"));
        versionFromFile = reinterpret_cast<int (*)(const char*, ZelmorProductVersion*)>(
            dlsym(handle_, "getVersionFromDataFile"));
        createVessainer =
            reinterpret_cast<decltype(&CreateVessainer)>(dlsym(handle_, "CreateVessainer"));
        createExtList = reinterpret_cast<decltype(&CreateVessainExtList)>(
            dlsym(handle_, "CreateVessainExtList"));
        createArchList = reinterpret_cast<decltype(&CreateVessainArchList)>(
            dlsym(handle_, "CreateVessainArchList"));
    }
    ~EngineLib() {
        if (handle_) dlclose(handle_);
    }
    // A new engine, or null with the failing code in *code.
    ITESK4* create(HRESULT* code = nullptr) {
        IVeskClassFactory2* f = nullptr;
        HRESULT r =
            getClass(&ZELMOR_CLASSID_TESK, &IID_IClassFactory, reinterpret_cast<void**>(&f));
        if (code) *code = r;
        if (r != 0) return nullptr;
        ITESK4* e = nullptr;
        r = f->lpVtbl->CreateInstance(f, nullptr, &ZELMOR_IID_TESK4, reinterpret_cast<void**>(&e));
        f->lpVtbl->Release(f);
        if (code) *code = r;
        return e;
    }
    DllGetClassObjectFn getClass = nullptr;
    int (*versionFromFile)(const char*, ZelmorProductVersion*) = nullptr;
    decltype(&CreateVessainer) createVessainer = nullptr;
    decltype(&CreateVessainExtList) createExtList = nullptr;
    decltype(&CreateVessainArchList) createArchList = nullptr;

  private:
    void* handle_ = nullptr;
};

// An engine initialised for a client, its data directory set, notify attached.
class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("ZELMOR_ROOT", root.path().c_str(), 1);
        engine = lib.create();
        ASSERT_NE(engine, nullptr);
        ASSERT_EQ(engine->lpVtbl->InitialiseForClient(engine, "test client"), 0);
        ASSERT_EQ(engine->lpVtbl->AttachNotify(engine, &ZELMOR_IID_VESKNOTIFY3, &notify, nullptr),
                  0);
    }
    void TearDown() override {
        if (engine) {
            engine->lpVtbl->Shutdown(engine);
            engine->lpVtbl->Release(engine);
        }
        unsetenv("ZELMOR_ROOT");
    }
    HRESULT set(const char* name, U32 type, const char* value) {
        return engine->lpVtbl->SetConfigValue(engine, name, type, value);
    }
    void useData(const DataDir& d) {
        ASSERT_EQ(set("IdeDir", ZELMOR_TYPE_STRING, d.path().c_str()), 0);
    }
    HRESULT scan(const std::string& path, IEnum** results = nullptr) {
        return engine->lpVtbl->ScanFile(engine, path.c_str(), &ZELMOR_IID_ENUM_VESKRESULTS,
                                        reinterpret_cast<void**>(results));
    }

    TempDir root;
    EngineLib lib;
    ITESK4* engine = nullptr;
    RecordingNotify notify;
};

}  // namespace tesk_test
