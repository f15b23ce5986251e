// qhash: key/value pointers by open addressing with linear probing; prime
// capacities from 11, grown once 70 percent of the slots are taken. The table
// owns neither keys nor values.
#pragma once

#include <cstdint>

typedef uint32_t (*qhash_hash_fn)(const void* key);
typedef int (*qhash_eq_fn)(const void* stored_key, const void* key);

struct qhash_slot {
    const void* key;  // none: the slot is empty
    void* value;
};

struct qhash {
    qhash_hash_fn hash;
    qhash_eq_fn eq;
    qhash_slot* slots;  // [capacity]
    int32_t capacity;
    int32_t count;      // occupied slots
    int32_t grow_at;    // count at which the next insertion first grows
    int32_t prime_idx;  // index of the next capacity in the prime list
};

void qhash_init(qhash* self, qhash_hash_fn hash, qhash_eq_fn eq);
// Adds the pair without looking for an equal key already stored; returns 0.
int qhash_add(qhash* self, const void* key, void* value);
// The value stored with an equal key, or null.
void* qhash_get(const qhash* self, const void* key);
// The slot holding an equal key, or -1.
int32_t qhash_find_slot(const qhash* self, const void* key);
void qhash_clean(qhash* self);
