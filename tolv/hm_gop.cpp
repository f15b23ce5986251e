// HM GOP file: the reader of the entry lines and the lookahead decision that
// takes a whole group from the entries.
#include "bitdepth.h"

#include "hm_gop.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "check.h"
#include "enc.h"
#include "la.h"

namespace TOLV_NS {

namespace {

enum { LINE_CHARS = 1024, NB_ACTIVE_VALUES = 16 };

int fail(char* msg, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, size, fmt, ap);
    va_end(ap);
    return 1;
}

// One line without its line break; a longer line keeps its first
// LINE_CHARS - 1 characters. Returns 0 at the end of the file.
int read_line(FILE* f, char* buf) {
    int c, n = 0;
    while ((c = fgetc(f)) != EOF && c != '\n')
        if (n < LINE_CHARS - 1) buf[n++] = char(c);
    buf[n] = 0;
    return c != EOF || n > 0;
}

// The next integer of the line at *pos, reading further lines when the line
// holds only blanks. Returns 0 when no integer comes next.
int next_int(FILE* f, char* line, const char** pos, int32_t* value) {
    for (;;) {
        const char* p = *pos;
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\v' || *p == '\f') p++;
        if (*p) {
            char* end;
            errno = 0;
            const long v = strtol(p, &end, 10);
            if (end == p || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return 0;
            *value = int32_t(v);
            *pos = end;
            return 1;
        }
        if (!read_line(f, line)) return 0;
        *pos = line;
    }
}

int kind_of(char type) { return type == 'I' ? 0 : type == 'P' ? 1 : type == 'B' ? 2 : -1; }

// Every entry line up to the sixteenth; then the derived values.
int parse(tolv_main_data* md, FILE* f, char* msg, size_t size) {
    char line[LINE_CHARS];
    int tally[NB_ACTIVE_VALUES] = {};
    bool poc_used[HM_GOP_MAX_ENTRIES + 1] = {};
    int n = 0;
    while (n < HM_GOP_MAX_ENTRIES && read_line(f, line)) {
        int number, poc, qp_offset, unused[3], nb_active, nb_refs, end = 0;
        double qp_factor;
        char type;
        if (sscanf(line, "Frame%d: %c %d %d %lf %d %d %d %d %d%n", &number, &type, &poc,
                   &qp_offset, &qp_factor, &unused[0], &unused[1], &unused[2], &nb_active,
                   &nb_refs, &end) != 10)
            continue;
        if (number != n + 1) return fail(msg, size, "Invalid GOP frame number %d.\n", number);
        const int kind = kind_of(type);
        if (kind < 0) return fail(msg, size, "Invalid frame type %c.\n", type);
        if (poc < 1 || poc > HM_GOP_MAX_ENTRIES || poc_used[poc])
            return fail(msg, size, "Invalid GOP POC %d.\n", poc);
        poc_used[poc] = true;
        // P and B pictures need at least one active reference per list in the slice header.
        if (nb_active < (kind ? 1 : 0) || nb_active >= NB_ACTIVE_VALUES)
            return fail(msg, size, "Invalid active reference count %d.\n", nb_active);
        if (nb_refs < 0 || nb_refs > 17)
            return fail(msg, size, "Invalid reference count %d.\n", nb_refs);
        // A picture holds its references and itself in the ref + 1
        // reconstructed pictures, and the DPB size is signalled from "ref".
        if (nb_refs > md->ref)
            return fail(msg, size, "Invalid reference count %d for ref=%d.\n", nb_refs, md->ref);
        tolv_hm_gop_entry* g = &md->hm_gop[n];
        g->kind = kind;
        g->poc = poc;
        g->qp_offset = qp_offset;
        g->qp_factor = qp_factor;
        g->nb_active = nb_active;
        g->nb_refs = nb_refs;
        g->is_ref = kind == 1;
        tally[nb_active]++;
        const char* pos = line + end;
        for (int i = 0; i < nb_refs; i++)
            if (!next_int(f, line, &pos, &g->ref_deltas[i]))
                return fail(msg, size, "Invalid reference POC.\n");
        n++;
    }

    if (n == 0) return 0;
    // The group is the lookahead length + 1 pictures, and every position of it
    // needs exactly one entry: the POCs are 1..n, each once.
    const int group = md->la.la_len + 1;
    if (n < group) return fail(msg, size, "Invalid GOP size %d (%d needed).\n", n, group);
    for (int i = 0; i < n; i++)
        if (md->hm_gop[i].poc > n) return fail(msg, size, "Invalid GOP POC %d.\n", md->hm_gop[i].poc);

    int best = 0;
    for (int v = 1; v < NB_ACTIVE_VALUES; v++)
        if (tally[v] > tally[best]) best = v;
    if (best == 0) return fail(msg, size, "Invalid active reference count %d.\n", best);

    // A referenced position is a reference; deltas reach into the neighbouring
    // groups, whose positions repeat every n pictures.
    for (int i = 0; i < n; i++) {
        const tolv_hm_gop_entry* g = &md->hm_gop[i];
        for (int k = 0; k < g->nb_refs; k++) {
            int64_t r = int64_t(g->poc) + g->ref_deltas[k];
            r = ((r - 1) % n + n) % n + 1;
            for (int j = 0; j < n; j++)
                if (md->hm_gop[j].poc == r) md->hm_gop[j].is_ref = 1;
        }
    }

    int reorder = 0;
    for (int i = 0; i < n; i++)
        if (i + 1 - md->hm_gop[i].poc > reorder) reorder = i + 1 - md->hm_gop[i].poc;

    md->nb_default_refs[0] = md->nb_default_refs[1] = int8_t(best);
    md->nb_reorder = int8_t(reorder);
    md->nb_hm_gop = n;
    return 0;
}

}  // namespace

int hm_gop_load(tolv_main_data* md, const char* path, char* msg, size_t msg_size) {
    md->hm_gop_mode = 1;
    md->vps_id = md->sps_id = 0;
    md->nb_hm_gop = 0;
    FILE* f = fopen(path, "rb");
    if (!f) return fail(msg, msg_size, "Failed to open %s: %s.\n", path, strerror(errno));
    const int r = parse(md, f, msg, msg_size);
    fclose(f);
    if (r) {
        md->nb_hm_gop = 0;
        memset(md->hm_gop, 0, sizeof md->hm_gop);
    }
    return r;
}

void hm_gop_read(tolv_main_data* md, const char* path) {
    char msg[LINE_CHARS + 64];
    if (hm_gop_load(md, path, msg, sizeof msg)) {
        fputs(msg, stdout);
        exit(1);
    }
}

void hm_gop_apply(tolv_main_data* md, int* taken, int* is_key) {
    tolv_la_state* la = &md->la;
    const int n = la->nb_pending;
    int k = 0;
    for (int i = 0; i < md->nb_hm_gop; i++) {
        tolv_hm_gop_entry* g = &md->hm_gop[i];
        if (g->poc < 1 || g->poc > n) continue;
        tolv_frame* f = la->pending[g->poc];
        f->kind = uint8_t(g->kind);
        f->hm_entry = g;
        if (g->is_ref) f->flags |= FRAME_REF;
        else f->flags &= ~uint32_t(FRAME_REF);
        la->decided[k++] = f;
    }
    // The reader accepts only files whose POCs are 1..nb_hm_gop, each once.
    TOLV_ASSERT(k == n);
    *taken = n;
    // A countdown that is not a multiple of the group size places the key
    // frame at the start of the group it falls in; 0 means no periodic key frames.
    *is_key = la->key_countdown > 0 && la->key_countdown <= n;
}

}  // namespace TOLV_NS
