/* A TCG plugin for qemu-arm (user mode, plugin interface version 1 as in QEMU 7.2): counts
 * the guest instructions executed, grouped by the symbol of a static program each one lies in.
 *
 *   qemu-arm -plugin ./insn_count_plugin.so,syms=SYMS,out=OUT PROGRAM ARGS...
 *
 * SYMS: lines "ADDRESS SIZE NAME" (hexadecimal, as `nm -S -n --defined-only` prints them
 * with the type letter left out). Each process the program is written to OUT.PID (a child that
 * ends without running another program writes its own): lines "COUNT NAME", the total first
 * as "COUNT *total", instructions outside every symbol as "COUNT *other".
 *
 * The interface is declared here rather than taken from a header: the distribution's emulator
 * is built with plugin support but ships no header, and these few calls are all this needs.
 * Each run of instructions of one translated block that lie in one symbol adds its length to
 * that symbol's counter inline, when its first instruction runs. The counters are plain adds:
 * run the program on one host processor (taskset) so that two guest threads never race on
 * one. */
#include <inttypes.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define PLUGIN_EXPORT __attribute__((visibility("default")))

typedef uint64_t qemu_plugin_id_t;
typedef struct {
    const char* target_name;
    struct {
        int min;
        int cur;
    } version;
    bool system_emulation;
    union {
        struct {
            int smp_vcpus;
            int max_vcpus;
        } system;
    };
} qemu_info_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb* tb);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void* userdata);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb* tb);
struct qemu_plugin_insn* qemu_plugin_tb_get_insn(const struct qemu_plugin_tb* tb, size_t idx);
uint64_t qemu_plugin_insn_vaddr(const struct qemu_plugin_insn* insn);
void qemu_plugin_register_vcpu_insn_exec_inline(struct qemu_plugin_insn* insn,
                                                enum qemu_plugin_op op, void* ptr, uint64_t imm);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb,
                                    void* userdata);

PLUGIN_EXPORT int qemu_plugin_version = 1;

struct symbol {
    uint64_t start, end;
    char* name;
    uint64_t count;
};

static struct symbol* symbols;
static size_t nsymbols;
static uint64_t other;  /* instructions in no symbol */
static char out_path[4096];

/* The symbol holding `address`, or NULL; symbols are sorted and do not overlap. */
static struct symbol* find(uint64_t address) {
    size_t lo = 0, hi = nsymbols;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (symbols[mid].end <= address)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < nsymbols && symbols[lo].start <= address && address < symbols[lo].end)
        return &symbols[lo];
    return NULL;
}

static void translated(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
    (void)id;
    size_t n = qemu_plugin_tb_n_insns(tb);
    size_t i = 0;
    while (i < n) {
        struct qemu_plugin_insn* first = qemu_plugin_tb_get_insn(tb, i);
        struct symbol* s = find(qemu_plugin_insn_vaddr(first));
        size_t j = i + 1;
        while (j < n && find(qemu_plugin_insn_vaddr(qemu_plugin_tb_get_insn(tb, j))) == s) ++j;
        qemu_plugin_register_vcpu_insn_exec_inline(first, QEMU_PLUGIN_INLINE_ADD_U64,
                                                   s ? &s->count : &other, j - i);
        i = j;
    }
}

static void ended(qemu_plugin_id_t id, void* userdata) {
    (void)id;
    (void)userdata;
    char path[4200];
    snprintf(path, sizeof path, "%s.%d", out_path, (int)getpid());
    FILE* f = fopen(path, "w");
    if (f == NULL) return;
    uint64_t total = other;
    for (size_t i = 0; i < nsymbols; ++i) total += symbols[i].count;
    fprintf(f, "%" PRIu64 " *total\n%" PRIu64 " *other\n", total, other);
    for (size_t i = 0; i < nsymbols; ++i)
        if (symbols[i].count) fprintf(f, "%" PRIu64 " %s\n", symbols[i].count, symbols[i].name);
    fclose(f);
}

static int compare(const void* a, const void* b) {
    const struct symbol* x = a;
    const struct symbol* y = b;
    return x->start < y->start ? -1 : x->start > y->start;
}

static bool load(const char* path) {
    FILE* f = fopen(path, "r");
    if (f == NULL) return false;
    size_t room = 0;
    char line[4096];
    while (fgets(line, sizeof line, f)) {
        unsigned long long start, size;
        char name[3072];
        if (sscanf(line, "%llx %llx %3071s", &start, &size, name) != 3 || size == 0) continue;
        if (nsymbols == room) {
            room = room ? 2 * room : 4096;
            symbols = realloc(symbols, room * sizeof *symbols);
            if (symbols == NULL) return false;
        }
        /* A Thumb function's address has its low bit set. */
        start &= ~1ull;
        symbols[nsymbols++] = (struct symbol){start, start + size, strdup(name), 0};
    }
    fclose(f);
    qsort(symbols, nsymbols, sizeof *symbols, compare);
    /* Aliases and overlaps: each address belongs to the first symbol that starts there. */
    size_t kept = 0;
    for (size_t i = 0; i < nsymbols; ++i) {
        if (kept > 0 && symbols[i].start < symbols[kept - 1].end) continue;
        symbols[kept++] = symbols[i];
    }
    nsymbols = kept;
    return true;
}

PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info, int argc,
                                      char** argv) {
    (void)info;
    const char* syms = NULL;
    for (int i = 0; i < argc; ++i) {
        if (strncmp(argv[i], "syms=", 5) == 0) syms = argv[i] + 5;
        if (strncmp(argv[i], "out=", 4) == 0)
            snprintf(out_path, sizeof out_path, "%s", argv[i] + 4);
    }
    if (syms == NULL || out_path[0] == 0 || !load(syms)) {
        fprintf(stderr, "insn_count_plugin: give syms=FILE and out=FILE (a readable FILE)\n");
        return -1;
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, translated);
    qemu_plugin_register_atexit_cb(id, ended, NULL);
    return 0;
}
