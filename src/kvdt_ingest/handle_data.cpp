// DataManager.handle_data: cuts the decoded text of a file into Containers.
// This is the hot loop of a read, so it walks the str's own buffer and makes
// no object for a line it drops.
#include <bit>
#include <bitset>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "line_scanner.hpp"
#include "module_support.hpp"
#include "semantics.hpp"
#include "state.hpp"

namespace kvdt {

namespace {

// One str per four-digit field identifier, made on first use and kept for
// the life of the process; every kept field of that identifier shares it.
PyObject* identifier_cache[10000];

PyObject* cached_identifier(int id) {
    PyObject* s = identifier_cache[id];
    if (s == nullptr) {
        char text[5] = {static_cast<char>('0' + id / 1000), static_cast<char>('0' + id / 100 % 10),
                        static_cast<char>('0' + id / 10 % 10), static_cast<char>('0' + id % 10), '\0'};
        s = PyUnicode_InternFromString(text);
        identifier_cache[id] = s;
    }
    return s;
}

// A str from a slice of a 1-byte buffer whose ASCII-ness is known: made in
// one pass with the right maximum character.
PyObject* slice_str(const Py_UCS1* begin, const Py_UCS1* end, bool ascii) {
    const Py_ssize_t n = end - begin;
    if (n <= 1) {
        // The runtime keeps the empty and the one-character strs as singletons.
        return PyUnicode_FromKindAndData(PyUnicode_1BYTE_KIND, begin, n);
    }
    PyObject* s = PyUnicode_New(n, ascii ? 0x7f : 0xff);
    if (s != nullptr) std::memcpy(PyUnicode_DATA(s), begin, static_cast<size_t>(n));
    return s;
}

template <class Char>
PyObject* slice_str(const Char* begin, const Char* end, bool) {
    constexpr int kind = sizeof(Char) == 2 ? PyUnicode_2BYTE_KIND : PyUnicode_4BYTE_KIND;
    return PyUnicode_FromKindAndData(kind, begin, end - begin);
}

// A module-global table of membership. Testing a str against the
// runtime's set of exact strs runs no Python code ("pure"); anything else may
// run any code, which may rebind or change the tables. So a table is looked
// up on the first test, and again after each test that may have run Python
// code; in between nothing can change it, and one lookup serves many lines.
struct Table {
    explicit Table(PyObject* table_name) : name(table_name) {}

    PyObject* name;
    Ref object;
    bool pure = false;

    bool resolve() {
        if (object) return true;
        object = dizi::lookup_global(module_dict, name);
        if (!object) return false;
        pure = false;
        PyObject* set = object.get();
        if (!PySet_CheckExact(set) && !PyFrozenSet_CheckExact(set)) return true;
        Ref it = Ref::steal(PyObject_GetIter(set));
        if (!it) return false;
        while (Ref member = Ref::steal(PyIter_Next(it.get()))) {
            if (!PyUnicode_CheckExact(member.get())) return true;  // its own equality may run
            if (!learn(member.get())) return false;
        }
        if (PyErr_Occurred()) return false;
        pure = true;
        return true;
    }

    void forget() { object = Ref(); }

    // Hook for a table that indexes its members.
    virtual bool learn(PyObject*) { return true; }
    virtual ~Table() = default;
};

// `significant` as a pure set: a four-digit identifier is tested against a
// bit table made from the set's contents when it is looked up.
struct SignificantTable : Table {
    using Table::Table;

    bool has_other = false;  // members that are not four ASCII digits
    std::bitset<10000> digits;

    bool learn(PyObject* member) override {
        int id = -1;
        if (PyUnicode_GET_LENGTH(member) == 4) {
            const int kind = PyUnicode_KIND(member);
            const void* data = PyUnicode_DATA(member);
            Py_UCS4 c[4];
            for (int i = 0; i < 4; ++i) c[i] = PyUnicode_READ(kind, data, i);
            id = scan::digit_identifier(c);
        }
        if (id >= 0) {
            digits.set(static_cast<size_t>(id));
        } else {
            has_other = true;
        }
        return true;
    }

    void forget() {
        Table::forget();
        digits.reset();
        has_other = false;
    }
};

// Kept fields repeat a lot within a file: site and doctor numbers, fee
// numbers, service dates, markers. Within one call, a field equal to one met
// shortly before shares its (identifier, content) tuple, which saves most of
// the allocations and memory of a read. Tuples and strs are immutable, so
// only identity tells shared ones apart. Each slot keeps its key beside the
// tuple, so a lookup reads neither the tuple nor its content.
class FieldCache {
public:
    static constexpr std::size_t slots = 4096;
    static constexpr std::size_t max_length = 24;  // longer contents rarely repeat

    struct Key {
        std::uint64_t words[3];
        std::uint32_t identifier;
        std::uint32_t length;

        bool operator==(const Key&) const = default;
    };

    // Makes the key of a content of 1-byte characters, which may be read up
    // to `limit`; false when it is too long to be cached.
    static bool make_key(int identifier, const Py_UCS1* begin, std::size_t n, const Py_UCS1* limit, Key& key) {
        if (n > max_length) return false;
        key.identifier = static_cast<std::uint32_t>(identifier);
        key.length = static_cast<std::uint32_t>(n);
        for (std::size_t i = 0; i < 3; ++i) {
            const std::size_t from = 8 * i;
            key.words[i] = n > from ? word(begin + from, n - from < 8 ? n - from : 8, limit) : 0;
        }
        return true;
    }

    // The cached pair of `key`, or nullptr; `slot` is where to store a new one.
    PyObject* find(const Key& key, std::size_t& slot) {
        if (!table_) {
            table_.reset(new (std::nothrow) Entry[slots]);
            if (!table_) return nullptr;  // no cache, no harm
        }
        std::uint64_t h = key.words[0] * 0x9e3779b97f4a7c15ULL;
        h ^= key.words[1] * 0xc2b2ae3d27d4eb4fULL;
        h ^= key.words[2] * 0x165667b19e3779f9ULL;
        h ^= (static_cast<std::uint64_t>(key.identifier) << 8 | key.length) * 0x27d4eb2f165667c5ULL;
        slot = static_cast<std::size_t>(h >> 52);  // the top 12 bits
        const Entry& e = table_[slot];
        return e.pair && e.key == key ? e.pair.get() : nullptr;
    }

    void store(std::size_t slot, const Key& key, PyObject* pair) {
        if (!table_) return;
        table_[slot].key = key;
        table_[slot].pair = Ref::borrow(pair);
    }

private:
    // The first n (1..8) bytes at p in native order, the rest zero. A whole
    // word is loaded and masked where the buffer allows, which is much
    // faster than copying n bytes into a zeroed word and reading it back.
    static std::uint64_t word(const Py_UCS1* p, std::size_t n, const Py_UCS1* limit) {
        std::uint64_t w = 0;
        if (limit - p < 8) {
            std::memcpy(&w, p, n);
            return w;
        }
        std::memcpy(&w, p, 8);
        if (n == 8) return w;
        const std::uint64_t low = (std::uint64_t{1} << (8 * n)) - 1;
        return w & (std::endian::native == std::endian::little ? low : ~(~std::uint64_t{0} >> (8 * n)));
    }

    struct Entry {
        Key key;
        Ref pair;
    };
    static_assert(slots == std::size_t{1} << 12);
    std::unique_ptr<Entry[]> table_;
};

class Splitter {
public:
    Splitter(DataManager* manager, PyObject* text)
        : manager_(manager),
          text_end_(static_cast<const char*>(PyUnicode_DATA(text)) +
                    PyUnicode_GET_LENGTH(text) * PyUnicode_KIND(text)) {}

    template <class Char>
    bool line(const Char* begin, const Char* end, bool ascii) {
        ++number_;
        const std::size_t length = static_cast<std::size_t>(end - begin);
        const Char* id = begin + (length < scan::id_begin ? length : scan::id_begin);
        const Char* content = begin + (length < scan::content_begin ? length : scan::content_begin);
        const int digits = length >= scan::content_begin ? scan::digit_identifier(id) : -1;
        if (digits == scan::record_type_identifier) return open_record(content, end, ascii);

        int member;
        Ref fresh;  // the identifier's str when it is not in the cache
        PyObject* key = nullptr;
        if (!significant_.object && !significant_.resolve()) return false;
        if (significant_.pure) {
            if (digits >= 0) {
                member = significant_.digits[static_cast<size_t>(digits)];
            } else if (!significant_.has_other) {
                member = 0;
            } else {
                fresh = Ref::steal(slice_str(id, content, ascii || scan::all_ascii(id, content)));
                if (!fresh) return false;
                key = fresh.get();
                member = PySet_Contains(significant_.object.get(), key);
            }
        } else {
            key = identifier(digits, id, content, ascii, fresh);
            if (key == nullptr) return false;
            member = PySequence_Contains(significant_.object.get(), key);
            python_may_have_run();
        }
        if (member <= 0) return member == 0;
        // A field before the first accepted record of this text has no record
        // to join; it is dropped (it must not join a record of an earlier call).
        if (!current_) return true;
        if (key == nullptr) {
            key = identifier(digits, id, content, ascii, fresh);
            if (key == nullptr) return false;
        }
        return keep(key, digits, content, end, ascii);
    }

private:
    template <class Char>
    PyObject* identifier(int digits, const Char* id, const Char* id_end, bool ascii, Ref& fresh) {
        if (digits >= 0) return cached_identifier(digits);
        fresh = Ref::steal(slice_str(id, id_end, ascii || scan::all_ascii(id, id_end)));
        return fresh.get();
    }

    template <class Char>
    bool open_record(const Char* begin, const Char* end, bool ascii) {
        if (!sentences_.resolve()) return false;
        Ref record_type = Ref::steal(slice_str(begin, end, ascii || scan::all_ascii(begin, end)));
        if (!record_type) return false;
        int accepted = PySequence_Contains(sentences_.object.get(), record_type.get());
        if (!sentences_.pure) python_may_have_run();
        if (accepted <= 0) return accepted == 0;
        Ref container = new_container(record_type.get(), number_);
        if (!container) return false;
        if (!append_to(manager_->containers, container.get())) return false;
        current_ = std::move(container);
        // Once Python code has run, the record just left may have lost its
        // other owners, and freeing it may run more.
        if (impure_) python_may_have_run();
        return true;
    }

    void python_may_have_run() {
        impure_ = true;
        sentences_.forget();
        significant_.forget();
    }

    template <class Char>
    bool keep(PyObject* key, int digits, const Char* begin, const Char* end, bool ascii) {
        FieldCache::Key cache_key;
        std::size_t slot = 0;
        bool cached = false;
        if constexpr (std::is_same_v<Char, Py_UCS1>) {
            if (digits >= 0 && FieldCache::make_key(digits, begin, static_cast<std::size_t>(end - begin),
                                                    static_cast<const Py_UCS1*>(text_end_), cache_key)) {
                cached = true;
                if (PyObject* pair = cache_.find(cache_key, slot)) {
                    return append_to(reinterpret_cast<Container*>(current_.get())->data, pair);
                }
            }
        }
        Ref value = Ref::steal(slice_str(begin, end, ascii || scan::all_ascii(begin, end)));
        if (!value) return false;
        Ref field = Ref::steal(PyTuple_New(2));
        if (!field) return false;
        PyTuple_SET_ITEM(field.get(), 0, Py_NewRef(key));
        PyTuple_SET_ITEM(field.get(), 1, value.release());
        // Two strs can take part in no cycle: the collector has nothing to
        // look at, as it decides itself for such tuples on its first pass.
        PyObject_GC_UnTrack(field.get());
        if (cached) cache_.store(slot, cache_key, field.get());
        // Read at each append: code run by a membership test may have replaced it.
        return append_to(reinterpret_cast<Container*>(current_.get())->data, field.get());
    }

    static bool append_to(PyObject* list, PyObject* item) {
        if (list == nullptr || list == Py_None) {
            dizi::raise_none_attribute("append");
            return false;
        }
        return PyList_Append(list, item) == 0;
    }

    DataManager* manager_;
    const void* text_end_;
    Py_ssize_t number_ = 0;
    Table sentences_{names.sentences};
    SignificantTable significant_{names.significant};
    FieldCache cache_;
    Ref current_;
    bool impure_ = false;  // Python code may have run during this call
};

template <class Char>
bool split(Splitter& splitter, PyObject* text) {
    const Char* data = static_cast<const Char*>(PyUnicode_DATA(text));
    const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
    return scan::for_each_line(data, length, [&splitter](const Char* b, const Char* e, bool ascii) {
        return splitter.line(b, e, ascii);
    });
}

}  // namespace

PyObject* handle_data(DataManager* self, PyObject* text) {
    // The text is immutable and the caller holds it for the whole call, so its
    // buffer stays valid while membership tests run Python code.
    Splitter splitter(self, text);
    bool ok = false;
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND: ok = split<Py_UCS1>(splitter, text); break;
        case PyUnicode_2BYTE_KIND: ok = split<Py_UCS2>(splitter, text); break;
        default: ok = split<Py_UCS4>(splitter, text); break;
    }
    if (!ok) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace kvdt
