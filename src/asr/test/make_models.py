"""Builds small recognition models with the GigaAM v3 RNN-T tensor names.

The encoder keeps every fourth feature frame (40 ms) and turns each column
of log-mel energies into a distribution over mel bins (softmax). Every
token owns one pure tone on an FFT bin; the joint network scores a frame
against each token's distribution (a matched filter) and answers blank
below 0.5 or when the token equals the previous one (the prediction
network's output is the previous token, one-hot). So a sequence of tones
separated by silence reads as a known text through the real features, the
real runtime and the real greedy loop.

usage: make_models.py OUTDIR [LEN_MODE]
LEN_MODE (how "encoded_len" is produced): shape (default), zero, big,
half, int32; or slow: as shape, with an encoder that also runs a chain of
SLOW_LAYERS dense layers of width SLOW_WIDTH over every frame whose result
is multiplied by zero, so it reads the same words at a cost proportional
to the audio's length (a few seconds per 25 s chunk on this machine).
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import melref  # noqa: E402

WORDS = [
    "мы", "обсудили", "план", "на", "следующую", "неделю", "и", "бюджет",
    "привет", "это", "тест", "речь", "звук", "слово", "время", "день",
    "работа", "вопрос", "ответ", "проект", "задача", "встреча", "команда",
    "дело", "отчёт", "идея", "итог", "запись",
]
ENC_HIDDEN, PRED_HIDDEN, CLASSES, BLANK = 768, 320, 1025, 1024
AMP = 0.5
OPSET, IR = 17, 8
SLOW_LAYERS, SLOW_WIDTH = 40, 2048


def tone(k, n=640):
    t = np.arange(n)
    return (AMP * np.sin(2 * np.pi * k * 50.0 * t / melref.SR)).astype(np.float32)


def profile(k):
    col = melref.log_mel(tone(k))[:, 0].astype(np.float64)
    e = np.exp(col - col.max())
    return e / e.sum()


def pick_tones(n):
    """Greedy choice of FFT bins whose profiles tell each other apart."""
    chosen, profs = [], []
    for k in range(4, 158):
        p = profile(k)
        ok = all(
            p @ q / (q @ q) < 0.3 and q @ p / (p @ p) < 0.3 for q in profs
        )
        if ok:
            chosen.append(k)
            profs.append(p)
        if len(chosen) == n:
            return chosen, np.array(profs)
    sys.exit(f"only {len(chosen)} distinguishable tones, need {n}")


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR
    onnx.checker.check_model(model)
    onnx.save(model, path)


def encoder(path, len_mode):
    init = [
        numpy_helper.from_array(np.array([0], np.int64), "starts"),
        numpy_helper.from_array(np.array([1 << 40], np.int64), "ends"),
        numpy_helper.from_array(np.array([2], np.int64), "axes"),
        numpy_helper.from_array(np.array([4], np.int64), "steps"),
        numpy_helper.from_array(np.array([0, 0, 0, 0, ENC_HIDDEN - 64, 0], np.int64), "pads"),
        numpy_helper.from_array(np.array([2], np.int64), "time_axis"),
    ]
    nodes = [
        helper.make_node("Slice", ["audio_signal", "starts", "ends", "axes", "steps"], ["kept"]),
        helper.make_node("Softmax", ["kept"], ["dist"], axis=1),
        helper.make_node("Pad", ["dist", "pads"], ["padded" if len_mode == "slow" else "encoded"]),
        helper.make_node("Shape", ["padded" if len_mode == "slow" else "encoded"], ["shape"]),
        helper.make_node("Gather", ["shape", "time_axis"], ["frames"], axis=0),
    ]
    len_type = TensorProto.INT64
    if len_mode == "slow":
        slow_branch(init, nodes)
    if len_mode in ("shape", "slow"):
        nodes.append(helper.make_node("Identity", ["frames"], ["encoded_len"]))
    elif len_mode == "zero":
        nodes.append(helper.make_node("Sub", ["frames", "frames"], ["encoded_len"]))
    elif len_mode == "big":
        init.append(numpy_helper.from_array(np.array([5], np.int64), "five"))
        nodes.append(helper.make_node("Add", ["frames", "five"], ["encoded_len"]))
    elif len_mode == "half":
        init.append(numpy_helper.from_array(np.array([2], np.int64), "two"))
        nodes.append(helper.make_node("Div", ["frames", "two"], ["encoded_len"]))
    elif len_mode == "int32":
        len_type = TensorProto.INT32
        nodes.append(helper.make_node("Cast", ["frames"], ["encoded_len"], to=TensorProto.INT32))
    else:
        sys.exit(f"unknown LEN_MODE {len_mode}")
    # "length" is read by the real encoder for padding masks; here it only
    # has to be accepted.
    nodes.append(helper.make_node("Identity", ["length"], ["length_seen"]))
    graph = helper.make_graph(
        nodes, "encoder",
        [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, [1, 64, "T"]),
         helper.make_tensor_value_info("length", TensorProto.INT64, [1])],
        [helper.make_tensor_value_info("encoded", TensorProto.FLOAT, [1, ENC_HIDDEN, "T4"]),
         helper.make_tensor_value_info("encoded_len", len_type, [1])],
        init)
    save(graph, path)


def slow_branch(init, nodes):
    """encoded = padded + 0 * sum(tanh(... tanh(frames W0) W ...)): the
    same values, after SLOW_LAYERS dense layers over every frame."""
    rng = np.random.default_rng(7)
    w0 = rng.standard_normal((64, SLOW_WIDTH)).astype(np.float32)
    w = (rng.standard_normal((SLOW_WIDTH, SLOW_WIDTH)) / np.sqrt(SLOW_WIDTH)).astype(np.float32)
    init += [numpy_helper.from_array(w0, "slow_w0"), numpy_helper.from_array(w, "slow_w"),
             numpy_helper.from_array(np.array(0, np.float32), "slow_zero")]
    nodes.append(helper.make_node("Transpose", ["dist"], ["slow_in"], perm=[0, 2, 1]))
    x = "slow_in"
    for i in range(SLOW_LAYERS):
        nodes.append(helper.make_node("MatMul", [x, "slow_w0" if i == 0 else "slow_w"], [f"slow_m{i}"]))
        nodes.append(helper.make_node("Tanh", [f"slow_m{i}"], [f"slow_t{i}"]))
        x = f"slow_t{i}"
    nodes += [
        helper.make_node("ReduceSum", [x], ["slow_sum"], keepdims=0),
        helper.make_node("Mul", ["slow_sum", "slow_zero"], ["slow_nothing"]),
        helper.make_node("Add", ["padded", "slow_nothing"], ["encoded"]),
    ]


def decoder(path, n_tokens):
    emb = np.zeros((CLASSES, PRED_HIDDEN), np.float32)
    for i in range(n_tokens):
        emb[i, i] = 1.0
    init = [
        numpy_helper.from_array(emb, "emb"),
        numpy_helper.from_array(np.array([1, PRED_HIDDEN, 1], np.int64), "dec_shape"),
        numpy_helper.from_array(np.ones((1, 1, PRED_HIDDEN), np.float32), "one"),
    ]
    nodes = [
        helper.make_node("Gather", ["emb", "x"], ["picked"], axis=0),
        helper.make_node("Reshape", ["picked", "dec_shape"], ["dec"]),
        # The state counts emitted tokens; nothing reads it, but it travels.
        helper.make_node("Add", ["h.1", "one"], ["h"]),
        helper.make_node("Identity", ["c.1"], ["c"]),
    ]
    graph = helper.make_graph(
        nodes, "decoder",
        [helper.make_tensor_value_info("x", TensorProto.INT64, [1, 1]),
         helper.make_tensor_value_info("h.1", TensorProto.FLOAT, [1, 1, PRED_HIDDEN]),
         helper.make_tensor_value_info("c.1", TensorProto.FLOAT, [1, 1, PRED_HIDDEN])],
        [helper.make_tensor_value_info("dec", TensorProto.FLOAT, [1, PRED_HIDDEN, 1]),
         helper.make_tensor_value_info("h", TensorProto.FLOAT, [1, 1, PRED_HIDDEN]),
         helper.make_tensor_value_info("c", TensorProto.FLOAT, [1, 1, PRED_HIDDEN])],
        init)
    save(graph, path)


def joint(path, profs):
    n = len(profs)
    w_enc = np.zeros((ENC_HIDDEN, CLASSES), np.float32)
    for i, p in enumerate(profs):
        w_enc[:64, i] = p / (p @ p)
    w_dec = np.zeros((PRED_HIDDEN, CLASSES), np.float32)
    for i in range(n):
        w_dec[i, i] = -2.0
    bias = np.full((CLASSES,), -10.0, np.float32)
    bias[:n] = 0.0
    bias[BLANK] = 0.5
    init = [
        numpy_helper.from_array(w_enc, "w_enc"),
        numpy_helper.from_array(w_dec, "w_dec"),
        numpy_helper.from_array(bias, "bias"),
        numpy_helper.from_array(np.array([1, ENC_HIDDEN], np.int64), "enc_shape"),
        numpy_helper.from_array(np.array([1, PRED_HIDDEN], np.int64), "dec_shape"),
    ]
    nodes = [
        helper.make_node("Reshape", ["enc", "enc_shape"], ["e"]),
        helper.make_node("Reshape", ["dec", "dec_shape"], ["d"]),
        helper.make_node("MatMul", ["e", "w_enc"], ["se"]),
        helper.make_node("MatMul", ["d", "w_dec"], ["sd"]),
        helper.make_node("Add", ["se", "sd"], ["s"]),
        helper.make_node("Add", ["s", "bias"], ["joint"]),
    ]
    graph = helper.make_graph(
        nodes, "joint",
        [helper.make_tensor_value_info("enc", TensorProto.FLOAT, [1, ENC_HIDDEN, 1]),
         helper.make_tensor_value_info("dec", TensorProto.FLOAT, [1, PRED_HIDDEN, 1])],
        [helper.make_tensor_value_info("joint", TensorProto.FLOAT, [1, CLASSES])],
        init)
    save(graph, path)


def main():
    out = sys.argv[1]
    len_mode = sys.argv[2] if len(sys.argv) > 2 else "shape"
    os.makedirs(out, exist_ok=True)
    ks, profs = pick_tones(len(WORDS))
    encoder(os.path.join(out, "v3_e2e_rnnt_encoder.onnx"), len_mode)
    decoder(os.path.join(out, "v3_e2e_rnnt_decoder.onnx"), len(WORDS))
    joint(os.path.join(out, "v3_e2e_rnnt_joint.onnx"), profs)
    with open(os.path.join(out, "v3_e2e_rnnt_vocab.txt"), "w", encoding="utf-8") as f:
        for i, w in enumerate(WORDS):
            f.write(f"\u2581{w} {i}\n")
    # The tone of each token, for tests that synthesise speech: id, FFT bin.
    with open(os.path.join(out, "tones.txt"), "w", encoding="utf-8") as f:
        for i, k in enumerate(ks):
            f.write(f"{i} {k}\n")


if __name__ == "__main__":
    main()
