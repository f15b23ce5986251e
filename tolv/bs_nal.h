// Bitstream layer, stream structure: the parameter sets and slice segment
// header of the stream's fixed tool set (one layer, one slice segment per
// picture, no tiles), the segment buffer that collects each picture's
// protected CABAC substreams CTB by CTB, and the NAL framing that writes an
// access unit into every output descriptor of a request.
#pragma once

#include "bitdepth.h"

#include "bs.h"
#include "enc.h"

#include <cstdint>

namespace TOLV_NS {

// ---- NAL unit types written (H.265 Table 7-1) ----

enum tolv_nal_type {
    NAL_TRAIL_N = 0,
    NAL_TRAIL_R = 1,
    NAL_RADL_N = 6,
    NAL_RADL_R = 7,
    NAL_RASL_N = 8,
    NAL_RASL_R = 9,
    NAL_IDR_W_RADL = 19,
    NAL_CRA = 21,
    NAL_VPS = 32,
    NAL_SPS = 33,
    NAL_PPS = 34,
};

// ---- Parameter sets and slice segment header ----

// Sequence-level values that the VPS and the SPS must agree on, derived once
// from md so that both writers (and the tests) see the same numbers.
struct tolv_seq_values {
    int profile_idc;             // 1 Main, 2 Main 10, 4 format range extensions
    uint32_t profile_compat;     // general_profile_compatibility_flag[0..31], flag 0 in bit 31
    int level_idc;               // 30 x level
    int high_tier;               // general_tier_flag
    int conformance;             // tolv_level_conformance (tolv.h)
    int max_dec_pic_buffering;   // sps_max_dec_pic_buffering_minus1 + 1
    int num_reorder;             // sps_max_num_reorder_pics
};
void bs_seq_values(const tolv_main_data* md, tolv_seq_values* v);

// The PPS's default active reference count of list 0 or 1 (1..15).
int bs_default_active_refs(const tolv_main_data* md, int list);

// Each writes the whole RBSP, trailing bits included, into a writer opened
// right behind the NAL unit header.
void bs_write_vps(tolv_bit_writer* w, const tolv_main_data* md);
void bs_write_sps(tolv_bit_writer* w, const tolv_main_data* md);
void bs_write_pps(tolv_bit_writer* w, const tolv_main_data* md);
// slice_segment_header() with its byte_alignment(). sizes: the frame's
// substream sizes in bytes after emulation prevention (read with wavefront
// substreams only).
void bs_write_slice_header(tolv_bit_writer* w, const tolv_main_data* md, const tolv_frame* frame,
                           const uint32_t* sizes, int nb_substreams, int nal_type);

// ---- Segment buffer and substreams ----

// A slice record in the segment buffer: this head, then nb_substreams words
// with the substream sizes (bytes after emulation prevention).
struct tolv_slice_record {
    uint32_t flags;              // the first CTB's new-slice-record flag (never set)
    uint32_t first_ctb;          // raster address of the slice's first CTB
    uint32_t nb_substreams;
};
enum { SLICE_REC_HEAD_WORDS = 3 };

inline uint32_t* slice_rec_sizes(uint32_t* rec) { return rec + SLICE_REC_HEAD_WORDS; }
inline const uint32_t* slice_rec_sizes(const uint32_t* rec) { return rec + SLICE_REC_HEAD_WORDS; }
inline int slice_rec_words(const uint32_t* rec) { return SLICE_REC_HEAD_WORDS + int(rec[2]); }

// Where a CTB segment's data lies in the bitstream area: the slice count,
// the records (16 bytes of room per CTB) and the protected substream bytes.
struct tolv_segment_buffer {
    uint32_t* nb_slices;
    uint32_t* records;
    uint8_t* data;
    uint8_t* end;                // end of the segment's region
};
void bs_segment_buffer_at(const tolv_main_data* md, uint8_t* area, int first_ctb, int nb_ctbs,
                          tolv_segment_buffer* seg);

// Before a picture's first CTB, in this order: bs_setup_segment_buffer (also
// zeroes the slice count and sets new_slice), bs_init_segment_out on the data
// start it returns, then cabac_init_engine(&t->cbs, t->cabac_out).
uint8_t* bs_setup_segment_buffer(tolv_enc_thread* t, uint8_t* area, int first_ctb, int nb_ctbs);
void bs_init_segment_out(tolv_segment_out* so, uint8_t* data);
// When t->new_slice is set, before the CTB: the record head {flags, t->ctb_addr, 0}.
void bs_begin_slice_record(tolv_enc_thread* t, uint32_t flags);

// The CTU syntax writer that bs_encode_ctb runs between the pending
// end_of_slice_segment_flag and the substream end.
typedef void (*bs_ctu_writer_fn)(tolv_enc_thread* t);

// After the CTB's analysis and reconstruction: the previous CTB's
// end_of_slice_segment_flag 0 (unless the substream starts here), the CTU
// syntax, the end of the substream when it ends here, and the copy of the
// finished CABAC bytes into the segment with emulation prevention. Returns 0,
// or -1 when the bytes do not fit the segment area (the picture cannot be output).
int bs_encode_ctb(tolv_enc_thread* t, tolv_segment_out* so, int end_of_slice, int end_of_substream,
                   bs_ctu_writer_fn write_ctu);
// Copies the engine's finished bytes: all of them at the end of a substream,
// otherwise all but the last word, which a carry may still change. Writes
// nothing at or past end; returns -1 when the bytes do not fit before it.
int bs_copy_cabac_output(tolv_cabac_bs* cbs, tolv_segment_out* so, int end_of_substream,
                         const uint8_t* end);
// Right after bs_encode_ctb: records the substream size and resets the coder
// at a substream end; otherwise keeps only the last word in the engine.
void bs_next_substream(tolv_enc_thread* t, tolv_segment_out* so, int end_of_slice, int end_of_substream);

// ---- Access-unit output ----

// The framing cursor of one output descriptor.
struct tolv_nal_writer {
    uint8_t* out;                // where the next NAL unit begins
    uint8_t* payload;            // first byte after the current NAL unit header
    int32_t length_prefix;       // 0 start codes, 1 big-endian length prefix
    int32_t prefix_size;         // bytes of the length field, 1..4
    int32_t too_long;            // set when a NAL unit's size did not fit its prefix
};

typedef void (*bs_rbsp_writer_fn)(tolv_bit_writer* w, const tolv_main_data* md);

// nullptr, or why the descriptor can take no access unit at all: a format
// other than 0 and 1, or a length prefix outside 1..4. Whether each NAL unit
// fits its prefix is known only once the picture is coded (nal_end).
const char* bs_check_out(const tolv_bs_out* out);
// The cursor on a descriptor's buffer (a prefix size bs_check_out accepts).
void nal_init_writer(tolv_nal_writer* nw, uint8_t* buf, int format, int prefix_size);
// Start code (00 00 00 01 with four_byte, else 00 00 01) or room for the
// length, then the two-byte NAL unit header.
void nal_begin(tolv_nal_writer* nw, int nal_type, int four_byte);
// Fills the length prefix (NAL unit header included) and moves past the unit;
// a size the prefix cannot hold sets too_long (the stream is then unusable).
void nal_end(tolv_nal_writer* nw, int payload_bytes);
void nal_write_param_set(tolv_nal_writer* nw, const tolv_main_data* md, int nal_type, bs_rbsp_writer_fn write);
// One slice segment NAL unit from the record at *rec and the protected bytes
// at *data; both cursors advance past what was used.
void nal_write_slice(tolv_nal_writer* nw, const tolv_main_data* md, const tolv_frame* frame, int nal_type,
                     int four_byte, const uint32_t** rec, const uint8_t** data);

// POC of a frame about to be written: from the last coded frame's IDR, or 0
// with a new IDR. Also the frame's irap_order (that IDR picture) and
// key_order (the last CRA or IDR picture, the frame included).
void bs_assign_poc(const tolv_main_data* md, tolv_frame* frame);
// The NAL unit type of a frame's slices.
int bs_frame_nal_type(const tolv_main_data* md, const tolv_frame* frame);
// The whole access unit into one descriptor (its len, timestamp, duration
// and kind included); the frame's POC must be assigned. Returns the length,
// or -1 (len 0) when a NAL unit does not fit the descriptor's length prefix.
int bs_write_access_unit(const tolv_main_data* md, const tolv_frame* frame, uint8_t* area, tolv_bs_out* out);
// After a picture's last CTB: assigns the POC, then writes the access unit
// into every output descriptor of md->cur_req (each checked by bs_check_out).
// Returns nullptr, or the error with len 0 in every descriptor when a NAL unit
// is longer than a descriptor's length prefix can express. The segment buffer
// is only read: once POC and NAL unit type are settled, the same access unit
// can be written again into other descriptors.
const char* bs_write_frame_nals(tolv_main_data* md, tolv_frame* frame, uint8_t* area);

}  // namespace TOLV_NS
