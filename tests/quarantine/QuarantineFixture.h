// Scratch directories and small file helpers for the quarantine tests.
#ifndef ZELMOR_TESTS_QUARANTINE_FIXTURE_H
#define ZELMOR_TESTS_QUARANTINE_FIXTURE_H

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace quarantine_test {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "quarantine-test-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs a writable string, which
        // then holds the real path.
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchDir() {
        // With ec a failed removal is not thrown out of the destructor.
        std::error_code ec;
        // Containers and restored files are mode 0400; removal needs only the directory.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    // The directory with a trailing "/", as the writer takes it.
    std::string slash() const { return path_.string() + "/"; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  private:
    fs::path path_;
};

inline Bytes readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The empty braces make the end iterator. A file that cannot be opened gives an empty result,
    // not an error.
    return Bytes((std::istreambuf_iterator<char>(in)), {});
}

inline void writeBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// The same n and seed give the same bytes on each run, so a failure can be repeated.
inline Bytes randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& c : b) c = static_cast<unsigned char>(gen());
    return b;
}

// Compressible text of n bytes.
inline Bytes textBytes(size_t n) {
    static const std::string line = "The quick brown fox jumps over the lazy dog 0123456789.\n";
    Bytes b(n);
    // The 56-character line repeats, but i / 977 skips one character after each 977 bytes: byte
    // 976 takes line[24] and byte 977 takes line[26].
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(line[(i + i / 977) % line.size()]);
    return b;
}

// SHA-256 by OpenSSL, independent of the platform hashes the store uses.
inline Bytes sha256(const unsigned char* data, size_t n) {
    Bytes d(SHA256_DIGEST_LENGTH);
    SHA256(data, n, d.data());
    return d;
}
inline Bytes sha256(const Bytes& b) {
    return sha256(b.data(), b.size());
}

inline std::string hex(const Bytes& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// Counts entries of any kind in this one directory, without descending.
inline size_t fileCount(const fs::path& dir) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) (void)e, ++n;
    return n;
}

inline unsigned modeOf(const std::string& path) {
    struct stat st {};
    // lstat describes a link itself, not its target. 0xFFFF cannot be mistaken for a mode, as real
    // results are masked to 07777.
    if (::lstat(path.c_str(), &st) != 0) return 0xFFFF;
    return st.st_mode & 07777;
}

}  // namespace quarantine_test

#endif
