#!/usr/bin/python3
"""Writes a tiny diarisation model folder ("model.onnx" + "embedding.onnx")
that the recognition library loads as a pyannote segmentation model and a
speaker-embedding extractor.

model.onnx hears speech everywhere: for every 10 s window it answers the
powerset class "speaker 0 alone" in each of its 589 frames, so a recording
that fits one window gives one turn of speaker 0.

embedding.onnx takes the 80-dim feature frames, skips the first 20 (0.2 s,
as a network with that receptive field would), averages the rest and
projects them to DIM numbers. Fewer than 21 frames leave nothing to average
and give NaN, which the program must treat as "no embedding".

Usage: make_tiny_speaker_models.py OUT_DIR
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SAMPLE_RATE = 16000
WINDOW = 160000
FRAMES = 589
CLASSES = 7  # powerset of 3 speakers, at most 2 at once
FEATURE_DIM = 80
SKIP_FRAMES = 20
DIM = 16


def add_meta(model, meta):
    for key, value in meta.items():
        entry = model.metadata_props.add()
        entry.key = key
        entry.value = str(value)


def segmentation_model():
    scores = np.zeros((1, FRAMES, CLASSES), dtype=np.float32)
    scores[:, :, 1] = 10.0
    inits = [
        numpy_helper.from_array(scores, "scores"),
        numpy_helper.from_array(np.array([0.0], dtype=np.float32), "fzero"),
        numpy_helper.from_array(np.array([0], dtype=np.int64), "zero"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "one"),
    ]
    nodes = [
        helper.make_node("Shape", ["x"], ["x_shape"]),
        helper.make_node("Gather", ["x_shape", "zero"], ["n_1d"], axis=0),
        helper.make_node("Concat", ["n_1d", "one", "one"], ["expand_to"], axis=0),
        helper.make_node("Expand", ["scores", "expand_to"], ["plain"]),
        # The samples take part with weight zero, so the input is used.
        helper.make_node("ReduceSum", ["x"], ["total"], keepdims=0),
        helper.make_node("Mul", ["total", "fzero"], ["nothing"]),
        helper.make_node("Add", ["plain", "nothing"], ["y"]),
    ]
    graph = helper.make_graph(
        nodes,
        "tiny_segmentation",
        inputs=[helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 1, "T"])],
        outputs=[helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", FRAMES, CLASSES])],
        initializer=inits,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    add_meta(model, {
        "model_type": "pyannote-segmentation-3.0",
        "sample_rate": SAMPLE_RATE,
        "window_size": WINDOW,
        "receptive_field_size": 991,
        "receptive_field_shift": 270,
        "num_speakers": 3,
        "powerset_max_classes": 2,
        "num_classes": CLASSES,
    })
    onnx.checker.check_model(model)
    return model


def embedding_model():
    rng = np.random.default_rng(15)
    weights = rng.standard_normal((FEATURE_DIM, DIM)).astype(np.float32)
    inits = [
        numpy_helper.from_array(weights, "w"),
        numpy_helper.from_array(np.array([SKIP_FRAMES], dtype=np.int64), "skip"),
        numpy_helper.from_array(np.array([2**62], dtype=np.int64), "to_end"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "axis1"),
    ]
    nodes = [
        helper.make_node("Slice", ["x", "skip", "to_end", "axis1"], ["body"]),
        helper.make_node("ReduceSum", ["body", "axis1"], ["sum"], keepdims=0),
        helper.make_node("Shape", ["body"], ["body_shape"]),
        helper.make_node("Gather", ["body_shape", "axis1"], ["count_i"], axis=0),
        helper.make_node("Cast", ["count_i"], ["count"], to=TensorProto.FLOAT),
        # 0 / 0 when nothing is left: NaN.
        helper.make_node("Div", ["sum", "count"], ["mean"]),
        helper.make_node("MatMul", ["mean", "w"], ["embedding"]),
    ]
    graph = helper.make_graph(
        nodes,
        "tiny_speaker_embedding",
        inputs=[helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", "T", FEATURE_DIM])],
        outputs=[helper.make_tensor_value_info("embedding", TensorProto.FLOAT, ["N", DIM])],
        initializer=inits,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    add_meta(model, {
        "framework": "wespeaker",
        "output_dim": DIM,
        "sample_rate": SAMPLE_RATE,
        "normalize_samples": 1,
        "language": "English",
        "comment": "tiny test extractor",
    })
    onnx.checker.check_model(model)
    return model


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_tiny_speaker_models.py OUT_DIR")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    onnx.save(segmentation_model(), os.path.join(out, "model.onnx"))
    onnx.save(embedding_model(), os.path.join(out, "embedding.onnx"))


if __name__ == "__main__":
    main()
