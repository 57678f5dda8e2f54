/* A stand-in for the speech toolkit's diarization functions whose answers a
   test chooses, and which counts the objects it hands out so that a test
   can see every one of them freed. Built in variants: complete, without the
   progress-reporting process function, without a required function, and
   reporting another version. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

typedef struct {
  float start, end;
  int32_t speaker;
} Segment;

typedef int32_t (*Callback)(int32_t, int32_t, void*);

enum { kOK = 0, kNoCreate = 1, kNoResult = 2, kNoSort = 3, kEmpty = 4 };

static int mode;
static int live;
static int callbackUsed;
static int32_t clusters;
static float threshold;
static int32_t segThreads, embThreads;
static char segModel[512], embModel[512];

/* The records in the toolkit's order; sorting puts 0.5 before 2. */
static const Segment stored[] = {{2.0f, 4.25f, 7}, {0.5f, 1.5f, 3}, {5.0f, 6.0f, 7}};

void FakeSetMode(int m) { mode = m; }
int FakeLive(void) { return live; }
int FakeCallbackUsed(void) { return callbackUsed; }
int32_t FakeClusters(void) { return clusters; }
float FakeThreshold(void) { return threshold; }
int32_t FakeSegThreads(void) { return segThreads; }
int32_t FakeEmbThreads(void) { return embThreads; }
const char* FakeSegModel(void) { return segModel; }
const char* FakeEmbModel(void) { return embModel; }

#ifndef FAKE_VERSION
#define FAKE_VERSION "1.13.7"
#endif
const char* SherpaOnnxGetVersionStr(void) { return FAKE_VERSION; }

/* Offsets of the fields read, in the 1.13.7 record. */
const void* SherpaOnnxCreateOfflineSpeakerDiarization(const char* config) {
  const char* seg = *(const char* const*)(config + 0);
  const char* emb = *(const char* const*)(config + 32);
  strncpy(segModel, seg ? seg : "", sizeof segModel - 1);
  strncpy(embModel, emb ? emb : "", sizeof embModel - 1);
  memcpy(&segThreads, config + 16, 4);
  memcpy(&embThreads, config + 40, 4);
  memcpy(&clusters, config + 56, 4);
  memcpy(&threshold, config + 60, 4);
  callbackUsed = 0;
  if (mode == kNoCreate) return NULL;
  live++;
  return malloc(8);
}

void SherpaOnnxDestroyOfflineSpeakerDiarization(const void* d) {
  if (!d) return;
  live--;
  free((void*)d);
}

static const void* result(void) {
  if (mode == kNoResult) return NULL;
  live++;
  return malloc(8);
}

const void* SherpaOnnxOfflineSpeakerDiarizationProcess(const void* d, const float* s, int32_t n) {
  (void)d, (void)s, (void)n;
  return result();
}

#ifndef FAKE_NO_CALLBACK
/* Reports 1..10 of 10. */
const void* SherpaOnnxOfflineSpeakerDiarizationProcessWithCallback(const void* d, const float* s, int32_t n,
                                                                   Callback cb, void* arg) {
  (void)d, (void)s, (void)n;
  callbackUsed = 1;
  for (int32_t i = 1; i <= 10; i++) cb(i, 10, arg);
  return result();
}
#endif

int32_t SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments(const void* r) {
  (void)r;
  return mode == kEmpty ? 0 : 3;
}

const Segment* SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime(const void* r) {
  (void)r;
  if (mode == kNoSort) return NULL;
  Segment* out = malloc(sizeof stored);
  out[0] = stored[1];
  out[1] = stored[0];
  out[2] = stored[2];
  live++;
  return out;
}

void SherpaOnnxOfflineSpeakerDiarizationDestroySegment(const Segment* s) {
  if (!s) return;
  live--;
  free((void*)s);
}

#ifndef FAKE_NO_DESTROY_RESULT
void SherpaOnnxOfflineSpeakerDiarizationDestroyResult(const void* r) {
  if (!r) return;
  live--;
  free((void*)r);
}
#endif
