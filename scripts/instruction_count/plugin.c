// A qemu TCG plugin that counts executed guest instructions, for
// scripts/instruction_count.py. For every translated block it keeps one
// counter, bumped by an inline add each time the block runs (no call into
// the plugin on the hot path); at exit it writes, per block that ran, its
// count and its instructions' addresses and encodings. The script decodes
// and classifies them: qemu 7.2's own disassembler knows no SVE.
//
// Debian 12's qemu-user ships no plugin header, so the few declarations used
// are written out here, as qemu 7.2's include/qemu/qemu-plugin.h has them
// (plugin API version 1: Debian's qemu-aarch64 7.2 loads plugins declaring
// version 0 or 1 and refuses 2 and above, "this QEMU supports only up to
// version 1"). Later versions changed some of these (the inline counters,
// qemu_plugin_insn_data): the plugin refuses to run on any qemu whose
// current version is not 1, saying so.
//
// Messages go to stderr: qemu_plugin_outs writes only to qemu's log, which
// is off unless -d plugin is given.
//
// Counters are plain adds: exact for one guest thread, racy for several (a
// warning is written when a second vCPU, i.e. guest thread, starts).
//
// Arguments: out=FILE (required), the report's path.
#define _POSIX_C_SOURCE 200809L  // strdup
#include <inttypes.h>
#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// ---- qemu 7.2's plugin API, version 1 ----
#define QEMU_PLUGIN_EXPORT __attribute__((visibility("default")))
#define QEMU_PLUGIN_VERSION 1

typedef uint64_t qemu_plugin_id_t;

typedef struct qemu_info_t {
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

typedef void (*qemu_plugin_simple_cb_t)(qemu_plugin_id_t id);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void* userdata);
typedef void (*qemu_plugin_vcpu_simple_cb_t)(qemu_plugin_id_t id, unsigned int vcpu_index);
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb* tb);

QEMU_PLUGIN_EXPORT extern int qemu_plugin_version;
QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info, int argc, char** argv);

void qemu_plugin_register_vcpu_init_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_simple_cb_t cb);
void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb* tb, enum qemu_plugin_op op, void* ptr,
                                              uint64_t imm);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void* userdata);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb* tb);
uint64_t qemu_plugin_tb_vaddr(const struct qemu_plugin_tb* tb);
struct qemu_plugin_insn* qemu_plugin_tb_get_insn(const struct qemu_plugin_tb* tb, size_t idx);
const void* qemu_plugin_insn_data(const struct qemu_plugin_insn* insn);
size_t qemu_plugin_insn_size(const struct qemu_plugin_insn* insn);
uint64_t qemu_plugin_insn_vaddr(const struct qemu_plugin_insn* insn);
// ---- end of the API ----

QEMU_PLUGIN_EXPORT int qemu_plugin_version = QEMU_PLUGIN_VERSION;

// One translation of a block. Blocks are never freed: qemu may run a
// translation until exit, and a program's blocks are few.
struct block {
  uint64_t count;  // first, 8-aligned: the inline add's target
  uint64_t vaddr;
  uint32_t n_insns;
  struct block* next;
  uint32_t words[];  // each instruction's encoding (aarch64: 4 bytes each)
};

struct counter {
  pthread_mutex_t lock;
  struct block* blocks;
  char* out_path;
  bool warned_threads;
};

// qemu's plugin callbacks carry no user pointer for translation; this is
// the plugin's one instance, set up once by qemu_plugin_install.
static struct counter state = {PTHREAD_MUTEX_INITIALIZER, NULL, NULL, false};

static void on_vcpu_init(qemu_plugin_id_t id, unsigned int vcpu_index) {
  (void)id;
  pthread_mutex_lock(&state.lock);
  if (vcpu_index > 0 && !state.warned_threads) {
    state.warned_threads = true;
    fputs("instruction counter: warning: a second guest thread started; counts are exact for one\n", stderr);
  }
  pthread_mutex_unlock(&state.lock);
}

static void on_translation(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
  (void)id;
  const size_t n = qemu_plugin_tb_n_insns(tb);
  struct block* b = calloc(1, sizeof(struct block) + n * sizeof(uint32_t));
  if (b == NULL) {
    fputs("instruction counter: out of memory\n", stderr);
    abort();
  }
  b->vaddr = qemu_plugin_tb_vaddr(tb);
  b->n_insns = (uint32_t)n;
  for (size_t i = 0; i < n; ++i) {
    const struct qemu_plugin_insn* insn = qemu_plugin_tb_get_insn(tb, i);
    uint32_t word = 0;
    const size_t size = qemu_plugin_insn_size(insn);
    memcpy(&word, qemu_plugin_insn_data(insn), size < sizeof word ? size : sizeof word);
    b->words[i] = word;
  }
  qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &b->count, 1);
  pthread_mutex_lock(&state.lock);
  b->next = state.blocks;
  state.blocks = b;
  pthread_mutex_unlock(&state.lock);
}

// The report: one line per executed block, "VADDR COUNT WORD WORD ...",
// hexadecimal addresses and encodings, decimal count.
static void on_guest_exit(qemu_plugin_id_t id, void* userdata) {
  (void)id;
  (void)userdata;
  FILE* out = fopen(state.out_path, "w");
  if (out == NULL) {
    fputs("instruction counter: cannot write the report file\n", stderr);
    return;
  }
  fprintf(out, "# qemu instruction counter, plugin API %d\n", QEMU_PLUGIN_VERSION);
  pthread_mutex_lock(&state.lock);
  for (const struct block* b = state.blocks; b != NULL; b = b->next) {
    if (b->count == 0) continue;
    fprintf(out, "%" PRIx64 " %" PRIu64, b->vaddr, b->count);
    for (uint32_t i = 0; i < b->n_insns; ++i) fprintf(out, " %08" PRIx32, b->words[i]);
    fputc('\n', out);
  }
  pthread_mutex_unlock(&state.lock);
  fclose(out);
}

QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info, int argc, char** argv) {
  char message[256];
  if (info->version.cur != QEMU_PLUGIN_VERSION) {
    snprintf(message, sizeof message,
             "instruction counter: written for qemu 7.2's plugin API version %d, this qemu has version %d"
             " (oldest accepted %d); rebuild it against this qemu's qemu-plugin.h\n",
             QEMU_PLUGIN_VERSION, info->version.cur, info->version.min);
    fputs(message, stderr);
    return -1;
  }
  if (info->system_emulation || strcmp(info->target_name, "aarch64") != 0) {
    snprintf(message, sizeof message, "instruction counter: counts aarch64 user-mode programs only, not %s%s\n",
             info->target_name, info->system_emulation ? " system emulation" : "");
    fputs(message, stderr);
    return -1;
  }
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "out=", 4) == 0 && argv[i][4] != '\0') {
      free(state.out_path);
      state.out_path = strdup(argv[i] + 4);
    } else {
      snprintf(message, sizeof message, "instruction counter: unknown argument '%.150s' (known: out=FILE)\n", argv[i]);
      fputs(message, stderr);
      return -1;
    }
  }
  if (state.out_path == NULL) {
    fputs("instruction counter: no report file given (out=FILE)\n", stderr);
    return -1;
  }
  qemu_plugin_register_vcpu_init_cb(id, on_vcpu_init);
  qemu_plugin_register_vcpu_tb_trans_cb(id, on_translation);
  qemu_plugin_register_atexit_cb(id, on_guest_exit, NULL);
  return 0;
}
