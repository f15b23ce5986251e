// Rewrites a stream of NAL units with big-endian length prefixes (4 bytes, or
// the size given as a third argument) into start-code framing, so that
// decoders which only read start codes can check it.
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    const int size = argc == 4 ? atoi(argv[3]) : 4;
    if ((argc != 3 && argc != 4) || size < 1 || size > 4) {
        fprintf(stderr, "usage: nal_reframe <in> <out> [prefix size 1..4]\n");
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
    while (fread(len, 1, size_t(size), in) == size_t(size)) {
        size_t n = 0;
        for (int i = 0; i < size; i++) n = n << 8 | len[i];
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
