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
    // Not a character XML allows, and the library's string accessors abort on it.
    if (xml.find('\0') != std::string_view::npos) return Status::failure("NUL byte in the text");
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
    BinaryShape(std::string_view b, const PropertyListLimits& limits) : b_(b), limits_(limits) {}

    Status check();

  private:
    // What the walk needs to know of one object.
    struct Object {
        bool container = false;
        bool string = false;
        uint64_t unit = 1;     // bytes per character of a string
        uint64_t first = 0;    // offset of the first reference or byte
        uint64_t count = 0;    // references, or characters or bytes
        uint64_t payload = 0;  // bytes of text or data
    };
    struct Frame {
        uint64_t index;
        Object object;
        uint64_t next = 0;
    };
    enum class Mark : uint8_t { Unseen, Open, Done };

    bool objectOffset(uint64_t index, uint64_t& offset) const;
    bool describe(uint64_t offset, Object& out) const;
    bool holdsNul(const Object& o) const;
    uint64_t reference(const Object& o, uint64_t k) const {
        return bigEndian(b_, o.first + k * refSize_, refSize_);
    }
    Status open(uint64_t index);
    Status close();

    std::string_view b_;
    PropertyListLimits limits_;
    size_t offsetSize_ = 0;
    size_t refSize_ = 0;
    uint64_t objects_ = 0;
    uint64_t tableOffset_ = 0;
    uint64_t objectsEnd_ = 0;  // objects lie in [8, objectsEnd_)
    uint64_t examined_ = 0;    // payload bytes of the distinct objects examined

    std::vector<Mark> mark_;
    std::vector<uint32_t> depth_;
    std::vector<uint64_t> nodes_;
    std::vector<uint64_t> bytes_;
    std::vector<Frame> stack_;
};

constexpr size_t kHeaderSize = 8;  // "bplist00"
constexpr size_t kTrailerSize = 32;

bool BinaryShape::objectOffset(uint64_t index, uint64_t& offset) const {
    offset = bigEndian(b_, tableOffset_ + index * offsetSize_, offsetSize_);
    return offset >= kHeaderSize && offset < objectsEnd_;
}

bool BinaryShape::describe(uint64_t offset, Object& out) const {
    out = {};
    uint8_t marker = static_cast<uint8_t>(b_[offset]);
    uint8_t type = marker >> 4;
    // 0x4 data, 0x5 ASCII and 0x6 UTF-16 strings carry a payload that the parser
    // copies at every use; 0xA array, 0xB ordered set, 0xC set and 0xD dictionary
    // hold references. The rest is small and left to the parser.
    out.container = type >= 0xA && type <= 0xD;
    out.string = type == 0x5 || type == 0x6;
    if (!out.container && !out.string && type != 0x4) return true;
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
    uint64_t unit = type == 0x6 ? 2 : 1;
    if (out.container) {
        if (type == 0xD) {
            if (count > UINT64_MAX / 2) return false;
            count *= 2;  // keys, then values
        }
        unit = refSize_;
    }
    if (at > objectsEnd_ || count > (objectsEnd_ - at) / unit) return false;
    out.unit = unit;
    out.first = at;
    out.count = count;
    out.payload = out.container ? 0 : count * unit;
    return true;
}

// The library's string accessors abort on a string that holds a NUL character.
bool BinaryShape::holdsNul(const Object& o) const {
    for (uint64_t k = 0; k < o.count; ++k)
        if (bigEndian(b_, o.first + k * o.unit, o.unit) == 0) return true;
    return false;
}

Status BinaryShape::open(uint64_t index) {
    if (index >= objects_) return Status::failure("reference to a missing object");
    if (mark_[index] == Mark::Open) return Status::failure("reference cycle");
    if (mark_[index] == Mark::Done) return Status::success();
    uint64_t offset = 0;
    Object o;
    if (!objectOffset(index, offset) || !describe(offset, o))
        return Status::failure("object outside the data");
    examined_ += o.payload;
    if (examined_ > limits_.maxBytes)
        return Status::failure("more than " + std::to_string(limits_.maxBytes) +
                               " bytes of text and data");
    if (o.string && holdsNul(o)) return Status::failure("string holding a NUL character");
    if (stack_.size() > limits_.maxDepth)
        return Status::failure("containers nested more than " + std::to_string(limits_.maxDepth) +
                               " deep");
    mark_[index] = Mark::Open;
    stack_.push_back({index, o, 0});
    return Status::success();
}

// All children of the top frame are done: its depth and expanded size are known.
Status BinaryShape::close() {
    const Frame& f = stack_.back();
    uint64_t nodes = 1, bytes = f.object.payload;
    uint32_t deepest = 0;
    if (f.object.container) {
        for (uint64_t k = 0; k < f.object.count; ++k) {
            uint64_t child = reference(f.object, k);
            nodes += nodes_[child];
            bytes += bytes_[child];
            if (depth_[child] > deepest) deepest = depth_[child];
            // Checked at each step, so that the sums cannot overflow.
            if (nodes > limits_.maxNodes)
                return Status::failure("more than " + std::to_string(limits_.maxNodes) + " values");
            if (bytes > limits_.maxBytes)
                return Status::failure("more than " + std::to_string(limits_.maxBytes) +
                                       " bytes of text and data");
        }
    }
    // Nesting counts containers on the longest path down, shared parts included.
    uint32_t depth = f.object.container ? deepest + 1 : 0;
    if (depth > limits_.maxDepth)
        return Status::failure("containers nested more than " + std::to_string(limits_.maxDepth) +
                               " deep");
    nodes_[f.index] = nodes;
    bytes_[f.index] = bytes;
    depth_[f.index] = depth;
    mark_[f.index] = Mark::Done;
    stack_.pop_back();
    return Status::success();
}

Status BinaryShape::check() {
    if (b_.size() < kHeaderSize + kTrailerSize || !startsWith(b_, 0, "bplist"))
        return Status::failure("too short for a binary property list");
    size_t t = b_.size() - kTrailerSize;
    offsetSize_ = static_cast<uint8_t>(b_[t + 6]);
    refSize_ = static_cast<uint8_t>(b_[t + 7]);
    objects_ = bigEndian(b_, t + 8, 8);
    uint64_t top = bigEndian(b_, t + 16, 8);
    tableOffset_ = bigEndian(b_, t + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8)
        return Status::failure("bad offset or reference size in the trailer");
    if (objects_ == 0 || top >= objects_)
        return Status::failure("bad object count or top object in the trailer");
    if (tableOffset_ < kHeaderSize || tableOffset_ > t ||
        objects_ > (t - tableOffset_) / offsetSize_)
        return Status::failure("offset table outside the data");
    objectsEnd_ = tableOffset_;

    // Depth-first walk from the top object with an explicit stack; each object is
    // examined once and remembers its depth and expanded size, so that shared
    // references cost nothing more and the walk stays linear in the input.
    mark_.assign(objects_, Mark::Unseen);
    depth_.assign(objects_, 0);
    nodes_.assign(objects_, 0);
    bytes_.assign(objects_, 0);
    if (Status s = open(top); !s) return s;
    while (!stack_.empty()) {
        Frame& f = stack_.back();
        if (f.object.container && f.next < f.object.count) {
            uint64_t child = reference(f.object, f.next++);
            if (Status s = open(child); !s) return s;
        } else if (Status s = close(); !s) {
            return s;
        }
    }
    return Status::success();
}

}  // namespace

Status checkBinaryPropertyListShape(std::string_view bytes, const PropertyListLimits& limits) {
    return BinaryShape(bytes, limits).check();
}

}  // namespace foundation
