// tolvcli: command-line front end of the tolv encoder.
//
// Reads pictures from a raw planar 8-bit 4:2:0 YUV file or from any file that
// FFmpeg can demultiplex and decode, hands them one by one to the library and
// appends every access unit it returns to the output file. All state lives in
// one cli_state owned by main; every message and the progress line go to
// standard error, so that the output may be standard output (/dev/stdout).
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <climits>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "av_api.h"

#include "tolv.h"

namespace {

const char* const cli_version = "0.1";

// FFmpeg's functions, set when the first input that is not raw YUV is opened.
const cli_av_api* av = nullptr;

// The end of an input that is not its regular end (a partial last picture,
// a damaged file) is told on standard error, and the run goes on.

// Largest picture side the library accepts (its clamp bound); larger sizes
// would be cropped silently by the clamp, so they are refused here.
const int32_t cli_max_side = 16384;

struct cli_input {
    const char* path;
    int32_t is_yuv;
    // Raw input.
    FILE* yuv_file;
    int64_t yuv_size;           // bytes; -1 when the file cannot seek (a pipe)
    int64_t yuv_frames;         // whole frames in the file
    // Decoded input.
    AVFormatContext* fmt_ctx;
    AVCodecContext* codec_ctx;
    int32_t stream_index;       // -1 while none is chosen
    AVStream* stream;
    const AVCodec* codec;
    AVFrame* frame;
    AVPacket* packet;
    int32_t draining;           // the end-of-input packet has been sent
    int64_t nb_read;            // pictures read since the input was opened
    int64_t data_end;           // file offset after the last packet read; 0 for none
    char end_reason[160];       // why a decoded input ended early; empty at its regular end
};

struct cli_state {
    int32_t no_stats;
    int32_t verbose;
    int32_t no_asm;
    int32_t plane_width[3];
    int32_t plane_height[3];
    float fps;
    cli_input input;
    uint8_t* planes[3];
    void* encoder;
    void* enc_mem;
    tolv_enc_params params;
    tolv_src_frame src;
    tolv_bs_out out;
    tolv_enc_req req;
    const char* output_path;
    FILE* output_file;
    int32_t frame_count;        // 0 = until the end of the input
    int32_t size_given;         // -w was given
    int64_t file_frames;        // whole pictures of a raw input of known size, else 0
    const char* params_str;
    int64_t enc_time;           // microseconds inside tolv_encode
    int64_t last_progress;
    int progress_len;           // characters of the last progress line, 0 before the first
};

int cli_cleanup(cli_state* st);

[[noreturn]] void cli_oom(void) {
    fputs("OOM\n", stderr);
    fflush(stderr);
    exit(1);
}

void* cli_malloc_or_exit(size_t n) {
    void* p = malloc(n ? n : 1);
    if (!p) cli_oom();
    return p;
}

void* cli_calloc_or_exit(size_t n) {
    void* p = calloc(1, n ? n : 1);
    if (!p) cli_oom();
    return p;
}

// Clean-up, then exit with status 1.
[[noreturn]] void cli_fail(cli_state* st) {
    cli_cleanup(st);
    exit(1);
}

void cli_init_state(cli_state* st) {
    memset(st, 0, sizeof *st);
    st->input.stream_index = -1;
    st->params_str = "";
    st->out.prefix_size = 4;
    st->out.emit_vps = 1;
    st->out.emit_pps = 1;
    st->out.emit_sps = 1;
    st->req.outs = &st->out;
    st->req.nb_outs = 1;
}

// The help asked for with -h goes to standard output; after a mistake it
// goes with the other messages to standard error.
[[noreturn]] void cli_usage(int status) {
    FILE* f = status ? stderr : stdout;
    fputs("Usage: tolvcli <input> <output>\n", f);
    fputs("Options:\n", f);
    fputs("  -h: print help and exit.\n", f);
    fputs("  -V: print version and exit.\n", f);
    fputs("  -v: show progress.\n", f);
    fputs("  -n: disable stats output (for profiling and benchmarking).\n", f);
    fputs("  -a: disable assembly support even if it is available.\n", f);
    fputs("  -w <width:height>: set the YUV frame size. Force the input file to be\n", f);
    fputs("                     processed as YUV.\n", f);
    fputs("  -c <count>: set the number of frames to encode. Loopover on underflow.\n", f);
    fputs("              Default to 0 for the end of file.\n", f);
    fputs("  -p <params>: set the codec parameters.\n", f);
    fputs("\n", f);
    fflush(f);
    exit(status);
}

// A whole decimal number, blanks around it allowed: optional sign, then
// digits and nothing else; values beyond the 64-bit range saturate. Returns
// 0 for anything that is not such a number.
int cli_parse_int(const char* text, int64_t* value) {
    while (*text == ' ' || *text == '\t') text++;
    const char* digits = text + (*text == '+' || *text == '-');
    if (*digits < '0' || *digits > '9') return 0;
    char* end = nullptr;
    const long long v = strtoll(text, &end, 10);
    while (*end == ' ' || *end == '\t') end++;
    if (*end != '\0') return 0;
    *value = v;
    return 1;
}

// A frame side as the size check sees it: saturated to the 32-bit range.
int32_t cli_side(int64_t v) {
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : (int32_t)v;
}

// Splits "W:H" (or "WxH" when the text holds no ':') into heap copies of its
// two non-empty parts, whatever their length. Returns 1 on success.
int cli_split_frame_size(const char* text, char** width_text, char** height_text) {
    const char* sep = strchr(text, ':');
    if (!sep) sep = strchr(text, 'x');
    if (!sep || sep == text || sep[1] == '\0') return 0;
    size_t wlen = (size_t)(sep - text);
    size_t hlen = strlen(sep + 1);
    char* w = (char*)cli_malloc_or_exit(wlen + 1);
    char* h = (char*)cli_malloc_or_exit(hlen + 1);
    memcpy(w, text, wlen);
    w[wlen] = '\0';
    memcpy(h, sep + 1, hlen + 1);
    *width_text = w;
    *height_text = h;
    return 1;
}

void cli_parse_args(int argc, char** argv, cli_state* st) {
    // '+' stops at the first operand, as POSIX getopt does.
    int c;
    while ((c = getopt(argc, argv, "+hVvnaw:c:p:")) != -1) {
        switch (c) {
        case 'h':
            cli_usage(0);
        case 'V':
            printf("Version %s\n", cli_version);
            exit(0);
        case 'v':
            st->verbose = 1;
            break;
        case 'n':
            st->no_stats = 1;
            break;
        case 'a':
            st->no_asm = 1;
            break;
        case 'w': {
            char* wt = nullptr;
            char* ht = nullptr;
            int64_t w = 0, h = 0;
            if (!cli_split_frame_size(optarg, &wt, &ht) || !cli_parse_int(wt, &w) || !cli_parse_int(ht, &h)) {
                fputs("Invalid YUV frame size format.\n", stderr);
                cli_usage(1);
            }
            free(wt);
            free(ht);
            st->plane_width[0] = cli_side(w);
            st->plane_height[0] = cli_side(h);
            st->input.is_yuv = 1;
            st->size_given = 1;
            break;
        }
        case 'c': {
            int64_t n = 0;
            if (!cli_parse_int(optarg, &n) || n < 0 || n > INT32_MAX) {
                fprintf(stderr, "Invalid frame count '%s' (-c): it must be a whole number from 0 to %d.\n",
                        optarg, INT32_MAX);
                cli_usage(1);
            }
            st->frame_count = (int32_t)n;
            break;
        }
        case 'p':
            st->params_str = optarg;
            break;
        default:
            cli_usage(1);
        }
    }
    if (argc - optind != 2) cli_usage(1);
    st->input.path = argv[optind];
    st->output_path = argv[optind + 1];
}

// 4:2:0 needs even sides; the library's clamp would crop anything larger
// than cli_max_side.
bool cli_frame_size_ok(int32_t w, int32_t h) {
    return w > 0 && h > 0 && w % 2 == 0 && h % 2 == 0 && w <= cli_max_side && h <= cli_max_side;
}

[[noreturn]] void cli_open_failed(cli_state* st, const char* path, const char* text) {
    fprintf(stderr, "Cannot open %s: %s.\n", path, text);
    cli_fail(st);
}

void cli_open_yuv_input(cli_state* st) {
    cli_input* in = &st->input;
    int32_t w = st->plane_width[0];
    int32_t h = st->plane_height[0];
    if (!st->size_given) {
        fputs("Please specify the YUV frame dimensions (-w).\n", stderr);
        cli_usage(1);
    }
    if (!cli_frame_size_ok(w, h)) {
        fprintf(stderr, "Invalid YUV frame size %dx%d: width and height must be even and between 2 and %d.\n",
                w, h, cli_max_side);
        cli_usage(1);
    }
    in->yuv_file = fopen(in->path, "rb");
    if (!in->yuv_file) cli_open_failed(st, in->path, strerror(errno));
    // A directory opens for reading but gives no data.
    struct stat sb;
    if (fstat(fileno(in->yuv_file), &sb) == 0 && S_ISDIR(sb.st_mode))
        cli_open_failed(st, in->path, strerror(EISDIR));

    // 64-bit offsets: raw files easily exceed 2 GiB. A file that cannot seek
    // (a pipe) has an unknown size and is read until its first failed read.
    in->yuv_size = -1;
    if (fseeko(in->yuv_file, 0, SEEK_END) == 0) {
        off_t size = ftello(in->yuv_file);
        if (size >= 0 && fseeko(in->yuv_file, 0, SEEK_SET) == 0) in->yuv_size = size;
    }
    clearerr(in->yuv_file);
    int64_t frame_bytes = (int64_t)w * h * 3 / 2;
    in->yuv_frames = in->yuv_size > 0 ? in->yuv_size / frame_bytes : 0;
    // Without -c the input is read to its end (where a partial picture is
    // told); its whole pictures are the total of the progress line.
    st->file_frames = in->yuv_frames > (int64_t)UINT32_MAX ? (int64_t)UINT32_MAX : in->yuv_frames;
}

void cli_open_av_input(cli_state* st, cli_input* in) {
    const char* why = nullptr;
    av = cli_av_load(&why);
    if (!av) cli_open_failed(st, in->path, why);
    if (av->avformat_open_input(&in->fmt_ctx, in->path, nullptr, nullptr) != 0) {
        in->fmt_ctx = nullptr;
        cli_open_failed(st, in->path, "av_open_input_file() failed");
    }
    if (av->avformat_find_stream_info(in->fmt_ctx, nullptr) < 0)
        cli_open_failed(st, in->path, "av_find_stream_info() failed");

    for (unsigned i = 0; i < in->fmt_ctx->nb_streams; i++) {
        if (in->fmt_ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            in->stream_index = (int32_t)i;
            in->stream = in->fmt_ctx->streams[i];
            break;
        }
    }
    if (in->stream_index < 0) cli_open_failed(st, in->path, "cannot find video stream");

    // The context keeps the stream's own pixel format (a decoder may take it
    // as the layout of its input); each decoded picture reports its format
    // and pictures that are not 8-bit 4:2:0 are refused when read.
    in->codec = av->avcodec_find_decoder(in->stream->codecpar->codec_id);
    if (!in->codec) cli_open_failed(st, in->path, "avcodec_find_decoder() failed");
    in->codec_ctx = av->avcodec_alloc_context3(in->codec);
    if (!in->codec_ctx || av->avcodec_parameters_to_context(in->codec_ctx, in->stream->codecpar) < 0 ||
        av->avcodec_open2(in->codec_ctx, in->codec, nullptr) < 0)
        cli_open_failed(st, in->path, "avcodec_open() failed");

    in->frame = av->av_frame_alloc();
    in->packet = av->av_packet_alloc();
    if (!in->frame || !in->packet) cli_oom();
    in->draining = 0;

    int32_t w = in->codec_ctx->width;
    int32_t h = in->codec_ctx->height;
    if (w == 0 || h == 0) cli_open_failed(st, in->path, "bad frame dimensions");
    if (!cli_frame_size_ok(w, h)) {
        char text[160];
        snprintf(text, sizeof text,
                 "bad frame dimensions %dx%d (width and height must be even and between 2 and %d)",
                 w, h, cli_max_side);
        cli_open_failed(st, in->path, text);
    }
    // A reopened input must keep the size the plane buffers were made for.
    if (st->planes[0] && (w != st->plane_width[0] || h != st->plane_height[0])) {
        char text[160];
        snprintf(text, sizeof text, "bad frame dimensions %dx%d (%dx%d before reopening)", w, h,
                 st->plane_width[0], st->plane_height[0]);
        cli_open_failed(st, in->path, text);
    }
    st->plane_width[0] = w;
    st->plane_height[0] = h;
}

void cli_open_input(cli_state* st) {
    cli_input* in = &st->input;
    if (!in->is_yuv) {
        size_t len = strlen(in->path);
        if (len >= 4) {
            char ext[5];
            for (int i = 0; i < 4; i++) {
                char ch = in->path[len - 4 + i];
                ext[i] = (ch >= 'A' && ch <= 'Z') ? (char)(ch - 'A' + 'a') : ch;
            }
            ext[4] = '\0';
            if (strcmp(ext, ".yuv") == 0) in->is_yuv = 1;
        }
    }
    if (in->is_yuv)
        cli_open_yuv_input(st);
    else
        cli_open_av_input(st, in);
}

void cli_close_input(cli_input* in) {
    if (in->yuv_file) {
        fclose(in->yuv_file);
        in->yuv_file = nullptr;
    }
    // Only a decoded input holds FFmpeg's objects.
    if (av) {
        av->av_frame_free(&in->frame);
        av->av_packet_free(&in->packet);
        av->avcodec_free_context(&in->codec_ctx);
        av->avformat_close_input(&in->fmt_ctx);
    }
    in->stream_index = -1;
    in->stream = nullptr;
    in->codec = nullptr;
    in->draining = 0;
    in->nb_read = 0;
    in->data_end = 0;
    in->end_reason[0] = '\0';
}

// What a path names, for telling whether two paths are one file: device and
// inode of an existing file (symbolic and hard links lead to the same pair),
// else the name the file would be created under, in its canonical directory
// (dangling symbolic links followed), so that two spellings of a new file
// compare equal.
struct cli_file_id {
    int exists;
    dev_t dev;
    ino_t ino;
    mode_t mode;
    int dir_error;              // errno when the directory of a new file cannot be resolved
    char dir[PATH_MAX];         // canonical directory of a new file
    char name[2 * PATH_MAX];    // dir + "/" + its last component
};

void cli_file_identity(const char* path, cli_file_id* id) {
    memset(id, 0, sizeof *id);
    struct stat sb;
    if (stat(path, &sb) == 0) {
        id->exists = 1;
        id->dev = sb.st_dev;
        id->ino = sb.st_ino;
        id->mode = sb.st_mode;
        return;
    }
    const int stat_error = errno;
    char cur[PATH_MAX];
    if (snprintf(cur, sizeof cur, "%s", path) >= (int)sizeof cur) {
        id->dir_error = ENAMETOOLONG;
        snprintf(id->name, sizeof id->name, "%s", path);
        return;
    }
    for (int hops = 0; hops < 40; hops++) {
        struct stat lb;
        char target[PATH_MAX];
        if (lstat(cur, &lb) != 0 || !S_ISLNK(lb.st_mode)) break;
        ssize_t n = readlink(cur, target, sizeof target - 1);
        if (n < 0) break;
        target[n] = '\0';
        char next[PATH_MAX];
        const char* slash = strrchr(cur, '/');
        int len = target[0] == '/' || !slash
                      ? snprintf(next, sizeof next, "%s", target)
                      : snprintf(next, sizeof next, "%.*s/%s", (int)(slash - cur), cur, target);
        if (len >= (int)sizeof next) break;
        memcpy(cur, next, (size_t)len + 1);
    }
    size_t len = strlen(cur);
    while (len > 1 && cur[len - 1] == '/') cur[--len] = '\0';
    char* slash = strrchr(cur, '/');
    const char* base = cur;
    const char* dir = ".";
    if (slash == cur) {
        dir = "/";
        base = cur + 1;
    } else if (slash) {
        *slash = '\0';
        dir = cur;
        base = slash + 1;
    }
    if (!realpath(dir, id->dir)) {
        id->dir_error = errno;
        snprintf(id->name, sizeof id->name, "%s", path);
        return;
    }
    if (stat_error != ENOENT) id->dir_error = stat_error;
    snprintf(id->name, sizeof id->name, "%s/%s", strcmp(id->dir, "/") == 0 ? "" : id->dir, base);
}

// Writing to a character device (/dev/null) twice destroys nothing.
bool cli_same_file(const cli_file_id* a, const cli_file_id* b) {
    if (a->exists != b->exists) return false;
    if (a->exists) return a->dev == b->dev && a->ino == b->ino && !S_ISCHR(a->mode);
    return strcmp(a->name, b->name) == 0;
}

// What an input reads. A raw input is the file of its path. FFmpeg takes a
// name as a URL only when it starts with the name of a protocol it knows and
// a ':' ("a:b.y4m" names no protocol and fails to open; "./a:b.y4m" is a
// path): its file protocol reads the path after an optional "file:", its
// pipe protocol the descriptor "pipe:N" names (0 unless the rest is a number
// as strtol reads it), its data protocol no file at all. What any other
// protocol reads ("concat:", "subfile,", network protocols) cannot be told,
// nor what a demultiplexer reads that opens files named in its input (lists
// of files, playlists, numbered pictures). Where it cannot be told, *how
// says what reads the input ("FFmpeg's concat protocol").
enum cli_target_kind { CLI_TARGET_FILE, CLI_TARGET_NONE, CLI_TARGET_UNKNOWN };

bool cli_demuxer_reads_others(const AVInputFormat* f) {
    static const char* const names[] = {"concat", "hls", "dash", "imf"};
    if (f->flags & AVFMT_NOFILE) return true;
    for (const char* n : names)
        if (strcmp(f->name, n) == 0) return true;
    return false;
}

int cli_input_target(const cli_input* in, cli_file_id* id, const char** protocol, const char** how) {
    static char text[96];
    const char* proto = in->is_yuv ? nullptr : av->avio_find_protocol_name(in->path);
    *protocol = proto;
    *how = text;
    if (in->fmt_ctx && cli_demuxer_reads_others(in->fmt_ctx->iformat)) {
        snprintf(text, sizeof text, "FFmpeg's %s demuxer", in->fmt_ctx->iformat->name);
        return CLI_TARGET_UNKNOWN;
    }
    snprintf(text, sizeof text, "FFmpeg's %s protocol", proto ? proto : "unknown");
    if (!proto || strcmp(proto, "file") == 0) {
        const char* path = in->path;
        if (proto) av->av_strstart(path, "file:", &path);
        cli_file_identity(path, id);
        return CLI_TARGET_FILE;
    }
    if (strcmp(proto, "pipe") == 0) {
        const char* rest = in->path + strlen("pipe:");
        char* end = nullptr;
        int fd = (int)strtol(rest, &end, 10);
        if (end == rest || *end) fd = 0;
        struct stat sb;
        memset(id, 0, sizeof *id);
        if (fstat(fd, &sb) != 0) return CLI_TARGET_UNKNOWN;
        id->exists = 1;
        id->dev = sb.st_dev;
        id->ino = sb.st_ino;
        id->mode = sb.st_mode;
        return CLI_TARGET_FILE;
    }
    return strcmp(proto, "data") == 0 ? CLI_TARGET_NONE : CLI_TARGET_UNKNOWN;
}

// Why what a URL names cannot be read again from its start, or null where it
// can: a regular file (or block device) opened by its path can, a pipe,
// FIFO or character device cannot (reopening would find nothing, or wait for
// ever for a writer), nor can a descriptor that FFmpeg reads on from where
// it stopped. FFmpeg's concat and cache protocols read the URLs they name,
// each told the same way; what any other protocol reads cannot be told, and
// is not tried again (it may wait for ever). The reason is written to why.
const char* cli_url_not_rereadable(const char* url, int depth, char* why, size_t size) {
    const char* proto = av->avio_find_protocol_name(url);
    const char* rest = nullptr;
    if (!proto || strcmp(proto, "file") == 0) {
        const char* path = url;
        if (proto) av->av_strstart(path, "file:", &path);
        struct stat sb;
        if (stat(path, &sb) == 0 && (S_ISREG(sb.st_mode) || S_ISBLK(sb.st_mode))) return nullptr;
        if (depth == 0) snprintf(why, size, "it is not a regular file and cannot be read again");
        else snprintf(why, size, "it reads %s, which is not a regular file and cannot be read again", url);
        return why;
    }
    if (strcmp(proto, "data") == 0) return nullptr;
    if (strcmp(proto, "pipe") == 0) {
        if (depth == 0) snprintf(why, size, "FFmpeg's pipe protocol reads a descriptor only once");
        else snprintf(why, size, "it reads %s, and FFmpeg's pipe protocol reads a descriptor only once", url);
        return why;
    }
    if (depth < 8 && strcmp(proto, "cache") == 0 && av->av_strstart(url, "cache:", &rest))
        return cli_url_not_rereadable(rest, depth + 1, why, size);
    if (depth < 8 && strcmp(proto, "concat") == 0 && av->av_strstart(url, "concat:", &rest)) {
        // The parts are separated by '|'.
        for (;;) {
            const size_t len = strcspn(rest, "|");
            char part[PATH_MAX];
            if (len >= sizeof part) break;
            memcpy(part, rest, len);
            part[len] = '\0';
            if (cli_url_not_rereadable(part, depth + 1, why, size)) return why;
            if (!rest[len]) return nullptr;
            rest += len + 1;
        }
    }
    snprintf(why, size, "what FFmpeg's %s protocol reads cannot be told to be readable again", proto);
    return why;
}

// Why looping over the input cannot read it again from its start, or null
// where it can. A demultiplexer that opens the files its input names (a
// list of files, a playlist, numbered pictures) may open a FIFO among them,
// which would wait for ever for a writer: such an input is not tried again.
const char* cli_input_not_rereadable(const cli_input* in) {
    static char why[PATH_MAX + 160];
    struct stat sb;
    if (in->yuv_file) {
        const bool ok = fstat(fileno(in->yuv_file), &sb) == 0 && (S_ISREG(sb.st_mode) || S_ISBLK(sb.st_mode));
        return ok ? nullptr : "it is not a regular file and cannot be read again";
    }
    if (in->fmt_ctx && cli_demuxer_reads_others(in->fmt_ctx->iformat)) {
        snprintf(why, sizeof why, "FFmpeg's %s demuxer reads the files it names, which cannot be told to be "
                                  "readable again", in->fmt_ctx->iformat->name);
        return why;
    }
    return cli_url_not_rereadable(in->path, 0, why, sizeof why);
}

// The errno that opening the output for writing would give, found without
// creating or truncating anything; 0 when it looks writable.
int cli_output_error(const char* path, const cli_file_id* id) {
    if (id->exists) {
        if (S_ISDIR(id->mode)) return EISDIR;
        return access(path, W_OK) == 0 ? 0 : errno;
    }
    if (id->dir_error) return id->dir_error;
    return access(id->dir, W_OK | X_OK) == 0 ? 0 : errno;
}

// A file to be written must not be what the input reads. Where that cannot
// be told, an existing regular file is refused rather than risked; a new
// file cannot be it.
void cli_check_not_input(cli_state* st, int in_kind, const cli_file_id* in, const char* how,
                         const cli_file_id* target, const char* what, const char* path) {
    if (in_kind == CLI_TARGET_FILE && cli_same_file(target, in)) {
        fprintf(stderr, "Cannot write %s%s: it is the same file as the input %s.\n", what, path,
                st->input.path);
        cli_fail(st);
    }
    if (in_kind == CLI_TARGET_UNKNOWN && target->exists && S_ISREG(target->mode)) {
        fprintf(stderr,
                "Cannot write %s%s: the input %s is read through %s, which may read this file; write to a "
                "new file instead.\n",
                what, path, st->input.path, how);
        cli_fail(st);
    }
}

// Before anything is opened for writing: the output and the dump must be
// files other than the input, the GOP file and each other, and the output must look
// writable (a command that fails leaves existing files as they were).
void cli_check_files(cli_state* st) {
    static cli_file_id in, out, dump, gop;
    const char* dump_path = st->params.yuv_dump;
    const char* gop_path = st->params.hm_gop;
    const char* protocol = nullptr;
    const char* how = nullptr;
    const int in_kind = cli_input_target(&st->input, &in, &protocol, &how);
    cli_file_identity(st->output_path, &out);
    cli_check_not_input(st, in_kind, &in, how, &out, "", st->output_path);
    // The GOP file is read like the input.
    if (gop_path) {
        cli_file_identity(gop_path, &gop);
        if (cli_same_file(&out, &gop)) {
            fprintf(stderr, "Cannot write %s: it is the same file as the GOP file %s.\n", st->output_path,
                    gop_path);
            cli_fail(st);
        }
    }
    if (dump_path) {
        cli_file_identity(dump_path, &dump);
        if (gop_path && cli_same_file(&dump, &gop)) {
            fprintf(stderr, "Cannot write the YUV dump %s: it is the same file as the GOP file %s.\n",
                    dump_path, gop_path);
            cli_fail(st);
        }
        cli_check_not_input(st, in_kind, &in, how, &dump, "the YUV dump ", dump_path);
        if (cli_same_file(&dump, &out)) {
            fprintf(stderr, "Cannot write the YUV dump %s: it is the same file as the output %s.\n",
                    dump_path, st->output_path);
            cli_fail(st);
        }
    }
    if (int err = cli_output_error(st->output_path, &out)) {
        fprintf(stderr, "Cannot open %s: %s.\n", st->output_path, strerror(err));
        cli_fail(st);
    }
}

void cli_open_output(cli_state* st) {
    st->output_file = fopen(st->output_path, "wb");
    if (!st->output_file) {
        fprintf(stderr, "Cannot open %s: %s.\n", st->output_path, strerror(errno));
        cli_fail(st);
    }
}

void cli_alloc_planes(cli_state* st) {
    st->plane_width[1] = st->plane_width[2] = st->plane_width[0] >> 1;
    st->plane_height[1] = st->plane_height[2] = st->plane_height[0] >> 1;
    for (int i = 0; i < 3; i++)
        st->planes[i] = (uint8_t*)cli_calloc_or_exit((size_t)st->plane_width[i] * (size_t)st->plane_height[i]);
}

// The end of an input: told on standard error when it is not the regular
// end of the file. Returns 0.
int cli_input_ended(cli_input* in) {
    // A container that lists its pictures tells when some are missing.
    if (!in->end_reason[0] && in->stream && in->stream->nb_frames > in->nb_read)
        snprintf(in->end_reason, sizeof in->end_reason, "the container lists %lld pictures",
                 (long long)in->stream->nb_frames);
    if (in->end_reason[0]) {
        fprintf(stderr, "Input %s ended after %lld pictures: %s.\n", in->path, (long long)in->nb_read,
                in->end_reason);
        in->end_reason[0] = '\0';
    }
    return 0;
}

// A partial last frame is not a frame: it is dropped with a line on standard
// error. A read error ends the run.
int cli_read_yuv_frame(cli_state* st) {
    cli_input* in = &st->input;
    FILE* f = in->yuv_file;
    size_t got = 0;
    for (int i = 0; i < 3; i++) {
        size_t n = (size_t)st->plane_width[i] * (size_t)st->plane_height[i];
        errno = 0;
        const size_t r = fread(st->planes[i], 1, n, f);
        got += r;
        if (r != n) {
            if (ferror(f)) {
                fprintf(stderr, "Cannot read %s: %s.\n", in->path, strerror(errno ? errno : EIO));
                cli_fail(st);
            }
            if (got > 0) snprintf(in->end_reason, sizeof in->end_reason, "a partial picture was dropped");
            return cli_input_ended(in);
        }
    }
    in->nb_read++;
    return 1;
}

// Copies the decoded picture into the plane buffers. Only 8-bit 4:2:0 planar
// pictures of the size the input was opened with fit them; anything else ends
// the run with an error rather than reading outside the picture.
void cli_take_av_picture(cli_state* st) {
    cli_input* in = &st->input;
    AVFrame* f = in->frame;
    if ((f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) ||
        f->width != st->plane_width[0] || f->height != st->plane_height[0]) {
        const char* name = av->av_get_pix_fmt_name((AVPixelFormat)f->format);
        fprintf(stderr,
                "Cannot read %s: the decoded picture (%s, %dx%d) is not 8-bit 4:2:0 planar of %dx%d.\n",
                in->path, name ? name : "unknown format", f->width, f->height, st->plane_width[0],
                st->plane_height[0]);
        av->av_frame_unref(f);
        cli_fail(st);
    }
    for (int i = 0; i < 3; i++) {
        const uint8_t* src = f->data[i];
        uint8_t* dst = st->planes[i];
        for (int32_t y = 0; y < st->plane_height[i]; y++) {
            memcpy(dst, src, (size_t)st->plane_width[i]);
            dst += st->plane_width[i];
            src += f->linesize[i];
        }
    }
    // A damaged elementary stream shows in its pictures only: the decoder
    // conceals what it could not decode.
    if ((f->decode_error_flags || (f->flags & AV_FRAME_FLAG_CORRUPT)) && !in->end_reason[0])
        snprintf(in->end_reason, sizeof in->end_reason,
                 "a damaged picture, concealed by the decoder (the file may be cut short)");
    av->av_frame_unref(f);
}

// Records why a decoded input ends early (the first reason only).
void cli_set_end_reason(cli_input* in, const char* what, int err) {
    if (in->end_reason[0]) return;
    char text[AV_ERROR_MAX_STRING_SIZE];
    if (av->av_strerror(err, text, sizeof text) < 0) snprintf(text, sizeof text, "error %d", err);
    snprintf(in->end_reason, sizeof in->end_reason, "%s (%s)", what, text);
}

// A y4m file holds nothing after its last picture: bytes there are a partial
// picture, which the demultiplexer drops without a word.
void cli_check_y4m_tail(cli_input* in) {
    if (in->end_reason[0] || in->data_end <= 0 || strcmp(in->fmt_ctx->iformat->name, "yuv4mpegpipe") != 0)
        return;
    const int64_t size = in->fmt_ctx->pb ? av->avio_size(in->fmt_ctx->pb) : -1;
    if (size > in->data_end) snprintf(in->end_reason, sizeof in->end_reason, "a partial picture was dropped");
}

// Returns 1 with a picture in the plane buffers, 0 at the end of the input
// (after the decoder's delayed pictures) or on a decoding error.
int cli_read_av_frame(cli_state* st) {
    cli_input* in = &st->input;
    for (;;) {
        int r = av->avcodec_receive_frame(in->codec_ctx, in->frame);
        if (r == 0) {
            cli_take_av_picture(st);
            in->nb_read++;
            return 1;
        }
        if (r != AVERROR(EAGAIN) && r != AVERROR_EOF) cli_set_end_reason(in, "decoding failed", r);
        if (r != AVERROR(EAGAIN) || in->draining) return cli_input_ended(in);
        // The decoder wants input: the next packet of the chosen stream, or
        // the end-of-input packet that drains it.
        for (;;) {
            r = av->av_read_frame(in->fmt_ctx, in->packet);
            if (r < 0) {
                if (r != AVERROR_EOF) cli_set_end_reason(in, "the container cannot be read further", r);
                else cli_check_y4m_tail(in);
                av->avcodec_send_packet(in->codec_ctx, nullptr);
                in->draining = 1;
                break;
            }
            if (in->packet->stream_index != in->stream_index || in->packet->size <= 0) {
                // An empty packet would be taken as the end of input.
                av->av_packet_unref(in->packet);
                continue;
            }
            if (in->packet->pos >= 0) in->data_end = in->packet->pos + in->packet->size;
            // A damaged packet is still decoded (the decoder conceals what
            // it can); usually the file is cut short.
            if (in->packet->flags & AV_PKT_FLAG_CORRUPT && !in->end_reason[0])
                snprintf(in->end_reason, sizeof in->end_reason,
                         "a damaged packet (the file may be cut short)");
            r = av->avcodec_send_packet(in->codec_ctx, in->packet);
            av->av_packet_unref(in->packet);
            if (r < 0) {
                cli_set_end_reason(in, "the decoder refused a packet", r);
                return cli_input_ended(in);
            }
            break;
        }
    }
}

int cli_read_frame(cli_state* st) {
    return st->input.is_yuv ? cli_read_yuv_frame(st) : cli_read_av_frame(st);
}

// A stream whose coding-tree blocks no level allows still encodes; say once
// that it conforms to no level, and which coding-block range would.
void cli_warn_level(const void* encoder, const tolv_enc_params* p) {
    int level = 0;
    int c = tolv_stream_conformance(encoder, &level);
    if (c == TOLV_LEVEL_CTB_TOO_SMALL) {
        int ctb = 1 << p->cb_range[1];
        char name[16];
        if (level % 30)
            snprintf(name, sizeof name, "%d.%d", level / 30, level % 30 / 3);
        else
            snprintf(name, sizeof name, "%d", level / 30);
        // Below level 5 the largest bit rate is level 4.1's in its High tier,
        // 50000 kbit/s (with a CPB of one second): an "rc=abr" rate above it
        // needs level 5 by itself. Otherwise the bit rate fits level 4.1 (or
        // is not bounded), and the picture size or rate set the level.
        const bool by_rate = p->rc == 1 && p->bitrate > 50000;
        char cause[64];
        if (by_rate)
            snprintf(cause, sizeof cause, "at the bit rate of %lld kbit/s", (long long)p->bitrate);
        else
            snprintf(cause, sizeof cause, "at this picture size and rate");
        fprintf(stderr,
                "Warning: %dx%d coding-tree blocks conform to no level %s "
                "(level %s is announced); \"cb-range=%d,5\" would conform.\n",
                ctb, ctb, cause, name, p->cb_range[0]);
    } else if (c == TOLV_LEVEL_BEYOND_LARGEST) {
        fprintf(stderr, "Warning: the picture size, DPB size or frame rate exceed level 6.2: "
                        "the stream conforms to no level.\n");
    } else if (c == TOLV_LEVEL_BIT_RATE_BEYOND_LARGEST) {
        fprintf(stderr, "Warning: the bit rate of %lld kbit/s exceeds level 6.2 (800000 kbit/s in its High tier): "
                        "the stream conforms to no level.\n", (long long)p->bitrate);
    } else if (c == TOLV_LEVEL_BOTH_BEYOND_LARGEST) {
        fprintf(stderr, "Warning: the picture size, DPB size or frame rate and the bit rate of %lld kbit/s exceed "
                        "level 6.2: the stream conforms to no level.\n", (long long)p->bitrate);
    }
}

// Parameters: parsed, files checked, clamped and measured.
void cli_init_params(cli_state* st) {
    tolv_enc_params* p = &st->params;
    tolv_init_kernels(st->no_asm);
    tolv_set_util_allocators();

    char* perr = nullptr;
    tolv_parse_param_string(p, st->params_str, &perr);
    if (perr) {
        fprintf(stderr, "Parameter error: %s.\n", perr);
        free(perr);
        cli_fail(st);
    }
    cli_check_files(st);
    // fps=0 is no frame rate: the level is chosen without the sample rate,
    // and the pictures carry no times. A negative rate is a mistake (the
    // clamp would take it as 0), and an average bit rate needs a rate.
    if (p->fps_num < 0) {
        fprintf(stderr, "Parameter error: fps: the frame rate must be positive, or 0 for none.\n");
        cli_fail(st);
    }
    if (p->fps_num == 0 && p->rc == 1) {
        fprintf(stderr, "Parameter error: fps: rc=abr needs a frame rate (fps=0 gives none).\n");
        cli_fail(st);
    }
    p->width = st->plane_width[0];
    p->height = st->plane_height[0];
    tolv_clamp_params(p);
    tolv_measure_encoder(p);
    // Clamped parameters fail to measure only where the picture is too large:
    // the most one coded picture can take must fit an output buffer of the
    // library (2 GiB). Told before a picture of that size is read.
    if (p->mem_size == 0 || p->bs_size <= 0) {
        fprintf(stderr,
                "Initialization error: the picture (%dx%d) is too large for the library: one coded picture "
                "could need more than the 2 GiB its output buffer holds.\n",
                p->width, p->height);
        cli_fail(st);
    }
}

// Allocates the block and the output buffer and creates the encoder.
void cli_create_encoder(cli_state* st) {
    tolv_enc_params* p = &st->params;
    st->out.buf = (uint8_t*)cli_malloc_or_exit(p->bs_size > 0 ? (size_t)p->bs_size : 1);
    st->enc_mem = cli_calloc_or_exit((size_t)p->mem_size);
    st->out.format = (int8_t)p->format;

    const char* cerr = nullptr;
    if (tolv_create_encoder(p, st->enc_mem, &st->encoder, &cerr) != 0) {
        fprintf(stderr, "Initialization error: %s.\n", cerr ? cerr : "unknown error");
        cli_fail(st);
    }
    cli_warn_level(st->encoder, p);
    st->fps = (float)p->fps_num / (float)p->fps_den;
    for (int i = 0; i < 3; i++) {
        st->src.planes[i] = st->planes[i];
        st->src.strides[i] = st->plane_width[i];
    }
}

// Nanoseconds as a signed 64-bit value, saturated for absurd frame rates.
int64_t cli_ns(double v) {
    if (v >= 9.2e18) return INT64_MAX;
    return (int64_t)v;
}

int64_t cli_now_us(void) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

// One encode call; the picture in the plane buffers when with_picture is set,
// a drain request otherwise. Returns 1 when an access unit was written.
int cli_encode_frame(cli_state* st, int64_t index, int with_picture) {
    st->out.len = 0;
    if (with_picture) {
        // Without a frame rate every picture has time 0 and no duration.
        double d = st->fps > 0 ? (1.0 / st->fps) * 1e9 : 0.0;
        st->src.timestamp = cli_ns((double)index * d);
        st->src.duration = cli_ns(d);
        st->req.src = &st->src;
    } else {
        st->req.src = nullptr;
    }
    int64_t t0 = cli_now_us();
    int r = tolv_encode(st->encoder, &st->req);
    st->enc_time += cli_now_us() - t0;

    switch (r) {
    case TOLV_OK:
        if (st->out.len > 0 && fwrite(st->out.buf, (size_t)st->out.len, 1, st->output_file) != 1) {
            fprintf(stderr, "Cannot write %s: %s.\n", st->output_path, strerror(errno));
            cli_fail(st);
        }
        return 1;
    case TOLV_ERROR:
    case TOLV_ERROR_ALT:
    case TOLV_WAITING:  // 4-byte length prefixes express every NAL unit: never here
        fprintf(stderr, "Codec error: %s.\n", st->req.error ? st->req.error : "unknown error");
        cli_fail(st);
    case TOLV_ABORT:
        fputs("The codec returned ABORT.\n", stderr);
        cli_fail(st);
    default:
        return 0;
    }
}

// Releases everything in reverse order of need. Returns 1 when the output
// file could not be completed (its buffered data not written), 0 otherwise.
int cli_cleanup(cli_state* st) {
    int status = 0;
    tolv_free_params(&st->params);
    if (st->encoder) {
        tolv_destroy_encoder(st->encoder);
        st->encoder = nullptr;
    }
    free(st->enc_mem);
    st->enc_mem = nullptr;
    free(st->out.buf);
    st->out.buf = nullptr;
    cli_close_input(&st->input);
    for (int i = 0; i < 3; i++) {
        free(st->planes[i]);
        st->planes[i] = nullptr;
    }
    if (st->output_file) {
        // A full disk shows up at the last flush.
        bool bad = fflush(st->output_file) != 0;
        int err = errno;
        if (fclose(st->output_file) != 0 && !bad) {
            bad = true;
            err = errno;
        }
        st->output_file = nullptr;
        if (bad) {
            fprintf(stderr, "Cannot write %s: %s.\n", st->output_path, strerror(err));
            status = 1;
        }
    }
    fflush(stderr);
    return status;
}

// The progress line comes after more than a quarter of a second of encoding
// since the last one.
const int64_t cli_progress_us = 250000;

void cli_show_progress(cli_state* st, int64_t encoded) {
    if (st->enc_time - st->last_progress <= cli_progress_us) return;
    st->last_progress = st->enc_time;
    double s = (double)st->enc_time / 1e6 / (double)encoded;
    int64_t total = st->frame_count ? (int64_t)st->frame_count : st->file_frames;
    if (total)
        st->progress_len = fprintf(stderr, "\rEncoded : %d/%d (%.1f%%) @ %.ffps ETA %.2fsec  ", (int)encoded,
                                   (int)total, (double)encoded / (double)total * 100, 1 / s,
                                   ((double)total - (double)encoded) * s);
    else
        st->progress_len = fprintf(stderr, "\rEncoded : %d @ %.ffps ", (int)encoded, 1 / s);
    fflush(stderr);
}

// After the drain the progress line, which lags by up to a quarter of a
// second, is overwritten with the count of pictures coded, and their rate
// where the run was long enough for a progress line.
void cli_show_final_count(cli_state* st, int64_t encoded) {
    char line[96];
    if (st->enc_time > cli_progress_us)
        snprintf(line, sizeof line, "Encoded : %lld @ %.ffps", (long long)encoded,
                 (double)encoded * 1e6 / (double)st->enc_time);
    else
        snprintf(line, sizeof line, "Encoded : %lld", (long long)encoded);
    // Blanks over what is left of a longer progress line ('\r' included).
    fprintf(stderr, "\r%-*s", st->progress_len > 1 ? st->progress_len - 1 : 0, line);
    fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
    static cli_state state;
    cli_state* st = &state;
    cli_init_state(st);
    cli_parse_args(argc, argv, st);
    cli_open_input(st);
    cli_alloc_planes(st);
    cli_init_params(st);
    // An input without a whole picture is an error found before the encoder
    // (and its dump) and the output are made: no file is created or emptied.
    if (!cli_read_frame(st)) {
        fputs("Failed to read a frame from the input file.\n", stderr);
        cli_fail(st);
    }
    // The output is opened (and emptied) only once the parameters are
    // known to be good and the encoder exists.
    cli_create_encoder(st);
    cli_open_output(st);
    if (st->verbose) fputs("\n\n", stderr);

    // A picture is in the plane buffers at the top of each round. An input
    // that runs out before -c pictures and cannot be read again ends the run
    // with an error, after the pictures already given are drained.
    int64_t encoded = 0;
    int status = 0;
    for (;;) {
        cli_encode_frame(st, encoded, 1);
        encoded++;
        if (st->verbose) cli_show_progress(st, encoded);
        if (st->frame_count != 0 && encoded >= st->frame_count) break;
        if (cli_read_frame(st)) continue;
        if (st->frame_count == 0) break;
        // Loop over: start the input again from its first picture.
        if (const char* why = cli_input_not_rereadable(&st->input)) {
            fprintf(stderr, "Cannot loop over the input %s: %s; %lld of %d pictures encoded.\n",
                    st->input.path, why, (long long)encoded, st->frame_count);
            status = 1;
            break;
        }
        cli_close_input(&st->input);
        cli_open_input(st);
        if (!cli_read_frame(st)) {
            fputs("Failed to read a frame from the input file.\n", stderr);
            status = 1;
            break;
        }
    }
    while (cli_encode_frame(st, 0, 0)) {
    }
    if (st->verbose) {
        cli_show_final_count(st, encoded);
        fputs("\n\n", stderr);
    }
    return cli_cleanup(st) ? 1 : status;
}
