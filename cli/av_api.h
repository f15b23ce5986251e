// FFmpeg's libraries, opened on first use. Only an input that is not raw YUV
// needs them, and loading them with their dependencies (well over a hundred
// shared objects) costs a raw encode some 0.1 s of processor time at start,
// so tolvcli does not link them: it opens them by their ABI names (the major
// versions of the headers it was built with) when it first opens such an
// input, and calls them through this table.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/pixdesc.h>
}

// The functions the front end calls, with their own names and types.
#define CLI_AV_FUNCTIONS(X)                                                         \
    X(avformat, avformat_open_input)                                                \
    X(avformat, avformat_find_stream_info)                                          \
    X(avformat, avformat_close_input)                                               \
    X(avformat, av_read_frame)                                                      \
    X(avformat, avio_find_protocol_name)                                            \
    X(avformat, avio_size)                                                          \
    X(avcodec, avcodec_find_decoder)                                                \
    X(avcodec, avcodec_alloc_context3)                                              \
    X(avcodec, avcodec_parameters_to_context)                                       \
    X(avcodec, avcodec_open2)                                                       \
    X(avcodec, avcodec_free_context)                                                \
    X(avcodec, avcodec_send_packet)                                                 \
    X(avcodec, avcodec_receive_frame)                                               \
    X(avcodec, av_packet_alloc)                                                     \
    X(avcodec, av_packet_free)                                                      \
    X(avcodec, av_packet_unref)                                                     \
    X(avutil, av_frame_alloc)                                                       \
    X(avutil, av_frame_free)                                                        \
    X(avutil, av_frame_unref)                                                       \
    X(avutil, av_get_pix_fmt_name)                                                  \
    X(avutil, av_strerror)                                                          \
    X(avutil, av_strstart)

struct cli_av_api {
#define CLI_AV_MEMBER(lib, name) decltype(&::name) name;
    CLI_AV_FUNCTIONS(CLI_AV_MEMBER)
#undef CLI_AV_MEMBER
};

// The table once the libraries are open (the first call opens them), or null
// with *error set to why they cannot be used (the message of the loader); a
// failure is kept, so later calls give the same answer.
const cli_av_api* cli_av_load(const char** error);
