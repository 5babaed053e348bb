/*
 * Lends raw pointers into one block for reading and writing; only the count the caller reports
 * afterwards moves an index.
 */
#include "webd/relay/QOVSHBuffer.h"

namespace webd {

QOVSHBuffer::QOVSHBuffer(size_t length)
    : buf_(std::make_unique_for_overwrite<char[]>(length)), bufLength_(length) {}

size_t QOVSHBuffer::readBuf(char** out) {
    if (out) *out = buf_.get() + offset_;
    return length_ - offset_;
}

bool QOVSHBuffer::bytesRead(size_t n) {
    if (n > length_ - offset_) return false;
    offset_ += n;
    // With 4096 of 4096 written and 4095 read, writeBuf still answers 0; reading the last byte
    // frees all 4096.
    if (offset_ == length_) offset_ = length_ = 0;
    return true;
}

size_t QOVSHBuffer::writeBuf(char** out) {
    if (out) *out = buf_.get() + length_;
    return bufLength_ - length_;
}

bool QOVSHBuffer::bytesWritten(size_t n) {
    // Unlike length_ + n, this subtraction cannot wrap for a huge n.
    if (n > bufLength_ - length_) return false;
    length_ += n;
    return true;
}

}  // namespace webd
