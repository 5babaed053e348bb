// Keys, certificates and signed manifests made at test time by the openssl command:
// a root ("root", "Test Root"), a second root ("other"), an intermediate ("inter")
// and signers whose dates fall on either side of the date chains are judged at
// ("signer" valid 2005-2010, "late" from 2010), all SHA-1 RSA as publishers sign;
// and signers by their usages: "code" (digitalSignature, codeSigning), "tls"
// (keyEncipherment, serverAuth), "web" (digitalSignature and keyEncipherment,
// serverAuth) and "encipher" (keyEncipherment alone).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "UpdateFixture.h"

namespace update_test {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
    RootDir::write(path, text);
}

inline void run(const std::string& command) {
    std::string quiet = command + " >/dev/null 2>&1";
    if (std::system(quiet.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Keys and certificates; making them takes seconds, so a suite makes them once.
class Pki {
  public:
    Pki() {
        writeFile(dir_ + "/ca.cnf", "[ca]\ndefault_ca = d\n[d]\ndatabase = " + dir_ +
                                        "/index.txt\nnew_certs_dir = " + dir_ +
                                        "\nserial = " + dir_ +
                                        "/serial\ndefault_md = sha1\npolicy = p\n"
                                        "unique_subject = no\n[p]\ncommonName = supplied\n"
                                        "[v3_ca]\nbasicConstraints = critical,CA:true\n"
                                        "keyUsage = keyCertSign, cRLSign\n"
                                        "[v3_leaf]\nbasicConstraints = CA:false\n"
                                        "[v3_code]\nbasicConstraints = CA:false\n"
                                        "keyUsage = digitalSignature\n"
                                        "extendedKeyUsage = codeSigning\n"
                                        "[v3_tls]\nbasicConstraints = CA:false\n"
                                        "keyUsage = keyEncipherment\n"
                                        "extendedKeyUsage = serverAuth\n"
                                        "[v3_web]\nbasicConstraints = CA:false\n"
                                        "keyUsage = digitalSignature, keyEncipherment\n"
                                        "extendedKeyUsage = serverAuth\n"
                                        "[v3_encipher]\nbasicConstraints = CA:false\n"
                                        "keyUsage = keyEncipherment\n");
        writeFile(dir_ + "/index.txt", "");
        writeFile(dir_ + "/serial", "01\n");
        root("root", "Test Root");
        root("other", "Other Root");
        issue("inter", "Test Intermediate", "root", "v3_ca", "20000101000000Z", "20300101000000Z");
        issue("signer", "Test Signer", "inter", "v3_leaf", "20050101000000Z", "20100101000000Z");
        issue("late", "Late Signer", "inter", "v3_leaf", "20100101000000Z", "20300101000000Z");
        // Signers by their usages, all valid on the fixed date.
        for (const auto& [name, cn, ext] : {std::tuple{"code", "Code Signer", "v3_code"},
                                            {"tls", "TLS Server", "v3_tls"},
                                            {"web", "Web Server", "v3_web"},
                                            {"encipher", "Encipherer", "v3_encipher"}})
            issue(name, cn, "inter", ext, "20050101000000Z", "20300101000000Z");
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string pem(const std::string& name) const { return readFile(path(name + ".crt")); }

    // The base64 of the RSA/SHA-1 signature of `data` by `signer`'s key.
    std::string sign(const std::string& data, const std::string& signer) const {
        writeFile(path("body"), data);
        run("openssl dgst -sha1 -sign " + path(signer + ".key") + " -out " + path("sig") + " " +
            path("body"));
        run("openssl base64 -in " + path("sig") + " -out " + path("sig.b64"));
        return readFile(path("sig.b64"));
    }

    std::string sha1Of(const std::string& text) const {
        writeFile(path("digest-in"), text);
        run("openssl dgst -sha1 -r -out " + path("digest-out") + " " + path("digest-in"));
        return readFile(path("digest-out")).substr(0, 40);
    }

    // A signed manifest: `lines` are the body lines without their line breaks; the
    // chain holds the intermediate.
    std::string manifest(const std::vector<std::string>& lines,
                         const std::string& signer = "signer", const std::string& tail = "") const {
        std::string body;
        for (const auto& l : lines) body += l + "\n";
        return body + "-----BEGIN SIGNATURE-----\n" + sign(body, signer) +
               "-----END SIGNATURE-----\n" + pem(signer) + pem("inter") + tail;
    }

    // The manifest line of a file at `path` (as published) holding `content`.
    std::string line(const std::string& path, const std::string& content) const {
        return "\"" + path + "\" " + std::to_string(content.size()) + " " + sha1Of(content);
    }

  private:
    void request(const std::string& name, const std::string& cn) {
        run("openssl req -new -newkey rsa:2048 -nodes -keyout " + path(name + ".key") +
            " -subj '/CN=" + cn + "' -out " + path(name + ".csr"));
    }
    void root(const std::string& name, const std::string& cn) {
        request(name, cn);
        run("openssl ca -batch -config " + path("ca.cnf") + " -selfsign -keyfile " +
            path(name + ".key") + " -in " + path(name + ".csr") + " -out " + path(name + ".crt") +
            " -startdate 20000101000000Z -enddate 20300101000000Z -extensions v3_ca -notext");
    }
    void issue(const std::string& name, const std::string& cn, const std::string& by,
               const std::string& ext, const std::string& start, const std::string& end) {
        request(name, cn);
        run("openssl ca -batch -config " + path("ca.cnf") + " -cert " + path(by + ".crt") +
            " -keyfile " + path(by + ".key") + " -in " + path(name + ".csr") + " -out " +
            path(name + ".crt") + " -startdate " + start + " -enddate " + end + " -extensions " +
            ext + " -notext");
    }
    // A folder of its own, not a RootDir: making keys must not move the test's root.
    struct Folder {
        std::string path;
        Folder() {
            path = (std::filesystem::temp_directory_path() / "zelmor-pki-XXXXXX").string();
            if (!mkdtemp(path.data())) throw std::runtime_error("mkdtemp failed");
        }
        ~Folder() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } folder_;
    const std::string dir_ = folder_.path;
};

}  // namespace update_test
