/*
 * Opens FFmpeg's three libraries by sonames built from the headers' major versions, then looks up
 * every function CLI_AV_FUNCTIONS lists in its own library and stores it in cli_av. cli_av_load
 * opens them on the first call and keeps the outcome in cli_av_state, so later calls give the same
 * table or the same message.
 */
#include "av_api.h"

#include <dlfcn.h>

#include <cstdio>

namespace {

// The shared objects of the ABI the headers describe: a library of another
// major version may lay out its structures differently.
const char* const cli_av_sonames[] = {
    "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
    "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
    "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR),
};
// Indices into cli_av_sonames and lib, in the same order; cli_av_libs is their count.
enum { cli_av_avutil, cli_av_avcodec, cli_av_avformat, cli_av_libs };

cli_av_api cli_av;
int cli_av_state;           // 0 not tried, 1 open, -1 failed
char cli_av_error[512];

bool cli_av_open() {
    void* lib[cli_av_libs] = {};
    for (int i = 0; i < cli_av_libs; i++) {
        // RTLD_NOW binds every symbol at load, so a missing dependency fails here, not at a later
        // call.
        lib[i] = dlopen(cli_av_sonames[i], RTLD_NOW | RTLD_LOCAL);
        if (!lib[i]) {
            // dlerror can return null; the soname then stands as the reason.
            const char* why = dlerror();
            snprintf(cli_av_error, sizeof cli_av_error, "FFmpeg's libraries cannot be loaded (%s)",
                     why ? why : cli_av_sonames[i]);
            return false;
        }
    }
    // The libraries stay loaded to the end of the run.
#define CLI_AV_RESOLVE(l, name)                                                                     \
    {                                                                                               \
        void* f = dlsym(lib[cli_av_##l], #name);                                                    \
        if (!f) {                                                                                   \
            snprintf(cli_av_error, sizeof cli_av_error, "FFmpeg's libraries cannot be loaded (%s has no %s)", \
                     cli_av_sonames[cli_av_##l], #name);                                            \
            return false;                                                                           \
        }                                                                                           \
        cli_av.name = reinterpret_cast<decltype(cli_av.name)>(f);                                   \
    }
    // The first missing symbol stops the open, leaving the table partly filled. The state then
    // becomes -1, so that table is never returned.
    CLI_AV_FUNCTIONS(CLI_AV_RESOLVE)
#undef CLI_AV_RESOLVE
    return true;
}

}  // namespace

const cli_av_api* cli_av_load(const char** error) {
    if (cli_av_state == 0) cli_av_state = cli_av_open() ? 1 : -1;
    if (cli_av_state > 0) return &cli_av;
    *error = cli_av_error;
    return nullptr;
}
