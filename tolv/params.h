// The parameter table behind tolv_parse_param_string: one row per named
// parameter, with its argument count, argument type and handler.
#pragma once

#include <cstdint>

#include "tolv.h"

// One converted value of the current parameter.
union param_value {
    int64_t i;      // integer: 32-bit range, sign-extended
    float f;        // floating point
    const char* s;  // text, owned by the parser until the handler returns
};
static_assert(sizeof(param_value) == 8);

// A path is a text whose value runs to the next blank or ';': it may hold
// ',', ':' and '=', which end or refuse the values of the other types.
enum param_type { PARAM_INT = 0, PARAM_FLOAT = 1, PARAM_TEXT = 2, PARAM_PATH = 3 };

// Error context of one parse: the current row (none between parameters) and the first message.
struct param_ctx;

typedef void (*param_handler)(param_ctx* ctx, tolv_enc_params* params, const param_value* values, int count);

struct param_row {
    const char* name;
    param_handler handler;
    int32_t nb_args;  // 0: any number
    int32_t type;     // param_type
};

constexpr int PARAM_NB_ROWS = 46;
extern const param_row param_table[PARAM_NB_ROWS];

// Null, or why create cannot take the block: a member outside the range the
// encoder needs (the clamp's range where it bounds the member) or a rate
// beyond 32 bits. The message names the parameter and stays valid until the
// next check on the same thread.
const char* param_check_for_encoder(const tolv_enc_params* p);
// Null, or why the interface refuses the picture size: an odd width or
// height, which 4:2:0 chroma cannot crop to (the builds' own create lays such
// a picture out padded to the next even size). Valid likewise.
const char* param_check_picture_size(const tolv_enc_params* p);
