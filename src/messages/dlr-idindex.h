// The report index's map of records by message id. Every message looks its record up three
// or four times (request, submission, the SMSC's answer, its report), each time on a record
// gone cold among many in flight, so what a look-up costs is the memory it reads: here one
// slot of an open-addressed table (linear probing, a power-of-two size) holding the id's hash
// and its entry, then the entry with the id in it. A removal moves the slots after it back
// into place instead of leaving markers, so look-ups never walk past removed ids. An entry
// stays where it was made: a pointer to its value holds until the entry is erased. An erased
// entry's memory is kept for the entries made later and freed only with the index, so that a
// reference to an entry (Ref) taken once can be tried later without a look-up: it names the
// entry and the filing it was taken of, and finds nothing once that filing is erased.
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

    size_t size() const { return count_; }

    // One filing of an entry: the entry and its generation, counted up at each erasure.
    struct Ref {
        const void *entry = nullptr;
        uint64_t gen = 0;
    };
    // The bits of a generation a reference needs to keep: they refuse most references to an
    // entry filed again since at once, and the key refuses the rest.
    static constexpr uint64_t kRefGenMask = 0x7ff;

    // The value filed under key when the entry r names files it (r taken of any filing of
    // that entry, kept whole or down to kRefGenMask); else NULL. An entry files one key at a
    // time and the index files a key once, so this is what find gives. r comes from this
    // index (an entry's memory is the index's while it lives), and the caller may read the
    // index (holds its lock).
    V *at(const Ref &r, std::string_view key) const {
        auto *e = static_cast<Entry *>(const_cast<void *>(r.entry));
        if (!e || ((e->gen ^ r.gen) & kRefGenMask) != 0 || key.empty() || e->key != key)
            return nullptr;
        return &e->value;
    }

    // The value filed under key (h: the key's hash), or NULL; *ref (when given) the reference
    // to its filing.
    V *find(std::string_view key, uint64_t h, Ref *ref = nullptr) const {
        if (count_ == 0) return nullptr;
        for (size_t i = home(h);; i = (i + 1) & mask_) {
            const Slot &s = slots_[i];
            if (!s.e) return nullptr;
            if (s.h == h && s.e->key == key) {
                if (ref) *ref = Ref{s.e, s.e->gen};
                return &s.e->value;
            }
        }
    }

    // The value filed under key, made (value-initialised) when there is none.
    V *emplace(std::string_view key, uint64_t h, Ref *ref = nullptr) {
        if (V *v = find(key, h, ref)) return v;
        if ((count_ + 1) * 4 > slots_.size() * 3) grow();
        Entry *e;
        if (!spare_.empty()) {
            e = spare_.back();
            spare_.pop_back();
            e->key.assign(key);
            e->value = V{};
        } else {
            e = new Entry{std::string(key), V{}, 0};
        }
        place(h, e);
        count_++;
        if (ref) *ref = Ref{e, e->gen};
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

    // Erases every entry (their memory is kept, as for an erasure).
    void clear() {
        for (Slot &s : slots_) {
            if (s.e) retire(s.e);
            s = Slot{};
        }
        count_ = 0;
    }

    ~IdIndex() {
        for (Slot &s : slots_) delete s.e;
        for (Entry *e : spare_) delete e;
    }

   private:
    struct Entry {
        std::string key;
        V value;
        uint64_t gen;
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

    // An erased entry is kept for the next one made: ids come and go at the pace of the
    // messages, and an entry (with its key's buffer) used again spares the allocation and the
    // free of both, which the threads filing and removing would otherwise pass to each other
    // through the allocator. Its memory stays the index's (references to it are tried), so the
    // entries kept number at most the most ever filed at once, as the slots do.
    void retire(Entry *e) {
        e->gen++;
        e->key.clear();  // an erased entry files no key (it keeps the key's buffer)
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

    std::vector<Slot> slots_;
    std::vector<Entry *> spare_;
    size_t mask_ = 0;
    int shift_ = 64;
    size_t count_ = 0;
};

}  // namespace dlridx

#endif
