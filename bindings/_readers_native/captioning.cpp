// Captioning with a vision-language model that exists only as a Python library stack
// (transformers on PyTorch). Loaded once per process on first use, pinned to one commit of the
// model repository, because loading runs the repository's own code.
#include <nanobind/nanobind.h>
#include "py_string.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "_readers_native/picture_services.hpp"
#include "_readers_native/python_bridge.hpp"
#include "common/hex.hpp"
#include "common/text.hpp"

namespace nb = nanobind;

namespace vexo::readers::binding {

namespace {

// The repository both from_pretrained calls load from. The revision they use is read from the
// module's _FLORENCE_REVISION, which bind_captioning seeds from kModelRevision, so a value set
// from Python still goes through pinned_revision's check.
constexpr const char* kModelId = "microsoft/Florence-2-base";
// A full commit of the model repository: the loads run the code found at exactly this commit.
constexpr const char* kModelRevision = "5ca5edf5bd017b9919c05d08aebef5e4c7ac3bac";
// The prompts run on every picture, in this order. describe keeps only their non-empty answers and
// joins them with newlines, so the detailed caption comes before the text the model reads.
constexpr const char* kTasks[] = {"<MORE_DETAILED_CAPTION>", "<OCR>"};

// Accepts exactly 40 lowercase hex characters. For example, a 39-character prefix fails the size
// test, and uppercase digits or a branch name fail the digit test.
bool is_commit(const std::string& revision) {
    if (revision.size() != 40) return false;
    return std::all_of(revision.begin(), revision.end(), vexo::text::is_lower_hex_digit);
}

// A branch or tag name would let the repository's code change under us; only a commit runs.
std::string pinned_revision(nb::handle m) {
    // Read from the module at every load rather than from kModelRevision, so a value assigned from
    // Python is the one checked; a non-string attribute fails in nb::cast.
    const std::string revision = nb::cast<std::string>(m.attr("_FLORENCE_REVISION"));
    if (!is_commit(revision)) throw nb::value_error("_FLORENCE_REVISION must be a full 40-digit commit id");
    return revision;
}

// Adds the method to the library's PreTrainedModel class only when the class has none, so an
// existing implementation is never replaced.
void install_weight_tying(nb::handle m, nb::handle pretrained_model) {
    if (nb::hasattr(pretrained_model, "_tie_or_clone_weights")) return;
    // partialmethod makes the module-level function behave as a method, so a model instance
    // arrives as the first argument, the one tie_or_clone_weights ignores.
    nb::object as_method = nb::module_::import_("functools").attr("partialmethod")(m.attr("_tie_or_clone_weights"));
    nb::setattr(pretrained_model, "_tie_or_clone_weights", as_method);
}

void load_model(nb::handle m) {
    nb::object transformers = nb::module_::import_("transformers");
    nb::object torch = nb::module_::import_("torch");
    // Installed before either from_pretrained call, so the class already has the method when the
    // model is built.
    install_weight_tying(m, transformers.attr("PreTrainedModel"));
    // Half precision is used only on CUDA; the CPU gets float32. describe later reads this choice
    // back from the model's parameters.
    const bool cuda = nb::cast<bool>(torch.attr("cuda").attr("is_available")());
    const char* device = cuda ? "cuda" : "cpu";
    nb::object dtype = torch.attr(cuda ? "float16" : "float32");
    const std::string revision = pinned_revision(m);
    // The processor is stored first. If the model load then throws, _florence_model stays None and
    // load_florence records the error instead.
    m.attr("_florence_processor") = transformers.attr("AutoProcessor").attr("from_pretrained")(
        kModelId, nb::arg("revision") = revision, nb::arg("trust_remote_code") = true);
    nb::object model = transformers.attr("AutoModelForCausalLM").attr("from_pretrained")(
        kModelId, nb::arg("revision") = revision, nb::arg("torch_dtype") = dtype, nb::arg("trust_remote_code") = true,
        nb::arg("attn_implementation") = "eager");
    // The stored object is the model after it has been moved to the device and switched to
    // evaluation mode.
    m.attr("_florence_model") = model.attr("to")(device).attr("eval")();
}

// A failed load is remembered in _florence_load_error so that it is not repeated for every
// picture; setting it back to None (or unloading) allows a new attempt.
bool load_florence() {
    nb::object m = readers_module();
    // A loaded model is returned before the flag is checked, so it stays in use even if
    // HAS_FLORENCE later reads false.
    if (!m.attr("_florence_model").is_none()) return true;
    if (!flag(m, "HAS_FLORENCE")) return false;
    if (!m.attr("_florence_load_error").is_none()) return false;
    try {
        load_model(m);
        return true;
    } catch (nb::python_error& error) {
        // Only subclasses of Python's Exception are recorded; others, such as KeyboardInterrupt,
        // propagate unchanged.
        if (!error.matches(PyExc_Exception)) throw;
        m.attr("_florence_load_error") = nb::str(error.what());
        return false;
    } catch (const std::exception& error) {
        // C++ exceptions land here, including the value_error that pinned_revision raises for a
        // revision that is not a commit.
        m.attr("_florence_load_error") = nb::str(error.what());
        return false;
    }
}

nb::object rgb_picture(nb::handle img) {
    const PictureArg arg(img);
    // PictureArg decides whether the argument is already an image; anything else, such as a path,
    // is opened with PIL.
    nb::object image = arg.is_image() ? arg.pillow() : nb::module_::import_("PIL.Image").attr("open")(img);
    // Converts modes such as RGBA or L to RGB, and leaves pictures that are already RGB as they
    // are.
    if (nb::cast<std::string>(image.attr("mode")) != "RGB") image = image.attr("convert")("RGB");
    return image;
}

// The model's inputs on its device; floating-point tensors also in its working precision.
nb::dict model_inputs(nb::handle inputs, nb::handle device, nb::handle dtype) {
    nb::dict moved;
    for (nb::handle item : inputs.attr("items")()) {
        nb::object key = item[0], tensor = item[1];
        // Integer tensors such as token ids only change device. Floating tensors such as pixel
        // values also take the model's dtype, so a float16 model gets float16 pixels.
        const bool floating = nb::cast<bool>(tensor.attr("is_floating_point")());
        moved[key] = floating ? tensor.attr("to")(device, dtype) : tensor.attr("to")(device);
    }
    return moved;
}

std::string answer_text(nb::handle parsed, const char* task) {
    // A missing task key gives an empty string, which describe then drops.
    nb::object value = PySequence_Contains(parsed.ptr(), nb::str(task).ptr()) == 1 ? nb::object(parsed[task])
                                                                                     : nb::object(nb::str(""));
    // A dict answer is turned into its str() text instead of being rejected.
    if (nb::isinstance<nb::dict>(value)) value = nb::str(value);
    if (!nb::isinstance<nb::str>(value)) throw nb::type_error("unexpected answer of the captioning model");
    return nb::cast<std::string>(value);
}

std::string describe(nb::handle m, nb::handle img) {
    nb::object image = rgb_picture(img);
    nb::object model = m.attr("_florence_model"), processor = m.attr("_florence_processor");
    nb::object torch = nb::module_::import_("torch");
    nb::object device = model.attr("device");
    // The working precision comes from the first parameter, which matches the dtype load_model
    // chose.
    nb::object dtype = nb::module_::import_("builtins").attr("next")(nb::iter(model.attr("parameters")())).attr("dtype");
    std::vector<std::string> answers;
    for (const char* task : kTasks) {
        nb::object inputs = processor(nb::arg("text") = task, nb::arg("images") = image, nb::arg("return_tensors") = "pt");
        nb::dict kwargs = model_inputs(inputs, device, dtype);
        kwargs["max_new_tokens"] = 512;
        kwargs["num_beams"] = 3;
        // no_grad is entered by hand and exited on both the success path and the failure path, so
        // gradient tracking is restored even when generate throws.
        nb::object no_grad = torch.attr("no_grad")();
        no_grad.attr("__enter__")();
        nb::object generated;
        try {
            generated = model.attr("generate")(**kwargs);
        } catch (...) {
            no_grad.attr("__exit__")(nb::none(), nb::none(), nb::none());
            throw;
        }
        no_grad.attr("__exit__")(nb::none(), nb::none(), nb::none());
        // Special tokens are kept in the decoded text for post_process_generation to parse. Index
        // 0 takes the one sequence generated for the single picture.
        nb::object decoded = processor.attr("batch_decode")(generated, nb::arg("skip_special_tokens") = false)[0];
        nb::object parsed = processor.attr("post_process_generation")(
            decoded, nb::arg("task") = task,
            nb::arg("image_size") = nb::make_tuple(image.attr("width"), image.attr("height")));
        const std::string answer = answer_text(parsed, task);
        const std::string_view trimmed = text::strip(answer);
        // Blank answers are dropped, so the joined text never holds empty lines.
        if (!trimmed.empty()) answers.emplace_back(trimmed);
    }
    std::string joined;
    // For example, the answers {"a cat", "CAT"} give "a cat\nCAT"; no answers give "".
    for (std::size_t i = 0; i < answers.size(); ++i) joined += (i ? "\n" : "") + answers[i];
    return joined;
}

std::string caption_image(nb::handle img) {
    nb::object m = readers_module();
    // Goes through the module's _load_florence, so a replacement assigned from Python is used. A
    // false result gives "".
    if (!nb::cast<bool>(m.attr("_load_florence")())) return {};
    try {
        return describe(m, img);
    } catch (nb::python_error& error) {
        // Any Exception raised while describing gives ""; other Python exceptions propagate.
        if (!error.matches(PyExc_Exception)) throw;
        return {};
    } catch (const std::exception&) {
        return {};
    }
}

void unload_florence() {
    nb::object m = readers_module();
    // The error is cleared even when no model is loaded, so the next _load_florence tries again.
    m.attr("_florence_load_error") = nb::none();
    if (m.attr("_florence_model").is_none()) return;
    nb::object torch = nb::module_::import_("torch");
    m.attr("_florence_model") = nb::none();
    m.attr("_florence_processor") = nb::none();
    // Runs only after both references are dropped.
    if (nb::cast<bool>(torch.attr("cuda").attr("is_available")())) torch.attr("cuda").attr("empty_cache")();
}

// The first argument is the model and is unused. The output layer takes the input embedding's
// weight object itself, not a copy of its values.
void tie_or_clone_weights(nb::handle, nb::handle output_emb, nb::handle input_emb) {
    nb::setattr(output_emb, "weight", input_emb.attr("weight"));
    nb::object bias = nb::getattr(output_emb, "bias", nb::none());
    if (!bias.is_none()) {
        nb::object pad = nb::module_::import_("torch").attr("nn").attr("functional").attr("pad");
        const long long rows = nb::cast<long long>(output_emb.attr("weight").attr("shape")[0]);
        const long long entries = nb::cast<long long>(bias.attr("shape")[0]);
        // The bias is padded at its end with zeros until it matches the weight's rows. For
        // example, 10 rows and an 8-entry bias give padding (0, 2), which appends two zeros.
        nb::setattr(bias, "data", pad(bias.attr("data"), nb::make_tuple(0, rows - entries), "constant", 0));
    }
    // out_features is kept in step with the embedding count, but only when both layers have these
    // attributes.
    if (nb::hasattr(output_emb, "out_features") && nb::hasattr(input_emb, "num_embeddings"))
        nb::setattr(output_emb, "out_features", input_emb.attr("num_embeddings"));
}

}  // namespace

void bind_captioning(nb::module_& m) {
    // These attributes must exist before any bound function runs, because every function reads
    // them.
    m.attr("_florence_model") = nb::none();
    m.attr("_florence_processor") = nb::none();
    m.attr("_florence_load_error") = nb::none();
    m.attr("_FLORENCE_REVISION") = kModelRevision;
    m.def("_load_florence", &load_florence, "Loads the captioning model once; False when it is unavailable.");
    m.def("_caption_image", &caption_image, nb::arg("img"),
          "A detailed description of a picture followed by the text the model reads in it; '' when unavailable.");
    m.def("_unload_florence", &unload_florence, "Drops the captioning model and releases cached GPU memory.");
    // .none() allows the first argument to be None, so the function can be called directly as well
    // as through the installed method.
    m.def("_tie_or_clone_weights", &tie_or_clone_weights, nb::arg("self").none(), nb::arg("output_emb"), nb::arg("input_emb"),
          "Shares the input embedding's weight with the output layer, fitting its bias to the new size.");
}

}  // namespace vexo::readers::binding
