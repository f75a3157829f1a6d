// The region writer's chunk loop in the board's system-call pattern, on temporary host
// files (never a device): what the loop costs per chunk, the pattern it had before, and
// what a larger package buffer would save, with the chunk sizes and the read-back kept
// as they are.
//
//   WriteSeekRead  fread, write, lseek back, read, memcmp: the earlier pattern
//   WritePread     fread, write, pread at the chunk's first byte, memcmp: the device
//                  platform now, one system call fewer a chunk
//   WritePreadBuf  the same with a 64 KiB stdio buffer on the package stream
//
// Argument: the chunk length; each iteration copies and verifies one whole image
// (10 MiB for 512-byte chunks, 64 MiB for 256 KiB chunks).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Files {
    std::string dir, package, target;
    size_t size = 0;
};

size_t ImageSize(size_t chunk) {
    return chunk < 4096 ? (10u << 20) : (64u << 20);
}

bool MakeFiles(Files* f, size_t size) {
    char dir[] = "/tmp/bench_chunks.XXXXXX";
    if (!mkdtemp(dir)) return false;
    f->dir = dir;
    f->package = f->dir + "/package";
    f->target = f->dir + "/target";
    f->size = size;
    std::vector<unsigned char> data(1 << 20);
    unsigned x = 12345;
    FILE* p = std::fopen(f->package.c_str(), "wb");
    FILE* t = std::fopen(f->target.c_str(), "wb");
    if (!p || !t) return false;
    for (size_t done = 0; done < size; done += data.size()) {
        for (auto& b : data) b = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 24);
        std::fwrite(data.data(), 1, data.size(), p);
        std::fwrite(data.data(), 1, data.size(), t);  // the target exists at full length
    }
    std::fclose(p);
    std::fclose(t);
    return true;
}

void RemoveFiles(const Files& f) {
    unlink(f.package.c_str());
    unlink(f.target.c_str());
    rmdir(f.dir.c_str());
}

enum class Pattern { kWriteSeekRead, kWritePread, kWritePreadBuf };

void Loop(benchmark::State& state, Pattern pattern) {
    const size_t chunk = static_cast<size_t>(state.range(0));
    Files f;
    if (!MakeFiles(&f, ImageSize(chunk))) {
        state.SkipWithError("cannot make temporary files");
        return;
    }
    std::vector<unsigned char> image(chunk), back(chunk);
    std::vector<char> stdioBuf(64 * 1024);
    for (auto _ : state) {
        FILE* stream = std::fopen(f.package.c_str(), "r");
        int fd = open(f.target.c_str(), O_RDWR);
        if (!stream || fd < 0) {
            state.SkipWithError("cannot open temporary files");
            break;
        }
        if (pattern == Pattern::kWritePreadBuf) {
            setvbuf(stream, stdioBuf.data(), _IOFBF, stdioBuf.size());
        }
        off_t pos = 0;
        bool same = true;
        for (size_t done = 0; done < f.size && same; done += chunk, pos += chunk) {
            if (std::fread(image.data(), 1, chunk, stream) != chunk) same = false;
            if (pattern == Pattern::kWriteSeekRead) {
                same = same && write(fd, image.data(), chunk) == ssize_t(chunk) &&
                       lseek(fd, -off_t(chunk), SEEK_CUR) == pos &&
                       read(fd, back.data(), chunk) == ssize_t(chunk);
            } else {
                same = same && write(fd, image.data(), chunk) == ssize_t(chunk) &&
                       pread(fd, back.data(), chunk, pos) == ssize_t(chunk);
            }
            same = same && std::memcmp(image.data(), back.data(), chunk) == 0;
        }
        close(fd);
        std::fclose(stream);
        if (!same) {
            state.SkipWithError("read-back differs");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.size));
    RemoveFiles(f);
}

void BM_WriteSeekRead(benchmark::State& s) {
    Loop(s, Pattern::kWriteSeekRead);
}
void BM_WritePread(benchmark::State& s) {
    Loop(s, Pattern::kWritePread);
}
void BM_WritePreadBuf(benchmark::State& s) {
    Loop(s, Pattern::kWritePreadBuf);
}

BENCHMARK(BM_WriteSeekRead)->Arg(512)->Arg(262144)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WritePread)->Arg(512)->Arg(262144)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WritePreadBuf)->Arg(512)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
