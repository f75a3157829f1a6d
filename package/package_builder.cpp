/*
 * Builds package bytes by appending to a vector: header, extension block, then a head and data per
 * section. BuildPackage and DataOffsets must add up the same sizes, or the offsets would miss the
 * data. The Append functions write at the end of `out`, so the order of calls is the order in the
 * file.
 */
#include "package/package_builder.h"

#include <cstring>

namespace pkgbuild {

namespace {

// Copying at most four bytes into a zeroed array keeps a section head at 12 bytes whatever the
// tag's length.
void AppendTag(std::vector<uint8_t>& out, const std::string& tag) {
    char bytes[4] = {0, 0, 0, 0};
    std::memcpy(bytes, tag.data(), tag.size() < 4 ? tag.size() : 4);
    AppendBytes(out, bytes, sizeof(bytes));
}

}  // namespace

std::vector<uint8_t> BuildPackage(const std::vector<SectionSpec>& sections,
                                  const std::vector<uint8_t>& extension,
                                  const std::vector<uint8_t>& headerBody) {
    size_t total = sizeof(pkgfmt::Header) + extension.size();
    for (const SectionSpec& s : sections) total += sizeof(pkgfmt::SectionHead) + s.data.size();
    std::vector<uint8_t> out;
    out.reserve(total);
    AppendHeader(out, static_cast<int32_t>(extension.size()), headerBody);
    AppendBytes(out, extension);
    for (const SectionSpec& s : sections) AppendSection(out, s);
    return out;
}

std::vector<int64_t> DataOffsets(const std::vector<SectionSpec>& sections, size_t extensionLength) {
    std::vector<int64_t> offsets;
    // `next` is where the coming section's head starts. Without an extension, a first section of
    // 100 bytes has its data at 40 + 12 = 52, its end at 152, and the second section's data at
    // 164.
    int64_t next = static_cast<int64_t>(sizeof(pkgfmt::Header) + extensionLength);
    for (const SectionSpec& s : sections) {
        offsets.push_back(next + static_cast<int64_t>(sizeof(pkgfmt::SectionHead)));
        next += static_cast<int64_t>(sizeof(pkgfmt::SectionHead) + s.data.size());
    }
    return offsets;
}

void AppendHeader(std::vector<uint8_t>& out, int32_t extensionLength,
                  const std::vector<uint8_t>& headerBody) {
    pkgfmt::Header header;
    // A short headerBody leaves the rest of the 36 bytes zero.
    std::memset(&header, 0, sizeof(header));
    for (size_t i = 0; i < headerBody.size() && i < sizeof(header.body); ++i) {
        header.body[i] = headerBody[i];
    }
    header.extensionLength.set(extensionLength);
    AppendBytes(out, &header, sizeof(header));
}

void AppendSectionHead(std::vector<uint8_t>& out, const std::string& tag, int32_t version,
                       int32_t size) {
    AppendTag(out, tag);
    AppendLe32(out, version);
    AppendLe32(out, size);
}

void AppendSection(std::vector<uint8_t>& out, const SectionSpec& section) {
    AppendSectionHead(out, section.tag, section.version, static_cast<int32_t>(section.data.size()));
    AppendBytes(out, section.data);
}

void AppendBytes(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// `data` must not point into `out`, because the insert may move the vector's storage.
void AppendBytes(std::vector<uint8_t>& out, const void* data, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    out.insert(out.end(), p, p + length);
}

void AppendLe32(std::vector<uint8_t>& out, int32_t value) {
    Le32 field;
    field.set(value);
    AppendBytes(out, field.b, sizeof(field.b));
}

}  // namespace pkgbuild
