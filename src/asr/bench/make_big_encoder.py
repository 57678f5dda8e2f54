"""Writes an encoder with the GigaAM v3 tensor names and roughly the cost of
the real one: a 4x time-subsampling convolution and 16 conformer-style
blocks of width 768 (two feed-forward halves 768-3072-768, 16-head
self-attention, a convolution module with a depthwise kernel of 31), about
220 M float32 parameters. The weights are random: only the cost counts.

usage: make_big_encoder.py OUT.onnx [LAYERS]
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

D, FF, HEADS, KERNEL = 768, 3072, 16, 31
rng = np.random.default_rng(1)
inits, nodes = [], []


def w(name, *shape):
    inits.append(numpy_helper.from_array((rng.standard_normal(shape) * 0.02).astype(np.float32), name))
    return name


def c(name, arr):
    inits.append(numpy_helper.from_array(np.asarray(arr), name))
    return name


def node(op, ins, out, **kw):
    nodes.append(helper.make_node(op, ins, [out], **kw))
    return out


def layernorm(x, p):
    return node("LayerNormalization", [x, c(p + "_g", np.ones(D, np.float32)), c(p + "_b", np.zeros(D, np.float32))],
                p + "_ln", axis=-1)


def swish(x, p):
    return node("Mul", [x, node("Sigmoid", [x], p + "_sig")], p + "_sw")


def ffn(x, p):
    h = node("MatMul", [layernorm(x, p), w(p + "_w1", D, FF)], p + "_h")
    h = node("MatMul", [swish(h, p), w(p + "_w2", FF, D)], p + "_o")
    return node("Add", [x, node("Mul", [h, c(p + "_half", np.float32(0.5))], p + "_hh")], p + "_res")


def attention(x, p):
    qkv = node("MatMul", [layernorm(x, p), w(p + "_qkv", D, 3 * D)], p + "_qkv_o")
    qkv = node("Reshape", [qkv, c(p + "_s1", np.array([0, -1, 3, HEADS, D // HEADS], np.int64))], p + "_r")
    qkv = node("Transpose", [qkv], p + "_t", perm=[2, 0, 3, 1, 4])  # 3, B, H, T, d
    q = node("Gather", [qkv, c(p + "_i0", np.int64(0))], p + "_q", axis=0)
    k = node("Gather", [qkv, c(p + "_i1", np.int64(1))], p + "_k", axis=0)
    v = node("Gather", [qkv, c(p + "_i2", np.int64(2))], p + "_v", axis=0)
    kt = node("Transpose", [k], p + "_kt", perm=[0, 1, 3, 2])
    s = node("Mul", [node("MatMul", [q, kt], p + "_qk"), c(p + "_scale", np.float32((D // HEADS) ** -0.5))], p + "_sc")
    a = node("MatMul", [node("Softmax", [s], p + "_sm", axis=-1), v], p + "_av")
    a = node("Transpose", [a], p + "_at", perm=[0, 2, 1, 3])
    a = node("Reshape", [a, c(p + "_s2", np.array([0, -1, D], np.int64))], p + "_ar")
    return node("Add", [x, node("MatMul", [a, w(p + "_out", D, D)], p + "_o")], p + "_res")


def conv_module(x, p):
    h = node("MatMul", [layernorm(x, p), w(p + "_pw1", D, 2 * D)], p + "_pw1o")
    a, b = p + "_ga", p + "_gb"
    nodes.append(helper.make_node("Split", [h, c(p + "_split", np.array([D, D], np.int64))], [a, b], axis=-1))
    h = node("Mul", [a, node("Sigmoid", [b], p + "_gs")], p + "_glu")
    h = node("Transpose", [h], p + "_ct", perm=[0, 2, 1])
    h = node("Conv", [h, w(p + "_dw", D, 1, KERNEL)], p + "_dwo", group=D, pads=[KERNEL // 2, KERNEL // 2])
    h = node("Transpose", [swish(h, p)], p + "_ct2", perm=[0, 2, 1])
    return node("Add", [x, node("MatMul", [h, w(p + "_pw2", D, D)], p + "_pw2o")], p + "_res")


def main():
    out = sys.argv[1]
    layers = int(sys.argv[2]) if len(sys.argv) > 2 else 16
    x = node("Conv", ["audio_signal", w("sub", D, 64, 4)], "sub_o", strides=[4])
    x = node("Transpose", [x], "frames", perm=[0, 2, 1])
    for i in range(layers):
        p = f"l{i}"
        x = ffn(x, p + "f1")
        x = attention(x, p + "a")
        x = conv_module(x, p + "c")
        x = ffn(x, p + "f2")
        x = layernorm(x, p + "n")
    node("Transpose", [x], "encoded", perm=[0, 2, 1])
    shape = node("Shape", ["encoded"], "enc_shape")
    node("Gather", [shape, c("time_axis", np.array([2], np.int64))], "encoded_len", axis=0)
    node("Identity", ["length"], "length_seen")
    graph = helper.make_graph(
        nodes, "encoder",
        [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, [1, 64, "T"]),
         helper.make_tensor_value_info("length", TensorProto.INT64, [1])],
        [helper.make_tensor_value_info("encoded", TensorProto.FLOAT, [1, D, "T4"]),
         helper.make_tensor_value_info("encoded_len", TensorProto.INT64, [1])],
        inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    params = sum(int(np.prod(t.dims)) for t in inits)
    print(f"{params / 1e6:.0f} M parameters", file=sys.stderr)
    onnx.save(model, out)


if __name__ == "__main__":
    main()
