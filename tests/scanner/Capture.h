// Captures what the code under test writes to standard output or standard error.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

// Sends the stream's descriptor to a temporary file on construction; the first text() call, or
// else the destructor, puts it back and reads the file into a string.
class Capture {
  public:
    explicit Capture(FILE* stream) : stream_(stream), fd_(fileno(stream)) {
        // Text already buffered must reach the old destination, not the capture.
        fflush(stream_);
        file_ = tmpfile();
        saved_ = dup(fd_);
        dup2(fileno(file_), fd_);
    }
    ~Capture() { finish(); }
    std::string text() {
        finish();
        return text_;
    }

  private:
    void finish() {
        // A negative saved_ marks the work as done, so the destructor after text() does nothing.
        if (saved_ < 0) return;
        fflush(stream_);
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
        rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, file_)) > 0) text_.append(buf, n);
        fclose(file_);
    }
    FILE* stream_;
    int fd_;
    FILE* file_ = nullptr;
    int saved_ = -1;
    std::string text_;
};
