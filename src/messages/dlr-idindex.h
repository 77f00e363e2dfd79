// The report index's map of records by message id. Every message looks its record up three
// or four times (request, submission, the SMSC's answer, its report), each time on a record
// gone cold among many in flight, so what a look-up costs is the memory it reads: here one
// slot of an open-addressed table (linear probing, a power-of-two size) holding the id's hash
// and its entry, then the entry with the id in it. A removal moves the slots after it back
// into place instead of leaving markers, so look-ups never walk past removed ids. An entry
// stays where it was made: a pointer to its value holds until the entry is erased.
#ifndef KUV_MESSAGES_DLR_IDINDEX_H
#define KUV_MESSAGES_DLR_IDINDEX_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dlridx {

template <typename V>
class IdIndex {
   public:
    IdIndex() = default;
    IdIndex(const IdIndex &) = delete;
    IdIndex &operator=(const IdIndex &) = delete;
    ~IdIndex() { clear(); }

    size_t size() const { return count_; }

    // The value filed under key (h: the key's hash), or NULL.
    V *find(std::string_view key, uint64_t h) const {
        if (count_ == 0) return nullptr;
        for (size_t i = home(h);; i = (i + 1) & mask_) {
            const Slot &s = slots_[i];
            if (!s.e) return nullptr;
            if (s.h == h && s.e->key == key) return &s.e->value;
        }
    }

    // The value filed under key, made (value-initialised) when there is none.
    V *emplace(std::string_view key, uint64_t h) {
        if (V *v = find(key, h)) return v;
        if ((count_ + 1) * 4 > slots_.size() * 3) grow();
        Entry *e;
        if (!spare_.empty()) {
            e = spare_.back();
            spare_.pop_back();
            e->key.assign(key);
            e->value = V{};
        } else {
            e = new Entry{std::string(key), V{}};
        }
        place(h, e);
        count_++;
        return &e->value;
    }

    // Takes out the entry filed under key whose value is v; false when there is none.
    bool erase(std::string_view key, uint64_t h, const V *v) {
        if (count_ == 0) return false;
        size_t i = home(h);
        for (;; i = (i + 1) & mask_) {
            Slot &s = slots_[i];
            if (!s.e) return false;
            if (s.h == h && &s.e->value == v && s.e->key == key) break;
        }
        retire(slots_[i].e);
        slots_[i] = Slot{};
        count_--;
        // Each later slot of the run moves back into the hole unless its home lies after the
        // hole, on the way from the hole to where it sits.
        for (size_t j = (i + 1) & mask_; slots_[j].e; j = (j + 1) & mask_) {
            size_t k = home(slots_[j].h);
            bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
            if (stays) continue;
            slots_[i] = slots_[j];
            slots_[j] = Slot{};
            i = j;
        }
        return true;
    }

    // f(key, value) for every entry, in no particular order; f must not change the index.
    template <typename F>
    void for_each(F &&f) {
        for (Slot &s : slots_)
            if (s.e && !f(std::string_view(s.e->key), s.e->value)) return;
    }

    void clear() {
        for (Slot &s : slots_) {
            delete s.e;
            s = Slot{};
        }
        count_ = 0;
        for (Entry *e : spare_) delete e;
        spare_.clear();
    }

   private:
    struct Entry {
        std::string key;
        V value;
    };
    struct Slot {
        uint64_t h = 0;
        Entry *e = nullptr;
    };

    // The hash's bits are mixed before the table's share is taken: the shards of the index
    // are chosen by the low bits of the same hash.
    size_t home(uint64_t h) const { return size_t((h * 0x9E3779B97F4A7C15ull) >> shift_) & mask_; }

    void place(uint64_t h, Entry *e) {
        size_t i = home(h);
        while (slots_[i].e) i = (i + 1) & mask_;
        slots_[i] = Slot{h, e};
    }

    // An erased entry is kept for the next one made, up to kSpare of them: ids come and go
    // at the pace of the messages, and an entry (with its key's buffer) used again spares the
    // allocation and the free of both, which the threads filing and removing would otherwise
    // pass to each other through the allocator.
    void retire(Entry *e) {
        if (spare_.size() >= kSpare) {
            delete e;
            return;
        }
        if (spare_.capacity() == 0) spare_.reserve(kSpare);
        spare_.push_back(e);
    }

    void grow() {
        size_t n = slots_.empty() ? 16 : slots_.size() * 2;
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(n, Slot{});
        mask_ = n - 1;
        shift_ = 64;
        for (size_t m = n; m > 1; m >>= 1) shift_--;
        for (Slot &s : old)
            if (s.e) place(s.h, s.e);
    }

    static constexpr size_t kSpare = 32;
    std::vector<Slot> slots_;
    std::vector<Entry *> spare_;
    size_t mask_ = 0;
    int shift_ = 64;
    size_t count_ = 0;
};

}  // namespace dlridx

#endif
