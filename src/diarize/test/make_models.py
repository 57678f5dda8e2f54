"""Builds small diarization models that the speech toolkit accepts.

Synthetic voices are pure tones: voice A at TONE_A Hz, voice B at TONE_B Hz.

The segmentation model has the pyannote 3.0 interface (input x [1, 1, W],
output y [1, F, 7] over the powerset classes of three local speakers). Each
output frame looks at the same stretch of samples as the real model's
receptive field and measures the energy at the two tones with a Hann-windowed
matched filter; the louder tone wins when it is above a floor (class 1 =
local speaker 0 for A, class 2 = local speaker 1 for B), otherwise the frame
is silence (class 0). Pairs never win.

The embedding model has the CAM++ interface (fbank x [1, T, 80] -> [1, D]).
It averages the log-mel frames and takes the difference between the bands
around the two tones, so A and B point in opposite directions (cosine
distance near 2, far above the clustering threshold) while two stretches of
the same voice point the same way. A small constant component keeps the
vector away from zero.

usage: make_models.py OUTDIR [broken]
writes OUTDIR/sherpa-onnx-pyannote-segmentation-3-0/model.onnx and
OUTDIR/3dspeaker_campplus.onnx; "broken" leaves num_classes out of the
segmentation model's metadata (the toolkit would end the process on it).
"""
import math
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SR = 16000
TONE_A, TONE_B = 300.0, 1500.0
WINDOW = 160000           # 10 s chunks, as the real model
RF_SIZE, RF_SHIFT = 991, 270
FRAMES = (WINDOW - RF_SIZE) // RF_SHIFT + 1
CLASSES = 7               # 1 + 3 speakers + 3 pairs
FLOOR = 10.0              # matched-filter energy below which a frame is silence
EMB_DIM = 8
OPSET, IR = 17, 8


def mel(f):
    return 1127.0 * math.log(1.0 + f / 700.0)


def mel_bin(f, bins=80, low=20.0, high=SR / 2):
    lo, hi = mel(low), mel(high)
    delta = (hi - lo) / (bins + 1)
    return int(round((mel(f) - lo) / delta)) - 1


def segmentation_meta():
    """What the toolkit reads of a pyannote 3.0 segmentation model."""
    return {
        "model_type": "pyannote-segmentation-3.0",
        "version": "1",
        "sample_rate": str(SR),
        "window_size": str(WINDOW),
        "receptive_field_size": str(RF_SIZE),
        "receptive_field_shift": str(RF_SHIFT),
        "num_speakers": "3",
        "powerset_max_classes": "2",
        "num_classes": str(CLASSES),
    }


def embedding_meta(dim):
    """What the toolkit reads of a 3D-Speaker embedding model of dim outputs."""
    return {
        "framework": "3d-speaker",
        "language": "English",
        "output_dim": str(dim),
        "sample_rate": str(SR),
        "normalize_samples": "1",
    }


def segmentation(broken=False):
    t = np.arange(RF_SIZE)
    w = np.hanning(RF_SIZE)
    kern = []
    for f in (TONE_A, TONE_B):
        kern.append(w * np.cos(2 * np.pi * f * t / SR))
        kern.append(w * np.sin(2 * np.pi * f * t / SR))
    kern = np.array(kern, dtype=np.float32).reshape(4, 1, RF_SIZE)
    pick = np.zeros((4, CLASSES), dtype=np.float32)
    pick[0, 1] = pick[1, 1] = 1.0
    pick[2, 2] = pick[3, 2] = 1.0
    bias = np.array([FLOOR, 0, 0, -1, -1, -1, -1], dtype=np.float32)
    nodes = [
        helper.make_node("Conv", ["x", "kern"], ["resp"], strides=[RF_SHIFT]),
        helper.make_node("Mul", ["resp", "resp"], ["pow"]),
        helper.make_node("Transpose", ["pow"], ["powt"], perm=[0, 2, 1]),
        helper.make_node("MatMul", ["powt", "pick"], ["score"]),
        helper.make_node("Add", ["score", "bias"], ["y"]),
    ]
    graph = helper.make_graph(
        nodes, "segmentation",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 1, WINDOW])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, FRAMES, CLASSES])],
        [numpy_helper.from_array(kern, "kern"), numpy_helper.from_array(pick, "pick"),
         numpy_helper.from_array(bias, "bias")])
    meta = segmentation_meta()
    if broken:
        del meta["num_classes"]
    return finish(graph, meta)


def embedding():
    a, b = mel_bin(TONE_A), mel_bin(TONE_B)
    w = np.zeros((80, EMB_DIM), dtype=np.float32)
    for k in range(a - 2, a + 3):
        w[k, 0] += 1.0
        w[k, 1] -= 1.0
    for k in range(b - 2, b + 3):
        w[k, 0] -= 1.0
        w[k, 1] += 1.0
    bias = np.zeros(EMB_DIM, dtype=np.float32)
    bias[2] = 0.01
    nodes = [
        helper.make_node("ReduceMean", ["x"], ["avg"], axes=[1], keepdims=0),
        helper.make_node("MatMul", ["avg", "w"], ["proj"]),
        helper.make_node("Add", ["proj", "bias"], ["embedding"]),
    ]
    graph = helper.make_graph(
        nodes, "embedding",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, "T", 80])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, EMB_DIM])],
        [numpy_helper.from_array(w, "w"), numpy_helper.from_array(bias, "bias")])
    return finish(graph, embedding_meta(EMB_DIM))


def finish(graph, meta):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR
    for k, v in meta.items():
        p = model.metadata_props.add()
        p.key, p.value = k, v
    onnx.checker.check_model(model)
    return model


def main():
    out = sys.argv[1]
    broken = len(sys.argv) > 2 and sys.argv[2] == "broken"
    seg_dir = os.path.join(out, "sherpa-onnx-pyannote-segmentation-3-0")
    os.makedirs(seg_dir, exist_ok=True)
    onnx.save(segmentation(broken), os.path.join(seg_dir, "model.onnx"))
    onnx.save(embedding(), os.path.join(out, "3dspeaker_campplus.onnx"))


if __name__ == "__main__":
    main()
