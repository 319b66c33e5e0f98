"""Captioning through stand-in transformers and torch modules (the real ones are not installed here)."""

import sys
import types

import pytest
from PIL import Image

from vexo_retrieval import readers


class Tensor:
    def __init__(self, floating):
        self.floating, self.moves = floating, []

    def is_floating_point(self):
        return self.floating

    def to(self, *args):
        self.moves.append(args)
        return self


class NoGrad:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


class Model:
    device = "cpu"

    def __init__(self, answers):
        self.answers, self.seen = answers, []

    def to(self, device):
        return self

    def eval(self):
        return self

    def parameters(self):
        return iter([types.SimpleNamespace(dtype="float32")])

    def generate(self, **kwargs):
        self.seen.append(kwargs)
        return [(len(self.seen) - 1) % 2 + 1]


class Processor:
    def __init__(self, model):
        self.model, self.images = model, []

    def __call__(self, text, images, return_tensors):
        self.images.append(images)
        return {"input_ids": Tensor(False), "pixel_values": Tensor(True)}

    def batch_decode(self, generated, skip_special_tokens):
        return [generated[0]]

    def post_process_generation(self, decoded, task, image_size):
        answer = self.model.answers[decoded - 1]
        if isinstance(answer, Exception):
            raise answer
        return {} if answer is None else {task: answer}


@pytest.fixture
def stack(monkeypatch):
    """Fake transformers and torch; returns the record of loads."""
    loads = []
    state = types.SimpleNamespace(answers=["  A chart of sales.  ", "Q1 2024"], fail_load=False, loads=loads)
    transformers = types.ModuleType("transformers")

    class PreTrainedModel:
        pass

    def model_load(model_id, **options):
        loads.append((model_id, options))
        if state.fail_load:
            raise OSError("no access to the model hub")
        state.model = Model(state.answers)
        return state.model

    transformers.PreTrainedModel = PreTrainedModel
    transformers.AutoModelForCausalLM = types.SimpleNamespace(from_pretrained=model_load)
    transformers.AutoProcessor = types.SimpleNamespace(
        from_pretrained=lambda model_id, **options: Processor(types.SimpleNamespace(answers=state.answers)))
    torch = types.ModuleType("torch")
    torch.float16, torch.float32 = "float16", "float32"
    torch.no_grad = NoGrad
    torch.cuda = types.SimpleNamespace(is_available=lambda: False, empty_cache=lambda: None)
    monkeypatch.setitem(sys.modules, "transformers", transformers)
    monkeypatch.setitem(sys.modules, "torch", torch)
    monkeypatch.setattr(readers, "HAS_FLORENCE", True)
    for slot in ("_florence_model", "_florence_processor", "_florence_load_error"):
        monkeypatch.setattr(readers, slot, None)
    state.transformers = transformers
    return state


@pytest.mark.parametrize(
    "answers, expected",
    [
        (["  A chart of sales.  ", "Q1 2024"], "A chart of sales.\nQ1 2024"),
        (["caption", "   "], "caption"),
        ([None, {"k": 1}], "{'k': 1}"),
        (["caption", ValueError("decoding failed")], ""),
        ([" ", ""], ""),
    ],
)
def test_caption_joins_the_non_blank_answers(stack, answers, expected):
    stack.answers[:] = answers
    image = Image.new("P", (120, 120))
    assert readers._caption_image(image) == expected
    assert image.mode == "P"


def test_model_is_pinned_loaded_once_and_unloaded(stack, tmp_path):
    path = tmp_path / "p.png"
    Image.new("RGBA", (120, 120)).save(path)
    assert readers._caption_image(str(path)) == "A chart of sales.\nQ1 2024"
    assert readers._caption_image(str(path))
    assert len(stack.loads) == 1
    model_id, options = stack.loads[0]
    assert model_id == "microsoft/Florence-2-base"
    assert options["revision"] == readers._FLORENCE_REVISION and len(readers._FLORENCE_REVISION) == 40
    assert options["trust_remote_code"] is True and options["attn_implementation"] == "eager"
    assert options["torch_dtype"] == "float32"
    kwargs = stack.model.seen[0]
    assert kwargs["max_new_tokens"] == 512 and kwargs["num_beams"] == 3
    assert kwargs["pixel_values"].moves == [("cpu", "float32")] and kwargs["input_ids"].moves == [("cpu",)]
    assert callable(stack.transformers.PreTrainedModel._tie_or_clone_weights)

    readers._unload_florence()
    assert readers._florence_model is None and readers._florence_processor is None
    readers._caption_image(str(path))
    assert len(stack.loads) == 2


def test_failed_load_is_not_repeated_for_every_picture(stack):
    stack.fail_load = True
    for _ in range(3):
        assert readers._caption_image(Image.new("RGB", (120, 120))) == ""
    assert len(stack.loads) == 1
    assert readers._florence_processor is not None and readers._florence_model is None


@pytest.mark.parametrize("revision", ["main", "refs/pr/6", "5ca5edf"])
def test_only_a_full_commit_revision_is_loaded(stack, monkeypatch, revision):
    monkeypatch.setattr(readers, "_FLORENCE_REVISION", revision)
    assert readers._load_florence() is False
    assert stack.loads == []


def test_without_the_model_library_nothing_is_imported(monkeypatch):
    monkeypatch.setattr(readers, "HAS_FLORENCE", False)
    monkeypatch.setattr(readers, "_florence_model", None)
    monkeypatch.delitem(sys.modules, "torch", raising=False)
    assert readers._caption_image(Image.new("RGB", (120, 120))) == ""
    assert "torch" not in sys.modules


def test_weight_tying_shares_the_weight_and_fits_the_bias(monkeypatch):
    torch = types.ModuleType("torch")
    pads = []
    torch.nn = types.SimpleNamespace(functional=types.SimpleNamespace(
        pad=lambda data, amounts, mode, value: pads.append((amounts, mode, value)) or data + [0] * amounts[1]))
    monkeypatch.setitem(sys.modules, "torch", torch)
    weight = types.SimpleNamespace(shape=(12, 4))
    bias = types.SimpleNamespace(shape=(10,), data=[1] * 10)
    output = types.SimpleNamespace(weight=None, bias=bias, out_features=10)
    readers._tie_or_clone_weights(None, output, types.SimpleNamespace(weight=weight, num_embeddings=12))
    assert output.weight is weight and output.out_features == 12
    assert bias.data == [1] * 10 + [0, 0] and pads == [((0, 2), "constant", 0)]
