// A simulated device with an open panel, and ways to look at what the panel module did:
// the driver's request log, the pixel memory (the shared file behind the mapping) and the
// glass.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "display/display.h"
#include "display/eink.h"
#include "tests/support/sim_device.h"

inline DeviceOptions PanelOptions(int width = 600, int height = 800, int bpp = 16) {
    DeviceOptions o;
    o.sectors = 65536;  // the memory plays no part here; keep the image small
    o.width = width;
    o.height = height;
    o.bpp = bpp;
    return o;
}

// Open descriptors of this process, to see that the panel gives back what it opened.
inline int OpenDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

class PanelTest : public ::testing::Test {
protected:
    void SetUp() override { MakeDevice(PanelOptions()); }
    void TearDown() override { eink_deinit(); }

    // A fresh device (closing the panel on the earlier one), left closed.
    void MakeDevice(const DeviceOptions& options) {
        eink_deinit();
        device_ = std::make_unique<SimDevice>(options);
        device_->Activate();
        width_ = options.width;
        log_seen_ = 0;
    }

    // Opens the panel and forgets the open-time requests.
    void Open() {
        ASSERT_EQ(eink_init(), 0);
        TakeLog();
    }

    const SimDevice& device() const { return *device_; }

    // Lines of sim/fb0.log written since the last call.
    std::vector<std::string> TakeLog() {
        std::string text = device_->ReadFile("sim/fb0.log");
        std::vector<std::string> lines;
        std::istringstream in(text.substr(std::min(log_seen_, text.size())));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        log_seen_ = text.size();
        return lines;
    }

    // Pixel (x, y) of the pixel memory or of the glass, little-endian 16-bit.
    uint16_t MemoryPixel(int x, int y) const {
        return PixelOf(device_->ReadFile("/dev/fb0"), x, y);
    }
    uint16_t GlassPixel(int x, int y) const {
        return PixelOf(device_->ReadFile("sim/panel.raw"), x, y);
    }
    uint16_t PixelOf(const std::string& raw, int x, int y) const {
        const size_t at = (static_cast<size_t>(y) * width_ + x) * 2;
        if (at + 1 >= raw.size()) return 0xBAD0;  // shows up as a mismatch
        return static_cast<uint16_t>(static_cast<uint8_t>(raw[at]) |
                                     static_cast<uint8_t>(raw[at + 1]) << 8);
    }

    std::unique_ptr<SimDevice> device_;
    int width_ = 600;
    size_t log_seen_ = 0;
};

using Lines = std::vector<std::string>;
