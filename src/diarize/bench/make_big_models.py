"""Writes diarization networks of the real models' size and shape, with the
interfaces and metadata the speech toolkit reads, for measuring what
diarizing a long track costs. The weights are random: only the cost counts.

Segmentation, pyannote-3.0-shaped (about 1.5 M parameters): x [N, 1, T] ->
y [N, F, 7] log-probabilities over the powerset classes of three local
speakers, 589 frames per 10 s window (receptive field 991 samples, hop
270). Instance-normalised waveform; a SincNet-like front end (80 filters of
251 taps at stride 10, absolute value; two convolutions of 60 channels and
5 taps; each stage max-pooled by 3, instance-normalised, leaky ReLU); four
bidirectional LSTM layers of 128; two linear layers of 128 and a classifier
of 7 with log-softmax.

Random weights would answer noise, and the toolkit's work after
segmentation depends on the answers: one embedding per local speaker
active in a window, over that speaker's frames. So a cheap steering branch
(6 kernels of 991 taps at the same hop, about 0.3 % of the network's
multiply-adds) is added to the trunk's output and decides the class of
each frame from the energy in three pitch bands (75-135, 140-200,
205-280 Hz): the loudest band names the local speaker (classes 1-3), below
a floor the frame is silence (class 0). bench_diarize's synthetic voices
have their fundamentals inside those bands, so the segmentation follows who
speaks as the real model would, with no overlaps.

Embedding, CAM++-shaped (about 7 M parameters): fbank x [N, T, 80] ->
embedding [N, 192]. A 2-D convolutional front end (32 channels, two stages
of two residual blocks halving the frequency axis, one more halving
convolution: 320 channels), a 5-tap time-delay layer of 128 at stride 2,
three densely connected blocks of 12, 24 and 16 layers (growth 32, a 1x1
bottleneck of 128, a 3-tap context-aware masked convolution with dilations
1, 2, 2), transition layers halving the channels, mean and standard
deviation pooling, and a dense layer to 192. Batch normalisation is kept
where it cannot be folded into a convolution. Nothing steers it: the
clustering's cost does not depend on what the vectors say.

usage: make_big_models.py OUTDIR
writes OUTDIR/sherpa-onnx-pyannote-segmentation-3-0/model.onnx and
OUTDIR/3dspeaker_campplus.onnx
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test"))
import make_models as small  # noqa: E402  (the interfaces and metadata of the test models)

SR = small.SR
RF_SIZE, RF_SHIFT, CLASSES = small.RF_SIZE, small.RF_SHIFT, small.CLASSES
BANDS = [(75, 135), (140, 200), (205, 280)]
FLOOR = 1e-4    # band energy (unit sine at the band's centre = 1) below which a frame is silence
GAIN = 1e4      # steering logits per unit of band energy: far above the trunk's spread
EMB_DIM = 192

rng = np.random.default_rng(4)


class Graph:
    def __init__(self):
        self.nodes, self.inits, self.n = [], [], 0

    def name(self, p):
        self.n += 1
        return f"{p}_{self.n}"

    def const(self, arr, p="c"):
        n = self.name(p)
        self.inits.append(numpy_helper.from_array(np.asarray(arr), n))
        return n

    def rand(self, shape, fan_in, p="w"):
        return self.const((rng.standard_normal(shape) / np.sqrt(fan_in)).astype(np.float32), p)

    def op(self, op, ins, outs=1, **kw):
        names = [self.name(op.lower()) for _ in range(outs)]
        self.nodes.append(helper.make_node(op, ins, names, **kw))
        return names[0] if outs == 1 else names

    def params(self):
        return sum(int(np.prod(t.dims)) for t in self.inits)


def finish(g, name, inputs, outputs, meta):
    return small.finish(helper.make_graph(g.nodes, name, inputs, outputs, g.inits), meta)


# ---- segmentation ----

def conv1d(g, x, cin, cout, k, stride=1, bias=True):
    ins = [x, g.rand((cout, cin, k), cin * k)]
    if bias:
        ins.append(g.const(np.zeros(cout, np.float32)))
    return g.op("Conv", ins, strides=[stride])


def inorm(g, x, c):
    return g.op("InstanceNormalization", [x, g.const(np.ones(c, np.float32)), g.const(np.zeros(c, np.float32))])


def sincnet_stage(g, x, c):
    x = g.op("MaxPool", [x], kernel_shape=[3], strides=[3])
    return g.op("LeakyRelu", [inorm(g, x, c)], alpha=0.01)


def lstm(g, x, cin, hidden=128):
    # x [F, N, cin] -> [F, N, 2*hidden]
    bound = 1 / np.sqrt(hidden)
    w = g.const(rng.uniform(-bound, bound, (2, 4 * hidden, cin)).astype(np.float32))
    r = g.const(rng.uniform(-bound, bound, (2, 4 * hidden, hidden)).astype(np.float32))
    b = g.const(rng.uniform(-bound, bound, (2, 8 * hidden)).astype(np.float32))
    y = g.op("LSTM", [x, w, r, b], hidden_size=hidden, direction="bidirectional")  # [F, 2, N, hidden]
    y = g.op("Transpose", [y], perm=[0, 2, 1, 3])
    return g.op("Reshape", [y, g.const(np.array([0, 0, 2 * hidden], np.int64))])


def linear(g, x, cin, cout):
    return g.op("Add", [g.op("MatMul", [x, g.rand((cin, cout), cin)]), g.const(np.zeros(cout, np.float32))])


def band_kernels():
    t = (np.arange(RF_SIZE) - (RF_SIZE - 1) / 2) / SR
    w = np.hanning(RF_SIZE)
    ks = []
    for lo, hi in BANDS:
        fc, half = (lo + hi) / 2, (hi - lo) / 2
        base = w * 2 * half * np.sinc(2 * half * t)
        gain = abs(base.sum()) / 2   # a unit sine at fc answers with magnitude 1
        ks += [base * np.cos(2 * np.pi * fc * t) / gain, base * np.sin(2 * np.pi * fc * t) / gain]
    return np.array(ks, dtype=np.float32).reshape(len(ks), 1, RF_SIZE)


def segmentation():
    g = Graph()
    x = inorm(g, "x", 1)
    x = g.op("Abs", [conv1d(g, x, 1, 80, 251, stride=10, bias=False)])
    x = sincnet_stage(g, x, 80)
    x = sincnet_stage(g, conv1d(g, x, 80, 60, 5), 60)
    x = sincnet_stage(g, conv1d(g, x, 60, 60, 5), 60)       # [N, 60, F]
    x = g.op("Transpose", [x], perm=[2, 0, 1])               # [F, N, 60]
    cin = 60
    for _ in range(4):
        x = lstm(g, x, cin)
        cin = 256
    x = g.op("Transpose", [x], perm=[1, 0, 2])               # [N, F, 256]
    x = g.op("LeakyRelu", [linear(g, x, 256, 128)], alpha=0.01)
    x = g.op("LeakyRelu", [linear(g, x, 128, 128)], alpha=0.01)
    trunk = g.op("LogSoftmax", [linear(g, x, 128, CLASSES)], axis=-1)
    trunk_params = g.params()

    resp = g.op("Conv", ["x", g.const(band_kernels())], strides=[RF_SHIFT])   # [N, 6, F]
    power = g.op("Transpose", [g.op("Mul", [resp, resp])], perm=[0, 2, 1])
    pick = np.zeros((2 * len(BANDS), CLASSES), np.float32)
    for k in range(len(BANDS)):
        pick[2 * k, k + 1] = pick[2 * k + 1, k + 1] = GAIN
    bias = np.array([GAIN * FLOOR, 0, 0, 0, -GAIN, -GAIN, -GAIN], np.float32)
    steer = g.op("Add", [g.op("MatMul", [power, g.const(pick)]), g.const(bias)])
    g.nodes.append(helper.make_node("Add", [steer, trunk], ["y"]))

    model = finish(g, "segmentation",
                   [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 1, "T"])],
                   [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", "F", CLASSES])],
                   small.segmentation_meta())
    return model, trunk_params, g.params()


# ---- embedding ----

def conv2d(g, x, cin, cout, k, stride=(1, 1), bias=True):
    # A convolution followed by batch normalisation, folded into one.
    ins = [x, g.rand((cout, cin, k, k), cin * k * k)]
    if bias:
        ins.append(g.const(np.zeros(cout, np.float32)))
    return g.op("Conv", ins, strides=list(stride), pads=[k // 2] * 4)


def res_block(g, x, c, stride):
    y = g.op("Relu", [conv2d(g, x, c, c, 3, (stride, 1))])
    y = conv2d(g, y, c, c, 3)
    short = conv2d(g, x, c, c, 1, (stride, 1)) if stride != 1 else x
    return g.op("Relu", [g.op("Add", [y, short])])


def bn_relu(g, x, c):
    bn = g.op("BatchNormalization", [x, g.const(np.ones(c, np.float32)), g.const(np.zeros(c, np.float32)),
                                     g.const(np.zeros(c, np.float32)), g.const(np.ones(c, np.float32))])
    return g.op("Relu", [bn])


def tconv(g, x, cin, cout, k=1, dilation=1, stride=1, bias=False):
    ins = [x, g.rand((cout, cin, k), cin * k)]
    if bias:
        ins.append(g.const(np.zeros(cout, np.float32)))
    return g.op("Conv", ins, strides=[stride], dilations=[dilation], pads=[(k - 1) // 2 * dilation] * 2)


def segment_pool(g, x, seg=100):
    # Mean over segments of 100 frames, repeated back over each segment's frames.
    frames = g.op("Gather", [g.op("Shape", [x]), g.const(np.array([2], np.int64))], axis=0)
    p = g.op("AveragePool", [x], kernel_shape=[seg], strides=[seg], ceil_mode=1)
    p = g.op("Unsqueeze", [p, g.const(np.array([-1], np.int64))])
    p = g.op("Expand", [p, g.const(np.array([1, 1, 1, seg], np.int64))])
    p = g.op("Reshape", [p, g.const(np.array([0, 0, -1], np.int64))])
    return g.op("Slice", [p, g.const(np.array([0], np.int64)), frames, g.const(np.array([2], np.int64))])


def cam_layer(g, x, cin, dilation, bottleneck=128, growth=32):
    h = tconv(g, bn_relu(g, x, cin), cin, bottleneck)
    h = bn_relu(g, h, bottleneck)
    local = tconv(g, h, bottleneck, growth, k=3, dilation=dilation)
    ctx = g.op("Add", [g.op("ReduceMean", [h], axes=[2], keepdims=1), segment_pool(g, h)])
    ctx = g.op("Relu", [tconv(g, ctx, bottleneck, bottleneck // 2, bias=True)])
    mask = g.op("Sigmoid", [tconv(g, ctx, bottleneck // 2, growth, bias=True)])
    return g.op("Mul", [local, mask])


def embedding():
    g = Graph()
    x = g.op("Transpose", ["x"], perm=[0, 2, 1])               # [N, 80, T]
    x = g.op("Unsqueeze", [x, g.const(np.array([1], np.int64))])  # [N, 1, 80, T]
    x = g.op("Relu", [conv2d(g, x, 1, 32, 3)])
    for _ in range(2):
        x = res_block(g, x, 32, 2)
        x = res_block(g, x, 32, 1)
    x = g.op("Relu", [conv2d(g, x, 32, 32, 3, (2, 1))])        # [N, 32, 10, T]
    x = g.op("Reshape", [x, g.const(np.array([0, 320, -1], np.int64))])
    x = g.op("Relu", [tconv(g, x, 320, 128, k=5, stride=2, bias=True)])
    c = 128
    for layers, dilation in ((12, 1), (24, 2), (16, 2)):
        for _ in range(layers):
            x = g.op("Concat", [x, cam_layer(g, x, c, dilation)], axis=1)
            c += 32
        x = tconv(g, bn_relu(g, x, c), c, c // 2)
        c //= 2
    x = bn_relu(g, x, c)
    mean = g.op("ReduceMean", [x], axes=[2], keepdims=1)
    dev = g.op("Sub", [x, mean])
    std = g.op("Sqrt", [g.op("Add", [g.op("ReduceMean", [g.op("Mul", [dev, dev])], axes=[2], keepdims=0),
                                     g.const(np.float32(1e-5))])])
    stats = g.op("Concat", [g.op("Squeeze", [mean, g.const(np.array([2], np.int64))]), std], axis=1)
    out = g.op("MatMul", [stats, g.rand((2 * c, EMB_DIM), 2 * c)])
    g.nodes.append(helper.make_node("Add", [out, g.const(np.zeros(EMB_DIM, np.float32))], ["embedding"]))
    # The real models' exporter asks for per-utterance mean normalisation of
    # the features.
    meta = dict(small.embedding_meta(EMB_DIM), feature_normalize_type="global-mean")
    model = finish(g, "embedding",
                   [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", "T", 80])],
                   [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, ["N", EMB_DIM])], meta)
    return model, g.params()


def main():
    out = sys.argv[1]
    seg, trunk, total = segmentation()
    emb, emb_params = embedding()
    seg_dir = os.path.join(out, "sherpa-onnx-pyannote-segmentation-3-0")
    os.makedirs(seg_dir, exist_ok=True)
    onnx.save(seg, os.path.join(seg_dir, "model.onnx"))
    onnx.save(emb, os.path.join(out, "3dspeaker_campplus.onnx"))
    print(f"segmentation: {trunk / 1e6:.2f} M parameters (+{(total - trunk) / 1e3:.1f} k steering); "
          f"embedding: {emb_params / 1e6:.2f} M parameters", file=sys.stderr)


if __name__ == "__main__":
    main()
