#!/usr/bin/python3
"""Writes a tiny NeMo-style transducer in the layout of the bundled speech model, for tests and benchmarks.

The model is deterministic: every stretch of sound whose strongest mel bin lies in the lower half of the
spectrum is recognised as "привет", one in the upper half as "пока", and silence as nothing. Speech gives
one of the two words per recognised piece.

    generate_model.py OUTPUT_DIR

writes encoder.int8.onnx, decoder.onnx, joiner.onnx and tokens.txt into OUTPUT_DIR. The voice-activity
model and the checksum list are added by the build.
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
IR_VERSION = 7

TOKENS = ["<unk>", "\u2581при", "вет", "\u2581по", "ка", "<blk>"]
VOCAB = len(TOKENS)  # with the blank, which comes last
BLANK = VOCAB - 1
FEATURES = 64
SUBSAMPLING = 8
VOICED_FLOOR = -1.0


def const(name, value, dtype=np.float32):
    return numpy_helper.from_array(np.asarray(value, dtype=dtype), name)


def save(graph, path, metadata=None, opset=OPSET, ir_version=IR_VERSION):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)],
                              producer_name="velnor-model-generator")
    model.ir_version = ir_version
    for key, value in (metadata or {}).items():
        entry = model.metadata_props.add()
        entry.key = key
        entry.value = value
    onnx.checker.check_model(model)
    onnx.save(model, path)


def encoder(path):
    # features (N, 64, T) -> every 8th frame -> two channels: voiced with low or with high energy.
    nodes = [
        helper.make_node("Slice", ["x", "zero", "big", "two", "eight"], ["frames"]),
        helper.make_node("Slice", ["frames", "zero", "half", "one"], ["low_bins"]),
        helper.make_node("Slice", ["frames", "half", "full", "one"], ["high_bins"]),
        helper.make_node("ReduceMax", ["low_bins"], ["low"], axes=[1], keepdims=1),
        helper.make_node("ReduceMax", ["high_bins"], ["high"], axes=[1], keepdims=1),
        helper.make_node("Max", ["low", "high"], ["loudest"]),
        helper.make_node("Greater", ["loudest", "floor"], ["voiced"]),
        helper.make_node("Greater", ["low", "high"], ["low_wins"]),
        helper.make_node("Not", ["low_wins"], ["high_wins"]),
        helper.make_node("And", ["voiced", "low_wins"], ["ch0_bool"]),
        helper.make_node("And", ["voiced", "high_wins"], ["ch1_bool"]),
        helper.make_node("Cast", ["ch0_bool"], ["ch0"], to=TensorProto.FLOAT),
        helper.make_node("Cast", ["ch1_bool"], ["ch1"], to=TensorProto.FLOAT),
        helper.make_node("Concat", ["ch0", "ch1"], ["encoder_out"], axis=1),
        helper.make_node("Add", ["x_lens", "seven"], ["padded"]),
        helper.make_node("Div", ["padded", "eight"], ["encoder_out_lens"]),
    ]
    initializers = [
        const("zero", [0], np.int64),
        const("one", [1], np.int64),
        const("two", [2], np.int64),
        const("seven", [SUBSAMPLING - 1], np.int64),
        const("eight", [SUBSAMPLING], np.int64),
        const("half", [FEATURES // 2], np.int64),
        const("full", [FEATURES], np.int64),
        const("big", [2**62], np.int64),
        const("floor", VOICED_FLOOR),
    ]
    graph = helper.make_graph(
        nodes, "encoder",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", FEATURES, "T"]),
         helper.make_tensor_value_info("x_lens", TensorProto.INT64, ["N"])],
        [helper.make_tensor_value_info("encoder_out", TensorProto.FLOAT, ["N", 2, "T2"]),
         helper.make_tensor_value_info("encoder_out_lens", TensorProto.INT64, ["N"])],
        initializers)
    save(graph, path, {
        "vocab_size": str(VOCAB - 1),
        "subsampling_factor": str(SUBSAMPLING),
        "normalize_type": "",
        "pred_rnn_layers": "1",
        "pred_hidden": "1",
        "feat_dim": str(FEATURES),
        "is_giga_am": "1",
    })


def decoder(path):
    # The decoder's output is the one-hot of the last token; its states pass through unchanged.
    nodes = [
        helper.make_node("Gather", ["identity", "targets"], ["one_hot"], axis=0),
        helper.make_node("Reshape", ["one_hot", "row"], ["decoder_out"]),
        helper.make_node("Identity", ["target_length"], ["decoder_out_length"]),
        helper.make_node("Identity", ["state0"], ["state0_next"]),
        helper.make_node("Identity", ["state1"], ["state1_next"]),
    ]
    graph = helper.make_graph(
        nodes, "decoder",
        [helper.make_tensor_value_info("targets", TensorProto.INT32, ["N", "U"]),
         helper.make_tensor_value_info("target_length", TensorProto.INT32, ["N"]),
         helper.make_tensor_value_info("state0", TensorProto.FLOAT, [1, "N", 1]),
         helper.make_tensor_value_info("state1", TensorProto.FLOAT, [1, "N", 1])],
        [helper.make_tensor_value_info("decoder_out", TensorProto.FLOAT, [1, VOCAB]),
         helper.make_tensor_value_info("decoder_out_length", TensorProto.INT32, ["N"]),
         helper.make_tensor_value_info("state0_next", TensorProto.FLOAT, [1, "N", 1]),
         helper.make_tensor_value_info("state1_next", TensorProto.FLOAT, [1, "N", 1])],
        [const("identity", np.eye(VOCAB)), const("row", [1, VOCAB], np.int64)])
    save(graph, path)


def joiner(path):
    # logits = d·M + d[blank]·(e·S): after a blank the encoder frame picks a word's first piece, after a
    # first piece comes its second, after anything else a blank.
    follow = np.zeros((VOCAB, VOCAB))
    for token in range(VOCAB):
        follow[token, BLANK] = 1.0
    follow[1] = np.eye(VOCAB)[2]
    follow[3] = np.eye(VOCAB)[4]
    start = np.zeros((2, VOCAB))
    start[0, 1] = 2.0
    start[1, 3] = 2.0
    nodes = [
        helper.make_node("Reshape", ["encoder_frame", "enc_row"], ["e"]),
        helper.make_node("Reshape", ["decoder_frame", "dec_row"], ["d"]),
        helper.make_node("MatMul", ["d", "follow"], ["next"]),
        helper.make_node("MatMul", ["e", "start"], ["first"]),
        helper.make_node("Gather", ["d", "blank"], ["after_blank"], axis=1),
        helper.make_node("Mul", ["first", "after_blank"], ["gated"]),
        helper.make_node("Add", ["next", "gated"], ["logits"]),
    ]
    graph = helper.make_graph(
        nodes, "joiner",
        [helper.make_tensor_value_info("encoder_frame", TensorProto.FLOAT, [1, 2, 1]),
         helper.make_tensor_value_info("decoder_frame", TensorProto.FLOAT, [1, VOCAB])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, VOCAB])],
        [const("follow", follow), const("start", start), const("blank", [BLANK], np.int64),
         const("enc_row", [1, 2], np.int64), const("dec_row", [1, VOCAB], np.int64)])
    save(graph, path)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: generate_model.py OUTPUT_DIR")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    encoder(os.path.join(out, "encoder.int8.onnx"))
    decoder(os.path.join(out, "decoder.onnx"))
    joiner(os.path.join(out, "joiner.onnx"))
    with open(os.path.join(out, "tokens.txt"), "w", encoding="utf-8") as f:
        for index, token in enumerate(TOKENS):
            f.write(f"{token} {index}\n")


if __name__ == "__main__":
    main()
