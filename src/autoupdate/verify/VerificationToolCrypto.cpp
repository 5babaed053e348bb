#include "autoupdate/verify/VerificationToolCrypto.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <time.h>

#include <memory>

#include "autoupdate/verify/VerifyExceptions.h"

namespace VerificationToolCrypto {

using verify_exceptions::CertificateTracker;
using verify_exceptions::ve_badcert;
using verify_exceptions::ve_badsig;
using verify_exceptions::ve_crypt;

namespace {

struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free_all(b); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The moment certificates are judged at: 2009-01-01 00:00:00 local time.
time_t verificationTime() {
    struct tm t = {};
    t.tm_year = 2009 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 1;
    t.tm_isdst = 0;
    return mktime(&t);
}

// A certificate vouches for a manifest only when it was issued for signing: its key
// usage, when it names one, allows digital signatures, and its extended usages, when
// it names any, include code signing. A TLS server's certificate under the same root
// (keyEncipherment, serverAuth) must not sign updates.
bool signerUsageAllowed(X509* signer) {
    // The extensions must be cached before they are read; a certificate whose
    // extensions do not decode has no usage to trust.
    if (X509_check_purpose(signer, -1, 0) != 1) return false;
    if ((X509_get_extension_flags(signer) & EXFLAG_INVALID) != 0) return false;
    if ((X509_get_extension_flags(signer) & EXFLAG_KUSAGE) != 0 &&
        (X509_get_key_usage(signer) & KU_DIGITAL_SIGNATURE) == 0)
        return false;
    if ((X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) != 0 &&
        (X509_get_extended_key_usage(signer) & XKU_CODE_SIGN) == 0)
        return false;
    return true;
}

}  // namespace

bool verify_signature(std::string_view data, const std::string& signature, EVP_PKEY* key) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha1(), nullptr, key) != 1 ||
        EVP_DigestVerifyUpdate(ctx.get(), data.data(), data.size()) != 1)
        throw ve_crypt("Error verifying signature");
    int r = EVP_DigestVerifyFinal(
        ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size());
    if (r == 1) return true;
    // A signature of the wrong length or padding is a bad signature, not a fault of
    // ours: OpenSSL queues an error for it either way.
    ERR_clear_error();
    throw ve_badsig();
}

std::string MakeErrString(X509_STORE_CTX* context, std::string* name) {
    std::string problem = X509_verify_cert_error_string(X509_STORE_CTX_get_error(context));
    if (X509* cert = X509_STORE_CTX_get_current_cert(context)) {
        char buf[512];
        X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
        std::string subject = buf;
        auto at = subject.find("CN=");
        if (at != std::string::npos) {
            std::string cn = subject.substr(at + 3);
            cn = cn.substr(0, cn.find('/'));
            problem += "; " + cn;
            if (name) *name = cn;
        }
    }
    return problem;
}

int verify_callback(int ok, X509_STORE_CTX* context) {
    if (ok == 0) {
        if (!context) {
            CertificateTracker::instance().AddProblem("OpenSSL store not available.", "");
        } else {
            std::string name;
            std::string problem = MakeErrString(context, &name);
            CertificateTracker::instance().AddProblem(problem, name);
        }
    }
    return ok;
}

bool verify_certificate_path(X509* signer, const std::string& rootCertificatePath,
                             const std::vector<X509*>& chain, const std::string&) {
    std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
    if (!untrusted) throw ve_crypt("Error creating X509_STORE object");
    for (X509* c : chain)
        if (!sk_X509_push(untrusted.get(), c)) throw ve_crypt("Error creating X509_STORE object");
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    if (!store) throw ve_crypt("Error creating X509_STORE object");
    X509_STORE_set_verify_cb(store.get(), verify_callback);
    if (X509_STORE_load_locations(store.get(), rootCertificatePath.c_str(), nullptr) != 1)
        throw ve_crypt("Error loading trusted certificates file");
    if (!X509_STORE_add_lookup(store.get(), X509_LOOKUP_file()))
        throw ve_crypt("Error creating X509_LOOKUP object");
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!ctx) throw ve_crypt("Error creating X509_STORE_CTX object");
    if (X509_STORE_CTX_init(ctx.get(), store.get(), signer, untrusted.get()) != 1)
        throw ve_crypt("Error initialising verification context");
    X509_STORE_CTX_set_time(ctx.get(), 0, verificationTime());
    int r = X509_verify_cert(ctx.get());
    if (r == 1 && !signerUsageAllowed(signer)) {
        // Recorded as the chain's own problems are.
        X509_STORE_CTX_set_current_cert(ctx.get(), signer);
        X509_STORE_CTX_set_error(ctx.get(), X509_V_ERR_INVALID_PURPOSE);
        verify_callback(0, ctx.get());
        r = 0;
    }
    if (r == 1) return true;
    if (r == 0) throw ve_badcert(CertificateTracker::instance().names());
    throw ve_crypt("Verifying certificate");
}

X509* X509_decode(const std::string& pem) {
    std::unique_ptr<BIO, BioFree> mem(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!mem) return nullptr;
    return PEM_read_bio_X509(mem.get(), nullptr, nullptr, nullptr);
}

std::string hex(const unsigned char* bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

}  // namespace VerificationToolCrypto
