// Rewrites a stream of NAL units with 4-byte big-endian length prefixes into
// start-code framing, so that decoders which only read start codes can check it.
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: nal_reframe <in> <out>\n");
        return 2;
    }
    FILE* in = fopen(argv[1], "rb");
    FILE* out = fopen(argv[2], "wb");
    if (!in || !out) {
        fprintf(stderr, "nal_reframe: cannot open files\n");
        return 1;
    }
    std::vector<unsigned char> nal;
    unsigned char len[4];
    static const unsigned char start[4] = {0, 0, 0, 1};
    while (fread(len, 1, 4, in) == 4) {
        size_t n = size_t(len[0]) << 24 | size_t(len[1]) << 16 | size_t(len[2]) << 8 | len[3];
        nal.resize(n);
        if (fread(nal.data(), 1, n, in) != n) {
            fprintf(stderr, "nal_reframe: truncated NAL unit\n");
            return 1;
        }
        fwrite(start, 1, 4, out);
        fwrite(nal.data(), 1, n, out);
    }
    if (!feof(in)) {
        fprintf(stderr, "nal_reframe: read error or trailing bytes\n");
        return 1;
    }
    return fclose(out) == 0 ? 0 : 1;
}
