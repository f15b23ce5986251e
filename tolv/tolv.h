// tolv: HEVC (H.265 version 1) encoder library. Public interface.
//
// Call order: tolv_init_kernels, tolv_set_util_allocators, tolv_parse_param_string,
// (write width/height), tolv_clamp_params, tolv_measure_encoder, allocate a zeroed
// block of mem_size bytes, tolv_create_encoder, tolv_encode per picture and then
// without a picture until it stops returning TOLV_OK, tolv_destroy_encoder,
// free the block, tolv_free_params.
//
// The library never ends the process, except when memory runs out
// (tolv_abort_oom) or an internal consistency check fails: every error is a
// result code with a message.
#pragma once

#include <cstdint>

// Result codes of tolv_encode.
enum tolv_result {
    TOLV_OK = 0,          // an access unit is in every output descriptor
    TOLV_NO_OUTPUT = 1,   // nothing to output yet (or drained)
    TOLV_ERROR = 2,       // error described by tolv_enc_req::error
    TOLV_ABORT = 3,       // the encoder aborted
    TOLV_ERROR_ALT = 4,   // error described by tolv_enc_req::error
    // No access unit in the descriptors: a NAL unit of the coded access unit
    // is longer than a descriptor's length prefix can express, and the
    // access unit waits for a call without a picture (tolv_encode). Unlike
    // TOLV_ERROR, the request's picture, if any, has been taken: sending it
    // again would code it twice.
    TOLV_WAITING = 5,
};

// How the stream of an encoder meets the level it announces
// (tolv_stream_conformance). The limits checked are those of the
// configuration: the picture size (MaxLumaPs, and width and height at most
// sqrt(8 x MaxLumaPs)), the DPB size (MaxDpbSize), the luma sample rate
// (MaxLumaSr, at "fps"; none with fps 0) and the coding-tree block size; with
// "rc=abr" also the target "bitrate" against MaxBR and, for a CPB of one second
// at that rate, MaxCPB of the tier announced (Main tier where it holds the
// rate, else High tier). With a constant QP ("rc=cqp") the bit rate is not
// bounded and not checked: the High tier is announced from level 4 up, and
// the stream may exceed the level's MaxBR and MaxCPB. One slice segment per
// picture and no tiles meet every level's slice and tile limits. Not checked:
// the minimum compression ratio (MinCr), and the CPB fullness picture by
// picture (average bit-rate control keeps the average, so a single picture
// larger than the assumed CPB is not prevented).
enum tolv_level_conformance {
    TOLV_LEVEL_MET = 0,             // every limit checked, as above
    // Every limit but the coding-tree block size: 16x16 blocks where the
    // picture, its DPB or its rates need level 5 or more conform to no level
    // (32x32 blocks would).
    TOLV_LEVEL_CTB_TOO_SMALL = 1,
    // Beyond level 6.2 High tier: the picture size, DPB size or sample rate
    // (2), the "rc=abr" bit rate with everything else within it (3), or both (4).
    // Every value from 2 up means that no level fits: test for
    // >= TOLV_LEVEL_BEYOND_LARGEST, not for one of them.
    TOLV_LEVEL_BEYOND_LARGEST = 2,
    TOLV_LEVEL_BIT_RATE_BEYOND_LARGEST = 3,
    TOLV_LEVEL_BOTH_BEYOND_LARGEST = 4,
    TOLV_LEVEL_NO_ENCODER = -1,     // a null handle
};

// The parameter block. Defaults by tolv_set_default_params, bounds by tolv_clamp_params.
struct tolv_enc_params {
    uint64_t mem_size;          // bytes of the encoder block (written by measure)
    int32_t bs_size;            // bytes of one output buffer (written by measure)
    int8_t build;               // 0 8-bit build, 1 high-bit-depth build
    int32_t width, height;      // source picture size in luma samples
    int8_t nb_workers;
    int8_t nb_la_workers;
    int8_t mt_mode;
    int8_t chroma_format;       // 0 4:0:0, 1 4:2:0, 2 4:2:2, 3 4:4:4
    int8_t bit_depth[4];        // luma, chroma, PCM luma, PCM chroma
    int8_t cb_range[2];         // log2 of smallest/largest coding block
    int8_t pcm_range[2];        // log2 of smallest/largest PCM block; -1 no PCM
    int8_t tb_range[2];         // log2 of smallest/largest transform block
    int8_t tb_depth[2];         // largest transform-tree depth: intra, inter
    int8_t qg;                  // log2 quantisation-group size, -1 none
    int8_t ref;                 // reference pictures; 0 all I
    int8_t bframes;             // B pictures between anchors
    int8_t chroma_qp_offset;
    int8_t beta_offset, tc_offset;
    uint8_t nb_merge;
    uint8_t pml;                // log2 parallel merge level
    uint8_t format;             // 0 start codes, 1 length prefix
    uint8_t wpp;
    uint8_t deblock;
    uint8_t sao;
    int32_t scaling;
    uint8_t pcm;
    uint8_t transquant_bypass;
    uint8_t sign_hiding;
    uint8_t rdoq;
    uint8_t transform_skip;
    int32_t smooth_intra;
    uint8_t amp;
    uint8_t tmv;
    uint8_t weight;
    uint8_t chroma_me;
    int8_t rdo;
    uint8_t hm_me;
    uint8_t all_intra;
    uint8_t nullify_inter_tb;
    int16_t la_len;
    int16_t la_delay;
    int64_t bitrate;            // kbit/s
    int64_t bitrate_range[2];
    int64_t rc_window;
    int32_t key_frame_spacing;
    int32_t key_frame_type;     // 0 CRA, 1 IDR, other plain I
    int32_t fps_num, fps_den;
    uint8_t rc;                 // 0 constant QP, 1 average bit rate
    int8_t qp;
    int32_t lt_conv_min;
    float lt_conv_exp;
    int8_t qp_bounds[2];
    int8_t me_pattern[3];       // 0 dia, 1 xdia, 2 hex, 3 square
    int16_t me_count[3];
    int8_t me_metric[3];        // 0 sad, 1 satd
    char* yuv_dump;             // owned; freed by tolv_free_params
    char* hm_gop;               // owned; freed by tolv_free_params
    uint64_t algo;
};

// One source picture. Strides are in bytes.
struct tolv_src_frame {
    int64_t timestamp;          // ns
    int64_t duration;           // ns
    void* planes[3];
    int32_t strides[3];
};

// One output descriptor.
struct tolv_bs_out {
    uint8_t* buf;               // in: at least bs_size bytes
    int32_t len;                // out
    int64_t timestamp, duration;// out
    uint8_t kind;               // out: 0 I, 1 P, 2 B
    int8_t format;              // in: 0 start codes, 1 length prefix
    int8_t prefix_size;         // in: bytes of the big-endian length prefix, 1..4
                                // (format 1), each holding the size of its NAL
                                // unit with the unit's header; any size is taken,
                                // and a NAL unit longer than it can express
                                // fails the request, the access unit waiting
                                // (tolv_encode)
    uint8_t emit_vps, emit_pps, emit_sps;
};

// One encode request. Every call needs one, with at least one output
// descriptor, each with a buffer, a format of 0 or 1 and (format 1) a prefix
// size of 1..4, and a picture (if any) with three planes: otherwise the call
// returns TOLV_ERROR before anything is coded, with error set (when there is
// a request) to the first of
//   "no encoder"                            (a null handle)
//   "the request has no output descriptor"  (outs null, or nb_outs below 1)
//   "an output descriptor has no buffer"
//   "the output format is neither 0 (start codes) nor 1 (length prefixes)"
//   "length prefix size outside 1..4"
//   "the source picture has a null plane"
// and the encoder takes the next correct call as if the refused one never
// came. The result of tolv_encode says what else a call gets (below).
//
// force_key makes the request's picture a key picture of the kind
// "key-frame-type" gives (CRA, IDR or a plain I picture), force_idr an IDR
// picture. Either is a random-access point at exactly that picture: an I
// picture coded after every picture shown before it and before every picture
// shown after it, so that all are shown in input order, and the
// "key-frame-spacing" count starts again from it. The B pictures before it
// end early. With a GOP file ("hm-gop") the group before it ends early as the
// last group of the input does (it takes the entries of the positions before
// the key picture), the key picture is coded alone, as the first picture is,
// and the next group starts after it.
struct tolv_enc_req {
    tolv_src_frame* src;        // none to drain
    tolv_bs_out* outs;
    int32_t nb_outs;
    uint8_t force_key;
    uint8_t force_idr;
    const char* error;
};

typedef void (*tolv_api_fn)(void);
typedef void (*tolv_measure_fn)(tolv_enc_params* params);
// create returns 0 on success, non-zero with *error set on failure.
typedef int (*tolv_create_fn)(const tolv_enc_params* params, void* mem, void** handle, const char** error);
typedef void (*tolv_destroy_fn)(void* handle);
typedef int (*tolv_encode_fn)(void* handle, tolv_enc_req* req);

// One row of the entry-point table per build, filled by tolv_init_kernels (null
// before it). A row's create makes the checks of tolv_create_encoder (below)
// but two: it does not hold mem_size and bs_size against what the parameters
// need, and it takes an odd width or height and codes the next even size,
// which is then what a decoder shows; tolv_create_encoder refuses both.
struct tolv_api_row {
    tolv_measure_fn measure;
    tolv_create_fn create;
    tolv_destroy_fn destroy;
    tolv_encode_fn encode;
    tolv_api_fn reserved;       // stays empty
};

extern tolv_api_row api_table[2];

// Fills the kernel and entry-point tables once for the choice no_asm (0 or
// not 0). A later call with the same choice changes nothing and may come
// from any thread at any time; a call with the other choice fills the tables
// again and may come only while no encoder of the process is encoding.
void tolv_init_kernels(int no_asm);
void tolv_set_util_allocators(void);
// Overwrites the whole block without reading it: a block that may hold
// "yuv-dump" or "hm-gop" strings must be given to tolv_free_params first, or
// they leak. It may be uninitialised.
void tolv_set_default_params(tolv_enc_params* params);
// Starts from tolv_set_default_params, so the same holds: the block is
// overwritten unread, and strings it holds from an earlier parse leak unless
// tolv_free_params takes them first. On an error the block holds no strings.
// Writes nullptr or a heap copy (free with free()) of the first error into *error.
// Items are separated by blanks (spaces, tabs, line breaks) or ';'. An integer
// beyond what its member holds is stored as the member's nearest limit, which
// the clamp takes to the parameter's bound ("qp=300" codes at QP 51). The
// words "true" and "false" stand for 1 and 0 and "none" for no value (a
// parameter given none at all is refused, "NAME: the parameter has no value
// ('none' stands for no value)"), except in the paths of "yuv-dump" and
// "hm-gop": those are taken as written, up to a blank or ';', and refuse a
// Unicode space. A null params is an error ("no parameter block").
void tolv_parse_param_string(tolv_enc_params* params, const char* text, char** error);
// A null params: does nothing.
void tolv_clamp_params(tolv_enc_params* params);
// Writes mem_size and bs_size; both are 0 for parameters that cannot be laid
// out, and before tolv_init_kernels. A null params: does nothing.
void tolv_measure_encoder(tolv_enc_params* params);
// Creates the encoder in mem. The caller guarantees that mem holds at least
// params->mem_size bytes, all zero (freshly calloc'ed, or cleared again
// before reuse), that stay in place until the encoder is destroyed, and that
// every output buffer holds params->bs_size bytes. Create checks what it
// cheaply can, and refuses, in this order, with *error set to:
//   a null parameter block:        "no parameter block"
//   a call before tolv_init_kernels:
//                  "the library is not initialised (call tolv_init_kernels first)"
//   an odd width or height (4:2:0 chroma cannot crop to it), "the picture size
//   17x9 is odd: 4:2:0 chroma codes even widths and heights only"
//   parameters that need more than mem_size or bs_size (measure again after
//   any change): "the encoder block or the output buffer size is smaller than
//   these parameters need (measure them again)"
//   a null handle pointer:         "no handle pointer"
//   a null block:                  "no encoder memory block"
//   parameters that cannot be laid out: "invalid chroma format", "picture
//   size out of range", "invalid coding-block size range", "invalid PCM size
//   range", "invalid PCM bit depth", "invalid reference count", "invalid
//   lookahead length", "invalid lookahead delay", "bitstream buffer size too
//   large", "picture too large", "encoder memory size too large"
//   what the encoder does not code: "only 4:2:0 chroma is supported",
//   "coding-tree blocks must be at least 16x16 (cb-range)", "the 8-bit build
//   codes 8-bit samples only (bit-depth)"
//   a member outside the range the encoder needs (for a member
//   tolv_clamp_params bounds, its range: clamping mends these), named with
//   its values and the clamp's, "NAME V is out of range (tolv_clamp_params
//   makes it B)", such as "nb-merge 0 is out of range (tolv_clamp_params
//   makes it 1)" or "tb-range 0,9 is out of range (tolv_clamp_params makes it
//   2,5)"; a rate beyond 32 bits, "bitrate V is out of range (32-bit kbit/s)"
//   or "bitrate-range V is out of range (32-bit kbit/s)"
//   a block whose header regions are not zero: "the encoder block is not zeroed"
//   a GOP file ("hm-gop") that cannot be read or used: the reader's message,
//   such as "Failed to open PATH: REASON"
//   a "yuv-dump" file that cannot be opened, "cannot open YUV dump file PATH:
//   REASON", or cannot seek (a pipe: pictures are written at the place of
//   their display order), "cannot open YUV dump file PATH: it must be
//   seekable (a file, not a pipe or a terminal)"
//   heap memory that runs out: "cannot allocate the motion-estimation planes"
// Messages with values stay valid until the next create on the same thread.
// Returns 0, or non-zero with *error set; *handle is then null, or (after a
// GOP file, dump or heap refusal) an encoder that tolv_destroy_encoder takes
// back. With a null handle pointer nothing is allocated or opened.
int tolv_create_encoder(const tolv_enc_params* params, void* mem, void** handle, const char** error);
// Takes the request's picture, if any, and returns
//   TOLV_OK         an access unit is in every output descriptor (len,
//                   timestamp, duration and kind set), the first one of the
//                   stream with the parameter sets its descriptor asks for;
//   TOLV_NO_OUTPUT  nothing to output yet, or (without a picture) drained;
//   TOLV_WAITING    a NAL unit longer than a descriptor's length prefix
//                   can express (below): the picture, if any, was taken;
//   TOLV_ERROR      with req->error set (but for a null req): the refusals
//                   of tolv_enc_req, taking nothing; or one of these.
// TOLV_WAITING, with req->error "a NAL unit is longer than its length prefix
// can express: the access unit waits for a call without a picture": the
// request's picture has been taken (it is the access unit that waits, or one
// behind it in the lookahead); no descriptor carries any of the access unit
// (len 0 in each; the bytes of their buffers are undefined). The coded
// access unit waits: the next call without a picture whose descriptors can
// express its NAL units gets it (TOLV_OK), as the stream needs it; one that
// cannot returns TOLV_WAITING again. A call with a picture is refused with
// TOLV_ERROR, taking nothing, with "an access unit waits for a call without a
// picture (a NAL unit was longer than its length prefix)". A drain loop that
// ends on the first result other than TOLV_OK leaves a waiting access unit
// behind. Destroying the encoder while an access unit waits discards it, as
// destroy discards every picture not yet drained: the stream ends before
// it, and the dump never receives it.
// A picture whose slice data outgrows the slice buffer: "the coded picture
// does not fit its slice data buffer"; and a reconstruction dump ("yuv-dump")
// that cannot be written: the dump's write error (the call's access unit is
// in its descriptors all the same). After these the encoder refuses every
// later call with the same message.
int tolv_encode(void* handle, tolv_enc_req* req);
void tolv_destroy_encoder(void* handle);
// Frees the block's strings and sets them to null, so a second call does
// nothing; they must be null or heap strings, as tolv_set_default_params and
// tolv_parse_param_string leave them. A null params: does nothing.
void tolv_free_params(tolv_enc_params* params);
// For a created encoder: a tolv_level_conformance value, and in *level_idc
// (unless null) the level its parameter sets announce, 30 x level. Where no
// level fits every limit, the announced level is the lowest that fits all
// but the coding-tree block size (or the largest level). A null handle gives
// TOLV_LEVEL_NO_ENCODER and leaves *level_idc alone.
int tolv_stream_conformance(const void* handle, int* level_idc);

// Prints "tolv encoder out of memory." on standard error and aborts.
[[noreturn]] void tolv_abort_oom(void);
