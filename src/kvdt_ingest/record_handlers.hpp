// The record handlers of kvdt_ingest: the start-up hooks that bind them and
// what their files share (names made once, field access of a
// record, the conversions and messages they have in common).
#pragma once

#include "model_classes.hpp"
#include "state.hpp"

namespace kvdt {

// ---- start-up hooks ---------------------------------------------------------

// handle_besa, handle_rvsa and handle_adt0.
bool bind_header_handlers(PyObject* m);
// handle_010_, then wrap_adt.
bool bind_case_handlers(PyObject* m);
// handle_0101 to handle_0104: the namespace's wrap_adt called with 1 to 4.
bool bind_adt_handlers(PyObject* m);

// ---- shared by the handlers ---------------------------------------------------

// The module globals the case handlers read, each looked up again only after
// the namespace changed.
struct CaseGlobals {
    CachedGlobal address_defaults{names.address_defaults};
    CachedGlobal convert_date{names.convert_date};
    CachedGlobal address{names.Address};
    CachedGlobal patient{names.Patient};
    CachedGlobal date{names.date};
    CachedGlobal gender_matrix{names.gender_matrix};
    CachedGlobal skt_indicating_iknr{names.skt_indicating_iknr};
    CachedGlobal bill{names.Bill};
    CachedGlobal handle_010_{names.handle_010_};
    CachedGlobal text_datahints{names.text_datahints};
    CachedGlobal datahint_to_text_key{names.datahint_to_text_key};
    CachedGlobal icd{names.ICD};
    CachedGlobal gnr{names.GNR};
    CachedGlobal sub{names.Sub};
    CachedGlobal time{names.time};
};
extern CaseGlobals case_globals;

// The field ids a handler looks up in a record's dictionary.
enum class FieldId : int {
    f0103, f9204, f3000, f3101, f3102, f3103, f3107, f3109, f3110, f3112, f3113, f3114, f3119,
    f4103, f4106, f4109, f4111, f4115, f4131, f4132, f4134, f4207, f4218, f4239, f4242,
    count
};
PyObject* field_id(FieldId id);  // borrowed, interned
// The FieldId of a field number (field_number), or -1 for other fields.
int field_slot(int number) noexcept;

// A field id as the number of its four ASCII digits, or -1 for anything else
// (None, other lengths, other characters).
int field_number(PyObject* key) noexcept;

// The (field id, value) pairs of a record as a new dict, a later pair of the
// same id replacing the value. With `typed`, both items of each pair must be
// exact str or None.
Ref record_dict(PyObject* data, bool typed);

// One element of a record's list: two items, each exact str or None.
bool typed_pair(PyObject* item, Ref& key, Ref& value);

// int(value): plain ASCII digits directly, anything else through the
// runtime's own conversion so its rules and messages hold.
Ref int_of(PyObject* value);
// int(value, 10).
Ref int_base10(PyObject* value);

// The characters of an exact str for which str.isnumeric (`numeric`) or
// str.isdigit holds, in order, as a new str.
Ref kept_characters(PyObject* text, bool numeric);

// callable(argument)
Ref call_one(PyObject* callable, PyObject* argument);
// target.append(item), directly for an exact list.
bool append_to(PyObject* target, PyObject* item);

// The manager's result dictionary, as read now; TypeError for None.
Ref result_dict(DataManager* manager);
// result[key], the dictionary read now.
Ref result_entry(DataManager* manager, PyObject* key);

// AttributeError "'NoneType' object has no attribute '%.30s'".
void raise_none_attribute(const char* name);
// parsinglogger.warning(text), the logger looked up in `globals` now.
bool log_warning(PyObject* globals, PyObject* text);

// The calling form of every handler: manager, container, checked in order.
bool check_handler_args(PyObject* manager, PyObject* container);

}  // namespace kvdt
