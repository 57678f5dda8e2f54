"""Prints the largest absolute difference between the program's log-mel
matrix (raw float32, rows of mel bins) and the NumPy reference.

usage: compare_mel.py PCM.f32 MEL.f32
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import melref  # noqa: E402

pcm = np.fromfile(sys.argv[1], dtype=np.float32)
ref = melref.log_mel(pcm)
got = np.fromfile(sys.argv[2], dtype=np.float32)
if got.size != ref.size or ref.size == 0:
    sys.exit(f"size mismatch: {got.size} vs {ref.size}")
print(float(np.max(np.abs(got.reshape(ref.shape).astype(np.float64) - ref.astype(np.float64)))))
