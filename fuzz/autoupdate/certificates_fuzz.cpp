// Certificate decoding and the chain check of a signed manifest: the part after the
// signature (the signer's PEM certificate, then the chain's) comes from the update
// server. The input is that part; it is put behind a body and a signature and split
// by the manifest parser, then every certificate is decoded and the signer's chain
// checked against the root below, as the daemon checks it.
//
// Besides "no crash" and no leak, the target checks that a certificate decodes the
// same every time, and that a chain taken holds a certificate the root issued.
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "autoupdate/verify/VerificationTool.h"
#include "autoupdate/verify/VerificationToolCrypto.h"
#include "autoupdate/verify/VerifyExceptions.h"
#include "common/QuietLog.h"
#include "common/ScratchDir.h"

namespace vc = VerificationToolCrypto;

namespace {

// A test root made for this target; the committed seeds hold certificates it issued.
constexpr const char* kRoot =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIB3TCCAUagAwIBAgIBATANBgkqhkiG9w0BAQsFADAUMRIwEAYDVQQDDAlGdXp6\n"
    "IFJvb3QwHhcNMDAwMTAxMDAwMDAwWhcNMzAwMTAxMDAwMDAwWjAUMRIwEAYDVQQD\n"
    "DAlGdXp6IFJvb3QwgZ8wDQYJKoZIhvcNAQEBBQADgY0AMIGJAoGBAJ9w5YHZepWX\n"
    "aoowuenCInJlOwYr+OUINBa2PNsN7nJE+7GDTrK2MI+a1wm7NINY30n4oOO4h1hK\n"
    "RT4cMlIdgHSy3NAzpleh9mYUv+RNuvov9wnL2GsdaB+5toWe0bCvg6SbWlteRgNE\n"
    "3N+uRDdSQ3OO0LD0ccr/NxyG3EQVQgDNAgMBAAGjPzA9MA8GA1UdEwEB/wQFMAMB\n"
    "Af8wCwYDVR0PBAQDAgEGMB0GA1UdDgQWBBTfN8qA0Zv/a1JNM530bOpW27KGATAN\n"
    "BgkqhkiG9w0BAQsFAAOBgQB5Ce0Sgvtuyk6mSn+CHgSdnjg0AwEfISHgsfOt1EM3\n"
    "K4gIRjWz9iB3nbIH5NSYqqvJoxYE6MwlkPDcMKxXMMc2lmMfzdOkteQhTRkQS5eO\n"
    "nDBoLSnz4K3r/19r8QpEo8frtSJV/W3CG7qZSbH+R1QQ1s+htbrSNDWmAEbscFia\n"
    "1g==\n"
    "-----END CERTIFICATE-----\n";

struct X509Free {
    void operator()(X509* c) const { X509_free(c); }
};
using Cert = std::unique_ptr<X509, X509Free>;

const std::string& rootPath() {
    static const std::string path = [] {
        std::string p = fuzz::makeScratchDir("certificates") + "/ps_rootca.crt";
        FILE* f = std::fopen(p.c_str(), "w");
        if (!f || std::fputs(kRoot, f) < 0) abort();
        std::fclose(f);
        return p;
    }();
    return path;
}

X509* root() {
    static X509* r = vc::X509_decode(kRoot);
    return r;
}

// Decodes `pem` twice: the same certificate both times, or none.
Cert decode(const std::string& pem) {
    Cert c(vc::X509_decode(pem)), again(vc::X509_decode(pem));
    if (static_cast<bool>(c) != static_cast<bool>(again) ||
        (c && X509_cmp(c.get(), again.get()) != 0))
        abort();
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLog();
    const std::string& rootFile = rootPath();
    std::string manifest =
        "\"a\" 1 86f7e437faa5a7fce15d1ddcb9eaeaea377667b8\n"
        "-----BEGIN SIGNATURE-----\nAA==\n-----END SIGNATURE-----\n";
    manifest.append(reinterpret_cast<const char*>(data), size);
    VerificationTool::digest_file_buffer parts;
    try {
        if (!VerificationTool::parse_manifest(manifest, parts)) return 0;
    } catch (const verify_exceptions::ve_base&) {
        return 0;
    }
    Cert signer = decode(parts.signer);
    if (!signer) return 0;
    std::vector<Cert> owned;
    std::vector<X509*> chain;
    for (const std::string& pem : parts.chain) {
        owned.push_back(decode(pem));
        if (!owned.back()) return 0;
        chain.push_back(owned.back().get());
    }
    verify_exceptions::CertificateTracker::instance().Clear();
    bool taken = false;
    try {
        taken = vc::verify_certificate_path(signer.get(), rootFile, chain, "");
    } catch (const verify_exceptions::ve_base&) {
    }
    if (taken) {
        bool fromRoot = X509_check_issued(root(), signer.get()) == X509_V_OK;
        for (X509* c : chain) fromRoot |= X509_check_issued(root(), c) == X509_V_OK;
        if (!fromRoot) {
            std::fprintf(stderr, "a chain taken that the root issued nothing of\n");
            abort();
        }
    }
    return 0;
}
