"""Writes prediction and joint networks with the GigaAM v3 tensor names and
roughly the cost of the real ones, to pair with make_big_encoder.py: a
prediction network of a 1025 x 320 embedding and one LSTM layer of 320, a
joint network projecting the encoder frame (768) and the prediction (320)
to 320, ReLU, and 1025 output classes; with a vocabulary of 1024 made-up
tokens. The weights are random; the blank class's bias sets how often a
frame emits a token, which sets how many network runs greedy decoding makes
per frame. The bias starts from the 84th percentile of the best token's
margin over blank on sampled frames and is lowered by OFFSET. The
benchmark encoder's output changes little from frame to frame, so the rate
was found by trying: with the default OFFSET, bench_realistic's speech-like
audio emits 377 tokens a minute (one frame in four, fast speech; counted
from rechevik-transcribe's output), and greedy decoding runs at least as
many networks as on speech.

usage: make_big_decoding.py OUTDIR [OFFSET]
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

ENC, PRED, HID, CLASSES = 768, 320, 320, 1025
BLANK = CLASSES - 1
rng = np.random.default_rng(2)


def gauss(*shape, scale):
    return (rng.standard_normal(shape) * scale).astype(np.float32)


def save(nodes, name, inputs, outputs, inits, path):
    graph = helper.make_graph(nodes, name, inputs, outputs, [numpy_helper.from_array(v, k) for k, v in inits.items()])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.save(model, path)


def sigmoid(x):
    return 1 / (1 + np.exp(-x))


def decoder(path):
    p = {
        "emb": gauss(CLASSES, PRED, scale=1.0),
        # ONNX LSTM gate order: input, output, forget, cell.
        "W": gauss(1, 4 * PRED, PRED, scale=PRED ** -0.5),
        "R": gauss(1, 4 * PRED, PRED, scale=PRED ** -0.5),
        "B": np.zeros((1, 8 * PRED), np.float32),
        "x_shape": np.array([1, 1, PRED], np.int64),
        "dec_shape": np.array([1, PRED, 1], np.int64),
    }
    nodes = [
        helper.make_node("Gather", ["emb", "x"], ["picked"], axis=0),
        helper.make_node("Reshape", ["picked", "x_shape"], ["seq"]),
        helper.make_node("LSTM", ["seq", "W", "R", "B", "", "h.1", "c.1"], ["y", "h", "c"], hidden_size=PRED),
        helper.make_node("Reshape", ["y", "dec_shape"], ["dec"]),
    ]
    save(nodes, "decoder",
         [helper.make_tensor_value_info("x", TensorProto.INT64, [1, 1]),
          helper.make_tensor_value_info("h.1", TensorProto.FLOAT, [1, 1, PRED]),
          helper.make_tensor_value_info("c.1", TensorProto.FLOAT, [1, 1, PRED])],
         [helper.make_tensor_value_info("dec", TensorProto.FLOAT, [1, PRED, 1]),
          helper.make_tensor_value_info("h", TensorProto.FLOAT, [1, 1, PRED]),
          helper.make_tensor_value_info("c", TensorProto.FLOAT, [1, 1, PRED])],
         p, path)
    return p


def lstm_outputs(p, n):
    """The prediction outputs after n random tokens, from the zero state."""
    W, R = p["W"][0], p["R"][0]
    h = np.zeros(PRED, np.float32)
    c = np.zeros(PRED, np.float32)
    outs = []
    for tok in rng.integers(0, BLANK, n):
        g = W @ p["emb"][tok] + R @ h
        i, o, f, cc = np.split(g, 4)
        c = sigmoid(f) * c + sigmoid(i) * np.tanh(cc)
        h = sigmoid(o) * np.tanh(c)
        outs.append(h.copy())
    return np.array(outs)


def joint(path, dec_samples, offset):
    w_enc = gauss(ENC, HID, scale=ENC ** -0.5)
    w_dec = gauss(PRED, HID, scale=PRED ** -0.5)
    w_out = gauss(HID, CLASSES, scale=HID ** -0.5)
    bias = np.zeros(CLASSES, np.float32)
    # Calibrate the blank's bias on sampled frames and predictions.
    enc = rng.standard_normal((4000, ENC)).astype(np.float32)
    dec = dec_samples[rng.integers(0, len(dec_samples), 4000)]
    logits = np.maximum(enc @ w_enc + dec @ w_dec, 0) @ w_out
    margin = logits[:, :BLANK].max(axis=1) - logits[:, BLANK]
    bias[BLANK] = np.quantile(margin, 0.84) - offset
    p = {
        "w_enc": w_enc, "w_dec": w_dec, "w_out": w_out, "bias": bias,
        "enc_shape": np.array([1, ENC], np.int64), "dec_shape": np.array([1, PRED], np.int64),
    }
    nodes = [
        helper.make_node("Reshape", ["enc", "enc_shape"], ["e"]),
        helper.make_node("Reshape", ["dec", "dec_shape"], ["d"]),
        helper.make_node("MatMul", ["e", "w_enc"], ["pe"]),
        helper.make_node("MatMul", ["d", "w_dec"], ["pd"]),
        helper.make_node("Add", ["pe", "pd"], ["s"]),
        helper.make_node("Relu", ["s"], ["r"]),
        helper.make_node("MatMul", ["r", "w_out"], ["o"]),
        helper.make_node("Add", ["o", "bias"], ["joint"]),
    ]
    save(nodes, "joint",
         [helper.make_tensor_value_info("enc", TensorProto.FLOAT, [1, ENC, 1]),
          helper.make_tensor_value_info("dec", TensorProto.FLOAT, [1, PRED, 1])],
         [helper.make_tensor_value_info("joint", TensorProto.FLOAT, [1, CLASSES])],
         p, path)


def vocab(path):
    consonants = "бвгдзклмнпрстхчш"
    vowels = "аеиоуыя"
    with open(path, "w", encoding="utf-8") as f:
        for i in range(BLANK):
            syllable = consonants[i % len(consonants)] + vowels[(i // len(consonants)) % len(vowels)]
            word_start = "\u2581" if (i // (len(consonants) * len(vowels))) % 2 == 0 else ""
            f.write(f"{word_start}{syllable}{i // (2 * len(consonants) * len(vowels)) or ''} {i}\n")


def main():
    out = sys.argv[1]
    offset = float(sys.argv[2]) if len(sys.argv) > 2 else 0.17
    os.makedirs(out, exist_ok=True)
    p = decoder(os.path.join(out, "v3_e2e_rnnt_decoder.onnx"))
    joint(os.path.join(out, "v3_e2e_rnnt_joint.onnx"), lstm_outputs(p, 400), offset)
    vocab(os.path.join(out, "v3_e2e_rnnt_vocab.txt"))


if __name__ == "__main__":
    main()
