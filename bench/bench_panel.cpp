// Time to put a full panel of text (50 x 36 cells on the 600 x 800 panel) on a simulated
// device through epd_display, as the updater's console does: one message per row, and the
// whole screen as one message. Each refresh goes through the simulated driver (glass file,
// sim/fb0.log), so the figures include what the simulator adds on top of the drawing.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "display/display.h"
#include "display/eink.h"
#include "platform/platform.h"
#include "tools/devsim/devsim.h"

namespace {

constexpr int kColumns = 50;
constexpr int kRows = 36;

std::string g_root;

// One row of printable text, different per row so every cell really changes.
std::string RowText(int row) {
    std::string text;
    for (int c = 0; c < kColumns; ++c) text += static_cast<char>('!' + (row * 7 + c) % 94);
    return text;
}

bool SetUpDevice() {
    char dir[] = "/tmp/bench_panel.XXXXXX";
    if (!mkdtemp(dir)) return false;
    g_root = dir;
    std::string error;
    if (!CreateDevice(g_root, DeviceOptions(), &error)) {
        std::fprintf(stderr, "bench_panel: %s\n", error.c_str());
        return false;
    }
    setenv("UPDATER_SIM_ROOT", g_root.c_str(), 1);
    setenv("UPDATER_SIM_INSTANT", "1", 1);
    return plat::Init() == 0 && eink_init() == 0;
}

// The refresh log grows with every request; keep it from growing without bound.
void TruncateLog() {
    const std::string log = g_root + "/sim/fb0.log";
    if (truncate(log.c_str(), 0) != 0 && errno != ENOENT) std::perror(log.c_str());
}

void BM_PanelRowByRow(benchmark::State& state) {
    std::string rows[kRows];
    for (int r = 0; r < kRows; ++r) rows[r] = RowText(r);
    for (auto _ : state) {
        epd_set_xypoint(0, 0);
        for (int r = 0; r < kRows; ++r) epd_display("%s", rows[r].c_str());
        state.PauseTiming();
        TruncateLog();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kColumns * kRows);
}
BENCHMARK(BM_PanelRowByRow)->Unit(benchmark::kMillisecond);

void BM_PanelOneMessage(benchmark::State& state) {
    std::string screen;
    for (int r = 0; r < kRows; ++r) screen += RowText(r);
    for (auto _ : state) {
        epd_set_xypoint(0, 0);
        epd_display("%s", screen.c_str());
        state.PauseTiming();
        TruncateLog();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kColumns * kRows);
}
BENCHMARK(BM_PanelOneMessage)->Unit(benchmark::kMillisecond);

// The drawing alone: the renderer into a plain buffer, no driver and no refresh.
// Registered last: it points the console away from the panel.
void BM_RendererOnly(benchmark::State& state) {
    static uint16_t pixels[600 * 800];
    epb_textfont_init(pixels, 600, 800);
    std::string screen;
    for (int r = 0; r < kRows; ++r) screen += RowText(r);
    for (auto _ : state) {
        epd_set_xypoint(0, 0);
        display_char2fonts(screen.c_str());
        benchmark::DoNotOptimize(pixels);
    }
    state.SetItemsProcessed(state.iterations() * kColumns * kRows);
}
BENCHMARK(BM_RendererOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!SetUpDevice()) {
        std::fprintf(stderr, "bench_panel: cannot open a simulated panel\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    eink_deinit();
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);  // leave no temporary device behind
    return 0;
}
