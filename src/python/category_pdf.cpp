// CategoryPdf and category_pdfs: one component of one category in a
// simultaneous fit over categories with the shapes shared.

#include "category_pdf.hpp"

#include <algorithm>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "args.hpp"
#include "arrays.hpp"
#include "docs.hpp"
#include "errors.hpp"
#include "numpy_api.hpp"
#include "result_type.hpp"

namespace tessfold::py {

namespace {

// f_j(x; theta) * [category == c]: the fit's density of an event of category
// c is then sum_j N_jc f_j, and its extended term sum_jc N_jc, the sum over
// the categories of their own extended likelihoods with the shapes shared.
// The PDF is evaluated on the category's own rows only, so a fit over C
// categories evaluates each PDF on every event once per shape point, as a
// fit of one category over all events would.
struct CategoryFields {
    PyRef pdf;
    // What is evaluated: the PDF, or for a PDF that is itself a CategoryPdf
    // (categories of categories) the callable it evaluates, on the rows of
    // both categories.
    PyRef target;
    PyRef category;
    // The category's event indices, ascending: an intp array the object owns
    // and nobody can write to.
    PyRef rows;
    Py_ssize_t n_events = 0;
};

PyArrayObject* as_array(const PyRef& object) { return reinterpret_cast<PyArrayObject*>(object.get()); }

Py_ssize_t row_count(const CategoryFields& fields) { return PyArray_DIM(as_array(fields.rows), 0); }

PyObject* category_repr(const CategoryFields& fields) {
    return PyUnicode_FromFormat("CategoryPdf(%R, category=%R)", fields.pdf.get(), fields.category.get());
}

// The values the PDF returned for the category's rows, refused unless they
// are one float64 value per row (subclasses and any strides accepted).
bool check_values(const CategoryFields& fields, PyObject* values) {
    const Py_ssize_t n_rows = row_count(fields);
    if (is_float64_array(values, 1) && PyArray_DIM(reinterpret_cast<PyArrayObject*>(values), 0) == n_rows) {
        return true;
    }
    PyRef described;
    if (PyArray_Check(values)) {
        PyRef shape = PyRef::steal(PyObject_GetAttrString(values, "shape"));
        if (!shape) return false;
        described = PyRef::steal(PyUnicode_FromFormat("an array of dtype %S and shape %R",
                                                      PyArray_DESCR(reinterpret_cast<PyArrayObject*>(values)),
                                                      shape.get()));
    } else {
        described = PyRef::steal(PyUnicode_FromFormat("an object of type '%s'", type_name(values).c_str()));
    }
    if (!described) return false;
    PyRef text = PyRef::steal(category_repr(fields));
    if (!text) return false;
    PyErr_Format(PyExc_TypeError,
                 "the PDF of %U must return a 1-D float64 array of one value per row it is given (%zd rows of "
                 "its category), got %U",
                 text.get(), n_rows, described.get());
    return false;
}

// The PDF's values on the category's rows, scattered into zeros for the
// other events. Called with data of another number of rows (the nodes of
// pdf_integrals, say) it refuses: its rows belong to the events it was made for.
PyObject* call_category(PyObject* self, PyObject* args, PyObject* kwargs) {
    const CategoryFields& fields = fields_of<CategoryFields>(self);
    if (PyTuple_GET_SIZE(args) == 0) return PyObject_Call(fields.target.get(), args, kwargs);
    PyObject* data = PyTuple_GET_ITEM(args, 0);
    if (!PyArray_Check(data) || PyArray_NDIM(reinterpret_cast<PyArrayObject*>(data)) < 1) {
        PyErr_Format(PyExc_TypeError, "a CategoryPdf must be called with the array of the events it was made for, got %s",
                     PyArray_Check(data) ? "a 0-d array" : ("an object of type '" + type_name(data) + "'").c_str());
        return nullptr;
    }
    const npy_intp n_given = PyArray_DIM(reinterpret_cast<PyArrayObject*>(data), 0);
    if (n_given != fields.n_events) {
        PyErr_Format(PyExc_ValueError, "this CategoryPdf was made for %zd events and is called with %zd rows",
                     fields.n_events, static_cast<Py_ssize_t>(n_given));
        return nullptr;
    }
    const Py_ssize_t n_rows = row_count(fields);
    PyRef call_args;
    if (n_rows == fields.n_events) {
        call_args = PyRef::borrow(args);
    } else {
        PyRef rows_data = PyRef::steal(PyArray_TakeFrom(reinterpret_cast<PyArrayObject*>(data), fields.rows.get(), 0,
                                                        nullptr, NPY_RAISE));
        if (!rows_data) return nullptr;
        // A new tuple (a whole-tuple slice would be the caller's own): the
        // category's rows, then the other arguments as given.
        const Py_ssize_t n_args = PyTuple_GET_SIZE(args);
        call_args = PyRef::steal(PyTuple_New(n_args));
        if (!call_args) return nullptr;
        PyTuple_SET_ITEM(call_args.get(), 0, rows_data.release());
        for (Py_ssize_t i = 1; i < n_args; ++i) PyTuple_SET_ITEM(call_args.get(), i, Py_NewRef(PyTuple_GET_ITEM(args, i)));
    }
    PyRef values = PyRef::steal(PyObject_Call(fields.target.get(), call_args.get(), kwargs));
    if (!values || !check_values(fields, values.get())) return nullptr;
    npy_intp dims[1] = {static_cast<npy_intp>(fields.n_events)};
    PyRef out = PyRef::steal(PyArray_ZEROS(1, dims, NPY_FLOAT64, 0));
    if (!out) return nullptr;
    auto* in = reinterpret_cast<PyArrayObject*>(values.get());
    auto* target = static_cast<double*>(PyArray_DATA(as_array(out)));
    const auto* rows = static_cast<const npy_intp*>(PyArray_DATA(as_array(fields.rows)));
    for (Py_ssize_t k = 0; k < n_rows; ++k) {
        target[rows[k]] = *static_cast<const double*>(PyArray_GETPTR1(in, k));
    }
    return out.release();
}

// The wrapped PDF's declaration, when it has one: the fit then calls it as
// it would call the PDF itself.
PyObject* get_shape_parameters(PyObject* self, void*) {
    return PyObject_GetAttrString(fields_of<CategoryFields>(self).pdf.get(), "shape_parameters");
}

// 1.0 for the events of the category, 0.0 elsewhere: a new array each time.
PyObject* get_mask(PyObject* self, void*) {
    const CategoryFields& fields = fields_of<CategoryFields>(self);
    npy_intp dims[1] = {static_cast<npy_intp>(fields.n_events)};
    PyRef mask = PyRef::steal(PyArray_ZEROS(1, dims, NPY_FLOAT64, 0));
    if (!mask) return nullptr;
    auto* target = static_cast<double*>(PyArray_DATA(as_array(mask)));
    const auto* rows = static_cast<const npy_intp*>(PyArray_DATA(as_array(fields.rows)));
    for (Py_ssize_t k = 0; k < row_count(fields); ++k) target[rows[k]] = 1.0;
    return mask.release();
}

struct CategoryPdfTraits {
    using Fields = CategoryFields;
    static constexpr const char* kName = "tessfold.CategoryPdf";
    static constexpr const char* kDoc = TESSFOLD_CATEGORY_PDF_DOC;
    static constexpr bool kGc = true;
    static constexpr unsigned int kExtraFlags = Py_TPFLAGS_IMMUTABLETYPE;
    static inline PyGetSetDef getset[] = {
        {"shape_parameters", &get_shape_parameters, nullptr, nullptr, nullptr},
        member<CategoryPdfTraits, &CategoryFields::pdf>("pdf"),
        member<CategoryPdfTraits, &CategoryFields::category>("category"),
        {"mask", &get_mask, nullptr, nullptr, nullptr},
        member<CategoryPdfTraits, &CategoryFields::rows>("rows"),
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static PyObject* repr(const Fields& fields) { return category_repr(fields); }
    static bool readable(const Fields& fields) {
        if (fields.pdf && fields.target && fields.category && fields.rows) return true;
        PyErr_SetString(PyExc_ValueError, "this CategoryPdf has been cleared");
        return false;
    }
    template <typename Visit>
    static int for_each_object(Fields& fields, Visit visit) {
        for (PyRef* object : {&fields.pdf, &fields.target, &fields.category, &fields.rows}) {
            if (!*object) continue;
            if (const int status = visit(*object)) return status;
        }
        return 0;
    }
    static PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs) {
        if (!readable(fields_of<CategoryFields>(self))) return nullptr;
        return call_category(self, args, kwargs);
    }
};

using CategoryPdfType = ResultType<CategoryPdfTraits>;

// A read-only intp array of `rows`.
PyObject* rows_array(const std::vector<npy_intp>& rows) {
    npy_intp dims[1] = {static_cast<npy_intp>(rows.size())};
    PyRef array = PyRef::steal(PyArray_SimpleNew(1, dims, NPY_INTP));
    if (!array) return nullptr;
    std::copy(rows.begin(), rows.end(), static_cast<npy_intp*>(PyArray_DATA(as_array(array))));
    PyArray_CLEARFLAGS(as_array(array), NPY_ARRAY_WRITEABLE);
    return array.release();
}

const CategoryFields* category_fields(PyObject* object) {
    PyObject* type = CategoryPdfType::type();
    if (type == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    return CategoryPdfType::is_instance(object, type) ? &fields_of<CategoryFields>(object) : nullptr;
}

std::span<const npy_intp> row_span(const CategoryFields& fields) {
    return {static_cast<const npy_intp*>(PyArray_DATA(as_array(fields.rows))), static_cast<std::size_t>(row_count(fields))};
}

// The entries of two ascending index lists that both hold.
std::vector<npy_intp> intersection(std::span<const npy_intp> a, std::span<const npy_intp> b) {
    std::vector<npy_intp> out;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

// A CategoryPdf of `pdf` over `rows` (a read-only ascending intp array,
// shared by the PDFs of one category) of `n_events` events. A PDF that is a
// CategoryPdf itself (made for the same events) is evaluated through its own
// target on the rows of both categories.
PyObject* make_from_rows(PyObject* pdf, PyRef rows, PyObject* category, Py_ssize_t n_events) {
    CategoryFields fields;
    fields.target = PyRef::borrow(pdf);
    fields.rows = std::move(rows);
    if (const CategoryFields* inner = category_fields(pdf)) {
        if (inner->n_events != n_events) {
            PyErr_Format(PyExc_ValueError,
                         "a CategoryPdf made for %zd events cannot be split again by a category of %zd events",
                         inner->n_events, n_events);
            return nullptr;
        }
        CategoryFields outer;
        outer.rows = std::move(fields.rows);
        fields.rows = PyRef::steal(rows_array(intersection(row_span(outer), row_span(*inner))));
        if (!fields.rows) return nullptr;
        fields.target = PyRef::borrow(inner->target.get());
    }
    fields.pdf = PyRef::borrow(pdf);
    fields.category = PyRef::borrow(category);
    fields.n_events = n_events;
    return CategoryPdfType::make(std::move(fields));
}

struct CategoryArguments {
    std::vector<PyRef> pdfs;
    PyRef category;
};

using C = CategoryArguments;
constexpr ArgumentTable<C, 2> kArguments{"category_pdfs", 2, 2, {{
    parameter<C, &C::pdfs, collect_sequence>("pdfs"),
    parameter<C, &C::category, convert_object>("category"),
}}};

// The category as an array (1-D, not empty, no NaN), its distinct values in
// numpy.unique order as Python scalars (for the reprs and the attribute), and
// each event's index into them.
bool distinct_categories(PyObject* given, PyRef& values, PyRef& codes) {
    PyRef category = PyRef::steal(PyArray_FROM_O(given));
    if (!category) return false;
    auto* array = as_array(category);
    if (PyArray_NDIM(array) != 1 || PyArray_DIM(array, 0) == 0) {
        PyRef shape = PyRef::steal(PyObject_GetAttrString(category.get(), "shape"));
        if (!shape) return false;
        PyErr_Format(PyExc_ValueError, "category must be a 1-D array of one value per event, got shape %R", shape.get());
        return false;
    }
    PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
    if (!numpy) return false;
    // NaN equals nothing, itself included: it would name a category of its
    // own that no event belongs to.
    if (PyArray_ISFLOAT(array) || PyArray_ISCOMPLEX(array)) {
        PyRef nan = PyRef::steal(PyObject_CallMethod(numpy.get(), "isnan", "O", category.get()));
        if (!nan) return false;
        PyRef where = PyRef::steal(PyObject_CallMethod(numpy.get(), "flatnonzero", "O", nan.get()));
        if (!where) return false;
        if (PyArray_Check(where.get()) && PyArray_SIZE(as_array(where)) > 0) {
            PyRef first = PyRef::steal(PySequence_GetItem(where.get(), 0));
            if (!first) return false;
            PyErr_Format(PyExc_ValueError,
                         "category must hold no NaN, which equals no value and so names no category, got NaN at "
                         "event %S",
                         first.get());
            return false;
        }
    }
    PyRef kwargs = PyRef::steal(Py_BuildValue("{s:O}", "return_inverse", Py_True));
    PyRef unique = PyRef::steal(PyObject_GetAttrString(numpy.get(), "unique"));
    PyRef call_args = PyRef::steal(PyTuple_Pack(1, category.get()));
    if (!kwargs || !unique || !call_args) return false;
    PyRef pair = PyRef::steal(PyObject_Call(unique.get(), call_args.get(), kwargs.get()));
    if (!pair) return false;
    if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
        PyErr_SetString(PyExc_RuntimeError, "numpy.unique(..., return_inverse=True) returned no pair");
        return false;
    }
    values = PyRef::steal(PyObject_CallMethod(PyTuple_GET_ITEM(pair.get(), 0), "tolist", nullptr));
    if (!values) return false;
    codes = PyRef::steal(PyArray_FROMANY(PyTuple_GET_ITEM(pair.get(), 1), NPY_INTP, 1, 1, NPY_ARRAY_CARRAY));
    return static_cast<bool>(codes);
}

// The event indices of every category code, each ascending: one counting pass.
std::vector<std::vector<npy_intp>> rows_by_code(PyArrayObject* codes, std::size_t n_values) {
    const npy_intp n = PyArray_DIM(codes, 0);
    const auto* code = static_cast<const npy_intp*>(PyArray_DATA(codes));
    std::vector<std::size_t> counts(n_values, 0);
    for (npy_intp e = 0; e < n; ++e) ++counts[static_cast<std::size_t>(code[e])];
    std::vector<std::vector<npy_intp>> rows(n_values);
    for (std::size_t c = 0; c < n_values; ++c) rows[c].reserve(counts[c]);
    for (npy_intp e = 0; e < n; ++e) rows[static_cast<std::size_t>(code[e])].push_back(e);
    return rows;
}

// One CategoryPdf per category and PDF, category-major: the PDF j of the
// c-th of the sorted distinct categories is item c * len(pdfs) + j.
PyObject* run_category_pdfs(PyObject* args, PyObject* kwargs) {
    CategoryArguments arguments;
    if (!parse_arguments(kArguments, args, kwargs, arguments)) return nullptr;
    if (arguments.pdfs.empty()) {
        PyErr_SetString(PyExc_ValueError, "pdfs must hold at least one PDF");
        return nullptr;
    }
    for (std::size_t j = 0; j < arguments.pdfs.size(); ++j) {
        if (!PyCallable_Check(arguments.pdfs[j].get())) {
            PyErr_Format(PyExc_TypeError, "pdfs[%zu] must be callable, got an object of type '%s'", j,
                         Py_TYPE(arguments.pdfs[j].get())->tp_name);
            return nullptr;
        }
    }
    PyRef values;
    PyRef codes;
    if (!distinct_categories(arguments.category.get(), values, codes)) return nullptr;
    const Py_ssize_t n_values = PyObject_Length(values.get());
    if (n_values < 0) return nullptr;
    const Py_ssize_t n_events = PyArray_DIM(as_array(codes), 0);
    const std::vector<std::vector<npy_intp>> rows = rows_by_code(as_array(codes), static_cast<std::size_t>(n_values));
    PyRef out = PyRef::steal(PyList_New(0));
    if (!out) return nullptr;
    for (Py_ssize_t c = 0; c < n_values; ++c) {
        if (PyErr_CheckSignals() < 0) return nullptr;
        PyRef value = PyRef::steal(PySequence_GetItem(values.get(), c));
        PyRef category_rows = PyRef::steal(rows_array(rows[static_cast<std::size_t>(c)]));
        if (!value || !category_rows) return nullptr;
        for (PyRef& pdf : arguments.pdfs) {
            PyRef item = PyRef::steal(make_from_rows(pdf.get(), PyRef::borrow(category_rows.get()), value.get(), n_events));
            if (!item || PyList_Append(out.get(), item.get()) < 0) return nullptr;
        }
    }
    return out.release();
}

PyMethodDef methods[] = {
    {"category_pdfs", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guarded_entry<run_category_pdfs>)),
     METH_VARARGS | METH_KEYWORDS, "category_pdfs" TESSFOLD_CATEGORY_PDFS_SIGNATURE "\n--\n\n" TESSFOLD_CATEGORY_PDFS_DOC},
};

}  // namespace

PyObject* make_category_pdf(PyObject* pdf, PyObject* mask, PyObject* category) {
    auto* array = reinterpret_cast<PyArrayObject*>(mask);
    const npy_intp n = PyArray_DIM(array, 0);
    std::vector<npy_intp> rows;
    for (npy_intp e = 0; e < n; ++e) {
        if (*static_cast<const double*>(PyArray_GETPTR1(array, e)) != 0.0) rows.push_back(e);
    }
    PyRef rows_object = PyRef::steal(rows_array(rows));
    if (!rows_object) return nullptr;
    return make_from_rows(pdf, std::move(rows_object), category, static_cast<Py_ssize_t>(n));
}

PyObject* category_rows(PyObject* object) {
    const CategoryFields* fields = category_fields(object);
    return fields == nullptr ? nullptr : fields->rows.get();
}

PyObject* category_target(PyObject* object) {
    const CategoryFields* fields = category_fields(object);
    return fields == nullptr ? nullptr : fields->target.get();
}

PyObject* restrict_category_pdf(PyObject* pdf, std::span<const npy_intp> subset) {
    const CategoryFields* fields = category_fields(pdf);
    if (fields == nullptr) return Py_NewRef(pdf);
    // Position k of the subset is a row of the category when subset[k] is:
    // both ascending, one merge.
    const std::span<const npy_intp> rows = row_span(*fields);
    std::vector<npy_intp> kept;
    std::size_t r = 0;
    for (std::size_t k = 0; k < subset.size(); ++k) {
        while (r < rows.size() && rows[r] < subset[k]) ++r;
        if (r < rows.size() && rows[r] == subset[k]) kept.push_back(static_cast<npy_intp>(k));
    }
    CategoryFields restricted;
    restricted.pdf = PyRef::borrow(fields->pdf.get());
    restricted.target = PyRef::borrow(fields->target.get());
    restricted.category = PyRef::borrow(fields->category.get());
    restricted.rows = PyRef::steal(rows_array(kept));
    if (!restricted.rows) return nullptr;
    restricted.n_events = static_cast<Py_ssize_t>(subset.size());
    return CategoryPdfType::make(std::move(restricted));
}

int add_category_functions(PyObject* module) {
    if (add_functions(module, methods) < 0) return -1;
    const Borrowed type(CategoryPdfType::type());
    if (!type) return -1;
    return PyObject_SetAttrString(module, "CategoryPdf", type.get());
}

}  // namespace tessfold::py
