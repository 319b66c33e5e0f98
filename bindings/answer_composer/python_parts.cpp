/*
 * Adapts Python objects to the core's Model, Callbacks and SectionPool interfaces so that the core
 * can call them from threads that do not hold the GIL. Each adapter keeps its Python objects in a
 * SharedRef, whose holder takes the GIL when the last copy is dropped. PythonModel reads the
 * composer's `llm` at every call and, unless that backend's `thread_safe` is truthy, serialises
 * calls through a recursive lock per backend. PythonPool hands each section's work to a Python
 * executor as a callable and collects the results in the order they finish, through
 * concurrent.futures.as_completed.
 */
#include "answer_composer/python_parts.hpp"

#include "py_string.hpp"

#include <mutex>
#include <unordered_map>

#include "py_console.hpp"

namespace vexo::composer_binding {

// Copying a SharedRef copies only the shared_ptr, so copies made on any thread never touch a
// Python reference count.
SharedRef::SharedRef(nb::handle obj) : holder_(std::make_shared<Holder>()) { holder_->obj = nb::borrow(obj); }

SharedRef::Holder::~Holder() {
    // The last copy may be dropped on a thread without the GIL, so the reference is released only
    // while the GIL is held.
    nb::gil_scoped_acquire gil;
    obj.reset();
}

namespace {

std::string text_of(nb::handle value, const char* what) {
    // Anything but a str is refused with a TypeError naming its type, for example "a streamed
    // piece must be str, not bytes".
    if (!PyUnicode_Check(value.ptr()))
        throw nb::type_error((std::string(what) + " must be str, not " + Py_TYPE(value.ptr())->tp_name).c_str());
    return nb::cast<std::string>(value);
}

// One lock per backend object for the backends that may not be called from two threads at
// once. Keyed by address: a lock outlives its backend harmlessly, since it is only held while
// a call keeps the backend alive. Re-entrant, so a callback that asks the same backend again
// from inside a stream does not deadlock its own thread.
std::shared_ptr<std::recursive_mutex> call_lock_for(nb::handle backend) {
    static std::mutex registry_guard;
    // Entries are never erased, so a backend's address keeps the same lock for the life of the
    // process.
    static std::unordered_map<PyObject*, std::shared_ptr<std::recursive_mutex>> registry;
    std::lock_guard<std::mutex> guard(registry_guard);
    auto& lock = registry[backend.ptr()];
    if (!lock) lock = std::make_shared<std::recursive_mutex>();
    return lock;
}

// Holds a backend for one call: waits for its lock with the GIL released.
class BackendCall {
public:
    explicit BackendCall(nb::handle backend) {
        // A backend without the attribute counts as not thread-safe and is locked.
        nb::object declared = nb::getattr(backend, "thread_safe", nb::bool_(false));
        // Here lock_ stays null, so the destructor unlocks nothing.
        if (bridge::truthy(declared)) return;
        lock_ = call_lock_for(backend);
        // The wait happens without the GIL: the thread holding the lock may need the GIL to finish
        // its call, and waiting with it held would deadlock both threads.
        nb::gil_scoped_release unlocked;
        lock_->lock();
    }
    ~BackendCall() {
        if (lock_) lock_->unlock();
    }
    BackendCall(const BackendCall&) = delete;
    BackendCall& operator=(const BackendCall&) = delete;

private:
    std::shared_ptr<std::recursive_mutex> lock_;
};

void close_iterator(nb::handle iterator) {
    // Closing a generator that stopped early runs its cleanup now, while the backend lock is still
    // held.
    if (nb::hasattr(iterator, "close")) iterator.attr("close")();
}

class PythonModel final : public compose::Model {
public:
    explicit PythonModel(nb::handle composer) : composer_(composer) {}

    bool configured() override {
        nb::gil_scoped_acquire gil;
        return !backend().is_none();
    }

    std::string generate(const std::string& prompt, const std::string& system) override {
        nb::gil_scoped_acquire gil;
        nb::object llm = backend();
        BackendCall call(llm);
        nb::object response = llm.attr("generate")(prompt, nb::arg("system") = system);
        return text_of(response.attr("text"), "the backend response's text");
    }

    void stream(const std::string& prompt, const std::string& system,
                const std::function<bool(const std::string&)>& on_piece) override {
        nb::gil_scoped_acquire gil;
        nb::object llm = backend();
        BackendCall call(llm);
        // Any iterable returned by `stream` is accepted; a null iterator means Python raised, and
        // that error is rethrown.
        nb::object pieces = nb::steal(PyObject_GetIter(llm.attr("stream")(prompt, nb::arg("system") = system).ptr()));
        if (!pieces.is_valid()) throw nb::python_error();
        while (true) {
            // A null from PyIter_Next with no error set means the stream is exhausted; with an
            // error set, the backend failed mid-stream.
            nb::object piece = nb::steal(PyIter_Next(pieces.ptr()));
            if (!piece.is_valid()) {
                if (PyErr_Occurred()) throw nb::python_error();
                return;
            }
            // The GIL and the backend lock stay held while on_piece runs, so a callback that asks
            // the same backend again reenters the recursive lock.
            if (!on_piece(text_of(piece, "a streamed piece"))) {
                close_iterator(pieces);
                return;
            }
        }
    }

private:
    // The attribute is read on every call, so a backend assigned to the composer later is used
    // from the next call on.
    nb::object backend() { return composer_.get().attr("llm"); }

    SharedRef composer_;
};

// None and any falsy value, such as an empty string, count as no callback at all.
bool given(nb::handle callback) { return !callback.is_none() && bridge::truthy(callback); }

class PythonPool final : public compose::SectionPool {
public:
    explicit PythonPool(nb::handle executor) : executor_(executor) {}

    ~PythonPool() override {
        nb::gil_scoped_acquire gil;
        // The nb::object members drop Python references, so the GIL must be held first.
        futures_.reset();
        completed_.reset();
    }

    void submit(std::function<compose::SectionText()> work) override {
        nb::gil_scoped_acquire gil;
        // The executor's thread calls this with the GIL held; it is released around `work` so that
        // sections run in parallel, then taken back to build the (index, title, text) tuple.
        auto run = [work]() {
            compose::SectionText done;
            {
                nb::gil_scoped_release unlocked;
                done = work();
            }
            return nb::make_tuple(done.index, done.title, done.text);
        };
        nb::object future = executor_.get().attr("submit")(nb::cpp_function(std::move(run), nb::name("_gen_section")));
        // The list is created on the first submit.
        if (!futures_.is_valid()) futures_ = nb::list();
        nb::cast<nb::list>(futures_).append(future);
    }

    compose::SectionText next_finished() override {
        nb::gil_scoped_acquire gil;
        if (!completed_.is_valid()) {
            nb::object as_completed = nb::module_::import_("concurrent.futures").attr("as_completed");
            // The iterator is built once, over the futures submitted so far, so every submit must
            // come before the first call.
            completed_ = nb::iter(as_completed(futures_));
        }
        nb::object future = nb::steal(PyIter_Next(completed_.ptr()));
        if (!future.is_valid()) {
            if (PyErr_Occurred()) throw nb::python_error();
            // Asking past the last section is a logic error rather than a Python one.
            throw std::logic_error("no section left to collect");
        }
        // result() rethrows any exception the section's work raised.
        nb::tuple result = nb::cast<nb::tuple>(future.attr("result")());
        return {nb::cast<long>(result[0]), nb::cast<std::string>(result[1]), nb::cast<std::string>(result[2])};
    }

private:
    SharedRef executor_;
    nb::object futures_;
    nb::object completed_;
};

}  // namespace

std::shared_ptr<compose::Model> python_model(nb::handle composer) { return std::make_shared<PythonModel>(composer); }

compose::Callbacks python_callbacks(nb::handle on_batch, nb::handle cancelled, nb::handle on_phase2,
                                    nb::handle on_section, nb::handle on_token) {
    compose::Callbacks callbacks;
    if (given(on_batch))
        callbacks.on_batch = [f = SharedRef(on_batch)](long batch, long total, const std::string& summary) {
            nb::gil_scoped_acquire gil;
            f.get()(batch, total, summary);
        };
    if (given(cancelled))
        callbacks.cancelled = [f = SharedRef(cancelled)]() {
            nb::gil_scoped_acquire gil;
            return bridge::truthy(f.get()());
        };
    if (given(on_phase2))
        callbacks.on_phase2 = [f = SharedRef(on_phase2)](long titles) {
            nb::gil_scoped_acquire gil;
            f.get()(titles);
        };
    // on_section and on_token share one signature, so a single factory wraps either of them.
    auto section_callback = [](nb::handle callable) {
        return [f = SharedRef(callable)](long number, long total, const std::string& title, const std::string& text) {
            nb::gil_scoped_acquire gil;
            f.get()(number, total, title, text);
        };
    };
    if (given(on_section)) callbacks.on_section = section_callback(on_section);
    if (given(on_token)) callbacks.on_token = section_callback(on_token);
    return callbacks;
}

std::unique_ptr<compose::SectionPool> python_pool(nb::handle executor) { return std::make_unique<PythonPool>(executor); }

}  // namespace vexo::composer_binding
