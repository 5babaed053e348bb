// The OpenSSL side of manifest verification: the signature over the manifest body,
// the signer's chain up to the product's root certificate, and file digests.
// Failures raise the exceptions of VerifyExceptions.h.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <string_view>
#include <vector>

namespace VerificationToolCrypto {

// True when `signature` (raw bytes) is the RSA/SHA-1 signature of `data` under `key`.
bool verify_signature(std::string_view data, const std::string& signature, EVP_PKEY* key);

// True when `signer` chains through `chain` to a certificate of the root file, judged
// as of 2009-01-01 local time: the publisher's certificates may have expired since.
// The revocation list is not read (a current list would not be valid yet then).
bool verify_certificate_path(X509* signer, const std::string& rootCertificatePath,
                             const std::vector<X509*>& chain,
                             const std::string& revocationListPath);

int verify_callback(int ok, X509_STORE_CTX* context);

// The tracker's text for a failed check: the OpenSSL reason, then "; " and the
// certificate's common name when the failing certificate is known.
std::string MakeErrString(X509_STORE_CTX* context, std::string* name);

// PEM text to a certificate; null when it does not decode.
X509* X509_decode(const std::string& pem);
std::string hex(const unsigned char* bytes, size_t count);

}  // namespace VerificationToolCrypto
