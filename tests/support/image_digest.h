// A digest of what a simulated device's (sparse) memory image stores, for tests that must
// show a run left it byte for byte as it was.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "package/signature.h"

// A digest of every stored extent of a (sparse) image with its position: equal digests mean
// the image is byte for byte as it was.
inline std::string ImageDigest(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    if (fd < 0) return "";
    pkgsig::Digest digest;
    const off_t end = ::lseek(fd, 0, SEEK_END);
    std::vector<uint8_t> buf(1 << 20);
    for (off_t pos = 0; pos < end;) {
        off_t data = ::lseek(fd, pos, SEEK_DATA);
        if (data < 0) break;
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0) hole = end;
        const int64_t at = data;
        digest.Update(reinterpret_cast<const uint8_t*>(&at), sizeof(at));
        for (off_t p = data; p < hole;) {
            ssize_t got = ::pread(fd, buf.data(), size_t(std::min<off_t>(hole - p, 1 << 20)), p);
            if (got <= 0) break;
            digest.Update(buf.data(), size_t(got));
            p += got;
        }
        pos = hole;
    }
    ::close(fd);
    uint8_t out[pkgsig::kDigestSize];
    digest.Final(out);
    return std::string(reinterpret_cast<char*>(out), sizeof(out));
}
