/*
 * Turns the verifier's exceptions into text: one stream operator hands over to the output method
 * of the exception's own type. Two of those methods also print state held outside the exception,
 * the thread's OpenSSL error queue and the process-wide certificate tracker. Printing drains that
 * state, so a second print of the same exception shows its code or message without the details.
 */
#include "autoupdate/verify/VerifyExceptions.h"

#include <openssl/err.h>

#include <cstring>

namespace verify_exceptions {

namespace {
constexpr size_t kErrorTextBytes = 512;
}

std::ostream& operator<<(std::ostream& out, const ve_base& e) {
    e.output(out);
    return out;
}

void ve_file::output(std::ostream& out) const {
    out << "[BADFILE]: " << code << ": '" << path << "'";
}

void ve_crypt::output(std::ostream& out) const {
    out << "[VE_CRYPT] " << message << "\n";
    for (std::string line; getNextCryptErr(line);) out << "[Crypt Error]: " << line << "\n";
}

void ve_badsig::output(std::ostream& out) const {
    out << "[BADSIG]: " << code << "\n";
}

void ve_badcert::output(std::ostream& out) const {
    out << "[VE_BADCERT]: " << code << "\n";
    auto& tracker = CertificateTracker::instance();
    for (auto it = tracker.GetProblems(); it != tracker.GetEnd(); ++it) out << *it << "\n";
    tracker.Clear();
}

CertificateTracker& CertificateTracker::instance() {
    static CertificateTracker tracker;
    return tracker;
}

void CertificateTracker::AddProblem(const std::string& problem, const std::string& name) {
    // The separator depends on the names gathered so far, not on the number of problems: "A" then
    // "B" gives "A, B".
    problems_.push_back(problem);
    if (!names_.empty()) names_ += ", ";
    names_ += name;
}

void CertificateTracker::Clear() {
    problems_.clear();
    names_.clear();
}

bool getNextCryptErr(std::string& text) {
    const char* data = nullptr;
    int flags = 0;
    // Takes the oldest entry off the queue, which is what ends the loop in ve_crypt::output.
    unsigned long e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags);
    if (e == 0) return false;
    char buf[kErrorTextBytes];
    ERR_error_string_n(e, buf, sizeof buf);
    text = buf;
    // Data of 512 bytes or more is left out whole, not cut.
    if (data && (flags & ERR_TXT_STRING) && strnlen(data, kErrorTextBytes) < kErrorTextBytes) {
        text += " :data=";
        text += data;
    }
    return true;
}

}  // namespace verify_exceptions
