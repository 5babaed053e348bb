#include "foundation/resources/PropertyListShape.h"

#include <cstdint>
#include <string>
#include <vector>

namespace foundation {

namespace {

bool startsWith(std::string_view s, size_t at, std::string_view prefix) {
    return s.size() - at >= prefix.size() && s.compare(at, prefix.size(), prefix) == 0;
}

bool isNameEnd(char c) {
    return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The container element named at `at` (just after "<" or "</"), if any.
bool isContainerName(std::string_view xml, size_t at) {
    for (std::string_view name : {std::string_view("array"), std::string_view("dict")}) {
        if (startsWith(xml, at, name) &&
            (at + name.size() == xml.size() || isNameEnd(xml[at + name.size()])))
            return true;
    }
    return false;
}

}  // namespace

Status checkXmlPropertyListShape(std::string_view xml, size_t maxDepth) {
    size_t depth = 0;
    size_t i = 0;
    while ((i = xml.find('<', i)) != std::string_view::npos) {
        std::string_view closer;
        if (startsWith(xml, i, "<!--"))
            closer = "-->";
        else if (startsWith(xml, i, "<![CDATA["))
            closer = "]]>";
        else if (startsWith(xml, i, "<?") || startsWith(xml, i, "<!"))
            closer = ">";
        if (!closer.empty()) {
            size_t end = xml.find(closer, i + 2);
            if (end == std::string_view::npos) break;  // unterminated: the parser refuses it
            i = end + closer.size();
            continue;
        }
        if (startsWith(xml, i, "</")) {
            if (isContainerName(xml, i + 2) && depth > 0) --depth;
            i += 2;
            continue;
        }
        if (isContainerName(xml, i + 1)) {
            size_t end = xml.find('>', i + 1);
            if (end == std::string_view::npos) break;
            if (xml[end - 1] != '/' && ++depth > maxDepth)
                return Status::failure("containers nested more than " + std::to_string(maxDepth) +
                                       " deep");
            i = end + 1;
            continue;
        }
        ++i;
    }
    size_t end = xml.find_last_not_of(" \t\r\n");
    std::string_view body = xml.substr(0, end == std::string_view::npos ? 0 : end + 1);
    if (xml.find("<plist") != std::string_view::npos && !body.ends_with("</plist>"))
        return Status::failure("text ends before </plist>");
    return Status::success();
}

namespace {

// A big-endian unsigned number of `width` bytes at `at`; the caller has checked
// that the bytes lie inside the input.
uint64_t bigEndian(std::string_view b, size_t at, size_t width) {
    uint64_t v = 0;
    for (size_t k = 0; k < width; ++k) v = (v << 8) | static_cast<uint8_t>(b[at + k]);
    return v;
}

class BinaryShape {
public:
    BinaryShape(std::string_view b, size_t maxDepth, size_t maxNodes)
        : b_(b), maxDepth_(maxDepth), maxNodes_(maxNodes) {}

    Status check();

private:
    struct Children {
        bool container = false;
        uint64_t first = 0;  // offset of the first reference
        uint64_t count = 0;  // number of references
    };
    struct Frame {
        uint64_t object;
        Children children;
        uint64_t next = 0;
    };
    enum class Mark : uint8_t { Unseen, Open, Done };

    bool objectOffset(uint64_t index, uint64_t& offset) const;
    bool children(uint64_t offset, Children& out) const;
    uint64_t reference(const Children& c, uint64_t k) const {
        return bigEndian(b_, c.first + k * refSize_, refSize_);
    }

    std::string_view b_;
    size_t maxDepth_;
    size_t maxNodes_;
    size_t offsetSize_ = 0;
    size_t refSize_ = 0;
    uint64_t objects_ = 0;
    uint64_t top_ = 0;
    uint64_t tableOffset_ = 0;
    uint64_t objectsEnd_ = 0;  // objects lie in [8, objectsEnd_)
};

constexpr size_t kHeaderSize = 8;   // "bplist00"
constexpr size_t kTrailerSize = 32;

bool BinaryShape::objectOffset(uint64_t index, uint64_t& offset) const {
    offset = bigEndian(b_, tableOffset_ + index * offsetSize_, offsetSize_);
    return offset >= kHeaderSize && offset < objectsEnd_;
}

bool BinaryShape::children(uint64_t offset, Children& out) const {
    uint8_t marker = static_cast<uint8_t>(b_[offset]);
    uint8_t type = marker >> 4;
    // 0xA array, 0xB ordered set, 0xC set, 0xD dictionary; the rest hold no references.
    if (type < 0xA || type > 0xD) {
        out = {};
        return true;
    }
    uint64_t count = marker & 0x0F;
    uint64_t at = offset + 1;
    if (count == 0x0F) {
        // The count follows as an integer object: marker 0x1n, then 2^n bytes.
        if (at >= objectsEnd_) return false;
        uint8_t intMarker = static_cast<uint8_t>(b_[at]);
        if ((intMarker >> 4) != 0x1 || (intMarker & 0x0F) > 3) return false;
        size_t width = size_t{1} << (intMarker & 0x0F);
        if (objectsEnd_ - at - 1 < width) return false;
        count = bigEndian(b_, at + 1, width);
        at += 1 + width;
    }
    if (type == 0xD) {
        if (count > UINT64_MAX / 2) return false;
        count *= 2;  // keys, then values
    }
    if (at > objectsEnd_ || count > (objectsEnd_ - at) / refSize_) return false;
    out = {true, at, count};
    return true;
}

Status BinaryShape::check() {
    if (b_.size() < kHeaderSize + kTrailerSize || !startsWith(b_, 0, "bplist"))
        return Status::failure("too short for a binary property list");
    size_t t = b_.size() - kTrailerSize;
    offsetSize_ = static_cast<uint8_t>(b_[t + 6]);
    refSize_ = static_cast<uint8_t>(b_[t + 7]);
    objects_ = bigEndian(b_, t + 8, 8);
    top_ = bigEndian(b_, t + 16, 8);
    tableOffset_ = bigEndian(b_, t + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8)
        return Status::failure("bad offset or reference size in the trailer");
    if (objects_ == 0 || top_ >= objects_)
        return Status::failure("bad object count or top object in the trailer");
    if (tableOffset_ < kHeaderSize || tableOffset_ > t ||
        objects_ > (t - tableOffset_) / offsetSize_)
        return Status::failure("offset table outside the data");
    objectsEnd_ = tableOffset_;

    // Depth-first walk from the top object with an explicit stack; each object is
    // examined once and remembers its depth and its expanded size, so shared
    // references cost nothing more and the walk stays linear.
    std::vector<Mark> mark(objects_, Mark::Unseen);
    std::vector<uint32_t> depth(objects_, 0);
    std::vector<uint64_t> nodes(objects_, 0);
    std::vector<Frame> stack;

    auto open = [&](uint64_t index) -> Status {
        if (index >= objects_) return Status::failure("reference to a missing object");
        if (mark[index] == Mark::Open) return Status::failure("reference cycle");
        if (mark[index] == Mark::Done) return Status::success();
        uint64_t offset = 0;
        Children c;
        if (!objectOffset(index, offset) || !children(offset, c))
            return Status::failure("object outside the data");
        if (stack.size() > maxDepth_)
            return Status::failure("containers nested more than " + std::to_string(maxDepth_) +
                                   " deep");
        mark[index] = Mark::Open;
        stack.push_back({index, c, 0});
        return Status::success();
    };

    if (Status s = open(top_); !s) return s;
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next < f.children.count) {
            uint64_t child = reference(f.children, f.next++);
            if (Status s = open(child); !s) return s;
            continue;
        }
        uint64_t index = f.object;
        uint64_t total = 1;
        uint32_t deepest = 0;
        for (uint64_t k = 0; k < f.children.count; ++k) {
            uint64_t child = reference(f.children, k);
            total += nodes[child];
            if (total > maxNodes_)
                return Status::failure("more than " + std::to_string(maxNodes_) + " values");
            if (depth[child] > deepest) deepest = depth[child];
        }
        nodes[index] = total;
        // Nesting counts containers on the longest path down, shared parts included.
        depth[index] = f.children.container ? deepest + 1 : 0;
        if (depth[index] > maxDepth_)
            return Status::failure("containers nested more than " + std::to_string(maxDepth_) +
                                   " deep");
        mark[index] = Mark::Done;
        stack.pop_back();
    }
    return Status::success();
}

}  // namespace

Status checkBinaryPropertyListShape(std::string_view bytes, size_t maxDepth, size_t maxNodes) {
    return BinaryShape(bytes, maxDepth, maxNodes).check();
}

}  // namespace foundation
