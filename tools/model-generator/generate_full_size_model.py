#!/usr/bin/python3
"""Writes a transducer with the shapes and size of the bundled Russian model, with random weights.

The real weights cannot be fetched here, but a model of the same shapes costs what the real one costs,
so benchmarks measure speed, memory and load times at the real size with it. It recognises nothing
useful: random weights make the joiner answer blank, so the text is empty.

    generate_full_size_model.py OUTPUT_DIR [LAYERS]

writes encoder.int8.onnx (about 232 MB with the default 16 layers), decoder.onnx, joiner.onnx and
tokens.txt into OUTPUT_DIR. Benchmarks make it when they first need it; tests and CI never do, and it is
never committed. The shapes:
  - encoder: mel features (N, 64, T) and lengths; two stride-2 convolutions (kernel 5, 64->768->768);
    LAYERS Conformer blocks of width 768 (feed-forward 768-3072-768 in two halves, 16-head self-attention,
    a convolution module 768->1536 GLU, depthwise kernel 5, 768->768, layer norms); output (N, 768, T/4)
    and lengths. Matrix products are int8 as dynamic quantisation writes them (uint8 weights with zero
    point 128, DynamicQuantizeLinear + MatMulInteger); the convolutions stay float.
  - decoder: an embedding of 34 x 320 and one LSTM layer of 320.
  - joiner: 768->320 plus 320->320, tanh, ->34.
"""

import os
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

import generate_model

OPSET = 17
IR_VERSION = 8

WIDTH = 768
FEED_FORWARD = 3072
HEADS = 16
KERNEL = 5
FEATURES = 64
PRED_HIDDEN = 320
JOINT = 320
LETTERS = [chr(c) for c in range(ord("а"), ord("я") + 1)]
TOKENS = ["\u2581"] + LETTERS + ["<blk>"]  # 34 with the blank, which comes last
VOCAB = len(TOKENS)

rng = np.random.default_rng(41)


class Graph:
    def __init__(self):
        self.nodes = []
        self.initializers = []
        self.count = 0

    def name(self, base):
        self.count += 1
        return f"{base}_{self.count}"

    def const(self, value, dtype=np.float32, base="c"):
        name = self.name(base)
        self.initializers.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), name))
        return name

    def op(self, kind, inputs, base=None, outputs=1, **attrs):
        names = [self.name(base or kind.lower()) for _ in range(outputs)]
        self.nodes.append(helper.make_node(kind, inputs, names, **attrs))
        return names[0] if outputs == 1 else names

    def float_weights(self, shape, fan_in):
        return self.const(rng.standard_normal(shape).astype(np.float32) / np.sqrt(fan_in), base="w")

    def quantized_matmul(self, x, rows, cols, bias=True):
        # What dynamic quantisation makes of x·W + b.
        weights = self.const(rng.integers(0, 256, size=(rows, cols), dtype=np.uint8), np.uint8, "wq")
        weight_scale = self.const(1.0 / (64.0 * np.sqrt(rows)), base="ws")
        weight_zero = self.const(128, np.uint8, "wz")
        xq, x_scale, x_zero = self.op("DynamicQuantizeLinear", [x], outputs=3)
        product = self.op("MatMulInteger", [xq, weights, x_zero, weight_zero])
        as_float = self.op("Cast", [product], to=TensorProto.FLOAT)
        scale = self.op("Mul", [x_scale, weight_scale])
        out = self.op("Mul", [as_float, scale])
        if bias:
            out = self.op("Add", [out, self.const(np.zeros(cols), base="b")])
        return out

    def layer_norm(self, x):
        return self.op("LayerNormalization", [x, self.const(np.ones(WIDTH)), self.const(np.zeros(WIDTH))],
                       axis=-1, epsilon=1e-5)

    def swish(self, x):
        return self.op("Mul", [x, self.op("Sigmoid", [x])])

    def feed_forward(self, x):
        hidden = self.swish(self.quantized_matmul(self.layer_norm(x), WIDTH, FEED_FORWARD))
        out = self.quantized_matmul(hidden, FEED_FORWARD, WIDTH)
        return self.op("Add", [x, self.op("Mul", [out, self.const(0.5)])])

    def attention(self, x):
        normed = self.layer_norm(x)
        split = self.const([0, 0, HEADS, WIDTH // HEADS], np.int64)
        heads = []
        for _ in range(3):
            projected = self.quantized_matmul(normed, WIDTH, WIDTH)
            heads.append(self.op("Transpose", [self.op("Reshape", [projected, split])], perm=[0, 2, 1, 3]))
        q, k, v = heads
        scores = self.op("MatMul", [q, self.op("Transpose", [k], perm=[0, 1, 3, 2])])
        scores = self.op("Mul", [scores, self.const(1.0 / np.sqrt(WIDTH // HEADS))])
        weights = self.op("Softmax", [scores], axis=-1)
        context = self.op("Transpose", [self.op("MatMul", [weights, v])], perm=[0, 2, 1, 3])
        context = self.op("Reshape", [context, self.const([0, 0, WIDTH], np.int64)])
        return self.op("Add", [x, self.quantized_matmul(context, WIDTH, WIDTH)])

    def convolution_module(self, x):
        expanded = self.quantized_matmul(self.layer_norm(x), WIDTH, 2 * WIDTH)
        value, gate = self.op("Split", [expanded], outputs=2, axis=-1)
        glu = self.op("Mul", [value, self.op("Sigmoid", [gate])])
        channels_first = self.op("Transpose", [glu], perm=[0, 2, 1])
        depthwise = self.op("Conv", [channels_first, self.float_weights((WIDTH, 1, KERNEL), KERNEL),
                                     self.const(np.zeros(WIDTH))],
                            group=WIDTH, kernel_shape=[KERNEL], pads=[KERNEL // 2, KERNEL // 2])
        back = self.op("Transpose", [depthwise], perm=[0, 2, 1])
        activated = self.swish(self.layer_norm(back))
        return self.op("Add", [x, self.quantized_matmul(activated, WIDTH, WIDTH)])

    def conformer(self, x):
        x = self.feed_forward(x)
        x = self.attention(x)
        x = self.convolution_module(x)
        x = self.feed_forward(x)
        return self.layer_norm(x)


def save(graph, inputs, outputs, path, metadata=None):
    generate_model.save(helper.make_graph(graph.nodes, os.path.basename(path), inputs, outputs, graph.initializers),
                        path, metadata, OPSET, IR_VERSION)


def encoder(path, layers):
    g = Graph()
    x = "x"
    for channels_in in (FEATURES, WIDTH):
        x = g.op("Conv", [x, g.float_weights((WIDTH, channels_in, KERNEL), channels_in * KERNEL),
                          g.const(np.zeros(WIDTH))],
                 kernel_shape=[KERNEL], strides=[2], pads=[KERNEL // 2, KERNEL // 2])
        x = g.op("Relu", [x])
    x = g.op("Transpose", [x], perm=[0, 2, 1])  # (N, T/4, 768)
    for _ in range(layers):
        x = g.conformer(x)
    g.nodes.append(helper.make_node("Transpose", [x], ["encoder_out"], perm=[0, 2, 1]))
    # Each stride-2 convolution with kernel 5 and padding 2 gives (L + 1) / 2 frames.
    lengths = "x_lens"
    one, two = g.const([1], np.int64), g.const([2], np.int64)
    for _ in range(2):
        lengths = g.op("Div", [g.op("Add", [lengths, one]), two])
    g.nodes.append(helper.make_node("Identity", [lengths], ["encoder_out_lens"]))
    save(g,
         [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", FEATURES, "T"]),
          helper.make_tensor_value_info("x_lens", TensorProto.INT64, ["N"])],
         [helper.make_tensor_value_info("encoder_out", TensorProto.FLOAT, ["N", WIDTH, "T4"]),
          helper.make_tensor_value_info("encoder_out_lens", TensorProto.INT64, ["N"])],
         path,
         {"vocab_size": str(VOCAB - 1), "subsampling_factor": "4", "normalize_type": "",
          "pred_rnn_layers": "1", "pred_hidden": str(PRED_HIDDEN), "feat_dim": str(FEATURES),
          "is_giga_am": "1"})


def decoder(path):
    g = Graph()
    embedded = g.op("Gather", [g.float_weights((VOCAB, PRED_HIDDEN), PRED_HIDDEN), "x"], axis=0)  # (N, U, H)
    sequence = g.op("Transpose", [embedded], perm=[1, 0, 2])  # (U, N, H)
    gates = 4 * PRED_HIDDEN
    y, h, c = g.op("LSTM", [sequence, g.float_weights((1, gates, PRED_HIDDEN), PRED_HIDDEN),
                            g.float_weights((1, gates, PRED_HIDDEN), PRED_HIDDEN),
                            g.const(np.zeros((1, 2 * gates))), "", "h", "c"],
                   outputs=3, hidden_size=PRED_HIDDEN)
    steps = g.op("Squeeze", [y, g.const([1], np.int64)])  # (U, N, H)
    g.nodes.append(helper.make_node("Transpose", [steps], ["decoder_out"], perm=[1, 2, 0]))  # (N, H, U)
    g.nodes.append(helper.make_node("Identity", ["x_len"], ["decoder_out_len"]))
    g.nodes.append(helper.make_node("Identity", [h], ["h_next"]))
    g.nodes.append(helper.make_node("Identity", [c], ["c_next"]))
    save(g,
         [helper.make_tensor_value_info("x", TensorProto.INT32, ["N", "U"]),
          helper.make_tensor_value_info("x_len", TensorProto.INT32, ["N"]),
          helper.make_tensor_value_info("h", TensorProto.FLOAT, [1, "N", PRED_HIDDEN]),
          helper.make_tensor_value_info("c", TensorProto.FLOAT, [1, "N", PRED_HIDDEN])],
         [helper.make_tensor_value_info("decoder_out", TensorProto.FLOAT, ["N", PRED_HIDDEN, "U"]),
          helper.make_tensor_value_info("decoder_out_len", TensorProto.INT32, ["N"]),
          helper.make_tensor_value_info("h_next", TensorProto.FLOAT, [1, "N", PRED_HIDDEN]),
          helper.make_tensor_value_info("c_next", TensorProto.FLOAT, [1, "N", PRED_HIDDEN])],
         path)


def joiner(path):
    g = Graph()
    encoder_row = g.op("Reshape", ["encoder_frame", g.const([1, WIDTH], np.int64)])
    decoder_row = g.op("Reshape", ["decoder_frame", g.const([1, PRED_HIDDEN], np.int64)])
    joint = g.op("Add", [g.op("MatMul", [encoder_row, g.float_weights((WIDTH, JOINT), WIDTH)]),
                         g.op("MatMul", [decoder_row, g.float_weights((PRED_HIDDEN, JOINT), PRED_HIDDEN)])])
    logits = g.op("MatMul", [g.op("Tanh", [joint]), g.float_weights((JOINT, VOCAB), JOINT)])
    g.nodes.append(helper.make_node("Reshape", [logits, g.const([1, 1, 1, VOCAB], np.int64)], ["logits"]))
    save(g,
         [helper.make_tensor_value_info("encoder_frame", TensorProto.FLOAT, [1, WIDTH, 1]),
          helper.make_tensor_value_info("decoder_frame", TensorProto.FLOAT, [1, PRED_HIDDEN, 1])],
         [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, 1, 1, VOCAB])],
         path)


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: generate_full_size_model.py OUTPUT_DIR [LAYERS]")
    out = sys.argv[1]
    layers = int(sys.argv[2]) if len(sys.argv) == 3 else 16
    os.makedirs(out, exist_ok=True)
    # Written under temporary names and renamed last, so an interrupted run leaves no model that looks
    # whole.
    parts = [("encoder.int8.onnx", lambda p: encoder(p, layers)), ("decoder.onnx", decoder),
             ("joiner.onnx", joiner)]
    for name, write in parts:
        write(os.path.join(out, name + ".partial"))
    with open(os.path.join(out, "tokens.txt.partial"), "w", encoding="utf-8") as f:
        for index, token in enumerate(TOKENS):
            f.write(f"{token} {index}\n")
    for name in ["decoder.onnx", "joiner.onnx", "tokens.txt", "encoder.int8.onnx"]:
        os.replace(os.path.join(out, name + ".partial"), os.path.join(out, name))


if __name__ == "__main__":
    main()
