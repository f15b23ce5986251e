// libFuzzer target: the GOP file reader. Input: byte 0 the "ref" count
// (1..16, its low 4 bits) and periodic CRA key frames (bit 7, which makes the
// reader check the order of leading pictures), byte 1 the lookahead length
// (0..16, the group size less one), then the text of the file. The reader either loads the file or returns its
// message; it must never read or write outside the encoder's entry arrays.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "enc.h"
#include "hm_gop.h"

using namespace tolv_lbd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The reader opens a path: the text goes to a file of this process.
    static char path[] = "/tmp/fuzz_hm_gop_XXXXXX";
    static int fd = -1;
    if (fd < 0) {
        fd = mkstemp(path);
        if (fd < 0) abort();
    }
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data + 2, size - 2, 0) != ssize_t(size - 2)) abort();

    // A zeroed main data block, as create leaves it before the file is read.
    auto md = std::unique_ptr<tolv_main_data, void (*)(void*)>(
        static_cast<tolv_main_data*>(calloc(1, sizeof(tolv_main_data))), free);
    if (!md) abort();
    md->ref = int8_t(1 + data[0] % 16);
    md->la.key_spacing = data[0] & 0x80 ? 8 : 0;
    md->la.la_len = int16_t(data[1] % 17);
    char msg[256];
    if (hm_gop_load(md.get(), path, msg, sizeof msg) != 0) {
        // a message always ends in a line break
        if (!strchr(msg, '\n')) abort();
        return 0;
    }
    // a loaded file fills the whole group, one entry at least
    if (md->nb_hm_gop != md->la.la_len + 1 || md->nb_hm_gop > HM_GOP_MAX_ENTRIES) abort();
    return 0;
}
