"""Reference log-mel features computed independently with NumPy's FFT.

Same definition as the program's: 20 ms periodic-Hann frames every 10 ms
without padding, power spectrum, HTK triangular filters without area
normalisation, clamp to [1e-9, 1e9], natural log. Rows are mel bins.
"""
import numpy as np

SR, NFFT, HOP, NMELS = 16000, 320, 160, 64


def hz_to_mel(f):
    return 2595.0 * np.log10(1.0 + np.asarray(f, dtype=np.float64) / 700.0)


def mel_to_hz(m):
    return 700.0 * (10.0 ** (np.asarray(m, dtype=np.float64) / 2595.0) - 1.0)


def filter_bank():
    freqs = np.arange(NFFT // 2 + 1) * (SR / 2) / (NFFT // 2)
    pts = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(SR / 2), NMELS + 2))
    fb = np.zeros((NFFT // 2 + 1, NMELS))
    for m in range(NMELS):
        lo = (freqs - pts[m]) / (pts[m + 1] - pts[m])
        hi = (pts[m + 2] - freqs) / (pts[m + 2] - pts[m + 1])
        fb[:, m] = np.maximum(0.0, np.minimum(lo, hi))
    return fb.astype(np.float32).astype(np.float64)


def log_mel(pcm):
    pcm = np.asarray(pcm, dtype=np.float32).astype(np.float64)
    if len(pcm) < NFFT:
        return np.zeros((NMELS, 0), dtype=np.float32)
    t = (len(pcm) - NFFT) // HOP + 1
    idx = np.arange(NFFT)[None, :] + HOP * np.arange(t)[:, None]
    win = 0.5 * (1.0 - np.cos(2.0 * np.pi * np.arange(NFFT) / NFFT))
    spec = np.fft.rfft(pcm[idx] * win, n=NFFT, axis=1)
    power = spec.real ** 2 + spec.imag ** 2
    energy = np.clip(power @ filter_bank(), 1e-9, 1e9)
    return np.log(energy).T.astype(np.float32)
