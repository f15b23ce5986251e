// TEMPORARY: parameter defaults, clamp and parser stand-ins.
#include <cstring>

#include "tolv.h"

void tolv_set_default_params(tolv_enc_params* p) { memset(p, 0, sizeof *p); }
void tolv_parse_param_string(tolv_enc_params* p, const char* text, char** error) {
    (void)text;
    tolv_set_default_params(p);
    *error = nullptr;
}
void tolv_clamp_params(tolv_enc_params* p) { (void)p; }
