// Open-addressing hash table on the qtools allocator hooks.
#include "qhash.h"

#include <cstddef>

#include "check.h"
#include "qtools.h"

// Capacities after the first growth, in order: qhash_grow takes the entry at prime_idx, so the
// initial 11 slots become 23, then 53, and the assertion in qhash_grow stops growth past the last
// entry.
static const int32_t qhash_primes[] = {
    23, 53, 97, 193, 389, 769, 1543, 3079, 6151, 12289, 24593, 49157, 98317, 196613,
    393241, 786433, 1572869, 3145739, 6291469, 12582917, 25165843, 50331653, 100663319,
    201326611, 402653189, 805306457, 1610612741,
};
static const int32_t qhash_nb_primes = sizeof qhash_primes / sizeof qhash_primes[0];

static uint32_t home_slot(uint32_t hash, int32_t capacity) {
    return hash % static_cast<uint32_t>(capacity);
}

// First empty slot from the key's home slot on.
static uint32_t free_slot(const qhash_slot* slots, int32_t capacity, uint32_t hash) {
    uint32_t i = home_slot(hash, capacity);
    while (slots[i].key) i = (i + 1) % static_cast<uint32_t>(capacity);
    return i;
}

void qhash_init(qhash* self, qhash_hash_fn hash, qhash_eq_fn eq) {
    self->hash = hash;
    self->eq = eq;
    self->capacity = 11;
    self->count = 0;
    // int(11 x 0.7) = 7, the same 70 percent rule that qhash_grow applies.
    self->grow_at = 7;
    self->prime_idx = 0;
    self->slots = static_cast<qhash_slot*>(qtools_calloc(11 * sizeof(qhash_slot)));
}

static void qhash_grow(qhash* self) {
    TOLV_ASSERT(self->prime_idx < qhash_nb_primes);
    int32_t capacity = qhash_primes[self->prime_idx++];
    self->grow_at = static_cast<int32_t>(capacity * 0.7);
    qhash_slot* slots = static_cast<qhash_slot*>(qtools_calloc(static_cast<size_t>(capacity) * sizeof(qhash_slot)));
    for (int32_t i = 0; i < self->capacity; i++) {
        if (!self->slots[i].key) continue;
        // Each stored pair is rehashed into the new array; an equal key stored twice stays stored
        // twice.
        slots[free_slot(slots, capacity, self->hash(self->slots[i].key))] = self->slots[i];
    }
    qtools_free(self->slots);
    self->slots = slots;
    self->capacity = capacity;
}

int qhash_add(qhash* self, const void* key, void* value) {
    TOLV_ASSERT(key != NULL);
    // Growth comes before the probe: with 11 slots the eighth add sees count 7 and moves the table
    // to 23 slots with grow_at 16.
    if (self->count >= self->grow_at) qhash_grow(self);
    qhash_slot* s = &self->slots[free_slot(self->slots, self->capacity, self->hash(key))];
    s->key = key;
    s->value = value;
    self->count++;
    return 0;
}

int32_t qhash_find_slot(const qhash* self, const void* key) {
    TOLV_ASSERT(key != NULL);
    uint32_t i = home_slot(self->hash(key), self->capacity);
    // No removal exists, so a probe chain never has a hole and the first empty slot proves the key
    // absent; among duplicate keys the first one met in probe order is returned.
    while (self->slots[i].key) {
        if (self->eq(self->slots[i].key, key)) return static_cast<int32_t>(i);
        i = (i + 1) % static_cast<uint32_t>(self->capacity);
    }
    return -1;
}

void* qhash_get(const qhash* self, const void* key) {
    int32_t i = qhash_find_slot(self, key);
    return i < 0 ? nullptr : self->slots[i].value;
}

void qhash_clean(qhash* self) {
    if (!self) return;
    qtools_free(self->slots);
    self->slots = nullptr;
}
