// Growth sequences, hashing, collisions and assertions of the parser's containers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "params.h"
#include "qtools/qarray.h"
#include "qtools/qhash.h"
#include "qtools/qstr.h"
#include "qtools/qtools.h"

namespace {

// Hooks that count live blocks, so a test can see that the containers
// allocate through the hooks and give everything back.
long live_blocks;
long hook_calls;
void* count_malloc(size_t n) { hook_calls++; live_blocks++; return malloc(n); }
void* count_calloc(size_t n) { hook_calls++; live_blocks++; return calloc(1, n); }
void* count_realloc(void* p, size_t n) {
    hook_calls++;
    if (!p) live_blocks++;
    return realloc(p, n);
}
void count_free(void* p) {
    if (p) live_blocks--;
    free(p);
}

struct counting_hooks {
    counting_hooks() {
        live_blocks = hook_calls = 0;
        qtools_set_allocators(count_malloc, count_calloc, count_realloc, count_free);
    }
    ~counting_hooks() { tolv_set_util_allocators(); }
};

}  // namespace

TEST(QtoolsHelpers, NextPow2AndHash) {
    struct { uint64_t n, pow2; } pow2_cases[] = {
        {0, 1}, {1, 2}, {2, 4}, {3, 4}, {4, 8}, {5, 8}, {7, 8}, {8, 16}, {9, 16}, {1000, 1024},
        {0x7fffffff, 0x80000000}, {0x80000000, 0x100000000}, {0xffffffff, 0x100000000},
    };
    for (auto& c : pow2_cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(qtools_next_pow2(c.n), c.pow2);
    }
    // h = h * 65599 + (signed byte), modulo 2^32.
    struct { const char* text; uint32_t hash; } hash_cases[] = {
        {"", 0},
        {"a", 97},
        {"ab", 97u * 65599u + 98u},
        {"\xE9", uint32_t(-23)},
        {"a\xE9", 97u * 65599u - 23u},
        {"\xFF\xFF", uint32_t(-1) * 65599u - 1u},
        {"qp", 'q' * 65599u + 'p'},
    };
    for (auto& c : hash_cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(qtools_hash_cstr(c.text), c.hash);
    }
    EXPECT_EQ(qtools_eq_cstr("qp", "qp"), 1);
    EXPECT_EQ(qtools_eq_cstr("qp", "qp-bounds"), 0);
    EXPECT_EQ(qtools_eq_cstr("", ""), 1);
    EXPECT_EQ(qtools_eq_cstr("QP", "qp"), 0);
}

TEST(Qarray, GrowthSequence) {
    counting_hooks hooks;
    struct { int pushes; uint64_t alloc_size; } cases[] = {
        {0, 0}, {1, 4}, {3, 4}, {4, 4}, {5, 8}, {8, 8}, {9, 16}, {17, 32}, {33, 64},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.pushes);
        qarray a;
        qarray_init(&a);
        for (int i = 0; i < c.pushes; i++) qarray_push(&a, reinterpret_cast<void*>(intptr_t(i + 1)));
        EXPECT_EQ(a.alloc_size, c.alloc_size);
        EXPECT_EQ(a.size, uint64_t(c.pushes));
        for (int i = 0; i < c.pushes; i++) EXPECT_EQ(a.data[i], reinterpret_cast<void*>(intptr_t(i + 1)));
        qarray_clean(&a);
    }
    EXPECT_EQ(live_blocks, 0);
    EXPECT_GT(hook_calls, 0);
}

namespace {
int nb_cleared, nb_null_cleared;
void count_and_free(void* elem) {
    nb_cleared++;
    if (!elem) nb_null_cleared++;
    qstr_free(elem);
}
}  // namespace

TEST(Qarray, SetPastTheEndFillsGapWithNullAndClearFreesAll) {
    counting_hooks hooks;
    qarray a;
    qarray_init(&a);
    qarray_push(&a, qstr_new());
    qarray_set(&a, 10, qstr_new());  // slots 1..9 are skipped over
    EXPECT_EQ(a.alloc_size, 16u);
    EXPECT_EQ(a.size, 11u);
    for (int i = 1; i < 10; i++) EXPECT_EQ(a.data[i], nullptr) << i;
    qarray_set(&a, 3, qstr_new());  // inside the array: size stays
    EXPECT_EQ(a.size, 11u);
    nb_cleared = nb_null_cleared = 0;
    qarray_clear_with(&a, count_and_free);
    EXPECT_EQ(nb_cleared, 11);
    EXPECT_EQ(nb_null_cleared, 8);
    EXPECT_EQ(a.size, 0u);
    EXPECT_EQ(a.alloc_size, 16u);  // the allocation stays for reuse
    qarray_push(&a, nullptr);
    EXPECT_EQ(a.size, 1u);
    qarray_clean(&a);
    qarray_clean(nullptr);
    qstr_free(nullptr);
    EXPECT_EQ(live_blocks, 0);

    qarray b;  // set on an empty array
    qarray_init(&b);
    qarray_set(&b, 10, nullptr);
    EXPECT_EQ(b.alloc_size, 16u);
    EXPECT_EQ(b.size, 11u);
    qarray_clean(&b);
}

TEST(Qstr, GrowthAndFormatting) {
    counting_hooks hooks;
    struct { int len; int32_t mlen; } cases[] = {
        {0, 8}, {1, 8}, {7, 8}, {8, 16}, {15, 16}, {16, 32}, {31, 32}, {32, 64}, {100, 128},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.len);
        qstr s;
        qstr_init(&s);
        std::string text(c.len, 'x');
        qstr_set_cstr(&s, text.c_str());
        EXPECT_EQ(s.mlen, c.mlen);
        EXPECT_EQ(s.slen, c.len);
        EXPECT_EQ(std::string(s.buf), text);
        qstr_set_cstr(&s, "");  // shrinking keeps the buffer
        EXPECT_EQ(s.mlen, c.mlen);
        EXPECT_EQ(s.slen, 0);
        EXPECT_EQ(s.buf[0], 0);
        qstr_clean(&s);
    }

    qstr* s = qstr_new();
    EXPECT_EQ(s->mlen, 8);
    EXPECT_EQ(s->slen, 0);
    EXPECT_STREQ(s->buf, "");
    // Bytes need not be terminated; the copy is.
    const char bytes[] = {'a', 'b', 'c', 'd'};
    qstr_set_buf(s, bytes, 3);
    EXPECT_EQ(s->slen, 3);
    EXPECT_STREQ(s->buf, "abc");
    qstr_set_cstr(s, nullptr);
    EXPECT_STREQ(s->buf, "");
    EXPECT_EQ(qstr_set_format(s, "%s: ", "qp"), 4);
    EXPECT_EQ(qstr_set_format(s, "%s", ""), 0);  // produces nothing: still empty and terminated
    EXPECT_EQ(s->slen, 0);
    EXPECT_STREQ(s->buf, "");
    qstr_set_format(s, "%s: ", "cb-range");
    EXPECT_EQ(qstr_set_format(s, "%d-%c", 12, 'z'), 4);
    EXPECT_STREQ(s->buf, "12-z");
    qstr* f = qstr_new();
    EXPECT_EQ(qstr_set_format(f, "%s", "1234567"), 7);  // exactly fills 8 bytes
    EXPECT_EQ(f->mlen, 8);
    EXPECT_EQ(qstr_set_format(f, "%s%d", "1234567", 8), 8);
    EXPECT_EQ(f->mlen, 16);
    EXPECT_STREQ(f->buf, "12345678");
    qstr_free(f);

    qstr* t = qstr_new();
    qstr_set_cstr(t, "a long text of thirty-five characters");
    qstr_set(s, t);
    EXPECT_STREQ(s->buf, t->buf);
    EXPECT_EQ(s->slen, t->slen);
    EXPECT_EQ(s->mlen, 64);
    qstr_set(s, s);  // copying onto itself keeps the text
    EXPECT_STREQ(s->buf, "a long text of thirty-five characters");
    qstr_free(t);
    qstr_free(s);
    qstr_clean(nullptr);
    EXPECT_EQ(live_blocks, 0);
}

namespace {
int append(qstr* s, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int r = qstr_append_vformat(s, format, args);
    va_end(args);
    return r;
}
}  // namespace

TEST(Qstr, AppendGrowsAcrossBoundaries) {
    qstr s;
    qstr_init(&s);
    std::string want;
    // Appends of 0..19 characters cross the 8, 16, 32, 64 and 128-byte boundaries.
    for (int i = 0; i < 20; i++) {
        std::string piece(i, char('a' + i));
        EXPECT_EQ(append(&s, "%s", piece.c_str()), i);
        want += piece;
        ASSERT_EQ(std::string(s.buf), want);
        ASSERT_EQ(s.slen, int32_t(want.size()));
        ASSERT_GT(s.mlen, s.slen);
        ASSERT_EQ(s.mlen & (s.mlen - 1), 0);
    }
    EXPECT_EQ(s.mlen, 256);  // 190 characters
    qstr_clean(&s);
}

namespace {
// Hash of a decimal key: makes home slots easy to place.
uint32_t hash_number(const void* key) { return uint32_t(strtoul(static_cast<const char*>(key), nullptr, 10)); }
}  // namespace

TEST(Qhash, GrowthThroughThePrimeList) {
    counting_hooks hooks;
    static char keys[200][16];
    struct { int nb_added; int32_t capacity, grow_at; } steps[] = {
        {7, 11, 7}, {8, 23, 16}, {16, 23, 16}, {17, 53, 37}, {37, 53, 37}, {38, 97, 67},
        {67, 97, 67}, {68, 193, 135}, {136, 389, 272},
    };
    qhash h;
    qhash_init(&h, qtools_hash_cstr, qtools_eq_cstr);
    EXPECT_EQ(h.capacity, 11);
    EXPECT_EQ(h.grow_at, 7);
    int added = 0;
    for (auto& s : steps) {
        SCOPED_TRACE(s.nb_added);
        for (; added < s.nb_added; added++) {
            snprintf(keys[added], sizeof keys[added], "k%d", added);
            qhash_add(&h, keys[added], &keys[added]);
        }
        EXPECT_EQ(h.capacity, s.capacity);
        EXPECT_EQ(h.grow_at, s.grow_at);
        EXPECT_EQ(h.count, added);
        for (int i = 0; i < added; i++) {
            char probe[16];
            snprintf(probe, sizeof probe, "k%d", i);  // a different pointer with the same text
            ASSERT_EQ(qhash_get(&h, probe), &keys[i]) << probe;
        }
        EXPECT_EQ(qhash_get(&h, "k999"), nullptr);
    }
    qhash_clean(&h);
    qhash_clean(nullptr);
    EXPECT_EQ(live_blocks, 0);

    // The parser's table: 46 names end in 97 slots, each found at its own row.
    qhash names;
    qhash_init(&names, qtools_hash_cstr, qtools_eq_cstr);
    for (const param_row& row : param_table) qhash_add(&names, row.name, const_cast<param_row*>(&row));
    EXPECT_EQ(names.capacity, 97);
    EXPECT_EQ(names.count, 46);
    for (const param_row& row : param_table) EXPECT_EQ(qhash_get(&names, std::string(row.name).c_str()), &row);
    EXPECT_EQ(qhash_get(&names, "QP"), nullptr);
    EXPECT_EQ(qhash_get(&names, "q"), nullptr);
    qhash_clean(&names);
}

TEST(Qhash, CollisionsProbeLinearlyAndWrap) {
    int v[6];
    qhash h;
    qhash_init(&h, hash_number, qtools_eq_cstr);
    // 9, 20 and 31 share home slot 9 of 11: consecutive slots 9, 10, then wrap to 0.
    qhash_add(&h, "9", &v[0]);
    qhash_add(&h, "20", &v[1]);
    qhash_add(&h, "31", &v[2]);
    qhash_add(&h, "11", &v[3]);  // home 0 is taken by 31: goes to 1
    EXPECT_EQ(qhash_find_slot(&h, "9"), 9);
    EXPECT_EQ(qhash_find_slot(&h, "20"), 10);
    EXPECT_EQ(qhash_find_slot(&h, "31"), 0);
    EXPECT_EQ(qhash_find_slot(&h, "11"), 1);
    EXPECT_EQ(qhash_get(&h, "31"), &v[2]);
    EXPECT_EQ(qhash_get(&h, "11"), &v[3]);
    // Never added, same home slot as the chain: the search runs to the first empty slot.
    EXPECT_EQ(qhash_find_slot(&h, "42"), -1);
    EXPECT_EQ(qhash_get(&h, "42"), nullptr);
    EXPECT_EQ(qhash_get(&h, "5"), nullptr);
    // A second pair with an equal key is stored too; lookups find the first one.
    qhash_add(&h, "20", &v[4]);
    EXPECT_EQ(h.count, 5);
    EXPECT_EQ(qhash_get(&h, "20"), &v[1]);
    EXPECT_EQ(h.slots[2].value, &v[4]);
    qhash_clean(&h);

    // The same with the parser's hash: "a" (97) and "l" (108) share home slot 9.
    qhash s;
    qhash_init(&s, qtools_hash_cstr, qtools_eq_cstr);
    qhash_add(&s, "a", &v[0]);
    qhash_add(&s, "l", &v[1]);
    EXPECT_EQ(qhash_find_slot(&s, "a"), 9);
    EXPECT_EQ(qhash_find_slot(&s, "l"), 10);
    EXPECT_EQ(qhash_get(&s, "l"), &v[1]);
    qhash_clean(&s);
}

TEST(QtoolsDeathTest, AssertionsNameTheViolatedCondition) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qarray a;
    qarray_init(&a);
    EXPECT_DEATH(qarray_set(&a, -1, nullptr), "qarray.cpp:[0-9]+: assertion failed: pos >= 0");
    // Above 2^63 no power of two is large enough.
    EXPECT_DEATH(qarray_grow(&a, UINT64_MAX), "assertion failed: self->alloc_size >= min_len");
    qstr s;
    qstr_init(&s);
    EXPECT_DEATH(qstr_grow(&s, -1), "qstr.cpp:[0-9]+: assertion failed: min_slen >= 0");
    // 2^31 bytes do not fit the 32-bit mlen.
    EXPECT_DEATH(qstr_grow(&s, INT32_MAX), "assertion failed: self->mlen > min_slen");
    qstr_clean(&s);
    qhash h;
    qhash_init(&h, qtools_hash_cstr, qtools_eq_cstr);
    EXPECT_DEATH(qhash_add(&h, nullptr, nullptr), "qhash.cpp:[0-9]+: assertion failed: key != NULL");
    EXPECT_DEATH(qhash_find_slot(&h, nullptr), "assertion failed: key != NULL");
    qhash_clean(&h);
}
