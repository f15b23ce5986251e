// HM GOP file ("hm-gop"): a fixed group of pictures read from a text file at
// create. Each entry gives a picture of the group its kind, position in
// input order, QP offset, lambda factor, active reference count and the POC
// deltas of its references; the lookahead takes kinds and coding order from
// the entries, the frame driver the rest.
#pragma once

#include <cstddef>

#include "bitdepth.h"

namespace TOLV_NS {

struct tolv_main_data;

// Reads the file at path into md (entries, reference marking, default active
// counts, reorder count, parameter-set identifiers 0). md->ref and the
// lookahead length must be set. Returns 0, or 1 with the message (ending in a
// line break) in msg; a partly read file leaves md in HM GOP mode with no
// entry.
int hm_gop_load(tolv_main_data* md, const char* path, char* msg, size_t msg_size);

// The lookahead decision of one group from the entries (pending frames 1..n,
// the first not a key frame; n ends before the first later key frame):
// kinds, entries and reference flags of the frames, the decided frames in
// file order. *taken = n; *is_key = 1 when the periodic key frame falls
// inside the group (the countdown is at most n).
void hm_gop_apply(tolv_main_data* md, int* taken, int* is_key);

}  // namespace TOLV_NS
