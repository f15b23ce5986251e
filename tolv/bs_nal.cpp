// NAL framing, substreams and access-unit output: each CTB's CABAC bytes go,
// emulation-protected, into the picture's segment buffer with one size per
// substream; after the last CTB the access unit is framed into every output
// descriptor (H.265 7.3.1, 7.3.8.1, B.2).
#include "bitdepth.h"

#include "bs_nal.h"

#include "check.h"

#include <cstring>

namespace TOLV_NS {

// ---- Segment buffer and substreams ----

void bs_segment_buffer_at(const tolv_main_data* md, uint8_t* area, int first_ctb, int nb_ctbs,
                          tolv_segment_buffer* seg) {
    uint8_t* region = area + int64_t(first_ctb) * md->ctb_bytes;
    seg->nb_slices = reinterpret_cast<uint32_t*>(region);
    seg->records = reinterpret_cast<uint32_t*>(region + 4);
    seg->data = region + 4 + 16 * int64_t(nb_ctbs);
    seg->end = region + int64_t(nb_ctbs) * md->ctb_bytes;
}

uint8_t* bs_setup_segment_buffer(tolv_enc_thread* t, uint8_t* area, int first_ctb, int nb_ctbs) {
    tolv_segment_buffer seg;
    bs_segment_buffer_at(t->md, area, first_ctb, nb_ctbs, &seg);
    t->slice_count = seg.nb_slices;
    t->slice_rec = seg.records;
    *t->slice_count = 0;
    t->new_slice = 1;
    return seg.data;
}

void bs_init_segment_out(tolv_segment_out* so, uint8_t* data) {
    so->substream_start = data;
    so->out = data;
    so->zero_run = 0;
    so->at_substream_start = 1;
}

void bs_begin_slice_record(tolv_enc_thread* t, uint32_t flags) {
    uint32_t* rec = t->slice_rec;
    rec[0] = flags;
    rec[1] = uint32_t(t->ctb_addr);
    rec[2] = 0;
    t->new_slice = 0;
}

// H.265 7.4.2: 0x03 goes in before any byte 0x00..0x03 that follows two zero
// bytes; the inserted byte ends the zero run like any non-zero byte. Returns
// -1, with nothing beyond end written, when the protected bytes would not fit.
int bs_copy_cabac_output(tolv_cabac_bs* cbs, tolv_segment_out* so, int end_of_substream,
                         const uint8_t* end) {
    const uint8_t* src = cbs->raw.start;
    int64_t n = cbs->raw.cur - src;
    if (!end_of_substream) n = n > 4 ? n - 4 : 0;  // the last word may still take a carry
    uint8_t* out = so->out;
    // Protection adds at most one byte per two input bytes: when even that
    // fits, the loop needs no bound check.
    const bool bounded = end - out < n + n / 2 + 1;
    int zero_run = so->zero_run;
    for (int64_t i = 0; i < n; i++) {
        uint8_t b = src[i];
        if (bounded && end - out < 2) return -1;
        if (b > 3) {
            zero_run = 0;
        } else {
            if (zero_run == 2) {
                *out++ = 3;
                zero_run = 0;
            }
            zero_run = b == 0 ? zero_run + 1 : 0;
        }
        *out++ = b;
    }
    so->out = out;
    so->zero_run = zero_run;
    return 0;
}

int bs_encode_ctb(tolv_enc_thread* t, tolv_segment_out* so, int end_of_slice, int end_of_substream,
                  bs_ctu_writer_fn write_ctu) {
    tolv_cabac_bs* cbs = &t->cbs;
    // The previous CTB's end_of_slice_segment_flag 0, written once it is
    // known that another CTB of the substream follows.
    if (!so->at_substream_start) cbs->coder.encode_term0(cbs);
    write_ctu(t);
    if (end_of_substream) {
        if (!end_of_slice) cbs->coder.encode_term0(cbs);  // end_of_slice_segment_flag 0
        cabac_flush(cbs);  // end_of_slice_segment_flag or end_of_subset_one_bit 1, aligned
    }
    // The engine's own buffer holds one CTB; running past it is a broken invariant.
    TOLV_ASSERT(cbs->raw.cur - cbs->raw.start <= CABAC_BUF_BYTES);
    // The segment area is sized for the worst CTB; should a picture still
    // need more, the frame fails instead of writing past the area.
    const uint8_t* end = t->bs_area + int64_t(t->md->nb_ctbs) * t->md->ctb_bytes;
    return bs_copy_cabac_output(cbs, so, end_of_substream, end);
}

void bs_next_substream(tolv_enc_thread* t, tolv_segment_out* so, int end_of_slice, int end_of_substream) {
    tolv_cabac_raw* r = &t->cbs.raw;
    if (end_of_substream) {
        uint32_t* rec = t->slice_rec;
        uint32_t k = rec[2];
        slice_rec_sizes(rec)[k] = uint32_t(so->out - so->substream_start);
        rec[2] = k + 1;
        so->substream_start = so->out;
        so->zero_run = 0;
        so->at_substream_start = 1;
        cabac_init_engine(&t->cbs, t->cabac_out);
        if (end_of_slice) {
            (*t->slice_count)++;
            t->new_slice = 1;
            t->slice_rec = rec + slice_rec_words(rec);
        }
        return;
    }
    so->at_substream_start = 0;
    // Everything before the last word has been copied out: keep that word
    // alone at the start, where a carry can still reach it.
    if (r->cur > r->start) {
        memmove(r->start, r->cur - 4, 4);
        r->cur = r->start + 4;
    }
}

// ---- NAL units ----

const char* bs_check_out(const tolv_bs_out* out) {
    if (out->format != 0 && out->format != 1)
        return "the output format is neither 0 (start codes) nor 1 (length prefixes)";
    if (out->format == 1 && (out->prefix_size < 1 || out->prefix_size > 4))
        return "length prefix size outside 1..4";
    return nullptr;
}

void nal_init_writer(tolv_nal_writer* nw, uint8_t* buf, int format, int prefix_size) {
    nw->out = buf;
    nw->payload = buf;
    nw->length_prefix = format == 1;
    // Other sizes are refused before anything is coded (bs_check_out).
    TOLV_ASSERT(!nw->length_prefix || (prefix_size >= 1 && prefix_size <= 4));
    nw->prefix_size = prefix_size;
    nw->too_long = 0;
}

void nal_begin(tolv_nal_writer* nw, int nal_type, int four_byte) {
    uint8_t* p = nw->out;
    if (nw->length_prefix) {
        p += nw->prefix_size;  // filled by nal_end
    } else {
        if (four_byte) *p++ = 0;  // zero_byte
        *p++ = 0;
        *p++ = 0;
        *p++ = 1;
    }
    // H.265 7.3.1.2: forbidden_zero_bit 0, nal_unit_type, nuh_layer_id 0,
    // nuh_temporal_id_plus1 1
    *p++ = uint8_t(nal_type << 1);
    *p++ = 1;
    nw->payload = p;
}

void nal_end(tolv_nal_writer* nw, int payload_bytes) {
    if (nw->length_prefix) {
        uint32_t size = uint32_t(payload_bytes) + 2;
        if (nw->prefix_size < 4 && size >> (8 * nw->prefix_size) != 0) nw->too_long = 1;
        uint8_t* p = nw->payload - 2 - nw->prefix_size;
        for (int i = nw->prefix_size - 1; i >= 0; i--, size >>= 8) p[i] = uint8_t(size);
    }
    nw->out = nw->payload + payload_bytes;
}

void nal_write_param_set(tolv_nal_writer* nw, const tolv_main_data* md, int nal_type, bs_rbsp_writer_fn write) {
    nal_begin(nw, nal_type, 1);
    tolv_bit_writer w;
    bs_init_writer(&w, nw->payload);
    write(&w, md);
    nal_end(nw, bs_writer_bytes(&w));
}

void nal_write_slice(tolv_nal_writer* nw, const tolv_main_data* md, const tolv_frame* frame, int nal_type,
                     int four_byte, const uint32_t** rec, const uint8_t** data) {
    const uint32_t* r = *rec;
    int nb_substreams = int(r[2]);
    const uint32_t* sizes = slice_rec_sizes(r);
    nal_begin(nw, nal_type, four_byte);
    tolv_bit_writer w;
    bs_init_writer(&w, nw->payload);
    bs_write_slice_header(&w, md, frame, sizes, nb_substreams, nal_type);
    int header_bytes = bs_writer_bytes(&w);
    int64_t data_bytes = 0;
    for (int i = 0; i < nb_substreams; i++) data_bytes += sizes[i];
    // The header ends in its alignment byte, which is non-zero, and the data
    // is protected already: the join needs no emulation prevention.
    memcpy(nw->payload + header_bytes, *data, size_t(data_bytes));
    nal_end(nw, int(header_bytes + data_bytes));
    *rec = r + SLICE_REC_HEAD_WORDS + nb_substreams;
    *data += data_bytes;
}

// ---- Access units ----

void bs_assign_poc(const tolv_main_data* md, tolv_frame* frame) {
    const tolv_frame* last = md->last_coded[0];
    frame->irap_order = last ? last->irap_order : 0;
    frame->key_order = (frame->flags & (FRAME_IDR | FRAME_CRA)) ? frame->order : last ? last->key_order : 0;
    if (frame->flags & FRAME_IDR) {
        frame->irap_order = frame->order;
        frame->poc = 0;
    } else {
        frame->poc = int32_t(frame->order - frame->irap_order);
    }
}

int bs_frame_nal_type(const tolv_main_data* md, const tolv_frame* frame) {
    if (frame->flags & FRAME_IDR) return NAL_IDR_W_RADL;
    if (frame->flags & FRAME_CRA) return NAL_CRA;
    int is_ref = frame->hm_entry ? frame->hm_entry->is_ref != 0 : (frame->flags & FRAME_REF) != 0;
    // A picture that follows an IRAP picture in decoding order and precedes
    // it in output order is a leading picture (H.265 7.4.2.2): RASL after a
    // CRA picture, RADL after an IDR picture. The IRAP picture is the last
    // CRA or IDR picture coded (key_order); it is an IDR picture when the
    // POC counts from it (irap_order, the last IDR picture).
    if (const tolv_frame* last = md->last_coded[0]) {
        if (frame->order < last->key_order)
            return (last->key_order == last->irap_order ? NAL_RADL_N : NAL_RASL_N) + is_ref;
    }
    // Without references every picture is intra; TRAIL_N pictures would never
    // serve as prevTid0Pic (H.265 8.3.1), and key pictures more than 128
    // apart would make decoders derive the wrong POC from the 8-bit LSBs.
    if (md->ref == 0) return NAL_TRAIL_R;
    return is_ref ? NAL_TRAIL_R : NAL_TRAIL_N;
}

int bs_write_access_unit(const tolv_main_data* md, const tolv_frame* frame, uint8_t* area, tolv_bs_out* out) {
    tolv_nal_writer nw;
    nal_init_writer(&nw, out->buf, out->format, out->prefix_size);
    int param_sets = 0;
    if (frame->order == 0) {
        if (out->emit_vps) nal_write_param_set(&nw, md, NAL_VPS, bs_write_vps), param_sets = 1;
        if (out->emit_sps) nal_write_param_set(&nw, md, NAL_SPS, bs_write_sps), param_sets = 1;
        if (out->emit_pps) nal_write_param_set(&nw, md, NAL_PPS, bs_write_pps), param_sets = 1;
    }
    int nal_type = bs_frame_nal_type(md, frame);
    int first = 1;
    const tolv_ctb_layout* layout = frame->ctb_layout;
    for (int s = 0; s < layout->nb_segments; s++) {
        tolv_segment_buffer seg;
        bs_segment_buffer_at(md, area, layout->segments[s].first_ctb, layout->segments[s].nb_ctbs, &seg);
        const uint32_t* rec = seg.records;
        const uint8_t* data = seg.data;
        for (uint32_t i = 0; i < *seg.nb_slices; i++) {
            // The first NAL unit of an access unit takes the four-byte start code.
            nal_write_slice(&nw, md, frame, nal_type, first && !param_sets, &rec, &data);
            first = 0;
        }
    }
    if (nw.too_long) {
        out->len = 0;
        return -1;
    }
    out->len = int32_t(nw.out - out->buf);
    out->timestamp = frame->timestamp;
    out->duration = frame->duration;
    out->kind = frame->coded_kind;
    return out->len;
}

const char* bs_write_frame_nals(tolv_main_data* md, tolv_frame* frame, uint8_t* area) {
    bs_assign_poc(md, frame);
    // The request being served: the driver sets it before the call, and
    // refused a request without descriptors before anything was coded.
    const tolv_enc_req* req = md->cur_req;
    for (int i = 0; i < req->nb_outs; i++) {
        tolv_bs_out* out = &req->outs[i];
        // The request was checked before coding (bs_check_out); the segment
        // buffer is only read, so the same access unit can be written again.
        if (bs_write_access_unit(md, frame, area, out) < 0) {
            // One descriptor that cannot take it fails the whole request:
            // no descriptor carries part of the access unit.
            for (int j = 0; j < req->nb_outs; j++) req->outs[j].len = 0;
            return "a NAL unit is longer than its length prefix can express";
        }
    }
    return nullptr;
}

}  // namespace TOLV_NS
