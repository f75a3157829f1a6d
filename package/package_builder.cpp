/*
 * Lays out a package as bytes: a header, the extension, then for each section a head followed by
 * its data. BuildPackage makes the whole package in memory, while PackageLayout keeps only the
 * header, extension and heads and has Read fetch section data through a callback. Both write
 * through the same Append functions, so equal inputs give the same header and heads either way.
 */
#include "package/package_builder.h"

#include <cstring>

namespace pkgbuild {

namespace {

// A tag takes four bytes whatever its length: "kn" becomes k, n, 0, 0, and a longer tag is cut. A
// tag of four characters has no zero after it.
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

// Each offset is that of a section's data, past its own head. An empty section still moves the
// next one on by a head.
std::vector<int64_t> DataOffsets(const std::vector<SectionSpec>& sections, size_t extensionLength) {
    std::vector<int64_t> offsets;
    int64_t next = static_cast<int64_t>(sizeof(pkgfmt::Header) + extensionLength);
    for (const SectionSpec& s : sections) {
        offsets.push_back(next + static_cast<int64_t>(sizeof(pkgfmt::SectionHead)));
        next += static_cast<int64_t>(sizeof(pkgfmt::SectionHead) + s.data.size());
    }
    return offsets;
}

PackageLayout::PackageLayout(const std::vector<SectionLayout>& sections,
                             const std::vector<uint8_t>& extension,
                             const std::vector<uint8_t>& headerBody) {
    // Records what was appended to held_ since `from` as the next piece of the package, so it has
    // to run before the piece for the data that follows.
    auto hold = [this](size_t from) {
        const int64_t length = int64_t(held_.size() - from);
        pieces_.push_back({size_, length, int64_t(from), 0});
        size_ += length;
    };
    AppendHeader(held_, static_cast<int32_t>(extension.size()), headerBody);
    AppendBytes(held_, extension);
    hold(0);
    for (size_t i = 0; i < sections.size(); ++i) {
        const SectionLayout& s = sections[i];
        const size_t from = held_.size();
        AppendSectionHead(held_, s.tag, s.version, static_cast<int32_t>(s.size));
        hold(from);
        if (s.size > 0) {
            // The -1 marks data that Read asks the image for; 0 could not, being where the header
            // starts in held_.
            pieces_.push_back({size_, s.size, -1, i});
            size_ += s.size;
        }
    }
}

// Returns the bytes filled, fewer than asked at the package's end, or -1 when the image fails.
// Pieces adjoin in ascending order, so one pass is enough: with pieces at 0 to 99 and 100 to 399,
// reading 50 bytes at 90 takes 10 from the first, then 40 from the second.
int64_t PackageLayout::Read(int64_t offset, uint8_t* out, size_t length,
                            const ImageReader& image) const {
    int64_t done = 0;
    for (const Piece& p : pieces_) {
        if (done == int64_t(length)) break;
        const int64_t at = offset + done;
        if (at >= p.at + p.length || at < p.at) continue;
        const int64_t within = at - p.at;
        const int64_t left = int64_t(length) - done;
        const int64_t n = p.length - within < left ? p.length - within : left;
        if (p.held >= 0) {
            std::memcpy(out + done, held_.data() + p.held + within, size_t(n));
        } else if (!image(p.section, within, out + done, size_t(n))) {
            return -1;
        }
        done += n;
    }
    return done;
}

void AppendHeader(std::vector<uint8_t>& out, int32_t extensionLength,
                  const std::vector<uint8_t>& headerBody) {
    pkgfmt::Header header;
    std::memset(&header, 0, sizeof(header));
    // A short body leaves the rest zero, and a long one is cut to the field.
    for (size_t i = 0; i < headerBody.size() && i < sizeof(header.body); ++i) {
        header.body[i] = headerBody[i];
    }
    header.extensionLength.set(extensionLength);
    AppendBytes(out, &header, sizeof(header));
}

// These fields must add up to sizeof(pkgfmt::SectionHead), by which DataOffsets counts.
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
