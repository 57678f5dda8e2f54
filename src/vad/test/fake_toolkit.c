/* A stand-in for the speech toolkit's voice detector that records what it is
   given. It reports the expected version; built with FAKE_NO_FLUSH it lacks
   one function. A flush queues an empty phrase (which callers skip) and then
   everything accepted since the last flush or reset as one phrase. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Same field order as the caller's record, so each field is read where the caller wrote it. */
typedef struct {
  const char* model;
  float threshold, min_silence_duration, min_speech_duration;
  int window_size;
  float max_speech_duration;
} Silero;

typedef struct {
  Silero silero_vad;
  int sample_rate, num_threads;
  const char* provider;
  int debug;
  Silero ten_vad;
} Config;

typedef struct {
  int start;
  float* samples;
  int n;
} Segment;

/* kMaxSamples caps both a detector's own buffer and the process-wide record; kMaxQueue caps queued
   phrases, and any phrase beyond it is dropped. */
enum { kMaxSamples = 1 << 20, kMaxQueue = 16 };

/* heard is the phrase the next flush will queue; speaking reflects only the most recent accept
   call. */
typedef struct {
  float* heard; /* accepted since the last flush or reset */
  int nheard;
  Segment queue[kMaxQueue];
  int nqueue;
  int speaking;
} Detector;

/* calls, accepted and live are shared by every detector in the process and outlive each one, so a
   test can read them after a destroy. */
static char calls[8192];
static float accepted[kMaxSamples];
static int naccepted;
static int live;

/* Appends to the call log; snprintf stops at the buffer's end, so a full log is truncated rather
   than overrun. Integer counts arrive as doubles and print through %g. */
static void logf_(const char* fmt, double a, double b) {
  size_t used = strlen(calls);
  snprintf(calls + used, sizeof calls - used, fmt, a, b);
}

const char* SherpaOnnxGetVersionStr(void) { return "1.13.7"; }

const char* FakeVadCalls(void) { return calls; }
int FakeVadAccepted(const float** out) {
  *out = accepted;
  return naccepted;
}
int FakeVadLive(void) { return live; }
/* Clears the log and the accepted samples but leaves the live count. */
void FakeVadClearLog(void) {
  calls[0] = 0;
  naccepted = 0;
}

/* The record is logged before anything else, so a refused create still shows in the log. */
const Detector* SherpaOnnxCreateVoiceActivityDetector(const Config* c, float buffer) {
  size_t used = strlen(calls);
  snprintf(calls + used, sizeof calls - used,
           "create model=%s threshold=%g silence=%g speech=%g window=%d max=%g rate=%d threads=%d provider=%s "
           "debug=%d ten=%s buffer=%g;",
           c->silero_vad.model, c->silero_vad.threshold, c->silero_vad.min_silence_duration,
           c->silero_vad.min_speech_duration, c->silero_vad.window_size, c->silero_vad.max_speech_duration,
           c->sample_rate, c->num_threads, c->provider, c->debug, c->ten_vad.model ? c->ten_vad.model : "(null)",
           buffer);
  /* A model path containing "refused" makes creation return null after the log entry, which lets a
     caller's handling of a failed create be exercised. */
  if (strstr(c->silero_vad.model, "refused")) return NULL;
  Detector* d = calloc(1, sizeof *d);
  d->heard = malloc(sizeof(float) * kMaxSamples);
  live++;
  return d;
}

void SherpaOnnxDestroyVoiceActivityDetector(const Detector* cd) {
  Detector* d = (Detector*)cd;
  if (!d) return;
  for (int i = 0; i < d->nqueue; i++) free(d->queue[i].samples);
  free(d->heard);
  free(d);
  live--;
  logf_("destroy;", 0, 0);
}

/* speaking is recomputed on each call and is 1 only if this call held a nonzero sample; samples
   past kMaxSamples are dropped silently from both records. */
void SherpaOnnxVoiceActivityDetectorAcceptWaveform(const Detector* cd, const float* s, int n) {
  Detector* d = (Detector*)cd;
  logf_("accept %g;", n, 0);
  d->speaking = 0;
  for (int i = 0; i < n; i++) {
    if (naccepted < kMaxSamples) accepted[naccepted++] = s[i];
    if (d->nheard < kMaxSamples) d->heard[d->nheard++] = s[i];
    if (s[i] != 0) d->speaking = 1;
  }
}

#ifndef FAKE_NO_FLUSH
/* A length of 0 stores a null sample pointer; a full queue drops the phrase. */
static void enqueue(Detector* d, const float* s, int n) {
  if (d->nqueue == kMaxQueue) return;
  Segment* seg = &d->queue[d->nqueue++];
  seg->start = 0;
  seg->n = n;
  seg->samples = n ? malloc(sizeof(float) * n) : NULL;
  if (n) memcpy(seg->samples, s, sizeof(float) * n);
}

void SherpaOnnxVoiceActivityDetectorFlush(const Detector* cd) {
  Detector* d = (Detector*)cd;
  logf_("flush;", 0, 0);
  enqueue(d, NULL, 0);
  enqueue(d, d->heard, d->nheard);
  d->nheard = 0;
  d->speaking = 0;
}
#endif

int SherpaOnnxVoiceActivityDetectorEmpty(const Detector* d) { return d->nqueue == 0; }

int SherpaOnnxVoiceActivityDetectorDetected(const Detector* d) { return d->speaking; }

/* Returns a separate copy with its own samples, which the caller releases through
   SherpaOnnxDestroySpeechSegment; the queued entry stays until popped. */
const Segment* SherpaOnnxVoiceActivityDetectorFront(const Detector* d) {
  if (!d->nqueue) return NULL;
  Segment* copy = malloc(sizeof *copy);
  *copy = d->queue[0];
  copy->samples = copy->n ? malloc(sizeof(float) * copy->n) : NULL;
  if (copy->n) memcpy(copy->samples, d->queue[0].samples, sizeof(float) * copy->n);
  return copy;
}

void SherpaOnnxDestroySpeechSegment(const Segment* s) {
  if (!s) return;
  free(s->samples);
  free((Segment*)s);
}

/* Frees the front's samples and shifts the rest down one place; an empty queue is left alone. */
void SherpaOnnxVoiceActivityDetectorPop(const Detector* cd) {
  Detector* d = (Detector*)cd;
  if (!d->nqueue) return;
  free(d->queue[0].samples);
  memmove(d->queue, d->queue + 1, sizeof(Segment) * (d->nqueue - 1));
  d->nqueue--;
}

/* Logs once, then pops each queued phrase. */
void SherpaOnnxVoiceActivityDetectorClear(const Detector* cd) {
  Detector* d = (Detector*)cd;
  logf_("clear;", 0, 0);
  while (d->nqueue) SherpaOnnxVoiceActivityDetectorPop(cd);
}

/* Unlike clear, leaves the queue as it is and drops only the unflushed samples. */
void SherpaOnnxVoiceActivityDetectorReset(const Detector* cd) {
  Detector* d = (Detector*)cd;
  logf_("reset;", 0, 0);
  d->nheard = 0;
  d->speaking = 0;
}
