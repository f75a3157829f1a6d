// cmake --install of a build into a staging prefix, and the installed tools run from there:
// updpkg's help, and a whole update with the installed devsim and the updater beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/sim_device.h"

namespace {

// An installed program, started through the emulator in a cross build.
RunResult Installed(const std::string& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> argv = ExecWrapper();
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, env);
}

TEST(Install, TheToolsRunFromAStagingPrefix) {
    if (RunProgram({CMAKE_BIN, "--version"}).status != 0) GTEST_SKIP() << "cmake not found";
    const std::string base = MakeTempDir();
    const std::string prefix = base + "/usr";
    RunResult r = RunProgram({CMAKE_BIN, "--install", BUILD_DIR, "--prefix", prefix});
    if (r.status != 0 && r.err.find("Unknown argument --install") != std::string::npos) {
        GTEST_SKIP() << "this cmake has no --install";
    }
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    namespace fs = std::filesystem;
    EXPECT_TRUE(fs::is_symlink(prefix + "/bin/devsim"));
    for (const char* file : {"bin/updpkg", "bin/devsim", "libexec/epd-updater/devsim",
                             "libexec/epd-updater/updater"}) {
        EXPECT_TRUE(fs::is_regular_file(prefix + "/" + file)) << file;
    }
    // The manual pages, where the build could run the tools to make them.
    if (fs::exists(std::string(BUILD_DIR) + "/man")) {
        for (const char* page : {"devsim.1", "updpkg.1"}) {
            const std::string text = ReadHostFile(prefix + "/share/man/man1/" + page);
            EXPECT_EQ(text.rfind(".TH ", 0), 0u) << page;
            EXPECT_NE(text.find("usage: "), std::string::npos) << page;
        }
    }

    const std::string updpkg = prefix + "/bin/updpkg", devsim = prefix + "/bin/devsim";
    r = Installed(updpkg, {"--help"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("usage: updpkg", 0), 0u) << r.out;

    const std::string device = base + "/dev";
    r = Installed(devsim, {"create", device, "--sectors", "2097152"});
    ASSERT_EQ(r.status, 0) << r.err;
    WriteHostFile(base + "/kernel.img", std::string(5000, 'k'));
    r = Installed(updpkg,
                  {"build", "-o", device + "/mnt/updatesd/u.pkg", "kn=" + base + "/kernel.img:4"});
    ASSERT_EQ(r.status, 0) << r.err;
    // No UPDATER_BIN: devsim finds the updater installed beside it.
    r = Installed(devsim, {"boot", device, "/mnt/updatesd/u.pkg"}, {{"UPDATER_BIN", ""}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("update over after 1 run: device rebooted into its system, which runs "
                         "boot 0, hard 0, oem 0, rckn 0, rcfs 0, kn 4,"),
              std::string::npos)
        << r.out;
    fs::remove_all(base);
}

}  // namespace
