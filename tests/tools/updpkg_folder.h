// The tests of the updpkg program share this: a temporary folder of their own, removed after
// each test, and updpkg run in it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/sim_device.h"

class UpdpkgFolder : public testing::Test {
protected:
    void SetUp() override {
        dir_ = MakeTempDir();
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    std::string P(const std::string& name) const { return dir_ + "/" + name; }
    RunResult Updpkg(std::vector<std::string> args) const {
        args.insert(args.begin(), UPDPKG_BIN);
        return RunProgram(args);
    }
    // The output with the temporary folder shown as DIR, for comparing with expected files.
    std::string Portable(std::string text) const {
        for (size_t at; (at = text.find(dir_)) != std::string::npos;)
            text.replace(at, dir_.size(), "DIR");
        return text;
    }

    std::string dir_;
};
