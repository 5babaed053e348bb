// What can go wrong while an update folder is checked against its signed manifest.
// Every failure of the verifier is one of these; the package check turns them all
// into "not verified", so printing them is for tests and diagnostics only.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace verify_exceptions {

// Codes carried by the exceptions (and the manifest states that share them).
enum VerifyCode : int {
    kOpenFailed = 3,      // a file could not be opened
    kBadStructure = 4,    // the manifest's structure is bad
    kCryptFailed = 5,     // an OpenSSL step failed
    kBadSignature = 6,    // the signature does not verify or is missing
    kBadCertificate = 7,  // the chain does not verify or the signer is missing
    kBadFileList = 8,     // the body's file list is bad
};

class ve_base {
  public:
    virtual ~ve_base() = default;
    virtual void output(std::ostream& out) const = 0;
};

std::ostream& operator<<(std::ostream& out, const ve_base& e);

class ve_file : public ve_base {
  public:
    ve_file(int code, std::string path) : code(code), path(std::move(path)) {}
    void output(std::ostream& out) const override;
    int code;
    std::string path;
};

// Prints the OpenSSL errors queued on this thread when it is printed.
class ve_crypt : public ve_base {
  public:
    explicit ve_crypt(std::string message) : message(std::move(message)) {}
    void output(std::ostream& out) const override;
    int code = kCryptFailed;
    std::string message;
};

class ve_badsig : public ve_base {
  public:
    void output(std::ostream& out) const override;
    int code = kBadSignature;
};

// Printing lists and then clears the problems the certificate tracker holds.
class ve_badcert : public ve_base {
  public:
    explicit ve_badcert(std::string names) : names(std::move(names)) {}
    void output(std::ostream& out) const override;
    int code = kBadCertificate;
    std::string names;
};

// Problems the chain check met, for the exception that reports them. One per
// process, used from the worker thread only; cleared before each verification so
// it does not grow for the daemon's life.
class CertificateTracker {
  public:
    static CertificateTracker& instance();
    void AddProblem(const std::string& problem, const std::string& name);
    std::vector<std::string>::const_iterator GetProblems() const { return problems_.begin(); }
    std::vector<std::string>::const_iterator GetEnd() const { return problems_.end(); }
    const std::string& names() const { return names_; }
    void Clear();

  private:
    std::vector<std::string> problems_;
    std::string names_;
};

// Takes the next queued OpenSSL error of this thread as text (with its data, when it
// carries text); false when the queue is empty.
bool getNextCryptErr(std::string& text);

}  // namespace verify_exceptions
