// A table the load fills once and every call then reads: the interned
// texts and fixed objects of state/constants.hpp, the HTTP library's names
// of transport/http_names.hpp. Each table is a plain struct of PyObject*
// entries, its texts listed once in an X-macro of (field, text) pairs:
//
//     #define MY_TEXTS(X) X(loads, "loads") X(get, "get")
//     struct MyTable { MY_TEXTS(QUAV_TABLE_FIELD) PyObject* zero; };
//
//     bool fill(MyTable& table) {
//         MY_TEXTS(QUAV_TABLE_INTERN)
//         return make_once(table.zero, [] { return PyLong_FromLong(0); });
//     }
//     bool make_my_table() { return LoadTable<MyTable>::make(fill); }
//     const MyTable& my_table() { return LoadTable<MyTable>::entries(); }
//
// Only the table's own file names its LoadTable.
//
// A text that is a name in the host's code (a module, an attribute, a key,
// a setting) is its field's name, so that a search for the text lands on its
// uses, as far as a C++ name can be: a leading underscore, which C++
// reserves before a capital, is dropped (`_ZOR_IP` is `ZOR_IP`), or written
// `private_` where the name without it is also a text of the tables (`_fp`
// beside `fp`); `__x__` is `dunder_x`; a `-` is a `_` (`content-type` is
// `content_type`); a C++ keyword takes a `_` after it (`register_`). Any
// other text (punctuation, a flag's value, a phrase) is named for its role.
#pragma once

#include "capi/ref.hpp"

namespace quav {

// Sets `slot` to what `make()` returns (a new reference, or null with the
// error set) unless an earlier load that failed part-way already made it.
template <typename Make>
bool make_once(PyObject*& slot, Make make) {
    return slot || (slot = make());
}

inline bool intern_once(PyObject*& slot, const char* text) {
    return make_once(slot, [text] { return PyUnicode_InternFromString(text); });
}

// One table of its type for the process. Made on first use and never
// destroyed, as all of the module's process-lifetime state (see
// docs/design.md, Layout), so it releases no reference after the interpreter has
// gone.
template <typename Table>
class LoadTable {
public:
    // True once `fill(table)` has made every entry; false with the error
    // set. A load that failed part-way may run again: what it made is
    // kept, and `fill` makes only the rest.
    static bool make(bool (*fill)(Table&)) {
        LoadTable& kept = state();
        if (!kept.complete_) kept.complete_ = fill(kept.entries_);
        return kept.complete_;
    }

    static const Table& entries() { return state().entries_; }

private:
    static LoadTable& state() {
        static LoadTable* made = new LoadTable;
        return *made;
    }

    Table entries_{};
    bool complete_ = false;
};

}  // namespace quav

// The X-macro callbacks: a table's field, and the interning of its text,
// which returns false from the enclosing fill function (its table named
// `table`) when it fails.
#define QUAV_TABLE_FIELD(field, text) PyObject* field;
#define QUAV_TABLE_INTERN(field, text) \
    if (!::quav::intern_once(table.field, text)) return false;
