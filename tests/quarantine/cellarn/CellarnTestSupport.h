// What the store's tests share: a root directory of their own with the key setting
// in place, objects made through DllGetClassObject only, and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "quarantine/cellarn/CellarnApi.h"

namespace cellarn_test {

namespace fs = std::filesystem;

// Holds one reference on an interface pointer and releases it.
template <typename T>
class Ref {
  public:
    Ref() = default;
    // Takes over a reference that the caller already holds; nothing is added to the count, so the
    // caller must not release it as well.
    explicit Ref(T* p) : p_(p) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        // Without this test a move onto itself would release the object and leave the pointer
        // null.
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~Ref() { reset(); }
    void reset() {
        if (p_) p_->lpVtbl->Release(p_);
        p_ = nullptr;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For calls that return an interface through a void**. The old reference is released first,
    // because the callee overwrites the pointer.
    void** out() {
        reset();
        return reinterpret_cast<void**>(&p_);
    }
    // Gives the reference up without releasing it; the caller then owns it.
    T* release() { return std::exchange(p_, nullptr); }

  private:
    T* p_ = nullptr;
};

// Goes the way a host does: class object first, then the instance. The factory is released whether
// or not CreateInstance succeeds, and a reference returned in out belongs to the caller.
inline HRESULT createInstance(const GUID& clsid, const GUID& iid, void** out) {
    void* factory = nullptr;
    HRESULT r = DllGetClassObject(&clsid, &IID_IClassFactory, &factory);
    if (ZELMOR_FAILED(r)) return r;
    auto* f = static_cast<IVeskClassFactory2*>(factory);
    r = f->lpVtbl->CreateInstance(f, nullptr, &iid, out);
    f->lpVtbl->Release(f);
    return r;
}

template <typename T>
Ref<T> make(const GUID& clsid, const GUID& iid) {
    // The result code is dropped here. On failure p stays null and the Ref is empty, so callers
    // test the Ref.
    void* p = nullptr;
    createInstance(clsid, iid, &p);
    return Ref<T>(static_cast<T*>(p));
}

inline Ref<ISafeAdmin> makeAdmin() {
    return make<ISafeAdmin>(ZELMOR_CLSID_CELLARN, ZELMOR_IID_SAFEADMIN);
}

template <typename T, typename From>
Ref<T> query(From* from, const GUID& iid) {
    // A null source or a refused interface gives an empty Ref. Otherwise the result holds a
    // reference of its own, apart from the one on from.
    Ref<T> r;
    if (from) from->lpVtbl->QueryInterface(from, &iid, r.out());
    return r;
}

inline void writeFile(const fs::path& p, const std::string& content) {
    // The temporary stream is closed at the end of this statement, so the content can be read back
    // on return.
    std::ofstream(p, std::ios::binary) << content;
}

inline std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline int countContainers(const fs::path& dir) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename();
        // A container name is "KL", 17 more characters and ".dat", 23 in all. The length is tested
        // first, since substr(19) throws on a name shorter than 19.
        if (name.size() == 23 && name.rfind("KL", 0) == 0 && name.substr(19) == ".dat") ++n;
    }
    return n;
}

// Threads of this process, from /proc.
inline int threadCount() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// A root directory of the test's own, named by ZELMOR_ROOT, with the key setting
// and the spool directory in place.
class CellarnTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/cellarn-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // Child processes inherit the variable, so a forked child works in the same root.
        setenv("ZELMOR_ROOT", root_.c_str(), 1);
        fs::create_directories(root_ / "etc/zelmor");
        fs::create_directories(root_ / "var/spool");
        installKeySetting();
        bin_ = root_ / "bin";
        fs::create_directories(bin_);
        files_ = root_ / "files";
        fs::create_directories(files_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
        unsetenv("ZELMOR_ROOT");
    }

    fs::path settingPath() const { return root_ / "etc/zelmor/cellarn.conf"; }
    void installKeySetting() {
        fs::copy_file(fs::path(ZELMOR_SOURCE_DIR) / "tests/quarantine/cellarn/test-key.conf",
                      settingPath(), fs::copy_options::overwrite_existing);
        // The store turns down a setting that is group-writable or readable by others, so the mode
        // is set here whatever the copied file had.
        chmod(settingPath().c_str(), 0600);
    }

    // A full object with a freshly created bin in bin_.
    Ref<ISafeAdmin> createdBin(const char* name = "kldb") {
        // The checks are EXPECT and not ASSERT because ASSERT returns without a value, which a
        // function returning a Ref cannot do.
        Ref<ISafeAdmin> admin = makeAdmin();
        EXPECT_TRUE(admin);
        if (admin) {
            EXPECT_EQ(admin->lpVtbl->CreateBin(admin.get(), bin_.c_str(), name), ZELMOR_S_OK);
        }
        return admin;
    }

    // A second call with the same name replaces the earlier file's content.
    fs::path sample(const std::string& name, const std::string& content) {
        fs::path p = files_ / name;
        writeFile(p, content);
        return p;
    }

    fs::path root_, bin_, files_;
};

// The save face of any store part.
template <typename T>
HRESULT save(T* store, const fs::path& file, const char* threat, S64 when, S64* id) {
    // The save interface is asked for on each call and released on return. SaveFileToBin takes
    // directory and file name apart, hence the split of the path.
    Ref<ISafeSave> s = query<ISafeSave>(store, ZELMOR_IID_SAFESAVE);
    if (!s) return ZELMOR_E_NOINTERFACE;
    return s->lpVtbl->SaveFileToBin(s.get(), file.parent_path().c_str(), file.filename().c_str(),
                                    threat, when, id);
}

}  // namespace cellarn_test
