// DataManager: the reading driver of one KVDT file and the owner of all that
// the reading produces. The record splitting (handle_data) lives in
// handle_data.cpp.
#include <cstddef>
#include <utility>

#include "args.hpp"
#include "convert.hpp"
#include "fields.hpp"
#include "function.hpp"
#include "model_classes.hpp"
#include "module_support.hpp"
#include "pickle_form.hpp"
#include "state.hpp"
#include "semantics.hpp"
#include "utf8_check.hpp"

namespace kvdt {

namespace {

// An unchecked cast: callers pass only an object known to be a DataManager or a subclass, which
// the type slots get from the interpreter and the shims through method_self.
DataManager* as_manager(PyObject* o) { return reinterpret_cast<DataManager*>(o); }

using dizi::Field;
using dizi::Kind;

// Each Field ties a Python name and a storage kind to an offset in the struct. Both the pickled
// state and the attribute table use it, so the kind must match the member's real type: an Int32
// kind on an object pointer would read and write the wrong bytes.
const Field codecs_field{"codecs", Kind::List, offsetof(DataManager, codecs)};
const Field containers_field{"containers", Kind::List, offsetof(DataManager, containers)};
const Field datacontainer_field{"datacontainer", Kind::Dict, offsetof(DataManager, datacontainer)};
const Field grab_ids_field{"grab_ids", Kind::Int32, offsetof(DataManager, grab_ids)};
const Field use_latest_field{"use_latest_patient_id", Kind::Int32, offsetof(DataManager, use_latest_patient_id)};
const Field carddateregister_field{"carddateregister", Kind::Dict, offsetof(DataManager, carddateregister)};
const Field hash_field{"hash", Kind::Bytes, offsetof(DataManager, hash)};
const Field headercache_field{"headercache", Kind::List, offsetof(DataManager, headercache)};
const Field quarter_field{"quarter", Kind::Object, offsetof(DataManager, quarter)};
const Field rawdata_field{"rawdata", Kind::Bytes, offsetof(DataManager, rawdata)};
const Field file_field{"file", Kind::Str, offsetof(DataManager, file)};

// The pickled state lists the fields by name.
const Field* const state_fields[] = {
    &carddateregister_field, &codecs_field, &containers_field, &datacontainer_field,
    &file_field,             &grab_ids_field, &hash_field,     &headercache_field,
    &quarter_field,          &rawdata_field,  &use_latest_field,
};

// `count` must equal the number of entries in state_fields, and `field_list` names them in the
// same order. The value in `written` also stands in `accepted`, so that a state written here can
// be read back. `module_dict` is given by address because its value is not needed until a call.
const dizi::PickleForm pickle_form{
    .type = &DataManagerType,
    .fields = state_fields,
    .count = 11,
    .written = 0x2a7d531,
    .accepted = {0x2a7d531, 0xe6a828b, 0x481ba29},
    .field_list = "carddateregister, codecs, containers, datacontainer, file, grab_ids, hash, headercache, "
                  "quarter, rawdata, use_latest_patient_id",
    .unpickle_name = "__pyx_unpickle_DataManager",
    .module_dict = &module_dict,
};

// ---- construction -------------------------------------------------------

constexpr const char* init_params[] = {"codecs", "patient_id_relevant", "use_latest_patient_id"};
dizi::Signature init_signature("__init__", init_params, 3);

// Fills a fresh object and overwrites without releasing, so running it on a manager already in use
// would leak what its fields held.
void set_fields_none(DataManager* m) {
    m->codecs = Py_NewRef(Py_None);
    m->containers = Py_NewRef(Py_None);
    m->datacontainer = Py_NewRef(Py_None);
    m->grab_ids = 0;
    m->use_latest_patient_id = 0;
    m->carddateregister = Py_NewRef(Py_None);
    m->hash = Py_NewRef(Py_None);
    m->headercache = Py_NewRef(Py_None);
    m->quarter = Py_NewRef(Py_None);
    m->rawdata = Py_NewRef(Py_None);
    m->file = Py_NewRef(Py_None);
}

// An empty `value` counts as failure, which lets callers pass the result of a creating call
// straight in: the exception that call set is still pending when false comes back.
bool set_item(PyObject* dict, const char* key, Ref value) {
    return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

// The empty result of a read. `date` is the module global at this moment.
Ref new_result_dictionary() {
    // A dict keeps insertion order, so the order of these steps is the order in which a caller
    // sees the keys: doctors, locations, quarters, patients, payers, bills, the three mappings,
    // then meta.
    Ref result = Ref::steal(PyDict_New());
    if (!result) return Ref();
    for (const char* key : {"doctors", "locations"}) {
        if (!set_item(result.get(), key, Ref::steal(PyDict_New()))) return Ref();
    }
    if (!set_item(result.get(), "quarters", Ref::steal(PySet_New(nullptr)))) return Ref();
    for (const char* key : {"patients", "payers"}) {
        if (!set_item(result.get(), key, Ref::steal(PyDict_New()))) return Ref();
    }
    if (!set_item(result.get(), "bills", Ref::steal(PyList_New(0)))) return Ref();
    for (const char* key : {"patient_numeric_id_mapping", "insuree_id_mapping", "patient_records"}) {
        if (!set_item(result.get(), key, Ref::steal(PyDict_New()))) return Ref();
    }

    Ref date = dizi::lookup_global(module_dict, names.date);
    if (!date) return Ref();
    // The range starts out crossed, with newest at 1900-01-01 and oldest at today. As long as no
    // date has widened it, newest lies before oldest.
    Ref newest = Ref::steal(PyObject_CallFunction(date.get(), "iii", 1900, 1, 1));
    if (!newest) return Ref();
    // Looked up a second time, since the call above can run Python code that rebinds the global.
    date = dizi::lookup_global(module_dict, names.date);
    if (!date) return Ref();
    Ref oldest = Ref::steal(PyObject_CallMethodNoArgs(date.get(), names.today));
    if (!oldest) return Ref();
    Ref timerange = Ref::steal(PyDict_New());
    if (!timerange || !set_item(timerange.get(), "newest", std::move(newest)) ||
        !set_item(timerange.get(), "oldest", std::move(oldest))) {
        return Ref();
    }
    Ref meta = Ref::steal(PyDict_New());
    if (!meta || !set_item(meta.get(), "timerange", std::move(timerange)) ||
        !set_item(meta.get(), "available_data", Ref::steal(PyLong_FromLong(1))) ||
        !set_item(meta.get(), "software", Ref::steal(PySet_New(nullptr)))) {
        return Ref();
    }
    if (!set_item(result.get(), "meta", std::move(meta))) return Ref();
    return result;
}

// __init__ after binding: both truth values, then the type of codecs, then
// the assignments in their order; `quarter` is left alone.
bool init_fields(DataManager* self, PyObject* codecs, PyObject* patient_id_relevant, PyObject* use_latest) {
    // All three arguments are checked before any field changes, so a second __init__ with a bad
    // argument leaves the manager as it was. If a truth test raises, that error comes before the
    // one about the type of codecs.
    int grab = dizi::truth(patient_id_relevant);
    if (grab < 0) return false;
    int latest = dizi::truth(use_latest);
    if (latest < 0) return false;
    if (!dizi::check_exact_arg(codecs, &PyList_Type, "codecs", false)) return false;

    // From here on fields are replaced one by one. If a later step fails, those already assigned
    // keep their new values and the rest keep their old ones.
    Ref headercache = Ref::steal(PyList_New(0));
    if (!headercache) return false;
    dizi::assign_field(self->headercache, std::move(headercache));
    dizi::assign_field(self->codecs, codecs);
    Ref containers = Ref::steal(PyList_New(0));
    if (!containers) return false;
    dizi::assign_field(self->containers, std::move(containers));
    Ref result = new_result_dictionary();
    if (!result) return false;
    dizi::assign_field(self->datacontainer, std::move(result));
    self->grab_ids = grab;
    self->use_latest_patient_id = latest;
    Ref register_ = Ref::steal(PyDict_New());
    if (!register_) return false;
    dizi::assign_field(self->carddateregister, std::move(register_));
    // Drops the digest, content and path of an earlier prepare, so a manager initialised again has
    // to be prepared again before it reads.
    dizi::assign_field(self->hash, Py_None);
    dizi::assign_field(self->rawdata, Py_None);
    dizi::assign_field(self->file, Py_None);
    return true;
}

// Allocation without __init__: object fields None, integers 0.
PyObject* manager_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    // tp_alloc also starts garbage collector tracking. It hands out zeroed memory, so the fields
    // are null until the next step, and traversal copes with that because Py_VISIT skips null.
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    set_fields_none(as_manager(self));
    return self;
}

int manager_init(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    // Turns the tuple and dict of tp_init into the array form that vectorcall uses, so both ways
    // of construction share init_signature and init_fields and report the same errors.
    return dizi::with_vector_args(args, kwargs, [self](PyObject* const* a, Py_ssize_t n, PyObject* kw) -> int {
        PyObject* bound[3];
        if (!init_signature.bind(a, n, kw, bound)) return -1;
        return init_fields(as_manager(self), bound[0], bound[1], bound[2]) ? 0 : -1;
    });
}

// Calling the class itself (subclasses go through tp_new and tp_init, since
// tp_vectorcall is not inherited). The object stays untracked until it is
// complete; nothing outside can see it before.
PyObject* manager_vectorcall(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    PyObject* bound[3];
    if (!init_signature.bind(args, PyVectorcall_NARGS(nargsf), kwnames, bound)) return nullptr;
    // PyObject_GC_New does not clear the fields. They must be set before anything can release the
    // object, because the deallocator would otherwise release garbage pointers.
    DataManager* m = PyObject_GC_New(DataManager, &DataManagerType);
    if (m == nullptr) return nullptr;
    set_fields_none(m);
    Ref self = Ref::steal(reinterpret_cast<PyObject*>(m));
    // On failure `self` drops the only reference and manager_dealloc runs. It untracks an object
    // that was never tracked, which PyObject_GC_UnTrack allows.
    if (!init_fields(m, bound[0], bound[1], bound[2])) return nullptr;
    PyObject_GC_Track(self.get());
    return self.release();
}

// Reports only the fields that can be part of a reference cycle. hash, rawdata and file hold bytes
// or str, which refer to no other objects. A new field that can hold containers must be added both
// here and in manager_clear.
int manager_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    DataManager* m = as_manager(self);
    Py_VISIT(m->codecs);
    Py_VISIT(m->containers);
    Py_VISIT(m->datacontainer);
    Py_VISIT(m->carddateregister);
    Py_VISIT(m->headercache);
    Py_VISIT(m->quarter);
    return 0;
}

// Leaves the fields null, not None. That is why the methods read their object fields through
// or_none. Py_CLEAR sets the field to null before it releases the old value, so code run by that
// release never meets a dangling pointer.
int manager_clear(PyObject* self) noexcept {
    DataManager* m = as_manager(self);
    Py_CLEAR(m->codecs);
    Py_CLEAR(m->containers);
    Py_CLEAR(m->datacontainer);
    Py_CLEAR(m->carddateregister);
    Py_CLEAR(m->headercache);
    Py_CLEAR(m->quarter);
    return 0;
}

void manager_dealloc(PyObject* self) noexcept {
    // Must come first: a collection started while the fields are being released would otherwise
    // traverse a half-destroyed object.
    PyObject_GC_UnTrack(self);
    // `quarter` can hold another manager: a long chain must not exhaust the stack.
    Py_TRASHCAN_BEGIN(self, manager_dealloc)
    manager_clear(self);
    // These three are not part of manager_clear, so they are released here.
    DataManager* m = as_manager(self);
    Py_CLEAR(m->hash);
    Py_CLEAR(m->rawdata);
    Py_CLEAR(m->file);
    // Freed through the object's own type, so that a subclass instance goes back to the allocator
    // it came from.
    Py_TYPE(self)->tp_free(self);
    Py_TRASHCAN_END
}

// ---- methods ------------------------------------------------------------

// Called with a pending exception while `file` is open: close it and let the
// original exception go on, as a with-block would.
void close_after_failure(PyObject* file) {
    // Takes the exception out of the thread state, because Python code must not be called with one
    // pending. An error raised by close is dropped, so the caller sees the first failure.
    PyObject* pending = PyErr_GetRaisedException();
    Ref closed = Ref::steal(PyObject_CallMethodNoArgs(file, names.close));
    if (!closed) PyErr_Clear();
    PyErr_SetRaisedException(pending);
}

PyObject* prepare(DataManager* self, PyObject* file, PyObject* hashsize) {
    if (!dizi::check_attribute(file, &PyUnicode_Type)) return nullptr;
    // Stored before the file is opened, so after a failed open `file` already names the new path
    // while `rawdata` still holds the earlier content.
    dizi::assign_field(self->file, file);

    PyObject* open_args[] = {file, names.rb};
    Ref handle = Ref::steal(PyObject_Vectorcall(builtin_open, open_args, 2, nullptr));
    if (!handle) return nullptr;
    Ref content = Ref::steal(PyObject_CallMethodNoArgs(handle.get(), names.read));
    // Covers both a failing read and an opener that returns something other than bytes. Either way
    // an exception is pending, as close_after_failure expects.
    if (!content || !dizi::check_attribute(content.get(), &PyBytes_Type)) {
        close_after_failure(handle.get());
        return nullptr;
    }
    // Assigned before close, so an error from close ends prepare with the new content already in
    // place.
    dizi::assign_field(self->rawdata, std::move(content));
    Ref closed = Ref::steal(PyObject_CallMethodNoArgs(handle.get(), names.close));
    if (!closed) return nullptr;

    // Tested only after the file has been read. None and 0 both skip the digest and leave `hash`
    // untouched.
    int wanted = dizi::truth(hashsize);
    if (wanted < 0) return nullptr;
    if (wanted) {
        Ref hashlib = dizi::lookup_global(module_dict, names.hashlib);
        if (!hashlib) return nullptr;
        Ref blake2s = Ref::steal(PyObject_GetAttr(hashlib.get(), names.blake2s));
        if (!blake2s) return nullptr;
        Ref rawdata = Ref::borrow(or_none(self->rawdata));
        // Slot 0 is scratch space that PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee overwrite.
        // The count of 1 covers rawdata alone; hashsize follows as the value of the keyword. With
        // hashsize 16 the call is blake2s(rawdata, digest_size=16) and the digest has 16 bytes.
        // blake2s itself refuses sizes above 32.
        PyObject* args[] = {nullptr, rawdata.get(), hashsize};
        Ref hasher = Ref::steal(PyObject_Vectorcall(blake2s.get(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                    keywords.digest_size));
        if (!hasher) return nullptr;
        Ref digest = Ref::steal(PyObject_CallMethodNoArgs(hasher.get(), names.digest));
        if (!digest || !dizi::check_attribute(digest.get(), &PyBytes_Type)) return nullptr;
        dizi::assign_field(self->hash, std::move(digest));
    }
    Py_RETURN_NONE;
}

// Tries the codecs in order and hands the text of the first one that decodes the whole content to
// handle_data. For the single byte E4 and the codecs utf-8 and cp1252, utf-8 fails, cp1252 gives
// "ä", and read returns True. Order matters, since a codec that accepts every byte hides those
// after it.
PyObject* read(DataManager* self) {
    Ref codecs = Ref::borrow(or_none(self->codecs));
    if (codecs.get() == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
        return nullptr;
    }
    Ref first_failure;
    // By index, with the length read anew: the list may change while the
    // codecs run.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(codecs.get()); ++i) {
        Ref encoding = Ref::steal(PyList_GetItemRef(codecs.get(), i));
        if (!encoding) return nullptr;
        // This is the module behind the global name `codecs`, not the manager's list of encodings
        // held in the local of the same name.
        Ref codecs_module = dizi::lookup_global(module_dict, names.codecs);
        if (!codecs_module) return nullptr;
        Ref decode = Ref::steal(PyObject_GetAttr(codecs_module.get(), names.decode));
        if (!decode) return nullptr;
        Ref rawdata = Ref::borrow(or_none(self->rawdata));
        Ref text = decode_strict(decode.get(), rawdata.get(), encoding.get());
        if (!text) {
            // Only a decoding error moves on to the next codec. Anything else, such as the
            // LookupError for an unknown encoding name, ends the read at once.
            if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return nullptr;
            Ref failure = Ref::steal(PyErr_GetRaisedException());
            // Later failures are dropped: if no codec fits, the caller sees the error of the first
            // one in the list.
            if (!first_failure) first_failure = std::move(failure);
            continue;
        }
        // A registered codec may decode to something other than str, while handle_data takes only
        // a str.
        if (!PyUnicode_CheckExact(text.get())) {
            dizi::raise_attribute_type("str", text.get());
            return nullptr;
        }
        // An ordinary method call, so a subclass's handle_data gets the text.
        Ref done = Ref::steal(PyObject_CallMethodOneArg(reinterpret_cast<PyObject*>(self), names.handle_data,
                                                        text.get()));
        // An error from handle_data is final. Even a UnicodeDecodeError raised there does not lead
        // to the next codec, so the records are not split twice.
        if (!done) return nullptr;
        Py_RETURN_TRUE;
    }
    if (first_failure) {
        PyErr_SetRaisedException(first_failure.release());
        return nullptr;
    }
    // Reached only when no codec was tried, that is with an empty list, since each pass of the
    // loop either returns or leaves a first failure.
    PyErr_SetString(PyExc_TypeError, "raise: exception class must be a subclass of BaseException");
    return nullptr;
}

// "Error handling <type> container, starting at line <line>" for a record,
// or an empty Ref with the error of reading its fields.
Ref handler_note(PyObject* element) {
    Ref hint = Ref::steal(PyObject_GetAttr(element, names.start_hint));
    if (!hint) return Ref();
    Ref hint_text = dizi::format_plain(hint.get());
    if (!hint_text) return Ref();
    Ref line = Ref::steal(PyObject_GetAttr(element, names.start_line));
    if (!line) return Ref();
    Ref line_text = dizi::format_plain(line.get());
    if (!line_text) return Ref();
    return Ref::steal(
        PyUnicode_FromFormat("Error handling %U container, starting at line %U", hint_text.get(), line_text.get()));
}

// A handler failed with the exception pending: an exception of the Exception
// family gets the note naming the record, and goes on as the same object.
void add_handler_note(PyObject* element) {
    // Taken out of the thread state so that the record's attributes can be read without an
    // exception pending.
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they go on without a note.
    if (!PyErr_GivenExceptionMatches(exc.get(), PyExc_Exception)) {
        PyErr_SetRaisedException(exc.release());
        return;
    }
    Ref note = handler_note(element);
    if (!note) {
        // Reading the record's fields failed: that error goes on, chained.
        dizi::chain_to(std::move(exc));
        return;
    }
    // Must be raised again before the note is added, because add_note_to_pending works on the
    // pending exception.
    PyErr_SetRaisedException(exc.release());
    dizi::add_note_to_pending(std::move(note));
}

// Writes each registered card read date into the stored patient.
bool apply_card_dates(DataManager* self) {
    Ref register_ = Ref::borrow(or_none(self->carddateregister));
    int wanted = dizi::truth(register_.get());
    // An empty or None register means there is nothing to do and counts as success; a negative
    // value is a failed truth test with its error pending.
    if (wanted <= 0) return wanted == 0;
    Ref result = Ref::borrow(or_none(self->datacontainer));
    Ref patients = Ref::steal(PyObject_GetItem(result.get(), names.patients));
    if (!patients) return false;
    Ref items = Ref::steal(PyObject_CallMethodNoArgs(patients.get(), names.items));
    if (!items) return false;
    Ref it = Ref::steal(PyObject_GetIter(items.get()));
    if (!it) return false;
    // Goes over the patients, not the register, so a registered key without a stored patient is
    // ignored. With patients 1 and 2 and a register holding only 2, patient 1 is skipped and
    // patient 2 replaced.
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        Ref key, patient;
        if (!dizi::unpack_pair(item.get(), key, patient)) return false;
        int registered = PySequence_Contains(register_.get(), key.get());
        if (registered < 0) return false;
        if (!registered) continue;
        Ref carddate = Ref::steal(PyObject_GetItem(register_.get(), key.get()));
        if (!carddate) return false;
        Ref updated = replace_carddate(patient.get(), carddate.get());
        // Puts the updated patient back under its existing key. That leaves the size of the dict
        // unchanged, so the running iteration over its items stays valid; adding or removing keys
        // here would break it.
        if (!updated || PyObject_SetItem(patients.get(), key.get(), updated.get()) < 0) return false;
    }
    // PyIter_Next returns null both at the end and on an error, and only the pending exception
    // tells them apart.
    return !PyErr_Occurred();
}

// Runs the handler registered for each record's start_hint, in list order, then applies the card
// dates and checks for bills. The handlers get the manager and store what they find in it; their
// return values are dropped.
PyObject* convert(DataManager* self) {
    Ref containers = Ref::borrow(or_none(self->containers));
    if (containers.get() == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
        return nullptr;
    }
    PyObject* manager = reinterpret_cast<PyObject*>(self);
    // The length is read anew on each pass, so records appended by a handler are processed too.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(containers.get()); ++i) {
        Ref element = Ref::steal(PyList_GetItemRef(containers.get(), i));
        if (!element) return nullptr;
        Ref hint = Ref::steal(PyObject_GetAttr(element.get(), names.start_hint));
        if (!hint) return nullptr;
        Ref handlers = dizi::lookup_global(module_dict, names.container_handlers);
        if (!handlers) return nullptr;
        int handled = PySequence_Contains(handlers.get(), hint.get());
        if (handled < 0) return nullptr;
        // A record whose hint has no handler is passed over without an error.
        if (!handled) continue;
        // The handler table and the hint are both fetched again, because the membership test can
        // run Python code that changes either. A hint that has no handler by now raises a
        // KeyError, and without the record's note.
        handlers = dizi::lookup_global(module_dict, names.container_handlers);
        if (!handlers) return nullptr;
        hint = Ref::steal(PyObject_GetAttr(element.get(), names.start_hint));
        if (!hint) return nullptr;
        Ref handler = Ref::steal(PyObject_GetItem(handlers.get(), hint.get()));
        if (!handler) return nullptr;
        // As in prepare, slot 0 is scratch space for the callee; the call is handler(manager,
        // element).
        PyObject* args[] = {nullptr, manager, element.get()};
        Ref done = Ref::steal(PyObject_Vectorcall(handler.get(), args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        if (!done) {
            // The first failing handler ends the conversion. What earlier records added stays in
            // the manager, and the card dates are not applied.
            add_handler_note(element.get());
            return nullptr;
        }
    }
    // Has to wait until the loop is done, because a date can only be written into a patient that
    // is already stored.
    if (!apply_card_dates(self)) return nullptr;
    Ref result = Ref::borrow(or_none(self->datacontainer));
    // The emptiness check comes last, so when it raises, the other results and the card dates are
    // already in datacontainer.
    Ref bills = Ref::steal(PyObject_GetItem(result.get(), names.bills));
    if (!bills) return nullptr;
    int any = dizi::truth(bills.get());
    if (any < 0) return nullptr;
    if (!any) {
        PyErr_SetString(PyExc_Exception, "No bills found, likely invalid file. Aborting...");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// ---- function-object shims -------------------------------------------------

// A method's function object gets self as args[0].
DataManager* method_self(const dizi::Function* fn, PyObject* const* args, Py_ssize_t nargs) {
    return as_manager(dizi::method_self(fn, &DataManagerType, args, nargs));
}

// The 1 below is the number of required parameters: file must be given, hashsize may be left out.
constexpr const char* prepare_params[] = {"file", "hashsize"};
dizi::Signature prepare_signature("prepare", prepare_params, 1);
constexpr const char* handle_data_params[] = {"file_data"};
dizi::Signature handle_data_signature("handle_data", handle_data_params, 1);
dizi::Signature read_signature("read");
dizi::Signature convert_signature("convert");

PyObject* prepare_shim(dizi::Function* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    DataManager* self = method_self(fn, args, nargs);
    PyObject* bound[2];
    // The test of `self` must stay first. It confirms that args[0] exists, and only then are `args
    // + 1` and `nargs - 1` valid for the remaining arguments.
    if (!self || !fn->bind(prepare_signature, args + 1, nargs - 1, kwnames, bound)) return nullptr;
    // An unbound hashsize is null and becomes None, which prepare takes as no digest wanted.
    return prepare(self, bound[0], bound[1] ? bound[1] : Py_None);
}

PyObject* read_shim(dizi::Function* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    DataManager* self = method_self(fn, args, nargs);
    // The signature has no parameters, but bind still wants a target, and C++ has no arrays of
    // length zero.
    PyObject* unused[1];
    if (!self || !fn->bind(read_signature, args + 1, nargs - 1, kwnames, unused)) return nullptr;
    return read(self);
}

PyObject* handle_data_shim(dizi::Function* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    DataManager* self = method_self(fn, args, nargs);
    PyObject* bound[1];
    if (!self || !fn->bind(handle_data_signature, args + 1, nargs - 1, kwnames, bound)) return nullptr;
    // Checked here and not in handle_data itself, so the C++ function relies on getting a str.
    if (!dizi::check_exact_arg(bound[0], &PyUnicode_Type, "file_data", false)) return nullptr;
    return handle_data(self, bound[0]);
}

PyObject* convert_shim(dizi::Function* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    DataManager* self = method_self(fn, args, nargs);
    PyObject* unused[1];
    if (!self || !fn->bind(convert_signature, args + 1, nargs - 1, kwnames, unused)) return nullptr;
    return convert(self);
}

// A module function, not a method: there is no self to strip, so the arguments go through
// unchanged.
PyObject* unpickle_shim(dizi::Function*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return dizi::pickle_unpickle(pickle_form, args, nargs, kwnames);
}

// Keeps the place of a method in the class dict, so the class lists its
// methods in order; the start-up puts the function object there.
PyObject* not_installed(PyObject*, PyObject*) noexcept {
    PyErr_SetString(PyExc_SystemError, "kvdt_ingest.DataManager method used before the module was initialised");
    return nullptr;
}

// The first four entries are placeholders that install_data_manager_methods replaces. The reduce
// and setstate entries stay as they are.
PyMethodDef manager_methods[] = {
    {"prepare", not_installed, METH_NOARGS, nullptr},
    {"read", not_installed, METH_NOARGS, nullptr},
    {"handle_data", not_installed, METH_NOARGS, nullptr},
    {"convert", not_installed, METH_NOARGS, nullptr},
    dizi::reduce_def<pickle_form>(),
    dizi::setstate_def<pickle_form>(),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef manager_getset[] = {
    dizi::getset(codecs_field, "codecs: list"),
    dizi::getset(containers_field, "containers: list"),
    dizi::getset(datacontainer_field, "datacontainer: dict"),
    dizi::getset(grab_ids_field, "grab_ids: 'int'"),
    dizi::getset(use_latest_field, "use_latest_patient_id: 'int'"),
    dizi::getset(carddateregister_field, "carddateregister: dict"),
    dizi::getset(hash_field, "hash: bytes"),
    dizi::getset(headercache_field, "headercache: list"),
    dizi::getset(quarter_field, "quarter: object"),
    dizi::getset(rawdata_field, "rawdata: bytes"),
    dizi::getset(file_field, "file: str"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Py_TPFLAGS_IMMUTABLETYPE stops Python code from assigning to class attributes, so the start-up
// has to use set_type_attribute. tp_vectorcall serves calls of this class itself, while tp_new and
// tp_init must stay for subclasses and has to give the same result.
PyTypeObject DataManagerType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "kvdt_ingest.DataManager",
    .tp_basicsize = sizeof(DataManager),
    .tp_dealloc = manager_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    .tp_doc = "DataManager(list codecs: list[str], bool patient_id_relevant: bool, bool use_latest_patient_id: bool)",
    .tp_traverse = manager_traverse,
    .tp_clear = manager_clear,
    .tp_methods = manager_methods,
    .tp_getset = manager_getset,
    .tp_init = manager_init,
    .tp_new = manager_new,
    .tp_vectorcall = manager_vectorcall,
};

// PyType_Ready builds the class dict from the method and attribute tables, so it must succeed
// before the methods are installed or the class is used.
bool ready_data_manager(PyObject* m) {
    if (PyType_Ready(&DataManagerType) < 0) return false;
    return dizi::bind_global(m, "DataManager", reinterpret_cast<PyObject*>(&DataManagerType));
}

// Must run after ready_data_manager, since it overwrites entries that the class dict already has.
// A failure part way leaves the remaining placeholders in place, and false tells the start-up.
bool install_data_manager_methods() {
    // Defaults belong to the last parameters, so this one-element tuple gives hashsize its None.
    // The table below holds it as a plain pointer, so this Ref must outlive the loop.
    Ref no_hashsize = Ref::steal(PyTuple_Pack(1, Py_None));
    if (!no_hashsize) return false;
    struct Method {
        dizi::FunctionSpec spec;
        PyObject* defaults;
    };
    const Method methods[] = {
        {{.name = "prepare",
          .qualname = "DataManager.prepare",
          .impl = prepare_shim,
          .doc = "DataManager.prepare(self, file, hashsize=None)"},
         no_hashsize.get()},
        {{.name = "read", .qualname = "DataManager.read", .impl = read_shim, .doc = "DataManager.read(self)"},
         nullptr},
        {{.name = "handle_data",
          .qualname = "DataManager.handle_data",
          .impl = handle_data_shim,
          .doc = "DataManager.handle_data(self, str file_data: str)",
          .annotations = {{"file_data", "str"}}},
         nullptr},
        {{.name = "convert",
          .qualname = "DataManager.convert",
          .impl = convert_shim,
          .doc = "DataManager.convert(self)"},
         nullptr},
    };
    for (const Method& method : methods) {
        Ref fn = dizi::new_function(method.spec, module_name, method.defaults);
        if (!fn || !dizi::set_type_attribute(&DataManagerType, method.spec.name, fn.get())) return false;
    }
    return true;
}

// The name must stay equal to pickle_form.unpickle_name: pickle stores a function by module and
// name, so renaming it would make existing pickles unreadable.
Ref make_data_manager_unpickler() {
    return dizi::new_function({.name = "__pyx_unpickle_DataManager", .qualname = "__pyx_unpickle_DataManager",
                               .impl = unpickle_shim},
                              module_name);
}

}  // namespace kvdt
