#!/usr/bin/python3
"""Writes a tiny single-graph recogniser ("model.int8.onnx" + "tokens.txt")
that the recognition library loads as a SenseVoice-family model.

It listens to nothing: whatever audio it gets, it answers the markers
<|en|> <|NEUTRAL|> <|Speech|> <|withitn|> and then the words "hello" (at
0.00 s) and "world" (at 0.30 s), so tests can check the whole path from
samples to our result reader with a known answer.

Usage: make_tiny_sense_voice.py OUT_DIR
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

FEATURE_DIM = 80
LFR_WINDOW = 7
LFR_SHIFT = 6
# Longest input we answer in full: 4000 output frames of 60 ms = 240 s.
MAX_FRAMES = 4000

TOKENS = [
    "<unk>",        # 0, also the blank
    "<|en|>",       # 1
    "<|NEUTRAL|>",  # 2
    "<|Speech|>",   # 3
    "<|withitn|>",  # 4
    "\u2581hello",  # 5
    "\u2581world",  # 6
    "<|woitn|>",    # 7
]
VOCAB = len(TOKENS)
# The loader skips the first four decoded tokens (language, emotion, event,
# normalisation), so these frames come first, then one frame per input frame.
PREFIX = [1, 2, 3, 4]
WORDS_AT = {0: 5, 5: 6}  # input frame -> token; 5 frames of 60 ms = 0.30 s


def one_hot_rows(ids):
    rows = np.zeros((len(ids), VOCAB), dtype=np.float32)
    for i, token in enumerate(ids):
        rows[i, token] = 10.0
    return rows


def build_model():
    frame_ids = [WORDS_AT.get(i, 0) for i in range(MAX_FRAMES)]
    prefix = numpy_helper.from_array(one_hot_rows(PREFIX), "prefix")
    frames = numpy_helper.from_array(one_hot_rows(frame_ids), "frames")
    consts = [
        numpy_helper.from_array(np.array([0], dtype=np.int64), "zero"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "one"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "one_b"),
        numpy_helper.from_array(np.array([0], dtype=np.int64), "axis0"),
        numpy_helper.from_array(np.array([0.0], dtype=np.float32), "fzero"),
    ]

    nodes = [
        # T = number of input frames; N = batch size.
        helper.make_node("Shape", ["x"], ["x_shape"]),
        helper.make_node("Gather", ["x_shape", "one"], ["t_1d"], axis=0),
        helper.make_node("Gather", ["x_shape", "zero"], ["n_1d"], axis=0),
        helper.make_node("Slice", ["frames", "zero", "t_1d", "axis0"], ["body"]),
        helper.make_node("Concat", ["prefix", "body"], ["rows"], axis=0),
        helper.make_node("Unsqueeze", ["rows", "axis0"], ["rows3"]),
        helper.make_node("Concat", ["n_1d", "one", "one_b"], ["expand_to"], axis=0),
        helper.make_node("Expand", ["rows3", "expand_to"], ["plain"]),
        # The other inputs take part with weight zero, so every input is used.
        helper.make_node("Add", ["x_length", "language"], ["ids_a"]),
        helper.make_node("Add", ["ids_a", "text_norm"], ["ids_b"]),
        helper.make_node("Cast", ["ids_b"], ["ids_f"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["ids_f", "fzero"], ["nothing"]),
        helper.make_node("Unsqueeze", ["nothing", "one"], ["nothing2"]),
        helper.make_node("Unsqueeze", ["nothing2", "one"], ["nothing3"]),
        helper.make_node("Add", ["plain", "nothing3"], ["logits"]),
    ]

    graph = helper.make_graph(
        nodes,
        "tiny_sense_voice",
        inputs=[
            helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", "T", FEATURE_DIM * LFR_WINDOW]),
            helper.make_tensor_value_info("x_length", TensorProto.INT32, ["N"]),
            helper.make_tensor_value_info("language", TensorProto.INT32, ["N"]),
            helper.make_tensor_value_info("text_norm", TensorProto.INT32, ["N"]),
        ],
        outputs=[helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["N", "T4", VOCAB])],
        initializer=[prefix, frames] + consts,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7

    dim = FEATURE_DIM * LFR_WINDOW
    meta = {
        "comment": "tiny test recogniser",
        "vocab_size": str(VOCAB),
        "blank_id": "0",
        "lfr_window_size": str(LFR_WINDOW),
        "lfr_window_shift": str(LFR_SHIFT),
        "normalize_samples": "0",
        "with_itn": "4",
        "without_itn": "7",
        "lang_auto": "0",
        "lang_zh": "3",
        "lang_en": "4",
        "lang_ja": "11",
        "lang_ko": "12",
        "lang_yue": "7",
        "neg_mean": ",".join(["0"] * dim),
        "inv_stddev": ",".join(["1"] * dim),
    }
    for key, value in meta.items():
        entry = model.metadata_props.add()
        entry.key = key
        entry.value = value
    onnx.checker.check_model(model)
    return model


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_tiny_sense_voice.py OUT_DIR")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    onnx.save(build_model(), os.path.join(out, "model.int8.onnx"))
    with open(os.path.join(out, "tokens.txt"), "w", encoding="utf-8") as f:
        for i, token in enumerate(TOKENS):
            f.write(f"{token} {i}\n")


if __name__ == "__main__":
    main()
