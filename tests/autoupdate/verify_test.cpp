// Manifest and package verification against certificates and signatures made at
// test time by the openssl command: a root, an intermediate and signers whose dates
// fall on either side of the fixed verification date.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "SigningFixture.h"
#include "UpdateFixture.h"
#include "autoupdate/verify/VerificationTool.h"
#include "autoupdate/verify/VerifyExceptions.h"

namespace fs = std::filesystem;
using namespace VerificationTool;
using namespace verify_exceptions;

using update_test::Pki;

namespace {

// Manifests write paths with backslashes. This is the disk path of files_[0] with its separators
// swapped, so the two must change together.
const char* kInfo = "Contents\\Packages\\ZelmorAV.mpkg\\Contents\\Info.plist";

Pki* pki = nullptr;

using update_test::readFile;
using update_test::writeFile;

// Gives a test a good update folder with a certs folder beside it. A test publishes a manifest,
// damages something, then asks check() for the verdict on the whole package and openError() for
// the reason a manifest was refused. Faults on disk, such as a changed engine.bin, are looked for
// through check(), as openError() is handed just the manifest and certificate paths.
class VerifyTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { pki = new Pki; }
    static void TearDownTestSuite() {
        delete pki;
        pki = nullptr;
    }

    // Also called by hand in FolderMustHoldExactlyTheListedFiles: emplace replaces a root that is
    // still held, and files_ is assigned anew, so a second call starts from the same good state.
    void SetUp() override {
        root_.emplace();
        top_ = root_->path();
        folder_ = top_ + "/update";
        certs_ = top_ + "/certs";
        fs::create_directories(folder_);
        useRoot("root");
        writeFile(certs_ + "/" + CRL_FILE, "");
        // The installer package and one more file in a sub-folder.
        files_ = {{"Contents/Packages/ZelmorAV.mpkg/Contents/Info.plist", "<plist/>"},
                  {"Contents/Resources/engine.bin", std::string(10000, 'x')}};
        for (const auto& [p, c] : files_) writeFile(folder_ + "/" + p, c);
    }
    void TearDown() override { root_.reset(); }

    void useRoot(const std::string& name) {
        writeFile(certs_ + "/" + ROOTCA_CERT_FILE, pki->pem(name));
    }
    // Tests pick lines by position: 0 is a comment, 1 is Info.plist, 2 is engine.bin. The contents
    // come from files_, not from disk, so changing the folder doesn't alter what is published.
    std::vector<std::string> listed() const {
        return {"# published for the test", pki->line(kInfo, files_[0].second),
                pki->line("Contents\\Resources\\engine.bin", files_[1].second)};
    }
    void publish(const std::string& text) { writeFile(folder_ + "/" + MANIFEST_FILE, text); }
    bool check() { return lk_verify_package(folder_, certs_, "update.cat"); }

    // The exception `open` raises, printed, and the state it leaves.
    std::string openError(uint32_t* state = nullptr) {
        // Declared outside the try so that the state can still be read after open throws. An empty
        // result means open succeeded; an exception that is not a ve_base goes on to the test
        // framework.
        verify v;
        std::ostringstream out;
        try {
            v.open(folder_ + "/" + MANIFEST_FILE, certs_ + "/" + ROOTCA_CERT_FILE,
                   certs_ + "/" + CRL_FILE);
        } catch (const ve_base& e) {
            out << e;
        }
        if (state) *state = v.state();
        return out.str();
    }

    std::optional<update_test::RootDir> root_;
    std::string top_, folder_, certs_;
    std::vector<std::pair<std::string, std::string>> files_;
};

TEST_F(VerifyTest, SignedFolderVerifiesAndListsItsFiles) {
    // The signer expired in 2010, after the date chains are judged at.
    publish(pki->manifest(listed()));
    // No manifest line names the catalogue, yet the folder passes: check() hands its name to
    // lk_verify_package. An unlisted file called extra is refused further down.
    writeFile(folder_ + "/update.cat", "catalogue");
    EXPECT_TRUE(check());

    verify v;
    v.open(folder_ + "/" + MANIFEST_FILE, certs_ + "/" + ROOTCA_CERT_FILE, "");
    EXPECT_EQ(v.state(), kStateValid);
    ASSERT_EQ(v.files_end() - v.files_begin(), 2);
    EXPECT_EQ(v.files_begin()->path, kInfo);
    EXPECT_EQ(v.files_begin()->size, files_[0].second.size());
}

TEST_F(VerifyTest, EveryFileOfALargeUpdateIsChecked) {
    // Enough files that several are checked at once.
    std::vector<std::string> lines = listed();
    std::vector<std::string> paths;
    for (int i = 0; i < 100; ++i) {
        std::string path = "Contents/Resources/part" + std::to_string(i) + ".bin";
        std::string content(1000 + i, static_cast<char>('a' + i % 26));
        writeFile(folder_ + "/" + path, content);
        std::string published = path;
        std::replace(published.begin(), published.end(), '/', '\\');
        lines.push_back(pki->line(published, content));
        paths.push_back(path);
    }
    publish(pki->manifest(lines));
    ASSERT_TRUE(check());

    struct Case {
        const char* name;
        size_t file;
        bool remove;
    } cases[] = {{"first changed", 0, false},
                 {"one in the middle changed", 50, false},
                 {"last changed", 99, false},
                 {"one missing", 70, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = folder_ + "/" + paths[c.file], kept = readFile(file);
        // Dropping the first byte and adding "!" keeps the length, so the size still matches and
        // the digest has to reveal the change: part0 goes from 1000 times 'a' to 999 and a "!".
        if (c.remove)
            fs::remove(file);
        else
            writeFile(file, kept.substr(1) + "!");
        EXPECT_FALSE(check());
        writeFile(file, kept);
        // Restoring the content and checking again shows that the refusal came from this one file,
        // and gives the next case a good folder.
        ASSERT_TRUE(check());
    }
}

TEST_F(VerifyTest, ChainJudgedAtTheFixedDate) {
    // The signer expired in 2010: still good. One that started in 2010 was not yet
    // valid on the fixed date.
    publish(pki->manifest(listed(), "late"));
    EXPECT_FALSE(check());
    EXPECT_EQ(openError(), "[VE_BADCERT]: 7\ncertificate is not yet valid; Late Signer\n");
}

// Only a certificate issued for signing signs updates: a key usage that allows
// digital signatures and, where extended usages are named, code signing.
TEST_F(VerifyTest, SignerMustBeIssuedForSigning) {
    struct Case {
        const char* signer;
        bool accepted;
        // Expected in the error for refused signers; for accepted ones it is just a label and is
        // not compared.
        const char* name;
    } cases[] = {
        {"signer", true, "no usages named"}, {"code", true, "digitalSignature, codeSigning"},
        {"tls", false, "TLS Server"},        {"web", false, "Web Server"},
        {"encipher", false, "Encipherer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signer);
        publish(pki->manifest(listed(), c.signer));
        EXPECT_EQ(check(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(
                openError(),
                std::string("[VE_BADCERT]: 7\nunsuitable certificate purpose; ") + c.name + "\n");
        }
    }
}

TEST_F(VerifyTest, RootOfAnotherAuthorityFails) {
    publish(pki->manifest(listed()));
    // The manifest still carries the intermediate made under the first root, whose issuer is no
    // longer in the certs folder; that is why the error names the intermediate and not the signer.
    useRoot("other");
    EXPECT_FALSE(check());
    EXPECT_EQ(openError(),
              "[VE_BADCERT]: 7\nunable to get local issuer certificate; Test Intermediate\n");
}

TEST_F(VerifyTest, MissingRevocationListFails) {
    publish(pki->manifest(listed()));
    fs::remove(certs_ + "/" + CRL_FILE);
    EXPECT_FALSE(check());
    EXPECT_EQ(openError(), "[BADFILE]: 3: '" + certs_ + "/" + CRL_FILE + "'");
}

TEST_F(VerifyTest, ChangedBodyFailsTheSignature) {
    std::string text = pki->manifest(listed());
    text.replace(text.find("10000"), 5, "10001");
    publish(text);
    EXPECT_FALSE(check());
    EXPECT_EQ(openError(), "[BADSIG]: 6\n");
}

TEST_F(VerifyTest, UndecodableCertificateNamesTheCryptoStep) {
    std::string body = listed()[1] + "\n";
    // The markers are in order, so the text still splits into its parts. AAAA is base64 for three
    // zero bytes, which is no certificate, so the failure comes from decoding it.
    publish(body + "-----BEGIN SIGNATURE-----\n" + pki->sign(body, "signer") +
            "-----END SIGNATURE-----\n-----BEGIN CERTIFICATE-----\nAAAA\n"
            "-----END CERTIFICATE-----\n");
    std::string printed = openError();
    // rfind with position 0 tests for a prefix. What follows is the crypto library's own text,
    // which may differ between its releases.
    EXPECT_EQ(printed.rfind("[VE_CRYPT] Decoding certificate\n[Crypt Error]: error:", 0), 0u)
        << printed;
}

TEST_F(VerifyTest, StructureAndFileListFaults) {
    std::string good = pki->manifest(listed());
    // The signature block rewrapped at 80 characters a line: well signed, badly formed.
    std::string sig = pki->sign(
        [&] {
            std::string b;
            for (const auto& l : listed()) b += l + "\n";
            return b;
        }(),
        "signer");
    std::string flat;
    for (char c : sig)
        if (c != '\n') flat += c;
    std::string wide;
    for (size_t i = 0; i < flat.size(); i += 80) wide += flat.substr(i, 80) + "\n";
    std::string wrapped = good;
    // The find works because sig was made over the same lines by the same signer as in good. Were
    // it not in the text, find would give npos and replace would throw std::out_of_range, so the
    // case can't pass on an unaltered manifest.
    wrapped.replace(wrapped.find(sig), sig.size(), wide);

    auto upper = listed();
    std::string digest = upper[1].substr(upper[1].size() - 40);
    std::string up = digest;
    for (char& c : up) c = static_cast<char>(toupper(c));
    upper[1].replace(upper[1].size() - 40, 40, up);

    // The file-list rows go through pki->manifest with the fault already in place, so their
    // signature fits the faulty text and the list itself has to cause the state.
    struct Case {
        const char* what;
        std::string text;
        uint32_t state;
    } cases[] = {
        {"80-character signature line", wrapped, kStateBadStructure},
        {"text after the last certificate", good + "x", kStateBadStructure},
        {"no signature", "\"a\" 1 00\n", kStateBadStructure},
        {"upper-case digest", pki->manifest(upper), kStateBadFileList},
        {"size with a sign", pki->manifest({"\"a\" -1 00"}), kStateBadFileList},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        publish(c.text);
        uint32_t state = 0;
        std::string printed = openError(&state);
        EXPECT_EQ(state, c.state);
        EXPECT_EQ(printed, "[BADFILE]: " + std::to_string(c.state) + ": '" + folder_ + "/" +
                               MANIFEST_FILE + "'");
        EXPECT_FALSE(check());
    }
}

TEST_F(VerifyTest, FolderMustHoldExactlyTheListedFiles) {
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        std::function<void(const std::string&)> change;
    };
    auto none = [](const std::string&) {};
    std::vector<Case> cases = {
        {"Info.plist not listed",
         {listed()[2]},
         [](const std::string& f) {
             // The file leaves the disk too, so folder and list agree and the absence of
             // Info.plist is the one thing left to refuse.
             fs::remove(f + "/Contents/Packages/ZelmorAV.mpkg/Contents/Info.plist");
         }},
        {"unlisted file", listed(), [](const std::string& f) { writeFile(f + "/extra", "x"); }},
        {"listed file missing", listed(),
         [](const std::string& f) { fs::remove(f + "/Contents/Resources/engine.bin"); }},
        {"digest differs", listed(),
         [](const std::string& f) { writeFile(f + "/Contents/Resources/engine.bin", "y"); }},
        {"listed file is a link", listed(),
         [](const std::string& f) {
             // The content moves just outside the folder and stays readable through the link, so
             // size and digest would still match; being a link is the fault.
             std::string p = f + "/Contents/Resources/engine.bin";
             fs::rename(p, f + "/../engine.bin");
             fs::create_symlink(f + "/../engine.bin", p);
         }},
        {"a FIFO rides along", listed(),
         [](const std::string& f) { mkfifo((f + "/pipe").c_str(), 0600); }},
        {"unlisted empty folder", listed(),
         [](const std::string& f) { fs::create_directories(f + "/Contents/Resources/extra"); }},
        {"unlisted folder with only a folder inside", listed(),
         [](const std::string& f) { fs::create_directories(f + "/Contents/tools/Rollsetter"); }},
        {"folder where a listed file belongs",
         {listed()[1]},
         [](const std::string& f) {
             fs::remove(f + "/Contents/Resources/engine.bin");
             fs::create_directories(f + "/Contents/Resources/engine.bin");
         }},
        {"path climbs out", {listed()[1], "\"..\\certs\\ps.crl\" 0 " + pki->sha1Of("")}, none},
        {"absolute path", {listed()[1], "\"\\etc\\hostname\" 0 " + pki->sha1Of("")}, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases need a fresh folder each, so the fixture's own steps are run by hand. The
        // framework's TearDown afterwards resets an optional that is already empty, which does
        // nothing.
        SetUp();
        publish(pki->manifest(c.lines));
        c.change(folder_);
        EXPECT_FALSE(check());
        TearDown();
    }
}

TEST_F(VerifyTest, FileListNeedsAValidManifest) {
    verify v;
    try {
        v.files_begin();
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(),
                     "VersionTool::version, method called when version file is not valid");
    }
}

TEST(ManifestParser, SplitsTheParts) {
    // The parser cuts the text without decoding it: QUJD is base64 for "ABC", no certificate at
    // all, and passes. The first block becomes the signer, the one after it the chain.
    const std::string cert = "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n";
    digest_file_buffer parts;
    ASSERT_TRUE(
        parse_manifest("# c\n\"a\" 1 ab\n-----BEGIN SIGNATURE-----\nQUJD\nQQ==\n"
                       "-----END SIGNATURE-----\n" +
                           cert + cert,
                       parts));
    // The body runs up to the signature marker and keeps its comment line and last newline, as the
    // signature is made over those exact bytes.
    EXPECT_EQ(parts.body, "# c\n\"a\" 1 ab\n");
    EXPECT_EQ(parts.signature, "QUJD\nQQ==\n");
    EXPECT_EQ(parts.signer, cert);
    EXPECT_EQ(parts.chain, std::vector<std::string>{cert});

    std::vector<file_info> files;
    ASSERT_TRUE(parse_file_lines(parts.body, files));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].path, "a");
    EXPECT_EQ(files[0].sha1, "ab");

    // In turn: a character barred from paths, no newline at the end, two spaces before the size,
    // no fields at all, and a size beyond 64 bits.
    for (const char* bad : {"\"a|b\" 1 ab\n", "\"a\" 1 ab", "\"a\"  1 ab\n", "x\n",
                            "\"a\" 99999999999999999999999 ab\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_file_lines(bad, files));
    }
}

}  // namespace
