// HM GOP file: the reader of the entry lines and the lookahead decision that
// takes a whole group from the entries.
#include "bitdepth.h"

#include "hm_gop.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "check.h"
#include "enc.h"
#include "la.h"

namespace TOLV_NS {

namespace {

enum { NB_ACTIVE_VALUES = 16 };

int fail(char* msg, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, size, fmt, ap);
    va_end(ap);
    return 1;
}

// No GOP file comes near this size: sixteen entry lines of at most 17
// references each take a few kilobytes, comments included. A larger file,
// or a device that never ends (/dev/zero, /dev/urandom), is refused when
// its bytes run past it.
constexpr size_t max_file_bytes = 1 << 20;

// The lines of the file, each of any length up to the file's bound, without
// its line break. A read error or a file beyond the bound ends the lines
// with failed set (errno in error, 0 for the bound).
struct line_reader {
    FILE* f;
    char* buf;
    size_t cap;
    size_t total;       // bytes read so far
    bool failed;
    int error;
};

// Returns 0 at the end of the file and when reading fails.
int read_line(line_reader* r) {
    if (r->failed) return 0;
    size_t n = 0;
    for (;;) {
        errno = 0;
        const int c = getc(r->f);
        if (c == EOF) {
            if (ferror(r->f)) {
                r->failed = true;
                r->error = errno ? errno : EIO;
                return 0;
            }
            if (n == 0) return 0;
            break;
        }
        if (++r->total > max_file_bytes) {
            r->failed = true;
            r->error = 0;
            return 0;
        }
        if (n + 1 >= r->cap) {
            const size_t cap = r->cap ? 2 * r->cap : 256;
            char* buf = static_cast<char*>(realloc(r->buf, cap));
            if (!buf) tolv_abort_oom();
            r->buf = buf;
            r->cap = cap;
        }
        if (c == '\n') break;
        r->buf[n++] = char(c);
    }
    r->buf[n] = '\0';
    return 1;
}

// The message of a reader that failed.
int read_failed(const line_reader* r, const char* path, char* msg, size_t size) {
    if (r->error) return fail(msg, size, "Failed to read %s: %s.\n", path, strerror(r->error));
    return fail(msg, size, "The GOP file %s is larger than %zu bytes.\n", path, max_file_bytes);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n'; }

// The text of a number for a message: the first 24 characters, and "..."
// after them when there are more.
struct number_text {
    char text[28];
};

void keep_text(number_text* t, const char* p, const char* end) {
    const int len = int(end - p);
    if (len <= 24) snprintf(t->text, sizeof t->text, "%.*s", len, p);
    else snprintf(t->text, sizeof t->text, "%.24s...", p);
}

// One decimal integer as a scanf conversion takes it: blanks, then an
// optionally signed number, its text kept for messages. *fits is false for a
// number outside the 32-bit range. Returns false when no number comes next.
bool scan_int(const char** pos, int32_t* value, bool* fits, number_text* t) {
    const char* p = *pos;
    while (is_blank(*p)) p++;
    char* end;
    errno = 0;
    const long long v = strtoll(p, &end, 10);
    if (end == p) return false;
    *fits = errno != ERANGE && v >= INT32_MIN && v <= INT32_MAX;
    *value = *fits ? int32_t(v) : 0;
    keep_text(t, p, end);
    *pos = end;
    return true;
}

// The next integer of the line, reading further lines when the line holds
// only blanks. Returns 0 when no integer that fits comes next.
int next_int(line_reader* r, const char** pos, int32_t* value) {
    for (;;) {
        const char* p = *pos;
        while (is_blank(*p)) p++;
        if (*p) {
            bool fits;
            number_text t;
            return scan_int(pos, value, &fits, &t) && fits;
        }
        if (!read_line(r)) return 0;
        *pos = r->buf;
    }
}

// One entry line: "Frame" and ten values, "%d: %c %d %d %lf %d %d %d %d %d"
// as scanf matches it. Numbers that do not fit are kept as matched, with
// their texts, for the caller's messages.
enum { E_NUMBER, E_POC, E_QP_OFFSET, E_UNUSED0, E_UNUSED1, E_UNUSED2, E_ACTIVE, E_REFS, NB_INTS };

struct entry_line {
    int32_t v[NB_INTS];      // the integers, by E_*
    bool fits[NB_INTS];
    number_text t[NB_INTS];
    char type;
    double qp_factor;
    number_text factor_text;
    const char* end;         // what follows nb_refs
};

bool scan_entry(const char* line, entry_line* e) {
    if (strncmp(line, "Frame", 5) != 0) return false;
    const char* p = line + 5;
    if (!scan_int(&p, &e->v[E_NUMBER], &e->fits[E_NUMBER], &e->t[E_NUMBER]) || *p != ':') return false;
    p++;
    while (is_blank(*p)) p++;
    if (!*p) return false;
    e->type = *p++;
    if (!scan_int(&p, &e->v[E_POC], &e->fits[E_POC], &e->t[E_POC])) return false;
    if (!scan_int(&p, &e->v[E_QP_OFFSET], &e->fits[E_QP_OFFSET], &e->t[E_QP_OFFSET])) return false;
    while (is_blank(*p)) p++;
    char* end;
    e->qp_factor = strtod(p, &end);
    if (end == p) return false;
    keep_text(&e->factor_text, p, end);
    p = end;
    for (int i = E_UNUSED0; i <= E_REFS; i++)
        if (!scan_int(&p, &e->v[i], &e->fits[i], &e->t[i])) return false;
    e->end = p;
    return true;
}

int kind_of(char type) { return type == 'I' ? 0 : type == 'P' ? 1 : type == 'B' ? 2 : -1; }

// With CRA or IDR key frames every "key-frame-spacing" pictures, the first
// picture of a group in coding order can be a key picture. The pictures
// coded after it and shown before it are its leading pictures, and they must
// all be coded before its trailing pictures (H.265 7.4.2.2). A group of m
// pictures (cut short by the end of the input or a forced key frame) takes
// the entries of positions 1 to m in file order, so every m is checked.
// Returns 0, or 1 with a message that names the entries.
int check_leading_order(const tolv_main_data* md, int n, char* msg, size_t size) {
    const tolv_hm_gop_entry* g = md->hm_gop;
    for (int m = n; m >= 1; m--) {
        int key = -1, trailing = -1;
        for (int i = 0; i < n; i++) {
            if (g[i].poc > m) continue;
            if (key < 0) {
                key = i;
            } else if (g[i].poc > g[key].poc) {
                if (trailing < 0) trailing = i;
            } else if (trailing >= 0) {
                // In a group cut short the order is wrong for its m pictures
                // only: say so, or the reader looks for it in the whole group.
                char cut[48] = "";
                if (m < n) snprintf(cut, sizeof cut, " in a group cut to %d pictures", m);
                return fail(msg, size,
                            "Invalid GOP order: leading Frame%d (POC %d) after trailing Frame%d (POC %d) "
                            "of key Frame%d (POC %d)%s.\n",
                            i + 1, g[i].poc, trailing + 1, g[trailing].poc, key + 1, g[key].poc, cut);
            }
        }
    }
    return 0;
}

// Every entry line up to the sixteenth; the ones after it are only counted,
// for the size message. Then the derived values.
int parse(tolv_main_data* md, line_reader* r, const char* path, char* msg, size_t size) {
    int tally[NB_ACTIVE_VALUES] = {};
    bool poc_used[HM_GOP_MAX_ENTRIES + 1] = {};
    int n = 0;
    while (read_line(r)) {
        entry_line e;
        if (!scan_entry(r->buf, &e)) continue;
        if (n >= HM_GOP_MAX_ENTRIES) {
            n++;
            continue;
        }
        const int number = e.v[E_NUMBER];
        if (!e.fits[E_NUMBER] || number != n + 1)
            return fail(msg, size, "Invalid GOP frame number %s.\n", e.t[E_NUMBER].text);
        const int kind = kind_of(e.type);
        if (kind < 0) return fail(msg, size, "Invalid frame type %c.\n", e.type);
        const int poc = e.v[E_POC];
        if (!e.fits[E_POC] || poc < 1 || poc > HM_GOP_MAX_ENTRIES || poc_used[poc])
            return fail(msg, size, "Invalid GOP POC %s.\n", e.t[E_POC].text);
        poc_used[poc] = true;
        // The offset is added to the frame QP: a value beyond the 8-bit
        // range is no QP offset.
        if (!e.fits[E_QP_OFFSET] || e.v[E_QP_OFFSET] < -128 || e.v[E_QP_OFFSET] > 127)
            return fail(msg, size, "Invalid QP offset %s.\n", e.t[E_QP_OFFSET].text);
        // The lambda factor scales the frame's lambda.
        if (!std::isfinite(e.qp_factor) || e.qp_factor <= 0.0)
            return fail(msg, size, "Invalid lambda factor %s.\n", e.factor_text.text);
        for (int i = E_UNUSED0; i <= E_UNUSED2; i++)
            if (!e.fits[i]) return fail(msg, size, "Invalid GOP value %s.\n", e.t[i].text);
        const int nb_active = e.v[E_ACTIVE];
        // P and B pictures need at least one active reference per list in the slice header.
        if (!e.fits[E_ACTIVE] || nb_active < (kind ? 1 : 0) || nb_active >= NB_ACTIVE_VALUES)
            return fail(msg, size, "Invalid active reference count %s.\n", e.t[E_ACTIVE].text);
        const int nb_refs = e.v[E_REFS];
        if (!e.fits[E_REFS] || nb_refs < 0 || nb_refs > 17)
            return fail(msg, size, "Invalid reference count %s.\n", e.t[E_REFS].text);
        // A picture holds its references and itself in the ref + 1
        // reconstructed pictures, and the DPB size is signalled from "ref".
        if (nb_refs > md->ref)
            return fail(msg, size, "Invalid reference count %d for ref=%d.\n", nb_refs, md->ref);
        tolv_hm_gop_entry* g = &md->hm_gop[n];
        g->kind = kind;
        g->poc = poc;
        g->qp_offset = e.v[E_QP_OFFSET];
        g->qp_factor = e.qp_factor;
        g->nb_active = nb_active;
        g->nb_refs = nb_refs;
        g->is_ref = kind == 1;
        // An I entry's count is never used by its slice: the default comes
        // from the pictures that have reference lists.
        if (kind) tally[nb_active]++;
        const char* pos = e.end;
        for (int i = 0; i < nb_refs; i++) {
            if (next_int(r, &pos, &g->ref_deltas[i])) continue;
            if (r->failed) return read_failed(r, path, msg, size);
            return fail(msg, size, "Invalid reference POC.\n");
        }
        n++;
    }
    if (r->failed) return read_failed(r, path, msg, size);

    // A file without entries (a text of another kind, the input video) would
    // leave the whole decision to the ordinary rules without a word.
    if (n == 0) return fail(msg, size, "No GOP entries in %s.\n", path);
    // The group is the lookahead length + 1 pictures, and every position of it
    // needs exactly one entry: the POCs are 1..n, each once. More entries than
    // the group would make the reference marking wrap by the wrong count.
    const int group = md->la.la_len + 1;
    if (n != group) return fail(msg, size, "Invalid GOP size %d (%d needed).\n", n, group);
    for (int i = 0; i < n; i++)
        if (md->hm_gop[i].poc > n) return fail(msg, size, "Invalid GOP POC %d.\n", md->hm_gop[i].poc);
    // Key frames of type 2 are plain I pictures: they have no leading pictures.
    const tolv_la_state* la = &md->la;
    if (la->key_spacing > 0 && (la->key_type == 0 || la->key_type == 1) && check_leading_order(md, n, msg, size))
        return 1;

    int best = 0;
    for (int v = 1; v < NB_ACTIVE_VALUES; v++)
        if (tally[v] > tally[best]) best = v;
    // Only P and B entries count, each with at least one: none are there.
    if (best == 0) return fail(msg, size, "The GOP has no P or B entry.\n");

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
    line_reader reader = {f, nullptr, 0, 0, false, 0};
    const int r = parse(md, &reader, path, msg, msg_size);
    free(reader.buf);
    fclose(f);
    if (r) {
        md->nb_hm_gop = 0;
        memset(md->hm_gop, 0, sizeof md->hm_gop);
    }
    return r;
}

void hm_gop_apply(tolv_main_data* md, int* taken, int* is_key) {
    tolv_la_state* la = &md->la;
    // A frame forced to be a key frame ends the group before it, as the end
    // of the input does: the group takes only the entries whose position
    // lies before it, and the key frame starts the next decision.
    int n = la->nb_pending;
    for (int j = 2; j <= n; j++)
        if (la->pending[j]->flags & FRAME_KEY) {
            n = j - 1;
            break;
        }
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
